// I2S controller and audio clock.
#include "sys/i2s.h"

#include <array>
#include <cstring>

#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

// Programs the I2S controller registers and decides when the audio PLL must be reprogrammed.
// Format, divider and threshold values are kept in a register image inside one shared context,
// which i2s_get_ctx builds on first use, and are then written to the hardware. Bring-up goes
// through audio_clk_init: PLL first, then the format registers, then the ADDA start calls, and the
// init bit of the control register last. The two interrupt handlers collect status bits in the
// same shared state for i2s_get_irq_flags to copy out.
constexpr std::uint32_t reg(std::uint32_t off) { return I2S_BASE + off; }
constexpr std::uint32_t kMode = reg(0x00), kFmt1 = reg(0x04), kFmtLoop = reg(0x08), kFmt2 = reg(0x0c);
constexpr std::uint32_t kFmt3 = reg(0x10), kFmt4 = reg(0x14), kFmt8 = reg(0x18), kFmt9 = reg(0x1c);
constexpr std::uint32_t kClkDiv = reg(0x20), kControl = reg(0x24), kTxStatus = reg(0x28), kRxStatus = reg(0x34);
constexpr std::uint32_t kRxData = reg(0x38), kTxCount = reg(0x3c), kRxCount = reg(0x40);
constexpr std::uint32_t kTxThr = reg(0x44), kRxThr = reg(0x48), kMute = reg(0x4c), kFmt5 = reg(0x50);
constexpr UW kCtlInit = 1u << 0, kCtlRx = 1u << 1, kCtlTx = 1u << 2;
constexpr UW kLoopBit = 1u << 7, kClkInvert = 1u << 10;
constexpr std::uint32_t kRctAudioPll = 0x70170054u;
constexpr UW kDefaultExtClk = 12288000u;
// {column 0, column 1} by clock index.
constexpr std::array<std::array<UH, 2>, 8> kDivider = {
    {{1, 0}, {3, 1}, {5, 2}, {7, 3}, {11, 5}, {15, 7}, {17, 8}, {23, 11}}};

struct I2sState {
  i2s_ctx ctx{};
  i2s_irq_flags flags{};
  ID adda_flag = 0;
  UW ext_clk = kDefaultExtClk;
};
I2sState g;

// Replaces the entire state, so the interrupt flags, the ADDA flag ID and the external clock rate
// return to their defaults too. The 0xff marks make the next audio_pll_update see a change, unless
// both clock setting bytes are 0xff themselves.
void fresh() {
  g = I2sState{};
  g.ctx.last_pll_setting = 0xff;
  g.ctx.last_pll_value = 0xff;
  g.ctx.clk_setting = audio_clk_setting;
}

// The read count is capped so that a FIFO that does not run empty cannot hold the caller forever.
void drain_rx() {
  for (int i = 0; i < I2S_RX_DRAIN_MAX && readl(kRxCount) != 0; ++i) (void)readl(kRxData);
}

// Flags are sticky: a set status bit b writes 1 to flags[b], and a clear bit leaves an earlier 1
// in place.
void record(UB* flags, UW status, std::initializer_list<int> bits) {
  for (int b : bits)
    if (status & (1u << b)) flags[b] = 1;
}

}  // namespace

void hw::i2s_reset() {
  std::memset(audio_clk_setting, 0, sizeof audio_clk_setting);
  fresh();
}

i2s_ctx* i2s_get_ctx(void) {
  // A null clk_setting marks a state that has not been built yet, since fresh() is what points it
  // at audio_clk_setting.
  if (g.ctx.clk_setting == nullptr) fresh();
  return &g.ctx;
}

void i2s_set_mode(void) {
  i2s_ctx& c = *i2s_get_ctx();
  i2s_regs_image& m = c.img;
  m.mode = c.mode;
  m.fmt[2] = c.chan_type == 1 ? 0x20 : 0x28;
  m.fmt[3] = c.output == 0 ? 15 : 23;
  m.loopback = c.output == 0 ? 0 : 1;
  if (c.word_len == 0x20) m.fmt[4] = 0;
  else if (c.output == 0) m.fmt[4] = 15;
  else if (c.mode == 1 || c.mode == 2) m.fmt[4] = 7;
  else m.fmt[4] = 0;
  m.fmt[5] = c.mode == 6 ? c.word_len : 0;
  writel(kMode, m.mode);
  writel(kFmt2, m.fmt[2]);
  writel(kFmt3, m.fmt[3]);
  writel(kFmt4, m.fmt[4]);
  writel(kFmt5, m.fmt[5]);
}

void i2s_set_clock_div(void) {
  i2s_ctx& c = *i2s_get_ctx();
  // Bit 6 of word_len picks the divider column. With clk_idx 2, a word_len of 0x20 takes 5 and
  // gives 0x3c5, while 0x40 takes 2 and gives 0x3c2; the invert bit already in the image is
  // carried over.
  UH v = kDivider[c.clk_idx & 7u][(c.word_len >> 6) & 1u];
  c.img.clk_div = static_cast<UH>((c.img.clk_div & kClkInvert) | v | 0x3c0u);
  writel(kClkDiv, c.img.clk_div);
}

void i2s_clk_invert_on(void) {
  i2s_ctx& c = *i2s_get_ctx();
  c.img.clk_div = static_cast<UH>(c.img.clk_div | kClkInvert);
  setbitsl(kClkDiv, kClkInvert);
}

void i2s_clk_invert_off(void) {
  i2s_ctx& c = *i2s_get_ctx();
  c.img.clk_div = static_cast<UH>(c.img.clk_div & ~kClkInvert);
  clrbitsl(kClkDiv, kClkInvert);
}

// Writes the loopback register whole from the image, so a word position or loopback bit set
// straight in the hardware is replaced.
void i2s_write_format(void) {
  const i2s_regs_image& m = i2s_get_ctx()->img;
  writel(kFmt1, m.fmt[1]);
  writel(kFmtLoop, m.loopback);
  writel(kFmt8, m.fmt[8]);
  writel(kFmt9, m.fmt[9]);
}

void i2s_config(void) {
  i2s_set_mode();
  i2s_set_clock_div();
  i2s_regs_image& m = i2s_get_ctx()->img;
  m.fmt[1] = 2;
  m.fmt[8] = 0x10;
  m.fmt[9] = 0x40;
  i2s_write_format();
  i2s_set_tx_threshold(8);
  i2s_set_rx_threshold(8);
}

void i2s_set_tx_threshold(UB value) {
  i2s_get_ctx()->img.tx_threshold = value;
  writel(kTxThr, value);
}

void i2s_set_rx_threshold(UB value) {
  i2s_get_ctx()->img.rx_threshold = value;
  writel(kRxThr, value);
}

void i2s_tx_enable(void) {
  hw::CpuLock lock;
  setbitsl(kControl, kCtlTx);
}

void i2s_tx_disable(void) {
  hw::CpuLock lock;
  clrbitsl(kControl, kCtlTx);
}

void i2s_rx_enable(void) {
  hw::CpuLock lock;
  setbitsl(kControl, kCtlRx);
}

// The lock covers just the control bit change, leaving the drain and the error message outside it.
// A result of -1 means the FIFO still counted words after the capped drain.
int i2s_rx_disable(void) {
  {
    hw::CpuLock lock;
    clrbitsl(kControl, kCtlRx);
  }
  drain_rx();
  UW left = readl(kRxCount);
  if (left == 0) return 0;
  printk("ERROR!! I2S_RX_FIFO_CNTR_REG: 0x%x", static_cast<unsigned>(left));
  return -1;
}

void i2s_loopback(int on) {
  if (on) {
    setbitsl(kFmtLoop, kLoopBit);
    i2s_tx_enable();
    i2s_rx_enable();
  } else {
    clrbitsl(kFmtLoop, kLoopBit);
    i2s_tx_disable();
    i2s_rx_disable();
  }
}

void i2s_mute_on(void) { writel(kMute, 1); }
void i2s_mute_off(void) { writel(kMute, 0); }

int i2s_set_word_pos(UB pos) {
  if (pos > 7) return -1;
  writel(kFmtLoop, (readl(kFmtLoop) & ~7u) | pos);
  return 0;
}

void i2s_get_tx_status(UW* out) {
  if (out) *out = readl(kTxStatus);
}

void i2s_get_status(i2s_status* out) {
  if (out == nullptr) return;
  out->tx_status = readl(kTxStatus);
  out->rx_status = readl(kRxStatus);
  out->tx_count = readl(kTxCount);
  out->rx_count = readl(kRxCount);
  out->control = readl(kControl);
}

void i2s_tx_isr(void* /*arg*/) {
  record(g.flags.tx, readl(kTxStatus), {0, 1, 3, 4});
  record(g.flags.rx, readl(kRxStatus), {0, 1, 2, 3, 4});
  irq_ack(I2S_TX_IRQ, 0);
}

void i2s_rx_isr(void* /*arg*/) {
  record(g.flags.tx, readl(kTxStatus), {0, 1, 3, 4});
  record(g.flags.rx, readl(kRxStatus), {0, 1, 2, 3, 4});
  irq_ack(I2S_RX_IRQ, 0);
}

void i2s_get_irq_flags(i2s_irq_flags* out) {
  if (out == nullptr) return;
  // Both interrupt handlers write these flags, so the copy is taken under the CPU lock.
  hw::CpuLock lock;
  *out = g.flags;
}

int i2s_irq_init(void) {
  irq_set_trigger(I2S_TX_IRQ, IRQ_HIGH_LEVEL);
  irq_set_trigger(I2S_RX_IRQ, IRQ_HIGH_LEVEL);
  if (irq_request(I2S_TX_IRQ, IRQF_SHARED, i2s_tx_isr, nullptr) < 0) return -1;
  if (irq_request(I2S_RX_IRQ, IRQF_SHARED, i2s_rx_isr, nullptr) < 0) return -1;
  irq_enable(I2S_TX_IRQ, i2s_tx_isr);
  irq_enable(I2S_RX_IRQ, i2s_rx_isr);
  return 0;
}

// Reprograms the PLL when either setting byte has changed. A change of the audio clock alone
// counts just for setting 1.
void audio_pll_update(void) {
  i2s_ctx& c = *i2s_get_ctx();
  UB setting = c.clk_setting[0], value = c.clk_setting[3];
  UW clk = rct_get_audio_clk();
  if (setting != c.last_pll_setting || value != c.last_pll_value) {
    c.last_pll_setting = setting;
    c.last_pll_value = value;
    c.last_audio_clk = clk;
    audio_pll_config(setting, value);
  } else if (setting == 1 && clk != c.last_audio_clk) {
    c.last_audio_clk = clk;
    audio_pll_config(setting, value);
  }
}

void audio_pll_reset_update(void) {
  audio_pll_write_ctrl_a();
  audio_pll_write_ctrl_b();
  i2s_ctx& c = *i2s_get_ctx();
  // Forgets the remembered settings so that the update below programs the PLL again even if they
  // are the same.
  c.last_pll_setting = 0xff;
  c.last_pll_value = 0xff;
  c.last_audio_clk = 0;
  audio_pll_update();
}

void audio_clk_init(void) {
  audio_pll_reset_update();
  i2s_config();
  adda_ctrl_start_1();
  adda_ctrl_start_2();
  adda_ctrl_start_3();
  hw::CpuLock lock;
  setbitsl(kControl, kCtlInit);
}

ER_ID audio_adda_flag_init(void) {
  // The flag starts with bit 0 set, so the first wait for that bit returns at once; TA_CLR then
  // clears it, and later waiters block until it is set again.
  T_CFLG cf{TA_WMUL | TA_CLR, 1};
  ER_ID id = acre_flg(&cf);
  if (id < 0) {
    printk("audio_adda_flag_init: acre_flg failed (%d)", static_cast<int>(id));
    return id;
  }
  g.adda_flag = id;
  return id;
}

ID audio_adda_flag_id(void) { return g.adda_flag; }
UW get_ext_audio_clk_freq(void) { return g.ext_clk; }
void set_ext_audio_clk_freq(UW hz) { g.ext_clk = hz; }

void audio_pll_reset_pulse(void) {
  UW v = readl(kRctAudioPll);
  writel(kRctAudioPll, v | (1u << 4));
  // Blocks the caller, so this needs task context.
  dly_tsk(1);
  writel(kRctAudioPll, v);
}
