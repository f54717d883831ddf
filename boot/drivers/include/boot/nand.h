// Boot-time NAND flash driver: chip identification against the chip table,
// controller timing, the boot partitions' default block layout, and page,
// spare and block operations by DMA through the flash I/O controller.
// Buffers are DRAM addresses (the DMA controller moves the bytes).
#pragma once

#include <array>
#include <cstdint>

namespace boot {

// One row of the chip table: the 52 words of the descriptor, by name.
struct nand_chip_desc_t {
  const char* name;                  // word 0
  std::uint32_t one;                 // 1
  std::uint32_t chips;               // 2
  std::uint32_t control;             // 3
  std::uint32_t addr_mode;           // 4
  std::array<std::uint8_t, 4> id;    // 5-8: maker, device, third, fourth
  std::uint32_t page_size;           // 9
  std::uint32_t spare_size;          // 10
  std::uint32_t page_total;          // 11
  std::uint32_t pages_per_block;     // 12
  std::array<std::uint32_t, 16> geo; // 13-28 (word 15 blocks per chip)
  std::array<std::uint32_t, 23> timing;  // 29-51, nanoseconds

  std::uint32_t blocks_per_chip() const { return geo[2]; }
  std::uint32_t id_word() const {
    return static_cast<std::uint32_t>(id[0]) << 24 | static_cast<std::uint32_t>(id[1]) << 16 |
           static_cast<std::uint32_t>(id[2]) << 8 | id[3];
  }
};

constexpr int kNandChipRows = 41;
// The table in list order (row 0 .. 40) and the built-in default.
const nand_chip_desc_t* nand_chip_row(int row);
const nand_chip_desc_t& nand_default_desc();

struct nand_part_t {
  std::uint32_t first;
  std::uint32_t count;
};

// Boot partitions of the layout, in the order of the partition ids 0-8.
constexpr int kNandBootParts = 9;

struct nand_info_t {
  std::uint32_t control;
  std::array<std::uint32_t, 6> timing;
  std::uint32_t chips;
  std::uint32_t blocks_per_chip;
  std::uint32_t page_size;
  std::uint32_t spare_size;
  std::uint32_t pages_per_block;
  std::uint32_t addr_mode;
  std::array<nand_part_t, kNandBootParts> part;

  std::uint32_t block_bytes() const { return page_size * pages_per_block; }
  std::uint32_t blocks() const { return blocks_per_chip * chips; }
  // Offset of the factory bad-block marker in a page's spare bytes.
  std::uint32_t marker_offset() const { return page_size == 512 ? 5 : 0; }
};

nand_info_t& nand_info();
// Which descriptor an ID selects; chip_count(desc) answers how many chip
// positions answer with the ID (called only for the multi-chip IDs).
const nand_chip_desc_t* nand_select_desc(std::uint32_t id, std::uint32_t (*chip_count)(const nand_chip_desc_t*));
// The six controller timing words of a descriptor at a NAND clock.
std::array<std::uint32_t, 6> nand_timing_words(const nand_chip_desc_t& d, std::uint32_t nand_hz);
// The default boot layout for a geometry.
void nand_default_layout(nand_info_t* info);

int nand_detect();
void nand_init();
std::uint32_t nand_page_addr(std::uint32_t block, std::uint32_t page);
std::uint32_t nand_count_chips(std::uint32_t id, const nand_chip_desc_t* d);
int nand_read_pages(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf);
int nand_prog_pages(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf);
int nand_read_spare(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf);
int nand_prog_spare(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf);
int nand_erase_block(std::uint32_t block);
int nand_read_page_desc(std::uint32_t block, std::uint32_t page, std::uint32_t buf);
int nand_read_pages_desc(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf);
int nand_prog_page_desc(std::uint32_t block, std::uint32_t page, std::uint32_t buf);
int nand_read_block_raw(std::uint32_t block, std::uint32_t bytes, std::uint32_t buf, int ecc);
int nand_prog_block_raw(std::uint32_t block, std::uint32_t bytes, std::uint32_t buf, int ecc);
int nand_verify_bad_mark(std::uint32_t block);

void nand_reset_state();

}  // namespace boot
