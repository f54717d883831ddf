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

struct Rgb {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
  const std::uint8_t* at(int x, int y) const { return &px[(static_cast<std::size_t>(y) * w + x) * 3]; }
};

std::pair<int, int> png_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> h(24);
  if (!f.read(reinterpret_cast<char*>(h.data()), 24)) return {0, 0};
  auto be = [&h](int o) { return h[o] << 24 | h[o + 1] << 16 | h[o + 2] << 8 | h[o + 3]; };
  return {be(16), be(20)};
}

// ffmpeg's RGB of every picture of `file`, scaled to w x h.
std::vector<Rgb> decode_all(const std::string& file, int w, int h) {
  const std::string raw = temp_path("browse_run.rgb");
  int st = -1;
  const std::string said = tsup::run("ffmpeg -v error -y -i " + file + " -vf scale=" + std::to_string(w) + ":" +
                                         std::to_string(h) + " -f rawvideo -pix_fmt rgb24 " + raw + " 2>&1",
                                     &st);
  EXPECT_EQ(st, 0) << said;
  std::ifstream f(raw, std::ios::binary);
  const std::vector<std::uint8_t> all{std::istreambuf_iterator<char>(f), {}};
  std::remove(raw.c_str());
  const std::size_t one = static_cast<std::size_t>(w) * h * 3;
  std::vector<Rgb> out;
  for (std::size_t at = 0; one > 0 && at + one <= all.size(); at += one)
    out.push_back(Rgb{w, h, std::vector<std::uint8_t>(all.begin() + at, all.begin() + at + one)});
  return out;
}

// Share of a box's pixels the OSD draws.
double drawn_share(const Rgb& osd, int x0, int y0, int w, int h) {
  long n = 0, drawn = 0;
  for (int y = y0; y < y0 + h && y < osd.h; ++y)
    for (int x = x0; x < x0 + w && x < osd.w; ++x) {
      const std::uint8_t* p = osd.at(x, y);
      ++n;
      drawn += p[0] > 8 || p[1] > 8 || p[2] > 8;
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
  const std::string page = temp_path("browse_run_page.png"), page_osd = temp_path("browse_run_page_osd.png");
  for (const std::string& f : {page, page_osd}) tsup::remove_after_test(f);
  const std::string script = "12s key 12 hold 300ms\n"
                             "20s key 12 hold 300ms\n"
                             "24s key 15 hold 200ms\n"
                             "28s vout snap " + page + "\n28s vout snap " + page_osd + " osd\n"
                             "29s key 17 hold 200ms\n"
                             "37s key 15 hold 200ms\n"
                             "41s key 15 hold 200ms\n"
                             "44s key 15 hold 200ms\n"
                             "47s key 15 hold 200ms\n"
                             "51s key 1 hold 200ms\n"
                             "53s quit\n";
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
  const auto [w, h] = png_size(page);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 240);
  const Rgb osd = decode_all(page_osd, w, h).at(0);
  EXPECT_GT(drawn_share(osd, 12, 42, 78, 1), 0.8) << "the selected frame's top edge";
  EXPECT_GT(drawn_share(osd, 12, 42, 1, 68), 0.8) << "its left edge";
  EXPECT_LT(drawn_share(osd, 99, 42, 78, 1), 0.05) << "no second frame";
  EXPECT_GT(drawn_share(osd, 4, 222, 94, 18), 0.02) << "the list label";
}
