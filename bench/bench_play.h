// What the playback benchmarks share: shell steps, ffmpeg's timing and
// picture count of a file, and the wait for a player message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "bench_cpu.h"
#include "bench_files.h"
#include "kernel/itron.h"
#include "sys/hmi.h"

namespace benchplay {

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
