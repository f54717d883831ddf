// IR receiver driver and decoders, fed with trains that python3 builds from
// the protocols' timings and the receiver model plays.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/irq.h"
#include "sys/ir.h"
#include "sys/peri_task.h"
#include "ir_trains.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick;

using irt::train;

struct Seen {
  UW ms;
  std::uint32_t code;
};
std::vector<Seen> g_seen;
void on_code(std::uint32_t code) {
  SYSTIM t{};
  get_tim(&t);
  g_seen.push_back({t.ltime, code});
}

soc::IrReceiver& rx() { return fwh::board().soc().ir(); }

// Starts the driver with the test's callback; the body runs after.
void run(const std::function<void()>& body) {
  g_seen.clear();
  fwh::Run r = fwh::run_bare(kServices, [&] {
    ASSERT_EQ(peri_task_init(), 0);
    ASSERT_EQ(ir_init(), 0);
    ir_register_cb(on_code);
    body();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

std::vector<std::uint32_t> codes() {
  std::vector<std::uint32_t> v;
  for (const Seen& s : g_seen) v.push_back(s.code);
  return v;
}

TEST(Ir, NecFrameAndItsRepeatFrame) {
  std::vector<std::uint32_t> frame = train("nec", 0x807f38c7u);
  std::vector<std::uint32_t> repeat = train("nec-repeat");
  run([&] {
    rx().play(frame);
    rx().play(repeat, 40000);  // the repeat frame follows 108 ms after the start
    dly_tsk(300);
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{0x807f38c7u, 0}));
    // The frame arrives in parts (FIFO threshold, idle time-out): decoded
    // once whole, near its end, not at the 250 ms poll.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_LT(g_seen[0].ms, 100u);
  });
}

TEST(Ir, TrainsOfEachProtocolDecodeToTheirCodes) {
  struct Case {
    const char* kind;
    int protocol;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"kaseikyo", IR_PROTO_KASEIKYO, 0x2030405au},
      {"sirc", IR_PROTO_SIRC, 0x10015u},
      {"sirc", IR_PROTO_SIRC, 0x1f007fu},
      {"rc5", IR_PROTO_RC5, 0x50021u},
      {"rc5", IR_PROTO_RC5, 0x1f003fu},
      {"rc5", IR_PROTO_RC5, 0x00000000u},
      {"nec", IR_PROTO_NEC, 0xff00ffu},
  };
  std::vector<std::vector<std::uint32_t>> trains;
  for (const Case& c : cases) trains.push_back(train(c.kind, c.code));
  run([&] {
    for (std::size_t i = 0; i < trains.size(); ++i) {
      const Case& c = cases[i];
      g_seen.clear();
      ir_set_protocol(c.protocol);
      dly_tsk(50);  // the line idles before a key is pressed
      rx().play(trains[i]);
      dly_tsk(300);
      EXPECT_EQ(codes(), std::vector<std::uint32_t>{c.code}) << c.kind << " " << std::hex << c.code;
    }
  });
}

TEST(Ir, OtherProtocolsAndBrokenTrainsGiveNothing) {
  std::vector<std::uint32_t> rc5 = train("rc5", 0x50021u);
  std::vector<std::uint32_t> nec = train("nec", 0x807f38c7u);
  std::vector<std::uint32_t> cut = nec;
  cut.resize(41);  // stops after 19 bits
  std::vector<std::uint32_t> stretched = nec;
  stretched[10] = 3000;  // one space fits no window
  run([&] {
    rx().play(rc5);
    rx().play(cut);
    rx().play(stretched);
    dly_tsk(600);
    EXPECT_TRUE(g_seen.empty());
    rx().play(nec);  // the ring still decodes what comes next
    dly_tsk(300);
    EXPECT_EQ(codes(), std::vector<std::uint32_t>{0x807f38c7u});
  });
}

TEST(Ir, MoreUndecodableSamplesThanTheRingHoldsLoseOnlyTheOldest) {
  std::vector<std::uint32_t> nec = train("nec", 0x807f38c7u);
  std::vector<std::uint32_t> noise(701, 300);  // 4 ticks each: no protocol's leader
  run([&] {
    rx().play(noise);
    dly_tsk(400);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(ir_ring_count(), IR_RING_SIZE - 1u);  // full, the oldest dropped
    rx().play(nec);
    dly_tsk(300);
    EXPECT_EQ(codes(), std::vector<std::uint32_t>{0x807f38c7u});
  });
}

TEST(Ir, FifoOverflowDiscardsEverything) {
  std::vector<std::uint32_t> nec = train("nec", 0x807f38c7u);
  run([&] {
    irq_disable(IR_IRQ, ir_isr);
    dly_tsk(260);  // just after a 250 ms poll
    rx().play(nec);
    dly_tsk(300);  // the next poll finds the FIFO overflowed
    EXPECT_EQ(rx().overflows(), 1u);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(readl(IR_BASE + 0x04), 0u);
    EXPECT_EQ(readl(IR_BASE) & 0x8u, 0u);
    irq_enable(IR_IRQ, ir_isr);
    rx().play(nec);
    dly_tsk(300);
    EXPECT_EQ(codes(), std::vector<std::uint32_t>{0x807f38c7u});
  });
}

TEST(Ir, CallsBeforeInitOnlySaySo) {
  fwh::Run r = fwh::run_bare(kServices | fwh::kLog, [] {
    ir_register_cb(on_code);
    ir_set_protocol(IR_PROTO_RC5);
    ir_restart();
    fwh::drain_log();
  });
  EXPECT_TRUE(r.body_finished);
  std::size_t n = 0;
  for (std::size_t at = 0; (at = r.console.find("IR is not initialized!", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 3u);
}

TEST(Ir, UnregisteredCallbackHearsNothing) {
  std::vector<std::uint32_t> nec = train("nec", 0x807f38c7u);
  run([&] {
    ir_unregister_cb(on_code);
    rx().play(nec);
    dly_tsk(300);
    EXPECT_TRUE(g_seen.empty());
  });
}

}  // namespace
