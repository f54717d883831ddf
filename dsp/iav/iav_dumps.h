// Dumps of the DSP core's records that the "iav" command prints.
#pragma once

void dsp_print_init_data(void);
void dsp_print_version(void);
void dsp_print_msg(void);
void vout_print_dsp_data(int channel);
void dsp_print_default_cmds(void);
