// The free-space cache of the active card: muxers ask it before measuring
// the card again.
#include "mw/amp.h"

namespace {
ID g_sem = 0;
bool g_valid = false;
std::uint32_t g_kb = 0;
}  // namespace

int AMP_free_space_cache_set(std::uint32_t kb) {
  if (g_sem <= 0) {
    T_CSEM cs{TA_TFIFO, 1, 1};
    ER_ID id = acre_sem(&cs);
    g_sem = id > 0 ? id : 0;
    return 0;
  }
  wai_sem(g_sem);
  g_kb = kb;
  g_valid = true;
  sig_sem(g_sem);
  return 0;
}

int AMP_free_space_cache_get(std::uint32_t* kb) {
  if (g_sem <= 0 || kb == nullptr) return 0;
  wai_sem(g_sem);
  bool valid = g_valid;
  if (valid) *kb = g_kb;
  sig_sem(g_sem);
  return valid ? 1 : 0;
}

void AMP_free_space_cache_reset(void) {
  g_sem = 0;
  g_valid = false;
  g_kb = 0;
}
