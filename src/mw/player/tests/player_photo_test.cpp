// The photo pipeline with the DSP and display doubles: its transitions and
// notices, the cross-fade's frame count, the synchronous commands' rules
// and refusals, and the capture's frame information.
#include <gtest/gtest.h>

#include <vector>

#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/player.h"
#include "app_msgs.h"
#include "mw_fixture.h"
#include "../pending/seams.h"
#include "../photo.h"

namespace {

// Runs the video and photo pipe types on the started core, with application notices collected in
// g_msgs by catch_msg. Commands go in through mw_player_cmd, and results are read from the answer,
// from g_msgs or from the photo player's live context, which record() returns. Where a test needs
// a decoded picture, it writes the context fields itself instead of decoding one. Messages with
// bit 16 and transitions with bit 31 return after the player task has handled them, so the context
// can be read straight afterwards.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

using plyrtest::catch_msg;
using plyrtest::g_msgs;

// Valid because start_players registers the photo type second and gives player i type i.
constexpr int kPhoto = 1;

class PlayerPhoto : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_pending_reset_all();
    g_msgs.clear();
  }
  static void start_players() {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    // Set before any player exists, so no notice from a transition can be missed.
    mw_registry.app_msg_cb = catch_msg;
    const plyr_pipe_ops* types[2] = {&plyr_video_pipe, &plyr_photo_pipe};
    for (int i = 0; i < 2; ++i) {
      std::int32_t id = -1;
      ASSERT_EQ(mw_player_cmd(0xc0000006u, w(types[i]), w(&id)), i);
      ASSERT_EQ(mw_player_cmd(0xc0000001u, i, w(&id)), i);
    }
  }
  // Returns a reference into the running player, not a copy: tests read results from it and also
  // write fields to set up a situation. It is usable only after start_players.
  static plyr_photo_ctx& record() {
    int handle = -1;
    const plyr_pipe_ops* type = plyr_player_type(kPhoto, &handle);
    return plyr_photo_of(plyr_pipe_context(type, handle));
  }
};

TEST_F(PlayerPhoto, FadeFramesFollowTheOutputRateAndLongFadesDoNotWrap) {
  struct Row {
    std::uint32_t ms, rate, frames;
  };
  // 30000 ms: 180000 x ms is past 2^32.
  const Row rows[] = {{1000, 0, 29}, {1000, 1, 59}, {1000, 25, 25}, {30000, 0, 899},
                      {60000, 1, 3596}, {10, 0, 0}, {0, 0, 0}};
  for (const Row& r : rows) EXPECT_EQ(plyr_photo_fade_frames(r.ms, r.rate), r.frames) << r.ms << " ms at " << r.rate;
  run([] {
    start_players();
    struct Fade {
      std::int32_t level, ms;
      std::uint32_t start, step, frames;
      std::int32_t fade_ms;
    };
    // Shorter than a frame is no fade; {-1, -1} and {0, 0} clear it.
    const Fade fades[] = {{255, 1000, 255, 8, 29, 1000}, {255, 10, 0, 0, 0, 10}, {10, 1000, 10, 1, 29, 1000},
                          {-1, -1, 0, 0, 0, -1},          {200, 500, 200, 14, 14, 500}, {0, 0, 0, 0, 0, 0}};
    for (const Fade& f : fades) {
      void* rec = nullptr;
      // The record of two 32-bit words comes from the message pool because the receiver gives it
      // back there.
      ASSERT_EQ(mw_player_cmd(0xc0000007u, 8, w(&rec)), 0);
      static_cast<std::int32_t*>(rec)[0] = f.level;
      static_cast<std::int32_t*>(rec)[1] = f.ms;
      EXPECT_EQ(mw_player_cmd(0xc0010430u, kPhoto, w(rec)), 0);
      const plyr_photo_ctx& p = record();
      EXPECT_EQ(p.setup.cross_fade_alpha_start, f.start) << f.level << "/" << f.ms;
      EXPECT_EQ(p.setup.cross_fade_alpha_step, f.step) << f.level << "/" << f.ms;
      EXPECT_EQ(p.setup.cross_fade_total_frames, f.frames) << f.level << "/" << f.ms;
      EXPECT_EQ(p.fade_ms, f.fade_ms);
    }
    void* again = nullptr;
    EXPECT_EQ(mw_player_cmd(0xc0000007u, 7000, w(&again)), 0) << "the fade records were given back";
  });
}

TEST_F(PlayerPhoto, ASecondPlayChangesNothingAndIsToldAgain) {
  run([] {
    start_players();
    // Both passes expect the same, so a repeated play keeps state 7 and still sends its notice.
    for (int i = 0; i < 2; ++i) {
      g_msgs.clear();
      EXPECT_EQ(mw_player_cmd(0xc0000103u, kPhoto, static_cast<VP_INT>(0x80000000u)), 0);
      EXPECT_EQ(g_msgs, std::vector<std::uint32_t>{7});
      EXPECT_EQ(mw_player_cmd(0xc0000208u, kPhoto, 0), 7);
      EXPECT_EQ(mw_player_cmd(0xc0000209u, kPhoto, 0), 1) << "ready, nothing decoded";
    }
    g_msgs.clear();
    EXPECT_EQ(mw_player_cmd(0xc0000100u, kPhoto, static_cast<VP_INT>(0x80080000u)), 0);
    EXPECT_TRUE(g_msgs.empty()) << "bit 0x80000: not told";
    EXPECT_EQ(mw_player_cmd(0xc0000209u, kPhoto, 0), 0);
  });
}

int plugin(const std::int32_t*) { return 0; }
const plyr_photo_postproc_impl kPlugin{plugin};

TEST_F(PlayerPhoto, SynchronousCommandsKeepTheirRulesAndRefuseBadInput) {
  run([] {
    start_players();
    // The decode buffer limit against extra + 1024 + 768 KB.
    struct Limit {
      std::uint32_t max, reserve, extra;
      int answer;
    };
    // The sum is 0x80000 + 0x400 + 0xc0000 = 0x140400, and the limit must be greater, so 0x140401
    // is the first accepted. Without the reserve the 768 KB drop out and 0x80401 is enough. In the
    // last row the sum passes 32 bits; wrapped, it would be a small 0xc03f0 and wrongly fit.
    const Limit limits[] = {{0x100000, 1, 0x80000, -1}, {0x140400, 1, 0x80000, -1}, {0x140401, 1, 0x80000, 0},
                            {0x80401, 0, 0x80000, 0},   {0xffffffffu, 1, 0xfffffff0u, -1}};
    for (const Limit& l : limits) {
      std::uint32_t rec[3] = {l.max, l.reserve, l.extra};
      EXPECT_EQ(mw_player_cmd(0xc000021cu, kPhoto, w(rec)), l.answer) << std::hex << l.max << " " << l.extra;
    }
    EXPECT_EQ(record().buf_limit, 0x80401u) << "a refused limit keeps the one before";
    // Plug-in slots: five, then a full table answers 0 without storing.
    EXPECT_EQ(mw_player_cmd(0xc0000212u, kPhoto, 0), -1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mw_player_cmd(0xc0000212u, kPhoto, w(&kPlugin)), i);
    // The answer for a full table equals that for slot 0, so a caller cannot tell the two apart by
    // the result.
    EXPECT_EQ(mw_player_cmd(0xc0000212u, kPhoto, w(&kPlugin)), 0);
    EXPECT_EQ(mw_player_cmd(0xc0000213u, kPhoto, 5), -1);
    // Alignment bits: 5 up, 4 down, 1 left, 0 right.
    struct Align {
      std::uint32_t bits;
      std::uint8_t v, h;
    };
    // 0 is the top or left edge, 1 the centre and 2 the bottom or right. Opposite bits together,
    // as in 0x33, cancel to the centre.
    const Align aligns[] = {{0, 1, 1}, {0x20, 0, 1}, {0x10, 2, 1}, {0x02, 1, 0}, {0x01, 1, 2}, {0x33, 1, 1}};
    for (const Align& a : aligns) {
      EXPECT_EQ(mw_player_cmd(0xc0000225u, kPhoto, static_cast<VP_INT>(a.bits)), 0);
      EXPECT_EQ(record().align_v, a.v) << std::hex << a.bits;
      EXPECT_EQ(record().align_h, a.h) << std::hex << a.bits;
    }
    // Capture prepare: a decoded picture shown in freeze 3 only.
    EXPECT_EQ(mw_player_cmd(0xc0000103u, kPhoto, static_cast<VP_INT>(0x80080000u)), 0);
    EXPECT_EQ(mw_player_cmd(0xc0000220u, kPhoto, 0), -1) << "nothing decoded";
    record().disp_state = PBMGR_PHOTO_DECODED;
    record().freeze = 1;
    EXPECT_EQ(mw_player_cmd(0xc0000220u, kPhoto, 0), -1) << "a decode holds the output";
    // Has to come before the successful prepare below, after which a capture would be running.
    EXPECT_EQ(mw_player_cmd(0xc0000221u, kPhoto, 0), -1) << "no capture runs";
    record().freeze = 3;
    EXPECT_EQ(mw_player_cmd(0xc0000220u, kPhoto, 0), 0);
    EXPECT_EQ(mw_player_cmd(0xc0000209u, kPhoto, 0), static_cast<int>(PBMGR_PHOTO_STILL_CAPTURE));
    EXPECT_EQ(record().obj, -1) << "the decode buffer is the encoder's now";
  });
}

TEST_F(PlayerPhoto, FrameInformationCentresTheThumbnail) {
  struct Row {
    std::uint32_t w, h;
    std::uint16_t x, y;
  };
  // The picture is fitted into 160 x 120 and the rest halved. 1920 x 1080 becomes 160 x 90,
  // leaving 30 lines and y 15; 1080 x 1920 becomes 67 wide, leaving 93 and x 46. Zero sizes give 0
  // without a division.
  const Row rows[] = {{1920, 1080, 0, 15}, {640, 480, 0, 0}, {2304, 1296, 0, 15},
                      {1080, 1920, 46, 0}, {0, 0, 0, 0},     {4000, 3000, 0, 0}};
  for (const Row& r : rows) {
    // The 9s make sure that offsets of 0 are really written.
    std::uint16_t x = 9, y = 9;
    plyr_photo_thumb_offsets(r.w, r.h, &x, &y);
    EXPECT_EQ(x, r.x) << r.w << "x" << r.h;
    EXPECT_EQ(y, r.y) << r.w << "x" << r.h;
  }
  run([] {
    start_players();
    record().pic_w = 1920;
    record().pic_h = 1080;
    plyr_photo_frame_info info{};
    EXPECT_EQ(mw_player_cmd(0xc0000222u, kPhoto, w(&info)), 0);
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 1080);
    EXPECT_EQ(info.flag, 1u);
    EXPECT_EQ(info.thumb_w, 160);
    EXPECT_EQ(info.thumb_h, 120);
    EXPECT_EQ(info.thumb_y, 15);
    EXPECT_EQ(info.bg_cb, 0x80);
    EXPECT_EQ(info.limit, 0x7fffffffu);
    // The name is a pointer into the player's own record, so it follows later changes there and
    // must not be freed.
    EXPECT_EQ(info.name, record().name.data());
  });
}

}  // namespace
