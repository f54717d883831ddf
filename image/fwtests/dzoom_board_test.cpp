// Digital zoom on the booted board: the sensor streams 1080p30, the DSP
// shows it, and a task sends the zoom commands through the image manager
// as the application does, each after the last zoom's end message.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "capture_board.h"
#include "clip_check.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "dsp_util.h"
#include "image/img_badpix.h"
#include "image/img_dzoom.h"
#include "image/sensor.h"
#include "kernel/itron.h"
#include "mw/kind_ops.h"
#include "mw/registry.h"
#include "rec_av_ctx.h"
#include "record_util.h"
#include "storage/nand.h"
#include "sys/hmi.h"
#include "sys/memmap.h"
#include "sys/vin.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

constexpr UW kZoomEnded = 0x40080006u;

// The product's zoom rows of sensor mode 0 (1080p30).
std::array<sensor_zoom_row, SENSOR_ZOOM_STEPS> g_rows{};

void take_product_rows() {
  sensor_zoom_set set{};
  ASSERT_EQ(sensor_get_zoom_tables(&set), 0);
  const sensor_zoom_row* t = set.table[sensor_zoom_entry_of_mode(0)];
  ASSERT_NE(t, nullptr);
  for (int k = 0; k <= 40; ++k) g_rows[static_cast<std::size_t>(k)] = t[k];
}

// The recorder's parameter sets (0xba000005 reaches it as one), kept in
// order and passed on.
std::vector<std::uint32_t> g_params;
const rec_core_ops_t* g_real = nullptr;
int tap_init() { return g_real->init(); }
int tap_create(const mw_recorder_ops* k, std::int32_t* out) { return g_real->create_pipe(k, out); }
int tap_release(int pipe) { return g_real->release_pipe(pipe); }
int tap_set(std::uint32_t id, std::uint32_t v) {
  g_params.push_back(id);
  return g_real->set_param(id, v);
}
int tap_get(std::uint32_t id, std::uint32_t* out) { return g_real->get_param(id, out); }
int tap_cmd(std::uint32_t c, VP_INT p1, VP_INT p2) { return g_real->cmd(c, p1, p2); }
const rec_core_ops_t kTap{tap_init, tap_create, tap_release, tap_set, tap_get, tap_cmd};

std::array<UB, 8> request(UB dir, UH speed, UW steps) {
  return {dir, 0, static_cast<UB>(speed), static_cast<UB>(speed >> 8), static_cast<UB>(steps),
          static_cast<UB>(steps >> 8), static_cast<UB>(steps >> 16), static_cast<UB>(steps >> 24)};
}

struct Window {
  UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Window&) const = default;
};
Window vin_window() {
  Window w;
  vin_get_window(&w.x0, &w.y0, &w.x1, &w.y1);
  return w;
}
Window row_window(int k) {
  const sensor_zoom_row& r = g_rows[static_cast<std::size_t>(k)];
  return {r.window_x, r.window_y, static_cast<UH>(r.window_x + r.window_width - 1),
          static_cast<UH>(r.window_y + r.window_height - 1)};
}

// One zoom as the board sees it: the first VIN window that differs from
// the one before, the VDSP count when it was seen and at the last look that
// still saw the old window (the move came between the two: a busy firmware
// can keep the test task from looking for a frame or more), and the count
// when the end message came (-1 without one in the wait, 3 s unless given).
struct Zoom {
  Window moved_to;
  long vdsp_before_move = -1, vdsp_at_move = -1, vdsp_at_end = -1;
  int answer = -1;
};

Zoom zoom(UB dir, UH speed, UW steps, int wait_ms = 3000) {
  Zoom z;
  const Window before = vin_window();
  const auto rec = request(dir, speed, steps);
  z.answer = mw_simgmgr_cmd(0xb60008a3u, reinterpret_cast<VP_INT>(rec.data()), 0);
  if (z.answer != 0) return z;
  long unmoved = static_cast<long>(iav_vdsp_isr_count());
  for (int ms = 0; ms < wait_ms; ++ms) {
    if (z.vdsp_at_move < 0) {
      const long now = static_cast<long>(iav_vdsp_isr_count());
      if (!(vin_window() == before)) {
        z.moved_to = vin_window();
        z.vdsp_before_move = unmoved;
        z.vdsp_at_move = now;
      } else {
        unmoved = now;
      }
    }
    std::uint32_t m = 0;
    if (hmi_trcv_msg(&m, 1) == E_OK && m == kZoomEnded) {
      z.vdsp_at_end = static_cast<long>(iav_vdsp_isr_count());
      return z;
    }
  }
  return z;
}

struct Pools {
  UW heap = 0, nonheap = 0, iav = 0;
  bool operator==(const Pools&) const = default;
};
Pools pools() {
  T_RMPL h{}, n{};
  ref_mpl(HEAP_MPLID, &h);
  ref_mpl(NONHEAP_MPLID, &n);
  return {static_cast<UW>(h.fmplsz), static_cast<UW>(n.fmplsz), iav_mpl_ref()};
}

// The NAND drives' start-up (a blank drive formatted) takes and gives heap
// blocks for some seconds: the pools are compared once drive A is open and
// the NAND has had no operation for half a second.
bool storage_settled() {
  int t = 0;
  for (; t < 30000; t += 50) {
    nand_host_t* h = nand_get_host();
    if (h != nullptr && h->part_type[0] > 0) break;
    dly_tsk(50);
  }
  board::NandChip& n = fwh::board().nand();
  std::uint64_t last = n.operations();
  for (int quiet = 0; quiet < 500 && t < 30000; quiet += 50, t += 50) {
    dly_tsk(50);
    if (n.operations() != last) {
      last = n.operations();
      quiet = -50;
    }
  }
  return t < 30000;
}

// A zoom is refused in the first frames of a mode and while a capture
// runs: waits (at most 3 s) until one would be taken.
bool zoom_allowed() {
  for (int ms = 0; ms < 3000; ms += 20) {
    if (img_ctx.pipeline_state == 1 && img_ctx.pipeline_substate == 1 && img_ctx.step_counter >= 6 &&
        img_dzoom_guard() == 0)
      return true;
    dly_tsk(20);
  }
  return false;
}

std::string hex(UW v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
  return b;
}

// Forty zoom-ins of one step, each sent after the last one's end message,
// then one zoom-out of 40 steps at speed 3 and nine more zoom-ins: fifty
// zooms; the pools after the first zoom and after the last.
struct FortyZooms {
  std::vector<Zoom> ins;
  Zoom out;
  std::vector<Zoom> more;
  Window row0;
  Pools after_first, after_all;
  Window out_end;
  Zoom binned;
  std::uint32_t readout = 0;
  dsprec::Result r;
};

FortyZooms forty_zooms() {
  FortyZooms f;
  std::string img = dsptest::test_card("dzoom40.img");
  dsprec::Source src;
  src.start = [&]() -> std::string {
    take_product_rows();
    if (mw_simgmgr_cmd(0xb6000849u, 1, 0) != 0) return "the source selection failed";
    if (dsptest::start_vout0() != 0) return "no display";
    if (mw_simgmgr_cmd(0xb6000850u, 1, 0) != 0) return "preview state refused";
    g_real = mw_registry.recorder_core;
    if (g_real == nullptr) return "no recorder";
    mw_registry.recorder_core = &kTap;
    if (!storage_settled()) return "the NAND drives never settled";
    std::uint32_t m = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) {
    }
    f.row0 = vin_window();
    for (int k = 1; k <= 40; ++k) {
      f.ins.push_back(zoom(0, 1, 1));
      if (k == 1) f.after_first = pools();
    }
    g_params.clear();
    // Forty rows back at speed 3, three frames a row.
    f.out = zoom(1, 3, 40, 8000);
    f.out_end = vin_window();
    for (int k = 1; k <= 9; ++k) f.more.push_back(zoom(0, 1, 1));
    f.after_all = pools();
    // The binning kind that a step's row gives reaches the recorder's record
    // of pipeline 0: rows of binning 1 (kind 1) from step 1 on.
    sensor_zoom_set set{};
    if (sensor_get_zoom_tables(&set) != 0) return "no zoom set";
    static std::array<sensor_zoom_row, SENSOR_ZOOM_STEPS> binned{};
    for (int k = 0; k <= 40; ++k) {
      binned[static_cast<std::size_t>(k)] = g_rows[static_cast<std::size_t>(k)];
      if (k > 0) binned[static_cast<std::size_t>(k)].binning = 1;
    }
    set.table[sensor_zoom_entry_of_mode(0)] = binned.data();
    if (sensor_set_zoom_tables(&set) != 0 || dzoom_jobs_reset() != 0) return "binned rows not taken";
    if (rec_av_ctx(0) == nullptr) return "no recorder record";
    rec_av_ctx(0)->enc.pre.sensor_readout_mode = 0x77;
    f.binned = zoom(0, 1, 1);
    f.readout = rec_av_ctx(0)->enc.pre.sensor_readout_mode;
    mw_registry.recorder_core = g_real;
    return "";
  };
  f.r = dsprec::record(img, 10, {}, src);
  std::remove(img.c_str());
  sensor_reset_driver();
  return f;
}

}  // namespace

// The VIN window walks rows 1..40 in order; each request holds the 3A once
// ("3A Disable") and recovers it ("3A Recovery") three VDSP frames after the
// job's last slot, which runs one frame after the window moved. The
// zoom-out walks back a row at a time to row 0 and tells the recorder
// position 0. Nine zooms more (fifty in all), pools 1, 2 and the IAV pool
// are as after the first zoom.
TEST(DzoomBoard, FortyOneStepZoomsWalkTheRowsInOrderThenOneZoomOutGoesBackToRowZero) {
  const FortyZooms f = forty_zooms();
  const dsprec::Result& r = f.r;
  ASSERT_EQ(r.error, "") << r.run.console;
  ASSERT_EQ(f.ins.size(), 40u);
  for (int k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    const Zoom& z = f.ins[static_cast<std::size_t>(k - 1)];
    ASSERT_EQ(z.answer, 0);
    ASSERT_GE(z.vdsp_at_end, 0) << "no end message";
    EXPECT_EQ(z.moved_to, row_window(k)) << "the window of row " << k;
    // The job's last slot runs a frame after the move, the recovery three
    // frames later; the test task may read the end message a frame late.
    // The move came no earlier than the last look that saw the old window
    // and no later than the look that saw the new one.
    EXPECT_GE(z.vdsp_at_end - z.vdsp_before_move, 1 + 3)
        << "3A recovery three VDSP frames after the job (move seen between VDSP " << z.vdsp_before_move << " and "
        << z.vdsp_at_move << ", end at " << z.vdsp_at_end << ")";
    EXPECT_LE(z.vdsp_at_end - z.vdsp_at_move, 1 + 3 + 1);
  }
  // One "3A Disable" and one "3A Recovery" a request, alternating.
  std::vector<bool> lines;  // true: disable
  for (std::size_t at = 0;;) {
    const std::size_t d = r.run.console.find("3A Disable", at), v = r.run.console.find("3A Recovery", at);
    if (d == std::string::npos && v == std::string::npos) break;
    lines.push_back(d < v);
    at = std::min(d, v) + 1;
  }
  ASSERT_EQ(lines.size(), 2u * 51);  // fifty, and the one on binned rows
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], i % 2 == 0) << i;
  ASSERT_GE(f.out.vdsp_at_end, 0);
  EXPECT_EQ(f.out.moved_to, row_window(39)) << "a row at a time";
  EXPECT_EQ(f.out_end, f.row0);
  EXPECT_EQ(f.row0, row_window(0));
  EXPECT_NE(std::find(g_params.begin(), g_params.end(), 0xba00800bu), g_params.end()) << hex(g_params.size());
  ASSERT_EQ(f.more.size(), 9u);
  for (int k = 1; k <= 9; ++k) {
    EXPECT_EQ(f.more[static_cast<std::size_t>(k - 1)].moved_to, row_window(k)) << "again row " << k;
  }
  ASSERT_GE(f.binned.vdsp_at_end, 0);
  EXPECT_EQ(f.readout, 1u) << "the readout kind of pipeline 0";
  EXPECT_EQ(f.after_all, f.after_first) << "heap " << f.after_first.heap << " -> " << f.after_all.heap
                                        << ", non-heap " << f.after_first.nonheap << " -> " << f.after_all.nonheap
                                        << ", iav " << f.after_first.iav << " -> " << f.after_all.iav;
}


namespace {

// ---- the last frame after forty zooms, against ffmpeg's crop of the scene

// Forty one-step zoom-ins on a still scene, each after the last one's end
// message, then a clip of `frames` pictures at the window of row 40.
struct ZoomedClip {
  std::vector<Zoom> ins;
  dsprec::Result r;
  std::string h264;  // the clip copied off the card
};

ZoomedClip zoomed_clip(const std::string& scene, std::uint32_t frames) {
  ZoomedClip z;
  const std::string img = dsptest::test_card("dzoom_scene.img");
  dsprec::Source src;
  src.scene = scene;
  src.start = [&]() -> std::string {
    take_product_rows();
    if (mw_simgmgr_cmd(0xb6000849u, 1, 0) != 0) return "the source selection failed";
    if (dsptest::start_vout0() != 0) return "no display";
    if (mw_simgmgr_cmd(0xb6000850u, 1, 0) != 0) return "preview state refused";
    std::uint32_t m = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) {
    }
    if (!storage_settled()) return "the NAND drives never settled";
    for (int k = 1; k <= 40; ++k) {
      if (!zoom_allowed()) return "no zoom allowed";
      z.ins.push_back(zoom(0, 1, 1));
    }
    return "";
  };
  z.r = dsprec::record(img, frames, {}, src);
  z.h264 = tsup::temp_path("dzoom_scene.h264");
  std::remove(z.h264.c_str());
  int st = 0;
  tsup::mtools("mcopy ::rec.h264 " + z.h264, img, &st);
  EXPECT_EQ(st, 0);
  std::remove(img.c_str());
  sensor_reset_driver();
  return z;
}

// ffmpeg's picture of the scene through row k's window, moved dx pixels
// sideways: the window cropped from the sensor's whole 1920 x 1088 output
// (the scene's own size), scaled to the coded 1920 x 1088 and shown as its
// top 1080 lines.
std::string row_reference(int k, int dx = 0) {
  const sensor_zoom_row& r = g_rows[static_cast<std::size_t>(k)];
  // The output is centred on the array: its rows' windows sit half the
  // difference further in.
  const int x = (1920 - r.sensor_out_width) / 2 + r.window_x + dx, y = (1088 - r.sensor_out_height) / 2 + r.window_y;
  return "crop=" + std::to_string(r.window_width) + ":" + std::to_string(r.window_height) + ":" + std::to_string(x) +
         ":" + std::to_string(y) + ":exact=1,scale=1920:1088:flags=bilinear,crop=1920:1080:0:0";
}

// PSNR (dB, all three planes) of the last of the decoded frames against
// the scene through `filter`.
double last_frame_psnr(const std::string& decoded, const std::string& scene, const std::string& filter,
                       std::size_t* frames) {
  const std::string ref = tsup::temp_path("dzoom_scene.ref");
  rectest::tool("ffmpeg -v error -y -i " + scene + " -vf " + filter + " -pix_fmt yuv420p -f rawvideo " + ref);
  const std::string lines = rectest::tool(tsup::python3() + " " + IMAGE_TEST_TOOLS + "/scene_psnr.py " + decoded +
                                          " " + ref + " 1920 1080");
  std::remove(ref.c_str());
  std::istringstream in(lines);
  long code = 0;
  double db = -1;
  *frames = 0;
  for (double d; in >> code >> d; ++*frames) db = d;
  return db;
}

}  // namespace

// After forty one-step zooms the clip shows the scene through row 40's
// window: its last frame is within 30 dB PSNR of ffmpeg's crop of the
// scene to that window, scaled to the clip's size, and not of the crop to
// row 39's.
TEST(DzoomBoard, AfterFortyZoomsTheClipsLastFrameIsTheSceneThroughRowFortysWindow) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("mcopy");
  tsup::require_tool(tsup::python3());
  // A detailed still scene the size of the sensor's array.
  const std::string scene = tsup::temp_path("dzoom_scene.y4m");
  rectest::tool("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1088:rate=30 -frames:v 1 -pix_fmt yuv420p " +
                scene);
  const ZoomedClip z = zoomed_clip(scene, 10);
  ASSERT_EQ(z.r.error, "") << z.r.run.console;
  ASSERT_EQ(z.ins.size(), 40u);
  for (int k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(z.ins[static_cast<std::size_t>(k - 1)].answer, 0);
    ASSERT_GE(z.ins[static_cast<std::size_t>(k - 1)].vdsp_at_end, 0) << "no end message";
  }
  EXPECT_EQ(z.r.frames, 10u);
  const std::string decoded = tsup::temp_path("dzoom_scene.dec");
  rectest::tool("ffmpeg -v error -xerror -y -i " + z.h264 + " -pix_fmt yuv420p -f rawvideo " + decoded);
  std::size_t frames = 0;
  const double at40 = last_frame_psnr(decoded, scene, row_reference(40), &frames);
  EXPECT_EQ(frames, 10u);
  EXPECT_GE(at40, 30.0) << "row 40's window";
  const double at39 = last_frame_psnr(decoded, scene, row_reference(39), &frames);
  EXPECT_LT(at39, 30.0) << "row 39's window is another picture";
  // Row 40's window two pixels to either side is still above 30 dB: the
  // frame matches the window itself better than either.
  for (int dx : {-2, 2}) {
    const double moved = last_frame_psnr(decoded, scene, row_reference(40, dx), &frames);
    EXPECT_GT(at40, moved + 6.0) << "row 40's window moved " << dx << " pixels: " << moved << " dB";
  }
  for (const std::string& f : {scene, decoded, z.h264}) std::remove(f.c_str());
}

namespace {

// ---- pools after zooms, captures and detections

// Waits (at most 5 s) for the recorder's preview.
bool recorder_in_preview() {
  for (int ms = 0; ms < 5000; ms += 10) {
    if (rec_av_ctx(0) != nullptr && rec_av_ctx(0)->state == REC_PREVIEW) return true;
    dly_tsk(10);
  }
  return false;
}

// One round: nine one-step zoom-ins and a zoom-out of nine steps (back to
// row 0), the four file captures (0xb6000813 to 0xb6000816) and one
// bad-pixel detection of one capture (rule 2, no files), each from the
// recorder's preview. The failures, or empty.
std::string round_of_work(int round) {
  std::string bad;
  const std::string tag = "round " + std::to_string(round) + ": ";
  for (int k = 1; k <= 10; ++k) {
    if (!zoom_allowed())
      bad += tag + "no zoom allowed (state " + std::to_string(img_ctx.pipeline_state) + "/" +
             std::to_string(img_ctx.pipeline_substate) + ", step " + std::to_string(img_ctx.step_counter) + "); ";
    const Zoom z = k < 10 ? zoom(0, 1, 1) : zoom(1, 3, 9);
    if (z.answer != 0 || z.vdsp_at_end < 0) bad += tag + "zoom " + std::to_string(k) + " did not end; ";
    // The window of row 9 after the ins, of row 0 after the out.
    sensor_status_t st{};
    sensor_get_status(&st);
    const int want = k < 10 ? k : 0;
    if (st.window_table == nullptr) {
      bad += tag + "no zoom table; ";
    } else if (k >= 9) {
      const sensor_zoom_row& w = st.window_table[want];
      if (!(vin_window() == Window{w.window_x, w.window_y, static_cast<UH>(w.window_x + w.window_width - 1),
                                   static_cast<UH>(w.window_y + w.window_height - 1)}))
        bad += tag + "not at row " + std::to_string(want) + " after zoom " + std::to_string(k) + "; ";
    }
  }
  for (UW cmd : {0xb6000813u, 0xb6000814u, 0xb6000815u, 0xb6000816u}) {
    // Each capture from the preview, as the application takes them.
    if (!recorder_in_preview()) bad += tag + "no preview before " + hex(cmd) + "; ";
    if (mw_simgmgr_cmd(cmd, 0, 0) != 0) bad += tag + "capture " + hex(cmd) + " failed; ";
  }
  if (!recorder_in_preview()) bad += tag + "no preview before the detection; ";
  UB rec[17] = {1, 2, 0, 0, 0, 0, 44, 1, 44, 1, 0, 64, 0, 64, 0, 0, 0};
  if (img_bad_pixel_detect(0, rec) < 0) bad += tag + "the detection failed; ";
  return bad;
}

}  // namespace

// From the recorder's preview with the display on, five rounds of ten
// zooms, four captures to files and a bad-pixel detection: fifty zooms,
// twenty captures and five detections. Pools 1, 2 and the IAV pool after
// each round are as after the first.
TEST(DzoomBoard, PoolsAfterFiftyZoomsTwentyCapturesAndFiveDetectionsAreAsAfterTheFirst) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("pools_board", "POOLCARD");
  std::vector<Pools> after;
  std::vector<std::string> failures;
  // A fresh image side: the runs before this one left their zoom behind.
  imgr_reset();
  fwh::Run r = capboard::on_board(img, capboard::grey, false, [&] {
    ASSERT_EQ(vlta_img_select_video_source(5, 0), 0);
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(AMP_config(1, 0x30000000u), 0);
    dcfcard::hmi_until(REC_PREVIEW, 10000);
    capboard::expose_whole_frame();
    ASSERT_TRUE(storage_settled());
    std::uint32_t m = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) {
    }
    for (int round = 1; round <= 5; ++round) {
      failures.push_back(round_of_work(round));
      dly_tsk(200);
      after.push_back(pools());
    }
    EXPECT_EQ(AMP_config(0, 0x30000000u), 0);
  });
  // The driver's own zoom tables for the runs after this one.
  sensor_reset_driver();
  ASSERT_TRUE(r.body_finished) << r.detail << capboard::tail(r.console);
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  ASSERT_EQ(after.size(), 5u);
  for (std::size_t k = 1; k < after.size(); ++k)
    EXPECT_EQ(after[k], after[0]) << "round " << k + 1 << ": heap " << after[0].heap << " -> " << after[k].heap
                                  << ", non-heap " << after[0].nonheap << " -> " << after[k].nonheap << ", iav "
                                  << after[0].iav << " -> " << after[k].iav;
  std::size_t files = 0;
  for (const std::string& f : dcfcard::card_files(img, "DCIM"))
    if (f.back() != '/') ++files;
  EXPECT_EQ(files, 5u * (5 + 5 + 1 + 1)) << "each round's captures on the card";
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}
