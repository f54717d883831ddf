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

#include "camera_prefs.h"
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
                             // stalls after three pictures) and the browser
                             // started again takes keys once its page is
                             // drawn: the keys after it wait.
                             "37s key 15 hold 200ms\n"
                             "57s key 15 hold 200ms\n"
                             "60s key 15 hold 200ms\n"
                             "63s key 15 hold 200ms\n"
                             "67s key 1 hold 200ms\n"
                             "69s quit\n";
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

// A run of the DV layout on the 320 x 240 LCD; the card stays clean.
CameraRun dv_run(const std::string& script, const std::string& nand, const std::string& card) {
  const std::string bootopt = "\"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dv_type 3lapp=dcf_mp4 3lapp=dcf_type9\"";
  CameraRun r = run_script(script, "--nand " + nand + " --direct --bootopt " + bootopt + " --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  return r;
}

// A clip opened from the browser plays to its end and the browser comes
// back with the clip played last selected: its page is on the LCD, it takes
// the keys, and key 17 plays that clip again. Two clips; key 1 moves the
// selection off the page's first cell before the first play, so the
// selection is the one the user made. Repeat mode 0 plays that clip alone;
// mode 1 (the default) plays on through the list once and stops on the
// last clip it played.
struct EndCase {
  W repeat;
  int plays;        // "Start playing" lines before the browser is back
  bool same_again;  // key 17 back in the browser plays the first clip again
};

void clip_end_leads_back(const EndCase& c) {
  rectest::require_tools();
  const std::string tag = "browse_end" + std::to_string(c.repeat);
  const std::string nand = default_nand(tag + "_nand.img");
  save_prefs(nand, {{pref_f::play_repeat, c.repeat}});
  const std::string card = fat16_card(tag + ".img");
  const std::string back_osd = temp_path(tag + "_osd.png");
  tsup::remove_after_test(back_osd);
  // Two 4 s clips; the player's open waits about 6 s on the camera today,
  // so each play takes about 10 s.
  const std::string script = "12s key 12 hold 300ms\n"
                             "16s key 12 hold 300ms\n"
                             "20s key 12 hold 300ms\n"
                             "24s key 12 hold 300ms\n"
                             "28s key 15 hold 200ms\n"
                             "33s key 1 hold 200ms\n"
                             "35s key 17 hold 200ms\n"
                             "62s vout snap " + back_osd + " osd\n"
                             "64s key 17 hold 200ms\n"
                             "68s quit\n";
  const CameraRun r = dv_run(script, nand, card);
  const std::string& out = r.out;
  ASSERT_EQ(rectest::card_files(card, ".MP4").size(), 2u) << tsup::mtools("mdir -/ -a ::/", card);

  const std::size_t browser = position(out, "application id=27 user command");
  ASSERT_NE(browser, std::string::npos) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  const std::size_t first = position(out, "Start playing ", browser);
  ASSERT_NE(first, std::string::npos) << out.substr(browser, 4000);
  // The end of the list, then the browser again: its page takes key 17 and
  // opens the clip played last.
  const std::size_t back = position(out, "application id=27 user command", first);
  ASSERT_NE(back, std::string::npos) << out.substr(first, 6000);
  EXPECT_EQ(position(out, "application id=0 user command"), std::string::npos) << out.substr(first, 6000);
  // No key is pressed between key 17 and the snap: the list ended by itself.
  EXPECT_EQ(position(out, "rematch to 0xfffe0035", first), std::string::npos);
  std::string last;
  int plays = 0;
  for (std::size_t p = first; p != std::string::npos && p < back; p = position(out, "Start playing ", p + 1)) {
    last = line_at(out, p);
    ++plays;
  }
  EXPECT_EQ(plays, c.plays) << out.substr(first, back - first);
  EXPECT_EQ(last == line_at(out, first), c.same_again);
  const std::size_t again = position(out, "Start playing ", back);
  ASSERT_NE(again, std::string::npos) << out.substr(back, 4000);
  EXPECT_EQ(line_at(out, again), last) << out.substr(first, again - first);

  // The browser's page is on the LCD after the end: a frame outline in the
  // top row and the list label.
  const std::vector<std::uint8_t> osd = osd_luma(back_osd);
  ASSERT_EQ(osd.size(), static_cast<std::size_t>(kW) * kH);
  EXPECT_GT(std::max(drawn_share(osd, 12, 42, 78, 1), drawn_share(osd, 99, 42, 78, 1)), 0.8) << "a frame's top edge";
  EXPECT_GT(drawn_share(osd, 4, 222, 94, 18), 0.02) << "the list label";
}

}  // namespace

TEST(CameraBrowseRun, AClipPlayedToItsEndWithRepeatModeZeroLeadsBackToTheBrowserWithTheClipSelected) {
  clip_end_leads_back({0, 1, true});
}

TEST(CameraBrowseRun, PlayAllOnceEndsBackInTheBrowserOnTheLastClipPlayed) { clip_end_leads_back({1, 2, false}); }

namespace {

// The progress bar's fill (object 432) as the snap shows it: the drawn run
// from the track's left end (x 40) along its middle row (the track, object
// 431, is 40, 170, 240 x 12 on the LCD; its outline leaves the inside dark).
int fill_width(const std::vector<std::uint8_t>& y) {
  constexpr int kRow = 176, kLeft = 40, kRight = 280;
  int x = kLeft;
  while (x < kRight && y[static_cast<std::size_t>(kRow) * kW + x] > 8) ++x;
  return x - kLeft;
}

// The play bar over the picture: a 24 s clip opened from the browser. While
// it plays at 1x the OSD holds the speed icon's play triangle, the elapsed
// time and the progress bar; with `keys`, key 17 then pauses (the pause
// icon: two bars with a gap) and plays again, key 1 held 2 s (past the
// 1.5 s of its long press) scans at 4x (another icon), and the fill, 234
// pixels at the clip's end, follows the position.
void play_bar_run(bool keys) {
  rectest::require_tools();
  const std::string nand = default_nand("play_bar_nand.img");
  const std::string card = fat16_card("play_bar.img");
  const std::string snap[3] = {temp_path("play_bar_1x.png"), temp_path("play_bar_paused.png"),
                               temp_path("play_bar_4x.png")};
  for (const std::string& s : snap) tsup::remove_after_test(s);
  // The clip plays from about 43 s; the scan's pictures follow the long
  // press by about 1.5 s.
  std::string script = "12s key 12 hold 300ms\n"
                       "36s key 12 hold 300ms\n"
                       "39s key 15 hold 200ms\n"
                       "42s key 17 hold 200ms\n"
                       "46s vout snap " + snap[0] + " osd\n";
  if (keys)
    script += "47s key 17 hold 200ms\n"
              "48500ms vout snap " + snap[1] + " osd\n"
              "49s key 17 hold 200ms\n"
              "50s key 1 hold 2000ms\n"
              "55s vout snap " + snap[2] + " osd\n";
  script += keys ? "56s quit\n" : "47s quit\n";
  const CameraRun r = dv_run(script, nand, card);
  const std::size_t play = position(r.out, "Start playing ");
  ASSERT_NE(play, std::string::npos) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  const int snaps = keys ? 3 : 1;
  std::vector<std::uint8_t> y[3];
  for (int i = 0; i < snaps; ++i) {
    y[i] = osd_luma(snap[i]);
    ASSERT_EQ(y[i].size(), static_cast<std::size_t>(kW) * kH) << snap[i];
  }
  // The speed icon (object 76) at 70, 20, 20 x 16, whose play triangle crosses the middle columns where
  // the pause picture has the gap between its bars; the elapsed time at
  // the lower left.
  constexpr int kIconX = 70, kIconY = 20;
  EXPECT_GT(drawn_share(y[0], kIconX + 9, kIconY + 6, 2, 4), 0.5) << "1x: the play triangle";
  EXPECT_GT(drawn_share(y[0], 4, 220, 120, 18), 0.02) << "the elapsed time";
  // The bar: the track's outline end to end, the fill from its left end at
  // the position's share of the clip (at least 12 on the LCD).
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  ASSERT_EQ(clips.size(), 1u);
  const double clip_s = rectest::card_clip_seconds(card, clips[0]);
  ASSERT_GT(clip_s, 20.0);
  const double px_per_s = 234 / clip_s;
  EXPECT_GT(drawn_share(y[0], 40, 170, 240, 1), 0.95) << "the track's top edge";
  EXPECT_GT(drawn_share(y[0], 40, 172, 12, 8), 0.95) << "the fill's floor";
  const int fill_1x = fill_width(y[0]);
  // About 3 s in (the bar follows a second behind at most).
  EXPECT_GE(fill_1x, std::max(12, int(1 * px_per_s))) << fill_1x;
  EXPECT_LE(fill_1x, int(6 * px_per_s)) << fill_1x;
  if (!keys) return;
  EXPECT_EQ(drawn_share(y[1], kIconX + 9, kIconY + 2, 2, 12), 0.0) << r.out.substr(play, 12000);
  EXPECT_GT(drawn_share(y[1], kIconX + 5, kIconY + 2, 3, 12), 0.8) << "paused: the left bar";
  EXPECT_NE(position(r.out, "application id=22 user command 0xFFFE0006", play), std::string::npos)
      << "key 1's long press: fast forward";
  int differ = 0;
  for (int row = kIconY; row < kIconY + 16; ++row)
    for (int c = kIconX; c < kIconX + 20; ++c) {
      const std::size_t i = static_cast<std::size_t>(row) * kW + c;
      differ += (y[2][i] > 8) != (y[0][i] > 8);
    }
  EXPECT_GT(differ, 10) << "4x: another picture than 1x";
  EXPECT_GT(drawn_share(y[2], kIconX, kIconY, 20, 16), 0.1) << "4x: the icon is there";
  // Paused a second after the first snap: the fill moved at most the
  // second and a tick; then 2.5 s at 1x and the scan for about 3 s: at
  // least 8 s further.
  const int fill_paused = fill_width(y[1]), fill_4x = fill_width(y[2]);
  EXPECT_GE(fill_paused, fill_1x);
  EXPECT_LE(fill_paused, fill_1x + int(3 * px_per_s) + 1);
  EXPECT_GE(fill_4x, fill_paused + int(8 * px_per_s)) << fill_paused << " " << fill_4x;
  EXPECT_LE(fill_4x, 234);
}

}  // namespace

TEST(CameraBrowseRun, ThePlayersBarShowsThePlayIconsAndTheElapsedTime) { play_bar_run(false); }

TEST(CameraBrowseRun, ThePlayersBarFollowsPauseAndScanAndShowsTheProgress) { play_bar_run(true); }
