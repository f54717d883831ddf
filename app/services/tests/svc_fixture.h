// The services' tests run in the firmware booted without applications, with
// the preferences loaded and, when given, a hook that reads the commands the
// middleware placeholders, the recorder core, the display, the graphics class
// and the image manager receive.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/pref.h"
#include "fw_harness.h"
#include "mw/pending.h"
#include "mw_tap.h"
#include "sys/rtc.h"

namespace svc {

// The entries of a test's log of received commands that carry one command id.
template <typename Entry>
std::vector<Entry> of_cmd(const std::vector<Entry>& log, std::uint32_t cmd) {
  std::vector<Entry> v;
  for (const Entry& e : log)
    if (e.cmd == cmd) v.push_back(e);
  return v;
}

// A calendar time (month 1-12).
inline sys_tm tm_of(int y, int mo, int d, int h, int mi, int s) {
  sys_tm t{};
  t.year = y;
  t.mon = mo - 1;
  t.mday = d;
  t.hour = h;
  t.min = mi;
  t.sec = s;
  return t;
}

inline fwh::Run in_firmware(const std::function<void()>& body, mw_pending_hook_t hook = nullptr,
                            sim::Time until = 120 * sim::kSec, bool echo = false,
                            const std::string& bootopt = "",
                            std::shared_ptr<board::NandChip> nand = nullptr) {
  fwh::Options o;
  o.nand = std::move(nand);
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

// As in_firmware, with the test's own set-up run first.
inline fwh::Run in_firmware_after(const std::function<void()>& setup, const std::function<void()>& body,
                                  mw_pending_hook_t hook) {
  return in_firmware(
      [&] {
        setup();
        body();
      },
      hook);
}

}  // namespace svc
