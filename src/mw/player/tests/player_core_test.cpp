// The player core, its tasks and event flag: registration, routing of each
// command kind, the transition and message handshakes, the message pool,
// the demux routing and the video-output notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp_double.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/player.h"
#include "mw_fixture.h"

namespace {

// Drives the player core through its single command entry, mw_player_cmd, inside the simulated
// kernel that run() sets up. Pointers travel as VP_INT, which w() produces. Most tests register
// kProbe, a pipe type whose slots write what they receive into the global g_probe, so a test can
// compare the order and arguments of calls with what it sent. Others use the four real pipe types,
// or the flag, pool and DSP helpers directly. Work posted to a task appears only once that task
// has run, hence the short dly_tsk calls before many checks.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Joins the two halves of the kernel's system time into one 64-bit count, so that differences
// between two readings do not break when the low 32 bits wrap.
std::uint64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return (static_cast<std::uint64_t>(t.utime) << 32) | t.ltime;
}

// A pipe type the test controls: it notes what reaches each slot.
struct Probe {
  std::vector<std::string> seen;
  int state = 0;
  int enable_result = 0;
  // Lets a test make a transition end in a state that does not belong to its code, which is how
  // the core's check of the result is reached.
  int stm_state = -1;  // state an stm call leaves (-1: from the code)
};
Probe g_probe;

// Prints the code in hex without a prefix and the argument in decimal, so command 0xc0000102 with
// argument 5 becomes "stm c0000102 5". The expected strings in the tests rely on exactly this
// form.
std::string note(const char* what, std::uint32_t cmd, VP_INT arg) {
  char b[64];
  std::snprintf(b, sizeof b, "%s %x %ld", what, cmd, static_cast<long>(arg));
  return b;
}
int p_init(int) { return 0; }
// A non-zero enable_result makes the creation of a player fail after its slot was chosen.
int p_enable(int) { return g_probe.enable_result; }
int p_zero(int) { return 0; }
int p_param(std::uint32_t, VP_INT, int) { return -1; }
int p_func(std::uint32_t cmd, VP_INT arg, int) {
  // The state query returns before the note is taken, so the core may ask for the state at any
  // time without disturbing the expected lists.
  if (cmd == 0xc0000208u) return g_probe.state;
  // Stands for a pipeline that lets go of a held message: the release bit frees the player task
  // waiting on it.
  if (cmd == 0xc0000201u) plyr_set_flag(PLYR_EV_RELEASE);
  g_probe.seen.push_back(note("func", cmd, arg));
  return 0;
}
int p_none() { return -1; }
int p_state(std::uint32_t cmd, VP_INT arg, int) {
  g_probe.seen.push_back(note("stm", cmd, arg));
  // Only codes with bit 8 change the state. 0xc0000101 leaves 8, 0xc0000100 leaves 0 and other
  // transitions 7, while a message such as 0xc0000415 has the bit clear and leaves the state
  // alone.
  if (cmd & 0x100u) {
    g_probe.state = cmd == 0xc0000100u ? 0 : (cmd == 0xc0000101u ? 8 : 7);
    if (g_probe.stm_state >= 0) g_probe.state = g_probe.stm_state;
  }
  return 0;
}
int p_demux(std::uint32_t cmd, VP_INT arg, int) {
  g_probe.seen.push_back(note("demux", cmd, arg));
  // Sets the completion bit after the note, so a caller woken by it finds the note already in the
  // list.
  if (cmd == 0xc0000807u) plyr_set_flag(PLYR_EV_DEMUX_DONE);
  return 0;
}
// The core keeps the address of a registered type rather than a copy, so the table has to outlive
// every test that registers it.
const plyr_pipe_ops kProbe{p_init, p_enable, p_zero, p_param, p_param, p_func, p_none, p_state, p_demux};

class PlayerCore : public mwtest::MwTest {
 protected:
  // g_probe is global, so without the reset the notes and forced results of one test would show up
  // in the next.
  void SetUp() override {
    MwTest::SetUp();
    g_probe = Probe{};
    mw_pending_reset_all();
  }
  // The core started, the probe registered and one player of it created.
  static void start_probe() {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    std::int32_t type = -1, player = -1;
    ASSERT_EQ(mw_player_cmd(0xc0000006u, w(&kProbe), w(&type)), 0);
    ASSERT_EQ(mw_player_cmd(0xc0000001u, type, w(&player)), 0);
    ASSERT_EQ(player, 0);
  }
};

TEST_F(PlayerCore, UnregisteredEntryNamesEachCommandGroup) {
  struct Row {
    std::uint32_t cmd;
    const char* msg;
  };
  const Row rows[] = {{0xc0000001u, "No player was registered."}, {0xc0000002u, "No player was registered."},
                      {0xc0000005u, "No player was registered."}, {0xc0000006u, "No player was registered."},
                      {0xc0000007u, "No player was registered."}, {0xc0000003u, "No player registered"},
                      {0xc0000004u, "No player registered"},      {0xc0000419u, "No player was registered"}};
  for (const Row& r : rows) {
    // Clearing per row makes the size check below mean exactly one message for this command.
    fake::s().log.clear();
    EXPECT_EQ(mw_player_cmd(r.cmd, 0, 0), -1) << std::hex << r.cmd;
    ASSERT_EQ(fake::s().log.size(), 1u) << std::hex << r.cmd;
    EXPECT_NE(fake::s().log[0].find(r.msg), std::string::npos) << fake::s().log[0];
    // The dotted message is not the undotted one's prefix match by accident.
    const bool dotted = std::string(r.msg).back() == '.';
    // Searching for the undotted text would also match the dotted one. This comparison is what
    // tells the answer to 0xc0000419 from that to 0xc0000001.
    EXPECT_EQ(fake::s().log[0].find("registered.") != std::string::npos, dotted) << std::hex << r.cmd;
  }
}

TEST_F(PlayerCore, StartsTwoTasksAndFourPlayersOfTheFourTypes) {
  run([] {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    EXPECT_EQ(mw_registry.player, &plyr_core_ops);
    // A second start is refused, and the registry still serves the first one in the steps that
    // follow.
    EXPECT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), -1);
    EXPECT_TRUE(fake::logged("mw_player_init: Already initialized"));
    EXPECT_TRUE(fake::logged("Player state transition manager ready"));
    const plyr_pipe_ops* types[4] = {&plyr_video_pipe, &plyr_photo_pipe, &plyr_sound_pipe, &plyr_thumb_pipe};
    for (int i = 0; i < 4; ++i) {
      std::int32_t id = -1;
      // The new type's id comes back twice, as the result and through the pointer, and ids are
      // given out from 0 in order of registration.
      EXPECT_EQ(mw_player_cmd(0xc0000006u, w(types[i]), w(&id)), i);
      EXPECT_EQ(id, i);
    }
    // A fifth type and a type or player outside 0-3 are refused.
    std::int32_t id = -1;
    EXPECT_EQ(mw_player_cmd(0xc0000006u, w(&kProbe), w(&id)), -1);
    EXPECT_TRUE(fake::logged("max pipe type num exercising"));
    EXPECT_EQ(mw_player_cmd(0xc0000006u, 0, w(&id)), -1);
    // -1 catches a check that tests only the upper bound, 4 is the first id past the table, and
    // 0x7fffffff is the largest positive 32-bit value.
    for (VP_INT bad : {VP_INT{-1}, VP_INT{4}, VP_INT{0x7fffffff}}) {
      EXPECT_EQ(mw_player_cmd(0xc0000001u, bad, w(&id)), -1);
      EXPECT_EQ(mw_player_cmd(0xc0000208u, bad, 0), -1);
      EXPECT_EQ(mw_player_cmd(0xc0000102u, bad, 0), -1);
    }
    EXPECT_TRUE(fake::logged("mw_plyr_create(): pipe type not registered."));
    for (int i = 0; i < 4; ++i) {
      std::int32_t p = -1;
      EXPECT_EQ(mw_player_cmd(0xc0000001u, i, w(&p)), i);
      EXPECT_EQ(p, i);
    }
    std::int32_t p = -1;
    // Type 0 is valid here, so the refusal comes from the player table, which is full after four.
    EXPECT_EQ(mw_player_cmd(0xc0000001u, 0, w(&p)), -1);
    EXPECT_TRUE(fake::logged("max player num exercising"));
    // The tasks: names and priorities.
    for (auto [name, pri] : {std::pair{"Player FLOW CTRL Manager", 72}, std::pair{"Player DeMux Manager", 73}}) {
      bool found = false;
      // Tasks are found by name because their ids depend on what else was created before; the
      // priority is then read from the kernel itself.
      for (ID t = 1; t <= 96; ++t) {
        if (std::string(task_get_name(t)) != name) continue;
        T_RTSK r{};
        ASSERT_EQ(ref_tsk(t, &r), E_OK);
        EXPECT_EQ(r.tskpri, pri) << name;
        found = true;
      }
      EXPECT_TRUE(found) << name;
    }
    // Every player starts idle; 0xc0000005 is never supported.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mw_player_cmd(0xc0000208u, i, 0), 0);
    EXPECT_EQ(mw_player_cmd(0xc0000005u, 0, 0), -1);
  });
}

TEST_F(PlayerCore, AFailedEnableGivesThePlayerSlotBack) {
  run([] {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    std::int32_t type = -1, player = -1;
    ASSERT_EQ(mw_player_cmd(0xc0000006u, w(&kProbe), w(&type)), 0);
    g_probe.enable_result = -7;
    // The pipe's own error code is handed on unchanged, and the out value stays at -1.
    EXPECT_EQ(mw_player_cmd(0xc0000001u, type, w(&player)), -7);
    EXPECT_TRUE(fake::logged("mw_plyr_create(): cannot enable pipe"));
    EXPECT_EQ(player, -1);
    g_probe.enable_result = 0;
    // Getting id 0 again shows that the failed attempt did not use up the first slot.
    EXPECT_EQ(mw_player_cmd(0xc0000001u, type, w(&player)), 0);
    EXPECT_EQ(player, 0);
  });
}

TEST_F(PlayerCore, TransitionsWaitOnlyWithBit31AndCheckTheState) {
  run([] {
    start_probe();
    // Without bit 31 the sender goes on before the task ran the stm.
    EXPECT_EQ(mw_player_cmd(0xc0000102u, 0, 5), 0);
    EXPECT_TRUE(g_probe.seen.empty());
    dly_tsk(1);
    ASSERT_EQ(g_probe.seen.size(), 1u);
    EXPECT_EQ(g_probe.seen[0], "stm c0000102 5");
    struct Row {
      std::uint32_t cmd;
      int left;  // state the stm leaves
      int result;
    };
    // Each row forces the state left by the stm. 0xc0000101 succeeds with 8 and fails with 7,
    // 0xc0000103 succeeds with 7, and 0xc0000100 succeeds with 0 but fails with 7. 0xc0000110 is
    // accepted with state 0.
    const Row rows[] = {{0xc0000101u, 8, 0}, {0xc0000101u, 7, -1}, {0xc0000103u, 7, 0}, {0xc0000104u, 0, -1},
                        {0xc0000100u, 0, 0}, {0xc0000100u, 7, -1}, {0xc0000110u, 0, 0}};
    for (const Row& r : rows) {
      g_probe.seen.clear();
      g_probe.stm_state = r.left;
      // Bit 31 of the argument asks for the wait. No delay follows the call, so the note counted
      // below can be there only if the sender was held until the stm had run.
      EXPECT_EQ(mw_player_cmd(r.cmd, 0, static_cast<VP_INT>(0x80000000u)), r.result) << std::hex << r.cmd;
      // The answer came after the stm returned.
      EXPECT_EQ(g_probe.seen.size(), 1u);
    }
  });
}

TEST_F(PlayerCore, MessagesWithBits16And17HoldTheTaskUntilReleased) {
  run([] {
    start_probe();
    // Bit 16: the sender waits for the stm.
    EXPECT_EQ(mw_player_cmd(0xc0010415u, 0, 1), 0);
    ASSERT_EQ(g_probe.seen.size(), 1u);
    // Bits 16 and 17: the task waits for 0xc0000201 before the next message.
    EXPECT_EQ(mw_player_cmd(0xc0030419u, 0, 2), 0);
    EXPECT_EQ(mw_player_cmd(0xc000041bu, 0, 3), 0);
    dly_tsk(50);
    ASSERT_EQ(g_probe.seen.size(), 2u) << "the message behind waits";
    EXPECT_EQ(mw_player_cmd(0xc0000201u, 0, 0), 0);
    dly_tsk(1);
    // Two notes are new: index 2 is the func call for 0xc0000201, and index 3 the message that had
    // been waiting behind the release.
    ASSERT_EQ(g_probe.seen.size(), 4u);
    EXPECT_EQ(g_probe.seen[3], "stm c000041b 3");
    // A message for a player without a type is dropped by the task.
    EXPECT_EQ(plyr_post_msg(0xc0000419u, 2, 0), 0);
    dly_tsk(1);
    EXPECT_TRUE(fake::logged("plyr id 2 pipe_type is -1"));
  });
}

TEST_F(PlayerCore, DemuxQueueRoutesByTheCodesTopBits) {
  run([] {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    std::int32_t type = -1, p = -1;
    ASSERT_EQ(mw_player_cmd(0xc0000006u, w(&kProbe), w(&type)), 0);
    ASSERT_EQ(mw_player_cmd(0xc0000001u, type, w(&p)), 0);
    // A second player of the same type makes a broadcast visible: a code sent to every player
    // gives two notes, a code for one player gives one.
    ASSERT_EQ(mw_player_cmd(0xc0000001u, type, w(&p)), 1);
    struct Row {
      std::uint32_t code;
      VP_INT w1, w2;
      std::vector<std::string> want;
    };
    // With words 9 and 4, 0x50000001 reaches both players with the first word, and 0xc0000806
    // reaches both with 0. 0xc0000807 with words 1 and 6 gives a single call carrying the second
    // word.
    const Row rows[] = {
        {0x50000001u, 9, 4, {"demux 50000001 9", "demux 50000001 9"}},
        {0xc0000806u, 9, 4, {"demux c0000806 0", "demux c0000806 0"}},
        {0xc0000807u, 1, 6, {"demux c0000807 6"}},
    };
    for (const Row& r : rows) {
      g_probe.seen.clear();
      ASSERT_EQ(plyr_post_demux_msg(r.code, r.w1, r.w2), 0);
      dly_tsk(1);
      EXPECT_EQ(g_probe.seen, r.want) << std::hex << r.code;
    }
    // A completion signalled before the request does not count.
    plyr_set_flag(PLYR_EV_DEMUX_DONE);
    g_probe.seen.clear();
    plyr_post_demux_msg(0xc0000807u, 0, 0);
    // Clears the stale bit and then waits for the one p_demux sets. Had the old bit ended the
    // wait, the list would still be empty here.
    plyr_clear_wait_flag(PLYR_EV_DEMUX_DONE);
    EXPECT_EQ(g_probe.seen.size(), 1u) << "returned only after the pass";
    // 0xc0000434 ends the demux task after routing it.
    plyr_post_demux_msg(0xc0000434u, 0, 0);
    // Nobody is left to take this message, so the last note remains that of 0xc0000434 even after
    // the delay.
    plyr_post_demux_msg(0xc0000807u, 0, 0);
    dly_tsk(5);
    EXPECT_EQ(g_probe.seen.back(), "demux c0000434 0");
  });
}

TEST_F(PlayerCore, ALockBitGoesToOneOfTwoWaiters) {
  run([] {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    // The task body is a lambda without captures, as a task entry must be a plain function
    // pointer, so the counter has to be static and is set back by hand.
    static int taken;
    taken = 0;
    for (int i = 0; i < 2; ++i) {
      T_CTSK ct{TA_HLNG | TA_ACT, 0,
                [](VP_INT) {
                  plyr_wait_flag(0x8000u);
                  ++taken;
                },
                20, 0x1000, nullptr};
      ASSERT_GT(acre_tsk(&ct), 0);
    }
    // Both tasks must already be waiting when the bit is set, or the test would not show that one
    // set wakes just one of them.
    dly_tsk(1);
    plyr_set_flag(0x8000u);
    dly_tsk(5);
    EXPECT_EQ(taken, 1);
    plyr_set_flag(0x8000u);
    dly_tsk(5);
    EXPECT_EQ(taken, 2);
  });
}

TEST_F(PlayerCore, MessagePoolRetriesAboutOneSecondThenFails) {
  run([] {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    void* big = nullptr;
    // Takes most of the pool, so that the 1024 bytes asked for next cannot fit until this block is
    // returned.
    ASSERT_EQ(mw_player_cmd(0xc0000007u, 8000, w(&big)), 0);
    ASSERT_NE(big, nullptr);
    const std::uint64_t t0 = now_ms();
    // Starts as a non-null pointer so the check for nullptr proves that a failed request writes
    // the out value.
    void* more = &big;
    EXPECT_EQ(mw_player_cmd(0xc0000007u, 1024, w(&more)), -1);
    const std::uint64_t t1 = now_ms();
    EXPECT_EQ(more, nullptr);
    EXPECT_TRUE(fake::logged("mw_plyr_mpl_hdlr: Cannot get mpl!!"));
    EXPECT_GE(t1 - t0, 980u);
    EXPECT_LE(t1 - t0, 1100u);
    EXPECT_EQ(plyr_mpl_rel(big), 0);
    EXPECT_NE(plyr_mpl_get(1024), nullptr);
  });
}

TEST_F(PlayerCore, SynchronousCodesFollowEachTypesList) {
  run([] {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    const plyr_pipe_ops* types[4] = {&plyr_video_pipe, &plyr_photo_pipe, &plyr_sound_pipe, &plyr_thumb_pipe};
    for (int i = 0; i < 4; ++i) {
      std::int32_t id = -1;
      mw_player_cmd(0xc0000006u, w(types[i]), w(&id));
      mw_player_cmd(0xc0000001u, i, w(&id));
    }
    struct Row {
      int player;
      std::uint32_t cmd;
      int result;
      bool unknown_msg;
    };
    // 0xc0000204 is the photo's own; 0xc000020b the sound's.
    const Row rows[] = {{0, 0xc0000204u, -1, false}, {1, 0xc0000204u, 0, false}, {2, 0xc0000204u, 0, false},
                        {3, 0xc0000204u, 0, true},   {0, 0xc000020bu, -1, false}, {2, 0xc000020bu, 0, false},
                        {0, 0xc0000208u, 0, false},  {3, 0xc000022bu, 0, true}};
    for (const Row& r : rows) {
      // The thumbnail type answers 0 even for a code it does not know, so only the log separates
      // the two cases, and it must hold nothing from earlier rows.
      fake::s().log.clear();
      EXPECT_EQ(mw_player_cmd(r.cmd, r.player, 0), r.result) << r.player << " " << std::hex << r.cmd;
      EXPECT_EQ(fake::logged("mw_plyr_thumb_func(): Unknow cmd"), r.unknown_msg) << r.player << std::hex << r.cmd;
    }
    // Parameters: the video stores and answers -1; the thumbnail view keeps
    // its two; photo and sound refuse.
    std::uint32_t rec[3] = {0, 0, 0x1234};
    EXPECT_EQ(mw_player_cmd(0xc0000004u, 0xc0008102u, w(rec)), -1);
    auto* vctx = static_cast<plyr_pipe_ctx*>(plyr_pipe_context(&plyr_video_pipe, 0));
    ASSERT_NE(vctx, nullptr);
    EXPECT_EQ(vctx->param_8102, 0x1234u);
    rec[2] = 0x1ff;
    EXPECT_EQ(mw_player_cmd(0xc0000004u, 0xc0008101u, w(rec)), -1);
    // 0x1ff is kept as 0xff: this parameter holds no more than eight bits, while 0xc0008102 kept
    // all of 0x1234.
    EXPECT_EQ(vctx->param_8101, 0xffu);
    std::uint32_t trec[3] = {3, 3, 77};
    EXPECT_EQ(mw_player_cmd(0xc0000004u, 0xc0008105u, w(trec)), 0);
    std::uint32_t got = 0;
    const VP_INT out = w(&got);
    // The record's value word is 32 bits: the get's out pointer does not
    // fit on this host, so the pipe type's get is called directly.
    int handle = -1;
    // Turns the player id into its type and the handle within that type. The slots of the type
    // take the handle, not the player id.
    const plyr_pipe_ops* t = plyr_player_type(3, &handle);
    ASSERT_EQ(t, &plyr_thumb_pipe);
    EXPECT_EQ(t->get(0xc0008105u, out, handle), 0);
    EXPECT_EQ(got, 77u);
    std::uint32_t prec[3] = {1, 1, 5};
    EXPECT_EQ(mw_player_cmd(0xc0000004u, 0xc0008105u, w(prec)), -1);
    std::uint32_t none[3] = {9, 9, 5};
    EXPECT_EQ(mw_player_cmd(0xc0000004u, 0xc0008105u, w(none)), -1);
    EXPECT_TRUE(fake::logged("mw_plyr_set(): type is -1"));
    // Release: only an idle player.
    EXPECT_EQ(mw_player_cmd(0xc0000103u, 1, static_cast<VP_INT>(0x80080000u)), 0);
    EXPECT_EQ(mw_player_cmd(0xc0000002u, 1, 0), -1);
    EXPECT_TRUE(fake::logged("mw_plyr_release(): target does not IDLE, cannot release."));
    EXPECT_EQ(mw_player_cmd(0xc0000002u, 2, 0), 0);
  });
}

TEST_F(PlayerCore, OutputChangeWithoutPlaybackOnlyTakesAndGivesTheLock) {
  run([] {
    start_probe();
    // A busy state is set from the start, so the silence in the first half is due to playback
    // being off and not to an idle player.
    g_probe.state = 7;
    FLGPTN f = 0;
    ASSERT_EQ(pol_flg(plyr_event_flag(), PLYR_EV_VOUT, TWF_ANDW, &f), E_TMOUT) << "no pipeline gave it yet";
    plyr_set_flag(PLYR_EV_VOUT);
    plyr_vout_pre_change(0);
    EXPECT_EQ(pol_flg(plyr_event_flag(), PLYR_EV_VOUT, TWF_ANDW, &f), E_TMOUT) << "held over the change";
    plyr_vout_post_change(0);
    EXPECT_EQ(pol_flg(plyr_event_flag(), PLYR_EV_VOUT, TWF_ANDW, &f), E_OK);
    plyr_layer_pre_change(0);
    plyr_layer_post_change(0);
    // Gives the player task time to run, so that a wrongly posted message would be seen by the
    // check below.
    dly_tsk(1);
    EXPECT_TRUE(g_probe.seen.empty());
    // With playback on, a busy player hears of both.
    dsp_pending().mode = DECODE_MODE;
    dsp_pending().decode_state = 0;
    plyr_dsp_enter();
    plyr_vout_pre_change(1);
    plyr_vout_post_change(1);
    plyr_layer_pre_change(1);
    plyr_layer_post_change(1);
    dly_tsk(1);
    // The output notices arrive as func calls with argument 0, the layer notices as stm messages
    // that carry the layer number 1 and need the delay above.
    EXPECT_EQ(g_probe.seen, (std::vector<std::string>{"func c000021e 0", "func c000021d 0", "stm c000040e 1",
                                                      "stm c0000410 1"}));
    plyr_dsp_leave();
  });
}

TEST_F(PlayerCore, DspWaitsGiveUpAfterFiveSeconds) {
  run([] {
    ASSERT_EQ(mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0), 0);
    dsp_pending().mode = DECODE_MODE;
    dsp_pending().decode_state = 1;  // decoding
    const std::uint64_t t0 = now_ms();
    // The result is 0 on a timeout too, so only the log and the elapsed time show that the wait
    // gave up.
    EXPECT_EQ(plyr_wait_dsp_idle(), 0);
    const std::uint64_t t1 = now_ms();
    EXPECT_TRUE(fake::logged("PLYR_API: Cannot wait dsp idle!!"));
    EXPECT_GE(t1 - t0, 5000u);
    dsp_pending().decode_state = 2;  // decoder idle
    // The idle message is looked for again after plyr_stop_decode, so the earlier one has to go
    // first.
    fake::s().log.clear();
    EXPECT_EQ(plyr_wait_dec_idle(), 0);
    EXPECT_FALSE(fake::logged("Cannot wait dec idle"));
    // The stop is issued once and then waits for the DSP to become idle. The double stays at
    // decoder idle, so this wait times out as well and logs again.
    EXPECT_EQ(plyr_stop_decode(), 0);
    EXPECT_EQ(mw_pending_count("stop_h264_decode", 0), 1u);
    EXPECT_TRUE(fake::logged("PLYR_API: Cannot wait dsp idle!!"));
  }, true, 120 * sim::kSec);
}

}  // namespace
