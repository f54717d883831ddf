// The vendor ISO class (class 8): a counting pattern streamed on the
// isochronous IN pipe at one of three packet sizes, for host tools that
// check the isochronous path.
#pragma once

#include <cstdint>

constexpr std::uint32_t USB_ISO_WORDS = 76800;
constexpr std::uint32_t USB_ISO_BYTES = USB_ISO_WORDS * 4;
constexpr std::uint16_t USB_ISO_PRODUCT_ID = 0x0005;

int usb_iso_class_init(void);
int usb_iso_class_finalize(void);
int usb_iso_start(void);  // 0, or -10437
int usb_iso_stop(void);
// The ISO descriptor set (device, both configurations, strings, qualifier).
std::uint8_t** usb_iso_descriptor_set(void);
