// The scene placed before the image sensor: which Y4M files are taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "board/scene.h"
#include "test_support/card_image.h"

namespace {

std::string write_y4m(const std::string& name, int w, int h, std::uint8_t luma) {
  const std::string path = tsup::temp_path(name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return path;
  std::fprintf(f, "YUV4MPEG2 W%d H%d F30:1 C420jpeg\nFRAME\n", w, h);
  // 4:2:0 chroma planes are (w + 1) / 2 x (h + 1) / 2 samples each.
  const std::size_t cw = static_cast<std::size_t>((w + 1) / 2), ch = static_cast<std::size_t>((h + 1) / 2);
  std::vector<std::uint8_t> planes(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), luma);
  planes.resize(planes.size() + 2 * cw * ch, 128);
  std::fwrite(planes.data(), 1, planes.size(), f);
  std::fclose(f);
  return path;
}

// A scene of any size is taken, odd widths and heights too (their chroma
// planes round up, as ffmpeg writes them): it opens with one frame and
// renders its flat grey.
TEST(Scene, OddSizedScenesAreTaken) {
  for (const auto& [w, h] : {std::pair{1919, 1079}, std::pair{5, 3}}) {
    const std::string path = write_y4m("odd_scene.y4m", w, h, 100);
    std::string error;
    std::unique_ptr<board::Y4mScene> s = board::Y4mScene::open(path, &error);
    ASSERT_NE(s, nullptr) << w << "x" << h << ": " << error;
    EXPECT_EQ(s->frames(), 1u);
    std::vector<std::uint8_t> y(64 * 32), u(32 * 16), v(32 * 16);
    ASSERT_TRUE(s->render(0, board::SceneView{}, 64, 32, y.data(), u.data(), v.data()));
    for (std::uint8_t p : y) EXPECT_EQ(p, 100);
    for (std::uint8_t p : u) EXPECT_EQ(p, 128);
    std::remove(path.c_str());
  }
}

// Every output pixel is one bilinear sample of the scene through the view
// (within the 1/256 weights' rounding), whatever the scale: the same size,
// a zoom window, a smaller sensor output, down and up scaling, odd and
// one-pixel scenes, on a noise scene where a wrong source row shows.
TEST(Scene, EveryPixelIsOneBilinearSampleThroughTheView) {
  struct Row {
    int sw, sh;
    board::SceneView view;
    int w, h;
  };
  board::SceneView zoom;
  zoom.x0 = 480, zoom.y0 = 272, zoom.x1 = 1439, zoom.y1 = 815;
  board::SceneView small;
  small.out_w = 1280, small.out_h = 720, small.x0 = 3, small.y0 = 5, small.x1 = 1276, small.y1 = 714;
  const std::vector<Row> rows = {{1920, 1080, {}, 1920, 1088}, {1920, 1088, {}, 1920, 1088},
                                 {1920, 1080, zoom, 1920, 1088}, {1920, 1080, small, 1280, 720},
                                 {1919, 1079, {}, 640, 360},   {3840, 2160, {}, 1920, 1088},
                                 {5, 3, {}, 64, 32},           {1, 1, {}, 16, 8}};
  std::uint32_t seed = 7;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.sw) + "x" + std::to_string(row.sh) + " -> " + std::to_string(row.w) + "x" +
                 std::to_string(row.h) + " window x " + std::to_string(row.view.x0));
    const std::string path = tsup::temp_path("noise_scene.y4m");
    const int cw = (row.sw + 1) / 2, ch = (row.sh + 1) / 2;
    std::vector<std::uint8_t> planes(static_cast<std::size_t>(row.sw * row.sh + 2 * cw * ch));
    for (std::uint8_t& b : planes) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "YUV4MPEG2 W%d H%d F30:1 C420jpeg\nFRAME\n", row.sw, row.sh);
    std::fwrite(planes.data(), 1, planes.size(), f);
    std::fclose(f);
    std::string error;
    std::unique_ptr<board::Y4mScene> s = board::Y4mScene::open(path, &error);
    ASSERT_NE(s, nullptr) << error;
    std::vector<std::uint8_t> y(static_cast<std::size_t>(row.w * row.h)), u(y.size() / 4), v(y.size() / 4);
    ASSERT_TRUE(s->render(0, row.view, row.w, row.h, y.data(), u.data(), v.data()));
    // The window on the array, and the array's unit in scene pixels.
    const board::SceneView& vw = row.view;
    const double lx = (board::SceneView::kArrayW - vw.out_w) / 2 + vw.x0;
    const double ly = (board::SceneView::kArrayH - vw.out_h) / 2 + vw.y0;
    const double ww = vw.x1 - vw.x0 + 1, wh = vw.y1 - vw.y0 + 1;
    const auto check = [&](const std::uint8_t* src, int pw, int ph, double unit_x, double unit_y,
                           const std::vector<std::uint8_t>& got, int w, int h, const char* plane) {
      int bad = 0;
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          const double px = std::clamp((lx + (c + 0.5) * ww / w) * unit_x - 0.5, 0.0, pw - 1.0);
          const double py = std::clamp((ly + (r + 0.5) * wh / h) * unit_y - 0.5, 0.0, ph - 1.0);
          const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
          const int x1 = std::min(x0 + 1, pw - 1), y1 = std::min(y0 + 1, ph - 1);
          const double fx = px - x0, fy = py - y0;
          const auto at = [&](int xx, int yy) { return static_cast<double>(src[yy * pw + xx]); };
          const double want = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                              (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
          const int g = got[static_cast<std::size_t>(r * w + c)];
          if (std::abs(g - want) > 1.51 && ++bad <= 3)
            ADD_FAILURE() << plane << " (" << c << ", " << r << "): " << g << " want " << want;
        }
      EXPECT_EQ(bad, 0) << plane;
    };
    const double ux = static_cast<double>(row.sw) / board::SceneView::kArrayW;
    const double uy = static_cast<double>(row.sh) / board::SceneView::kArrayH;
    check(planes.data(), row.sw, row.sh, ux, uy, y, row.w, row.h, "Y");
    const std::uint8_t* su = planes.data() + row.sw * row.sh;
    check(su, cw, ch, ux / 2, uy / 2, u, row.w / 2, row.h / 2, "U");
    check(su + cw * ch, cw, ch, ux / 2, uy / 2, v, row.w / 2, row.h / 2, "V");
    std::remove(path.c_str());
  }
}

}  // namespace

namespace {

// The sensor-defects file: the lines kept in order, the last array site
// and level taken; one past either, a missing or an extra field, and a
// word refused with the line's number, the list left as it was.
TEST(SensorDefects, LinesAndTheirLimits) {
  const std::string path = tsup::temp_path("defects.txt");
  auto parse = [&](const std::string& text, std::vector<soc::Ov2710::Defect>* out, std::string* err) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return board::parse_sensor_defects(path, out, err);
  };
  std::vector<soc::Ov2710::Defect> d;
  std::string err;
  ASSERT_TRUE(parse("# hot pixels\n10 20 4095\n\n  1919 1087 0\r\n0 0 64", &d, &err)) << err;
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].x, 10);
  EXPECT_EQ(d[0].y, 20);
  EXPECT_EQ(d[0].level, 4095);
  EXPECT_EQ(d[1].x, 1919);
  EXPECT_EQ(d[1].y, 1087);
  EXPECT_EQ(d[2].level, 64);
  for (const char* bad : {"1920 0 1\n", "0 1088 1\n", "0 0 4096\n", "-1 0 1\n", "1 2\n", "1 2 3 4\n", "a b c\n"}) {
    std::vector<soc::Ov2710::Defect> kept{{1, 1, 1}};
    EXPECT_FALSE(parse(std::string("5 5 5\n") + bad, &kept, &err)) << bad;
    EXPECT_NE(err.find("line 2"), std::string::npos) << bad << err;
    EXPECT_EQ(kept.size(), 1u) << bad;
  }
  EXPECT_FALSE(board::parse_sensor_defects(path + ".none", &d, &err));
  std::remove(path.c_str());
}

}  // namespace

#include "test_support/python.h"

namespace {

// The scene tool's black and radial scenes, as the sensor sees them: black
// is luma 0 everywhere; radial K is Y (1 - K r^2), r = 1 at the corners
// (the centre Y, each corner Y (1 - K)), the chroma neutral in both.
TEST(SceneTool, BlackAndRadialScenes) {
  struct Row {
    std::string args;
    int centre, corner;
  };
  const std::vector<Row> rows = {{"black", 0, 0}, {"radial 0.4", 200, 120}, {"radial 0.25 160", 160, 120}};
  for (const Row& row : rows) {
    const std::string path = tsup::temp_path("tool_scene.y4m");
    int st = 0;
    const std::string said =
        tsup::run(tsup::python3() + " " + SCENE_TOOL + " " + path + " 64 36 1 " + row.args + " 2>&1", &st);
    ASSERT_EQ(st, 0) << said;
    std::string error;
    std::unique_ptr<board::Y4mScene> s = board::Y4mScene::open(path, &error);
    ASSERT_NE(s, nullptr) << error;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> all(1 << 16);
    all.resize(std::fread(all.data(), 1, all.size(), f));
    std::fclose(f);
    const std::string text(all.begin(), all.end());
    const std::size_t at = text.find("FRAME\n") + 6;
    ASSERT_EQ(all.size(), at + 64 * 36 + 2 * 32 * 18) << row.args;
    const std::uint8_t* y = all.data() + at;
    EXPECT_EQ(y[18 * 64 + 32], row.centre) << row.args;
    for (int c : {0, 63, 35 * 64, 35 * 64 + 63}) EXPECT_EQ(y[c], row.corner) << row.args << " " << c;
    for (std::size_t i = at + 64 * 36; i < all.size(); ++i) ASSERT_EQ(all[i], 128) << row.args;
    std::remove(path.c_str());
  }
}

}  // namespace
