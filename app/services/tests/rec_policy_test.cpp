// Recording start policy: which handler a recorder start installs, what the
// record-key handlers hand the application, the forced-recording end, and
// the shock detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/rec_policy.h"
#include "app/sys_status.h"
#include "mw/registry.h"
#include "svc_fixture.h"
#include "sys/hmi.h"
#include "board/board.h"

namespace {

std::vector<UW> g_keys;
INT on_message(UW msg) {
  g_keys.push_back(msg);
  return 0;
}
app_info_t g_app{};

// A recorder application (id) that records the keys it is handed.
void install(UW id, UW flags = APP_FLAG_READY) {
  g_app = app_info_t{};
  g_app.id = id;
  g_app.flags = flags;
  g_app.on_message = on_message;
  app_table[id] = &g_app;
  app_cur_id = id;
  g_keys.clear();
}

bool on_timer(UW timer, app_timer_handler_t h) {
  const auto& v = app_timers[timer].handlers;
  return std::find(std::begin(v), std::end(v), h) != std::end(v);
}

void clear_start_state() {
  app_timer_init();
  sys_status.emergency_mode_change = 0;
  sys_status.pure_dc_in_jack = 0;
  sys_status.car_mode_off = 0;
  sys_status.bootup_2_rec_request = 0;
  sys_status.line_control_jack = 0;
  sys_status.is_slide_record_button_on = 0;
  sys_status.rec_state = 1;
  sys_status.rec_time_left = 100;
  pref_set(pref_f::battery_level, 1);
  pref_set(pref_f::quick_record, 0);
  pref_set(pref_f::pre_record, 0);
  pref_set(pref_f::auto_record, 0);
  pref_set(pref_f::motion_detect, 0);
}

TEST(RecPolicy, StartDecision) {
  enum Want { kNone, kBoot, kDc };
  struct Case {
    std::string name;
    UW app;
    std::function<void()> set;
    Want want;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"emergency", 17, [] { sys_status.emergency_mode_change = 1; }, kBoot, [] {}},
      {"DC in, car mode on: the DC handler whatever boot and battery say", 17,
       [] {
         sys_status.pure_dc_in_jack = 1;
         sys_status.bootup_2_rec_request = 1;
         pref_set(pref_f::battery_level, 0);
       },
       kDc, [] {}},
      {"DC in, car mode off, boot request and battery", 16,
       [] {
         sys_status.pure_dc_in_jack = 1;
         sys_status.car_mode_off = 1;
         sys_status.bootup_2_rec_request = 1;
       },
       kBoot, [] {}},
      {"DC in, car mode off, no battery", 16,
       [] {
         sys_status.pure_dc_in_jack = 1;
         sys_status.car_mode_off = 1;
         sys_status.is_slide_record_button_on = 1;
         pref_set(pref_f::battery_level, 0);
       },
       kNone, [] {}},
      {"boot request without battery: cleared, nothing", 17,
       [] {
         sys_status.bootup_2_rec_request = 1;
         pref_set(pref_f::battery_level, 0);
       },
       kNone, [] { EXPECT_EQ(sys_status.bootup_2_rec_request, 0); }},
      {"boot request, car mode off, no quick record", 17,
       [] {
         sys_status.bootup_2_rec_request = 1;
         sys_status.car_mode_off = 1;
       },
       kNone, [] { EXPECT_EQ(sys_status.bootup_2_rec_request, 0); }},
      {"boot request, car mode off, quick record", 17,
       [] {
         sys_status.bootup_2_rec_request = 1;
         sys_status.car_mode_off = 1;
         pref_set(pref_f::quick_record, 1);
       },
       kBoot, [] {}},
      {"line control: cleared, start", 18, [] { sys_status.line_control_jack = 1; }, kBoot,
       [] { EXPECT_EQ(sys_status.line_control_jack, 0); }},
      {"nothing asked", 17, [] {}, kNone, [] {}},
      {"pre-recording with time left", 17, [] { pref_set(pref_f::pre_record, 1); }, kBoot, [] {}},
      {"pre-recording without time left", 17,
       [] {
         pref_set(pref_f::pre_record, 1);
         sys_status.rec_time_left = 0;
       },
       kNone, [] {}},
      {"auto record while pre-recording", 17,
       [] {
         pref_set(pref_f::auto_record, 1);
         sys_status.rec_state = 2;
       },
       kNone, [] {}},
      {"motion detection, no pre-recording, auto record: standby only", 17,
       [] {
         pref_set(pref_f::motion_detect, 1);
         pref_set(pref_f::auto_record, 1);
       },
       kNone, [] { EXPECT_EQ(g_app.attr & 0x1000u, 0x1000u); }},
      {"motion detection with pre-recording", 17,
       [] {
         pref_set(pref_f::motion_detect, 1);
         pref_set(pref_f::pre_record, 1);
       },
       kBoot, [] { EXPECT_EQ(g_app.attr & 0x1000u, 0u); }},
      {"not a recorder", 20, [] { sys_status.emergency_mode_change = 1; }, kNone, [] {}},
  };
  svc::in_firmware([&cases] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      clear_start_state();
      install(c.app);
      c.set();
      app_check_boot_to_record();
      EXPECT_EQ(on_timer(2, app_boot_rec_tick), c.want == kBoot);
      EXPECT_EQ(on_timer(2, app_boot_rec_tick_dc), c.want == kDc);
      c.check();
      app_table[c.app] = nullptr;
    }
  });
}

// The record-key handler: what the application is handed and whether the
// handler stays on timer 2.
TEST(RecPolicy, RecordKeyHandlers) {
  struct Case {
    std::string name;
    bool ready;
    UB rec_state;
    int motion;
    UW time_left, locked;
    std::vector<UW> keys;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"idle, space, few protected: key, stays", true, 1, 0, 100, 3, {0xfffe000cu}, true},
      {"more protected clips than the limit: no key", true, 1, 0, 100, 6, {}, true},
      {"no time left: removed", true, 1, 0, 0, 0, {}, false},
      {"recording: removed without a key", true, 3, 0, 100, 0, {}, false},
      {"recording with motion detection: key, removed", true, 3, 1, 100, 0, {0xfffe000cu}, false},
      {"idle with motion detection: key, removed", true, 1, 1, 0, 9, {0xfffe000cu}, false},
      {"not ready: nothing", false, 1, 0, 100, 0, {}, true},
  };
  svc::in_firmware([&cases] {
    pref_set(pref_f::locked_files_limit, 5);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      clear_start_state();
      install(17, c.ready ? APP_FLAG_READY : 0);
      sys_status.rec_state = c.rec_state;
      pref_set(pref_f::motion_detect, c.motion);
      sys_status.rec_time_left = c.time_left;
      sys_status.locked_files_number = c.locked;
      app_timer_add(2, app_boot_rec_tick);
      app_boot_rec_tick(1);
      EXPECT_EQ(g_keys, c.keys);
      EXPECT_EQ(on_timer(2, app_boot_rec_tick), c.stays);
      app_table[17] = nullptr;
    }
    // The DC handler ignores the time left and the protected clips.
    clear_start_state();
    install(17);
    sys_status.rec_time_left = 0;
    app_timer_add(2, app_boot_rec_tick_dc);
    app_boot_rec_tick_dc(1);
    EXPECT_EQ(g_keys, std::vector<UW>{0xfffe0045u});
    EXPECT_TRUE(on_timer(2, app_boot_rec_tick_dc));
    app_table[17] = nullptr;
  });
}

// The forced recording ends after force_rec_ticks ticks: the record key, the
// pre-recording key or the power-off key, and the handler goes.
TEST(RecPolicy, ForcedRecordingEnd) {
  struct Case {
    UB rec_state;
    int off_action;
    std::vector<UW> posted;
  };
  const std::vector<Case> cases = {{3, 0, {0xfffe000cu}}, {4, 0, {0xfffe000cu}}, {2, 0, {0xfffe0048u}},
                                   {1, 0, {}},            {3, 1, {0xfffe000au}}};
  svc::in_firmware([&cases] {
    pref_set(pref_f::force_rec_ticks, 3);
    for (const Case& c : cases) {
      app_timer_init();
      std::uint32_t code = 0;
      while (hmi_trcv_msg(&code, 0) == E_OK) {
      }
      sys_status.rec_state = c.rec_state;
      pref_set(pref_f::force_rec_off_action, c.off_action);
      app_timer_add(1, app_force_rec_clear_tick);
      std::vector<UW> posted;
      for (int tick = 1; tick <= 3; ++tick) {
        app_force_rec_clear_tick(1);
        while (hmi_trcv_msg(&code, 0) == E_OK) posted.push_back(code);
        if (tick < 3) {
          EXPECT_TRUE(posted.empty()) << tick;
        }
      }
      EXPECT_EQ(posted, c.posted) << int(c.rec_state) << " " << c.off_action;
      EXPECT_FALSE(on_timer(1, app_force_rec_clear_tick));
    }
  });
}

// A shock of 40 counts on y over a steady 1 g on z that dies away triggers
// the y bit at level 1 (34) but not at level 2 (45); nothing before the
// ring is full; a shock that never decays does not trigger.
TEST(RecPolicy, ShockDetector) {
  struct Case {
    UW level;
    std::vector<int> shock;  // y samples after the ring is full
    INT want;
  };
  const std::vector<Case> cases = {
      {1, {40, 30, 0}, 2},
      {2, {40, 30, 0}, 0},
      {1, {40, 39, 38, 37, 36, 35}, 0},
      // A jolt over three and four samples settles against the mean from before it.
      {1, {127, 127, 127, 0}, 2},
      {1, {127, 127, 127, 127, 0}, 2},
      {1, {0, 0, 0}, 0},
      {4, {70, 0}, 2},
      {3, {70, 0}, 2},
      {0, {}, 0},
  };
  EXPECT_EQ(app_gsensor_threshold(0), 0);
  EXPECT_EQ(app_gsensor_threshold(1), 34);
  EXPECT_EQ(app_gsensor_threshold(2), 45);
  EXPECT_EQ(app_gsensor_threshold(3), 55);
  EXPECT_EQ(app_gsensor_threshold(9), 64);
  for (const Case& c : cases) {
    const INT t = app_gsensor_threshold(c.level);
    // Shocks while the ring fills are not judged.
    app_gsensor_detect_reset();
    INT got = 0;
    for (int i = 0; i < 32; ++i) got |= app_gsensor_detect(0, i % 2 ? 200 : -200, 64, t);
    EXPECT_EQ(got, 0);
    app_gsensor_detect_reset();
    for (int i = 0; i < 32; ++i) got |= app_gsensor_detect(0, 0, 64, t);
    for (int y : c.shock) got |= app_gsensor_detect(0, y, 64, t);
    if (t == 0) got = 0;
    EXPECT_EQ(got, c.want) << "level " << c.level;
  }
}

// The shock message from the sampled sensor on the board: the sensor at
// rest (1 g on z), then 40 counts on y for 250 ms. Level 1 (34) posts it
// once (card D or drive A), level 2 (45) and 3 (55) do not, nor does
// level 1 without a card or while the card is being decided (0xff).
TEST(RecPolicy, ShockMessageFromTheSensorByLevelAndCard) {
  struct Case {
    W level;
    UB card_act;
    int want;
  };
  const std::vector<Case> cases = {{1, 4, 1}, {2, 4, 0}, {1, 0, 0}, {1, 0xff, 0}, {3, 1, 0}, {1, 1, 1}};
  svc::in_firmware([&cases] {
    board::Lis33de& dev = fwh::board().accel();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "level " << c.level << " card_act " << int(c.card_act));
      install(16);
      pref_set(pref_f::gsensor_level, c.level);
      sys_status.card_act = c.card_act;
      dev.set_axes(0, 0, 64);
      app_gsensor_detect_reset();
      auto drain = [] {
        std::vector<UW> v;
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) v.push_back(code);
        return v;
      };
      drain();
      auto ticks = [](int n) {
        for (int i = 0; i < n; ++i) {
          app_gsensor_sample_tick();
          dly_tsk(50);
        }
      };
      ticks(40);
      dev.shock(0, 40, 64, 250 * sim::kMs);
      ticks(20);
      const std::vector<UW> msgs = drain();
      EXPECT_EQ(std::count(msgs.begin(), msgs.end(), 0x00150005u), c.want);
    }
    sys_status.card_act = 0;
    app_cur_id = 0;
  });
}

// ------------------------------------------------------------------ calibration

// What the bad-pixel calibration countdown showed and asked for.
struct CalSeen {
  std::map<long, bool> visible;
  std::vector<std::string> calls;  // the calibration steps, in order
  int procedure_answer = 0;
  std::vector<VP_INT> procedure_args;  // {procedure, the record's seven words}
};
CalSeen g_cal;

int cal_hook(const mw_pending_call_t* c, int* answer) {
  if (std::strcmp(c->who, "graphics") == 0) {
    if (c->cmd == 0xb500000cu) g_cal.visible[static_cast<long>(c->p2)] = true;
    if (c->cmd == 0xb500000du) g_cal.visible[static_cast<long>(c->p2)] = false;
    return 0;
  }
  if (std::strcmp(c->who, "cal_bad_pixel_step") == 0) {
    g_cal.calls.push_back(c->who);
    *answer = 0;
    return 1;
  }
  if (std::strcmp(c->who, "cal_procedure") == 0) {
    g_cal.calls.push_back(c->who);
    g_cal.procedure_args.push_back(c->p1);
    const auto* rec = reinterpret_cast<const W*>(c->p2);
    for (int k = 0; k < 7; ++k) g_cal.procedure_args.push_back(rec[k]);
    *answer = g_cal.procedure_answer;
    return 1;
  }
  return 0;
}

// The countdown from 4 on timer 1: the bad-pixel step at 3, the notice
// (frame 398, title 394, picture 395) at 2, the second picture (396) in the
// first's place at 1, calibration procedure 7 with its record at 0. The
// preference is cleared and saved only when the calibration succeeds; a
// failure says so and keeps it for the next start. Either way the notice
// goes and the handler leaves timer 1.
TEST(RecPolicy, CalibrationCountdownClearsTheFlagOnlyWhenItRan) {
  struct Case {
    int answer;
    W flag_after;
    bool failure_said;
  } cases[] = {{0, 0, false}, {-1, 1, true}, {-5, 1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "calibration answers " << k.answer);
    const fwh::Run r = svc::in_firmware(
        [&k] {
          g_cal = CalSeen{};
          g_cal.procedure_answer = k.answer;
          app_timer_init();
          pref_set(pref_f::calibration_flag, 1);
          ASSERT_EQ(pref_save(), 0);
          ASSERT_EQ(app_timer_add(1, app_cal_start_tick), 0);
          ASSERT_TRUE(on_timer(1, app_cal_start_tick));
          const auto shown = [](long o) { return g_cal.visible.count(o) && g_cal.visible.at(o); };
          app_cal_start_tick(APP_TIMER_TICK);  // 3
          EXPECT_EQ(g_cal.calls, std::vector<std::string>{"cal_bad_pixel_step"});
          EXPECT_FALSE(shown(398));
          app_cal_start_tick(APP_TIMER_TICK);  // 2
          EXPECT_TRUE(shown(398) && shown(394) && shown(395));
          EXPECT_FALSE(shown(396));
          app_cal_start_tick(APP_TIMER_TICK);  // 1
          EXPECT_TRUE(shown(398) && shown(394) && shown(396));
          EXPECT_FALSE(shown(395));
          EXPECT_EQ(g_cal.calls.size(), 1u) << "no calibration before 0";
          app_cal_start_tick(APP_TIMER_TICK);  // 0
          EXPECT_EQ(g_cal.calls, (std::vector<std::string>{"cal_bad_pixel_step", "cal_procedure"}));
          EXPECT_EQ(g_cal.procedure_args, (std::vector<VP_INT>{7, 0, 500, 150, 3, 1, 5, 0}));
          for (long o : {398L, 394L, 395L, 396L}) EXPECT_FALSE(shown(o)) << o;
          EXPECT_FALSE(on_timer(1, app_cal_start_tick));
          EXPECT_EQ(pref_get(pref_f::calibration_flag), k.flag_after);
          ASSERT_EQ(pref_load(), 0);
          EXPECT_EQ(pref_get(pref_f::calibration_flag), k.flag_after) << "as saved";
          // The next countdown starts from 4 again.
          g_cal.calls.clear();
          app_cal_start_tick(APP_TIMER_TICK);
          EXPECT_EQ(g_cal.calls, std::vector<std::string>{"cal_bad_pixel_step"});
          app_cal_start_tick(APP_TIMER_REMOVED);
          pref_set(pref_f::calibration_flag, 0);
          ASSERT_EQ(pref_save(), 0);
        },
        cal_hook);
    EXPECT_NE(r.console.find("Calibration is beginning......"), std::string::npos);
    EXPECT_NE(r.console.find("CAL BADPIXEL ON=2"), std::string::npos);
    const std::string said = "Calibration failed (" + std::to_string(k.answer) + ")";
    EXPECT_EQ(r.console.find(said) != std::string::npos, k.failure_said) << r.console.substr(0, 4000);
  }
}

// A countdown taken off before its end (the recorder left) takes the notice
// with it and starts from 4 at the next start, without calibrating.
TEST(RecPolicy, CalibrationCountdownTakenOffLeavesNoNotice) {
  svc::in_firmware(
      [] {
        g_cal = CalSeen{};
        app_timer_init();
        ASSERT_EQ(app_timer_add(1, app_cal_start_tick), 0);
        app_cal_start_tick(APP_TIMER_TICK);
        app_cal_start_tick(APP_TIMER_TICK);
        ASSERT_TRUE(g_cal.visible[398]);
        ASSERT_EQ(app_timer_remove(1, app_cal_start_tick), 0);
        for (long o : {398L, 394L, 395L}) EXPECT_FALSE(g_cal.visible[o]) << o;
        g_cal.calls.clear();
        app_cal_start_tick(APP_TIMER_TICK);
        EXPECT_EQ(g_cal.calls, std::vector<std::string>{"cal_bad_pixel_step"}) << "counted from 4 again";
        app_cal_start_tick(APP_TIMER_REMOVED);
      },
      cal_hook);
}

// ------------------------------------------------------------------ data tracks

// What the recorder core's register command answers: its own (-100) or a
// forced value.
INT g_register_answer = -100;
int track_hook(const mw_pending_call_t* c, int* answer) {
  if (std::strcmp(c->who, "recorder") == 0 && c->cmd == 0xba002087u && g_register_answer != -100) {
    *answer = g_register_answer;
    return 1;
  }
  return 0;
}

// The recorder's state of data track t: enabled, period (0, 0 when never
// configured).
std::pair<int, int> track_state(int t) {
  return {mw_recorder_cmd(0xba002089u, amp_ids.rec_av, t), mw_recorder_cmd(0xba00208au, amp_ids.rec_av, t)};
}

// The data tracks as the recorder keeps them: the GPS track with the GPS
// on, the G-sensor track after it with a G-sensor level, 500 ms each; flag
// 0 only switches both off; a refused registration (negative) or a number
// beyond the slots configures nothing.
TEST(RecPolicy, DataTracksRegisteredWithTheRecorder) {
  struct Case {
    const char* why;
    UW flag;
    W gps_power, gsensor_level;
    INT answer;  // -100: the recorder's own
    std::pair<int, int> t0, t1;
    std::vector<std::string> lines, absent;
  };
  const std::vector<Case> cases = {
      {"both", 1, 0, 1, -100, {1, 500}, {1, 500},
       {"------register ext track 0------", "-------config ext track 0-----------",
        "------register gsensor track 1------", "-------config ext track 1-----------"}, {}},
      {"GPS only", 1, 0, 0, -100, {1, 500}, {0, 0}, {"------register ext track 0------"}, {"gsensor track"}},
      {"G-sensor only", 1, 1, 2, -100, {1, 500}, {0, 0},
       {"------register gsensor track 0------", "-------config ext track 0-----------"}, {"register ext track"}},
      {"switched off", 0, 0, 1, -100, {0, 0}, {0, 0}, {}, {"------register"}},
      {"refused", 1, 0, 0, -1, {0, 0}, {0, 0}, {"------register ext track -1------"}, {"config ext track"}},
      {"beyond the slots", 1, 0, 0, 3, {0, 0}, {0, 0}, {"------register ext track 3------"},
       {"config ext track"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    g_register_answer = c.answer;
    fwh::Run r = svc::in_firmware(
        [&] {
          pref_set(pref_f::gps_power, c.gps_power);
          pref_set(pref_f::gsensor_level, c.gsensor_level);
          mw_recorder_cmd(0xba002087u, amp_ids.rec_av, 1);  // a stale registration from before
          EXPECT_EQ(app_register_ext_tracks(c.flag), 0);
          EXPECT_EQ(track_state(0), c.t0);
          EXPECT_EQ(track_state(1), c.t1);
        },
        track_hook);
    for (const std::string& l : c.lines) EXPECT_NE(r.console.find(l + "\r\n"), std::string::npos) << l;
    for (const std::string& l : c.absent) EXPECT_EQ(r.console.find(l), std::string::npos) << l;
  }
  g_register_answer = -100;
}

// The G-sensor text in g (64 counts each): sign, whole g and hundredths, on
// the OSD while gsensor_osd is 1 and in the track text; a value beyond 255
// changes nothing.
TEST(RecPolicy, GsensorTextForTheOsdAndTheTrack) {
  svc::in_firmware([] {
    dly_tsk(300);  // the text is written once the system has run 200 ms
    struct Case {
      INT x, y, z;
      const char* track;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 64, "GSENSOR:-0.00:-0.00:+1.00"},
                                          {-96, 32, 255, "GSENSOR:-1.50:+0.50:+3.98"},
                                          {1, -1, -255, "GSENSOR:+0.01:-0.01:-3.98"},
                                          {256, 0, 0, "GSENSOR:+0.01:-0.01:-3.98"}}) {
      app_gsensor_show(c.x, c.y, c.z);
      UW len = 0;
      const char* text = nullptr;
      EXPECT_EQ(app_gsensor_get_track(&len, &text), 0);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text, len), c.track) << c.x << "," << c.y << "," << c.z;
    }
  });
}

}  // namespace
