// SPDIF detection by the receiver's status words (supplied through the
// test seam: the board has no receiver) and the DDCE test task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/spdif.h"
#include "fw_harness.h"
#include "sim/sim.h"
#include "sys/hmi.h"
#include "sys/task_name.h"

namespace {

// The status words the receiver shows, one pair a read of the first word;
// past the end the last pair holds.
std::vector<std::pair<UW, UW>> g_script;
std::size_t g_at = 0;
void scripted(UW* first, UW* second) {
  if (g_script.empty()) return;
  const auto& p = g_script[std::min(g_at, g_script.size() - 1)];
  // Each round reads the first word, then (with lock) the second.
  if (first != nullptr) *first = p.first;
  if (second != nullptr) *second = p.second;
}
void script_step(UW* first, UW* second) {
  scripted(first, second);
  ++g_at;
}

TEST(AudioSpdif, DetectionByStatusWords) {
  struct Row {
    const char* name;
    std::vector<std::pair<UW, UW>> words;  // by read
    int timeout, want;
    std::uint64_t ms;  // virtual time the detection takes
    const char* said;
  } rows[] = {
      {"nothing locks", {{0, 0}}, 160, SPDIF_RX_NONE, 160, nullptr},
      {"short time-out steps 10 ms", {{0, 0}}, 20, SPDIF_RX_NONE, 160, nullptr},
      {"long time-out", {{0, 0}}, 800, SPDIF_RX_NONE, 798, nullptr},
      {"PCM at once", {{0x1, 0}}, 160, SPDIF_RX_PCM, 0, "SPDIF RX PCM Data !!!!!"},
      {"bitstream", {{0x31, 0x4}}, 160, SPDIF_RX_BITSTREAM, 0, "SPDIF RX Bitstream Data !!!!!"},
      {"compressed flags without non-audio is PCM", {{0x31, 0}}, 160, SPDIF_RX_PCM, 0, "SPDIF RX PCM Data !!!!!"},
      {"one flag of two is PCM", {{0x11, 0x4}}, 160, SPDIF_RX_PCM, 0, "SPDIF RX PCM Data !!!!!"},
      {"lock after two steps", {{0, 0}, {0, 0}, {0x31, 0x4}}, 160, SPDIF_RX_BITSTREAM, 20, nullptr},
      {"protocol errors throughout", {{0x3, 0}}, 160, SPDIF_RX_NONE, 0, "SPDIF RX Protocol Error !!!!!"},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    int got = -1;
    std::uint64_t took = 0;
    fwh::Options o;
    o.bootopt = "app=disable";
    fwh::Run r = fwh::boot(
        [&] {
          g_script = k.words;
          g_at = 0;
          audio_spdif_set_status_seam([](UW* a, UW* b) {
            // A read of the first word moves the script on after it.
            if (a != nullptr) script_step(a, b);
            else scripted(a, b);
          });
          const sim::Time t0 = sim::now();
          got = spdif_rx_detect(k.timeout);
          took = (sim::now() - t0) / sim::kMs;
          audio_spdif_set_status_seam(nullptr);
        },
        o);
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(got, k.want);
    // 16 steps of the time-out (a tick of rounding each), or none at all
    // once the receiver has locked (only the codec lock's handshakes).
    EXPECT_GE(took + 2, k.ms);
    EXPECT_LE(took, k.ms + 50);
    if (k.said != nullptr) {
      EXPECT_NE(r.console.find(k.said), std::string::npos) << k.said;
    }
  }
}

// Without a seam the board's receiver never locks: 2 after 16 steps.
TEST(AudioSpdif, BoardWithoutReceiverDetectsNothing) {
  int got = -1;
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot([&] { got = spdif_rx_detect(160); }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(got, SPDIF_RX_NONE);
  EXPECT_EQ(r.console.find("SPDIF RX"), std::string::npos);
}

// Each word sent to the task becomes one HMI message 0x400a0000; the task
// is named and runs at 64; delete ends it and a new one can be made.
TEST(AudioDdce, EveryWordPostsOneHmiMessage) {
  std::vector<std::uint32_t> got;
  int again = -1, second = 0;
  ID task = 0;
  T_RTSK info{};
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        std::uint32_t m = 0;
        while (hmi_trcv_msg(&m, 0) == E_OK) {
        }
        ASSERT_EQ(ddce_apptest_create(), 0);
        second = ddce_apptest_create();
        task = ddce_apptest_task_id();
        ref_tsk(task, &info);
        EXPECT_EQ(std::string(task_get_name(task)), "ddce_apptest_task");
        for (UW w : {1u, 2u, 0xffffffffu}) ASSERT_EQ(ddce_apptest_send(w), 0);
        dly_tsk(10);
        while (hmi_trcv_msg(&m, 0) == E_OK) got.push_back(m);
        ddce_apptest_delete();
        EXPECT_EQ(ddce_apptest_task_id(), 0);
        EXPECT_EQ(ddce_apptest_send(4), -1) << "no task, no queue";
        again = ddce_apptest_create();
        ddce_apptest_delete();
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(second, -1) << "one task at a time";
  EXPECT_GT(task, 0);
  EXPECT_EQ(info.tskpri, 64);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{DDCE_HMSG, DDCE_HMSG, DDCE_HMSG}));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(r.console.find("DDCE_APPT Receiving Command error"), std::string::npos);
}

}  // namespace
