// What the playback benchmarks share: shell steps, ffmpeg's timing and
// picture count of a file, and the wait for a player message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include "bench_card.h"
#include "bench_cpu.h"
#include "bench_files.h"
#include "kernel/itron.h"
#include "mw/amp.h"
#include "sys/hmi.h"

namespace benchplay {

// DIR/NAME, DIR a fresh temporary directory when empty; made.
inline std::string work_dir(std::string dir, const std::string& name) {
  if (dir.empty()) dir = (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))).string();
  dir += "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// A fixture of `seconds` by tools/iav_fixture.py (in `tools`) with `args`
// in fx_dir, unless one is there already.
inline bool fixture(const std::string& tools, const std::string& fx_dir, double seconds, const std::string& args) {
  if (std::filesystem::exists(fx_dir + "/frames.txt")) return true;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", seconds);
  return benchcpu::sh("python3 " + tools + "/iav_fixture.py " + fx_dir + " --seconds " + secs + " " + args);
}

// A fresh card image (mkfs.fat with `mkfs`: options, the image, its size)
// holding the stand-in microcode ucode_image writes, which the DSP loads.
inline bool microcode_card(const std::string& ucode_image, const std::string& img, const std::string& mkfs) {
  const std::string ucode = img + ".ucode";
  std::remove(img.c_str());
  return benchcpu::sh("rm -rf " + ucode + " && mkdir -p " + ucode + " && " + ucode_image + " --out " + ucode +
                      " > /dev/null && mkfs.fat -C " + mkfs + " > /dev/null") &&
         benchcpu::sh("MTOOLS_SKIP_CHECK=1 mmd -i " + img + " ::u_code_release") &&
         benchcpu::sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + ucode + "/code.bin " + ucode + "/memd.bin " +
                      ucode + "/default_binary.1Gbit.bin ::u_code_release/") &&
         benchcpu::sh("rm -rf " + ucode);
}

// In a bench's firmware run: the card image in (the microcode loader reads
// it from the boot on), the NAND settled, the card the active drive with its
// index store. False when one step fails.
inline bool card_in_with_index(const std::string& img) {
  if (!benchcard::load(img)) return false;
  benchcard::settle_nand();
  std::uint32_t slot = 3;
  return AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0) == 0 && AMP_index_setup(0) == 0;
}

// Wall seconds of cmd, -1 when it fails.
inline double timed(const std::string& cmd) {
  benchfiles::Stopwatch t;
  return benchcpu::sh(cmd) ? t.wall() : -1;
}

// Pictures ffmpeg decodes from a file, -1 when it cannot.
inline int ffmpeg_pictures(const std::string& file) {
  const std::string out = file + ".frames";
  if (!benchcpu::sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                    file + " > " + out))
    return -1;
  std::ifstream in(out);
  int n = -1;
  in >> n;
  std::remove(out.c_str());
  return n;
}

// Application messages until `last` arrives or `ms` pass; `sample` runs
// every 10 ms on the way.
inline bool wait_for(std::uint32_t last, int ms, const std::function<void()>& sample) {
  for (int waited = 0; waited < ms; waited += 10) {
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK)
      if (code == last) return true;
    sample();
    dly_tsk(10);
  }
  return false;
}

}  // namespace benchplay
