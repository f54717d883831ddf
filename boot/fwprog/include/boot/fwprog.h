// The flash programmer: checks the partition images of a flashing image (or
// of a firmware file the boot loader received), writes them to the NAND with
// bad-block handling, records them in the partition table and reports.
// Images and scratch are DRAM addresses.
#pragma once

#include <cstdint>

#include "flash_layout.h"

namespace boot {

// Result codes (their magnitude indexes the texts of the report).
enum fwprog_code : int {
  FW_OK = 0,
  FW_MAGIC = 1,
  FW_LENGTH = 2,
  FW_CRC = 3,
  FW_VERSION = 4,
  FW_DATE = 5,
  FW_PROGRAM = 6,
  FW_GET_PTB = 7,
  FW_SET_PTB = 8,
};
const char* fwprog_code_text(int code);

constexpr int kIdAll = 14;
const char* fwprog_part_name(int id);

// Partition header at a DRAM address (any byte address).
part_header_t fwprog_read_header(std::uint32_t hdr);
int fwprog_check_image(std::uint32_t hdr);
void fwprog_dump_header(std::uint32_t hdr);

using fwprog_progress_fn = void (*)(int percent, int kind);
void fwprog_progress(int percent, int kind);

int fwprog_check_bad_block(std::uint32_t block);
void fwprog_print_bad_block(std::uint32_t block, int kind);
int fwprog_mark_bad_block(std::uint32_t block);
int fwprog_write_nand(std::uint32_t data, std::uint32_t len, std::uint32_t first, std::uint32_t count,
                      fwprog_progress_fn progress);
int fwprog_write_nand_bst(std::uint32_t data, std::uint32_t len, std::uint32_t first, std::uint32_t count,
                          fwprog_progress_fn progress);
int fwprog_erase_unused_blocks(std::uint32_t first, std::uint32_t count, fwprog_progress_fn progress);
int fwprog_program_partition(int id, std::uint32_t hdr, std::uint32_t size);

int fwprog_get_ptb(ptb_t* table);
int fwprog_set_ptb(ptb_t* table);
// Block range {first, count} of a partition id on the NAND (ids 0-12, 14);
// false for others. Prints the out-of-space line when the rule says so.
bool fwprog_nand_range(int id, std::uint32_t* first, std::uint32_t* count);
int fwprog_erase_partition(int id);

// The programmer's run over a flashing image at base whose layout header
// lies at base + layout_offset. Returns 0.
int memfwprog_main(std::uint32_t base, std::uint32_t layout_offset);
// The boot loader's copy over a received firmware file; 0, or minus the
// number of partitions that failed the layout check.
int bld_memfwprog(std::uint32_t image, std::uint32_t length);

// The programmer's entry for a flashing image loaded at base: resets the
// program's static state, sets the GPIO start state and runs the main flow.
int fwprog_entry(std::uint32_t base);
void fwprog_reset_state();
// Writes the boot programs' translation tables: a level-1 table at ttb
// (16 KB-aligned; I/O 0x60000000-0x7fffffff uncached, DRAM cached, the last
// megabyte through the coarse table) and the coarse table, whose entry 240
// maps the high vector page 0xffff0000 to DRAM 0xc0000000.
void boot_build_page_tables(std::uint32_t ttb, std::uint32_t coarse);

}  // namespace boot
