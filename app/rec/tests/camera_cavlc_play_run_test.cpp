// A clip the camera records in CAVLC (resolution 15 on a core above
// 162 MHz) played back by the video player on the board: the DSP does not
// decode CAVLC itself, so every picture goes through the software path
// (demuxer jobs, the CAVLD worker, the second ring the DSP model reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "camera_prefs.h"
#include "camera_run.h"
#include "card_play.h"
#include "card_insert.h"
#include "clip_check.h"
#include "dspm/cavld_stream.h"
#include "dspm/decoder.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/registry.h"
#include "sys/hmi.h"
#include "test_support/annexb.h"
#include "test_support/card_image.h"
#include "test_support/dsp_pictures.h"

namespace {

using namespace camtest;

// ffmpeg's framemd5 of a file's video, in output order.
std::vector<std::string> ffmpeg_md5(const std::string& file) {
  int st = 0;
  const std::string out = tsup::run("ffmpeg -v error -xerror -i " + file + " -map 0:v -f framemd5 - 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::string> sums;
  for (const std::string& l : rectest::lines_of(out)) {
    if (l.empty() || l[0] == '#') continue;
    std::string s = l.substr(l.rfind(',') + 1);
    s.erase(0, s.find_first_not_of(' '));
    sums.push_back(s);
  }
  return sums;
}

// The clip's video through the firmware's transcoder (codec_tool cavld):
// the DSP model rebuilds each of its slices byte for byte.
void expect_model_rebuilds_the_slices(const std::string& clip) {
  const std::string src = clip + ".264", out = clip + ".cavld";
  tsup::remove_after_test(src);
  tsup::remove_after_test(out);
  int st = 0;
  std::string said = tsup::run("ffmpeg -v error -y -i " + clip + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " +
                                   src + " 2>&1",
                               &st);
  ASSERT_EQ(st, 0) << said;
  said = tsup::run(std::string(CODEC_TOOL_BIN) + " cavld " + src + " " + out + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  const std::vector<std::vector<std::uint8_t>> want = tsup::annexb_slices(tsup::read_file(src));
  const std::vector<std::uint8_t> stream = tsup::read_file(out);
  ASSERT_GT(want.size(), 100u);
  dspm::CavldReader reader;
  std::size_t at = 0, n = 0;
  while (at < stream.size() && n < want.size()) {
    dspm::CavldReader::Result r = reader.read(stream.data() + at, stream.size() - at, stream.size() - at);
    if (r.kind == dspm::CavldReader::Kind::Plain || r.used == 0) break;
    at += r.used;
    ASSERT_EQ(r.kind, dspm::CavldReader::Kind::Picture) << "picture " << n << ": " << r.why;
    ASSERT_TRUE(r.slice == want[n]) << "picture " << n << ": " << r.slice.size() << " bytes, the clip's "
                                    << want[n].size();
    ++n;
  }
  EXPECT_EQ(n, want.size());
}


}  // namespace

// Recorded by the camera at resolution 15 (the application turns the
// software entropy coder on), then opened and played at 1x by the video
// player: every picture the DSP shows is ffmpeg's picture of the clip, in
// order; the play ends with 0x40040001 then 0x40040004, nothing refused.
// The clip is 320x240 (300 macroblocks a picture, within what the CAVLD
// transcoder takes).
TEST(CameraRecRun, ACavlcClipTheCameraRecordedPlaysBackPictureForPicture) {
  rectest::require_tools();
  const std::string nand = default_nand("cavlc_play_nand.img");
  save_prefs(nand, {{pref_f::mres, 15}});
  const std::string card = fat16_card("cavlc_play.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n18s key 12 hold 300ms\n24s quit\n",
                                 "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(has(r.out, "========== cavlc encode setup ===========")) << "not a CAVLC recording";
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  tsup::remove_after_test(clip);
  const std::vector<std::string> want = ffmpeg_md5(clip);
  ASSERT_GT(want.size(), 100u);
  expect_model_rebuilds_the_slices(clip);
  rectest::add_ucode(card, "cavlc_play");

  std::vector<std::string> shown;
  fwh::Options o;
  o.bootopt = "app=disable";  // the test reads the middleware's messages itself
  o.until = 600 * sim::kSec;
  const CardPlay played = play_card_clip(
      card, clips[0].substr(2), o,
      [&] {
        fwh::board().dsp().set_picture_hook(
            [&](const dspm::Picture& pic, std::uint32_t, std::uint64_t) { shown.push_back(dspm::picture_md5(pic)); });
      },
      [] { fwh::board().dsp().set_picture_hook(nullptr); });
  const fwh::Run& run = played.run;
  const std::vector<std::uint32_t>& msgs = played.msgs;
  const int open = played.open;
  const std::string tail = run.console.substr(run.console.size() > 4000 ? run.console.size() - 4000 : 0);
  ASSERT_TRUE(run.body_finished) << run.detail << tail;
  EXPECT_EQ(open, 0) << tail;
  const auto at = [&](std::uint32_t m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_EQ(at(0x40040001u) + 1, at(0x40040004u)) << tail;
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), 0x4004000du), 0) << tail;
  EXPECT_FALSE(has(run.console, "refused")) << tail;
  EXPECT_EQ(shown, want) << shown.size() << " pictures shown, ffmpeg's " << want.size() << tail;
  std::remove(nand.c_str());
  std::remove(card.c_str());
}

// The whole camera: 10 s recorded at resolution 15 with the record key,
// then the playback key (the remote's key 45, 0xfffe002d) opens the
// browser on the clip and key 17 plays it in the video player: every
// picture the DSP shows (`dsp pictures`) is ffmpeg's picture of the clip
// copied off the card, in order; nothing is refused, and the play ends at
// the clip's end.
TEST(CameraRecRun, TheCameraPlaysItsOwnCavlcClipFromThePlaybackKeyPictureForPicture) {
  rectest::require_tools();
  const std::string nand = default_nand("cavlc_key_nand.img");
  save_prefs(nand, {{pref_f::mres, 15}});
  const std::string card = fat16_card("cavlc_key.img");
  const std::string listing = temp_path("cavlc_key_pictures.txt");
  tsup::remove_after_test(listing);
  const CameraRun r = run_script("12s key 12 hold 300ms\n"
                                 "22s key 12 hold 300ms\n"
                                 "25s dsp pictures " + listing + "\n"
                                 "26s ir 0x807f38c7\n"
                                 "32s key 17 hold 200ms\n"
                                 "55s quit\n",
                                 "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string tail = r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  ASSERT_TRUE(has(r.out, "========== cavlc encode setup ===========")) << "not a CAVLC recording";
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  std::string dos = clips[0];
  std::replace(dos.begin(), dos.end(), '/', '\\');
  const std::size_t browser = r.out.find("application id=16 user command 0xFFFE002D");
  ASSERT_NE(browser, std::string::npos) << tail;
  const std::size_t playing = r.out.find("Start playing D:" + dos.substr(2), browser);
  ASSERT_NE(playing, std::string::npos) << tail;
  // The demuxer reached the clip's end and the player closed it there
  // (its end message), not on an error stop.
  const std::size_t end = r.out.find("ISODEMUX forward(): video end", playing);
  ASSERT_NE(end, std::string::npos) << tail;
  EXPECT_NE(r.out.find("isodemux release mpl", end), std::string::npos) << tail;
  EXPECT_FALSE(has(r.out, "DSP_RUN_TIME_ERROR")) << tail;
  EXPECT_FALSE(has(r.out, "refused")) << tail;
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  tsup::remove_after_test(clip);
  const std::vector<std::string> want = ffmpeg_md5(clip);
  ASSERT_GT(want.size(), 250u);
  const std::vector<std::string> shown = tsup::dsp_pictures(tsup::read_text(listing), 320, 240);
  EXPECT_EQ(shown, want) << shown.size() << " pictures shown, ffmpeg's " << want.size();
  tsup::expect_fsck_clean(card);
}

// Resolution 11 (352x240, 330 macroblocks a picture) records in CAVLC too:
// the DSP model rebuilds every slice of the camera's clip byte for byte
// from the firmware's transcoder's stream of it.
TEST(CameraRecRun, TheModelRebuildsEverySliceOfTheCamerasResolution11Clip) {
  rectest::require_tools();
  const std::string nand = default_nand("cavlc_cif_nand.img");
  save_prefs(nand, {{pref_f::mres, 11}});
  const std::string card = fat16_card("cavlc_cif.img");
  const CameraRun r =
      run_script("12s key 12 hold 300ms\n18s key 12 hold 300ms\n21s quit\n", "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(has(r.out, "========== cavlc encode setup ===========")) << "not a CAVLC recording";
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  tsup::remove_after_test(clip);
  int st = 0;
  const std::string size =
      tsup::run("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " + clip, &st);
  EXPECT_EQ(rectest::lines_of(size).at(0), "352,240");
  expect_model_rebuilds_the_slices(clip);
}
