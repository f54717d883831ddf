// The playback capture on the whole camera: the video player's paused
// picture saved as a photo by the record key, and with the boot option
// thm_mode=pb_capture each recorded clip's thumbnail taken through the
// player. Each saved JPEG is read by exiftool and djpeg and its picture
// compared with ffmpeg's decode of the clip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_run.h"
#include "clip_check.h"
#include "snap_barcode.h"

namespace {

using namespace camtest;

constexpr int kPw = 1920, kPh = 1080;  // the recorded picture
const std::string kBootopt =
    "mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dv_type 3lapp=dcf_mp4 3lapp=dcf_type9";

// A binary PGM (djpeg -grayscale -pnm): its size and samples.
struct Gray {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
};
Gray read_pgm(const std::string& path) {
  Gray g;
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  f >> magic >> g.w >> g.h >> maxval;
  f.get();
  EXPECT_EQ(magic, "P5") << path;
  EXPECT_EQ(maxval, 255) << path;
  g.px.assign(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(g.px.size(), std::size_t(g.w) * g.h) << path;
  return g;
}

// The JPEG's luma as djpeg decodes it.
Gray jpeg_luma(const std::string& jpg) {
  const std::string pgm = jpg + ".pgm";
  int st = -1;
  const std::string said = tsup::run("djpeg -grayscale -pnm -outfile " + pgm + " " + jpg + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  Gray g = read_pgm(pgm);
  std::remove(pgm.c_str());
  return g;
}

// PSNR of a luma plane against a decoded picture of the same size.
double psnr(const Gray& g, const rectest::Picture& pic) {
  if (g.w != pic.w || g.h != pic.h || g.px.size() != std::size_t(g.w) * g.h) return 0;
  double sq = 0;
  for (std::size_t i = 0; i < g.px.size(); ++i) {
    const double d = double(g.px[i]) - double(pic.yuv[i]);
    sq += d * d;
  }
  const double mse = sq / double(g.px.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A JPEG scaled to the LCD's size as a PNG, for its bar code.
long jpeg_barcode(const std::string& jpg) {
  const std::string png = jpg + ".png";
  int st = -1;
  const std::string said =
      tsup::run("ffmpeg -v error -y -i " + jpg + " -vf scale=320:240:flags=neighbor " + png + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  const long code = barcode(png);
  std::remove(png.c_str());
  return code;
}

std::string exif(const std::string& file, const std::string& tags) {
  int st = -1;
  const std::string said = tsup::run("exiftool -s3 " + tags + " " + file + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  return said;
}

// The EXIF thumbnail of a JPEG, taken out and decoded by djpeg.
Gray thumbnail_luma(const std::string& jpg) {
  const std::string thm = jpg + ".thumb.jpg";
  int st = -1;
  tsup::run("exiftool -b -ThumbnailImage " + jpg + " > " + thm, &st);
  EXPECT_EQ(st, 0);
  Gray g = jpeg_luma(thm);
  std::remove(thm.c_str());
  return g;
}

std::string copied(const std::string& card, const std::string& path) {
  const std::string local = rectest::copy_out(card, path.substr(2));
  tsup::remove_after_test(local);
  return local;
}

}  // namespace

// A clip recorded in the run, opened from the browser, paused: the record
// key saves the shown picture as one more photo on the card. The photo is
// the paused picture (its bar code is the paused snap's) at the clip's
// size, ffmpeg's decode of that picture within 30 dB and not its
// neighbour's, with a 160 x 120 EXIF thumbnail; the player goes on paused.
TEST(CameraPlayCaptureRun, ThePausedPictureSavedByTheRecordKeyIsThatFrameAsAPhoto) {
  rectest::require_tools();
  for (const char* t : {"exiftool", "djpeg"}) tsup::require_tool(t);
  const std::string nand = default_nand("pbcap_play_nand.img");
  const std::string card = fat16_card("pbcap_play.img");
  const std::string paused = temp_path("pbcap_paused.png"), after = temp_path("pbcap_after.png");
  tsup::remove_after_test(paused);
  tsup::remove_after_test(after);
  const std::string script = "12s key 12 hold 300ms\n"
                             "20s key 12 hold 300ms\n"
                             "24s key 15 hold 200ms\n"
                             "28s key 17 hold 200ms\n"
                             "31s key 17 hold 200ms\n"
                             "32s vout snap " + paused + "\n"
                             "33s key 12 hold 200ms\n"
                             "38s vout snap " + after + "\n"
                             "39s quit\n";
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --bootopt \"" + kBootopt + "\" --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::vector<std::string> photos = rectest::card_files(card, ".JPG");
  ASSERT_EQ(photos.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card)
                               << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  const std::string clip = copied(card, clips[0]);
  const std::string photo = copied(card, photos[0]);

  // The photo: a valid JPEG/EXIF file at the clip's size with its thumbnail.
  int st = -1;
  EXPECT_EQ(tsup::run("exiftool -validate -warning -a " + photo, &st), "Validate                        : OK\n");
  EXPECT_EQ(exif(photo, "-ImageWidth -ImageHeight"), "1920\n1080\n");
  const Gray main = jpeg_luma(photo);
  ASSERT_EQ(main.w, kPw);
  ASSERT_EQ(main.h, kPh);
  const Gray thumb = thumbnail_luma(photo);
  EXPECT_EQ(thumb.w, 160);
  EXPECT_EQ(thumb.h, 120);

  // The picture saved is the paused one, and it held.
  const long base = first_barcode(clip);
  ASSERT_GE(base, 0);
  const long held = barcode(paused);
  ASSERT_GE(held, base);
  EXPECT_EQ(barcode(after), held) << "still paused after the capture";
  EXPECT_EQ(jpeg_barcode(photo), held);
  const int k = int(held - base);
  ASSERT_GE(k, 3);
  const std::vector<rectest::Picture> near = rectest::decode_pictures(clip, k - 3, 4, kPw, kPh);
  ASSERT_EQ(near.size(), 4u);
  const double own = psnr(main, near[3]);
  EXPECT_GE(own, 30.0) << "picture " << k;
  EXPECT_LT(psnr(main, near[0]), own - 6) << "picture " << k - 3;
}

// With thm_mode=pb_capture the end of each recording opens the clip in the
// player and saves its first picture as the clip's .THM beside it; the
// preview comes back, so a second clip is recorded and gets its own. Each
// .THM is the 160 x 120 JPEG of a 16:9 clip: black bars of 15 rows above
// and below, between them the clip's first picture (against ffmpeg's
// decode, sampled as the thumbnail samples it); the clips decode cleanly.
TEST(CameraPlayCaptureRun, EachRecordedClipGetsItsFirstPictureAsItsThumbnailFile) {
  rectest::require_tools();
  for (const char* t : {"exiftool", "djpeg"}) tsup::require_tool(t);
  const std::string nand = default_nand("pbcap_thm_nand.img");
  const std::string card = fat16_card("pbcap_thm.img");
  const std::string script = "12s key 12 hold 300ms\n"
                             "18s key 12 hold 300ms\n"
                             "26s key 12 hold 300ms\n"
                             "32s key 12 hold 300ms\n"
                             "38s quit\n";
  const CameraRun r = run_script(
      script, "--nand " + nand + " --direct --bootopt \"" + kBootopt + " thm_mode=pb_capture\" --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  const std::vector<std::string> thms = rectest::card_files(card, ".THM");
  ASSERT_EQ(clips.size(), 2u) << tsup::mtools("mdir -/ -a ::/", card);
  ASSERT_EQ(thms.size(), 2u) << tsup::mtools("mdir -/ -a ::/", card)
                             << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  EXPECT_EQ(rectest::card_files(card, ".JPG").size(), 0u) << "no photo besides the thumbnails";
  constexpr int kTw = 160, kTh = 120, kBar = 15, kIh = kTh - 2 * kBar;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i]);
    const std::string stem = clips[i].substr(0, clips[i].size() - 4);
    ASSERT_EQ(thms[i], stem + ".THM");
    const std::string clip = copied(card, clips[i]);
    const std::string thm = copied(card, thms[i]);
    int st = -1;
    const std::string errors = tsup::run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
    EXPECT_EQ(st, 0) << errors;
    // exiftool names a JPEG with the .THM extension by it.
    EXPECT_EQ(exif(thm, "-FileType -ImageWidth -ImageHeight"), "THM\n160\n120\n");
    const Gray t = jpeg_luma(thm);
    ASSERT_EQ(t.w, kTw);
    ASSERT_EQ(t.h, kTh);
    int bright = 0;
    for (int y : {0, kBar - 2, kTh - kBar + 1, kTh - 1})
      for (int x = 0; x < kTw; ++x) bright += t.px[std::size_t(y) * kTw + x] > 24;
    EXPECT_EQ(bright, 0) << "the bars are black";
    // The picture between the bars, against pictures 0 and 60 of the clip.
    auto inner_psnr = [&](const rectest::Picture& pic) {
      Gray inner{kTw, kIh, std::vector<std::uint8_t>(std::size_t(kTw) * kIh)};
      rectest::Picture small{kTw, kIh, std::vector<std::uint8_t>(std::size_t(kTw) * kIh * 3 / 2)};
      for (int y = 0; y < kIh; ++y)
        for (int x = 0; x < kTw; ++x) {
          inner.px[std::size_t(y) * kTw + x] = t.px[std::size_t(y + kBar) * kTw + x];
          small.yuv[std::size_t(y) * kTw + x] = pic.luma((2 * x + 1) * kPw / (2 * kTw), (2 * y + 1) * kPh / (2 * kIh));
        }
      return psnr(inner, small);
    };
    const double own = inner_psnr(rectest::decode_picture(clip, 0, kPw, kPh));
    EXPECT_GE(own, 25.0);
    EXPECT_GT(own, inner_psnr(rectest::decode_picture(clip, 60, kPw, kPh))) << "picture 60 is not the first";
  }
}
