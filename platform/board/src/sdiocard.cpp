/*
 * Models an SDIO card that has one I/O function backed by RAM and no memory part. Supply voltage
 * takes the card out of its off state, then commands 5, 3 and 7 move it through initialisation,
 * addressing and selection before 52 and 53 can reach registers. Command 53 only records a
 * transfer and enters the Trn state; read_block and write_block then move the bytes and return the
 * card to Cmd after the last block. Both paths go through reg_read and reg_write, so register side
 * effects are the same for single bytes and blocks. st_ decides at each step whether the card
 * answers or stays silent.
 */
#include <algorithm>
#include <cstring>

#include "board/sdcard.h"

namespace board {

namespace {

// R5 response flags.
constexpr std::uint8_t kR5StateCmd = 1u << 4;
// Shares a two-bit state field with the Cmd value (1 for Cmd, 2 for Trn), so r5 sets at most one
// of them.
constexpr std::uint8_t kR5StateTrn = 2u << 4;
constexpr std::uint8_t kR5FunctionNumber = 1u << 1;
constexpr std::uint8_t kR5OutOfRange = 1u << 0;

// Time from the first command 5 that names a usable voltage until the card reports ready.
constexpr sim::Time kInit = 5 * sim::kMs;
constexpr unsigned kNcr = 8;
constexpr std::uint16_t kManufacturer = 0x004c;
constexpr std::uint16_t kCardId = 0x0001;

// Low byte first, as tuples store 16-bit values: 512 becomes 00 02.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

}  // namespace

// Builds both CIS areas in one vector whose index 0 corresponds to address kCommonCis. Each tuple
// is a code, a length and that many bytes, so a changed body needs its length byte changed too.
SdioCard::SdioCard() : ram_(kRamSize, 0) {
  // Common CIS: manufacturer, function id, function 0 extension.
  std::vector<std::uint8_t> c = {0x20, 0x04};
  put16(c, kManufacturer);
  put16(c, kCardId);
  c.insert(c.end(), {0x21, 0x02, 0x0c, 0x00});
  c.insert(c.end(), {0x22, 0x04, 0x00});
  put16(c, 512);  // function 0 block size
  c.push_back(0x32);  // 25 MHz
  c.push_back(0xff);
  // Pads with end markers so that function 1's tuples start exactly at kFunc1Cis, the address the
  // pointer registers at 0x109 report.
  c.resize(kFunc1Cis - kCommonCis, 0xff);
  // Function 1 CIS: function id and the 42-byte function extension.
  c.insert(c.end(), {0x21, 0x02, 0x0c, 0x00, 0x22, 0x2a, 0x01});
  c.push_back(0x01);                  // FUNCTION_INFO: wake-up support
  c.push_back(0x00);                  // STD_IO_REV
  c.insert(c.end(), {0x01, 0x00, 0x00, 0x00});  // CARD_PSN
  c.insert(c.end(), {0x00, 0x00, 0x00, 0x00});  // CSA_SIZE
  c.push_back(0x00);                  // CSA_PROPERTY
  put16(c, 512);                      // MAX_BLK_SIZE
  c.insert(c.end(), {static_cast<std::uint8_t>(kOcr), static_cast<std::uint8_t>(kOcr >> 8),
                     static_cast<std::uint8_t>(kOcr >> 16), static_cast<std::uint8_t>(kOcr >> 24)});
  c.insert(c.end(), {10, 50, 100, 1, 5, 10});  // operating and standby power, mA
  put16(c, 0);                        // MIN_BW
  put16(c, 0);                        // OPT_BW
  put16(c, 10);                       // ENABLE_TIMEOUT_VAL, 10 ms units
  for (int i = 0; i < 6; ++i) put16(c, 100);  // power figures
  c.push_back(0xff);
  cis_ = std::move(c);
}

// Accepts 2700 to 3600 mV inclusive. Outside that range registers, address and transfer are
// dropped, but ram_ keeps its contents.
void SdioCard::power(int millivolts) {
  if (millivolts < 2700 || millivolts > 3600) {
    st_ = St::Off;
    init_started_ = false;
    rca_ = 0;
    io_enable_ = int_enable_ = cccr_bus_ = fn0_bs_lo_ = fn0_bs_hi_ = speed_ = fn1_bs_lo_ = fn1_bs_hi_ = 0;
    xfer_left_ = 0;
    return;
  }
  // Only an unpowered card moves on; a voltage change within the range must not disturb a running
  // session, nor does it revive a card in Ina.
  if (st_ == St::Off) st_ = St::Init;
}

std::uint8_t SdioCard::peek(unsigned fn, std::uint32_t addr) const { return reg_read(fn, addr); }

// Has no side effects, which lets peek share it. Unknown functions and unmapped addresses read as
// 0.
std::uint8_t SdioCard::reg_read(unsigned fn, std::uint32_t addr) const {
  if (fn == 1) return addr < ram_.size() ? ram_[addr] : 0;
  if (fn != 0) return 0;
  switch (addr) {
    case 0x00: return 0x32;  // SDIO 2.00, CCCR 2.00
    case 0x01: return 0x02;  // SD physical 2.00
    case 0x02: return io_enable_;
    case 0x03: return io_enable_;  // a function is ready once enabled
    case 0x04: return int_enable_;
    case 0x05: return 0;
    case 0x07: return cccr_bus_;
    case 0x08: return 0x03;  // direct commands during data, multi-block
    case 0x09: return static_cast<std::uint8_t>(kCommonCis);
    case 0x0a: return static_cast<std::uint8_t>(kCommonCis >> 8);
    case 0x0b: return static_cast<std::uint8_t>(kCommonCis >> 16);
    case 0x10: return fn0_bs_lo_;
    case 0x11: return fn0_bs_hi_;
    case 0x13: return static_cast<std::uint8_t>(0x01u | speed_);  // high speed supported
    case 0x100: return 0x00;  // no standard interface
    case 0x109: return static_cast<std::uint8_t>(kFunc1Cis);
    case 0x10a: return static_cast<std::uint8_t>(kFunc1Cis >> 8);
    case 0x10b: return static_cast<std::uint8_t>(kFunc1Cis >> 16);
    case 0x110: return fn1_bs_lo_;
    case 0x111: return fn1_bs_hi_;
    default: break;
  }
  // The first test keeps the unsigned subtraction from wrapping for addresses below the CIS.
  if (addr >= kCommonCis && addr - kCommonCis < cis_.size()) return cis_[addr - kCommonCis];
  return 0;
}

// Masks keep just the bits this card implements; writes to read-only or unmapped registers are
// ignored.
void SdioCard::reg_write(unsigned fn, std::uint32_t addr, std::uint8_t v) {
  if (fn == 1) {
    if (addr < ram_.size()) ram_[addr] = v;
    return;
  }
  if (fn != 0) return;
  switch (addr) {
    case 0x02: io_enable_ = v & 0x02u; break;
    case 0x04: int_enable_ = v & 0x03u; break;
    case 0x06:
      // Reset takes precedence over the abort field in the same byte. Afterwards the host must
      // repeat commands 5, 3 and 7, while block sizes and speed survive.
      if (v & 0x08u) {  // RES: the I/O part starts over
        io_enable_ = int_enable_ = cccr_bus_ = 0;
        xfer_left_ = 0;
        st_ = St::Init;
        init_started_ = false;
        rca_ = 0;
      } else if ((v & 7u) == xfer_fn_ && st_ == St::Trn) {
        xfer_left_ = 0;  // abort of the function's transfer
        st_ = St::Cmd;
      }
      break;
    case 0x07: cccr_bus_ = static_cast<std::uint8_t>(v & 0x83u); break;
    case 0x10: fn0_bs_lo_ = v; break;
    case 0x11: fn0_bs_hi_ = v & 0x0fu; break;
    case 0x13: speed_ = v & 0x02u; break;
    case 0x110: fn1_bs_lo_ = v; break;
    case 0x111: fn1_bs_hi_ = v & 0x0fu; break;
    default: break;
  }
}

// A size of 0, the value after power-off, means 512. Otherwise the high register supplies bits 8
// to 11, so high 0x01 and low 0x80 give 384.
unsigned SdioCard::block_size(unsigned fn) const {
  unsigned bs = fn == 0 ? (fn0_bs_hi_ << 8 | fn0_bs_lo_) : (fn1_bs_hi_ << 8 | fn1_bs_lo_);
  return bs == 0 ? 512 : bs;
}

// State flags come from st_ at the time of the call, so callers change state first: command 53
// already reports Trn, and an abort through command 52 reports Cmd.
soc::SdResponse SdioCard::r5(unsigned index, std::uint8_t flags, std::uint8_t data) const {
  soc::SdResponse r;
  r.bits = 48;
  r.ncr = kNcr;
  if (st_ == St::Cmd) flags |= kR5StateCmd;
  else if (st_ == St::Trn) flags |= kR5StateTrn;
  r.raw[0] = static_cast<std::uint8_t>(index);
  r.raw[3] = flags;
  r.raw[4] = data;
  r.raw[5] = static_cast<std::uint8_t>(soc::sd_crc7(r.raw.data(), 5) << 1 | 1u);
  return r;
}

soc::SdResponse SdioCard::command(unsigned index, std::uint32_t arg, const soc::SdBus& bus) {
  // An empty response stands for silence. Ina is left only through power().
  if (st_ == St::Off || st_ == St::Ina || bus.clock_hz > 50000000) return {};
  soc::SdResponse r;
  r.ncr = kNcr;
  auto put48 = [&](std::uint8_t first, std::uint32_t payload, bool crc) {
    r.bits = 48;
    r.raw[0] = first;
    for (int i = 0; i < 4; ++i) r.raw[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
    r.raw[5] = crc ? static_cast<std::uint8_t>(soc::sd_crc7(r.raw.data(), 5) << 1 | 1u) : 0xffu;
  };
  switch (index) {
    case 5: {
      if (st_ != St::Init) return {};
      std::uint32_t window = arg & 0x00ffffffu;
      bool ready = false;
      // A zero window is just an inquiry: it returns kOcr without starting the initialisation
      // timer.
      if (window != 0) {
        if ((window & kOcr) == 0) {
          st_ = St::Ina;
          return {};
        }
        // Only the first matching request sets the deadline; restarting it on each poll would keep
        // the card from becoming ready.
        if (!init_started_) {
          init_started_ = true;
          ready_at_ = sim::now() + kInit;
        }
        ready = sim::now() >= ready_at_;
      }
      // Ready flag, one function, no memory, the voltage window.
      put48(0x3f, (ready ? 0x80000000u : 0u) | (1u << 28) | kOcr, false);
      return r;
    }
    case 3:
      // Needs the initialisation time to have elapsed, or a card already in Stby, which then
      // receives a new address. The first one is 1, sent as 0x00010000.
      if (!(st_ == St::Init && init_started_ && sim::now() >= ready_at_) && st_ != St::Stby) return {};
      rca_ = static_cast<std::uint16_t>(rca_ + 1);
      st_ = St::Stby;
      put48(3, std::uint32_t{rca_} << 16, true);
      return r;
    case 7:
      if (st_ == St::Init || st_ == St::Ina) return {};
      // Selecting another address deselects this card without an answer, even in the middle of a
      // transfer.
      if ((arg >> 16) != rca_) {
        st_ = St::Stby;
        return {};
      }
      st_ = St::Cmd;
      put48(7, 0x00000700u, true);  // R1b: transfer state
      return r;
    case 52: {
      if (st_ != St::Cmd && st_ != St::Trn) return {};
      unsigned fn = (arg >> 28) & 7u;
      bool wr = (arg >> 31) != 0, raw = ((arg >> 27) & 1u) != 0;
      std::uint32_t addr = (arg >> 9) & 0x1ffffu;
      auto data = static_cast<std::uint8_t>(arg);
      if (fn > 1) return r5(52, kR5FunctionNumber, 0);
      if (fn == 1 && addr >= ram_.size()) return r5(52, kR5OutOfRange, 0);
      if (wr) {
        reg_write(fn, addr, data);
        // With the raw flag the reply shows what was stored: writing 0xff to register 0x02 returns
        // 0x02, and without the flag 0xff.
        return r5(52, 0, raw ? reg_read(fn, addr) : data);
      }
      return r5(52, 0, reg_read(fn, addr));
    }
    case 53: {
      if (st_ != St::Cmd) return {};
      xfer_write_ = (arg >> 31) != 0;
      xfer_fn_ = (arg >> 28) & 7u;
      xfer_block_ = ((arg >> 27) & 1u) != 0;
      xfer_inc_ = ((arg >> 26) & 1u) != 0;
      xfer_addr_ = (arg >> 9) & 0x1ffffu;
      unsigned count = arg & 0x1ffu;
      if (xfer_fn_ > 1) return r5(53, kR5FunctionNumber, 0);
      if (xfer_block_) {
        // The size is latched here, so changing the block size registers during a transfer has no
        // effect on it.
        xfer_len_ = block_size(xfer_fn_);
        // A count of 0 requests an open-ended transfer, normally ended by writing the function
        // number to register 0x06.
        xfer_left_ = count == 0 ? -1 : count;
      } else {
        // Byte mode is a single block of count bytes; the nine-bit field cannot hold 512, so 0
        // stands for it.
        xfer_len_ = count == 0 ? 512 : count;
        xfer_left_ = 1;
      }
      st_ = St::Trn;
      return r5(53, 0, 0);
    }
    default:
      // An I/O-only card answers no memory command.
      return {};
  }
}

soc::SdData SdioCard::read_block(std::uint8_t* buf, unsigned len, const soc::SdBus& bus, sim::Time* access) {
  if (st_ != St::Trn || xfer_write_ || xfer_left_ == 0) return soc::SdData::Silent;
  // Without address increment each byte comes from the same register, as for a FIFO.
  for (unsigned i = 0; i < len; ++i) buf[i] = reg_read(xfer_fn_, xfer_inc_ ? xfer_addr_ + i : xfer_addr_);
  if (xfer_inc_) xfer_addr_ += len;
  *access = 20 * sim::kUs;
  if (xfer_left_ > 0 && --xfer_left_ == 0) st_ = St::Cmd;
  // Checked after the block has been consumed, so a read that fails here has still advanced the
  // address and the count.
  if (bus.width != bus_width() || len != xfer_len_) return soc::SdData::CrcError;
  return soc::SdData::Ok;
}

soc::SdData SdioCard::write_block(const std::uint8_t* buf, unsigned len, const soc::SdBus& bus, sim::Time* busy) {
  *busy = 0;
  if (st_ != St::Trn || !xfer_write_ || xfer_left_ == 0) return soc::SdData::Silent;
  // Checked before anything is stored, so a rejected block leaves registers, address and count
  // unchanged.
  if (bus.width != bus_width() || len != xfer_len_) return soc::SdData::CrcError;
  for (unsigned i = 0; i < len; ++i) reg_write(xfer_fn_, xfer_inc_ ? xfer_addr_ + i : xfer_addr_, buf[i]);
  if (xfer_inc_) xfer_addr_ += len;
  // The test for a positive count also covers a function 0 write that hit register 0x06 in the
  // loop and already zeroed it.
  if (xfer_left_ > 0 && --xfer_left_ == 0) st_ = St::Cmd;
  return soc::SdData::Ok;
}

}  // namespace board
