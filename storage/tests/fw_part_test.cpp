// Firmware partition reads on the NAND: logical blocks are the partition's
// good blocks, pieces of pages go through the bounce page; the table checks
// of the ROM and DSP entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "nand_util.h"
#include "storage/ff.h"
#include "storage/fw_part.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/nor.h"
#include "storage/scardmgr.h"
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

// ------------------------------------------------------------------ NOR boot device

namespace {

// A NOR device in RAM: 16 units of 64 KiB, its calls recorded.
struct RamNor {
  nor_dev_t dev{};
  std::vector<UB> cells = std::vector<UB>(16 * 65536, 0xff);
  std::vector<std::string> calls;
};
RamNor* g_nor = nullptr;

nor_dev_t ram_nor_dev() {
  nor_dev_t d{};
  d.unit_size = 65536;
  d.units = 16;
  d.read = [](nor_dev_t*, UW a, void* b, UW n) -> INT {
    g_nor->calls.push_back("read " + std::to_string(a) + " " + std::to_string(n));
    if (a + n > g_nor->cells.size()) return -1;
    std::memcpy(b, g_nor->cells.data() + a, n);
    return 0;
  };
  d.program = [](nor_dev_t*, UW a, const void* b, UW n) -> INT {
    g_nor->calls.push_back("program " + std::to_string(a) + " " + std::to_string(n));
    auto* p = static_cast<const UB*>(b);
    for (UW i = 0; i < n; ++i) g_nor->cells[a + i] &= p[i];
    return 0;
  };
  d.erase = [](nor_dev_t*, UW a) -> INT {
    g_nor->calls.push_back("erase " + std::to_string(a));
    if (a >= 15 * 65536) return -5;  // the last unit fails
    std::fill(g_nor->cells.begin() + a, g_nor->cells.begin() + a + 65536, 0xff);
    return 0;
  };
  return d;
}

// NOR pairs a firmware file could leave: ptb unit 1, pri units 4-5.
void nor_pairs_of_a_file() {
  fwprog_nor_layout[8 + 2 * MP_PTB] = 1;
  fwprog_nor_layout[9 + 2 * MP_PTB] = 1;
  fwprog_nor_layout[8 + 2 * MP_PRI] = 4;
  fwprog_nor_layout[9 + 2 * MP_PRI] = 2;
}

// Every forwarder once: the results in slot order.
std::vector<INT> all_forwarders() {
  UW w = 0;
  std::vector<UB> buf(4096);
  const nor_unit_ops_t& o = nor_unit_ops;
  return {o.reset(),         o.read_id(&w),          o.status(&w),       o.unit_size(&w), o.read(3, buf.data(), 100),
          o.write(3, buf.data(), 100), o.read_page(3, 2, buf.data()), o.write_page(3, 2, buf.data()), o.erase(3),
          o.erase_chip(),    o.blank_check(3),       o.lock(3),          o.unlock(3)};
}

}  // namespace

// No NOR device on this board: every forwarder answers -1, and a board
// strapped for a NOR boot reads and erases nothing, as without a boot
// device, whatever NOR pairs a firmware file left in the layout record.
TEST(FwPartNor, WithoutANorDeviceTheNorPathsAnswerAsWithoutABootDevice) {
  auto r = fwh::boot(
      [&] {
        EXPECT_EQ(nor_get_dev(), nullptr);
        EXPECT_EQ(all_forwarders(), std::vector<INT>(13, -1));
        nor_pairs_of_a_file();
        nandtest::board_boots_from(2);
        std::array<std::uint8_t, ptb_t::kSize> t{};
        t.fill(0x5a);
        EXPECT_EQ(get_ptb(t.data()), -1);
        EXPECT_EQ(t[0], 0x5a);  // left as it was
        EXPECT_EQ(set_ptb(t.data()), -8);
        UW first = 9, count = 9;
        fwprog_locate_partition(MP_PRI, &first, &count);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(fwprog_erase_partition(MP_PRI), -1);
        // An update from a file: the backup refuses the device, nothing is programmed.
        nandtest::board_boots_from(0);
        nandtest::wait_quiet();
        ASSERT_EQ(scardmgr_mount(SCM_SLOT_NAND), 0);
        ff_file_t* f = ff_fopen("A:\\FW.BIN", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fwrite("not programmed", 1, 14, f), 14u);
        EXPECT_EQ(ff_fclose(f), 0);
        nandtest::board_boots_from(2);
        EXPECT_EQ(fw_update_from_file("A:\\FW.BIN", nullptr, nullptr), -1);
        nandtest::board_boots_from(0);
        std::fill(std::begin(fwprog_nor_layout), std::end(fwprog_nor_layout), 0u);
        fwh::drain_log();
      },
      with(chip("ecf10095")));
  nandtest::board_boots_from(0);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(nandtest::has(r, "firmware program pre-process failure"));
  EXPECT_FALSE(nandtest::has(r, "Program to"));
  EXPECT_TRUE(nandtest::has(r, "Unknow boot source."));
  EXPECT_TRUE(nandtest::has(r, "Set ptb failed"));
  EXPECT_FALSE(nandtest::has(r, "erase pri done"));
}

// A board that registers a NOR device: units become byte addresses (unit x
// 64 KiB, plus page x 2048 for the paged calls), the table is the first
// 2048 bytes of ptb's first unit, and an erase takes each unit of the range.
TEST(FwPartNor, ARegisteredNorDeviceGetsUnitsAsByteAddresses) {
  RamNor nor;
  g_nor = &nor;
  nor.dev = ram_nor_dev();
  ptb_t table;
  table.set_entry(MP_ROM, ptb_entry_t{7, 1, 1, 1000, 0, 0, kPtbEntryMagic});
  std::copy(table.raw.begin(), table.raw.end(), nor.cells.begin() + 65536);
  auto r = fwh::boot(
      [&] {
        nor_set_dev(&nor.dev);
        std::vector<UB> buf(4096, 0);
        EXPECT_EQ(nor_unit_ops.read(3, buf.data(), 100), 0);
        EXPECT_EQ(nor_unit_ops.read_page(3, 2, buf.data()), 0);
        EXPECT_EQ(nor_unit_ops.write_page(1, 1, buf.data()), 0);
        EXPECT_EQ(nor_unit_ops.read(16, buf.data(), 100), -1);  // no such unit
        EXPECT_EQ(nor_unit_ops.erase(15), -1);                  // the device fails it
        EXPECT_EQ(nor_unit_ops.lock(3), -1);                    // an operation the device lacks
        EXPECT_EQ(nor.calls, (std::vector<std::string>{"read 196608 100", "read 200704 2048", "program 67584 2048",
                                                       "erase 983040"}));
        nor.calls.clear();
        nor_pairs_of_a_file();
        nandtest::board_boots_from(2);
        std::array<std::uint8_t, ptb_t::kSize> t{};
        EXPECT_EQ(get_ptb(t.data()), 0);
        EXPECT_EQ(t, table.raw);
        EXPECT_EQ(fw_part_check(FW_PART_ROM), 0);
        UW first = 0, count = 0;
        fwprog_locate_partition(MP_PRI, &first, &count);
        EXPECT_EQ(first, 4u);
        EXPECT_EQ(count, 2u);
        nor.calls.clear();
        EXPECT_EQ(fwprog_erase_partition(MP_PRI), 0);
        EXPECT_EQ(nor.calls[0], "erase 262144");
        EXPECT_EQ(nor.calls[1], "erase 327680");
        nandtest::board_boots_from(0);
        nor_set_dev(nullptr);
        std::fill(std::begin(fwprog_nor_layout), std::end(fwprog_nor_layout), 0u);
        fwh::drain_log();
      },
      with(chip("ecf10095")));
  nandtest::board_boots_from(0);
  g_nor = nullptr;
  ASSERT_TRUE(r.body_finished) << r.detail;
  // The main firmware never writes the table on NOR.
  EXPECT_TRUE(nandtest::has(r, "Unable to update ptb while erase pri"));
  EXPECT_TRUE(nandtest::has(r, "erase pri done"));
}
