// The motion detector's luma grid on the booted DSP: a still tile-block
// scene before the sensor, the grid read while the DSP codes it, against
// numpy's means of the 84 regions of the preview picture the DSP left.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dsp/iav.h"
#include "dsp_util.h"
#include "image/img_stat.h"
#include "image/pending_rest.h"
#include "kernel/itron.h"
#include "mw/registry.h"
#include "record_util.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

struct Reading {
  int result = 1;
  std::vector<UH> grid = std::vector<UH>(IMG_LUMA_GRID_OUT, 0xffff);
  std::uint32_t pitch = 0;
  std::vector<std::uint8_t> luma;
  // The line input's reader: the same grid as its 8 x 12 tiles.
  int linein_result = 1;
  UH rows = 0, cols = 0;
  std::vector<UH> linein = std::vector<UH>(IMG_LUMA_GRID_OUT, 0xffff);
};
Reading g_read;

void reader_task(VP_INT) {
  dly_tsk(700);  // the coding runs by now
  g_read.result = img_get_preview_luma_grid(g_read.grid.data());
  g_read.linein_result = img_get_linein_tile_stat(&g_read.rows, &g_read.cols, g_read.linein.data());
  std::uint32_t y = 0, uv = 0;
  iav_get_preview_pic_info(&y, &uv, &g_read.pitch);
  if (y != 0 && g_read.pitch >= 640) {
    const auto* p = static_cast<const std::uint8_t*>(dram_span(y, g_read.pitch * 479 + 640));
    for (std::uint32_t row = 0; row < 480; ++row)
      g_read.luma.insert(g_read.luma.end(), p + row * g_read.pitch, p + row * g_read.pitch + 640);
  }
  ext_tsk();
}

constexpr const char* kMeans = R"(
import sys
import numpy as np
y = np.fromfile(sys.argv[1], np.uint8).reshape(480, 640)
out = []
for r in range(84):
    left = (r % 12) * 640 // 12
    top = (r // 12) * 60
    out.append(int(y[top:top + 60, left:left + 53].astype(np.int64).sum()) // 3180)
print(" ".join(str(v) for v in out))
)";

}  // namespace

TEST(LumaGrid, PreviewRegionMeansOfATileSceneMatchNumpy) {
  tsup::require_tool(tsup::python3());
  const std::string scene = tsup::temp_path("luma_grid.y4m");
  int st = 0;
  std::string log = tsup::run(tsup::python3() + " " + SCENE_TOOL + " " + scene + " 1920 1080 30 tiles 12 7 2>&1", &st);
  ASSERT_EQ(st, 0) << log;
  g_read = Reading{};
  std::string img = dsptest::test_card("luma_grid.img");
  dsprec::Source src;
  src.scene = scene;
  src.start = []() -> std::string {
    if (mw_simgmgr_cmd(0xb6000849u, 1, 0) != 0) return "the source selection failed";
    // The frame interrupts the wait counts, as the camera's start-up enables them.
    if (AMP_system_cmd(0xb0000021u, 0, 0) != 0) return "no frame interrupts";
    T_CTSK t{TA_HLNG | TA_ACT, 0, reader_task, 20, 0x2000, nullptr};
    return acre_tsk(&t) > 0 ? "" : "no reader task";
  };
  dsprec::Result r = dsprec::record(img, 30, {}, src);
  std::remove(img.c_str());
  std::remove(scene.c_str());
  ASSERT_EQ(r.error, "") << r.run.console;
  ASSERT_EQ(g_read.result, 0) << r.run.console;
  EXPECT_EQ(g_read.pitch, 640u);
  ASSERT_EQ(g_read.luma.size(), 640u * 480u);
  const std::string raw = tsup::temp_path("luma_grid.y");
  ASSERT_TRUE(tsup::write_file(raw, g_read.luma));
  const std::string script = tsup::temp_path("luma_grid.py");
  ASSERT_TRUE(tsup::write_file(script, std::vector<std::uint8_t>(kMeans, kMeans + std::string(kMeans).size())));
  std::string means = tsup::run(tsup::python3() + " " + script + " " + raw, &st);
  ASSERT_EQ(st, 0) << means;
  std::istringstream in(means);
  std::vector<int> want;
  for (int v; in >> v;) want.push_back(v);
  ASSERT_EQ(want.size(), 84u) << means;
  int spread = 0;
  for (std::size_t i = 0; i < 84; ++i) {
    EXPECT_NEAR(g_read.grid[i], want[i], 1) << "region " << i;
    spread = std::max(spread, want[i]);
  }
  EXPECT_GT(spread, 150) << "the tiles reach the preview";
  for (std::size_t i = 84; i < 96; ++i) EXPECT_EQ(g_read.grid[i], 0u) << i;
  // Motion detection on a line input reads the same grid.
  ASSERT_EQ(g_read.linein_result, 0);
  EXPECT_EQ(g_read.rows, 8u);
  EXPECT_EQ(g_read.cols, 12u);
  for (std::size_t i = 0; i < 96; ++i) EXPECT_NEAR(g_read.linein[i], g_read.grid[i], 1) << "tile " << i;
  std::remove(raw.c_str());
  std::remove(script.c_str());
}
