// The gyro parameters electronic stabilisation reads: the rest-level means,
// deviations and sensitivities, checked against the gyro's description.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// The gyro description (16 bytes, written bytewise): present 0 or 0xff
// means no gyro.
struct gyro_desc_t {
  UH reserved;
  UB present;
  UB unused[4];
  UB sens_x, sens_y;
  UB mult, div;
  UH window_high, window_low;
  UB dev_limit;
};
constexpr int GYRO_DESC_SIZE = 16;

// Calibration record: count values (at most 6) and their 32-bit sum.
struct gyro_cal_t {
  UW count;
  UW values[6];
  UW checksum;
};

int gyro_get_desc(UB* out16);
int init_gyro_params(int mode, const gyro_cal_t* cal);
int gyro_get_params(UB* out32);

// Test seam: the description of a fitted gyro; back to none with reset.
void gyro_set_desc(const gyro_desc_t& d);
void gyro_reset(void);
