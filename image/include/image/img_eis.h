// What image control calls of the 3A code's stabilisation module: whether
// it runs, and its two per-frame steps (a with the stabiliser flag's
// released pattern when the stabiliser kind is not 0, b for kind 0).
#pragma once

#include "kernel/itron.h"

int img_eis_is_active(void);
int eis_step_a(FLGPTN pattern);
int eis_step_b(void);
// Test seam: stabilisation running (off at start).
void img_eis_set_active(bool on);
