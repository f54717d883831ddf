// Load-and-run image.
#include "sys/morph.h"

#include <cstdio>
#include <cstring>

#include "kernel/kit.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/clk.h"
#include "sys/cpu.h"
#include "sys/crc32.h"
#include "sys/memmap.h"
#include "sys/printk.h"

// mov r11, r1; 1: ldmia r0!, {r3-r10}; stmia r1!, {r3-r10}; cmp r0, r2;
// blo 1b; bx r11; then no-operations up to 64 bytes.
const std::uint32_t morph_trampoline[MORPH_TRAMPOLINE_SIZE / 4] = {
    0xe1a0b001u, 0xe8b007f8u, 0xe8a107f8u, 0xe1500002u, 0x3afffffbu, 0xe12fff1bu, 0xe1a00000u, 0xe1a00000u,
    0xe1a00000u, 0xe1a00000u, 0xe1a00000u, 0xe1a00000u, 0xe1a00000u, 0xe1a00000u, 0xe1a00000u, 0xe1a00000u,
};

namespace {

constexpr std::uint32_t kVicEnableClr = 0x60003014u;
constexpr std::uint32_t kSlack = 260;  // trampoline and the last block's overrun

// The path is 8-bit text whatever the calling task's path mode is.
class EightBitPaths {
 public:
  EightBitPaths() : old_(ff_get_task_mode()) {
    if (old_ != FF_MODE_8BIT) ff_set_own_task_mode(FF_MODE_8BIT);
  }
  ~EightBitPaths() {
    if (old_ != FF_MODE_8BIT) ff_set_own_task_mode(old_);
  }
  EightBitPaths(const EightBitPaths&) = delete;
  EightBitPaths& operator=(const EightBitPaths&) = delete;

 private:
  int old_;
};

}  // namespace

void morph(const char* path, std::uint32_t dest) {
  if (path == nullptr) return;
  EightBitPaths mode;
  ff_stat_t st{};
  if (ff_stat(path, &st) != 0) {
    printk("morph failed: unable to fstat '%s'!", path);
    return;
  }
  if (st.size == 0) {
    printk("morph failed: '%s' is not a valid image!", path);
    return;
  }
  auto size = static_cast<std::uint32_t>(st.size);
  std::uint32_t blocks = (size + 31) / 32;
  if (st.size > 0x7fffffffu - kSlack || dest < soc::kDramBase ||
      std::uint64_t{dest} + blocks * 32ull > std::uint64_t{soc::kDramBase} + soc::kDramSize) {
    printk("morph failed: 0x%08x cannot hold '%s'!", dest, path);
    return;
  }
  VP mem = nullptr;
  // A bounded wait: an image the pool can never hold must not hang the caller.
  if (tget_mpl(HEAP_MPLID, size + kSlack, &mem, 5000) != E_OK) {
    printk("morph failed: unable to allocate %d bytes of buffer!", static_cast<int>(size + kSlack));
    return;
  }
  auto* buf = static_cast<std::uint8_t*>(mem);
  ff_file_t* f = ff_fopen(path, "r");
  if (f == nullptr) {
    printk("morph failed: unable to open '%s'!", path);
    rel_mpl(HEAP_MPLID, mem);
    return;
  }
  std::uint32_t done = 0;
  while (done < size) {
    std::uint32_t n = ff_fread(buf + done, 1, size - done, f);
    if (n == 0) {  // an error, or the file ended before its stated size
      printk("morph failed: read error in '%s'!", path);
      ff_fclose(f);
      rel_mpl(HEAP_MPLID, mem);
      return;
    }
    done += n;
  }
  ff_fclose(f);

  std::uint32_t at = (size / 4 + 1) * 4;
  for (std::uint32_t i = 0; i < MORPH_TRAMPOLINE_SIZE / 4; ++i)
    for (int k = 0; k < 4; ++k) buf[at + 4 * i + static_cast<std::uint32_t>(k)] = static_cast<std::uint8_t>(morph_trampoline[i] >> (8 * k));
  printk("Morphing...\r\n");
  printk_flush();  // the log ring does not outlive the jump

  writel(kVicEnableClr, 0xffffffffu);
  cpu_irq_fiq_disable();
  cpu_clean_flush_dcache_icache();
  dcache_disable();
  icache_disable();
  mmu_off();

  // The trampoline's work: whole 32-byte blocks up to the end of the image.
  auto* to = static_cast<std::uint8_t*>(dram_span(dest, blocks * 32));
  for (std::uint32_t b = 0; b < blocks; ++b) std::memmove(to + 32 * b, buf + 32 * b, 32);
  char detail[200];
  std::snprintf(detail, sizeof detail, "morph: '%s' (%u bytes, CRC-32 0x%08x) started at 0x%08x", path, size,
                crc32_calc(to, size), dest);
  kit_stop(sim::StopReason::Reset, detail);
}
