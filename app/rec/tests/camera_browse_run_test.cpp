// The playback mode on the board program, reached from the keys (DV layout):
// the record key leaves a clip, the mode key opens the browser (27) with the
// clip's frame selected, key 17 opens that clip in the video player (22),
// the mode key goes back to the browser and, pressed again, on through the
// photo list and the desktop to the preview.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_run.h"
#include "clip_check.h"

namespace {

using namespace camtest;

// The OSD snap's luma as ffmpeg reads the PNG: its pixel count must be the
// LCD's 320 x 240.
constexpr int kW = 320, kH = 240;
std::vector<std::uint8_t> osd_luma(const std::string& png) {
  const std::string raw = temp_path("browse_run.gray");
  int st = -1;
  const std::string said =
      tsup::run("ffmpeg -v error -y -i " + png + " -f rawvideo -pix_fmt gray " + raw + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  std::ifstream f(raw, std::ios::binary);
  std::vector<std::uint8_t> y{std::istreambuf_iterator<char>(f), {}};
  std::remove(raw.c_str());
  return y;
}

// Share of a box's pixels the OSD draws (anything above black).
double drawn_share(const std::vector<std::uint8_t>& y, int x0, int y0, int w, int h) {
  long n = 0, drawn = 0;
  for (int r = y0; r < y0 + h; ++r)
    for (int c = x0; c < x0 + w; ++c) {
      ++n;
      drawn += y[static_cast<std::size_t>(r) * kW + c] > 8;
    }
  return n == 0 ? 0 : double(drawn) / n;
}

std::size_t position(const std::string& out, const std::string& what, std::size_t from = 0) {
  return out.find(what, from);
}

}  // namespace

TEST(CameraBrowseRun, ModeKeyOpensTheBrowserKey17OpensTheClipInThePlayerAndTheKeysLeadBack) {
  rectest::require_tools();
  const std::string nand = default_nand("browse_run_nand.img");
  const std::string card = fat16_card("browse_run.img");
  const std::string bootopt = "\"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dv_type 3lapp=dcf_mp4 3lapp=dcf_type9\"";
  const std::string page_osd = temp_path("browse_run_page_osd.png");
  tsup::remove_after_test(page_osd);
  const std::string script = "12s key 12 hold 300ms\n"
                             "20s key 12 hold 300ms\n"
                             "24s key 15 hold 200ms\n"
                             "28s vout snap " + page_osd + " osd\n"
                             "29s key 17 hold 200ms\n"
                             // Leaving the player takes about 6 s (its decode
                             // stalls after three pictures): the keys after
                             // it wait.
                             "37s key 15 hold 200ms\n"
                             "47s key 15 hold 200ms\n"
                             "50s key 15 hold 200ms\n"
                             "53s key 15 hold 200ms\n"
                             "57s key 1 hold 200ms\n"
                             "59s quit\n";
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --bootopt " + bootopt + " --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);

  // The browser, then the player on the clip the page selected, then back.
  const std::size_t browser = position(out, "application id=27 user command");
  ASSERT_NE(browser, std::string::npos) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_EQ(position(out, "app_request: no application 27"), std::string::npos);
  std::string dos = clips[0];
  for (char& c : dos)
    if (c == '/') c = '\\';
  const std::size_t playing = position(out, "Start playing D:" + dos.substr(2), browser);
  EXPECT_NE(playing, std::string::npos) << out.substr(browser, 4000);
  const std::size_t back = position(out, "application id=22 user command 0xFFFE000F, rematch to 0xfffe0035", playing);
  EXPECT_NE(back, std::string::npos);
  EXPECT_NE(position(out, "application id=27 user command", back), std::string::npos);
  EXPECT_NE(position(out, "application id=17 user command 0xFFFE0001", back), std::string::npos)
      << "the preview gets the keys again";

  // The page on the LCD: one clip, so the first frame's outline (its box
  // at 12, 42, 78 x 68) is drawn and the second's is not; the list label
  // at the lower left. The cells carry no picture yet.
  const std::vector<std::uint8_t> osd = osd_luma(page_osd);
  ASSERT_EQ(osd.size(), static_cast<std::size_t>(kW) * kH);
  EXPECT_GT(drawn_share(osd, 12, 42, 78, 1), 0.8) << "the selected frame's top edge";
  EXPECT_GT(drawn_share(osd, 12, 42, 1, 68), 0.8) << "its left edge";
  EXPECT_LT(drawn_share(osd, 99, 42, 78, 1), 0.05) << "no second frame";
  EXPECT_GT(drawn_share(osd, 4, 222, 94, 18), 0.02) << "the list label";
}
