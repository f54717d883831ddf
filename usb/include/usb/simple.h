// The vendor SIMPLE class (class 5): a 16 KB bulk loop-back and a logged
// vendor control channel for host tools.
#pragma once

#include <cstdint>

constexpr std::uint32_t USB_SIMPLE_BUF = 16384;

int usb_simple_class_init(void);
int usb_simple_class_finalize(void);
int usb_simple_start(void);  // 0, or -10437
int usb_simple_stop(void);
