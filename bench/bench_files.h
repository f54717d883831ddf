// Files of the benchmarks: the directory they go to, the FAT32 card images
// they start from and the card files they copy out.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Wall and CPU time of this process since it was started. On a loaded
// machine the CPU figure is the one that compares.
class Stopwatch {
 public:
  Stopwatch() : wall0_(std::chrono::steady_clock::now()), cpu0_(cpu_now()) {}
  double wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count(); }
  double cpu() const { return cpu_now() - cpu0_; }

 private:
  static double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  std::chrono::steady_clock::time_point wall0_;
  double cpu0_;
};

// The card's file (a D:\ path) copied out of the image to the host.
inline bool copy_out(const std::string& img, const std::u16string& name, const std::string& out) {
  std::remove(out.c_str());
  std::string path;
  for (char16_t c : name) path += c == u'\\' ? '/' : static_cast<char>(c);
  if (path.size() > 2 && path[1] == ':') path = path.substr(2);
  const std::string cmd = "MTOOLS_SKIP_CHECK=1 mcopy -n -i " + img + " ::" + path + " " + out;
  return std::system(cmd.c_str()) == 0;
}

// Wall and CPU seconds of one pass.
struct Pass {
  double wall = 0, cpu = 0;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of one field of the passes.
inline double median(const std::vector<Pass>& passes, double Pass::*field) {
  std::vector<double> v;
  for (const Pass& p : passes) v.push_back(p.*field);
  return median(v);
}

}  // namespace benchfiles
