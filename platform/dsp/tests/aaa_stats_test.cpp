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
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tree_paths.h"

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
        int Y = p.y[py * p.w + px];
        const int U = p.u[(py / 2) * (p.w / 2) + px / 2] - 128, V = p.v[(py / 2) * (p.w / 2) + px / 2] - 128;
        int R = c8(Y + ((1436 * V) >> 10)), G = c8(Y - ((352 * U + 731 * V) >> 10)), B = c8(Y + ((1815 * U) >> 10));
        if (p.rgb12 != nullptr) {
          const std::uint16_t* l = p.rgb12 + 3 * (static_cast<std::ptrdiff_t>(py) * p.w + px);
          R = l[0] >> 4, G = l[1] >> 4, B = l[2] >> 4;
          Y = (306 * R + 601 * G + 117 * B) >> 10;
        }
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

// Frames of recorded scenes (tools/scene_y4m.py) as the camera's statistics
// see them: the 1080p picture under the camera's own tile set-ups, scaled
// into wider and narrower windows, and the linear stage a lit scene gives.
// Each entry is the reference's, and the digest of all of them is the one
// the engine gave before its tile loop was made cheaper: the 3A sees the
// same bytes.
TEST(AaaEntry, RecordedScenesGiveTheSameBytesAsBefore) {
  const int w = 1920, h = 1080, frames = 2;
  struct Look {
    const char* what;
    int win_w, win_h;
    Tiles t;
    bool af, linear;
  };
  const Look looks[] = {
      {"1080p, 12 x 8 tiles over the window", 1920, 1080, {12, 8, 0, 0, 160, 135, 16300, 100, 6, 6, 0}, true, false},
      {"the set-up's default tiles", 1920, 1080, {12, 8, 64, 64, 64, 64, 16300, 100, 6, 6, 0}, false, false},
      {"a window wider than the picture", 2304, 1296, {12, 8, 0, 0, 192, 162, 6400, 60000, 8, 8, 2}, true, false},
      {"a window narrower than the picture", 1280, 720, {12, 8, 0, 0, 107, 90, 100, 16300, 4, 4, 0}, false, false},
      {"the linear stage of a lit scene", 1920, 1080, {12, 8, 0, 0, 160, 135, 16300, 100, 6, 6, 0}, true, true},
  };
  std::uint64_t digest = 0xcbf29ce484222325ull;
  for (const char* kind : {"patches 1.3 1 0.7", "bars"}) {
    SCOPED_TRACE(kind);
    const std::string y4m = tsup::temp_path("aaa_scene.y4m");
    int st = -1;
    const std::string said = tsup::run(tsup::python3() + " " + tsup::source_path("tools/scene_y4m.py") + " " + y4m +
                                           " " + std::to_string(w) + " " + std::to_string(h) + " " +
                                           std::to_string(frames) + " " + kind,
                                       &st);
    ASSERT_EQ(st, 0) << said;
    const std::vector<std::uint8_t> file = tsup::read_file(y4m);
    std::remove(y4m.c_str());
    const std::size_t luma = static_cast<std::size_t>(w) * h, bytes = luma * 3 / 2;
    std::size_t at = std::string(file.begin(), file.end()).find('\n') + 1;
    for (int f = 0; f < frames; ++f) {
      at += 6;  // "FRAME\n"
      ASSERT_LE(at + bytes, file.size());
      const std::uint8_t* y = file.data() + at;
      at += bytes;
      // A linear picture of 12-bit samples made from the frame's own values.
      std::vector<std::uint16_t> lin(luma * 3);
      for (std::size_t i = 0; i < luma; ++i) {
        const std::size_t c = (i / w / 2) * (w / 2) + (i % w) / 2;
        lin[3 * i] = static_cast<std::uint16_t>(y[i] * 13 + y[luma + c] % 16);
        lin[3 * i + 1] = static_cast<std::uint16_t>(y[i] * 16);
        lin[3 * i + 2] = static_cast<std::uint16_t>(y[i] * 11 + y[luma + luma / 4 + c] % 64);
      }
      for (const Look& l : looks) {
        SCOPED_TRACE(l.what);
        dspm::AaaPicture p{y, y + luma, y + luma + luma / 4, w, h, l.win_w, l.win_h};
        if (l.linear) p.rgb12 = lin.data();
        dspm::AaaSetup s = setup_of(l.t);
        std::vector<std::uint8_t> got(dspm::kAaaEntrySize);
        const std::uint32_t n = dspm::aaa_entry(s, p, got.data());
        got.resize(n);
        if (!l.af) {
          EXPECT_EQ(got, reference(l.t, p));
        }
        if (l.af) {
          // The focus tiles of the set-up's defaults, between the AE tiles
          // and the histograms.
          s.af = true;
          const std::uint16_t af[6] = {8, 5, 90, 96, 200, 180};
          for (int k = 0; k < 6; ++k) {
            s.tiles[static_cast<std::size_t>(0x1a + 2 * k)] = static_cast<std::uint8_t>(af[k]);
            s.tiles[static_cast<std::size_t>(0x1b + 2 * k)] = static_cast<std::uint8_t>(af[k] >> 8);
          }
          s.tiles[0x2a] = 7;
          got.assign(dspm::kAaaEntrySize, 0);
          got.resize(dspm::aaa_entry(s, p, got.data()));
          const std::vector<std::uint8_t> want = reference(l.t, p);
          const std::size_t ae = want.size() - 4 * 64 * 4;
          ASSERT_EQ(got.size(), want.size() + 40 * 8);
          EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(ae), got.begin()));
          EXPECT_TRUE(std::equal(want.begin() + static_cast<std::ptrdiff_t>(ae), want.end(), got.end() - 4 * 64 * 4));
        }
        for (std::uint8_t b : got) digest = (digest ^ b) * 0x100000001b3ull;
      }
    }
  }
  EXPECT_EQ(digest, 0xc266fd08f7ccf1d8ull) << std::hex << digest;
}

}  // namespace
