#include "flashimg.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace flashimg {

namespace {
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) { flash_le::put32(v.data() + at, x); }
std::uint32_t align(std::uint32_t x, std::uint32_t a) { return (x + a - 1) / a * a; }
}  // namespace

std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(n)));
}

part_header_t header_of(const Part& p) {
  part_header_t h;
  h.crc32 = crc32_of(p.data.data(), p.data.size());
  h.ver_num = p.ver_num;
  h.ver_date = p.ver_date;
  h.img_len = static_cast<std::uint32_t>(p.data.size());
  h.mem_addr = p.mem_addr;
  h.flag = p.flag;
  h.magic = kPartHeaderMagic;
  return h;
}

Image build(const std::vector<Part>& parts) {
  Image img;
  img.bytes.assign(kProgrammerBytes, 0);
  fwfile_header_t layout;
  layout.w[fwfile_header_t::kMagic] = kFwFileMagic;
  for (const Part& p : parts) {
    auto at = static_cast<std::uint32_t>(img.bytes.size());
    img.part_offset.push_back(at);
    img.bytes.resize(at + part_header_t::kSize + p.data.size(), 0);
    header_of(p).encode(img.bytes.data() + at);
    std::memcpy(img.bytes.data() + at + part_header_t::kSize, p.data.data(), p.data.size());
    int r = fwfile_header_t::range_index(p.id);
    if (r >= 0) {
      layout.w[static_cast<std::size_t>(2 * r)] = at;
      layout.w[static_cast<std::size_t>(2 * r + 1)] = static_cast<std::uint32_t>(img.bytes.size());
    }
    img.bytes.resize(align(static_cast<std::uint32_t>(img.bytes.size()), 2048), 0);
  }
  img.layout_offset = align(static_cast<std::uint32_t>(img.bytes.size()), 256);
  img.bytes.resize(img.layout_offset + fwfile_header_t::kSize, 0);
  layout.encode(img.bytes.data() + img.layout_offset);
  put32(img.bytes, kLayoutWord, img.layout_offset);
  return img;
}

std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& bytes) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t build_date() {
  // __DATE__ is "Mmm dd yyyy".
  static const char* const kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* d = __DATE__;
  std::uint32_t month = static_cast<std::uint32_t>((std::strstr(kMonths, std::string(d, 3).c_str()) - kMonths) / 3 + 1);
  std::uint32_t day = static_cast<std::uint32_t>((d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0'));
  std::uint32_t year = static_cast<std::uint32_t>(std::atoi(d + 7));
  return year << 16 | month << 8 | day;
}

std::vector<Part> default_parts(std::uint32_t date) {
  std::vector<Part> parts;
  auto filled = [](std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
  };
  parts.push_back({MP_BST, 0x00010003, date, 0, 1, filled(0x728, 1)});
  parts.push_back({MP_BLD, 0x00010003, date, 0xc0000000u, 0, filled(0x24130, 2)});
  parts.push_back({MP_PRI, 0x00000001, date, 0xc0100000u, 0, filled(3u << 20, 3)});
  std::vector<std::uint8_t> rom(2048, 0xff);
  flash_le::put32(rom.data(), 0);
  flash_le::put32(rom.data() + 4, kRomfsMagic);
  parts.push_back({MP_ROM, 0x00020000, date, 0, 1, rom});
  parts.push_back({MP_DSP, 0x00010000, date, 0xc34fffb0u, 0, filled(2048, 5)});
  return parts;
}

}  // namespace flashimg
