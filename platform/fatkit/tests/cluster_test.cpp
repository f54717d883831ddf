// Cluster edits: insert, delete, divide and combine, with the exact sizes
// and contents the container editors rely on, checked on the image with
// mtools and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fat_harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Op { Divide, Combine, Insert, Delete };

// One row drives one edit. Sizes and offsets are given in clusters plus bytes, so the same row
// fits volumes with 512, 1024 and 2048 byte clusters.
struct EditCase {
  const char* name;
  Op op;
  // Sizes in clusters plus bytes: size = a * cs + b.
  std::uint32_t a1, b1;  // the file edited (first file)
  std::uint32_t a2, b2;  // second file (combine)
  // divide: offset = x * cs + y; insert/delete: position x, count y.
  std::uint32_t x, y;
  // Compared with the call's own return value. A delete reports the clusters really removed: with
  // 4 clusters in the file, position 2 and count 9 give 2.
  long want_result;       // cluster count for insert/delete, 0 otherwise
};

struct Expect {
  std::string file;   // 8.3-free host name
  Bytes data;
};

// Both ends are clamped to the size, so a range behind the end gives an empty result. Delete
// relies on this: removing the partial cluster 3 of a file of 3 * cs + 100 bytes asks for a rest
// from 4 * cs. The caller must keep from <= to.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  from = std::min(from, b.size());
  to = std::min(to, b.size());
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

const EditCase kCases[] = {
    {"divide_at_zero", Op::Divide, 3, 100, 0, 0, 0, 0, 0},
    {"divide_inside_first_cluster", Op::Divide, 3, 100, 0, 0, 0, 700, 0},
    {"divide_on_a_boundary", Op::Divide, 4, 10, 0, 0, 2, 0, 0},
    {"divide_inside_a_middle_cluster", Op::Divide, 5, 1, 0, 0, 3, 5, 0},
    {"divide_at_the_end", Op::Divide, 2, 300, 0, 0, 2, 300, 0},
    {"divide_at_the_end_of_whole_clusters", Op::Divide, 3, 0, 0, 0, 3, 0, 0},
    {"divide_in_the_last_partial_cluster", Op::Divide, 2, 300, 0, 0, 2, 17, 0},
    {"combine_partial_first", Op::Combine, 2, 100, 3, 7, 0, 0, 0},
    {"combine_whole_first", Op::Combine, 2, 0, 1, 500, 0, 0, 0},
    {"combine_empty_first", Op::Combine, 0, 0, 2, 9, 0, 0, 0},
    {"combine_empty_second", Op::Combine, 1, 33, 0, 0, 0, 0, 0},
    {"combine_tiny_files", Op::Combine, 0, 10, 0, 20, 0, 0, 0},
    {"insert_at_the_front", Op::Insert, 3, 100, 0, 0, 0, 2, 2},
    {"insert_after_the_first_cluster", Op::Insert, 3, 100, 0, 0, 1, 3, 3},
    {"insert_before_the_last_cluster", Op::Insert, 3, 100, 0, 0, 3, 1, 1},
    {"insert_behind_the_end", Op::Insert, 2, 50, 0, 0, 3, 2, 2},
    {"insert_into_an_empty_file", Op::Insert, 0, 0, 0, 0, 0, 2, 2},
    {"insert_nothing", Op::Insert, 2, 0, 0, 0, 1, 0, 0},
    {"delete_at_the_front", Op::Delete, 4, 100, 0, 0, 0, 2, 2},
    {"delete_in_the_middle", Op::Delete, 5, 100, 0, 0, 2, 2, 2},
    {"delete_the_partial_last_cluster", Op::Delete, 3, 100, 0, 0, 3, 1, 1},
    {"delete_past_the_end_is_clipped", Op::Delete, 3, 100, 0, 0, 2, 9, 2},
    {"delete_everything", Op::Delete, 2, 1, 0, 0, 0, 3, 3},
};

// What the kit must leave behind, computed from the contents alone.
std::vector<Expect> model(const EditCase& c, std::uint32_t cs, const Bytes& f1, const Bytes& f2, const std::string& n1,
                          const std::string& n2) {
  std::vector<Expect> out;
  switch (c.op) {
    case Op::Divide: {
      // With c.y = 700 the result depends on the volume. At 1024 or 2048 bytes per cluster k is 0,
      // so the second file repeats all of f1; at 512 bytes k is 1 and the second file starts at
      // byte 512. An offset equal to a size of 3 * cs gives k = 3 and an empty second file.
      std::uint32_t off = c.x * cs + c.y;
      std::uint32_t k = off / cs;
      out.push_back({n1, slice(f1, 0, off)});
      // The second file starts at the beginning of the cluster that holds
      // the offset: the bytes before the offset in that cluster end the
      // first file too.
      out.push_back({n2, slice(f1, static_cast<std::size_t>(k) * cs, f1.size())});
      break;
    }
    case Op::Combine: {
      Bytes r = f1;
      // The first file is filled with zeros to its cluster end, because the second file's chain
      // can only join on a cluster boundary. With cs = 1024, 2148 bytes grow to 3072, and 3079
      // more make 6151. An empty first file rounds to 0 and adds no padding.
      std::size_t whole = (f1.size() + cs - 1) / cs * cs;
      r.resize(whole, 0);
      r.insert(r.end(), f2.begin(), f2.end());
      out.push_back({n1, r});
      break;
    }
    case Op::Insert: {
      std::size_t n = (f1.size() + cs - 1) / cs;
      Bytes r;
      // Inside the file the content splits at a cluster boundary and the tail keeps its partial
      // length: 3 * cs + 100 bytes with one cluster inserted at 3 become 4 * cs + 100.
      if (c.x < n) {
        r = slice(f1, 0, static_cast<std::size_t>(c.x) * cs);
        r.resize(r.size() + static_cast<std::size_t>(c.y) * cs, 0);
        Bytes rest = slice(f1, static_cast<std::size_t>(c.x) * cs, f1.size());
        r.insert(r.end(), rest.begin(), rest.end());
      } else {
        // At the end the old partial cluster becomes a full one, since another cluster now follows
        // it. A file of 2 * cs + 50 bytes has n = 3, and two more clusters make it exactly 5 * cs.
        r = f1;
        r.resize(n * cs + static_cast<std::size_t>(c.y) * cs, 0);
      }
      out.push_back({n1, r});
      break;
    }
    case Op::Delete: {
      std::size_t n = (f1.size() + cs - 1) / cs;
      // The count is clipped to the clusters from c.x on. The subtraction is unsigned, so a row
      // must keep x at or below n, or it wraps to a huge count.
      std::size_t cnt = std::min<std::size_t>(c.y, n - c.x);
      Bytes r = slice(f1, 0, static_cast<std::size_t>(c.x) * cs);
      Bytes rest = slice(f1, (c.x + cnt) * cs, f1.size());
      r.insert(r.end(), rest.begin(), rest.end());
      out.push_back({n1, r});
      break;
    }
  }
  return out;
}

struct Volume {
  const char* name;
  // Options for mkfs.fat: the FAT width and the sectors per cluster, which together decide the
  // cluster size that the table is scaled by.
  const char* mkfs;
  std::uint32_t size_mb;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// raw bytes of the struct.
void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

class FatCluster : public ::testing::TestWithParam<Volume> {};

TEST_P(FatCluster, EditsMatchTheModelOnTheImage) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("mcopy") || !ft::need_tool("fsck.fat")) return;
  std::string dir = ft::temp_dir();
  std::string img = dir + "/vol.img";
  std::string out;
  // mkfs.fat takes the size in blocks of 1 KiB, hence the factor 1024 on size_mb.
  ASSERT_EQ(ft::sh("mkfs.fat -C " + std::string(GetParam().mkfs) + " '" + img + "' " + std::to_string(GetParam().size_mb * 1024),
                   &out),
            0)
      << out;
  ft::reset_disks();
  // The kit works on this copy in memory while the tools work on the file, so the image has to be
  // written back before fsck and mtools can see the edits.
  ft::disk(0).image = tsup::read_file(img);
  // Filled over all cases and checked again at the end through mcopy, so an edit that harms a file
  // of an earlier case is noticed too.
  std::vector<Expect> expect;
  std::vector<std::string> gone;
  // An ASSERT in the lambda leaves only the lambda, not the test. The wrapper around mount_a is
  // needed for the same reason: a fatal failure inside a helper would otherwise not stop its
  // caller.
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    pf_devinf_t dev{};
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    // Taken from the mounted device, not from the mkfs options, so the model and the calls use the
    // cluster size the kit itself sees.
    std::uint32_t cs = dev.bytes_per_sector * dev.sectors_per_cluster;
    std::uint32_t seed = 1;
    // All cases share one mounted volume. The case name keeps their files apart, and the advancing
    // seed gives each file its own pattern, so content from a wrong chain does not match.
    for (const EditCase& c : kCases) {
      std::string n1 = std::string(c.name) + " first.bin";
      std::string n2 = std::string(c.name) + " second.bin";
      Bytes f1 = tsup::pattern(c.a1 * cs + c.b1, seed++);
      Bytes f2 = tsup::pattern(c.a2 * cs + c.b2, seed++);
      ASSERT_TRUE(ft::write_file("a:\\" + n1, f1)) << c.name;
      // Keep the chains apart so that contiguity hides nothing.
      ASSERT_TRUE(ft::write_file("a:\\" + std::string(c.name) + " spacer", tsup::pattern(cs, seed++)));
      // Only combine needs a second file beforehand. For divide n2 is the file to be created, and
      // an existing one would be refused with PF_ERR_EEXIST.
      if (c.op == Op::Combine) {
        ASSERT_TRUE(ft::write_file("a:\\" + n2, f2)) << c.name;
      }
      long r = 0;
      // Copying char by char into UTF-16 is right only because the case names are plain ASCII.
      // Delete takes the narrow string instead, so both kinds of path are used.
      std::u16string w1(n1.begin(), n1.end()), w2(n2.begin(), n2.end());
      switch (c.op) {
        case Op::Divide: r = ft::divide(u"a:\\" + w1, u"a:\\" + w2, c.x * cs + c.y); break;
        case Op::Combine: r = ft::combine(u"a:\\" + w1, u"a:\\" + w2); break;
        case Op::Insert: r = ft::cinsert(u"a:\\" + w1, c.x, c.y); break;
        case Op::Delete: r = ft::cdelete("a:\\" + n1, c.x, c.y); break;
      }
      EXPECT_EQ(r, c.want_result) << c.name << " errnum " << ft::errnum();
      for (const Expect& e : model(c, cs, f1, f2, n1, n2)) {
        Bytes got;
        EXPECT_TRUE(ft::read_file("a:\\" + e.file, got)) << c.name;
        EXPECT_EQ(got.size(), e.data.size()) << c.name << " " << e.file;
        EXPECT_TRUE(got == e.data) << c.name << " " << e.file;
        expect.push_back(e);
      }
      // Combine uses up its second file: the name must be gone for the kit now, and for mdir once
      // the volume is unmounted.
      if (c.op == Op::Combine) {
        pf_stat_t st;
        EXPECT_EQ(ft::stat("a:\\" + n2, &st), -1) << c.name;
        gone.push_back(n2);
      }
    }
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  tsup::write_file(img, ft::disk(0).image);
  EXPECT_EQ(ft::fsck(img, &out), 0) << out;
  std::string listing = ft::mtools("mdir", img, "-a ::/");
  for (const Expect& e : expect) {
    std::string host = dir + "/out.bin";
    // The host name is reused, so the old copy goes first; bytes of the previous file can then
    // never stand in for this one.
    ft::sh("rm -f '" + host + "'");
    int st;
    std::string o = ft::mtools("mcopy", img, "-n '::/" + e.file + "' '" + host + "'", 0, &st);
    ASSERT_EQ(st, 0) << e.file << ": " << o;
    EXPECT_TRUE(tsup::read_file(host) == e.data) << e.file;
  }
  for (const auto& g : gone) EXPECT_EQ(listing.find(g), std::string::npos) << g;
}

// Three FAT widths with three cluster sizes: 1024, 2048 and 512 bytes in this order.
INSTANTIATE_TEST_SUITE_P(Volumes, FatCluster,
                         ::testing::Values(Volume{"fat12", "-F 12 -s 2", 4}, Volume{"fat16", "-F 16 -s 4", 32},
                                           Volume{"fat32", "-F 32 -s 1", 70}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fresh 20 MiB FAT16 volume as disk 0; its image file at img.
void fat16_disk(const std::string& img) {
  ASSERT_EQ(ft::sh("mkfs.fat -C -F 16 -s 4 '" + img + "' 20480"), 0);
  ft::reset_disks();
  ft::disk(0).image = tsup::read_file(img);
}

// Refusals leave the files as they were.
TEST(FatClusterErrors, BadArgumentsAndBusyFilesAreRefused) {
  if (!ft::need_tool("mkfs.fat")) return;
  std::string img = ft::temp_dir() + "/vol.img";
  ASSERT_NO_FATAL_FAILURE(fat16_disk(img));
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    // 6149 bytes take 4 clusters of 2048. The bad values below sit just past what is allowed:
    // divide at 6150, insert at 5 (4 would append) and delete at 4, the first cluster that does
    // not exist.
    Bytes data = tsup::pattern(2048 * 3 + 5, 1);
    ASSERT_TRUE(ft::write_file("a:\\f.bin", data));
    ASSERT_TRUE(ft::write_file("a:\\g.bin", data));
    struct Bad {
      std::function<long()> call;
      INT err;
    };
    // Each row names one call and its error. The calls run in order on the same two files, which
    // works because a refused call must change nothing. F.BIN is f.bin itself, as names ignore
    // case.
    std::vector<Bad> bad = {
        {[] { return static_cast<long>(ft::divide("a:\\f.bin", "a:\\h.bin", 2048 * 3 + 6)); }, PF_ERR_EINVAL},
        {[] { return static_cast<long>(ft::divide("a:\\f.bin", "a:\\g.bin", 10)); }, PF_ERR_EEXIST},
        {[] { return static_cast<long>(ft::divide("a:\\nope.bin", "a:\\h.bin", 10)); }, PF_ERR_ENOENT},
        {[] { return ft::cinsert("a:\\f.bin", 5, 1); }, PF_ERR_EINVAL},
        {[] { return ft::cinsert("a:\\f.bin", 0, 70000); }, PF_ERR_EINVAL},
        {[] { return ft::cdelete("a:\\f.bin", 4, 1); }, PF_ERR_EINVAL},
        {[] { return static_cast<long>(ft::combine("a:\\f.bin", "a:\\F.BIN")); }, PF_ERR_EINVAL},
        {[] { return static_cast<long>(ft::combine("a:\\f.bin", "a:\\")); }, PF_ERR_EACCES},
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
      EXPECT_EQ(bad[i].call(), -1) << i;
      EXPECT_EQ(ft::errnum(), bad[i].err) << i;
    }
    // An open file is not edited under its reader's feet.
    pf_file_t* f = ft::fopen("a:\\g.bin", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ft::cinsert("a:\\g.bin", 0, 1), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBUSY);
    // Being open also bars g.bin from the role of second file, which a successful combine would
    // remove.
    EXPECT_EQ(ft::combine("a:\\f.bin", "a:\\g.bin"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBUSY);
    ft::fclose(f);
    // A directory grows at its end only; its entries stay where they are.
    ASSERT_EQ(ft::mkdir("a:\\dir"), 0);
    ASSERT_TRUE(ft::write_file("a:\\dir\\inside.txt", {7}));
    EXPECT_EQ(ft::cinsert("a:\\dir", 0, 1), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
    // The directory has one cluster, so position 1 is its end and the insert is allowed, while
    // position 0 was refused just before.
    EXPECT_EQ(ft::cinsert("a:\\dir", 1, 2), 2);
    Bytes in;
    ASSERT_TRUE(ft::read_file("a:\\dir\\inside.txt", in));
    EXPECT_EQ(in, Bytes{7});
    // The new clusters must be usable for entries. At 32 bytes each, 150 entries need at least
    // 4800 bytes, more than the first two clusters hold, so they reach into the third.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(ft::write_file("a:\\dir\\n" + std::to_string(i), {}));
    // A read-only file neither.
    ASSERT_EQ(ft::setattr("a:\\g.bin", PF_ATTR_RDONLY), 0);
    EXPECT_EQ(ft::cdelete("a:\\g.bin", 0, 1), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EACCES);
    Bytes got;
    ASSERT_TRUE(ft::read_file("a:\\f.bin", got));
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(ft::read_file("a:\\g.bin", got));
    EXPECT_TRUE(got == data);
  });
  tsup::write_file(img, ft::disk(0).image);
  std::string out;
  EXPECT_EQ(ft::fsck(img, &out), 0) << out;
}

// The formatter's zeroing hook gets the new chain (already on the medium);
// when it fails the kit zeroes the clusters itself.
struct HookCall {
  INT slot;
  UW first, count;
};
// The hook is a plain function without a context argument, so its calls are logged in a global
// that the test clears first.
std::vector<HookCall> g_hook_calls;
INT failing_zero_hook(INT slot, UW first, UW count) {
  g_hook_calls.push_back({slot, first, count});
  return -1;
}

TEST(FatClusterErrors, ZeroHookIsAskedAndInsertedClustersReadAsZeros) {
  if (!ft::need_tool("mkfs.fat")) return;
  std::string img = ft::temp_dir() + "/vol.img";
  ASSERT_NO_FATAL_FAILURE(fat16_disk(img));
  // Stale bytes in every free cluster: the inserted ones must not show them.
  for (std::size_t i = 512 * 200; i < ft::disk(0).image.size(); ++i) ft::disk(0).image[i] = 0xee;
  g_hook_calls.clear();
  ft::run([&] {
    // The steps are spelled out here so that the hook is in place before the volume is mounted.
    ft::start_kit();
    pf_set_zero_clusters_hook(failing_zero_hook);
    ft::open_disk(0);
    ASSERT_EQ(ft::attach({0}), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    Bytes data = tsup::pattern(2048 * 2, 1);
    ASSERT_TRUE(ft::write_file("a:\\f.bin", data));
    // Two clusters become five: one of data, three of zeros, one of data. The zeros are therefore
    // bytes 2048 to 8191.
    EXPECT_EQ(ft::cinsert("a:\\f.bin", 1, 3), 3);
    Bytes got;
    ASSERT_TRUE(ft::read_file("a:\\f.bin", got));
    ASSERT_EQ(got.size(), 2048u * 5);
    EXPECT_TRUE(std::all_of(got.begin() + 2048, got.begin() + 2048 * 4, [](std::uint8_t b) { return b == 0; }));
    // The hook outlives the lambda unless it is cleared, and later tests in the same process would
    // reach it.
    pf_set_zero_clusters_hook(nullptr);
  });
  // One call for the whole insert, with all three clusters in it; writing f.bin must not have
  // asked the hook. Data clusters are numbered from 2 on a FAT volume, hence the lower bound for
  // first.
  ASSERT_EQ(g_hook_calls.size(), 1u);
  EXPECT_EQ(g_hook_calls[0].slot, 0);
  EXPECT_EQ(g_hook_calls[0].count, 3u);
  EXPECT_GE(g_hook_calls[0].first, 2u);
}

}  // namespace
