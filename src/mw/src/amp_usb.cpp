// USB-class wrappers: the running class, class start and stop, device state
// and the mass-storage mount table.
#include "mw/amp_usb.h"
#include "mw/deps.h"
#include "mw/registry.h"
#include "soc/bus.h"

namespace {

// Valid drive numbers are 0 to 13, which are also the bit positions in the mount masks.
constexpr int kDrives = 14;
constexpr std::uint32_t kVicRawStatus = 0x60003008u;
// 0 while no class runs, otherwise the number that was given to usb_class_init.
int g_running = 0;

int start(int cls, const char* refusal) {
  if (g_running != 0) {
    if (refusal) printk("%s", refusal);
    return -1;
  }
  // The class number is kept just when init succeeds. After a failed init the state stays 0, so
  // another start is still accepted and mw_usb_get_class reports 0.
  g_running = usb_class_init(cls) >= 0 ? cls : 0;
  return 0;
}

}  // namespace

void mw_usb_reset_for_test(void) { g_running = 0; }

int mw_usb_start_msc_class(void) { return start(1, "Please stop running class before start MSC class"); }
int mw_usb_start_aaa_class(void) { return start(2, "Please stop running class before start AAA class"); }
int mw_usb_start_class3(void) { return start(3, nullptr); }
int mw_usb_start_class4(void) { return start(4, nullptr); }
int mw_usb_start_class5(void) { return start(5, nullptr); }
int mw_usb_start_class6(void) { return start(6, nullptr); }
int mw_usb_start_video_class(void) { return start(7, nullptr); }

int mw_usb_stop_class(void) {
  if (g_running == 0) return -1;
  // The stack goes down before the controller is reset, and the class is finalized after the
  // controller reports itself released.
  usb_stack_shutdown();
  udc_hw_reset();
  if (udc_is_initialized()) {
    printk("Release failed");
    // g_running is left set here, so new starts stay refused and the stop can be tried again.
    return -2;
  }
  rct_usb_enable();
  usb_class_final();
  g_running = 0;
  return 0;
}

int mw_usb_get_class(void) { return g_running; }
int mw_usb_set_msc_info(const void* info) { return usb_class_set_device_info(1, info); }
int mw_usb_set_class4_info(const void* info) { return usb_class_set_device_info(4, info); }
int mw_usb_set_video_info(const void* info) { return usb_class_set_device_info(7, info); }
void mw_usb_hw_reset(void) { udc_hw_reset(); }
int mw_usb_get_dev_state(void) { return static_cast<int>(readl(kVicRawStatus) & 1u); }
int mw_usb_is_initialized(void) { return udc_is_initialized(); }
int mw_usb_class_status(void) { return usb_class_running() ? 1 : 0; }
int mw_usb_get_speed(void) {
  int f = udc_get_speed_field();
  // Field values other than 0 and 1 are reported as -1.
  return f == 0 || f == 1 ? f : -1;
}
int mw_usb_get_power_option(void) {
  int v = udc_get_option();
  // Option and driver value are inverses: 0 reads as 1 and 1 as 0. The setter mirrors this but
  // treats any nonzero value alike, so setting 5 reads back as 1.
  return v == 0 ? 1 : (v == 1 ? 0 : -1);
}
void mw_usb_set_power_option(int value) { udc_set_option(value == 0 ? 1 : 0); }

int mw_msc_mount_mask(std::uint32_t mask) {
  // Bits 14 and above are ignored, and the results of the single mounts are not reported.
  for (int d = 0; d < kDrives; ++d)
    if (mask & (1u << d)) msc_mount(d);
  return 0;
}
std::uint32_t mw_msc_get_mounted_mask(void) {
  std::uint32_t m = 0;
  for (int d = 0; d < kDrives; ++d)
    if (msc_is_mounted(d)) m |= 1u << d;
  return m;
}
// Keeps the low byte of the number, so 256 addresses drive 0; mw_msc_unmount passes its argument
// unchanged.
int mw_msc_mount(int drive) { return msc_mount(drive & 0xff); }
int mw_msc_unmount(int drive) { return msc_unmount(drive); }
int mw_msc_unmount_all(void) { return msc_unmount_all(); }
int mw_msc_set_inquiry(int drive, const char* vendor, const char* product, const char* revision) {
  if (drive < 0 || drive >= kDrives) return -1;
  msc_inquiry_t inq{vendor, product, revision, ""};
  msc_set_drive_inquiry(drive, &inq);
  return 0;
}
int mw_msc_set_inquiry_strs(int drive, const char* a, const char* b, const char* c, const char* d) {
  if (drive < 0 || drive >= kDrives) return -1;
  msc_inquiry_t inq{a, b, c, d};
  msc_set_drive_inquiry(drive, &inq);
  return 0;
}
int mw_msc_get_drive_info(int drive, std::uint32_t out[3]) {
  if (drive < 0 || drive >= kDrives || out == nullptr) return -1;
  // The driver returns one word and then a pair; they are flattened into out in that order.
  std::uint32_t second[2] = {};
  msc_get_drive_status(drive, &out[0], second);
  out[1] = second[0];
  out[2] = second[1];
  return 0;
}
int mw_msc_set_option0(int drive, int value) { return msc_set_drive_option(drive, 0, value); }
int mw_msc_set_option1(int drive, int value) { return msc_set_drive_option(drive, 1, value); }
int mw_msc_set_option2(int drive, int value) { return msc_set_drive_option(drive, 2, value); }
int mw_msc_enable_host_access(int drive) { return msc_set_drive_host_access(drive, 1); }
// Passes 0, the opposite of mw_msc_enable_host_access.
int mw_msc_set_host_access(int drive) { return msc_set_drive_host_access(drive, 0); }
const char* mw_usb_msc_version(void) { return usb_msc_version(); }
void mw_usb_stack_version(void) { usb_stack_version(); }
int AMP_sys_cmd_33(void) { return AMP_system_cmd(0xb0000033u, 0, 0); }
