// The registers a memory card reports, built from its kind and size.
#include "sdregs.h"

#include "board/sdcard.h"

namespace board {

namespace {

const sim::FaultPoint kSwitchBusyFault{"card.switch_busy"};

// Manufactured in March 2012.
constexpr unsigned kYear = 2012;
// Fits the four-bit month field of both CID layouts.
constexpr unsigned kMonth = 3;

// Writes chars characters downwards from bit hi, eight bits each, without the closing zero. With
// hi 103 and six characters the text fills bits 103 to 56, so the next field starts at 55. The
// text must hold at least chars characters.
void put_text(std::vector<std::uint8_t>& reg, unsigned hi, const char* text, unsigned chars) {
  for (unsigned i = 0; i < chars; ++i) put_bits(reg, hi - 8 * i, hi - 8 * i - 7, static_cast<std::uint8_t>(text[i]));
}

}  // namespace

// Call it after the other fields are set: the CRC covers bytes 0 to 14, and a later change there
// would leave it stale. The CRC takes the upper seven bits of byte 15, the end bit the lowest. The
// register needs at least 16 bytes.
void seal_register(std::vector<std::uint8_t>& reg) {
  reg[15] = static_cast<std::uint8_t>(soc::sd_crc7(reg.data(), 15) << 1 | 1u);
}

// The two families lay the fields out differently: MMC has a six-character name and puts the month
// above the year, SD has a five-character name and an eight-bit year above the month.
std::vector<std::uint8_t> MemoryCard::cid() const {
  std::vector<std::uint8_t> r(16, 0);
  // Worked out from the sector count and the kind, so the same card gives the same serial on each
  // read.
  auto serial = static_cast<std::uint32_t>(0x4c000000u ^ (capacity_ >> 9) ^ (static_cast<unsigned>(kind_) << 20));
  if (is_mmc()) {
    put_bits(r, 127, 120, 0x4c);  // MID
    put_bits(r, 113, 112, 0);     // CBX: removable card
    put_bits(r, 111, 104, 0x55);  // OID
    put_text(r, 103, "LUMMC4", 6);
    put_bits(r, 55, 48, 0x10);    // PRV 1.0
    put_bits(r, 47, 16, serial);
    put_bits(r, 15, 12, kMonth);
    // Four bits count the years from 1997, so 2012 gives 15, the largest value that fits.
    put_bits(r, 11, 8, kYear - 1997);
  } else {
    put_bits(r, 127, 120, 0x4c);
    put_text(r, 119, "LU", 2);
    put_text(r, 103, kind_ == CardKind::Sdhc ? "LUMHC" : "LUMSD", 5);
    put_bits(r, 63, 56, 0x10);
    put_bits(r, 55, 24, serial);
    put_bits(r, 19, 12, kYear - 2000);
    put_bits(r, 11, 8, kMonth);
  }
  seal_register(r);
  return r;
}

// The register starts as zeros, so a field not set below reads as 0. The size fields must agree
// with capacity_, because a host works out the card size from them.
std::vector<std::uint8_t> MemoryCard::csd() const {
  std::vector<std::uint8_t> r(16, 0);
  // These flags have the same place in all three layouts. They land in byte 14, which the CRC
  // covers, so they must be in before the seal.
  auto common_tail = [&] {
    put_bits(r, 15, 15, file_format_grp_);
    put_bits(r, 14, 14, copy_);
    put_bits(r, 13, 13, perm_wp_);
    put_bits(r, 12, 12, tmp_wp_);
    put_bits(r, 11, 10, file_format_);
  };
  switch (kind_) {
    case CardKind::Sdhc:
      put_bits(r, 127, 126, 1);            // CSD version 2.0
      put_bits(r, 119, 112, 0x0e);         // TAAC 1 ms
      put_bits(r, 111, 104, 0);            // NSAC
      put_bits(r, 103, 96, hs_ ? 0x5a : 0x32);  // 50 / 25 MHz
      put_bits(r, 95, 84, 0x5b5);          // classes 0 2 4 5 7 8 10
      put_bits(r, 83, 80, 9);              // READ_BL_LEN
      // Counts units of 512 KiB less one: 8191 stands for 4 GiB.
      put_bits(r, 69, 48, c_size_);
      put_bits(r, 46, 46, 1);              // ERASE_BLK_EN
      put_bits(r, 45, 39, 0x7f);           // SECTOR_SIZE
      put_bits(r, 28, 26, 2);              // R2W_FACTOR
      put_bits(r, 25, 22, 9);              // WRITE_BL_LEN
      break;
    case CardKind::Sdsc:
      put_bits(r, 127, 126, 0);
      put_bits(r, 119, 112, 0x26);         // TAAC 1.5 ms
      put_bits(r, 111, 104, 0);
      put_bits(r, 103, 96, 0x32);
      put_bits(r, 95, 84, 0x1b5);          // classes 0 2 4 5 7 8
      put_bits(r, 83, 80, read_bl_len_);
      put_bits(r, 79, 79, 1);              // READ_BL_PARTIAL
      // The size is (c_size_ + 1) << (c_size_mult_ + 2) << read_bl_len_. With 4095, 7 and 9 that
      // is 4096 * 512 * 512 bytes, or 1 GiB.
      put_bits(r, 73, 62, c_size_);
      put_bits(r, 61, 59, 6);              // VDD_R_CURR_MIN
      put_bits(r, 58, 56, 6);              // VDD_R_CURR_MAX
      put_bits(r, 55, 53, 6);
      put_bits(r, 52, 50, 6);
      put_bits(r, 49, 47, c_size_mult_);
      put_bits(r, 46, 46, 1);
      put_bits(r, 45, 39, 0x1f);
      put_bits(r, 28, 26, 4);
      put_bits(r, 25, 22, read_bl_len_);
      break;
    case CardKind::Mmc:
      put_bits(r, 127, 126, 2);            // CSD structure 1.2
      put_bits(r, 125, 122, 4);            // SPEC_VERS: 4.x
      put_bits(r, 119, 112, 0x0e);
      put_bits(r, 111, 104, 1);
      // The same byte means 25 MHz on an SD card; MMC reads its multiplier code as 2.6 instead of
      // 2.5.
      put_bits(r, 103, 96, 0x32);          // 26 MHz
      put_bits(r, 95, 84, 0x0b5);          // classes 0 2 4 5 7
      put_bits(r, 83, 80, read_bl_len_);
      put_bits(r, 79, 79, 1);
      put_bits(r, 73, 62, c_size_);
      put_bits(r, 61, 59, 7);
      put_bits(r, 58, 56, 7);
      put_bits(r, 55, 53, 7);
      put_bits(r, 52, 50, 7);
      put_bits(r, 49, 47, c_size_mult_);
      // Both erase fields are stored less one, so a group is 32 * 32 = 1024 write blocks of 512
      // bytes, or 512 KiB, the same as the erase group size in ext_csd().
      put_bits(r, 46, 42, 31);             // ERASE_GRP_SIZE
      put_bits(r, 41, 37, 31);             // ERASE_GRP_MULT
      put_bits(r, 36, 32, 31);             // WP_GRP_SIZE
      put_bits(r, 28, 26, 2);
      put_bits(r, 25, 22, 9);
      break;
  }
  common_tail();
  seal_register(r);
  return r;
}

std::vector<std::uint8_t> MemoryCard::scr() const {
  std::vector<std::uint8_t> r(8, 0);
  if (kind_ == CardKind::Sdhc) {
    put_bits(r, 59, 56, 2);   // SD_SPEC 2.00
    put_bits(r, 54, 52, 3);   // SD_SECURITY: SDHC
    put_bits(r, 47, 47, 1);   // SD_SPEC3
  } else {
    put_bits(r, 59, 56, 0);   // SD 1.0 - 1.01
    put_bits(r, 54, 52, 2);
  }
  // One bit for each width: bit 0 for one line, bit 2 for four.
  put_bits(r, 51, 48, 0x5);   // 1- and 4-bit bus
  return r;
}

std::vector<std::uint8_t> MemoryCard::sd_status() const {
  std::vector<std::uint8_t> r(64, 0);
  bool hc = kind_ == CardKind::Sdhc;
  // The width is coded: 2 means four lines and 0 means one.
  put_bits(r, 511, 510, width_ == 4 ? 2 : 0);
  put_bits(r, 447, 440, hc ? 4 : 1);     // speed class 10 / 2
  put_bits(r, 431, 428, hc ? 9 : 7);     // AU 4 MiB / 1 MiB
  put_bits(r, 423, 408, 1);              // ERASE_SIZE
  put_bits(r, 407, 402, 1);              // ERASE_TIMEOUT
  put_bits(r, 401, 400, 1);              // ERASE_OFFSET
  return r;
}

// The 512-bit status of CMD6 (data structure version 1); *switched tells
// whether every group asked for can take the function asked for.
std::vector<std::uint8_t> MemoryCard::switch_status(std::uint32_t arg, bool* switched) const {
  std::vector<std::uint8_t> r(64, 0);
  bool busy = false;
  unsigned want[6];
  // Each group has one hex digit, the first group in the lowest. An argument ending in fffff1 asks
  // for function 1 in the first group and leaves the other five as they are. Bits 24 and up are
  // not looked at here.
  for (unsigned g = 0; g < 6; ++g) want[g] = (arg >> (4 * g)) & 0xfu;
  // The fault point is consulted just for requests for function 1 of the first group, so other
  // requests don't touch it.
  if (want[0] == 1) busy = sim::fault(kSwitchBusyFault);
  put_bits(r, 511, 496, 200);  // mA
  for (unsigned g = 0; g < 6; ++g) {
    // Bit n stands for function n: every group lists 0 and 15, and the first also lists 1, high
    // speed.
    unsigned supported = g == 0 ? 0x8003u : 0x8001u;
    put_bits(r, 415 + 16 * g, 400 + 16 * g, supported);
  }
  bool ok = true;
  unsigned result[6];
  for (unsigned g = 0; g < 6; ++g) {
    unsigned cur = g == 0 && hs_ ? 1u : 0u;
    unsigned v = want[g];
    // 0xf asks for no change, so the answer is the function now in use.
    if (v == 0xf) result[g] = cur;
    else if (v == 0 || (g == 0 && v == 1 && !busy)) result[g] = v;
    else {
      // In the answer 0xf means the function can't be taken. One such group makes the whole
      // request fail, though the others still report their own result.
      result[g] = 0xf;
      ok = false;
    }
    put_bits(r, 379 + 4 * g, 376 + 4 * g, result[g]);
  }
  put_bits(r, 375, 368, 1);  // data structure version
  // Marks function 1 of the first group as busy, which tells a host why that group answered 0xf
  // while the function is still listed as supported.
  if (busy) put_bits(r, 287, 272, 1u << 1);
  *switched = ok;
  return r;
}

// Works on a copy, so bytes not set here keep what ext_csd_ holds, and the fixed ones win over it.
// The stored block must reach past index 504.
std::vector<std::uint8_t> MemoryCard::ext_csd() const {
  std::vector<std::uint8_t> e = ext_csd_;
  e[mmc::kSCmdSet] = 0x01;            // standard MMC
  e[mmc::kBootSizeMult] = 0;          // no boot partitions
  e[mmc::kAccSize] = 0x01;
  e[mmc::kHcEraseGrpSize] = 0x01;     // 512 KiB
  e[mmc::kEraseTimeoutMult] = 0x01;
  e[mmc::kRelWrSecC] = 0x01;
  e[mmc::kHcWpGrpSize] = 0x01;
  e[mmc::kSAtimeout] = 0x11;
  // A byte-addressed card reports 0 sectors, which sends the host to the CSD for the size. A
  // block-addressed card of 4 GiB gives 0x00800000, stored as 00 00 80 00.
  std::uint32_t sectors = block_addressed_ ? static_cast<std::uint32_t>(capacity_ / 512) : 0;
  for (unsigned i = 0; i < 4; ++i) e[mmc::kSecCount + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
  e[mmc::kMinPerfW852] = 0x14;        // 6 MB/s class marks
  e[mmc::kMinPerfR852] = 0x14;
  e[mmc::kCardType] = 0x03;           // 26 and 52 MHz
  e[mmc::kCsdStructure] = 2;
  e[mmc::kExtCsdRev] = 3;             // 4.3
  e[mmc::kCmdSet] = 0;
  e[mmc::kCmdSetRev] = 0;
  e[mmc::kErasedMemCont] = 0;
  return e;
}

}  // namespace board
