// The AVI muxer against ffmpeg: a 60-second 1920x1080 fixture at 12000
// kbit/s with AAC (tools/iav_fixture.py) fed through IAV objects into avimux
// on a 1 GiB card image on the simulated board, then `ffmpeg -c copy -f avi`
// of the same src.h264 and src.aac: both only copy frames into a container.
// Prints frames per wall second of each, their ratio and pool 1 (HEAP) free
// before, least while and after the pass; a second pass shows what the
// first kept.
//
// usage: avi_bench [DIR] [--seconds S]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_card.h"
#include "bench_files.h"
#include "bench_movie_card.h"
#include "bench_pools.h"
#include "board/board.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/fmt_avi.h"
#include "mw/impl_tables.h"
#include "test_support/python.h"

namespace {

struct Pass {
  isofeed::Result res;
  double wall = 0, cpu = 0;
  SIZE heap_before = 0, heap_least = 0, heap_after = 0;
  bool ok = false;
};

// One pass of the fixture through avimux onto the card, in the firmware
// body: front placement, no cut at the end, as the camera records.
Pass mux_on_card(const char16_t* name, const isofeed::Fixture& fx) {
  Pass p;
  isofeed::Options opt;
  opt.ops = &fmt_avimux;
  opt.name = name;
  opt.before_process = [&p](fmt_movie_t*, int) { p.heap_least = std::min(p.heap_least, benchpools::pools().heap); };
  fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HEADER_AT_CLOSE, 1);
  fmt_avimux.set(nullptr, MW_FMT_SET_AVI_CUT_LAST, 0);
  p.heap_before = p.heap_least = benchpools::pools().heap;
  benchfiles::Stopwatch t0;
  p.res = isofeed::record(fx, opt);
  p.wall = t0.wall();
  p.cpu = t0.cpu();
  p.heap_after = benchpools::pools().heap;
  // The muxer ends at the streams' end with -6.
  p.ok = p.res.open == 0 && p.res.end == -6 && p.res.close == 0 && p.res.problem.empty();
  if (!p.ok)
    std::fprintf(stderr, "avi_bench: avimux on the card failed (open %d end %d close %d %s)\n", p.res.open, p.res.end,
                 p.res.close, p.res.problem.c_str());
  return p;
}

// ffmpeg's copy of the same streams into an AVI; its wall time, or a
// negative one when it fails. The raw H.264 has no times of its own: a
// frame's worth each, in decoding order.
double ffmpeg_copy(const isofeed::Fixture& fx, const std::string& out) {
  benchfiles::Stopwatch t;
  const std::string cmd = "ffmpeg -v error -y -r 30000/1001 -i " + fx.dir + "/src.h264 -i " + fx.dir +
                          "/src.aac -c copy -bsf:v 'setts=dts=if(eq(N\\,0)\\,-3003\\,PREV_OUTDTS+3003):"
                          "pts=if(eq(PTS\\,NOPTS)\\,DTS+3003\\,PTS)' -f avi " + out;
  if (std::system(cmd.c_str()) != 0) return -1;
  return t.wall();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string();
  double seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else
      dir = a;
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "avi_bench: --seconds takes a positive number\n");
    return 2;
  }
  const std::string work = dir + "/avi_bench";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/fixture");
  const std::string img = work + "/card.img";
  if (!benchfiles::fat_image("avi_bench", img, 1024 * 1024)) return 1;
  const std::string fixture = tsup::python3() + " " + LUMORA_TOOLS_DIR + "/iav_fixture.py " + work +
                              "/fixture --seconds " + std::to_string(seconds) +
                              " --size 1920x1080 --kbps 12000 >/dev/null 2>&1";
  isofeed::Fixture fx;
  if (std::system(fixture.c_str()) != 0 || !isofeed::load_fixture(work + "/fixture", 30000, 1001, false, &fx)) {
    std::fprintf(stderr, "avi_bench: iav_fixture.py failed\n");
    return 1;
  }
  Pass mux, again;
  fwh::Options o;
  o.until = 7200 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        if (!benchcard::movie_card(img)) return;
        mux = mux_on_card(u"D:\\CLIP0001.AVI", fx);
        again = mux_on_card(u"D:\\CLIP0002.AVI", fx);
      },
      o);
  if (!mux.ok) std::fprintf(stderr, "avi_bench: the card run: %s\n", r.detail.c_str());
  const double ff = ffmpeg_copy(fx, work + "/ffmpeg.avi");
  if (!mux.ok || ff < 0) {
    if (ff < 0) std::fprintf(stderr, "avi_bench: ffmpeg failed\n");
    std::filesystem::remove_all(work);
    return 1;
  }
  const double mb = static_cast<double>(fx.h264.size() + fx.audio.size()) / 1e6;
  const double frames = mux.res.vcfno;
  std::printf("%.0f s fixture 1920x1080 at 12000 kbit/s: %u video and %u audio frames, %.1f MB of media\n", seconds,
              mux.res.vcfno, mux.res.acfno, mb);
  std::printf("avimux on the card: %8.1f frames/s %6.2f MB/s wall (%.2f s, %.2f s CPU)\n", frames / mux.wall,
              mb / mux.wall, mux.wall, mux.cpu);
  std::printf("ffmpeg -c copy -f avi: %8.1f frames/s (%.2f s)\n", frames / ff, ff);
  std::printf("  ratio %.3f (firmware / ffmpeg frames per second, goal 1.0 or more)\n", ff / mux.wall);
  for (const auto& [p, what] : {std::pair{&mux, "first"}, std::pair{&again, "second"}})
    std::printf("  %s pass: HEAP (pool 1) free %lu, least %lu while writing, after %lu\n", what,
                static_cast<unsigned long>(p->heap_before), static_cast<unsigned long>(p->heap_least),
                static_cast<unsigned long>(p->heap_after));
  std::filesystem::remove_all(work);
  return 0;
}
