// The image layer when the heap pool cannot give what it asks for: the
// average detection's sum buffer, the vignette calibration's blocks and the
// tables of the vignette levels.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_capture.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/pending.h"
#include "sys/idc.h"
#include "sys/memmap.h"
#include "soc/dram.h"
#include "sys/pending.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

// Every block the heap pool still gives, largest first; given back by
// release().
struct Drained {
  std::vector<VP> taken;
  void drain() {
    for (UW size : {1u << 20, 65536u, 1024u, 16u}) {
      VP b = nullptr;
      while (pget_mpl(HEAP_MPLID, size, &b) == E_OK && b != nullptr) taken.push_back(b);
    }
  }
  void release() {
    for (VP b : taken) rel_mpl(HEAP_MPLID, b);
    taken.clear();
  }
};

UW heap_free() {
  T_RMPL r{};
  ref_mpl(HEAP_MPLID, &r);
  return static_cast<UW>(r.fmplsz);
}

// The average method sums its captures in a buffer of the heap pool; a
// pool that cannot give it ends the detection with -1 and its message
// before any capture.
TEST(ImgHeapGuards, AnAverageDetectionWithoutItsSumBufferAnswersMinusOne) {
  int result = 0;
  fwh::Run r = image_on_stat_pools(kServices, [&] {
    Drained d;
    d.drain();
    UB rec[17] = {};
    rec[0] = 2;  // two captures, averaged
    rec[11] = 12;
    rec[13] = 0xe8, rec[14] = 0x03;
    result = img_bad_pixel_detect(0, rec);
    d.release();
  });
  ASSERT_TRUE(r.body_finished) << r.detail << r.console;
  EXPECT_EQ(result, -1) << r.console;
  EXPECT_NE(r.console.find("cannot get buffer for bad pixel detect!"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("capture raw failed!"), std::string::npos) << r.console;
}

// The calibration takes the cell record and four gain tables from the heap
// pool. With room for only the first k of those five blocks it answers -1
// with "no memory" before it touches the pipeline, and gives back the
// blocks it had: the pool is as before.
TEST(ImgHeapGuards, AVignetteCalibrationWithoutRoomForItsBlocksAnswersMinusOneAndGivesThemBack) {
  constexpr UW kTable = 0x3000;  // one channel's gain table
  for (int k = 0; k <= 4; ++k) {
    SCOPED_TRACE("room for " + std::to_string(k) + " of the 5 blocks");
    int result = 0;
    UW before = 0, after = 0;
    fwh::Run r = fwh::run_bare(kServices, [&] {
      imgr_reset();
      void* out = nullptr;
      ASSERT_EQ(pget_mpl(HEAP_MPLID, IMG_VIG_RECORD_SIZE, &out), E_OK);
      // Room for the first k blocks, in the order the calibration takes them.
      std::vector<VP> room;
      for (int i = 0; i < k; ++i) {
        VP b = nullptr;
        ASSERT_EQ(pget_mpl(HEAP_MPLID, i == 0 ? static_cast<UW>(sizeof(img_vig_cells_t)) : kTable, &b), E_OK);
        room.push_back(b);
      }
      Drained d;
      d.drain();
      for (VP b : room) rel_mpl(HEAP_MPLID, b);
      std::vector<UB> arg(32, 0);
      arg[10] = 1, arg[12] = 0x00, arg[13] = 0x04;
      const UW at = dram_addr(out);
      for (int i = 0; i < 4; ++i) arg[static_cast<std::size_t>(20 + i)] = static_cast<UB>(at >> (8 * i));
      before = heap_free();
      result = vlta_img_cal_vignette(arg.data());
      after = heap_free();
      d.release();
      rel_mpl(HEAP_MPLID, out);
    });
    ASSERT_TRUE(r.body_finished) << r.detail << r.console;
    EXPECT_EQ(result, -1) << r.console;
    EXPECT_NE(r.console.find("vignette calibration: no memory"), std::string::npos) << r.console;
    EXPECT_EQ(after, before) << "the blocks it took are given back";
  }
}

// A level whose tables sit on the shared unity buffers reports 0 table
// bytes, so no caller writes a level's table into the buffer every level
// of that channel reads; a level with its own tables reports its cells.
TEST(ImgHeapGuards, LevelsOnTheUnityBuffersReportNoTableBytes) {
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "pool dry" : "pool");
    int bytes[3][4] = {};
    int cells[3] = {};
    fwh::Run r = fwh::run_bare(kServices, [&] {
      imgr_reset();
      idc_init();
      ASSERT_EQ(sensor_init(0), 0);
      Drained d;
      if (dry) d.drain();
      ASSERT_EQ(img_stat_buffers_init(), 0);
      sensor_mode_info cal{};
      sensor_get_mode_info(0, &cal);
      const img_vig_grids_t g = img_vig_grid_sizes(static_cast<UH>(cal.window_width), static_cast<UH>(cal.window_height));
      for (int lv = 0; lv < 3; ++lv) {
        cells[lv] = g.cols[lv] * g.rows[lv];
        for (int ch = 0; ch < 4; ++ch) {
          bytes[lv][ch] = -1;
          ASSERT_NE(img_vig_grid_buffer(lv, ch, &bytes[lv][ch]), nullptr);
        }
      }
      d.release();
    });
    ASSERT_TRUE(r.body_finished) << r.detail << r.console;
    for (int lv = 0; lv < 3; ++lv) {
      ASSERT_GT(cells[lv], 0);
      ASSERT_LE(cells[lv], IMG_VIG_GAIN_BYTES);
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(bytes[lv][ch], dry ? 0 : cells[lv]) << "level " << lv << " channel " << ch;
    }
  }
}

}  // namespace
