#include "dspm/aaa_stats.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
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

namespace {

// A tile's sums over a band (a row of tiles): colours, luma and the
// pixels under and over the limits.
struct Tile {
  std::uint64_t g = 0, r = 0, b = 0, y = 0, below = 0, above = 0;
};

// The Y, R, G and B histograms, twice: neighbouring pixels count into
// different copies, so that a flat area does not wait on one counter.
using Hist = std::array<std::array<std::uint32_t, 64>, 4>;

// The statistics engine's share of the host: a 1080p picture in four parts.
constexpr int kParts = 4;

// A run of window columns that show one picture column.
struct Run {
  int px, n;
};

// n window columns that show the picture columns from px on, one each.
struct Span {
  int px = 0, n = 0;
};

}  // namespace

std::uint32_t aaa_entry(const AaaSetup& s, const AaaPicture& p, std::uint8_t* out) {
  // AE/AWB fields from +0x10 of the command, AF from +0x2a (offsets here from +0x10).
  const int cols = u16at(s.tiles, 0), rows = u16at(s.tiles, 2);
  const int c0 = u16at(s.tiles, 4), r0 = u16at(s.tiles, 6), tw = u16at(s.tiles, 8), th = u16at(s.tiles, 10);
  const std::uint32_t pix_min = u32at(s.tiles, 12), pix_max = u32at(s.tiles, 16);
  const unsigned rgb_shift = u16at(s.tiles, 20), y_shift = u16at(s.tiles, 22), mm_shift = u16at(s.tiles, 24);
  const int n = std::min(cols * rows, kAaaMaxTiles);
  // Every window pixel in a tile counts once, at the picture pixel that
  // shows it. A picture pixel that shows several window pixels (a window
  // wider or taller than the picture) is read once and counted with that
  // weight; the colour of a chroma sample is worked out once per row.
  // Runs of window columns per tile column: the same in every band.
  std::vector<std::vector<Run>> runs(static_cast<std::size_t>(std::max(cols, 0)));
  int cx0 = p.win_w, cx1 = 0;  // the window columns any tile covers
  for (int tc = 0; tc < cols && tc < n; ++tc) {
    const int x0 = c0 + tc * tw;
    const int x1 = std::min(x0 + std::max(tw, 0), p.win_w);
    for (int wx = x0; wx < x1; ++wx) {
      const int px = to_pic(wx, p.win_w, p.w);
      auto& r = runs[static_cast<std::size_t>(tc)];
      if (!r.empty() && r.back().px == px) {
        ++r.back().n;
      } else {
        r.push_back({px, 1});
      }
    }
    if (x0 < x1) cx0 = std::min(cx0, x0), cx1 = std::max(cx1, x1);
  }
  // A tile column whose window columns each show the next picture column.
  std::vector<Span> spans(runs.size());
  for (std::size_t tc = 0; tc < runs.size(); ++tc) {
    const auto& r = runs[tc];
    bool one = !r.empty();
    for (std::size_t i = 0; one && i < r.size(); ++i) one = r[i].n == 1 && r[i].px == r[0].px + static_cast<int>(i);
    if (one) spans[tc] = {r[0].px, static_cast<int>(r.size())};
  }
  // The chroma columns those window columns read.
  const int ch0 = cx0 < cx1 ? to_pic(cx0, p.win_w, p.w) / 2 : 0;
  const int ch1 = cx0 < cx1 ? to_pic(cx1 - 1, p.win_w, p.w) / 2 + 1 : 0;
  const std::uint16_t* lin = p.rgb12;
  const int bands = cols > 0 ? (n + cols - 1) / cols : 0;
  // Bands [tr0, tr1): their tiles into the entry, their counts into hx.
  const auto count_bands = [&](int tr0, int tr1, std::array<Hist, 4>& hx) {
    // The colour differences of each picture column's chroma sample, and
    // a row's R, G and B as the tile loop makes them.
    const auto cols_read = static_cast<std::size_t>(2 * ch1);
    std::vector<std::int16_t> dr(cols_read), dg(cols_read), db(cols_read);
    std::vector<std::uint8_t> rr(cols_read), gg(cols_read), bb(cols_read);
    int chroma_row = -1;
    std::vector<Tile> band(static_cast<std::size_t>(std::max(cols, 0)));
    std::uint32_t at = 12u * static_cast<std::uint32_t>(tr0 * cols);
    for (int tr = tr0; tr < tr1; ++tr) {
      const int in_band = std::min(cols, n - tr * cols);
      std::fill(band.begin(), band.end(), Tile{});
      for (int yy = 0; yy < th;) {
        const int wy = r0 + tr * th + yy;
        if (wy >= p.win_h) break;
        const int py = to_pic(wy, p.win_h, p.h);
        // The window rows of this band that show the same picture row.
        std::uint32_t weight = 1;
        while (yy + static_cast<int>(weight) < th && wy + static_cast<int>(weight) < p.win_h &&
               to_pic(wy + static_cast<int>(weight), p.win_h, p.h) == py)
          ++weight;
        yy += static_cast<int>(weight);
        const std::uint8_t* yrow = p.y + static_cast<std::ptrdiff_t>(py) * p.w;
        if (lin == nullptr && py / 2 != chroma_row) {
          chroma_row = py / 2;
          const std::ptrdiff_t crow = static_cast<std::ptrdiff_t>(chroma_row) * (p.w / 2);
          for (int c = ch0; c < ch1; ++c) {
            const int U = p.u[crow + c] - 128, V = p.v[crow + c] - 128;
            // BT.601 in fixed point (1/1024).
            const auto at2 = static_cast<std::size_t>(2 * c);
            dr[at2] = dr[at2 + 1] = static_cast<std::int16_t>((1436 * V) >> 10);
            dg[at2] = dg[at2 + 1] = static_cast<std::int16_t>((352 * U + 731 * V) >> 10);
            db[at2] = db[at2 + 1] = static_cast<std::int16_t>((1815 * U) >> 10);
          }
        }
        for (int tc = 0; tc < in_band; ++tc) {
          Tile& tile = band[static_cast<std::size_t>(tc)];
          // Per-row partial sums fit 32 bits (a row is at most 65535 pixels).
          std::uint32_t sg = 0, sr = 0, sb = 0, sy = 0, below = 0, above = 0;
          const Span& one = spans[static_cast<std::size_t>(tc)];
          if (lin == nullptr && one.n > 0) {
            // Window columns one to one on picture columns: no weights. The
            // sums first (a loop the compiler does in vectors), then the counts.
            const auto x0 = static_cast<std::size_t>(one.px), x1 = x0 + static_cast<std::size_t>(one.n);
            for (std::size_t x = x0; x < x1; ++x) {
              const int Y = yrow[x];
              const int r = std::clamp(Y + dr[x], 0, 255);
              const int g = std::clamp(Y - dg[x], 0, 255);
              const int b = std::clamp(Y + db[x], 0, 255);
              rr[x] = static_cast<std::uint8_t>(r);
              gg[x] = static_cast<std::uint8_t>(g);
              bb[x] = static_cast<std::uint8_t>(b);
              sg += static_cast<std::uint32_t>(g);
              sr += static_cast<std::uint32_t>(r);
              sb += static_cast<std::uint32_t>(b);
              sy += static_cast<std::uint32_t>(Y);
              below += (static_cast<std::uint32_t>(Y) << 6) < pix_min ? 1u : 0u;
              above += (static_cast<std::uint32_t>(Y) << 6) > pix_max ? 1u : 0u;
            }
            // Eight pixels of each plane a load: the counters' stores then
            // hold up no reads of the planes.
            std::size_t x = x0;
            for (; x + 8 <= x1; x += 8) {
              std::uint64_t w[4];
              std::memcpy(&w[0], yrow + x, 8);
              std::memcpy(&w[1], rr.data() + x, 8);
              std::memcpy(&w[2], gg.data() + x, 8);
              std::memcpy(&w[3], bb.data() + x, 8);
              for (unsigned k = 0; k < 8; ++k)
                for (std::size_t c = 0; c < 4; ++c) hx[k & 3][c][(w[c] >> (8 * k + 2)) & 63] += weight;
            }
            for (; x < x1; ++x) {
              Hist& h = hx[x & 3];
              h[0][yrow[x] >> 2] += weight;
              h[1][rr[x] >> 2] += weight;
              h[2][gg[x] >> 2] += weight;
              h[3][bb[x] >> 2] += weight;
            }
          } else {
            for (const Run& run : runs[static_cast<std::size_t>(tc)]) {
              const std::uint32_t k = static_cast<std::uint32_t>(run.n) * weight;
              int Y, r, g, b;
              if (lin != nullptr) {
                const std::uint16_t* px = lin + (static_cast<std::ptrdiff_t>(py) * p.w + run.px) * 3;
                r = px[0] >> 4, g = px[1] >> 4, b = px[2] >> 4;
                Y = (306 * r + 601 * g + 117 * b) >> 10;
              } else {
                Y = yrow[run.px];
                const auto c = static_cast<std::size_t>(run.px);
                r = std::clamp(Y + dr[c], 0, 255);
                g = std::clamp(Y - dg[c], 0, 255);
                b = std::clamp(Y + db[c], 0, 255);
              }
              const auto m = static_cast<std::uint32_t>(run.n);
              sg += static_cast<std::uint32_t>(g) * m;
              sr += static_cast<std::uint32_t>(r) * m;
              sb += static_cast<std::uint32_t>(b) * m;
              sy += static_cast<std::uint32_t>(Y) * m;
              below += (static_cast<std::uint32_t>(Y) << 6) < pix_min ? m : 0u;
              above += (static_cast<std::uint32_t>(Y) << 6) > pix_max ? m : 0u;
              Hist& h = hx[0];
              h[0][static_cast<std::size_t>(Y >> 2)] += k;
              h[1][static_cast<std::size_t>(r >> 2)] += k;
              h[2][static_cast<std::size_t>(g >> 2)] += k;
              h[3][static_cast<std::size_t>(b >> 2)] += k;
            }
          }
          tile.g += std::uint64_t{sg} * weight;
          tile.r += std::uint64_t{sr} * weight;
          tile.b += std::uint64_t{sb} * weight;
          tile.y += std::uint64_t{sy} * weight;
          tile.below += std::uint64_t{below} * weight;
          tile.above += std::uint64_t{above} * weight;
        }
      }
      for (int tc = 0; tc < in_band; ++tc) {
        const Tile& tile = band[static_cast<std::size_t>(tc)];
        const std::uint16_t e[6] = {sat(tile.g, rgb_shift),     sat(tile.r, rgb_shift),     sat(tile.y, y_shift),
                                    sat(tile.b, rgb_shift),     sat(tile.below, mm_shift), sat(tile.above, mm_shift)};
        for (std::uint16_t v : e) {
          put16(out + at, v);
          at += 2;
        }
      }
    }
  };
  // The bands in parts on threads of their own: each part writes its own
  // tiles and keeps its own histograms, so the entry is the same bytes.
  const int parts = std::clamp(bands, 1, kParts);
  std::vector<std::array<Hist, 4>> hists(static_cast<std::size_t>(parts));
  std::vector<std::thread> helpers;
  for (int k = 1; k < parts; ++k) {
    const int from = bands * k / parts, to = bands * (k + 1) / parts;
    auto& hx = hists[static_cast<std::size_t>(k)];
    try {
      helpers.emplace_back([&count_bands, from, to, &hx] { count_bands(from, to, hx); });
    } catch (const std::system_error&) {
      count_bands(from, to, hx);  // no thread to be had: here, then
    }
  }
  count_bands(0, bands / parts, hists[0]);
  for (std::thread& t : helpers) t.join();
  std::uint32_t at = 12u * static_cast<std::uint32_t>(std::max(n, 0));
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
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t v = 0; v < 64; ++v) {
      std::uint32_t sum = 0;
      for (const auto& hx : hists)
        for (const Hist& h : hx) sum += h[k][v];
      put32(out + at, sum);
      at += 4;
    }
  return at;
}

}  // namespace dspm
