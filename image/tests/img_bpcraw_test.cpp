// The raw frames of a bad-pixel detection, frame by frame on a bare board
// with the OV2710 model: what reaches the sensor and the recorder on each
// frame of the still and the video capture, the exposure they take, the
// end of the capture and a picture that never arrives.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_still.h"
#include "image/img_vignette.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "still_board.h"
#include "sys/idc.h"
#include "sys/pending.h"
#include "sys/vin.h"

namespace {

// The DSP as the captures read it: idle in RJPEG_MODE; once the recorder
// was asked for the raw picture, busy at one reading and idle with two more
// JPEG pictures at the next (unless the picture never arrives).
img_raw_reading_t g_dsp{};
bool g_arrives = true;
bool g_busy_seen = false;
void dsp_reading(img_raw_reading_t* out) {
  const bool asked = rec_spy_count(0xba00202cu) > 0;
  g_dsp.op_mode = 5;
  if (asked && g_arrives && g_dsp.jpeg_pics == 0) {
    if (!g_busy_seen) {
      g_busy_seen = true;
      g_dsp.enc_state = 1;
    } else {
      g_dsp.enc_state = 0;
      g_dsp.jpeg_pics = 2;
      ++g_dsp.still_counter;
    }
  }
  *out = g_dsp;
}

fwh::Run on_board(const std::function<void()>& body) {
  g_dsp = {};
  g_arrives = true;
  g_busy_seen = false;
  return still_on_board(dsp_reading, [&] {
    // A capture as the recorder asks for it: state 4, also the requested one.
    img_ctx.pipeline_state = 4;
    img_ctx.pipeline_substate = 4;
    img_ctx.pictures_taken = 1;
    body();
    bpc_use_given_exposure_off();
  });
}

int sensor_mode() {
  sensor_status_t st{};
  sensor_get_status(&st);
  return st.mode;
}

void set_kind(UB kind) {
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  cfg.cfg1 = kind;
  sensor_set_mode_config(&cfg);
}

// Detection parameters: 4 captures, rule 2, average, the AGC and shutter.
std::array<UB, BPC_PARAMS_SIZE> params(UB agc_db, UH shutter) {
  std::array<UB, BPC_PARAMS_SIZE> p{};
  p[0] = 4, p[1] = 2, p[3] = agc_db;
  p[4] = static_cast<UB>(shutter), p[5] = static_cast<UB>(shutter >> 8);
  return p;
}

}  // namespace

// The still capture: timer mode and still vignette at 1, the still mode and
// the exposure (the 3A's first still record, or the detection's own gain
// and shutter) at 3, the recorder's notice and the raw capture (kind 1 for
// sensor kinds 0x0d, 0x1c and 0x12) at 5, then the poll; the end restores
// the video mode and tells the recorder.
TEST(BpcRawStep, StillFramesBySensorKindAndExposureSource) {
  struct Case {
    const char* name;
    UB kind;
    bool given;
    UB raw_kind;
  };
  const Case cases[] = {
      {"OV2710, 3A exposure", 0x1b, false, 0}, {"OV2710, given exposure", 0x1b, true, 0},
      {"kind 0x12", 0x12, false, 1},           {"kind 0x0d", 0x0d, true, 1},
      {"kind 0x1c", 0x1c, false, 1},           {"kind 0x10", 0x10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      set_kind(c.kind);
      img_aaa_result = img_aaa_result_t{};
      img_aaa_result.exp_still[0] = img_exposure_t{0, 1234, 3, 0, 1024, 0, 0};
      img_aaa_result.exp_still[1] = img_exposure_t{0, 999, 3, 0, 1024, 0, 0};
      const auto p = params(12, 1500);
      bpc_keep_params(p.data());
      if (c.given) bpc_use_given_exposure_on();

      EXPECT_EQ(bpc_still_raw_step(1), 0);
      EXPECT_EQ(bpc_still_raw_step(2), 0);
      EXPECT_TRUE(g_calls.empty());
      EXPECT_NE(sensor_mode(), 14);
      EXPECT_EQ(bpc_still_raw_step(3), 0);
      EXPECT_EQ(sensor_mode(), 14);
      UH idx = 0;
      H db = 0;
      sensor_get_shutter_index(&idx);
      sensor_get_gain_db(&db);
      if (c.given) {
        EXPECT_EQ(idx, 1500);
        EXPECT_EQ(db, 12);
      } else {
        EXPECT_EQ(img_ctx.exp_still.shutter, 1234);
      }
      EXPECT_EQ(bpc_still_raw_step(4), 0);
      EXPECT_TRUE(g_calls.empty());
      EXPECT_EQ(bpc_still_raw_step(5), 0);
      ASSERT_EQ(rec_spy_cmds(), (std::vector<UW>{0xba000045u, 0xba00202cu}));
      EXPECT_EQ(g_calls[1].arg, (std::vector<UB>{c.raw_kind, 0}));
      UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      vin_get_window(&x0, &y0, &x1, &y1);
      const sensor_zoom_row* row = sensor_get_current_row();
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(x0, row->window_x);
      EXPECT_EQ(x1 - x0 + 1, row->window_width);
      EXPECT_EQ(y1 - y0 + 1, row->window_height);
      // Frames 6 and 7 wait; the poll starts at 8 (busy), 9 finishes.
      EXPECT_EQ(bpc_still_raw_step(6), 0);
      EXPECT_EQ(bpc_still_raw_step(7), 0);
      EXPECT_FALSE(g_busy_seen) << "polled before frame 8";
      EXPECT_EQ(bpc_still_raw_step(8), 0);
      EXPECT_EQ(img_ctx.pictures_taken, 1u);
      EXPECT_EQ(bpc_still_raw_step(9), 1);
      EXPECT_EQ(img_ctx.pictures_taken, 0u);
      EXPECT_EQ(sensor_mode(), 0);  // pipeline mode 1 runs on sensor mode 0
      EXPECT_EQ(rec_spy_cmds(), (std::vector<UW>{0xba000045u, 0xba00202cu, 0xba00202du}));
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    const bool said = r.console.find("bad pixel detection agc:12db shutter idx:1500") != std::string::npos;
    EXPECT_EQ(said, c.given);
  }
}

// The video capture: the given exposure (extension 0) and the vignette off
// at 2, the raw capture {0, 1} at 3, the recorder's notice at 5, and from 6
// the end once the JPEG count / 2 reaches the pictures taken (or the burst
// stop was checked), the vignette record put back.
TEST(BpcRawStep, VideoFramesEndOnThePictureOrTheCheckedStop) {
  struct Case {
    const char* name;
    bool given, arrives;
    int stop_checked;
    UW done_at;  // 0: not within 12 frames
  };
  const Case cases[] = {
      {"3A exposure, picture arrives", false, true, 0, 7},
      {"given exposure", true, true, 0, 7},
      {"no picture, stop checked", false, false, 1, 6},
      {"no picture", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      static std::array<UB, IMG_VIG_TABLE_BYTES> t{};
      t.fill(0x90);
      const img_vig_comp_t vig{1, 0, 0, 0, 7, {t.data(), t.data(), t.data(), t.data()}};
      // Kept for the running state (a bare board has no DSP to send it to).
      img_set_vignette_compensation(4, &vig);
      img_vig_comp_t kept{};
      img_vig_kept(4, &kept);
      ASSERT_EQ(kept.enable, 1);
      sensor_set_shutter(0, 1000);
      const auto p = params(6, 1100);
      bpc_keep_params(p.data());
      if (c.given) bpc_use_given_exposure_on();
      g_arrives = c.arrives;
      const int mode = sensor_mode();

      EXPECT_EQ(bpc_video_raw_step(1, c.stop_checked), 0);
      EXPECT_EQ(bpc_video_raw_step(2, c.stop_checked), 0);
      img_vig_kept(4, &kept);
      EXPECT_EQ(kept.enable, 0);
      UH idx = 0;
      sensor_get_shutter_index(&idx);
      EXPECT_EQ(idx, c.given ? 1100 : 1000);
      EXPECT_TRUE(g_calls.empty());
      EXPECT_EQ(bpc_video_raw_step(3, c.stop_checked), 0);
      ASSERT_EQ(rec_spy_cmds(), (std::vector<UW>{0xba00202cu}));
      EXPECT_EQ(g_calls[0].arg, (std::vector<UB>{0, 1}));
      EXPECT_EQ(bpc_video_raw_step(4, c.stop_checked), 0);
      EXPECT_EQ(bpc_video_raw_step(5, c.stop_checked), 0);
      EXPECT_EQ(rec_spy_cmds(), (std::vector<UW>{0xba00202cu, 0xba000045u}));
      UW done_at = 0;
      for (UW n = 6; n <= 12 && done_at == 0; ++n)
        if (bpc_video_raw_step(n, c.stop_checked) != 0) done_at = n;
      EXPECT_EQ(done_at, c.done_at);
      img_vig_kept(4, &kept);
      if (c.done_at != 0) {
        EXPECT_EQ(img_ctx.pictures_taken, 0u);
        EXPECT_EQ(kept.enable, 1);
        EXPECT_EQ(kept.table[0], t.data());
      }
      EXPECT_EQ(sensor_mode(), mode) << "the video capture keeps the sensor mode";
      EXPECT_EQ(rec_spy_cmds().size(), 2u) << "no end command for the video capture";
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// A raw picture that never comes ends each capture after the hold limit,
// restored as a finished one, with a message.
TEST(BpcRawStep, APictureThatNeverArrivesEndsAfterTheHoldLimit) {
  fwh::Run r = on_board([] {
    g_arrives = false;
    img_aaa_result = img_aaa_result_t{};
    UW n = 0;
    while (n < 1000 && bpc_still_raw_step(++n) == 0) {
    }
    EXPECT_EQ(n, 7 + IMG_STILL_HOLD_FRAMES);
    EXPECT_EQ(sensor_mode(), 0);
    EXPECT_EQ(rec_spy_cmds().back(), 0xba00202du);
    EXPECT_EQ(img_ctx.pictures_taken, 0u);

    img_ctx.pictures_taken = 1;
    n = 0;
    while (n < 1000 && bpc_video_raw_step(++n, 0) == 0) {
    }
    EXPECT_EQ(n, 5 + IMG_STILL_HOLD_FRAMES);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("bad pixel capture: raw picture not finished after 300 frames"), std::string::npos);
}

// The recorder asks for another state while a capture awaits its picture
// (it refused the capture and went back to its preview, or took the
// picture and went on): the capture ends at that frame, restored as a
// finished one, instead of holding the pipeline in the capture state for
// the hold limit.
TEST(BpcRawStep, ACaptureEndsWhenTheRecorderAsksForAnotherState) {
  fwh::Run r = on_board([] {
    g_arrives = false;
    img_aaa_result = img_aaa_result_t{};
    UW n = 0;
    while (n < 7) EXPECT_EQ(bpc_still_raw_step(++n), 0);
    EXPECT_EQ(sensor_mode(), 14);
    EXPECT_EQ(bpc_still_raw_step(++n), 0) << "still asked for";
    img_ctx.pipeline_substate = 1;
    EXPECT_EQ(bpc_still_raw_step(++n), 1);
    EXPECT_EQ(sensor_mode(), 0);
    EXPECT_EQ(rec_spy_cmds().back(), 0xba00202du);
    EXPECT_EQ(img_ctx.pictures_taken, 0u);

    static std::array<UB, IMG_VIG_TABLE_BYTES> t{};
    t.fill(0x90);
    const img_vig_comp_t vig{1, 0, 0, 0, 7, {t.data(), t.data(), t.data(), t.data()}};
    img_set_vignette_compensation(4, &vig);
    img_ctx.pipeline_substate = 4;
    img_ctx.pictures_taken = 1;
    n = 0;
    while (n < 6) EXPECT_EQ(bpc_video_raw_step(++n, 0), 0);
    img_ctx.pipeline_substate = 1;
    EXPECT_EQ(bpc_video_raw_step(++n, 0), 1);
    img_vig_comp_t kept{};
    img_vig_kept(4, &kept);
    EXPECT_EQ(kept.enable, 1) << "the vignette put back";
    EXPECT_EQ(img_ctx.pictures_taken, 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("bad pixel capture: state 1 asked for, capture ended"), std::string::npos) << r.console;
}
