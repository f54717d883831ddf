// Application 22 in the firmware (manager off, no card): the scan-speed
// sequences, the AVCHD trick interval, the refusal before it is ready and
// the leave with "No valid files." when nothing on the list plays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/apps.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "fw_harness.h"
#include "rec_fixture.h"
#include "app/thumb.h"
#include "app/vplay.h"

namespace {

std::size_t count_of(const std::string& s, const std::string& t) {
  std::size_t n = 0;
  for (auto p = s.find(t); p != std::string::npos; p = s.find(t, p + 1)) ++n;
  return n;
}

// The player started and ready, playing forward at normal speed.
void playing(UW fast_scan) {
  rectest::start_with_card(video_player_app);
  video_player_app.flags |= APP_FLAG_READY;
  vplay_state.direction = 1;
  vplay_state.play = 0;
  vplay_state.speed = 0x100;
  vplay_ctx.fast_scan = fast_scan;
}

constexpr UW kFwd = 0xfffe0006u, kBack = 0xfffe0007u;

TEST(Vplay, ScanKeysDoubleUpTo16xWithFastScanElseStayAt4x) {
  struct Case {
    UW fast_scan;
    std::vector<UW> speeds;
  };
  const Case cases[] = {{1, {0x400, 0x800, 0x1000, 0x100, 0x400}}, {0, {0x400, 0x400, 0x400, 0x400, 0x400}}};
  rectest::in_firmware([&] {
    for (const Case& c : cases) {
      playing(c.fast_scan);
      for (std::size_t i = 0; i < c.speeds.size(); ++i) {
        EXPECT_EQ(vplay_on_message(kFwd), 0);
        EXPECT_EQ(vplay_state.speed, c.speeds[i]) << "fast scan " << c.fast_scan << " press " << i + 1;
        EXPECT_EQ(vplay_state.direction, 1u);
        EXPECT_NE(video_player_app.flags & APP_FLAG_BUSY, 0u);
      }
    }
  });
}

TEST(Vplay, RewindWhileFastForwardingRestartsAt4xBackwardAndPausedIgnoresScans) {
  rectest::in_firmware([&] {
    playing(1);
    vplay_on_message(kFwd);
    vplay_on_message(kFwd);
    ASSERT_EQ(vplay_state.speed, 0x800u);
    vplay_on_message(kBack);
    EXPECT_EQ(vplay_state.speed, 0x400u);
    EXPECT_EQ(vplay_state.direction, 2u);
    // Paused: a scan key changes nothing.
    vplay_state.play = 1;
    vplay_state.speed = 0;
    vplay_on_message(kFwd);
    EXPECT_EQ(vplay_state.speed, 0u);
    EXPECT_EQ(vplay_state.direction, 2u);
  });
}

TEST(Vplay, KeysBeforeTheReadyMessageAreIgnored) {
  rectest::in_firmware([&] {
    rectest::start_with_card(video_player_app);
    vplay_state.play = 0;
    vplay_state.speed = 0x100;
    vplay_ctx.fast_scan = 1;
    EXPECT_EQ(vplay_on_message(kFwd), 0);
    EXPECT_EQ(vplay_state.speed, 0x100u);
    EXPECT_EQ(video_player_app.flags & APP_FLAG_READY, 0u);
  });
}

TEST(Vplay, TrickIntervalTable) {
  struct Case {
    INT n, a, b, speed, want;
  };
  const Case cases[] = {
      {15, 30, 60, 0x100, 1},    // normal speed: every picture
      {15, 30, 60, 0x80, 1},     // slower still
      {15, 30, 60, 0x400, 15},   // 4x within 1.5 GOPs, 15 not a multiple of 4
      {15, 30, 60, 0x500, 5},    // 5x divides the GOP
      {15, 30, 60, 0x1600, 15},  // 22x: still within 1.5 GOPs, the GOP
      {15, 30, 60, 0x1700, 60},  // 23x: one past, below b / 2 only
      {4, 60, 10, 0x1000, 60},   // past 1.5 GOPs, below a / 2
      {4, 8, 60, 0x1000, 60},    // below b / 2
      {4, 8, 10, 0x1000, 40},    // b times ceil(16 / 5)
      {4, 8, 1, 0x1000, 16},     // b / 2 of 0 counts as 1: no division by zero
      {4, 0, 0, 0x1000, 0},      // a and b of 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(vplay_trick_interval_cb(c.n, c.a, c.b, c.speed), c.want)
        << c.n << " " << c.a << " " << c.b << " 0x" << std::hex << c.speed;
}

TEST(Vplay, AnEmptyListPrintsNoValidFilesOnceAndLeaves) {
  const fwh::Run r = rectest::in_firmware([&] {
    rectest::start_with_card(video_player_app);
    ASSERT_EQ(app_cur_id, 22u);
    EXPECT_EQ(vplay_on_message(7), 0);
    EXPECT_EQ(video_player_app.flags & APP_FLAG_BUSY, 0u);
    EXPECT_NE(app_cur_id, 22u);
    // Stopped by the leave: a late ready message is refused, nothing plays.
    EXPECT_EQ(vplay_on_message(7), -1);
  });
  EXPECT_EQ(count_of(r.console, "No valid files."), 1u) << r.console;
  EXPECT_EQ(count_of(r.console, "Start playing "), 1u);
}

}  // namespace

namespace {

// The end of the clip with repeat mode 0 and the leave keys: the player
// stops and the application that opened it comes back; a paused player
// ignores the leave keys.
TEST(Vplay, EndOfClipAndLeaveKeysReturnToTheOpener) {
  struct Case {
    UW msg;
    UW play;  // 0 playing, 1 paused
    bool leaves;
  };
  const Case cases[] = {{0x40040001u, 0, true}, {0x4004000du, 0, true}, {0xfffe000bu, 0, true},
                        {0xfffe000bu, 1, false}, {0xfffe0035u, 1, false}};
  const fwh::Run r = rectest::in_firmware([&] {
    pref_set(pref_f::play_repeat, 0);
    for (const Case& c : cases) {
      playing(0);
      vplay_state.play = c.play;
      video_player_app.flags |= APP_FLAG_BUSY;
      EXPECT_EQ(vplay_on_message(c.msg), 0);
      EXPECT_EQ(app_cur_id != 22u, c.leaves) << std::hex << c.msg << " play " << c.play;
      if (c.leaves) {
        EXPECT_EQ(video_player_app.flags & APP_FLAG_BUSY, 0u) << std::hex << c.msg;
      }
    }
    // Playing, the browser key leaves for the browser.
    playing(0);
    EXPECT_EQ(vplay_on_message(0xfffe0035u), 0);
    EXPECT_EQ(app_cur_id, 27u);
    thm_stop();
  });
  EXPECT_EQ(r.console.find("app_request: no application 27"), std::string::npos) << r.console;
}

}  // namespace

namespace {

// Pausing enables the frame steps of the short presses; 0xfffe0014 turns
// them off again and plays.
TEST(Vplay, PauseEnablesStepsAndTheSecondPlayKeyClearsThem) {
  rectest::in_firmware([&] {
    playing(0);
    vplay_state.elapsed_s = 1;
    EXPECT_EQ(vplay_on_message(0xfffe0011u), 0);
    EXPECT_EQ(vplay_state.play, 1u);
    EXPECT_EQ(video_player_app.flags & APP_FLAG_BUSY, 0u);
    EXPECT_NE(video_player_app.attr & VPLAY_ST_STEP, 0u);
    EXPECT_EQ(vplay_on_message(0xfffe0005u), 0);  // a step ends paused
    EXPECT_EQ(vplay_state.play, 1u);
    EXPECT_EQ(vplay_on_message(0xfffe0014u), 0);
    EXPECT_EQ(video_player_app.attr & VPLAY_ST_STEP, 0u);
    EXPECT_EQ(vplay_state.play, 0u);
    EXPECT_EQ(vplay_state.speed, 0x100u);
  });
}

}  // namespace

namespace {

// Opened from the browser or a recorder, the player takes their place on
// tier 1: the end of the clip with repeat mode 0 and the leave key bring
// that opener back as the running application (not the root, which has no
// screen).
TEST(Vplay, TheClipsEndAndTheLeaveKeyBringBackTheApplicationThatOpenedIt) {
  struct Case {
    app_info_t* opener;
    UW msg;
  };
  const Case cases[] = {{&thumb_movie_app, 0x40040001u}, {&thumb_movie_app, 0x4004000du},
                        {&thumb_movie_app, 0xfffe000bu}, {&rec_dv_app, 0x40040001u}};
  const fwh::Run r = rectest::in_firmware([&] {
    pref_set(pref_f::play_repeat, 0);
    for (const Case& c : cases) {
      rectest::start_with_card(*c.opener);
      c.opener->flags |= APP_FLAG_READY;
      c.opener->flags &= ~APP_FLAG_BUSY;
      video_player_app.flags = 0;
      video_player_app.attr = 0;
      EXPECT_EQ(c.opener->request(22), 0);
      ASSERT_EQ(app_cur_id, 22u) << c.opener->id;
      EXPECT_EQ(video_player_app.previous, c.opener->id);
      EXPECT_EQ(app_root.child, 22u) << "the opener stepped aside";
      EXPECT_EQ(c.opener->flags & 0x04u, 0u);
      video_player_app.flags |= APP_FLAG_READY | APP_FLAG_BUSY;
      vplay_state.direction = 1;
      vplay_state.play = 0;
      vplay_state.speed = 0x100;
      EXPECT_EQ(vplay_on_message(c.msg), 0);
      EXPECT_EQ(app_cur_id, c.opener->id) << std::hex << c.msg;
      EXPECT_EQ(app_root.child, c.opener->id);
      EXPECT_NE(c.opener->flags & 0x04u, 0u) << "started again";
      EXPECT_EQ(video_player_app.flags & 0x04u, 0u) << "the player left the chain";
      if (c.opener->stop) c.opener->stop();
    }
  });
  EXPECT_EQ(r.console.find("application id=0 "), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("Stop running application first!"), std::string::npos) << r.console;
}

}  // namespace
