// Firmware partition reads on the NAND: logical blocks are the partition's
// good blocks, pieces of pages go through the bounce page; the table checks
// of the ROM and DSP entries.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "fw_harness.h"
#include "nand_util.h"
#include "storage/fw_part.h"
#include "storage/nand.h"
#include "sys/ptb.h"
#include "test_support/pattern.h"

namespace {

using nandtest::chip;
using nandtest::with;

constexpr UW kBlock = 128 * 1024;

TEST(FwPart, ReadsTheDspPartitionAcrossABadBlock) {
  auto c = chip();
  c->set_bad(94);  // the DSP partition's second block
  const auto image = tsup::pattern(3 * kBlock, 9);
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(fwprog_nand_pair(MP_DSP), (fw_pair_t{93, 16}));
        // Logical blocks 0, 1, 2 of the partition on blocks 93, 95, 96.
        const UW phys[] = {93, 95, 96};
        for (UW k = 0; k < 3; ++k)
          ASSERT_EQ(nand_prog_pages(phys[k], 0, 64, image.data() + k * kBlock, NAND_AREA_MAIN_ECC), 0);
        const std::uint32_t base = fw_part_get_size(FW_PART_DSP);
        EXPECT_EQ(base, 93u * kBlock);
        struct Case {
          UW at, length;
        };
        // Within a page, across pages, across the bad block, whole pages
        // over two block boundaries.
        const Case cases[] = {{10, 20}, {2040, 100}, {kBlock - 100, 300}, {kBlock - 4096, 2 * kBlock}, {0, 3 * kBlock}};
        for (int scanned = 0; scanned < 2; ++scanned) {
          if (scanned) {
            ASSERT_EQ(fw_part_bb_scan(FW_PART_DSP), 0);
            EXPECT_EQ(fw_part_is_bad_block(FW_PART_DSP, 94), 1);
            EXPECT_EQ(fw_part_count_bad(FW_PART_DSP, 93, 108), 1);
          }
          for (const Case& k : cases) {
            std::vector<UB> got(k.length, 0);
            EXPECT_EQ(fw_part_read(got.data(), base + k.at, k.length), static_cast<int>(k.length)) << k.at;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + k.at)) << k.at << " scanned " << scanned;
          }
        }
        // Past the programmed blocks the pages read as erased.
        std::vector<UB> blank(100);
        EXPECT_EQ(fw_part_read(blank.data(), base + 3 * kBlock, 100), 100);
        EXPECT_EQ(blank, std::vector<UB>(100, 0xff));
        EXPECT_EQ(fw_part_read(nullptr, base, 10), -1);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Logical block k of the DSP partition (blocks 93-108) is its k-th good
// block: with 94, 95 and 97 bad, 94 -> 96, 95 -> 98, 96 -> 99 (a count of
// the bad blocks up to 96, stepped over once, would give 98 twice).
TEST(FwPart, LocateGivesTheKthGoodBlocksPage) {
  auto c = chip();
  for (UW b : {94u, 95u, 97u}) c->set_bad(b);
  auto r = fwh::boot(
      [&] {
        struct Case {
          int id;
          UW block, page;
          int want;
        };
        const Case cases[] = {
            {FW_PART_DSP, 93, 0, 93 * 64},       {FW_PART_DSP, 93, 63, 93 * 64 + 63}, {FW_PART_DSP, 94, 5, 96 * 64 + 5},
            {FW_PART_DSP, 95, 0, 98 * 64},       {FW_PART_DSP, 96, 1, 99 * 64 + 1},   {FW_PART_DSP, 105, 0, 108 * 64},
            {FW_PART_DSP, 106, 0, -1},           // past the partition's last good block
            {FW_PART_DSP, 109, 0, -1},           // past the partition
            {FW_PART_DSP, 92, 0, -1},            // before it
            {FW_PART_DSP, 93, 64, -1},           // no such page
            {FW_PART_ROM, 53, 2, 53 * 64 + 2},   {MP_BAK, 0, 0, -1},                  // an empty partition
            {9, 93, 0, -1},                      {-1, 93, 0, -1},
        };
        for (int scanned = 0; scanned < 2; ++scanned) {
          if (scanned) {
            ASSERT_EQ(fw_part_bb_scan(FW_PART_DSP), 0);
          }
          for (const Case& k : cases)
            EXPECT_EQ(fw_part_locate(k.id, k.block, k.page), k.want)
                << "id " << k.id << " block " << k.block << " page " << k.page << " scanned " << scanned;
        }
        // The reader takes the same blocks: logical block 96 is block 99.
        std::vector<UB> page(2048, 0x5a);
        ASSERT_EQ(nand_prog_pages(99, 0, 1, page.data(), NAND_AREA_MAIN_ECC), 0);
        std::vector<UB> got(2048);
        EXPECT_EQ(fw_part_read(got.data(), 96 * kBlock, 2048), 2048);
        EXPECT_EQ(got, page);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

std::array<std::uint8_t, ptb_t::kSize> g_table;
bool g_table_readable = true;
int stand_get(std::uint8_t* t) {
  if (!g_table_readable) return -7;
  std::memcpy(t, g_table.data(), g_table.size());
  return 0;
}
int stand_set(std::uint8_t*) { return -1; }

TEST(FwPart, CheckOfTheRomAndDspEntries) {
  struct Case {
    const char* what;
    int id;
    bool readable;
    std::uint32_t magic, len, flag;
    int want;
  };
  const Case cases[] = {
      {"image", FW_PART_DSP, true, kPtbEntryMagic, 1000, 0, 0},
      {"rom image", FW_PART_ROM, true, kPtbEntryMagic, 1000, 0, 0},
      {"no table", FW_PART_DSP, false, kPtbEntryMagic, 1000, 0, -7},
      {"other id", 5, true, kPtbEntryMagic, 1000, 0, -1},
      {"wrong magic", FW_PART_DSP, true, 0x12345678u, 1000, 0, -1},
      {"empty", FW_PART_DSP, true, kPtbEntryMagic, 0, 0, -2},
      {"erased length", FW_PART_DSP, true, kPtbEntryMagic, 0xffffffffu, 0, -2},
      {"flag bit 1", FW_PART_DSP, true, kPtbEntryMagic, 1000, 2, -4},
  };
  auto r = fwh::boot(
      [&] {
        sys_set_ptb_backend(stand_get, stand_set);
        for (const Case& k : cases) {
          ptb_t t;
          t.set_entry(k.id == 5 ? MP_BAK : k.id, ptb_entry_t{1, 1, 1, k.len, 0, k.flag, k.magic});
          g_table = t.raw;
          g_table_readable = k.readable;
          EXPECT_EQ(fw_part_check(k.id), k.want) << k.what;
        }
      },
      with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
