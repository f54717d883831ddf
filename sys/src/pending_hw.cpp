// Stand-ins for the partition-table calls of sys/pending_hw.h until the
// partition-table code lands: they fail as on a board without a boot device.
#include "sys/pending_hw.h"

namespace {
int (*g_get)(std::uint8_t*) = nullptr;
int (*g_set)(std::uint8_t*) = nullptr;
}  // namespace

void pending_ptb_hooks(int (*get)(std::uint8_t*), int (*set)(std::uint8_t*)) {
  g_get = get;
  g_set = set;
}

int get_ptb(std::uint8_t* table) { return g_get ? g_get(table) : -1; }
int set_ptb(std::uint8_t* table) { return g_set ? g_set(table) : -8; }
