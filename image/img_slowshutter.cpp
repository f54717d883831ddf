// Slow shutter: the frame rate halves in steps to lengthen the exposure. A
// request is checked against the sensor's base rate and the recorder hears
// the divider on the next frame; the sensor's frame length changes at the
// frame its kind needs, and the change ends six frames after the request.
#include <algorithm>
#include <cstring>

#include "dsp/transport.h"
#include "image/img_aaa.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/registry.h"
#include "sys/printk.h"

namespace {

struct Request {
  UB active = 0, mode = 1, target = 60, prev = 1, divider = 1;
  UB start_pending = 0, in_progress = 0, gain_pending = 0, next = 0, done = 1;
  UH gain = 0;
  UW mark = 0;
};
struct Frame {
  UB rate = 0;  // in force; 0 until the first request: the sensor's rate
  UB level = 0, kind = 0, line_change = 0;
  UH count = 0, code = 0;
};
Request g_req;
Frame g_frame;

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<UW>(t.ltime);
}

bool dzoom_busy() {
  UB st[4] = {};
  img_get_dzoom_status(st);
  return st[1] != 0;
}

// The divider of a target on a base rate; 0 for a rate the base lacks, -1
// for a base without a table (divider unchanged).
int divider_of(int base, int target) {
  struct Row {
    int base;
    int rates[6];
    int dividers[6];
  };
  static constexpr Row kRows[] = {{60, {60, 30, 15, 8, 4, 0}, {1, 2, 4, 8, 16, 0}},
                                  {30, {60, 30, 15, 8, 4, 0}, {1, 1, 2, 4, 8, 0}},
                                  {50, {50, 25, 12, 6, 3, 0}, {1, 2, 4, 8, 16, 0}},
                                  {25, {50, 25, 12, 6, 3, 0}, {1, 1, 2, 4, 8, 0}}};
  for (const Row& r : kRows) {
    if (r.base != base) continue;
    for (int i = 0; i < 6 && r.rates[i] != 0; ++i)
      if (r.rates[i] == target) return r.dividers[i];
    return 0;
  }
  return -1;
}

int reprogram_frame() {
  if (g_frame.kind == 0x0b) return 3;
  if (g_frame.line_change != 0) return g_req.target < g_req.prev ? 3 : 4;
  return g_frame.kind == 0x11 ? 4 : 2;
}

}  // namespace

int img_set_slowshutter(int mode, int rate) {
  sensor_status_t st{};
  sensor_get_status(&st);
  if (st.mode == 8 || st.mode == 9 || st.mode == 18) return -1;
  const UB in_force = g_frame.rate != 0 ? g_frame.rate : static_cast<UB>(st.cur_fps);
  if (rate == in_force) return 1;
  if (dzoom_busy()) {
    printk("Not allow slowshutter in dzoom changing");
    return 1;
  }
  printk("----- Enering img_set_slowshutter T:%d FR:%d to %d-----", static_cast<int>(now_ms()), in_force, rate);
  if (g_req.in_progress != 0) {
    g_req.next = static_cast<UB>(rate);
    printk("----- Keep slowshuttter next frame = %d -----", rate);
    printk("----- Leaving img_set_slowshutter TIME:%d -----", static_cast<int>(now_ms()));
    return 1;
  }
  // A rate the base lacks is refused before anything changes.
  const int div = divider_of(st.base_fps, rate);
  if (div == 0) {
    printk("%d Not support the frame rate", st.base_fps);
    return -1;
  }
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  g_frame.kind = cfg.cfg1;
  if (g_req.prev == 1) g_req.prev = in_force;  // the first change starts from the sensor's rate
  g_frame.rate = static_cast<UB>(rate);
  g_req.target = static_cast<UB>(rate);
  g_req.mode = static_cast<UB>(mode);
  g_req.active = g_req.start_pending = g_req.in_progress = 1;
  g_req.done = 0;
  if (div > 0) g_req.divider = static_cast<UB>(div);
  UH ll = 0, fl = 0;
  sensor_frame_rate_div(mode, rate, &ll, &fl);
  const UH cur = st.line_length;
  if (g_frame.kind == 0x1c) ll = cur;
  if (ll == cur) {
    g_frame.line_change = 0;
    const UB k = g_frame.kind;
    g_frame.code = (k == 0x12 || k == 0x17 || k == 0x1b || k == 0x1c || k == 0x20) ? 2 : 3;
  } else {
    g_frame.line_change = 1;
    g_frame.code = rate < g_req.prev ? 4 : 5;
  }
  printk("----- Leaving img_set_slowshutter TIME:%d -----", static_cast<int>(now_ms()));
  return 0;
}

int img_slowshutter_step(void) {
  if (g_req.in_progress == 0) {
    g_frame.count = 0;
    if (g_req.next != 0) {
      const UB next = g_req.next;
      g_req.next = 0;
      img_set_slowshutter(g_req.mode, next);
    }
  } else {
    ++g_frame.count;
  }
  if (g_req.start_pending != 0) {
    g_req.start_pending = 0;
    g_req.mark = iav_vdsp_isr_count();
    g_frame.count = 1;
  }
  if (g_req.in_progress == 0) return 0;
  if (g_frame.count == 1) {
    const UW rec[2] = {g_req.active, g_req.divider};
    mw_recorder_cmd(0xba00202eu, 0, reinterpret_cast<VP_INT>(rec));
  }
  if (g_frame.count == reprogram_frame()) {
    sensor_set_slow_shutter(g_req.mode, g_req.target);
    if (g_frame.line_change != 0) {
      // The shutter information's limit (info14) and step (info5).
      sensor_shutter_info si{};
      sensor_get_shutter_info(&si);
      UH prev = 0;
      sensor_get_shutter_index(&prev);
      sensor_set_shutter(0, si.info14);
      // A shutter already past the limit gains nothing from the longer
      // frame: no level, rather than a wrapped difference.
      const UW d = prev < si.info14 ? static_cast<UW>(si.info14 - prev) : 0u;
      g_frame.level = static_cast<UB>(si.info5 != 0 ? d / si.info5 : 0);
      UH row = 0;
      sensor_get_agc_row(&row);
      sensor_agc_limits lim{};
      sensor_get_agc_range(&lim);
      // Past the gain table the row stops at its ends: the setter refuses
      // row 0 and anything outside min_row..max_row.
      const int want = int{row} - int{g_frame.level} * int{lim.rows_per_doubling};
      sensor_set_agc_row(std::clamp(want, std::max<int>(lim.min_row, 1), int{lim.max_row}));
    }
    g_req.prev = g_req.target;
    if (g_req.gain_pending != 0) {
      sensor_set_agc(g_req.gain);
      g_req.gain_pending = 0;
    }
  }
  if (g_frame.count == 6) {
    g_req.done = 1;
    g_req.in_progress = 0;
    g_req.mark = 0;
  }
  return 0;
}

int img_get_slowshutter_state(img_slowshutter_state_t* out) {
  if (out == nullptr) return -1;
  *out = {g_req.target, g_req.in_progress, g_req.done, 0, g_frame.count, g_frame.code};
  return 0;
}

int img_init_slowshutter(void) {
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  g_frame.kind = cfg.cfg1;
  printk("----- Enering img_init_slowshutter  TIME:%d -----", static_cast<int>(now_ms()));
  sensor_status_t st{};
  sensor_get_status(&st);
  const UB rate = static_cast<UB>(st.cur_fps);
  g_req.active = 0;
  g_req.done = 1;
  g_req.in_progress = 0;
  g_req.start_pending = 0;
  g_frame.rate = rate;
  g_frame.count = 0;
  g_req.target = rate;
  g_req.prev = rate;
  g_req.divider = 1;
  const UW rec[2] = {1, 1};
  mw_recorder_cmd(0xba00202eu, 0, reinterpret_cast<VP_INT>(rec));
  mw_recorder_cmd(0xba00202du, 0, 0);
  printk("----- Leaving img_init_slow_shutter TIME:%d -----", static_cast<int>(now_ms()));
  return 0;
}

void img_slowshutter_set_mode(int mode) {
  g_req.mode = static_cast<UB>(mode);
  img_init_slowshutter();
}

// After the sensor is put back at a rate it ran before, the rate control
// and the recorder's divider follow that rate rather than the mode's own.
void img_slowshutter_resume(int mode) {
  img_slowshutter_set_mode(mode);
  sensor_status_t st{};
  sensor_get_status(&st);
  if (st.cur_fps == st.base_fps) return;
  const int div = divider_of(static_cast<int>(st.base_fps), static_cast<int>(st.cur_fps));
  if (div <= 0) return;
  g_req.active = 1;
  g_req.divider = static_cast<UB>(div);
  const UW rec[2] = {g_req.active, g_req.divider};
  mw_recorder_cmd(0xba00202eu, 0, reinterpret_cast<VP_INT>(rec));
}

UB img_slowshutter_divider(void) { return g_req.divider; }

void img_slowshutter_set_frame(UH count, UH code) {
  g_req.in_progress = count != 0 ? 1 : 0;
  g_frame.count = count;
  g_frame.code = code;
}

void img_slowshutter_reset(void) {
  g_req = Request{};
  g_frame = Frame{};
}
