// Audio rates: the rate the codec chip can take, its rate group, code and
// up-sampling ratio, and the digital interface mode.
#include "audio/rate.h"

#include <array>

#include "audio/adda.h"
#include "audio/api.h"
#include "audio/audio.h"
#include "sys/i2s.h"
#include "sys/printk.h"

namespace {

constexpr std::array<audio_rate_entry_t, 9> kRates = {{{48000, 0, 0, 1},
                                                       {44100, 1, 1, 1},
                                                       {32000, 2, 2, 1},
                                                       {24000, 0, 3, 2},
                                                       {22050, 1, 4, 2},
                                                       {16000, 2, 5, 2},
                                                       {12000, 0, 6, 4},
                                                       {11025, 1, 7, 4},
                                                       {8000, 2, 8, 4}}};

// {bit clocks per frame, second, third, fourth} per interface mode.
constexpr std::array<std::array<UB, 4>, 5> kModes = {
    {{32, 4, 0, 0}, {64, 4, 3, 1}, {64, 4, 0, 0}, {32, 0, 0, 0}, {64, 0, 3, 1}}};

struct Rate {
  UW used = 48000;
  std::array<UB, 4> mode = kModes[2];
};
Rate g;

}  // namespace

void audio_rate_reset(void) { g = Rate{}; }

audio_rate_entry_t audio_rate_lookup(UW rate) {
  for (const audio_rate_entry_t& e : kRates)
    if (e.rate == rate) return e;
  printk("Error !! Not Support this Sampling Rate !!");
  UW ratio = rate == 0 ? 1 : 48000 / rate;
  return {rate, 0, 0, static_cast<UB>(ratio == 0 ? 1 : (ratio > 0xff ? 0xff : ratio))};
}

void audio_set_sample_rate(UW rate) {
  UB spare = 0;
  UW used = aud_adda_fit_rate(rate, &spare);
  UB idx[2] = {0xff, 0xff};
  aud_adda_rate_code(used, idx);
  if (idx[0] > 14 || idx[1] > 8) {
    idx[0] = 2;
    idx[1] = 1;
    printk("Error !! AUDIO CODEC Not Support this Sampling Rate !!");
    printk("Error !! Please check MCLK & Oversampling rate setting !!");
  }
  audio_rate_entry_t e = audio_rate_lookup(used);
  // Stamps taken at the old rate no longer line up with the new one.
  if (used != g.used) ain_reset_start_stamp();
  g.used = used;
  audio_clk_setting[1] = e.group;
  audio_clk_setting[2] = e.code;
  audio_clk_setting[3] = idx[0];
  i2s_get_ctx()->clk_idx = idx[1];
  audio_get_ctrl()->rate_ratio = e.ratio;
  tlv320aic31_set_sample_rate(used);
}

UW audio_get_used_rate(void) { return g.used; }

UB audio_interface_channel_mode(void) { return g.mode[2]; }

// The mode bytes go to the I2S context in its own order (word-length code =
// bit clocks per frame, mode, output flag, channel type); once the audio
// clock runs, the controller and the clock follow at once (before that the
// clock start-up programs them). The chip's own serial format is fixed on
// this board: its step is the handshake alone.
void audio_set_interface_mode(UB mode) {
  if (mode >= kModes.size()) {
    printk("audio: interface mode %d refused", static_cast<int>(mode));
    return;
  }
  g.mode = kModes[mode];
  i2s_ctx& c = *i2s_get_ctx();
  c.word_len = g.mode[0];
  c.mode = g.mode[1];
  c.output = g.mode[2];
  c.chan_type = g.mode[3];
  if (c.last_pll_setting == 0xff) return;
  i2s_set_mode();
  i2s_set_clock_div();
  audio_pll_update();
  aud_adda_locked(nullptr);
}
