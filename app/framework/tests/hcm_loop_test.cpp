// The main loop and the framework's handling of system messages, run with
// the test applications in the firmware (storage up, the manager itself not
// started): one table of codes, then the cases that take virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "fw_harness.h"
#include "storage/nvd.h"
#include "sys/hmi.h"
#include "sys/pending.h"
#include "sys/rtc.h"
#include "test_apps.h"

namespace {

using testapps::g_log;

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The body runs with the default preferences in effect and stored, the test
// applications installed and the framework's own state cleared.
fwh::Run in_firmware(const std::function<void()>& body, sim::Time until = 120 * sim::kSec,
                     const std::string& bootopt = "") {
  fwh::Options o;
  o.bootopt = "app=disable " + bootopt;
  o.until = until;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        testapps::Installed apps;
        app_timer_init();
        app_key_block = 0;
        app_key_hold = 0;
        app_card_event_rank_reset();
        app_pending_set_card_insert_task(0);
        app_pending_set_orientation(1, 0);
        app_pending_set_sensor_mode(0);
        body();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

// Messages the test applications received since the log was cleared.
std::vector<UW> received(UW app) {
  std::vector<UW> v;
  for (const auto& e : g_log)
    if (e.app == app && e.what == 'm') v.push_back(e.msg);
  return v;
}

int notes_with(const char* name, std::intptr_t a) {
  std::intptr_t x = -1, y = 0;
  return pending_last_args(name, &x, &y) == 0 && x == a ? 1 : 0;
}

// Drains what the handling posted into the queue.
std::vector<UW> posted() {
  std::vector<UW> v;
  std::uint32_t m = 0;
  while (hmi_trcv_msg(&m, 0) == E_OK) v.push_back(m);
  return v;
}

struct Row {
  const char* name;
  UW app;                        // current application
  std::function<void()> setup;   // state before the message
  UW msg;
  std::vector<UW> want;          // what the current application receives
  std::function<void()> check;   // fields, calls and posts afterwards
};

TEST(HcmLoop, MessageTable) {
  fwh::Run r = in_firmware([] {
    const Row rows[] = {
        {"backlight off: a key only wakes the screen", 17, [] { sys_status.lcd_backlight = 0; }, 0xfffe0001u,
         {0xfffeffffu}, [] {
           EXPECT_EQ(sys_status.lcd_backlight, 1);
           EXPECT_EQ(notes_with("app_lcd_auto_off", 1), 1);
           EXPECT_EQ(sys_status.last_user_msg, 0xfffeffffu);
         }},
        {"mode key while 16 records reaches it as 0x00150005", 16, [] { sys_status.rec_state = 3; }, 0xfffe000fu,
         {0x00150005u}, [] {
           EXPECT_EQ(sys_status.lcd_backlight, 1);
           EXPECT_TRUE(has(fwh::console(), "application id=16 user command 0xFFFE000F, rematch to 0x150005\r\n"));
         }},
        {"backlight off: the record key keeps its code", 17, [] { sys_status.lcd_backlight = 0; }, 0xfffe000cu,
         {0xfffe000cu}, [] { EXPECT_EQ(sys_status.lcd_backlight, 0) << "not user activity"; }},
        {"external output: the backlight key reaches nobody as itself", 17, [] { sys_status.vout = 1; },
         0xfffe0032u, {0xfffeffffu}, [] { sys_status.vout = 0; }},
        {"blocked keys are dropped", 17, [] { app_key_block = 1; }, 0xfffe0001u, {}, [] {
           app_key_block = 0;
           EXPECT_TRUE(has(fwh::console(), "busy now, don't handle user button"));
         }},
        {"a key beeps", 17, [] {}, 0xfffe0001u, {0xfffe0001u}, [] { EXPECT_EQ(notes_with("app_beep", 2), 1); }},
        {"the power key does not beep", 17, [] { sys_status.power_off_pending = 1; }, 0xfffe000au, {},
         [] { EXPECT_EQ(pending_count("app_beep"), 0u); }},
        {"no key beep in the menu", 3, [] {}, 0xfffe0001u, {0xfffe0001u},
         [] { EXPECT_EQ(pending_count("app_beep"), 0u); }},
        {"progress 100 hides the bar and still reaches the application", 17, [] {}, 0x400d0064u, {0x400d0064u},
         [] { EXPECT_EQ(notes_with("app_osd_progress_bar", 100), 1); }},
        {"power key while recording stops the recording first", 17, [] { sys_status.rec_state = 3; }, 0xfffe000au,
         {0xfffe000cu}, [] {
           EXPECT_EQ(sys_status.pending_app, 13);
           EXPECT_EQ(sys_status.power_off_pending, 0);
         }},
        {"power key while pre-recording ends the pre-recording", 16, [] { sys_status.rec_state = 2; }, 0xfffe000au,
         {0xfffe0048u}, [] { EXPECT_EQ(sys_status.pending_app, 13); }},
        {"release of the power key is consumed", 17, [] {}, 0xfffea00au, {}, [] {}},
        {"an unknown code goes to the application unchanged", 17, [] {}, 0x12345678u, {0x12345678u}, [] {}},
        {"HDMI plugged: flag set and forwarded", 17, [] {}, 0x0012000au, {0x0012000au},
         [] { EXPECT_EQ(sys_status.hdmi_plugin_flag, 1); }},
        {"sensor removed while none is connected: consumed", 17, [] { sys_status.sensor_jack = 0; }, 0x0012001cu,
         {}, [] {}},
        {"board jack 18 in: consumed", 17, [] {}, 0x00120027u, {}, [] { EXPECT_EQ(sys_status.jack18_flag, 1); }},
        {"combination 51+2 re-posts the second output's state", 17, [] { sys_status.cp_plugin_flag = 1; },
         0xfffe0091u, {}, [] { EXPECT_EQ(posted(), std::vector<UW>{0x0012000du}); }},
        {"hold key twice: the second press unholds", 17, [] { app_key_hold = 1; }, 0xfffe001bu, {},
         [] { EXPECT_EQ(posted(), std::vector<UW>{0xfffea01bu}); }},
        {"unhold", 17, [] {}, 0xfffea01bu, {}, [] { EXPECT_EQ(app_key_hold, 0); }},
        {"DC out during a recording arms the forced-recording end", 17,
         [] {
           sys_status.rec_state = 3;
           sys_status.dc_watch_armed = 1;
         },
         0x00120005u, {}, [] {
           EXPECT_EQ(sys_status.pure_dc_in_jack, 0);
           EXPECT_EQ(pref_get(pref_f::dc_power), 0);
           app_timer_remove(1, app_force_rec_clear_tick);
           EXPECT_EQ(notes_with("app_force_rec_clear_tick", 2), 1) << "the handler was attached";
         }},
        {"record key outside the recorders requests the recorder", 1, [] { pref_set(pref_f::dsc_type, 1); },
         0xfffe000cu, {}, [] {
           EXPECT_EQ(app_cur_id, 16u);
           app_timer_remove(2, app_rec_start_retry_tick);
         }},
        {"record key while the USB is busy is dropped", 1, [] { sys_status.usb_status = 1; }, 0xfffe000cu, {},
         [] { EXPECT_EQ(app_cur_id, 1u); }},
        {"card manager events post their code; suspend has no framework handling", 17,
         [] {
           app_card_event_cb(3, 4);
           EXPECT_EQ(posted(), std::vector<UW>{0x00010304u});
         },
         0x00010304u, {0x00010304u}, [] {}},
        {"USB removed after charging: cleared, not forwarded", 17, [] { sys_status.usb_connect = 2; }, 0x00030000u,
         {}, [] {
           EXPECT_EQ(sys_status.usb_connect, 0);
           EXPECT_EQ(pref_get(pref_f::dc_power), 0);
         }},
        {"USB removed from a PC: forwarded", 17, [] { sys_status.usb_connect = 1; }, 0x00030000u, {0x00030000u},
         [] { EXPECT_EQ(sys_status.usb_connect, 0); }},
        {"timer tick without handlers is consumed", 17, [] {}, 0x000a0004u, {}, [] {}},
        {"movie recovery waits for a ready card", 17, [] { sys_status.card_ready_state = 0; }, 0x4006000bu, {},
         [] {
           EXPECT_EQ(sys_status.mv_recover_pending, 1);
           EXPECT_EQ(app_cur_id, 17u);
         }},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Fresh state: the row's application current and idle.
      app_cur_id = 0;
      app_root.child = 0;
      for (UW id : {1u, 3u, 13u, 16u, 17u, 18u, 20u, 27u, 56u}) {
        testapps::rec(id).flags &= ~(APP_FLAG_STARTED | APP_FLAG_READY | APP_FLAG_BUSY | APP_FLAG_BUSY2);
        testapps::rec(id).parent = testapps::rec(id).child = 0;
      }
      app_switch_to(row.app == 3 ? 17 : row.app);
      if (row.app == 3) app_switch_to(3);
      ASSERT_EQ(app_cur_id, row.app);
      sys_status.lcd_backlight = 1;
      sys_status.rec_state = 1;
      sys_status.usb_status = 0;
      sys_status.pending_app = 0;
      sys_status.power_off_pending = 0;
      sys_status.card_ready_state = 2;
      posted();
      row.setup();
      g_log.clear();
      pending_reset();
      hcm_handle_message(row.msg);
      EXPECT_EQ(received(row.app), row.want);
      row.check();
    }
  });
  EXPECT_FALSE(has(r.console, "\nhold key board!")) << "the held keys only unhold";
  EXPECT_TRUE(has(r.console, "\nunhold key board!\r\n"));
}

// The loop running as the manager would, in its own task.
void start_loop() {
  fwh::spawn(55, [] { hcm_message_loop(); });
  dly_tsk(1);
}

UW start_time(UW app) {
  for (const auto& e : g_log)
    if (e.app == app && e.what == 's') return static_cast<UW>(e.at);
  return 0;
}

TEST(HcmLoop, PowerKeyInAnIdleApplicationPowersOffOneTimerTickLater) {
  in_firmware([] {
    app_switch_to(17);
    sys_status.lcd_backlight = 1;  // else the key only wakes the screen
    start_loop();
    g_log.clear();
    const UW t0 = now_ms();
    hmi_send_msg(0xfffe000au);
    dly_tsk(900);
    EXPECT_EQ(app_cur_id, 17u) << "not at once";
    EXPECT_EQ(sys_status.power_off_pending, 1);
    dly_tsk(300);
    EXPECT_EQ(app_cur_id, 13u);
    const UW at = start_time(13);
    EXPECT_GE(at, t0 + 1000);
    EXPECT_LT(at, t0 + 1020);
  });
}

TEST(HcmLoop, AutoPowerOffAfterTwelveTicksAndAKeyRestartsTheCountdown) {
  in_firmware(
      [] {
        ASSERT_EQ(pref_get(pref_f::auto_off), 12);
        sys_status.auto_off_count = 12;
        app_switch_to(17);
        const UW t0 = now_ms();
        start_loop();
        g_log.clear();
        dly_tsk(100000);
        hmi_send_msg(0xfffe0001u);  // a key at 100 s
        dly_tsk(100000);
        EXPECT_EQ(app_cur_id, 17u) << "the key restarted the countdown";
        dly_tsk(90000);
        EXPECT_EQ(app_cur_id, 13u);
        const UW at = start_time(13);
        EXPECT_GE(at, t0 + 280000);
        EXPECT_LT(at, t0 + 280100);
      },
      400 * sim::kSec);
}

TEST(HcmLoop, SecondCardInsertionIsRepostedAndTheHighestRankWins) {
  in_firmware([] {
    app_switch_to(17);
    start_loop();
    app_pending_set_card_insert_task(1);
    pending_reset();
    hmi_send_msg(0x00010001u);
    dly_tsk(25);
    hmi_send_msg(0x00010301u);
    dly_tsk(45);
    EXPECT_EQ(sys_status.card_event_pending, 0x00010301u);
    EXPECT_EQ(app_card_event_rank(), 6u);
    EXPECT_EQ(sys_status.slot3_card, 1);
    EXPECT_EQ(pending_count("app_card_insert_task_ctl"), 0u) << "nothing starts while the task runs";
    app_pending_set_card_insert_task(0);
    dly_tsk(50);
    EXPECT_EQ(pending_count("app_card_insert_task_ctl"), 1u) << "one insertion, started once";
    std::intptr_t start = 0, slot = 0;
    ASSERT_EQ(pending_last_args("app_card_insert_task_ctl", &start, &slot), 0);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(slot, 3);
    EXPECT_EQ(pending_count("app_card_insert_task_done"), 1u);
  });
}

TEST(HcmLoop, GsensorFlipBackWithin480msChangesNothing) {
  fwh::Run r = in_firmware([] {
    app_switch_to(17);
    start_loop();
    pending_reset();
    app_pending_set_orientation(0, 2);
    hmi_send_msg(0x00150006u);
    dly_tsk(200);
    app_pending_set_orientation(0, 0);
    dly_tsk(800);
    EXPECT_EQ(sys_status.gsensor_rotated, 0);
    EXPECT_EQ(pending_count("app_rotate_video_osd"), 0u);
    EXPECT_FALSE(has(fwh::console(), "HMSG_GSENSOR_ROTATE,"));

    // Held: the change is taken after eight agreeing reads.
    app_pending_set_orientation(0, 2);
    const UW t0 = now_ms();
    hmi_send_msg(0x00150007u);
    dly_tsk(470);
    EXPECT_EQ(sys_status.gsensor_rotated, 0) << "still debouncing at " << now_ms() - t0;
    dly_tsk(100);
    EXPECT_EQ(sys_status.gsensor_rotated, 1);
    EXPECT_EQ(notes_with("app_rotate_video_osd", 1), 1);
    app_pending_set_orientation(1, 0);
  });
  EXPECT_TRUE(has(r.console, "HMSG_GSENSOR_ROTATE,sensor_angle=2,count=0\r\n")) << r.console;
}

TEST(HcmLoop, FailedReceiveDispatchesNothing) {
  in_firmware([] {
    app_switch_to(17);
    std::vector<ER> results;
    const ID loop = fwh::spawn(55, [&results] {
      for (int i = 0; i < 2; ++i) results.push_back(hcm_loop_once());
      slp_tsk();
    });
    g_log.clear();
    hmi_send_msg(0x12345678u);
    dly_tsk(5);
    ASSERT_EQ(rel_wai(loop), E_OK);
    dly_tsk(5);
    EXPECT_EQ(results, (std::vector<ER>{E_OK, E_RLWAI}));
    EXPECT_EQ(received(17), std::vector<UW>{0x12345678u}) << "the failed receive dispatched again";
  });
}

TEST(HcmStart, BootSelectionOfNoApplicationKeepsTheRoot) {
  struct Case {
    UB sensor_mode;
    UW want_cur;
  } cases[] = {{0, 0}, {1, 16}};
  for (const Case& c : cases) {
    fwh::Run r = in_firmware([&c] {
      pref_set(pref_f::quick_record, 1);
      ASSERT_EQ(pref_save(), 0);
      app_pending_set_sensor_mode(c.sensor_mode);
      app_start();
      EXPECT_EQ(app_cur_id, c.want_cur);
      if (c.want_cur == 0) EXPECT_TRUE(g_log.empty()) << testapps::trace();
      else EXPECT_EQ(testapps::trace(), "16s");
    });
    EXPECT_TRUE(has(r.console, "---> bootup to app: " + std::to_string(c.want_cur ? 16 : -1) + "\r\n"))
        << r.console;
    EXPECT_FALSE(has(r.console, "app_request: no application")) << r.console;
  }
}

TEST(HcmStart, BootApplicationTable) {
  struct Case {
    UB usb_connect;
    W usb_mode, dsc_type, mode;
    UB sensor_mode, avin;
    INT want;
  } cases[] = {
      {1, 0, 1, 0, 1, 0, 37},  {1, 1, 1, 3, 1, 0, 39},  {1, 1, 1, 0, 1, 0, 37}, {1, 2, 1, 0, 1, 0, 36},
      {1, 3, 1, 0, 1, 0, 44},  {1, 3, 1, 3, 1, 0, 37},  {1, 4, 1, 0, 1, 0, 16}, {0, 0, 1, 0, 1, 0, 16},
      {0, 0, 1, 2, 1, 0, 20},  {0, 0, 1, 2, 0, 0, -1},  {0, 0, 1, 2, 0, 1, 18}, {0, 0, 1, 3, 0, 0, 27},
      {0, 0, 1, 4, 0, 0, 38},  {0, 0, 1, 5, 20, 0, -1}, {0, 0, 0, 1, 19, 0, 17}, {0, 0, 0, 2, 0, 0, -1},
      {0, 0, 0, 3, 0, 0, 27},  {0, 0, 0, 4, 0, 0, 38},  {0, 0, 0, 5, 1, 0, -1},  {0, 0, 2, 0, 1, 0, -1},
  };
  in_firmware([&cases] {
    sys_status.thumb_app_id = 27;
    for (const Case& c : cases) {
      sys_status.usb_connect = c.usb_connect;
      sys_status.sensor_mode = c.sensor_mode;
      sys_status.avin_plugin_flag = c.avin;
      pref_set(pref_f::usb_mode, c.usb_mode);
      pref_set(pref_f::dsc_type, c.dsc_type);
      pref_set(pref_f::mode, c.mode);
      EXPECT_EQ(app_select_boot_app(), c.want)
          << "usb " << int(c.usb_connect) << " usb_mode " << c.usb_mode << " dsc " << c.dsc_type << " mode "
          << c.mode << " sensor " << int(c.sensor_mode) << " avin " << int(c.avin);
    }
  });
}

// The board's clock holds 31 bits of seconds since 1970 (up to January 2038),
// so the upper bound (after 2050) cannot be set on it; the lower one is.
TEST(HcmStart, ClockBefore2013IsResetTo2013) {
  fwh::Run r = in_firmware([] {
    sys_tm t{};
    t.year = 2013;
    t.mday = 1;
    t.sec = 30;
    sys_set_time(&t);
    app_init();
    sys_tm got{};
    sys_get_time(&got);
    EXPECT_EQ(got.year, 2013);
    EXPECT_FALSE(has(fwh::console(), "reset max time"));
    t.year = 2012;
    t.mon = 11;
    t.mday = 31;
    t.hour = 23;
    t.min = 59;
    sys_set_time(&t);
    app_init();
    sys_get_time(&got);
    EXPECT_EQ(got.year, 2013);
    EXPECT_EQ(got.mon, 0);
    EXPECT_EQ(got.mday, 1);
    EXPECT_EQ(got.hour, 0);
    EXPECT_EQ(got.min, 0);
    EXPECT_LT(got.sec, 40) << "the seconds are kept";
  });
  EXPECT_TRUE(has(r.console, "reset max time")) << r.console;
}

TEST(HcmStart, AdvancedThumbnailsNeedADcimRoot) {
  for (const char* opt : {"3lapp=advthm 3lapp=avchd", "3lapp=advthm"}) {
    UW thumb = 0;
    fwh::Run r = in_firmware([&thumb] {
      app_start();
      thumb = sys_status.thumb_app_id;
    }, 120 * sim::kSec, opt);
    const bool avchd = std::string(opt).find("avchd") != std::string::npos;
    EXPECT_EQ(thumb, avchd ? 27u : 33u) << opt;
    EXPECT_EQ(has(r.console, "Current file system doesn't have DCIM root\r\nTurn off advanced thumbnail mode\r\n"),
              avchd)
        << opt;
  }
}

TEST(HcmStart, ModeSwitchTable) {
  struct Case {
    W dsc_type, mode;
    UW from;
    UB sensor_mode, sensor_jack, avin, rec_state, play_type;
    bool busy;
    UW want;           // current application afterwards
    UH want_play_type;  // thumb_play_type afterwards
  } cases[] = {
      {1, 1, 16, 1, 1, 0, 1, 0, false, 20, 0},  {1, 1, 16, 0, 0, 0, 1, 0, false, 16, 0},
      {1, 1, 17, 1, 1, 0, 2, 0, false, 17, 0},  {1, 2, 20, 1, 1, 0, 1, 0, false, 3, 0},
      {1, 2, 17, 1, 1, 0, 1, 0, false, 16, 0},  {1, 2, 17, 1, 1, 0, 1, 0, true, 17, 0},
      {1, 3, 27, 1, 1, 0, 1, 2, false, 20, 2},  {1, 3, 27, 1, 1, 0, 1, 1, false, 16, 3},
      {1, 6, 16, 1, 1, 0, 1, 0, false, 27, 3},  {1, 0, 16, 1, 1, 1, 1, 0, false, 18, 0},
      {1, 0, 16, 1, 1, 0, 1, 0, false, 56, 0},  {0, 1, 17, 1, 1, 0, 1, 0, true, 17, 0},
      {0, 1, 17, 1, 1, 1, 1, 0, false, 18, 0},  {0, 1, 17, 1, 1, 0, 1, 0, false, 27, 3},
      {0, 3, 17, 1, 1, 0, 1, 0, false, 56, 0},  {0, 0, 27, 1, 1, 0, 1, 0, false, 17, 3},
      {0, 0, 17, 0, 0, 0, 1, 0, false, 27, 3},  {0, 0, 17, 0, 0, 1, 1, 0, false, 18, 0},
  };
  fwh::Run r = in_firmware([&cases] {
    sys_status.thumb_app_id = 27;
    for (const Case& c : cases) {
      app_cur_id = 0;
      app_root.child = 0;
      for (UW id : {1u, 3u, 13u, 16u, 17u, 18u, 20u, 27u, 56u}) {
        testapps::rec(id).flags &= ~(APP_FLAG_STARTED | APP_FLAG_READY | APP_FLAG_BUSY | APP_FLAG_BUSY2);
        testapps::rec(id).parent = testapps::rec(id).child = 0;
      }
      app_switch_to(c.from);
      if (c.busy) testapps::rec(c.from).flags |= APP_FLAG_BUSY;
      pref_set(pref_f::dsc_type, c.dsc_type);
      pref_set(pref_f::mode, c.mode);
      sys_status.sensor_mode = c.sensor_mode;
      sys_status.sensor_jack = c.sensor_jack;
      sys_status.avin_plugin_flag = c.avin;
      sys_status.rec_state = c.rec_state;
      sys_status.thumb_play_type = c.play_type;
      app_switch_mode();
      EXPECT_EQ(app_cur_id, c.want) << "dsc " << c.dsc_type << " mode " << c.mode << " from " << c.from;
      EXPECT_EQ(sys_status.thumb_play_type, c.want_play_type) << "dsc " << c.dsc_type << " mode " << c.mode;
      EXPECT_EQ(sys_status.usb_disconnect_repost, 0);
    }
  });
  EXPECT_TRUE(has(r.console, "reject switch mode while busy")) << r.console;
  EXPECT_TRUE(has(r.console, "curapp->id=16,sys_status.pref->mode=1\r\n"));
}

}  // namespace
