// Accessors of the image layer on a bare board: the per-state capture
// records (six, none past them), the per-state colour records read back as
// their setters keep them, and the zoom table of each pipeline mode.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_access.h"
#include "image/img_tables.h"
#include "image/pending_rest.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/pending.h"
#include "sys/idc.h"
#include "sys/pending.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

fwh::Run on_board(const std::function<void()>& body) {
  return image_on_bare(kServices, [&] {
    body();
  });
}

std::array<UB, 10> rec10(UB seed) {
  std::array<UB, 10> r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<UB>(seed + i);
  return r;
}

}  // namespace

// States 0..5 each keep their own record; 0xff is the current state; a
// state past the sixth record is refused and writes nothing (the bytes
// after the records stay as they were).
TEST(ImageAccess, CaptureRecordsPerStateAndNoneBeyondTheLast) {
  fwh::Run r = on_board([] {
    img_ctx.pipeline_state = 2;
    std::memset(img_ctx.capture_window, 0x5a, sizeof img_ctx.capture_window);
    struct Case {
      UB state;
      int result;
      int kept_as;  // the state whose record holds it, -1 none
    };
    const Case cases[] = {{0, 0, 0}, {5, 0, 5}, {4, 0, 4}, {0xff, 0, 2}, {6, -1, -1}, {7, -1, -1}, {0xfe, -1, -1}};
    UB seed = 0x10;
    for (const Case& c : cases) {
      const auto in = rec10(seed);
      seed = static_cast<UB>(seed + 0x10);
      EXPECT_EQ(img_set_capture_record(c.state, in.data()), c.result) << int{c.state};
      std::array<UB, 12> out{};
      out.fill(0xee);
      EXPECT_EQ(img_get_capture_record(c.state, out.data()), c.result) << int{c.state};
      if (c.kept_as < 0) {
        EXPECT_EQ(out[0], 0xeeu) << int{c.state};
        continue;
      }
      EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size()), 0) << int{c.state};
      EXPECT_EQ(out[10], 0xeeu);
      // {u16, u16, width, height, u16}, little endian.
      EXPECT_EQ(img_ctx.capture_rec[c.kept_as][2], static_cast<UH>(in[4] | in[5] << 8)) << int{c.state};
    }
    for (UB b : img_ctx.capture_window) ASSERT_EQ(b, 0x5au);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// What the setters keep for video and for still capture the getters give
// back in the setters' own record shapes: state 4 the still copy, every
// other state the video copy, 0xff the copy of the current state.
TEST(ImageAccess, ToneCurveColourMatrixAndRgbToYuvReadBackPerState) {
  fwh::Run r = on_board([] {
    img_ctx.blend = 128;  // neutral: the curve is kept as given
    img_ctx.tone[1] = img_ctx.tone[2] = 64;
    std::array<UB, 1540> video{}, still{};
    for (std::size_t i = 0; i < video.size(); ++i) {
      video[i] = static_cast<UB>(i * 3 + 1);
      still[i] = static_cast<UB>(i * 5 + 2);
    }
    img_set_tone_curve(1, video.data());
    img_set_tone_curve(4, still.data());
    std::array<UB, 18> cc_v{}, cc_s{};
    for (std::size_t i = 0; i < cc_v.size(); ++i) cc_v[i] = static_cast<UB>(0x20 + i), cc_s[i] = static_cast<UB>(0x60 + i);
    img_set_color_correction(1, cc_v.data());
    img_set_color_correction(4, cc_s.data());
    // Neutral tone parameters leave the matrix as given.
    const H yuv_v[12] = {77, 150, 29, -43, -85, 128, 128, -107, -21, 0, 128, 128};
    const H yuv_s[12] = {66, 129, 25, -38, -74, 112, 112, -94, -18, 16, 128, 128};
    img_set_rgb_to_yuv(1, yuv_v);
    img_set_rgb_to_yuv(4, yuv_s);
    std::array<UB, 24> yv{}, ys{};
    std::memcpy(yv.data(), yuv_v, 24);
    std::memcpy(ys.data(), yuv_s, 24);

    struct Case {
      UB state;
      UB current;
      bool still;
    };
    for (const Case& c : {Case{0, 0, false}, Case{1, 0, false}, Case{4, 0, true}, Case{5, 4, false},
                          Case{0xff, 4, true}, Case{0xff, 2, false}}) {
      img_ctx.pipeline_state = c.current;
      std::vector<UB> curve(1542, 0xee), cc(19, 0xee), yuv(25, 0xee);
      ASSERT_EQ(img_get_tone_curve(c.state, curve.data()), 0);
      ASSERT_EQ(img_get_color_matrix(c.state, cc.data()), 0);
      ASSERT_EQ(img_get_rgb_to_yuv(c.state, yuv.data()), 0);
      const auto& want_curve = c.still ? still : video;
      EXPECT_TRUE(std::equal(want_curve.begin(), want_curve.end(), curve.begin())) << int{c.state} << " " << int{c.current};
      EXPECT_EQ(curve[1540], 0xeeu);
      const auto& want_cc = c.still ? cc_s : cc_v;
      EXPECT_TRUE(std::equal(want_cc.begin(), want_cc.end(), cc.begin())) << int{c.state};
      EXPECT_EQ(cc[18], 0xeeu);
      const auto& want_yuv = c.still ? ys : yv;
      EXPECT_TRUE(std::equal(want_yuv.begin(), want_yuv.end(), yuv.begin())) << int{c.state};
      EXPECT_EQ(yuv[24], 0xeeu);
    }
    EXPECT_EQ(img_get_tone_curve(1, nullptr), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The zoom table of the pipeline mode: the mode's sensor mode (the video
// sources' map) and that mode's entry of the sensor's zoom set; none for
// no mode, the refused modes and the auxiliary device's modes.
TEST(ImageAccess, ZoomTableOfEachPipelineMode) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    sensor_zoom_set set{};
    sensor_get_zoom_tables(&set);
    // Zoom-set entries: sensor modes 0, 1, 2, 3 (and 16), 10, 8, 4, 5, 6,
    // 7, 11, 9, the two stills, 18.
    struct Case {
      int mode;
      int entry;  // -1: no table
    };
    const Case cases[] = {{1, 0},  {3, 1},  {4, 2},  {5, 3},  {6, 6},  {8, 7},   {9, 8},   {10, 9},  {11, 5},
                          {12, 11}, {13, 4}, {14, 10}, {16, 14}, {0, -1}, {100, -1}, {131, -1}};
    for (const Case& c : cases) {
      img_set_cur_mode(c.mode);
      ASSERT_EQ(img_get_cur_mode(), c.mode);
      const sensor_zoom_row* t = reinterpret_cast<const sensor_zoom_row*>(0x1);
      ASSERT_EQ(img_get_zoom_table_of_mode(&t), 0) << c.mode;
      EXPECT_EQ(t, c.entry < 0 ? nullptr : set.table[c.entry]) << c.mode;
    }
    // A refused mode stays stored and has no table.
    img_set_cur_mode(7);
    const sensor_zoom_row* t = reinterpret_cast<const sensor_zoom_row*>(0x1);
    ASSERT_EQ(img_get_zoom_table_of_mode(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(img_get_zoom_table_of_mode(nullptr), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The sensor description of the mode configuration: byte 0, the u16 at
// offsets 12 and 14, u16 0, bytes 5 and 6, bytes 2 and 3 widened; 14 bytes.
TEST(ImageAccess, SensorModeConfigurationDescription) {
  fwh::Run r = on_board([] {
    sensor_mode_cfg c{};
    sensor_get_mode_config(&c);
    struct Case {
      UB b0, b2, b3, b5, b6;
      UH w12, w14;
    };
    for (const Case& k : {Case{0x11, 0x22, 0x33, 0x55, 0x66, 0x1234, 0xfedc}, Case{0xff, 0x80, 0x01, 0, 0xfe, 0, 0xffff}}) {
      c.cfg0 = k.b0, c.cfg2 = k.b2, c.cfg3 = k.b3, c.cfg5 = k.b5, c.cfg6 = k.b6;
      c.full_width = k.w12, c.full_height = k.w14;
      ASSERT_EQ(sensor_set_mode_config(&c), 0);
      std::array<UB, 16> out{};
      out.fill(0xee);
      ASSERT_EQ(img_get_sensor_mode_cfg(out.data()), 0);
      const std::array<UB, 16> want = {k.b0, 0,    static_cast<UB>(k.w12), static_cast<UB>(k.w12 >> 8),
                                       static_cast<UB>(k.w14), static_cast<UB>(k.w14 >> 8), 0, 0, k.b5, k.b6,
                                       k.b2, 0,    k.b3, 0,    0xee, 0xee};
      EXPECT_EQ(out, want) << int{k.b0};
    }
    EXPECT_EQ(img_get_sensor_mode_cfg(nullptr), -1);
    // The whole lens description passes through.
    lens_set_mshutter_time(1234);
    lens_info_t info{};
    ASSERT_EQ(img_get_lens_info(&info), 0);
    EXPECT_EQ(info.flags, 2u);
    EXPECT_EQ(info.b3, 0x80u);
    EXPECT_EQ(info.mshutter_time, 1234u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A lens move record {kind, -, u16 motor, u32 distance or position} drives
// a lens with a motor: kind 1 back and kind 2 forward by the distance, kind
// 0 to the absolute position by the difference (back when above it, else
// forward, by 0 when there); other kinds move nothing. The fixed lens
// answers -1 to each move and stays at 0.
TEST(ImageAccess, LensMovesByKindBackForwardAndToAnAbsolutePosition) {
  struct Case {
    const char* name;
    UB kind;
    UH motor;
    UW arg;
    UW from, to;
    bool moved;
  };
  const Case cases[] = {
      {"back by 300", 1, 2, 300, 1000, 700, true},
      {"forward by 300", 2, 2, 300, 1000, 1300, true},
      {"to 400 from 1000: back", 0, 1, 400, 1000, 400, true},
      {"to 2500 from 1000: forward", 0, 1, 2500, 1000, 2500, true},
      {"to where it is", 0, 1, 1000, 1000, 1000, true},
      {"to the top of 32 bits from 0", 0, 0, 0xffffffffu, 0, 0xffffffffu, true},
      {"to 0 from the top of 32 bits", 0, 0, 0, 0xffffffffu, 0, true},
      {"kind 3: nothing", 3, 1, 300, 1000, 1000, false},
  };
  fwh::Run r = on_board([&] {
    lens_info_t desc{};
    lens_get_info(&desc);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      lens_set_model(&desc, nullptr, 0);
      lens_model_set_position(c.from);
      const UB rec[8] = {c.kind, 0xee, static_cast<UB>(c.motor), static_cast<UB>(c.motor >> 8),
                         static_cast<UB>(c.arg), static_cast<UB>(c.arg >> 8), static_cast<UB>(c.arg >> 16),
                         static_cast<UB>(c.arg >> 24)};
      EXPECT_EQ(img_lens_move(rec), 0);
      const lens_model_state_t m = lens_model_state();
      EXPECT_EQ(m.position, c.to);
      EXPECT_EQ(m.moves, c.moved ? 1 : 0);
      if (c.moved) {
        EXPECT_EQ(m.last_motor, c.motor);
      }
      UB pos[28] = {};
      ASSERT_EQ(img_get_lens_position(pos), 0);
      EXPECT_EQ(UW{pos[0]} | UW{pos[1]} << 8 | UW{pos[2]} << 16 | UW{pos[3]} << 24, c.to);
    }
    // The fixed lens: every move refused, the position 0.
    lens_set_model(nullptr, nullptr, 0);
    EXPECT_EQ(lens_move_back(1, 2), -1);
    EXPECT_EQ(lens_move_fwd(1, 2), -1);
    UB pos[28];
    std::memset(pos, 0xee, sizeof pos);
    ASSERT_EQ(img_get_lens_position(pos), 0);
    for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(pos[i], 0u) << i;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}
