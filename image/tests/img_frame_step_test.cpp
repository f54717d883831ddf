// The per-frame image-control step on a bare board with the OV2710 model:
// which frame messages it takes by their tag, the burst stop through the
// recorder, the pipeline state requests and their recorder notice, and the
// statistics step once no statistics are enabled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/img_stat.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "still_board.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kHmi;

// Slot 3: a still sequence that counts its frames and never finishes.
int g_still_steps = 0;
int counting_still_step(img_ctx_t*, img_aaa_result_t*) {
  ++g_still_steps;
  return 0;
}

// The DSP as the still's raw poll reads it: g_jpeg pictures.
UW g_jpeg = 0;
void jpeg_reading(img_raw_reading_t* out) { *out = {5, 0, g_jpeg, 0}; }

fwh::Run on_board(const std::function<void()>& body) {
  g_still_steps = 0;
  g_jpeg = 0;
  return still_on_board(jpeg_reading, [&] {
    img_hooks.still_step = counting_still_step;
    body();
  });
}

// A still under way in pipeline state 4 (bit 0: through slot 3), its
// step counter at n.
void still_at(UW n, UH flags) {
  img_ctx.pipeline_state = img_ctx.pipeline_substate = 4;
  img_ctx.capture_flags = flags;
  img_ctx.step_counter = n;
}

}  // namespace

// A frame message with a stale tag is ignored, except by a still whose step
// counter has reached 3: from there it steps on every frame message.
TEST(ImgFrameStepTag, AStillFromStepThreeStepsOnEveryMessageOtherStatesOnlyOnTheirTag) {
  struct Case {
    const char* name;
    UB state;
    UW counter;
    int tag_offset;  // from img_ctx.frame_tag
    bool stepped;
  };
  const Case cases[] = {
      {"still at 2, stale", 4, 2, 1, false},
      {"still at 2, current", 4, 2, 0, true},
      {"still at 3, stale", 4, 3, 1, true},
      {"still at 3, an older tag", 4, 3, -1, true},
      {"still at 9, stale", 4, 9, 7, true},
      {"preview, stale", 1, 5, 1, false},
      {"preview, current", 1, 5, 0, true},
      {"capture, stale", 2, 5, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      img_ctx.frame_tag = 0x1234;
      img_ctx.aaa_any_enabled = 0;
      still_at(c.counter, 1);
      img_ctx.pipeline_state = img_ctx.pipeline_substate = c.state;
      EXPECT_EQ(img_frame_step(static_cast<UW>(0x1234 + c.tag_offset)), 0);
      EXPECT_EQ(img_ctx.step_counter, c.stepped ? c.counter + 1 : c.counter);
      EXPECT_EQ(g_still_steps, c.stepped && c.state == 4 ? 1 : 0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// A burst the recorder asks to end (sub-state 1) is stopped through the
// recorder (0xba000048) and marked done once more than two JPEG pictures
// came; the stop is checked once unless more pictures were taken than half
// the JPEG count; the next frame commits the requested state.
TEST(ImgFrameStepBurst, PastTwoJpegPicturesTheRecorderStopsTheBurstAndTheStateCommits) {
  struct Frame {
    UW jpeg, taken;
    int stops;  // 0xba000048 so far
    bool done;  // the state committed at the next frame
  };
  struct Case {
    const char* name;
    UB substate;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"three pictures, stop unchecked", 1, {{3, 1, 1, true}}},
      {"two pictures, then checked: taken below half", 1, {{2, 1, 0, false}, {6, 3, 0, false}, {6, 4, 1, true}}},
      {"no end asked for", 4, {{10, 1, 0, false}, {10, 9, 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      still_at(2, 0x9);
      img_ctx.pipeline_substate = c.substate;
      int i = 0;
      for (const Frame& f : c.frames) {
        SCOPED_TRACE(i++);
        g_jpeg = f.jpeg;
        img_ctx.pictures_taken = f.taken;
        img_frame_step(img_ctx.frame_tag);
        EXPECT_EQ(rec_spy_count(0xba000048u), f.stops);
        EXPECT_EQ(img_frame_burst_running(), c.substate == 1 ? 1 : 0);
        const int steps = g_still_steps;
        img_frame_step(img_ctx.frame_tag);
        if (f.done) {
          EXPECT_EQ(g_still_steps, steps) << "a done capture is not stepped";
          EXPECT_EQ(img_ctx.pipeline_state, c.substate);
          EXPECT_EQ(img_ctx.step_counter, 0u);
        } else {
          EXPECT_EQ(g_still_steps, steps + 1);
          EXPECT_EQ(img_ctx.pipeline_state, 4u);
        }
        if (!f.done) img_ctx.step_counter = 2;  // the next row's frame as this one's
        // The second frame of this row saw the same count: no second stop.
        EXPECT_EQ(rec_spy_count(0xba000048u), f.stops);
      }
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// A still asked for from the capture state goes to state 4 at once (or to
// the preflash first); on a pipeline mode outside the camera's (25, refused
// but kept) the state is set again and the recorder hears 0xba000045 once.
TEST(ImgPipelineState, AStillRequestFromCaptureTakesStateFourAndOnAForeignModeTellsTheRecorder) {
  struct Case {
    const char* name;
    int mode, mode_result;
    UB from;
    UB preflash;
    UB state, substate;
    int notices;  // 0xba000045; -1: not checked
  };
  const Case cases[] = {
      {"mode 1 from capture", 1, 0, 2, 0, 4, 4, -1},
      {"mode 1 from preview", 1, 0, 1, 0, 4, 4, -1},
      {"mode 1 from capture, preflash asked", 1, 0, 2, 1, 3, 3, -1},
      {"mode 1 from timer state: waits", 1, 0, 5, 0, 5, 4, -1},
      {"mode 25 from capture", 25, -1, 2, 0, 4, 4, 1},
      {"mode 25 from capture, preflash asked", 25, -1, 2, 1, 4, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      EXPECT_EQ(img_set_cur_mode(c.mode), c.mode_result);
      EXPECT_EQ(img_get_cur_mode(), c.mode);
      img_ctx.pipeline_state = img_ctx.pipeline_substate = c.from;
      img_ctx.preflash_req = c.preflash;
      img_ctx.step_counter = 7;
      rec_spy_reset();
      EXPECT_EQ(img_set_pipeline_state(4, 0x1), 0);
      EXPECT_EQ(img_ctx.pipeline_state, c.state);
      EXPECT_EQ(img_ctx.pipeline_substate, c.substate);
      EXPECT_EQ(img_ctx.capture_flags, 0x1u);
      EXPECT_EQ(img_ctx.step_counter, c.state == c.from ? 7u : 0u);
      if (c.notices >= 0) {
        EXPECT_EQ(rec_spy_count(0xba000045u), c.notices);
      }
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

namespace {

int g_aaa_runs = 0;
int counting_aaa_run(img_ctx_t*, img_aaa_result_t*) {
  ++g_aaa_runs;
  return 0;
}

}  // namespace

// Once the any-enabled flag is off the statistics step switches the DSP's
// statistics off at its next frame and then stops there: the 3A algorithm
// is not run again until the flag comes back.
TEST(ImgStatStep, TheAnyEnabledFlagOffSwitchesTheDspStatisticsOffThenTheStepStops) {
  g_aaa_runs = 0;
  fwh::Run r = image_on_stat_pools(kServices, [] {
    img_hooks.aaa_run = counting_aaa_run;
    img_hooks.still_init = nullptr;
    const UB on[8] = {1, 1, 1, 0, 0, 0, 0, 0}, off[8] = {};
    struct Frame {
      const UB* enables;
      int runs;
      UW hist;  // the DSP's histogram statistics
    };
    const Frame frames[] = {{on, 1, 1}, {on, 2, 1}, {off, 2, 0}, {off, 2, 0}, {off, 2, 0}, {on, 3, 1}};
    int i = 0;
    for (const Frame& f : frames) {
      SCOPED_TRACE(i++);
      img_set_aaa_stat_enable(f.enables);
      EXPECT_EQ(img_stat_step(), 0);
      EXPECT_EQ(g_aaa_runs, f.runs);
      EXPECT_EQ(img_dsp_get_marks().hist_enabled, f.hist);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

namespace {

// A slot-3 still that is done at its second step.
int finishing_still_step(img_ctx_t*, img_aaa_result_t*) { return ++g_still_steps >= 2 ? 1 : 0; }

}  // namespace

// The recorder refuses a capture (asks for state 1) and its owner asks for
// the capture again before the frame step has seen the refusal. The request
// for state 1 is kept: the running capture ends (its end put back: a still
// detection's end notice 0xba00202d) and the retry starts afresh with its
// own flags and raw picture; a refusal after the retry holds instead (no new
// capture, the pipeline goes back to preview). A capture already done when
// both requests come is not held in state 4 with nothing to commit.
TEST(ImgPipelineState, ACaptureRefusedAndAskedAgainEndsAndTheRetryStartsAfresh) {
  struct Case {
    const char* name;
    UH flags, retry_flags;
    int frames_before;             // stepped before the refusal
    std::vector<int> requests;     // after the first capture's frames
    int raw_captures;              // 0xba00202c after 40 more frames
    int still_ends;                // 0xba00202d
    UB state;                      // then
    int retry_arg1;                // the last raw capture's second byte; -1: none checked
  };
  const Case cases[] = {
      {"video detection, asked again", 0x20, 0x20, 4, {1, 4}, 2, 0, 4, 1},
      {"video detection, asked again, refused again", 0x20, 0x20, 4, {1, 4, 1}, 1, 0, 1, -1},
      {"still detection, asked again", 0x21, 0x21, 6, {1, 4}, 2, 1, 4, 0},
      {"still detection, asked again, refused again", 0x21, 0x21, 6, {1, 4, 1}, 1, 1, 1, -1},
      {"video detection, asked again as a still one", 0x20, 0x21, 4, {1, 4}, 2, 0, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      EXPECT_EQ(img_set_cur_mode(1), 0);
      img_ctx.frame_tag = 0x10;
      img_ctx.aaa_any_enabled = 0;
      img_ctx.stat_enables[0] = 0;
      img_ctx.pipeline_state = img_ctx.pipeline_substate = 1;
      rec_spy_reset();
      EXPECT_EQ(img_set_pipeline_state(4, c.flags), 0);
      for (int i = 0; i < c.frames_before; ++i) img_frame_step(0x10);
      EXPECT_EQ(rec_spy_count(0xba00202cu), 1);
      for (int st : c.requests) EXPECT_EQ(img_set_pipeline_state(st, st == 4 ? c.retry_flags : 0), 0);
      for (int i = 0; i < 40; ++i) img_frame_step(0x10);
      EXPECT_EQ(rec_spy_count(0xba00202cu), c.raw_captures)
          << "state " << int{img_ctx.pipeline_state} << " counter " << img_ctx.step_counter;
      EXPECT_EQ(rec_spy_count(0xba00202du), c.still_ends);
      EXPECT_EQ(img_ctx.pipeline_state, c.state);
      if (c.retry_arg1 >= 0) {
        // The first capture ended before the retry's picture was asked for.
        const std::vector<UW> cmds = rec_spy_cmds();
        UW last = 0;
        for (const RecCall& call : g_calls)
          if (call.cmd == 0xba00202cu) {
            ASSERT_EQ(call.arg.size(), 2u);
            last = call.arg[1];
          }
        EXPECT_EQ(last, static_cast<UW>(c.retry_arg1));
        if (c.still_ends > 0) {
          const auto end = std::find(cmds.begin(), cmds.end(), 0xba00202du);
          EXPECT_NE(std::find(end, cmds.end(), 0xba00202cu), cmds.end());
        }
        EXPECT_EQ(img_ctx.capture_flags, c.retry_flags);
      }
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }

  SCOPED_TRACE("a still done, refused and asked again before its state committed");
  fwh::Run r = on_board([] {
    img_hooks.still_step = finishing_still_step;
    still_at(1, 0x1);
    img_ctx.frame_tag = 0x10;
    img_ctx.aaa_any_enabled = 0;
    img_frame_step(0x10);
    img_frame_step(0x10);  // n = 3: the second step, done
    ASSERT_EQ(g_still_steps, 2);
    EXPECT_EQ(img_set_pipeline_state(1, 0), 0);
    EXPECT_EQ(img_set_pipeline_state(4, 0x1), 0);
    img_frame_step(0x10);  // the new capture starts from its first frame
    EXPECT_EQ(img_ctx.pipeline_state, 4u);
    EXPECT_EQ(img_ctx.step_counter, 0u) << "held in state 4 by the last capture's end";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Sequences of state requests around a running capture, each step of the
// script a request (the state; 4 with the next flags of the list), a
// number of frames (negative), or the preflash asked (100). Kept requests
// must not end what should finish, nor outlive the capture they were made in.
TEST(ImgPipelineState, RequestsAroundARunningCaptureEndItOnlyAsAsked) {
  struct Case {
    const char* name;
    int mode;
    UH flags;
    std::vector<int> script;
    std::vector<UH> retry_flags;  // in order, for each 4 of the script
    UW jpeg;                      // the DSP's JPEG picture count
    UW from;                      // the first capture's step counter (a burst: past its timer-mode set-up)
    int raw_captures, burst_stops, raw_encodes;
    UB state;
    UH capture_flags;
  };
  const Case cases[] = {
      {"burst stopped through the preview", 1, 0x9, {-2, 1, -3}, {}, 3, 1, 0, 1, 0, 1, 0x9},
      {"burst stopped, a capture asked again at once", 1, 0x9, {-2, 1, 4, -3}, {0x9}, 3, 1, 1, 1, 0, 4, 0x9},
      {"burst stopped, the next photo asked (capture state, then still)", 1, 0x9, {-2, 1, 2, 4, -3}, {0x9}, 3, 1, 1,
       1, 0, 4, 0x9},
      {"detection refused, retried as the preflash is asked", 1, 0x20, {-4, 1, 100, 4, -20}, {0x20}, 0, 0, 1, 0, 0, 3,
       0x20},
      {"raw encode refused and asked again", 1, 0x2, {-2, 1, 4, -10}, {0x2}, 0, 0, 0, 0, 2, 4, 0x2},
      {"detection refused twice, flags changed each time", 1, 0x20, {-4, 1, 4, 1, 4, -40}, {0x21, 0x20}, 0, 0, 2, 0, 0,
       4, 0x20},
      {"detection retried, refused again, retried again", 1, 0x20, {-4, 1, 4, -40, 1, 4, -40}, {0x20, 0x21}, 0, 0, 3, 0,
       0, 4, 0x21},
      {"detection stopped (state 0) and asked again", 1, 0x20, {-4, 0, 4, -40}, {0x20}, 0, 0, 2, 0, 0, 4, 0x20},
      {"no camera mode: each request asks at once", 0, 0x20, {1, 4, -3}, {0x20}, 0, 0, 2, 0, 0, 4, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      EXPECT_EQ(img_set_cur_mode(c.mode), 0);
      img_ctx.frame_tag = 0x10;
      img_ctx.aaa_any_enabled = 0;
      img_ctx.stat_enables[0] = 0;
      img_ctx.preflash_req = 0;
      img_ctx.pipeline_state = img_ctx.pipeline_substate = 1;
      g_jpeg = c.jpeg;
      img_ctx.pictures_taken = 1;
      rec_spy_reset();
      EXPECT_EQ(img_set_pipeline_state(4, c.flags), 0);
      if (c.from != 0) img_ctx.step_counter = c.from;
      std::size_t retry = 0;
      for (int s : c.script) {
        if (s < 0) {
          for (int i = 0; i < -s; ++i) img_frame_step(0x10);
        } else if (s == 100) {
          img_ctx.preflash_req = 1;
        } else {
          const UH b = s == 4 ? c.retry_flags.at(retry++) : 0;
          EXPECT_EQ(img_set_pipeline_state(s, b), 0);
        }
      }
      const std::string at = "state " + std::to_string(img_ctx.pipeline_state) + " counter " +
                             std::to_string(img_ctx.step_counter);
      EXPECT_EQ(rec_spy_count(0xba00202cu), c.raw_captures) << at;
      EXPECT_EQ(rec_spy_count(0xba000048u), c.burst_stops) << at;
      EXPECT_EQ(rec_spy_count(0xba002032u), c.raw_encodes) << at;
      EXPECT_EQ(img_ctx.pipeline_state, c.state) << at;
      EXPECT_EQ(img_ctx.capture_flags, c.capture_flags);
      EXPECT_EQ(img_frame_capture_left(), 0) << "a kept request outlives its capture";
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}
