// Typing on the password popup's keyboard through an application's
// message handler, and the cases every application is tried with.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/popup.h"
#include "app/pref.h"
#include "app/sys_status.h"

namespace pwtest {

constexpr UW kNext = 0xfffe0003u, kOk = 0xfffe0011u;
constexpr const char* kLayout = "1234567890QWERTYUIOPASDFGHJKL\x18ZXCVBNM\x7f\x08\x0d";

// Types `text` on the on-screen keyboard through `handler`: the cursor
// moves with next-file keys to each key, OK presses it.
inline void type(const std::function<INT(UW)>& handler, const std::string& text) {
  for (char c : text) {
    const UW index = static_cast<UW>(std::strchr(kLayout, c) - kLayout);
    for (int guard = 0; popup_keyboard_selection() != index && guard < 40; ++guard) handler(kNext);
    handler(kOk);
  }
}

// The cases of every application: what is typed, and whether the option
// runs (the popup closes) at the end. "C" is the application's cancel.
struct Entry {
  const char* name;
  std::vector<std::string> typed;
  bool accepted;
};
inline const Entry kEntries[] = {
    {"right", {"90817263"}, true},
    {"wrong", {"90817264"}, false},
    {"wrong then right", {"11111111", "90817263"}, true},
    {"master value", {"73915604"}, true},
    {"cancel", {"908", "C"}, false},
};

inline void fresh_power_cycle(W switch_on) {
  sys_status.password_verified = 0;
  sys_status.password_skip = 0;
  sys_status.password_state = 0xff;
  pref_set(pref_f::card_password, switch_on);
  pref_set(pref_f::delete_password, switch_on);
  std::memcpy(pref_bytes(&pref, pref_f::device_password), "90817263", 8);
}

}  // namespace pwtest
