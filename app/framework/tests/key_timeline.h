// Keys through the key driver on virtual time: a timeline of key events is
// sent by a task as the board's keys would arrive, and the user commands the
// HMI queue receives are collected with the time they came.
#pragma once

#include <string>
#include <vector>

#include "kernel/itron.h"

namespace keytl {

struct Key {
  UW at;  // ms after the start
  int key;
  int event;  // 0 pressed, 1 released
};

struct Posted {
  UW code;
  UW at;  // ms after the start
};

// Milliseconds of the virtual clock.
UW now_ms();
// Sends the keys (button_send_event) and returns the 0xfffeXXXX codes the
// HMI queue received until `until` ms.
std::vector<Posted> run(const std::vector<Key>& keys, UW until);
// Each code in order, each within [at, at + slack] ms; the difference as text
// ("" when they agree).
std::string compare(const std::vector<Posted>& got, const std::vector<Posted>& want, UW slack = 20);

}  // namespace keytl
