/*
 * Turns an 8-bit 4:2:0 scene into 12-bit linear RGB and then back to 8-bit 4:2:0, using colour
 * settings decoded from command records. The setters store gains, matrices and curves with flags
 * for those in use. linear() applies light, black level and gains, and output() applies colour
 * matrix, tone curve and YUV conversion. linear() returns a reference into a memo it keeps in the
 * object, so a later call with other input overwrites that picture, and calls on one object must
 * not overlap.
 */
#include "dspm/develop.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "dspm/le.h"

namespace dspm {

namespace {

template <std::size_t N>
bool all_zero(const std::array<std::int16_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::int16_t v) { return v == 0; });
}

// A 13-bit two's complement coefficient as the firmware packs it.
std::int16_t coef13(std::uint16_t v) {
  v &= 0x1fffu;
  // Bit 12 is the sign: 0x0fff gives 4095, 0x1000 gives -4096 and 0x1fff gives -1.
  return static_cast<std::int16_t>(v >= 0x1000u ? static_cast<int>(v) - 0x2000 : static_cast<int>(v));
}

}  // namespace

void Develop::rgb_gain(const std::uint8_t* rec) {
  // Gains are Q16, so 65536 is 1.0. The word at offset 12 is skipped, as wb_words() skips its
  // third word.
  wb[0] = get32(rec + 4);
  wb[1] = get32(rec + 8);
  wb[2] = get32(rec + 16);
}

void Develop::wb_words(const std::uint32_t* w4) {
  // Keeping the earlier gains here avoids a black picture. A single zero among the three is still
  // taken as a gain.
  if (w4[0] == 0 && w4[1] == 0 && w4[3] == 0) return;  // nothing written yet
  wb[0] = w4[0];
  wb[1] = w4[1];
  wb[2] = w4[3];
}

void Develop::rgb_to_rgb(const std::uint8_t* rec) {
  for (std::size_t i = 0; i < cc.size(); ++i) cc[i] = static_cast<std::int16_t>(get16(rec + 4 + 2 * i));
  // An all-zero matrix counts as none, and output() then passes the RGB through instead of
  // multiplying it to black.
  cc_set = !all_zero(cc);
}

void Develop::rgb_to_yuv(const std::uint8_t* rec) {
  for (std::size_t i = 0; i < yuv.size(); ++i) yuv[i] = coef13(get16(rec + 4 + 2 * i));
  // The nine coefficients end at 0x15, so the three offsets follow directly. They are full 16-bit
  // signed values, not 13-bit ones.
  for (std::size_t i = 0; i < 3; ++i) yuv_off[i] = static_cast<std::int16_t>(get16(rec + 0x16 + 2 * i));
  yuv_set = !all_zero(yuv);
}

void Develop::tone_curve(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b) {
  const std::uint8_t* src[3] = {r, g, b};
  bool any = false;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) {
      // A null source fills its channel with zeros. One nonzero entry in any channel switches the
      // curve on for all three.
      tone[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = src[c] ? get16(src[c] + 2 * i) : 0;
      any = any || tone[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] != 0;
    }
  tone_set = any;
}

// Mean of 1 + depth * cos(w * t) over the exposure that ends at t_end, with the light pulsing at
// twice hz. At 50 Hz, an exposure of 0.01 s spans one whole pulse and gives 1.
double flicker_factor(double hz, double depth, double t_end, double exposure) {
  const double w = 4 * std::numbers::pi * hz;
  // For a vanishing exposure the mean becomes the value at t_end; this also avoids dividing by
  // zero.
  if (exposure * w < 1e-9) return 1 + depth * std::cos(w * t_end);
  return 1 + depth * (std::sin(w * t_end) - std::sin(w * (t_end - exposure))) / (w * exposure);
}

const std::vector<std::uint16_t>& Develop::linear(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                                  int w, int h) const {
  // ev counts in stops: each added 1 doubles the light.
  const double light = std::exp2(ev) * (sensor_factor ? sensor_factor() : 1.0);
  const int cw = w / 2;
  std::vector<double> rows(static_cast<std::size_t>(h));
  for (int r = 0; r < h; ++r) rows[static_cast<std::size_t>(r)] = light * (row_factor ? row_factor(r, h) : 1.0);
  const std::size_t luma = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // An odd height needs one more chroma row, because row r reads chroma row r / 2.
  const std::size_t chroma = static_cast<std::size_t>(cw) * static_cast<std::size_t>((h + 1) / 2);
  // The sizes must be compared first, since they guarantee that memo_.scene is long enough for the
  // std::equal calls. Changes of ev or of either light factor show up in rows.
  if (memo_.w == w && memo_.h == h && memo_.wb == wb && memo_.rows == rows &&
      std::equal(y, y + luma, memo_.scene.begin()) &&
      std::equal(u, u + chroma, memo_.scene.begin() + static_cast<std::ptrdiff_t>(luma)) &&
      std::equal(v, v + chroma, memo_.scene.begin() + static_cast<std::ptrdiff_t>(luma + chroma)))
    return memo_.rgb;
  memo_.w = w;
  memo_.h = h;
  memo_.wb = wb;
  memo_.scene.assign(y, y + luma);
  memo_.scene.insert(memo_.scene.end(), u, u + chroma);
  memo_.scene.insert(memo_.scene.end(), v, v + chroma);
  std::vector<std::uint16_t>& rgb = memo_.rgb;
  rgb.resize(luma * 3);
  // Per channel and colour value: the raw sample, the black level off, the
  // DSP's gain (Q16) on; one table a row (the light may differ by row).
  std::array<std::array<std::uint16_t, 256>, 3> lut{};
  // No light of zero or more equals -1, so row 0 fills the tables.
  double last = -1;
  for (int r = 0; r < h; ++r) {
    const double lr = rows[static_cast<std::size_t>(r)];
    if (lr != last) {
      last = lr;
      for (int c = 0; c < 3; ++c)
        for (int col = 0; col < 256; ++col) {
          // The sample saturates at 4095 before the gain, as a sensor clips. With light and native
          // factor 1, colour value 100 lies 1600 above black, and a gain of 131072 makes that
          // 3200.
          const double raw = std::min(4095.0, std::floor(kBlack + col * 16.0 * lr * kNative[c]));
          const double dev = (raw - kBlack) * static_cast<double>(wb[static_cast<std::size_t>(c)]) / 65536.0;
          lut[static_cast<std::size_t>(c)][static_cast<std::size_t>(col)] =
              static_cast<std::uint16_t>(std::clamp(dev, 0.0, 4095.0));
        }
    }
    const std::uint8_t* yr = y + static_cast<std::ptrdiff_t>(r) * w;
    const std::uint8_t* ur = u + static_cast<std::ptrdiff_t>(r / 2) * cw;
    const std::uint8_t* vr = v + static_cast<std::ptrdiff_t>(r / 2) * cw;
    std::uint16_t* out = rgb.data() + static_cast<std::ptrdiff_t>(r) * w * 3;
    for (int x = 0; x < w; ++x) {
      // With an odd width the last pixel reuses the last chroma sample: for w = 5, x = 4 reads
      // index 1.
      const int Y = yr[x], U = ur[std::min(x / 2, cw - 1)] - 128, V = vr[std::min(x / 2, cw - 1)] - 128;
      // Full-range BT.601 in 1024ths. Y = 100 and V = 50 give red 100 + 70 = 170; the clamp keeps
      // the table index in range.
      out[3 * x] = lut[0][static_cast<std::size_t>(std::clamp(Y + ((1436 * V) >> 10), 0, 255))];
      out[3 * x + 1] = lut[1][static_cast<std::size_t>(std::clamp(Y - ((352 * U + 731 * V) >> 10), 0, 255))];
      out[3 * x + 2] = lut[2][static_cast<std::size_t>(std::clamp(Y + ((1815 * U) >> 10), 0, 255))];
    }
  }
  // Moved only now, because the loop above still reads rows.
  memo_.rows = std::move(rows);
  return rgb;
}

void Develop::output(const std::vector<std::uint16_t>& rgb, int w, int h, std::uint8_t* y, std::uint8_t* u,
                     std::uint8_t* v) const {
  const int cw = w / 2, ch = h / 2;
  // To 8 bits, through the curve when there is one, per 12-bit value: in
  // 64ths, which hold every value the curve gives exactly, so the colour
  // matrix below is whole-number arithmetic (a 1080p frame a picture).
  std::vector<std::int32_t> curve(3 * 4096);
  for (int c = 0; c < 3; ++c)
    for (int q = 0; q < 4096; ++q) {
      // Without a curve, q / 16 in 64ths is 4 * q.
      std::int32_t e64 = 4 * q;
      if (tone_set) {
        const auto& t = tone[static_cast<std::size_t>(c)];
        // Capping k at 254 keeps k + 1 inside the table. At q = 4095 frac is 31, so the weights
        // are -15 and 31, still summing to 16.
        const int k = std::min(q >> 4, 254), frac = q - 16 * k;
        // (past the last entry the line goes on, and may fall below zero)
        e64 = std::clamp(t[static_cast<std::size_t>(k)] * (16 - frac) + t[static_cast<std::size_t>(k + 1)] * frac, 0,
                         1023 * 16);
      }
      curve[static_cast<std::size_t>(c * 4096 + q)] = e64;
    }
  // lround(s / 65536): halves away from zero.
  const auto round16 = [](std::int64_t s) {
    // A plain shift rounds negative halves upwards: -32768 would give 0 instead of -1.
    return static_cast<int>(s >= 0 ? (s + 32768) >> 16 : -((-s + 32768) >> 16));
  };
  // Each chroma sample is the mean of its 2 x 2 pixels: sums of a row pair.
  std::vector<int> su(static_cast<std::size_t>(cw)), sv(su.size());
  // A pixel like the one before it (a scene scaled up, a flat patch) gives
  // what that one gave.
  int last[3] = {-1, -1, -1}, Y = 0, U = 0, V = 0;
  for (int r = 0; r < h; ++r) {
    // The last row of an odd height has no partner and adds no chroma.
    const bool chroma_row = r < 2 * ch;
    const auto accumulate = [&, r](int x, int uv_u, int uv_v) {
      const std::size_t cx = static_cast<std::size_t>(x / 2);
      // The top left pixel of each block restarts its sum, so the buffers need no clearing between
      // row pairs.
      const bool first = r % 2 == 0 && x % 2 == 0;
      su[cx] = (first ? 0 : su[cx]) + std::clamp(uv_u, 0, 255);
      sv[cx] = (first ? 0 : sv[cx]) + std::clamp(uv_v, 0, 255);
    };
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      int p[3] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
      if (p[0] == last[0] && p[1] == last[1] && p[2] == last[2]) {
        y[i] = static_cast<std::uint8_t>(std::clamp(Y, 0, 255));
        // A repeated pixel must still add its share, or the block's mean would be too low.
        if (chroma_row && x < 2 * cw) accumulate(x, U, V);
        continue;
      }
      // Saved before the matrix changes p, because the comparison above is with unconverted input.
      std::copy(p, p + 3, last);
      if (cc_set) {
        int q[3];
        // Here 1024 is 1.0. Results go to q so that each row reads the original p, and the clamp
        // keeps them valid as curve indices.
        for (int c = 0; c < 3; ++c)
          q[c] = std::clamp((cc[3 * c] * p[0] + cc[3 * c + 1] * p[1] + cc[3 * c + 2] * p[2]) / 1024, 0, 4095);
        std::copy(q, q + 3, p);
      }
      const std::int64_t e0 = curve[static_cast<std::size_t>(p[0])], e1 = curve[static_cast<std::size_t>(4096 + p[1])],
                         e2 = curve[static_cast<std::size_t>(8192 + p[2])];
      if (yuv_set) {
        // 64ths times 1024ths give 65536ths: a coefficient of 1024 with e0 = 6400 yields 100.
        Y = round16(yuv[0] * e0 + yuv[1] * e1 + yuv[2] * e2) + yuv_off[0];
        U = round16(yuv[3] * e0 + yuv[4] * e1 + yuv[5] * e2) + yuv_off[1];
        V = round16(yuv[6] * e0 + yuv[7] * e1 + yuv[8] * e2) + yuv_off[2];
      } else {
        // Full-range BT.601, the inverse of the scene's conversion.
        const double e[3] = {static_cast<double>(e0) / 64.0, static_cast<double>(e1) / 64.0,
                             static_cast<double>(e2) / 64.0};
        Y = static_cast<int>(std::lround(0.299 * e[0] + 0.587 * e[1] + 0.114 * e[2]));
        U = static_cast<int>(std::lround(128 + 0.564 * (e[2] - (0.299 * e[0] + 0.587 * e[1] + 0.114 * e[2]))));
        V = static_cast<int>(std::lround(128 + 0.713 * (e[0] - (0.299 * e[0] + 0.587 * e[1] + 0.114 * e[2]))));
      }
      y[i] = static_cast<std::uint8_t>(std::clamp(Y, 0, 255));
      if (chroma_row && x < 2 * cw) accumulate(x, U, V);
    }
    if (chroma_row && r % 2 == 1)
      for (int x = 0; x < cw; ++x) {
        // Adding 2 rounds the mean of four to nearest: a sum of 10 gives 3.
        u[static_cast<std::ptrdiff_t>(r / 2) * cw + x] = static_cast<std::uint8_t>((su[static_cast<std::size_t>(x)] + 2) / 4);
        v[static_cast<std::ptrdiff_t>(r / 2) * cw + x] = static_cast<std::uint8_t>((sv[static_cast<std::size_t>(x)] + 2) / 4);
      }
  }
}

}  // namespace dspm
