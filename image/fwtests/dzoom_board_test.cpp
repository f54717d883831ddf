// Digital zoom on the booted board: the sensor streams 1080p30, the DSP
// shows it, and a task sends the zoom commands through the image manager
// as the application does, each after the last zoom's end message.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "dsp_util.h"
#include "../tests/full_zoom_rows.h"
#include "image/sensor.h"
#include "kernel/itron.h"
#include "mw/kind_ops.h"
#include "mw/registry.h"
#include "record_util.h"
#include "storage/nand.h"
#include "sys/hmi.h"
#include "sys/memmap.h"
#include "sys/vin.h"

namespace {

constexpr UW kZoomEnded = 0x40080006u;

// Mode 0's zoom rows with every step filled.
std::array<sensor_zoom_row, SENSOR_ZOOM_STEPS> g_rows{};

void install_full_rows() {
  sensor_zoom_set set{};
  ASSERT_EQ(sensor_get_zoom_tables(&set), 0);
  for (int k = 0; k <= 40; ++k) g_rows[static_cast<std::size_t>(k)] = full_zoom_row(k);
  set.table[sensor_zoom_entry_of_mode(0)] = g_rows.data();
  ASSERT_EQ(sensor_set_zoom_tables(&set), 0);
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
// the one before, the VDSP count when it came and when the end message
// came (-1 without one in 3 s).
struct Zoom {
  Window moved_to;
  long vdsp_at_move = -1, vdsp_at_end = -1;
  int answer = -1;
};

Zoom zoom(UB dir, UH speed, UW steps) {
  Zoom z;
  const Window before = vin_window();
  const auto rec = request(dir, speed, steps);
  z.answer = mw_simgmgr_cmd(0xb60008a3u, reinterpret_cast<VP_INT>(rec.data()), 0);
  if (z.answer != 0) return z;
  for (int ms = 0; ms < 3000; ++ms) {
    if (z.vdsp_at_move < 0 && !(vin_window() == before)) {
      z.moved_to = vin_window();
      z.vdsp_at_move = static_cast<long>(iav_vdsp_isr_count());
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
  dsprec::Result r;
};

FortyZooms forty_zooms() {
  FortyZooms f;
  std::string img = dsptest::test_card("dzoom40.img");
  dsprec::Source src;
  src.start = [&]() -> std::string {
    install_full_rows();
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
    f.out = zoom(1, 3, 40);
    for (int k = 1; k <= 9; ++k) f.more.push_back(zoom(0, 1, 1));
    f.after_all = pools();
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
// zoom-out goes back to row 0 at its first move and tells the recorder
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
    const long frames = z.vdsp_at_end - z.vdsp_at_move;
    EXPECT_GE(frames, 1 + 3) << "3A recovery three VDSP frames after the job";
    EXPECT_LE(frames, 1 + 3 + 1);
  }
  // One "3A Disable" and one "3A Recovery" a request, alternating.
  std::vector<bool> lines;  // true: disable
  for (std::size_t at = 0;;) {
    const std::size_t d = r.run.console.find("3A Disable", at), v = r.run.console.find("3A Recovery", at);
    if (d == std::string::npos && v == std::string::npos) break;
    lines.push_back(d < v);
    at = std::min(d, v) + 1;
  }
  ASSERT_EQ(lines.size(), 2u * 50);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], i % 2 == 0) << i;
  ASSERT_GE(f.out.vdsp_at_end, 0);
  EXPECT_EQ(f.out.moved_to, f.row0);
  EXPECT_EQ(f.row0, row_window(0));
  EXPECT_NE(std::find(g_params.begin(), g_params.end(), 0xba00800bu), g_params.end()) << hex(g_params.size());
  ASSERT_EQ(f.more.size(), 9u);
  for (int k = 1; k <= 9; ++k) {
    EXPECT_EQ(f.more[static_cast<std::size_t>(k - 1)].moved_to, row_window(k)) << "again row " << k;
  }
  EXPECT_EQ(f.after_all, f.after_first) << "heap " << f.after_first.heap << " -> " << f.after_all.heap
                                        << ", non-heap " << f.after_first.nonheap << " -> " << f.after_all.nonheap
                                        << ", iav " << f.after_first.iav << " -> " << f.after_all.iav;
}

