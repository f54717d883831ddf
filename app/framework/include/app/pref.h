// The preference record: every user setting and the few values that must
// survive a power cycle, stored as object 0 of object store 0. The record is
// a byte image with fields at fixed offsets (little-endian, many unaligned,
// the label's characters high byte first); it is read and written only
// through the field descriptors below, never as a host struct.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define PREF_SIZE 512u
#define PREF_NVD_INSTANCE 0
#define PREF_NVD_OBJECT 0

typedef struct pref_record {
  UB b[PREF_SIZE];
} pref_record_t;
static_assert(sizeof(pref_record_t) == PREF_SIZE, "the stored record is 512 bytes");

enum pref_kind : UB { PREF_U, PREF_S, PREF_TEXT, PREF_BE };

// A field: offset, width of one element, element count, kind.
struct pref_field {
  UH off;
  UB width;
  UB count;
  pref_kind kind;
};

namespace pref_f {
  inline constexpr pref_field version{0, 2, 1, PREF_U};
  inline constexpr pref_field video_system{2, 1, 1, PREF_U};
  inline constexpr pref_field dsc_type{3, 1, 1, PREF_U};
  inline constexpr pref_field language{4, 1, 1, PREF_U};
  inline constexpr pref_field mode{5, 1, 1, PREF_U};
  inline constexpr pref_field boot_clear_flag2{6, 1, 1, PREF_U};
  inline constexpr pref_field fs_option{9, 1, 1, PREF_U};
  inline constexpr pref_field tv_type{10, 1, 1, PREF_U};
  inline constexpr pref_field sound_rec_with_preview{11, 1, 1, PREF_U};
  inline constexpr pref_field mres{12, 4, 1, PREF_U};
  inline constexpr pref_field pre_record{16, 1, 1, PREF_U};
  inline constexpr pref_field time_lapse{17, 1, 1, PREF_U};
  inline constexpr pref_field dual_stream{18, 1, 1, PREF_U};
  inline constexpr pref_field rc_manual{19, 1, 1, PREF_U};
  inline constexpr pref_field video_quality{20, 1, 1, PREF_U};
  inline constexpr pref_field rc_mode{21, 1, 1, PREF_U};
  inline constexpr pref_field rc_bitrate_100k{22, 2, 1, PREF_U};
  inline constexpr pref_field rc_params{24, 1, 5, PREF_U};
  inline constexpr pref_field gop_mode{29, 1, 1, PREF_U};
  inline constexpr pref_field gop_values{30, 1, 3, PREF_U};
  inline constexpr pref_field loop_filter_tuning{33, 1, 3, PREF_U};
  inline constexpr pref_field mctf_tuning{36, 1, 18, PREF_U};
  inline constexpr pref_field max_file_size_class{54, 1, 1, PREF_U};
  inline constexpr pref_field img_mode_opt{55, 1, 1, PREF_U};
  inline constexpr pref_field flicker{59, 1, 1, PREF_U};
  inline constexpr pref_field custom_wb_gains{60, 2, 3, PREF_S};
  inline constexpr pref_field scene{66, 1, 1, PREF_U};
  inline constexpr pref_field white_balance{67, 1, 1, PREF_U};
  inline constexpr pref_field effect{68, 1, 1, PREF_U};
  inline constexpr pref_field contrast{69, 1, 1, PREF_U};
  inline constexpr pref_field sharpness{70, 1, 1, PREF_U};
  inline constexpr pref_field meter_mode{71, 1, 1, PREF_U};
  inline constexpr pref_field iso{72, 1, 1, PREF_U};
  inline constexpr pref_field bracketing{73, 1, 1, PREF_U};
  inline constexpr pref_field face_detect{74, 1, 1, PREF_U};  // 2 = smile shutter
  inline constexpr pref_field eis_mode{75, 1, 1, PREF_U};
  inline constexpr pref_field volume{76, 1, 1, PREF_U};
  inline constexpr pref_field file_system{77, 1, 1, PREF_U};
  inline constexpr pref_field usb_mode{78, 1, 1, PREF_U};
  inline constexpr pref_field photo_quality{79, 1, 1, PREF_U};
  inline constexpr pref_field photo_size{80, 4, 1, PREF_U};
  inline constexpr pref_field continuous{84, 1, 1, PREF_U};
  inline constexpr pref_field auto_off{85, 2, 1, PREF_U};
  inline constexpr pref_field auto_off_none{87, 1, 1, PREF_U};
  inline constexpr pref_field dc_power{88, 2, 1, PREF_U};
  inline constexpr pref_field battery_level{90, 2, 1, PREF_U};
  inline constexpr pref_field play_repeat{92, 1, 1, PREF_U};  // 0 one file, 1 all once, 2 one file, 3 all
  inline constexpr pref_field flash_light{93, 1, 1, PREF_U};
  inline constexpr pref_field gps_osd{94, 1, 1, PREF_U};
  inline constexpr pref_field rotation{95, 1, 1, PREF_U};
  inline constexpr pref_field lcd_brightness{96, 1, 1, PREF_U};
  inline constexpr pref_field lcd_level_2{97, 1, 1, PREF_U};
  inline constexpr pref_field lcd_level_3{98, 1, 1, PREF_U};
  inline constexpr pref_field dmf_cfg_flag{99, 1, 1, PREF_U};
  inline constexpr pref_field stamp{100, 1, 1, PREF_U};
  inline constexpr pref_field digital_zoom{101, 1, 1, PREF_U};
  inline constexpr pref_field ae_bias{102, 2, 1, PREF_S};
  inline constexpr pref_field dmf_video_last_index{104, 4, 1, PREF_U};
  inline constexpr pref_field dmf_photo_last_index{108, 4, 1, PREF_U};
  inline constexpr pref_field dmf_sound_last_index{112, 4, 1, PREF_U};
  inline constexpr pref_field default_reset{116, 4, 1, PREF_U};
  inline constexpr pref_field sound_rec_format{120, 1, 1, PREF_U};
  inline constexpr pref_field sound_rec_rate{121, 1, 1, PREF_U};
  // How a movie's AAC sound is coded: 0 AAC-LC, 1 HE-AAC, 2 HE-AAC v2 (a
  // byte the record kept unused at 0, so older records stay AAC-LC).
  inline constexpr pref_field movie_aac{122, 1, 1, PREF_U};
  inline constexpr pref_field mode_by_menu{123, 1, 1, PREF_U};
  inline constexpr pref_field photo_remaining{124, 4, 1, PREF_U};
  inline constexpr pref_field photo_by_space{128, 4, 1, PREF_U};
  inline constexpr pref_field photo_size_k{132, 2, 1, PREF_U};
  inline constexpr pref_field usb_all_folders{134, 1, 1, PREF_U};
  inline constexpr pref_field mres_alt{136, 4, 1, PREF_U};
  inline constexpr pref_field beep{140, 1, 1, PREF_U};
  inline constexpr pref_field self_timer{141, 1, 1, PREF_U};
  inline constexpr pref_field audio_out_level{143, 1, 1, PREF_U};
  inline constexpr pref_field mic_volume{144, 1, 1, PREF_U};
  inline constexpr pref_field motion_detect{145, 1, 1, PREF_U};
  inline constexpr pref_field rec_overwrite{146, 1, 1, PREF_U};
  inline constexpr pref_field led_setting_5{147, 1, 1, PREF_U};
  inline constexpr pref_field split_time{148, 1, 1, PREF_U};
  inline constexpr pref_field rotation_lock{149, 1, 1, PREF_U};
  inline constexpr pref_field lcd_off{150, 1, 1, PREF_U};
  inline constexpr pref_field skip_power_key{152, 1, 1, PREF_U};
  inline constexpr pref_field user_id{153, 1, 8, PREF_TEXT};
  inline constexpr pref_field rec_trigger_mode{162, 1, 1, PREF_U};
  inline constexpr pref_field id_text{163, 1, 16, PREF_TEXT};
  inline constexpr pref_field led_setting_7{180, 1, 1, PREF_U};
  inline constexpr pref_field car_mode{181, 1, 1, PREF_U};
  inline constexpr pref_field delete_password{182, 1, 1, PREF_U};  // 1: a delete in the browser asks the password
  inline constexpr pref_field start_logo{183, 1, 1, PREF_U};
  inline constexpr pref_field gsensor_rec{184, 1, 1, PREF_U};
  inline constexpr pref_field kept_word{185, 4, 1, PREF_U};
  inline constexpr pref_field time_zone{189, 1, 1, PREF_U};
  inline constexpr pref_field night_auto_scene{190, 1, 1, PREF_U};
  inline constexpr pref_field night_ae_level{191, 1, 1, PREF_U};
  inline constexpr pref_field playback_key_enable{192, 1, 1, PREF_U};
  inline constexpr pref_field calibration_flag{193, 1, 1, PREF_U};
  inline constexpr pref_field alt_mode_table{197, 1, 1, PREF_U};
  inline constexpr pref_field auto_record{198, 1, 1, PREF_U};
  inline constexpr pref_field protect_mark_g{199, 1, 1, PREF_U};
  inline constexpr pref_field img_option_a{200, 1, 1, PREF_U};
  inline constexpr pref_field img_option_b{201, 1, 1, PREF_U};
  inline constexpr pref_field av_in_auto_rec{202, 1, 1, PREF_U};
  inline constexpr pref_field gsensor_level{204, 1, 1, PREF_U};
  inline constexpr pref_field gsensor_rotate_off{205, 1, 1, PREF_U};
  inline constexpr pref_field mic_mute_saved{206, 1, 1, PREF_U};
  inline constexpr pref_field split_select{207, 1, 1, PREF_U};
  inline constexpr pref_field freeze_rec_time{208, 1, 1, PREF_U};
  inline constexpr pref_field no_reset_timer_by_button{209, 1, 1, PREF_U};
  inline constexpr pref_field auto_off_warning{210, 1, 1, PREF_U};
  inline constexpr pref_field locked_files_limit{212, 1, 1, PREF_U};
  inline constexpr pref_field wait_time{213, 1, 1, PREF_U};
  inline constexpr pref_field force_rec_off_action{214, 1, 1, PREF_U};
  inline constexpr pref_field card_password{215, 1, 1, PREF_U};  // 1: the PC gets the card after the password
  inline constexpr pref_field device_password{216, 1, 8, PREF_TEXT};
  inline constexpr pref_field player_copy{224, 1, 1, PREF_U};
  inline constexpr pref_field force_rec_ticks{225, 1, 1, PREF_U};
  inline constexpr pref_field quick_record{226, 1, 1, PREF_U};
  inline constexpr pref_field osd_auto_hide{227, 1, 1, PREF_U};
  inline constexpr pref_field rec_led{228, 1, 1, PREF_U};
  inline constexpr pref_field interval_time_cap{229, 1, 1, PREF_U};
  inline constexpr pref_field osd_auto_hide_off{230, 1, 1, PREF_U};
  inline constexpr pref_field night_keep_scene{231, 1, 1, PREF_U};
  inline constexpr pref_field capture_scene{232, 1, 1, PREF_U};
  inline constexpr pref_field text_264{264, 1, 16, PREF_TEXT};
  inline constexpr pref_field text_280{280, 1, 16, PREF_TEXT};
  inline constexpr pref_field text_296{296, 1, 16, PREF_TEXT};
  inline constexpr pref_field label{312, 2, 16, PREF_BE};
  inline constexpr pref_field text_344{344, 1, 96, PREF_TEXT};
  inline constexpr pref_field dmf_internal_last_index{440, 4, 1, PREF_U};
  inline constexpr pref_field storage_select{444, 1, 1, PREF_U};
  inline constexpr pref_field gps_power{445, 1, 1, PREF_U};
  inline constexpr pref_field gps_signal_osd{446, 1, 1, PREF_U};
  inline constexpr pref_field string_logo{447, 1, 1, PREF_U};
  inline constexpr pref_field stamp_speed_off_limit{448, 1, 1, PREF_U};
  inline constexpr pref_field dummy_logo_disable{449, 1, 1, PREF_U};
  inline constexpr pref_field car_alert_flags{450, 1, 1, PREF_U};
  inline constexpr pref_field wdr_on{451, 1, 1, PREF_U};
}  // namespace pref_f

// The record in effect (sys_status.pref points to it after pref_load).
extern pref_record_t pref;

// Element i of a numeric field (sign-extended for signed ones); of the
// label, character i.
W pref_get(const pref_record_t* r, pref_field f, unsigned i = 0);
void pref_set(pref_record_t* r, pref_field f, W v, unsigned i = 0);
// The bytes of a text field (not necessarily 0-terminated: the field is full
// when its text is as long as it).
inline UB* pref_bytes(pref_record_t* r, pref_field f) { return r->b + f.off; }
inline const UB* pref_bytes(const pref_record_t* r, pref_field f) { return r->b + f.off; }
// Shorthands for the record in effect.
inline W pref_get(pref_field f, unsigned i = 0) { return pref_get(&pref, f, i); }
inline void pref_set(pref_field f, W v, unsigned i = 0) { pref_set(&pref, f, v, i); }

// The build's record version: the four digits after the "R" of the release
// code as BCD.
UH pref_version_of(const char* release_code);
// The built-in default record (with its built-in version 0x0203).
void pref_default_image(pref_record_t* out);

INT pref_load(void);
INT pref_save(void);
