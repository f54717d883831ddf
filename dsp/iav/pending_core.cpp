// The "iav" command's dump of the DSP result messages: the messages' full
// record is not in this firmware yet, so the dump says so.
#include "iav_dumps.h"
#include "sys/printk.h"

void dsp_print_msg(void) { printk("dsp_msg: not in this firmware yet"); }
