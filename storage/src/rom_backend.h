// The ROM file system as the file API's second back end (drive Z). Its
// calls take 8-bit paths; the file API converts UTF-16 paths first.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "storage/ff.h"

// Status of the mounted ROM file system (device and volume information).
typedef struct romfs_status {
  char name[64];   // "vlt_romfs\n" when mounted, else empty
  UW blocks;       // 0 when not mounted
  UW zero;
  UW block_size;
  UW one;
} romfs_status_t;

INT romfs_init(void);
INT romfs_is_init(void);
// Opens into the handle's ROM state: the file index, or -1.
INT romfs_open(ff_romfs_file_t* h, const char* path, const char* mode);
INT romfs_close(ff_romfs_file_t* h);
UW romfs_fread(void* buf, UW size, UW count, ff_romfs_file_t* h);
INT romfs_fseek(ff_romfs_file_t* h, std::int64_t offset, INT whence);
std::int64_t romfs_ftell(ff_romfs_file_t* h);
INT romfs_feof(ff_romfs_file_t* h);
// Fill the kit-layout part of the record (times, size, attribute, the
// names in 8-bit and UTF-16) like the FAT kit does.
INT romfs_findfirst(const char* pattern, pf_dta_t* dta);
INT romfs_findnext(pf_dta_t* dta);
INT romfs_chdir(const char* path);
INT romfs_stat(const char* path, ff_stat_t* st);
INT romfs_status(INT drive, romfs_status_t* out);

namespace rom_backend {
inline bool is_init() { return romfs_is_init() > 0; }
}  // namespace rom_backend
