// The playback mode on the board program, reached from the keys (DV layout):
// the record key leaves a clip, the mode key opens the browser (27) with the
// clip's frame selected, key 17 opens that clip in the video player (22),
// the mode key goes back to the browser and, pressed again, on through the
// photo list and the desktop to the preview.
#include <gtest/gtest.h>

#include <algorithm>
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

// The browser's page on the whole camera: two clips recorded with the record
// key, the mode key opens the browser, and each clip's cell (the display's
// 3 x 2 grid of the LCD's video window) shows the clip's picture: the LCD's
// snapshot, where the OSD does not cover it, against ffmpeg's first picture
// of the clip copied off the card.
TEST(CameraBrowseRun, TheBrowsersPageShowsEachRecordedClipsPictureInItsCell) {
  rectest::require_tools();
  const std::string nand = default_nand("browse_cells_nand.img");
  const std::string card = fat16_card("browse_cells.img");
  const std::string bootopt = "\"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dv_type 3lapp=dcf_mp4 3lapp=dcf_type9\"";
  const std::string page = temp_path("browse_cells_page.png"), osd = temp_path("browse_cells_osd.png");
  tsup::remove_after_test(page);
  tsup::remove_after_test(osd);
  // A scene of large tiles: its pictures keep their look at a cell's size.
  const std::string scene = temp_path("browse_cells_scene.y4m");
  tsup::remove_after_test(scene);
  int made = -1;
  const std::string said_scene = tsup::run(tsup::python3() + " " + tsup::source_path("tools/scene_y4m.py") + " " + scene +
                                               " 1920 1080 10 tiles 4 3 2>&1",
                                           &made);
  ASSERT_EQ(made, 0) << said_scene;
  const std::string script = "12s key 12 hold 300ms\n"
                             "20s key 12 hold 300ms\n"
                             "24s key 12 hold 300ms\n"
                             "30s key 12 hold 300ms\n"
                             "36s key 15 hold 200ms\n"
                             "44s vout snap " + page + "\n"
                             "44s vout snap " + osd + " osd\n"
                             "46s quit\n";
  const CameraRun r =
      run_script(script, "--nand " + nand + " --direct --bootopt " + bootopt + " --card " + card + " --scene " + scene);
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  ASSERT_EQ(clips.size(), 2u) << tsup::mtools("mdir -/ -a ::/", card);
  std::sort(clips.begin(), clips.end());
  // The mode key leaves the preview for the browser, whose page reads the
  // clips' first pictures, each without a failure.
  const std::size_t mode_key = position(r.out, "application id=17 user command 0xFFFE000F");
  ASSERT_NE(mode_key, std::string::npos) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  const std::size_t first = position(r.out, "pos: idr vno 0", mode_key);
  EXPECT_NE(first, std::string::npos) << r.out.substr(mode_key, 4000);
  EXPECT_NE(position(r.out, "pos: idr vno 0", first + 1), std::string::npos) << r.out.substr(mode_key, 4000);
  EXPECT_EQ(position(r.out, "plyr_thumb_open: cell", mode_key), std::string::npos);
  // The page lists the newest clip first: cells 0 and 1 hold the second and
  // the first clip.
  std::string cells;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const std::string mp4 = temp_path("browse_cells_" + std::to_string(i) + ".mp4");
    // The luma plane as coded (extractplanes keeps its video range).
    const std::string ref = temp_path("browse_cells_" + std::to_string(i) + ".pgm");
    tsup::remove_after_test(mp4);
    tsup::remove_after_test(ref);
    tsup::mtools("mcopy -o " + clips[i] + " " + mp4, card);
    int st = -1;
    const std::string said = tsup::run("ffmpeg -v error -y -i " + mp4 + " -frames 1 -vf extractplanes=y " + ref + " 2>&1", &st);
    ASSERT_EQ(st, 0) << said;
    const std::size_t cell = clips.size() - 1 - i;
    cells += " " + std::to_string(cell * kW / 3) + ",0," + std::to_string(kW / 3) + "," + std::to_string(kH / 2) + "," + ref;
  }
  int st = -1;
  const std::string said = tsup::run(tsup::python3() + " " +
                                         tsup::source_path("src/mw/player/fwtests/tools/thumb_psnr.py") + " --mask " + osd + " " + page +
                                         cells + " 2>&1",
                                     &st);
  ASSERT_EQ(st, 0) << said;
  std::printf("%s", said.c_str());
  double psnr[2] = {0, 0};
  ASSERT_EQ(std::sscanf(said.c_str(), "cell 0 psnr %lf at %*d %*d %*d %*d\ncell 1 psnr %lf", &psnr[0], &psnr[1]), 2)
      << said;
  for (double p : psnr) EXPECT_GE(p, 28.0) << said;
}

namespace {

// The text of the console line that starts at `at` (without its end).
std::string line_at(const std::string& out, std::size_t at) {
  const std::size_t end = out.find('\n', at);
  std::string l = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (!l.empty() && l.back() == '\r') l.pop_back();
  return l;
}

}  // namespace

// A clip opened from the browser plays to its end (repeat mode 0, the
// default) and the browser comes back with that clip still selected: its
// page is on the LCD, it takes the keys, and key 17 plays the same clip
// again. Two clips, and key 1 moves the selection off the page's first
// cell before the first play, so the selection is the one the user made.
TEST(CameraBrowseRun, AClipPlayedToItsEndLeadsBackToTheBrowserWithTheClipSelected) {
  rectest::require_tools();
  const std::string nand = default_nand("browse_end_nand.img");
  const std::string card = fat16_card("browse_end.img");
  const std::string bootopt = "\"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dv_type 3lapp=dcf_mp4 3lapp=dcf_type9\"";
  const std::string back_osd = temp_path("browse_end_osd.png");
  tsup::remove_after_test(back_osd);
  // Two 4 s clips; the player's open waits about 6 s on the camera today,
  // so the clip ends about 12 s after key 17.
  const std::string script = "12s key 12 hold 300ms\n"
                             "16s key 12 hold 300ms\n"
                             "20s key 12 hold 300ms\n"
                             "24s key 12 hold 300ms\n"
                             "28s key 15 hold 200ms\n"
                             "33s key 1 hold 200ms\n"
                             "35s key 17 hold 200ms\n"
                             "58s vout snap " + back_osd + " osd\n"
                             "60s key 17 hold 200ms\n"
                             "64s quit\n";
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --bootopt " + bootopt + " --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  tsup::expect_fsck_clean(card);
  ASSERT_EQ(rectest::card_files(card, ".MP4").size(), 2u) << tsup::mtools("mdir -/ -a ::/", card);

  const std::size_t browser = position(out, "application id=27 user command");
  ASSERT_NE(browser, std::string::npos) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  const std::size_t first = position(out, "Start playing ", browser);
  ASSERT_NE(first, std::string::npos) << out.substr(browser, 4000);
  const std::string played = line_at(out, first);
  // The end of the clip, then the browser again: its page takes key 17 and
  // opens the same clip.
  const std::size_t back = position(out, "application id=27 user command", first);
  ASSERT_NE(back, std::string::npos) << out.substr(first, 6000);
  EXPECT_EQ(position(out, "application id=0 user command"), std::string::npos) << out.substr(first, 6000);
  // No key is pressed between key 17 and the snap: the clip ended by itself.
  EXPECT_EQ(position(out, "rematch to 0xfffe0035", first), std::string::npos);
  const std::size_t again = position(out, "Start playing ", back);
  ASSERT_NE(again, std::string::npos) << out.substr(back, 4000);
  EXPECT_EQ(line_at(out, again), played) << out.substr(first, again - first);

  // The browser's page is on the LCD after the end: a frame outline in the
  // top row and the list label.
  const std::vector<std::uint8_t> osd = osd_luma(back_osd);
  ASSERT_EQ(osd.size(), static_cast<std::size_t>(kW) * kH);
  EXPECT_GT(std::max(drawn_share(osd, 12, 42, 78, 1), drawn_share(osd, 99, 42, 78, 1)), 0.8) << "a frame's top edge";
  EXPECT_GT(drawn_share(osd, 4, 222, 94, 18), 0.02) << "the list label";
}
