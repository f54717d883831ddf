// The video player on the whole camera, reached the user's way (DV layout):
// a recorded clip opened from the browser (27) in the player (22) shows its
// pictures on the LCD, plays to its end by itself and, opened again, leaves
// at once on the mode key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_run.h"
#include "clip_check.h"

namespace {

using namespace camtest;

constexpr int kW = 320, kH = 240;      // the LCD
constexpr int kPw = 1920, kPh = 1080;  // the recorded picture

// The Y plane of a snap (PNG, RGB) as ffmpeg converts it back to video range.
std::vector<std::uint8_t> snap_luma(const std::string& png) {
  const std::string raw = temp_path("play_run_snap.yuv");
  int st = -1;
  const std::string said =
      tsup::run("ffmpeg -v error -y -i " + png + " -f rawvideo -pix_fmt yuv444p " + raw + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  std::ifstream f(raw, std::ios::binary);
  std::vector<std::uint8_t> y{std::istreambuf_iterator<char>(f), {}};
  std::remove(raw.c_str());
  if (y.size() >= std::size_t(kW) * kH) y.resize(std::size_t(kW) * kH);
  return y;
}

// PSNR of the snap's rows above the OSD's bottom band, but for the play
// bar's progress track (object 431: rows 170-181), against a decoded
// picture sampled as the output samples it (nearest, from the top left).
double psnr(const std::vector<std::uint8_t>& snap, const rectest::Picture& pic) {
  constexpr int kRows = 200, kBarTop = 170, kBarRows = 12;
  double sq = 0;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kW && (r < kBarTop || r >= kBarTop + kBarRows); ++c) {
      const double d = double(snap[std::size_t(r) * kW + c]) -
                       double(pic.yuv[std::size_t(r * kPh / kH) * kPw + std::size_t(c * kPw / kW)]);
      sq += d * d;
    }
  const double mse = sq / (double(kRows - kBarRows) * kW);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The bar code along the top edge of a snap (dsp/tests/tools/png_barcode.py).
long barcode(const std::string& png) {
  int st = -1;
  const std::string said =
      tsup::run(tsup::python3() + " " + CMAKE_SOURCE_DIR + "/dsp/tests/tools/png_barcode.py " + png + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  long w = 0, h = 0, code = -1;
  if (std::sscanf(said.c_str(), "%ld %ld %ld", &w, &h, &code) != 3) return -1;
  return code;
}

// The virtual seconds of the DSP commands `cmd` in a device trace.
std::vector<double> command_times(const std::string& trace, const std::string& cmd) {
  std::vector<double> out;
  for (const std::string& l : rectest::lines_of(trace))
    if (l.find("dsp: command " + cmd) != std::string::npos) out.push_back(std::atof(l.c_str()));
  return out;
}

// The clip's video frame rate (ffprobe's r_frame_rate).
double frame_rate(const std::string& clip) {
  int st = -1;
  const std::string said = tsup::run(
      "ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 " + clip + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  double num = 0, den = 0;
  if (std::sscanf(said.c_str(), "%lf/%lf", &num, &den) != 2 || den == 0) return 0;
  return num / den;
}

double first_after(const std::vector<double>& times, double t) {
  for (double x : times)
    if (x >= t) return x;
  return -1;
}

}  // namespace

// Recorded in the same run, the clip plays from the browser at 1x on the
// 60 Hz LCD: snaps 2 s apart are two seconds of pictures apart and the
// decoder runs from its start to its stop for the clip's length.
// Opened again, a pause holds the picture and the play key goes on from it.
TEST(CameraPlayRun, TheBrowsersPlayerShowsTheClipToItsEndAndLeavesAtOnce) {
  rectest::require_tools();
  const std::string nand = default_nand("play_run_nand.img");
  const std::string card = fat16_card("play_run.img");
  const std::string trace = temp_path("play_run_trace.txt");
  tsup::remove_after_test(trace);
  const std::string bootopt = "\"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dv_type 3lapp=dcf_mp4 3lapp=dcf_type9\"";
  const std::vector<double> snap_at = {30.0, 32.0, 34.0};
  std::vector<std::string> snaps;
  std::string script = "12s key 12 hold 300ms\n"
                       "20s key 12 hold 300ms\n"
                       "24s key 15 hold 200ms\n"
                       "28s key 17 hold 200ms\n";
  for (double t : snap_at) {
    snaps.push_back(temp_path("play_run_" + std::to_string(int(t)) + ".png"));
    tsup::remove_after_test(snaps.back());
    script += std::to_string(t) + "s vout snap " + snaps.back() + "\n";
  }
  // The clip ends by itself near 37 s: the browser is back. Opened again,
  // paused at 43 s and played on at 44 s, the mode key at 45 s leaves it; a
  // second later the page is on the LCD.
  const std::string page = temp_path("play_run_page.png");
  tsup::remove_after_test(page);
  const std::vector<double> again_at = {43.4, 43.8, 44.6};
  std::vector<std::string> again;
  for (double t : again_at) {
    again.push_back(temp_path("play_run_again_" + std::to_string(int(t * 10)) + ".png"));
    tsup::remove_after_test(again.back());
  }
  script += "42s key 17 hold 200ms\n"
            "43s key 17 hold 200ms\n"
            "43.4s vout snap " + again[0] + "\n"
            "43.8s vout snap " + again[1] + "\n"
            "44s key 17 hold 200ms\n"
            "44.6s vout snap " + again[2] + "\n"
            "45s key 15 hold 200ms\n"
            "46s vout snap " + page + " osd\n"
            "47s quit\n";
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --bootopt " + bootopt + " --card " + card +
                                             " --trace device --trace-file " + trace);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  tsup::remove_after_test(clip);
  const rectest::Probe probe = rectest::probe(clip);
  ASSERT_GT(probe.video, 200) << "about 8 s of pictures";

  // Opened twice from the browser, each time with its pictures coming.
  std::size_t opens = 0;
  for (std::size_t at = out.find("Start playing D:"); at != std::string::npos; at = out.find("Start playing D:", at + 1))
    ++opens;
  EXPECT_EQ(opens, 2u) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_EQ(out.find("PLYR_VIDEO: miss target"), std::string::npos);

  // What the LCD shows is the clip: each snap's bar code names a picture K
  // of the clip and the snap is ffmpeg's picture K (and not its neighbours:
  // the scene moves).
  const long base = [&] {
    // Picture 0's bar code, read from ffmpeg's decode as the snaps are read.
    const std::string png = temp_path("play_run_first.png");
    int st = -1;
    tsup::run("ffmpeg -v error -y -i " + clip + " -frames:v 1 -vf scale=320:240:flags=neighbor " + png + " 2>&1", &st);
    const long code = barcode(png);
    std::remove(png.c_str());
    return code;
  }();
  ASSERT_GE(base, 0);
  std::vector<long> shown;
  for (std::size_t i = 0; i < snaps.size(); ++i) {
    SCOPED_TRACE("snap at " + std::to_string(snap_at[i]) + " s");
    const long k = barcode(snaps[i]) - base;
    ASSERT_GE(k, 0);
    ASSERT_LT(k, probe.video);
    shown.push_back(k);
    const std::vector<std::uint8_t> y = snap_luma(snaps[i]);
    ASSERT_EQ(y.size(), std::size_t(kW) * kH);
    ASSERT_GE(k, 3);
    const std::vector<rectest::Picture> near = rectest::decode_pictures(clip, int(k - 3), 4, kPw, kPh);
    ASSERT_EQ(near.size(), 4u);
    const double own = psnr(y, near[3]);
    EXPECT_GE(own, 30.0) << "picture " << k;
    EXPECT_LT(psnr(y, near[0]), own - 6) << "picture " << k - 3;
  }
  // Playing at 1x: snaps 2 s apart are 2 s of pictures apart (a picture
  // shows on every other LCD frame, so a snap may be one behind).
  const double rate = frame_rate(clip);
  ASSERT_GT(rate, 1.0);
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_NEAR(double(shown[i] - shown[i - 1]), (snap_at[i] - snap_at[i - 1]) * rate, 2.0)
        << "snaps " << i - 1 << " and " << i;

  // It played to its end by itself: the decoder stopped before the second
  // opening and the browser took the keys again.
  const std::string tr = tsup::read_text(trace);
  const std::vector<double> starts = command_times(tr, "0x5002"), stops = command_times(tr, "0x5009");
  const double start = first_after(starts, 28.0), stop = first_after(stops, start);
  ASSERT_GT(start, 0) << "no decoder start";
  EXPECT_GT(stop, start);
  EXPECT_LT(stop, 42.0) << "start " << start << " s, stop " << stop << " s";
  EXPECT_NEAR(stop - start, double(probe.video) / rate, 0.6) << "start " << start << " s, stop " << stop << " s";
  const std::size_t second = out.find("Start playing D:", out.find("Start playing D:") + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(out.find("application id=27 user command", out.find("Start playing D:")), std::string::npos);

  // Opened again at 42 s and left with the mode key at 45 s: the decoder
  // stops within a second and the browser's page is back on the LCD (its
  // frame outline at 12, 42) one second after the key.
  // Paused, two snaps alike; played on, later pictures.
  const long held = barcode(again[0]);
  EXPECT_GE(held, 0);
  EXPECT_EQ(barcode(again[1]), held) << "paused";
  EXPECT_GT(barcode(again[2]), held) << "played on after the pause";
  const double left = first_after(stops, 45.0);
  EXPECT_GT(left, 45.0);
  EXPECT_LT(left, 46.0) << "leaving the player took " << left - 45.0 << " s";
  EXPECT_NE(out.find("application id=22 user command 0xFFFE000F, rematch to 0xfffe0035", second), std::string::npos);
  const std::vector<std::uint8_t> osd = snap_luma(page);
  ASSERT_EQ(osd.size(), std::size_t(kW) * kH);
  int edge = 0;
  for (int c = 12; c < 90; ++c) edge += osd[std::size_t(42) * kW + c] > 24;
  EXPECT_GT(edge, 60) << "the selected frame's top edge";
}
