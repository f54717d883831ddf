/*
 * Computes a reflected CRC-32 one byte at a time from a table built at compile time. Data may be
 * fed in pieces: start from 0xffffffff, pass each crc32_update result into the next call and
 * invert once with crc32_finish. For a single buffer crc32_calc does all of this.
 */
#include "sys/crc32.h"

#include <array>

namespace {

constexpr std::array<UW, 256> make_table() {
  std::array<UW, 256> t{};
  for (UW i = 0; i < 256; ++i) {
    UW c = i;
    // For i = 128, seven plain shifts bring the bit down to 1 and the eighth step yields
    // 0xedb88320.
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();
static_assert(kTable[1] == 0x77073096u && kTable[2] == 0xee0e612cu && kTable[3] == 0x990951bau);

}  // namespace

UW crc32_update(const void* buf, UW len, UW crc) {
  if (buf == nullptr) return crc;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  for (UW i = 0; i < len; ++i) crc = kTable[(crc ^ p[i]) & 0xffu] ^ (crc >> 8);
  return crc;
}

UW crc32_finish(UW crc) { return ~crc; }

UW crc32_calc(const void* buf, UW len) {
  if (len == 0) return 0;
  return crc32_finish(crc32_update(buf, len, 0xffffffffu));
}
