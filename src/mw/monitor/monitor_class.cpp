// The monitor class entry (class 0xb1) and the shape every monitor shares.
#include "monitor_base.h"

#include "mw/deps.h"

// Routes every monitor command to a registered table and gives the monitors one kernel-side shape.
// Registration runs the table's init and then stores the table, so its index becomes the id that
// later commands pass in p1. Base pairs an event flag with a task: enable and start each raise one
// bit, and the task's loop passes wait_run only while both are up.
int mw_monitor_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd == MW_MON_REGISTER) {
    if (mw_registry.monitor_count >= MW_MAX_MONITORS) {
      printk("Too many MW monitor implementation were registered.");
      return -1;
    }
    auto table = reinterpret_cast<const mw_monitor_ops*>(p1);
    auto* id = reinterpret_cast<std::int32_t*>(p2);
    int r = table != nullptr && table->init != nullptr ? table->init() : -1;
    // A failed init takes no slot and still returns 0; the caller learns of it from the id word,
    // which becomes -1.
    if (r < 0) {
      if (id) *id = -1;
      return 0;
    }
    if (id) *id = mw_registry.monitor_count;
    mw_registry.monitors[mw_registry.monitor_count++] = table;
    return 0;
  }
  if (p1 < 0 || p1 >= mw_registry.monitor_count) return -1;
  const mw_monitor_ops* t = mw_registry.monitors[p1];
  auto* prm = reinterpret_cast<mw_mon_param_t*>(p2);
  switch (cmd) {
    case MW_MON_SET_PARAM: return prm ? t->set_param(prm->code, prm->value) : -1;
    case MW_MON_GET_PARAM: return prm ? t->get_param(prm->code, reinterpret_cast<VP_INT*>(prm->value)) : -1;
    case MW_MON_ENABLE: return t->enable();
    case MW_MON_DISABLE: return t->disable();
    default: return t->command(cmd, p2);
  }
}

namespace mwmon {

int Base::create(const char* task_name, PRI pri, SIZE stack, TASK body) {
  T_CFLG cf{TA_WMUL, 0};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) return -1;
  // Store the flag id before the task exists: TA_ACT starts the task at once, and its body waits
  // on this flag.
  flag = static_cast<ID>(f);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, body, pri, stack, nullptr};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) return -1;
  task = static_cast<ID>(t);
  task_set_name(t, task_name);
  return 0;
}

int Base::change(bool on, FLGPTN bit, const char* what) {
  // clr_flg takes the bits to keep, hence ~bit: clearing VALID leaves ENABLE as it was.
  if ((on ? set_flg(flag, bit) : clr_flg(flag, ~bit)) != E_OK) {
    printk("%s %s flag error", tag, what);
    return -1;
  }
  return 0;
}

int Base::enable() { return change(true, kEnable, "set ENABLE"); }
int Base::disable() { return change(false, kEnable, "clear ENABLE"); }
int Base::set_valid() { return change(true, kValid, "set VALID"); }
int Base::clear_valid() { return change(false, kValid, "clear VALID"); }

void Base::wait_run() {
  FLGPTN p = 0;
  if (wai_flg(flag, kEnable | kValid, TWF_ANDW, &p) != E_OK) {
    printk("%s wait ENABLE flag error", tag);
    // Keeps a wait that fails at once from spinning the task's loop.
    dly_tsk(10);
  }
}

int Base::no_param(std::uint32_t code) {
  printk("%s didn't have parameter %d", tag, static_cast<int>(code));
  return -1;
}

int Base::no_command(std::uint32_t code) {
  printk("%s: unknown monitor command %X", tag, code);
  return -1;
}

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

void sleep_rest(std::uint32_t start, std::uint32_t period) {
  // Always block for a tick at least, so that a period of 0 or a cycle that
  // overran never keeps the less urgent tasks from running.
  std::uint32_t spent = now_ms() - start;
  // With a period of 1000, 300 ms spent leaves 700 to sleep. The unsigned difference also survives
  // the clock's wrap.
  dly_tsk(static_cast<RELTIM>(spent < period ? period - spent : 1));
}

}  // namespace mwmon
