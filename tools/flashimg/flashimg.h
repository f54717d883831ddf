// Builds flashing images: a programmer image that holds the offset of the
// layout header, the partition images (each a 256-byte partition header and
// its bytes, on a 2 KB boundary) and the 408-byte layout header last, on a
// 256-byte boundary. Used by mkflash and by the tests of the programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash_layout.h"

namespace flashimg {

// The programmer image: its vector table (64 bytes), then at kLayoutWord the
// offset of the layout header in the file.
constexpr std::uint32_t kProgrammerBytes = 2048;
constexpr std::uint32_t kLayoutWord = 0x40;

struct Part {
  int id = MP_BST;  // bst, bld, pba, pri, rmd, rom or dsp
  std::uint32_t ver_num = 0;
  std::uint32_t ver_date = 0;
  std::uint32_t mem_addr = 0;
  std::uint32_t flag = 0;
  std::vector<std::uint8_t> data;
};

struct Image {
  std::vector<std::uint8_t> bytes;
  std::uint32_t layout_offset = 0;
  // Offset of each part's header, in the order given.
  std::vector<std::uint32_t> part_offset;
};

std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n);
// The header of a part, CRC and length from its bytes.
part_header_t header_of(const Part& p);
Image build(const std::vector<Part>& parts);
// gzip (RFC 1952) of bytes, for images with flag bit 1.
std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& bytes);

// The default parts of this build's flashing image: a 0x728-byte bootstrap
// with its layout words, the boot loader, a 3 MiB main firmware, an empty ROM
// file system and a 2 KB DSP placeholder.
std::uint32_t build_date();  // year << 16 | month << 8 | day of the build
std::vector<Part> default_parts(std::uint32_t date);

}  // namespace flashimg
