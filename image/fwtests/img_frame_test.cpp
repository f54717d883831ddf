// The per-frame step on the booted firmware with the OV2710 model and the
// DSP model: a new exposure from the 3A result reaches the sensor on the
// frames its latencies need, the white-balance gains reach the DSP in the
// layout its commands carry, and the state changes reach the recorder.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/cmd.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp_util.h"
#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/img_stat.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/registry.h"
#include "preview_start.h"
#include "record_util.h"
#include "soc/dram.h"
#include "soc/soc.h"

namespace {

using Writes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

soc::Ov2710& sensor() { return fwh::board().soc().idc().sensor(); }

// Sensor writes so far at each frame tick the Image Manager takes.
std::vector<std::size_t> g_marks;
void spy(UW code, VP_INT, VP_INT) {
  if (code == IMGR_MSG_TICK) g_marks.push_back(sensor().writes().size());
}

// The writes of each frame step between the ticks seen.
std::vector<Writes> per_frame(const Writes& all) {
  std::vector<Writes> out;
  for (std::size_t i = 0; i + 1 < g_marks.size(); ++i)
    out.emplace_back(all.begin() + static_cast<long>(g_marks[i]), all.begin() + static_cast<long>(g_marks[i + 1]));
  return out;
}

std::array<std::uint32_t, 4> nodelay_wb() {
  std::array<std::uint32_t, 4> w{};
  const std::uint32_t buf = dsp_get_nodelay_buf();
  if (buf == 0) return w;
  std::memcpy(w.data(), static_cast<std::uint8_t*>(dram_span(buf, dsp_nodelay_buf::size)) + dsp_nodelay_buf::wb, 16);
  return w;
}

struct Seen {
  std::vector<Writes> frames_a, frames_b;  // after the new exposure, after the same again
  std::array<std::uint32_t, 4> wb{};       // red, green odd, green even, blue
  std::vector<std::array<std::uint8_t, 20>> rgb_gain;
  UW state = 0;
  aaa_tile_cfg aeawb{}, af{};  // the current AE/AWB and video AF tiles after the result
  std::size_t total = 0;
  std::string console;
};

std::vector<std::array<std::uint8_t, 20>> g_cmds;

Seen run_exposure() {
  Seen s;
  std::string img = dsptest::test_card("img_frame.img");
  dsprec::Source src;
  src.start = [&s]() -> std::string {
    if (const std::string failed = imgtest::start_preview_with_statistics(); !failed.empty()) return failed;
    s.state = img_ctx.pipeline_state;
    img_aaa_result_t r{};
    r.new_result = 1;
    r.exp_req = 1;
    r.exp_video = {9, 1012, 20, 0, 1024, 0, 0};
    r.wb_video[0] = 1750;
    r.wb_video[1] = 1024;
    r.wb_video[2] = 1400;
    // New AE/AWB tiles inside the 1920 x 1080 window.
    r.aeawb_req = 1;
    r.aeawb = {0, 0, 128, 128, 12, 8, 4095, 0, 0, 0, 0};
    r.af_req = 1;
    r.af = {0, 0, 128, 128, 8, 5, 1024, 640, 0, 0, 0};
    for (std::vector<Writes>* out : {&s.frames_a, &s.frames_b}) {
      const std::size_t base = sensor().writes().size();
      g_marks.clear();
      imgr_set_spy(spy);
      loc_cpu();
      img_hooks.aaa_run = img_aaa_script_run;
      img_aaa_script_push(r);
      unl_cpu();
      dly_tsk(300);
      imgr_set_spy(nullptr);
      Writes all(sensor().writes().begin(), sensor().writes().end());
      for (std::size_t& m : g_marks) m = m < base ? base : m;
      *out = per_frame(all);
      s.total = all.size() - base;
    }
    s.wb = nodelay_wb();
    s.aeawb = img_ctx.aeawb_cur;
    img_get_af_cfg(1, &s.af);
    // The still path sends the gains as a command.
    fwh::board().dsp().set_command_hook([](const std::uint8_t* rec) {
      std::array<std::uint8_t, 20> c{};
      std::memcpy(c.data(), rec, c.size());
      if ((c[0] | c[1] << 8 | c[2] << 16 | c[3] << 24) == 0x2002) g_cmds.push_back(c);
    });
    g_cmds.clear();
    if (img_set_wb_gain(4, r.wb_video) != 0) return "still gains refused";
    dly_tsk(100);
    fwh::board().dsp().set_command_hook(nullptr);
    s.rgb_gain = g_cmds;
    return "";
  };
  dsprec::Result res = dsprec::record(img, 3, {}, src);
  EXPECT_EQ(res.error, "") << res.run.console;
  s.console = res.run.console;
  std::remove(img.c_str());
  return s;
}

std::uint32_t u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

TEST(ImgFrameStep, ShutterAtFrameKGainGroupAtKPlusOneAndTheSameExposureWritesNothing) {
  Seen s = run_exposure();
  EXPECT_EQ(s.state, 1u);
  // Exactly one frame writes the shutter (0x3500-02) and nothing else; the
  // next frame writes the gain group; no other frame writes.
  int k = -1;
  for (std::size_t i = 0; i < s.frames_a.size(); ++i)
    if (!s.frames_a[i].empty()) {
      k = static_cast<int>(i);
      break;
    }
  ASSERT_GE(k, 0) << "no frame wrote the exposure; frames " << s.frames_a.size() << " writes " << s.total << s.console;
  ASSERT_LT(static_cast<std::size_t>(k + 1), s.frames_a.size());
  const Writes& fk = s.frames_a[k];
  ASSERT_EQ(fk.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fk[i].first, 0x3500 + i);
  const std::uint32_t lines16 = (fk[0].second << 16 | fk[1].second << 8 | fk[2].second) & 0xfffffu;
  EXPECT_EQ(lines16, (1101u - 3u) * 16u);  // 1/30 s at mode 0's line time
  const std::uint16_t agc = 20;
  EXPECT_EQ(s.frames_a[k + 1], (Writes{{0x3212, 0x00},
                                        {0x350a, static_cast<std::uint8_t>(sensor_agc_table[agc].reg_350a)},
                                        {0x350b, static_cast<std::uint8_t>(sensor_agc_table[agc].reg_350b)},
                                        {0x3212, 0x10},
                                        {0x3212, 0xa0}}));
  for (std::size_t i = k + 2; i < s.frames_a.size(); ++i) EXPECT_TRUE(s.frames_a[i].empty()) << i;
  ASSERT_GE(s.frames_b.size(), 3u);
  for (std::size_t i = 0; i < s.frames_b.size(); ++i) EXPECT_TRUE(s.frames_b[i].empty()) << i;
  // The written exposure re-applies the video gains: {1750, 1024, 1400} at
  // unity digital gain and scale, six bits up.
  EXPECT_EQ(s.wb, (std::array<std::uint32_t, 4>{112000, 65536, 65536, 89600}));
  // The result's AE/AWB tile request became the current tiles.
  EXPECT_EQ(s.aeawb.tile_width, 128u);
  EXPECT_EQ(s.aeawb.tile_height, 128u);
  EXPECT_EQ(s.aeawb.num_col, 12u);
  EXPECT_EQ(s.aeawb.num_row, 8u);
  EXPECT_EQ(s.aeawb.pix_max, 4095u);
  EXPECT_EQ(s.af.tile_width, 128u);
  EXPECT_EQ(s.af.num_col, 8u);
  EXPECT_EQ(s.af.num_row, 5u);
  ASSERT_EQ(s.rgb_gain.size(), 1u);
  const std::uint8_t* c = s.rgb_gain[0].data();
  EXPECT_EQ((std::array<std::uint32_t, 4>{u32(c + 4), u32(c + 8), u32(c + 12), u32(c + 16)}),
            (std::array<std::uint32_t, 4>{112000, 65536, 65536, 89600}));
}

}  // namespace

namespace {

// Between the preview and a still the DSP's encoder runs in timer mode: the
// preview's frames go on, but its statistics step waits (no 3A result is
// taken, no exposure written) until the encoder is back.
TEST(ImgFrameStep, ThePreviewTakesNoStatisticsWhileTheEncoderIsInTimerMode) {
  std::string img = dsptest::test_card("img_frame_timer.img");
  std::size_t ticks = 0, exposure_writes = 99;
  int op_mode = -1;
  dsprec::Source src;
  src.start = [&]() -> std::string {
    if (const std::string failed = imgtest::start_preview_with_statistics(); !failed.empty()) return failed;
    if (img_ctx.pipeline_state != 1) return "not in preview";
    // The encoder goes to video mode with a pre-processing record, then to
    // timer mode.
    dsp_video_preproc_param_t pre{};
    pre.frame_rate = 30;
    if (set_video_preproc(&pre) != 0) return "no video mode";
    dly_tsk(100);
    const dsp_timer_mode_param_t timer{};
    if (set_video_timer_mode(&timer) < 0) return "timer mode refused";
    dly_tsk(100);
    op_mode = iav_get_encode_op_mode();
    img_aaa_result_t r{};
    r.new_result = 1;
    r.exp_req = 1;
    r.exp_video = {9, 1012, 20, 0, 1024, 0, 0};
    const std::size_t base = sensor().writes().size();
    g_marks.clear();
    imgr_set_spy(spy);
    loc_cpu();
    img_hooks.aaa_run = img_aaa_script_run;
    img_aaa_script_push(r);
    unl_cpu();
    dly_tsk(300);
    imgr_set_spy(nullptr);
    ticks = g_marks.size();
    exposure_writes = 0;
    for (std::size_t i = base; i < sensor().writes().size(); ++i)
      if (sensor().writes()[i].first >= 0x3500 && sensor().writes()[i].first <= 0x3502) ++exposure_writes;
    loc_cpu();
    img_aaa_script_clear();
    unl_cpu();
    return "checked";  // no recording after it
  };
  dsprec::Result res = dsprec::record(img, 3, {}, src);
  std::remove(img.c_str());
  ASSERT_EQ(res.error, "checked") << res.run.console;
  EXPECT_EQ(op_mode, TIMER_MODE);
  EXPECT_GE(ticks, 3u) << "the frames went on";
  EXPECT_EQ(exposure_writes, 0u) << "the 3A result of a timer-mode frame was applied";
}

}  // namespace

namespace {

// What one frame's 3A result asks of the lens and of the bad-pixel
// correction, and what the lens driver and the DSP then saw.
struct LensBpcCase {
  const char* name;
  UB lens_req;
  UW lens_pos;
  UB bpc_req, bpc_strength;
  UW position;        // the model lens's motor afterwards
  int moves;          // moves it made for this result
  int bpc_cmds;       // "bad pixel correct setup" commands sent
  UB enable, mode;    // their enable (byte 4) and mode (byte 75)
};

std::vector<std::array<std::uint8_t, 76>> g_bpc;

}  // namespace

// A 3A result's lens request moves the lens to its absolute position (back
// or forward by the difference, motor 0) and its bad-pixel strength request
// reaches the DSP as the correction command of the preview's map; a result
// without the requests moves nothing and sends nothing.
TEST(ImgFrameStep, TheResultsLensAndBadPixelRequestsReachTheLensDriverAndTheDsp) {
  const LensBpcCase cases[] = {
      {"back to 400 from 1000, strength 3", 1, 400, 1, 3, 400, 1, 1, 3, 3},
      {"forward to 2500, strength 0 (off)", 1, 2500, 1, 0, 2500, 1, 1, 0, 1},
      {"the same position: no distance", 1, 2500, 0, 0, 2500, 1, 0, 0, 0},
      {"past 16 bits", 1, 0x12345678u, 1, 5, 0x12345678u, 1, 1, 3, 3},
      {"the top of 32 bits", 1, 0xffffffffu, 0, 0, 0xffffffffu, 1, 0, 0, 0},
      {"no requests", 0, 7, 0, 4, 0xffffffffu, 0, 0, 0, 0},
  };
  std::vector<lens_model_state_t> seen;
  std::vector<std::vector<std::array<std::uint8_t, 76>>> cmds;
  std::string img = dsptest::test_card("img_frame_lens.img");
  dsprec::Source src;
  src.start = [&]() -> std::string {
    // A lens with a motor in place of the fixed one.
    lens_info_t desc{};
    lens_get_info(&desc);
    lens_set_model(&desc, nullptr, 0);
    lens_model_set_position(1000);
    if (const std::string failed = imgtest::start_preview_with_statistics(); !failed.empty()) return failed;
    if (img_ctx.pipeline_state != 1) return "not in preview";
    fwh::board().dsp().set_command_hook([](const std::uint8_t* rec) {
      std::array<std::uint8_t, 76> c{};
      std::memcpy(c.data(), rec, c.size());
      if (u32(c.data()) == 0x200a) g_bpc.push_back(c);
    });
    for (const LensBpcCase& c : cases) {
      img_aaa_result_t r{};
      r.new_result = 1;
      r.exp_video = img_ctx.exp_video;
      r.lens_req = c.lens_req;
      r.lens_pos = c.lens_pos;
      r.bpc_req = c.bpc_req;
      r.bpc_strength = c.bpc_strength;
      g_bpc.clear();
      loc_cpu();
      img_hooks.aaa_run = img_aaa_script_run;
      img_aaa_script_push(r);
      unl_cpu();
      dly_tsk(150);
      seen.push_back(lens_model_state());
      cmds.push_back(g_bpc);
    }
    fwh::board().dsp().set_command_hook(nullptr);
    lens_set_model(nullptr, nullptr, 0);
    return "checked";
  };
  dsprec::Result res = dsprec::record(img, 3, {}, src);
  std::remove(img.c_str());
  ASSERT_EQ(res.error, "checked") << res.run.console;
  ASSERT_EQ(seen.size(), std::size(cases));
  int moves = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const LensBpcCase& c = cases[i];
    SCOPED_TRACE(c.name);
    moves += c.moves;
    EXPECT_EQ(seen[i].position, c.position);
    EXPECT_EQ(seen[i].moves, moves);
    if (c.moves != 0) {
      EXPECT_EQ(seen[i].last_motor, 0u);
    }
    ASSERT_EQ(cmds[i].size(), static_cast<std::size_t>(c.bpc_cmds));
    for (const auto& cmd : cmds[i]) {
      EXPECT_EQ(cmd[4], c.enable);
      EXPECT_EQ(cmd[75], c.mode);
    }
  }
  // The strength picks its entry of the strength table (771 bytes each).
  ASSERT_EQ(cmds[0].size(), 1u);
  ASSERT_EQ(cmds[3].size(), 1u);
  EXPECT_EQ(u32(cmds[3][0].data() + 0x44) - u32(cmds[0][0].data() + 0x44), 2u * 771u);
  EXPECT_EQ(res.run.console.find("img_set_bad_pixel_correction_strength() ERROR"), std::string::npos);
}
