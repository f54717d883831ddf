// The DSP model's 3A entry against a pixel-by-pixel sum of the same rules, on
// coloured pictures whose tiles run past the window and whose window is
// scaled to the picture: what the tile loop does quickly it must do exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "dspm/aaa_stats.h"

namespace {

struct Tiles {
  int cols, rows, c0, r0, tw, th;
  std::uint32_t pix_min, pix_max;
  unsigned rgb_shift, y_shift, mm_shift;
};

dspm::AaaSetup setup_of(const Tiles& t) {
  dspm::AaaSetup s;
  s.ae_awb = s.hist = true;
  auto p16 = [&](int off, unsigned v) {
    s.tiles[static_cast<std::size_t>(off)] = static_cast<std::uint8_t>(v);
    s.tiles[static_cast<std::size_t>(off) + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  p16(0, static_cast<unsigned>(t.cols));
  p16(2, static_cast<unsigned>(t.rows));
  p16(4, static_cast<unsigned>(t.c0));
  p16(6, static_cast<unsigned>(t.r0));
  p16(8, static_cast<unsigned>(t.tw));
  p16(10, static_cast<unsigned>(t.th));
  p16(12, t.pix_min & 0xffff);
  p16(14, t.pix_min >> 16);
  p16(16, t.pix_max & 0xffff);
  p16(18, t.pix_max >> 16);
  p16(20, t.rgb_shift);
  p16(22, t.y_shift);
  p16(24, t.mm_shift);
  return s;
}

// Each window pixel inside a tile: its picture pixel (scaled, clipped),
// BT.601 RGB in 1/1024 fixed point, sums shifted and held to 16 bits, the
// limit counts against luma << 6, 64-bin histograms of Y, R, G, B.
std::vector<std::uint8_t> reference(const Tiles& t, const dspm::AaaPicture& p) {
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto sat = [](std::uint64_t v, unsigned shift) { return std::min<std::uint64_t>(v >> shift, 0xffff); };
  auto pic = [](int w, int n, int m) { return std::min<int>(static_cast<int>(std::int64_t{w} * m / n), m - 1); };
  auto c8 = [](int v) { return std::clamp(v, 0, 255); };
  std::array<std::array<std::uint32_t, 64>, 4> hist{};
  for (int k = 0; k < std::min(t.cols * t.rows, 96); ++k) {
    std::uint64_t g = 0, r = 0, y = 0, b = 0, below = 0, above = 0;
    for (int wy = t.r0 + (k / t.cols) * t.th; wy < t.r0 + (k / t.cols + 1) * t.th && wy < p.win_h; ++wy)
      for (int wx = t.c0 + (k % t.cols) * t.tw; wx < t.c0 + (k % t.cols + 1) * t.tw && wx < p.win_w; ++wx) {
        const int px = pic(wx, p.win_w, p.w), py = pic(wy, p.win_h, p.h);
        const int Y = p.y[py * p.w + px];
        const int U = p.u[(py / 2) * (p.w / 2) + px / 2] - 128, V = p.v[(py / 2) * (p.w / 2) + px / 2] - 128;
        const int R = c8(Y + ((1436 * V) >> 10)), G = c8(Y - ((352 * U + 731 * V) >> 10)), B = c8(Y + ((1815 * U) >> 10));
        g += G, r += R, y += Y, b += B;
        below += (std::uint32_t(Y) << 6) < t.pix_min;
        above += (std::uint32_t(Y) << 6) > t.pix_max;
        ++hist[0][Y >> 2], ++hist[1][R >> 2], ++hist[2][G >> 2], ++hist[3][B >> 2];
      }
    for (std::uint64_t v : {sat(g, t.rgb_shift), sat(r, t.rgb_shift), sat(y, t.y_shift), sat(b, t.rgb_shift),
                            sat(below, t.mm_shift), sat(above, t.mm_shift)})
      put(v, 2);
  }
  for (const auto& h : hist)
    for (std::uint32_t v : h) put(v, 4);
  return out;
}

TEST(AaaEntry, TileSumsLimitsAndHistogramsOfAColouredPicture) {
  struct Case {
    const char* what;
    int w, h, win_w, win_h;
    Tiles t;
  };
  const Case cases[] = {
      // The last column and row of tiles run past the window.
      {"window wider than the picture", 96, 64, 150, 100, {7, 5, 3, 2, 22, 21, 3000, 12000, 2, 3, 0}},
      {"window narrower than the picture", 200, 120, 131, 77, {12, 8, 0, 1, 11, 10, 6400, 9000, 0, 1, 1}},
      // Sums saturate at 16 bits; a tile wholly outside the window is zero.
      {"saturating sums, a tile past the window", 64, 48, 64, 48, {3, 1, 0, 0, 40, 48, 0, 0xffffffff, 0, 0, 0}},
  };
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> y(static_cast<std::size_t>(c.w * c.h)), u(y.size() / 4), v(y.size() / 4);
    for (auto* plane : {&y, &u, &v})
      for (auto& px : *plane) px = static_cast<std::uint8_t>(rng());
    const dspm::AaaPicture p{y.data(), u.data(), v.data(), c.w, c.h, c.win_w, c.win_h};
    std::vector<std::uint8_t> got(dspm::kAaaEntrySize);
    const std::uint32_t n = dspm::aaa_entry(setup_of(c.t), p, got.data());
    const std::vector<std::uint8_t> want = reference(c.t, p);
    ASSERT_EQ(n, want.size());
    got.resize(n);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
