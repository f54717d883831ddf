#include <gtest/gtest.h>

#include <csignal>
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
