// The ROM file system as the camera's, read from the files the build made
// (the silent frames of an editor's merge fill): for sys_set_romfs_backend.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support/card_image.h"

namespace romfs_files {

inline std::vector<std::uint8_t> rom_file(const char* name) {
  return tsup::read_file(std::string(LUMORA_ROM_DIR) + "/" + name);
}
inline int rom_fsize(const char* name) {
  const std::vector<std::uint8_t> b = rom_file(name);
  return b.empty() ? -1 : static_cast<int>(b.size());
}
inline int rom_read(const char* name, void* buf, std::uint32_t length, std::uint32_t offset) {
  const std::vector<std::uint8_t> b = rom_file(name);
  if (b.empty()) return -1;
  if (offset >= b.size()) return 0;
  const auto n = std::min<std::size_t>(length, b.size() - offset);
  std::memcpy(buf, b.data() + offset, n);
  return static_cast<int>(n);
}

}  // namespace romfs_files
