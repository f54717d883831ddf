// The stand-in microcode images: each starts with a 32-byte header {magic
// "UCOD", part number, length, CRC-32 of the bytes after the header, 0...}.
// tools/ucode_image writes them; the DSP model checks them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dspm {

constexpr std::uint32_t kUcodeMagic = 0x444f4355u;  // "UCOD"
constexpr std::uint32_t kUcodeHeaderSize = 32;

// CRC-32 (IEEE, reflected).
inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

}  // namespace dspm
