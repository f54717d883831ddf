/*
 * Runs a test body as a task on a simulated board and gathers what the run left behind. Both
 * public entries share one run(), which builds the board, publishes its context through the global
 * g, boots, and copies the results out before the board goes away. A full boot creates the body
 * task from a start hook, while a bare run makes it the kernel's only static task. The helpers for
 * use inside a body reach the board through g, so they work only while a run is in progress, and
 * runs must not nest.
 */
#include "fw_harness.h"

#include <cstdio>
#include <map>

#include "kernel/kit.h"
#include "sys/bootopt.h"
#include "sys/clk.h"
#include "sys/hmi.h"
#include "sys/irq.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "sys/start.h"
#include "sys/task_name.h"

namespace fwh {

namespace {

// Lives on the stack of run(), so its pointers stay valid exactly as long as the boot lasts and
// own nothing.
struct Ctx {
  board::Board* board = nullptr;
  const std::function<void()>* body = nullptr;
  unsigned services = 0;
  PRI body_pri = 120;
  bool finished = false;
  // Each function runs in place inside its map node. Adding another entry does not move existing
  // nodes, so a spawned task can spawn more while its own function is running.
  std::map<ID, std::function<void()>> spawned;
};

Ctx* g = nullptr;

[[noreturn]] void finish_body() {
  // Set before the stop, because kit_stop does not return here.
  g->finished = true;
  // The daemon sleeps while the line drains: what the body printed last
  // reaches the console as before a halt.
  printk_flush();
  kit_stop(sim::StopReason::ScriptEnd, "test body finished");
}

void body_task(VP_INT) {
  // The full boot: wait for main_task to have finished its start.
  T_RTSK r{};
  while (ref_tsk(MAIN_TASK_ID, &r) == E_OK && r.tskstat != TTS_DMT) dly_tsk(1);
  (*g->body)();
  finish_body();
}

void start_body() {
  // TA_ACT makes the task ready at creation; it then waits by itself until main_task is dormant.
  T_CTSK c{TA_ACT, 0, body_task, g->body_pri, 8192, nullptr};
  ER_ID id = acre_tsk(&c);
  if (id > 0) task_set_name(id, "test_body");
  else std::fprintf(stderr, "fw_harness: the body task could not be created (%d)\n", static_cast<int>(id));
}

void bare_body(VP_INT) {
  // The order carries dependencies: the tick needs the interrupt manager, and both kinds of queue
  // need the pools.
  unsigned s = g->services;
  if (s & kPools) sys_pools_create();
  if (s & kIrq) irq_mgr_init();
  if (s & kTick) tick_timer_init();
  if (s & kLog) printk_console_on();
  if (s & kHmi) hmi_create_queue();
  if (s & kMqueue) mqueue_init();
  (*g->body)();
  finish_body();
}

void bare_entry(std::uint32_t machine, std::uint32_t tags) {
  boot_machine_word = machine;
  boot_tags_addr = tags;
  sys_bss_clear();
  // The kit takes a plain function pointer, so the lambda can capture nothing and reads the
  // services through g.
  static const INIRTN inits[] = {[] {
    unsigned s = g->services;
    if (s & kBootopt) bootopt_copy_cmdline();
    if (s & kPools) memmap_init();
    task_name_clear();
  }};
  KIT_STATIC_TASK tasks[] = {{1, TA_ACT, 0, bare_body, g->body_pri, 8192}};
  KIT_CONFIG cfg{inits, 1, tasks, 1};
  KIT_HOOKS hooks{};
  if (g->services & kIrq) irq_fill_kit_hooks(&hooks);
  kit_set_hooks(&hooks);
  kit_start(&cfg);
  // The hooks are a local of this function, so they are withdrawn before it returns.
  kit_set_hooks(nullptr);
}

board::Config config_of(const Options& opt) {
  board::Config cfg;
  cfg.bootopt = opt.bootopt;
  cfg.until = opt.until;
  cfg.console_stdio = false;
  cfg.card = opt.card;
  cfg.mic = opt.mic;
  cfg.speaker = opt.speaker;
  cfg.nand_device = opt.nand;
  cfg.scene = opt.scene;
  cfg.ext_power = opt.ext_power;
  cfg.usb_host = opt.usb_host;
  return cfg;
}

Run run(const Options& opt, const std::function<void()>& body, unsigned services, board::ResetEntry entry) {
  board::Board b(config_of(opt));
  if (!opt.card.empty()) {
    std::string error;
    if (!b.load_card(&error)) std::fprintf(stderr, "fw_harness: card %s: %s\n", opt.card.c_str(), error.c_str());
  }
  {
    std::string error;
    if (!b.load_audio(&error)) std::fprintf(stderr, "fw_harness: audio: %s\n", error.c_str());
  }
  // Capturing starts before the boot so that the earliest start-up output is kept.
  b.world().console().capture(true);
  Run r;
  if (opt.trace != 0)
    b.world().trace().enable(opt.trace, [&r](std::string_view line) {
      r.trace.append(line);
      r.trace += '\n';
    });
  if (opt.echo)
    b.world().console().add_sink([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
  Ctx ctx;
  ctx.board = &b;
  ctx.body = &body;
  ctx.services = services;
  ctx.body_pri = opt.body_pri;
  g = &ctx;
  if (entry == reset_entry) sys_set_start_hook(start_body);
  r.why = b.boot(entry);
  // The hook is global and would otherwise start a body in a later run that did not ask for it.
  sys_set_start_hook(nullptr);
  r.detail = b.world().stop_detail();
  r.body_finished = ctx.finished;
  // The UART batches output, so it is flushed before the console text is copied; otherwise the
  // last bytes would be missing.
  b.soc().uart().flush_output();
  r.console = b.world().console().captured();
  r.end = b.world().now();
  kit_get_stats(&r.stats);
  g = nullptr;
  return r;
}

void spawned_task(VP_INT exinf) {
  // ext_tsk does not return: this frame must own nothing when it comes,
  // so the function runs where the run keeps it (freed with the run).
  const auto it = g->spawned.find(static_cast<ID>(exinf));
  if (it != g->spawned.end() && it->second) it->second();
  ext_tsk();
}

}  // namespace

Run boot(const std::function<void()>& body, const Options& opt) { return run(opt, body, 0, reset_entry); }

Run run_bare(unsigned services, const std::function<void()>& body, const Options& opt) {
  return run(opt, body, services, bare_entry);
}

board::Board& board() { return *g->board; }

// Waiting for the daemon needs a delay, which is allowed only in a task with the CPU unlocked and
// dispatching on. Elsewhere that step is skipped and only the UART batch is flushed. The wait is
// bounded to 10000 steps of 1 ms.
std::string console() {
  // What the daemon took up it passes on before the body looks, as when it
  // polled the line: it sleeps there now while lower tasks run.
  if (!sns_ctx() && !sns_loc() && !sns_dsp())
    for (int ms = 0; printk_daemon_busy() != 0 && ms < 10000; ++ms) dly_tsk(1);
  g->board->soc().uart().flush_output();
  return g->board->world().console().captured();
}

bool drain_log(int max_ms) {
  for (int waited = 0; printk_pending() != 0; waited += 10) {
    if (waited >= max_ms) return false;
    dly_tsk(10);
  }
  return true;
}

void wait_nand_quiet(int quiet_ms) {
  board::NandChip& n = g->board->nand();
  std::uint64_t last = n.operations();
  for (int quiet = 0; quiet < quiet_ms; quiet += 50) {
    dly_tsk(50);
    if (n.operations() != last) {
      last = n.operations();
      // The loop step adds 50, so this restarts the count at 0 and the full quiet time is required
      // again. With 500 ms that means ten checks in a row without a new operation.
      quiet = -50;
    }
  }
}

void type(std::string_view bytes) { g->board->world().console().push_input(bytes); }

ID spawn(PRI pri, std::function<void()> fn) {
  // The id is known only after creation: create dormant, then start.
  T_CTSK c{0, 0, spawned_task, pri, 8192, nullptr};
  ER_ID id = acre_tsk(&c);
  // A failed creation is passed to the caller as the kernel's error code, and fn is dropped.
  if (id <= 0) return id;
  g->spawned[id] = std::move(fn);
  // The function must already be stored, since a task of higher priority runs at once. The id goes
  // along as the start code, which spawned_task uses as its key.
  sta_tsk(id, id);
  return id;
}

void stop(sim::StopReason why, const char* detail) { kit_stop(why, detail); }

}  // namespace fwh
