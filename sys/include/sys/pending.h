// Start functions of subsystems that are not in this firmware yet, and the
// few file-API and ROM-file calls that the system services need. Each prints
// one line and records that it ran; each subsystem replaces its own entry.
#pragma once

#include <cstdint>

// What main_task and the services started (tests read it after a run).
enum pending_start : unsigned {
  PENDING_EVHOOK_INIT,
  PENDING_COUNT
};

// Times the start function ran since the last reset of the record.
unsigned pending_calls(enum pending_start which);
// Order in which they ran: fills up to max entries, answers the count.
unsigned pending_order(enum pending_start* out, unsigned max);
const char* pending_name(enum pending_start which);
void pending_reset(void);

// Placeholders of functions of later subsystems (sys/src/pending_*.cpp)
// note each call here: its name and two arguments.
void pending_note(const char* name, std::intptr_t a = 0, std::intptr_t b = 0);
// Calls of that name noted since the last reset.
unsigned pending_count(const char* name);
// Names noted since the last reset, in order: fills up to max, answers the count.
unsigned pending_journal(const char** out, unsigned max);
// Arguments of the latest call of that name: 0, or -1 when there was none.
int pending_last_args(const char* name, std::intptr_t* a, std::intptr_t* b);

// Subsystem starts called by hmi_create_queue.
void evhook_init(void);
