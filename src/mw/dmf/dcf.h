// DCF implementation of media file management: numbered directories under a
// root (D:\DCIM\100MEDIA...), files of a prefix and a number. One global
// object holds five drive records and twenty roots (drive slot x 4 + root
// type: 0 photos, 1 sound, 2 movies, 3 all kinds).
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/dmf.h"

constexpr int DCF_DRIVES = 5;
constexpr int DCF_ROOT_TYPES = 4;
constexpr int DCF_ROOTS = DCF_DRIVES * DCF_ROOT_TYPES;
constexpr int DCF_GROUPS = 3;
constexpr int DCF_DIRS = 900;  // directory numbers 100-999
constexpr std::uint32_t DCF_FLAGS_DEFAULT = 0x1109bu;
constexpr std::uint32_t DCF_NO_INDEX_YET = 0x40000000u;
constexpr int DCF_PATH_MAX = 64;     // configured root path
constexpr int DCF_ROOT_PATH = 80;    // root path with the customer name
constexpr int DCF_REQ_BYTES = 128;
// The archive bit: cleared on a clip's sentence file while the clip moves
// (the file system sets it on every file it makes or writes).
constexpr std::uint8_t DCF_ATTR_ARCHIVE = 0x20;
constexpr std::uint32_t DCF_TASK_STACK = 0x2500u;
constexpr int DCF_TASK_PRIORITY = 81;
constexpr int DCF_QUEUE_DEPTH = 128;

// Refresh queue codes.
constexpr std::uint32_t DCF_REQ_SCAN_POST = 0xdcf00001u;
constexpr std::uint32_t DCF_REQ_DIR = 0xdcf00002u;
constexpr std::uint32_t DCF_REQ_SCAN_WAIT = 0xdcf00003u;

// Messages to the applications.
constexpr std::uint32_t HMSG_DCF_DRIVE_ACTIVATED = 0x4006000du;
constexpr std::uint32_t HMSG_DCF_REFRESH_DONE = 0x4006000eu;

// A root configuration as built for one root, checked before use.
typedef struct dcf_root_cfg {
  std::int32_t impl;
  std::int32_t dir_digits;
  std::int32_t file_digits;
  std::int32_t root_type;
  const char16_t* root_path;
  const char16_t* dir_prefix;
  const char16_t* file_prefix;
  const char16_t* alt_prefix;
  const char16_t* dcim;  // null: none
} dcf_root_cfg_t;

// Root-group table: the roots that share one directory tree.
typedef struct dcf_group {
  std::int32_t last_dir;         // index (number - 100) of the group's last directory
  std::uint32_t last_created;    // the group's last created movie
  std::uint8_t types[4];         // 0xff = none
  std::uint8_t bitmap[113];      // directories that exist, MSB first
  std::int32_t cur_dir;          // directory navigation's current number; 0 none yet
} dcf_group_t;

// File numbers that exist in one cached directory (bit n-1 for number n,
// MSB first).
typedef struct dcf_fnum_set {
  std::int32_t dir;
  std::int32_t bytes;
  std::uint8_t* bits;
  std::uint32_t last;
  std::int32_t protected_count;
  std::int32_t files;  // 0: not loaded or empty
  std::uint64_t size;
} dcf_fnum_set;

constexpr int DCF_RING = 16;
typedef struct dcf_ring {
  std::int32_t head;
  std::int32_t tail;
  std::uint32_t slots[DCF_RING];
} dcf_ring_t;

// Bytes of side files met before their main file during a scan.
typedef struct dcf_pend_node {
  struct dcf_pend_node* prev;
  std::uint32_t key;
  std::uint64_t bytes;
  struct dcf_pend_node* next;
} dcf_pend_node_t;

// What the card holds of one object.
typedef struct dcf_obj_info {
  std::uint8_t count;   // files: the main file and, for movies, further segments
  std::uint8_t thm;
  std::uint8_t ifo;
  std::uint8_t custom;  // bit 0: a custom-suffix file; bits 4-6 its container
  std::int32_t readonly;
  std::uint64_t size;
} dcf_obj_info_t;

struct dcf_root;
struct ff_file;

// Date sorting: one index file per recording date.
constexpr int DCF_DATES = 256;
constexpr std::uint32_t DCF_DS_WP = 0x10000u;     // the date-sort drive is write-protected
constexpr std::uint32_t DCF_DS_BAD = 0x20000u;    // the date-sort drive or its directory is not usable
constexpr std::uint32_t DCF_DS_STATE = 0xff0000u;
constexpr std::uint32_t DCF_DS_ENABLED = 0x800u;  // settings flag
constexpr int DCF_DS_DIR = 16;

typedef struct dcf_drive {
  std::int32_t slot;  // -1 while free
  struct dcf_root* roots[DCF_ROOT_TYPES];
  std::int32_t impl;
  char16_t* root_path_buf;  // root path being configured
  std::uint32_t flags;
  dcf_group_t* groups;  // DCF_GROUPS
  dcf_pend_node_t* pending;
  char16_t drive[3];
  // Date sorting.
  std::int32_t date_table[DCF_DATES];  // ascending; -1 unused
  std::int32_t cur_seg;
  std::int32_t seg_count;
  std::int32_t seg_pos;                // byte offset in the current date file
  struct ff_file* open_file;           // the build file while a scan runs
  std::uint32_t build_bytes;           // its size once the scan is done
  char16_t ds_dir[DCF_DS_DIR];         // "A:\MISC\D\"
} dcf_drive_t;

typedef struct dcf_root {
  std::uint8_t impl;
  std::uint8_t root_type;
  std::uint8_t group;
  std::int16_t mutex;  // 0 until created
  std::uint8_t dir_digits;
  std::uint8_t file_digits;
  std::uint32_t last_created;  // highest index in use (the numbering position)
  std::uint32_t max_index;     // largest possible index
  char16_t path[DCF_ROOT_PATH];
  char16_t dir_suffix[9];
  char16_t file_prefix[33];
  char16_t alt_prefix[33];
  char16_t sep;
  // Element tables.
  std::uint8_t cur_count;
  std::uint16_t cur_flags;  // 1 .THM, 2 .IFO, 4 custom-suffix file
  std::int16_t cur_readonly;
  std::uint32_t cur_size;
  std::uint32_t highest;
  std::uint32_t lowest;  // max_index + 1 when empty
  std::int32_t dirs;
  std::int32_t files;
  std::int32_t protected_count;
  std::uint64_t size;
  dcf_fnum_set* set_new;
  dcf_fnum_set* set_extra;  // only on a system with 128 MiB or more
  dcf_fnum_set* set_prev;
  dcf_fnum_set* set_cur;
  dcf_fnum_set* set_next;
  std::uint32_t current;
  std::uint16_t* dir_count;  // DCF_DIRS entries
  dcf_ring_t ring;
  std::uint8_t seg_count;    // of the last file created
  std::uint16_t last_attr;   // 0x20 normal, 1 read-only, 3 renamed
} dcf_root_t;

typedef struct dcf_obj {
  std::int32_t root_count;
  std::int32_t* type_map;  // [drive slot x 4 + root type], -1 not configured
  dcf_drive_t* drives;
  dcf_root_t* roots;
  std::int32_t act_drive;
  std::uint32_t status;
  std::int32_t fat_cache;
  std::int32_t data_cache;
  char16_t* path1;  // 400 bytes each
  char16_t* path2;
  std::uint16_t* dir_names;  // 900 marks, then names of 9 units at d x 9
  dcf_config_t cfg;
  std::uint16_t ds_param;
  char16_t custom_sfx[6];
  void* task_stack;
  void* request;  // DCF_REQ_BYTES
  volatile std::uint8_t busy;
  volatile std::uint8_t abort;
  std::uint16_t mutex;
  std::uint16_t queue;
  std::uint16_t task;
  std::uint16_t letters[DCF_DRIVES];
} dcf_obj_t;

extern dcf_obj_t* G_dcf;

// Implementation table slots.
int dmf_dcf_init(std::int32_t* id);
int dmf_dcf_create(const dmf_instance_cfg_t* req);
int dmf_dcf_cmd(std::uint32_t cmd, VP_INT arg);

dcf_root_t* dcf_get_root(int slot, int root_type);
dcf_drive_t* dcf_get_drive(int slot);
int dcf_act_drive(void);
// 1 when the storage slot holds a FAT volume.
int dcf_fat_medium(int slot);
void dcf_wait_refresh(int ms);
// The same for a caller that may hold the root's mutex, which the scan needs:
// the mutex is released while waiting.
void dcf_wait_refresh_for(const dcf_root_t* root, int ms);
int dcf_mem_large(void);
void dcf_refresh_root_thread(VP_INT);
// Refresh.
int dcf_activate_drive(const char16_t* drive, int wait);
int dcf_select_drive(const char16_t* drive);
// Finishes the moves into directory 100 that a power cut left with the file
// under both names (before the scan lists either).
void dcf_finish_cut_moves(dcf_drive_t* drv);
int dcf_refresh_1st(int slot, int group);
int dcf_refresh_root_function(int slot, int group);
int dcf_scan_dir_files(int slot, const std::uint8_t* types, dcf_root_t* root, std::uint32_t d,
                       const char16_t* numtext, const char16_t* dirname, int mode);
int dcf_request_dir_refresh(dcf_root_t* root, int d, int mode);
int dcf_refresh_dir_info_impl(dcf_root_t* root, int d, int mode);
// An object entered after its recording: a scan may treat an empty file of
// it as left over again.
void dcf_forget_in_progress(int slot, std::uint32_t index);

// Name and directory utilities.
std::uint32_t dcfu_make_index(std::uint32_t dir, std::uint32_t file);
inline std::uint32_t dcfu_index_dir(std::uint32_t index) { return (index & 0x7ffffffu) >> 17; }
inline std::uint32_t dcfu_index_file(std::uint32_t index) { return index & 0x1ffffu; }
std::uint32_t dcfu_fn_to_index(const char16_t* name, int dir_digits, int file_digits);
int dcfu_check_index(int root_type, std::uint32_t index);
int dcfu_check_root_index(const dcf_root_t* root, std::uint32_t index);
// Length of a date-stamped base name (date part and file number); 0 when
// names are not date-stamped.
int dcfu_date_base_len(const dcf_root_t* root);
// Length of the part of a new file's name before its number: the file
// prefix, the directory number or the date stamp, as the settings choose.
int dcfu_prefix_field_len(const dcf_root_t* root);
int dcfu_make_file_name(const dcf_root_t* root, std::uint32_t index, const char16_t* ext, int codes, char16_t* out,
                        char16_t* out_dir, int dir_codes);
int dcfu_has_custom_sfx(const char16_t* name);
int dcfu_check_root_cfg(const dcf_root_cfg_t* cfg);
int dcfu_snd_message(int root_type, std::uint32_t msg_type);
int dcfu_mutex_create(void);
int dcfu_mutex_delete(int id);
int dcfu_lock(int id);
int dcfu_unlock(int id);
std::uint32_t dcfu_pow10(int digits);
const char16_t* dcfu_last_name(void);
// The name of the file being recorded, as AMP_get_cur_recording_file reads it.
constexpr int DCF_LAST_NAME_CODES = 256;
void dcfu_set_last_name(const char16_t* name);
void dcfu_set_name_kind(std::uint32_t kind);

int dcfu_ext_type(const char16_t* name);
int dcfu_ext_kind(const char16_t* ext, int allow_second);
int dcfu_ext_container(const char16_t* ext);
int dcfu_is_thm(const char16_t* name);
int dcfu_is_ifo(const char16_t* name);
// A clip's sentence file (".nmea", any case): it goes where the clip goes.
int dcfu_is_track(const char16_t* name);
int dcfu_make_custom_sfx(char16_t* out, int codes);
int dcfu_is_dcf_name(const dcf_root_t* root, const char16_t* name);
int dcfu_prefix_tail(const dcf_root_t* root, const char16_t* path, char16_t* out);
int dcfu_prefix_tail_digits(const dcf_root_t* root, const char16_t* path);
int dcfu_dir_name_ok(const dcf_root_t* root, const char16_t* name, std::uint32_t* number);
int dcfu_dir_name_exact(const dcf_root_t* root, const char16_t* name);
int dcfu_make_obj_pattern(const dcf_root_t* root, std::uint32_t index, char16_t* out, int codes, char16_t* out_dir,
                          int dir_codes);
int dcfu_dir_name_copy(std::uint32_t index, char16_t* out, int codes);
std::uint32_t dcfu_dirnum_of_path(const dcf_root_t* root, const char16_t* path);
int dcfu_set_dirnum_in_path(const dcf_root_t* root, char16_t* path, std::uint32_t dir);
int dcfu_check_dcfr_by_fn(const char16_t* name);
int dcfu_check_proot_by_fn(const char16_t* name, int count);
int dcfu_root_slot(int slot);
int dcfu_is_dir(const char16_t* path);
int dcfu_exists(const char16_t* path);
int dcfu_is_readonly(const char16_t* path);
int dcfu_mkdir_path(const char16_t* path);
int dcfu_obj_dir_exists(const dcf_root_t* root, std::uint32_t index);
int dcfu_create_obj_dir(dcf_root_t* root, std::uint32_t index);
// Name of the existing main file of an object; -1 and an empty name when
// there is none or it does not fit.
int dcfu_index_to_fn(std::uint32_t index, char16_t* out, int codes, int root_type);

// Names handed out through commands that carry no size fill at most this
// many code units, as every caller's name buffer holds.
constexpr int DCF_NAME_OUT = 64;

// Element tables: file-number sets.
int fbm_has(const dcf_fnum_set* s, int n);
int fbm_has_idx(const dcf_fnum_set* s, std::uint32_t index);
int fbm_set_idx(dcf_fnum_set* s, std::uint32_t index);
void fbm_clr(dcf_fnum_set* s, int n);
void fbm_clr_idx(dcf_fnum_set* s, std::uint32_t index);
int fbm_next_used(const dcf_fnum_set* s, int n);
int fbm_prev_used(const dcf_fnum_set* s, int n);
std::int64_t fbm_next_used_idx(const dcf_fnum_set* s, std::uint32_t index);
std::int64_t fbm_prev_used_idx(const dcf_fnum_set* s, std::uint32_t index);
int fbm_last_used(const dcf_fnum_set* s);
std::int64_t get_last_file_index(const dcf_fnum_set* s);
int fbm_next_free(const dcf_fnum_set* s, int n);
int fbm_prev_free(const dcf_fnum_set* s, int n);
std::int64_t fbm_next_free_idx(const dcf_fnum_set* s, std::uint32_t index);
std::int64_t fbm_prev_free_idx(const dcf_fnum_set* s, std::uint32_t index);
std::int64_t fbm_first_free_idx(const dcf_fnum_set* s);
void dcfu_bitmap_reset(dcf_fnum_set* s);
int dcfu_bitmap_copy(dcf_fnum_set* dst, const dcf_fnum_set* src);
// Directory bitmap of a root group (directories 100-1003).
int dbm_has(const dcf_group_t* g, int d);
void dbm_set(dcf_group_t* g, int d);
void dbm_clr(dcf_group_t* g, int d);
int dbm_next_used(const dcf_group_t* g, int d);
int dbm_prev_used(const dcf_group_t* g, int d);
int dbm_first_used(const dcf_group_t* g);
int dbm_last_used(const dcf_group_t* g);
int dbm_count(const dcf_group_t* g);
// Tables of a root.
int dcfu_create_dir_info(dcf_fnum_set** out, int file_digits);
int dcfu_alloc_root_tables(dcf_root_t* root);
int dcfu_alloc_root_bitmaps(dcf_root_t* root);
void dcfu_reset_root(dcf_root_t* root, int keep_last);
int dcf_ele_add(dcf_root_t* root, std::uint32_t index, std::uint32_t attr, std::uint64_t size, int mode);
void dcf_ele_count_adjust(dcf_root_t* root, std::uint32_t index, int add);
void dcf_ele_sub_size(dcf_root_t* root, std::uint32_t index, std::uint64_t size);
int dcf_ele_pos(dcf_root_t* root, std::uint32_t index);
int dcf_ele_nth(const dcf_root_t* root, int n);
void dcf_ring_reset(dcf_ring_t* ring);
int dcf_ring_push(dcf_ring_t* ring, std::uint32_t index);
int dcf_ring_remove(dcf_ring_t* ring, std::uint32_t index);
int dcf_pend_add(dcf_pend_node_t** head, std::uint32_t key, std::uint64_t bytes);
std::uint64_t check_pending_dcf_ele(dcf_pend_node_t** head, std::uint32_t key);
int release_pending_list(dcf_pend_node_t** head);

// Objects on the card. name out (optional) receives the main file's path.
int dcfu_get_obj_info(const dcf_root_t* root, dcf_obj_info_t* info, std::uint32_t index, char16_t* name,
                      int name_codes);
int dcf_ele_exists(const dcf_root_t* root, std::uint32_t index);
int dcfu_get_obj_size(const dcf_root_t* root, std::uint32_t index, std::uint64_t* size);
int check_dcf_ele_by_fn(const dcf_root_t* root, const char16_t* name, dcf_obj_info_t* info);
int dcf_ele_get_mode(const dcf_root_t* root, std::uint32_t index, int* out);
int dcfu_get_obj_mode(const dcf_root_t* root, std::uint32_t index);
int dcf_ele_change_ext(const dcf_root_t* root, std::uint32_t index, const char16_t* ext);
int dcf_ele_flush_pending(dcf_root_t* root, dcf_root_t* other);
int copy_dcf_ele(int root_type, int src_slot, int dst_slot, std::uint32_t index);
int dcf_ele_copy_checked(int root_type, int src_slot, int dst_slot, std::uint32_t index);
// The same entry under another index (a copy or move that renames).
int copy_dcf_ele_to(int root_type, int src_slot, int dst_slot, std::uint32_t index, std::uint32_t dst_index);

// Navigation through the directory window.
std::uint32_t dcf_ele_next_idx(dcf_root_t* root, std::uint32_t index);
std::uint32_t dcf_ele_prev_idx(dcf_root_t* root, std::uint32_t index);
int dcf_ele_next(dcf_root_t* root, dcf_obj_info_t* info);
int dcf_ele_prev(dcf_root_t* root, dcf_obj_info_t* info);
int dcf_ele_next_filtered(dcf_root_t* root, dcf_obj_info_t* info, std::uint16_t wanted);
int dcf_ele_set_cur(dcf_root_t* root, std::uint32_t index);
int dcf_ele_first(dcf_root_t* root, dcf_obj_info_t* info);
int dcf_ele_reload_cur(dcf_root_t* root, dcf_obj_info_t* info);
int del_dcf_ele(dcf_root_t* root, std::uint32_t index, const char16_t* name, std::uint64_t size);

// Creation and deletion.
int dmf_dcf_create_file(int root_type, const char16_t* ext, char16_t* out, int codes, int kind);
int dcf_add_obj(int root_type, const char16_t* name);
// Enters an object whose information is known into the root and its
// companion root, when its directory is loaded in one of their sets.
int dcf_enter_obj(int root_type, const char16_t* name, const dcf_obj_info_t& info);
int dmf_dcf_del_obj(int root_type, const char16_t* name, int check);
int dcf_del_file_at_real_root(int root_type, const char16_t* name, std::uint32_t index, std::uint64_t size);
int dcf_set_cur_id(int root_type, std::uint32_t index);
int dmf_dcf_del_file(int root_type, const char16_t* name);
int dmf_dcf_del_all_object(int root_type, std::uint32_t filter);
int dmf_dcf_set_file_mode(int root_type, const char16_t* name, int mode);
int dmf_dcf_get_file_mode(int root_type, const char16_t* name);
int dmf_dcf_set_all_file_mode(int root_type, int mode);
int dmf_dcf_modify_filename(int root_type, const char16_t* old_name, const char16_t* new_name);
int dcf_get_cur_id(int root_type);
int dmf_dcf_copy_file(int root_type, const char16_t* src, const char16_t* dst);
int dmf_dcf_mov_file(int root_type, const char16_t* src, const char16_t* dst);
int dmf_dcf_merge_file(int root_type, const char16_t* first, const char16_t* second);
int dmf_dcf_del_dir(int root_type, const char16_t* dir);

// Root type of a command that takes the vrtype as a value: callers pass the
// value itself, the AMP_dmf wrappers a record whose first word holds it.
// Values are 32-bit; a wider argument is the record's address.
inline int dcf_value_type(VP_INT arg) {
  const auto v = static_cast<std::uint64_t>(arg);
  if (v > 0xffffffffu) return static_cast<int>(*reinterpret_cast<const VP_INT*>(arg) & 0xffff);
  return static_cast<int>(v & 0xffff);
}

// Navigation commands (stepping, counts, sizes, directories); -1 for a
// command that is not one of them.
int dcf_nav_cmd(std::uint32_t cmd, VP_INT arg);
int dcf_set_cur_file_at_real_root(int root_type, const char16_t* name);
// Side, temporary and split file commands; -1 for any other command.
int dcf_side_cmd(std::uint32_t cmd, VP_INT arg);
// Root type of a name's extension (last '.'): 0 photos, 1 sound, 2 movies;
// -1 when the extension is not an object kind.
int dcfu_root_type_of_name(const char16_t* name);

// Date-sort index files. A date code is a 16-bit FAT date.
int dcf_ds_code(int year, int month, int day);
int dcf_ds_enabled(void);
int dcf_ds_today(void);
int init_date_sort_file(dcf_drive_t* drv);
int ds_scan_add(dcf_drive_t* drv, std::uint32_t index, int date);
int ds_sort_all(dcf_drive_t* drv);
int fillup_buffer(dcf_drive_t* drv, int date, std::int32_t* buffer, int* count, int cont);
int sort_in_file(dcf_drive_t* drv, int date, std::uint32_t cluster_bytes, int passes, std::int32_t* buffer);
int get_min_date_list(const std::int32_t* heads, int count, std::int32_t* second);
int ds_insert_file(dcf_drive_t* drv, std::uint32_t index, int date);
int ds_append_file(dcf_drive_t* drv, std::uint32_t index, int date);
int delete_from_data_seg(dcf_drive_t* drv, std::uint32_t index, const char16_t* path);
int ds_count_of_date(dcf_drive_t* drv, int date);
int ds_seg_set(dcf_drive_t* drv, int date);
// Reads a date file entry by entry, whatever its size.
class DsReader {
 public:
  DsReader(const dcf_drive_t* drv, int date);
  ~DsReader();
  DsReader(const DsReader&) = delete;
  DsReader& operator=(const DsReader&) = delete;
  bool ok() const { return f_ != nullptr; }
  bool next(std::uint32_t& v);
  void close();

 private:
  struct ff_file* f_ = nullptr;
  std::uint8_t b_[128] = {};
  int len_ = 0, at_ = 0;
};
// Entry number of an index in a date file, -1 when it is not there.
int ds_find_entry(const dcf_drive_t* drv, int date, std::uint32_t index);
// The date whose file lists the index: `date` (a file's own date) when it
// does, else the first listed date that does; -1 for none.
int ds_date_listing(const dcf_drive_t* drv, std::uint32_t index, int date);
// Entries of a date file (at most `cap`); -1 when unreadable.
int ds_read_date(dcf_drive_t* drv, int date, std::int32_t* out, int cap);
int ds_date_path(const dcf_drive_t* drv, int date, const char16_t* tail, char16_t* out, int codes);
// The date file opened with the mode; null (with the message) on failure.
struct ff_file* ds_open_date(const dcf_drive_t* drv, int date, const char16_t* mode);
// Writes entries as a date file (tail after the date code: "" or "_t").
int ds_write_date(const dcf_drive_t* drv, int date, const char16_t* tail, const std::int32_t* v, int n);
int ds_table_find(const dcf_drive_t* drv, int date);
void ds_table_remove(dcf_drive_t* drv, int place);
// After an object left the tables: its entry leaves the date file.
void dcf_ds_forget(std::uint32_t index, const char16_t* path);
// The date-segment operations as functions: -1 below 128 MiB or with date
// sorting off.
int dcf_ds_set_cur_date_seg(int year, int month, int day);
int dcf_ds_get_cur_date_seg(std::int32_t* year, std::int32_t* month, std::int32_t* day);
int dcf_ds_get_next_date_seg(std::int32_t* year, std::int32_t* month, std::int32_t* day);
int dcf_ds_get_prev_date_seg(std::int32_t* year, std::int32_t* month, std::int32_t* day);
int dcf_ds_get_first_date_seg(std::int32_t* year, std::int32_t* month, std::int32_t* day);
int dcf_ds_get_last_date_seg(std::int32_t* year, std::int32_t* month, std::int32_t* day);
int dcf_ds_get_date_seg_amount(std::int32_t* count);
int dcf_ds_get_date_seg_pos(int year, int month, int day);
int dcf_ds_reset(void);
int dcf_ds_del_date_seg(int root_type, int year, int month, int day);
int dcf_ds_del_date_async(int root_type, int year, int month, int day);
// Entries across dates (no command uses them): the entry moved to, -1.
std::int64_t get_next_file_date_seg(dcf_drive_t* drv);
std::int64_t get_prev_file_date_seg(dcf_drive_t* drv);
std::int64_t get_first_file_date_seg(dcf_drive_t* drv);
std::int64_t get_last_file_date_seg(dcf_drive_t* drv);
int ds_is_first_of_all(dcf_drive_t* drv, std::uint32_t index);
int ds_is_last_of_all(dcf_drive_t* drv, std::uint32_t index);
// Entries of all earlier dates plus the position in the current one.
int ds_global_pos(dcf_drive_t* drv);
// Date-sorted navigation commands; -1 for any other command.
int dcf_ds_cmd(std::uint32_t cmd, VP_INT arg);

// Bounded UTF-16 length: n + 1 when the string is longer than n.
int dcf_wcsnlen(const char16_t* s, int n);
