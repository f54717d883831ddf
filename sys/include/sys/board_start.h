// The board's start list (peripheral_init), its clock set-up, small board
// hooks and the USB event-to-message table.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define PERIPHERAL_INIT_STEPS 25
#define USB_HMI_MSG_ENTRIES 11

// Starts the clocks, the interrupt manager and every board driver in their
// fixed order; main_task calls it once.
void peripheral_init(void);
// The steps peripheral_init ran in the current run, in order (one name per
// step): fills up to max, answers the count.
unsigned peripheral_init_steps(const char** out, unsigned max);
int board_clock_init(void);

typedef void (*usb_hmi_msg_fn)(void);
// Entry n posts the n-th code with hmi_send_msg.
extern const usb_hmi_msg_fn usb_hmi_msg_table[USB_HMI_MSG_ENTRIES];
extern const std::uint32_t usb_hmi_msg_codes[USB_HMI_MSG_ENTRIES];
// Start-up step for USB: installs the table above and starts the cable poll
// and the controller driver.
int usb_start(void);

// The board's jack notifier for video sinks: fn(1) when the HDMI sink's
// hot plug settles high, fn(0) when it settles low (the HDMI transmitter's
// hot-plug listener, called from its cyclic handler). Registering the same
// function again answers 0 and changes nothing; -1 for null or no room.
typedef INT (*bsp_vout_jack_fn)(UW plugged);
int bsp_vout_jack_register(bsp_vout_jack_fn fn);

int bsp_flashlight_ctrl(int on);
int bsp_hook_zero(void);
// One word from a data queue: 0, or -1 when the kernel reports an error.
int dtq_rcv_msg(ID dtqid, VP_INT* out, VP_INT* work);
