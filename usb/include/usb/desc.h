// The descriptor set a class hands the stack, sorted into its eight places,
// the device information of the two classes that present their own identity,
// and the mass-storage descriptors.
#pragma once

#include <cstdint>

// ------------------------------------------------------------ the set
// A null-terminated list of standard descriptors. Sorting keeps the device
// descriptor, one configuration as a pair (high speed first, full speed
// second), four strings in list order and the device qualifier; 0, or -1
// when any of the eight places stays empty.
int usb_desc_sort(std::uint8_t* const* list);
void usb_desc_clear(void);
// index 0 only; speed 1 the pair's second (full speed), speed 2 its first.
// The type byte becomes 2 (7 for the other-speed form); the total length is
// written when out is not null.
std::uint8_t* usb_desc_get_config(int index, int speed, std::uint16_t* total);
std::uint8_t* usb_desc_get_other_config(int index, int speed, std::uint16_t* total);
const std::uint8_t* usb_desc_device(void);
const std::uint8_t* usb_desc_qualifier(void);
const std::uint8_t* usb_desc_string(int index);

// ------------------------------------------------------------ identities
// The camera's USB vendor id and the serial every class reports by default.
constexpr std::uint16_t USB_VENDOR_ID = 0xf0f0;
inline constexpr char USB_DEFAULT_SERIAL[] = "VLT240A0001C";
static_assert(sizeof USB_DEFAULT_SERIAL == 13, "a 12-character serial");
constexpr std::uint16_t USB_MSC_PRODUCT_ID = 0x1000;
constexpr std::uint16_t USB_VIDEO_PRODUCT_ID = 0x0007;

// Device information of class 1 (mass storage) or 7 (web camera).
struct usb_dev_info_t {
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t release;
  std::uint16_t langid;
  char* manufacturer;
  std::uint32_t manufacturer_len;  // 0: no string
  char* product_str;
  std::uint32_t product_len;
  char* serial;
  std::uint32_t serial_len;
  std::uint8_t max_power;
  std::uint8_t attributes;  // bit 7 forced, bit 6 self-powered
  std::uint8_t unused[2];
  std::uint8_t* str_buf[4];  // string descriptors 0 (8 bytes), 1-3 (256 bytes)
};

// info: a usb_dev_info_t (the middleware passes it untyped).
int usb_class_set_device_info(int class_id, const void* info);
// The class's record (1 or 7), or null.
const usb_dev_info_t* usb_class_device_info(int class_id);
// Places of a set built from a record.
enum : int {
  USB_SET_DEVICE = 0,
  USB_SET_CONFIG_HS = 1,
  USB_SET_CONFIG_FS = 2,
  USB_SET_STRING0 = 3,  // strings 0 to 3 at 3 to 6
  USB_SET_QUALIFIER = 7,
  USB_SET_PLACES = 9,  // with the closing null
};
int usb_build_descriptors(int class_id, std::uint8_t** set);
// The mass-storage descriptor set (device, both configurations, strings,
// qualifier), as usb_build_descriptors(1) fills it.
std::uint8_t** usb_msc_descriptor_set(void);
// Test hook: the two records as at power-on (strings not released).
void usb_dev_info_reset(void);

// A string descriptor of ASCII text (UTF-16LE) in out of room bytes, cut
// to fit; its length.
std::uint32_t usb_string_descriptor(std::uint8_t* out, std::uint32_t room, const char* text);

// A vendor class's identity written into its set: the vendor and product
// ids, and its three strings (manufacturer, product, serial) built into
// strings, which must live as long as the set.
constexpr std::uint32_t USB_VENDOR_STRING_ROOM = 32;
void usb_set_vendor_identity(std::uint8_t** set, std::uint16_t product, const char* const texts[3],
                             std::uint8_t (*strings)[USB_VENDOR_STRING_ROOM]);

// Copies in memory pool 1 (length + 1 bytes, zero-filled); null when the
// pool has no block; a null string gives an empty copy.
char* usb_strdup(const char* s);
// The firmware's own default strings, which are never released.
int usb_string_is_default(const char* s);
// Releases a string unless it is a default one.
void usb_string_release(char* s);

// ------------------------------------------------------------ extra descriptors
// The Microsoft OS string descriptor (string index 0xee; 18 bytes) with its
// feature and property descriptors; 0, or -1 for another length.
int usb_set_ms_os_descriptor(const std::uint8_t* desc, std::uint32_t len, const std::uint8_t* feature,
                             std::uint32_t feature_len, const std::uint8_t* property, std::uint32_t property_len);
// Present when set since the last clear.
struct usb_ms_os_desc_t {
  int present;
  const std::uint8_t* desc;
  std::uint32_t len;
  const std::uint8_t* feature;
  std::uint32_t feature_len;
  const std::uint8_t* property;
  std::uint32_t property_len;
};
const usb_ms_os_desc_t* usb_ms_os_descriptor(void);
// Up to ten descriptors of other types, served by GET_DESCRIPTOR with the
// type as identifier; 0, -1 when ten exist, -2 for 64 bytes or more.
constexpr int USB_EXTRA_DESC_MAX = 10;
int usb_add_descriptor(std::uint16_t id, const std::uint8_t* data, std::uint32_t len);
// The entry's bytes and length, or null.
const std::uint8_t* usb_find_descriptor(std::uint16_t id, std::uint16_t* len);
void usb_extra_descriptors_clear(void);
