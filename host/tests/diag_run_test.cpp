// The boot loader's `diag` tests on the board: the ADC, a walking zero on
// the GPIO lines (seen in --outputs), the IR receiver's samples and DRAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot_console_run.h"
#include "camera_run.h"
#include "test_support/card_image.h"

namespace {

using camtest::has;
using camtest::run_camera;
using camtest::temp_path;

using bootcon::flash_nand;
using bootcon::on_nand;
using bootcon::write_session;

class DiagRun : public bootcon::FlashedNandTest<DiagRun> {
 public:
  static constexpr const char* kNandName = "diag_nand";

 protected:
  // The shell at 0s, then the lines; two runs must say the same.
  static camtest::CameraRun session(const std::string& lines, const std::string& until, const std::string& extra = "") {
    const std::string script = temp_path("diag_script");
    write_session(script, lines);
    auto r = run_camera(on_nand(*nand_) + " --script " + script + " --until " + until +
                        " " + extra);
    auto again = run_camera(on_nand(*nand_) + " --script " + script + " --until " +
                            until);
    EXPECT_EQ(r.out, again.out) << "two runs differ";
    std::remove(script.c_str());
    return r;
  }
};

// What the command printed up to the next prompt.
std::string said(const std::string& out, const std::string& command) {
  const std::string at = "vltboot> " + command + "\r\n";
  const std::size_t from = out.find(at);
  if (from == std::string::npos) return "(not typed)";
  const std::size_t begin = from + at.size();
  const std::size_t end = out.find("vltboot> ", begin);
  return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// One line per change of the inputs, none while they are steady; the key
// ends the test and does not reach the shell.
TEST_F(DiagRun, AdcPrintsChangesOnly) {
  auto r = session("1s console \"diag adc\\r\"\n3s adc 1 512\n4s adc 3 7\n6s console \"q\"\n", "8s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(said(r.out, "diag adc"),
            "running ADC diagnostics...\r\npress any key to quit!\r\n"
            "[1023] [1023] [1023] [1023]          \r"
            "[1023] [512] [1023] [1023]          \r"
            "[1023] [512] [1023] [7]          \r"
            "\r\ndone!\r\n")
      << r.out;
  EXPECT_FALSE(has(r.out, "'q' is not a recognized command")) << r.out;
}

struct Change {
  std::uint64_t us;
  int line, level;
};

std::vector<Change> gpio_changes(const std::string& path) {
  std::ifstream in(path);
  std::vector<Change> v;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Change c{};
    std::string kind;
    if (s >> c.us >> kind && kind == "gpio" && s >> c.line >> c.level) v.push_back(c);
  }
  return v;
}

// The zero walks banks 0 and 1 up and back, 200 ms a step; afterwards every
// line is as it was (levels of the outputs, inputs no longer driven).
TEST_F(DiagRun, GpioWalksAZeroAndRestores) {
  const std::string outputs = temp_path("diag_outputs");
  auto r = session("1s console \"diag gpio\\r\"\n", "30s", "--outputs " + outputs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(said(r.out, "diag gpio"), "running gpio diagnostics ... done!\r\n") << r.out;
  const std::vector<Change> all = gpio_changes(outputs);
  // The state of lines 0-63 before the command and at the end.
  std::map<int, int> before, after;
  std::vector<Change> falls;
  for (const Change& c : all) {
    if (c.line >= 64) continue;
    if (c.us < 1000000) before[c.line] = c.level;
    else if (c.level == 0) falls.push_back(c);
  }
  // The walk: each step one line falls (a line already low from the step
  // before, the turn at 63 and at 31, stays low).
  std::vector<int> want;
  for (int l = 0; l <= 31; ++l) want.push_back(l);
  for (int l = 32; l <= 63; ++l) want.push_back(l);
  for (int l = 62; l >= 32; --l) want.push_back(l);
  for (int l = 30; l >= 0; --l) want.push_back(l);
  ASSERT_FALSE(falls.empty());
  // The set-up drives every line as an output (low first, then high); the
  // restore at the last step's instant brings back the outputs that were low.
  const std::uint64_t setup = falls.front().us, last = falls.back().us;
  std::vector<int> got;
  std::vector<std::uint64_t> at;
  for (const Change& c : falls) {
    if (c.us == setup) continue;
    if (c.us == last && before.count(c.line) && before[c.line] == 0) continue;
    got.push_back(c.line);
    at.push_back(c.us);
  }
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
  for (std::size_t i = 1; i < at.size(); ++i) {
    // Steps 63 -> 62 and 31 -> 30 skip the repeated write of the turn; the
    // microsecond stamps round.
    const std::uint64_t step = (i == 64 || i == 95) ? 400000u : 200000u;
    EXPECT_LE(at[i] - at[i - 1], step + 1) << "step " << i;
    EXPECT_GE(at[i] - at[i - 1], step - 1) << "step " << i;
  }
  // At the end: every output line of the start state at its level again.
  std::map<int, int> level;
  for (const Change& c : all)
    if (c.line < 64) level[c.line] = c.level;
  for (const auto& [line, lv] : before) EXPECT_EQ(level[line], lv) << "line " << line;
  std::remove(outputs.c_str());
}

// The NEC frame of `ir CODE` as mark and space lengths in ticks of the
// receiver's sample clock (27 MHz / 2048), nine a line; the idle time
// before the first mark stops at 0xffff.
TEST_F(DiagRun, IrPrintsSampleLengths) {
  auto r = session("1s console \"diag ir\\r\"\n7s ir 0x807f38c7\n9s console \" \"\n", "10s");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::uint64_t hz = 27000000 / 2048;
  auto ticks = [&](std::uint64_t us) { return us * hz / 1000000; };
  std::vector<std::uint64_t> v = {65535, ticks(9000), ticks(4500)};
  const std::uint32_t code = 0x807f38c7;
  for (int bit = 31; bit >= 0; --bit) {
    v.push_back(ticks(560));
    v.push_back(ticks((code >> bit) & 1u ? 1690 : 560));
  }
  v.push_back(ticks(560));
  std::string want = "running IR diagnostics...\r\npress any key to quit!\r\n";
  for (std::size_t i = 0; i < v.size(); ++i) {
    want += std::to_string(v[i]) + " ";
    if (i % 9 == 8) want += "\r\n";
  }
  want += "\r\ndone!\r\n";
  EXPECT_EQ(said(r.out, "diag ir"), want) << r.out;
}

// 127 regions of 1 MB above the boot loader's; a faulty word ends the test
// at its region with the word's value kept.
TEST_F(DiagRun, MemTestsEveryRegion) {
  auto r = session("1s console \"diag mem\\r\"\n", "120s");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = "running memory test ...\r\nregion 0xc0000000 - 0xc00fffff skipped\r\n";
  char line[64];
  for (std::uint32_t a = 0xc0100000u; a <= 0xc7f00000u; a += 0x100000u) {
    std::snprintf(line, sizeof line, "testing 0x%08x - 0x%08x ... done\r\n", a, a + 0xfffffu);
    want += line;
  }
  EXPECT_EQ(said(r.out, "diag mem"), want) << r.out;

  // A word holding 0x12345678 (bit 0 clear) in the region at 0xc0300000.
  const std::string got = temp_path("diag_word");
  r = session("1s console \"w32 0xc0345670 0x12345678\\r\"\n1500ms dram fault 0xc0345670\n"
              "2s console \"diag mem\\r\"\n",
              "120s", "--dump 0xc0345670:4:" + got);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(said(r.out, "diag mem"),
            "running memory test ...\r\nregion 0xc0000000 - 0xc00fffff skipped\r\n"
            "testing 0xc0100000 - 0xc01fffff ... done\r\n"
            "testing 0xc0200000 - 0xc02fffff ... done\r\n"
            "testing 0xc0300000 - 0xc03fffff ... \r\nmemory failure at 0xc0300000!\r\n")
      << r.out;
  EXPECT_EQ(tsup::read_file(got), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
  std::remove(got.c_str());
}

// The script's `dram fault` takes one DRAM address; anything else is
// refused with its line before the board starts.
TEST(DiagScript, DramFaultArgumentsAreChecked) {
  for (const char* line : {"0s dram fault", "0s dram fault 0xbfffffff", "0s dram fault 0xc8000000",
                           "0s dram stuck 0xc0100000", "0s dram fault 0xc0100000 1", "0s dram fault 12x"}) {
    auto r = camtest::run_script(std::string(line) + "\n", "--until 1s");
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_TRUE(has(r.err, "line 1: dram: fault and a DRAM address 0xc0000000-0xc7ffffff expected")) << line << "\n" << r.err;
  }
  auto r = camtest::run_script("0s dram fault 0xc7fffffc\n", "--until 1s");
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
