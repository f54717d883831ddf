// Placeholders of the USB device layer's video/audio class services.
#include "usb.h"

uavc_pending_state& uavc_pending(void) {
  static uavc_pending_state s;
  return s;
}

int uavc_tx(int pipe, const void* data, std::uint32_t size, std::uint32_t* actual, int timeout_ms) {
  auto& s = uavc_pending();
  int r = s.tx ? s.tx(pipe, data, size, timeout_ms) : 0;
  if (actual) *actual = r < 0 ? 0 : size;
  return r < 0 ? -1 : 0;
}

int uavc_tx_ep3(const void* data, std::uint32_t size) {
  std::uint32_t actual = 0;
  return uavc_tx(UAVC_PIPE_EXT, data, size, &actual, 200);
}

std::uint8_t uavc_get_xu11_value(void) { return uavc_pending().xu11; }
std::uint32_t uavc_get_xu12_value(void) { return uavc_pending().xu12; }
std::uint8_t uavc_xfer_mode(void) { return uavc_pending().xfer_mode; }
int uavc_video_ready(void) { return 1; }
int uavc_audio_ready(void) { return 1; }
int uavc_close_device(void) {
  ++uavc_pending().closes;
  return 0;
}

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

