/*
 * Each block or short window passes through one entry of aacenc_tns_analysis_t. The analysis
 * flattens the spectrum by band energy, runs LPC across frequency and stores coefficients, gain
 * and decision there. For a channel pair, the match may then overwrite one channel's entry with
 * the other's, so it has to run before that entry is applied. The apply step quantises the
 * coefficients in place, tries the lattice, filters the spectrum and records what is sent.
 */
#include "aacenc_tns.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "aacenc_fx.h"
#include "codec/codec.h"

#include "tns_tables.inc"

namespace {

using codec::add_sat;
using codec::mul_q31;

constexpr std::int32_t kTenth = 214748365;  // 0.1 in Q31

aacenc_tns_entry_t& entry(aacenc_tns_analysis_t* d, int window, std::int32_t block_type) {
  return block_type == 2 ? d->short_window[window] : d->long_block;
}

int stride_of(std::int32_t block_type) { return block_type == 2 ? 128 : 0; }

bool fits32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The all-zero lattice over lines [from, to) of the block; with `write` the
// filtered lines replace the spectrum. False when a sum leaves the 32-bit
// range: the filtered spectrum would be clipped there, and the decoder's
// inverse filter turns a clipped line into a loud error across the frame.
bool tns_lattice(std::int32_t* spec, int from, int to, const std::int32_t* k, int order, bool write) {
  std::int32_t state[12] = {};
  for (int i = from; i < to; ++i) {
    // Halving leaves a spare bit for the stage sums; the result is doubled again after the last
    // stage.
    std::int32_t f = spec[i] >> 1;
    std::int32_t b = f;
    for (int m = 0; m < order; ++m) {
      const std::int32_t prev = state[m];
      const std::int64_t f2 = std::int64_t{f} + mul_q31(k[m], prev);
      const std::int64_t b2 = std::int64_t{prev} + mul_q31(k[m], f);
      if (!fits32(f2) || !fits32(b2)) return false;
      // Stage m keeps its own backward input for the next line, so this store must precede the
      // update of b.
      state[m] = b;
      f = static_cast<std::int32_t>(f2);
      b = static_cast<std::int32_t>(b2);
    }
    if (!fits32(2 * std::int64_t{f})) return false;
    if (write) spec[i] = 2 * f;
  }
  return true;
}

}  // namespace

std::int32_t aacenc_tns_lpc(std::int32_t* x, int count, int headroom, const std::int32_t* window, int order,
                            std::int32_t* coef) {
  if (order < 1 || order > 12) return 0;  // the recursion holds 12 terms; no order, no filter
  std::fill(coef, coef + order, 0);
  for (int i = 0; i < count; ++i) x[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[i]) << headroom);
  std::int32_t r[13] = {};
  for (int k = 0; k <= order; ++k) {
    std::int64_t acc = 0;
    for (int i = 0; i + k < count; ++i) {
      const auto hi = static_cast<std::int16_t>(static_cast<std::uint32_t>(x[i + k]) >> 16);
      // A term is at most 2^21 in size, so 1023 full-scale lines still sum within 32 bits; sat32
      // caps a longer sum.
      acc += ((static_cast<std::int64_t>(x[i]) * hi) >> 16) >> 9;
    }
    r[k] = codec::sat32(acc);
  }
  if (r[0] <= 0) return 0;
  for (int k = 0; k <= order; ++k) r[k] = mul_q31(r[k], window[k]);
  // The lag window can round a tiny energy down to zero, which would then be the divisor below.
  if (r[0] <= 0) return 0;
  // Schur recursion: every term stays within the error, r[0] at most.
  std::int32_t g0[12] = {}, g1[12] = {};
  for (int i = 0; i < order; ++i) {
    g0[i] = r[i];
    g1[i] = r[i + 1];
  }
  for (int m = 0; m < order; ++m) {
    // A reflection coefficient above 1 in size ends the recursion with gain 0; coef may already
    // hold earlier terms, so callers must go by the gain.
    if (g0[0] <= 0 || std::abs(static_cast<std::int64_t>(g1[0])) > g0[0]) return 0;  // unstable
    const std::int32_t k = -fx_div(g1[0], g0[0]);
    coef[m] = k;
    g0[0] = add_sat(g0[0], mul_q31(k, g1[0]));
    for (int i = 1; i < order - m; ++i) {
      const std::int32_t t = add_sat(g1[i], mul_q31(k, g0[i]));
      g0[i] = add_sat(g0[i], mul_q31(k, g1[i]));
      // Moving g1 down one place puts the next stage's numerator at index 0; t was taken before
      // g0[i] changed.
      g1[i - 1] = t;
    }
  }
  const std::int32_t error = g0[0];
  if (error / 100 == 0) return 0;
  // With r[1] half of r[0] and order 1, the error is 0.75 of r[0] and the gain about 133.
  return static_cast<std::int32_t>(std::min<std::int64_t>(100LL * r[0] / error, codec::kMax32));
}

void aacenc_tns_analyse(aacenc_tns_analysis_t* data, const aacenc_psy_config_t* cfg, const std::int32_t* spectrum,
                        const std::int32_t* band_energy, int window, std::int32_t block_type, std::int32_t* scratch) {
  aacenc_tns_entry_t& e = entry(data, window, block_type);
  const aacenc_tns_config_t& t = cfg->tns;
  if (!t.enabled) {
    e.active = 0;
    e.pred_gain = 0;
    return;
  }
  const std::int32_t* spec = spectrum + stride_of(block_type) * window;
  std::int32_t* w = scratch;
  int headroom = 31;
  for (int b = t.lpc_start_band; b < t.lpc_stop_band; ++b) {
    std::int32_t weight = codec::kMax32;
    const std::int32_t en = band_energy[b];
    if (en >= 1) {
      // An even shift has an exact square root to undo: energy 2^20 gives n = 10 and a right shift
      // of 10, so a weight 1024 times below that of energy 1.
      const int n = codec::norm32(en) & ~1;
      weight = fx_inv_sqrt(static_cast<std::int32_t>(static_cast<std::uint32_t>(en) << n)) >> ((30 - n) / 2);
    }
    const auto w16 = static_cast<std::int16_t>(static_cast<std::uint32_t>(weight) >> 16);
    for (int i = cfg->band_offsets[b]; i < cfg->band_offsets[b + 1]; ++i) {
      w[i] = codec::double_sat(codec::mul_32x16(spec[i], w16));
      // The smallest headroom of all weighted lines is kept, so the later common shift overflows
      // none of them.
      headroom = std::min(headroom, codec::norm32(w[i]));
    }
  }
  const int from = t.lpc_start_line, to = t.lpc_stop_line;
  e.pred_gain = to > from ? aacenc_tns_lpc(w + from, to - from, headroom, t.acf_window, t.max_order, e.coef) : 0;
  e.active = t.pred_gain_threshold < e.pred_gain ? 1 : 0;
}

void aacenc_tns_pair_match(aacenc_tns_analysis_t* data1, const aacenc_tns_analysis_t* data0, int window,
                           std::int32_t block_type) {
  aacenc_tns_entry_t& e1 = entry(data1, window, block_type);
  const aacenc_tns_entry_t& e0 = entry(const_cast<aacenc_tns_analysis_t*>(data0), window, block_type);
  // Gains must differ by less than 3% of data1's: 200 matches 195 but not 194, and two zero gains
  // do not match.
  if (std::llabs(static_cast<std::int64_t>(e1.pred_gain) - e0.pred_gain) * 100 < 3LL * e1.pred_gain) {
    e1.active = e0.active;
    std::memcpy(e1.coef, e0.coef, sizeof e1.coef);
  }
}

int aacenc_tns_quant_index(std::int32_t c, int res) {
  const std::int32_t* borders = res == 3 ? aacenc_tns_border3 : aacenc_tns_border4;
  const int n = res == 3 ? 8 : 16;
  int i = 0;
  for (int k = 0; k < n; ++k)
    if (borders[k] < c) i = k;
  // The last border below c decides, giving -4..3 for 3 bits and -8..7 otherwise; a c above no
  // border gets the lowest index.
  return i - n / 2;
}

std::int32_t aacenc_tns_coef_value(int index, int res) {
  return res == 3 ? aacenc_tns_coef3[index + 4] : aacenc_tns_coef4[index + 8];
}

void aacenc_tns_apply(aacenc_tns_coded_t* info, aacenc_tns_analysis_t* data, int band_count,
                      const aacenc_psy_config_t* cfg, std::int32_t* spectrum, int window, std::int32_t block_type) {
  aacenc_tns_entry_t& e = entry(data, window, block_type);
  const aacenc_tns_config_t& t = cfg->tns;
  const bool is_short = block_type == 2;
  if (!e.active) {
    info->active[is_short ? window : 0] = 0;
    return;
  }
  const int res = t.coef_res;
  int index[12] = {};
  int order = 0;
  for (int m = 0; m < t.max_order; ++m) {
    index[m] = aacenc_tns_quant_index(e.coef[m], res);
    e.coef[m] = aacenc_tns_coef_value(index[m], res);
    // Only trailing small coefficients are dropped: 0.5, 0.05, -0.3, 0.02 gives order 3, keeping
    // the small second one.
    if (e.coef[m] < -kTenth || e.coef[m] >= kTenth) order = m + 1;
  }
  std::int32_t* spec = spectrum + stride_of(block_type) * window;
  int stop = t.max_line;
  if (!is_short) stop = std::min(stop, cfg->lowpass_line);
  // A filter whose output would not fit is not used: the block goes as it is.
  if (!tns_lattice(spec, t.start_line, stop, e.coef, order, false)) {
    e.active = 0;
    info->active[is_short ? window : 0] = 0;
    return;
  }
  const int w = is_short ? window : 0;
  info->active[w] = 1;
  info->coef_res[w] = res;
  info->length[w] = band_count - t.start_band;
  info->order[w] = order;
  // Short windows have rows of five, so a short order above 5 would run into the next window's
  // row.
  for (int m = 0; m < order; ++m) info->coef[(is_short ? 5 * window : 0) + m] = index[m];
  if (!is_short)
    for (int k = 1; k < 8; ++k) info->active[k] = 0;

  tns_lattice(spec, t.start_line, stop, e.coef, order, true);
}

void aacenc_tns_threshold_ratio(std::int32_t reduce_start_band, std::int32_t tns_start_band, std::int32_t active,
                                std::int32_t* thresholds) {
  if (!active) return;
  // Bands just below the TNS range get a quarter of their threshold, 4000 becoming 1000; an empty
  // range changes nothing.
  for (int b = reduce_start_band; b < tns_start_band; ++b) thresholds[b] >>= 2;
}
