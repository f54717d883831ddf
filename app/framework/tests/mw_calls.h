// The commands the framework sends to the display, graphics and recorder,
// caught as they are sent (from the placeholders, and from the graphics
// class through a table that notes each command and passes it on), to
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

inline const mw_graphics_ops*& real_graphics() {
  static const mw_graphics_ops* g = nullptr;
  return g;
}
inline int g_init() { return real_graphics()->init(); }
inline int g_op1(VP_INT a, VP_INT b) { return real_graphics()->op1(a, b); }
inline int g_op2(VP_INT a, VP_INT b) { return real_graphics()->op2(a, b); }
inline int g_set(VP_INT a, VP_INT b) { return real_graphics()->set_param(a, b); }
inline int g_get(VP_INT a, VP_INT b) { return real_graphics()->get_param(a, b); }
// A hook that also sees the graphics commands, in the placeholders' form.
inline mw_pending_hook_t& graphics_tap() {
  static mw_pending_hook_t t = nullptr;
  return t;
}
inline int g_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  log().push_back({"graphics", cmd, p1, p2});
  if (graphics_tap() != nullptr) {
    const mw_pending_call_t c{"graphics", cmd, p1, p2};
    int answer = 0;
    graphics_tap()(&c, &answer);
  }
  return real_graphics()->func(cmd, p1, p2);
}
inline int g_op6() { return real_graphics()->op6(); }
inline const mw_graphics_ops kNotingGraphics{g_init, g_op1, g_op2, g_set, g_get, g_func, g_op6};

// Catches the calls made while it lives; tap, when given, sees every call
// (the placeholders' and the graphics class's) in place of the log.
class Capture {
 public:
  explicit Capture(mw_pending_hook_t tap = nullptr) {
    log().clear();
    mw_pending_set_hook(tap != nullptr ? tap : hook);
    graphics_tap() = tap;
    if (mw_registry.graphics != nullptr && mw_registry.graphics != &kNotingGraphics) {
      real_graphics() = mw_registry.graphics;
      mw_registry.graphics = &kNotingGraphics;
    }
  }
  ~Capture() {
    mw_pending_set_hook(nullptr);
    graphics_tap() = nullptr;
    if (mw_registry.graphics == &kNotingGraphics) mw_registry.graphics = real_graphics();
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const std::vector<Call>& calls() const { return log(); }
};

}  // namespace mwcalls
