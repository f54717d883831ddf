// The recorders on the board program: a shock in preview records a clip
// that ends protected, and the power key held while recording closes the
// clip before the camera powers off. Each run flashes a NAND, saves
// small-picture preferences into it with a harness boot and records on a
// card formatted as the camera recommends (16 KB clusters: a card with
// smaller ones asks for the format application at every start).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <sstream>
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
  const std::string nand = default_nand(name);
  save_prefs(nand, {{pref_f::mres, 10}});
  if (extra.size() > 0) save_prefs(nand, extra);
  return nand;
}

// The card's clips as full paths.
std::vector<std::string> clips_on(const std::string& card) { return rectest::card_files(card, ".MP4"); }

// The clip was closed and plays: ffprobe counts both streams' frames, and
// the sound decoded is the microphone's 1 kHz tone all through.
void expect_plays(const std::string& card, const std::string& path) {
  const std::string clip = rectest::copy_out(card, path.substr(2));
  const rectest::Probe p = rectest::probe(clip);
  EXPECT_GT(p.video, 100) << path;
  EXPECT_GT(p.audio, 100) << path;
  rectest::expect_tone(clip, 1000);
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

// The MOV boot options: dcf_mov_aac records AAC and dcf_mov_adpcm IMA
// ADPCM (whole 2041-sample blocks) beside the H.264 pictures of a .MOV
// clip, read by ffprobe at 48 kHz stereo and decoded by ffmpeg without a
// word: as many seconds of sound as of pictures, the microphone's tone all
// through; the card checks clean.
TEST(CameraRecRun, MovClipsCarryTheirSoundCodecForTheirWholeLength) {
  rectest::require_tools();
  struct Case {
    const char* option;
    const char* audio;
  };
  for (const Case& c : {Case{"dcf_mov_aac", "aac,48000,2"}, Case{"dcf_mov_adpcm", "adpcm_ima_wav,48000,2"}}) {
    SCOPED_TRACE(c.option);
    const std::string nand = flashed_nand(std::string("recmov_") + c.option + "_nand.img");
    const std::string card = fat16_card(std::string("recmov_") + c.option + ".img");
    const std::string boot = std::string("--bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=") +
                             c.option + " 3lapp=dcf_type9\"";
    const CameraRun r = run_script("12s key 12 hold 300ms\n22s key 12 hold 300ms\n28s quit\n",
                                   "--nand " + nand + " --direct " + boot + " --card " + card + " --mic tone:1000");
    EXPECT_EQ(r.status, 0) << r.err;
    tsup::expect_fsck_clean(card);
    const std::vector<std::string> clips = rectest::card_files(card, ".MOV");
    ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
    const std::string clip = rectest::copy_out(card, clips[0].substr(2));
    int st = 0;
    const std::string said = tsup::run("ffprobe -v error -select_streams a -show_entries "
                                       "stream=codec_name,sample_rate,channels -of csv=p=0 " + clip + " 2>&1",
                                       &st);
    EXPECT_EQ(said, std::string(c.audio) + "\n");
    const rectest::Probe p = rectest::probe(clip);
    EXPECT_NEAR(p.video * 1001.0 / 30000.0, 10.0, 1001.0 / 30000.0 + 0.2);
    const std::string pcm = temp_path("recmov_sound.raw");
    const std::string dec = tsup::run("ffmpeg -v error -y -i " + clip + " -map 0:a -f s16le -c:a pcm_s16le " + pcm +
                                      " 2>&1", &st);
    EXPECT_EQ(st, 0) << dec;
    std::FILE* f = std::fopen(pcm.c_str(), "rb");
    long bytes = 0;
    if (f != nullptr) {
      std::fseek(f, 0, SEEK_END);
      bytes = std::ftell(f);
      std::fclose(f);
    }
    std::remove(pcm.c_str());
    EXPECT_NEAR(static_cast<double>(bytes) / 4.0 / 48000.0, p.video * 1001.0 / 30000.0, 0.1);
    rectest::expect_tone(clip, 1000);
    std::remove(clip.c_str());
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// 150 s of loop recording with one-minute clips, in the recorder of each key
// layout: three clips, 60 s, 60 s and the rest, whose durations add up to
// the time recorded (each clip goes on where the one before ended), in the
// size and rate the preferences ask for (480 lines at 29.97 frames per
// second); ffmpeg decodes them without a word.
// Each layout is an entry of its own.
struct LayoutCase {
  const char* layout;
  const char* boot_line;
  const char* start_line;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.layout; }

class CameraRecLayoutRun : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CameraRecLayoutRun, LoopRecordingLeavesOneMinuteClipsWithContinuousTimes) {
  rectest::require_tools();
  const LayoutCase& k = GetParam();
  const std::string nand = flashed_nand("recrun_loop_nand.img");
  const std::string card = fat16_card("recrun_loop.img");
  const std::string bootopt = std::string("\"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=") + k.layout +
                              " 3lapp=dcf_mp4 3lapp=dcf_type9\"";
  const CameraRun r = run_script("12s key 12 hold 300ms\n162s key 12 hold 300ms\n168s quit\n",
                                 "--nand " + nand + " --direct --bootopt " + bootopt + " --card " + card +
                                     " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {k.boot_line, k.start_line});
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 3u) << tsup::mtools("mdir -/ -a ::/", card);
  std::vector<double> seconds;
  for (const std::string& c : clips) {
    const std::string clip = rectest::copy_out(card, c.substr(2));
    int st = 0;
    const std::string v = tsup::run(
        "ffprobe -v error -select_streams v -show_entries stream=width,height,r_frame_rate:format=duration "
        "-of csv=p=0 " + clip, &st);
    ASSERT_EQ(st, 0) << v;
    const std::vector<std::string> lines = rectest::lines_of(v);
    ASSERT_EQ(lines.size(), 2u) << v;
    EXPECT_EQ(lines[0], "640,480,30000/1001") << c;
    seconds.push_back(std::atof(lines[1].c_str()));
    std::remove(clip.c_str());
    expect_plays(card, c);
  }
  EXPECT_NEAR(seconds[0], 60.0, 0.1);
  EXPECT_NEAR(seconds[1], 60.0, 0.1);
  EXPECT_NEAR(seconds[0] + seconds[1] + seconds[2], 150.0, 0.5);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

INSTANTIATE_TEST_SUITE_P(, CameraRecLayoutRun,
                         ::testing::Values(LayoutCase{"dsc_type", "---> bootup to app: 16", "Start dsc recording......"},
                                           LayoutCase{"dv_type", "---> bootup to app: 17", "Start dv recording......"}));

// The card's free bytes as mtools counts them from the FAT.
std::uint64_t free_bytes(const std::string& card) {
  const std::vector<std::string> lines = rectest::lines_of(tsup::mtools("mdir -/ ::/", card));
  EXPECT_FALSE(lines.empty());
  std::string digits;
  for (char ch : lines.empty() ? std::string() : lines.back())
    if (ch >= '0' && ch <= '9') digits += ch;
  return std::strtoull(digits.c_str(), nullptr, 10);
}

// A 1 GiB FAT32 card nearly full: 3 protected clips in DCIM/100MEDIA
// (read-only), 10 loop clips in DCIM/101MEDIA numbered and dated oldest
// first, and a filler that leaves about 20 MB free. 8 KB clusters: FAT32
// needs 65,525 clusters, which 1 GiB holds at no more than 8 KB.
constexpr std::uint64_t kLoopClipBytes = 20000000;
constexpr std::uint64_t kLockedClipBytes = 5000000;
constexpr std::uint64_t kLeftFree = 20000000;

std::string loop_clip(int i) {
  char n[64];
  std::snprintf(n, sizeof n, "::/DCIM/101MEDIA/20121231-23%02d_%04d.MP4", 49 + i, i);
  return n;
}

std::string locked_clip(int i) {
  char n[64];
  std::snprintf(n, sizeof n, "::/DCIM/100MEDIA/20121231-22%02d_%04d.MP4", i, i);
  return n;
}

std::string full_card(const std::string& name) {
  const std::string card = temp_path(name);
  std::remove(card.c_str());
  int st = 0;
  std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 1048576", &st);
  EXPECT_EQ(st, 0) << said;
  const std::string clip = temp_path(name + "_clip"), locked = temp_path(name + "_locked");
  tsup::run("rm -f " + clip + " " + locked + " && truncate -s " + std::to_string(kLoopClipBytes) + " " + clip +
            " && truncate -s " + std::to_string(kLockedClipBytes) + " " + locked, &st);
  std::string cmds = "mmd ::/DCIM ::/DCIM/100MEDIA ::/DCIM/101MEDIA";
  for (int i = 1; i <= 3; ++i) cmds += " && mcopy -i " + card + " " + locked + " " + locked_clip(i);
  for (int i = 1; i <= 10; ++i) cmds += " && mcopy -i " + card + " " + clip + " " + loop_clip(i);
  for (int i = 1; i <= 3; ++i) cmds += " && mattrib -i " + card + " +r " + locked_clip(i);
  said = tsup::mtools(cmds + " 2>&1", card, &st);
  EXPECT_EQ(st, 0) << said;
  const std::string filler = temp_path(name + "_filler");
  tsup::run("rm -f " + filler + " && truncate -s " + std::to_string(free_bytes(card) - kLeftFree) + " " + filler, &st);
  said = tsup::mtools("mcopy " + filler + " ::/FILLER.BIN 2>&1", card, &st);
  EXPECT_EQ(st, 0) << said;
  std::remove(clip.c_str());
  std::remove(locked.c_str());
  std::remove(filler.c_str());
  return card;
}

// Loop recording on a full card: before the recording the camera deletes the
// oldest unprotected clips until free >= N (the one-minute clip's estimate,
// 33,000 K at 4 Mbit/s), and while recording the recorder keeps its size
// limit (N x 1.1 MB, 36,864 K) plus 50,000 K free, one oldest unprotected clip
// every 2 s from 5 s into the clip. Deleted are exactly the oldest loop clips
// that bring the card there; the protected clips stay as they were, the new
// clip plays and the card checks clean. 11 s of recording are enough: the
// recorder's three deletions end 9 s in (the 4 minutes would cost
// about a minute of wall time under ASan and prove nothing more).
TEST(CameraRecRun, LoopRecordingOnAFullCardDeletesExactlyTheOldestUnprotectedClips) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_full_nand.img");
  const std::string card = full_card("recrun_full.img");
  const std::uint64_t free0 = free_bytes(card);
  ASSERT_NEAR(static_cast<double>(free0), static_cast<double>(kLeftFree), 65536.0);
  const CameraRun r = run_script("12s key 12 hold 300ms\n24s key 12 hold 300ms\n29s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  std::vector<std::string> left, made;
  for (const std::string& c : clips)
    if (c.compare(0, 17, "::/DCIM/101MEDIA/") == 0) (c.find("/2012") == std::string::npos ? made : left).push_back(c);
  ASSERT_EQ(made.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::uint64_t recorded = free0 - free_bytes(card) + (10 - left.size()) * kLoopClipBytes;

  // The free-space rules in K, the card's sizes in whole 8 KB clusters.
  constexpr std::uint64_t kCluster = 8192;
  auto on_card_k = [&](std::uint64_t bytes) { return (bytes + kCluster - 1) / kCluster * kCluster / 1024; };
  const std::uint64_t need_k = 33000, keep_k = 33 * 11 / 10 * 1024 + 50000;
  auto deletions = [&](std::uint64_t threshold_k, std::uint64_t used) {
    std::size_t k = 0;
    while (k < 10 && free0 / 1024 - on_card_k(used) + k * on_card_k(kLoopClipBytes) < threshold_k) ++k;
    return k;
  };
  // The recorder decides while the clip grows: the layout leaves the
  // threshold clear of the recorded bytes either way.
  const std::size_t expected = deletions(keep_k, recorded);
  ASSERT_EQ(expected, deletions(keep_k, 0));
  ASSERT_GE(expected, 2u);
  std::vector<std::string> want;
  for (int i = static_cast<int>(expected) + 1; i <= 10; ++i) want.push_back(loop_clip(i));
  EXPECT_EQ(left, want) << tsup::mtools("mdir -/ -a ::/", card);

  // Before the recording only those that make N fit.
  const std::size_t before = deletions(need_k, 0);
  const std::string up_to_start = r.out.substr(0, r.out.find("Start dsc recording"));
  std::size_t at_start = 0;
  for (std::size_t p = up_to_start.find("delete the first file"); p != std::string::npos;
       p = up_to_start.find("delete the first file", p + 1))
    ++at_start;
  EXPECT_EQ(at_start, before) << up_to_start;

  // The protected clips: all there, read-only, their sizes as written.
  const std::string attrs = tsup::mtools("mattrib -/ ::/DCIM", card);
  const std::string listing = tsup::mtools("mdir -/ ::/DCIM/100MEDIA", card);
  auto line_of = [](const std::string& text, const std::string& end) {
    for (const std::string& l : rectest::lines_of(text))
      if (l.size() > end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0) return l;
    return std::string();
  };
  for (int i = 1; i <= 3; ++i) {
    const std::string path = locked_clip(i);
    EXPECT_NE(line_of(attrs, path).find(" R "), std::string::npos) << path << "\n" << attrs;
    EXPECT_NE(line_of(listing, path.substr(17)).find(" " + std::to_string(kLockedClipBytes) + " "), std::string::npos)
        << listing;
    EXPECT_NE(std::find(clips.begin(), clips.end(), path), clips.end()) << path;
  }
  EXPECT_EQ(clips.size(), 3 + left.size() + made.size());
  expect_plays(card, made[0]);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

using rectest::card_clip_seconds;

// A loop recording of 75 s with the GPS on, split at its one-minute clip,
// on a card whose free space is 10 MB above what the recorder keeps free
// (its size limit, 36,864 K, plus 50,000 K): the loop deletes the card's
// older 5 MB clips, oldest first, as the recording goes, before and after
// the split; both of the recording's clips stay and play, the second going
// on where the first ended; the protected clip stays as it was. Each
// deletion is logged with the clip that went, and a clip's hidden sentence
// file goes with it: no sentence file is left without its clip (one the
// card held without its clip goes at the start).
TEST(CameraRecRun, LoopRecordingPastASplitDeletesTheOlderClipsAndKeepsItsOwn) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_loopsplit_nand.img", {{pref_f::gps_power, 0}});  // GPS on
  const std::string card = temp_path("recrun_loopsplit.img");
  std::remove(card.c_str());
  int st = 0;
  std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 262144", &st);
  ASSERT_EQ(st, 0) << said;
  constexpr int kOlder = 12;
  constexpr std::uint64_t kOlderBytes = 5000000;
  auto older = [](int i) {
    char n[64];
    std::snprintf(n, sizeof n, "::/DCIM/101MEDIA/20121231-23%02d_%04d.MP4", 40 + i, i);
    return std::string(n);
  };
  const std::string locked = "::/DCIM/100MEDIA/20121231-2201_0001.MP4";
  const std::string blob = temp_path("recrun_loopsplit_blob"), track = temp_path("recrun_loopsplit_track");
  tsup::run("rm -f " + blob + " " + track + " && truncate -s " + std::to_string(kOlderBytes) + " " + blob +
                " && printf '$GPRMC\\r\\n' > " + track, &st);
  // A sentence file whose clip is gone (a cut between a protect's two
  // moves): the card's scan at the start removes it.
  const std::string orphan = "::/DCIM/100MEDIA/20121231-2202_0002.nmea";
  std::string cmds = "mmd ::/DCIM ::/DCIM/100MEDIA ::/DCIM/101MEDIA && mcopy -i " + card + " " + blob + " " + locked +
                     " && mattrib -i " + card + " +r " + locked + " && mcopy -i " + card + " " + track + " " + orphan +
                     " && mattrib -i " + card + " +h " + orphan;
  for (int i = 1; i <= kOlder; ++i) {
    const std::string nmea = older(i).substr(0, older(i).size() - 3) + "nmea";
    cmds += " && mcopy -i " + card + " " + blob + " " + older(i) + " && mcopy -i " + card + " " + track + " " + nmea +
            " && mattrib -i " + card + " +h " + nmea;
  }
  said = tsup::mtools(cmds + " 2>&1", card, &st);
  ASSERT_EQ(st, 0) << said;
  constexpr std::uint64_t kKeptK = 36864 + 50000;
  const std::string filler = temp_path("recrun_loopsplit_filler");
  tsup::run("rm -f " + filler + " && truncate -s " + std::to_string(free_bytes(card) - (kKeptK << 10) - (10u << 20)) +
                " " + filler, &st);
  said = tsup::mtools("mcopy " + filler + " ::/FILLER.BIN 2>&1", card, &st);
  ASSERT_EQ(st, 0) << said;
  std::remove(blob.c_str());
  std::remove(track.c_str());
  std::remove(filler.c_str());

  const CameraRun r = run_script("12s key 12 hold 300ms\n87s key 12 hold 300ms\n93s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  std::vector<std::string> left, made;
  for (const std::string& c : clips)
    if (c.compare(0, 17, "::/DCIM/101MEDIA/") == 0) (c.find("/2012") == std::string::npos ? made : left).push_back(c);
  // In the order of their names (numbers): a new clip takes the directory
  // entry a deleted one left, so the listing's order is no clip order.
  std::sort(left.begin(), left.end());
  std::sort(made.begin(), made.end());
  // The oldest went, before and after the split.
  ASSERT_LE(left.size(), static_cast<std::size_t>(kOlder - 2)) << tsup::mtools("mdir -/ -a ::/", card);
  std::vector<std::string> want;
  for (int i = kOlder - static_cast<int>(left.size()) + 1; i <= kOlder; ++i) want.push_back(older(i));
  EXPECT_EQ(left, want);
  const std::size_t split = r.out.find("@@Autosplit");
  ASSERT_NE(split, std::string::npos) << r.out;
  std::vector<std::string> logged;
  for (std::size_t at = r.out.find(" to del "); at != std::string::npos; at = r.out.find(" to del ", at + 1))
    logged.push_back(r.out.substr(at + 8, r.out.find_first_of("\r\n", at) - at - 8));
  EXPECT_LT(r.out.find(" to del "), split);
  EXPECT_NE(r.out.find(" to del ", split), std::string::npos) << "a deletion after the split";
  std::vector<std::string> deleted;
  for (int i = 1; i <= kOlder - static_cast<int>(left.size()); ++i)
    deleted.push_back(older(i).substr(older(i).rfind('/') + 1));
  std::vector<std::string> logged_names;
  for (const std::string& l : logged) logged_names.push_back(l.substr(l.rfind('\\') + 1));
  EXPECT_EQ(logged_names, deleted) << "the log names the clips that went";
  // The recording's two clips: the first a whole minute, both the time
  // recorded, each playing.
  ASSERT_EQ(made.size(), 2u) << tsup::mtools("mdir -/ -a ::/", card);
  const double first = card_clip_seconds(card, made[0]), second = card_clip_seconds(card, made[1]);
  EXPECT_NEAR(first, 60.0, 0.1);
  EXPECT_NEAR(first + second, 75.0, 0.5);
  for (const std::string& m : made) expect_plays(card, m);
  // The protected clip as it was.
  EXPECT_NE(tsup::mtools("mattrib -/ ::/DCIM/100MEDIA", card).find(" R "), std::string::npos);
  EXPECT_NE(tsup::mtools("mdir -/ ::/DCIM/100MEDIA", card).find(" " + std::to_string(kOlderBytes) + " "),
            std::string::npos);
  // Sentence files beside exactly the clips of 101MEDIA.
  std::vector<std::string> stems_mp4, stems_nmea;
  for (const std::string& f : rectest::lines_of(tsup::mtools("mdir -/ -b -a ::/DCIM/101MEDIA", card))) {
    const std::size_t dot = f.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = f.substr(dot + 1), stem = f.substr(0, dot);
    if (ext == "MP4") stems_mp4.push_back(stem);
    if (ext == "nmea" || ext == "NMEA") stems_nmea.push_back(stem);
  }
  std::sort(stems_mp4.begin(), stems_mp4.end());
  std::sort(stems_nmea.begin(), stems_nmea.end());
  EXPECT_EQ(stems_nmea, stems_mp4);
  EXPECT_EQ(tsup::mtools("mdir -/ -b -a ::/DCIM/100MEDIA", card), locked + "\n");
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// A camera whose stored numbering is another card's (file 1) with a card
// whose older clips are numbered 50 to 61, the card in at the boot or put
// in again before the record key: the recording's clips must not take
// numbers below them, where the loop's oldest-first walk would reach them
// first. Past the split the loop deletes the card's older clips and keeps
// both of the recording's, numbered after the card's highest.
void loop_after_another_cards_numbering(const std::string& tag, const std::string& before_record) {
  rectest::require_tools();
  const std::string nand = flashed_nand(tag + "_nand.img",
                                        {{pref_f::dmf_video_last_index, static_cast<W>(0x40000000u | 101u << 17 | 1u)}});
  const std::string card = temp_path(tag + ".img");
  std::remove(card.c_str());
  int st = 0;
  std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 262144", &st);
  ASSERT_EQ(st, 0) << said;
  const std::string blob = temp_path(tag + "_blob");
  tsup::run("rm -f " + blob + " && truncate -s 5000000 " + blob, &st);
  std::string cmds = "mmd ::/DCIM ::/DCIM/101MEDIA";
  for (int i = 50; i < 62; ++i) cmds += " && mcopy -i " + card + " " + blob + " ::/DCIM/101MEDIA/20121231-23" +
                                        std::to_string(i - 10) + "_00" + std::to_string(i) + ".MP4";
  said = tsup::mtools(cmds + " 2>&1", card, &st);
  ASSERT_EQ(st, 0) << said;
  const std::string filler = temp_path(tag + "_filler");
  tsup::run("rm -f " + filler + " && truncate -s " +
                std::to_string(free_bytes(card) - (std::uint64_t{36864 + 50000} << 10) - (10u << 20)) + " " + filler,
            &st);
  said = tsup::mtools("mcopy " + filler + " ::/FILLER.BIN 2>&1", card, &st);
  ASSERT_EQ(st, 0) << said;
  std::remove(blob.c_str());
  std::remove(filler.c_str());
  const CameraRun r = run_script(before_record + "12s key 12 hold 300ms\n87s key 12 hold 300ms\n93s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  std::vector<std::string> made, logged;
  int older_left = 0;
  for (const std::string& c : clips_on(card)) (c.find("/2012") == std::string::npos ? made.push_back(c) : void(++older_left));
  for (std::size_t at = r.out.find(" to del "); at != std::string::npos; at = r.out.find(" to del ", at + 1))
    logged.push_back(r.out.substr(at + 8, r.out.find_first_of("\r\n", at) - at - 8));
  std::string said_deleted;
  for (const std::string& l : logged) said_deleted += l + " ";
  EXPECT_LE(older_left, 10) << "deleted: " << said_deleted;
  ASSERT_EQ(made.size(), 2u) << "deleted: " << said_deleted << "\n" << tsup::mtools("mdir -/ -a ::/DCIM/101MEDIA", card);
  std::sort(made.begin(), made.end());
  for (const std::string& m : made) {
    const std::size_t dot = m.rfind('.');
    EXPECT_GT(std::atoi(m.substr(dot - 4, 4).c_str()), 61) << m << " numbered below the card's older clips";
  }
  const double first = card_clip_seconds(card, made[0]), second = card_clip_seconds(card, made[1]);
  EXPECT_NEAR(first + second, 75.0, 0.5) << made[0] << " " << made[1];
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

TEST(CameraRecRun, LoopAfterABootWithAnotherCardsNumberingKeepsItsOwnClips) {
  loop_after_another_cards_numbering("recrun_loopbelow", "");
}

// The card pulled and put in again while the camera runs: the mount
// restores the stored numbering, which must not go below the card's.
TEST(CameraRecRun, LoopAfterACardPutInAgainKeepsItsOwnClipsNumberedAfterTheCards) {
  loop_after_another_cards_numbering("recrun_loopswap", "5s card remove\n8s card insert\n");
}

// A write-protected card: the record key is refused with "CARD PROTECTED"
// (status message 7) before anything is written, rather than starting and
// failing on the first write ("REC: STORAGE IO ERROR", 6), whether the
// switch was on when the card went in or was moved on while it is in (the
// key reads it again). A card that went in protected stays protected when
// the switch moves off (its file system was mounted read-only) until it
// comes out. The card is left as it was.
TEST(CameraRecRun, WriteProtectedCardIsRefusedWithCardProtected) {
  rectest::require_tools();
  struct Case {
    const char* name;
    const char* script;
    std::initializer_list<const char*> said;  // in this order
  };
  const Case cases[] = {
      {"on before the insertion", "10s card wp on\n11s card remove\n13s card insert\n20s key 12 hold 300ms\n26s quit\n",
       {"Card removed: D", "Card inserted: D", "Write protected", "##status msg id is 7"}},
      {"moved on while the card is in", "10s card wp on\n20s key 12 hold 300ms\n26s quit\n", {"##status msg id is 7"}},
      {"moved off after a protected insertion",
       "10s card wp on\n11s card remove\n13s card insert\n18s card wp off\n20s key 12 hold 300ms\n26s quit\n",
       {"Card inserted: D", "Write protected", "##status msg id is 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nand = flashed_nand("recrun_wp_nand.img");
    const std::string card = fat16_card("recrun_wp.img");
    const CameraRun r = run_script(c.script, "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_in_order(r.out, c.said);
    EXPECT_FALSE(has(r.out, "STORAGE IO ERROR")) << r.out;
    EXPECT_FALSE(has(r.out, "Start dsc recording")) << r.out;
    EXPECT_TRUE(clips_on(card).empty());
    tsup::expect_fsck_clean(card);
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// Pre-recording on, a card protected from power-on: the preview starts no
// pre-recording and the record key shows "CARD PROTECTED" (7); nothing is
// written. The same card writable pre-records from the preview.
TEST(CameraRecRun, PreRecordingOnAProtectedCardStartsNothingAndShowsCardProtected) {
  rectest::require_tools();
  for (const bool wp : {false, true}) {
    SCOPED_TRACE(wp ? "protected" : "writable");
    const std::string nand = flashed_nand("recrun_wppre_nand.img", {{pref_f::pre_record, 1}});
    const std::string card = fat16_card("recrun_wppre.img");
    const CameraRun r = run_script(std::string(wp ? "0s card wp on\n" : "") + "20s key 12 hold 300ms\n30s quit\n",
                                   "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string tail = r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    EXPECT_EQ(has(r.out, "pre recording......"), !wp) << tail;
    if (wp) {
      EXPECT_TRUE(has(r.out, "##status msg id is 7")) << tail;
      EXPECT_FALSE(has(r.out, "STORAGE IO ERROR")) << r.out;
      EXPECT_TRUE(clips_on(card).empty());
    }
    tsup::expect_fsck_clean(card);
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// The mode key while recording in 16 is the event key (0x00150005): 17.5 s
// into the second one-minute clip (half a second from a whole one, so that a
// few milliseconds more or less before the recording starts cannot change the
// clip's counted seconds, 17) it protects the first one at once (the event
// fell in its clip's first wait_time, 60 s); the second clip is extended to
// the end of the wait and then split off and protected. Protected clips move
// to DCIM/100MEDIA, read-only, numbered by the protect count; the recording
// goes on in a third clip.
TEST(CameraRecRun, ModeKeyWhileRecordingProtectsTheClipHoldingItAndTheOneBefore) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_event_nand.img", {{pref_f::gps_power, 0}});  // GPS on
  const std::string card = fat16_card("recrun_event.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n89.5s key 15 hold 300ms\n170s key 12 hold 300ms\n176s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"user command 0xFFFE000F, rematch to 0x150005", "dmf_video_last_protect_index=1",
                          "split_time_offset=1", "application id=16 user command 0xFFFE004C",
                          "dmf_video_last_protect_index=2", "Stop dsc record ok......"});
  // The clip being recorded is no power cut's leftover.
  EXPECT_FALSE(has(r.out, "need to recover")) << r.out;
  EXPECT_FALSE(has(r.out, "application id=15")) << r.out;
  tsup::expect_fsck_clean(card);
  const std::string attrs = tsup::mtools("mattrib -/ ::/DCIM", card);
  const std::vector<std::string> lines = rectest::lines_of(attrs);
  auto attr_of = [&](const std::string& path) {
    for (const std::string& l : lines)
      if (l.size() > path.size() && l.compare(l.size() - path.size(), path.size(), path) == 0) return l;
    return std::string();
  };
  EXPECT_NE(attr_of("::/DCIM/100MEDIA/20130101-0000_0001.MP4").find(" R "), std::string::npos) << attrs;
  EXPECT_NE(attr_of("::/DCIM/100MEDIA/20130101-0001_0002.MP4").find(" R "), std::string::npos) << attrs;
  const std::string third = attr_of("::/DCIM/101MEDIA/20130101-0002_0003.MP4");
  ASSERT_FALSE(third.empty()) << attrs;
  EXPECT_EQ(third.find(" R "), std::string::npos) << attrs;
  EXPECT_EQ(clips_on(card).size(), 3u) << attrs;
  EXPECT_NEAR(card_clip_seconds(card, "::/DCIM/100MEDIA/20130101-0000_0001.MP4"), 60.0, 0.1);
  EXPECT_NEAR(card_clip_seconds(card, "::/DCIM/100MEDIA/20130101-0001_0002.MP4"), 78.0, 1.5);
  expect_plays(card, "::/DCIM/100MEDIA/20130101-0001_0002.MP4");
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// A recording started 12 s after power-on, cut by a power loss 13 s in.
CameraRun record_then_cut(const std::string& nand, const std::string& card) {
  return run_script("12s key 12 hold 300ms\n25s card powercut 1\n40s quit\n",
                    "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
}

// A power cut 13 s into a recording leaves its clip open; the next start
// offers to repair it. YES (key 17 on the question) repairs it in place: the
// clip plays and the card checks clean. NO (key 0, then 17) deletes it. The
// power key while the question is up leaves it as it was.
TEST(CameraRecRun, PowerCutWhileRecordingOffersTheRepairOfTheClip) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_cut_nand.img");
  const std::string card = fat16_card("recrun_cut.img");
  const CameraRun cut = record_then_cut(nand, card);
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_TRUE(has(cut.err, "power cut")) << cut.err;
  const std::string clip = "::/DCIM/101MEDIA/20130101-0000_0001.MP4";
  ASSERT_EQ(clips_on(card), std::vector<std::string>{clip}) << tsup::mtools("mdir -/ -a ::/", card);
  struct Case {
    const char* name;
    const char* keys;
    bool kept;
  } cases[] = {{"yes", "20s key 17 hold 300ms\n40s key 17 hold 300ms\n", true},
               {"no", "20s key 0 hold 300ms\n22s key 17 hold 300ms\n", false},
               {"power key", "20s key 12 hold 300ms\n", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string n2 = temp_path("recrun_cut_nand2.img"), c2 = temp_path("recrun_cut2.img");
    int st = 0;
    tsup::run("cp --sparse=always " + nand + " " + n2 + " && cp --sparse=always " + card + " " + c2, &st);
    ASSERT_EQ(st, 0);
    const CameraRun r = run_script(std::string(k.keys) + "60s quit\n", "--nand " + n2 + " --direct --card " + c2);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Ret:0,need to recover:D:\\DCIM\\101MEDIA\\20130101-0000_0001.MP4")) << r.out;
    tsup::expect_fsck_clean(c2);
    EXPECT_EQ(clips_on(c2).size(), k.kept ? 1u : 0u) << tsup::mtools("mdir -/ -a ::/", c2);
    if (std::string(k.name) == "yes") {
      // The editor's "finished" reaches the application, which reads the
      // repaired movie back and shows the result; its SET (the second OK)
      // leaves for the recorder.
      expect_in_order(r.out, {"edtmgr_set_format(): MP4", "isodemux file size", "popup_msg_on_message=0xfffe0011",
                              "---> bootup to app: 16", "### MV recover finished"});
      EXPECT_FALSE(has(r.out, "### mv recover failed")) << r.out;
      EXPECT_GT(card_clip_seconds(c2, clip), 5.0);
      expect_plays(c2, clip);
    }
    std::remove(n2.c_str());
    std::remove(c2.c_str());
  }
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

TEST(CameraRecRun, ShockInPreviewRecordsAClipThatEndsProtected) {
  rectest::require_tools();
  const std::string nand =
      flashed_nand("recrun_shock_nand.img", {{pref_f::gsensor_level, 1}, {pref_f::wait_time, 10}});
  const std::string card = fat16_card("recrun_shock.img");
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
  // The event recording lasts the wait time from the shock.
  EXPECT_NEAR(card_clip_seconds(card, clips[0]), 10.0, 1.5);
  expect_plays(card, clips[0]);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// A shock 18 s into a recording (level 1, wait time 10 s) ends the current
// clip at the end of the wait, protected, and the recording goes on.
TEST(CameraRecRun, ShockWhileRecordingEndsTheCurrentClipProtected) {
  rectest::require_tools();
  const std::string nand =
      flashed_nand("recrun_shockrec_nand.img", {{pref_f::gsensor_level, 1}, {pref_f::wait_time, 10}});
  const std::string card = fat16_card("recrun_shockrec.img");
  const CameraRun r =
      run_script("12s key 12 hold 300ms\n30s accel shock 0 0 127 600ms\n60s key 12 hold 300ms\n66s quit\n",
                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"Start dsc recording......", "rec_dsc_rec_2_preview=0x150005", "waiting time =10",
                          "application id=16 user command 0xFFFE004C", "dmf_video_last_protect_index=1",
                          "Stop dsc record ok......"});
  tsup::expect_fsck_clean(card);
  const std::string attrs = tsup::mtools("mattrib -/ ::/DCIM", card);
  EXPECT_NE(attrs.find(" R     ::/DCIM/100MEDIA/20130101-0000_0001.MP4"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("  A          ::/DCIM/101MEDIA/20130101-0000_0002.MP4"), std::string::npos) << attrs;
  EXPECT_EQ(clips_on(card).size(), 2u) << attrs;
  // From the start (12 s) to the end of the wait (40 s).
  EXPECT_NEAR(card_clip_seconds(card, "::/DCIM/100MEDIA/20130101-0000_0001.MP4"), 28.0, 1.0);
  expect_plays(card, "::/DCIM/100MEDIA/20130101-0000_0001.MP4");
  expect_plays(card, "::/DCIM/101MEDIA/20130101-0000_0002.MP4");
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// Loop recording off (`rec_overwrite` 0, clips of `split_time` minutes, 1
// here): an event 18 s into a recording, by the mode key of application 16
// or by a shock, still ends the clip that holds it at the end of the wait
// (10 s), and that clip is protected: it moves to DCIM/100MEDIA read-only
// with its hidden sentence file. The recording goes on in clips of the next
// numbers in 101MEDIA, also past the minute's split (never a segment of the
// same number, which the protect would refuse). The card checks clean and
// every clip plays.
// Each event is an entry of its own.
struct EventCase {
  const char* name;
  std::uint8_t gsensor_level;
  const char* event;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class CameraRecEventRun : public ::testing::TestWithParam<EventCase> {};

TEST_P(CameraRecEventRun, EventWithLoopRecordingOffProtectsTheClipHoldingIt) {
  rectest::require_tools();
  const EventCase& k = GetParam();
  const std::string nand = flashed_nand("recrun_loopoff_nand.img", {{pref_f::rec_overwrite, 0},
                                                                     {pref_f::split_time, 1},
                                                                     {pref_f::wait_time, 10},
                                                                     {pref_f::gsensor_level, k.gsensor_level},
                                                                     {pref_f::gps_power, 0}});  // GPS on
  const std::string card = fat16_card("recrun_loopoff.img");
  const CameraRun r = run_script(std::string("12s key 12 hold 300ms\n") + k.event + "110s key 12 hold 300ms\n116s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"rec_overwrite=0", "Start dsc recording......", "rec_dsc_rec_2_preview=0x150005",
                          "application id=16 user command 0xFFFE004C", "@@Autosplit",
                          "app_move_lock_last_recorded_file,last_movie_index=1,cur_recording_index=2",
                          "dmf_video_last_protect_index=1", "@@Autosplit", "Stop dsc record ok......"});
  tsup::expect_fsck_clean(card);
  const std::string attrs = tsup::mtools("mattrib -/ ::/DCIM", card);
  const std::string locked = "::/DCIM/100MEDIA/20130101-0000_0001";
  const std::string second = "::/DCIM/101MEDIA/20130101-0000_0002", third = "::/DCIM/101MEDIA/20130101-0001_0003";
  EXPECT_NE(attrs.find(" R     " + locked + ".MP4"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("  A          " + second + ".MP4"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("  A          " + third + ".MP4"), std::string::npos) << attrs;
  // Each clip's sentence file beside it, hidden; nothing else.
  for (const std::string& c : {locked, second, third}) EXPECT_NE(attrs.find(c + ".nmea"), std::string::npos) << attrs;
  for (const std::string& l : rectest::lines_of(attrs)) {
    if (l.find(".nmea") != std::string::npos) {
      EXPECT_NE(l.find('H'), std::string::npos) << l;
    }
  }
  EXPECT_EQ(rectest::lines_of(tsup::mtools("mdir -/ -b -a ::/DCIM", card)).size(), 8u) << attrs;  // 2 dirs, 6 files
  std::vector<std::string> clips = clips_on(card);
  std::sort(clips.begin(), clips.end());
  EXPECT_EQ(clips, (std::vector<std::string>{locked + ".MP4", second + ".MP4", third + ".MP4"})) << attrs;
  // From the start (12 s) to the end of the wait (40 s), a minute, then to
  // the stop.
  EXPECT_NEAR(card_clip_seconds(card, locked + ".MP4"), 28.0, 1.0);
  EXPECT_NEAR(card_clip_seconds(card, second + ".MP4"), 60.0, 0.1);
  EXPECT_NEAR(card_clip_seconds(card, third + ".MP4"), 10.0, 1.0);
  for (const std::string& c : {locked, second, third}) expect_plays(card, c + ".MP4");
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

INSTANTIATE_TEST_SUITE_P(, CameraRecEventRun,
                         ::testing::Values(EventCase{"ModeKey", 0, "30s key 15 hold 300ms\n"},
                                           EventCase{"Shock", 1, "30s accel shock 0 0 127 600ms\n"}));

// With the GPS switched on in the preferences, the recorder's start powers
// the receiver: a clip recorded while the board plays a file of sentences
// keeps them, in order and each once, in its hidden sentence file. The
// receiver's task is held off while the recording starts, so the first
// sentences arrive together and only the latest of them is kept.
TEST(CameraRecRun, GpsSentencesPlayedWhileRecordingFillTheClipsSentenceFile) {
  rectest::require_tools();
  const std::string played = temp_path("recrun_gps_played.nmea");
  ASSERT_NO_FATAL_FAILURE(rectest::write_rmc_file(played, 60));
  const std::string nand = flashed_nand("recrun_gps_nand.img", {{pref_f::gps_power, 0}});
  const std::string card = fat16_card("recrun_gps.img");
  const CameraRun r = run_script("1s gps play " + played + "\n12s key 12 hold 300ms\n24s key 12 hold 300ms\n30s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  // The preview's clock sets the camera's clock from the first fix (13 Dec
  // 2026 10:15 UTC, in the preferred time zone +4): the clip is named by it.
  const std::string clip = "::/DCIM/101MEDIA/20261213-1415_0001.MP4";
  ASSERT_EQ(clips_on(card), std::vector<std::string>{clip}) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string hidden = tsup::mtools("mattrib ::/DCIM/101MEDIA/20261213-1415_0001.nmea", card);
  EXPECT_NE(hidden.find("H"), std::string::npos) << hidden;
  const std::string nmea = rectest::copy_out(card, "/DCIM/101MEDIA/20261213-1415_0001.nmea");
  const int n = rectest::played_run_count(played, nmea, false);
  // At most one a second of the twelve recorded, most of them kept.
  EXPECT_GE(n, 8) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  EXPECT_LE(n, 13);
  std::remove(nmea.c_str());
  std::remove(played.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

TEST(CameraRecRun, PowerKeyHeldWhileRecordingClosesTheClipBeforePowerOff) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_off_nand.img");
  const std::string card = fat16_card("recrun_off.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n20s key 12 hold 2500ms\n60s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "power off")) << r.err;
  EXPECT_FALSE(has(r.out, "app_request: no application")) << "no format request for this card";
  // The encoder's buffers are sized by the recorder's memory answers.
  EXPECT_FALSE(has(r.out, "IAV memory size is too small")) << r.out;
  expect_in_order(r.out, {"Start dsc recording......", "application id=16 user command 0xFFFE000A",
                          "isomux close done", "======= Power Off =======", "@Shutdown System\r\n"});
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  EXPECT_EQ(clips[0], "::/DCIM/101MEDIA/20130101-0000_0001.MP4");
  expect_plays(card, clips[0]);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// The power key held while the start's text still goes out, with the GPS
// switched on in the preferences: its receiver sets the console's shared
// UART to 9600 baud, and the print daemon (above the key tasks) has seconds
// of text to send. It sleeps while each byte drains, so the key scan below
// it still sees the long press, and the camera powers off cleanly.
TEST(CameraRecRun, PowerKeyHeldWhileASlowConsoleDrainsTheStartsTextPowersOff) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_slowcon_nand.img", {{pref_f::gps_power, 0}});  // GPS on
  const std::string card = fat16_card("recrun_slowcon.img");
  const CameraRun r =
      run_script("3s key 12 hold 2500ms\n60s quit\n", "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "power off")) << r.err;
  expect_in_order(r.out, {"gpio key : (38),key=0xc down", "application id=16 user command 0xFFFE000A",
                          "gpio key : (38),key=0xc up", "======= Power Off =======", "@Shutdown System\r\n"});
  EXPECT_FALSE(has(r.out, "user command 0xFFFE000C")) << "the long press is no short one";
  tsup::expect_fsck_clean(card);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// A time-lapse recording (preference byte 17 at 1) records pictures only:
// the clip the record key leaves has a video stream and no sound stream,
// plays clean and the card checks clean.
TEST(CameraRecRun, TimeLapseRecordingLeavesAClipWithoutSound) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_lapse_nand.img", {{pref_f::time_lapse, 1}});
  const std::string card = fat16_card("recrun_lapse.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n24s key 12 hold 300ms\n30s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"Start dsc recording......", "Stop dsc record ok......"});
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  const rectest::Probe p = rectest::probe(clip);
  EXPECT_GT(p.video, 100);
  EXPECT_EQ(p.audio, -1) << "the time-lapse clip has a sound stream";
  std::remove(clip.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// The decoded pictures' checksums of a file's video, in output order.
std::vector<std::string> picture_sums(const std::string& file) {
  int st = 0;
  const std::string out = tsup::run("ffmpeg -v error -xerror -i " + file + " -map 0:v -f framemd5 - 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::string> sums;
  for (const std::string& l : rectest::lines_of(out))
    if (!l.empty() && l[0] != '#') sums.push_back(l.substr(l.rfind(',') + 1));
  return sums;
}

// At the CAVLC resolution 15 the application switches the software entropy
// coder on; the recorder takes its rings and names them to the DSP, whose
// headers and macroblock records the coder turns into the clip's H.264: the
// clip decodes to exactly the pictures of the DSP's own coder (`dsp
// reference`), frame for frame.
TEST(CameraRecRun, CavlcResolutionClipDecodesToTheDspCodersPictures) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_cavlc_nand.img", {{pref_f::mres, 15}});
  const std::string card = fat16_card("recrun_cavlc.img");
  const std::string ref = temp_path("recrun_cavlc_ref.264");
  const CameraRun r = run_script("11s dsp reference " + ref + "\n12s key 12 hold 300ms\n20s key 12 hold 300ms\n26s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"pjpeg mem base/limit/size ", "header mem base/limit/size ",
                          "========== cavlc encode setup ===========", "Start dsc recording......",
                          "CAVLC ENC I: TIME_AVE= "});
  EXPECT_TRUE(has(r.out, "Stop dsc record ok......"));
  EXPECT_FALSE(has(r.out, "CAVLC ENC ERROR")) << "the coder read the DSP's records";
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  const std::vector<std::string> ours = picture_sums(clip), dsp = picture_sums(ref);
  EXPECT_GT(ours.size(), 150u);
  EXPECT_TRUE(ours == dsp) << ours.size() << " pictures in the clip, " << dsp.size() << " of the DSP's coder";
  std::remove(clip.c_str());
  std::remove(ref.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// The small resolutions record at their catalogue size in both frame
// families: their sensor mode is the CIF read-out, whose own encode window
// is the 720-line one on this core, and the recorder encodes the size the
// application asks with the input instead.
TEST(CameraRecRun, SmallResolutionsRecordAtTheirCatalogueSize) {
  rectest::require_tools();
  struct Case {
    W mres, video_system;
    const char* want;  // ffprobe's width, height
  } cases[] = {
      {15, 0, "320,240"}, {11, 0, "352,240"}, {11, 1, "352,288"}, {15, 1, "320,240"}, {14, 0, "640,480"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "mres " << k.mres << " video_system " << k.video_system);
    const std::string nand =
        flashed_nand("recrun_small_nand.img", {{pref_f::mres, k.mres}, {pref_f::video_system, k.video_system}});
    const std::string card = fat16_card("recrun_small.img");
    const CameraRun r =
        run_script("12s key 12 hold 300ms\n15s key 12 hold 300ms\n17s quit\n", "--nand " + nand + " --direct --card " + card);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> clips = clips_on(card);
    ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
    const std::string clip = rectest::copy_out(card, clips[0].substr(2));
    int st = 0;
    const std::string v = tsup::run(
        "ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " + clip, &st);
    EXPECT_EQ(st, 0) << v;
    EXPECT_EQ(rectest::lines_of(v).at(0), k.want);
    std::remove(clip.c_str());
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// The step of each zoom bar line ("@@curr_step=N,...") from `from` on.
std::vector<int> bar_steps(const std::string& out, std::size_t from) {
  std::vector<int> steps;
  for (std::size_t at = out.find("@@curr_step=", from); at != std::string::npos;
       at = out.find("@@curr_step=", at + 1))
    steps.push_back(std::atoi(out.c_str() + at + 12));
  return steps;
}

// The zoom-in key of the DSC layout (key 0, the up key, remapped to
// 0xfffe0008) zooms while it is held: the bar follows the zoom towards the
// top; its release stops the zoom (the bar's direction turns to 2) and the
// bar goes 5 s later, so no bar line follows the last stopped one.
TEST(CameraRecRun, ZoomKeyZoomsWhileHeldAndTheBarGoesAfterTheRelease) {
  const std::string nand = flashed_nand("recrun_zoom_nand.img");
  const CameraRun r = run_script("12s key 0 hold 1s\n25s quit\n", "--nand " + nand + " --direct");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"---> bootup to app: 16", "user command 0xFFFE0000, rematch to 0xfffe0008",
                          "dzm.direction=0,curapp->id=16", "user command 0xFFFEA000, rematch to 0xfffea008",
                          "dzm.direction=2,curapp->id=16"});
  const std::size_t pressed = r.out.find("rematch to 0xfffe0008");
  const std::size_t released = r.out.find("rematch to 0xfffea008");
  ASSERT_NE(released, std::string::npos);
  // The bar ticks on a running timer, whose phase against the press is the
  // start-up's: its first line finds the zoom at most one tick's steps (about
  // 4) from the bottom, and the steps rise while the key is held.
  const std::vector<int> held = bar_steps(r.out.substr(0, released), pressed);
  ASSERT_GE(held.size(), 3u) << r.out.substr(pressed, 2000);
  EXPECT_LE(held.front(), 4);
  EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
  EXPECT_GT(held.back(), held.front());
  EXPECT_EQ(r.out.find("dzm.direction=0", released), std::string::npos) << "the zoom ran on after the release";
  // 5 s of bar at 250 ms a tick after the release, then none.
  int after = 0;
  for (std::size_t at = r.out.find("@@curr_step", released); at != std::string::npos;
       at = r.out.find("@@curr_step", at + 1))
    ++after;
  EXPECT_GE(after, 15);
  EXPECT_LE(after, 22);
  std::remove(nand.c_str());
}

}  // namespace

namespace {

// The pixels where two pictures' luma differs by more than 24, as a mask,
// and the box around them.
struct Diff {
  std::vector<bool> mask;
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // x1, y1 exclusive
  bool empty() const { return x1 < 0; }
};
Diff luma_diff(const rectest::Picture& a, const rectest::Picture& b) {
  Diff d;
  d.mask.assign(std::size_t(a.w) * a.h, false);
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x)
      if (std::abs(a.luma(x, y) - b.luma(x, y)) > 24) {
        d.mask[std::size_t(y) * a.w + x] = true;
        d.x0 = std::min(d.x0, x), d.y0 = std::min(d.y0, y);
        d.x1 = std::max(d.x1, x + 1), d.y1 = std::max(d.y1, y + 1);
      }
  return d;
}

// The stamp's text colours as luma.
constexpr std::array<int, 2> kText = {58, 192};

// PSNR of the luma of rows [y0, y1) outside the box (grown by 4 pixels).
double psnr_outside(const rectest::Picture& a, const rectest::Picture& b, const Diff& box, int y0, int y1) {
  double se = 0;
  long n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < a.w; ++x) {
      if (x >= box.x0 - 4 && x < box.x1 + 4 && y >= box.y0 - 4 && y < box.y1 + 4) continue;
      const double e = a.luma(x, y) - b.luma(x, y);
      se += e * e, ++n;
    }
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / se);
}

// What a pixel of the stamped picture shows, against the same scene without
// the stamp: one of the text's colours (luma within 2), the scene (within 8
// of it), or neither for sure (0; also where the scene is near a text
// colour).
int pixel_class(int on, int off, const std::array<int, 2>& text) {
  for (int k = 0; k < 2; ++k)
    if (std::abs(off - text[k]) <= 12) return 0;
  for (int k = 0; k < 2; ++k)
    if (std::abs(on - text[k]) <= 2) return k + 1;
  return std::abs(on - off) <= 8 ? 3 : 0;
}

// Of the pixels of columns [from, to), rows [y0, y1) whose class is sure in
// both picture pairs, the share whose class changed.
double class_change(const std::array<const rectest::Picture*, 4>& p, const std::array<int, 2>& text, int from,
                    int to, int y0, int y1) {
  long sure = 0, changed = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = from; x < to; ++x) {
      const int a = pixel_class(p[0]->luma(x, y), p[1]->luma(x, y), text);
      const int b = pixel_class(p[2]->luma(x, y), p[3]->luma(x, y), text);
      if (a == 0 || b == 0) continue;
      ++sure;
      changed += a != b;
    }
  return sure == 0 ? 1.0 : double(changed) / sure;
}

}  // namespace

// The time stamp burns the date and time into the recording: against a run
// without it, the clip's pictures differ only in the line at the lower
// right (the 640-wide encode window's place for it, which the recorder
// accepts), where the text's pixels show its flat colour; the rest of the
// picture is the same. A second later the seconds' digits have changed and
// the date has not. The two runs start recording a few pictures apart: the
// run without the stamp is compared at the picture of the same scene.
TEST(CameraRecRun, TimeStampIsBurnedIntoTheClipAndFollowsTheClock) {
  rectest::require_tools();
  std::array<std::string, 2> clip;  // stamp on, off
  const std::array<W, 2> stamp = {3, 0};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(stamp[k]);
    const std::string nand =
        flashed_nand("recrun_stamp_nand.img", {{pref_f::stamp, stamp[k]}, {pref_f::string_logo, 0}});
    const std::string card = fat16_card("recrun_stamp.img");
    const CameraRun r = run_script("12s key 12 hold 300ms\n20s key 12 hold 300ms\n26s quit\n",
                                   "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "ERR: area[")) << r.out;
    const std::vector<std::string> clips = clips_on(card);
    ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
    clip[k] = rectest::copy_out(card, clips[0].substr(2));
    const std::string kept = temp_path(k == 0 ? "recrun_stamp_on.mp4" : "recrun_stamp_off.mp4");
    ASSERT_EQ(std::rename(clip[k].c_str(), kept.c_str()), 0);
    clip[k] = kept;
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
  const std::vector<rectest::Picture> off = rectest::decode_pictures(clip[1], 40, 70, 640, 480);
  ASSERT_EQ(off.size(), 70u);
  std::array<Diff, 2> d;
  std::array<rectest::Picture, 2> on, offm;
  for (std::size_t t = 0; t < 2; ++t) {
    const int index = t == 0 ? 60 : 90;
    SCOPED_TRACE(index);
    on[t] = rectest::decode_picture(clip[0], index, 640, 480);
    // The same scene: the picture of the other run that matches above the
    // stamp's line.
    const Diff none;
    std::size_t best = 0;
    double best_psnr = 0;
    for (std::size_t i = 0; i < off.size(); ++i) {
      const double p = psnr_outside(on[t], off[i], none, 0, 400);
      if (p > best_psnr) best = i, best_psnr = p;
    }
    offm[t] = off[best];
    EXPECT_GE(best_psnr, 40.0);
    d[t] = luma_diff(on[t], offm[t]);
    ASSERT_FALSE(d[t].empty());
    // One line at the lower right, inside the picture.
    EXPECT_GE(d[t].x0, 320);
    EXPECT_LE(d[t].x1, 640);
    EXPECT_GE(d[t].y0, 400);
    EXPECT_LE(d[t].y1, 480);
    EXPECT_GT(d[t].x1 - d[t].x0, 60);
    // The rest of the picture is the other run's.
    EXPECT_GE(psnr_outside(on[t], offm[t], d[t], 0, 480), 40.0);
    // Where the text covers the scene it shows its colours, flat: the
    // palette's grey 0xed (58, 58, 58) and silver 7 (192, 192, 192) of the
    // stamp's colour pair give luma 58 and 192.
    long covered = 0, flat = 0;
    for (int y = d[t].y0; y < d[t].y1; ++y)
      for (int x = d[t].x0; x < d[t].x1; ++x) {
        if (!d[t].mask[std::size_t(y) * 640 + x]) continue;
        ++covered;
        const int v = on[t].luma(x, y);
        flat += std::abs(v - kText[0]) <= 2 || std::abs(v - kText[1]) <= 2;
      }
    EXPECT_GT(covered, 500);
    EXPECT_GE(flat, covered * 95 / 100) << covered;
  }
  EXPECT_EQ(std::make_pair(d[0].x0, d[0].y0), std::make_pair(d[1].x0, d[1].y0));
  // "dd/mm/yyyy hh:mm:ss": of its 19 character cells only the last (the
  // seconds' ones) changed in the second between.
  const std::array<const rectest::Picture*, 4> pairs = {&on[0], &offm[0], &on[1], &offm[1]};
  const int bw = d[0].x1 - d[0].x0;
  for (int f = 0; f < 19; ++f) {
    const double change =
        class_change(pairs, kText, d[0].x0 + f * bw / 19, d[0].x0 + (f + 1) * bw / 19, d[0].y0, d[0].y1);
    if (f < 18) EXPECT_LT(change, 0.02) << "cell " << f;
    else EXPECT_GT(change, 0.2) << "cell " << f;
  }
  for (const std::string& c : clip) std::remove(c.c_str());
}

namespace {

// What tesseract reads of the stamp's line: the pixels that differ from the
// picture without the stamp and show the glyphs' colour `ink` become black
// on white (the outline colour and the scene are gone), enlarged four times
// and set in a white margin.
std::string read_stamp(const rectest::Picture& on, const Diff& d, int ink, const std::string& name) {
  constexpr int kScale = 4, kPad = 32;
  const int x0 = std::max(d.x0 - 2, 0), y0 = std::max(d.y0 - 2, 0);
  const int w = std::min(d.x1 + 2, on.w) - x0, h = std::min(d.y1 + 2, on.h) - y0;
  const int ow = w * kScale + 2 * kPad, oh = h * kScale + 2 * kPad;
  std::vector<char> px(std::size_t(ow) * oh, char(255));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int sx = x0 + x, sy = y0 + y;
      if (!d.mask[std::size_t(sy) * on.w + sx] || std::abs(on.luma(sx, sy) - ink) > 3) continue;
      for (int dy = 0; dy < kScale; ++dy)
        for (int dx = 0; dx < kScale; ++dx) px[std::size_t(kPad + y * kScale + dy) * ow + kPad + x * kScale + dx] = 0;
    }
  const std::string img = temp_path(name + ".pgm");
  {
    std::ofstream f(img, std::ios::binary);
    f << "P5\n" << ow << " " << oh << "\n255\n";
    f.write(px.data(), std::streamsize(px.size()));
  }
  int st = 0;
  std::string text = tsup::run("OMP_THREAD_LIMIT=1 tesseract " + img +
                                   " - --psm 7 -c 'tessedit_char_whitelist=0123456789/:-. ' 2>&1",
                               &st);
  EXPECT_EQ(st, 0) << "tesseract: " << text;
  std::remove(img.c_str());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// "dd/mm/yyyy hh:mm:ss" of a clock reading in seconds since 1970.
std::string stamp_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> s{};
  std::strftime(s.data(), s.size(), "%d/%m/%Y %H:%M:%S", &tm);
  return s.data();
}

// The creation time in a clip's header, in seconds since 1970 (0 when
// there is none).
std::time_t creation_time(const std::string& clip) {
  const std::string v = rectest::tool("ffprobe -v error -show_entries format_tags=creation_time -of csv=p=0 " + clip);
  std::tm tm{};
  if (std::sscanf(v.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

// Read back: on a 1080-line recording (the stamp's glyphs 27 pixels high)
// of a plain grey wall, the clock set at power-on, tesseract reads from
// the pictures the date exactly and the time the clock had at each picture
// (the clip's start plus the picture's time, within a second), and a second
// later the time one second on. Against the wall (the picture the clip
// shows without the stamp) the stamp's pixels are exactly its line.
TEST(CameraRecRun, TimeStampReadsBackAsTheClockOfEachPicture) {
  rectest::require_tools();
  tsup::require_tool("tesseract");
  constexpr int kW = 1920, kH = 1080, kWall = 128;
  // 2031-11-28 19:47:00 at power-on.
  constexpr std::time_t kClock = 1953661620;
  const std::string nand =
      flashed_nand("recrun_ocr_nand.img", {{pref_f::stamp, 3}, {pref_f::string_logo, 0}, {pref_f::mres, 3}});
  const std::string card = fat16_card("recrun_ocr.img");
  const std::string scene = flat_scene("recrun_ocr_wall.y4m", kWall);
  const CameraRun r = run_script("12s key 12 hold 300ms\n17s key 12 hold 300ms\n21s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --scene " + scene +
                                     " --rtc " + std::to_string(kClock));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  // The clip starts a few seconds after power-on by the clock set then.
  const std::time_t started = creation_time(clip);
  EXPECT_GE(started, kClock + 12);
  EXPECT_LE(started, kClock + 14);
  rectest::Picture wall{kW, kH, std::vector<std::uint8_t>(std::size_t(kW) * kH * 3 / 2, kWall)};
  std::array<std::time_t, 2> seen = {0, 0};  // the clock read at each picture
  for (std::size_t t = 0; t < 2; ++t) {
    const int index = t == 0 ? 45 : 75;
    SCOPED_TRACE(index);
    const rectest::Picture on = rectest::decode_picture(clip, index, kW, kH);
    const Diff d = luma_diff(on, wall);
    ASSERT_FALSE(d.empty());
    EXPECT_GE(d.x0, kW / 2);
    EXPECT_GE(d.y0, kH * 5 / 6);
    EXPECT_GE(psnr_outside(on, wall, d, 0, kH), 40.0);
    const std::string read = read_stamp(on, d, kText[1], "recrun_ocr");
    const std::time_t at = started + std::time_t(index) * 1001 / 30000;
    for (std::time_t c = at - 1; c <= at + 1; ++c)
      if (read == stamp_text(c)) seen[t] = c;
    EXPECT_NE(seen[t], 0) << "read \"" << read << "\", the clock " << stamp_text(at);
  }
  EXPECT_EQ(seen[1], seen[0] + 1);
  for (const std::string& f : {nand, card, scene, clip}) std::remove(f.c_str());
}

// Audit check: the power key held (2500 ms, the power-off) while the repair
// question is up powers the camera off, keeps the unfinished clip, and the
// next start asks again. (The run above presses the key for 300 ms only,
// which is the record key, not the power-off.)
TEST(CameraRecRun, PowerOffWhileTheRepairQuestionIsUpKeepsTheClipAndAsksAgain) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_cutoff_nand.img");
  const std::string card = fat16_card("recrun_cutoff.img");
  const CameraRun cut = record_then_cut(nand, card);
  EXPECT_EQ(cut.status, 0) << cut.err;
  const std::string clip = "::/DCIM/101MEDIA/20130101-0000_0001.MP4";
  ASSERT_EQ(clips_on(card), std::vector<std::string>{clip});
  const CameraRun off = run_script("20s key 12 hold 2500ms\n60s quit\n", "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(has(off.out, "need to recover:D:\\DCIM\\101MEDIA\\20130101-0000_0001.MP4")) << off.out;
  EXPECT_TRUE(has(off.out, "======= Power Off =======")) << off.out;
  EXPECT_TRUE(has(off.err, "power off")) << off.err;
  tsup::expect_fsck_clean(card);
  EXPECT_EQ(clips_on(card).size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const CameraRun again = run_script("30s quit\n", "--nand " + nand + " --direct --card " + card);
  EXPECT_TRUE(has(again.out, "need to recover:D:\\DCIM\\101MEDIA\\20130101-0000_0001.MP4")) << again.out;
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

}  // namespace

namespace {

using namespace camtest;

// A bar-coded scene before the sensor of the whole camera with its own
// preferences (1080p30): the record key pressed at 5 s and 15 s leaves a
// clip whose pictures are the scene's frames in order (their bar codes,
// 0..39 looped, rise by one; the sensor's frame a little longer than the
// DSP's repeats one now and then), and ffmpeg decodes it without a word.
TEST(CameraRecRun, ARecordingWithASceneShowsTheScenesFramesInOrder) {
  // The preferred 1920x1080 30p must select a source the image manager
  // takes (the 1080-line read-out, source 1); a refused one leaves the
  // sensor stopped and the clip full of the board's own pattern, whose bar
  // codes are the run's frame numbers.
  rectest::require_tools();
  tsup::require_tool(tsup::python3());
  const std::string scene = temp_path("recrun_scene.y4m");
  int st = 0;
  std::string said = tsup::run(tsup::python3() + " " + CMAKE_SOURCE_DIR + "/tools/scene_y4m.py " + scene +
                                   " 1920 1080 40 bars 2>&1",
                               &st);
  ASSERT_EQ(st, 0) << said;
  const std::string nand = temp_path("recrun_scene_nand.img");
  std::remove(nand.c_str());
  const CameraRun flashed = run_camera("--nand " + nand + " --flash " + flashing_bin());
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  const std::string card = fat16_card("recrun_scene.img");
  const CameraRun r = run_script("5s key 12 hold 300ms\n15s key 12 hold 300ms\n20s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --scene " + scene);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "select video source error"));
  EXPECT_FALSE(has(r.out, "RECORDER: video source")) << "every source selection taken";
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  const std::string luma = temp_path("recrun_scene.y");
  said = tsup::run("ffmpeg -v error -y -i " + clip + " -vf extractplanes=y -pix_fmt gray -f rawvideo " + luma, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(said, "") << "ffmpeg is not silent";
  const std::string size = tsup::run("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " +
                                     clip);
  const std::size_t comma = size.find(',');
  ASSERT_NE(comma, std::string::npos) << size;
  const std::string codes = tsup::run(tsup::python3() + " " + CMAKE_SOURCE_DIR + "/dsp/tests/tools/barcodes.py " + luma +
                                      " " + size.substr(0, comma) + " " + std::to_string(std::stoi(size.substr(comma + 1))));
  std::vector<long> seen;
  std::istringstream in(codes);
  for (long c; in >> c;) seen.push_back(c);
  ASSERT_GT(seen.size(), 200u);
  int foreign = 0, jumps = 0, repeats = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] >= 40) ++foreign;
    if (i == 0) continue;
    const long step = (seen[i] - seen[i - 1] + 40) % 40;
    if (step > 1) ++jumps;
    if (step == 0) ++repeats;
  }
  EXPECT_EQ(foreign, 0) << "pictures that are no scene frame: " << codes;
  EXPECT_EQ(jumps, 0) << codes;
  EXPECT_LE(repeats, 3) << "repeated scene frames are rare: " << codes;
  // Its samples are length-prefixed NAL units only: the byte stream the
  // Annex B filter makes of them holds every picture the clip holds.
  const std::string annexb = temp_path("recrun_scene.h264");
  said = tsup::run("ffmpeg -v error -y -i " + clip + " -c copy -bsf:v h264_mp4toannexb -f h264 " + annexb + " 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(said, "");
  const auto frames_of = [&](const std::string& f) {
    return tsup::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                     f + " 2>&1");
  };
  const std::string in_clip = frames_of(clip);
  EXPECT_GT(std::atoi(in_clip.c_str()), 200) << in_clip;
  EXPECT_EQ(frames_of(annexb), in_clip);
  for (const std::string& f : {scene, luma, clip, card, nand, annexb}) std::remove(f.c_str());
}

}  // namespace

// On 1080p (mres 3: source 1, sensor mode 0, whose zoom table has rows 0, 1,
// 20 and 40) the zoom-in key after the camera's own start-up zooms: the
// window moves ("3A Disable" after the key), the bar's step leaves 0 while
// the key is held and stays where the release stopped it.
TEST(CameraRecRun, ZoomKeyAfterStartUpMovesTheZoomOnA1080pMode) {
  const std::string nand = flashed_nand("recrun_zoom1080_nand.img", {{pref_f::mres, 3}});
  const CameraRun r = run_script("12s key 0 hold 1s\n16s quit\n", "--nand " + nand + " --direct");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"---> bootup to app: 16", "vlta_img_select_video_source +++ > sensor_init 1",
                          "rematch to 0xfffe0008", "3A Disable", "rematch to 0xfffea008"});
  const std::size_t pressed = r.out.find("rematch to 0xfffe0008"), released = r.out.find("rematch to 0xfffea008");
  ASSERT_NE(pressed, std::string::npos);
  ASSERT_NE(released, std::string::npos);
  const std::vector<int> held = bar_steps(r.out.substr(0, released), pressed);
  ASSERT_FALSE(held.empty());
  EXPECT_GT(held.back(), 0) << "the zoom never left step 0 while the key was held";
  const std::vector<int> after = bar_steps(r.out, released);
  ASSERT_FALSE(after.empty());
  EXPECT_GT(after.back(), 0);
  EXPECT_LE(after.back(), 40);
  std::remove(nand.c_str());
}


namespace {

// A power cut some seconds into a clip keeps that clip on the card for the
// repair offer: the first clip 8 s into the recording (cut at 20 s, before
// the stream's own write-out period of 4 MiB had passed once), and the
// second loop clip about 5 s after the split (cut at 77 s). The next start
// finds the clip its index names ("Ret:0,need to recover"), and YES repairs
// it into a clip that plays.
TEST(CameraRecRun, APowerCutSecondsIntoAClipKeepsItForTheRepair) {
  rectest::require_tools();
  struct Case {
    const char* at;
    std::size_t clips;
    const char* cut_clip;
  } cases[] = {{"20s", 1, "::/DCIM/101MEDIA/20130101-0000_0001.MP4"},
               {"77s", 2, "::/DCIM/101MEDIA/20130101-0001_0002.MP4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const std::string nand = flashed_nand("recrun_early_nand.img");
    const std::string card = fat16_card("recrun_early.img");
    const CameraRun cut = run_script(std::string("12s key 12 hold 300ms\n") + c.at + " card powercut 1\n90s quit\n",
                                     "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(clips_on(card).size(), c.clips) << tsup::mtools("mdir -/ -a ::/", card);
    const CameraRun r = run_script("30s quit\n", "--nand " + nand + " --direct --card " + card);
    EXPECT_TRUE(has(r.out, "Ret:0,need to recover")) << r.out;
    // The question is asked again at this start; YES repairs the clip.
    const CameraRun fixed = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n",
                                       "--nand " + nand + " --direct --card " + card);
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_TRUE(has(fixed.out, "### MV recover finished")) << fixed.out;
    EXPECT_FALSE(has(fixed.out, "### mv recover failed")) << fixed.out;
    tsup::expect_fsck_clean(card);
    EXPECT_EQ(clips_on(card).size(), c.clips) << tsup::mtools("mdir -/ -a ::/", card);
    // The repair keeps the key-frame groups that the index's last snapshot
    // (frame 128, its audio entries up to the 128th frame) and the card
    // both hold: 63 frames, 2.1 s.
    EXPECT_GT(card_clip_seconds(card, c.cut_clip), 2.0);
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

}  // namespace
namespace {

// A power cut 8 s into a recording with GPS on leaves the clip's sentence
// file with the sentences written so far and a card that checks clean, before
// and after the repair: a sentence file's cluster that the clip's write-outs
// put in the file system's tables is not left lost.
TEST(CameraRecRun, APowerCutWithGpsOnKeepsTheSentencesAndACleanCard) {
  rectest::require_tools();
  const std::string played = temp_path("recrun_gpscut_played.nmea");
  ASSERT_NO_FATAL_FAILURE(rectest::write_rmc_file(played, 60));
  const std::string nand = flashed_nand("recrun_gpscut_nand.img", {{pref_f::gps_power, 0}});
  const std::string card = fat16_card("recrun_gpscut.img");
  const CameraRun cut = run_script("1s gps play " + played + "\n12s key 12 hold 300ms\n20s card powercut 1\n40s quit\n",
                                   "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_TRUE(has(cut.err, "power cut")) << cut.err;
  tsup::expect_fsck_clean(card);
  const std::string nmea_path = "/DCIM/101MEDIA/20261213-1415_0001.nmea";
  const std::string nmea = rectest::copy_out(card, nmea_path);
  // One sentence a second of the eight recorded, most of them kept.
  EXPECT_GE(rectest::played_run_count(played, nmea, false), 5) << tsup::mtools("mdir -/ -a ::/", card);
  std::remove(nmea.c_str());
  const CameraRun fixed = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n",
                                     "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_TRUE(has(fixed.out, "### MV recover finished")) << fixed.out;
  tsup::expect_fsck_clean(card);
  EXPECT_GT(card_clip_seconds(card, "::/DCIM/101MEDIA/20261213-1415_0001.MP4"), 2.0);
  for (const std::string& f : {played, card, nand}) std::remove(f.c_str());
}

}  // namespace
namespace {

// A power cut some seconds into a clip recorded at a low bit rate.
// The muxer's index names the clip from its 128th frame (about 4.3 s at
// 30 fps). At 0.3 Mbit/s a whole bank (512 KB) takes some 14 s, so the
// stream must write out its part-filled bank once a second's bytes are in,
// not wait for the bank. Cut 8 s into the clip: the clip is on the card
// and the next start offers its repair ("Ret:0,need to recover"), as at the
// default rate.
TEST(CameraRecRun, APowerCutSecondsIntoALowBitRateClipKeepsItForTheRepair) {
  rectest::require_tools();
  const std::string nand =
      flashed_nand("recrun_lowrate_nand.img", {{pref_f::rc_manual, 1}, {pref_f::rc_bitrate_100k, 3}});
  const std::string card = fat16_card("recrun_lowrate.img");
  const CameraRun cut = run_script("12s key 12 hold 300ms\n20s card powercut 1\n40s quit\n",
                                   "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(clips_on(card).size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const CameraRun r = run_script("30s quit\n", "--nand " + nand + " --direct --card " + card);
  EXPECT_TRUE(has(r.out, "Ret:0,need to recover")) << r.out;
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// Audit: a power cut a second after a loop split (the first one-minute clip
// closed at about 72.5 s) leaves the closed clip whole: its 60 s play, and
// the card checks clean once the next start has dealt with what the cut left.
TEST(CameraRecRun, APowerCutJustAfterALoopSplitLeavesTheClosedClipWhole) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_aftersplit_nand.img");
  const std::string card = fat16_card("recrun_aftersplit.img");
  const CameraRun cut = run_script("12s key 12 hold 300ms\n73.5s card powercut 1\n90s quit\n",
                                   "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_TRUE(has(cut.err, "power cut")) << cut.err;
  const std::string first = "::/DCIM/101MEDIA/20130101-0000_0001.MP4";
  EXPECT_NEAR(card_clip_seconds(card, first), 60.0, 0.1);
  const CameraRun r = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n",
                                 "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "need to recover:D:\\DCIM\\101MEDIA\\20130101-0000_0001.MP4")) << r.out;
  tsup::expect_fsck_clean(card);
  EXPECT_NEAR(card_clip_seconds(card, first), 60.0, 0.1);
  expect_plays(card, first);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}


// Audit: the card stops taking writes 8 s into a recording (every command
// fails from then on: a card gone bad or half out). The stream's write-out or
// write fails; the failure is reported once as a storage error, the
// recording ends back in preview, and the camera still stops when asked.
TEST(CameraRecRun, ACardThatStopsTakingWritesWhileRecordingIsReportedOnceAndEndsTheRecording) {
  rectest::require_tools();
  const std::string nand = flashed_nand("recrun_badcard_nand.img");
  const std::string card = fat16_card("recrun_badcard.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n20s card fault data_crc times 100000000\n35s quit\n",
                                 "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  const bool stream_failed = has(r.out, "VLTA asyncIO: ff_fwrite failed") || has(r.out, "VLTA asyncIO: ff_fsync failed");
  EXPECT_TRUE(stream_failed) << r.out;
  std::size_t reports = 0;
  for (std::size_t at = r.out.find("REC: STORAGE IO ERROR"); at != std::string::npos;
       at = r.out.find("REC: STORAGE IO ERROR", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << r.out;
  // The clip's close may meet the failing card before the stream's report.
  EXPECT_TRUE(has(r.out, "isomux close done")) << r.out;
  EXPECT_TRUE(has(r.out, "!!! MMGR TASK: Error 81")) << r.out;
  expect_in_order(r.out, {"REC: STORAGE IO ERROR", "rec_dsc preview"});
  std::remove(card.c_str());
  std::remove(nand.c_str());
}


// A power cut while the stop closes the clip (the stop key 8 s into the
// recording), at the first, second, third and fifth of the close's card
// writes after the data it flushes (the header and its last block, the FAT
// sector of its cluster, its second copy, the directory entry), found in a
// traced run without a cut (runs are alike). The next
// start offers the repair ("Ret:0") and YES leaves a clip that plays with all
// but the last second, on a card that fsck.fat finds clean (clusters a cut
// leaves in no file go back to the free space at the repair's first write).
TEST(CameraRecRun, APowerCutDuringTheCloseOfAClipLeavesAPlayableClipOnACleanCard) {
  rectest::require_tools();
  const std::string record = "12s key 12 hold 300ms\n20s key 12 hold 300ms\n";
  std::vector<double> writes;
  {
    const std::string nand = default_nand("recrun_closecut_nand.img");
    const std::string card = fat16_card("recrun_closecut.img");
    const std::string trace = temp_path("recrun_closecut_trace.txt");
    tsup::remove_after_test(trace);
    const CameraRun ref = run_script(record + "24s quit\n", "--nand " + nand + " --direct --card " + card +
                                                                  " --mic tone:1000 --trace device --trace-file " + trace);
    ASSERT_EQ(ref.status, 0) << ref.err;
    writes = rectest::close_writes(tsup::read_text(trace), ref.out);
    ASSERT_GE(writes.size(), 5u) << ref.out;
    ASSERT_GT(writes[0], 20.0) << ref.out;
  }
  for (const std::size_t write : {1, 2, 3, 5}) {
    char when[32];
    std::snprintf(when, sizeof when, "%.6fs", writes[write - 1]);
    SCOPED_TRACE("card write " + std::to_string(write) + " of the close, at " + when);
    const std::string nand = default_nand("recrun_closecut_nand.img");
    const std::string card = fat16_card("recrun_closecut.img");
    const CameraRun cut = run_script(record + when + " card powercut 1\n40s quit\n",
                                     "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_TRUE(has(cut.err, "power cut")) << cut.err;
    const std::string clip = "::/DCIM/101MEDIA/20130101-0000_0001.MP4";
    const CameraRun r = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n",
                                   "--nand " + nand + " --direct --card " + card);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Ret:0,need to recover:D:\\DCIM\\101MEDIA\\20130101-0000_0001.MP4")) << r.out;
    EXPECT_TRUE(has(r.out, "### MV recover finished")) << r.out;
    EXPECT_FALSE(has(r.out, "### mv recover failed")) << r.out;
    tsup::expect_fsck_clean(card);
    ASSERT_EQ(clips_on(card), std::vector<std::string>{clip}) << tsup::mtools("mdir -/ -a ::/", card);
    const std::string file = rectest::copy_out(card, clip.substr(2));
    int st = 0;
    const std::string said = tsup::run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    EXPECT_EQ(said, "");
    // The close's snapshot counts every frame: all but the last second stays.
    EXPECT_GT(card_clip_seconds(card, clip), 8.0 - 1.5);
    std::remove(file.c_str());
    std::remove(card.c_str());
    std::remove(nand.c_str());
    if (HasFailure()) break;
  }
}

}  // namespace
