// The HMI queue: one kernel data queue of 128 32-bit message codes that the
// Host Control Manager reads, and eight application timers posting
// 0x000A0000 + slot.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define HMI_QUEUE_DEPTH 128
#define HMI_TIMER_SLOTS 8
#define HMSG_TIMER_BASE 0x000A0000u

typedef struct hmi_timer_slot {
  UW in_use;
  ID cyc;
} hmi_timer_slot_t;

typedef struct hmi_queue {
  ID dtq;
  ID sem;             // guards the timer slots
  void* area;         // 512 bytes from pool "HEAP"
  hmi_timer_slot_t timer[HMI_TIMER_SLOTS];
} hmi_queue_t;

extern hmi_queue_t hmi_queue;

void hmi_create_queue(void);
// Forced send from tasks and handlers alike: never waits; the kernel's result.
ER hmi_send_msg(std::uint32_t code);
ER hmi_rcv_msg(std::uint32_t* code);
ER hmi_trcv_msg(std::uint32_t* code, TMO ms);
// 0, or -1 for a slot outside 0..7 or when the timer could not be made.
int hmi_timer_start(int slot, std::uint32_t period_ms);
int hmi_timer_stop(int slot);
