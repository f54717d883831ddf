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
