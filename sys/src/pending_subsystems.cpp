// Stand-ins for the start functions of subsystems that are not built yet:
// each prints one line and records the call. Each subsystem deletes its own
// entry when it lands.
#include "sys/pending.h"

#include <array>
#include <cstring>

#include "sys/printk.h"
#include "sys_internal.h"

namespace {

// Indexed by pending_start, so the names must stay in the enum's order.
constexpr std::array<const char*, PENDING_COUNT> kNames = {
    "evhook_init"};

std::array<unsigned, PENDING_COUNT> g_calls{};
// Keeps the first 64 starts; later ones still raise g_calls.
std::array<pending_start, 64> g_order{};
unsigned g_order_len = 0;

struct Note {
  const char* name;
  std::intptr_t a, b;
};
// Holds the name pointers, not copies, so each string must outlive its note, as a literal does.
std::array<Note, 256> g_notes{};
unsigned g_note_len = 0;

void ran(pending_start which) {
  ++g_calls[which];
  if (g_order_len < g_order.size()) g_order[g_order_len++] = which;
  printk("%s: not in this firmware yet", kNames[which]);
}

}  // namespace

unsigned pending_calls(enum pending_start which) { return which < PENDING_COUNT ? g_calls[which] : 0; }

// Returns the recorded total, not the number copied: with 5 starts and max 3, out gets 3 entries
// and the result is 5.
unsigned pending_order(enum pending_start* out, unsigned max) {
  unsigned n = g_order_len < max ? g_order_len : max;
  for (unsigned i = 0; i < n && out; ++i) out[i] = g_order[i];
  return g_order_len;
}

const char* pending_name(enum pending_start which) { return which < PENDING_COUNT ? kNames[which] : "?"; }

// After 256 notes new ones are dropped, so counts and last arguments stop changing until
// pending_reset.
void pending_note(const char* name, std::intptr_t a, std::intptr_t b) {
  if (g_note_len < g_notes.size()) g_notes[g_note_len++] = {name, a, b};
}

unsigned pending_count(const char* name) {
  unsigned n = 0;
  for (unsigned i = 0; i < g_note_len; ++i) n += std::strcmp(g_notes[i].name, name) == 0;
  return n;
}

unsigned pending_journal(const char** out, unsigned max) {
  for (unsigned i = 0; i < g_note_len && i < max && out; ++i) out[i] = g_notes[i].name;
  return g_note_len;
}

// Searches from the newest note back; when nothing matches, a and b stay untouched.
int pending_last_args(const char* name, std::intptr_t* a, std::intptr_t* b) {
  for (unsigned i = g_note_len; i-- > 0;) {
    if (std::strcmp(g_notes[i].name, name) != 0) continue;
    if (a) *a = g_notes[i].a;
    if (b) *b = g_notes[i].b;
    return 0;
  }
  return -1;
}

// Old notes and order entries stay in memory, but readers stop at the zeroed lengths.
void pending_reset(void) {
  g_note_len = 0;
  g_calls.fill(0);
  g_order_len = 0;
}

void evhook_init(void) { ran(PENDING_EVHOOK_INIT); }
