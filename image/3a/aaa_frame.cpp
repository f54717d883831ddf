// 3A frame control: the per-frame run of the algorithms for the image
// manager, the exposure-dependent indices, the scene events and the
// still-capture convergence.
#include "aaa/aaa.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "aaa/ae.h"
#include "aaa/awb.h"
#include "aaa/flicker.h"
#include "aaa/iq.h"
#include "image/img_stat.h"
#include "image/img_tables.h"
#include "image/sensor.h"
#include "mw/registry.h"
#include "sys/printk.h"

namespace {

struct Frame {
  UB ae_state = 0, awb_state = 0, af_state = 0;
  UB low_light = 0, dark = 0;
  UH last_r = 0, last_b = 0, last_n = 0xffff, last_colour = 0;
  UW still_runs = 0;
  int noise = 0, colour = 0;  // last computed indices
  bool indices = false;
  int iq_mode = -1;  // the pipeline mode the video noise settings were sent in
};
Frame g_f;

void send_event(UW code) {
  if (mw_registry.app_msg_cb != nullptr) mw_registry.app_msg_cb(code);
}

// The 128-step index of a Q10 digital gain above 1.0.
int dgain_steps(int dgain) {
  if (dgain <= 1024) return 0;
  const UW* up = ae_up128();
  int k = 0;
  while (k < 768 && up[k + 1] <= static_cast<UW>(dgain)) ++k;
  return k;
}

int index_of(const img_exposure_t& e, int shutter_limit, bool colour) {
  sensor_agc_limits l{};
  sensor_get_agc_range(&l);
  sensor_shutter_info si{};
  sensor_get_shutter_info(&si);
  const int A = l.row_last, sg = std::max<int>(1, l.rows_per_doubling), ss = std::max(1, si.index_per_ev & 0xff);
  int g = (A - std::min<int>(e.agc, A)) * 1024 / sg;
  g += 1024 * dgain_steps(e.dgain) / 128;
  if (e.shutter < shutter_limit) g += (shutter_limit - e.shutter) * 1024 / ss;
  if (colour) g = std::max(0, g + 0x1c00);
  const ae_view v = ae_state_view();
  if (v.at_floor == 1 && v.target > v.luma) {
    int steps = std::clamp(-ae_ratio_to_steps(128, v.luma, v.target), 0, 384);
    if (steps > 256) steps = (steps + 16) & ~31;
    g += steps * 1024 / 128;
  }
  return g;
}

int limit_for_rate() {
  sensor_shutter_info si{};
  sensor_get_shutter_info(&si);
  sensor_status_t st{};
  sensor_get_status(&st);
  switch (st.base_fps & 0xff) {
    case 60: return si.idx_1_60;
    case 50: return si.idx_1_50;
    case 30: return si.idx_1_30;
    case 25: return si.idx_1_25;
    case 15: return si.idx_1_15;
    case 2: return si.unwritten;
    case 100: return si.idx_1_100;
    case 120: return si.idx_1_120;
    default: return si.idx_1_60;
  }
}

}  // namespace

int aaa_noise_index(const img_exposure_t& e) { return index_of(e, limit_for_rate(), false); }
int aaa_colour_index(const img_exposure_t& e) {
  sensor_shutter_info si{};
  sensor_get_shutter_info(&si);
  return index_of(e, si.idx_1_30, true);
}

namespace {

// The statistics the algorithms read, when nothing set them up: a 12 x 8
// AE/AWB grid over the capture window (the tile setter fits it), and AE, AWB
// and the adjustment statistics on.
void default_statistics() {
  if (img_ctx.aeawb_cur.num_col == 0 || img_ctx.aeawb_cur.num_row == 0) {
    UH w = static_cast<UH>(img_ctx.capture_window[6] | img_ctx.capture_window[7] << 8);
    UH h = static_cast<UH>(img_ctx.capture_window[8] | img_ctx.capture_window[9] << 8);
    if (w == 0 || h == 0) w = 1920, h = 1080;
    const UH tw = static_cast<UH>(w / 12), th = static_cast<UH>(h / 8);
    UB shift = 0;
    while ((255ull * tw * th >> shift) > 0xffff) ++shift;
    const aaa_tile_cfg c{0, 0, tw, th, 12, 8, 255 << 6, 0, shift, shift, 0};
    img_ctx.aeawb_cur = img_ctx.aeawb_video = c;
  }
  if (img_ctx.stat_enables[0] == 0 && img_ctx.stat_enables[1] == 0) {
    img_ctx.stat_enables[0] = img_ctx.stat_enables[1] = img_ctx.stat_enables[3] = 1;
    img_ctx.aaa_any_enabled = 1;
  }
}

}  // namespace

int aaa_algo_init(int which) {
  img_ctx.aaa_enable[0] = img_ctx.aaa_enable[1] = img_ctx.aaa_enable[2] = 1;
  if (which == 0) {
    default_statistics();
  }
  if ((which == 0 || which == 1) && img_ctx.aaa_enable[0] == 1) ae_algo_init();
  if ((which == 0 || which == 2) && img_ctx.aaa_enable[1] == 1) awb_algo_init();
  if (which == 0) {
    iq_video_gamma_default();
    iq_force_update();
  }
  // The fixed lens (id 0x80) reaches neither focus engine.
  return 0;
}

int aaa_algo_run(img_ctx_t* ctx, img_aaa_result_t* res) {
  if (ctx == nullptr || res == nullptr) return 0;
  UB en[8];
  std::memcpy(en, ctx->stat_enables, sizeof en);
  const int mode = ctx->pipeline_state, sub = ctx->pipeline_substate;
  if (mode != 4 && sub == 4 && (ctx->capture_flags & 2u) != 0) {
    res->new_result = 1;
    return 0;
  }
  img_refresh_tile_stat();
  UB fl[4];
  flicker_get_status(fl);
  if (fl[0] == 1) flicker_detector_run(1, 0);
  if (en[3] != 0) {
    g_f.noise = aaa_noise_index(ctx->exp_still);
    g_f.colour = aaa_colour_index(ctx->exp_still);
    g_f.indices = true;
    // The still capture has its own settings (its set-up sends them); back
    // in another mode every video block goes again.
    if (mode != g_f.iq_mode) {
      g_f.iq_mode = mode;
      iq_force_update();
    }
    if (mode != IMG_MODE_STILL) iq_video_noise_update(g_f.noise, 0, res);
  }
  if (en[0] != 0 && ctx->aaa_enable[0] == 1) {
    ae_io_t io{};
    io.ae_state = g_f.ae_state;
    io.awb_state = g_f.awb_state;
    io.af_state = g_f.af_state;
    io.video = ctx->exp_video;
    for (auto& e : io.still) e = ctx->exp_still;
    ae_algo_run(&io);
    g_f.ae_state = io.ae_state;
    ctx->exp_still = io.still[0];
    // Without an update the kept video exposure stands: image control asks
    // the sensor for the frame rate of this record every frame.
    res->exp_video = io.update == 1 ? io.video : ctx->exp_video;
    if (io.update == 1) res->exp_req = 1;
    if (g_f.ae_state != 0) std::memcpy(res->exp_still, io.still, sizeof res->exp_still);
  }
  // The video gains go with every exposure change too (the digital gain
  // rides on them): without an AWB update the kept ones.
  std::memcpy(res->wb_video, ctx->wb_video, sizeof res->wb_video);
  std::memcpy(res->wb_still, ctx->wb_still, sizeof res->wb_still);
  UH wb_now[3];
  std::memcpy(wb_now, ctx->wb_video, sizeof wb_now);
  if (en[1] != 0 && ctx->aaa_enable[1] == 1) {
    awb_io_t io{};
    io.ae_state = g_f.ae_state;
    io.awb_state = g_f.awb_state;
    io.af_state = g_f.af_state;
    std::memcpy(io.video, ctx->wb_video, sizeof io.video);
    std::memcpy(io.still, ctx->wb_still, sizeof io.still);
    awb_algo_run(&io);
    g_f.awb_state = io.awb_state;
    std::memcpy(wb_now, io.video, sizeof wb_now);
    if (io.update != 0) {
      res->wb_req = 1;
      std::memcpy(res->wb_video, io.video, sizeof res->wb_video);
    }
    if (io.awb_state != 0) {
      std::memcpy(res->wb_still, io.still, sizeof res->wb_still);
      std::memcpy(ctx->wb_still, io.still, sizeof ctx->wb_still);
    }
  }
  // Scene events, from the last computed indices when the adjustment is off.
  if (g_f.indices) {
    const int n = (g_f.noise / 100) * 6 / 10;
    const UH R = wb_now[0], B = wb_now[2];
    if (R != g_f.last_r || B != g_f.last_b || n != g_f.last_n) {
      g_f.last_r = R;
      g_f.last_b = B;
      g_f.last_n = static_cast<UH>(n);
      g_f.last_colour = static_cast<UH>(g_f.colour / 1024);
      const int h = static_cast<H>(ctx->ae_ctrl[6] | ctx->ae_ctrl[7] << 8);
      if (g_f.low_light == 0 && h < n) {
        send_event(0xF4);
        g_f.low_light = 1;
      } else if (g_f.low_light == 1 && h - 4 > n) {
        send_event(0xF5);
        g_f.low_light = 0;
      }
      if (g_f.dark == 0 && (n > 18 || (n > 11 && R < 1150))) {
        send_event(0xF6);
        g_f.dark = 1;
      } else if (g_f.dark == 1 && (n < 5 || (n < 11 && R > 1150))) {
        send_event(0xF7);
        g_f.dark = 0;
      }
    }
  }
  if (sub == 4 || sub == 2 || sub == 3) {
    if (g_f.ae_state == 1 && g_f.awb_state == 1) {
      printk(" ---- still_ae_awb_finished----");
    } else {
      ++g_f.still_runs;
      printk(" ---- still_ae_awb_run : %3d----", static_cast<int>(g_f.still_runs));
    }
  } else {
    g_f.still_runs = 0;
  }
  // Focus: no engine for this board's fixed lens.
  g_f.af_state = 0;
  res->new_result = 0;
  if (mode == 1 && (sub == 4 || sub == 2)) {
    const UB ae = ctx->aaa_enable[0] == 1 ? g_f.ae_state : 1;
    const UB awb = ctx->aaa_enable[1] == 1 ? g_f.awb_state : 1;
    if (ae == 1 && awb == 1 && g_f.af_state == 0) {
      std::memcpy(res->exp_still, &ctx->exp_still, sizeof ctx->exp_still);
      std::memcpy(res->wb_still, ctx->wb_still, sizeof res->wb_still);
      res->new_result = 1;
      g_f.af_state = 1;
    }
  } else {
    res->new_result = mode != sub ? 1 : 0;
  }
  return 0;
}

void aaa_frame_reset(void) {
  g_f = Frame{};
  iq_reset();
  awb_reset();
  flicker_detector_reset();
}

// The 3A debug command: "ae video" / "ae still" toggle the mapping and speed
// prints, "ae speed N" sets the AE speed, "ae index" prints the still
// exposure's colour and noise indices (and answers -1), "awb video" toggles
// the AWB print; "adj" has no image-quality tables to steer yet. The main
// firmware has no shell: nothing registers it.
int aaa_debug_command(int argc, const char* const* argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return -1;
  const std::string_view what = argv[1];
  const std::string_view sub = argc > 2 && argv[2] != nullptr ? argv[2] : "";
  if (what == "ae") {
    if (sub == "video") return ae_toggle_debug(0), 0;
    if (sub == "still") return ae_toggle_debug(1), 0;
    if (sub == "speed") {
      if (argc < 4 || argv[3] == nullptr) return -1;
      ae_set_speed(static_cast<UB>(std::atoi(argv[3])));
      return 0;
    }
    if (sub == "index")
      printk("---- ev_idx : %5d, nf_idx : %5d ----", aaa_colour_index(img_ctx.exp_still),
             aaa_noise_index(img_ctx.exp_still));
    return -1;
  }
  if (what == "awb") {
    if (sub != "video") return -1;
    awb_toggle_debug();
    return 0;
  }
  return -1;
}
