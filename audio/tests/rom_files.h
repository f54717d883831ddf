// An in-memory ROM back end for the audio tests: files by name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace rom_files {

inline std::map<std::string, std::vector<std::uint8_t>>& files() {
  static std::map<std::string, std::vector<std::uint8_t>> f;
  return f;
}
inline int fsize(const char* name) {
  auto it = files().find(name);
  return it == files().end() ? -1 : static_cast<int>(it->second.size());
}
inline int fread_rom(const char* name, void* buf, std::uint32_t len, std::uint32_t off) {
  auto it = files().find(name);
  if (it == files().end()) return -1;
  const auto& d = it->second;
  if (off >= d.size()) return 0;
  std::uint32_t n = std::min<std::uint32_t>(len, static_cast<std::uint32_t>(d.size() - off));
  std::memcpy(buf, d.data() + off, n);
  return static_cast<int>(n);
}

}  // namespace rom_files
