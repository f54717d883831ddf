// The simulated machine's clock, event scheduler and run control.
//
// One World exists per run. It owns virtual time (nanoseconds), the queue of
// timed device events, the stop request and the run statistics. Device models
// schedule Events on it; the kernel kit drives it: it advances the clock when
// the CPU is idle or when a context polls, and fires the events that fall due.
// Everything here is single-threaded: only the context that holds the CPU
// touches it, so a run is deterministic.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <utility>

#include "sim/console.h"
#include "sim/fault.h"
#include "sim/trace.h"

namespace sim {

using Time = std::uint64_t;  // virtual nanoseconds since power-on

constexpr Time kNs = 1;
constexpr Time kUs = 1000;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSec = 1000 * kMs;
constexpr Time kForever = ~Time{0};

// Why a run ended. The board program turns this into its exit status.
enum class StopReason : int {
  None = 0,
  Until,     // the requested virtual time was reached
  PowerOff,  // the firmware cut the board's power
  ScriptEnd, // the input script asked to stop
  Idle,      // nothing can ever run again (no task ready, no event queued)
  Reset,     // the chip was reset (soft reset, watchdog)
  Halted,    // the firmware halted the CPU after a fatal error
  Fault,     // the simulation found a fault (bad address, broken invariant)
  Signal,    // the host asked the run to stop (SIGINT, SIGTERM, SIGHUP)
};

const char* stop_reason_name(StopReason r);

// Asks the run to stop, from a signal handler: async-signal-safe. The world
// takes the request at its next run-control decision and ends the run at the
// next whole millisecond of virtual time, exactly as --until that time would.
void request_host_stop(int signo);
// Whether a host stop was requested since the world was made (signal-safe).
bool host_stop_requested();
namespace detail {
// The signal of a pending host stop, 0 when none: set by a signal handler,
// read at every run-control decision.
extern volatile std::sig_atomic_t g_host_stop;
}  // namespace detail
// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string signal_name(int signo);

class World;

// A timed callback owned by a device model. The owner keeps the object alive
// while it is scheduled; destroying it cancels it.
class Event {
 public:
  Event() = default;
  explicit Event(std::function<void()> fn) : fn_(std::move(fn)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void set(std::function<void()> fn) { fn_ = std::move(fn); }
  void schedule_at(Time when);
  void schedule_in(Time delay);
  void cancel();
  bool pending() const { return index_ != kNotQueued; }
  Time when() const { return when_; }

 private:
  friend class World;
  static constexpr std::size_t kNotQueued = ~std::size_t{0};
  std::function<void()> fn_;
  Time when_ = 0;
  std::uint64_t seq_ = 0;
  std::size_t index_ = kNotQueued;
  World* world_ = nullptr;
};

// Hooks the kernel kit installs so that the register bus can give the CPU's
// polling accesses their cost and let interrupts and preemption happen.
struct CpuHooks {
  void (*step)(Time dt) = nullptr;  // advance the clock by dt, fire events, poll
  void (*poll_point)() = nullptr;   // pending interrupts and preemption
  // Set while a poll point could only end the run (an interrupt handler
  // runs): poll_point is then called only when a stop is pending.
  bool stop_only = false;
  // Set by the kernel when its last poll point found nothing to do and
  // nothing it depends on has changed since (no stop, the same context and
  // task to run); cleared by the kernel on any such change, by a stop request
  // and by real-time mode. While it is set and *irq_pending is zero, a poll
  // point has nothing to do and a step that reaches no event and no time
  // limit only moves the clock.
  bool quiet = false;
  const std::uint32_t* irq_pending = nullptr;  // zero: no interrupt to take
};

// A polling access of the running context: moves time on by dt and gives
// interrupts and more urgent tasks their turn. Without a kernel it only
// moves the clock. (Defined below World: every register access calls them.)
inline void cpu_step(Time dt);
inline void cpu_poll_point();

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Time now() const { return now_; }

  // Moves the clock forward by dt and fires every event that falls due, in
  // time order (equal times in scheduling order).
  void advance(Time dt);
  // Moves the clock to t (never backwards) and fires what falls due. Most
  // calls (a register read's small step) find nothing due: that case is
  // inline.
  void advance_to(Time t) {
    if (next_due_ > t) {
      if (t > now_) move_clock(t);
      return;
    }
    advance_through(t);
  }
  // A step that stays short of the next event and of the time limit moves
  // the clock only: true when it did. (Not for real-time mode: no pacing.)
  bool step_short(Time dt) {
    const Time t = now_ + dt;
    if (t < now_ || t >= next_due_ || t >= until_) return false;
    now_ = t;
    return true;
  }
  // Fires the events due at the current time.
  void run_due();
  // advance_to(next_event_time()) while an event is queued: moves the clock
  // to that time and fires what falls due then (the idle CPU's step).
  void run_next() {
    if (next_due_ > now_) move_clock(next_due_);
    run_due();
  }
  // Time of the earliest queued event, kForever when none.
  Time next_event_time() const { return next_due_; }
  bool has_events() const { return heap_.size() > (root_fired_ ? 1u : 0u); }

  // Run control.
  void request_stop(StopReason why, std::string detail = {});
  bool stop_requested() const { return stop_ != StopReason::None; }
  StopReason stop_reason() const { return stop_; }
  const std::string& stop_detail() const { return stop_detail_; }
  Time until() const { return until_; }
  void set_until(Time t) { until_ = t; }
  // Takes a pending host stop request (request_host_stop): the time limit
  // moves to the next whole millisecond, so the run ends where a run with that
  // --until ends, and that limit's stop is reported as the signal's. Called
  // where the run compares the clock with the limit, before it does.
  void poll_host_stop() {
    if (host_stop_pending()) [[unlikely]] take_host_stop();
  }
  // The signal that stopped the run, 0 when none.
  int host_signal() const { return host_signal_; }

  // Real-time mode: events do not fire before their time on the wall clock.
  void set_realtime(bool on);
  bool realtime() const { return realtime_; }

  CpuHooks& cpu() { return cpu_; }

  // Models that time work ahead of the events that would do it (the SD
  // host's runs of blocks) bring their state up to date when the run stops,
  // however it stops, before anything writes out what the run left. One
  // hook per owner.
  void on_stop(const void* owner, std::function<void()> fn);
  void remove_stop_hook(const void* owner);
  void settle();

  // Called when the run stops on a fault, before the process ends, so that
  // output files are complete.
  void on_fatal(std::function<void()> fn) { fatal_hooks_.push_back(std::move(fn)); }
  void run_fatal_hooks();

  std::uint64_t events_fired() const { return events_fired_; }

  Trace& trace() { return trace_; }
  Faults& faults() { return faults_; }
  Console& console() { return console_; }

 private:
  friend class Event;
  void push(Event* e);
  void remove(Event* e);
  // A queued event moved to a later or earlier key in place: the same order
  // as a remove and a push, with one pass over the heap.
  void requeue(Event* e, Time when);
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  void refresh_next() { next_due_ = heap_.empty() ? kForever : heap_.front()->when_; }
  // The event that fires keeps the root slot until its callback reschedules
  // it (one sift from the root instead of a removal and a push) or something
  // else touches the heap; only then is the slot really given up. The slot
  // is never read while it is given up: the callback may destroy its event.
  void drop_fired_root();
  void settle_root() {
    if (root_fired_) [[unlikely]] drop_fired_root();
  }
  void advance_through(Time t);
  void move_clock(Time t) {
    if (realtime_) pace(t);
    now_ = t;
  }
  // The queue's order and an event's slot in it.
  struct Before {
    bool operator()(const Event* a, const Event* b) const {
      return a->when_ != b->when_ ? a->when_ < b->when_ : a->seq_ < b->seq_;
    }
  };
  struct Slot {
    std::size_t& operator()(Event* e) const { return e->index_; }
  };
  void pace(Time t);
  bool host_stop_pending() const {
    return detail::g_host_stop != 0 && host_signal_ == 0 && stop_ == StopReason::None;
  }
  void take_host_stop();

  Time now_ = 0;
  // Binary min-heap on (when_, seq_); each event knows its slot. The keys are
  // unique, so the firing order does not depend on the heap's layout.
  std::vector<Event*> heap_;
  Time next_due_ = kForever;  // the earliest queued when_, kForever when none
  bool root_fired_ = false;   // heap_.front() fired and has not been given up yet
  std::uint64_t next_seq_ = 0;
  std::uint64_t events_fired_ = 0;
  StopReason stop_ = StopReason::None;
  std::string stop_detail_;
  Time until_ = kForever;
  int host_signal_ = 0;
  bool realtime_ = false;
  std::int64_t wall_origin_ns_ = 0;
  CpuHooks cpu_;
  std::vector<std::function<void()>> fatal_hooks_;
  std::vector<std::pair<const void*, std::function<void()>>> stop_hooks_;
  Trace trace_;
  Faults faults_;
  Console console_;
};

// The world of the current run. Exactly one exists while a board is alive.
// Inline: models ask for it several times per simulated tick.
extern World* g_world;
[[noreturn]] void no_world();
inline World& world() {
  if (g_world == nullptr) [[unlikely]] no_world();
  return *g_world;
}
inline bool has_world() { return g_world != nullptr; }

inline Time now() { return world().now(); }

inline void cpu_step(Time dt) {
  World& w = world();
  CpuHooks& c = w.cpu();
  // Most polling accesses: nothing due, no stop, no interrupt, the same task.
  if (c.quiet && *c.irq_pending == 0 && detail::g_host_stop == 0 && w.step_short(dt)) return;
  if (c.step) c.step(dt);
  else w.advance(dt);
}

inline void cpu_poll_point() {
  World& w = world();
  CpuHooks& c = w.cpu();
  if (c.quiet && *c.irq_pending == 0) return;
  if (c.stop_only && !w.stop_requested()) return;
  if (c.poll_point) c.poll_point();
}
inline bool fault(FaultPoint point) { return world().faults().hit(point); }
// By name: resolves the name on every call (tests, rare paths).
inline bool fault(const std::string& point) { return world().faults().hit(point); }
#define SIM_TRACE(cat, ...)                                                   \
  do {                                                                        \
    if (::sim::has_world() && ::sim::world().trace().on(cat))                 \
      ::sim::world().trace().emit(cat, __VA_ARGS__);                          \
  } while (0)

// A fault of the simulated machine or a firmware access that real hardware
// would not survive: prints the message, runs the fatal hooks and ends the
// process with exit status 5. Never returns.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A diagnostic of the platform itself (not firmware output), on stderr.
void report(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Parses "90s", "1500ms", "250us", "10ns", "1m30s", "2h", "1.5s"; false when
// the text is not a time.
bool parse_time(const std::string& text, Time* out);
std::string format_time(Time t);  // "12.345678s"

}  // namespace sim
