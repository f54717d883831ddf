// The recorder on the booted board: preview, a few seconds of recording and
// back to preview through AMP_config, onto a FAT card image; the clip is
// checked with ffprobe, ffmpeg, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "dcf_card_util.h"
#include "dsp/iav.h"
#include "fw_harness.h"
#include "clip_check.h"
#include "rmc_sentence.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/recorder.h"
#include "sys/gps.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;

struct Road {
  std::vector<std::uint32_t> hmsg;  // every HMI code, in order
  int select = -99;                 // the video source selection's answer
  int preview = -99, record = -99, back = -99;  // AMP_config's answers
  std::uint32_t coded = 0;          // pictures the DSP coded
  std::vector<std::string> sentences;  // given to the GPS service
  std::string img, console;
  bool finished = false;
};

using rectest::rmc;

std::string tail(const std::string& s) { return s.substr(s.size() > 8000 ? s.size() - 8000 : 0); }

void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Preview, `seconds` of video-only recording at 640 x 480 (source 5), then
// preview again.
Road record_on_board(const std::string& tag, int seconds) {
  Road out;
  out.img = temp_path(tag + ".img");
  std::remove(out.img.c_str());
  // The stand-in microcode rides on the card: the DSP loads it from there.
  const std::string ucode = temp_path(tag + "_ucode");
  int st = 0;
  std::string said = run("rm -rf " + ucode + " && mkdir -p " + ucode + " && " + UCODE_IMAGE_BIN + " --out " + ucode +
                             " && mkfs.fat -C -F 16 -S 512 -s 8 -n RECCARD " + out.img + " 131072",
                         &st);
  EXPECT_EQ(st, 0) << said;
  said = tsup::mtools("mmd ::u_code_release", out.img, &st);
  EXPECT_EQ(st, 0) << said;
  for (const char* f : {"code.bin", "memd.bin", "default_binary.1Gbit.bin"}) {
    said = tsup::mtools("mcopy " + ucode + "/" + f + " ::u_code_release/", out.img, &st);
    EXPECT_EQ(st, 0) << said;
  }
  fwh::Options o = dcfcard::options();
  o.bootopt += " ucode=disable";
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(out.img, true));
        dcf_wait_refresh(50);
        // What the application sets up at its start: the index store and
        // MP4 movies.
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_EQ(AMP_rec_setup(1, 3), 0);
        // A sentence file beside each movie, fed by the GPS receiver.
        ASSERT_EQ(AMP_rec_cmd_2095(1), 0);
        ASSERT_EQ(AMP_rec_cmd_2096(1), 0);
        out.select = vlta_img_select_video_source(5, 0);
        out.preview = AMP_config(1, 0x30000000u);
        append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
        out.record = AMP_config(5, 0x30000000u | (1u << 21));
        append(out.hmsg, dcfcard::hmi_until(REC_MRECORD, 10000));
        // The receiver speaks once a second while the clip records.
        for (int i = 0; i < seconds; ++i) {
          out.sentences.push_back(rmc(i));
          gps_handle_sentence(out.sentences.back().c_str(), static_cast<int>(out.sentences.back().size()));
          dly_tsk(1000);
        }
        out.back = AMP_config(1, 0x30000000u);
        append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
        out.coded = iav_get_total_h264_pics();
        out.finished = true;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  out.console = r.console;
  return out;
}

TEST(RecBoard, PreviewRecordPreviewWritesOnePlayableClip) {
  dcfcard::require_tools();
  Road o = record_on_board("rec_board", 3);
  ASSERT_TRUE(o.finished) << tail(o.console);
  EXPECT_EQ(o.select, 0);
  EXPECT_EQ(o.preview, 0);
  EXPECT_EQ(o.record, 0);
  EXPECT_EQ(o.back, 0);
  std::vector<std::uint32_t> states;
  for (std::uint32_t c : o.hmsg)
    if (c == REC_PREVIEW || c == REC_MRECORD) states.push_back(c);
  EXPECT_EQ(states, (std::vector<std::uint32_t>{REC_PREVIEW, REC_MRECORD, REC_PREVIEW})) << tail(o.console);
  // The encoder keeps its pace: the frame monitor, told the sensor's rate,
  // sees no picture late or dropped.
  EXPECT_EQ(o.console.find("VLTA_FRMON_VDSP: Dropped"), std::string::npos) << tail(o.console);
  EXPECT_EQ(o.console.find("VLTA_FRMON_VDSP: Latest VDSP was"), std::string::npos);
  tsup::expect_fsck_clean(o.img);
  // One movie under its DCF name.
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -a -b ::DCIM", o.img, &st);
  ASSERT_EQ(st, 0) << listing;
  std::vector<std::string> movies;
  std::istringstream in(listing);
  for (std::string l; std::getline(in, l);)
    if (l.size() > 4 && l.substr(l.size() - 4) == ".MP4") movies.push_back(l.substr(l.find("DCIM")));
  ASSERT_EQ(movies.size(), 1u) << listing;
  const std::string movie = movies[0];
  EXPECT_EQ(movie.substr(movie.size() - 13), "/MOVI0001.MP4") << listing;
  // An h264 clip that ffmpeg decodes without a word, every coded picture in it.
  rectest::Probe p = rectest::probe(rectest::copy_out(o.img, movie));
  EXPECT_GT(o.coded, 0u);
  EXPECT_EQ(p.video, static_cast<long>(o.coded)) << tail(o.console);
  EXPECT_EQ(p.audio, -1);
  // The sentence file beside it: hidden, each sentence once in order, each
  // with its checksum.
  const std::string nmea = movie.substr(0, movie.size() - 3) + "nmea";
  std::string hidden = tsup::mtools("mdir -a -b ::" + movie.substr(0, movie.rfind('/')), o.img, &st);
  EXPECT_NE(hidden.find("MOVI0001.nmea"), std::string::npos) << hidden;
  std::string attr = tsup::mtools("mattrib ::" + nmea, o.img, &st);
  EXPECT_EQ(st, 0) << attr;
  EXPECT_NE(attr.substr(0, attr.find(':')).find('H'), std::string::npos) << attr;
  std::vector<std::string> lines = rectest::lines_of(tsup::read_text(rectest::copy_out(o.img, nmea)));
  EXPECT_EQ(lines, o.sentences);
  for (const std::string& l : lines) EXPECT_TRUE(rectest::nmea_checksum_ok(l)) << l;
}

}  // namespace
