/*
 * Runs a test body as task 1 of a freshly started kernel in a simulated world of its own. Raising
 * a line sets a pending flag, which the kernel reads through pending_line and the optional summary
 * word; handlers clear it again. The tick is an event that raises its own line and schedules its
 * successor. State exists only while run is active, so raising lines and spawning work only from
 * inside a run, whereas notes outlive it and can be read afterwards.
 */
#include "harness.h"

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

namespace kt {

namespace {

struct State {
  std::function<void()> body;
  std::array<bool, 128> pending{};
  std::uint32_t summary = 0;  // lines pending: zero exactly when pending_line() is -1
  std::vector<std::string> notes;
  std::map<ID, std::function<void()>> bodies;
  std::deque<std::unique_ptr<sim::Event>> events;
  sim::Event tick;
  bool tick_on = false;
  sim::Time tick_at = 0;
};

State* g = nullptr;

int pending_line() {
  // Scans upwards, so the lowest pending line is reported first.
  for (int i = 0; i < 128; ++i)
    if (g->pending[static_cast<std::size_t>(i)]) return i;
  return -1;
}

void set_pending(INHNO line, bool on) {
  bool& p = g->pending[line];
  // Only a real change counts, so raising a line twice still adds one. Adding ~0u wraps around and
  // so subtracts 1.
  if (p != on) g->summary += on ? 1u : ~0u;
  p = on;
}

void tick_isr() {
  set_pending(kTickLine, false);
  isig_tim();
}

void schedule_tick() {
  // Counts from the last planned tick, not from the current time, so the ticks stay on whole
  // milliseconds.
  g->tick_at += sim::kMs;
  g->tick.schedule_at(g->tick_at);
}

void main_body(VP_INT) { g->body(); }

void spawned_body(VP_INT exinf) {
  auto id = static_cast<ID>(exinf);
  // Runs a copy, so that each activation starts with the captures as spawn stored them.
  auto fn = g->bodies[id];
  fn();
}

void note_store_clear();

}  // namespace

sim::StopReason run(std::function<void()> body, Options opt) {
  note_store_clear();
  sim::World world;
  world.set_until(opt.until);
  // Declared after the world and therefore destroyed before it, so the events it holds go while
  // the world still exists.
  State st;
  g = &st;
  st.body = std::move(body);
  st.tick_on = opt.tick;
  st.tick.set([] {
    set_pending(kTickLine, true);
    schedule_tick();
  });
  if (opt.tick) schedule_tick();

  static const INIRTN inits[] = {[] {
    T_DINH d{TA_HLNG, tick_isr};
    def_inh(kTickLine, &d);
  }};
  KIT_STATIC_TASK tasks[] = {{1, TA_ACT, 0, main_body, opt.main_pri, 4096}};
  KIT_CONFIG cfg{inits, 1, tasks, 1};
  kit_set_hooks(nullptr);
  kit_set_irq_source(pending_line);
  if (opt.irq_summary) kit_set_irq_summary(&st.summary);
  sim::StopReason why = kit_start(&cfg);
  kit_set_irq_source(nullptr);
  g = nullptr;
  return why;
}

void raise_irq_at(INHNO line, sim::Time at) {
  auto e = std::make_unique<sim::Event>([line] { set_pending(line, true); });
  e->schedule_at(at);
  g->events.push_back(std::move(e));
}

void raise_irq_now(INHNO line) { set_pending(line, true); }
void clear_irq(INHNO line) { set_pending(line, false); }

namespace {
std::vector<std::string>& note_store() {
  static std::vector<std::string> v;
  return v;
}
void note_store_clear() { note_store().clear(); }
}  // namespace

void note(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // Longer notes are cut to 255 characters.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  note_store().push_back(buf);
}

const std::vector<std::string>& notes() { return note_store(); }

std::string joined() {
  std::string s;
  for (const auto& n : note_store()) {
    if (!s.empty()) s += ' ';
    s += n;
  }
  return s;
}

ID spawn(PRI pri, std::function<void()> fn, bool start) {
  // The id is known only after creation: park the body under a temporary
  // key and move it once the kernel answered.
  T_CTSK c{start ? TA_ACT : TA_HLNG, 0, spawned_body, pri, 2048, nullptr};
  ID id = 0;
  for (ID i = 1; i <= KIT_MAX_TSK; ++i) {
    T_RTST r;
    if (ref_tst(i, &r) == E_NOEXS) {
      id = i;
      break;
    }
  }
  if (id == 0) return E_NOID;
  // Stored before cre_tsk, because a started task more urgent than the caller may run, and look up
  // its body, before that call returns.
  g->bodies[id] = std::move(fn);
  c.exinf = id;
  ER e = cre_tsk(id, &c);
  return e == E_OK ? id : e;
}

std::uint64_t now_ms() { return kit_systim(); }

}  // namespace kt
