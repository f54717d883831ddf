// The calibration manager: a one-line script on the card names a site and
// its parameters (or a status or reset request); the Factory application
// has it parsed, counts down on application timer 1 and runs it; the result
// is one line on the screen (message object 397) and in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kernel/itron.h"

constexpr int CALIB_PARAMS = 16;
constexpr int CALIB_RESULT_SIZE = 19;
constexpr int CALIB_TOKENS = 16;
constexpr int CALIB_TOKEN_CHARS = 19;
constexpr UB CALIB_CMD_STATUS = 0xf0, CALIB_CMD_RESET = 0xf1;

// The result record: status, error code, value count, up to four u32
// values from byte 3 (little-endian, unaligned).
struct calib_result_t {
  UB b[CALIB_RESULT_SIZE];
};
UW calib_result_value(const calib_result_t* r, int n);
void calib_result_set(calib_result_t* r, UB error, std::initializer_list<UW> values);
// A procedure's failure: the error and values set, the text logged; -1.
INT calib_fail(calib_result_t* r, UB error, const char* text, std::initializer_list<UW> values);

// The statistics enables (the capture mode flags, 0xb6000885), put back
// (0xb6000857) however a procedure ends.
class CalibKeptEnables {
 public:
  CalibKeptEnables();
  ~CalibKeptEnables();
  CalibKeptEnables(const CalibKeptEnables&) = delete;
  CalibKeptEnables& operator=(const CalibKeptEnables&) = delete;

 private:
  UB saved_[8] = {};
};

// Site procedures: the script's parameters in, the result record out
// (status byte, error and values); 0 or -1.
INT calib_proc_badpixel(const UH* params16, calib_result_t* result);
INT calib_proc_wb(const UH* params16, calib_result_t* result);
INT calib_proc_blc(const UH* params16, calib_result_t* result);
INT calib_proc_vignette(const UH* params16, calib_result_t* result);

// Reads and parses the script at path; 0 with its command stored, or -1.
INT calib_run_script(const char16_t* path);
// Timer 1 handlers (1 on a tick, 2 when removed): the countdown, then the
// stored command; the countdown, then the reset the Factory chose.
INT calib_timer_handler(INT event);
INT calib_reset_timer_handler(INT event);
// Shows text in the message object (mode 0 success, -1 failure colours;
// another mode only logs) and logs it.
INT calib_osd_text(INT mode, const char* text);
INT calib_osd_ok(const char* text);
INT calib_osd_ng(const char* text);
INT calib_osd_processing(void);

// One command at once (the boot-time bad pixel run); the site dispatcher,
// the system commands, the result line (text of at least 160 bytes).
INT calib_run(UB cmd, const UH* params16, calib_result_t* result);
INT calib_run_site(UB cmd, const UH* params16, calib_result_t* result);
INT calib_sys_command(UB cmd, const UH* params16, calib_result_t* result);
void calib_format_result(UB cmd, calib_result_t* result, char* text, std::size_t size);

// Script reading: channel 0..3 files (0 the script), 4 a memory buffer.
INT calib_getc(int channel);
void calib_set_memory(const char* text, UW length);
// Splits one line into the token table: the tokens stored, 0 at the end of
// the input, -1 for a line the table cannot hold (a token over 19
// characters or more than 16 tokens).
INT calib_read_line(int channel);
const char* calib_token(int i);
// A number: optional "-", "0x" for hexadecimal (either case); -1 for
// anything else in the digits.
INT calib_atoi(const char* text, W* out);
INT calib_find_site(const char* name, UB* out);
INT calib_find_sys(const char* name, UB* out);

// What the last parse stored.
UB calib_command(void);
const UH* calib_params(void);
// Set to 1 when a result line or reset message was shown; the Factory
// application clears it when it starts a script.
extern UW calib_result_shown;
// Back to power-on state (countdowns 4 and 5, nothing parsed).
void calib_mgr_reset(void);

// The calibration set-up of the application framework's start: the site
// table for the lens and sensor in use, the status table, object 4 erased,
// IDs 2..4 loaded and every enabled site handed to its user.
INT app_calib_startup(void);
