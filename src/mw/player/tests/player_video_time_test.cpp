// The video player's decoder buffers and decoder time: buffer sizes from the
// free heap, the DSP time extended across its epochs, the pictures per scan
// step and the window a target picture must show in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../pipes.h"
#include "../video.h"
#include "dsp/iav.h"
#include "dsp_double.h"
#include "mw/deps.h"
#include "mw/ext.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

// What the IAV layer was asked to create: {bytes, descriptor bytes}.
struct Created {
  std::uint32_t bits, descs;
};
std::vector<Created> g_created;
std::vector<int> g_deleted;
int g_fail_create_at = -1;  // the creation that fails (0-based)
std::vector<std::uint32_t> g_player_cmds;

int hook(const mw_pending_call_t* c, int* answer) {
  const std::string who = c->who;
  if (who == "iavobj_create") {
    const int n = static_cast<int>(g_created.size());
    g_created.push_back({c->cmd, static_cast<std::uint32_t>(c->p1)});
    if (n == g_fail_create_at) {
      *answer = -1;
      return 1;
    }
  } else if (who == "iavobj_delete") {
    g_deleted.push_back(static_cast<int>(c->cmd));
  }
  return 0;
}

constexpr std::uint32_t kAllReserved = 0xc0000 + 0x80000 + 0x80000 + 0x100000;  // 2883584

plyr_video_bufs fresh() {
  plyr_video_bufs b{};
  plyr_video_bufs_init(b);
  return b;
}

class PlayerVideoBuffers : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_pending_reset_all();
    g_created.clear();
    g_deleted.clear();
    g_fail_create_at = -1;
    dsp_pending() = dsp_pending_state{};
    dsp_pending().mode = DECODE_MODE;
    dsp_pending().decode_state = DEC_IDLE_STATE;
    mw_pending_set_hook(hook);
  }
  void TearDown() override { mw_pending_set_hook(nullptr); }
};

TEST_F(PlayerVideoBuffers, TheDelayIsWhatTheFreeHeapAffords) {
  struct Row {
    const char* what;
    std::uint32_t free, limit;
    std::array<std::uint8_t, 4> reserve;
    std::uint32_t extra;
    std::array<std::uint32_t, 2> ext;
    std::uint32_t delay;
  };
  const Row rows[] = {
      // 10 x 5504000 / 2072504 = 26: capped at 2.5 s.
      {"8 MiB, all reserved", 8u << 20, 0xffffffffu, {1, 1, 1, 1}, 0, {0, 0}, 2500},
      {"the limit below the free heap", 0xffffffffu, kAllReserved + 0x400 + 2694256, {1, 1, 1, 1}, 0, {0, 0}, 1300},
      // 10 x B / R exactly 13, and a byte less.
      {"1.3 s exactly", 2694256 + 0x400, 0xffffffffu, {0, 0, 0, 0}, 0, {0, 0}, 1300},
      {"a byte short of 1.3 s", 2694255 + 0x400, 0xffffffffu, {0, 0, 0, 0}, 0, {0, 0}, 1200},
      {"the extra reservation", 2694256 + 0x400 + 5000, 0xffffffffu, {0, 0, 0, 0}, 5000, {0, 0}, 1300},
      // Each EXT track adds 4 entries and 64 descriptor bytes per second.
      {"EXT entries of 1000 bytes",
       2072376 + 2 * (4000 + 64) + 0x400,
       0xffffffffu,
       {0, 0, 0, 0},
       0,
       {1000, 1000},
       1000},
      {"EXT entries one byte short",
       2072376 + 2 * (4000 + 64) + 0x400 - 1,
       0xffffffffu,
       {0, 0, 0, 0},
       0,
       {1000, 1000},
       900},
      {"a tenth of a second", 207251 + 0x400, 0xffffffffu, {0, 0, 0, 0}, 0, {0, 0}, 100},
      {"just short of it", 207250 + 0x400, 0xffffffffu, {0, 0, 0, 0}, 0, {0, 0}, 0},
      // Reservations beyond the free heap leave nothing rather than wrapping.
      {"free below the reservations", kAllReserved - 1, 0xffffffffu, {1, 1, 1, 1}, 0, {0, 0}, 0},
      {"free below the descriptor margin", 0x3ff, 0xffffffffu, {0, 0, 0, 0}, 0, {0, 0}, 0},
      // 10 x B passes 2^32: 32-bit arithmetic would give 4 / R = 0.
      {"10 x B past 2^32", 429496730u + 0x400, 0xffffffffu, {0, 0, 0, 0}, 0, {0, 0}, 2500},
  };
  for (const Row& r : rows) {
    plyr_video_bufs b = fresh();
    b.max_iav_mem = r.limit;
    b.reserve = r.reserve;
    b.extra_reserve = r.extra;
    EXPECT_EQ(plyr_video_fifo_delay(b, r.free, r.ext), r.delay) << r.what;
  }
}

TEST(PlayerVideoBufferSizes, EachBufferHoldsTheDelay) {
  struct Row {
    std::uint32_t delay, bits, low_water, audio_descs, audio_bits, ext_descs;
  };
  const Row rows[] = {
      {2500, 4685824, 4217241, 1920, 491520, 160},
      {500, 933888, 840499, 384, 98304, 32},
      {100, 180224, 162201, 80, 20480, 16},
  };
  for (const Row& r : rows) {
    plyr_video_bufs b = fresh();
    EXPECT_EQ(plyr_video_bufs_plan(b, r.delay), r.ext_descs) << r.delay;
    EXPECT_EQ(b.bits_size, r.bits) << r.delay;
    EXPECT_EQ(b.low_water, r.low_water) << r.delay;
    EXPECT_EQ(b.desc_len, 1024u);
    EXPECT_EQ(b.audio_desc_len, r.audio_descs) << r.delay;
    EXPECT_EQ(b.audio_bits_size, r.audio_bits) << r.delay;
  }
}

// Half a second allowed (R / 2 after the descriptor margin), no reservation.
plyr_video_bufs half_second() {
  plyr_video_bufs b = fresh();
  b.reserve = {0, 0, 0, 0};
  b.max_iav_mem = 1036252 + 0x400;
  return b;
}

TEST_F(PlayerVideoBuffers, BuffersAreCreatedAndGoBackOnFailure) {
  run([] {
    ASSERT_GT(mw_mpl_chk(MW_MPL_FW_HEAP), 1036252u + 0x400);
    plyr_video_bufs b = half_second();
    ASSERT_EQ(plyr_video_bufs_create(b), 0);
    EXPECT_TRUE(fake::logged("player FIFO delay 500 ms"));
    ASSERT_EQ(g_created.size(), 2u) << "no EXT instance: no track buffers";
    EXPECT_EQ(g_created[0].bits, 933888u);
    EXPECT_EQ(g_created[0].descs, 1024u);
    EXPECT_EQ(g_created[1].bits, 98304u);
    EXPECT_EQ(g_created[1].descs, 384u);
    EXPECT_GT(b.bits_obj, 0);
    EXPECT_GT(b.audio_obj, 0);
    // The decoder was stopped before its memory was measured.
    EXPECT_GE(mw_pending_count("stop_h264_decode", MW_PENDING_ANY), 1u);
    const int bits = b.bits_obj, audio = b.audio_obj;
    plyr_video_bufs_delete(b);
    EXPECT_EQ(g_deleted, (std::vector<int>{bits, audio}));
    EXPECT_EQ(b.bits_obj, -1);
    plyr_video_bufs_delete(b);
    EXPECT_EQ(g_deleted.size(), 2u) << "a second delete touches nothing";

    // The audio object cannot be made: the video one goes back too.
    g_created.clear();
    g_deleted.clear();
    g_fail_create_at = 1;
    EXPECT_EQ(plyr_video_bufs_create(b), -1);
    ASSERT_EQ(g_deleted.size(), 1u);
    EXPECT_EQ(b.bits_obj, -1);
    EXPECT_EQ(b.audio_obj, -1);

    // Too little memory for 100 ms: nothing is created.
    g_created.clear();
    g_fail_create_at = -1;
    b.max_iav_mem = 207250 + 0x400;
    EXPECT_EQ(plyr_video_bufs_create(b), -1);
    EXPECT_TRUE(g_created.empty());
    EXPECT_TRUE(fake::logged("player FIFO delay 0 ms"));
  });
}

TEST_F(PlayerVideoBuffers, ExtTracksGetBuffersOfFourEntriesASecond) {
  run([] {
    ASSERT_EQ(mw_ext_cmd(0xc1000001u, reinterpret_cast<VP_INT>(&vlta_ext), 0), 0);
    plyr_video_bufs b = half_second();
    // 500 ms less what two tracks of 48-byte entries cost: 10 x B / R is 4.
    for (auto& h : b.ext_handle) {
      h = mw_ext_func(0xc1000011u, 0, 0);
      ASSERT_GE(h, 0);
      ASSERT_EQ(mw_ext_func(0xc1000014u, 48, h), 0);
    }
    ASSERT_EQ(plyr_video_bufs_create(b), 0);
    EXPECT_TRUE(fake::logged("player FIFO delay 400 ms"));
    ASSERT_EQ(g_created.size(), 4u);
    // (25 + 15) & ~15 = 32 descriptor bytes: two entries of 48 bytes.
    for (int k : {2, 3}) {
      EXPECT_EQ(g_created[k].bits, 96u);
      EXPECT_EQ(g_created[k].descs, 32u);
    }
    EXPECT_GT(b.ext_obj[0], 0);
    EXPECT_GT(b.ext_obj[1], 0);
    plyr_video_bufs_delete(b);
    EXPECT_EQ(g_deleted.size(), 4u);
    for (auto h : b.ext_handle) mw_ext_func(0xc1000012u, 0, h);
  });
}

TEST(PlayerVideoTime, TheDspTimeIsExtendedAcrossEpochs) {
  plyr_vpts_ext x{};
  plyr_vpts_start(x, 0x1'5fff'ff00ull);  // epoch 2 of the second 2^32
  EXPECT_EQ(x.epoch, 2u);
  EXPECT_EQ(x.base, 0x1'4000'0000ull);
  EXPECT_EQ(plyr_vpts_extend(x, 0x5fffff00u, true, 0), 0x1'5fff'ff00ull);
  // Forward from epoch 3 to 0: one epoch on.
  plyr_vpts_start(x, 0x7fffff00u);
  EXPECT_EQ(plyr_vpts_extend(x, 0x00000100u, true, 0), 0x80000100ull);
  EXPECT_EQ(x.epoch, 0u);
  // An observer does not move the epoch.
  plyr_vpts_start(x, 0x1fffff00u);
  EXPECT_EQ(plyr_vpts_extend(x, 0x20000010u, false, 0), 0x00000010ull);
  EXPECT_EQ(x.epoch, 0u);
  // Backward from 0 to 3: one epoch back.
  plyr_vpts_start(x, 0x80000100ull);
  EXPECT_EQ(x.epoch, 0u);
  EXPECT_EQ(plyr_vpts_extend(x, 0x7fffff00u, true, 1), 0x7fffff00ull);
  EXPECT_EQ(x.epoch, 3u);
}

TEST(PlayerVideoTime, PicturesPerStepFollowTheGopStructure) {
  struct Row {
    std::uint32_t m, n, ni, speed, step;
  };
  const Row rows[] = {
      {3, 15, 15, 0x80, 1},    {3, 15, 15, 0x100, 1},                             // up to 1x: every picture
      {3, 15, 15, 0x300, 3},                                                      // s divides M
      {3, 15, 15, 0x200, 3},   {4, 16, 16, 0x300, 4},                             // s within M, not dividing it
      {3, 15, 15, 0x400, 15},  {3, 15, 15, 0x800, 15},                            // below 3/5 of the GOP
      {3, 15, 30, 0x1000, 30}, {3, 15, 30, 0x1d00, 30},                           // within the IDR interval
      {3, 15, 15, 0x1000, 30}, {3, 15, 15, 0x1e00, 45}, {3, 15, 15, 0x2000, 45},  // past it
      {3, 15, 0, 0x1000, 16},                                                     // no IDR interval known
  };
  for (const Row& r : rows)
    EXPECT_EQ(plyr_video_frames_per_step(r.m, r.n, r.ni, r.speed, nullptr), r.step)
        << r.m << " " << r.n << " " << r.ni << " 0x" << std::hex << r.speed;
}

TEST(PlayerVideoTime, TargetWindowsAtTheirEdges) {
  // 29.97 at 1x on a 29 fps output: one output refresh is the longer wait.
  const std::uint8_t rate29[] = {0};
  EXPECT_EQ(plyr_video_target_span(3003, 1, rate29, 1), 3104u);
  const std::uint8_t rate59[] = {1};
  EXPECT_EQ(plyr_video_target_span(3003, 1, rate59, 1), 3003u);
  EXPECT_EQ(plyr_video_target_span(3003, 15, rate29, 1), 45045u);
  const std::uint8_t rate25[] = {25, 0};
  EXPECT_EQ(plyr_video_target_span(1500, 1, rate25, 2), 3601u);

  // Forward: [T - H, T + W + H].
  plyr_target_window f = plyr_video_target_window(30030, 3003, 3104, 0);
  EXPECT_FALSE(f.any);
  EXPECT_EQ(f.lo, 30030u - 1501);
  EXPECT_EQ(f.hi, 30030u + 3104 + 1501);
  EXPECT_TRUE(plyr_video_target_hit(f, f.lo, 0));
  EXPECT_FALSE(plyr_video_target_hit(f, f.lo - 1, 0));
  EXPECT_TRUE(plyr_video_target_hit(f, f.hi, 0));
  EXPECT_FALSE(plyr_video_target_hit(f, f.hi + 1, 0));
  // The first picture: anything shown hits.
  EXPECT_TRUE(plyr_video_target_window(1000, 3003, 3104, 0).any);
  // 60 fps: only the lower bound counts.
  plyr_target_window s = plyr_video_target_window(30000, 1500, 3104, 0);
  EXPECT_TRUE(plyr_video_target_hit(s, 30000 + 3104 + 750 + 9000, 0));
  EXPECT_FALSE(plyr_video_target_hit(s, 30000 - 751, 0));
  // Backward: [T - W - H, T + H]; near the start anything hits.
  plyr_target_window b = plyr_video_target_window(30030, 3003, 3104, 1);
  EXPECT_EQ(b.lo, 30030u - 3104 - 1501);
  EXPECT_EQ(b.hi, 30030u + 1501);
  EXPECT_FALSE(plyr_video_target_hit(b, b.hi + 1, 1));
  EXPECT_TRUE(plyr_video_target_window(3104 + 1500, 3003, 3104, 1).any);
  EXPECT_FALSE(plyr_video_target_window(3104 + 1501, 3003, 3104, 1).any);
  // Only the low 31 bits of the target count.
  EXPECT_EQ(plyr_video_target_window(0x80000000u + 30030, 3003, 3104, 0).lo, 30030u - 1501);
}

}  // namespace

namespace {

// The video player's context as the middleware starts the players.
void* start_players() {
  EXPECT_EQ(mw_player_cmd(0xc0000000u, reinterpret_cast<VP_INT>(&plyr_core_ops), 0), 0);
  const plyr_pipe_ops* types[4] = {&plyr_video_pipe, &plyr_photo_pipe, &plyr_sound_pipe, &plyr_thumb_pipe};
  for (int i = 0; i < 4; ++i) {
    std::int32_t id = -1;
    mw_player_cmd(0xc0000006u, reinterpret_cast<VP_INT>(types[i]), reinterpret_cast<VP_INT>(&id));
    mw_player_cmd(0xc0000001u, i, reinterpret_cast<VP_INT>(&id));
  }
  return plyr_pipe_context(&plyr_video_pipe, 0);
}

TEST_F(PlayerVideoBuffers, TheTargetWaitHitsTheShownPictureOrStopsThePlayer) {
  run([] {
    void* ctx = start_players();
    ASSERT_NE(ctx, nullptr);
    // The stop a miss asks for is watched, not acted on.
    static_cast<plyr_pipe_ctx*>(ctx)->head.pipeline = &plyr_noted_pipeline;
    plyr_video_ctx& v = plyr_video_of(ctx);
    v.frame_period = 3003;
    v.state = 2;
    // Opened, not started: there is no decoder time.
    dsp_pending().decode_pts = 30030;
    EXPECT_EQ(plyr_video_get_cur_vpts(0, ctx), PLYR_NO_TIME);
    v.state = 3;
    plyr_vpts_start(plyr_video_vpts_ext(), 0x1'0000'0000ull);
    EXPECT_EQ(plyr_video_get_cur_vpts(0, ctx), 0x1'0000'0000ull + 30030);

    // The picture asked for is shown.
    EXPECT_EQ(plyr_video_wait_target_vpts(0xffffffffu, 30030, 3104, ctx), 30030u);
    EXPECT_TRUE(
        fake::logged("PLYR_VIDEO: hit target vpts 30030 (range is 28529 ~ "
                     "34635), cur vpts is 30030. ex 2147483647"));
    // Still the picture shown before the start, though inside the window:
    // not a hit, and after the bound the player stops on a run-time error.
    dsp_pending().decode_pts = 32030;
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(plyr_video_wait_target_vpts(32030, 30030, 3104, ctx), 32030u);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 5000u);
    EXPECT_TRUE(
        fake::logged("PLYR_VIDEO: miss target vpts 30030 (range is "
                     "28529 ~ 34635), cur vpts is 32030. ex 32030"));
    dly_tsk(20);
    EXPECT_EQ(mw_pending_count("player", 0xc0000423u), 1u);
    // A picture next to the one before the start is no longer excluded.
    EXPECT_EQ(plyr_video_wait_target_vpts(30530, 30030, 3104, ctx), 32030u);
  });
}

TEST_F(PlayerVideoBuffers, AnApplicationLimitsTheBuffersMemory) {
  run([] {
    void* ctx = start_players();
    ASSERT_NE(ctx, nullptr);
    plyr_video_bufs& b = plyr_video_of(ctx).bufs;
    // A started player: no buffers, no limit, every reservation kept.
    EXPECT_EQ(b.max_iav_mem, 0xffffffffu);
    EXPECT_EQ(b.reserve, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(b.bits_obj, -1);
    EXPECT_EQ(b.audio_obj, -1);
    EXPECT_EQ(b.ext_handle[1], -1);
    EXPECT_EQ(plyr_video_of(ctx).speed, 0x100u);

    struct Row {
      std::uint32_t size;
      std::array<std::uint8_t, 4> reserve;
      std::uint32_t extra;
      int result;
    };
    const Row rows[] = {
        {2884608, {1, 1, 1, 1}, 0, -1},  // exactly the reservations and the margin
        {2884609, {1, 1, 1, 1}, 0, 0},
        {0x400, {0, 0, 0, 0}, 0, -1},
        {0x401, {0, 0, 0, 0}, 0, 0},
        {0x400 + 0x80000 + 1, {0, 0, 1, 0}, 0, 0},
        {0x400 + 0x80000 + 1, {0, 0, 1, 0}, 1, -1},
        {0x7fffffff, {0, 0, 0, 0}, 0xfffffffeu, -1},  // the minimum passes 2^32
    };
    for (const Row& r : rows) {
      plyr_iav_limits lim{r.size, {r.reserve[0], r.reserve[1], r.reserve[2], r.reserve[3]}, r.extra};
      const plyr_video_bufs before = b;
      EXPECT_EQ(mw_player_cmd(0xc000021cu, 0, reinterpret_cast<VP_INT>(&lim)), r.result) << r.size;
      if (r.result == 0) {
        EXPECT_EQ(b.max_iav_mem, r.size);
        EXPECT_EQ(b.reserve, r.reserve);
        EXPECT_EQ(b.extra_reserve, r.extra);
      } else {
        EXPECT_EQ(b.max_iav_mem, before.max_iav_mem) << r.size;
        EXPECT_EQ(b.extra_reserve, before.extra_reserve) << r.size;
      }
    }
    EXPECT_TRUE(fake::logged("PLYR_VIDEO_FUNC: iav max sz 2884608 is smaller than min sz 2884608 Bytes"));
    EXPECT_EQ(mw_player_cmd(0xc000021cu, 0, 0), -1);

    // The buffers follow the limit set.
    plyr_iav_limits half{1036252 + 0x400 + 1, {0, 0, 0, 0}, 1};
    ASSERT_EQ(mw_player_cmd(0xc000021cu, 0, reinterpret_cast<VP_INT>(&half)), 0);
    ASSERT_EQ(plyr_video_bufs_create(b), 0);
    EXPECT_TRUE(fake::logged("player FIFO delay 500 ms"));
    EXPECT_EQ(b.bits_size, 933888u);
    plyr_video_bufs_delete(b);
  });
}

TEST_F(PlayerVideoBuffers, StoppingTheDecoderKeepsWhereItWas) {
  run([] {
    void* ctx = start_players();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = plyr_video_of(ctx);
    v.frame_period = 3003;
    struct Row {
      const char* what;
      std::uint32_t state;
      int flag;
      int dsp_state;  // what the DSP reports after the stop
      std::uint32_t pts;
      std::uint64_t resume;  // 0: untouched
      bool stops;
      const char* complaint;
    };
    const Row rows[] = {
        {"opened, never started", 2, 0, DEC_IDLE_STATE, 9009, 0, false, nullptr},
        {"playing, to DSP idle", 3, 0, DEC_IDLE_STATE, 9009, 0x2'0000'0000ull + 9009, true, nullptr},
        {"paused, to decoder idle", 4, 1, DEC_H264DEC_IDLE_STATE, 12012, 0x2'0000'0000ull + 12012, true, nullptr},
        {"decoder idle is not DSP idle", 3, 0, DEC_H264DEC_IDLE_STATE, 15015, 0x2'0000'0000ull + 15015, true,
         "PLYR_API: Cannot wait dsp idle!!"},
        {"a decoder still running", 5, 1, DEC_H264DEC_STATE, 18018, 0x2'0000'0000ull + 18018, true,
         "PLYR_API: Cannot wait dec idle!!"},
    };
    for (const Row& r : rows) {
      fake::s().log.clear();
      mw_pending_reset();
      v.state = r.state;
      v.resume_vpts = 0;
      plyr_vpts_start(plyr_video_vpts_ext(), 0x2'0000'0000ull);
      dsp_pending().decode_pts = r.pts;
      dsp_pending().decode_state = r.dsp_state;
      EXPECT_EQ(plyr_video_stop_decode(r.flag, ctx), 0);
      EXPECT_EQ(v.resume_vpts, r.resume) << r.what;
      mw_pending_call_t stop{};
      if (r.stops) {
        ASSERT_EQ(mw_pending_last("stop_h264_decode", MW_PENDING_ANY, &stop), 0) << r.what;
        EXPECT_EQ(stop.cmd, static_cast<std::uint32_t>(r.flag)) << r.what;
      } else {
        EXPECT_NE(mw_pending_last("stop_h264_decode", MW_PENDING_ANY, &stop), 0) << r.what;
      }
      EXPECT_EQ(fake::logged("Cannot wait"), r.complaint != nullptr) << r.what;
      if (r.complaint) {
        EXPECT_TRUE(fake::logged(r.complaint)) << r.what;
      }
    }
    // Outside decode mode the DSP has no time: the resume point stays.
    v.state = 3;
    v.resume_vpts = 27027;
    dsp_pending().mode = UNKNOWN_MODE;
    EXPECT_EQ(plyr_video_stop_decode(0, ctx), 0);
    EXPECT_EQ(v.resume_vpts, 27027u);
  });
}

TEST_F(PlayerVideoBuffers, DspWaitsEndOnTheStateOrAfterTheirBound) {
  run([] {
    dsp_pending().decode_state = DEC_H264DEC_STATE;
    plyr_video_wait_dsp_run();
    EXPECT_FALSE(fake::logged("PLYR_VIDEO: Cannot wait dsp start!!"));
    dsp_pending().decode_state = DEC_H264DEC_IDLE_STATE;
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    plyr_video_wait_dsp_run();
    get_tim(&t1);
    EXPECT_TRUE(fake::logged("PLYR_VIDEO: Cannot wait dsp start!!"));
    EXPECT_GE(t1.ltime - t0.ltime, 5000u);

    // The paused decoder's time read the same twice after a first read
    // settles it; the count runs on over later pauses, so the next pause
    // settles at once.
    dsp_pending().decode_pts = 9009;
    get_tim(&t0);
    plyr_video_wait_pause_settle();
    get_tim(&t1);
    EXPECT_EQ(t1.ltime - t0.ltime, 34u);
    EXPECT_FALSE(fake::logged("Cannot wait dsp pause"));
    dsp_pending().decode_pts = 12012;
    get_tim(&t0);
    plyr_video_wait_pause_settle();
    get_tim(&t1);
    EXPECT_EQ(t1.ltime, t0.ltime);
  });
}

TEST_F(PlayerVideoBuffers, AResumeWaitFeedsAndWaitsAsAScanWhenThePictureDoesNotCome) {
  run([] {
    void* ctx = start_players();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = plyr_video_of(ctx);
    v.frame_period = 3003;
    v.state = 3;
    plyr_vpts_start(plyr_video_vpts_ext(), 0);
    // Within 32 pictures of the target.
    dsp_pending().decode_pts = 90000 + 32 * 3003 + 100;
    EXPECT_EQ(plyr_video_wait_resume_vpts(0xffffffffu, 90000, ctx), 90000u + 32 * 3003 + 100);
    EXPECT_TRUE(fake::logged("PLYR_VIDEO: hit resume vpts 90000 (range is 89900 ~ 186196), cur vpts is 186196."));
    // One past the range: a miss, then a target wait as a 16x scan, whose
    // window (a GOP of 60 pictures) reaches it; the speed is given back.
    dsp_pending().decode_pts = 90000 + 32 * 3003 + 101;
    v.speed = 0x100;
    fmt_movie_t movie{};
    movie.M = 3;
    movie.N = 60;
    movie.idr_interval = 1;
    v.dmx.movie = &movie;
    EXPECT_EQ(plyr_video_wait_resume_vpts(0xffffffffu, 90000, ctx), 90000u + 32 * 3003 + 101);
    EXPECT_TRUE(
        fake::logged("PLYR_VIDEO: miss resume vpts 90000 (range is 89900 ~ 186196), cur vpts is 186197. feed video"));
    EXPECT_TRUE(fake::logged("PLYR_VIDEO: hit target vpts 90000 (range is 88499 ~ 271681)"));
    EXPECT_EQ(v.speed, 0x100u);
    v.dmx.movie = nullptr;
  });
}

std::uint32_t g_rule_speed = 0;
std::uint32_t ten_per_step(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t speed, void*) {
  g_rule_speed = speed;
  return 10;
}

TEST_F(PlayerVideoBuffers, AnApplicationReplacesTheFramesPerStepRule) {
  run([] {
    void* ctx = start_players();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = plyr_video_of(ctx);
    EXPECT_EQ(v.get_demux_speed_hdlr, &plyr_video_frames_per_step);
    fmt_movie_t movie{};
    movie.M = 3;
    movie.N = 15;
    movie.idr_interval = 1;
    v.dmx.movie = &movie;
    v.frame_period = 3003;
    v.speed = 0x400;
    EXPECT_EQ(plyr_video_step_span(ctx), 15u * 3003);
    EXPECT_EQ(mw_player_cmd(0xc000020cu, 0, 0), -1);
    EXPECT_TRUE(fake::logged("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL"));
    EXPECT_EQ(v.get_demux_speed_hdlr, &plyr_video_frames_per_step);
    EXPECT_EQ(mw_player_cmd(0xc000020cu, 0, reinterpret_cast<VP_INT>(&ten_per_step)), 0);
    EXPECT_EQ(plyr_video_step_span(ctx), 10u * 3003);
    EXPECT_EQ(g_rule_speed, 0x400u);
    v.dmx.movie = nullptr;
  });
}

}  // namespace
