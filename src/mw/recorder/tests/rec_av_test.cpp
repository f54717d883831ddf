// The audio-video kind on the core: its state machine run by the State
// Transition Manager (the recording actions answer what the test says) and
// its pipeline commands.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mw/amp_rec.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/recorder.h"
#include "mw/resource.h"
#include "mw_fixture.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// What each recording action answers (default 0: done).
std::map<std::string, int> g_action;

int answer(const fake::Call& c) {
  auto it = g_action.find(c.who);
  return it == g_action.end() ? 0 : it->second;
}

class RecAv : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_recorder_reset_for_test();
    mw_registry.recorder_core = nullptr;
    mw_set_msg_callback(mwtest::record_msg);
    g_action.clear();
    fake::s().answer = answer;
  }
  // The body runs with the core and the av kind on pipeline 1.
  static void run(std::function<void()> body) {
    MwTest::run([body] {
      ASSERT_GE(mw_recorder_cmd(0xba000001u, w(&rec_core_ops), 0), 0);
      std::int32_t kind = -1, pipe = -1;
      ASSERT_EQ(mw_recorder_cmd(0xba000002u, w(&rec_av_ops), w(&kind)), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba000003u, kind, w(&pipe)), 0);
      ASSERT_EQ(pipe, 1);
      body();
    });
  }
  // A state request that waits for its transition: 0 when reached.
  static int go(std::uint32_t nn, std::uint32_t opts = 0) {
    return mw_recorder_cmd(0xba000100u | nn | REC_OPT_WAIT | opts, 1, 0);
  }
  static int state() { return mw_recorder_cmd(0xba002003u, 1, 0); }
  static std::vector<std::uint32_t>& hmi() { return fake::s().hmi; }
  static void settle() { dly_tsk(30); }
};

TEST_F(RecAv, PreviewRecordStopSendsTheStateWords) {
  run([] {
    EXPECT_EQ(go(0x03), -1);  // record from idle is refused
    EXPECT_EQ(state(), REC_IDLE);
    EXPECT_EQ(go(0x02), 0);
    EXPECT_EQ(go(0x03), 0);
    EXPECT_EQ(state(), REC_MRECORD);
    EXPECT_EQ(go(0x02), 0);
    EXPECT_EQ(go(0x01), 0);
    EXPECT_EQ(hmi(), (std::vector<std::uint32_t>{0, 1, 5, 1, 0}));
    EXPECT_EQ(fake::count_calls("recavfctl_enter_preview", 0u), 1);
    EXPECT_EQ(fake::count_calls("rec_setup_movie_recorder", 0u), 1);
    EXPECT_EQ(fake::count_calls("recavfctl_mrecord_to_preview", 0u), 1);
  });
}

// How an action's result decides the state and the word sent.
TEST_F(RecAv, ActionResultsDecideStateAndWord) {
  struct Case {
    const char* what;
    int result;
    std::uint32_t opts;
    std::uint8_t state;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {"done", 0, 0, REC_PREVIEW, {1}},
      {"done quietly", 0, REC_OPT_QUIET, REC_PREVIEW, {}},
      {"refused", -1, 0, REC_IDLE, {0}},
      {"refused quietly", -1, REC_OPT_QUIET, REC_IDLE, {0}},
      {"failed into error", -2, 0, REC_ERROR, {10}},
      {"failed without a word", -3, 0, REC_IDLE, {}},
  };
  for (auto& c : cases) {
    SetUp();
    g_action["recavfctl_enter_preview"] = c.result;
    run([&c] {
      go(0x02, c.opts);
      EXPECT_EQ(state(), c.state) << c.what;
      EXPECT_EQ(hmi(), c.words) << c.what;
    });
  }
}

TEST_F(RecAv, ErrorStateAcceptsOnlyIdleAndPreview) {
  g_action["recavfctl_enter_preview"] = -2;
  run([] {
    go(0x02);
    ASSERT_EQ(state(), REC_ERROR);
    g_action["recavfctl_enter_preview"] = 0;
    EXPECT_EQ(go(0x03), -1);
    EXPECT_EQ(state(), REC_ERROR);
    EXPECT_EQ(go(0x02), 0);
    EXPECT_EQ(hmi(), (std::vector<std::uint32_t>{10, 10, 1}));
  });
}

// 0xba00008d asks for the still review, which the preview refuses.
TEST_F(RecAv, StillReviewRequestInPreviewIsRefused) {
  run([] {
    go(0x02);
    hmi().clear();
    EXPECT_EQ(mw_recorder_cmd(0xba00008du, 0, 1), 0);
    settle();
    EXPECT_EQ(state(), REC_PREVIEW);
    EXPECT_EQ(hmi(), (std::vector<std::uint32_t>{1}));
  });
}

TEST_F(RecAv, IllegalSignalWhileRecordingDropsToTheErrorStateOnce) {
  run([] {
    go(0x02);
    go(0x03);
    hmi().clear();
    mw_recorder_cmd(0xba000042u, 1, 0);  // the sensor image manager's hand-shake
    mw_recorder_cmd(0xba00008au, 0, 1);
    settle();
    EXPECT_EQ(state(), REC_ERROR);
    EXPECT_EQ(fake::count_calls("recavfctl_mrecord_abort", 0u), 1);
    mw_recorder_cmd(0xba00008au, 0, 1);
    settle();
    EXPECT_EQ(hmi(), (std::vector<std::uint32_t>{10}));
    EXPECT_EQ(fake::count_calls("recavfctl_mrecord_abort", 0u), 1);
    // Preview again on request.
    EXPECT_EQ(go(0x02), 0);
  });
}

// Storage and encoder events become HMSG words (target 0: pipelines not idle).
TEST_F(RecAv, EventsBecomeWords) {
  struct Case {
    std::uint32_t code;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {0xba000087u, {0x4006000cu}}, {0xba000081u, {0x4006000au}}, {0xba00008cu, {0x40060011u}},
      {0xba000086u, {0x40060003u}}, {0x50000009u, {0x40060004u}}, {0xba000082u, {}},
      {0x5000000cu, {0x40060004u}},
  };
  for (auto& c : cases) {
    SetUp();
    run([&c] {
      go(0x02);
      go(0x03);
      hmi().clear();
      rec_stm_send(c.code, 0, 0);
      settle();
      EXPECT_EQ(hmi(), c.words) << std::hex << c.code;
    });
  }
}

TEST_F(RecAv, EventsDoNotReachAnIdlePipeline) {
  run([] {
    mw_recorder_cmd(0xba000087u, 0, 0);
    settle();
    EXPECT_TRUE(hmi().empty());
    mw_recorder_cmd(0xba000087u, 0, 1);  // named: reaches it
    settle();
    EXPECT_EQ(hmi(), (std::vector<std::uint32_t>{0x4006000cu}));
  });
}

TEST_F(RecAv, FileSizeLimitAndExtraTrackPeriods) {
  run([] {
    rec_av_view_t v{};
    struct Case {
      std::uint32_t mb, stored;
    } sizes[] = {{1, 1}, {3750, 3750}, {3751, 3750}, {5000, 3750}, {0xffffffffu, 3750}};
    for (auto& c : sizes) {
      EXPECT_EQ(mw_recorder_cmd(0xba00201fu, 1, c.mb), 0);
      rec_av_view(0, &v);
      EXPECT_EQ(v.size_limit_mb, c.stored) << c.mb;
    }
    EXPECT_EQ(recorder_ref_flags(REC_FLG_FILE_FORMAT), 0);  // given back
    std::uint32_t rec[4] = {0, 1, 100, 0};
    EXPECT_EQ(mw_recorder_cmd(0xba002088u, 1, w(rec)), -1);
    EXPECT_TRUE(fake::logged("The EXT_TRACK_id not yet register "));
    EXPECT_EQ(mw_recorder_cmd(0xba002087u, 1, 1), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002087u, 1, 1), 1);
    EXPECT_EQ(mw_recorder_cmd(0xba002087u, 1, 1), -1);
    EXPECT_EQ(mw_recorder_cmd(0xba002088u, 1, w(rec)), 0);
    EXPECT_TRUE(fake::logged("MW_REC_SET_EXT_PERIOD: Period must >= 500ms"));
    std::uint32_t rec1[4] = {1, 1, 200, 0};
    EXPECT_EQ(mw_recorder_cmd(0xba002088u, 1, w(rec1)), 0);
    rec_av_view(0, &v);
    EXPECT_EQ(v.ext_period_ms[0], 200u);
    EXPECT_EQ(v.ext_period_ms[1], 200u);
    EXPECT_EQ(mw_recorder_cmd(0xba00208au, 1, 0), 200);
    EXPECT_EQ(mw_recorder_cmd(0xba002089u, 1, 1), 1);
    EXPECT_EQ(mw_recorder_cmd(0xba002089u, 1, 2), -1);
    EXPECT_TRUE(fake::logged("MW_REC_GET_EXT_STATE: No such track"));
    EXPECT_EQ(mw_recorder_cmd(0xba00208au, 1, 2), -1);
    EXPECT_TRUE(fake::logged("MW_REC_GET_EXT_DATA_PERIOD: No such track"));
    EXPECT_EQ(mw_recorder_cmd(0xba00208bu, 1, 0xff), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002087u, 1, 1), 0);  // all unregistered
  });
}

TEST_F(RecAv, SplitControlsForTheMuxers) {
  run([] {
    EXPECT_EQ(mw_recorder_cmd(0xba002093u, 1, 3), 0);
    EXPECT_EQ(rec_split_ext_seconds(), 3u);
    rec_clear_split_ext();
    EXPECT_EQ(rec_split_ext_seconds(), 0u);
    EXPECT_EQ(rec_take_split_request(), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002094u, 0, 1), 0);
    EXPECT_TRUE(fake::logged("auto_split_instant=1"));
    EXPECT_EQ(rec_take_split_request(), 1);
    EXPECT_EQ(rec_take_split_request(), 0);  // taken once
  });
}

TEST_F(RecAv, StoredBytesReadBack) {
  run([] {
    std::uint8_t fps = 9;
    amp_mon_ids.cur_recorder = 1;
    EXPECT_EQ(AMP_rec_set_car_surveillance_mode(1), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba00207eu, 1, w(&fps)), 0);
    EXPECT_EQ(fps, 1);
    EXPECT_TRUE(fake::logged("ME_REC_SET_CAR_SURVEILLANCE_MODE 1"));
    const std::uint8_t ff[2] = {4, 6};
    EXPECT_EQ(mw_recorder_cmd(0xba00207fu, 1, w(ff)), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002082u, 1, 0), 4);
    EXPECT_EQ(mw_recorder_cmd(0xba002080u, 1, 0), 6);
    EXPECT_EQ(mw_recorder_cmd(0xba002001u, 1, 1), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba00205eu, 1, 3), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002084u, 1, 0), 3);
    rec_av_view_t v{};
    rec_av_view(0, &v);
    EXPECT_EQ(v.track_mode, 1);
  });
}

// The resource class as the recorder sees it: every take and give noted.
std::vector<std::pair<std::uint32_t, VP_INT>> g_res;
int res_init() { return 0; }
int res_func(std::uint32_t cmd, VP_INT p1, VP_INT) { return g_res.emplace_back(cmd, p1), 0; }
const mw_resource_ops kResources{res_init, res_func};

// Video only: recording takes no MRECORD resource.
TEST_F(RecAv, VideoOnlyRecordingLeavesTheMrecordResource) {
  for (std::uint32_t track : {0u, 1u}) {
    SetUp();
    g_res.clear();
    mw_registry.resource = &kResources;
    run([track] {
      mw_recorder_cmd(0xba002001u, 1, static_cast<VP_INT>(track));
      go(0x02);
      go(0x03);
      go(0x02);
      int takes = 0, gives = 0;
      for (auto& [cmd, op] : g_res) {
        takes += cmd == 0xb8000005u && op == 0xb8008006;
        gives += cmd == 0xb8000006u && op == 0xb8008006;
      }
      EXPECT_EQ(takes, track == 1 ? 0 : 1) << track;
      EXPECT_EQ(gives, track == 1 ? 0 : 1) << track;
    });
  }
}

}  // namespace
