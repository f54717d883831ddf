// Files and directories written by the kit, from 8-bit and UTF-16 callers,
// as mtools and fsck.fat see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "fat_harness.h"

namespace {

// One volume layout per run of FatWrite. The name becomes the suffix of the gtest case, so it must
// be unique and hold only letters, digits and underscores.
struct WriteCase {
  const char* name;
  const char* mkfs;
  std::uint32_t size_mb;
  bool partitioned;
};

// gtest finds this by argument type and prints the name in failure messages instead of the raw
// bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Returns the image path and hands back through offset what ft::mkfs_file answers; later fsck and
// mtools calls on the image need the same offset to find the volume.
std::string make_volume(const WriteCase& c, const std::string& dir, std::uint64_t& offset) {
  std::string img = dir + "/vol.img";
  offset = ft::mkfs_file(img, c.mkfs, c.size_mb, c.partitioned);
  return img;
}

// The host name (UTF-8) of a UTF-16 string, for mtools.
std::string utf8(const std::u16string& s) {
  // Each 16-bit unit is encoded alone into one to three bytes. Surrogate pairs are not joined, so
  // names must stay in the basic plane, as those below do.
  std::string o;
  for (char16_t c : s) {
    if (c < 0x80) {
      o += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes, as for Ф: 0x0424 gives 0xc0|0x10 = 0xd0 and 0x80|0x24 = 0xa4.
      o += static_cast<char>(0xc0 | (c >> 6));
      o += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      // Three bytes, as for №: 0x2116 gives 0xe2, 0x84, 0x96.
      o += static_cast<char>(0xe0 | (c >> 12));
      o += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      o += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return o;
}

class FatWrite : public ::testing::TestWithParam<WriteCase> {};

// The map of expected files follows each change made through the kit, and the host tools then
// compare the finished image with it. An ASSERT inside the lambda leaves only the lambda, so the
// host checks still run after it.
TEST_P(FatWrite, LongNamesShowInMdirAndFilesMatchAfterMcopy) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("mdir") || !ft::need_tool("fsck.fat") || !ft::need_tool("sfdisk"))
    return;
  const WriteCase& c = GetParam();
  std::string dir = ft::temp_dir();
  std::uint64_t offset;
  std::string img = make_volume(c, dir, offset);
  ft::reset_disks();
  ft::disk(0).image = tsup::read_file(img);

  // Expected content by host path (UTF-8, '/' separated).
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::uint32_t cluster = 0;
  UW free_after = 0;
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    pf_devinf_t dev{};
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    // Taken from the mounted volume because the fat12 case leaves the choice to mkfs.fat. Sizes
    // below are built from it, so that every layout crosses cluster borders at the same places.
    cluster = dev.bytes_per_sector * dev.sectors_per_cluster;
    UW free_before = dev.free_clusters;

    // 8-bit caller.
    ASSERT_EQ(ft::mkdir("a:\\DCIM"), 0);
    ASSERT_EQ(ft::mkdir("a:\\DCIM\\100MEDIA"), 0);
    // Differs from DCIM only in case, which FAT names ignore, so it counts as existing.
    EXPECT_EQ(ft::mkdir("a:\\dcim"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EEXIST);
    auto mov = tsup::pattern(cluster * 9 + 333, 1);
    {
      pf_file_t* f = ft::fopen("a:\\DCIM\\100MEDIA\\MOV_0001.MP4", "w");
      ASSERT_NE(f, nullptr);
      // Odd pieces: partial sectors, whole sectors, whole clusters.
      std::size_t off = 0;
      // Offsets run 1, 512, 1025 and so on, leaving and meeting sector borders. With 1024-byte
      // clusters the file has 9549 bytes, the last piece is cut from 100000 to 4421, and the write
      // after the loop has zero bytes and must answer 0.
      for (UW piece : {UW(1), UW(511), UW(513), UW(cluster), UW(3 * cluster + 7), UW(100000)}) {
        UW n = static_cast<UW>(std::min<std::size_t>(piece, mov.size() - off));
        ASSERT_EQ(ft::fwrite(mov.data() + off, 1, n, f), static_cast<long>(n));
        off += n;
      }
      ASSERT_EQ(ft::fwrite(mov.data() + off, 1, static_cast<UW>(mov.size() - off), f), static_cast<long>(mov.size() - off));
      EXPECT_EQ(f->size, mov.size());
      ASSERT_EQ(ft::fclose(f), 0);
    }
    files["DCIM/100MEDIA/MOV_0001.MP4"] = mov;
    auto readme = tsup::pattern(700, 2);
    ASSERT_TRUE(ft::write_file("a:\\readme.txt", readme, 100));
    files["readme.txt"] = readme;
    // 84 characters take seven long-name entries of 13 and the short entry.
    std::string longname = "A very long file name that goes well beyond the thirteen characters of one entry.bin";
    auto lng = tsup::pattern(cluster + 1, 3);
    ASSERT_TRUE(ft::write_file("a:\\" + longname, lng));
    files[longname] = lng;
    ASSERT_TRUE(ft::write_file("a:\\empty file", {}));
    files["empty file"] = {};
    // Exactly one cluster: the chain must end there, since fsck.fat reports a chain longer than
    // the size needs.
    auto one = tsup::pattern(cluster, 4);
    ASSERT_TRUE(ft::write_file("a:\\DCIM\\one cluster.bin", one, cluster));
    files["DCIM/one cluster.bin"] = one;

    // Append, overwrite in place, and a write past the end.
    auto log = tsup::pattern(1000, 5);
    ASSERT_TRUE(ft::write_file("a:\\log.txt", std::vector<std::uint8_t>(log.begin(), log.begin() + 600)));
    {
      pf_file_t* f = ft::fopen("a:\\log.txt", "a");
      ASSERT_NE(f, nullptr);
      // Append mode starts at the old end, here in the middle of the second sector.
      EXPECT_EQ(f->position, 600u);
      ASSERT_EQ(ft::fwrite(log.data() + 600, 1, 400, f), 400);
      ASSERT_EQ(ft::fclose(f), 0);
      f = ft::fopen("a:\\log.txt", "r+");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ft::fseek(f, 100), 0);
      std::vector<std::uint8_t> patch(50, 0xab);
      ASSERT_EQ(ft::fwrite(patch.data(), 1, 50, f), 50);
      std::copy(patch.begin(), patch.end(), log.begin() + 100);
      // Leaves a gap of cluster + 10 bytes after byte 1000. It must read back as zeros, not as
      // what the clusters held before, which the resize of log below stands for.
      ASSERT_EQ(ft::fseek(f, 1000 + cluster + 10), 0);
      ASSERT_EQ(ft::fwrite("END", 1, 3, f), 3);
      log.resize(1000 + cluster + 10, 0);
      log.insert(log.end(), {'E', 'N', 'D'});
      ASSERT_EQ(ft::fclose(f), 0);
    }
    files["log.txt"] = log;

    // UTF-16 caller.
    std::u16string photo = u"a:\\Фото 2010";
    ASSERT_EQ(ft::mkdir(photo), 0);
    auto snap = tsup::pattern(cluster * 2 + 77, 6);
    {
      pf_file_t* f = ft::fopen(photo + u"\\снимок экрана №1.jpg", u"w");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ft::fwrite(snap.data(), 1, static_cast<UW>(snap.size()), f), static_cast<long>(snap.size()));
      ASSERT_EQ(ft::fclose(f), 0);
    }
    files[utf8(u"Фото 2010/снимок экрана №1.jpg")] = snap;
    {
      auto jp = tsup::pattern(3000, 7);
      pf_file_t* f = ft::fopen(u"a:\\日本語のファイル名.txt", u"w+");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ft::fwrite(jp.data(), 1, 3000, f), 3000);
      // Going back to the start lets the same handle read what it wrote, so the kit's own view is
      // checked before the host's.
      ASSERT_EQ(ft::fseek(f, 0), 0);
      std::vector<std::uint8_t> back(3000);
      ASSERT_EQ(ft::fread(back.data(), 1, 3000, f), 3000);
      EXPECT_TRUE(back == jp);
      ASSERT_EQ(ft::fclose(f), 0);
      files[utf8(u"日本語のファイル名.txt")] = jp;
    }

    // A directory that outgrows its first cluster.
    ASSERT_EQ(ft::mkdir("a:\\crowd"), 0);
    // An entry has 32 bytes, so a cluster holds cluster / 32 of them, and each name here needs
    // four. With 512-byte clusters, 36 files and the two dot entries make 146 entries, or ten
    // clusters.
    int n = static_cast<int>(cluster / 32) + 20;
    for (int i = 0; i < n; ++i) {
      std::string name = "crowd/entry with a long name " + std::to_string(i) + ".dat";
      auto data = tsup::pattern(static_cast<std::size_t>(i), 100 + static_cast<std::uint32_t>(i));
      std::string kp = "a:\\" + name;
      // mtools wants '/' in the map's keys, the kit '\\' in its paths.
      std::replace(kp.begin(), kp.end(), '/', '\\');
      ASSERT_TRUE(ft::write_file(kp, data)) << i;
      files[name] = data;
    }
    // Rename, move (replacing) and remove.
    ASSERT_TRUE(ft::write_file("a:\\old name.txt", tsup::pattern(55, 8)));
    ASSERT_EQ(ft::rename("a:\\old name.txt", "New Name.TXT"), 0);
    files["New Name.TXT"] = tsup::pattern(55, 8);
    ASSERT_TRUE(ft::write_file("a:\\victim.bin", tsup::pattern(5000, 9)));
    ASSERT_TRUE(ft::write_file("a:\\DCIM\\tmp.bin", tsup::pattern(cluster * 3, 10)));
    // The target exists: its 5000 bytes must be given up and its name must now lead to the three
    // moved clusters.
    ASSERT_EQ(ft::move("a:\\DCIM\\tmp.bin", "a:\\victim.bin"), 0);
    files["victim.bin"] = tsup::pattern(cluster * 3, 10);
    ASSERT_TRUE(ft::write_file("a:\\gone.bin", tsup::pattern(cluster * 4, 11)));
    ASSERT_EQ(ft::remove("a:\\gone.bin"), 0);
    // A full path as the new name moves the directory from DCIM to the root; its file comes along,
    // so only the key in the map changes.
    ASSERT_EQ(ft::rename("a:\\DCIM\\100MEDIA", "a:\\moved dir"), 0);
    files["moved dir/MOV_0001.MP4"] = mov;
    files.erase("DCIM/100MEDIA/MOV_0001.MP4");

    // The free count follows the allocations: at least what the files
    // take; mdir checks it exactly below.
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    UW used = 0;
    // Rounds up to whole clusters: an empty file counts 0, cluster + 1 bytes count 2.
    for (const auto& [name, data] : files) used += static_cast<UW>((data.size() + cluster - 1) / cluster);
    // The 4 stands for one cluster each of DCIM, moved dir, Фото 2010 and crowd. Crowd takes more,
    // and a FAT32 root can grow too, hence "at least".
    EXPECT_GE(free_before - dev.free_clusters, used + 4);
    free_after = dev.free_clusters;
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  tsup::write_file(img, ft::disk(0).image);

  std::string out;
  EXPECT_EQ(ft::fsck(img, &out, offset), 0) << out;
  // fsck.fat prints "FATs differ" when the copies of the FAT disagree.
  EXPECT_EQ(out.find("differ"), std::string::npos) << out;
  int st;
  // The UTF-8 locale lets mdir print the Cyrillic and Japanese names that are searched for below.
  std::string listing = ft::mtools("LC_ALL=C.UTF-8 mdir", img, "-/ -a ::/", offset, &st);
  EXPECT_EQ(st, 0) << listing;
  // Every file by its path in one mcopy into a host directory (the leaf
  // names are all different).
  std::string host_dir = dir + "/out";
  std::filesystem::create_directories(host_dir);
  std::string sources;
  std::set<std::string> leaves;
  for (const auto& [name, data] : files) {
    auto slash = name.rfind('/');
    // Equal leaf names would overwrite each other in the one host directory, so a repeated one
    // stops the test here.
    ASSERT_TRUE(leaves.insert(slash == std::string::npos ? name : name.substr(slash + 1)).second) << name;
    sources += " '::/" + name + "'";
  }
  std::string copied = ft::mtools("LC_ALL=C.UTF-8 mcopy", img, "-n" + sources + " '" + host_dir + "/'", offset, &st);
  EXPECT_EQ(st, 0) << copied;
  for (const auto& [name, data] : files) {
    auto slash = name.rfind('/');
    std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    // A plain 8.3 name has no long name: mdir shows it as "NAME     EXT".
    auto dot = leaf.find('.');
    std::string shown = leaf;
    // MOV_0001.MP4 has its dot at 8 and gets one space: "MOV_0001 MP4". A lower-case letter or a
    // space means a long name, shown as it is.
    if (dot != std::string::npos && dot <= 8 && leaf.size() - dot - 1 <= 3 &&
        std::none_of(leaf.begin(), leaf.end(), [](char ch) { return ch == ' ' || (ch >= 'a' && ch <= 'z'); }))
      shown = leaf.substr(0, dot) + std::string(9 - dot, ' ') + leaf.substr(dot + 1);
    EXPECT_NE(listing.find(shown), std::string::npos) << leaf << "\n" << listing;
    std::string host = host_dir + "/" + leaf;
    EXPECT_TRUE(std::filesystem::exists(host)) << name;
    EXPECT_TRUE(tsup::read_file(host) == data) << name;
  }
  // mdir counts the free space from the FAT.
  auto fpos = listing.rfind(" bytes free");
  ASSERT_NE(fpos, std::string::npos);
  auto lpos = listing.rfind('\n', fpos);
  std::string digits;
  // mdir sets spaces between groups of digits, so only the digits are collected.
  for (std::size_t i = lpos + 1; i < fpos; ++i)
    if (listing[i] >= '0' && listing[i] <= '9') digits += listing[i];
  EXPECT_EQ(std::stoull(digits), static_cast<unsigned long long>(free_after) * cluster);
  EXPECT_EQ(listing.find("gone.bin"), std::string::npos);
  EXPECT_EQ(listing.find("old name.txt"), std::string::npos);
  EXPECT_EQ(listing.find("tmp.bin"), std::string::npos);
  // A file with a plain upper-case 8.3 name needs no long-name entries.
  std::string raw = ft::mtools("mdir", img, "::/", offset);
  EXPECT_NE(raw.find("DCIM         <DIR>"), std::string::npos) << raw;
}

// FAT32 needs at least 65525 clusters, which sets the sizes: 300 MB in clusters of 4096 bytes
// gives about 76800.
INSTANTIATE_TEST_SUITE_P(Volumes, FatWrite,
                         ::testing::Values(WriteCase{"fat12", "-F 12", 4, false}, WriteCase{"fat16", "-F 16 -s 2", 32, false},
                                           WriteCase{"fat32", "-F 32 -s 1", 70, false},
                                           WriteCase{"fat32_partitioned", "-F 32 -s 8", 300, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
