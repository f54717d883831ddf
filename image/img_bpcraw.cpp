// The raw frames of a bad-pixel detection, one step a frame in pipeline
// state 4: the still capture through the sensor's still mode, the video
// capture on the running mode with the vignette switched off.
#include <array>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/mode_api.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_dsp.h"
#include "image/img_still.h"
#include "image/img_tables.h"
#include "image/img_vignette.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/registry.h"
#include "sys/printk.h"
#include "sys/vin.h"

namespace {

constexpr UW kRecStillNotice = 0xba000045u;
constexpr UW kRecRawCapture = 0xba00202cu;
constexpr UW kRecStillEnd = 0xba00202du;
constexpr int kStillSensorMode = 14;

struct Step {
  UW hold = 0;
  UW jpeg = 0;  // the video capture's kept JPEG picture count
  bool vig_saved = false;
  img_vig_comp_t vig{};
};
Step g;

int sensor_kind() {
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  return cfg.cfg1;
}

int raw_capture(UB a, UB b) {
  const UB rec[2] = {a, b};
  return mw_recorder_cmd(kRecRawCapture, 0, reinterpret_cast<VP_INT>(rec));
}

// The detection's own gain and shutter instead of the 3A's.
void given_exposure(int extend) {
  const bpc_detect_params p = bpc_decode_params(bpc_kept_params());
  sensor_set_gain_db(p.agc_db);
  sensor_set_shutter(extend, p.shutter);
  printk("bad pixel detection agc:%ddb shutter idx:%d", int{p.agc_db}, int{p.shutter});
}

bool held_too_long(const char* what) {
  if (++g.hold < IMG_STILL_HOLD_FRAMES) return false;
  printk("bad pixel capture: %s after %u frames, capture ended", what, static_cast<unsigned>(g.hold));
  return true;
}

int still_done() {
  img_ctx.pictures_taken = 0;
  img_restore_video_window();
  mw_recorder_cmd(kRecStillEnd, 0, 0);
  sensor_still_restore_hook();
  g.hold = 0;
  return 1;
}

// The vignette of the running state goes off for the video capture and
// comes back as it was.
void vignette_neutral() {
  const int st = img_ctx.pipeline_state;
  img_vig_kept(st, &g.vig);
  g.vig_saved = true;
  static const std::array<UB, IMG_VIG_TABLE_BYTES> kFlat = [] {
    std::array<UB, IMG_VIG_TABLE_BYTES> t{};
    t.fill(0x80);
    return t;
  }();
  img_vig_comp_t off = g.vig;
  off.enable = 0;
  for (const UB*& t : off.table)
    if (t == nullptr) t = kFlat.data();
  img_set_vignette_compensation(st, &off);
}

void vignette_restore() {
  if (!g.vig_saved) return;
  g.vig_saved = false;
  // A record never set (no tables) stays unset: only the kept one is put back.
  if (g.vig.table[0] != nullptr) img_set_vignette_compensation(img_ctx.pipeline_state, &g.vig);
}

int video_done() {
  img_ctx.pictures_taken = 0;
  vignette_restore();
  g.hold = 0;
  return 1;
}

// The recorder asked for another state while the picture was awaited: it
// took the picture and went on, or took none (it refused the capture) and
// went back to its preview. Either way no picture is coming for this
// capture, and waiting for one would hold the pipeline in the capture
// state, refusing the recorder's next capture.
// The request is latched: a capture asked for again before this step runs
// ends this one too, and starts afresh once this one has ended.
bool given_up() {
  if (img_ctx.pipeline_substate == 4 && img_frame_capture_left() == 0) return false;
  if (img_ctx.pipeline_substate == 4)
    printk("bad pixel capture: asked for again, capture ended");
  else
    printk("bad pixel capture: state %d asked for, capture ended", int{img_ctx.pipeline_substate});
  return true;
}

}  // namespace

int bpc_still_raw_step(UW n) {
  if (n == 1) {
    g.hold = 0;
    img_set_vignette_compensation(IMG_MODE_STILL, nullptr);
    sensor_still_setup_hook();
    // A DSP that does not reach timer mode never finishes the picture:
    // the poll's limit ends the capture.
    if (!img_dsp_timer_mode()) {
      const dsp_timer_mode_param_t timer{};
      set_video_timer_mode(&timer);
    }
    return 0;
  }
  if (n == 3) {
    img_unpack_bad_pixel_map(IMG_MODE_STILL);
    img_set_vignette_compensation(IMG_MODE_STILL, nullptr);
    set_sensor_mode(kStillSensorMode);
    if (bpc_use_given_exposure()) {
      given_exposure(1);
    } else {
      img_set_exposure(IMG_MODE_STILL, &img_aaa_result.exp_still[0]);
    }
    return 0;
  }
  if (n == 5) {
    mw_recorder_cmd(kRecStillNotice, 0, 0);
    const int kind = sensor_kind();
    raw_capture(kind == 0x0d || kind == 0x1c || kind == 0x12 ? 1 : 0, 0);
    const sensor_zoom_row* row = sensor_get_current_row();
    if (row != nullptr)
      vin_set_window(row->window_x, row->window_y, row->window_x + row->window_width - 1u,
                     row->window_y + row->window_height - 1u);
    return 0;
  }
  if (n <= 7) return 0;
  if (given_up()) return still_done();
  img_raw_progress_t p{};
  img_raw_capture_poll(&p);
  if (p.finished != 0 || held_too_long("raw picture not finished")) return still_done();
  return 0;
}

int bpc_video_raw_step(UW n, int stop_checked) {
  if (n == 1) g.hold = 0;
  if (n == 2) {
    if (bpc_use_given_exposure()) given_exposure(0);
    vignette_neutral();
    return 0;
  }
  if (n == 3) {
    raw_capture(0, 1);
    g.jpeg = 0;
    return 0;
  }
  if (n == 5) {
    mw_recorder_cmd(kRecStillNotice, 0, 0);
    return 0;
  }
  if (n < 6) return 0;
  if (given_up()) return video_done();
  img_raw_reading_t d{};
  img_raw_read(&d);
  if (d.op_mode == RJPEG_MODE && d.enc_state == 0) {
    g.jpeg = d.jpeg_pics;
    if (img_ctx.pictures_taken == g.jpeg / 2 || stop_checked == 1) return video_done();
  }
  if (held_too_long("raw picture not finished")) return video_done();
  return 0;
}
