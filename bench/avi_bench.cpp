// The AVI format against ffmpeg: a 60-second 1920x1080 fixture at 12000
// kbit/s with AAC (tools/iav_fixture.py), on 1 GiB card images on the
// simulated board:
// (a) fed through IAV objects into avimux against `ffmpeg -c copy -f avi`
//     of the same src.h264 and src.aac (frames per wall second): both only
//     copy frames into a container; a second pass shows what the first kept;
// (b) a DCF movie avimux recorded, played (twice) through the demuxer into
//     a task draining the decode IAV objects, against `ffmpeg -c copy -f
//     h264` of the file (frames per wall second, goal 0.5 or more);
// (c) that movie divided at its middle and (d) a second one recovered after
//     a power cut at 90% of its frames, each against `ffmpeg -c copy` of the
//     movie (wall seconds, goal 0.25 or less: no media byte moves).
// Each pass prints pool 1 (HEAP) free before, least while and after it;
// the bench fails unless every pass succeeded and (b) to (d) end with the
// pools as they began.
//
// usage: avi_bench [DIR] [--seconds S]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_card.h"
#include "bench_edit.h"
#include "bench_files.h"
#include "bench_fixture.h"
#include "bench_movie_card.h"
#include "bench_pools.h"
#include "board/board.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/fmt_avi.h"
#include "mw/fmt_avidemux.h"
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


// One NAND chip for the boots of (b) to (d): formatted once, in the first.
fwh::Options edit_options(const std::shared_ptr<board::NandChip>& chip) {
  fwh::Options o;
  o.nand = chip;
  o.bootopt = "app=disable";  // the bench reads the middleware's messages itself
  o.until = 36000 * sim::kSec;
  return o;
}

// Passes (b) to (d) on a card of their own; 0 when each succeeded and gave
// back what it took.
int read_side(const benchfixture::Run& run) {
  constexpr std::uint32_t kDone = 0x40090000u;
  const isofeed::Fixture& fx = run.fx;
  board::NandGeometry g;
  std::string nerr;
  if (!board::nand_chip_by_id("ecdc1095", &g, &nerr)) {
    std::fprintf(stderr, "avi_bench: %s\n", nerr.c_str());
    return 1;
  }
  const auto chip = std::make_shared<board::NandChip>(g);
  const fwh::Options o = edit_options(chip);
  const std::string img = run.work + "/dcf.img";
  if (!benchfiles::fat_image("avi_bench", img, 1024 * 1024)) return 1;
  const std::uint32_t frames = static_cast<std::uint32_t>(fx.video_frames());
  // The middle of the movie, in 90 kHz ticks.
  const std::uint32_t divide_at = frames / 2 * static_cast<std::uint32_t>(90000ull * fx.scale / fx.rate);
  const std::uint32_t cut_at = static_cast<std::uint32_t>(frames * 0.9);

  // (b) recorded, then played.
  std::u16string movie;
  isofeed::Result rec;
  benchedit::Play play, again;
  bool played = false;
  const fwh::Run r1 = fwh::boot(
      [&] {
        benchcard::settle_nand();
        if (!benchedit::card_ready(img)) return;
        movie = benchedit::new_movie(u"AVI");
        if (movie.empty()) return;
        isofeed::Options opt;
        opt.ops = &fmt_avimux;
        opt.name = movie.c_str();
        rec = isofeed::record(fx, opt);
        if (rec.open != 0 || rec.close != 0 || !rec.problem.empty()) return;
        // The recording's blocks given back before the pools are read.
        dly_tsk(1000);
        played = benchedit::play(fmt_avidemux, movie, &play) && benchedit::play(fmt_avidemux, movie, &again);
      },
      o);
  const std::string host = run.work + "/movie.avi";
  if (!played || !benchedit::copy_out(img, movie, host)) {
    std::fprintf(stderr, "avi_bench: the DCF movie's recording or play failed (%s; open %d close %d %s)\n",
                 r1.detail.c_str(), rec.open, rec.close, rec.problem.c_str());
    return 1;
  }
  // (c) divided at its middle.
  benchedit::Pools divide_pools;
  double divide_s = 0;
  std::uint32_t divided = 0;
  const fwh::Run r2 = fwh::boot(
      [&] {
        if (!benchedit::card_ready(img)) return;
        divide_pools.begin();
        benchfiles::Stopwatch d;
        divided = benchedit::editor_run(amp_ids.editor_avi, movie, 0xbb010022u, 0, divide_at, &divide_pools);
        divide_s = d.wall();
        dly_tsk(500);
        divide_pools.end();
      },
      o);
  // (d) a second movie cut off by a power loss, recovered at the next boot.
  const std::string img2 = run.work + "/cut.img";
  if (!benchfiles::fat_image("avi_bench", img2, 1024 * 1024)) return 1;
  std::filesystem::remove(img);
  std::u16string cut;
  fwh::boot(
      [&] {
        if (benchedit::card_ready(img2)) benchedit::record_cut(fx, &fmt_avimux, u"AVI", cut_at, &cut);
      },
      o);
  benchedit::Pools recover_pools;
  double recover_s = 0;
  std::uint32_t recovered = 0;
  const fwh::Run r3 = fwh::boot(
      [&] {
        if (benchedit::card_ready(img2) && !cut.empty())
          recovered = benchedit::recover(amp_ids.editor_avi, cut, &recover_pools, &recover_s);
      },
      o);
  std::uint32_t kept = 0;
  if (recovered == kDone) {
    const std::string out = run.work + "/recovered.avi";
    if (benchedit::copy_out(img2, cut, out)) kept = benchedit::probed_frames(out);
    std::remove(out.c_str());
  }
  std::filesystem::remove(img2);

  const double ff_play =
      benchedit::timed("avi_bench", "ffmpeg -v error -y -i " + host + " -map 0:v -c copy -f h264 " + run.work + "/ff.h264");
  const double ff_copy =
      benchedit::timed("avi_bench", "ffmpeg -v error -y -i " + host + " -c copy " + run.work + "/ff.avi");
  std::printf("(b) play through the demuxer: %u video bytes fed, %u audio frames (%u end flags), last result %d\n",
              static_cast<unsigned>(play.drain.video_bytes), play.drain.audio_frames, play.drain.audio_ends, play.last);
  std::printf("  demuxer: %8.1f frames/s wall (%.2f s, %.2f s CPU)\n", rec.vcfno / play.wall, play.wall, play.cpu);
  std::printf("  ffmpeg -c copy -f h264: %8.1f frames/s wall (%.2f s)\n", rec.vcfno / ff_play, ff_play);
  std::printf("  ratio %.3f (demuxer / ffmpeg frames per second; goal 0.5 or more)\n", ff_play / play.wall);
  play.pools.print("play");
  again.pools.print("again");
  std::printf("(c) divide at %.1f s: message 0x%08x, %.2f s wall; ffmpeg -c copy %.2f s; ratio %.3f (goal 0.25 or "
              "less)\n",
              divide_at / 90000.0, divided, divide_s, ff_copy, divide_s / ff_copy);
  divide_pools.print("divide");
  if (divided == 0) std::printf("  (the divide boot: %s)\n", r2.detail.c_str());
  std::printf("(d) recovery after a cut at %u of %u frames: message 0x%08x, %u frames kept, %.2f s wall; ratio %.3f "
              "(goal 0.25 or less)\n",
              cut_at, frames, recovered, kept, recover_s, recover_s / ff_copy);
  recover_pools.print("recovery");
  if (!r3.body_finished) std::printf("  (the recovery boot: %s)\n", r3.detail.c_str());
  // Every pass gives back what it took; the second play shows whether a
  // difference the first left repeats.
  const bool ok = divided == kDone && recovered == kDone && play.last >= 0 && play.drain.audio_ends == 1 &&
                  again.last >= 0 && ff_play > 0 && ff_copy > 0 && play.pools.same() && again.pools.same() &&
                  divide_pools.same() && recover_pools.same();
  return ok ? 0 : 1;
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
  std::printf("(a) avimux on the card: %8.1f frames/s %6.2f MB/s wall (%.2f s, %.2f s CPU)\n", frames / mux.wall,
              mb / mux.wall, mux.wall, mux.cpu);
  std::printf("ffmpeg -c copy -f avi: %8.1f frames/s (%.2f s)\n", frames / ff, ff);
  std::printf("  ratio %.3f (firmware / ffmpeg frames per second, goal 1.0 or more)\n", ff / mux.wall);
  for (const auto& [p, what] : {std::pair{&mux, "first"}, std::pair{&again, "second"}})
    std::printf("  %s pass: HEAP (pool 1) free %lu, least %lu while writing, after %lu\n", what,
                static_cast<unsigned long>(p->heap_before), static_cast<unsigned long>(p->heap_least),
                static_cast<unsigned long>(p->heap_after));
  std::filesystem::remove(run.img);
  const int read = read_side(run);
  std::filesystem::remove_all(run.work);
  return read;
}
