// Switching along the running chain with the test applications: covering,
// sideways and deferred requests, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/app.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "fw_harness.h"
#include "mw/pending.h"
#include "mw_calls.h"
#include "storage/nvd.h"
#include "sys/pending.h"
#include "sys/pending_app.h"
#include "test_apps.h"

namespace {

using testapps::rec;
using testapps::trace;

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

// A body with the preferences loaded and the test applications in the table.
fwh::Run with_apps(const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        pref_load();
        testapps::Installed apps;
        body();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

TEST(AppTable, CoveringApplicationStopsAndRestartsTheOneBelow) {
  with_apps([] {
    ASSERT_EQ(app_switch_to(17), 0);
    EXPECT_EQ(rec(17).parent, 0u);
    EXPECT_EQ(app_root.child, 17u);
    testapps::g_log.clear();
    app_request(3);  // tier 2, covering
    EXPECT_EQ(app_cur_id, 3u);
    EXPECT_EQ(rec(17).child, 3u);
    EXPECT_EQ(rec(3).parent, 17u);
    EXPECT_EQ(trace(), "17p 3s");
    testapps::g_log.clear();
    app_request(17);  // back down: 3 leaves, 17 is restarted
    EXPECT_EQ(app_cur_id, 17u);
    EXPECT_EQ(trace(), "3p 17s");
    EXPECT_EQ(rec(17).child, 0u);
    EXPECT_EQ(rec(3).flags & (APP_FLAG_STARTED | APP_FLAG_READY), 0u);
  });
}

// The desktop's record starts with 0x10c: started and ready although it is
// not in the chain. Asked for from the menu it replaces the menu sideways.
TEST(AppTable, DesktopWithTheStartedFlagInItsInitialFlagsIsSwitchedToSideways) {
  with_apps([] {
    ASSERT_EQ(rec(56).flags, 0x10cu);
    app_switch_to(17);
    app_switch_to(3);
    testapps::g_log.clear();
    app_request(56);
    EXPECT_EQ(app_cur_id, 56u);
    EXPECT_EQ(trace(), "3p 56s");
    EXPECT_EQ(rec(17).child, 56u);
    EXPECT_EQ(rec(56).parent, 17u);
    EXPECT_EQ(rec(56).previous, 3u);
    EXPECT_EQ(rec(3).flags & (APP_FLAG_STARTED | APP_FLAG_READY), 0u);
    EXPECT_EQ(rec(3).parent, 0u);
    // Back down: the covering desktop leaves and the recorder restarts.
    testapps::g_log.clear();
    app_request(17);
    EXPECT_EQ(app_cur_id, 17u);
    EXPECT_EQ(trace(), "56p 17s");
    EXPECT_EQ(rec(17).child, 0u);
    EXPECT_EQ(rec(56).flags & (APP_FLAG_STARTED | APP_FLAG_READY), 0u);
  });
}

TEST(AppTable, SidewaysRequestWhileBusyIsDeferredThenServed) {
  with_apps([] {
    app_switch_to(17);
    rec(17).flags |= APP_FLAG_BUSY;
    testapps::g_log.clear();
    nvd_info_t before{}, after{};
    nvd_api_get_info(0, &before);
    app_request(16);
    EXPECT_EQ(app_cur_id, 17u);
    EXPECT_EQ(sys_status.pending_app, 16u);
    EXPECT_EQ(trace(), "17m:f0020001");
    // Still busy: nothing happens.
    EXPECT_EQ(app_handle_pending_requests(), -1);
    EXPECT_EQ(app_cur_id, 17u);
    rec(17).flags &= ~APP_FLAG_BUSY;
    pref_set(pref_f::language, 5);
    testapps::g_log.clear();
    EXPECT_EQ(app_handle_pending_requests(), 0);
    EXPECT_EQ(app_cur_id, 16u);
    EXPECT_EQ(sys_status.pending_app, 0u);
    EXPECT_EQ(trace(), "17p 16s");
    EXPECT_EQ(rec(16).previous, 17u);
    EXPECT_EQ(app_root.child, 16u);
    // Object 0 was written again, with the setting changed meanwhile.
    nvd_api_get_info(0, &after);
    EXPECT_NE(after.obj[0].crc, before.obj[0].crc);
    pref_record_t stored{};
    ASSERT_EQ(nvd_api_get_size(0, 0), 512);
    ASSERT_EQ(nvd_api_load(0, 0, stored.b), 0);
    EXPECT_EQ(stored.b[4], 5);
  });
}

TEST(AppTable, PendingPowerOffIsNeverReplaced) {
  with_apps([] {
    app_switch_to(17);
    rec(17).flags |= APP_FLAG_BUSY2;
    app_request(13);
    app_request(16);
    EXPECT_EQ(sys_status.pending_app, 13u);
    EXPECT_EQ(trace(), "17s 17m:f0020001 17m:f0020001");
    // The recorder finishes on the next leave request and serves it.
    testapps::handle_pending_on(17, HMSG_LEAVE_REQUEST);
    app_request(18);
    EXPECT_EQ(app_cur_id, 13u);
    EXPECT_EQ(sys_status.pending_app, 0u);
  });
}

TEST(AppTable, RequestsNamingNoApplicationAreRefused) {
  std::string console;
  fwh::Run r = with_apps([] {
    app_switch_to(17);
    testapps::g_log.clear();
    for (UW id : {39u, 64u, 100u, 4u, 0xffffffffu}) {
      EXPECT_EQ(app_request(id), 0);
      EXPECT_EQ(app_switch_to(id), -1);
      EXPECT_EQ(app_cur_id, 17u);
      EXPECT_EQ(sys_status.pending_app, 0u);
    }
    // usb_mode 1 in mode 3 and usb_mode 4 name no application.
    sys_status.usb_connect = 1;
    pref_set(pref_f::mode, 3);
    for (W mode : {1, 4}) {
      pref_set(pref_f::usb_mode, mode);
      EXPECT_EQ(app_run_pending_jobs(), 0);
      EXPECT_EQ(app_cur_id, 17u);
    }
    EXPECT_EQ(trace(), "");
    fwh::drain_log();
  });
  for (const char* id : {"39", "64", "100", "4", "-1"})
    EXPECT_TRUE(has(r.console, std::string("app_request: no application ") + id + "\r\n")) << id;
}

TEST(AppTable, BusyAnywhereInTheChainRefusesASidewaysSwitch) {
  struct Case { UW app; UW flag; bool refused; } cases[] = {
      {17, APP_FLAG_BUSY, true}, {17, APP_FLAG_BUSY2, true}, {3, APP_FLAG_BUSY, true}, {0, APP_FLAG_BUSY, false}};
  for (const auto& c : cases) {
    fwh::Run r = with_apps([&] {
      app_switch_to(17);
      app_switch_to(3);
      (c.app == 0 ? app_root : rec(c.app)).flags |= c.flag;
      const INT got = app_switch_to(16);
      EXPECT_EQ(got, c.refused ? -1 : 0) << c.app;
      EXPECT_EQ(app_cur_id, c.refused ? 3u : 16u);
      if (!c.refused) {
        EXPECT_EQ(trace(), "17s 17p 3s 3p 17p 16s");
      }
      app_root.flags = 0x106;
      fwh::drain_log();
    });
    EXPECT_EQ(has(r.console, "Stop running application first!"), c.refused) << c.app;
  }
}

TEST(AppTable, UsbHostSelectsTheUsbApplicationByUsbMode) {
  struct Case {
    W usb_mode;
    UB msc_alt, sensor_mode;
    UW want;         // current application afterwards (17: nothing started)
    UB card_ready, webcam;
    const char* refused;  // the id named in the refusal, or nullptr
  } cases[] = {
      {0, 0, 1, 37, 1, 0, nullptr}, {1, 0, 1, 17, 0, 0, "39"},      {2, 0, 1, 36, 0, 0, nullptr},
      {3, 0, 1, 44, 0, 1, nullptr}, {3, 0, 0, 37, 1, 1, nullptr},   {4, 0, 1, 17, 0, 0, "64"},
      {4, 1, 1, 37, 1, 0, nullptr}, {5, 0, 1, 17, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    fwh::Run r = with_apps([&c] {
      app_switch_to(17);
      sys_status.usb_connect = 1;
      sys_status.msc_alt_mode = c.msc_alt;
      sys_status.sensor_mode = c.sensor_mode;
      pref_set(pref_f::usb_mode, c.usb_mode);
      // A zoom was used and its keys locked: the web camera's zoom stop unlocks them.
      sys_status.dzoom_active = 1;
      sys_status.dzoom_lock = 1;
      pending_reset();
      std::vector<mwcalls::Call> sent;
      {
        mwcalls::Capture cap;
        app_usb_connect_select_app();
        sent = cap.calls();
      }
      // The web camera start clears the screen and holds the video layer off.
      const std::vector<mwcalls::Call> webcam = {{"graphics", 0xb5000014u, 0, 0},
                                                 {"graphics", 0xb5000019u, 0, 0},
                                                 {"display", 0xb700000cu, 0, 1},
                                                 {"display", 0xb700000bu, 0, 1}};
      EXPECT_EQ(sent, c.webcam ? webcam : std::vector<mwcalls::Call>{}) << "usb_mode " << c.usb_mode;
      EXPECT_EQ(app_cur_id, c.want) << "usb_mode " << c.usb_mode;
      EXPECT_EQ(sys_status.card_ready_state, c.card_ready) << "usb_mode " << c.usb_mode;
      EXPECT_EQ(sys_status.webcam_mode, c.webcam) << "usb_mode " << c.usb_mode;
      EXPECT_EQ(sys_status.dzoom_lock, c.webcam ? 0 : 1) << "usb_mode " << c.usb_mode;
      EXPECT_EQ(sys_status.usb_disconnect_repost, 0);
      // Without a host nothing is started.
      app_switch_to(17);
      sys_status.usb_connect = 2;
      sys_status.card_ready_state = 0;
      app_usb_connect_select_app();
      EXPECT_EQ(app_cur_id, 17u);
      EXPECT_EQ(sys_status.card_ready_state, 0);
      fwh::drain_log();
    });
    if (c.refused)
      EXPECT_TRUE(has(r.console, std::string("app_request: no application ") + c.refused)) << c.usb_mode;
    else
      EXPECT_FALSE(has(r.console, "app_request: no application")) << c.usb_mode;
  }
}

TEST(AppTable, PendingJobsRecheckUsbStartTheWebcamAndApplyTheAudioRoute) {
  fwh::Run r = with_apps([] {
    app_switch_to(17);
    // A host attached while busy is looked at again.
    sys_status.usb_connect = 0xff;
    EXPECT_EQ(app_run_pending_jobs(), -1);
    // usb_mode 3 outside the playback mode starts the web camera.
    sys_status.usb_connect = 1;
    sys_status.sensor_mode = 1;
    pref_set(pref_f::usb_mode, 3);
    pref_set(pref_f::mode, 0);
    EXPECT_EQ(app_run_pending_jobs(), 0);
    EXPECT_EQ(app_cur_id, 44u);
    EXPECT_EQ(sys_status.webcam_mode, 1);
    // A kept audio route is applied once nothing else is pending, after a kept message.
    app_switch_to(17);
    sys_status.usb_connect = 0;
    sys_status.audio_route_pending = 1;
    sys_status.pending_msg = 0x12345678u;
    pending_reset();
    mw_pending_reset();
    testapps::g_log.clear();
    EXPECT_EQ(app_run_pending_jobs(), -1);
    EXPECT_EQ(trace(), "17m:12345678");
    EXPECT_EQ(mw_pending_count("mw_audio_set_output", MW_PENDING_ANY), 0u);
    EXPECT_EQ(sys_status.audio_route_pending, 1);
    EXPECT_EQ(app_run_pending_jobs(), -1);
    // The route of the plugs (the speaker) reached the audio output.
    mw_pending_call_t out{};
    ASSERT_EQ(mw_pending_last("mw_audio_set_output", MW_PENDING_ANY, &out), 0);
    EXPECT_EQ(out.p1, 1);
    EXPECT_EQ(mw_pending_count("mw_audio_set_output", MW_PENDING_ANY), 1u);
    EXPECT_EQ(sys_status.audio_route_pending, 0);
  });
  EXPECT_TRUE(has(r.console, "USB INSERT WHEN RECORDING/PLAYING,CHECK IT AGAIN\r\n")) << r.console;
}

// The recorders' resolution label (object 0x35) given its icon.
static long res_label_sets(const std::vector<mwcalls::Call>& calls) {
  return std::count_if(calls.begin(), calls.end(), [](const mwcalls::Call& c) {
    return std::strcmp(c.who, "graphics") == 0 && c.cmd == 0xb5000012u && c.p1 == 0x35;
  });
}

TEST(AppTable, IdleServiceAppliesPendingOutputResolutionRotationAndCard) {
  with_apps([] {
    app_switch_to(17);
    pending_reset();
    sys_status.vout = 0;
    sys_status.vout_mode_cur = 0;
    sys_status.vout_change_pending = 1;
    {
      mwcalls::Capture cap;
      EXPECT_EQ(app_handle_pending_requests(), 0);
      // The LCD was configured with its mode.
      EXPECT_EQ(std::count_if(cap.calls().begin(), cap.calls().end(),
                              [](const mwcalls::Call& c) { return c.cmd == 0xb700000au; }),
                1);
    }
    EXPECT_EQ(sys_status.vout_mode_cur, vout_lcd);
    sys_status.vout_change_pending = 0;
    // A kept resolution change waits for the sensor.
    sys_status.mres_pending = 5;
    sys_status.sensor_jack = 0;
    pending_reset();
    pref_set(pref_f::mres, 8);
    pref_set(pref_f::video_quality, 0);
    sys_status.rec_bitrate = 0;
    {
      mwcalls::Capture cap;
      app_handle_pending_requests();
      EXPECT_EQ(res_label_sets(cap.calls()), 0);
    }
    EXPECT_EQ(sys_status.rec_bitrate, 0);
    EXPECT_EQ(sys_status.mres_pending, 5);
    sys_status.sensor_jack = 1;
    sys_status.dzoom_active = 1;
    sys_status.dzoom_lock = 1;
    {
      mwcalls::Capture cap;
      app_handle_pending_requests();
      // The kept resolution (8: 1280x720 at 8 Mbit/s best) is applied: its
      // bitrate and its label.
      EXPECT_EQ(res_label_sets(cap.calls()), 1);
    }
    EXPECT_EQ(sys_status.rec_bitrate, 8);
    EXPECT_EQ(sys_status.dzoom_lock, 0);  // the zoom was stopped
    EXPECT_EQ(sys_status.mres_pending, 0);
    // A debounced rotation is applied in the recorders: upside down turns the
    // LCD over, upright turns it back; the change is then taken.
    pref_set(pref_f::gsensor_rotate_off, 0);
    sys_status.vout = 0;
    sys_status.gsensor_rotated = 1;
    sys_status.rotate_state = 2;
    app_handle_pending_requests();
    EXPECT_EQ(pref_get(pref_f::rotation), 1);
    EXPECT_EQ(sys_status.lcd_flip_applied, 1);
    EXPECT_EQ(sys_status.gsensor_rotated, 0);
    sys_status.gsensor_rotated = 1;
    sys_status.rotate_state = 0;
    app_handle_pending_requests();
    EXPECT_EQ(pref_get(pref_f::rotation), 0);
    EXPECT_EQ(sys_status.lcd_flip_applied, 0);
    EXPECT_EQ(sys_status.gsensor_rotated, 0);
    sys_status.gsensor_rotated = 1;
    app_switch_to(16);
    app_switch_to(27);
    pending_reset();
    app_handle_pending_requests();
    EXPECT_EQ(sys_status.gsensor_rotated, 1) << "not outside the recorders";
    sys_status.gsensor_rotated = 0;
    // A deferred card insertion is run once for the slot of its byte (no
    // card there: the sequence clears that byte and no other), then the
    // card icon refreshed. Drive A (byte 0) is the NAND, which is there.
    for (int i = 1; i < 8; ++i) {
      SCOPED_TRACE(i);
      for (int k = 0; k < 8; ++k) sys_status.card_slot_state[k] = 0x02;
      sys_status.card_slot_deferred[i] = 1;
      pending_reset();
      // The card status service prints the card state each time it runs.
      const auto card_status_runs = [from = fwh::console().size()] {
        fwh::drain_log();
        const std::string out = fwh::console().substr(from);
        std::size_t n = 0;
        for (std::size_t at = out.find(",card_det="); at != std::string::npos; at = out.find(",card_det=", at + 1)) ++n;
        return n;
      };
      app_handle_pending_requests();
      EXPECT_EQ(sys_status.card_slot_deferred[i], 0);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(sys_status.card_slot_state[k], k == i ? 0 : 0x02) << k;
      EXPECT_EQ(card_status_runs(), 1u);
      app_handle_pending_requests();
      EXPECT_EQ(card_status_runs(), 1u) << "run once";
    }
    for (int k = 0; k < 8; ++k) sys_status.card_slot_state[k] = 0;
  });
}


// A resolution change kept while the recorder was busy may also have moved
// the frame family (the menu sets the video system at once): the idle
// service gives the sensor the mode list of the family in effect when it
// applies the change (the mode each movie size needs), not the one loaded
// at start.
TEST(AppTable, IdleServiceAppliesAKeptResolutionInItsFrameFamily) {
  struct Case {
    W video_system, mres;
    UB want_mode;
  } cases[] = {
      {0, 2, 1},  // 1920x1080, 30 frames: the 1080-line read-out
      {1, 2, 6},  // 25 frames
      {1, 8, 9},  // 1280x720 at 30/25
      {0, 8, 4},
  };
  with_apps([&cases] {
    app_switch_to(17);
    pref_set(pref_f::video_system, 0);
    app_load_mode_tables();
    sys_status.sensor_jack = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "video system " << c.video_system << " mres " << c.mres);
      pref_set(pref_f::video_system, c.video_system);
      pref_set(pref_f::mres, c.mres);
      sys_status.mres_pending = 5;
      EXPECT_EQ(app_handle_pending_requests(), 0);
      EXPECT_EQ(sys_status.mres_pending, 0);
      EXPECT_EQ(rec_size_settings[c.mres], c.want_mode) << "the sensor's mode of the size";
      EXPECT_EQ(app_sensor_mode_id(0), c.video_system == 0 ? 1 : 6) << "the list of the family";
    }
  });
}

}  // namespace

// The desktop carries the started flag in its initial flags; asked for from
// the menu while the recorder below is busy it is refused like any sideways
// switch, and nothing moves.
TEST(AppTable, DesktopFromTheMenuWhileTheRecorderIsBusyIsRefused) {
  with_apps([] {
    app_switch_to(17);
    app_switch_to(3);
    rec(17).flags |= APP_FLAG_BUSY;
    testapps::g_log.clear();
    // The console lags the log while the daemon sleeps on the line.
    ASSERT_TRUE(fwh::drain_log());
    const std::size_t from = fwh::console().size();
    EXPECT_EQ(app_switch_to(56), -1);
    ASSERT_TRUE(fwh::drain_log());
    EXPECT_TRUE(has(fwh::console().substr(from), "Stop running application first!"));
    EXPECT_EQ(app_cur_id, 3u);
    EXPECT_EQ(trace(), "");
    EXPECT_EQ(rec(17).child, 3u);
    EXPECT_EQ(rec(56).parent, 0u);
    rec(17).flags &= ~APP_FLAG_BUSY;
  });
}
