/*
 * Codes one element within its bit budget. aacenc_code_element first counts the side and ancillary
 * bits, then has thresholds and scalefactors chosen for what remains. For each channel it
 * quantises, counts bits and raises the global gain until the spectrum fits its share. A channel
 * that cannot fit within the range of the gain field is sent as zeros. The bits used go into the
 * coded element, with any surplus the reservoir cannot hold as fill.
 */
#include "aacenc_qc.h"

#include <algorithm>

#include "aacenc_quant.h"
#include "codec/codec.h"

namespace {

constexpr std::int32_t kEightShort = 2;

// Both forms start with 4 bits: reserved bit, window sequence and window shape. The long form adds
// 6 for max_sfb and 1 for prediction, making 11. An unknown sequence counts as 0.
std::int32_t ics_info_bits(std::int32_t window_sequence) {
  if (window_sequence == kEightShort) return 15;  // + max_sfb 4, scale_factor_grouping 7
  return window_sequence >= 0 && window_sequence <= 3 ? 11 : 0;
}

// The global_gain field as the writer puts it in its 8 bits.
std::int32_t written_gain(const aacenc_coded_channel_t& q, std::int32_t gain, std::int32_t scale) {
  // Reads the section data that count_channel_bits passes out to be filled, so the count has to
  // come first. It rises by one with each step of gain.
  return gain - q.scalefactors[q.section.first_scf_band] + 4 * (scale + 16) + 100;
}

std::int32_t count_channel_bits(const aacenc_psy_channel_result_t& o, aacenc_coded_channel_t& q) {
  return aacenc_channel_code_bits(q.quantized, q.max_value, q.scalefactors, o.window_sequence, o.band_count,
                                  o.max_sfb, o.bands_per_group, o.band_offsets, &q.section);
}

// An all-zero channel: no lines, no scalefactors; its gain is only written,
// so it is held where the 8-bit field can carry it.
std::int32_t silence_channel(const aacenc_psy_channel_result_t& o, aacenc_coded_channel_t& q) {
  std::fill(q.quantized, q.quantized + 1024, 0);
  std::fill(q.max_value, q.max_value + 60, 0);
  const std::int32_t bits = count_channel_bits(o, q);
  // The written value moves one for one with global_gain, so taking off the excess lands on 255: a
  // value of 270 lowers the gain by 15.
  const std::int32_t over = written_gain(q, q.global_gain, o.scale) - 255;
  if (over > 0) q.global_gain -= over;
  return bits;
}

void finish_channel(const aacenc_psy_channel_result_t& o, aacenc_coded_channel_t& q) {
  q.spectrum_scale = o.scale;
  q.grouping_mask = o.grouping_mask;
  q.window_shape = o.window_shape;
}

}  // namespace

// Dropping the top bit works when the signed index still fits: -4 to 3 in three bits, -2 to 1 in
// two. A single index outside the range makes the whole filter use full resolution.
int aacenc_tns_coef_bits(const std::int32_t* coef, int order, std::int32_t res) {
  const std::int32_t lo = res == 4 ? -4 : -2;
  const std::int32_t hi = res == 4 ? 3 : 1;
  for (int i = 0; i < order; ++i)
    if (coef[i] < lo || coef[i] > hi) return res;
  return res - 1;
}

std::int32_t aacenc_tns_side_bits(const aacenc_tns_coded_t* tns, std::int32_t window_sequence) {
  const bool is_short = window_sequence == kEightShort;
  const int windows = is_short ? 8 : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || tns->active[w] != 0;
  if (!any) return 0;
  std::int32_t bits = 0;
  for (int w = 0; w < windows; ++w) {
    if (tns->active[w] == 0) {
      // Once a window of the channel has a filter, the others still send a filter count of zero.
      bits += is_short ? 1 : 2;
      continue;
    }
    bits += is_short ? 9 : 14;  // n_filt, coef_res, length, order
    const int order = tns->order[w];
    // The 2 bits are direction and compression. A long filter of order 12 at 4 full bits costs 14
    // + 2 + 48 = 64. Short windows keep their coefficients 5 apart.
    if (order != 0) bits += 2 + order * aacenc_tns_coef_bits(&tns->coef[5 * w], order, tns->coef_res[w]);
  }
  return bits;
}

std::int32_t aacenc_side_info_bits(const aacenc_psy_channel_result_t* channels,
                                   const aacenc_psy_element_result_t* element, int channel_count) {
  if (channel_count == 1)
    return 18 + ics_info_bits(channels[0].window_sequence) +
           aacenc_tns_side_bits(&channels[0].tns, channels[0].window_sequence);
  // Element id 3, tag 4, common window flag 1, and for each channel gain 8 and three tool flags: 7
  // + 1 + 22 = 30. A shared window adds the 2-bit stereo mask mode and sends the window
  // information once.
  std::int32_t bits = 30;
  if (element->common_window != 0) {
    bits = 32 + ics_info_bits(channels[0].window_sequence);
    if (element->ms_mode == 1) {
      const aacenc_psy_channel_result_t& c = channels[0];
      const std::int32_t groups = c.bands_per_group > 0 ? c.band_count / c.bands_per_group : 0;
      // Mode 1 sends one mask bit per band in each window group.
      bits += groups * c.max_sfb;
    }
  } else {
    bits += ics_info_bits(channels[0].window_sequence) + ics_info_bits(channels[1].window_sequence);
  }
  return bits + aacenc_tns_side_bits(&channels[0].tns, channels[0].window_sequence) +
         aacenc_tns_side_bits(&channels[1].tns, channels[1].window_sequence);
}

std::int32_t aacenc_anc_bits(std::int32_t bytes) {
  if (bytes <= 0) return 0;
  // 7 bits of id and count, plus the payload. The 4-bit count needs an extra byte from 15 up: 14
  // bytes cost 119 bits, 15 cost 135.
  return 8 * (bytes + (bytes >= 15 ? 1 : 0)) + 7;
}

int aacenc_code_element(aacenc_rate_ctrl_t* qc, int channels, const aacenc_element_budget_t* budget,
                        aacenc_thr_ctrl_element_t* adjust, aacenc_psy_channel_result_t* out,
                        const aacenc_psy_element_result_t* out_element, aacenc_coded_channel_t* coded,
                        aacenc_coded_element_t* coded_element, std::int32_t anc_bytes) {
  const std::int32_t side = aacenc_side_info_bits(out, out_element, channels);
  const std::int32_t anc = aacenc_anc_bits(anc_bytes);
  if (budget->reservoir_fill < 0 || budget->reservoir_fill > budget->reservoir_size) {
    // A broken budget: the stored lines are the last frame's, so the element
    // goes out silent rather than repeating them.
    codec_log("AAC_ENC: bit reservoir %d outside [0, %d], element coded silent",
              static_cast<int>(budget->reservoir_fill), static_cast<int>(budget->reservoir_size));
    std::int32_t dynamic = 0;
    for (int c = 0; c < channels; ++c) {
      coded[c].global_gain = 0;
      std::fill(coded[c].scalefactors, coded[c].scalefactors + 60, 0);
      dynamic += silence_channel(out[c], coded[c]);
      finish_channel(out[c], coded[c]);
    }
    coded_element->static_bits = side;
    coded_element->dynamic_bits = dynamic;
    coded_element->anc_bits = anc;
    coded_element->fill_bits = 0;
    // Leaves before aacenc_thr_ctrl_note_bits, so this frame does not enter the threshold
    // control's record; pe is not written either.
    return -1;
  }
  std::int32_t root[2][60];
  std::int32_t lines[2][60];
  aacenc_band_root_sums(root, lines, out, channels);
  std::int32_t permille[2] = {0, 0};
  const aacenc_fit_args_t args{budget->mean_bits - side - anc, budget->reservoir_fill, budget->bits_cap,
                               qc->max_bit_factor, side + anc};
  coded_element->pe = aacenc_fit_thresholds(&qc->thr, adjust, out, out_element, permille, lines, channels, args);
  aacenc_choose_scalefactors(out, coded, root, lines, channels, qc->quant_effort);
  // What both channels may spend on spectra, reservoir included. A channel given 600 permille of
  // 2000 bits gets 1200.
  const std::int32_t spendable = budget->mean_bits + budget->reservoir_fill - side - anc - 7;
  std::int32_t dynamic = 0;
  for (int c = 0; c < channels; ++c) {
    const aacenc_psy_channel_result_t& o = out[c];
    aacenc_coded_channel_t& q = coded[c];
    const auto max_dyn = static_cast<std::int32_t>(static_cast<std::int64_t>(permille[c]) * spendable / 1000);
    std::fill(q.quantized, q.quantized + 1024, 0);
    std::fill(q.max_value, q.max_value + 60, 0);
    std::int32_t bits = 0;
    // Each pass raises the gain by one for a coarser spectrum. The written gain grows with it and
    // may not pass 255, so the loop ends.
    for (;;) {
      const std::int32_t m =
          aacenc_quantize_spectrum(o.band_count, o.max_sfb, o.bands_per_group, o.band_offsets, o.spectrum,
                                   q.global_gain, q.scalefactors, q.quantized, q.max_value);
      bits = count_channel_bits(o, q);
      // An all-zero channel is the least it can cost: stop there even when
      // the ancillary bytes left it less than that. Where the next gain no
      // longer fits its 8-bit field the channel goes out all zero.
      if (m == 0 || written_gain(q, q.global_gain, o.scale) > 255) {
        bits = silence_channel(o, q);
        break;
      }
      // Fitting the bits is not enough: AAC cannot code a magnitude above 8191.
      if (bits < max_dyn && m < 8192) break;
      if (written_gain(q, q.global_gain + 1, o.scale) > 255) {
        bits = silence_channel(o, q);
        break;
      }
      ++q.global_gain;
    }
    dynamic += bits;
    finish_channel(o, q);
  }
  aacenc_thr_ctrl_note_bits(adjust, dynamic);
  coded_element->static_bits = side;
  coded_element->dynamic_bits = dynamic;
  coded_element->anc_bits = anc;
  // Unspent bits go to the reservoir, and those above its size become fill. With mean 2048, level
  // 4000, 1000 used and size 4096, the fill is 952.
  coded_element->fill_bits =
      std::max(0, budget->mean_bits + budget->reservoir_fill - side - dynamic - anc - budget->reservoir_size);
  return 0;
}
