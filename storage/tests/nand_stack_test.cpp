// The NAND stack on the simulated board: chip detection and media layout,
// the page layer's markers and failure marking, the translation layer's
// in-place writes, moves, table chunks and scan rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "kernel/kit.h"
#include "nand_util.h"
#include "neighbours.h"
#include "storage/ff.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/nvd.h"
#include "storage/scardmgr.h"
#include "sys/gpio.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/ptb.h"
#include "sys/rtc.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/pattern.h"

namespace {

using nandtest::chip;
using nandtest::cut_at;
using nandtest::g_events;
using nandtest::has;
using nandtest::on_event;
using nandtest::wait_drive_a;
using nandtest::wait_quiet;
using nandtest::wait_ready;
using nandtest::with;

// ------------------------------------------------------------------ detection and layout

TEST(NandDetect, BuiltInChipGivesTheWorkedLayout) {
  auto r = fwh::boot(
      [] {
        nand_host_t* h = nand_get_host();
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->name, "SAMSUNG K9F4G08_512MB_PG2K");
        EXPECT_EQ(h->ctrl, 0x3e00160u);
        EXPECT_EQ(h->banks, 1u);
        EXPECT_EQ(h->copyback, 1u);
        EXPECT_EQ(h->timing[0], 0x03030503u);  // 12, 12, 20, 12 ns at 4 ns
        EXPECT_EQ(h->layout[NP_PREF], (nand_layout_part_t{4080, 9, 5, 1, 0}));
        EXPECT_EQ(h->layout[NP_CALIB], (nand_layout_part_t{4089, 7, 5, 1, 0}));
        EXPECT_EQ(h->layout[NP_RAW], (nand_layout_part_t{109, 64, 24, 1, 0}));
        EXPECT_EQ(h->layout[NP_STG2], (nand_layout_part_t{173, 64, 24, 1, 16}));
        const nftl_part_geom_t& s2 = h->geom[NP_STG2];
        EXPECT_EQ(s2.table_first, 173u);
        EXPECT_EQ(s2.table_blocks, 4u);
        EXPECT_EQ(s2.data_first, 177u);
        EXPECT_EQ(s2.data_blocks, 60u);
        EXPECT_EQ(s2.logical_per_zone, 36u);
        const nftl_part_geom_t& s = h->geom[NP_STG];
        EXPECT_EQ(s.first_block, 237u);
        EXPECT_EQ(s.table_blocks, 4u);
        EXPECT_EQ(s.table_pages, 8u);
        EXPECT_EQ(s.data_first, 244u);
        EXPECT_EQ(s.data_blocks, 3836u);
        EXPECT_EQ(s.zones, 4u);
        EXPECT_EQ(s.blocks_per_zone, 959u);
        EXPECT_EQ(s.logical_per_zone, 935u);
        EXPECT_EQ(fwprog_nand_pair(MP_DSP), (fw_pair_t{93, 16}));
        EXPECT_EQ(nftl_api_get_sectors(NP_STG), 957440u);
        UW info[8];
        ASSERT_EQ(nftl_api_get_info(NP_STG, info), 0);
        EXPECT_EQ(info[0], 237u);
        EXPECT_EQ(info[2], 244u);
        EXPECT_EQ(info[4], 935u | 959u << 16);
        scardmgr_status_t st{};
        ASSERT_EQ(scardmgr_get_status(SCM_SLOT_NAND, &st), 0);
        EXPECT_EQ(st.sectors, 957440u);
        EXPECT_STREQ(st.info, "N/A");
      },
      with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "Initialize VLT flash host controller"));
  EXPECT_TRUE(has(r, "SAMSUNG K9F4G08_512MB_PG2K with (id: 0xecdc1095) (banks: 1)"));
}

TEST(NandDetect, TableOfIds) {
  struct Case {
    std::uint32_t id;
    int banks;
    const char* line;
    UW ctrl_bits;  // bits 2-3 of the control word
  };
  const Case cases[] = {
      {0xecd35195u, 1, "SAMSUNG K9K8G08_1GB_PG2K with (id: 0xecd35195) (banks: 1)", 0},
      {0xecd35195u, 2, "SAMSUNG K9WAG08_2GB_PG2K with (id: 0xecd35195) (banks: 2)", 0x4},
      {0xecd35195u, 4, "SAMSUNG K9NBG08_4GB_PG2K with (id: 0xecd35195) (banks: 4)", 0x8},
      {0xadda0000u, 1, "HYNIX HY27UF082G2B_256MB_PG2K with (id: 0xadda0000) (banks: 1)", 0},  // maker and device only
      {0x12345678u, 1, "wrong nand flash type (id = 0x12345678)", 0},
  };
  for (const Case& c : cases) {
    board::NandGeometry g;
    g.id = c.id;
    g.banks = c.banks;
    g.blocks_per_chip = c.id == 0xecd35195u ? 8192 : 2048;
    auto r = fwh::boot(
        [&] {
          nand_host_t* h = nand_get_host();
          ASSERT_NE(h, nullptr);
          if (c.id == 0x12345678u) {
            EXPECT_EQ(nand_host_ready(), 0);
            return;
          }
          EXPECT_EQ(h->banks, static_cast<UW>(c.banks));
          EXPECT_EQ(h->ctrl & 0xcu, c.ctrl_bits);
          EXPECT_EQ((readl(0x6000b04cu) >> 2) & 1u, c.banks > 1 ? 1u : 0u);
        },
        with(std::make_shared<board::NandChip>(g)));
    EXPECT_TRUE(r.body_finished) << r.detail;
    EXPECT_TRUE(has(r, c.line)) << c.line << "\n" << r.console.substr(0, 4000);
  }
}

TEST(NandDetect, SixteenMegabyteChipIsOutOfSpace) {
  auto r = fwh::boot([] { EXPECT_EQ(nand_get_host()->out_of_space, 1u); }, with(chip("ad730000")));
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "NAND is out of space for partitinos"));
}

// raw does not fit the 16 MB chip: no row of the translation layer may
// reach pref and calib at its end (or past the chip), or a raw write would
// land on the object stores' blocks.
TEST(NandDetect, SixteenMegabyteChipGivesRawNoBlocksOfPrefOrCalib) {
  auto r = fwh::boot(
      [] {
        const nand_host_t* h = nand_get_host();
        const UW space_end = h->layout[NP_PREF].first;
        ASSERT_EQ(space_end, 966u);
        for (int row : {NP_RAW, NP_STG, NP_STG2}) {
          const nftl_part_geom_t& g = h->geom[row];
          if (g.zones == 0) continue;
          EXPECT_LE(g.first_block + g.total_blocks, space_end) << kNandMediaName[static_cast<std::size_t>(row)];
        }
        // Objects in both stores survive a start of raw.
        const std::vector<std::uint8_t> a(3000, 0x5a), b(2000, 0xa5);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(nvd_api_init(i), 0) << i;
        ASSERT_EQ(nvd_api_save(0, 1, a.data(), static_cast<UW>(a.size())), 0);
        ASSERT_EQ(nvd_api_save(1, 1, b.data(), static_cast<UW>(b.size())), 0);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(nvd_api_release(i), 0) << i;
        nftl_api_init(NP_RAW, 0);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(nftl_api_deinit(i), 0) << i;
        for (int i = 0; i < 2; ++i) ASSERT_EQ(nvd_api_init(i), 0) << i;
        std::vector<std::uint8_t> back(3000);
        EXPECT_EQ(nvd_api_load(0, 1, back.data()), 0);
        EXPECT_EQ(back, a);
        back.assign(2000, 0);
        EXPECT_EQ(nvd_api_load(1, 1, back.data()), 0);
        EXPECT_EQ(back, b);
      },
      with(chip("ad730000")));
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A chunk's search-position page holds 128 zones on 512-byte pages: a file
// whose stg would need more is refused, one within the page is not.
TEST(NandDetect, FileZonesAreBoundedByWhatAChunkPageHolds) {
  auto r = fwh::boot(
      [] {
        fwfile_header_t hd;
        const std::uint32_t sizes[4] = {512 * 1024, 256 * 1024, 5 * 1024 * 1024, 5 * 1024 * 1024};
        for (int k = 0; k < 4; ++k) hd.w[static_cast<std::size_t>(fwfile_header_t::kMediaSizes + k)] = sizes[k];
        const std::uint32_t sets[5][4] = {{1000, 24, 5, 0}, {1000, 24, 5, 0}, {1000, 24, 24, 0}, {0, 0, 1, 16}, {1000, 24, 24, 16}};
        struct Case {
          std::uint32_t per;  // stg's blocks per reserve unit: 2485 blocks in ceil(2485 / per) zones
          INT result;
        };
        for (const Case& c : {Case{15, -18}, Case{20, 0}}) {
          for (int k = 0; k < 5; ++k)
            for (int j = 0; j < 4; ++j)
              hd.w[static_cast<std::size_t>(fwfile_header_t::kReserveSets + 4 * k + j)] = k == NP_STG && j == 0 ? c.per : sets[k][j];
          nand_media_layout_t L;
          EXPECT_EQ(fwfile_media_layout(hd, fwprog_nand_end(), &L), c.result) << c.per;
          EXPECT_EQ(L.part[NP_STG].zones, (2485 + c.per - 1) / c.per) << c.per;
        }
      },
      with(chip("ad760000")));
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// ------------------------------------------------------------------ page layer

TEST(NandPage, MarkersFailuresAndTransfers) {
  auto c = chip();
  c->set_bad(3000);
  auto r = fwh::boot(
      [&] {
        board::NandChip& n = fwh::board().nand();
        n.poke(3001 * 64 + 1, 2048, 0x00);  // a page-1 marker
        n.poke(3002 * 64 + 3, 2048, 0x00);  // a page-3 marker
        EXPECT_EQ(nand_is_bad_block(3000), 1);
        EXPECT_EQ(nand_is_bad_block(3001), 1);
        EXPECT_EQ(nand_is_bad_block(3002), 2);
        EXPECT_EQ(nand_is_bad_block(3003), 0);
        EXPECT_EQ(nand_mark_bad_blk(3003), 0);
        EXPECT_EQ(nand_is_bad_block(3003), 2);
        EXPECT_EQ(n.page_bytes(3003 * 64 + 2)[2048 + 16], 0x00);  // every slice of pages 2-3

        // Pages 60 to 5 of the next block in one call.
        std::vector<UB> data(10 * 2048);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UB>(i / 2048 + 1);
        ASSERT_EQ(nand_prog_pages(3010, 60, 10, data.data(), NAND_AREA_MAIN_ECC), 0);
        EXPECT_EQ(n.page_bytes(3010 * 64 + 63)[0], 4);
        EXPECT_EQ(n.page_bytes(3011 * 64 + 5)[0], 10);
        std::vector<UB> back(10 * 2048 + 4);
        ASSERT_EQ(nand_read_pages(3010, 60, 10, back.data() + 4, NAND_AREA_MAIN_ECC), 0);  // 4 mod 8: bounced
        EXPECT_EQ(std::memcmp(back.data() + 4, data.data(), data.size()), 0);
        // Sector 3 of page 61 for 6 sectors: sector 3, page 62, sector 0 of page 63.
        std::vector<UB> secs(6 * 512);
        ASSERT_EQ(nand_read_sectors(3010, 61, 3, 6, secs.data(), NAND_AREA_MAIN_ECC), 0);
        EXPECT_EQ(std::memcmp(secs.data(), data.data() + 1 * 2048 + 3 * 512, 512), 0);
        EXPECT_EQ(std::memcmp(secs.data() + 512, data.data() + 2 * 2048, 2048), 0);
        EXPECT_EQ(std::memcmp(secs.data() + 5 * 512, data.data() + 3 * 2048, 512), 0);
        EXPECT_EQ(nand_read_sectors(3010, 61, 0, 1, secs.data(), 5), NAND_OP_DRIVER_ER);
        scardmgr_err_t e[1];
        ASSERT_EQ(scardmgr_read_error_log(SCM_SLOT_NAND, e, 1), 0);
        EXPECT_STREQ(e[0].text, "Driver error");

        // Program and erase failures mark the block.
        n.arm_fault(board::NandChip::Fault::kProgram, 3020);
        EXPECT_EQ(nand_prog_pages(3020, 0, 1, data.data(), NAND_AREA_MAIN_ECC), NAND_OP_PROG_ER);
        EXPECT_EQ(nand_is_bad_block(3020), 2);
        n.arm_fault(board::NandChip::Fault::kErase, 3021);
        EXPECT_EQ(nand_erase_block(3021), NAND_OP_ERASE_ER);
        EXPECT_EQ(nand_is_bad_block(3021), 2);
        // Uncorrectable three times: the fourth read succeeds; four times: -4, marked.
        ASSERT_EQ(nand_prog_pages(3022, 0, 1, data.data(), NAND_AREA_MAIN_ECC), 0);
        n.arm_fault(board::NandChip::Fault::kUncorrectable, 3022, 0, 3);
        EXPECT_EQ(nand_read_pages(3022, 0, 1, back.data(), NAND_AREA_MAIN_ECC), 0);
        n.arm_fault(board::NandChip::Fault::kUncorrectable, 3022, 0, 4);
        EXPECT_EQ(nand_read_pages(3022, 0, 1, back.data(), NAND_AREA_MAIN_ECC), NAND_OP_READ_ER);
        EXPECT_EQ(nand_is_bad_block(3022), 2);
        // One flipped bit is corrected.
        ASSERT_EQ(nand_prog_pages(3023, 0, 1, data.data(), NAND_AREA_MAIN_ECC), 0);
        n.arm_fault(board::NandChip::Fault::kBitflip, 3023, 0);
        EXPECT_EQ(nand_read_pages(3023, 0, 1, back.data(), NAND_AREA_MAIN_ECC), 0);
        EXPECT_EQ(std::memcmp(back.data(), data.data(), 2048), 0);
        // The write-protect line is low again after programs and erases.
        UH level = 1;
        gpio_get(39, &level);
        EXPECT_EQ(level, 0);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// ------------------------------------------------------------------ translation layer

std::vector<UB> sector_of(int v) { return std::vector<UB>(512, static_cast<UB>(v)); }

TEST(Nftl, InPlaceWritesMovesAndUnwrittenSectors) {
  auto c = chip();
  auto r = fwh::boot(
      [&] {
        board::NandChip& n = fwh::board().nand();
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        const UW first = nand_get_host()->geom[NP_RAW].data_first;
        const UW total = nftl_api_get_sectors(NP_RAW);
        EXPECT_EQ(total, 40u * 256u);
        std::vector<UB> buf(3 * 512);
        ASSERT_EQ(nftl_api_read(NP_RAW, buf.data(), 100, 3), 0);
        EXPECT_EQ(buf, std::vector<UB>(3 * 512, 0xff));
        // Sector 5 of logical block 0 takes a free block: only bit 5 set.
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(5).data(), 5, 1), 0);
        auto bitmap_word0 = [&](UW blk) {
          auto p0 = n.page_bytes(blk * 64);
          return ~(static_cast<UW>(p0[2048 + 5]) | p0[2048 + 13] << 8 | p0[2048 + 14] << 16 |
                   static_cast<UW>(p0[2048 + 15]) << 24);
        };
        UW b0 = first;
        while (n.block_erased(b0)) ++b0;
        EXPECT_EQ(bitmap_word0(b0), 1u << 5);
        EXPECT_EQ(n.page_bytes(b0 * 64 + 1)[2048 + 16 + 2], 0);  // tag 0 in sector 5's slice
        // Sector 6 next: in place, bits 5 and 6.
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(6).data(), 6, 1), 0);
        EXPECT_EQ(bitmap_word0(b0), (1u << 5) | (1u << 6));
        // Sector 5 again: the block moves, the first block is erased.
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(55).data(), 5, 1), 0);
        EXPECT_TRUE(n.block_erased(b0));
        UW b1 = first;
        while (n.block_erased(b1)) ++b1;
        EXPECT_NE(b1, b0);
        EXPECT_EQ(bitmap_word0(b1), (1u << 5) | (1u << 6));
        ASSERT_EQ(nftl_api_read(NP_RAW, buf.data(), 4, 3), 0);
        EXPECT_EQ(std::vector<UB>(buf.begin(), buf.begin() + 512), sector_of(0xff));
        EXPECT_EQ(std::vector<UB>(buf.begin() + 512, buf.begin() + 1024), sector_of(55));
        EXPECT_EQ(std::vector<UB>(buf.begin() + 1024, buf.end()), sector_of(6));
        // A request across unmapped and mapped blocks; the bounds.
        auto big = tsup::pattern(600 * 512, 3);
        ASSERT_EQ(nftl_api_write(NP_RAW, big.data(), 300, 600), 0);
        std::vector<UB> back(600 * 512);
        ASSERT_EQ(nftl_api_read(NP_RAW, back.data(), 300, 600), 0);
        EXPECT_EQ(back, big);
        EXPECT_EQ(nftl_api_write(NP_RAW, big.data(), total - 2, 2), 0);
        EXPECT_EQ(nftl_api_write(NP_RAW, big.data(), total - 2, 3), -1);
        EXPECT_EQ(nftl_api_read(NP_RAW, back.data(), total, 1), -1);
        // A torn in-place write leaves data the bitmap does not claim: the
        // next write there moves the block instead of programming over it.
        UW lb = 20 * 256;
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(1).data(), lb, 1), 0);
        UW blk = first;
        for (; blk < first + 64; ++blk) {
          auto p0 = n.page_bytes(blk * 64);
          if (!n.block_erased(blk) && p0[0] == 1) break;
        }
        n.poke(blk * 64 + 2, 700, 0x12);  // garbage in sector 9 (page 2, sector 1)
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(9).data(), lb + 9, 1), 0);
        ASSERT_EQ(nftl_api_read(NP_RAW, back.data(), lb + 9, 1), 0);
        EXPECT_EQ(std::vector<UB>(back.begin(), back.begin() + 512), sector_of(9));
        EXPECT_TRUE(n.block_erased(blk));
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail << r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0);
}

// A move copies the old block's whole pages with the chip's copy-back (one
// operation per page on this chip, whose copy-back reaches any block of
// it): the fresh block's pages hold the old pages' bytes, tags and ECC as
// they were, and the block reads back as written.
TEST(Nftl, AMoveCopiesWholePagesByCopyBack) {
  auto c = chip("ecf10095");
  const auto data = tsup::pattern(256 * 512, 33);
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        board::NandChip& n = fwh::board().nand();
        ASSERT_NE(nand_get_host()->copyback, 0u);
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        ASSERT_EQ(nftl_api_write(NP_RAW, data.data(), 0, 256), 0);
        const auto before = n.snapshot();
        const std::uint64_t at = n.operations();
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(0x5a).data(), 0, 1), 0);
        // Erase of the fresh block, page 0 merged (data, spare), page 1 (a
        // bitmap page) copied raw (data, spare), pages 2-63 by copy-back,
        // the bitmap's two programs, the old block's erase.
        EXPECT_EQ(n.operations() - at, 1u + 2u + 2u + 62u + 2u + 1u);
        UW old_blk = 0, fresh_blk = 0;
        for (const auto& [b, cells] : before.blocks)
          if (n.block_erased(b)) old_blk = b;
        for (const auto& [b, cells] : n.snapshot().blocks)
          if (!before.blocks.count(b)) fresh_blk = b;
        ASSERT_NE(old_blk, 0u);
        ASSERT_NE(fresh_blk, 0u);
        for (UW pg = 2; pg < 64; ++pg) {
          const auto& old_cells = *before.blocks.at(old_blk);
          const std::size_t stride = 2048 + 64;
          const std::vector<UB> was(old_cells.begin() + pg * stride, old_cells.begin() + (pg + 1) * stride);
          EXPECT_EQ(n.page_bytes(static_cast<std::uint64_t>(fresh_blk) * 64 + pg), was) << "page " << pg;
        }
        std::vector<UB> want = data;
        std::fill(want.begin(), want.begin() + 512, 0x5a);
        std::vector<UB> back(256 * 512);
        ASSERT_EQ(nftl_api_read(NP_RAW, back.data(), 0, 256), 0);
        EXPECT_TRUE(back == want);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A program cut half way into a page whose other sectors hold data leaves
// bytes without their ECC in a sector the bitmap does not claim: the
// page's written sectors stay readable, and rewriting the cut sector moves
// the block with them.
TEST(Nftl, ACutProgramLeavesTheOtherSectorsOfItsPageReadable) {
  auto c = chip("ecf10095");
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(1).data(), 0, 1), 0);
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(2).data(), 1, 1), 0);
        // In place into sectors 2-3 of that page; half its bytes land: two
        // bits of sector 2 without their ECC, which cannot mend them.
        static std::vector<UB> cut(1024, 0xff);
        cut[0] = 0x03;
        c->arm_powercut(1, true);
        nftl_api_write(NP_RAW, cut.data(), 2, 2);
      },
      with(c));
  ASSERT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
  c->restore(c->snapshot());
  r = fwh::boot(
      [&] {
        wait_quiet();
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        std::vector<UB> back(4 * 512);
        ASSERT_EQ(nftl_api_read(NP_RAW, back.data(), 0, 1), 0);
        EXPECT_EQ(std::vector<UB>(back.begin(), back.begin() + 512), sector_of(1));
        ASSERT_EQ(nftl_api_read(NP_RAW, back.data(), 0, 4), 0);
        std::vector<UB> want = sector_of(1);
        for (int v : {2, 0xff, 0xff}) {
          const auto s = sector_of(v);
          want.insert(want.end(), s.begin(), s.end());
        }
        EXPECT_EQ(back, want);
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(3).data(), 2, 1), 0);
        ASSERT_EQ(nftl_api_read(NP_RAW, back.data(), 0, 4), 0);
        const auto three = sector_of(3);
        std::copy(three.begin(), three.end(), want.begin() + 1024);
        EXPECT_EQ(back, want);
        fwh::drain_log();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_FALSE(has(r, "NAND_OP_READ_ER")) << r.console;
}

// Erasing a partition whole (mode 1 blanks it, as an update does after a
// layout change; modes 2 and 3 test every block once or twice) takes its
// table area too: no chunk of the tables before the erase is left to be
// loaded, and the next start scans. (Drive G: a small partition with table
// chunks.)
TEST(Nftl, WholeEraseLeavesNoTableChunkBehind) {
  for (INT mode : {1, 2, 3}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto c = chip("ecf10095");
    auto r = fwh::boot(
        [&] {
          wait_quiet();
          ASSERT_EQ(nftl_api_write(NP_STG2, sector_of(9).data(), 300, 1), 0);
          ASSERT_EQ(nftl_api_sync(NP_STG2), 0);
          ASSERT_EQ(nftl_api_deinit(NP_STG2), 0);
          ASSERT_EQ(nftl_api_erase_partition(NP_STG2, mode), 0);
          const nftl_part_geom_t g = nand_get_host()->geom[NP_STG2];
          ASSERT_GT(g.table_blocks, 0u);
          board::NandChip& n = fwh::board().nand();
          for (UW b = g.table_first; b < g.table_first + g.table_blocks; ++b) EXPECT_TRUE(n.block_erased(b)) << b;
          ASSERT_EQ(nftl_api_init(NP_STG2, 1), 0);
          std::vector<UB> back(512);
          ASSERT_EQ(nftl_api_read(NP_STG2, back.data(), 300, 1), 0);
          EXPECT_EQ(back, sector_of(0xff));
        },
        with(c));
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// A read that stays uncorrectable after the host's four tries: -4, the
// message, the block marked, and the logical block given up (it reads 0xff
// from then on). Each partition's context is offered as it stands.
TEST(Nftl, AnUncorrectableReadGivesUpTheLogicalBlock) {
  auto c = chip("ecf10095");
  UW blk = 0;
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        board::NandChip& n = fwh::board().nand();
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(7).data(), 4, 1), 0);
        const UW first = nand_get_host()->geom[NP_RAW].data_first;
        blk = first;
        while (n.block_erased(blk)) ++blk;
        // The bitmap read takes one of them (spares report no ECC), the four
        // tries of the data read the rest.
        n.arm_fault(board::NandChip::Fault::kUncorrectable, blk, 1, 5);
        std::vector<UB> back(512);
        EXPECT_EQ(nftl_api_read(NP_RAW, back.data(), 4, 1), -4);
        EXPECT_NE(nand_is_bad_block(blk), 0);
        ASSERT_EQ(nftl_api_read(NP_RAW, back.data(), 4, 1), 0);
        EXPECT_EQ(back, sector_of(0xff));
        UW stats[6] = {};
        ASSERT_EQ(nftl_api_get_stats(NP_RAW, stats), 0);
        EXPECT_EQ(stats[4], 1u);  // uncorrectable reads
        // The contexts: one per partition, none past the last.
        std::vector<void*> ctx;
        for (INT p = 0; p < NFTL_PARTS; ++p) ctx.push_back(nftl_api_get_ctx(p));
        for (std::size_t i = 0; i < ctx.size(); ++i) {
          EXPECT_NE(ctx[i], nullptr);
          for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ctx[i], ctx[j]);
        }
        EXPECT_EQ(nftl_api_get_ctx(NFTL_PARTS), nullptr);
        EXPECT_EQ(nftl_api_get_ctx(-1), nullptr);
        fwh::drain_log();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "nftl_raw: nftl_lread (NAND_OP_READ_ER) (lba = 0, pba = " + std::to_string(blk) + ")")) << r.console;
}

// The translation layer takes its buffers and tables from the kernel pool
// "HEAP". With too little left there init fails and gives back what it had
// taken; with room it works, and the statistics' second word is the DRAM
// address of the bad-block list, which holds the block an uncorrectable
// read listed.
TEST(Nftl, BuffersAndTablesComeFromTheHeapPool) {
  auto c = chip("ecf10095");
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        for (UW room : {0u, 8u * 1024u}) {
          SCOPED_TRACE("room " + std::to_string(room));
          std::vector<VP> held;
          VP reserve = nullptr;
          if (room != 0) {
            ASSERT_EQ(pget_mpl(HEAP_MPLID, room, &reserve), E_OK);
          }
          for (UW size = 64u << 20; size >= 16;) {
            VP p = nullptr;
            if (pget_mpl(HEAP_MPLID, size, &p) == E_OK) held.push_back(p);
            else size /= 2;
          }
          if (reserve != nullptr) rel_mpl(HEAP_MPLID, reserve);
          T_RMPL before{}, after{};
          ref_mpl(HEAP_MPLID, &before);
          EXPECT_LT(nftl_api_init(NP_RAW, 0), 0);
          EXPECT_EQ(nftl_api_is_init(NP_RAW), 0);
          ref_mpl(HEAP_MPLID, &after);
          EXPECT_EQ(after.fmplsz, before.fmplsz) << "all given back";
          std::vector<UB> buf(512);
          EXPECT_EQ(nftl_api_read(NP_RAW, buf.data(), 0, 1), -1);
          for (VP p : held) rel_mpl(HEAP_MPLID, p);
        }
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(7).data(), 4, 1), 0);
        board::NandChip& n = fwh::board().nand();
        const UW first = nand_get_host()->geom[NP_RAW].data_first;
        UW blk = first;
        while (n.block_erased(blk)) ++blk;
        n.arm_fault(board::NandChip::Fault::kUncorrectable, blk, 1, 5);
        std::vector<UB> back(512);
        EXPECT_EQ(nftl_api_read(NP_RAW, back.data(), 4, 1), -4);
        UW stats[6] = {};
        ASSERT_EQ(nftl_api_get_stats(NP_RAW, stats), 0);
        ASSERT_EQ(stats[0], 1u);
        EXPECT_GE(stats[1], memmap.cached_heap.start);
        EXPECT_LE(stats[1], memmap.cached_heap.end);
        EXPECT_EQ(stats[1] % 8, 0u);
        const UB* list = static_cast<const UB*>(dram_ptr(stats[1]));
        EXPECT_EQ(static_cast<UW>(list[0] | list[1] << 8 | list[2] << 16 | list[3] << 24), blk - first);
        ASSERT_EQ(nftl_api_deinit(NP_RAW), 0);
        fwh::drain_log();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "pget_mpl() failed in get_align_buf")) << r.console;
}

// The sector reader serves 2048-byte pages of 64-page blocks only: on a
// chip of 512-byte pages it answers -1 rather than read the wrong bytes.
TEST(NandPage, TheSectorReaderRefusesOtherGeometries) {
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(nand_get_host()->page_size, 512u);
        std::vector<UB> buf(512, 0x5a);
        EXPECT_EQ(nand_read_sectors(2000, 0, 0, 1, buf.data(), NAND_AREA_MAIN_ECC), -1);
        EXPECT_EQ(buf, std::vector<UB>(512, 0x5a));
      },
      with(chip("ec76a5c0")));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A block whose bitmap is empty counts as free even when a cut left tags
// and data in it: it is erased before its first use, so the data written
// there reads back as written.
TEST(Nftl, AFreeBlockWithLeftoversIsErasedBeforeItsFirstUse) {
  auto c = chip("ecf10095");
  UW blk = 0;
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        blk = nand_get_host()->geom[NP_RAW].data_first;  // where zone 0's search starts
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_TRUE(c->block_erased(blk));
  for (UW at = 0; at < 512; ++at) c->poke(static_cast<std::uint64_t>(blk) * 64 + 3, at, 0x00);  // sector 12
  c->poke(static_cast<std::uint64_t>(blk) * 64, 2048 + 2, 0x00);  // a tag in sector 0's slice
  c->poke(static_cast<std::uint64_t>(blk) * 64, 2048 + 3, 0x00);
  r = fwh::boot(
      [&] {
        wait_quiet();
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        const auto data = tsup::pattern(512, 71);
        ASSERT_EQ(nftl_api_write(NP_RAW, data.data(), 12, 1), 0);
        std::vector<UB> back(512);
        ASSERT_EQ(nftl_api_read(NP_RAW, back.data(), 12, 1), 0);
        EXPECT_EQ(back, data);
        EXPECT_EQ(fwh::board().nand().page_bytes(static_cast<std::uint64_t>(blk) * 64)[2048 + 2], 0xff);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Nftl, ScanKeepsOneClaimantAndDropsAbnormalTags) {
  auto c = chip();
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(7).data(), 0, 1), 0);
        ASSERT_EQ(nftl_api_deinit(NP_RAW), 0);
        board::NandChip& n = fwh::board().nand();
        const UW first = nand_get_host()->geom[NP_RAW].data_first;
        UW b = first;
        while (n.block_erased(b)) ++b;
        // A copy of the block further on (a move cut before the erase), and
        // a block whose tag is past the zone's logical blocks.
        for (UW p = 0; p < 64; ++p) {
          auto bytes = n.page_bytes(b * 64 + p);
          auto rest = bytes;
          n.program_page((b + 10) * 64 + p, bytes.data(), bytes.data() + 2048);
          if (p == 0) {
            rest[2048 + 2] = 0x50;  // tag 0x0050 = 80 >= 40
            rest[2048 + 3] = 0x00;
          }
          n.program_page((b + 20) * 64 + p, rest.data(), rest.data() + 2048);
        }
        ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
        std::vector<UB> buf(512);
        ASSERT_EQ(nftl_api_read(NP_RAW, buf.data(), 0, 1), 0);
        EXPECT_EQ(buf, sector_of(7));
        EXPECT_FALSE(n.block_erased(b));
        EXPECT_TRUE(n.block_erased(b + 10));
        EXPECT_TRUE(n.block_erased(b + 20));
        fwh::drain_log();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "nftl_raw: nftl_cre_lba_tbl erase current block "));
  EXPECT_TRUE(has(r, "nftl_raw: nftl_cre_lba_tbl LBA abnormal, erase block "));
}

// Marker byte 8 of chunk k of the stg table area.
UB chunk_marker(board::NandChip& n, UW k) {
  const nftl_part_geom_t& g = nand_get_host()->geom[NP_STG];
  UW page = k * g.table_pages + g.table_pages - 1;
  return n.page_bytes((g.table_first + page / 64) * 64 + page % 64)[8];
}

TEST(Nftl, TableChunksAfterSyncAndAfterALaterWrite) {
  auto c = chip();
  auto data = tsup::pattern(4096, 5);
  // First boot: drive A formatted; a write, then a sync.
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_drive_a());
        ASSERT_EQ(nftl_api_write(NP_STG, data.data(), 1000, 8), 0);
        ASSERT_EQ(nftl_api_sync(NP_STG), 0);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  // Second boot: the tables come from the committed chunk.
  r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_drive_a());
        board::NandChip& n = fwh::board().nand();
        UW k = 0;
        while (chunk_marker(n, k) != 0xa5) ++k;  // the open chunk follows the consumed one
        EXPECT_EQ(chunk_marker(n, k - 1), 0x00);
        std::vector<UB> back(4096);
        ASSERT_EQ(nftl_api_read(NP_STG, back.data(), 1000, 8), 0);
        EXPECT_EQ(back, data);
        ASSERT_EQ(nftl_api_write(NP_STG, data.data(), 2000, 8), 0);  // a write after the load, no sync
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_FALSE(has(r, "nftl_stg: nftl_cre_lba_tbl"));
  // Third boot: only an open chunk: the full scan, which finds both writes.
  r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_drive_a());
        std::vector<UB> back(4096);
        ASSERT_EQ(nftl_api_read(NP_STG, back.data(), 2000, 8), 0);
        EXPECT_EQ(back, data);
        ASSERT_EQ(nftl_api_read(NP_STG, back.data(), 1000, 8), 0);
        EXPECT_EQ(back, data);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Drive A with `one` written at sector 3000 and its open chunk not yet
// saved into (the snapshot `written`), and how many programs a sync of it
// takes; `two` is written by the tests after the cut.
struct BeforeASync {
  std::shared_ptr<board::NandChip> c;
  std::vector<UB> one, two;
  board::NandChip::Snapshot written;
  std::uint64_t sync_ops = 0;
};

void written_before_a_sync(BeforeASync* w, UB seed) {
  w->c = chip("ecf10095");
  w->one = tsup::pattern(4096, seed);
  w->two = tsup::pattern(4096, seed + 1);
  auto& c = w->c;
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        ASSERT_EQ(nftl_api_write(NP_STG, w->one.data(), 3000, 8), 0);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  w->written = c->snapshot();
  r = fwh::boot(
      [&] {
        wait_quiet();
        const std::uint64_t at = c->operations();
        ASSERT_EQ(nftl_api_sync(NP_STG), 0);
        w->sync_ops = c->operations() - at;
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_GT(w->sync_ops, 1u);
}

// A start that loaded the tables from chunk k of drive A: no table block
// marked bad, k consumed and the next open, `one` at 3000 and `two` at 4000.
void expect_loaded_from(board::NandChip& n, UW k, const std::vector<UB>& one, const std::vector<UB>& two,
                        const std::string& where) {
  const nftl_part_geom_t& g = nand_get_host()->geom[NP_STG];
  for (UW b = g.table_first; b < g.table_first + g.table_blocks; ++b)
    EXPECT_EQ(nand_is_bad_block(b), 0) << where << ": block " << b;
  EXPECT_EQ(chunk_marker(n, k), 0x00) << where << ": loaded";
  EXPECT_EQ(chunk_marker(n, k + 1), 0xa5) << where << ": opened";
  std::vector<UB> back(4096);
  ASSERT_EQ(nftl_api_read(NP_STG, back.data(), 3000, 8), 0) << where;
  EXPECT_EQ(back, one) << where;
  ASSERT_EQ(nftl_api_read(NP_STG, back.data(), 4000, 8), 0) << where;
  EXPECT_EQ(back, two) << where;
}

// A sync cut at its commit leaves an open chunk with its table pages
// programmed. The next start scans, consumes that chunk and opens the next,
// so the next sync does not program over it: the start after that loads the
// tables from the committed chunk, and no table block is marked bad.
TEST(Nftl, ASyncCutBeforeItsCommitIsNotSavedIntoAgain) {
  BeforeASync w;
  written_before_a_sync(&w, 8);
  if (HasFatalFailure()) return;
  const auto& [c, one, two, written, sync_ops] = w;
  fwh::Run r;
  c->restore(written);
  UW cut_chunk = 0;
  r = fwh::boot(
      [&] {
        wait_quiet();
        board::NandChip& n = fwh::board().nand();
        while (chunk_marker(n, cut_chunk) != 0xa5) ++cut_chunk;
        c->arm_powercut(sync_ops, false);  // the commit
        nftl_api_sync(NP_STG);
      },
      with(c));
  ASSERT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
  c->restore(c->snapshot());
  r = fwh::boot(
      [&] {
        wait_quiet();
        board::NandChip& n = fwh::board().nand();
        EXPECT_EQ(chunk_marker(n, cut_chunk), 0x00) << "consumed";
        EXPECT_EQ(chunk_marker(n, cut_chunk + 1), 0xa5) << "opened";
        ASSERT_EQ(nftl_api_write(NP_STG, two.data(), 4000, 8), 0);
        ASSERT_EQ(nftl_api_sync(NP_STG), 0);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  r = fwh::boot(
      [&] {
        wait_quiet();
        board::NandChip& n = fwh::board().nand();
        // Loaded from the chunk the second sync committed: consumed, the next open.
        expect_loaded_from(n, cut_chunk + 1, one, two, "");
        fwh::drain_log();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_FALSE(has(r, "nftl_stg: nftl_cre_lba_tbl")) << r.console;
}

// A sync cut at each of its programs, torn or not: the save after the next
// start goes into a chunk whose pages are blank, the start after that loads
// the tables from it (consumes it, opens the next), no table block is marked
// bad and both writes read back.
TEST(Nftl, ASyncCutAtAnyProgramLeavesNoChunkToBeSavedOver) {
  BeforeASync w;
  written_before_a_sync(&w, 18);
  if (HasFatalFailure()) return;
  const auto& [c, one, two, written, sync_ops] = w;
  fwh::Run r;
  for (std::uint64_t j = 1; j <= sync_ops; ++j) {
    for (bool torn : {false, true}) {
      const std::string cut = "cut " + std::to_string(j) + (torn ? " torn" : "");
      ASSERT_NO_FATAL_FAILURE(cut_at(c, written, j, torn, cut, [] { nftl_api_sync(NP_STG); }));
      UW saved = 0;
      r = fwh::boot(
          [&] {
            wait_quiet();
            board::NandChip& n = fwh::board().nand();
            const nftl_part_geom_t& g = nand_get_host()->geom[NP_STG];
            while (saved < 32 && chunk_marker(n, saved) != 0xa5) ++saved;
            ASSERT_LT(saved, 32u) << cut;
            for (UW i = 0; i + 1 < g.table_pages; ++i) {
              const UW pg = saved * g.table_pages + i;
              EXPECT_EQ(n.page_bytes((g.table_first + pg / 64) * 64 + pg % 64), std::vector<UB>(2048 + 64, 0xff))
                  << cut << ": page " << i << " of the open chunk " << saved;
            }
            ASSERT_EQ(nftl_api_write(NP_STG, two.data(), 4000, 8), 0);
            // The write consumed nothing: the chunk is still the one the save goes into.
            EXPECT_EQ(chunk_marker(n, saved), 0xa5) << cut;
            ASSERT_EQ(nftl_api_sync(NP_STG), 0);
          },
          with(c));
      ASSERT_TRUE(r.body_finished) << r.detail;
      r = fwh::boot(
          [&] {
            wait_quiet();
            expect_loaded_from(fwh::board().nand(), saved, one, two, cut);
          },
          with(c));
      ASSERT_TRUE(r.body_finished) << r.detail;
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ drive A read back by an independent reader

namespace {

// The blank chip's first format runs on the NAND drives' own task: the card
// in the slot is ready long before drive A, and its files can be used while
// the format goes on.
TEST(NandDriveA, TheCardIsReadyWhileTheBlankChipIsFormatted) {
  tsup::require_tool("mkfs.fat");
  const std::string card = tsup::fat_image("nand_side_card.img", 64);
  g_events.clear();
  fwh::Options o = with(chip());
  o.card = card;
  std::uint64_t card_ms = 0, nand_ms = 0;
  auto r = fwh::boot(
      [&] {
        scardmgr_register_callback(on_event);
        ASSERT_TRUE(wait_ready(SCM_SLOT_SD));
        card_ms = kit_systim();
        ff_file_t* f = ff_fopen("D:\\SIDE.TXT", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fwrite("side", 1, 4, f), 4u);
        EXPECT_EQ(ff_fclose(f), 0);
        EXPECT_LE(nand_get_host()->part_type[0], 0);  // drive A is still being formatted
        ASSERT_TRUE(wait_ready(SCM_SLOT_NAND));
        nand_ms = kit_systim();
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_LT(card_ms, 4000u);
  EXPECT_GT(nand_ms, card_ms + 2000);
  std::remove(card.c_str());
}

// Rebuilds a drive's sectors from the raw image with the independent reader
// and checks the FAT volume in it: fsck clean, the files byte-exact.
void expect_drive_in_image(const std::string& img, const char* drive, const char* blocks,
                           const std::vector<std::pair<std::string, const std::vector<std::uint8_t>*>>& files) {
  const std::string part = tsup::temp_path(std::string("nand_drive_") + drive + "_part.vol");
  ASSERT_NO_FATAL_FAILURE(nandtest::rebuild_partition(img, drive, blocks, part));
  int st = -1;
  tsup::expect_fsck_clean(part);
  for (const auto& [name, data] : files) {
    const std::string copy = tsup::temp_path("nand_copy.bin");
    std::remove(copy.c_str());
    tsup::mtools("mcopy -n " + name + " " + copy, part, &st);
    EXPECT_EQ(st, 0) << name;
    EXPECT_EQ(tsup::read_file(copy), *data) << name;
    std::remove(copy.c_str());
  }
  std::remove(part.c_str());
}

// A move of a logical block of stg cut between the two programs of the
// fresh block's bitmap: the old block holds sector 200, which the half
// bitmap misses, and the fresh one holds sector 1, which the old one never
// had. With the fresh block above the old one (the move in the run that
// wrote the block) and below it (after a restart the search starts at the
// zone's first block), the firmware's scan and the independent reader keep
// the old block: both read sector 200 and the same sectors.
TEST(NandDriveA, TheReaderAndTheScanKeepTheBlockWithEverySector) {
  tsup::require_tool(tsup::python3());
  constexpr UW kFirst = 500 * 256;
  for (bool fresh_below : {false, true}) {
    SCOPED_TRACE(fresh_below ? "fresh block below" : "fresh block above");
    const std::string img = tsup::temp_path("nand_claimants.img");
    std::remove(img.c_str());
    auto c = chip("ecf10095");
    std::string err;
    ASSERT_TRUE(c->attach_file(img, &err)) << err;
    auto r = fwh::boot([] { wait_quiet(); }, with(c));
    ASSERT_TRUE(r.body_finished) << r.detail;
    const auto formatted = c->snapshot();
    static std::vector<UB> g_new(2 * 512, 0x44);
    board::NandChip::Snapshot before;
    // The setup, a restart when the fresh block is to be below, the move
    // (cut at operation `cut` of it when non-zero).
    auto run = [&](std::uint64_t cut, std::uint64_t* ops, UW* old_blk, UW* fresh_blk) {
      c->restore(formatted);
      // (Kept outside the body's stack: a cut ends the run inside the write.)
      auto move = [&] {
        board::NandChip& n = fwh::board().nand();
        before = n.snapshot();
        const std::uint64_t at = n.operations();
        if (cut != 0) n.arm_powercut(cut, false);
        nftl_api_write(NP_STG, g_new.data(), kFirst, 2);
        *ops = n.operations() - at;
        for (const auto& [b, cells] : before.blocks)
          if (n.block_erased(b)) *old_blk = b;
        for (const auto& [b, cells] : n.snapshot().blocks)
          if (!before.blocks.count(b)) *fresh_blk = b;
      };
      auto setup = [&] {
        wait_quiet();
        if (fresh_below) {
          ASSERT_EQ(nftl_api_write(NP_STG, sector_of(0x11).data(), kFirst, 1), 0);
        }
        ASSERT_EQ(nftl_api_write(NP_STG, sector_of(0x22).data(), kFirst + 200, 1), 0);
        ASSERT_EQ(nftl_api_write(NP_STG, sector_of(0x33).data(), kFirst, 1), 0);
        if (!fresh_below) move();
      };
      auto res = fwh::boot(setup, with(c));
      if (fresh_below && res.body_finished) {
        res = fwh::boot(
            [&] {
              wait_quiet();
              move();
            },
            with(c));
      }
      return res;
    };
    std::uint64_t ops = 0;
    UW old_blk = 0, fresh_blk = 0;
    r = run(0, &ops, &old_blk, &fresh_blk);
    ASSERT_TRUE(r.body_finished) << r.detail;
    ASSERT_NE(old_blk, 0u);
    ASSERT_NE(fresh_blk, 0u);
    ASSERT_EQ(fresh_blk < old_blk, fresh_below) << fresh_blk << " " << old_blk;
    // The last two operations: the bitmap's second program, the old block's erase.
    std::uint64_t cut_ops = 0;
    UW unused = 0, unused2 = 0;
    r = run(ops - 1, &cut_ops, &unused, &unused2);
    ASSERT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
    c->restore(c->snapshot());
    const auto page0 = c->page_bytes(static_cast<std::uint64_t>(fresh_blk) * 64);
    const auto page1 = c->page_bytes(static_cast<std::uint64_t>(fresh_blk) * 64 + 1);
    ASSERT_EQ(page0[2048 + 5], 0xfc) << "word 0: sectors 0 and 1 written";
    ASSERT_EQ(page1[2048 + 2 * 16 + 13], 0xff) << "word 6 (sector 200 in its second byte) not programmed";
    const std::string vol = tsup::temp_path("nand_claimants.vol");
    int st = -1;
    const std::string reader = tsup::python3_stdlib() + " " + std::string(CMAKE_SOURCE_DIR) + "/storage/tests/nftl_reader.py ";
    std::string out = tsup::run(reader + img + " " + vol + " --drive a --blocks 1024", &st);
    ASSERT_EQ(st, 0) << out;
    auto by_reader = tsup::read_file(vol, std::uint64_t{kFirst} * 512, 256 * 512);
    std::remove(vol.c_str());
    // The reader's output is sparse: an unwritten sector reads zeros there.
    for (UW s = 0; s < 256; ++s)
      if (std::all_of(by_reader.begin() + s * 512, by_reader.begin() + (s + 1) * 512, [](UB v) { return v == 0; }))
        std::fill(by_reader.begin() + s * 512, by_reader.begin() + (s + 1) * 512, 0xff);
    std::vector<UB> by_firmware(256 * 512);
    r = fwh::boot(
        [&] {
          wait_quiet();
          ASSERT_EQ(nftl_api_read(NP_STG, by_firmware.data(), kFirst, 256), 0);
          fwh::drain_log();
        },
        with(c));
    ASSERT_TRUE(r.body_finished) << r.detail;
    std::vector<UB> want(256 * 512, 0xff);
    std::fill(want.begin(), want.begin() + 512, 0x33);
    std::fill(want.begin() + 200 * 512, want.begin() + 201 * 512, 0x22);
    EXPECT_TRUE(by_firmware == want);
    EXPECT_TRUE(by_reader == want);
    c.reset();
    std::remove(img.c_str());
  }
}

// A 128 MiB chip keeps the first format short; drive G (4.5 MiB, FAT16 by
// its real cluster count) is the same size on every chip.
TEST(NandDriveA, BlankChipIsFormattedAndReadBackByAnIndependentReader) {
  tsup::require_tool(tsup::python3());
  tsup::require_tool("fsck.fat");
  tsup::require_tool("mcopy");
  const std::string img = tsup::temp_path("nand_drive_a.img");
  std::remove(img.c_str());
  auto c = chip("ecf10095");
  std::string err;
  ASSERT_TRUE(c->attach_file(img, &err)) << err;
  const auto small = tsup::pattern(3000, 1);
  const auto big = tsup::pattern(700000, 2);
  const auto on_g = tsup::pattern(1500000, 3);
  g_events.clear();
  auto r = fwh::boot(
      [&] {
        scardmgr_register_callback(on_event);
        ASSERT_TRUE(wait_drive_a());
        ASSERT_TRUE(wait_ready(SCM_SLOT_NAND));
        ASSERT_TRUE(wait_ready(SCM_SLOT_NAND2));
        EXPECT_EQ(nand_get_host()->part_type[1], SCM_PT_FAT16_SMALL);
        scardmgr_mount(SCM_SLOT_NAND);
        scardmgr_mount(SCM_SLOT_NAND2);
        ASSERT_EQ(ff_mkdir("A:\\MISC"), 0);
        for (auto [name, data] : {std::pair{"A:\\MISC\\SMALL.TXT", &small}, std::pair{"A:\\BIG.BIN", &big},
                                  std::pair{"G:\\ON_G.BIN", &on_g}}) {
          ff_file_t* f = ff_fopen(name, "w");
          ASSERT_NE(f, nullptr) << name;
          EXPECT_EQ(ff_fwrite(data->data(), 1, data->size(), f), data->size());
          EXPECT_EQ(ff_fclose(f), 0);
        }
        fwh::drain_log();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "A drive is not formatted: format a")) << r.console.substr(0, 5000);
  EXPECT_TRUE(has(r, "G drive is not formatted: format g"));
  EXPECT_FALSE(has(r, "Can't support this format for this disk size!"));
  c.reset();  // the image file holds the chip

  expect_drive_in_image(img, "a", "1024", {{"::/MISC/SMALL.TXT", &small}, {"::/BIG.BIN", &big}});
  expect_drive_in_image(img, "g", "1024", {{"::/ON_G.BIN", &on_g}});
  std::remove(img.c_str());
}

}  // namespace

// ------------------------------------------------------------------ power cuts

namespace {

// The run that the cuts interrupt, on the raw partition: in-place writes,
// moves, a whole-block write and a write across blocks.
struct Step {
  UW first;
  UW count;
  int value;
};
constexpr Step kRun[] = {{5, 1, 1}, {6, 3, 2}, {5, 2, 3}, {256, 256, 4}, {250, 20, 5}, {300, 4, 6}, {6, 1, 7}};
constexpr UW kSpan = 600;

std::vector<UB> expected_after(int steps) {
  std::vector<UB> v(kSpan * 512, 0xff);
  for (int i = 0; i < steps; ++i)
    for (UW s = kRun[i].first; s < kRun[i].first + kRun[i].count; ++s)
      std::fill(v.begin() + s * 512, v.begin() + (s + 1) * 512, static_cast<UB>(kRun[i].value));
  return v;
}

// Buffers outside the body's stack: a cut ends the run inside a write.
std::vector<UB> g_step(256 * 512);

void do_run() {
  ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
  for (const Step& s : kRun) {
    std::fill(g_step.begin(), g_step.begin() + s.count * 512, static_cast<UB>(s.value));
    if (nftl_api_write(NP_RAW, g_step.data(), s.first, s.count) != 0) return;
  }
}

TEST(NandPowerCut, EverySectorReadsOldOrNewAfterACut) {
  auto c = chip("ecf10095");  // a small chip: short first format and scans
  auto r = fwh::boot(
      [] {
        wait_quiet();
        // Drives A and G open from a table chunk on the next boots.
        nftl_api_sync(NP_STG);
        nftl_api_sync(NP_STG2);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  const auto base = c->snapshot();
  std::uint64_t run_ops = 0;
  r = fwh::boot(
      [&] {
        wait_quiet();
        std::uint64_t before = c->operations();
        do_run();
        run_ops = c->operations() - before;
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_GT(run_ops, 10u);
  std::vector<std::vector<UB>> after;
  for (int steps = 0; steps <= static_cast<int>(std::size(kRun)); ++steps) after.push_back(expected_after(steps));
  // A seeded sample of the cuts (all of them with NAND_CUTS_ALL set).
  for (std::uint64_t k : nandtest::cut_points(run_ops, 12345)) {
    for (bool torn : {false, true}) {
      c->restore(base);
      r = fwh::boot(
          [&] {
            wait_quiet();
            c->arm_powercut(k, torn);
            do_run();
          },
          with(c));
      EXPECT_EQ(r.why, sim::StopReason::PowerOff) << "cut " << k;
      c->restore(c->snapshot());  // power on again with the cells as the cut left them
      r = fwh::boot(
          [&] {
            wait_quiet();
            ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
            std::vector<UB> got(kSpan * 512);
            ASSERT_EQ(nftl_api_read(NP_RAW, got.data(), 0, kSpan), 0) << "cut " << k;
            // Each sector holds what some prefix of the run gave it.
            for (UW s = 0; s < kSpan; ++s) {
              bool ok = false;
              for (const auto& e : after)
                ok = ok || std::equal(got.begin() + s * 512, got.begin() + (s + 1) * 512, e.begin() + s * 512);
              ASSERT_TRUE(ok) << "cut " << k << (torn ? " torn" : "") << " sector " << s;
            }
          },
          with(c));
      ASSERT_TRUE(r.body_finished) << r.detail;
    }
  }
}

// A move of logical block 0 of the raw partition cut at each of its
// programs and erases, torn or not, with the fresh block below the old one
// (after a restart the search starts at the zone's first block, which the
// setup's own move left free) and above it. Whatever the cut, each sector
// reads as before or after the write, and sector 200, which the write does
// not touch, keeps its data: the scan keeps a block that holds every sector.
struct MoveCase {
  const char* name;
  bool fresh_below;
};
constexpr MoveCase kMoveCases[] = {{"fresh block below", true}, {"fresh block above", false}};

void move_setup(bool fresh_below) {
  ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
  if (fresh_below) {
    ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(0x11).data(), 5, 1), 0);
  }
  ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(0x22).data(), 200, 1), 0);
  ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(0x33).data(), 5, 1), 0);  // a move when fresh_below
}

// Sectors 5-6: sector 5 is written, so the block moves.
std::vector<UB> g_move(2 * 512, 0x44);

void move_write() {
  ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
  nftl_api_write(NP_RAW, g_move.data(), 5, 2);
}

// The raw-partition block a move emptied and the one it filled, since `before`.
void moved_blocks(board::NandChip& n, const board::NandChip::Snapshot& before, UW* old_blk, UW* fresh_blk) {
  for (const auto& [b, cells] : before.blocks)
    if (n.block_erased(b) && b >= nand_get_host()->geom[NP_RAW].data_first) *old_blk = b;
  for (const auto& [b, cells] : n.snapshot().blocks)
    if (!before.blocks.count(b)) *fresh_blk = b;
}

// The move uncut from the chip's cells: how many operations `write` takes
// (after `start`, which is not counted), and which blocks it empties and fills.
struct MoveRun {
  std::uint64_t ops = 0;
  UW old_blk = 0, fresh_blk = 0;
};

template <class Start, class Write>
void measure_move(const std::shared_ptr<board::NandChip>& c, Start start, Write write, MoveRun* m) {
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        board::NandChip& n = fwh::board().nand();
        const auto before = n.snapshot();
        start();
        if (::testing::Test::HasFatalFailure()) return;
        const std::uint64_t at = n.operations();
        write();
        m->ops = n.operations() - at;
        moved_blocks(n, before, &m->old_blk, &m->fresh_blk);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_NE(m->old_blk, 0u);
  ASSERT_NE(m->fresh_blk, 0u);
}

void nothing() {}

TEST(NandPowerCut, AMoveCutAtAnyStepKeepsEverySector) {
  for (const MoveCase& mc : kMoveCases) {
    SCOPED_TRACE(mc.name);
    auto c = chip("ecf10095");
    auto r = fwh::boot([&] { wait_quiet(); move_setup(mc.fresh_below); }, with(c));
    ASSERT_TRUE(r.body_finished) << r.detail;
    const auto base = c->snapshot();
    MoveRun m;
    ASSERT_NO_FATAL_FAILURE(measure_move(c, nothing, move_write, &m));
    EXPECT_EQ(m.fresh_blk < m.old_blk, mc.fresh_below) << m.fresh_blk << " " << m.old_blk;
    ASSERT_GE(m.ops, 6u);
    for (std::uint64_t k = 1; k <= m.ops; ++k) {
      for (bool torn : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(cut_at(c, base, k, torn, "cut " + std::to_string(k), move_write));
        r = fwh::boot(
            [&] {
              wait_quiet();
              ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
              std::vector<UB> got(256 * 512);
              ASSERT_EQ(nftl_api_read(NP_RAW, got.data(), 0, 256), 0);
              for (UW s = 0; s < 256; ++s) {
                const std::vector<UB> at(got.begin() + s * 512, got.begin() + (s + 1) * 512);
                const int before = s == 5 ? 0x33 : s == 200 ? 0x22 : 0xff;
                const int after = s == 5 || s == 6 ? 0x44 : before;
                EXPECT_TRUE(at == sector_of(before) || at == sector_of(after))
                    << "cut " << k << (torn ? " torn" : "") << " sector " << s << " reads " << int{at[0]};
              }
            },
            with(c));
        ASSERT_TRUE(r.body_finished) << r.detail;
      }
    }
  }
}


// Moves of logical block 0 of the raw partition, the old block holding the
// sectors of each case and the write a range of it, with the fresh block
// below and above the old one: cut at each program and erase of the move,
// torn or not, then the start-up that follows cut at each of its own
// programs and erases (the scan erasing the losing claimant), torn or not.
// After the last start every sector reads as before or after the write.
struct MoveCutCase {
  const char* name;
  const char* chip;
  std::vector<UW> old;  // sectors the old block holds (values 0x20 + i)
  UW a, e;              // the write, 0x44
};

const std::vector<MoveCutCase>& move_cut_cases() {
  static const std::vector<MoveCutCase> v = {
      {"old in both bitmap pages, write in the first", "ecf10095", {5, 200}, 5, 7},
      {"old in the first bitmap page only, write there", "ecf10095", {5, 100}, 5, 7},
      {"old in the first bitmap page only, write into the second", "ecf10095", {5, 100}, 5, 202},
      {"old in both, write in the second", "ecf10095", {5, 200}, 200, 202},
      {"old in the second only, write across", "ecf10095", {200, 130}, 120, 210},
      {"old in both, whole block", "ecf10095", {5, 200}, 0, 256},
      {"small pages", "ec76a5c0", {5, 20}, 5, 7},
  };
  return v;
}

std::vector<UB> g_mc(256 * 512, 0x44);

void mc_setup(const MoveCutCase& mc, bool fresh_below) {
  ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0);
  if (fresh_below) {
    ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(0x11).data(), mc.old[0], 1), 0);
  }
  for (std::size_t i = 0; i < mc.old.size(); ++i) {
    ASSERT_EQ(nftl_api_write(NP_RAW, sector_of(static_cast<int>(0x20 + i)).data(), mc.old[i], 1), 0);
  }
}

void mc_check(const MoveCutCase& mc, const std::string& where) {
  ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0) << where;
  std::vector<UB> got(256 * 512);
  ASSERT_EQ(nftl_api_read(NP_RAW, got.data(), 0, 256), 0) << where;
  int bad = 0;
  for (UW s = 0; s < 256; ++s) {
    int before = 0xff;
    for (std::size_t i = 0; i < mc.old.size(); ++i)
      if (mc.old[i] == s) before = static_cast<int>(0x20 + i);
    const int after = s >= mc.a && s < mc.e ? 0x44 : before;
    const std::vector<UB> at(got.begin() + s * 512, got.begin() + (s + 1) * 512);
    if (!(at == sector_of(before) || at == sector_of(after)) && bad++ < 3)
      ADD_FAILURE() << where << " sector " << s << " reads " << int{at[0]} << " want " << before << " or " << after;
  }
}

TEST(NandPowerCut, AMoveCutAndACutOfItsRecoveryKeepEverySector) {
  for (const MoveCutCase& mc : move_cut_cases()) {
    for (bool fresh_below : {true, false}) {
      SCOPED_TRACE(std::string(mc.name) + (fresh_below ? ", fresh below" : ", fresh above"));
      auto c = chip(mc.chip);
      auto r = fwh::boot([&] { wait_quiet(); mc_setup(mc, fresh_below); }, with(c));
      ASSERT_TRUE(r.body_finished) << r.detail;
      const auto base = c->snapshot();
      const auto init = [] { ASSERT_EQ(nftl_api_init(NP_RAW, 0), 0); };
      const auto write = [&] { nftl_api_write(NP_RAW, g_mc.data(), mc.a, mc.e - mc.a); };
      MoveRun m;
      ASSERT_NO_FATAL_FAILURE(measure_move(
          c, init, [&] { ASSERT_EQ(nftl_api_write(NP_RAW, g_mc.data(), mc.a, mc.e - mc.a), 0); }, &m));
      ASSERT_EQ(m.fresh_blk < m.old_blk, fresh_below) << m.fresh_blk << " " << m.old_blk;
      std::uint64_t recovery_cuts = 0;
      for (std::uint64_t k : nandtest::cut_points(m.ops, 777 + m.ops)) {
        for (bool torn : {false, true}) {
          const std::string cut = "cut " + std::to_string(k) + (torn ? " torn" : "");
          ASSERT_NO_FATAL_FAILURE(cut_at(c, base, k, torn, cut, write, init));
          const auto after_cut = c->snapshot();
          std::uint64_t rec_ops = 0;
          r = fwh::boot(
              [&] {
                wait_quiet();
                const std::uint64_t at = c->operations();
                mc_check(mc, cut);
                rec_ops = c->operations() - at;
              },
              with(c));
          ASSERT_TRUE(r.body_finished) << r.detail;
          recovery_cuts += rec_ops;
          for (std::uint64_t j = 1; j <= rec_ops; ++j) {
            for (bool torn2 : {false, true}) {
              const std::string where = cut + ", recovery cut " + std::to_string(j) + (torn2 ? " torn" : "");
              ASSERT_NO_FATAL_FAILURE(
                  cut_at(c, after_cut, j, torn2, where, [] { nftl_api_init(NP_RAW, 0); }));
              r = fwh::boot([&] { wait_quiet(); mc_check(mc, where); }, with(c));
              ASSERT_TRUE(r.body_finished) << r.detail;
            }
          }
        }
      }
      // A cut at the old block's erase leaves two claimants: the start-up erases one.
      EXPECT_GT(recovery_cuts, 0u);
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ partition table

namespace {

std::uint32_t le32(const std::vector<UB>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The RTC in flash mode keeps its offset in the real NAND table: the two
// halves change, the serial number and the entries stay, as an independent
// python decode of the dump shows.
TEST(NandPtb, TheRtcOffsetChangesOnlyItsHalvesOfTheNandTable) {
  tsup::require_tool(tsup::python3());
  const std::string img = tsup::temp_path("nand_ptb_rtc.img");
  std::remove(img.c_str());
  auto c = chip("ecf10095");
  std::string err;
  ASSERT_TRUE(c->attach_file(img, &err)) << err;
  std::int32_t offset = 0;
  fwh::Options o = with(c);
  o.bootopt += " rtc=flash";
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        ptb_t t;
        get_ptb(t.raw.data());
        ptb_dev_t d = t.dev().valid() ? t.dev() : ptb_dev_t::defaults();
        std::memcpy(d.sn.data(), "SN-77", 5);
        t.set_dev(d);
        ASSERT_EQ(set_ptb(t.raw.data()), 0);
        // A counter that does not run: the time lives in the offset.
        fwh::board().soc().rtc().set_running(false);
        time_init();
        ASSERT_EQ(rtc_flash_mode(), 1);
        sys_tm tm{31, 41, 8, 30, 11, 2013, 0, 0, 0};
        ASSERT_EQ(rtc_set_time(&tm), 0);
        ASSERT_EQ(get_ptb(t.raw.data()), 0);
        offset = t.dev().rtc_offset();
        fwh::drain_log();
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_NE(offset, 0);
  c.reset();
  int st = -1;
  const std::string check = tsup::python3_stdlib() + " " + std::string(CMAKE_SOURCE_DIR) + "/storage/tests/fwfile_check.py ";
  const std::string out = tsup::run(check + "--table " + img, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "table in block 1 entries 8 valid\ndev sn=SN-77 usbdl=0 auto_boot=1 rtc=" + std::to_string(offset) +
                     " magic=ok cmdline=mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_mp4 "
                     "3lapp=dcf_type9\n");
  std::remove(img.c_str());
}

// The RTC in flash mode reads its offset during the peripheral start, before
// the storage start sets up the NAND host. After a run that used the NAND, the
// next run's RTC start must find no table back end and no host of that run
// (whose bounce area lay in the earlier run's pool): it fails as on a first
// run of the process, and the run goes on.
TEST(NandPtb, TheRtcStartAfterARunOnTheNandFindsNoTableOfThatRun) {
  auto r = fwh::boot([] { EXPECT_EQ(nand_host_ready(), 1); }, with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
  fwh::Options o = with(chip());
  o.bootopt += " rtc=flash";
  r = fwh::boot([] { EXPECT_EQ(rtc_flash_mode(), 1); }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "rtc: ptb read failed (-1)!")) << r.console.substr(0, 4000);
  EXPECT_TRUE(has(r, "Initialize VLT flash host controller"));
}

// What a run registered for the NAND ends with it: a bare run after a full
// boot sees neither the host nor the partition-table back end.
TEST(NandPtb, ABareRunAfterABootSeesNoHostAndNoTableBackEnd) {
  auto r = fwh::boot([] { ASSERT_NE(nand_get_host(), nullptr); }, with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
  r = fwh::run_bare(
      fwh::kAll,
      [] {
        EXPECT_EQ(nand_get_host(), nullptr);
        EXPECT_EQ(nand_host_ready(), 0);
        std::vector<UB> t(2048, 0x5a);
        EXPECT_EQ(get_ptb(t.data()), -1);
        EXPECT_EQ(set_ptb(t.data()), -8);
      },
      with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(NandPtb, BlankTableIsRepairedOnWriteAndBadBlocksAreSkipped) {
  auto c = chip();
  c->set_bad(1);  // the first block of the ptb range, bad from the factory
  auto r = fwh::boot(
      [&] {
        board::NandChip& n = fwh::board().nand();
        // The RTC's start may have written a table already: blank the range.
        for (UW b = 1; b < 3; ++b) nand_erase_block_raw(b);
        std::vector<UB> t(2048, 0);
        EXPECT_EQ(get_ptb(t.data()), -7);
        EXPECT_EQ(t, std::vector<UB>(2048, 0xff));
        ASSERT_EQ(set_ptb(t.data()), 0);
        // The caller's buffer carries the repairs; the flash holds the same.
        auto page = n.page_bytes(2 * 64);
        page.resize(2048);
        EXPECT_EQ(page, t);
        EXPECT_TRUE(n.block_erased(3));
        for (int i = 0; i < 8; ++i) {
          for (int w = 0; w < 6; ++w) EXPECT_EQ(le32(page, 28 * i + 4 * w), 0u) << i;
          EXPECT_EQ(le32(page, 28 * i + 24), 0x8732dfe6u) << i;
        }
        EXPECT_EQ(page[256], 0);  // usbdl_mode
        EXPECT_EQ(page[257], 1);  // auto_boot
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&page[258])),
                  "mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9");
        EXPECT_EQ(le32(page, 908), 0x8732dfe6u);
        // A broken entry magic resets only that entry.
        std::memcpy(&t[224], "SN-42", 5);
        t[770] = 0x34;  // rtc_offset_lo
        t[906] = 0x12;  // rtc_offset_hi
        t[168] = 0x77;  // dsp crc32
        t[140 + 24] = 0;  // rom magic broken
        t[140] = 0x55;
        t[1500] = 0xab;  // past the record: kept
        ASSERT_EQ(set_ptb(t.data()), 0);
        std::vector<UB> back(2048);
        ASSERT_EQ(get_ptb(back.data()), 0);
        EXPECT_EQ(back, t);
        EXPECT_EQ(back[140], 0);
        EXPECT_EQ(le32(back, 164), 0x8732dfe6u);
        EXPECT_EQ(back[168], 0x77);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&back[224]), 5), "SN-42");
        EXPECT_EQ(back[770], 0x34);
        EXPECT_EQ(back[906], 0x12);
        EXPECT_EQ(back[1500], 0xab);
        fwh::drain_log();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "Initial bad block. <block 1>"));
  EXPECT_TRUE(has(r, "Get ptb failed"));
}

}  // namespace

// ------------------------------------------------------------------ a full bad-block list

namespace {

// A partition whose bad-block list fills up at init (1023 entries, or a
// block more that no longer fits) stays uninited; one entry less is usable.
TEST(Nftl, AFullBadBlockListAtInitLeavesThePartitionUninited) {
  struct Case {
    UW bad;
    bool usable;
  };
  for (const Case k : {Case{1022, true}, Case{1023, false}, Case{1024, false}}) {
    SCOPED_TRACE(std::to_string(k.bad) + " bad blocks");
    auto c = chip();
    for (UW b = 0; b < k.bad; ++b) c->set_bad(244 + 3 * b);  // stg's data blocks
    auto r = fwh::boot(
        [&] {
          std::vector<UB> buf(512, 0x5a);
          if (k.usable) {
            for (int t = 0; t < 60000 && !nftl_api_is_init(NP_STG); t += 50) dly_tsk(50);
            ASSERT_TRUE(nftl_api_is_init(NP_STG));
            UW st[6];
            ASSERT_EQ(nftl_api_get_stats(NP_STG, st), 0);
            EXPECT_EQ(st[0], k.bad);
            EXPECT_EQ(nftl_api_write(NP_STG, buf.data(), 10, 1), 0);
          } else {
            EXPECT_EQ(nftl_api_init(NP_STG, 1), -12);
            EXPECT_EQ(nftl_api_is_init(NP_STG), 0);
            EXPECT_EQ(nftl_api_write(NP_STG, buf.data(), 10, 1), -1);
            EXPECT_EQ(nftl_api_read(NP_STG, buf.data(), 10, 1), -1);
          }
          fwh::drain_log();
        },
        with(c));
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(has(r, "nftl_stg: dranger! too many bad blocks!"), !k.usable) << r.console;
    EXPECT_FALSE(has(r, "read-only")) << r.console;
  }
}

}  // namespace

// ------------------------------------------------------------------ block drivers

namespace {

// Both drives' FSInfo caches dirty at once: each write-back carries its own
// drive's sector to its own place.
TEST(NandDrives, EachDriveWritesBackItsOwnFsinfoSector) {
  g_events.clear();
  auto r = fwh::boot(
      [] {
        scardmgr_register_callback(on_event);
        ASSERT_TRUE(wait_ready(SCM_SLOT_NAND));
        ASSERT_TRUE(wait_ready(SCM_SLOT_NAND2));
        std::vector<UB> sent[2];
        UW fsi[2] = {};
        for (INT d = 0; d < 2; ++d) {
          scardmgr_dev_t* dev = scardmgr_get_slot_dev(d == 0 ? SCM_SLOT_NAND : SCM_SLOT_NAND2);
          ASSERT_NE(dev, nullptr);
          UB boot[512];
          ASSERT_EQ(dev->boot_sector(boot), 0);
          fsi[d] = (boot[28] | boot[29] << 8 | boot[30] << 16 | static_cast<UW>(boot[31]) << 24) + 1;
          ASSERT_EQ(dev->cache_set(1), 0);
          UW disk = 0;
          const blkdrv_ops* ops = flprf_kit_ops(d, &disk);
          ASSERT_NE(ops, nullptr);
          sent[d] = tsup::pattern(512, 20 + d);
          UW done = 0;
          ASSERT_EQ(ops->pwrite(disk, sent[d].data(), fsi[d], 1, &done), 0);
          EXPECT_EQ(done, 1u);
        }
        for (INT d = 0; d < 2; ++d) {
          scardmgr_dev_t* dev = scardmgr_get_slot_dev(d == 0 ? SCM_SLOT_NAND : SCM_SLOT_NAND2);
          std::vector<UB> before(512);
          ASSERT_EQ(dev->read(before.data(), fsi[d], 1), 0);
          EXPECT_NE(before, sent[d]) << "drive " << d << ": absorbed in RAM until the write-back";
        }
        // Both posts wait in the flusher's queue together, as when its
        // cyclic handler flushes every drive.
        ASSERT_EQ(dis_dsp(), E_OK);
        for (INT d = 0; d < 2; ++d) scardmgr_get_slot_dev(d == 0 ? SCM_SLOT_NAND : SCM_SLOT_NAND2)->fsi_flush(0);
        ASSERT_EQ(ena_dsp(), E_OK);
        dly_tsk(500);
        for (INT d = 0; d < 2; ++d) {
          scardmgr_dev_t* dev = scardmgr_get_slot_dev(d == 0 ? SCM_SLOT_NAND : SCM_SLOT_NAND2);
          std::vector<UB> got(512);
          ASSERT_EQ(dev->read(got.data(), fsi[d], 1), 0);
          EXPECT_EQ(got, sent[d]) << "drive " << d;
        }
      },
      with(chip("ecf10095")));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The kit's cache sizes of both NAND drives come from "flprf2_cache" when
// the four numbers are sound, and the drive geometry the kit sees.
TEST(NandDrives, KitCacheSizesAndDriveGeometry) {
  struct Case {
    const char* option;
    const char* printed;
  };
  const Case cases[] = {
      {"", "pages:32, dat pages:32, fat buf:4, data buf:8"},
      {"flprf2_cache=16,16,2,4", "pages:16, dat pages:16, fat buf:2, data buf:4"},
      {"flprf2_cache=64,64,4,80", "pages:32, dat pages:32, fat buf:4, data buf:8"},  // data buffer above data pages
      {"flprf2_cache=64,64,4", "pages:32, dat pages:32, fat buf:4, data buf:8"},
  };
  for (const Case& k : cases) {
    fwh::Options o = with(chip());
    o.bootopt += std::string(" ") + k.option;
    auto r = fwh::boot(
        [&] {
          if (*k.option != '\0') return;
          UW disk = 0;
          const blkdrv_ops* ops = flprf_kit_ops(0, &disk);
          ASSERT_NE(ops, nullptr);
          for (int t = 0; t < 5000 && !nftl_api_is_init(NP_STG); t += 10) dly_tsk(10);
          blkdrv_disk_info info{};
          ASSERT_EQ(ops->get_info(disk, &info), 0);
          EXPECT_EQ(info.total_sectors, 957440u);
          EXPECT_EQ(info.cylinders, 949u);
          EXPECT_EQ(info.heads, 16u);
          EXPECT_EQ(info.sectors_per_track, 63u);
        },
        o);
    ASSERT_TRUE(r.body_finished) << k.option << ": " << r.detail;
    EXPECT_TRUE(has(r, std::string("fl1prf2 - fat ") + k.printed)) << k.option;
    EXPECT_TRUE(has(r, std::string("fl2prf2 - fat ") + k.printed)) << k.option;
  }
}

}  // namespace

namespace {

int count_events(INT slot, INT event) {
  int n = 0;
  for (INT e : g_events) n += e == (slot << 8 | event) ? 1 : 0;
  return n;
}

bool wait_events(INT slot, INT event, int n) {
  for (int t = 0; t < 60000; t += 50) {
    if (count_events(slot, event) >= n) return true;
    dly_tsk(50);
  }
  return false;
}

// An eject and insert of the NAND gives each drive its own FSInfo cache
// state back: drive A (FAT32) on again, drive G (FAT16) left off.
TEST(NandDrives, EjectAndInsertKeepEachDrivesFsinfoCacheState) {
  g_events.clear();
  auto r = fwh::boot(
      [] {
        scardmgr_register_callback(on_event);
        ASSERT_TRUE(wait_events(SCM_SLOT_NAND2, SCM_EV_READY, 1));
        scardmgr_dev_t* a = scardmgr_get_slot_dev(SCM_SLOT_NAND);
        scardmgr_dev_t* g = scardmgr_get_slot_dev(SCM_SLOT_NAND2);
        ASSERT_EQ(flprf_part_type(0), SCM_PT_FAT32);
        ASSERT_EQ(a->cache_set(1), 0);
        EXPECT_EQ(g->cache_state(), 0);
        a->eject();
        g->eject();
        ASSERT_TRUE(wait_events(SCM_SLOT_NAND2, SCM_EV_GONE, 1));
        EXPECT_EQ(a->cache_state(), 0);
        a->insert();
        g->insert();
        ASSERT_TRUE(wait_events(SCM_SLOT_NAND2, SCM_EV_READY, 2));
        EXPECT_EQ(a->cache_state(), 1);
        EXPECT_EQ(g->cache_state(), 0);
      },
      with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
