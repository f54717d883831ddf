// The picture path of the 720p60 mode against ffmpeg. A 1920 x 1080
// testsrc2 scene (a Y4M file ffmpeg writes) goes, frame by frame, the way a
// DSP frame takes it: the scene scaled onto the sensor's 1920 x 1088 array,
// the sensor's centred 1280 x 720 output, the whole output as the capture
// window, into 1280 x 720, with the 3A statistics entry of each frame (12 x 8
// AE/AWB tiles over the window and the four histograms). In the same run
// `ffmpeg -threads 1` scales the file to 1920 x 1088 and crops 1280 x 720
// (raw output to /dev/null). Prints frames per wall second of each and
// `ratio` (path / ffmpeg speed; goal 0.5 or more), then the resident memory
// after 30 and after 3000 looped frames: more than two frame buffers of
// growth is a failure (exit 1).
//
// usage: scene_bench [--frames N] [DIR]
//   --frames N   frames timed (default 300)
//   DIR          where the scene file goes (default the temporary directory)
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "board/scene.h"
#include "dspm/aaa_stats.h"

namespace {

constexpr int kW = 1280, kH = 720;

long resident_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The statistics set-up as the 0x2004 record carries it: AE/AWB and
// histograms on, 12 x 8 tiles covering the window, limits 100 and 16300.
dspm::AaaSetup stats_setup() {
  std::array<std::uint8_t, 128> rec{};
  rec[4] = 1;
  rec[5] = 1;
  std::uint8_t* t = rec.data() + 0x10;
  put16(t + 0, 12);
  put16(t + 2, 8);
  put16(t + 8, (kW + 11) / 12);
  put16(t + 10, kH / 8);
  put32(t + 12, 100);
  put32(t + 16, 16300);
  put16(t + 20, 4);
  put16(t + 22, 4);
  return dspm::aaa_setup_of(rec.data());
}

struct Path {
  std::unique_ptr<board::Y4mScene> scene;
  board::SceneView view;
  dspm::AaaSetup setup = stats_setup();
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(kW * kH), u = std::vector<std::uint8_t>(kW * kH / 4),
                            v = std::vector<std::uint8_t>(kW * kH / 4);
  std::vector<std::uint8_t> entry = std::vector<std::uint8_t>(dspm::kAaaEntrySize);
  std::uint64_t checksum = 0;

  double stats_s = 0;  // of the frames' time, the statistics'

  bool frame(std::uint64_t n) {
    if (!scene->render(n, view, kW, kH, y.data(), u.data(), v.data())) return false;
    const dspm::AaaPicture p{y.data(), u.data(), v.data(), kW, kH, kW, kH};
    const benchfiles::Stopwatch t;
    const std::uint32_t len = dspm::aaa_entry(setup, p, entry.data());
    stats_s += t.wall();
    checksum += entry[len / 2] + y[n % y.size()];
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t frames = 300;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::strtoull(argv[++i], nullptr, 10);
    else rest.push_back(argv[i]);
  }
  if (frames < 30) {
    std::fprintf(stderr, "scene_bench: --frames needs at least 30\n");
    return 2;
  }
  const std::string dir = benchfiles::dir(static_cast<int>(rest.size()), rest.data());
  const std::string file = dir + "/scene_bench.y4m";
  const std::string make = "ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                           std::to_string(frames) + " -pix_fmt yuv420p -y " + file;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "scene_bench: ffmpeg cannot write the scene (install ffmpeg)\n");
    return 1;
  }
  Path path;
  std::string err;
  path.scene = board::Y4mScene::open(file, &err);
  if (!path.scene) {
    std::fprintf(stderr, "scene_bench: %s\n", err.c_str());
    return 1;
  }
  // The sensor's 720p output: the centred 1280 x 720 of its array, all of
  // it in the capture window.
  path.view.out_w = kW;
  path.view.out_h = kH;
  path.view.x1 = kW - 1;
  path.view.y1 = kH - 1;

  benchfiles::Stopwatch t0;
  for (std::uint64_t n = 0; n < frames; ++n)
    if (!path.frame(n)) {
      std::fprintf(stderr, "scene_bench: frame %llu not rendered\n", static_cast<unsigned long long>(n));
      return 1;
    }
  const double path_s = t0.wall(), path_cpu = t0.cpu();

  const std::string ff = "ffmpeg -v error -threads 1 -filter_threads 1 -i " + file +
                         " -vf scale=1920:1088,crop=1280:720:320:184 -f rawvideo -pix_fmt yuv420p -y /dev/null";
  benchfiles::Stopwatch t1;
  if (std::system(ff.c_str()) != 0) {
    std::fprintf(stderr, "scene_bench: ffmpeg failed\n");
    return 1;
  }
  const double ff_s = t1.wall();

  // Memory: from frame 30 to frame 3000 of the looped scene.
  Path looped;
  looped.scene = board::Y4mScene::open(file, &err);
  looped.view = path.view;
  long at30 = 0, at3000 = 0;
  for (std::uint64_t n = 0; n < 3000; ++n) {
    if (!looped.frame(n)) return 1;
    if (n + 1 == 30) at30 = resident_bytes();
  }
  at3000 = resident_bytes();
  std::remove(file.c_str());

  const long frame_bytes = kW * kH * 3 / 2;
  std::printf("%llu frames of a 1920x1080 testsrc2 scene into 1280x720 (720p60 sensor output, statistics)\n",
              static_cast<unsigned long long>(frames));
  std::printf("picture path: %7.1f frames/s wall (%.2f s, %.2f s CPU; statistics %.2f s of it)\n", frames / path_s,
              path_s, path_cpu, path.stats_s);
  std::printf("ffmpeg -threads 1: %7.1f frames/s wall (%.2f s)\n", frames / ff_s, ff_s);
  std::printf("ratio %.2f (goal 0.5 or more)\n", ff_s / path_s);
  std::printf("resident after 30 frames %ld KiB, after 3000 %ld KiB (limit +%ld KiB)\n", at30 / 1024, at3000 / 1024,
              2 * frame_bytes / 1024);
  if (path.checksum == 0) std::printf("(no picture)\n");
  return at3000 - at30 > 2 * frame_bytes ? 1 : 0;
}
