// Power cuts at points of a recording on the board program, at the camera's
// own settings (1080p, one-minute clips): after each the next start offers
// the repair, YES repairs the clip, and the clip keeps all but about the
// last second before the cut, plays without a word from ffmpeg, its sound
// as long as its pictures, on a card that checks clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "camera_run.h"
#include "clip_check.h"
#include "test_support/campaign.h"

namespace {

using namespace camtest;

// A 960 MiB FAT16 card with 16 KB clusters, as the README recommends.
std::string fresh_card(const std::string& name) { return fat16_card(name, 983040); }

std::vector<std::string> clips_on(const std::string& card) { return rectest::card_files(card, ".MP4"); }

// Seconds of each stream of a clip by ffprobe (video, audio).
std::pair<double, double> stream_seconds(const std::string& clip) {
  int st = 0;
  const std::string v = tsup::run("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << v;
  const std::string a = tsup::run("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << a;
  return {std::atof(v.c_str()), std::atof(a.c_str())};
}

// Virtual seconds of the first line of the trace that holds `what`, or -1.
double trace_time(const std::string& trace, const std::string& what) {
  for (const std::string& line : rectest::lines_of(trace))
    if (line.find(what) != std::string::npos) return std::atof(line.c_str());
  return -1;
}

// Virtual seconds the run stopped at ("[camera] stopped at 15.012345s: ...").
double stop_time(const std::string& err) {
  const std::size_t at = err.find("[camera] stopped at ");
  return at == std::string::npos ? -1 : std::atof(err.c_str() + at + 20);
}

struct Cut {
  const char* id;      // the entry's name
  const char* name;
  const char* script;  // the recording and the cut
  std::size_t clips;   // clips on the card after the repair
  // Not 0: the script records and stops, and the cut strikes block `block`
  // of the close's write number `close_write` (rectest::close_writes).
  std::size_t close_write = 0;
  int block = 1;
};

// A cut after which either outcome is sound: a repaired clip, or none.
constexpr std::size_t kAnyClips = static_cast<std::size_t>(-1);

// The record key at 12 s, one-minute clips. What a case keeps is measured
// from the moment the DSP takes the encode command (the trace's "dsp:
// command 0x3004", about 12.5 s), not from the key: the clips together keep
// at least (the cut, or the encoder's stop, less that start) - 1.5 s, and a
// clip the split ended keeps its minute. `card powercut N` strikes the N-th
// card write from its time on. The muxer splits when the first clip's
// pictures reach a minute: its close writes from 72.74 s to 72.78 s, the
// second clip's data from 72.95 s on. The cut at 72.5 s strikes the first
// clip's last second, 72.75 s the split's close (the FAT write of the
// header's clusters, before the second clip has a file), 75 s the second
// clip's third second. The stop key at 20 s ends the recording, and the
// close writes, after the data it flushes, the header, the FAT sectors and
// the directory entry: the close cases strike its first, second and fifth
// of those writes, the header case the header's second block, each found
// in a traced run without a cut (runs are alike). The suite runs the first six
// (the longest clip, the split, the close, the header), each an entry of its
// own, the campaign all.
constexpr std::size_t kSampled = 6;
const Cut kCuts[] = {
    {"At59s", "59 s into the clip", "12s key 12 hold 300ms\n71.5s card powercut 1\n", 1},
    {"JustBeforeTheSplit", "just before the split", "12s key 12 hold 300ms\n72.5s card powercut 1\n", 1},
    {"DuringTheSplitsClose", "during the split's close", "12s key 12 hold 300ms\n72.75s card powercut 1\n", 1},
    {"JustAfterTheSplit", "just after the split", "12s key 12 hold 300ms\n75s card powercut 1\n", 2},
    {"DuringTheClose2ndWrite", "during the close, 2nd write",
     "12s key 12 hold 300ms\n20s key 12 hold 300ms\n", 1, 2, 1},
    {"DuringTheHeaderWrite", "during the close's header write",
     "12s key 12 hold 300ms\n20s key 12 hold 300ms\n", 1, 1, 2},
    {"At1s", "1 s into the clip", "12s key 12 hold 300ms\n13s card powercut 1\n", 0},
    {"At3s", "3 s into the clip", "12s key 12 hold 300ms\n15s card powercut 1\n", 1},
    {"At6s", "6 s into the clip", "12s key 12 hold 300ms\n18s card powercut 1\n", 1},
    {"At12s", "12 s into the clip", "12s key 12 hold 300ms\n24s card powercut 1\n", 1},
    {"At30s", "30 s into the clip", "12s key 12 hold 300ms\n42s card powercut 1\n", 1},
    {"DuringTheClose1stWrite", "during the close, 1st write",
     "12s key 12 hold 300ms\n20s key 12 hold 300ms\n", 1, 1, 1},
    {"DuringTheClose5thWrite", "during the close, 5th write",
     "12s key 12 hold 300ms\n20s key 12 hold 300ms\n", 1, 5, 1},
};

// The entry's name ends with what this prints.
void PrintTo(const Cut& c, std::ostream* os) { *os << c.id; }

struct Outcome {
  CameraRun cut, repair;
  std::string nand, card, trace;
};

Outcome cut_and_repair(const Cut& c, int i) {
  Outcome o;
  o.nand = default_nand("pcsweep_nand" + std::to_string(i) + ".img");
  o.card = fresh_card("pcsweep_card" + std::to_string(i) + ".img");
  const std::string trace = temp_path("pcsweep_trace" + std::to_string(i) + ".txt");
  std::string script = c.script;
  if (c.close_write > 0) {
    const CameraRun ref = run_script(script + "24s quit\n", "--nand " + o.nand + " --direct --card " + o.card +
                                                                 " --mic tone:1000 --trace device --trace-file " + trace);
    EXPECT_EQ(ref.status, 0) << ref.err;
    const std::vector<double> writes = rectest::close_writes(tsup::read_text(trace), ref.out);
    EXPECT_GE(writes.size(), c.close_write) << ref.out;
    char when[64];
    std::snprintf(when, sizeof when, "%.6fs card powercut %d\n", writes.size() >= c.close_write ? writes[c.close_write - 1] : 0.0,
                  c.block);
    script += when;
    // The cut's run starts again from a freshly flashed NAND and an empty card.
    o.nand = default_nand("pcsweep_nand" + std::to_string(i) + ".img");
    o.card = fresh_card("pcsweep_card" + std::to_string(i) + ".img");
  }
  o.cut = run_script(script + "120s quit\n", "--nand " + o.nand + " --direct --card " + o.card +
                                                  " --mic tone:1000 --trace device --trace-file " + trace);
  // Only the DSP's commands are kept: the card's lines make most of it.
  o.trace = tsup::run("grep 'dsp: command' " + trace);
  std::remove(trace.c_str());
  o.repair = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n",
                        "--nand " + o.nand + " --direct --card " + o.card);
  return o;
}

// One cut and its repair: every clip on the card plays whole, and together
// they keep all but the last 1.5 s before the cut.
void expect_cut_keeps(const Cut& c, int i) {
  SCOPED_TRACE(c.name);
  const Outcome o = cut_and_repair(c, i);
  EXPECT_EQ(o.cut.status, 0) << o.cut.err;
  EXPECT_TRUE(has(o.cut.err, "power cut")) << o.cut.err;
  const double start = trace_time(o.trace, "dsp: command 0x3004");
  const double stop = trace_time(o.trace, "dsp: command 0x3007");
  const double cut = stop_time(o.cut.err);
  ASSERT_GT(start, 12.0) << o.trace;
  ASSERT_GT(cut, start) << o.cut.err;
  const double end = stop > 0 && stop < cut ? stop : cut;
  const double asked = end - start - 1.5;
  EXPECT_EQ(o.repair.status, 0) << o.repair.err;
  // A clip cut off before its index held the frames a repair needs is
  // offered too, and its failed repair removes it, as NO does.
  if (c.clips > 0 && c.clips != kAnyClips) {
    EXPECT_FALSE(has(o.repair.out, "### mv recover failed")) << o.repair.out;
    EXPECT_TRUE(has(o.repair.out, "### MV recover finished")) << o.repair.out;
  }
  tsup::expect_fsck_clean(o.card);
  std::vector<std::string> clips = clips_on(o.card);
  std::sort(clips.begin(), clips.end());
  if (c.clips != kAnyClips) {
    EXPECT_EQ(clips.size(), c.clips) << tsup::mtools("mdir -/ -a ::/", o.card);
  }
  double kept = 0;
  for (std::size_t k = 0; k < clips.size(); ++k) {
    SCOPED_TRACE(clips[k]);
    const std::string clip = rectest::copy_out(o.card, clips[k].substr(2));
    int st = 0;
    const std::string said = tsup::run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    EXPECT_EQ(said, "");
    const auto [video, audio] = stream_seconds(clip);
    EXPECT_NEAR(audio, video, 1001.0 / 30000) << "sound against pictures";
    // A clip the split ended is whole: one minute of pictures.
    if (k + 1 < clips.size()) {
      EXPECT_NEAR(video, 60, 0.5);
    }
    kept += video;
    std::remove(clip.c_str());
  }
  std::printf("[ power cut ] %-28s encoder start %.3f s, cut %.3f s: kept %.2f s, asked %.2f s\n", c.name, start,
              cut, kept, std::max(asked, 0.0));
  EXPECT_GE(kept, asked) << "encoder start " << start << " s, cut " << cut << " s";
  std::remove(o.card.c_str());
  std::remove(o.nand.c_str());
}

class CameraPowerCutSweepRun : public ::testing::TestWithParam<Cut> {};

TEST_P(CameraPowerCutSweepRun, KeepsAllButTheLastSecondOfEveryClip) {
  rectest::require_tools();
  expect_cut_keeps(GetParam(), 0);  // an entry's own process: its files' names need no number
}

INSTANTIATE_TEST_SUITE_P(, CameraPowerCutSweepRun, ::testing::ValuesIn(kCuts, kCuts + kSampled));

// The rest of the sweep, one run after another: `make campaign` only.
TEST(CameraPowerCutRun, PowerCutSweepsOtherCutsKeepAllButTheLastSecondOfEveryClip) {
  if (!tsup::campaign_full()) GTEST_SKIP() << "the sweep's other cuts run in the campaign (make campaign)";
  rectest::require_tools();
  for (std::size_t i = kSampled; i < std::size(kCuts); ++i) expect_cut_keeps(kCuts[i], static_cast<int>(i));
}

// A cut about a second into a clip, the first or the one after a split,
// once the clip's file is on the card (the first clip's directory entry
// reaches it at 14.008 s, with its first 1.5 MB): the index was synced when
// it first held the frames the repair needs, so the repair keeps the clip's
// start.
const Cut kEarlyCuts[] = {
    {"FirstClip", "1.7 s into the first clip", "12s key 12 hold 300ms\n14.2s card powercut 1\n", kAnyClips},
    {"ClipAfterTheSplit", "1.1 s into the clip after the split", "12s key 12 hold 300ms\n74s card powercut 1\n",
     kAnyClips},
};

class CameraEarlyPowerCutRun : public ::testing::TestWithParam<Cut> {};

TEST_P(CameraEarlyPowerCutRun, ACutAboutASecondIntoAClipLeavesNoUnplayableFile) {
  rectest::require_tools();
  expect_cut_keeps(GetParam(), 0);
}

INSTANTIATE_TEST_SUITE_P(, CameraEarlyPowerCutRun, ::testing::ValuesIn(kEarlyCuts));

// A power cut on the NAND side around a split: at the first clip's close,
// the second clip's open or its first index sync (0.65 s into it). After the
// restart, with YES to any repair offered, every clip on the card plays
// whole by ffmpeg and ffprobe, the first keeps its minute, and a second clip
// its index could not repair is gone rather than left unplayable; the card
// checks clean.
// Each cut is an entry of its own.
struct NandCut {
  const char* id;
  const char* at;
};

void PrintTo(const NandCut& c, std::ostream* os) { *os << c.id; }

class CameraNandPowerCutRun : public ::testing::TestWithParam<NandCut> {};

TEST_P(CameraNandPowerCutRun, ANandCutAroundASplitLeavesNoUnplayableClip) {
  rectest::require_tools();
  const char* at = GetParam().at;
  const std::string nand = default_nand("pcnand_nand.img");
  const std::string card = fresh_card("pcnand_card.img");
  const CameraRun cut = run_script(std::string("12s key 12 hold 300ms\n") + at + " nand powercut 1\n120s quit\n",
                                   "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_TRUE(has(cut.err, "power cut while the NAND")) << cut.err;
  const CameraRun repair = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n",
                                      "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(repair.status, 0) << repair.err;
  tsup::expect_fsck_clean(card);
  std::vector<std::string> clips = clips_on(card);
  std::sort(clips.begin(), clips.end());
  ASSERT_GE(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  for (std::size_t k = 0; k < clips.size(); ++k) {
    SCOPED_TRACE(clips[k]);
    const std::string clip = rectest::copy_out(card, clips[k].substr(2));
    int st = 0;
    const std::string said = tsup::run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    EXPECT_EQ(said, "");
    const auto [video, audio] = stream_seconds(clip);
    if (k == 0) {
      EXPECT_NEAR(video, 60, 0.5);
    }
    EXPECT_NEAR(audio, video, 1001.0 / 30000);
    std::remove(clip.c_str());
  }
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

INSTANTIATE_TEST_SUITE_P(, CameraNandPowerCutRun,
                         ::testing::Values(NandCut{"AtTheFirstClipsClose", "72.8s"},
                                           NandCut{"AtTheSecondClipsOpen", "73.54s"},
                                           NandCut{"AtTheSecondClipsFirstIndexSync", "74.5s"}));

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
