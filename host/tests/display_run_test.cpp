// What the camera shows, on the board program with a flashed NAND and the
// default preferences: the sensor's picture under the OSD on the LCD and on
// an HDMI TV, in preview and while recording; a TV plugged and pulled while
// the camera runs; a TV that takes 480i alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "camera_run.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

// The fixtures of tools/edid_make.py, made once.
std::string edid(const std::string& name) {
  static const std::string dir = [] {
    const std::string d = temp_path("display_run_edid");
    int st = -1;
    const std::string said = tsup::run(tsup::python3() + " " + tsup::source_path("tools/edid_make.py") + " " + d, &st);
    EXPECT_EQ(st, 0) << said;
    return d;
  }();
  return dir + "/" + name + ".bin";
}

std::string scene(const std::string& name, const std::string& kind) {
  const std::string path = temp_path(name);
  int st = -1;
  const std::string said = tsup::run(tsup::python3() + " " + tsup::source_path("tools/scene_y4m.py") + " " + path +
                                         " 1920 1080 2 " + kind + " 2>&1",
                                     &st);
  EXPECT_EQ(st, 0) << said;
  return path;
}

// An RGB picture as ffmpeg decodes it.
struct Rgb {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
  const std::uint8_t* at(int x, int y) const { return &px[(static_cast<std::size_t>(y) * w + x) * 3]; }
};

// The size a PNG file's header gives.
std::pair<int, int> png_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> h(24);
  if (!f.read(reinterpret_cast<char*>(h.data()), 24)) return {0, 0};
  auto be = [&h](int o) { return h[o] << 24 | h[o + 1] << 16 | h[o + 2] << 8 | h[o + 3]; };
  return {be(16), be(20)};
}

// ffmpeg's decoding of a file (its first picture), scaled to w x h when
// asked (nearest sample), as 8-bit RGB (BT.601 video range).
Rgb decode(const std::string& file, int w = 0, int h = 0) {
  const std::string raw = temp_path("display_run.rgb");
  const std::string scale = w > 0 ? " -vf scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=neighbor" : "";
  int st = -1;
  const std::string said = tsup::run("ffmpeg -v error -y -i " + file + " -frames:v 1" + scale +
                                         " -f rawvideo -pix_fmt rgb24 " + raw + " 2>&1",
                                     &st);
  EXPECT_EQ(st, 0) << said;
  Rgb r;
  if (w == 0) std::tie(r.w, r.h) = png_size(file);
  else r.w = w, r.h = h;
  std::ifstream f(raw, std::ios::binary);
  r.px.assign(std::istreambuf_iterator<char>(f), {});
  std::remove(raw.c_str());
  EXPECT_EQ(r.px.size(), static_cast<std::size_t>(r.w) * r.h * 3) << file;
  if (r.px.size() != static_cast<std::size_t>(r.w) * r.h * 3) r.w = r.h = 0;
  return r;
}

// The grey of the flat scene that shows where the OSD draws: luma 105 is
// RGB 104, two steps or more from every colour of the OSD's palette.
constexpr int kGreyLuma = 105, kGreyRgb = 104;

// PSNR of `shown` against `want` where `osd_only` (the same moment over the
// flat grey scene) shows nothing of the OSD within a pixel; the share of
// the picture compared goes to *share.
double psnr_outside_osd(const Rgb& shown, const Rgb& want, const Rgb& osd_only, double* share) {
  double se = 0;
  long n = 0;
  for (int y = 0; y < shown.h; ++y)
    for (int x = 0; x < shown.w; ++x) {
      bool osd = false;
      for (int dy = -1; dy <= 1 && !osd; ++dy)
        for (int dx = -1; dx <= 1 && !osd; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= shown.w || yy >= shown.h) continue;
          const std::uint8_t* p = osd_only.at(xx, yy);
          osd = std::abs(p[0] - kGreyRgb) > 1 || std::abs(p[1] - kGreyRgb) > 1 || std::abs(p[2] - kGreyRgb) > 1;
        }
      if (osd) continue;
      for (int k = 0; k < 3; ++k) {
        const double d = static_cast<double>(shown.at(x, y)[k]) - want.at(x, y)[k];
        se += d * d;
      }
      n += 3;
    }
  *share = n / (3.0 * shown.w * shown.h);
  if (n == 0) return 0;
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// One run of the timeline below over a scene, the snaps named by `tag`.
struct Timeline {
  CameraRun run;
  std::string outputs;
  std::vector<std::string> snaps;
};
Timeline run_timeline(const std::string& tag, const std::string& scene_file) {
  const std::string nand = default_nand("display_" + tag + "_nand.img");
  const std::string card = fat16_card("display_" + tag + "_card.img");
  Timeline t;
  t.outputs = temp_path("display_" + tag + "_outputs.txt");
  for (const char* s : {"lcd_preview", "hdmi_preview", "hdmi_recording", "lcd_recording"})
    t.snaps.push_back(temp_path("display_" + tag + "_" + s + ".png"));
  // Preview on the LCD; a TV plugged at 9 s; the record key at 14 s; the TV
  // pulled at 19 s; the record key again at 24 s.
  std::ostringstream script;
  script << "7s vout snap " << t.snaps[0] << "\n"
         << "9s hdmi plug " << edid("tv1080") << "\n"
         << "13s vout snap " << t.snaps[1] << "\n"
         << "14s key 12 hold 300ms\n"
         << "18s vout snap " << t.snaps[2] << "\n"
         << "19s hdmi unplug\n"
         << "23s vout snap " << t.snaps[3] << "\n"
         << "24s key 12 hold 300ms\n"
         << "27s quit\n";
  t.run = run_script(script.str(), "--nand " + nand + " --direct --card " + card + " --scene " + scene_file +
                                        " --outputs " + t.outputs);
  for (const std::string& f : {nand, card}) std::remove(f.c_str());
  return t;
}

// The camera started on its LCD: a TV plugged at 9 s takes the picture
// (TMDS on, 1080p, the sink's CEC address claimed), pulled at 19 s gives it
// back to the LCD; on each, in preview and while recording, the scene shows
// under the OSD, scaled to the output, where the OSD draws nothing.
TEST(CameraDisplay, ThePictureFollowsATvPluggedAndPulledAndShowsTheSceneUnderTheOsd) {
  tsup::require_tool(tsup::python3());
  tsup::require_tool("ffmpeg");
  const std::string tiles = scene("display_tiles.y4m", "tiles 8 6");
  const std::string grey = scene("display_grey.y4m", "flat " + std::to_string(kGreyLuma));
  const Timeline seen = run_timeline("tiles", tiles);
  ASSERT_EQ(seen.run.status, 0) << seen.run.err;
  const Timeline osd = run_timeline("grey", grey);
  ASSERT_EQ(osd.run.status, 0) << osd.run.err;
  EXPECT_TRUE(has(seen.run.out, "Start dsc recording......")) << seen.run.out;

  // The outputs: the LCD's size, the TV's from the plug, the LCD's again.
  const std::pair<int, int> want_size[4] = {{320, 240}, {1920, 1080}, {1920, 1080}, {320, 240}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(seen.snaps[static_cast<std::size_t>(i)]);
    EXPECT_EQ(png_size(seen.snaps[static_cast<std::size_t>(i)]), want_size[i]);
    EXPECT_EQ(png_size(osd.snaps[static_cast<std::size_t>(i)]), want_size[i]);
    const auto [w, h] = want_size[i];
    const Rgb shown = decode(seen.snaps[static_cast<std::size_t>(i)]);
    const Rgb over_grey = decode(osd.snaps[static_cast<std::size_t>(i)]);
    const Rgb want = decode(tiles, w, h);
    ASSERT_EQ(shown.w, w);
    ASSERT_EQ(over_grey.w, w);
    double share = 0;
    const double psnr = psnr_outside_osd(shown, want, over_grey, &share);
    EXPECT_GE(psnr, 25.0);
    EXPECT_GE(share, 0.5) << "most of the picture is outside the OSD's objects";
  }

  // The HDMI timeline: TMDS on after the plug and off after the pull, and
  // a checker's reading of the InfoFrames, rates and CEC frames.
  std::ifstream in(seen.outputs);
  long long tmds_on = -1, tmds_off = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    long long us = 0;
    std::string a, b, c;
    w >> us >> a >> b >> c;
    if (a == "hdmi" && b == "tmds" && c == "on" && tmds_on < 0) tmds_on = us;
    if (a == "hdmi" && b == "tmds" && c == "off" && tmds_on >= 0) tmds_off = us;
  }
  EXPECT_GT(tmds_on, 9000000LL);
  EXPECT_LT(tmds_on, 13000000LL);
  EXPECT_GT(tmds_off, 19000000LL);
  EXPECT_LT(tmds_off, 23000000LL);
  // The checker reads the whole timeline, the LCD's clock after the pull
  // included.
  int st = -1;
  const std::string checked =
      tsup::run(tsup::python3() + " " + tsup::source_path("dsp/tests/tools/hdmi_check.py") + " " + seen.outputs, &st);
  EXPECT_EQ(st, 0) << checked;
  EXPECT_TRUE(has(checked, "avi ")) << checked;
  EXPECT_TRUE(has(checked, "audio-clock fs 48000")) << checked;
  EXPECT_TRUE(has(checked, "report-physical-address")) << checked;
  for (const Timeline* t : {&seen, &osd})
    for (const std::string& f : t->snaps) std::remove(f.c_str());
  for (const std::string& f : {seen.outputs, osd.outputs, tiles, grey}) std::remove(f.c_str());
}

// A TV that takes 480i alone (one short video descriptor, VIC 6): the
// camera sends 720 x 480 interlaced at 29.97 frames a second, which the
// checker takes, and its OSD fills the 720 x 480 picture from its top-left
// corner.
TEST(CameraDisplay, ATvThatTakes480iAloneGetsIt) {
  tsup::require_tool(tsup::python3());
  tsup::require_tool("ffmpeg");
  const std::string nand = default_nand("display_480i_nand.img");
  const std::string outputs = temp_path("display_480i_outputs.txt");
  const std::string snap = temp_path("display_480i.png");
  const CameraRun r = run_script("8s vout snap " + snap + "\n9s quit\n",
                                 "--nand " + nand + " --direct --hdmi " + edid("svd6") + " --outputs " + outputs);
  ASSERT_EQ(r.status, 0) << r.err;
  int st = -1;
  const std::string checked =
      tsup::run(tsup::python3() + " " + tsup::source_path("dsp/tests/tools/hdmi_check.py") + " " + outputs, &st);
  EXPECT_EQ(st, 0) << checked;
  EXPECT_TRUE(has(checked, "vic 6")) << checked;
  EXPECT_TRUE(has(checked, "x525 27000000 29.97")) << checked;
  EXPECT_EQ(png_size(snap), (std::pair<int, int>{720, 480}));
  for (const std::string& f : {nand, outputs, snap}) std::remove(f.c_str());
}

}  // namespace
