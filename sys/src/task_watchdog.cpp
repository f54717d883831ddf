// Task watchdog: dogs report within their limits, or the hardware watchdog
// is no longer restarted and resets the chip.
#include <algorithm>

#include "hw_internal.h"
#include "sys/printk.h"
#include "sys/wdt.h"

namespace {

// Restarts the hardware watchdog from a cyclic handler for as long as every active dog keeps
// reporting. A client registers a slot, activates it and then kicks it; each check adds its step
// to the counters, and a kick sets the counter back to zero. The first counter to reach its limit
// ends the check without a restart. Slots are shared by tasks and the handler, so they are
// accessed under the CPU lock.
struct TaskWatchdog {
  ID cyc = 0;
  bool enabled = false;
  UW interval = TASK_WATCHDOG_MIN_MS;
  UW restarts = 0;
  dog_slot_t slot[TASK_WATCHDOG_DOGS]{};
};
TaskWatchdog g;

bool bad_slot(int slot) { return slot < 0 || slot >= TASK_WATCHDOG_DOGS; }

}  // namespace

int task_watchdog_init(void) {
  g = TaskWatchdog{};
  return 0;
}

void task_watchdog_set_interval(UW ms) {
  hw::CpuLock lock;
  g.interval = std::max(ms, TASK_WATCHDOG_MIN_MS);
}

void task_watchdog_enable(int on) {
  if (on && !g.enabled) {
    if (g.cyc > 0) del_cyc(g.cyc);
    // The handler runs at half the hardware timeout, so a restart comes well before it expires:
    // every 2000 ms for an interval of 4000.
    T_CCYC cc{TA_HLNG, reinterpret_cast<VP_INT>(&g), task_watchdog_check, g.interval / 2, 0};
    ER_ID id = acre_cyc(&cc);
    if (id < 0) {
      printk("task_watchdog_enable: acre_cyc failed (%d)", static_cast<int>(id));
      g.cyc = 0;
      return;
    }
    g.cyc = id;
    sta_cyc(g.cyc);
    wdt_start(g.interval);
    g.enabled = true;
  } else if (!on && g.enabled) {
    stp_cyc(g.cyc);
    del_cyc(g.cyc);
    g.cyc = 0;
    wdt_stop();
    g.enabled = false;
  }
}

void task_watchdog_check(VP_INT /*exinf*/) {
  hw::CpuLock lock;
  UW step = g.interval / 2;
  for (int i = 0; i < TASK_WATCHDOG_DOGS; ++i) {
    dog_slot_t& d = g.slot[i];
    if (!d.allocated || !d.active) continue;
    // Silence is counted in whole steps: with a step of 2000 and a limit of 5000, a dog is caught
    // at the third check, at 6000.
    d.counter += step;
    if (d.counter >= d.limit) {
      printk("dog %d silent (%d >= %d)!", i, static_cast<int>(d.counter), static_cast<int>(d.limit));
      if (d.callback) d.callback(d.arg);
      return;  // the hardware watchdog is not restarted
    }
  }
  wdt_reload(g.interval);
  ++g.restarts;
}

int dog_register(UW limit_ms) {
  hw::CpuLock lock;
  for (int i = 0; i < TASK_WATCHDOG_DOGS; ++i) {
    dog_slot_t& d = g.slot[i];
    if (d.allocated) continue;
    d = dog_slot_t{};
    d.allocated = 1;
    // A new dog is not checked until dog_activate is called.
    d.limit = std::max(limit_ms, TASK_WATCHDOG_MIN_MS);
    return i;
  }
  return -1;
}

int dog_activate(int slot, int flag) {
  if (bad_slot(slot)) return -1;
  hw::CpuLock lock;
  // The counter keeps its value; an inactive dog is skipped and does not age.
  g.slot[slot].active = flag ? 1 : 0;
  return 0;
}

int dog_release(int slot) {
  if (bad_slot(slot)) return -1;
  hw::CpuLock lock;
  g.slot[slot] = dog_slot_t{};
  return 0;
}

int dog_set_callback(int slot, dog_callback_t fn, void* arg) {
  if (bad_slot(slot)) return -1;
  hw::CpuLock lock;
  g.slot[slot].callback = fn;
  g.slot[slot].arg = arg;
  return 0;
}

int dog_clear_callback(int slot) { return dog_set_callback(slot, nullptr, nullptr); }

void dog_kick(int slot) {
  if (bad_slot(slot)) return;
  hw::CpuLock lock;
  ++g.slot[slot].kicks;
  g.slot[slot].counter = 0;
}

void dog_get_state(task_watchdog_state_t* out) {
  if (out == nullptr) return;
  hw::CpuLock lock;
  out->interval = g.interval;
  out->restarts = g.restarts;
  std::copy(std::begin(g.slot), std::end(g.slot), std::begin(out->slot));
}
