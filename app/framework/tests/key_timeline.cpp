/*
 * Plays a list of timed key events from a second task while the calling task collects what the HMI
 * queue delivers, then compares the collected codes with the expected ones. The task gets its list
 * and start time through g_inj, which run must fill before acre_tsk because the task is created
 * active. Runs share that one injector and one stack, so they must not overlap.
 */
#include "key_timeline.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "sys/hmi.h"
#include "sys/keys.h"

namespace keytl {

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

namespace {

struct Injector {
  const std::vector<Key>* keys = nullptr;
  UW t0 = 0;
  volatile bool sent = false;
};
Injector g_inj;
alignas(16) unsigned char g_stack[0x2000];

// Returns when done (the task then ends without leaving anything behind).
void inject(VP_INT) {
  for (const Key& k : *g_inj.keys) {
    const UW elapsed = now_ms() - g_inj.t0;
    // Only the rest is slept: a key at 300 reached at 120 waits 180 ms, and one already due goes
    // out at once.
    if (k.at > elapsed) dly_tsk(static_cast<RELTIM>(k.at - elapsed));
    button_send_event(k.key, k.event);
  }
  g_inj.sent = true;
}

}  // namespace

std::vector<Posted> run(const std::vector<Key>& keys, UW until) {
  g_inj.keys = &keys;
  g_inj.t0 = now_ms();
  g_inj.sent = false;
  const UW t0 = g_inj.t0;
  // More urgent than the collecting body, less than the key tasks.
  T_CTSK t{TA_HLNG | TA_ACT, 0, inject, 110, sizeof g_stack, g_stack};
  ER_ID tid = acre_tsk(&t);
  EXPECT_GT(tid, 0);
  std::vector<Posted> got;
  for (;;) {
    const UW elapsed = now_ms() - t0;
    if (elapsed >= until) break;
    std::uint32_t code = 0;
    if (hmi_trcv_msg(&code, static_cast<TMO>(until - elapsed)) != E_OK) continue;
    if (code >> 16 == 0xfffeu) got.push_back({code, now_ms() - t0});
  }
  EXPECT_TRUE(g_inj.sent) << "the timeline outlasted the collection";
  if (tid > 0) del_tsk(tid);
  return got;
}

std::string compare(const std::vector<Posted>& got, const std::vector<Posted>& want, UW slack) {
  bool same = got.size() == want.size();
  // Sizes are compared first, so want[i] exists here; with slack 20, a code wanted at 100 passes
  // from 100 to 120.
  for (std::size_t i = 0; same && i < got.size(); ++i)
    same = got[i].code == want[i].code && got[i].at >= want[i].at && got[i].at <= want[i].at + slack;
  if (same) return "";
  std::string s = "got:";
  char b[48];
  for (const Posted& p : got) {
    std::snprintf(b, sizeof b, " %08x@%u", static_cast<unsigned>(p.code), static_cast<unsigned>(p.at));
    s += b;
  }
  s += "\nwant:";
  for (const Posted& p : want) {
    std::snprintf(b, sizeof b, " %08x@%u", static_cast<unsigned>(p.code), static_cast<unsigned>(p.at));
    s += b;
  }
  return s;
}

}  // namespace keytl
