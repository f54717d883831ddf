// The `diag` command: ADC sampling, a walking zero on the GPIO lines, IR
// receiver samples and a DRAM test; the flash tests have their own file.
#include <array>
#include <cstdint>

#include "boot/bld.h"
#include "boot/console.h"
#include "boot/gpio.h"
#include "boot/rct.h"
#include "soc/barecpu.h"
#include "soc/bus.h"

namespace boot {

namespace {

constexpr std::uint32_t kAdcBase = 0x7000d000u;
constexpr std::uint32_t kAdcEnable = kAdcBase + 0x14, kAdcRun = kAdcBase + 0x18;
constexpr std::uint32_t kIrBase = 0x70006000u;
constexpr std::uint32_t kIrCount = kIrBase + 0x04, kIrData = kIrBase + 0x08;
// The receiver's input pin on this board.
constexpr int kIrGpioLine = 35;
constexpr std::array<std::uint32_t, 2> kGpioBanks = {0x70009000u, 0x7000a000u};
// kMemLast is the start of the last region, not the end of the test: the regions run from
// 0xc0100000 to 0xc7ffffff, 127 of 1 MB each.
constexpr std::uint32_t kMemFirst = 0xc0100000u, kMemLast = 0xc7f00000u, kRegion = 0x100000u;

bool stopping() { return bare_run_stopping(); }

// A key on the console ends an interactive test; the key is taken.
bool key_pressed() {
  if (uart_rx_ready() == 0) return false;
  (void)uart_try_getc();
  return true;
}

// Waits for n ticks of timer 1 (100 ms each); false when a key came first.
bool wait_ticks(std::uint32_t n, bool key_ends) {
  // The count restarts from 0, so another user of timer 1 must not rely on it across a wait, and
  // two waits cannot overlap. The result is also false when the run is stopping.
  tick_count_reset(1);
  while (tick_count_get(1) < n) {
    if (stopping()) return false;
    if (key_ends) {
      // The key is only noticed here, not taken; diag_adc() takes it after its loop so that it
      // does not reach the command line.
      if (uart_rx_ready()) return false;
    } else {
      (void)uart_rx_ready();  // the look at the line lets the clock run
    }
  }
  return true;
}

// Samples four channels about every 300 ms and prints them only when one has changed. The
// comparison starts from zeros, so channels that all read 0 print nothing at first.
void diag_adc() {
  uart_puts("running ADC diagnostics...\r\n");
  uart_puts("press any key to quit!\r\n");
  writel(kAdcEnable, 1);
  writel(kAdcRun, 1);
  for (std::uint32_t off = 0; off <= 0x10; off += 4) writel(kAdcBase + off, 0);
  std::array<std::uint32_t, 4> last{};
  while (!stopping()) {
    if (!wait_ticks(3, true)) break;
    // Starts a conversion; bit 0 of the same register is then polled until the results can be
    // read.
    writel(kAdcBase, 2);
    while ((readl(kAdcBase) & 1u) == 0)
      if (stopping()) return;
    std::array<std::uint32_t, 4> now{};
    for (int ch = 0; ch < 4; ++ch) now[static_cast<std::size_t>(ch)] = readl(kAdcBase + 4 + 4 * static_cast<std::uint32_t>(ch));
    if (now != last) {
      for (int ch = 0; ch < 4; ++ch) {
        uart_puts(ch == 0 ? "[" : "] [");
        uart_putdec(now[static_cast<std::size_t>(ch)]);
      }
      // The bare carriage return makes the next sample overwrite this line, and the spaces wipe
      // what a longer line left behind.
      uart_puts("]          \r");
      last = now;
    }
  }
  (void)key_pressed();
  writel(kAdcEnable, 1);
  writel(kAdcRun, 0);
  uart_puts("\r\ndone!\r\n");
}

// Drives the lines high, then pulls them low in turn, up through both banks and back down. At 200
// ms for each of the 128 steps the walk takes about 26 seconds.
void diag_gpio() {
  uart_puts("running gpio diagnostics ... ");
  // These offsets are also written back in this order, so 0x00, the levels, must stay behind 0x18,
  // 0x28 and 0x04.
  constexpr std::array<std::uint32_t, 5> kSaved = {0x18, 0x28, 0x04, 0x00, 0x2c};
  std::array<std::array<std::uint32_t, 5>, 2> saved{};
  for (std::size_t b = 0; b < 2; ++b)
    for (std::size_t i = 0; i < kSaved.size(); ++i) saved[b][i] = readl(kGpioBanks[b] + kSaved[i]);
  for (std::uint32_t bank : kGpioBanks) {
    writel(bank + 0x18, 0);
    writel(bank + 0x28, 0xffffffffu);
  }
  for (std::uint32_t bank : kGpioBanks) {
    writel(bank + 0x04, 0xffffffffu);
    writel(bank + 0x2c, 0xffffffffu);
  }
  for (std::uint32_t bank : kGpioBanks) writel(bank + 0x00, 0xffffffffu);
  auto step = [](std::uint32_t bank, int bit) {
    // A key does not end this test. When the run is stopping, the false result ends the current
    // pass and skips the later ones, and the registers are still restored.
    if (!wait_ticks(2, false)) return false;
    // One zero among ones: bit 3 gives 0xfffffff7.
    writel(bank, ~(1u << bit));
    return true;
  };
  bool ok = true;
  for (int bit = 0; ok && bit < 32; ++bit) ok = step(kGpioBanks[0], bit);
  for (int bit = 0; ok && bit < 32; ++bit) ok = step(kGpioBanks[1], bit);
  for (int bit = 31; ok && bit >= 0; --bit) ok = step(kGpioBanks[1], bit);
  for (int bit = 31; ok && bit >= 0; --bit) ok = step(kGpioBanks[0], bit);
  // Back as found: function, mask and direction before the levels.
  for (std::size_t b = 0; b < 2; ++b)
    for (std::size_t i = 0; i < kSaved.size(); ++i) writel(kGpioBanks[b] + kSaved[i], saved[b][i]);
  uart_puts("done!\r\n");
}

void diag_ir() {
  gpio_set_hw_func(kIrGpioLine);
  rct_set_ir_clk();
  uart_puts("running IR diagnostics...\r\n");
  uart_puts("press any key to quit!\r\n");
  writel(kIrBase, 0x4000);
  writel(kIrBase, 0x2000);
  std::uint32_t shown = 0;
  // An empty receiver loops back to this test, so waiting for a sample never holds up a key or a
  // stop.
  while (!stopping() && !key_pressed()) {
    if (readl(kIrCount) == 0) continue;
    uart_putdec(readl(kIrData));
    uart_puts(" ");
    if (++shown % 9 == 0) uart_puts("\r\n");
  }
  writel(kIrBase, 0);
  uart_puts("\r\ndone!\r\n");
}

// Every word of the region through the memory bus: save, two patterns, back.
bool region_good(std::uint32_t start) {
  // The patterns are complements, so each bit is tried as both 0 and 1. Testing the distance from
  // start, not an end address, keeps the loop right even for a region that ends at the top of the
  // address space.
  for (std::uint32_t a = start; a - start < kRegion; a += 4) {
    const std::uint32_t saved = readl(a);
    writel(a, 0x55555555u);
    bool ok = readl(a) == 0x55555555u;
    if (ok) {
      writel(a, 0xaaaaaaaau);
      ok = readl(a) == 0xaaaaaaaau;
    }
    // Written back before the result is looked at, so a failing word is also given its old value.
    writel(a, saved);
    if (!ok) return false;
  }
  return true;
}

// Stops at the first failing region and prints that region's start, not the address of the failing
// word. A stop is noticed only between regions.
void diag_mem() {
  uart_puts("running memory test ...\r\n");
  uart_puts("region 0xc0000000 - 0xc00fffff skipped\r\n");
  for (std::uint32_t start = kMemFirst; start >= kMemFirst && start <= kMemLast; start += kRegion) {
    if (stopping()) return;
    uart_puts("testing 0x");
    uart_puthex(start);
    uart_puts(" - 0x");
    uart_puthex(start + kRegion - 1);
    uart_puts(" ... ");
    if (!region_good(start)) {
      uart_puts("\r\nmemory failure at 0x");
      uart_puthex(start);
      uart_puts("!\r\n");
      return;
    }
    uart_puts("done\r\n");
  }
}

// Prints the help text from the command list, so the wording is kept in one place.
void diag_usage() {
  for (const bld_command_t* c = bld_command_list(); c != nullptr; c = c->next)
    if (str_compare(c->name, "diag") == 0) uart_puts(c->help);
}

bool is(const char* a, const char* b) { return str_compare(a, b) == 0; }

void diag_nand(int argc, char** argv) {
  // argv[0] is "diag", argv[1] "nand".
  if (argc == 3) {
    if (is(argv[2], "erase")) diag_nand_erase("");
    else if (is(argv[2], "read")) diag_nand_read();
    else if (is(argv[2], "prog")) diag_nand_prog();
    else if (is(argv[2], "verify")) diag_nand_verify("", "");
    else diag_usage();
    return;
  }
  // These forms carry arguments; a missing fifth word is passed on as empty text. rclm and part
  // are accepted only here because they need at least one argument.
  if (argc == 4 || argc == 5) {
    const char* arg = argv[3];
    const char* more = argc == 5 ? argv[4] : "";
    if (is(argv[2], "verify")) diag_nand_verify(arg, more);
    else if (is(argv[2], "erase")) diag_nand_erase(arg);
    else if (is(argv[2], "rclm")) diag_nand_reclaim(arg);
    else if (is(argv[2], "part")) diag_nand_part(arg, more);
    return;
  }
  diag_usage();
}

}  // namespace

// The result tells whether the test name was known, not whether the test passed: a memory failure
// still gives 0. A plain "diag" gives an empty name and ends in the error branch.
int cmd_diag(int argc, char** argv) {
  const char* what = argc >= 2 ? argv[1] : "";
  if (is(what, "adc")) diag_adc();
  else if (is(what, "gpio")) diag_gpio();
  else if (is(what, "ir")) diag_ir();
  else if (is(what, "mem")) diag_mem();
  else if (is(what, "nand")) diag_nand(argc, argv);
  else if (is(what, "nor")) {
    if (argc == 3 && is(argv[2], "verify")) diag_nor_verify();
  } else {
    uart_puts("unrecognized diag command!\r\n");
    return -1;
  }
  return 0;
}

}  // namespace boot
