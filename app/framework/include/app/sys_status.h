// The run-time status record shared by the framework, the application
// services and the applications. RAM only: pref_load clears it, the start-up
// fills it, nothing stores it.
#pragma once

#include "app/pref.h"
#include "kernel/itron.h"

// Bits of a card slot state byte.
#define APP_CARD_IN_USE 0x01u
#define APP_CARD_PRESENT 0x02u
#define APP_CARD_WRITE_TESTED 0x04u
// The slot of each card_slot_state and card_slot_deferred byte.
inline constexpr UB APP_CARD_SLOT_ORDER[8] = {0, 2, 3, 4, 11, 8, 9, 10};

typedef struct sys_status_rec {
  pref_record_t* pref;
  UB vout_mode_req;
  UB fast_core;
  UB sensor_mode;
  UB sensor_sub_mode;  // second byte of the sensor input (line-in sub-mode)
  UB vout;
  UB play_vout_default;
  UB vout_mode_cur;
  UB out_kind;
  UB out_kind2;
  UB osd_mode;
  UB vout_mode_forced;
  UB player_state;
  UH menu_page;
  UH thumb_play_type;
  UB thumb_state[2];
  UB card_act;
  UB card_attr;
  UB card_format;
  // One byte per card slot in the order 0 (A), 2, 3, 4, 11, 8, 9, 10
  // (APP_CARD_SLOT_ORDER); bits APP_CARD_IN_USE, APP_CARD_PRESENT,
  // APP_CARD_WRITE_TESTED.
  UB card_slot_state[8];
  UB fw_file_drive;
  UB tv_type_cur;
  UB stream_scan_class;
  UW stream_frame_rate;
  UW stream_width;
  UW stream_height;
  UB dbg_restart_toggle;
  UB fw_update_pending;
  UB mv_recover_pending;
  // The movie recovery: it ran without asking (auto); the follow-up bytes
  // after the first (mv_recover_followup) that make the recorder record
  // afterwards; it started; it was skipped by a leave request.
  UB mv_recover_auto;
  UB mv_recover_followup2;
  UB mv_recover_started;
  UB mv_recover_skipped;
  UB first_preview_request;
  UB pending_plug;  // plug kept while it could not be handled: 1, 2, 3
  UB usb_connect;
  UB usb_status;
  UB power_off_pending;
  UB audio_codec_kind;
  UB usb_disconnect_repost;
  UW hdmi_caps;
  UB hdmi_kind;
  UB card_slot_deferred[8];  // 1: the insertion waited; bytes as card_slot_state
  UB pending_app;
  UB vout_change_pending;
  // VIO: 1 when chosen at boot; bits of the confirmed pages (0x0f both at
  // boot); its current page 1 or 2; a line-in start forced; the sensor kind;
  // the line-input kind (0 sensor, 1 YUV, 3 composite); the output requests
  // HDMI, TV component, TV composite, LCD.
  UB vio_boot_choice;
  UB vio_confirmed;
  UH vio_page;
  UB linein_force_start;
  UW sensor_kind;
  UB linein_kind;
  UB vout_request[4];
  UB mres_pending;
  UB file_system;
  UB audio_dev_open;
  UB ae_metering_flag;
  UW mres_check;
  UW mres_check_linein;
  UW photo_size_index;
  UW disp_variant;
  UB rec_bitrate;
  UH img_8a2_value;
  UB hdmi_plugin_flag;
  UB cp_plugin_flag;
  UB cs_plugin_flag;
  UB lcd_plugin_flag;
  UB aux_plugin_flag;
  UB avin_plugin_flag;
  UB ext_plugin_flag;
  UB ext_plugin_kind;
  UB cavlc_mode;
  UB rec_state;
  UW thumb_app_id;
  UH preview_width;
  UH preview_height;
  UB card_small_cluster;
  UB vout_saved;
  UB format_pending;
  UB gop_custom;
  UW last_user_msg;
  UW pending_msg;
  UB lcd_brightness_cur[3];
  UB stream_app_id;
  UB stamp_logo;
  UB stamp_debug_msg;
  UB card_ready_state;
  UB shutter_profiling;
  UW card_event_pending;
  UB sd_layout;
  UB webcam_mode;
  // Digital zoom: zooming was started, the keys are locked, the image
  // control saw the zoom settle; the highest zoom step.
  UB dzoom_active;
  UB dzoom_lock;
  UB dzoom_settled;
  UH dzoom_max_step;
  // 1 while an event recording waits for its end (motion keeps reporting
  // stills then).
  UB event_wait;
  UB vout_pref_flags[3];
  UB preview_mode;
  UW rec_time_left;
  UB jack10_flag;
  UB lcd_backlight_hold;
  UB lcd_backlight;
  UB sensor_jack;
  UW writable_space;
  UB overwritable_need_to_update;
  UB is_av_in_not_key_board;
  UB rotate_state;
  UB gsensor_rotated;
  UB dc_watch_armed;
  UB bootup_2_rec_request;
  UB is_slide_record_button_on;
  UB pure_dc_in_jack;
  UB indicator_cur;
  UB indicator_saved;
  UB pre_record_restart;
  UB dac_mute;
  UW status_msg_id;
  UB status_blink_mode;
  UB card_error;
  UB line_control_jack;
  UB jack18_flag;
  UB frame_rate_code;
  UW rec_frames;
  UB popup_ctx;
  UB password_state;
  // 1 after a matching password, 0 after a mismatch; while the byte after it
  // is not 0 the popup's skip key goes through without a password.
  UB password_verified;
  UB password_skip;
  UB pref_dirty;
  UB saved_pre_record;
  UW usb_host_skip;
  UB night_scene_on;
  UB bg_sound_restart;
  UB ext2_plugin_flag;
  UB rec_save_state;
  UH auto_off_count;
  H lcd_off_countdown;
  UB emergency_mode_change;
  UW locked_files_number;
  UB locked_limit_msg_sent;
  UH too_many_files_resume_name[64];
  UB too_many_files_resume_valid;
  UB first_unlocked_noted;
  UB msc_alt_mode;
  UB audio_route_pending;
  UB car_mode_off;
  UW total_recording_times;
  UB gps_speed_ok;
  UB gps_speed_osd;
  UB gsensor_osd;
  UB file_copied;
  UB card_event_skip;
  UB slot3_card;
  UB gps_pos_hidden;
  UB display_power_state;
  UB card_notified;
  UB lock_result;
  UB lock_pending_clear;
  B osd_hide_countdown;
  UB gps_time_synced;
  UW dmf_video_last_protect_index;
  UB ev_osd_hold;
  UB night_detected;
  UB wb_override;
  UB sensor_flip_applied;
  UB lcd_flip_applied;
  UB usb_as_dc_in;
  UB adc_mute;
  UB ae_alt_table;
  UB wait_osd_on;
  UB overwrite_check_on;
  UB card_aux_ready;  // cleared when the camera is left without a drive
  UB enc_check_request;  // 1: the card check also checks the encode buffers
  // ---- the recorder applications
  UB event_kind;        // 0 none, 1 key or car power, 2 event in preview, 3 motion, 4 event while recording
  UB split_extension;   // seconds the running clip is lengthened for an event
  UH recorded_seconds;  // seconds of the running clip (from the frame counts)
  UB previous_clip;     // 1: the run has a clip before the running one
  UB force_record;      // 1: the recording was forced by car power
  UB auto_record;       // 1: the recording was started by the car-power rule
  UB event_lock;        // 1 while an event recording's wait runs
  UB video_after_sound; // record video when the preview returns
  UB sound_after_video; // record background sound when the preview returns
  UB pre_record_seconds;
  UB smile_shutter;
  UB time_lapse_on;
  UB lcd_off_counter;
  UB rotation_pending;  // 1: a rotation waits; the record key refuses
  UB boot_rec_pre;      // boot-to-record requests: pre-record, line control
  UB boot_rec_line;
  UB card_slot_refresh; // 1: the next 0x40060000 re-selects the card root and records
  UB zoom_allowed;
  UB led_on;
  UB preview_shown;
  UB mv_recover_followup;
  UB car_power;         // 1: powered by the car: a car-power record key is not stopped
  UB edit_action;       // the edit play bar's action: 0 crop, 1 partial delete, 2 divide, 3 merge, 0xff none
  UB player_active;     // 1 while a video player application runs
  UB protect_changed;   // 1: a browser changed a read-only mark
  UB start_paused;      // 1: the player opens its file paused
  UH play_width;        // the playing file's picture, as its layout was chosen
  UH play_height;
  UB play_scan;
  UB play_rate;
  UB preview_format_request;  // 1: the next preview formats the SD card (D:)
} sys_status_t;

extern sys_status_t sys_status;
