/*
 * Follows the bit budget of a frame from the bit rate to the reservoir. The channel mode gives an
 * element list, and aacenc_element_budget_init sets the mean bits and reservoir of each element.
 * Then, per frame, aacenc_frame_budget shares out the available bits, aacenc_settle_frame pads the
 * frame to whole bytes and aacenc_reservoir_update books what was used. The list has to be
 * initialised first, since the three per-frame calls take it. The tests enter this chain at
 * different points by filling in the structs by hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "aacenc_qc_budget.h"

namespace {

TEST(AacencQcBudget, ElementLayouts) {
  aacenc_element_list_t l;
  // Mode 1 is one single channel, 2 two separate channels and 3 a channel pair; the last argument
  // asks for a data stream element.
  ASSERT_EQ(0, aacenc_element_list_init(&l, 3, 1));
  EXPECT_EQ(2, l.element_count);
  EXPECT_EQ(AACENC_ID_CPE, l.element[0].type);
  EXPECT_EQ(2, l.element[0].channel_count);
  EXPECT_EQ(1, l.element[0].channel_index[1]);
  EXPECT_EQ(AACENC_ID_DSE, l.element[1].type) << "the DSE comes last";
  EXPECT_EQ(0, l.element[1].channel_count);
  ASSERT_EQ(0, aacenc_element_list_init(&l, 2, 0));
  EXPECT_EQ(2, l.element_count);
  EXPECT_EQ(1, l.element[1].instance_tag) << "tags count per type";
  EXPECT_EQ(1, l.element[1].channel_index[0]);
  EXPECT_EQ(2, l.channel_count);
  ASSERT_EQ(0, aacenc_element_list_init(&l, 1, 0));
  EXPECT_EQ(1, l.channel_count);
  EXPECT_EQ(1, aacenc_element_list_init(&l, 2, 1)) << "two SCEs leave no room for a DSE";
  EXPECT_EQ(1, aacenc_element_list_init(&l, 4, 0));
  // The second argument splits stereo into two single elements, and for mono it changes nothing.
  EXPECT_EQ(3, aacenc_channel_mode(2, 0));
  EXPECT_EQ(2, aacenc_channel_mode(2, 1));
  EXPECT_EQ(1, aacenc_channel_mode(1, 1));
}

TEST(AacencQcBudget, Bandwidths) {
  // The comments below write q for bit_rate / channels. A request of 0 selects the table, any
  // other value limits the result. lo and hi leave room for rounding: 0.43 x 8000 = 3440 lies
  // within 3400 to 3480.
  struct Case {
    std::int32_t bit_rate, channels, rate, mode, request, lo, hi;
  };
  const Case cases[] = {
      {8000, 1, 8000, 1, 15300, 3400, 3480},      // about 0.43 q
      {128000, 2, 48000, 3, 15300, 15300, 15300},  // q / 2 = 32000, cut to the request
      {40000, 2, 48000, 3, 15300, 9990, 10010},    // q / 2
      {80000, 2, 48000, 3, 0, 15500, 15500},       // table, stereo column
      {80000, 1, 48000, 1, 0, 17600, 17600},
      {320000, 2, 48000, 3, 0, 24000, 24000},     // 48000 cut to half the rate
      {320000, 2, 48000, 3, 40000, 20000, 20000},  // never above 20000
      {64000, 2, 48000, 2, 15300, 14300, 14500},   // about 0.45 q
      {64000, 2, 24000, 2, 15300, 11990, 12000},   // q / rate above the knee: half the rate
  };
  for (const auto& c : cases) {
    const std::int32_t bw = aacenc_core_bandwidth(c.bit_rate, c.channels, c.rate, c.mode, c.request);
    EXPECT_GE(bw, c.lo) << c.bit_rate << "/" << c.channels << " @" << c.rate;
    EXPECT_LE(bw, c.hi) << c.bit_rate << "/" << c.channels << " @" << c.rate;
  }
  EXPECT_EQ(-1, aacenc_core_bandwidth(64000, 2, 48000, 4, 15300));
  EXPECT_EQ(-1, aacenc_core_bandwidth(500000, 2, 48000, 3, 0)) << "no table row";
}

TEST(AacencQcBudget, AncillaryRates) {
  // -1 asks for the default, a tenth of the bit rate, which is clamped to 19199. An explicit rate
  // is refused instead of clamped: at 100000 bit/s 15000 passes, 15 percent of the rate, and 15001
  // gives -1.
  const std::int32_t cases[][3] = {{128000, -1, 12800}, {192000, -1, 19199}, {128000, 0, 0},
                                   {128000, 19199, 19199}, {128000, 19200, -1}, {100000, 15001, -1},
                                   {100000, 15000, 15000}, {128000, -2, -1},   {0, -1, -1}};
  for (const auto& c : cases) EXPECT_EQ(c[2], aacenc_anc_rate(c[0], c[1])) << c[0] << " " << c[1];
}

// 48000 Hz stereo at 128000 bit/s: average 2730 bits, a 12288-bit reservoir
// of 9552, frames of 2728, 2728 and 2736 bits in turn.
TEST(AacencQcBudget, FrameBudgetsAt48kHz) {
  aacenc_element_list_t l;
  aacenc_element_list_init(&l, 3, 0);
  aacenc_element_budget_t b[3] = {};
  const std::int32_t average = 128000 * 1024 / 48000;
  EXPECT_EQ(2730, average);
  ASSERT_EQ(0, aacenc_element_budget_init(b, 3, 128000, average, 3));
  EXPECT_EQ(64000, b[0].element_rate);
  EXPECT_EQ(12288, b[0].bits_cap);
  // 12288 - 2730 = 9558, rounded down to a multiple of 8.
  EXPECT_EQ(9552, b[0].reservoir_fill);
  EXPECT_EQ(9552, b[0].reservoir_size);
  aacenc_frame_budget_t qc{};
  qc.static_header_bits = 3;
  qc.max_frame_bits = 12288;
  qc.remainder_acc = 48000;
  std::vector<std::int32_t> frames;
  // qc and b must live through all nine calls, as the longer frame comes only on every third one.
  for (int i = 0; i < 9; ++i) {
    frames.push_back(aacenc_frame_budget(&qc, &l, b, 128000, 48000, 0, 0));
    EXPECT_EQ(frames.back() - 3, b[0].mean_bits) << "one element takes all available bits";
  }
  // The exact mean is 2730.67 bits or 341.33 bytes, so two frames of 341 bytes and one of 342 make
  // up 8192 bits, exactly three means.
  EXPECT_EQ((std::vector<std::int32_t>{2728, 2728, 2736, 2728, 2728, 2736, 2728, 2728, 2736}), frames);
  EXPECT_EQ(1, aacenc_element_budget_init(b, 0, 128000, average, 3));
}

TEST(AacencQcBudget, TwoElementsSplitExactly) {
  aacenc_element_list_t l;
  aacenc_element_list_init(&l, 2, 0);
  aacenc_element_budget_t b[3] = {};
  aacenc_element_budget_init(b, 2, 64000, 1365, 3);
  // The 3 header bits come off before the split: (1365 - 3) / 2 = 681. The reservoir below is
  // taken from 1365 / 2 = 682, with the header still in it.
  EXPECT_EQ(681, b[0].mean_bits);
  EXPECT_EQ(681, b[1].mean_bits);
  EXPECT_EQ((6144 - 682) & ~7, b[0].reservoir_size);
  aacenc_frame_budget_t qc{};
  qc.static_header_bits = 3;
  qc.remainder_acc = 48000;
  const std::int32_t frame = aacenc_frame_budget(&qc, &l, b, 64000, 48000, 40, 16);
  // Only the sum is compared: a frame of whole bytes less these 59 bits is odd and cannot split
  // into equal halves.
  EXPECT_EQ(frame - 40 - 16 - 3, b[0].mean_bits + b[1].mean_bits);
  EXPECT_EQ(40, qc.anc_bits);
}

TEST(AacencQcBudget, FillAndAlignment) {
  // 3 static header bits, 20 of the element, 1002 dynamic: a fill of 7 + 8 k
  // bits ends the frame on a byte.
  struct Case {
    std::int32_t dyn, fill, want_fill;
  };
  // The fill is only ever rounded up: 1025 bits need 7 to reach 1032, so a request of 8 becomes
  // 15, and even a request of 0 gets the 7.
  const Case cases[] = {{1002, 1, 7},  {1002, 6, 7},   {1002, 7, 7},   {1002, 2167, 2167},
                        {1002, 8, 15}, {1002, 0, 7},   {1003, 0, 6},   {1003, 4334, 4334}};
  for (const auto& c : cases) {
    aacenc_element_list_t l;
    aacenc_element_list_init(&l, 1, 0);
    aacenc_frame_budget_t qc{};
    qc.static_header_bits = 3;
    qc.max_frame_bits = 6144;
    aacenc_element_bits_t bits[3] = {{20, c.dyn, 0, c.fill}};
    EXPECT_EQ(0, aacenc_settle_frame(&l, &qc, bits));
    EXPECT_EQ(c.want_fill, bits[0].fill_bits) << "dyn " << c.dyn << " fill " << c.fill;
    EXPECT_EQ(0, (3 + 20 + c.dyn + bits[0].fill_bits) % 8);
  }
  aacenc_element_list_t l;
  aacenc_element_list_init(&l, 1, 0);
  aacenc_frame_budget_t qc{};
  qc.static_header_bits = 3;
  qc.max_frame_bits = 100;
  // 3 + 20 + 100 = 123 bits already exceed the limit of 100, so the call has to fail.
  aacenc_element_bits_t bits[3] = {{20, 100, 0, 0}};
  EXPECT_EQ(-1, aacenc_settle_frame(&l, &qc, bits));
}

TEST(AacencQcBudget, ReservoirFollowsTheBitsUsed) {
  aacenc_element_list_t l;
  aacenc_element_list_init(&l, 3, 0);
  aacenc_element_budget_t b[3] = {};
  aacenc_element_budget_init(b, 3, 128000, 2730, 3);
  aacenc_frame_budget_t qc{};
  qc.max_frame_bits = 12288;
  b[0].mean_bits = 2725;
  aacenc_element_bits_t bits[3] = {{100, 2500, 0, 5}};
  aacenc_reservoir_update(&l, &qc, b, bits);
  // The frame used 100 + 2500 + 5 = 2605 of its 2725 bits, and the 120 left over go into the
  // reservoir.
  EXPECT_EQ(9552 + 2725 - 2605, b[0].reservoir_fill);
  EXPECT_EQ(b[0].reservoir_fill, qc.bit_reservoir_total);
  // With a mean of 0 the fill is not reduced by the bits used but set to max_frame_bits.
  b[0].mean_bits = 0;
  aacenc_reservoir_update(&l, &qc, b, bits);
  EXPECT_EQ(12288, b[0].reservoir_fill);
  EXPECT_EQ(12288, qc.bit_reservoir_total);
}

TEST(AacencQcBudget, SectionSideBits) {
  // The tables are filled at run time, so this call must come before they are read.
  aacenc_sect_bits_init();
  EXPECT_EQ(9, aacenc_sect_bits_long[0]);
  EXPECT_EQ(9, aacenc_sect_bits_long[30]);
  // A section costs 4 codebook bits plus 5-bit length fields, and a length of 31 needs a second
  // field: 4 + 5 + 5 = 14. Short blocks use 3-bit fields that overflow at 7, so 15 = 7 + 7 + 1
  // takes three: 4 + 9 = 13.
  EXPECT_EQ(14, aacenc_sect_bits_long[31]);
  EXPECT_EQ(14, aacenc_sect_bits_long[51]);
  EXPECT_EQ(7, aacenc_sect_bits_short[6]);
  EXPECT_EQ(10, aacenc_sect_bits_short[7]);
  EXPECT_EQ(13, aacenc_sect_bits_short[15]);
}

}  // namespace
