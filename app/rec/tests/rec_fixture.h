// The applications' tests run in the firmware booted without the manager
// (app=disable), the preferences loaded and the timers cleared; the chain
// is back at the root afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "app/app.h"
#include "app/keys.h"
#include "app/pref.h"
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

}  // namespace rectest
