// The scene placed before the image sensor: which Y4M files are taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/scene.h"

namespace {

std::string write_y4m(const std::string& name, int w, int h, std::uint8_t luma) {
  const std::string path = ::testing::TempDir() + name;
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

}  // namespace

namespace {

// The sensor-defects file: the lines kept in order, the last array site
// and level taken; one past either, a missing or an extra field, and a
// word refused with the line's number, the list left as it was.
TEST(SensorDefects, LinesAndTheirLimits) {
  const std::string path = ::testing::TempDir() + "defects.txt";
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
#include "test_support/card_image.h"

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
    const std::string path = ::testing::TempDir() + "tool_scene.y4m";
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
