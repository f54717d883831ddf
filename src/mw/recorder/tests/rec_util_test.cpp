// The middleware services beside the recorder: the drive sync notice, the
// bounded beep wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <iterator>

#include "mw/deps.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

class RecUtil : public mwtest::MwTest {};

// The notice reaches the application whether or not a drive's flush
// failed; a failed flush is printed, and every present drive is tried.
TEST_F(RecUtil, SyncNoticeFollowsEveryDriveAndReportsAFailedFlush) {
  struct Case {
    const char* what;
    int failing;  // letter whose flush fails (0: none)
    bool printed;
  };
  const Case cases[] = {{"all flushed", 0, false}, {"D fails", 'D', true}, {"A fails", 'A', true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake::s().cards[0] = fake::card(1, 1, 0x0c);
    fake::s().cards[3] = fake::card(1, 1, 0x0c);
    const int failing = c.failing;
    fake::s().answer = [failing](const fake::Call& k) {
      return k.who == "ff_drive_sync" && static_cast<int>(k.cmd) == failing ? -1 : 0;
    };
    run([] {
      mw_set_msg_callback(mwtest::record_msg);
      EXPECT_EQ(mw_sync_drives_and_notify(), 0);
    });
    EXPECT_EQ(fake::s().hmi, std::vector<std::uint32_t>{0x40060000u});
    EXPECT_EQ(fake::count_calls("ff_drive_sync", 'D') + fake::count_calls("ff_drive_sync", 'A'), 2);
    EXPECT_EQ(fake::logged("mw_sync_drives: drive sync failed"), c.printed);
  }
}

// A beep that never ends is waited for 500 polls of 10 ms, then given up
// with the message; one that ends is waited for only while it plays.
TEST_F(RecUtil, BeepWaitIsBounded) {
  struct Case {
    int busy_answers;  // polls answering "still playing"
    int polls;
    bool printed;
  };
  const Case cases[] = {{0, 1, false}, {3, 4, false}, {499, 500, false}, {100000, 500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy_answers);
    SetUp();
    static int left = 0;
    left = c.busy_answers;
    fake::s().answer = [](const fake::Call& k) {
      if (k.who != "audio_beep_wait_finish") return 0;
      return left-- > 0 ? 1 : 0;
    };
    run([] { EXPECT_EQ(mw_wait_beep_done_release(), 0); });
    EXPECT_EQ(fake::count_calls("audio_beep_wait_finish", 0), static_cast<int>(c.polls));
    EXPECT_EQ(fake::logged("mw_wait_beep_done(): Cannot wait beep done!!"), c.printed);
    EXPECT_EQ(fake::count_calls("audio_cmd_done_signal", 0), 1);
  }
}

// Each audio switch and forward reaches its receiver in the audio service:
// the bypass its two codec calls, the four on/off switches the codec's lock
// (waiting out a register sequence under way), the three forwards the
// receiver's status, the output's start and its stop. Each answers 0.
TEST_F(RecUtil, AudioSwitchesAndForwardsReachTheAudioService) {
  auto fwd = [](int (*f)(VP_INT, VP_INT)) { return f(3, 4); };
  struct Case {
    const char* name;
    std::function<int(int)> fn;
    std::vector<const char*> reached;  // once per call with 1, then with 0
  } cases[] = {
      {"bypass", mw_audio_set_bypass, {"aud_adda_bypass_on", "aud_adda_bypass_off"}},
      {"switch 1", mw_audio_switch_1, {"aud_adda_locked", "aud_adda_locked"}},
      {"switch 2", mw_audio_switch_2, {"aud_adda_locked", "aud_adda_locked"}},
      {"switch 3", mw_audio_switch_3, {"aud_adda_locked", "aud_adda_locked"}},
      {"switch 4", mw_audio_switch_4, {"aud_adda_locked", "aud_adda_locked"}},
      {"receiver status", [&](int) { return fwd(mw_audio_forward_1); }, {"audio_spdif_status", "audio_spdif_status"}},
      {"output start", [&](int) { return fwd(mw_audio_forward_2); }, {"aout_start_alt", "aout_start_alt"}},
      {"output stop", [&](int) { return fwd(mw_audio_forward_3); }, {"adec_stop", "adec_stop"}},
  };
  for (const Case& c : cases) {
    SetUp();
    run([&c] {
      for (int flag : {1, 0}) EXPECT_EQ(c.fn(flag), 0) << c.name << " " << flag;
    });
    std::vector<std::string> who;
    for (const auto& k : fake::s().calls) who.push_back(k.who);
    EXPECT_EQ(who, std::vector<std::string>(c.reached.begin(), c.reached.end())) << c.name;
  }
}

// The audio PLL mode reaches the audio service as it was asked.
TEST_F(RecUtil, AudioPllModeReachesTheAudioService) {
  for (std::uint32_t mode : {0u, 2u}) {
    run([mode] { EXPECT_EQ(mw_audio_set_pll(mode), 0); });
    EXPECT_EQ(mw_pending_count("aud_set_pll_mode", mode), 1u) << mode;
  }
}

// The hook table: four records, a fifth refused; taking one out by its
// callback frees its slot and leaves the others running.
int g_hook_runs[5];
void hook_fn(VP_INT arg) { ++g_hook_runs[arg]; }
void other_fn(VP_INT) {}
TEST_F(RecUtil, HookTakenOutByItsCallbackFreesItsSlot) {
  run([] {
    static mw_hook_rec_t recs[5];
    for (int k = 0; k < 5; ++k) recs[k] = mw_hook_rec_t{k == 2 ? other_fn : hook_fn, k, nullptr, 0};
    for (int k = 0; k < 4; ++k) ASSERT_EQ(mw_hook_register(&recs[k]), 0) << k;
    EXPECT_EQ(mw_hook_register(&recs[4]), -1);
    EXPECT_EQ(mw_timer_hook_disable(0, nullptr), -1);
    EXPECT_EQ(mw_timer_hook_disable(0, other_fn), 0);
    EXPECT_EQ(mw_timer_hook_disable(0, other_fn), -1) << "taken out once";
    ASSERT_EQ(mw_hook_register(&recs[4]), 0) << "its slot is free again";
    std::fill(std::begin(g_hook_runs), std::end(g_hook_runs), 0);
    mw_hook_run(1);
    const int want[5] = {1, 1, 0, 1, 1};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(g_hook_runs[k], want[k]) << k;
  });
}

}  // namespace
