// The formats shared with the boot chain: byte offsets of the records, the
// table repair, the firmware-partition placement and the media layout rule.
#include <gtest/gtest.h>

#include <vector>

#include "flash_layout.h"
#include "storage/nand.h"

namespace {

TEST(FlashLayout, DefaultPlacementWith128KBlocks) {
  auto pairs = nand_place_pairs(kDefaultNandSizes, 128 * 1024);
  const std::array<fw_pair_t, kFwPartitions> want = {
      fw_pair_t{0, 1}, {1, 2}, {3, 2}, {5, 0}, {5, 48}, {0, 0}, {0, 0}, {53, 40}, {93, 16}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(nand_fw_end(pairs), 109u);
}

TEST(FlashLayout, PlacementEdges) {
  auto sizes = kDefaultNandSizes;
  sizes[MP_PRI] = 0;  // an empty pri moves nothing after it
  auto pairs = nand_place_pairs(sizes, 128 * 1024);
  EXPECT_EQ(pairs[MP_PRI], (fw_pair_t{0, 0}));
  EXPECT_EQ(pairs[MP_ROM], (fw_pair_t{5, 40}));
  sizes = kDefaultNandSizes;
  sizes[MP_ROM] = 3 * 128 * 1024;  // whole blocks take exactly that many
  EXPECT_EQ(nand_place_pairs(sizes, 128 * 1024)[MP_ROM].count, 3u);
  sizes[MP_ROM] += 1;  // one byte more, one block more
  EXPECT_EQ(nand_place_pairs(sizes, 128 * 1024)[MP_ROM].count, 4u);
}

TEST(FlashLayout, MediaLayoutOfTheBuiltInChip) {
  auto L = nand_layout_media(109, 4096, 128 * 1024);
  EXPECT_FALSE(L.out_of_space);
  EXPECT_EQ(L.part[NP_PREF], (nand_layout_part_t{4080, 9, 5, 1, 0}));
  EXPECT_EQ(L.part[NP_CALIB], (nand_layout_part_t{4089, 7, 5, 1, 0}));
  EXPECT_EQ(L.part[NP_RAW], (nand_layout_part_t{109, 64, 24, 1, 0}));
  EXPECT_EQ(L.part[NP_STG2], (nand_layout_part_t{173, 64, 24, 1, 16}));
  EXPECT_EQ(L.part[NP_STG], (nand_layout_part_t{237, 3843, 24, 4, 16}));
}

TEST(FlashLayout, SixteenMegabyteChipRunsOutOfSpace) {
  auto pairs = nand_place_pairs(kDefaultNandSizes, 16 * 1024);
  EXPECT_EQ(nand_fw_end(pairs), 865u);
  auto L = nand_layout_media(865, 1024, 16 * 1024);
  EXPECT_TRUE(L.out_of_space);
  // pref (32 + 5) and calib (16 + 5) end the space for the rest at block 966.
  EXPECT_EQ(L.part[NP_PREF], (nand_layout_part_t{966, 37, 5, 1, 0}));
  EXPECT_EQ(L.part[NP_CALIB], (nand_layout_part_t{1003, 21, 5, 1, 0}));
  EXPECT_EQ(L.part[NP_RAW].blocks, 344u);  // computed, but it does not fit
  EXPECT_EQ(L.part[NP_STG2].blocks, 0u);
  // What each row owns: raw would reach past prf and past the chip.
  EXPECT_EQ(L.space_end, 966u);
  EXPECT_EQ(nand_media_owned(L, NP_RAW), nand_layout_part_t{});
  EXPECT_EQ(nand_media_owned(L, NP_STG), nand_layout_part_t{});
  EXPECT_EQ(nand_media_owned(L, NP_PREF), L.part[NP_PREF]);
  EXPECT_EQ(nand_media_owned(L, NP_CALIB), L.part[NP_CALIB]);
  // The host's record keeps the rows; read back from them, raw owns nothing still.
  const nand_media_layout_t H = nand_media_layout_of(L.part.data(), 1024);
  EXPECT_EQ(H.space_end, 966u);
  EXPECT_EQ(nand_media_owned(H, NP_RAW), nand_layout_part_t{});
}

// The rows own their blocks up to the last one before pref, and not one more.
TEST(FlashLayout, OwnedRowsEndAtTheSpaceForThem) {
  struct Case {
    const char* name;
    std::uint32_t F;
    bool raw, stg2, stg;
  };
  // 4096 blocks of 128 KB: pref at 4080; raw and stg2 take 64 each.
  const Case cases[] = {
      {"room for all", 109, true, true, true},
      {"stg2 ends at pref", 4080 - 128, true, true, false},
      {"stg2 one past pref", 4080 - 127, true, false, false},
      {"raw ends at pref", 4080 - 64, true, false, false},
      {"raw one past pref", 4080 - 63, false, false, false},
      {"firmware up to pref", 4080, false, false, false},
  };
  for (const Case& c : cases) {
    auto L = nand_layout_media(c.F, 4096, 128 * 1024);
    EXPECT_EQ(nand_media_owned(L, NP_RAW).blocks != 0, c.raw) << c.name;
    EXPECT_EQ(nand_media_owned(L, NP_STG2).blocks != 0, c.stg2) << c.name;
    EXPECT_EQ(nand_media_owned(L, NP_STG).blocks != 0, c.stg) << c.name;
    EXPECT_EQ(nand_media_owned(L, NP_PREF), (nand_layout_part_t{4080, 9, 5, 1, 0})) << c.name;
    const nand_media_layout_t H = nand_media_layout_of(L.part.data(), 4096);
    EXPECT_EQ(H.space_end, L.space_end) << c.name;
    for (int r = 0; r < NP_COUNT; ++r) {
      const nand_layout_part_t o = nand_media_owned(L, r);
      EXPECT_EQ(nand_media_owned(H, r), o) << c.name << " " << r;
      if (o.blocks != 0 && r != NP_PREF && r != NP_CALIB) {
        EXPECT_LE(o.first + o.blocks, 4080u) << c.name << " " << r;
      }
    }
  }
}

// Without pref (or without both) the space ends at calib (or the device's end).
TEST(FlashLayout, RowsReadBackEndTheirSpaceAtCalibOrTheDevice) {
  struct Case {
    const char* name;
    std::uint32_t pref, calib, end;
  };
  const Case cases[] = {{"no pref", 0, 256 * 1024, 4089}, {"neither", 0, 0, 4096}, {"both", 512 * 1024, 256 * 1024, 4080}};
  for (const Case& c : cases) {
    nand_media_sizes_t s;
    s.pref = c.pref;
    s.calib = c.calib;
    const auto L = nand_layout_media(109, 4096, 128 * 1024, s);
    ASSERT_FALSE(L.out_of_space) << c.name;
    EXPECT_EQ(L.space_end, c.end) << c.name;
    const nand_media_layout_t H = nand_media_layout_of(L.part.data(), 4096);
    EXPECT_EQ(H.space_end, c.end) << c.name;
    for (int r = 0; r < NP_COUNT; ++r) EXPECT_EQ(nand_media_owned(H, r), L.part[static_cast<std::size_t>(r)]) << c.name;
  }
}

// Sizes and reserve sets come from a file: none of them may wrap the rule.
TEST(FlashLayout, TheRuleNeverWraps) {
  EXPECT_EQ(ceil_div(0xffffffffu, 128 * 1024), 32768u);
  EXPECT_EQ(ceil_div(0xffffffffu, 1), 0xffffffffu);
  EXPECT_EQ(ceil_div(0, 512), 0u);
  // 4 GiB less a byte is 32768 blocks of 128 KB, not 0.
  auto p = nand_media_size(0xffffffffu, 128 * 1024, 5);
  EXPECT_EQ(p.zones, 33u);
  EXPECT_EQ(p.reserve, 24u);  // ceil((32768 / 33) * 24 / 1000)
  EXPECT_EQ(p.blocks, 32768u + 24u);
  // A minimum reserve of 2^32 - 1 cannot wrap into a small row.
  p = nand_media_size(512 * 1024, 128 * 1024, 0xffffffffu);
  EXPECT_EQ(p.blocks, 0xffffffffu);
  // Reserve blocks per unit of 2^32 - 1: 64-bit, not wrapped.
  p = nand_media_size(5 * 1024 * 1024, 128 * 1024, 24, 1000, 0xffffffffu);
  EXPECT_EQ(p.reserve, 171798692u);  // ceil(40 * (2^32 - 1) / 1000)
  for (std::size_t row : {std::size_t{NP_PREF}, std::size_t{NP_RAW}, std::size_t{NP_STG}}) {
    nand_media_sizes_t s;
    s.per[row] = 0;  // no blocks per unit: no layout, no division by zero
    EXPECT_TRUE(nand_layout_media(109, 4096, 128 * 1024, s).out_of_space) << row;
  }
  nand_media_sizes_t huge;
  huge.pref = 0xffffffffu;
  EXPECT_TRUE(nand_layout_media(109, 4096, 128 * 1024, huge).out_of_space);
  huge = nand_media_sizes_t{};
  huge.stg2 = 0xffffffffu;
  EXPECT_TRUE(nand_layout_media(109, 4096, 128 * 1024, huge).out_of_space);
}

// The translation layer's geometry of a row: a zone that would hold
// nothing but reserve makes the row absent instead of a logical block count
// that wraps.
TEST(FlashLayout, GeometryLeavesEveryZoneALogicalBlock) {
  nand_host_t h{};
  h.page_size = 2048;
  h.pages_per_block = 64;
  h.entries_per_zone = 1024;
  // raw with the reserve set {10, 24, 24}: 40 blocks in 4 zones, 24 reserve
  // each; data from block 112, 15 blocks a zone.
  const auto raw = nand_media_size(5 * 1024 * 1024, 128 * 1024, 24, 10, 24);
  EXPECT_EQ(raw, (nand_layout_part_t{0, 64, 24, 4, 0}));
  EXPECT_EQ(nand_part_geom(&h, 109, 109 + 64, 4, 24, 0).zones, 0u);
  EXPECT_EQ(nand_part_geom(&h, 109, 109 + 64, 4, 24, 0).logical_per_zone, 0u);
  // One logical block a zone is enough.
  EXPECT_EQ(nand_part_geom(&h, 109, 109 + 64, 4, 14, 0).logical_per_zone, 1u);
  // The built-in rows: raw 40 logical blocks, stg2 table area 173-176 and 36.
  auto g = nand_part_geom(&h, 109, 173, 1, 24, 0);
  EXPECT_EQ(g.logical_per_zone, 40u);
  g = nand_part_geom(&h, 173, 237, 1, 24, 16);
  EXPECT_EQ(g.table_blocks, 4u);
  EXPECT_EQ(g.data_first, 177u);
  EXPECT_EQ(g.logical_per_zone, 36u);
  // 2^32 - 1 table copies: the table area alone passes the row.
  EXPECT_EQ(nand_part_geom(&h, 173, 237, 1, 24, 0xffffffffu).zones, 0u);
}

TEST(FlashLayout, RecordsSitAtTheirOffsets) {
  ptb_t t;
  t.raw.fill(0xff);
  ptb_dev_t d = ptb_dev_t::defaults();
  d.set_rtc_offset(-2);
  d.pri_addr = 0x11223344;
  t.set_dev(d);
  EXPECT_EQ(flash_le::get16(&t.raw[224 + 546]), 0xfffe);
  EXPECT_EQ(flash_le::get16(&t.raw[224 + 682]), 0xffff);
  EXPECT_EQ(flash_le::get32(&t.raw[795]), 0x11223344u);  // odd offset, little-endian
  EXPECT_EQ(flash_le::get32(&t.raw[908]), kPtbEntryMagic);
  EXPECT_EQ(t.raw[257], 1);  // auto_boot
  EXPECT_EQ(t.raw[912], 0xff);  // past the record: untouched
  EXPECT_EQ(t.dev().rtc_offset(), -2);
  part_header_t h{0xdeadbeef, 0x10003, 0x7dd0c0d, 0x728, 0, 1, kPartHeaderMagic};
  t.set_entry(MP_PBA, ptb_entry_t::from_header(h));
  EXPECT_EQ(flash_le::get32(&t.raw[196]), 0xdeadbeefu);
  EXPECT_EQ(flash_le::get32(&t.raw[196 + 24]), kPtbEntryMagic);
  EXPECT_EQ(t.raw[56], 0xff);  // pri's entry untouched
}

TEST(FlashLayout, RepairResetsOnlyInvalidParts) {
  ptb_t t;
  t.raw.fill(0xff);
  EXPECT_EQ(t.repair(), 9);
  for (int id : {MP_BST, MP_BLD, MP_PBA, MP_PRI, MP_BAK, MP_RMD, MP_ROM, MP_DSP}) {
    ptb_entry_t e = t.entry(id);
    EXPECT_EQ(e.magic, kPtbEntryMagic);
    EXPECT_EQ(e.crc32 | e.ver_num | e.img_len | e.flag, 0u);
  }
  EXPECT_STREQ(t.dev().cmdline.data(), kDefaultCmdline);
  ptb_dev_t d = t.dev();
  d.sn = {'S', 'N', '1'};
  d.set_rtc_offset(12345678);
  t.set_dev(d);
  t.raw[140 + 24] = 0;  // rom's entry magic broken
  t.raw[140] = 0x55;
  t.set_entry(MP_DSP, ptb_entry_t{1, 2, 3, 4, 5, 6, kPtbEntryMagic});
  EXPECT_EQ(t.repair(), 1);
  EXPECT_EQ(t.entry(MP_ROM).crc32, 0u);
  EXPECT_EQ(t.entry(MP_DSP).img_len, 4u);
  EXPECT_STREQ(t.dev().sn.data(), "SN1");
  EXPECT_EQ(t.dev().rtc_offset(), 12345678);
}

TEST(FlashLayout, CmdlineIsBoundedAndTerminated) {
  std::string longer(600, 'x');
  ptb_dev_t d;
  ptb_dev_t::set_boot_cmdline(&d, longer.c_str());
  EXPECT_EQ(std::string(d.cmdline.data()).size(), 511u);
}

TEST(FlashLayout, HeadersRoundTrip) {
  fwfile_header_t f;
  for (int i = 0; i < fwfile_header_t::kWords; ++i) f.w[static_cast<std::size_t>(i)] = 0x01000000u * i + i;
  std::vector<std::uint8_t> b(fwfile_header_t::kSize);
  f.encode(b.data());
  EXPECT_EQ(b[56], 14);  // word 14 (magic) at byte 56
  EXPECT_EQ(b[59], 14);
  EXPECT_EQ(fwfile_header_t::decode(b.data()).w, f.w);
  EXPECT_EQ(fwfile_header_t::range_index(MP_PBA), 2);
  EXPECT_EQ(fwfile_header_t::range_index(MP_BAK), -1);
  EXPECT_EQ(f.nand_size(MP_PRI), f.w[73]);
  part_header_t h{1, 2, 3, 4, 5, 6, 7};
  std::vector<std::uint8_t> hb(256, 0xaa);
  h.encode(hb.data());
  EXPECT_EQ(hb[255], 0);
  EXPECT_EQ(part_header_t::decode(hb.data()).magic, 7u);
}

}  // namespace
