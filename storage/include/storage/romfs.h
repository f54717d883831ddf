// The ROM file system: a read-only image built on the host, kept in the
// rom firmware partition and served as drive Z. Whole-file loaders use the
// calls by name; the file API uses the drive calls of rom_backend.h.
#pragma once

#include <cstdint>

#include "flash_layout.h"
#include "kernel/itron.h"
#include "sys/romfs.h"  // romfs_fsize and romfs_read_file by name

// Mounts the image (again: the earlier mount is released first).
INT romfs_init(void);
// Power-on state at the start of a run, releasing nothing.
void romfs_reset(void);
INT romfs_is_init(void);
INT romfs_get_count(void);
INT romfs_exists(const char* name);
INT romfs_find_index(const char* name);
INT romfs_fsize_index(INT index);
// Copies min(name length, max) characters, not terminated when cut.
INT romfs_get_name(INT index, char* buf, INT max);
// Bytes read; 0 at or past the end; -1 for an unknown index.
INT romfs_read_index(INT index, void* buf, UW length, UW offset);
// The ROM file system's error text: one fixed text whatever the code
// (callers use the file API's last error instead).
const char* romfs_error_text(INT code);
