// The main loop and the framework's handling of system messages, run with
// the test applications in the firmware (storage up, the manager itself not
// started): one table of codes, then the cases that take virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
#include "app/vout.h"
#include "audio/beep.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "gui/gobj.h"
#include "gui/widgets.h"
#include "image/img_access.h"
#include "mw_calls.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_usb.h"
#include "mw/dmf.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "soc/soc.h"
#include "storage/nvd.h"
#include "sys/bsp.h"
#include "sys/extdev.h"
#include "sys/hmi.h"
#include "sys/pending.h"
#include "sys/pending_app.h"
#include "sys/rtc.h"
#include "sys/start.h"
#include "test_apps.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using testapps::g_log;

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The orientation jack (16) as GPIO 69 and 70 give it: angle 2 (state 1),
// angle 0 (state 2), or neither (state 0, -1 here).
void set_orientation(int angle) {
  soc::Soc& soc = fwh::board().soc();
  soc.set_gpio_input(69, angle == 0);
  soc.set_gpio_input(70, angle == 2);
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
        app_card_test_pretend_task(0);
        set_orientation(-1);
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

// Graphics show (0xb5000016) or hide (0xb5000015) of OSD layers on vout 0.
std::vector<mwcalls::Call> osd_layers(UW cmd, std::initializer_list<VP_INT> layers) {
  std::vector<mwcalls::Call> v;
  for (VP_INT l : layers) v.push_back({"graphics", cmd, 0, l});
  return v;
}

// The layer commands of OSD mode 0: all seven shown.
std::vector<mwcalls::Call> osd_mode0_layers() { return osd_layers(0xb5000016u, {0, 1, 2, 3, 4, 5, 6}); }

std::vector<mwcalls::Call> joined(std::initializer_list<std::vector<mwcalls::Call>> parts) {
  std::vector<mwcalls::Call> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// The LCD backlight's board indicator (8, GPIO 50) as the board keeps it.
int backlight_indicator() {
  UB v = 0xff;
  bsp_get_indicator(8, &v);
  return v;
}

// After key 0xfffe0f1c: the backlight state and its board indicator (-1: not
// looked at), the OSD mode left, the next state, and what the display and
// graphics got (the main loop adds its OSD refresh after every message).
void power_cycle_done(int backlight, int indicator, UB mode, UB next, std::vector<mwcalls::Call> sent) {
  if (backlight >= 0) {
    EXPECT_EQ(sys_status.lcd_backlight, backlight);
  }
  if (indicator >= 0) {
    EXPECT_EQ(backlight_indicator(), indicator);
  }
  EXPECT_EQ(sys_status.osd_mode, mode);
  EXPECT_EQ(sys_status.display_power_state, next);
  sent.push_back({"graphics", 0xb5000019u, 0, 0});
  // The key is user activity: the OSD auto-hide first shows every layer.
  EXPECT_EQ(mwcalls::log(), joined({osd_mode0_layers(), sent}));
}

// The beeps the audio output received since the record was reset: the beep
// number at level 100 each.
void expect_beeps(std::vector<int> ids) {
  audio_beep_call_t b[8];
  ASSERT_EQ(audio_beep_calls(b, 8), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(b[i].type, ids[i]);
    EXPECT_EQ(b[i].level, 100);
    EXPECT_EQ(b[i].answer, 0) << "the audio service took it";
  }
}

// Drains what the handling posted into the queue.
std::vector<UW> posted() {
  std::vector<UW> v;
  std::uint32_t m = 0;
  while (hmi_trcv_msg(&m, 0) == E_OK) v.push_back(m);
  return v;
}

// A formatted card (card_act as given) that is not ready yet, with the
// still camera in mode 2; and back to no card and the defaults.
W g_saved_dsc_type, g_saved_mode;
void mode_key_card(UB act) {
  sys_status.card_ready_state = 1;
  sys_status.card_act = act;
  sys_status.card_format = 0x0c;
  g_saved_dsc_type = pref_get(pref_f::dsc_type);
  g_saved_mode = pref_get(pref_f::mode);
  pref_set(pref_f::dsc_type, 1);
  pref_set(pref_f::mode, 2);
}
void mode_key_card_done() {
  sys_status.card_act = 0;
  sys_status.card_format = 0;
  pref_set(pref_f::dsc_type, g_saved_dsc_type);
  pref_set(pref_f::mode, g_saved_mode);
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
           EXPECT_EQ(backlight_indicator(), 1) << "the board's backlight too";
           EXPECT_EQ(sys_status.last_user_msg, 0xfffeffffu);
         }},
        {"mode key while 16 records reaches it as 0x00150005", 16, [] { sys_status.rec_state = 3; }, 0xfffe000fu,
         {0x00150005u}, [] {
           EXPECT_EQ(sys_status.lcd_backlight, 1);
           EXPECT_TRUE(has(fwh::console(), "application id=16 user command 0xFFFE000F, rematch to 0x150005\r\n"));
         }},
        // The mode key waits for a formatted active card that is not ready
        // yet; an insertion in progress (0xff) is no active card.
        // (Mode 2 of the still camera switches from 17 to 16.)
        {"mode key while the active card is not ready is dropped", 17,
         [] { mode_key_card(4); }, 0xfffe000fu, {}, [] {
           EXPECT_EQ(app_cur_id, 17u) << "no mode switch";
           mode_key_card_done();
         }},
        {"mode key during a card insertion switches the mode", 17,
         [] { mode_key_card(0xff); }, 0xfffe000fu, {}, [] {
           EXPECT_EQ(app_cur_id, 16u) << "the mode switch ran";
           mode_key_card_done();
         }},
        {"backlight off: the record key keeps its code", 17, [] { sys_status.lcd_backlight = 0; }, 0xfffe000cu,
         {0xfffe000cu}, [] { EXPECT_EQ(sys_status.lcd_backlight, 0) << "not user activity"; }},
        {"external output: the backlight key reaches nobody as itself", 17, [] { sys_status.vout = 1; },
         0xfffe0032u, {0xfffeffffu}, [] { sys_status.vout = 0; }},
        {"blocked keys are dropped", 17, [] { app_key_block = 1; }, 0xfffe0001u, {}, [] {
           app_key_block = 0;
           EXPECT_TRUE(has(fwh::console(), "busy now, don't handle user button"));
         }},
        {"a key beeps", 17, [] { audio_beep_calls_clear(); }, 0xfffe0001u, {0xfffe0001u}, [] { expect_beeps({2}); }},
        {"no key beep with the beep setting off", 17,
         [] {
           audio_beep_calls_clear();
           pref_set(pref_f::beep, 0);
         },
         0xfffe0001u, {0xfffe0001u}, [] {
           expect_beeps({});
           pref_set(pref_f::beep, 1);
         }},
        {"the power key does not beep", 17,
         [] {
           audio_beep_calls_clear();
           sys_status.power_off_pending = 1;
         },
         0xfffe000au, {}, [] { expect_beeps({}); }},
        {"no key beep in the menu", 3, [] { audio_beep_calls_clear(); }, 0xfffe0001u, {0xfffe0001u},
         [] { expect_beeps({}); }},
        {"progress 100 hides the bar and still reaches the application", 17, [] {}, 0x400d0064u, {0x400d0064u},
         [] {
           const mwcalls::Call hide_fill{"graphics", 0xb500000du, 0, 432};
           EXPECT_NE(std::find(mwcalls::log().begin(), mwcalls::log().end(), hide_fill), mwcalls::log().end());
         }},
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
           const auto& h = app_timers[1].handlers;
           EXPECT_NE(std::find(std::begin(h), std::end(h), app_force_rec_clear_tick), std::end(h))
               << "the handler was attached";
           app_timer_remove(1, app_force_rec_clear_tick);
         }},
        {"record key outside the recorders requests the recorder", 1, [] { pref_set(pref_f::dsc_type, 1); },
         0xfffe000cu, {}, [] {
           EXPECT_EQ(app_cur_id, 16u);
           app_timer_remove(2, app_boot_rec_tick);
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
        {"USB removed in mass storage: drive A and slot 11 announced again", 37,
         [] {
           sys_status.usb_connect = 1;
           sys_status.card_slot_state[0] = 0x07;
           sys_status.card_slot_state[4] = 0x07;  // slot 11's byte
         },
         0x00030000u, {0x00030000u}, [] {
           // Drive A checked and notified again: only its present bit is
           // left; slot 11 has no card.
           EXPECT_EQ(sys_status.card_slot_state[0], 0x02);
           EXPECT_EQ(sys_status.card_act, 0xff);
           EXPECT_EQ(sys_status.card_slot_state[4], 0);
         }},
        {"display power cycle 0: layer on, backlight on, OSD mode 0 applied", 17,
         [] {
           sys_status.display_power_state = 0;
           bsp_set_indicator(8, 0);
         },
         0xfffe0f1cu, {}, [] {
           // Video layer on vout 0, clear colour 15, every object hidden.
           power_cycle_done(1, 1, 0, 1,
                            joined({{{"display", 0xb700000bu, 0, 1}, {"graphics", 0xb500001au, 15, 0}},
                                    osd_mode0_layers(),
                                    {{"graphics", 0xb5000014u, 0, 0}}}));
         }},
        {"display power cycle 1: panel dark, OSD mode 0 applied", 17,
         [] {
           sys_status.display_power_state = 1;
           sys_status.osd_mode = 1;
         },
         0xfffe0f1cu, {}, [] {
           // The video layer goes off through the disable command.
           power_cycle_done(-1, -1, 0, 2,
                            joined({{{"graphics", 0xb500001au, 0, 0},
                                     {"graphics", 0xb5000014u, 0, 0},
                                     {"display", 0xb700000cu, 0, 1}},
                                    osd_mode0_layers()}));
           // Brightness 0 reached the panel (SPI slave 1).
           const auto& spi = fwh::board().soc().spi().log();
           ASSERT_FALSE(spi.empty());
           EXPECT_EQ(spi.back().word, 0x7000u);
           EXPECT_EQ(spi.back().select, 1u << 1);
           fwh::drain_log();
           EXPECT_TRUE(has(fwh::console(), "want to set indicator 48")) << "the dark-panel pattern";
         }},
        {"display power cycle 2: backlight on, OSD mode 2 applied", 17,
         [] {
           bsp_set_indicator(8, 0);
           sys_status.display_power_state = 2;
         },
         0xfffe0f1cu, {}, [] {
           // Mode 2: layers 0, 3 and 5 shown, 1, 2 and 4 hidden, 6 left alone.
           // The backlight is noted on; its indicator is left to the panel's
           // power-up (GPIO 49), the display still being off at that moment.
           power_cycle_done(1, 0, 2, 0,
                            joined({{{"graphics", 0xb500001au, 0, 0}},
                                    osd_layers(0xb5000016u, {0}),
                                    osd_layers(0xb5000015u, {1, 2}),
                                    osd_layers(0xb5000016u, {3}),
                                    osd_layers(0xb5000015u, {4}),
                                    osd_layers(0xb5000016u, {5}),
                                    {{"display", 0xb700000bu, 0, 1}}}));
         }},
        {"timer tick without handlers is consumed", 17, [] {}, 0x000a0004u, {}, [] {}},
        {"night mode off restores the AE target of the bias setting", 17,
         [] {
           sys_status.night_scene_on = 1;
           pref_set(pref_f::ae_bias, 1);
           mw_pending_reset();
         },
         0xfffe0055u, {}, [] {
           // 0xb6000861 reaches the Image Manager task as message 36 with the
           // signed value, which 0xb6000862 reads back.
           UH value = 0;
           ASSERT_EQ(img_get_value_d(&value), 0);
           EXPECT_EQ(static_cast<H>(value), -27) << "1/16 EV steps of the AE bias table";
           EXPECT_EQ(sys_status.night_scene_on, 0);
           pref_set(pref_f::ae_bias, 6);
         }},
        // The start-up line "app_request: no application 11" on a card of
        // small clusters: the format application asked for, absent here.
        {"a card with small clusters asks for the format application", 17, [] { sys_status.format_pending = 0; },
         0x00010005u, {}, [] {
           EXPECT_EQ(sys_status.format_pending, 1);
           EXPECT_TRUE(has(fwh::console(), "app_request: no application 11")) << "application 11 not asked for";
           EXPECT_EQ(app_cur_id, 17u) << "the recorder stays";
           sys_status.format_pending = 0;
         }},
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
      mwcalls::Capture sent;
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

// LCD auto-off at 2 timer-5 ticks (byte 150): the main loop arms it, the
// backlight (GPIO 50, board indicator 8) goes dark on the second tick of
// 5 s; a key lights it and the countdown starts over.
TEST(HcmLoop, LcdGoesDarkOnTheSecondTimer5TickAndAKeyLightsIt) {
  in_firmware([] {
    pref_set(pref_f::lcd_off, 2);
    sys_status.lcd_off_countdown = 2;
    sys_status.vout = 0;
    app_switch_to(17);
    app_lcd_backlight_set(1);
    start_loop();
    dly_tsk(9000);
    EXPECT_EQ(backlight_indicator(), 1) << "one tick only";
    dly_tsk(1500);
    EXPECT_EQ(backlight_indicator(), 0) << "dark after the second tick";
    EXPECT_EQ(sys_status.lcd_backlight, 0);
    hmi_send_msg(0xfffe0001u);
    dly_tsk(100);
    EXPECT_EQ(backlight_indicator(), 1) << "a key lights it";
    dly_tsk(9000);
    EXPECT_EQ(backlight_indicator(), 1) << "the countdown started over";
    dly_tsk(2000);
    EXPECT_EQ(backlight_indicator(), 0);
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
    app_card_test_pretend_task(1);
    sys_status.card_slot_state[2] = 0x02;  // slot 3's byte
    sys_status.card_slot_state[0] = 0x02;
    const std::size_t from = fwh::console().size();
    hmi_send_msg(0x00010001u);
    dly_tsk(25);
    hmi_send_msg(0x00010301u);
    dly_tsk(45);
    EXPECT_EQ(sys_status.card_event_pending, 0x00010301u);
    EXPECT_EQ(app_card_event_rank(), 6u);
    EXPECT_EQ(sys_status.slot3_card, 1);
    fwh::drain_log();
    EXPECT_FALSE(has(fwh::console().substr(from), "Card Removed during Card Insert")) << "nothing starts while the task runs";
    app_card_test_pretend_task(0);
    dly_tsk(50);
    fwh::drain_log();
    // One sequence, for slot 3 (no card there: its byte is cleared, drive
    // A's is not); the task was deleted when it reported back.
    const std::string out = fwh::console().substr(from);
    const std::size_t first = out.find("Card Removed during Card Insert");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find("Card Removed during Card Insert", first + 1), std::string::npos) << "started once";
    EXPECT_EQ(sys_status.card_slot_state[2], 0);
    EXPECT_EQ(sys_status.card_slot_state[0], 0x02);
    EXPECT_EQ(app_card_insert_task_exists(), 0);
  });
}

// Handled one by one: each insertion that is still the highest goes round
// again after 10 ms; a superseded copy coming back is not posted again.
TEST(HcmLoop, CardInsertionWhileTheTaskRunsGoesRoundEvery10ms) {
  in_firmware([] {
    app_switch_to(17);
    app_card_test_pretend_task(1);
    posted();
    struct Step {
      UW msg;
      UW wait_ms;
      std::vector<UW> post;
    } steps[] = {
        {0x00010001u, 10, {0x00010001u}},
        {0x00010001u, 10, {0x00010001u}},
        {0x00010301u, 10, {0x00010301u}},
        {0x00010001u, 0, {}},
        {0x00010301u, 10, {0x00010301u}},
    };
    for (const Step& s : steps) {
      const UW t0 = now_ms();
      hcm_handle_message(s.msg);
      EXPECT_EQ(now_ms() - t0, s.wait_ms) << std::hex << s.msg;
      EXPECT_EQ(posted(), s.post) << std::hex << s.msg;
    }
    EXPECT_EQ(sys_status.card_event_pending, 0x00010301u);
    EXPECT_EQ(app_card_insert_task_exists(), 1) << "none started";
    app_card_test_pretend_task(0);
    EXPECT_EQ(app_card_insert_task_exists(), 0);
  });
}

// A PC on the board's USB port: once the device pulls up, a bus reset,
// SET_ADDRESS 1 and SET_CONFIGURATION 1, run on the clock beside the
// firmware.
class PcOnPort {
 public:
  PcOnPort() { poll_.set([this] { step(); }); }
  void attach_after(sim::Time delay) { poll_.schedule_in(delay); }

 private:
  using Port = board::UsbHostPort;
  static Port::Request control(int addr, std::uint8_t request, std::uint8_t value) {
    Port::Request r;
    r.kind = Port::Kind::Control;
    r.addr = addr;
    r.setup = {0x00, request, value, 0, 0, 0, 0, 0};
    r.timeout = 500 * sim::kMs;
    return r;
  }
  void step() {
    Port& port = fwh::board().usb_port();
    if (!port.connected()) return poll_.schedule_in(sim::kMs);
    port.reset(false, [&port] {
      port.submit(control(0, 5, 1), [&port](const Port::Result&) { port.submit(control(1, 9, 1), nullptr); });
    });
  }
  sim::Event poll_;
};

// The controller's state word tells them apart: a host's bus reset on a
// powered device (low 4 bits 12) is a PC; VBUS alone, after the seven tries
// 100 ms apart, a charger.
TEST(HcmLoop, UsbDetectionTellsAPcFromACharger) {
  struct Case {
    bool pc;
    UB host_skip;
    UB want_connect;
    UW min_ms, max_ms;
    const char* text;
  } cases[] = {
      {true, 0, 1, 400, 1000, "USB CONNECT TO PC@"},
      {true, 1, 2, 400, 1000, "CHARGING DC IN@"},
      {false, 0, 2, 1000, 1050, "CHARGING DC IN@"},
  };
  fwh::Run r = in_firmware([&cases] {
    app_switch_to(17);
    sys_status.rec_state = 1;
    // The cable in: the driver's poll marks it within 300 ms.
    fwh::board().usb_port().set_vbus(true);
    dly_tsk(400);
    ASSERT_EQ(usb_cable_inserted(), 1);
    PcOnPort pc;
    for (const Case& c : cases) {
      sys_status.usb_connect = 0;
      sys_status.usb_host_skip = c.host_skip;
      // Past the framework's 400 ms wait and its class restart.
      if (c.pc) pc.attach_after(420 * sim::kMs);
      const std::size_t from = fwh::console().size();
      const UW t0 = now_ms();
      EXPECT_EQ(app_usb_detect(), 0);
      const UW took = now_ms() - t0;
      EXPECT_GE(took, c.min_ms) << c.pc;
      EXPECT_LT(took, c.max_ms) << c.pc;
      EXPECT_EQ(sys_status.usb_connect, c.want_connect) << c.pc;
      EXPECT_EQ(sys_status.usb_host_skip, 0);
      EXPECT_TRUE(has(fwh::console().substr(from), c.text)) << c.pc << fwh::console().substr(from);
      mw_usb_stop_class();
    }
    fwh::board().usb_port().set_vbus(false);
    dly_tsk(400);
    EXPECT_EQ(app_usb_detect(), -1) << "no cable";
  });
}

TEST(HcmLoop, GsensorFlipBackWithin480msChangesNothing) {
  fwh::Run r = in_firmware([] {
    app_switch_to(17);
    start_loop();
    pending_reset();
    set_orientation(2);
    hmi_send_msg(0x00150006u);
    dly_tsk(200);
    set_orientation(0);
    dly_tsk(800);
    fwh::drain_log();
    EXPECT_EQ(sys_status.gsensor_rotated, 0);
    EXPECT_FALSE(has(fwh::console(), "app_rotate_video_osd="));
    EXPECT_FALSE(has(fwh::console(), "HMSG_GSENSOR_ROTATE,"));

    // Held: the change is taken after eight agreeing reads and applied at
    // once in the video recorder: the LCD turned over.
    pref_set(pref_f::gsensor_rotate_off, 0);
    sys_status.vout = 0;
    set_orientation(2);
    const UW t0 = now_ms();
    hmi_send_msg(0x00150007u);
    dly_tsk(470);
    fwh::drain_log();
    EXPECT_FALSE(has(fwh::console(), "HMSG_GSENSOR_ROTATE,")) << "still debouncing at " << now_ms() - t0;
    dly_tsk(100);
    fwh::drain_log();
    EXPECT_TRUE(has(fwh::console(), "app_rotate_video_osd=1,id=17\r\n"));
    EXPECT_TRUE(has(fwh::console(), "app_rotate_video_osd done\r\n"));
    EXPECT_EQ(pref_get(pref_f::rotation), 1);
    EXPECT_EQ(sys_status.lcd_flip_applied, 1);
    EXPECT_EQ(sys_status.gsensor_rotated, 0) << "applied";
    set_orientation(-1);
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

// A resolution the sensor cannot take leaves the camera without a sensor
// mode: no recorder fits.
TEST(HcmStart, BootSelectionOfNoApplicationKeepsTheRoot) {
  struct Case {
    W mres;
    UW want_cur;
  } cases[] = {{20, 0}, {2, 16}};
  for (const Case& c : cases) {
    fwh::Run r = in_firmware([&c] {
      pref_set(pref_f::quick_record, 1);
      pref_set(pref_f::mres, c.mres);
      pref_set(pref_f::mres_alt, c.mres);
      ASSERT_EQ(pref_save(), 0);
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

// What the start-up sent to the display and graphics, read as the receivers
// read it while the call is made (the records live on the sender's stack).
struct Sent {
  struct Osd {
    VP_INT vout;
    disp_key_t key;
    const disp_key_t* key_at;
    VP_INT width, height;
  };
  struct Str {
    VP_INT table, id;
    std::u16string text;
  };
  std::vector<Osd> osd;
  std::vector<Str> str;
};
Sent g_sent;

int capture_hook(const mw_pending_call_t* c, int*) {
  const std::string who = c->who;
  if (who == "display" && c->cmd == 0xb7000024u) {
    // p2 is read as the record only when p1 names a vout.
    const auto* r = c->p1 == 0 || c->p1 == 1 ? reinterpret_cast<const disp_osd_size_t*>(c->p2) : nullptr;
    Sent::Osd o{c->p1, {}, nullptr, -1, -1};
    if (r != nullptr) {
      o.key_at = r->key;
      if (r->key != nullptr) o.key = *r->key;
      o.width = r->width;
      o.height = r->height;
    }
    g_sent.osd.push_back(o);
  } else if (who == "graphics" && c->cmd == 0xb5000011u) {
    // Only with a language index in p1 (a string id there is the wrong form).
    const auto* r = c->p1 >= 0 && c->p1 < 0x100 ? reinterpret_cast<const gobj_string_update_t*>(c->p2) : nullptr;
    Sent::Str st{c->p1, -1, {}};
    if (r != nullptr) {
      st.id = r->string_id;
      for (const char16_t* t = r->text; t != nullptr && *t != 0 && st.text.size() < 200; ++t) st.text += *t;
    }
    g_sent.str.push_back(st);
  }
  return 0;
}

TEST(HcmStart, CommandsToRecorderDisplayAndGraphicsTakeTheReceiversForms) {
  struct Case {
    W gsensor_level, gps_power;
    VP_INT want_2097, want_2096;
  } cases[] = {{0, 0, 0, 1}, {3, 1, 1, 0}, {6, 2, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gsensor_level);
    in_firmware([&c] {
      pref_set(pref_f::gsensor_level, c.gsensor_level);
      pref_set(pref_f::gps_power, c.gps_power);
      pref_set(pref_f::language, 5);
      ASSERT_EQ(pref_save(), 0);
      g_sent = Sent{};
      {
        mwcalls::Capture cap(capture_hook);
        app_start();
        app_osd_init_version_strings();
      }

      // Recorder: the av recorder holds the bytes.
      rec_av_view_t av{};
      ASSERT_EQ(rec_av_view(0, &av), 0);
      EXPECT_EQ(av.ff_tail[2], c.want_2097);
      EXPECT_EQ(av.ff_tail[1], c.want_2096);
      EXPECT_EQ(av.piv_enable, 1);
      // Display: six OSD sizes on vout 0, each output mode (720p, 480p,
      // 1080i, 576p, 480i, 576i) for its own key at its own picture size.
      ASSERT_EQ(g_sent.osd.size(), 6u);
      constexpr VP_INT kSize[6][2] = {{1280, 720}, {720, 480}, {1920, 1080}, {720, 576}, {720, 480}, {720, 576}};
      for (std::size_t i = 0; i < 6; ++i) {
        const Sent::Osd& o = g_sent.osd[i];
        EXPECT_EQ(o.vout, 0) << i;
        ASSERT_NE(o.key_at, nullptr) << i;
        EXPECT_EQ(o.width, kSize[i][0]) << i;
        EXPECT_EQ(o.height, kSize[i][1]) << i;
        EXPECT_EQ(o.key.kind, DISP_KEY_ANY_KIND) << i;
        EXPECT_EQ(o.key.mode, static_cast<std::int32_t>(i + 1)) << i;
        EXPECT_EQ(o.key.param, 0) << i;
        EXPECT_EQ(o.key.extra, DISP_KEY_ANY_EXTRA) << i;
      }
      // Graphics: the texts of three strings of the current language.
      ASSERT_EQ(g_sent.str.size(), 3u);
      const std::u16string unknown = u"UNKNOWN                ";
      ASSERT_EQ(unknown.size(), 23u);
      std::u16string ver = u" ";
      for (const char* t = verinfo_get_text("lumora"); *t; ++t) ver += static_cast<char16_t>(*t);
      const Sent::Str want_str[] = {{5, 0x10f, unknown}, {5, 0x110, unknown}, {5, 0x131, ver}};
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_sent.str[i].table, want_str[i].table) << i;
        EXPECT_EQ(g_sent.str[i].id, want_str[i].id) << i;
        EXPECT_TRUE(g_sent.str[i].text == want_str[i].text) << i;
      }
    });
  }
}

// The start registers the sensor and fills its resolution list; mres_check
// is the RESOLUTION menu's row of pref.mres in the frame family of
// pref.video_system.
TEST(HcmStart, SensorRecordAndTheResolutionMenuRow) {
  in_firmware([] {
    sensor_dev_clear();
    app_start();
    const sensor_dev* s = sensor_dev_get();
    ASSERT_NE(s->init_modes, nullptr);
    EXPECT_EQ(s->name[0], u'o');
    // The sensor's list for a core above 162 MHz: ids 2, 7, 8, 12 in pairs, then 25.
    ASSERT_EQ(app_res_menu.video_count, 9u);
    struct Case {
      W mres, video_system, photo_size;
      UW want;
    } cases[] = {
        {2, 0, 1, 0}, {2, 1, 2, 1}, {7, 0, 3, 2}, {7, 1, 4, 3}, {8, 1, 1, 5},
        {12, 0, 1, 6}, {12, 1, 1, 7}, {25, 0, 1, 8}, {25, 1, 1, 8}, {13, 1, 1, 0},
    };
    for (const Case& c : cases) {
      pref_set(pref_f::mres, c.mres);
      pref_set(pref_f::video_system, c.video_system);
      pref_set(pref_f::photo_size, c.photo_size);
      pref_set(pref_f::skip_power_key, 1);  // the start clears it: no power-key wait
      ASSERT_EQ(pref_save(), 0);
      const std::size_t from = fwh::console().size();
      app_sys_init();
      EXPECT_EQ(sys_status.mres_check, c.want) << "mres " << c.mres << " video_system " << c.video_system;
      EXPECT_EQ(sys_status.photo_size_index, static_cast<UW>(c.photo_size - 1)) << c.photo_size;
      EXPECT_TRUE(has(fwh::console().substr(from), "mres_check=" + std::to_string(c.want) + "\r\n"));
    }
  });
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

// The start-up sets only the configuration bit: the last file indexes that
// the preference record carries over a power cycle stay as loaded.
TEST(HcmStart, DmfConfigBitAtStartKeepsTheStoredLastFileIndexes) {
  in_firmware([] {
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, reinterpret_cast<VP_INT>(&dmf_dcf_ops),
                         reinterpret_cast<VP_INT>(&dmf_dcf_id)), 0);
    dmf_vrtype_map[2] = DMF_STYPE_DCF;
    auto flags = [] {
      dcf_config_t c{};
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<VP_INT>(&c)), 0);
      return c.flags;
    };
    dcf_config_t off{};
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<VP_INT>(&off)), 0);
    off.flags &= ~0x80u;
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<VP_INT>(&off)), 0);
    ASSERT_EQ(flags() & 0x80u, 0u);
    pref_set(pref_f::dmf_cfg_flag, 1);
    pref_set(pref_f::dmf_video_last_index, 0x12345);
    pref_set(pref_f::dmf_photo_last_index, 0x22222);
    pref_set(pref_f::dmf_sound_last_index, 0x33333);
    app_init();
    EXPECT_EQ(flags() & 0x80u, 0x80u);
    EXPECT_EQ(pref_get(pref_f::dmf_video_last_index), 0x12345);
    EXPECT_EQ(pref_get(pref_f::dmf_photo_last_index), 0x22222);
    EXPECT_EQ(pref_get(pref_f::dmf_sound_last_index), 0x33333);
    // The setting itself clears the bit, or sets it and takes the indexes.
    pref_set(pref_f::dmf_cfg_flag, 0);
    EXPECT_EQ(app_dmf_apply_config(), 0);
    EXPECT_EQ(flags() & 0x80u, 0u);
    EXPECT_EQ(pref_get(pref_f::dmf_video_last_index), 0x12345);
    pref_set(pref_f::dmf_cfg_flag, 1);
    EXPECT_EQ(app_dmf_apply_config(), 0);
    EXPECT_EQ(flags() & 0x80u, 0x80u);
    EXPECT_EQ(pref_get(pref_f::dmf_video_last_index), AMP_dmf_get_cur_id(2));
    EXPECT_EQ(pref_get(pref_f::dmf_photo_last_index), AMP_dmf_get_cur_id(0));
    // Without a DCF the failure is printed and nothing changes.
    for (auto& v : dmf_vrtype_map) v = DMF_STYPE_NONE;
    EXPECT_EQ(app_dmf_apply_config(), -1);
    EXPECT_TRUE(has(fwh::console(), "Fail to MW_DMF_GET_CONFIG (-1)"));
  });
}

// "3lapp=avchd": movies served by the AVCHD database with maker id and code
// 0, photos by DCF, the drives' instances made; the recorder set to AVCHD.
TEST(HcmStart, AvchdStartConfiguresMoviesAndPhotos) {
  std::uint16_t maker_id = 0xffff, maker_code = 0xffff;
  std::int32_t movies = -1, photos = -1, impl = -1;
  const std::string img = tsup::fat_image("hcm_avchd.img", 64, 16, "HCMAVCHD");
  fwh::Run r = in_firmware([&] {
    // A card in the slot, drive D the root: the maker settings reach the
    // database of the active drive.
    ASSERT_TRUE(fwcard::insert_card(img));
    std::uint32_t slot = 3;
    ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
    pref_set(pref_f::file_system, 1);
    app_init();
    movies = dmf_vrtype_map[2];
    photos = dmf_vrtype_map[0];
    impl = dmf_get_impl_id(u"D:", 2);
    AMP_dmf_get_maker_id(2, reinterpret_cast<VP_INT>(&maker_id));
    AMP_dmf_get_maker_code(2, reinterpret_cast<VP_INT>(&maker_code));
  }, 120 * sim::kSec, "3lapp=avchd");
  EXPECT_EQ(movies, DMF_STYPE_AVCHD);
  EXPECT_EQ(photos, DMF_STYPE_DCF);
  EXPECT_EQ(impl, DMF_STYPE_AVCHD);
  EXPECT_EQ(maker_id, 0);
  EXPECT_EQ(maker_code, 0);
  EXPECT_TRUE(has(r.console, "DemoApp AVCHD audio CODEC set to AC3")) << r.console;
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

// The start-up's blending size limit goes to the blend limit command (size in
// p1), not to the stamp-plane parameter of the graphics parameter set.
TEST(HcmStart, BlendingSizeLimitGoesToTheBlendLimitCommand) {
  in_firmware([] {
    std::vector<mwcalls::Call> sent;
    {
      mwcalls::Capture cap;
      app_start();
      sent = cap.calls();
    }
    const mwcalls::Call limit{"graphics", 0xb5000026u, 0x11ebb7, 0};
    EXPECT_EQ(std::count(sent.begin(), sent.end(), limit), 1) << ::testing::PrintToString(sent);
    // The stamp plane parameter takes 0 or 1; the size is no value of it.
    for (const mwcalls::Call& c : sent) EXPECT_NE(c.p1, static_cast<VP_INT>(0xb500800du)) << c;
  });
}

// With an output (the LCD by default) the start-up enables the video and OSD
// layers of vout 0.
TEST(HcmStart, SysInitEnablesTheDisplayLayersWithAnOutput) {
  in_firmware([] {
    std::vector<mwcalls::Call> sent;
    {
      mwcalls::Capture cap;
      app_sys_init();
      sent = cap.calls();
    }
    ASSERT_EQ(sys_status.vout, 0);
    const mwcalls::Call enable{"display", 0xb700000bu, 0, 3};
    EXPECT_EQ(std::count(sent.begin(), sent.end(), enable), 1) << ::testing::PrintToString(sent);
  });
}

// A resolution list of single entries (the sensor's list on a slow core):
// each id's row is its own entry in either frame family.
TEST(HcmStart, ResolutionMenuRowInAListOfSingleEntries) {
  in_firmware([] {
    sensor_dev_clear();  // the list below stays as set
    const app_menu_pair slow[6] = {{157, 8}, {158, 12}, {159, 13}, {160, 14}, {161, 15}, {162, 25}};
    app_res_menu = app_resolution_menu{};
    for (const app_menu_pair& p : slow) app_res_menu.video[app_res_menu.video_count++] = p;
    struct Case {
      W mres, video_system;
      UW want;
    } cases[] = {{8, 0, 0}, {8, 1, 0}, {12, 1, 1}, {13, 0, 2}, {15, 1, 4}, {25, 0, 5}, {25, 1, 5}, {2, 1, 0}};
    for (const Case& c : cases) {
      pref_set(pref_f::mres, c.mres);
      pref_set(pref_f::video_system, c.video_system);
      pref_set(pref_f::skip_power_key, 1);
      ASSERT_EQ(pref_save(), 0);
      app_sys_init();
      EXPECT_EQ(sys_status.mres_check, c.want) << "mres " << c.mres << " video_system " << c.video_system;
    }
  });
}

// The start-up's recorder commands name the av recorder's pipeline in p1 and
// carry their byte in p2: the av recorder holds the bytes, no other pipeline
// hears of them.
TEST(HcmStart, RecorderCommandsNameTheAvRecordersPipe) {
  in_firmware([] {
    ASSERT_EQ(amp_ids.rec_av, 1);
    pref_set(pref_f::gsensor_level, 2);
    pref_set(pref_f::gps_power, 0);
    pref_set(pref_f::skip_power_key, 1);
    ASSERT_EQ(pref_save(), 0);
    const char* others[] = {"rec_sound", "rec_photo", "rec_pccam", "rec_pbcap"};
    unsigned before[4];
    for (int k = 0; k < 4; ++k) before[k] = mw_pending_count(others[k], MW_PENDING_ANY);
    std::vector<mwcalls::Call> sent;
    {
      mwcalls::Capture cap;
      app_sys_init();
      sent = cap.calls();
    }
    const std::vector<mwcalls::Call> want = {{"display", 0xb700000bu, 0, 3}};
    EXPECT_EQ(sent, want);
    rec_av_view_t av{};
    ASSERT_EQ(rec_av_view(0, &av), 0);
    EXPECT_EQ(av.ff_tail[2], 1);
    EXPECT_EQ(av.ff_tail[1], 1);
    EXPECT_EQ(av.piv_enable, 1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(mw_pending_count(others[k], MW_PENDING_ANY), before[k]) << others[k];
  });
}

// A camera started with its HDMI sink already plugged: the outputs are set
// up before the layouts exist, yet once the start is through vout 0's OSD
// shows the TV's layout (1, 720 x 480) and the widgets place by flag 0.
// Without the sink it shows the LCD's (0, 320 x 240) with flag 1.
TEST(HcmStart, StartWithTheHdmiSinkPluggedShowsTheTvLayout) {
  tsup::require_tool(tsup::python3());
  const std::string edid_dir = tsup::temp_path("hcm_start_edid");
  int st = -1;
  tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/tools/edid_make.py " + edid_dir, &st);
  ASSERT_EQ(st, 0);
  const std::vector<std::uint8_t> edid = tsup::read_file(edid_dir + "/tv1080.bin");
  ASSERT_FALSE(edid.empty());
  struct Case {
    bool hdmi;
    UB vout;
    std::int32_t layout, width, height;
    UW flag;
  } cases[] = {{true, 2, 1, 720, 480, 0}, {false, 0, 0, 320, 240, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hdmi ? "HDMI plugged" : "no sink");
    in_firmware([&c, &edid] {
      soc::Soc& soc = fwh::board().soc();
      soc.idc().ddc().data = edid;
      soc.idc().ddc().absent = !c.hdmi;
      soc.hdmi().set_hot_plug(c.hdmi);
      soc.hdmi().set_sense(c.hdmi);
      pref_set(pref_f::skip_power_key, 1);
      ASSERT_EQ(pref_save(), 0);
      app_start();
      EXPECT_EQ(sys_status.vout, c.vout);
      EXPECT_EQ(gobj_ctx.cur_layout[0], c.layout);
      const gui_object_t* header = gobj_object(0, 0);
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->w, c.width);
      EXPECT_EQ(header->h, c.height);
      EXPECT_EQ(app_vout_gui_layout_flag(), c.flag);
      EXPECT_EQ(ui_app_hooks.layout_flag, static_cast<std::int32_t>(c.flag));
    });
  }
}

// The display power cycle's last step sets OSD mode 2: layers 0, 3 and 5
// shown, 1, 2 and 4 hidden (graphics show/hide layer, vout selector 0).
TEST(HcmLoop, DisplayPowerCycleBackOnShowsTheLayersOfOsdMode2) {
  in_firmware([] {
    ASSERT_EQ(app_switch_to(17), 0);
    sys_status.lcd_backlight = 1;
    sys_status.display_power_state = 2;
    std::vector<mwcalls::Call> sent;
    {
      mwcalls::Capture cap;
      hcm_handle_message(0xfffe0f1cu);
      sent = cap.calls();
    }
    EXPECT_EQ(sys_status.osd_mode, 2);
    // The key's activity shows every layer first; the mode's commands come
    // last for each layer it touches, layer 6 is left shown.
    const auto last_for = [&sent](VP_INT layer) {
      for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        if (std::strcmp(it->who, "graphics") == 0 && (it->cmd == 0xb5000015u || it->cmd == 0xb5000016u) && it->p2 == layer)
          return it->cmd;
      return 0u;
    };
    for (VP_INT layer : {0, 3, 5, 6}) EXPECT_EQ(last_for(layer), 0xb5000016u) << "layer " << layer;
    for (VP_INT layer : {1, 2, 4}) EXPECT_EQ(last_for(layer), 0xb5000015u) << "layer " << layer;
  });
}

// Each OSD display mode's layer commands (vout selector 0); layer 6 is left
// alone in modes 1 and 2, and a mode out of range sends nothing.
TEST(OsdDisplayMode, LayersShownAndHiddenByMode) {
  in_firmware([] {
    const struct {
      UB mode;
      std::vector<mwcalls::Call> want;
    } rows[] = {
        {0, osd_mode0_layers()},
        {1, joined({osd_layers(0xb5000016u, {0, 1}), osd_layers(0xb5000015u, {2}), osd_layers(0xb5000016u, {3}),
                    osd_layers(0xb5000015u, {4}), osd_layers(0xb5000016u, {5})})},
        {2, joined({osd_layers(0xb5000016u, {0}), osd_layers(0xb5000015u, {1, 2}), osd_layers(0xb5000016u, {3}),
                    osd_layers(0xb5000015u, {4}), osd_layers(0xb5000016u, {5})})},
        {3, {}},
    };
    for (const auto& row : rows) {
      sys_status.osd_mode = row.mode;
      mwcalls::Capture cap;
      EXPECT_EQ(app_osd_apply_display_mode(), 0);
      EXPECT_EQ(cap.calls(), row.want) << "mode " << int{row.mode};
    }
  });
}
