// The formats shared with the boot chain: byte offsets of the records, the
// table repair, the firmware-partition placement and the media layout rule.
#include <gtest/gtest.h>

#include <vector>

#include "flash_layout.h"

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
