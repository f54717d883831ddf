// Start functions of subsystems that are not in this firmware yet, and the
// few file-API and ROM-file calls that the system services need. Each prints
// one line and records that it ran; each subsystem replaces its own entry.
#pragma once

#include <cstdint>

// What main_task and the services started (tests read it after a run).
enum pending_start : unsigned {
  PENDING_PERIPHERAL_INIT,
  PENDING_USB_START,
  PENDING_AUDIO_TASKS_INIT,
  PENDING_IAV_INIT,
  PENDING_HCM_INIT,
  PENDING_EVHOOK_INIT,
  PENDING_COUNT
};

// Times the start function ran since the last reset of the record.
unsigned pending_calls(enum pending_start which);
// Order in which they ran: fills up to max entries, answers the count.
unsigned pending_order(enum pending_start* out, unsigned max);
const char* pending_name(enum pending_start which);
void pending_reset(void);
// Arguments of the last iav_init call.
void pending_iav_args(std::uint32_t* base, std::uint32_t* size, std::uint32_t* pool);

// Subsystem starts called by main_task (and evhook_init by hmi_create_queue).
void peripheral_init(void);
int usb_start(void);
int audio_tasks_init(void);
int iav_init(std::uint32_t dsp_base, std::uint32_t dsp_size, std::uint32_t pool_size);
int hcm_init(void);
void evhook_init(void);
