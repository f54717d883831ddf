/*
 * Models the boot loader's cache control, memory tests and hand-over to a loaded image around one
 * shared State. No cache contents exist here: clean and flush calls count lines, whole-cache
 * operations and write buffer drains, while the enable calls record a flag. The memory tests work
 * on DRAM through dram_span and put back what they found. bld_reset_state clears this state and
 * that of the drivers; bld_jump_to_image ends the loader by recording the hand-over and calling
 * the installed hook.
 */
#include "boot/bld.h"
#include "boot/eth.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/gpio.h"
#include "boot/nand.h"
#include "boot/sdmmc.h"
#include "boot/spi.h"
#include "soc/barecpu.h"
#include "soc/dram.h"

namespace boot {

namespace {
constexpr std::uint32_t kLine = 32;
constexpr std::uint32_t kWholeCacheFrom = 64 * 1024;

struct State {
  bld_cache_stats_t cache;
  bool icache_on, dcache_on;
  bld_handover_t handover;
  bld_jump_fn jump;
};
State g;

std::uint32_t* word(std::uint32_t addr) { return static_cast<std::uint32_t*>(dram_span(addr, 4)); }

// The range is widened to whole lines; each line is one coprocessor op.
void lines(std::uint32_t addr, std::uint32_t len) {
  const std::uint32_t first = addr & ~(kLine - 1);
  // The sum is 64-bit so a range ending at the top of the address space does not wrap. For addr
  // 0x1c and len 8, first is 0 and end is 0x40: two lines for eight bytes.
  const std::uint64_t end = (std::uint64_t{addr} + len + kLine - 1) & ~std::uint64_t{kLine - 1};
  g.cache.lines += static_cast<std::uint32_t>((end - first) / kLine);
}
}  // namespace

bld_cache_stats_t& bld_cache_stats() { return g.cache; }
void icache_enable(bool on) { g.icache_on = on; }
void icache_invalidate() {}
void dcache_enable(bool on) { g.dcache_on = on; }
void dcache_invalidate() {}
void dcache_clean_all() { ++g.cache.whole_cleans; }
void dcache_flush_all(bool and_icache) {
  ++g.cache.whole_cleans;
  if (and_icache) icache_invalidate();
}
void drain_write_buffer() { ++g.cache.drains; }

void dcache_clean_range(std::uint32_t addr, std::uint32_t len) {
  if (len >= kWholeCacheFrom) dcache_clean_all();
  else lines(addr, len);
  drain_write_buffer();
}
void dcache_flush_range(std::uint32_t addr, std::uint32_t len) {
  if (len >= kWholeCacheFrom) dcache_flush_all(false);
  else lines(addr, len);
  drain_write_buffer();
}
void dcache_invalidate_range(std::uint32_t addr, std::uint32_t len) { lines(addr, len); }

// Both words are written before either is read, so a value lingering on the data lines cannot pass
// for a stored one. Swapping 0x55 and 0xaa puts each of the low eight bits through 0 and 1.
int mem_test_pair(std::uint32_t addr) {
  std::uint32_t* a = word(addr);
  std::uint32_t* b = word(addr + 4);
  const std::uint32_t sa = *a, sb = *b;
  *a = 0x55;
  *b = 0xaa;
  bool ok = *a == 0x55 && *b == 0xaa;
  *a = 0xaa;
  *b = 0x55;
  ok = ok && *a == 0xaa && *b == 0x55;
  *a = sa;
  *b = sb;
  return ok ? 0 : 1;
}

// Stops at the first word that fails and returns its address, after restoring it; 0 means no
// failure. A tail shorter than four bytes is not tested.
std::uint32_t mem_test_region(std::uint32_t addr, std::uint32_t len) {
  for (std::uint32_t off = 0; off + 4 <= len; off += 4) {
    volatile std::uint32_t* w = word(addr + off);
    const std::uint32_t saved = *w;
    *w = 0x55555555u;
    bool ok = *w == 0x55555555u;
    if (ok) {
      *w = 0xaaaaaaaau;
      ok = *w == 0xaaaaaaaau;
    }
    *w = saved;
    if (!ok) return addr + off;
  }
  return 0;
}

void bld_build_page_tables() { boot_build_page_tables(kBldTtb, kBldCoarse); }

int board_boot_select_hook(int) { return 0; }

void bld_reset_state() {
  // This also drops the jump hook and the last hand-over, so a hook must be installed again after
  // a reset.
  g = State{};
  gpio_reset_state();
  usbdl_reset_state();
  eth_reset_state();
  net_reset_state();
  nand_reset_state();
  sdmmc_reset_state();
  spi_reset_state();
}

const bld_handover_t& bld_handover() { return g.handover; }
void bld_set_jump_hook(bld_jump_fn fn) { g.jump = fn; }

void bld_jump_to_image(std::uint32_t entry) {
  // Dirty lines have to reach DRAM while the data cache is still on, or the image could read stale
  // memory.
  dcache_flush_all(true);
  icache_enable(false);
  dcache_enable(false);
  bare_mask_interrupts(true, true);
  icache_enable(true);
  g.handover = bld_handover_t{true, entry, 0, kMachineNumber, kBldAtags};
  // The processor leaves the boot loader here: the host starts the image.
  if (g.jump) g.jump(g.handover);
}

}  // namespace boot
