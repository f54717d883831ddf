// Runs of the board program with the real firmware: the boot log, the
// exception hook of the script and the determinism of the console.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "camera_run.h"

namespace {

using namespace camtest;

TEST(Boot, ShowsTheBootLogAndMainTaskEnds) {
  CameraRun r = run_camera("--until 3s");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"Branch: SDK20101007\r\n", "Built: ", "Memory Usage:\r\n",
        "fios/dma:           0xc0000000 - 0xc007ffff [0x00080000]\r\n",
        "rtos + app:         0xc0100000 - 0xc0a3b6f7 [0x0093b6f8]\r\n",
        "cached heap:        0xc0a40000 - 0xc349ffff [0x02a60000]\r\n",
        "non-cached heap:    0xc34a0000 - 0xc34fffff [0x00060000]\r\n",
        "dsp:                0xc3500000 - 0xc7ffffff [0x04b00000]\r\n", "total memory: 0x08000000\r\n",
        "cache id part number: 0x926\r\n", "cache type: write back\r\n", "cache type d-cache size: 16 KB\r\n",
        "cache type i-cache line size: 32 byte\r\n", "Host control manager ready\r\n",
        "User preference didn't exist\r\n"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
  EXPECT_FALSE(has(r.out, "ramdisk:")) << "regions of size 0 are left out";
  // The banner comes before the branch line, the memory usage after it.
  EXPECT_LT(r.out.find("|_____|"), r.out.find("Branch:"));
  EXPECT_LT(r.out.find("Branch:"), r.out.find("Memory Usage:"));
  EXPECT_TRUE(has(r.err, "stopped at 3.000000s: time limit reached")) << r.err;
}

TEST(Boot, StartsTheMiddleware) {
  // main_task runs the real middleware start: its editor task reports in,
  // and nothing of it is a placeholder any more.
  CameraRun r = run_camera("--until 5s");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "vlta_editor_task is ready\r\n")) << r.out;
  EXPECT_FALSE(has(r.out, "amp_init:")) << r.out;
  // The DSP interface starts before it.
  EXPECT_FALSE(has(r.out, "iav_init:")) << r.out;
  EXPECT_LT(r.out.find("DRAM_DSP_BASE register setting is "), r.out.find("vlta_editor_task is ready"));
  EXPECT_TRUE(has(r.err, "stopped at 5.000000s: time limit reached")) << r.err;
}

TEST(Boot, ConsoleOffKeepsTheBootLogOffTheConsole) {
  CameraRun r = run_camera("--until 2s --bootopt console=off");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "Branch:")) << r.out;
}

struct FaultCase {
  const char* kind;
  const char* first_line;
  bool dump;
};

TEST(Boot, ExceptionHookDumpsFlushesAndHalts) {
  const FaultCase cases[] = {
      {"undef", "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---", true},
      {"swi", "--- ARM SWI EXCEPTION ---", true},
      {"prefetch", "--- ARM PREFETCH EXCEPTION ---", true},
      {"abort", "--- ARM ABORT EXCEPTION ---", true},
      {"reserved", "--- ARM RESERVED EXCEPTION ---", true},
      {"div0", "--- DIV0 Trapped! ---", true},
      {"fpdiv0", "--- FP DIV0 Trapped! ---", true},
      {"sigfpe", "--- SIGFPE (Divide by Zero) Trapped! ---", false},
  };
  for (const FaultCase& c : cases) {
    // console=off: the dump still reaches the console through the flush.
    CameraRun r = run_script(std::string("1s exception ") + c.kind +
                                 " pc=0xc0123456 lr=0xc0100010 sp=0xc0a30000 fp=0xc0a2fff0 r0=7 cpsr=0x60000013\n"
                                 "5s quit\n",
                             "--bootopt console=off");
    EXPECT_EQ(r.status, 3) << c.kind << ": " << r.err;
    EXPECT_TRUE(has(r.out, std::string(c.first_line) + "\r\n")) << c.kind << "\n" << r.out;
    // The daemon had drained the boot log without output: only what came
    // after its last pass is flushed.
    EXPECT_FALSE(has(r.out, "Branch: SDK20101007"));
    if (!c.dump) continue;
    for (const char* line : {"Oops: CPU Exception!\r\n", "pc : [<c0123456>]    lr : [<c0100010>]\r\n",
                             "sp : c0a30000  ip : 00000000  fp : c0a2fff0\r\n", "r1 : 00000000  r0 : 00000007\r\n",
                             "Flags: nZCv\r\n", "IRQs on  FIQs on  Mode SVC_32\r\n"})
      EXPECT_TRUE(has(r.out, line)) << c.kind << ": " << line << "\n" << r.out;
    EXPECT_TRUE(has(r.err, "CPU halted")) << r.err;
  }
}

TEST(Boot, ResetExceptionOnlyReportsItself) {
  CameraRun r = run_script("1s exception reset\n2s quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "--- ARM RESET EXCEPTION ---\r\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Oops"));
}

TEST(Boot, BadExceptionCommandsAreRefused) {
  // The bad line comes after a good one: the message names it, before the
  // board boots.
  for (const char* line : {"1s exception\n", "1s exception boom\n", "1s exception abort pc=zz\n",
                           "1s exception abort r13=1\n", "1s exception abort pc=0x100000000\n"}) {
    CameraRun r = run_script(std::string("# first a comment\n500ms console \"x\"\n") + line);
    EXPECT_EQ(r.status, 2) << line << r.err;
    EXPECT_TRUE(has(r.err, "line 3: exception: ")) << line << r.err;
    EXPECT_EQ(r.out, "") << line << "the board booted";
  }
}

TEST(Boot, SameOptionsGiveByteIdenticalConsoles) {
  const std::string script = "1500ms exception abort pc=0xc0200000\n";
  CameraRun a = run_script(script, "--bootopt \"iav=disable usb=disable\"");
  CameraRun b = run_script(script, "--bootopt \"iav=disable usb=disable\"");
  ASSERT_EQ(a.status, 3);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.err.find("stopped at 1.5"), std::string::npos) << a.err;
  EXPECT_EQ(a.err, b.err);  // the halt's diagnostics and stop time
  CameraRun c = run_camera("--until 4s");
  CameraRun d = run_camera("--until 4s");
  ASSERT_EQ(c.status, 0);
  EXPECT_GT(c.out.size(), 1000u);
  EXPECT_EQ(c.out, d.out);
  EXPECT_EQ(c.err, d.err);
}

}  // namespace
