// PWM driver.
#include "sys/pwm.h"

#include <array>

#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

constexpr std::uint32_t kPwm0 = 0x70008000u;
constexpr std::uint32_t kPwm1 = 0x70004000u;
constexpr std::uint32_t kHostCfg4c = 0x6000b04cu;
constexpr UW kPatternHz = 27000000u / 2048u;  // 13,183 Hz
// Channels lie 0x100 apart from kPwm1, so three of them end below offset 0x300, where the
// registers of PWM 1 to 4 begin.
constexpr int kPatternChannels = 3;
// A wave register that never reads back its value must not hang the caller.
constexpr int kReadbackTries = 1000;

// One output and its registers. PWM 0 has no complementary pin; its -1 is never used because
// program() returns before reading it.
struct Pair {
  std::uint32_t wave, ctrl;
  int main_pin, comp_pin;
};
// Ids 1 and 2 share one register pair with their pins swapped, and so do 3 and 4. Programming,
// enabling or disabling one of a pair therefore acts on the other too.
constexpr std::array<Pair, PWM_COUNT> kPairs = {{
    {kPwm0 + 0x00, kPwm0 + 0x08, 16, -1},
    {kPwm1 + 0x300, kPwm1 + 0x304, 45, 46},
    {kPwm1 + 0x300, kPwm1 + 0x304, 46, 45},
    {kPwm1 + 0x310, kPwm1 + 0x314, 50, 51},
    {kPwm1 + 0x310, kPwm1 + 0x314, 51, 50},
}};

struct PwmState {
  bool initialised = false;
  std::array<pwm_cfg_t, PWM_COUNT> cfg{};
  ID sem = 0;
  ID pattern_sem = 0;
  // Built by pwm_pattern_config and merged in by pwm_pattern_start, so a channel has to be
  // configured before it is started.
  std::array<UW, kPatternChannels> start_word{};
};
PwmState g;

UW le32(const UB* p) { return UW{p[0]} | UW{p[1]} << 8 | UW{p[2]} << 16 | UW{p[3]} << 24; }

bool usable(int id, const char* fn) {
  if (!g.initialised) {
    printk("%s() called before pwm_init() is done", fn);
    return false;
  }
  if (id < 0 || id >= PWM_COUNT) {
    printk("Unknow PWM ID");
    return false;
  }
  return true;
}

// Packs both times as count minus one. With on 100 and off 300, PWM 0 gets 99 << 16 | 299 =
// 0x0063012b and the others 99 << 10 | 299 = 0x00018d2b. Outside PWM 0 the off field has 10 bits,
// so off ranges from 1 to 1024.
UW wave_word(int id, UW on, UW off) {
  if (id == 0) return ((off - 1) & 0xffffu) | ((on - 1) & 0xffffu) << 16;
  return ((off - 1) & 0x3ffu) | ((on - 1) & 0x3fffffu) << 10;
}

// PWM 0 takes a new wave only between periods while it runs: write until
// the register shows it.
void write_wave0(UW wave) {
  for (int i = 0; i < kReadbackTries; ++i) {
    writel(kPwm0 + 0x00, wave);
    if (readl(kPwm0 + 0x00) == wave) break;
  }
}

void program(int id, const pwm_cfg_t& c) {
  const Pair& p = kPairs[static_cast<std::size_t>(id)];
  UW wave = wave_word(id, c.on, c.off);
  gpio_config(p.main_pin, GPIO_FUNC_HW);
  if (id == 0) {
    // The register holds the prescaler minus one from bit 1 up, so 4 adds 6 to the control word; 0
    // counts as 1.
    UW pre = c.prescaler == 0 ? 1 : c.prescaler;
    UW ctrl = c.ctrl | (pre - 1) << 1;
    // Bit 0 here is the run bit that pwm_enable sets. A running PWM 0 is updated in place; a
    // stopped one has its control word cleared first and written last.
    if (readl(kPwm0 + 0x04) & 1u) {
      write_wave0(wave);
      writel(kPwm0 + 0x0c, wave);
      writel(kPwm0 + 0x08, ctrl);
    } else {
      writel(kPwm0 + 0x08, 0);
      writel(kPwm0 + 0x00, wave);
      writel(kPwm0 + 0x0c, wave);
      writel(kPwm0 + 0x08, ctrl);
    }
    return;
  }
  bool comp = c.complementary == 1;
  if (comp) gpio_config(p.comp_pin, GPIO_FUNC_HW);
  UW old = readl(p.ctrl);
  writel(p.wave, wave);
  writel(p.ctrl, 0);
  // The old control word was read before being cleared, so ids 1 and 3 go on running if they were.
  // Ids 2 and 4 come out stopped and need pwm_enable.
  UW keep = (id == 1 || id == 3) ? (old & 1u) : 0u;
  writel(p.ctrl, keep | (comp ? 0x80000000u : 0u));
}

}  // namespace

namespace hw {
void pwm_reset() { g = PwmState{}; }
}  // namespace hw

void pwm_init(void) {
  if (g.initialised) return;
  g.initialised = true;
  g.cfg = {};
  T_CSEM cs{TA_TFIFO, 1, 1};
  ER_ID id = acre_sem(&cs);
  g.sem = id > 0 ? id : 0;
}

// Sets the clock, remembers the settings and programs the registers. The period goes to no
// register: it is kept for pwm_set_lvl, which derives the off time from it.
int pwm_config(int id, const pwm_cfg_t* cfg) {
  if (!usable(id, "pwm_config") || cfg == nullptr) return -1;
  UW div = cfg->clk_div == 0 ? 1 : cfg->clk_div;
  rct_set_pwm_div(get_apb_freq() / div);
  hw::SemLock lock(g.sem);
  g.cfg[static_cast<std::size_t>(id)] = *cfg;
  program(id, *cfg);
  return 0;
}

int pwm_get_config(int id, pwm_cfg_t* out) {
  if (!usable(id, "pwm_get_config") || out == nullptr) return -1;
  hw::CpuLock lock;
  *out = g.cfg[static_cast<std::size_t>(id)];
  return 0;
}

int pwm_set_wave(int id, UH on, UH off, UH period) {
  pwm_cfg_t c{};
  if (pwm_get_config(id, &c) != 0) return -1;
  c.on = on;
  c.off = off;
  c.period = period;
  return pwm_config(id, &c);
}

// Changes the clock settings and keeps the stored wave. For ids other than 0 only the divider has
// an effect, since program() uses prescaler and ctrl for PWM 0 alone.
int pwm_set_clock(int id, UW divider, UW prescaler, UB ctrl) {
  pwm_cfg_t c{};
  if (pwm_get_config(id, &c) != 0) return -1;
  c.clk_div = divider;
  c.prescaler = prescaler;
  c.ctrl = ctrl;
  return pwm_config(id, &c);
}

int pwm_enable(int id) {
  if (!usable(id, "pwm_enable")) return -1;
  hw::CpuLock lock;
  if (id == 0) writel(kPwm0 + 0x04, 1);
  else setbitsl(kPairs[static_cast<std::size_t>(id)].ctrl, 1u);
  return 0;
}

int pwm_disable(int id) {
  if (!usable(id, "pwm_disable")) return -1;
  hw::CpuLock lock;
  if (id == 0) writel(kPwm0 + 0x04, 0);
  else clrbitsl(kPairs[static_cast<std::size_t>(id)].ctrl, 1u);
  return 0;
}

// Sets the on time and gives the rest of the stored period to off: period 400 and level 100 make
// off 300. The period must be configured first and the level must lie between 1 and period - 1.
// The stored on and off values are not changed.
int pwm_set_lvl(int id, UH level) {
  if (!usable(id, "pwm_set_lvl")) return -1;
  hw::CpuLock lock;
  pwm_cfg_t& c = g.cfg[static_cast<std::size_t>(id)];
  UW off = static_cast<UW>(c.period) - level;
  UW wave = wave_word(id, level, off);
  if (id == 0) {
    if (readl(kPwm0 + 0x04) & 1u) write_wave0(wave);
    else writel(kPwm0 + 0x00, wave);
    writel(kPwm0 + 0x0c, wave);
  } else {
    writel(kPairs[static_cast<std::size_t>(id)].wave, wave);
  }
  return 0;
}

// Undoes wave_word on the live register, not the stored settings: 0x0063012b on PWM 0 gives 0x63 +
// 1 = 100.
int pwm_get_lvl(int id) {
  if (!usable(id, "pwm_get_lvl")) return -1;
  hw::CpuLock lock;
  UW wave = readl(kPairs[static_cast<std::size_t>(id)].wave);
  return id == 0 ? static_cast<int>((wave >> 16) + 1) : static_cast<int>(((wave >> 10) & 0x3fffffu) + 1);
}

void pwm_pattern_init(void) {
  // pwm_pattern_config computes its divisors from this rate. pwm_config passes its own rate to the
  // same function.
  rct_set_pwm_div(kPatternHz);
  T_CSEM cs{TA_TFIFO, 1, 2};
  ER_ID id = acre_sem(&cs);
  g.pattern_sem = id > 0 ? id : 0;
}

// Loads one channel's pattern without starting it. The table needs 44 bytes: byte 0 joins the
// divisor, bytes 1 to 3 are not read, and ten little-endian words follow from byte 4.
int pwm_pattern_config(int channel, const UB* table, UW rate, UW flag, UW a, UW b) {
  if (channel < 0 || channel >= kPatternChannels || table == nullptr || rate == 0) return -1;
  hw::SemLock lock(g.pattern_sem);
  std::uint32_t base = kPwm1 + static_cast<std::uint32_t>(channel) * 0x100u;
  // Rounds to the nearest divisor and stores it minus one: rate 100 gives 13233 / 100 - 1 = 131.
  // Rates of 3 and below exceed the 12-bit field and are held at 0xfff.
  UW div = (kPatternHz + rate / 2) / rate - 1;
  if (div > 0xfffu) div = 0xfffu;
  writel(base + 0x00, div | UW{table[0]} << 16);
  for (int i = 0; i < 5; ++i) {
    UW w0 = le32(table + 4 + 8 * i), w1 = le32(table + 8 + 8 * i);
    writel(base + 0x04 + 8u * static_cast<std::uint32_t>(i), w0);
    writel(base + 0x08 + 8u * static_cast<std::uint32_t>(i), w1);
  }
  // Leaves the low 16 bits free for the value given to pwm_pattern_start, which should therefore
  // not reach above bit 15.
  g.start_word[static_cast<std::size_t>(channel)] = flag << 31 | (b & 0x7fu) << 24 | (a & 0xffu) << 16;
  // Bit 2 of this register selects the NAND chip enables: it stays.
  writel(kHostCfg4c, readl(kHostCfg4c) & 0x4u);
  return 0;
}

int pwm_pattern_start(int channel, UW value) {
  if (channel < 0 || channel >= kPatternChannels) return -1;
  writel(kPwm1 + static_cast<std::uint32_t>(channel) * 0x100u + 0x2c, value | g.start_word[static_cast<std::size_t>(channel)]);
  return 0;
}

int pwm_pattern_stop(int channel) {
  if (channel < 0 || channel >= kPatternChannels) return -1;
  // Clears the value but leaves the upper half, with its flag, a and b fields, as it was.
  clrbitsl(kPwm1 + static_cast<std::uint32_t>(channel) * 0x100u + 0x2c, 0xffffu);
  return 0;
}
