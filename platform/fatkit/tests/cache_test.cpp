// The sector cache under load: a seeded mix of appends, overwrites, reads,
// truncations and removals, with the volume run full, through caches small
// enough to evict all the time. FAT12 (entries across sector ends), FAT16
// and FAT32 with mirrored FATs and with one active FAT. Contents are checked
// against a model, after a remount with a cold cache, and by fsck.fat.
//
// With LUMORA_FATKIT_IO_LOG=DIR each case leaves its driver calls in
// DIR/<case>.log: two builds of the kit that must behave alike give equal
// logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "fat_harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct LoadCase {
  const char* name;
  const char* mkfs;
  std::uint32_t kb;
  UH fat_pages, data_pages;
  UW fat_buf, data_buf;
  bool second_fat_active;  // FAT32: mirroring off, FAT 1 the active copy
  int steps;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

const LoadCase kLoad[] = {
    {"fat12_one_fat_page", "-F 12 -s 1", 1024, 1, 2, 1, 1, false, 260},
    {"fat12_blocks_of_two", "-F 12 -s 2", 1536, 4, 4, 2, 2, false, 260},
    {"fat16_blocks_of_three", "-F 16 -s 1", 4096, 3, 6, 3, 3, false, 220},
    {"fat16_large_blocks", "-F 16 -s 4", 16384, 8, 16, 4, 8, false, 220},
    {"fat32_mirrored", "-F 32 -s 1", 34816, 2, 4, 1, 2, false, 160},
    {"fat32_second_fat_active", "-F 32 -s 1", 34816, 4, 8, 2, 4, true, 160},
};

class FatCacheLoad : public ::testing::TestWithParam<LoadCase> {};

std::string file_name(std::uint32_t n) { return (n % 3 == 0 ? "a:\\SUB\\F" : "a:\\F") + std::to_string(n) + ".BIN"; }

TEST_P(FatCacheLoad, FilesSurviveEvictionsAndAFullVolume) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  const LoadCase& c = GetParam();
  Bytes image = ft::mkfs_image(c.mkfs, c.kb);
  std::uint32_t fat_lo = 0, fat_bytes = 0;
  if (c.second_fat_active) {
    image[40] = 0x81;  // extended flags: no mirroring, FAT 1 active
    image[41] = 0;
    std::uint32_t reserved = image[14] | (image[15] << 8);
    std::uint32_t fat_sectors = image[36] | (image[37] << 8) | (image[38] << 16) | (image[39] << 24);
    fat_lo = reserved * 512;
    fat_bytes = fat_sectors * 512;
  }
  const Bytes fat0_before(image.begin() + fat_lo, image.begin() + fat_lo + fat_bytes);
  ft::reset_disks();
  ft::disk(0).image = image;
  ft::disk(0).log_io = std::getenv("LUMORA_FATKIT_IO_LOG") != nullptr;
  std::map<std::uint32_t, Bytes> model;
  std::mt19937 rng(20261212);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::uint32_t fills = 0;
  ft::run([&] {
    ft::start_kit();
    ft::open_disk(0, c.fat_pages, c.data_pages, c.fat_buf, c.data_buf);
    ASSERT_EQ(ft::attach({0}), 0);
    ASSERT_EQ(ft::mount('a'), 0) << ft::errnum();
    ASSERT_EQ(ft::mkdir("a:\\SUB"), 0);
    pf_devinf_t dev{};
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    const std::uint32_t cs = dev.bytes_per_sector * dev.sectors_per_cluster;
    const std::uint32_t volume = dev.total_clusters * cs;
    std::uint32_t seed = 1;
    // Writes data at pos (the end with pos == ~0u); a full volume keeps what fit.
    auto put = [&](std::uint32_t n, std::uint32_t pos, const char* mode, std::uint32_t len) {
      Bytes data = tsup::pattern(len, seed++);
      pf_file_t* f = ft::fopen(file_name(n), mode);
      ASSERT_NE(f, nullptr) << file_name(n) << " errnum " << ft::errnum();
      Bytes& m = model[n];
      if (mode[0] == 'w') m.clear();
      if (pos == ~0u) pos = static_cast<std::uint32_t>(m.size());
      ASSERT_EQ(ft::fseek(f, pos), 0);
      long r = ft::fwrite(data.data(), 1, len, f);
      std::uint32_t done = r < 0 ? 0 : static_cast<std::uint32_t>(r);
      if (done < len) {
        EXPECT_EQ(ft::errnum(), PF_ERR_ENOSPC) << file_name(n);
        ++fills;
      }
      if (done > 0) {
        if (m.size() < pos) m.resize(pos, 0);
        if (m.size() < pos + done) m.resize(pos + done);
        std::copy(data.begin(), data.begin() + done, m.begin() + pos);
      }
      ASSERT_EQ(ft::fclose(f), 0) << file_name(n);
    };
    for (int step = 0; step < c.steps; ++step) {
      std::uint32_t n = pick(14);
      bool exists = model.count(n) != 0;
      std::uint32_t op = pick(10);
      if (step % 70 == 69) {
        // Runs the volume full: one file as large as the whole volume.
        ASSERT_NO_FATAL_FAILURE(put(n, ~0u, exists ? "a" : "w", volume));
      } else if (!exists || op < 4) {
        std::uint32_t len = pick(4) == 0 ? 1 + pick(700) : (1 + pick(12)) * cs + pick(3) * (pick(2) ? 512 : 37);
        ASSERT_NO_FATAL_FAILURE(put(n, ~0u, exists ? "a" : "w", len));
      } else if (op < 6) {
        std::uint32_t size = static_cast<std::uint32_t>(model[n].size());
        ASSERT_NO_FATAL_FAILURE(put(n, pick(size + cs), "r+", 1 + pick(3 * cs)));
      } else if (op < 8) {
        Bytes got;
        ASSERT_TRUE(ft::read_file(file_name(n), got)) << file_name(n);
        EXPECT_TRUE(got == model[n]) << file_name(n) << " at step " << step;
      } else if (op < 9) {
        ASSERT_NO_FATAL_FAILURE(put(n, 0, "w", pick(2 * cs)));
      } else {
        ASSERT_EQ(ft::remove(file_name(n)), 0) << file_name(n);
        model.erase(n);
      }
    }
    // What reached the medium, through a cold cache.
    ASSERT_EQ(ft::unmount('a', 0), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    for (const auto& [n, want] : model) {
      Bytes got;
      ASSERT_TRUE(ft::read_file(file_name(n), got)) << file_name(n);
      EXPECT_TRUE(got == want) << file_name(n) << " after the remount";
    }
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  EXPECT_GE(fills, 2u) << "the volume never ran full";
  Bytes& out = ft::disk(0).image;
  if (const char* dir = std::getenv("LUMORA_FATKIT_IO_LOG")) {
    std::ofstream(std::string(dir) + "/" + c.name + ".log") << ft::disk(0).io_log;
  }
  if (c.second_fat_active) {
    // Only the active copy is written; fsck.fat reads FAT 0, so it gets a
    // copy of the volume with FAT 1 moved there and mirroring back on.
    EXPECT_TRUE(std::equal(fat0_before.begin(), fat0_before.end(), out.begin() + fat_lo)) << "FAT 0 was written";
    std::copy(out.begin() + fat_lo + fat_bytes, out.begin() + fat_lo + 2 * fat_bytes, out.begin() + fat_lo);
    out[40] = 0;
  }
  std::string img = ft::temp_dir() + "/load.img", log;
  tsup::write_file(img, out);
  EXPECT_EQ(ft::fsck(img, &log), 0) << log;
  std::remove(img.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCacheLoad, ::testing::ValuesIn(kLoad),
                         [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// Two drives of the same geometry share one cache: each sector number is
// cached now for one drive, now for the other, in the same pages. A page
// found for one drive must never serve the other.
TEST(FatCacheShared, EqualSectorsOfTwoDrivesNeverMix) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  const Bytes image = ft::mkfs_image("-F 16 -s 1", 4096);
  ft::reset_disks();
  std::map<std::string, Bytes> model;
  ft::run([&] {
    ft::start_kit();
    for (int n = 0; n < 2; ++n) {
      ft::disk(n).image = image;
      ft::disk(n).log_io = std::getenv("LUMORA_FATKIT_IO_LOG") != nullptr;
      ft::open_disk(n, 2, 4, 2, 2);
    }
    ft::disk(1).cache = ft::disk(0).cache;
    ASSERT_EQ(ft::attach({0, 1}), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    ASSERT_EQ(ft::mount('b'), 0);
    std::uint32_t seed = 1;
    for (int i = 0; i < 90; ++i) {
      // The drives take turns on files of the same names, so that their
      // chains, FAT sectors and directory sectors have the same numbers.
      std::string name = std::string(i % 2 ? "b" : "a") + ":\\F" + std::to_string(i / 2 % 5) + ".BIN";
      Bytes data = tsup::pattern(300 + 1024 * static_cast<std::uint32_t>(i % 7), seed++);
      pf_file_t* f = ft::fopen(name, "a");
      ASSERT_NE(f, nullptr) << name;
      ASSERT_EQ(ft::fwrite(data.data(), 1, static_cast<UW>(data.size()), f), static_cast<long>(data.size()));
      ASSERT_EQ(ft::fclose(f), 0);
      Bytes& m = model[name];
      m.insert(m.end(), data.begin(), data.end());
      if (i % 9 == 8) {
        for (const auto& [n, want] : model) {
          Bytes got;
          ASSERT_TRUE(ft::read_file(n, got)) << n;
          EXPECT_TRUE(got == want) << n << " at step " << i;
        }
      }
      if (i % 31 == 30) {
        ASSERT_EQ(ft::remove(name), 0) << name;
        model.erase(name);
      }
    }
    ASSERT_EQ(ft::unmount('a', 0), 0);
    ASSERT_EQ(ft::unmount('b', 0), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    ASSERT_EQ(ft::mount('b'), 0);
    for (const auto& [n, want] : model) {
      Bytes got;
      ASSERT_TRUE(ft::read_file(n, got)) << n;
      EXPECT_TRUE(got == want) << n << " after the remount";
    }
  });
  std::string dir = ft::temp_dir();
  for (int n = 0; n < 2; ++n) {
    if (const char* log_dir = std::getenv("LUMORA_FATKIT_IO_LOG"))
      std::ofstream(std::string(log_dir) + "/shared" + std::to_string(n) + ".log") << ft::disk(n).io_log;
    std::string img = dir + "/d" + std::to_string(n) + ".img", out;
    tsup::write_file(img, ft::disk(n).image);
    EXPECT_EQ(ft::fsck(img, &out), 0) << out;
    std::remove(img.c_str());
  }
}

}  // namespace

namespace {

std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

}  // namespace

// A directory's sector, still cached as a directory sector after the
// directory went, becomes file data when its cluster joins a file: the data
// goes out with the file data, before the FAT that links the cluster, so a
// cut between them never shows the file the old directory's bytes.
TEST(FatCacheKinds, AFormerDirectorySectorIsWrittenAsFileDataBeforeTheFat) {
  if (!ft::need_tool("mkfs.fat")) return;
  ft::reset_disks();
  ft::disk(0).image = ft::mkfs_image("-F 16 -s 1", 4096);
  ft::disk(0).log_io = true;
  const Bytes head = tsup::pattern(10, 1), tail = tsup::pattern(512 - 10 + 100, 2);
  std::string close_log;
  ft::run([&] {
    ft::start_kit();
    ft::open_disk(0, 4, 8, 1, 1);
    ASSERT_EQ(ft::attach({0}), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    ASSERT_TRUE(ft::write_file("a:\\F.BIN", head));
    // The directory takes the cluster after the file's; its sector stays
    // in the cache when it is removed.
    ASSERT_EQ(ft::mkdir("a:\\D"), 0);
    ASSERT_EQ(ft::rmdir("a:\\D"), 0);
    pf_file_t* f = ft::fopen("a:\\F.BIN", "a");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ft::fwrite(tail.data(), 1, static_cast<UW>(tail.size()), f), static_cast<long>(tail.size()));
    ft::disk(0).io_log.clear();
    ASSERT_EQ(ft::fclose(f), 0);
    close_log = ft::disk(0).io_log;
    Bytes got, want = head;
    want.insert(want.end(), tail.begin(), tail.end());
    ASSERT_TRUE(ft::read_file("a:\\F.BIN", got));
    EXPECT_TRUE(got == want);
  });
  const Bytes& img = ft::disk(0).image;
  const std::uint32_t fat = le16(img, 14), fat_sectors = le16(img, 22);
  const std::uint32_t root = fat + img[16] * fat_sectors, data = root + le16(img, 17) * 32 / 512;
  // The removed directory's entry keeps its cluster; the file's second
  // cluster must be that one.
  std::uint32_t dir_cluster = 0, file_first = 0;
  for (std::uint32_t e = 0; e < le16(img, 17); ++e) {
    std::size_t at = (root * 512) + e * 32;
    if (img[at] == 0xe5 && img[at + 11] == 0x10) dir_cluster = le16(img, at + 26);  // "D", deleted
    if (std::memcmp(&img[at], "F       BIN", 11) == 0) file_first = le16(img, at + 26);
  }
  ASSERT_NE(file_first, 0u);
  const std::uint32_t second = le16(img, fat * 512 + file_first * 2);
  ASSERT_EQ(second, dir_cluster) << "the file did not take the directory's cluster";
  const std::string data_write = "W " + std::to_string(data + second - 2) + " 1 ";
  std::size_t data_at = close_log.find(data_write), fat_at = std::string::npos;
  for (std::uint32_t s = fat; s < root && fat_at == std::string::npos; ++s)
    fat_at = close_log.find("W " + std::to_string(s) + " ");
  ASSERT_NE(data_at, std::string::npos) << close_log;
  ASSERT_NE(fat_at, std::string::npos) << close_log;
  EXPECT_LT(data_at, fat_at) << close_log;
}

namespace {

// The layout fields of a test volume that the tests below patch or check.
struct Geo {
  std::uint32_t fat, width, data, spc;  // FAT 0 and data area in bytes
  std::uint32_t per() const { return 512 / width; }
  std::uint32_t get(const Bytes& b, std::uint32_t cl) const {
    std::size_t at = fat + std::size_t{cl} * width;
    std::uint32_t v = le16(b, at);
    return width == 2 ? v : (v | le16(b, at + 2) << 16) & 0x0fffffffu;
  }
  void set(Bytes& b, std::uint32_t cl, std::uint32_t v) const {
    for (std::uint32_t i = 0; i < width; ++i)
      b[fat + std::size_t{cl} * width + i] = static_cast<std::uint8_t>(v >> 8 * i);
  }
  std::size_t cluster_at(std::uint32_t cl) const { return data + std::size_t{cl - 2} * spc * 512; }
};

Geo geo(const Bytes& b) {
  const bool fat32 = le16(b, 22) == 0;
  const std::uint32_t fat_sectors = fat32 ? le16(b, 36) | le16(b, 38) << 16 : le16(b, 22);
  const std::uint32_t fat = le16(b, 14) * 512;
  return {fat, fat32 ? 4u : 2u, fat + b[16] * fat_sectors * 512 + le16(b, 17) * 32, b[13]};
}

struct FatCase {
  const char* name;
  const char* mkfs;
  std::uint32_t kb;
};
const FatCase kFatTypes[] = {{"FAT16", "-F 16 -s 1", 4096}, {"FAT32", "-F 32 -s 1", 34816}};

std::string g_kit_log;

}  // namespace

// An allocation whose last cluster is the first of the next FAT sector links
// to it from the page of the sector before: the new sector's page must still
// go out with its end mark.
TEST(FatInPlace, AnAllocationEndingOnTheFirstEntryOfAFatSectorReachesTheMedium) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  for (const FatCase& c : kFatTypes) {
    SCOPED_TRACE(c.name);
    ft::reset_disks();
    ft::disk(0).image = ft::mkfs_image(c.mkfs, c.kb);
    const Geo g = geo(ft::disk(0).image);
    std::uint32_t first = 2;
    while (g.get(ft::disk(0).image, first) != 0) ++first;
    // A file up to the second last entry of FAT sector 0, then two clusters
    // at once: the last entry of sector 0 and the first of sector 1.
    const Bytes head = tsup::pattern((g.per() - 1 - first) * 512, 1), tail = tsup::pattern(1024, 2);
    ft::run([&] {
      ft::start_kit();
      ft::open_disk(0, 1, 4, 1, 1);
      ASSERT_EQ(ft::attach({0}), 0);
      ASSERT_EQ(ft::mount('a'), 0);
      ASSERT_TRUE(ft::write_file("a:\\A.BIN", head));
      pf_file_t* f = ft::fopen("a:\\A.BIN", "a");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ft::fwrite(tail.data(), 1, static_cast<UW>(tail.size()), f), static_cast<long>(tail.size()));
      ASSERT_EQ(ft::fclose(f), 0);
      ASSERT_EQ(ft::unmount('a', 0), 0);
      ASSERT_EQ(ft::mount('a'), 0);
      Bytes got, want = head;
      want.insert(want.end(), tail.begin(), tail.end());
      ASSERT_TRUE(ft::read_file("a:\\A.BIN", got)) << ft::errnum();
      EXPECT_TRUE(got == want);
      ASSERT_EQ(ft::unmount('a', 0), 0);
    });
    const Bytes& img = ft::disk(0).image;
    const std::uint32_t per = g.per(), end = per == 256 ? 0xfff8u : 0x0ffffff8u;
    EXPECT_EQ(g.get(img, per - 2), per - 1) << "the file did not grow into the last entry of sector 0";
    EXPECT_EQ(g.get(img, per - 1), per);
    EXPECT_GE(g.get(img, per), end) << "the end mark in FAT sector 1 never reached the medium";
    std::string path = ft::temp_dir() + "/edge.img", log;
    tsup::write_file(path, img);
    EXPECT_EQ(ft::fsck(path, &log), 0) << log;
    std::remove(path.c_str());
  }
}

// A chain whose clusters follow each other inside one FAT sector, up to the
// last cluster of the volume, is read in place; what its last link names is
// judged as a walk link by link judges it: an end, or damage of its kind.
TEST(FatInPlace, ARunOfLinksEndsAsAWalkLinkByLinkEnds) {
  if (!ft::need_tool("mkfs.fat")) return;
  enum End { kEnd, kPastTheVolume, kFree, kBad };
  struct Case {
    End end;
    const char* damage;  // the kit's message, nullptr: the file reads
  };
  const Case cases[] = {{kEnd, nullptr},
                        {kPastTheVolume, "chain links outside the volume"},
                        {kFree, "chain runs into a free cluster"},
                        {kBad, "chain runs into a bad cluster"}};
  for (const FatCase& t : kFatTypes) {
    SCOPED_TRACE(t.name);
    // A four-cluster file, made by the kit, then moved to the volume's end.
    ft::reset_disks();
    ft::disk(0).image = ft::mkfs_image(t.mkfs, t.kb);
    std::uint32_t max = 0;
    ft::run([&] {
      ft::start_kit();
      ft::open_disk(0);
      ASSERT_EQ(ft::attach({0}), 0);
      ASSERT_EQ(ft::mount('a'), 0);
      ASSERT_TRUE(ft::write_file("a:\\F.BIN", tsup::pattern(4 * 512, 3)));
      pf_devinf_t dev{};
      ASSERT_EQ(ft::getdev('a', &dev), 0);
      max = dev.total_clusters + 1;
      ASSERT_EQ(ft::unmount('a', 0), 0);
    });
    const Bytes made = ft::disk(0).image;
    const Geo g = geo(made);
    ASSERT_EQ((max - 3) / g.per(), max / g.per()) << "the run must lie in one FAT sector";
    std::size_t entry = 0;
    for (std::size_t at = 0; at + 32 <= made.size() && !entry; at += 32)
      if (std::memcmp(&made[at], "F       BIN", 11) == 0) entry = at;
    ASSERT_NE(entry, 0u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.end);
      Bytes img = made;
      img[entry + 26] = static_cast<std::uint8_t>(max - 3);
      img[entry + 27] = static_cast<std::uint8_t>((max - 3) >> 8);
      img[entry + 20] = static_cast<std::uint8_t>((max - 3) >> 16);
      img[entry + 21] = static_cast<std::uint8_t>((max - 3) >> 24);
      // A size of five clusters: the link after the fourth lies within it
      // (past a file's size a broken link only ends the chain).
      img[entry + 29] = 5 * 512 >> 8;
      for (std::uint32_t cl = max - 3; cl < max; ++cl) g.set(img, cl, cl + 1);
      const std::uint32_t bad = g.width == 2 ? 0xfff7u : 0x0ffffff7u;
      g.set(img, max, c.end == kEnd ? bad | 0xf : c.end == kPastTheVolume ? max + 1 : c.end == kFree ? 0 : bad);
      ft::reset_disks();
      ft::disk(0).image = img;
      g_kit_log.clear();
      ft::run([&] {
        ft::start_kit();
        pf_set_print_hook([](const char* line) { g_kit_log.append(line).append("\n"); });
        ft::open_disk(0);
        ASSERT_EQ(ft::attach({0}), 0);
        ASSERT_EQ(ft::mount('a'), 0);
        Bytes got;
        bool read = ft::read_file("a:\\F.BIN", got);
        if (c.damage == nullptr) {
          ASSERT_TRUE(read) << ft::errnum() << " " << g_kit_log;
          EXPECT_TRUE(std::equal(got.begin(), got.end(), img.begin() + g.cluster_at(max - 3)) && got.size() == 2048);
        } else {
          EXPECT_FALSE(read);
          EXPECT_EQ(ft::errnum(), PF_ERR_ECORRUPT);
          EXPECT_NE(g_kit_log.find(c.damage), std::string::npos) << g_kit_log;
        }
        pf_set_print_hook(nullptr);
      });
    }
  }
}

// A chain whose links follow each other is walked in place, one whose links
// all jump goes through the cache link by link: both take the same number of
// looks at the FAT, and the cache's page records (sectors, kinds, use stamps)
// must end alike.
TEST(FatInPlace, AWalkInPlaceLeavesTheCacheAsAWalkLinkByLink) {
  if (!ft::need_tool("mkfs.fat")) return;
  constexpr std::uint32_t kClusters = 40, kWords = PF_PAGE_DESC_SIZE / 4, kFatPages = 2;
  for (const FatCase& t : kFatTypes) {
    SCOPED_TRACE(t.name);
    ft::reset_disks();
    ft::disk(0).image = ft::mkfs_image(t.mkfs, t.kb);
    ft::run([&] {
      ft::start_kit();
      ft::open_disk(0);
      ASSERT_EQ(ft::attach({0}), 0);
      ASSERT_EQ(ft::mount('a'), 0);
      ASSERT_TRUE(ft::write_file("a:\\F.BIN", tsup::pattern(kClusters * 512, 4)));
      ASSERT_EQ(ft::unmount('a', 0), 0);
    });
    const Bytes straight = ft::disk(0).image;
    const Geo g = geo(straight);
    std::uint32_t first = 2;
    while (g.get(straight, first) != first + 1) ++first;
    ASSERT_EQ(g.get(straight, first + kClusters - 1), g.width == 2 ? 0xffffu : 0x0fffffffu);
    ASSERT_EQ(first / g.per(), (first + kClusters) / g.per()) << "the chain must lie in one FAT sector";
    // The same clusters in another order: the even ones, then the odd ones.
    Bytes jumping = straight;
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < kClusters; i += 2) order.push_back(first + i);
    for (std::uint32_t i = 1; i < kClusters; i += 2) order.push_back(first + i);
    for (std::size_t i = 0; i + 1 < order.size(); ++i) g.set(jumping, order[i], order[i + 1]);
    g.set(jumping, order.back(), g.width == 2 ? 0xffffu : 0x0fffffffu);
    std::vector<std::uint32_t> pages[2];
    for (int k = 0; k < 2; ++k) {
      ft::reset_disks();
      ft::disk(0).image = k == 0 ? straight : jumping;
      ft::run([&] {
        ft::start_kit();
        ft::open_disk(0, kFatPages, 4, 1, 1);
        ASSERT_EQ(ft::attach({0}), 0);
        ASSERT_EQ(ft::mount('a'), 0);
        pf_file_t* f = ft::fopen("a:\\F.BIN", "r");  // walks the whole chain
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ft::fseek(f, kClusters / 2 * 512 + 5), 0);
        std::uint8_t b;
        ASSERT_EQ(ft::fread(&b, 1, 1, f), 1);  // walks half of it
        pages[k] = ft::disk(0).desc_area;
        ASSERT_EQ(ft::fclose(f), 0);
      });
    }
    ASSERT_EQ(pages[0].size(), pages[1].size());
    for (std::size_t i = 0; i < pages[0].size() / kWords; ++i) {
      // The data page read holds another sector in each; all else is alike.
      for (std::uint32_t w = 0; w < 4; ++w) {
        if (i >= kFatPages && w == 1) continue;
        EXPECT_EQ(pages[0][i * kWords + w], pages[1][i * kWords + w]) << "page " << i << " word " << w;
      }
    }
  }
}
