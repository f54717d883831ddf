// Stand-ins for the storage calls of sys/pending_hw.h until the storage
// stack lands: each fails the way the real call does when its device is
// absent.
#include "sys/pending_hw.h"

int get_ptb(std::uint8_t*) { return -1; }
int set_ptb(std::uint8_t*) { return -8; }
std::uint32_t ff_fread(void*, std::uint32_t, std::uint32_t, ff_file_t*) { return 0; }
int ff_fseek(ff_file_t* file, std::int32_t, int) { return file == nullptr ? -2 : -1; }
int ff_stat(const void* path, ff_stat_t* st) { return (path == nullptr || st == nullptr) ? -2 : -1; }
