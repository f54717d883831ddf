/*
 * Turns the input of one element into spectra, band energies and masking thresholds, and decides
 * per band whether a pair is coded as mid and side. Window decisions for the channels come first,
 * then their alignment, the transforms and a common scale for a pair. The band steps follow
 * channel by channel, because the second channel's TNS and the mid/side energies need the first
 * channel finished. Short windows are then merged into groups, and the results point into the
 * channel records, so those records must outlive them.
 */
#include "aacenc_psy.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "aacenc_fx.h"
#include "codec/codec.h"

namespace {

using codec::add_sat;
using codec::mul_q31;
using codec::sat32;

// A shift of 31 or more gives the sign alone, as C++ leaves shifts of 32 and up undefined; zero or
// negative shifts leave v as it is.
std::int32_t shr_sat(std::int32_t v, int s) { return s >= 31 ? (v < 0 ? -1 : 0) : (s <= 0 ? v : v >> s); }

int highest_nonzero_band(const std::int32_t* lines, const std::int32_t* offsets, int n) {
  for (int b = n - 1; b >= 0; --b)
    for (int i = offsets[b]; i < offsets[b + 1]; ++i)
      if (lines[i] != 0) return b;
  return -1;
}

// Steps of one block (a long block, or one short window at `base`):
// energies, TNS, thresholds, spreading, quiet, pre-echo, TNS ratio and
// spread energies. Returns the TNS active flag.
struct Block {
  const aacenc_psy_config_t* cfg;
  std::int32_t* lines;  // the block's first line
  int window;
  std::int32_t block_type;
  // 0 for a long block and 60 + 15 w for short window w, so both layouts fit in the same arrays.
  // sum_index follows the same split with 0 and 1 + w.
  int base;  // first entry of the block in the per-band arrays
  int sum_index;
};

void block_steps(const Block& k, aacenc_psy_channel_t* ch, aacenc_tns_analysis_t* tns,
                 const aacenc_tns_analysis_t* tns_first, aacenc_tns_coded_t* info, std::int32_t prev_scale,
                 std::int32_t* scratch) {
  const aacenc_psy_config_t& c = *k.cfg;
  const std::int32_t s = ch->scale;
  const int lines = k.block_type == 2 ? 128 : 1024;
  // One step of scale stands for a factor of 2 in the lines and so 4 in energy. Fixed limits are
  // therefore shifted by two bits per step before they meet measured energies.
  const std::int32_t ceil_e = shr_sat(c.energy_ceiling, 2 * (s + 1));
  for (int i = c.lowpass_line; i < lines; ++i) k.lines[i] = 0;
  std::int32_t* en = ch->energy + k.base;
  std::int32_t* thr = ch->thr + k.base;
  aacenc_band_energy(k.lines, c.band_offsets, c.active_bands, en, &ch->energy_sum[k.sum_index]);
  // TNS looks at the whole spectrum with the window index.
  std::int32_t* spectrum = k.block_type == 2 ? k.lines - 128 * k.window : k.lines;
  aacenc_tns_analyse(tns, &c, spectrum, en, k.window, k.block_type, scratch);
  // Set for the second channel only; the first channel's analysis must be complete by then.
  if (tns_first != nullptr) aacenc_tns_pair_match(tns, tns_first, k.window, k.block_type);
  aacenc_tns_apply(info, tns, c.band_count, &c, spectrum, k.window, k.block_type);
  const std::int32_t active = k.block_type == 2 ? tns->short_window[k.window].active : tns->long_block.active;
  // en still holds the energies from before TNS filtering here. The thresholds have to be taken
  // now, because the next step measures the filtered lines over them.
  for (int b = 0; b < c.band_count; ++b) thr[b] = std::min(mul_q31(en[b], c.ratio), ceil_e);
  if (active) aacenc_band_energy(k.lines, c.band_offsets, c.active_bands, en, &ch->energy_sum[k.sum_index]);
  aacenc_spread_by_max(c.band_count, c.spread_down, c.spread_up, thr);
  for (int b = 0; b < c.band_count; ++b) thr[b] = std::max(thr[b], shr_sat(c.thr_quiet[b], 2 * (s + 1)));
  aacenc_pre_echo_limit(ch->prev_thr, c.band_count, c.pre_echo_floor, thr, s, prev_scale);
  aacenc_tns_threshold_ratio(c.tns.thr_reduce_start_band, c.tns.start_band, active, thr);
  std::int32_t* spr = ch->spread + k.base;
  // Spreading works in place, so it runs on a copy and the plain band energies survive for the
  // mid/side decision.
  std::memcpy(spr, en, sizeof(std::int32_t) * static_cast<std::size_t>(c.band_count));
  aacenc_spread_by_max(c.band_count, c.spread_down_energy, c.spread_up_energy, spr);
}

// The stored thresholds become the largest value at scale 0, the loosest limit they can express.
// Long and short blocks keep different band layouts in prev_thr, so old values must not cross from
// one to the other.
void reset_pre_echo(aacenc_psy_channel_t* ch) {
  std::fill(std::begin(ch->prev_thr), std::end(ch->prev_thr), codec::kMax32);
  ch->prev_scale = 0;
}

// Group the short windows: offsets, SNRs, summed band values, reordered lines.
void group_windows(aacenc_psy_channel_t* ch, const aacenc_psy_config_t& c, aacenc_psy_channel_result_t* out,
                   std::int32_t* scratch) {
  const int n = c.band_count;
  const aacenc_block_switch_t& bs = ch->bs;
  int top = -1;
  // This must run before the lines are reordered, while each window still starts at a multiple of
  // 128. At least one band is kept even when all windows are zero.
  for (int w = 0; w < 8; ++w) top = std::max(top, highest_nonzero_band(ch->spectrum + 128 * w, c.band_offsets, n));
  out->max_sfb = std::max(top + 1, 1);
  int before = 0;
  for (int g = 0; g < bs.group_count; ++g) {
    const int len = bs.group_len[g];
    for (int b = 0; b < n; ++b) {
      // A band of a group holds the lines of all its windows. With a band offset of 4 and a group
      // of 3 windows starting at window 1, it begins at 4 x 3 + 128 = 140.
      out->band_offsets[g * n + b] = c.band_offsets[b] * len + 128 * before;
      out->min_snr[g * n + b] = c.min_snr[b];
      std::int32_t* arrays[4] = {ch->thr, ch->energy, ch->ms_energy, ch->spread};
      for (std::int32_t* a : arrays) {
        std::int32_t sum = 0;
        for (int w = before; w < before + len; ++w) sum = add_sat(sum, a[60 + 15 * w + b]);
        // The sums go to the front of the same array, where long blocks keep their bands. Up to 4
        // groups of 15 bands fill entries 0 to 59, so the per-window values from 60 on stay intact
        // while they are read.
        a[g * n + b] = sum;
      }
    }
    before += len;
  }
  out->band_offsets[bs.group_count * n] = 1024;
  std::int32_t* tmp = scratch;
  int pos = 0;
  before = 0;
  for (int g = 0; g < bs.group_count; ++g) {
    // Reorders from window by window to group, band, window, line, so that each grouped band is
    // one unbroken run matching band_offsets. The bands must cover all 128 lines of a window, or
    // lines and offsets would drift apart.
    for (int b = 0; b < n; ++b)
      for (int w = before; w < before + bs.group_len[g]; ++w)
        for (int i = c.band_offsets[b]; i < c.band_offsets[b + 1]; ++i) tmp[pos++] = ch->spectrum[128 * w + i];
    before += bs.group_len[g];
  }
  std::memcpy(ch->spectrum, tmp, sizeof(std::int32_t) * 1024);
}

void ms_decision(aacenc_psy_channel_t* l, aacenc_psy_channel_t* r, const aacenc_psy_channel_result_t* res,
                 int band_count, int bpg, int max_sfb, aacenc_psy_element_result_t* el) {
  std::int64_t sum = 0;
  int count = 0, used = 0, seen = 0;
  for (int g = 0; g < band_count; g += bpg) {
    for (int b = 0; b < max_sfb; ++b) {
      const int k = g + b;
      const std::int32_t thr_l = l->thr[k], thr_r = r->thr[k];
      // Mid and side share one threshold, a hair below the smaller of the two, so neither channel
      // gets more noise than its own limit allowed.
      const std::int32_t m = mul_q31(std::min(thr_l, thr_r), codec::kMax32);
      // Threshold over energy, with the energy raised to at least the threshold. The added 1
      // avoids a division by zero and keeps the quotient below 1.
      const auto p = [](std::int32_t t, std::int32_t e) { return fx_div(t, add_sat(std::max(e, t), 1)); };
      const std::int32_t plr = mul_q31(p(thr_l, l->energy[k]), p(thr_r, r->energy[k]));
      const std::int32_t pms = mul_q31(p(m, l->ms_energy[k]), p(m, r->ms_energy[k]));
      sum += (static_cast<std::int64_t>(plr) + 1) / (static_cast<std::int64_t>(pms) + 1);
      ++count;
      ++seen;
      // A larger product means energies closer to their thresholds and so less to code; mid/side
      // wins only when strictly better, and ties stay left/right.
      if (plr < pms) {
        el->ms_mask[k] = 1;
        ++used;
        for (int i = res->band_offsets[k]; i < res->band_offsets[k + 1]; ++i) {
          // Halving first matches aacenc_band_energy_mid_side, so the energies copied below fit
          // the new lines. It also makes negating c free of overflow.
          const std::int32_t a = l->spectrum[i] >> 1, c = r->spectrum[i] >> 1;
          l->spectrum[i] = add_sat(a, c);
          r->spectrum[i] = add_sat(a, -c);
        }
        l->thr[k] = r->thr[k] = m;
        l->energy[k] = l->ms_energy[k];
        r->energy[k] = r->ms_energy[k];
        l->spread[k] = r->spread[k] = mul_q31(0x40000000, std::min(l->spread[k], r->spread[k]));
      } else {
        el->ms_mask[k] = 0;
      }
    }
  }
  // Counts only the bands below max_sfb; with none visited the mode is 0.
  el->ms_mode = used == 0 ? 0 : (used == seen ? 2 : 1);
  el->stereo_measure = aacenc_stereo_measure(sum, count);
}

void result_fill(aacenc_psy_channel_t* ch, const aacenc_psy_config_t& lng, aacenc_psy_channel_result_t* out) {
  const aacenc_block_switch_t& bs = ch->bs;
  const bool is_short = bs.window_sequence == AACENC_EIGHT_SHORT;
  const int groups = is_short ? bs.group_count : 1;
  out->window_sequence = bs.window_sequence;
  out->window_shape = is_short ? 0 : aacenc_window_shape(bs.window_sequence);
  // These are pointers, not copies, so the changes ms_decision makes afterwards show up in the
  // results too.
  out->energy = ch->energy;
  out->spread = ch->spread;
  out->thr = ch->thr;
  out->spectrum = ch->spectrum;
  out->scale = ch->scale;
  if (!is_short) {
    out->band_count = lng.band_count;
    for (int b = 0; b <= lng.band_count; ++b) out->band_offsets[b] = lng.band_offsets[b];
    for (int b = 0; b < lng.band_count; ++b) out->min_snr[b] = lng.min_snr[b];
    out->energy_sum = ch->energy_sum[0];
    out->ms_energy_sum = ch->ms_energy_sum[0];
    out->grouping_mask = 0;
  } else {
    std::int32_t es = 0, ms = 0, mask = 0;
    for (int w = 0; w < 8; ++w) {
      es = add_sat(es, ch->energy_sum[1 + w]);
      ms = add_sat(ms, ch->ms_energy_sum[1 + w]);
    }
    int w = 0;
    // One bit per window, first window highest: 0 opens a group and 1 continues it. Groups of 1,
    // 3, 3, 1 give 00110110, or 54.
    for (int g = 0; g < groups; ++g)
      for (int i = 0; i < bs.group_len[g]; ++i, ++w) mask = (mask << 1) | (i == 0 ? 0 : 1);
    out->energy_sum = es;
    out->ms_energy_sum = ms;
    out->grouping_mask = mask;
  }
  out->bands_per_group = out->band_count / groups;
}

}  // namespace

void aacenc_band_energy(const std::int32_t* lines, const std::int32_t* offsets, int n, std::int32_t* energy,
                        std::int32_t* sum) {
  std::int32_t total = 0;
  for (int b = 0; b < n; ++b) {
    std::int32_t e = 0;
    // Saturating sums make a very loud band stick at the maximum instead of wrapping to a negative
    // energy.
    for (int i = offsets[b]; i < offsets[b + 1]; ++i) e = add_sat(e, mul_q31(lines[i], lines[i]));
    energy[b] = e;
    total = add_sat(total, e);
  }
  *sum = total;
}

void aacenc_band_energy_mid_side(const std::int32_t* left, const std::int32_t* right, const std::int32_t* offsets,
                                 int n, std::int32_t* mid, std::int32_t* mid_sum, std::int32_t* side,
                                 std::int32_t* side_sum) {
  std::int32_t tm = 0, ts = 0;
  for (int b = 0; b < n; ++b) {
    std::int32_t em = 0, es = 0;
    for (int i = offsets[b]; i < offsets[b + 1]; ++i) {
      const std::int32_t m = (left[i] >> 1) + (right[i] >> 1);
      const std::int32_t s = (left[i] >> 1) - (right[i] >> 1);
      em = add_sat(em, mul_q31(m, m));
      es = add_sat(es, mul_q31(s, s));
    }
    mid[b] = em;
    side[b] = es;
    tm = add_sat(tm, em);
    ts = add_sat(ts, es);
  }
  *mid_sum = tm;
  *side_sum = ts;
}

// Works in place, so a strong band reaches beyond its neighbour, weakened at each step. With both
// factors at one half, {100, 0, 0} becomes {100, 50, 25} in the upward pass, and the downward pass
// changes nothing.
void aacenc_spread_by_max(int n, const std::int32_t* low, const std::int32_t* high, std::int32_t* v) {
  for (int b = 1; b < n; ++b) v[b] = std::max(v[b], mul_q31(high[b], v[b - 1]));
  for (int b = n - 2; b >= 0; --b) v[b] = std::max(v[b], mul_q31(low[b], v[b + 1]));
}

void aacenc_pre_echo_limit(std::int32_t* prev, int n, std::int32_t floor_factor, std::int32_t* thr, std::int32_t scale,
                           std::int32_t prev_scale) {
  // Brings twice the previous threshold to the current scale, two bits per scale step. The shift
  // by d - 1 includes the doubling: a previous value of 100 and a scale one higher give d = 2 and
  // a limit of 100 >> 1 = 50.
  const std::int32_t d = sat32(2 * (static_cast<std::int64_t>(scale) - prev_scale));
  for (int b = 0; b < n; ++b) {
    std::int32_t t;
    if (d > 0) {
      t = shr_sat(prev[b], d - 1);
    } else {
      const int up = static_cast<int>(std::min<std::int64_t>(-static_cast<std::int64_t>(d), 32));
      t = sat32(static_cast<std::int64_t>(prev[b]) * 2 * (std::int64_t{1} << up));
    }
    // The value kept for the next block is the one from before limiting, so one cut does not hold
    // down the blocks after it. The floor factor stops the cut from going below a set share of the
    // threshold.
    prev[b] = thr[b];
    thr[b] = std::max(std::min(thr[b], t), mul_q31(floor_factor, thr[b]));
  }
}

// Bends the average ratio into 82 to 168 along an arctangent approximated in hundredths, where 157
// is a quarter turn; one formula serves |r| < 100 and another the rest. An average of 1 gives r =
// -204, q = -45, y = -112 and a result of 94. With no bands counted, the result is 92.
std::int32_t aacenc_stereo_measure(std::int64_t sum, std::int32_t count) {
  std::int64_t r = 37 * sum / std::max(count, 1) - 241;
  r = std::clamp<std::int64_t>(r, -10000, 10000);
  std::int64_t y;
  if (r > -100 && r < 100) {
    const auto r2 = static_cast<std::int32_t>(r * r);
    const std::int32_t f = (r2 + codec::mul_hi(r2, static_cast<std::int32_t>(0xB81702E1u))) >> 8;
    y = 100 * r / (f + 100);
  } else {
    const std::int64_t q = 100 * r / (r * r / 100 + 28);
    y = r >= 100 ? 157 - q : -157 - q;
  }
  return static_cast<std::int32_t>(28 * y / 100 + 125);
}

int aacenc_psy_element(int stride, const aacenc_element_t* element, const std::int16_t* input,
                       aacenc_psy_channel_t* channels, aacenc_tns_analysis_t* tns, const aacenc_psy_config_t* lng,
                       const aacenc_psy_config_t* shrt, aacenc_psy_channel_result_t* out,
                       aacenc_psy_element_result_t* out_element, std::int32_t* scratch) {
  const int nch = element->channel_count;
  for (int c = 0; c < nch; ++c)
    aacenc_window_decision(&channels[c].bs, input + element->channel_index[c], stride);
  aacenc_window_pair_align(&channels[0].bs, nch == 2 ? &channels[1].bs : &channels[0].bs, nch, 1);
  for (int c = 0; c < nch; ++c)
    aacenc_mdct(channels[c].delay, input + element->channel_index[c], stride, channels[c].spectrum,
                &channels[c].scale, channels[c].bs.window_sequence, scratch);
  // A pair must share one scale before its lines are added or compared. The channel with the lower
  // scale is shifted down: scales 3 and 5 move channel 0 right by 2 bits and leave both at 5.
  if (nch == 2 && channels[0].scale != channels[1].scale) {
    const int lo = channels[0].scale < channels[1].scale ? 0 : 1;
    const int diff = channels[1 - lo].scale - channels[lo].scale;
    for (int i = 0; i < 1024; ++i) channels[lo].spectrum[i] = shr_sat(channels[lo].spectrum[i], diff);
    channels[lo].scale = channels[1 - lo].scale;
  }
  for (int c = 0; c < nch; ++c) {
    aacenc_psy_channel_t* ch = &channels[c];
    const aacenc_tns_analysis_t* first = c == 1 ? &tns[0] : nullptr;
    const std::int32_t ws = ch->bs.window_sequence;
    if (ws != AACENC_EIGHT_SHORT) {
      if (ws == AACENC_LONG_STOP) reset_pre_echo(ch);
      block_steps(Block{lng, ch->spectrum, 0, ws, 0, 0}, ch, &tns[c], first, &out[c].tns, ch->prev_scale, scratch);
      if (ws == AACENC_LONG_START) reset_pre_echo(ch);
      // After a start window the stored thresholds are the reset ones, which belong to scale 0, so
      // this block's scale must not be put beside them.
      if (ws != AACENC_LONG_START) ch->prev_scale = ch->scale;
      out[c].max_sfb = highest_nonzero_band(ch->spectrum, lng->band_offsets, lng->band_count) + 1;
      if (c == 1)
        aacenc_band_energy_mid_side(channels[0].spectrum, ch->spectrum, lng->band_offsets, lng->active_bands,
                                    channels[0].ms_energy, &channels[0].ms_energy_sum[0], ch->ms_energy,
                                    &ch->ms_energy_sum[0]);
    } else {
      for (int w = 0; w < 8; ++w) {
        // Window 0 is limited by the last block of the previous frame; later windows follow one of
        // this frame and share its scale.
        const std::int32_t prev = w == 0 ? ch->prev_scale : ch->scale;
        block_steps(Block{shrt, ch->spectrum + 128 * w, w, 2, 60 + 15 * w, 1 + w}, ch, &tns[c], first, &out[c].tns,
                    prev, scratch);
        if (c == 1)
          aacenc_band_energy_mid_side(channels[0].spectrum + 128 * w, ch->spectrum + 128 * w, shrt->band_offsets,
                                      shrt->active_bands, channels[0].ms_energy + 60 + 15 * w,
                                      &channels[0].ms_energy_sum[1 + w], ch->ms_energy + 60 + 15 * w,
                                      &ch->ms_energy_sum[1 + w]);
      }
      ch->prev_scale = ch->scale;
    }
  }
  for (int c = 0; c < nch; ++c) {
    if (channels[c].bs.window_sequence != AACENC_EIGHT_SHORT) continue;
    out[c].band_count = shrt->band_count * channels[c].bs.group_count;
    group_windows(&channels[c], *shrt, &out[c], scratch);
  }
  for (int c = 0; c < nch; ++c) {
    const std::int32_t keep = out[c].max_sfb;
    result_fill(&channels[c], *lng, &out[c]);
    out[c].max_sfb = keep;
  }
  if (nch == 2) {
    out_element->common_window = 1;
    out_element->ms_mode = 0;
    // Alignment gave both channels the same sequence and grouping, so the first channel's band
    // layout serves both. The larger max_sfb is used so that no nonzero band of either is left
    // out.
    const std::int32_t m = std::max(out[0].max_sfb, out[1].max_sfb);
    out[0].max_sfb = out[1].max_sfb = m;
    ms_decision(&channels[0], &channels[1], &out[0], out[0].band_count, out[0].bands_per_group, m, out_element);
  }
  return 0;
}
