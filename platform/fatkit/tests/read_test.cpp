// Volumes made by mkfs.fat and filled by mcopy are read back exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "fat_harness.h"

namespace {

struct VolumeCase {
  const char* name;
  const char* mkfs;      // mkfs.fat options
  std::uint32_t size_mb;
  bool partitioned;      // a partition table with one partition at 1 MiB
  UW fat_bits;
};

// A host tree of files (name relative to the root with '/', content).
using Tree = std::map<std::string, std::vector<std::uint8_t>>;

std::string host_path(const std::string& dir, const std::string& rel) { return dir + "/" + rel; }

// Builds the image: files copied with mcopy in an order that fragments
// "frag/big.bin" (its neighbours are deleted before it is written).
std::string build_image(const VolumeCase& c, const std::string& dir, const Tree& tree, std::uint64_t& offset,
                        std::uint32_t& cluster_bytes) {
  std::string img = dir + "/vol.img";
  offset = ft::mkfs_file(img, std::string(c.mkfs) + " -n LUMORA", c.size_mb, c.partitioned);
  std::string src = dir + "/src";
  std::set<std::string> dirs;
  for (const auto& [name, data] : tree) {
    auto slash = name.rfind('/');
    if (slash != std::string::npos) dirs.insert(name.substr(0, slash));
    std::string p = host_path(src, name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    tsup::write_file(p, data);
  }
  auto m = [&](const std::string& tool, const std::string& args) {
    int st;
    std::string o = ft::mtools("LC_ALL=C.UTF-8 " + tool, img, args, offset, &st);
    EXPECT_EQ(st, 0) << tool << " " << args << ": " << o;
  };
  // Parents first: the set is sorted, so "a" comes before "a/b".
  std::string mmd;
  for (const auto& d : dirs) mmd += " '::/" + d + "'";
  if (!mmd.empty()) m("mmd", mmd);
  // Fragmentation: fill around a gap, then write the big file into it.
  m("mcopy", std::string("'").append(host_path(src, "frag/a.bin")).append("' ::/frag/a.bin"));
  m("mcopy", std::string("'").append(host_path(src, "frag/gap.bin")).append("' ::/frag/gap.bin"));
  m("mcopy", std::string("'").append(host_path(src, "frag/b.bin")).append("' ::/frag/b.bin"));
  m("mdel", "::/frag/gap.bin");
  // The rest in name order; files that follow one another in a directory
  // go in one mcopy, which copies its sources in order.
  std::string parent, sources;
  auto copy_group = [&] {
    if (!sources.empty()) m("mcopy", sources + " '::/" + parent + "'");
    sources.clear();
  };
  for (const auto& [name, data] : tree) {
    if (name == "frag/a.bin" || name == "frag/b.bin" || name == "frag/gap.bin") continue;
    auto slash = name.rfind('/');
    std::string in = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    if (in != parent) copy_group();
    parent = in;
    sources.append(" '").append(host_path(src, name)).append("'");
  }
  copy_group();
  std::string info = ft::mtools("minfo", img, "", offset);
  auto pos = info.find("cluster size: ");
  EXPECT_NE(pos, std::string::npos) << info;
  std::uint32_t spc = static_cast<std::uint32_t>(std::stoul(info.substr(pos + 14)));
  auto bpos = info.find("sector size: ");
  std::uint32_t bps = static_cast<std::uint32_t>(std::stoul(info.substr(bpos + 13)));
  cluster_bytes = spc * bps;
  return img;
}

Tree make_tree(std::uint32_t cluster) {
  Tree t;
  t["empty.dat"] = {};
  t["one_cluster.bin"] = tsup::pattern(cluster, 1);
  t["many clusters with a long name.bin"] = tsup::pattern(cluster * 37 + 123, 2);
  t["UPPER.TXT"] = tsup::pattern(100, 3);
  t["ünï cödé – ☃.txt"] = tsup::pattern(777, 4);
  t["dir one/sub.two/deep file name.dat"] = tsup::pattern(cluster * 3 + 1, 5);
  t["dir one/x"] = tsup::pattern(1, 6);
  t["frag/a.bin"] = tsup::pattern(cluster * 2, 7);
  t["frag/gap.bin"] = tsup::pattern(cluster * 5, 8);
  t["frag/b.bin"] = tsup::pattern(cluster * 2, 9);
  t["frag/big.bin"] = tsup::pattern(cluster * 12 + 17, 10);
  for (int i = 0; i < 40; ++i) t["many/file number " + std::to_string(i) + ".txt"] = tsup::pattern(i * 13, 100 + i);
  return t;
}

// UTF-8 (host names) to UTF-16 (what the kit answers).
std::u16string u16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = c & 0x1f, n = 2;
    else if ((c >> 4) == 14) cp = c & 0x0f, n = 3;
    else cp = c & 0x07, n = 4;
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += static_cast<std::size_t>(n);
    out.push_back(static_cast<char16_t>(cp));
  }
  return out;
}

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class FatRead : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(FatRead, FilesAndDirectoriesMatchByteForByte) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("mcopy") || !ft::need_tool("sfdisk")) return;
  const VolumeCase& c = GetParam();
  std::string dir = ft::temp_dir();
  std::uint64_t offset;
  std::uint32_t cluster;
  // The tree depends on the cluster size: probe it with an empty volume.
  build_image(c, dir, {{"frag/a.bin", {}}, {"frag/b.bin", {}}, {"frag/gap.bin", {}}}, offset, cluster);
  ft::sh("rm -rf '" + dir + "/src' '" + dir + "/vol.img'");
  Tree tree = make_tree(cluster);
  tree.erase("frag/gap.bin");  // deleted while the image was built
  Tree all = make_tree(cluster);
  std::string img = build_image(c, dir, all, offset, cluster);
  ft::reset_disks();
  ft::disk(0).image = tsup::read_file(img);
  ASSERT_FALSE(ft::disk(0).image.empty());
  auto before = ft::disk(0).image;

  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    pf_devinf_t dev{};
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    EXPECT_EQ(dev.bytes_per_sector * dev.sectors_per_cluster, cluster);
    pf_volinfo_t vol{};
    ASSERT_EQ(ft::getvol('a', &vol), 0);
    EXPECT_STREQ(vol.label, "LUMORA     ");
    EXPECT_EQ(vol.fat_bits, c.fat_bits);

    // Every file reads back exactly, by its 8-bit path where it has one and
    // by its UTF-16 path always.
    for (const auto& [name, data] : tree) {
      std::string p = "a:\\" + name;
      for (auto& ch : p)
        if (ch == '/') ch = '\\';
      pf_file_t* f = ft::fopen(u16(p), u"r");
      ASSERT_NE(f, nullptr) << name << " errnum " << ft::errnum();
      EXPECT_EQ(f->size, data.size()) << name;
      std::vector<std::uint8_t> got(data.size() + 10);
      long n = ft::fread(got.data(), 1, static_cast<UW>(got.size()), f);
      EXPECT_EQ(n, static_cast<long>(data.size())) << name;
      got.resize(static_cast<std::size_t>(std::max(n, 0L)));
      EXPECT_TRUE(got == data) << name;
      EXPECT_EQ(ft::feof(f), 1);
      EXPECT_EQ(ft::fclose(f), 0);
      bool ascii = std::all_of(p.begin(), p.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
      if (ascii) {
        std::vector<std::uint8_t> again;
        EXPECT_TRUE(ft::read_file(p, again)) << name;
        EXPECT_TRUE(again == data) << name;
      }
    }
    // Seeks land where they should inside a fragmented file.
    {
      const auto& big = tree.at("frag/big.bin");
      pf_file_t* f = ft::fopen("a:\\frag\\big.bin", "r");
      ASSERT_NE(f, nullptr);
      for (UW pos : {UW(0), UW(cluster * 2 - 3), UW(cluster * 7 + 5), UW(big.size() - 16), UW(cluster)}) {
        ASSERT_EQ(ft::fseek(f, pos), 0);
        std::uint8_t b[32] = {};
        long n = ft::fread(b, 1, 32, f);
        long want = static_cast<long>(std::min<std::size_t>(32, big.size() - pos));
        ASSERT_EQ(n, want) << pos;
        EXPECT_EQ(std::memcmp(b, big.data() + pos, static_cast<std::size_t>(n)), 0) << pos;
      }
      ft::fclose(f);
    }
    // The listing of the root: every entry once, long names in both forms.
    std::set<std::u16string> names;
    pf_dta_t dta{};
    for (int r = ft::findfirst(u"a:\\*", 0x7f, &dta); r == 0; r = ft::findnext(&dta, true)) {
      std::u16string ln(reinterpret_cast<const char16_t*>(dta.long_name_w));
      names.insert(ln.empty() ? std::u16string(reinterpret_cast<const char16_t*>(dta.short_name_w)) : ln);
      if (ln == u"many clusters with a long name.bin") {
        EXPECT_STREQ(dta.long_name, "many clusters with a long name.bin");
        EXPECT_EQ(dta.size, tree.at("many clusters with a long name.bin").size());
        EXPECT_EQ(dta.attr & PF_ATTR_DIR, 0u);
      }
      if (ln == u"dir one") {
        EXPECT_NE(dta.attr & PF_ATTR_DIR, 0u);
      }
    }
    std::set<std::u16string> want = {u"empty.dat", u"one_cluster.bin", u"many clusters with a long name.bin",
                                     u"UPPER.TXT", u16("ünï cödé – ☃.txt"), u"dir one", u"frag", u"many", u"LUMORA"};
    EXPECT_EQ(names, want);
    // The 40 files of one directory, found by a pattern.
    int count = 0;
    for (int r = ft::findfirst("a:\\many\\file number *.txt", 0x61, &dta); r == 0; r = ft::findnext(&dta)) ++count;
    EXPECT_EQ(count, 40);
    // Walking down with chdir and relative paths.
    ASSERT_EQ(ft::chdir("a:\\dir one\\sub.two"), 0);
    pf_stat_t st{};
    ASSERT_EQ(ft::stat("deep file name.dat", &st), 0);
    EXPECT_EQ(st.size, tree.at("dir one/sub.two/deep file name.dat").size());
    ASSERT_EQ(ft::chdir(".."), 0);
    ASSERT_EQ(ft::stat("x", &st), 0);
    EXPECT_EQ(st.size, 1u);
  });
  // Reading never writes.
  EXPECT_TRUE(ft::disk(0).image == before);
  EXPECT_EQ(ft::disk(0).sectors_written, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FatRead,
    ::testing::Values(VolumeCase{"fat12", "-F 12", 3, false, 12}, VolumeCase{"fat16", "-F 16 -s 4", 40, false, 16},
                      VolumeCase{"fat32", "-F 32 -s 1", 70, false, 32},
                      VolumeCase{"fat16_partitioned", "-F 16 -s 8", 64, true, 16},
                      VolumeCase{"fat32_partitioned", "-F 32 -s 2", 150, true, 32},
                      VolumeCase{"fat16_1k_sectors", "-F 16 -S 1024 -s 2", 40, false, 16}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
