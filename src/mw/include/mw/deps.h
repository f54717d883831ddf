// Services of the neighbouring subsystems that the middleware framework
// calls. Each group moves to its owner's header once that header exists;
// until then the declarations here follow the owners' interfaces.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// ---------------------------------------------------------------- system
#include "sys/bootopt.h"
#include "sys/clk.h"
#include "sys/hmi.h"
#include "sys/irq.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "sys/rtc.h"
#include "sys/task_name.h"

std::uint32_t get_ext_audio_clk_freq(void);

// Time statistics of tasks and interrupt lines.
void irq_stats_clear(void);
void irq_stats_snapshot(void);
void mw_print_task_stats(void);

// ---------------------------------------------------------------- storage
typedef struct ff_file ff_file_t;  // open file (kind 1 = FAT kit)
int ff_file_drive_kind(const ff_file_t* f);
void* ff_file_kit_handle(const ff_file_t* f);

typedef struct ff_stat {
  std::uint32_t kit_size;
  std::uint16_t kit_words[6];
  std::uint8_t kit_attr;
  std::int32_t kind;
  std::uint64_t size;
  std::uint16_t words[6];
  std::uint16_t attr;
} ff_stat_t;

typedef struct ff_dev_info {
  std::uint32_t kit_total_clusters, kit_free_clusters, kit_bytes_per_sector,
      kit_sectors_per_cluster;
  std::int32_t kind;
  std::uint64_t total_clusters;
  std::uint64_t free_clusters;
  std::uint32_t bytes_per_sector;
  std::uint32_t sectors_per_cluster;
} ff_dev_info_t;

typedef struct ff_vol_info {
  std::uint8_t kit[64];
  std::int32_t kind;
  char label[12];
  std::uint8_t values[3];
} ff_vol_info_t;

typedef struct ff_dta {
  std::uint8_t kit_state[1600];
  std::int32_t kind;
  std::uint16_t time, date;
  std::uint64_t size;
  std::uint8_t short_name[514];
  std::uint8_t long_name[514];
  std::uint8_t attr;
} FF_DTA;

ff_file_t* ff_fopen(const void* path, const void* mode);
int ff_fclose(ff_file_t* f);
std::uint32_t ff_fread(void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* f);
std::uint32_t ff_fwrite(const void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* f);
int ff_fseek(ff_file_t* f, std::int64_t offset, int whence);
int ff_fsync(ff_file_t* f);
int ff_stat(const void* path, ff_stat_t* st);
int ff_remove(const void* path);
int ff_move(const void* src, const void* dst);
int ff_copy(const void* src, const void* dst);
int ff_mkdir(const void* path);
int ff_rmdir(const void* path);
int ff_cleandir(const void* dir, const void* pattern, std::uint32_t filter, std::uint32_t* count);
int ff_findfirst(const void* pattern, std::uint32_t attr, FF_DTA* dta);
int ff_findnext(FF_DTA* dta);
int ff_getdev(int letter, ff_dev_info_t* info);
int ff_getvol(int letter, ff_vol_info_t* info);
int ff_drive_setting(int letter, int value);
int ff_drive_sync(int letter, int value);
int ff_format(int letter, const char* params);
void ff_set_all_task_modes(int mode);
int ff_get_task_mode(void);
int ff_set_own_task_mode(int mode);
extern volatile std::uint8_t ff_copy_cancel;

typedef struct scardmgr_status {
  std::uint8_t present;
  std::uint8_t write_protect;
  std::uint32_t flags;      // bit 0: medium identified
  std::uint32_t part_type;  // partition type byte of the drive
  std::uint64_t sectors;
} scardmgr_status_t;
int scardmgr_get_status(int slot, scardmgr_status_t* out);
int scardmgr_get_slot_info(int slot);  // > 0: slot has a device that reports present
int scardmgr_set_slot2_monitor(int on);
int fsi_sync(int slot);
// Boot-sector figures of a slot's volume.
typedef struct scardmgr_fs_info {
  std::uint32_t bytes_per_sector;
  std::uint32_t sectors_per_cluster;
  std::uint32_t total_sectors;
} scardmgr_fs_info_t;
int scardmgr_get_fs_info(int slot, scardmgr_fs_info_t* out);

// FAT kit: cluster-link accelerator of an open file.
typedef struct pf_clstlink {
  std::uintptr_t buffer;
  std::uint32_t entries;
  std::uint16_t interval;
} pf_clstlink_t;
int pf_fsetclstlink(void* kit_file, int mode, pf_clstlink_t* link);
int pf_get_errnum(void);

// Partition table (2048 bytes).
int get_ptb(void* ptb2048);
int set_ptb(const void* ptb2048);

// Raw media partition operations (index store).
typedef struct media_part_ops {
  int (*is_init)(void);
  int (*init)(int flag);
  std::uint32_t (*get_sectors)(void);
  int (*read)(std::uint32_t sector, std::uint32_t count, void* buf);
  int (*write)(std::uint32_t sector, std::uint32_t count, const void* buf);
  int (*erase)(int arg);
} media_part_ops_t;
int smp_in_use(void);                                  // sector-media partitions active
const media_part_ops_t* smp_get_part_ops(int media_id);  // 9 = raw
const media_part_ops_t* nftl_get_part_ops(int part);     // 2 = raw

// ---------------------------------------------------------------- DSP
constexpr int ENCODE_MODE = 0;
constexpr int DECODE_MODE = 1;
constexpr int RESET_MODE = 2;
constexpr int UNKNOWN_MODE = 3;
int iav_get_dsp_op_mode(void);
void dsp_halt(void);
int dsp_boot(int mode);
int dsp_change_mode(int mode);
void dsp_check_hang(void);
std::uint32_t iav_get_encode_pts(void);
std::uint32_t iav_get_total_h264_pics(void);
void iav_get_decode_time(std::uint32_t* pts, std::uint32_t* clock);
std::uint32_t get_latest_pts(void);
int iavobj_check_unsaved_size(int obj, std::int32_t* out);
int dsp_set_bitrate_realtime(int factor);

typedef struct bits_info {
  std::uint32_t frame_num;
  std::uint32_t pts;
  std::uintptr_t start;
  std::uint32_t size_flags;  // low byte flags | size << 8
} bits_info_t;
typedef struct iavobj_buf_info {
  std::uint32_t bits_len;
  std::uintptr_t bits_start;
  std::uintptr_t bits_last;
  std::uint32_t desc_len;
  std::uintptr_t desc_start;
  std::uintptr_t desc_last;
} iavobj_buf_info_t;
bits_info_t* iavobj_get_desc_rp(int obj);
int iavobj_update_desc_rp(int obj);
std::uintptr_t iavobj_get_bits_rp(int obj);
int iavobj_dsp_update_bits_rp(int obj, std::uint32_t size);
bits_info_t* iavobj_get_desc_wp(int obj);
int iavobj_update_desc_wp(int obj);
std::uintptr_t iavobj_get_bits_wp(int obj);
int iavobj_update_bits_wp(int obj, std::uint32_t size);
int iavobj_get_buf_info(int obj, iavobj_buf_info_t* out);
int iavobj_set_ext_use_mode(int obj);

// IAV buffer pool (32-byte aligned blocks).
int iavpool_get(std::uint32_t size, void** out);
int iavpool_rel(void* blk);
std::uint32_t iavpool_chk(void);

// ---------------------------------------------------------------- audio
void ain_adjust_samples(int mode, int n);

// ---------------------------------------------------------------- DMF
int dmf_del_obj(int vrtype, const char16_t* name);
int dmf_del_all_object(int vrtype, std::uint32_t mask);
int dmf_get_segment_num(int vrtype, const char16_t* name);
int dmf_get_split_file(int vrtype, const char16_t* name, int index, char16_t* out);
int dmf_del_all_date_seg(int vrtype);
int dmf_del_date_seg(int vrtype, std::uint32_t date);
int dmf_set_active_drive(const char16_t* drive);
const char16_t* dcf_get_cur_recording_file(void);

// ---------------------------------------------------------------- recorder middleware
int mw_firmware_update(std::uint32_t mode, const char16_t* path);
int mw_sync_drives_and_notify(void);
int mw_image_resize(void* record);
int rec_av_set_param(std::uint32_t id, VP_INT value);  // the av kind's set_param slot
int mw_audio_set_bypass(int flag);
int img_setup_enc_size(const void* record);
int img_setup_enc_config(const void* record);
