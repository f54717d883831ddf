// Playback against ffmpeg: an S (120) s 1080p 29.97 Hz fixture at 12 Mbit/s
// with AAC (tools/iav_fixture.py), recorded by mp4mux onto a 1 GiB card
// image, then
// - played at 1x by AMP_play_open(name, 2) to its end through the player, the
//   ISO demuxer, the DSP model and the video output, against `ffmpeg
//   -threads 1 -i clip -f null -` of the same file: pictures per wall second
//   of each and `ratio` (goal 0.7: the road also shows each picture), and the
//   same by CPU seconds;
// - scanned at 4x forward from the start and backward from the end (wall s);
// with the bitstream ring's peak fill during the 1x play (goal below 50 %),
// and pool 1 (HEAP) and the NON-HEAP pool free before, least free during and
// after each pass. Fails unless every picture was shown at 1x, each pass
// ended with its notice and the pools end each pass as they began.
//
// usage: play_bench [DIR] [--seconds S] [--keep]
//   DIR: where the fixture, the card image and the clip go (a temporary
//   directory by default); --keep leaves them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench_card.h"
#include "bench_files.h"
#include "bench_play.h"
#include "bench_pools.h"
#include "board/board.h"
#include "dspm/decoder.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "sys/hmi.h"

namespace {

constexpr const char* kProg = "play_bench";
constexpr const char16_t* kClip = u"D:\\CLIP0001.MP4";

struct Pass {
  const char* name;
  int mode;             // AMP_play_open's
  std::uint32_t op, speed;  // 0: play as opened
  bool ended = false;
  double wall = 0, cpu = 0;
  benchpools::Watch pools;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool keep = false;
  double seconds = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") keep = true;
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else dir = a;
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: play_bench [DIR] [--seconds S] [--keep]\n");
    return 2;
  }
  dir = benchplay::work_dir(dir, "play_bench");
  const std::string fx_dir = dir + "/fixture", img = dir + "/card.img";
  const std::string clip = dir + "/clip.mp4";
  if (!benchplay::fixture(LUMORA_TOOLS_DIR, fx_dir, seconds, "--size 1920x1080 --kbps 12000") ||
      !benchplay::microcode_card(UCODE_IMAGE_BIN, img, "-F 32 -n PLAY " + img + " 1048576"))
    return 1;
  isofeed::Fixture fx;
  if (!isofeed::load_fixture(fx_dir, 30000, 1001, false, &fx)) {
    std::fprintf(stderr, "%s: no fixture in %s\n", kProg, fx_dir.c_str());
    return 1;
  }
  const int pictures = fx.video_frames();

  Pass passes[] = {{"1x", 2, 0, 0}, {"4x forward", 0, 310, 0x400}, {"4x backward", 0, 311, 0x400}};
  std::size_t shown = 0, peak = 0;
  std::uint32_t ring = 0;
  bool recorded = false;
  fwh::Options o;
  o.bootopt = "app=disable";  // the bench reads the middleware's messages itself
  o.until = 36000 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        if (!benchplay::card_in_with_index(img)) return;
        isofeed::Options opt;
        opt.ops = &fmt_mp4mux;
        const isofeed::Result rec = isofeed::record(fx, opt);
        recorded = rec.open == 0 && rec.close == 0;
        if (!recorded) return;
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        if (AMP_disp_vout_config(0, 0x26, 0, 0) < 0 || AMP_config(STM_PLAY, STM_VIDEO_PLYR) != 0) return;
        // The player's first open leaves its lasting records: a short one
        // first, so that the passes measure what a play takes and gives back.
        AMP_play_open(kClip, 2);
        dly_tsk(300);
        AMP_play_ctrl(304, 0);
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        const dspm::Decoder& dec = fwh::board().dsp().decoder();
        for (Pass& p : passes) {
          const bool first = &p == &passes[0];
          if (first)
            fwh::board().dsp().set_picture_hook([&](const dspm::Picture&, std::uint32_t, std::uint64_t) { ++shown; });
          p.pools.begin();
          benchfiles::Stopwatch t;
          if (AMP_play_open(kClip, p.mode) == 0 && (p.op == 0 || AMP_play_ctrl(p.op, p.speed) == 0))
            p.ended = benchplay::wait_for(0x40040004u, 3600000, [&] {
              p.pools.sample();
              if (first) {
                peak = std::max(peak, dec.pending_bytes());
                ring = dec.ring_size();
              }
            });
          p.wall = t.wall();
          p.cpu = t.cpu();
          AMP_play_ctrl(304, 0);
          while (hmi_trcv_msg(&code, 0) == E_OK) {
          }
          p.pools.end();
          if (first) fwh::board().dsp().set_picture_hook(nullptr);
        }
      },
      o);
  if (!r.body_finished || !recorded) {
    std::fprintf(stderr, "%s: the firmware run did not finish (%s)\n", kProg, r.detail.c_str());
    return 1;
  }
  if (!benchcpu::sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + img + " ::CLIP0001.MP4 " + clip)) return 1;
  const double children0 = benchcpu::children_cpu_seconds();
  const double ff_wall = benchplay::timed("ffmpeg -v error -threads 1 -i " + clip + " -f null -");
  // ffmpeg runs as a child: its CPU is the children's, read after it ended.
  const double ff_cpu = benchcpu::children_cpu_seconds() - children0;
  const int ff_pictures = benchplay::ffmpeg_pictures(clip);

  const Pass& one = passes[0];
  const double ours_pps = one.wall > 0 ? static_cast<double>(shown) / one.wall : 0;
  const double ff_pps = ff_wall > 0 ? ff_pictures / ff_wall : 0;
  const double ours_cpu_pps = one.cpu > 0 ? static_cast<double>(shown) / one.cpu : 0;
  const double ff_cpu_pps = ff_cpu > 0 ? ff_pictures / ff_cpu : 0;
  std::printf("play_bench: %d pictures of 1920x1080 29.97 Hz (%g s, 12 Mbit/s, AAC)\n", pictures, seconds);
  std::printf("  1x        %zu shown in %.2f s wall (%.2f CPU): %.1f pictures/s; ffmpeg -threads 1 %d in %.2f s "
              "(%.2f CPU): %.1f pictures/s; ratio %.3f (goal 0.7), by CPU %.3f\n",
              shown, one.wall, one.cpu, ours_pps, ff_pictures, ff_wall, ff_cpu, ff_pps,
              ff_pps > 0 ? ours_pps / ff_pps : 0, ff_cpu_pps > 0 ? ours_cpu_pps / ff_cpu_pps : 0);
  for (const Pass& p : passes)
    if (&p != &passes[0]) std::printf("  %-11s %.2f s wall to its end\n", p.name, p.wall);
  std::printf("  ring      peak %zu of %u bytes: %.1f %% (goal below 50 %%)\n", peak, ring,
              ring > 0 ? 100.0 * static_cast<double>(peak) / ring : 0);
  bool pools_same = true;
  for (const Pass& p : passes) {
    std::printf("  pools %-11s HEAP free %u, least %u, after %u; NON-HEAP free %u, least %u, after %u%s\n", p.name,
                p.pools.heap[0], p.pools.heap[1], p.pools.heap[2], p.pools.nonheap[0], p.pools.nonheap[1],
                p.pools.nonheap[2], p.pools.same() ? "" : " (CHANGED)");
    pools_same = pools_same && p.pools.same();
  }
  if (!keep) std::filesystem::remove_all(dir);
  const bool ok = std::all_of(std::begin(passes), std::end(passes), [](const Pass& p) { return p.ended; }) &&
                  shown == static_cast<std::size_t>(pictures) && ff_pictures == pictures && pools_same;
  if (!ok) {
    std::fprintf(stderr, "%s: FAILED (shown %zu of %d); the console's end:\n%s\n", kProg, shown, pictures,
                 r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0).c_str());
  }
  return ok ? 0 : 1;
}
