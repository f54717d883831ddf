// Filter bank: inverse MDCT (a DCT-IV on a half-length complex FFT in block
// floating point), windowing with the sine or KBD slopes and overlap-add with
// the previous frame's second half.
#include <algorithm>
#include <cstring>

#include "aacdec_internal.h"
#include "codec/codec.h"

using codec::add_sat;
using codec::double_sat;
using codec::mul_hi;
using codec::sat32;

namespace {

constexpr std::int32_t kTop = 1 << 30;
// A butterfly with a complex twiddle reaches 1 + sqrt(2) times its inputs:
// the stages after the second halve from three quarters of the top bit on,
// so no sum saturates (from the top bit itself, a peak could).
constexpr std::int32_t kTwiddleLimit = 3 << 28;

// The unfolded block holds negated values; the most negative one saturates.
std::int32_t neg(std::int32_t v) { return v == codec::kMin32 ? codec::kMax32 : -v; }

bool reached(const std::int32_t* x, int count, std::int32_t limit) {
  for (int i = 0; i < count; ++i)
    if (x[i] >= limit || x[i] <= -limit) return true;
  return false;
}

void bitreverse(std::int32_t* x, int m) {
  for (int i = 1, j = 0; i < m; ++i) {
    int bit = m >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(x[2 * i], x[2 * j]);
      std::swap(x[2 * i + 1], x[2 * j + 1]);
    }
  }
}

std::int32_t half_sum(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(a) + b) >> 1);
}

// Forward FFT of m complex values; returns the halvings and whether the last
// stage's outputs reached the top bit.
int fft_bfp(std::int32_t* x, int m, bool* top) {
  const aacdec_tables_t& t = aacdec_tables();
  bitreverse(x, m);
  int h = 0;
  // Stage 1: always halved.
  for (int i = 0; i < m; i += 2) {
    std::int32_t* a = x + 2 * i;
    std::int32_t* b = a + 2;
    const std::int32_t ar = a[0], ai = a[1], br = b[0], bi = b[1];
    a[0] = half_sum(ar, br);
    a[1] = half_sum(ai, bi);
    b[0] = half_sum(ar, -br);
    b[1] = half_sum(ai, -bi);
  }
  ++h;
  bool flag = reached(x, 2 * m, kTop);
  for (int len = 2; len < m; len *= 2) {
    const bool halve = flag;
    if (halve) ++h;
    const int step = 256 / len;
    for (int i = 0; i < m; i += 2 * len) {
      for (int j = 0; j < len; ++j) {
        std::int32_t* a = x + 2 * (i + j);
        std::int32_t* b = x + 2 * (i + j + len);
        std::int32_t tr, ti;  // b x e^(-2 pi i j / 2len), halved
        if (len == 2 && j == 1) {
          tr = b[1] >> 1;
          ti = -(b[0] >> 1);
        } else if (j == 0) {
          tr = b[0] >> 1;
          ti = b[1] >> 1;
        } else {
          const std::int32_t c = t.twiddle[j * step][0], s = t.twiddle[j * step][1];
          tr = add_sat(mul_hi(b[0], c), mul_hi(b[1], s));
          ti = sat32(static_cast<std::int64_t>(mul_hi(b[1], c)) - mul_hi(b[0], s));
        }
        const std::int32_t ar = a[0], ai = a[1];
        if (halve) {
          a[0] = add_sat(ar >> 1, tr);
          a[1] = add_sat(ai >> 1, ti);
          b[0] = sat32(static_cast<std::int64_t>(ar >> 1) - tr);
          b[1] = sat32(static_cast<std::int64_t>(ai >> 1) - ti);
        } else {
          a[0] = add_sat(ar, double_sat(tr));
          a[1] = add_sat(ai, double_sat(ti));
          b[0] = sat32(static_cast<std::int64_t>(ar) - double_sat(tr));
          b[1] = sat32(static_cast<std::int64_t>(ai) - double_sat(ti));
        }
      }
    }
    flag = reached(x, 2 * m, 2 * len < m ? kTwiddleLimit : kTop);
  }
  *top = reached(x, 2 * m, kTop);
  return h;
}

std::int32_t prod(std::int32_t sample, std::int32_t w) { return double_sat(mul_hi(sample, w)); }

// Second half of the previous block, windowed, at output sample k.
std::int32_t previous_part(const aacdec_fb_state_t* fb, int k) {
  const std::int32_t* ov = fb->overlap;
  const std::int32_t* wl = fb->window[fb->prev_shape];
  const std::int32_t* ws = fb->window[fb->prev_shape + 2];
  if (fb->prev_sequence == EIGHT_SHORT) {
    if (k < 448) return ov[k];
    if (k >= 576) return 0;
    const int j = k - 448;
    const int n = j < 64 ? 63 - j : j - 64;
    return prod(neg(ov[448 + n]), ws[127 - j]);
  }
  const std::int32_t y = k < 512 ? neg(ov[511 - k]) : neg(ov[k - 512]);
  if (fb->prev_sequence == LONG_START) {
    if (k < 448) return y;
    if (k >= 576) return 0;
    return prod(y, ws[127 - (k - 448)]);
  }
  return prod(y, wl[1023 - k]);
}

void scale(std::int32_t* z, int n, int b) {
  for (int i = 0; i < n; ++i) z[i] = aacdec_shift(z[i], -b);
}

}  // namespace

// The returned exponent counts the halvings alone: with the scaling constants
// 26 (long) and 23 (short) it puts the output at the standard's level, 2/N
// times the DCT-IV (checked against a double reference and ffmpeg's decode).
int aacdec_imdct(std::int32_t* x, int n) {
  const aacdec_tables_t& t = aacdec_tables();
  const std::int32_t* w = n == 1024 ? t.long_sine : t.short_sine;
  int h = 0;
  for (int k = 0; k < n / 4; ++k) {
    const std::int32_t a = x[2 * k], b = x[n - 1 - 2 * k], c = x[2 * k + 1], d = x[n - 2 - 2 * k];
    x[2 * k] = add_sat(mul_hi(b, w[2 * k]), mul_hi(a, w[n - 1 - 2 * k]));
    x[2 * k + 1] = sat32(static_cast<std::int64_t>(mul_hi(b, w[n - 1 - 2 * k])) - mul_hi(a, w[2 * k]));
    x[n - 2 - 2 * k] = add_sat(mul_hi(c, w[n - 2 - 2 * k]), mul_hi(d, w[2 * k + 1]));
    x[n - 1 - 2 * k] = sat32(static_cast<std::int64_t>(mul_hi(c, w[2 * k + 1])) - mul_hi(d, w[n - 2 - 2 * k]));
  }
  ++h;
  bool top = false;
  h += fft_bfp(x, n / 2, &top);
  const int stride = 1024 / n;
  for (int k = 0; k < n / 4; ++k) {
    const std::int32_t s = t.rot[k * stride][0], c = t.rot[k * stride][1];
    const std::int32_t s1 = t.rot[(k + 1) * stride][0], c1 = t.rot[(k + 1) * stride][1];
    const std::int32_t u = x[2 * k], v = x[2 * k + 1], p = x[n - 1 - 2 * k], q = x[n - 2 - 2 * k];
    std::int32_t r0 = add_sat(mul_hi(u, c), mul_hi(v, s));
    std::int32_t r1 = sat32(static_cast<std::int64_t>(mul_hi(u, s)) - mul_hi(v, c));
    std::int32_t r2 = add_sat(mul_hi(p, c1), mul_hi(q, s1));
    std::int32_t r3 = sat32(static_cast<std::int64_t>(mul_hi(q, c1)) - mul_hi(p, s1));
    if (!top) {
      r0 = double_sat(r0);
      r1 = double_sat(r1);
      r2 = double_sat(r2);
      r3 = double_sat(r3);
    }
    x[2 * k] = r0;
    x[n - 1 - 2 * k] = r1;
    x[n - 2 - 2 * k] = r2;
    x[2 * k + 1] = r3;
  }
  if (top) ++h;
  return h;
}

void aacdec_fb_open(aacdec_fb_state_t* fb, std::int32_t* overlap) {
  const aacdec_tables_t& t = aacdec_tables();
  fb->window[0] = t.long_sine;
  fb->window[1] = t.long_kbd;
  fb->window[2] = t.short_sine;
  fb->window[3] = t.short_kbd;
  fb->overlap = overlap;
  std::memset(overlap, 0, 512 * sizeof(std::int32_t));
  fb->prev_shape = 0;
  fb->prev_sequence = ONLY_LONG;
}

void aacdec_filterbank(aacdec_fb_state_t* fb, aacdec_ics_t* ch, std::int32_t* out) {
  const int seq = ch->info.window_sequence;
  const int shape = ch->info.window_shape & 1;
  std::int32_t* z = ch->spec;
  std::int32_t* ov = fb->overlap;
  for (int k = 0; k < 1024; ++k) out[k] = previous_part(fb, k);
  const std::int32_t* ws_prev = fb->window[fb->prev_shape + 2];
  if (seq != EIGHT_SHORT) {
    const int e = aacdec_imdct(z, 1024);
    scale(z, 1024, ch->win_exp[0] + e - 26);
    const std::int32_t* wl = fb->window[fb->prev_shape];
    for (int k = 0; k < 1024; ++k) {
      const std::int32_t y = k < 512 ? z[512 + k] : neg(z[1535 - k]);
      std::int32_t v;
      if (seq == LONG_STOP) {
        v = k < 448 ? 0 : (k < 576 ? prod(y, ws_prev[k - 448]) : y);
      } else {
        v = prod(y, wl[k]);
      }
      out[k] = add_sat(out[k], v);
    }
    std::memcpy(ov, z, 512 * sizeof(std::int32_t));
  } else {
    std::memset(ov, 0, 448 * sizeof(std::int32_t));
    const std::int32_t* ws_cur = fb->window[shape + 2];
    for (int w = 0; w < 8; ++w) {
      std::int32_t* zw = z + 128 * w;
      const int e = aacdec_imdct(zw, 128);
      scale(zw, 128, ch->win_exp[w] + e - 23);
      const std::int32_t* rise = w == 0 ? ws_prev : ws_cur;
      for (int j = 0; j < 256; ++j) {
        const int t = 448 + 128 * w + j;
        if (t >= 1472) break;
        std::int32_t y;
        if (j < 64) {
          y = zw[64 + j];
        } else if (j < 192) {
          y = neg(zw[191 - j]);
        } else {
          y = neg(zw[j - 192]);
        }
        const std::int32_t v = j < 128 ? prod(y, rise[j]) : prod(y, ws_cur[255 - j]);
        if (t < 1024) {
          out[t] = add_sat(out[t], v);
        } else {
          ov[t - 1024] = add_sat(ov[t - 1024], v);
        }
      }
    }
    std::memcpy(ov + 448, z + 7 * 128, 64 * sizeof(std::int32_t));
  }
  fb->prev_shape = static_cast<std::uint8_t>(shape);
  fb->prev_sequence = static_cast<std::uint8_t>(seq);
}
