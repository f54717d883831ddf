// Tables that stand in the middleware registry in front of a real
// implementation (the recorder core, the display, the graphics class, the
// sensor image manager): each command is shown to a test hook in the
// placeholders' form (who, command, p1, p2) while the receiver still holds
// its arguments, then passed on, unless the hook answers it itself
// (non-zero return, answer written).
#pragma once

#include <cstdint>

#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"

namespace mwtap {

inline int ask(mw_pending_hook_t tap, const char* who, std::uint32_t cmd, VP_INT p1, VP_INT p2, bool* answered) {
  *answered = false;
  if (tap == nullptr) return 0;
  const mw_pending_call_t call{who, cmd, p1, p2};
  int answer = 0;
  *answered = tap(&call, &answer) != 0;
  return answer;
}

enum class Slot { display, graphics, image };

template <Slot S>
struct ClassTap {
  static constexpr const char* who = S == Slot::display ? "display" : S == Slot::graphics ? "graphics" : "image";
  static const mw_impl_ops*& slot() {
    if constexpr (S == Slot::display) return mw_registry.display;
    else if constexpr (S == Slot::graphics) return mw_registry.graphics;
    else return mw_registry.simgmgr;
  }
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
    bool answered = false;
    const int answer = ask(tap(), who, c, p1, p2, &answered);
    return answered ? answer : real()->func(c, p1, p2);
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

// The recorder's core table ("recorder").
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
    bool answered = false;
    const int answer = ask(tap(), "recorder", c, p1, p2, &answered);
    return answered ? answer : real()->cmd(c, p1, p2);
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

}  // namespace mwtap
