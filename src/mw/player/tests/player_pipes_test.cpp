// The four pipe types as the middleware start makes them, with the
// pipelines that stand in until playback lands: states and their notices,
// the format lists, the format for a file and the pool payloads.
#include <gtest/gtest.h>

#include <vector>

#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw/player.h"
#include "app_msgs.h"
#include "mw_fixture.h"
#include "../pending/seams.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

using plyrtest::catch_msg;
using plyrtest::g_msgs;

int probe_jpg(std::uint32_t sub, VP_INT arg) {
  if (sub != MW_FMT_PROBE_EXTENSION) return -1;
  return fake::narrow(reinterpret_cast<const char16_t*>(arg)).ends_with(".JPG") ? 0 : -1;
}
int ok_init() { return 0; }
const mw_format_ops kJpg{ok_init, nullptr, nullptr, nullptr, nullptr, nullptr, probe_jpg};

class PlayerPipes : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_pending_reset_all();
    g_msgs.clear();
  }
  static void start_players() {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    mw_registry.app_msg_cb = catch_msg;
    const plyr_pipe_ops* types[4] = {&plyr_video_pipe, &plyr_photo_pipe, &plyr_sound_pipe, &plyr_thumb_pipe};
    for (int i = 0; i < 4; ++i) {
      std::int32_t id = -1;
      ASSERT_EQ(mw_player_cmd(0xc0000006u, w(types[i]), w(&id)), i);
      ASSERT_EQ(mw_player_cmd(0xc0000001u, i, w(&id)), i);
    }
  }
};

TEST_F(PlayerPipes, TransitionsSetTheStateAndTellTheApplication) {
  run([] {
    start_players();
    struct Row {
      int player;
      std::uint32_t cmd;
      std::uint32_t arg;
      int state;
      std::vector<std::uint32_t> told;
    };
    const Row rows[] = {
        {1, 0xc0000103u, 0x80000000u, 7, {7}},  {1, 0xc0000100u, 0x80080000u, 0, {}},
        {2, 0xc0000104u, 0x80000000u, 7, {7}},  {3, 0xc0000101u, 0x80000000u, 8, {8}},
        {3, 0xc0000100u, 0x80000000u, 0, {0}},  {0, 0xc0000102u, 0x80000000u, 7, {7}},
        {0, 0xc0000100u, 0x80000000u, 0, {0}},
    };
    for (const Row& r : rows) {
      g_msgs.clear();
      EXPECT_EQ(mw_player_cmd(r.cmd, r.player, static_cast<VP_INT>(r.arg)), 0) << std::hex << r.cmd;
      EXPECT_EQ(mw_player_cmd(0xc0000208u, r.player, 0), r.state);
      EXPECT_EQ(g_msgs, r.told) << std::hex << r.cmd;
    }
    // A photo open's payloads go back to the message pool (the pipe is idle:
    // nothing is read or shown).
    void* name = nullptr;
    void* rec = nullptr;
    ASSERT_EQ(mw_player_cmd(0xc0000007u, 3000, w(&name)), 0);
    ASSERT_EQ(mw_player_cmd(0xc0000007u, 3000, w(&rec)), 0);
    static_cast<VP_INT*>(rec)[0] = w(name);
    EXPECT_EQ(mw_player_cmd(0xc001042eu, 1, w(rec)), 0);
    void* again = nullptr;
    EXPECT_EQ(mw_player_cmd(0xc0000007u, 7000, w(&again)), 0) << "both payloads were given back";
    EXPECT_EQ(mw_player_cmd(0xc0000209u, 1, 0), 0) << "display state idle";
  });
}

TEST_F(PlayerPipes, KeepTheirFormatsAndFindTheOneForAFile) {
  run([] {
    std::int32_t id0 = -1, id = -1;
    mw_format_cmd(MW_FMT_REGISTER, w(&kJpg), w(&id0));
    mw_format_cmd(MW_FMT_REGISTER, w(&kJpg), w(&id));
    start_players();
    // The photo player answers 1 for a format it keeps.
    EXPECT_EQ(mw_player_cmd(0xc0000219u, 1, 0), 1);
    EXPECT_EQ(mw_player_cmd(0xc0000219u, 1, id), 1);
    std::int32_t got[8] = {};
    ASSERT_EQ(plyr_pending_formats(1, got, 8), 2);
    EXPECT_EQ(got[1], id);
    EXPECT_EQ(plyr_pending_formats(2, got, 8), 0);
    EXPECT_EQ(plyr_pending_formats(7, got, 8), -1);
    const mw_format_ops* fmt = nullptr;
    VP_INT req[2] = {w(u"D:\\DCIM\\A.JPG"), w(&fmt)};
    EXPECT_EQ(mw_player_cmd(0xc000021bu, 1, w(req)), 1);
    EXPECT_EQ(fmt, &kJpg);
    req[0] = w(u"D:\\DCIM\\A.MP4");
    EXPECT_EQ(mw_player_cmd(0xc000021bu, 1, w(req)), 0);
    EXPECT_EQ(fmt, nullptr);
    // Both players refuse a memory limit that leaves their buffers nothing.
    std::uint32_t iav[3] = {};
    EXPECT_EQ(mw_player_cmd(0xc000021cu, 1, w(iav)), -1);
    EXPECT_EQ(mw_player_cmd(0xc000021cu, 0, w(iav)), -1);
  });
}

}  // namespace
