// The camera's own exposure on the board program, with a flashed NAND and
// the default preferences: a grey card with patches under a dark and a
// bright light (--scene-light) settles at the same picture, and the sensor's
// exposure follows the light.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "camera_run.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

// The grey card's mean luma (the middle half across, from an eighth to a
// third down: above the message boxes of the OSD, which may draw black) of
// each picture, as PIL reads it, where the OSD snapped beside it (FILE.osd)
// draws nothing.
std::vector<double> grey_card(const std::vector<std::string>& pngs) {
  std::string cmd = tsup::python3() +
                    " -c \"import sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n"
                    "  im = Image.open(f).convert('L'); osd = Image.open(f + '.osd').convert('RGB'); w, h = im.size\n"
                    "  px = [im.getpixel((x, y)) for x in range(w // 4, 3 * w // 4) for y in range(h // 8, h // 3)\n"
                    "        if osd.getpixel((x, y)) == (0, 0, 0)]\n"
                    "  print(sum(px) / len(px) if len(px) > 1000 else -1)\"";
  for (const std::string& p : pngs) cmd += " " + p;
  int st = -1;
  const std::string out = tsup::run(cmd + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<double> v;
  std::istringstream in(out);
  for (double x; in >> x;) v.push_back(x);
  return v;
}

struct Settled {
  std::vector<double> luma;
  int exposure_lines = 0;  // of the outputs file
  std::string outputs;
};

Settled run_at(const std::string& nand, const std::string& scene, int ev) {
  const std::string tag = "aaarun_" + std::to_string(ev + 10);
  std::vector<std::string> pngs;
  std::string script;
  for (int s : {8, 10, 12, 14}) {
    pngs.push_back(temp_path(tag + "_" + std::to_string(s) + ".png"));
    script += std::to_string(s) + "s vout snap " + pngs.back() + "\n";
    script += std::to_string(s) + "s vout snap " + pngs.back() + ".osd osd\n";
  }
  script += "14500ms quit\n";
  const std::string outputs = temp_path(tag + "_outputs.txt");
  const CameraRun r = run_script(script, "--nand " + nand + " --scene " + scene + " --scene-light " +
                                             std::to_string(ev) + " --outputs " + outputs);
  EXPECT_EQ(r.status, 0) << r.err;
  Settled s;
  s.luma = grey_card(pngs);
  s.outputs = tsup::read_text(outputs);
  std::istringstream in(s.outputs);
  for (std::string line; std::getline(in, line);)
    if (line.find(" sensor exposure ") != std::string::npos) ++s.exposure_lines;
  for (const std::string& p : pngs) {
    std::remove(p.c_str());
    std::remove((p + ".osd").c_str());
  }
  std::remove(outputs.c_str());
  return s;
}

TEST(CameraAeRun, DarkAndBrightLightSettleAtTheSamePicture) {
  const std::string scene = temp_path("aaarun_patches.y4m");
  int st = -1;
  const std::string said =
      tsup::run(tsup::python3() + " " + tsup::source_path("tools/scene_y4m.py") + " " + scene + " 320 240 2 patches 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  const std::string nand = default_nand("aaarun_nand.img");
  const Settled dark = run_at(nand, scene, -3), bright = run_at(nand, scene, 3);
  ASSERT_EQ(dark.luma.size(), 4u);
  ASSERT_EQ(bright.luma.size(), 4u);
  // Settled by 8 s: every later picture within 3 % of it, in both lights.
  for (const Settled* s : {&dark, &bright})
    for (double v : s->luma) EXPECT_NEAR(v, s->luma[0], 0.03 * s->luma[0]) << "a picture without the grey card: -1";
  // 6 EV apart, the same picture within 3 %, and a picture, not black or white.
  EXPECT_NEAR(dark.luma.back(), bright.luma.back(), 0.03 * dark.luma.back());
  EXPECT_GT(dark.luma.back(), 60);
  EXPECT_LT(dark.luma.back(), 200);
  // The exposure moved on the sensor to get there.
  EXPECT_GT(dark.exposure_lines, 3) << dark.outputs;
  EXPECT_GT(bright.exposure_lines, 3) << bright.outputs;
  std::remove(scene.c_str());
  std::remove(nand.c_str());
}

// A dark scene at the default preferences (30 fps, 50 Hz): the exposure
// runs to the program's floor, whether the picture answers it (a light far
// too dim) or not (no --scene-light), and the floor keeps the video frame:
// no exposure longer than 1/30 s, and no slower sensor rate asked for, which
// would have the recorder repeat every frame.
TEST(CameraAeRun, ADarkSceneKeepsTheVideoFrameRate) {
  const std::string scene = temp_path("aaarun_dark.y4m");
  int st = -1;
  const std::string said =
      tsup::run(tsup::python3() + " " + tsup::source_path("tools/scene_y4m.py") + " " + scene + " 320 240 2 flat 12 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  const std::string nand = default_nand("aaarun_dark_nand.img");
  for (const std::string light : {"", " --scene-light -8"}) {
    SCOPED_TRACE(light);
    const std::string outputs = temp_path("aaarun_dark_outputs.txt");
    const CameraRun r =
        run_script("8s quit\n", "--nand " + nand + " --scene " + scene + light + " --outputs " + outputs);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "img_set_slowshutter")) << r.out;
    std::istringstream in(tsup::read_text(outputs));
    int exposures = 0;
    long longest = 0;
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(" sensor exposure ");
      if (at == std::string::npos) continue;
      ++exposures;
      longest = std::max(longest, std::atol(line.c_str() + at + 17));
    }
    EXPECT_GT(exposures, 0);
    EXPECT_GT(longest, 30000) << "the floor is the whole frame";
    EXPECT_LE(longest, 33334);
    std::remove(outputs.c_str());
  }
  std::remove(scene.c_str());
  std::remove(nand.c_str());
}

}  // namespace

namespace {

using namespace camtest;

struct Chroma {
  double y, u, v;
};

// The grey card's mean Y, U and V (the middle half across, from an eighth
// to a third down) of every picture of a clip, as ffmpeg decodes it.
std::vector<Chroma> grey_card_of_clip(const std::string& clip, const std::string& tag) {
  const std::string raw = temp_path(tag + "_grey.yuv");
  int st = -1;
  const std::string said = tsup::run("ffmpeg -v error -y -i " + clip +
                                         " -vf crop=iw/2:ih*5/24:iw/4:ih/8,scale=16:8:flags=area,format=yuv444p"
                                         " -f rawvideo " + raw + " 2>&1",
                                     &st);
  EXPECT_EQ(st, 0) << said;
  const std::string d = tsup::read_text(raw);
  std::remove(raw.c_str());
  constexpr std::size_t n = 16 * 8;
  std::vector<Chroma> v;
  for (std::size_t at = 0; at + 3 * n <= d.size(); at += 3 * n) {
    double s[3] = {};
    for (int k = 0; k < 3; ++k)
      for (std::size_t i = 0; i < n; ++i) s[k] += static_cast<unsigned char>(d[at + k * n + i]);
    v.push_back({s[0] / n, s[1] / n, s[2] / n});
  }
  return v;
}

// A grey card with patches under a coloured light (the scene file's cast),
// the board's light model on, the camera's default preferences: recorded
// from 5 s to 15 s, the clip's grey card is neutral (U and V within 128 +- 3)
// from 10 s on, where the start's preset gains would leave it 15 or more
// away: the scene file's own grey card chroma, brought to the clip's luma.
// Under the scene's own light it stays neutral throughout.
// Each light is an entry of its own: the three recordings run side by side.
struct AwbCase {
  const char* name;
  const char* cast;
  bool cast_visible;
};

// The entry's name ends with what this prints.
void PrintTo(const AwbCase& c, std::ostream* os) { *os << c.name; }

class CameraAwbRun : public ::testing::TestWithParam<AwbCase> {};

TEST_P(CameraAwbRun, AColourCastIsNeutralisedInTheRecordedClip) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("mcopy");
  const AwbCase& c = GetParam();
  const std::string tag = std::string("awbrun_") + c.name;
  const std::string nand = default_nand(tag + "_nand.img");
  const std::string scene = temp_path(tag + ".y4m");
  int st = -1;
  std::string said = tsup::run(tsup::python3() + " " + tsup::source_path("tools/scene_y4m.py") + " " + scene +
                                   " 320 240 2 patches " + c.cast + " 2>&1",
                               &st);
  ASSERT_EQ(st, 0) << said;
  // The file's grey card: the colours the preset gains give back.
  said = tsup::run(tsup::python3() +
                       " -c \"import sys\nd = open(sys.argv[1], 'rb').read()\nh = d.index(b'FRAME\\n') + 6\n"
                       "w, H = 320, 240\ny = d[h + (H // 4) * w + w // 2]\nu = d[h + w * H + (H // 8) * (w // 2) + w // 4]\n"
                       "v = d[h + w * H + (w // 2) * (H // 2) + (H // 8) * (w // 2) + w // 4]\nprint(y, u, v)\" " +
                       scene + " 2>&1",
                   &st);
  ASSERT_EQ(st, 0) << said;
  double fy = 0, fu = 0, fv = 0;
  std::istringstream(said) >> fy >> fu >> fv;
  ASSERT_GT(fy, 0) << said;
  const std::string card = fat16_card(tag + "_card.img");
  const CameraRun r = run_script("5s key 12 hold 300ms\n15s key 12 hold 300ms\n17s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --scene " + scene +
                                     " --scene-light 0");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string clip = temp_path(tag + ".mp4");
  std::remove(clip.c_str());
  said = tsup::mtools("mcopy -n ::/DCIM/101MEDIA/20130101-0000_0001.MP4 " + clip, card, &st);
  ASSERT_EQ(st, 0) << said << tsup::mtools("mdir -/ -a ::/", card);
  const std::vector<Chroma> g = grey_card_of_clip(clip, tag);
  ASSERT_GT(g.size(), 250u);
  const double settled_y = g.back().y;
  EXPECT_GT(settled_y, 60);
  const double preset_off = std::max(std::abs(fu - 128), std::abs(fv - 128)) * settled_y / fy;
  if (c.cast_visible) {
    EXPECT_GE(preset_off, 15) << fu << " " << fv << " at " << fy;
  }
  // From 10 s of the camera's run (5 s into the clip), and for the
  // neutral light from the first picture.
  const std::size_t from = c.cast_visible ? 150 : 0;
  int off = 0;
  for (std::size_t i = from; i < g.size(); ++i)
    if (std::abs(g[i].u - 128) > 3 || std::abs(g[i].v - 128) > 3) {
      if (off++ < 3) {
        ADD_FAILURE() << "picture " << i << ": U " << g[i].u << ", V " << g[i].v;
      }
    }
  EXPECT_EQ(off, 0);
  for (const std::string& f : {scene, card, clip}) std::remove(f.c_str());
  std::remove(nand.c_str());
}

INSTANTIATE_TEST_SUITE_P(, CameraAwbRun,
                         ::testing::Values(AwbCase{"Reddish", "1.35 1 0.65", true},
                                           AwbCase{"Bluish", "0.7 1 1.3", true},
                                           AwbCase{"Neutral", "1 1 1", false}));

}  // namespace
