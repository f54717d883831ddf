// Sector media: the firmware and storage partitions laid out on an SD card,
// and the partition operations on the card model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "nand_util.h"
#include "sd_util.h"
#include "storage/ff.h"
#include "storage/media_part.h"
#include "storage/scardmgr.h"
#include "storage/sdsm.h"

using namespace sdtest;

TEST(SdSectorMedia, CardsAreLaidOutOrRefusedBySize) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    bool fits;
  };
  const Case cases[] = {{"64mib", 64 * kMiB, true}, {"4gib", 4096 * kMiB, true}, {"24mib", 24 * kMiB, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.name, c.bytes);
    auto r = boot("", [&] {
      ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
      EXPECT_EQ(sm_dev_init(-1), -1);
      EXPECT_EQ(sm_dev_init(5), -1);
      int rc = sm_dev_init(SCM_SLOT_SD);
      const UW total = static_cast<UW>(c.bytes / 512);
      if (!c.fits) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(sm_part_is_init(MP_STG), 0);
        EXPECT_NE(console().find("Secotr-Media initial failure: 3"), std::string::npos);
        return;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(sm_part_is_init(MP_BST), 1);
      EXPECT_EQ(sm_part_get_sectors(SM_WHOLE_CARD), total);
      EXPECT_EQ(sm_part_get_range(SM_WHOLE_CARD), nullptr);
      const sm_layout_t* l = sm_layout_get();
      EXPECT_EQ(l->slot, static_cast<UW>(SCM_SLOT_SD));
      EXPECT_EQ(l->sector_size, 512u);
      EXPECT_EQ(l->sectors, total);
      const sm_range_t want[MP_COUNT] = {
          {0, 4},         {4, 512},     {516, 512},   {0, 0},           {1028, 12288},
          {0, 0},         {0, 0},       {13316, 10240}, {23556, 4096},  {27652, 10240},
          {57344, total - 1536 - 57344}, {total - 1536, 1024}, {total - 512, 512}, {40960, 10240},
      };
      for (int p = 0; p < MP_COUNT; ++p) {
        EXPECT_EQ(l->part[p].first, want[p].first) << p;
        EXPECT_EQ(l->part[p].count, want[p].count) << p;
        EXPECT_EQ(sm_part_get_sectors(p), want[p].count) << p;
      }
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(SdSectorMedia, PartitionOperationsStayInsideTheirPartition) {
  Image img("ops", 64 * kMiB);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    ASSERT_EQ(sm_dev_init(SCM_SLOT_SD), 0);
    const media_part_ops_t& ops = sm_part_ops;
    EXPECT_EQ(ops.is_init(MP_CAL), 1);
    EXPECT_EQ(ops.init(MP_CAL, 0), 0);
    const sm_range_t cal = *sm_part_get_range(MP_CAL);
    DramWindow w;
    ASSERT_TRUE(w.ok());
    auto data = pattern(2 * 512, 31);
    std::memcpy(w.at(0), data.data(), 512);
    // The last sector of a partition is the last that can be written.
    ASSERT_EQ(ops.write(MP_CAL, w.at(0), cal.count - 1, 1), 0);
    EXPECT_EQ(img.read(std::uint64_t{cal.first + cal.count - 1} * 512, 512),
              std::vector<UB>(data.begin(), data.begin() + 512));
    std::memset(w.at(4096), 0, 512);
    ASSERT_EQ(ops.read(MP_CAL, w.at(4096), cal.count - 1, 1), 0);
    EXPECT_EQ(std::memcmp(w.at(4096), data.data(), 512), 0);
    EXPECT_EQ(ops.read(MP_CAL, w.at(4096), cal.count, 1), -1);
    EXPECT_EQ(ops.read(MP_CAL, w.at(4096), cal.count - 1, 2), -1);
    EXPECT_EQ(ops.write(MP_CAL, w.at(0), cal.count, 1), -1);
    EXPECT_EQ(ops.read(MP_COUNT, w.at(4096), 0, 1), -1);

    // Erase writes the whole partition with zeros.
    const sm_range_t prf = *sm_part_get_range(MP_PRF);
    img.write(std::uint64_t{prf.first} * 512, pattern(prf.count * 512, 2));
    img.write(std::uint64_t{prf.first + prf.count} * 512, data);
    ASSERT_EQ(ops.erase(MP_PRF, 0), 0);
    EXPECT_EQ(img.read(std::uint64_t{prf.first} * 512, prf.count * 512), std::vector<UB>(prf.count * 512, 0));
    // The neighbour keeps its bytes.
    EXPECT_EQ(img.read(std::uint64_t{prf.first + prf.count} * 512, 1024), data);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(SdSectorMedia, TransferCopiesMoveEveryByteWhateverTheAlignment) {
  struct Case {
    UW len;
    unsigned dst_off, src_off;
  };
  const Case cases[] = {{512, 0, 0}, {512, 2, 0}, {512, 1, 0}, {64, 0, 3}, {100, 1, 2}, {1, 0, 0}, {32, 3, 1}, {0, 0, 0}};
  for (const Case& c : cases) {
    auto src = pattern(c.len + 8, c.len + c.src_off);
    std::vector<UB> in(c.len + 8, 0xee), out(c.len + 8, 0xee);
    xfer_copy_in(in.data() + c.dst_off, src.data() + c.src_off, c.len);
    xfer_copy_out(out.data() + c.dst_off, src.data() + c.src_off, c.len);
    for (const auto* v : {&in, &out}) {
      EXPECT_TRUE(std::equal(src.begin() + c.src_off, src.begin() + c.src_off + c.len, v->begin() + c.dst_off))
          << c.len << " " << c.dst_off << " " << c.src_off;
      // Nothing beyond the copy.
      EXPECT_EQ((*v)[c.dst_off + c.len], 0xee);
      if (c.dst_off) {
        EXPECT_EQ((*v)[c.dst_off - 1], 0xee);
      }
    }
  }
}

// When the card is the sector-media card, drive D is the card's storage
// partition stg: every transfer is moved by its first sector and none may
// leave it; the FAT volume that a format builds there is clean and ends
// inside stg, and the sectors before stg keep their bytes.
TEST(SdSectorMedia, DriveDOfTheSectorMediaCardLivesInItsStoragePartition) {
  tsup::require_tool("fsck.fat");
  tsup::require_tool("minfo");
  Image img("sm_drive_d", 64 * kMiB);
  const auto data = pattern(512, 41);
  sm_range_t stg{};
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    ASSERT_EQ(sm_dev_init(SCM_SLOT_SD), 0);
    nandtest::sector_media_slot(SCM_SLOT_SD);
    stg = *sm_part_get_range(MP_STG);
    const sd_drive_ops_t* ops = sd_drive_get_ops(0);
    ASSERT_NE(ops, nullptr);
    DramWindow w;
    ASSERT_TRUE(w.ok());
    std::memcpy(w.at(0), data.data(), 512);
    ASSERT_EQ(ops->raw_write(w.at(0), 0, 1), 0);
    EXPECT_EQ(img.read(std::uint64_t{stg.first} * 512, 512), data);
    ASSERT_EQ(ops->raw_write(w.at(0), stg.count - 1, 1), 0);
    EXPECT_EQ(img.read(std::uint64_t{stg.first + stg.count - 1} * 512, 512), data);
    EXPECT_EQ(ops->raw_read(w.at(4096), stg.count - 1, 2), -1);
    EXPECT_EQ(ops->raw_write(w.at(0), stg.count, 1), -1);
    EXPECT_EQ(ops->locked_write(w.at(0), stg.count - 1, 2), -1);
    EXPECT_NE(console().find("Slot 3 of SM partition 10 cross boundary"), std::string::npos);
    blkdrv_disk_info info{};
    ASSERT_EQ(ops->kit.get_info(1, &info), 0);
    EXPECT_EQ(info.total_sectors, stg.count);
    // A format of drive D builds its volume inside stg.
    ASSERT_EQ(ff_format('d', ""), 0) << console();
    nandtest::sector_media_slot(-1);
  });
  nandtest::sector_media_slot(-1);
  ASSERT_TRUE(r.body_finished) << r.detail;
  // Nothing before stg was written: its first sectors are bst, ptb, bld...
  EXPECT_EQ(img.read(0, 64 * 1024), std::vector<UB>(64 * 1024, 0));
  const auto mbr = img.read(std::uint64_t{stg.first} * 512, 512);
  ASSERT_EQ(mbr[510], 0x55);
  const std::uint64_t start = mbr[454] | mbr[455] << 8 | mbr[456] << 16 | static_cast<std::uint64_t>(mbr[457]) << 24;
  const std::uint64_t at = (stg.first + start) * 512;
  std::string out;
  EXPECT_EQ(tsup::fsck(img.path(), &out, at), 0) << out;
  const std::string vol = tsup::temp_path("sm_drive_d.vol");
  ASSERT_TRUE(tsup::copy_file(img.path(), vol, at));
  int st = -1;
  out = tsup::mtools("minfo ::", vol, &st);
  EXPECT_EQ(st, 0) << out;
  // The volume ends inside stg: its sector count (16-bit or 32-bit field).
  const auto boot = img.read(at, 512);
  std::uint64_t sectors = boot[19] | boot[20] << 8;
  if (sectors == 0) sectors = boot[32] | boot[33] << 8 | boot[34] << 16 | static_cast<std::uint64_t>(boot[35]) << 24;
  EXPECT_LE(start + sectors, stg.count);
  std::remove(vol.c_str());
}

// A card laid out as sector media in one run is not in the next: each start
// finds nothing laid out (an object store would otherwise take a card that
// is not there).
TEST(SdSectorMedia, ANewStartHasNoLayoutOfAnEarlierRun) {
  Image img("sm_earlier", 64 * kMiB);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    ASSERT_EQ(sm_dev_init(SCM_SLOT_SD), 0);
    EXPECT_EQ(sm_part_is_init(MP_PRF), 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  r = boot("", [&] {
    EXPECT_EQ(sm_part_is_init(MP_PRF), 0);
    EXPECT_EQ(sm_layout_get()->sectors, 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}
