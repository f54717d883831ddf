// Boot-time SD/MMC driver on the SD host controller (polled, SDMA) and the
// sector-media layer above it: fixed boot partitions on the card, byte reads
// and writes, sector blanking, boot parameters. Buffers are DRAM addresses.
#pragma once

#include <array>
#include <cstdint>

namespace boot {

constexpr std::uint32_t kSdHostBase = 0x60002000u;

// Command words (index << 8 | response and check flags).
namespace sdcmd {
constexpr std::uint16_t kCmd0 = 0x0000, kCmd8 = 0x081a, kCmd55 = 0x371a, kAcmd41 = 0x2902, kCmd1 = 0x0102,
                        kCmd2 = 0x0209, kCmd3 = 0x031a, kCmd9 = 0x0909, kCmd13 = 0x0d1a, kCmd7 = 0x071b,
                        kAcmd42 = 0x2a1a, kAcmd6 = 0x061a, kCmd16 = 0x101a, kAcmd23 = 0x171a, kCmd17 = 0x113a,
                        kCmd18 = 0x123a, kCmd24 = 0x183a, kCmd25 = 0x193a;
}

struct sdmmc_card_t {
  std::uint32_t hcs;
  std::uint32_t rca;
  std::uint32_t ocr;
  std::uint32_t high_capacity;
  std::array<std::uint32_t, 4> csd;  // csd[0] = bits 127..96
  std::uint64_t capacity;
  std::uint32_t clock_div;
  std::uint8_t retries;
  std::uint8_t mmc_version;
  std::uint8_t read_bl_len;
  std::uint32_t c_size;
  std::uint8_t c_size_mult;
  bool mmc;
};

// Bits hi..lo (at most 32) of a CSD held as four words, word 0 the top.
std::uint32_t csd_bits(const std::array<std::uint32_t, 4>& csd, int hi, int lo);
// Capacity in bytes from a CSD: sector-addressed cards by C_SIZE of bits
// 69..48, byte-addressed ones by C_SIZE, C_SIZE_MULT and READ_BL_LEN.
std::uint64_t sdmmc_csd_capacity(const std::array<std::uint32_t, 4>& csd, bool high_capacity);

int sdmmc_command(std::uint16_t cmd, std::uint32_t arg, std::uint32_t timeout_ms);
int sdmmc_init(int media, int kind);
int sdmmc_read_sector(std::uint32_t sector, std::uint32_t count, std::uint32_t buf);
int sdmmc_write_sector(std::uint32_t sector, std::uint32_t count, std::uint32_t buf);
int sdmmc_read_sectors(std::uint32_t sector, std::uint32_t count, std::uint32_t buf);
int sdmmc_write_sectors(std::uint32_t sector, std::uint32_t count, std::uint32_t buf);
int sdmmc_read(std::uint32_t sector, std::uint32_t count, std::uint32_t buf);
int sdmmc_write(std::uint32_t sector, std::uint32_t count, std::uint32_t buf);
std::uint32_t sdmmc_get_total_sectors();
const sdmmc_card_t& sdmmc_card();

struct sm_part_t {
  std::uint32_t first;
  std::uint32_t count;
};
constexpr int kSmParts = 14;
struct sm_table_t {
  std::array<sm_part_t, kSmParts> part;
  std::uint32_t initialised;
  std::uint32_t media;
  std::uint32_t sector_size;
  std::uint32_t total;
};

int sm_init(int media);
const sm_table_t& sm_get_table();
const sm_part_t* sm_get_part(int id);
int sm_read_bytes(std::uint32_t sector, std::uint32_t buf, std::uint32_t len);
// The tail sector is written with the bytes after the data zero-filled. A
// failed run of whole sectors is returned at once.
int sm_write_bytes(std::uint32_t sector, std::uint32_t buf, std::uint32_t len);
int sm_clear_sectors(std::uint32_t sector, std::uint32_t count);
// Fills the first 128 bytes of a 512-byte boot-parameter block in DRAM.
int sm_fill_boot_param(int kind, std::uint32_t params);

void sdmmc_reset_state();

}  // namespace boot
