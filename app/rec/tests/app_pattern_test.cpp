// The steps every application's slots share, on a test record run by the
// framework's switcher in the firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_pattern.h"
#include "app/keys.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/pending.h"
#include "mw_calls.h"
#include "rec_fixture.h"
#include "sys/pending.h"

namespace {

// Runs a fake application record through the framework's start, stop and message slots and checks
// which pattern steps run, in which case and how often. The record's slots forward to the
// framework with one shared pattern, and that pattern's callbacks do nothing but count themselves
// in a shared tally. A test fills in a pattern, installs it, switches to the record and then
// compares the tally, the record's flags or the captured middleware calls. Installing must come
// first, because it clears the tally and rebuilds the record. The bodies run inside the firmware
// harness.
constexpr UW kId = 50;

// What the callbacks saw, except overlay_answer, which is an input: the value the overlay callback
// returns. Its default of -1 lets a message go on to dispatch.
struct Seen {
  int first = 0, fresh = 0, resume = 0, dispatch = 0, overlay = 0, tick = 0, removed = 0;
  INT overlay_answer = -1;
  std::vector<UW> dispatched;
};
Seen g;

INT first() { return ++g.first, 0; }
INT fresh() { return ++g.fresh, 0; }
INT resume() { return ++g.resume, 0; }
INT overlay(UW) { return ++g.overlay, g.overlay_answer; }
INT dispatch(UW msg) {
  g.dispatched.push_back(msg);
  return 0;
}
// Any event other than APP_TIMER_TICK counts as a removal.
INT tick(INT event) {
  if (event == APP_TIMER_TICK) ++g.tick;
  else ++g.removed;
  return 0;
}

app_info_t g_rec;
// Both slots share one handler, so detaching the two timers adds 2 to the removed count.
constexpr app_timer_slot_t kTimers[] = {{1, tick}, {4, tick}};
app_pattern_t g_pat;

INT on_message(UW msg) { return app_pattern_on_message(&g_pat, msg); }
INT start() { return app_pattern_start(&g_pat); }
INT stop() { return app_pattern_stop(&g_pat); }

// The test record in slot kId beside the root, the pattern as given.
void install(const app_pattern_t& pat) {
  // This also puts overlay_answer back to -1, so a test must set its own answer after installing.
  g = {};
  g_rec = {kId, 1, 0, 0, 0, 0, 0, on_message, app_request, start, stop};
  g_pat = pat;
  // The pattern from base() has a null rec; it is tied to the test record here.
  g_pat.rec = &g_rec;
  app_table[kId] = &g_rec;
  app_root.child = 0;
  app_cur_id = 0;
  app_timer_init();
}

app_pattern_t base() {
  app_pattern_t p{};
  p.name = "Recorder";
  p.first_start = first;
  p.fresh_start = fresh;
  p.resume = resume;
  p.amp_mode = APP_PATTERN_NO_CONFIG;
  p.dispatch = dispatch;
  return p;
}

bool attached(UW timer, app_timer_handler_t h) {
  for (app_timer_handler_t x : app_timers[timer].handlers)
    if (x == h) return true;
  return false;
}

// The table entry is put back even when an ASSERT fails in the body, since that only returns from
// the body's own lambda.
fwh::Run in_firmware(const std::function<void()>& body) {
  return rectest::in_firmware([&] {
    app_info_t* saved = app_table[kId];
    body();
    app_table[kId] = saved;
  });
}

TEST(AppPattern, RefusesMessagesBeforeStartWithItsName) {
  fwh::Run r = in_firmware([] {
    install(base());
    EXPECT_EQ(g_rec.on_message(0xfffe000cu), -1);
    EXPECT_TRUE(g.dispatched.empty());
    app_switch_to(kId);
    EXPECT_EQ(g_rec.on_message(0xfffe000cu), 0);
    EXPECT_EQ(g.dispatched, std::vector<UW>{0xfffe000cu});
  });
  EXPECT_NE(r.console.find("Recorder handles message for other application!\r\n"), std::string::npos) << r.console;
}

TEST(AppPattern, StartStepsOnceFreshOrResumedAndTimersFollowStop) {
  in_firmware([] {
    app_pattern_t p = base();
    p.start_flags = 0x105;
    p.timers = kTimers;
    p.timer_count = 2;
    install(p);
    app_switch_to(kId);
    // An exact match: the start may add APP_FLAG_INITIALISED to the pattern's start_flags and
    // nothing else.
    EXPECT_EQ(g_rec.flags, APP_FLAG_INITIALISED | 0x105u);
    EXPECT_EQ((std::vector<int>{g.first, g.fresh, g.resume}), (std::vector<int>{1, 1, 0}));
    EXPECT_TRUE(attached(1, tick) && attached(4, tick));

    // Covered by an application opened on top and started again: the
    // per-start work is not repeated, the resume step runs.
    g_rec.start();
    EXPECT_EQ((std::vector<int>{g.first, g.fresh, g.resume}), (std::vector<int>{1, 1, 1}));

    // The switcher stops it (clearing 0x04 and 0x100): the timers go, and the
    // next start is fresh again but never first.
    app_switch_to(0);
    // Only these two bits are cleared here; APP_FLAG_INITIALISED is not touched, and the later
    // start leaves the first count at 1.
    g_rec.flags &= ~(APP_FLAG_STARTED | APP_FLAG_READY);
    std::vector<mwcalls::Call> sent;
    {
      // The slot is called directly inside the capture's scope, and the calls are copied out
      // before the capture ends.
      mwcalls::Capture cap;
      g_rec.stop();
      sent = cap.calls();
    }
    EXPECT_FALSE(attached(1, tick) || attached(4, tick));
    EXPECT_EQ(g.removed, 2);
    bool frame_hidden = false;  // popup frame object 1: the popups were closed
    for (const mwcalls::Call& c : sent) frame_hidden = frame_hidden || (c.cmd == 0xb500000du && c.p2 == 1);
    EXPECT_TRUE(frame_hidden);
    g_rec.start();
    EXPECT_EQ((std::vector<int>{g.first, g.fresh, g.resume}), (std::vector<int>{1, 2, 1}));
  });
}

TEST(AppPattern, DefaultPerStartSetsTheLayoutThenTheMode) {
  in_firmware([] {
    app_pattern_t p = base();
    // With no fresh_start of its own, the pattern falls back on the framework's default per-start
    // work.
    p.fresh_start = nullptr;
    p.amp_mode = STM_PLAY;
    p.amp_flags = STM_PHOTO_PLYR;
    install(p);
    // Calls left pending from earlier must go, or the lookup below could find one this start did
    // not make.
    mw_pending_reset();
    pending_reset();
    // A layout other than the recording's: the start must ask for the change.
    sys_status.vout_mode_cur = 0xee;
    sys_status.vout_mode_req = 0xee;
    app_switch_to(kId);
    EXPECT_EQ(sys_status.vout_mode_req, app_vout_calc_modes()) << "the layout was not chosen";
    mw_pending_call_t c{};
    ASSERT_EQ(mw_pending_last("player", 0xc0000103u, &c), 0) << "the photo player was not started";
    // The cast compares the low 32 bits unsigned, so a sign-extended p2 still matches.
    EXPECT_EQ(static_cast<std::uint32_t>(c.p2), 0x80000000u);
  });
}

TEST(AppPattern, OverlayTakesMessagesFirstWhileOpen) {
  struct Case {
    bool open;
    INT overlay_answer;
    int want_overlay;
    bool want_dispatch;
    INT want;
  } cases[] = {{false, 0, 0, true, 0}, {true, 0, 1, false, 0}, {true, -1, 1, true, 0}};
  // Closed, the overlay is skipped; open and answering 0, it keeps the message; open and answering
  // -1, it is asked once and dispatch gets the message too.
  in_firmware([&cases] {
    for (const Case& c : cases) {
      app_pattern_t p = base();
      p.overlay = overlay;
      install(p);
      app_switch_to(kId);
      // Set after install(), which would have reset it.
      g.overlay_answer = c.overlay_answer;
      if (c.open) app_overlay_open(&g_rec, 0x80);
      EXPECT_EQ(g_rec.on_message(0xfffe0011u), c.want);
      EXPECT_EQ(g.overlay, c.want_overlay);
      EXPECT_EQ(!g.dispatched.empty(), c.want_dispatch);
    }
  });
}

TEST(AppPattern, DefaultOverlayIsThePopupAndOpeningShowsTheSevenGroups) {
  in_firmware([] {
    install(base());
    app_switch_to(kId);
    std::vector<mwcalls::Call> sent;
    {
      mwcalls::Capture cap;
      app_overlay_open(&g_rec, 0x100000);
      sent = cap.calls();
    }
    std::vector<mwcalls::Call> groups;
    for (VP_INT i = 0; i < 7; ++i) groups.push_back({"graphics", 0xb5000016u, 0, i});
    // Whole vectors are compared, so the seven calls must come in order 0 to 6 with no other call
    // among them.
    EXPECT_EQ(sent, groups);
    EXPECT_EQ(g_rec.flags & APP_FLAG_FILE_OP, APP_FLAG_FILE_OP);
    EXPECT_EQ(g_rec.attr, 0x100000u);
    // Without a popup of its own the message goes on to the application.
    EXPECT_EQ(g_rec.on_message(0xfffe0001u), 0);
    EXPECT_EQ(g.dispatched, std::vector<UW>{0xfffe0001u});
    // With its popup up, the popup takes the next key (kind 2: 2 wraps to 0).
    static const popup_option_t none = {48, nullptr};
    // Static, because g_pat still holds its address after this body returns.
    static popup_t question = {2, 342, 2, 2, 2, {&popup_option_none, &none, &popup_option_none}};
    g_pat.popup = &question;
    popup_open(&question);
    // The earlier message is still recorded; without the clear the emptiness check below would
    // fail.
    g.dispatched.clear();
    EXPECT_EQ(g_rec.on_message(0xfffe0001u), 0);
    EXPECT_TRUE(g.dispatched.empty());
    EXPECT_EQ(question.selection, 0u);
    popup_hide_all();
    app_overlay_close(&g_rec, 0x100000);
    EXPECT_EQ(g_rec.flags & APP_FLAG_FILE_OP, 0u);
    EXPECT_EQ(g_rec.attr, 0u);
  });
}

}  // namespace
