// The given-size scaler, scaling and stamp planes, rotated placement and
// the rotation offsets by anchor.
#include <cstring>
#include <numeric>

#include "gui/display.h"
#include "gui/scaler.h"
#include "gui_fixture.h"
#include "mw/impl_tables.h"

namespace {

using guitest::GuiTest;

// What the fake display answers with. A test changes these fields between calls, and d_func reads
// them afresh on each command, so a new value takes effect at the next call.
struct Disp {
  int size_w = 0, size_h = 0, size_result = 0;
  int out_w = 1920, out_h = 1080;
  int hzoom = 1, vzoom = 1;
  int active = 1;
};
// The operations are plain functions with no argument for the fixture, so they reach its Disp
// through this pointer. SetUp must have set it before a command is sent, as d_func dereferences it
// without a check.
Disp* g_d = nullptr;

int d_init() { return 0; }
int d_op(VP_INT, VP_INT) { return 0; }
int d_func(std::uint32_t cmd, VP_INT, VP_INT p2) {
  Disp& d = *g_d;
  switch (cmd) {
    case 0xb7000008u: return d.active;
    // The result tells whether a size was given: with size_result 0 the scaler falls back to the
    // plane's own size, and the scaling test sets 1 to have size_w and size_h used.
    case 0xb7000026u: {
      auto* s = reinterpret_cast<std::int32_t*>(p2);
      s[0] = d.size_w;
      s[1] = d.size_h;
      return d.size_result;
    }
    case 0xb7000029u: {
      auto* r = reinterpret_cast<disp_osd_record_t*>(p2);
      *r = disp_osd_record_t{};
      r->hzoom = d.hzoom;
      r->vzoom = d.vzoom;
      r->shown = 1;
      return 0;
    }
    case 0xb700001du: {
      auto* c = reinterpret_cast<disp_config_t*>(p2);
      std::memset(c, 0, sizeof *c);
      // The output size goes in low byte first: 1920 is 0x780, so 0x80 then 0x07, and 1080 is
      // 0x438, so 0x38 then 0x04.
      c->b[DISP_CONFIG_OUT_WIDTH] = static_cast<std::uint8_t>(d.out_w);
      c->b[DISP_CONFIG_OUT_WIDTH + 1] = static_cast<std::uint8_t>(d.out_w >> 8);
      c->b[DISP_CONFIG_OUT_HEIGHT] = static_cast<std::uint8_t>(d.out_h);
      c->b[DISP_CONFIG_OUT_HEIGHT + 1] = static_cast<std::uint8_t>(d.out_h >> 8);
      return 0;
    }
    // Other commands succeed without touching their arguments, so a caller that expects data back
    // from one of them needs its own case here.
    default: return 0;
  }
}
int d_op6() { return 0; }
const mw_display_ops kDisp{d_init, d_op, d_op, d_op, d_op, d_func, d_op6};

class Rotation : public GuiTest {
 protected:
  Disp disp;
  // The 8 and 4 are the width and height. The scaler takes its source size from this object, so
  // tests that scale from plane 2 set header.w and header.h to match that plane.
  gui_object_t header{0x0004, '?', 16, 0, 0, 8, 4, 0, 0};
  gui_object_t* layout[2] = {&header, nullptr};
  void SetUp() override {
    GuiTest::SetUp();
    g_d = &disp;
  }
  void TearDown() override { g_d = nullptr; }
  // Installs the operations table, then makes the header the one object of layout 0. It must be
  // called inside run and before code that asks for the display. A failed ASSERT leaves just this
  // function, so the layout would stay unset while the test body goes on.
  void display() {
    ASSERT_EQ(mw_display_cmd(0xb7000001u, reinterpret_cast<VP_INT>(&kDisp), 0), 0);
    gobj_ctx.layout[0] = layout;
    gobj_ctx.object_count[0] = 1;
  }
  // Gives each pixel a value that tells its position, for example 16 * 2 + 5 = 37 at column 5 of
  // row 2. Values repeat once a plane is wider than 16 and wrap at 256. The plane must have been
  // set up first, since its size and row pointers are used.
  static void pattern(int p) {
    const gobj_plane_t& pl = gobj_ctx.plane[p];
    for (int y = 0; y < pl.height; ++y)
      for (int x = 0; x < pl.width; ++x) pl.rows0[y][x] = static_cast<std::uint8_t>(16 * y + x);
  }
};

int sum(const std::vector<std::uint16_t>& c) { return std::accumulate(c.begin(), c.end(), 0); }

TEST_F(Rotation, GivenSizeCountTables) {
  // Sizes whose difference divides the source: one copy more or less on
  // every n-th column.
  const struct {
    // The period is the source over the difference: 720 to 960 differs by 240, and 720 / 240 = 3,
    // so columns 2, 5, 8 and so on get two copies. From 960 to 720 the period is 4 and extra is
    // -1, so that column gets none. An every of 0 stands for equal sizes and also keeps the modulo
    // from dividing by zero.
    int src, dst, every, extra;
  } even[] = {{720, 960, 3, 1}, {960, 720, 4, -1}, {320, 360, 8, 1}, {300, 300, 0, 0}, {10, 20, 1, 1}};
  for (const auto& c : even) {
    std::vector<std::uint16_t> counts(static_cast<std::size_t>(c.src));
    ASSERT_EQ(gobj_given_counts(c.src, c.dst, 0, counts.data()), 0);
    for (int i = 0; i < c.src; ++i) {
      const int want = c.every != 0 && i % c.every == c.every - 1 ? 1 + c.extra : 1;
      ASSERT_EQ(counts[i], want) << c.src << " -> " << c.dst << " column " << i;
    }
    EXPECT_EQ(sum(counts), c.dst);
  }
  // Other sizes: split into terms; never fewer copies than the destination
  // needs, at most a few more.
  const int pairs[][2] = {{100, 137}, {137, 100}, {1280, 720}, {720, 1280}, {2, 1920}, {1920, 1}, {33, 65}, {27, 64}};
  for (const auto& p : pairs) {
    std::vector<std::uint16_t> counts(static_cast<std::size_t>(p[0]));
    ASSERT_EQ(gobj_given_counts(p[0], p[1], 0, counts.data()), 0);
    EXPECT_GE(sum(counts), p[1]) << p[0] << " -> " << p[1];
    EXPECT_LE(sum(counts), p[1] + 8) << p[0] << " -> " << p[1];
  }
  std::vector<std::uint16_t> c(100);
  ASSERT_EQ(gobj_given_counts(100, 137, 0, c.data()), 0);
  EXPECT_EQ(sum(c), 137);
  // The margin columns take no copies.
  ASSERT_EQ(gobj_given_counts(10, 10, 2, c.data()), 0);
  // With a margin of 2 on both sides, columns 0, 1, 8 and 9 of the ten are left out and the copies
  // start at column 2.
  EXPECT_EQ(c[0] + c[1] + c[8] + c[9], 0);
  EXPECT_EQ(c[2], 1);
  EXPECT_EQ(gobj_given_counts(0, 10, 0, c.data()), -1);
  EXPECT_EQ(gobj_given_counts(10, 0, 0, c.data()), -1);
  EXPECT_EQ(gobj_given_counts(4, 8, 2, c.data()), -1);  // nothing left between the margins
}

TEST_F(Rotation, PointsRectanglesAndPixels) {
  run([] {
    const struct {
      // A quarter turn maps (x, y) to (-y, x), so (3, 5) becomes (-5, 3), and 270 degrees gives
      // (y, -x). An angle that is no multiple of 90 returns -1 but still hands the point back
      // unturned.
      int angle, x, y, ox, oy, r;
    } cases[] = {{0, 3, 5, 3, 5, 0},     {90, 3, 5, -5, 3, 0}, {180, 3, 5, -3, -5, 0},
                 {270, 3, 5, 5, -3, 0},  {45, 3, 5, 3, 5, -1}};
    for (const auto& c : cases) {
      gobj_ctx.angle[0] = c.angle;
      int ox = 0, oy = 0;
      EXPECT_EQ(gobj_rotate_point(c.x, c.y, &ox, &oy, 0), c.r) << c.angle;
      EXPECT_EQ(ox, c.ox) << c.angle;
      EXPECT_EQ(oy, c.oy) << c.angle;
    }
    // 90 degrees, offsets (5, 0): (x, y) -> (4 - y, x); corners ordered.
    plane(0, 5, 10, 0);
    gobj_ctx.angle[0] = 90;
    gobj_ctx.rot_x[0] = 5;
    gobj_ctx.rot_y[0] = 0;
    // Corner (1, 0) lands on (4, 1) and corner (6, 2) on (2, 6). The turn swaps which one is on
    // the left, so the result has to be sorted into left 2, right 4, top 1 and bottom 6.
    const gobj_rect_t in{1, 0, 6, 2};
    gobj_rect_t out{};
    EXPECT_EQ(gobj_rotate_rect(&in, &out, 0), 0);
    EXPECT_EQ(out.left, 2);
    EXPECT_EQ(out.top, 1);
    EXPECT_EQ(out.right, 4);
    EXPECT_EQ(out.bottom, 6);
    EXPECT_EQ(gobj_rotated_pixel(6, 2, 0, 0), gobj_ctx.plane[0].rows0[6] + 2);
    // Outside the plane: held at its edges.
    EXPECT_EQ(gobj_rotated_pixel(40, 40, 0, 0), gobj_ctx.plane[0].rows0[9] + 0);
    gobj_ctx.angle[0] = 30;
    EXPECT_EQ(gobj_rotated_pixel(1, 1, 0, 0), nullptr);
    EXPECT_EQ(gobj_rotated_pixel(1, 1, 2, 0), nullptr);
  });
}

TEST_F(Rotation, OffsetsByAnchor) {
  run([this] {
    display();
    plane(0, 400, 300, 0);
    // The names are those of the turned picture: after a quarter turn the output's width of 200
    // runs along the plane's height, and its height of 100 along the plane's width.
    disp.out_w = 200;  // Hd
    disp.out_h = 100;  // Wd
    const int Wd = 100, Hd = 200, Wp = 400, Hp = 300;
    // Row 0 is a filler so that the anchor code indexes the table directly. Codes 1 to 3, 4 to 6
    // and 7 to 9 share an x offset, here 100, 250 and 400, and within each three the y offset goes
    // 0, 50, 100.
    const int want90[10][2] = {{0, 0},
                               {Wd, 0},
                               {Wd, (Hp - Hd) / 2},
                               {Wd, Hp - Hd},
                               {(Wd + Wp) / 2, 0},
                               {(Wd + Wp) / 2, (Hp - Hd) / 2},
                               {(Wd + Wp) / 2, Hp - Hd},
                               {Wp, 0},
                               {Wp, (Hp - Hd) / 2},
                               {Wp, Hp - Hd}};
    // Here the x offsets are 0, 150 and 300, and y goes 200, 250, 300. The middle one is 200 -
    // (200 - 300) / 2 = 250; the difference is negative because the plane is taller than the
    // turned display.
    const int want270[10][2] = {{0, 0},
                                {0, Hd},
                                {0, Hd - (Hd - Hp) / 2},
                                {0, Hp},
                                {(Wp - Wd) / 2, Hd},
                                {(Wp - Wd) / 2, Hd - (Hd - Hp) / 2},
                                {(Wp - Wd) / 2, Hp},
                                {Wp - Wd, Hd},
                                {Wp - Wd, Hd - (Hd - Hp) / 2},
                                {Wp - Wd, Hp}};
    for (int a = 1; a <= 9; ++a) {
      gobj_ctx.anchor[0] = a;
      gobj_ctx.angle[0] = 90;
      gobj_rotation_offsets(0);
      EXPECT_EQ(gobj_ctx.rot_x[0], want90[a][0]) << a;
      EXPECT_EQ(gobj_ctx.rot_y[0], want90[a][1]) << a;
      gobj_ctx.angle[0] = 270;
      gobj_rotation_offsets(0);
      EXPECT_EQ(gobj_ctx.rot_x[0], want270[a][0]) << a;
      EXPECT_EQ(gobj_ctx.rot_y[0], want270[a][1]) << a;
    }
    // The anchor is still 9 from the loop. For a half turn the offsets are the plane's own width
    // and height.
    gobj_ctx.angle[0] = 180;
    gobj_rotation_offsets(0);
    EXPECT_EQ(gobj_ctx.rot_x[0], Wp);
    EXPECT_EQ(gobj_ctx.rot_y[0], Hp);
    // rot_x still holds the 400 of the half turn, which is what the next two checks compare with.
    // Neither an anchor past 9 nor code 0 may replace it.
    gobj_ctx.anchor[0] = 10;  // kept
    gobj_ctx.angle[0] = 0;
    gobj_rotation_offsets(0);
    EXPECT_EQ(gobj_ctx.rot_x[0], Wp);
    gobj_ctx.anchor[0] = 0;
    gobj_ctx.angle[0] = 90;
    gobj_rotation_offsets(0);  // code 0 leaves them
    EXPECT_EQ(gobj_ctx.rot_x[0], Wp);
    // Zoom divides the display size.
    disp.hzoom = 2;
    gobj_ctx.anchor[0] = 1;
    gobj_rotation_offsets(0);
    EXPECT_EQ(gobj_ctx.rot_x[0], Wd / 2);
  });
}

TEST_F(Rotation, ScaledIntoTheVoutPlaneWithAndWithoutRotation) {
  run([this] {
    display();
    header.w = 960;
    header.h = 8;
    plane(2, 960, 8, 0);
    pattern(2);
    plane(0, 720, 8, 0xee, 0x100000);
    int dx = -1, dy = -1, dw = 0, dh = 0;
    // The display gives no size: the plane's; 4 : 3, a column of four dropped.
    ASSERT_EQ(gobj_scale_rect(2, 0, 0, 100, 2, &dx, &dy, 50, 3, &dw, &dh), 0);
    EXPECT_EQ(dx, 75);
    EXPECT_EQ(dy, 2);
    EXPECT_EQ(dw, 39);  // columns 100..151 (whole periods) into 75..113
    EXPECT_EQ(dh, 3);
    EXPECT_EQ(gobj_ctx.plane[0].rows0[2][75], static_cast<std::uint8_t>(16 * 2 + 100));
    // Target columns 75 to 77 take sources 100 to 102; 103 is the dropped one, so 78 shows 104.
    EXPECT_EQ(gobj_ctx.plane[0].rows0[2][78], static_cast<std::uint8_t>(16 * 2 + 104));
    EXPECT_EQ(gobj_ctx.plane[0].rows0[1][75], 0xee);
    EXPECT_TRUE(guard_intact(0));
    // The display's size over its zoom: 1440 / 2 = 720 as well.
    disp.size_w = 1440;
    disp.size_h = 16;
    disp.size_result = 1;
    disp.hzoom = disp.vzoom = 2;
    ASSERT_EQ(gobj_scale_rect(2, 0, 0, 0, 0, &dx, &dy, 960, 8, &dw, &dh), 0);
    EXPECT_EQ(dw, 720);
    EXPECT_EQ(dh, 8);

    // 90 degrees: the layout's 8 x 4 onto the plane 4 wide and 8 tall, offsets
    // (4, 0): source (x, y) lands on (3 - y, x); transparent pixels skipped.
    disp = Disp{};
    header.w = 8;
    header.h = 4;
    plane(2, 8, 4, 0);
    pattern(2);
    // This has to come after pattern, which would overwrite it. The pixel at (5, 1) would land on
    // column 3 - 1 = 2 of row 5, where the 0xee background must survive.
    gobj_ctx.plane[2].rows0[1][5] = gobj_ctx.transparent;
    plane(0, 4, 8, 0xee, 0x100000);
    gobj_ctx.angle[0] = 90;
    gobj_ctx.rot_x[0] = 4;
    gobj_ctx.rot_y[0] = 0;
    ASSERT_EQ(gobj_scale_rect(2, 0, 0, 0, 0, &dx, &dy, 8, 4, &dw, &dh), 0);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) {
        const std::uint8_t want = x == 5 && y == 1 ? 0xee : static_cast<std::uint8_t>(16 * y + x);
        EXPECT_EQ(gobj_ctx.plane[0].rows0[x][3 - y], want) << x << "," << y;
      }
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    // The sizes come back swapped, because the reported rectangle is the one touched on the
    // target.
    EXPECT_EQ(dw, 4);
    EXPECT_EQ(dh, 8);
    EXPECT_TRUE(guard_intact(0));
    // A source of one row does nothing.
    plane(3, 8, 1, 0, 0x200000);
    EXPECT_EQ(gobj_scale_rect(3, 0, 0, 0, 0, &dx, &dy, 8, 1, &dw, &dh), -1);
  });
}

TEST_F(Rotation, StampsPlacedAtTheirSizeAndClipped) {
  run([] {
    plane(4, 10, 4, 0);
    pattern(4);
    plane(5, 20, 8, 0xee, 0x100000);
    // In mode 1 these four are inputs, the place and size wanted on the target, while mode 0 above
    // fills them in.
    int dx = 2, dy = 1, dw = 15, dh = 8;  // 10 -> 15: every second column twice; 4 -> 8 rows doubled
    ASSERT_EQ(gobj_scale_rect(4, 5, 1, 0, 0, &dx, &dy, 10, 4, &dw, &dh), 0);
    const int col_of[15] = {0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 9, 9};
    // The stamp would cover rows 1 to 8, but the target ends at row 7, so seven of its eight rows
    // are there to compare.
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 15; ++x)
        EXPECT_EQ(gobj_ctx.plane[5].rows0[1 + y][2 + x], static_cast<std::uint8_t>(16 * (y / 2) + col_of[x]))
            << x << "," << y;
    EXPECT_EQ(gobj_ctx.plane[5].rows0[0][2], 0xee);
    EXPECT_EQ(gobj_ctx.plane[5].rows0[1][1], 0xee);
    EXPECT_EQ(gobj_ctx.plane[5].rows0[1][17], 0xee);
    // Past the target's last row and column.
    dx = 15;
    dy = 6;
    dw = 30;
    dh = 12;
    ASSERT_EQ(gobj_scale_rect(4, 5, 1, 0, 0, &dx, &dy, 10, 4, &dw, &dh), 0);
    EXPECT_TRUE(guard_intact(5));
    // Both directions are tripled here. Column 19 is the fifth stamp column and 4 / 3 = 1; row 7
    // is the second stamp row and 1 / 3 = 0; so the value is 16 * 0 + 1.
    EXPECT_EQ(gobj_ctx.plane[5].rows0[7][19], static_cast<std::uint8_t>(1));
    dw = 0;
    EXPECT_EQ(gobj_scale_rect(4, 5, 1, 0, 0, &dx, &dy, 10, 4, &dw, &dh), -1);  // zero size
    EXPECT_EQ(gobj_scale_rect(4, 5, 2, 0, 0, &dx, &dy, 10, 4, &dw, &dh), -1);  // no such mode
  });
}

TEST_F(Rotation, ScalingPlaneBuffers) {
  run([] {
    const std::size_t mark = fake::s().log.size();
    ASSERT_EQ(gobj_setup_scaler_plane(2, 0, 720, 480), 0);
    // A reference, so the checks further down see what each later setup did to the same plane.
    const gobj_plane_t& p = gobj_ctx.plane[2];
    EXPECT_EQ(p.width, 720);
    EXPECT_EQ(p.height, 480);
    EXPECT_EQ(p.size, 720 * 480);
    EXPECT_EQ(p.rows0[1] - p.rows0[0], 720);  // the stride is the width
    EXPECT_TRUE(fake::logged("@@@@@@ (VOUT-0 SW. Scalar) Remain HEAP_MPLID: " + std::to_string(pool1_free()) +
                             " @@@@@@"));
    EXPECT_GT(fake::s().log.size(), mark);
    const std::uint32_t base = p.base;
    const std::uint32_t free_before = pool1_free();
    // Smaller: the same buffer; the same size again: nothing changes.
    ASSERT_EQ(gobj_setup_scaler_plane(2, 0, 320, 240), 0);
    // 320 * 240 needs less than the 720 * 480 already held, so the base, max_size and the pool's
    // free count stay, and just the visible size changes.
    EXPECT_EQ(p.base, base);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.max_size, 720 * 480);
    EXPECT_EQ(pool1_free(), free_before);
    // Larger: released and taken anew.
    ASSERT_EQ(gobj_setup_scaler_plane(2, 0, 1280, 720), 0);
    EXPECT_EQ(p.max_size, 1280 * 720);
    EXPECT_EQ(p.width, 1280);
    // Double: the second buffer follows and is current.
    ASSERT_EQ(gobj_setup_scaler_plane(4, 1, 100, 50), 0);
    const gobj_plane_t& s = gobj_ctx.plane[4];
    // One allocation holds both buffers: 2 * 5000 bytes, with the second starting 5000 after the
    // first.
    EXPECT_EQ(s.size, 2 * 100 * 50);
    EXPECT_EQ(s.cur, 1);
    EXPECT_EQ(s.rows, s.rows1.data());
    EXPECT_EQ(s.rows1[0] - s.rows0[0], 100 * 50);
    EXPECT_FALSE(fake::logged("@@@@@@ (VOUT-2 SW. Scalar) Remain HEAP_MPLID: " + std::to_string(pool1_free()) +
                              " @@@@@@"));
    // Refused: past the tables, not a scaling plane.
    EXPECT_EQ(gobj_setup_scaler_plane(3, 0, 1921, 10), -1);
    EXPECT_EQ(gobj_setup_scaler_plane(3, 0, 10, 1441), -1);
    EXPECT_EQ(gobj_setup_scaler_plane(0, 0, 10, 10), -1);
    EXPECT_EQ(gobj_ctx.plane[3].width, 0);
    // Software scaling off: left alone.
    gobj_ctx.scaler_on = 0;
    // The call reports success although nothing was set up, so a result of 0 alone does not mean
    // the plane has a buffer.
    EXPECT_EQ(gobj_setup_scaler_plane(3, 0, 10, 10), 0);
    EXPECT_EQ(gobj_ctx.plane[3].width, 0);
  });
}

TEST_F(Rotation, DivisorsAndFlushArguments) {
  run([this] {
    gobj_ctx.param[8] = 720;  // rounded up to 1024
    gobj_ctx.param[9] = 540;
    const struct {
      // The divisor is the size over the limit, rounded up: 1025 over 1024 gives 2. Vertically a 3
      // becomes 4, as with 1440 / 540 and 1620 / 540, while horizontally 3072 / 1024 stays 3.
      int w, h, dx, dy;
    } cases[] = {{720, 480, 1, 1}, {1024, 540, 1, 1}, {1025, 541, 2, 2}, {1920, 1080, 2, 2}, {1920, 1440, 2, 4},
                 {3072, 1620, 3, 4}};
    for (const auto& c : cases) {
      int dx = 0, dy = 0;
      gobj_scale_divisors_for(c.w, c.h, &dx, &dy);
      EXPECT_EQ(dx, c.dx) << c.w;
      EXPECT_EQ(dy, c.dy) << c.h;
    }
    gobj_ctx.param[8] = 1300;  // a multiple of 32 above 1024: 1312
    int dx = 0;
    gobj_scale_divisors_for(1312, 10, &dx, nullptr);
    EXPECT_EQ(dx, 1);
    EXPECT_EQ(gobj_flush_scaled(2, 2, 0), -1);
    EXPECT_EQ(gobj_flush_scaled(0, 1, 0), -1);
    EXPECT_EQ(gobj_flush_scaled(0, 2, 2), -1);
    // An inactive target is left alone; an active one records what it got.
    display();
    header.w = 16;
    header.h = 8;
    plane(2, 16, 8, 0);
    pattern(2);
    plane(0, 16, 8, 0, 0x100000);
    // The dirty rectangle is set once for both calls, so the skipped flush must leave it in place.
    // Both flushes return 0; the pixel at (2, 1), the rectangle's corner, tells them apart.
    gobj_ctx.dirty[0] = {2, 1, 5, 3};
    gobj_ctx.flushed[0] = {};
    disp.active = 0;
    EXPECT_EQ(gobj_flush_scaled(0, 2, 0), 0);
    EXPECT_EQ(gobj_ctx.plane[0].rows0[1][2], 0);
    disp.active = 1;
    EXPECT_EQ(gobj_flush_scaled(0, 2, 0), 0);
    EXPECT_EQ(gobj_ctx.plane[0].rows0[1][2], 16 + 2);
    EXPECT_EQ(gobj_ctx.flushed[0].left, 2);
    EXPECT_EQ(gobj_ctx.flushed[0].top, 1);
    EXPECT_EQ(gobj_ctx.flushed[0].right, 5);
    EXPECT_EQ(gobj_ctx.flushed[0].bottom, 3);
  });
}

}  // namespace
