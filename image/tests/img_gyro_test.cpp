// Gyro parameters: calibration records against the gyro's description.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "fw_harness.h"
#include "image/img_gyro.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

// Window 1000..3000 and deviation limit 10 at unity scale: in the record's
// units lo = 1000 x 2^18 / 2500 = 104857, hi = 314572, t = 1048.
constexpr gyro_desc_t kFitted{0, 1, {}, 3, 5, 1, 1, 3000, 1000, 10};
// Integer division drops the halves: kMid is 419429 / 2 = 209714, the value both means take when a
// record falls outside the window.
constexpr UW kLo = 104857, kHi = 314572, kMid = (kLo + kHi) / 2;

// Builds a record whose checksum is the sum of its counted values, so a case fails on its checksum
// only when checksum_off is not 0.
gyro_cal_t cal(UW count, std::array<UW, 6> v, int checksum_off = 0) {
  gyro_cal_t c{count, {}, 0};
  std::memcpy(c.values, v.data(), sizeof c.values);
  // A count of 7 is stored as given, but the sum stops at the six values that exist, which keeps
  // the read inside v.
  for (UW i = 0; i < count && i < 6; ++i) c.checksum += v[i];
  c.checksum += static_cast<UW>(checksum_off);
  return c;
}

std::array<UW, 8> params() {
  std::array<UW, 8> p{};
  gyro_get_params(reinterpret_cast<UB*>(p.data()));
  return p;
}

// The window's ends and the deviation limit are exclusive: 1047 passes, 1048 does not. One value
// out of range replaces both means with kMid and still answers 0; a refused record answers -1 and
// leaves the parameters at zero.
TEST(Gyro, CalibrationAgainstTheDescriptionsWindow) {
  struct Case {
    const char* name;
    UB present;
    int mode;
    gyro_cal_t c;
    int result;
    // Deviations read back as 0 even for an accepted record.
    std::array<UW, 4> means_devs;  // mean X, mean Y, deviation X, deviation Y
    UW sense;
  };
  const Case cases[] = {
      {"inside", 1, 1, cal(4, {200000, 150000, 7, 1047}), 0, {200000, 150000, 0, 0}, 0},
      {"mean at lo", 1, 1, cal(4, {kLo, 150000, 7, 7}), 0, {kMid, kMid, 0, 0}, 0},
      {"mean at hi", 1, 1, cal(4, {200000, kHi, 7, 7}), 0, {kMid, kMid, 0, 0}, 0},
      {"deviation at t", 1, 1, cal(4, {200000, 150000, 1048, 7}), 0, {kMid, kMid, 0, 0}, 0},
      {"checksum off by one", 1, 1, cal(4, {200000, 150000, 7, 7}, 1), -1, {0, 0, 0, 0}, 0},
      {"count past the record", 1, 1, cal(7, {1, 1, 1, 1, 1, 1}), -1, {0, 0, 0, 0}, 0},
      {"no gyro 0", 0, 1, cal(4, {200000, 150000, 7, 7}), -1, {0, 0, 0, 0}, 0},
      {"no gyro 0xff", 0xff, 1, cal(4, {200000, 150000, 7, 7}), -1, {0, 0, 0, 0}, 0},
      {"sensitivities", 1, 0, cal(0, {}), 0, {0, 0, 0, 0}, (3 * 256 + 5 * 256) / 2},
      {"other mode", 1, 2, cal(0, {}), 0, {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<UW, 8> p{};
    int result = 0;
    fwh::Run r = fwh::run_bare(kServices, [&] {
      gyro_reset();
      gyro_desc_t d = kFitted;
      d.present = c.present;
      gyro_set_desc(d);
      result = init_gyro_params(c.mode, &c.c);
      p = params();
      fwh::drain_log();
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ((std::array<UW, 4>{p[1], p[2], p[3], p[4]}), c.means_devs);
    EXPECT_EQ(p[5], c.sense);
    EXPECT_EQ(p[6], c.sense);
    const bool printed = r.console.find("init_gyro_params") != std::string::npos;
    // The midpoint fallback logs too, since it also answers 0; refusals and mode 2 stay silent.
    EXPECT_EQ(printed, c.result == 0 && c.mode <= 1);
  }
  EXPECT_EQ(init_gyro_params(1, nullptr), -1);
}

TEST(Gyro, NoGyroOnThisBoard) {
  gyro_reset();
  // The extra byte is a guard: it must still hold 0xee after the copy.
  std::array<UB, GYRO_DESC_SIZE + 1> d{};
  d.fill(0xee);
  EXPECT_EQ(gyro_get_desc(d.data()), 0);
  EXPECT_EQ(d[2], 0xffu);
  EXPECT_EQ(d[9], 1u);
  EXPECT_EQ(d[10], 1u);
  EXPECT_EQ(d[GYRO_DESC_SIZE], 0xeeu);
  // The checksum matches and the values lie inside kFitted's window, so the refusal comes from the
  // board's description, not from the record.
  gyro_cal_t c = cal(4, {200000, 150000, 7, 7});
  EXPECT_EQ(init_gyro_params(1, &c), -1);
}

}  // namespace
