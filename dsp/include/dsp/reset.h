// Power-on state of the DSP interface's static records, for the reset code.
#pragma once

void dsp_reset(void);
