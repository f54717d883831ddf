// Builds flashing images: a programmer image that holds the offset of the
// layout header, the partition images (each a 256-byte partition header and
// its bytes, on a 2 KB boundary) and the 408-byte layout header last, on a
// 256-byte boundary. Used by mkflash and by the tests of the programs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "flash_layout.h"

namespace flashimg {

// The programmer image, loaded at kLoadAddress: its vector table (eight
// loads of the PC, then the eight addresses: reset to the start-up code at
// kStartupAt, the others to one breakpoint stub each from kStubsAt), then at
// kLayoutWord the offset of the layout header in the file.
constexpr std::uint32_t kLoadAddress = 0xc0100000u;
constexpr std::uint32_t kProgrammerBytes = 2048;
constexpr std::uint32_t kLayoutWord = 0x40;
constexpr std::uint32_t kStubsAt = 0x64;
constexpr std::uint32_t kStartupAt = 0x80;
constexpr std::uint32_t kLdrPc = 0xe59ff018u;  // ldr pc, [pc, #24]
constexpr std::uint32_t kBkpt = 0xe1200070u;
constexpr std::uint32_t kLoopHere = 0xeafffffeu;  // b .
// Writes a vector table at the start of an image run at `load`: eight
// loads of the PC, then their eight addresses: reset to startup_at, the
// others to one stub word each from stubs_at.
void put_vectors(std::vector<std::uint8_t>* image, std::uint32_t load, std::uint32_t startup_at, std::uint32_t stubs_at,
                 std::uint32_t stub);

// Identity record of the programmer image, after the layout word: the kind,
// the build identity of the board program it was made for (the linker
// build-id, 20 bytes), the file length and the CRC-32 of the whole file but
// this 32-byte record.
constexpr std::uint32_t kIdentityAt = 0x44;
constexpr std::uint32_t kKindProgrammer = 0x47505746u;  // "FWPG"
using BuildId = std::array<std::uint8_t, 20>;
struct Identity {
  std::uint32_t kind = 0;
  BuildId build{};
  std::uint32_t length = 0;
  std::uint32_t crc = 0;
};

// Program images carry the same record: the bootstrap at 0x38 (after its
// layout words), the boot loader and the main firmware at 0x40 (after their
// vector tables); its CRC-32 covers the image bytes after the record.
constexpr std::uint32_t kKindBst = 0x20545342u;  // "BST "
constexpr std::uint32_t kKindBld = 0x20444c42u;  // "BLD "
constexpr std::uint32_t kKindPri = 0x20495250u;  // "PRI "
constexpr std::uint32_t kBstIdentityAt = 0x38;
constexpr std::uint32_t kProgramIdentityAt = 0x40;
constexpr std::uint32_t kIdentityBytes = 32;
// Where the boot loader's and the main firmware's reset entries lie: right
// after the record.
constexpr std::uint32_t kProgramStartupAt = kProgramIdentityAt + kIdentityBytes;
void stamp_program(std::vector<std::uint8_t>* image, std::uint32_t at, std::uint32_t kind, const BuildId& build);
// Checks the record of a program image at p, of which `avail` bytes are
// readable (the bytes a jump finds up to the end of memory); false with what
// was found against what was expected.
bool check_program(const std::uint8_t* p, std::size_t avail, std::uint32_t at, std::uint32_t kind, const BuildId& build,
                   std::string* why);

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
// Stamps the identity of the build the image is made for.
void stamp(Image* img, const BuildId& build);
Identity read_identity(const std::vector<std::uint8_t>& file);
// True when the file is a flashing image made for this build; else false
// and what was found against what was expected.
bool check_identity(const std::vector<std::uint8_t>& file, const BuildId& build, std::string* why);
// The GNU build-id of an ELF file, and of the running program.
bool elf_build_id(const std::string& path, BuildId* out, std::string* error);
bool self_build_id(BuildId* out);
std::string hex(const BuildId& b);
// A whole file; false when it cannot be read.
bool read_file(const std::string& path, std::vector<std::uint8_t>* out);
// gzip (RFC 1952) of bytes, for images with flag bit 1.
std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& bytes);

// The default parts of this build's flashing image: a 0x728-byte bootstrap
// with its vector table and layout words, the boot loader, a 3 MiB main firmware, an empty ROM
// file system and a 2 KB DSP placeholder.
std::uint32_t build_date();  // year << 16 | month << 8 | day of the build
std::vector<Part> default_parts(std::uint32_t date, const BuildId& build = BuildId{});

}  // namespace flashimg
