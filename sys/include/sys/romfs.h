// Whole-file access to the ROM file system by name. The storage stack, which
// mounts the image, installs the back end; until then no ROM file exists.
#pragma once

#include <cstdint>

// Size of a ROM file, -1 when there is none.
int romfs_fsize(const char* name);
// Bytes read (0 at or past the end), -1 when there is no such file.
int romfs_read_file(const char* name, void* buf, std::uint32_t length, std::uint32_t offset);

void sys_set_romfs_backend(int (*fsize)(const char*), int (*read)(const char*, void*, std::uint32_t, std::uint32_t));
