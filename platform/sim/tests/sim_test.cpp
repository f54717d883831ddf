#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

TEST(World, EventsFireInTimeThenSchedulingOrder) {
  sim::World w;
  std::string order;
  sim::Event a([&] { order += 'a'; });
  sim::Event b([&] { order += 'b'; });
  sim::Event c([&] { order += 'c'; });
  sim::Event d([&] { order += 'd'; });
  b.schedule_at(20);
  a.schedule_at(10);
  c.schedule_at(20);
  d.schedule_at(5);
  d.cancel();
  w.advance_to(15);
  EXPECT_EQ(order, "a");
  EXPECT_EQ(w.now(), 15u);
  w.advance(100);
  EXPECT_EQ(order, "abc");
  EXPECT_FALSE(w.has_events());
}

TEST(World, EventsSeeTheirOwnTimeAndMayReschedule) {
  sim::World w;
  std::vector<sim::Time> seen;
  sim::Event periodic;
  periodic.set([&] {
    seen.push_back(w.now());
    if (seen.size() < 4) periodic.schedule_in(3 * sim::kMs);
  });
  periodic.schedule_in(1 * sim::kMs);
  w.advance(sim::kSec);
  EXPECT_EQ(seen, (std::vector<sim::Time>{1 * sim::kMs, 4 * sim::kMs, 7 * sim::kMs, 10 * sim::kMs}));
}

TEST(World, DestroyingAnEventCancelsIt) {
  sim::World w;
  int fired = 0;
  {
    sim::Event e([&] { ++fired; });
    e.schedule_in(10);
  }
  w.advance(100);
  EXPECT_EQ(fired, 0);
}

// The queue against a plain list ordered by (time, scheduling order), under
// what device models do from their callbacks: reschedule themselves or
// others, cancel, destroy and remake events (the firing one too), fire what
// is due from inside a callback. The queue's answers while an event fires
// leave that event out.
TEST(World, FiringOrderMatchesAReferenceQueueUnderCallbacksThatChangeIt) {
  sim::World w;
  constexpr int kN = 12;
  struct Ref {
    bool pending = false;
    sim::Time when = 0;
    std::uint64_t seq = 0;
  };
  std::array<Ref, kN> ref{};
  std::uint64_t seq = 0;
  std::uint64_t rng = 0x9e3779b97f4a7c15ull;
  auto rnd = [&](std::uint64_t n) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng % n;
  };
  auto ref_next = [&] {
    int best = -1;
    for (int i = 0; i < kN; ++i) {
      const Ref& r = ref[static_cast<std::size_t>(i)];
      if (!r.pending) continue;
      const Ref* b = best < 0 ? nullptr : &ref[static_cast<std::size_t>(best)];
      if (b == nullptr || r.when < b->when || (r.when == b->when && r.seq < b->seq)) best = i;
    }
    return best;
  };
  std::array<std::unique_ptr<sim::Event>, kN> ev;
  std::function<void(int)> on_fire;
  auto make = [&](int i) {
    ev[static_cast<std::size_t>(i)] = std::make_unique<sim::Event>([&on_fire, i] { on_fire(i); });
    ref[static_cast<std::size_t>(i)].pending = false;
  };
  auto schedule = [&](int i, sim::Time at) {
    ev[static_cast<std::size_t>(i)]->schedule_at(at);
    ref[static_cast<std::size_t>(i)] = {true, at < w.now() ? w.now() : at, seq++};
  };
  auto check_view = [&] {
    int next = ref_next();
    EXPECT_EQ(w.next_event_time(), next < 0 ? sim::kForever : ref[static_cast<std::size_t>(next)].when);
    EXPECT_EQ(w.has_events(), next >= 0);
    for (int i = 0; i < kN; ++i)
      EXPECT_EQ(ev[static_cast<std::size_t>(i)]->pending(), ref[static_cast<std::size_t>(i)].pending) << i;
  };
  int fired = 0;
  int depth = 0;
  on_fire = [&](int i) {
    int expect = ref_next();
    ASSERT_EQ(i, expect) << "after " << fired << " firings";
    Ref& r = ref[static_cast<std::size_t>(i)];
    EXPECT_EQ(w.now(), r.when);
    r.pending = false;
    ++fired;
    check_view();
    int actions = static_cast<int>(rnd(4));
    for (int a = 0; a < actions; ++a) {
      int j = rnd(2) == 0 ? i : static_cast<int>(rnd(kN));
      switch (rnd(6)) {
        case 0:
        case 1: schedule(j, w.now() + rnd(40)); break;
        case 2: schedule(j, w.now() > 5 ? w.now() - rnd(5) : 0); break;  // in the past: now
        case 3:
          ev[static_cast<std::size_t>(j)]->cancel();
          ref[static_cast<std::size_t>(j)].pending = false;
          break;
        case 4:
          make(j);  // destroys the old event (it may be the firing one)
          if (rnd(2) == 0) schedule(j, w.now() + rnd(3));
          break;
        case 5:
          if (depth < 2) {
            ++depth;
            w.run_due();
            --depth;
          }
          break;
      }
    }
    check_view();
  };
  for (int i = 0; i < kN; ++i) {
    make(i);
    schedule(i, rnd(100));
  }
  while (fired < 20000) {
    if (rnd(8) == 0) schedule(static_cast<int>(rnd(kN)), w.now() + rnd(60));
    if (!w.has_events()) schedule(static_cast<int>(rnd(kN)), w.now() + 1);
    w.advance_to(w.now() + rnd(30));
    check_view();
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(w.events_fired(), static_cast<std::uint64_t>(fired));
}

TEST(Time, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    sim::Time want;
  } cases[] = {
      {"90s", true, 90 * sim::kSec},  {"1500ms", true, 1500 * sim::kMs}, {"250us", true, 250 * sim::kUs},
      {"1m30s", true, 90 * sim::kSec}, {"2h", true, 7200 * sim::kSec},    {"1.5s", true, 1500 * sim::kMs},
      {"12", true, 12 * sim::kSec},    {"", false, 0},                    {"5 s", false, 0},
      {"3parsecs", false, 0},          {"s", false, 0},
  };
  for (const auto& c : cases) {
    sim::Time t = 0;
    EXPECT_EQ(sim::parse_time(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.want) << c.text;
    }
  }
  EXPECT_EQ(sim::format_time(1234567 * sim::kUs), "1.234567s");
}

TEST(Faults, CountedAndRandomRules) {
  sim::World w;
  auto& f = w.faults();
  f.arm("sd.crc", 2, 2);
  std::string hits;
  for (int i = 0; i < 6; ++i) hits += f.hit("sd.crc") ? 'X' : '.';
  EXPECT_EQ(hits, "..XX..");
  EXPECT_EQ(f.hits("sd.crc"), 6u);
  f.arm_random("nand.bit", 500000, 42);
  int a = 0;
  for (int i = 0; i < 1000; ++i) a += f.hit("nand.bit");
  EXPECT_GT(a, 400);
  EXPECT_LT(a, 600);
  // Same seed, same sequence.
  sim::Faults g;
  g.arm_random("x", 500000, 42);
  sim::Faults h;
  h.arm_random("x", 500000, 42);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g.hit("x"), h.hit("x"));
}

TEST(Faults, APointMadeOnceIsTheNamedPointTestsArm) {
  sim::World w;
  auto& f = w.faults();
  const sim::FaultPoint p("test.handle");
  EXPECT_EQ(p.name(), "test.handle");
  EXPECT_EQ(sim::FaultPoint("test.handle").id(), p.id());
  EXPECT_FALSE(sim::fault(p));  // nothing armed: counted, never failed
  f.arm("test.handle", 1, 1);
  std::string hits;
  for (int i = 0; i < 4; ++i) hits += sim::fault(p) ? 'X' : '.';
  EXPECT_EQ(hits, ".X..");
  EXPECT_EQ(f.hits("test.handle"), 5u);
  // Another point armed leaves this one alone; disarm and clear end rules.
  f.arm("test.other", 0, 100);
  EXPECT_FALSE(sim::fault(p));
  f.arm("test.handle", 0, 100);
  f.disarm("test.handle");
  EXPECT_FALSE(sim::fault(p));
  EXPECT_TRUE(sim::fault(sim::FaultPoint("test.other")));
  f.clear();
  EXPECT_FALSE(sim::fault(sim::FaultPoint("test.other")));
}

TEST(Console, LineSinkGetsWholeLinesAndThePartBeforeInputAndDiagnostics) {
  sim::World w;
  auto& c = w.console();
  std::vector<std::string> lines;
  std::string bytes;
  c.add_line_sink([&](std::string_view s) { lines.emplace_back(s); });
  c.add_sink([&](std::string_view s) { bytes.append(s); });
  for (char ch : std::string("ab")) c.write(std::string_view(&ch, 1));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(bytes, "ab");  // byte sinks are not held back
  c.write("c\nd\ne");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "abc\nd\n");
  char in;
  EXPECT_FALSE(c.pop_input(&in));  // a prompt shows before input is read
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "e");
  c.write("f");
  sim::report("test", "a diagnostic");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "f");
}

// The board's terminal and its trace share one stream: a trace line comes
// after the console text written before it, the part line included.
TEST(Console, TraceLinesFollowTheConsoleTextWrittenBeforeThem) {
  sim::World w;
  std::string stream;
  w.console().add_line_sink([&](std::string_view s) { stream.append(s); });
  w.trace().enable(sim::kTraceDevice, [&](std::string_view line) { stream.append("<").append(line).append(">"); });
  w.console().write("boot\npro");
  SIM_TRACE(sim::kTraceDevice, "uart: byte");
  w.console().write("mpt\n");
  ASSERT_EQ(stream.find("boot\npro<"), 0u) << stream;
  EXPECT_NE(stream.find("uart: byte"), std::string::npos) << stream;
  EXPECT_EQ(stream.substr(stream.size() - 5), ">mpt\n") << stream;
}

TEST(Run, FirstStopReasonWins) {
  sim::World w;
  w.request_stop(sim::StopReason::PowerOff, "cut");
  w.request_stop(sim::StopReason::Fault, "later");
  EXPECT_EQ(w.stop_reason(), sim::StopReason::PowerOff);
  EXPECT_EQ(w.stop_detail(), "cut");
}

// A stop asked for by an event part way through a long step (a polled status
// register lets the clock run to the line's next change) ends the step at
// the event's time: the run stops where the script said, and the events
// after it within the step do not fire.
TEST(Run, AStopPartWayThroughAStepEndsTheStepThere) {
  sim::World w;
  int later = 0;
  sim::Event quit([&] { w.request_stop(sim::StopReason::ScriptEnd, "quit"); });
  sim::Event after([&] { ++later; });
  quit.schedule_at(6 * sim::kSec);
  after.schedule_at(6 * sim::kSec + 100 * sim::kUs);
  w.advance_to(6 * sim::kSec - 967 * sim::kUs);
  w.advance(1043 * sim::kUs);
  EXPECT_EQ(w.stop_reason(), sim::StopReason::ScriptEnd);
  EXPECT_EQ(w.now(), 6 * sim::kSec);
  EXPECT_EQ(later, 0);
}

// A host stop becomes a time limit at the next whole millisecond (never
// one already decided against, never later than the run's own limit), and
// that limit's stop is the signal's.
TEST(Run, AHostStopIsATimeLimitAtTheNextMillisecond) {
  struct Case {
    sim::Time now, until, want_until;
  } cases[] = {
      {2500 * sim::kUs, sim::kForever, 3 * sim::kMs},  // part way into a millisecond
      {7 * sim::kMs, sim::kForever, 8 * sim::kMs},     // on one: the next
      {0, sim::kForever, sim::kMs},
      {7 * sim::kMs + 1, 7500 * sim::kUs, 7500 * sim::kUs},  // the run's own limit comes first
  };
  for (const Case& c : cases) {
    sim::World w;
    w.set_until(c.until);
    w.advance_to(c.now);
    w.poll_host_stop();
    EXPECT_EQ(w.until(), c.until) << "nothing asked yet";
    sim::request_host_stop(SIGTERM);
    EXPECT_TRUE(sim::host_stop_requested());
    w.poll_host_stop();
    EXPECT_EQ(w.until(), c.want_until) << c.now;
    EXPECT_EQ(w.host_signal(), SIGTERM);
    w.request_stop(sim::StopReason::Until);
    EXPECT_EQ(w.stop_reason(), sim::StopReason::Signal);
    EXPECT_EQ(w.stop_detail(), "SIGTERM");
  }
  sim::World fresh;  // a request belongs to its own run
  EXPECT_FALSE(sim::host_stop_requested());
  fresh.request_stop(sim::StopReason::Until);
  EXPECT_EQ(fresh.stop_reason(), sim::StopReason::Until);
}

}  // namespace
