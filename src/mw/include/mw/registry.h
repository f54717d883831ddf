// The middleware registry: every registered implementation table, the ids
// the middleware start keeps for the AMP wrappers, and the middleware start.
//
// Implementations are reached only through 32-bit command ids:
// class byte << 24 | number. Class command entries take (cmd, p1, p2) with
// pointer-sized p1/p2 and answer a signed 32-bit result.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Command classes.
constexpr std::uint32_t MW_CLASS_SYSTEM = 0xb0u;
constexpr std::uint32_t MW_CLASS_MONITOR = 0xb1u;
constexpr std::uint32_t MW_CLASS_STREAM = 0xb2u;
constexpr std::uint32_t MW_CLASS_FORMAT = 0xb3u;
constexpr std::uint32_t MW_CLASS_INDEX = 0xb4u;
constexpr std::uint32_t MW_CLASS_GRAPHICS = 0xb5u;
constexpr std::uint32_t MW_CLASS_IMGMGR = 0xb6u;
constexpr std::uint32_t MW_CLASS_DISPLAY = 0xb7u;
constexpr std::uint32_t MW_CLASS_RESOURCE = 0xb8u;
constexpr std::uint32_t MW_CLASS_RECORDER = 0xbau;
constexpr std::uint32_t MW_CLASS_EDITOR = 0xbbu;
constexpr std::uint32_t MW_CLASS_DMF = 0xbcu;
constexpr std::uint32_t MW_CLASS_PLAYLIST = 0xbdu;
constexpr std::uint32_t MW_CLASS_DPOF = 0xbeu;
constexpr std::uint32_t MW_CLASS_DBOS = 0xbfu;
constexpr std::uint32_t MW_CLASS_PLAYER = 0xc0u;
constexpr std::uint32_t MW_CLASS_EXT = 0xc1u;

constexpr std::uint32_t amp_cmd_id(std::uint32_t cls, std::uint32_t number) {
  return cls << 24 | (number & 0xffffffu);
}

// Limits of the counted kinds.
constexpr int MW_MAX_STREAMS = 15;
constexpr int MW_MAX_FORMATS = 31;
constexpr int MW_MAX_INDEXES = 3;
constexpr int MW_MAX_MONITORS = 11;
constexpr int MW_MAX_DMF = 3;
constexpr int MW_MAX_RECORDERS = 15;

// Tables defined by their own kinds (layouts in their headers).
struct mw_stream_ops;
struct mw_format_ops;
struct mw_dmf_ops;
struct mw_recorder_ops;
struct rec_core_ops_t;
struct mw_player_ops;
struct mw_playlist_ops;

// Table of a one-slot kind (graphics, display, the two image managers, EXT:
// seven slots; DPOF and DBOS: six, op6 unused). Slots that the class passes
// fewer arguments get 0 for the missing ones.
typedef struct mw_impl_ops {
  int (*init)(void);
  int (*op1)(VP_INT p1, VP_INT p2);
  int (*op2)(VP_INT p1, VP_INT p2);
  int (*set_param)(VP_INT p1, VP_INT p2);
  int (*get_param)(VP_INT p1, VP_INT p2);
  int (*func)(std::uint32_t cmd, VP_INT p1, VP_INT p2);
  int (*op6)(void);
} mw_impl_ops;

typedef mw_impl_ops mw_graphics_ops;
typedef mw_impl_ops mw_display_ops;
typedef mw_impl_ops mw_simgmgr_ops;
typedef mw_impl_ops mw_yuvimgmgr_ops;
typedef mw_impl_ops mw_dpof_ops;
typedef mw_impl_ops mw_dbos_ops;
typedef mw_impl_ops mw_ext_ops;

// The movie editor: seven slots; func takes the instance index first.
typedef struct mw_editor_ops {
  int (*init)(void);
  int (*create)(VP_INT format, VP_INT with_marks);
  int (*release)(VP_INT index);
  int (*op3)(VP_INT p1, VP_INT p2);
  int (*op4)(VP_INT p1, VP_INT p2);
  int (*func)(VP_INT instance, std::uint32_t cmd, VP_INT arg);
  int (*op6)(void);
} mw_editor_ops;

// The resource manager: two slots.
typedef struct mw_resource_ops {
  int (*init)(void);
  int (*func)(std::uint32_t cmd, VP_INT p1, VP_INT p2);
} mw_resource_ops;

// Monitors: six operations.
typedef struct mw_monitor_ops {
  int (*init)(void);
  int (*set_param)(std::uint32_t code, VP_INT value);
  int (*get_param)(std::uint32_t code, VP_INT* result);
  int (*enable)(void);
  int (*disable)(void);
  int (*command)(std::uint32_t code, VP_INT arg);
} mw_monitor_ops;

// How middleware results reach the applications (hmi_send_msg after start).
typedef int (*mw_msg_callback_t)(std::uint32_t msg);

typedef struct mw_index_ops mw_index_ops;

typedef struct mw_registry {
  std::int32_t variant_code;  // -1 when none was latched
  std::int16_t vout_irq_flag;
  std::int16_t irq2_flag;
  std::int16_t vdsp_irq_flag;
  std::int16_t event_flag;
  std::int32_t stream_count;
  const mw_stream_ops* streams[MW_MAX_STREAMS];
  std::int32_t format_count;
  const mw_format_ops* formats[MW_MAX_FORMATS];
  std::int32_t index_count;
  const mw_index_ops* indexes[MW_MAX_INDEXES];
  std::int32_t monitor_count;
  const mw_monitor_ops* monitors[MW_MAX_MONITORS];
  const mw_dmf_ops* dmf[MW_MAX_DMF];
  const mw_editor_ops* editor;
  const mw_yuvimgmgr_ops* yuvimgmgr;
  const mw_simgmgr_ops* simgmgr;
  const mw_graphics_ops* graphics;
  const mw_display_ops* display;
  const mw_resource_ops* resource;
  std::int32_t recorder_count;
  const rec_core_ops_t* recorder_core;
  const mw_recorder_ops* recorders[MW_MAX_RECORDERS];
  const mw_player_ops* player;
  const mw_ext_ops* ext;
  const mw_playlist_ops* playlist;
  const mw_dpof_ops* dpof;
  const mw_dbos_ops* dbos;
  mw_msg_callback_t app_msg_cb;
} mw_registry_t;

extern mw_registry_t mw_registry;

// Ids kept by the middleware start for the AMP wrappers (61 words).
typedef struct amp_ids {
  // isoedit, avchd_file_edit, tsmarkedit, exifedit, aviedit
  const mw_format_ops* edit_ops[5];
  // format ids of the same; [1] becomes the AVCHD editor instance id
  std::int32_t edit_fmt[5];
  // file IO, memory IO, async file IO, PC camera, buffer IO, USB IO,
  // USB MJPEG, external
  std::int32_t stream_fio, stream_mio, stream_aio, stream_pccam, stream_bio, stream_usbio,
      stream_usbmjpeg, stream_ext;
  // editor instances: ISO, TS mark, EXIF, AVI
  std::int32_t editor_iso, editor_tsmark, editor_exif, editor_avi;
  std::int32_t dummymux, mp4mux, msmp4mux, movmux, _3gpmux, custommux, exifmux, dngmux, wavmux,
      avchdmux, tsmux, rttsmux, usbmux, avchdthmmux, avimux, isodemux, avchddemux, tsdemux,
      exifdemux, ac3demux, aacdemux, mp3demux, wavdemux, avchdthmdemux, avidemux;
  // recorder kinds and recorders: av, photo, sound, PC camera, playback capture
  std::int32_t kind_av, kind_photo, kind_sound, kind_pccam, kind_pbcap;
  std::int32_t rec_av, rec_photo, rec_sound, rec_pccam, rec_pbcap;
  // players: video, photo, sound, thumbnail
  std::int32_t player_video, player_photo, player_sound, player_thumb;
} amp_ids_t;

extern amp_ids_t amp_ids;

typedef struct amp_mon_ids {
  std::int32_t storage;
  std::int32_t pcbr;
  std::int32_t vout;
  std::int32_t vout2;
  std::int32_t spare;
  std::int32_t vdsp;
  std::int32_t avsync;
  std::int32_t spare2;
  std::int32_t cur_recorder;  // the av recorder after start; AMP_config rewrites it
} amp_mon_ids_t;

extern amp_mon_ids_t amp_mon_ids;

// The middleware start (main_task, once).
int amp_init(void);
// Power-on state of every static record of the middleware (the reset code
// clears the data area before the kernel starts).
void mw_reset(void);
int mw_sys_variant_init(void);
int mw_sys_flags_init(void);
int mw_event_wait(int bit);
int mw_event_set(int bit);

// The class command entries of this layer (p1, p2 pointer-sized).
int AMP_system_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_monitor_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_index_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_graphics_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_display_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_simgmgr_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_yuvimgmgr_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_resource_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_editor_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_dpof_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_dbos_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_ext_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_ext_func(std::uint32_t cmd, VP_INT p1, VP_INT p2);

// Entries of the other middleware kinds (their own modules).
int mw_stream_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_format_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_dmf_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_recorder_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_player_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_playlist_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);

// Per-slot forwarders of the one-slot kinds (print the class's message when
// nothing is registered).
int mw_simgmgr_register(const mw_simgmgr_ops* table);
int mw_simgmgr_enable(void);
int mw_simgmgr_disable(void);
int mw_simgmgr_set_param(VP_INT p1, VP_INT p2);
int mw_simgmgr_get_param(VP_INT p1, VP_INT p2);
int mw_simgmgr_func(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_simgmgr_op6(void);
int AMP_img_cmd_88c(VP_INT p);
int mw_yuvimgmgr_register(const mw_yuvimgmgr_ops* table);
int mw_yuvimgmgr_op1(void);
int mw_yuvimgmgr_op2(void);
int mw_yuvimgmgr_set_param(VP_INT p1, VP_INT p2);
int mw_yuvimgmgr_set_param2(VP_INT p1, VP_INT p2);
int mw_yuvimgmgr_func(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_yuvimgmgr_op6(void);
int mw_dbos_register(const mw_dbos_ops* table);
int mw_dbos_op1(VP_INT p1);
int mw_dbos_op2(VP_INT p1);
int mw_dbos_set(VP_INT p1, VP_INT p2);
int mw_dbos_get(VP_INT p1, VP_INT p2);
int mw_dbos_func(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_dpof_register(const mw_dpof_ops* table);
int mw_dpof_set(VP_INT p1, VP_INT p2);
int mw_dpof_clear(VP_INT p1, VP_INT p2);
int mw_dpof_op3(VP_INT p1, VP_INT p2);
int mw_dpof_op4(VP_INT p1, VP_INT p2);
int mw_dpof_func(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_ext_register(const mw_ext_ops* table);

// System services (AMP_system_cmd numbers), direct-call forms.
int mw_set_msg_callback(mw_msg_callback_t cb);
int mw_send_msg(std::uint32_t msg);
int mw_get_file_size(const char16_t* path);
int mw_fsi_sync(int slot);
int mw_dsp_halt(void);
int mw_dump_dsp_log(void);
int mw_disable_clink(const void* file);
int mw_wait_vdsp_irq(int count, int timeout_ms);
int mw_set_usbdl_mode(int value);
int mw_set_root(const char16_t* path);
int mw_sync_all_drives(void);

// Back to power-on state (tests).
void mw_system_reset_for_test(void);
