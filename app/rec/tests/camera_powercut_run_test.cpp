// Power cuts at points of a recording on the board program, at the camera's
// own settings (1080p, one-minute clips): after each the next start offers
// the repair, YES repairs the clip, and the clip keeps all but about the
// last second before the cut, plays without a word from ffmpeg, its sound
// as long as its pictures, on a card that checks clean.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_run.h"
#include "clip_check.h"
#include "test_support/campaign.h"

namespace {

using namespace camtest;

// A 960 MiB FAT16 card with 16 KB clusters, as the README recommends.
std::string fresh_card(const std::string& name) { return fat16_card(name, 983040); }

std::vector<std::string> clips_on(const std::string& card) {
  std::vector<std::string> out;
  for (const std::string& f : rectest::lines_of(tsup::mtools("mdir -/ -b -a ::/", card)))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".MP4") == 0) out.push_back(f);
  return out;
}

// Seconds of each stream of a clip by ffprobe (video, audio).
std::pair<double, double> stream_seconds(const std::string& clip) {
  int st = 0;
  const std::string v = tsup::run("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << v;
  const std::string a = tsup::run("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << a;
  return {std::atof(v.c_str()), std::atof(a.c_str())};
}

struct Cut {
  const char* name;
  const char* script;  // the recording and the cut
  double kept;         // seconds the repaired clip keeps at least
};

// The record key at 12 s; a cut T s into the clip must keep T - 1.5 s. The
// stop key at 20 s starts a close that the later cuts strike at its first,
// second and sixth card write. A one-minute clip splits 60 s in: the cut at
// 72.4 s strikes the split's close, 73 s the next clip's first writes.
// The first three run in the suite, all in the campaign.
const Cut kCuts[] = {
    {"3 s into the clip", "12s key 12 hold 300ms\n15s card powercut 1\n", 3 - 1.5},
    {"during the close, 2nd write", "12s key 12 hold 300ms\n20s key 12 hold 300ms\n20.3s card powercut 2\n", 8 - 1.5},
    {"6 s into the clip", "12s key 12 hold 300ms\n18s card powercut 1\n", 6 - 1.5},
    {"1 s into the clip", "12s key 12 hold 300ms\n13s card powercut 1\n", 0},
    {"12 s into the clip", "12s key 12 hold 300ms\n24s card powercut 1\n", 12 - 1.5},
    {"during the close, 1st write", "12s key 12 hold 300ms\n20s key 12 hold 300ms\n20.3s card powercut 1\n", 8 - 1.5},
    {"during the close, 6th write", "12s key 12 hold 300ms\n20s key 12 hold 300ms\n20.3s card powercut 6\n", 8 - 1.5},
    {"30 s into the clip", "12s key 12 hold 300ms\n42s card powercut 1\n", 30 - 1.5},
    {"59 s into the clip", "12s key 12 hold 300ms\n71s card powercut 1\n", 59 - 1.5},
    {"at the split", "12s key 12 hold 300ms\n72.4s card powercut 1\n", 72.4 - 12 - 1.5},
};

struct Outcome {
  CameraRun cut, repair;
  std::string nand, card;
};

Outcome cut_and_repair(const Cut& c, int i) {
  Outcome o;
  o.nand = default_nand("pcsweep_nand" + std::to_string(i) + ".img");
  o.card = fresh_card("pcsweep_card" + std::to_string(i) + ".img");
  o.cut = run_script(std::string(c.script) + "120s quit\n",
                     "--nand " + o.nand + " --direct --card " + o.card + " --mic tone:1000");
  o.repair = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n",
                        "--nand " + o.nand + " --direct --card " + o.card);
  return o;
}

TEST(CameraPowerCutRun, PowerCutSweepKeepsAllButTheLastSecondOfEveryClip) {
  rectest::require_tools();
  const int runs = tsup::campaign_runs(3, static_cast<int>(std::size(kCuts)));
  for (int i = 0; i < runs; ++i) {
    const Cut& c = kCuts[i];
    SCOPED_TRACE(c.name);
    const Outcome o = cut_and_repair(c, i);
    EXPECT_EQ(o.cut.status, 0) << o.cut.err;
    EXPECT_TRUE(has(o.cut.err, "power cut")) << o.cut.err;
    EXPECT_EQ(o.repair.status, 0) << o.repair.err;
    EXPECT_FALSE(has(o.repair.out, "### mv recover failed")) << o.repair.out;
    if (c.kept > 0) {
      EXPECT_TRUE(has(o.repair.out, "### MV recover finished")) << o.repair.out;
    }
    tsup::expect_fsck_clean(o.card);
    const std::vector<std::string> clips = clips_on(o.card);
    if (c.kept > 0) {
      EXPECT_FALSE(clips.empty()) << tsup::mtools("mdir -/ -a ::/", o.card);
    }
    double total = 0;
    for (const std::string& path : clips) {
      SCOPED_TRACE(path);
      const std::string clip = rectest::copy_out(o.card, path.substr(2));
      int st = 0;
      const std::string said = tsup::run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
      EXPECT_EQ(st, 0) << said;
      EXPECT_EQ(said, "");
      const auto [video, audio] = stream_seconds(clip);
      EXPECT_NEAR(audio, video, 1001.0 / 30000) << "sound against pictures";
      total += video;
      std::remove(clip.c_str());
    }
    EXPECT_GE(total, c.kept);
    std::remove(o.card.c_str());
    std::remove(o.nand.c_str());
  }
}

// A card pulled 8 s into a recording ends the run: the record time stops
// counting in the preview, and the clip left without its header is offered
// for repair when the card comes back, as at a start. YES repairs it.
TEST(CameraPowerCutRun, ACardPulledWhileRecordingIsOfferedForRepairWhenItComesBack) {
  rectest::require_tools();
  const std::string nand = default_nand("pcpull_nand.img");
  const std::string card = fresh_card("pcpull_card.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n20s card remove\n26s card insert\n"
                                 "34s key 17 hold 300ms\n50s key 17 hold 300ms\n60s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t back = r.out.find("need to recover:D:\\DCIM\\101MEDIA\\");
  ASSERT_NE(back, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("### MV recover finished", back), std::string::npos) << r.out.substr(back);
  EXPECT_EQ(r.out.find("### mv recover failed"), std::string::npos) << r.out.substr(back);
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  int st = 0;
  const std::string said = tsup::run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  const auto [video, audio] = stream_seconds(clip);
  EXPECT_GE(video, 8 - 1.5);
  EXPECT_NEAR(audio, video, 1001.0 / 30000);
  std::remove(clip.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

}  // namespace
