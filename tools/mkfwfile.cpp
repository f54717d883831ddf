// mkfwfile OUT [NAME=IMAGE]... [nand.ID=BYTES]... [media.K=BYTES]...
//          [reserve.K=A,B,C,D]... [ver=MAJOR.MINOR] [date=Y/M/D] [addr.NAME=HEX]
//
// Writes a firmware file: the 408-byte layout header, then each image given
// (NAME one of bst bld pba pri rmd rom dsp, in that order) behind its
// 256-byte partition header (CRC-32, version, date, length, load address,
// flag 0, magic). Layouts, sizes and reserve sets default to the typical
// values: NAND sizes 2048 262144 262144 0 6291456 0 0 5242880 2097152
// (nand.0 .. nand.8), media pref 524288, calib 262144, raw 5242880, stg2
// 5242880, reserve sets {1000,24,5,0} {1000,24,5,0} {1000,24,24,0}
// {1000,24,24,16} {1000,24,24,16} (pref calib raw stg stg2), version 1.2.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "flash_layout.h"

namespace {

constexpr std::array<const char*, 7> kRanges = {"bst", "bld", "pba", "pri", "rmd", "rom", "dsp"};
// Indexes into kRanges, which also number the header's offset pairs, the entries of addr and the
// keys of the images map, so reordering kRanges means changing all of these together.
constexpr int kBst = 0;  // places in kRanges
constexpr int kRom = 5;
// Pairs of first unit and count, each used range starting where the one before it ends: 5 + 48 =
// 53, 53 + 40 = 93. With the default sizes a unit is 131072 bytes, as 6291456 / 48 shows. A
// nand.ID argument changes only the size word, not these pairs.
constexpr std::array<fw_pair_t, 9> kNandLayout = {{{0, 1}, {1, 2}, {3, 2}, {0, 0}, {5, 48}, {0, 0}, {0, 0}, {53, 40}, {93, 16}}};
// The same nine ranges in 512-byte units: 6291456 / 12288 = 512.
constexpr std::array<fw_pair_t, 9> kSmLayout = {
    {{0, 4}, {4, 512}, {516, 512}, {0, 0}, {1028, 12288}, {0, 0}, {0, 0}, {13316, 10240}, {23556, 4096}}};
constexpr std::array<const char*, 4> kMedia = {"pref", "calib", "raw", "stg2"};
constexpr std::array<const char*, 5> kReserve = {"pref", "calib", "raw", "stg", "stg2"};

// Bitwise reflected CRC-32, starting from all ones and inverted at the end, so an empty image
// gives 0. The term 0u - (c & 1u) is a mask: all ones when the low bit is set, which applies the
// polynomial, and zero otherwise.
std::uint32_t crc32(const std::vector<std::uint8_t>& b) {
  std::uint32_t c = 0xffffffffu;
  for (std::uint8_t v : b) {
    c ^= v;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Returns the place of s in names, or -1. Callers use that place directly as an index into the
// array that runs parallel to the names, so they test for -1 first.
int index_of(const auto& names, const std::string& s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (s == names[i]) return static_cast<int>(i);
  return -1;
}

// Ends the process with status 1, so callers need no return path after it. In main it is called
// for bad arguments before OUT is opened, which leaves an existing OUT untouched.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mkfwfile: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: mkfwfile OUT [NAME=IMAGE]... [nand.ID=BYTES]... [media.K=BYTES]... [reserve.K=A,B,C,D]...");
  // Keyed by place in kRanges. The map iterates in ascending key order, so images land in the file
  // in that order whatever the order of the arguments.
  std::map<int, std::vector<std::uint8_t>> images;
  std::array<std::uint32_t, 9> sizes = kDefaultNandSizes;
  std::array<std::uint32_t, 4> media = {524288, 262144, 5242880, 5242880};
  std::array<std::array<std::uint32_t, 4>, 5> reserve = {
      {{1000, 24, 5, 0}, {1000, 24, 5, 0}, {1000, 24, 24, 0}, {1000, 24, 24, 16}, {1000, 24, 24, 16}}};
  // Load addresses by place in kRanges; bst, rom and dsp default to 0.
  std::array<std::uint32_t, 7> addr = {0, 0xc0000000u, 0xc0100000u, 0xc0100000u, 0xc0800000u, 0, 0};
  // Major in the high half, minor in the low half: 1.2 is 0x00010002.
  std::uint32_t ver = 1u << 16 | 2u;
  // Year, month and day packed as 16, 8 and 8 bits, so 2026/12/12 is 0x07ea0c0c.
  std::uint32_t date = 2026u << 16 | 12u << 8 | 12u;
  for (int a = 2; a < argc; ++a) {
    const std::string arg = argv[a];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) fail("bad argument " + arg);
    const std::string key = arg.substr(0, eq), val = arg.substr(eq + 1);
    const auto num = [&](int base) { return static_cast<std::uint32_t>(std::strtoul(val.c_str(), nullptr, base)); };
    if (int i = index_of(kRanges, key); i >= 0) {
      std::ifstream in(val, std::ios::binary);
      if (!in) fail("cannot read " + val);
      // A NAME given twice keeps only the last file's bytes, since assign replaces them.
      images[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (key.rfind("nand.", 0) == 0 && std::atoi(key.c_str() + 5) >= 0 && std::atoi(key.c_str() + 5) < 9) {
      sizes[static_cast<std::size_t>(std::atoi(key.c_str() + 5))] = num(10);
    } else if (key.rfind("media.", 0) == 0 && index_of(kMedia, key.substr(6)) >= 0) {
      media[static_cast<std::size_t>(index_of(kMedia, key.substr(6)))] = num(10);
    } else if (key.rfind("reserve.", 0) == 0 && index_of(kReserve, key.substr(8)) >= 0) {
      // A reference, so sscanf stores straight into the defaults; all four numbers must be given.
      auto& set = reserve[static_cast<std::size_t>(index_of(kReserve, key.substr(8)))];
      if (std::sscanf(val.c_str(), "%u,%u,%u,%u", &set[0], &set[1], &set[2], &set[3]) != 4) fail("bad set " + arg);
    } else if (key.rfind("addr.", 0) == 0 && index_of(kRanges, key.substr(5)) >= 0) {
      addr[static_cast<std::size_t>(index_of(kRanges, key.substr(5)))] = num(16);
    } else if (key == "ver") {
      unsigned ma = 0, mi = 0;
      if (std::sscanf(val.c_str(), "%u.%u", &ma, &mi) != 2) fail("bad version " + val);
      ver = ma << 16 | mi;
    } else if (key == "date") {
      unsigned y = 0, m = 0, d = 0;
      if (std::sscanf(val.c_str(), "%u/%u/%u", &y, &m, &d) != 3) fail("bad date " + val);
      date = y << 16 | m << 8 | d;
    } else {
      fail("unknown argument " + arg);
    }
  }
  fwfile_header_t hd;
  std::vector<std::uint8_t> body;
  // File offset of the next partition header. The body vector leaves out the layout header, so at
  // stays equal to body.size() + 408.
  std::uint64_t at = fwfile_header_t::kSize;
  for (const auto& [i, img] : images) {
    part_header_t ph;
    ph.crc32 = crc32(img);
    ph.ver_num = ver;
    ph.ver_date = date;
    ph.img_len = static_cast<std::uint32_t>(img.size());
    ph.mem_addr = addr[static_cast<std::size_t>(i)];
    // Bit 0: the boot loader does not load the bootstrap or the ROM file system.
    ph.flag = (i == kBst || i == kRom) ? 1u : 0u;
    ph.magic = kPartHeaderMagic;
    std::array<std::uint8_t, part_header_t::kSize> raw{};
    ph.encode(raw.data());
    // Summed in 64 bits so that the limit is tested before the offsets are narrowed to 32 bits
    // below.
    const std::uint64_t end = at + raw.size() + img.size();
    if (end > 0x10000000u) fail("file over 256 MiB");
    // Each range is a start and an exclusive end, both counted from the start of the file and
    // including the partition header. A first image of 1000 bytes gets 408 and 408 + 256 + 1000 =
    // 1664, and the next one starts at 1664 with no padding between.
    hd.w[static_cast<std::size_t>(2 * i)] = static_cast<std::uint32_t>(at);
    hd.w[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint32_t>(end);
    body.insert(body.end(), raw.begin(), raw.end());
    body.insert(body.end(), img.begin(), img.end());
    at = end;
  }
  hd.w[fwfile_header_t::kMagic] = kFwFileMagic;
  for (std::size_t i = 0; i < 9; ++i) {
    hd.w[fwfile_header_t::kNandLayout + 2 * i] = kNandLayout[i].first;
    hd.w[fwfile_header_t::kNandLayout + 2 * i + 1] = kNandLayout[i].count;
    hd.w[fwfile_header_t::kSmLayout + 2 * i] = kSmLayout[i].first;
    hd.w[fwfile_header_t::kSmLayout + 2 * i + 1] = kSmLayout[i].count;
    hd.w[fwfile_header_t::kNandSizes + i] = sizes[i];
  }
  for (std::size_t i = 0; i < 4; ++i) hd.w[fwfile_header_t::kMediaSizes + i] = media[i];
  // The sets lie one after another, four words each: the last value of stg (k = 3, j = 3) is word
  // 15 of the area.
  for (std::size_t k = 0; k < 5; ++k)
    for (std::size_t j = 0; j < 4; ++j) hd.w[fwfile_header_t::kReserveSets + 4 * k + j] = reserve[k][j];
  std::array<std::uint8_t, fwfile_header_t::kSize> head{};
  hd.encode(head.data());
  // The layout header goes first in the file but can be encoded only now, once the offsets of all
  // images are known.
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  // A failed open is caught here too, because writes to a stream that did not open fail.
  if (!out) fail(std::string("cannot write ") + argv[1]);
  return 0;
}
