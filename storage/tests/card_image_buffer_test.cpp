// The card image's read-ahead and write-behind, and the SD host's runs of
// blocks, are invisible: the same firmware run with and without them stops
// for the same reason, at the same time, after the same register accesses,
// interrupts and dispatches at the same virtual times, and leaves the same
// image, byte for byte, whether it ends normally, at a power cut (torn block
// included) or through an injected fault.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "soc/soc.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage_util.h"
#include "sys/hmi.h"

using namespace stgtest;

namespace {

void card_event(INT slot, INT event) {
  hmi_send_msg(0x00010000u | static_cast<std::uint32_t>(slot) << 8 | static_cast<std::uint32_t>(event));
}

// Writes files, removes one and reads one back, on the image at path.
// fast: the SD host moves runs of blocks without an event per block.
// A card pulled out (card.remove) fails what follows: then only the runs
// are compared, not the files.
// end, when given, runs once the card is in and may arrange for the run to
// end early (in the middle of the writes).
fwh::Run run_on(const std::string& path, bool buffered, const char* fault, std::uint64_t after, bool fast = true,
                std::uint32_t trace = 0, const std::function<void()>& end = {}) {
  const bool pulled = fault != nullptr && std::string(fault) == "card.remove";
  const auto big = pattern(700000, 31);
  const auto small = pattern(2500, 32);
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 300 * sim::kSec;
  o.trace = trace;
  return fwh::boot(
      [&] {
        ASSERT_EQ(scardmgr_register_callback(card_event), 0);
        std::string err;
        ASSERT_TRUE(fwh::board().cards().load(path, board::CardKind::Sdhc, &err)) << err;
        fwh::board().cards().card()->image().set_buffered(buffered);
        fwh::board().soc().sd_host().set_fast_path(fast);
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 20000) == E_OK && code != 0x00010301u) {
        }
        ASSERT_EQ(code, 0x00010301u);
        if (fault) fwh::board().world().faults().arm(fault, after, 1);
        if (end) end();
        for (int i = 0; i < 12; ++i) {
          std::string name = "D:\\F" + std::to_string(i) + ".BIN";
          const auto& data = i % 4 == 0 ? big : small;
          ff_file_t* f = ff_fopen(name.c_str(), "w");
          if (pulled && f == nullptr) return;
          ASSERT_NE(f, nullptr);
          std::uint32_t n = ff_fwrite(data.data(), 1, static_cast<std::uint32_t>(data.size()), f);
          int closed = ff_fclose(f);
          if (pulled) continue;
          EXPECT_EQ(n, data.size());
          ASSERT_EQ(closed, 0);
        }
        if (pulled) return;
        ASSERT_EQ(ff_remove("D:\\F1.BIN"), 0);
        std::vector<std::uint8_t> back(big.size());
        ff_file_t* f = ff_fopen("D:\\F4.BIN", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fread(back.data(), 1, static_cast<std::uint32_t>(back.size()), f), big.size());
        EXPECT_EQ(back, big);
        ff_fclose(f);
      },
      o);
}

// Both images the same, byte for byte; then gone.
void expect_same_images(const std::string& a_img, const std::string& b_img) {
  int st = -1;
  std::string out = run("cmp " + a_img + " " + b_img, &st);
  EXPECT_EQ(st, 0) << out;
  std::remove(a_img.c_str());
  std::remove(b_img.c_str());
}

struct Case {
  const char* fault;
  std::uint64_t after;
  std::function<void()> end = {};  // see run_on
};

// For each case, runs the workload on two copies of one fresh volume, the
// first buffered with runs of blocks, the second as the reference asks,
// checks both with `check` and that they leave the same image.
void against_reference(const char* label, const std::vector<Case>& cases, bool ref_buffered, bool ref_fast,
                       std::uint32_t trace,
                       const std::function<void(const Case&, const fwh::Run&, const fwh::Run&)>& check) {
  require_tool("mkfs.fat");
  require_tool("cmp");
  const std::string base = fat_image(std::string(label) + "_base.img", 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault ? c.fault : "no fault") + " after " + std::to_string(c.after));
    std::string a_img = temp_path(std::string(label) + "_a.img"), b_img = temp_path(std::string(label) + "_b.img");
    ASSERT_EQ(std::system(("cp " + base + " " + a_img + " && cp " + base + " " + b_img).c_str()), 0);
    fwh::Run a = run_on(a_img, true, c.fault, c.after, true, trace, c.end);
    fwh::Run b = run_on(b_img, ref_buffered, c.fault, c.after, ref_fast, trace, c.end);
    EXPECT_EQ(a.why, b.why);
    check(c, a, b);
    expect_same_images(a_img, b_img);
  }
  std::remove(base.c_str());
}

// The first line where two traces part, for the failure message.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  from = from == std::string::npos ? 0 : from + 1;
  auto line = [from](const std::string& t) { return t.substr(from, t.find('\n', from) - from); };
  return "runs of blocks: " + line(a) + "\nblock by block: " + line(b);
}

// Same stop, console and trace (every register access, interrupt and
// dispatch at its virtual time).
void same_run(const Case&, const fwh::Run& a, const fwh::Run& b) {
  EXPECT_EQ(a.end, b.end);
  EXPECT_EQ(a.console, b.console);
  EXPECT_GT(a.trace.size(), 100000u);
  EXPECT_TRUE(a.trace == b.trace) << first_difference(a.trace, b.trace);
}

}  // namespace

TEST(CardImageBuffer, RunsAndPowerCutsLeaveTheImageAnUnbufferedOneLeaves) {
  against_reference("buffer",
                    {{nullptr, 0},
                     {"card.power_cut", 40},
                     {"card.power_cut_torn", 700},
                     {"card.power_cut_torn", 1500},
                     {"card.power_cut", 2300}},
                    false, true, 0, [](const Case& c, const fwh::Run& a, const fwh::Run&) {
                      EXPECT_EQ(a.why, c.fault ? sim::StopReason::PowerOff : sim::StopReason::ScriptEnd) << a.detail;
                    });
}

// Cuts and faults at blocks in the middle of multiple-block writes and
// reads, and a run with nothing armed.
TEST(SdHostRuns, SameTraceTimesAndImageAsBlockByBlock) {
  against_reference("runs",
                    {{nullptr, 0},
                     {"card.power_cut", 1037},
                     {"card.power_cut_torn", 2301},
                     {"card.data_crc", 777},
                     {"card.data_timeout", 3100},
                     {"card.remove", 1999}},
                    true, false, sim::kTraceAll, same_run);
}

// The SD base clock changed through the clock controller while blocks are
// on the way: the blocks after the change go at the new clock, in either
// mode. Divider 0x0c: 48 MHz to 24 MHz and back; the core PLL: 216 MHz to
// 108 MHz (the SD clock follows the core).
TEST(SdHostRuns, ClockChangesMidRunAreSeenAsBlockByBlock) {
  struct Change {
    sim::Time in;
    std::uint32_t reg, value;
    sim::Time back;  // the old value back after this long (0: never)
  };
  static const Change kDivider{40 * sim::kMs + 12345, 0x0c, 0x01000014, 30 * sim::kMs + 777};
  static const Change kCore{90 * sim::kMs + 4321, 0x00, 0x0f110100, 0};
  // The task captures one pointer: it may end with the run, never unwound.
  auto at = [](const Change* c) {
    return [c] {
      fwh::spawn(5, [c] {
        dly_tsk(static_cast<RELTIM>(c->in / sim::kMs));
        sim::cpu_step(c->in % sim::kMs);
        std::uint32_t old = readl(soc::Rct::kBase + c->reg);
        writel(soc::Rct::kBase + c->reg, c->value);
        if (c->back == 0) return;
        dly_tsk(static_cast<RELTIM>(c->back / sim::kMs));
        sim::cpu_step(c->back % sim::kMs);
        writel(soc::Rct::kBase + c->reg, old);
      });
    };
  };
  against_reference("clock", {{nullptr, 0, at(&kDivider)}, {nullptr, 0, at(&kCore)}}, true, false, sim::kTraceAll,
                    same_run);
}

// However a run ends while blocks are on the way (time limit, end of
// script, the firmware halting the CPU or cutting the power, a fatal stop of
// the simulation), the image holds what block-by-block stepping leaves.
TEST(SdHostRuns, EveryWayARunEndsLeavesTheBlockByBlockImage) {
  require_tool("mkfs.fat");
  require_tool("cmp");
  const std::string base = fat_image("ends_base.img", 40);
  sim::Event stopper;
  enum class End { Until, ScriptEnd, Halt, PowerOff, Fatal };
  auto ending = [&stopper](End how, sim::Time in) {
    return [&stopper, how, in] {
      switch (how) {
        case End::Until: fwh::board().world().set_until(sim::now() + in); break;
        case End::ScriptEnd:
          stopper.set([] { sim::world().request_stop(sim::StopReason::ScriptEnd, "quit"); });
          stopper.schedule_in(in);
          break;
        case End::Fatal:
          stopper.set([] { sim::fatal("stopped for the test"); });
          stopper.schedule_in(in);
          break;
        case End::Halt:
        case End::PowerOff:
          fwh::spawn(5, [how, in] {
            dly_tsk(static_cast<RELTIM>(in / sim::kMs));
            sim::cpu_step(in % sim::kMs);
            if (how == End::Halt) kit_halt();
            writel(soc::Rct::kBase + 0x50, 0x20);
            for (;;) dly_tsk(1);
          });
          break;
      }
    };
  };
  struct EndCase {
    End how;
    sim::Time in;
    sim::StopReason why;
  };
  const EndCase cases[] = {
      {End::Until, 61 * sim::kMs + 123, sim::StopReason::Until},
      {End::ScriptEnd, 95 * sim::kMs + 4567, sim::StopReason::ScriptEnd},
      {End::Halt, 130 * sim::kMs + 777, sim::StopReason::Halted},
      {End::PowerOff, 47 * sim::kMs + 91011, sim::StopReason::PowerOff},
      {End::Fatal, 75 * sim::kMs + 3333, sim::StopReason::Fault},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE("ending " + std::to_string(static_cast<int>(c.how)));
    std::string a_img = temp_path("ends_a.img"), b_img = temp_path("ends_b.img");
    ASSERT_EQ(std::system(("cp " + base + " " + a_img + " && cp " + base + " " + b_img).c_str()), 0);
    if (c.how == End::Fatal) {
      // The simulation ends the process: each run in a child of its own.
      EXPECT_EXIT(run_on(a_img, true, nullptr, 0, true, 0, ending(c.how, c.in)), testing::ExitedWithCode(5),
                  "stopped for the test");
      EXPECT_EXIT(run_on(b_img, false, nullptr, 0, false, 0, ending(c.how, c.in)), testing::ExitedWithCode(5),
                  "stopped for the test");
    } else {
      fwh::Run a = run_on(a_img, true, nullptr, 0, true, sim::kTraceAll, ending(c.how, c.in));
      fwh::Run b = run_on(b_img, false, nullptr, 0, false, sim::kTraceAll, ending(c.how, c.in));
      EXPECT_EQ(a.why, c.why) << a.detail;
      EXPECT_EQ(b.why, c.why) << b.detail;
      same_run({}, a, b);
    }
    expect_same_images(a_img, b_img);
  }
  std::remove(base.c_str());
}
