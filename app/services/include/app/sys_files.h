// Plain files on the card that act once: the write test of a new card, the
// clock file.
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
