/*
 * Checks the count of side information bits against sums worked out by hand: TNS data alone, the
 * fixed part of a single or paired element with its TNS, and the fill element for ancillary bytes.
 * The expected values are written as sums so that each term stands for one part of the bitstream.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "aacenc_qc.h"

namespace {

constexpr std::int32_t kLong = 0, kShort = 2;

// Gives each listed window the same filter. Windows lie 5 coefficients apart, so a longer list
// would run into the slots of the next window.
aacenc_tns_coded_t tns_with(std::initializer_list<int> windows, int res, std::initializer_list<std::int32_t> coef) {
  aacenc_tns_coded_t t{};
  for (int w : windows) {
    t.active[w] = 1;
    t.coef_res[w] = res;
    t.order[w] = static_cast<std::int32_t>(coef.size());
    int i = 0;
    for (std::int32_t c : coef) t.coef[5 * w + i++] = c;
  }
  return t;
}

TEST(AacQcSide, TnsDataBits) {
  struct Case {
    const char* what;
    aacenc_tns_coded_t tns;
    std::int32_t sequence, bits;
  };
  // A long filter costs 14 bits, plus 2 once its order is above 0, plus its coefficients. These
  // drop one bit each only if all of them fit: at resolution 4 the range is -4 to 3, so a single
  // -5 widens all four. In a short block each window without a filter still costs 1 bit, unless no
  // window has one.
  const Case cases[] = {
      {"none", aacenc_tns_coded_t{}, kLong, 0},
      {"none short", aacenc_tns_coded_t{}, kShort, 0},
      {"long order 0", tns_with({0}, 4, {}), kLong, 14},
      {"long res 4 compressed", tns_with({0}, 4, {-4, 3, 0, 1}), kLong, 14 + 2 + 4 * 3},
      {"long res 4 full", tns_with({0}, 4, {-4, 3, 0, -5}), kLong, 14 + 2 + 4 * 4},
      {"long res 3 compressed", tns_with({0}, 3, {-2, 1}), kLong, 14 + 2 + 2 * 2},
      {"long res 3 full", tns_with({0}, 3, {2, 1}), kLong, 14 + 2 + 2 * 3},
      {"short window 0 of 8", tns_with({0}, 3, {2, 0}), kShort, 9 + 2 + 2 * 3 + 7},
      {"short windows 1 and 7", tns_with({1, 7}, 4, {1}), kShort, 2 * (9 + 2 + 3) + 6},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bits, aacenc_tns_side_bits(&c.tns, c.sequence)) << c.what;
}

TEST(AacQcSide, ElementStaticBits) {
  struct Case {
    const char* what;
    int channels;
    std::int32_t seq0, seq1, common, ms_mode, band_count, per_group, max_sfb, bits;
  };
  // Window information takes 11 bits for long and 15 for short blocks: 29 = 18 + 11, 33 = 18 + 15.
  // A pair with a common window sends it once. M/S per band adds one bit for each coded band of
  // each group, and 42 / 14 = 3 groups of 10 give 30.
  constexpr Case cases[] = {
      {"sce long", 1, kLong, 0, 0, 0, 49, 49, 40, 29},
      {"sce start", 1, 1, 0, 0, 0, 49, 49, 40, 29},
      {"sce short", 1, kShort, 0, 0, 0, 42, 14, 10, 33},
      {"cpe apart", 2, kLong, kShort, 0, 0, 49, 49, 40, 30 + 11 + 15},
      {"cpe common, all M/S", 2, kLong, kLong, 1, 2, 49, 49, 40, 32 + 11},
      {"cpe common, M/S per band", 2, kLong, kLong, 1, 1, 49, 49, 40, 32 + 11 + 40},
      {"cpe common short, per band", 2, kShort, kShort, 1, 1, 42, 14, 10, 32 + 15 + 3 * 10},
  };
  for (const auto& c : cases) {
    auto ch = std::make_unique<aacenc_psy_channel_result_t[]>(2);
    for (int i = 0; i < 2; ++i) {
      ch[i].window_sequence = i == 0 ? c.seq0 : c.seq1;
      ch[i].band_count = c.band_count;
      ch[i].bands_per_group = c.per_group;
      ch[i].max_sfb = c.max_sfb;
    }
    aacenc_psy_element_result_t el{};
    el.common_window = c.common;
    el.ms_mode = c.ms_mode;
    EXPECT_EQ(c.bits, aacenc_side_info_bits(ch.get(), &el, c.channels)) << c.what;
    // TNS of both channels adds on top.
    ch[0].tns = tns_with({0}, 4, {});
    if (c.channels == 2) ch[1].tns = tns_with({0}, 4, {});
    // An active filter of order 0 still costs its header, and in a short block also 1 bit for each
    // of the other seven windows.
    const std::int32_t tns = c.seq0 == kShort ? 9 + 7 : 14;
    const std::int32_t tns1 = c.channels == 2 ? (c.seq1 == kShort ? 9 + 7 : 14) : 0;
    EXPECT_EQ(c.bits + tns + tns1, aacenc_side_info_bits(ch.get(), &el, c.channels)) << c.what;
  }
}

TEST(AacQcSide, AncillaryFillElementBits) {
  struct Case {
    std::int32_t bytes, bits;
  };
  // The overhead is 7 bits up to 14 bytes and 15 bits from there on: 7 + 14 x 8 = 119, but 15 + 15
  // x 8 = 135. No bytes means no element at all.
  constexpr Case cases[] = {{0, 0}, {1, 15}, {14, 119}, {15, 135}, {269, 2167}};
  for (const auto& c : cases) EXPECT_EQ(c.bits, aacenc_anc_bits(c.bytes)) << c.bytes;
}

}  // namespace
