// State resets of the system modules, run by the reset code before the
// kernel starts (the host keeps static data from one run to the next).
#pragma once

void printk_reset(void);
void hmi_reset(void);
void mqueue_reset(void);
void exception_reset(void);
void uart_reset(void);
void pending_reset(void);
void hw_reset(void);  // interrupts, clocks, time, GPIO, DMA, peripheral events
