// The luma grid on the booted DSP when the preview's rows are not 640
// bytes apart: a wider pitch (704) is walked by the pitch the DSP reports
// (numpy's means of the 640 x 480 picture read at that pitch), a pitch
// below the 640-sample row (600) is no preview (-1, the grid untouched).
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
#include "kernel/itron.h"
#include "mw/registry.h"
#include "record_util.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

// The reader task fills this while the DSP codes, and the test checks it once the recording
// returns. The starting values can't pass for an outcome: result 1 is neither 0 nor -1, and cells
// still at 0xffff show that a refused read wrote nothing.
struct PitchReading {
  int result = 1;
  std::vector<UH> grid = std::vector<UH>(IMG_LUMA_GRID_OUT, 0xffff);
  std::uint32_t pitch = 0;
  std::vector<std::uint8_t> luma;
};
PitchReading g_pr;

void pitch_reader_task(VP_INT) {
  dly_tsk(700);  // the coding runs by now
  g_pr.result = img_get_preview_luma_grid(g_pr.grid.data());
  std::uint32_t y = 0, uv = 0;
  iav_get_preview_pic_info(&y, &uv, &g_pr.pitch);
  // With a pitch under 640 the luma stays empty, but the pitch itself is already stored for the
  // test to compare.
  if (y != 0 && g_pr.pitch >= 640) {
    // The last row needs only its 640 samples, not a whole pitch: at 704 the span is 479 * 704 +
    // 640 = 337856 bytes.
    const auto* p = static_cast<const std::uint8_t*>(dram_span(y, g_pr.pitch * 479 + 640));
    for (std::uint32_t row = 0; row < 480; ++row)
      g_pr.luma.insert(g_pr.luma.end(), p + row * g_pr.pitch, p + row * g_pr.pitch + 640);
  }
  ext_tsk();
}

constexpr const char* kRegionMeans = R"(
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

// Carries the loop's pitch into the start callback, which captures nothing.
std::uint32_t g_pitch = 0;

}  // namespace

TEST(ImgLumaGridPitch, TheGridWalksTheReportedPitchAndRefusesOneBelow640) {
  tsup::require_tool(tsup::python3());
  const std::string scene = tsup::temp_path("luma_pitch.y4m");
  int st = 0;
  std::string log = tsup::run(tsup::python3() + " " + SCENE_TOOL + " " + scene + " 1920 1080 30 tiles 12 7 2>&1", &st);
  ASSERT_EQ(st, 0) << log;
  for (std::uint32_t pitch : {704u, 600u}) {
    SCOPED_TRACE(pitch);
    // Luma is appended to and the grid is checked for untouched cells, so each pass needs a new
    // reading.
    g_pr = PitchReading{};
    g_pitch = pitch;
    std::string img = dsptest::test_card("luma_pitch.img");
    dsprec::Source src;
    src.scene = scene;
    src.start = []() -> std::string {
      fwh::board().dsp().set_preview_pitch(g_pitch);
      if (mw_simgmgr_cmd(0xb6000849u, 1, 0) != 0) return "the source selection failed";
      if (AMP_system_cmd(0xb0000021u, 0, 0) != 0) return "no frame interrupts";
      // Created last because TA_ACT readies the task at once, which starts its delay running.
      T_CTSK t{TA_HLNG | TA_ACT, 0, pitch_reader_task, 20, 0x2000, nullptr};
      return acre_tsk(&t) > 0 ? "" : "no reader task";
    };
    dsprec::Result r = dsprec::record(img, 30, {}, src);
    std::remove(img.c_str());
    ASSERT_EQ(r.error, "") << r.run.console;
    EXPECT_EQ(g_pr.pitch, pitch);
    if (pitch < 640) {
      EXPECT_EQ(g_pr.result, -1);
      for (std::size_t i = 0; i < g_pr.grid.size(); ++i) EXPECT_EQ(g_pr.grid[i], 0xffffu) << i;
      continue;
    }
    ASSERT_EQ(g_pr.result, 0) << r.run.console;
    ASSERT_EQ(g_pr.luma.size(), 640u * 480u);
    const std::string raw = tsup::temp_path("luma_pitch.y");
    ASSERT_TRUE(tsup::write_file(raw, g_pr.luma));
    const std::string script = tsup::temp_path("luma_pitch.py");
    const std::string text(kRegionMeans);
    ASSERT_TRUE(tsup::write_file(script, std::vector<std::uint8_t>(text.begin(), text.end())));
    std::string means = tsup::run(tsup::python3() + " " + script + " " + raw, &st);
    ASSERT_EQ(st, 0) << means;
    std::istringstream in(means);
    std::vector<int> want;
    for (int v; in >> v;) want.push_back(v);
    ASSERT_EQ(want.size(), 84u) << means;
    int spread = 0;
    for (std::size_t i = 0; i < 84; ++i) {
      // The script's division rounds down, so a tolerance of one admits a mean rounded otherwise.
      EXPECT_NEAR(g_pr.grid[i], want[i], 1) << "region " << i;
      // This keeps the largest mean, so a black picture on which both sides agree still fails
      // below.
      spread = std::max(spread, want[i]);
    }
    EXPECT_GT(spread, 150) << "the tiles reach the preview";
    std::remove(raw.c_str());
    std::remove(script.c_str());
  }
  std::remove(scene.c_str());
}
