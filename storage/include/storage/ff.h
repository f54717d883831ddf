// The ff_ file API: the only way the firmware touches files.
//
// Every path names its drive by letter (A to Z, either case); the API finds
// the drive's kind and sends the call to the FAT kit (one request to its
// server task per call) or to the ROM file system. Path strings follow the
// calling task's path mode: mode 1, zero-terminated UTF-16 (char16_t /
// UH units); any other mode, zero-terminated 8-bit strings. The open mode
// string of ff_fopen follows the same rule.
//
// Results: 0 or a count for success; -1 back end refused or no drive, -2
// parameter error, -5 unknown file system type, -6 ROM file system error;
// the kit's negative results pass through.
#pragma once

#include <cstdint>

#include "fatkit/prfile2.h"
#include "kernel/itron.h"

// ------------------------------------------------------------------ constants
#define FF_MAX_FILES 20
#define FF_DRIVES 26
#define FF_TASK_MODES 96
#define FF_CWD_LEN 256   // characters of a current directory, terminator included
#define FF_NAME_BYTES 514

#define FF_MODE_8BIT 0
#define FF_MODE_UTF16 1

// Drive kinds (ff_get_drive_type).
#define FF_KIND_NONE 0
#define FF_KIND_FAT 1
#define FF_KIND_NO_BACKEND 2
#define FF_KIND_ROMFS 3

// Result codes.
#define FF_OK 0
#define FF_ERR_FS (-1)
#define FF_ERR_PARAM (-2)
#define FF_ERR_UDFIF (-3)
#define FF_ERR_UNKNOWN (-4)
#define FF_ERR_FSTYPE (-5)
#define FF_ERR_ROMFS (-6)

// Sources of the last error of the multi-file operations.
#define FF_ERRSRC_ROMFS 2
#define FF_ERRSRC_API 3

// HMI codes of ff_copy's progress: FF_HMSG_COPY_PROGRESS + percent.
#define FF_HMSG_COPY_PROGRESS 0x400D0000u
#define FF_COPY_CHUNK 131072u

// ------------------------------------------------------------------ records
// Open-file state of the ROM file system, kept inside the handle.
typedef struct ff_romfs_file {
  INT kind;            // 2 while open
  INT index;           // file index in the ROM directory
  std::uint64_t pos;   // read position
} ff_romfs_file_t;

// File handle. kind 0 marks a free entry.
typedef struct ff_file {
  INT drive;             // drive index 0 to 25
  INT kind;              // FF_KIND_FAT or FF_KIND_ROMFS while open
  pf_file_t* kit;        // kind 1: the kit's file record
  ff_romfs_file_t rom;   // kind 3
} ff_file_t;

// Directory search record of ff_findfirst / ff_findnext / ff_chmod.
typedef struct ff_dta {
  pf_dta_t kit;                          // the back end's search state
  INT kind;
  UH time;                               // FAT time and date of the entry
  UH date;
  std::uint64_t size;
  std::uint8_t short_name[FF_NAME_BYTES];  // in the caller's mode
  std::uint8_t long_name[FF_NAME_BYTES];
  UB attr;                               // 0x08 volume label, 0x10 directory
} FF_DTA;

typedef struct ff_stat {
  pf_stat_t kit;        // size, six date and time words, attribute
  INT kind;
  std::uint64_t size;
  UH words[6];          // the kit's six words in its order
  UH attr;
} ff_stat_t;

typedef struct ff_dev_info {
  pf_devinf_t kit;
  INT kind;
  std::uint64_t total_clusters;
  std::uint64_t free_clusters;
  UW bytes_per_sector;
  UW sectors_per_cluster;
} ff_dev_info_t;

typedef struct ff_vol_info {
  pf_volinfo_t kit;
  INT kind;
  char label[12];       // 11 characters and a terminator
  UB values[3];         // FAT width, FAT count, media byte
} ff_vol_info_t;

// Set to 1 by the asynchronous operation manager's cancel; ff_copy clears it.
extern volatile std::uint8_t ff_copy_cancel;

// ------------------------------------------------------------------ start and modes
INT ff_api_init(void);
void ff_set_all_task_modes(int mode);
int ff_set_task_mode(ID tskid, int mode);
int ff_set_own_task_mode(int mode);
int ff_get_task_mode(void);
int ff_get_task_mode_of(ID tskid);

// ------------------------------------------------------------------ files
ff_file_t* ff_fopen(const void* path, const void* mode);
int ff_fclose(ff_file_t* f);
std::uint32_t ff_fread(void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* f);
std::uint32_t ff_fwrite(const void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* f);
// whence 0 start, 1 current, 2 end. From the start the offset's 32 bits are
// an unsigned position (up to 4 GiB - 1), otherwise a signed step; a position
// past 4 GiB - 1 or before 0 is refused. ff_ftell answers 0 .. 4 GiB - 1.
int ff_fseek(ff_file_t* f, std::int32_t offset, int whence);
std::int64_t ff_ftell(ff_file_t* f);
int ff_feof(ff_file_t* f);
int ff_fsync(ff_file_t* f);
int ff_file_drive_kind(const ff_file_t* f);
int ff_file_drive(const ff_file_t* f);  // drive index 0 to 25, -1 for none
void* ff_file_kit_handle(const ff_file_t* f);

// ------------------------------------------------------------------ paths
int ff_remove(const void* path);
int ff_rename(const void* old_path, const void* new_path);
int ff_move(const void* src, const void* dst);
int ff_mkdir(const void* path);
int ff_rmdir(const void* path);
int ff_mkdir_path(const void* path);  // every missing directory of the path
int ff_setattr(const void* path, std::uint32_t attr);
int ff_setattr_dir(const void* path, std::uint32_t attr);
int ff_stat(const void* path, ff_stat_t* st);
int ff_chdir(const void* path);
int ff_findfirst(const void* pattern, std::uint32_t attr, FF_DTA* dta);
int ff_findnext(FF_DTA* dta);
int ff_chmod(FF_DTA* dta, int mode, int value);
int ff_cleandir(const void* dir, const void* pattern, std::uint32_t filter, std::uint32_t* count);
int ff_chmoddir(const void* dir, const void* pattern, std::uint32_t filter, std::uint32_t mode,
                std::uint32_t* count);
int ff_cinsert(const void* path, std::uint32_t offset, std::uint32_t size);
int ff_cdelete(const void* path, std::uint32_t offset, std::uint32_t size);
int ff_divide(const void* path, std::uint32_t offset, const void* second);
int ff_combine(const void* path, const void* second);

// ------------------------------------------------------------------ drives
int ff_getdev(int letter, ff_dev_info_t* info);
int ff_getvol(int letter, ff_vol_info_t* info);
int ff_drive_setting(int letter, int value);
int ff_drive_sync(int letter, int value);
int ff_format(int letter, const char* options);
int ff_write_test(int letter);
int ff_mkdir_prealloc(const void* path, std::uint32_t entries, std::uint32_t name_len);

// ------------------------------------------------------------------ whole files
int ff_copy(const void* src, const void* dst);
int ff_remove_matching(const char* pattern);
int ff_mv(const char* src, const char* dst);
void ff_set_last_error(int source, int code);
void ff_get_last_error(int* source, int* code);
const char* ff_error_text(int code);

// ------------------------------------------------------------------ switch layer
// Letter ('A'..'Z') the path names or the current drive's; 0 when none.
int ff_resolve_drive(const void* path);
// Kind 0 to 3, or the negative result of the status call.
int ff_get_drive_type(int letter);
int ff_set_cur_drive(int drive);
int ff_get_cur_drive(void);
// Stores the current directory of a drive in the calling task's mode; -1
// when it does not fit.
int ff_set_cwd(int drive, const void* path);
// 8-bit current directory of the current drive.
const char* ff_get_cwd(void);
const UH* ff_get_wcwd(void);
// UTF-16 path to an 8-bit ROM path (units above 0xff become '_'); -1 when
// it does not fit out_size bytes.
int ff_wcs_to_romfs(const UH* path, char* out, std::uint32_t out_size);
// Registers the ROM drive "ROMFS" in slot 25.
INT ff_romfs_register(void);

// ------------------------------------------------------------------ internal
void ff_invalidate_drive_handles(int drive);
ff_file_t* ff_alloc_handle(void);
// String routines that follow the calling task's mode.
void* ff_str_append(void* dst, const void* src);
void* ff_str_copy(void* dst, const void* src);
int ff_str_find_wild(const void* s);        // index of the first '*', -1
int ff_str_base_pos(const void* path);      // position after the last '\\', 0
int ff_str_no_drive(const void* path);      // 1 when there is no "X:" prefix
