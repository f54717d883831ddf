// Digital zoom: the zoom keys against the stand-in image manager (requests
// in the form its Part reads them), the bar as the graphics class receives
// it, and the zoom stop with its bounded wait.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/dzoom.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "ui_fixture.h"

namespace {

using ui::img;
using ui::osd;

constexpr UW kInPress = 0xfffe0008u, kOutPress = 0xfffe0009u, kInRelease = 0xfffea008u, kOutRelease = 0xfffea009u;

INT idle_handler(UW) { return 0; }

// The three zoom recorders (16 current) and a line-in recorder (18).
struct Recorders {
  app_info_t r16{16, 1, 0, 0, 0, APP_FLAG_STARTED, 0, idle_handler, nullptr, nullptr, nullptr};
  app_info_t r17{17, 1, 0, 0, 0, 0, 0, idle_handler, nullptr, nullptr, nullptr};
  app_info_t r20{20, 1, 0, 0, 0, 0, 0, idle_handler, nullptr, nullptr, nullptr};
  app_info_t r18{18, 1, 0, 0, 0, APP_FLAG_STARTED, 0, idle_handler, nullptr, nullptr, nullptr};
  ui::TableGuard table{{&r16, &r17, &r20, &r18}, 16};
  Recorders() {
    pref_set(pref_f::digital_zoom, 1);
    pref_set(pref_f::mres, 3);
    sys_status.dzoom_max_step = 40;
    sys_status.dzoom_lock = 0;
    sys_status.dzoom_active = 0;
    sys_status.dzoom_settled = 1;
    sys_status.vout = 0;
    sys_status.vout_mode_cur = static_cast<UB>(vout_lcd);
  }
};

bool on_timer(UW id, app_timer_handler_t h) {
  for (app_timer_handler_t x : app_timers[id].handlers)
    if (x == h) return true;
  return false;
}

TEST(Dzoom, PressAsksForTheStepsLeftAndShowsTheBar) {
  ui::in_firmware([] {
    Recorders r;
    img().step = 10;
    EXPECT_EQ(app_dzoom_key(kInPress), 0);
    EXPECT_EQ(img().requests, (std::vector<ui::ZoomRequest>{{0, 1, 30}}));
    EXPECT_EQ(r.r16.attr & APP_DZOOM_HELD_IN, APP_DZOOM_HELD_IN);
    EXPECT_EQ(osd().colour[290], (std::pair<long, long>{4, 4}));
    EXPECT_TRUE(osd().visible(287));
    EXPECT_TRUE(osd().visible(290));
    EXPECT_TRUE(on_timer(3, app_dzoom_bar_tick));
    EXPECT_EQ(sys_status.dzoom_active, 1);

    // Zoom-out pressed while zoom-in is held goes down by the current step;
    // releasing zoom-in leaves it running until zoom-out is up too.
    EXPECT_EQ(app_dzoom_key(kOutPress), 0);
    EXPECT_EQ(img().requests.back(), (ui::ZoomRequest{1, 1, 10}));
    EXPECT_EQ(app_dzoom_key(kInRelease), 0);
    EXPECT_EQ(img().count(0xb60008a4u), 0);
    EXPECT_EQ(r.r16.attr & (APP_DZOOM_HELD_IN | APP_DZOOM_HELD_OUT), APP_DZOOM_HELD_OUT);
    EXPECT_EQ(app_dzoom_key(kOutRelease), 0);
    EXPECT_EQ(img().count(0xb60008a4u), 1);
    EXPECT_EQ(r.r16.attr & (APP_DZOOM_HELD_IN | APP_DZOOM_HELD_OUT), 0u);
    EXPECT_EQ(osd().colour[290], (std::pair<long, long>{0xf, 0xf}));
    EXPECT_EQ(app_timers[5].count, 1u);

    // Past the top nothing is left to zoom in.
    img().step = 45;
    app_dzoom_key(kInPress);
    EXPECT_EQ(img().requests.back(), (ui::ZoomRequest{0, 1, 0}));
  });
}

// The output layout: the recorders zoom on the LCD and the SD and 480p
// modes and refuse on the four HD modes, in either TV system.
TEST(Dzoom, AllowedOnTheLcdAndSdModesRefusedOnTheHdModes) {
  ui::in_firmware([] {
    for (W tv : {0, 1}) {
      pref_set(pref_f::tv_type, tv);
      app_vout_init_mode_vars();
      struct Row {
        const char* what;
        UW mode;
        INT want;
      } rows[] = {{"LCD", vout_lcd, 0},           {"SD", vout_sd, 0},           {"480p", vout_480p, 0},
                  {"1080p", vout_1080p, -1},      {"1080i", vout_1080i, -1},    {"1080p half", vout_1080p_half, -1},
                  {"720p", vout_720p, -1}};
      for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "tv_type " << tv << ", " << row.what);
        Recorders r;
        img().clear();
        sys_status.vout_mode_cur = static_cast<UB>(row.mode);
        EXPECT_EQ(app_dzoom_allowed(), row.want);
        EXPECT_EQ(app_dzoom_key(kInPress), row.want);
        EXPECT_EQ(img().requests.size(), row.want == 0 ? 1u : 0u);
        app_dzoom_key(kInRelease);
        app_cur_id = 17;
        EXPECT_EQ(app_dzoom_allowed(), row.want) << "the dv recorder alike";
        app_cur_id = 20;
        EXPECT_EQ(app_dzoom_allowed(), 0) << "other applications are not asked";
      }
    }
    pref_set(pref_f::tv_type, 0);
    app_vout_init_mode_vars();
  });
}

TEST(Dzoom, RefusedIgnoredOrNotAZoomMessage) {
  ui::in_firmware([] {
    Recorders r;
    struct Case {
      const char* what;
      std::function<void()> set;
      UW msg;
      INT want;
    } cases[] = {
        {"zoom switch off", [] { pref_set(pref_f::digital_zoom, 0); }, kInPress, 1},
        {"zoom switch 2", [] { pref_set(pref_f::digital_zoom, 2); }, kOutPress, 1},
        {"keys locked", [] { sys_status.dzoom_lock = 1; }, kInPress, 1},
        {"status unreadable", [] { img().status_ok = false; }, kInPress, 1},
        {"17 records sound", [] { app_lookup(17)->attr = 0x04; }, kInPress, 0},
        {"20 records sound", [] { app_lookup(20)->attr = 0x04; }, kOutPress, 0},
        {"line-in recorder", [] { app_cur_id = 18; }, kInPress, 0},
        {"resolution 1", [] { pref_set(pref_f::mres, 1); }, kInPress, -1},
        {"resolution 2", [] { pref_set(pref_f::mres, 2); }, kOutPress, -1},
        {"resolution 7, PAL", [] { pref_set(pref_f::mres, 7); pref_set(pref_f::video_system, 1); }, kInPress, -1},
        {"other message", [] {}, 0xfffe000cu, -1},
    };
    for (const Case& c : cases) {
      Recorders fresh;
      img().clear();
      pref_set(pref_f::video_system, 0);
      c.set();
      EXPECT_EQ(app_dzoom_key(c.msg), c.want) << c.what;
      EXPECT_TRUE(img().requests.empty()) << c.what;
      EXPECT_EQ(fresh.r16.attr, 0u) << c.what;
    }
    // Resolution 7 in the other video system zooms.
    Recorders fresh;
    pref_set(pref_f::mres, 7);
    pref_set(pref_f::video_system, 0);
    EXPECT_EQ(app_dzoom_key(kInPress), 0);
    EXPECT_EQ(img().requests.size(), 1u);
    // Other applications than 16 and 17 are always allowed.
    app_cur_id = 20;
    pref_set(pref_f::mres, 1);
    EXPECT_EQ(app_dzoom_allowed(), 0);
  });
}

// Bar geometry: height = step x full / 40, top = base line - height but
// never above base line - full, box height + width; past the full scale the
// bar stays full (106 on the LCD, 212 on TV outputs), inside its frame.
TEST(Dzoom, BarFollowsTheStepOnEachOutput) {
  ui::in_firmware([] {
    Recorders r;
    struct Case {
      UB vout;
      std::uint16_t step;
      std::pair<int, int> pos, size;
    } cases[] = {
        {0, 0, {295, 172}, {6, 6}},       {0, 20, {295, 122}, {6, 56}},     {0, 40, {295, 72}, {6, 106}},
        {0, 41, {295, 72}, {6, 106}},     {0, 60, {295, 72}, {6, 106}},     {0, 0xffff, {295, 72}, {6, 106}},
        {2, 20, {370, 244}, {12, 112}},   {1, 60, {370, 144}, {12, 212}},   {2, 1, {370, 339}, {12, 17}},
        {2, 40, {370, 144}, {12, 212}},
    };
    for (const Case& c : cases) {
      sys_status.vout = c.vout;
      img().step = c.step;
      osd().clear();
      ASSERT_EQ(app_dzoom_bar_redraw(), 0);
      EXPECT_EQ(osd().pos[290], c.pos) << "vout " << int{c.vout} << " step " << c.step;
      EXPECT_EQ(osd().size[290], c.size) << "vout " << int{c.vout} << " step " << c.step;
      EXPECT_TRUE(osd().visible(290));
    }
    // The progress report of the image control redraws; the timer-3 tick
    // only in a zoom recorder.
    img().step = 20;
    sys_status.vout = 0;
    osd().clear();
    EXPECT_EQ(app_dzoom_key(0x40040006u), 0);
    EXPECT_EQ(osd().pos[290], (std::pair<int, int>{295, 122}));
    osd().clear();
    app_cur_id = 18;
    app_dzoom_bar_tick(APP_TIMER_TICK);
    EXPECT_TRUE(osd().pos.empty());
    app_cur_id = 17;
    app_dzoom_bar_tick(APP_TIMER_TICK);
    EXPECT_EQ(osd().pos[290], (std::pair<int, int>{295, 122}));
  });
}

// The bar goes 5 s after the last release; a press before then keeps it.
TEST(Dzoom, BarHidesAfterTheLastReleaseOnly) {
  ui::in_firmware([] {
    Recorders r;
    img().step = 10;
    app_dzoom_key(kInPress);
    r.r16.attr |= APP_DZOOM_PANEL;
    r.r16.flags |= APP_FLAG_FILE_OP;
    r.r20.attr |= APP_DZOOM_PANEL;
    app_dzoom_key(kInRelease);
    ASSERT_EQ(app_timers[5].count, 1u);
    // Pressed again: the pending hide is dropped, the bar stays.
    osd().hides.clear();
    app_dzoom_key(kInPress);
    EXPECT_EQ(app_timers[5].count, 0u);
    EXPECT_TRUE(osd().hides.empty());
    EXPECT_TRUE(osd().visible(287));
    EXPECT_TRUE(osd().visible(290));
    app_dzoom_key(kInRelease);

    // The timer fires: bar objects hidden for each recorder with the bar,
    // bar and overlay bits cleared, both handlers gone.
    osd().hides.clear();
    app_timer_tick(5);
    const std::vector<long> bar = {287, 289, 283, 284, 282, 290};
    std::vector<long> twice = bar;
    twice.insert(twice.end(), bar.begin(), bar.end());
    EXPECT_EQ(osd().hides, twice);
    EXPECT_EQ(r.r16.attr & APP_DZOOM_PANEL, 0u);
    EXPECT_EQ(r.r16.flags & APP_FLAG_FILE_OP, 0u);
    EXPECT_EQ(r.r20.attr & APP_DZOOM_PANEL, 0u);
    EXPECT_EQ(app_timers[5].count, 0u);
    EXPECT_EQ(app_timers[3].count, 0u);
    // Nothing left on timer 3.
    EXPECT_EQ(app_dzoom_bar_hide(APP_TIMER_TICK), -1);

    // The hide waits up to 15 x 40 ms for the zoom to settle.
    sys_status.dzoom_settled = 0;
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    app_dzoom_bar_hide(APP_TIMER_TICK);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 600);
    EXPECT_LT(t1.ltime - t0.ltime, 700);

    // The OK key hides the bar at once and stays the application's.
    sys_status.dzoom_settled = 1;
    r.r16.attr |= APP_DZOOM_PANEL;
    osd().hides.clear();
    EXPECT_EQ(app_dzoom_key(0xfffe0011u), -1);
    EXPECT_EQ(osd().hides, bar);
  });
}

TEST(Dzoom, StopResetsWhenTheOutputNeedsItAndWaits) {
  ui::in_firmware([] {
    Recorders r;
    struct Case {
      UB active;
      std::uint16_t step;
      UB webcam;
      W mode, mres, video_system;
      UB sd_layout, out_kind;
      int resets;
    } cases[] = {
        {0, 10, 1, 1, 2, 0, 0, 1, 0},   // not active: nothing at all
        {1, 0, 1, 1, 2, 0, 0, 1, 0},    // step 0: no reset
        {1, 10, 1, 0, 3, 0, 1, 0, 1},   // web camera
        {1, 10, 0, 1, 3, 0, 0, 1, 1},   // HD layout on an external output
        {1, 10, 0, 1, 3, 0, 0, 0, 0},   // ... on the LCD
        {1, 10, 0, 1, 3, 0, 1, 1, 0},   // SD layout
        {1, 10, 0, 1, 2, 0, 1, 0, 1},   {1, 10, 0, 1, 25, 0, 1, 0, 1}, {1, 10, 0, 1, 26, 0, 1, 0, 1},
        {1, 10, 0, 1, 27, 0, 1, 0, 1},  {1, 10, 0, 1, 7, 1, 1, 0, 1},  {1, 10, 0, 1, 7, 0, 1, 0, 0},
        {1, 10, 0, 2, 2, 0, 0, 1, 0},   // another mode
    };
    for (const Case& c : cases) {
      img().clear();
      img().step = c.step;
      sys_status.dzoom_active = c.active;
      sys_status.dzoom_lock = 1;
      sys_status.webcam_mode = c.webcam;
      sys_status.sd_layout = c.sd_layout;
      sys_status.out_kind = c.out_kind;
      pref_set(pref_f::mode, c.mode);
      pref_set(pref_f::mres, c.mres);
      pref_set(pref_f::video_system, c.video_system);
      EXPECT_EQ(app_check_dzoom_stop(), 0);
      EXPECT_EQ(img().count(0xb60008a6u), c.resets) << "mres " << c.mres << " webcam " << int{c.webcam};
      // The position, then the wait's one look at a zoom that is not running.
      EXPECT_EQ(img().status_reads, c.active ? 2 : 0) << "mres " << c.mres;
      EXPECT_EQ(sys_status.dzoom_lock, c.active ? 0 : 1);
    }
    sys_status.webcam_mode = 0;
  });
}

TEST(Dzoom, StopGivesUpAfterElevenPolls) {
  struct Case {
    bool ok;
    UB running;
    size_t polls;
    bool abort;
  } cases[] = {{true, 1, 11, true}, {true, 0, 0, false}, {false, 1, 0, false}};
  for (const Case& c : cases) {
    UW elapsed = 0;
    fwh::Run run = ui::in_firmware([&] {
      Recorders r;
      sys_status.dzoom_active = 1;
      sys_status.dzoom_lock = 1;
      img().running = c.running;
      img().status_ok = c.ok;
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      app_check_dzoom_stop();
      get_tim(&t1);
      elapsed = static_cast<UW>(t1.ltime - t0.ltime);
      EXPECT_EQ(sys_status.dzoom_lock, 0);
      EXPECT_EQ(app_dzoom_wait_stopped(), c.abort ? -1 : 0);
      fwh::drain_log();
    });
    size_t polls = 0;
    for (size_t at = 0; (at = run.console.find("app_check_dzoom_stop: while loop, dzoom still running", at)) !=
                        std::string::npos;
         ++at)
      ++polls;
    EXPECT_EQ(polls, 2 * c.polls);  // the stop and the wait alone
    EXPECT_EQ(run.console.find("Something wrong in the dzoom stop, abort") != std::string::npos, c.abort);
    if (c.abort) {
      EXPECT_GE(elapsed, 11u * 33u);
      EXPECT_LT(elapsed, 11u * 35u + 40u);  // each sleep lasts into the next tick
    } else {
      EXPECT_LT(elapsed, 33u);
    }
  }
}

TEST(Dzoom, KeysLockDisablesBothZoomButtonsAndReleasesAHeldZoom) {
  ui::in_firmware([] {
    ASSERT_EQ(app_button_setup(), 0);
    ui::take_msgs(0xfffe);
    std::uintptr_t in = 9, out = 9;
    app_dzoom_keys_lock();
    ASSERT_EQ(app_button_get_table(APP_BTN_P_ENABLED | 8, &in), 0);
    ASSERT_EQ(app_button_get_table(APP_BTN_P_ENABLED | 9, &out), 0);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(ui::take_msgs(0xfffe), std::vector<std::uint32_t>{0xfffea008u});
    app_dzoom_keys_unlock();
    app_button_get_table(APP_BTN_P_ENABLED | 8, &in);
    app_button_get_table(APP_BTN_P_ENABLED | 9, &out);
    EXPECT_EQ(in, 1u);
    EXPECT_EQ(out, 1u);
  });
}

}  // namespace
