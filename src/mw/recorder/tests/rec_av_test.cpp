// The audio-video kind on the core: its state machine run by the State
// Transition Manager (the recording actions answer what the test says) and
// its pipeline commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/deps.h"
#include "mw/ext.h"
#include "mw/impl_tables.h"
#include "mw/rec_mux.h"
#include "mw/registry.h"
#include "mw/resource.h"
#include "mw/util.h"
#include "dsp_double.h"
#include "rec_fixture.h"
#include "../rec_av_extras.h"
#include "../rec_actions.h"
#include "../rec_av_ctx.h"

namespace {

using rectest::w;

// What each recording action answers (default 0: done).
std::map<std::string, int> g_action;

int answer(const fake::Call& c) {
  auto it = g_action.find(c.who);
  return it == g_action.end() ? 0 : it->second;
}

// Actions that answer what the test says, logged under their names.
template <const char* Name>
int act1(int i) {
  return mw_pending_answer(Name, 0, i, 0, -1);
}
template <const char* Name, typename A>
int act2(int i, A) {
  return mw_pending_answer(Name, 0, i, 0, -1);
}
constexpr char kEnter[] = "recavfctl_enter_preview", kToStill[] = "recavfctl_preview_to_still",
               kStill[] = "recavfctl_still_capture", kStillBack[] = "recavfctl_still_to_preview",
               kStop[] = "recavfctl_mrecord_to_preview", kAbort[] = "recavfctl_mrecord_abort",
               kPreStop[] = "recavfctl_prerecord_to_preview", kPreRec[] = "recavfctl_prerecord_to_mrecord",
               kRaw[] = "recavfctl_raw_picture", kEnc[] = "recavfctl_encode_picture",
               kMovie[] = "rec_setup_movie_recorder", kPre[] = "rec_setup_pre_recording",
               kPrevStop[] = "rec_preview_stop", kBack[] = "rec_image_back_to_preview";
const rec_av_actions_t kLogged{act1<kEnter>,    act2<kToStill, std::uint32_t>, act2<kStill, std::uint32_t>,
                               act2<kStillBack, std::uint32_t>, act1<kStop>, act2<kAbort, int>,
                               act1<kPreStop>,  act1<kPreRec>,            act1<kRaw>,
                               act1<kEnc>,      act1<kMovie>,             act1<kPre>,
                               act1<kPrevStop>, act1<kBack>};

class RecAv : public rectest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    g_action.clear();
    fake::s().answer = answer;
    rec_av_set_actions(&kLogged);
  }
  // The body runs with the core and the av kind on pipeline 1.
  static void run(std::function<void()> body) {
    run_with_core([body] {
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

// Leaving a recording or a pre-recording: which stop runs, whether the
// preview stops too, and the state reached.
TEST_F(RecAv, LeavingARecordingRunsItsStop) {
  struct Case {
    std::uint32_t start;  // request that starts: 0x03 record, 0x08 pre-record
    std::uint32_t leave, opts;
    const char* stop;
    int preview_stops;
    std::uint8_t state;
  } cases[] = {
      {0x03, 0x02, 0, "recavfctl_mrecord_to_preview", 0, REC_PREVIEW},
      {0x03, 0x02, REC_OPT_ABORT, "recavfctl_mrecord_abort", 0, REC_PREVIEW},
      {0x03, 0x01, 0, "recavfctl_mrecord_to_preview", 1, REC_IDLE},
      {0x03, 0x01, REC_OPT_ABORT, "recavfctl_mrecord_to_preview", 1, REC_IDLE},
      {0x08, 0x02, 0, "recavfctl_prerecord_to_preview", 0, REC_PREVIEW},
      {0x08, 0x01, 0, "recavfctl_prerecord_to_preview", 1, REC_IDLE},
      {0x08, 0x03, 0, "recavfctl_prerecord_to_mrecord", 0, REC_MRECORD},
  };
  for (auto& c : cases) {
    SetUp();
    run([&c] {
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(go(c.start), 0);
      EXPECT_EQ(go(c.leave, c.opts), 0) << c.stop;
      EXPECT_EQ(state(), c.state) << c.stop;
      EXPECT_EQ(fake::count_calls(c.stop, 0u), 1) << c.stop;
      EXPECT_EQ(fake::count_calls("rec_preview_stop", 0u), c.preview_stops) << c.stop;
    });
  }
}

// Requests posted back to back run one after the other, each once the
// instance's transition bit (0x2000000) is free: a transition in flight
// holds them back.
TEST_F(RecAv, RequestsPostedBackToBackRunInTurn) {
  run([] {
    const rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(clr_flg(c->flag, ~REC_INST_IDLE), E_OK);  // a transition in flight
    EXPECT_EQ(mw_recorder_cmd(0xba000102u, 1, 0), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba000103u, 1, 0), 0);
    dly_tsk(200);
    EXPECT_EQ(state(), REC_IDLE);
    EXPECT_TRUE(hmi().empty());
    ASSERT_EQ(set_flg(c->flag, REC_INST_IDLE), E_OK);
    for (int i = 0; i < 100 && hmi().size() < 2; ++i) settle();
    EXPECT_EQ(state(), REC_MRECORD);
    EXPECT_EQ(hmi(), (std::vector<std::uint32_t>{REC_PREVIEW, REC_MRECORD}));
    const int preview = fake::first_call("recavfctl_enter_preview", 0),
              movie = fake::first_call("rec_setup_movie_recorder", 0);
    ASSERT_GE(preview, 0);
    EXPECT_LT(preview, movie);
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
    VP_INT rec[4] = {0, 1, 100, 0};
    EXPECT_EQ(mw_recorder_cmd(0xba002088u, 1, w(rec)), -1);
    EXPECT_TRUE(fake::logged("The EXT_TRACK_id not yet register "));
    EXPECT_EQ(mw_recorder_cmd(0xba002087u, 1, 1), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002087u, 1, 1), 1);
    EXPECT_EQ(mw_recorder_cmd(0xba002087u, 1, 1), -1);
    EXPECT_EQ(mw_recorder_cmd(0xba002088u, 1, w(rec)), 0);
    EXPECT_TRUE(fake::logged("MW_REC_SET_EXT_PERIOD: Period must >= 500ms"));
    VP_INT rec1[4] = {1, 1, 200, 0};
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

// Still thumbnail sizes: 0xba002006 keeps 160 x 120 while core parameter
// 0xba008004 is 0; a width not a multiple of 32 or above 720 (704 is the
// widest kept) falls back to 160 x 120 and clears the parameter.
TEST_F(RecAv, StillThumbnailSizes) {
  struct Case {
    std::uint32_t cmd, param, w, h;
    int result;
    std::uint16_t got_w, got_h;
    std::uint32_t param_after;
  } cases[] = {
      {0xba002006u, 0, 320, 240, 0, 160, 120, 0},  {0xba002006u, 1, 320, 240, 0, 320, 240, 1},
      {0xba002006u, 1, 704, 480, 0, 704, 480, 1},  {0xba002006u, 1, 720, 480, -1, 160, 120, 0},
      {0xba002006u, 1, 736, 480, -1, 160, 120, 0},
      {0xba002006u, 1, 330, 240, -1, 160, 120, 0}, {0xba002006u, 1, 0, 240, -1, 160, 120, 0},
      {0xba002027u, 0, 640, 480, 0, 640, 480, 0},  {0xba002027u, 0, 752, 480, -1, 160, 120, 0},
  };
  run([&cases] {
    for (auto& c : cases) {
      rec_core()->param_8004 = c.param;
      const std::uint32_t wh[2] = {c.w, c.h};
      EXPECT_EQ(mw_recorder_cmd(c.cmd, 1, w(wh)), c.result) << std::hex << c.cmd << std::dec << " " << c.w;
      rec_av_view_t v{};
      rec_av_view(0, &v);
      EXPECT_EQ(v.still_thumb[0], c.got_w) << c.w;
      EXPECT_EQ(v.still_thumb[1], c.got_h) << c.w;
      EXPECT_EQ(rec_core()->param_8004, c.param_after) << c.w;
    }
  });
}

// The two-value wrappers reach the av kind as two 32-bit words: a record of
// pointer-sized words would hand it the width's high half (0) as the
// height, a 320 x 0 thumbnail or a trick factor of 2/0.
TEST_F(RecAv, PairWrappersReachTheAvKindAsTwoWords) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    const std::int32_t saved = amp_mon_ids.cur_recorder;
    amp_mon_ids.cur_recorder = 1;
    rec_core()->param_8004 = 1;
    VP_INT out = 0;
    AMP_rec_cmd_2006(&out, 320, 240);
    rec_av_view_t v{};
    rec_av_view(0, &v);
    EXPECT_EQ(v.still_thumb[0], 320);
    EXPECT_EQ(v.still_thumb[1], 240) << "0xba002006";
    AMP_rec_cmd_2027_2028(640, 480, 0);
    rec_av_view(0, &v);
    EXPECT_EQ(v.still_thumb[0], 640);
    EXPECT_EQ(v.still_thumb[1], 480) << "0xba002027";
    EXPECT_EQ(AMP_rec_cmd_2064(2, 1), 0);
    EXPECT_EQ(c->trick_num, 2);
    EXPECT_EQ(c->trick_den, 1) << "0xba002064";
    amp_mon_ids.cur_recorder = saved;
  });
}

TEST_F(RecAv, PostProcessingSlotsAndModes) {
  run([] {
    static const int tables[5] = {};
    EXPECT_EQ(mw_recorder_cmd(0xba002053u, 1, 0), -1);
    EXPECT_TRUE(fake::logged("mw_postproc_register: impl == NULL."));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(mw_recorder_cmd(0xba002053u, 1, w(&tables[k])), k);
    EXPECT_EQ(mw_recorder_cmd(0xba002053u, 1, w(&tables[4])), -1);
    EXPECT_TRUE(fake::logged("mw_postproc_register: too many postproc functions."));
    struct Case {
      std::uint32_t id, mode;
      int result;
      std::uint8_t any;
    } cases[] = {{4, 1, -1, 0}, {1, 3, 0, 0}, {3, 2, 0, 1}, {0, 1, 0, 1}, {3, 0, 0, 1}, {0, 0, 0, 0}};
    // The record as the recorder reads it, then as the application's
    // wrapper builds it; the wrapper sends to every pipeline (recorder 0),
    // which the core answers with 0.
    for (bool wrapper : {false, true}) {
      for (auto& c : cases) {
        const std::uint32_t r[2] = {c.id, c.mode};
        const int got = wrapper ? AMP_rec_cmd_2054(c.id, c.mode) : mw_recorder_cmd(0xba002054u, 1, w(r));
        EXPECT_EQ(got, wrapper ? 0 : c.result) << c.id << " " << c.mode << " wrapper " << wrapper;
        rec_av_view_t v{};
        rec_av_view(0, &v);
        EXPECT_EQ(v.pp_any, c.any) << c.id << " " << c.mode << " wrapper " << wrapper;
      }
    }
    EXPECT_TRUE(fake::logged("MW_REC_ENABLE_POSTPROC_FUNC: Unknown postproc ID 4"));
    EXPECT_TRUE(fake::logged("MW_REC_ENABLE_POSTPROC_FUNC: Unknown mode 3"));
  });
}

TEST_F(RecAv, ChannelSelectorsFromTheBits) {
  struct Case {
    std::uint32_t bits;
    std::uint8_t first, second;
  } cases[] = {{0x00, 1, 1}, {0x01, 2, 1}, {0x02, 0, 1}, {0x03, 1, 1}, {0x10, 1, 2}, {0x20, 1, 0}, {0x33, 1, 1}};
  run([&cases] {
    for (auto& c : cases) {
      EXPECT_EQ(mw_recorder_cmd(0xba002085u, 1, c.bits), 0);
      rec_av_view_t v{};
      rec_av_view(0, &v);
      EXPECT_EQ(v.chan_sel[0], c.first) << c.bits;
      EXPECT_EQ(v.chan_sel[1], c.second) << c.bits;
    }
  });
}

// A setter whose flag never comes free writes nothing, says so, answers -1
// (commands for every pipeline answer 0 as always) and gives back no bit it
// did not take: the holder still holds it.
TEST_F(RecAv, SettersUnderAFlagThatNeverFreesWriteNothing) {
  static const char16_t kExt[5] = u"MOV";
  static VP_INT format[4], audio[4];
  static std::uint8_t gop[5], enc_cfg[20];
  struct Case {
    const char* what;
    std::uint32_t cmd, bit;
    int refused;                                              // the answer without the flag
    VP_INT (*arg)();                                          // the setter's argument
    std::uint32_t (*field)(const rec_av_ctx_t&);              // what it would write
  };
  const Case cases[] = {
      {"size limit", 0xba00201fu, REC_FLG_FILE_FORMAT, -1, [] { return VP_INT{200}; },
       [](const rec_av_ctx_t& c) { return c.size_limit_mb; }},
      {"split mode", 0xba00200fu, REC_FLG_FILE_FORMAT, -1, [] { return VP_INT{3}; },
       [](const rec_av_ctx_t& c) { return c.enc.movie.split_mode; }},
      {"overwrite", 0xba002091u, REC_FLG_FILE_FORMAT, -1, [] { return VP_INT{1}; },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.overwrite}; }},
      {"file format", 0xba002015u, REC_FLG_FILE_FORMAT, -1,
       [] {
         format[0] = 1, format[1] = 9, format[2] = 0, format[3] = w(kExt);
         return w(format);
       },
       [](const rec_av_ctx_t& c) { return c.enc.movie.format_id; }},
      {"stream", 0xba002020u, REC_FLG_FILE_FORMAT, -1,
       [] {
         format[0] = 1, format[1] = 7, format[2] = 0, format[3] = 0;
         return w(format);
       },
       [](const rec_av_ctx_t& c) { return c.enc.movie.stream_type; }},
      {"audio", 0xba002016u, REC_FLG_AUDIO, 0,
       [] {
         audio[0] = 0x60, audio[1] = 0, audio[2] = 32000, audio[3] = 1;
         return w(audio);
       },
       [](const rec_av_ctx_t& c) { return c.enc.movie.sample_rate; }},
      {"GOP", 0xba00201eu, REC_FLG_VENC_SETUP, 0,
       [] {
         gop[0] = 0, gop[1] = 1, gop[2] = 8, gop[3] = 8, gop[4] = 0;
         return w(gop);
       },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.enc.venc.N}; }},
      {"encoder config", 0xba00200au, REC_FLG_VENC_SETUP, 0,
       [] {
         // mode 1, 720 x 576 at rate code 25, stream 0
         std::memset(enc_cfg, 0, sizeof enc_cfg);
         enc_cfg[0] = 1, enc_cfg[4] = 720 & 0xff, enc_cfg[5] = 720 >> 8, enc_cfg[8] = 576 & 0xff, enc_cfg[9] = 576 >> 8;
         enc_cfg[16] = 25;
         return w(enc_cfg);
       },
       [](const rec_av_ctx_t& c) {
         return std::uint32_t{c.enc.pre.encode_w} << 16 ^ std::uint32_t{c.enc.pre.encode_h} << 8 ^ c.enc.venc.vout_frame_rate;
       }},
      {"loop clip length", 0xba002086u, REC_FLG_FILE_FORMAT, -1, [] { return VP_INT{60}; },
       [](const rec_av_ctx_t& c) { return c.enc.movie.split_time; }},
      {"loop filter", 0xba00200eu, REC_FLG_FILE_FORMAT, -1,
       [] {
         static const std::uint8_t lf[3] = {1, 2, 3};
         return w(lf);
       },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.enc.vstart.en_loop_filter}; }},
      {"still count", 0xba002010u, REC_FLG_STILL, -1, [] { return VP_INT{3}; },
       [](const rec_av_ctx_t& c) { return c.tune.still_count; }},
      {"still quality", 0xba002012u, 0x10u, -1, [] { return VP_INT{50}; },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.tune.jpeg_quality}; }},
      {"pre-processing byte", 0xba002013u, 0x8u, 0, [] { return VP_INT{10}; },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.enc.pre.bit_resolution}; }},
      {"no pipeline flush", 0xba00202du, 0x8u, 0, [] { return VP_INT{1}; },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.enc.pre.preview_format}; }},
      {"noise filter", 0xba002033u, 0x8u, 0,
       [] {
         static const std::uint32_t nf[2] = {0x80, 4};
         return w(nf);
       },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.enc.pre.noise_filter_strength}; }},
      {"readout mode", 0xba002046u, 0x8u, -1, [] { return VP_INT{2}; },
       [](const rec_av_ctx_t& c) { return c.enc.pre.sensor_readout_mode; }},
      {"fade in", 0xba002017u, 0x803u, -1,
       [] {
         static const std::uint32_t f[2] = {4, 1000};
         return w(f);
       },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.tune.fade_ms[0]}; }},
      {"frame-rate change", 0xba00202eu, REC_FLG_FILE_FORMAT, 0,
       [] {
         static const std::uint32_t fr[2] = {1, 25};
         return w(fr);
       },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.enc.vstart.x2a}; }},
      {"MJPEG control", 0xba002041u, 0x100u, -1,
       [] {
         static const std::uint32_t mj[2] = {1, 15};
         return w(mj);
       },
       [](const rec_av_ctx_t& c) { return static_cast<std::uint32_t>(c.tune.mjpeg_ctl[0]); }},
      {"still size", 0xba00200au, REC_FLG_STILL, 0,
       [] {
         std::memset(enc_cfg, 0, sizeof enc_cfg);
         enc_cfg[0] = 2, enc_cfg[4] = 2592 & 0xff, enc_cfg[5] = 2592 >> 8, enc_cfg[8] = 1944 & 0xff, enc_cfg[9] = 1944 >> 8;
         return w(enc_cfg);
       },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.tune.still_size[0]} << 16 | c.tune.still_size[1]; }},
      {"loop announce", 0xba002092u, REC_FLG_FILE_FORMAT, -1, [] { return VP_INT{1}; },
       [](const rec_av_ctx_t& c) { return std::uint32_t{c.tune.stored_2092}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    run([&k] {
      const rec_av_ctx_t* c = rec_av_ctx(0);
      ASSERT_NE(c, nullptr);
      const std::uint32_t before = k.field(*c);
      recorder_clear_flags(k.bit);  // held elsewhere
      EXPECT_EQ(mw_recorder_cmd(k.cmd, 1, k.arg()), k.refused);
      char waited[48];
      std::snprintf(waited, sizeof waited, "recorder_wait_flags: timeout waiting %x", k.bit);
      EXPECT_TRUE(fake::logged(waited));
      EXPECT_EQ(k.field(*c), before);
      EXPECT_EQ(recorder_ref_flags(k.bit), -1);  // not given back by the failed setter
      recorder_set_flags(k.bit);                 // the holder lets go
      EXPECT_EQ(mw_recorder_cmd(k.cmd, 1, k.arg()), 0);
      EXPECT_NE(k.field(*c), before);  // with the flag free the setter writes
      EXPECT_EQ(recorder_ref_flags(k.bit), 0);
    });
  }
}

// The application's bit-rate record {mode, rate, packed factors, stream in
// bits 8-15 of the last word}: modes 2 and 3 run between rate x bits 16-22
// / 100 and rate x bits 23-31 / 64, other modes at the one rate. The
// reserve prints leave out a rate below 8 bit/s (its bytes per second are
// 0); a stream other than 0 or 1 and a capturing encoder change nothing.
TEST_F(RecAv, BitRateRecordSetsTheEncoderRates) {
  struct Case {
    const char* what;
    VP_INT mode, rate, packed, last;
    int result;
    std::uint32_t avg, min, max;  // the rate record after (avg 0: unchanged)
    std::uint8_t rc_mode;
    const char* printed;  // a line that must be printed (or null)
    bool video_reserve;   // the video bitstream reserve is printed
  };
  const VP_INT kFactors = VP_INT{80} << 23 | VP_INT{75} << 16;  // max 80/64, min 75/100
  const Case cases[] = {
      {"constant", 1, 12000000, 0, 50, 0, 12000000, 12000000, 12000000, 1, nullptr, true},
      {"variable", 3, 8000000, kFactors, 50, 0, 8000000, 6000000, 10000000, 3, "VBR min=6000000 avg=8000000 max=10000000",
       true},
      {"rate 7", 1, 7, 0, 50, 0, 7, 7, 7, 1, nullptr, false},
      {"rate 8", 1, 8, 0, 50, 0, 8, 8, 8, 1, nullptr, true},
      {"stream 2", 1, 9000000, 0, 50 | 2 << 8, -1, 0, 0, 0, 0, "MW_REC_VIDEO_SET_BITRATE: unsupport stream_id 2",
       false},
  };
  // 0xba00200d is the same command.
  for (std::uint32_t cmd : {0xba00200cu, 0xba00200du})
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SCOPED_TRACE(cmd);
    SetUp();
    run([&k, cmd] {
      rec_av_ctx_t* c = rec_av_ctx(0);
      ASSERT_NE(c, nullptr);
      const rec_av_enc_t before = c->enc;
      const VP_INT rec[4] = {k.mode, k.rate, k.packed, k.last};
      EXPECT_EQ(mw_recorder_cmd(cmd, 1, w(rec)), k.result);
      if (k.avg == 0) {
        EXPECT_EQ(c->enc.venc.average_bitrate, before.venc.average_bitrate);
        EXPECT_EQ(c->enc.rate.avg_brate, before.rate.avg_brate);
      } else {
        EXPECT_EQ(c->enc.venc.average_bitrate, k.avg);
        EXPECT_EQ(c->enc.venc.rc_word & 0xff, k.rc_mode);
        EXPECT_EQ(c->enc.rate.avg_brate, k.avg);
        EXPECT_EQ(c->enc.rate.min_brate, k.min);
        EXPECT_EQ(c->enc.rate.max_brate, k.max);
      }
      if (k.printed != nullptr) {
        EXPECT_TRUE(fake::logged(k.printed));
      }
      EXPECT_EQ(fake::logged("Video bitstream buffer Reserved time (100ms) = "), k.video_reserve);
      EXPECT_EQ(recorder_ref_flags(REC_FLG_VENC_SETUP | REC_FLG_FILE_FORMAT), 0);  // given back
    });
  }
  // While the encoder captures the record is ignored.
  SetUp();
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    c->capture_busy = 1;
    const VP_INT rec[4] = {1, 3000000, 0, 50};
    const std::uint32_t was = c->enc.venc.average_bitrate;
    EXPECT_EQ(mw_recorder_cmd(0xba00200cu, 1, w(rec)), 0);
    EXPECT_EQ(c->enc.venc.average_bitrate, was);
    c->capture_busy = 0;
  });
}

// The CAVLC switch: taken on a core clock above 180 MHz; a request on a
// slower one prints the error and leaves CAVLC off.
TEST_F(RecAv, CavlcNeedsACoreClockAbove180MHz) {
  struct Case {
    std::uint32_t hz;
    VP_INT first, then;
    std::uint32_t on;  // the switch after both
    bool printed;
  } cases[] = {
      {162000000, 1, 1, 0, true},  {180000000, 1, 1, 0, true},  {180000001, 1, 1, 1, false},
      {200000000, 1, 0, 0, false}, {162000000, 0, 0, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hz);
    SetUp();
    fake::s().core_hz = k.hz;
    run([&k] {
      EXPECT_EQ(mw_recorder_cmd(0xba002026u, 1, k.first), 0);
      EXPECT_EQ(mw_recorder_cmd(0xba002026u, 1, k.then), 0);
      EXPECT_EQ(rec_av_ctx(0)->enc.cavlc, k.on);
      EXPECT_EQ(fake::logged("FATAL ERROR: QX5S30 does not support CAVLC"), k.printed);
    });
  }
}

// An extra track's record size is the EXT service's word of the track's
// instance: set through the application's pair {track, size}, read back per
// track (512 until set); a track the service does not have is refused.
TEST_F(RecAv, ExtraTrackRecordSizeIsTheExtServicesWord) {
  run([] {
    mw_ext_reset_for_test();
    ASSERT_EQ(mw_ext_cmd(0xc1000001u, w(&vlta_ext), 0), 0);
    const std::int32_t saved = amp_ids.rec_av;
    amp_ids.rec_av = 1;
    EXPECT_EQ(mw_recorder_cmd(0xba00208eu, 1, 0), 512);
    EXPECT_EQ(mw_recorder_cmd(0xba00208eu, 1, 1), 512);
    EXPECT_EQ(AMP_rec_cmd_208f(1, 2048), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba00208eu, 1, 1), 2048);
    EXPECT_EQ(mw_recorder_cmd(0xba00208eu, 1, 0), 512);
    mw_ext_view_t v{};
    ASSERT_EQ(mw_ext_view(1, &v), 0);
    EXPECT_EQ(v.buf_size, 2048u);
    EXPECT_EQ(AMP_rec_cmd_208f(2, 4096), -1);
    EXPECT_EQ(mw_recorder_cmd(0xba00208eu, 1, 2), -1);
    EXPECT_EQ(mw_recorder_cmd(0xba00208fu, 1, 0), -1);  // no record
    amp_ids.rec_av = saved;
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

// The index id the editors are handed, as an editor table sees it.
VP_INT g_editor_index = -1;
int editor_init() { return 0; }
int editor_func(VP_INT, std::uint32_t cmd, VP_INT arg) {
  if (cmd == 0xbb000016u) g_editor_index = arg;
  return 0;
}
const mw_editor_ops kIndexEditor{editor_init, nullptr, nullptr, nullptr, nullptr, editor_func, nullptr};

// The index set-up hands the recorder its two file-format bytes {index id,
// type}: the recorder answers the type on 0xba002080 and the id on 0xba002082.
TEST_F(RecAv, IndexSetupHandsTheRecorderTheIdAndTypeBytes) {
  run([] {
    ASSERT_EQ(mw_editor_cmd(0xbb000001u, w(&kIndexEditor), 0), 0);
    amp_ids.rec_av = 1;
    for (int type : {0, 5}) {
      g_editor_index = -1;
      ASSERT_EQ(AMP_index_setup(type), 0);
      const VP_INT id = g_editor_index;
      ASSERT_GE(id, 0) << type;
      EXPECT_EQ(mw_recorder_cmd(0xba002080u, 1, 0), type);
      EXPECT_EQ(mw_recorder_cmd(0xba002082u, 1, 0), id & 0xff) << type;
    }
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


// A pre-recording asked from idle or from preview whose MRECORD resource is
// refused goes on and names the resource in its message: straight from idle
// the message is the recording's own.
int refuse_mrecord(std::uint32_t cmd, VP_INT p1, VP_INT) {
  g_res.emplace_back(cmd, p1);
  return cmd == 0xb8000005u && p1 == 0xb8008006 ? -1 : 0;
}
const mw_resource_ops kRefusing{res_init, refuse_mrecord};

TEST_F(RecAv, ARefusedMrecordResourceIsNamedByTheRowThatAsked) {
  struct Case {
    bool from_preview;
    const char* message;
  } cases[] = {{false, "REC_state: Can't get resource to MRECORD"},
               {true, "REC_state: Can't get resource to PRERECORD"}};
  for (const Case& c : cases) {
    SetUp();
    g_res.clear();
    mw_registry.resource = &kRefusing;
    run([&c] {
      if (c.from_preview) {
        ASSERT_EQ(go(0x02), 0);
      }
      EXPECT_EQ(go(0x08), 0) << c.message;
      EXPECT_EQ(state(), REC_PRERECORD) << c.message;
      EXPECT_TRUE(fake::logged(c.message)) << c.message;
    });
  }
}

// A waiting request whose transition outlasted its wait leaves no "done"
// behind: the next waiting request answers only after its own transition.
TEST_F(RecAv, ALateTransitionDoesNotAnswerTheNextWaitingRequest) {
  run([] {
    fake::s().answer = [](const fake::Call& c) {
      if (c.who == "recavfctl_enter_preview") dly_tsk(700);
      if (c.who == "rec_preview_stop") dly_tsk(100);
      return 0;
    };
    EXPECT_EQ(go(0x02), -1);  // its wait of 500 ms ends first
    dly_tsk(400);
    ASSERT_EQ(state(), REC_PREVIEW);
    EXPECT_EQ(go(0x01), 0);
    EXPECT_EQ(state(), REC_IDLE);
  });
}

// The application's audio set-up {codec, mode, rate, channels} reaches the
// next recording's encoder: plain AAC until then, the codec, rate and
// channels as sent after, the audio flag given back.
TEST_F(RecAv, AudioSetUpSetsCodecRateAndChannels) {
  run([] {
    const rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->enc.audio_type, 0x20);
    EXPECT_EQ(c->enc.movie.sample_rate, 48000u);
    EXPECT_EQ(c->enc.movie.channels, 2u);
    struct Case {
      VP_INT codec, rate, channels;
    } cases[] = {{0x20, 48000, 1}, {0x70, 32000, 2}, {0x60, 48000, 2}};
    for (const Case& k : cases) {
      VP_INT rec[4] = {k.codec, 0, k.rate, k.channels};
      EXPECT_EQ(mw_recorder_cmd(0xba002016u, 1, w(rec)), 0);
      EXPECT_EQ(c->enc.audio_type, k.codec) << k.codec;
      EXPECT_EQ(c->enc.movie.sample_rate, static_cast<std::uint32_t>(k.rate)) << k.codec;
      EXPECT_EQ(c->enc.movie.channels, static_cast<std::uint32_t>(k.channels)) << k.codec;
      EXPECT_EQ(recorder_ref_flags(REC_FLG_AUDIO), 0);  // given back
    }
  });
}

}  // namespace

namespace {

// The descriptor pool (pool 2) of 1 MiB, made when the kernel has none.
void make_desc_pool() {
  T_RMPL r{};
  if (ref_mpl(MW_MPL_NONHEAP, &r) == E_OK) return;
  T_CMPL c{TA_TFIFO, 1024 * 1024, nullptr};
  ASSERT_EQ(cre_mpl(MW_MPL_NONHEAP, &c), E_OK);
}

// A free IAV pool of 16 MiB and AAC frames of 1536 bytes.
void answer_memory() {
  g_action["iav_mpl_ref"] = 0x1000000;
  g_action["audio_enc_frame_bs_size"] = 1536;
}

// Largest free block of the descriptor pool, as the recorder reads it.
std::int64_t desc_pool_free() {
  T_RMPL r{};
  return ref_mpl(MW_MPL_NONHEAP, &r) == E_OK ? static_cast<std::int64_t>(r.fblksz) : -1;
}

// The buffer-size queries: free IAV memory less the reserve, the
// descriptor pool, audio frames a second and frame bytes by encoder type,
// the frame rate of the rate code.
TEST_F(RecAv, BufferSizeQueriesAnswer) {
  answer_memory();
  run([] {
    make_desc_pool();
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(mw_recorder_cmd(0xba002060u, 1, 0), 0x1000000 - 0x40000);
    EXPECT_GT(mw_recorder_cmd(0xba002063u, 1, 0), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002063u, 1, 0), desc_pool_free());
    struct Unit {
      VP_INT type;
      int frames;
    } units[] = {{0x20, 0x30}, {0x22, 0x18}, {0x50, 0x20}, {0x60, 0x30}, {0x70, 0x30}};
    for (const Unit& u : units) {
      VP_INT rec[4] = {u.type, 0, 48000, 2};
      ASSERT_EQ(mw_recorder_cmd(0xba002016u, 1, w(rec)), 0);
      EXPECT_EQ(mw_recorder_cmd(0xba002065u, 1, 0), u.frames) << u.type;
      EXPECT_EQ(mw_recorder_cmd(0xba002066u, 1, 0), 1536) << u.type;
      mw_pending_call_t last{};
      ASSERT_EQ(mw_pending_last("audio_enc_frame_bs_size", MW_PENDING_ANY, &last), 0);
      EXPECT_EQ(last.cmd, static_cast<std::uint32_t>(u.type)) << "the frame bytes of the type set";
    }
    const std::pair<std::uint16_t, int> rates[] = {{0, 30}, {1, 30}, {2, 60}, {3, 60}, {4, 4}, {25, 25}};
    for (auto [code, fps] : rates) {
      c->enc.venc.vout_frame_rate = code;
      EXPECT_EQ(mw_recorder_cmd(0xba002067u, 1, 0), fps) << code;
    }
    // Less free memory than the reserve is none.
    g_action["iav_mpl_ref"] = 0x30000;
    EXPECT_EQ(mw_recorder_cmd(0xba002060u, 1, 0), 0);
  });
}

// Buffer-size records: video (0) and audio (2) sizes are kept for the
// recording's objects when they fit beside each other; sizes over the
// memory print why and keep the old ones; an unknown type is refused and
// nothing changes while capturing.
TEST_F(RecAv, BufferSizeRecordsSizeTheObjects) {
  g_action["iav_mpl_ref"] = 0x1000000;
  run([] {
    make_desc_pool();
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    const std::int64_t free = 0x1000000 - 0x40000;
    VP_INT audio[6] = {2, 0x60000, 0x50000, 0x6000, 0x5000, 1};
    EXPECT_EQ(mw_recorder_cmd(0xba002061u, 1, w(audio)), free - c->enc.vbits - 0x60000);
    VP_INT video[6] = {0, 0x400000, 0x300000, 0x2000, 0x1e00, 3};
    EXPECT_EQ(mw_recorder_cmd(0xba002061u, 1, w(video)), free - 0x60000 - 0x400000);
    EXPECT_EQ(c->enc.vbits, 0x400000u);
    EXPECT_EQ(c->enc.vthres, 0x300000u);
    EXPECT_EQ(c->enc.vdescs, 0x2000u);
    EXPECT_EQ(c->enc.vmore[0], 0x1e00u);
    EXPECT_EQ(c->enc.vmore[1], 3u);
    EXPECT_EQ(c->enc.abits, 0x60000u);
    EXPECT_EQ(c->enc.athres, 0x50000u);
    EXPECT_EQ(c->enc.adescs, 0x6000u);
    EXPECT_EQ(c->enc.amore[0], 0x5000u);
    EXPECT_EQ(c->enc.amore[1], 1u);

    struct Over {
      VP_INT type, bits, descs;
      const char* message;
    } overs[] = {
        {0, free - 0x60000 + 1, 0x2000, "SET_VIDEO_ENCODE_SIZE over IAV buffer"},
        {0, 0x100000, desc_pool_free() - 0x6000 + 1, "SET_VIDEO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer"},
        {2, free - 0x400000 + 1, 0x2000, "SET_AUDIO_ENCODE_SIZE over IAV buffer"},
        {2, 0x1000, desc_pool_free() - 0x2000 + 1, "SET_AUDIO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer"},
        {3, free + 1, 0x400, "SET_CAPTURE_BITSTREAM_SIZE over IAV buffer"},
    };
    for (const Over& o : overs) {
      VP_INT r[6] = {o.type, o.bits, 0x100, o.descs, 0, 0};
      fake::s().log.clear();
      mw_recorder_cmd(0xba002061u, 1, w(r));
      EXPECT_TRUE(fake::logged(o.message)) << o.message;
      EXPECT_EQ(c->enc.vbits, 0x400000u) << o.message;
      EXPECT_EQ(c->enc.vdescs, 0x2000u) << o.message;
      EXPECT_EQ(c->enc.abits, 0x60000u) << o.message;
      EXPECT_EQ(c->enc.adescs, 0x6000u) << o.message;
      EXPECT_EQ(c->enc.cbits, 0u) << o.message;
    }
    // Exactly the room left fits.
    VP_INT fits[6] = {0, free - 0x60000, 0x100, 0x2000, 0, 3};
    EXPECT_EQ(mw_recorder_cmd(0xba002061u, 1, w(fits)), 0);
    EXPECT_EQ(c->enc.vbits, static_cast<std::uint32_t>(free - 0x60000));

    VP_INT bad[6] = {5, 0x1000, 0, 0x400, 0, 0};
    fake::s().log.clear();
    EXPECT_EQ(mw_recorder_cmd(0xba002061u, 1, w(bad)), -1);
    EXPECT_TRUE(fake::logged("REC_AV_PIPE: No such BS_type!"));
    VP_INT track[7] = {4, 0x2000, 0, 0x400, 0, 0, 2};
    EXPECT_EQ(mw_recorder_cmd(0xba002061u, 1, w(track)), -1);
    EXPECT_TRUE(fake::logged("track amount is out of define"));

    c->capture_busy = 1;
    VP_INT later[6] = {2, 0x3000, 0x2000, 0x400, 0, 1};
    EXPECT_EQ(mw_recorder_cmd(0xba002061u, 1, w(later)), 0);
    EXPECT_EQ(c->enc.abits, 0x60000u) << "not while capturing";
    c->capture_busy = 0;
  });
}

// The application's buffer set-up on a recorder that answers its queries:
// 4 Mbit/s with AAC on a free 16 MiB IAV pool holds 28.7 s of both streams;
// the objects are sized from that (video a multiple of 8 KiB, audio whole
// frames) and fit the memory together, with no complaint about its size.
TEST_F(RecAv, EncodeBufferSetUpSizesBothObjects) {
  answer_memory();
  run([] {
    make_desc_pool();
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    c->enc.venc.vout_frame_rate = 0;  // 29.97
    const std::int32_t saved = amp_ids.rec_av;
    amp_ids.rec_av = 1;
    fake::s().log.clear();
    EXPECT_EQ(AMP_rec_set_encode_buffers(0, 4000000, 0, 0), 0);
    amp_ids.rec_av = saved;
    EXPECT_FALSE(fake::logged("IAV memory size is too small")) << "the recorder reports its memory";
    const std::uint64_t v = 500000, wa = 48 * 1536, m = 0x1000000 - 0x40000;
    const std::uint64_t d = 10 * m / (v + wa);
    ASSERT_EQ(d, 287u);
    EXPECT_EQ(c->enc.vbits, (v * d / 10) & ~0x1fffull);
    EXPECT_EQ(c->enc.vthres, (d - 15) * v / 10);
    EXPECT_EQ(c->enc.abits, wa * d / 10 / 1536 * 1536);
    EXPECT_EQ(c->enc.abits % 1536, 0u);
    EXPECT_EQ(c->enc.athres, (d - 15) * wa / 10);
    EXPECT_LE(std::uint64_t{c->enc.vbits} + c->enc.abits, m);
    const std::uint64_t e = std::min<std::uint64_t>(60, static_cast<std::uint64_t>(desc_pool_free()) / (16 * 78));
    ASSERT_GT(e, 1u);
    EXPECT_EQ(c->enc.vdescs, (16 * e * 30) & ~0x1fffull);
    EXPECT_EQ(c->enc.adescs, 16 * e * 48);
    EXPECT_EQ(c->enc.amore[0], 16 * (e - 1) * 48);
  });
}

// The record a DSP call was handed, read as its command builder reads
// it (the record lives on in the instance).
const std::uint8_t* dsp_record(const char* who, std::uint32_t a = 0) {
  mw_pending_call_t call{};
  if (mw_pending_last(who, a, &call) != 0) return nullptr;
  return reinterpret_cast<const std::uint8_t*>(call.p1);
}
std::uint32_t rd16(const std::uint8_t* p, int at) { return p[at] | p[at + 1] << 8; }
std::uint32_t rd32(const std::uint8_t* p, int at) { return rd16(p, at) | rd16(p, at + 2) << 16; }

// The loop filter (0xba00200e: the start record's alpha, beta and
// en_loop_filter take bytes 1, 2 and 0) and the encode tuning (0xba002029:
// the five bytes that become +0x4c..+0x4e, +0x50, +0x51 of the 0x3004
// command; all 0 when the first byte is 0).
TEST_F(RecAv, LoopFilterAndTuningBytesLandInTheStartRecord) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    struct Lf {
      std::uint8_t src[3];
      std::int8_t alpha, beta;
      std::uint8_t en;
    } lfs[] = {{{0, 0, 2}, 0, 2, 0}, {{1, 2, 0xfe}, 2, -2, 1}};
    for (const Lf& k : lfs) {
      EXPECT_EQ(AMP_rec_cmd_200e(k.src[0], k.src[1], k.src[2]), 0);
      EXPECT_EQ(c->enc.vstart.alpha, k.alpha);
      EXPECT_EQ(c->enc.vstart.beta, k.beta);
      EXPECT_EQ(c->enc.vstart.en_loop_filter, k.en);
    }
    struct Tune {
      std::uint8_t src[6];
      std::uint8_t x4c[3], x50[4];
    } tunes[] = {{{1, 11, 12, 13, 14, 15}, {11, 12, 13}, {14, 15, 1, 0}}, {{0, 11, 12, 13, 14, 15}, {0, 0, 0}, {0, 0, 1, 0}}};
    for (const Tune& k : tunes) {
      amp_mon_ids.cur_recorder = 1;
      EXPECT_EQ(AMP_rec_cmd_2029(k.src[0], k.src[1], k.src[2], k.src[3], k.src[4], k.src[5]), 0);
      EXPECT_EQ(0, std::memcmp(c->enc.vstart.x4c, k.x4c, 3));
      EXPECT_EQ(0, std::memcmp(c->enc.vstart.x50, k.x50, 4)) << "+0x52 and +0x53 stay";
    }
  });
}

// Fades: the lengths in frames at the output rate (1000 ms at 59.94 is 59
// frames) in the fade record as the 0x200b builder reads it (fade-in at
// bytes 2-3, fade-out at 4-5), the gains in the encoder set-up; a run sends
// the set-up and the fade command, commands 5 and 7 send nothing.
TEST_F(RecAv, FadesReachTheDspInTheFadeRecordShape) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    amp_mon_ids.cur_recorder = 1;
    c->enc.venc.vout_frame_rate = 3;
    EXPECT_EQ(AMP_rec_cmd_2017(7, 1000), 0);
    EXPECT_EQ(AMP_rec_cmd_2018(9, 500), 0);
    EXPECT_EQ(c->enc.venc.initial_fade_in_gain, 7);
    EXPECT_EQ(c->enc.venc.final_fade_out_gain, 9);
    EXPECT_EQ(c->tune.fade_ms[0], 1000);
    EXPECT_EQ(c->tune.fade_ms[1], 500);
    c->enc.venc.vout_frame_rate = 25;
    EXPECT_EQ(AMP_rec_cmd_2018(9, 2000), 0);  // 50 frames at 25 per second
    for (std::uint32_t cmd : {5u, 7u}) {
      EXPECT_EQ(mw_recorder_cmd(0xba002019u, 1, cmd), 0);
      EXPECT_EQ(mw_pending_count("setup_video_fade", 0), 0u) << cmd;
    }
    struct Run {
      std::uint32_t code, cmd;
    } runs[] = {{0xba002019u, 1}, {0xba002048u, 2}};
    for (const Run& k : runs) {
      EXPECT_EQ(mw_recorder_cmd(k.code, 1, k.cmd), 0);
      const std::uint8_t* fade = dsp_record("setup_video_fade");
      ASSERT_NE(fade, nullptr);
      EXPECT_EQ(rd16(fade, 2), 59u);
      EXPECT_EQ(rd16(fade, 4), 50u);
      EXPECT_EQ(mw_pending_count("start_video_fade", k.cmd), 1u);
      EXPECT_LT(fake::first_call("setup_video_fade", 0u), fake::first_call("start_video_fade", k.cmd));
    }
    EXPECT_EQ(recorder_ref_flags(0x803u), 0);  // every lock given back
  });
}

// MCTF: the strength bytes go to the DSP with the motion coherence (byte
// 12) kept; switching and the parameters reach the DSP only while the
// pre-processor filters with MCTF (0x80), the switch only when the encoder
// does not capture.
TEST_F(RecAv, MctfReachesTheDspInItsRecordShapes) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    std::uint8_t strength[REC_MCTF_BYTES];
    for (std::size_t k = 0; k < REC_MCTF_BYTES; ++k) strength[k] = static_cast<std::uint8_t>(100 + k);
    EXPECT_EQ(mw_recorder_cmd(0xba002023u, 1, w(strength)), 0);
    const std::uint8_t* sent = dsp_record("set_mctf_strength");
    ASSERT_NE(sent, nullptr);
    for (std::size_t k = 0; k < REC_MCTF_BYTES; ++k) EXPECT_EQ(sent[k], k == 12 ? 8 : 100 + k) << k;

    std::uint8_t params[REC_MCTF_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 3};
    c->enc.pre.noise_filter_strength = 5;
    EXPECT_EQ(mw_recorder_cmd(0xba00207au, 1, w(params)), 0);
    EXPECT_TRUE(fake::logged("noise_filter_strength 5 != 128 "));
    EXPECT_EQ(mw_pending_count("dsp_cmd_mctf_setup", 0), 0u);
    EXPECT_EQ(mw_recorder_cmd(0xba002079u, 1, 1), 0);
    EXPECT_TRUE(fake::logged("TURN ON MCTF"));
    EXPECT_EQ(mw_pending_count("dsp_cmd_special", 0), 0u);
    EXPECT_EQ(mw_recorder_cmd(0xba00207bu, 1, 0), 1);

    c->enc.pre.noise_filter_strength = 0x80;
    EXPECT_EQ(mw_recorder_cmd(0xba00207au, 1, w(params)), 0);
    EXPECT_TRUE(fake::logged("mctf_info->selection_mode = 3"));
    sent = dsp_record("dsp_cmd_mctf_setup");
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(0, std::memcmp(sent, params, REC_MCTF_BYTES));
    EXPECT_EQ(mw_recorder_cmd(0xba002079u, 1, 0), 0);
    EXPECT_TRUE(fake::logged("TURN OFF MCTF"));
    sent = dsp_record("dsp_cmd_special");
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(rd32(sent, 0), 0x10u);
    EXPECT_EQ(rd32(sent, 4), 0u);
    EXPECT_EQ(rd32(sent, 8), 0u);
    EXPECT_EQ(mw_recorder_cmd(0xba00207bu, 1, 0), 0);

    c->capture_busy = 1;
    fake::s().log.clear();
    EXPECT_EQ(mw_recorder_cmd(0xba002079u, 1, 1), 0);
    EXPECT_FALSE(fake::logged("TURN ON MCTF"));
    EXPECT_EQ(mw_recorder_cmd(0xba00207bu, 1, 0), 0) << "not while capturing";
    c->capture_busy = 0;
  });
}

// 0xba00206f: outside idle the pre-processing record in the 0x3001
// parameter layout (the command's bytes after its code word).
TEST_F(RecAv, PreprocessingCopyHasTheCommandLayout) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    dsp_video_preproc_param_t& p = c->enc.pre;
    p.input_format = 1, p.sensor_id = 2, p.keep_states = 3, p.frame_rate = 0x83;
    p.vidcap_w = 1920, p.vidcap_h = 1080, p.main_w = 1280, p.main_h = 720, p.encode_w = 1280, p.encode_h = 720;
    p.preview_w = 960, p.preview_h = 240, p.input_center_x = 0x11223344, p.zoom_factor_y = 0x10000;
    p.sensor_readout_mode = 7, p.noise_filter_strength = 0x80, p.bayer_pattern = 2, p.preview_format = 0x85;
    p.vin_decimation_frame_rate = -1;
    std::uint8_t out[REC_PREPROC_BYTES];
    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(mw_recorder_cmd(0xba00206fu, 1, w(out)), 0);
    EXPECT_EQ(out[0], 0xee) << "idle: nothing copied";
    ASSERT_EQ(go(0x02), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba00206fu, 1, w(out)), 0);
    // Command offsets less the code word's 4.
    const auto at = [](int cmd_offset) { return cmd_offset - 4; };
    EXPECT_EQ(out[at(0x04)], 1);
    EXPECT_EQ(out[at(0x05)], 2);
    EXPECT_EQ(out[at(0x06)], 3);
    EXPECT_EQ(out[at(0x07)], 3) << "low 7 bits of the rate code";
    EXPECT_EQ(rd16(out, at(0x08)), 1920u);
    EXPECT_EQ(rd16(out, at(0x0a)), 1080u);
    EXPECT_EQ(rd16(out, at(0x10)), 1280u);
    EXPECT_EQ(rd16(out, at(0x12)), 720u);
    EXPECT_EQ(rd16(out, at(0x18)), 960u);
    EXPECT_EQ(rd16(out, at(0x1a)), 240u);
    EXPECT_EQ(rd32(out, at(0x1c)), 0x11223344u);
    EXPECT_EQ(rd32(out, at(0x28)), 0x10000u);
    EXPECT_EQ(rd32(out, at(0x30)), 7u);
    EXPECT_EQ(out[at(0x34)], 0x80);
    EXPECT_EQ(out[at(0x37)], 2);
    EXPECT_EQ(out[at(0x38)], 0x85);
    EXPECT_EQ(out[at(0x3a)], 0xff);
    EXPECT_EQ(out[at(0x3b)], 1) << "the rate code shifted right by 7";
  });
}

// The queries the application builds its names and thumbnails from: the
// DMF naming value of the encode size, the aspect code of the file's
// ratio, the format id of an output kind.
TEST_F(RecAv, NamingAspectAndFormatQueries) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    struct Size {
      std::uint16_t w, h;
      std::uint8_t selector;
      int value;
    } sizes[] = {{1280, 720, 2, 5}, {1920, 1088, 2, 4}, {1920, 1080, 1, 6}, {640, 480, 2, 1},
                 {640, 480, 1, 3},  {848, 480, 2, 3},   {720, 576, 2, 2},   {320, 240, 2, 0xffff}};
    for (const Size& k : sizes) {
      c->enc.pre.encode_w = k.w, c->enc.pre.encode_h = k.h;
      rec_core()->img_selector = k.selector;
      EXPECT_EQ(mw_recorder_cmd(0xba002034u, 1, 0), k.value) << k.w << "x" << k.h << " " << int{k.selector};
    }
    EXPECT_EQ(mw_recorder_cmd(0xba00206au, 1, 0), 2) << "16:9 until set";
    struct Ar {
      std::uint16_t x, y;
      int code;
    } ars[] = {{16, 9, 2}, {4, 3, 1}, {3, 2, 3}, {1, 1, 4}, {5, 4, 0}};
    for (const Ar& k : ars) {
      c->enc.movie.ar_x = k.x, c->enc.movie.ar_y = k.y;
      EXPECT_EQ(mw_recorder_cmd(0xba00206au, 1, 0), k.code) << k.x << ":" << k.y;
    }
    EXPECT_TRUE(fake::logged("ar_x = 5  , ar_y = 4"));
    c->enc.movie.format_id = 11;
    for (std::size_t k = 0; k < std::size(REC_OUTPUT_KINDS); ++k) c->enc.other[k].format_id = 20 + k;
    struct Kind {
      VP_INT kind;
      int id;
    } kinds[] = {{1, 11}, {2, 11}, {4, 21}, {7, 22}, {8, 23}, {9, 24}, {3, -1}};
    for (const Kind& k : kinds) EXPECT_EQ(mw_recorder_cmd(0xba002068u, 1, k.kind), k.id) << k.kind;
  });
}

// Still quality: a value builds its tables at once, 0xff hands the choice
// to the callback and keeps them; MJPEG control: a frame interval at the
// encoder's rate (at least 1), off {-1, 0}.
TEST_F(RecAv, StillQualityAndMjpegControl) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    std::uint8_t want[128];
    mw_jpeg_quality_tables(want, 95);
    EXPECT_EQ(0, std::memcmp(c->tune.quant, want, sizeof want)) << "preset 95";
    EXPECT_EQ(mw_recorder_cmd(0xba002012u, 1, 50), 0);
    mw_jpeg_quality_tables(want, 50);
    EXPECT_EQ(0, std::memcmp(c->tune.quant, want, sizeof want));
    EXPECT_EQ(c->tune.quality_by_cb, 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002012u, 1, 0xff), 0);
    EXPECT_EQ(c->tune.quality_by_cb, 1);
    EXPECT_EQ(c->tune.jpeg_quality, 50);
    EXPECT_EQ(0, std::memcmp(c->tune.quant, want, sizeof want));
    struct Mj {
      std::uint32_t code, on, rate;
      std::int32_t interval, kept_rate;
    } mjs[] = {{1, 1, 15, 2, 15}, {3, 1, 15, 4, 15}, {1, 1, 60, 1, 60}, {1, 0, 15, -1, 0}};
    for (const Mj& k : mjs) {
      c->enc.venc.vout_frame_rate = static_cast<std::uint16_t>(k.code);
      amp_mon_ids.cur_recorder = 1;
      EXPECT_EQ(AMP_rec_cmd_2041(k.on, k.rate), 0);
      EXPECT_EQ(c->tune.mjpeg_ctl[0], k.interval) << k.code << " " << k.rate;
      EXPECT_EQ(c->tune.mjpeg_ctl[1], k.kept_rate);
    }
  });
}

// MW_REC_SET_ENCODER_CONFIG mode 2 (as the AMP layer sends it): the still
// picture size, and the core's still window mode from the rate word; the
// encode size stays.
TEST_F(RecAv, EncoderConfigMode2SetsTheStillSize) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    c->enc.pre.encode_w = 640, c->enc.pre.encode_h = 480;
    amp_encoder_config_t r{};
    r.bytes[AMP_ENC_KIND] = 2;
    r.bytes[AMP_ENC_WIDTH] = 3264 & 0xff, r.bytes[AMP_ENC_WIDTH + 1] = 3264 >> 8;
    r.bytes[AMP_ENC_HEIGHT] = 2448 & 0xff, r.bytes[AMP_ENC_HEIGHT + 1] = 2448 >> 8;
    r.bytes[AMP_ENC_RATE] = 3;
    EXPECT_EQ(mw_recorder_cmd(0xba00200au, 1, w(&r)), 0);
    EXPECT_EQ(c->tune.still_size[0], 3264);
    EXPECT_EQ(c->tune.still_size[1], 2448);
    EXPECT_EQ(rec_core()->still_win_mode, 3u);
    EXPECT_EQ(c->enc.pre.encode_w, 640);
    EXPECT_EQ(mw_pending_count("rec_av", 0xba00200au), 0u);
  });
}

// MW_REC_SET_ENCODER_CONFIG mode 4: the thumbnail size with its 16.16
// copies, the core's thumbnail window mode, and the window the thumbnails
// are shown in fitted to the display now on (a 4:3 thumbnail: the whole of a
// 4:3 output, 3/4 of a 16:9 one's width centred); no display keeps the
// window and says so.
TEST_F(RecAv, EncoderConfigMode4SetsTheThumbnailAndItsWindow) {
  struct Case {
    std::uint16_t disp_w, disp_h;
    std::uint16_t win[4];
    bool not_ready;
  } cases[] = {
      {1920, 1080, {1440, 1080, 240, 0}, false},
      {1280, 720, {960, 720, 160, 0}, false},
      {320, 240, {320, 240, 0, 0}, false},
      {720, 480, {720, 480, 0, 0}, false},
      {0, 0, {7, 8, 9, 10}, true},
  };
  for (const Case& k : cases) {
    SetUp();
    static std::uint16_t dw, dh;
    dw = k.disp_w, dh = k.disp_h;
    fake::s().answer = [](const fake::Call& call) {
      if (call.who != "display" || call.cmd != 0xb700001du) return 0;
      auto* b = reinterpret_cast<std::uint8_t*>(call.p2);
      b[16] = dw & 0xff, b[17] = dw >> 8, b[18] = dh & 0xff, b[19] = dh >> 8;
      return 0;
    };
    mw_registry.display = &mw_display_d1;
    run([&k] {
      rec_av_ctx_t* c = rec_av_ctx(0);
      ASSERT_NE(c, nullptr);
      c->enc.pre.encode_w = 1920, c->enc.pre.encode_h = 1080;
      const std::uint16_t before[4] = {7, 8, 9, 10};
      std::memcpy(c->tune.thumb_win, before, sizeof before);
      amp_encoder_config_t r{};
      r.bytes[AMP_ENC_KIND] = 4;
      r.bytes[AMP_ENC_WIDTH] = 160;
      r.bytes[AMP_ENC_HEIGHT] = 120;
      r.bytes[AMP_ENC_RATE] = 2;
      EXPECT_EQ(mw_recorder_cmd(0xba00200au, 1, w(&r)), 0);
      EXPECT_EQ(c->tune.thumb_cfg.w, 160);
      EXPECT_EQ(c->tune.thumb_cfg.h, 120);
      EXPECT_EQ(c->tune.thumb_cfg.w_fx, 160u << 16);
      EXPECT_EQ(c->tune.thumb_cfg.h_fx, 120u << 16);
      EXPECT_EQ(rec_core()->thumb_win_mode, 2u);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(c->tune.thumb_win[i], k.win[i]) << k.disp_w << " " << i;
      EXPECT_EQ(c->enc.pre.encode_w, 1920);
      EXPECT_EQ(mw_pending_count("rec_av", 0xba00200au), 0u);
    });
    EXPECT_EQ(fake::logged(" rec_rawmem_vout_changed: VOUT not ready"), k.not_ready) << k.disp_w;
  }
}

// The real-time bit rate reaches the DSP only while the encoder captures,
// as rate x 256 / 1000.
TEST_F(RecAv, RealTimeBitRateOnlyWhileEncoding) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    amp_mon_ids.cur_recorder = 1;
    EXPECT_EQ(AMP_rec_cmd_2024(6000000, 0), -1);
    EXPECT_TRUE(fake::logged("rec_set_video_brate_realtime: VIDEO is not encoding!"));
    EXPECT_TRUE(fake::s().bitrate_factors.empty());
    c->capture_busy = 1;
    dsp_pending().mode = ENCODE_MODE;
    EXPECT_EQ(AMP_rec_cmd_2024(6000000, 0), 0);
    EXPECT_EQ(fake::s().bitrate_factors, (std::vector<int>{1536000}));
    dsp_pending().mode = UNKNOWN_MODE;
    c->capture_busy = 0;
  });
}

// Commands this kind leaves to others answer 0 and are not noted as
// missing; stored bytes and thumbnail sizes read back.
TEST_F(RecAv, OtherKindsCommandsAnswerZeroAndStoredValuesStay) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    for (std::uint32_t cmd : {0xba00202au, 0xba002035u, 0xba00203cu, 0xba002044u, 0xba002083u}) {
      EXPECT_EQ(mw_recorder_cmd(cmd, 1, 5), 0) << std::hex << cmd;
      EXPECT_EQ(mw_pending_count("rec_av", cmd), 0u) << std::hex << cmd;
    }
    EXPECT_EQ(mw_recorder_cmd(0xba002011u, 1, 2500), 0);
    EXPECT_EQ(c->tune.still_review_ms, 2500u);
    EXPECT_EQ(mw_recorder_cmd(0xba002043u, 1, 0x1234), 0);
    EXPECT_EQ(c->tune.quality_arg, 0x1234);
    amp_mon_ids.cur_recorder = 1;
    EXPECT_EQ(AMP_rec_cmd_2027_2028(320, 240, 1), 0);
    EXPECT_EQ(c->tune.thumb_size[0], 320);
    EXPECT_EQ(c->tune.thumb_size[1], 240);
    EXPECT_EQ(c->tune.thumb_win[0], 160) << "preset window";
    const VP_INT win[4] = {160, 120, 90, 95};
    EXPECT_EQ(mw_recorder_cmd(0xba002069u, 1, w(win)), 0);
    EXPECT_EQ(c->tune.thumb_win[2], 90);
    EXPECT_EQ(c->tune.thumb_win[3], 95);
    EXPECT_EQ(mw_recorder_cmd(0xba002022u, 1, 3), 0);
    EXPECT_EQ(mw_pending_count("start_interval_capture", 3), 1u);
  });
}

// Picture in video (0xba002009): outside a recording, while it stops or
// before the mux side is ready the application hears 0x40030009 and the
// answer is 0; with PIV off, no encoder capturing or a PIV going on it is
// -1. A PIV freezes the preview on the VOUT, prepares the mux side's PIV
// context from the PIV output (kind 2) at the encode size and hands the
// DSP its capture record {1}; a capture the DSP refuses gives the context
// back.
TEST_F(RecAv, PictureInVideoRefusesOrCaptures) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    mw_registry.simgmgr = &VLTA_SENSOR_IMG;
    ASSERT_EQ(mw_mmgr_init(), 0);
    struct Case {
      std::uint8_t state, stopping, ready, enable, busy, piv_busy;
      int result;
      const char* message;
    } cases[] = {
        {REC_PREVIEW, 0, 1, 1, 1, 0, 0, "PIV only work in Mrecord"},
        {REC_MRECORD, 1, 1, 1, 1, 0, 0, "Recorder has stop encode in PIV_cmd"},
        {REC_MRECORD, 0, 0, 1, 1, 0, 0, "muxer has not be ready in PIV_cmd"},
        {REC_MRECORD, 0, 1, 0, 1, 0, -1, "PIV function not ready or turn off "},
        {REC_MRECORD, 0, 1, 1, 0, 0, -1, "PIV function not ready or turn off "},
        {REC_MRECORD, 0, 1, 1, 1, 1, -1, "PIV function not ready or turn off "},
    };
    const std::uint8_t was = c->state;
    for (const Case& k : cases) {
      fake::s().log.clear();
      hmi().clear();
      c->state = k.state, c->stopping = k.stopping, c->piv_enable = k.enable, c->capture_busy = k.busy;
      c->mux.piv_busy = k.piv_busy;
      if (k.ready) recorder_set_flags(REC_FLG_PIV_READY);
      else recorder_clear_flags(REC_FLG_PIV_READY);
      EXPECT_EQ(mw_recorder_cmd(0xba002009u, 1, 0), k.result) << k.message;
      EXPECT_TRUE(fake::logged(k.message)) << k.message;
      ASSERT_EQ(hmi().size(), 1u) << k.message;
      EXPECT_EQ(hmi()[0], 0x40030009u);
      EXPECT_EQ(mw_pending_count("set_jpeg_with_h264", 0), 0u) << k.message;
      EXPECT_EQ(c->mux.pool->image_in_use[0] + c->mux.pool->image_in_use[1], 0) << k.message;
    }

    const VP_INT fmt[4] = {2, 7, 0, 0}, stream[4] = {2, 3, 0, 0};
    ASSERT_EQ(mw_recorder_cmd(0xba002015u, 1, w(fmt)), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba002020u, 1, w(stream)), 0);
    dsp_pending().mode = ENCODE_MODE;
    dsp_pending().preview_y = 0x1000000, dsp_pending().preview_uv = 0x1100000, dsp_pending().preview_pitch = 736;
    c->enc.pre.encode_w = 1280, c->enc.pre.encode_h = 720;
    c->state = REC_MRECORD, c->stopping = 0, c->piv_enable = 1, c->capture_busy = 1, c->mux.piv_busy = 0;
    recorder_set_flags(REC_FLG_PIV_READY);
    hmi().clear();
    ASSERT_EQ(mw_recorder_cmd(0xba002009u, 1, 0), 0);
    EXPECT_TRUE(fake::logged("~PIV dsp_cmd "));
    EXPECT_TRUE(hmi().empty());
    EXPECT_EQ(mw_recorder_cmd(0xba002049u, 1, 0), 1) << "PIV busy";
    const std::uint8_t* cap = dsp_record("set_jpeg_with_h264");
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(rd32(cap, 0), 1u) << "the 0x400a enable word";
    mw_pending_call_t freeze{};
    ASSERT_EQ(mw_pending_last("vout_set_default_image", 1, &freeze), 0);
    const auto* pic = reinterpret_cast<const dsp_default_pic_t*>(freeze.p1);
    EXPECT_EQ(pic->y_addr, 0x1000000u);
    EXPECT_EQ(pic->uv_addr, 0x1100000u);
    EXPECT_EQ(pic->pitch, 736u);
    EXPECT_EQ(fake::count_calls("simgmgr", 0xb6000902u), 1);
    EXPECT_LT(fake::first_call("simgmgr", 0xb6000902u), fake::first_call("set_jpeg_with_h264", 0u));
    const mux_ctx_pool_t* pool = c->mux.pool;
    const int slot = pool->image_in_use[0] ? 0 : 1;
    ASSERT_TRUE(pool->image_in_use[slot]);
    const mux_image_t& img = pool->images[slot];
    EXPECT_EQ(img.format_id, 7u);
    EXPECT_EQ(img.stream_type, 3u);
    EXPECT_EQ(img.stream_id, 2u);
    EXPECT_EQ(img.width, 1280u);
    EXPECT_EQ(img.height, 720u);
    EXPECT_EQ(img.thm_width, 160u);
    EXPECT_EQ(img.thm_height, 120u);
    EXPECT_EQ(std::u16string(img.extension), u"JPG") << "the PIV output names no extension of its own";

    // The back-to-preview command restores the built-in image.
    ASSERT_EQ(mw_recorder_cmd(0xba002014u, 1, 0), 0);
    mw_pending_call_t back{};
    ASSERT_EQ(mw_pending_last("vout_set_default_image", 0, &back), 0);
    EXPECT_EQ(back.p1, 0);
    settle();
    EXPECT_EQ(c->mux.pool->contexts[0].state + c->mux.pool->contexts[1].state + c->mux.pool->contexts[2].state +
                  c->mux.pool->contexts[3].state + c->mux.pool->contexts[4].state,
              1)
        << "the mux side armed the PIV context";
    ASSERT_GT(mw_mmgr_queue(), 0);
    ASSERT_EQ(snd_mqueue(mw_mmgr_queue(), static_cast<VP_INT>(MMGR_MSG_PIV_STOP), 0, 1), E_OK);
    settle();
    ASSERT_FALSE(pool->image_in_use[0] || pool->image_in_use[1]);
    c->mux.piv_busy = 0;

    // A capture the DSP refuses: told, not busy, the context given back.
    g_action["set_jpeg_with_h264"] = -1;
    fake::s().log.clear();
    ASSERT_EQ(mw_recorder_cmd(0xba002009u, 1, 0), -1);
    EXPECT_TRUE(fake::logged("~PIV dsp_cmd return fail"));
    ASSERT_EQ(hmi().size(), 1u);
    EXPECT_EQ(hmi()[0], 0x40030009u);
    EXPECT_EQ(mw_recorder_cmd(0xba002049u, 1, 0), 0);
    settle();
    EXPECT_FALSE(pool->image_in_use[0] || pool->image_in_use[1]) << "the PIV stop reached the mux side";
    dsp_pending().mode = UNKNOWN_MODE;
    c->state = was, c->capture_busy = 0, c->mux.piv_busy = 0;
  });
}

// MJPEG beside the H.264 recording: refused outside a running recording
// (and while it stops) before anything reaches the DSP; on, the JPEG
// object's notifications are set before the DSP's enable word 1; a DSP
// refusal leaves no notification set; off sends the enable word 0 and
// clears them.
TEST_F(RecAv, MjpegBesideH264OnlyWhileRecording) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(mw_mmgr_init(), 0);
    const std::uint8_t was = c->state;
    constexpr int kObj = 7;
    struct Case {
      const char* name;
      std::uint8_t state, busy, stopping;
      bool on;
      int dsp_answer, result;
      std::uint32_t enable;    // the word the DSP got (none when refused first)
      bool notifications_set;  // left set after the call
    } cases[] = {
        {"preview", REC_PREVIEW, 0, 0, true, 0, -1, 0xffffffffu, false},
        {"recording not capturing", REC_MRECORD, 0, 0, true, 0, -1, 0xffffffffu, false},
        {"recording stopping", REC_MRECORD, 1, 1, true, 0, -1, 0xffffffffu, false},
        {"recording, on", REC_MRECORD, 1, 0, true, 0, 0, 1, true},
        {"recording, on refused", REC_MRECORD, 1, 0, true, -1, -1, 1, false},
        {"recording, off", REC_MRECORD, 1, 0, false, 0, 0, 0, false},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      mw_pending_reset();
      fake::s().log.clear();
      g_action["set_mjpeg_with_h264"] = k.dsp_answer;
      c->state = k.state, c->capture_busy = k.busy, c->stopping = k.stopping;
      EXPECT_EQ(rec_av_mjpeg_with_h264(*c, kObj, k.on), k.result);
      if (k.enable == 0xffffffffu) {
        EXPECT_TRUE(fake::logged("Must start video recording first!"));
        EXPECT_EQ(mw_pending_count("set_mjpeg_with_h264", 0), 0u);
        EXPECT_EQ(mw_pending_count("iavobj_set_frame_thres", kObj), 0u);
        continue;
      }
      const std::uint8_t* sent = dsp_record("set_mjpeg_with_h264");
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(rd32(sent, 0), k.enable) << "the 0x4008 enable word";
      const bool cleared = fake::count_calls("iavobj_clear_frame_thres", kObj) > 0 &&
                           fake::count_calls("iavobj_clear_mem_runout", kObj) > 0;
      EXPECT_EQ(cleared, !k.notifications_set);
      if (k.on) {
        EXPECT_EQ(mw_pending_count("iavobj_set_frame_thres", kObj), 1u);
        EXPECT_EQ(mw_pending_count("iavobj_set_mem_runout", kObj), 1u);
      }
      EXPECT_EQ(recorder_ref_flags(0x2000u), 0) << "the JPEG set-up lock given back";
    }
    g_action.erase("set_mjpeg_with_h264");
    c->state = was, c->capture_busy = 0, c->stopping = 0;
  });
}

// A raw picture from the preview (0xba00201c): one picture with no main
// format and the still count 1, the image manager in its raw setting; the
// state machine captures and the mux side's raw, Y and UV addresses come
// back in the out words. The end (0xba00201d) puts every saved setting
// back. Outside the preview the command is refused and changes nothing:
// the next recording keeps its format id.
TEST_F(RecAv, RawCaptureHandsBackTheAddressesAndItsEndRestores) {
  run([] {
    rec_av_ctx_t* c = rec_av_ctx(0);
    ASSERT_NE(c, nullptr);
    mw_registry.simgmgr = &VLTA_SENSOR_IMG;
    const VP_INT fmt[4] = {1, 9, 0, 0};
    ASSERT_EQ(mw_recorder_cmd(0xba002015u, 1, w(fmt)), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba002010u, 1, 3), 0);
    std::uint32_t words[4] = {0x18, 0, 0, 0};
    EXPECT_EQ(mw_recorder_cmd(0xba00201cu, 1, w(words)), 0) << "idle";
    EXPECT_EQ(fake::count_calls("simgmgr", 0xb6000901u), 0);
    struct Refused {
      std::uint8_t state;
    } refused[] = {{REC_MRECORD}, {REC_STILL_CAPTURE}};
    for (const Refused& k : refused) {
      const std::uint8_t was = c->state;
      c->state = k.state;
      fake::s().log.clear();
      EXPECT_EQ(mw_recorder_cmd(0xba00201cu, 1, w(words)), -1);
      EXPECT_TRUE(fake::logged("STM is not in preview state"));
      c->state = was;
      EXPECT_EQ(c->enc.movie.format_id, 9u);
      EXPECT_EQ(c->tune.still_count, 3u);
    }
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(state(), REC_PREVIEW);
    // The still capture of the state machine: the mux side hands over the
    // addresses and says so.
    static std::uint32_t still_count_seen, format_seen;
    fake::s().answer = [](const fake::Call& call) {
      if (call.who == kToStill) {
        rec_av_ctx_t* cc = rec_av_ctx(0);
        still_count_seen = cc->tune.still_count, format_seen = cc->enc.movie.format_id;
        rec_core_set_raw_addrs(0x2000000, 0x2100000, 0x2200000);
        recorder_set_flags(REC_FLAG_RAW_DONE);
      }
      return answer(call);
    };
    ASSERT_EQ(mw_recorder_cmd(0xba00201cu, 1, w(words)), 0) << "preview";
    EXPECT_EQ(words[1], 0x2000000u);
    EXPECT_EQ(words[2], 0x2100000u);
    EXPECT_EQ(words[3], 0x2200000u);
    EXPECT_EQ(still_count_seen, 1u);
    EXPECT_EQ(format_seen, 0u);
    EXPECT_EQ(c->capture_mode, 0x10u);
    EXPECT_EQ(c->capture_flag, 1);
    EXPECT_TRUE(fake::logged("raw picture, muxer finish"));
    mw_pending_call_t raw{};
    ASSERT_EQ(mw_pending_last("simgmgr", 0xb6000901u, &raw), 0);
    EXPECT_EQ(raw.p1, 1);
    settle();
    EXPECT_EQ(state(), REC_STILL_CAPTURE);

    recorder_clear_flags(0x8000000u);
    ASSERT_EQ(mw_recorder_cmd(0xba00201du, 1, 0), 0);
    EXPECT_EQ(recorder_ref_flags(0x8000000u), 0);
    EXPECT_EQ(c->enc.movie.format_id, 9u);
    EXPECT_EQ(c->tune.still_count, 3u);
    ASSERT_EQ(mw_pending_last("simgmgr", 0xb6000901u, &raw), 0);
    EXPECT_EQ(raw.p1, 0) << "the raw setting as it was";
    fake::s().answer = answer;
  });
}

}  // namespace
