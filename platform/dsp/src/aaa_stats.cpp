#include "dspm/aaa_stats.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dspm/le.h"

namespace dspm {

namespace {

std::uint16_t u16at(const std::array<std::uint8_t, 48>& t, int off) { return get16(t.data() + off); }
std::uint32_t u32at(const std::array<std::uint8_t, 48>& t, int off) { return get32(t.data() + off); }

std::uint16_t sat(std::uint64_t v, unsigned shift) {
  v = shift >= 64 ? 0 : v >> shift;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xffff));
}

// Picture position of window position wx (along an axis of n window pixels
// shown by m picture pixels).
int to_pic(int wx, int n, int m) {
  return static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(wx) * m / std::max(n, 1), m - 1));
}

}  // namespace

AaaSetup aaa_setup_of(const std::uint8_t* rec) {
  AaaSetup s;
  s.ae_awb = rec[4] != 0;
  s.hist = rec[5] != 0;
  s.af = rec[6] != 0;
  s.fifo_base = get32(rec + 8);
  s.fifo_limit = get32(rec + 12);
  std::memcpy(s.tiles.data(), rec + 0x10, s.tiles.size());
  return s;
}

std::uint32_t aaa_entry(const AaaSetup& s, const AaaPicture& p, std::uint8_t* out) {
  // AE/AWB fields from +0x10 of the command, AF from +0x2a (offsets here from +0x10).
  const int cols = u16at(s.tiles, 0), rows = u16at(s.tiles, 2);
  const int c0 = u16at(s.tiles, 4), r0 = u16at(s.tiles, 6), tw = u16at(s.tiles, 8), th = u16at(s.tiles, 10);
  const std::uint32_t pix_min = u32at(s.tiles, 12), pix_max = u32at(s.tiles, 16);
  const unsigned rgb_shift = u16at(s.tiles, 20), y_shift = u16at(s.tiles, 22), mm_shift = u16at(s.tiles, 24);
  const int n = std::min(cols * rows, kAaaMaxTiles);
  std::array<std::array<std::uint32_t, 64>, 4> hist{};
  // The picture column of each window column, once per entry rather than a
  // division per pixel.
  std::vector<int> xmap(static_cast<std::size_t>(std::max(p.win_w, 0)));
  for (int wx = 0; wx < p.win_w; ++wx) xmap[static_cast<std::size_t>(wx)] = to_pic(wx, p.win_w, p.w);
  // Its chroma column too.
  std::vector<int> cmap(xmap.size());
  for (std::size_t i = 0; i < xmap.size(); ++i) cmap[i] = xmap[i] / 2;
  std::uint32_t at = 0;
  const std::uint16_t* lin = p.rgb12;
  for (int t = 0; t < n; ++t) {
    const int tc = t % cols, tr = t / cols;
    std::uint64_t sum[4] = {};  // G, R, Y, B
    std::uint64_t below = 0, above = 0;
    // The tile's columns inside the window.
    const int x0 = c0 + tc * tw;
    const int x1 = std::min(x0 + std::max(tw, 0), p.win_w);
    for (int yy = 0; yy < th; ++yy) {
      const int wy = r0 + tr * th + yy;
      if (wy >= p.win_h) break;
      const int py = to_pic(wy, p.win_h, p.h);
      const std::uint8_t* yrow = p.y + static_cast<std::ptrdiff_t>(py) * p.w;
      const std::ptrdiff_t crow = static_cast<std::ptrdiff_t>(py / 2) * (p.w / 2);
      const std::uint8_t* urow = p.u + crow;
      const std::uint8_t* vrow = p.v + crow;
      // Per-row partial sums fit 32 bits (a row is at most 65535 pixels).
      std::uint32_t sg = 0, sr = 0, sy = 0, sb = 0, lo = 0, hi = 0;
      for (int wx = x0; wx < x1; ++wx) {
        const std::size_t i = static_cast<std::size_t>(wx);
        int Y, r, g, b;
        if (lin != nullptr) {
          const std::uint16_t* px = lin + static_cast<std::ptrdiff_t>(py) * p.w * 3 + 3 * xmap[i];
          r = px[0] >> 4, g = px[1] >> 4, b = px[2] >> 4;
          Y = (306 * r + 601 * g + 117 * b) >> 10;
        } else {
          Y = yrow[xmap[i]];
          const int c = cmap[i];
          const int U = urow[c] - 128, V = vrow[c] - 128;
          // BT.601 in fixed point (1/1024).
          r = std::clamp(Y + ((1436 * V) >> 10), 0, 255);
          g = std::clamp(Y - ((352 * U + 731 * V) >> 10), 0, 255);
          b = std::clamp(Y + ((1815 * U) >> 10), 0, 255);
        }
        sg += static_cast<std::uint32_t>(g);
        sr += static_cast<std::uint32_t>(r);
        sy += static_cast<std::uint32_t>(Y);
        sb += static_cast<std::uint32_t>(b);
        const std::uint32_t l = static_cast<std::uint32_t>(Y) << 6;
        lo += l < pix_min;
        hi += l > pix_max;
        ++hist[0][Y >> 2];
        ++hist[1][r >> 2];
        ++hist[2][g >> 2];
        ++hist[3][b >> 2];
      }
      sum[0] += sg;
      sum[1] += sr;
      sum[2] += sy;
      sum[3] += sb;
      below += lo;
      above += hi;
    }
    const std::uint16_t e[6] = {sat(sum[0], rgb_shift), sat(sum[1], rgb_shift), sat(sum[2], y_shift),
                                sat(sum[3], rgb_shift), sat(below, mm_shift),   sat(above, mm_shift)};
    for (std::uint16_t v : e) {
      put16(out + at, v);
      at += 2;
    }
  }
  if (s.af) {
    const int fcols = u16at(s.tiles, 0x1a), frows = u16at(s.tiles, 0x1c);
    const int fc0 = u16at(s.tiles, 0x1e), fr0 = u16at(s.tiles, 0x20), ftw = u16at(s.tiles, 0x22),
              fth = u16at(s.tiles, 0x24);
    const unsigned fshift = u16at(s.tiles, 0x2a);
    const int nf = std::min(fcols * frows, kAaaMaxAfTiles);
    for (int t = 0; t < nf; ++t) {
      // Focus values: horizontal and vertical luma differences, the luma
      // sum and the count of pixels summed.
      std::uint64_t dx = 0, dy = 0, ys = 0, cnt = 0;
      for (int yy = 0; yy < fth; ++yy) {
        const int wy = fr0 + (t / fcols) * fth + yy;
        if (wy + 1 >= p.win_h) break;
        const int py = to_pic(wy, p.win_h, p.h), py1 = to_pic(wy + 1, p.win_h, p.h);
        for (int xx = 0; xx < ftw; ++xx) {
          const int wx = fc0 + (t % fcols) * ftw + xx;
          if (wx + 1 >= p.win_w) break;
          const int px = to_pic(wx, p.win_w, p.w), px1 = to_pic(wx + 1, p.win_w, p.w);
          const int a = p.y[static_cast<std::ptrdiff_t>(py) * p.w + px];
          dx += static_cast<std::uint64_t>(std::abs(p.y[static_cast<std::ptrdiff_t>(py) * p.w + px1] - a));
          dy += static_cast<std::uint64_t>(std::abs(p.y[static_cast<std::ptrdiff_t>(py1) * p.w + px] - a));
          ys += static_cast<std::uint64_t>(a);
          ++cnt;
        }
      }
      const std::uint16_t e[4] = {sat(dx, fshift), sat(dy, fshift), sat(ys, fshift), sat(cnt, 0)};
      for (std::uint16_t v : e) {
        put16(out + at, v);
        at += 2;
      }
    }
  }
  for (const auto& h : hist)
    for (std::uint32_t v : h) {
      put32(out + at, v);
      at += 4;
    }
  return at;
}

}  // namespace dspm
