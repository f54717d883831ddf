// Vignette gain tables: the compact and 20-column layouts and the mirror
// for the sensor's read-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "fw_harness.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "image/img_aaa.h"
#include "image/img_vignette.h"
#include "image/imgr.h"
#include "vig_calibration.h"

namespace {

using Table = std::array<UB, IMG_VIG_TABLE_BYTES + 1>;  // one byte past to catch overruns

// Owns four tables and a record whose pointers lead into them, so a copied Set would still point
// at the tables of the object it was copied from. The 7, 8 and 9 are marks; the packing test looks
// for 7 and 9 in the destination record.
struct Set {
  std::array<Table, 4> t{};
  img_vig_transfer_t rec{};
  Set(UB cols, UB rows, UB fill) {
    rec = {7, 8, cols, rows, 9, {t[0].data(), t[1].data(), t[2].data(), t[3].data()}};
    for (Table& x : t) x.fill(fill);
  }
};

// Channel k's value at (row, column): distinct per channel and site.
UB v(int k, int r, int c) { return static_cast<UB>(1 + 64 * k + 8 * r + c); }

}  // namespace

// Each channel is filled with its own values, transformed in place, then compared with the values
// computed for the mirrored site. The fill stays in the byte after the table, where an overrun
// would show.
TEST(ImgVignette, CompactTablesMirrorInPlaceAndBitZeroExchangesTheGreens) {
  constexpr int kCols = 3, kRows = 2;
  struct Case {
    int mirror, result;
    bool rows_reversed, cols_reversed, greens_swapped;
  };
  // Bit 0 of the mirror code reverses rows and exchanges channels 1 and 2; bit 1 reverses columns.
  // Codes 4 and -1 are refused, and their false flags make the same cell checks prove that the
  // tables were left as they were.
  const Case cases[] = {
      {0, 0, false, false, false}, {1, 0, true, false, true}, {2, 0, false, true, false},
      {3, 0, true, true, true},    {4, -1, false, false, false}, {-1, -1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mirror);
    Set s(kCols, kRows, 0xee);
    for (int k = 0; k < 4; ++k)
      for (int r = 0; r < kRows; ++r)
        for (int col = 0; col < kCols; ++col) s.t[k][r * kCols + col] = v(k, r, col);
    ASSERT_EQ(img_vig_transform(0, &s.rec, c.mirror), c.result);
    for (int k = 0; k < 4; ++k) {
      // 3 - k turns 1 into 2 and 2 into 1; channels 0 and 3 keep their own data.
      const int from = c.greens_swapped && (k == 1 || k == 2) ? 3 - k : k;
      for (int r = 0; r < kRows; ++r)
        for (int col = 0; col < kCols; ++col) {
          // With mirror 3, cell (0, 0) of table 1 must hold what table 2 had at (1, 2): 1 + 128 +
          // 8 + 2 = 139.
          const int sr = c.rows_reversed ? kRows - 1 - r : r, sc = c.cols_reversed ? kCols - 1 - col : col;
          EXPECT_EQ(s.t[k][r * kCols + col], v(from, sr, sc)) << k << " " << r << " " << col;
        }
      EXPECT_EQ(s.t[k][kCols * kRows], 0xee) << k;  // past the table
    }
  }
}

TEST(ImgVignette, TwentyColumnTablesMirrorTheirCellsAndZeroTheRest) {
  constexpr int kCols = 20, kRows = 102;  // the largest set the layout holds
  Set s(kCols, kRows, 0xee);
  // Taking row and column modulo 8 keeps the 4 x 8 x 8 values distinct in a byte: the largest, 256
  // for channel 3 at (7, 7), wraps to 0, which no other site uses.
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kCols; ++col) s.t[k][r * IMG_VIG_STRIDE + col] = static_cast<UB>(v(k, r % 8, col % 8));
  ASSERT_EQ(img_vig_transform(1, &s.rec, 3), 0);
  for (int k = 0; k < 4; ++k) {
    const int from = k == 1 || k == 2 ? 3 - k : k;
    int bad = 0;
    // Mismatches are counted, giving one failure per table instead of up to 2040. Cell (0, 0) of
    // table 0 comes from row 101, column 19, so it expects v(0, 5, 3) = 44.
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kCols; ++col)
        bad += s.t[k][r * IMG_VIG_STRIDE + col] != v(from, (kRows - 1 - r) % 8, (kCols - 1 - col) % 8);
    EXPECT_EQ(bad, 0) << k;
    EXPECT_EQ(s.t[k][kRows * IMG_VIG_STRIDE], 0xee) << k;  // 2040: past the rows, untouched
  }
  // Narrower sets: the columns past the set come back zero.
  Set n(3, 2, 0xee);
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < 2; ++r)
      for (int col = 0; col < 3; ++col) n.t[k][r * IMG_VIG_STRIDE + col] = v(k, r, col);
  // Mirror 2 leaves bit 0 clear, so rows and greens keep their places and only the columns turn.
  ASSERT_EQ(img_vig_transform(1, &n.rec, 2), 0);
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < 2; ++r) {
      // The reversal runs within the set's three columns, not across the whole stride: column 0
      // takes column 2, not column 19.
      for (int col = 0; col < 3; ++col) EXPECT_EQ(n.t[k][r * IMG_VIG_STRIDE + col], v(k, r, 2 - col));
      // These cells held 0xee before the call, so a zero here was written by the transform.
      for (int col = 3; col < IMG_VIG_STRIDE; ++col) EXPECT_EQ(n.t[k][r * IMG_VIG_STRIDE + col], 0);
    }
  // Sets the layout cannot hold change nothing.
  for (auto [cols, rows] : {std::pair<UB, UB>{21, 2}, std::pair<UB, UB>{20, 103}}) {
    // One set is a column too wide for a row of 20; the other needs 103 x 20 = 2060 bytes, one row
    // more than the largest that fits.
    Set big(cols, rows, 0x5a);
    EXPECT_EQ(img_vig_transform(1, &big.rec, 3), -1);
    // Counting the fill over the whole array, guard byte included, shows that a refused call wrote
    // nothing, not even part of a table.
    for (const Table& t : big.t) EXPECT_EQ(std::count(t.begin(), t.end(), 0x5a), static_cast<long>(t.size()));
  }
  Set over(64, 33, 0x5a);  // 2112 compact bytes
  EXPECT_EQ(img_vig_transform(0, &over.rec, 1), -1);
  EXPECT_EQ(img_vig_transform(0, nullptr, 1), -1);
}

// Code 0 spreads compact tables into 20-column rows and code 1 closes them up again. Going out and
// back through separate sets must give the first bytes again.
TEST(ImgVignette, PackingBetweenTheLayoutsRoundTripsAndLeavesWideSetsAlone) {
  // 17 columns leave padding in each row, 20 x 102 leaves none and fills the largest set, and 1 x
  // 1 is the smallest.
  for (auto [cols, rows] : {std::pair<UB, UB>{17, 10}, std::pair<UB, UB>{20, 102}, std::pair<UB, UB>{1, 1}}) {
    SCOPED_TRACE(static_cast<int>(cols));
    // The two destinations start with zero columns and rows, so their sizes can only come from the
    // packing call.
    Set compact(cols, rows, 0xee), wide(0, 0, 0xee), back(0, 0, 0xee);
    // The four channels use separate ranges (0 to 40, 50 to 90, 100 to 140, 150 to 190), so a
    // mixed-up channel shows. The period of 41 matches no row width used here, so a slipped row
    // shows too.
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < cols * rows; ++i) compact.t[k][i] = static_cast<UB>(k * 50 + i % 41);
    ASSERT_EQ(img_vig_pack_tables(0, &compact.rec, &wide.rec), 0);
    EXPECT_EQ(wide.rec.a, 7);
    EXPECT_EQ(wide.rec.columns, cols);
    EXPECT_EQ(wide.rec.rows, rows);
    EXPECT_EQ(wide.rec.c, 9);
    // Columns from cols up to the stride must be zero, though the destination was filled with
    // 0xee.
    for (int k = 0; k < 4; ++k)
      for (int r = 0; r < rows; ++r)
        for (int col = 0; col < IMG_VIG_STRIDE; ++col)
          EXPECT_EQ(wide.t[k][r * IMG_VIG_STRIDE + col], col < cols ? compact.t[k][r * cols + col] : 0);
    ASSERT_EQ(img_vig_pack_tables(1, &wide.rec, &back.rec), 0);
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < cols * rows; ++i) ASSERT_EQ(back.t[k][i], compact.t[k][i]) << k << " " << i;
      EXPECT_EQ(back.t[k][cols * rows], 0xee);
    }
  }
  // A set wider than 20 columns is not an error here, unlike in the transform: the call returns 0
  // and the column count is passed on, but the destination tables keep their fill.
  Set widest(21, 4, 0x11), out(0, 0, 0x22);
  EXPECT_EQ(img_vig_pack_tables(0, &widest.rec, &out.rec), 0);
  EXPECT_EQ(out.rec.columns, 21);
  for (const Table& t : out.t) EXPECT_EQ(std::count(t.begin(), t.end(), 0x22), static_cast<long>(t.size()));
  // Too many rows is refused even though 4 columns would fit the stride.
  Set tall(4, 103, 0x11);
  EXPECT_EQ(img_vig_pack_tables(0, &tall.rec, &out.rec), -1);
  EXPECT_EQ(img_vig_pack_tables(0, nullptr, &out.rec), -1);
}

namespace {

// A zoom-crop record: binning, sensor start, capture start and size.
std::array<UB, 17> crop(UB binning, int sx, int sy, int x, int y, int w, int h) {
  std::array<UB, 17> c{};
  c[0] = binning;
  const int words[8] = {sx, sy, 1920, 1088, x, y, w, h};
  // Each word is stored low byte first from offset 1 + 2i: the capture start lies at 9 and 11, the
  // size at 13 and 15. 1920 is 0x0780, so 0x80 comes before 0x07.
  for (int i = 0; i < 8; ++i) {
    c[static_cast<std::size_t>(1 + 2 * i)] = static_cast<UB>(words[i]);
    c[static_cast<std::size_t>(2 + 2 * i)] = static_cast<UB>(words[i] >> 8);
  }
  return c;
}

}  // namespace

// The video crop picks the calibration level and the output tile by its
// binning, width and the levels held; its start, the calibration grid's
// first point; columns and rows cover the crop plus one (at most 20
// columns); a level the calibration lacks is never read.
TEST(ImgVignette, CalibratedVideoTablesFollowTheCropsBinningWidthAndStart) {
  // level is the calibration level the values must come from; gx and gy are the grid point in that
  // level which lands in cell (0, 0) of the output.
  struct Case {
    const char* name;
    int levels;
    std::array<UB, 17> video;
    int level, tile_code, gx, gy, cols, rows;
  };
  // The expected sizes are the crop divided by the tile, rounded up, plus one; the starts are
  // rounded to the nearest point. For the second case, 1216 / 64 = 19 gives 20 columns, 684 / 64
  // rounds up to 11 and gives 12 rows, and the start (4 + 352) / 64 = 5.6 gives column 6. With one
  // level, 1920 / 64 + 1 = 31 columns are cut to 20.
  const Case cases[] = {
      {"full width, three levels: half, 128", 3, crop(0, 4, 0, 0, 4, 1920, 1080), 1, 3, 0, 0, 16, 10},
      {"narrow, three levels: full, 64", 3, crop(0, 4, 0, 352, 202, 1216, 684), 0, 0, 6, 3, 20, 12},
      {"narrow, two levels: half, 128", 2, crop(0, 0, 0, 352, 202, 1216, 684), 1, 3, 3, 2, 11, 7},
      {"binned by two, narrow: half", 3, crop(1, 0, 0, 0, 0, 960, 544), 1, 3, 0, 0, 9, 6},
      {"binned by two, wide: quarter", 3, crop(1, 0, 0, 0, 0, 1280, 544), 2, 3, 0, 0, 11, 6},
      {"binned by four: quarter", 3, crop(2, 0, 0, 0, 0, 480, 272), 2, 3, 0, 0, 5, 4},
      {"binned by four, two levels: the half held", 2, crop(3, 0, 0, 0, 0, 480, 272), 1, 3, 0, 0, 5, 4},
      {"one level, wide: full, 20 columns at most", 1, crop(0, 0, 0, 0, 0, 1920, 1080), 0, 0, 0, 0, 20, 18},
      {"starting 20 points before the calibration: from its first point", 3, crop(0, 0, 0, 0, 0, 1216, 684), 0, 0, 0,
       0, 20, 12},
  };
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kLog, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Calibration cal(c.levels);
      // Searching backwards from position 0 can match only at the beginning, so this is a prefix
      // test. Renaming that case would silently drop its offset.
      if (std::string(c.name).rfind("starting", 0) == 0) {
        img_vig_cal().mode[9] = 20;  // the calibration starts at x 20
      }
      img_ctx.vig_enable[0] = 1;
      img_ctx.vig_mirror = 0;
      const auto still = crop(0, 0, 0, 0, 0, 1920, 1080);
      ASSERT_EQ(img_vig_extract_cal_crops(c.video.data(), still.data()), 0);
      const img_vig_transfer_t* v = img_vig_calibrated(1);
      EXPECT_EQ(v->a, 1);
      EXPECT_EQ(v->b, c.tile_code);
      EXPECT_EQ(v->columns, c.cols);
      EXPECT_EQ(v->rows, c.rows);
      EXPECT_EQ(v->c, 1) << "the calibration's enable";
      const UB lw = img_vig_cal().width[c.level], lh = img_vig_cal().height[c.level];
      // The walk covers all the rows a table can hold, so leftovers from the larger set of an
      // earlier case would show as non-zero cells beyond this one.
      for (int k = 0; k < 4; ++k)
        for (int row = 0; row < IMG_VIG_TABLE_BYTES / IMG_VIG_STRIDE; ++row)
          for (int col = 0; col < IMG_VIG_STRIDE; ++col) {
            const UB got = v->table[k][row * IMG_VIG_STRIDE + col];
            if (row >= c.rows || col >= c.cols) {
              ASSERT_EQ(got, 0) << k << " " << row << " " << col;
              continue;
            }
            // Where the crop reaches past the calibration grid, the last row or column held is
            // repeated.
            const int sr = std::min(row + c.gy, lh - 1), sc = std::min(col + c.gx, lw - 1);
            ASSERT_EQ(got, cal_value(c.level, k, sr, sc)) << k << " " << row << " " << col;
          }
    }
    // No calibration levels: nothing to extract, the tables as they were.
    img_vig_cal().levels = 0;
    const auto any = crop(0, 0, 0, 0, 0, 640, 480);
    // The refusal must leave the result of the last case above, with its 20 columns and first grid
    // point (0, 0). A case added at the end of the list would change what the next two checks must
    // expect.
    EXPECT_EQ(img_vig_extract_cal_crops(any.data(), any.data()), -1);
    EXPECT_EQ(img_vig_calibrated(1)->columns, 20);
    EXPECT_EQ(img_vig_calibrated(1)->table[0][0], cal_value(0, 0, 0, 0));
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The still crop: full level and 64-pixel tiles with three levels up to
// 1984 lines, compact tables; a binned still keeps the video's choice with
// its message; a mirror code reverses the rows and exchanges the greens of
// both sets.
TEST(ImgVignette, CalibratedStillTablesAreCompactAndBothSetsMirror) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kLog, [&] {
    Calibration cal(3);
    img_ctx.vig_enable[0] = 1;
    img_ctx.vig_enable[1] = 2;
    img_ctx.vig_mirror = 1;
    const auto video = crop(0, 4, 0, 0, 4, 1920, 1080), still = crop(0, 0, 0, 0, 0, 640, 480);
    ASSERT_EQ(img_vig_extract_cal_crops(video.data(), still.data()), 0);
    // Index 4 is the still set and takes its enable from vig_enable[1]; index 1 is the video set
    // and takes vig_enable[0].
    const img_vig_transfer_t* s = img_vig_calibrated(4);
    EXPECT_EQ(s->a, 2);
    EXPECT_EQ(s->b, 0);
    // 640 / 64 + 1 = 11 columns, and 480 / 64 = 7.5 rounds up to 8, plus one gives 9 rows. These
    // are asserted because the compact indexing below uses 11 as the row length.
    ASSERT_EQ(s->columns, 11);
    ASSERT_EQ(s->rows, 9);
    for (int k = 0; k < 4; ++k) {
      const int from = k == 1 || k == 2 ? 3 - k : k;  // greens exchanged
      for (int row = 0; row < 9; ++row)
        for (int col = 0; col < 11; ++col)
          ASSERT_EQ(s->table[k][row * 11 + col], cal_value(0, from, 8 - row, col)) << k << " " << row << " " << col;
      EXPECT_EQ(s->table[k][99], 0) << "past the compact table";
    }
    const img_vig_transfer_t* v = img_vig_calibrated(1);
    // The video set has 10 rows, so after the reversal its first row is row 9 of the half level.
    EXPECT_EQ(v->table[0][0], cal_value(1, 0, 9, 0)) << "video rows reversed too";
    EXPECT_EQ(v->table[1][0], cal_value(1, 2, 9, 0));
    // A binned still: the video pass's level and tile.
    const auto binned = crop(1, 0, 0, 0, 0, 640, 480);
    img_ctx.vig_mirror = 0;
    ASSERT_EQ(img_vig_extract_cal_crops(video.data(), binned.data()), 0);
    EXPECT_EQ(img_vig_calibrated(4)->b, 3);
    EXPECT_EQ(img_vig_calibrated(4)->columns, 6);
    // With 128-pixel tiles 640 gives 6 columns, so compact index 7 is row 1, column 1.
    EXPECT_EQ(img_vig_calibrated(4)->table[0][7], cal_value(1, 0, 1, 1));
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("Error: Not support binning still capture vignette"), std::string::npos) << r.console;
}

namespace {

// Four tables of w x h bytes, value 10 y + x + channel, each exactly its
// size (an overread shows under the sanitiser).
struct Tables {
  std::array<std::vector<UB>, 4> t;
  Tables(int w, int h) {
    for (int ch = 0; ch < 4; ++ch) {
      t[ch].resize(static_cast<std::size_t>(w * h));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t[ch][static_cast<std::size_t>(y * w + x)] = static_cast<UB>(10 * y + x + ch);
    }
  }
};

// Width and height go low byte first at offsets 13 and 15, the same places crop() uses for the
// capture size.
std::array<UB, IMG_VIG_MODE_DESC> desc(UB binning, UH width, UH height) {
  std::array<UB, IMG_VIG_MODE_DESC> d{};
  d[0] = binning;
  d[13] = static_cast<UB>(width & 0xff), d[14] = static_cast<UB>(width >> 8);
  d[15] = static_cast<UB>(height & 0xff), d[16] = static_cast<UB>(height >> 8);
  return d;
}

}  // namespace

// The vignette-table request: which levels it fills, their sizes and the
// 2 x 2 and 4 x 4 sums of the pyramid, against cells worked out by hand
// from the 10 y + x tables.
TEST(ImgVignetteTable, LevelsSizesAndThePyramidOfTheGivenTables) {
  struct Cell {
    int level, y, x, value;  // channel 0
  };
  // lw and lh list the expected size of each level, with 0 for a level not held. given is -1 when
  // no buffer contents are to be compared.
  struct Case {
    const char* name;
    UB w, h, kind, binning;
    UH cap_w, cap_h;
    int result, levels;
    std::array<int, 3> lw, lh;
    int given;  // buffer level the tables were copied into
    std::vector<Cell> cells;
  };
  // Sums are averaged and cut to whole numbers. A half cell covers rows 2y - 1 to 2y and columns
  // likewise, moved to stay inside the table: (0, 0) averages 0, 1, 10, 11 to 5, and (1, 1)
  // averages 11, 12, 21, 22 to 16. Quarter cell (1, 1) takes rows and columns 1 to 4, giving 27.
  // In the 2 x 2 table the last row and column repeat to fill the 4 x 4 block: 8.25 becomes 8.
  const Case cases[] = {
      {"full level: half and quarter built", 5, 5, 0, 0, 256, 256, 0, 3, {5, 3, 2}, {5, 3, 2}, 0,
       {{0, 4, 4, 44}, {1, 0, 0, 5}, {1, 1, 1, 16}, {1, 2, 2, 38}, {2, 0, 0, 16}, {2, 1, 1, 27}}},
      {"binned by two: half given, quarter built", 5, 5, 0, 1, 256, 256, 0, 2, {0, 5, 3}, {0, 5, 3}, 1,
       {{1, 4, 4, 44}, {2, 0, 0, 5}, {2, 1, 1, 16}, {2, 2, 2, 38}}},
      {"binned by two, kind 3: the quarter alone, in the half buffers", 4, 3, 3, 1, 256, 256, 0, 2, {0, 0, 4},
       {0, 0, 3}, 1, {{2, 2, 3, 23}}},
      {"binning code 2 counts as 3", 4, 3, 0, 2, 256, 256, 0, 2, {0, 0, 4}, {0, 0, 3}, 1, {{2, 0, 1, 1}}},
      {"binned by four, kind 3: nothing held", 4, 3, 3, 3, 256, 256, 0, 0, {0, 0, 0}, {0, 0, 0}, -1, {}},
      {"a half level larger than the full table reads inside it", 2, 2, 0, 0, 1024, 1024, 0, 3, {2, 9, 5},
       {2, 9, 5}, 0, {{1, 0, 0, 5}, {1, 4, 4, 5}, {1, 8, 8, 5}, {2, 0, 0, 8}, {2, 4, 4, 8}}},
      {"a full level past its buffer", 255, 255, 0, 0, 256, 256, -1, 0, {}, {}, -1, {}},
      {"a quarter level past the half buffer", 200, 100, 3, 1, 256, 256, -1, 0, {}, {}, -1, {}},
      {"empty tables", 0, 0, 0, 0, 256, 256, -1, 0, {}, {}, -1, {}},
  };
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kLog, [&] {
    imgr_reset();
    ASSERT_EQ(img_stat_buffers_init(), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A known state first: a refused request must leave it.
      Tables before(3, 3);
      img_vig_table_req_t ok{1, 0, 3, 3, 0, {}};
      for (int ch = 0; ch < 4; ++ch) ok.table[ch] = before.t[ch].data();
      const auto d0 = desc(0, 256, 256);
      ASSERT_EQ(img_set_vignette_table(&ok, d0.data()), 0);
      Tables tables(c.w, c.h);
      img_vig_table_req_t req{1, c.kind, c.w, c.h, 7, {}};
      for (int ch = 0; ch < 4; ++ch) req.table[ch] = tables.t[ch].data();
      const auto d = desc(c.binning, c.cap_w, c.cap_h);
      ASSERT_EQ(img_set_vignette_table(&req, d.data()), c.result);
      const img_vig_cal_t& cal = img_vig_cal();
      if (c.result != 0) {
        EXPECT_EQ(cal.levels, 3u);
        EXPECT_EQ(cal.width[0], 3u);
        // Index 8 is row 2, column 2 of the 3 x 3 table: 10 * 2 + 2 = 22.
        EXPECT_EQ(cal.table[0][0][8], 22u);  // the earlier table, unchanged
        continue;
      }
      EXPECT_EQ(cal.levels, c.levels);
      EXPECT_EQ(cal.option, 7u);
      EXPECT_EQ(cal.mode[0], c.binning == 2 ? 3u : c.binning);
      for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(cal.width[l], c.lw[l]) << l;
        EXPECT_EQ(cal.height[l], c.lh[l]) << l;
      }
      if (c.given >= 0)
        for (int ch = 0; ch < 4; ++ch) {
          const UB* buf = img_vig_grid_table(c.given, ch);
          EXPECT_TRUE(std::equal(tables.t[ch].begin(), tables.t[ch].end(), buf)) << ch;
        }
      // When the given tables serve as the quarter level, they stay in the half-level buffers and
      // the quarter pointers lead there.
      if (c.levels != 0 && (c.kind == 3 || c.binning >= 2)) {
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(cal.table[2][ch], img_vig_grid_table(1, ch));
      }
      for (const Cell& cell : c.cells) {
        ASSERT_NE(cal.table[cell.level][0], nullptr);
        // Rows are packed at the level's own width, so the index uses lw of that level and not the
        // width of the request.
        EXPECT_EQ(cal.table[cell.level][0][cell.y * c.lw[static_cast<std::size_t>(cell.level)] + cell.x], cell.value)
            << cell.level << " " << cell.y << " " << cell.x;
      }
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The message's record: four 32-bit DRAM addresses; one outside DRAM is
// refused and the kept tables stay.
TEST(ImgVignetteTable, TheMessageRecordReadsItsTablesFromDramAndRefusesOthers) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kLog, [&] {
    imgr_reset();
    ASSERT_EQ(img_stat_buffers_init(), 0);
    VP mem = nullptr;
    // The block holds four 3 x 3 tables back to back; its bytes count from 0, so the last cell of
    // table 3 is 3 * 9 + 8 = 35.
    ASSERT_EQ(pget_mpl(HEAP_MPLID, 4 * 9, &mem), E_OK);
    auto* t = static_cast<UB*>(mem);
    for (int i = 0; i < 36; ++i) t[i] = static_cast<UB>(i);
    std::array<UB, 24> rec{1, 0, 3, 3, 0};
    // The addresses start at offset 8, four bytes each with the low byte first, so channel 2
    // occupies bytes 16 to 19.
    auto put = [&rec](int ch, std::uint32_t a) {
      for (int b = 0; b < 4; ++b) rec[static_cast<std::size_t>(8 + 4 * ch + b)] = static_cast<UB>(a >> (8 * b));
    };
    for (int ch = 0; ch < 4; ++ch) put(ch, dram_addr(t + 9 * ch));
    const auto d = desc(0, 256, 256);
    ASSERT_EQ(img_set_vignette_table_rec(rec.data(), d.data()), 0);
    EXPECT_EQ(img_vig_cal().levels, 3u);
    EXPECT_EQ(img_vig_cal().table[0][3][8], 35u);
    // Only channel 2's address is replaced, so one bad address among three good ones must refuse
    // the whole record.
    for (std::uint32_t bad : {0u, 0x4e474039u, 0xc7fffffcu}) {
      put(2, bad);
      EXPECT_EQ(img_set_vignette_table_rec(rec.data(), d.data()), -1) << std::hex << bad;
      EXPECT_EQ(img_vig_cal().table[0][3][8], 35u);
    }
    rel_mpl(HEAP_MPLID, mem);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}
