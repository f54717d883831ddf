/*
 * Estimates how many bits an element's bands need, as perceptual entropy (PE), and raises the band
 * thresholds until that estimate comes near what the budget allows. Root sums give line counts,
 * aacenc_band_pe_inputs freezes these with the band energies, and aacenc_band_pe can then be rerun
 * cheaply after each threshold change. aacenc_fit_thresholds derives the target from reservoir, PE
 * history and the bits reported by aacenc_thr_ctrl_note_bits, then calls a chain of increasingly
 * harsh reductions. The PE scratch memory belongs to the caller and is shared by the elements of a
 * control block, so one element has to be finished before the next begins.
 */
#include "aacenc_thr_adjust.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "aacenc_fx.h"
#include "codec/codec.h"

#include "thr_tables.inc"

namespace {

using codec::add_sat;
using codec::mul_q31;
using codec::sat32;

// Note the field order: the save group lists full before empty, the spend group empty before full.
// For long blocks, saving runs from 30% at a fill of 20 or less to -5% at 95, and spending from
// -10% at 10 to 50% at 95.
constexpr aacenc_reservoir_curve_t kCurveLong = {20, 95, -5, 30, 10, 95, -10, 50};
constexpr aacenc_reservoir_curve_t kCurveShort = {20, 75, 0, 20, 10, 75, -5, 60};
// 0.8 in Q31. min_snr is the highest allowed threshold as a fraction of band energy, so a larger
// value means a coarser band.
constexpr std::int32_t kSnrMax = 0x66666666;

// Calls f(channel, band index) for the bands that carry data: for each group
// the bands below max-sfb-per-group.
template <class F>
void visit(const aacenc_psy_channel_result_t* out, int channels, F f) {
  for (int c = 0; c < channels; ++c) {
    const aacenc_psy_channel_result_t& o = out[c];
    const int bpg = std::max(o.bands_per_group, 1);
    for (int g = 0; g < o.band_count; g += bpg)
      for (int b = 0; b < o.max_sfb; ++b) f(c, g + b);
  }
}

std::int32_t ld(std::int32_t x) { return fx_log2_quarter(x); }

// 2^(a/b) in Q31; exponents above 0 saturate, ratios keep their value when
// the operands are brought into 32 bits.
std::int32_t pow2(std::int64_t a, std::int64_t b) {
  // The early returns also bound the ratio: 2^-40 is below Q31 resolution, so anything smaller is
  // 0.
  if (b <= 0) return 0;
  if (a > 0) return codec::kMax32;
  if (a < -b * 40) return 0;
  while (b > INT32_MAX || a < INT32_MIN) {
    a /= 2;
    b /= 2;
  }
  return b > 0 ? fx_pow2_frac(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)) : 0;
}

std::int32_t fourth(std::int32_t q) {
  const std::int32_t s = mul_q31(q, q);
  return mul_q31(s, s);
}

std::int32_t clip(std::int32_t v, std::int32_t lo, std::int32_t hi) { return std::min(std::max(v, lo), hi); }

// Adds one common step to the fourth root of each threshold, which raises low thresholds by a
// larger factor than high ones. It starts from the saved roots in qthr, not from the current
// thresholds, so red is the total step and not an increment. Guard 0 lets a threshold pass its
// min_snr limit, 1 means the limit applies, and 2 marks a band that has reached it and is held
// there.
void raise_thresholds(aacenc_psy_channel_result_t* out, aacenc_element_pe_t* pe, int channels, std::int32_t red) {
  visit(out, channels, [&](int c, int k) {
    std::int32_t& thr = out[c].thr[k];
    const std::int32_t en = out[c].energy[k];
    if (thr >= en) return;
    std::int32_t t = fourth(add_sat(pe->qthr[c][k], red));
    const std::int32_t floor_t = mul_q31(out[c].min_snr[k], en);
    if (floor_t < t && pe->guard[c][k] != 0) {
      t = std::max(floor_t, thr);
      pe->guard[c][k] = 2;
    }
    thr = t;
  });
}

// Prepares min_snr and the guard flags. It rewrites spread and min_snr in place, so it must run
// once per fit, and after the adaptation of weak bands, whose result it reads.
void init_band_guards(const aacenc_thr_ctrl_element_t* e, aacenc_psy_channel_result_t* out,
                      const aacenc_psy_element_result_t* el, aacenc_element_pe_t* pe, int channels) {
  for (int c = 0; c < channels; ++c) {
    const bool is_short = out[c].window_sequence == AACENC_EIGHT_SHORT;
    const std::int32_t factor = is_short ? 0x50C335D3 : 0x40000000;
    for (int k = 0; k < out[c].band_count; ++k) out[c].spread[k] = mul_q31(out[c].spread[k], factor);
  }
  if (e->snr_shaping) {
    for (int c = 0; c < channels; ++c) {
      aacenc_psy_channel_result_t& o = out[c];
      // The floor for min_snr at a peak is 0.5 for short blocks and 0.316 for long ones. A long
      // band with twice its neighbours' average gets at most 0.8 / 2 = 0.4; with four times it
      // would be 0.2 and stops at 0.316.
      const std::int32_t limit = o.window_sequence == AACENC_EIGHT_SHORT ? 0x40000000 : 0x287A26C5;
      const int bpg = std::max(o.bands_per_group, 1);
      for (int g = 0; g < o.band_count; g += bpg) {
        for (int b = 0; b < o.max_sfb; ++b) {
          const int k = g + b;
          // An edge band stands in for its own missing neighbour, so groups do not leak into each
          // other.
          const std::int32_t left = o.energy[b == 0 ? k : k - 1];
          const std::int32_t right = o.energy[b == o.max_sfb - 1 ? k : k + 1];
          const std::int32_t avg = (left >> 1) + (right >> 1);
          const std::int32_t en = o.energy[k];
          if (en > avg && avg > 0) {
            o.min_snr[k] = std::min(o.min_snr[k], std::max(limit, fx_div(mul_q31(0x66666680, avg), en)));
          } else if (en > 0 && en < (avg >> 1)) {
            o.min_snr[k] = mul_q31(o.min_snr[k], 0x653160EB);
          }
        }
      }
    }
  }
  if (channels == 2) {
    for (int k = 0; k < out[0].band_count && k < 60; ++k) {
      if (!el->ms_mask[k]) continue;
      // m is taken before the loop because the loop overwrites min_snr of channel 0. With min_snr
      // 0.4 and a louder energy of 1.0, m is 0.1: a partner at 0.05 gets kMax32 and so loses its
      // guard, one at 0.2 gets at least 0.5. The m >= en test also keeps the quotient below 1.
      const std::int32_t m = mul_q31(out[0].min_snr[k], std::max(out[0].energy[k], out[1].energy[k])) >> 2;
      for (int c = 0; c < 2; ++c) {
        const std::int32_t en = out[c].energy[k];
        out[c].min_snr[k] = m >= en ? codec::kMax32 : std::min(std::max(fx_div(m, en), out[c].min_snr[k]), 0x66666680);
      }
      // In an M/S band, one channel standing above its spread energy is enough to guard both: the
      // partner's spread is put at 0.9 of its own energy so that the test below cannot rule it
      // out.
      if (out[0].spread[k] < out[0].energy[k]) out[1].spread[k] = mul_q31(0x73333300, out[1].energy[k]);
      if (out[1].spread[k] < out[1].energy[k]) out[0].spread[k] = mul_q31(0x73333300, out[0].energy[k]);
    }
  }
  for (int c = 0; c < channels; ++c) {
    const aacenc_psy_channel_result_t& o = out[c];
    const int bpg = std::max(o.bands_per_group, 1);
    for (int g = 0; g < o.band_count; g += bpg) {
      for (int b = 0; b < bpg; ++b) {
        const int k = g + b;
        pe->guard[c][k] = b < o.max_sfb && !(o.energy[k] < o.spread[k] || o.min_snr[k] == codec::kMax32) ? 1 : 0;
      }
    }
  }
}

// Twice the energy puts the threshold above the band, so it counts as empty. The saving goes to
// the caller's running total *p; pe->pe and the channel sums stay unchanged.
void empty_band(aacenc_psy_channel_result_t& o, aacenc_element_pe_t* pe, int c, int k, std::int32_t* p) {
  pe->guard[c][k] = 0;
  o.thr[k] = codec::double_sat(o.energy[k]);
  *p -= pe->ch[c].pe[k];
}

// Last resort, dropping whole guarded bands until the running PE reaches the target. M/S pairs go
// first, where one channel is below 0.4 of the other's allowed noise and its loss matters little.
// After that, bands are dropped by energy in four rounds, from the highest band down, sparing
// those below the drop_from start.
void empty_more_bands(const aacenc_thr_ctrl_element_t* e, aacenc_psy_channel_result_t* out,
                      const aacenc_psy_element_result_t* el, aacenc_element_pe_t* pe, int channels,
                      std::int32_t target) {
  std::int32_t p = pe->pe;
  if (channels == 2 && out[0].window_sequence == out[1].window_sequence) {
    for (int k = 0; k < out[0].band_count && k < 60 && p >= target; ++k) {
      if (!el->ms_mask[k]) continue;
      if (pe->guard[1][k] != 0 && mul_q31(0x33333340, mul_q31(out[0].min_snr[k], out[0].energy[k])) > out[1].energy[k]) {
        empty_band(out[1], pe, 1, k, &p);
      } else if (pe->guard[0][k] != 0 &&
                 mul_q31(0x33333340, mul_q31(out[1].min_snr[k], out[1].energy[k])) > out[0].energy[k]) {
        empty_band(out[0], pe, 0, k, &p);
      }
    }
  }
  if (p <= target) return;
  int start[2] = {0, 0};
  std::int32_t sum = 0, min_en = codec::kMax32;
  int count = 0;
  for (int c = 0; c < channels; ++c) {
    start[c] = out[c].window_sequence == AACENC_EIGHT_SHORT ? e->drop_from_short : e->drop_from_long;
    for (int k = start[c]; k < out[c].band_count; ++k) {
      if (pe->guard[c][k] != 0 && out[c].thr[k] < out[c].energy[k]) {
        sum = add_sat(sum, out[c].energy[k]);
        ++count;
        min_en = std::min(min_en, out[c].energy[k]);
      }
    }
  }
  // With no candidate band the average is 0, so all four limits are 0 and nothing is dropped.
  const std::int32_t avg = count > 0 ? mul_q31(sum, fx_div(1, count)) : 0;
  std::int32_t limit[4];
  // The limits climb in equal log steps toward the average. If the average is 128 times the
  // weakest band, ld differs by 28 and they are avg / 64, avg / 16, avg / 4 and avg.
  for (int i = 0; i < 4; ++i)
    limit[i] = mul_q31(avg, pow2(-static_cast<std::int64_t>(ld(avg) - ld(min_en)) * (6 - 2 * i), 28));
  int top = 0, bottom = 60;
  for (int c = 0; c < channels; ++c) {
    top = std::max(top, out[c].band_count);
    bottom = std::min(bottom, start[c]);
  }
  for (int i = 0; i < 4; ++i) {
    for (int k = top - 1; k >= bottom; --k) {
      for (int c = 0; c < channels; ++c) {
        // top and bottom span both channels, whose band counts and starts can differ.
        if (k < start[c] || k >= out[c].band_count) continue;
        if (pe->guard[c][k] != 0 && out[c].energy[k] < limit[i]) {
          empty_band(out[c], pe, c, k, &p);
          if (p < target) return;
        }
      }
    }
  }
}

// Works in stages, each used as far as the one before falls short: a common threshold step, up to
// two corrections, then either a fine spread of the remaining difference or, if the PE is still
// 15% or more too high, coarser min_snr and emptied bands.
void thresholds_toward_pe(const aacenc_thr_ctrl_element_t* e, aacenc_psy_channel_result_t* out,
                          const aacenc_psy_element_result_t* el, aacenc_element_pe_t* pe, int channels,
                          std::int32_t desired) {
  // The roots must be saved before any threshold moves, as later raises restart from them.
  for (int c = 0; c < channels; ++c)
    for (int k = 0; k < out[c].band_count; ++k) pe->qthr[c][k] = fx_sqrt(fx_sqrt(out[c].thr[k]));
  for (int c = 0; c < channels; ++c) {
    std::int32_t sum = 0;
    int count = 0;
    visit(&out[c], 1, [&](int, int k) {
      sum = add_sat(sum, out[c].energy[k]);
      ++count;
    });
    if (count == 0) continue;
    const std::int32_t avg = mul_q31(sum, fx_div(1, count));
    const std::int32_t ld_avg = ld(avg);
    const std::int32_t min_en = mul_q31(avg, e->snr_adapt[1]);
    visit(&out[c], 1, [&](int, int k) {
      if (out[c].energy[k] >= min_en) return;
      // Since ld is in quarter octaves, r / 320 raises min_snr to the power r / 80. A band 10
      // times below average keeps about its value, while one 100 times below gets r = 52 or so, an
      // exponent near 0.65, which allows more noise. r stops at 20 and the result at 0.8.
      const std::int32_t r = std::max(110 - (((ld_avg - ld(out[c].energy[k])) * 9) >> 2), 20);
      out[c].min_snr[k] = std::min(pow2(static_cast<std::int64_t>(r) * ld(out[c].min_snr[k]), 320), kSnrMax);
    });
  }
  init_band_guards(e, out, el, pe, channels);
  // The PE model is pe = const_part - active * log2(threshold), so 2^((const_part - pe) / (4 *
  // active)) is the fourth root of a mean threshold. The step is the difference of that root at
  // the desired and the current PE. With const_part -2000, active 500, PE 1500 and 1000 desired:
  // 2^-1.5 - 2^-1.75 = about 0.056.
  const std::int32_t k_all = pe->const_part, l_all = pe->active;
  std::int32_t red = 0;
  if (l_all > 0) red = sat32(static_cast<std::int64_t>(pow2(k_all - desired, 4LL * l_all)) - pow2(k_all - pe->pe, 4LL * l_all));
  raise_thresholds(out, pe, channels, red);
  aacenc_band_pe(pe, out, channels);
  for (int pass = 0; pass < 2; ++pass) {
    // The second correction runs only if the PE is still more than 5% off.
    if (pass == 1 && !(100LL * std::abs(pe->pe - desired) > 5LL * desired)) break;
    std::int32_t pen = 0, kn = 0, ln = 0;
    visit(out, channels, [&](int c, int k) {
      // Held bands can give nothing more, so their PE is taken off the desired value and the same
      // model is solved for the rest alone.
      if (pe->guard[c][k] < 2) {
        pen += pe->ch[c].pe[k];
        kn += pe->ch[c].const_part[k];
        ln += pe->ch[c].active[k];
      }
    });
    const std::int32_t pn = std::max(0, desired - (pe->pe - pen));
    if (ln > 0) {
      red = add_sat(red, sat32(static_cast<std::int64_t>(pow2(kn - pn, 4LL * ln)) - pow2(kn - pen, 4LL * ln)));
      raise_thresholds(out, pe, channels, red);
    }
    aacenc_band_pe(pe, out, channels);
  }
  // Within 15%, or already too low, the difference is shared out by band. delta is positive when
  // thresholds may come down again.
  if (100LL * pe->pe < 115LL * desired) {
    const std::int64_t delta = static_cast<std::int64_t>(desired) - pe->pe;
    // Starting at 1 keeps the divisor positive when no band gets a weight.
    std::int64_t n_sum = 1;
    std::int64_t w[2][60] = {};
    visit(out, channels, [&](int c, int k) {
      const std::int32_t z = add_sat(pe->qthr[c][k], red);
      // Bands with many active lines and a low raised threshold get the most. Held bands take part
      // when thresholds fall but not when they must rise.
      if ((pe->guard[c][k] < 2 || delta > 0) && z > 0)
        w[c][k] = static_cast<std::int64_t>(codec::kMax32 / z) * pe->ch[c].active[k];
      n_sum += w[c][k];
    });
    visit(out, channels, [&](int c, int k) {
      const std::int32_t a = pe->ch[c].active[k];
      if (a <= 0) return;
      const std::int64_t d = delta * w[c][k];
      std::int32_t& thr = out[c].thr[k];
      std::int32_t t;
      if (d >= 0) {
        // A band's PE share divided by its active lines is a change in octaves: a share of 40 over
        // 20 lines quarters the threshold.
        t = mul_q31(thr, pow2(-d, n_sum * a));
      } else {
        const std::int32_t f = pow2(d, n_sum * a);
        // Dividing is possible only while the quotient stays below 1; otherwise the threshold
        // saturates.
        t = f > thr ? fx_div(thr, f) : codec::kMax32;
      }
      const std::int32_t floor_t = mul_q31(out[c].min_snr[k], out[c].energy[k]);
      if (t > floor_t && pe->guard[c][k] == 1) {
        t = std::max(floor_t, thr);
        pe->guard[c][k] = 2;
      }
      thr = t;
    });
    aacenc_band_pe(pe, out, channels);
    return;
  }
  // From here on, 5% above the desired PE is accepted, so that fewer bands have to be damaged.
  const std::int32_t p105 = static_cast<std::int32_t>(105LL * desired / 100);
  // Goes from the highest band down through all groups, setting thresholds to 0.8 of the energy.
  // At that ratio the PE is close to 1.5 per line, so the sums are adjusted by that estimate
  // instead of rerunning aacenc_band_pe.
  const auto lower_snr = [&](int first, int last_channel) {
    const aacenc_psy_channel_result_t& o0 = out[first];
    const int bpg = std::max(o0.bands_per_group, 1);
    for (int idx = o0.max_sfb; pe->pe > p105 && idx > 0;) {
      --idx;
      for (int g = idx; g < o0.band_count; g += bpg) {
        for (int c = first; c <= last_channel; ++c) {
          if (pe->guard[c][g] == 0 || out[c].min_snr[g] >= kSnrMax) continue;
          out[c].min_snr[g] = kSnrMax;
          out[c].thr[g] = mul_q31(out[c].energy[g], kSnrMax);
          const std::int32_t n = pe->ch[c].n[g];
          const std::int32_t grow = (n + (n >> 1)) - pe->ch[c].pe[g];
          pe->pe += grow;
          pe->ch[c].pe_sum += grow;
          if (pe->pe <= p105) return;
        }
      }
    }
  };
  // With a common window both channels share one band layout and are coarsened together; otherwise
  // channel 0 gives way first, and channel 1 only if that was not enough.
  if (channels == 1 || el->common_window) {
    lower_snr(0, channels - 1);
  } else {
    lower_snr(0, 0);
    lower_snr(1, 1);
  }
  empty_more_bands(e, out, el, pe, channels, p105);
}

}  // namespace

// The PE window starts at 80% to 120% of pe_base and adapts later. Low rates get a PE bonus that
// serves as the offset: 75 at 8000 bit/s, 50 from 16000 up to just under 32000. Above 20000 bit/s
// the first 15 long or 3 short bands are kept from being dropped by energy.
void aacenc_thr_ctrl_init(aacenc_thr_ctrl_t* t, std::int32_t pe_base, const aacenc_element_budget_t* budgets,
                          int element_count, aacenc_element_pe_t* pe_memory) {
  t->curve_long = kCurveLong;
  t->curve_short = kCurveShort;
  t->pe = pe_memory;
  for (int i = 0; i < element_count && i < 2; ++i) {
    aacenc_thr_ctrl_element_t& e = t->element[i];
    const std::int32_t rate = budgets[i].element_rate;
    e.pe_low = pe_base * 80 / 100;
    e.pe_high = pe_base * 120 / 100;
    e.pe_bonus = rate < 32000 ? std::max(50, 100 - 100 * rate / 32000) : 0;
    e.snr_shaping = rate > 20000 ? 1 : 0;
    e.drop_from_long = rate > 20000 ? 15 : 0;
    e.drop_from_short = rate > 20000 ? 3 : 0;
    const std::int32_t adapt[5] = {0x20000000, 0x0CCCCCD0, 0x0020C49C, static_cast<std::int32_t>(0xFB333333u),
                                   0x30000000};
    std::memcpy(e.snr_adapt, adapt, sizeof adapt);
    e.last_target = 0;
    e.last_used_bits = 0;
    e.usage_trim = 100;
  }
}

// To be called once the element's bits are known; a count of 0 resets the trim to 100 in the next
// fit.
void aacenc_thr_ctrl_note_bits(aacenc_thr_ctrl_element_t* e, std::int32_t bits) { e->last_used_bits = bits; }

void aacenc_band_root_sums(std::int32_t root[2][60], std::int32_t lines[2][60], const aacenc_psy_channel_result_t* out,
                           int channels) {
  for (int c = 0; c < channels; ++c) std::fill(lines[c], lines[c] + 60, 0);
  visit(out, channels, [&](int c, int k) {
    const aacenc_psy_channel_result_t& o = out[c];
    if (o.energy[k] <= o.thr[k]) {
      root[c][k] = 1;
      lines[c][k] = 0;
      return;
    }
    std::int32_t ff = 0;
    for (int i = o.band_offsets[k]; i < o.band_offsets[k + 1]; ++i) {
      const std::int32_t x = o.spectrum[i];
      if (x == 0) continue;
      // The most negative value has no positive counterpart and is replaced by the largest one.
      const auto ax = static_cast<std::uint32_t>(x == codec::kMin32 ? codec::kMax32 : (x < 0 ? -x : x));
      // Shifting by an even count 2s lets the root be corrected exactly by s. For 0x00300000, s is
      // 4, the top byte becomes 48 and entry 16 is shifted down by 4. Normalised values have a top
      // byte of 32 to 127, which is the table's range.
      const int s = (std::countl_zero(ax) - 1) >> 1;
      const int top = static_cast<int>((ax << (2 * s)) >> 24);
      ff = add_sat(ff, (aacenc_root_table[std::clamp(top, 32, 127) - 32] << 4) >> s);
    }
    const int width = o.band_offsets[k + 1] - o.band_offsets[k];
    // Indexed by width in steps of 4 lines: width 4 reads entry 0, width 16 entry 3, and 128 or
    // more the last.
    const std::int32_t w = aacenc_inv_width_table[std::clamp((width >> 2) - 1, 0, 31)];
    const std::int32_t den = fx_sqrt(mul_q31(fx_sqrt(o.energy[k]), w)) >> 8;
    root[c][k] = ff;
    lines[c][k] = den > 0 ? ff / den : 0;
  });
}

// Must precede aacenc_band_pe, which reads n and ld_energy. A band at or below its threshold here
// keeps 0 lines and adds no PE, even if its threshold is lowered afterwards.
void aacenc_band_pe_inputs(aacenc_element_pe_t* pe, const aacenc_psy_channel_result_t* out,
                           const std::int32_t lines[2][60], int channels, std::int32_t offset) {
  for (int c = 0; c < channels; ++c) {
    std::fill(std::begin(pe->ch[c].n), std::end(pe->ch[c].n), 0);
    std::fill(std::begin(pe->ch[c].ld_energy), std::end(pe->ch[c].ld_energy), 0);
  }
  visit(out, channels, [&](int c, int k) {
    if (out[c].thr[k] < out[c].energy[k]) {
      pe->ch[c].n[k] = lines[c][k];
      pe->ch[c].ld_energy[k] = ld(out[c].energy[k]);
    }
  });
  pe->offset = offset;
}

void aacenc_band_pe(aacenc_element_pe_t* pe, const aacenc_psy_channel_result_t* out, int channels) {
  pe->pe = pe->offset;
  pe->const_part = 0;
  pe->active = 0;
  for (int c = 0; c < channels; ++c) {
    aacenc_pe_channel_t& p = pe->ch[c];
    std::fill(std::begin(p.pe), std::end(p.pe), 0);
    std::fill(std::begin(p.const_part), std::end(p.const_part), 0);
    std::fill(std::begin(p.active), std::end(p.active), 0);
    p.pe_sum = p.const_sum = p.active_sum = 0;
  }
  visit(out, channels, [&](int c, int k) {
    aacenc_pe_channel_t& p = pe->ch[c];
    if (!(out[c].thr[k] < out[c].energy[k])) return;
    const std::int64_t n = p.n[k], e = p.ld_energy[k];
    const std::int64_t r = e - ld(out[c].thr[k]);
    // 12 quarter octaves is an energy 8 times the threshold. Above it a line costs log2(energy /
    // threshold); below it the cost falls more slowly, and the two meet at 3 per line. Ten lines
    // cost 40 at r = 16 and 19 at r = 4. const_part is the same formula without the threshold, and
    // active its slope per octave, which is what the threshold step is solved from.
    if (r < 12) {
      p.pe[k] = static_cast<std::int32_t>((n * (573 * r + 5415) + 2048) >> 12);
      p.const_part[k] = static_cast<std::int32_t>((n * (573 * e + 5415) + 2048) >> 12);
      p.active[k] = static_cast<std::int32_t>((573 * n + 512) >> 10);
    } else {
      p.pe[k] = static_cast<std::int32_t>((n * r + 2) >> 2);
      p.const_part[k] = static_cast<std::int32_t>((e * n) >> 2);
      p.active[k] = static_cast<std::int32_t>(n);
    }
    p.pe_sum += p.pe[k];
    p.const_sum += p.const_part[k];
    p.active_sum += p.active[k];
  });
  for (int c = 0; c < channels; ++c) {
    pe->pe += pe->ch[c].pe_sum;
    pe->const_part += pe->ch[c].const_sum;
    pe->active += pe->ch[c].active_sum;
  }
}

std::int32_t aacenc_fit_thresholds(aacenc_thr_ctrl_t* t, aacenc_thr_ctrl_element_t* e,
                                   aacenc_psy_channel_result_t* out, const aacenc_psy_element_result_t* el,
                                   std::int32_t* permille, const std::int32_t lines[2][60], int channels,
                                   const aacenc_fit_args_t& a) {
  aacenc_element_pe_t* pe = t->pe;
  aacenc_band_pe_inputs(pe, out, lines, channels, e->pe_bonus);
  aacenc_band_pe(pe, out, channels);
  const std::int32_t pe0 = pe->pe;
  const bool is_short = channels == 2 ? (out[0].window_sequence == AACENC_EIGHT_SHORT ||
                                         out[1].window_sequence == AACENC_EIGHT_SHORT)
                                      : out[0].window_sequence == AACENC_EIGHT_SHORT;
  const aacenc_reservoir_curve_t& cv = is_short ? t->curve_short : t->curve_long;
  // The grant is a percentage of the available bits, read from the reservoir curve and the PE's
  // place in its window. For long blocks at 50% fill, save is 16 and spend 18, so it runs from 84
  // at pe_low to 118 at pe_high.
  const std::int32_t pe_x = pe0 + 5 * a.static_anc_bits;
  const std::int32_t fill = a.max_bits > 0 ? static_cast<std::int32_t>(100LL * a.reservoir_level / a.max_bits) : 0;
  const std::int64_t save = cv.save_pct_empty - static_cast<std::int64_t>(cv.save_pct_empty - cv.save_pct_full) *
                                                    (clip(fill, cv.save_fill_lo, cv.save_fill_hi) - cv.save_fill_lo) /
                                                    (cv.save_fill_hi - cv.save_fill_lo);
  const std::int64_t spend = cv.spend_pct_empty + static_cast<std::int64_t>(cv.spend_pct_full - cv.spend_pct_empty) *
                                                      (clip(fill, cv.spend_fill_lo, cv.spend_fill_hi) - cv.spend_fill_lo) /
                                                      (cv.spend_fill_hi - cv.spend_fill_lo);
  std::int64_t grant = 100 - save;
  // A collapsed PE window or no available bits skip their term.
  if (e->pe_high != e->pe_low)
    grant += (spend + save) * (clip(pe_x, e->pe_low, e->pe_high) - e->pe_low) / (e->pe_high - e->pe_low);
  if (a.available_bits > 0) grant = std::min<std::int64_t>(grant, 70 + 100LL * a.reservoir_level / a.available_bits);
  grant = std::min<std::int64_t>(grant, a.max_bit_factor);

  // The window moves after the grant was taken from it, so a frame is judged against its
  // predecessors. It follows a rising PE quickly (the upper edge jumps to the new value) and a
  // falling one slowly, and tightens while the PE stays inside.
  if (pe_x > e->pe_high) {
    e->pe_low += 30 * (pe_x - e->pe_high) / 100;
    e->pe_high += 100 * (pe_x - e->pe_high) / 100;
  } else if (pe_x < e->pe_low) {
    const std::int32_t old_low = e->pe_low;
    e->pe_low -= 14 * (old_low - pe_x) / 100;
    e->pe_high -= 7 * (old_low - pe_x) / 100;
  } else {
    e->pe_low += 30 * (pe_x - e->pe_low) / 100;
    e->pe_high -= 7 * (e->pe_high - pe_x) / 100;
  }
  // Keeps the window at least about a sixth of the PE wide. For PE 600 and a window of 590 to 620,
  // the width of 100 is split 1 to 2, giving 567 to 666.
  if (e->pe_high - e->pe_low < pe_x / 6) {
    const std::int64_t lo = std::max(0, pe_x - e->pe_low), up = std::max(0, e->pe_high - pe_x);
    if (lo + up > 0) {
      e->pe_high = static_cast<std::int32_t>(pe_x + (pe_x / 6) * up / (lo + up));
      e->pe_low = static_cast<std::int32_t>(std::max<std::int64_t>(0, pe_x - (pe_x / 6) * lo / (lo + up)));
    }
  }
  // One bit counts as 1.18 PE: 1000 bits at a grant of 84 give a target of 991.
  const auto target = static_cast<std::int32_t>(grant * (118LL * a.available_bits / 100) / 100);

  std::int32_t f = e->usage_trim;
  const std::int64_t p_last = e->last_target, d_used = e->last_used_bits;
  const std::int64_t d2 = 118 * d_used / 100;
  const std::int64_t tm = std::min(target, pe0);
  // Learns from the last frame only if its target is comparable with the current one and with the
  // PE its bits amount to; otherwise the trim returns to 100. d_used > 0 also keeps the division
  // below from hitting 0.
  if (d_used > 0 && 70 * p_last < 100 * tm && 100 * tm < 150 * p_last && 65 * d2 < 100 * p_last &&
      100 * p_last < 120 * d2) {
    // Above 100 when fewer bits were used than planned. Ratios from 91 to 112 count as 100, and
    // 119 is damped to 107.
    std::int64_t i = 100 * p_last / d2;
    if (i < 100) {
      i = 110 * i >= 10000 ? 100 : 110 * i / 100;
      i = std::max<std::int64_t>(i, 85);
    } else {
      i = 90 * i <= 10099 ? 100 : 90 * i / 100;
      i = std::min<std::int64_t>(i, 115);
    }
    // A change of side restarts from 100, moving further out takes 15% of the new value, and any
    // other case takes 30%.
    if ((i > 100 && f < 100) || (i < 100 && f > 100)) {
      f = static_cast<std::int32_t>((70 * 100 + 30 * i) / 100);
    } else if ((100 < f && f < i) || (i < f && f < 100)) {
      f = static_cast<std::int32_t>((85 * f + 15 * i) / 100);
    } else {
      f = static_cast<std::int32_t>((70 * f + 30 * i) / 100);
    }
    f = clip(f, 85, 115);
  } else {
    f = 100;
  }
  e->usage_trim = f;

  const auto desired = static_cast<std::int32_t>(static_cast<std::int64_t>(f) * target / 100);
  // If the demand already fits, or consists of the offset alone, the thresholds stay as they are.
  if (desired < pe0 && pe->offset < pe0) thresholds_toward_pe(e, out, el, pe, channels, desired);

  for (int c = 0; c < channels; ++c) {
    // Each channel gets a fixed 200 and the rest goes by PE: sums of 300 and 100 give 650 and 350.
    permille[c] = pe->pe == pe->offset ? 200
                                       : static_cast<std::int32_t>(200 + (1000LL - 200 * channels) * pe->ch[c].pe_sum /
                                                                             (pe->pe - pe->offset));
  }
  // Stored without the trim, so the next comparison measures the bits against the untrimmed plan.
  e->last_target = target;
  return pe0;
}
