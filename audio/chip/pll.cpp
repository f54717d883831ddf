// The audio PLL of the clock controller.
#include "audio/pll.h"
#include "audio/rate.h"

#include "audio_pll_table.inc"
#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace {

constexpr UW kRct = 0x70170000u;
constexpr UW kStatus = kRct + 0x2c;
constexpr UW kCtrl = kRct + 0x54;
constexpr UW kFraction = kRct + 0x58;
constexpr UW kInteger = kRct + 0x5c;
constexpr UW kPostDiv = kRct + 0x60;
constexpr UW kSrcA = kRct + 0xa4;
constexpr UW kSrcB = kRct + 0xa8;
constexpr UW kSrcC = kRct + 0xb4;
constexpr UW kAuxA = kRct + 0x124;
constexpr UW kAuxB = kRct + 0x12c;
constexpr UW kLocked = 1u << 7;
constexpr int kLockRounds = 2000;
constexpr UW kCrystalHz = 27000000;

// {byte for +0xa4, byte for +0xb4} per source.
constexpr UB kSourceBytes[AUDIO_PLL_SOURCES][2] = {{0, 0}, {1, 0}, {1, 1}};

// Holds what was last configured. Until audio_pll_config succeeds in its range check, the getters
// report these defaults, and audio_pll_reset returns to them without touching a register.
struct Pll {
  UW master = 12288000;
  UW reference = kCrystalHz;
};
Pll g;

void select_source(UB source) {
  writeb(kSrcC, kSourceBytes[source][1]);
  writeb(kSrcA, kSourceBytes[source][0]);
  writeb(kSrcB, 0);
}

// Both dividers are written one too high and then, a delay later, at their final value, so each
// register changes even when the same entry is programmed again by the lock loop.
void program(const audio_pll_data::Entry& e) {
  writel(kCtrl, readl(kCtrl) & ~1u);
  writel(kCtrl, e.control);
  writel(kCtrl, readl(kCtrl) | 0x10u);
  dly_tsk(1);
  writel(kCtrl, readl(kCtrl) & ~0x10u);
  writel(kFraction, e.fraction);
  writel(kInteger, e.integer + 1);
  dly_tsk(1);
  writel(kInteger, e.integer);
  dly_tsk(1);
  writel(kPostDiv, e.post_divider + 1);
  dly_tsk(1);
  writel(kPostDiv, e.post_divider);
  writel(kCtrl, e.control + 1);
  dly_tsk(1);
}

int reference_row(UW hz) {
  for (int row = 0; row < 16; ++row) {
    if (audio_pll_data::kReferenceHz[row] == hz) return row;
  }
  // An unknown reference is reported but not refused: the caller goes on with row 0 of the table.
  printk("Unsupport Audio PLL Source CLK Rate");
  return 0;
}

}  // namespace

void audio_pll_config(UB source, UB rate_index) {
  // Both values index tables below, so a bad one leaves before a register or the stored state
  // changes.
  if (source >= AUDIO_PLL_SOURCES || rate_index >= AUDIO_PLL_RATES) {
    printk("audio_pll_config(): ERR: source %d rate index %d", source, rate_index);
    return;
  }
  UW ref = source == 0 ? kCrystalHz : rct_get_audio_clk();
  // The order follows the reference. Going from 27 MHz to a lower clock switches the source first;
  // going up, or staying equal, programs the dividers first. For an unchanged output rate the PLL
  // then runs too slow in between, not too fast.
  bool rising = g.reference <= ref;
  int row = reference_row(ref);
  g.reference = ref;
  if (!rising) select_source(source);
  const audio_pll_data::Entry& e = audio_pll_data::kTable[row][rate_index];
  program(e);
  if (rising) select_source(source);
  // A lock seen after the first programming skips the loop; otherwise the whole sequence is
  // repeated, up to 2000 times.
  for (int round = 1; round <= kLockRounds && (readl(kStatus) & kLocked) == 0; ++round) {
    program(e);
    if (round == kLockRounds && (readl(kStatus) & kLocked) == 0) printk("audio pll lock fail!!!!!!!!!!!");
  }
  g.master = audio_pll_data::kMasterClockHz[rate_index];
}

void audio_pll_reset(void) { g = Pll{}; }
void audio_pll_write_ctrl_a(void) { writel(kAuxA, 0x3f770000u); }
void audio_pll_write_ctrl_b(void) { writel(kAuxB, 0x00069300u); }
UW audio_pll_master_clock(void) { return g.master; }
UW audio_pll_reference(void) { return g.reference; }

int aud_get_oversampling(void) {
  // 12288000 / 48000 gives 256. A zero rate must not reach the division.
  const UW rate = audio_get_used_rate();
  return rate == 0 ? 0 : static_cast<int>(g.master / rate);
}

// {interface option = PLL source, rate group, rate code, clock index}.
UB audio_clk_setting[4] = {0, 0, 0, 0};
