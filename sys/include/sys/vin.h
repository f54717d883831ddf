// Video-input block (0x60009000): a thin register layer for the sensor
// driver, the image pipeline and the DSP driver. Every call but the reset
// returns 0.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define VIN_BASE 0x60009000u

// Twelve configuration fields of the control word, in order: bit 16 (and
// up), 12, 11, 10, 9, 8, 5, 4, 3, 2, 1, 0.
typedef struct vin_cfg {
  UB field[12];
} vin_cfg;
static_assert(sizeof(vin_cfg) == 12);

// Register = a << 29 | b << 28 | q << 16 | p.
typedef struct vin_trigger {
  UB a;
  UB b;
  UH p;
  UH q;
} vin_trigger;

// 0x24 = q; 0x38 = r << 16 | p; 0x34 = m << 20 | t << 16 | s.
typedef struct vin_timing {
  UB m;
  UH p;
  UH q;
  UH r;
  UH s;
  UB t;
} vin_timing;

void vin_reset(void);
int vin_config(const vin_cfg* cfg);
int vin_enable(void);
int vin_disable(void);
int vin_resync(void);
int vin_set_window(UW x0, UW y0, UW x1, UW y1);
int vin_get_window(UH* x0, UH* y0, UH* x1, UH* y1);
int vin_set_reg0c(UW a, UW b);
int vin_set_reg10(UW a, UW b);
int vin_set_reg14(UW a, UW b);
int vin_set_reg18(UW a, UW b);
int vin_set_trigger1(const vin_trigger* t);
int vin_set_trigger2(const vin_trigger* t);
int vin_set_timing(const vin_timing* t);
int vin_get_regs3c(UH* a, UH* b, UH* c, UH* d);
int vin_set_reg28(UW ignored, UW value);
// Black levels: 15-bit two's complement values.
int vin_set_black_level(UH a, UH b, UH c, UH d);
int vin_get_black_level(UH* a, UH* b, UH* c, UH* d);
