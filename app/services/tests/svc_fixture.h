// The services' tests run in the firmware booted without applications, with
// the preferences loaded and, when given, a hook that reads the commands the
// middleware placeholders, the recorder core, the display, the graphics class
// and the image manager receive.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/pref.h"
#include "fw_harness.h"
#include "mw/pending.h"
#include "mw_tap.h"

namespace svc {

inline fwh::Run in_firmware(const std::function<void()>& body, mw_pending_hook_t hook = nullptr,
                            sim::Time until = 120 * sim::kSec, bool echo = false,
                            const std::string& bootopt = "") {
  fwh::Options o;
  o.bootopt = "app=disable " + bootopt;
  o.until = until;
  o.echo = echo;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        mw_pending_set_hook(hook);
        mwtap::RecorderTap::install(hook);
        mwtap::ClassTap<mwtap::Slot::display>::install(hook);
        mwtap::ClassTap<mwtap::Slot::graphics>::install(hook);
        mwtap::ClassTap<mwtap::Slot::image>::install(hook);
        body();
        mwtap::ClassTap<mwtap::Slot::image>::remove();
        mwtap::ClassTap<mwtap::Slot::graphics>::remove();
        mwtap::ClassTap<mwtap::Slot::display>::remove();
        mwtap::RecorderTap::remove();
        mw_pending_set_hook(nullptr);
        fwh::drain_log();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

}  // namespace svc
