// The noise rows of the image-quality tables: interpolation by the AGC
// index, what a video frame requests, and the still's set-up.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "aaa/aaa.h"
#include "aaa/iq.h"
#include "image/img_badpix.h"
#include "image/img_tables.h"
#include "image_bare.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

using Table = std::array<UB, IQ_TABLE_SIZE>;

// A table of n rows: row i has CFA level 100 i, black level -40 + 20 i,
// bad-pixel strength i, resampler bytes (i, 10 + i), every 8-bit value 10 i.
Table rows_table(int n) {
  Table t{};
  t[0] = static_cast<UB>(n);
  for (int i = 0; i < IQ_NOISE_ROWS; ++i) {
    UB* r = t.data() + 1 + 16 * i;
    for (int k : {0, 1, 2, 5, 6, 14, 15}) r[k] = static_cast<UB>(10 * i);
    const int level = 100 * i, black = -40 + 20 * i;
    r[3] = static_cast<UB>(level), r[4] = static_cast<UB>(level >> 8);
    r[7] = static_cast<UB>(level), r[8] = static_cast<UB>(level >> 8);
    r[9] = static_cast<UB>(i), r[10] = static_cast<UB>(10 + i);
    r[11] = static_cast<UB>(i);
    r[12] = static_cast<UB>(black), r[13] = static_cast<UB>(static_cast<UH>(black) >> 8);
  }
  return t;
}

TEST(IqNoiseRows, InterpolationByTheAgcIndex) {
  struct Case {
    int rows, index;
    UH cfa_level;
    H black;
    UB bpc, resampler_b, cfa_a;
  };
  const std::vector<Case> cases = {
      {10, 1536, 150, -10, 1, 11, 15},  // halfway between rows 1 and 2
      {5, 4096, 400, 40, 4, 14, 40},    // the last row as is
      {5, 4095, 399, 39, 3, 13, 39},    // rows 3 and 4 blended; the resampler of row 3
      {5, 99999, 400, 40, 4, 14, 40},
      {10, 0, 0, -40, 0, 10, 0},
      {10, -500, 0, -40, 0, 10, 0},     // below row 0: row 0
      {10, 512, 50, -30, 0, 10, 5},     // a signed black level blends towards zero
      {1, 3000, 0, -40, 0, 10, 0},      // a single row
      {0, 3000, 0, -40, 0, 10, 0},      // a table without rows reads its first
      {12, 99999, 900, 140, 9, 19, 90}, // more rows than a table holds: the tenth is the last
  };
  for (const Case& c : cases) {
    const Table t = rows_table(c.rows);
    iq_noise_row r{};
    iq_row_interpolate(c.index, t.data(), &r);
    EXPECT_EQ(r.cfa_level, c.cfa_level) << c.rows << " rows, index " << c.index;
    EXPECT_EQ(r.sharp_level, c.cfa_level) << c.index;
    EXPECT_EQ(r.black, c.black) << c.index;
    EXPECT_EQ(r.bpc, c.bpc) << c.index;
    EXPECT_EQ(r.resampler[1], c.resampler_b) << c.index;
    EXPECT_EQ(r.cfa[0], c.cfa_a) << c.index;
    EXPECT_EQ(r.cfa[2], c.cfa_a) << c.index;
    EXPECT_EQ(r.colour[1], c.cfa_a) << c.index;
  }
}

// Every row of every table corrects bad pixels: the calibrated maps are
// used whatever the gain.
TEST(IqNoiseRows, TheDefaultTablesNeverTurnTheBadPixelCorrectionOff) {
  iq_reset();
  for (int t = 0; t <= IQ_STILL_TABLE; ++t) {
    const UB* table = iq_table(t);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], IQ_NOISE_ROWS);
    for (int index = 0; index <= IQ_ROW_STEP * IQ_NOISE_ROWS; index += 256) {
      iq_noise_row r{};
      iq_row_interpolate(index, table, &r);
      EXPECT_GE(r.bpc, 1) << "table " << t << " index " << index;
      EXPECT_LE(r.bpc, 5) << "table " << t << " index " << index;
    }
  }
  EXPECT_EQ(iq_table(4), nullptr);
  EXPECT_EQ(iq_table(-1), nullptr);
}

struct Requests {
  UB cfa, sharp, resampler, bpc, blc;
  bool operator==(const Requests&) const = default;
};
Requests requests_of(const img_aaa_result_t& r) {
  return {r.cfa_noise_req, r.luma_sharp_req, r.resampler_req, r.bpc_req, r.blc_req};
}

// A frame asks only for the blocks whose values changed; a forced update
// or another table asks for all again.
TEST(IqNoiseUpdate, OnlyChangedBlocksAreRequested) {
  iq_reset();
  std::memset(img_ctx.cfa_noise, 0, sizeof img_ctx.cfa_noise);
  img_ctx.cfa_noise[0] = 1;  // the filter's enable stays as kept
  const Requests all{1, 1, 1, 1, 1}, none{0, 0, 0, 0, 0};
  auto frame = [](int index, int table) {
    img_aaa_result_t r{};
    iq_video_noise_update(index, table, &r);
    return r;
  };
  img_aaa_result_t r = frame(0, 0);
  EXPECT_EQ(requests_of(r), all);
  EXPECT_EQ(r.bpc_strength, 3);
  EXPECT_EQ(r.blc[0], -64);
  EXPECT_EQ(r.blc[3], -64);
  EXPECT_EQ(r.cfa_noise[0], 1);
  EXPECT_EQ(r.cfa_noise[1], 200);
  EXPECT_EQ(r.cfa_noise[4] | r.cfa_noise[5] << 8, 16);
  EXPECT_EQ(requests_of(frame(0, 0)), none);
  // Half a row up: the filters move, the strength (3 and 3) and the black
  // level stay; the resampler keeps the lower row's.
  EXPECT_EQ(requests_of(frame(512, 0)), (Requests{1, 1, 0, 0, 0}));
  // Row 5: strength 4.
  r = frame(5 * 1024, 0);
  EXPECT_EQ(requests_of(r), (Requests{1, 1, 1, 1, 0}));
  EXPECT_EQ(r.bpc_strength, 4);
  EXPECT_EQ(requests_of(frame(5 * 1024, 0)), none);
  iq_force_update();
  EXPECT_EQ(requests_of(frame(5 * 1024, 0)), all);
  EXPECT_EQ(requests_of(frame(5 * 1024, 1)), all);
  EXPECT_EQ(requests_of(frame(5 * 1024, 1)), none);
  // Another index is table 0.
  EXPECT_EQ(requests_of(frame(5 * 1024, 7)), all);
  EXPECT_EQ(requests_of(frame(5 * 1024, 0)), none);
}

// The still's set-up puts the still table's row into the pipeline: the
// filters, the resampler, the black level and the still map's strength.
TEST(IqStillSetup, TheStillRowReachesThePipeline) {
  image_on_stat_pools(kServices, [] {
    iq_reset();
    ASSERT_EQ(adj_still_iq_setup(0), 0);
    iq_noise_row r{};
    iq_row_interpolate(0, iq_table(IQ_STILL_TABLE), &r);
    EXPECT_EQ(img_ctx.bpc_corr[0][0], r.bpc);
    EXPECT_GE(r.bpc, 1);
    EXPECT_EQ(img_ctx.cfa_noise[1], r.cfa[0]);
    EXPECT_EQ(img_ctx.cfa_noise[4] | img_ctx.cfa_noise[5] << 8, r.cfa_level);
    EXPECT_EQ(img_ctx.luma_sharp[7], r.sharp[0]);
    EXPECT_EQ(img_ctx.luma_sharp[9] | img_ctx.luma_sharp[10] << 8, r.sharp_level);
    EXPECT_EQ(img_ctx.resampler[0], r.resampler[0]);
    EXPECT_EQ(img_ctx.resampler[1], r.resampler[1]);
    for (H b : img_ctx.black_level) EXPECT_EQ(b, r.black);
    // Nine EV of gain: the last row, strength 5.
    ASSERT_EQ(adj_still_iq_setup(9 * 1024), 0);
    EXPECT_EQ(img_ctx.bpc_corr[0][0], 5);
  });
}

}  // namespace
