// mkromfs DIR OUT: writes the ROM file system image of every file below DIR
// (names relative to DIR with '/' between components, in sorted order).
// The image is the rom partition's content; a firmware file puts the
// 256-byte partition header in front of it (see mkfwfile).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash_layout.h"

namespace fs = std::filesystem;

namespace {

// Rounds n up to a multiple of kRomfsAlign; 0 and exact multiples stay as they are. The sum is
// done in 64 bits, so it does not wrap for sizes near 4 GiB.
std::uint32_t pad(std::uint64_t n) { return static_cast<std::uint32_t>((n + kRomfsAlign - 1) / kRomfsAlign * kRomfsAlign); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mkromfs DIR OUT\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) names.push_back(fs::relative(it->path(), root).generic_string());
  if (ec) {
    std::fprintf(stderr, "mkromfs: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  // Directory iteration has no fixed order; sorting makes the entry order depend on the names
  // alone.
  std::sort(names.begin(), names.end());
  // Header and whole entry table are reserved up front, because file data is appended behind them
  // while the entries are filled in. An empty DIR gives a header with count 0.
  std::vector<std::uint8_t> img(pad(kRomfsHeaderBytes + static_cast<std::uint64_t>(names.size()) * kRomfsEntryBytes),
                                0xff);
  flash_le::put32(img.data(), static_cast<std::uint32_t>(names.size()));
  flash_le::put32(img.data() + 4, kRomfsMagic);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    // Equality is refused as well, so at least one zero byte follows each stored name.
    if (n.size() >= kRomfsNameBytes) {
      std::fprintf(stderr, "mkromfs: name too long: %s\n", n.c_str());
      return 1;
    }
    std::ifstream in(root / n, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the offset and length stored below within 32 bits.
    if (img.size() + data.size() > 0xffffffffu) {
      std::fprintf(stderr, "mkromfs: image too large\n");
      return 1;
    }
    // Taken anew on each pass, since the insert below may move the vector's storage.
    std::uint8_t* e = img.data() + kRomfsHeaderBytes + i * kRomfsEntryBytes;
    std::fill(e, e + kRomfsNameBytes, 0);
    std::copy(n.begin(), n.end(), e);
    // The current end of the image is where this file's data will go; it is aligned because
    // everything before it was padded.
    flash_le::put32(e + kRomfsNameBytes, static_cast<std::uint32_t>(img.size()));
    flash_le::put32(e + kRomfsNameBytes + 4, static_cast<std::uint32_t>(data.size()));
    flash_le::put32(e + kRomfsNameBytes + 8, kRomfsEntryMagic);
    // Done after the length was stored, so the entry holds the true size without padding. An empty
    // file adds no bytes, and the next file then gets the same offset.
    data.resize(pad(data.size()), 0xff);
    img.insert(img.end(), data.begin(), data.end());
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  if (!out) {
    std::fprintf(stderr, "mkromfs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
