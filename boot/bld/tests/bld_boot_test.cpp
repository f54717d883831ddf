// The boot loader on the models: the tag list, partition loads with and
// without gzip, the load window, the boot and its hand-over, the start-up's
// tables and cache maintenance.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/bld.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "boot_rig.h"
#include "flashimg.h"
#include "soc/dram.h"

namespace {

using boot_test::BareRig;

constexpr std::uint32_t kDate = 0x07dd0c0d;

// Reads four bytes of the modelled DRAM as one little-endian word, so expected values read the
// same on a host of either byte order.
std::uint32_t word(std::uint32_t addr) { return flash_le::get32(static_cast<const std::uint8_t*>(dram_span(addr, 4))); }

// The i >> 8 term keeps neighbouring 256-byte runs apart, since 13 * 256 is 0 in a byte: v[0] is
// seed, v[256] is seed + 1. The pattern still repeats after 64 KB, so two whole 128 KB blocks of
// it are equal.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}

TEST(BldAtags, SizesAndOrder) {
  // The two flags say which optional tags the list must hold; the core and memory tags are
  // expected in every case.
  struct Case {
    const char* name;
    std::size_t len;
    std::uint32_t rd_start, rd_size;
    bool initrd, cmdline;
  };
  // The text limit is tested on both sides: 1023 characters plus a terminator fill 1024 bytes, one
  // more drops the whole tag instead of cutting the text. A ramdisk tag needs both a start and a
  // size.
  const Case cases[] = {
      {"10 characters", 10, 0, 0, false, true},
      {"1023 characters", 1023, 0, 0, false, true},
      {"1024 characters: none", 1024, 0, 0, false, false},
      {"empty: none", 0, 0, 0, false, false},
      {"ramdisk with both values", 10, 0xc2000000u, 0x1234, true, true},
      {"ramdisk without a size", 10, 0xc2000000u, 0, false, true},
      {"ramdisk without a start", 10, 0, 0x1234, false, true},
  };
  BareRig rig;
  for (const Case& c : cases) {
    // Stale bytes from an earlier list must not show after the text.
    std::memset(dram_span(boot::kBldAtags, boot::kBldAtagsArea), 0x5a, boot::kBldAtagsArea);
    std::string text(c.len, 'x');
    boot::bld_setup_atags(text.c_str(), boot::kBldMemSize, c.rd_start, c.rd_size);
    std::uint32_t at = boot::kBldAtags;
    // A tag begins with its length in words, header included: 5 words are 20 bytes, which is how
    // far the walk then moves.
    EXPECT_EQ(word(at), 5u) << c.name;
    EXPECT_EQ(word(at + 4), boot::kAtagCore) << c.name;
    EXPECT_EQ(word(at + 8), 1u);
    EXPECT_EQ(word(at + 12), 4096u);
    EXPECT_EQ(word(at + 16), 0u);
    at += 20;
    EXPECT_EQ(word(at), 4u);
    EXPECT_EQ(word(at + 4), boot::kAtagMem);
    EXPECT_EQ(word(at + 8), 0x8000000u);
    EXPECT_EQ(word(at + 12), 0xc0000000u);
    at += 16;
    // When the ramdisk tag is left out the position stays put, so the next check proves that the
    // following tag closes up without a gap.
    if (c.initrd) {
      EXPECT_EQ(word(at + 4), boot::kAtagInitrd2) << c.name;
      EXPECT_EQ(word(at + 8), c.rd_start);
      EXPECT_EQ(word(at + 12), c.rd_size);
      at += 16;
    }
    if (c.cmdline) {
      ASSERT_EQ(word(at + 4), boot::kAtagCmdline) << c.name;
      const std::uint32_t size = word(at);
      // The tag takes one word for each character, one for the terminator and two for the header:
      // 10 characters give 13 words, or 52 bytes. The 44 bytes after the header hold 10 of text,
      // and the other 34 must be zero.
      EXPECT_EQ(size, c.len + 3) << c.name;
      EXPECT_EQ(std::memcmp(dram_span(at + 8, static_cast<std::uint32_t>(c.len)), text.data(), c.len), 0);
      for (std::uint32_t i = at + 8 + static_cast<std::uint32_t>(c.len); i < at + size * 4; ++i)
        ASSERT_EQ(*static_cast<std::uint8_t*>(dram_ptr(i)), 0) << c.name << " gap byte " << i - at;
      at += size * 4;
    }
    EXPECT_EQ(word(at), 0u) << c.name << ": NONE";
    EXPECT_EQ(word(at + 4), 0u) << c.name << ": NONE";
    // 36 is the length of the first two tags, 20 + 16 bytes, so the difference is the command line
    // tag alone.
    if (c.len == 10 && c.cmdline && !c.initrd) {
      EXPECT_EQ(at - (boot::kBldAtags + 36), 52u);
    }
  }
}

// The rig sits behind a pointer so that each table case can start on a new board with its own
// chip.
struct Bld : ::testing::Test {
  std::unique_ptr<BareRig> rig;

  // Programs the parts onto a fresh chip and sets the strapping for it.
  void flash(const std::string& chip, const std::vector<flashimg::Part>& parts, int bad_block = -1) {
    // The old rig goes first. Assigning straight from make_unique would build the new one while
    // the old one still existed, and dram_span has no argument to tell two boards apart.
    rig.reset();
    rig = std::make_unique<BareRig>();
    rig->fit_nand(chip);
    const bool big = rig->nand->geometry().page_size == 2048;
    rig->chip.rct().set_strapping(big ? 0x420 : 0x400);
    // Marked before programming, so the programmer already has to place the data around this
    // block. A block that fails later is a separate test.
    if (bad_block >= 0) rig->nand->set_bad(static_cast<std::uint32_t>(bad_block));
    boot::bld_reset_state();
    rig->start();
    flashimg::Image img = flashimg::build(parts);
    std::memcpy(dram_span(boot::kFlashImageBase, static_cast<std::uint32_t>(img.bytes.size())), img.bytes.data(),
                img.bytes.size());
    ASSERT_EQ(boot::memfwprog_main(boot::kFlashImageBase, img.layout_offset), 0);
    ASSERT_EQ(rig->take().find("FAILED"), std::string::npos);
    // The loads must bring every byte: nothing of the programmer's run stays.
    std::memset(dram_span(0xc0100000u, 0x7d00000u), 0, 0x7d00000u);
    // From here the board counts as newly started: the loader's state is cleared again, and the
    // chip is detected and set up by hand because the tests call the load functions without
    // bld_entry.
    boot::bld_reset_state();
    rig->start();
    ASSERT_EQ(boot::nand_detect(), 0);
    boot::nand_init();
  }
};

// Only the main firmware varies between tests. The ROM part keeps load address 0, which
// LoadPartitionResults relies on for its -3 case.
std::vector<flashimg::Part> parts_with(const std::vector<std::uint8_t>& pri, std::uint32_t pri_addr, std::uint32_t flag) {
  return {
      {MP_BST, 0x10003, kDate, 0, 1, bytes(0x728, 1)},
      {MP_BLD, 0x10003, kDate, 0xc0000000u, 0, bytes(0x24130, 2)},
      {MP_PRI, 0x00001, kDate, pri_addr, flag, pri},
      {MP_ROM, 0x20000, kDate, 0, 1, bytes(3000, 4)},
      {MP_DSP, 0x10000, kDate, 0xc34fffb0u, 0, bytes(5000, 5)},
  };
}

TEST_F(Bld, BootLoadsTheMainFirmwareAndHandsOver) {
  struct Case {
    const char* name;
    const char* chip;
    bool gzip;
    int bad;
    const char* range;
  };
  // The ranges are first block and block count; both come to 6 MB, 48 blocks of 128 KB or 384 of
  // 16 KB. Bad block 6 is the second of PRI's range, so it falls inside the three blocks the image
  // needs.
  const Case cases[] = {
      {"2 KB pages", "adda1095", false, -1, "PRI:5/48\r\n"},
      {"512-byte pages", "ad750000", false, -1, "PRI:33/384\r\n"},
      {"gzip pri", "adda1095", true, -1, "PRI:5/48\r\n"},
      {"a factory-bad block in pri", "adda1095", false, 6, "PRI:5/48\r\n"},
  };
  // 300001 bytes are two 128 KB blocks and 37857 bytes more, so the load crosses block borders and
  // ends in the middle of a page.
  const std::vector<std::uint8_t> pri = bytes(300001, 3);
  for (const Case& c : cases) {
    flash(c.chip, parts_with(c.gzip ? flashimg::gzip(pri) : pri, 0xc0100000u, c.gzip ? 2u : 0u), c.bad);
    // The second argument asks for the progress report checked below; with 0, a later test sees
    // nothing but the bad-block line.
    ASSERT_EQ(boot::bld_boot("a b", 1), 0) << c.name;
    const std::string out = rig->take();
    // A gzip image is first read to the scratch area at 0xc7e00000 and inflated from there, while
    // the jump address remains the partition's own.
    EXPECT_NE(out.find("loading PRI to 0x" + std::string(c.gzip ? "c7e00000" : "c0100000") + "\r\n"), std::string::npos)
        << c.name << out;
    EXPECT_NE(out.find("jumping to 0xc0100000 ...\r\n"), std::string::npos) << c.name;
    EXPECT_NE(out.find(c.range), std::string::npos) << c.name << out;
    EXPECT_NE(out.find("pri: 0x"), std::string::npos) << c.name;
    // A skipped block is named, and only then.
    EXPECT_EQ(out.find("PRI: skipped bad block " + std::to_string(c.bad) + "\r\n") != std::string::npos, c.bad >= 0)
        << c.name << out;
    EXPECT_EQ(std::memcmp(dram_span(0xc0100000u, static_cast<std::uint32_t>(pri.size())), pri.data(), pri.size()), 0)
        << c.name;
    // On the models the jump is recorded instead of taken: the entry and the register values
    // follow the ARM Linux convention of zero, machine number and tag list address.
    const boot::bld_handover_t& h = boot::bld_handover();
    EXPECT_TRUE(h.done);
    EXPECT_EQ(h.entry, 0xc0100000u);
    EXPECT_EQ(h.r0, 0u);
    EXPECT_EQ(h.r1, 0x4c7u);
    EXPECT_EQ(h.r2, boot::kBldAtags);
    // The boot loader part is 0x24130 bytes at 0xc0000000, so the tag list has to start beyond its
    // image; the next check keeps the list's end at or below 0xc0094000.
    EXPECT_GT(h.r2, 0xc0024130u);
    EXPECT_LT(h.r2 + boot::kBldAtagsArea, 0xc0094000u + 1);
    // Skips the core and memory tags, 20 + 16 bytes. The text of three characters then makes a tag
    // of 3 + 3 = 6 words.
    const std::uint32_t cmd = h.r2 + 36;
    EXPECT_EQ(word(cmd), 6u);
    EXPECT_EQ(word(cmd + 4), boot::kAtagCmdline);
    EXPECT_EQ(std::string(static_cast<const char*>(dram_span(cmd + 8, 4))), "a b");
  }
}

TEST_F(Bld, LoadsStayInsideTheLoadWindow) {
  struct Case {
    const char* name;
    std::uint32_t addr;
    bool gzip;
    std::size_t len;
    const char* message;
  };
  // The plain image at 0xc7dff000 would end at 0xc7e01000, 4 KB into the scratch area. The third
  // case is small while compressed, but its 2 MB from 0xc7d00000 would end at 0xc7f00000, so it is
  // caught by its inflated size.
  const Case cases[] = {
      {"over the boot loader", 0xc0000000u, false, 4096, "PRI: load address out of range!\r\n"},
      {"into the gzip scratch", 0xc7dff000u, false, 8192, "PRI: load address out of range!\r\n"},
      {"inflating past the window", 0xc7d00000u, true, 0x200000, "PRI: inflated image out of memory range!\r\n"},
      {"inflating below the window", 0xc0080000u, true, 4096, "PRI: load address out of range!\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> plain(c.len, 0x11);
    // Programming accepts these addresses; they are refused when the partition is loaded.
    flash("adda1095", parts_with(c.gzip ? flashimg::gzip(plain) : plain, c.addr, c.gzip ? 2u : 0u));
    // The records below the window hold a witness that must survive.
    std::memset(dram_span(0xc0000000u, 0x100000), 0x77, 0x100000);
    std::memset(dram_span(0xc7e00000u + 0x100000u, 0x100000), 0x66, 0x100000);
    ptb_t table;
    ASSERT_EQ(boot::fwprog_get_ptb(&table), 0);
    EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_PRI, table.entry(MP_PRI), 0), -1) << c.name;
    EXPECT_NE(rig->take().find(c.message), std::string::npos) << c.name;
    // The first and last byte of the megabyte below the window stand for the whole of it.
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_ptr(0xc0000000u)), 0x77) << c.name;
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_ptr(0xc00fffffu)), 0x77) << c.name;
    // The full boot has to stop on the same error and leave no hand-over behind.
    EXPECT_EQ(boot::bld_boot("", 0), -1) << c.name;
    EXPECT_FALSE(boot::bld_handover().done) << c.name;
  }
}

TEST_F(Bld, LoadPartitionResults) {
  flash("adda1095", parts_with(bytes(5000, 9), 0xc0100000u, 0));
  ptb_t table;
  ASSERT_EQ(boot::fwprog_get_ptb(&table), 0);
  const ptb_entry_t pri = table.entry(MP_PRI);
  // Each check spoils one field of a good entry, and e is restored from pri in between so that
  // errors do not add up.
  ptb_entry_t e = pri;
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_PTB, e, 0), -1);
  EXPECT_EQ(rig->take(), "illegal partition ID.\r\n");
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, 9, e, 0), -1);
  EXPECT_EQ(rig->take(), "illegal partition ID.\r\n");
  e.magic = 0;
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_PRI, e, 0), -1);
  e = pri;
  e.img_len = 0;
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_PRI, e, 0), -2);
  // Added to the load address in 32 bits this length would wrap to 0xc00fffff and look small; it
  // must give the same -2 as an empty image.
  e.img_len = 0xffffffffu;
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_PRI, e, 0), -2);
  // The ROM entry is valid but has load address 0, so there is nowhere to load it to.
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_ROM, table.entry(MP_ROM), 0), -3);
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NOR, MP_PRI, pri, 0), -1);
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_PRI, pri, 0), 0);
  // Covers every call since the last take: apart from an illegal partition ID, these errors and
  // the good load print nothing.
  EXPECT_EQ(rig->take(), "");
}

TEST_F(Bld, AnImageLongerThanItsGoodBlocksFailsToLoad) {
  // PRI owns 48 blocks of 128 KB; with one factory-bad block 47 are good. An
  // entry asking for more than they hold is a short read, never a load.
  flash("adda1095", parts_with(bytes(5000, 9), 0xc0100000u, 0), 20);
  ptb_t table;
  ASSERT_EQ(boot::fwprog_get_ptb(&table), 0);
  ptb_entry_t e = table.entry(MP_PRI);
  // The first length needs 49 blocks, more than the partition owns; the second needs 48, which it
  // owns but cannot fill with one block bad.
  for (std::uint32_t len : {48u * 0x20000u + 1, 47u * 0x20000u + 1}) {
    e.img_len = len;
    EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_PRI, e, 0), -1) << len;
    EXPECT_EQ(rig->take(), "PRI: skipped bad block 20\r\nfailed!\r\n") << len;
  }
  // The exact capacity of 47 good blocks must still load. Just the first 5000 bytes are compared,
  // as no more of the partition was programmed.
  e.img_len = 47u * 0x20000u;
  EXPECT_EQ(boot::bld_load_partition(boot::BLD_NAND, MP_PRI, e, 0), 0);
  EXPECT_EQ(std::memcmp(dram_span(0xc0100000u, 5000), bytes(5000, 9).data(), 5000), 0);
}

// A block of the main firmware that went bad after it was written: the
// loader goes on with the next block, so the image comes in shifted; what it
// says names the partition and the block.
TEST_F(Bld, ABlockThatWentBadAfterProgrammingIsNamed) {
  const std::vector<std::uint8_t> pri = bytes(300001, 3);
  flash("adda1095", parts_with(pri, 0xc0100000u, 0));
  // Marked after programming, so the data in block 6 is lost to the loader and block 7 is read
  // into its place.
  rig->nand->set_bad(6);
  ASSERT_EQ(boot::bld_boot("", 0), 0);
  EXPECT_EQ(rig->take(), "PRI: skipped bad block 6\r\n");
  // The first block came whole, the next one's place holds what followed it.
  EXPECT_EQ(std::memcmp(dram_span(0xc0100000u, 0x20000), pri.data(), 0x20000), 0);
  // Because the pattern repeats every 64 KB, the 37857 image bytes now at this place match what
  // belongs here. The difference comes after the image's end, so a length of whole blocks would
  // weaken this check.
  EXPECT_NE(std::memcmp(dram_span(0xc0120000u, 0x20000), pri.data() + 0x20000, 0x20000), 0);
}

TEST_F(Bld, PriAtAddressZeroReturnsAfterLoading) {
  // A main firmware without a load address: loaded nowhere, no jump.
  flash("adda1095", parts_with(bytes(5000, 9), 0xc0100000u, 0));
  ptb_t table;
  ASSERT_EQ(boot::fwprog_get_ptb(&table), 0);
  ptb_entry_t e = table.entry(MP_PRI);
  // The length is what makes the load fail with -2 here, and bld_boot hands that result on. The
  // entry has to go back to flash because bld_boot takes no table from its caller.
  e.img_len = 0;
  table.set_entry(MP_PRI, e);
  ASSERT_EQ(boot::fwprog_set_ptb(&table), 0);
  EXPECT_EQ(boot::bld_boot("x", 0), -2);
  EXPECT_FALSE(boot::bld_handover().done);
}

// The stand-in program images begin as they run: a vector table of eight
// PC loads and their eight addresses (reset right after the identity
// record, the others at loops inside the image), then the record.
TEST(ProgramImages, BootLoaderAndMainFirmwareBeginWithTheirVectorTables) {
  flashimg::BuildId id{};
  id[0] = 0x42;
  const auto parts = flashimg::default_parts(kDate, id);
  struct Case {
    int part;
    std::uint32_t load, kind;
  };
  for (const Case c : {Case{MP_BLD, 0xc0000000u, flashimg::kKindBld}, Case{MP_PRI, 0xc0100000u, flashimg::kKindPri}}) {
    const flashimg::Part* p = nullptr;
    for (const auto& q : parts)
      if (q.id == c.part) p = &q;
    ASSERT_NE(p, nullptr) << c.part;
    EXPECT_EQ(p->mem_addr, c.load);
    const std::uint8_t* v = p->data.data();
    for (std::uint32_t i = 0; i < 8; ++i) {
      // The ARM program counter reads 8 ahead, so the load at 4 * i fetches the word at 4 * i + 8
      // + 0x18, its partner in the address table at 0x20.
      EXPECT_EQ(flash_le::get32(v + 4 * i), 0xe59ff018u) << c.part << " vector " << i;  // ldr pc, [pc, #24]
      const std::uint32_t to = flash_le::get32(v + 0x20 + 4 * i);
      EXPECT_GE(to, c.load + 0x60) << c.part << " vector " << i;  // past the record
      EXPECT_LT(to, c.load + p->data.size()) << c.part << " vector " << i;
      if (i > 0) {
        // This is an ARM branch to itself. Vector 0 is left out because reset has to run into the
        // program.
        EXPECT_EQ(flash_le::get32(v + (to - c.load)), 0xeafffffeu) << c.part << " vector " << i;
      }
    }
    EXPECT_EQ(flash_le::get32(v + 0x20), c.load + 0x60);
    std::string why;
    EXPECT_TRUE(flashimg::check_program(v, p->data.size(), flashimg::kProgramIdentityAt, c.kind, id, &why)) << why;
  }
}

// A jump target close to the end of memory has no room for an identity
// record: the check refuses it without reading past what it was given.
TEST(ProgramImages, TheCheckReadsNoFurtherThanTheMemoryItIsGiven) {
  flashimg::BuildId id{};
  // Nothing at all, the vectors and addresses without a record, and a record one byte short of its
  // end at 0x60.
  for (std::size_t avail : {std::size_t{0}, std::size_t{0x40}, std::size_t{0x5f}}) {
    std::vector<std::uint8_t> tail(avail, 0);  // exactly what lies before the end
    std::string why;
    EXPECT_FALSE(flashimg::check_program(tail.data(), tail.size(), flashimg::kProgramIdentityAt, flashimg::kKindPri, id,
                                         &why))
        << avail;
    EXPECT_EQ(why, "no identity record: " + std::to_string(avail) + " bytes to the end of memory, the record ends at 0x60")
        << avail;
  }
}

TEST(BldStartup, TranslationTables) {
  BareRig rig;
  boot::bld_build_page_tables();
  struct Case {
    std::uint32_t index, value;
  };
  // Each index stands for 1 MB, so 0xc00 to 0xc7f map the 128 MB of DRAM onto themselves. Their
  // low bits make them cacheable and bufferable, unlike the entries from 0x600 to 0x7ff. The last
  // entry points to the coarse table.
  const Case cases[] = {{0x000, 0},           {0x5ff, 0},           {0x600, 0x60000c12u}, {0x7ff, 0x7ff00c12u},
                        {0x800, 0},           {0xbff, 0},           {0xc00, 0xc0000c1eu}, {0xc7f, 0xc7f00c1eu},
                        {0xc80, 0},           {0xffe, 0},           {0xfff, 0xc0098011u}};
  for (const Case& c : cases) EXPECT_EQ(word(boot::kBldTtb + 4 * c.index), c.value) << std::hex << c.index;
  EXPECT_EQ(word(boot::kBldCoarse + 4 * 0xef), 0u);
  // Coarse entry 0xf0 covers 0xfff00000 + 0xf0 * 0x1000 = 0xffff0000, the high vector address, and
  // maps it to the first page of DRAM.
  EXPECT_EQ(word(boot::kBldCoarse + 4 * 0xf0), 0xc000000eu);
  EXPECT_EQ(word(boot::kBldCoarse + 4 * 0xf1), 2u);
  EXPECT_EQ(word(boot::kBldCoarse + 4 * 0xfe), 2u);
}

TEST(BldStartup, CacheRangesAndMemoryTests) {
  BareRig rig;
  boot::bld_reset_state();
  struct Case {
    std::uint32_t addr, len, whole, lines;
  };
  // Lines are 32 bytes and partly covered ones count: 8 + 33 = 41 bytes reach into a second line,
  // and 0xffff bytes still take 2048 lines. One byte more switches to the whole cache.
  const Case cases[] = {
      {0xc0100000u, 0x10000, 1, 0},  // 64 KB: the whole cache
      {0xc0100008u, 33, 0, 2},       // 33 bytes 8 into a line: two lines
      {0xc0100000u, 32, 0, 1},
      {0xc0100000u, 0xffff, 0, 2048},
  };
  for (const Case& c : cases) {
    boot::bld_cache_stats() = {};
    boot::dcache_flush_range(c.addr, c.len);
    EXPECT_EQ(boot::bld_cache_stats().whole_cleans, c.whole) << c.len;
    EXPECT_EQ(boot::bld_cache_stats().lines, c.lines) << c.len;
    EXPECT_EQ(boot::bld_cache_stats().drains, 1u);
    boot::bld_cache_stats() = {};
    boot::dcache_clean_range(c.addr, c.len);
    EXPECT_EQ(boot::bld_cache_stats().whole_cleans, c.whole) << c.len;
    EXPECT_EQ(boot::bld_cache_stats().lines, c.lines) << c.len;
  }
  // Known words go in first, as the memory tests must put back what they found as well as report
  // no error.
  flash_le::put32(static_cast<std::uint8_t*>(dram_span(0xc0200000u, 4)), 0x12345678u);
  flash_le::put32(static_cast<std::uint8_t*>(dram_span(0xc0200004u, 4)), 0x9abcdef0u);
  EXPECT_EQ(boot::mem_test_pair(0xc0200000u), 0);
  EXPECT_EQ(boot::mem_test_region(0xc0200000u, 64), 0u);
  EXPECT_EQ(word(0xc0200000u), 0x12345678u);
  EXPECT_EQ(word(0xc0200004u), 0x9abcdef0u);
}

}  // namespace
