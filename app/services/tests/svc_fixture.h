// The services' tests run in the firmware booted without applications, with
// the preferences loaded and, when given, a hook that reads the commands the
// middleware placeholders receive.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/pref.h"
#include "fw_harness.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"

namespace svc {

// The recorder's core table seen through a table that shows each command to
// the test's hook (as "recorder") and passes it on, unless the hook answers.
struct RecorderTap {
  static const rec_core_ops_t*& real() {
    static const rec_core_ops_t* r = nullptr;
    return r;
  }
  static mw_pending_hook_t& tap() {
    static mw_pending_hook_t t = nullptr;
    return t;
  }
  static int init() { return real()->init(); }
  static int create(const mw_recorder_ops* k, std::int32_t* out) { return real()->create_pipe(k, out); }
  static int release(int pipe) { return real()->release_pipe(pipe); }
  static int set(std::uint32_t id, std::uint32_t v) { return real()->set_param(id, v); }
  static int get(std::uint32_t id, std::uint32_t* out) { return real()->get_param(id, out); }
  static int cmd(std::uint32_t c, VP_INT p1, VP_INT p2) {
    if (tap() != nullptr) {
      const mw_pending_call_t call{"recorder", c, p1, p2};
      int answer = 0;
      if (tap()(&call, &answer) != 0) return answer;
    }
    return real()->cmd(c, p1, p2);
  }
  static constexpr rec_core_ops_t table{init, create, release, set, get, cmd};
  static void install(mw_pending_hook_t t) {
    tap() = t;
    if (mw_registry.recorder_core != nullptr && mw_registry.recorder_core != &table) {
      real() = mw_registry.recorder_core;
      mw_registry.recorder_core = &table;
    }
  }
  static void remove() {
    tap() = nullptr;
    if (mw_registry.recorder_core == &table) mw_registry.recorder_core = real();
  }
};

// The display and graphics classes seen the same way ("display", "graphics").
template <int Class>
struct ClassTap {
  static constexpr const char* who = Class == 0 ? "display" : "graphics";
  static const mw_impl_ops*& slot() { return Class == 0 ? mw_registry.display : mw_registry.graphics; }
  static const mw_impl_ops*& real() {
    static const mw_impl_ops* r = nullptr;
    return r;
  }
  static mw_pending_hook_t& tap() {
    static mw_pending_hook_t t = nullptr;
    return t;
  }
  static int init() { return real()->init(); }
  static int op1(VP_INT a, VP_INT b) { return real()->op1(a, b); }
  static int op2(VP_INT a, VP_INT b) { return real()->op2(a, b); }
  static int set(VP_INT a, VP_INT b) { return real()->set_param(a, b); }
  static int get(VP_INT a, VP_INT b) { return real()->get_param(a, b); }
  static int func(std::uint32_t c, VP_INT p1, VP_INT p2) {
    if (tap() != nullptr) {
      const mw_pending_call_t call{who, c, p1, p2};
      int answer = 0;
      if (tap()(&call, &answer) != 0) return answer;
    }
    return real()->func(c, p1, p2);
  }
  static int op6() { return real()->op6(); }
  static constexpr mw_impl_ops table{init, op1, op2, set, get, func, op6};
  static void install(mw_pending_hook_t t) {
    tap() = t;
    if (slot() != nullptr && slot() != &table) {
      real() = slot();
      slot() = &table;
    }
  }
  static void remove() {
    tap() = nullptr;
    if (slot() == &table) slot() = real();
  }
};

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
        RecorderTap::install(hook);
        ClassTap<0>::install(hook);
        ClassTap<1>::install(hook);
        body();
        ClassTap<1>::remove();
        ClassTap<0>::remove();
        RecorderTap::remove();
        mw_pending_set_hook(nullptr);
        fwh::drain_log();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

}  // namespace svc
