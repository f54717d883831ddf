// The APP Button Task: raw key events of the key driver become user
// commands (0xfffe0000 | button on a press, 0xfffea000 | button on a
// release) after debouncing, long presses, auto-repeat, three-stage keys and
// combinations, all driven by the button table.
#include <array>
#include <bitset>
#include <cstring>

#include "app/hmsg.h"
#include "app/keys.h"
#include "mw/util.h"
#include "sys/hmi.h"
#include "sys/keys.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// Turns key driver events into user commands in two halves. The callback drops what the button's
// type does not want, stamps times in its table entry and queues index and event as one word. The
// task takes the words, records the button's state and posts commands, and between events scans
// the entries for what depends on time alone. Both halves share g and the table entries.
// app_button_init has to come first, since it clears g and makes the queue, flag and mutex;
// app_button_setup then fills the table and opens the flag the task waits on.
constexpr W kNone = -1;
constexpr UW kEndRow = 0xffffffffu;

struct Ctx {
  ID task = 0;
  ID flag = 0;
  ID mtx = 0;
  ID dtq = 0;
  void* dtq_area = nullptr;
  UH enabled = 0;
  std::array<W, 2> slot{kNone, kNone};
  // One for all buttons: while it is set no other long press can fire.
  W owner = kNone;  // the partner code a long press has fired
  UW combo_fired = 0;
  UW combo_code = 0;  // the code that fired, for its release codes
  // The bound of each entry lookup and scan, so it must not exceed the entries of the table in
  // use.
  UW count = 0;
  UW combo_hold = 0;
  UW repeat_period = 0;
  app_button_table_t* table = nullptr;
  // Debounced buttons whose press the key callback forwarded and whose
  // release it has not: the release is owed even when it comes before the
  // task took the press (the entry's state says pressed only from then
  // on), and only then. Written only by the key callback.
  std::bitset<0x1000> press_out;  // every index a table can name
  // Long-press keys pressed under their present type: a release whose
  // press another type took (its action already done, perhaps in another
  // application) is not a short press.
  std::bitset<0x1000> long_down;
};

Ctx g;
alignas(8) std::array<UB, APP_BUTTON_TASK_STACK> g_stack;

// The camera's table.
std::array<app_button_entry_t, APP_BUTTON_INSTALLED> g_entries;
std::array<app_button_combo_t, APP_BUTTON_COMBOS> g_combos;
app_button_table_t g_table{g_entries.data(), g_combos.data()};

// Not to be nested: an ITRON mutex is not counted, so a second lock by the same task fails and the
// inner unlock frees it early.
class Lock {
 public:
  Lock() { loc_mtx(g.mtx); }
  ~Lock() { unl_mtx(g.mtx); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

UW now_ms() {
  SYSTIM t{};
  ER e = get_tim(&t);
  if (e != E_OK) printk("get_tim failed (%d)", e);
  return t.ltime;
}

// Gives null for no table as well as for an index out of range, so links read from a table can be
// looked up as they are.
app_button_entry_t* entry(UW i) {
  if (g.table == nullptr || g.table->entries == nullptr || i >= g.count) return nullptr;
  return &g.table->entries[i];
}

bool enabled(UW i) {
  const app_button_entry_t* e = entry(i);
  return e != nullptr && e->enabled != 0;
}

void post(UW code) { hmi_send_msg(code); }
void post_press(UW i) {
  if (enabled(i)) post(hmsg_key_press(i));
}
void post_release(UW i) {
  if (enabled(i)) post(hmsg_key_release(i));
}

void set_state(app_button_entry_t& e, UH state) {
  Lock l;
  e.state = state;
}

// The order does not matter: a row {51, 2} matches 2 and 51 as well as 51 and 2.
bool row_matches(const app_button_combo_t& r, W a, W b) {
  return (r.key_a == static_cast<UW>(a) && r.key_b == static_cast<UW>(b)) ||
         (r.key_a == static_cast<UW>(b) && r.key_b == static_cast<UW>(a));
}

// The row of the two held keys; never past the six rows or an end row.
W find_row(W a, W b) {
  if (g.table == nullptr || g.table->combos == nullptr) return kNone;
  for (W r = 0; r < APP_BUTTON_COMBOS; ++r) {
    const app_button_combo_t& row = g.table->combos[r];
    if (row.key_a == kEndRow) break;
    if (row_matches(row, a, b)) return r;
  }
  return kNone;
}

void empty_slots() { g.slot = {kNone, kNone}; }

void on_combo_key(UW i, UW event) {
  if (event == KEY_PRESS) {
    for (W& s : g.slot)
      if (s == kNone) {
        s = static_cast<W>(i);
        break;
      }
    post_press(i);
    return;
  }
  if (event != KEY_RELEASE) return;
  if (g.combo_fired != 0) {
    // The code kept at firing: the rows may have been edited since.
    const UW code = g.combo_code;
    if (app_button_entry_t* e = entry(code)) set_state(*e, 1);
    post(hmsg_key_release(code));
    post(hmsg_key_release(i));
    g.combo_fired = 0;
  } else {
    post_release(i);
  }
  // Both are forgotten, so a partner still held has to be pressed again to count for the next
  // combination.
  empty_slots();
}

// A key pressed while a combination key holds the first slot is its
// partner; letting it go before the hold time ends the combination.
void track_partner(UW i, UW event) {
  const app_button_entry_t* e = entry(i);
  if (e == nullptr || e->type == APP_BTN_COMBO || g.slot[0] == kNone) return;
  if (event == KEY_PRESS && g.slot[1] == kNone) g.slot[1] = static_cast<W>(i);
  else if (event == KEY_RELEASE && g.slot[1] == static_cast<W>(i)) g.slot[1] = kNone;
}

UW g_repeat = 1;  // one repeat counter for all buttons

void on_event(UW word) {
  // forward() packs the index above the event: button 12 comes as 0x000c in the high half.
  const UW i = word >> 16;
  const UW event = word & 0xffffu;
  app_button_entry_t* e = entry(i);
  if (e == nullptr) return;
  set_state(*e, static_cast<UH>(event));
  track_partner(i, event);
  switch (e->type) {
    case APP_BTN_COMBO: on_combo_key(i, event); break;
    case APP_BTN_DEBOUNCE:
    case APP_BTN_PLAIN:
      if (event == KEY_PRESS) post_press(i);
      else if (event == KEY_RELEASE) post_release(i);
      else if (e->enabled) post(word);
      break;
    case APP_BTN_LONG:
      if (event != KEY_RELEASE) break;
      // A fired long press belongs to the link. With button 12, link 10 and 2000 ms, a longer hold
      // sends 0xfffe000a during the hold and 0xfffea00a at the release; a shorter one sends only
      // 0xfffe000c, at the release.
      if (g.owner == static_cast<W>(e->link)) {
        post(hmsg_key_release(e->link));
        g.owner = kNone;
      } else {
        post_press(i);  // a short press is reported at its release
      }
      break;
    case APP_BTN_SILENT:
    case APP_BTN_SILENT_LONG:
    // The callback passes on only what counts as a new press for these types, so event is not
    // looked at; the release comes from scan() once the key falls silent.
    case APP_BTN_THROTTLE: post_press(i); break;
    case APP_BTN_REPEAT:
      if (event == KEY_PRESS) {
        post_press(i);
      } else if (event == KEY_RELEASE) {
        post_release(i);
        g_repeat = 1;
      }
      break;
    // For this type t_press is not a time but the stage reached, 1 to 3, which scan() moves on
    // while the key is held. The release sends the button's own press at 1, the link's press at 2,
    // and at 3 the release of the link's link, whose press scan() has sent.
    case APP_BTN_STAGES: {
      if (event != KEY_RELEASE) break;
      const app_button_entry_t* partner = entry(e->link);
      UW code = HMSG_USER_STAGE_DISABLED;
      if (e->t_press == 1) {
        code = hmsg_key_press(i);
      } else if (e->t_press == 2) {
        if (enabled(e->link)) code = hmsg_key_press(e->link);
      } else if (e->t_press == 3) {
        if (partner != nullptr && enabled(partner->link)) code = hmsg_key_release(partner->link);
      }
      e->t_press = 1;
      g.owner = kNone;
      if (e->enabled) post(code);
      break;
    }
    default: printk("APP_BUTTON TASK: Unknown button type"); break;
  }
}

void scan_combo(UW now) {
  if (g.slot[0] == kNone || g.slot[1] == kNone) return;
  const W row = find_row(g.slot[0], g.slot[1]);
  if (row == kNone) return;
  const app_button_entry_t* second = entry(static_cast<UW>(g.slot[1]));
  // The hold time runs from the partner's press, not the combination key's. With 1500 ms, key 51
  // down at 0 and key 2 at 3000 fire after 4500.
  if (second == nullptr || now - second->t_press <= g.combo_hold) return;
  // The row's position names the button entry that gates it.
  if (!enabled(static_cast<UW>(row))) return;
  g.combo_code = g.table->combos[row].code;
  post(hmsg_key_press(g.combo_code));
  // Emptied so that the next scan does not fire again; combo_fired and combo_code carry what the
  // release needs.
  empty_slots();
  g.combo_fired = 1;
}

// A held key whose events stopped for time1 + extra ms counts as released.
void release_after_silence(UW i, app_button_entry_t& e, UW now, UW extra) {
  // For a silent key the callback renews t_press at each event while the key is down, so the
  // difference is the silence since the last one. With time1 1000 and 250 extra, the release
  // follows after 1250 ms.
  if (e.state == KEY_PRESS && now - e.t_press > static_cast<UW>(e.time1) + extra) {
    set_state(e, 1);
    post_release(i);
  }
}

void scan() {
  const UW now = now_ms();
  for (UW i = 0; i < g.count; ++i) {
    app_button_entry_t* e = entry(i);
    if (e == nullptr) return;
    const bool held = e->state == KEY_PRESS;
    switch (e->type) {
      case APP_BTN_COMBO: scan_combo(now); break;
      case APP_BTN_LONG:
        if (held && g.owner == kNone && now - e->t_press > e->time1) {
          g.owner = e->link;
          post_press(e->link);
        }
        break;
      case APP_BTN_SILENT: release_after_silence(i, *e, now, 250); break;
      case APP_BTN_SILENT_LONG:
        if (!held) break;
        // t_event is the first press and t_press the latest event, so the difference is how long
        // events have kept coming. The owner keeps it from firing twice in one hold.
        if (g.owner == kNone && e->t_press - e->t_event > static_cast<UW>(e->time1) + 300u) {
          g.owner = e->link;
          if (e->enabled) post(hmsg_key_press(e->link));
        }
        if (now - e->t_press > static_cast<UW>(e->time1) + 300u) {
          if (g.owner == static_cast<W>(e->link)) g.owner = kNone;
          set_state(*e, 1);
          if (e->enabled) {
            post(hmsg_key_release(i));
            post(hmsg_key_release(e->link));
          }
        }
        break;
      case APP_BTN_REPEAT: {
        const UW held_for = now - e->t_press;
        // With a 500 ms period nothing repeats within the first 1000 ms. After that each press
        // sent raises the second limit by 500: a g_repeat of 3 waits for 1500, 4 for 2000.
        if (held && held_for > 2 * g.repeat_period && held_for > g_repeat * g.repeat_period) {
          post_press(i);
          ++g_repeat;
        }
        break;
      }
      case APP_BTN_THROTTLE: release_after_silence(i, *e, now, 300); break;
      case APP_BTN_STAGES: {
        if (!held || g.owner != kNone) break;
        const app_button_entry_t* partner = entry(e->link);
        if (partner == nullptr) break;
        // With 1000 here and 2000 for the partner, stage 2 starts after 1000 ms and stage 3 at
        // 3000. Stage 3 is reached only from stage 2, so its press is sent once.
        const UW limit = static_cast<UW>(e->time1) + partner->time1;
        const UW d = now - e->t_event;
        if (d < limit) {
          if (d > e->time1 && e->t_press == 1) e->t_press = 2;
        } else if (e->t_press == 2) {
          e->t_press = 3;
          if (enabled(partner->link)) post(hmsg_key_press(partner->link));
        }
        break;
      }
      default: break;
    }
  }
}

void app_button_task(VP_INT) {
  chg_pri(TSK_SELF, APP_BUTTON_TASK_RUN_PRI);
  for (;;) {
    // The wait leaves ENABLE set: a clearing wait would stop the keys for good.
    FLGPTN p = 0;
    if (wai_flg(g.flag, APP_BUTTON_FLAG_ENABLE, TWF_ORW, &p) != E_OK) {
      printk("APP_BUTTON wait ENABLE flag error");
      dly_tsk(APP_BUTTON_SCAN_MS);  // a broken flag must not spin the task
      continue;
    }
    VP_INT word = 0;
    // Events go first, one a pass with no delay between, and time-based work is done only on an
    // empty queue. Words still queued when the flag is cleared wait for the next enable.
    if (prcv_dtq(g.dtq, &word) == E_OK) {
      on_event(static_cast<UW>(word));
      continue;
    }
    scan();
    dly_tsk(APP_BUTTON_SCAN_MS);
  }
}

// A forced send never waits: on a full queue the oldest word gives way to the new one. The index
// has 16 bits of room.
void forward(UW i, UW event) { fsnd_dtq(g.dtq, static_cast<VP_INT>(i << 16 | (event & 0xffffu))); }

}  // namespace

INT app_button_init(void) {
  g = Ctx{};
  g_stack.fill(0);
  g_repeat = 1;
  T_CFLG f{TA_TFIFO | TA_WSGL, 0};
  ER_ID flg = acre_flg(&f);
  if (flg < 0) return flg;
  g.flag = flg;
  T_CMTX m{TA_INHERIT, 0};
  ER_ID mtx = acre_mtx(&m);
  if (mtx < 0) return mtx;
  g.mtx = mtx;
  if (mw_mpl_get(MW_MPL_HEAP, &g.dtq_area, MW_MPL_NO_RAW, APP_BUTTON_QUEUE_WORDS * sizeof(VP_INT)) != 0)
    g.dtq_area = nullptr;  // the kernel keeps its own storage
  T_CDTQ q{TA_TFIFO, APP_BUTTON_QUEUE_WORDS, g.dtq_area};
  ER_ID dtq = acre_dtq(&q);
  if (dtq < 0) return dtq;
  g.dtq = dtq;
  // Last, because TA_ACT starts the task at creation and its loop needs the flag, the queue and
  // the mutex.
  T_CTSK t{TA_HLNG | TA_ACT, 0, app_button_task, APP_BUTTON_TASK_PRI, APP_BUTTON_TASK_STACK, g_stack.data()};
  ER_ID tid = acre_tsk(&t);
  if (tid < 0) return tid;
  g.task = tid;
  task_set_name(tid, "APP Button Task");
  return 0;
}

INT app_button_enable(void) {
  if (g.enabled != 0) return 0;
  g.enabled = 1;
  if (set_flg(g.flag, APP_BUTTON_FLAG_ENABLE) != E_OK) {
    printk("APP_BUTTON set ENABLE flag error");
    g.enabled = 0;
  }
  button_register_cb(app_button_key_cb);
  return 0;
}

INT app_button_disable(void) {
  if (g.enabled == 0) return 0;
  g.enabled = 0;
  // clr_flg keeps the bits that are set in its pattern, hence the complement.
  if (clr_flg(g.flag, ~APP_BUTTON_FLAG_ENABLE) != E_OK) printk("APP_BUTTON clear ENABLE flag error");
  button_unregister_cb(app_button_key_cb);
  return 0;
}

INT app_button_set_table(UW code, std::uintptr_t value) {
  // The low 12 bits are the button, and the bits kept here choose the parameter.
  const UW param = code & 0xffff2000u;
  const UW i = code & 0xfffu;
  const UW v = static_cast<UW>(value);
  switch (param) {
    case APP_BTN_P_TABLE: {
      const UW now = now_ms();
      Lock l;
      g.table = reinterpret_cast<app_button_table_t*>(value);
      // Time limits count from the change of table, so a debounced press within time1 of it is
      // dropped. The loop runs over g.count, which therefore has to be set before the table.
      if (g.table != nullptr && g.table->entries != nullptr)
        for (UW k = 0; k < g.count; ++k) g.table->entries[k].t_press = now;
      return 0;
    }
    case APP_BTN_P_TYPE:
    case APP_BTN_P_TIME1:
    case APP_BTN_P_LINK:
    case APP_BTN_P_ENABLED: {
      app_button_entry_t* e = entry(i);
      if (e == nullptr) {
        printk("APP_BUTTON SET TABLE: no button %u", static_cast<unsigned>(i));
        return -1;
      }
      Lock l;
      if (param == APP_BTN_P_TYPE) {
        if (e->type != static_cast<UB>(v) && i < g.long_down.size()) g.long_down.reset(i);
        e->type = static_cast<UB>(v);
      }
      else if (param == APP_BTN_P_TIME1) e->time1 = static_cast<UH>(v);
      else if (param == APP_BTN_P_LINK) e->link = static_cast<UH>(v);
      else e->enabled = static_cast<UB>(v);
      return 0;
    }
    case APP_BTN_P_ENABLE_ALL: {
      if (g.table == nullptr || g.table->entries == nullptr) return 0;
      Lock l;
      for (UW k = 0; k < g.count; ++k) g.table->entries[k].enabled = static_cast<UB>(v);
      return 0;
    }
    case APP_BTN_P_COUNT: g.count = v; return 0;
    case APP_BTN_P_COMBO_HOLD: g.combo_hold = v; return 0;
    case APP_BTN_P_REPEAT: g.repeat_period = v; return 0;
    default:
      printk("APP_BUTTON SET TABLE: Unknown parameter.");
      return -1;
  }
}

INT app_button_get_table(UW code, std::uintptr_t* value) {
  const UW param = code & 0xffff2000u;
  if (value == nullptr) {
    printk("APP_BUTTON GET TABLE: no place for the value");
    return -1;
  }
  if (param == APP_BTN_P_TABLE) {
    *value = reinterpret_cast<std::uintptr_t>(g.table);
    return 0;
  }
  if (param != APP_BTN_P_TYPE && param != APP_BTN_P_TIME1 && param != APP_BTN_P_LINK &&
      param != APP_BTN_P_ENABLED && param != APP_BTN_P_STATE) {
    printk("APP_BUTTON GET TABLE: Unknown parameter.");
    return -1;
  }
  const app_button_entry_t* e = entry(code & 0xfffu);
  if (e == nullptr) {
    printk("APP_BUTTON GET TABLE: no button %u", static_cast<unsigned>(code & 0xfffu));
    return -1;
  }
  switch (param) {
    case APP_BTN_P_TYPE: *value = e->type; break;
    case APP_BTN_P_TIME1: *value = e->time1; break;
    case APP_BTN_P_LINK: *value = e->link; break;
    case APP_BTN_P_ENABLED: *value = e->enabled; break;
    default: *value = e->state; break;
  }
  return 0;
}

INT app_button_combkey(UW cmd, UW keys) {
  const UW sel = cmd & 0xffff1000u;
  const UW a = cmd & 0xfffu;
  // keys holds the second key above the code: 0x00020091 is key 2 with code 0x91, the first key
  // being in the low 12 bits of cmd.
  const UW b = keys >> 16;
  const UW code = keys & 0xffffu;
  app_button_combo_t* rows = g.table != nullptr ? g.table->combos : nullptr;
  if (sel != APP_BTN_COMBKEY_ADD && sel != APP_BTN_COMBKEY_DEL && sel != APP_BTN_COMBKEY_CLEAR) {
    printk("APP_BUTTON COMBKEY: Unknown command.");
    return -1;
  }
  if (rows == nullptr) {
    printk("APP_BUTTON COMBKEY: no button table");
    return -1;
  }
  if (sel == APP_BTN_COMBKEY_CLEAR) {
    for (int r = 0; r < APP_BUTTON_COMBOS; ++r) rows[r] = {kEndRow, kEndRow, kEndRow};
    return 0;
  }
  if (sel == APP_BTN_COMBKEY_ADD) {
    // The rows are searched to the end for the same set, in either key order, before a free one is
    // taken, so a set is stored once.
    for (int r = 0; r < APP_BUTTON_COMBOS; ++r) {
      const app_button_combo_t& row = rows[r];
      if (row.key_a != kEndRow && row.code == code && row_matches(row, static_cast<W>(a), static_cast<W>(b))) {
        printk("APP BUTTON COMBKEY: This set of COMBKEY was already set up");
        printk("APP_BUTTON COMBKEY: Too many COMBKEYs were set up");
        return 0;
      }
    }
    for (int r = 0; r < APP_BUTTON_COMBOS; ++r) {
      if (rows[r].key_a != kEndRow) continue;
      rows[r] = {a, b, code};
      return 0;
    }
    printk("APP_BUTTON COMBKEY: Too many COMBKEYs were set up");
    return 0;
  }
  for (int r = 0; r < APP_BUTTON_COMBOS; ++r) {
    const app_button_combo_t& row = rows[r];
    if (row.key_a == kEndRow) break;
    if (row.code != code || !row_matches(row, static_cast<W>(a), static_cast<W>(b))) continue;
    // The rows below move up because find_row stops at the first end row. A moved row is then
    // gated by the button of its new position.
    for (int k = r; k + 1 < APP_BUTTON_COMBOS; ++k) rows[k] = rows[k + 1];
    rows[APP_BUTTON_COMBOS - 1] = {kEndRow, kEndRow, kEndRow};
    return 0;
  }
  printk("APP_BUTTON COMBKEY: Did not find this set of COMBKEY");
  return 0;
}

INT app_button_cmd(UW cmd, UW keys) {
  const UW sel = cmd & 0xffff1000u;
  if (sel == APP_BTN_COMBKEY_ADD || sel == APP_BTN_COMBKEY_DEL || sel == APP_BTN_COMBKEY_CLEAR)
    return app_button_combkey(cmd, keys);
  printk("APP_BUTTON: unknown command %X", static_cast<unsigned>(cmd >> 16));
  return -1;
}

INT app_button_setup(void) {
  for (UW i = 0; i < APP_BUTTON_INSTALLED; ++i) {
    app_button_entry_t& e = g_entries[i];
    e = {APP_BTN_DEBOUNCE, 1, 200, 0, 1, 0xffffffffu, 0xffffffffu};
    if (i == 12) {
      e.type = APP_BTN_LONG;
      e.time1 = 2000;
      e.link = 10;
    } else if (i == 51) {
      e.type = APP_BTN_COMBO;
      e.time1 = 1000;
    } else if (i >= 57) {
      e.type = APP_BTN_SILENT;
      e.time1 = 1000;
    }
  }
  g_combos.fill({kEndRow, kEndRow, kEndRow});
  // Key 51 held with key 2 sends code 0x91. The row number is also the gate: buttons 0, 1 and 2
  // have to be enabled for these three.
  g_combos[0] = {51, 2, 0x91};
  g_combos[1] = {51, 3, 0x92};
  g_combos[2] = {51, 1, 0x93};
  app_button_set_table(APP_BTN_P_COUNT, APP_BUTTON_INSTALLED);
  app_button_set_table(APP_BTN_P_COMBO_HOLD, 1500);
  app_button_set_table(APP_BTN_P_REPEAT, 500);
  app_button_set_table(APP_BTN_P_TABLE, reinterpret_cast<std::uintptr_t>(&g_table));
  return app_button_enable();
}

void app_button_key_cb(int index, int event) {
  const UW now = now_ms();
  if (index < 0) return;
  const UW i = static_cast<UW>(index);
  const UW ev = static_cast<UW>(event);
  app_button_entry_t* e = entry(i);
  if (e == nullptr) return;  // no such button in the table
  switch (e->type) {
    case APP_BTN_LONG:
      if (i < g.long_down.size()) {
        if (ev == KEY_PRESS) {
          g.long_down.set(i);
        } else if (ev == KEY_RELEASE) {
          if (!g.long_down.test(i)) {
            set_state(*e, KEY_RELEASE);  // let go: no hold runs on
            break;
          }
          g.long_down.reset(i);
        }
      }
      e->t_press = now;
      forward(i, ev);
      break;
    case APP_BTN_COMBO:
    case APP_BTN_PLAIN:
    case APP_BTN_REPEAT:
      e->t_press = now;
      forward(i, ev);
      break;
    case APP_BTN_DEBOUNCE:
      if (i >= g.press_out.size()) break;
      if (ev == KEY_PRESS) {
        // Measured from the last press taken, not the last seen: with 200 ms, of presses at 0, 150
        // and 250 the first and the third pass.
        if (now - e->t_press > e->time1) {
          e->t_press = now;
          g.press_out.set(i);
          forward(i, ev);
        }
      } else if (ev == KEY_RELEASE && g.press_out.test(i)) {
        // The bit lets the release go out once, and not at all after a dropped press.
        g.press_out.reset(i);
        forward(i, ev);
      }
      break;
    case APP_BTN_SILENT:
    case APP_BTN_SILENT_LONG:
      // While the task sees the key as down, events only push back the release by silence; none is
      // queued.
      if (e->state != KEY_RELEASE) {
        e->t_press = now;
      } else if (now - e->t_press > e->time1) {
        e->t_press = now;
        e->t_event = now;
        forward(i, ev);
      }
      break;
    case APP_BTN_THROTTLE:
      // Lets one event through per time1: with 250 and an event every 100 ms, those at 0, 300 and
      // 600 pass.
      if (now - e->t_press > e->time1) {
        e->t_press = now;
        forward(i, ev);
      }
      break;
    case APP_BTN_STAGES:
      // Back to stage 1; the time of the press goes into t_event instead.
      if (ev == KEY_PRESS) e->t_press = 1;
      e->t_event = now;
      forward(i, ev);
      break;
    default: printk("set up button table failed"); break;
  }
}
