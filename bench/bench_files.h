// Files of the benchmarks: the directory they go to and the FAT32 card
// images they start from.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace benchfiles {

// The directory named by the first argument, else the system's temporary
// directory ($TMPDIR or /tmp).
inline std::string dir(int argc, char** argv) {
  return argc > 1 ? std::string(argv[1]) : std::filesystem::temp_directory_path().string();
}

// A fresh FAT32 image of kib KiB at path made by mkfs.fat; false (with a
// message naming prog) when that fails.
inline bool fat_image(const char* prog, const std::string& path, unsigned kib) {
  std::remove(path.c_str());
  std::string mkfs = "mkfs.fat -C -F 32 -n BENCH " + path + " " + std::to_string(kib) + " >/dev/null";
  if (std::system(mkfs.c_str()) == 0) return true;
  std::fprintf(stderr, "%s: mkfs.fat failed (install dosfstools)\n", prog);
  return false;
}

}  // namespace benchfiles
