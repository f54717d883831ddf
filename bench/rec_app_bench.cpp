// Loop recording through the recorder application against ffmpeg. The whole
// camera boots into application 16 with a 1 GiB card that a filler file
// keeps nearly full (the loop deletes its oldest clips as it writes), the
// record key starts a recording of one-minute loop clips (1080p30, 12 Mbit/s,
// sound from a tone), and after MINUTES virtual minutes the record key stops
// it. Then ffmpeg codes the same scene frames alike (libx264 on one thread
// set up as the DSP model's coder: preset ultrafast, CABAC, M 3, N 15, IDR interval
// 4, 12 Mbit/s; AAC) into one-minute MP4 segments in the same run. Prints
// both libx264 options lines and where they differ, the wall seconds and
// frames per wall second of each and their ratio, and the free sizes of the
// HEAP and NON-HEAP pools after each clip (it fails unless they are equal:
// no clip may leak).
//
// usage: rec_app_bench [DIR] [--minutes N] [--free MIB]
//   DIR        where the card and the segments go (default the temporary
//              directory)
//   --minutes  virtual minutes recorded (10)
//   --free     MiB the filler leaves free on the card (300)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/rec_video.h"
#include "app/sys_status.h"
#include "bench_files.h"
#include "bench_x264.h"
#include "bench_pools.h"
#include "board/board.h"
#include "board/sensor.h"
#include "fw_harness.h"
#include "kernel/itron.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1088, kFps = 30;
constexpr int kRecordKey = 12;

using benchpools::Pools;
using benchpools::pools;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The card: FAT32, the microcode in u_code_release, and a filler file that
// leaves `free_mib` free.
bool make_card(const std::string& dir, const std::string& img, unsigned free_mib) {
  const std::string ucode = dir + "/rec_app_bench_ucode";
  const std::string filler = dir + "/rec_app_bench_filler";
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  const bool ok =
      sh("rm -rf " + ucode + " && mkdir -p " + ucode + " && " + UCODE_IMAGE_BIN + " --out " + ucode + " >/dev/null") &&
      benchfiles::fat_image("rec_app_bench", img, 1024 * 1024) && sh(m + "mmd -i " + img + " ::u_code_release") &&
      sh(m + "mcopy -i " + img + " " + ucode + "/code.bin " + ucode + "/memd.bin " + ucode +
         "/default_binary.1Gbit.bin ::u_code_release/") &&
      sh("truncate -s " + std::to_string(1024 - 24 - free_mib) + "M " + filler) &&
      sh(m + "mcopy -i " + img + " " + filler + " ::FILLER.BIN");
  std::remove(filler.c_str());
  sh("rm -rf " + ucode);
  return ok;
}

void press(int code) {
  fwh::board().keypad().key(code, true);
  dly_tsk(300);
  fwh::board().keypad().key(code, false);
}

// Waits (virtual time, 100 ms steps) for cond; false after `ms`.
template <typename F>
bool wait_for(F cond, int ms) {
  for (int t = 0; t < ms; t += 100) {
    if (cond()) return true;
    dly_tsk(100);
  }
  return cond();
}

int count_clips(const std::string& img) {
  const std::string cmd = "MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + img + " :: 2>/dev/null | grep -ci '\\.mp4$'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  int n = -1;
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  pclose(p);
  return n;
}

// ffmpeg coding the same scene frames into one-minute segments; its wall
// seconds, or a negative value when it failed. `options` gets libx264's
// options line of the first segment.
double ffmpeg_pass(const std::string& dir, int frames, std::string* options) {
  const std::string out = dir + "/rec_app_bench_seg%03d.mp4";
  const std::string cmd =
      "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
      " -r " + std::to_string(kFps) + " -i - -f lavfi -i sine=frequency=1000:sample_rate=48000 -shortest"
      " -vf crop=1920:1080:0:0 " + benchx264::args(3, 15, 4, 12000000, 1) +
      " -c:a aac -b:a 128k -ac 2 -f segment -segment_time 60 -reset_timestamps 1 " + out;
  benchfiles::Stopwatch sw;
  FILE* p = popen(cmd.c_str(), "w");
  if (p == nullptr) return -1;
  std::vector<std::uint8_t> y(kWidth * kHeight), u(y.size() / 4), v(y.size() / 4);
  bool ok = true;
  for (int i = 0; i < frames && ok; ++i) {
    board::sensor_picture(static_cast<std::uint32_t>(i), kWidth, kHeight, y.data(), u.data(), v.data());
    ok = std::fwrite(y.data(), 1, y.size(), p) == y.size() && std::fwrite(u.data(), 1, u.size(), p) == u.size() &&
         std::fwrite(v.data(), 1, v.size(), p) == v.size();
  }
  const bool done = pclose(p) == 0 && ok;
  const double s = sw.wall();
  *options = benchx264::options_of(dir + "/rec_app_bench_seg000.mp4");
  sh("rm -f " + dir + "/rec_app_bench_seg*.mp4");
  return done ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10;
  unsigned free_mib = 300;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutes = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--free") == 0 && i + 1 < argc) free_mib = static_cast<unsigned>(std::atoi(argv[++i]));
    else rest.push_back(argv[i]);
  }
  if (minutes < 1 || free_mib < 100 || free_mib > 900) {
    std::fprintf(stderr, "rec_app_bench: --minutes needs at least 1, --free 100 to 900\n");
    return 2;
  }
  const std::string dir = benchfiles::dir(static_cast<int>(rest.size()), rest.data());
  const std::string img = dir + "/rec_app_bench_card.img";
  if (!make_card(dir, img, free_mib)) {
    std::fprintf(stderr, "rec_app_bench: cannot make the card (needs dosfstools and mtools)\n");
    return 1;
  }

  fwh::Options o;
  o.bootopt = "ucode=disable";
  o.card = img;
  o.mic = "tone:1000";
  o.until = (static_cast<sim::Time>(minutes) * 60 + 180) * sim::kSec;
  const char* failed = "the run ended early";
  double wall_s = 0;
  std::string model_options;
  std::vector<Pools> after_clip;  // while the next clip records
  Pools after_stop;
  fwh::Run r = fwh::boot(
      [&] {
        failed = "application 16 did not come up ready with the card";
        if (!wait_for([] { return app_cur_id == 16 && (rec_dsc_app.flags & APP_FLAG_READY) &&
                                  sys_status.card_ready_state >= 2; },
                      90000))
          return;
        dly_tsk(2000);
        benchfiles::Stopwatch sw;
        press(kRecordKey);
        failed = "the record key started no recording";
        if (!wait_for([] { return sys_status.rec_state == 3 && (rec_dsc_app.attr & REC_ST_RUN); }, 5000)) return;
        // Half a clip into each clip: the one before is closed.
        for (int k = 1; k <= minutes; ++k) {
          dly_tsk(k == 1 ? 90000 : 60000);
          if (k < minutes) after_clip.push_back(pools());
        }
        press(kRecordKey);
        failed = "the recording did not stop";
        if (!wait_for([] { return sys_status.rec_state == 1 && !(rec_dsc_app.flags & APP_FLAG_BUSY); }, 20000))
          return;
        wall_s = sw.wall();
        model_options = fwh::board().dsp().h264_options();
        dly_tsk(2000);
        after_stop = pools();
        failed = nullptr;
      },
      o);
  const int clips = count_clips(img);
  std::remove(img.c_str());
  if (failed != nullptr || !r.body_finished) {
    const std::string log = dir + "/rec_app_bench_console.txt";
    std::ofstream(log) << r.console;
    std::fprintf(stderr, "rec_app_bench: %s (%s; the console is in %s)\n", failed ? failed : "the run did not finish",
                 r.detail.c_str(), log.c_str());
    return 1;
  }
  const int frames = minutes * 60 * kFps;
  std::string peer_options;
  const double ff_s = ffmpeg_pass(dir, frames, &peer_options);
  if (ff_s < 0) {
    std::fprintf(stderr, "rec_app_bench: ffmpeg failed (install ffmpeg with libx264)\n");
    return 1;
  }
  const double cam_fps = frames / wall_s, ff_fps = frames / ff_s;
  std::printf("%d virtual minutes of 1080p30 loop recording (one-minute clips, %d left on the card, %u MiB free "
              "at the start)\n",
              minutes, clips, free_mib);
  benchx264::print(model_options, peer_options);
  std::printf("camera: %.1f s wall, %.1f frames/s\n", wall_s, cam_fps);
  std::printf("ffmpeg: %.1f s wall, %.1f frames/s\n", ff_s, ff_fps);
  std::printf("ratio camera / ffmpeg: %.2f (goal 0.8 or more)\n", cam_fps / ff_fps);
  bool level = true;
  for (std::size_t i = 0; i < after_clip.size(); ++i) {
    std::printf("after clip %zu: HEAP %lu NON-HEAP %lu free bytes\n", i + 1,
                static_cast<unsigned long>(after_clip[i].heap), static_cast<unsigned long>(after_clip[i].nonheap));
    level = level && after_clip[i] == after_clip.front();
  }
  std::printf("after the stop: HEAP %lu NON-HEAP %lu free bytes\n", static_cast<unsigned long>(after_stop.heap),
              static_cast<unsigned long>(after_stop.nonheap));
  std::printf("pools: %s\n", level ? "equal after every clip" : "NOT equal after every clip");
  return level ? 0 : 1;
}
