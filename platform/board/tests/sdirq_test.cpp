// The controller's interrupt (line 18, high level) and the card-detect line
// (24, both edges) reach firmware handlers through the interrupt controller
// and the kernel kit, and a task waiting on an event flag wakes on them.
#include <gtest/gtest.h>

#include "kernel/kit.h"
#include "sd_driver.h"

namespace {

using namespace sdtest;

constexpr std::uint32_t kVic = 0x60003000u;
constexpr FLGPTN kCmdDone = 1, kXferDone = 2, kDetect = 4;

struct IrqRun {
  ID flag = 0;
  int line18 = 0;
  int line24 = 0;
  std::uint32_t r7 = 0;
  FLGPTN got = 0;
  sim::Time removed_seen = 0;
};
// The handlers take no context argument, so they reach the run through this pointer; it must be
// set before kit_start.
IrqRun* g = nullptr;

void sd_isr() {
  ++g->line18;
  std::uint16_t n = readw(kBase + 0x30);
  std::uint16_t e = readw(kBase + 0x32);
  // Status bits clear on writing 1, so writing back what was read drops the level line without
  // losing a bit raised in between.
  writew(kBase + 0x30, n);
  writew(kBase + 0x32, e);
  FLGPTN f = 0;
  if (n & 1) f |= kCmdDone;
  if (n & 2) f |= kXferDone;
  // A status with neither bit, such as the card's removal, is counted and cleared but wakes
  // nobody.
  if (f) iset_flg(g->flag, f);
}

void cd_isr() {
  ++g->line24;
  writel(kVic + 0x38, 1u << 24);
  iset_flg(g->flag, kDetect);
}

void body(VP_INT) {
  // TA_CLR empties the flag whenever a wait succeeds, so the first command's kCmdDone cannot
  // satisfy the second wait.
  T_CFLG cf{TA_WMUL | TA_CLR, 0};
  g->flag = acre_flg(&cf);
  T_DINH d18{TA_HLNG, sd_isr};
  T_DINH d24{TA_HLNG, cd_isr};
  def_inh(18, &d18);
  def_inh(24, &d24);
  writel(kVic + 0x24, 1u << 18);  // 18: high level
  writel(kVic + 0x2c, 1u << 18);
  writel(kVic + 0x28, 1u << 24);  // 24: both edges
  // Drops stale edge latches before the next write enables both lines.
  writel(kVic + 0x38, ~0u);
  writel(kVic + 0x10, (1u << 18) | (1u << 24));
  writel(kRct + 0x0c, 0x01000009u);
  writeb(kBase + 0x2f, 1);
  while (readb(kBase + 0x2f)) {
  }
  writeb(kBase + 0x29, 0x0f);
  writew(kBase + 0x2c, 0x4001);
  // The internal clock must report stable before 0x4005 adds bit 2, the card clock.
  while (!(readw(kBase + 0x2c) & 2)) {
  }
  writew(kBase + 0x2c, 0x4005);
  // Status enable lets a bit latch, signal enable lets it raise the line; both are needed.
  for (std::uint32_t off : {0x34u, 0x38u}) writew(kBase + off, 0x1cf);
  for (std::uint32_t off : {0x36u, 0x3au}) writew(kBase + off, 0x1ff);
  writew(kBase + 0x30, 0xffff);
  FLGPTN f = 0;
  writel(kBase + 0x08, 0);
  writew(kBase + 0x0e, 0x0000);
  twai_flg(g->flag, kCmdDone, TWF_ORW, &f, 100);
  writel(kBase + 0x08, 0x1aa);
  // Writing the command register starts the command, so the argument goes first; 0x081a >> 8 is
  // command 8, which echoes 0x1aa.
  writew(kBase + 0x0e, 0x081a);
  if (twai_flg(g->flag, kCmdDone, TWF_ORW, &f, 100) == E_OK) g->r7 = readl(kBase + 0x10);
  g->got |= f;
  // The script pulls the card out at 1 s.
  if (twai_flg(g->flag, kDetect, TWF_ORW, &f, 5000) == E_OK) {
    g->got |= f;
    g->removed_seen = sim::now();
  }
  sim::world().request_stop(sim::StopReason::ScriptEnd, "done");
  dly_tsk(1);
}

TEST(SdHostIrq, CompletionAndCardDetectReachTheirHandlers) {
  CardBoard cb(temp_path("img"));
  IrqRun run;
  g = &run;
  std::string err;
  ASSERT_TRUE(cb.b->script().parse("1s card remove\n", &err)) << err;
  cb.b->script().start();
  KIT_STATIC_TASK tasks[] = {{1, TA_ACT, 0, body, 10, 8192}};
  KIT_CONFIG cfg{nullptr, 0, tasks, 1};
  EXPECT_EQ(kit_start(&cfg), sim::StopReason::ScriptEnd);
  g = nullptr;
  EXPECT_EQ(run.r7, 0x1aau) << "R7 echo read after the interrupt";
  EXPECT_EQ(run.got & (kCmdDone | kDetect), kCmdDone | kDetect);
  // Removal is a single transition, so the both-edge line fires once.
  EXPECT_EQ(run.line24, 1);
  EXPECT_GE(run.line18, 3) << "two commands and the removal status";
  EXPECT_GE(run.removed_seen, sim::kSec);
  EXPECT_LT(run.removed_seen, sim::kSec + sim::kMs);
}

}  // namespace
