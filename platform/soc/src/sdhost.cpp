/*
 * Models an SD host controller with a command line and a data line, each moved forward by its own
 * simulated events. A write to the command register leads to issue_command(), whose event calls
 * the card and then checks the response. start_data() takes the blocks through the DataPhase
 * states, by DMA or through the data port, until finish_data() or data_error(). Long DMA transfers
 * may be deferred as a single run, so catch_up() has to come before code that looks at or changes
 * the host or a card. Status gathers in nis_ and eis_, and update_irq() turns it into the line
 * level.
 */
#include "soc/sdhost.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "soc/dram.h"
#include "soc/vic.h"

namespace soc {

namespace {

// Normal interrupt status bits.
constexpr std::uint16_t kCmdComplete = 1u << 0;
constexpr std::uint16_t kXferComplete = 1u << 1;
constexpr std::uint16_t kBlockGap = 1u << 2;
constexpr std::uint16_t kDmaInt = 1u << 3;
constexpr std::uint16_t kBufWriteReady = 1u << 4;
constexpr std::uint16_t kBufReadReady = 1u << 5;
constexpr std::uint16_t kCardInsertion = 1u << 6;
constexpr std::uint16_t kCardRemoval = 1u << 7;
constexpr std::uint16_t kCardInt = 1u << 8;
constexpr std::uint16_t kErrorInt = 1u << 15;
// Error interrupt status bits.
constexpr std::uint16_t kCmdTimeout = 1u << 0;
constexpr std::uint16_t kCmdCrc = 1u << 1;
constexpr std::uint16_t kCmdEndBit = 1u << 2;
constexpr std::uint16_t kCmdIndex = 1u << 3;
constexpr std::uint16_t kDataTimeout = 1u << 4;
constexpr std::uint16_t kDataCrc = 1u << 5;
constexpr std::uint16_t kDataEndBit = 1u << 6;
constexpr std::uint16_t kAutoCmd12 = 1u << 8;
// Auto CMD12 error status bits.
constexpr std::uint16_t kAcTimeout = 1u << 1;
constexpr std::uint16_t kAcCrc = 1u << 2;
constexpr std::uint16_t kAcEndBit = 1u << 3;
constexpr std::uint16_t kAcIndex = 1u << 4;

// Transfer mode bits.
constexpr std::uint16_t kXmDma = 1u << 0;
constexpr std::uint16_t kXmBlockCount = 1u << 1;
constexpr std::uint16_t kXmAutoCmd12 = 1u << 2;
constexpr std::uint16_t kXmRead = 1u << 4;
constexpr std::uint16_t kXmMulti = 1u << 5;

// Clocks of the bus turn-arounds the host sees around a written block:
// Nwr before the block, then Ncrc, the CRC status token and its end bit.
constexpr unsigned kNwr = 2;
constexpr unsigned kCrcStatusClocks = 2 + 5 + 1;

struct RegDesc {
  std::uint32_t off;
  int size;
};
constexpr RegDesc kRegs[] = {
    {0x00, 4}, {0x04, 2}, {0x06, 2}, {0x08, 4}, {0x0c, 2}, {0x0e, 2}, {0x10, 4}, {0x14, 4}, {0x18, 4},
    {0x1c, 4}, {0x24, 4}, {0x28, 1}, {0x29, 1}, {0x2a, 1}, {0x2b, 1}, {0x2c, 2}, {0x2e, 1}, {0x2f, 1},
    {0x30, 2}, {0x32, 2}, {0x34, 2}, {0x36, 2}, {0x38, 2}, {0x3a, 2}, {0x3c, 2}, {0x3e, 2}, {0x40, 4},
    {0x44, 4}, {0x48, 4}, {0x4c, 4}, {0x50, 2}, {0x52, 2}, {0x54, 1}, {0x58, 4}, {0x5c, 4}, {0xfc, 2},
    {0xfe, 2},
};

constexpr std::uint32_t kDataPort = 0x20;

// Size of the register starting at each offset, 0 where none starts: an
// access that is exactly one register skips the walk over the table.
constexpr std::array<std::uint8_t, 0x100> kRegAt = [] {
  std::array<std::uint8_t, 0x100> at{};
  for (const RegDesc& r : kRegs) at[r.off] = static_cast<std::uint8_t>(r.size);
  return at;
}();
// read() and write() test for a whole register before they test for the data port. A register
// starting inside the port would take over its accesses.
static_assert(kRegAt[kDataPort] == 0 && kRegAt[kDataPort + 1] == 0 && kRegAt[kDataPort + 2] == 0 &&
              kRegAt[kDataPort + 3] == 0);

// The width must match exactly: a 4-byte access at 0x04, where a 2-byte register starts, fails
// here and is split into parts.
bool whole_register(std::uint32_t offset, int width) { return offset < kRegAt.size() && kRegAt[offset] == width; }

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 2 gives
// 0xffff.
std::uint32_t width_mask(int width) { return width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1; }

int voltage_mv(unsigned sel) {
  switch (sel) {
    case 7: return 3300;
    case 6: return 3000;
    case 5: return 1800;
    // The 0 makes power_write() treat an unlisted selection as power off.
    default: return 0;
  }
}

}  // namespace

namespace {

// CRC7 of one byte fed into a register of 0, bit by bit (x^7 + x^3 + 1).
constexpr std::uint8_t crc7_byte(std::uint8_t b) {
  std::uint8_t crc = 0;
  for (int bit = 7; bit >= 0; --bit) {
    bool in = ((b >> bit) & 1u) != 0;
    bool top = (crc & 0x40u) != 0;
    crc = static_cast<std::uint8_t>((crc << 1) & 0x7fu);
    // Feeding 0x01 shifts in seven zero bits and then a one while the top bit is clear, so the
    // result is 0x09.
    if (in != top) crc ^= 0x09u;
  }
  return crc;
}

// The register is linear: feeding byte b into register c is feeding
// (c << 1) ^ b into a register of 0.
constexpr std::array<std::uint8_t, 256> kCrc7 = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = crc7_byte(static_cast<std::uint8_t>(i));
  return t;
}();

}  // namespace

std::uint8_t sd_crc7(const std::uint8_t* data, std::size_t len) {
  std::uint8_t crc = 0;
  // The register holds 7 bits, so shifted left by one it still fits the table index. The command
  // bytes 40 00 00 00 00 give 0x4a, which goes on the wire as 0x95 once the end bit is added.
  for (std::size_t i = 0; i < len; ++i) crc = kCrc7[static_cast<std::uint8_t>((crc << 1) ^ data[i])];
  return crc;
}

SdHost::SdHost(Vic* vic, const std::uint64_t* base_hz) : vic_(vic), base_hz_(base_hz) {
  // Every event but the data line's own first brings a run of blocks up to
  // date: each of them may look at the card or change what it does.
  clk_ev_.set([this] {
    catch_up();
    clk_stable_ = true;
    if (clock_running()) clock_started();
  });
  reset_ev_.set([this] {
    catch_up();
    reset_bits_ = 0;
  });
  power_ev_.set([this] {
    catch_up();
    for (auto& s : slots_)
      if (s.card) s.card->power(0);
  });
  cmd_ev_.set([this] {
    catch_up();
    on_cmd_event();
  });
  busy_ev_.set([this] {
    catch_up();
    busy_ended();
  });
  // No catch_up() here: on_dat_event() settles the run itself, up to the step this event stands
  // for.
  dat_ev_.set([this] { on_dat_event(); });
  // LUMORA_SD_FAST=0 turns the runs of blocks off for a whole process (a
  // benchmark or test suite against the reference).
  if (const char* v = std::getenv("LUMORA_SD_FAST")) fast_ = std::strcmp(v, "0") != 0;
  // An armed fault may hit a block of the run: the hits so far first.
  if (sim::has_world()) {
    sim::world().faults().watch(this, [this] { catch_up(); });
    // However the run ends, the card holds the blocks the steps so far
    // moved.
    sim::world().on_stop(this, [this] { catch_up(); });
  }
  // No card yet: the card-detect switch is open.
  vic_->set_line(kCardDetectLine, true);
}

SdHost::~SdHost() {
  if (sim::has_world()) {
    // Both hooks captured this object and must go before it does.
    sim::world().faults().unwatch(this);
    sim::world().remove_stop_hook(this);
  }
}

// ---------------------------------------------------------------- registers

std::uint32_t SdHost::read(std::uint32_t offset, int width) {
  // Counters, addresses and status lag behind during a deferred run, so they are settled before
  // any register is read.
  catch_up();
  // No register starts in the data port: the common case is asked first.
  if (whole_register(offset, width)) return reg_read(offset) & width_mask(width);
  if (offset >= kDataPort && offset < kDataPort + 4) return pio_read(width);
  return read_parts(offset, width);
}

// Builds an access that spans or cuts registers byte by byte. A 4-byte read at 0x04 returns the
// block size in the low half and the block count in the high half; bytes that belong to no
// register read as 0.
__attribute__((noinline)) std::uint32_t SdHost::read_parts(std::uint32_t offset, int width) {
  std::uint32_t out = 0;
  std::uint32_t end = offset + static_cast<std::uint32_t>(width);
  for (const RegDesc& r : kRegs) {
    std::uint32_t rend = r.off + static_cast<std::uint32_t>(r.size);
    if (rend <= offset || r.off >= end) continue;
    std::uint32_t v = reg_read(r.off);
    for (std::uint32_t b = std::max(offset, r.off); b < std::min(end, rend); ++b)
      out |= ((v >> (8 * (b - r.off))) & 0xffu) << (8 * (b - offset));
  }
  return out;
}

void SdHost::write(std::uint32_t offset, std::uint32_t value, int width) {
  catch_up();
  if (whole_register(offset, width)) {
    std::uint32_t mask = width_mask(width);
    reg_write(offset, value & mask, mask);
    // A write can set, clear or unmask status, so the interrupt line is worked out again after the
    // register has changed.
    update_irq();
    return;
  }
  if (offset >= kDataPort && offset < kDataPort + 4) {
    pio_write(value, width);
    return;
  }
  write_parts(offset, value, width);
}

__attribute__((noinline)) void SdHost::write_parts(std::uint32_t offset, std::uint32_t value, int width) {
  std::uint32_t end = offset + static_cast<std::uint32_t>(width);
  // The table runs in rising offsets, and that order matters. A 4-byte write at 0x0c stores the
  // transfer mode first and then writes the command register, which starts the command with the
  // new mode.
  for (const RegDesc& r : kRegs) {
    std::uint32_t rend = r.off + static_cast<std::uint32_t>(r.size);
    if (rend <= offset || r.off >= end) continue;
    std::uint32_t v = 0, mask = 0;
    for (std::uint32_t b = std::max(offset, r.off); b < std::min(end, rend); ++b) {
      v |= ((value >> (8 * (b - offset))) & 0xffu) << (8 * (b - r.off));
      mask |= 0xffu << (8 * (b - r.off));
    }
    reg_write(r.off, v, mask);
  }
  update_irq();
}

std::uint32_t SdHost::reg_read(std::uint32_t off) {
  switch (off) {
    case 0x00: return sdma_;
    case 0x04: return blksz_;
    case 0x06: return blkcnt_;
    case 0x08: return arg_;
    case 0x0c: return xfer_;
    case 0x0e: return cmdreg_;
    case 0x10: return resp_[0];
    case 0x14: return resp_[1];
    case 0x18: return resp_[2];
    case 0x1c: return resp_[3];
    case 0x24: return present_state();
    case 0x28: return host_ctl_;
    case 0x29: return pwr_ctl_;
    case 0x2a: return gap_ctl_;
    case 0x2b: return wake_ctl_;
    // The stable bit shows just while the internal clock is enabled.
    case 0x2c: return static_cast<std::uint32_t>(clk_ctl_ | (clk_stable_ && (clk_ctl_ & 1u) ? 2u : 0u));
    case 0x2e: return tmo_ctl_;
    case 0x2f: return reset_bits_;
    case 0x30: return normal_status();
    case 0x32: return eis_;
    case 0x34: return nie_;
    case 0x36: return eie_;
    case 0x38: return nsig_;
    case 0x3a: return esig_;
    case 0x3c: return acmd12_err_;
    case 0x40: return capabilities();
    case 0x48: return 0x00323232u;  // 200 mA at each voltage
    case 0xfc: return irq_level() ? 1u : 0u;
    case 0xfe: return 0x0001u;  // host controller version 2.00
    default: return 0;
  }
}

// The mask m marks the bytes the access touched; other bytes keep their value. Registers that
// describe a transfer ignore writes while it is under way.
void SdHost::reg_write(std::uint32_t off, std::uint32_t v, std::uint32_t m) {
  auto merge16 = [&](std::uint16_t& reg) { reg = static_cast<std::uint16_t>((reg & ~m) | (v & m)); };
  bool transfer_on = dphase_ != DataPhase::Idle;
  switch (off) {
    case 0x00:
      sdma_ = (sdma_ & ~m) | (v & m);
      // A stopped DMA resumes when the top address byte is written, so an address written in
      // pieces from the low end is complete by then.
      if (m & 0xff000000u) dma_restart();
      break;
    case 0x04:
      if (!transfer_on) merge16(blksz_);
      blksz_ &= 0x7fffu;
      break;
    case 0x06:
      if (!transfer_on) merge16(blkcnt_);
      break;
    case 0x08: arg_ = (arg_ & ~m) | (v & m); break;
    case 0x0c:
      if (!dat_inhibit_) merge16(xfer_);
      xfer_ &= 0x0037u;
      break;
    case 0x0e:
      merge16(cmdreg_);
      cmdreg_ &= 0x3ffbu;
      // The high byte holds the command index, and writing it is what sends the command. A byte
      // write to the low half just prepares the flags.
      if (m & 0xff00u) issue_command();
      break;
    case 0x28: host_ctl_ = static_cast<std::uint8_t>(v); break;
    case 0x29: power_write(static_cast<std::uint8_t>(v)); break;
    case 0x2a: gap_write(static_cast<std::uint8_t>(v)); break;
    case 0x2b: wake_ctl_ = static_cast<std::uint8_t>(v & 0x07u); break;
    case 0x2c: {
      std::uint16_t c = clk_ctl_;
      merge16(c);
      clock_write(c);
      break;
    }
    case 0x2e: tmo_ctl_ = static_cast<std::uint8_t>(v & 0x0fu); break;
    case 0x2f: software_reset(static_cast<std::uint8_t>(v & 0x07u)); break;
    // Writing a one clears the bit, for the low eight bits. The card interrupt and the error
    // summary are not held in nis_ but worked out in normal_status(), so they go away with their
    // cause.
    case 0x30: nis_ = static_cast<std::uint16_t>(nis_ & ~(v & m & 0x00ffu)); break;
    case 0x32: eis_ = static_cast<std::uint16_t>(eis_ & ~(v & m & 0xf3ffu)); break;
    case 0x34: merge16(nie_); nie_ &= 0x01ffu; break;
    case 0x36: merge16(eie_); eie_ &= 0xf3ffu; break;
    case 0x38: merge16(nsig_); nsig_ &= 0x01ffu; break;
    case 0x3a: merge16(esig_); esig_ &= 0xf3ffu; break;
    // Bits written here are raised as if the automatic CMD12 had failed, and they pass through the
    // same enable mask as a real error.
    case 0x50: {
      std::uint16_t f = static_cast<std::uint16_t>(v & m & 0x9fu);
      acmd12_err_ |= f;
      if (f) set_error(kAutoCmd12);
      break;
    }
    case 0x52: set_error(static_cast<std::uint16_t>(v & m & 0xf3ffu)); break;
    default: break;  // read-only or not implemented (ADMA)
  }
}

std::uint16_t SdHost::normal_status() const {
  std::uint16_t v = nis_;
  const Slot* s = route_ >= 0 ? &slots_[static_cast<std::size_t>(route_)] : nullptr;
  // The card interrupt follows the level of the slot now routed, so changing route_ can change the
  // status without any write.
  if (s && s->irq && (nie_ & kCardInt)) v |= kCardInt;
  if (eis_) v |= kErrorInt;
  return v;
}

std::uint32_t SdHost::present_state() const {
  std::uint32_t v = 0;
  if (cmd_inhibit_) v |= 1u << 0;
  if (dat_inhibit_) v |= 1u << 1;
  bool busy = r1b_busy_ || dphase_ == DataPhase::WriteBusy || dphase_ == DataPhase::AutoStopBusy;
  // A transfer stopped at a block gap counts as inactive, although its counters are kept so that
  // it can go on.
  bool active = (dphase_ != DataPhase::Idle && dphase_ != DataPhase::GapStop) || busy;
  if (active) v |= 1u << 2;
  if (active && !d_read_ && dphase_ != DataPhase::Idle) v |= 1u << 8;
  if (active && d_read_ && dphase_ != DataPhase::Idle) v |= 1u << 9;
  if (dphase_ == DataPhase::PioWait && !d_read_) v |= 1u << 10;
  if (dphase_ == DataPhase::PioWait && d_read_) v |= 1u << 11;
  bool present = slots_[0].card != nullptr;
  // Bit 7 of the host control register replaces the real card detect with bit 6.
  bool inserted = (host_ctl_ & 0x80u) ? (host_ctl_ & 0x40u) != 0 : present;
  if (inserted) v |= 1u << 16;
  v |= 1u << 17;
  if (present) v |= 1u << 18;
  // The write-protect switch reaches the controller through the shared pins.
  if (route_ == 0 && slots_[0].wp) v |= 1u << 19;
  // A busy card holds the lowest of the four data lines low, hence 0xe instead of 0xf.
  v |= (busy ? 0xeu : 0xfu) << 20;
  v |= 1u << 24;
  return v;
}

std::uint32_t SdHost::capabilities() const {
  std::uint64_t mhz = *base_hz_ / 1000000;
  // The frequency fields have room for six bits. A base of 48 MHz appears as 0x30 in both.
  if (mhz > 63) mhz = 63;
  auto m = static_cast<std::uint32_t>(mhz);
  return m                 // time-out clock frequency
         | (1u << 7)       // ... in MHz
         | (m << 8)        // base clock frequency
         | (2u << 16)      // 2048-byte blocks
         | (1u << 21)      // high speed
         | (1u << 22)      // SDMA
         | (7u << 24);     // 3.3 V, 3.0 V, 1.8 V
}

// ---------------------------------------------------------------- clock, power, reset

std::uint64_t SdHost::divided_hz() const {
  std::uint64_t base = *base_hz_;
  unsigned n = clk_ctl_ >> 8;
  // The base clock is read through a pointer and can change without a call to this class, so it is
  // part of the memo's key.
  if (base != memo_.base || n != memo_.divisor) {
    memo_.base = base;
    memo_.divisor = n;
    // Divisor 0 passes the base through and n divides by 2n: 48 MHz with n = 1 gives 24 MHz, with
    // n = 0x80 187.5 kHz.
    memo_.hz = n == 0 ? base : base / (2u * n);
  }
  return memo_.hz;
}

bool SdHost::clock_running() const {
  // Both the internal clock and the clock output must be enabled, the settling time must have
  // passed, and there must be a base clock.
  return (clk_ctl_ & 0x5u) == 0x5u && clk_stable_ && *base_hz_ != 0;
}

std::uint64_t SdHost::sd_clock_hz() const { return clock_running() ? divided_hz() : 0; }

int SdHost::bus_width() const {
  if (host_ctl_ & 0x08u) return 8;
  if (host_ctl_ & 0x02u) return 4;
  return 1;
}

// Turns a number of bus clocks into simulated time, or 0 without a clock. Recent results are kept
// in a small ring, keyed by frequency and count, whose slots are reused in turn.
sim::Time SdHost::clocks(std::uint64_t n) const {
  std::uint64_t hz = divided_hz();
  if (hz == 0) return 0;
  for (const ClockMemo::Span& s : memo_.spans)
    if (s.hz == hz && s.n == n) return s.t;
  ClockMemo::Span& s = memo_.spans[memo_.next_span++ % memo_.spans.size()];
  s.hz = hz;
  s.n = n;
  // Rounded up, so an event does not fire before its last clock has ended. 48 clocks at 400 kHz
  // take 120 us.
  s.t = (n * sim::kSec + hz - 1) / hz;
  return s.t;
}

sim::Time SdHost::data_timeout() const {
  std::uint64_t base = *base_hz_;
  if (base == memo_.timeout_base && tmo_ctl_ == memo_.timeout_ctl) return memo_.timeout;
  // The time-out clock is the base cut to whole megahertz. At 48 MHz setting 0 means 8192 cycles,
  // about 171 us, and setting 14 means 2^27 cycles, about 2.8 s; 15 is treated as 14.
  std::uint64_t tmclk = base / 1000000 * 1000000;
  unsigned n = tmo_ctl_ > 14 ? 14 : tmo_ctl_;
  std::uint64_t cycles = std::uint64_t{1} << (13 + n);
  memo_.timeout_base = base;
  memo_.timeout_ctl = tmo_ctl_;
  memo_.timeout = tmclk == 0 ? sim::kForever / 2 : cycles * sim::kSec / tmclk;
  return memo_.timeout;
}

void SdHost::clock_write(std::uint16_t value) {
  std::uint16_t old = clk_ctl_;
  clk_ctl_ = static_cast<std::uint16_t>(value & 0xff05u);
  // Turning the internal clock off loses stability at once. Turning it on again starts the
  // settling time, while a new divisor alone does not.
  if (!(clk_ctl_ & 1u)) {
    clk_stable_ = false;
    clk_ev_.cancel();
  } else if (!(old & 1u)) {
    clk_stable_ = false;
    clk_ev_.schedule_in(kClockSettle);
  }
  // With the clock already stable, enabling the output is enough, and lines that were waiting for
  // it resume here.
  if (clock_running()) clock_started();
}

void SdHost::clock_started() {
  if (cmd_waits_clock_) {
    cmd_waits_clock_ = false;
    on_cmd_event();
  }
  if (d_waits_clock_) {
    d_waits_clock_ = false;
    on_dat_event();
  }
}

void SdHost::power_write(std::uint8_t value) {
  unsigned sel = (value >> 1) & 7u;
  int mv = voltage_mv(sel);
  bool on = (value & 1u) && mv != 0;
  // The power bit reads back as 0 when the voltage selection is not supported.
  pwr_ctl_ = static_cast<std::uint8_t>((value & 0x0eu) | (on ? 1u : 0u));
  apply_power(on, mv);
}

void SdHost::apply_power(bool on, int mv) {
  if (on) {
    power_ev_.cancel();
    // Cards are told when power returns or the voltage differs. If power comes back within the
    // hold-up time, the cancelled event means they did not see 0 V in between.
    bool change = !powered_ || millivolts_ != mv;
    powered_ = true;
    millivolts_ = mv;
    if (change)
      for (auto& s : slots_)
        if (s.card) s.card->power(mv);
  } else if (powered_) {
    powered_ = false;
    millivolts_ = 0;
    // The cards' supply decays: a short gap does not reset them.
    power_ev_.schedule_in(kPowerHoldUp);
  }
}

void SdHost::software_reset(std::uint8_t bits) {
  if (bits == 0) return;
  if (bits & 1u) {
    // A full reset includes both line resets, so the other bits need no test of their own.
    reset_all();
  } else {
    if (bits & 2u) reset_cmd_line();
    if (bits & 4u) reset_dat_line();
  }
  SIM_TRACE(sim::kTraceDevice, "sdhost: software reset 0x%x", bits);
  // The reset has already taken effect. The bits read back as set until reset_ev_ fires, which is
  // what software polls for.
  reset_bits_ |= bits;
  reset_ev_.schedule_in(kResetTime);
}

void SdHost::reset_cmd_line() {
  cmd_ev_.cancel();
  cmd_waits_clock_ = false;
  phase_ = Phase::Idle;
  cmd_inhibit_ = false;
  nis_ &= static_cast<std::uint16_t>(~kCmdComplete);
}

// Frees the data line from both of its users, the block transfer and the busy time after a
// command, and so cancels both events.
void SdHost::reset_dat_line() {
  dat_ev_.cancel();
  busy_ev_.cancel();
  d_waits_clock_ = false;
  dma_paused_ = false;
  dphase_ = DataPhase::Idle;
  r1b_busy_ = false;
  dat_inhibit_ = false;
  gap_ctl_ = 0;
  nis_ &= static_cast<std::uint16_t>(~(kXferComplete | kBlockGap | kDmaInt | kBufWriteReady | kBufReadReady));
}

// Clears the registers but leaves the slots, the inserted cards and the routing as they are. Power
// goes through apply_power(), so the cards still get their hold-up time.
void SdHost::reset_all() {
  reset_cmd_line();
  reset_dat_line();
  sdma_ = 0;
  blksz_ = blkcnt_ = 0;
  arg_ = 0;
  xfer_ = cmdreg_ = 0;
  resp_ = {};
  host_ctl_ = gap_ctl_ = wake_ctl_ = 0;
  tmo_ctl_ = 0;
  clk_ctl_ = 0;
  clk_stable_ = false;
  clk_ev_.cancel();
  pwr_ctl_ = 0;
  apply_power(false, 0);
  nis_ = eis_ = 0;
  nie_ = eie_ = nsig_ = esig_ = 0;
  acmd12_err_ = 0;
}

// ---------------------------------------------------------------- slots

void SdHost::insert(int slot, SdCard* card) {
  catch_up();
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (s.card == card) return;
  if (s.card) eject(slot);
  s.card = card;
  // The generation lets a command or block in flight notice that the card it began with is gone.
  // Replacing a card raises it twice, once in eject() and once here.
  ++s.generation;
  card->power(powered_ ? millivolts_ : 0);
  cd_changed(slot);
}

void SdHost::eject(int slot) {
  catch_up();
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (!s.card) return;
  SdCard* c = s.card;
  s.card = nullptr;
  // The interrupt level belonged to the card that has left and would otherwise stay asserted.
  s.irq = false;
  ++s.generation;
  c->power(0);
  cd_changed(slot);
}

void SdHost::set_write_protect(int slot, bool on) {
  catch_up(); slots_[static_cast<std::size_t>(slot)].wp = on; }

void SdHost::card_interrupt(int slot, bool level) {
  catch_up();
  slots_[static_cast<std::size_t>(slot)].irq = level;
  update_irq();
}

void SdHost::cd_changed(int slot) {
  bool present = slots_[static_cast<std::size_t>(slot)].card != nullptr;
  SIM_TRACE(sim::kTraceDevice, "sdhost: slot %d card %s", slot, present ? "inserted" : "removed");
  // Slot 0 alone drives the status bits and the card-detect line; the hooks hear about both kinds
  // of change for whichever slot it was.
  if (slot == 0) {
    set_normal(present ? kCardInsertion : kCardRemoval);
    vic_->set_line(kCardDetectLine, !present);
  }
  for (auto& h : cd_hooks_) h(slot, present);
  update_irq();
}

// ---------------------------------------------------------------- interrupts

void SdHost::set_normal(std::uint16_t bits) { nis_ |= static_cast<std::uint16_t>(bits & nie_ & 0x00ffu); }

// As with normal status, an event whose enable bit is clear at this moment is dropped, not kept
// for later.
void SdHost::set_error(std::uint16_t bits) { eis_ |= static_cast<std::uint16_t>(bits & eie_); }

// The summary bit is masked out because errors have their own signal enables in esig_.
bool SdHost::irq_level() const { return (normal_status() & nsig_ & 0x7fffu) != 0 || (eis_ & esig_) != 0; }

void SdHost::update_irq() { vic_->set_line(kIrqLine, irq_level()); }

// ---------------------------------------------------------------- commands

SdCard* SdHost::reachable() const {
  // A null result means that no card can answer, because of missing power, no valid route or an
  // empty slot. Callers treat it as a silent card.
  if (!powered_ || route_ < 0 || route_ >= kSlots) return nullptr;
  return slots_[static_cast<std::size_t>(route_)].card;
}

std::uint64_t SdHost::routed_generation() const {
  if (route_ < 0 || route_ >= kSlots) return 0;
  return slots_[static_cast<std::size_t>(route_)].generation;
}

SdBus SdHost::bus() const {
  SdBus b;
  b.clock_hz = divided_hz();
  b.width = bus_width();
  b.millivolts = millivolts_;
  return b;
}

void SdHost::issue_command() {
  // The command word 0x113a means index 17 with data, both the index and the CRC check on, and
  // response type 2.
  unsigned index = (cmdreg_ >> 8) & 0x3fu;
  unsigned type = (cmdreg_ >> 6) & 3u;
  bool data = (cmdreg_ & 0x20u) != 0;
  unsigned resp = cmdreg_ & 3u;
  bool abort = type == 3;
  if (cmd_inhibit_) {
    SIM_TRACE(sim::kTraceDevice, "sdhost: CMD%u refused: command line busy", index);
    return;
  }
  bool uses_dat = data || resp == 3;
  // A command with data needs the line free. One that just signals busy may follow while an
  // earlier busy lasts, provided no block transfer is under way, and an abort gets past both
  // conditions. A refused command sets no status bit.
  if (uses_dat && dat_inhibit_ && !abort && (data || dphase_ != DataPhase::Idle)) {
    SIM_TRACE(sim::kTraceDevice, "sdhost: CMD%u refused: data line busy", index);
    return;
  }
  cmd_inhibit_ = true;
  if (uses_dat) dat_inhibit_ = true;
  cmd_index_ = index;
  // Index, argument and flags are copied, so register writes made while the command is on the wire
  // do not alter it.
  cmd_arg_ = arg_;
  cmd_resp_ = resp;
  cmd_crc_check_ = (cmdreg_ & 0x08u) != 0;
  cmd_index_check_ = (cmdreg_ & 0x10u) != 0;
  cmd_data_ = data;
  cmd_abort_ = abort;
  phase_ = Phase::Command;
  SIM_TRACE(sim::kTraceDevice, "sdhost: CMD%u arg 0x%08x resp %u%s", index, cmd_arg_, resp, data ? " data" : "");
  cmd_ev_.schedule_in(clocks(kCommandClocks));
}

void SdHost::on_cmd_event() {
  if (!clock_running()) {
    cmd_waits_clock_ = true;  // the bus stands still until the clock runs
    return;
  }
  if (phase_ == Phase::Command) command_sent();
  else if (phase_ == Phase::Response) response_arrived();
}

void SdHost::command_sent() {
  SdCard* c = reachable();
  // This is done when the abort has been sent, not when it was written, so blocks can still finish
  // in between.
  if (cmd_abort_ && dphase_ != DataPhase::Idle) {
    // An abort ends the data phase where it stands.
    dat_ev_.cancel();
    d_waits_clock_ = false;
    dma_paused_ = false;
    dphase_ = DataPhase::Idle;
  }
  response_ = c ? c->command(cmd_index_, cmd_arg_, bus()) : SdResponse{};
  // response_arrived() compares this with the generation at that time to find out whether the card
  // was changed in between.
  cmd_gen_ = routed_generation();
  if (c && !cmd_data_) c->data_ignored();
  // Without an expected response nothing can be checked, so the command completes here and its
  // data phase begins at once.
  if (cmd_resp_ == 0) {
    phase_ = Phase::Idle;
    cmd_inhibit_ = false;
    set_normal(kCmdComplete);
    if (cmd_data_) start_data();
    update_irq();
    return;
  }
  // A response takes the card's delay plus one clock per bit; a silent card costs the full
  // response time-out instead.
  phase_ = Phase::Response;
  if (response_.bits == 0)
    cmd_ev_.schedule_in(clocks(kResponseTimeoutClocks));
  else
    cmd_ev_.schedule_in(clocks(response_.ncr + static_cast<unsigned>(response_.bits)));
}

std::uint16_t SdHost::check_response(const SdResponse& r, unsigned expect_resp, bool crc_check, bool index_check,
                                     unsigned index, bool gone) const {
  // Silence and a card pulled before the response ended look the same to the host, and no further
  // check applies.
  if (r.bits == 0 || gone) return kCmdTimeout;
  std::uint16_t err = 0;
  int expect_bits = expect_resp == 1 ? 136 : 48;
  const std::uint8_t* raw = r.raw.data();
  if (r.bits != expect_bits) {
    // The host samples the wrong number of bits: the CRC cannot match.
    return crc_check ? kCmdCrc : kCmdEndBit;
  }
  if (r.bits == 48) {
    if ((raw[5] & 1u) == 0) err |= kCmdEndBit;
    // The last byte holds the CRC in its upper seven bits and the end bit, which must be 1, below
    // it. The CRC covers the five bytes before it.
    if (crc_check && sd_crc7(raw, 5) != (raw[5] >> 1)) err |= kCmdCrc;
    if (index_check && (raw[0] & 0x3fu) != index) err |= kCmdIndex;
  } else {
    if ((raw[16] & 1u) == 0) err |= kCmdEndBit;
    // In the long response the CRC leaves out the first byte and covers bytes 1 to 15.
    if (crc_check && sd_crc7(raw + 1, 15) != (raw[16] >> 1)) err |= kCmdCrc;
    if (index_check && (raw[0] & 0x3fu) != index) err |= kCmdIndex;
  }
  return err;
}

void SdHost::response_arrived() {
  phase_ = Phase::Idle;
  bool gone = cmd_gen_ != routed_generation();
  std::uint16_t err = check_response(response_, cmd_resp_, cmd_crc_check_, cmd_index_check_, cmd_index_, gone);
  cmd_inhibit_ = false;
  SIM_TRACE(sim::kTraceDevice, "sdhost: CMD%u response %d bits, errors 0x%x", cmd_index_, response_.bits, err);
  if (err & kCmdTimeout) {
    set_error(kCmdTimeout);
    // The card took no command: nothing follows on the data line.
    if (cmd_data_ || cmd_resp_ == 3) {
      // The line was reserved when the command was issued. It is released unless a running
      // transfer still owns it.
      if (dphase_ == DataPhase::Idle) dat_inhibit_ = false;
    }
    update_irq();
    return;
  }
  const std::uint8_t* raw = response_.raw.data();
  if (response_.bits == 48) {
    resp_[0] = std::uint32_t{raw[1]} << 24 | std::uint32_t{raw[2]} << 16 | std::uint32_t{raw[3]} << 8 | raw[4];
  } else {
    auto word = [&](int i) {
      return std::uint32_t{raw[i]} << 24 | std::uint32_t{raw[i + 1]} << 16 | std::uint32_t{raw[i + 2]} << 8 |
             raw[i + 3];
    };
    // The long response is stored without its first and last bytes: 120 bits, with bytes 12 to 15
    // in the lowest word and bytes 1 to 3 in the low 24 bits of the highest.
    resp_[0] = word(12);
    resp_[1] = word(8);
    resp_[2] = word(4);
    resp_[3] = std::uint32_t{raw[1]} << 16 | std::uint32_t{raw[2]} << 8 | raw[3];
  }
  // A CRC, index or end bit error is reported along with completion, and the data phase or busy
  // time still follows. The time-out path above is the one that leaves completion out.
  set_normal(kCmdComplete);
  if (err) set_error(err);
  if (cmd_data_) {
    start_data();
  } else if (cmd_resp_ == 3) {
    start_busy(response_.busy);
  } else if (cmd_abort_ && dat_inhibit_) {
    // An abort without a busy response has nothing left to wait for, so the interrupted transfer
    // is reported as complete here.
    dat_inhibit_ = false;
    set_normal(kXferComplete);
  }
  update_irq();
}

void SdHost::start_busy(sim::Time busy) {
  r1b_busy_ = true;
  // The event fires at the end of the busy time or at the time-out, whichever comes first, and the
  // flag tells busy_ended() which it was.
  if (busy > data_timeout()) {
    busy_timed_out_ = true;
    busy_ev_.schedule_in(data_timeout());
  } else {
    busy_timed_out_ = false;
    busy_ev_.schedule_in(busy);
  }
}

void SdHost::busy_ended() {
  if (!r1b_busy_) return;
  r1b_busy_ = false;
  // A block transfer may be using the line at the same time; it then releases the line itself.
  if (dphase_ == DataPhase::Idle) dat_inhibit_ = false;
  if (busy_timed_out_) set_error(kDataTimeout);
  else set_normal(kXferComplete);
  update_irq();
}

// ---------------------------------------------------------------- data

unsigned SdHost::block_clocks(unsigned len) const {
  unsigned w = static_cast<unsigned>(bus_width());
  // One start bit, the data divided over the lines and rounded up, 16 CRC clocks and one end bit.
  // 512 bytes on four lines take 1 + 1024 + 16 + 1 = 1042 clocks.
  return 1 + (len * 8 + w - 1) / w + 16 + 1;
}

// A transfer without a block count has no known last block, so more is expected until an abort
// ends it.
bool SdHost::more_after_block() const { return !d_counted_ || d_left_ > 1; }

void SdHost::start_data() {
  d_read_ = (xfer_ & kXmRead) != 0;
  d_dma_ = (xfer_ & kXmDma) != 0;
  d_multi_ = (xfer_ & kXmMulti) != 0;
  d_auto12_ = d_multi_ && (xfer_ & kXmAutoCmd12) != 0;
  // A single-block transfer counts as one block whatever the block count register says.
  d_counted_ = !d_multi_ || (xfer_ & kXmBlockCount) != 0;
  d_left_ = d_multi_ ? blkcnt_ : 1;
  d_len_ = blksz_ & 0xfffu;
  d_buf_.assign(d_len_, 0);
  d_pos_ = 0;
  d_first_ = true;
  dma_paused_ = false;
  // An empty transfer completes without touching the card or waiting for the wire.
  if (d_len_ == 0 || (d_counted_ && d_left_ == 0)) {
    finish_data();
    return;
  }
  next_block();
}

void SdHost::on_dat_event() {
  // The run's last step: the state its earlier steps left, then the step.
  if (run_.on) materialise(run_.steps - 1);
  // The phases named here wait for time to pass or for the card, not for bus clocks, so they go on
  // with the clock stopped.
  if (!clock_running() && dphase_ != DataPhase::TimeoutWait && dphase_ != DataPhase::WriteBusy &&
      dphase_ != DataPhase::AutoStopBusy) {
    d_waits_clock_ = true;
    return;
  }
  switch (dphase_) {
    case DataPhase::ReadBlock: read_block_done(); break;
    case DataPhase::WriteBlock: write_block_sent(); break;
    case DataPhase::WriteStatus: write_status_done(); break;
    case DataPhase::WriteBusy: block_done(); break;
    case DataPhase::AutoStop: auto_stop_sent(); break;
    case DataPhase::AutoStopResponse: auto_stop_response(); break;
    case DataPhase::AutoStopBusy: finish_data(); break;
    case DataPhase::TimeoutWait: data_error(kDataTimeout); break;
    default: break;
  }
  update_irq();
}

void SdHost::next_block() {
  if (d_counted_ && d_left_ == 0) {
    if (d_auto12_) start_auto_stop();
    else finish_data();
    return;
  }
  // The first block is exempt, so a stop request set in advance takes effect at the first gap.
  if (!d_first_ && (gap_ctl_ & 1u)) {
    // Stopped at the block gap until the driver asks to continue.
    dphase_ = DataPhase::GapStop;
    dat_inhibit_ = false;
    set_normal(kBlockGap | kXferComplete);
    return;
  }
  d_gen_ = routed_generation();
  d_pos_ = 0;
  if (fast_ && d_dma_ && start_run()) return;
  if (!d_read_) {
    fetch_write();
    return;
  }
  SdCard* c = reachable();
  sim::Time access = 0;
  SdBus b = bus();
  if (d_counted_) b.blocks_left = d_left_;
  // The card hands over the block and its result now, but both stay hidden until the event at the
  // end of the block's wire time.
  SdData st = c ? c->read_block(d_buf_.data(), d_len_, b, &access) : SdData::Silent;
  if (st == SdData::Silent || access > data_timeout()) {
    dphase_ = DataPhase::TimeoutWait;
    dat_ev_.schedule_in(data_timeout());
    return;
  }
  d_status_ = st;
  dphase_ = DataPhase::ReadBlock;
  dat_ev_.schedule_in(access + clocks(block_clocks(d_len_)));
}

void SdHost::read_block_done() {
  // The card may have left after the block was read into the buffer, so the generation is checked
  // again at the end bit.
  SdData st = d_status_;
  // A card pulled out in the middle of the block leaves the lines floating.
  if (d_gen_ != routed_generation()) st = SdData::CrcError;
  if (st == SdData::CrcError) {
    data_error(kDataCrc);
    return;
  }
  if (st == SdData::EndBitError) {
    data_error(kDataEndBit);
    return;
  }
  deliver_read();
}

void SdHost::deliver_read() {
  if (!d_dma_) {
    dphase_ = DataPhase::PioWait;
    d_pos_ = 0;
    set_normal(kBufReadReady);
    return;
  }
  // dma_restart() calls this again for the same block, and d_pos_ keeps the place. A DMA that was
  // stopped at the end of the previous block moves nothing here until the driver restarts it.
  if (!dma_paused_) dma_move(true);
  if (dma_paused_ && d_pos_ < d_len_) {
    dphase_ = DataPhase::DmaPause;
    return;
  }
  // The block is in memory; a DMA stopped at the boundary holds the next one.
  block_done();
}

void SdHost::fetch_write() {
  if (!d_dma_) {
    dphase_ = DataPhase::PioWait;
    d_pos_ = 0;
    set_normal(kBufWriteReady);
    return;
  }
  // The whole block must be in the buffer before it goes on the wire, so a boundary inside it
  // holds back the send.
  if (!dma_paused_) dma_move(false);
  if (dma_paused_ && d_pos_ < d_len_) {
    dphase_ = DataPhase::DmaPause;
    return;
  }
  send_write_block();
}

void SdHost::send_write_block() {
  dphase_ = DataPhase::WriteBlock;
  dat_ev_.schedule_in(clocks(kNwr + block_clocks(d_len_)));
}

// Moves the rest of the current block between the buffer and memory. The
// DMA stops at an SDMA buffer boundary when more data is to follow, until
// the driver writes the next system address.
void SdHost::dma_move(bool to_memory) {
  std::uint32_t boundary = 4096u << ((blksz_ >> 12) & 7u);
  while (d_pos_ < d_len_) {
    // With a 4096-byte boundary, an address ending in 0xf00 and a 512-byte block, the first pass
    // moves 256 bytes and stops; the restart moves the other 256.
    std::uint32_t room = boundary - (sdma_ % boundary);
    std::uint32_t n = std::min<std::uint32_t>(room, d_len_ - d_pos_);
    auto* mem = static_cast<std::uint8_t*>(dram_phys_ptr(sdma_ & kDramPhysMask, n));
    if (to_memory) std::memcpy(mem, d_buf_.data() + d_pos_, n);
    else std::memcpy(d_buf_.data() + d_pos_, mem, n);
    sdma_ += n;
    d_pos_ += n;
    // Reaching the boundary with the transfer's last byte is no stop, since nothing is left to
    // move.
    if (sdma_ % boundary == 0 && (d_pos_ < d_len_ || more_after_block())) {
      dma_paused_ = true;
      set_normal(kDmaInt);
      SIM_TRACE(sim::kTraceDevice, "sdhost: DMA stopped at boundary 0x%08x", sdma_);
      return;
    }
  }
}

// Starts a run of plain blocks at the start of a block when the card
// promises them and nothing the driver sees happens before its end: no
// buffer boundary, not the transfer's last block, no time-out.
bool SdHost::start_run() {
  if (dma_paused_ || (gap_ctl_ & 1u) || !clock_running()) return false;
  SdCard* c = reachable();
  if (!c) return false;
  constexpr std::uint32_t kMaxRun = 2048;
  std::uint32_t n = kMaxRun;
  if (d_counted_) {
    // The last block takes the slow path and a run needs two blocks to be worthwhile, so three
    // must be left.
    if (d_left_ < 3) return false;
    n = std::min(n, d_left_ - 1);
  }
  std::uint32_t boundary = 4096u << ((blksz_ >> 12) & 7u);
  // Counts the blocks that end before the boundary. From offset 0 with a 4096-byte boundary and
  // 512-byte blocks that is 4095 / 512 = 7, as the eighth would reach it.
  n = std::min(n, (boundary - 1 - sdma_ % boundary) / d_len_);
  if (n < 2) return false;
  SdRun plan;
  if (!c->plan_run(!d_read_, d_len_, bus(), &plan)) return false;
  n = std::min(n, plan.blocks);
  if (n < 2) return false;
  run_.start = sim::now();
  if (d_read_) {
    // A block that would time out has to be seen by next_block(), which knows how to report it.
    if (plan.first_access > data_timeout() || plan.next_access > data_timeout()) return false;
    sim::Time wire = clocks(block_clocks(d_len_));
    run_.first = plan.first_access + wire;
    run_.every = plan.next_access + wire;
    run_.blocks = n;
    run_.steps = n;
  } else {
    run_.send = clocks(kNwr + block_clocks(d_len_));
    run_.status = clocks(kCrcStatusClocks);
    run_.plan = plan;
    run_.blocks = n;
    // The blocks before the first whose busy would time out (every block
    // after the first has the same busy).
    SdWriteSteps w = write_steps();
    sim::Time limit = data_timeout();
    // Block 0 stands for itself and block 1 for all later ones, so the answer is 0, 1 or the full
    // n.
    std::uint32_t fit = w.at(0).busy > limit ? 0 : w.at(1).busy > limit ? 1 : n;
    if (fit < 2) return false;
    run_.blocks = fit;
    // Seven blocks make 20 steps, and the last of them, step 19, is the end of block 6's CRC
    // status.
    run_.steps = std::size_t{3} * fit - 1;  // the end of the last busy is the slow path's again
  }
  run_.on = true;
  run_.sdma = sdma_;
  run_.left = d_left_;
  run_.blkcnt = blkcnt_;
  dphase_ = d_read_ ? DataPhase::ReadBlock : DataPhase::WriteBlock;
  // One event at the final step replaces the events of all the steps before it.
  dat_ev_.schedule_at(run_step(run_.steps - 1));
  return true;
}

// Time of deferred step k. Reads: block k's end. Writes: 3i is block i's
// end bit, 3i + 1 the end of its CRC status, 3i + 2 the end of its busy.
sim::Time SdHost::run_step(std::size_t k) const {
  if (d_read_) return run_.start + run_.first + static_cast<sim::Time>(k) * run_.every;
  SdWriteSteps::Step s = write_steps().at(static_cast<std::uint32_t>(k / 3));
  return k % 3 == 0 ? s.sent : k % 3 == 1 ? s.sent + run_.status : s.end;
}

// Something looks at the host or the card in the middle of a run: the
// steps due by now are taken, the next one becomes a real event, and the
// blocks after it go the slow way.
void SdHost::catch_up() {
  if (!run_.on) return;
  sim::Time now = sim::now();
  std::size_t due = 0;  // steps at or before now
  if (d_read_) {
    sim::Time first = run_.start + run_.first;
    // With the first end at 100, one every 50 and the time now 210, (210 - 100) / 50 + 1 = 3 steps
    // are due: 100, 150 and 200. A spacing of 0 would divide by zero, so all steps count as due.
    due = now < first ? 0 : run_.every == 0 ? run_.steps : static_cast<std::size_t>((now - first) / run_.every) + 1;
  } else {
    due = write_steps().due(now, run_.blocks);
  }
  // At least the last step is left over, because it has to run as a real event.
  std::size_t k = std::min(due, run_.steps - 1);
  materialise(k);
  // The event set for the end of the run now stands for step k, and the phase left by
  // materialise() matches it.
  dat_ev_.schedule_at(run_step(k));
}

// The state the first k deferred steps leave: what the card took or gave,
// what the DMA moved, the counters, and the phase that waits for step k.
void SdHost::materialise(std::size_t k) {
  // Cleared first, so a catch_up() reached during the calls below returns at once.
  run_.on = false;
  SdCard* c = reachable();
  std::uint32_t done;
  if (d_read_) {
    done = static_cast<std::uint32_t>(k);
    if (done > 0)
      c->run_blocks(false, static_cast<std::uint8_t*>(dram_phys_ptr(run_.sdma & kDramPhysMask, done * d_len_)),
                    done, 0);
    c->run_blocks(false, d_buf_.data(), 1, 0);  // the block on the wire
    d_pos_ = 0;
    dphase_ = DataPhase::ReadBlock;
  } else {
    done = static_cast<std::uint32_t>(k / 3);
    // The card takes a block at its end bit, which is step 3i. For k = 7, done is 2 and that step
    // has passed for the third block, so three are taken and the phase is WriteStatus.
    std::uint32_t taken = k % 3 == 0 ? done : done + 1;
    SdWriteSteps w = write_steps();
    sim::Time horizon = taken > 0 ? w.at(taken - 1).until : 0;
    sim::Time busy_now = w.at(done).busy;
    auto* mem = static_cast<std::uint8_t*>(dram_phys_ptr(run_.sdma & kDramPhysMask, (done + 1) * d_len_));
    if (taken > 0) c->run_blocks(true, mem, taken, horizon);
    // The current block is copied as well, since write_block_sent() sends from d_buf_ if step k is
    // its end bit.
    std::memcpy(d_buf_.data(), mem + std::size_t{done} * d_len_, d_len_);
    d_pos_ = d_len_;
    d_busy_ = busy_now;
    dphase_ = k % 3 == 0 ? DataPhase::WriteBlock : k % 3 == 1 ? DataPhase::WriteStatus : DataPhase::WriteBusy;
  }
  // A write has already fetched the block on the wire, so its address is one block ahead. With two
  // 512-byte blocks done it has moved by 1536, against 1024 for a read.
  sdma_ = run_.sdma + (d_read_ ? done : done + 1) * d_len_;
  d_status_ = SdData::Ok;
  if (d_counted_) d_left_ = run_.left - done;
  if (xfer_ & kXmBlockCount) blkcnt_ = static_cast<std::uint16_t>(run_.blkcnt - done);
  if (done > 0) d_first_ = false;
}

void SdHost::dma_restart() {
  if (!dma_paused_) return;
  dma_paused_ = false;
  // A DMA stopped exactly at the end of a block may find the next one still on its way. Clearing
  // the flag is then enough, and the block is moved when it arrives.
  if (dphase_ != DataPhase::DmaPause) return;
  if (d_read_) deliver_read();
  else fetch_write();
}

void SdHost::write_block_sent() {
  // A card changed since the block began did not see its start, so the block meets silence and
  // ends in a time-out.
  SdCard* c = d_gen_ == routed_generation() ? reachable() : nullptr;
  sim::Time busy = 0;
  SdData st = c ? c->write_block(d_buf_.data(), d_len_, bus(), &busy) : SdData::Silent;
  if (st == SdData::Silent) {
    dphase_ = DataPhase::TimeoutWait;
    dat_ev_.schedule_in(data_timeout());
    return;
  }
  d_status_ = st;
  d_busy_ = busy;
  dphase_ = DataPhase::WriteStatus;
  dat_ev_.schedule_in(clocks(kCrcStatusClocks));
}

void SdHost::write_status_done() {
  // A status other than Ok from the card is reported to the driver as a data CRC error.
  if (d_status_ != SdData::Ok) {
    data_error(kDataCrc);
    return;
  }
  bool last = d_counted_ && d_left_ == 1;
  if (last && d_auto12_) {
    // CMD12 goes out during the last block's busy; its own busy covers it.
    --d_left_;
    if (xfer_ & kXmBlockCount) --blkcnt_;
    start_auto_stop();
    return;
  }
  // The busy time is known in advance, so a block that would exceed the limit goes straight to
  // waiting for the time-out.
  if (d_busy_ > data_timeout()) {
    dphase_ = DataPhase::TimeoutWait;
    dat_ev_.schedule_in(data_timeout());
    return;
  }
  dphase_ = DataPhase::WriteBusy;
  dat_ev_.schedule_in(d_busy_);
}

void SdHost::block_done() {
  if (d_counted_) --d_left_;
  // d_left_ drives the transfer, while blkcnt_ is the value software reads and moves just when
  // counting is enabled.
  if (xfer_ & kXmBlockCount) --blkcnt_;
  d_first_ = false;
  next_block();
}

void SdHost::start_auto_stop() {
  dphase_ = DataPhase::AutoStop;
  dat_ev_.schedule_in(clocks(kCommandClocks));
}

void SdHost::auto_stop_sent() {
  SdCard* c = reachable();
  auto_resp_ = c ? c->command(12, 0, bus()) : SdResponse{};
  cmd_gen_auto_ = routed_generation();
  dphase_ = DataPhase::AutoStopResponse;
  if (auto_resp_.bits == 0)
    dat_ev_.schedule_in(clocks(kResponseTimeoutClocks));
  else
    dat_ev_.schedule_in(clocks(auto_resp_.ncr + static_cast<unsigned>(auto_resp_.bits)));
}

void SdHost::auto_stop_response() {
  bool gone = cmd_gen_auto_ != routed_generation();
  // The automatic CMD12 expects a 48-bit response with both checks on, whatever the driver chose
  // for its own command.
  std::uint16_t err = check_response(auto_resp_, 3, true, true, 12, gone);
  acmd12_err_ = 0;
  if (err & kCmdTimeout) acmd12_err_ |= kAcTimeout;
  if (err & kCmdCrc) acmd12_err_ |= kAcCrc;
  if (err & kCmdEndBit) acmd12_err_ |= kAcEndBit;
  if (err & kCmdIndex) acmd12_err_ |= kAcIndex;
  if (acmd12_err_) set_error(kAutoCmd12);
  if (!(err & kCmdTimeout)) {
    const std::uint8_t* raw = auto_resp_.raw.data();
    // The stop response goes into the last response word, so the first still holds the response to
    // the data command.
    resp_[3] = std::uint32_t{raw[1]} << 24 | std::uint32_t{raw[2]} << 16 | std::uint32_t{raw[3]} << 8 | raw[4];
  }
  // Without a response no busy time is known. The transfer then ends right away through
  // finish_data(), with the error already set.
  sim::Time busy = (err & kCmdTimeout) ? 0 : auto_resp_.busy;
  if (busy > data_timeout()) {
    dphase_ = DataPhase::TimeoutWait;
    dat_ev_.schedule_in(data_timeout());
    return;
  }
  dphase_ = DataPhase::AutoStopBusy;
  dat_ev_.schedule_in(busy);
}

void SdHost::finish_data() {
  dphase_ = DataPhase::Idle;
  // A busy time still running after a command keeps the line reserved, and busy_ended() releases
  // it.
  if (!r1b_busy_) dat_inhibit_ = false;
  set_normal(kXferComplete);
  SIM_TRACE(sim::kTraceDevice, "sdhost: transfer complete");
}

void SdHost::data_error(std::uint16_t bits) {
  // Ends the transfer where it stands: the pending event, the clock wait and the DMA stop are all
  // dropped, so nothing left over can resume it.
  dat_ev_.cancel();
  d_waits_clock_ = false;
  dma_paused_ = false;
  dphase_ = DataPhase::Idle;
  if (!r1b_busy_) dat_inhibit_ = false;
  set_error(bits);
  SIM_TRACE(sim::kTraceDevice, "sdhost: data error 0x%x", bits);
}

void SdHost::gap_write(std::uint8_t v) {
  gap_ctl_ = static_cast<std::uint8_t>(v & 0x0du);
  // The continue request is bit 1, which the mask above does not store. It works when the transfer
  // is stopped at a gap and the stop request is cleared in the same write.
  if ((v & 2u) && !(v & 1u) && dphase_ == DataPhase::GapStop) {
    dat_inhibit_ = true;
    d_first_ = true;  // the continued transfer starts without another stop
    next_block();
    d_first_ = false;
  }
}

std::uint32_t SdHost::pio_read(int width) {
  if (dphase_ != DataPhase::PioWait || !d_read_) return 0;
  std::uint32_t v = 0;
  // The first byte of the block lands in the lowest bits: 11 22 33 44 reads as 0x44332211. Bytes
  // past the end of the block read as 0.
  for (int i = 0; i < width && d_pos_ < d_len_; ++i) v |= std::uint32_t{d_buf_[d_pos_++]} << (8 * i);
  if (d_pos_ >= d_len_) {
    // Taking the last byte finishes the block and may start the next one, which is why the
    // interrupt line is updated here.
    block_done();
    update_irq();
  }
  return v;
}

void SdHost::pio_write(std::uint32_t value, int width) {
  if (dphase_ != DataPhase::PioWait || d_read_) return;
  for (int i = 0; i < width && d_pos_ < d_len_; ++i) d_buf_[d_pos_++] = static_cast<std::uint8_t>(value >> (8 * i));
  // The last byte sends the block, and bytes beyond the block length are dropped. No status
  // changes yet, so the interrupt line can stay as it is.
  if (d_pos_ >= d_len_) send_write_block();
}

}  // namespace soc
