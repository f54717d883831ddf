// AVI recordings on the board program: the boot option 3lapp=dcf_avi_aac
// makes the recorder write OpenDML AVI clips, which ffprobe and ffmpeg read,
// and a clip a power cut left open is offered for repair at the next start.
#include <gtest/gtest.h>

#include <cmath>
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

const char* const kAviBoot =
    "--bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_avi_aac 3lapp=dcf_type9\"";

std::string flashed_nand(const std::string& name) {
  const std::string nand = default_nand(name);
  save_prefs(nand, {{pref_f::mres, 10}});
  return nand;
}

std::vector<std::string> avi_clips(const std::string& card) { return rectest::card_files(card, ".AVI"); }

// ffprobe's streams and duration of a clip; ffmpeg decodes it without a word.
std::string describe(const std::string& clip) {
  int st = 0;
  std::string out = tsup::run("ffprobe -v error -show_entries "
                              "stream=codec_name,width,height,avg_frame_rate,sample_rate,channels "
                              "-of csv=p=0 " + clip + " 2>&1",
                              &st);
  EXPECT_EQ(st, 0) << out;
  const std::string err = tsup::run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  return out;
}

// Seconds of sound ffmpeg decodes from a clip (48 kHz stereo).
double sound_seconds(const std::string& clip) {
  const std::string pcm = temp_path("avi_sound.raw");
  int st = 0;
  const std::string said =
      tsup::run("ffmpeg -v error -y -i " + clip + " -map 0:a -f s16le -ac 2 -ar 48000 -c:a pcm_s16le " + pcm + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  std::FILE* f = std::fopen(pcm.c_str(), "rb");
  long size = 0;
  if (f != nullptr) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::fclose(f);
  }
  std::remove(pcm.c_str());
  return static_cast<double>(size) / 4.0 / 48000.0;
}

double seconds_of(const std::string& clip) {
  int st = 0;
  const std::string d = tsup::run("ffprobe -v error -select_streams v -count_frames -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << d;
  return std::atof(d.c_str()) * 1001.0 / 30000.0;
}

// The record key at 12 s and 42 s: one AVI clip in DCIM/101MEDIA, 640x480
// H.264 at 29.97 with 48 kHz stereo AAC, 30 s long within a frame, the
// microphone's tone in its sound; the card checks clean.
TEST(CameraAviRun, DcfAviAacRecordsAnAviClipThatPlays) {
  rectest::require_tools();
  const std::string nand = flashed_nand("aviruns_nand.img");
  const std::string card = fat16_card("aviruns.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n42s key 12 hold 300ms\n48s quit\n",
                                 "--nand " + nand + " --direct " + kAviBoot + " --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "not built")) << r.out;
  EXPECT_FALSE(has(r.out, "REACH FILE_LIMIT")) << r.out;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = avi_clips(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  EXPECT_EQ(clips[0].compare(0, 17, "::/DCIM/101MEDIA/"), 0) << clips[0];
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  EXPECT_EQ(describe(clip), "h264,640,480,30000/1001\naac,48000,2,0/0\n");
  EXPECT_NEAR(seconds_of(clip), 30.0, 1001.0 / 30000.0 + 0.2);
  rectest::expect_tone(clip, 1000);
  int st = 0;
  const std::string mi = tsup::run("mediainfo --Output=JSON " + clip, &st);
  EXPECT_NE(mi.find("\"Format\": \"AVI\""), std::string::npos) << mi;
  std::remove(clip.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// The other sound codecs of the AVI boot options: dcf_avi_ac3 records AC-3
// and dcf_avi_adpcm IMA ADPCM (whole 2041-sample blocks) beside the H.264
// pictures, each read by ffprobe at the rate and channels the recorder set
// up and decoded by ffmpeg without a word: as long as the pictures, with
// the microphone's tone; the card checks clean.
TEST(CameraAviRun, Ac3AndAdpcmSoundIsReadAtItsRateAndChannels) {
  rectest::require_tools();
  struct Case {
    const char* option;
    const char* audio;
  };
  for (const Case& c : {Case{"dcf_avi_ac3", "ac3,48000,2,0/0"}, Case{"dcf_avi_adpcm", "adpcm_ima_wav,48000,2,0/0"}}) {
    SCOPED_TRACE(c.option);
    const std::string nand = flashed_nand(std::string("avicodec_") + c.option + "_nand.img");
    const std::string card = fat16_card(std::string("avicodec_") + c.option + ".img");
    const std::string boot = std::string("--bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=") +
                             c.option + " 3lapp=dcf_type9\"";
    const CameraRun r = run_script("12s key 12 hold 300ms\n22s key 12 hold 300ms\n28s quit\n",
                                   "--nand " + nand + " --direct " + boot + " --card " + card + " --mic tone:1000");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "not built")) << r.out;
    tsup::expect_fsck_clean(card);
    const std::vector<std::string> clips = avi_clips(card);
    ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
    const std::string clip = rectest::copy_out(card, clips[0].substr(2));
    EXPECT_EQ(describe(clip), std::string("h264,640,480,30000/1001\n") + c.audio + "\n");
    const double v = seconds_of(clip);
    EXPECT_NEAR(v, 10.0, 1001.0 / 30000.0 + 0.2);
    EXPECT_NEAR(sound_seconds(clip), v, 0.1);
    rectest::expect_tone(clip, 1000);
    std::remove(clip.c_str());
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// A power cut 13 s into an AVI recording leaves its clip open; the next
// start offers to repair it. YES repairs it: it plays up to its last whole
// group of pictures. NO deletes it. The card checks clean both ways.
TEST(CameraAviRun, PowerCutWhileRecordingAviOffersTheRepair) {
  rectest::require_tools();
  const std::string nand = flashed_nand("aviruns_cut_nand.img");
  const std::string card = fat16_card("aviruns_cut.img");
  const CameraRun cut = run_script("12s key 12 hold 300ms\n25s card powercut 1\n40s quit\n",
                                   "--nand " + nand + " --direct " + kAviBoot + " --card " + card +
                                       " --mic tone:1000");
  EXPECT_EQ(cut.status, 0) << cut.err;
  ASSERT_EQ(avi_clips(card).size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string path = avi_clips(card)[0];
  struct Case {
    const char* name;
    const char* keys;
    bool kept;
  } cases[] = {{"yes", "20s key 17 hold 300ms\n40s key 17 hold 300ms\n", true},
               {"no", "20s key 0 hold 300ms\n22s key 17 hold 300ms\n", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string n2 = temp_path("aviruns_cut_nand2.img"), c2 = temp_path("aviruns_cut2.img");
    int st = 0;
    tsup::run("cp --sparse=always " + nand + " " + n2 + " && cp --sparse=always " + card + " " + c2, &st);
    ASSERT_EQ(st, 0);
    const CameraRun r =
        run_script(std::string(k.keys) + "60s quit\n", "--nand " + n2 + " --direct " + kAviBoot + " --card " + c2);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "need to recover:D:\\DCIM\\101MEDIA\\")) << r.out;
    tsup::expect_fsck_clean(c2);
    EXPECT_EQ(avi_clips(c2).size(), k.kept ? 1u : 0u) << tsup::mtools("mdir -/ -a ::/", c2);
    if (k.kept) {
      EXPECT_TRUE(has(r.out, "### MV recover finished")) << r.out;
      const std::string clip = rectest::copy_out(c2, path.substr(2));
      EXPECT_EQ(describe(clip), "h264,640,480,30000/1001\naac,48000,2,0/0\n");
      EXPECT_GT(seconds_of(clip), 2.0);
      std::remove(clip.c_str());
    }
    std::remove(n2.c_str());
    std::remove(c2.c_str());
  }
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// A card pulled 8 s into an AVI recording: the clip left without its
// header is offered for repair when the card comes back, and YES repairs
// it: it plays (ffmpeg silent) whole groups of pictures (M + f - 1 frames
// for a key frame f = 1 + 30j) up to what its index store held and the
// card kept (each synced about once a second: 183 of about 240 frames; with
// the store written every 128 frames it was 63), its sound as long; the
// card checks clean.
TEST(CameraAviRun, ACardPulledWhileRecordingAviIsOfferedForRepairWhenItComesBack) {
  rectest::require_tools();
  const std::string nand = flashed_nand("aviruns_pull_nand.img");
  const std::string card = fat16_card("aviruns_pull.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n20s card remove\n26s card insert\n"
                                 "34s key 17 hold 300ms\n50s key 17 hold 300ms\n60s quit\n",
                                 "--nand " + nand + " --direct " + kAviBoot + " --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t back = r.out.find("need to recover:D:\\DCIM\\101MEDIA\\");
  ASSERT_NE(back, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("### MV recover finished", back), std::string::npos) << r.out.substr(back);
  tsup::expect_fsck_clean(card);
  ASSERT_EQ(avi_clips(card).size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, avi_clips(card)[0].substr(2));
  EXPECT_EQ(describe(clip), "h264,640,480,30000/1001\naac,48000,2,0/0\n");
  const auto frames = std::lround(seconds_of(clip) * 30000 / 1001);
  EXPECT_GE(frames, 8 * 30 - 60);
  EXPECT_EQ((frames - 3) % 30, 0);
  EXPECT_NEAR(sound_seconds(clip), seconds_of(clip), 1024.0 / 48000);
  std::remove(clip.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// 150 s of AVI loop recording with one-minute clips: three clips, 60 s,
// 60 s and the rest, each playing; the card checks clean.
TEST(CameraAviRun, AviLoopRecordingLeavesOneMinuteClips) {
  rectest::require_tools();
  const std::string nand = flashed_nand("aviruns_loop_nand.img");
  const std::string card = fat16_card("aviruns_loop.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n162s key 12 hold 300ms\n168s quit\n",
                                 "--nand " + nand + " --direct " + kAviBoot + " --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = avi_clips(card);
  ASSERT_EQ(clips.size(), 3u) << tsup::mtools("mdir -/ -a ::/", card);
  double total = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const std::string clip = rectest::copy_out(card, clips[i].substr(2));
    EXPECT_EQ(describe(clip), "h264,640,480,30000/1001\naac,48000,2,0/0\n") << clips[i];
    const double s = seconds_of(clip);
    if (i < 2) {
      EXPECT_NEAR(s, 60.0, 0.1) << clips[i];
    }
    total += s;
    std::remove(clip.c_str());
  }
  EXPECT_NEAR(total, 150.0, 0.5);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// The card's free bytes as mtools counts them from the FAT.
std::uint64_t free_bytes(const std::string& card) {
  const std::vector<std::string> lines = rectest::lines_of(tsup::mtools("mdir -/ ::/", card));
  std::string digits;
  for (char ch : lines.empty() ? std::string() : lines.back())
    if (ch >= '0' && ch <= '9') digits += ch;
  return std::strtoull(digits.c_str(), nullptr, 10);
}

std::string loop_clip(int i) {
  char n[64];
  std::snprintf(n, sizeof n, "::/DCIM/101MEDIA/20121231-23%02d_%04d.AVI", 49 + i, i);
  return n;
}

std::string locked_clip(int i) {
  char n[64];
  std::snprintf(n, sizeof n, "::/DCIM/100MEDIA/20121231-22%02d_%04d.AVI", i, i);
  return n;
}

// A nearly full 1 GiB FAT16 card (16 KB clusters, as the camera wants them): 3 read-only clips in
// DCIM/100MEDIA, 10 loop clips of 20 MB in DCIM/101MEDIA oldest first, and
// a filler leaving about 20 MB free. An AVI loop recording deletes the oldest
// unprotected clips (the muxer until its limit and margin are free, at
// once); the read-only clips stay, the new clip plays, the card checks clean.
TEST(CameraAviRun, AviLoopOnANearlyFullCardDeletesTheOldestUnprotectedClips) {
  rectest::require_tools();
  const std::string nand = flashed_nand("aviruns_full_nand.img");
  const std::string card = temp_path("aviruns_full.img");
  std::remove(card.c_str());
  int st = 0;
  std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 1048576", &st);
  ASSERT_EQ(st, 0) << said;
  const std::string clip = temp_path("aviruns_full_clip"), locked = temp_path("aviruns_full_locked");
  tsup::run("rm -f " + clip + " " + locked + " && truncate -s 20000000 " + clip + " && truncate -s 5000000 " + locked,
            &st);
  std::string cmds = "mmd ::/DCIM ::/DCIM/100MEDIA ::/DCIM/101MEDIA";
  for (int i = 1; i <= 3; ++i) cmds += " && mcopy -i " + card + " " + locked + " " + locked_clip(i);
  for (int i = 1; i <= 10; ++i) cmds += " && mcopy -i " + card + " " + clip + " " + loop_clip(i);
  for (int i = 1; i <= 3; ++i) cmds += " && mattrib -i " + card + " +r " + locked_clip(i);
  said = tsup::mtools(cmds + " 2>&1", card, &st);
  ASSERT_EQ(st, 0) << said;
  const std::string filler = temp_path("aviruns_full_filler");
  tsup::run("rm -f " + filler + " && truncate -s " + std::to_string(free_bytes(card) - 20000000) + " " + filler, &st);
  said = tsup::mtools("mcopy " + filler + " ::/FILLER.BIN 2>&1", card, &st);
  ASSERT_EQ(st, 0) << said;
  std::remove(clip.c_str());
  std::remove(locked.c_str());
  std::remove(filler.c_str());
  const CameraRun r = run_script("12s key 12 hold 300ms\n24s key 12 hold 300ms\n29s quit\n",
                                 "--nand " + nand + " --direct " + kAviBoot + " --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  std::vector<std::string> left, made, kept_locked;
  for (const std::string& c : avi_clips(card)) {
    if (c.compare(0, 17, "::/DCIM/100MEDIA/") == 0)
      kept_locked.push_back(c);
    else
      (c.find("/2012") == std::string::npos ? made : left).push_back(c);
  }
  ASSERT_EQ(made.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  EXPECT_EQ(kept_locked, (std::vector<std::string>{locked_clip(1), locked_clip(2), locked_clip(3)}));
  ASSERT_LE(left.size(), 8u) << "at least two loop clips went";
  std::vector<std::string> want;
  for (int i = 10 - static_cast<int>(left.size()) + 1; i <= 10; ++i) want.push_back(loop_clip(i));
  EXPECT_EQ(left, want) << "the oldest went";
  EXPECT_TRUE(has(r.out, "fmt_avimux_overwrite_process takes")) << r.out;
  const std::string got = rectest::copy_out(card, made[0].substr(2));
  EXPECT_EQ(describe(got), "h264,640,480,30000/1001\naac,48000,2,0/0\n");
  std::remove(got.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

}  // namespace
