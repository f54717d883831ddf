/*
 * Runs virtual time: events wait in a heap ordered by time and sequence number, and an advance
 * halts the clock at each due time, fires what is due there and goes on. Events reach the queue
 * through the current World, so one must exist before anything is scheduled. The first stop
 * request is recorded, runs the stop hooks and cuts a long advance short, while a host signal only
 * lowers the time limit. Diagnostics and traces flush the console before they write. Fault rules
 * compare hit counts per point, under numbers from a registry shared by the whole process.
 */
#include "sim/sim.h"

#include <csignal>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "sim/heap.h"

namespace sim {

World* g_world = nullptr;

namespace detail {
volatile std::sig_atomic_t g_host_stop = 0;
}  // namespace detail

using detail::g_host_stop;

namespace {

// Monotonic, so a change of the host's date does not disturb the pacing.
std::int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
}  // namespace

const char* stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::None: return "running";
    case StopReason::Until: return "time limit reached";
    case StopReason::PowerOff: return "power off";
    case StopReason::ScriptEnd: return "end of script";
    case StopReason::Idle: return "idle for ever";
    case StopReason::Reset: return "chip reset";
    case StopReason::Halted: return "CPU halted";
    case StopReason::Fault: return "simulation fault";
    case StopReason::Signal: return "signal";
  }
  return "?";
}

// Only stores a sig_atomic_t, which a handler may do. A number that is not positive becomes 1,
// because 0 means no request.
void request_host_stop(int signo) { g_host_stop = signo > 0 ? signo : 1; }

bool host_stop_requested() { return g_host_stop != 0; }

std::string signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(signo);
}

// ---------------------------------------------------------------- Event

Event::~Event() { cancel(); }

// The event that is firing reuses the root slot, one queued in this world moves in place, and any
// other is pushed. Each way takes a fresh sequence number, so an event rescheduled to the same
// time goes behind the others due then.
void Event::schedule_at(Time when) {
  World& w = world();
  if (when < w.now()) when = w.now();
  if (w.root_fired_ && w.heap_.front() == this) {
    // Rescheduled from its own callback: it takes its slot back and sifts
    // down from the root (its key is new and the latest of its time).
    w.root_fired_ = false;
    when_ = when;
    seq_ = w.next_seq_++;
    world_ = &w;
    w.sift_down(0);
    w.refresh_next();
    return;
  }
  if (pending() && world_ == &w) {
    w.requeue(this, when);
    return;
  }
  if (pending()) world_->remove(this);
  when_ = when;
  seq_ = w.next_seq_++;
  world_ = &w;
  w.push(this);
}

void Event::schedule_in(Time delay) {
  Time t = world().now();
  // The test subtracts because t + delay could wrap: a delay of kForever at t = 5 would give 4.
  schedule_at(delay > kForever - t ? kForever : t + delay);
}

// An event whose callback is running is no longer pending, so cancelling or destroying it there
// leaves the heap alone.
void Event::cancel() {
  if (pending() && world_ != nullptr) world_->remove(this);
}

// ---------------------------------------------------------------- World

World::World() {
  if (g_world != nullptr) {
    std::fprintf(stderr, "sim: a second World was created while one is alive\n");
    std::abort();
  }
  g_world = this;
  g_host_stop = 0;  // a request belongs to the run it was made in
}

World::~World() {
  // The fired root may point to an event its callback destroyed, so it must go before the loop
  // writes to the events.
  settle_root();
  // Events may outlive the world; marked as not queued, their destructors do not call into it.
  for (Event* e : heap_) e->index_ = Event::kNotQueued;
  heap_.clear();
  g_world = nullptr;
}

void no_world() {
  std::fprintf(stderr, "sim: no World exists\n");
  std::abort();
}

void World::push(Event* e) {
  // Here and in remove() and requeue() the fired root goes first, or a sift could compare keys
  // with an event that no longer exists.
  settle_root();
  heap_.push_back(e);
  sift_up(heap_.size() - 1);
  refresh_next();
}

void World::remove(Event* e) {
  settle_root();
  heap::erase(heap_, e, Event::kNotQueued, Before{}, Slot{});
  refresh_next();
}

void World::requeue(Event* e, Time when) {
  settle_root();
  // The new key takes a fresh sequence number, as a push would: it is
  // earlier than the old key only when its time is.
  bool earlier = when < e->when_;
  e->when_ = when;
  e->seq_ = next_seq_++;
  if (earlier) sift_up(e->index_);
  else sift_down(e->index_);
  refresh_next();
}

void World::sift_up(std::size_t i) { heap::sift_up(heap_, i, Before{}, Slot{}); }

void World::sift_down(std::size_t i) { heap::sift_down(heap_, i, Before{}, Slot{}); }

void World::drop_fired_root() {
  root_fired_ = false;
  Event* last = heap_.back();
  heap_.pop_back();
  // When the heap held one entry, the popped one was the fired root itself and nothing has to
  // move.
  if (!heap_.empty()) {
    heap_[0] = last;
    sift_down(0);
  }
  refresh_next();
}

void World::run_due() {
  // A callback may advance the clock and so arrive here again; its own event still sits at the
  // root and must be dropped, not fired twice.
  settle_root();
  while (next_due_ <= now_ && !heap_.empty()) {
    Event* e = heap_.front();
    e->index_ = Event::kNotQueued;
    root_fired_ = true;
    // The next due time is that of the root's earlier child.
    const std::size_t n = heap_.size();
    Time next = n > 1 ? heap_[1]->when_ : kForever;
    if (n > 2 && heap_[2]->when_ < next) next = heap_[2]->when_;
    // Set before the callback, which may read the next event time or advance: it must not find the
    // firing event there. With children at 700 and 500 this is 500.
    next_due_ = next;
    ++events_fired_;
    if (e->fn_) e->fn_();
    // The event may be deleted by now, so it is not touched again. If the callback rescheduled it,
    // root_fired_ is false and it keeps its place.
    settle_root();
  }
}

void World::advance(Time dt) { advance_to(dt > kForever - now_ ? kForever : now_ + dt); }

void World::advance_through(Time t) {
  // Fire events one time point at a time, so that each sees the clock at its
  // own time and may schedule further events before the target. (next_due_
  // leaves a fired root out; run_due gives its slot up.)
  // A stop asked for on the way ends the step at its time: the run ends
  // where the stop was asked for, however long the step (a polled status
  // register lets the clock run to the line's next change).
  const bool stopped = stop_ != StopReason::None;
  // next_due_ is kForever on an empty queue, so an advance to kForever needs the second test to
  // end.
  while (next_due_ <= t && !heap_.empty()) {
    if (next_due_ > now_) move_clock(next_due_);
    run_due();
    // Only a stop raised during this call cuts it short; an advance made after the run has stopped
    // goes the full distance.
    if (!stopped && stop_ != StopReason::None) return;
  }
  if (t > now_) move_clock(t);
}

void World::set_realtime(bool on) {
  realtime_ = on;
  // The short step in cpu_step() moves the clock without pacing, so the quiet state has to end
  // here.
  cpu_.quiet = false;
  // The origin is the wall time at which virtual time was 0. Switched on at 3 s, it lies 3 s in
  // the past, so no sleep is owed for time already simulated.
  wall_origin_ns_ = wall_ns() - static_cast<std::int64_t>(now_);
}

void World::pace(Time t) {
  std::int64_t target = wall_origin_ns_ + static_cast<std::int64_t>(t);
  std::int64_t left = target - wall_ns();
  // A run that is behind does not sleep; targets are measured from the origin, so it can catch up.
  if (left <= 0) return;
  timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  nanosleep(&ts, nullptr);
}

void World::take_host_stop() {
  // A non-zero value also keeps the same request from being taken twice.
  host_signal_ = g_host_stop;
  // A whole millisecond strictly ahead: nothing has yet been decided against
  // it, and the time it prints reads back exactly as an --until.
  const Time at = now_ >= kForever - kMs ? kForever : now_ / kMs * kMs + kMs;
  // At 2.5 ms the limit becomes 3 ms, at exactly 3 ms it becomes 4 ms. A limit that is already
  // earlier stays.
  if (at < until_) until_ = at;
}

void World::request_stop(StopReason why, std::string detail) {
  if (stop_ != StopReason::None) return;  // the first reason wins
  // A host stop ends the run through the time limit, so that limit is reported as the signal.
  // Another reason that comes first is kept.
  if (why == StopReason::Until && host_signal_ != 0) {
    why = StopReason::Signal;
    detail = signal_name(host_signal_);
  }
  stop_ = why;
  stop_detail_ = std::move(detail);
  // While quiet is set and no interrupt is pending, cpu_poll_point() returns early and the kernel
  // would not see the stop.
  cpu_.quiet = false;
  // stop_ is already set, so a hook that requests a stop itself returns at once and does not start
  // the hooks again.
  settle();
}

void World::on_stop(const void* owner, std::function<void()> fn) {
  remove_stop_hook(owner);
  stop_hooks_.emplace_back(owner, std::move(fn));
}

void World::remove_stop_hook(const void* owner) {
  std::erase_if(stop_hooks_, [owner](const auto& h) { return h.first == owner; });
}

void World::settle() {
  for (auto& h : stop_hooks_) h.second();
}

void World::run_fatal_hooks() {
  // The list is emptied before the hooks run, so one that ends in fatal() does not start them
  // again.
  auto hooks = std::move(fatal_hooks_);
  fatal_hooks_.clear();
  for (auto& h : hooks) h();
}

// ---------------------------------------------------------------- diagnostics

void fatal(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (g_world != nullptr) {
    g_world->console().flush();
    std::fprintf(stderr, "[sim] fatal at %s: %s\n", format_time(g_world->now()).c_str(), buf);
    g_world->request_stop(StopReason::Fault, buf);
    // A stop requested earlier settled then; settle again for whatever
    // moved since.
    g_world->settle();
    g_world->run_fatal_hooks();
  } else {
    std::fprintf(stderr, "[sim] fatal: %s\n", buf);
  }
  // std::_Exit() runs no destructors or atexit handlers and may leave stdio buffers unwritten, so
  // both streams are flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(5);
}

void report(const char* tag, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (g_world != nullptr) g_world->console().flush();
  if (g_world != nullptr)
    std::fprintf(stderr, "[%s] %s: %s\n", tag, format_time(g_world->now()).c_str(), buf);
  else
    std::fprintf(stderr, "[%s] %s\n", tag, buf);
}

// Adds up pairs of number and unit: "1m30s" is 60 s + 30 s. A number without a unit counts as
// seconds and is accepted only at the end.
bool parse_time(const std::string& text, Time* out) {
  if (text.empty()) return false;
  std::size_t i = 0;
  long double total = 0;
  bool any = false;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (i == start) return false;
    long double value = std::strtold(text.substr(start, i - start).c_str(), nullptr);
    std::size_t ustart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string unit = text.substr(ustart, i - ustart);
    long double scale;
    if (unit == "h") scale = 3600.0L * kSec;
    else if (unit == "m" || unit == "min") scale = 60.0L * kSec;
    else if (unit == "s" || unit.empty()) scale = kSec;
    else if (unit == "ms") scale = kMs;
    else if (unit == "us") scale = kUs;
    else if (unit == "ns") scale = kNs;
    else return false;
    if (unit.empty() && i < text.size()) return false;
    total += value * scale;
    any = true;
  }
  if (!any || total < 0 || total > 1.8e19L) return false;
  *out = static_cast<Time>(std::llround(static_cast<double>(total)));
  return true;
}

std::string format_time(Time t) {
  char buf[48];
  // Division drops what is below a microsecond: 1500000999 ns prints as 1.500000s.
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64 "s", t / kSec, (t % kSec) / kUs);
  return buf;
}

// ---------------------------------------------------------------- trace

void Trace::emit(std::uint32_t cat, const char* fmt, ...) {
  if (!(mask_ & cat) || !sink_) return;
  if (has_world()) world().console().flush();  // the trace may share the terminal
  char buf[512];
  // The prefix takes at most 20 characters, even at kForever, so n stays inside buf; a long line
  // is cut at 511 characters.
  int n = std::snprintf(buf, sizeof buf, "%s ", has_world() ? format_time(world().now()).c_str() : "-");
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), fmt, ap);
  va_end(ap);
  sink_(buf);
}

std::uint32_t parse_trace_mask(const std::string& text) {
  std::uint32_t mask = 0;
  std::size_t pos = 0;
  // The test includes the end of the text, so an empty text or a trailing comma yields an empty
  // word and the result 0.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string word = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (word == "all") mask |= kTraceAll;
    else if (word == "kernel") mask |= kTraceKernel;
    else if (word == "irq") mask |= kTraceIrq;
    else if (word == "bus") mask |= kTraceBus;
    else if (word == "device") mask |= kTraceDevice;
    else if (word == "host") mask |= kTraceHost;
    else return 0;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return mask;
}

// ---------------------------------------------------------------- faults

namespace {

struct FaultRegistry {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint32_t> ids;
};

// Fault points are built as namespace-scope constants, in no fixed order between source files; a
// local static exists from its first use.
FaultRegistry& fault_registry() {
  static FaultRegistry r;
  return r;
}

}  // namespace

FaultPoint::FaultPoint(const std::string& name) {
  FaultRegistry& r = fault_registry();
  // The number is the name's index in names: 0 for the first, 1 for the next. A known name keeps
  // its number.
  auto [it, added] = r.ids.try_emplace(name, static_cast<std::uint32_t>(r.names.size()));
  if (added) r.names.push_back(name);
  id_ = it->second;
}

const std::string& FaultPoint::name() const { return fault_registry().names[id_]; }

// Sizes both arrays to all names registered so far, so the id of any existing FaultPoint fits. New
// slots have no hits and a rule that is off.
void Faults::grow() {
  std::size_t n = fault_registry().names.size();
  hits_.resize(n, 0);
  rules_.resize(n);
}

Faults::Rule& Faults::rule(const std::string& point) {
  FaultPoint p(point);
  if (p.id() >= rules_.size()) grow();
  return rules_[p.id()];
}

// Counts the old rule out and the new one in, so arming a point twice leaves armed_ right; hit()
// skips the rules when it is 0.
void Faults::set(Rule& r, const Rule& to) {
  if (r.on) --armed_;
  r = to;
  if (r.on) ++armed_;
}

void Faults::watch(const void* owner, std::function<void()> fn) {
  unwatch(owner);
  watchers_.emplace_back(owner, std::move(fn));
}

void Faults::unwatch(const void* owner) {
  std::erase_if(watchers_, [owner](const auto& w) { return w.first == owner; });
}

void Faults::notify() {
  for (auto& w : watchers_) w.second();
}

std::uint64_t Faults::quiet(FaultPoint point) const {
  std::uint32_t id = point.id();
  if (id >= rules_.size() || !rules_[id].on) return kAll;
  const Rule& r = rules_[id];
  // Each hit has to draw from the generator, so none can be promised ahead.
  if (r.random) return 0;
  std::uint64_t n = hits_[id];
  // With after at 10 and 7 hits counted, 3 more are sure to pass. From 10 on the answer is 0,
  // until a hit beyond the failing ones turns the rule off.
  return n < r.after ? r.after - n : 0;
}

// The rule is not consulted, so n must not exceed what quiet() returned, or a hit due to fail
// would be skipped.
void Faults::pass(FaultPoint point, std::uint64_t n) {
  std::uint32_t id = point.id();
  if (id >= hits_.size()) grow();
  hits_[id] += n;
}

void Faults::arm(const std::string& point, std::uint64_t after, std::uint64_t times) {
  notify();
  Rule r;
  r.on = true;
  // Kept as an absolute count: with 5 hits so far and after = 2 this is 7, so two more pass and
  // the third fails.
  r.after = hits(point) + after;
  r.times = times;
  set(rule(point), r);
}

void Faults::arm_random(const std::string& point, std::uint32_t per_million, std::uint64_t seed) {
  notify();
  Rule r;
  r.on = true;
  r.random = true;
  r.per_million = per_million;
  // A zero xorshift state stays zero and would draw 0 each time, so seed 0 is replaced by a fixed
  // value.
  r.rng = seed ? seed : 0x9e3779b97f4a7c15ull;
  set(rule(point), r);
}

void Faults::disarm(const std::string& point) {
  notify();
  set(rule(point), Rule{});
}

void Faults::clear() {
  notify();
  // The hit counts are kept; only the rules go.
  for (Rule& r : rules_) r = Rule{};
  armed_ = 0;
}

bool Faults::hit_armed(std::uint32_t id, std::uint64_t n) {
  Rule& r = rules_[id];
  // armed_ covers all points, so a rule elsewhere may have led here.
  if (!r.on) return false;
  if (r.random) {
    // xorshift64*: small, fast and the same everywhere.
    r.rng ^= r.rng >> 12;
    r.rng ^= r.rng << 25;
    r.rng ^= r.rng >> 27;
    std::uint64_t v = r.rng * 0x2545F4914F6CDD1Dull;
    // The draw lies in 0 to 999999, so 250000 fails about one hit in four and 1000000 fails each
    // one.
    return (v >> 32) % 1000000 < r.per_million;
  }
  if (n < r.after) return false;
  // With after 7 and times 2, counts 7 and 8 fail; count 9 passes and turns the rule off.
  // Subtracting avoids an overflow of after + times.
  if (n - r.after < r.times) return true;
  set(r, Rule{});
  return false;
}

std::uint64_t Faults::hits(const std::string& point) {
  notify();  // models that defer per-block hits count them first
  FaultPoint p(point);
  return p.id() < hits_.size() ? hits_[p.id()] : 0;
}

}  // namespace sim
