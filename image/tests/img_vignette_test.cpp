// Vignette gain tables: the compact and 20-column layouts and the mirror
// for the sensor's read-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "image/img_vignette.h"

namespace {

using Table = std::array<UB, IMG_VIG_TABLE_BYTES + 1>;  // one byte past to catch overruns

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

TEST(ImgVignette, CompactTablesMirrorInPlaceAndBitZeroExchangesTheGreens) {
  constexpr int kCols = 3, kRows = 2;
  struct Case {
    int mirror, result;
    bool rows_reversed, cols_reversed, greens_swapped;
  };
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
      const int from = c.greens_swapped && (k == 1 || k == 2) ? 3 - k : k;
      for (int r = 0; r < kRows; ++r)
        for (int col = 0; col < kCols; ++col) {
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
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kCols; ++col) s.t[k][r * IMG_VIG_STRIDE + col] = static_cast<UB>(v(k, r % 8, col % 8));
  ASSERT_EQ(img_vig_transform(1, &s.rec, 3), 0);
  for (int k = 0; k < 4; ++k) {
    const int from = k == 1 || k == 2 ? 3 - k : k;
    int bad = 0;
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
  ASSERT_EQ(img_vig_transform(1, &n.rec, 2), 0);
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < 2; ++r) {
      for (int col = 0; col < 3; ++col) EXPECT_EQ(n.t[k][r * IMG_VIG_STRIDE + col], v(k, r, 2 - col));
      for (int col = 3; col < IMG_VIG_STRIDE; ++col) EXPECT_EQ(n.t[k][r * IMG_VIG_STRIDE + col], 0);
    }
  // Sets the layout cannot hold change nothing.
  for (auto [cols, rows] : {std::pair<UB, UB>{21, 2}, std::pair<UB, UB>{20, 103}}) {
    Set big(cols, rows, 0x5a);
    EXPECT_EQ(img_vig_transform(1, &big.rec, 3), -1);
    for (const Table& t : big.t) EXPECT_EQ(std::count(t.begin(), t.end(), 0x5a), static_cast<long>(t.size()));
  }
  Set over(64, 33, 0x5a);  // 2112 compact bytes
  EXPECT_EQ(img_vig_transform(0, &over.rec, 1), -1);
  EXPECT_EQ(img_vig_transform(0, nullptr, 1), -1);
}

TEST(ImgVignette, PackingBetweenTheLayoutsRoundTripsAndLeavesWideSetsAlone) {
  for (auto [cols, rows] : {std::pair<UB, UB>{17, 10}, std::pair<UB, UB>{20, 102}, std::pair<UB, UB>{1, 1}}) {
    SCOPED_TRACE(static_cast<int>(cols));
    Set compact(cols, rows, 0xee), wide(0, 0, 0xee), back(0, 0, 0xee);
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < cols * rows; ++i) compact.t[k][i] = static_cast<UB>(k * 50 + i % 41);
    ASSERT_EQ(img_vig_pack_tables(0, &compact.rec, &wide.rec), 0);
    EXPECT_EQ(wide.rec.a, 7);
    EXPECT_EQ(wide.rec.columns, cols);
    EXPECT_EQ(wide.rec.rows, rows);
    EXPECT_EQ(wide.rec.c, 9);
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
  Set widest(21, 4, 0x11), out(0, 0, 0x22);
  EXPECT_EQ(img_vig_pack_tables(0, &widest.rec, &out.rec), 0);
  EXPECT_EQ(out.rec.columns, 21);
  for (const Table& t : out.t) EXPECT_EQ(std::count(t.begin(), t.end(), 0x22), static_cast<long>(t.size()));
  Set tall(4, 103, 0x11);
  EXPECT_EQ(img_vig_pack_tables(0, &tall.rec, &out.rec), -1);
  EXPECT_EQ(img_vig_pack_tables(0, nullptr, &out.rec), -1);
}
