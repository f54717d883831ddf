// Block transfers through the SD block driver, the card layer and the host
// on the card models: the bytes on the card image are the bytes written,
// across 512 KiB DMA windows and from buffers the DMA cannot reach; drive D
// as the FAT kit's drive, checked with the PC tools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sd_util.h"
#include "soc/bus.h"
#include "storage/fat_format.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/sdprf.h"
#include "storage/sdsm.h"
#include "storage_util.h"
#include "sys/clk.h"

using namespace sdtest;

namespace {

enum class Path { Raw, Kit };

struct IoCase {
  const char* name;
  Path path;
  long offset;     // buffer start relative to a 512 KiB boundary of DRAM
  bool in_dram;    // false: a buffer in host memory
  UW sector;
  UW count;
};

int write_sectors(Path p, const UB* buf, UW sector, UW count) {
  const sd_drive_ops_t* ops = sd_drive_get_ops(0);
  if (p == Path::Raw) return ops->raw_write(buf, sector, count);
  UW done = 0;
  int r = ops->kit.pwrite(sdprf_disk(0), buf, sector, count, &done);
  EXPECT_EQ(done, r == 0 ? count : done);
  return r;
}

int read_sectors(Path p, UB* buf, UW sector, UW count) {
  const sd_drive_ops_t* ops = sd_drive_get_ops(0);
  if (p == Path::Raw) return ops->raw_read(buf, sector, count);
  UW done = 0;
  int r = ops->kit.pread(sdprf_disk(0), buf, sector, count, &done);
  EXPECT_EQ(done, r == 0 ? count : done);
  return r;
}

const IoCase kIoCases[] = {
    {"raw_inside_a_window", Path::Raw, 4096, true, 100, 64},
    {"raw_run_split_at_the_boundary", Path::Raw, -1024, true, 300, 8},
    {"raw_sector_across_the_boundary", Path::Raw, -700, true, 500, 4},
    {"raw_odd_buffer_across", Path::Raw, -1001, true, 700, 5},
    {"raw_single_across", Path::Raw, -100, true, 900, 1},
    {"raw_host_memory", Path::Raw, 0, false, 1100, 40},
    {"kit_third_sector_across", Path::Kit, -1224, true, 3500, 4},
    {"kit_last_sector_alone", Path::Kit, -1024, true, 1300, 3},
    {"kit_single_across", Path::Kit, -100, true, 1500, 1},
    {"kit_single_aligned", Path::Kit, 512, true, 1501, 1},
    {"kit_long_across", Path::Kit, -70000, true, 2000, 300},
    {"kit_odd_buffer", Path::Kit, -2047, true, 2600, 9},
    {"kit_host_memory", Path::Kit, 0, false, 3000, 33},
};

void run_io_cases(board::CardKind kind, const char* tag) {
  SCOPED_TRACE(tag);
  Image img(tag, 64 * kMiB);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), kind)) << console();
    DramWindow w, w2;
    ASSERT_TRUE(w.ok() && w2.ok());
    unsigned seed = 1;
    for (const IoCase& c : kIoCases) {
      SCOPED_TRACE(c.name);
      std::size_t len = static_cast<std::size_t>(c.count) * 512;
      auto data = pattern(len, seed++);
      std::vector<UB> host_buf(len + 1), host_back(len + 1);
      UB* src = c.in_dram ? w.at(c.offset) : host_buf.data() + 1;
      UB* back = c.in_dram ? w2.at(c.offset) : host_back.data() + 1;
      std::memcpy(src, data.data(), len);
      std::memset(back, 0, len);
      ASSERT_EQ(write_sectors(c.path, src, c.sector, c.count), 0);
      EXPECT_EQ(img.read(std::uint64_t{c.sector} * 512, len), data);
      ASSERT_EQ(read_sectors(c.path, back, c.sector, c.count), 0);
      EXPECT_EQ(std::memcmp(back, data.data(), len), 0);
      // Neighbours untouched.
      EXPECT_EQ(img.read(std::uint64_t{c.sector + c.count} * 512, 512), std::vector<UB>(512, 0));
    }
    // Statistics of a drive: bytes, time and the size histogram.
    const sd_drive_ops_t* ops = sd_drive_get_ops(0);
    ASSERT_EQ(ops->stat_enable(1), 0);
    ASSERT_EQ(read_sectors(Path::Raw, w.at(0), 10, 5), 0);
    ASSERT_EQ(write_sectors(Path::Kit, w.at(0), 4000, 1), 0);
    sdprf_stat_t st{};
    ASSERT_EQ(ops->stat_get(reinterpret_cast<VP_INT>(&st)), 0);
    EXPECT_EQ(st.on, 1);
    EXPECT_EQ(st.bytes_read, 5u * 512);
    EXPECT_EQ(st.bytes_written, 512u);
    EXPECT_EQ(st.read_hist[3], 1u);
    EXPECT_EQ(st.write_hist[0], 1u);
    // No request was ever refused for its DMA window.
    EXPECT_EQ(console().find("crosses 512KB DMA boundary"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Writes data to a new file and reads it back whole.
void write_and_read_back(const char* path, const std::vector<UB>& data) {
  ff_file_t* f = ff_fopen(path, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ff_fwrite(data.data(), 1, static_cast<std::uint32_t>(data.size()), f), data.size());
  EXPECT_EQ(ff_fclose(f), 0);
  f = ff_fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::vector<UB> back(data.size());
  EXPECT_EQ(ff_fread(back.data(), 1, static_cast<std::uint32_t>(back.size()), f), back.size());
  EXPECT_EQ(ff_fclose(f), 0);
  EXPECT_EQ(back, data);
}

}  // namespace

TEST(SdIo, BlockTransfersMatchTheImageAcrossWindowsAndUnalignedBuffers) {
  run_io_cases(board::CardKind::Sdhc, "sdhc");
  run_io_cases(board::CardKind::Sdsc, "sdsc");
}

TEST(SdIo, HostRefusesWindowCrossingRequestsBouncesOddBuffersAndDividesTheClock) {
  Image img("host", 64 * kMiB);
  auto data = pattern(1024, 77);
  img.write(40 * 512, data);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    DramWindow w;
    ASSERT_TRUE(w.ok());
    // 64 KiB starting 4 KiB below a window's end.
    EXPECT_EQ(sdmmc_read_multiple(host(), card(0), 40, 128, w.at(-4096)), SDMMC_ERR_INVALID);
    EXPECT_NE(console().find("WARNING: sdvlt_request() crosses 512KB DMA boundary!"), std::string::npos);
    EXPECT_TRUE(logged(SCM_SLOT_SD, "Invalid command/argument in SD I/O."));
    // A read to an odd address arrives intact through the bounce area.
    UB* odd = w.at(1);
    ASSERT_EQ(sdmmc_read_single(host(), card(0), 40, odd), 0);
    EXPECT_EQ(std::memcmp(odd, data.data(), 512), 0);
    ASSERT_EQ(sdmmc_read_multiple(host(), card(0), 40, 2, w.at(3)), 0);
    EXPECT_EQ(std::memcmp(w.at(3), data.data(), 1024), 0);

    // The card's last two blocks in one CMD18: OUT_OF_RANGE after the auto
    // CMD12 is no error.
    UW last = static_cast<UW>(card(0)->capacity / 512);
    EXPECT_EQ(sdmmc_read_multiple(host(), card(0), last - 2, 2, w.at(0)), 0);
    EXPECT_EQ(card(0)->status & SD_ST_OUT_OF_RANGE, 0u);
    EXPECT_EQ(sdmmc_read_multiple(host(), card(0), last - 1, 2, w.at(0)), -200);
    EXPECT_EQ(sdmmc_read_single(host(), card(0), 40, w.at(0)), 0);
    // The geometry the kit sees of a 64 MiB card.
    blkdrv_disk_info info{};
    ASSERT_EQ(sd_drive_get_ops(0)->kit.get_info(sdprf_disk(0), &info), 0);
    EXPECT_EQ(info.total_sectors, 131072u);
    EXPECT_EQ(info.heads, 8);
    EXPECT_EQ(info.sectors_per_track, 32);
    EXPECT_EQ(info.cylinders, 512);
    EXPECT_EQ(info.bytes_per_sector, 512);
    EXPECT_EQ(info.media_attr, 8u);
    EXPECT_EQ(sd_drive_get_ops(0)->kit.get_info(0, &info), -1);

    // Clock dividers from the base clock.
    UW base = rct_get_sd_clk();
    struct Clk {
      UW khz;
      UW divider;
    };
    for (Clk c : {Clk{400, 64}, Clk{25000, 1}, Clk{50000, 0}, Clk{100, 128}, Clk{12500, 2}}) {
      sdmmc_ios_t ios{c.khz, 0, 23, SDMMC_POWER_ON};
      host()->ops.set_ios(host(), &ios, card(0));
      UW expect = c.divider ? base / (2 * c.divider) : base;
      EXPECT_EQ(host()->ios.actual_clock, expect) << c.khz;
      EXPECT_EQ(fwh::board().soc().sd_host().sd_clock_hz(), expect) << c.khz;
    }
    // The next request puts the card's own clock back.
    host()->io_owner = 0;
    ASSERT_EQ(sdmmc_read_single(host(), card(0), 40, w.at(0)), 0);
    EXPECT_EQ(host()->ios.actual_clock, base / 2);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

namespace {

struct FatCase {
  const char* name;
  board::CardKind kind;
  std::uint64_t bytes;
  const char* options;     // format options ("" lets the driver choose)
  bool by_kit;             // the FAT kit's format request, else the file API's
  const char* fat;         // minfo's FAT type line
  unsigned spc;
  unsigned heads;
  unsigned spt;
  unsigned boundary_unit;  // without options: the data area starts on a multiple of it
};

}  // namespace

TEST(SdIo, DriveDIsFormattedWrittenAndReadAsThePcToolsExpect) {
  stgtest::require_tool("sfdisk");
  stgtest::require_tool("fsck.fat");
  stgtest::require_tool("minfo");
  stgtest::require_tool("mcopy");
  const FatCase cases[] = {
      {"fat12_31mib", board::CardKind::Sdhc, 31 * kMiB, "", false, "FAT12", 32, 4, 32, 32},
      {"fat16_sd1x_200mib", board::CardKind::Sdsc, 200 * kMiB, "", false, "FAT16", 32, 16, 32, 64},
      {"fat32_8gib", board::CardKind::Sdhc, 8192 * kMiB, "", false, "FAT32", 64, 255, 63, 8192},
      // 32 KiB clusters: 64-sector ones would leave fewer than 65525.
      {"fat32_2050mib", board::CardKind::Sdhc, 2050 * kMiB, "", false, "FAT32", 32, 128, 63, 8192},
      // With options the partition starts one track in.
      {"fat32_options_by_the_kit", board::CardKind::Sdhc, 8192 * kMiB, "FAT32", true, "FAT32", 16, 128, 63, 0},
      {"fat16_options", board::CardKind::Sdhc, 200 * kMiB, "FAT16,spc=16", false, "FAT16", 16, 16, 32, 0},
  };
  for (const FatCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.name, c.bytes);
    auto data = pattern(3 * 1000 * 1000 + 123, 5);
    auto r = boot("", [&] {
      ASSERT_TRUE(insert_and_wait(img.path(), c.kind)) << console();
      if (c.by_kit) {
        ASSERT_EQ(fat_format_by_kit('D', c.options), 0) << console();
      } else {
        ASSERT_EQ(ff_format('D', c.options), 0) << console();
      }
      ff_set_own_task_mode(FF_MODE_8BIT);
      ASSERT_EQ(ff_mkdir("D:\\DCIM"), 0);
      ASSERT_NO_FATAL_FAILURE(write_and_read_back("D:\\DCIM\\CLIP0001.MP4", data));
      scardmgr_status_t st{};
      ASSERT_EQ(scardmgr_get_status(SCM_SLOT_SD, &st), 0);
      EXPECT_GT(st.part_type, 0);
      fwh::drain_log();
    });
    ASSERT_TRUE(r.body_finished) << r.detail;

    int status = -1;
    std::string dump = stgtest::run("sfdisk -d " + img.path(), &status);
    ASSERT_EQ(status, 0) << dump;
    std::size_t at = dump.find("start=");
    ASSERT_NE(at, std::string::npos) << dump;
    unsigned long start = std::stoul(dump.substr(at + 6));
    // The data area begins on a boundary unit; FAT32 begins the partition on one.
    std::vector<UB> bs = img.read(std::uint64_t{start} * 512, 512);
    ASSERT_EQ(bs.size(), 512u);
    UW reserved = bs[14] | bs[15] << 8;
    UW fat_size = bs[22] | bs[23] << 8;
    if (fat_size == 0) fat_size = stgtest::stg_get32(bs.data() + 36);
    UW root = (bs[17] | bs[18] << 8) * 32u / 512u;
    if (c.boundary_unit == 0) {
      EXPECT_EQ(start, c.spt) << dump;
    } else {
      EXPECT_EQ((start + reserved + bs[16] * fat_size + root) % c.boundary_unit, 0u) << dump;
      if (std::string(c.fat) == "FAT32") {
        EXPECT_EQ(start, c.boundary_unit) << dump;
      }
    }
    std::string part = img.path() + ".part";
    // The partition as a file of its own, holes kept.
    ASSERT_TRUE(tsup::copy_file(img.path(), part, std::uint64_t{start} * 512));
    std::string fsck = stgtest::run("fsck.fat -n " + part, &status);
    EXPECT_EQ(status, 0) << fsck;
    std::string info = stgtest::run("MTOOLS_SKIP_CHECK=1 minfo -i " + part + " ::", &status);
    EXPECT_NE(info.find(std::string("disk type=\"") + c.fat), std::string::npos) << info;
    EXPECT_NE(info.find("cluster size: " + std::to_string(c.spc) + " sectors"), std::string::npos) << info;
    EXPECT_NE(info.find("heads: " + std::to_string(c.heads) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("sectors per track: " + std::to_string(c.spt) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("hidden sectors: " + std::to_string(start)), std::string::npos) << info;
    std::string out = img.path() + ".out";
    stgtest::run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + part + " ::/DCIM/CLIP0001.MP4 " + out, &status);
    EXPECT_EQ(stgtest::read_file(out), data);
    std::remove(out.c_str());
    std::remove(part.c_str());
  }
}

TEST(SdIo, VolumeMadeOnAPcIsReadExactly) {
  stgtest::require_tool("sfdisk");
  stgtest::require_tool("mkfs.fat");
  stgtest::require_tool("mcopy");
  // FAT16 in a partition of type 6 and of type 0x0e (FAT16 addressed by LBA).
  for (const char* type : {"6", "e"}) {
    SCOPED_TRACE(std::string("partition type ") + type);
    Image img(std::string("pc_") + type, 64 * kMiB);
    auto data = pattern(2 * 1000 * 1000 + 7, 11);
    std::string src = img.path() + ".src";
    ASSERT_TRUE(stgtest::write_file(src, data));
    int st = -1;
    std::string out = stgtest::run("echo 'start=2048, type=" + std::string(type) + "' | sfdisk -q " + img.path(), &st);
    ASSERT_EQ(st, 0) << out;
    out = stgtest::run("mkfs.fat -F 16 --offset 2048 " + img.path() + " " + std::to_string((64 * kMiB - 2048 * 512) / 1024),
                       &st);
    ASSERT_EQ(st, 0) << out;
    out = stgtest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + img.path() + "@@1048576 " + src + " ::/BIG.BIN", &st);
    ASSERT_EQ(st, 0) << out;
    std::remove(src.c_str());
    auto r = boot("", [&] {
      ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
      EXPECT_EQ(card(0)->part_type, std::stoi(type, nullptr, 16));
      ff_set_own_task_mode(FF_MODE_8BIT);
      ff_file_t* f = ff_fopen("D:\\BIG.BIN", "r");
      ASSERT_NE(f, nullptr) << console();
      std::vector<UB> back(data.size() + 100);
      EXPECT_EQ(ff_fread(back.data(), 1, static_cast<std::uint32_t>(back.size()), f), data.size());
      back.resize(data.size());
      EXPECT_EQ(back, data);
      EXPECT_EQ(ff_fclose(f), 0);
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(SdIo, InsertingAFat32CardWritesNothing) {
  stgtest::require_tool("mkfs.fat");
  stgtest::require_tool("mcopy");
  // A PC's FAT32 card whose FSInfo free count is stale (as after a PC that
  // did not update it): reading the card must leave every byte as it was.
  const std::string img = stgtest::fat_image("fsi_stale.img", 64, 32, "PCCARD");
  std::string src = img + ".src";
  ASSERT_TRUE(stgtest::write_file(src, pattern(100000, 3)));
  int st = -1;
  std::string out = stgtest::mtools("mcopy " + src + " ::/A.BIN", img, &st);
  ASSERT_EQ(st, 0) << out;
  std::remove(src.c_str());
  std::vector<UB> before = stgtest::read_file(img);
  ASSERT_GE(before.size(), 1024u);
  UW fsi = before[48] | before[49] << 8;
  ASSERT_EQ(stgtest::stg_get32(before.data() + fsi * 512), 0x41615252u);
  const UW stale = 12345;
  std::memcpy(before.data() + fsi * 512 + 488, &stale, 4);
  ASSERT_TRUE(stgtest::write_file(img, before));
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img, board::CardKind::Sdhc)) << console();
    ff_set_own_task_mode(FF_MODE_8BIT);
    ff_file_t* f = ff_fopen("D:\\A.BIN", "r");
    ASSERT_NE(f, nullptr) << console();
    EXPECT_EQ(ff_fclose(f), 0);
    ff_dev_info_t dev{};
    EXPECT_EQ(ff_getdev('D', &dev), 0);
    dly_tsk(3000);  // the flusher's idle time passes
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(stgtest::read_file(img) == before) << "the card changed";
  std::remove(img.c_str());
}

TEST(SdIo, FsinfoWritesStayInRamUntilFlushedBackOnce) {
  Image img("fsinfo", 8192 * kMiB);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    ASSERT_EQ(ff_format('D', ""), 0) << console();
    ASSERT_EQ(card(0)->part_type, 11);
    const sd_drive_ops_t* ops = sd_drive_get_ops(0);
    UB boot_sector[512];
    ASSERT_EQ(ops->boot_sector(boot_sector), 0);
    UW fsi = stgtest::stg_get32(boot_sector + 28) + 1;
    const std::vector<UB> on_card = img.read(std::uint64_t{fsi} * 512, 512);
    ASSERT_EQ(stgtest::stg_get32(on_card.data()), 0x41615252u);

    ASSERT_EQ(ops->fsi_cache_set(1), 0);
    EXPECT_EQ(ops->fsi_enabled(), 1);
    DramWindow w;
    ASSERT_TRUE(w.ok());
    UB* s = w.at(0);
    for (UW i = 0; i < 100; ++i) {
      std::memcpy(s, on_card.data(), 512);
      UW free_count = 1000 + i;
      std::memcpy(s + 488, &free_count, 4);
      UW done = 0;
      ASSERT_EQ(ops->kit.pwrite(sdprf_disk(0), s, fsi, 1, &done), 0);
      EXPECT_EQ(done, 1u);
    }
    // Nothing reached the card; reads and the free count come from RAM.
    EXPECT_EQ(img.read(std::uint64_t{fsi} * 512, 512), on_card);
    EXPECT_EQ(ops->fsi_free_clusters(), 1099);
    UB* rd = w.at(4096);
    UW done = 0;
    ASSERT_EQ(ops->kit.pread(sdprf_disk(0), rd, fsi, 1, &done), 0);
    EXPECT_EQ(stgtest::stg_get32(rd + 488), 1099u);
    // Switching the cache off writes the sector back through the flusher.
    ASSERT_EQ(ops->fsi_cache_set(0), 0);
    dly_tsk(100);
    EXPECT_EQ(stgtest::stg_get32(img.read(std::uint64_t{fsi} * 512, 512).data() + 488), 1099u);

    // With the cache on again, an idle drive is written back by the flusher
    // between one and two seconds after the last transfer.
    ASSERT_EQ(ops->fsi_cache_set(1), 0);
    UW free_count = 4242;
    std::memcpy(s + 488, &free_count, 4);
    ASSERT_EQ(ops->kit.pwrite(sdprf_disk(0), s, fsi, 1, &done), 0);
    dly_tsk(900);
    EXPECT_EQ(stgtest::stg_get32(img.read(std::uint64_t{fsi} * 512, 512).data() + 488), 1099u);
    dly_tsk(1200);
    EXPECT_EQ(stgtest::stg_get32(img.read(std::uint64_t{fsi} * 512, 512).data() + 488), 4242u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(SdIo, KitCacheSizesComeFromTheBootOptionWhenSound) {
  struct Case {
    const char* bootopt;
    const char* printed;
  };
  const Case cases[] = {
      {"sdprf2_cache=128,32,8,8", "sdprf2 - fat pages:128, dat pages:32, fat buf:8, data buf:8"},
      {"sdprf2_cache=0x20,16,2,4", "sdprf2 - fat pages:32, dat pages:16, fat buf:2, data buf:4"},
      {"sdprf2_cache=4,8,8,8", "sdprf2 - fat pages:64, dat pages:32, fat buf:4, data buf:8"},
      {"sdprf2_cache=64,32,4", "sdprf2 - fat pages:64, dat pages:32, fat buf:4, data buf:8"},
      {"sdprf2_cache=64,x,4,8", "sdprf2 - fat pages:64, dat pages:32, fat buf:4, data buf:8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootopt);
    Image img("cache", 64 * kMiB);
    auto data = pattern(300000, 4);
    auto r = boot(c.bootopt, [&] {
      EXPECT_NE(console().find(c.printed), std::string::npos);
      // The kit works with those sizes.
      ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
      ASSERT_EQ(ff_format('D', ""), 0);
      ff_set_own_task_mode(FF_MODE_8BIT);
      ASSERT_NO_FATAL_FAILURE(write_and_read_back("D:\\A.BIN", data));
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(SdIo, WriteProtectedCardIsReadOnlyForTheKitAndIsNotFormatted) {
  Image img("wp", 64 * kMiB);
  auto mark = pattern(512, 13);
  img.write(0, mark);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    fwh::board().cards().set_write_protect(true);
    blkdrv_disk_info info{};
    ASSERT_EQ(sd_drive_get_ops(0)->kit.get_info(sdprf_disk(0), &info), 0);
    EXPECT_EQ(info.media_attr, 9u);
    EXPECT_EQ(card(0)->wp, 1);
    EXPECT_EQ(sd1prf2_format_drive(""), -1);
    EXPECT_NE(console().find("pf_format failed"), std::string::npos);
    EXPECT_EQ(img.read(0, 512), mark);
    fwh::board().cards().set_write_protect(false);
    ASSERT_EQ(sd_drive_get_ops(0)->kit.get_info(sdprf_disk(0), &info), 0);
    EXPECT_EQ(info.media_attr, 8u);
    // Cutting the supply while a card is in keeps it: the voltage stays.
    UB pwr = readb(SDVLT_BASE + SD_PWR_CTL);
    sdmmc_ios_t ios{card(0)->clock, 0, 0, SDMMC_POWER_ON};
    host()->ops.set_ios(host(), &ios, card(0));
    EXPECT_EQ(readb(SDVLT_BASE + SD_PWR_CTL), pwr);
    EXPECT_TRUE(fwh::board().soc().sd_host().bus_powered());
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(SdIo, ARefusedFormatLeavesTheCardByteIdentical) {
  stgtest::require_tool("mkfs.fat");
  // A PC's FAT32 card with a file on it; each layout below is refused.
  const std::string img = stgtest::fat_image("refused_fmt.img", 64, 32, "PCCARD");
  const std::vector<UB> before = stgtest::read_file(img);
  ASSERT_EQ(before.size(), std::size_t{64} * kMiB);
  const char* const refused[] = {
      "FAT12",         // a type too small for the card
      "FAT16,spc=1",   // clusters too small for FAT16 to reach the end
      "FAT32,spc=64",  // a cluster size the card's size does not allow
      "bs=200000",     // a partition start past the end of the card
  };
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img, board::CardKind::Sdhc)) << console();
    for (const char* options : refused) {
      EXPECT_EQ(sdprf_format(0, sdprf_disk(0), options), -1) << options;
    }
    fwh::drain_log();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(stgtest::read_file(img) == before) << "a refused format reached the card";
  std::remove(img.c_str());
}

TEST(SdIo, AFreshFat32FormatWritesAnExactFsinfo) {
  stgtest::require_tool("fsck.fat");
  // Formatted with options (partition one track in) and without (the SD
  // rules' layout): FSInfo holds the free count and a next-free hint at once.
  struct Case {
    const char* options;
    std::uint64_t bytes;
  };
  const Case cases[] = {{"FAT32", 300 * kMiB}, {"", 2050 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("options \"") + c.options + "\"");
    Image img("fresh_fsi", c.bytes);
    UW start = 0, free_count = 0, next_free = 0, clusters = 0;
    auto r = boot("", [&] {
      ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
      ASSERT_EQ(ff_format('D', c.options), 0) << console();
      ASSERT_EQ(card(0)->part_type, 11);
      // Read straight after the format, before anything else could write it.
      start = stgtest::stg_get32(img.read(0x1c6, 4).data());
      const std::vector<UB> bs = img.read(std::uint64_t{start} * 512, 512);
      const UW reserved = bs[14] | bs[15] << 8;
      const UW total = stgtest::stg_get32(bs.data() + 32);
      clusters = (total - reserved - bs[16] * stgtest::stg_get32(bs.data() + 36)) / bs[13];
      const UW fsi = bs[48] | bs[49] << 8;
      for (UW at : {fsi, fsi + 6u}) {  // the sector and its backup
        const std::vector<UB> s = img.read((std::uint64_t{start} + at) * 512, 512);
        EXPECT_EQ(stgtest::stg_get32(s.data()), 0x41615252u);
        free_count = stgtest::stg_get32(s.data() + 488);
        next_free = stgtest::stg_get32(s.data() + 492);
        EXPECT_EQ(free_count, clusters - 1) << "sector " << at;  // all but the root's
        EXPECT_GE(next_free, 2u) << "sector " << at;
        EXPECT_LT(next_free, clusters + 2) << "sector " << at;
      }
      fwh::drain_log();
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    // fsck.fat agrees with the count (it would report a wrong summary).
    const std::string part = img.path() + ".part";
    ASSERT_TRUE(tsup::copy_file(img.path(), part, std::uint64_t{start} * 512));
    int status = -1;
    const std::string fsck = stgtest::run("fsck.fat -n -v " + part, &status);
    EXPECT_EQ(status, 0) << fsck;
    EXPECT_EQ(fsck.find("Free cluster summary"), std::string::npos) << fsck;
    EXPECT_NE(fsck.find("1/" + std::to_string(clusters) + " clusters"), std::string::npos) << fsck;
    std::remove(part.c_str());
  }
}
