// Dumps of the DSP core's records for the "iav" command: the DSP core and
// its result messages are not in this firmware yet, so each says so. The DSP
// core replaces this file.
#include "iav_dumps.h"
#include "sys/printk.h"

void dsp_print_init_data(void) { printk("dsp_info: not in this firmware yet"); }
void dsp_print_version(void) { printk("dsp_ver: not in this firmware yet"); }
void dsp_print_msg(void) { printk("dsp_msg: not in this firmware yet"); }
void dsp_print_default_cmds(void) { printk("def_cmd: not in this firmware yet"); }
