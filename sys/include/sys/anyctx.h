// Kernel calls that pick the task or the interrupt form by the calling
// context, for driver code that runs in both.
#pragma once

#include "kernel/itron.h"

ER any_loc_cpu(void);
ER any_unl_cpu(void);
ER any_set_flg(ID flgid, FLGPTN setptn);
ER any_fsnd_dtq(ID dtqid, VP_INT data);
// Text to an unsigned number with the base taken from the text (0x
// hexadecimal, leading 0 octal, else decimal); 0, or -1 for no number.
int str_to_uint(const char* text, UW* out);
