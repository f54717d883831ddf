// Digital zoom: the request and its guards, the four step jobs that move
// the sensor window a step at a time with their frame delays, the per-frame
// zoom step, the 3A hold while the window moves and its recovery, the stop,
// and the status and zoom-table accessors.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "dsp/iav.h"
#include "dsp/mode_api.h"
#include "dsp/transport.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_dzoom.h"
#include "flash_layout.h"
#include "image/img_stat.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "sys/hmi.h"
#include "sys/printk.h"
#include "sys/vin.h"

namespace {

constexpr UW kZoomEnded = 0x40080006u;
constexpr ATR kFlagAttr = TA_WMUL | TA_CLR;

// Frames to wait before a job's next step, by (class changed at the
// previous step, changed at this step) and the speed index.
constexpr UB kDelay[4][5] = {{0, 1, 2, 3, 4}, {0, 0, 0, 2, 2}, {2, 3, 4, 5, 6}, {2, 2, 2, 3, 4}};

// The sensor kinds whose modes zoom (the sensor-kind byte of the mode
// configuration).
constexpr std::array<UB, 15> kZoomKinds = {4, 6, 7, 8, 11, 13, 16, 17, 18, 23, 27, 28, 31, 32, 33};

struct Job {
  UB state = 0;  // 0 idle, 1 stepping, 2 finished
  UH pos = 0;
  bool installed = false;
  bool running = false;
};

struct Zoom {
  UB active = 0, moving = 0, dir = 0;
  UH step = 1;
  // A commanded zoom (the held key) walks one row per job step, so that it
  // moves at the speed table's pace and a release stops it where it is; the
  // zoom's own moves (reset, goto, init) go by the steps requested.
  bool one_row = false;
  UB held = 0;
  H cur = 0, target = 0;
  UH frames = 0;
  std::array<Job, 4> jobs{};
  UB in_progress = 0, recovery_armed = 0;
};

struct Manager {
  UH max_step = SENSOR_ZOOM_STEPS - 1, min_step = 0;
  UB lens_min = 0, lens_min_en = 0, last_steps = 0;
  UB first_step = 0, busy = 0, stop_mark = 0, reset_mark = 0;
  UB kind = 0;
  const sensor_zoom_row* table = nullptr;
  std::array<UB, 4> prev_change{}, wait{};
  H flag = 0;
  UB bin_scale = 1, mode_binning = 0;
  UH zoom_factor = 0;
  UB speed = 1;
  UW recovery_mark = 0;
  UH position = 0;
  UB extra_kind = 0;
  UB apply = 0, map_index = 0;
  const sensor_zoom_row* alt_table = nullptr;
  UW ref[2] = {};  // the two words of the last request taken
};

Zoom g_zoom;
Manager g_mgr;

bool zoom_kind(UB k) { return std::find(kZoomKinds.begin(), kZoomKinds.end(), k) != kZoomKinds.end(); }

const sensor_zoom_row* row(int pos) {
  if (g_mgr.table == nullptr || pos < 0 || pos >= SENSOR_ZOOM_STEPS) return nullptr;
  return &g_mgr.table[pos];
}

UH status_position() { return g_zoom.moving != 0 ? g_zoom.jobs[0].pos : static_cast<UH>(g_zoom.cur); }

void set_stat_enables(UB aaa, UB three) {
  for (int k = 0; k < 3; ++k) img_ctx.stat_enables[k] = aaa;
  img_ctx.stat_enables[3] = three;
  img_ctx.aaa_any_enabled = aaa;
}

// The work of each job slot for its new position.
void job_work(int slot, int old_pos, int new_pos, bool changed, bool finish) {
  const sensor_zoom_row* r = row(new_pos);
  const sensor_zoom_row* o = row(old_pos);
  if (r == nullptr || o == nullptr) return;
  switch (slot) {
    case 0:
      // The recorder reads (pipeline, value).
      mw_recorder_cmd(0xba002046u, 0, static_cast<VP_INT>(sensor_interface_kind(r->binning)));
      if (g_mgr.first_step == 0) {
        const int shift = g_mgr.mode_binning - o->binning;
        // Below 0 is no binning at all: factor 1.
        g_mgr.bin_scale = static_cast<UB>(shift > 0 ? 1 << shift : 1);
        g_mgr.first_step = 1;
      }
      if (changed) iav_window_change(2);
      sensor_set_zoom_step(new_pos, g_zoom.dir);
      g_mgr.extra_kind = static_cast<UB>(sensor_extra_regs_kind());
      dzoom_update_tiles(static_cast<UH>(new_pos));
      mw_recorder_cmd(0xba000005u, static_cast<VP_INT>(0xba00800cu), 0);
      mw_recorder_cmd(0xba00202fu, 0, 0);
      img_unpack_bad_pixel_map(img_ctx.pipeline_state);
      break;
    case 2:
      vin_set_window(r->window_x, r->window_y, r->window_x + r->window_width - 1u,
                     r->window_y + r->window_height - 1u);
      if (changed) sensor_set_binning(new_pos);
      break;
    case 3:
      if (changed) {
        sensor_reapply_shutter();
        sensor_cmd(0x30002u);
      }
      if (finish) {
        g_zoom.recovery_armed = 1;
        g_zoom.step = 1;
        g_mgr.busy = 0;
        g_mgr.reset_mark = 0;
        if (new_pos == 0) mw_recorder_cmd(0xba000005u, static_cast<VP_INT>(0xba00800bu), 0);
      }
      break;
    default: break;
  }
}

void job_op(int slot) {
  Job& j = g_zoom.jobs[static_cast<std::size_t>(slot)];
  UB& wait = g_mgr.wait[static_cast<std::size_t>(slot)];
  if (wait > 0) {
    --wait;
    return;
  }
  if (j.state == 2) return;
  const int old_pos = j.pos;
  const int stride = g_zoom.one_row ? 1 : g_zoom.step;
  int new_pos = g_zoom.dir == 0 ? old_pos + stride : old_pos - stride;
  bool finish = false;
  if ((g_zoom.dir == 0 && new_pos >= g_zoom.target) || (g_zoom.dir != 0 && new_pos <= g_zoom.target)) {
    new_pos = g_zoom.target;
    finish = true;
  }
  const sensor_zoom_row* o = row(old_pos);
  const sensor_zoom_row* n = row(new_pos);
  const bool changed = o != nullptr && n != nullptr && o->reg_column != n->reg_column;
  job_work(slot, old_pos, new_pos, changed, finish);
  UB& prev = g_mgr.prev_change[static_cast<std::size_t>(slot)];
  wait = static_cast<UB>(dzoom_delay(prev, changed ? 1 : 0));
  prev = changed ? 1 : 0;
  j.pos = static_cast<UH>(new_pos);
  j.state = finish ? 2 : 1;
  if (finish) prev = 0, wait = 0;
}

void take_table(const sensor_zoom_row* t) {
  g_mgr.table = t;
  // Steps go only as far as the table's filled rows.
  int last = -1;
  for (int i = 0; t != nullptr && i < SENSOR_ZOOM_STEPS; ++i)
    if (t[i].reg_column != 0) last = i;
  g_mgr.max_step = static_cast<UH>(std::max(last, 0));
  if (t != nullptr && t[0].reg_column == 0) g_mgr.table = nullptr;
}

// Kinds whose zoom tables are kept as the alternate table.
constexpr std::array<UB, 14> kAltKinds = {6, 7, 8, 0x0b, 0x0d, 0x10, 0x11, 0x12, 0x17, 0x1b, 0x1c, 0x1f, 0x20, 0x21};

constexpr int kDspEncode = 0;
constexpr UH kMoveSpeed = 3;
constexpr RELTIM kSettleMs = 100;

// Outside encoding the window moves at once: the sensor starts again at
// step 0 in its mode and the pipeline is set up afresh. A sensor that
// refuses the start (no mode running, or a mode it cannot start) stops the
// restart: the sensor's zoom step and the window slots of its mode
// configuration go back to what they were (setting step 0 rewrote every
// mode's slot, and a mode with no row at the kept step would otherwise keep
// step 0's window), so the zoom, the sensor and the pipeline stay as they
// were, and -1.
int restart_at_zero() {
  const int kept_step = sensor_get_zoom_step();
  sensor_mode_cfg kept_cfg{};
  const bool cfg_kept = sensor_get_mode_config(&kept_cfg) == 0;
  sensor_set_zoom_step(0, 0);
  sensor_status_t st{};
  sensor_get_status(&st);
  if (sensor_init(st.mode) != 0) {
    sensor_set_zoom_step(kept_step, g_zoom.dir);
    if (cfg_kept) sensor_set_mode_config(&kept_cfg);
    printk("img_dzoom: sensor restart in mode %d refused", static_cast<int>(st.mode));
    return -1;
  }
  g_zoom.cur = g_zoom.target = 0;
  dzoom_jobs_reset();
  img_pipeline_mode_setup();
  mw_recorder_cmd(0xba00200bu, 0, 0);
  return 0;
}

int take_request(const UB* rec8, bool one_row);

void request_move(UB dir, UW steps) {
  const UB rec[8] = {dir,
                     0,
                     static_cast<UB>(kMoveSpeed),
                     static_cast<UB>(kMoveSpeed >> 8),
                     static_cast<UB>(steps),
                     static_cast<UB>(steps >> 8),
                     static_cast<UB>(steps >> 16),
                     static_cast<UB>(steps >> 24)};
  take_request(rec, false);
}

}  // namespace

int img_dzoom_load_tables(void) {
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  sensor_status_t st{};
  sensor_get_status(&st);
  // The mode's table, its last step and its binning go together: the zoom
  // walks the table of the mode the sensor runs in now.
  take_table(st.window_table);
  g_mgr.mode_binning = st.binning;
  if (std::find(kAltKinds.begin(), kAltKinds.end(), cfg.cfg1) != kAltKinds.end()) {
    g_mgr.alt_table = st.window_table;
    g_mgr.extra_kind = static_cast<UB>(sensor_extra_regs_kind());
    if (g_mgr.apply != 0) dzoom_update_tiles(g_mgr.position);
  } else {
    g_mgr.extra_kind = cfg.cfg6;
  }
  g_mgr.map_index = st.window_table != nullptr ? st.window_table[0].binning : 0;
  return 0;
}

int img_dzoom_reset(void) {
  if (iav_get_dsp_op_mode() != kDspEncode) return restart_at_zero();
  if (g_zoom.cur == 0 || g_mgr.reset_mark != 0) return 0;
  sensor_zoom_set set{};
  sensor_get_zoom_tables(&set);
  g_mgr.busy = 1;
  // Marked before the request: a zoom that ends within the settling wait
  // clears the mark, and a later reset is heard again.
  g_mgr.reset_mark = 1;
  request_move(1, static_cast<UH>(set.max_step_a));
  dly_tsk(kSettleMs);
  return 0;
}

int img_dzoom_goto(int step, int apply) {
  if (step < 0 || step >= SENSOR_ZOOM_STEPS) return -1;
  g_mgr.position = static_cast<UH>(step);
  g_mgr.apply = static_cast<UB>(apply == 1 ? 1 : 0);
  if (apply != 1) return 0;
  if (iav_get_dsp_op_mode() != kDspEncode) return restart_at_zero();
  if (step == g_zoom.cur || g_mgr.reset_mark != 0) return 0;
  g_mgr.busy = 1;
  const UB dir = step < g_zoom.cur ? 1 : 0;
  request_move(dir, static_cast<UW>(std::abs(step - g_zoom.cur)));
  dly_tsk(kSettleMs);
  return 0;
}

int img_dzoom_init(int steps) {
  img_dzoom_load_tables();
  request_move(0, g_zoom.cur != 0 ? 1u : static_cast<UW>(std::max(steps, 0)));
  dly_tsk(kSettleMs);
  return 0;
}

int dzoom_delay(int prev, int now) {
  const int k = prev == 0 && now == 0 ? 0 : prev == 0 && now == 1 ? 1 : prev == 1 && now == 0 ? 2 : 3;
  return kDelay[k][std::min<UB>(g_mgr.speed, 4)];
}

int dzoom_update_tiles(UH pos) {
  const sensor_zoom_row* r = row(pos);
  const sensor_zoom_row* r0 = row(0);
  if (r == nullptr || r0 == nullptr) return -1;
  return img_auto_set_tiles(r->window_width, r->window_height, r0->window_width, r0->window_height);
}

int dzoom_jobs_reset(void) {
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  g_mgr.kind = cfg.cfg1;
  sensor_status_t st{};
  sensor_get_status(&st);
  take_table(st.window_table);
  g_mgr.mode_binning = st.binning;
  for (Job& j : g_zoom.jobs) j = Job{};
  g_mgr.prev_change.fill(0);
  g_mgr.wait.fill(0);
  g_zoom.step = 1;
  g_zoom.frames = 0;
  if (const sensor_zoom_row* r = row(g_zoom.cur)) g_mgr.zoom_factor = r->zoom_x1000;
  if (zoom_kind(g_mgr.kind))
    for (Job& j : g_zoom.jobs) j.installed = true;
  if (g_mgr.flag <= 0) {
    T_CFLG f{kFlagAttr, 1};
    const ER_ID id = acre_flg(&f);
    g_mgr.flag = static_cast<H>(id > 0 ? id : 0);
  }
  return 0;
}

int img_dzoom_guard(void) {
  img_slowshutter_state_t ss{};
  img_get_slowshutter_state(&ss);
  if (ss.change_done != 1) {
    printk("Not allow dzoom in slowshutter changing");
    return -1;
  }
  const UB a = img_ctx.pipeline_state, b = img_ctx.pipeline_substate;
  if (a == 2 || a == 4 || b == 2 || b == 4) {
    printk("Not allow dzoom in capturing");
    return -1;
  }
  if (img_ctx.step_counter < 6) {
    printk("Not allow dzoom right after mode switch");
    return -1;
  }
  return 0;
}

namespace {

int take_request(const UB* rec8, bool one_row) {
  if (rec8 == nullptr) return -1;
  if (g_zoom.in_progress != 0) return 0;
  g_zoom.one_row = one_row;
  g_mgr.ref[0] = flash_le::get32(rec8);
  g_mgr.ref[1] = flash_le::get32(rec8 + 4);
  const UB dir = rec8[0] != 0 ? 1 : 0;
  const UH speed = flash_le::get16(rec8 + 2);
  const UW steps = flash_le::get32(rec8 + 4);
  g_zoom.active = 1;
  g_zoom.held = 1;
  g_zoom.dir = dir;
  const int n = static_cast<UH>(steps);
  int target = 0;
  if (dir == 0) {
    target = std::min<int>(g_zoom.cur + n, g_mgr.max_step);
  } else {
    const int lo = g_mgr.lens_min_en != 0 ? g_mgr.lens_min : g_mgr.min_step;
    target = std::max<int>(g_zoom.cur - n, lo);
  }
  // A mode without zoom rows (or jobs) has nowhere to move: a move no job
  // would ever end would hold the statistics off for good.
  if (!zoom_kind(g_mgr.kind) || g_mgr.table == nullptr) target = g_zoom.cur;
  g_zoom.target = static_cast<H>(target);
  g_zoom.step = static_cast<UH>(std::max(1, n));
  g_mgr.last_steps = static_cast<UB>(steps);
  if (target != g_zoom.cur) {
    g_zoom.in_progress = 1;
    if (g_zoom.cur == 0) mw_recorder_cmd(0xba000005u, static_cast<VP_INT>(0xba00800cu), 0);
    for (Job& j : g_zoom.jobs) {
      j.state = 0;
      j.pos = static_cast<UH>(g_zoom.cur);
      j.running = false;
    }
    g_mgr.prev_change.fill(0);
    g_mgr.wait.fill(0);
    g_zoom.frames = 0;
    g_zoom.moving = 1;
    if (g_mgr.flag > 0) clr_flg(g_mgr.flag, ~FLGPTN{1});
    set_stat_enables(0, 1);
    printk("3A Disable");
  }
  const int idx = static_cast<int>(speed) - 1;
  g_mgr.speed = static_cast<UB>(idx < 0 || idx > 4 ? 2 : idx);
  return 0;
}

}  // namespace

int img_dzoom_request(const UB* rec8) { return take_request(rec8, true); }

int img_dzoom_stop(void) {
  if (g_zoom.in_progress == 0 || g_mgr.stop_mark != 0) return 0;
  if (g_mgr.busy == 0) {
    const int pos = status_position();
    int t = pos;
    if (g_zoom.dir == 0 && pos + 1 > g_mgr.max_step) t = g_mgr.max_step;
    if (g_zoom.dir != 0 && pos - 1 < 0) t = 0;
    g_zoom.target = static_cast<H>(t);
  }
  g_mgr.stop_mark = 1;
  if (g_mgr.flag > 0) clr_flg(g_mgr.flag, ~FLGPTN{1});
  return 0;
}

int img_dzoom_wait_end(void) {
  if (g_zoom.in_progress == 0 || g_mgr.flag <= 0) return 0;
  FLGPTN got = 0;
  return twai_flg(g_mgr.flag, 1, TWF_ORW, &got, IMG_DZOOM_STOP_WAIT_MS) == E_OK ? 0 : -1;
}

int img_dzoom_step(void) {
  if (!zoom_kind(g_mgr.kind) || g_mgr.table == nullptr) {
    // The rows went away under a move (a mode switch): the move ends where
    // the sensor's step is (job 0's position, not the target it never
    // reached), its marks are cleared as a finished move clears them, and
    // the recovery gives the statistics back.
    if (g_zoom.moving != 0) {
      g_zoom.moving = 0;
      g_zoom.cur = g_zoom.target = static_cast<H>(g_zoom.jobs[0].pos);
      g_zoom.step = 1;
      g_zoom.recovery_armed = 1;
      g_mgr.busy = 0;
      g_mgr.reset_mark = 0;
    }
    return 0;
  }
  dly_tsk(2);
  if (g_zoom.active != 0 && g_zoom.moving != 0) ++g_zoom.frames;
  if (g_zoom.moving == 0) return 0;
  bool any = false;
  for (int k = 0; k < 4; ++k) {
    Job& j = g_zoom.jobs[static_cast<std::size_t>(k)];
    if (!j.installed) continue;
    if (!j.running) {
      if (j.state != 2) {
        // One more job joins per frame.
        j.running = true;
        any = true;
        break;
      }
      continue;
    }
    job_op(k);
    if (j.state == 2) j.running = false;
    else any = true;
  }
  g_zoom.cur = g_zoom.target;
  bool left = any;
  for (const Job& j : g_zoom.jobs) left = left || (j.installed && j.state != 2);
  if (!left) {
    g_zoom.moving = 0;
    dzoom_update_tiles(static_cast<UH>(g_zoom.cur));
    g_mgr.busy = 0;
  }
  return 0;
}

int img_3a_recovery(void) {
  if (g_zoom.held == 0 || g_zoom.moving != 0) return 0;
  if (g_zoom.recovery_armed != 0) {
    g_zoom.recovery_armed = 0;
    g_mgr.recovery_mark = iav_vdsp_isr_count();
  }
  if (iav_vdsp_isr_count() < g_mgr.recovery_mark + 3) return 0;
  set_stat_enables(1, 1);
  printk("3A Recovery");
  hmi_send_msg(kZoomEnded);
  g_zoom.in_progress = 0;
  g_zoom.held = 0;
  g_zoom.active = 0;
  if (g_mgr.flag > 0) set_flg(g_mgr.flag, 1);
  g_mgr.stop_mark = 0;
  return 0;
}

void img_dzoom_frame(void) {
  img_dzoom_step();
  img_3a_recovery();
  preflash_step();
}

int img_get_dzoom_status(UB* out) {
  if (out == nullptr) return -1;
  const UH pos = status_position();
  out[0] = g_zoom.active;
  out[1] = g_zoom.in_progress;
  out[2] = static_cast<UB>(pos);
  out[3] = static_cast<UB>(pos >> 8);
  return 0;
}

int img_get_mode_ref(UB* out8) {
  if (out8 == nullptr) return -1;
  flash_le::put32(out8, g_mgr.ref[0]);
  flash_le::put32(out8 + 4, g_mgr.ref[1]);
  return 0;
}

int img_get_dzoom_ratio(UW* out) {
  const sensor_zoom_row* r0 = row(0);
  const sensor_zoom_row* r = row(g_zoom.cur);
  if (out == nullptr || r0 == nullptr || r == nullptr || r->window_width == 0) return -1;
  const UW w0 = r0->window_width, w = r->window_width;
  const UB b0 = r0->binning, b = r->binning;
  if (b0 == b) *out = w0 * 1000u / w;
  else if (b0 == 1 && b == 0) *out = w0 * 2000u / w;
  else if (b0 == 0 && b == 1) *out = w0 * 1000u / (2u * w);
  return 0;
}

namespace {

// The zoom table a mode reads: the still entry for 4, the video table for
// 1 and 5, none for the others.
const sensor_zoom_row* table_of_mode(int mode) {
  if (mode == 1 || mode == 5) return g_mgr.table;
  if (mode != 4) return nullptr;
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  sensor_zoom_set set{};
  sensor_get_zoom_tables(&set);
  return set.table[cfg.still_cfg == 1 ? SENSOR_ZOOM_STILL_SECOND : SENSOR_ZOOM_STILL_FIRST];
}

const sensor_zoom_row* current_row_of_mode(int mode) {
  const sensor_zoom_row* t = table_of_mode(mode);
  if (t == nullptr || g_zoom.cur < 0 || g_zoom.cur >= SENSOR_ZOOM_STEPS) return nullptr;
  return &t[g_zoom.cur];
}

}  // namespace

int img_get_dzoom_step_value(int mode, UB* out) {
  const sensor_zoom_row* r = current_row_of_mode(mode);
  if (out == nullptr || r == nullptr) return -1;
  *out = r->one;
  return 0;
}

int img_get_dzoom_sizes(int mode, int index, UH* a, UH* b, UH* c, UH* d) {
  const sensor_zoom_row* t = table_of_mode(mode);
  if (t == nullptr || index < 0 || index >= SENSOR_ZOOM_STEPS || a == nullptr || b == nullptr || c == nullptr ||
      d == nullptr)
    return -1;
  *a = t[index].window_x, *b = t[index].window_y, *c = t[index].window_width, *d = t[index].window_height;
  return 0;
}

int img_get_dzoom_window(int mode, UH* x, UH* y, UH* w, UH* h) {
  if (x == nullptr || y == nullptr || w == nullptr || h == nullptr) return -1;
  *x = *y = *w = *h = 0;
  const sensor_zoom_row* r = current_row_of_mode(mode);
  if (r == nullptr) return 0;
  *x = r->sensor_x_start, *y = r->sensor_y_start, *w = r->sensor_out_width, *h = r->sensor_out_height;
  return 0;
}

int img_get_dzoom_row(int mode, UB* out) {
  const sensor_zoom_row* r = current_row_of_mode(mode);
  if (out == nullptr || r == nullptr) return -1;
  const auto put = [out](int at, UH v) {
    out[at] = static_cast<UB>(v);
    out[at + 1] = static_cast<UB>(v >> 8);
  };
  put(0, r->zoom_x1000);
  put(2, r->window_width);
  put(4, r->window_height);
  put(6, r->window_x);
  put(8, r->window_y);
  out[10] = r->one;
  put(11, r->sensor_x_start);
  put(13, r->sensor_y_start);
  put(15, r->sensor_out_width);
  put(17, r->sensor_out_height);
  put(19, r->hts);
  put(21, r->vts);
  out[23] = r->binning;
  out[24] = r->six;
  out[25] = r->reg_column;
  return 0;
}

int img_get_dzoom_crop(int mode, UB* out) {
  if (out == nullptr || (mode != 4 && mode != 1 && mode != 5)) return -1;
  const sensor_zoom_row* table = table_of_mode(mode);
  int pos = g_zoom.cur;
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  if (mode == 4 && sensor_cmd(0x10002u) == 1) pos = sensor_get_zoom_step();
  if (table == nullptr || pos < 0 || pos >= SENSOR_ZOOM_STEPS) return -1;
  const sensor_zoom_row& r = table[pos];
  UH x = r.sensor_x_start, y = r.sensor_y_start, w = r.sensor_out_width, h = r.sensor_out_height;
  if (mode == 4 && w == 0 && h == 0) {
    sensor_mode_info cal{};
    sensor_get_mode_info(0, &cal);
    w = static_cast<UH>(cal.window_width);
    h = static_cast<UH>(cal.window_height);
  } else if (mode != 4 && (cfg.cfg1 == 4 || cfg.cfg1 == 7)) {
    // Centred on the 2592 x 1944 array, on even sites.
    const int cx = (2592 - w) / 2 + 16, cy = (1944 - h) / 2 + 54;
    x = static_cast<UH>((cx + 1) & ~1);
    y = static_cast<UH>((cy + 1) & ~1);
  }
  out[0] = r.binning;
  const UH words[8] = {x, y, w, h, r.window_x, r.window_y, r.window_width, r.window_height};
  for (int i = 0; i < 8; ++i) {
    out[1 + 2 * i] = static_cast<UB>(words[i]);
    out[2 + 2 * i] = static_cast<UB>(words[i] >> 8);
  }
  return 0;
}

void img_dzoom_get_state(img_dzoom_state_t* out) {
  if (out == nullptr) return;
  out->active = g_zoom.active;
  out->moving = g_zoom.moving;
  out->held = g_zoom.held;
  out->in_progress = g_zoom.in_progress;
  out->cur = g_zoom.cur;
  out->target = g_zoom.target;
  out->speed = g_mgr.speed;
  out->flag = g_mgr.flag;
}

void img_dzoom_reset_state(void) {
  g_zoom = Zoom{};
  g_mgr = Manager{};
}
