// Recorder configuration of the video encode set-up record: defaults, GOP
// and bit-rate setters with their clamps, frame-rate codes, fade lengths and
// the sample aspect of an encode size. Setters take the record's lock bit
// on the recorder event flag and give it back; one that cannot take it
// writes nothing.
#include <cmath>
#include <initializer_list>

#include "dsp/core.h"
#include "dsp/mode_api.h"
#include "mw/amp.h"
#include "mw/deps.h"
#include "mw/monitor.h"
#include "mw/rec_config.h"
#include "mw/registry.h"
#include "mw/recorder.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace {

// Lock bits on the recorder event flag. Where two are held in turn, rec_cfg_set_bitrate takes
// setup then format, and rec_cfg_setup_preview takes preproc then setup. Keep to the order
// preproc, setup, format in new code, or two tasks can end up waiting for each other.
constexpr std::uint32_t kLockSetup = 0x1;
constexpr std::uint32_t kLockFormat = 0x4;
constexpr std::uint32_t kLockPreproc = 0x8;

// Rebuilds the whole rate-control word but carries over bits 8 to 15, the allow byte, which
// callers here have no argument for. The caller must hold the setup lock.
void set_rc(dsp_h264_enc_setup_param_t* cfg, std::uint32_t vbr, std::uint32_t cpb, std::uint32_t panic,
            std::uint32_t cmp, std::uint32_t fast) {
  const std::uint32_t allow = (cfg->rc_word >> 8) & 0xff;
  cfg->rc_word = rec_rc_word(vbr, allow, cpb, panic, cmp, fast);
}

}  // namespace

void rec_venc_cfg_default(dsp_h264_enc_setup_param_t* cfg) {
  *cfg = dsp_h264_enc_setup_param_t{};
  cfg->mode = 1;
  cfg->M = 4;
  cfg->N = 32;
  cfg->quality = 100;
  cfg->idr_interval = 4;
  cfg->average_bitrate = 15000000;
  cfg->vbr_cntl = 0x30323232u;
  cfg->rc_word = rec_rc_word(1, 0, 1, 0, 0, 0);
  cfg->vin_frame_rate = 3;
  cfg->vout_frame_rate = 3;
}

// Load these before rec_cfg_set_vui: the mask on vui_flags clears bit 0, which that function sets
// from vui_enable, and the aspect, colour and cropping fields are overwritten there. It also reads
// sony_avc, which is zeroed here.
int rec_venc_start_cfg_default(dsp_h264_encode_param_t* s) {
  const RecFlagHold lock(kLockFormat);
  if (!lock.held()) return -1;
  s->start_encode_frame_no = 0xffffffffu;  // no start frame
  s->encode_duration = 0xffffffffu;        // until stopped
  s->is_flush = 1;
  s->sony_avc = 0;
  s->enable_slow_shutter = 0;
  s->res_rate_min = 40;
  s->alpha = 0;
  s->beta = 0;
  s->en_loop_filter = 2;
  s->max_upsampling_rate = 2;
  s->slow_shutter_upsampling_rate = 1;
  s->frame_cropping_flag = 0;
  s->frame_crop_left_offset = 0;
  s->frame_crop_right_offset = 1440;
  s->frame_crop_top_offset = 0;
  s->frame_crop_bottom_offset = 1080;
  s->height_mjpeg_h264_simultaneous = 0;
  s->width_mjpeg_h264_simultaneous = 0;
  // overscan_info_present_flag and overscan_appropriate_flag
  s->vui_flags = static_cast<std::uint16_t>((s->vui_flags & 0x12fcu) | 0xcu);
  s->aspect_ratio_idc = 1;
  s->video_format = 5;
  s->colour_primaries = s->transfer_characteristics = s->matrix_coefficients = 1;
  s->log2_max_mv_length_horizontal = s->log2_max_mv_length_vertical = 0;
  s->x44 = 1;
  s->x4c[0] = 12, s->x4c[1] = 10, s->x4c[2] = 3;
  s->x50[0] = 8, s->x50[1] = 3, s->x50[2] = 1, s->x50[3] = 0;
  return 0;
}

// Expects h as the coded height: 1088, not 1080. A height of 1080 would fall to the last timing
// branch and get no cropping.
int rec_cfg_set_vui(std::uint8_t vui_enable, dsp_h264_encode_param_t* s, std::uint32_t display_aspect,
                    std::uint32_t w, std::uint32_t h, bool interlaced) {
  const RecFlagHold lock(kLockPreproc);
  if (!lock.held()) return -1;
  s->vui_flags = static_cast<std::uint16_t>((s->vui_flags & ~1u) | (vui_enable & 1u));
  const rec_vui_sar_t v = rec_cfg_vui_sar(display_aspect, w, h);
  s->aspect_ratio_idc = v.idc;
  s->sar_width = v.sar_width;
  s->sar_height = v.sar_height;
  if (h == 1088) {
    s->x40 = 0, s->x44 = 1, s->x46 = 4;
  } else if (h == 720) {
    s->x40 = 0, s->x44 = 1, s->x46 = 6;
  } else if (w == 848 && h == 480) {
    s->x40 = 0, s->x44 = 1, s->x46 = s->sony_avc ? 6 : 4;
  } else {
    s->x40 = 2, s->x44 = 1, s->x46 = s->sony_avc ? 3 : 4;
  }
  // Only interlaced 576 and 480 line pictures leave code 1; a progressive 480 line picture keeps
  // it.
  const std::uint8_t colour = !interlaced ? 1 : h == 576 ? 5 : h == 480 ? 6 : 1;
  s->colour_primaries = s->transfer_characteristics = s->matrix_coefficients = colour;
  // 1088 and 368 coded lines show 1080 and 360: eight lines cropped at the
  // bottom, counted in frame or field pairs of lines.
  const bool crop = h == 1088 || h == 368;
  s->frame_cropping_flag = crop ? 1 : 0;
  if (crop) {
    s->frame_crop_left_offset = s->frame_crop_right_offset = s->frame_crop_top_offset = 0;
    // Both values remove the same eight lines: 4 units of 2 lines in a progressive picture, 2
    // units of 4 lines in an interlaced one.
    s->frame_crop_bottom_offset = interlaced ? 2 : 4;
  }
  return 0;
}

// Turns a rate code into frames per second. Codes 0 to 3 and the listed high rates are the
// 1000/1001 rates; other codes below 128 are the rate itself, so 25 gives 25.0. Codes 0 to 3 and
// 120 are also below 128 and must be matched by the switch before that test.
double rec_frame_rate_lut(std::uint32_t code) {
  switch (code) {
    case 0:
    case 1: return 30000.0 / 1001;
    case 2:
    case 3: return 60000.0 / 1001;
    case 120: return 120000.0 / 1001;
    case 180: return 180000.0 / 1001;
    case 240: return 240000.0 / 1001;
    case 300: return 300000.0 / 1001;
    default: break;
  }
  if (code < 128) return code;
  printk("rec_frame_rate_lut: Unsupported frame rate");
  return 60000.0 / 1001;
}

double rec_cfg_get_frame_rate(const dsp_h264_enc_setup_param_t* cfg) {
  const RecFlagHold lock(kLockSetup);  // a reader goes on without it
  return rec_frame_rate_lut(cfg->vout_frame_rate);
}

// Folds rates 0 and 1 and the scan type into codes 0 to 3: interlaced gives 0 and 2, progressive 1
// and 3. rec_frame_rate_lut then maps both scans of rate 0 to 29.97 and both of rate 1 to 59.94.
// Rates from 2 up are codes already.
std::uint8_t rec_cfg_vin_rate_code(std::uint8_t rate, bool interlaced) {
  if (rate >= 2) return rate;
  const std::uint8_t scan = interlaced ? 1 : 2;
  return static_cast<std::uint8_t>(scan + 2 * rate - 1);
}

// Also corrects the request: N and idr_span are rounded down in req itself, so the caller sees the
// values really used.
int rec_cfg_set_gop(rec_gop_req_t* req, dsp_h264_enc_setup_param_t* cfg) {
  const RecFlagHold lock(kLockSetup);
  if (!lock.held()) return -1;
  std::uint8_t quality = 0x04;
  if (req->gop_mode == 1) {
    quality = 0;
  } else {
    // The position of M in the table, counted from 1, goes into bits 5 to 7 above a fixed 4: M 4
    // gives 3 << 5 | 4 = 0x64. An M outside the table leaves plain 0x04.
    static constexpr std::uint8_t kM[] = {1, 2, 4, 8, 16};
    for (int i = 0; i < 5; ++i)
      if (req->M == kM[i]) quality = static_cast<std::uint8_t>((i + 1) << 5 | 4);
  }
  // N becomes a multiple of M and idr_span a multiple of N. With M 4, N 30 and idr_span 100, N
  // drops to 28, the span to 84, and the interval is 3. The zero tests guard the divisions; an N
  // smaller than M ends as 0 and gives interval 0.
  if (req->M != 0) req->N = static_cast<std::uint8_t>(req->N - req->N % req->M);
  if (req->N != 0) req->idr_span = static_cast<std::uint8_t>(req->idr_span - req->idr_span % req->N);
  cfg->M = req->M;
  cfg->N = req->N;
  cfg->idr_interval = req->N != 0 ? req->idr_span / req->N : 0;
  const std::uint32_t vbr = cfg->rc_word & 0xff;
  // This combination replaces the quality worked out above with 0 and sets a user buffer size,
  // which the other branch clears, so switching modes leaves no old size behind.
  if (req->gop_mode >= 2 && req->M == 1) {
    set_rc(cfg, vbr, 1, 1, 1, 2);
    cfg->cpb_user_size = 15000000;
    quality = 0;
  } else {
    set_rc(cfg, vbr, 1, 0, 0, 0);
    cfg->cpb_user_size = 0;
  }
  cfg->quality = quality;
  return 0;
}

// Writes the rate fields of the set-up record and the matching limits in rate. If either lock is
// not held, both records stay untouched and the lock that was taken is given back on return.
int rec_cfg_set_bitrate(rec_rate_rec_t* rate, dsp_h264_enc_setup_param_t* cfg, const rec_brate_req_t* req,
                        std::uint32_t vbr_cntl, int monitor) {
  const RecFlagHold setup(kLockSetup);
  const RecFlagHold format(kLockFormat);
  if (!setup.held() || !format.held()) return -1;
  const std::uint32_t rc = cfg->rc_word;
  // Replaces only the low byte, the one rec_cfg_set_gop reads back as vbr, so the mode survives a
  // later GOP change. The mode must fit in that byte.
  cfg->rc_word = (rc & ~0xffu) | req->mode;
  cfg->vbr_cntl = vbr_cntl;
  cfg->average_bitrate = req->average;
  cfg->target_storage_space = 0;
  rate->mode = req->mode;
  if (req->mode == 3 || req->mode == 2) {
    rate->avg_brate = req->average;
    rate->min_brate = req->min;
    rate->max_brate = req->max;
    // Works in thousands with an eighth added: mode 3 with a max of 12000000 gives 12000 * 9 / 8 =
    // 13500. Mode 2 starts from the average instead.
    cfg->vbr_cbp_rate = (req->mode == 3 ? req->max : req->average) / 1000 * 9 / 8;
    printk("VBR min=%d avg=%d max=%d", static_cast<int>(req->min), static_cast<int>(req->average),
           static_cast<int>(req->max));
    // The parameter block lives on this stack frame, so its address is good only for the length of
    // the call.
    if (req->mode == 2 && monitor > 0) {
      mw_mon_param_t p{0xb1008011u, static_cast<VP_INT>(req->average)};
      mw_monitor_cmd(MW_MON_SET_PARAM, monitor, reinterpret_cast<VP_INT>(&p));
    }
  } else {
    rate->avg_brate = rate->min_brate = rate->max_brate = req->average;
    cfg->vbr_cbp_rate = 0;
  }
  // Widens the limits to take in the average, which itself stays as asked: an average of 6000000
  // with a max of 5000000 raises the max to 6000000. In the constant-rate case all three are equal
  // and neither test fires.
  if (rate->max_brate < req->average) {
    printk("max_brate %d < average_bitrate %d. be set equal", static_cast<int>(rate->max_brate),
           static_cast<int>(req->average));
    rate->max_brate = req->average;
  } else if (rate->min_brate > req->average) {
    printk("min_brate %d > average_bitrate %d. be set equal", static_cast<int>(rate->min_brate),
           static_cast<int>(req->average));
    rate->min_brate = req->average;
  }
  return 0;
}

// Truncates to whole frames: 500 ms at 29.97 frames per second is 14.985 and gives 14.
std::uint32_t rec_cfg_fade_frames(const dsp_h264_enc_setup_param_t* cfg, std::uint32_t ms) {
  const double fps = rec_cfg_get_frame_rate(cfg);
  return static_cast<std::uint32_t>(ms / 1000.0 * fps);
}

namespace {
constexpr std::uint32_t kLockAudio = 0x2, kLockFade = 0x800;

// Shared by fade in and fade out. The frame count is worked out before the lock is taken because
// rec_cfg_get_frame_rate holds the setup bit itself, and the two holds must not overlap.
int set_fade(const rec_fade_req_t* req, bool in) {
  if (req == nullptr || req->setup == nullptr || req->fade == nullptr) return -1;
  const std::uint32_t frames = rec_cfg_fade_frames(req->setup, req->duration_ms);
  const RecFlagHold lock(kLockSetup | kLockFade | kLockAudio);
  if (!lock.held()) return -1;
  (in ? req->setup->initial_fade_in_gain : req->setup->final_fade_out_gain) = req->gain;
  // The fade block is plain bytes, low byte first: the fade-in length at 2 and 3, the fade-out
  // length at 4 and 5. 300 frames are stored as 0x2c, 0x01; bits above 16 are dropped.
  std::uint8_t* at = req->fade + (in ? 2 : 4);
  at[0] = static_cast<std::uint8_t>(frames), at[1] = static_cast<std::uint8_t>(frames >> 8);
  if (req->ms != nullptr) req->ms[in ? 0 : 1] = req->duration_ms;
  return 0;
}
}  // namespace

int rec_cfg_set_fade_in(const rec_fade_req_t* req) { return set_fade(req, true); }
int rec_cfg_set_fade_out(const rec_fade_req_t* req) { return set_fade(req, false); }

// Commands 5 and 7 succeed at once, with no lock taken and even with a null fade. For the others
// the set-up must succeed before the start is sent.
int rec_cfg_run_fade(std::uint32_t cmd, const std::uint8_t* fade) {
  if (cmd == 5 || cmd == 7) return 0;
  const RecFlagHold lock(kLockFade);
  if (!lock.held() || fade == nullptr) return -1;
  if (setup_video_fade(fade) != 0) return -1;
  return start_video_fade(cmd);
}

// src[0] is a switch: when it is 0, the five tuning bytes become 0 rather than going back to the
// defaults of rec_venc_start_cfg_default. x50[2] and x50[3] are left alone either way.
int rec_cfg_set_encode_tuning(const std::uint8_t* src, dsp_h264_encode_param_t* s) {
  if (src == nullptr || s == nullptr) return -1;
  const bool on = src[0] != 0;
  const auto b = [&](int i) { return on ? src[i] : std::uint8_t{0}; };
  s->x4c[0] = b(1), s->x4c[1] = b(2), s->x4c[2] = b(3);
  s->x50[0] = b(4), s->x50[1] = b(5);
  return 0;
}

int rec_cfg_set_stream_bytes(const std::uint8_t* src, dsp_h264_encode_param_t* s) {
  if (src == nullptr || s == nullptr) return -1;
  const RecFlagHold lock(kLockFormat);
  if (!lock.held()) return -1;
  // Alpha and beta are signed, so a source byte of 0xff is stored as -1.
  s->alpha = static_cast<std::int8_t>(src[1]);
  s->beta = static_cast<std::int8_t>(src[2]);
  s->en_loop_filter = src[0];
  return 0;
}

// Narrow matters only for the first group of sources. A size of 0 by 0 means an unknown source or
// a failed sensor query, so callers have to test for it.
rec_size_t rec_cfg_source_encode_size(std::uint32_t source, bool narrow) {
  switch (source) {
    case 1: case 2: case 6: case 7: case 15: return narrow ? rec_size_t{1440, 1080} : rec_size_t{1920, 1080};
    case 3: case 4: case 8: case 9: return {1280, 720};
    case 5: case 10: return {640, 480};
    case 11:
    case 12: {
      rec_size_t s{0, 0};
      if (mw_get_sensor_encode_size(&s.w, &s.h) != 0) s = {0, 0};
      return s;
    }
    case 13: case 14: return {848, 480};
    case 16: return {1920, 1080};
    case 17: case 18: case 19: return {320, 240};
    default: return {0, 0};
  }
}

// Finds the sample aspect for a coded size. The first matching row wins; without one the samples
// are square and the display size is the coded size, with 1088 shown as 1080. For aspect 2 at 1440
// by 1088, the 4:3 samples stretch 1440 to a display width of 1920. Rows change the display width,
// not the height.
rec_vui_sar_t rec_cfg_vui_sar(std::uint32_t aspect, std::uint32_t w, std::uint32_t h) {
  struct Row {
    std::uint32_t aspect, w, h;  // h 0: any
    std::uint8_t idc;
    std::uint16_t sw, sh, dw;
  };
  static constexpr Row kRows[] = {
      {2, 1440, 0, 255, 4, 3, 1920},  {2, 720, 480, 255, 32, 27, 854}, {2, 720, 576, 255, 64, 45, 1024},
      {1, 720, 480, 255, 8, 9, 640},  {1, 720, 576, 255, 16, 15, 768}, {1, 352, 240, 3, 0, 0, 320},
      {1, 352, 288, 2, 0, 0, 384},
  };
  rec_vui_sar_t out{1, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h == 1088 ? 1080 : h)};
  for (const Row& r : kRows) {
    if (r.aspect != aspect || r.w != w || (r.h != 0 && r.h != h)) continue;
    out.idc = r.idc;
    out.display_width = r.dw;
    if (r.idc >= 2) {
      out.sar_width = r.sw;
      out.sar_height = r.sh;
    }
    break;
  }
  return out;
}

// Waits for the three flags one after another, each with its own timeout, so the call can last
// three times ms.
bool rec_cfg_wait_mux_idle(TMO ms) {
  bool idle = true;
  for (std::uint32_t bit : {REC_FLG_MUX_IDLE_0, REC_FLG_MUX_IDLE_1, REC_FLG_MUX_IDLE_IMG}) {
    if (recorder_wait_flags(bit, ms) < 0) {
      printk("RECORDER: mux not idle (0x%x), going on", bit);
      idle = false;
      continue;
    }
    // Puts the flag back up so that the next waiter also finds the mux idle. A flag that timed out
    // is skipped, as its mux has not reported idle.
    recorder_set_flags(bit);
  }
  return idle;
}

// Gives the muxes up to 10 seconds each, then clears the flag whatever the result. Later preview
// windows see the change through preview_env.
void rec_cfg_sd_encoding_off(void) {
  rec_cfg_wait_mux_idle(10000);
  rec_core()->sd_encoding = 0;
}

// ---- preview window

namespace {

std::uint16_t up4(std::uint32_t v) { return static_cast<std::uint16_t>((v + 3) & ~3u); }
std::uint16_t up16(std::uint32_t v) { return static_cast<std::uint16_t>((v + 15) & ~15u); }
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

// A failed display query returns an all-zero descriptor; its width of 0 is what
// rec_preview_window_fit takes as no display.
rec_disp_dev_t rec_disp_device(int channel) {
  std::uint8_t rec[kDispRecordBytes] = {};
  rec_disp_dev_t d{};
  if (mw_display_cmd(0xb700001du, static_cast<VP_INT>(channel), reinterpret_cast<VP_INT>(rec)) < 0) return d;
  d.type = get32(rec + 0);
  d.second = get32(rec + 4);
  d.w = get16(rec + 16);
  d.h = get16(rec + 18);
  d.out_device_byte = rec[28];
  d.out_type = rec[29];
  // The record holds no aspect code: a 16:9 output is VAR_16x9, any other
  // (SD television, panels of non-square pixels) VAR_4x3.
  d.ar = d.w * 9u == d.h * 16u ? 3 : 1;
  return d;
}

// Settles the video aspect first, then picks a window by comparing it with the panel's: equal
// aspects normally fill the screen, others get bars or, with pan and scan, a window wider than the
// screen. Width and offset start from the request, and some branches keep them, so the caller must
// set these fields.
void rec_preview_window_fit(rec_preview_req_t* r, int pp, const rec_disp_dev_t* d, const rec_preview_env_t* env) {
  const std::uint32_t src = env->source;
  if (d->w == 0) {
    r->out_scaler_ok = 1;
    r->out_device_byte = 0;
    r->preview_w = 720, r->preview_h = 480, r->offset_x = 0, r->offset_y = 0;
    return;
  }
  const bool tv_kind = d->type == 1 || d->type == 2;
  const bool cif_src = src == 11 || src == 12;
  // A request without an aspect takes the panel's own, which leads to the equal-aspect branch.
  std::uint8_t var = r->video_aspect != 0 ? r->video_aspect : d->ar;
  if (r->purpose == 1) {
    if (env->sd_encoding && r->sd_only && d->w > 720) printk("Sensor SD encoding only support preview on SD or QSD");
    if (r->video_aspect == 1 && r->sd_only && !cif_src && tv_kind) var = d->ar;
    if (d->type == 1 && d->second == 0 && src >= 100) var = d->ar;
  }
  // For these uses only 16:9 video keeps its own shape; any other aspect is shown as if it matched
  // the panel.
  if ((r->purpose == 2 || cif_src) && tv_kind && var != 3) var = d->ar;
  const std::uint32_t dw = d->w, dh = d->h;
  std::uint32_t w = r->preview_w, h = r->preview_h, x = r->offset_x, y = r->offset_y;
  // A window taller than the screen starts at its top, never above it.
  auto centre = [&] { y = h < dh ? (dh - h) / 2 : 0; };
  auto full = [&] { w = dw, h = dh, x = 0, y = 0; };
  auto pan_scan_line = [&] { printk("Pan & Scan Mode. preview_w %d, preview_h %d", static_cast<int>(w), static_cast<int>(h)); };
  if (var == d->ar) {
    // Height follows from the width here and can pass the panel's: 720 by 480 gives 540 lines, and
    // centre() then puts y at 0 because the unsigned dh - h would wrap.
    if (env->fit == 1 && d->ar == 1) {
      w = dw, h = dw * 3 / 4, x = 0;
      centre();
    } else if (env->fit == 1 && d->ar == 3) {
      w = dw, h = dw * 2 / 3, x = 0, y = dh / 8;
    } else if (env->fit != 1) {
      full();
    }
  } else if (d->ar == 1 && env->pan_scan && d->type == 0) {
    h = dh, x = 0, y = 0;
    if (var == 3) {
      w = up16(dw * 9 / 8);
    } else {
      w = up16(dw * 4 / 3);
      // A 640 wide panel gives 640 * 4 / 3 = 853, rounded up to 864, and 848 is used instead, the
      // width rec_cfg_source_encode_size gives for sources 13 and 14.
      if (w == 864) w = 848;
    }
    pan_scan_line();
  } else if (d->ar == 1) {
    // Letterbox: on 480 lines, 480 * 8 / 9 is 426, rounded up to 428, and y becomes 26.
    if (var == 3) {
      w = dw, h = up4(dh * 8 / 9), x = 0;
      centre();
      printk("vout device_h=%d display_h=%d video_h =%d", static_cast<int>(dh), static_cast<int>(h), static_cast<int>(h));
    } else if (src == 101) {
      full();
    } else {
      // Chooses the width by the encoded picture: full width if it covers the panel, 720 at x 120
      // if it is wider than 720, otherwise the width and x of the request. The fixed 120 centres
      // 720 on a panel 960 wide.
      const int pick = env->encode_w >= dw ? 0 : env->encode_w > 720 ? 1 : 2;
      if (pick == 2) printk("warning:output should be redesign!!!!!!!!!!");
      if (pick == 0) w = dw, x = 0;
      else if (pick == 1) w = 720, x = 120;
      if (env->fit == 1) {
        h = dw * 3 / 4;
        centre();
      } else {
        h = dh * 3 / 4, y = dh / 8;
      }
      printk("ddev.device.ar == VAR_4x3 VAR_16x9  vout_par->preview_w=%d vout_par->preview_h=%d video_h =%d",
             static_cast<int>(w), static_cast<int>(h), static_cast<int>(h));
    }
  } else if (d->ar == 4 && env->pan_scan) {
    h = dh, x = 0, y = 0;
    w = var == 1 ? up16(dw * 4 / 3) : var == 3 ? up16(dw * 3 / 2) : up16(dw * 16 / 9);
    pan_scan_line();
  } else if (d->ar == 4) {
    w = dw, x = 0;
    h = var == 1 ? up4(dh * 3 / 4) : var == 3 ? up4(dh * 2 / 3) : src == 101 ? dh : up4(dh * 9 / 16);
    centre();
    printk("vout device_h=%d display_h=%d video_h =%d", static_cast<int>(dh), static_cast<int>(h), static_cast<int>(h));
  } else {
    printk("16x9 device,device ar =%d,video ar=%d", d->ar, var);
    // Side bars: 4:3 video on a 1920 wide panel gets 1440 and x 240. Decimated capture on a type 0
    // display keeps the full width. x is worked out after rounding so that both bars stay equal.
    w = pp != -1 && d->type == 0 ? dw : var == 3 ? dw * 27 / 32 : dw * 3 / 4;
    w = up4(w);
    h = dh, x = (dw - w) / 2, y = 0;
  }
  r->preview_w = static_cast<std::uint16_t>(w);
  r->preview_h = static_cast<std::uint16_t>(h);
  r->offset_x = static_cast<std::uint16_t>(x);
  r->offset_y = static_cast<std::uint16_t>(y);
  // For other purposes the scaler and device fields keep what the caller put there, except on the
  // no-display path above.
  if (r->purpose == 1 || r->purpose == 3) {
    r->out_scaler_ok = r->flag_a == 0 && r->flag_b == 0 && d->out_type != 2 && src != 13 && src != 14 ? 1 : 0;
    r->out_device_byte = d->out_device_byte;
  }
}

namespace {

rec_preview_env_t preview_env(std::uint32_t encode_w) {
  const rec_core_ctx_t* core = rec_core();
  // Starts at a value other than 1, so if the mode call writes nothing the window falls back to
  // the plain full-screen rules.
  std::uint32_t fit = 0xff;
  AMP_disp_get_mode(&fit);
  return rec_preview_env_t{core->video_src, fit, core->sd_encoding != 0, false, encode_w};
}

}  // namespace

int rec_calc_preview_window(rec_preview_req_t* req, int pp, std::uint32_t encode_w) {
  if (req == nullptr) return -1;
  const rec_disp_dev_t d = rec_disp_device(req->channel);
  const rec_preview_env_t env = preview_env(encode_w);
  rec_preview_window_fit(req, pp, &d, &env);
  return 0;
}

// Sends the preprocessing set-up and then sets the display to match. A refusal by
// set_video_preproc is logged and returned, but the display steps still run. keep_states and bit 7
// of preview_format last for one call: both are cleared at the end, so a caller must set them
// again each time.
int rec_cfg_apply_preproc(dsp_video_preproc_param_t* pre, const dsp_h264_enc_setup_param_t* venc,
                          const std::int32_t out[2]) {
  const RecFlagHold lock(kLockPreproc);
  if (!lock.held()) return -1;
  const rec_disp_dev_t d = rec_disp_device(0);
  if (iav_get_dsp_op_mode() != ENCODE_MODE) {
    pre->keep_states = 0;
    pre->preview_format &= 0x7f;  // no_pipelineflush
  }
  const std::uint32_t src = rec_core()->video_src;
  const bool decimated = pre->vin_decimation_frame_rate != -1;
  // A field-rate preview on an LCD is built with twice its lines.
  const std::uint16_t preview_h = pre->preview_h;
  if ((decimated || src == 105 || src == 121) && d.type == 0 && pre->frame_rate != 25)
    pre->preview_h = static_cast<std::uint16_t>(preview_h * 2);
  // A preview wider than the captured picture is cut to the capture width for this sensor. Unlike
  // the doubled height, this change stays in pre after the call.
  if (pre->sensor_id == 6 && pre->vidcap_w < pre->preview_w) pre->preview_w = pre->vidcap_w;
  const int r = set_video_preproc(pre);
  if (r != 0) printk("RECORDER: video preprocessing refused");
  // Restores the real line count before the window is sent to the display below; otherwise the
  // doubled height would go out with it.
  pre->preview_h = preview_h;
  if (pre->input_format == 0) mw_simgmgr_cmd(0xb6000900u, 0, 0);
  // The second command is sent only if the first returns non-zero, and the output is set up only
  // if both do.
  if (mw_display_cmd(0xb7000008u, 0, 0x10) != 0 && mw_display_cmd(0xb7000027u, 0, 0) != 0) {
    const std::uint16_t rate = venc->vin_frame_rate;
    const bool own_scaler = !decimated && (pre->input_format != 0 || rate == 3 || rate >= 50);
    const VP_INT v = own_scaler ? (pre->preview_format & 0x7f) : d.out_type == 2 ? 0 : 1;
    mw_display_cmd(0xb700001fu, 0, v);
    std::int32_t win[4] = {pre->preview_w, pre->preview_h, out[0], out[1]};
    mw_display_cmd(0xb7000021u, 0, reinterpret_cast<VP_INT>(win));
  }
  pre->keep_states = 0;
  pre->preview_format &= 0x7f;
  return r;
}

int rec_cfg_setup_preview(dsp_video_preproc_param_t* pre, const dsp_h264_enc_setup_param_t* venc,
                          std::int32_t out[2]) {
  {
    // The inner scope releases both locks before rec_cfg_apply_preproc, which takes the preproc
    // bit again itself.
    const RecFlagHold preproc(kLockPreproc);
    const RecFlagHold setup(kLockSetup);
    if (!preproc.held() || !setup.held()) return -1;
    rec_preview_req_t req{};
    req.purpose = 1;
    // The core's aspect code (1 4:3, 2 16:9) in the request's terms.
    const std::uint32_t aspect = rec_core()->disp_aspect;
    req.video_aspect = aspect == 1 ? 1 : aspect == 2 ? 3 : 0;
    req.input_format = pre->input_format;
    req.frame_rate = static_cast<std::uint8_t>(venc->vin_frame_rate);
    // Rate codes below 50 other than 3 raise this flag for input format 0, and
    // rec_preview_window_fit then reports the output scaler as not usable.
    req.flag_a = pre->input_format == 0 && venc->vin_frame_rate < 50 && venc->vin_frame_rate != 3 ? 1 : 0;
    const int pp = pre->vin_decimation_frame_rate;
    rec_calc_preview_window(&req, pp, pre->encode_w);
    // Decimated capture (pp other than -1) forces format 0. Bit 7 is kept because
    // rec_cfg_apply_preproc still has to pass it on.
    const std::uint8_t format = pp != -1 ? 0 : req.out_scaler_ok & 0x7f;
    pre->preview_format = static_cast<std::uint8_t>((pre->preview_format & 0x80) | format);
    pre->preview_frame_rate = req.out_device_byte;
    pre->preview_w = req.preview_w;
    pre->preview_h = req.preview_h;
    out[0] = req.offset_x;
    out[1] = req.offset_y;
  }
  return rec_cfg_apply_preproc(pre, venc, out);
}

// Starts from the given rate and channels with 1024 samples a frame and changes only what the
// codec needs. Codec 0x22 at 48000 Hz stereo becomes 24000 Hz with one channel, while 0x21 halves
// the rate and keeps the channels.
rec_audio_track_t rec_cfg_audio_track(std::uint8_t codec, std::uint32_t rate, std::uint32_t channels) {
  rec_audio_track_t t{channels, rate, 1024};
  switch (codec) {
    case 0x50: t.frame_samples = 1536; break;
    case 0x21: t.sample_rate = rate / 2; break;
    case 0x22:
      t.sample_rate = rate / 2;
      t.channels = 1;
      break;
    case 0x60: t.frame_samples = 2041; break;
    case 0x70: t.frame_samples = 240; break;
    default: break;
  }
  return t;
}
