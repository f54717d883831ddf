// Raw captures of the video recorder on the booted board: each capture
// from the preview hands the raw and YUV addresses on, the end of it gives
// the preview back with the capture's IAV memory, and a recording after a
// run of captures writes a clip ffprobe accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "clip_check.h"
#include "dcf_card_util.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "rec_av_ctx.h"
#include "test_support/card_image.h"

namespace {

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

// Free bytes of the pool the IAV objects take their descriptors from.
std::uint32_t desc_pool_free() {
  T_RMPL r{};
  return ref_mpl(MW_MPL_NONHEAP, &r) == E_OK ? static_cast<std::uint32_t>(r.fmplsz) : 0;
}

void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

struct Shot {
  int answer = -99;
  std::uint32_t raw = 0, y = 0, uv = 0;  // the addresses the capture handed on
  std::uint8_t state = 0xff;             // the recorder's state after its end
  std::uint32_t iav_free = 0;            // the IAV pool's largest free block then
  std::uint32_t ms = 0;                  // the capture call's time
  std::uint8_t capture_flag = 0xff;      // the instance's raw-capture byte after it
  std::uint32_t format_id = 0;           // the movie's format id after it
  std::uint32_t desc_free = 0;           // the descriptor pool's free bytes then
  std::vector<std::uint32_t> hmsg;       // what the application heard after it
};

struct Captures {
  std::string img, console;
  std::uint32_t iav_before = 0, format_id = 0, desc_before = 0;
  std::vector<Shot> shots;
  std::vector<std::uint32_t> hmsg;
  std::vector<int> config;
  bool finished = false;
};

// Preview of the 640 x 480 source; `captures` raw captures (request
// 0x40020), each ended by 0xba00201d (with `starved`, the first with the
// IAV pool taken up, and not ended: its caller hears -1); then two seconds
// of video-only recording and back to the preview.
// With `room_kb` the card is first filled to leave that much, too little
// for a picture: no recording follows.
Captures captures_then_record(const std::string& tag, int captures, bool starved = false, long long room_kb = -1) {
  Captures out;
  out.img = rectest::ucode_card(tag, "RAWCARD");
  if (room_kb >= 0) {
    int st = 0;
    std::string said = tsup::mtools("mdir ::", out.img, &st);
    const auto at = said.rfind(" bytes free");
    EXPECT_NE(at, std::string::npos) << said;
    if (at == std::string::npos) return out;
    std::string digits;
    for (std::size_t i = said.rfind('\n', at) + 1; i < at; ++i)
      if (said[i] >= '0' && said[i] <= '9') digits += said[i];
    const std::string fill = tsup::temp_path(tag + "_fill");
    said = tsup::run("truncate -s " + std::to_string(std::stoll(digits) - room_kb * 1024) + " " + fill + " 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    said = tsup::mtools("mcopy " + fill + " ::FILL.BIN", out.img, &st);
    EXPECT_EQ(st, 0) << said;
    std::remove(fill.c_str());
  }
  fwh::Options o = dcfcard::options();
  o.bootopt += " ucode=disable";
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(out.img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_EQ(AMP_rec_setup(1, 3), 0);
        ASSERT_EQ(vlta_img_select_video_source(5, 0), 0);
        ASSERT_EQ(AMP_rec_cmd_203b(5, 0), 0);
        out.config.push_back(AMP_config(1, 0x30000000u));
        append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
        dly_tsk(200);
        out.iav_before = iav_mpl_ref();
        out.desc_before = desc_pool_free();
        out.format_id = rec_av_ctx(0)->enc.movie.format_id;
        for (int k = 0; k < captures; ++k) {
          Shot s;
          alignas(8) std::uint32_t rec[4] = {0x40020u, 0, 0, 0};
          std::vector<void*> taken;
          for (void *a = nullptr, *raw = nullptr; starved && k == 0 && iav_mpl_ref() > 0x2000 &&
                                                  iav_mpl_alloc(&a, &raw, iav_mpl_ref() - 0x1000) == 0;)
            taken.push_back(raw);
          SYSTIM t0{}, t1{};
          get_tim(&t0);
          s.answer = AMP_rec_raw_capture(reinterpret_cast<const VP_INT*>(rec));
          get_tim(&t1);
          s.ms = static_cast<std::uint32_t>(t1.ltime - t0.ltime);
          s.raw = rec[1], s.y = rec[2], s.uv = rec[3];
          for (void* raw : taken) iav_mpl_free(raw);
          if (s.answer == 0) AMP_rec_cmd_201d();
          const std::vector<std::uint32_t> heard = dcfcard::hmi_until(REC_PREVIEW, room_kb >= 0 ? 1500 : 5000);
          s.hmsg = heard;
          append(out.hmsg, heard);
          dly_tsk(100);
          s.state = rec_av_ctx(0)->state;
          s.capture_flag = rec_av_ctx(0)->capture_flag;
          s.format_id = rec_av_ctx(0)->enc.movie.format_id;
          s.iav_free = iav_mpl_ref();
          s.desc_free = desc_pool_free();
          out.shots.push_back(s);
        }
        if (room_kb >= 0) {
          out.finished = true;
          return;
        }
        out.config.push_back(AMP_config(5, 0x30000000u | 1u << 21));
        append(out.hmsg, dcfcard::hmi_until(REC_MRECORD, 10000));
        dly_tsk(2000);
        out.config.push_back(AMP_config(1, 0x30000000u));
        append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
        out.config.push_back(AMP_config(0, 0x30000000u));
        out.finished = true;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  out.console = r.console;
  return out;
}

class RawCaptureBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    dcfcard::require_tools();
    tsup::require_tool("ffprobe");
    tsup::require_tool("ffmpeg");
  }
};

// Three raw captures in a row: each answers 0 with the addresses of its
// pictures, each ends in the preview with the IAV memory it took given
// back; the recording after them starts and stops as from any preview,
// and its clip is one MP4 that ffprobe and ffmpeg accept; fsck is clean.
TEST_F(RawCaptureBoard, ThreeCapturesInARowThenARecording) {
  Captures o = captures_then_record("rawcap3", 3);
  ASSERT_TRUE(o.finished) << tail(o.console);
  ASSERT_EQ(o.shots.size(), 3u);
  for (std::size_t k = 0; k < o.shots.size(); ++k) {
    SCOPED_TRACE(k);
    const Shot& s = o.shots[k];
    EXPECT_EQ(s.answer, 0) << tail(o.console);
    EXPECT_NE(s.raw, 0u);
    EXPECT_NE(s.y, 0u);
    EXPECT_NE(s.uv, 0u);
    EXPECT_EQ(s.state, REC_PREVIEW);
    EXPECT_EQ(s.iav_free, o.iav_before) << "the capture's IAV memory given back";
    EXPECT_EQ(s.desc_free, o.desc_before) << "and its descriptors";
  }
  EXPECT_EQ(o.console.find("STM is not in preview state"), std::string::npos) << tail(o.console);
  EXPECT_EQ(o.console.find("no IAV object"), std::string::npos) << tail(o.console);
  EXPECT_EQ(o.config, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_NE(std::find(o.hmsg.begin(), o.hmsg.end(), REC_MRECORD), o.hmsg.end()) << tail(o.console);
  tsup::expect_fsck_clean(o.img);
  std::vector<std::string> movies;
  for (const std::string& f : dcfcard::card_files(o.img, "DCIM"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") movies.push_back(f.substr(f.find("DCIM/")));
  ASSERT_EQ(movies.size(), 1u) << tail(o.console);
  const std::string clip = rectest::copy_out(o.img, movies[0]);
  const rectest::Probe p = rectest::probe(clip);
  EXPECT_GT(p.video, 45) << "two seconds of pictures";
  int st = 0;
  const std::string errors = tsup::run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << errors;
  EXPECT_EQ(errors, "");
}

// A raw capture whose JPEG object finds no IAV memory: the call answers
// -1 at once (no picture, no addresses) and its caller sends no end; the
// recorder is back in the preview with the settings the capture changed
// put back, so the next capture works and the recording after it writes
// a clip ffprobe accepts.
TEST_F(RawCaptureBoard, ACaptureWithoutMemoryAnswersMinusOneAndLeavesThePreview) {
  Captures o = captures_then_record("rawcapstarved", 2, true);
  ASSERT_TRUE(o.finished) << tail(o.console);
  ASSERT_EQ(o.shots.size(), 2u);
  EXPECT_EQ(o.shots[0].answer, -1) << tail(o.console);
  EXPECT_EQ(o.shots[0].raw, 0u);
  EXPECT_LT(o.shots[0].ms, 3000u) << "no wait for a picture that cannot come";
  EXPECT_NE(o.console.find("raw picture, no picture taken"), std::string::npos) << tail(o.console);
  for (const Shot& s : o.shots) {
    EXPECT_EQ(s.state, REC_PREVIEW);
    EXPECT_EQ(s.iav_free, o.iav_before);
  }
  EXPECT_EQ(o.shots[1].answer, 0) << tail(o.console);
  EXPECT_NE(o.shots[1].raw, 0u);
  EXPECT_EQ(o.config, (std::vector<int>{0, 0, 0, 0}));
  tsup::expect_fsck_clean(o.img);
  std::vector<std::string> movies;
  for (const std::string& f : dcfcard::card_files(o.img, "DCIM"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") movies.push_back(f.substr(f.find("DCIM/")));
  ASSERT_EQ(movies.size(), 1u) << tail(o.console);
  EXPECT_GT(rectest::probe(rectest::copy_out(o.img, movies[0])).video, 45);
}

// Raw captures on a card without room for the picture: the recorder
// refuses the capture, and each call answers -1 at once rather than
// waiting for a picture; the recorder stays in the preview with the
// movie's format id and its capture byte put back, the IAV memory whole.
TEST_F(RawCaptureBoard, CapturesTheCardCannotHoldAnswerMinusOneAtOnce) {
  Captures o = captures_then_record("rawcapfull", 2, false, 256);
  ASSERT_TRUE(o.finished) << tail(o.console);
  ASSERT_EQ(o.shots.size(), 2u);
  EXPECT_NE(o.console.find("RECORDER: Storage freespace = "), std::string::npos) << tail(o.console);
  for (std::size_t k = 0; k < o.shots.size(); ++k) {
    SCOPED_TRACE(k);
    const Shot& s = o.shots[k];
    EXPECT_EQ(s.answer, -1) << tail(o.console);
    EXPECT_EQ(s.raw, 0u);
    EXPECT_LT(s.ms, 3000u) << "no wait for a picture that cannot come";
    EXPECT_EQ(s.state, REC_PREVIEW);
    EXPECT_EQ(s.capture_flag, 0);
    EXPECT_EQ(s.format_id, o.format_id);
    EXPECT_EQ(s.iav_free, o.iav_before);
    // Refused before the state machine hears of it: the application gets
    // the card's and the picture's messages once, and no state word.
    EXPECT_EQ(std::count(s.hmsg.begin(), s.hmsg.end(), 0x40060003u), 1);
    EXPECT_EQ(std::count(s.hmsg.begin(), s.hmsg.end(), 0x40030003u), 1);
    EXPECT_EQ(std::count(s.hmsg.begin(), s.hmsg.end(), std::uint32_t{REC_PREVIEW}), 0);
  }
  EXPECT_NE(o.console.find("raw picture, no room on the card"), std::string::npos) << tail(o.console);
  EXPECT_EQ(o.console.find("STM is not in preview state"), std::string::npos);
  tsup::expect_fsck_clean(o.img);
}

}  // namespace
