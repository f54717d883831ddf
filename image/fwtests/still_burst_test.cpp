// A burst of three stills from the video recorder's preview on the booted
// board: the image side's still sequence steps each picture frame by frame
// (sensor still mode, the recorder's raw capture, the exposure-done notice)
// and the recorder takes each picture; the frame of each step is read off
// the image context's step counter while it happens.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "capture_board.h"
#include "clip_check.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/amp.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "rec_av_ctx.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"

namespace {

constexpr std::uint32_t kExposureDone = 0x40080009u;
constexpr std::uint32_t kBurstFlag = 0x8u;  // AMP_config: capture mode 9, the burst

using capboard::tail;

// One thing the capture did, at the still step counter's frame.
struct Event {
  std::string what;
  std::uint32_t value, n;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << "{" << e.what << " 0x" << std::hex << e.value << std::dec << " n=" << e.n << "}";
}
std::string show(const std::vector<Event>& v) {
  std::ostringstream o;
  for (const Event& e : v) o << e << " ";
  return o.str();
}

using capboard::sensor_mode_now;

// Every millisecond until the preview comes back (or `ms` pass): each
// picture's first frame with the sensor mode it set, later sensor mode
// changes, the recorder's raw captures (with their kind byte) and the
// exposure-done notices, each at the step counter of its frame.
std::vector<Event> trace_capture(std::vector<std::uint32_t>* hmsg, int ms) {
  std::vector<Event> out;
  const rec_av_ctx_t* c = rec_av_ctx(0);
  int mode = sensor_mode_now();
  std::uint32_t captures = c->captures, last_n = img_ctx.step_counter;
  for (int t = 0; t < ms; ++t) {
    const std::uint32_t n = img_ctx.step_counter;
    const int m = sensor_mode_now();
    // The first frame of the DSP's switch to timer mode starts nothing.
    const bool still = img_ctx.pipeline_state == 4;
    if (n == 0 && last_n == 1 && !out.empty() && out.back().what == "start") out.pop_back();
    if (still && n == 1 && last_n != 1) {
      out.push_back({"start", static_cast<std::uint32_t>(m), n});
    } else if (still && n == 1 && out.back().what == "start") {
      out.back().value = static_cast<std::uint32_t>(m);  // set within the frame
    } else if (m != mode) {
      out.push_back({"mode", static_cast<std::uint32_t>(m), n});
    }
    mode = m;
    last_n = n;
    if (c->captures != captures) {
      out.push_back({"0xba00202c", c->still_option, n});
      captures = c->captures;
    }
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK) {
      hmsg->push_back(code);
      if (code == kExposureDone) out.push_back({"hmsg", code, n});
      if (code == REC_PREVIEW) return out;
    }
    dly_tsk(1);
  }
  return out;
}

struct Capture {
  std::vector<Event> events;
  std::string console, codes;
  int answer = -1, video_mode = -1, mode_after = -1, state_after = -1;
  std::size_t consumed = 0;
  bool finished = false;
};

// From the video preview, the recorder's still capture (AMP_config 4 with
// `flag`) with the still sequence in hook slot 3 and a bracketing record of
// `burst` shots (image command 0xb6000847, as the application sends it).
Capture capture(const std::string& tag, std::uint32_t flag, int burst, bool register_step = true) {
  Capture out;
  const std::string img = rectest::ucode_card(tag, "BURSTCARD");
  std::vector<std::uint32_t> hmsg;
  // A fresh boot: the hook table may be replaced once a run.
  imgr_reset();
  fwh::Run r = capboard::on_board(img, nullptr, true, [&] {
    out.video_mode = sensor_mode_now();
    if (register_step) {
      const VP_INT hooks[5] = {0, 0, 0, reinterpret_cast<VP_INT>(img_still_capture_step), 0};
      ASSERT_EQ(mw_simgmgr_cmd(0xb6000856u, reinterpret_cast<VP_INT>(hooks), 0), 0);
    }
    alignas(4) const UB shots[6] = {static_cast<UB>(burst), 32, 0, 0xe0, 0, 0};
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000847u, reinterpret_cast<VP_INT>(shots), 0), 0);
    UB kept[6] = {};
    for (int t = 0; t < 100 && kept[0] != shots[0]; ++t) {
      dly_tsk(1);
      ASSERT_EQ(mw_simgmgr_cmd(0xb6000848u, reinterpret_cast<VP_INT>(kept), 0), 0);
    }
    ASSERT_EQ(kept[0], shots[0]) << "the Image Manager task keeps the record";
    out.answer = AMP_config(4, flag);
    out.events = trace_capture(&hmsg, 30000);
    dly_tsk(200);
    out.mode_after = sensor_mode_now();
    out.state_after = img_ctx.pipeline_state;
    out.finished = true;
  });
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  std::ostringstream codes;
  for (std::uint32_t m : hmsg) codes << std::hex << " 0x" << m;
  out.codes = codes.str();
  for (std::size_t at = 0; (at = r.console.find("Consumption time is", at)) != std::string::npos; ++at) ++out.consumed;
  out.console = tail(r.console);
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
  return out;
}

// The frames of `pictures` pictures of the still sequence, then the video
// sensor mode back at the last picture's finish (frame `end`).
std::vector<Event> planned(int pictures, std::uint32_t video_mode, std::uint32_t end) {
  std::vector<Event> want;
  for (int k = 0; k < pictures; ++k) {
    want.push_back({"start", 14, 1});
    want.push_back({"0xba00202c", 1, 4});
    want.push_back({"hmsg", kExposureDone, 6});
  }
  want.push_back({"mode", video_mode, end});
  return want;
}

// A single still's capture: answered, the planned sequence of one picture
// (the poll after the exposure), one request consumed, and the video mode
// and preview state back.
void expect_one_still_sequence(const Capture& c) {
  EXPECT_EQ(c.answer, 0);
  const std::uint32_t end = c.events.empty() ? 0 : c.events.back().n;
  EXPECT_GE(end, 7u) << "the poll starts after the exposure";
  EXPECT_EQ(show(c.events), show(planned(1, static_cast<std::uint32_t>(c.video_mode), end))) << c.codes << c.console;
  EXPECT_EQ(c.consumed, 1u) << c.console;
  EXPECT_EQ(c.mode_after, c.video_mode);
  EXPECT_EQ(c.state_after, 1);
}

// A still from the video recorder's preview (capture mode 1): the image
// side's sequence runs it (still mode at its first frame, the raw capture
// of kind 1 at its fourth, the exposure done at its sixth), ends once and
// puts the video mode back; the pipeline is in preview again. A
// bracketing count of three is set, but without the burst bit neither side
// takes more than one picture.
TEST(StillBurstBoard, ARecorderStillRunsTheStillSequence) {
  dcfcard::require_tools();
  const Capture c = capture("still_one", 0x30010000u, 3);
  ASSERT_TRUE(c.finished) << c.console;
  expect_one_still_sequence(c);
}

// With no 3A code registered (the hook table as the manager start fills
// it) slot 3 is the still-capture dispatcher: the same still runs the
// same sequence.
TEST(StillBurstBoard, WithoutARegistered3ACodeARecorderStillRunsTheStillSequence) {
  dcfcard::require_tools();
  const Capture c = capture("still_default", 0x30010000u, 1, false);
  ASSERT_TRUE(c.finished) << c.console;
  expect_one_still_sequence(c);
}

// The same with the burst bit (capture mode 9) and a burst of three: each
// picture runs the sequence, the capture ends once. The recorder counts
// the sequence's three still requests down from the bracketing count and
// goes back to preview after the third, when the sequence has put the
// video mode back.
TEST(StillBurstBoard, ABurstOfThreeRunsTheStillSequenceOncePerPicture) {
  dcfcard::require_tools();
  const Capture c = capture("still_burst", 0x30010000u | kBurstFlag, 3);
  ASSERT_TRUE(c.finished) << c.console;
  EXPECT_EQ(c.answer, 0);
  const std::uint32_t end = c.events.empty() ? 0 : c.events.back().n;
  EXPECT_EQ(show(c.events), show(planned(3, static_cast<std::uint32_t>(c.video_mode), end))) << c.codes << c.console;
  EXPECT_EQ(c.consumed, 1u) << c.console;
  EXPECT_EQ(c.mode_after, c.video_mode);
  EXPECT_EQ(c.state_after, 1);
}

// A bracketing count of six: the 3A result holds five still exposures, so
// both sides take five pictures; the recorder, told the same five, is back
// in preview after the fifth instead of waiting for a sixth request.
TEST(StillBurstBoard, ABurstCountAboveFiveTakesFivePicturesAndEndsInPreview) {
  dcfcard::require_tools();
  const Capture c = capture("still_burst6", 0x30010000u | kBurstFlag, 6);
  ASSERT_TRUE(c.finished) << c.console;
  EXPECT_EQ(c.answer, 0);
  const std::uint32_t end = c.events.empty() ? 0 : c.events.back().n;
  EXPECT_EQ(show(c.events), show(planned(5, static_cast<std::uint32_t>(c.video_mode), end))) << c.codes << c.console;
  EXPECT_EQ(c.consumed, 1u) << c.console;
  EXPECT_EQ(c.mode_after, c.video_mode);
  EXPECT_EQ(c.state_after, 1);
}

}  // namespace
