// Changes the volume cannot hold: a write past the end of a file on a nearly
// full volume and a move onto an existing name in a full fixed root. What
// the kit refuses leaves files and FAT as they were; what it takes in part
// keeps size and chain in step. Checked by fsck.fat and mcopy.
#include <gtest/gtest.h>

#include <string>

#include "fat_harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct VolCase {
  const char* name;
  const char* mkfs;
  std::uint32_t kb;
  std::uint32_t cluster;
};

void PrintTo(const VolCase& c, std::ostream* os) { *os << c.name; }

class FatGapWrite : public ::testing::TestWithParam<VolCase> {};

UW free_clusters() {
  pf_devinf_t dev{};
  EXPECT_EQ(ft::getdev('a', &dev), 0);
  return dev.free_clusters;
}

// Fills the volume with a file until `left` clusters stay free.
void fill_until(UW left, UW cluster) {
  UW free_now = free_clusters();
  ASSERT_GT(free_now, left);
  ASSERT_TRUE(ft::write_file("a:\\filler.bin", Bytes(static_cast<std::size_t>(free_now - left) * cluster, 0x33),
                             64 * 1024));
  ASSERT_EQ(free_clusters(), left);
}

// The file on the image as mcopy reads it, and fsck.fat finds nothing.
Bytes host_copy(const Bytes& image, const std::string& name) {
  std::string dir = ft::temp_dir();
  std::string img = dir + "/vol.img";
  tsup::write_file(img, image);
  std::string out;
  EXPECT_EQ(ft::fsck(img, &out), 0) << out;
  int st;
  out = ft::mtools("mcopy", img, "-n ::/" + name + " '" + dir + "/out.bin'", 0, &st);
  EXPECT_EQ(st, 0) << out;
  return tsup::read_file(dir + "/out.bin");
}

TEST_P(FatGapWrite, AGapTheVolumeCannotHoldLeavesTheFileAsItWas) {
  const VolCase& c = GetParam();
  ft::reset_disks();
  const UW cb = c.cluster;
  const UW left = 40;  // more than one zero-fill step of 16 KiB with small clusters
  const Bytes head = tsup::pattern(cb + 10, 3);
  const Bytes data = tsup::pattern(100, 4);
  const Bytes more = tsup::pattern(3 * cb, 5);
  const UW cap = (left + 2) * cb;  // the file's two clusters and every free one
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image(c.mkfs, c.kb)));
    ASSERT_TRUE(ft::write_file("a:\\gap.bin", head));
    ASSERT_NO_FATAL_FAILURE(fill_until(left, cb));
    pf_file_t* f = ft::fopen("a:\\gap.bin", "r+");
    ASSERT_NE(f, nullptr);
    // The gap alone needs more clusters than are free: refused, nothing
    // written, nothing taken.
    ASSERT_EQ(ft::fseek(f, (left + 3) * cb), 0);
    EXPECT_EQ(ft::fwrite(data.data(), 1, static_cast<UW>(data.size()), f), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOSPC);
    EXPECT_EQ(f->size, head.size());
    EXPECT_EQ(free_clusters(), left);
    ASSERT_EQ(ft::fsync(f), 0);
    EXPECT_EQ(free_clusters(), left);
    // The gap fits and part of the data: that part is written and answered,
    // the size covers it and the chain takes every free cluster.
    ASSERT_EQ(ft::fseek(f, cap - cb / 2), 0);
    EXPECT_EQ(ft::fwrite(more.data(), 1, static_cast<UW>(more.size()), f), static_cast<long>(cb / 2));
    EXPECT_EQ(f->size, cap);
    EXPECT_EQ(free_clusters(), 0u);
    ASSERT_EQ(ft::fclose(f), 0);
    EXPECT_EQ(free_clusters(), 0u);
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  Bytes expect = head;
  expect.resize(cap - cb / 2, 0);
  expect.insert(expect.end(), more.begin(), more.begin() + cb / 2);
  Bytes got = host_copy(ft::disk(0).image, "gap.bin");
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatGapWrite,
                         ::testing::Values(VolCase{"fat12", "-F 12 -s 1", 1024, 512},
                                           VolCase{"fat16", "-F 16 -s 1", 4096, 512},
                                           VolCase{"fat32", "-F 32 -s 1", 34816, 512},
                                           VolCase{"fat16_4k", "-F 16 -s 8", 32768, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card error at every sector of a write past the end of a file, right at
// its end and after a gap: the write either fails whole (size, chain and free
// count as they were) or answers what it wrote with size and chain agreeing.
class FatCardError : public ::testing::TestWithParam<UW> {};

TEST_P(FatCardError, AWriteThatFailsMidwayLeavesTheFileAsItWas) {
  const UW at = GetParam();
  const Bytes head = tsup::pattern(600, 1);
  const Bytes data = tsup::pattern(8192, 2);
  ft::reset_disks();
  UW free_base = 0;
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image("-F 16 -s 1", 4096)));
    ASSERT_TRUE(ft::write_file("a:\\x.bin", head));
    free_base = free_clusters();
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  const Bytes base = ft::disk(0).image;
  bool whole = false;
  for (std::int64_t budget = 0; !whole && budget < 200; ++budget) {
    SCOPED_TRACE("card error after " + std::to_string(budget) + " sectors");
    ft::reset_disks();
    ft::disk(0).image = base;
    long w = 0;
    UW size = 0, free_after = 0;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      pf_file_t* f = ft::fopen("a:\\x.bin", "r+");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ft::fseek(f, at), 0);
      ft::disk(0).write_budget = budget;
      w = ft::fwrite(data.data(), 1, static_cast<UW>(data.size()), f);
      ft::disk(0).write_budget = -1;
      size = f->size;
      EXPECT_EQ(ft::fclose(f), 0);
      free_after = free_clusters();
      ASSERT_EQ(ft::unmount('a', 0), 0);
    });
    whole = w == static_cast<long>(data.size());
    Bytes expect = head;
    if (w > 0) {
      expect.resize(at, 0);
      expect.insert(expect.end(), data.begin(), data.begin() + w);
    } else {
      EXPECT_EQ(w, -1);
      EXPECT_EQ(free_after, free_base);
    }
    EXPECT_EQ(size, expect.size());
    Bytes got = host_copy(ft::disk(0).image, "x.bin");
    EXPECT_TRUE(got == expect);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(whole);
}

// Right at the end of the file, and after a gap of 20000 bytes.
INSTANTIATE_TEST_SUITE_P(Positions, FatCardError, ::testing::Values(600u, 20600u),
                         [](const auto& info) { return "at_" + std::to_string(info.param); });

// Clusters inserted into a file or a directory that cannot be zeroed (a card
// error) go back to the free space.
TEST(FatCardErrorInsert, ClustersThatCannotBeZeroedAreGivenBack) {
  ft::reset_disks();
  const Bytes body = tsup::pattern(3000, 8);
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image("-F 16 -s 1", 4096)));
    ASSERT_TRUE(ft::write_file("a:\\f.bin", body));
    ASSERT_EQ(ft::mkdir("a:\\dir"), 0);
    ASSERT_EQ(ft::flush('a', 0), 0);
    const UW free_before = free_clusters();
    for (const char* path : {"a:\\f.bin", "a:\\dir"}) {
      SCOPED_TRACE(path);
      const UW pos = std::string(path) == "a:\\dir" ? 1 : 0;
      ft::disk(0).write_protected = true;
      EXPECT_EQ(ft::cinsert(path, pos, 4), -1);
      ft::disk(0).write_protected = false;
      EXPECT_EQ(free_clusters(), free_before);
    }
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  EXPECT_TRUE(host_copy(ft::disk(0).image, "f.bin") == body);
}

TEST(FatMove, ARefusedMoveOntoAnExistingFileKeepsBothNames) {
  ft::reset_disks();
  const Bytes target = tsup::pattern(3000, 6);
  const Bytes source = tsup::pattern(5000, 7);
  UW free_full = 0;
  ft::run([&] {
    // A fixed root of 16 entries.
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image("-F 16 -s 1 -r 16", 4096)));
    ASSERT_TRUE(ft::write_file("a:\\TARGET.BIN", target));
    ASSERT_EQ(ft::mkdir("a:\\SUB"), 0);
    ASSERT_TRUE(ft::write_file("a:\\SUB\\SOURCE.BIN", source));
    for (int i = 0;; ++i) {
      ASSERT_LT(i, 16);
      pf_file_t* f = ft::fopen("a:\\F" + std::to_string(i) + ".BIN", "w");
      if (!f) break;
      ASSERT_EQ(ft::fclose(f), 0);
    }
    free_full = free_clusters();
    // "target.bin" needs a long-name entry besides the short one: with the
    // root full it does not fit, even in the place of the entry it replaces.
    EXPECT_EQ(ft::move("a:\\SUB\\SOURCE.BIN", "a:\\target.bin"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOSPC);
    Bytes got;
    ASSERT_TRUE(ft::read_file("a:\\TARGET.BIN", got));
    EXPECT_TRUE(got == target);
    ASSERT_TRUE(ft::read_file("a:\\SUB\\SOURCE.BIN", got));
    EXPECT_TRUE(got == source);
    EXPECT_EQ(free_clusters(), free_full);
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  EXPECT_TRUE(host_copy(ft::disk(0).image, "TARGET.BIN") == target);
  EXPECT_TRUE(host_copy(ft::disk(0).image, "SUB/SOURCE.BIN") == source);

  // The same name as the target's takes its place in the full root.
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    ASSERT_EQ(ft::move("a:\\SUB\\SOURCE.BIN", "a:\\TARGET.BIN"), 0);
    Bytes got;
    ASSERT_TRUE(ft::read_file("a:\\TARGET.BIN", got));
    EXPECT_TRUE(got == source);
    pf_stat_t st{};
    EXPECT_EQ(ft::stat("a:\\SUB\\SOURCE.BIN", &st), -1);
    EXPECT_EQ(free_clusters(), free_full + 6);  // the target's 3000 bytes
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  EXPECT_TRUE(host_copy(ft::disk(0).image, "TARGET.BIN") == source);
}

}  // namespace
