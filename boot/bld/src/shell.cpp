/*
 * Cuts a typed console line into words, finds the command they name and calls its handler, and
 * holds the handlers that read and write memory, erase flash, start a boot or run a program.
 * bld_link_commands has to run first, because it chains the static table into the list that both
 * the dispatcher and help walk. The memory commands parse their numbers, check the address with
 * in_range and only then use mem_read or mem_write, which do no checks of their own. exec ends in
 * bld_run_program, which quiets the hardware and then jumps through the installed hook. A negative
 * result means the command was refused or failed.
 */
#include <cstring>

#include "boot/bld.h"
#include "boot/console.h"
#include "boot/eth.h"
#include "boot/fwprog.h"
#include "boot/nand.h"
#include "boot/rct.h"
#include "soc/barecpu.h"
#include "soc/bus.h"
#include "soc/dram.h"

namespace boot {

namespace {

constexpr std::uint32_t kDramLow = 0xc0000000u;
// The last address is itself usable: 0xc7ffffff - 0xc0000000 + 1 is 0x8000000 bytes, or 128 MiB.
constexpr std::uint32_t kDramLast = 0xc7ffffffu;

// DRAM ends at 0xc7ffffff; a register address is usable only where a
// block answers, since an access to no block would end the run.
bool in_range(std::uint32_t a, std::uint32_t width) {
  // The sum needs 64 bits: 0xfffffffe with width 4 ends at 0x100000001, which in 32 bits would
  // wrap to 1 and pass the DRAM test below.
  const std::uint64_t last = std::uint64_t{a} + width - 1;
  if (a >= kDramLow && last <= kDramLast) return true;
  const std::uint32_t top = a >> 28;
  // Registers are accepted from 0x60000000 to 0x7fffffff. The test on the last byte matters for an
  // access that begins inside and runs out, such as 4 bytes at 0x7ffffffe.
  if ((top != 6 && top != 7) || last > 0x7fffffffu) return false;
  std::uint32_t off;
  // Both the first and the last byte must belong to a block, so an access that starts in one and
  // ends in a gap is refused.
  return soc::bus().find(a, &off) != nullptr && soc::bus().find(static_cast<std::uint32_t>(last), &off) != nullptr;
}

// Tests the lower bound only. That is enough because callers pass addresses in_range has accepted,
// and nothing it accepts lies above kDramLast.
bool is_dram(std::uint32_t a) { return a >= kDramLow; }

// Reads one unit of 1, 2 or 4 bytes. DRAM is reached through a host pointer and decoded as
// little-endian, a register through one access of exactly the asked width. The address must have
// passed in_range for the same width.
std::uint32_t mem_read(std::uint32_t a, std::uint32_t width) {
  if (is_dram(a)) {
    const auto* p = static_cast<const std::uint8_t*>(dram_span(a, width));
    return width == 1 ? p[0] : width == 2 ? flash_le::get16(p) : flash_le::get32(p);
  }
  return width == 1 ? readb(a) : width == 2 ? readw(a) : readl(a);
}

// The counterpart of mem_read, with the same precondition. Bits of the value above the width are
// cut off here, so callers refuse such values beforehand.
void mem_write(std::uint32_t a, std::uint32_t width, std::uint32_t v) {
  if (is_dram(a)) {
    auto* p = static_cast<std::uint8_t*>(dram_span(a, width));
    if (width == 1) p[0] = static_cast<std::uint8_t>(v);
    else if (width == 2) flash_le::put16(p, static_cast<std::uint16_t>(v));
    else flash_le::put32(p, v);
    return;
  }
  if (width == 1) writeb(a, static_cast<std::uint8_t>(v));
  else if (width == 2) writew(a, static_cast<std::uint16_t>(v));
  else writel(a, v);
}

// Turns the width in bits, as typed, into bytes. 0 stands for any other word and must be caught
// before it is used as a step, since a loop advancing by 0 would not end.
std::uint32_t width_of(const char* w) {
  if (str_compare(w, "8") == 0) return 1;
  if (str_compare(w, "16") == 0) return 2;
  if (str_compare(w, "32") == 0) return 4;
  return 0;
}

// An empty word is refused here before parse_number sees it.
bool parse(const char* s, std::uint32_t* v) { return s[0] != '\0' && parse_number(s, v) == 0; }

// Hands back the caller's error code, so a handler can print the hint and return in one statement.
int hint(const char* name, int r) {
  uart_puts("Type 'help ");
  uart_puts(name);
  uart_puts("' for help\r\n");
  return r;
}

// Declared ahead because g_table needs its address, while its body needs g_head, which is defined
// after the table.
int cmd_help(int argc, char** argv);

// Shared by bios and boot. Words after the command replace the stored kernel parameters; without
// them the cmdline of the partition table is used.
int run_boot(int argc, char** argv, bool bios) {
  char joined[64];
  const char* cmdline = joined;
  // Lives outside the branch because cmdline may point into it until the boot call is done; the
  // table itself is gone by then.
  ptb_dev_t dev;
  if (argc <= 1) {
    ptb_t table;
    fwprog_get_ptb(&table);
    dev = table.dev();
    // The stored field may fill its whole array, so its last byte is given up to guarantee a
    // terminator.
    dev.cmdline[dev.cmdline.size() - 1] = '\0';
    cmdline = dev.cmdline.data();
  } else {
    str_join_args(joined, sizeof joined, argc - 1, argv + 1);
  }
  if (bios) bld_boot_bios(cmdline, 1);
  else bld_boot(cmdline, 1);
  return 0;
}
int cmd_bios(int argc, char** argv) { return run_boot(argc, argv, true); }
int cmd_boot(int argc, char** argv) { return run_boot(argc, argv, false); }

// Start and end of dump and setmem: the same checks, their own texts.
struct RangeTexts {
  const char *width, *start, *end;
};
// Fills step, start and end from argv[1] to argv[4] and returns 0, or prints a text and returns -1
// to -7. The callers number their own errors from -8 on, so each code names one cause. Without
// has_end, argv[3] and argv[4] are not touched.
int parse_range(char** argv, const RangeTexts& t, std::uint32_t* step, std::uint32_t* start, std::uint32_t* end,
                bool has_end) {
  *step = width_of(argv[1]);
  if (*step == 0) {
    uart_puts(t.width);
    return -1;
  }
  if (!parse(argv[2], start)) {
    uart_puts(t.start);
    return -2;
  }
  if (!in_range(*start, *step)) {
    uart_puts("start address out of range!\r\n");
    return -3;
  }
  // One unit only: width 32 at 0xc0000000 gives the end 0xc0000003. in_range has already covered
  // these bytes, so no end check is needed.
  if (!has_end) {
    *end = *start + *step - 1;
    return 0;
  }
  if (str_compare(argv[3], "-") != 0) {
    uart_puts("syntax error!\r\n");
    return -4;
  }
  if (!parse(argv[4], end)) {
    uart_puts(t.end);
    return -5;
  }
  // The last unit starts at or before the end and must be inside too.
  if (!in_range(*end, 1) || (*end >= *start && !in_range(*end - (*end - *start) % *step, *step))) {
    // The end need not fall on a unit boundary. With start 0xc0000002, width 32 and end
    // 0xc7ffffff, the remainder is 1 and the last unit starts at 0xc7fffffe; it would need bytes
    // up to 0xc8000001 and is refused. The remainder is taken only when the end is not below the
    // start, as the subtraction would wrap otherwise.
    uart_puts("end address out of range!\r\n");
    return -6;
  }
  // An end equal to the start is allowed and covers one unit.
  if (*end < *start) {
    uart_puts("end address must be larger than ");
    uart_puts("start address\r\n");
    return -7;
  }
  return 0;
}

// With three words it shows a single unit, with five a whole range. Reads are made in the chosen
// width even though the output is always single bytes, which matters for registers.
int cmd_dump(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    uart_puts("Type 'help dump' for help\r\n");
    return -8;
  }
  std::uint32_t step, start, end;
  int r = parse_range(argv, {"2nd argument be [8|16|32]!\r\n", "invalid start sddress!\r\n", "invalid end address!\r\n"},
                      &step, &start, &end, argc == 5);
  if (r < 0) return r;
  std::uint64_t a = start;
  while (a <= end) {
    const std::uint32_t v = mem_read(static_cast<std::uint32_t>(a), step);
    for (std::uint32_t i = 0; i < step; ++i) {
      const std::uint64_t at = a + i;
      // Rows count from the start address, not from a multiple of 16: a dump from 0xc0000004 has
      // its second row at 0xc0000014. Every width divides 16, so a row never breaks inside a unit.
      if ((at - start) % 16 == 0) {
        if (at != start) uart_puts("\r\n");
        uart_puts("0x");
        uart_puthex(static_cast<std::uint32_t>(at));
        uart_puts(" ");
      }
      // The lowest byte goes first, which restores memory order: 0x11223344 prints as 44 33 22 11.
      uart_puthex2((v >> (8 * i)) & 0xff);
      uart_puts(" ");
    }
    a += step;
  }
  uart_puts("\r\n");
  return 0;
}

int cmd_setmem(int argc, char** argv) {
  if (argc != 7) {
    uart_puts("Type 'help setmem' for help\r\n");
    return -10;
  }
  std::uint32_t step, start, end, pattern;
  int r = parse_range(argv, {"2nd argument must be [8|16|32]!\r\n", "invalid start address!\r\n",
                             "incorrect ending address\r\n"},
                      &step, &start, &end, true);
  if (r < 0) return r;
  if (str_compare(argv[5], ":") != 0) {
    uart_puts("syntax error!\r\n");
    return -8;
  }
  // A pattern wider than the width could never be stored as given.
  if (!parse(argv[6], &pattern) || (step < 4 && pattern >> (8 * step) != 0)) {
    uart_puts("invalid pattern!\r\n");
    return -9;
  }
  // The end is inclusive and a unit is written whole: width 32 from 0xc0000000 to 0xc0000005 also
  // writes the bytes up to 0xc0000007. parse_range has checked that this last unit fits.
  for (std::uint64_t a = start; a <= end; a += step) mem_write(static_cast<std::uint32_t>(a), step, pattern);
  return 0;
}

int cmd_erase(int argc, char** argv) {
  if (argc != 2) {
    uart_puts("partition needs to be specified!\r\n");
    return -1;
  }
  // The position of a name is the partition id passed to fwprog_erase_partition, so the order must
  // follow those ids.
  static const char* const names[] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd",
                                      "rom", "dsp", "raw", "stg", "prf", "cal"};
  if (str_compare(argv[1], "boot") == 0) {
    int r = 0;
    // Ids 0 to 8 are bst to dsp in the list above; raw, stg, prf and cal are left alone.
    for (int id = 0; id <= 8; ++id) r = fwprog_erase_partition(id);
    return r;
  }
  if (str_compare(argv[1], "all") == 0) return fwprog_erase_partition(kIdAll);
  for (int id = 0; id < 13; ++id)
    if (str_compare(argv[1], names[id]) == 0) return fwprog_erase_partition(id);
  uart_puts("parition name not recognized!\r\n");
  return -2;
}

// Escape (0x1b) starts the erase just as carriage return and line feed do.
bool is_enter(int c) { return c == '\r' || c == '\n' || c == 0x1b; }

int cmd_nand_erase(int argc, char** argv) {
  std::uint32_t first = 0, count = 0;
  if (argc != 3 || !parse(argv[1], &first) || !parse(argv[2], &count)) {
    uart_puts("nand_erase [block] [blocks]!\r\n");
    uart_puts("Total blocks: ");
    uart_putdec(nand_info().blocks());
    uart_puts("\r\n");
    return -1;
  }
  uart_puts("erase nand blocks including any bad blocks...\r\n");
  uart_puts("press enter to start!\r\n");
  uart_puts("press any key to terminate!\r\n");
  for (;;) {
    // The wait has no timeout, so it has to notice a stopping run itself or it would spin on.
    if (bare_run_stopping()) return -1;
    const int c = uart_try_getc();
    if (c >= 0 && is_enter(c)) break;
  }
  const std::uint32_t blocks = nand_info().blocks();
  // A count past the end of the chip is cut short, and a first block past it erases nothing. As
  // first is below blocks whenever the loop goes on, first + i cannot wrap.
  for (std::uint32_t i = 0; i < count && first + i < blocks; ++i) {
    if (uart_try_getc() >= 0) break;
    // A block that fails is reported and the loop moves on to the next.
    if (nand_erase_block(first + i) < 0) {
      uart_puts("\r\nfailed at block ");
      uart_putdec(first + i);
      uart_puts("\r\n");
    }
    uart_puts(".");
    // Progress appears after every 16th block. With a count of 64, the first report at i = 15
    // shows 1500 / 64 = 23%. The product is taken in 64 bits so that large indexes do not
    // overflow, and count cannot be 0 inside the loop.
    if ((i & 0xf) == 0xf) {
      uart_puts(" ");
      uart_putdec(i);
      uart_puts("/");
      uart_putdec(count);
      uart_puts(" (");
      uart_putdec(static_cast<std::uint32_t>(std::uint64_t{i} * 100 / count));
      uart_puts("%)\t\t\r");
    }
  }
  uart_puts("\r\ndone!\r\n");
  return 0;
}

// Null until bld_set_exec_hook is called; bld_run_program then returns 0 without jumping.
bld_exec_fn g_exec = nullptr;

int cmd_exec(int argc, char** argv) {
  std::uint32_t a = 0;
  if (argc != 2 || !parse(argv[1], &a)) {
    uart_puts("address (eg. 0xc0100000) is required\r\n");
    return -1;
  }
  // The lower bound is the one netboot keeps for its downloads, so an address among the boot
  // loader's own records is refused.
  if (a < kBldLoadLow || a > kDramLast) {
    uart_puts("address out of range!\r\n");
    return -1;
  }
  uart_puts("jumping to 0x");
  uart_puthex(a);
  uart_puts(" ...\r\n");
  bld_run_program(a);
  return 0;
}

// Common body of r8, r16 and r32; width is in bytes and name serves only the usage hint.
int read_cmd(int argc, char** argv, std::uint32_t width, const char* name) {
  if (argc != 2) return hint(name, -3);
  std::uint32_t a;
  if (!parse(argv[1], &a)) {
    uart_puts("invalid address!\r\n");
    return -1;
  }
  if (!in_range(a, width)) {
    uart_puts("address out of range!\r\n");
    return -2;
  }
  uart_puts("0x");
  uart_puthex(a);
  uart_puts("  :  0x");
  const std::uint32_t v = mem_read(a, width);
  // Prints two digits per byte from the top down: width 2 takes the shifts 12, 8, 4 and 0, so 0x2a
  // shows as 002a.
  for (int shift = static_cast<int>(width) * 8 - 4; shift >= 0; shift -= 4) uart_putc("0123456789abcdef"[(v >> shift) & 0xf]);
  uart_puts("\r\n");
  return 0;
}
int cmd_r8(int argc, char** argv) { return read_cmd(argc, argv, 1, "r8"); }
int cmd_r16(int argc, char** argv) { return read_cmd(argc, argv, 2, "r16"); }
int cmd_r32(int argc, char** argv) { return read_cmd(argc, argv, 4, "r32"); }

// Common body of w8, w16 and w32. Address and value are both checked before anything is written,
// and the result is not read back, since reading a register can have effects of its own.
int write_cmd(int argc, char** argv, std::uint32_t width, const char* name) {
  if (argc != 3) return hint(name, -5);
  std::uint32_t a, v;
  if (!parse(argv[1], &a)) {
    uart_puts(width == 1 ? "incorrect address!\r\n" : "invalid address!\r\n");
    return -1;
  }
  if (!in_range(a, width)) {
    uart_puts("address out of range!\r\n");
    return -2;
  }
  if (!parse(argv[2], &v)) {
    uart_puts("incorrect value!\r\n");
    return -3;
  }
  // For width 1 the shift is 8, so 0xff passes and 0x100 is refused. Width 4 must skip the test:
  // shifting a 32-bit value by 32 is undefined, and every value fits anyway.
  if (width < 4 && v >> (8 * width) != 0) {
    uart_puts("value out of range!\r\n");
    return -4;
  }
  mem_write(a, width, v);
  return 0;
}
int cmd_w8(int argc, char** argv) { return write_cmd(argc, argv, 1, "w8"); }
int cmd_w16(int argc, char** argv) { return write_cmd(argc, argv, 2, "w16"); }
int cmd_w32(int argc, char** argv) { return write_cmd(argc, argv, 4, "w32"); }

int cmd_reboot(int argc, char**) {
  if (argc != 1) {
    uart_puts("reboot does not accept arguments\r\n");
    return -1;
  }
  rct_soft_reset();
  return 0;
}

int cmd_reset(int argc, char**) {
  if (argc != 1) {
    uart_puts("reset does not accept arguments\r\n");
    return -1;
  }
  // ESC c is the terminal's full reset. The literal is split because c is a hex digit and would
  // otherwise be read as part of the \x1b escape.
  uart_puts("          \x1b" "c");
  for (int i = 0; i < 100; ++i) uart_puts("\r\n");
  uart_puts("\x1b" "c");
  return 0;
}

constexpr const char* kSetenvHelp =
    "setenv [param] [val]\r\n"
    "sn - Serial number\r\n"
    "auto_boot - Automatic boot\r\n"
    "cmdline - Boot parameters\r\n"
    "eth_mac - MAC address\r\n"
    "lan_ip - LAN IP address\r\n"
    "lan_mask - LAN netmask address\r\n"
    "lan_gw - LAN gateway address\r\n"
    "auto_dl - Automatically try to boot over network\r\n"
    "tftpd - TFTP server address\r\n"
    "pri_addr - RTOS download address\r\n"
    "pri_file - RTOS file name\r\n"
    "pri_comp - RTOS compressed?\r\n"
    "rmd_addr - Ramdisk download address\r\n"
    "rmd_file - Ramdisk file name\r\n"
    "rmd_comp - Ramdisk compressed?\r\n"
    "dsp_addr - DSP download address\r\n"
    "dsp_file - DSP file name\r\n"
    "dsp_comp - DSP compressed?\r\n";

constexpr const char* kShowHelp =
    "\r\n"
    "show logo      - boot loader logo\r\n"
    "show flash     - flash info and allocation scheme\r\n"
    "show ptb       - flash partition table\r\n"
    "show bb\t- show NAND bad blocks\r\n"
    "show netboot   - netboot parameters\r\n"
    "Display various system properties\r\n";

constexpr std::uint32_t S = kCmdSignature;
// The row count must match kBldCommands: too many rows do not compile, too few leave entries with
// a null name and handler that would still be linked. The last field of each row is the link that
// bld_link_commands fills in.
bld_command_t g_table[kBldCommands] = {
    {S, "help", "help [command]\r\nGet help on [command], or a list of supported commands if a command is omitted.\r\n",
     cmd_help, nullptr},
    {S, "bios", "bios\r\nLoad the PBA image from flash and boot to BIOS\r\n", cmd_bios, nullptr},
    {S, "boot", "boot <param>\r\nLoad images from flash to memory and boot\r\n", cmd_boot, nullptr},
    {S, "diag",
     "diag [command]\r\n"
     "Run diagnostic code to test various system hardware.\r\n"
     "The available commands are:\r\n"
     "\tdiag adc  - Test ADC.\r\n"
     "\tdiag gpio - Test GPIO.\r\n"
     "\tdiag ir   - Test IR.\r\n"
     "\tdiag mem  - Test DRAM.\r\n"
     "\tdiag nand erase [end_block] - Test NAND erase.\r\n"
     "\tdiag nand read - Test NAND read.\r\n"
     "\tdiag nand prog - Test NAND prog.\r\n"
     "\tdiag nand rclm [init|late|other|all]- Reclaim nand bad blocks.\r\n"
     "\tdiag nand verify [boot|storage|all]- Test NAND read write verify.\r\n"
     "\tdiag nand part [partition|all] [times] -\r\n"
     "\t\tWhere partition is bst|bld|pri|bak|rmd|rom|dsp\r\n"
     "\t\tCheck CRC32 for every partition.\r\n"
     "\tdiag nor verify - Test NOR read write verify.\r\n",
     cmd_diag, nullptr},
    {S, "dump",
     "dump [8|16|32] [start address] - [end address]\r\nDump memory content in either 8-bit, 16-bit, or 32-bit mode\r\n"
     "from specified starting and ending addresses\r\n",
     cmd_dump, nullptr},
    {S, "erase",
     "erase [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|\r\n              raw|stg|prf|cal|all|boot]\r\nWhere [boot] means bst, "
     "ptb, pba, pri, bak, rmd, rom ,dsp partitions.\r\n      [all]  means full chip.Erase a parition as specified\r\n",
     cmd_erase, nullptr},
    {S, "nand_erase", "nand_erase [block] [blocks]\r\nForce to erase nand blocks including initial bad blocks\r\n",
     cmd_nand_erase, nullptr},
    {S, "exec", "exec [address]\r\nExecute program in memory location specified by address\r\n", cmd_exec, nullptr},
    {S, "netboot", "netboot <cmdline>\r\nLoad images from TFTP server to memory and boot\r\n", cmd_netboot, nullptr},
    {S, "ping", "ping [addr]\r\nPING a host\r\n", cmd_ping, nullptr},
    {S, "r8", "r8 [address]\r\nRead an 8-bit data from an address\r\n", cmd_r8, nullptr},
    {S, "r16", "r16 [address]\r\nRead a 16-bit data from an address\r\n", cmd_r16, nullptr},
    {S, "r32", "r32 [address]\r\nRead a 32-bit data from an address\r\n", cmd_r32, nullptr},
    {S, "reboot", "reboot\r\nReboot the system by reseting hardware\r\n", cmd_reboot, nullptr},
    {S, "reset", "reset\r\nReset terminal\r\n", cmd_reset, nullptr},
    {S, "setenv", kSetenvHelp, cmd_setenv, nullptr},
    {S, "setmem",
     "setmem [8|16|32] [start address] - [end address] : [pattern]\r\nSet memory content with 8/16/32-bit a pattern\r\n"
     "from specified starting and ending addresses\r\n",
     cmd_setmem, nullptr},
    {S, "show", kShowHelp, cmd_show, nullptr},
    {S, "usbdl",
     "The command execute actions over USB\r\n"
     "usbdl (Perform actions controlled by Host)\r\n"
     "usbdl ADDRESS exec (Download image to target address and execute it)\r\n"
     "usbdl fwprog (Download firware and program it into flash)\r\n"
     "usbdl ext (Turn on USB external clock)\r\n"
     "usbdl kernel (Download kernel files and execute it)\r\n"
     "usbdl upload (Upload data to Host by host's request)\r\n"
     "usbdl test [download | pll] (Test download or dll power-on/off)\r\n",
     cmd_usbdl, nullptr},
    {S, "w8", "w8 [address] [value]\r\nWrite an 8-bit data into an address\r\n", cmd_w8, nullptr},
    {S, "w16", "w16 [address] [value]\r\nWrite a 16-bit data into an address\r\n", cmd_w16, nullptr},
    {S, "w32", "w32 [address] [value]\r\nWrite a 32-bit data into an address\r\n", cmd_w32, nullptr},
    {S, "xmdl",
     "xmdl [address] [exec]\r\nxmdl firmware\r\nDownload binary image to target memory address over UART\r\nusing the "
     "XMODEM protocol\r\n",
     cmd_xmdl, nullptr},
};
// Null until bld_link_commands runs; before that help lists nothing and no typed command is found.
const bld_command_t* g_head = nullptr;

int cmd_help(int argc, char** argv) {
  if (argc < 2) {
    uart_puts("The following commands are supported:\r\n");
    int n = 0;
    // The walk ends at the first entry without the signature, so a damaged link is not followed
    // further.
    for (const bld_command_t* c = g_head; c && c->signature == kCmdSignature; c = c->next) {
      uart_puts(c->name);
      uart_puts("\t");
      if (++n % 4 == 0) uart_puts("\r\n");
    }
    uart_puts("\r\n");
    uart_puts("Use 'help' to get help on a specific command\r\n");
    return 0;
  }
  for (const bld_command_t* c = g_head; c && c->signature == kCmdSignature; c = c->next) {
    // help wants the full name, unlike the dispatcher, which also takes a shortened one.
    if (str_compare(c->name, argv[1]) != 0) continue;
    uart_puts("Help for '");
    uart_puts(c->name);
    uart_puts("':\r\nUsage: ");
    uart_puts(c->help);
    return 0;
  }
  return -1;
}

}  // namespace

void bld_set_exec_hook(bld_exec_fn fn) { g_exec = fn; }

int bld_run_program(std::uint32_t addr) {
  // The program owns the memory from here: no frame may land in the
  // boot loader's rings while it runs (as at the flash boot's hand-over).
  eth_stop();
  // Comes before the jump, so that a freshly loaded image is not left in the data cache alone when
  // its instructions are fetched.
  dcache_flush_all(true);
  return g_exec ? g_exec(addr) : 0;
}

// Chains the rows in table order, which is also the order help prints. Running it again rebuilds
// the same list.
void bld_link_commands() {
  for (int i = 0; i < kBldCommands; ++i) g_table[i].next = i + 1 < kBldCommands ? &g_table[i + 1] : nullptr;
  g_head = &g_table[0];
}

const bld_command_t* bld_command_list() { return g_head; }

// Works in the caller's buffer: separators are overwritten and argv points into it, so the line
// must be writable and is no longer whole afterwards. No null follows the last word, so handlers
// must go by argc.
int bld_exec_command(char* line) {
  char* argv[kBldMaxArgs];
  int argc = 0;
  for (char* p = line; *p != '\0'; ++p)
    if (*p == '\t') *p = ' ';
  // Each turn clears the spaces before a word, which also terminates the word before it. In "r32
  // 0xc0100000" the first turn stops at the space after r32, and the second turns both spaces into
  // terminators.
  for (char* p = line; *p != '\0';) {
    while (*p == ' ') *p++ = '\0';
    if (*p == '\0') break;
    // Words past the table's size are dropped.
    if (argc < kBldMaxArgs) argv[argc++] = p;
    while (*p != '\0' && *p != ' ') ++p;
  }
  // A blank line is not an error.
  if (argc == 0) return 0;
  const bld_command_t* found = nullptr;
  int matches = 0;
  const int n = str_len(argv[0]);
  for (const bld_command_t* c = g_head; c; c = c->next) {
    if (c->signature != kCmdSignature) return -1;
    // Only the typed length is compared, so "du" finds dump, while "re" fits both reboot and
    // reset.
    if (str_ncompare(c->name, argv[0], n) == 0) {
      found = c;
      ++matches;
    }
  }
  // No match and several matches are refused alike. A full name gets no preference, so no
  // command's name may be the beginning of another's: a new command "net" could not be called
  // beside netboot.
  if (matches != 1) {
    uart_puts("'");
    uart_puts(argv[0]);
    uart_puts("' is not a recognized command! ");
    uart_puts("Type 'help' for help...\r\n");
    return -1;
  }
  return found->handler(argc, argv);
}

}  // namespace boot
