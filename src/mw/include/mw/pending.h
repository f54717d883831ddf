// Placeholders of the subsystems that the middleware reaches but that this
// firmware does not carry yet (DSP interface, media file management,
// container formats, recorder, player and playlists, image control,
// display and graphics, USB device, NAND translation layer). Each answers
// as a camera without that subsystem would, and notes every command it
// receives so that a run can be checked afterwards. A subsystem that lands
// replaces its own file under pending/ and keeps the registry untouched.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// One command a placeholder received: who got it (a fixed name such as
// "format", "recorder", "mp4mux", "dsp_boot"), the command id (or the
// operation's first argument for plain functions) and the two words.
typedef struct mw_pending_call {
  const char* who;
  std::uint32_t cmd;
  VP_INT p1;
  VP_INT p2;
} mw_pending_call_t;

constexpr std::uint32_t MW_PENDING_ANY = 0xffffffffu;

// Notes a call and answers *answer, which a test hook may replace.
void mw_pending_note(const char* who, std::uint32_t cmd, VP_INT p1, VP_INT p2, int* answer);
// Shorthand: notes the call and answers the given value (or the hook's).
int mw_pending_answer(const char* who, std::uint32_t cmd, VP_INT p1, VP_INT p2, int answer);

// Calls noted since power-on (or the last reset) for who and cmd
// (MW_PENDING_ANY: every command of who).
unsigned mw_pending_count(const char* who, std::uint32_t cmd);
// The latest call noted for who and cmd among the last 64: 0 with *out
// filled, -1 when none is kept.
int mw_pending_last(const char* who, std::uint32_t cmd, mw_pending_call_t* out);
void mw_pending_reset(void);
// Back to power-on state: the record and every placeholder's own state.
void mw_pending_reset_all(void);

// Test seam: sees every noted call and may stand in its own answer
// (return non-zero after writing *answer). Null: the placeholders answer.
typedef int (*mw_pending_hook_t)(const mw_pending_call_t* call, int* answer);
void mw_pending_set_hook(mw_pending_hook_t hook);

// Neighbours of the recorder's file side that have not landed: the beep start
// and the application's sentence buffer for the track file (empty). The audio
// input's start stamp, the command-done signal and the beep query are the
// audio service's (mw/deps.h).
int app_sentence_buf(UW* size, const char** text);
extern volatile UB app_sentence_new;

