// Descriptors beyond the class's set: the Microsoft OS descriptor and a
// small table of others, kept until the stack shuts down.
#include <array>
#include <cstring>

#include "sys/printk.h"
#include "usb/desc.h"

namespace {

// Keeps two kinds of additional descriptors for the control requests: one Microsoft OS set, held
// as pointers, and a table of copied entries searched by id. Both last until
// usb_extra_descriptors_clear empties them.
constexpr std::uint32_t kMsOsLength = 0x12;
constexpr std::uint32_t kEntryBytes = 64;

struct Entry {
  std::uint16_t id;
  std::uint16_t len;
  std::array<std::uint8_t, kEntryBytes> data;
};
std::array<Entry, USB_EXTRA_DESC_MAX> g_extra{};
int g_extra_count = 0;
usb_ms_os_desc_t g_ms{};

}  // namespace

int usb_set_ms_os_descriptor(const std::uint8_t* desc, std::uint32_t len, const std::uint8_t* feature,
                             std::uint32_t feature_len, const std::uint8_t* property, std::uint32_t property_len) {
  if (len != kMsOsLength) {
    printk("[ERROR]MicroSoft OS Descriptor Length must be : 0x%x", kMsOsLength);
    return -1;
  }
  // Only the pointers are kept, so the three buffers must outlive the set.
  g_ms = {1, desc, len, feature, feature_len, property, property_len};
  return 0;
}

const usb_ms_os_desc_t* usb_ms_os_descriptor(void) { return &g_ms; }

int usb_add_descriptor(std::uint16_t id, const std::uint8_t* data, std::uint32_t len) {
  if (g_extra_count >= USB_EXTRA_DESC_MAX) return -1;
  // 63 bytes is the longest entry; 64 is already refused with -2.
  if (len >= kEntryBytes) return -2;
  Entry& e = g_extra[static_cast<std::size_t>(g_extra_count)];
  e.id = id;
  e.len = static_cast<std::uint16_t>(len);
  // With null data the entry keeps its length and reads as zeros.
  e.data = {};
  if (data != nullptr && len != 0) std::memcpy(e.data.data(), data, len);
  ++g_extra_count;
  return 0;
}

// The first entry added under an id wins, and the pointer leads into the table, so it goes stale
// at the clear.
const std::uint8_t* usb_find_descriptor(std::uint16_t id, std::uint16_t* len) {
  for (int i = 0; i < g_extra_count; ++i) {
    const Entry& e = g_extra[static_cast<std::size_t>(i)];
    if (e.id != id) continue;
    if (len != nullptr) *len = e.len;
    return e.data.data();
  }
  return nullptr;
}

void usb_extra_descriptors_clear(void) {
  g_extra = {};
  g_extra_count = 0;
  g_ms = {};
}
