// Kernel kit benchmark: dispatch rate of two tasks ping-ponging through data
// queues, and the wall time to simulate one virtual hour of an idle board
// (1 ms tick from the timer model, a 10 ms cyclic handler, a task waking
// every 100 ms).
#include <chrono>
#include <cstdio>

#include "kernel/kit.h"
#include "soc/soc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kVic = 0x60003000;
constexpr std::uint32_t kTimers = 0x7000b000;

ID g_ping, g_pong;
long g_rounds;
std::uint64_t g_cyc_runs, g_wakes;

// Bit 12 matches the interrupt number that start_tick registers; isig_tim then advances kernel
// time by one tick, which drives the cyclic handler and dly_tsk.
void tick_isr() {
  writel(kVic + 0x38, 1u << 12);
  isig_tim();
}

// The handler is defined before the timer is programmed, so no tick can arrive without one. The
// period is in APB clocks per millisecond: 60 MHz would give 60000.
void start_tick() {
  T_DINH d{TA_HLNG, tick_isr};
  def_inh(12, &d);
  std::uint32_t per_ms = static_cast<std::uint32_t>(soc::current().apb_hz() / 1000);
  writel(kTimers + 0x00, per_ms);
  writel(kTimers + 0x04, per_ms);
  writel(kTimers + 0x30, 5);
  writel(kVic + 0x2c, 1u << 12);
  writel(kVic + 0x10, 1u << 12);
}

void pong_task(VP_INT) {
  for (;;) {
    VP_INT v;
    rcv_dtq(g_ping, &v);
    snd_dtq(g_pong, v + 1);
  }
}

// Both queues must exist before pong_task is created, since TA_ACT starts it at once: its priority
// 10 beats this task's 11. It blocks on g_ping, so each send switches to it and its next wait
// switches back, about two dispatches a round.
void ping_main(VP_INT) {
  T_CDTQ q{TA_TFIFO, 1, nullptr};
  g_ping = acre_dtq(&q);
  g_pong = acre_dtq(&q);
  T_CTSK t{TA_ACT, 0, pong_task, 10, 1024, nullptr};
  acre_tsk(&t);
  for (long i = 0; i < g_rounds; ++i) {
    VP_INT v;
    snd_dtq(g_ping, i);
    rcv_dtq(g_pong, &v);
  }
  // pong_task never returns and this run has no time limit, so only this call ends it.
  kit_stop(sim::StopReason::ScriptEnd, "done");
}

void cyc(VP_INT) { ++g_cyc_runs; }

void idle_main(VP_INT) {
  start_tick();
  T_CCYC c{TA_STA, 0, cyc, 10, 10};
  acre_cyc(&c);
  for (;;) {
    dly_tsk(100);
    ++g_wakes;
  }
}

// Only kit_start is timed; it returns once the simulation stops. The world and SoC are locals, so
// each run starts on a fresh board.
double run_board(TASK body, PRI pri, sim::Time until, KIT_STATS* stats) {
  sim::World w;
  w.set_until(until);
  soc::Soc soc;
  KIT_STATIC_TASK tasks[] = {{1, TA_ACT, 0, body, pri, 4096}};
  KIT_CONFIG cfg{nullptr, 0, tasks, 1};
  auto t0 = Clock::now();
  kit_start(&cfg);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  kit_get_stats(stats);
  return secs;
}

}  // namespace

int main() {
  KIT_STATS st;
  g_rounds = 2000000;
  double secs = run_board(ping_main, 11, sim::kForever, &st);
  std::printf("ping-pong: %llu dispatches in %.3f s wall = %.0f dispatches per wall second\n",
              static_cast<unsigned long long>(st.dispatches), secs, static_cast<double>(st.dispatches) / secs);

  // idle_main loops forever, so the virtual time limit ends this run, after roughly 3,600,000
  // ticks and 360,000 cyclic runs.
  secs = run_board(idle_main, 20, 3600 * sim::kSec, &st);
  std::printf("idle board: 1 virtual hour in %.3f s wall (%llu ticks, %llu interrupts, %llu cyclic runs, "
              "%llu task wake-ups, %llu dispatches)\n",
              secs, static_cast<unsigned long long>(st.ticks), static_cast<unsigned long long>(st.interrupts),
              static_cast<unsigned long long>(g_cyc_runs), static_cast<unsigned long long>(g_wakes),
              static_cast<unsigned long long>(st.dispatches));
  // A missed goal is only printed; the exit code stays 0.
  std::printf("goal: one virtual hour in under 10 wall seconds: %s\n", secs < 10.0 ? "met" : "NOT met");
  return 0;
}
