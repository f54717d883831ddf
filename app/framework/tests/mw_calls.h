// The commands the framework sends to the display, graphics and recorder,
// caught as they are sent (from the placeholders, and from the display and
// graphics classes through tables that note each command and pass it on), to
// compare with the form the receiving implementation reads: (command, p1, p2).
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "mw/pending.h"
#include "mw/registry.h"

namespace mwcalls {

struct Call {
  const char* who;  // "display", "graphics" or "recorder"
  std::uint32_t cmd;
  VP_INT p1, p2;
  bool operator==(const Call& o) const {
    return std::strcmp(who, o.who) == 0 && cmd == o.cmd && p1 == o.p1 && p2 == o.p2;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.who << " 0x" << std::hex << c.cmd << std::dec << " (" << c.p1 << ", " << c.p2 << ")";
}

inline std::vector<Call>& log() {
  static std::vector<Call> v;
  return v;
}

inline int hook(const mw_pending_call_t* c, int*) {
  for (const char* who : {"display", "graphics", "recorder"})
    if (std::strcmp(c->who, who) == 0) log().push_back({who, c->cmd, c->p1, c->p2});
  return 0;
}

// A class table that notes each command of its implementation and passes
// it on: the display's and the graphics class's.
template <int Class>
struct Noting {
  static constexpr const char* who = Class == 0 ? "display" : "graphics";
  static const mw_impl_ops*& real() {
    static const mw_impl_ops* r = nullptr;
    return r;
  }
  // A hook that also sees the commands, in the placeholders' form.
  static mw_pending_hook_t& tap() {
    static mw_pending_hook_t t = nullptr;
    return t;
  }
  static int init() { return real()->init(); }
  static int op1(VP_INT a, VP_INT b) { return real()->op1(a, b); }
  static int op2(VP_INT a, VP_INT b) { return real()->op2(a, b); }
  static int set(VP_INT a, VP_INT b) { return real()->set_param(a, b); }
  static int get(VP_INT a, VP_INT b) { return real()->get_param(a, b); }
  static int func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
    log().push_back({who, cmd, p1, p2});
    if (tap() != nullptr) {
      const mw_pending_call_t c{who, cmd, p1, p2};
      int answer = 0;
      tap()(&c, &answer);
    }
    return real()->func(cmd, p1, p2);
  }
  static int op6() { return real()->op6(); }
  static constexpr mw_impl_ops table{init, op1, op2, set, get, func, op6};

  static void install(const mw_impl_ops*& slot, mw_pending_hook_t t) {
    tap() = t;
    if (slot != nullptr && slot != &table) {
      real() = slot;
      slot = &table;
    }
  }
  static void remove(const mw_impl_ops*& slot) {
    tap() = nullptr;
    if (slot == &table) slot = real();
  }
};

// Catches the calls made while it lives; tap, when given, sees every call
// (the placeholders' and the display and graphics classes') in place of the log.
class Capture {
 public:
  explicit Capture(mw_pending_hook_t tap = nullptr) {
    log().clear();
    mw_pending_set_hook(tap != nullptr ? tap : hook);
    Noting<0>::install(mw_registry.display, tap);
    Noting<1>::install(mw_registry.graphics, tap);
  }
  ~Capture() {
    mw_pending_set_hook(nullptr);
    Noting<0>::remove(mw_registry.display);
    Noting<1>::remove(mw_registry.graphics);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const std::vector<Call>& calls() const { return log(); }
};

}  // namespace mwcalls
