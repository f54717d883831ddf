// Interrupt sources, the shared-line interrupt manager and the interrupt
// statistics.
//
// Lines 0-31 are the vectored interrupt controller's sources, 32-63 GPIO
// bank 0, 64-95 bank 1, 96-127 bank 2 (bit = line % 32).
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "kernel/kit.h"

#define IRQ_NUM_LINES 128
#define IRQ_MAX_HANDLERS 5

// Trigger types of irq_set_trigger.
#define IRQ_RISING_EDGE 0
#define IRQ_FALLING_EDGE 1
#define IRQ_BOTH_EDGES 2
#define IRQ_LOW_LEVEL 3
#define IRQ_HIGH_LEVEL 4

// irq_request flags.
#define IRQF_MASK_WHILE_RUNNING 0x1u
#define IRQF_SHARED 0x2u
#define IRQF_OPTION 0x4u

typedef void (*irq_handler_t)(void* arg);

// ---------------------------------------------------------------- sources
void irq_set_trigger(int line, int type);
void irq_mask(INHNO line);
void irq_unmask(INHNO line);
int irq_clear_edge(int line);

// The vectored controller as a whole.
void vic_init(void);
void vic_save_disable(UW* saved, UW* saved2);
void vic_restore(UW saved);
void vic_enable_mask(UW mask);
void vic_disable_mask(UW mask);
UW vic_get_enable(void);

// Fills the kit's hooks that belong to the interrupt code (controller,
// masking, statistics); the other fields are left as they are.
void irq_fill_kit_hooks(KIT_HOOKS* hooks);

// ---------------------------------------------------------------- manager
// One record of irq_get_info.
typedef struct irq_info {
  UW line;
  UW installed;
  UW flags;     // 1 a slot masks while running, 2 shared, 4 option
  UW enabled;   // enabled slots
  UW count_hi;  // dispatch count
  UW count_lo;
} irq_info_t;

void irq_mgr_init(void);
// 0; -1 line outside 0-127 (or no handler); -2 five handlers present;
// -3 shared request on an unshared line; -4 unshared request on a busy or
// shared line.
int irq_request(int line, UW flags, irq_handler_t handler, void* arg);
// 0, or -1 when the line is bad or the handler is not requested on it.
int irq_enable(int line, irq_handler_t handler);
int irq_disable(int line, irq_handler_t handler);
int irq_release(int line, irq_handler_t handler);
int irq_ack(int line, int flag);
int irq_get_info(irq_info_t* out, int capacity, int first, int count);
void irq_clear_counts(void);

// ------------------------------------------------------------- statistics
void irq_stats_init(void);
void irq_stats_task_switch(ID new_tskid, ID old_tskid);
void irq_stats_irq_enter(INHNO line);
void irq_stats_irq_exit(INHNO line);
void irq_stats_snapshot(void);
void irq_stats_clear(void);
// Run time of task id n (0-96) in ms; 0, or -1 for a bad id.
int irq_stats_task_time(int tskid, UW* ms);
int irq_stats_task_time_snap(int tskid, UW* ms);
// Time spent in handlers of line n in whole ms; 0, or -1 for a bad line.
int irq_stats_irq_time(int line, UW* ms);
int irq_stats_irq_time_snap(int line, UW* ms);
// Entries of line n (0 for a bad line).
UW irq_stats_irq_count(int line);
UW irq_stats_irq_count_snap(int line);
// The scales computed from the peripheral clock.
void irq_stats_scales(UW* int_scale, double* float_scale);
