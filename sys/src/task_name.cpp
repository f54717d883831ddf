// Task-name table: the kernel knows tasks only by number.
#include "sys/task_name.h"

#include <array>
#include <cstring>

namespace {

std::array<std::array<char, TASK_NAME_LEN>, TASK_NAME_ENTRIES> g_names{};

// The entry index of a task id, -1 when it cannot be resolved.
int entry_of(ID tskid) {
  if (tskid == 0) {
    ID self = 0;
    if (sns_ctx() || get_tid(&self) != E_OK || self <= 0) return -1;
    tskid = self;
  }
  if (tskid < 1 || tskid > TASK_NAME_ENTRIES) return -1;
  return tskid - 1;
}

}  // namespace

void task_set_name(ID tskid, const char* name) {
  if (name == nullptr) return;
  int i = entry_of(tskid);
  if (i < 0) return;
  auto& e = g_names[static_cast<std::size_t>(i)];
  std::size_t n = strnlen(name, TASK_NAME_LEN - 1);
  std::memcpy(e.data(), name, n);
  e[n] = '\0';
}

const char* task_get_name(ID tskid) {
  int i = entry_of(tskid);
  if (i < 0) return "?";
  const auto& e = g_names[static_cast<std::size_t>(i)];
  return e[0] ? e.data() : "?";
}

void task_name_clear(void) {
  for (auto& e : g_names) e[0] = '\0';
}
