/*
 * Packs program parts into one flash image file and proves later that the file, or a program
 * already in memory, is the one a given build made. Data runs from default_parts or a caller's
 * parts through build, which places a header before each part and a layout header after them, to
 * stamp, which records build-id, length and CRC. Stamping has to come after the last change to the
 * bytes, since check_identity compares all three. Single programs follow the same pattern with
 * stamp_program and check_program, whose CRC starts behind their record. The build-id comes from
 * the GNU note of an ELF file, normally the running program's own.
 */
#include "flashimg.h"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace flashimg {

namespace {
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) { flash_le::put32(v.data() + at, x); }
// Rounds up by division, so a need not be a power of two: 2049 at 2048 gives 4096, while 2048 and
// 0 stay as they are.
std::uint32_t align(std::uint32_t x, std::uint32_t a) { return (x + a - 1) / a * a; }
}  // namespace

std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(n)));
}

// The CRC and length describe the payload alone, not the header that carries them.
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

// The image must already reach past 0x40 and the seven stub words, because put32 writes in place
// and never grows the vector.
void put_vectors(std::vector<std::uint8_t>* image, std::uint32_t load, std::uint32_t startup_at, std::uint32_t stubs_at,
                 std::uint32_t stub) {
  std::vector<std::uint8_t>& v = *image;
  for (std::uint32_t i = 0; i < 8; ++i) {
    // One instruction word serves all eight vectors because each address slot lies the same 0x20
    // bytes above its vector.
    put32(v, 4 * i, kLdrPc);
    // Slot 0 leads to the startup code and slot i to stub i - 1: slot 3 holds load + stubs_at + 8,
    // the run address of the word written at stubs_at + 8.
    put32(v, 0x20 + 4 * i, load + (i == 0 ? startup_at : stubs_at + 4 * (i - 1)));
    if (i > 0) put32(v, stubs_at + 4 * (i - 1), stub);
  }
}

// The result carries no identity yet; stamp adds it once the programmer region holds its final
// bytes.
Image build(const std::vector<Part>& parts) {
  Image img;
  img.bytes.assign(kProgrammerBytes, 0);
  put_vectors(&img.bytes, kLoadAddress, kStartupAt, kStubsAt, kBkpt);
  fwfile_header_t layout;
  layout.w[fwfile_header_t::kMagic] = kFwFileMagic;
  for (const Part& p : parts) {
    auto at = static_cast<std::uint32_t>(img.bytes.size());
    img.part_offset.push_back(at);
    img.bytes.resize(at + part_header_t::kSize + p.data.size(), 0);
    header_of(p).encode(img.bytes.data() + at);
    std::memcpy(img.bytes.data() + at + part_header_t::kSize, p.data.data(), p.data.size());
    int r = fwfile_header_t::range_index(p.id);
    // A part without a range index still goes into the file and part_offset, but the layout header
    // does not list it.
    if (r >= 0) {
      layout.w[static_cast<std::size_t>(2 * r)] = at;
      // The end is exclusive and taken before the padding below, so the range spans exactly the
      // part header and payload.
      layout.w[static_cast<std::size_t>(2 * r + 1)] = static_cast<std::uint32_t>(img.bytes.size());
    }
    // Padding makes each following part start on a 2048-byte boundary of the file.
    img.bytes.resize(align(static_cast<std::uint32_t>(img.bytes.size()), 2048), 0);
  }
  // After a part the size is already a multiple of 2048, so this rounding matters just for an
  // empty part list.
  img.layout_offset = align(static_cast<std::uint32_t>(img.bytes.size()), 256);
  img.bytes.resize(img.layout_offset + fwfile_header_t::kSize, 0);
  layout.encode(img.bytes.data() + img.layout_offset);
  // This word lies in the programmer region, which file_crc covers, so it has to be set before
  // stamp runs.
  put32(img.bytes, kLayoutWord, img.layout_offset);
  return img;
}

namespace {
// CRC-32 of the whole file but its identity record: the programmer image's
// own words (where the layout header lies) count as much as the payload.
std::uint32_t file_crc(const std::vector<std::uint8_t>& v) {
  constexpr std::uint32_t kAfter = kIdentityAt + kIdentityBytes;
  uLong c = ::crc32(0, v.data(), kIdentityAt);
  // Feeding the first CRC in as the start value gives the CRC of both ranges joined, as if the
  // record were cut out. The file must reach past the record, or the length here would wrap.
  return static_cast<std::uint32_t>(::crc32(c, v.data() + kAfter, static_cast<uInt>(v.size() - kAfter)));
}
}  // namespace

// The record holds the kind at +0, the build-id at +4, the file length at +24 and the CRC at +28.
// The CRC skips the record, so writing these fields does not disturb it.
void stamp(Image* img, const BuildId& build) {
  std::vector<std::uint8_t>& v = img->bytes;
  put32(v, kIdentityAt, kKindProgrammer);
  std::memcpy(v.data() + kIdentityAt + 4, build.data(), build.size());
  put32(v, kIdentityAt + 24, static_cast<std::uint32_t>(v.size()));
  put32(v, kIdentityAt + 28, file_crc(v));
}

// Reads without judging: a file shorter than the programmer region yields a default Identity,
// which is why check_identity tests the size again.
Identity read_identity(const std::vector<std::uint8_t>& v) {
  Identity id;
  if (v.size() < kProgrammerBytes) return id;
  id.kind = flash_le::get32(v.data() + kIdentityAt);
  std::memcpy(id.build.data(), v.data() + kIdentityAt + 4, id.build.size());
  id.length = flash_le::get32(v.data() + kIdentityAt + 24);
  id.crc = flash_le::get32(v.data() + kIdentityAt + 28);
  return id;
}

std::string hex(const BuildId& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Tests run from coarse to fine, so a file cut short is reported by its length rather than as a
// CRC mismatch. The size test must stay first, as file_crc relies on it; why is written on failure
// alone.
bool check_identity(const std::vector<std::uint8_t>& v, const BuildId& build, std::string* why) {
  Identity id = read_identity(v);
  char buf[160];
  if (v.size() < kProgrammerBytes || id.kind != kKindProgrammer) {
    std::snprintf(buf, sizeof buf, "no flash programmer at its start (kind 0x%08x, expected 0x%08x)", id.kind, kKindProgrammer);
    *why = buf;
    return false;
  }
  if (id.build != build) {
    *why = "made for build " + hex(id.build) + ", this build is " + hex(build);
    return false;
  }
  if (id.length != v.size()) {
    std::snprintf(buf, sizeof buf, "length %zu, its identity says %u", v.size(), id.length);
    *why = buf;
    return false;
  }
  std::uint32_t crc = file_crc(v);
  if (crc != id.crc) {
    std::snprintf(buf, sizeof buf, "CRC-32 0x%08x, its identity says 0x%08x", crc, id.crc);
    *why = buf;
    return false;
  }
  // The programmer reads its layout header where the word says: it must lie
  // after the programmer image and inside the file.
  const std::uint32_t layout = flash_le::get32(v.data() + kLayoutWord);
  // The sum is formed in 64 bits because an offset near 2^32 would wrap in 32 bits and appear to
  // lie inside the file.
  if (layout < kProgrammerBytes || std::uint64_t{layout} + fwfile_header_t::kSize > v.size()) {
    std::snprintf(buf, sizeof buf, "layout header at 0x%x, outside the file's 0x%x-0x%zx", layout, kProgrammerBytes,
                  v.size() - fwfile_header_t::kSize);
    *why = buf;
    return false;
  }
  return true;
}

namespace {
// Finds the GNU build-id note in a block of ELF notes.
bool find_build_id(const std::uint8_t* p, std::size_t n, BuildId* out) {
  std::size_t i = 0;
  auto al = [](std::uint32_t x) { return (x + 3u) & ~3u; };
  while (i + 12 <= n) {
    std::uint32_t namesz = flash_le::get32(p + i), descsz = flash_le::get32(p + i + 4), type = flash_le::get32(p + i + 8);
    // Name and descriptor are each padded to four bytes. With a 4-byte name and a 20-byte
    // descriptor the descriptor starts at i + 16 and the next note at i + 36.
    std::size_t name = i + 12, desc = name + al(namesz);
    if (desc + descsz > n) return false;
    // Type 3 is the GNU build-id; the four compared bytes include the name's terminating zero. An
    // id of another length is passed over, so the copy fits out exactly.
    if (type == 3 && namesz == 4 && std::memcmp(p + name, "GNU", 4) == 0 && descsz == out->size()) {
      std::memcpy(out->data(), p + desc, out->size());
      return true;
    }
    i = desc + al(descsz);
  }
  return false;
}
}  // namespace

// Appends to out without clearing it, and bytes read before an error remain there.
bool read_file(const std::string& path, std::vector<std::uint8_t>* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

namespace {
// len bytes at offset of f; false on a short read.
bool read_at(std::FILE* f, std::uint64_t offset, std::size_t len, std::vector<std::uint8_t>* out) {
  // Allocates len before reading, so callers bound it by the file size first. A length of 0
  // succeeds with an empty buffer.
  out->resize(len);
  return std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out->data(), 1, len, f) == len;
}
}  // namespace

// Reads only the ELF header, the section headers and the notes: the program
// is tens of MB, and the camera looks up its own build-id at every start.
bool elf_build_id(const std::string& path, BuildId* out, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0) {
    if (f != nullptr) std::fclose(f);
    *error = "cannot read " + path;
    return false;
  }
  const long end = std::ftell(f);
  // A failed ftell becomes size 0, which the 64-byte minimum below then rejects.
  const std::uint64_t file_size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  bool found = false;
  std::vector<std::uint8_t> v, shdrs, notes;
  // 64-bit little-endian ELF: section headers of type SHT_NOTE.
  if (file_size < 64 || !read_at(f, 0, 64, &v) || std::memcmp(v.data(), "\x7f" "ELF", 4) != 0 || v[4] != 2) {
    std::fclose(f);
    *error = path + " is not a 64-bit ELF file";
    return false;
  }
  auto get64 = [](const std::uint8_t* p) {
    return static_cast<std::uint64_t>(flash_le::get32(p)) | static_cast<std::uint64_t>(flash_le::get32(p + 4)) << 32;
  };
  const std::uint64_t shoff = get64(v.data() + 0x28);
  const std::uint16_t shentsize = flash_le::get16(v.data() + 0x3a), shnum = flash_le::get16(v.data() + 0x3c);
  // The headers that lie whole inside the file.
  std::uint16_t count = 0;
  while (count < shnum && shentsize >= 64 && shoff + std::uint64_t{count} * shentsize + 64 <= file_size) ++count;
  // The last header needs just its 64 bytes, not a full stride: three headers with a stride of 80
  // take 2 * 80 + 64 = 224 bytes.
  const std::size_t table = count == 0 ? 0 : std::size_t{count - 1u} * shentsize + 64;
  if (count > 0 && !read_at(f, shoff, table, &shdrs)) count = 0;
  for (std::uint16_t i = 0; i < count && !found; ++i) {
    const std::uint8_t* sh = shdrs.data() + std::size_t{i} * shentsize;
    if (flash_le::get32(sh + 4) != 7) continue;  // SHT_NOTE
    std::uint64_t off = get64(sh + 0x18), size = get64(sh + 0x20);
    // Subtracting after size is known to fit avoids the wrap that off + size could have: with a
    // 1000-byte file and size 100, off may be at most 900. A section that fails is skipped and the
    // search goes on.
    if (size > file_size || off > file_size - size || !read_at(f, off, static_cast<std::size_t>(size), &notes)) continue;
    found = find_build_id(notes.data(), notes.size(), out);
  }
  std::fclose(f);
  if (!found) *error = path + " carries no build-id";
  return found;
}

bool self_build_id(BuildId* out) {
  std::string error;
  // On Linux this link names the running executable; the error text is dropped and the caller gets
  // just the result.
  return elf_build_id("/proc/self/exe", out, &error);
}

std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& bytes) {
  z_stream z{};
  // 15 + 16 selects the 32 KB window with a gzip wrapper instead of a zlib one.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream to allow for these settings; a buffer of that size
  // lets the single Z_FINISH call below complete.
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
  // Each name takes three characters, so "Mar" at offset 6 gives 6 / 3 + 1 = 3.
  std::uint32_t month = static_cast<std::uint32_t>((std::strstr(kMonths, std::string(d, 3).c_str()) - kMonths) / 3 + 1);
  // A one-digit day is padded with a space, which counts as a zero tens digit.
  std::uint32_t day = static_cast<std::uint32_t>((d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0'));
  std::uint32_t year = static_cast<std::uint32_t>(std::atoi(d + 7));
  // With the year on top, then month and day in a byte each, later dates compare as larger
  // numbers.
  return year << 16 | month << 8 | day;
}

// The length counts the whole image, but the CRC runs from the record's end to the image's end.
// Everything behind the record must therefore be final before this call.
void stamp_program(std::vector<std::uint8_t>* image, std::uint32_t at, std::uint32_t kind, const BuildId& build) {
  std::vector<std::uint8_t>& v = *image;
  put32(v, at, kind);
  std::memcpy(v.data() + at + 4, build.data(), build.size());
  put32(v, at + 24, static_cast<std::uint32_t>(v.size()));
  put32(v, at + 28, crc32_of(v.data() + at + kIdentityBytes, v.size() - at - kIdentityBytes));
}

// avail is the memory from p onward and may exceed the program, so the record's own length decides
// how far the CRC reads.
bool check_program(const std::uint8_t* p, std::size_t avail, std::uint32_t at, std::uint32_t kind, const BuildId& build,
                   std::string* why) {
  char buf[200];
  // The record must lie whole in the memory the jump can see: near the end
  // of DRAM there is no room for one.
  if (avail < std::size_t{at} + kIdentityBytes) {
    std::snprintf(buf, sizeof buf, "no identity record: %zu bytes to the end of memory, the record ends at 0x%x", avail,
                  at + kIdentityBytes);
    *why = buf;
    return false;
  }
  std::uint32_t k = flash_le::get32(p + at);
  BuildId b;
  std::memcpy(b.data(), p + at + 4, b.size());
  std::uint32_t len = flash_le::get32(p + at + 24), crc = flash_le::get32(p + at + 28);
  if (k != kind) {
    std::snprintf(buf, sizeof buf, "kind 0x%08x, expected 0x%08x", k, kind);
    *why = buf;
    return false;
  }
  if (b != build) {
    *why = "build " + hex(b) + ", expected " + hex(build);
    return false;
  }
  // Both bounds protect the CRC below: the lower keeps its length from wrapping, the upper keeps
  // it inside avail.
  if (len < at + kIdentityBytes || len > avail) {
    std::snprintf(buf, sizeof buf, "length %u, at most %zu expected", len, avail);
    *why = buf;
    return false;
  }
  std::uint32_t got = crc32_of(p + at + kIdentityBytes, len - at - kIdentityBytes);
  if (got != crc) {
    std::snprintf(buf, sizeof buf, "CRC-32 0x%08x, expected 0x%08x", got, crc);
    *why = buf;
    return false;
  }
  return true;
}

std::vector<Part> default_parts(std::uint32_t date, const BuildId& build) {
  std::vector<Part> parts;
  auto filled = [](std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    // The bytes depend on nothing but the seed, so every run yields the same parts for the same
    // date and build.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      // Takes bits 16 to 23, as the low bits of such a generator repeat after short periods.
      b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
  };
  // The bootstrap's vector table (reset branches to the first stage at
  // 0x38, the others to the endless loop at 0x20) and its layout words:
  // second stage at 0x3c0, end 0x728, run at 0xc7f00000.
  std::vector<std::uint8_t> bst = filled(0x728, 1);
  auto branch = [](std::uint32_t at, std::uint32_t to) {
    // An ARM branch counts words from its own address plus 8, in 24 bits. From 0 to 0x38 that is
    // 0x30 / 4 = 0xc, giving 0xea00000c; a branch to itself is -2 words, giving 0xeafffffe.
    return 0xea000000u | (((to - at - 8) >> 2) & 0xffffffu);
  };
  for (std::uint32_t i = 0; i < 8; ++i) flash_le::put32(bst.data() + 4 * i, branch(4 * i, i == 0 ? 0x38 : 0x20));
  flash_le::put32(bst.data() + 0x20, branch(0x20, 0x20));
  flash_le::put32(bst.data() + 0x28, 0x3c0);
  flash_le::put32(bst.data() + 0x2c, 0x728);
  flash_le::put32(bst.data() + 0x30, 0xc7f00000u);
  stamp_program(&bst, kBstIdentityAt, kKindBst, build);
  parts.push_back({MP_BST, 0x00010003, date, 0, 1, bst});
  // The main firmware stands in as words shaped like ARM loads (a 12-bit
  // offset in fixed opcode bits): it compresses as code does, so a gzip'd
  // image fits the boot loader's 2 MiB scratch.
  auto code_like = [&](std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v = filled(n, seed);
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      // Stored low byte first, the word becomes 0xe59f0xxx, so 12 of its 32 bits vary. Three MiB
      // of it therefore hold about 1.1 MiB of random content.
      v[i + 1] &= 0x0f;
      v[i + 2] = 0x9f;
      v[i + 3] = 0xe5;
    }
    return v;
  };
  std::vector<std::uint8_t> bld = filled(0x24130, 2), pri = code_like(3u << 20, 3);
  // Both begin with their vector table (the reset entry right after the
  // identity record, the other seven at endless loops), as they run.
  put_vectors(&bld, 0xc0000000u, kProgramStartupAt, kProgramStartupAt + 4, kLoopHere);
  put_vectors(&pri, 0xc0100000u, kProgramStartupAt, kProgramStartupAt + 4, kLoopHere);
  // Stamped after put_vectors because the loop stubs lie behind the identity record, where the CRC
  // covers them.
  stamp_program(&bld, kProgramIdentityAt, kKindBld, build);
  stamp_program(&pri, kProgramIdentityAt, kKindPri, build);
  parts.push_back({MP_BLD, 0x00010003, date, 0xc0000000u, 0, bld});
  parts.push_back({MP_PRI, 0x00000001, date, 0xc0100000u, 0, pri});
  std::vector<std::uint8_t> rom(2048, 0xff);
  flash_le::put32(rom.data(), 0);
  flash_le::put32(rom.data() + 4, kRomfsMagic);
  parts.push_back({MP_ROM, 0x00020000, date, 0, 1, rom});
  parts.push_back({MP_DSP, 0x00010000, date, 0xc34fffb0u, 0, filled(2048, 5)});
  return parts;
}

}  // namespace flashimg
