// The calibration manager's entries that the Factory application calls:
// the script run, its countdown and the reset countdown on application
// timer 1, and the message text of the calibration screen.
#pragma once

#include "kernel/itron.h"

// Reads and parses the script at path; 0 with its command stored, or -1.
INT calib_run_script(const char16_t* path);
// Timer 1 handlers (1 on a tick, 2 when removed): the countdown, then the
// stored command; the countdown, then the reset the Factory chose.
INT calib_timer_handler(INT event);
INT calib_reset_timer_handler(INT event);
// Shows text in the message object (mode 0 success, -1 failure colours)
// and logs it.
INT calib_osd_text(INT mode, const char* text);
