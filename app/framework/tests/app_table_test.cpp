// Switching along the running chain with the test applications: covering,
// sideways and deferred requests, refusals.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/hmsg.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "fw_harness.h"
#include "storage/nvd.h"
#include "test_apps.h"

namespace {

using testapps::rec;
using testapps::trace;

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

// A body with the preferences loaded and the test applications in the table.
fwh::Run with_apps(const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = "iav=disable";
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

}  // namespace
