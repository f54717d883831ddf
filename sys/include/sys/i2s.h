// I2S controller (0x6000a000, interrupts 7 and 8) and the audio clock: the
// register operations the audio services call, the audio-PLL bookkeeping
// and the ADDA event flag.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define I2S_BASE 0x6000a000u
#define I2S_TX_IRQ 7
#define I2S_RX_IRQ 8
#define I2S_RX_DRAIN_MAX 256

// What the controller's registers were last written from.
typedef struct i2s_regs_image {
  UB mode;
  UB fmt[10];  // format bytes 1-9 (index 0 unused)
  UH clk_div;
  UB tx_threshold;
  UB rx_threshold;
  UB loopback;
} i2s_regs_image;

typedef struct i2s_ctx {
  UB word_len;   // bit 6 selects the divider column
  UB mode;
  UB output;
  UB chan_type;
  UB clk_idx;
  UB last_pll_setting;  // 0xff: none yet
  UB last_pll_value;
  UW last_audio_clk;
  i2s_regs_image img;
  const UB* clk_setting;  // the audio clock setting: byte 0 setting, byte 3 value
} i2s_ctx;

typedef struct i2s_status {
  UW tx_status;
  UW rx_status;
  UW tx_count;
  UW rx_count;
  UW control;
} i2s_status;

// Sticky flags the interrupt handlers record, one per status bit.
typedef struct i2s_irq_flags {
  UB tx[5];  // bits 0, 1, 3, 4 (2 unused)
  UB rx[5];  // bits 0-4
} i2s_irq_flags;

i2s_ctx* i2s_get_ctx(void);
void i2s_set_mode(void);
void i2s_set_clock_div(void);
void i2s_clk_invert_on(void);
void i2s_clk_invert_off(void);
void i2s_config(void);
void i2s_write_format(void);
void i2s_set_tx_threshold(UB value);
void i2s_set_rx_threshold(UB value);
void i2s_tx_enable(void);
void i2s_tx_disable(void);
void i2s_rx_enable(void);
// Clears the receive enable and empties the receive FIFO (at most 256
// reads); 0, or -1 when the FIFO would not empty.
int i2s_rx_disable(void);
void i2s_loopback(int on);
void i2s_mute_on(void);
void i2s_mute_off(void);
// Word position 0..7; -1 for another.
int i2s_set_word_pos(UB pos);
void i2s_get_tx_status(UW* out);
void i2s_get_status(i2s_status* out);
int i2s_irq_init(void);
void i2s_tx_isr(void* arg);
void i2s_rx_isr(void* arg);
void i2s_get_irq_flags(i2s_irq_flags* out);

void audio_pll_update(void);
void audio_pll_reset_update(void);
void audio_clk_init(void);
ER_ID audio_adda_flag_init(void);
ID audio_adda_flag_id(void);
UW get_ext_audio_clk_freq(void);
void set_ext_audio_clk_freq(UW hz);
void audio_pll_reset_pulse(void);

// ---- audio services: the audio clock rate bytes, the audio PLL and the
// codec chip's start-up steps
extern UB audio_clk_setting[4];
void audio_pll_config(UB setting, UB value);
void audio_pll_write_ctrl_a(void);
void audio_pll_write_ctrl_b(void);
void adda_ctrl_start_1(void);
void adda_ctrl_start_2(void);
void adda_ctrl_start_3(void);
