// HE-AAC movies on the whole camera: the user sets the movie sound to
// HE-AAC or HE-AAC v2 with camera_prefs (`movie_aac`), records with the
// record key from the microphone, and the clip on the card is what a PC
// player reads as HE-AAC; the camera's own player then plays it back
// through its decoder to the speaker as ffmpeg decodes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "camera_run.h"
#include "card_play.h"
#include "card_insert.h"
#include "clip_check.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/registry.h"
#include "sys/hmi.h"

namespace {

using namespace camtest;

const std::string kSound = tsup::source_path("app/rec/tests/heaac_sound.py");

std::string py(const std::string& args) {
  int st = 0;
  const std::string out = tsup::run(tsup::python3() + " " + kSound + " " + args + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  return out;
}

std::vector<double> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}


struct Row {
  int pref;
  const char* said;     // the application's line at the recorder set-up
  const char* profile;  // ffprobe's
  // Where the 9 kHz tone comes back: through the core at its frequency, or
  // above the crossover as SBR's sinusoid in the middle of its band.
  bool sbr_tone;
};

// The microphone: 1 kHz throughout, 9 kHz joining 3 s into the capture (the
// board plays the file from the recording's start).
constexpr double kOnset = 3.0;

}  // namespace

// Per row: the clip reads by ffprobe as aac HE-AAC / HE-AACv2 at 48000 Hz
// with two channels, its sound as long as its pictures within an HE-AAC
// frame; ffmpeg decodes it with every check on and says nothing; the 1 kHz
// tone is clean and the 9 kHz tone comes in within 3 dB of the 1 kHz tone's
// level, as the microphone gives both: at its frequency where the core
// carries it, as SBR's sinusoid in the middle of its band where it lies
// above the crossover; the card passes fsck. Then the
// camera's video player plays the clip from the card: the speaker's sound is
// at 48000 Hz, as long as ffmpeg's decode within less than a frame (one
// played twice or left out is a frame off), and correlates 0.995 or better
// with it, channel by channel, after the fade-in; window by window too, but
// for the high tone's onset, where the two decoders' SBR meet the step
// apart (two windows a channel).
TEST(CameraHeAacRun, MoviesRecordedWithHeAacReadAsSuchAndPlayBackOnTheCamera) {
  rectest::require_tools();
  // HE-AAC at 64000 bit/s crosses over above 9 kHz, HE-AAC v2 at 40000
  // below it.
  const Row rows[] = {{1, "DemoApp AAC sound coded as HE-AAC", "HE-AAC", false},
                      {2, "DemoApp AAC sound coded as HE-AAC v2", "HE-AACv2", true}};
  const std::string mic = temp_path("heaac_run_mic.wav");
  tsup::remove_after_test(mic);
  py("mic " + mic + " 40 " + std::to_string(kOnset));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.profile);
    const std::string tag = "heaac_run" + std::to_string(row.pref);
    const std::string nand = default_nand(tag + "_nand.img");
    int st = 0;
    const std::string set =
        tsup::run(std::string(CAMERA_PREFS_BIN) + " " + nand + " movie_aac=" + std::to_string(row.pref) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << set;
    EXPECT_EQ(set, "movie_aac=" + std::to_string(row.pref) + "\n");
    const std::string card = fat16_card(tag + ".img");
    const CameraRun r = run_script("12s key 12 hold 300ms\n22s key 12 hold 300ms\n26s quit\n",
                                   "--nand " + nand + " --direct --card " + card + " --mic " + mic);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, row.said)) << r.out.substr(0, 6000);
    tsup::expect_fsck_clean(card);
    const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
    ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
    const std::string clip = rectest::copy_out(card, clips[0].substr(2));
    tsup::remove_after_test(clip);

    // What a PC player reads.
    const std::string probe = rectest::tool("ffprobe -v error -show_entries stream=codec_type,codec_name,profile,"
                                            "sample_rate,channels,duration -of csv=p=0 " + clip);
    std::string video, sound;
    for (const std::string& l : rectest::lines_of(probe)) (l.find("audio") != std::string::npos ? sound : video) = l;
    EXPECT_EQ(sound.substr(0, sound.rfind(',')), std::string("aac,") + row.profile + ",audio,48000,2") << probe;
    const double vdur = std::stod(video.substr(video.rfind(',') + 1));
    const double adur = std::stod(sound.substr(sound.rfind(',') + 1));
    EXPECT_NEAR(adur, vdur, 2048.0 / 48000) << probe;
    EXPECT_GT(adur, 8.0) << probe;
    const std::string ref = temp_path(tag + "_ref.raw");
    tsup::remove_after_test(ref);
    EXPECT_EQ(rectest::tool("ffmpeg -v error -err_detect explode -xerror -y -i " + clip +
                            " -map 0:a -f s16le -acodec pcm_s16le " + ref),
              "");

    // The tones: the low one alone before the onset, both after it.
    const std::vector<std::string> before = rectest::lines_of(py("clip " + ref + " 0.5 2.5"));
    const std::vector<std::string> after = rectest::lines_of(py("clip " + ref + " 4.0 8.0"));
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c) + ": " + before[c] + " / " + after[c]);
      const std::vector<double> b = numbers(before[c]), a = numbers(after[c]);
      ASSERT_EQ(b.size(), 8u);
      ASSERT_EQ(a.size(), 8u);
      EXPECT_GT(b[0], 1000.0);
      EXPECT_NEAR(b[3], 1000.0, 2.0);
      EXPECT_GT(b[5], 40.0) << "the 1 kHz tone stands clear of its neighbourhood";
      const std::size_t high = row.sbr_tone ? 6 : 2, at = row.sbr_tone ? 7 : 4;
      EXPECT_LT(b[high], b[1] - 30.0) << "no 9 kHz before the onset";
      EXPECT_NEAR(a[at], 9000.0, row.sbr_tone ? 600.0 : 2.0) << "the high tone at its frequency";
      EXPECT_NEAR(a[high], a[1], 3.0) << "the high tone's level";
    }

    // The camera's player on the same card.
    rectest::add_ucode(card, tag);
    const std::string wav = temp_path(tag + "_speaker.wav");
    std::remove(wav.c_str());
    tsup::remove_after_test(wav);
    fwh::Options o;
    o.bootopt = "app=disable";  // the test drives the player itself
    o.until = 600 * sim::kSec;
    o.speaker = wav;
    // The output's buffering: what the decoder gave reaches the speaker.
    const CardPlay played = play_card_clip(card, clips[0].substr(2), o, nullptr, nullptr, 1000);
    const fwh::Run& run = played.run;
    const std::vector<std::uint32_t>& msgs = played.msgs;
    const int open = played.open;
    const std::string tail = run.console.substr(run.console.size() > 4000 ? run.console.size() - 4000 : 0);
    ASSERT_TRUE(run.body_finished) << run.detail << tail;
    EXPECT_EQ(open, 0) << tail;
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), 0x40040004u), msgs.end()) << tail;
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), 0x4004000du), 0) << tail;
    // The lag from the second around the high tone's onset (a steady tone
    // alone repeats every millisecond).
    const std::string heard = py("speaker " + wav + " " + ref + " 0.5 " + std::to_string(kOnset - 0.5));
    const std::vector<double> p = numbers(heard);
    SCOPED_TRACE(heard + tsup::run("ls -l " + wav + "*"));
    ASSERT_EQ(p.size(), 8u);
    SCOPED_TRACE("speaker: rate, lag, length, decode's length, correlations, worst window, windows off");
    EXPECT_EQ(p[0], 48000.0);
    EXPECT_LT(std::abs(p[2] - p[3]), 2048.0) << "as long as the decode within less than a frame";
    EXPECT_GE(p[4], 0.995);
    EXPECT_GE(p[5], 0.995);
    EXPECT_GE(p[6], 0.8) << "no window out of step";
    EXPECT_LE(p[7], 4.0) << "windows below 0.99: the high tone's onset only";
    tsup::expect_fsck_clean(card);
  }
}
