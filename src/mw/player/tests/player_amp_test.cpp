// The AMP playback calls as the players see them: which busy player gets
// which code for each operation, the handshake that holds the flow-control
// task until the answer is read, zoom packing, fades, the current time,
// and opens that are refused before anything reaches a player.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "mw/amp.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/player.h"
#include "mw/registry.h"
#include "mw_fixture.h"

namespace {

// Drives the AMP playback calls against four probe players and compares what reaches them with
// expected lists. start() registers the probe table and creates the players; an AMP call then
// arrives at p_func or, as a posted message, at p_state on the flow-control task, and both write a
// line into the shared g. take() lets that task run, then hands over and empties the list, so a
// test calls it after a step to see that step alone. The states in g decide which players count as
// busy and must be set before the call.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Four probe players: states set by the test, every message and function
// noted with its player; 0xc0000201 releases the task and answers `answer`.
struct Probe {
  std::vector<std::string> seen;
  std::array<int, 4> state{};
  int answer = 0;
  int check = 0;  // answer of the zoom check 0xc0000202
  int time = 0;   // answer of 0xc0000205
  std::vector<std::uint32_t> record;   // words of the last pool payload
  std::vector<std::uint32_t> checked;  // the last zoom check's request
};
Probe g;

std::string note(int player, std::uint32_t cmd, VP_INT arg) {
  char b[64];
  std::snprintf(b, sizeof b, "%d %x %lx", player, cmd, static_cast<unsigned long>(arg));
  return b;
}
int p_init(int player) { return player; }
int p_zero(int) { return 0; }
int p_param(std::uint32_t, VP_INT, int) { return -1; }
int p_func(std::uint32_t cmd, VP_INT arg, int h) {
  // Answered without a note, since this query is asked just to find the busy players and would
  // clutter the expected lists.
  if (cmd == 0xc0000208u) return g.state[static_cast<std::size_t>(h)];
  // The zoom check's argument is an address that can differ from run to run, so 0 is noted in its
  // place.
  g.seen.push_back(note(h, cmd, cmd == 0xc0000202u ? 0 : arg));
  switch (cmd) {
    // Frees stmgr, which sleeps on this bit after a code with bit 17; the note is already written,
    // so it stands ahead of the next message's.
    case 0xc0000201u: plyr_set_flag(PLYR_EV_RELEASE); return g.answer;
    case 0xc0000202u: {
      const auto* v = reinterpret_cast<const VP_INT*>(arg);
      g.checked = {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]), static_cast<std::uint32_t>(v[2])};
      return g.check;
    }
    case 0xc0000205u: return g.time + h;
    default: return 0;
  }
}
int p_none() { return -1; }
int p_state(std::uint32_t cmd, VP_INT arg, int h) {
  // Strips the handshake bits: 0xc001042f compares as 0xc000042f.
  const std::uint32_t base = cmd & ~0x30000u;
  if (base == 0xc0000420u || base == 0xc000042fu || base == 0xc0000430u) {
    const auto* r = reinterpret_cast<const std::uint32_t*>(arg);
    g.record = {r[0], r[1]};
    // The receiver gives the pool block back, after the two words are copied; otherwise repeated
    // posts would drain the pool.
    plyr_mpl_rel(reinterpret_cast<void*>(arg));
    arg = 0;
  }
  if (h == 2) {
    // The sound player answers through the word the sender points at.
    auto* word = reinterpret_cast<std::int32_t*>(arg);
    if (base == 0xc000042bu) *word = 33;
    if ((cmd & 0xffffu) == 0) *word = 44;
    arg = 0;
  }
  g.seen.push_back(note(h, cmd, arg));
  return 0;
}
int p_demux(std::uint32_t, VP_INT, int) { return 0; }
const plyr_pipe_ops kProbe{p_init, p_zero, p_zero, p_param, p_param, p_func, p_none, p_state, p_demux};

class PlayerAmp : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    g = Probe{};
    mw_pending_reset_all();
  }
  // Players 0-3 (video, photo, sound, thumbnail) of the probe type.
  static void start() {
    // A failed ASSERT leaves start() but not the test that called it.
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    std::int32_t type = -1;
    ASSERT_EQ(mw_player_cmd(0xc0000006u, w(&kProbe), w(&type)), 0);
    for (int i = 0; i < 4; ++i) {
      std::int32_t p = -1;
      // The number handed out must equal i, because the amp_ids below and the player numbers in
      // the expected lists rely on it.
      ASSERT_EQ(mw_player_cmd(0xc0000001u, type, w(&p)), i);
    }
    amp_ids.player_video = 0;
    amp_ids.player_photo = 1;
    amp_ids.player_sound = 2;
    amp_ids.player_thumb = 3;
  }
  static std::vector<std::string> take() {
    // The pause lets the flow-control task work off its queue before the list is taken.
    dly_tsk(2);
    std::vector<std::string> s;
    s.swap(g.seen);
    return s;
  }
};

TEST_F(PlayerAmp, EachOperationReachesEveryBusyPlayerWithItsCode) {
  run([] {
    start();
    struct Row {
      const char* name;
      std::array<int, 4> state;
      std::uint32_t op;
      VP_INT param;
      std::vector<std::string> want;
      int result;
    };
    // The video rows send their code with bits 16 and 17 added, 0xc0000419 becoming 0xc0030419,
    // and then 0xc0000201, whose answer is the result. The photo, thumbnail and sound messages add
    // bit 16 alone and need no release. Arguments read in hex: 5000 is 1388, 700 is 2bc.
    const Row rows[] = {
        {"nothing busy", {0, 0, 0, 0}, 304, 0, {}, 0},
        {"play: 1x whatever the parameter", {7, 0, 0, 0}, 301, 0x400, {"0 c0030419 100", "0 c0000201 0"}, 5},
        {"step", {7, 0, 0, 0}, 303, 1, {"0 c003041c 1", "0 c0000201 0"}, 5},
        {"stop", {7, 0, 0, 0}, 304, 0, {"0 c003041d 0", "0 c0000201 0"}, 5},
        {"forward", {7, 0, 0, 0}, 310, 0x200, {"0 c0030419 200", "0 c0000201 0"}, 5},
        {"backward", {7, 0, 0, 0}, 311, 0x400, {"0 c003041a 400", "0 c0000201 0"}, 5},
        {"jump", {7, 0, 0, 0}, 320, 5000, {"0 c003041e 1388", "0 c0000201 0"}, 5},
        {"item", {7, 0, 0, 0}, 322, 2, {"0 c003041f 2", "0 c0000201 0"}, 5},
        {"no number: the bare bits", {7, 0, 0, 0}, 302, 9, {"0 30000 9", "0 c0000201 0"}, 5},
        {"photo closed on stop 0", {0, 7, 0, 0}, 304, 0, {"1 c0010433 0"}, 0},
        {"photo kept on stop 1", {0, 7, 0, 0}, 304, 1, {}, 0},
        {"thumbnail stop", {0, 0, 0, 8}, 304, 0, {"3 c0010435 0"}, 0},
        {"thumbnail position", {0, 0, 0, 8}, 320, 700, {"3 c0010436 2bc"}, 0},
        {"sound stop answers its word", {0, 0, 7, 0}, 304, 0, {"2 c001042b 0"}, 33},
        {"sound other: bare bit 16", {0, 0, 7, 0}, 303, 0, {"2 10000 0"}, 44},
        {"pause of sound and video", {7, 0, 7, 0}, 312, 0, {"2 c001042a 0", "0 c003041b 0", "0 c0000201 0"}, 5},
    };
    g.answer = 5;
    for (const Row& r : rows) {
      g.state = r.state;
      EXPECT_EQ(AMP_play_ctrl(r.op, r.param), r.result) << r.name;
      EXPECT_EQ(take(), r.want) << r.name;
    }
  });
}

TEST_F(PlayerAmp, TheTaskWaitsForTheAnswerBeforeTheNextMessage) {
  run([] {
    start();
    g.state = {7, 0, 0, 0};
    // A message held by bits 16 and 17 without its 0xc0000201: the next one
    // waits behind it until the operation's answer is read.
    EXPECT_EQ(mw_player_cmd(0xc0030419u, 0, 0x100), 0);
    // This code has neither handshake bit; it waits because the task is still asleep on
    // PLYR_EV_RELEASE.
    ASSERT_EQ(plyr_post_msg(0xc000041bu, 0, 7), 0);
    EXPECT_EQ(take(), std::vector<std::string>{"0 c0030419 100"});
    EXPECT_EQ(mw_player_cmd(0xc0000201u, 0, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"0 c0000201 0", "0 c000041b 7"}));
  });
}

TEST_F(PlayerAmp, ZoomRoundsUpToFourAndPostsOnlyAfterAPassedCheck) {
  run([] {
    start();
    g.state = {7, 7, 0, 0};
    // 5 and 6 both round up to 8, the next multiple of 4; the factor 0x180 passes unchanged.
    EXPECT_EQ(AMP_play_zoom(5, 6, 0x180), 0);
    const std::vector<std::string> seen = take();
    // The video's post is not waited for: each player's order is kept.
    std::vector<std::string> of[2];
    for (const std::string& s : seen) of[s[0] - '0'].push_back(s);
    EXPECT_EQ(of[0], (std::vector<std::string>{"0 c0000202 0", "0 c0000200 0", "0 c0000420 0"}));
    EXPECT_EQ(of[1], (std::vector<std::string>{"1 c0000202 0", "1 c0000200 0", "1 c001042f 0"}));
    EXPECT_EQ(g.checked, (std::vector<std::uint32_t>{8u, 8u, 0x180u}));
    EXPECT_EQ(g.record, (std::vector<std::uint32_t>{0x00080008u, 0x180u})) << "x 8 << 16 | y 8, factor";
    // A refused check: nothing posted, its answer returned.
    g.check = -1;
    g.state = {7, 0, 0, 0};
    EXPECT_EQ(AMP_play_zoom(0, 0, 0x100), -1);
    EXPECT_EQ(take(), std::vector<std::string>{"0 c0000202 0"});
    g.state = {};
    // g.check is still -1, so the 0 shows that with no player busy the check is not even asked.
    EXPECT_EQ(AMP_play_zoom(0, 0, 0x100), 0);
    EXPECT_TRUE(take().empty());
  });
}

TEST_F(PlayerAmp, FadeRotationAndTimeGoToTheirPlayers) {
  run([] {
    start();
    // No player is busy here, so the fade reaches the photo player even while idle; a pair of -1
    // goes out as 0xc0000431 without a payload block.
    EXPECT_EQ(AMP_play_photo_fade(-1, -1), 0);
    EXPECT_EQ(take(), std::vector<std::string>{"1 c0000431 0"});
    EXPECT_EQ(AMP_play_photo_fade(8, 500), 0);
    EXPECT_EQ(take(), std::vector<std::string>{"1 c0000430 0"});
    EXPECT_EQ(g.record, (std::vector<std::uint32_t>{8u, 500u}));
    g.state = {0, 7, 0, 0};
    EXPECT_EQ(AMP_play_photo_cmd_432(3), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"1 c0000200 0", "1 c0000432 3"}));
    // The time: the sound player first, else the video, else 0.
    g.time = 1000;
    g.state = {7, 0, 7, 0};
    // p_func adds the handle to g.time, so 1002 can come from the sound player alone.
    EXPECT_EQ(AMP_play_get_cur_time(), 1002);
    g.state = {7, 0, 0, 0};
    EXPECT_EQ(AMP_play_get_cur_time(), 1000);
    g.state = {};
    EXPECT_EQ(AMP_play_get_cur_time(), 0);
    take();
  });
}

TEST_F(PlayerAmp, AnEmptyMessagePoolFailsFadeAndZoomWithNothingPosted) {
  run([] {
    start();
    std::vector<void*> held;
    while (void* p = plyr_mpl_get(64)) held.push_back(p);
    // Were no block held, the failures below would not come from an empty pool.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(AMP_play_photo_fade(8, 500), -1);
    g.state = {7, 0, 0, 0};
    EXPECT_EQ(AMP_play_zoom(0, 0, 0x100), -1);
    EXPECT_EQ(take(), (std::vector<std::string>{"0 c0000202 0", "0 c0000200 0"})) << "only the synchronous check";
    // Once the blocks are back the same fade passes, so the refusal came from the pool.
    for (void* p : held) plyr_mpl_rel(p);
    EXPECT_EQ(AMP_play_photo_fade(8, 500), 0);
    EXPECT_EQ(take(), std::vector<std::string>{"1 c0000430 0"});
  });
}

TEST_F(PlayerAmp, RefusedOpensSendThePlayersNothing) {
  run([] {
    start();
    g.state = {7, 7, 7, 0};
    std::u16string at_limit = u"D:\\";
    // Three characters of drive and 61 letters make 64; the shorter path keeps 59 of them and adds
    // the four of .MP4.
    at_limit.resize(64, u'A');
    std::u16string below = at_limit.substr(0, 59) + u".MP4";
    ASSERT_EQ(below.size(), 63u);
    const struct {
      const char* name;
      std::u16string path;
      const char* message;
    } rows[] = {
        {"ROM drive", u"ROMFS:\\LOGO.JPG", "AMP_play_open() cannot support ROMF"},
        {"rom drive", u"romfs:\\a.mp4", "AMP_play_open() cannot support ROMF"},
        {"64 characters", at_limit, "AMP_play_open(): name too long"},
        {"no kind", u"D:\\A.TXT", nullptr},
        {"63 characters, no such file", below, nullptr},
    };
    for (const auto& r : rows) {
      // Cleared for each row, so a message logged by an earlier row cannot satisfy the check.
      fake::s().log.clear();
      EXPECT_EQ(AMP_play_open(r.path.c_str(), 2), -1) << r.name;
      for (const std::string& s : take()) {
        EXPECT_NE(s.find("c000021b"), std::string::npos) << r.name << ": only format queries, got " << s;
      }
      if (r.message != nullptr) {
        EXPECT_TRUE(fake::logged(r.message)) << r.name;
      }
    }
    EXPECT_EQ(AMP_play_open(nullptr, 2), -1);
    EXPECT_EQ(AMP_play_set_open_option(3), 0);
  });
}

}  // namespace
