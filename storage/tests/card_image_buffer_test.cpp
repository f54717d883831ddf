// The card image's read-ahead and write-behind, and the SD host's runs of
// blocks, are invisible: the same firmware run with and without them stops
// for the same reason, at the same time, after the same register accesses,
// interrupts and dispatches at the same virtual times, and leaves the same
// image, byte for byte, whether it ends normally, at a power cut (torn block
// included) or through an injected fault.
#include <gtest/gtest.h>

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
fwh::Run run_on(const std::string& path, bool buffered, const char* fault, std::uint64_t after, bool fast = true,
                std::uint32_t trace = 0) {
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

}  // namespace

TEST(CardImageBuffer, RunsAndPowerCutsLeaveTheImageAnUnbufferedOneLeaves) {
  require_tool("mkfs.fat");
  require_tool("cmp");
  struct Case {
    const char* fault;
    std::uint64_t after;
  };
  const Case cases[] = {
      {nullptr, 0}, {"card.power_cut", 40}, {"card.power_cut_torn", 700}, {"card.power_cut_torn", 1500},
      {"card.power_cut", 2300},
  };
  const std::string base = fat_image("buffer_base.img", 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault ? c.fault : "no cut") + " after " + std::to_string(c.after));
    std::string buffered = temp_path("buffered.img"), direct = temp_path("direct.img");
    ASSERT_EQ(std::system(("cp " + base + " " + buffered + " && cp " + base + " " + direct).c_str()), 0);
    fwh::Run a = run_on(buffered, true, c.fault, c.after);
    fwh::Run b = run_on(direct, false, c.fault, c.after);
    EXPECT_EQ(a.why, c.fault ? sim::StopReason::PowerOff : sim::StopReason::ScriptEnd) << a.detail;
    EXPECT_EQ(a.why, b.why);
    int st = -1;
    std::string out = run("cmp " + buffered + " " + direct, &st);
    EXPECT_EQ(st, 0) << out;
    std::remove(buffered.c_str());
    std::remove(direct.c_str());
  }
  std::remove(base.c_str());
}

namespace {

// The first line where two traces part, for the failure message.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  from = from == std::string::npos ? 0 : from + 1;
  auto line = [from](const std::string& t) { return t.substr(from, t.find('\n', from) - from); };
  return "runs of blocks: " + line(a) + "\nblock by block: " + line(b);
}

}  // namespace

TEST(SdHostRuns, SameTraceTimesAndImageAsBlockByBlock) {
  require_tool("mkfs.fat");
  require_tool("cmp");
  struct Case {
    const char* fault;
    std::uint64_t after;
  };
  // Cuts and faults at blocks in the middle of multiple-block writes and
  // reads, and a run with nothing armed.
  const Case cases[] = {
      {nullptr, 0},           {"card.power_cut", 1037}, {"card.power_cut_torn", 2301}, {"card.data_crc", 777},
      {"card.data_timeout", 3100}, {"card.remove", 1999},
  };
  const std::string base = fat_image("runs_base.img", 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault ? c.fault : "no fault") + " after " + std::to_string(c.after));
    std::string fast = temp_path("runs.img"), slow = temp_path("blocks.img");
    ASSERT_EQ(std::system(("cp " + base + " " + fast + " && cp " + base + " " + slow).c_str()), 0);
    fwh::Run a = run_on(fast, true, c.fault, c.after, true, sim::kTraceAll);
    fwh::Run b = run_on(slow, true, c.fault, c.after, false, sim::kTraceAll);
    EXPECT_EQ(a.why, b.why);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.console, b.console);
    EXPECT_GT(a.trace.size(), 100000u);
    EXPECT_TRUE(a.trace == b.trace) << first_difference(a.trace, b.trace);
    int st = -1;
    std::string out = run("cmp " + fast + " " + slow, &st);
    EXPECT_EQ(st, 0) << out;
    std::remove(fast.c_str());
    std::remove(slow.c_str());
  }
  std::remove(base.c_str());
}
