// Parametric-stereo encoder: inter-channel intensity differences and
// coherences per PS band from both channels' QMF planes, quantised to the
// standard's default grids and written as the PS extension of the SBR
// single-channel element.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "../../common/sbr_tables.h"
#include "sbrenc_internal.h"

namespace {

int ps_header_sent = 0;

// QMF bands of PS bands 8..19 (the last ends at 48: higher bands are not
// measured); bands 0..7 lie in QMF bands 0, 1 and 2.
constexpr int kPsBandTable[21] = {0, 1, 2, 3, 10, 11, 12, 13, 3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35, 64};

void band_range(int b, int* k0, int* k1) {
  if (b < 8) {
    // Hybrid sub-bands 0..3 lie in QMF band 0, 10 and 11 in band 1, 12 and 13
    // in band 2; the measure takes the whole QMF band.
    const int sub = kPsBandTable[b];
    *k0 = sub < 8 ? 0 : (sub < 12 ? 1 : 2);
    *k1 = *k0 + 1;
    return;
  }
  *k0 = kPsBandTable[b];
  *k1 = std::min(kPsBandTable[b + 1], 48);
}

constexpr std::int64_t kIidUp[7] = {10560687, 16737722, 29762647, 59385187, 132958430, 333983116, 1184967216};
constexpr std::int64_t kIidDown[7] = {6663274, 4204200, 2364331, 1184955, 529254, 210695, 59385};
constexpr std::int64_t kIccThr[8] = {2080132118, 1717820703, 1159000146, 517632035,
                                     80237140,   -166827332, -1335186147, -2147483648LL};

int iid_index(double pl, double pr) {
  // (P_L / 256) / P_R as a saturated Q31 quotient.
  if (pl / 256.0 >= pr) return 7;
  const double m = pl / 256.0 / pr * 2147483648.0;
  if (m >= kIidUp[0]) {
    int i = 0;
    while (i < 7 && m >= kIidUp[i]) ++i;
    return i;
  }
  if (m < kIidDown[0]) {
    int i = 0;
    while (i < 7 && m < kIidDown[i]) ++i;
    return -i;
  }
  return 0;
}

int icc_index(double pl, double pr, double re, double im, bool complex) {
  // A band with power in one channel only, or none, has no coherence to
  // measure: index 0 without dividing.
  if (pl <= 0 || pr <= 0) return 0;
  double m = complex ? (re * re + im * im) / (pl * pr) : (re >= 0 ? 1 : -1) * re * re / (pl * pr);
  m = std::clamp(m, -1.0, 1.0);
  const double q = m * 2147483648.0;
  for (int j = 0; j < 8; ++j)
    if (q >= static_cast<double>(kIccThr[j])) return j;
  return 7;
}

// Sums of |L|^2, |R|^2, Re(L R*), Im(L R*) per PS band over slots [s0, s1).
void band_sums(const sbr_qmf_chan_t* l, const sbr_qmf_chan_t* r, int s0, int s1, double out[4][kPsBands]) {
  const double ul = std::ldexp(1.0, -l->plane_shift), ur = std::ldexp(1.0, -r->plane_shift);
  for (int b = 0; b < kPsBands; ++b) {
    int k0, k1;
    band_range(b, &k0, &k1);
    double pl = 0, pr = 0, cr = 0, ci = 0;
    for (int t = s0; t < s1; ++t)
      for (int k = k0; k < k1; ++k) {
        const int i = t * 64 + k;
        const double lr = l->re[i] * ul, li = l->im[i] * ul;
        const double rr = r->re[i] * ur, ri = r->im[i] * ur;
        pl += lr * lr + li * li;
        pr += rr * rr + ri * ri;
        cr += lr * rr + li * ri;
        ci += li * rr - lr * ri;
      }
    out[0][b] = pl;
    out[1][b] = pr;
    out[2][b] = cr;
    out[3][b] = ci;
  }
}

int huff_len(const std::int8_t* tree, int v) { return sbr_huff_code(tree, v).len; }

struct ParamCoding {
  int on;
  int dt;
  int changed;
};

// Costs both directions, picks one, replaces the previous indices.
ParamCoding choose(const std::int32_t* idx, std::int32_t* prev, int n, const std::int8_t* df, const std::int8_t* dt,
                   int header) {
  ParamCoding p{0, 0, 0};
  for (int i = 0; i < n; ++i) p.on |= idx[i] != 0 ? 1 : 0;
  int cf = huff_len(df, idx[0]);
  for (int i = 1; i < n; ++i) cf += huff_len(df, idx[i] - idx[i - 1]);
  int ct = 0;
  for (int i = 0; i < n; ++i) {
    ct += huff_len(dt, idx[i] - prev[i]);
    p.changed |= idx[i] != prev[i] ? 1 : 0;
  }
  p.dt = (ct < cf && header == 0) ? 1 : 0;
  return p;
}

int write_params(bitbuf_t* bb, const std::int32_t* idx, const std::int32_t* prev, int n, const std::int8_t* df,
                 const std::int8_t* dt, int use_dt) {
  int bits = 0;
  for (int i = 0; i < n; ++i) {
    const int v = use_dt != 0 ? idx[i] - prev[i] : (i == 0 ? idx[0] : idx[i] - idx[i - 1]);
    const sbr_code_t c = sbr_huff_code(use_dt != 0 ? dt : df, v);
    bits += bitbuf_put(bb, c.code, c.len);
  }
  return bits;
}

}  // namespace

void ps_enc_reset_static() { ps_header_sent = 0; }

void ps_enc_open(ps_enc_t* ps, std::uint32_t flags) {
  std::memset(ps, 0, sizeof *ps);
  ps->bands = (flags & 0x20000u) != 0 ? 10 : 20;
}

void ps_enc_analyse(ps_enc_t* ps, const sbr_qmf_chan_t* l, const sbr_qmf_chan_t* r) {
  double first[4][kPsBands];
  band_sums(l, r, 0, kSbrSlots / 2, first);
  double m[4][kPsBands];
  for (int j = 0; j < 4; ++j)
    for (int b = 0; b < kPsBands; ++b) m[j][b] = first[j][b] + ps->acc[j][b];
  band_sums(l, r, kSbrSlots / 2, kSbrSlots, ps->acc);
  const int n = ps->bands;
  for (int b = 0; b < n; ++b) {
    double s[4];
    for (int j = 0; j < 4; ++j) s[j] = n == 20 ? m[j][b] : m[j][2 * b] + m[j][2 * b + 1];
    const int first_band = n == 20 ? b : 2 * b;
    ps->iid[b] = iid_index(s[0], s[1]);
    ps->icc[b] = icc_index(s[0], s[1], s[2], s[3], first_band >= 12);
  }
}

int ps_write(ps_enc_t* ps, bitbuf_t* bb, int header_this_frame) {
  const int n = ps->bands;
  int bits = bitbuf_put(bb, 2, 2);  // bs_extension_id: parametric stereo
  std::int32_t prev_iid[kPsBands], prev_icc[kPsBands];
  std::memcpy(prev_iid, ps->prev_iid, sizeof prev_iid);
  std::memcpy(prev_icc, ps->prev_icc, sizeof prev_icc);
  // After a change of the band count the previous indices mean other bands.
  const int fresh = header_this_frame != 0 || ps->restart != 0 ? 1 : 0;
  const ParamCoding iid = choose(ps->iid, ps->prev_iid, n, ps_huff_iid_coarse_df, ps_huff_iid_coarse_dt, fresh);
  const ParamCoding icc = choose(ps->icc, ps->prev_icc, n, ps_huff_icc_df, ps_huff_icc_dt, fresh);
  std::memcpy(ps->prev_iid, ps->iid, sizeof ps->prev_iid);
  std::memcpy(ps->prev_icc, ps->icc, sizeof ps->prev_icc);
  const int ps_header = (ps_header_sent == 0 || fresh != 0 || iid.on != ps->prev_iid_on ||
                         icc.on != ps->prev_icc_on)
                            ? 1
                            : 0;
  ps_header_sent = 1;
  bits += bitbuf_put(bb, static_cast<std::uint32_t>(ps_header), 1);
  const std::uint32_t mode = n == 20 ? 1u : 0u;
  if (ps_header != 0) {
    bits += bitbuf_put(bb, static_cast<std::uint32_t>(iid.on), 1);
    if (iid.on != 0) bits += bitbuf_put(bb, mode, 3);
    bits += bitbuf_put(bb, static_cast<std::uint32_t>(icc.on), 1);
    if (icc.on != 0) bits += bitbuf_put(bb, mode, 3);
    bits += bitbuf_put(bb, 0, 1);  // no PS extension
  }
  const bool changed = iid.changed != 0 || icc.changed != 0 || iid.on != ps->prev_iid_on || icc.on != ps->prev_icc_on;
  const int envelopes = (fresh != 0 || changed) ? 1 : 0;
  ps->restart = 0;
  bits += bitbuf_put(bb, 0, 1);  // frame class FIX
  bits += bitbuf_put(bb, static_cast<std::uint32_t>(envelopes), 2);
  if (envelopes == 1) {
    if (iid.on != 0) {
      bits += bitbuf_put(bb, static_cast<std::uint32_t>(iid.dt), 1);
      bits += write_params(bb, ps->iid, prev_iid, n, ps_huff_iid_coarse_df, ps_huff_iid_coarse_dt, iid.dt);
    }
    if (icc.on != 0) {
      bits += bitbuf_put(bb, static_cast<std::uint32_t>(icc.dt), 1);
      bits += write_params(bb, ps->icc, prev_icc, n, ps_huff_icc_df, ps_huff_icc_dt, icc.dt);
    }
  }
  ps->prev_iid_on = iid.on;
  ps->prev_icc_on = icc.on;
  return bits;
}
