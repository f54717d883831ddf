// I2C master ("IDC", 0x70003000, interrupt 19). Channel 0 is the image
// sensor's bus (GPIO 87 a plain output), channel 1 the HDMI DDC (GPIO 87 its
// hardware function). Bus addresses are in 8-bit form (0x6c write, 0x6d
// read). Modes: bit 0 set = 16-bit data words (high byte first); modes 0-5
// a 7-bit address with 0, 1 or 2 register bytes (0/1, 2/3, 4/5), modes above
// 5 a 10-bit address. Data words in memory are 16-bit in all modes.
//
// Every bus step waits at most 1000 ms for the controller; a step that does
// not finish prints "IDC bus failure" and the transaction goes on to its
// STOP. The result is 0, or -1 when a step failed, a byte was not
// acknowledged, or the channel is not 0 or 1.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define IDC_SPEED_100K 1
#define IDC_SPEED_10K 2
#define IDC_SPEED_400K 3

void idc_init(void);
int idc_read_regs(int channel, int mode, UW addr, UW reg, UH* buf, int count);
int idc_write_regs(int channel, int mode, UW addr, UW reg, const UH* words, int count);
int idc_write_fifo(int channel, int mode, UW addr, UW reg, const UH* words, int count);
// Address phase, then count words received (odd mode 16-bit), then STOP.
int idc_xfer_raw(int channel, int mode, UW addr, UH* words, int count);
// E-DDC read of count bytes from segment / offset of the sink's EEPROM; a
// negative segment reads plainly, without the segment pointer.
int idc_ddc_read(int channel, int segment, int offset, UB* buf, int count);
void idc_set_speed(int channel, int setting);
void idc_isr(void* arg);
