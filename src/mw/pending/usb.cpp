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
int uavc_check_device_status(std::uint32_t bits) { return (uavc_pending().status & bits) == bits ? 1 : 0; }
void uavc_set_device_status(std::uint32_t bits) { uavc_pending().status |= bits; }
void uavc_clear_device_status(std::uint32_t bits) { uavc_pending().status &= ~bits; }
std::uint8_t uavc_xfer_mode(void) { return uavc_pending().xfer_mode; }
int uavc_video_ready(void) { return 1; }
int uavc_audio_ready(void) { return 1; }
int uavc_close_device(void) {
  ++uavc_pending().closes;
  return 0;
}

// ------------------------------------------------------------------ USB device layer
// No class runs yet: classes cannot start (the controller's reset and its up
// flag are the driver's, in usb/). The mass-storage mount table is kept
// as the class keeps it, so that the middleware's settings survive until the
// class arrives.
#include <array>

#include <cstdio>

#include "mw/deps.h"
#include "mw/pending.h"

namespace {

constexpr int kDrives = 14;
std::array<int, kDrives> g_mounted{};  // drives in mount order
int g_mount_count = 0;
std::array<std::uint8_t, kDrives> g_host_access{};
std::array<msc_inquiry_t, kDrives> g_inquiry{};

}  // namespace

// The class table, the running-class query and the device information are
// the USB library's (usb/).
void usb_stack_shutdown(void) { mw_pending_answer("usb_stack_shutdown", 0, 0, 0, 0); }
int udc_get_speed_field(void) { return mw_pending_answer("udc_get_speed_field", 0, 0, 0, -1); }
int udc_get_option(void) { return mw_pending_answer("udc_get_option", 0, 0, 0, -1); }
void udc_set_option(int value) { mw_pending_answer("udc_set_option", static_cast<std::uint32_t>(value), 0, 0, 0); }
int udc_get_dev_state(void) { return mw_pending_answer("udc_get_dev_state", 0, 0, 0, 0); }

const char* usb_msc_version(void) {
  mw_pending_answer("usb_msc_version", 0, 0, 0, 0);
  static char text[64];
  std::snprintf(text, sizeof text, "Mass Storage: %s %s", __DATE__, __TIME__);
  return text;
}
void usb_stack_version(void) { mw_pending_answer("usb_stack_version", 0, 0, 0, 0); }

int msc_mount(int drive) {
  int r = 0;
  if (drive < 0 || drive >= kDrives) {
    printk("[msc] drive %d is not valid...", drive);
    r = -1;
  } else if (g_mount_count >= kDrives) {
    printk("[msc] mount table is full...");
    r = -1;
  } else {
    g_mounted[g_mount_count++] = drive;
  }
  return mw_pending_answer("msc_mount", static_cast<std::uint32_t>(drive), 0, 0, r);
}
int msc_is_mounted(int drive) {
  for (int i = 0; i < g_mount_count; ++i)
    if (g_mounted[i] == drive) return 1;
  return 0;
}
int msc_unmount(int drive) {
  for (int i = 0; i < g_mount_count; ++i)
    if (g_mounted[i] == drive) {
      for (int k = i + 1; k < g_mount_count; ++k) g_mounted[k - 1] = g_mounted[k];
      --g_mount_count;
      return 0;
    }
  printk("[msc] drive %d is not mounted...", drive);
  return -1;
}
int msc_unmount_all(void) {
  g_mount_count = 0;
  return 0;
}
int msc_set_drive_inquiry(int drive, const msc_inquiry_t* inq) {
  if (drive < 0 || drive >= kDrives || inq == nullptr) return -1;
  g_inquiry[drive] = *inq;
  return 0;
}
// No class, so no drive status record to read or option to set.
int msc_get_drive_status(int drive, std::uint32_t*, std::uint32_t*) {
  return mw_pending_answer("msc_get_drive_status", static_cast<std::uint32_t>(drive), 0, 0, -1);
}
int msc_set_drive_option(int, int, int) { return -1; }
int msc_set_drive_host_access(int drive, int on) {
  if (drive < 0 || drive >= kDrives) return -1;
  g_host_access[drive] = on ? 1 : 0;
  return 0;
}

void usb_pending_reset(void) {
  g_mount_count = 0;
  g_host_access = {};
  g_inquiry = {};
}
