// The set-up of the benchmarks that write a 1920x1080 fixture onto a card:
// the arguments [DIR] [--seconds S], a work folder DIR/<name> with a 1 GiB
// card image and the fixture at 12000 kbit/s with AAC (tools/iav_fixture.py);
// a fixture fed several times over for a longer clip.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.h"
#include "iso_feeder.h"
#include "test_support/python.h"

namespace benchfixture {

struct Run {
  std::string work, img;
  double seconds = 60;
  isofeed::Fixture fx;
};

// 0, or the exit status with a message.
inline int make(const char* name, int argc, char** argv, Run* out) {
  std::string dir = std::filesystem::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      out->seconds = std::atof(argv[++i]);
    else
      dir = a;
  }
  if (out->seconds <= 0) {
    std::fprintf(stderr, "%s: --seconds takes a positive number\n", name);
    return 2;
  }
  out->work = dir + "/" + name;
  std::filesystem::remove_all(out->work);
  std::filesystem::create_directories(out->work + "/fixture");
  out->img = out->work + "/card.img";
  if (!benchfiles::fat_image(name, out->img, 1024 * 1024)) return 1;
  const std::string fixture = tsup::python3() + " " + LUMORA_TOOLS_DIR + "/iav_fixture.py " + out->work +
                              "/fixture --seconds " + std::to_string(out->seconds) +
                              " --size 1920x1080 --kbps 12000 >/dev/null 2>&1";
  if (std::system(fixture.c_str()) != 0 ||
      !isofeed::load_fixture(out->work + "/fixture", 30000, 1001, false, &out->fx)) {
    std::fprintf(stderr, "%s: iav_fixture.py failed\n", name);
    return 1;
  }
  return 0;
}

// ffmpeg's copy of the fixture's src.h264 and src.aac into `out` with
// `args` (the container); its wall time, or a negative one when it fails.
// The raw H.264 has no times of its own: a frame's worth each, in decoding
// order, the copy's work being the same.
inline double ffmpeg_copy(const isofeed::Fixture& fx, const std::string& args, const std::string& out) {
  benchfiles::Stopwatch t;
  const std::string cmd = "ffmpeg -v error -y -r 30000/1001 -i " + fx.dir + "/src.h264 -i " + fx.dir +
                          "/src.aac -c copy -bsf:v 'setts=dts=if(eq(N\\,0)\\,-3003\\,PREV_OUTDTS+3003):"
                          "pts=if(eq(PTS\\,NOPTS)\\,DTS+3003\\,PTS)' " +
                          args + " " + out;
  if (std::system(cmd.c_str()) != 0) return -1;
  return t.wall();
}

// The fixture fed `reps` times over: each stream's lines again and again
// in its own order, their stamps moved on by that stream's own length
// (the bytes are the same ones).
inline isofeed::Fixture repeated(const isofeed::Fixture& one, int reps) {
  isofeed::Fixture out = one;
  out.lines.clear();
  std::uint64_t count[3] = {};
  for (const isofeed::Line& l : one.lines) ++count[l.stream];
  const std::uint64_t period[3] = {count[0] * 90000u * one.scale / one.rate, count[1] * 1920u, 0};
  for (int stream = 0; stream < 2; ++stream)
    for (int k = 0; k < reps; ++k)
      for (isofeed::Line l : one.lines) {
        if (l.stream != stream) continue;
        l.pts = static_cast<std::uint32_t>((l.pts + period[stream] * static_cast<std::uint64_t>(k)) & 0x3fffffffu);
        out.lines.push_back(l);
      }
  return out;
}

}  // namespace benchfixture
