/*
 * Boots the kernel kit on a new simulated world and chip for each call of run, with one static
 * task that starts the requested services, calls the test body and then asks the world to stop.
 * The global g ties the free functions to the run in progress: chip, world and irq_pulse
 * dereference its pointers, which are set only while run executes. Notes and the last log outlive
 * a run, until the next one clears them.
 */
#include "hw_harness.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "../src/sys_internal.h"
#include "sys/clk.h"
#include "sys/irq.h"
#include "sys/printk.h"

namespace hwt {

namespace {

struct State {
  sim::World* world = nullptr;
  soc::Soc* chip = nullptr;
  std::function<void()> body;
  Options opt;
  std::vector<std::string> notes;
  std::map<ID, std::function<void()>> bodies;
};

std::string g_last_log;

// Takes the ring from its start up to the write index and ignores the read index, so text already
// consumed is still included.
std::string ring_text() {
  std::uint32_t rd = 0, wr = 0;
  printk_get_indices(&rd, &wr);
  const char* ring = static_cast<const char*>(dram_span(PRINTK_RING_ADDR, PRINTK_RING_SIZE));
  return std::string(ring, wr);
}

State g;

void main_body(VP_INT) {
  if (g.opt.tick) tick_timer_init();
  if (g.opt.irq_mgr) irq_mgr_init();
  g.body();
  // Let the print daemon and other tasks finish what they hold.
  if (tick_count() > 0) dly_tsk(10);
  g.world->request_stop(sim::StopReason::ScriptEnd, "test body done");
  kit_poll_point();
}

void spawned(VP_INT exinf) {
  auto fn = g.bodies[static_cast<ID>(exinf)];
  fn();
}

}  // namespace

sim::StopReason run(std::function<void()> body, Options opt) {
  sim::World world;
  world.set_until(opt.until);
  soc::Soc chip;
  g = State{};
  g.world = &world;
  g.chip = &chip;
  g.body = std::move(body);
  g.opt = std::move(opt);
  printk_reset();
  hw_reset();
  if (g.opt.board) g.opt.board(chip);
  KIT_HOOKS hooks{};
  irq_fill_kit_hooks(&hooks);
  kit_set_hooks(&hooks);
  KIT_STATIC_TASK tasks[] = {{1, TA_ACT, 0, main_body, g.opt.pri, 8192}};
  KIT_CONFIG cfg{nullptr, 0, tasks, 1};
  g_last_log.clear();
  sim::StopReason why = kit_start(&cfg);
  g_last_log = ring_text();
  EXPECT_EQ(why, g.opt.expect) << "the run ended otherwise: " << world.stop_detail();
  kit_set_hooks(nullptr);
  g.world = nullptr;
  g.chip = nullptr;
  return why;
}

soc::Soc& chip() { return *g.chip; }
sim::World& world() { return *g.world; }

std::string log() { return g.chip != nullptr ? ring_text() : g_last_log; }

bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

void note(const std::string& s) { g.notes.push_back(s); }
std::vector<std::string>& notes() { return g.notes; }
std::string joined() {
  std::string s;
  for (const auto& n : g.notes) s += (s.empty() ? "" : " ") + n;
  return s;
}

ID spawn(PRI pri, std::function<void()> fn) {
  T_CTSK c{TA_HLNG, 0, spawned, pri, 2048, nullptr};
  // The search starts at 2 because id 1 belongs to the static task that runs main_body.
  for (ID id = 2; id <= KIT_MAX_TSK; ++id) {
    T_RTST r;
    if (ref_tst(id, &r) != E_NOEXS) continue;
    // Stored before act_tsk, since the new task may run at once and spawned looks its function up
    // by id.
    g.bodies[id] = std::move(fn);
    c.exinf = id;
    if (cre_tsk(id, &c) != E_OK) return -1;
    act_tsk(id);
    return id;
  }
  return -1;
}

void irq_pulse(int irq_line) {
  g.chip->set_gpio_input(irq_line - 32, false);
  g.chip->set_gpio_input(irq_line - 32, true);
  g.chip->set_gpio_input(irq_line - 32, false);
}

}  // namespace hwt
