// Reading ISO movies back against ffmpeg: a 10-minute 1080p29.97 clip
// (a 60 s tools/iav_fixture.py fixture at 12 Mbit/s with AAC, fed ten times
// over) recorded by mp4mux into a DCF movie on a 1 GiB card image, then
// - play through the ISO demuxer into a decoder task that drains the decode
//   IAV objects, against `ffmpeg -c copy -bsf:v h264_mp4toannexb` of the
//   same file (frames per wall second);
// - a divide at 5 minutes through the editor, and the recovery of a second
//   recording cut off by a power loss at 9 minutes, each against
//   `ffmpeg -c copy` of the clip (wall seconds);
// with the middleware pool 1 and the HEAP pool free before, least free
// during and free after each pass. Fails unless every pass succeeded and
// both pools end each pass as they began.
//
// usage: iso_read_bench [DIR] [--fixture FXDIR] [--seconds S] [--keep]
//   FXDIR: a 60 s fixture iav_fixture.py made earlier (with --size
//   1920x1080 --kbps 12000), else one is made in DIR; S: the clip's
//   length (600), a whole number of minutes; --keep leaves DIR/iso_read_bench
//   (card images, the clip, ffmpeg's outputs).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_edit.h"
#include "bench_fixture.h"
#include "iso_feeder.h"
#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"

namespace {

constexpr std::uint32_t kDone = 0x40090000u;
using benchedit::Pools;

// One NAND chip for every boot: formatted once, in the first.
std::shared_ptr<board::NandChip> g_chip;

fwh::Options options() {
  fwh::Options o;
  o.nand = g_chip;
  o.bootopt = "app=disable";  // the bench reads the middleware's messages itself
  o.until = 36000 * sim::kSec;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string(), fxdir;
  double seconds = 600;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep")
      keep = true;
    else if (a == "--fixture" && i + 1 < argc)
      fxdir = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else
      dir = a;
  }
  const std::string work = dir + "/iso_read_bench";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  if (fxdir.empty()) {
    fxdir = work + "/fixture";
    char args[96];
    std::snprintf(args, sizeof args, " --seconds 60 --size 1920x1080 --kbps 12000");
    const std::string cmd = "python3 " + std::string(LUMORA_TOOLS_DIR) + "/iav_fixture.py " + fxdir + args;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "iso_read_bench: iav_fixture.py failed\n");
      return 1;
    }
  }
  isofeed::Fixture one;
  if (!isofeed::load_fixture(fxdir, 30000, 1001, false, &one)) {
    std::fprintf(stderr, "iso_read_bench: no fixture in %s\n", fxdir.c_str());
    return 1;
  }
  const int reps = std::max(1, static_cast<int>(seconds / 60 + 0.5));
  const isofeed::Fixture fx = benchfixture::repeated(one, reps);
  const std::uint32_t frames = static_cast<std::uint32_t>(fx.video_frames());
  const std::uint32_t cut_at = static_cast<std::uint32_t>(frames * 0.9);
  // The middle of the clip, in 90 kHz ticks.
  const std::uint32_t divide_at = frames / 2 * static_cast<std::uint32_t>(90000ull * fx.scale / fx.rate);
  std::printf("clip of %.1f s: %u video frames, %.1f MB of media (the fixture %d times)\n",
              frames * static_cast<double>(fx.scale) / fx.rate, frames,
              static_cast<double>(fx.h264.size() + fx.audio.size()) * reps / 1e6, reps);

  board::NandGeometry g;
  std::string nerr;
  if (!board::nand_chip_by_id("ecdc1095", &g, &nerr)) {
    std::fprintf(stderr, "iso_read_bench: %s\n", nerr.c_str());
    return 1;
  }
  g_chip = std::make_shared<board::NandChip>(g);

  // The clip: recorded and played; then divided on the next boot.
  const std::string img = work + "/card.img";
  if (!benchfiles::fat_image("iso_read_bench", img, 1024 * 1024)) return 1;
  std::u16string clip;
  isofeed::Result rec;
  benchedit::Play play;
  Pools divide_pools;
  double divide_s = 0;
  bool played = false;
  std::uint32_t divided = 0;
  const std::string host_clip = work + "/clip.mp4";
  fwh::Run r1 = fwh::boot(
      [&] {
        benchcard::settle_nand();
        if (!benchedit::card_ready(img)) return;
        clip = benchedit::new_movie(u"MP4");
        if (clip.empty()) return;
        isofeed::Options opt;
        opt.ops = &fmt_mp4mux;
        opt.name = clip.c_str();
        rec = isofeed::record(fx, opt);
        if (rec.open != 0 || rec.close != 0 || !rec.problem.empty()) return;
        played = benchedit::play(fmt_isodemux, clip, &play, [&](fmt_movie_t* m) {
          return fmt_isodemux_segment(m, clip.c_str(), 0, amp_ids.stream_fio);
        });
      },
      options());
  if (rec.open != 0 || rec.close != 0 || !rec.problem.empty() || clip.empty() || !played) {
    std::fprintf(stderr, "iso_read_bench: the recording or play failed (%s; open %d close %d %s)\n",
                 r1.detail.c_str(), rec.open, rec.close, rec.problem.c_str());
    return 1;
  }
  // The host's copy of the clip, before it is divided (not timed).
  if (!benchedit::copy_out(img, clip, host_clip)) {
    std::fprintf(stderr, "iso_read_bench: the clip could not be copied out\n");
    return 1;
  }
  fwh::Run r2 = fwh::boot(
      [&] {
        if (!benchedit::card_ready(img)) return;
        divide_pools.begin();
        benchfiles::Stopwatch d;
        divided = benchedit::editor_run(amp_ids.editor_iso, clip, 0xbb010022u, 0, divide_at, &divide_pools);
        divide_s = d.wall();
        dly_tsk(500);
        divide_pools.end();
      },
      options());
  if (divided == 0) std::printf("  (the divide boot: %s)\n", r2.detail.c_str());

  // The second recording, cut off at 9 minutes, then recovered on the next
  // boot.
  const std::string img2 = work + "/cut.img";
  if (!benchfiles::fat_image("iso_read_bench", img2, 1024 * 1024)) return 1;
  std::filesystem::remove(img);
  std::u16string cut_name;
  const fwh::Options o = options();
  fwh::boot(
      [&] {
        if (benchedit::card_ready(img2)) benchedit::record_cut(fx, &fmt_mp4mux, u"MP4", cut_at, &cut_name);
      },
      o);
  Pools recover_pools;
  double recover_s = 0;
  std::uint32_t recovered = 0;
  fwh::Run r3 = fwh::boot(
      [&] {
        if (!benchedit::card_ready(img2)) return;
        recovered = benchedit::recover(amp_ids.editor_iso, cut_name, &recover_pools, &recover_s);
      },
      o);
  std::uint32_t recovered_frames = 0;
  if (recovered == kDone) {
    const std::string out = work + "/recovered.mp4";
    if (benchedit::copy_out(img2, cut_name, out)) recovered_frames = benchedit::probed_frames(out);
    std::remove(out.c_str());
  }

  // ffmpeg on the host copy of the clip, in the same run. Its Annex B
  // filter refuses a sample that carries bytes past its last NAL unit: the
  // count of refusals is printed beside its time (0 for a sound clip).
  const std::string ff_v = work + "/ff.h264", ff_a = work + "/ff.aac", ff_mp4 = work + "/ff.mp4";
  std::uint32_t refused = 0;
  {
    const std::string cmd = "ffmpeg -v error -y -i " + host_clip + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f null - 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, p)) {
        unsigned n = 0;
        if (std::strstr(line, "Error applying bitstream filters")) refused += 1;
        if (std::sscanf(line, " Last message repeated %u times", &n) == 1) refused += n;
      }
      pclose(p);
    }
  }
  const double ff_play = benchedit::timed("iso_read_bench", "ffmpeg -v error -y -i " + host_clip + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " +
                               ff_v + " -map 0:a -c copy -f adts " + ff_a);
  const double ff_copy = benchedit::timed("iso_read_bench", "ffmpeg -v error -y -i " + host_clip + " -c copy " + ff_mp4);
  if (!keep)
    for (const std::string& f : {ff_v, ff_a, ff_mp4, host_clip}) std::remove(f.c_str());

  std::printf("clip: %u video and %u audio frames recorded\n", rec.vcfno, rec.acfno);
  std::printf("play through the demuxer: %u video bytes fed, %u audio frames (%u end flags), last result %d\n",
              static_cast<unsigned>(play.drain.video_bytes), play.drain.audio_frames, play.drain.audio_ends, play.last);
  std::printf("  demuxer: %8.1f frames/s wall (%.2f s, %.2f s CPU)\n", rec.vcfno / play.wall, play.wall, play.cpu);
  std::printf("  ffmpeg -c copy -bsf:v h264_mp4toannexb: %8.1f frames/s wall (%.2f s; its filter refused %u of "
              "the %u pictures)\n",
              rec.vcfno / ff_play, ff_play, refused, rec.vcfno);
  std::printf("  ratio %.3f (demuxer / ffmpeg frames per second; goal 0.5 or more)\n", ff_play / play.wall);
  play.pools.print("play");
  std::printf("divide at %.0f s: message 0x%08x, %.2f s wall; ffmpeg -c copy %.2f s; ratio %.3f (goal 0.25 or less)\n",
              divide_at / 90000.0, divided, divide_s, ff_copy, divide_s / ff_copy);
  divide_pools.print("divide");
  std::printf("recovery after a cut at %u of %u frames: message 0x%08x, %u frames kept, %.2f s wall; ratio %.3f "
              "(goal 0.25 or less)\n",
              cut_at, frames, recovered, recovered_frames, recover_s, recover_s / ff_copy);
  recover_pools.print("recovery");
  if (!r3.body_finished) std::printf("  (the recovery boot: %s)\n", r3.detail.c_str());
  if (!keep) std::filesystem::remove_all(work);
  // Every pass must give back what it took.
  const bool ok = divided == kDone && recovered == kDone && play.last >= 0 && play.drain.audio_ends == 1 &&
                  play.pools.same() && divide_pools.same() && recover_pools.same();
  return ok ? 0 : 1;
}
