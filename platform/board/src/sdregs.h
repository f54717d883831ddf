// Bit fields of the card registers (CID, CSD, SCR, status blocks), which
// travel most significant byte first.
#pragma once

#include <cstdint>
#include <vector>

namespace board {

// Bits [hi:lo] of a register of reg.size() bytes, bit 0 in the last byte.
inline void put_bits(std::vector<std::uint8_t>& reg, unsigned hi, unsigned lo, std::uint64_t v) {
  for (unsigned b = lo; b <= hi; ++b) {
    std::size_t byte = reg.size() - 1 - b / 8;
    auto bit = static_cast<std::uint8_t>(1u << (b % 8));
    if ((v >> (b - lo)) & 1u) reg[byte] |= bit;
    else reg[byte] = static_cast<std::uint8_t>(reg[byte] & ~bit);
  }
}

inline std::uint64_t get_bits(const std::vector<std::uint8_t>& reg, unsigned hi, unsigned lo) {
  std::uint64_t v = 0;
  for (unsigned b = hi + 1; b-- > lo;) {
    std::size_t byte = reg.size() - 1 - b / 8;
    v = v << 1 | ((reg[byte] >> (b % 8)) & 1u);
  }
  return v;
}

// Ends a 16-byte CID or CSD with its CRC7 and the end bit.
void seal_register(std::vector<std::uint8_t>& reg);

namespace mmc {
// EXT_CSD byte indexes.
constexpr unsigned kSCmdSet = 504;
constexpr unsigned kBootInfo = 228;
constexpr unsigned kBootSizeMult = 226;
constexpr unsigned kAccSize = 225;
constexpr unsigned kHcEraseGrpSize = 224;
constexpr unsigned kEraseTimeoutMult = 223;
constexpr unsigned kRelWrSecC = 222;
constexpr unsigned kHcWpGrpSize = 221;
constexpr unsigned kSAtimeout = 217;
constexpr unsigned kSecCount = 212;  // 4 bytes, little endian
constexpr unsigned kMinPerfW852 = 210;
constexpr unsigned kMinPerfR852 = 209;
constexpr unsigned kCardType = 196;
constexpr unsigned kCsdStructure = 194;
constexpr unsigned kExtCsdRev = 192;
constexpr unsigned kCmdSet = 191;
constexpr unsigned kCmdSetRev = 189;
constexpr unsigned kPowerClass = 187;
constexpr unsigned kHsTiming = 185;
constexpr unsigned kBusWidth = 183;
constexpr unsigned kErasedMemCont = 181;
constexpr unsigned kPartitionConfig = 179;
constexpr unsigned kEraseGroupDef = 175;
}  // namespace mmc

}  // namespace board
