// The settings menu: the menu application (3) with its two tabs, the media
// page and the setup page, the page applications it opens (5, 6, 7, 9, 12),
// the menu items of both pages, and the desktop's setup items. Items only
// read and write the preference record and call the services that make a
// setting take effect; the menu draws them.
#pragma once

#include "app/app.h"
#include "app/pref.h"
#include "gui/widgets.h"
#include "kernel/itron.h"

// ---------------------------------------------------------------- menu items

typedef struct menu_item {
  UW rule;     // media page: confirmation rule 0-4; setup page: action kind 0-7
  UW icon[3];  // bitmap ids (the first is shown by the page applications)
  UW title;    // string id
  UW min;      // smallest index
  UW count;    // one past the largest index
  UW cur;      // committed index
  UW shown;    // index shown and being edited
  UW row;      // last shown index while editing; the page applications' highlighted row
  UW greyed;   // 1: skipped by the cursor, drawn greyed
  UW (*init)(void);
  UW (*get)(UW index);  // string id of an index
  INT (*set)(struct menu_item* item, UW index);
  UW (*step)(UW dir);  // 1 down, 0 up
} menu_item_t;

#define MENU_PAGE_SLOTS 25u
#define MENU_ROWS 5u

typedef struct menu_page {
  UW bit;  // 1 media page, 2 setup page
  UW tab_bitmap, tab_bitmap_sel;
  UW enabled;
  UW prepared;
  UW tab_obj;
  UW count;
  UW cursor;
  UW row;
  INT (*init)(struct menu_page* page);
  INT (*confirm)(struct menu_page* page, UW cursor);
  INT (*leave)(struct menu_page* page);
  menu_item_t* items[MENU_PAGE_SLOTS];
} menu_page_t;

typedef struct menu_state {
  UB saved_osd_mode;
  UB list_active;
  UW focus;  // 0 tab bar, 1 item list
  UW screen;
  UW pos, total;
  menu_page_t* page;
  menu_item_t* item;
  UW list_mask;
  UW clock_min, clock_hour, clock_mday;  // the minute last drawn
} menu_state_t;

// The two tabs, indexed by sys_status.menu_page.
extern menu_page_t menu_pages[2];
extern menu_state_t menu_state;

// Popup-word bits of the menu application.
#define MENU_POPUP_EDITING 0x40u
#define MENU_POPUP_NOTICE 0x80u
#define MENU_POPUP_REBOOT 0x800u
#define MENU_FLAG_LIST 0x40u

// The menu's popup word (the application record has none of its own).
extern UW menu_popup_word;

extern app_info_t app_menu;        // 3
extern app_info_t app_value_list;  // 5
extern app_info_t app_value_bar;   // 6
extern app_info_t app_date_page;   // 7
extern app_info_t app_tuning_page;   // 8
extern app_info_t app_ae_bias_page;  // 9
extern app_info_t app_lcd_page;      // 10
extern app_info_t app_reset_page;  // 12

INT menu_app_on_message(UW msg);
INT menu_app_start(void);
INT menu_app_stop(void);
// Redraws the screen of the current page (the language changed, the clock
// ticked).
void menu_redraw(void);
// The notice popup with a title (130 "SYSTEM IS BUSY." and the like).
void menu_notice_open(UW title);
// The clock handler of the setup page (application timer 1).
INT menu_clock_tick(INT event);

// The number text drawn for an item (STAMP SPEED OFF, VOLUME and GSENSOR
// SENSITIVITY above 0), else false.
bool menu_item_numeric(const menu_item_t* it, UW index);

// ---------------------------------------------------------------- media page

// The items in page order (EDIT and PROTECT after the 23).
extern menu_item_t media_resolution, media_rec_scene, media_quality, media_anti_glare, media_split_mode,
    media_record_loop, media_video_rotation, media_photo_size, media_capture_scene, media_self_capture,
    media_interval_cap, media_continue_cap, media_white_balance, media_digital_effect, media_ae_iso, media_ae_bias,
    media_contrast, media_sharpness, media_motion_detect, media_gsensor, media_gps_switch, media_time_zone,
    media_stamp_speed_off, media_edit, media_protect;

// The loop-recording space services' check of a suggested loop length
// (minutes): 1 accepted.
INT menu_loop_length_check(INT minutes);

// ---------------------------------------------------------------- setup page

extern menu_item_t sys_tv_type, sys_time_date, sys_format, sys_default_setting, sys_time_stamp, sys_power_off,
    sys_lcd_off, sys_language, sys_firmware, sys_car_mode, sys_volume, sys_microphone, sys_wdr, sys_flicker,
    sys_quick_record, sys_laser, sys_gps_osd;
// The car recorder's items (app/services).
extern menu_item_t car_rec_led, car_storage_select, car_id, car_driver_fatigue, car_lamp_open;

// The GPS OSD item's set (the car recorder's).
INT car_gps_osd_set(menu_item_t* item, UW index);
INT app_nocard_msg_tick(INT event);
// The date text of TIME AND DATE (string 113) from the clock.
void sys_time_date_text(void);
// The version text of FIRMWARE and LANGUAGE (string 651).
void sys_firmware_text(void);
void sys_language_version_text(void);

// ---------------------------------------------------------------- setup items

#define SETUP_ITEM_COUNT 37u
typedef ui_menu_item_t setup_item_t;
typedef ui_list_entry_t setup_sel_t;

// The desktop's items in table order.
extern setup_item_t setup_items[SETUP_ITEM_COUNT];
extern W setup_blink_count;
extern W setup_res_cache;

INT setup_get_resolution_list(W* out);
INT setup_get_photo_size_list(W* out);
INT setup_split_mix_resolution(UW menu_value, UB* family, UW* res_id);
INT setup_format_yes(void);
INT setup_format_no(void);
// FORMAT's question over the desktop (its popup word bit 0x01).
struct popup;
struct popup* setup_format_popup(void);
extern UW setup_desktop_popup;
// The settings' password popup (kind 5, title 678 "PASSWORD:"), opened by
// the thumbnail browser (its state-word bit 0x20) or the desktop (popup
// word bit 0x02); its option is the password-accepted handler.
struct popup* setup_password_popup(void);
INT setup_password_open(void);
INT setup_password_ok(void);
INT setup_card_msg_blink(INT event);

// ---------------------------------------------------------------- shared

// Writes an 8-bit text into a string slot of the current language.
void menu_put_string(UW string_id, const char* text);
// The day count of a month (1-12) of a year.
int menu_month_days(int month, int year);
// The years the date page offers: the clock holds nothing past 2038-01-19.
inline constexpr int MENU_YEAR_FIRST = 2013;
inline constexpr int MENU_YEAR_LAST = 2037;

// The settings-file loader of D:\sys\default.ini (the desktop's): 0 when
// applied, -1 without the file.
INT app_load_default_ini(pref_record_t* record);
