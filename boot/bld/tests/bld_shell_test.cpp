// The boot loader's main flow and shell on the models: a scripted console
// session against its transcript, the command table, and the bounds of
// memory commands, boot arguments and setenv texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include <unistd.h>

#include "boot/bld.h"
#include "boot/eth.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "boot/rct.h"
#include "boot_rig.h"
#include "flashimg.h"
#include "soc/dram.h"

namespace {

using boot_test::BareRig;

constexpr std::uint32_t kDate = 0x07dd0c0d;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

std::uint32_t word(std::uint32_t addr) { return flash_le::get32(static_cast<const std::uint8_t*>(dram_span(addr, 4))); }

// Looks right behind the core and memory tags, 20 + 16 bytes in, so it finds the text only in a
// list without a ramdisk tag. The string ends at the first zero, which drops the tag's padding.
std::string atag_cmdline() {
  const std::uint32_t at = boot::kBldAtags + 36;
  if (word(at + 4) != boot::kAtagCmdline) return "<none>";
  return std::string(static_cast<const char*>(dram_span(at + 8, word(at) * 4 - 8)));
}

struct Shell : ::testing::Test {
  BareRig rig;
  // Cleared by tests whose run ends by itself, through a boot or a reset, so that the key source
  // does not end it for them.
  bool stop_at_end = true;
  std::deque<std::string> lines;
  // The rest of the line being typed; the next one is not taken from the queue until this is
  // empty.
  std::string pending;
  bool started = false;
  void type(std::initializer_list<const char*> ls) { lines.insert(lines.end(), ls.begin(), ls.end()); }

  // A flashed board (auto_boot 1, the default boot options) ready for the
  // boot loader; the end of the typed keys ends the run.
  void SetUp() override {
    rig.fit_nand("adda1095");
    rig.chip.rct().set_strapping(0x420);
    boot::bld_reset_state();
    rig.start();
    std::vector<flashimg::Part> parts = {
        {MP_BST, 0x10003, kDate, 0, 1, bytes(0x728, 1)},
        {MP_BLD, 0x10003, kDate, 0xc0000000u, 0, bytes(0x8000, 2)},
        {MP_PRI, 0x00001, kDate, 0xc0100000u, 0, bytes(70000, 3)},
        {MP_ROM, 0x20000, kDate, 0, 1, bytes(3000, 4)},
        {MP_DSP, 0x10000, kDate, 0xc34fffb0u, 0, bytes(5000, 5)},
    };
    flashimg::Image img = flashimg::build(parts);
    std::memcpy(dram_span(boot::kFlashImageBase, static_cast<std::uint32_t>(img.bytes.size())), img.bytes.data(),
                img.bytes.size());
    ASSERT_EQ(boot::memfwprog_main(boot::kFlashImageBase, img.layout_offset), 0);
    // Drops the programmer's output so that a test sees the boot loader's own.
    rig.take();
    // Clears the main firmware's load address, where the 70000 bytes can then come from flash
    // alone.
    std::memset(dram_span(0xc0100000u, 0x100000), 0, 0x100000);
    // A typist waits for the prompt before each line (the first key comes
    // at once, for the wait at start); once every line was typed, the run
    // ends at the next prompt.
    rig.chip.uart().set_rx_source([this](char* c) {
      // Compares the last 9 characters, the length of the prompt. It looks at the output without
      // taking it, so the text is still there for the test.
      const bool at_prompt = rig.out.size() >= 9 && rig.out.compare(rig.out.size() - 9, 9, "vltboot> ") == 0;
      // With nothing left to type, the run is stopped once and only at a prompt, so the last
      // command finishes and its output is complete.
      if (lines.empty() && pending.empty()) {
        if (stop_at_end && at_prompt && !rig.world.stop_requested())
          rig.world.request_stop(sim::StopReason::Halted, "end of input");
        return false;
      }
      // Keys come at least 2 ms of simulated time apart; false means that no character is there
      // yet.
      if (rig.world.now() < rig.next_key) return false;
      if (pending.empty()) {
        // The first line goes out before any prompt exists, because a key has to arrive during the
        // wait at start for the shell to open at all.
        if (!at_prompt && started) return false;
        pending = lines.front();
        lines.pop_front();
        started = true;
      }
      *c = pending.front();
      pending.erase(0, 1);
      rig.next_key = rig.world.now() + 2 * sim::kMs;
      return true;
    });
  }
  // The part of the output from the first prompt on.
  std::string session() {
    // Cuts the start-up messages off; without a prompt the whole output is returned, which makes a
    // failed comparison readable.
    std::string out = rig.take();
    const std::size_t p = out.find("vltboot> ");
    return p == std::string::npos ? out : out.substr(p);
  }
  // Runs one line through the dispatcher of an entered shell.
  int exec(std::string line) {
    // The dispatcher takes a writable, zero-terminated line, so it gets a private copy rather than
    // the string's own buffer.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    return boot::bld_exec_command(buf.data());
  }
  // Does by hand the part of the start that direct commands need: the command table linked, then
  // the flash detected before it is set up.
  void enter_shell() {
    boot::bld_link_commands();
    ASSERT_EQ(boot::nand_detect(), 0);
    boot::nand_init();
  }
};

// Compared byte for byte, so spelling, tabs and line ends have to follow the command's own text.
const char* const kDiagUsage =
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
    "\tdiag nor verify - Test NOR read write verify.\r\n";

const char* const kUsbdlUsage =
    "The command execute actions over USB\r\n"
    "usbdl (Perform actions controlled by Host)\r\n"
    "usbdl ADDRESS exec (Download image to target address and execute it)\r\n"
    "usbdl fwprog (Download firware and program it into flash)\r\n"
    "usbdl ext (Turn on USB external clock)\r\n"
    "usbdl kernel (Download kernel files and execute it)\r\n"
    "usbdl upload (Upload data to Host by host's request)\r\n"
    "usbdl test [download | pll] (Test download or dll power-on/off)\r\n";

// The help command puts this heading before the usage, while a wrong 'diag nand' line prints the
// usage alone.
const std::string kHelpDiag = std::string("Help for 'diag':\r\nUsage: ") + kDiagUsage;
const std::string kHelpUsbdl = std::string("Help for 'usbdl':\r\nUsage: ") + kUsbdlUsage;

TEST_F(Shell, ScriptedSessionEqualsItsTranscript) {
  // The first line is a bare key that opens the shell. The order matters afterwards: later
  // commands read the memory and settings that earlier ones left, and boot comes last because it
  // ends the session.
  type({"\r", "he\r", "r\r", "w32 0xc0200000 0x12345678\r", "dump 32 0xc0200000\r", "w8 0xc0200000 0x100\r",
        "r8 0xc0200000\r", "setenv lan_ip 192.168.1.300\r", "setenv auto_boot yes\r", "setenv cmdline a b\r",
        "show ptb\r", "show flash\r", "erase bld\r", "r32 0xc8000000\r", "w32 0x6fff0000 1\r", "exec 0xc0000000\r",
        "setmem 8 0xc0200000 - 0xc0200003 : 0x1ff\r", "setenv sn\r", "diag\r", "boot\r"});
  // The result is 0 because the session ends in a hand-over; a shell that runs out of input gives
  // -1.
  EXPECT_EQ(boot::bld_entry(), 0);
  // The words in braces stand for text cut out below. 'he' works as the start of one command name,
  // while 'r' fits several and is refused. Show flash prints first block and first plus count, so
  // PRI's 5/48 reads 5 - 53 and block 53 already belongs to ROM.
  const std::string expected =
      "vltboot> he\r\n"
      "The following commands are supported:\r\n"
      "help\tbios\tboot\tdiag\t\r\n"
      "dump\terase\tnand_erase\texec\t\r\n"
      "netboot\tping\tr8\tr16\t\r\n"
      "r32\treboot\treset\tsetenv\t\r\n"
      "setmem\tshow\tusbdl\tw8\t\r\n"
      "w16\tw32\txmdl\t\r\n"
      "Use 'help' to get help on a specific command\r\n"
      "vltboot> r\r\n"
      "'r' is not a recognized command! Type 'help' for help...\r\n"
      "vltboot> w32 0xc0200000 0x12345678\r\n"
      "vltboot> dump 32 0xc0200000\r\n"
      "0xc0200000 78 56 34 12 \r\n"
      "vltboot> w8 0xc0200000 0x100\r\n"
      "value out of range!\r\n"
      "vltboot> r8 0xc0200000\r\n"
      "0xc0200000  :  0x78\r\n"
      "vltboot> setenv lan_ip 192.168.1.300\r\n"
      "IP addr error!\r\n"
      "vltboot> setenv auto_boot yes\r\n"
      "vltboot> setenv cmdline a b\r\n"
      "vltboot> show ptb\r\n"
      "bst: 0x{bst}\r\n"
      "S/N: \r\n"
      "usbdl_mode: 0\r\n"
      "auto_boot: 0\r\n"
      "cmdline: \"a b\"\r\n"
      "vltboot> show flash\r\n"
      "RCT configured to NAND mode\r\n"
      "main size: 2048\r\n"
      "pages per block: 64\r\n"
      "BST partition blocks: 0 - 1\r\n"
      "BLD partition blocks: 3 - 5\r\n"
      "PBA partition blocks: 5 - 5\r\n"
      "PRI partition blocks: 5 - 53\r\n"
      "BAK partition blocks: 0 - 0\r\n"
      "RMD partition blocks: 0 - 0\r\n"
      "ROM partition blocks: 53 - 93\r\n"
      "DSP partition blocks: 93 - 109\r\n"
      "vltboot> erase bld\r\n"
      "{erase}"
      "vltboot> r32 0xc8000000\r\n"
      "address out of range!\r\n"
      "vltboot> w32 0x6fff0000 1\r\n"
      "address out of range!\r\n"
      "vltboot> exec 0xc0000000\r\n"
      "address out of range!\r\n"
      "vltboot> setmem 8 0xc0200000 - 0xc0200003 : 0x1ff\r\n"
      "invalid pattern!\r\n"
      "vltboot> setenv sn\r\n"
      "vltboot> diag\r\n"
      "unrecognized diag command!\r\n"
      "vltboot> boot\r\n"
      "{table}"
      "BST:0/1\r\n"
      "PTB:1/2\r\n"
      "BLD:3/2\r\n"
      "PBA:5/0\r\n"
      "PRI:5/48\r\n"
      "BAK:0/0\r\n"
      "RMD:0/0\r\n"
      "ROM:53/40\r\n"
      "DSP:93/16\r\n"
      "\r\n"
      "loading PRI to 0xc0100000\r\n"
      "jumping to 0xc0100000 ...\r\n";
  std::string got = session();
  // The table lines and the programmer's erase and load lines are proved
  // elsewhere; here they are cut out at their known places.
  auto cut = [&](const std::string& from, const std::string& to, const std::string& mark) {
    // The end mark is searched from the start mark on, so an earlier copy of the same text cannot
    // match. Both marks stay in the output and just the text between them is replaced.
    const std::size_t a = got.find(from), b = got.find(to, a);
    ASSERT_NE(a, std::string::npos) << from;
    ASSERT_NE(b, std::string::npos) << to;
    got.replace(a + from.size(), b - a - from.size(), mark);
  };
  cut("vltboot> show ptb\r\nbst: 0x", "\r\nS/N: ", "{bst}");
  cut("vltboot> erase bld\r\n", "vltboot> r32", "{erase}");
  cut("vltboot> boot\r\n", "BST:0/1", "{table}");
  EXPECT_EQ(got, expected);
  // The word from w32 must be whole: the refused w8 and setmem wrote nothing, not even the low
  // byte of their value.
  EXPECT_EQ(std::string(static_cast<const char*>(dram_span(0xc0200000u, 4)), 4), "\x78\x56\x34\x12");
  ASSERT_TRUE(boot::bld_handover().done);
  EXPECT_EQ(boot::bld_handover().entry, 0xc0100000u);
  // Boot was typed without arguments, so the text stored by setenv is what reaches the tag list.
  EXPECT_EQ(atag_cmdline(), "a b");
}

TEST_F(Shell, AutoBootWithoutAKey) {
  // No prompt is expected here, and stopping at one would hide a shell that opened by mistake.
  stop_at_end = false;
  EXPECT_EQ(boot::bld_entry(), 0);
  EXPECT_TRUE(boot::bld_handover().done);
  EXPECT_EQ(boot::bld_handover().entry, 0xc0100000u);
  EXPECT_EQ(atag_cmdline(), kDefaultCmdline);
  EXPECT_EQ(rig.take().find("vltboot> "), std::string::npos);
}

TEST_F(Shell, KeyWithinTheWaitKeepsTheShell) {
  // Any character does; this one is not a line end, so the shell opens without running a command.
  type({"\x1b"});
  EXPECT_EQ(boot::bld_entry(), -1);  // the end of the typed input ends the shell
  EXPECT_FALSE(boot::bld_handover().done);
  const std::string out = rig.take();
  EXPECT_NE(out.find("Vltboot(R)"), std::string::npos);
  EXPECT_NE(out.find("core freq: "), std::string::npos);
  EXPECT_NE(out.find("\r\nvltboot> "), std::string::npos);
  EXPECT_EQ(out.find("loading"), std::string::npos);
}

// A reset ends the run where it is asked for: the shell writes nothing
// after the command's echo, no prompt and no line feed.
TEST_F(Shell, ResetEndsTheShellWithoutAnotherPrompt) {
  // The command itself has to request the stop, so the key source must not do it first.
  stop_at_end = false;
  type({"\r", "reboot\r"});
  EXPECT_EQ(boot::bld_entry(), -1);
  EXPECT_TRUE(rig.world.stop_requested());
  const std::string out = rig.take();
  const std::string tail = "vltboot> reboot\r\n";
  ASSERT_GE(out.size(), tail.size()) << out;
  // Comparing the very end of the output proves that neither a prompt nor an empty line follows
  // the echo.
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST_F(Shell, StartUpSetsTheCorePllItFindsElsewhere) {
  // The stage before left the PLL at 324 MHz: the boot loader sets its own
  // 432 MHz before the console and the time-outs use the clock.
  writel(0x70170000u, 0x0b100101u);
  // The core runs at half the PLL: 324 MHz gives 162 MHz here, and 432 MHz gives the 216 MHz
  // expected after the start.
  ASSERT_EQ(boot::get_core_freq(), 162000000u);
  type({"\x1b"});
  EXPECT_EQ(boot::bld_entry(), -1);
  const std::string out = rig.take();
  EXPECT_NE(out.find("core freq: 216000000\r\ndram freq: 216000000\r\n"), std::string::npos) << out;
  EXPECT_EQ(readl(0x70170000u), boot::kCorePllWord | 1u);
}

TEST_F(Shell, AnEnvironmentWithoutItsMagicIsResetKeepingTheRtcOffset) {
  // The table as the main firmware may leave it: the environment's magic
  // gone, the RTC offset in its two reserved halves.
  boot::bld_link_commands();
  ASSERT_EQ(boot::nand_detect(), 0);
  boot::nand_init();
  ptb_t table;
  ASSERT_EQ(boot::fwprog_get_ptb(&table), 0);
  ptb_dev_t d = table.dev();
  d.magic = 0;
  // Set to the opposite of the default, so that the 1 read back later proves a reset and not a
  // leftover.
  d.auto_boot = 0;
  // As 32 bits this is 0xf8a432eb. Both halves are non-zero and different and the sign bit is set,
  // so a lost or swapped half would show.
  d.set_rtc_offset(-123456789);
  table.set_dev(d);
  constexpr std::uint32_t kRaw = 0xc3000000u;
  // The changed table is written as raw bytes into the PTB partition's blocks, by way of DRAM
  // because the flash writer takes its source as an address.
  std::memcpy(dram_span(kRaw, ptb_t::kSize), table.raw.data(), ptb_t::kSize);
  const boot::nand_part_t ptb = boot::nand_info().part[MP_PTB];
  ASSERT_EQ(boot::fwprog_write_nand_bst(kRaw, ptb_t::kSize, ptb.first, ptb.count, nullptr), 0);
  rig.take();
  // Forgets everything read so far, so the next start has to find the damaged table in flash.
  boot::bld_reset_state();
  // The key keeps the shell open, so the repaired table can be read back without a boot.
  type({"\x1b"});
  EXPECT_EQ(boot::bld_entry(), -1);
  EXPECT_NE(rig.take().find("sanitized ptb.dev\r\n"), std::string::npos);
  ASSERT_EQ(boot::fwprog_get_ptb(&table), 0);
  const ptb_dev_t after = table.dev();
  EXPECT_TRUE(after.valid());
  EXPECT_EQ(after.auto_boot, 1);
  EXPECT_STREQ(after.cmdline.data(), kDefaultCmdline);
  EXPECT_EQ(after.rtc_offset(), -123456789);
}

TEST_F(Shell, MemoryCommandsStayInsideDramAndModelledRegisters) {
  enter_shell();
  // A null text means that the output is not compared, as for the command list, which the scripted
  // session already covers.
  struct Case {
    const char* line;
    int result;
    const char* out;
  };
  // DRAM ends at 0xc8000000. A word at 0xc7fffffd needs one byte beyond it, and so does the last
  // step of a 32-bit range from 0xc7fffff1 to 0xc7fffffe, although the typed end lies inside.
  // Range ends are inclusive: the dump reads the four bytes set in the row before it and a fifth
  // still zero, so those rows must keep their order.
  const Case cases[] = {
      {"r8 0xc7ffffff", 0, "0xc7ffffff  :  0x00\r\n"},
      {"r8 0xc8000000", -2, "address out of range!\r\n"},
      {"r32 0xc7fffffd", -2, "address out of range!\r\n"},
      {"r32 0xcfff0000", -2, "address out of range!\r\n"},
      {"w32 0xc8000000 1", -2, "address out of range!\r\n"},
      {"r32 0x6fff0000", -2, "address out of range!\r\n"},
      {"w16 0x6fff0000 1", -2, "address out of range!\r\n"},
      {"r8 0x70005014", 0, "0x70005014  :  0x20\r\n"},
      {"dump 8 0xc7fffff0 - 0xc8000000", -6, "end address out of range!\r\n"},
      {"dump 32 0xc7fffff1 - 0xc7fffffe", -6, "end address out of range!\r\n"},
      {"setmem 32 0xc7fffff1 - 0xc7fffffe : 1", -6, "end address out of range!\r\n"},
      {"exec 0xc8000000", -1, "address out of range!\r\n"},
      {"exec 0xc00fffff", -1, "address out of range!\r\n"},
      {"exec 0xc7ffffff", 0, "jumping to 0xc7ffffff ...\r\n"},
      {"setmem 8 0xc0200000 - 0xc0200003 : 0x1ff", -9, "invalid pattern!\r\n"},
      {"setmem 16 0xc0200000 - 0xc0200003 : 0x10000", -9, "invalid pattern!\r\n"},
      {"setmem 16 0xc0200000 - 0xc0200003 : 0xa55a", 0, ""},
      {"dump 8 0xc0200000 - 0xc0200004", 0, "0xc0200000 5a a5 5a a5 00 \r\n"},
      {"w8 0xc0200000 0x100", -4, "value out of range!\r\n"},
      {"he", 0, nullptr},
      {"s", -1, "'s' is not a recognized command! Type 'help' for help...\r\n"},
      {"xmdl", -1, "address (eg. 0xc0100000) is required\r\n"},
      {"xmdl 0xc00fffff", -3, "address out of range!\r\n"},
      {"xmdl 0xc8000000", -3, "address out of range!\r\n"},
      {"xmdl 0xc0100000 run", -2, "3rd argument must be exec...\r\n"},
      {"help diag", 0, kHelpDiag.c_str()},
      {"help usbdl", 0, kHelpUsbdl.c_str()},
      {"diag", -1, "unrecognized diag command!\r\n"},
      {"diag adcx", -1, "unrecognized diag command!\r\n"},
      // The flash forms: a wrong count or an unknown single word shows the
      // usage; an unknown word with arguments, or nor without verify, does
      // nothing.
      {"diag nand", 0, kDiagUsage},
      {"diag nand bogus", 0, kDiagUsage},
      {"diag nand verify storage no_ecc extra", 0, kDiagUsage},
      {"diag nand bogus storage", 0, ""},
      {"diag nor", 0, ""},
      {"diag nor check", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec(c.line), c.result) << c.line;
    const std::string out = rig.take();
    // Taking the output before this test keeps one command's text from running into the next
    // comparison.
    if (c.out) {
      EXPECT_EQ(out, c.out) << c.line;
    }
  }
}

TEST_F(Shell, BootArgumentsAndWordsAreBounded) {
  enter_shell();
  // 40 words: the line keeps 32, boot joins into its 64-byte buffer.
  std::string line = "boot";
  std::string joined;
  for (int i = 1; i <= 40; ++i) {
    line += " w" + std::to_string(i);
    // The command word is one of the 32 kept, which leaves 31 arguments to join.
    if (i <= 31) joined += (i > 1 ? " w" : "w") + std::to_string(i);
  }
  EXPECT_EQ(exec(line), 0);
  ASSERT_TRUE(boot::bld_handover().done);
  // The join never ends in a blank it has no room to follow.
  EXPECT_EQ(atag_cmdline(), joined.substr(0, 62));
  rig.take();

  ptb_t table;
  std::string cmd = "setenv cmdline";
  for (int i = 1; i <= 40; ++i) cmd += " w" + std::to_string(i);
  EXPECT_EQ(exec(cmd), 0);
  ASSERT_EQ(boot::fwprog_get_ptb(&table), 0);
  std::string want;
  // Two of the 32 words are the command and the key, so 30 values remain; at 110 characters the
  // text is far from its own limit of 512 bytes.
  for (int i = 1; i <= 30; ++i) want += (i > 1 ? " w" : "w") + std::to_string(i);
  EXPECT_EQ(std::string(table.dev().cmdline.data()), want);
}

TEST_F(Shell, SetenvTextsCopyToTheirEndAndZeroFill) {
  enter_shell();
  ptb_t table;
  // Reads the table back from flash on every call, so a value kept just in memory would not pass.
  // It also refreshes table for the comparisons of raw bytes below.
  auto dev = [&] {
    EXPECT_EQ(boot::fwprog_get_ptb(&table), 0);
    return table.dev();
  };
  // This value fills all 32 bytes of the field; the short one after it must clear the other 29, or
  // old letters would follow its text.
  EXPECT_EQ(exec("setenv sn ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 0);
  EXPECT_EQ(exec("setenv sn abc"), 0);
  std::array<char, 32> sn{};
  std::memcpy(sn.data(), "abc", 3);
  EXPECT_EQ(dev().sn, sn);
  // A key without a value: empty text, no bytes beyond the line.
  EXPECT_EQ(exec("setenv pri_file"), 0);
  EXPECT_EQ(dev().pri_file, (std::array<char, 32>{}));
  EXPECT_EQ(exec("setenv sn"), 0);
  EXPECT_EQ(dev().sn, (std::array<char, 32>{}));
  // A long boot-option text stops at 512 bytes with its terminator.
  std::string words;
  // Thirty words of 30 letters, each behind a blank, make 930 characters, well past the field.
  for (int i = 0; i < 30; ++i) words += " " + std::string(30, static_cast<char>('a' + i % 26));
  EXPECT_EQ(exec("setenv cmdline" + words), 0);
  const ptb_dev_t d = dev();
  // The leading blank belongs to the command line and is skipped; 511 characters and the
  // terminator fill the field.
  EXPECT_EQ(std::string(d.cmdline.data(), strnlen(d.cmdline.data(), 512)), words.substr(1, 511));
  EXPECT_EQ(d.cmdline[511], '\0');
  // Flags: only "1" sets; the unlisted usbdl_mode is accepted.
  EXPECT_EQ(exec("setenv auto_boot yes"), 0);
  EXPECT_EQ(dev().auto_boot, 0);
  EXPECT_EQ(exec("setenv auto_boot 1"), 0);
  EXPECT_EQ(dev().auto_boot, 1);
  EXPECT_EQ(exec("setenv usbdl_mode 1"), 0);
  EXPECT_EQ(dev().usbdl_mode, 1);
  // Bad values never rewrite the table.
  const ptb_t before = table;
  struct Bad {
    const char* line;
    const char* out;
  };
  const Bad bad[] = {{"setenv lan_ip 192.168.1.300", "IP addr error!\r\n"},
                     {"setenv tftpd 1.2.3", "IP addr error!\r\n"},
                     {"setenv eth_mac 00:11:22:33:44", "hwaddr error!\r\n"},
                     {"setenv pri_addr 0xzz", "incorrect value!\r\n"},
                     {"setenv nokey 1", "Type 'help setenv' for help\r\n"}};
  rig.take();
  for (const Bad& b : bad) {
    EXPECT_LT(exec(b.line), 0) << b.line;
    EXPECT_EQ(rig.take(), b.out) << b.line;
  }
  dev();
  // Compares the whole raw table and not just the fields named, so a bad value cannot disturb a
  // neighbour unnoticed.
  EXPECT_EQ(table.raw, before.raw);
  EXPECT_EQ(exec("setenv lan_ip 192.168.1.30"), 0);
  // One-digit bytes and letters of either case are accepted in a hardware address.
  EXPECT_EQ(exec("setenv eth_mac 0:1A:b2:33:44:55"), 0);
  EXPECT_EQ(dev().lan_ip, (std::array<std::uint8_t, 4>{192, 168, 1, 30}));
  EXPECT_EQ(dev().eth_mac, (std::array<std::uint8_t, 6>{0, 0x1a, 0xb2, 0x33, 0x44, 0x55}));
}

}  // namespace

namespace {

// The boot loader's order: Ethernet, then the timers.
void eth_then_ticks() {
  // The Ethernet handler runs when its interrupt is pending; the timer tick is called on every
  // entry, with its own handling inside.
  if (boot::irq_pending() & (1u << boot::kIrqEth)) boot::eth_isr();
  boot_test::tick_irq();
}

// A host on the camera's link (10.0.2.2): answers ARP for itself and echo
// requests, and checks every checksum of what the camera sends.
struct LinkPeer {
  soc::Eth* eth;
  std::array<std::uint8_t, 6> mac{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
  std::array<std::uint8_t, 4> ip{10, 0, 2, 2};
  // Holds the camera's frames alone, so tests can count what it sent; replies from this host go to
  // the other list.
  std::vector<std::vector<std::uint8_t>> got;
  // Every frame both ways, in order, for the capture.
  std::vector<std::vector<std::uint8_t>> wire;
  int bad_checksums = 0;
  // When false the host still records every frame but sends nothing back.
  bool answer = true;

  void deliver(const std::vector<std::uint8_t>& f) {
    // Recorded before it is handed over: a reply sent while receive still runs would otherwise
    // stand before its request in the capture.
    wire.push_back(f);
    eth->receive(f);
  }

  static std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
  // The Internet checksum over big-endian 16-bit words, with an odd last byte padded by zero.
  // Carries are added back until none is left, so 0x1fffe becomes 0xffff. Over data that includes
  // its own correct checksum the result is 0, which is how frames are verified.
  static std::uint16_t fold(const std::uint8_t* p, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; i += 2) s += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s & 0xffff);
  }
  void put_csum(std::uint8_t* at, const std::uint8_t* p, std::size_t n) {
    // The field lies inside the summed range, so it has to be zero first or its old value would be
    // counted in.
    at[0] = at[1] = 0;
    const std::uint16_t c = fold(p, n);
    at[0] = static_cast<std::uint8_t>(c >> 8);
    at[1] = static_cast<std::uint8_t>(c);
  }
  void on_frame(std::span<const std::uint8_t> f) {
    got.emplace_back(f.begin(), f.end());
    wire.emplace_back(f.begin(), f.end());
    // Everything after this reads the Ethernet header, so a frame shorter than its 14 bytes stops
    // here, already recorded.
    if (!answer || f.size() < 14) return;
    std::vector<std::uint8_t> r(f.begin(), f.end());
    // Answers an ARP request for its own address alone; the size test comes before the fields it
    // protects, the last of which ends at byte 42.
    if (be16(&f[12]) == 0x0806 && f.size() >= 42 && be16(&f[20]) == 1 && std::equal(ip.begin(), ip.end(), &f[38])) {
      std::copy(&f[6], &f[12], r.begin());
      std::copy(mac.begin(), mac.end(), r.begin() + 6);
      // The reply is the request changed in place: operation 2, this host as sender, and the
      // asker's hardware and IP address, ten bytes in a row, moved to the target fields.
      r[21] = 2;
      std::copy(mac.begin(), mac.end(), r.begin() + 22);
      std::copy(ip.begin(), ip.end(), r.begin() + 28);
      std::copy(&f[22], &f[32], r.begin() + 32);
      deliver(r);
    } else if (be16(&f[12]) == 0x0800) {
      // The length comes from the IP header and not from the frame, so padding behind a short
      // packet is not summed.
      const std::size_t ihl = (f[14] & 0xf) * 4u, total = be16(&f[16]);
      // Stands before the filter for echo requests, so packets this host does not answer are
      // verified as well.
      if (fold(&f[14], ihl) != 0 || fold(&f[14 + ihl], total - ihl) != 0) ++bad_checksums;
      if (f[23] != 1 || f[14 + ihl] != 8 || !std::equal(ip.begin(), ip.end(), &f[30])) return;
      std::copy(&f[6], &f[12], r.begin());
      std::copy(mac.begin(), mac.end(), r.begin() + 6);
      // The addresses are swapped from the untouched request f; swapping inside r would overwrite
      // one before it was copied.
      std::copy(&f[30], &f[34], r.begin() + 26);
      std::copy(&f[26], &f[30], r.begin() + 30);
      r[22] = 64;
      // The header sum is made after the new addresses and time to live are in place, and the ICMP
      // sum after the type changed from 8 to 0.
      put_csum(&r[24], &r[14], ihl);
      r[14 + ihl] = 0;
      put_csum(&r[16 + ihl], &r[14 + ihl], total - ihl);
      deliver(r);
    }
  }
};

// The frames as a pcap file (Ethernet link type) for tshark; its output.
std::string tshark(const std::vector<std::vector<std::uint8_t>>& frames, const std::string& args) {
  // One file a test and process: ctest runs the ping tests side by side.
  const std::string path = ::testing::TempDir() + "bld_ping_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                           std::to_string(getpid()) + ".pcap";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "cannot write " + path;
  // Writes in the host's byte order, which a pcap reader recognises from the magic number at the
  // start of the file.
  auto u32 = [f](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
  u32(0xa1b2c3d4u);
  u32(0x00040002u);  // version 2.4
  u32(0);
  u32(0);
  u32(65535);
  u32(1);
  std::uint32_t t = 0;
  for (const auto& fr : frames) {
    // One second more for each frame keeps the order visible; no expectation looks at the time.
    u32(t++);
    u32(0);
    u32(static_cast<std::uint32_t>(fr.size()));
    u32(static_cast<std::uint32_t>(fr.size()));
    std::fwrite(fr.data(), 1, fr.size(), f);
  }
  // Closing writes out what is still buffered, so it has to come before tshark opens the file.
  std::fclose(f);
  std::string out;
  std::FILE* p = popen(("tshark -r " + path + " " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "tshark did not start";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int st = pclose(p);
  std::remove(path.c_str());
  // With tshark's error output discarded, a failed run is told by this text, which makes even a
  // comparison with an empty string fail.
  if (st != 0) out += "tshark status " + std::to_string(st);
  return out;
}

TEST_F(Shell, PingResolvesTheHostAndTakesItsEchoReply) {
  // The extra bit is what gives the board its Ethernet port; the next test leaves it out and finds
  // no driver.
  rig.chip.rct().set_strapping(0x420 | 0x8000);
  enter_shell();
  LinkPeer peer{&rig.chip.eth()};
  rig.chip.eth().set_sink([&peer](std::span<const std::uint8_t> f) { peer.on_frame(f); });
  rig.chip.eth().set_link(true);
  ASSERT_EQ(exec("setenv eth_mac 02:4c:55:4d:00:07"), 0);
  ASSERT_EQ(exec("setenv lan_ip 10.0.2.15"), 0);
  ASSERT_EQ(exec("setenv lan_mask 255.255.255.0"), 0);
  // Comes after the settings, since the frames below have to carry the addresses stored by setenv.
  boot::bld_net_setup();
  // The handler is in place before interrupts are let through, so the first one already finds it.
  bare_set_irq_entry(eth_then_ticks);
  bare_mask_interrupts(false, false);
  rig.take();
  EXPECT_EQ(exec("ping 10.0.2.2"), 0);
  EXPECT_EQ(rig.take(), "alive!\r\n");
  ASSERT_EQ(peer.got.size(), 2u);
  // A broadcast ARP request of 42 bytes, then the 74-byte echo request.
  const auto arp = peer.got[0];
  ASSERT_EQ(arp.size(), 42u);
  EXPECT_EQ(std::vector<std::uint8_t>(arp.begin(), arp.begin() + 14),
            (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x4c, 0x55, 0x4d, 0x00, 0x07, 0x08, 0x06}));
  EXPECT_EQ(std::vector<std::uint8_t>(arp.begin() + 14, arp.begin() + 22),
            (std::vector<std::uint8_t>{0, 1, 8, 0, 6, 4, 0, 1}));
  const auto echo = peer.got[1];
  // 14 bytes of Ethernet header, 20 of IP, 8 of ICMP and 32 of data; the data starts at byte 42
  // and counts up from 0.
  ASSERT_EQ(echo.size(), 74u);
  EXPECT_EQ(echo[14], 0x45);
  EXPECT_EQ(LinkPeer::be16(&echo[16]), 60u);
  EXPECT_EQ(LinkPeer::be16(&echo[20]), 0u);  // no flags
  EXPECT_EQ(echo[22], 255);
  EXPECT_EQ(LinkPeer::be16(&echo[38]), 0x0200u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(echo[42 + static_cast<std::size_t>(i)], i);
  EXPECT_EQ(peer.bad_checksums, 0);
  // Resolved once: the second ping sends only its echo request.
  EXPECT_EQ(exec("ping 10.0.2.2"), 0);
  EXPECT_EQ(peer.got.size(), 3u);
  // The sequence number has to move on, or a late reply to the first ping could pass for an answer
  // to the second.
  EXPECT_NE(LinkPeer::be16(&peer.got[2][40]), LinkPeer::be16(&echo[40]));
  // tshark agrees: every checksum right; ARP request and reply, two pings answered.
  const std::string check = "-o ip.check_checksum:TRUE";
  // The filter picks frames with a wrong checksum, so empty output is the good result.
  EXPECT_EQ(tshark(peer.wire, check + " -Y \"ip.checksum.status==0 || icmp.checksum.status==0\""), "");
  EXPECT_EQ(tshark(peer.wire, "-T fields -e arp.opcode -e icmp.type -e icmp.seq -e frame.len"),
            "1\t\t\t42\n2\t\t\t42\n\t8\t1\t74\n\t0\t1\t74\n\t8\t2\t74\n\t0\t2\t74\n");
  // A host that does not answer echo, one that does not exist, bad words.
  peer.answer = false;
  rig.take();
  // The address is already resolved, so silence from this host gives -2. The next address gets no
  // ARP answer and gives -1, though both print the same line.
  EXPECT_EQ(exec("ping 10.0.2.2"), -2);
  EXPECT_EQ(exec("ping 10.0.2.9"), -1);
  EXPECT_EQ(exec("ping 192.168.1.300"), -2);
  EXPECT_EQ(exec("ping"), -1);
  EXPECT_EQ(rig.take(), "no echo reply! ...\r\nno echo reply! ...\r\nIP addr error!\r\nType 'help ping' for help\r\n");
}

TEST_F(Shell, WithoutAnEthernetPortPingHasNoDriver) {
  enter_shell();
  bool sent = false;
  rig.chip.eth().set_sink([&sent](std::span<const std::uint8_t>) { sent = true; });
  rig.chip.eth().set_link(true);
  boot::bld_net_setup();
  rig.take();
  EXPECT_EQ(exec("ping 10.0.2.2"), -999);
  EXPECT_EQ(rig.take(), "no echo reply! ...\r\n");
  EXPECT_FALSE(sent);
  // Besides sending no frame, the command must not have touched the hardware of a board without a
  // port.
  EXPECT_EQ(readl(0x6000f018u), 0u);  // the DMA never started
}

TEST_F(Shell, CameraAnswersEchoAndArpAndDropsWhatItMustNot) {
  rig.chip.rct().set_strapping(0x420 | 0x8000);
  enter_shell();
  LinkPeer peer{&rig.chip.eth()};
  // The host just records here, so every frame in got is one that the camera sent.
  peer.answer = false;
  rig.chip.eth().set_sink([&peer](std::span<const std::uint8_t> f) { peer.on_frame(f); });
  rig.chip.eth().set_link(true);
  ASSERT_EQ(exec("setenv eth_mac 02:4c:55:4d:00:07"), 0);
  ASSERT_EQ(exec("setenv lan_ip 10.0.2.15"), 0);
  boot::bld_net_setup();
  bare_set_irq_entry(eth_then_ticks);
  bare_mask_interrupts(false, false);
  const std::vector<std::uint8_t> cam{0x02, 0x4c, 0x55, 0x4d, 0x00, 0x07};
  // An echo request from 10.0.2.2 to 10.0.2.15, 20 data bytes.
  auto request = [&](std::uint16_t flags, int ip_sum_delta, std::uint16_t total) {
    std::vector<std::uint8_t> f(14 + 48, 0);
    std::copy(cam.begin(), cam.end(), f.begin());
    std::copy(peer.mac.begin(), peer.mac.end(), f.begin() + 6);
    f[12] = 8;
    f[14] = 0x45;
    f[16] = static_cast<std::uint8_t>(total >> 8);
    f[17] = static_cast<std::uint8_t>(total);
    f[20] = static_cast<std::uint8_t>(flags >> 8);
    f[21] = static_cast<std::uint8_t>(flags);
    f[22] = 64;
    f[23] = 1;
    const std::uint8_t src[4] = {10, 0, 2, 2}, dst[4] = {10, 0, 2, 15};
    std::copy(src, src + 4, f.begin() + 26);
    std::copy(dst, dst + 4, f.begin() + 30);
    peer.put_csum(&f[24], &f[14], 20);
    // Added after the sum was made, so a delta of 1 leaves the header wrong in its checksum alone.
    f[25] = static_cast<std::uint8_t>(f[25] + ip_sum_delta);
    f[34] = 8;
    f[38] = 0x12;
    for (int i = 0; i < 20; ++i) f[42 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
    peer.put_csum(&f[36], &f[34], 28);
    return f;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> in;
    bool answered;
  };
  // Don't fragment is harmless and gets its reply, while either sign of a real fragment is
  // dropped. The last case claims 49 bytes where 48 arrived, under a correct header checksum, so
  // its length is the reason for the refusal.
  const Case cases[] = {
      {"plain", request(0, 0, 48), true},
      {"don't fragment", request(0x4000, 0, 48), true},
      {"more fragments", request(0x2000, 0, 48), false},
      {"a fragment offset", request(0x0001, 0, 48), false},
      {"bad header checksum", request(0, 1, 48), false},
      {"total length past the frame", request(0, 0, 49), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the camera's frames for this case; the capture in wire goes on growing for tshark.
    peer.got.clear();
    const Case& fixed = c;
    peer.deliver(fixed.in);
    // The values read are not used; the reads give the board the chance to take its interrupt and
    // send a reply before the frames are counted.
    for (int i = 0; i < 100; ++i) (void)readl(0x6000f014u);
    ASSERT_EQ(peer.got.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    const auto& r = peer.got[0];
    ASSERT_EQ(r.size(), 62u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.begin() + 6), std::vector<std::uint8_t>(peer.mac.begin(), peer.mac.end()));
    EXPECT_EQ(r[34], 0);  // echo reply
    // The reply starts with the camera's own time to live and not the 64 of the request.
    EXPECT_EQ(r[22], 255);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 26, r.begin() + 30), (std::vector<std::uint8_t>{10, 0, 2, 15}));
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 30, r.begin() + 34), (std::vector<std::uint8_t>{10, 0, 2, 2}));
    // From the identifier on, everything comes back unchanged. The two checksum bytes before it
    // differ because the type does.
    EXPECT_TRUE(std::equal(r.begin() + 38, r.end(), fixed.in.begin() + 38));
    EXPECT_EQ(peer.bad_checksums, 0);
  }
  // ARP for the camera: a 42-byte reply to the asker.
  std::vector<std::uint8_t> ask(42, 0);
  std::fill(ask.begin(), ask.begin() + 6, 0xff);
  std::copy(peer.mac.begin(), peer.mac.end(), ask.begin() + 6);
  const std::uint8_t hdr[] = {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1};
  std::copy(hdr, hdr + 10, ask.begin() + 12);
  std::copy(peer.mac.begin(), peer.mac.end(), ask.begin() + 22);
  // Sender address, six zero bytes for the hardware address being asked for, then the camera's
  // address; they end the 42-byte frame exactly.
  const std::uint8_t ips[] = {10, 0, 2, 2, 0, 0, 0, 0, 0, 0, 10, 0, 2, 15};
  std::copy(ips, ips + 14, ask.begin() + 28);
  peer.got.clear();
  peer.deliver(ask);
  for (int i = 0; i < 100; ++i) (void)readl(0x6000f014u);
  ASSERT_EQ(peer.got.size(), 1u);
  const auto& rep = peer.got[0];
  ASSERT_EQ(rep.size(), 42u);
  EXPECT_EQ(rep[21], 2);
  // The reply must name the camera as sender and the asker as target, each with hardware and IP
  // address together.
  EXPECT_EQ(std::vector<std::uint8_t>(rep.begin() + 22, rep.begin() + 32),
            (std::vector<std::uint8_t>{0x02, 0x4c, 0x55, 0x4d, 0x00, 0x07, 10, 0, 2, 15}));
  EXPECT_EQ(std::vector<std::uint8_t>(rep.begin() + 32, rep.begin() + 42),
            (std::vector<std::uint8_t>{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02, 10, 0, 2, 2}));
  // tshark reads the two answered requests' replies with right checksums.
  const std::string check = "-o ip.check_checksum:TRUE";
  EXPECT_EQ(tshark(peer.wire, check + " -Y \"ip.src==10.0.2.15 && icmp.type==0 && ip.checksum.status==1 && "
                                      "icmp.checksum.status==1\" -T fields -e frame.len"),
            "62\n62\n");
  // The check finds the one request made with a bad header checksum.
  EXPECT_EQ(tshark(peer.wire, check + " -Y \"ip.checksum.status==0\" -T fields -e ip.src"), "10.0.2.2\n");
  EXPECT_EQ(tshark(peer.wire, "-Y \"arp.opcode==2\" -T fields -e frame.len -e arp.dst.proto_ipv4"), "42\t10.0.2.2\n");
}

}  // namespace
