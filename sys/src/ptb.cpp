// get_ptb and set_ptb forward to the back end the storage stack installs, so
// that the system services need no link to it.
#include "sys/ptb.h"

namespace {
int (*g_get)(std::uint8_t*) = nullptr;
int (*g_set)(std::uint8_t*) = nullptr;
}  // namespace

void sys_set_ptb_backend(int (*get)(std::uint8_t*), int (*set)(std::uint8_t*)) {
  g_get = get;
  g_set = set;
}

int get_ptb(std::uint8_t* table) { return g_get ? g_get(table) : -1; }
int set_ptb(std::uint8_t* table) { return g_set ? g_set(table) : -8; }
