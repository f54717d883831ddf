// Plain files on the card that change the camera: the write test of a new
// card, the clock, identity and password files (each acts once and goes),
// the factory marker and the boot logos.
#pragma once

#include "kernel/itron.h"

// Write test of drive letter (skipped once passed) and the DMF root set: 0;
// -1 the test failed; -2 the card went away during it, or the root was
// refused.
INT app_card_write_test(char letter);
// Sets the clock from d:\sys\time.txt and removes the file; 0.
INT app_load_time_file(void);
// The identity file X:\sys\ID.txt (taken by the "3lapp" naming and
// removed), else the factory label and the logo switch X:\sys\logo.txt; 0,
// or -1 outside the recorders or without a file.
INT app_load_id_file(char letter);
// The files of the active card as the recorders start: identity,
// password, factory marker and logos in this order; 0 (nothing without an
// active card).
INT app_load_sys_files(void);
// X:\sys\PW.txt: its first 8 bytes become the device password, the file
// goes; 0, or -1 outside the recorders or without a file.
INT app_load_pw_file(char letter);
// X:\cal\ver.cal (not empty) asks for the factory application (58); 0, or -1
// outside the recorders or without the file.
INT app_check_cal_version_file(char letter);
// D:\sys\on_logo.jpg and off_logo.jpg copied onto a freshly formatted drive
// G as logo.jpg and goodbye_logo.jpg (a copy that fails leaves none); 0 when
// G:\logo.jpg is there afterwards, else -1.
INT app_check_logo(char letter);
// -1 when d:\CAL\ov.cal is missing, else 0.
INT app_check_cal_files(void);
// The console log also written to the card (d:\MISC\log-20YYMMDD.txt): 0, -1
// when it is open already (or cannot be opened), -2 when the log to a file
// is not enabled.
INT app_log_on_card(void);
