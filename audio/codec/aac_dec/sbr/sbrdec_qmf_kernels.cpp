// Transform steps of the SBR QMF banks: the fixed-scaled FFT, DCT-IV/DST-IV,
// the real DCT-II and DCT-III used by the low-power (real) banks, the
// analysis and synthesis kernels of both modes, and the block headroom and
// rescale of the QMF rows. Every angle used is a multiple of pi/256, so one
// table of cos and sin serves all of them.
#include <array>
#include <cstdint>
#include <utility>

#include "codec/codec.h"
#include "sbrdec_internal.h"
#include "sbrdec_kernels.h"

namespace {

using codec::mul_hi;
using codec::sat32;

constexpr long double kPi = 3.14159265358979323846264338327950288L;

constexpr long double taylor_sin(long double x) {
  long double term = x, sum = x;
  for (int i = 1; i < 30; ++i) {
    term *= -x * x / ((2 * i) * (2 * i + 1));
    sum += term;
  }
  return sum;
}

constexpr std::int32_t to_q31(long double v) {
  const long double s = v * 2147483648.0L;
  const long double r = s < 0 ? s - 0.5L : s + 0.5L;
  if (r >= 2147483647.0L) return 0x7FFFFFFF;
  return static_cast<std::int32_t>(r);
}

// sin(pi k / 256), k = 0..512; cos from the quarter-turn offset.
constexpr std::array<std::int32_t, 513> make_sin_table() {
  std::array<std::int32_t, 513> t{};
  for (int k = 0; k <= 512; ++k) {
    // Reduce to [-pi/2, pi/2] for the series.
    int r = k <= 128 ? k : (k <= 384 ? 256 - k : k - 512);
    t[static_cast<std::size_t>(k)] = to_q31(taylor_sin(kPi * r / 256.0L));
  }
  return t;
}
constexpr auto kSin = make_sin_table();

// Angles in units of pi/256, 0..256.
std::int32_t sin_pi(int k) { return kSin[static_cast<std::size_t>(k)]; }
std::int32_t cos_pi(int k) { return kSin[static_cast<std::size_t>(k + 128)]; }

std::int32_t neg_sat(std::int32_t v) { return v == codec::kMin32 ? codec::kMax32 : -v; }

int bit_reverse(int i, int bits) {
  int r = 0;
  for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
  return r;
}

// (a c + b s) >> 31, exact for operands below 2^40 against Q31 factors: the
// operands are split at bit 16 so that no product leaves 64 bits (sums of
// full-scale words reach 2^33 inside the real transforms).
std::int64_t dot_q31(std::int64_t a, std::int64_t c, std::int64_t b, std::int64_t s) {
  const std::int64_t hi = (a >> 16) * c + (b >> 16) * s;
  const std::int64_t lo = (a & 0xFFFF) * c + (b & 0xFFFF) * s;
  return (hi + (lo >> 16)) >> 15;
}

// (r + i i) turned by the angle -pi k / 256.
struct C64 {
  std::int64_t r, i;
};
C64 rot_down(std::int64_t r, std::int64_t i, int k) {
  const std::int64_t c = cos_pi(k), s = sin_pi(k);
  return {dot_q31(r, c, i, s), dot_q31(i, c, r, -s)};
}

}  // namespace

void sbr_fft(std::int32_t* x, int n) {
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  for (int i = 0; i < n; ++i) {
    const int j = bit_reverse(i, bits);
    if (j > i) {
      std::swap(x[2 * i], x[2 * j]);
      std::swap(x[2 * i + 1], x[2 * j + 1]);
    }
  }
  for (int g = 0; g < n; g += 4) {
    std::int32_t* z = x + 2 * g;
    // Quartered in 64 bits: two full-scale words sum past 32 bits.
    auto q = [](std::int64_t v) { return static_cast<std::int32_t>(v >> 2); };
    const std::int32_t t0r = q(std::int64_t{z[0]} + z[2]), t0i = q(std::int64_t{z[1]} + z[3]);
    const std::int32_t t1r = q(std::int64_t{z[0]} - z[2]), t1i = q(std::int64_t{z[1]} - z[3]);
    const std::int32_t t2r = q(std::int64_t{z[4]} + z[6]), t2i = q(std::int64_t{z[5]} + z[7]);
    const std::int32_t t3r = q(std::int64_t{z[4]} - z[6]), t3i = q(std::int64_t{z[5]} - z[7]);
    z[0] = t0r + t2r;
    z[1] = t0i + t2i;
    z[4] = t0r - t2r;
    z[5] = t0i - t2i;
    z[2] = t1r + t3i;
    z[3] = t1i - t3r;
    z[6] = t1r - t3i;
    z[7] = t1i + t3r;
  }
  for (int len = 8; len <= n; len *= 2) {
    const int half = len / 2;
    const int unit = 512 / len;  // 2 pi j / len in units of pi/256
    for (int b = 0; b < n; b += len) {
      for (int j = 0; j < half; ++j) {
        std::int32_t* a = x + 2 * (b + j);
        std::int32_t* p = x + 2 * (b + j + half);
        const std::int32_t c = cos_pi(j * unit), s = sin_pi(j * unit);
        const std::int64_t tr = std::int64_t{mul_hi(p[0], c)} + mul_hi(p[1], s);
        const std::int64_t ti = std::int64_t{mul_hi(p[1], c)} - mul_hi(p[0], s);
        const std::int64_t ar = a[0] >> 1, ai = a[1] >> 1;
        a[0] = sat32(ar + tr);
        a[1] = sat32(ai + ti);
        p[0] = sat32(ar - tr);
        p[1] = sat32(ai - ti);
      }
    }
  }
}

void sbr_dct4(std::int32_t* x, int n) {
  std::array<std::int32_t, 64> t{};
  const int h = n / 2;
  const int unit = 256 / n;  // pi / n in units of pi/256
  for (int m = 0; m < h; ++m) {
    // (x[2m] + i x[n-1-2m]) turned by -pi (4m+1) / (4n)
    const int k = (4 * m + 1) * unit / 4;
    const std::int32_t p = x[2 * m], q = x[n - 1 - 2 * m];
    const std::int32_t c = cos_pi(k), s = sin_pi(k);
    t[static_cast<std::size_t>(2 * m)] = sat32(std::int64_t{mul_hi(p, c)} + mul_hi(q, s));
    t[static_cast<std::size_t>(2 * m + 1)] = sat32(std::int64_t{mul_hi(q, c)} - mul_hi(p, s));
  }
  sbr_fft(t.data(), h);
  for (int m = 0; m < h; ++m) {
    const C64 u = rot_down(t[static_cast<std::size_t>(2 * m)], t[static_cast<std::size_t>(2 * m + 1)], m * unit);
    x[2 * m] = sat32(u.r);
    x[n - 1 - 2 * m] = sat32(-u.i);
  }
}

// DST-IV of x is the DCT-IV of x reversed with every odd output negated.
void sbr_dst4(std::int32_t* x, int n) {
  for (int i = 0; i < n / 2; ++i) std::swap(x[i], x[n - 1 - i]);
  sbr_dct4(x, n);
  for (int k = 1; k < n; k += 2) x[k] = neg_sat(x[k]);
}

void sbr_real_dct(std::int32_t* x, int n) {
  std::array<std::int32_t, 64> z{};
  const int h = n / 2;
  // Even inputs in order, odd ones reversed, paired as complex values, with
  // a guard bit: the FFT of full-scale words would leave 32 bits.
  for (int i = 0; i < h; ++i) {
    const int a = 2 * i, b = 2 * i + 1;  // positions in the reordered sequence
    z[static_cast<std::size_t>(a)] = (a < h ? x[2 * a] : x[2 * (n - 1 - a) + 1]) >> 1;
    z[static_cast<std::size_t>(b)] = (b < h ? x[2 * b] : x[2 * (n - 1 - b) + 1]) >> 1;
  }
  sbr_fft(z.data(), h);
  std::array<std::int32_t, 64> y{};
  const int unit = 512 / n;  // 2 pi k / n in units of pi/256
  for (int k = 1; k < h; ++k) {
    const std::int64_t zr = z[static_cast<std::size_t>(2 * k)], zi = z[static_cast<std::size_t>(2 * k + 1)];
    const std::int64_t cr = z[static_cast<std::size_t>(2 * (h - k))], ci = -z[static_cast<std::size_t>(2 * (h - k) + 1)];
    const std::int64_t ar = (zr + cr) / 2, ai = (zi + ci) / 2;
    const std::int64_t br = (zi - ci) / 2, bi = -(zr - cr) / 2;  // (z - conj) / 2i
    const C64 rb = rot_down(br, bi, k * unit);
    const C64 w = rot_down(ar + rb.r, ai + rb.i, k * unit / 4);
    y[static_cast<std::size_t>(k)] = sat32(w.r);
    y[static_cast<std::size_t>(n - k)] = sat32(-w.i);
  }
  y[0] = sat32(std::int64_t{z[0]} + z[1]);
  y[static_cast<std::size_t>(h)] = sat32((std::int64_t{z[0]} - z[1]) * cos_pi(64) >> 31);
  for (int j = 1; j < n / 4; ++j) {
    std::int32_t* g = x + 4 * (j - 1);
    g[0] = y[static_cast<std::size_t>(j)];
    g[1] = y[static_cast<std::size_t>(n - j)];
    g[2] = y[static_cast<std::size_t>(h - j)];
    g[3] = y[static_cast<std::size_t>(h + j)];
  }
  std::int32_t* g = x + n - 4;
  g[0] = y[0];
  g[1] = y[static_cast<std::size_t>(h)];
  g[2] = y[static_cast<std::size_t>(n / 4)];
  g[3] = y[static_cast<std::size_t>(3 * n / 4)];
}

void sbr_real_dct32(std::int32_t* x) {
  constexpr int n = 32, h = 16;
  std::array<std::int64_t, n + 1> c{};
  c[0] = 2 * std::int64_t{x[0]};  // the first term's weight 1 against 2 for the rest
  c[16] = x[1];
  c[8] = x[2];
  c[24] = x[3];
  for (int i = 1; i < 8; ++i) {
    c[static_cast<std::size_t>(i)] = x[4 * i];
    c[static_cast<std::size_t>(32 - i)] = x[4 * i + 1];
    c[static_cast<std::size_t>(16 - i)] = x[4 * i + 2];
    c[static_cast<std::size_t>(16 + i)] = x[4 * i + 3];
  }
  // V[k] = (c[k] - i c[n-k]) e^(i pi k / 2n); its inverse DFT is real and
  // holds the outputs in the even/odd-reversed order.
  auto v = [&](int k) {
    const std::int64_t a = c[static_cast<std::size_t>(k)], b = c[static_cast<std::size_t>(n - k)];
    const std::int64_t co = cos_pi(4 * k), si = sin_pi(4 * k);
    return C64{dot_q31(a, co, b, si), dot_q31(a, si, b, -co)};
  };
  std::array<std::int32_t, 2 * h> z{};
  for (int k = 0; k < h; ++k) {
    const C64 v0 = v(k), v1 = v(k + h);
    const std::int64_t er = v0.r + v1.r, ei = v0.i + v1.i;
    const std::int64_t dr = v0.r - v1.r, di = v0.i - v1.i;
    const std::int64_t co = cos_pi(16 * k), si = sin_pi(16 * k);
    const std::int64_t orr = dot_q31(dr, co, di, -si), oi = dot_q31(dr, si, di, co);
    // E + iO, conjugated for a forward transform, a quarter for the scale
    // and an eighth with a guard bit, given back after the FFT: at full
    // scale E + iO reaches 2^33.5.
    z[static_cast<std::size_t>(2 * k)] = sat32((er - oi) / 8);
    z[static_cast<std::size_t>(2 * k + 1)] = sat32(-(ei + orr) / 8);
  }
  sbr_fft(z.data(), h);
  std::array<std::int32_t, n> seq{};
  for (int i = 0; i < h; ++i) {
    seq[static_cast<std::size_t>(2 * i)] = sat32(2 * std::int64_t{z[static_cast<std::size_t>(2 * i)]});
    seq[static_cast<std::size_t>(2 * i + 1)] = sat32(-2 * std::int64_t{z[static_cast<std::size_t>(2 * i + 1)]});
  }
  for (int i = 0; i < h; ++i) {
    x[2 * i] = seq[static_cast<std::size_t>(i)];
    x[2 * i + 1] = seq[static_cast<std::size_t>(n - 1 - i)];
  }
}

int sbr_block_headroom(const sbr_block_t& b) {
  std::uint32_t acc_re = 0, acc_im = 0;
  for (int s = b.slot_begin; s < b.slot_end; ++s) {
    for (int k = b.band_begin; k < b.band_end; ++k) {
      const std::int32_t r = b.re[s][k];
      acc_re |= static_cast<std::uint32_t>(r ^ (r >> 31));
      if (b.im != nullptr) {
        const std::int32_t i = b.im[s][k];
        acc_im |= static_cast<std::uint32_t>(i ^ (i >> 31));
      }
    }
  }
  const int hr = acc_re == 0 ? 31 : codec::norm32(static_cast<std::int32_t>(acc_re));
  const int hi = acc_im == 0 ? 31 : codec::norm32(static_cast<std::int32_t>(acc_im));
  return hr < hi ? hr : hi;
}

void sbr_block_rescale(const sbr_block_t& b, int shift) {
  if (shift == 0) return;
  auto one = [shift](std::int32_t v) { return sbrdec_shift_sat(v, shift); };
  for (int s = b.slot_begin; s < b.slot_end; ++s) {
    for (int k = b.band_begin; k < b.band_end; ++k) {
      b.re[s][k] = one(b.re[s][k]);
      if (b.im != nullptr) b.im[s][k] = one(b.im[s][k]);
    }
  }
}

void sbr_rotation_tables(int downsampled, std::int32_t* cos_tab, std::int32_t* sin_tab) {
  for (int k = 0; k < 32; ++k) {
    const int a = downsampled ? 4 * (2 * k + 1) : 3 * (2 * k + 1);
    cos_tab[k] = cos_pi(a);
    sin_tab[k] = sin_pi(a);
  }
}

void sbr_qmf_analysis_complex(const std::int32_t* u, std::int32_t* re, std::int32_t* im, const sbr_qmf_bank_t& bank) {
  std::array<std::int32_t, 32> a{}, b{};
  for (int m = 0; m < 16; ++m) {
    a[static_cast<std::size_t>(2 * m)] = (u[2 * m] >> 1) - (u[63 - 2 * m] >> 1);
    a[static_cast<std::size_t>(2 * m + 1)] = (u[2 * m + 1] >> 1) - (u[62 - 2 * m] >> 1);
    b[static_cast<std::size_t>(2 * m)] = (u[2 * m] >> 1) + (u[63 - 2 * m] >> 1);
    b[static_cast<std::size_t>(2 * m + 1)] = (u[2 * m + 1] >> 1) + (u[62 - 2 * m] >> 1);
  }
  sbr_dct4(a.data(), 32);
  sbr_dst4(b.data(), 32);
  for (int k = 0; k < bank.kx && k < 32; ++k) {
    const std::int32_t c = bank.cos_tab[k], s = bank.sin_tab[k];
    const std::int32_t ak = a[static_cast<std::size_t>(k)], bk = b[static_cast<std::size_t>(k)];
    re[k] = sat32(2 * (std::int64_t{mul_hi(ak, c)} + mul_hi(bk, s)));
    im[k] = sat32(2 * (std::int64_t{mul_hi(c, bk)} - mul_hi(ak, s)));
  }
}

void sbr_qmf_analysis_real(const std::int32_t* u, std::int32_t* re, std::int32_t*, const sbr_qmf_bank_t&) {
  auto h = [u](int i) { return std::int64_t{u[i] >> 1}; };
  std::array<std::int32_t, 32> c{};
  c[0] = u[48] >> 1;
  c[1] = sat32(h(32) - h(0));
  c[2] = sat32(h(40) + h(56));
  c[3] = sat32(h(24) - h(8));
  for (int i = 1; i < 8; ++i) {
    std::int32_t* g = c.data() + 4 * i;
    g[0] = sat32(h(48 + i) + h(48 - i));
    g[1] = sat32(h(16 + i) - h(16 - i));
    g[2] = sat32(h(32 + i) + h(64 - i));
    g[3] = sat32(h(32 - i) - h(i));
  }
  sbr_real_dct32(c.data());
  for (int k = 0; k < 32; ++k) re[k] = c[static_cast<std::size_t>(k)];
}

void sbr_qmf_synthesis_complex(std::int32_t* re, std::int32_t* im, int a, int b, int c, const sbr_qmf_bank_t& bank) {
  const int m = bank.bands;
  for (int k = 0; k < m; ++k) {
    if (k < bank.kx) {
      re[k] = neg_sat(sbrdec_shift_plain(re[k], a));
      im[k] = neg_sat(sbrdec_shift_plain(im[k], a));
    } else if (k < bank.k_end) {
      re[k] = neg_sat(sbrdec_shift_plain(re[k], b));
      im[k] = neg_sat(sbrdec_shift_plain(im[k], b));
    } else {
      re[k] = 0;
      im[k] = 0;
    }
  }
  sbr_dct4(re, m);
  sbr_dst4(im, m);
  const int d = c - 3;
  auto out = [d](std::int64_t v) {
    if (d < 0) return std::int32_t{0};
    const std::int32_t s = sbrdec_shift_plain(sat32(v), d);
    return codec::double_sat(s);
  };
  for (int i = 0; i < m / 2; ++i) {
    const std::int64_t hh = re[i], v = im[i], f = re[m - 1 - i], g = im[m - 1 - i];
    re[i] = out(hh - v);
    im[m - 1 - i] = out(-sat32(hh + v));
    re[m - 1 - i] = out(f - g);
    im[i] = out(-sat32(f + g));
  }
}

void sbr_qmf_synthesis_real(std::int32_t* re, std::int32_t* w, int a, int b, int c, const sbr_qmf_bank_t& bank) {
  const int m = bank.bands;
  std::array<std::int32_t, 65> y{};
  for (int k = 0; k < m; ++k)
    y[static_cast<std::size_t>(k)] = k < bank.kx ? sbrdec_shift_plain(re[k], a) : (k < bank.k_end ? sbrdec_shift_plain(re[k], b) : 0);
  sbr_real_dct(y.data(), m);
  y[static_cast<std::size_t>(m)] = 0;
  const int t = c - 1;
  auto sh = [t](std::int32_t v) { return sbrdec_shift_plain(v, t); };
  const int e = m / 2;
  for (int j = 0; j <= e / 2 - 2; ++j) {
    const std::int32_t* g = y.data() + 4 * j;
    re[e + 1 + j] = re[e - 1 - j] = sh(g[0]);
    re[1 + j] = re[m - 1 - j] = sh(g[2]);
    w[1 + j] = sh(g[3]);
    w[m - 1 - j] = sh(neg_sat(g[3]));
    w[e - 1 - j] = sh(g[1]);
    w[e + 1 + j] = sh(neg_sat(g[1]));
  }
  const std::int32_t* g = y.data() + m - 4;
  re[e] = sh(g[0]);
  re[0] = w[0] = sh(g[1]);
  re[e / 2] = re[e + e / 2] = sh(g[2]);
  w[e / 2] = sh(g[3]);
  w[e + e / 2] = sh(neg_sat(g[3]));
  w[e] = 0;
}

sbr_kernels_t sbr_kernels;

void sbr_kernels_select(int complex_mode) {
  sbr_kernels.complex_mode = static_cast<std::uint8_t>(complex_mode ? 1 : 0);
  sbr_kernels.qmf_analysis_kernel = complex_mode ? sbr_qmf_analysis_complex : sbr_qmf_analysis_real;
  sbr_kernels.qmf_synthesis_kernel = complex_mode ? sbr_qmf_synthesis_complex : sbr_qmf_synthesis_real;
  sbr_kernels.hf_generate = complex_mode ? sbr_hf_generate_complex : sbr_hf_generate_real;
  sbr_kernels.hf_autocorr = complex_mode ? sbr_hf_autocorr_complex : sbr_hf_autocorr_real;
  sbr_kernels.hf_apply_gains = complex_mode ? sbr_hf_apply_gains_complex : sbr_hf_apply_gains_real;
  if (complex_mode) {
    sbr_kernels.energy_per_band = sbr_energy_per_band;
    sbr_kernels.energy_per_subband = sbr_energy_per_subband;
    sbr_kernels.alias_reduce = nullptr;
    sbr_kernels.block_headroom = sbr_block_headroom;
    sbr_kernels.block_rescale = sbr_block_rescale;
  } else {
    sbr_kernels.energy_per_band = [](std::int32_t* const* re, std::int32_t* const*, int n_bands,
                                     const std::uint8_t* borders, int s_begin, int s_end, int e, std::int32_t* mant,
                                     std::int32_t* exp) {
      sbr_energy_per_band(re, nullptr, n_bands, borders, s_begin, s_end, e, mant, exp);
    };
    sbr_kernels.energy_per_subband = [](std::int32_t* const* re, std::int32_t* const*, int k_begin, int k_end,
                                        int s_begin, int s_end, int e, std::int32_t* mant, std::int32_t* exp) {
      sbr_energy_per_subband(re, nullptr, k_begin, k_end, s_begin, s_end, e, mant, exp);
    };
    sbr_kernels.alias_reduce = sbr_alias_reduce;
    sbr_kernels.block_headroom = [](const sbr_block_t& b) { return sbr_block_headroom({b.re, nullptr, b.band_begin, b.band_end, b.slot_begin, b.slot_end}); };
    sbr_kernels.block_rescale = [](const sbr_block_t& b, int shift) {
      sbr_block_rescale({b.re, nullptr, b.band_begin, b.band_end, b.slot_begin, b.slot_end}, shift);
    };
  }
}
