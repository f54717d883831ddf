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

// Image-tuning requests of the calibration commands: image command 0xb60008a9
// with request kind 1 (auto focus), 2 (iris) or 3 (mechanical shutter) and the
// descriptor of a data area taken from the HEAP pool for the call. request:
// the command's u16 parameters (two; request 3 also the low byte of the
// third). reply: the result record {status, error code, value count, u32
// values from byte 3}, at least 11 bytes. 0 on success, -1 on any failure.
INT img_tuning_req_1(const UH* request, UB* reply);
INT img_tuning_req_2(const UH* request, UB* reply);
INT img_tuning_req_3(const UH* request, UB* reply);

// The request descriptor the image side receives (packed, little-endian):
// u16 data-area size, u32 DRAM address of the area, two result bytes.
#define IMG_TUNING_DESC_SIZE 8u
#define IMG_TUNING_AREA_AF 0x800u
#define IMG_TUNING_AREA_IRIS 0x800u
#define IMG_TUNING_AREA_MSHUTTER 0x100u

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
