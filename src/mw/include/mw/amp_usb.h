// USB-class layer of the middleware: one class runs at a time; mass-storage
// drives are mounted through it.
#pragma once

#include <cstdint>

// Control goes through a start call per class and one shared stop call, which needs no argument
// because only one class can be running. Class details are handed over separately as untyped
// records, and mass-storage drives are then addressed by number or as a 32-bit mask.
int mw_usb_start_msc_class(void);
int mw_usb_start_aaa_class(void);
int mw_usb_start_class3(void);
int mw_usb_start_class4(void);
int mw_usb_start_class5(void);
int mw_usb_start_class6(void);
int mw_usb_start_video_class(void);
int mw_usb_stop_class(void);
int mw_usb_get_class(void);
int mw_usb_set_msc_info(const void* info);
int mw_usb_set_class4_info(const void* info);
int mw_usb_set_video_info(const void* info);
void mw_usb_hw_reset(void);
int mw_usb_get_dev_state(void);
int mw_usb_is_initialized(void);
int mw_usb_class_status(void);
int mw_usb_get_speed(void);
int mw_usb_get_power_option(void);
void mw_usb_set_power_option(int value);

// Takes a mask where mw_msc_mount takes a drive number: 3 is one drive there, but two set bits
// here.
int mw_msc_mount_mask(std::uint32_t mask);
std::uint32_t mw_msc_get_mounted_mask(void);
int mw_msc_mount(int drive);
int mw_msc_unmount(int drive);
int mw_msc_unmount_all(void);
int mw_msc_set_inquiry(int drive, const char* vendor, const char* product, const char* revision);
int mw_msc_set_inquiry_strs(int drive, const char* a, const char* b, const char* c, const char* d);
// An array parameter is really a pointer, so the compiler does not enforce the three words the
// caller has to provide.
int mw_msc_get_drive_info(int drive, std::uint32_t out[3]);
int mw_msc_set_option0(int drive, int value);
int mw_msc_set_option1(int drive, int value);
int mw_msc_set_option2(int drive, int value);
int mw_msc_enable_host_access(int drive);
int mw_msc_set_host_access(int drive);
// Version texts of the USB layer.
const char* mw_usb_msc_version(void);
void mw_usb_stack_version(void);
int AMP_sys_cmd_33(void);
void mw_usb_reset_for_test(void);
