// The FAT formatter: the choice of FAT type and cluster size, refusals before
// anything is written, and volumes built by it that sfdisk, minfo and
// fsck.fat accept; its type detection and the kit hooks on a RAM card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "storage/fat_format.h"
#include "storage/ff.h"
#include "storage/sdprf.h"
#include "storage/storage.h"
#include "storage_util.h"

using namespace stgtest;

namespace {

struct SelectCase {
  UW size_mb;
  const char* options;
  INT result;
  UH part_type;
  UH spc;
  const char* message;  // expected on the console, or ""
};

int g_fd = -1;
int g_calls = 0;

INT write_to_image(const UB* buf, UW sector, UW count) {
  ++g_calls;
  ssize_t n = ::pwrite(g_fd, buf, count * 512u, static_cast<off_t>(sector) * 512);
  return n == static_cast<ssize_t>(count * 512u) ? 0 : -1;
}

// Lays out a volume the simple way: partition at 2048, FAT sized by the SD
// rule.
fat_format_params_t layout(UW total, UW size_mb, const char* options, INT* result) {
  fat_format_params_t p{};
  p.medium = FAT_MEDIUM_SD;
  *result = fat_select_format(size_mb, options, &p);
  p.first_sector = 2048;
  p.sectors = total - 2048;
  p.last_sector = total - 1;
  p.heads = 64;
  p.sectors_per_track = 32;
  p.root_entries = p.fat_bits == 32 ? 0 : 512;
  UW reserved = p.fat_bits == 32 ? 32 : 1;
  UW root = p.root_entries * 32 / 512;
  p.sectors_per_fat = fat_size_sd(p.fat_bits, p.sectors, reserved, root, p.sectors_per_cluster);
  return p;
}

}  // namespace

TEST(FatFormat, ChoosesTypeAndClusterSizeOrRefuses) {
  const SelectCase cases[] = {
      {3, "", 0, 1, 2, ""},
      {3000, "FAT16", 0, 6, 128, ""},
      {3000, "FAT12", -1, 0, 0, "FAT12 can't support this disk size (3000)"},
      {32, "FAT32", -1, 0, 0, "Can't support this spc for this disk size!"},
      {16384, "", 0, 11, 32, ""},
      {40000, "", 0, 11, 64, ""},
      {1024, "spc=3", 0, 11, 8, "invalid SecPerClus value 3"},
      {1024, "FAT32,spc=64", -1, 0, 0, "Can't support this spc for this disk size!"},
      {100, "FAT32", 0, 11, 1, ""},
      {20, "FAT16", 0, 4, 4, ""},
      {5000, "FAT16", -1, 0, 0, "FAT16 can't support this disk size (5000)"},
      // Explicit types whose cluster count readers would take for another.
      {200, "FAT16,spc=128", -1, 0, 0, "Can't support this format for this disk size!"},
      // By size alone a 4 MB medium would be FAT16 with too few clusters:
      // it gets FAT12.
      {4, "", 0, 1, 2, ""},
      {5, "", 0, 4, 2, ""},
      {2000, "FAT32, spc=32", 0, 11, 32, ""},
  };
  auto r = fwh::run_bare(fwh::kAll, [&] {
    for (const SelectCase& c : cases) {
      fat_format_params_t p{};
      p.medium = FAT_MEDIUM_SD;
      INT got = fat_select_format(c.size_mb, c.options, &p);
      EXPECT_EQ(got, c.result) << c.size_mb << " MB \"" << c.options << "\"";
      if (got == 0) {
        EXPECT_EQ(p.part_type, c.part_type) << c.size_mb << " MB \"" << c.options << "\"";
        EXPECT_EQ(p.sectors_per_cluster, c.spc) << c.size_mb << " MB \"" << c.options << "\"";
        EXPECT_EQ(p.fat_bits, c.part_type == 1 ? 12 : c.part_type == 11 ? 32 : 16);
      }
    }
    fwh::drain_log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (const SelectCase& c : cases) {
    if (*c.message) {
      EXPECT_NE(r.console.find(c.message), std::string::npos) << c.message;
    }
  }
}

TEST(FatFormat, VolumesPassSfdiskMinfoAndFsck) {
  require_tool("fsck.fat");
  require_tool("minfo");
  require_tool("sfdisk");
  struct VolCase {
    UW mib;
    const char* options;
    int bits;
    const char* label;  // set with stk_set_volume_label, or null
  };
  const VolCase cases[] = {{3, "", 12, nullptr}, {100, "FAT16", 16, "Dash cam"}, {300, "FAT32", 32, "lumora-2010"}};
  for (const VolCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.mib) + " MiB FAT" + std::to_string(c.bits));
    std::string img = temp_path("fmt.img");
    std::remove(img.c_str());
    g_fd = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(g_fd, 0);
    ASSERT_EQ(::ftruncate(g_fd, static_cast<off_t>(c.mib) << 20), 0);
    const UW total = c.mib * 2048;
    fat_format_params_t p{};
    auto r = fwh::run_bare(fwh::kAll, [&] {
      if (c.label) stk_set_volume_label(c.label);
      INT sel = 0;
      p = layout(total, total / 2048, c.options, &sel);
      ASSERT_EQ(sel, 0);
      ASSERT_EQ(fat_check_params(&p), 0);
      UB sec[512];
      ASSERT_EQ(write_to_image(fat_build_mbr(&p, sec), 0, 1), 0);
      ASSERT_EQ(fat_write_boot_sectors(&p, write_to_image), 0);
      ASSERT_EQ(fat_create_fat(&p, fat_build_boot_sector(&p, sec), write_to_image), 0);
      EXPECT_EQ(fat_detect_type(sec), c.bits == 12 ? 1 : c.bits == 16 ? 6 : 11);
    });
    ::close(g_fd);
    ASSERT_TRUE(r.body_finished) << r.detail;

    int st = -1;
    std::string dump = run("sfdisk -d " + img, &st);
    EXPECT_NE(dump.find("start=        2048, size=" ), std::string::npos) << dump;
    std::string part = temp_path("fmt_part.img");
    ASSERT_TRUE(tsup::copy_file(img, part, 1u << 20));  // holes kept
    std::string fsck = run("fsck.fat -n " + part, &st);
    EXPECT_EQ(st, 0) << fsck;
    std::string info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + part + " ::", &st);
    EXPECT_EQ(st, 0) << info;
    EXPECT_NE(info.find("cluster size: " + std::to_string(p.sectors_per_cluster) + " sectors"), std::string::npos) << info;
    EXPECT_NE(info.find("hidden sectors: 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("serial number: 87654321"), std::string::npos) << info;
    std::string want_label = c.label ? std::string(c.label) : std::string("NO NAME");
    for (auto& ch : want_label) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    want_label.resize(11, ' ');  // padded with spaces as FAT has it
    EXPECT_NE(info.find("disk label=\"" + want_label + "\""), std::string::npos) << info;
    std::remove(part.c_str());
    std::remove(img.c_str());
  }
}

TEST(FatFormat, SdLayoutWithoutOptionsIsValidAroundEveryTypeAndSizeBoundary) {
  require_tool("fsck.fat");
  require_tool("minfo");
  // Card sizes in sectors on both sides of each boundary of the SD rules
  // (boundary unit, type, cluster size) and at the top of each band, where
  // the band's cluster size can leave a cluster count of another type.
  constexpr UW kMiB = 2048;
  struct SizeCase {
    UW sectors;
    int bits;
    UW spc;  // the band's, or the one moved to at the top of a band
    const char* options = "";  // options without a type choose it by size too
  };
  const SizeCase cases[] = {
      {4 * kMiB, 12, 16},          {8 * kMiB - 1, 12, 16},      {8 * kMiB, 12, 16},
      {16 * kMiB - 1, 12, 16},     {16 * kMiB, 12, 32},         {64 * kMiB - 1, 12, 64},
      {64 * kMiB, 16, 32},         {256 * kMiB - 1, 16, 32},    {256 * kMiB, 16, 32},
      {1024 * kMiB - 1, 16, 32},   {1024 * kMiB, 16, 64},       {2048 * kMiB - 1, 16, 64},
      {2048 * kMiB, 32, 32},       {2050 * kMiB, 32, 32},       {4209983, 32, 32},
      {4209984, 32, 64},  // the first with 65525 clusters of 64 sectors
      {4033 * kMiB, 32, 64},       {32768 * kMiB, 32, 64},
      // Odd sectors past whole MiB: the type is chosen from the real count.
      {4 * kMiB + 61, 0, 0, "bs="},     {4 * kMiB + 2047, 0, 0, "bs="},  {4 * kMiB + 1000, 0, 0, "bs=2048"},
      {32 * kMiB + 2047, 0, 0, "bs="},  {256 * kMiB + 2047, 0, 0, "bs=8192"},
  };
  struct Made {
    std::string img;
    fat_format_params_t p;
  };
  std::vector<Made> made;
  for (const SizeCase& c : cases) {
    std::string img = temp_path("sd_layout_" + std::to_string(c.sectors) + ".img");
    std::remove(img.c_str());
    made.push_back({img, {}});
  }
  auto r = fwh::run_bare(fwh::kAll, [&] {
    static UB buf[16 * 1024];
    for (std::size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(cases[i].sectors);
      g_fd = ::open(made[i].img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(g_fd, 0);
      ASSERT_EQ(::ftruncate(g_fd, static_cast<off_t>(cases[i].sectors) * 512), 0);
      fat_format_params_t& p = made[i].p;
      p.medium = FAT_MEDIUM_SD;
      ASSERT_EQ(sdprf_format_layout(cases[i].sectors, cases[i].options, &p), 0);
      if (cases[i].bits) {
        EXPECT_EQ(p.fat_bits, cases[i].bits);
        EXPECT_EQ(p.sectors_per_cluster, cases[i].spc);
      }
      EXPECT_EQ(sdprf_format_write(&p, buf, write_to_image), 0);
      ::close(g_fd);
    }
    // Options without a type: every card size around the type boundaries
    // of the size rule gets a layout its readers take as meant.
    for (UW mib : {4u, 31u, 32u, 255u, 256u}) {
      for (const char* options : {"bs=", "bs=2048"}) {
        for (UW total = mib * kMiB; total < (mib + 1) * kMiB; ++total) {
          fat_format_params_t q{};
          q.medium = FAT_MEDIUM_SD;
          EXPECT_EQ(sdprf_format_layout(total, options, &q), 0) << total << " sectors \"" << options << "\"";
        }
      }
    }
    fwh::drain_log();
    // A card too small for any layout is refused without a write.
    g_calls = 0;
    fat_format_params_t p{};
    EXPECT_EQ(sdprf_format_layout(64, "", &p), -1);
    EXPECT_EQ(g_calls, 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (std::size_t i = 0; i < made.size(); ++i) {
    const fat_format_params_t& p = made[i].p;
    SCOPED_TRACE(std::to_string(cases[i].sectors) + " sectors \"" + cases[i].options + "\", FAT" + std::to_string(p.fat_bits));
    // The partition as a sparse file of its own.
    std::string part = made[i].img + ".part";
    UW meta = p.reserved + 2 * p.sectors_per_fat + p.root_entries * 32 / 512 + p.sectors_per_cluster;
    int st = -1;
    std::string out = run("rm -f " + part + " && truncate -s " + std::to_string(std::uint64_t{p.sectors} * 512) + " " +
                              part + " && dd if=" + made[i].img + " of=" + part + " bs=512 skip=" +
                              std::to_string(p.first_sector) + " count=" + std::to_string(meta) +
                              " conv=notrunc,sparse status=none",
                          &st);
    ASSERT_EQ(st, 0) << out;
    std::string fsck = run("fsck.fat -n " + part, &st);
    EXPECT_EQ(st, 0) << fsck;
    std::string info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + part + " ::", &st);
    EXPECT_EQ(st, 0) << info;
    EXPECT_NE(info.find("disk type=\"FAT" + std::to_string(p.fat_bits)), std::string::npos) << info;
    EXPECT_NE(info.find("cluster size: " + std::to_string(p.sectors_per_cluster) + " sectors"), std::string::npos)
        << info;
    std::remove(part.c_str());
    std::remove(made[i].img.c_str());
  }
}

TEST(FatFormat, InconsistentParametersAreRefusedBeforeAnyWrite) {
  auto r = fwh::run_bare(fwh::kAll, [&] {
    INT sel = 0;
    fat_format_params_t p = layout(200 * 2048, 200, "FAT16", &sel);
    ASSERT_EQ(sel, 0);
    UB sec[512];
    fat_build_boot_sector(&p, sec);
    struct Bad {
      const char* what;
      void (*spoil)(fat_format_params_t&);
    };
    const Bad bad[] = {
        {"FAT32 bits on a FAT16 cluster count", [](fat_format_params_t& q) { q.fat_bits = 32; }},
        {"FAT too small", [](fat_format_params_t& q) { q.sectors_per_fat = 3; }},
        {"cluster size not a power of two", [](fat_format_params_t& q) { q.sectors_per_cluster = 3; }},
        {"FAT12 bits on a FAT16 cluster count", [](fat_format_params_t& q) { q.fat_bits = 12; }},
    };
    for (const Bad& b : bad) {
      fat_format_params_t q = p;
      b.spoil(q);
      g_calls = 0;
      EXPECT_EQ(fat_write_boot_sectors(&q, write_to_image), -1) << b.what;
      EXPECT_EQ(fat_create_fat(&q, sec, write_to_image), -1) << b.what;
      EXPECT_EQ(g_calls, 0) << b.what;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(FatFormat, DetectsTypesAndServesTheKitHooks) {
  require_tool("mkfs.fat");
  auto fat12 = make_volume(4, 12);
  auto fat16 = make_volume(32, 16);
  auto fat32 = make_volume(64, 32);
  // The same FAT32 boot sector with 4 KiB clusters: fewer than 65525 of them.
  std::vector<std::uint8_t> small32(fat32.begin(), fat32.begin() + 512);
  small32[13] = 8;
  std::vector<std::uint8_t> garbage(512, 0x5a);
  garbage[510] = 0x55;
  garbage[511] = 0xaa;
  auto r = fwh::run_bare(fwh::kAll, [&] {
    EXPECT_EQ(fat_detect_type(fat12.data()), 1);
    EXPECT_EQ(fat_detect_type(fat16.data()), 6);
    EXPECT_EQ(fat_detect_type(fat32.data()), 11);
    EXPECT_EQ(fat_detect_type(small32.data()), 11);
    EXPECT_EQ(fat_detect_type(garbage.data()), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;

  // FAT32 free count and cluster zeroing on a card in use.
  ram_card() = RamCard{};
  ram_card().image = fat32;
  const std::vector<std::uint8_t> data(3 * 4096 + 100, 0xa7);
  r = fwh::run_bare(fwh::kAll, [&] {
    start_storage_on_ram_card();
    ff_file_t* f = ff_fopen("d:\\z.bin", "w");
    ASSERT_NE(f, nullptr);
    ff_fwrite(data.data(), 1, data.size(), f);
    ff_fclose(f);
    ff_dev_info_t dev{};
    ASSERT_EQ(ff_getdev('D', &dev), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(fat32_count_free(3, 0)), dev.free_clusters);
    EXPECT_EQ(static_cast<std::uint64_t>(fat32_count_free(3, 7)), dev.free_clusters);
    EXPECT_EQ(scardmgr_get_free_space(3), static_cast<INT>(dev.free_clusters));

    // The file's first cluster from its directory entry in the root.
    FF_DTA dta;
    ASSERT_EQ(ff_findfirst("d:\\z.bin", 127, &dta), 0);
    const auto& img = ram_card().image;
    UW reserved = stg_get32(img.data() + 14) & 0xffff;
    UW fatsz = stg_get32(img.data() + 36);
    UW spc = img[13];
    UW root = reserved + 2 * fatsz;  // cluster 2
    UW first = 0;
    for (UW off = root * 512; off < (root + spc) * 512; off += 32) {
      if (std::memcmp(&img[off], "Z       BIN", 11) == 0)
        first = (stg_get32(&img[off + 20]) & 0xffff) << 16 | (stg_get32(&img[off + 26]) & 0xffff);
    }
    ASSERT_GE(first, 2u);
    UW clusters = static_cast<UW>((data.size() + spc * 512 - 1) / (spc * 512));
    std::uint64_t before = ram_card().raw_writes;
    EXPECT_EQ(fat_zero_clusters(3, first, clusters), 0);
    EXPECT_GT(ram_card().raw_writes, before);
    const std::size_t at = static_cast<std::size_t>(root + (first - 2) * spc) * 512;
    EXPECT_TRUE(std::all_of(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at + data.size()),
                            [](std::uint8_t b) { return b == 0; }));
    // A cluster outside the volume is never written.
    before = ram_card().raw_writes;
    EXPECT_EQ(fat_zero_clusters(3, 0x0ffffff0u, 1), -1);
    EXPECT_EQ(ram_card().raw_writes, before);
    EXPECT_EQ(fat32_count_free(4, 0), -2);  // no FAT32 medium in slot 4
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}
