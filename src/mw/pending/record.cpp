// The record of what the placeholders received: per-command counters and the
// last 64 calls. Plain functions without kernel calls, so no task switch can
// fall inside an update on the one simulated CPU.
#include <array>
#include <cstring>

#include "mw/pending.h"

namespace {

// Counts placeholder calls per name and command and keeps the newest 64 in a ring. mw_pending_note
// updates both and then offers the answer to the hook; mw_pending_answer wraps it for callers with
// a fixed default. The count and last-call queries read the same tables until a reset clears them.
struct Counter {
  const char* who;
  std::uint32_t cmd;
  unsigned count;
};

std::array<Counter, 512> g_counters{};
unsigned g_counter_len = 0;
std::array<mw_pending_call_t, 64> g_ring{};
unsigned g_ring_next = 0;  // calls noted in total
mw_pending_hook_t g_hook = nullptr;

bool same(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

}  // namespace

void mw_pending_note(const char* who, std::uint32_t cmd, VP_INT p1, VP_INT p2, int* answer) {
  unsigned i = 0;
  while (i < g_counter_len && !(g_counters[i].cmd == cmd && same(g_counters[i].who, who))) ++i;
  if (i < g_counter_len) {
    ++g_counters[i].count;
  } else if (g_counter_len < g_counters.size()) {
    // The name pointer is stored, not its text, so it must stay valid until the reset. Once 512
    // pairs are known, new ones go uncounted but still enter the ring.
    g_counters[g_counter_len++] = Counter{who, cmd, 1};
  }
  mw_pending_call_t call{who, cmd, p1, p2};
  // The 65th call has index 64, and 64 % 64 = 0, so it overwrites the oldest entry.
  g_ring[g_ring_next++ % g_ring.size()] = call;
  if (g_hook == nullptr) return;
  int replaced = answer ? *answer : 0;
  // The hook edits a copy, which takes effect only when it returns non-zero.
  if (g_hook(&call, &replaced) != 0 && answer) *answer = replaced;
}

int mw_pending_answer(const char* who, std::uint32_t cmd, VP_INT p1, VP_INT p2, int answer) {
  mw_pending_note(who, cmd, p1, p2, &answer);
  return answer;
}

unsigned mw_pending_count(const char* who, std::uint32_t cmd) {
  unsigned n = 0;
  for (unsigned i = 0; i < g_counter_len; ++i)
    if (same(g_counters[i].who, who) && (cmd == MW_PENDING_ANY || g_counters[i].cmd == cmd)) n += g_counters[i].count;
  return n;
}

int mw_pending_last(const char* who, std::uint32_t cmd, mw_pending_call_t* out) {
  const unsigned kept = g_ring_next < g_ring.size() ? g_ring_next : static_cast<unsigned>(g_ring.size());
  for (unsigned k = 1; k <= kept; ++k) {
    // k = 1 is the newest call, so the first match is the latest one.
    const mw_pending_call_t& c = g_ring[(g_ring_next - k) % g_ring.size()];
    if (same(c.who, who) && (cmd == MW_PENDING_ANY || c.cmd == cmd)) {
      if (out) *out = c;
      return 0;
    }
  }
  return -1;
}

void mw_pending_reset(void) {
  g_counters.fill(Counter{});
  g_counter_len = 0;
  g_ring.fill(mw_pending_call_t{});
  g_ring_next = 0;
}

void mw_pending_set_hook(mw_pending_hook_t hook) { g_hook = hook; }
