// Software CAVLC playback against ffmpeg: 60 s of 720x480 29.97 Hz x264
// Baseline CAVLC at 2 Mbit/s (tools/iav_fixture.py --cavlc), recorded by
// mp4mux onto a card image, then
// - played at 1x through the ISO demuxer, the CAVLD jobs, the worker, the
//   transcoder and the DSP model's decoder to shown pictures, against
//   `ffmpeg -threads 1 -i clip -f null -` of the same file (pictures per wall
//   second of each and `ratio`, goal 0.5);
// - the model's rebuilding alone (the transcoder's stream of the clip, from
//   `codec_tool cavld`, read back picture by picture as the model's decoder
//   reads it) against ffmpeg decoding the source stream (goal 2);
// with pool 1 (HEAP) and the NON-HEAP pool free before, least free during
// and free after the play. Fails unless every picture was shown, each pass
// ran and both pools end the play as they began.
//
// usage: cavld_bench [DIR] [--keep]
//   DIR: where the fixture, the card image and the clip go (a temporary
//   directory by default); --keep leaves them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_card.h"
#include "bench_files.h"
#include "bench_play.h"
#include "bench_pools.h"
#include "board/board.h"
#include "dspm/cavld_stream.h"
#include "dspm/decoder.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "sys/hmi.h"

namespace {

constexpr double kSeconds = 60;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") keep = true;
    else dir = a;
  }
  dir = benchplay::work_dir(dir, "cavld_bench");
  const std::string fx_dir = dir + "/fixture", img = dir + "/card.img";
  const std::string clip = dir + "/clip.mp4", stream = dir + "/clip.cavld";
  if (!benchplay::fixture(LUMORA_TOOLS_DIR, fx_dir, kSeconds, "--size 720x480 --kbps 2000 --cavlc") ||
      !benchplay::microcode_card(UCODE_IMAGE_BIN, img, "-F 16 -S 512 -s 8 -n CAVLD " + img + " 131072"))
    return 1;
  isofeed::Fixture fx;
  if (!isofeed::load_fixture(fx_dir, 30000, 1001, false, &fx)) {
    std::fprintf(stderr, "cavld_bench: no fixture in %s\n", fx_dir.c_str());
    return 1;
  }
  const int pictures = fx.video_frames();

  benchpools::Watch pools;
  std::size_t shown = 0;
  bool recorded = false, ended = false;
  double play_wall = 0;
  fwh::Options o;
  o.bootopt = "app=disable";  // the bench reads the middleware's messages itself
  o.until = 36000 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        if (!benchplay::card_in_with_index(img)) return;
        isofeed::Options opt;
        opt.ops = &fmt_mp4mux;
        opt.audio = false;
        const isofeed::Result rec = isofeed::record(fx, opt);
        recorded = rec.open == 0 && rec.close == 0;
        if (!recorded) return;
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        if (AMP_disp_vout_config(0, 0x26, 0, 0) < 0 || AMP_config(STM_PLAY, STM_VIDEO_PLYR) != 0) return;
        // The player's first open leaves its lasting records: a short one
        // first, so that the pass measures what a play takes and gives back.
        AMP_play_open(u"D:\\CLIP0001.MP4", 2);
        dly_tsk(300);
        AMP_play_ctrl(304, 0);
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        fwh::board().dsp().set_picture_hook([&](const dspm::Picture&, std::uint32_t, std::uint64_t) { ++shown; });
        pools.begin();
        benchfiles::Stopwatch t;
        if (AMP_play_open(u"D:\\CLIP0001.MP4", 2) == 0) ended = benchplay::wait_for(0x40040004u, 3600000, [&] { pools.sample(); });
        play_wall = t.wall();
        AMP_play_ctrl(304, 0);
        pools.end();
        fwh::board().dsp().set_picture_hook(nullptr);
      },
      o);
  if (!r.body_finished || !recorded) {
    std::fprintf(stderr, "cavld_bench: the firmware run did not finish (%s)\n", r.detail.c_str());
    return 1;
  }
  if (!benchcpu::sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + img + " ::CLIP0001.MP4 " + clip)) return 1;
  const double ff_play = benchplay::timed("ffmpeg -v error -threads 1 -i " + clip + " -f null -");
  const int ff_pictures = benchplay::ffmpeg_pictures(clip);

  // The model's rebuilding alone: every picture of the transcoder's stream.
  if (!benchcpu::sh(std::string(CODEC_TOOL_BIN) + " cavld " + fx_dir + "/src.h264 " + stream + " > /dev/null")) return 1;
  const std::vector<std::uint8_t> st = read_file(stream);
  dspm::CavldReader reader;
  int rebuilt = 0, damaged = 0;
  benchfiles::Stopwatch rt;
  for (std::size_t at = 0; at < st.size();) {
    const dspm::CavldReader::Result x = reader.read(st.data() + at, st.size() - at, st.size() - at);
    if (x.used == 0 || x.kind == dspm::CavldReader::Kind::Plain) break;
    at += x.used;
    if (x.kind == dspm::CavldReader::Kind::Picture) ++rebuilt;
    else ++damaged;
  }
  const double rebuild_wall = rt.wall();
  const double ff_decode = benchplay::timed("ffmpeg -v error -threads 1 -f h264 -i " + fx_dir + "/src.h264 -f null -");

  const double ours_pps = play_wall > 0 ? static_cast<double>(shown) / play_wall : 0;
  const double ff_pps = ff_play > 0 ? ff_pictures / ff_play : 0;
  const double rebuild_pps = rebuild_wall > 0 ? rebuilt / rebuild_wall : 0;
  const double ff_dec_pps = ff_decode > 0 ? pictures / ff_decode : 0;
  std::printf("cavld_bench: %d pictures of 720x480 29.97 Hz CAVLC (%g s, 2 Mbit/s)\n", pictures, kSeconds);
  std::printf("  play      %zu shown in %.2f s wall: %.1f pictures/s; ffmpeg -threads 1 %d in %.2f s: %.1f "
              "pictures/s; ratio %.3f (goal 0.5)\n",
              shown, play_wall, ours_pps, ff_pictures, ff_play, ff_pps, ff_pps > 0 ? ours_pps / ff_pps : 0);
  std::printf("  rebuild   %d pictures (%d damaged) in %.2f s wall: %.1f pictures/s; ffmpeg decode %.2f s: %.1f "
              "pictures/s; ratio %.3f (goal 2)\n",
              rebuilt, damaged, rebuild_wall, rebuild_pps, ff_decode, ff_dec_pps,
              ff_dec_pps > 0 ? rebuild_pps / ff_dec_pps : 0);
  std::printf("  pools     HEAP (pool 1) free %u, least %u, after %u; NON-HEAP free %u, least %u, after %u%s\n",
              pools.heap[0], pools.heap[1], pools.heap[2], pools.nonheap[0], pools.nonheap[1], pools.nonheap[2],
              pools.same() ? "" : " (CHANGED)");
  if (!keep) std::filesystem::remove_all(dir);
  const bool ok = ended && shown == static_cast<std::size_t>(pictures) && ff_pictures == pictures &&
                  rebuilt == pictures && damaged == 0 && pools.same();
  if (!ok) {
    std::fprintf(stderr, "cavld_bench: FAILED (ended %d, shown %zu of %d); the console's end:\n%s\n", ended ? 1 : 0,
                 shown, pictures, r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0).c_str());
  }
  return ok ? 0 : 1;
}
