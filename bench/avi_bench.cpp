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
#include "bench_fixture.h"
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


}  // namespace

int main(int argc, char** argv) {
  benchfixture::Run run;
  if (int r = benchfixture::make("avi_bench", argc, argv, &run); r != 0) return r;
  const isofeed::Fixture& fx = run.fx;
  Pass mux, again;
  fwh::Options o;
  o.until = 7200 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        if (!benchcard::movie_card(run.img)) return;
        mux = mux_on_card(u"D:\\CLIP0001.AVI", fx);
        again = mux_on_card(u"D:\\CLIP0002.AVI", fx);
      },
      o);
  if (!mux.ok) std::fprintf(stderr, "avi_bench: the card run: %s\n", r.detail.c_str());
  const double ff = benchfixture::ffmpeg_copy(fx, "-f avi", run.work + "/ffmpeg.avi");
  if (!mux.ok || ff < 0) {
    if (ff < 0) std::fprintf(stderr, "avi_bench: ffmpeg failed\n");
    std::filesystem::remove_all(run.work);
    return 1;
  }
  const double mb = static_cast<double>(fx.h264.size() + fx.audio.size()) / 1e6;
  const double frames = mux.res.vcfno;
  std::printf("%.0f s fixture 1920x1080 at 12000 kbit/s: %u video and %u audio frames, %.1f MB of media\n", run.seconds,
              mux.res.vcfno, mux.res.acfno, mb);
  std::printf("avimux on the card: %8.1f frames/s %6.2f MB/s wall (%.2f s, %.2f s CPU)\n", frames / mux.wall,
              mb / mux.wall, mux.wall, mux.cpu);
  std::printf("ffmpeg -c copy -f avi: %8.1f frames/s (%.2f s)\n", frames / ff, ff);
  std::printf("  ratio %.3f (firmware / ffmpeg frames per second, goal 1.0 or more)\n", ff / mux.wall);
  for (const auto& [p, what] : {std::pair{&mux, "first"}, std::pair{&again, "second"}})
    std::printf("  %s pass: HEAP (pool 1) free %lu, least %lu while writing, after %lu\n", what,
                static_cast<unsigned long>(p->heap_before), static_cast<unsigned long>(p->heap_least),
                static_cast<unsigned long>(p->heap_after));
  std::filesystem::remove_all(run.work);
  return 0;
}
