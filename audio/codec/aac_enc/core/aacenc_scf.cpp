/*
 * Chooses a quantiser gain per band and turns the gains into a global gain and scalefactors. The
 * first estimate comes from a band's threshold and root value; higher effort refines it against
 * measured distortion, then lowers gains of single bands and of runs to smooth them. One working
 * record per channel carries gains, distortions and tried marks through these steps, so refinement
 * must run before smoothing. A lower gain means finer steps and more line bits, so the smoothing
 * passes accept one only if the estimated bit growth stays under a limit and distortion falls.
 */
#include "aacenc_scf.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "aacenc_fx.h"
#include "aacenc_huff.h"
#include "aacenc_quant.h"
#include "codec/codec.h"

namespace {

using codec::mul_q31;

// 0.8 in Q31; testing 0.8 * d > thr lets a distortion exceed its threshold by a quarter before it
// counts as too high.
constexpr std::int32_t kFourFifths = 0x66666666;
constexpr std::int32_t kSavingLimit = 10;  // estimated bits a pass may add

std::int32_t ld(std::int32_t x) { return fx_log2_quarter(x); }

bool valid(std::int32_t g) { return g != kAacencNoGain; }

// Bits of a scalefactor difference; jumps beyond the book cost as its ends.
std::int32_t delta_bits(std::int32_t d) {
  return aacenc_scf_delta_bits(std::clamp(d, -aacenc_sf_delta_max, aacenc_sf_delta_max));
}

// A view into the channel's magnitude array, which must outlive it.
struct Band {
  const std::int32_t* mag;
  int count;
};

Band band_of(const aacenc_psy_channel_result_t* out, const std::int32_t* magnitudes, int b) {
  return {magnitudes + out->band_offsets[b], out->band_offsets[b + 1] - out->band_offsets[b]};
}

std::int32_t distortion(const aacenc_psy_channel_result_t* out, const std::int32_t* magnitudes, int b,
                        std::int32_t gain) {
  const Band band = band_of(out, magnitudes, b);
  return aacenc_band_distortion(band.mag, band.count, gain);
}

// The distortion-driven refinement of one band's first estimate.
void refine(aacenc_scf_band_t* s, const aacenc_psy_channel_result_t* out, const std::int32_t* magnitudes, int b) {
  const std::int32_t thr = out->thr[b];
  const std::int32_t first = s->gain[b];
  const std::int32_t d0 = distortion(out, magnitudes, b, first);
  s->last_tried[b] = static_cast<std::int16_t>(first);
  std::int32_t best = first;
  std::int32_t best_d = d0;
  // Too much distortion: up to three coarser gains are tried first, since error does not rise
  // steadily with step size and a coarser gain may happen to fit the lines better. The search ends
  // early once one is good enough.
  if (mul_q31(kFourFifths, d0) > thr) {
    std::int32_t last_d = d0;
    for (int k = 1; k <= 3 && mul_q31(kFourFifths, last_d) > thr; ++k) {
      last_d = distortion(out, magnitudes, b, first + k);
      if (last_d < best_d) {
        best_d = last_d;
        best = first + k;
      }
    }
    // One finer step is the last resort, and min_gain is never undercut.
    if (mul_q31(kFourFifths, best_d) > thr && first > s->min_gain[b]) {
      const std::int32_t d = distortion(out, magnitudes, b, first - 1);
      s->last_tried[b] = static_cast<std::int16_t>(first - 1);
      if (d < best_d) {
        best_d = d;
        best = first - 1;
      }
    }
  } else {
    // The bound stays fixed, so the coarsest passing gain wins, not the one with least error. With
    // thr 1000 and d0 900 the bound is 800, and a distortion of 990 passes as 792; with d0 600 the
    // bound is 600 and the distortion must stay below about 750.
    const std::int32_t bound = std::min(mul_q31(kFourFifths, thr), d0);
    for (int k = 1; k <= 3; ++k) {
      const std::int32_t d = distortion(out, magnitudes, b, first + k);
      if (mul_q31(kFourFifths, d) < bound) {
        // Uses best before it is updated. The lone-band pass skips gains at or above this mark, so
        // it passes over the rejected gains in between but may return to the previously accepted
        // one.
        s->last_tried[b] = static_cast<std::int16_t>(best + 1);
        best = first + k;
        best_d = d;
      }
    }
  }
  s->distortion[b] = best_d;
  s->gain[b] = static_cast<std::int16_t>(best);
}

}  // namespace

std::int32_t aacenc_scf_band_bits(aacenc_scf_band_t* s, const aacenc_psy_channel_result_t* out,
                                  const std::int32_t* root, const std::int32_t* lines, int band, std::int32_t gain) {
  // This term does not depend on the gain, so it is worked out once per band; the record must be
  // reset when energy or root changes.
  if (s->relevant[band] == kAacencNoGain) s->relevant[band] = (ld(out->energy[band]) - ld(root[band]) - 21) / 4;
  std::int32_t t = 8 * s->relevant[band] - 3 * gain;
  // Below 24 the estimate falls at half the rate. The two forms meet at 21, and t = 11 becomes 16.
  // With t = 40 and 16 lines the result is 7 * 40 * 16 / 80 = 56 bits.
  if (t < 24) t = (t + 21) >> 1;
  return static_cast<std::int32_t>(static_cast<std::int64_t>(7) * t * lines[band] / 80);
}

// Lowers single bands that stand above their lower valid neighbour, trading line bits against
// difference bits. D is the estimated bit change of all accepted moves so far. A success restarts
// the scan, because it changes the neighbours' costs; this ends because gains only fall and are
// bounded by min_gain. The band count must not exceed the 60 entries of the arrays.
void aacenc_lower_lone_scf(aacenc_scf_band_t* s, const aacenc_psy_channel_result_t* out, const std::int32_t* root,
                           const std::int32_t* lines, const std::int32_t* magnitudes) {
  const int n = out->band_count;
  std::array<std::int32_t, 60> seen_prev{}, seen_next{}, seen_d{};
  // One below the no-gain mark, so it matches neither a real gain nor a missing neighbour.
  seen_prev.fill(kAacencNoGain - 1);  // never considered yet
  seen_next.fill(kAacencNoGain - 1);
  seen_d.fill(INT32_MAX);
  std::int32_t D = 0;
  bool restart = true;
  while (restart) {
    restart = false;
    int prev = -1;
    for (int i = 0; i < n && !restart; ++i) {
      if (!valid(s->gain[i])) continue;
      int next = i + 1;
      while (next < n && !valid(s->gain[next])) ++next;
      if (next >= n) next = -1;
      const int cur_prev = prev;
      prev = i;
      if (cur_prev < 0 && next < 0) continue;
      const std::int32_t gp = cur_prev >= 0 ? s->gain[cur_prev] : kAacencNoGain;
      const std::int32_t gn = next >= 0 ? s->gain[next] : kAacencNoGain;
      std::int32_t limit = cur_prev < 0 ? gn : (next < 0 ? gp : std::min(gp, gn));
      limit = std::max<std::int32_t>(limit, s->min_gain[i]);
      const std::int32_t g = s->gain[i];
      if (g <= limit) continue;
      // With the same neighbours and no more bit room than last time, another look would find
      // nothing new.
      if (gp == seen_prev[i] && gn == seen_next[i] && D >= seen_d[i]) continue;
      const auto diff_bits = [&](std::int32_t c) {
        return (cur_prev >= 0 ? delta_bits(c - gp) : 0) + (next >= 0 ? delta_bits(gn - c) : 0);
      };
      const std::int32_t b0 = aacenc_scf_band_bits(s, out, root, lines, i, g) + diff_bits(g);
      bool recording = true;
      bool success = false;
      std::int32_t d_new = D;
      // Candidates stop one above the limit. Costs are measured from the starting gain, so the
      // last accepted cost already covers the whole move.
      for (std::int32_t c = g - 1; c > limit; --c) {
        if (c >= s->last_tried[i]) continue;
        const std::int32_t cost = D + aacenc_scf_band_bits(s, out, root, lines, i, c) + diff_bits(c) - b0;
        if (cost >= kSavingLimit) {
          // Once a candidate is too dear, lower ones are no longer marked as tried; a lower mark
          // would also hide this one, which may become affordable when D drops.
          recording = false;
          continue;
        }
        const std::int32_t d = distortion(out, magnitudes, i, c);
        if (d < s->distortion[i]) {
          s->gain[i] = static_cast<std::int16_t>(c);
          s->distortion[i] = d;
          success = true;
          d_new = cost;
        }
        if (recording) s->last_tried[i] = static_cast<std::int16_t>(c);
      }
      if (success) D = d_new;
      seen_prev[i] = gp;
      seen_next[i] = gn;
      seen_d[i] = D;
      restart = success;
    }
  }
}

// Lowers whole runs of bands above a level v, from just under the highest gain down to the lowest.
// Bands without a gain are bridged: gains 5, 9, none, 8, 4 at v = 7 give one run from 9 to 8, and
// both become 7.
void aacenc_lower_scf_runs(aacenc_scf_band_t* s, const aacenc_psy_channel_result_t* out, const std::int32_t* root,
                           const std::int32_t* lines, const std::int32_t* magnitudes) {
  const int n = out->band_count;
  std::int32_t g_min = INT32_MAX;
  std::int32_t g_max = INT32_MIN;
  for (int i = 0; i < n; ++i) {
    if (!valid(s->gain[i])) continue;
    g_min = std::min<std::int32_t>(g_min, s->gain[i]);
    g_max = std::max<std::int32_t>(g_max, s->gain[i]);
  }
  if (g_min > g_max) return;
  std::int32_t D = 0;
  std::array<std::int32_t, 60> new_d{};
  for (std::int32_t v = g_max - 1; v >= g_min; --v) {
    int i = 0;
    while (i < n) {
      while (i < n && !(valid(s->gain[i]) && s->gain[i] > v)) ++i;
      if (i >= n) break;
      const int start = i;
      int end = i;  // last valid band of the run
      for (int k = i + 1; k < n && (!valid(s->gain[k]) || s->gain[k] > v); ++k)
        if (valid(s->gain[k])) end = k;
      i = end + 1;
      bool blocked = false;
      // One band whose floor lies above v rules out the whole run, as the run moves together.
      for (int k = start; k <= end; ++k) blocked = blocked || (valid(s->gain[k]) && s->min_gain[k] > v);
      if (blocked) continue;
      int before = start - 1;
      while (before >= 0 && !valid(s->gain[before])) --before;
      int after = end + 1;
      while (after < n && !valid(s->gain[after])) ++after;
      // Estimated bit change: the differences at both edges, the inner differences that become 0,
      // and the line bits.
      std::int32_t change = 0;
      if (before >= 0) change += delta_bits(v - s->gain[before]) - delta_bits(s->gain[start] - s->gain[before]);
      if (after < n) change += delta_bits(s->gain[after] - v) - delta_bits(s->gain[after] - s->gain[end]);
      int last = -1;
      for (int k = start; k <= end; ++k) {
        if (!valid(s->gain[k])) continue;
        if (last >= 0) change += delta_bits(0) - delta_bits(s->gain[k] - s->gain[last]);
        change += aacenc_scf_band_bits(s, out, root, lines, k, v) -
                  aacenc_scf_band_bits(s, out, root, lines, k, s->gain[k]);
        last = k;
      }
      if (D + change >= kSavingLimit) continue;
      std::int64_t old_sum = 0;
      std::int64_t new_sum = 0;
      bool rejected = false;
      for (int k = start; k <= end && !rejected; ++k) {
        if (!valid(s->gain[k])) continue;
        new_d[k] = distortion(out, magnitudes, k, v);
        // No band may end above its threshold, even if the run's total distortion would improve.
        rejected = new_d[k] > out->thr[k];
        old_sum += s->distortion[k];
        new_sum += new_d[k];
      }
      if (rejected || new_sum >= old_sum) continue;
      D += change;
      for (int k = start; k <= end; ++k) {
        if (!valid(s->gain[k])) continue;
        s->gain[k] = static_cast<std::int16_t>(v);
        s->distortion[k] = new_d[k];
      }
    }
  }
}

// Effort 0 keeps the plain estimate, 1 adds refinement and 2 or more adds both smoothing passes.
void aacenc_choose_scalefactors(aacenc_psy_channel_result_t* out, aacenc_coded_channel_t* coded,
                                const std::int32_t root[2][60], const std::int32_t lines[2][60], int channels,
                                std::int32_t quant_effort) {
  std::array<std::int32_t, 1024> mag{};
  for (int c = 0; c < channels; ++c) {
    aacenc_psy_channel_result_t& o = out[c];
    aacenc_coded_channel_t& q = coded[c];
    const int n = std::clamp(o.band_count, 0, 60);
    for (int i = 0; i < o.band_offsets[n] && i < 1024; ++i) {
      const std::int32_t x = o.spectrum[i];
      mag[i] = x == codec::kMin32 ? codec::kMax32 : std::abs(x);
    }
    aacenc_scf_band_t s{};
    std::fill(std::begin(s.relevant), std::end(s.relevant), kAacencNoGain);
    for (int b = 0; b < n; ++b) {
      s.gain[b] = kAacencNoGain;
      s.min_gain[b] = kAacencNoGain;
      const Band band = band_of(&o, mag.data(), b);
      const std::int32_t m = band.count > 0 ? *std::max_element(band.mag, band.mag + band.count) : 0;
      // A band that is silent or whose energy does not exceed its threshold needs no lines and
      // gets no gain.
      if (m <= 0 || o.energy[b] <= o.thr[b]) continue;
      // The floor follows the band's peak, as a lower gain makes larger quantised values.
      s.min_gain[b] = static_cast<std::int16_t>(ld(m) - 68);
      const std::int32_t est = (8 * (ld(o.thr[b]) - ld(root[c][b]) - 21)) / 12;
      s.gain[b] = static_cast<std::int16_t>(std::max<std::int32_t>(est, s.min_gain[b]));
      if (quant_effort > 0) refine(&s, &o, mag.data(), b);
    }
    if (quant_effort > 1) {
      aacenc_lower_lone_scf(&s, &o, root[c], lines[c], mag.data());
      aacenc_lower_scf_runs(&s, &o, root[c], lines[c], mag.data());
    }
    std::int32_t g_min = INT32_MAX;
    std::int32_t g_max = kAacencNoGain;
    for (int b = 0; b < n; ++b) {
      g_max = std::max<std::int32_t>(g_max, s.gain[b]);
      if (valid(s.gain[b])) g_min = std::min<std::int32_t>(g_min, s.gain[b]);
    }
    if (!valid(g_max)) {
      q.global_gain = 0;
      std::fill(q.scalefactors, q.scalefactors + n, 0);
      std::fill(o.spectrum, o.spectrum + o.band_offsets[n], 0);
      continue;
    }
    // Gains are capped at the lowest plus the largest codable difference, so the scalefactors lie
    // between 0 and that difference. With a limit of 60, gains -50, -20 and 20 give top 10, global
    // gain 10 and scalefactors 60, 30 and 0.
    const std::int32_t top = g_min + aacenc_sf_delta_max;
    const std::int32_t global = std::min(top, g_max);
    q.global_gain = global;
    std::int16_t prev = 0;
    for (int b = 0; b < n; ++b) {
      if (valid(s.gain[b])) {
        prev = static_cast<std::int16_t>(global - std::min<std::int32_t>(s.gain[b], top));
      } else {
        std::fill(o.spectrum + o.band_offsets[b], o.spectrum + o.band_offsets[b + 1], 0);
      }
      // A band without a gain repeats the previous scalefactor, so it adds no jump; leading ones
      // get 0.
      q.scalefactors[b] = prev;
    }
  }
}
