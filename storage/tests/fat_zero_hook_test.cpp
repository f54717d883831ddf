// The cluster-zeroing hook on volumes of every FAT width and cluster size,
// FAT32 volumes with few clusters among them: directories that grow by
// several clusters at once (long-name bursts, preallocated directories)
// next to files of known content, read back by a FAT reader of the test's
// (mtools cannot read small FAT32 volumes) and by mcopy where it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "storage/fat_format.h"
#include "storage/ff.h"
#include "storage_util.h"

using namespace stgtest;

namespace {

// ------------------------------------------------------------------ test's reader
// Reads files of a FAT volume image the way the published layout defines
// it: a boot sector without a 16-bit FAT size is FAT32 whatever its cluster
// count; the FAT copy in use is the active one when FAT32 does not mirror.
class FatReader {
 public:
  explicit FatReader(const std::vector<std::uint8_t>& img) : img_(img) {
    const std::uint8_t* s = img.data();
    spc_ = s[13];
    std::uint32_t reserved = get16(s + 14), nfats = s[16], root_entries = get16(s + 17);
    std::uint32_t fat16 = get16(s + 22), fatsz = fat16 ? fat16 : stg_get32(s + 36);
    std::uint32_t total = get16(s + 19) ? get16(s + 19) : stg_get32(s + 32);
    std::uint32_t root_secs = (root_entries * 32 + 511) / 512;
    std::uint32_t meta = reserved + nfats * fatsz + root_secs;
    clusters_ = (total - meta) / spc_;
    bits_ = fat16 == 0 ? 32 : clusters_ < 4085 ? 12 : 16;
    std::uint32_t copy = bits_ == 32 && (get16(s + 40) & 0x80) ? (get16(s + 40) & 0x0f) : 0;
    fat_ = (reserved + copy * fatsz) * 512ull;
    root_ = (reserved + nfats * fatsz) * 512ull;
    root_entries_ = root_entries;
    data_ = static_cast<std::uint64_t>(meta) * 512;
    root_cluster_ = bits_ == 32 ? stg_get32(s + 44) : 0;
  }
  unsigned bits() const { return bits_; }

  // The first cluster and size of a file of the root by its 8.3 name
  // ("KNOWN0  BIN"); false when it is missing.
  bool find(const char* name11, std::uint32_t& first, std::uint32_t& size) const {
    std::vector<std::uint8_t> dir;
    if (root_cluster_ != 0) {
      if (!chain_bytes(root_cluster_, 0xffffffffu, dir)) return false;
    } else {
      dir.assign(img_.begin() + static_cast<long>(root_), img_.begin() + static_cast<long>(root_ + root_entries_ * 32));
    }
    for (std::size_t off = 0; off + 32 <= dir.size() && dir[off] != 0; off += 32) {
      const std::uint8_t* e = &dir[off];
      if (e[0] == 0xe5 || e[11] == 0x0f || std::memcmp(e, name11, 11) != 0) continue;
      first = get16(e + 26) | (bits_ == 32 ? static_cast<std::uint32_t>(get16(e + 20)) << 16 : 0);
      size = stg_get32(e + 28);
      return true;
    }
    return false;
  }
  // Its contents; false when it is missing or its chain is broken.
  bool read(const char* name11, std::vector<std::uint8_t>& out) const {
    std::uint32_t first = 0, size = 0;
    return find(name11, first, size) && chain_bytes(first, size, out);
  }
  // Byte offset of a cluster in the image.
  std::uint64_t cluster_offset(std::uint32_t c) const { return data_ + static_cast<std::uint64_t>(c - 2) * spc_ * 512; }
  std::uint64_t fat_offset() const { return fat_; }

 private:
  static std::uint32_t get16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
  std::uint32_t entry(std::uint32_t c) const {
    const std::uint8_t* f = img_.data() + fat_;
    if (bits_ == 12) {
      std::uint32_t w = get16(f + c + c / 2);
      return (c & 1) ? w >> 4 : w & 0xfff;
    }
    return bits_ == 16 ? get16(f + 2 * c) : stg_get32(f + 4 * c) & 0x0fffffffu;
  }
  bool end(std::uint32_t v) const { return v >= (bits_ == 12 ? 0xff8u : bits_ == 16 ? 0xfff8u : 0x0ffffff8u); }
  // Bytes of a chain, at most `size` (all of it for 0xffffffff).
  bool chain_bytes(std::uint32_t c, std::uint32_t size, std::vector<std::uint8_t>& out) const {
    out.clear();
    const std::uint32_t cb = spc_ * 512;
    for (std::uint32_t n = 0; out.size() < size; ++n) {
      if (c < 2 || c > clusters_ + 1 || n > clusters_) return false;
      const std::uint8_t* p = img_.data() + cluster_offset(c);
      out.insert(out.end(), p, p + std::min<std::uint64_t>(cb, size - out.size()));
      std::uint32_t next = entry(c);
      if (end(next)) break;
      c = next;
    }
    return size == 0xffffffffu || out.size() == size;
  }

  const std::vector<std::uint8_t>& img_;
  std::uint32_t spc_ = 1, clusters_ = 0, root_entries_ = 0, root_cluster_ = 0;
  unsigned bits_ = 0;
  std::uint64_t fat_ = 0, root_ = 0, data_ = 0;
};

// ------------------------------------------------------------------ volumes
struct VolCase {
  const char* name;
  int bits;          // mkfs.fat -F
  unsigned spc;      // mkfs.fat -s
  unsigned clusters; // about this many
};

void PrintTo(const VolCase& c, std::ostream* os) { *os << c.name; }

class ZeroHookTest : public ::testing::TestWithParam<VolCase> {};

constexpr int kKnown = 6;
constexpr int kBurst = 12;

std::string known_name(int i) { return "KNOWN" + std::to_string(i) + ".BIN"; }
std::vector<std::uint8_t> known_data(int i, unsigned cb) {
  return tsup::pattern(12 * cb + 100 + 7 * static_cast<unsigned>(i), 40 + static_cast<unsigned>(i));
}
// Names long enough for 20 long-name entries: a directory of 512-byte
// clusters grows by two clusters for one of them.
std::string burst_name(int i) {
  std::string n = "burst " + std::to_string(i) + " ";
  while (n.size() < 250) n += static_cast<char>('a' + (n.size() + static_cast<std::size_t>(i)) % 26);
  return n + ".dat";
}

bool write_whole(const std::string& path, const std::vector<std::uint8_t>& data) {
  ff_file_t* f = ff_fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = ff_fwrite(data.data(), 1, static_cast<std::uint32_t>(data.size()), f) == data.size();
  return ff_fclose(f) == 0 && ok;
}

bool read_whole(const std::string& path, std::vector<std::uint8_t>& out) {
  ff_file_t* f = ff_fopen(path.c_str(), "r");
  if (!f) return false;
  out.assign(1 << 20, 0);
  out.resize(ff_fread(out.data(), 1, static_cast<std::uint32_t>(out.size()), f));
  return ff_fclose(f) == 0;
}

TEST_P(ZeroHookTest, DirectoriesGrowingBySeveralClustersKeepOtherFiles) {
  const VolCase& vc = GetParam();
  require_tool("mkfs.fat");
  require_tool("fsck.fat");
  require_tool("mcopy");
  const unsigned cb = vc.spc * 512;
  const std::string img = temp_path(std::string("zerohook_") + vc.name + ".img");
  std::remove(img.c_str());
  int st = -1;
  std::string out = run("mkfs.fat -C -F " + std::to_string(vc.bits) + " -s " + std::to_string(vc.spc) + " " + img +
                            " " + std::to_string(vc.clusters * vc.spc / 2) + " 2>&1",
                        &st);
  ASSERT_EQ(st, 0) << out;
  ram_card() = RamCard{};
  ram_card().image = read_file(img);
  ASSERT_FALSE(ram_card().image.empty());
  ASSERT_EQ(FatReader(ram_card().image).bits(), static_cast<unsigned>(vc.bits));

  auto r = fwh::run_bare(fwh::kAll, [&] {
    start_storage_on_ram_card();
    for (int i = 0; i < kKnown; ++i) ASSERT_TRUE(write_whole("d:\\" + known_name(i), known_data(i, cb)));
    // Free clusters that hold stale bytes behind the known files: a
    // directory cluster left as it was shows as damage. The directories
    // grow behind them, so a chain followed with the wrong width (entry n
    // read where entry n / 2 or n * 3 / 8 lies) leads into the known files.
    ASSERT_TRUE(write_whole("d:\\JUNK.BIN", std::vector<std::uint8_t>(40 * cb, 0x5a)));
    ASSERT_EQ(ff_remove("d:\\JUNK.BIN"), 0);
    ASSERT_EQ(ff_mkdir("d:\\BURST"), 0);
    for (int i = 0; i < kBurst; ++i)
      ASSERT_TRUE(write_whole("d:\\BURST\\" + burst_name(i), tsup::pattern(16, 90 + static_cast<unsigned>(i))));
    // Three clusters behind the directory's first one, zeroed at once.
    ASSERT_EQ(ff_mkdir_prealloc("d:\\PRE", 3 * cb / 32, 0), 3);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(write_whole("d:\\PRE\\" + burst_name(i), tsup::pattern(16, 70 + static_cast<unsigned>(i))));
    for (int i = 0; i < kKnown; ++i) {
      std::vector<std::uint8_t> got;
      ASSERT_TRUE(read_whole("d:\\" + known_name(i), got));
      EXPECT_TRUE(got == known_data(i, cb)) << known_name(i);
    }
    for (int i = 0; i < kBurst; ++i) {
      std::vector<std::uint8_t> got;
      ASSERT_TRUE(read_whole("d:\\BURST\\" + burst_name(i), got)) << i;
      EXPECT_TRUE(got == tsup::pattern(16, 90 + static_cast<unsigned>(i))) << i;
    }
    ASSERT_EQ(ff_drive_sync('D', 0), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_TRUE(write_file(img, ram_card().image));
  expect_fsck_clean(img);

  FatReader reader(ram_card().image);
  for (int i = 0; i < kKnown; ++i) {
    const std::string n11 = "KNOWN" + std::to_string(i) + "  BIN";
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(reader.read(n11.c_str(), got)) << n11;
    EXPECT_TRUE(got == known_data(i, cb)) << n11;
  }
  // mtools reads FAT32 only from 65525 clusters on.
  if (vc.bits != 32 || vc.clusters >= 65525) {
    for (int i = 0; i < kKnown; ++i) {
      const std::string host = temp_path("zerohook_known.bin");
      mtools("mcopy -n -o ::/" + known_name(i) + " " + host, img, &st);
      ASSERT_EQ(st, 0);
      EXPECT_TRUE(tsup::read_file(host) == known_data(i, cb)) << known_name(i);
    }
    std::string list = mtools("mdir -b ::/BURST", img, &st);
    ASSERT_EQ(st, 0) << list;
    for (int i = 0; i < kBurst; ++i) EXPECT_NE(list.find(burst_name(i)), std::string::npos) << list;
  }
  std::remove(img.c_str());
}

TEST(ZeroHook, FollowsTheActiveFatOfAVolumeThatDoesNotMirror) {
  require_tool("mkfs.fat");
  const std::string img = temp_path("zerohook_active.img");
  std::remove(img.c_str());
  int st = -1;
  std::string out = run("mkfs.fat -C -F 32 -s 1 " + img + " 10000 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  ram_card() = RamCard{};
  ram_card().image = read_file(img);
  std::remove(img.c_str());
  const auto known = tsup::pattern(4 * 512, 5);
  auto r = fwh::run_bare(fwh::kAll, [&] {
    start_storage_on_ram_card();
    ASSERT_TRUE(write_whole("d:\\KNOWN.BIN", known));
    ASSERT_TRUE(write_whole("d:\\ZERO.BIN", std::vector<std::uint8_t>(3 * 512, 0x77)));
    ASSERT_EQ(ff_drive_sync('D', 0), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  // Only the second FAT is in use; the first one links ZERO.BIN into
  // KNOWN.BIN.
  auto& image = ram_card().image;
  std::uint32_t zero_first = 0, known_first = 0, size = 0;
  {
    FatReader reader(image);
    ASSERT_TRUE(reader.find("ZERO    BIN", zero_first, size));
    ASSERT_TRUE(reader.find("KNOWN   BIN", known_first, size));
  }
  const std::uint32_t fat_sectors = stg_get32(image.data() + 36);
  image[40] = 0x81;
  const std::uint64_t fat0 = FatReader(image).fat_offset() - fat_sectors * 512ull;
  for (int b = 0; b < 4; ++b) image[fat0 + 4 * zero_first + static_cast<unsigned>(b)] = static_cast<std::uint8_t>(known_first >> (8 * b));
  r = fwh::run_bare(fwh::kAll, [&] {
    start_storage_on_ram_card();
    EXPECT_EQ(fat_zero_clusters(3, zero_first, 3), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  FatReader reader(image);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(reader.read("KNOWN   BIN", got));
  EXPECT_TRUE(got == known);
  ASSERT_TRUE(reader.read("ZERO    BIN", got));
  EXPECT_TRUE(got == std::vector<std::uint8_t>(3 * 512, 0));
}

// Every cluster size from 512 bytes on for each width; FAT32 volumes of
// fewer than 4085 and fewer than 65525 clusters, and one of more.
const VolCase kVolumes[] = {
    {"fat12_512", 12, 1, 400},    {"fat12_1k", 12, 2, 400},     {"fat12_2k", 12, 4, 400},
    {"fat12_4k", 12, 8, 400},     {"fat12_8k", 12, 16, 400},    {"fat12_16k", 12, 32, 400},
    {"fat12_32k", 12, 64, 400},   {"fat16_512", 16, 1, 4200},   {"fat16_1k", 16, 2, 4200},
    {"fat16_2k", 16, 4, 4200},    {"fat16_4k", 16, 8, 4200},    {"fat16_8k", 16, 16, 4200},
    {"fat16_16k", 16, 32, 4200},  {"fat16_32k", 16, 64, 4200},  {"fat32_512", 32, 1, 1000},
    {"fat32_1k", 32, 2, 1000},    {"fat32_2k", 32, 4, 1000},    {"fat32_4k", 32, 8, 1000},
    {"fat32_8k", 32, 16, 1000},   {"fat32_16k", 32, 32, 1000},  {"fat32_32k", 32, 64, 1000},
    {"fat32_512_20k", 32, 1, 20000}, {"fat32_4k_16k", 32, 8, 16000}, {"fat32_512_68k", 32, 1, 68000},
};

INSTANTIATE_TEST_SUITE_P(Volumes, ZeroHookTest, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<VolCase>& i) { return std::string(i.param.name); });

}  // namespace
