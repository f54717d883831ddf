// Picture helpers of the middleware: JPEG quantisation tables by quality,
// the software plane scaler, window fitting and the sensor encode size.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "mw/deps.h"
#include "mw/util.h"
#include "soc/dram.h"

namespace {

// Luminance and chrominance tables of JPEG Annex K (K.1, K.2), row order.
constexpr std::array<std::uint8_t, 64> kLuma = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint8_t, 64> kChroma = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Row-order index of the k-th coefficient in zig-zag order.
constexpr std::array<std::uint8_t, 64> zigzag() {
  std::array<std::uint8_t, 64> z{};
  int r = 0, c = 0;
  for (int k = 0; k < 64; ++k) {
    z[k] = static_cast<std::uint8_t>(r * 8 + c);
    if ((r + c) % 2 == 0) {  // moving up and right
      if (c == 7) ++r;
      else if (r == 0) ++c;
      else { --r; ++c; }
    } else {  // moving down and left
      if (r == 7) ++c;
      else if (c == 0) ++r;
      else { ++r; --c; }
    }
  }
  return z;
}

// The 128 base entries, both tables in zig-zag order.
constexpr std::array<std::uint8_t, 128> base_tables() {
  constexpr auto z = zigzag();
  std::array<std::uint8_t, 128> b{};
  for (int k = 0; k < 64; ++k) {
    b[k] = kLuma[z[k]];
    b[64 + k] = kChroma[z[k]];
  }
  return b;
}
constexpr auto kBase = base_tables();

}  // namespace

void mw_jpeg_quality_tables(std::uint8_t* out, int quality) {
  int scale;
  if (quality <= 0) scale = 5000;
  else if (quality >= 100) scale = 0;
  else if (quality >= 50) scale = 200 - 2 * quality;
  else scale = 5000 / quality;
  for (std::size_t i = 0; i < kBase.size(); ++i) {
    int v = (scale * kBase[i] + 50) / 100;
    out[i] = static_cast<std::uint8_t>(v < 1 ? 1 : (v > 255 ? 255 : v));
  }
  auto from = reinterpret_cast<std::uintptr_t>(out) & ~static_cast<std::uintptr_t>(31);
  clean_d_cache_region(reinterpret_cast<const void*>(from), 160);
}

int mw_resize_steps(std::uint32_t S, std::uint32_t T, std::int32_t* out) {
  if (S < 2 || S > 0x7fffffffu || T > 0x7fffffffu) return -1;
  const auto s = static_cast<std::int32_t>(S);
  for (std::int32_t i = 0; i < s; ++i) out[i] = 1;
  std::int32_t d = static_cast<std::int32_t>(T) - s;
  if (d == 0) return 0;
  std::array<std::int32_t, 20> periods{};
  std::size_t n = 0;
  if (s % d == 0) {
    periods[n++] = s / d;
  } else {
    // Halvings of S close in on the difference; a difference worked down to
    // 0 ends the list (it would divide by zero).
    while (n < periods.size() && d != 0 && s % d != 0) {
      std::int32_t h = s, p = d < 0 ? -1 : 1;
      while (h >= std::abs(d)) {
        h /= 2;
        p *= 2;
      }
      periods[n++] = p;
      d = d < 0 ? d + h : d - h;
      if (h == 0) break;
    }
    if (n < periods.size() && d != 0 && s % d == 0) periods[n++] = s / d;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::int32_t p = periods[k], step = std::abs(p);
    for (std::int32_t i = 0; i < s; i += step) {
      if (p > 0) {
        ++out[i];
        continue;
      }
      for (std::int32_t j = i; j < s; ++j) {
        if (out[j] != 0) {
          --out[j];
          break;
        }
      }
    }
  }
  return 0;
}

namespace {

// Step tables from kernel pool 1, released with the guard.
class Steps {
 public:
  explicit Steps(std::uint32_t n) {
    if (mw_mpl_get(MW_MPL_HEAP, &mem_, MW_MPL_NO_RAW, n * sizeof(std::int32_t)) < 0) mem_ = nullptr;
  }
  ~Steps() {
    if (mem_ != nullptr) mw_mpl_rel(MW_MPL_HEAP, mem_);
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  std::int32_t* get() const { return static_cast<std::int32_t*>(mem_); }

 private:
  void* mem_ = nullptr;
};

// Writes one window of a plane: unit u of a row is the `size`-byte group at
// byte u * stride + offset.
struct Copy {
  const std::uint8_t* src;
  std::uint8_t* dst;
  const mw_resize_rec_t& r;
  const std::int32_t* hsteps;  // per source unit
  const std::int32_t* vsteps;  // per source row
  std::uint32_t unit0;         // first source unit of the window
  std::uint32_t units;         // units in the window
  std::uint32_t stride;        // bytes per unit
  std::uint32_t offset;        // component byte
  std::uint32_t x0, y0;        // target start (bytes, rows)
  std::uint32_t last_col = 0, last_row = 0;

  void run() {
    std::uint32_t row = y0;
    last_col = x0;
    for (std::uint32_t n = 0; n < r.src_h && row < r.dst_height; ++n) {
      const std::uint8_t* in = src + static_cast<std::size_t>(r.src_y + n) * r.src_pitch;
      for (std::int32_t rep = 0; rep < vsteps[r.src_y + n] && row < r.dst_height; ++rep, ++row) {
        std::uint8_t* o = dst + static_cast<std::size_t>(row) * r.dst_pitch;
        std::uint32_t col = x0;
        for (std::uint32_t u = 0; u < units; ++u) {
          const std::uint8_t v = in[(unit0 + u) * stride + offset];
          for (std::int32_t k = 0; k < hsteps[unit0 + u] && col + offset < r.dst_pitch; ++k, col += stride)
            o[col + offset] = v;
        }
        if (col > last_col) last_col = col;
      }
    }
    last_row = row;
  }
};

std::int32_t sum(const std::int32_t* t, std::uint32_t n) {
  std::int32_t s = 0;
  for (std::uint32_t i = 0; i < n; ++i) s += t[i];
  return s;
}

}  // namespace

int mw_image_resize(void* record) {
  auto* r = static_cast<mw_resize_rec_t*>(record);
  if (r == nullptr || r->mode > 2) return -1;
  // The windows lie inside their planes; in 64 bits, so that large words
  // cannot wrap into range.
  const bool pairs = r->mode == 1;
  const std::uint64_t sx = pairs ? r->src_x / 2 * 2 : r->src_x, sw = pairs ? r->src_w / 2 * 2 : r->src_w;
  const std::uint64_t tx = pairs ? r->dst_x / 2 * 2 : r->dst_x, tw = pairs ? r->dst_w / 2 * 2 : r->dst_w;
  if (sx + sw > r->src_pitch || std::uint64_t{r->src_y} + r->src_h > r->src_height) return -1;
  if (tx + tw > r->dst_pitch || std::uint64_t{r->dst_y} + r->dst_h > r->dst_height) return -1;
  if ((pairs ? sw / 2 : sw) < 2 || r->src_h < 2) return -1;
  if (std::uint64_t{r->src_pitch} * r->src_height > soc::kDramSize ||
      std::uint64_t{r->dst_pitch} * r->dst_height > soc::kDramSize)
    return -1;
  const auto* src = static_cast<const std::uint8_t*>(dram_span(r->src_base, r->src_pitch * r->src_height));
  auto* dst = static_cast<std::uint8_t*>(dram_span(r->dst_base, r->dst_pitch * r->dst_height));

  // Horizontal table: per byte (modes 0, 2) or per pair (mode 1).
  const std::uint32_t hs = static_cast<std::uint32_t>(sx + sw), ht = static_cast<std::uint32_t>(tx + tw);
  const std::uint32_t vs = r->src_y + r->src_h, vt = r->dst_y + r->dst_h;
  Steps hsteps(hs), vsteps(vs);
  if (hsteps.get() == nullptr || vsteps.get() == nullptr) return -1;
  std::int32_t* h = hsteps.get();
  int bad = 0;
  switch (r->mode) {
    case 0:
      // Decided per byte pair, given to both bytes; a last odd byte is
      // not produced.
      bad = hs / 2 < 2 ? -1 : mw_resize_steps(hs / 2, ht / 2, h);
      if (bad == 0) {
        if (hs % 2 != 0) h[hs - 1] = 0;
        for (std::uint32_t i = hs / 2; i-- > 0;) h[2 * i] = h[2 * i + 1] = h[i];
      }
      break;
    case 1: bad = mw_resize_steps(hs / 2, ht / 2, h); break;
    default: bad = mw_resize_steps(hs, ht, h); break;
  }
  if (bad != 0 || mw_resize_steps(vs, vt, vsteps.get()) != 0) return -1;

  const std::uint32_t y0 = static_cast<std::uint32_t>(sum(vsteps.get(), r->src_y));
  if (r->mode == 1) {  // its one caller never asks for the report here
    const std::uint32_t x0 = 2 * static_cast<std::uint32_t>(sum(h, static_cast<std::uint32_t>(sx / 2)));
    for (std::uint32_t c = 0; c < 2; ++c) {
      Copy cp{src, dst, *r, h, vsteps.get(), static_cast<std::uint32_t>(sx / 2), static_cast<std::uint32_t>(sw / 2), 2, c, x0, y0};
      cp.run();
    }
    return 0;
  }
  const std::uint32_t x0 = static_cast<std::uint32_t>(sum(h, static_cast<std::uint32_t>(sx)));
  Copy cp{src, dst, *r, h, vsteps.get(), static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sw), 1, 0, x0, y0};
  cp.run();
  if (r->report != 0) {
    r->dst_x = x0;
    r->dst_y = y0;
    r->dst_w = cp.last_col - x0;
    r->dst_h = cp.last_row - y0;
  }
  return 0;
}

int mw_fit_window(mw_fit_window_t* w) {
  if (w == nullptr) return -1;
  if (w->align == 1) {
    w->width = static_cast<std::uint16_t>((w->width + 15u) & ~15u);
    w->height = static_cast<std::uint16_t>((w->height + 15u) & ~15u);
  }
  if (w->target_kind == w->cur_kind) {
    w->x = 0;
    w->y = 0;
  } else if (w->target_kind == 2) {
    w->x = 0;
    w->y = static_cast<std::uint16_t>((w->centre_y >> 16) - w->height / 2u);
  } else {
    w->x = static_cast<std::uint16_t>((w->centre_x >> 16) - w->width / 2u);
    w->y = 0;
  }
  w->width_copy = w->width;
  w->height_copy = w->height;
  w->scale_x = 0x10000;
  w->scale_y = 0x10000;
  return 0;
}

void mw_sensor_encode_size(std::uint32_t mode, std::uint16_t mode_w, std::uint16_t mode_h, std::uint32_t core_hz,
                           std::uint16_t* width, std::uint16_t* height) {
  std::uint16_t w = mode_w, h = mode_h;
  switch (mode) {
    case 4: case 11: case 13: case 16: case 18: case 23: case 27: case 28: case 31: case 32: case 33:
      if (core_hz > 135000000u) w = 1280, h = 720;
      else w = 640, h = 480;
      break;
    case 6:
      if (core_hz > 180000000u) w = 1440, h = 1088;
      else w = 640, h = 480;
      break;
    case 7: case 12: case 15: w = 1280, h = 720; break;
    case 10: w = 1920, h = 1088; break;
    case 17: w = 848, h = 480; break;
    default: break;
  }
  *width = w;
  *height = h;
}
