// The recorders on the board program: a shock in preview records a clip
// that ends protected, and the power key held while recording closes the
// clip before the camera powers off. Each run flashes a NAND, saves
// small-picture preferences into it with a harness boot and records on a
// card formatted as the camera recommends (16 KB clusters: a card with
// smaller ones asks for the format application at every start).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "camera_prefs.h"
#include "camera_run.h"
#include "clip_check.h"

namespace {

using namespace camtest;

// A flashed NAND whose stored preferences record 480-line clips (quick to
// encode), with `extra` on top.
std::string flashed_nand(const std::string& name, std::initializer_list<std::pair<pref_field, W>> extra = {}) {
  const std::string nand = temp_path(name);
  std::remove(nand.c_str());
  const CameraRun flashed =
      run_camera("--nand " + nand + " --flash " + std::string(std::getenv("LUMORA_BUILD_DIR")) + "/flashing.bin");
  EXPECT_EQ(flashed.status, 0) << flashed.err;
  save_prefs(nand, {{pref_f::mres, 10}});
  if (extra.size() > 0) save_prefs(nand, extra);
  return nand;
}

// A 512 MiB FAT16 card with 16 KB clusters.
std::string camera_card(const std::string& name) {
  const std::string card = temp_path(name);
  std::remove(card.c_str());
  int st = 0;
  const std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 524288", &st);
  EXPECT_EQ(st, 0) << said;
  return card;
}

// The card's clips as full paths.
std::vector<std::string> clips_on(const std::string& card) {
  std::vector<std::string> out;
  for (const std::string& f : rectest::lines_of(tsup::mtools("mdir -/ -b -a ::/", card)))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".MP4") == 0) out.push_back(f);
  return out;
}

// The clip was closed: ffprobe finds its index and both streams' packets.
// (Decoding is not checked here: longer recordings still carry AAC frames
// ffmpeg refuses, an encoder fault of its own.)
void expect_closed_clip(const std::string& card, const std::string& path) {
  const std::string clip = rectest::copy_out(card, path.substr(2));
  int st = 0;
  const std::string out = tsup::run(
      "ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << out;
  const std::vector<std::string> lines = rectest::lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0].rfind("video,", 0), 0u) << out;
  EXPECT_GT(std::atoi(lines[0].c_str() + 6), 100) << out;
  EXPECT_EQ(lines[1].rfind("audio,", 0), 0u) << out;
  EXPECT_GT(std::atoi(lines[1].c_str() + 6), 100) << out;
  std::remove(clip.c_str());
}

// Each text after the one before it.
void expect_in_order(const std::string& out, std::initializer_list<const char*> texts) {
  std::size_t at = 0;
  for (const char* t : texts) {
    const std::size_t p = out.find(t, at);
    ASSERT_NE(p, std::string::npos) << t << "\n" << out.substr(at, 4000);
    at = p;
  }
}

TEST(CameraRecRun, ShockInPreviewRecordsAClipThatEndsProtected) {
  rectest::require_tools();
  const std::string nand =
      flashed_nand("recrun_shock_nand.img", {{pref_f::gsensor_level, 1}, {pref_f::wait_time, 10}});
  const std::string card = camera_card("recrun_shock.img");
  // The detector's ring is full 8 s after the recorder starts; the shock
  // comes 20 s after it.
  const CameraRun r = run_script("22s accel shock 0 0 127 600ms\n45s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "app_request: no application")) << "no format request for this card";
  expect_in_order(r.out, {"---> bootup to app: 16", "Start dsc recording......msg=0x150005", "waiting time =10",
                          "application id=16 user command 0xFFFE004C", "Stop dsc record ok......",
                          "dmf_video_last_protect_index=1"});
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  // Moved into the protected directory, read-only.
  EXPECT_EQ(clips[0], "::/DCIM/100MEDIA/20130101-0000_0001.MP4");
  const std::string attrs = tsup::mtools("mattrib " + clips[0], card);
  EXPECT_NE(attrs.find(" R "), std::string::npos) << attrs;
  expect_closed_clip(card, clips[0]);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

TEST(CameraRecRun, PowerKeyHeldWhileRecordingClosesTheClipBeforePowerOff) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_off_nand.img");
  const std::string card = camera_card("recrun_off.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n20s key 12 hold 2500ms\n60s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "power off")) << r.err;
  EXPECT_FALSE(has(r.out, "app_request: no application")) << "no format request for this card";
  expect_in_order(r.out, {"Start dsc recording......", "application id=16 user command 0xFFFE000A",
                          "isomux close done", "======= Power Off =======", "@Shutdown System\r\n"});
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  EXPECT_EQ(clips[0], "::/DCIM/101MEDIA/20130101-0000_0001.MP4");
  expect_closed_clip(card, clips[0]);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

}  // namespace
