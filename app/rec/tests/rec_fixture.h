// The applications' tests run in the firmware booted without the manager
// (app=disable), the preferences loaded and the timers cleared; the chain
// is back at the root afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "app/app.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "fw_harness.h"

namespace rectest {

inline fwh::Run in_firmware(const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        app_timer_init();
        body();
        app_root.child = 0;
        app_cur_id = 0;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

// Application `a` started afresh from the root with a ready card that
// takes files (then the caller's first message to it).
inline void start_with_card(app_info_t& a) {
  app_timer_init();
  app_switch_to(0);
  app_root.child = 0;
  app_cur_id = 0;
  a.flags = 0;
  a.attr = 0;
  sys_status.card_ready_state = 2;
  sys_status.card_act = 4;
  sys_status.card_format = 0x0c;
  sys_status.card_attr = 0;
  sys_status.usb_connect = 0;
  app_switch_to(a.id);
}

}  // namespace rectest
