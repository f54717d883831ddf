// Damaged volumes give errors, never crashes, and are never written: a bad
// boot sector reads as unformatted, damage inside the volume turns it
// read-only as soon as it is found.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "fat_harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// FAT fields are little-endian, so the bytes are put together by hand and the result does not
// depend on the host. There is no bounds check; offsets must lie inside the image.
std::uint16_t r16(const Bytes& b, std::size_t o) { return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8)); }
std::uint32_t r32(const Bytes& b, std::size_t o) { return r16(b, o) | (static_cast<std::uint32_t>(r16(b, o + 2)) << 16); }
// Only the low 16 bits of v are stored; w32 relies on this when it writes a value as two halves,
// low half first.
void w16(Bytes& b, std::size_t o, std::uint32_t v) {
  b[o] = static_cast<std::uint8_t>(v);
  b[o + 1] = static_cast<std::uint8_t>(v >> 8);
}
void w32(Bytes& b, std::size_t o, std::uint32_t v) {
  w16(b, o, v & 0xffff);
  w16(b, o + 2, v >> 16);
}

using Geo = ft::FatGeometry;
Geo geometry(const Bytes& b) { return ft::fat_geometry(b); }

struct Fixture {
  const char* name;
  bool fat32;
  // Edits the healthy image in place, with the geometry worked out before the damage.
  std::function<void(Bytes&, const Geo&)> corrupt;
  INT mount_err;  // 0: mounts (damage found later)
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// Rows with PF_ERR_EFORMAT break what the mount itself checks. Rows with 0 leave the boot sector
// intact, so the volume mounts and the damage shows at mount or during the walk.
const Fixture kFixtures[] = {
    {"unformatted", false, [](Bytes& b, const Geo&) { std::fill(b.begin(), b.end(), 0); }, PF_ERR_EFORMAT},
    {"no_signature", false, [](Bytes& b, const Geo&) { b[510] = b[511] = 0; }, PF_ERR_EFORMAT},
    {"odd_sector_size", false, [](Bytes& b, const Geo&) { w16(b, 11, 333); }, PF_ERR_EFORMAT},
    {"cluster_size_not_a_power_of_two", false, [](Bytes& b, const Geo&) { b[13] = 3; }, PF_ERR_EFORMAT},
    {"no_reserved_sector", false, [](Bytes& b, const Geo&) { w16(b, 14, 0); }, PF_ERR_EFORMAT},
    {"no_fat", true, [](Bytes& b, const Geo&) { b[16] = 0; }, PF_ERR_EFORMAT},
    {"volume_larger_than_medium", true, [](Bytes& b, const Geo&) { w32(b, 32, r32(b, 32) * 4); }, PF_ERR_EFORMAT},
    {"fat_too_small", false, [](Bytes& b, const Geo&) { w16(b, 22, 1); }, PF_ERR_EFORMAT},
    {"root_cluster_outside", true, [](Bytes& b, const Geo&) { w32(b, 44, 0x0ffffff0); }, PF_ERR_EFORMAT},
    {"partition_outside_medium", false,
     [](Bytes& b, const Geo&) {
       // Clearing the boot sector makes room for a partition table. Its first entry, at 446,
       // starts at sector 2048 and claims 0x7fffffff sectors, while the medium of 16384 KiB has
       // 32768.
       std::fill(b.begin(), b.begin() + 512, 0);
       b[446 + 4] = 0x06;
       w32(b, 446 + 8, 2048);
       w32(b, 446 + 12, 0x7fffffff);
       // The fill wiped the signature too. Without it the sector would fail for that reason and
       // the partition would not be looked at.
       b[510] = 0x55;
       b[511] = 0xaa;
     },
     PF_ERR_EFORMAT},
    {"fat_loop_in_a_file", false,
     [](Bytes& b, const Geo& g) {
       // BIG.BIN has 20000 bytes, which is 20 clusters of 1024, so the third cluster surely
       // exists. Linking it back to the first gives the chain c, c2, c3, c and so on without an
       // end.
       std::uint32_t c = g.first_cluster(b, g.entry(b, "BIG     BIN"));
       std::uint32_t c2 = g.fat_get(b, c), c3 = g.fat_get(b, c2);
       g.fat_set(b, c3, c);
     },
     0},
    {"fat_loop_in_a_file_fat32", true,
     [](Bytes& b, const Geo& g) {
       // Here the second cluster points back to the first, the shortest loop that still takes two
       // steps.
       std::uint32_t c = g.first_cluster(b, g.entry(b, "BIG     BIN"));
       g.fat_set(b, g.fat_get(b, c), c);
     },
     0},
    {"entry_points_outside", false,
     [](Bytes& b, const Geo& g) { w16(b, g.entry(b, "SMALL   TXT") + 26, 0xfff0); },
     0},
    {"entry_points_outside_fat32", true,
     [](Bytes& b, const Geo& g) {
       std::size_t e = g.entry(b, "SMALL   TXT");
       // The first cluster is stored in two halves on FAT32. Together they give 0x0fff1234, far
       // outside the volume but still below the end-of-chain marks.
       w16(b, e + 20, 0x0fff);
       w16(b, e + 26, 0x1234);
     },
     0},
    {"chain_runs_into_a_free_cluster", false,
     [](Bytes& b, const Geo& g) {
       // The second cluster is marked free while the directory entry still promises 20000 bytes,
       // so the chain breaks off in the middle of the file.
       std::uint32_t c = g.first_cluster(b, g.entry(b, "BIG     BIN"));
       g.fat_set(b, g.fat_get(b, c), 0);
     },
     0},
    {"root_chain_loops_fat32", true, [](Bytes& b, const Geo& g) { g.fat_set(b, g.root_cluster, g.root_cluster); }, 0},
    {"directory_without_dotdot", false,
     [](Bytes& b, const Geo& g) {
       // Directory entries are 32 bytes long and the second one of a subdirectory is "..". Its 11
       // name bytes are overwritten, the rest stays.
       std::uint32_t c = g.first_cluster(b, g.entry(b, "SUB        "));
       std::memset(b.data() + g.cluster_off(c) + 32, 'Z', 11);
     },
     0},
};

class FatCorrupt : public ::testing::TestWithParam<Fixture> {};

TEST_P(FatCorrupt, ErrorsNoCrashNoWrites) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("mcopy")) return;
  const Fixture& fx = GetParam();
  std::string dir = ft::temp_dir();
  std::string img = dir + "/vol.img";
  // The cluster count decides the FAT type. 34816 KiB in 512 byte clusters stays above the 65525
  // clusters FAT32 needs, and 16384 KiB in 1024 byte clusters falls in the FAT16 range.
  ASSERT_EQ(ft::sh(std::string("mkfs.fat -C ") + (fx.fat32 ? "-F 32 -s 1 '" : "-F 16 -s 2 '") + img + "' " +
                   (fx.fat32 ? "34816" : "16384")),
            0);
  tsup::write_file(dir + "/big.bin", tsup::pattern(20000, 1));
  tsup::write_file(dir + "/small.txt", tsup::pattern(300, 2));
  tsup::write_file(dir + "/inner.txt", tsup::pattern(3000, 3));
  int st;
  ft::mtools("mcopy", img, "'" + dir + "/big.bin' '" + dir + "/small.txt' ::/", 0, &st);
  ASSERT_EQ(st, 0);
  ft::mtools("mmd", img, "::/sub", 0, &st);
  ft::mtools("mcopy", img, "'" + dir + "/inner.txt' ::/sub/", 0, &st);
  ASSERT_EQ(st, 0);
  Bytes image = tsup::read_file(img);
  // The geometry is computed as an argument, before corrupt runs, so it describes the undamaged
  // volume even when the fixture destroys the boot sector.
  fx.corrupt(image, geometry(image));
  ft::reset_disks();
  ft::disk(0).image = image;

  ft::run([&] {
    ft::start_kit();
    ft::open_disk(0);
    ASSERT_EQ(ft::attach({0}), 0);
    int m = ft::mount('a');
    // The return leaves only the lambda, so the check that nothing was written also covers volumes
    // that did not mount.
    if (fx.mount_err) {
      EXPECT_EQ(m, -1);
      EXPECT_EQ(ft::errnum(), fx.mount_err);
      EXPECT_EQ(ft::fopen("a:\\SMALL.TXT", "r"), nullptr);
      EXPECT_EQ(ft::errnum(), PF_ERR_ENOMEDIUM);
      return;
    }
    ASSERT_EQ(m, 0);
    // Walk everything; damage shows as errors, never as a crash.
    int failures = 0;
    pf_dta_t dta{};
    // The limit on n ends the walk even if a looping root directory kept returning entries; the
    // test then goes on instead of hanging.
    for (int r = ft::findfirst("a:\\*", 0x7f, &dta), n = 0; r == 0 && n < 100000; r = ft::findnext(&dta), ++n) {}
    for (const char* p : {"a:\\BIG.BIN", "a:\\SMALL.TXT", "a:\\SUB\\INNER.TXT"}) {
      Bytes got;
      if (!ft::read_file(p, got)) {
        ++failures;
        INT e = ft::errnum();
        EXPECT_TRUE(e == PF_ERR_ECORRUPT || e == PF_ERR_ENOENT) << p << " errnum " << e;
      }
    }
    // No other step here goes up out of SUB, the directory whose ".." entry one fixture
    // overwrites.
    if (ft::chdir("a:\\SUB") == 0 && ft::chdir("..") != 0) ++failures;
    (void)failures;
    // Found at mount or during the walk: the volume is marked damaged.
    pf_drvquery_t q{};
    // Asked only after the walk, because some damage is found no earlier than when its chain is
    // followed.
    ASSERT_EQ(ft::query('a', &q), 0);
    EXPECT_NE(q.status & PF_DQ_DAMAGED, 0u);
    EXPECT_NE(q.status & PF_DQ_READONLY, 0u);
    // From now on nothing is written.
    EXPECT_FALSE(ft::write_file("a:\\NEW.TXT", tsup::pattern(100, 4)));
    EXPECT_EQ(ft::mkdir("a:\\NEWDIR"), -1);
    EXPECT_EQ(ft::remove("a:\\SMALL.TXT"), -1);
    // Flush and unmount must still succeed on a damaged volume, and neither may write.
    EXPECT_EQ(ft::flush('a', 0), 0);
    EXPECT_EQ(ft::unmount('a', 1), 0);
  });
  EXPECT_TRUE(ft::disk(0).image == image) << "the damaged volume was written";
  // The comparison alone would miss a write that puts the same bytes back; the counter catches it.
  EXPECT_EQ(ft::disk(0).sectors_written, 0u);
}

// Random bytes over the FAT and the directories: whatever the kit makes of
// them, it answers and never crashes.
TEST(FatCorruptRandom, ScrambledMetadataNeverCrashes) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("mcopy")) return;
  std::string dir = ft::temp_dir();
  std::string img = dir + "/vol.img";
  ASSERT_EQ(ft::sh("mkfs.fat -C -F 12 -s 1 '" + img + "' 2048"), 0);
  for (int i = 0; i < 6; ++i) tsup::write_file(dir + "/file with a long name " + std::to_string(i), tsup::pattern(600 * i, i));
  int st;
  ft::mtools("mmd", img, "::/sub ::/sub/deeper", 0, &st);
  ft::mtools("mcopy", img, "'" + dir + "/file with a long name 1' '" + dir + "/file with a long name 4' ::/sub/", 0, &st);
  ft::mtools("mcopy", img, "'" + dir + "/file with a long name '* ::/", 0, &st);
  ASSERT_EQ(st, 0);
  const Bytes base = tsup::read_file(img);
  const Geo g = geometry(base);
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int run = 0; run < 60; ++run) {
    Bytes image = base;
    // Scramble bytes of the FAT, the root directory and the first data
    // clusters (the subdirectories).
    std::size_t lo = g.fat, hi = g.data + g.cluster * 8;
    int flips = 1 + static_cast<int>(rng() % 300);
    // Up to 300 bytes change; a place can be hit twice or get its old value again.
    for (int i = 0; i < flips; ++i) image[lo + rng() % (hi - lo)] = static_cast<std::uint8_t>(rng());
    ft::reset_disks();
    ft::disk(0).image = image;
    ft::run([&] {
      ft::start_kit();
      ft::open_disk(0, 2, 4, 1, 1);
      ASSERT_EQ(ft::attach({0}), 0);
      // Refusing the volume is a valid answer too, and the next round goes on.
      if (ft::mount('a') != 0) return;
      std::vector<std::string> dirs{"a:\\"};
      // The list grows while it is walked, so it is indexed: push_back may move the strings. The
      // limit of 20 is needed because a scrambled directory can lead back to itself.
      for (std::size_t k = 0; k < dirs.size() && k < 20; ++k) {
        pf_dta_t dta{};
        int n = 0;
        for (int r = ft::findfirst(dirs[k] + "*", 0x7f, &dta); r == 0 && n < 2000; r = ft::findnext(&dta), ++n) {
          std::string name = dirs[k] + (dta.long_name[0] ? dta.long_name : dta.short_name);
          if (dta.attr & PF_ATTR_DIR) {
            dirs.push_back(name + "\\");
          } else if (!(dta.attr & PF_ATTR_VOLUME)) {
            Bytes got;
            // The results are ignored here and in the writes below, since with random damage both
            // success and an error are acceptable.
            ft::read_file(name, got);
            pf_stat_t s{};
            ft::stat(name, &s);
          }
        }
      }
      ft::write_file("a:\\after.bin", tsup::pattern(3000, 1));
      ft::mkdir("a:\\newdir");
      ft::unmount('a', 1);
    });
    // An ASSERT in the lambda does not end this loop, so it stops here at the first failing round.
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FatCorrupt, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
