// Application timers: eight shared periodic ticks whose kernel timer exists
// only while a handler is attached; and the per-application remap of key
// commands that the main loop applies before dispatch.
#include <algorithm>

#include "app/hmsg.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "mw/util.h"
#include "sys/printk.h"

// Serves two independent needs of the applications. The first handler attached to a timer creates
// its kernel timer and the last one removed deletes it, so count has to equal the number of filled
// slots. app_timer_init has to run before the first add, since it sets the periods. The remap half
// finds the application's record, then the command's pair in it, and gives the command back
// unchanged where either is not found.
app_timer_t app_timers[APP_TIMERS];

namespace {

constexpr UW kPeriods[APP_TIMERS] = {15000, 1000, 500, 250, 100, 5000, 30000, 3000};

// A null handler is refused along with a bad id because null marks a free slot: searching for it
// would find an empty place and count it as a handler.
app_timer_t* timer(UW id, app_timer_handler_t h) { return id < APP_TIMERS && h != nullptr ? &app_timers[id] : nullptr; }

}  // namespace

INT app_timer_init(void) {
  for (UW i = 0; i < APP_TIMERS; ++i) app_timers[i] = {0, kPeriods[i], {}};
  return 0;
}

INT app_timer_add(UW id, app_timer_handler_t h) {
  app_timer_t* t = timer(id, h);
  if (t == nullptr) return -1;
  auto* end = t->handlers + APP_TIMER_HANDLERS;
  // Adding a handler twice is a success that changes nothing, so a single remove undoes it.
  if (std::find(t->handlers, end, h) != end) return 0;
  // The first free slot is taken, so call order can differ from the order of adding: with A, B and
  // C attached and B removed, D lands in B's slot and is called before C.
  auto* slot = std::find(t->handlers, end, nullptr);
  if (slot == end) return 0;  // a ninth handler is refused silently
  *slot = h;
  if (++t->count == 1) mw_timer_create(static_cast<int>(id), t->period);
  return 0;
}

INT app_timer_remove(UW id, app_timer_handler_t h) {
  app_timer_t* t = timer(id, h);
  if (t == nullptr || t->count == 0) return -1;
  auto* end = t->handlers + APP_TIMER_HANDLERS;
  auto* slot = std::find(t->handlers, end, h);
  if (slot == end) return 0;
  *slot = nullptr;
  --t->count;
  // The slot is empty and the count lowered before the handler hears of its removal; the kernel
  // timer, if this was the last handler, goes only after it returns.
  h(APP_TIMER_REMOVED);
  if (t->count == 0) mw_timer_delete(static_cast<int>(id));
  return 0;
}

INT app_timer_tick(UW id) {
  if (id >= APP_TIMERS || app_timers[id].count == 0) return -1;
  // A handler may remove itself or others: each slot is read when reached.
  for (UW k = 0; k < APP_TIMER_HANDLERS; ++k) {
    app_timer_handler_t h = app_timers[id].handlers[k];
    if (h != nullptr) h(APP_TIMER_TICK);
  }
  return 0;
}

INT app_timer_reset(void) {
  // Timer 0 is left out and keeps its handlers. Those of the others are dropped without an
  // APP_TIMER_REMOVED call.
  for (UW id = 1; id < APP_TIMERS; ++id) {
    app_timer_t& t = app_timers[id];
    const bool running = t.count != 0;
    std::fill(t.handlers, t.handlers + APP_TIMER_HANDLERS, nullptr);
    t.count = 0;
    if (running) mw_timer_delete(static_cast<int>(id));
  }
  return 0;
}

// ------------------------------------------------------------------ remap

namespace {

// Short codes get the 0xfffe prefix, so 0x08 becomes 0xfffe0008, while full codes such as
// 0xfffea032 pass as they are. Even 0x00 becomes 0xfffe0000, which leaves a plain zero free to
// mean an unused pair.
constexpr UW K(UW v) { return v > 0xffffu ? v : 0xfffe0000u | v; }

struct Pair {
  UW cmd;
  UW rep;
};

// The list may hold at most APP_REMAP_PAIRS pairs. Those left over stay zero and end the search.
constexpr app_cmd_remap_t rec(UW app, std::initializer_list<Pair> pairs) {
  app_cmd_remap_t r{app, {}};
  UW i = 0;
  for (const Pair& p : pairs) {
    r.pairs[i][0] = K(p.cmd);
    r.pairs[i][1] = K(p.rep);
    ++i;
  }
  return r;
}

constexpr std::initializer_list<Pair> kShared = {{0x0c, 0xffff}, {0x00, 0x02}, {0x01, 0x03}, {0x0f, 0xffff},
                                                 {0x06, 0xffff}, {0x07, 0xffff}, {0x26, 0xffff}};

}  // namespace

// The search has no length to go by, so the APP_REMAP_END_ID record must stay last. A pair that
// maps a code to itself, like 0x0f for 16, is not idle: only commands with a pair reach the
// recording-state choices in app_remap_user_cmd_in.
const app_cmd_remap_t app_cmd_remap_table[] = {
    rec(16, {{0x00, 0x08}, {0x01, 0x09}, {0xa000, 0xa008}, {0xa001, 0xa009}, {0x11, 0x2d}, {0x06, 0xffff},
             {0x07, 0xffff}, {0x26, 0xffff}, {0x0f, 0x0f}}),
    rec(20, {{0x00, 0x08}, {0x01, 0x09}, {0xa000, 0xa008}, {0xa001, 0xa009}, {0x0c, 0x0e}, {0x11, 0x2d},
             {0x06, 0xffff}, {0x07, 0xffff}, {0x26, 0xffff}}),
    rec(27, {{0x00, 0x02}, {0x01, 0x03}, {0x06, 0xffff}, {0x07, 0xffff}, {0x0c, 0xffff}, {0x26, 0x57}}),
    rec(22, {{0x00, 0x04}, {0x01, 0x05}, {0xa006, 0xffff}, {0xa007, 0xffff}, {0x0c, 0x0e}, {0x0f, 0x35},
             {0x26, 0xffff}}),
    rec(23, {{0x26, 0xffff}, {0x00, 0x02}, {0x01, 0x03}, {0x0f, 0x35}, {0x06, 0xffff}, {0x07, 0xffff},
             {0x0c, 0xffff}}),
    rec(14, kShared),
    rec(15, kShared),
    rec(37, kShared),
    rec(57, kShared),
    rec(58, {{0x0c, 0xffff}, {0x06, 0xffff}, {0x07, 0xffff}, {0x26, 0xffff}}),
    rec(11, kShared),
    rec(3, {{0x0c, 0xffff}, {0xfffea032, 0xffffffff}, {0x06, 0xffff}, {0x07, 0xffff}, {0x26, 0xffff},
            {0x0f, 0x0b}}),
    rec(7, {{0x0c, 0xffff}, {0x11, 0x01}, {0x00, 0x03}, {0x01, 0x02}, {0x0f, 0x11}, {0x06, 0xffff},
            {0x07, 0xffff}, {0x26, 0xffff}}),
    rec(9, {{0x0c, 0xffff}, {0x00, 0x03}, {0x01, 0x02}, {0x06, 0xffff}, {0x07, 0xffff}, {0x26, 0xffff},
            {0x0f, 0x11}}),
    rec(APP_REMAP_END_ID, {}),
};

UW app_remap_user_cmd_in(const app_cmd_remap_t* table, UW app_id, UW cmd) {
  const app_cmd_remap_t* r = table;
  while (r->app_id != APP_REMAP_END_ID && r->app_id != app_id) ++r;
  const int id = static_cast<int>(app_id);
  if (r->app_id == APP_REMAP_END_ID) {
    printk("application id=%d user command 0x%X", id, static_cast<unsigned>(cmd));
    return cmd;
  }
  // A record whose 18 pairs are all used has no ending pair.
  for (UW k = 0; k < APP_REMAP_PAIRS && r->pairs[k][0] != 0; ++k) {
    if (r->pairs[k][0] != cmd) continue;
    UW out = r->pairs[k][1];
    const UB rs = sys_status.rec_state;
    if ((app_id == 16 || app_id == 18) && (rs == 2 || rs == 3)) {
      if (cmd == HMSG_USER_MODE) out = HMSG_MODE_KEY_RECORDING;
      else if (cmd == HMSG_USER_OK) out = HMSG_USER_MIC_MUTE;
    }
    // With quick_record at 1 the record command keeps its own code here, whatever its pair says.
    if ((app_id == 27 || app_id == 23 || app_id == 3 || app_id == 7 || app_id == 9) &&
        pref_get(pref_f::quick_record) == 1 && cmd == HMSG_USER_RECORD)
      out = HMSG_USER_RECORD;
    printk("application id=%d user command 0x%X, rematch to 0x%x", id, static_cast<unsigned>(cmd),
           static_cast<unsigned>(out));
    return out;
  }
  printk("application id=%d user command 0x%X", id, static_cast<unsigned>(cmd));
  return cmd;
}

// No board key gives the menu command: the remote's key 56, which nothing
// else uses, stands for it in every application.
UW app_remap_user_cmd(UW app_id, UW cmd) {
  if (cmd == HMSG_USER_IR_MENU) {
    printk("application id=%d user command 0x%X, rematch to 0x%x", static_cast<int>(app_id),
           static_cast<unsigned>(cmd), static_cast<unsigned>(HMSG_USER_MENU));
    return HMSG_USER_MENU;
  }
  return app_remap_user_cmd_in(app_cmd_remap_table, app_id, cmd);
}

UW app_rec_remap_key(UW cmd) {
  switch (cmd) {
    case HMSG_USER_PLAYBACK:
    case HMSG_USER_RECORD: return HMSG_USER_OK;
    case 0xfffe0008u: return HMSG_USER_LEFT;
    case 0xfffe0009u: return HMSG_USER_RIGHT;
    default: return cmd;
  }
}
