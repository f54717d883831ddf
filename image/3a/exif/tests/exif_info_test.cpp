// The still capture's EXIF refresh over the image context and the sensor
// driver: which shot slot takes the exposure and ISO, and the values the
// writer then reads for each shot.
#include <gtest/gtest.h>

#include "image/img_aaa.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "image_bare.h"
#include "mw/fmt_exif.h"
#include "ov2710_internal.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

void still_isos() {
  for (int i = 0; i < 5; ++i) img_aaa_result.exp_still[i].extra0 = static_cast<UH>(100 * (i + 1));
}

TEST(ExifRefresh, BurstShotsTakeTheirSlotWithinTheFive) {
  struct Case {
    UB flag, total, left;
    int shot;
  } const cases[] = {
      {0, 3, 1, 0},  // no burst: shot 0
      {1, 3, 1, 2},  // a burst of 3 with 1 remaining
      {1, 5, 0, 4},  // total - remaining = 5: the last slot, not past it
      {1, 2, 7, 0},  // more remaining than the total: the first
  };
  image_on_stat_pools(kServices, [&] {
    ASSERT_EQ(sensor_init(0), 0);
    for (const Case& c : cases) {
      img_init_exif_info();
      still_isos();
      img_ctx.pipeline_state = 1;
      img_ctx.burst_flag = c.flag;
      img_ctx.burst_total = c.total;
      img_ctx.pics_left = c.left;
      ASSERT_EQ(sensor_set_shutter(0, 1106), 0);  // 1/50 s
      sensor_status_t st{};
      sensor_get_status(&st);
      ASSERT_EQ(img_update_exif_info(), 0);
      for (int k = 0; k < 5; ++k) {
        img_exif_info_t e{};
        exif_info_get(k, &e);
        if (k == c.shot) {
          EXPECT_EQ(e.iso, 100 * (k + 1)) << int{c.total} << "/" << int{c.left};
          EXPECT_EQ(e.exposure_time[0], st.exp_num);
          EXPECT_EQ(e.exposure_time[1], st.exp_den);
          EXPECT_EQ(e.shutter_speed[0], st.tv_x1000);
        } else {
          EXPECT_EQ(e.iso, 100) << "slot " << k << " keeps the start value";
          EXPECT_EQ(e.exposure_time[0], 1u);
          EXPECT_EQ(e.exposure_time[1], 60u);
        }
      }
    }
  });
}

TEST(ExifRefresh, LensSettingsAndFixedValues) {
  struct Case {
    UB wb;
    std::uint16_t light, white_balance;
    UB metering;
    std::uint16_t metering_mode;
    H bias;
  } const cases[] = {
      {0, 0, 0, 0, 2, 0},     {3, 23, 1, 1, 1, 16},  {14, 1, 1, 2, 3, -8},
      {2, 255, 1, 3, 0, 48},  {0xff, 0, 0, 0, 2, 0},  // no mode accepted yet: automatic
  };
  image_on_stat_pools(kServices, [&] {
    ASSERT_EQ(sensor_init(0), 0);
    for (const Case& c : cases) {
      img_init_exif_info();
      img_ctx.pipeline_state = 1;
      img_ctx.burst_flag = 0;
      img_aaa_params.awb_mode = c.wb;
      img_aaa_params.awb_param[4] = c.wb;
      img_ctx.ae_ctrl[2] = c.metering;
      img_ctx.value_d = c.bias;
      ASSERT_EQ(img_update_exif_info(), 0);
      img_exif_info_t e{};
      exif_info_get(0, &e);
      EXPECT_EQ(e.light_source, c.light) << int{c.wb};
      EXPECT_EQ(e.white_balance, c.white_balance) << int{c.wb};
      EXPECT_EQ(e.metering_mode, c.metering_mode);
      EXPECT_EQ(e.exposure_bias[0], c.bias);
      EXPECT_EQ(e.exposure_bias[1], 16);
      EXPECT_EQ(e.focal_length[0], 500u);  // the fixed lens: 5.0 mm
      EXPECT_EQ(e.focal_length[1], 100u);
      EXPECT_EQ(e.f_number[0], 360u);
      EXPECT_EQ(e.f_number[1], 100u);
      EXPECT_EQ(e.flash, 0x20);  // no flash function
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.flashpix_version), 4), "0100");
      EXPECT_EQ(e.color_space, 1);
      EXPECT_EQ(e.exposure_program, 2u);
    }
    // The start again: its fields back to their values, the others kept.
    img_init_exif_info();
    img_exif_info_t e{};
    exif_info_get(0, &e);
    EXPECT_EQ(e.focal_length[0], 670u);
    EXPECT_EQ(e.iso, 100);
    EXPECT_EQ(e.light_source, 0);
    EXPECT_EQ(e.exposure_bias[0], 0);
    // Capture kind 5 keeps its own slot.
    img_ctx.pipeline_state = 5;
    img_ctx.exp_still.extra0 = 777;
    ASSERT_EQ(img_update_exif_info(), 0);
    exif_info_get_kind5(&e);
    EXPECT_EQ(e.iso, 777);
    exif_info_get(0, &e);
    EXPECT_EQ(e.iso, 100);
    img_ctx.pipeline_state = 0;
  });
}

}  // namespace
