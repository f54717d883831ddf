// The stack's event table and the setup packet's wire form.
#include <array>

#include "usb/class.h"

namespace {
// Holds one handler per event slot and converts setup packets between their eight wire bytes and
// the struct, whatever the processor's byte order.
std::array<usb_event_fn, USB_EVENT_SLOTS> g_events{};
}

int usb_stack_set_event_handler(int slot, usb_event_fn fn) {
  if (slot < 0 || slot >= USB_EVENT_SLOTS) return USB_ERR_RANGE;
  // Null is refused, so a handler can be replaced but only usb_stack_events_clear removes it.
  if (fn == nullptr) return USB_ERR_NULL;
  g_events[static_cast<std::size_t>(slot)] = fn;
  return 0;
}

int usb_stack_event(int slot, VP_INT arg) {
  // The -1 means nobody handled the event; the handler's own outcome is not passed on.
  if (slot < 0 || slot >= USB_EVENT_SLOTS || g_events[static_cast<std::size_t>(slot)] == nullptr) return -1;
  g_events[static_cast<std::size_t>(slot)](arg);
  return 0;
}

void usb_stack_events_clear(void) { g_events = {}; }

void usb_setup_from_wire(const std::uint8_t w[8], usb_setup_t* out) {
  out->bmRequestType = w[0];
  out->bRequest = w[1];
  // Low byte first: bytes 0x00, 0x01 give 0x0100.
  out->wValue = static_cast<std::uint16_t>(w[2] | w[3] << 8);
  out->wIndex = static_cast<std::uint16_t>(w[4] | w[5] << 8);
  out->wLength = static_cast<std::uint16_t>(w[6] | w[7] << 8);
}

void usb_setup_to_wire(const usb_setup_t* in, std::uint8_t w[8]) {
  w[0] = in->bmRequestType;
  w[1] = in->bRequest;
  w[2] = static_cast<std::uint8_t>(in->wValue);
  w[3] = static_cast<std::uint8_t>(in->wValue >> 8);
  w[4] = static_cast<std::uint8_t>(in->wIndex);
  w[5] = static_cast<std::uint8_t>(in->wIndex >> 8);
  w[6] = static_cast<std::uint8_t>(in->wLength);
  w[7] = static_cast<std::uint8_t>(in->wLength >> 8);
}
