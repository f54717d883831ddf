// The kernel kit's own interface: static configuration, the firmware hooks it
// calls, and the run control the board program and the tests use.
#pragma once

#include "kernel/itron.h"
#include "sim/sim.h"

// One statically configured task (created at kernel start).
typedef struct kit_static_task {
  ID tskid;      // fixed id
  ATR tskatr;    // TA_ACT starts it at once
  VP_INT exinf;
  TASK task;
  PRI itskpri;
  SIZE stksz;
} KIT_STATIC_TASK;

typedef struct kit_config {
  const INIRTN* init_routines;  // run in order before any task, interrupts off
  UINT n_init_routines;
  const KIT_STATIC_TASK* tasks;
  UINT n_tasks;
} KIT_CONFIG;

// Routines the firmware supplies and the kit calls. Every entry is optional.
typedef struct kit_hooks {
  void (*vic_init)(void);                          // at kernel start
  void (*vic_save_disable)(UW* saved, UW* saved2);  // loc_cpu / iloc_cpu
  void (*vic_restore)(UW saved);                    // unl_cpu / iunl_cpu
  void (*irq_mask)(INHNO line);                     // dis_int
  void (*irq_unmask)(INHNO line);                   // ena_int
  void (*irq_enter)(INHNO line);                    // interrupt statistics
  void (*irq_exit)(INHNO line);
  void (*task_switch)(ID new_tskid, ID old_tskid);  // 0 = no task
  // A service called from a context it does not allow. Runs after the kit
  // has reported it; the call then answers E_CTX.
  void (*context_error)(const char* service, const char* file, int line);
} KIT_HOOKS;

void kit_set_hooks(const KIT_HOOKS* hooks);

// The interrupt controller model: the highest-priority pending interrupt line
// that is enabled at the source, or -1.
void kit_set_irq_source(int (*pending_line)(void));
// Optionally (after kit_set_irq_source, which drops it), a word of the same
// model that is zero exactly when pending_line() would give -1: the kit reads
// it at every dispatch point and asks pending_line() only when it is not
// zero. nullptr: always ask.
void kit_set_irq_summary(const std::uint32_t* summary);

// Runs the kernel from its static configuration on the current sim::World
// until the world stops (time limit, power-off, halt, idle for ever...).
// Every object is created afresh; nothing survives into the next call.
sim::StopReason kit_start(const KIT_CONFIG* config);

// A polling access of the running context (register read, system time):
// moves the clock on by dt, fires what falls due, then takes pending
// interrupts and lets a more urgent task run.
void kit_cpu_step(sim::Time dt);
// The same without moving the clock (register writes).
void kit_poll_point(void);

// Stops the run from any context; never returns to the caller.
[[noreturn]] void kit_stop(sim::StopReason why, const char* detail);
// The CPU stops for good (the firmware's fatal path after its dump).
[[noreturn]] void kit_halt(void);

// Raises a CPU exception on the running context: the handler defined with
// def_exc for excinf->excno runs in exception context. When it returns (only
// the reset handler does) the interrupted context goes on. E_OBJ when no
// handler is defined.
ER kit_raise_exception(const T_EXCINF* excinf);

// Introspection for the board program, benchmarks and tests.
typedef struct kit_stats {
  std::uint64_t dispatches;       // task switches
  std::uint64_t interrupts;       // handler entries
  std::uint64_t context_errors;   // services refused with E_CTX for their context
  std::uint64_t ticks;            // isig_tim calls
} KIT_STATS;
void kit_get_stats(KIT_STATS* out);
bool kit_running(void);  // inside kit_start
std::uint64_t kit_systim(void);  // the kernel's millisecond count

// Walks the free blocks of variable-size pool mplid, lowest address first;
// also reports the pool's area and size (memory-map dumps).
ER kit_mpl_walk(ID mplid, void (*fn)(void* arg, VP start, SIZE size), void* arg, VP* p_area, SIZE* p_size);

// Host stack given to every task (bytes). The target sizes in T_CTSK are
// checked for plausibility only.
void kit_set_host_stack_size(SIZE bytes);

// Routines that other kits on top of this one register to put their own
// state back to power-on when a run ends (at most KIT_RUN_END_ROUTINES; a
// routine registered twice runs once). Answers 0, or -1 when full.
#define KIT_RUN_END_ROUTINES 8
int kit_at_run_end(void (*routine)(void));

// Routines that kits on top of this one register to keep per-task state by
// id: each runs when a task is created, before it can run, with the new id,
// so that the new task does not inherit what an earlier task of the same id
// left behind. They run in the creator's context and must not call kernel
// services. At most KIT_TASK_CREATE_ROUTINES; a routine registered twice
// runs once. Answers 0, or -1 when full.
#define KIT_TASK_CREATE_ROUTINES 4
int kit_at_task_create(void (*routine)(ID tskid));
