// The zoom key on the whole camera: in each video size the recorder lets
// zoom, a recording with the zoom-in key held shows the scene's centre
// through the step the zoom reached. The suite runs a sample of the sizes,
// `make campaign` all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_prefs.h"
#include "camera_run.h"
#include "clip_check.h"
#include "test_support/campaign.h"
#include "test_support/card_image.h"

namespace {

using namespace camtest;

struct Size {
  const char* name;
  W video_system, mres;
  int w0, h0;  // the unzoomed picture's part of the sensor's 1920 x 1088 array, centred on it
  int min_step;  // the step the held key reaches at least
};

// The sizes the recorder zooms in, by family (1080 lines, 720 lines, the
// half-rate 720-line read-out, 480 lines full and half rate, the small
// pictures); PAL 720p50 (mres 7) has no zoom. PAL 1080 lines read out in a
// mode with two zoom steps.
const Size kSizes[] = {
    {"pal 480 half rate", 1, 10, 960, 720, 40},  {"ntsc 1080", 0, 3, 1920, 1080, 40},
    {"ntsc 720", 0, 7, 1280, 720, 40},           {"ntsc 720 half rate", 0, 8, 1920, 1080, 40},
    {"ntsc 480", 0, 9, 1280, 720, 40},           {"ntsc 480 half rate", 0, 10, 960, 720, 40},
    {"ntsc small", 0, 11, 1920, 1080, 40},       {"pal 1080", 1, 3, 1920, 1080, 1},
    {"pal 720 half rate", 1, 8, 1920, 1080, 40}, {"pal 480", 1, 9, 1280, 720, 40},
    {"pal small", 1, 11, 1920, 1080, 40},
};

// Luma PSNR of two pictures of one size over their first n samples (the
// rows above the logo and time stamps burned into the clip's lower part).
double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t n) {
  n = std::min({n, a.size(), b.size()});
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = se / double(std::max<std::size_t>(n, 1));
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// ffmpeg's luma of the scene's centre w x h scaled to the clip's size.
std::vector<std::uint8_t> centre_crop(const std::string& scene, int w, int h, int cw, int ch) {
  const std::string raw = temp_path("zoomrun_ref.y");
  const int x = 960 - w / 2, y = 544 - h / 2;
  rectest::tool("ffmpeg -v error -y -i " + scene + " -vf crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" +
                std::to_string(x) + ":" + std::to_string(y) + ":exact=1,scale=" + std::to_string(cw) + ":" +
                std::to_string(ch) + ":flags=bilinear,format=gray -frames:v 1 -pix_fmt gray -f rawvideo " + raw);
  std::vector<std::uint8_t> v(std::size_t(cw) * ch);
  std::ifstream in(raw, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(v.size())) << raw;
  std::remove(raw.c_str());
  return v;
}

// The steps of the zoom bar's lines ("@@curr_step=N,..."), in order.
std::vector<int> bar_steps(const std::string& out) {
  std::vector<int> steps;
  for (std::size_t at = out.find("@@curr_step="); at != std::string::npos; at = out.find("@@curr_step=", at + 1))
    steps.push_back(std::atoi(out.c_str() + at + 12));
  return steps;
}

// One recording: the record key at 5 s, the zoom-in key held 4 s at 10 s,
// the record key again at 16 s. The held key zooms gradually: the bar,
// redrawn every 250 ms, climbs through steps between the ends. The clip's
// last picture shows the scene's centre through the step reached (the
// window narrowing evenly to half its width at step 40), closer than the
// unzoomed picture.
void zoomed_recording(const Size& s, const std::string& scene) {
  SCOPED_TRACE(s.name);
  const std::string nand = temp_path("zoomrun_nand.img"), card = temp_path("zoomrun_card.img");
  std::remove(nand.c_str());
  std::remove(card.c_str());
  const CameraRun flashed = run_camera("--nand " + nand + " --flash " + flashing_bin());
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  save_prefs(nand, {{pref_f::video_system, s.video_system}, {pref_f::mres, s.mres}});
  int st = 0;
  const std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 524288", &st);
  ASSERT_EQ(st, 0) << said;
  const CameraRun r = run_script("5s key 12 hold 300ms\n10s key 0 hold 4s\n16s key 12 hold 300ms\n19s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --scene " + scene);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("select video source error"), std::string::npos);
  EXPECT_NE(r.out.find("3A Disable"), std::string::npos) << "the zoom never moved";
  const std::vector<int> steps = bar_steps(r.out);
  ASSERT_FALSE(steps.empty()) << "no zoom bar";
  const int step = steps.back();
  EXPECT_GE(step, s.min_step);
  EXPECT_LE(step, 40);
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  if (s.min_step == 40) {
    const bool between = std::any_of(steps.begin(), steps.end(), [](int k) { return k > 0 && k < 40; });
    EXPECT_TRUE(between) << "the zoom jumped: first bar step " << steps.front();
  }
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  const std::string clip = clips.empty() ? "" : clips.back();
  ASSERT_NE(clip, "") << tsup::mtools("mdir -/ -a ::/", card);
  const std::string local = rectest::copy_out(card, clip.substr(2));
  const rectest::Probe p = rectest::probe(local);
  ASSERT_GT(p.video, 100);
  const std::string size =
      tsup::run("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " + local);
  const int cw = std::atoi(size.c_str()), ch = std::atoi(size.c_str() + size.find(',') + 1);
  ASSERT_GT(cw, 0);
  ASSERT_GT(ch, 0);
  const rectest::Picture last = rectest::decode_picture(local, static_cast<int>(p.video) - 1, cw, ch);
  const std::vector<std::uint8_t> got(last.yuv.begin(), last.yuv.begin() + std::ptrdiff_t(cw) * ch);
  const int k = std::max(step, 0);
  const std::size_t above_stamps = std::size_t(cw) * (ch * 2 / 3);
  const double zoomed = luma_psnr(got, centre_crop(scene, s.w0 * (80 - k) / 80, s.h0 * (80 - k) / 80, cw, ch), above_stamps);
  // The scene's centre is hard colour edges magnified up to twice by the
  // DSP's scaler, not ffmpeg's: a pixel's shift of an edge costs some dB.
  EXPECT_GE(zoomed, 24.0) << "the scene's centre at step " << k;
  if (k >= 10) {
    const double unzoomed = luma_psnr(got, centre_crop(scene, s.w0, s.h0, cw, ch), above_stamps);
    EXPECT_GT(zoomed, unzoomed + 6.0) << "the unzoomed picture: " << unzoomed << " dB";
  }
  tsup::expect_fsck_clean(card);
  for (const std::string& f : {nand, card, local}) std::remove(f.c_str());
}

}  // namespace

// The sample: PAL 480 lines half rate (its read-out starts wider than its
// picture and takes another register set from the first step).
TEST(CameraZoomRun, TheZoomKeyZoomsTheRecordedPictureInEachVideoSize) {
  rectest::require_tools();
  // A detailed still scene the size of the sensor's array.
  const std::string scene = temp_path("zoomrun_scene.y4m");
  rectest::tool("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1088:rate=30 -frames:v 1 -pix_fmt yuv420p " +
                scene);
  const int runs = tsup::campaign_runs(1, static_cast<int>(std::size(kSizes)));
  for (int i = 0; i < runs; ++i) zoomed_recording(kSizes[i], scene);
  std::remove(scene.c_str());
}
