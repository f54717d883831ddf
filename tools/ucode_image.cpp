// ucode_image --out DIR: writes stand-in DSP microcode for the simulated
// board into DIR (made when missing): code.bin, memd.bin,
// default_binary.1Gbit.bin and dsp_part.bin (the DSP partition: a 0x50-byte
// table of {offset, length, CRC-32, 0} for parts 0-2, then the three
// images).
//
// Each image starts with a 32-byte header {magic "UCOD", part number,
// length, CRC-32 of the bytes after the header, 0...} followed by a
// deterministic filler; code.bin carries the version words at +0x20
// (major << 16 | minor) and +0x24 (year << 16 | month << 8 | day).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dspm/ucode_format.h"

namespace {

constexpr std::uint32_t kMagic = dspm::kUcodeMagic;
constexpr std::uint32_t kVersion = 1u << 16 | 0u;
constexpr std::uint32_t kDate = 2010u << 16 | 10u << 8 | 7u;

struct Part {
  const char* file;
  std::uint32_t number;
  std::uint32_t size;
};
constexpr Part kParts[] = {{"code.bin", 0, 0x18000}, {"memd.bin", 1, 0x10000}, {"default_binary.1Gbit.bin", 2, 0x4000}};

using dspm::crc32;

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> image(const Part& p) {
  std::vector<std::uint8_t> b(p.size, 0);
  std::uint32_t x = 0x9e3779b9u * (p.number + 1);
  for (std::size_t i = 32; i < b.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<std::uint8_t>(x >> 24);
  }
  if (p.number == 0) {
    put32(b, 0x20, kVersion);
    put32(b, 0x24, kDate);
  }
  put32(b, 0, kMagic);
  put32(b, 4, p.number);
  put32(b, 8, p.size);
  put32(b, 12, crc32(b.data() + 32, b.size() - 32));
  return b;
}

bool save(const std::string& path, const std::vector<std::uint8_t>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "ucode_image: cannot write %s\n", path.c_str());
    return false;
  }
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "ucode_image: write error on %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) out = argv[++i];
    else {
      std::fprintf(stderr, "usage: ucode_image --out DIR\n");
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: ucode_image --out DIR\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "ucode_image: cannot make the folder %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<std::uint8_t> part(0x50, 0);
  std::uint32_t offset = 0x50;
  for (const Part& p : kParts) {
    std::vector<std::uint8_t> b = image(p);
    if (!save(out + "/" + p.file, b)) return 1;
    put32(part, 16 * p.number, offset);
    put32(part, 16 * p.number + 4, p.size);
    put32(part, 16 * p.number + 8, crc32(b.data(), b.size()));
    part.insert(part.end(), b.begin(), b.end());
    offset += p.size;
  }
  return save(out + "/dsp_part.bin", part) ? 0 : 1;
}
