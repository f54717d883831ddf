// Placeholders of the DSP interface's neighbours that are not built yet.
#include "pending_neighbours.h"

#include <array>
#include <cstring>

#include "dsp/cavlc.h"
#include "dsp/vout.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

constexpr std::array<const char*, 33> kNames = {
    "ain_start_on_arm",   "aout_start_on_arm",       "cavlc_encode",
    "cavld_player_step",  "aenc_setup",              "aenc_start_prepare",   "aenc_start_run",   "aenc_stop",
    "aenc_stop_final",    "aenc_ext_setup",          "aenc_ext_start",       "aenc_ext_restart_prepare",
    "aenc_ext_restart_run", "aenc_ext_stop_1",       "aenc_ext_stop_2",      "aenc_ext_stop_3",  "adec_setup",
    "adec_setup_stream",  "adec_start",              "adec_stop",            "adec_hold",        "aout_get_output_rate",
    "audio_enc_frame_bs_size", "jack_detect_init", "lcd_set_mode", "tv_set_mode", "vout3_set_mode",
    "vout_setup_hdmi_mode", "lcd_call_slot5", "tv_call_hook", "hdmi_dev_shutdown", "vout_dev3_call",
    "hdmi_3d_modes"};
std::array<std::uint32_t, 4> g_jack_args{};
std::array<unsigned, kNames.size()> g_calls{};

void ran(std::size_t which) {
  ++g_calls[which];
  printk("%s: not in this firmware yet", kNames[which]);
}

}  // namespace

void ain_start_on_arm(void) { ran(0); }
void aout_start_on_arm(std::uint32_t) { ran(1); }
void cavlc_init(void) {
  cavlc_enc_ctx_t* c = cavlc_get_ctx();
  c->pjpeg_rp = c->pjpeg_base;
  static constexpr char kVersion[] = "cavlc pass-through";
  std::memcpy(c->versions, kVersion, sizeof kVersion);
}

// Copies the picture's data from the header ring into the bits buffer,
// each wrapping at its end; an IDR or SPS unit in its first bytes makes it
// an I picture.
void cavlc_encode(void) {
  cavlc_enc_ctx_t* c = cavlc_get_ctx();
  std::uint32_t src = c->src, dst = c->out_wp, n = c->src_size;
  std::uint32_t slice = 0;
  for (std::uint32_t i = 0; i + 3 < n && i < 64; ++i) {
    std::uint32_t a = src + i;
    auto byte = [&](std::uint32_t k) {
      std::uint32_t at = a + k > c->header_limit ? c->header_base + (a + k - c->header_limit - 1) : a + k;
      return *static_cast<const std::uint8_t*>(dram_span(at, 1));
    };
    if (byte(0) == 0 && byte(1) == 0 && byte(2) == 1 && ((byte(3) & 0x1f) == 5 || (byte(3) & 0x1f) == 7)) slice = 2;
  }
  while (n > 0) {
    std::uint32_t run = n;
    run = run < c->header_limit - src + 1 ? run : c->header_limit - src + 1;
    run = run < c->out_limit - dst + 1 ? run : c->out_limit - dst + 1;
    std::memmove(dram_span(dst, run), dram_span(src, run), run);
    n -= run, src += run, dst += run;
    if (src > c->header_limit) src = c->header_base;
    if (dst > c->out_limit) dst = c->out_base;
  }
  c->out_size = c->src_size;
  c->slice_type = slice;
  c->pjpeg_error = c->cavlc_error = 0;
  std::uint32_t rc = c->result_count < 6 ? c->result_count : 5;
  c->results[rc][0] = c->out_size * 8;
  ++g_calls[2];
}

void cavld_player_step(void) { ++g_calls[3]; }


// The audio services' encoder and decoder as the mode API drives them.
void aenc_setup(const void*) { ran(4); }
void aenc_start_prepare(void) { ran(5); }
void aenc_start_run(void) { ran(6); }
void aenc_stop(void) { ran(7); }
void aenc_stop_final(void) { ran(8); }
void aenc_ext_setup(const void*) { ran(9); }
void aenc_ext_start(void) { ran(10); }
void aenc_ext_restart_prepare(void) { ran(11); }
void aenc_ext_restart_run(void) { ran(12); }
void aenc_ext_stop_1(void) { ran(13); }
void aenc_ext_stop_2(void) { ran(14); }
void aenc_ext_stop_3(void) { ran(15); }
void adec_setup(const void*) { ran(16); }
void adec_setup_stream(void) { ran(17); }
void adec_start(void) { ran(18); }
void adec_stop(void) { ran(19); }
void adec_hold(void) { ran(20); }
void aout_get_output_rate(std::uint32_t* rate) {
  ran(21);
  if (rate != nullptr) *rate = 48000;
}
// Bitstream bytes per encoded audio frame: AAC's 768 until the codecs land.
std::uint32_t audio_enc_frame_bs_size(int) {
  ++g_calls[22];
  return 768;
}
std::uint32_t audio_frame_info_t(int) { return 768; }

// The system's DSP helper task, restarted with the microcode's addresses.
void jack_detect_init(std::uint32_t code, std::uint32_t memd, std::uint32_t spare, std::uint32_t default_binary) {
  g_jack_args = {code, memd, spare, default_binary};
  ran(23);
}
void dsp_pending_jack_detect_args(std::uint32_t out[4]) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = g_jack_args[i];
}

unsigned dsp_pending_calls(const char* name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (name != nullptr && std::strcmp(name, kNames[i]) == 0) return g_calls[i];
  return 0;
}
void dsp_pending_reset(void) {
  g_calls.fill(0);
  g_jack_args.fill(0);
}

// The panel's own modes as its driver programs channel 0 (no SPI words);
// every other device is not in this firmware yet.
int lcd_set_mode(int dev, int mode, int) {
  ran(24);
  if (dev != 0) return -1;
  struct Row {
    int mode;
    std::uint16_t pixels, lines, x0, x1, y0, y1, width, height;
  };
  static constexpr Row kRows[] = {
      {0x24, 1716, 262, 254, 1693, 13, 252, 360, 240},
      {0x25, 1716, 313, 240, 1679, 24, 311, 360, 288},
      {0x26, 1716, 263, 241, 1680, 12, 251, 320, 240},
      {0x27, 1728, 313, 240, 1679, 24, 311, 320, 288},
  };
  printk("\r\n lcd mode is 0x%x", mode);
  for (const Row& r : kRows) {
    if (r.mode != mode) continue;
    vout_set_frame_size(0, r.pixels, r.lines, r.lines);
    vout_set_active_region(0, r.x0, r.x1, r.y0, r.y1);
    if (mode == 0x24 || mode == 0x26) {
      vout_set_sync(0, 0, 0, 1);
      vout_set_sync(0, 1, 0, 1715);
      vout_set_sync(0, 2, 0, 1715);
    }
    vout_set_bg_color(0, 0x10, 0x80, 0x80);
    vout_config c{};
    c.mode = static_cast<std::uint16_t>(mode);
    c.width = r.width;
    c.height = c.field_height = r.height;
    c.aspect = 1;
    c.rate = 1;
    c.repeat = 4;
    std::memcpy(c.name, "TOPPOLY_t15p00", sizeof "TOPPOLY_t15p00");
    vout_set_config(0, &c);
    // Run: the output starts at once.
    return vout_set_ctrl(0, vout_get_ctrl_shadow(0) | (1u << 24) | (1u << 25));
  }
  return -1;
}
int tv_set_mode(int, int, int, int) { ran(25); return -1; }
int vout3_set_mode(int, int, int, int) { ran(26); return -1; }
int vout_setup_hdmi_mode(int, int) { ran(27); return -1; }
int lcd_call_slot5(int) { ran(28); return 0; }
int tv_call_hook(int) { ran(29); return -1; }
int hdmi_dev_shutdown(int) { ran(30); return -1; }
int vout_dev3_call(int) { ran(31); return -1; }
int hdmi_3d_modes(int, int, int) { ran(32); return 0; }
