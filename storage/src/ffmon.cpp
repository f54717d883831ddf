// File-system monitor.
#include "storage/ffmon.h"

#include <algorithm>
#include <iterator>

#include "sys/gsensor.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

constexpr PRI kTaskPri = 16;
constexpr RELTIM kPhaseMs = 5;
// In field order: threshold 1.0, a sample every 5 ms, and at least 300 ms below and 300 ms above.
constexpr ffmon_cfg_t kCardManagerCfg{1.0f, 5, 300, 300};

// Must be static: it holds the queue's storage and the monitor task's stack, which the kernel goes
// on using after ffmon_init returns.
ffmon_ctx_t g_ctx{};
bool g_inited = false;

// Waits without a timeout for one queue word; a failed receive gives 0.
VP_INT take() {
  VP_INT w = 0;
  rcv_dtq(g_ctx.level.dtq, &w);
  return w;
}

// Calls callbacks in task context. Each event takes two queue words, the callback and then its
// argument. The first act is to wake the task that runs ffmon_init, whose ID arrives as exinf.
void ffmon_task(VP_INT exinf) {
  wup_tsk(static_cast<ID>(exinf));
  for (;;) {
    T_RDTQ r{};
    ref_dtq(g_ctx.level.dtq, &r);
    UINT pairs = r.sdtqcnt / 2;
    if (pairs > 2) {
      // Only the latest events matter: keep one or two pairs.
      UINT drop = pairs % 2 == 0 ? pairs - 2 : pairs - 1;
      for (UINT i = 0; i < drop; ++i) {
        take();
        take();
      }
      printk("WARNING: %d redundancy events were erased!", static_cast<int>(drop));
    }
    auto cb = reinterpret_cast<ffmon_callback_t>(take());
    auto event = static_cast<INT>(take());
    // Both words are taken before this test, so a null callback is skipped without shifting the
    // pairs that follow.
    if (cb != nullptr) cb(event);
  }
}

}  // namespace

ffmon_ctx_t* ffmon_get_ctx(void) { return &g_ctx; }

void ffmon_reset(void) {
  g_ctx = ffmon_ctx_t{};
  g_inited = false;
}

INT ffmon_init(void) {
  if (g_inited) return 0;
  g_ctx = ffmon_ctx_t{};
  lis33de_init();
  // The queue has to exist before the task starts, because the task reads from it at once.
  T_CDTQ cd{TA_TFIFO, FFMON_QUEUE_WORDS, g_ctx.queue};
  ER_ID dtq = acre_dtq(&cd);
  if (dtq < 0) {
    printk("ffmon_init: acre_dtq failed (%d)", static_cast<int>(dtq));
    return -1;
  }
  g_ctx.level.dtq = dtq;
  ID self = 0;
  get_tid(&self);
  T_CTSK ct{TA_HLNG | TA_ACT, static_cast<VP_INT>(self), ffmon_task, kTaskPri, sizeof g_ctx.stack, g_ctx.stack};
  ER_ID task = acre_tsk(&ct);
  if (task < 0) {
    printk("ffmon_init: acre_tsk failed (%d)", static_cast<int>(task));
    return -1;
  }
  g_ctx.task = task;
  task_set_name(task, "ffmon_task");
  // Waits for the new task's wakeup. If that task ran first, the kernel has queued the wakeup and
  // this returns immediately.
  slp_tsk();
  gsensor_log_init();
  g_inited = true;
  return 0;
}

INT ffmon_start(const ffmon_cfg_t* cfg) {
  if (cfg == nullptr) return -1;
  triax_monitor_t& m = g_ctx.level;
  // Read before the fields are overwritten; the test below needs the old period to see a change.
  UW previous = m.period_ms;
  m.threshold = cfg->threshold;
  m.period_ms = cfg->period_ms;
  m.min_below_ms = cfg->min_below_ms;
  m.min_above_ms = cfg->min_above_ms;
  __triax_sen_enable();
  // A cyclic handler's period is fixed at creation, so a new period means deleting and recreating
  // it. Thresholds and times are changed in place.
  if (m.cyc == 0 || cfg->period_ms != previous) {
    if (m.cyc > 0) del_cyc(m.cyc);
    m.cyc = 0;
    T_CCYC cc{TA_HLNG, reinterpret_cast<VP_INT>(&m), triax_level_monitor, cfg->period_ms, kPhaseMs};
    ER_ID id = acre_cyc(&cc);
    if (id < 0) {
      printk("ffmon_start: acre_cyc failed (%d)", static_cast<int>(id));
      return -1;
    }
    m.cyc = id;
  }
  // The handler is created stopped. One that is already running is left alone, since starting it
  // again would restart its phase.
  if (!ffmon_is_running()) sta_cyc(m.cyc);
  return 0;
}

INT ffmon_start_default(void) { return ffmon_start(&kCardManagerCfg); }

// Stops the handler but keeps it, so a later start with the same period can reuse it.
INT ffmon_stop(void) {
  if (ffmon_is_running()) stp_cyc(g_ctx.level.cyc);
  __triax_sen_disable();
  return 0;
}

INT ffmon_is_running(void) {
  if (g_ctx.level.cyc <= 0) return 0;
  T_RCYC r{};
  return ref_cyc(g_ctx.level.cyc, &r) == E_OK && r.cycstat == TCYC_STA ? 1 : 0;
}

void ffmon_get_config(ffmon_cfg_t* out) {
  const triax_monitor_t& m = g_ctx.level;
  if (out) *out = ffmon_cfg_t{m.threshold, m.period_ms, m.min_below_ms, m.min_above_ms};
}

INT ffmon_register_callback(ffmon_callback_t cb) {
  auto slot = std::find(std::begin(g_ctx.level.callback), std::end(g_ctx.level.callback), nullptr);
  if (slot != std::end(g_ctx.level.callback)) *slot = cb;
  return 0;
}

// Clears every slot that holds cb, so one call undoes repeated registrations.
INT ffmon_unregister_callback(ffmon_callback_t cb) {
  std::replace(std::begin(g_ctx.level.callback), std::end(g_ctx.level.callback), cb, static_cast<ffmon_callback_t>(nullptr));
  return 0;
}

void ffmon_set_x_mv(int value) { gsensor_set_x_mv(value); }
void ffmon_set_y_mv(int value) { gsensor_set_y_mv(value); }
void ffmon_set_z_mv(int value) { gsensor_set_z_mv(value); }
void ffmon_set_mv(int x, int y, int z) {
  gsensor_set_x_mv(x);
  gsensor_set_y_mv(y);
  gsensor_set_z_mv(z);
}

float ffmon_read_level(void) {
  triax_sample_t sample{};
  return triax_read_level(&sample);
}
