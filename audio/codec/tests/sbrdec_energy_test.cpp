// SBR envelope adjustment kernels: energies per subband and per band against
// doubles in both modes, and the low-power aliasing reduction of the gains.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sbrdec_internal.h"
#include "sbrdec_kernels.h"

namespace {

double pf(std::int32_t m, std::int32_t e) { return std::ldexp(m / 2147483648.0, e); }

struct Rows {
  std::vector<std::array<std::int32_t, 64>> re{38}, im{38};
  std::array<std::int32_t*, 38> rp{}, ip{};
  Rows() {
    for (std::size_t l = 0; l < 38; ++l) {
      rp[l] = re[l].data();
      ip[l] = im[l].data();
    }
  }
  // Mean square over the slots of the samples read as word / 2^31 x 2^e.
  double mean_square(bool cx, int k0, int k1, int s0, int s1, int e) const {
    double sum = 0;
    for (int s = s0; s < s1; ++s)
      for (int k = k0; k < k1; ++k) {
        const double a = std::ldexp(re[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)] / 2147483648.0, e);
        const double b = std::ldexp(im[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)] / 2147483648.0, e);
        sum += a * a + (cx ? b * b : 0);
      }
    return sum / ((s1 - s0) * (k1 - k0));
  }
};

TEST(SbrdecEnergy, CountReciprocals) {
  const std::int32_t* r = sbr_recip_count();
  EXPECT_EQ(0x7FFFFFFF, r[0]);
  EXPECT_EQ(0x7FFFFFFF, r[1]);
  EXPECT_EQ(0x40000000, r[2]);
  EXPECT_EQ(715827882, r[3]);
  EXPECT_EQ(44739242, r[48]);
}

TEST(SbrdecEnergy, PerSubbandAndPerBandAgainstDoubles) {
  std::mt19937 rng(127);
  for (int cx = 0; cx < 2; ++cx) {
    Rows r;
    // Subbands of very different levels, one silent (20).
    for (int s = 0; s < 38; ++s)
      for (int k = 0; k < 64; ++k) {
        const int bits = k == 20 ? 0 : 8 + (k * 7) % 23;
        std::uniform_int_distribution<std::int32_t> d(-(1 << bits) + 1, (1 << bits) - 1);
        r.re[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)] = bits ? d(rng) : 0;
        r.im[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)] = bits ? d(rng) : 0;
      }
    std::int32_t* const* im = cx ? r.ip.data() : nullptr;
    for (int e : {-7, 0, 5}) {
      std::array<std::int32_t, 64> m{}, x{};
      sbr_energy_per_subband(r.rp.data(), im, 14, 40, 4, 36, e, m.data(), x.data());
      for (int k = 14; k < 40; ++k) {
        const double want = r.mean_square(cx, k, k + 1, 4, 36, e);
        if (k == 20) {
          EXPECT_EQ(0, m[static_cast<std::size_t>(k - 14)]);
          EXPECT_EQ(0, x[static_cast<std::size_t>(k - 14)]);
          continue;
        }
        EXPECT_NEAR(1.0, pf(m[static_cast<std::size_t>(k - 14)], x[static_cast<std::size_t>(k - 14)]) / want, 1e-3)
            << "subband " << k << " e " << e << (cx ? " complex" : " real");
      }
      const std::uint8_t borders[] = {14, 17, 20, 21, 29, 40};
      m.fill(-1);
      sbr_energy_per_band(r.rp.data(), im, 5, borders, 4, 36, e, m.data(), x.data());
      for (int b = 0; b < 5; ++b) {
        const double want = r.mean_square(cx, borders[b], borders[b + 1], 4, 36, e);
        for (int k = borders[b]; k < borders[b + 1]; ++k) {
          const std::size_t i = static_cast<std::size_t>(k - 14);
          if (want == 0) {
            EXPECT_EQ(0, m[i]) << "silent band";
            EXPECT_EQ(0, x[i]);
          } else {
            EXPECT_NEAR(1.0, pf(m[i], x[i]) / want, 1e-3) << "band " << b << " e " << e << (cx ? " complex" : " real");
          }
        }
      }
    }
  }
}

// Gains of a fully aliased group become one common gain (the group's
// energy-weighted mean); the energy-weighted sum of the gains is kept; a
// subband with a sinusoid or without aliased neighbours keeps its gain.
TEST(SbrdecEnergy, AliasReductionOfTheRealMode) {
  constexpr int M = 10;
  std::array<std::int32_t, M> degree{}, gm{}, ge{}, em{}, ee{};
  std::array<std::uint8_t, M> no_sine{};
  no_sine.fill(1);
  for (int k = 0; k < M; ++k) {
    gm[static_cast<std::size_t>(k)] = 0x40000000 + k * 0x3000000;
    ge[static_cast<std::size_t>(k)] = 2 - k % 3;
    em[static_cast<std::size_t>(k)] = 0x50000000 - k * 0x2000000;
    ee[static_cast<std::size_t>(k)] = 10 + k % 4;
  }
  // Subbands 2..4 aliased (k = 1..3 qualify: group 1..4), 7 has a sinusoid.
  degree[2] = degree[3] = degree[4] = 0x7FFFFFFF;
  degree[8] = 0x7FFFFFFF;
  no_sine[7] = 0;
  const auto g0 = gm;
  const auto e0 = ge;
  sbr_alias_reduce(degree.data(), gm.data(), ge.data(), em.data(), ee.data(), no_sine.data(), M);
  double s1 = 0, s2 = 0, s2_after = 0;
  for (int k = 1; k < 5; ++k) {
    const double en = pf(em[static_cast<std::size_t>(k)], ee[static_cast<std::size_t>(k)]);
    s1 += en;
    s2 += en * pf(g0[static_cast<std::size_t>(k)], e0[static_cast<std::size_t>(k)]);
    s2_after += en * pf(gm[static_cast<std::size_t>(k)], ge[static_cast<std::size_t>(k)]);
  }
  for (int k = 1; k < 5; ++k) {
    // d = max(degree[k], degree[k + 1]) is full for all four.
    EXPECT_NEAR(1.0, pf(gm[static_cast<std::size_t>(k)], ge[static_cast<std::size_t>(k)]) / (s2 / s1), 1e-2) << k;
  }
  EXPECT_NEAR(1.0, s2_after / s2, 1e-2);
  for (int k : {0, 5, 6, 7, 8, 9}) {
    EXPECT_EQ(g0[static_cast<std::size_t>(k)], gm[static_cast<std::size_t>(k)]) << k;
    EXPECT_EQ(e0[static_cast<std::size_t>(k)], ge[static_cast<std::size_t>(k)]) << k;
  }
}

}  // namespace
