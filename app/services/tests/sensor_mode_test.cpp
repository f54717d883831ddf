// The sensor side of the recorder configuration, read where it arrives: the
// sensor mode the start-up selects through the registered sensor, the
// sensor-input record the recorder core receives (0xba002077), the picture
// style the image manager receives (0xb6000889), the preview size and the
// 20-byte mode record (0xba002027, 0xba00200a).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "app/app.h"
#include "app/hcm.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "mw/amp_rec.h"
#include "svc_fixture.h"
#include "sys/extdev.h"

namespace {

struct Seen {
  std::uint32_t cmd;
  VP_INT p1, p2;
  std::array<std::uint8_t, 20> bytes;  // the record p2 points at, when it is one
};
std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}

int hook(const mw_pending_call_t* c, int*) {
  const bool rec = std::strcmp(c->who, "recorder") == 0;
  const bool img = std::strcmp(c->who, "image") == 0;
  if (!rec && !img) return 0;
  Seen s{c->cmd, c->p1, c->p2, {}};
  std::size_t n = 0;
  if (c->cmd == 0xba002077u) n = 4 + sizeof(amp_encode_config_t);
  else if (c->cmd == 0xba00200au) n = AMP_ENCODER_CONFIG_SIZE;
  else if (c->cmd == 0xba002027u || c->cmd == 0xba002028u) n = 2 * sizeof(std::uint32_t);
  if (n != 0 && c->p2 != 0) std::memcpy(s.bytes.data(), reinterpret_cast<const void*>(c->p2), n);
  seen().push_back(s);
  return 0;
}

std::vector<Seen> of(std::uint32_t cmd) { return svc::of_cmd(seen(), cmd); }

void in_firmware(const std::function<void()>& body) {
  svc::in_firmware_after(
      [] {
        seen().clear();
        sensor_dev_board_init();
      },
      body, hook);
}

// The start-up's sensor mode for each resolution: the mode of the frame
// family's list for the read-out the size needs, as the OV2710 reports it;
// a size the sensor cannot take leaves the camera without a sensor mode.
// The 1080-line sizes at 30p/25p take the 1080-line read-out (1, 6): the
// half-rate modes 2 and 7 are sources the image manager refuses.
TEST(SensorMode, StartUpSelectsTheModeTheSensorReportsForTheResolution) {
  struct Case {
    W video_system, mres;
    UB want;
  } cases[] = {
      {0, 2, 1},  {1, 2, 6},  {0, 5, 1},  {1, 5, 6},  {0, 1, 1},   {1, 1, 6},   {0, 7, 3},   {1, 7, 8},   {0, 8, 4},
      {1, 8, 9},  {0, 12, 13}, {1, 12, 14}, {0, 13, 5}, {1, 14, 10}, {0, 15, 11}, {1, 25, 12},
      {0, 20, 0}, {1, 26, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "video_system " << c.video_system << " mres " << c.mres);
    in_firmware([&c] {
      pref_set(pref_f::video_system, c.video_system);
      pref_set(pref_f::mres, c.mres);
      pref_set(pref_f::mres_alt, c.mres);
      ASSERT_EQ(pref_save(), 0);
      app_sys_init();
      EXPECT_EQ(sys_status.sensor_mode, c.want);
    });
  }
}

// A line-in mode is kept whatever the resolution says.
TEST(SensorMode, LineInModeIsKept) {
  in_firmware([] {
    ASSERT_EQ(app_sys_init(), 0);
    sys_status.sensor_mode = 116;
    pref_set(pref_f::mres, 2);
    EXPECT_EQ(app_update_sensor_mode(), 0);
    EXPECT_EQ(sys_status.sensor_mode, 116);
  });
}

// The sensor input as the recorder core reads it: {mode, sub-mode, 0, 0,
// encode configuration of the frame code}; frame_rate_code follows the
// resolution record of the family; the image manager gets style 0.
TEST(SensorMode, SensorInputRecordAndFrameRateCode) {
  struct Case {
    W video_system, mres;
    UB sensor_mode, sub_mode;
    int code;
    UB rate;
  } cases[] = {
      {0, 2, 1, 0, 2, 1},   {1, 2, 6, 0, 28, 25},   {0, 7, 3, 0, 9, 3},     {1, 7, 8, 0, 35, 50},
      {0, 25, 11, 0, 53, 120}, {0, 3, 1, 0, 1, 0},  {1, 3, 6, 0, 27, 153},
      // Line-in inputs take their family from the mode, not video_system.
      {0, 2, 116, 5, 28, 25}, {1, 7, 100, 1, 9, 3}, {1, 15, 115, 0, 23, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mres " << c.mres << " mode " << int(c.sensor_mode));
    in_firmware([&c] {
      pref_set(pref_f::video_system, c.video_system);
      pref_set(pref_f::mres, c.mres);
      pref_set(pref_f::mres_alt, c.mres);
      ASSERT_EQ(pref_save(), 0);
      app_sys_init();
      if (c.sensor_mode >= 100) sys_status.sensor_mode = c.sensor_mode;
      ASSERT_EQ(sys_status.sensor_mode, c.sensor_mode);
      sys_status.sensor_sub_mode = c.sub_mode;
      sys_status.sd_layout = 0;
      seen().clear();
      EXPECT_EQ(app_apply_sensor_mode(), 0);
      const auto in = of(0xba002077u);
      ASSERT_EQ(in.size(), 1u);
      EXPECT_EQ(in[0].bytes[0], c.sensor_mode);
      EXPECT_EQ(in[0].bytes[1], c.sub_mode);
      amp_encode_config_t cfg{};
      std::memcpy(&cfg, &in[0].bytes[4], sizeof cfg);
      EXPECT_EQ(cfg.width, amp_encode_configs[c.code].width);
      EXPECT_EQ(cfg.height, amp_encode_configs[c.code].height);
      EXPECT_EQ(cfg.rate, amp_encode_configs[c.code].rate);
      EXPECT_EQ(sys_status.frame_rate_code, c.rate);
      const auto style = of(0xb6000889u);
      if (c.sensor_mode >= 100) {
        EXPECT_TRUE(style.empty()) << "no image pipeline for a line-in input";
      } else {
        ASSERT_EQ(style.size(), 1u);
        EXPECT_EQ(style[0].p1, 0);
      }
    });
  }
}

// The line-in device of the signal check: it looks at its input (counted),
// answers a picture size and the format record of the signal it sees.
struct Linein {
  int size = 0;
  std::array<UW, 5> format{};
  unsigned looked = 0;
};
Linein g_linein;
void linein_look() { ++g_linein.looked; }
int linein_size() { return g_linein.size; }
int linein_format(UW* f) {
  std::copy(g_linein.format.begin(), g_linein.format.end(), f);
  return 0;
}

// The line-in signal check: without a device (this board) or without a
// picture nothing changes and the chosen mode is sent again; a picture
// whose lines name another standard becomes the sensor mode and is sent;
// nothing at all while a recorder is busy.
TEST(SensorMode, LineInCheckFollowsTheStandardTheDeviceSees) {
  in_firmware([] {
    ASSERT_EQ(app_sys_init(), 0);
    pref_set(pref_f::mres, 2);
    auto sent_modes = [] {
      std::vector<int> v;
      for (const Seen& x : of(0xba002077u)) v.push_back(x.bytes[0]);
      return v;
    };
    linein_dev_clear();
    sys_status.sensor_mode = 100;
    seen().clear();
    EXPECT_EQ(app_linein_check_signal(), 0);
    EXPECT_EQ(sys_status.sensor_mode, 100) << "no device: no signal";
    EXPECT_EQ(sent_modes(), (std::vector<int>{100, 100}));

    sys_status.sensor_mode = 1;  // the image sensor, no device
    seen().clear();
    EXPECT_EQ(app_linein_check_signal(), 0);
    EXPECT_EQ(sys_status.sensor_mode, 1);
    EXPECT_EQ(sent_modes(), (std::vector<int>{1}));

    linein_dev_rec dev{};
    dev.op1 = linein_look;
    dev.op4 = linein_size;
    dev.op5 = linein_format;
    ASSERT_EQ(linein_dev_register(&dev), 0);
    struct Case {
      int size;
      std::array<UW, 5> format;
      UB linein_kind;
      UB from, want;
      std::vector<int> sent;
    } cases[] = {
        {0, {2, 1280, 720, 1, 60}, 1, 100, 100, {100, 100}},  // no picture
        {1, {1, 1280, 720, 1, 60}, 1, 101, 100, {101, 100}},  // 720P
        {1, {2, 1920, 1080, 1, 30}, 1, 100, 105, {100, 105}}, // 1080I
        {1, {1, 720, 480, 1, 60}, 1, 100, 101, {100, 101}},   // 480P
        {1, {2, 720, 480, 1, 30}, 1, 100, 102, {100, 102}},   // 480I component
        {1, {2, 720, 576, 1, 25}, 3, 100, 103, {100, 103}},   // 576 lines on the composite jack
        {1, {2, 640, 400, 1, 30}, 1, 102, 102, {102}},        // no standard
        {1, {1, 1280, 720, 1, 60}, 1, 100, 100, {100}},       // already it
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.format[2] << " lines, kind " << c.format[0] << ", size " << c.size);
      g_linein = Linein{c.size, c.format, 0};
      sys_status.linein_kind = c.linein_kind;
      sys_status.sensor_mode = c.from;
      seen().clear();
      EXPECT_EQ(app_linein_check_signal(), 0);
      EXPECT_EQ(sys_status.sensor_mode, c.want);
      EXPECT_EQ(sent_modes(), c.sent);
      EXPECT_EQ(g_linein.looked, 2u) << "twice";
    }

    app_info_t busy{};
    busy.id = 18;
    busy.flags = APP_FLAG_BUSY;
    app_info_t* old = app_table[18];
    app_table[18] = &busy;
    g_linein = Linein{1, {1, 1280, 720, 1, 60}, 0};
    sys_status.sensor_mode = 101;
    seen().clear();
    EXPECT_EQ(app_linein_check_signal(), 0);
    app_table[18] = old;
    EXPECT_EQ(sys_status.sensor_mode, 101) << "a busy recorder is left alone";
    EXPECT_TRUE(sent_modes().empty());
    EXPECT_EQ(g_linein.looked, 0u);
    linein_dev_clear();
  });
}

// A pending output change ends by checking the line-in signal: with a
// line-in device seeing 720P while the mode is 101, the input is looked at
// and the mode follows to 100.
TEST(SensorMode, PendingOutputChangeChecksTheLineInSignal) {
  in_firmware([] {
    ASSERT_EQ(app_sys_init(), 0);
    pref_set(pref_f::mres, 2);
    linein_dev_rec dev{};
    dev.op1 = linein_look;
    dev.op4 = linein_size;
    dev.op5 = linein_format;
    ASSERT_EQ(linein_dev_register(&dev), 0);
    g_linein = Linein{1, {1, 1280, 720, 1, 60}, 0};
    sys_status.linein_kind = 1;
    sys_status.sensor_mode = 101;
    sys_status.vout_change_pending = 1;
    EXPECT_EQ(app_handle_pending_requests(), 0);
    EXPECT_EQ(g_linein.looked, 2u) << "the device was not asked";
    EXPECT_EQ(sys_status.sensor_mode, 100);
    sys_status.vout_change_pending = 0;
    linein_dev_clear();
  });
}

// A line-in standard the recorder cannot take: code 13 with the message,
// frame_rate_code left as it was.
TEST(SensorMode, UnsupportedLineInInput) {
  fwh::Run r = [] {
    fwh::Run run = svc::in_firmware([] {
      for (UB m : {106, 110, 122, 130}) {
        sys_status.sensor_mode = m;
        sys_status.frame_rate_code = 77;
        EXPECT_EQ(app_sensor_input_frame_code(2), 13) << int(m);
        EXPECT_EQ(sys_status.frame_rate_code, 77) << int(m);
      }
    });
    return run;
  }();
  EXPECT_NE(r.console.find("The YUV input is not supported !!! 110"), std::string::npos) << r.console;
}

// Preview size by code; code 0 takes the size code of the sensor's record of
// the photo size; the record reaches the recorder as five little-endian
// words with the stream byte 0.
TEST(SensorMode, PreviewWindowAndModeRecord) {
  struct Case {
    UW code, photo_index;
    UH height;
  } cases[] = {{2, 0, 192}, {3, 0, 224}, {1, 0, 240}, {4, 0, 240}, {0, 0, 192}, {0, 3, 192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    in_firmware([&c] {
      sys_status.sensor_mode = 2;
      sys_status.photo_size_index = c.photo_index;
      EXPECT_EQ(app_set_preview_window(c.code), 0);
      EXPECT_EQ(sys_status.preview_width, 320);
      EXPECT_EQ(sys_status.preview_height, c.height);
      const auto size = of(0xba002027u);
      ASSERT_EQ(size.size(), 1u);
      std::uint32_t wh[2];
      std::memcpy(wh, size[0].bytes.data(), sizeof wh);
      EXPECT_EQ(wh[0], 320u);
      EXPECT_EQ(wh[1], static_cast<std::uint32_t>(c.height));
      const auto mode = of(0xba00200au);
      ASSERT_EQ(mode.size(), 1u);
      const UW* records = sensor_dev_op4();
      ASSERT_NE(records, nullptr);
      std::array<std::uint8_t, 20> want{};
      for (int k = 0; k < 5; ++k)
        for (int b = 0; b < 4; ++b)
          want[static_cast<std::size_t>(k * 4 + b)] = static_cast<std::uint8_t>(records[c.photo_index * 5 + k] >> (8 * b));
      want[AMP_ENC_STREAM] = 0;
      EXPECT_EQ(mode[0].bytes, want);
    });
  }
}

// The start-up's image command: 0xb6000827 with 1 and the value; the dual
// stream switch only for 0 and 1.
TEST(SensorMode, StartUpImageCommandAndDualStream) {
  in_firmware([] {
    EXPECT_EQ(app_img_cmd_827_set(0), 0);
    const auto trick = of(0xb6000827u);
    ASSERT_EQ(trick.size(), 1u);
    EXPECT_EQ(trick[0].p1, 1);
    EXPECT_EQ(trick[0].p2, 0);
    for (W v : {0, 1, 2}) {
      seen().clear();
      pref_set(pref_f::dual_stream, v);
      app_rec_apply_dual_stream();
      const auto d = of(0xba00205cu);
      if (v > 1) {
        EXPECT_TRUE(d.empty());
      } else {
        ASSERT_EQ(d.size(), 1u) << v;
        EXPECT_EQ(d[0].p2, v);
      }
    }
  });
}

TEST(SensorMode, YuvFormatCodes) {
  fwh::Run r = svc::in_firmware([] {
    struct Case {
      UW caps;
      INT want;
    } cases[] = {{1, 1}, {7, 1}, {2, 3}, {6, 3}, {4, 2}, {0, 0x80}, {8, 0x80}};
    for (const Case& c : cases) EXPECT_EQ(app_yuv_format_code(c.caps), c.want) << c.caps;
  });
  EXPECT_NE(r.console.find("YUV_NOT_SUPPORTED"), std::string::npos);
}

}  // namespace
