// get_ptb and set_ptb forward to the back end the storage stack installs, so
// that the system services need no link to it.
#include "sys/ptb.h"

#include "kernel/kit.h"

namespace {
int (*g_get)(std::uint8_t*) = nullptr;
int (*g_set)(std::uint8_t*) = nullptr;

// The back end goes with the run that installed it (the driver state behind
// it does): the next run's RTC start, which comes before the storage start,
// finds none, as on a first run.
[[maybe_unused]] const bool g_resets_at_run_end = kit_at_run_end([] {
  g_get = nullptr;
  g_set = nullptr;
}) == 0;
}  // namespace

void sys_set_ptb_backend(int (*get)(std::uint8_t*), int (*set)(std::uint8_t*)) {
  g_get = get;
  g_set = set;
}

int get_ptb(std::uint8_t* table) { return g_get ? g_get(table) : -1; }
int set_ptb(std::uint8_t* table) { return g_set ? g_set(table) : -8; }
