// Device information of the mass-storage and web-camera classes, written
// into the device and configuration descriptors and encoded as string
// descriptors when the class starts.
#include <algorithm>
#include <array>
#include <cstring>

#include "flash_layout.h"
#include "kernel/itron.h"
#include "sys/memmap.h"
#include "usb/desc.h"
#include "usb/msc.h"
#include "usb/udc.h"

namespace {

// Keeps one identity record each for the mass-storage and web-camera classes and turns it into the
// bytes the host reads. usb_class_set_device_info replaces a record's values with private copies,
// and usb_build_descriptors later writes them into the descriptor set it is given. Record strings
// are either built-in constants or blocks from the kernel heap, and the release function tells
// them apart by address. The vendor classes skip the records and write their identity straight
// into a set through usb_set_vendor_identity.
char kVeltora[] = "Veltora";
char kStorage[] = "Storage";
char kVideo[] = "Video";
char* const kSerial = const_cast<char*>(USB_DEFAULT_SERIAL);  // 12 characters, never cut

// The longest text whose descriptor length still fits in one byte: 2 + 2 * 126 = 254.
constexpr std::size_t kStrMax = 126;

// The encoded strings live beside the record because descriptor sets hold plain pointers to them;
// both instances are static, so those pointers stay valid.
struct Class {
  usb_dev_info_t info;
  std::array<std::uint8_t, 8> str0;
  std::array<std::array<std::uint8_t, 256>, 3> str;
};

usb_dev_info_t defaults(std::uint16_t product, char* name) {
  return usb_dev_info_t{USB_VENDOR_ID, product, 0x0000, 0x0409, kVeltora, 7, name, 7, kSerial, 12, 0x02, 0xC0,
                        {0, 0}, {}};
}

Class g_msc{defaults(USB_MSC_PRODUCT_ID, kStorage), {}, {}};
Class g_video{defaults(USB_VIDEO_PRODUCT_ID, kVideo), {}, {}};

// Only ids 1 and 7 have a record. Other ids give null, which the callers check for.
Class* of(int id) { return id == 1 ? &g_msc : id == 7 ? &g_video : nullptr; }

// Repeated on each build, because usb_dev_info_reset replaces the whole record and drops these
// pointers.
void bind(Class& c) {
  c.info.str_buf[0] = c.str0.data();
  for (std::size_t i = 0; i < 3; ++i) c.info.str_buf[i + 1] = c.str[i].data();
}

// The mass-storage descriptors: one interface, bulk-only transport of the
// SCSI transparent command set, bulk IN 0x81 and OUT 0x01.
std::array<std::uint8_t, 18> g_msc_device = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<std::uint8_t, 32> config(std::uint16_t packet) {
  return {9, 2, 32, 0, 1, 1, 0, 0xC0, 0x02,
          9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
          7, 5, 0x81, 0x02, static_cast<std::uint8_t>(packet), static_cast<std::uint8_t>(packet >> 8), 0,
          7, 5, 0x01, 0x02, static_cast<std::uint8_t>(packet), static_cast<std::uint8_t>(packet >> 8), 0};
}
std::array<std::uint8_t, 32> g_msc_hs = config(512);
std::array<std::uint8_t, 32> g_msc_fs = config(64);
std::array<std::uint8_t, 10> g_msc_qualifier = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
// A descriptor with a header and no text, standing in the set until a build supplies real strings.
std::array<std::uint8_t, 2> g_no_string = {2, 3};
std::array<std::uint8_t*, USB_SET_PLACES> g_msc_set = {
    g_msc_device.data(), g_msc_hs.data(), g_msc_fs.data(), g_no_string.data(), g_no_string.data(),
    g_no_string.data(),  g_no_string.data(), g_msc_qualifier.data(), nullptr};

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

// String descriptor of one record string into buf; its length byte.
void encode(std::uint16_t langid, char* s, std::uint32_t len, std::uint8_t* buf) {
  if (langid == 0x0409) {
    // For this language the text is measured here and len is ignored. Each character becomes two
    // bytes, the second zero, so "Video" gives a 12-byte descriptor: 2 + 2 * 5.
    std::size_t n = std::strlen(s);
    if (n > kStrMax) {
      s[kStrMax] = '\0';  // the record keeps what the host is told
      n = kStrMax;
    }
    std::memset(buf, 0, 2 + 2 * n);
    buf[0] = static_cast<std::uint8_t>(2 + 2 * n);
    buf[1] = 3;
    for (std::size_t i = 0; i < n; ++i) buf[2 + 2 * i] = static_cast<std::uint8_t>(s[i]);
    return;
  }
  // For other languages the text is taken as already encoded: len counts bytes, which are copied
  // unchanged, up to 126 of them.
  const std::size_t n = std::min<std::size_t>(len, kStrMax);
  buf[0] = static_cast<std::uint8_t>(n + 2);
  buf[1] = 3;
  std::memcpy(buf + 2, s, n);
}

}  // namespace

std::uint32_t usb_string_descriptor(std::uint8_t* out, std::uint32_t room, const char* text) {
  if (out == nullptr || room < 2) return 0;
  // Half the room after the two header bytes limits the text: 64 bytes hold (64 - 2) / 2 = 31
  // characters, and longer text is cut. The cap of 255 keeps the length within its one byte. Null
  // text gives a bare 2-byte header.
  const std::size_t n = std::min<std::size_t>(text != nullptr ? std::strlen(text) : 0, (std::min<std::uint32_t>(room, 255) - 2) / 2);
  std::memset(out, 0, room);
  out[0] = static_cast<std::uint8_t>(2 + 2 * n);
  out[1] = 3;
  for (std::size_t i = 0; i < n; ++i) out[2 + 2 * i] = static_cast<std::uint8_t>(text[i]);
  return out[0];
}

// Null is copied as an empty string, so a null result means only that the heap had no block. The
// caller owns the copy and gives it back through usb_string_release.
char* usb_strdup(const char* s) {
  const std::size_t n = s != nullptr ? std::strlen(s) : 0;
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(n + 1), &blk) != E_OK) return nullptr;
  auto* copy = static_cast<char*>(blk);
  std::memset(copy, 0, n + 1);
  if (n != 0) std::memcpy(copy, s, n);
  return copy;
}

// Compares addresses, not text: a heap copy that reads "Video" is not a default and must still be
// released.
int usb_string_is_default(const char* s) {
  return s == kVeltora || s == kStorage || s == kVideo || s == kSerial || msc_is_builtin_string(s) ? 1 : 0;
}

void usb_string_release(char* s) {
  if (s != nullptr && !usb_string_is_default(s)) rel_mpl(HEAP_MPLID, s);
}

// The new strings are stored as copies, so the caller keeps ownership of what it passed in. The
// descriptors do not change until the next usb_build_descriptors.
int usb_class_set_device_info(int class_id, const void* given_info) {
  const auto* info = static_cast<const usb_dev_info_t*>(given_info);
  Class* c = of(class_id);
  if (c == nullptr || info == nullptr) return class_id;
  // Copies first: the caller may hand back the record's own strings.
  char* copies[3] = {usb_strdup(info->manufacturer), usb_strdup(info->product_str), usb_strdup(info->serial)};
  usb_string_release(c->info.manufacturer);
  usb_string_release(c->info.product_str);
  usb_string_release(c->info.serial);
  c->info.vendor = info->vendor;
  c->info.product = info->product;
  c->info.release = info->release;
  c->info.langid = info->langid;
  c->info.max_power = info->max_power;
  c->info.attributes = info->attributes;
  char** fields[3] = {&c->info.manufacturer, &c->info.product_str, &c->info.serial};
  std::uint32_t* lens[3] = {&c->info.manufacturer_len, &c->info.product_len, &c->info.serial_len};
  const std::uint32_t given[3] = {info->manufacturer_len, info->product_len, info->serial_len};
  for (int i = 0; i < 3; ++i) {
    *fields[i] = copies[i];
    // A string given as absent stays absent; one that could not be copied
    // is left out.
    *lens[i] = copies[i] == nullptr || given[i] == 0 ? 0 : static_cast<std::uint32_t>(std::strlen(copies[i]));
  }
  return 0;
}

const usb_dev_info_t* usb_class_device_info(int class_id) {
  const Class* c = of(class_id);
  return c != nullptr ? &c->info : nullptr;
}

// Patches the caller's set in place; its device and both configuration entries must already point
// to writable descriptors. The set then refers to strings inside the class record, so a later
// build for the same class changes them too.
int usb_build_descriptors(int class_id, std::uint8_t** set) {
  Class* c = of(class_id);
  if (c == nullptr || set == nullptr) return -1;
  bind(*c);
  usb_dev_info_t& r = c->info;
  std::uint8_t* dev = set[USB_SET_DEVICE];
  put16(dev + 8, r.vendor);
  put16(dev + 10, r.product);
  put16(dev + 12, r.release);
  c->str0 = {4, 3, static_cast<std::uint8_t>(r.langid), static_cast<std::uint8_t>(r.langid >> 8), 0, 0, 0, 0};
  set[USB_SET_STRING0] = c->str0.data();
  char* strings[3] = {r.manufacturer, r.product_str, r.serial};
  const std::uint32_t lens[3] = {r.manufacturer_len, r.product_len, r.serial_len};
  for (int i = 0; i < 3; ++i) {
    if (lens[i] == 0 || strings[i] == nullptr) {
      // Index 0 tells the host that there is no such string. The set's own entry is left as it
      // was.
      dev[14 + i] = 0;
      continue;
    }
    encode(r.langid, strings[i], lens[i], c->str[static_cast<std::size_t>(i)].data());
    set[USB_SET_STRING0 + 1 + i] = c->str[static_cast<std::size_t>(i)].data();
    // The index matches the string's place after string 0: manufacturer 1, product 2, serial 3.
    dev[14 + i] = static_cast<std::uint8_t>(i + 1);
  }
  // USB requires bit 7 of the configuration attributes to be set, whatever the record says. Bit 6
  // means self-powered and is passed on below, so 0xC0 reports a self-powered device.
  r.attributes = static_cast<std::uint8_t>(r.attributes | 0x80);
  for (int k : {USB_SET_CONFIG_HS, USB_SET_CONFIG_FS}) {
    set[k][8] = r.max_power;
    set[k][7] = r.attributes;
  }
  usb_set_self_powered((r.attributes & 0x40) != 0);
  return 0;
}

std::uint8_t** usb_msc_descriptor_set(void) { return g_msc_set.data(); }

void usb_dev_info_reset(void) {
  g_msc.info = defaults(USB_MSC_PRODUCT_ID, kStorage);
  g_video.info = defaults(USB_VIDEO_PRODUCT_ID, kVideo);
  // A build on this set replaces its string entries, so they are put back to the empty descriptor
  // here.
  g_msc_set = {g_msc_device.data(), g_msc_hs.data(), g_msc_fs.data(), g_no_string.data(), g_no_string.data(),
               g_no_string.data(),  g_no_string.data(), g_msc_qualifier.data(), nullptr};
}

// The set keeps pointers into strings, so that storage must live as long as the set is in use. The
// device descriptor is patched in place and must be writable.
void usb_set_vendor_identity(std::uint8_t** set, std::uint16_t product, const char* const texts[3],
                             std::uint8_t (*strings)[USB_VENDOR_STRING_ROOM]) {
  for (int i = 0; i < 3; ++i) {
    usb_string_descriptor(strings[i], USB_VENDOR_STRING_ROOM, texts[i]);
    set[USB_SET_STRING0 + 1 + i] = strings[i];
  }
  flash_le::put16(set[USB_SET_DEVICE] + 8, USB_VENDOR_ID);
  flash_le::put16(set[USB_SET_DEVICE] + 10, product);
  set[USB_SET_DEVICE][14] = 1;
  set[USB_SET_DEVICE][15] = 2;
  set[USB_SET_DEVICE][16] = 3;
}
