// The encoder's 64-band complex analysis QMF bank (the standard's 640-tap
// prototype), the subband energies per time step and the tonality quotas of
// an order-2 prediction per band.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../../common/sbr_tables.h"
#include "sbrenc_internal.h"

namespace {

// Q15 of the prototype, rounded.
std::int16_t window_q15(int i) {
  const std::int64_t v = (static_cast<std::int64_t>(sbr_qmf_window[i]) + (1 << 15)) >> 16;
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// cos and sin of pi m / 512 in Q15 from the shared quarter-wave sine table
// (sin(i pi / 1024), Q31).
void cos_sin(int m, std::int32_t* c, std::int32_t* s) {
  const int i = (2 * m) & 2047;  // angle i pi / 1024
  auto sin_at = [](int a) -> std::int32_t {
    a &= 2047;
    const int quadrant = a >> 9;
    const int r = a & 511;
    std::int32_t v;
    switch (quadrant) {
      case 0: v = ps_sine_table[r]; break;
      case 1: v = ps_sine_table[512 - r]; break;
      case 2: v = -ps_sine_table[r]; break;
      default: v = -ps_sine_table[512 - r]; break;
    }
    return static_cast<std::int32_t>((static_cast<std::int64_t>(v) + (1 << 15)) >> 16);
  };
  *s = sin_at(i);
  *c = sin_at(i + 512);
}

struct Kernel {
  std::int16_t win[640];
  std::int16_t re[64][128];
  std::int16_t im[64][128];
  int drop;  // bits the planes drop from the kernel's sums
  Kernel() {
    std::int64_t sum = 0;
    for (int i = 0; i < 640; ++i) {
      win[i] = window_q15(i);
      sum += std::abs(win[i]);
    }
    // Bound of |sum| for a 16-bit input: 32768 x sum|c| x 32767 x (a loose
    // factor of 1/4 that real signals never come near).
    const std::int64_t bound = (32768 * sum * 32767) >> 2;
    drop = 0;
    while ((bound >> drop) > 32767) ++drop;
    for (int k = 0; k < 64; ++k)
      for (int n = 0; n < 128; ++n) {
        // exp(i pi / 128 (k + 1/2)(2n - 1/2)) = exp(i pi (2k + 1)(4n - 1) / 512)
        const int m = ((2 * k + 1) * (4 * n - 1)) % 1024;
        std::int32_t c, s;
        cos_sin(m < 0 ? m + 1024 : m, &c, &s);
        re[k][n] = static_cast<std::int16_t>(std::min<std::int32_t>(c, 32767));
        im[k][n] = static_cast<std::int16_t>(std::min<std::int32_t>(s, 32767));
      }
  }
};

const Kernel& kernel() {
  static const Kernel k;
  return k;
}

int input_headroom(const std::int16_t* in, int stride, int n) {
  std::int32_t m = 0;
  for (int i = 0; i < n; ++i) m |= std::abs(static_cast<std::int32_t>(in[i * stride]));
  if (m == 0) return 15;
  int h = 0;
  while (h < 15 && (m << (h + 1)) < 32768) ++h;
  return h;
}

}  // namespace

void sbr_qmf_analyse(sbr_qmf_chan_t* q, const std::int16_t* in, int stride) {
  const Kernel& K = kernel();
  // The history (the last 576 samples) and the frame share one input shift.
  int s = input_headroom(in, stride, 2048);
  s = std::min(s, input_headroom(q->history, 1, 640));
  std::memcpy(q->energy[0], q->energy[kSbrSteps], sizeof(float) * kSbrSteps * kSbrBands);
  std::memcpy(q->quota[0], q->quota[1], sizeof q->quota[0]);
  std::memcpy(q->slot_energy[0], q->slot_energy[1], sizeof q->slot_energy[0]);
  // Energies come from the full-precision sums; the 16-bit planes (for the
  // tonality and the stereo measures) drop a fixed number of bits that keeps
  // a full-scale frame in range.
  const int drop = K.drop;
  q->plane_shift = s + 30 - drop;
  const double e_unit = std::ldexp(1.0, -2 * (s + 30));
  double acc[kSbrBands] = {};
  double total[kSbrBands] = {};
  for (int slot = 0; slot < kSbrSlots; ++slot) {
    std::memmove(q->history + 64, q->history, sizeof(std::int16_t) * 576);
    for (int n = 0; n < 64; ++n) q->history[63 - n] = in[(slot * 64 + n) * stride];
    std::int64_t u[128];
    for (int n = 0; n < 128; ++n) {
      std::int64_t a = 0;
      for (int j = 0; j < 5; ++j) {
        const int i = n + 128 * j;
        a += static_cast<std::int64_t>(static_cast<std::int32_t>(q->history[i]) * (1 << s)) * K.win[i];
      }
      u[n] = a;
    }
    for (int k = 0; k < kSbrBands; ++k) {
      std::int64_t r = 0, m = 0;
      for (int n = 0; n < 128; ++n) {
        r += u[n] * K.re[k][n];
        m += u[n] * K.im[k][n];
      }
      const std::int64_t half = drop > 0 ? std::int64_t{1} << (drop - 1) : 0;
      q->re[slot * 64 + k] = static_cast<std::int16_t>(std::clamp<std::int64_t>((r + half) >> drop, -32768, 32767));
      q->im[slot * 64 + k] = static_cast<std::int16_t>(std::clamp<std::int64_t>((m + half) >> drop, -32768, 32767));
      const double dr = static_cast<double>(r), dm = static_cast<double>(m);
      acc[k] += (dr * dr + dm * dm) * e_unit;
    }
    if (slot & 1) {
      for (int k = 0; k < kSbrBands; ++k) {
        q->energy[kSbrSteps + slot / 2][k] = static_cast<float>(acc[k]);
        total[k] += acc[k];
        acc[k] = 0;
      }
    }
  }
  for (int k = 0; k < kSbrBands; ++k) q->slot_energy[1][k] = static_cast<float>(total[k] / kSbrSlots);
}

void sbr_tonality_quotas(sbr_qmf_chan_t* q, int k2) {
  for (int k = 0; k < kSbrBands; ++k) {
    if (k >= k2) {
      q->quota[1][k] = 0;
      continue;
    }
    // Covariance of an order-2 complex predictor over the frame's slots.
    double r00 = 0, r11 = 0, r22 = 0, r01r = 0, r01i = 0, r02r = 0, r02i = 0, r12r = 0, r12i = 0;
    for (int n = 2; n < kSbrSlots; ++n) {
      const double x0r = q->re[n * 64 + k], x0i = q->im[n * 64 + k];
      const double x1r = q->re[(n - 1) * 64 + k], x1i = q->im[(n - 1) * 64 + k];
      const double x2r = q->re[(n - 2) * 64 + k], x2i = q->im[(n - 2) * 64 + k];
      r00 += x0r * x0r + x0i * x0i;
      r11 += x1r * x1r + x1i * x1i;
      r22 += x2r * x2r + x2i * x2i;
      // r_ij = sum x_i conj(x_j)
      r01r += x0r * x1r + x0i * x1i;
      r01i += x0i * x1r - x0r * x1i;
      r02r += x0r * x2r + x0i * x2i;
      r02i += x0i * x2r - x0r * x2i;
      r12r += x1r * x2r + x1i * x2i;
      r12i += x1i * x2r - x1r * x2i;
    }
    double p = 0;
    const double det = r11 * r22 - (r12r * r12r + r12i * r12i);
    if (r00 > 0 && det > 1e-9 * r11 * r22 && det > 0) {
      // a1, a2 minimise |x0 - a1 x1 - a2 x2|^2.
      // [r11 r12; conj(r12) r22] [a1; a2] = [r01; r02]
      const double a1r = (r01r * r22 - (r02r * r12r + r02i * r12i)) / det;
      const double a1i = (r01i * r22 - (r02i * r12r - r02r * r12i)) / det;
      const double a2r = (r02r * r11 - (r01r * r12r - r01i * r12i)) / det;
      const double a2i = (r02i * r11 - (r01i * r12r + r01r * r12i)) / det;
      // predicted energy = Re(conj(a) . r0x)
      p = a1r * r01r + a1i * r01i + a2r * r02r + a2i * r02i;
    } else if (r00 > 0 && r11 > 0) {
      p = (r01r * r01r + r01i * r01i) / r11;
    }
    p = std::clamp(p, 0.0, r00);
    // Prediction gain as a ratio of predicted to residual energy.
    const double res = r00 - p;
    q->quota[1][k] = r00 <= 0 ? 0.0f : static_cast<float>(std::min(1.0e6, p / (res + r00 * 1e-6)));
  }
}
