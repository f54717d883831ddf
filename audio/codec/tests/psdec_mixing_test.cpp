// PS mixing coefficients per envelope against the double formulas of the
// baseline decoder, the edge rows (IID 0 / ICC 0: both channels the mono
// signal at half scale) and the per-slot steps toward the targets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "psdec_internal.h"
#include "sbr_tables.h"

namespace {

constexpr double kQ31 = 2147483648.0;

TEST(PsdecMixing, IidZeroIccZeroGivesHalfTheMonoSignalOnBothSides) {
  ps_area_store_t store{};
  ps_dec_t ps{};
  psdec_bind(&ps, store.areas());
  ps.border[1] = 32;
  psdec_calc_mixing(&ps, 0, 64);
  for (int g = 0; g < kPsGroups; ++g) {
    // 0.5 x cos 0 in the stored form: 0x40000000 times 0x7FFFFFFF, doubled.
    EXPECT_EQ(0x3FFFFFFE, ps.h_target[g][0]) << g;
    EXPECT_EQ(0x3FFFFFFE, ps.h_target[g][1]) << g;
    EXPECT_EQ(0, ps.h_target[g][2]) << g;
    EXPECT_EQ(0, ps.h_target[g][3]) << g;
  }
  EXPECT_EQ(64, ps.last_bands);
}

TEST(PsdecMixing, CoefficientsFollowTheBaselineFormulas) {
  const double rho[8] = {1, 0.937, 0.84118, 0.60092, 0.36764, 0, -0.589, -1};
  const double coarse_db[15] = {-25, -18, -14, -10, -7, -4, -2, 0, 2, 4, 7, 10, 14, 18, 25};
  for (int iid = -7; iid <= 7; ++iid) {
    for (int icc = 0; icc < 8; ++icc) {
      ps_area_store_t store{};
      ps_dec_t ps{};
      psdec_bind(&ps, store.areas());
      ps.border[1] = 32;
      for (int b = 0; b < 20; ++b) {
        ps.iid[0][b] = static_cast<std::int8_t>(iid);
        ps.icc[0][b] = static_cast<std::int8_t>(icc);
      }
      psdec_calc_mixing(&ps, 0, 64);
      auto c = [&](int i) { return std::sqrt(2.0 / (1.0 + std::pow(10.0, coarse_db[i] / 10.0))) / 2.0; };
      const double c1 = c(7 - iid), c2 = c(7 + iid);
      const double a = std::acos(rho[icc]);
      const double beta = (c2 - c1) * a / std::sqrt(2.0);
      const double want[4] = {c1 * std::cos(beta + a / 2), c2 * std::cos(beta - a / 2), c1 * std::sin(beta + a / 2),
                              c2 * std::sin(beta - a / 2)};
      for (int n = 0; n < 4; ++n)
        EXPECT_NEAR(want[n], ps.h_target[5][n] / kQ31, 2.5e-3) << "iid " << iid << " icc " << icc << " h" << n;
    }
  }
}

TEST(PsdecMixing, StepsLeadFromTheLastTargetsOverTheEnvelope) {
  ps_area_store_t store{};
  ps_dec_t ps{};
  psdec_bind(&ps, store.areas());
  ps.border[1] = 32;
  psdec_calc_mixing(&ps, 0, 23);  // targets for IID 0, ICC 0
  // Next frame: two envelopes of 8 and 24 slots, the first to IID +7.
  ps.border[1] = 8;
  ps.border[2] = 32;
  for (int b = 0; b < 20; ++b) ps.iid[0][b] = 7;
  ps.delay14[0][3][1] = 99;  // band 23: comes into use as the count grows
  ps.allpass_ring[19][0][0] = 77;  // band 22: already in use
  psdec_calc_mixing(&ps, 0, 40);
  EXPECT_EQ(0, ps.delay14[0][3][1]);
  EXPECT_EQ(77, ps.allpass_ring[19][0][0]);
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(n < 2 ? 0x3FFFFFFE : 0, ps.h_cur[3][n]);
    // Eight steps reach the new target within their rounding.
    const double reached = ps.h_cur[3][n] + 8.0 * ps.h_inc[3][n];
    EXPECT_NEAR(ps.h_target[3][n], reached, 16) << n;
  }
}

TEST(PsdecMixing, SineAndCosineOfQ29Angles) {
  // The mixing angles stay within (-pi, pi): at most about 3.14 - 1/512.
  for (double x : {0.0, 0.3, 1.0, 1.5707963, 2.5, 3.135, -0.7, -2.9}) {
    const auto angle = static_cast<std::int32_t>(x * 536870912.0);
    EXPECT_NEAR(std::sin(x), psdec_sin(angle) / kQ31, 2e-3) << x;
    EXPECT_NEAR(std::cos(x), psdec_cos(angle) / kQ31, 2e-3) << x;
  }
}

}  // namespace
