#include "aacenc_qc.h"

namespace {

constexpr std::int32_t kEightShort = 2;

std::int32_t ics_info_bits(std::int32_t window_sequence) {
  if (window_sequence == kEightShort) return 15;  // + max_sfb 4, scale_factor_grouping 7
  return window_sequence >= 0 && window_sequence <= 3 ? 11 : 0;
}

// Coefficient width: one bit less when every index fits the compressed range.
int coef_bits(const std::int32_t* coef, int order, std::int32_t res) {
  const std::int32_t lo = res == 4 ? -4 : -2;
  const std::int32_t hi = res == 4 ? 3 : 1;
  for (int i = 0; i < order; ++i)
    if (coef[i] < lo || coef[i] > hi) return res;
  return res - 1;
}

}  // namespace

std::int32_t aacenc_tns_side_bits(const aacenc_tns_coded_t* tns, std::int32_t window_sequence) {
  const bool is_short = window_sequence == kEightShort;
  const int windows = is_short ? 8 : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || tns->active[w] != 0;
  if (!any) return 0;
  std::int32_t bits = 0;
  for (int w = 0; w < windows; ++w) {
    if (tns->active[w] == 0) {
      bits += is_short ? 1 : 2;
      continue;
    }
    bits += is_short ? 9 : 14;  // n_filt, coef_res, length, order
    const int order = tns->order[w];
    if (order != 0) bits += 2 + order * coef_bits(&tns->coef[5 * w], order, tns->coef_res[w]);
  }
  return bits;
}

std::int32_t aacenc_side_info_bits(const aacenc_psy_channel_result_t* channels,
                                   const aacenc_psy_element_result_t* element, int channel_count) {
  if (channel_count == 1)
    return 18 + ics_info_bits(channels[0].window_sequence) +
           aacenc_tns_side_bits(&channels[0].tns, channels[0].window_sequence);
  std::int32_t bits = 30;
  if (element->common_window != 0) {
    bits = 32 + ics_info_bits(channels[0].window_sequence);
    if (element->ms_mode == 1) {
      const aacenc_psy_channel_result_t& c = channels[0];
      const std::int32_t groups = c.bands_per_group > 0 ? c.band_count / c.bands_per_group : 0;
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
  return 8 * (bytes + (bytes >= 15 ? 1 : 0)) + 7;
}
