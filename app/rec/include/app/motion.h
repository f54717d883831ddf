// Motion detection of the recorders: compares the tile statistics of the
// picture from one timer-4 tick to the next and posts 0x00150001 (motion)
// and 0x00150002 (still for the set time).
#pragma once

#include "kernel/itron.h"

#define HMSG_MOTION_START 0x00150001u
#define HMSG_MOTION_STILL 0x00150002u
#define MOTION_TILES 96u
#define MOTION_STILL_MS_PER_STEP 14850u

INT motion_detect_enable(UW on);
INT motion_detect_tick(INT event);
INT motion_detect_on(void);
INT motion_detect_off(void);
INT motion_detect_set_threshold(const UB* value);

// The state the tick works on (tests).
struct motion_state_t {
  UB active;
  UB first_still;
  UH threshold;
  UW still_timeout;
  UW still_start;
  UB still_reported;
  UH previous[MOTION_TILES];
};
extern motion_state_t motion_state;
