// The Host Control Manager: the task every application runs in, its start-up
// and main message loop, the framework's handling of system messages, and
// the application start-up with the boot application and the mode switch.
#pragma once

#include "kernel/itron.h"

// ---- the manager task and its loop
#define HCM_TASK_PRI 55
#define HCM_STACK_SIZE 0x4000u

INT hcm_init(void);
// Clears the manager's and the card services' records, as the reset code
// clears the uninitialised data area: a task id kept from before the reset
// would name another task (or none) in the restarted kernel.
void app_reset(void);
void hcm_task(VP_INT exinf);
void hcm_main_loop(void);
// The endless message loop alone (the main loop after its start-up).
void hcm_message_loop(void);
// One iteration around a message already taken from the queue: steps after
// the receive (rewrites, activity, dispatch, OSD reset).
void hcm_handle_message(UW msg);
// One iteration with the receive: 0, or the receive's error (nothing is
// dispatched then).
ER hcm_loop_once(void);
// The task's id (0 before hcm_init) and its ready word.
ID hcm_task_id(void);
UW hcm_ready(void);

// While 1 every key command 0xfffe0000..0xfffe0fff becomes 0xfffe9999.
extern UW app_key_block;
// 1 while the hold key locks the keys.
extern UH app_key_hold;

// ---- framework handling of system messages
// Runs the framework's handling when msg is one of its codes (consuming it,
// forwarding it or sending another code to cur); 0 when msg is not one of
// them and goes to the application unchanged.
INT app_sys_msg(UW msg);
INT app_auto_off_tick(INT event);
INT app_auto_off_warn_tick(INT event);
INT app_power_key_tick(INT event);
INT app_rec_key_retry_t2(INT event);
INT app_rec_key_retry_t3(INT event);
INT app_card_reinsert(UW slot);
INT app_usb_detect(void);
// The card-event rank word of the card messages (0 at start).
UW app_card_event_rank(void);
void app_card_event_rank_reset(void);

// ---- application start-up
INT app_start(void);
INT app_sys_init(void);
INT app_boot_power_check(void);
INT app_init(void);
INT app_select_boot_app(void);
// Each output mode's OSD size as set at start (an application that removed
// them gives them back with this).
void app_osd_sizes_restore(void);
// The mode ids kept at start-up: entry index of the sensor list (seven by
// the video system, then 38, 1, 14, 38) and of the line-input list; 0 past
// their ends.
UB app_sensor_mode_id(UW index);
// The sensor mode of the loaded family list that the movie size `mres`
// needs (the resolution table's read-out); 0 outside the catalogue. Every
// choice of the sensor for a size goes through here.
UB app_res_sensor_mode_id(UW mres);
// Fills both lists (and the sensor's mode of each movie size) by the
// video system and the line-input table setting in effect now.
void app_load_mode_tables(void);
UB app_linein_mode_id(UW index);
void app_switch_mode(void);
void app_open_playback(void);
INT app_dmf_apply_config(void);
// Keeps the DMF current ids of the video, photo and sound lists in the
// preference record (its last file indexes).
void app_dmf_save_cur_ids(void);
void app_pref_version_text(char* out);
void app_osd_init_version_strings(void);
// The card manager's callback: posts 0x00010000 | slot << 8 | event.
void app_card_event_cb(INT slot, INT event);
