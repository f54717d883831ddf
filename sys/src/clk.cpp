// Clocks of the clock and reset controller, hardware timers, the
// clock-change notifier and cache maintenance.
#include "sys/clk.h"
#include "sys/pending.h"

#include <array>

#include "kernel/kit.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "hw_internal.h"

namespace {

constexpr std::uint32_t kRct = 0x70170000u;
constexpr std::uint32_t rct(std::uint32_t off) { return kRct + off; }
constexpr std::uint32_t kRefHz = 27000000u;

constexpr std::uint32_t kTimers = 0x7000b000u;
constexpr std::uint32_t kTimerCtrl = kTimers + 0x30;
constexpr INHNO kTickLine = 12;
constexpr INHNO kTimer2Line = 13;
constexpr INHNO kTimer3Line = 14;

constexpr std::uint32_t kVoutClockStatus = 0x60008400u;

// PLL status bits of register 0x2c.
constexpr std::uint32_t kLockVideo = 1u << 1;
constexpr std::uint32_t kLockSensor = 1u << 3;

// The non-cached heap of the memory map needs no maintenance.
constexpr std::uint32_t kNoncachedStart = 0xc34a0000u;
// This is the last address inside the region, so noncached compares with <=.
constexpr std::uint32_t kNoncachedEnd = 0xc34fffffu;

using hw::CpuLock;
using hw::spin;

// ------------------------------------------------------------ PLL tables

// Rows that the table does not fix take an integer or fractional setting of
// the same kind: VCO = 27 MHz * (P + 1 + fraction) / 2, output = VCO / div,
// with the smallest divider that puts the VCO at 216 MHz or more.
constexpr rct_sensor_pll_t sensor_row(std::uint32_t hz) {
  // For 48 MHz, d stops at 5 because 4 * 48 = 192 is below 216. num is then 480 MHz, which is 17
  // whole times 27 MHz with 21/27 left over: 27 * 17.778 / 2 = 240 MHz, and 240 / 5 = 48.
  std::uint64_t d = 1;
  while (static_cast<std::uint64_t>(hz) * d < 216000000ull) ++d;
  std::uint64_t num = static_cast<std::uint64_t>(hz) * d * 2;
  std::uint64_t whole = num / kRefHz;
  // The remainder is below 2^25, so shifting it by 32 stays within 64 bits.
  std::uint64_t frac = ((num % kRefHz) << 32) / kRefHz;
  // The PLL adds one to P, hence whole - 1. Bit 3 selects fractional mode and is set only for a
  // non-zero fraction: 54 MHz has d 4 and exactly 16 * 27, so it stays an integer row.
  std::uint32_t ctrl = static_cast<std::uint32_t>((whole - 1) << 24) | 0x00110100u | (frac ? 0x8u : 0u);
  return {hz, ctrl, static_cast<std::uint32_t>(frac), 0x10001u, static_cast<std::uint32_t>(0x10000u | d)};
}

constexpr std::array<std::uint32_t, 52> kSensorHz = {
    27000000, 9990009,  10000000, 13000000, 13486513, 13500000,  17975544,  17975154, 17982018, 22500000, 23967392,
    23971444, 23976024, 23996483, 24000000, 24300000, 25000000,  26973027,  26982318, 27027000, 27179210, 35964036,
    36000000, 37087912, 37125000, 47952048, 48000000, 48600000,  49450549,  49500000, 54000000, 54054000, 60000000,
    60060000, 63936064, 64000000, 74175824, 74250000, 89910090,  90000000,  90525314, 90615840, 90596763, 90687360,
    95904096, 96000000, 99081439, 99180720, 108000000, 148351648, 148500000, 216000000};

// Rows keep the order of kSensorHz, and their position is what ClkState::sensor_row stores. As an
// example of a fixed row, 24 MHz has P 0x1f and D 1, so 27 * 32 / 2 = 432 MHz, and the post
// divider 0x12 (18) brings that to 24.
constexpr std::array<rct_sensor_pll_t, 53> make_sensor_table() {
  std::array<rct_sensor_pll_t, 53> t{};
  for (std::size_t i = 0; i < kSensorHz.size(); ++i) {
    std::uint32_t hz = kSensorHz[i];
    switch (hz) {
      case 27000000: t[i] = {hz, 0x0f110100, 0, 0x10001, 0x10008}; break;
      case 24000000: t[i] = {hz, 0x1f110100, 0, 0x10001, 0x10012}; break;
      case 74250000: t[i] = {hz, 0x0a133100, 0, 0x10001, 0x10004}; break;
      case 108000000: t[i] = {hz, 0x0b122100, 0, 0x10001, 0x10003}; break;
      case 216000000: t[i] = {hz, 0x0b122108, 0, 0x10001, 0x10002}; break;
      default: t[i] = sensor_row(hz); break;
    }
  }
  // Used for any rate that is not listed, and it must stay last. P 0x17 gives 27 * 24 = 648 MHz,
  // which divided by 0x18 (24) is 27 MHz.
  t[52] = {0, 0x17100100, 0, 0x10001, 0x10018};
  return t;
}
constexpr auto kSensorTable = make_sensor_table();

// The row with hz 0 must stay last: vout_row_index falls back on it without comparing.
constexpr std::array<rct_vout_pll_t, 13> kVoutTable = {{
    {27000000, 0x09111100, 0, 0x10001, 0x1000a, 0x10001},
    {13486513, 0x0e110108, 0xfbe878b7, 0x10001, 0x10010, 0x10001},
    {13500000, 0x0b111100, 0, 0x10001, 0x10018, 0x10001},
    {24545430, 0x0e131108, 0x8ba1f4b2, 0x10001, 0x10008, 0x10001},
    {26973027, 0x09111108, 0xfbe878b7, 0x10001, 0x1000a, 0x10001},
    {27027000, 0x09111108, 0x04189375, 0x10001, 0x1000a, 0x10001},
    {54000000, 0x17100100, 0, 0x10001, 0x1000c, 0x10002},
    {74175824, 0x0d113108, 0xbc7bc7bc, 0x10001, 0x1000a, 0x10001},
    {74250000, 0x0d113108, 0xc0000000, 0x10001, 0x1000a, 0x10001},
    {108000000, 0x17100100, 0, 0x10001, 0x10006, 0x10001},
    {148351648, 0x14110108, 0xfa5fa5fb, 0x10001, 0x10002, 0x10001},
    {148500000, 0x15110100, 0, 0x10001, 0x10002, 0x10001},
    {0, 0x17100100, 0, 0x10001, 0x10018, 0x10001},
}};

// Register sets of the two programmable PLLs.
struct PllRegs {
  // These are register offsets, except for the last two: analog_frac1 is the value written to
  // analog1 in fractional mode, and lock is the PLL's bit in status register 0x2c.
  std::uint32_t ctrl, frac, div, post, analog1, analog2;
  std::uint32_t analog_frac1, lock;
};
constexpr PllRegs kSensorPll = {0x24, 0x28, 0x30, 0x4c, 0x11c, 0x120, 0x00f10000, kLockSensor};
constexpr PllRegs kVideoPll = {0x14, 0x18, 0xa0, 0x1c, 0x130, 0x134, 0x3ff10000, kLockVideo};

// ------------------------------------------------------------ state

struct Notify {
  // A null fn marks a free slot; mask holds the events that the function wants.
  clk_notify_fn fn;
  void* arg;
  UW mask;
};

// What the setters last recorded, kept beside the registers. hw::clk_reset restores these values
// without writing any register, so the two can differ afterwards.
struct ClkState {
  UW sensor_hz = kRefHz;
  // Row 0 is the 27 MHz row and agrees with sensor_hz, so rct_adjust_pll_fraction has a valid row
  // even before the first rct_set_sensor_clk.
  int sensor_row = 0;
  UW vout_hz = 0;
  // -1 means that no video rate has been programmed yet; rct_adjust_pll_fraction then works from
  // the fallback row.
  int vout_row = -1;
  int hdmi_mode = 0;
  UW audio_hz = 0;
  UW vout_src = 0;
  UW ticks = 0;
  std::array<ID, 2> timer_flag{};
  std::array<Notify, CLK_NOTIFY_SLOTS> notify{};
  cache_stats_t cache{0, 0, 0, 0, 0, 0, 0, 1, 1};
};
ClkState g;

// ------------------------------------------------------------ helpers

std::uint32_t div_or_zero(std::uint64_t num, std::uint32_t den) {
  // A divider register that reads 0 is reported as 0 Hz instead of causing a division by zero.
  return den == 0 ? 0 : static_cast<std::uint32_t>(num / den);
}

// Polls the PLL status until all bits of mask are set, at most core/500
// times.
bool wait_lock(std::uint32_t mask) {
  // At 216 MHz this allows 432000 reads. get_core_freq can answer 0, so at least one read is made.
  std::uint32_t polls = get_core_freq() / 500;
  if (polls == 0) polls = 1;
  for (std::uint32_t i = 0; i < polls; ++i)
    if ((readl(rct(0x2c)) & mask) == mask) return true;
  return false;
}

// Sets the analogue words for the wanted mode, switches mode if needed, loads the dividers and
// sets bit 0 last, then polls for lock. A false result leaves all the registers as written;
// nothing is rolled back.
bool program_pll(const PllRegs& r, std::uint32_t ctrl, std::uint32_t frac, std::uint32_t div, std::uint32_t post) {
  bool fractional = (ctrl & 0x8u) != 0;
  writel(rct(r.analog1), fractional ? r.analog_frac1 : 0x3f770000u);
  writel(rct(r.analog2), fractional ? 0x69300u : 0x68300u);
  std::uint32_t cur = readl(rct(r.ctrl));
  // Only a change between integer and fractional mode takes this detour: bit 3 is switched with
  // bit 0 clear, then bit 4 is raised for 1 ms. The control write after the block ends it by
  // clearing bit 4.
  if ((cur & 0x8u) != (ctrl & 0x8u)) {
    std::uint32_t v = ((cur & ~0x8u) | (ctrl & 0x8u)) & ~0x1u;
    writel(rct(r.ctrl), v);
    writel(rct(r.ctrl), v | 0x10u);
    hw::sleep_ms(1);
  }
  writel(rct(r.ctrl), ctrl & ~0x10u);
  writel(rct(r.frac), frac);
  writel(rct(r.div), div);
  // The post divider holds 0x10003 for 2 ms before the row's own value goes in.
  writel(rct(r.post), 0x10003u);
  hw::sleep_ms(2);
  writel(rct(r.post), post);
  // The table's control words all have bit 0 clear, so this is the write that sets it, after every
  // divider is in place.
  writel(rct(r.ctrl), ctrl | 0x1u);
  return wait_lock(r.lock);
}

int sensor_row_index(UW hz) {
  // The last row is left out of the comparison because it is the answer when nothing matches. A
  // request for 0 Hz ends there too.
  for (std::size_t i = 0; i + 1 < kSensorTable.size(); ++i)
    if (kSensorTable[i].hz == hz) return static_cast<int>(i);
  return static_cast<int>(kSensorTable.size() - 1);
}

int vout_row_index(UW hz) {
  for (std::size_t i = 0; i + 1 < kVoutTable.size(); ++i)
    if (kVoutTable[i].hz == hz) return static_cast<int>(i);
  return static_cast<int>(kVoutTable.size() - 1);
}

// ------------------------------------------------------------ timer ISRs

void tick_isr() {
  irq_mask(kTickLine);
  ++g.ticks;
  // The edge is cleared before the line is unmasked; otherwise the same edge would raise the
  // interrupt again.
  irq_clear_edge(kTickLine);
  isig_tim();
  irq_unmask(kTickLine);
}

void timer_isr(INHNO line, int id) {
  irq_mask(line);
  // Ids 1 and 2 map to entries 0 and 1. The entry is 0 when tick_timer_init could not create the
  // flag, and the interrupt is then only acknowledged.
  ID flg = g.timer_flag[static_cast<std::size_t>(id - 1)];
  if (flg > 0) iset_flg(flg, 1);
  irq_clear_edge(static_cast<int>(line));
  irq_unmask(line);
}
void timer2_isr() { timer_isr(kTimer2Line, 1); }
void timer3_isr() { timer_isr(kTimer3Line, 2); }

void tick_rescale(void*, UW, UW param) {
  // param carries the new core frequency, or 0 to have it read from the registers. The timer
  // counts at half the core clock, so 216 MHz gives 108000 counts per millisecond. Only the reload
  // word changes; the period already running keeps its old length.
  UW core = param != 0 ? param : get_core_freq();
  writel(kTimers + 0x04, (core / 2) / 1000);
}

std::uint32_t timer_base(int id) { return kTimers + 0x10u * static_cast<std::uint32_t>(id); }
// Id 1 is enabled by bit 4 and id 2 by bit 8 of the control word they share with the tick timer.
std::uint32_t timer_enable_bit(int id) { return id == 1 ? 0x10u : 0x100u; }


// ------------------------------------------------------------ caches

bool noncached(const void* addr, UW size) {
  // Size 0 is tested as one byte, so the address alone decides. The region check below also looks
  // only at the start of the buffer.
  if (!dram_holds(addr, size == 0 ? 1 : size)) return false;
  std::uint32_t a = dram_addr(addr);
  return a >= kNoncachedStart && a <= kNoncachedEnd;
}

UW lines_of(const void* addr, UW size) {
  if (size == 0) return 0;
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  // Rounding with a mask needs CACHE_LINE to be a power of two. The first and last bytes are both
  // rounded down, so two bytes that straddle a line boundary count as 2 lines.
  std::uintptr_t first = a & ~static_cast<std::uintptr_t>(CACHE_LINE - 1);
  std::uintptr_t last = (a + size - 1) & ~static_cast<std::uintptr_t>(CACHE_LINE - 1);
  return static_cast<UW>((last - first) / CACHE_LINE + 1);
}

}  // namespace

namespace hw {
void clk_reset() { g = ClkState{}; }
void spin(UW turns) { kit_cpu_step(static_cast<sim::Time>(turns) * 9 * sim::kNs); }
void sleep_ms(RELTIM ms) {
  // dly_tsk may not be called from a handler or with the CPU locked, so the wait is spun there. A
  // turn is 9 ns, so 108000 turns make 0.972 ms for each millisecond asked.
  if (sns_ctx() || sns_loc()) {
    spin(ms * 108000u);
    return;
  }
  dly_tsk(ms);
}
}  // namespace hw

// ================================================================ clocks

UW get_core_freq(void) {
  std::uint32_t ctrl = readl(rct(0x00));
  // The frequency is reported as 0 when any of the low 31 bits is set, so callers that divide by
  // it or derive a count from it must allow for 0.
  if (readl(rct(0x04)) & 0x7fffffffu) return 0;
  std::uint64_t p = (ctrl >> 24) & 0x7f, s = (ctrl >> 12) & 0xf, d = (ctrl >> 16) & 0xf;
  std::uint64_t f = (readl(rct(0x104)) >> 6) & 1u;
  // With P 15 and the other fields 0 this is 16 * 27 MHz / 2 = 216 MHz. The fields are 64 bits
  // wide because the product can pass 32 bits before it is divided.
  return static_cast<UW>(((p + f + 1) * (s + 1) * kRefHz / (d + 1)) / 2);
}

UW get_apb_freq(void) { return get_core_freq() / 2; }

UW rct_get_uart_clk(void) { return div_or_zero(kRefHz, readl(rct(0x38))); }
void rct_set_uart_div(void) { writel(rct(0x38), 2); }
UW rct_get_spi_clk(void) { return div_or_zero(get_core_freq() / 2, readl(rct(0x3c))); }
void rct_set_spi_div(void) { writel(rct(0x3c), (get_core_freq() / 2 + 1) / 13500000u); }
UW rct_get_pwm_clk(void) { return div_or_zero(kRefHz, readl(rct(0x40))); }
void rct_set_pwm_div(UW hz) {
  // Zero leaves the divider as it was. A rate above 27 MHz gives divider 0, which rct_get_pwm_clk
  // reports as 0.
  if (hz == 0) return;
  writel(rct(0x40), kRefHz / hz);
}
UW rct_get_ir_clk(void) { return div_or_zero(kRefHz, readl(rct(0x44))); }
// 27 MHz / 2048 is about 13.2 kHz.
void rct_set_ir_div(void) { writel(rct(0x44), 2048); }
UW rct_get_sd_clk(void) {
  return div_or_zero(static_cast<std::uint64_t>(get_core_freq()) * 2, readl(rct(0x0c)) & 0xffffu);
}

void rct_set_sd_clk(void) {
  UW core = get_core_freq();
  UW d;
  // The clock is twice the core frequency over d. At 216 MHz d is 9 and the clock 48 MHz; at 270
  // MHz d is 12 and the clock 45 MHz. The limits are tested from the top down, so their order
  // matters.
  if (core > 269999999u) d = 12;
  else if (core > 242999999u) d = 11;
  else if (core > 229999999u) d = 10;
  else if (core > 215999999u) d = 9;
  else if (core > 182249999u) d = 8;
  else if (core >= 162000000u) d = 7;
  else if (core > 134999999u) d = 6;
  else d = 5;
  writel(rct(0x0c), (readl(rct(0x0c)) & 0xfeff0000u) | 0x01000000u | d);
}

UW rct_get_sd2_clk(void) {
  return div_or_zero(static_cast<std::uint64_t>(get_core_freq()) * 2, readl(rct(0x1cc)) & 0xffffu);
}

void rct_set_sd2_div(void) {
  UW core = get_core_freq();
  UW d;
  // Larger dividers than for the first SD clock: at 216 MHz, 432 / 22 gives about 19.6 MHz.
  if (core >= 243000000u) d = 24;
  else if (core >= 216000000u) d = 22;
  else if (core >= 135000000u) d = 11;
  else d = 16;
  writel(rct(0x1cc), (readl(rct(0x1cc)) & 0xfeff0000u) | 0x01000000u | d);
}

UW rct_get_sensor_clk(void) { return g.sensor_hz; }

int rct_set_sensor_clk(UW hz) {
  int i = sensor_row_index(hz);
  const rct_sensor_pll_t& r = kSensorTable[static_cast<std::size_t>(i)];
  g.sensor_row = i;
  bool locked = program_pll(kSensorPll, r.ctrl, r.frac, r.div, r.postdiv);
  // Recorded even when the PLL does not lock. A rate that is not listed records 0, the hz of the
  // fallback row, and the sub-clock functions then work from 0.
  g.sensor_hz = r.hz;
  if (!locked) {
    printk("rct_set_sensor_clk(): WARNING: sensor PLL not locked (%u Hz)", hz);
    return -1;
  }
  return 0;
}

UW rct_get_sensor_sub_clk(void) { return div_or_zero(g.sensor_hz, readl(rct(0x84))); }
void rct_set_sensor_sub_div(UW hz) {
  if (hz == 0) return;
  // Divides the recorded sensor rate, so rct_set_sensor_clk has to come first, and a later change
  // of it does not update this divider. With 54 MHz recorded, asking for 27 MHz writes 2.
  writel(rct(0x84), g.sensor_hz / hz);
}

int rct_set_vout_pll(int channel, UW hz) {
  (void)channel;  // both outputs share the video PLL
  int i = vout_row_index(hz);
  const rct_vout_pll_t& r = kVoutTable[static_cast<std::size_t>(i)];
  // Remembers the row but not the rate: rct_get_vout_freq changes only through rct_set_vout_freq,
  // which the two combined setters below call.
  g.vout_row = i;
  if (!program_pll(kVideoPll, r.ctrl, r.frac, r.rega0, r.reg1c)) {
    printk("rct_set_vout_pll(): WARNING: video PLL not locked (%u Hz)", hz);
    return -1;
  }
  return 0;
}

void rct_set_vout_freq(UW hz) { g.vout_hz = hz; }
UW rct_get_vout_freq(void) { return g.vout_hz; }

int rct_set_vout_freq_pll(UW hz) {
  // The rate is recorded before the PLL is programmed, so it stays even if the lock fails.
  rct_set_vout_freq(hz);
  return rct_set_vout_pll(0, hz);
}

int rct_set_vout_freq_retry(int channel, UW hz) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    rct_set_vout_pll(channel, hz);
    // 0xb0 and 0xbc are also the registers of rct_set_vout_clk_src and rct_set_sensor_clk_cfg, so
    // a setting made there earlier does not survive this call.
    for (std::uint32_t reg : {0xb0u, 0xacu, 0xb8u, 0xbcu}) writeb(rct(reg), 0);
    wait_lock(kLockVideo);
    // Success is judged by the output's clock status, not by the PLL lock, and the rate is
    // recorded only then. After ten failed attempts the old record remains.
    if (readl(kVoutClockStatus) != 0) {
      rct_set_vout_freq(hz);
      return 0;
    }
  }
  printk("rct_set_vout_freq_retry(): ERR: video output clock of %u Hz not running", hz);
  return -1;
}

int rct_adjust_pll_fraction(int pll, W offset_hz) {
  if (pll != 0 && pll != 3) return -1;
  // Answers before any register is touched, so an offset of 0 does not undo an earlier adjustment.
  if (offset_hz == 0) return 0;
  const PllRegs& regs = pll == 0 ? kVideoPll : kSensorPll;
  std::uint32_t ctrl, frac, div;
  if (pll == 0) {
    // The calculation starts from the table row, not from the registers, so offsets do not add up:
    // a call with 100 and then one with 200 leave 200.
    const rct_vout_pll_t& r = kVoutTable[static_cast<std::size_t>(g.vout_row < 0 ? vout_row_index(0) : g.vout_row)];
    ctrl = r.ctrl, frac = r.frac, div = r.rega0;
  } else {
    const rct_sensor_pll_t& r = kSensorTable[static_cast<std::size_t>(g.sensor_row)];
    ctrl = r.ctrl, frac = r.frac, div = r.div;
  }
  // Output = 27 MHz * (P + 1 + frac / 2^32) * (S + 1) / (D + 1) / divider:
  // an offset in Hz moves the 32.32 multiplier by offset * (D + 1) * divider
  // / (27 MHz * (S + 1)).
  std::int64_t s = (ctrl >> 12) & 0xf, d = (ctrl >> 16) & 0xf, dv = div & 0xffff;
  if (dv == 0) dv = 1;
  // The offset times 2^32 can nearly fill 64 bits by itself, hence the 128-bit product. For the 27
  // MHz sensor row (D 1, S 0, divider 1) an offset of 1000 gives 1000 * 2 * 2^32 / 27000000, cut
  // to 318145.
  __int128 step = (static_cast<__int128>(offset_hz) * (d + 1) * dv * (static_cast<__int128>(1) << 32)) /
                  (static_cast<__int128>(kRefHz) * (s + 1));
  // P sits above the 32 fraction bits, so a carry or borrow from the fraction moves P without
  // extra code.
  std::int64_t mult = (static_cast<std::int64_t>((ctrl >> 24) & 0x7f) << 32) | frac;
  mult += static_cast<std::int64_t>(step);
  if (mult < 0) mult = 0;
  std::uint32_t p = static_cast<std::uint32_t>(mult >> 32) & 0x7fu;
  frac = static_cast<std::uint32_t>(mult);
  ctrl = (ctrl & ~0x7f000000u) | (p << 24) | 0x8u;  // fractional mode
  std::uint32_t cur = readl(rct(regs.ctrl));
  // Needed only when the PLL still runs in integer mode: bit 3 is set with bit 0 clear, then bit 4
  // is raised. The last control write clears bit 4 and sets bit 0 again.
  if (!(cur & 0x8u)) {
    writel(rct(regs.ctrl), (cur | 0x8u) & ~0x1u);
    writel(rct(regs.ctrl), ((cur | 0x8u) & ~0x1u) | 0x10u);
  }
  writel(rct(regs.frac), frac);
  writel(rct(regs.ctrl), (ctrl & ~0x10u) | 0x1u);
  return 0;
}

void rct_set_vout_clk_src(UW source) {
  g.vout_src = source;
  writeb(rct(0xb0), static_cast<std::uint8_t>(source));
}

void rct_set_sensor_clk_cfg(UB value) { writeb(rct(0xbc), value); }

void rct_set_mode_clk(UW hz) { pending_note("rct_set_mode_clk", static_cast<std::intptr_t>(hz)); }
void rct_set_ref_clk(UW hz) { pending_note("rct_set_ref_clk", static_cast<std::intptr_t>(hz)); }

void rct_set_hdmi_clk_mode(int mode) {
  // The read, change and write of register 0x08 must not be interrupted by another change. Mode 1
  // leaves bit 0 as it was, so the result depends on the mode before. An unknown mode writes and
  // records nothing.
  CpuLock lock;
  std::uint32_t v = readl(rct(0x08));
  switch (mode) {
    case 0: v &= ~0x5u; break;
    case 1: v |= 0x4u; break;
    case 2: v = (v | 0x1u) & ~0x4u; break;
    default: return;
  }
  writel(rct(0x08), v);
  g.hdmi_mode = mode;
}

int rct_get_hdmi_clk_mode(void) { return g.hdmi_mode; }
UW rct_get_audio_clk(void) { return g.audio_hz; }
void rct_record_audio_clk(UW hz) { g.audio_hz = hz; }

void rct_set_usb_phy_clk(void) {
  UW core = get_core_freq();
  // These values serve 216 MHz, and 162 MHz has its own pair. At any other core frequency the
  // message is printed and the 216 MHz pair is still written.
  std::uint32_t low = 0x12, mid = 0x10;
  if (core == 162000000u) {
    low = 0x1b;
    mid = 0x01;
  } else if (core != 216000000u) {
    printk("need external clock for usb phy");
  }
  setbitsl(rct(0x88), 0x1u);
  writel(rct(0x7c), (readl(rct(0x7c)) & 0xffe0ff00u) | (mid << 16) | low);
  // Sets the two bits that rct_usb_enable clears, so that call has to come after this one. The
  // spin that follows lasts about 0.59 ms.
  setbitsl(rct(0x50), 0x6u);
  spin(65536);
}

void rct_usb_enable(void) { clrbitsl(rct(0x50), 0x6u); }

void rct_power_off(void) { setbitsl(rct(0x50), 0x20u); }

void rct_soft_reset(void) {
  // The 0 comes first so that writing 1 is a change even if the register already held 1.
  writel(rct(0x68), 0);
  writel(rct(0x68), 1);
}

void rct_reset_flash_ctrl(void) {
  writel(rct(0x74), 15);
  // The reset value is held for about 0.59 ms, and the same time passes after the release before
  // the caller goes on.
  spin(65535);
  writel(rct(0x74), 0);
  spin(65535);
}

UW get_boot_config(void) {
  std::uint32_t r = readl(rct(0x34));
  UW v = 0;
  // Bit 0 chooses between 1 and 2, but only when bit 10 is set or bits 10 and 11 are both clear.
  // 0x401 gives 2, 0 gives 1, and 0x801 gives just 4 from the next test.
  if ((r & 0x400u) || !(r & 0xc00u)) v |= (r & 1u) ? 2u : 1u;
  if (r & 0x800u) v |= 4u;
  if (r & 0x100u) v |= 0x8000u;
  return v;
}

void get_dram_config(UW* type, UW* size, UW* width) {
  if (type) *type = 2;
  if (size) *size = 1;
  if (width) *width = 0;
}

int rct_wait_status(UW mask) { return wait_lock(mask) ? 0 : -1; }

const rct_sensor_pll_t* rct_sensor_pll_row(UW hz) { return &kSensorTable[static_cast<std::size_t>(sensor_row_index(hz))]; }
const rct_vout_pll_t* rct_vout_pll_row(UW hz) { return &kVoutTable[static_cast<std::size_t>(vout_row_index(hz))]; }
// Leaves out the fallback row, so this is the number of rates that can be asked for by value.
int rct_sensor_pll_rows(void) { return static_cast<int>(kSensorTable.size() - 1); }

// ================================================================ timers

int timer_enable(int id) {
  if (id != 1 && id != 2) return -1;
  // The control word is shared by all three timers, so its read and write back must not be split
  // by another change.
  CpuLock lock;
  setbitsl(kTimerCtrl, timer_enable_bit(id));
  return 0;
}

int timer_disable(int id) {
  if (id != 1 && id != 2) return -1;
  CpuLock lock;
  clrbitsl(kTimerCtrl, timer_enable_bit(id));
  return 0;
}

int timer_set(int id, UW counter, UW reload) {
  if (id != 1 && id != 2) return -1;
  // Loads the two words only; the timer starts or stops through timer_enable and timer_disable.
  writel(timer_base(id) + 0x0, counter);
  writel(timer_base(id) + 0x4, reload);
  return 0;
}

UW timer_get(int id) {
  if (id != 1 && id != 2) return 0;
  return readl(timer_base(id));
}

ID timer_flag(int id) {
  if (id != 1 && id != 2) return 0;
  return g.timer_flag[static_cast<std::size_t>(id - 1)];
}

UW tick_count(void) { return g.ticks; }

void tick_timer_init(void) {
  g.ticks = 0;
  T_DINH d{TA_HLNG, tick_isr};
  def_inh(kTickLine, &d);
  d.inthdr = timer2_isr;
  def_inh(kTimer2Line, &d);
  d.inthdr = timer3_isr;
  def_inh(kTimer3Line, &d);

  irq_mask(kTickLine);
  // Stops every timer before the tick counts are loaded. At a 216 MHz core the count is 108000,
  // one tick per millisecond.
  writel(kTimerCtrl, 0);
  UW per_ms = get_apb_freq() / 1000;
  writel(kTimers + 0x00, per_ms);
  writel(kTimers + 0x04, per_ms);
  writel(kTimers + 0x08, 0);
  writel(kTimers + 0x0c, 0);
  writel(kTimerCtrl, 5);
  irq_set_trigger(kTickLine, IRQ_RISING_EDGE);
  irq_unmask(kTickLine);

  T_CFLG f{TA_CLR, 0};
  for (auto& id : g.timer_flag) {
    ER_ID r = acre_flg(&f);
    // A failed creation leaves 0, which timer_isr skips and timer_flag reports.
    id = r > 0 ? r : 0;
    if (r <= 0) printk("tick_timer_init(): ERR: acre_flg failed (%d)", r);
  }

  irq_mask(kTimer2Line);
  irq_mask(kTimer3Line);
  // Clears the register blocks of ids 1 and 2, from 0x10 to 0x2c. Their enable bits stay clear
  // below, so neither runs until timer_enable is called.
  for (std::uint32_t off = 0x10; off < 0x30; off += 4) writel(kTimers + off, 0);
  setbitsl(kTimerCtrl, 0x600u);
  irq_set_trigger(kTimer2Line, IRQ_RISING_EDGE);
  irq_set_trigger(kTimer3Line, IRQ_RISING_EDGE);
  irq_unmask(kTimer2Line);
  irq_unmask(kTimer3Line);

  // Removed first so that a second initialisation does not take another notifier slot; when
  // nothing is registered yet, the call changes nothing.
  clk_notify_unregister(tick_rescale);
  clk_notify_register(tick_rescale, nullptr, CLK_EVENT_CORE);
}

// ================================================================ notifier

int clk_notify_register(clk_notify_fn fn, void* arg, UW mask) {
  if (fn == nullptr) return -1;
  // Finding a free slot and filling it has to be one step, or two callers could take the same one.
  // Registering a function twice uses two slots; a full table answers -1.
  CpuLock lock;
  for (auto& n : g.notify)
    if (n.fn == nullptr) {
      n = Notify{fn, arg, mask};
      return 0;
    }
  return -1;
}

int clk_notify_unregister(clk_notify_fn fn) {
  // Frees only the first slot that holds fn, so a function registered twice needs two calls.
  CpuLock lock;
  for (auto& n : g.notify)
    if (n.fn != nullptr && n.fn == fn) {
      n = Notify{};
      return 0;
    }
  return -1;
}

void clk_notify(UW events, UW param) {
  // Functions run in slot order, which can differ from the order of registration once a freed slot
  // has been reused. No lock is held during the calls.
  for (const auto& n : g.notify)
    if (n.fn != nullptr && (n.mask & events) != 0) n.fn(n.arg, events, param);
}

// ================================================================ caches

void clean_d_cache_region(const void* addr, UW size) {
  if (noncached(addr, size)) {
    ++g.cache.skipped;
    return;
  }
  // From CACHE_WHOLE_LIMIT upwards the call counts as one whole clean and adds no lines.
  // flush_d_cache_region counts in the same way.
  if (size >= CACHE_WHOLE_LIMIT) ++g.cache.whole_cleans;
  else g.cache.clean_lines += lines_of(addr, size);
  ++g.cache.drains;
}

void flush_d_cache_region(const void* addr, UW size) {
  if (noncached(addr, size)) {
    ++g.cache.skipped;
    return;
  }
  if (size >= CACHE_WHOLE_LIMIT) ++g.cache.whole_flushes;
  else g.cache.flush_lines += lines_of(addr, size);
  ++g.cache.drains;
}

void invalidate_d_cache_region(const void* addr, UW size) {
  if (noncached(addr, size)) {
    ++g.cache.skipped;
    return;
  }
  // A line only partly inside the buffer also holds someone else's bytes:
  // it is written back before it is dropped, never just discarded.
  if (size == 0) return;
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::uintptr_t end = a + size;
  UW total = lines_of(addr, size);
  bool head = a % CACHE_LINE != 0, tail = end % CACHE_LINE != 0;
  // With a buffer that starts half-way into a line and is two lines long, three lines are touched:
  // the two edge lines count as flushed and the middle one as invalidated. A single line is
  // handled apart, or a buffer partial at both ends would count it twice.
  UW edges = total == 1 ? ((head || tail) ? 1u : 0u) : (head ? 1u : 0u) + (tail ? 1u : 0u);
  g.cache.flush_lines += edges;
  g.cache.inval_lines += total - edges;
}

void dcache_disable(void) { g.cache.dcache_on = 0; }
void icache_disable(void) { g.cache.icache_on = 0; }

void cache_get_stats(cache_stats_t* out) {
  if (out) *out = g.cache;
}

void cache_clear_stats(void) {
  // The two on/off flags are state and not counters, so they are carried over the clearing.
  cache_stats_t fresh{};
  fresh.dcache_on = g.cache.dcache_on;
  fresh.icache_on = g.cache.icache_on;
  g.cache = fresh;
}
