// Drawing primitives on small planes: hand-made pixel expectations, the arc
// and sector geometry, and writes that stay inside the plane.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/display.h"
#include "gui/draw.h"
#include "gui_fixture.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "test_support/python.h"
#include "test_support/card_image.h"

namespace {

using guitest::GuiTest;

class Draw : public GuiTest {
 protected:
  // Plane 0 of w x h cleared to 0, the current plane, clip = the whole plane.
  static void canvas(int w, int h) {
    plane(0, w, h, 0);
    gobj_ctx.cur_plane = 0;
    gobj_ctx.clip = {0, 0, static_cast<std::uint16_t>(w - 1), static_cast<std::uint16_t>(h - 1)};
  }
  // The plane as text rows, '.' for 0 and the hex digit of other indices.
  static std::vector<std::string> picture() {
    const gobj_plane_t& p = gobj_ctx.plane[0];
    std::vector<std::string> out;
    for (int y = 0; y < p.height; ++y) {
      std::string row;
      for (int x = 0; x < p.width; ++x) row += p.rows[y][x] == 0 ? '.' : "0123456789abcdef"[p.rows[y][x] & 0xf];
      out.push_back(row);
    }
    return out;
  }
  static int count(std::uint8_t v) {
    const gobj_plane_t& p = gobj_ctx.plane[0];
    int n = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) n += p.rows[y][x] == v;
    return n;
  }
  static std::uint8_t at(int x, int y) { return gobj_ctx.plane[0].rows[y][x]; }
};

gui_object_t shape(int kind, int x, int y, int w, int h, std::uint32_t lw, std::uint16_t colour,
                   std::uint32_t colour_mode = 0, std::uint32_t draw_mode = 0) {
  gui_object_t o{};
  o.type = static_cast<std::uint16_t>(0x8000 | kind);
  o.color = colour;
  o.value = lw;
  o.x = static_cast<std::uint16_t>(x);
  o.y = static_cast<std::uint16_t>(y);
  o.w = static_cast<std::uint16_t>(w);
  o.h = static_cast<std::uint16_t>(h);
  o.flags = colour_mode << 4;
  o.draw_mode = draw_mode;
  return o;
}

TEST_F(Draw, SineAndCosineOverEveryAngle) {
  const struct {
    int a, s, c;
  } fixed[] = {{-90, -1024, 0}, {450, 1024, 0}, {0, 0, 1024},   {90, 1024, 0},     {180, 0, -1024},
               {270, -1024, 0}, {30, 512, 887}, {120, 887, -512}, {210, -512, -887}, {300, -887, 512},
               {360, 0, 1024},  {-1, -18, 1024}};
  for (const auto& f : fixed) {
    int s = 7, c = 7;
    gobj_sin_cos_deg(f.a, &s, &c);
    EXPECT_EQ(s, f.s) << f.a;
    EXPECT_EQ(c, f.c) << f.a;
  }
  // Every angle from -90 to 450 within one step of the true value.
  for (int a = -90; a <= 450; ++a) {
    int s = 0, c = 0;
    gobj_sin_cos_deg(a, &s, &c);
    const double r = a * M_PI / 180.0;
    EXPECT_LE(std::fabs(s - 1024 * std::sin(r)), 1.0) << a;
    EXPECT_LE(std::fabs(c - 1024 * std::cos(r)), 1.0) << a;
  }
  int s = 0;
  gobj_sin_cos_deg(30, &s, nullptr);  // either output may be absent
  EXPECT_EQ(s, 512);
  int c = 0;
  gobj_sin_cos_deg(60, nullptr, &c);
  EXPECT_EQ(c, 512);
}

TEST_F(Draw, OctantStatesOfAnArc) {
  const struct {
    int s, e;
    std::array<std::uint8_t, 8> want;
  } cases[] = {
      {0, 90, {1, 2, 3, 0, 0, 0, 0, 0}},   {270, 90, {2, 2, 3, 0, 0, 0, 1, 2}}, {90, 270, {0, 0, 1, 2, 2, 2, 3, 0}},
      {10, 20, {4, 0, 0, 0, 0, 0, 0, 0}},  {20, 10, {5, 2, 2, 2, 2, 2, 2, 2}},  {0, 45, {1, 3, 0, 0, 0, 0, 0, 0}},
      {350, 10, {3, 0, 0, 0, 0, 0, 0, 1}}, {-90, 450, {2, 2, 3, 0, 0, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 8> st{};
    gobj_arc_octants(c.s, c.e, st.data());
    EXPECT_EQ(st, c.want) << c.s << " to " << c.e;
  }
}

TEST_F(Draw, FillsClipAndStayInsideThePlane) {
  run([] {
    canvas(8, 6);
    gobj_ctx.clip = {2, 1, 5, 4};
    gobj_fill_rect(7, 0, 5, 0, 3);  // corners in any order, cut to the clip rectangle
    gobj_fill_rect(6, 7, 0, 5, 4);  // outside the clip: nothing
    const std::vector<std::string> want = {
        "........", "..3333..", "..3333..", "..3333..", "..3333..", "........",
    };
    EXPECT_EQ(picture(), want);
    // Rows and columns at the plane's last row and column and one past.
    canvas(8, 6);
    gobj_fill_rows(6, 9, 5, 3, 1);
    gobj_fill_columns(-3, 1, 7, 4, 2);
    gobj_fill_rows(-5, -1, 0, 1, 5);  // entirely left of the plane
    gobj_fill_rows(0, 7, 0, 0, 5);    // zero rows
    EXPECT_EQ(at(6, 5), 1);
    EXPECT_EQ(at(7, 5), 1);
    EXPECT_EQ(at(7, 0), 2);
    EXPECT_EQ(at(7, 1), 2);
    EXPECT_EQ(count(1) + count(2), 4);
    EXPECT_TRUE(guard_intact(0));
  });
}

TEST_F(Draw, RectangleOutlinesAndFill) {
  run([] {
    canvas(8, 8);
    const gobj_style_t st{1, 2, 0, GOBJ_STYLE_FILL};
    gobj_rect_t r{1, 1, 6, 6};
    ASSERT_EQ(gobj_draw_rect(&r, &st, 0x00020001), 0);
    const std::vector<std::string> want = {
        "........", ".111111.", ".111111.", ".122221.", ".122221.", ".111111.", ".111111.", "........",
    };
    EXPECT_EQ(picture(), want);
    EXPECT_EQ(r.left, 2);  // the caller's rectangle is the interior now
    EXPECT_EQ(r.top, 3);
    EXPECT_EQ(r.right, 5);
    EXPECT_EQ(r.bottom, 4);

    canvas(8, 8);
    gobj_rect_t f{2, 2, 4, 3};
    ASSERT_EQ(gobj_draw_rect(&f, &st, 0), 0);  // no outline: the fill only
    EXPECT_EQ(count(2), 6);
    EXPECT_EQ(count(1), 0);

    canvas(8, 8);
    gobj_rect_t small{0, 2, 7, 4};  // 3 rows, edges of 3
    const std::size_t mark = fake::s().log.size();
    EXPECT_EQ(gobj_draw_rect(&small, &st, 3), -1);
    EXPECT_EQ(count(0), 64);
    EXPECT_TRUE(fake::logged("ERR: Horizontal line width is too large to draw a too small rectangle."));
    EXPECT_TRUE(fake::logged("ERR: Rectangle info: (top,bottom,width) = (2,4,3)"));
    EXPECT_GT(fake::s().log.size(), mark);
    gobj_rect_t narrow{3, 0, 4, 7};
    EXPECT_EQ(gobj_draw_rect(&narrow, &st, 0x00010002), -1);
    EXPECT_TRUE(fake::logged("ERR: Vertical line width is too large to draw a too small rectangle."));
    EXPECT_TRUE(fake::logged("ERR: Rectangle info: (left,right,width) = (3,4,2)"));
    EXPECT_EQ(count(0), 64);
  });
}

TEST_F(Draw, EllipseSpansAndTheSmallestBoxes) {
  run([] {
    canvas(16, 16);
    std::vector<gobj_span_t> spans(16);
    const gobj_rect_t five{3, 4, 7, 8};
    gobj_ellipse_spans(&five, spans.data());
    const gobj_span_t want[5] = {{4, 6}, {4, 6}, {3, 7}, {4, 6}, {4, 6}};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(spans[i].left, want[i].left) << i;
      EXPECT_EQ(spans[i].right, want[i].right) << i;
    }
    const gobj_style_t st{1, 2, 0, GOBJ_STYLE_FILL};
    ASSERT_EQ(gobj_draw_ellipse(&five, &st, 0), 0);
    EXPECT_EQ(count(2), 17);
    for (const gobj_rect_t box : {gobj_rect_t{0, 0, 3, 9}, gobj_rect_t{0, 0, 9, 3}}) {
      canvas(16, 16);
      gobj_ellipse_spans(&box, spans.data());
      for (int i = 0; i <= box.bottom; ++i) EXPECT_GT(spans[i].left, spans[i].right) << "no span in a box of 4";
      ASSERT_EQ(gobj_draw_ellipse(&box, &st, 1), 0);
      EXPECT_EQ(count(0), 256);
    }
  });
}

TEST_F(Draw, EllipseOutlineIsClippedAndSymmetric) {
  run([] {
    canvas(20, 12);
    const gobj_style_t st{1, 2, 0, GOBJ_STYLE_FILL};
    const gobj_rect_t box{1, 1, 17, 9};
    ASSERT_EQ(gobj_draw_ellipse(&box, &st, 1), 0);
    // The ring touches the box at its four extreme points; the fill is inside it.
    EXPECT_EQ(at(1, 5), 1);
    EXPECT_EQ(at(17, 5), 1);
    EXPECT_EQ(at(9, 1), 1);
    EXPECT_EQ(at(9, 9), 1);
    EXPECT_EQ(at(9, 5), 2);
    EXPECT_EQ(at(1, 1), 0);
    const auto pic = picture();
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x <= 18; ++x) {
        EXPECT_EQ(pic[y][x], pic[y][18 - x]) << x << "," << y;
        if (y <= 10) {
          EXPECT_EQ(pic[y][x], pic[10 - y][x]) << x << "," << y;
        }
      }
    // Clipped to the clip rectangle, pixel by pixel.
    canvas(20, 12);
    gobj_ctx.clip = {0, 0, 9, 11};
    gobj_ellipse_outline_clipped(&box, 3, 2);
    for (int y = 0; y < 12; ++y)
      for (int x = 10; x < 20; ++x) EXPECT_EQ(at(x, y), 0);
    EXPECT_EQ(at(1, 5), 3);
    EXPECT_EQ(at(2, 5), 3);  // the second ring
    // A box past the plane's edges.
    canvas(20, 12);
    gobj_ctx.clip = {0, 0, 0xffff, 0xffff};
    const gobj_rect_t big{10, 6, 40, 30};
    EXPECT_EQ(gobj_draw_ellipse(&big, &st, 3), 0);
    EXPECT_TRUE(guard_intact(0));
  });
}

TEST_F(Draw, ArcHalvesAndASinglePoint) {
  run([] {
    const int cx = 15, cy = 15, r = 10;
    canvas(32, 32);
    gobj_arc_outline(cx, cy, r, 270, 90, 1, 1);
    const int right = count(1);
    gobj_arc_outline(cx, cy, r, 90, 270, 2, 1);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        if (at(x, y) == 1) {
          EXPECT_GT(x, cx) << "right half: " << x << "," << y;
        }
        if (at(x, y) == 2) {
          EXPECT_LE(x, cx) << "left half: " << x << "," << y;
        }
      }
    EXPECT_EQ(at(cx, cy - r), 2);  // the top and bottom points are on both halves: the later wins
    EXPECT_EQ(at(cx + r, cy), 1);
    EXPECT_EQ(at(cx - r, cy), 2);
    EXPECT_GT(right, 20);
    // Every pixel of the full circle lies within a pixel of the radius (the
    // doubled grid's halves truncate inwards).
    canvas(32, 32);
    gobj_arc_outline(cx, cy, r, 0, 359, 1, 1);
    gobj_arc_outline(cx, cy, r, 359, 0, 1, 1);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        if (at(x, y) == 1) {
          EXPECT_NEAR(std::hypot(x - cx, y - cy), r, 1.0) << x << "," << y;
        }
    // Start equal to end: the point at that angle alone.
    canvas(32, 32);
    gobj_arc_outline(cx, cy, r, 0, 0, 1, 1);
    EXPECT_EQ(count(1), 1);
    EXPECT_EQ(at(cx + r, cy), 1);
    canvas(32, 32);
    gobj_arc_outline(cx, cy, r, 90, 90, 1, 2);  // two rings: r and r + 1
    EXPECT_EQ(count(1), 2);
    EXPECT_EQ(at(cx, cy - r), 1);
    EXPECT_EQ(at(cx, cy - r - 1), 1);
  });
}

TEST_F(Draw, SectorsOfOneAndTwoPasses) {
  run([] {
    const int cx = 20, cy = 20, r = 12;
    canvas(41, 41);
    ASSERT_EQ(gobj_sector_fill(cx, cy, r, 0, 90, 1), 0);
    // The upper-right quarter only, solid near the centre.
    for (int y = 0; y < 41; ++y)
      for (int x = 0; x < 41; ++x)
        if (at(x, y) == 1) {
          EXPECT_GE(x, cx);
          EXPECT_LE(y, cy);
          EXPECT_LE(std::hypot(x - cx, y - cy), r + 0.75);
        }
    EXPECT_EQ(at(cx + 5, cy - 5), 1);
    EXPECT_EQ(at(cx + r, cy), 1);
    EXPECT_EQ(at(cx, cy - r), 1);
    EXPECT_NEAR(count(1), M_PI * r * r / 4, 20);

    // 0 to 270: the upper half first, then the lower-left quarter.
    canvas(41, 41);
    ASSERT_EQ(gobj_sector_fill(cx, cy, r, 0, 270, 2), 0);
    EXPECT_EQ(at(cx - 6, cy - 6), 2);
    EXPECT_EQ(at(cx + 6, cy - 6), 2);
    EXPECT_EQ(at(cx - 6, cy + 6), 2);
    for (int y = cy + 2; y < 41; ++y)
      for (int x = cx + 2; x < 41; ++x) EXPECT_EQ(at(x, y), 0) << x << "," << y;
    EXPECT_NEAR(count(2), M_PI * r * r * 3 / 4, 40);

    // A sector running past every edge of the plane.
    canvas(20, 10);
    EXPECT_EQ(gobj_sector_fill(15, 8, 30, 30, 300, 3), 0);
    EXPECT_TRUE(guard_intact(0));
    EXPECT_GT(count(3), 100);
    canvas(20, 10);
    EXPECT_EQ(gobj_sector_fill(-100, -100, 5, 0, 180, 3), 0);  // nowhere on the plane
    EXPECT_EQ(count(0), 200);
  });
}

TEST_F(Draw, ShapeObjects) {
  run([] {
    // Rectangle 0x00020001, first colour from the high byte, fill from the low.
    canvas(8, 8);
    gui_object_t rect = shape(1, 1, 1, 6, 6, 0x00020001, 0x0102);
    EXPECT_EQ(gobj_draw_shape(&rect), 0);
    EXPECT_EQ(picture()[1], ".111111.");
    EXPECT_EQ(picture()[3], ".122221.");
    // Colour mode 1 outlines in the low byte; mode 2 does not fill.
    canvas(8, 8);
    gui_object_t m1 = shape(1, 1, 1, 6, 6, 1, 0x0102, 1);
    gobj_draw_shape(&m1);
    EXPECT_EQ(count(1), 0);
    EXPECT_EQ(count(2), 36);
    canvas(8, 8);
    gui_object_t m2 = shape(1, 1, 1, 6, 6, 1, 0x0102, 2);
    gobj_draw_shape(&m2);
    EXPECT_EQ(count(1), 20);
    EXPECT_EQ(count(2), 0);

    // Rounded rectangle: only with draw mode 3 and a radius.
    canvas(40, 30);
    gui_object_t rr = shape(6, 2, 2, 30, 20, 1, 0x0102, 0, 0x03000004);
    EXPECT_EQ(gobj_draw_shape(&rr), 0);
    EXPECT_EQ(at(2, 2), 0);  // the corner is cut
    EXPECT_EQ(at(16, 2), 1);
    EXPECT_EQ(at(2, 12), 1);
    EXPECT_EQ(at(16, 12), 2);
    EXPECT_EQ(at(16, 20), 1);  // the bottom and right bars survive the fill
    EXPECT_EQ(at(30, 12), 1);
    const int drawn = 40 * 30 - count(0);
    for (std::uint32_t mode : {0x02000004u, 0x03000000u}) {
      canvas(40, 30);
      gui_object_t no = shape(6, 2, 2, 30, 20, 1, 0x0102, 0, mode);
      EXPECT_EQ(gobj_draw_shape(&no), 0);
      EXPECT_EQ(count(0), 40 * 30);
    }
    EXPECT_GT(drawn, 400);

    // Capsule: round ends inside the box, bars on the straight edges.
    canvas(40, 20);
    gui_object_t cap = shape(2, 2, 2, 30, 13, 1, 0x0102);
    gobj_draw_shape(&cap);
    EXPECT_EQ(at(2, 2), 0);
    EXPECT_EQ(at(31, 2), 0);
    EXPECT_EQ(at(16, 2), 1);
    EXPECT_EQ(at(16, 8), 2);
    EXPECT_EQ(at(16, 13), 1);  // the bottom bar, not covered by the middle
    EXPECT_NE(at(3, 8), 0);  // the left round end reaches the box's left side
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 40; ++x)
        if (at(x, y) != 0) {
          EXPECT_GE(x, 2);
          EXPECT_LE(x, 31);
          EXPECT_GE(y, 2);
          EXPECT_LE(y, 14);
        }

    // Sector 30 to 300 in the box's middle, the second colour.
    canvas(41, 41);
    gui_object_t sec = shape(7, 0, 0, 41, 41, 2, 0x0103, 0, 0x0401e12c);
    EXPECT_EQ(gobj_draw_shape(&sec), 0);
    EXPECT_EQ(count(1), 0);
    EXPECT_EQ(at(20 - 8, 20), 3);    // 180 degrees
    EXPECT_EQ(at(20 + 8, 20 + 2), 0);  // 345 degrees: outside the sector
    EXPECT_EQ(at(20 + 8, 20 - 8), 3);  // 45 degrees

    // Ellipse past the plane's last row and column.
    canvas(16, 16);
    gui_object_t el = shape(5, 8, 8, 30, 30, 2, 0x0102);
    gobj_draw_shape(&el);
    EXPECT_TRUE(guard_intact(0));
    gui_object_t zero = shape(5, 0, 0, 0, 10, 2, 0x0102);
    EXPECT_EQ(gobj_draw_shape(&zero), 0);

    // Line widths and radii far past the plane: drawn (or refused) at once,
    // nothing written outside the plane.
    canvas(16, 16);
    for (std::uint32_t lw : {0xffffu, 0x80000000u})
      for (int kind = 2; kind <= 7; ++kind) {
        gui_object_t big = shape(kind, 1, 1, 0x3fff, 0x3fff, lw, 0x0102, 0, kind == 6 ? 0x03ffffffu : 0x04000168u);
        gobj_draw_shape(&big);
      }
    gobj_arc_outline(8, 8, 3, 0, 359, 4, 1 << 30);
    EXPECT_EQ(at(0, 0), 4);  // the outer rings cover the corners
    EXPECT_EQ(gobj_sector_fill(8, 8, 1 << 30, 0, 90, 5), 0);
    EXPECT_EQ(at(15, 0), 5);
    EXPECT_TRUE(guard_intact(0));
  });
}

// Shapes of every kind, colour mode and edge case drawn by the library and
// by the independent renderer (shape_oracle.py): the planes are equal byte
// for byte.
TEST_F(Draw, ShapesEqualTheReferenceRenderer) {
  const std::vector<gui_object_t> shapes = {
      shape(1, 4, 4, 40, 30, 0x00020001, 0x0102),               // rectangle, 2-pixel top and bottom edges
      shape(1, 50, 4, 30, 20, 0, 0x0103),                       // fill only
      shape(1, 90, 4, 30, 3, 3, 0x0104),                        // edges thicker than the rectangle: nothing
      shape(5, 4, 40, 61, 41, 2, 0x0506),                       // ellipse with a 2-pixel ring
      shape(5, 70, 40, 5, 5, 0, 0x0507),                        // the smallest ellipse with spans
      shape(5, 80, 40, 4, 9, 1, 0x0508),                        // too narrow: nothing
      shape(6, 90, 30, 60, 40, 2, 0x090a, 0, 0x0300000a),       // rounded rectangle, radius 10
      shape(6, 155, 30, 40, 40, 1, 0x090b, 0, 0x0200000a),      // another draw mode: nothing
      shape(2, 4, 85, 70, 21, 2, 0x0c0d),                       // capsule
      shape(3, 80, 85, 50, 15, 1, 0x0c0e, 1),                   // left round, outline in the low byte
      shape(4, 135, 85, 50, 15, 1, 0x0c0f, 2),                  // right round, no fill
      shape(7, 130, 0, 50, 41, 2, 0x0011, 0, 0x0401e12c),       // sector 30 to 300
      shape(7, 175, 60, 40, 40, 0, 0x0012, 0, 0x0400005a),      // sector 0 to 90, past the right edge
      shape(5, 170, 100, 60, 40, 3, 0x1314),                    // ellipse past the last row and column
  };
  std::ostringstream js;
  js << "{\"width\":200,\"height\":120,\"fill\":0,\"clip\":[0,0,199,119],\"scaler_on\":1,\"shapes\":[";
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const gui_object_t& o = shapes[i];
    js << (i ? "," : "") << "{\"kind\":" << (o.type & 0xf) << ",\"x\":" << o.x << ",\"y\":" << o.y
       << ",\"w\":" << o.w << ",\"h\":" << o.h << ",\"value\":" << o.value << ",\"color\":" << o.color
       << ",\"mode\":" << ((o.flags >> 4) & 0xf) << ",\"draw_mode\":" << o.draw_mode << "}";
  }
  js << "]}";
  tsup::require_tool(tsup::python3());
  const std::string tag = std::to_string(getpid());
  const std::string scene = ::testing::TempDir() + "/shape_scene_" + tag + ".json";
  const std::string out = ::testing::TempDir() + "/shape_oracle_" + tag + ".bin";
  std::ofstream(scene) << js.str();
  int status = -1;
  const std::string said =
      tsup::run(tsup::python3() + " " + std::string(LUMORA_GUI_TEST_DIR) + "/shape_oracle.py " + scene + " " + out, &status);
  ASSERT_EQ(status, 0) << said;
  const std::vector<std::uint8_t> want = guitest::read_file(out);
  std::remove(scene.c_str());
  std::remove(out.c_str());
  ASSERT_EQ(want.size(), 200u * 120u);
  run([&] {
    canvas(200, 120);
    for (const auto& o : shapes) gobj_draw_shape(&o);
    EXPECT_TRUE(guard_intact(0));
    int differ = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 200; ++x)
        if (at(x, y) != want[static_cast<std::size_t>(y) * 200 + x] && ++differ <= 10)
          ADD_FAILURE() << "(" << x << "," << y << "): " << int(at(x, y)) << " != "
                        << int(want[static_cast<std::size_t>(y) * 200 + x]);
    EXPECT_EQ(differ, 0);
    // Every kind left pixels of its own.
    for (std::uint8_t c : {2, 3, 5, 6, 7, 9, 0x0a, 0x0c, 0x0d, 0x0e, 0x11, 0x12, 0x13, 0x14})
      EXPECT_GT(count(c), 0) << int(c);
    EXPECT_EQ(count(4), 0);
    EXPECT_EQ(count(8), 0);
    EXPECT_EQ(count(0x0b), 0);
    EXPECT_EQ(count(0x0f), 0);  // no fill in colour mode 2
  });
}

// With no room in pool 1 for a span table the fills draw nothing and say so;
// the outlines, which need none, are still drawn.
TEST_F(Draw, FillsWithoutASpanTable) {
  run([] {
    canvas(64, 48);
    std::vector<VP> held;
    for (UINT size = pool1_free(); size >= 8; size /= 2) {
      VP b = nullptr;
      while (pget_mpl(1, size, &b) == E_OK) held.push_back(b);
    }
    const gobj_style_t st{1, 2, 0, GOBJ_STYLE_FILL};
    const gobj_rect_t box{2, 2, 40, 30};
    EXPECT_EQ(gobj_draw_ellipse(&box, &st, 1), -1);
    EXPECT_GT(count(1), 0);
    EXPECT_EQ(count(2), 0);
    EXPECT_EQ(gobj_sector_fill(30, 20, 10, 0, 90, 3), -1);
    EXPECT_EQ(count(3), 0);
    for (VP b : held) rel_mpl(1, b);
    EXPECT_EQ(gobj_sector_fill(30, 20, 10, 0, 90, 3), 0);
    EXPECT_GT(count(3), 0);
  });
}

// A display that hands out one OSD buffer.
int disp_init() { return 0; }
int disp_op(VP_INT, VP_INT) { return 0; }
int disp_func(std::uint32_t cmd, VP_INT, VP_INT p2) {
  if (cmd == 0xb700002au) *reinterpret_cast<std::uint32_t*>(p2) = 0xc3200000u;
  return 0;
}
int disp_op6() { return 0; }
const mw_display_ops kOneBuffer{disp_init, disp_op, disp_op, disp_op, disp_op, disp_func, disp_op6};

// A shape object of a layout is drawn when shown, like text and bitmaps.
TEST_F(Draw, ShapeObjectsOfALayoutAreDrawnWhenShown) {
  run([] {
    gui_object_t header{0x0004, '?', 16, 0, 0, 64, 32, 0, 0};
    gui_object_t rect = shape(1, 8, 4, 20, 10, 0x00020001, 0x0102);
    gui_object_t* objs[] = {&header, &rect, nullptr};
    gui_layout_t layouts[1] = {objs};
    ASSERT_EQ(mw_display_cmd(0xb7000001u, reinterpret_cast<VP_INT>(&kOneBuffer), 0), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb5000001u, reinterpret_cast<VP_INT>(&mw_graphics_gobj), 0), 1);
    ASSERT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008001u, 0), 0);  // redraw at once
    ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<VP_INT>(layouts)), 0);
    ASSERT_TRUE(gobj_plane_ready(0));
    const gobj_plane_t& p = gobj_ctx.plane[0];
    for (int y = 0; y < 32; ++y) std::memset(p.rows[y], 0, 64);
    ASSERT_EQ(AMP_gobj_show(1), 0);
    EXPECT_EQ(p.rows[4][8], 1);    // top edge
    EXPECT_EQ(p.rows[5][27], 1);
    EXPECT_EQ(p.rows[6][8], 1);    // side edge
    EXPECT_EQ(p.rows[6][9], 2);    // fill
    EXPECT_EQ(p.rows[13][27], 1);  // bottom edge
    EXPECT_EQ(p.rows[14][8], 0);
  });
}

}  // namespace
