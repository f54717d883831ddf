// The video pipeline's states with the DSP and the demux task doubled: the
// pipe's play and idle, the end of the stream armed by the demuxer's report
// and reached by the decoder, the error stop, and the operations of a
// stopped player.
#include <gtest/gtest.h>

#include <vector>

#include "../pipes.h"
#include "../video.h"
#include "dsp/iav.h"
#include "dsp_double.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/player.h"
#include "mw/registry.h"
#include "app_msgs.h"
#include "mw_fixture.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

using plyrtest::catch_msg;
using plyrtest::g_msgs;

class PlayerVideoPipe : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_pending_reset_all();
    g_msgs.clear();
    dsp_pending() = dsp_pending_state{};
    dsp_pending().mode = DECODE_MODE;
    dsp_pending().decode_state = DEC_IDLE_STATE;
  }

  // The players as the middleware starts them; the video player's context.
  static void* start() {
    EXPECT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    mw_registry.app_msg_cb = catch_msg;
    const plyr_pipe_ops* types[4] = {&plyr_video_pipe, &plyr_photo_pipe, &plyr_sound_pipe, &plyr_thumb_pipe};
    for (int i = 0; i < 4; ++i) {
      std::int32_t id = -1;
      mw_player_cmd(0xc0000006u, w(types[i]), w(&id));
      mw_player_cmd(0xc0000001u, i, w(&id));
    }
    return plyr_pipe_context(&plyr_video_pipe, 0);
  }
  // A clip playing at 1x, forward, 29.97 fps.
  static plyr_video_ctx& playing(void* ctx) {
    plyr_video_ctx& v = plyr_video_of(ctx);
    v.state = VIDEO_PLAY;
    v.direction = 0;
    v.speed = 0x100;
    v.frame_period = 3003;
    return v;
  }
};

TEST_F(PlayerVideoPipe, ThePipeEntersPlayOnceAndTellsTheApplicationEachTime) {
  run([] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    struct Row {
      std::uint32_t cmd, arg;
      int video_state;
      std::uint32_t pipe_state;
      std::vector<std::uint32_t> told;
    };
    const Row rows[] = {
        {0xc0000102u, 0x80000000u, VIDEO_READY, PIPE_PLAY, {7}},
        // A second play request fails: the state stays and 7 is told again.
        {0xc0000102u, 0x80000000u, VIDEO_READY, PIPE_PLAY, {7}},
        {0xc0000100u, 0x80080000u, VIDEO_IDLE, PIPE_IDLE, {}},
        // Idle while idle fails; the application still hears the state.
        {0xc0000100u, 0x80000000u, VIDEO_IDLE, PIPE_IDLE, {0}},
    };
    for (const Row& r : rows) {
      g_msgs.clear();
      mw_player_cmd(r.cmd, 0, static_cast<VP_INT>(r.arg));
      EXPECT_EQ(mw_player_cmd(0xc0000209u, 0, 0), r.video_state) << std::hex << r.cmd;
      EXPECT_EQ(mw_player_cmd(0xc0000208u, 0, 0), static_cast<int>(r.pipe_state)) << std::hex << r.cmd;
      EXPECT_EQ(g_msgs, r.told) << std::hex << r.cmd;
    }
  });
}

// The demuxer's end time arms the watch only for the mode it was fed in;
// the decoder reaching it stops the player with 0x40040001 and 0x40040004.
TEST_F(PlayerVideoPipe, TheEndIsArmedByAMatchingReportAndReachedByTheDecoder) {
  run([] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = playing(ctx);
    // Left over from a 4x scan, or from a backward feed: ignored.
    EXPECT_EQ(plyr_video_eos(810810, 0x10004u, ctx), 0);
    EXPECT_EQ(plyr_video_eos(810810, 0x20001u, ctx), 0);
    EXPECT_EQ(v.state, VIDEO_PLAY);
    EXPECT_EQ(plyr_video_eos(810810, 5, ctx), 0);
    EXPECT_EQ(v.state, VIDEO_TRANSIT);
    EXPECT_EQ(v.parked_state, VIDEO_PLAY);
    EXPECT_EQ(v.resume_vpts, 810810u);
    EXPECT_EQ(v.eos_vpts, 810810u);
    EXPECT_EQ(v.eos_window, 3003u) << "one picture at 1x, no output active";
    // Paused while running out: the pause is parked, 0xc0000203 says paused.
    v.parked_state = VIDEO_PAUSE;
    dsp_pending().decode_pts = 600000;
    EXPECT_EQ(mw_player_cmd(0xc0000203u, 0, 0), 1);
    dsp_pending().decode_pts = 810810 - 3003;
    EXPECT_EQ(mw_player_cmd(0xc0000203u, 0, 0), 0) << "inside the armed window";
    v.parked_state = VIDEO_PLAY;
    EXPECT_TRUE(g_msgs.empty());
    EXPECT_EQ(plyr_video_eos(0, 0, ctx), 0);
    EXPECT_EQ(v.state, VIDEO_STOPPED);
    EXPECT_EQ(g_msgs, (std::vector<std::uint32_t>{0x40040001u, 0x40040004u}));
    // Reached once: a second notice changes nothing.
    g_msgs.clear();
    EXPECT_EQ(plyr_video_eos(0, 0, ctx), 0);
    EXPECT_TRUE(g_msgs.empty());
    // At the end: the time reads as the clip's total; pause is refused;
    // 1x forward stays stopped.
    EXPECT_EQ(plyr_video_ctrl(312, 0, ctx), -1);
    EXPECT_EQ(plyr_video_ctrl(310, 0x100, ctx), 0);
    EXPECT_EQ(v.state, VIDEO_STOPPED);
  });
}

// A playlist of two items (the second from 270270): the demuxer's report
// of the next item's start arms the IAV boundary watch at that time for a
// picture (no output active), only for the normal feed and only when that
// start is the next item's; the boundary notice while idle is skipped.
TEST_F(PlayerVideoPipe, APlaylistReportArmsTheBoundaryOfTheNextItemOnly) {
  run([] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = playing(ctx);
    fmt_movie_t a{}, b{};
    for (fmt_movie_t* m : {&a, &b}) {
      m->rate = 30000;
      m->scale = 1001;
      m->vcfno = 90;
    }
    v.dmx.seg_count = 2;
    v.dmx.item_count = 2;
    v.dmx.seg[0] = &a;
    v.dmx.seg[1] = &b;
    v.dmx.vstart[0] = 0;
    v.dmx.vstart[1] = 270270;
    v.dmx.link[1] = 2;
    v.dmx.link[2] = 3;
    dsp_pending().decode_pts = 200200;
    struct Row {
      std::uint64_t t;
      std::uint32_t feed;
      bool armed;
    };
    const Row rows[] = {
        {270270, 0x10001u, false},  // a scan's feed
        {540540, 5, false},         // not the next item's start
        {0x80000000ull + 270270, 5, false},
        {270270, 5, true},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.t);
      mw_pending_reset();
      v.resume_vpts = 0;
      EXPECT_EQ(plyr_video_plist_eos(r.t, 0, r.feed, ctx), 0);
      EXPECT_EQ(mw_pending_count("iav_set_dec_limits2", MW_PENDING_ANY), r.armed ? 1u : 0u);
      if (!r.armed) continue;
      mw_pending_call_t call{};
      ASSERT_EQ(mw_pending_last("iav_set_dec_limits2", MW_PENDING_ANY, &call), 0);
      EXPECT_EQ(call.cmd, 270270u);
      EXPECT_EQ(call.p1, 3003);
      EXPECT_EQ(call.p2, 1);
      EXPECT_EQ(v.resume_vpts, 270270u);
    }
    v.state = VIDEO_IDLE;
    mw_pending_reset();
    EXPECT_EQ(plyr_video_plist_eos(0, 0, 0, ctx), 0);
    EXPECT_EQ(mw_pending_count("iav_set_dec_limits2", MW_PENDING_ANY), 0u);
    EXPECT_EQ(v.state, VIDEO_IDLE);
    v.dmx = plyr_video_demux_part{};
  });
}

TEST_F(PlayerVideoPipe, AnErrorStopsOnceWithItsTwoNotices) {
  run([] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = playing(ctx);
    EXPECT_EQ(plyr_video_error_force_stop(ctx), 0);
    EXPECT_EQ(v.state, VIDEO_STOPPED);
    EXPECT_EQ(g_msgs, (std::vector<std::uint32_t>{0x40040004u, 0x4004000du}));
    EXPECT_TRUE(fake::logged("PLYR_VIDEO: plyr_video_error_force_stop. Current state 3"));
    g_msgs.clear();
    EXPECT_EQ(plyr_video_error_force_stop(ctx), -1);
    EXPECT_TRUE(fake::logged("PLYR_VIDEO: Already force stop, please wait."));
    EXPECT_TRUE(g_msgs.empty());
  });
}

// An output change the player cannot come back from (its bitstream object
// gone, or no state to return to) stops with the error notices instead of
// staying suspended, where no command would reach it again.
TEST_F(PlayerVideoPipe, ARestoreThatCannotResumeStopsWithTheErrorNotices) {
  run([] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = plyr_video_of(ctx);
    struct Case {
      std::int32_t bits_obj;
      std::uint32_t parked;
    };
    for (const Case c : {Case{-1, VIDEO_PLAY}, Case{0, VIDEO_OPENED}, Case{0, VIDEO_TRANSIT}}) {
      g_msgs.clear();
      v.bufs.bits_obj = c.bits_obj;
      v.parked_state = c.parked;
      v.state = VIDEO_SUSPENDED;
      EXPECT_EQ(plyr_video_vout_restore(ctx), -1) << c.parked;
      EXPECT_EQ(v.state, VIDEO_STOPPED) << c.parked;
      EXPECT_EQ(g_msgs, (std::vector<std::uint32_t>{0x40040004u, 0x4004000du})) << c.parked;
    }
    // Not suspended: nothing to restore.
    g_msgs.clear();
    v.bufs.bits_obj = -1;
    EXPECT_EQ(plyr_video_vout_restore(ctx), -1);
    EXPECT_EQ(v.state, VIDEO_STOPPED);
    EXPECT_TRUE(g_msgs.empty());
  });
}

TEST_F(PlayerVideoPipe, FunctionCommandsAnswerFromTheContext) {
  run([] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    // Ten candidate formats; the eleventh is refused and nothing changes.
    for (int i = 0; i < PLYR_MAX_FORMATS; ++i) EXPECT_EQ(mw_player_cmd(0xc0000219u, 0, 100 + i), 1) << i;
    EXPECT_EQ(mw_player_cmd(0xc0000219u, 0, 200), 0);
    EXPECT_EQ(plyr_video_of(ctx).pipe.formats[PLYR_MAX_FORMATS - 1], 100 + PLYR_MAX_FORMATS - 1);
    EXPECT_EQ(mw_player_cmd(0xc000020au, 0, 0), 0xc0000);
    EXPECT_EQ(mw_player_cmd(0xc000021fu, 0, 0), -1);
    EXPECT_EQ(mw_player_cmd(0xc000020cu, 0, 0), -1);
    EXPECT_TRUE(fake::logged("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL"));
    plyr_video_of(ctx).state = VIDEO_PAUSE;
    EXPECT_EQ(mw_player_cmd(0xc0000203u, 0, 0), 1);
    plyr_video_of(ctx).state = VIDEO_PLAY;
    EXPECT_EQ(mw_player_cmd(0xc0000203u, 0, 0), 0);
  });
}

// An open of a clip the decoder cannot take (no size, rate or scale) is
// refused with the error notices; the buffers made for it go again.
TEST_F(PlayerVideoPipe, AClipWithoutSizeOrRateIsRefusedAndLeavesNothingMade) {
  run([] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = plyr_video_of(ctx);
    // Buffers of half a second.
    const plyr_iav_limits lim{0x400 + 1036252, {0, 0, 0, 0}, 0};
    ASSERT_EQ(mw_player_cmd(0xc000021cu, 0, w(&lim)), 0);
    mw_player_cmd(0xc0000102u, 0, static_cast<VP_INT>(0x80080000u));
    ASSERT_EQ(v.state, VIDEO_READY);
    fmt_create_cache();
    struct Row {
      const char* what;
      std::uint32_t width, height, rate, scale;
    };
    const Row rows[] = {{"no width", 0, 720, 30000, 1001},
                        {"no height", 1280, 0, 30000, 1001},
                        {"no rate", 1280, 720, 0, 1001},
                        {"no scale", 1280, 720, 30000, 0}};
    static const char16_t kName[] = u"D:\\A.MP4";
    for (const Row& r : rows) {
      fmt_movie_t* m = fmt_cache_movie(kName);
      ASSERT_NE(m, nullptr);
      m->parsed = m->valid = m->cabac = 1;
      m->width = r.width;
      m->height = r.height;
      m->rate = r.rate;
      m->scale = r.scale;
      auto* name = static_cast<char16_t*>(plyr_mpl_get(128));
      auto* req = static_cast<VP_INT*>(plyr_mpl_get(5 * sizeof(VP_INT)));
      ASSERT_TRUE(name != nullptr && req != nullptr);
      std::copy(std::begin(kName), std::end(kName), name);
      req[0] = w(name);
      req[1] = req[2] = req[3] = req[4] = 0;
      g_msgs.clear();
      mw_player_cmd(0xc0010415u, 0, w(req));
      EXPECT_EQ(g_msgs, (std::vector<std::uint32_t>{0x40040004u, 0x4004000du})) << r.what;
      EXPECT_EQ(v.state, VIDEO_READY) << r.what;
      EXPECT_EQ(v.bufs.bits_obj, -1) << r.what;
      EXPECT_EQ(v.bufs.audio_obj, -1) << r.what;
      EXPECT_EQ(mw_pending_count("iavobj_create", MW_PENDING_ANY), mw_pending_count("iavobj_delete", MW_PENDING_ANY))
          << r.what;
    }
    EXPECT_GE(mw_pending_count("iavobj_create", MW_PENDING_ANY), 8u) << "each open made its buffers";
    // Both pool blocks of each request went back.
    void* big = nullptr;
    EXPECT_EQ(mw_player_cmd(0xc0000007u, 7000, w(&big)), 0);
  });
}

// 322 past the items fails and changes nothing; 304 with 1 closes the clip
// keeping the buffers, with 0 it also deletes all four.
TEST_F(PlayerVideoPipe, AMissingItemChangesNothingAndAStopClosesWithOrWithoutItsBuffers) {
  run([] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    plyr_video_ctx& v = playing(ctx);
    EXPECT_EQ(plyr_video_ctrl(322, 5, ctx), -1);
    EXPECT_EQ(v.state, VIDEO_PLAY);
    EXPECT_EQ(mw_pending_count("stop_h264_decode", MW_PENDING_ANY), 0u) << "the decoder runs on";
    const plyr_iav_limits lim{0x400 + 1036252, {0, 0, 0, 0}, 0};
    ASSERT_EQ(mw_player_cmd(0xc000021cu, 0, w(&lim)), 0);
    ASSERT_EQ(plyr_video_bufs_create(v.bufs), 0);
    const int bits = v.bufs.bits_obj, audio = v.bufs.audio_obj;
    v.state = VIDEO_PAUSE;
    EXPECT_EQ(plyr_video_ctrl(304, 1, ctx), 0);
    EXPECT_EQ(v.state, VIDEO_CLOSED);
    EXPECT_EQ(v.bufs.bits_obj, bits);
    EXPECT_EQ(v.bufs.audio_obj, audio);
    EXPECT_EQ(mw_pending_count("iavobj_delete", MW_PENDING_ANY), 0u);
    v.state = VIDEO_PAUSE;
    EXPECT_EQ(plyr_video_ctrl(304, 0, ctx), 0);
    EXPECT_EQ(v.state, VIDEO_READY);
    EXPECT_EQ(v.bufs.bits_obj, -1);
    EXPECT_EQ(v.bufs.audio_obj, -1);
    EXPECT_EQ(mw_pending_count("iavobj_delete", MW_PENDING_ANY), 2u);
    EXPECT_TRUE(g_msgs.empty()) << "a stop asked for tells nothing";
  });
}

// Speed changes while scanning, both ways: a change that involves a fast
// speed stops the decoder for a new start; between two slow-motion speeds
// the running decode is paused and resumed with the new speed; a repeated
// speed changes nothing but its message. (The new start itself needs a
// clip: the board tests show it.)
// Its own process (the whole run skips it): the pause-settle count it moves
// is never reset, and the decoder-time tests count on a fresh one.
class PlayerVideoScanSpeed : public PlayerVideoPipe {};

TEST_F(PlayerVideoScanSpeed, ChangesRestartOnlyWhenAFastSpeedIsInvolved) {
  struct Row {
    std::uint32_t op, from, to;
    bool restart;
  };
  const Row rows[] = {{310, 0x200, 0x400, true}, {310, 0x80, 0x40, false}, {310, 0x400, 0x80, true},
                      {311, 0x200, 0x400, true}, {311, 0x80, 0x40, false}, {311, 0x400, 0x80, true},
                      {310, 0x200, 0x200, false}, {311, 0x200, 0x200, false}};
  run([&] {
    void* ctx = start();
    ASSERT_NE(ctx, nullptr);
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.op << " 0x" << std::hex << r.from << " to 0x" << r.to);
      plyr_video_ctx& v = playing(ctx);
      const std::uint32_t scan = r.op == 310 ? VIDEO_FWD_SCAN : VIDEO_BWD_SCAN;
      v.state = scan;
      v.direction = r.op == 310 ? 0 : 1;
      v.speed = r.from;
      dsp_pending().decode_state = DEC_H264DEC_STATE;
      const std::size_t tricks = mw_pending_count("set_video_trick_play", MW_PENDING_ANY);
      const std::size_t stops = mw_pending_count("stop_h264_decode", MW_PENDING_ANY);
      plyr_video_ctrl(r.op, static_cast<VP_INT>(r.to), ctx);
      const bool slow = !r.restart && r.from != r.to;
      EXPECT_EQ(mw_pending_count("set_video_trick_play", MW_PENDING_ANY) - tricks, slow ? 2u : 0u) << "pause, resume";
      EXPECT_EQ(mw_pending_count("stop_h264_decode", MW_PENDING_ANY) - stops, r.restart ? 1u : 0u);
      EXPECT_EQ(v.speed, r.to);
      if (!r.restart) {
        EXPECT_EQ(v.state, scan);
      }
      if (r.from == r.to) {
        EXPECT_TRUE(fake::logged(r.op == 310 ? "FWD scan 0x200 to FWD scan 0x200, same speed, do nothing."
                                             : "BWD scan 0x200 to BWD scan 0x200, same speed, do nothing."));
      }
    }
  });
}

}  // namespace
