// Transport-stream recordings on the board program: the boot options
// 3lapp=dcf_ts_ac3, dcf_ts_aac and dcf_ts_lpcm make the recorder write .TS
// clips, which ffprobe, ffmpeg, tshark and tools/ts_check.py read.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "camera_prefs.h"
#include "camera_run.h"
#include "clip_check.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

std::string flashed_nand(const std::string& name) {
  const std::string nand = default_nand(name);
  save_prefs(nand, {{pref_f::mres, 10}});
  return nand;
}

std::vector<std::string> ts_clips(const std::string& card) { return rectest::card_files(card, ".TS"); }

// The project's reader of AVCHD database files over one file: its fields,
// a line each; *status is its exit status.
std::string avchd_read(const std::string& file, int* status) {
  return tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/tools/avchd_reader.py " + file + " 2>&1",
                   status);
}

// ffprobe's streams of a clip (program streams left out); ffmpeg decodes it
// without a word.
std::string describe(const std::string& clip) {
  int st = 0;
  std::string out = tsup::run("ffprobe -v error -show_entries "
                              "stream=codec_name,width,height,avg_frame_rate,sample_rate,channels "
                              "-of csv=p=0 " + clip + " 2>&1",
                              &st);
  EXPECT_EQ(st, 0) << out;
  // The program lists its streams first, then the file does: keep one list.
  std::istringstream in(out);
  std::string line, kept;
  std::vector<std::string> lines;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  for (std::size_t i = lines.size() / 2; i < lines.size(); ++i) kept += lines[i] + "\n";
  const std::string err = tsup::run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  return kept;
}

// tools/avchd_thumbs.py over a copied AVCHD tree: THUMB.TID's entries and
// THUMB.TDT's blocks, a line each, each picture written beside them.
std::string avchd_thumbs(const std::string& tree, int* status) {
  return tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/tools/avchd_thumbs.py " + tree +
                       "/AVCHD/AVCHDTN/THUMB.TID " + tree + "/AVCHD/AVCHDTN/THUMB.TDT " + tree + " 2>&1",
                   status);
}

double seconds_of(const std::string& clip, const char* stream) {
  int st = 0;
  const std::string d = tsup::run(std::string("ffprobe -v error -select_streams ") + stream +
                                      " -show_entries stream=duration -of csv=p=0 " + clip,
                                  &st);
  EXPECT_EQ(st, 0) << d;
  return std::atof(d.c_str());
}

// The record key at 12 s and 42 s with dcf_ts_aac, dcf_ts_ac3 and
// dcf_ts_lpcm: one .TS clip in DCIM/101MEDIA, 640x480 H.264 at 29.97 with
// 48 kHz stereo sound (AAC; AC-3 beside the record key's beep; LPCM in
// 240-sample frames), 30 s long,
// both streams ending within a frame of each other, the microphone's tone
// in its sound, tables with good CRCs and no continuity drop, the checker's
// layout; the card checks clean.
TEST(CameraTsRun, DcfTsRecordsATransportStreamThatPlaysWithItsSound) {
  rectest::require_tools();
  tsup::require_tool("tshark");
  // The checker's audio buffer model is the one the muxer keeps for the
  // codec: AC-3 18640 bytes leaking at 2 Mbit/s, LPCM 536832 at 18 Mbit/s.
  struct Case {
    const char* option;
    const char* said;
    const char* audio;
    const char* model;
  };
  for (const Case& c : {Case{"dcf_ts_aac", "AAC", "aac,48000,2,0/0", ""},
                        Case{"dcf_ts_ac3", "AC3", "ac3,48000,2,0/0", " --audio-eb 18640 --audio-leak 2000000"},
                        Case{"dcf_ts_lpcm", "PCM", "pcm_bluray,48000,2,0/0", " --audio-eb 536832 --audio-leak 18000000"}}) {
    SCOPED_TRACE(c.option);
    const std::string nand = flashed_nand(std::string("tsrun_") + c.option + "_nand.img");
    const std::string card = fat16_card(std::string("tsrun_") + c.option + ".img");
    const std::string boot = std::string("--bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=") +
                             c.option + " 3lapp=dcf_type9\"";
    const CameraRun r = run_script("12s key 12 hold 300ms\n42s key 12 hold 300ms\n48s quit\n",
                                   "--nand " + nand + " --direct " + boot + " --card " + card + " --mic tone:1000");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "not built")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("DemoApp DCF format set to TS, audio CODEC set to ") + c.said))
        << r.out.substr(0, 6000);
    tsup::expect_fsck_clean(card);
    const std::vector<std::string> clips = ts_clips(card);
    ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
    EXPECT_EQ(clips[0].compare(0, 17, "::/DCIM/101MEDIA/"), 0) << clips[0];
    const std::string clip = rectest::copy_out(card, clips[0].substr(2));
    EXPECT_EQ(describe(clip), std::string("h264,640,480,30000/1001\n") + c.audio + "\n");
    const double v = seconds_of(clip, "v"), a = seconds_of(clip, "a");
    EXPECT_NEAR(v, 30.0, 0.25);
    EXPECT_NEAR(a, v, 1001.0 / 30000.0 + 0.04);
    rectest::expect_tone(clip, 1000);
    int st = 0;
    const std::string chk = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) +
                                          "/tools/ts_check.py --no-tb" + c.model + " " + clip + " 2>&1",
                                      &st);
    EXPECT_EQ(st, 0) << chk;
    const std::string tk = tsup::run("tshark -r " + clip + " -o mpeg_sect.verify_crc:TRUE -Y \"mpeg_pat || mpeg_pmt\" "
                                     "-T fields -e mpeg_sect.crc.status 2>/dev/null");
    EXPECT_EQ(tk.find("\n2"), std::string::npos);
    EXPECT_EQ(tk.find("\n0"), std::string::npos);
    EXPECT_NE(tk.find("\n1"), std::string::npos) << tk.substr(0, 300);
    std::string drops = tsup::run("tshark -r " + clip + " -Y mp2t.cc.drop 2>/dev/null");
    if (drops.rfind("Running as user", 0) == 0) drops.erase(0, drops.find('\n') + 1);
    EXPECT_EQ(drops, "");
    std::remove(clip.c_str());
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// With the boot option thm_mode=auto a DCF recording's stop leaves its
// thumbnail beside it: a .THM of the clip's name, a 160x120 JPEG that
// ffprobe and exiftool read; the card checks clean.
TEST(CameraTsRun, DcfThumbnailModeAutoLeavesATHMBesideTheClip) {
  rectest::require_tools();
  tsup::require_tool("exiftool");
  const std::string nand = flashed_nand("tsrun_thm_nand.img");
  const std::string card = fat16_card("tsrun_thm.img");
  const std::string boot = "--bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_ts_aac "
                           "3lapp=dcf_type9 thm_mode=auto\"";
  const CameraRun r = run_script("12s key 12 hold 300ms\n20s key 12 hold 300ms\n25s quit\n",
                                 "--nand " + nand + " --direct " + boot + " --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "==> REC THM on, get mpl normal recorder")) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = ts_clips(card), thms = rectest::card_files(card, ".THM");
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  ASSERT_EQ(thms.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  EXPECT_EQ(thms[0].substr(0, thms[0].size() - 4), clips[0].substr(0, clips[0].size() - 3));
  const std::string thm = rectest::copy_out(card, thms[0].substr(2));
  int st = 0;
  const std::string probe =
      tsup::run("ffprobe -v error -f image2 -show_entries stream=codec_name,width,height -of csv=p=0 " + thm + " 2>&1", &st);
  EXPECT_EQ(st, 0) << probe;
  EXPECT_EQ(probe, "mjpeg,160,120\n");
  EXPECT_EQ(tsup::run("exiftool -s -s -s -FileType -MIMEType -ImageSize " + thm + " 2>&1"), "THM\nimage/jpeg\n160x120\n");
  std::remove(thm.c_str());
}

// 150 s of loop recording with one-minute clips in TS: three .TS clips,
// 60 s, 60 s and the rest, each ending at an IDR picture; the arrival clock
// goes on from clip to clip (each clip's first PCR after the last one's
// last); every clip decodes without a word and passes the checker.
TEST(CameraTsRun, LoopRecordingLeavesOneMinuteTsClipsWithTheClockGoingOn) {
  rectest::require_tools();
  const std::string nand = flashed_nand("tsrun_loop_nand.img");
  const std::string card = fat16_card("tsrun_loop.img");
  const std::string boot = "--bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_ts_aac "
                           "3lapp=dcf_type9\"";
  const CameraRun r = run_script("12s key 12 hold 300ms\n162s key 12 hold 300ms\n168s quit\n",
                                 "--nand " + nand + " --direct " + boot + " --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = ts_clips(card);
  ASSERT_EQ(clips.size(), 3u) << tsup::mtools("mdir -/ -a ::/", card);
  std::vector<double> seconds;
  long long last_pcr = -1;
  for (const std::string& c : clips) {
    SCOPED_TRACE(c);
    const std::string clip = rectest::copy_out(card, c.substr(2));
    EXPECT_EQ(describe(clip), "h264,640,480,30000/1001\naac,48000,2,0/0\n");
    seconds.push_back(seconds_of(clip, "v"));
    int st = 0;
    const std::string chk = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) +
                                          "/tools/ts_check.py --no-tb " + clip + " 2>&1",
                                      &st);
    EXPECT_EQ(st, 0) << chk;
    const std::size_t a = chk.find("pcr_first="), b = chk.find("pcr_last=");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    const long long first = std::atoll(chk.c_str() + a + 10), last = std::atoll(chk.c_str() + b + 9);
    EXPECT_GT(first, last_pcr);
    last_pcr = last;
    std::remove(clip.c_str());
  }
  EXPECT_NEAR(seconds[0], 60.0, 0.6);
  EXPECT_NEAR(seconds[1], 60.0, 0.6);
  EXPECT_NEAR(seconds[0] + seconds[1] + seconds[2], 150.0, 1.0);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// The record key at 12 s and 27 s with 3lapp=avchd and avchd_aac, avchd_ac3
// or avchd_lpcm: the card's AVCHD tree gets STREAM/00000.MTS, 15 s of
// 640x480 H.264 with AAC, AC-3 (beside the record key's beep) or LPCM in
// 192-byte source
// packets (whole units of 32), and CLIPINF/00000.CPI, whose packet count,
// sound coding and span are the clip's; the side file is gone; the card
// checks clean.
TEST(CameraTsRun, AvchdRecordsAClipWithItsClipInformation) {
  rectest::require_tools();
  struct Case {
    const char* option;
    const char* said;
    const char* audio;
    const char* coding;
    const char* model;  // the muxer's audio buffer, as in the TS run
    const char* streams;  // what the playlist item declares
  };
  for (const Case& k : {Case{"avchd_aac", "AAC", "aac,48000,2,0/0", "0xf", "", "video=1 audio=0 pg=0 ig=0"},
                        Case{"avchd_ac3", "AC3", "ac3,48000,2,0/0", "0x81", " --audio-eb 18640 --audio-leak 2000000",
                                  "video=1 audio=1 pg=0 ig=0"},
                        Case{"avchd_lpcm", "LPCM", "pcm_bluray,48000,2,0/0", "0x80",
                             " --audio-eb 536832 --audio-leak 18000000", "video=1 audio=1 pg=0 ig=0"}}) {
    SCOPED_TRACE(k.option);
    const std::string nand = flashed_nand(std::string("tsrun_") + k.option + "_nand.img");
    const std::string card = fat16_card(std::string("tsrun_") + k.option + ".img");
    const std::string boot = std::string("--bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type "
                                         "3lapp=avchd 3lapp=") + k.option + "\"";
    const CameraRun r = run_script("12s key 12 hold 300ms\n27s key 12 hold 300ms\n33s quit\n",
                                   "--nand " + nand + " --direct " + boot + " --card " + card + " --mic tone:1000");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "not built")) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
    EXPECT_TRUE(has(r.out, std::string("DemoApp AVCHD audio CODEC set to ") + k.said));
    // 640 is none of the clip information's four widths.
    EXPECT_TRUE(has(r.out, "out of define width. Pls tell me"));
    tsup::expect_fsck_clean(card);
    const std::string listing = tsup::mtools("mdir -/ -b -a ::/PRIVATE/AVCHD", card);
    EXPECT_TRUE(has(listing, "BDMV/STREAM/00000.MTS")) << listing << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
    EXPECT_TRUE(has(listing, "BDMV/CLIPINF/00000.CPI")) << listing;
    EXPECT_FALSE(has(listing, ".IDX")) << listing;
    const std::string clip = rectest::copy_out(card, "/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS");
    const std::string cpi = rectest::copy_out(card, "/PRIVATE/AVCHD/BDMV/CLIPINF/00000.CPI");
    EXPECT_EQ(describe(clip), std::string("h264,640,480,30000/1001\n") + k.audio + "\n");
    const double v = seconds_of(clip, "v"), a = seconds_of(clip, "a");
    EXPECT_NEAR(v, 15.0, 0.25);
    EXPECT_NEAR(a, v, 1001.0 / 30000.0 + 0.04);
    rectest::expect_tone(clip, 1000);
    int st = 0;
    const std::string chk = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) +
                                          "/tools/ts_check.py --m2ts --no-tb" + k.model + " " + clip + " 2>&1",
                                      &st);
    EXPECT_EQ(st, 0) << chk;
    const std::string rd = avchd_read(cpi, &st);
    EXPECT_EQ(st, 0) << rd;
    std::FILE* f = std::fopen(clip.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    EXPECT_EQ(size % 6144, 0);
    EXPECT_TRUE(has(rd, "num_source_packets=" + std::to_string(size / 192) + "\n")) << rd;
    EXPECT_TRUE(has(rd, std::string("stream.1.coding_type=") + k.coding + "\n")) << rd;
    EXPECT_TRUE(has(rd, "ext.0.size_code=0\n")) << rd;
    EXPECT_TRUE(has(rd, "ext.0.level=30\n")) << rd;
    // The span of the clip's pictures, in 45 kHz ticks.
    const std::size_t s0 = rd.find("stc.0.start="), s1 = rd.find("stc.0.end=");
    ASSERT_NE(s0, std::string::npos);
    ASSERT_NE(s1, std::string::npos);
    const long long in = std::atoll(rd.c_str() + s0 + 12), out = std::atoll(rd.c_str() + s1 + 10);
    EXPECT_NEAR((out - in) / 45000.0, v, 0.1);
    // The clip entered the database: playlist 00000 plays it from its clip
    // information's span, one chapter at its start; the index has its title.
    EXPECT_TRUE(has(listing, "BDMV/PLAYLIST/00000.MPL")) << listing << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
    const std::string tree = tsup::temp_path(std::string("tsrun_") + k.option + "_tree");
    tsup::run("rm -rf " + tree + " && mkdir -p " + tree);
    tsup::mtools("mcopy -s -n ::/PRIVATE/AVCHD " + tree + "/", card);
    const std::string mpl = avchd_read(tree + "/AVCHD/BDMV/PLAYLIST/00000.MPL", &st);
    EXPECT_EQ(st, 0) << mpl;
    EXPECT_TRUE(has(mpl, "playlist.items=1\n")) << mpl;
    EXPECT_TRUE(has(mpl, "item0.clip=00000\n")) << mpl;
    EXPECT_TRUE(has(mpl, "item0.cc=1\n")) << mpl;
    EXPECT_TRUE(has(mpl, "item0.in=" + std::to_string(in) + "\n")) << mpl;
    EXPECT_TRUE(has(mpl, "item0.out=" + std::to_string(out) + "\n")) << mpl;
    EXPECT_TRUE(has(mpl, "marks.count=1\n")) << mpl;
    EXPECT_TRUE(has(mpl, "mark0.time=" + std::to_string(in) + "\n")) << mpl;
    // AAC has no playlist coding: its item declares the picture only.
    EXPECT_TRUE(has(mpl, std::string("item0.streams=") + k.streams + "\n")) << mpl;
    const std::string idx = avchd_read(tree + "/AVCHD/BDMV/INDEX.BDM", &st);
    EXPECT_EQ(st, 0) << idx;
    EXPECT_TRUE(has(idx, "index.titles=1\n")) << idx;
    const std::string bd = tsup::run("bd_list_titles -a " + tree + "/AVCHD 2>&1");
    EXPECT_TRUE(has(bd, "chapters:   1 angles:  1 clips:   1 (playlist: 00000.mpls) V:1")) << bd;
    EXPECT_TRUE(has(r.out, "avchd: clip entered, database write 0"));
    tsup::run("rm -rf " + tree);
    std::remove(clip.c_str());
    std::remove(cpi.c_str());
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}


// Two boots of an AVCHD camera, a recording in each: the second boot's scan
// loads the first playlist from the card and the new clip joins it, so the
// card holds one playlist of two recordings, two chapters, each clip at its
// own clip information's span, which libbluray lists as one title; each
// chapter names its recording's thumbnail, a picture in THUMB.TDT.
TEST(CameraTsRun, AvchdRecordingOfASecondBootJoinsTheDatabase) {
  rectest::require_tools();
  tsup::require_tool("exiftool");
  const std::string nand = flashed_nand("tsrun_avchd2_nand.img");
  const std::string card = fat16_card("tsrun_avchd2.img");
  const std::string args = "--nand " + nand + " --direct --bootopt \"mmc8=disable prf2=mixedvol 320x240=enable "
                           "3lapp=dsc_type 3lapp=avchd 3lapp=avchd_aac\" --card " + card + " --mic tone:1000";
  const CameraRun r1 = run_script("12s key 12 hold 300ms\n20s key 12 hold 300ms\n25s quit\n", args);
  EXPECT_EQ(r1.status, 0) << r1.err;
  const CameraRun r2 = run_script("12s key 12 hold 300ms\n22s key 12 hold 300ms\n27s quit\n", args);
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_TRUE(has(r2.out, "avchd: clip entered, database write 0")) << r2.out.substr(r2.out.size() > 6000 ? r2.out.size() - 6000 : 0);
  tsup::expect_fsck_clean(card);
  const std::string tree = tsup::temp_path("tsrun_avchd2_tree");
  tsup::run("rm -rf " + tree + " && mkdir -p " + tree);
  tsup::mtools("mcopy -s -n ::/PRIVATE/AVCHD " + tree + "/", card);
  const std::string listing = tsup::run("ls -R " + tree);
  EXPECT_FALSE(has(listing, "00001.MPL")) << listing;
  int st = 0;
  const std::string mpl = avchd_read(tree + "/AVCHD/BDMV/PLAYLIST/00000.MPL", &st);
  EXPECT_EQ(st, 0) << mpl;
  EXPECT_TRUE(has(mpl, "playlist.items=2\n")) << mpl;
  EXPECT_TRUE(has(mpl, "item0.clip=00000\n")) << mpl;
  EXPECT_TRUE(has(mpl, "item1.clip=00001\n")) << mpl;
  EXPECT_TRUE(has(mpl, "item1.cc=1\n")) << mpl;
  EXPECT_TRUE(has(mpl, "marks.count=2\n")) << mpl;
  EXPECT_TRUE(has(mpl, "mark1.item=1\n")) << mpl;
  // Each item spans its clip information's pictures.
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::string cpi = avchd_read(tree + "/AVCHD/BDMV/CLIPINF/0000" + std::to_string(k) + ".CPI", &st);
    EXPECT_EQ(st, 0) << cpi;
    const std::size_t s0 = cpi.find("stc.0.start="), s1 = cpi.find("stc.0.end=");
    ASSERT_NE(s0, std::string::npos);
    ASSERT_NE(s1, std::string::npos);
    const std::string item = "item" + std::to_string(k);
    EXPECT_TRUE(has(mpl, item + ".in=" + std::to_string(std::atoll(cpi.c_str() + s0 + 12)) + "\n")) << mpl;
    EXPECT_TRUE(has(mpl, item + ".out=" + std::to_string(std::atoll(cpi.c_str() + s1 + 10)) + "\n")) << mpl;
  }
  const std::string idx = avchd_read(tree + "/AVCHD/BDMV/INDEX.BDM", &st);
  EXPECT_EQ(st, 0) << idx;
  EXPECT_TRUE(has(idx, "index.titles=1\n")) << idx;
  const std::string bd = tsup::run("bd_list_titles -a " + tree + "/AVCHD 2>&1");
  EXPECT_TRUE(has(bd, "chapters:   2 angles:  1 clips:   2 (playlist: 00000.mpls)")) << bd;
  // Each recording's stop left its thumbnail: a block of THUMB.TDT each,
  // entered in THUMB.TID under the number its chapter mark names, a JPEG
  // picture that decodes.
  for (const CameraRun* r : {&r1, &r2}) EXPECT_TRUE(has(r->out, "==> REC THM on, get mpl normal recorder"));
  EXPECT_TRUE(has(r2.out, "avchd: thumbnail 1 entered, database write 0")) << r2.out.substr(r2.out.size() > 6000 ? r2.out.size() - 6000 : 0);
  const std::string thumbs = avchd_thumbs(tree, &st);
  EXPECT_EQ(st, 0) << thumbs;
  EXPECT_TRUE(has(thumbs, "tid.count=2\ntid.next=2\n")) << thumbs;
  EXPECT_TRUE(has(thumbs, "tdt.blocks=2\n")) << thumbs << r1.out.substr(r1.out.size() > 8000 ? r1.out.size() - 8000 : 0);
  EXPECT_TRUE(has(thumbs, "tn0=number=0 key=0 bytes=")) << thumbs;
  EXPECT_TRUE(has(thumbs, "tn1=number=1 key=1 bytes=")) << thumbs;
  EXPECT_TRUE(has(mpl, "plex0.emark0.thumb=0x0000\n")) << mpl;
  EXPECT_TRUE(has(mpl, "plex0.emark1.thumb=0x0001\n")) << mpl;
  // The clip information declares the display's 16:9 (aspect code 3) for
  // the 640 x 480 pictures, so its blocks hold 416 x 240 pictures.
  const std::string cpi0 = avchd_read(tree + "/AVCHD/BDMV/CLIPINF/00000.CPI", &st);
  EXPECT_TRUE(has(cpi0, "stream.0.coding_type=0x1b\n")) << cpi0;
  EXPECT_TRUE(has(cpi0, "stream.0.aspect=0x3")) << cpi0;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::string jpg = tree + "/thumb" + std::to_string(k) + ".jpg";
    const std::string probe =
        tsup::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + jpg + " 2>&1", &st);
    EXPECT_EQ(st, 0) << probe;
    EXPECT_EQ(probe, "mjpeg,416,240\n");
    EXPECT_EQ(tsup::run("ffmpeg -v error -xerror -i " + jpg + " -f null - 2>&1", &st), "");
    EXPECT_EQ(st, 0);
    const std::string exif = tsup::run("exiftool -s -s -s -FileType -ImageSize " + jpg + " 2>&1", &st);
    EXPECT_EQ(exif, "JPEG\n416x240\n");
    const long long bytes = std::atoll(thumbs.c_str() + thumbs.find("tn" + std::to_string(k) + "=") + 25);
    EXPECT_GT(bytes, 0) << thumbs;
    EXPECT_LE(bytes, 16000) << thumbs;
  }
  tsup::run("rm -rf " + tree);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// A scene of fine detail codes a thumbnail too big for its 16000-byte
// block at the AVCHD quality (55): the recorder codes the same preview
// again at lower qualities until it fits, so the recording still has its
// thumbnail, a whole picture that decodes and that the database names.
TEST(CameraTsRun, AvchdThumbnailOfADetailedSceneIsCodedAgainUntilItFitsItsBlock) {
  rectest::require_tools();
  tsup::require_tool("exiftool");
  const std::string scene = tsup::temp_path("tsrun_noise.y4m");
  int st = 0;
  const std::string made = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/tools/scene_y4m.py " +
                                         scene + " 640 480 2 noise 2 2>&1",
                                     &st);
  ASSERT_EQ(st, 0) << made;
  const std::string nand = flashed_nand("tsrun_avchd_noise_nand.img");
  const std::string card = fat16_card("tsrun_avchd_noise.img");
  const CameraRun r = run_script("12s key 12 hold 300ms\n20s key 12 hold 300ms\n25s quit\n",
                                 "--nand " + nand + " --direct --bootopt \"mmc8=disable prf2=mixedvol 320x240=enable "
                                 "3lapp=dsc_type 3lapp=avchd 3lapp=avchd_aac\" --card " + card + " --scene " + scene);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string tail = r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  EXPECT_TRUE(has(r.out, "avchdthmmux_process(): thumbnail of ")) << tail;
  EXPECT_TRUE(has(r.out, "RECORDER: the thumbnail does not fit its block, coded again at quality 40")) << tail;
  EXPECT_TRUE(has(r.out, "avchd: thumbnail 0 entered, database write 0")) << tail;
  tsup::expect_fsck_clean(card);
  const std::string tree = tsup::temp_path("tsrun_avchd_noise_tree");
  tsup::run("rm -rf " + tree + " && mkdir -p " + tree);
  tsup::mtools("mcopy -s -n ::/PRIVATE/AVCHD " + tree + "/", card);
  const std::string thumbs = avchd_thumbs(tree, &st);
  EXPECT_EQ(st, 0) << thumbs;
  EXPECT_TRUE(has(thumbs, "tid.count=1\n")) << thumbs;
  EXPECT_TRUE(has(thumbs, "tdt.blocks=1\n")) << thumbs;
  const std::size_t at = thumbs.find("tn0=number=0 key=0 bytes=");
  ASSERT_NE(at, std::string::npos) << thumbs;
  const long long bytes = std::atoll(thumbs.c_str() + at + 25);
  EXPECT_GT(bytes, 0) << thumbs;
  EXPECT_LE(bytes, 16000) << thumbs;
  const std::string mpl = avchd_read(tree + "/AVCHD/BDMV/PLAYLIST/00000.MPL", &st);
  EXPECT_TRUE(has(mpl, "plex0.emark0.thumb=0x0000\n")) << mpl;
  const std::string jpg = tree + "/thumb0.jpg";
  EXPECT_EQ(tsup::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + jpg + " 2>&1", &st),
            "mjpeg,416,240\n");
  EXPECT_EQ(tsup::run("ffmpeg -v error -xerror -i " + jpg + " -f null - 2>&1", &st), "");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(tsup::run("exiftool -s -s -s -FileType -ImageSize " + jpg + " 2>&1", &st), "JPEG\n416x240\n");
  tsup::run("rm -rf " + tree);
  for (const std::string& f : {scene, card, nand}) std::remove(f.c_str());
}

// The bytes of a file copied off a card image.
std::vector<unsigned char> bytes_of(const std::string& path) {
  std::vector<unsigned char> v;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return v;
  unsigned char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

long long field(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\n" + key + "=");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size() + 2);
}

// A power cut 7, 13 or 19 s into an AVCHD recording leaves the clip with a
// torn end, no clip information and the side file; the next start offers
// the repair and YES makes the clip whole: it is the cut recording up to
// the start of its newest I picture on the card (a picture start of the
// video PID there), then the end of the video sequence in a packet whose
// counter follows the last video packet's, then null packets to a whole
// unit of 32, a packet period apart; the clip information counts its
// packets, spans its pictures and its last entry point is the last I
// picture kept; ffmpeg decodes it without a word, ts_check passes, the
// playlist plays it over that span and the card checks clean.
// A recording cut by `event` (a script line after the record key at 12 s)
// is repaired at the next start as described above; the repairing run's
// console into *console.
void cut_then_repair(const std::string& event, const char* said, std::string* console = nullptr) {
  {
    const std::string nand = flashed_nand("tsrun_avchdcut_nand.img");
    const std::string card = fat16_card("tsrun_avchdcut.img");
    const std::string boot = "--direct --bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type "
                             "3lapp=avchd 3lapp=avchd_ac3\" --card " + card + " --mic tone:1000";
    const CameraRun cut = run_script("12s key 12 hold 300ms\n" + event + "\n40s quit\n", "--nand " + nand + " " + boot);
    EXPECT_EQ(cut.status, 0) << cut.err;
    if (said != nullptr) {
      EXPECT_TRUE(has(cut.err, said)) << cut.err;
    }
    const std::string before = tsup::mtools("mdir -/ -b -a ::/PRIVATE/AVCHD", card);
    ASSERT_TRUE(has(before, "BDMV/STREAM/00000.MTS")) << before;
    EXPECT_FALSE(has(before, "CLIPINF/00000.CPI")) << before;
    const std::string torn_path = rectest::copy_out(card, "/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS");
    const std::vector<unsigned char> torn = bytes_of(torn_path);
    std::remove(torn_path.c_str());
    const CameraRun r = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n",
                                   "--nand " + nand + " " + boot);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Ret:0,need to recover:")) << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
    EXPECT_TRUE(has(r.out, "### MV recover finished")) << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
    EXPECT_FALSE(has(r.out, "### mv recover failed"));
    tsup::expect_fsck_clean(card);
    const std::string listing = tsup::mtools("mdir -/ -b -a ::/PRIVATE/AVCHD", card);
    EXPECT_TRUE(has(listing, "BDMV/CLIPINF/00000.CPI")) << listing;
    EXPECT_FALSE(has(listing, "0000A.MTS")) << listing;
    const std::string clip = rectest::copy_out(card, "/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS");
    const std::string cpi = rectest::copy_out(card, "/PRIVATE/AVCHD/BDMV/CLIPINF/00000.CPI");
    const std::vector<unsigned char> b = bytes_of(clip);
    ASSERT_GT(b.size(), 6144u * 10);
    EXPECT_EQ(b.size() % 6144, 0u);
    ASSERT_LT(b.size(), torn.size() + 6144);
    // The end: null packets back to the end-of-sequence packet.
    std::size_t end = b.size() / 192 - 1;
    while (end > 0 && ((b[end * 192 + 5] & 0x1f) << 8 | b[end * 192 + 6]) == 0x1fff) --end;
    const unsigned char* e = b.data() + end * 192 + 4;
    ASSERT_EQ(e[0], 0x47);
    EXPECT_EQ((e[1] & 0x1f) << 8 | e[2], 0x1011);
    EXPECT_EQ(e[4], 0xb2);
    EXPECT_EQ(std::vector<unsigned char>(e + 183, e + 188), (std::vector<unsigned char>{0, 0, 0, 1, 0x0a}));
    // Kept as recorded up to there, but for the sound's last PES packet
    // when the cut left it short: null packets in its packets' places, so
    // no decoder meets a broken frame. Where the cut fell, the recording
    // had the first packet of a picture.
    const auto pid = [](const unsigned char* p) { return (p[5] & 0x1f) << 8 | p[6]; };
    std::size_t nulled = 0, first_nulled = end;
    for (std::size_t k = 0; k < end; ++k) {
      const unsigned char *now = b.data() + k * 192, *was = torn.data() + k * 192;
      if (std::equal(now, now + 192, was)) continue;
      ++nulled;
      first_nulled = std::min(first_nulled, k);
      EXPECT_EQ(pid(now), 0x1fff) << k;
      EXPECT_EQ(pid(was), 0x1100) << k;
      EXPECT_TRUE(std::equal(now, now + 4, was)) << k;
    }
    EXPECT_LE(nulled, 64u);
    if (nulled > 0) {
      EXPECT_EQ(torn[first_nulled * 192 + 5] & 0x40, 0x40);  // from the start of that PES packet on
      for (std::size_t k = first_nulled + 1; k < end; ++k) EXPECT_NE(pid(b.data() + k * 192), 0x1100) << k;
    }
    const unsigned char* at_cut = torn.data() + end * 192 + 4;
    EXPECT_EQ(at_cut[0], 0x47);
    EXPECT_EQ(at_cut[1] & 0x40, 0x40);
    EXPECT_EQ((at_cut[1] & 0x1f) << 8 | at_cut[2], 0x1011);
    std::size_t last_video = end;
    while (last_video-- > 0)
      if (((b[last_video * 192 + 5] & 0x1f) << 8 | b[last_video * 192 + 6]) == 0x1011) break;
    EXPECT_EQ(e[3] & 0x0f, ((b[last_video * 192 + 7] & 0x0f) + 1) & 0x0f);
    // Arrival times go on a packet period at a time.
    const auto ats = [&](std::size_t k) {
      return (static_cast<unsigned>(b[k * 192]) << 24 | b[k * 192 + 1] << 16 | b[k * 192 + 2] << 8 | b[k * 192 + 3]) &
             0x3fffffffu;
    };
    EXPECT_EQ((ats(end) - ats(end - 1)) & 0x3fffffffu, 2256u);
    EXPECT_EQ((ats(b.size() / 192 - 1) - ats(end)) & 0x3fffffffu, 2256u * (b.size() / 192 - 1 - end));
    int st = 0;
    const std::string rd = avchd_read(cpi, &st);
    EXPECT_EQ(st, 0) << rd;
    EXPECT_EQ(field(rd, "num_source_packets"), static_cast<long long>(b.size() / 192)) << rd;
    EXPECT_GE(field(rd, "stc.0.end"), field(rd, "stc.0.start")) << rd;
    EXPECT_EQ(field(rd, "ts_recording_rate"), 18000000 / 8) << rd;
    // The last entry point is the last I picture kept: a picture start of
    // the video PID in front of the end packet.
    const long long fine = field(rd, "ep_fine"), coarse = field(rd, "ep_coarse");
    ASSERT_GT(fine, 0) << rd;
    ASSERT_GT(coarse, 0) << rd;
    const auto entry = [&](const std::string& key) {
      std::vector<long long> v;
      const std::size_t at = rd.find("\n" + key + "=");
      if (at == std::string::npos) return v;
      std::istringstream in(rd.substr(at + key.size() + 2, rd.find('\n', at + 1) - at - key.size() - 2));
      for (std::string cell; std::getline(in, cell, ',');) v.push_back(std::atoll(cell.c_str()));
      return v;
    };
    const std::vector<long long> last_fine = entry("fine." + std::to_string(fine - 1)),
                                 last_coarse = entry("coarse." + std::to_string(coarse - 1));
    ASSERT_EQ(last_fine.size(), 3u) << rd;
    ASSERT_EQ(last_coarse.size(), 3u) << rd;
    EXPECT_LE(last_coarse[0], fine - 1) << rd;
    const long long spn = (last_coarse[2] & ~0x1ffffLL) | last_fine[2];
    ASSERT_LT(spn, static_cast<long long>(end));
    EXPECT_EQ(b[spn * 192 + 5] & 0x40, 0x40);
    EXPECT_EQ(pid(b.data() + spn * 192), 0x1011);
    const std::string chk = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) +
                                          "/tools/ts_check.py --m2ts --no-tb --audio-eb 18640 --audio-leak 2000000 " +
                                          clip + " 2>&1",
                                      &st);
    EXPECT_EQ(st, 0) << chk;
    const std::string describe_said = describe(clip);
    EXPECT_TRUE(has(describe_said, "h264,640,480,30000/1001\n")) << describe_said;
    const double v = seconds_of(clip, "v");
    EXPECT_NEAR((field(rd, "stc.0.end") - field(rd, "stc.0.start")) / 45000.0, v, 0.2) << rd;
    EXPECT_GT(v, 3.0);
    // The repaired clip entered the database: the playlist plays it over
    // its clip information's span.
    EXPECT_TRUE(has(r.out, "avchd: clip entered, database write 0"));
    const std::string tree = tsup::temp_path("tsrun_avchdcut_tree");
    tsup::run("rm -rf " + tree + " && mkdir -p " + tree);
    tsup::mtools("mcopy -s -n ::/PRIVATE/AVCHD " + tree + "/", card);
    const std::string mpl = avchd_read(tree + "/AVCHD/BDMV/PLAYLIST/00000.MPL", &st);
    EXPECT_EQ(st, 0) << mpl;
    EXPECT_TRUE(has(mpl, "playlist.items=1\n")) << mpl;
    EXPECT_TRUE(has(mpl, "item0.clip=00000\n")) << mpl;
    EXPECT_EQ(field(mpl, "item0.in"), field(rd, "stc.0.start")) << mpl;
    EXPECT_EQ(field(mpl, "item0.out"), field(rd, "stc.0.end")) << mpl;
    tsup::run("rm -rf " + tree);
    std::remove(clip.c_str());
    std::remove(cpi.c_str());
    std::remove(card.c_str());
    std::remove(nand.c_str());
    if (console != nullptr) *console = r.out;
  }
}

// Power cuts 7, 13 and 19 s into the recording.
TEST(CameraTsRun, AvchdPowerCutWhileRecordingIsRepairedAtTheNextStart) {
  rectest::require_tools();
  for (const char* cut_at : {"19s", "25s", "31s"}) {
    SCOPED_TRACE(cut_at);
    cut_then_repair(std::string(cut_at) + " card powercut 1", "power cut");
  }
}

// A card pulled 7 or 13 s into an AVCHD recording keeps the clip's side
// file, which counts packets the card never got: the repair at the next
// start cuts back to the newest I picture that reached the card, as after
// a power cut.
TEST(CameraTsRun, AvchdCardPulledWhileRecordingIsRepairedAtTheNextStart) {
  rectest::require_tools();
  int behind = 0;
  for (const char* pulled_at : {"19s", "25s"}) {
    SCOPED_TRACE(pulled_at);
    std::string console;
    cut_then_repair(std::string(pulled_at) + " card remove", nullptr, &console);
    behind += has(console, "real file < virtual file") ? 1 : 0;
  }
  // The side file was ahead of the card at least once: the cut went back
  // past the I pictures it counted last.
  EXPECT_GE(behind, 1);
}

// The first run (script cut) leaves 00000.MTS without its clip
// information; the second is offered the repair, answers YES, and the
// repair refuses with why: the card checks clean, no clip information or
// leftover piece is made, and the clip is byte for byte as the first run
// left it.
void expect_refused_repair_keeps_the_clip(const std::string& cut, const std::string& nand, const std::string& card,
                                          const std::string& boot, const char* why) {
  const CameraRun first = run_script(cut, "--nand " + nand + " " + boot);
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string torn_path = rectest::copy_out(card, "/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS");
  const std::vector<unsigned char> torn = bytes_of(torn_path);
  std::remove(torn_path.c_str());
  ASSERT_FALSE(torn.empty());
  const CameraRun r = run_script("20s key 17 hold 300ms\n40s key 17 hold 300ms\n60s quit\n", "--nand " + nand + " " + boot);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t back = r.out.find("Ret:0,need to recover:D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00000.MTS");
  ASSERT_NE(back, std::string::npos) << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  EXPECT_NE(r.out.find(why, back), std::string::npos) << r.out.substr(back);
  EXPECT_NE(r.out.find("### mv recover failed", back), std::string::npos) << r.out.substr(back);
  tsup::expect_fsck_clean(card);
  const std::string listing = tsup::mtools("mdir -/ -b -a ::/PRIVATE/AVCHD", card);
  EXPECT_FALSE(has(listing, "CLIPINF/00000.CPI")) << listing;
  EXPECT_FALSE(has(listing, "0000A.MTS")) << listing;
  const std::string clip = rectest::copy_out(card, "/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS");
  EXPECT_TRUE(bytes_of(clip) == torn);
  std::remove(clip.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// A power cut a second into an AVCHD recording, before its side file holds
// any entry point: the next start offers the repair, which has no I picture
// to cut at and fails; the clip stays byte for byte as the cut left it,
// with no clip information, and the card checks clean.
TEST(CameraTsRun, AvchdPowerCutBeforeAnyEntryPointLeavesTheClipAsItWas) {
  rectest::require_tools();
  const std::string nand = flashed_nand("tsrun_avchdearly_nand.img");
  const std::string card = fat16_card("tsrun_avchdearly.img");
  const std::string boot = "--direct --bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type "
                           "3lapp=avchd 3lapp=avchd_ac3\" --card " + card + " --mic tone:1000";
  expect_refused_repair_keeps_the_clip("12s key 12 hold 300ms\n16s card powercut 1\n20s quit\n", nand, card, boot,
                                       "does not hold together");
}

// A power cut 13 s into a dcf_ts_aac recording: a transport stream needs no
// repair, so the next start offers none; the clip the cut left plays as far
// as it reached, in whole packets, and the card checks clean.
TEST(CameraTsRun, DcfTsPowerCutLeavesAPlayableClipAndNoRepairOffer) {
  rectest::require_tools();
  const std::string nand = flashed_nand("tsrun_tscut_nand.img");
  const std::string card = fat16_card("tsrun_tscut.img");
  const std::string boot = "--direct --bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type "
                           "3lapp=dcf_ts_aac 3lapp=dcf_type9\" --card " + card + " --mic tone:1000";
  const CameraRun cut = run_script("12s key 12 hold 300ms\n25s card powercut 1\n30s quit\n", "--nand " + nand + " " + boot);
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_TRUE(has(cut.err, "power cut")) << cut.err;
  const CameraRun r = run_script("20s quit\n", "--nand " + nand + " " + boot);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "need to recover")) << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  EXPECT_FALSE(has(r.out, "### mv recover failed"));
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> clips = ts_clips(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  const std::vector<unsigned char> b = bytes_of(clip);
  ASSERT_GT(b.size(), 188u * 1000);
  // Whole packets up to the cut, each with its sync byte.
  const std::size_t whole = b.size() / 188;
  for (std::size_t k = 0; k < whole; ++k) ASSERT_EQ(b[k * 188], 0x47) << k;
  int st = 0;
  const std::string streams = tsup::run("ffprobe -v error -show_entries stream=codec_name,width,height "
                                        "-of csv=p=0 " + clip + " 2>&1", &st);
  EXPECT_EQ(st, 0) << streams;
  EXPECT_TRUE(has(streams, "h264,640,480")) << streams;
  EXPECT_TRUE(has(streams, "aac")) << streams;
  const double v = seconds_of(clip, "v");
  EXPECT_GT(v, 5.0);
  EXPECT_LT(v, 14.0);
  std::remove(clip.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}


}  // namespace
