// The application table: one record per application id, the running chain
// from the root through the child links, switching and deferred requests.
#pragma once

#include "kernel/itron.h"

#define APP_SLOTS 64u

#define APP_FLAG_BUSY 0x01u
#define APP_FLAG_STARTED 0x04u
#define APP_FLAG_COVERING 0x08u
#define APP_FLAG_FILE_OP 0x40u
#define APP_FLAG_BUSY2 0x80u
#define APP_FLAG_READY 0x100u

#define APP_ID_ROOT 0u
#define APP_ID_FORMAT 11u
#define APP_ID_POWER_OFF 13u
#define APP_ID_FW_UPDATE 14u
#define APP_ID_MV_RECOVER 15u
#define APP_ID_USB_IMAGE 36u
#define APP_ID_MSC 37u
#define APP_ID_USB_MODE1 39u
#define APP_ID_WEBCAM 44u
#define APP_ID_USB_MODE4 64u

typedef struct app_info {
  UW id;
  UW tier;
  UW parent;
  UW previous;
  UW child;
  UW flags;
  UW attr;
  INT (*on_message)(UW msg);
  INT (*request)(UW app_id);
  INT (*start)(void);
  INT (*stop)(void);
} app_info_t;

extern app_info_t* app_table[APP_SLOTS];
extern UW app_cur_id;
extern UW app_next_id;
extern app_info_t app_root;

// The record of an id; nullptr for an id of 64 or more or an empty slot.
app_info_t* app_lookup(UW id);

INT app_switch_to(UW new_id);
INT app_request(UW new_id);
UW app_find_busy1(void);
UW app_find_busy80(void);
INT app_is_idle(void);
INT app_handle_pending_requests(void);
INT app_run_pending_jobs(void);
// The USB-host reaction: the USB application by pref.usb_mode.
void app_usb_connect_select_app(void);
INT app_check_vout_available(void);
void app_log_time(const char* text);
INT app_start_hook_noop(void);
// An empty board hook named by its caller (start-up, audio set-up, power-down).
INT app_void_hook(const char* name);
// A block of the middleware's memory pool through its system commands
// (0xb0000011, 0xb0000012): nullptr when the pool has none; the free clears
// the caller's pointer and takes nullptr.
void* app_pool_get(UW size);
void app_pool_free(void** block);
