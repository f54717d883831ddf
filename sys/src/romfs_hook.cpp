// The whole-file ROM calls forward to the back end the storage stack
// installs, so that the system services need no link to it.
#include "sys/romfs.h"

namespace {
int (*g_fsize)(const char*) = nullptr;
int (*g_read)(const char*, void*, std::uint32_t, std::uint32_t) = nullptr;
}  // namespace

void sys_set_romfs_backend(int (*fsize)(const char*), int (*read)(const char*, void*, std::uint32_t, std::uint32_t)) {
  g_fsize = fsize;
  g_read = read;
}

int romfs_fsize(const char* name) { return g_fsize ? g_fsize(name) : -1; }
int romfs_read_file(const char* name, void* buf, std::uint32_t length, std::uint32_t offset) {
  return g_read ? g_read(name, buf, length, offset) : -1;
}
