#include "boot/bst.h"

#include "boot/console.h"
#include "boot/rct.h"
#include "boot/wait.h"
#include "flash_layout.h"
#include "soc/barecpu.h"
#include "soc/bus.h"
#include "soc/dram.h"

namespace boot {

namespace {
constexpr std::uint32_t kDdrc = 0x60004000u;
constexpr std::uint32_t kRctStrap = kRctBase + 0x034;

// The hardware waits of the bootstrap never give up on real silicon; on the
// board a status that never comes ends in the endless loop.
constexpr int kPolls = 1000000;

bool wait_clear(std::uint32_t addr, std::uint32_t bits) {
  return poll_until(kPolls, [&] { return (readl(addr) & bits) == 0; });
}

struct Geometry {
  std::uint32_t page, spare, ppb, bld_first, bld_count;
};

struct Stage2 {
  Geometry g;
  std::uint32_t xfer;  // NAND controller transfer word

  // Reads one page's main area or spare bytes to dst by DMA.
  bool read(std::uint32_t block, std::uint32_t page, bool main, std::uint32_t dst) {
    const std::uint32_t count = main ? g.page : g.spare;
    writel(0x60001000u, main ? 0x15 : 0x11);
    writel(0x60001120u, xfer | 0x04000000u | (main ? 0x00080000u : 0x08000000u));
    auto* d = static_cast<std::uint8_t*>(dram_span(kBstDesc, 24));
    const std::uint32_t w[6] = {0x60000000u, dst, 0, kBstStatus, count, 0x01a00003u | (main ? 0x00160000u : 0x00100000u)};
    for (int i = 0; i < 6; ++i) flash_le::put32(d + 4 * i, w[i]);
    flash_le::put32(static_cast<std::uint8_t*>(dram_span(kBstStatus, 4)), 0);
    writel(0x60005380u, kBstDesc);
    writel(0x60005300u, 0xc0000000u);
    writel(0x60001084u, (block * g.ppb + page) * g.page);
    writel(0x60001080u, 0x80000000u | 0x00800000u | count | (main ? 0x06000000u : 0u));
    const auto* status = static_cast<const std::uint8_t*>(dram_span(kBstStatus, 4));
    bool done = poll_until(kPolls, [&] {
      return (readl(0x60001150u) & 1u) && (readl(0x6000108cu) & (1u << 24)) && (readl(0x600053f0u) & 1u) &&
             (flash_le::get32(status) & (1u << 22));
    });
    writel(0x60001150u, 0);
    writel(0x6000108cu, 0);
    writel(0x600053f0u, 0);
    writel(0x6000530cu, 0);
    return done;
  }

  // A block is bad when the marker of any of its first four pages is set.
  // On 2 KB pages the marker is spare byte 0 (byte 5 belongs to 512-byte
  // pages), as the programmer writes it.
  bool good(std::uint32_t block, bool* ok) {
    const std::uint32_t at = g.page == 512 ? 5 : 0;
    for (std::uint32_t p = 0; p < 4; ++p) {
      if (!read(block, p, false, kBstStage2 + 0x600)) {
        *ok = false;
        return false;
      }
      if (static_cast<const std::uint8_t*>(dram_ptr(kBstStage2 + 0x600 + at))[0] != 0xff) return false;
    }
    return true;
  }
};
}  // namespace

int bst_main(const std::uint8_t* rom, const char** why) {
  *why = "";
  // First stage: the core PLL unless a warm start left it running.
  if (readl(kRctBase) != kCorePllWord) {
    writel(kRctBase + 0x104, 0x00068300u);
    writel(kRctBase + 0x100, 0x3f710000u);
    writel(kRctBase, kCorePllWord & ~1u);
    writel(kRctBase, kCorePllWord | 1u);
  }
  bare_loop(0x600000);
  bool ok = true;
  auto w = [](std::uint32_t off, std::uint32_t v) { writel(kDdrc + off, v); };
  auto poll = [&](std::uint32_t off, std::uint32_t bits) { ok = ok && wait_clear(kDdrc + off, bits); };
  w(0x00, 0x1000000au);
  w(0x04, 0x365a65aau);
  w(0x08, 0x2a);
  w(0x00, readl(kDdrc) | 0x20000000u);
  bare_loop(64);
  for (std::uint32_t off : {0x0cu, 0x18u, 0x1cu, 0x14u}) {
    w(off, off == 0x0c ? 1u : 0u);
    poll(off, 0x80000000u);
  }
  writel(kRctBase + 0x90, 0x00100620u);
  writel(kRctBase + 0x94, 0x00100620u);
  writel(kRctBase + 0x158, 0x7000u);
  writel(kRctBase + 0x15c, 0x00090202u);
  w(0x24, 1);
  w(0x10, 0x1752);
  poll(0x24, 1);
  poll(0x10, 0x80000000u);
  w(0x0c, 1);
  poll(0x0c, 0x80000000u);
  for (int i = 0; i < 3; ++i) {
    if (i == 2) bare_loop(16);
    w(0x20, 0x80000000u);
    poll(0x20, 0xff000000u);
  }
  w(0x10, 0x1652);
  poll(0x10, 0x80000000u);
  w(0x20, 0x8d2f);
  w(0x14, readl(kDdrc + 0x14) | 0x380);
  poll(0x14, 0x80000000u);
  w(0x14, (readl(kDdrc + 0x14) & ~0x380u) | 0x4);
  poll(0x14, 0x80000000u);
  w(0x28, 1);
  poll(0x28, 1);
  w(0x00, readl(kDdrc) | 0x80000000u);
  if (!ok) {
    *why = "the DRAM controller never finished its start-up";
    return -1;
  }
  bare_loop(0x15180);
  // Copy the second stage by the image's own layout words.
  const std::uint32_t from = flash_le::get32(rom + 0x28), to = flash_le::get32(rom + 0x2c);
  const std::uint32_t run_at = flash_le::get32(rom + 0x30);
  if (from >= to || to > 2048 || run_at != kBstStage2) {
    *why = "the bootstrap image's layout words are not its own";
    return -1;
  }
  mem_copy(dram_span(kBstStage2, to - from), rom + from, to - from);

  // Second stage.
  writel(0x60001000u, 1);
  writel(0x6000108cu, 0);
  writel(0x60001150u, 0);
  if (readl(kRctStrap) & 1u) {
    *why = "not a NAND boot";
    return -1;
  }
  Stage2 s;
  const bool big = (readl(kRctStrap) >> 5) & 1u;
  const bst_span_t bld = bst_bld_blocks(big);
  s.g = big ? Geometry{2048, 64, 64, bld.first, bld.count} : Geometry{512, 16, 32, bld.first, bld.count};
  s.xfer = (0x03e00160u | 0x01000000u) | (big ? 0x02400070u : 0u);

  // The partition table: the first good block from block 1 in its span.
  std::uint32_t table_block = 0;
  for (std::uint32_t b = 1; b < s.g.bld_first && table_block == 0; ++b)
    if (s.good(b, &ok)) table_block = b;
  if (!ok) {
    *why = "the NAND controller never answered";
    return -1;
  }
  if (table_block == 0 || !s.read(table_block, 0, true, kBldBase)) {
    *why = "no partition table could be read";
    return -1;
  }
  const auto* t = static_cast<const std::uint8_t*>(dram_span(kBldBase, 56));
  if (flash_le::get32(t + 24) != kPtbEntryMagic || flash_le::get32(t + 52) != kPtbEntryMagic) {
    *why = "the partition table has no valid bootstrap and boot loader entries";
    return -1;
  }
  const std::uint32_t img_len = flash_le::get32(t + 40);
  // The boot loader over the table, page after page of the good blocks.
  std::uint32_t loaded = 0;
  for (std::uint32_t b = s.g.bld_first; b < s.g.bld_first + s.g.bld_count && loaded <= img_len; ++b) {
    if (!s.good(b, &ok)) {
      if (!ok) break;
      continue;
    }
    for (std::uint32_t p = 0; p < s.g.ppb && loaded <= img_len; ++p) {
      if (!s.read(b, p, true, kBldBase + loaded)) {
        ok = false;
        break;
      }
      loaded += s.g.page;
    }
  }
  if (!ok) {
    *why = "the NAND controller never answered";
    return -1;
  }
  return 0;
}

}  // namespace boot
