// The thumbnail page the browsers share: the file lists and their records,
// the page of six frames and its arithmetic, the thumbnail decode, the
// frames, protect icons and marks, the selection by row, file and tab, the
// open of the selected file in its player and the protect toggle; the
// browser's popup options, blink handlers and plug events.
#pragma once

#include "app/app.h"
#include "app/popup.h"
#include "kernel/itron.h"

#define THUMB_LISTS 7
#define THUMB_SLOTS 6
#define THUMB_NAME_UNITS 64  // 128 bytes

// List types (the 16-bit `sys_status.thumb_play_type`).
#define THUMB_LIST_PLAYLIST 0
#define THUMB_LIST_SOUND 1
#define THUMB_LIST_PHOTO 2
#define THUMB_LIST_MOVIE 3
#define THUMB_LIST_AUDIO 4
#define THUMB_LIST_MIXED 5
#define THUMB_LIST_TEXT_PLAYLIST 6
#define THUMB_LIST_NONE 0xffu

// Page objects.
#define THUMB_OBJ_FRAME 93u
#define THUMB_OBJ_MARK 99u
#define THUMB_OBJ_PROTECT 123u
#define THUMB_OBJ_TAB 88u
#define THUMB_OBJ_LABEL 107u
#define THUMB_OBJ_INFO 108u
#define THUMB_OBJ_MESSAGE 79u

// Frame colours (each paired with 0xff).
#define THUMB_COLOUR_SELECTED 0x49u
#define THUMB_COLOUR_OTHER 7u
#define THUMB_COLOUR_BACK 2u
#define THUMB_COLOUR_EMPTY 0xffu

typedef struct thumb_list {
  UW type;
  UW bitmaps[3];  // idle, page, focus
  UW tab_object;
  UB present;
  UB tab_focus;
  UB changed;
  UB vrtype;
  INT count, prev_count;
  INT selected;
  INT first, last, entries, pages, page;
  INT first_frame, last_frame, focus, prev_focus;
  char16_t names[THUMB_SLOTS][THUMB_NAME_UNITS];
  UW item_index[THUMB_SLOTS];
  UW dmf_index[THUMB_SLOTS];
} thumb_list_t;

// Remaining and total deletes of a running delete, and the message line's
// blink count.
typedef struct thumb_delete_counter {
  INT remaining;
  INT blink;
  INT total;
} thumb_delete_counter_t;

extern thumb_list_t thumb_lists[THUMB_LISTS];
extern thumb_delete_counter_t thumb_delete_counter;
extern UW thumb_delete_finished;

// Application 27's private state word (its record's attr).
#define THM_ST_DELETE_ALL 0x001u
#define THM_ST_DELETE_ONE 0x002u
#define THM_ST_DELETING 0x004u
#define THM_ST_FAILURE 0x008u
#define THM_ST_PROTECT 0x010u
#define THM_ST_PASSWORD 0x020u
#define THM_ST_IDLE 0x040u
#define THM_ST_COPY 0x080u
#define THM_ST_OPERATION 0x100u

extern app_info_t thumb_movie_app;  // 27

INT thm_on_message(UW msg);
INT thm_start(void);
INT thm_stop(void);

// Popups of application 27 (titles changed by their callers).
extern popup_t thm_popup_delete_one, thm_popup_delete_all, thm_popup_failure, thm_popup_protect, thm_popup_copy,
    thm_popup_copy_failure, thm_popup_copy_refused, thm_popup_operation;
extern popup_busy_t thm_popup_busy;

// The current list's record (the list type repaired into 0-6).
thumb_list_t& thumb_cur(void);

INT thumb_list_refresh(UW list);
INT thumb_assign_tabs(void);
INT thumb_lists_enable_default(void);
INT thumb_list_open(UW list);
INT thumb_page_compute(void);
INT thumb_fill_page(void);
INT thumb_fill_page_backward(void);
INT thumb_next_page(void);
INT thumb_prev_page(void);
INT thumb_decode_page(void);
INT thumb_draw_page(void);
INT thumb_select_current(void);
INT thumb_show_list_label(UW list);
INT thumb_focus_recolour(void);
INT thumb_show_protect_icon(UW slot, UW mask);
INT thumb_next_row(void);
INT thumb_prev_row(void);
INT thumb_prev_file(void);
INT thumb_next_file(void);
INT thumb_open_player(void);
INT thumb_toggle_protect(UW mask);

// Popup options of application 27.
INT thm_op_copy(void);
INT thm_op_delete(void);
INT thm_delete_one_all(void);
INT thm_delete_one_yes(void);
INT thm_delete_one_no(void);
INT thm_delete_all_yes(void);
INT thm_delete_all_no(void);
INT thm_failure_ok(void);
INT thm_protect_ok(void);
INT thm_protect_no(void);
INT thm_copy_yes(void);
INT thm_copy_no(void);

// Application timer 2 handlers (1 a tick, 2 the removal).
INT thm_msg_blink_tick(INT event);
INT thm_refresh_blink_tick(INT event);
INT thm_plug_event(UW msg);

// True when a card is usable (card_act and the card format both above 0).
bool thumb_card_usable(void);
