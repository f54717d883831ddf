// The flash programmer on the NAND model: the whole run over a flashing
// image, header and extent cases, bad blocks, the partition table and the
// boot loader's copy of the flow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "boot_rig.h"
#include "flashimg.h"
#include "soc/dram.h"

namespace {

using boot_test::BareRig;

constexpr std::uint32_t kDate = 0x07dd0c0d;  // 2013/12/13

std::vector<flashimg::Part> small_parts() {
  auto bytes = [](std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    return v;
  };
  return {
      {MP_BST, 0x10003, kDate, 0, 1, bytes(0x728, 1)},
      {MP_BLD, 0x10003, kDate, 0xc0000000u, 0, bytes(0x24130, 2)},
      {MP_PRI, 0x00001, kDate, 0xc0100000u, 0, bytes(300000, 3)},
      {MP_ROM, 0x20000, kDate, 0, 1, bytes(200000, 4)},
      {MP_DSP, 0x10000, kDate, 0xc34fffb0u, 0, bytes(5000, 5)},
  };
}

struct Fwprog : ::testing::Test {
  std::unique_ptr<BareRig> rig;
  flashimg::Image img;

  void power(const std::string& chip) {
    rig.reset();
    rig = std::make_unique<BareRig>();
    rig->fit_nand(chip);
    rig->start();
  }
  void load(const flashimg::Image& i) {
    img = i;
    std::memcpy(dram_span(boot::kFlashImageBase, static_cast<std::uint32_t>(i.bytes.size())), i.bytes.data(), i.bytes.size());
  }
  int run() { return boot::memfwprog_main(boot::kFlashImageBase, img.layout_offset); }
  std::uint32_t report(int w) { return flash_le::get32(static_cast<std::uint8_t*>(dram_ptr(boot::kFwprogReport + 4u * w))); }
  std::string out() { return rig->take(); }
  // Main bytes of n bytes of a partition's image starting at block.
  std::vector<std::uint8_t> read_blocks(const std::vector<std::uint32_t>& blocks, std::size_t n) {
    const auto& g = rig->nand->geometry();
    std::vector<std::uint8_t> v;
    for (std::uint32_t b : blocks)
      for (std::uint32_t p = 0; p < g.pages_per_block && v.size() < n; ++p) {
        auto page = rig->nand->page_bytes(std::uint64_t{b} * g.pages_per_block + p);
        v.insert(v.end(), page.begin(), page.begin() + g.page_size);
      }
    return v;
  }
  ptb_t table() {
    ptb_t t;
    auto page = rig->nand->page_bytes(std::uint64_t{1} * rig->nand->geometry().pages_per_block);
    std::memcpy(t.raw.data(), page.data(), 2048);
    return t;
  }
};

TEST_F(Fwprog, WholeRunWithABadBlockAndAProgramFailure) {
  power("adda1095");
  rig->nand->set_bad(6);  // factory-bad, inside pri
  rig->nand->arm_fault(board::NandChip::Fault::kProgram, 53, 1);  // first rom block
  auto parts = small_parts();
  load(flashimg::build(parts));
  EXPECT_EQ(run(), 0);
  std::string o = out();
  EXPECT_NE(o.find("In-memory Firmware Flash Programming Utility"), std::string::npos);
  EXPECT_NE(o.find("initial bad block. <block 6>\r\nTry next block...\r\n"), std::string::npos);
  EXPECT_NE(o.find("program failed. <block 53, page 1>\r\n"), std::string::npos);
  EXPECT_NE(o.find("\r\n------ Report ------\r\nBST:\tsuccess\r\nBLD:\tsuccess\r\nPRI:\tsuccess\r\n"
                   "ROM:\tsuccess\r\nDSP:\tsuccess\r\n\r\n\t- Program Terminated -\r\n"),
            std::string::npos)
      << o;
  // Progress: one whole line per percentage step of each run (the erase
  // of the 1954 unused blocks among them), each run ending at 100%.
  std::size_t lines = 0, hundreds = 0;
  for (std::size_t at = 0; (at = o.find("progress: ", at)) != std::string::npos; ++at) {
    const std::size_t end = o.find("%\r\n", at);
    ASSERT_NE(end, std::string::npos) << o.substr(at, 40);
    const std::string pct = o.substr(at + 10, end - at - 10);
    ASSERT_LE(pct.size(), 3u) << "one line per step: " << o.substr(at, 60);
    ++lines;
    hundreds += pct == "100";
  }
  EXPECT_EQ(hundreds, 6u) << "five partitions and the erase of the unused blocks";
  EXPECT_LE(lines, 6u * 101u);
  EXPECT_EQ(o.find("%\rprogress"), std::string::npos);
  EXPECT_EQ(report(8), 0xb0329ac3u);
  EXPECT_EQ(report(2), 0u);
  EXPECT_EQ(report(4), 0u);
  EXPECT_EQ(report(5), 0u);
  for (int w : {0, 1, 3, 6, 7}) EXPECT_LT(report(w), 0x1000000u) << w;
  EXPECT_EQ(report(1), 256u + 0x24130u);

  // Images where the layout puts them: pri skips block 6, rom moves to 54.
  struct Where {
    std::size_t part;
    std::vector<std::uint32_t> blocks;
  };
  for (const Where& w : {Where{0, {0}}, Where{1, {3, 4}}, Where{2, {5, 7, 8}}, Where{3, {54, 55}}, Where{4, {93}}}) {
    const auto& data = parts[w.part].data;
    auto got = read_blocks(w.blocks, data.size());
    ASSERT_GE(got.size(), data.size());
    EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size()), 0) << "part " << w.part;
    // The last page is padded with 0xff.
    std::size_t tail = (2048 - data.size() % 2048) % 2048;
    for (std::size_t i = data.size(); i < data.size() + tail && i < got.size(); ++i)
      ASSERT_EQ(got[i], 0xff) << "part " << w.part << " byte " << i;
  }
  // The failed block carries markers in pages 2 and 3 at spare byte 0.
  EXPECT_EQ(rig->nand->page_bytes(53 * 64 + 2)[2048], 0x00);
  EXPECT_EQ(rig->nand->page_bytes(53 * 64 + 3)[2048], 0x00);
  // Every block after dsp is erased.
  for (std::uint32_t b = 94; b < 2048; ++b) ASSERT_TRUE(rig->nand->block_erased(b)) << b;
  // The table: entries from the headers, the default environment.
  ptb_t t = table();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ptb_entry_t e = t.entry(parts[i].id);
    part_header_t h = flashimg::header_of(parts[i]);
    EXPECT_EQ(e, ptb_entry_t::from_header(h)) << i;
  }
  EXPECT_EQ(t.entry(MP_PBA), (ptb_entry_t{0, 0, 0, 0, 0, 0, kPtbEntryMagic}));
  ptb_dev_t dev = t.dev();
  EXPECT_TRUE(dev.valid());
  EXPECT_EQ(dev.auto_boot, 1);
  EXPECT_EQ(dev.usbdl_mode, 0);
  EXPECT_STREQ(dev.cmdline.data(), kDefaultCmdline);
}

// The entry writes the translation tables before the main flow: I/O
// uncached, DRAM cached, the high vector page on DRAM's first page, the
// rest faulting.
TEST_F(Fwprog, EntryWritesTheTranslationTables) {
  power("adda1095");
  std::memset(dram_span(boot::kFwprogTtb, 0x4000), 0xa5, 0x4000);
  std::memset(dram_span(boot::kFwprogCoarse, 0x400), 0xa5, 0x400);
  load(flashimg::build(small_parts()));
  ASSERT_EQ(boot::fwprog_entry(boot::kFlashImageBase), 0);
  EXPECT_EQ(boot::kFwprogTtb % 0x4000, 0u);
  auto l1 = [](std::uint32_t i) { return flash_le::get32(static_cast<std::uint8_t*>(dram_ptr(boot::kFwprogTtb + 4 * i))); };
  auto l2 = [](std::uint32_t i) { return flash_le::get32(static_cast<std::uint8_t*>(dram_ptr(boot::kFwprogCoarse + 4 * i))); };
  const struct {
    std::uint32_t index, value;
  } l1_cases[] = {{0x000, 0}, {0x5ff, 0}, {0x600, 0x60000c12u}, {0x7ff, 0x7ff00c12u}, {0x800, 0}, {0xbff, 0},
                  {0xc00, 0xc0000c1eu}, {0xc7f, 0xc7f00c1eu}, {0xc80, 0}, {0xffe, 0}, {0xfff, boot::kFwprogCoarse | 0x11u}};
  for (const auto& c : l1_cases) EXPECT_EQ(l1(c.index), c.value) << std::hex << c.index;
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint32_t want = i < 240 ? 0u : i == 240 ? 0xc000000eu : i < 255 ? 2u : 0u;
    EXPECT_EQ(l2(i), want) << i;
  }
  EXPECT_NE(out().find("\t- Program Terminated -\r\n"), std::string::npos);
}

// A serial-PROM strapping sets the SPI controller up before anything is
// programmed; NAND boot alone leaves it alone.
TEST_F(Fwprog, SerialPromStrappingSetsUpTheSpiController) {
  for (std::uint32_t strap : {0xc00u, 0x400u}) {
    power("adda1095");
    rig->chip.rct().set_strapping(strap);
    writel(0x70170000u + 0x03c, 0);
    writel(0x70002000u + 0x08, 1);
    load(flashimg::build(small_parts()));
    run();
    const bool spi = strap == 0xc00u;
    EXPECT_EQ(readl(0x70170000u + 0x03c) != 0, spi) << std::hex << strap;
    EXPECT_EQ(readl(0x70002000u + 0x08), spi ? 0u : 1u) << std::hex << strap;
  }
}

TEST_F(Fwprog, HeaderAndExtentCases) {
  struct Case {
    const char* name;
    std::size_t part;  // which part is spoilt
    int code;
    const char* line;
  };
  const Case cases[] = {
      {"bad magic", 1, 1, "wrong magic!\r\n"},
      {"version 0", 1, 4, "invalid version!\r\n"},
      {"date 0", 2, 5, "invalid date!\r\n"},
      {"bad crc", 3, 3, " failed!\r\n"},
      {"bst of 2049 bytes", 0, 2, "bst length is bigger than 2048\r\nIt may be caused by nand and nor drivers"},
      {"img_len past its extent", 4, 2, "\r\nfailed: (invalid length)!\r\n"},
      {"end past the layout header", 4, 2, "\r\nfailed: (invalid length)!\r\n"},
  };
  const int kWord[5] = {0, 1, 3, 6, 7};
  for (const Case& c : cases) {
    power("adda1095");
    auto parts = small_parts();
    if (c.part == 0) parts[0].data.resize(2049, 0x11);
    flashimg::Image i = flashimg::build(parts);
    std::uint8_t* h = i.bytes.data() + i.part_offset[c.part];
    if (c.code == 1) flash_le::put32(h + 24, 0x12345678);
    if (c.code == 4) flash_le::put32(h + 4, 0);
    if (c.code == 5) flash_le::put32(h + 8, 0);
    if (c.code == 3) h[256 + 100] ^= 1;
    // A length that reaches past the partition's end (and the image) must
    // not be read at all.
    if (c.name[0] == 'i') flash_le::put32(h + 12, 0x7ffffff0u);
    // A sound header whose range runs on into the layout header.
    if (c.name[0] == 'e') flash_le::put32(i.bytes.data() + i.layout_offset + 4 * 13, i.layout_offset + 16);
    load(i);
    ASSERT_EQ(run(), 0) << c.name;
    std::string o = out();
    EXPECT_NE(o.find(c.line), std::string::npos) << c.name << "\n" << o;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      std::uint32_t w = report(kWord[p]);
      EXPECT_EQ(w >> 24, p == c.part ? static_cast<std::uint32_t>(c.code) : 0u) << c.name << " part " << p;
    }
    EXPECT_NE(o.find("*** FAILED! ***"), std::string::npos) << c.name;
    // The others are still programmed and recorded.
    ptb_t t = table();
    for (std::size_t p = 0; p < parts.size(); ++p)
      EXPECT_EQ(t.entry(parts[p].id).img_len != 0, p != c.part) << c.name << " part " << p;
  }
}

TEST_F(Fwprog, UnusedBlocksEraseToTheDevicesOwnLastBlock) {
  // 1024 blocks: erasing on to block 2047 would wrap onto the bootstrap.
  power("ecf10095");
  load(flashimg::build(small_parts()));
  ASSERT_EQ(run(), 0);
  std::string o = out();
  EXPECT_NE(o.find("Begin:109 End:1024\r\n"), std::string::npos) << o;
  auto parts = small_parts();
  auto bst = read_blocks({0}, parts[0].data.size());
  EXPECT_EQ(std::memcmp(bst.data(), parts[0].data.data(), parts[0].data.size()), 0);
  for (int w : {0, 1, 3, 6, 7}) EXPECT_LT(report(w), 0x1000000u) << w;
}

TEST_F(Fwprog, PartitionTableReadRepairAndErase) {
  power("adda1095");
  boot::nand_detect();
  boot::nand_init();
  // A blank device holds no table: erased pages pass the ECC, but they are
  // not a table.
  ptb_t t, erased;
  erased.raw.fill(0xff);
  t.raw.fill(0x11);
  out();
  EXPECT_EQ(boot::fwprog_get_ptb(&t), -7);
  EXPECT_EQ(t.raw, erased.raw);
  EXPECT_EQ(out(), "Get ptb failed\r\n");
  // A factory-bad first ptb block: the table goes to the next one.
  rig->nand->set_bad(1);
  t.raw.fill(0xff);
  ptb_dev_t keep = ptb_dev_t::defaults();
  std::strcpy(keep.sn.data(), "SN123");
  keep.set_rtc_offset(-12345);
  t.set_dev(keep);
  flash_le::put32(t.raw.data() + 2000, 0xabcdef01u);
  ASSERT_EQ(boot::fwprog_set_ptb(&t), 0);
  EXPECT_EQ(rig->nand->page_bytes(2 * 64)[224], 'S');
  ptb_t back;
  ASSERT_EQ(boot::fwprog_get_ptb(&back), 0);
  EXPECT_EQ(back.raw, t.raw);
  EXPECT_EQ(back.dev().rtc_offset(), -12345);  // bytes 546-547 and 682-683 as found
  EXPECT_EQ(flash_le::get32(back.raw.data() + 2000), 0xabcdef01u);
  for (int id : {MP_BST, MP_BLD, MP_PRI, MP_BAK, MP_RMD, MP_ROM, MP_DSP, MP_PBA})
    EXPECT_EQ(back.entry(id), (ptb_entry_t{0, 0, 0, 0, 0, 0, kPtbEntryMagic})) << id;
  // erase bld: its entry only; erase ptb: the defaults again.
  back.set_entry(MP_ROM, ptb_entry_t{1, 2, 3, 4, 5, 6, kPtbEntryMagic});
  ASSERT_EQ(boot::fwprog_set_ptb(&back), 0);
  out();
  EXPECT_EQ(boot::fwprog_erase_partition(MP_BLD), 0);
  EXPECT_NE(out().find("erase bld ... \r\n"), std::string::npos);
  ASSERT_EQ(boot::fwprog_get_ptb(&t), 0);
  EXPECT_EQ(t.entry(MP_ROM).img_len, 4u);
  EXPECT_STREQ(t.dev().sn.data(), "SN123");
  EXPECT_EQ(boot::fwprog_erase_partition(MP_PTB), 0);
  ASSERT_EQ(boot::fwprog_get_ptb(&t), 0);
  EXPECT_EQ(t.entry(MP_ROM).img_len, 0u);
  EXPECT_STREQ(t.dev().sn.data(), "");
  EXPECT_EQ(boot::fwprog_erase_partition(13), -1);
}

// `erase` of a media partition erases exactly the blocks the layout rule
// gives it. On a 16 MB chip the firmware partitions take 865 of the 1024
// blocks: raw (344 blocks) and stg have no room, and erasing them must touch
// neither prf and cal nor anything past the chip.
TEST_F(Fwprog, MediaPartitionErasesTakeOnlyTheirOwnBlocks) {
  struct Case {
    const char* chip;
    int id;
    std::uint32_t first, count;
    bool out_of_space;
    bool erase;  // erased too (erases are slow on the model: a few)
  };
  const Case cases[] = {
      {"adda1095", MP_RAW, 109, 64, false, false}, {"adda1095", MP_STG, 237, 1795, false, false},
      {"adda1095", MP_PRF, 2032, 9, false, false}, {"adda1095", MP_CAL, 2041, 7, false, true},
      {"ad730000", MP_RAW, 0, 0, true, true},      {"ad730000", MP_STG, 0, 0, true, true},
      {"ad730000", MP_PRF, 966, 37, true, false},  {"ad730000", MP_CAL, 1003, 21, true, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.chip) + " " + boot::fwprog_part_name(c.id);
    power(c.chip);
    boot::nand_detect();
    boot::nand_init();
    std::uint32_t first = 1, count = 1;
    out();
    ASSERT_TRUE(boot::fwprog_nand_range(c.id, &first, &count)) << what;
    EXPECT_EQ(first, c.first) << what;
    EXPECT_EQ(count, c.count) << what;
    EXPECT_EQ(out() == "NAND is out of space for partitinos\r\n", c.out_of_space) << what;
    if (!c.erase) continue;
    const auto& g = rig->nand->geometry();
    const std::uint32_t blocks = g.blocks();
    for (std::uint32_t b = 0; b < blocks; ++b) rig->nand->poke(std::uint64_t{b} * g.pages_per_block, 0, 0x00);
    EXPECT_EQ(boot::fwprog_erase_partition(c.id), 0) << what;
    const std::string o = out();
    for (std::uint32_t b = 0; b < blocks; ++b)
      ASSERT_EQ(rig->nand->block_erased(b), b >= c.first && b < c.first + c.count) << what << " block " << b;
    EXPECT_EQ(o.find("nitial bad block"), std::string::npos) << what << o;
    EXPECT_NE(o.find("done\r\n"), std::string::npos) << what << o;
  }
}

TEST_F(Fwprog, TooFewGoodBlocksAndBadMarksOfEarlierRuns) {
  power("adda1095");
  boot::nand_detect();
  boot::nand_init();
  const std::uint32_t img = 0xc1000000u;
  std::vector<std::uint8_t> data(3 * 128 * 1024, 0x5a);
  std::memcpy(dram_span(img, static_cast<std::uint32_t>(data.size())), data.data(), data.size());
  // Two blocks cannot hold three blocks of data.
  EXPECT_EQ(boot::fwprog_write_nand(img, static_cast<std::uint32_t>(data.size()), 200, 2, nullptr), -6);
  // A block marked late (page 2) is erased and written again.
  rig->nand->poke(300 * 64 + 2, 2048, 0x00);
  EXPECT_EQ(boot::fwprog_check_bad_block(300), 2);
  EXPECT_EQ(boot::fwprog_write_nand(img, 4096, 300, 1, nullptr), 0);
  EXPECT_EQ(boot::fwprog_check_bad_block(300), 0);
  // A page that reads back wrong moves the block's data to the next block.
  // (The bad-block check's spare read of page 0 takes the first.)
  rig->nand->arm_fault(board::NandChip::Fault::kUncorrectable, 310, 0, 2);
  EXPECT_EQ(boot::fwprog_write_nand(img, 4096, 310, 2, nullptr), 0);
  EXPECT_NE(out().find("read failed. <block 310, page 0>\r\n"), std::string::npos);
  EXPECT_EQ(boot::fwprog_check_bad_block(310), 2);
  EXPECT_EQ(rig->nand->page_bytes(311 * 64)[0], 0x5a);
}

// Partitions without room on the flash refuse any image, even an empty one.
TEST_F(Fwprog, PartitionsWithoutRoomRefuseEvenAnEmptyImage) {
  power("adda1095");
  boot::nand_detect();
  boot::nand_init();
  const std::uint32_t hdr = 0xc1000000u;
  for (int id : {MP_PBA, MP_BAK, MP_RMD}) {
    part_header_t h{0, 0x10000, kDate, 0, 0xc0100000u, 0, kPartHeaderMagic};
    h.encode(static_cast<std::uint8_t*>(dram_span(hdr, part_header_t::kSize)));
    out();
    EXPECT_EQ(boot::fwprog_program_partition(id, hdr, part_header_t::kSize), -2) << id;
    const std::string name = boot::fwprog_part_name(id);
    EXPECT_NE(out().find(name + " length is bigger than " + name + " partition\r\n"), std::string::npos) << id;
  }
}

TEST_F(Fwprog, BootLoaderCopyChecksTheLayoutFirst) {
  power("adda1095");
  boot::nand_detect();
  boot::nand_init();
  // The boot loader's copy reads a firmware file whose layout header comes
  // first: move the built layout to the front.
  auto file_of = [](std::vector<flashimg::Part> parts) {
    flashimg::Image i = flashimg::build(parts);
    std::vector<std::uint8_t> f(i.bytes.begin(), i.bytes.begin() + i.layout_offset);
    std::memcpy(f.data(), i.bytes.data() + i.layout_offset, fwfile_header_t::kSize);
    return f;
  };
  const std::uint32_t at = 0xc1000000u;
  auto f = file_of(small_parts());
  std::memcpy(dram_span(at, static_cast<std::uint32_t>(f.size())), f.data(), f.size());
  // A pri end past the received length: nothing is written.
  flash_le::put32(static_cast<std::uint8_t*>(dram_ptr(at + 4 * 7)), static_cast<std::uint32_t>(f.size()) + 1);
  EXPECT_EQ(boot::bld_memfwprog(at, static_cast<std::uint32_t>(f.size())), -1);
  EXPECT_NE(out().find("kernel code is not correct!\r\n"), std::string::npos);
  EXPECT_TRUE(rig->nand->block_erased(3));
  // A 7 MB pri gets code 2; the others are programmed.
  auto parts = small_parts();
  parts[2].data.assign(7u << 20, 0x33);
  f = file_of(parts);
  std::memcpy(dram_span(at, static_cast<std::uint32_t>(f.size())), f.data(), f.size());
  EXPECT_EQ(boot::bld_memfwprog(at, static_cast<std::uint32_t>(f.size())), 0);
  std::string o = out();
  EXPECT_NE(o.find("PRI:\t*** FAILED! ***\r\n"), std::string::npos) << o;
  // Programming announces the bootstrap as the programmer does, then its header.
  EXPECT_NE(o.find("BST code found in firmware!\r\n\tcrc32:\t\t0x"), std::string::npos) << o;
  EXPECT_NE(o.find("BLD:\tsuccess\r\n"), std::string::npos);
  EXPECT_NE(o.find("DSP:\tsuccess\r\n"), std::string::npos);
  EXPECT_FALSE(rig->nand->block_erased(3));
  EXPECT_TRUE(rig->nand->block_erased(5));

  // Strapped for a serial PROM alone: the bootstrap is still announced, but
  // its range is not tested (nothing of this flow writes it there).
  power("adda1095");
  rig->chip.rct().set_strapping(0x800);
  f = file_of(small_parts());
  flash_le::put32(f.data(), 16);  // a bootstrap begin inside the layout header
  std::memcpy(dram_span(at, static_cast<std::uint32_t>(f.size())), f.data(), f.size());
  EXPECT_EQ(boot::bld_memfwprog(at, static_cast<std::uint32_t>(f.size())), 0);
  o = out();
  EXPECT_NE(o.find("\x1b[4lBST code found in firmware!\r\nBLD code found in firmware!\r\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("BST code is not correct!"), std::string::npos) << o;
}

}  // namespace
