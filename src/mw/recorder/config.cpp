// Recorder configuration of the video encode set-up record: defaults, GOP
// and bit-rate setters with their clamps, frame-rate codes, fade lengths and
// the sample aspect of an encode size. Setters take the record's lock bit
// on the recorder event flag and give it back; one that cannot take it
// writes nothing.
#include <cmath>
#include <initializer_list>

#include "mw/monitor.h"
#include "mw/rec_config.h"
#include "mw/recorder.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kLockSetup = 0x1;
constexpr std::uint32_t kLockFormat = 0x4;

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

std::uint8_t rec_cfg_vin_rate_code(std::uint8_t rate, bool interlaced) {
  if (rate >= 2) return rate;
  const std::uint8_t scan = interlaced ? 1 : 2;
  return static_cast<std::uint8_t>(scan + 2 * rate - 1);
}

int rec_cfg_set_gop(rec_gop_req_t* req, dsp_h264_enc_setup_param_t* cfg) {
  const RecFlagHold lock(kLockSetup);
  if (!lock.held()) return -1;
  std::uint8_t quality = 0x04;
  if (req->gop_mode == 1) {
    quality = 0;
  } else {
    static constexpr std::uint8_t kM[] = {1, 2, 4, 8, 16};
    for (int i = 0; i < 5; ++i)
      if (req->M == kM[i]) quality = static_cast<std::uint8_t>((i + 1) << 5 | 4);
  }
  if (req->M != 0) req->N = static_cast<std::uint8_t>(req->N - req->N % req->M);
  if (req->N != 0) req->idr_span = static_cast<std::uint8_t>(req->idr_span - req->idr_span % req->N);
  cfg->M = req->M;
  cfg->N = req->N;
  cfg->idr_interval = req->N != 0 ? req->idr_span / req->N : 0;
  const std::uint32_t vbr = cfg->rc_word & 0xff;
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

int rec_cfg_set_bitrate(rec_rate_rec_t* rate, dsp_h264_enc_setup_param_t* cfg, const rec_brate_req_t* req,
                        std::uint32_t vbr_cntl, int monitor) {
  const RecFlagHold setup(kLockSetup);
  const RecFlagHold format(kLockFormat);
  if (!setup.held() || !format.held()) return -1;
  const std::uint32_t rc = cfg->rc_word;
  cfg->rc_word = (rc & ~0xffu) | req->mode;
  cfg->vbr_cntl = vbr_cntl;
  cfg->average_bitrate = req->average;
  cfg->target_storage_space = 0;
  rate->mode = req->mode;
  if (req->mode == 3 || req->mode == 2) {
    rate->avg_brate = req->average;
    rate->min_brate = req->min;
    rate->max_brate = req->max;
    cfg->vbr_cbp_rate = (req->mode == 3 ? req->max : req->average) / 1000 * 9 / 8;
    printk("VBR min=%d avg=%d max=%d", static_cast<int>(req->min), static_cast<int>(req->average),
           static_cast<int>(req->max));
    if (req->mode == 2 && monitor > 0) {
      mw_mon_param_t p{0xb1008011u, static_cast<VP_INT>(req->average)};
      mw_monitor_cmd(MW_MON_SET_PARAM, monitor, reinterpret_cast<VP_INT>(&p));
    }
  } else {
    rate->avg_brate = rate->min_brate = rate->max_brate = req->average;
    cfg->vbr_cbp_rate = 0;
  }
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

std::uint32_t rec_cfg_fade_frames(const dsp_h264_enc_setup_param_t* cfg, std::uint32_t ms) {
  const double fps = rec_cfg_get_frame_rate(cfg);
  return static_cast<std::uint32_t>(ms / 1000.0 * fps);
}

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

bool rec_cfg_wait_mux_idle(TMO ms) {
  bool idle = true;
  for (std::uint32_t bit : {REC_FLG_MUX_IDLE_0, REC_FLG_MUX_IDLE_1, REC_FLG_MUX_IDLE_IMG}) {
    if (recorder_wait_flags(bit, ms) < 0) {
      printk("RECORDER: mux not idle (0x%x), going on", bit);
      idle = false;
      continue;
    }
    recorder_set_flags(bit);
  }
  return idle;
}

void rec_cfg_sd_encoding_off(void) {
  rec_cfg_wait_mux_idle(10000);
  rec_core()->sd_encoding = 0;
}
