// The mp4 muxer against ffmpeg: a 60-second fixture (tools/iav_fixture.py)
// fed through IAV objects into mp4mux, which writes it onto a 1 GiB card
// image on the simulated board (asynchronous file stream, FAT kit, SD
// driver, card model); then `ffmpeg -c copy` of the same src.h264 and
// src.aac into an MP4 on the host, in the same run. Prints frames and MB per
// wall second for each and the ratio of their frame rates.
//
// usage: mux_bench [DIR] [--keep DIR]   (--keep leaves card.img, src.h264
//                                         and src.aac in that directory)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_card.h"
#include "bench_movie_card.h"
#include "bench_files.h"
#include "board/board.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string(), keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else
      dir = a;
  }
  std::string work = dir + "/mux_bench";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::string img = work + "/card.img";
  if (!benchfiles::fat_image("mux_bench", img, 1024 * 1024)) return 1;
  isofeed::Fixture fx;
  std::string err;
  if (!isofeed::make_fixture(LUMORA_TOOLS_DIR, work + "/fixture", 60, 30000, 1001, false, &fx, &err)) {
    std::fprintf(stderr, "mux_bench: %s\n", err.c_str());
    return 1;
  }
  std::uint64_t media_bytes = fx.h264.size() + fx.audio.size();
  isofeed::Result res;
  double mux_s = 0, mux_cpu = 0;
  bool ok = false;
  fwh::Options o;
  o.until = 7200 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        if (!benchcard::movie_card(img)) return;
        isofeed::Options opt;
        opt.ops = &fmt_mp4mux;
        benchfiles::Stopwatch t0;
        res = isofeed::record(fx, opt);
        mux_s = t0.wall();
        mux_cpu = t0.cpu();
        ok = res.open == 0 && res.end == 1 && res.close == 0 && res.problem.empty();
      },
      o);
  if (!ok) {
    std::fprintf(stderr, "mux_bench: the card run failed (%s; open %d end %d close %d %s)\n", r.detail.c_str(),
                 res.open, res.end, res.close, res.problem.c_str());
    return 1;
  }
  std::string out = work + "/ffmpeg.mp4";
  benchfiles::Stopwatch t1;
  std::string cmd = "ffmpeg -v error -y -i " + fx.dir + "/src.h264 -i " + fx.dir + "/src.aac -c copy " + out;
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "mux_bench: ffmpeg failed\n");
    return 1;
  }
  double ff_s = t1.wall(), ff_cpu = t1.cpu();
  const double frames = res.vcfno;
  const double mb = static_cast<double>(media_bytes) / 1e6;
  std::printf("60 s fixture: %u video and %u audio frames, %.1f MB of media\n", res.vcfno, res.acfno, mb);
  std::printf("mp4mux on the card: %8.1f frames/s %6.2f MB/s wall (%.2f s, %.2f s CPU)\n", frames / mux_s,
              mb / mux_s, mux_s, mux_cpu);
  std::printf("ffmpeg -c copy:     %8.1f frames/s %6.2f MB/s wall (%.2f s, %.2f s CPU of this process)\n",
              frames / ff_s, mb / ff_s, ff_s, ff_cpu);
  std::printf("ratio %.3f (firmware / ffmpeg frames per second)\n", ff_s / mux_s);
  if (!keep.empty()) {
    std::filesystem::create_directories(keep);
    std::filesystem::copy_file(img, keep + "/card.img", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(fx.dir + "/src.h264", keep + "/src.h264",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(fx.dir + "/src.aac", keep + "/src.aac", std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::remove_all(work);
  return 0;
}
