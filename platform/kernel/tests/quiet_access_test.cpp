// Register accesses on the quiet path: once a poll point found nothing to do,
// the world's accesses skip the kernel until something changes. Each case
// sits on an edge of that path and runs with the interrupt word (quiet path
// on) and without it (every access takes the full path): both must agree.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "harness.h"

using kt::note;

namespace {

constexpr INHNO kLine = 34;
constexpr sim::Time kStep = 1 * sim::kUs;

ID g_sem;

void releasing_isr() {
  kt::clear_irq(kLine);
  note("isr");
  isig_sem(g_sem);
}

// A task more urgent than the body's, waiting for g_sem.
void spawn_urgent() {
  T_CSEM cs{TA_TFIFO, 0, 1};
  g_sem = acre_sem(&cs);
  kt::spawn(5, [] {
    wai_sem(g_sem);
    note("urgent");
  });
}

// An interrupt source of its own, with a word that may say so.
bool g_src_pending = false;
std::uint32_t g_src_word = 0;
int own_source() { return g_src_pending ? kLine : -1; }
void own_isr() {
  g_src_pending = false;
  g_src_word = 0;
  note("isr");
}

// A first access takes the full path and leaves the poll point quiet (when
// the kernel has the interrupt word); notes whether it did.
void settle(bool summary) {
  sim::cpu_step(kStep);
  EXPECT_EQ(sim::world().cpu().quiet, summary);
}

struct Case {
  const char* name;
  void (*body)(bool summary);
  sim::StopReason why;
  const char* notes;
};

const Case kCases[] = {
    {"an event due exactly at the step's end fires in the step",
     [](bool summary) {
       settle(summary);
       bool fired = false;
       sim::Event e([&fired] { fired = true; });
       sim::Time end = sim::now() + kStep;
       e.schedule_at(end);
       sim::Event later([] { note("too early"); });
       later.schedule_at(end + 2 * kStep);
       sim::cpu_step(kStep);
       if (fired && sim::now() == end) note("fired");
       later.cancel();
     },
     sim::StopReason::Until, "fired end"},
    {"an interrupt due at the step's end is taken in the step and its task preempts",
     [](bool summary) {
       spawn_urgent();
       settle(summary);
       kt::raise_irq_at(kLine, sim::now() + kStep);
       sim::cpu_step(kStep);
       note("task");
     },
     sim::StopReason::Until, "isr urgent task end"},
    {"an interrupt raised by the accessed register's write is taken at that write",
     [](bool summary) {
       settle(summary);
       kt::raise_irq_now(kLine);  // what the model's write did
       sim::cpu_poll_point();
       note("task");
     },
     sim::StopReason::Until, "isr task end"},
    {"a stop requested by a model during a write ends the run at that write",
     [](bool summary) {
       settle(summary);
       sim::world().request_stop(sim::StopReason::PowerOff, "cut by a model");
       sim::cpu_poll_point();
       note("after the write");
     },
     sim::StopReason::PowerOff, ""},
    {"a time limit at exactly the step's end ends the run in the step",
     [](bool summary) {
       settle(summary);
       sim::world().set_until(sim::now() + kStep);
       sim::cpu_step(kStep);
       note("after the step");
     },
     sim::StopReason::Until, ""},
    {"a task made ready while the CPU was locked runs when it is unlocked",
     [](bool summary) {
       spawn_urgent();
       settle(summary);
       loc_cpu();
       sig_sem(g_sem);
       sim::cpu_step(kStep);  // locked: only a stop would count here
       sim::cpu_poll_point();
       note("locked");
       unl_cpu();
       note("task");
     },
     sim::StopReason::Until, "locked urgent task end"},
    {"a task exception raised by a handler runs at the task's next access",
     [](bool summary) {
       T_DTEX dt{TA_HLNG, [](TEXPTN p, VP_INT) { note("tex %u", static_cast<unsigned>(p)); }};
       def_tex(TSK_SELF, &dt);
       ena_tex();
       T_DINH d{TA_HLNG, [] {
                  kt::clear_irq(kLine);
                  iras_tex(1, 4);
                  sim::cpu_step(kStep);  // the handler's own read
                }};
       def_inh(kLine, &d);
       settle(summary);
       kt::raise_irq_now(kLine);
       sim::cpu_poll_point();
       note("task");
     },
     sim::StopReason::Until, "tex 4 task end"},
    {"an interrupt raised after a read's step (its side effect) is taken at the next read",
     [](bool summary) {
       settle(summary);
       kt::raise_irq_now(kLine);
       sim::cpu_step(kStep);
       note("task");
     },
     sim::StopReason::Until, "isr task end"},
    {"a step past the end of time ends the run at the time limit",
     [](bool summary) {
       settle(summary);
       sim::cpu_step(sim::kForever);
       note("after the step");
     },
     sim::StopReason::Until, ""},
    {"real-time mode keeps every access on the full path (it paces the clock)",
     [](bool summary) {
       settle(summary);
       sim::World& w = sim::world();
       w.set_realtime(true);
       if (w.cpu().quiet) note("quiet when the mode changed");
       sim::cpu_step(kStep);
       if (w.cpu().quiet) note("quiet in real time");
       w.set_realtime(false);
     },
     sim::StopReason::Until, "end"},
    {"an interrupt source or word set while the task runs is asked at the next access",
     [](bool summary) {
       T_DINH d{TA_HLNG, own_isr};
       def_inh(kLine, &d);
       settle(summary);
       g_src_pending = true;
       kit_set_irq_source(own_source);  // no word yet
       sim::cpu_poll_point();
       static const std::uint32_t kStale = 0;
       kit_set_irq_summary(&kStale);
       sim::cpu_poll_point();  // quiet again (with or without the harness's word)
       g_src_pending = true;
       g_src_word = 1;
       kit_set_irq_summary(&g_src_word);
       sim::cpu_poll_point();
       note("task");
     },
     sim::StopReason::Until, "isr isr task end"},
};

class QuietAccess : public ::testing::TestWithParam<bool> {};

TEST_P(QuietAccess, EdgesOfTheQuietPathGiveTheFullPathsOutcome) {
  const bool summary = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kt::Options o;
    o.until = 50 * sim::kMs;
    o.irq_summary = summary;
    sim::StopReason why = kt::run(
        [&c, summary] {
          T_DINH d{TA_HLNG, releasing_isr};
          def_inh(kLine, &d);
          c.body(summary);
          if (!sim::world().stop_requested()) note("end");
          slp_tsk();
        },
        o);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(kt::joined(), c.notes);
  }
}

// With no event due, only the access itself can take a host stop: the run
// still ends at the next whole millisecond.
TEST_P(QuietAccess, AHostStopEndsTheRunAtTheNextWholeMillisecondWithNoEventDue) {
  const bool summary = GetParam();
  kt::Options o;
  o.until = 50 * sim::kMs;
  o.tick = false;
  o.irq_summary = summary;
  sim::StopReason why = kt::run(
      [summary] {
        settle(summary);
        const sim::Time limit = (sim::now() / sim::kMs + 1) * sim::kMs;
        sim::request_host_stop(SIGINT);
        while (sim::now() < limit) sim::cpu_step(kStep);
        note("past the limit");
        slp_tsk();
      },
      o);
  EXPECT_EQ(why, sim::StopReason::Signal);
  EXPECT_EQ(kt::joined(), "");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheInterruptWord, QuietAccess, ::testing::Bool());

}  // namespace
