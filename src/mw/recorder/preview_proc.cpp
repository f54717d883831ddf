// The Preview YUV Processor: at every VDSP interrupt of a video encode it
// hands the current preview picture to up to four registered functions,
// then cleans the cache over it so what they drew reaches the DSP.
#include <array>
#include <cstring>

#include "dsp/iav.h"
#include "mw/deps.h"
#include "mw/pending.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

constexpr std::uint32_t kNoPicture = 0xdeadbeefu;
constexpr std::uint64_t kDramLow = 0xc0000000u, kDramHigh = 0xc8000000u;
// The display state record (display command 0xb700001d): its display width
// and height.
constexpr int kDispRecordBytes = 344;
constexpr int kDispWidth = 16, kDispHeight = 18;

struct Processor {
  std::int16_t task = 0;
  std::int16_t mutex = 0;
  std::uint8_t any_enabled = 0;
  std::array<std::uint8_t, VLTA_PREVIEW_PROC_SLOTS> enabled{};
  std::array<const vlta_preview_proc_fn*, VLTA_PREVIEW_PROC_SLOTS> tables{};
  vlta_preview_frame_t frame{};
};
Processor g;

std::uint16_t get16(const std::uint8_t* b, int off) { return static_cast<std::uint16_t>(b[off] | b[off + 1] << 8); }

// One pass of the task loop: true when the functions ran.
bool pass() {
  if (g.mutex > 0) loc_mtx(g.mutex);
  const bool any = g.any_enabled != 0;
  int waited = 0;
  if (any) waited = AMP_system_cmd(0xb0000024u, 1, 1000);
  if (g.mutex > 0) unl_mtx(g.mutex);
  if (!any) {
    dly_tsk(1000);
    return false;
  }
  if (waited < 0) return false;
  if (iav_get_dsp_op_mode() != ENCODE_MODE || iav_get_encode_op_mode() != VIDEO_MODE) return false;
  std::uint32_t y = 0, uv = 0, pitch = 0;
  iav_get_preview_pic_info(&y, &uv, &pitch);
  // Before the DSP has left a preview picture there is nothing to hand on
  // (and nothing to clean).
  if (y == 0 || y == kNoPicture || uv == 0 || uv == kNoPicture) return false;
  std::array<std::uint8_t, kDispRecordBytes> disp{};
  mw_display_cmd(0xb700001du, 0, reinterpret_cast<VP_INT>(disp.data()));
  g.frame.y_addr = y;
  g.frame.uv_addr = uv;
  g.frame.pitch = pitch;
  g.frame.disp_width = get16(disp.data(), kDispWidth);
  g.frame.disp_height = get16(disp.data(), kDispHeight);
  if (g.mutex > 0) loc_mtx(g.mutex);
  for (std::size_t i = 0; i < g.tables.size(); ++i)
    if (g.enabled[i] == 1 && g.tables[i] != nullptr && g.tables[i][0] != nullptr) g.tables[i][0](&g.frame);
  const std::uint64_t span = 2ull * pitch * g.frame.disp_height;
  if (span != 0 && y >= kDramLow && y < kDramHigh && span <= kDramHigh - y)
    clean_d_cache_region(dram_span(y, static_cast<std::uint32_t>(span)), static_cast<UW>(span));
  if (g.mutex > 0) unl_mtx(g.mutex);
  return true;
}

void task(VP_INT) {
  for (;;) pass();
}

}  // namespace

int vlta_preview_proc_start(void) {
  g = Processor{};
  T_CTSK ct{TA_HLNG | TA_ACT, 0, task, 103, 0x4000, nullptr};
  ER_ID t = acre_tsk(&ct);
  if (t > 0) {
    g.task = static_cast<std::int16_t>(t);
    task_set_name(t, "Preview YUV Processor");
  }
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0)
    printk("G_preview_proc can't create mutex");
  else
    g.mutex = static_cast<std::int16_t>(m);
  return 0;
}

int vlta_preview_proc_register(const void* table) {
  const int r = mw_slot_register(g.tables, static_cast<const vlta_preview_proc_fn*>(table), "vlta_preview_proc_register");
  printk("vlta_preview_proc_register %d %x", r, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(table)));
  return r;
}

int vlta_preview_proc_enable(int slot, int mode) {
  if (slot < 0 || slot >= VLTA_PREVIEW_PROC_SLOTS) return -1;
  if (g.mutex > 0) loc_mtx(g.mutex);
  g.enabled[static_cast<std::size_t>(slot)] = static_cast<std::uint8_t>(mode);
  g.any_enabled = 0;
  for (std::uint8_t e : g.enabled)
    if (e == 1) g.any_enabled = 1;
  if (g.mutex > 0) unl_mtx(g.mutex);
  return 0;
}

int vlta_preview_proc_enabled(int slot) {
  if (slot < 0 || slot >= VLTA_PREVIEW_PROC_SLOTS) return -1;
  return g.enabled[static_cast<std::size_t>(slot)];
}

int vlta_preview_proc_pass(void) { return pass() ? 1 : 0; }

void vlta_preview_proc_reset_for_test(void) { g = Processor{}; }
