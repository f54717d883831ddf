// The whole recording road against ffmpeg with libx264. S seconds (60) of
// 1080p from the HD source (M 3, N 15, IDR interval 4, 12 Mbit/s) of a Y4M
// scene before the sensor (`--scene FILE`, else 150 frames of ffmpeg's
// testsrc2 made in DIR) go from AMP_config through the recorder, the DSP
// model, the mux manager, the ISO muxer, the DCF and the FAT kit onto a
// 1 GiB card image on the simulated board; the bench notes the video
// bitstream bytes not yet released, every 10 ms of virtual time. Then
// `ffmpeg -threads 1` codes as many pictures of the same scene, as the
// sensor shows it (1920 x 1088, raw, looped), with libx264 set up as the
// model's coder (preset ultrafast, CABAC, the same GOP, B pictures and rate) into
// an MP4 in the same directory. Prints both libx264 options lines and where
// they differ, the frames per wall second of each, `ratio` (ours / ffmpeg;
// goal 0.8 or more), how many times faster than real time the road records,
// and the peak of the unreleased bitstream as a share of the object (goal
// below 50%). On a loaded machine the CPU ratio beside it is the other
// figure to compare (the model codes on several threads, the peer on one).
//
// usage: rec_bench [--seconds S] [--scene FILE] [DIR]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_card.h"
#include "bench_files.h"
#include "bench_x264.h"
#include "board/board.h"
#include "board/scene.h"
#include "board/sensor.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_rec.h"
#include "mw/dmf.h"
#include "mw/recorder.h"
#include "rec_av_ctx.h"
#include "sys/hmi.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1088;
constexpr std::uint32_t kRate = 12000000;
const dcf_cfg0_t kCfg{nullptr, u"DCIM", u"MEDIA", u"MOVI"};

// Waits for the HMI state word `want` (within ms of virtual time).
bool hmi_wait(std::uint32_t want, int ms) {
  std::uint32_t c = 0;
  for (int waited = 0; waited < ms; waited += 10) {
    while (hmi_trcv_msg(&c, 0) == E_OK)
      if (c == want) return true;
    dly_tsk(10);
  }
  return false;
}

// CPU seconds of the finished child processes.
double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int run(const char* what, const std::string& cmd) {
  int st = std::system(cmd.c_str());
  if (st != 0) std::fprintf(stderr, "rec_bench: %s failed: %s\n", what, cmd.c_str());
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::string scene;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--scene") == 0 && i + 1 < argc) scene = argv[++i];
    else rest.push_back(argv[i]);
  }
  if (seconds < 1) {
    std::fprintf(stderr, "rec_bench: --seconds needs at least 1\n");
    return 2;
  }
  const std::string work = benchfiles::dir(static_cast<int>(rest.size()), rest.data()) + "/rec_bench";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const std::string img = work + "/card.img", ucode = work + "/ucode";
  if (!benchfiles::fat_image("rec_bench", img, 1024 * 1024)) return 1;
  const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
  if (run("the microcode", std::string(UCODE_IMAGE_BIN) + " --out " + ucode + " >/dev/null") != 0 ||
      run("mmd", mt + "mmd -i " + img + " ::u_code_release") != 0 ||
      run("mcopy", mt + "mcopy -i " + img + " " + ucode + "/code.bin " + ucode + "/memd.bin " + ucode +
                       "/default_binary.1Gbit.bin ::u_code_release/") != 0)
    return 1;
  if (scene.empty()) {
    scene = work + "/testsrc2.y4m";
    if (run("the scene", "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30000/1001 -frames:v 150 "
                         "-pix_fmt yuv420p " + scene) != 0)
      return 1;
  }
  std::string error;
  const std::unique_ptr<board::Y4mScene> frames_of_scene = board::Y4mScene::open(scene, &error);
  if (!frames_of_scene) {
    std::fprintf(stderr, "rec_bench: %s\n", error.c_str());
    return 1;
  }

  const char* failed = "the card did not come up";
  std::string model_options;
  std::uint32_t frames = 0, vbits = 0, peak = 0;
  double path_s = 0, path_cpu = 0;
  fwh::Options o;
  o.bootopt = "app=disable ucode=disable";
  o.until = 7200 * sim::kSec;
  o.scene = scene;
  fwh::Run r = fwh::boot(
      [&] {
        // The card first: the microcode loader waits only ten seconds for it.
        if (!benchcard::load(img)) return;
        benchcard::settle_nand();
        std::uint32_t slot = 3;
        failed = "DCF configuration failed";
        if (AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0) != 0) return;
        if (AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&kCfg)) != 0) return;
        failed = "the recorder set-up failed";
        if (AMP_index_setup(0) != 0 || AMP_rec_setup(1, 3) != 0) return;
        AMP_rec_cmd_201e(0, 3, 15, 60);  // N 15, IDR every 60 pictures
        AMP_rec_set_encode_buffers(1, kRate, 0, 50);
        vlta_img_select_video_source(1, 0);
        if (AMP_rec_cmd_203b(1, 0) != 0) return;
        failed = "no preview";
        AMP_config(1, 0x30000000u);
        if (!hmi_wait(REC_PREVIEW, 10000)) return;
        const std::uint32_t before = iav_get_total_h264_pics();
        benchfiles::Stopwatch sw;
        failed = "the recording did not start";
        AMP_config(5, 0x30000000u | 1u << 21);  // video only
        if (!hmi_wait(REC_MRECORD, 10000)) return;
        const int vobj = rec_av_ctx(0)->enc.vobj;
        vbits = iavobj_get_bits_len(vobj);
        for (int ms = 0; ms < seconds * 1000; ms += 10) {
          const int unsaved = iavobj_check_unsaved_size(vobj);
          if (unsaved > 0 && static_cast<std::uint32_t>(unsaved) > peak) peak = static_cast<std::uint32_t>(unsaved);
          dly_tsk(10);
        }
        failed = "the recording did not stop";
        AMP_config(1, 0x30000000u);
        if (!hmi_wait(REC_PREVIEW, 30000)) return;
        path_s = sw.wall();
        path_cpu = sw.cpu();
        frames = iav_get_total_h264_pics() - before;
        model_options = fwh::board().dsp().h264_options();
        failed = nullptr;
      },
      o);
  if (failed != nullptr || !r.body_finished || frames == 0) {
    // The end of the console says where the road stopped.
    std::fprintf(stderr, "rec_bench: %s (%s)\n%s\n", failed ? failed : "the run did not finish", r.detail.c_str(),
                 r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0).c_str());
    return 1;
  }

  // The scene's frames as the sensor shows them, raw, looped by ffmpeg.
  const std::string yuv = work + "/sensor.yuv", mp4 = work + "/x264.mp4";
  {
    std::vector<std::uint8_t> y(kWidth * kHeight), u(y.size() / 4), v(y.size() / 4);
    FILE* f = std::fopen(yuv.c_str(), "wb");
    if (f == nullptr) return 1;
    for (std::size_t i = 0; i < frames_of_scene->frames(); ++i) {
      if (!frames_of_scene->render(i, board::SceneView{}, kWidth, kHeight, y.data(), u.data(), v.data())) return 1;
      std::fwrite(y.data(), 1, y.size(), f);
      std::fwrite(u.data(), 1, u.size(), f);
      std::fwrite(v.data(), 1, v.size(), f);
    }
    std::fclose(f);
  }
  benchfiles::Stopwatch sw;
  const double cpu0 = children_cpu();
  const int st = run("ffmpeg", "ffmpeg -v error -y -threads 1 -stream_loop -1 -f rawvideo -pix_fmt yuv420p -s 1920x1088 "
                               "-r 30000/1001 -i " + yuv + " -frames:v " + std::to_string(frames) + " " +
                               benchx264::args(3, 15, 4, kRate, 1) + " " + mp4);
  const double x264_s = sw.wall(), x264_cpu = children_cpu() - cpu0;
  std::remove(yuv.c_str());
  if (st != 0) return 1;

  std::printf("%u pictures of 1920x1088 (1080 shown), M 3, N 15, IDR interval 4, 12 Mbit/s, %d s; card %s\n", frames,
              seconds, img.c_str());
  benchx264::print(model_options, benchx264::options_of(mp4));
  std::printf("recording road: %7.1f frames/s wall (%.2f s, %.2f s CPU), %.2f x real time\n", frames / path_s, path_s,
              path_cpu, seconds / path_s);
  std::printf("ffmpeg libx264: %7.1f frames/s wall (%.2f s, %.2f s CPU)\n", frames / x264_s, x264_s, x264_cpu);
  std::printf("ratio %.2f (road / ffmpeg frames per wall second; goal 0.8 or more), CPU ratio %.2f\n", x264_s / path_s,
              path_cpu > 0 ? x264_cpu / path_cpu : 0.0);
  std::printf("peak unreleased video bitstream: %u of %u bytes, %.1f%% (goal below 50%%)\n", peak, vbits,
              vbits ? 100.0 * peak / vbits : 0.0);
  return 0;
}
