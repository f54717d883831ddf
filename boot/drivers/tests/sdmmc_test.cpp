// The boot SD/MMC driver and sector media on the SD host and card models.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/sdcard.h"
#include "boot/memmap.h"
#include "boot/sdmmc.h"
#include "flash_layout.h"
#include "boot_rig.h"
#include "soc/dram.h"
#include "test_support/card_image.h"

namespace {

using boot_test::BareRig;

std::uint8_t* dram(std::uint32_t a, std::uint32_t n) { return static_cast<std::uint8_t*>(dram_span(a, n)); }

struct Sd {
  BareRig rig;
  std::string path;
  std::unique_ptr<board::MemoryCard> card;

  Sd(board::CardKind kind, std::uint64_t bytes) {
    path = tsup::temp_path("bootsd");
    std::remove(path.c_str());
    auto img = std::make_unique<board::CardImage>();
    std::string err;
    if (!img->open(path, bytes, &err)) throw std::runtime_error(err);
    card = std::make_unique<board::MemoryCard>(kind, std::move(img));
    rig.chip.sd_host().insert(0, card.get());
    rig.start();
    boot::sdmmc_reset_state();
  }
  ~Sd() {
    rig.chip.sd_host().eject(0);
    card.reset();
    std::remove(path.c_str());
  }
  std::vector<std::uint8_t> on_card(std::uint64_t off, std::size_t n) { return tsup::read_file(path, off, n); }
};

TEST(BootSdmmc, InitialisesEachKindOfCard) {
  struct Case {
    board::CardKind kind;
    std::uint64_t bytes;
    std::uint32_t high_capacity;
    bool mmc;
  };
  const Case cases[] = {
      {board::CardKind::Sdhc, 64ull << 20, 1, false},  // answers CMD8
      {board::CardKind::Sdsc, 64ull << 20, 0, false},  // no CMD8: byte-addressed SD
      {board::CardKind::Mmc, 64ull << 20, 0, true},    // no CMD55: MMC
  };
  for (const Case& c : cases) {
    Sd sd(c.kind, c.bytes);
    ASSERT_EQ(boot::sdmmc_init(3, 0), 0) << board::card_kind_name(c.kind) << sd.rig.take();
    const boot::sdmmc_card_t& k = boot::sdmmc_card();
    EXPECT_EQ(k.high_capacity, c.high_capacity) << board::card_kind_name(c.kind);
    EXPECT_EQ(k.mmc, c.mmc) << board::card_kind_name(c.kind);
    EXPECT_GT(boot::sdmmc_get_total_sectors(), 0u);
    EXPECT_LE(std::uint64_t{boot::sdmmc_get_total_sectors()} * 512, c.bytes) << board::card_kind_name(c.kind);
    EXPECT_GE(std::uint64_t{boot::sdmmc_get_total_sectors()} * 512, c.bytes / 2) << board::card_kind_name(c.kind);
    // Sectors written across a 512 KB window boundary read back, and land on
    // the card where they belong.
    const std::uint32_t buf = 0xc1000000u + 0x80000u - 256;  // 256 bytes before a boundary
    for (std::uint32_t i = 0; i < 3 * 512; ++i) dram(buf, 3 * 512)[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(boot::sdmmc_write_sectors(100, 3, buf), 0) << board::card_kind_name(c.kind);
    auto raw = sd.on_card(100 * 512, 3 * 512);
    EXPECT_EQ(std::memcmp(raw.data(), dram(buf, 3 * 512), 3 * 512), 0) << board::card_kind_name(c.kind);
    const std::uint32_t back = 0xc2000000u + 0x80000u - 512;  // a whole sector before a boundary
    ASSERT_EQ(boot::sdmmc_read_sectors(100, 3, back), 0);
    EXPECT_EQ(std::memcmp(dram(back, 3 * 512), dram(buf, 3 * 512), 3 * 512), 0) << board::card_kind_name(c.kind);
  }
  {
    BareRig rig;
    rig.start();
    EXPECT_EQ(boot::sdmmc_init(3, 0), -13);
    EXPECT_NE(rig.take().find("No card present.\r\n"), std::string::npos);
    EXPECT_EQ(boot::sdmmc_init(4, 0), -13);
  }
}

TEST(BootSdmmc, ACardKindNamedByTheCallerInitialises) {
  struct Case {
    board::CardKind kind;
    int named;
    std::uint32_t high_capacity;
  };
  // Kind 2 still sends CMD8 before ACMD41: without it an SDHC card takes the
  // host for a 1.x host and never reports ready with HCS.
  const Case cases[] = {{board::CardKind::Sdhc, 2, 1}, {board::CardKind::Sdsc, 1, 0}, {board::CardKind::Mmc, 3, 0}};
  for (const Case& c : cases) {
    Sd sd(c.kind, 64ull << 20);
    EXPECT_EQ(boot::sdmmc_init(3, c.named), 0) << c.named << sd.rig.take();
    EXPECT_EQ(boot::sdmmc_card().high_capacity, c.high_capacity) << c.named;
  }
}

TEST(BootSdmmc, TransfersKeepInsideTheirWindow) {
  Sd sd(board::CardKind::Sdhc, 64ull << 20);
  ASSERT_EQ(boot::sdmmc_init(3, 0), 0);
  const std::uint32_t aligned = 0xc1000000u;
  EXPECT_EQ(boot::sdmmc_read_sector(0, 1025, aligned), -1);
  EXPECT_NE(sd.rig.take().find("WARNING: crosses 512KB DMA boundary!\r\n"), std::string::npos);
  for (std::uint32_t i = 0; i < 1025 * 512; i += 512) dram(aligned, 1025 * 512)[i] = static_cast<std::uint8_t>(i >> 9);
  ASSERT_EQ(boot::sdmmc_write(2000, 1025, aligned), 0);
  std::memset(dram(0xc3000000u, 1025 * 512), 0, 1025 * 512);
  ASSERT_EQ(boot::sdmmc_read(2000, 1025, 0xc3000000u), 0);
  EXPECT_EQ(std::memcmp(dram(aligned, 1025 * 512), dram(0xc3000000u, 1025 * 512), 1025 * 512), 0);
}

TEST(BootSdmmc, ADataWaitThatExpiresFails) {
  Sd sd(board::CardKind::Sdhc, 64ull << 20);
  ASSERT_EQ(boot::sdmmc_init(3, 0), 0);
  // The card stays busy after the block for 6 s; a slow base clock keeps the
  // host's own data time-out far away, so only the driver's 5 s wait ends it.
  sd.card->set_long_busy(6 * sim::kSec);
  sd.rig.world.faults().arm("card.write_busy");
  writel(0x7017000cu, (readl(0x7017000cu) & 0xffff0000u) | 0xffffu);
  const std::uint32_t buf = 0xc1000000u;
  sim::Time t0 = sd.rig.world.now();
  EXPECT_EQ(boot::sdmmc_write_sector(10, 1, buf), -1);
  EXPECT_GE(sd.rig.world.now() - t0, 5 * sim::kSec);
  EXPECT_NE(sd.rig.take().find("sdmmc_write_sector() failed (0x00000000)\r\n"), std::string::npos);
}

TEST(BootSdmmc, HighCapacityCsdTakesCSizeFromBits69To48) {
  // A CSD 2.0 with C_SIZE 0x10000: bit 64 lies above bit 63.
  std::array<std::uint32_t, 4> csd{};
  auto set = [&](int bit) { csd[static_cast<std::size_t>(3 - bit / 32)] |= 1u << (bit % 32); };
  set(64);
  EXPECT_EQ(boot::csd_bits(csd, 69, 48), 0x10000u);
  EXPECT_EQ(boot::sdmmc_csd_capacity(csd, true), 0x10001ull * 512 * 1024);
  // A byte-addressed card: C_SIZE 4095, C_SIZE_MULT 7, READ_BL_LEN 10 (2 GB).
  std::array<std::uint32_t, 4> v1{};
  auto set1 = [&](int bit) { v1[static_cast<std::size_t>(3 - bit / 32)] |= 1u << (bit % 32); };
  for (int b = 62; b <= 73; ++b) set1(b);
  for (int b = 47; b <= 49; ++b) set1(b);
  set1(81);
  set1(83);
  EXPECT_EQ(boot::sdmmc_csd_capacity(v1, false), 4096ull << 9 << 10);
}

TEST(BootSectorMedia, TableLimitsBytesAndBootParameters) {
  // 52,224 sectors: too small; 1,024 sectors: smaller than the areas kept
  // at the card's end, which must not wrap the size check.
  for (std::uint64_t bytes : {51ull * 1024 * 512, 512ull * 1024}) {
    Sd small(board::CardKind::Sdhc, bytes);
    EXPECT_EQ(boot::sm_init(3), -1) << bytes;
    EXPECT_NE(small.rig.take().find("Secotr-Media initial failure: 3\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(boot::sm_get_table().initialised, 0u) << bytes;
  }
  Sd sd(board::CardKind::Sdhc, 64ull << 20);
  ASSERT_EQ(boot::sm_init(3), 0);
  const std::uint32_t t = boot::sm_get_table().total;
  EXPECT_EQ(t, 131072u);
  EXPECT_EQ(boot::sm_get_part(14), nullptr);
  EXPECT_EQ(boot::sm_get_part(13)->first, 40960u);
  EXPECT_EQ(boot::sm_get_part(12)->first, t - 512);
  EXPECT_EQ(boot::sm_get_part(11)->first, t - 1536);
  const boot::sm_part_t* stg = boot::sm_get_part(10);
  EXPECT_EQ(stg->first + stg->count, t - 1536);  // stg ends where prf begins
  EXPECT_EQ(stg->first, 57344u);                 // on the 4 MB grid past the second storage area

  // A 700-byte write: the rest of its last sector is zeros, whatever the
  // layer's own sector buffer held before (here a tail read of 0xaa bytes).
  const std::uint32_t buf = 0xc1000000u;
  std::memset(dram(buf, 512), 0xaa, 512);
  ASSERT_EQ(boot::sdmmc_write(50, 1, buf), 0);
  ASSERT_EQ(boot::sm_read_bytes(50, 0xc1100000u, 100), 0);
  std::memset(dram(buf, 1024), 0xaa, 1024);
  for (std::uint32_t i = 0; i < 700; ++i) dram(buf, 700)[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(boot::sm_write_bytes(4, buf, 700), 0);
  auto raw = sd.on_card(4 * 512, 1024);
  EXPECT_EQ(std::memcmp(raw.data(), dram(buf, 700), 700), 0);
  for (std::size_t i = 700; i < 1024; ++i) ASSERT_EQ(raw[i], 0) << i;
  std::memset(dram(0xc1100000u, 700), 0, 700);
  ASSERT_EQ(boot::sm_read_bytes(4, 0xc1100000u, 700), 0);
  EXPECT_EQ(std::memcmp(dram(0xc1100000u, 700), dram(buf, 700), 700), 0);
  EXPECT_EQ(boot::sm_clear_sectors(4, 2), 0);
  raw = sd.on_card(4 * 512, 1024);
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(raw[i], 0) << i;

  const std::uint32_t params = 0xc1200000u;
  std::memset(dram(params, 512), 0x55, 512);
  ASSERT_EQ(boot::sm_fill_boot_param(2, params), 0);
  const std::uint8_t* p = dram(params, 128);
  auto word = [&](int off) { return flash_le::get32(p + off); };
  EXPECT_EQ(word(0), 0x90abc314u);
  EXPECT_EQ(word(8), 256u);
  EXPECT_EQ(word(0x70), 516u);
  EXPECT_EQ(word(0x74), 512u);
  EXPECT_EQ(word(0x78), 0xc0000000u);
  EXPECT_EQ(word(4), 0u);
  EXPECT_EQ(dram(params, 129)[128], 0x55);
  EXPECT_EQ(boot::sm_fill_boot_param(4, params), 0);
  EXPECT_EQ(word(0x78), 0xc0100000u);
  EXPECT_EQ(boot::sm_fill_boot_param(5, params), -1);
}

TEST(BootSectorMedia, ByteTransfersReportAFailedSectorRun) {
  // The whole sectors fail, the tail sector succeeds: the bytes are not all
  // there, so the transfer must not answer 0.
  Sd sd(board::CardKind::Sdhc, 64ull << 20);
  ASSERT_EQ(boot::sdmmc_init(3, 0), 0);
  for (bool write : {false, true}) {
    sd.rig.world.faults().arm("card.data_crc");
    const int r = write ? boot::sm_write_bytes(10, 0xc1000000u, 700) : boot::sm_read_bytes(10, 0xc1000000u, 700);
    EXPECT_EQ(r, -1) << (write ? "write" : "read");
    EXPECT_NE(sd.rig.take().find("failed (0x"), std::string::npos);
  }
}

}  // namespace
