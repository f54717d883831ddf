// The boot loader's XMODEM download on the board: lrzsz's sx through the
// python3 relay on a live console (--realtime), and the protocol's fault
// cases from scripted console bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board/nand.h"
#include "boot_console_run.h"
#include "camera_run.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using camtest::flashing_bin;
using camtest::has;
using camtest::run_camera;
using camtest::temp_path;

using bootcon::kChip;
using bootcon::flash_nand;
using bootcon::on_nand;
using bootcon::pattern;
using bootcon::write_session;
const std::string kReady = "start sending using the XMODEM protocol...\r\n  press ^X to quit\r\n";

std::string flashed_nand() {
  const std::string nand = temp_path("xm_nand");
  std::remove(nand.c_str());
  auto r = run_camera(flash_nand(nand));
  EXPECT_EQ(r.status, 0) << r.err;
  return nand;
}

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Relayed {
  int status = -1;
  std::string console, err;
};

// sx FILE (with its options) into the boot loader's `command`. The line runs
// 16 times its 115200 baud (--console-speed): what is proved is the protocol
// and the bytes, not the rate, and a 4 MB image takes seconds instead of
// minutes. The boot loader's own timings stay as they are, and 16 is well
// below the speeds at which its receive loop falls behind the line (128).
Relayed relay(const std::string& nand, const std::string& command, const std::string& sx_opts,
              const std::string& file, const std::string& extra) {
  tsup::require_tool("sx");
  const std::string script = temp_path("xm_live_script");
  std::ofstream(script) << "0s console \"\\r\"\n";
  const std::string errf = temp_path("xm_relay_err");
  // The console alone on standard output: the relay's and sx's messages
  // go to their own file.
  std::string cmd = "( " + tsup::python3() + " " + std::string(XMODEM_RELAY_PY) + " --command '" + command + "' " +
                    sx_opts + " " + file + " -- " + CAMERA_BIN + " --nand " + nand + " --nand-chip " + kChip +
                    " --realtime --console-speed 16 --until 900s --script " + script + " " + extra + " 2>" + errf +
                    " )";
  Relayed r;
  r.console = tsup::run(cmd, &r.status);
  r.err = tsup::read_text(errf);
  std::remove(errf.c_str());
  std::remove(script.c_str());
  return r;
}

// Files of 1000 bytes and 70 KB, in 128-byte CRC blocks and in 1 KB blocks:
// memory holds the file, the short one with sx's fill up to 1024 bytes.
TEST(XmodemRun, SxFilesArriveByteExact) {
  const std::string nand = flashed_nand();
  struct Case {
    std::size_t size;
    const char* opts;
    std::size_t received;
  } cases[] = {
      {1000, "", 1024},
      {1000, "--sx-option -k", 1024},
      {70 * 1024, "--sx-option -k", 70 * 1024},
      {70 * 1024, "", 70 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.opts);
    const std::vector<std::uint8_t> data = pattern(c.size, static_cast<std::uint32_t>(c.size));
    const std::string file = temp_path("xm_file"), got = temp_path("xm_got");
    ASSERT_TRUE(tsup::write_file(file, data));
    Relayed r = relay(nand, "xmdl 0xc0100000", c.opts, file,
                      "--dump 0xc0100000:" + std::to_string(c.received) + ":" + got);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.console, "vltboot> xmdl 0xc0100000\r\ndownload to 0xc0100000\r\n" + kReady + "C")) << r.console;
    EXPECT_TRUE(has(r.console, "\r\nsuccessfully received " + std::to_string(c.received) + " bytes.\r\nvltboot> "))
        << r.console << r.err;
    std::vector<std::uint8_t> want = data;
    want.resize(c.received, 0x1a);  // sx fills the last block with ^Z
    EXPECT_TRUE(tsup::read_file(got) == want);
    std::remove(file.c_str());
    std::remove(got.c_str());
  }
  std::remove(nand.c_str());
}

// A firmware file (the flashing image with its layout header moved to the
// front) is programmed as the flash programmer would: an independent reader
// checks the NAND against the flashing image. One whose layout check fails
// programs nothing.
TEST(XmodemRun, FirmwareFileIsProgrammed) {
  const std::vector<std::uint8_t> image = tsup::read_file(flashing_bin());
  ASSERT_GT(image.size(), 0x44u);
  const std::uint32_t layout = image[0x40] | image[0x41] << 8 | image[0x42] << 16 |
                               static_cast<std::uint32_t>(image[0x43]) << 24;
  ASSERT_LT(layout + 408u, image.size() + 1);
  const std::string file = temp_path("xm_fw");
  int made = -1;
  const std::string why = tsup::run(tsup::python3() + " " + std::string(XMODEM_FWFILE_PY) + " " + flashing_bin() +
                                        " " + file,
                                    &made);
  ASSERT_EQ(made, 0) << why;
  // The layout header first, then the image's bytes from 408 on.
  const std::vector<std::uint8_t> fw = tsup::read_file(file);
  ASSERT_EQ(fw.size(), layout);
  EXPECT_TRUE(std::equal(fw.begin(), fw.begin() + 408, image.begin() + layout));
  EXPECT_TRUE(std::equal(fw.begin() + 408, fw.end(), image.begin() + 408));

  // The programmer's report of the same image, as --flash leaves it.
  const std::string ref_nand = temp_path("xm_ref_nand"), report = temp_path("xm_report");
  std::remove(ref_nand.c_str());
  auto ref = run_camera(flash_nand(ref_nand) +
                        " --dump 0xc00a0000:36:" + report);
  ASSERT_EQ(ref.status, 0) << ref.err;

  // The chip starts with every partition erased but the boot loader's and
  // the bootstrap's: what the NAND holds after is the download's work.
  const std::string nand = flashed_nand();
  {
    const std::string s = temp_path("xm_erase_script");
    std::ofstream(s) << "0s console \"\\r\"\n1s console \"erase pri\\r\"\n2s console \"erase rom\\r\"\n"
                        "3s console \"erase dsp\\r\"\n";
    auto e = run_camera(on_nand(nand) + " --script " + s + " --until 6s");
    ASSERT_EQ(e.status, 0) << e.err;
    std::remove(s.c_str());
  }
  int st = -1;
  std::string said = tsup::run(tsup::python3() + " " + std::string(CHECK_FLASH_PY) + " " + flashing_bin() + " " + nand +
                                   " " + report + " 2048 64 64 2048",
                               &st);
  EXPECT_NE(st, 0) << "the erased chip passes the check: " << said;
  Relayed r = relay(nand, "xmdl firmware", "--sx-option -k", file, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.console, "\r\nsuccessfully received ")) << r.console;
  EXPECT_TRUE(has(r.console, "------ Report ------\r\nBST:\tsuccess\r\nBLD:\tsuccess\r\nPRI:\tsuccess\r\nROM:\tsuccess\r\n"
                             "DSP:\tsuccess\r\n"))
      << r.console;
  said = tsup::run(tsup::python3() + " " + std::string(CHECK_FLASH_PY) + " " + flashing_bin() + " " + nand + " " +
                       report + " 2048 64 64 2048",
                   &st);
  EXPECT_EQ(st, 0) << said;

  // The file cut after 64 KB: every partition but the bootstrap ends past
  // it, nothing is written.
  const std::vector<std::uint8_t> cut(fw.begin(), fw.begin() + 65536);
  ASSERT_TRUE(tsup::write_file(file, cut));
  const std::string before = temp_path("xm_before");
  // Cell for cell: erased stretches stay holes.
  int copied = -1;
  const std::string how = tsup::run(tsup::python3_stdlib() + " " + std::string(NAND_FILE_DIR) + "/nand_file.py copy " +
                                        nand + " " + before,
                                    &copied);
  ASSERT_EQ(copied, 0) << how;
  r = relay(nand, "xmdl firmware", "--sx-option -k", file, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.console, "successfully received 65536 bytes.\r\n")) << r.console;
  for (const char* bad : {"BLD code is not correct!\r\n", "kernel code is not correct!\r\n",
                          "romfs code is not correct!\r\n", "DSP code is not correct!\r\n"})
    EXPECT_TRUE(has(r.console, bad)) << bad << r.console;
  EXPECT_FALSE(has(r.console, "------ Report ------")) << r.console;
  std::string where;
  EXPECT_TRUE(board::same_nand_image(before, nand, &where)) << where;
  for (const std::string& f : {file, ref_nand, report, nand, before}) std::remove(f.c_str());
}

// `xmdl ADDRESS exec` starts what it received: the programmer of a
// flashing image of this build runs and ends the run at its breakpoint. The
// image is the smallest mkflash makes (compressed main firmware, empty ROM,
// placeholder DSP): a third of the build's on the line.
TEST(XmodemRun, ExecStartsTheReceivedProgram) {
  const std::string nand = flashed_nand();
  const std::string image = temp_path("xm_small_flashing");
  int st = -1;
  const std::string made = tsup::run(std::string(MKFLASH_BIN) + " --for " + std::string(CAMERA_BIN) + " --out " + image +
                                         " --gzip pri",
                                     &st);
  ASSERT_EQ(st, 0) << made;
  Relayed r = relay(nand, "xmdl 0xc0100000 exec", "--sx-option -k", image, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.console, " bytes.\r\njumping to 0xc0100000 ...\r\n")) << r.console;
  EXPECT_TRUE(has(r.console, "In-memory Firmware Flash Programming Utility")) << r.console;
  EXPECT_TRUE(has(r.console, "\t- Program Terminated -\r\n")) << r.console;
  EXPECT_TRUE(has(r.err, "relay: camera exit status 0")) << r.err;
  std::remove(image.c_str());
  std::remove(nand.c_str());
}

// --- scripted senders ---

std::uint16_t crc16(const std::string& d) {
  std::uint16_t crc = 0;
  for (unsigned char ch : d) {
    crc = static_cast<std::uint16_t>(crc ^ (ch << 8));
    for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

enum class Check { Crc, Sum, BadCrc };

std::string block(int number, const std::string& data, Check check) {
  std::string b;
  b += static_cast<char>(data.size() == 128 ? 0x01 : 0x02);
  b += static_cast<char>(number);
  b += static_cast<char>(255 - number);
  b += data;
  if (check == Check::Sum) {
    unsigned sum = 0;
    for (unsigned char ch : data) sum += ch;
    b += static_cast<char>(sum & 0xff);
  } else {
    std::uint16_t c = crc16(data);
    if (check == Check::BadCrc) c ^= 1;
    b += static_cast<char>(c >> 8);
    b += static_cast<char>(c & 0xff);
  }
  return b;
}

// A console script line that types the bytes.
std::string typed(const std::string& at, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string s = at + " console \"";
  for (unsigned char ch : bytes) {
    s += "\\x";
    s += hex[ch >> 4];
    s += hex[ch & 15];
  }
  return s + "\"\n";
}

struct Scripted {
  int status;
  std::string console, err, got;
};

// The run ends at `until` (the boot loader's polling makes every virtual
// second cost host time).
Scripted scripted(const std::string& nand, const std::string& lines, const std::string& dump_at, std::size_t dump_len,
                  const std::string& until) {
  const std::string script = temp_path("xm_script"), got = temp_path("xm_dump");
  write_session(script, lines);
  std::string args = on_nand(nand) + " --script " + script + " --until " + until;
  if (dump_len) args += " --dump " + dump_at + ":" + std::to_string(dump_len) + ":" + got;
  auto r = run_camera(args);
  Scripted s{r.status, r.out, r.err, dump_len ? bytes_of(tsup::read_file(got)) : ""};
  std::remove(script.c_str());
  std::remove(got.c_str());
  return s;
}

// What the boot loader sent from its start line up to its next prompt.
std::string after_ready(const std::string& console) {
  const std::size_t at = console.find(kReady);
  if (at == std::string::npos) return "(no start)";
  const std::size_t from = at + kReady.size();
  const std::size_t prompt = console.find("vltboot> ", from);
  return prompt == std::string::npos ? console.substr(from) : console.substr(from, prompt + 9 - from);
}

TEST(XmodemRun, ScriptedSendersAndFaults) {
  const std::string nand = flashed_nand();
  const std::string a = bytes_of(pattern(128, 1)), b = bytes_of(pattern(128, 2)), k = bytes_of(pattern(1024, 3));
  const std::string ack(1, '\x06'), nak(1, '\x15');
  const std::string cancel = std::string(5, '\x18') + std::string(5, '\b');
  struct Case {
    const char* name;
    std::string lines;   // after the command at 1s
    std::string replies; // the boot loader's bytes after its start line, up to its result
    std::string result;
    std::string memory;  // what 0xc0100000 holds after
  } cases[] = {
      // Silence: five CRC requests ten seconds apart, then a NAK: the
      // checksum block is taken.
      {"checksum sender", typed("52s", block(1, a, Check::Sum)) + typed("53s", "\x04"), "CCCCC" + nak + ack + ack,
       "successfully received 128 bytes.\r\n", a},
      // CRC, then a 1 KB block.
      {"crc and 1 KB blocks", typed("2s", block(1, a, Check::Crc)) + typed("3s", block(2, k, Check::Crc)) +
           typed("4s", "\x04"),
       "C" + ack + ack + ack, "successfully received 1152 bytes.\r\n", a + k},
      // A repeat after a lost ACK is acknowledged and not written.
      {"repeated block", typed("2s", block(1, a, Check::Crc)) + typed("3s", block(1, b, Check::Crc)) +
           typed("4s", block(2, b, Check::Crc)) + typed("5s", "\x04"),
       "C" + ack + ack + ack + ack, "successfully received 256 bytes.\r\n", a + b},
      // A damaged block is refused with NAK and taken when sent again.
      {"bad crc then good", typed("2s", block(1, a, Check::BadCrc)) + typed("3s", block(1, a, Check::Crc)) +
           typed("4s", "\x04"),
       "C" + nak + ack + ack, "successfully received 128 bytes.\r\n", a},
      // Noise before the first block: NAKs, then the cancel.
      {"noise", typed("2s", "hello"), "C" + nak + nak + nak + nak + cancel, "download failed!\r\n", ""},
      // ^X at the terminal: each key an error, the fifth ends the wait.
      {"ctrl-x", typed("2s", "\x18\x18\x18\x18\x18"), "C" + nak + nak + nak + nak + cancel, "download failed!\r\n", ""},
      // The wrong block number is an error like any other.
      {"out of order", typed("2s", block(2, a, Check::Crc)) + typed("3s", block(1, a, Check::Crc)) +
           typed("4s", "\x04"),
       "C" + nak + ack + ack, "successfully received 128 bytes.\r\n", a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lines = "1s console \"xmdl 0xc0100000\\r\"\n" + c.lines;
    std::string first;
    for (int run = 0; run < 2; ++run) {
      Scripted s = scripted(nand, lines, "0xc0100000", c.memory.empty() ? 128 : c.memory.size(),
                            c.name == std::string("checksum sender") ? "55s" : "6s");
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_EQ(after_ready(s.console), c.replies + "\r\n" + c.result + "vltboot> ") << s.console;
      if (!c.memory.empty()) {
        EXPECT_TRUE(s.got == c.memory);
      }
      if (run == 0) first = s.console + s.got;
      else EXPECT_EQ(s.console + s.got, first) << "two runs differ";
    }
  }
  std::remove(nand.c_str());
}

// The command's forms and its refusals.
TEST(XmodemRun, CommandTexts) {
  const std::string nand = flashed_nand();
  struct Case {
    const char* typed;
    const char* said;
  } cases[] = {
      {"xmdl", "address (eg. 0xc0100000) is required\r\n"},
      {"xmdl zz", "address (eg. 0xc0100000) is required\r\n"},
      {"xmdl 0xc0000000", "address out of range!\r\n"},
      {"xmdl 0xc00fffff", "address out of range!\r\n"},
      // Memory ends at 128 MB: nothing is received past it.
      {"xmdl 0xc8000000", "address out of range!\r\n"},
      {"xmdl 0xcfffffff", "address out of range!\r\n"},
      {"xmdl 0xc0100000 run", "3rd argument must be exec...\r\n"},
      {"xmdl 0xc0100000 exec now", "3rd argument must be exec...\r\n"},
  };
  std::string lines;
  int t = 1;
  for (const Case& c : cases) lines += std::to_string(t++) + "s console \"" + std::string(c.typed) + "\\r\"\n";
  Scripted s = scripted(nand, lines, "", 0, std::to_string(t) + "s");
  EXPECT_EQ(s.status, 0) << s.err;
  for (const Case& c : cases)
    EXPECT_TRUE(has(s.console, "vltboot> " + std::string(c.typed) + "\r\n" + c.said + "vltboot> ")) << c.typed << "\n"
                                                                                                      << s.console;
  // The last 128 bytes of memory take one block; a second does not fit.
  const std::string a = bytes_of(pattern(128, 7));
  s = scripted(nand,
               "1s console \"xmdl 0xc7ffff80\\r\"\n" + typed("2s", block(1, a, Check::Crc)) +
                   typed("3s", block(2, a, Check::Crc)) + typed("4s", "\x04"),
               "0xc7ffff80", 128, "6s");
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(after_ready(s.console), "C\x06\x15\x06\r\nsuccessfully received 128 bytes.\r\nvltboot> ") << s.console;
  EXPECT_TRUE(s.got == a);
  std::remove(nand.c_str());
}

// An address past 32 bits is no address in DRAM: 2^32 + 0xc0100000 must be
// refused, not taken as 0xc0100000 (the number the user typed is not the one
// used).
TEST(XmodemRun, AnAddressPast32BitsIsRefused) {
  const std::string nand = flashed_nand();
  for (const char* w : {"xmdl 0x1c0100000", "xmdl 7517241344"}) {
    const Scripted s = scripted(nand, "1s console \"" + std::string(w) + "\\r\"\n", "", 0, "2s");
    EXPECT_EQ(s.status, 0) << s.err;
    const std::size_t at = s.console.find("vltboot> " + std::string(w) + "\r\n");
    ASSERT_NE(at, std::string::npos) << s.console;
    EXPECT_FALSE(has(s.console.substr(at), "download to 0x")) << w << "\n" << s.console.substr(at);
    EXPECT_TRUE(has(s.console.substr(at), "\r\naddress (eg. 0xc0100000) is required\r\nvltboot> ")) << s.console.substr(at);
  }
  std::remove(nand.c_str());
}

// A transfer that ends before its first block (EOT at once) gives nothing
// to start or program: the forms that would are refused and memory keeps
// what a download put there before; a firmware file shorter than its layout
// header programs nothing.
TEST(XmodemRun, AnEmptyOrHeaderlessFileIsNeitherStartedNorProgrammed) {
  const std::string nand = flashed_nand();
  const std::string before = bytes_of(pattern(128, 11)), other = bytes_of(pattern(128, 12));
  const std::string fill = "1s console \"xmdl 0xc0100000\r\"\n" + typed("2s", block(1, before, Check::Crc)) +
                           typed("3s", "\x04");
  struct Case {
    const char* command;
    std::string lines;  // the sender's, after the command at 5s
    std::string result;
    std::string memory;  // what 0xc0100000 holds after
  } cases[] = {
      {"xmdl 0xc0100000 exec", typed("6s", "\x04"), "C\x06\r\nno data received!\r\nvltboot> ", before},
      {"xmdl firmware", typed("6s", "\x04"), "C\x06\r\nno data received!\r\nvltboot> ", before},
      {"xmdl firmware", typed("6s", block(1, other, Check::Crc)) + typed("7s", "\x04"),
       "C\x06\x06\r\nsuccessfully received 128 bytes.\r\n\x1b[4lfirmware file too short!\r\nvltboot> ", other},
      // Receiving alone stays as it was: 0 bytes is an honest count.
      {"xmdl 0xc0100000", typed("6s", "\x04"), "C\x06\r\nsuccessfully received 0 bytes.\r\nvltboot> ", before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.result);
    const Scripted s =
        scripted(nand, fill + "5s console \"" + c.command + "\\r\"\n" + c.lines, "0xc0100000", 128, "9s");
    EXPECT_EQ(s.status, 0) << s.err;
    const std::size_t second = s.console.rfind(std::string("vltboot> ") + c.command + "\r\n");
    ASSERT_NE(second, std::string::npos) << s.console;
    EXPECT_EQ(after_ready(s.console.substr(second)), c.result) << s.console;
    EXPECT_FALSE(has(s.console, "jumping to")) << s.console;
    EXPECT_FALSE(has(s.console, "found in firmware")) << s.console;
    EXPECT_TRUE(s.got == c.memory);
  }
  std::remove(nand.c_str());
}

}  // namespace
