// The descriptor set: sorted into its eight places at stack open, served
// by the control requests.
#include <array>

#include "usb/desc.h"

namespace {

// Sorts a null-terminated list of descriptors by the type in byte 1 and keeps pointers to them,
// not copies. usb_desc_sort is all or nothing: unless all eight places are filled it empties them
// and returns -1, and the getters then give null. The list's buffers must stay valid and writable
// while the set is in use, because the configuration getters patch the type byte.
constexpr std::uint8_t kDevice = 1, kConfig = 2, kString = 3, kQualifier = 6, kOtherSpeed = 7;

struct Places {
  std::uint8_t* device = nullptr;
  std::uint8_t* config_hs = nullptr;
  std::uint8_t* config_fs = nullptr;
  std::array<std::uint8_t*, 4> strings{};
  std::uint8_t* qualifier = nullptr;
};
Places g;

// One pair of buffers answers both requests: at speed 2 the normal request gets the high-speed one
// marked 2, and the other-speed request gets the full-speed one marked 7.
std::uint8_t* config_of(int index, int speed, std::uint16_t* total, bool other) {
  if (index != 0) return nullptr;
  std::uint8_t* d = nullptr;
  if (speed == 1) d = other ? g.config_hs : g.config_fs;
  else if (speed == 2) d = other ? g.config_fs : g.config_hs;
  if (d == nullptr) return nullptr;
  d[1] = other ? kOtherSpeed : kConfig;
  if (total != nullptr) *total = static_cast<std::uint16_t>(d[2] | d[3] << 8);
  return d;
}

}  // namespace

int usb_desc_sort(std::uint8_t* const* list) {
  g = Places{};
  if (list == nullptr) return -1;
  int counter = 1;
  int half = 0;  // 0 waiting for the high-speed one of a pair, 1 for the full-speed one
  std::size_t strings = 0;
  for (std::uint8_t* const* p = list; *p != nullptr; ++p) {
    std::uint8_t* d = *p;
    switch (d[1]) {
      case kDevice:
        if (g.device == nullptr) g.device = d;
        break;
      case kConfig: {
        // Byte 17 of the device descriptor is its number of configurations. Without a device
        // descriptor before it, a configuration is taken only if its value in byte 5 is 1.
        const int configs = g.device != nullptr ? g.device[17] : 0;
        if (counter > configs && d[5] != counter) break;
        if (counter > 1) break;  // one configuration only
        // Within the pair the order decides the speed, high first, then full.
        if (half == 0) {
          g.config_hs = d;
          half = 1;
        } else {
          g.config_fs = d;
          half = 0;
          ++counter;
        }
        break;
      }
      case kString:
        if (strings < g.strings.size()) g.strings[strings++] = d;
        break;
      case kQualifier:
        if (g.qualifier == nullptr) g.qualifier = d;
        break;
      default: break;
    }
  }
  const bool full = g.device != nullptr && g.config_hs != nullptr && g.config_fs != nullptr &&
                    strings == g.strings.size() && g.qualifier != nullptr;
  if (!full) {
    g = Places{};
    return -1;
  }
  return 0;
}

void usb_desc_clear(void) { g = Places{}; }

std::uint8_t* usb_desc_get_config(int index, int speed, std::uint16_t* total) {
  return config_of(index, speed, total, false);
}
std::uint8_t* usb_desc_get_other_config(int index, int speed, std::uint16_t* total) {
  return config_of(index, speed, total, true);
}
const std::uint8_t* usb_desc_device(void) { return g.device; }
const std::uint8_t* usb_desc_qualifier(void) { return g.qualifier; }
const std::uint8_t* usb_desc_string(int index) {
  return index >= 0 && index < 4 ? g.strings[static_cast<std::size_t>(index)] : nullptr;
}
