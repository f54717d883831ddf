// AMP API: the functions the applications call instead of building command
// ids. Each forwards to a class command entry and answers its answer.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/deps.h"
#include "mw/disp_gobj.h"
#include "mw/registry.h"

// ---- AMP_config and set-ups
constexpr int STM_PLAY = 7;
constexpr std::uint32_t STM_VIDEO_PLYR = 0x10000000u;
constexpr std::uint32_t STM_PHOTO_PLYR = 0x20000000u;
constexpr std::uint32_t STM_SOUND_PLYR = 0x40000000u;

int AMP_config(int mode, std::uint32_t flag);
int AMP_plist_setup(int kind, VP_INT a, VP_INT b, VP_INT c, VP_INT e);
int AMP_index_setup(int type);
int AMP_index_cmd_8(void);
int movie_recover(void);
int app_video_unsaved_movie_delete(void);

// ---- playback
// A file's media information (media type 1 video, 2 photo, 3 sound,
// 4 playlist; for a sound file duration_ms holds its sample rate).
typedef struct media_info {
  std::uint32_t media_type;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t duration_ms;
  std::uint8_t orientation;
  double frame_rate;
  std::uint32_t scan;
  std::uint32_t preview_size;
  std::uint8_t fast_scan;
  std::uint8_t cavlc;  // the movie's DSP-decode flag (`cabac`): 0 needs the software CAVLC path
  std::uint16_t mode;  // a movie's 16-bit mode attribute
  std::uint32_t gop;   // M << 24 | N << 16 | IDR interval
  std::uint8_t aspect;
} media_info_t;

// Opens a movie, photo, sound file or text playlist on its player (mode 1
// a movie paused on its first picture, 2 playing at 1x; photos take the
// mode as their open flags): 0 or the video player's answer, -1 when the
// file cannot be opened (nothing sent to the players then).
int AMP_play_open(const char16_t* path, int mode);
// The full-view option (0-2) of the next open into the thumbnail view.
int AMP_play_set_open_option(int option);
// Playback operation (301 play, 303 step, 304 stop, 310/311 forward and
// backward at a speed, 312 pause, 320 jump to ms, 322 jump to an item) on
// every busy player: the video's or the sound's answer, 0 with none busy.
int AMP_play_ctrl(std::uint32_t op, VP_INT param);
// Zoom and pan of the video and photo pictures: the last check's answer.
int AMP_play_zoom(int x, int y, int factor);
// Photo fade to a level over ms ((-1, -1): off), and the photo rotation.
int AMP_play_photo_fade(int level, int ms);
int AMP_play_photo_cmd_432(VP_INT rotation);
// Position of the busy sound or video player in ms (0 with none busy).
int AMP_play_get_cur_time(void);
// The media type of a name: 1 movie, 2 photo, 3 sound, 4 playlist.
int AMP_get_media_type(const char16_t* path);
// Back to power-on (tests).
void amp_play_reset(void);
// 1: the shown frame of the opened movie becomes its thumbnail; 0: the
// paused frame becomes a photo (-1 unless a movie is paused).
int AMP_play_capture_video(int kind);
// 0 with the record filled, or -1 when no format reads the file.
int AMP_get_media_info(const char16_t* path, media_info_t* info);

// Format parameters of the muxers.
int AMP_fmt_set_param_800c(VP_INT v);
int AMP_fmt_set_param_8009(VP_INT a, VP_INT b, VP_INT c);
int AMP_fmt_set_param_800a(VP_INT v);
int AMP_fmt_set_param_801d(VP_INT v);
int AMP_fmt_set_param_8008(VP_INT v);
int AMP_fmt_set_param_802d(VP_INT a, VP_INT b);
int AMP_fmt_set_param_8029(VP_INT a, VP_INT b);
int AMP_fmt_set_param_8001(std::uint16_t a, VP_INT b, VP_INT c, VP_INT d);
int AMP_fmt_set_param_8002(std::uint16_t a, VP_INT b, VP_INT c, VP_INT d);
int AMP_fmt_set_param_8028(std::uint16_t a, VP_INT b, VP_INT c, VP_INT d);
int AMP_fmt_set_param_802c(std::uint16_t a, VP_INT b, VP_INT c, VP_INT d);
int AMP_fmt_set_param_8003(std::uint16_t a);
int AMP_fmt_set_param_8004(std::uint16_t a);
int AMP_fmt_set_param_800d(VP_INT v);
int AMP_fmt_set_ts_private_data(const void* data, std::uint32_t length);
int AMP_fmt_set_param_8015_8017(VP_INT a, VP_INT b);
int AMP_fmt_set_param_8013(VP_INT v);
int AMP_fmt_mux_func(std::uint32_t code, VP_INT p);

// Monitors.
int AMP_mon_cmd_b(VP_INT v);
int AMP_mon_cmd_c(VP_INT a, VP_INT b);

// Playlist wrappers: AMP_plist_cmd_<n> sends 0xbd0000<n>.
#define AMP_PLIST_0(n) int AMP_plist_cmd_##n(void);
#define AMP_PLIST_1(n) int AMP_plist_cmd_##n(VP_INT a);
#define AMP_PLIST_2(n) int AMP_plist_cmd_##n(VP_INT a, VP_INT b);
#define AMP_PLIST_3(n) int AMP_plist_cmd_##n(VP_INT a, VP_INT b, VP_INT c);
#define AMP_PLIST_4(n) int AMP_plist_cmd_##n(VP_INT a, VP_INT b, VP_INT c, VP_INT d);
#define AMP_PLIST_5(n) int AMP_plist_cmd_##n(VP_INT a, VP_INT b, VP_INT c, VP_INT d, VP_INT e);
#define AMP_PLIST_TABLE(Z0, Z1, Z2, Z3, Z4, Z5)                                                               \
  Z0(24) Z0(25) Z0(2e) Z1(12) Z1(13) Z1(14) Z1(15) Z1(16) Z1(17) Z1(18) Z1(1d) Z1(20) Z1(21) Z1(22) Z1(23)   \
  Z1(27) Z2(26) Z2(28) Z2(29) Z2(2a) Z2(2b) Z2(2d) Z2(31) Z2(33) Z2(34) Z3(19) Z3(1a) Z3(1b) Z3(1c) Z3(1e)  \
  Z3(1f) Z3(2c) Z3(35) Z4(30) Z5(2f)
AMP_PLIST_TABLE(AMP_PLIST_0, AMP_PLIST_1, AMP_PLIST_2, AMP_PLIST_3, AMP_PLIST_4, AMP_PLIST_5)

// ---- display
int AMP_disp_cmd_8(VP_INT a, VP_INT b);
int AMP_disp_cmd_09(VP_INT a);
int AMP_disp_enable_layer(VP_INT a);
int AMP_disp_cmd_c(VP_INT a);
int AMP_disp_cmd_d(VP_INT a, VP_INT b);
int AMP_disp_cmd_f(void);
int AMP_disp_cmd_15(VP_INT a);
int AMP_disp_cmd_16(void);
int AMP_disp_hdmi_check(VP_INT a);
int AMP_disp_cmd_18(VP_INT a, VP_INT b);
int AMP_disp_cmd_19(VP_INT a);
int AMP_disp_cmd_25(VP_INT a);
int AMP_disp_set_param_8001(void);
int AMP_disp_get_param_8002(void);
int AMP_disp_vout_config(VP_INT a, VP_INT b, VP_INT c, VP_INT d);
int AMP_disp_cmd_e(VP_INT selector, VP_INT b);
int AMP_disp_cmd_10(VP_INT selector, VP_INT b, VP_INT c);
int AMP_disp_cmd_2a(VP_INT selector);
int AMP_disp_cmd_11_1_0(VP_INT a, VP_INT b, VP_INT c);
int AMP_disp_cmd_11_1_1(VP_INT a, VP_INT b, VP_INT c);
int AMP_disp_cmd_11(VP_INT a, VP_INT b, VP_INT c);
int AMP_disp_cmd_12_1_0(VP_INT a);
int AMP_disp_cmd_12_1_1(VP_INT a);
int AMP_disp_cmd_12(VP_INT a);
// OSD size of the windows of a key on vout 0: 0xb7000024 (0, disp_osd_size_t).
int AMP_disp_cmd_24(const disp_key_t* key, VP_INT width, VP_INT height);
int AMP_disp_cmd_2d(VP_INT a, VP_INT b, VP_INT c);
int AMP_disp_get_mode(std::uint32_t* out);
int AMP_disp_set_mode(std::uint32_t value);
int AMP_disp_get_info(std::uint16_t out[4]);

// ---- graphics
int AMP_gobj_cmd_8(VP_INT a, VP_INT b);
int AMP_gobj_load_strtable(VP_INT a);
int AMP_gobj_cmd_a(VP_INT a);
int AMP_gobj_cmd_b(VP_INT a);
int AMP_gobj_cmd_b_vout1(VP_INT a);
int AMP_gobj_show(VP_INT id);
int AMP_gobj_hide(VP_INT id);
int AMP_gobj_set_string(VP_INT id, VP_INT string_id);
int AMP_gobj_set_bitmap(VP_INT id, VP_INT bitmap_id);
int AMP_gobj_hide_all(void);
int AMP_gobj_cmd_15(VP_INT a);
int AMP_gobj_cmd_16(VP_INT a);
int AMP_gobj_cmd_17(VP_INT a);
int AMP_gobj_reset_osd(void);
int AMP_gobj_cmd_1a(VP_INT a);
int AMP_gobj_cmd_1b(VP_INT a);
int AMP_gobj_cmd_1c(void);
int AMP_gobj_cmd_1e(VP_INT a);
int AMP_gobj_cmd_1e_ex(VP_INT a, VP_INT b);
int AMP_gobj_cmd_21(VP_INT a, VP_INT b);
int AMP_gobj_cmd_22(VP_INT a, VP_INT b);
int AMP_gobj_cmd_24(void);
int AMP_gobj_cmd_25(VP_INT a, VP_INT b);
int AMP_gobj_cmd_26(VP_INT a);
int AMP_gobj_cmd_28(VP_INT a, VP_INT b);
int AMP_gobj_set_param_8007(VP_INT a);
int AMP_gobj_set_param_800b(VP_INT a);
int AMP_gobj_set_param_800d(VP_INT a);
int AMP_gobj_move(VP_INT id, const std::int16_t* x, const std::int16_t* y);
int AMP_gobj_move_vout1(VP_INT id, const std::int16_t* x, const std::int16_t* y);
int AMP_gobj_resize(VP_INT id, const std::uint16_t* w, const std::uint16_t* h);
int AMP_gobj_resize_vout1(VP_INT id, const std::uint16_t* w, const std::uint16_t* h);
int AMP_gobj_cmd_1f(VP_INT a, VP_INT b, VP_INT c);
int AMP_gobj_cmd_1f_vout1(VP_INT a, VP_INT b, VP_INT c);
int AMP_gobj_cmd_20(VP_INT a, VP_INT b, VP_INT c);
int AMP_gobj_cmd_20_vout1(VP_INT a, VP_INT b, VP_INT c);
// 0xb5000011 (table, gobj_string_update_t).
int AMP_gobj_update_string(VP_INT table, VP_INT string_id, const char16_t* text);
int AMP_gobj_set_color(VP_INT id, VP_INT a, VP_INT b);
int AMP_gobj_cmd_18(VP_INT a, VP_INT b);
int AMP_gobj_cmd_23(VP_INT a, VP_INT b, VP_INT c, VP_INT d);
int AMP_gblend_draw(VP_INT a, VP_INT b, VP_INT c, VP_INT d, VP_INT e, VP_INT f, VP_INT g, VP_INT h);
int AMP_gobj_cmd_7_1000(VP_INT a, VP_INT b, VP_INT c);
int AMP_gobj_cmd_7_2000(VP_INT a, VP_INT b);
int AMP_gobj_cmd_7_4000(VP_INT a, VP_INT b);
int AMP_gobj_cmd_7_mask(std::uint32_t flags);
int AMP_gobj_set_param_8009_800a(VP_INT a, VP_INT b);

// ---- system, asynchronous operations, streams
typedef struct amp_card_status {
  std::uint8_t present;
  std::uint32_t flags;
  std::uint8_t write_protect;
  std::uint32_t part_type;
} amp_card_status_t;

int AMP_sys_get_time(sys_tm* out);
int AMP_sys_set_time(const sys_tm* time);
int AMP_sys_cmd_72(VP_INT a);
int AMP_sys_cmd_82(const char16_t* path);
int AMP_sys_cmd_83(std::uint32_t index);
int AMP_sys_cmd_84(void);
int AMP_file_stat(const char16_t* path);
int AMP_sys_get_free_space(const char16_t* path);
std::uint64_t AMP_sys_get_total_space(const char16_t* path);
int AMP_sys_get_card_status(const char16_t* path, amp_card_status_t* out);
int AMP_sys_set_slot2_monitor(int on);
int AMP_sys_get_fw_version(int number_flag, int section);
int AMP_async_format(const char16_t* path, const char16_t* params);
int AMP_async_set_file_mode(const char16_t* name, VP_INT a, VP_INT b, VP_INT c);
int AMP_stream_register(const void* table, std::int32_t* id);
int AMP_usbio_set_direct_mode(VP_INT value);
int AMP_stream_wait_all_free(void);
// Creates the free-space value's semaphore before any task can race to it.
void amp_free_space_latch_init(void);
void AMP_sem_lock(std::uint32_t value);
int AMP_sem_unlock(std::uint32_t* out);

// Back to power-on state (tests).
void amp_wrappers_reset_for_test(void);

// Free space of the active card as last measured (KB). The first set only
// creates the cache's semaphore; get answers 1 with the value when one is
// stored, else 0.
int AMP_free_space_cache_set(std::uint32_t kb);
int AMP_free_space_cache_get(std::uint32_t* kb);
void AMP_free_space_cache_reset(void);
