// Runs repeat: the same firmware, options and card give the same console,
// trace, stop time, counts and image, whatever host addresses the buffers
// got and whatever run went before in the same process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage_util.h"
#include "sys/hmi.h"

using namespace stgtest;

namespace {

constexpr std::size_t kWindow = 512 * 1024;  // the SD DMA window

void card_event(INT slot, INT event) {
  hmi_send_msg(0x00010000u | static_cast<std::uint32_t>(slot) << 8 | static_cast<std::uint32_t>(event));
}

struct Work {
  std::string bootopt = "iav=disable";
  const std::uint8_t* data = nullptr;  // written to each file
  std::size_t size = 0;
  int files = 0;
  const char* fault = nullptr;  // armed once the card is mounted
  std::uint64_t after = 0;
};

struct Outcome {
  fwh::Run run;
  std::vector<std::uint8_t> image;
};

// Boots with a copy of the base image in the slot, waits for the mount,
// writes the files, lets the flusher run, and keeps the image.
Outcome run_on(const std::string& base, const Work& w) {
  std::string img = temp_path("repeat.img");
  EXPECT_EQ(std::system(("cp " + base + " " + img).c_str()), 0);
  fwh::Options o;
  o.bootopt = w.bootopt;
  o.until = 300 * sim::kSec;
  o.trace = sim::kTraceAll;
  Outcome out;
  out.run = fwh::boot(
      [&] {
        ASSERT_EQ(scardmgr_register_callback(card_event), 0);
        std::string err;
        ASSERT_TRUE(fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) << err;
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 20000) == E_OK && code != 0x00010301u) {
        }
        ASSERT_EQ(code, 0x00010301u);
        ASSERT_EQ(ff_get_task_mode(), w.bootopt.find("iav=disable") != std::string::npos ? FF_MODE_8BIT
                                                                                           : FF_MODE_UTF16);
        ff_set_own_task_mode(FF_MODE_8BIT);
        if (w.fault) fwh::board().world().faults().arm(w.fault, w.after, 1);
        for (int i = 0; i < w.files; ++i) {
          std::string name = "D:\\R" + std::to_string(i) + ".BIN";
          ff_file_t* f = ff_fopen(name.c_str(), "w");
          ASSERT_NE(f, nullptr) << name;
          EXPECT_EQ(ff_fwrite(w.data, 1, static_cast<std::uint32_t>(w.size), f), w.size);
          ASSERT_EQ(ff_fclose(f), 0);
        }
        dly_tsk(2000);
      },
      o);
  out.image = read_file(img);
  std::remove(img.c_str());
  return out;
}

// The first line where two texts differ, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";  // one memcmp; the walk below only for the message
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  std::size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  from = from == std::string::npos ? 0 : from + 1;
  auto line = [from](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
  return "first difference at byte " + std::to_string(i) + ":\n  " + line(a) + "\n  " + line(b);
}

void expect_same(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.run.why, b.run.why) << b.run.detail;
  EXPECT_TRUE(a.run.body_finished && b.run.body_finished);
  EXPECT_EQ(a.run.end, b.run.end);
  EXPECT_EQ(a.run.stats.interrupts, b.run.stats.interrupts);
  EXPECT_EQ(a.run.stats.dispatches, b.run.stats.dispatches);
  EXPECT_EQ(a.run.stats.ticks, b.run.stats.ticks);
  EXPECT_EQ(first_difference(a.run.console, b.run.console), "");
  EXPECT_GT(a.run.trace.size(), 100000u);
  EXPECT_EQ(first_difference(a.run.trace, b.run.trace), "");
  EXPECT_TRUE(a.image == b.image) << "the card images differ";
}

}  // namespace

// A buffer in host memory (the test's, a task's stack, static data) has no
// DRAM address; where its host address falls must not decide how the driver
// splits a transfer.
TEST(RunRepeat, HostAddressOfTheBufferDoesNotShowInTheRun) {
  require_tool("mkfs.fat");
  const std::string base = fat_image("repeat_base.img", 40);
  const auto data = pattern(300000, 7);
  std::vector<std::uint8_t> host(3 * kWindow);
  auto at = reinterpret_cast<std::uintptr_t>(host.data());
  std::uint8_t* window = host.data() + (kWindow - at % kWindow);  // a 512 KB boundary of the host
  Outcome first;
  // Inside one window, then across a boundary at two places.
  for (std::size_t offset : {std::size_t{4096}, kWindow - 100000, kWindow - 200 * 1024 - 512}) {
    SCOPED_TRACE("data at window + " + std::to_string(offset));
    std::uint8_t* p = window + offset;
    std::copy(data.begin(), data.end(), p);
    Outcome o = run_on(base, {.data = p, .size = data.size(), .files = 4});
    if (first.image.empty()) first = std::move(o);
    else expect_same(first, o);
  }
  std::remove(base.c_str());
}

// The firmware's static data outlives a run on the host: the reset code and
// the start routines must bring it back to its power-on state. A run after
// a run with the middleware (UTF-16 task paths), a power cut and one stopped
// in the middle of its writes repeats the first one.
TEST(RunRepeat, ARunAfterOtherRunsRepeatsTheFirst) {
  require_tool("mkfs.fat");
  const std::string base = fat_image("repeat_base.img", 40);
  const auto data = pattern(100000, 9);
  const Work x{.data = data.data(), .size = data.size(), .files = 3};
  Outcome first = run_on(base, x);
  // The middleware without the applications: they would take the card for their own start.
  Work middleware{.bootopt = std::string(board::kDefaultBootopt) + " app=disable", .data = data.data(),
                  .size = data.size(), .files = 2};
  Work power_cut = x;
  power_cut.fault = "card.power_cut";
  power_cut.after = 60;
  for (const Work& before : {middleware, power_cut}) {
    SCOPED_TRACE(before.fault ? "after a power cut" : "after a middleware run");
    Outcome b = run_on(base, before);
    if (before.fault) EXPECT_EQ(b.run.why, sim::StopReason::PowerOff) << b.run.detail;
    else EXPECT_TRUE(b.run.body_finished);
    expect_same(first, run_on(base, x));
  }
  std::remove(base.c_str());
}
