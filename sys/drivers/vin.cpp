// Video-input block register layer.
#include "sys/vin.h"

#include <array>

#include "soc/bus.h"

namespace {

// Packs arguments into the video-input block's register words and unpacks them again, keeping no
// copy in memory. The control word is the state the calls share: vin_config replaces it whole and
// so leaves the enable bit clear, while enable, disable and resync change bits within it. A caller
// therefore configures first and enables afterwards.
constexpr std::uint32_t kCtrl = VIN_BASE + 0x00;
constexpr std::uint32_t kResetReq = 1u << 31, kResetDone = 1u << 30, kResync = 1u << 10, kEnable = 1u << 7;
constexpr int kResetPolls = 2000;
// Field i of the configuration goes to bit kCfgBit[i]; bits 7 and 10 are absent because enable and
// resync have their own calls.
constexpr std::array<unsigned, 12> kCfgBit = {16, 12, 11, 10, 9, 8, 5, 4, 3, 2, 1, 0};

constexpr std::uint32_t reg(std::uint32_t off) { return VIN_BASE + off; }

// With a = 1, b = 0, q = 0x123 and p = 0x45 the word is 0x21230045.
UW trigger_word(const vin_trigger* t) {
  return static_cast<UW>(t->a & 1u) << 29 | static_cast<UW>(t->b & 1u) << 28 | static_cast<UW>(t->q & 0xfffu) << 16 |
         t->p;
}

UH black(std::uint32_t off) {
  UW v = readl(reg(off)) & 0xffffu;
  if (v & (1u << 14)) v |= 1u << 15;  // 15-bit negative to 16-bit negative
  return static_cast<UH>(v);
}

}  // namespace

// The wait ends after 2000 reads at most, and the caller is not told which way it ended.
void vin_reset(void) {
  writel(kCtrl, kResetReq);
  for (int i = 0; i < kResetPolls; ++i)
    if (readl(kCtrl) & kResetDone) return;
}

int vin_config(const vin_cfg* cfg) {
  if (cfg == nullptr) return 0;
  UW v = static_cast<UW>(cfg->field[0]) << kCfgBit[0];
  // The other fields are single bits: a stray value must not reach the
  // enable or reset bits.
  for (std::size_t i = 1; i < kCfgBit.size(); ++i) v |= static_cast<UW>(cfg->field[i] & 1u) << kCfgBit[i];
  writel(kCtrl, v);
  return 0;
}

int vin_enable(void) {
  setbitsl(kCtrl, kEnable);
  return 0;
}

int vin_disable(void) {
  clrbitsl(kCtrl, kEnable);
  return 0;
}

// The word is read after the enable bit is cleared, so both writes of the resync pulse keep the
// block off. The last step enables it even if it was off before the call.
int vin_resync(void) {
  clrbitsl(kCtrl, kEnable);
  UW v = readl(kCtrl);
  writel(kCtrl, v | kResync);
  writel(kCtrl, v);
  setbitsl(kCtrl, kEnable);
  return 0;
}

int vin_set_window(UW x0, UW y0, UW x1, UW y1) {
  writel(reg(0x2c), x0 << 16 | (y0 & 0xffffu));
  writel(reg(0x30), x1 << 16 | (y1 & 0xffffu));
  return 0;
}

// x comes back as 13 bits and y as 12; a null output is skipped.
int vin_get_window(UH* x0, UH* y0, UH* x1, UH* y1) {
  UW s = readl(reg(0x2c)), e = readl(reg(0x30));
  if (x0) *x0 = static_cast<UH>((s >> 16) & 0x1fffu);
  if (y0) *y0 = static_cast<UH>(s & 0xfffu);
  if (x1) *x1 = static_cast<UH>((e >> 16) & 0x1fffu);
  if (y1) *y1 = static_cast<UH>(e & 0xfffu);
  return 0;
}

int vin_set_reg0c(UW a, UW b) {
  writel(reg(0x0c), a << 16 | ((b - 1) & 0xffffu));
  return 0;
}

int vin_set_reg10(UW a, UW b) {
  writel(reg(0x10), a << 16 | (b & 0xffffu));
  return 0;
}

// Both halves hold the value less one: 640 and 480 give 0x027f01df, and 0 wraps to 0xffff.
int vin_set_reg14(UW a, UW b) {
  writel(reg(0x14), (a - 1) << 16 | ((b - 1) & 0xffffu));
  return 0;
}

int vin_set_reg18(UW a, UW b) {
  writel(reg(0x18), (a - 1) << 16 | ((b - 1) & 0xffffu));
  return 0;
}

int vin_set_trigger1(const vin_trigger* t) {
  if (t) writel(reg(0x1c), trigger_word(t));
  return 0;
}

int vin_set_trigger2(const vin_trigger* t) {
  if (t) writel(reg(0x20), trigger_word(t));
  return 0;
}

int vin_set_timing(const vin_timing* t) {
  if (t == nullptr) return 0;
  writel(reg(0x24), t->q);
  writel(reg(0x38), static_cast<UW>(t->r) << 16 | t->p);
  writel(reg(0x34), static_cast<UW>(t->m) << 20 | static_cast<UW>(t->t & 0xfu) << 16 | t->s);
  return 0;
}

int vin_get_regs3c(UH* a, UH* b, UH* c, UH* d) {
  UH* out[4] = {a, b, c, d};
  for (std::uint32_t i = 0; i < 4; ++i)
    if (out[i]) *out[i] = static_cast<UH>(readl(reg(0x3c + 4 * i)) & 0xffffu);
  return 0;
}

int vin_set_reg28(UW /*ignored*/, UW value) {
  writel(reg(0x28), value & 0xfffu);
  return 0;
}

// Negative levels lose their top bit here and regain it in black(): -1 is written as 0x7fff and
// read back as 0xffff.
int vin_set_black_level(UH a, UH b, UH c, UH d) {
  const UH v[4] = {a, b, c, d};
  for (std::uint32_t i = 0; i < 4; ++i) writel(reg(0x4c + 4 * i), v[i] & 0x7fffu);
  return 0;
}

int vin_get_black_level(UH* a, UH* b, UH* c, UH* d) {
  UH* out[4] = {a, b, c, d};
  for (std::uint32_t i = 0; i < 4; ++i)
    if (out[i]) *out[i] = black(0x4c + 4 * i);
  return 0;
}
