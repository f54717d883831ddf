// The commands the framework sends to the display, graphics and recorder,
// caught as they are sent (from the placeholders, and from the display and
// graphics classes through the tapping tables of mw_tap.h), to compare with
// the form the receiving implementation reads: (command, p1, p2).
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "mw/pending.h"
#include "mw_tap.h"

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

// Catches the calls made while it lives; tap, when given, sees every call
// (the placeholders' and the display and graphics classes') in place of the log.
class Capture {
 public:
  explicit Capture(mw_pending_hook_t tap = nullptr) {
    log().clear();
    const mw_pending_hook_t h = tap != nullptr ? tap : hook;
    mw_pending_set_hook(h);
    mwtap::ClassTap<mwtap::Slot::display>::install(h);
    mwtap::ClassTap<mwtap::Slot::graphics>::install(h);
  }
  ~Capture() {
    mw_pending_set_hook(nullptr);
    mwtap::ClassTap<mwtap::Slot::display>::remove();
    mwtap::ClassTap<mwtap::Slot::graphics>::remove();
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const std::vector<Call>& calls() const { return log(); }
};

}  // namespace mwcalls
