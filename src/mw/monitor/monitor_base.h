// Shared shape of the monitors (private to the monitor modules).
#pragma once

#include "mw/monitor.h"

namespace mwmon {

constexpr FLGPTN kEnable = 1;
constexpr FLGPTN kValid = 2;

struct Base {
  const char* tag;
  ID flag = 0;
  ID task = 0;

  int create(const char* task_name, PRI pri, SIZE stack, TASK body);
  int enable();
  int disable();
  int set_valid();
  int clear_valid();
  void wait_run();  // until ENABLE and VALID are both set
  int no_param(std::uint32_t code);
  int no_command(std::uint32_t code);

 private:
  // Sets (on) or clears one bit of the flag; what names the change in the log.
  int change(bool on, FLGPTN bit, const char* what);
};

std::uint32_t now_ms();
void sleep_rest(std::uint32_t start, std::uint32_t period);

}  // namespace mwmon
