// Nearest-neighbour plane scaling by whole periods.
#include <cstring>

#include "gui_fixture.h"

namespace {

using guitest::GuiTest;

class Scaler : public GuiTest {};

// Source pixel value = column (mod 251) + row: the copy pattern shows.
TEST_F(Scaler, ColumnsDroppedOrRepeatedOncePerPeriod) {
  const struct {
    int sw, sh, dw, dh;
    const char* what;
  } cases[] = {
      {960, 8, 720, 8, "4 : 3, the last of every four dropped"},
      {720, 8, 960, 8, "3 : 4, the last of every three repeated"},
      {320, 8, 360, 8, "8 : 9, one added per eight"},
      {300, 8, 300, 8, "equal sizes copied"},
      {200, 8, 500, 8, "2 : 5, counts from the table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&c] {
      plane(2, c.sw, c.sh, 0);
      // Neighbouring columns differ in value, so a dropped or repeated column cannot pass
      // unnoticed.
      for (int y = 0; y < c.sh; ++y)
        for (int x = 0; x < c.sw; ++x) gobj_ctx.plane[2].rows[y][x] = static_cast<std::uint8_t>(x % 251 + y);
      plane(0, c.dw, c.dh, 0xee, 0x200000);
      gobj_rect_t out{};
      // The right and bottom edges are part of the rectangle, hence the - 1 here and in the
      // expected output.
      const gobj_rect_t all{0, 0, static_cast<std::uint16_t>(c.sw - 1), static_cast<std::uint16_t>(c.sh - 1)};
      ASSERT_EQ(gobj_scale_plane(2, &all, 0, &out), 0);
      EXPECT_EQ(out.right, c.dw - 1);
      EXPECT_EQ(out.bottom, c.dh - 1);
      EXPECT_TRUE(guard_intact(0));
      // The source column each destination column took.
      std::vector<int> want;
      // Lists the source columns in target order: for 960 to 720 it runs 0, 1, 2, 4, 5, 6, 8.
      for (int x = 0; x < c.sw; ++x) {
        int n = 1;
        if (c.sw == 960) n = x % 4 == 3 ? 0 : 1;
        if (c.sw == 720) n = x % 3 == 2 ? 2 : 1;
        if (c.sw == 320) n = x % 8 == 7 ? 2 : 1;
        // Two source columns give 3 + 2 = 5 target columns, and 100 such periods make 500.
        if (c.sw == 200) n = (x % 2 == 0) ? 3 : 2;  // 5 over a period of 2
        for (int k = 0; k < n; ++k) want.push_back(x);
      }
      // Checked before the loop below, which indexes the list by target column.
      ASSERT_EQ(static_cast<int>(want.size()), c.dw);
      for (int y = 0; y < c.dh; ++y)
        for (int x = 0; x < c.dw; ++x)
          ASSERT_EQ(gobj_ctx.plane[0].rows[y][x], static_cast<std::uint8_t>(want[x] % 251 + y)) << x << "," << y;
    });
  }
}

TEST_F(Scaler, CountTablesAndRefusals) {
  std::uint8_t counts[1920];
  int ps = 0, pd = 0;
  // The sizes are reduced by their common divisor 80, so 1280 to 720 becomes 16 to 9, and the
  // counts of one period add up to the 9.
  ASSERT_EQ(gobj_scale_counts(1280, 720, counts, 1920, &ps, &pd), 0);
  EXPECT_EQ(ps, 16);
  EXPECT_EQ(pd, 9);
  int sum = 0;
  for (int i = 0; i < ps; ++i) sum += counts[i];
  EXPECT_EQ(sum, 9);
  EXPECT_EQ(gobj_scale_counts(0, 720, counts, 1920, &ps, &pd), -1);
  // 1919 and 1920 share no divisor, so the period is the full 1919 and still fits the 1920
  // entries, whereas 1921 in the next call does not.
  EXPECT_EQ(gobj_scale_counts(1919, 1920, counts, 1920, &ps, &pd), 0);
  EXPECT_EQ(gobj_scale_counts(1921, 1920, counts, 1920, &ps, &pd), -1);  // a period past the table
  run([] {
    const gobj_rect_t all{0, 0, 9, 9};
    EXPECT_EQ(gobj_scale_plane(2, &all, 0, nullptr), -1);  // planes without size
    // Both planes now have a size, so the refusal comes from the source's width of 1 and not from
    // the check above.
    plane(2, 1, 10);
    plane(0, 10, 10, 0, 0x1000);
    EXPECT_EQ(gobj_scale_plane(2, &all, 0, nullptr), -1);  // a source one pixel wide
  });
}

}  // namespace
