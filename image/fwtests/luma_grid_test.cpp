// The motion detector's luma grid on the booted DSP: a still tile-block
// scene before the sensor, the grid read while the DSP codes it, against
// numpy's means of the 84 regions of the preview picture the DSP left.
// Also when the preview's rows are not 640 bytes apart: a wider pitch (704)
// is walked by the pitch the DSP reports, a pitch below the 640-sample row
// (600) is no preview (-1, the grid untouched).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "dsp/iav.h"
#include "dsp_util.h"
#include "dspm/dsp_model.h"
#include "fw_harness.h"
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
  bool read_linein = true;
  int linein_result = 1;
  UH rows = 0, cols = 0;
  std::vector<UH> linein = std::vector<UH>(IMG_LUMA_GRID_OUT, 0xffff);
};
Reading g_read;
std::uint32_t g_pitch = 0;  // 0: the DSP's own preview pitch

void reader_task(VP_INT) {
  dly_tsk(700);  // the coding runs by now
  g_read.result = img_get_preview_luma_grid(g_read.grid.data());
  if (g_read.read_linein)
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

// Writes the 12 x 7 tile scene the tests put before the sensor.
std::string make_tile_scene(const std::string& name) {
  const std::string scene = tsup::temp_path(name + ".y4m");
  int st = 0;
  std::string log = tsup::run(tsup::python3() + " " + SCENE_TOOL + " " + scene + " 1920 1080 30 tiles 12 7 2>&1", &st);
  EXPECT_EQ(st, 0) << log;
  return st == 0 ? scene : std::string();
}

// Records the scene on a fresh card with the reader task started (g_read
// filled), the preview pitch set to g_pitch first when that is not 0.
dsprec::Result record_with_reader(const std::string& name, const std::string& scene) {
  std::string img = dsptest::test_card(name + ".img");
  dsprec::Source src;
  src.scene = scene;
  src.start = []() -> std::string {
    if (g_pitch != 0) fwh::board().dsp().set_preview_pitch(g_pitch);
    if (mw_simgmgr_cmd(0xb6000849u, 1, 0) != 0) return "the source selection failed";
    // The frame interrupts the wait counts, as the camera's start-up enables them.
    if (AMP_system_cmd(0xb0000021u, 0, 0) != 0) return "no frame interrupts";
    T_CTSK t{TA_HLNG | TA_ACT, 0, reader_task, 20, 0x2000, nullptr};
    return acre_tsk(&t) > 0 ? "" : "no reader task";
  };
  dsprec::Result r = dsprec::record(img, 30, {}, src);
  std::remove(img.c_str());
  return r;
}

// The 84 region means of g_read's grid against numpy's of the picture read.
void expect_grid_matches_numpy(const std::string& name) {
  ASSERT_EQ(g_read.luma.size(), 640u * 480u);
  const std::string raw = tsup::temp_path(name + ".y");
  ASSERT_TRUE(tsup::write_file(raw, g_read.luma));
  const std::string script = tsup::temp_path(name + ".py");
  ASSERT_TRUE(tsup::write_file(script, std::vector<std::uint8_t>(kMeans, kMeans + std::string(kMeans).size())));
  int st = 0;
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
  std::remove(raw.c_str());
  std::remove(script.c_str());
}

}  // namespace

TEST(LumaGrid, PreviewRegionMeansOfATileSceneMatchNumpy) {
  tsup::require_tool(tsup::python3());
  const std::string scene = make_tile_scene("luma_grid");
  ASSERT_FALSE(scene.empty());
  g_read = Reading{};
  g_pitch = 0;
  dsprec::Result r = record_with_reader("luma_grid", scene);
  std::remove(scene.c_str());
  ASSERT_EQ(r.error, "") << r.run.console;
  ASSERT_EQ(g_read.result, 0) << r.run.console;
  EXPECT_EQ(g_read.pitch, 640u);
  expect_grid_matches_numpy("luma_grid");
  for (std::size_t i = 84; i < 96; ++i) EXPECT_EQ(g_read.grid[i], 0u) << i;
  // Motion detection on a line input reads the same grid.
  ASSERT_EQ(g_read.linein_result, 0);
  EXPECT_EQ(g_read.rows, 8u);
  EXPECT_EQ(g_read.cols, 12u);
  for (std::size_t i = 0; i < 96; ++i) EXPECT_NEAR(g_read.linein[i], g_read.grid[i], 1) << "tile " << i;
}

TEST(ImgLumaGridPitch, TheGridWalksTheReportedPitchAndRefusesOneBelow640) {
  tsup::require_tool(tsup::python3());
  const std::string scene = make_tile_scene("luma_pitch");
  ASSERT_FALSE(scene.empty());
  for (std::uint32_t pitch : {704u, 600u}) {
    SCOPED_TRACE(pitch);
    g_read = Reading{};
    g_read.read_linein = false;
    g_pitch = pitch;
    dsprec::Result r = record_with_reader("luma_pitch", scene);
    g_pitch = 0;
    ASSERT_EQ(r.error, "") << r.run.console;
    EXPECT_EQ(g_read.pitch, pitch);
    if (pitch < 640) {
      EXPECT_EQ(g_read.result, -1);
      for (std::size_t i = 0; i < g_read.grid.size(); ++i) EXPECT_EQ(g_read.grid[i], 0xffffu) << i;
      continue;
    }
    ASSERT_EQ(g_read.result, 0) << r.run.console;
    expect_grid_matches_numpy("luma_pitch");
  }
  std::remove(scene.c_str());
}
