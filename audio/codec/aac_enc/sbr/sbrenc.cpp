// The SBR encoder instance: open and re-open, the per-frame pipeline
// (analysis, time grid, envelopes, noise floor, inverse filtering), the delta
// coding and the writing of the SBR extension payload.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "../../common/sbr_tables.h"
#include "sbrenc_internal.h"

namespace {

std::uint8_t* take(std::uint8_t** p, std::size_t n) {
  std::uint8_t* r = *p;
  *p += (n + 7) & ~std::size_t{7};
  return r;
}

// ---- Huffman codes from the shared decoding trees ----

struct CodeCache {
  sbr_code_t code[kSbrHuffTreeCount][121];
  CodeCache() {
    for (int t = 0; t < kSbrHuffTreeCount; ++t) {
      const sbr_huff_tree_info_t& info = sbr_huff_tree_info[t];
      for (auto& c : code[t]) c = {0, 0};
      walk(t, info.tree, 0, 0, 0);
    }
  }
  void walk(int t, const std::int8_t* tree, int node, std::uint32_t bits, int len) {
    for (int b = 0; b < 2; ++b) {
      const int e = tree[2 * node + b];
      const std::uint32_t nb = (bits << 1) | static_cast<std::uint32_t>(b);
      if (e >= 0) {
        walk(t, tree, e, nb, len + 1);
      } else {
        const int v = e + 64 - sbr_huff_tree_info[t].min;
        code[t][v] = {nb, len + 1};
      }
    }
  }
};

const CodeCache& codes() {
  static const CodeCache c;
  return c;
}

// ---- delta coding ----

struct HuffSet {
  const std::int8_t* f;  // frequency direction
  const std::int8_t* t;  // time direction
  int range;
  int start_bits;
};

HuffSet env_set(int amp_res) {
  return amp_res == 0 ? HuffSet{sbr_huff_f_env_1_5db, sbr_huff_t_env_1_5db, 60, 7}
                      : HuffSet{sbr_huff_f_env_3_0db, sbr_huff_t_env_3_0db, 31, 6};
}
constexpr HuffSet kNoiseSet{sbr_huff_f_env_3_0db, sbr_huff_t_noise_3_0db, 31, 5};

int code_len(const std::int8_t* tree, int v, int range) {
  if (v < -range || v > range) return 10000;
  return sbr_huff_code(tree, v).len;
}

// Neighbours may differ by at most the table's range: values are raised
// from the top down, then from the bottom up.
void limit_neighbours(std::int32_t* v, int n, int range) {
  for (int i = n - 1; i > 0; --i)
    if (v[i] - v[i - 1] > range) v[i - 1] = v[i] - range;
  for (int i = 0; i + 1 < n; ++i)
    if (v[i] - v[i + 1] > range) v[i + 1] = v[i] - range;
}

// Codes values[0..n) in frequency or time direction against prev (high-res
// layout when hires_map is given). Returns the direction (1 = time) and
// replaces the values by what is written.
int delta_code(std::int32_t* v, int n, const HuffSet& set, std::int32_t* prev, int* prev_valid, const int* map,
               bool first, std::int32_t bias_q15, int* prev_count) {
  limit_neighbours(v, n, set.range);
  int f_cost = set.start_bits;
  for (int i = 1; i < n; ++i) f_cost += code_len(set.f, v[i] - v[i - 1], set.range);
  int t_cost = 1 << 30;
  if (*prev_valid != 0) {
    t_cost = 0;
    for (int i = 0; i < n; ++i) t_cost += code_len(set.t, v[i] - prev[map != nullptr ? map[i] : i], set.range);
  }
  bool time = false;
  if (*prev_valid != 0) {
    if (first) {
      const std::int64_t weighted = static_cast<std::int64_t>(t_cost) * (32768 + bias_q15);
      time = static_cast<std::int64_t>(f_cost) * 32768 > weighted;
    } else {
      time = t_cost < f_cost;
    }
  }
  std::int32_t coded[kSbrMaxHigh];
  if (time) {
    for (int i = 0; i < n; ++i) coded[i] = v[i] - prev[map != nullptr ? map[i] : i];
  } else {
    coded[0] = v[0];
    for (int i = 1; i < n; ++i) coded[i] = v[i] - v[i - 1];
  }
  for (int i = 0; i < n; ++i) prev[map != nullptr ? map[i] : i] = v[i];
  *prev_valid = 1;
  std::memcpy(v, coded, sizeof(std::int32_t) * static_cast<std::size_t>(n));
  (void)prev_count;
  return time ? 1 : 0;
}

// ---- frequency tables ----

int build_tables(sbr_enc_t* s) {
  sbr_common_t& h = s->header;
  std::memset(&h, 0, sizeof h);
  h.sbr_rate = static_cast<std::uint16_t>(s->sbr_rate);
  h.frame_len = 1024;
  h.amp_res = static_cast<std::uint8_t>(s->cfg.amp_res);
  h.start_freq = static_cast<std::uint8_t>(s->cfg.start_freq);
  h.stop_freq = static_cast<std::uint8_t>(s->cfg.stop_freq);
  h.xover_band = 0;
  h.freq_scale = static_cast<std::uint8_t>(s->cfg.freq_scale);
  h.alter_scale = static_cast<std::uint8_t>(s->cfg.alter_scale);
  h.noise_bands = static_cast<std::uint8_t>(s->cfg.noise_bands);
  h.limiter_bands = static_cast<std::uint8_t>(s->cfg.limiter_bands);
  h.limiter_gains = static_cast<std::uint8_t>(s->cfg.limiter_gains);
  h.interpol_freq = static_cast<std::uint8_t>(s->cfg.interpol);
  h.smoothing_mode = static_cast<std::uint8_t>(s->cfg.smoothing);
  h.freq_tables = &s->tables;
  s->tables.f_low_ptr = s->tables.f_low;
  s->tables.f_high_ptr = s->tables.f_high;
  // The decoder derives its tables from the header with the same rules.
  if (sbrdec_calc_freq_tables(&h) != 0) return 1;
  const sbr_freq_tables_t& t = s->tables;
  if (t.n_high > kSbrMaxHigh || t.n_q > kSbrMaxNoise) return 1;
  std::memset(&s->patch, 0, sizeof s->patch);
  if (sbrdec_calc_patches(&s->patch, t.kx, t.f_master, t.n_master, t.f_noise, t.n_q, t.k_end, s->sbr_rate) != 0)
    return 1;
  std::memset(s->source, 255, sizeof s->source);
  for (int p = 0; p < s->patch.num_patches; ++p) {
    const sbr_patch_entry_t& e = s->patch.patch[p];
    for (int i = 0; i < e.width; ++i) {
      const int target = e.target_start + i;
      if (target < kSbrBands) s->source[target] = static_cast<std::uint8_t>(e.src_start + i);
    }
  }
  s->crossover_hz = (s->sbr_rate * t.f_low[0] / 64 + 1) >> 1;
  return 0;
}

void apply_tuning(sbr_enc_t* s) {
  // Maximum noise level 2^(maxLevel / 3) / 4, at most 1.0; per-band offset.
  s->max_level = std::min(1.0f, std::ldexp(0.25f, static_cast<int>(s->cfg.noise_max_level) / 3));
  s->noise_offset_factor = std::min(1.0f, std::exp2(static_cast<float>(s->cfg.noise_offset) / 3.0f));
}

int header_period(const sbr_enc_config_t& c, int sbr_rate) {
  if (c.header_period_ms == 0) return 0;
  const double p = c.header_period_ms * 0.001 * sbr_rate / c.frame_len;
  return std::max(1, static_cast<int>(p));
}

// ---- the frame's parameters ----

using Grid = sbr_enc_grid_t;

// The frame's grid: a transient in the SBR band gives variable borders
// around it; without one FIXFIX, two envelopes when the halves of the frame
// differ by 5 dB or more.
Grid choose_grid(const sbr_enc_t* s, sbr_enc_channel_t* c) {
  const sbr_qmf_chan_t& q = *c->qmf;
  const int kx = s->tables.kx, k2 = s->tables.k_end;
  double step[kSbrSteps];
  for (int t = 0; t < kSbrSteps; ++t) {
    double e = 0;
    for (int k = kx; k < k2; ++k) e += q.energy[t][k];
    step[t] = e;
  }
  const double floor_e = 1e3 * (k2 - kx);  // below this the band is silent
  double first = 0, second = 0;
  for (int t = 0; t < 8; ++t) first += step[t];
  for (int t = 8; t < 16; ++t) second += step[t];
  first = std::max(first, 8 * floor_e);
  second = std::max(second, 8 * floor_e);
  const int split = std::max(first / second, second / first) > 3.16 ? 1 : 0;
  int position = 0;
  int transient = s->cfg.static_framing != 0
                      ? 0
                      : sbr_transient_detect(&c->grid, q.energy, kx, k2, s->sbr_rate, &position);
  // The first payload goes out twice: it must end on the frame's end, or
  // its copy would start before where it ended.
  if (s->have_previous == 0) transient = 0;
  Grid g;
  sbr_grid_generate(&c->grid, transient, position, split,
                    s->cfg.static_framing != 0 ? 1 << s->cfg.static_env_log2 : 0, &g);
  return g;
}

// Mean energy per QMF slot over [b0, b1) time steps and [k0, k1) bands of
// the coded frame.
double mean_energy(const sbr_qmf_chan_t& q, int b0, int b1, int k0, int k1) {
  double e = 0;
  for (int t = b0; t < b1; ++t)
    for (int k = k0; k < k1; ++k) e += q.energy[t][k];
  return e / (2.0 * (b1 - b0) * (k1 - k0));
}

// Missing harmonics: a high-resolution band whose input holds a strong tone
// that the copied low band does not carry gets a sinusoid in the decoder.
// A new tone needs a tonality 20 times the copy's (and the copy's 1.26
// times once flagged, at least half the difference it was flagged with).
void detect_harmonics(const sbr_enc_t* s, sbr_enc_channel_t* c) {
  const sbr_freq_tables_t& t = s->tables;
  const sbr_qmf_chan_t& q = *c->qmf;
  c->out.add_harmonic_flag = 0;
  for (int b = 0; b < t.n_high; ++b) {
    double in_max = 0, sbr_max = 0;
    for (int k = t.f_high[b]; k < t.f_high[b + 1]; ++k) {
      in_max = std::max(in_max, static_cast<double>(q.quota[0][k]));
      if (s->source[k] != 255) sbr_max = std::max(sbr_max, static_cast<double>(q.quota[0][s->source[k]]));
    }
    const double diff = sbr_max >= 1.0 ? in_max / sbr_max : in_max;
    const double guide = c->tone_guide[b];
    const double threshold = guide == 0 ? 20.0 : std::clamp(0.5 * guide, 1.26, 20.0);
    const bool flag = diff > threshold && in_max > (guide == 0 ? 15.0 : 1.26);
    c->out.add_harmonic[b] = flag ? 1 : 0;
    c->tone_guide[b] = flag ? static_cast<float>(guide == 0 ? diff : std::max(guide, diff)) : 0.0f;
  }
  // One tone seen by two neighbour bands (its peak on their edge) keeps only
  // the stronger band's sinusoid: two would put two lines a band apart. A
  // pure tone saturates the quotas of both edge bands, so the peaks are
  // told by their energy.
  auto peak = [&](int b, int* at) {
    float m = -1;
    for (int k = t.f_high[b]; k < t.f_high[b + 1]; ++k)
      if (q.slot_energy[0][k] > m) m = q.slot_energy[0][k], *at = k;
    return m;
  };
  for (int b = 0; b + 1 < t.n_high; ++b) {
    if (c->out.add_harmonic[b] == 0 || c->out.add_harmonic[b + 1] == 0) continue;
    int pa = 0, pb = 0;
    const float ma = peak(b, &pa), mb = peak(b + 1, &pb);
    if (pb - pa >= 2) continue;
    const int loser = mb > ma ? b : b + 1;
    c->out.add_harmonic[loser] = 0;
    c->tone_guide[loser] = 0.0f;
  }
  for (int b = 0; b < t.n_high; ++b) c->out.add_harmonic_flag |= c->out.add_harmonic[b];
}

// Decoders rebuild the high band from the envelope on their analysis
// bank's scale, which puts a noise 2.2 dB above this bank's measure of it
// (measured through two independent decoders on white and pink noise).
constexpr double kEnvelopeScale = 1.66;

void estimate_envelopes(const sbr_enc_t* s, sbr_enc_channel_t* c, const Grid& g, int amp_res) {
  const sbr_freq_tables_t& t = s->tables;
  const int a = 2 - amp_res;
  const int max_value = amp_res == 0 ? 70 : 35;
  for (int e = 0; e < g.num_env; ++e) {
    for (int b = 0; b < t.n_high; ++b) {
      int k0 = t.f_high[b];
      const int k1 = t.f_high[b + 1];
      // The lowest band starts one QMF band higher: its lowest band holds
      // the core's transition.
      if (b == 0 && k1 - k0 > 1) ++k0;
      double en;
      if (c->out.add_harmonic[b] != 0) {
        // A tone: the strongest QMF band carries it, weighted by the band's width.
        const int w = k1 - t.f_high[b];
        const double weight = w == 1 ? 1.0 : (w == 2 ? 0.5 : 0.3981);
        double m = 0;
        for (int k = t.f_high[b]; k < k1; ++k)
          m = std::max(m, mean_energy(*c->qmf, g.border[e], g.border[e + 1], k, k + 1));
        en = kEnvelopeScale * m * weight;
      } else {
        en = kEnvelopeScale * mean_energy(*c->qmf, g.border[e], g.border[e + 1], k0, k1);
      }
      int v = 0;
      if (en > 64.0) v = static_cast<int>(std::floor(a * std::log2(en / 64.0) + 0.5));
      c->out.env[e][b] = std::clamp(v, 0, max_value);
    }
  }
}

// Inverse-filtering mode tables (set A normal, set A transient, set B).
constexpr int kInvfTable[3][5][5] = {
    {{2, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 1, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
    {{1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
    {{2, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
};
constexpr int kSbrSteps4[4] = {1, 10, 14, 19};
constexpr int kInSteps4[4] = {0, 3, 7, 10};

int region(int level, const int* steps, int prev) {
  int st[4];
  std::memcpy(st, steps, sizeof st);
  // Hysteresis around the previous region.
  if (prev < 4) st[prev] += 1;
  if (prev > 0) st[prev - 1] -= 1;
  if (level == st[3]) return 0;
  int r = 0;
  while (r < 4 && level >= st[r]) ++r;
  return r;
}

void estimate_noise_and_invf(sbr_enc_t* s, sbr_enc_channel_t* c, const Grid& g) {
  const sbr_freq_tables_t& t = s->tables;
  const sbr_qmf_chan_t& q = *c->qmf;
  const int set = s->cfg.alt_tuning != 0 ? 2 : 0;
  float level[kSbrMaxNoise];
  for (int n = 0; n < t.n_q; ++n) {
    const int k0 = t.f_noise[n], k1 = t.f_noise[n + 1];
    double in_q = 0, sbr_q = 0, in_max = 0, sbr_max = 0;
    int sbr_count = 0;
    for (int k = k0; k < k1; ++k) {
      in_q += q.quota[0][k];
      in_max = std::max(in_max, static_cast<double>(q.quota[0][k]));
      if (s->source[k] != 255) {
        sbr_q += q.quota[0][s->source[k]];
        sbr_max = std::max(sbr_max, static_cast<double>(q.quota[0][s->source[k]]));
        ++sbr_count;
      }
    }
    in_q /= (k1 - k0);
    sbr_q = sbr_count > 0 ? sbr_q / sbr_count : 0;
    const bool harmonics = c->out.add_harmonic_flag != 0;
    // Inverse filtering: tonality levels in dB with hysteresis.
    float* hin = c->invf_hist[n][0];
    float* hsb = c->invf_hist[n][1];
    hin[0] = hin[1], hin[1] = hin[2], hin[2] = static_cast<float>(in_q);
    hsb[0] = hsb[1], hsb[1] = hsb[2], hsb[2] = static_cast<float>(sbr_q);
    const double sm_in = 0.125 * hin[0] + 0.375 * hin[1] + 0.5 * hin[2];
    const double sm_sbr = 0.125 * hsb[0] + 0.375 * hsb[1] + 0.5 * hsb[2];
    const int lin = static_cast<int>(std::floor(3.0 * std::log2(std::max(sm_in, 1e-6))));
    const int lsb = static_cast<int>(std::floor(3.0 * std::log2(std::max(sm_sbr, 1e-6))));
    const int rs = region(lsb, kSbrSteps4, c->invf_region_sbr[n]);
    const int ri = region(lin, kInSteps4, c->invf_region_in[n]);
    c->invf_region_sbr[n] = rs;
    c->invf_region_in[n] = ri;
    const int tbl = set == 2 ? 2 : (g.pointer != 0 ? 1 : 0);
    c->out.invf[n] = kInvfTable[tbl][rs][ri];
    // Noise floor: noise where the copied band is more tonal than the input.
    const double nq_in = harmonics ? in_max : in_q, nq_sbr = harmonics ? sbr_max : sbr_q;
    double qi = std::max(nq_in, 1.0), qs = std::max(nq_sbr, 1.0);
    if (nq_in < 3.0 / 2048 && nq_sbr < 3.0 / 2048) qi = qs = 101.6;
    double n_ratio = 1.0;
    if (!harmonics && c->invf_prev[n] == 3) n_ratio = std::max(1.0, qs / qi * (s->cfg.alt_tuning != 0 ? 1.0 : 0.25));
    const double lvl = std::min<double>(s->max_level, s->noise_offset_factor * (n_ratio / 4.0) / qi);
    level[n] = static_cast<float>(lvl);
  }
  // Smooth over the last four frames.
  std::memmove(c->noise_hist[0], c->noise_hist[1], sizeof c->noise_hist[0] * 3);
  for (int n = 0; n < t.n_q; ++n) c->noise_hist[3][n] = level[n];
  constexpr double kSmooth[4] = {0.0586, 0.2, 0.3414, 0.4};
  for (int n = 0; n < t.n_q; ++n) {
    double v = 0;
    for (int i = 0; i < 4; ++i) v += kSmooth[i] * c->noise_hist[i][n];
    // Noise-floor value: the decoder's Q = 2^(6 - value).
    int val = 30;
    if (v > 0) val = static_cast<int>(std::floor(4.5 - std::log2(v)));
    val = std::clamp(val, 0, 30);
    for (int e = 0; e < g.num_noise; ++e) c->out.noise[e][n] = val;
  }
  std::memcpy(c->invf_prev, c->out.invf, sizeof c->invf_prev);
}

void code_channel(sbr_enc_t* s, sbr_enc_channel_t* c, int restart) {
  const sbr_freq_tables_t& t = s->tables;
  sbr_coder_state_t& st = c->coder;
  if (restart != 0 || s->cfg.time_across_frames == 0) {
    st.prev_env_valid = 0;
    st.prev_noise_valid = 0;
  }
  const HuffSet es = env_set(c->out.amp_res);
  const std::int32_t bias = static_cast<std::int32_t>(s->cfg.edge_factor + s->cfg.edge_increment * st.time_count);
  for (int e = 0; e < c->out.num_env; ++e)
    c->out.env_dt[e] = delta_code(c->out.env[e], t.n_high, es, st.prev_env, &st.prev_env_valid, nullptr, e == 0,
                                  bias, nullptr);
  st.time_count = c->out.env_dt[0] != 0 ? st.time_count + 1 : 0;
  for (int e = 0; e < c->out.num_noise; ++e)
    c->out.noise_dt[e] = delta_code(c->out.noise[e], t.n_q, kNoiseSet, st.prev_noise, &st.prev_noise_valid,
                                    nullptr, false, 0, nullptr);
}

// ---- writing ----

int put(bitbuf_t* bb, std::uint32_t v, int n) { return bitbuf_put(bb, v, n); }

int put_code(bitbuf_t* bb, const std::int8_t* tree, int v) {
  const sbr_code_t c = sbr_huff_code(tree, v);
  return put(bb, c.code, c.len);
}

int write_header(const sbr_enc_t* s, bitbuf_t* bb) {
  const sbr_enc_config_t& c = s->cfg;
  int n = 0;
  n += put(bb, c.amp_res, 1);
  n += put(bb, c.start_freq, 4);
  n += put(bb, c.stop_freq, 4);
  n += put(bb, 0, 3);  // crossover band
  n += put(bb, 0, 2);
  n += put(bb, static_cast<std::uint32_t>(s->header_extra1), 1);
  n += put(bb, static_cast<std::uint32_t>(s->header_extra2), 1);
  if (s->header_extra1 != 0) {
    n += put(bb, c.freq_scale, 2);
    n += put(bb, c.alter_scale, 1);
    n += put(bb, c.noise_bands, 2);
  }
  if (s->header_extra2 != 0) {
    n += put(bb, c.limiter_bands, 2);
    n += put(bb, c.limiter_gains, 2);
    n += put(bb, c.interpol, 1);
    n += put(bb, c.smoothing, 1);
  }
  return n;
}

// sbr_grid(): every envelope in high frequency resolution.
int write_grid(bitbuf_t* bb, const sbr_frame_out_t& o) {
  const Grid& g = o.grid;
  int n = put(bb, static_cast<std::uint32_t>(g.cls), 2);
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  if (g.cls == 0) {
    n += put(bb, u(g.num_env == 1 ? 0 : (g.num_env == 2 ? 1 : 2)), 2);
    return n + put(bb, 1, 1);
  }
  if (g.cls == 3) {
    n += put(bb, u(g.abs0), 2);
    n += put(bb, u(g.abs1), 2);
    n += put(bb, u(g.nrel0), 2);
    n += put(bb, u(g.nrel1), 2);
    for (int i = 0; i < g.nrel0; ++i) n += put(bb, u(g.rel0[i] / 2 - 1), 2);
    for (int i = 0; i < g.nrel1; ++i) n += put(bb, u(g.rel1[i] / 2 - 1), 2);
  } else {
    // FIXVAR: the end border and lengths from the end; VARFIX: the start
    // border and lengths from the start.
    const bool fixvar = g.cls == 1;
    n += put(bb, u(fixvar ? g.abs1 : g.abs0), 2);
    const int nrel = fixvar ? g.nrel1 : g.nrel0;
    n += put(bb, u(nrel), 2);
    for (int i = 0; i < nrel; ++i) n += put(bb, u((fixvar ? g.rel1[i] : g.rel0[i]) / 2 - 1), 2);
  }
  int pbits = 0;
  while ((1 << pbits) < g.num_env + 1) ++pbits;
  n += put(bb, u(g.pointer), pbits);
  for (int e = 0; e < g.num_env; ++e) n += put(bb, 1, 1);
  return n;
}

int write_dtdf(bitbuf_t* bb, const sbr_frame_out_t& o) {
  int n = 0;
  for (int e = 0; e < o.num_env; ++e) n += put(bb, static_cast<std::uint32_t>(o.env_dt[e]), 1);
  for (int e = 0; e < o.num_noise; ++e) n += put(bb, static_cast<std::uint32_t>(o.noise_dt[e]), 1);
  return n;
}

int write_invf(bitbuf_t* bb, const sbr_frame_out_t& o, int n_q) {
  int n = 0;
  for (int i = 0; i < n_q; ++i) n += put(bb, static_cast<std::uint32_t>(o.invf[i]), 2);
  return n;
}

int write_envelope(bitbuf_t* bb, const sbr_frame_out_t& o, int n_high) {
  const HuffSet hs = env_set(o.amp_res);
  int n = 0;
  for (int e = 0; e < o.num_env; ++e) {
    for (int b = 0; b < n_high; ++b) {
      if (o.env_dt[e] == 0 && b == 0)
        n += put(bb, static_cast<std::uint32_t>(o.env[e][0]), hs.start_bits);
      else
        n += put_code(bb, o.env_dt[e] != 0 ? hs.t : hs.f, o.env[e][b]);
    }
  }
  return n;
}

int write_noise(bitbuf_t* bb, const sbr_frame_out_t& o, int n_q) {
  int n = 0;
  for (int e = 0; e < o.num_noise; ++e) {
    for (int b = 0; b < n_q; ++b) {
      if (o.noise_dt[e] == 0 && b == 0)
        n += put(bb, static_cast<std::uint32_t>(o.noise[e][0]), 5);
      else
        n += put_code(bb, o.noise_dt[e] != 0 ? kNoiseSet.t : kNoiseSet.f, o.noise[e][b]);
    }
  }
  return n;
}

int write_sinusoids(bitbuf_t* bb, const sbr_frame_out_t& o, int n_high) {
  int n = put(bb, static_cast<std::uint32_t>(o.add_harmonic_flag), 1);
  if (o.add_harmonic_flag != 0)
    for (int b = 0; b < n_high; ++b) n += put(bb, static_cast<std::uint32_t>(o.add_harmonic[b]), 1);
  return n;
}

int write_extension(sbr_enc_t* s, bitbuf_t* bb, int header) {
  if (s->ps == nullptr) return put(bb, 0, 1);
  bitbuf_t pb;
  bitbuf_init(s->ps->buf, &pb, static_cast<std::int32_t>(sizeof s->ps->buf), 0);
  const int bits = ps_write(s->ps, &pb, header);
  const int bytes = (bits + 7) / 8;
  if (bytes == 0) return put(bb, 0, 1);
  int n = put(bb, 1, 1);
  if (bytes < 15) {
    n += put(bb, static_cast<std::uint32_t>(bytes), 4);
  } else {
    n += put(bb, 15, 4);
    n += put(bb, static_cast<std::uint32_t>(bytes - 15), 8);
  }
  for (int i = 0; i < bits; ++i) n += put(bb, (s->ps->buf[i / 8] >> (7 - i % 8)) & 1u, 1);
  if (bits % 8 != 0) n += put(bb, 0, 8 - bits % 8);
  return n;
}

std::uint32_t sbr_crc10(const std::uint8_t* buf, int first_bit, int bits) {
  std::uint32_t reg = 0;
  for (int i = 0; i < bits; ++i) {
    const int p = first_bit + i;
    const std::uint32_t bit = (buf[p / 8] >> (7 - p % 8)) & 1u;
    if (((reg >> 9) & 1u) != bit)
      reg = (reg << 1) ^ 0x233u;
    else
      reg <<= 1;
    reg &= 0x3ffu;
  }
  return reg;
}

// Writes one frame's payload into buffer b; returns its bits.
int write_payload(sbr_enc_t* s, std::uint8_t* b, int header) {
  std::memset(b, 0, kSbrPayloadMax + 16);
  bitbuf_t bb;
  bitbuf_init(b, &bb, kSbrPayloadMax + 16, 0);
  const int crc = s->cfg.crc != 0 ? 1 : 0;
  put(&bb, crc != 0 ? 14u : 13u, 4);
  if (crc != 0) put(&bb, 0, 10);
  const int body_start = bb.bit_count;
  put(&bb, header != 0 ? 1u : 0u, 1);
  if (header != 0) write_header(s, &bb);
  const int n_high = s->tables.n_high, n_q = s->tables.n_q;
  put(&bb, 0, 1);  // bs_data_extra
  if (s->channels == 1) {
    const sbr_frame_out_t& o = s->ch[0].out;
    write_grid(&bb, o);
    write_dtdf(&bb, o);
    write_invf(&bb, o, n_q);
    write_envelope(&bb, o, n_high);
    write_noise(&bb, o, n_q);
    write_sinusoids(&bb, o, n_high);
    write_extension(s, &bb, header);
  } else {
    const sbr_frame_out_t& l = s->ch[0].out;
    const sbr_frame_out_t& r = s->ch[1].out;
    put(&bb, 0, 1);  // separate coding
    write_grid(&bb, l);
    write_grid(&bb, r);
    write_dtdf(&bb, l);
    write_dtdf(&bb, r);
    write_invf(&bb, l, n_q);
    write_invf(&bb, r, n_q);
    write_envelope(&bb, l, n_high);
    write_envelope(&bb, r, n_high);
    write_noise(&bb, l, n_q);
    write_noise(&bb, r, n_q);
    write_sinusoids(&bb, l, n_high);
    write_sinusoids(&bb, r, n_high);
    put(&bb, 0, 1);  // no extended data
  }
  const int fill = (8 - bb.bit_count % 8) % 8;
  put(&bb, 0, fill);
  const int bits = bb.bit_count;
  if (crc != 0) {
    const std::uint32_t v = sbr_crc10(b, body_start, bits - body_start);
    bitbuf_t w;
    bitbuf_init(b, &w, kSbrPayloadMax + 16, 0);
    put(&w, 14, 4);
    put(&w, v, 10);
  }
  return bits;
}

void open_channels(sbr_enc_t* s) {
  for (int c = 0; c < 2; ++c) {
    sbr_enc_channel_t& ch = s->ch[c];
    std::memset(&ch, 0, sizeof ch);
    ch.qmf = &s->qmf[c];
    sbr_grid_state_reset(&ch.grid);
    for (int n = 0; n < kSbrMaxNoise; ++n) ch.invf_prev[n] = 2;
  }
}

}  // namespace

sbr_code_t sbr_huff_code(const std::int8_t* tree, int v) {
  const CodeCache& cc = codes();
  for (int t = 0; t < kSbrHuffTreeCount; ++t) {
    const sbr_huff_tree_info_t& info = sbr_huff_tree_info[t];
    if (info.tree != tree) continue;
    if (v < info.min || v > info.max) return {0, 0};
    return cc.code[t][v - info.min];
  }
  return {0, 0};
}

std::int32_t sbr_enc_instance_bytes() { return static_cast<std::int32_t>((sizeof(sbr_enc_t) + 7) & ~std::size_t{7}); }

int sbr_enc_open(sbr_enc_t** sbr, const sbr_enc_config_t* cfg, std::int32_t* core_bandwidth, std::uint8_t** arena,
                 std::uint8_t** /*scratch_a*/, std::uint8_t** scratch_b) {
  if (sbr == nullptr || cfg == nullptr || arena == nullptr || scratch_b == nullptr) return 1;
  *sbr = nullptr;
  auto* s = reinterpret_cast<sbr_enc_t*>(take(arena, sizeof(sbr_enc_t)));
  std::memset(s, 0, sizeof *s);
  s->cfg = *cfg;
  if (cfg->channels != 1 && cfg->channels != 2) return 1;
  if (cfg->frame_len != 2048) return 1;
  s->channels = cfg->channels;
  s->analysed = cfg->ps_on != 0 ? 2 : s->channels;
  if (cfg->ps_on != 0 && s->channels != 1) return 1;
  s->sbr_rate = static_cast<std::int32_t>(cfg->core_rate <= 24000 ? 2 * cfg->core_rate : cfg->core_rate);
  s->header_period = header_period(*cfg, s->sbr_rate);
  s->header_extra1 = (cfg->freq_scale == 2 && cfg->alter_scale == 1 && cfg->noise_bands == 2) ? 0 : 1;
  s->header_extra2 =
      (cfg->limiter_bands == 2 && cfg->limiter_gains == 2 && cfg->interpol == 1 && cfg->smoothing == 0) ? 0 : 1;
  for (int c = 0; c < 2; ++c) {
    s->qmf[c].re = reinterpret_cast<std::int16_t*>(take(scratch_b, 4096));
    s->qmf[c].im = reinterpret_cast<std::int16_t*>(take(scratch_b, 4096));
  }
  if (build_tables(s) != 0) return 1;
  apply_tuning(s);
  open_channels(s);
  if (cfg->ps_on != 0) {
    s->ps = &s->ps_rec;
    ps_enc_open(s->ps, cfg->ps_flags);
  }
  s->header_counter = 0;
  if (core_bandwidth != nullptr) *core_bandwidth = s->crossover_hz;
  *sbr = s;
  return 0;
}

int sbr_enc_reopen(sbr_enc_t** sbr, const sbr_enc_config_t* cfg, std::int32_t* core_bandwidth, std::uint8_t** arena,
                   std::uint8_t** /*scratch_a*/, std::uint8_t** scratch_b) {
  if (sbr == nullptr || cfg == nullptr || arena == nullptr || scratch_b == nullptr) return 1;
  auto* s = reinterpret_cast<sbr_enc_t*>(take(arena, sizeof(sbr_enc_t)));
  for (int c = 0; c < 2; ++c) {
    s->qmf[c].re = reinterpret_cast<std::int16_t*>(take(scratch_b, 4096));
    s->qmf[c].im = reinterpret_cast<std::int16_t*>(take(scratch_b, 4096));
  }
  s->cfg.bit_rate = cfg->bit_rate;
  s->cfg.compensation = cfg->compensation;
  s->cfg.ps_flags = cfg->ps_flags;
  s->cfg.noise_max_level = cfg->noise_max_level;
  s->cfg.noise_offset = cfg->noise_offset;
  s->cfg.stereo_mode = cfg->stereo_mode;
  // The frequency range stays the one the decoder knows from the headers:
  // the core's bandwidth follows the running crossover.
  apply_tuning(s);
  if (s->ps != nullptr) {
    const int bands = (cfg->ps_flags & 0x20000u) != 0 ? 10 : 20;
    if (bands != s->ps->bands) s->ps->restart = 1;
    s->ps->bands = bands;
  }
  if (core_bandwidth != nullptr) *core_bandwidth = s->crossover_hz;
  *sbr = s;
  return 0;
}

void sbr_enc_close(sbr_enc_t* sbr) {
  if (sbr == nullptr) return;
  sbr->ps = nullptr;
}

int sbr_enc_frame(sbr_enc_t* s, const std::int16_t* input, int stride, std::int32_t* out_len, std::uint8_t* out,
                  int force_header) {
  if (s == nullptr) return 0;
  // 1. Header due?
  const int header = (s->header_counter == 0 || force_header != 0) ? 1 : 0;
  s->header_counter = s->header_period == 0 ? 1 : (s->header_counter + 1) % s->header_period;
  // 2. Analysis of every channel (both input channels with PS).
  for (int c = 0; c < s->analysed; ++c) sbr_qmf_analyse(&s->qmf[c], input + c, stride);
  if (s->ps != nullptr) {
    ps_enc_analyse(s->ps, &s->qmf[0], &s->qmf[1]);
    // The SBR channel analyses the down-mix.
    sbr_qmf_chan_t& l = s->qmf[0];
    const sbr_qmf_chan_t& r = s->qmf[1];
    for (int t = 0; t < kSbrSteps; ++t)
      for (int k = 0; k < kSbrBands; ++k) {
        // Energy of (L + R) / 2 from both channels' planes.
        double e = 0;
        for (int u = 0; u < 2; ++u) {
          const int i = (2 * t + u) * 64 + k;
          const double lr = std::ldexp(static_cast<double>(l.re[i]), -l.plane_shift) +
                            std::ldexp(static_cast<double>(r.re[i]), -r.plane_shift);
          const double li = std::ldexp(static_cast<double>(l.im[i]), -l.plane_shift) +
                            std::ldexp(static_cast<double>(r.im[i]), -r.plane_shift);
          e += 0.25 * (lr * lr + li * li);
        }
        l.energy[kSbrSteps + t][k] = static_cast<float>(e);
      }
    const int shift = std::min(l.plane_shift, r.plane_shift);
    for (int i = 0; i < kSbrSlots * kSbrBands; ++i) {
      const std::int32_t a = l.re[i] >> (l.plane_shift - shift), b = r.re[i] >> (r.plane_shift - shift);
      const std::int32_t c2 = l.im[i] >> (l.plane_shift - shift), d = r.im[i] >> (r.plane_shift - shift);
      l.re[i] = static_cast<std::int16_t>(std::min(32767, (a + b + 1) >> 1));
      l.im[i] = static_cast<std::int16_t>(std::min(32767, (c2 + d + 1) >> 1));
    }
    l.plane_shift = shift;
  }
  // 3. Per SBR channel: tonality, grid, envelopes, noise floor, coding.
  for (int c = 0; c < s->channels; ++c) {
    sbr_enc_channel_t& ch = s->ch[c];
    sbr_tonality_quotas(ch.qmf, s->tables.k_end);
    const Grid g = choose_grid(s, &ch);
    ch.out.grid = g;
    ch.out.num_env = g.num_env;
    ch.out.num_noise = g.num_noise;
    // A FIXFIX frame of one envelope is always coded in 1.5 dB steps.
    ch.out.amp_res = g.cls == 0 && g.num_env == 1 ? 0 : static_cast<std::int32_t>(s->cfg.amp_res);
    detect_harmonics(s, &ch);
    estimate_envelopes(s, &ch, g, ch.out.amp_res);
    estimate_noise_and_invf(s, &ch, g);
    code_channel(s, &ch, header);
  }
  // 4. Write this frame into slot 1; slot 0 holds the previous frame's
  // payload, which is the one emitted (the first frame's goes out twice).
  s->payload_bits[1] = write_payload(s, s->payload[1], header);
  if (s->have_previous == 0) {
    std::memcpy(s->payload[0], s->payload[1], sizeof s->payload[0]);
    s->payload_bits[0] = s->payload_bits[1];
    s->have_previous = 1;
  }
  std::int32_t bytes = s->payload_bits[0] / 8;
  if (bytes > kSbrPayloadMax) bytes = 0;  // too big: this frame goes without SBR data
  if (out != nullptr && bytes > 0) std::memcpy(out, s->payload[0], static_cast<std::size_t>(bytes));
  if (out_len != nullptr) *out_len = bytes;
  std::memcpy(s->payload[0], s->payload[1], sizeof s->payload[0]);
  s->payload_bits[0] = s->payload_bits[1];
  return 0;
}

void sbr_enc_reset_static() {
  std::memset(&sbr_enc_config, 0, sizeof sbr_enc_config);
  ps_enc_reset_static();
}
