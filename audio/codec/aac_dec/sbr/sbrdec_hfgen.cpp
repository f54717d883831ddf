// SBR HF generation: a second-order predictor per low-band subband
// (covariance method), applied weakened by the chirp factor of each noise
// band while the patches copy the low band upwards. Predictor coefficients
// and the high band are kept at a quarter scale so nothing overflows without
// per-sample checks. The real (low-power) mode also derives each subband's
// aliasing degree from its reflection coefficient.
#include <algorithm>
#include <array>
#include <cstdint>

#include "aacdec_internal.h"
#include "codec/codec.h"
#include "sbrdec_internal.h"
#include "sbrdec_kernels.h"

namespace {

using codec::add_sat;
using codec::mul_hi;
using codec::mul_q31;
using codec::sat32;

// A smoothed chirp factor below this becomes 0 in sbr_chirp_factors, which makes hf_generate copy
// the subband without prediction.
constexpr std::int32_t kBwFloor = 0x2000000;  // 0.015625
constexpr std::int32_t kBwCeil = 0x7F800000;  // 0.99609375

constexpr int kSamples = kSbrRows;  // covariance length: the overlap and the frame

// Shifting a 32-bit word by 32 or more is undefined, hence the cap. The count must not be
// negative; callers pass distances from a minimum exponent.
std::int32_t shr(std::int32_t v, int s) { return v >> std::min(s, 31); }


// Sum of upper-word products, saturating at each step.
struct Acc {
  std::int32_t v = 0;
  void add(std::int32_t a, std::int32_t b) { v = add_sat(v, mul_hi(a, b)); }
  // The difference is formed in 64 bits, so it cannot wrap before it saturates.
  void sub(std::int32_t a, std::int32_t b) { v = sat32(std::int64_t{v} - mul_hi(a, b)); }
};

// Reads x[-2] to x[n-1], so two history words must precede x (and y). A null y selects the real
// mode and leaves the imaginary terms at 0.
void autocorr(sbr_cov_t* c, const std::int32_t* x, const std::int32_t* y, int n) {
  Acc r11, r22, r01r, r01i, r02r, r02i, r12r, r12i;
  // r11 is the energy of the window delayed by one sample and r22 that of the window delayed by
  // two: for n = 38 they cover -1..36 and -2..35.
  for (int m = -1; m <= n - 2; ++m) {
    r11.add(x[m], x[m]);
    if (y) r11.add(y[m], y[m]);
  }
  for (int m = -2; m <= n - 3; ++m) {
    r22.add(x[m], x[m]);
    if (y) r22.add(y[m], y[m]);
  }
  // a conj(b) = (ar br + ai bi) + i (ai br - ar bi)
  auto cross = [&](Acc& re, Acc& im, int da, int db) {
    for (int m = 0; m < n; ++m) {
      re.add(x[m - da], x[m - db]);
      if (y) {
        re.add(y[m - da], y[m - db]);
        im.add(y[m - da], x[m - db]);
        im.sub(x[m - da], y[m - db]);
      }
    }
  };
  cross(r01r, r01i, 0, 1);
  cross(r02r, r02i, 0, 2);
  cross(r12r, r12i, 1, 2);
  std::array<std::int32_t*, 8> terms{&c->r11, &c->r22, &c->r01_re, &c->r01_im,
                                     &c->r02_re, &c->r02_im, &c->r12_re, &c->r12_im};
  const std::array<std::int32_t, 8> vals{r11.v, r22.v, r01r.v, r01i.v, r02r.v, r02i.v, r12r.v, r12i.v};
  // The OR of the magnitudes has its top bit where the largest term has it, so one norm serves all
  // eight. The shift must be common because the predictor uses ratios of these terms; all-zero
  // input is left unshifted.
  std::uint32_t bits = 0;
  for (std::int32_t v : vals) bits |= static_cast<std::uint32_t>(fx_abs(v));
  const int s = bits == 0 ? 0 : aacdec_fx_norm(static_cast<std::int32_t>(bits));
  for (std::size_t i = 0; i < terms.size(); ++i) *terms[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(vals[i]) << s);
  const std::int32_t p12 = sat32(std::int64_t{mul_hi(c->r12_re, c->r12_re)} + mul_hi(c->r12_im, c->r12_im));
  // mul_hi halves a Q31 product, so the determinant r11 r22 - |r12|^2 is doubled to return to Q31.
  // The numerators in predictor are doubled for the same reason.
  c->det = codec::double_sat(sat32(std::int64_t{mul_hi(c->r11, c->r22)} - p12));
}

struct Cplx {
  std::int32_t re = 0, im = 0;
};

// Predictor coefficients at a quarter of their value; zero when unusable.
void predictor(const sbr_cov_t& c, bool cx, Cplx* a0, Cplx* a1) {
  *a0 = {};
  *a1 = {};
  // With a zero determinant a1 stays 0 and the code below still yields a first-order predictor
  // from r01 and r11 alone.
  if (c.det != 0) {
    // phi01 phi12 - phi02 phi11
    const std::int32_t nr =
        sat32(2 * (std::int64_t{mul_hi(c.r01_re, c.r12_re)} - mul_hi(c.r01_im, c.r12_im) - mul_hi(c.r02_re, c.r11)));
    const std::int32_t ni =
        cx ? sat32(2 * (std::int64_t{mul_hi(c.r01_re, c.r12_im)} + mul_hi(c.r01_im, c.r12_re) - mul_hi(c.r02_im, c.r11)))
           : 0;
    const std::int32_t qr = nr / 4, qi = ni / 4;
    // The quotient must stay below 1 at quarter scale, so a coefficient part of magnitude 4 or
    // more drops the predictor: nr = 0x40000000 over det = 0x10000000 gives qr equal to det and is
    // refused. A negative determinant is refused too, since no magnitude lies below it.
    if (fx_abs(qr) >= c.det || fx_abs(qi) >= c.det) return;
    sbr_div_signed(qr, c.det, &a1->re);
    if (cx) sbr_div_signed(qi, c.det, &a1->im);
  }
  if (c.r11 != 0) {
    // phi01 / 4 + alpha1 conj(phi12)
    const std::int32_t nr =
        sat32(std::int64_t{c.r01_re >> 2} + 2 * (std::int64_t{mul_hi(a1->re, c.r12_re)} + mul_hi(a1->im, c.r12_im)));
    const std::int32_t ni =
        cx ? sat32(std::int64_t{c.r01_im >> 2} + 2 * (std::int64_t{mul_hi(a1->im, c.r12_re)} - mul_hi(a1->re, c.r12_im)))
           : 0;
    // a0 was solved with a1 in it, so when a0 is out of range both are cleared, not just one.
    if (fx_abs(nr) >= c.r11 || fx_abs(ni) >= c.r11) {
      *a0 = {};
      *a1 = {};
      return;
    }
    sbr_div_signed(nr, c.r11, &a0->re);
    a0->re = -a0->re;
    if (cx) {
      sbr_div_signed(ni, c.r11, &a0->im);
      a0->im = -a0->im;
    }
  }
}

// Reflection coefficient -phi01 / phi11 of the real mode.
std::int32_t reflection(const sbr_cov_t& c) {
  if (c.r11 == 0) return 0;
  // The quotient would reach 1 or more, so it is replaced by full scale with the sign opposite to
  // r01 / r11. Below that, r01 at half of r11 gives -0.5.
  if (fx_abs(c.r01_re) >= fx_abs(c.r11))
    return (std::int64_t{c.r01_re} * c.r11 >= 0) ? codec::kMin32 : codec::kMax32;
  std::int32_t r = 0;
  sbr_div_signed(c.r01_re, c.r11, &r);
  return -r;
}

// Needs j in ascending order: it reads the reflection coefficients of the two subbands below and
// may still raise the degree of subband j - 1.
void alias_degrees(const std::array<std::int32_t, 64>& r1, int j, std::int32_t* degree) {
  degree[j] = 0;
  if (j < 2) return;
  // One minus the square of the lower neighbour's coefficient: 0.5 gives 0.75.
  const std::int32_t w = sat32(std::int64_t{codec::kMax32} - mul_q31(r1[static_cast<std::size_t>(j - 1)], r1[static_cast<std::size_t>(j - 1)]));
  const int sign = (j & 1) ? 1 : -1;  // even subbands: every comparison reversed
  // Widened to 64 bits because reflection can return kMin32, whose negation does not fit 32 bits.
  // A zero coefficient counts as neither positive nor negative.
  auto pos = [&](int i) { return sign * static_cast<std::int64_t>(r1[static_cast<std::size_t>(i)]) > 0; };
  auto neg = [&](int i) { return sign * static_cast<std::int64_t>(r1[static_cast<std::size_t>(i)]) < 0; };
  if (!pos(j)) return;
  if (pos(j - 1)) {
    degree[j] = codec::kMax32;
    if (neg(j - 2)) degree[j - 1] = w;
  } else if (neg(j - 2)) {
    degree[j] = w;
  }
}

// Works one source subband at a time: an aligned copy of its rows feeds the covariance, that gives
// the predictor, and the predictor filters the copy into every patch that draws on the subband.
// Only columns of re and im at patch targets or above the last patch are written.
template <bool Cx>
void hf_generate(sbr_hfgen_t* g, sbr_qmf_scale_t* sc, std::int32_t* const* re, std::int32_t* const* im,
                 std::int32_t* degree, int rate, int first_border, int overlap, int n_q, const std::uint8_t* invf,
                 const std::uint8_t* prev_invf) {
  sbr_patch_t& p = *g->patch;
  std::array<std::int32_t, 5> bw{};
  sbr_chirp_factors(&p, n_q, invf, prev_invf, bw.data());

  // Rows are time slots times rate: rate 2, first border 1 and overlap 2 give rows 2 to 35. The
  // same span bounds both the clearing and the patching.
  const int row_begin = std::max(0, rate * first_border);
  const int row_end = std::min(kSbrRows, 32 + rate * overlap);
  if (p.num_patches > 0) {
    const sbr_patch_entry_t& last = p.patch[p.num_patches - 1];
    for (int l = row_begin; l < row_end; ++l) {
      for (int k = last.target_start + last.width; k < 64; ++k) {
        re[l][k] = 0;
        if (Cx) im[l][k] = 0;
      }
    }
  }

  // A sample is its word x 2^-exp, so moving to the smaller exponent only ever shifts right and
  // cannot overflow. With exp_low 5 and exp_ovl_low 3, this frame's rows shift by 2 and the
  // overlap rows by 0.
  const int m = std::min(sc->exp_low, sc->exp_ovl_low);
  const int sh_low = sc->exp_low - m, sh_ovl = sc->exp_ovl_low - m;

  std::array<std::int32_t, 64> r1{};
  // Starts two subbands early so that alias_degrees has both lower neighbours for the first source
  // subband; entries of r1 never computed stay 0.
  const int j_begin = std::max(1, p.src_low - 2);
  for (int j = j_begin; j < p.src_high && j < 64; ++j) {
    std::array<std::int32_t, kSamples + 2> xs{}, ys{};
    // The history shares the overlap rows' exponent. It lands at x[-2] and x[-1] once x is set two
    // words into the buffer.
    xs[0] = shr(g->hist_re[0][j], sh_ovl);
    xs[1] = shr(g->hist_re[1][j], sh_ovl);
    if (Cx) {
      ys[0] = shr(g->hist_im[0][j], sh_ovl);
      ys[1] = shr(g->hist_im[1][j], sh_ovl);
    }
    for (int l = 0; l < kSamples; ++l) {
      const int s = l < kSbrOverlapRows ? sh_ovl : sh_low;
      xs[static_cast<std::size_t>(l + 2)] = shr(re[l][j], s);
      if (Cx) ys[static_cast<std::size_t>(l + 2)] = shr(im[l][j], s);
    }
    const std::int32_t* x = xs.data() + 2;
    const std::int32_t* y = Cx ? ys.data() + 2 : nullptr;
    sbr_cov_t cov{};
    autocorr(&cov, x, y, kSamples);
    Cplx a0, a1;
    predictor(cov, Cx, &a0, &a1);
    if (!Cx) {
      r1[static_cast<std::size_t>(j)] = reflection(cov);
      alias_degrees(r1, j, degree);
    }

    for (int pi = 0; pi < p.num_patches; ++pi) {
      const sbr_patch_entry_t& e = p.patch[pi];
      if (j < e.src_start || j >= e.src_end) continue;
      const int t = j + e.shift;
      if (t >= 64) continue;
      // Each border is the exclusive upper end of its band, so t equal to a border belongs to the
      // next one. The last band takes everything above.
      int band = 0;
      while (band < n_q - 1 && t >= p.noise_borders[band]) ++band;
      const std::int32_t b = bw[static_cast<std::size_t>(band)];
      // The tap two samples back is weakened by the square of the chirp factor and the nearer one
      // by the factor itself: 0.5 scales a1 by 0.25 and a0 by 0.5.
      const std::int32_t b2 = mul_q31(b, b);
      const Cplx k1{mul_q31(b2, a1.re), mul_q31(b2, a1.im)};
      const Cplx k0{mul_q31(b, a0.re), mul_q31(b, a0.im)};
      for (int l = row_begin; l < row_end; ++l) {
        if (b <= 0) {
          // The plain copy is also quartered, so that it shares exp_high with filtered subbands.
          re[l][t] = x[l] >> 2;
          if (Cx) im[l][t] = y[l] >> 2;
          continue;
        }
        // The doubling undoes mul_hi's halving, leaving the prediction at the coefficients'
        // quarter scale to match x[l] >> 2. Row 0 reads the two history samples.
        std::int64_t sr = std::int64_t{mul_hi(k1.re, x[l - 2])} + mul_hi(k0.re, x[l - 1]);
        if (Cx) sr -= std::int64_t{mul_hi(k1.im, y[l - 2])} + mul_hi(k0.im, y[l - 1]);
        re[l][t] = add_sat(sat32(2 * sr), x[l] >> 2);
        if (Cx) {
          const std::int64_t si = std::int64_t{mul_hi(k1.re, y[l - 2])} + mul_hi(k1.im, x[l - 2]) +
                                  mul_hi(k0.re, y[l - 1]) + mul_hi(k0.im, x[l - 1]);
          im[l][t] = add_sat(sat32(2 * si), y[l] >> 2);
        }
      }
    }
  }

  if (!Cx) {
    for (int pi = 0; pi < p.num_patches; ++pi) {
      const sbr_patch_entry_t& e = p.patch[pi];
      // Target subbands inherit their source's degree. This waits until the main loop is done
      // because a later subband can still change degree[j - 1]. The patch's first target subband
      // is skipped by this copy.
      for (int j = e.src_start; j < e.src_end; ++j) {
        const int t = j + e.shift;
        if (t < 64 && t != e.target_start2) degree[t] = degree[j];
      }
    }
  }
  // Stored for the next frame's smoothing, after sbr_chirp_factors has read the old values.
  for (int i = 0; i < n_q && i < 5; ++i) p.prev_bw[i] = bw[static_cast<std::size_t>(i)];
  // The words were quartered, so the exponent drops by 2 to keep the represented value.
  sc->exp_high = m - 2;
}

}  // namespace

// Divides magnitudes and restores the sign afterwards. Callers here first make sure that den is
// nonzero and |num| is below |den|.
void sbr_div_signed(std::int32_t num, std::int32_t den, std::int32_t* result) {
  const bool neg = (num < 0) != (den < 0);
  const std::int32_t q = aacdec_fx_div_recip(fx_abs(num), fx_abs(den));
  *result = neg ? -q : q;
}

void sbr_chirp_factors(sbr_patch_t* p, int n_q, const std::uint8_t* invf_mode, const std::uint8_t* prev_invf_mode,
                       std::int32_t* bw) {
  for (int i = 0; i < n_q && i < 5; ++i) {
    std::int32_t now;
    switch (invf_mode[i]) {
      case 3: now = p->chirp[4]; break;
      case 2: now = p->chirp[3]; break;
      // Mode 1 coming from mode 0 takes a different chirp entry than when it follows another mode;
      // leaving mode 1 for mode 0 uses that same entry before falling to 0.
      case 1: now = prev_invf_mode[i] == 0 ? p->chirp[1] : p->chirp[2]; break;
      default: now = prev_invf_mode[i] == 1 ? p->chirp[1] : 0; break;
    }
    const std::int32_t prev = p->prev_bw[i];
    std::int64_t v;
    // A falling factor moves 24/32 of the way to its target, a rising one 29/32. From 0.5 toward 0
    // the frames give 0.125, 0.03125, then 0.0078, which the floor turns into 0.
    if (now < prev)
      v = (std::int64_t{now} * 24 + std::int64_t{prev} * 8) >> 5;
    else
      v = (std::int64_t{now} * 29 + std::int64_t{prev} * 3) >> 5;
    std::int32_t b = static_cast<std::int32_t>(v);
    if (b < kBwFloor) b = 0;
    bw[i] = std::min(b, kBwCeil);
  }
}

void sbr_hf_autocorr_complex(sbr_cov_t* cov, const std::int32_t* x, const std::int32_t* y, int n) {
  autocorr(cov, x, y, n);
}

// The imaginary input is ignored; the parameter only keeps the signature of sbr_hf_autocorr_fn.
void sbr_hf_autocorr_real(sbr_cov_t* cov, const std::int32_t* x, const std::int32_t*, int n) {
  autocorr(cov, x, nullptr, n);
}

// The complex mode leaves degree untouched.
void sbr_hf_generate_complex(sbr_hfgen_t* g, sbr_qmf_scale_t* scale, std::int32_t* const* re, std::int32_t* const* im,
                             std::int32_t* degree, int rate, int first_border, int overlap, int n_q,
                             const std::uint8_t* invf_mode, const std::uint8_t* prev_invf_mode) {
  hf_generate<true>(g, scale, re, im, degree, rate, first_border, overlap, n_q, invf_mode, prev_invf_mode);
}

// The real mode never dereferences im.
void sbr_hf_generate_real(sbr_hfgen_t* g, sbr_qmf_scale_t* scale, std::int32_t* const* re, std::int32_t* const* im,
                          std::int32_t* degree, int rate, int first_border, int overlap, int n_q,
                          const std::uint8_t* invf_mode, const std::uint8_t* prev_invf_mode) {
  hf_generate<false>(g, scale, re, im, degree, rate, first_border, overlap, n_q, invf_mode, prev_invf_mode);
}

std::int32_t fx_abs(std::int32_t x) { return x == codec::kMin32 ? codec::kMax32 : (x < 0 ? -x : x); }
