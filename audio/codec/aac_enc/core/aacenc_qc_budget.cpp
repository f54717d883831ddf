/*
 * Decides how many bits each frame and element may use and keeps the reservoirs in step. At setup,
 * the channel mode gives the element list, and the budgets start with full reservoirs. For each
 * frame, aacenc_frame_budget sets the frame size and splits it. After coding, aacenc_settle_frame
 * rounds the fill and aligns the frame, and aacenc_reservoir_update then books what was used.
 * Budgets and bit counts share the index of the element list, where a data element comes last and
 * is skipped.
 */
#include "aacenc_qc_budget.h"

#include <algorithm>
#include <cstring>

#include "aacenc_fx.h"
#include "codec/codec.h"

std::int32_t aacenc_sect_bits_long[52];
std::int32_t aacenc_sect_bits_short[16];

namespace {

constexpr std::int32_t kLargestFill = 2167;  // 3 + 4 + 8 header bits and 269 bytes

struct BwRow {
  std::int32_t from, to, mono, stereo;
};
// Ranges are bits per second per channel and bandwidths are in Hz. The row starting at 200000 only
// ends the search.
constexpr BwRow kBwTable[] = {{0, 11999, 3700, 5000},         {12000, 19999, 5000, 6400},
                              {20000, 27999, 6900, 8200},     {28000, 39999, 9600, 11000},
                              {40000, 55999, 13500, 15500},   {56000, 71999, 15500, 16000},
                              {72000, 95999, 17600, 17600},   {96000, 199999, 48000, 48000},
                              {200000, 0, 0, 0}};

void add_element(aacenc_element_list_t* l, std::int8_t type, int* next_channel, int tags[5]) {
  aacenc_element_t& e = l->element[l->element_count++];
  e.type = type;
  // Tags count up separately for each element type, so two SCEs get 0 and 1. Channel indices run
  // on across elements, and a DSE takes none.
  e.instance_tag = tags[type]++;
  e.channel_count = type == AACENC_ID_CPE ? 2 : (type == AACENC_ID_DSE ? 0 : 1);
  e.channel_index[0] = e.channel_index[1] = 0;
  if (type == AACENC_ID_DSE) return;
  e.channel_index[0] = (*next_channel)++;
  if (type == AACENC_ID_CPE) e.channel_index[1] = (*next_channel)++;
}

bool coded(const aacenc_element_t& e) { return e.type != AACENC_ID_DSE; }

}  // namespace

// Cost of a section by its length in bands: 4 bits of codebook plus the length fields. A field of
// all ones means another follows, so a long section of 30 costs 9 bits and one of 31 costs 14.
// Both tables hold zeros until this has run.
void aacenc_sect_bits_init(void) {
  for (int i = 0; i < 52; ++i) aacenc_sect_bits_long[i] = 4 + 5 * (i / 31 + 1);
  for (int i = 0; i < 16; ++i) aacenc_sect_bits_short[i] = 4 + 3 * (i / 7 + 1);
}

int aacenc_channel_mode(std::int32_t core_channels, std::int32_t independent_channels) {
  if (core_channels == 1) return 1;
  return independent_channels ? 2 : 3;
}

int aacenc_element_list_init(aacenc_element_list_t* l, std::int32_t mode, std::int32_t anc_enable) {
  // Cleared before the checks, so a refused mode leaves an empty list.
  std::memset(l, 0, sizeof *l);
  if (mode < 1 || mode > 3) return 1;
  if (mode == 2 && anc_enable) return 1;  // a DSE would be a third element
  int tags[5] = {};
  int next = 0;
  l->channel_mode = mode;
  if (mode == 1) add_element(l, AACENC_ID_SCE, &next, tags);
  if (mode == 2) {
    add_element(l, AACENC_ID_SCE, &next, tags);
    add_element(l, AACENC_ID_SCE, &next, tags);
  }
  if (mode == 3) add_element(l, AACENC_ID_CPE, &next, tags);
  if (anc_enable == 1) add_element(l, AACENC_ID_DSE, &next, tags);
  l->channel_count = mode == 1 ? 1 : 2;
  return 0;
}

std::int32_t aacenc_core_bandwidth(std::int32_t bit_rate, std::int32_t channels, std::int32_t rate, std::int32_t mode,
                                   std::int32_t requested) {
  const std::int32_t q = bit_rate / channels;
  // A request is only an upper limit: the result is also held to 20000 Hz and to what the bit rate
  // supports.
  if (requested != 0) {
    const std::int64_t den = 8LL * rate;
    const std::int32_t r = fx_div(q, den > codec::kMax32 ? codec::kMax32 : static_cast<std::int32_t>(den));
    std::int32_t d;
    switch (mode) {
      case 1: d = 0x129AD42C; break;
      case 2: d = 0x11C710CB; break;
      case 3: d = 0x10000000; break;
      default: return -1;
    }
    // The bandwidth is the fraction r / d of half the sample rate, full once r passes d. In mode 3
    // d is 1/8, so 32000 bits per second per channel at 48000 Hz gives 2/3 of 24000, about 16000
    // Hz.
    const std::int32_t g = r > d ? codec::kMax32 : fx_div(r, d);
    std::int32_t bw = codec::mul_q31(g, rate) >> 1;
    bw = std::min(bw, 20000);
    return std::min(bw, requested);
  }
  for (const auto& row : kBwTable) {
    if (row.from >= 200000) break;
    if (row.from <= q && q <= row.to) return std::min(channels == 1 ? row.mono : row.stereo, rate / 2);
  }
  return -1;
}

// -1 asks for an automatic rate, a tenth of the bit rate but at most 19199; 0 means none. A fixed
// rate must stay below 19200 and within 15 percent of the bit rate, so 64000 allows up to 9600.
std::int32_t aacenc_anc_rate(std::int32_t bit_rate, std::int32_t anc_bitrate) {
  if (anc_bitrate < -1 || bit_rate == 0) return -1;
  if (anc_bitrate == -1) return bit_rate >= 192000 ? 19199 : bit_rate / 10;
  if (anc_bitrate == 0) return 0;
  if (anc_bitrate >= 19200 || 3LL * bit_rate < 20LL * anc_bitrate) return -1;
  return anc_bitrate;
}

int aacenc_element_budget_init(aacenc_element_budget_t* b, std::int32_t mode, std::int32_t bit_rate,
                               std::int32_t average, std::int32_t static_bits) {
  switch (mode) {
    case 1:
      b[0] = {bit_rate, average - static_bits, 6144, 0, 0, 0x7FFF};
      // The reservoir is what the 6144-bit limit leaves above the average, cut to whole bytes: an
      // average of 1001 leaves 5143, kept as 5136. An average above the limit would make it
      // negative, a level aacenc_code_element refuses.
      b[0].reservoir_fill = b[0].reservoir_size = (6144 - average) & ~7;
      return 0;
    case 2: {
      const std::int32_t first = (average - static_bits) / 2;
      const std::int32_t res = (6144 - average / 2) & ~7;
      b[0] = {bit_rate / 2, first, 6144, res, res, 0x4000};
      // The second element takes the odd bit, so the two means add up to the whole. This mode
      // needs two entries in b.
      b[1] = {bit_rate / 2, average - static_bits - first, 6144, res, res, 0x4000};
      return 0;
    }
    case 3: {
      const std::int32_t res = (12288 - average) & ~7;
      b[0] = {bit_rate / 2, average - static_bits, 12288, res, res, 0x7FFF};
      return 0;
    }
    default:
      return 1;
  }
}

std::int32_t aacenc_frame_budget(aacenc_frame_budget_t* qc, const aacenc_element_list_t* list,
                                 aacenc_element_budget_t* budgets, std::int32_t bit_rate, std::int32_t rate,
                                 std::int32_t dse_bits, std::int32_t reserved_bits) {
  const std::int64_t prod = static_cast<std::int64_t>(bit_rate) * 128;
  std::int32_t q = static_cast<std::int32_t>(prod / rate);
  const std::int32_t r = static_cast<std::int32_t>(prod % rate);
  // A frame of 1024 samples seldom comes to whole bytes, so the remainder is carried and now and
  // then pays for one more. 64000 at 44100 Hz gives 185 bytes and remainder 33500; from an
  // accumulator of 44100 the first frame has 185 bytes and the second 186.
  qc->remainder_acc -= r;
  if (qc->remainder_acc <= 0) {
    qc->remainder_acc += rate;
    ++q;
  }
  const std::int32_t frame_bits = 8 * q;
  const std::int32_t available = frame_bits - dse_bits - reserved_bits - qc->static_header_bits;
  std::int32_t sum = 0;
  int lowest = -1;
  for (int i = list->element_count - 1; i >= 0; --i) {
    if (!coded(list->element[i])) continue;
    const auto share = static_cast<std::int16_t>(budgets[i].rate_share & 0xFFFF);
    const std::int32_t prod16 = static_cast<std::int32_t>(share) * codec::clamp16(available);
    budgets[i].mean_bits = codec::double_sat(prod16) >> 16;
    sum += budgets[i].mean_bits;
    lowest = i;
  }
  // The Q15 shares round down, and the first coded element takes the rest. For 1001 bits at half
  // each, both get 500 and the first ends with 501, so the means always add up to available.
  if (lowest >= 0) budgets[lowest].mean_bits += available - sum;
  qc->frame_bits = frame_bits;
  qc->anc_bits = dse_bits;
  return frame_bits;
}

int aacenc_settle_frame(const aacenc_element_list_t* list, const aacenc_frame_budget_t* qc,
                        aacenc_element_bits_t* bits) {
  std::int32_t st = qc->static_header_bits, dyn = 0, anc = 0, fill = 0;
  int count = 0, with_fill = 0;
  for (int i = 0; i < list->element_count; ++i) {
    if (!coded(list->element[i])) continue;
    st += bits[i].static_bits;
    dyn += bits[i].dynamic_bits;
    anc += bits[i].anc_bits;
    fill += bits[i].fill_bits;
    ++count;
    if (bits[i].fill_bits != 0) ++with_fill;
  }
  const std::int32_t f0 = fill;
  if (fill > 0) {
    // Splits the fill into k largest fill elements and a rest. The rest has to be a 7-bit header
    // plus whole bytes, so 10 bits grow to 15.
    const std::int32_t k = (fill - 1) / kLargestFill;
    std::int32_t rest = fill - kLargestFill * k;
    if (rest > 0) {
      rest = std::max(rest, 7);
      rest += (8 - (rest - 7) % 8) % 8;
    }
    fill = rest + kLargestFill * k;
  }
  const std::int32_t total = st + dyn + anc + fill;
  // Bits up to the next byte: a total of 1001 needs 7, and 1000 needs none. The second modulo
  // keeps the result in range for a total of 0.
  const std::int32_t align = 7 - (((total - 1) % 8) + 8) % 8;
  // Rounding and alignment together cost a full byte when the frame was aligned before. With 990
  // bits and 10 of fill, the fill becomes 15 and alignment 3; dropping 8 brings the frame back to
  // 1000.
  if (align + fill - f0 == 8 && fill > 8) fill -= 8;
  const std::int32_t d = align + fill - f0;
  if (d > 0 && count > 0) {
    if (with_fill > 0) {
      int seen = 0;
      for (int i = 0; i < list->element_count; ++i) {
        if (!coded(list->element[i]) || bits[i].fill_bits == 0) continue;
        // The growth is booked as fill so the elements' sums match the aligned frame. Of 5 bits
        // over two filling elements, the first gets 2 and the last 3.
        bits[i].fill_bits += d / with_fill + (++seen == with_fill ? d % with_fill : 0);
      }
    } else {
      bool first = true;
      for (int i = 0; i < list->element_count; ++i) {
        if (!coded(list->element[i])) continue;
        bits[i].fill_bits += d / count + (first ? d % count : 0);
        first = false;
      }
    }
  }
  return st + dyn + fill + anc + align > qc->max_frame_bits ? -1 : 0;
}

void aacenc_reservoir_update(const aacenc_element_list_t* list, aacenc_frame_budget_t* qc,
                             aacenc_element_budget_t* budgets, const aacenc_element_bits_t* bits) {
  qc->bit_reservoir_total = 0;
  for (int i = 0; i < list->element_count; ++i) {
    if (!coded(list->element[i])) continue;
    aacenc_element_budget_t& b = budgets[i];
    if (b.mean_bits > 0) {
      const aacenc_element_bits_t& e = bits[i];
      // Run this after aacenc_settle_frame, so that fill_bits already includes the alignment.
      // Header bits are absent here because aacenc_frame_budget took them off before sharing.
      b.reservoir_fill += b.mean_bits - (e.static_bits + e.dynamic_bits + e.anc_bits + e.fill_bits);
      qc->bit_reservoir_total += b.reservoir_fill;
    } else {
      b.reservoir_fill = b.bits_cap;
      qc->bit_reservoir_total = qc->max_frame_bits;
    }
  }
}
