// SBR noise floor decoding and the coupled pair's dequantisation against
// double arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "sbrdec_internal.h"

namespace {

// Decodes hand-built SBR frames and compares the results with values worked out by hand or in
// doubles. Each test fills raw values, calls one or two decoder steps, and reads packed words back
// through a helper that turns mantissa and exponent into a double. The steps work in place on the
// frame and also update the previous-frame arrays, so inputs needed for the expected values are
// saved before the call.
double unpacked(std::int32_t w, int bias) {
  std::int32_t m = 0, e = 0;
  pf_unpack(static_cast<std::uint32_t>(w), bias, &m, &e);
  return std::ldexp(m / 2147483648.0, e);
}

// The common block only points at the tables, and the pointer aims at this object's own member, so
// a copied Fixture would still refer to the original's tables.
struct Fixture {
  sbr_freq_tables_t tables{};
  sbr_common_t c{};
  Fixture(int n_q) {
    c.freq_tables = &tables;
    tables.n_q = static_cast<std::uint8_t>(n_q);
  }
};

TEST(SbrdecEnvelope, NoiseFloorsDeltasClipAndDequantise) {
  Fixture fx(3);
  sbr_prev_frame_t prev{};
  prev.prev_noise[0] = 10;
  prev.prev_noise[1] = 30;
  prev.prev_noise[2] = 2;
  sbr_frame_data_t f{};
  f.grid.num_noise = 2;
  f.dtdf_noise[0] = 1;  // q0 across time: + previous floor
  f.dtdf_noise[1] = 0;  // q1 across frequency: running sum
  // The second floor shows that clipping follows the running sum: 40, 38, 37 all clip to 35,
  // whereas clipping at each step would give 35, 33, 32.
  const std::int32_t raw[6] = {3, 9, -5, 40, -2, -1};
  for (int i = 0; i < 6; ++i) f.noise[i] = raw[i];
  sbrdec_decode_noise(&fx.c, &f, &prev);
  const int want[6] = {13, 35, 0, 35, 35, 35};  // 13, 39->35, -3->0; 40->35, 38->35, 37->35
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(0x40000000u, static_cast<std::uint32_t>(f.noise[i]) & ~0xFFu) << i;
    // The low byte holds the exponent, which falls as the floor value rises: 13 gives 45 - 13 =
    // 32, and the word reads back as 2^(6 - 13) = 2^-7.
    EXPECT_EQ(45 - want[i], f.noise[i] & 0xFF) << i;
    EXPECT_DOUBLE_EQ(std::ldexp(1.0, 6 - want[i]), unpacked(f.noise[i], kPfNoiseBias)) << i;
  }
  EXPECT_EQ(35, prev.prev_noise[0]);  // the last floor is kept
  EXPECT_EQ(35, prev.prev_noise[2]);

  // q1 across time adds q0 of the same frame; a coupled channel stays integer.
  sbr_frame_data_t g{};
  g.grid.num_noise = 2;
  g.coupling = 1;
  g.dtdf_noise[0] = 0;
  g.dtdf_noise[1] = 1;
  // The second floor starts from 4, 5, 6 of this frame, giving 6, -15 clipped to 0, and 6. Taking
  // the stored 35s instead would give 35 in the first place.
  const std::int32_t raw2[6] = {4, 1, 1, 2, -20, 0};
  for (int i = 0; i < 6; ++i) g.noise[i] = raw2[i];
  sbrdec_decode_noise(&fx.c, &g, &prev);
  const int want2[6] = {4, 5, 6, 6, 0, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(want2[i], g.noise[i]) << i;
}

TEST(SbrdecEnvelope, CoupledPairToLeftAndRight) {
  Fixture fx(2);
  sbr_frame_data_t level{}, balance{};
  level.env_value_count = 3;
  level.grid.num_noise = 1;
  const int lv[3] = {4, 10, 0};
  const int bv[3] = {24, 12, 0};  // balance values as stored (doubled)
  for (int i = 0; i < 3; ++i) {
    level.env[i] = static_cast<std::int32_t>(pf_pack(0x40000000, lv[i] + 23 - 16, kPfEnvBias));
    balance.env[i] = static_cast<std::int32_t>(pf_pack(0x40000000, bv[i] + 23 - 16, kPfEnvBias));
  }
  level.noise[0] = 3;
  balance.noise[0] = 12;
  level.noise[1] = 20;
  balance.noise[1] = 24;
  const double l0[3] = {unpacked(level.env[0], kPfEnvBias), unpacked(level.env[1], kPfEnvBias),
                        unpacked(level.env[2], kPfEnvBias)};
  // Read with bias 34, a balance word becomes the left to right energy ratio. Both frames are
  // overwritten below, so the inputs are captured here.
  const double b0[3] = {unpacked(balance.env[0], 34), unpacked(balance.env[1], 34), unpacked(balance.env[2], 34)};
  sbrdec_dequant_coupled(&fx.c, &level, &balance);
  for (int i = 0; i < 3; ++i) {
    // Left and right together keep twice the level, so a ratio of 1 gives both channels the level
    // itself. The level frame receives left and the balance frame right.
    const double right = 2 * l0[i] / (1 + b0[i]);
    EXPECT_NEAR(1.0, unpacked(balance.env[i], kPfEnvBias) / right, 1.0 / 128) << i;
    EXPECT_NEAR(1.0, unpacked(level.env[i], kPfEnvBias) / (b0[i] * right), 1.0 / 128) << i;
  }
  // Noise pairs (q0, q1) = (3, 12): centred; (20, 24): 2^12 to the left.
  const double r0 = std::ldexp(1.0, 7 - 3) / (1 + std::ldexp(1.0, 0));
  EXPECT_NEAR(1.0, unpacked(balance.noise[0], kPfNoiseBias) / r0, 1.0 / 128);
  EXPECT_NEAR(1.0, unpacked(level.noise[0], kPfNoiseBias) / r0, 1.0 / 128);  // centre: equal
  const double r1 = std::ldexp(1.0, 7 - 20) / (1 + std::ldexp(1.0, 12));
  EXPECT_NEAR(1.0, unpacked(balance.noise[1], kPfNoiseBias) / r1, 1.0 / 128);
  EXPECT_NEAR(1.0, unpacked(level.noise[1], kPfNoiseBias) / (r1 * 4096), 1.0 / 128);
}

}  // namespace

namespace {

// n_high 9 (odd), n_low 5: low band 0 is high band 0 alone, band j >= 1 is
// high bands 2j - 1 and 2j.
TEST(SbrdecEnvelope, DeltasAgainstTheHighResolutionPrevious) {
  Fixture fx(1);
  fx.tables.n_high = 9;
  fx.tables.n_low = 5;
  std::int32_t prev[48] = {};
  for (int k = 0; k < 9; ++k) prev[k] = 10 + k;
  sbr_frame_data_t f{};
  f.amp_res = 1;
  f.grid.num_env = 3;
  f.grid.freq_res[0] = 0;  // low, across time
  f.grid.freq_res[1] = 1;  // high, across frequency
  f.grid.freq_res[2] = 0;  // low, across frequency
  f.dtdf_env[0] = 1;
  f.dtdf_env[1] = 0;
  f.dtdf_env[2] = 0;
  f.env_value_count = 5 + 9 + 5;
  // The rows hold 5 low, 9 high and 5 low values back to back; the final 10 lifts the last band
  // from 27 to 37, beyond the 3.0 dB range.
  const std::int32_t raw[19] = {1, 1, 1, 1, 1,  20, 1, 1, 1, 1, 1, 1, 1, 1,  30, -1, -1, -1, 10};
  for (int i = 0; i < 19; ++i) f.env[i] = raw[i];
  sbrdec_delta_env(&fx.c, &f, prev);
  // Envelope 0: previous of high bands 0, 1, 3, 5, 7 plus 1.
  const int want[19] = {11, 12, 14, 16, 18,  20, 21, 22, 23, 24, 25, 26, 27, 28,  30, 29, 28, 27, 37};
  for (int i = 0; i < 19; ++i) EXPECT_EQ(want[i], f.env[i]) << i;
  // A low-resolution envelope is spread back over the high bands, so 29 fills bands 1 and 2 and 37
  // fills bands 7 and 8.
  const int prev_want[9] = {30, 29, 29, 28, 28, 27, 27, 37, 37};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(prev_want[k], prev[k]) << k;

  EXPECT_EQ(1, sbrdec_check_env(&fx.c, &f, prev)) << "37 exceeds 35 at 3.0 dB";
  EXPECT_EQ(35, prev[7]);
  EXPECT_EQ(37, f.env[18]) << "left for concealment, not clipped";
  f.env[18] = 35;
  f.env[0] = -4;
  EXPECT_EQ(0, sbrdec_check_env(&fx.c, &f, prev));
  EXPECT_EQ(0, f.env[0]);
  f.amp_res = 0;
  f.env[18] = 70;
  EXPECT_EQ(0, sbrdec_check_env(&fx.c, &f, prev)) << "70 is in range at 1.5 dB";
}

TEST(SbrdecEnvelope, DequantisedEnvelopeValues) {
  for (int amp_res = 0; amp_res < 2; ++amp_res) {
    sbr_frame_data_t f{};
    f.amp_res = amp_res;
    f.env_value_count = 71;
    // All 71 values are filled in both modes, but at 3.0 dB only 0 to 35 are compared, the range
    // accepted there.
    for (int i = 0; i <= 70; ++i) f.env[i] = i;
    sbrdec_dequant_env(&f);
    // Odd 1.5 dB steps carry sqrt(2)/2 as 0x5A828000, 1.1e-6 high.
    for (int v = 0; v <= (amp_res ? 35 : 70); ++v)
      EXPECT_NEAR(1.0, unpacked(f.env[v], kPfEnvBias) / (64 * std::pow(2.0, amp_res ? v : v / 2.0)), 2e-6) << v;
  }
}

}  // namespace
