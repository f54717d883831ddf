// ------------------------------------------------------------------ USB device layer
// The class table, the drives and their mount list are the USB library's
// (usb/), and so is the stack shutdown; the version texts wait for the rest
// of it.
#include <cstdio>

#include "mw/deps.h"
#include "mw/pending.h"

const char* usb_msc_version(void) {
  mw_pending_answer("usb_msc_version", 0, 0, 0, 0);
  static char text[64];
  std::snprintf(text, sizeof text, "Mass Storage: %s %s", __DATE__, __TIME__);
  return text;
}
void usb_stack_version(void) { mw_pending_answer("usb_stack_version", 0, 0, 0, 0); }

