// The FAT file-system kit ("PrFILE2"): FAT12/16/32 volumes with long names,
// served by the server task "prfile2" through 44-byte requests, reaching its
// media only through the block drivers attached to it.
//
// Calls:
//   pdm_init_diskmanager, pf_init_prfile2   start the kit (once per run)
//   pdm_open_disk, pdm_open_partition      made by each block driver's start
//   pdm_media_inserted, pdm_media_ejected  media notifications of the drivers
//   requests (pf_req_t) to the server      everything else, one per call
//
// Results are 0 (or a count, a handle) for success and -1 for failure; the
// reason of the last failure of each task is its error number (pf_errnum).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/itron.h"

// ------------------------------------------------------------------ requests
// Path and pattern arguments are 8-bit strings in codes below 100 and UTF-16
// strings (zero-terminated, UH units) in codes 100 to 199. A path is
// "x:\dir\name" ('/' works too) or relative to the kit's current drive and
// directory (set by PF_REQ_CHDIR). Codes 200 to 399 (the device layer's and
// the fourth set) are not served here and, like unknown codes and codes of
// 400 and more, answer -1 with PF_ERR_ENOSYS.
enum : INT {
  PF_REQ_FOPEN = 1,           // p3 path, p4 mode "r" "r+" "w" "w+" "a" "a+" ('b', 't' ignored) -> pf_file_t*, 0
  PF_REQ_FCLOSE = 2,          // p3 file: commits it (data, FAT, entry, FSInfo)
  PF_REQ_FREAD = 3,           // p3 buffer, p1 item size, p2 count, p4 file -> whole items, -1
  PF_REQ_FWRITE = 4,          // the same; a full volume writes what fits (short count, ENOSPC)
  PF_REQ_REMOVE = 7,          // p3 path of a closed, writable plain file
  PF_REQ_RENAME = 8,          // p3 old path, p4 new name (in place) or path (same drive); no replace
  PF_REQ_MKDIR = 9,           // p3 path
  PF_REQ_RMDIR = 10,          // p3 path of an empty directory that is no drive's current one
  PF_REQ_CHDIR = 11,          // p3 path: current drive and directory of the kit (one for all tasks)
  PF_REQ_FSTAT = 12,          // p3 path, p4 pf_stat_t*; an open file reports its current size
  PF_REQ_SETATTR = 13,        // p3 path of a file, p1 bits (read-only, hidden, system, archive)
  PF_REQ_MOUNT = 14,          // drive: mounts (again after a media change); 0 when mounted
  PF_REQ_FORMAT = 15,         // drive, p3 option string (8-bit); see pf_format_params_t
  PF_REQ_DRVSET = 16,         // drive, p1 value: bit 0 write-through (every write request commits)
  PF_REQ_FEOF = 18,           // p3 file -> 1 when the position is at or past the end, else 0
  PF_REQ_GETDEV = 20,         // drive, p3 pf_devinf_t*
  PF_REQ_DEVQUERY = 21,       // drive, p3 pf_drvquery_t*: state of the drive record
  PF_REQ_GETVOL = 22,         // drive, p3 pf_volinfo_t*
  PF_REQ_ERRNUM = 23,         // -> the caller's last error number
  PF_REQ_SETATTR_DIR = 24,    // p3 path of a directory, p1 bits
  PF_REQ_DETACH = 25,         // drive: forced unmount, the letter is free again
  PF_REQ_ATTACH = 27,         // p3 null-terminated array of pf_drive_rec*; all or none
  PF_REQ_FINDFIRST = 28,      // p3 pattern ('*', '?'; "*.*" is everything), p1 mask, p4 pf_dta_t*
  PF_REQ_FINDNEXT = 29,       // p3 pf_dta_t*; -1 with ENOENT after the last entry
  PF_REQ_SETUPFSI = 30,       // drive, p1 mode (PF_FSI_*), FAT32 only
  PF_REQ_FLUSH = 33,          // drive, p1 value: commits every open file and writes back the
                              // caches; value bit 0 also drops the clean cached sectors
  PF_REQ_FSYNC = 34,          // p3 file: commits it
  PF_REQ_CLSTLINK = 35,       // p3 file, p1 mode, p4 pf_clstlink_t* (see fatkit/clstlink.h)
  PF_REQ_CHMOD = 38,          // p3 pf_dta_t* (entry last found), p1 mode (PF_CHMOD_*), drive byte = value
  PF_REQ_UNMOUNT = 39,        // drive, p1 mode: bit 0 forced (open files are committed and
                              // dropped); without it, open files answer EBUSY
  PF_REQ_COMBINE = 40,        // p3 path, p4 second path: see below
  PF_REQ_DIVIDE = 42,         // p3 path, p4 new path, p1 byte offset: see below
  PF_REQ_MOVE = 46,           // p3 source, p4 destination: as rename, replacing a plain file
  PF_REQ_CINSERT = 47,        // p3 path, p1 cluster index, p2 count (<= 65535) -> count, -1
  PF_REQ_CDELETE = 49,        // p3 path, p1 cluster index, p2 count -> clusters removed, -1
  PF_REQ_SET_FSICACHE = 51,   // drive, p3 pf_fsicache_t* (flags and interval are taken)
  PF_REQ_GET_FSICACHE = 52,   // drive, p3 pf_fsicache_t*
  PF_REQ_CLEANDIR = 66,       // p3 directory, p4 name pattern, p1 filter, p5 UW* count removed:
                              // removes matching plain files (read-only ones too), never directories
  PF_REQ_MKDIR_PATH = 67,     // p3 path: creates every missing directory of it
  PF_REQ_FSEEK = 75,          // p3 file, p4 const UW* absolute position (past the end allowed:
                              // a write there leaves a gap of zeros)
  PF_REQ_CHMODDIR = 76,       // p3 directory, p4 pattern, p1 filter, p2 mode, p5 UW* count changed

  PF_REQ_W_FOPEN = 101,       // the same requests with UTF-16 strings (the open mode too)
  PF_REQ_W_REMOVE = 102,
  PF_REQ_W_RENAME = 103,
  PF_REQ_W_MKDIR = 104,
  PF_REQ_W_RMDIR = 105,
  PF_REQ_W_CHDIR = 106,
  PF_REQ_W_FSTAT = 107,
  PF_REQ_W_SETATTR = 108,
  PF_REQ_W_SETATTR_DIR = 109,
  PF_REQ_W_FINDFIRST = 111,
  PF_REQ_W_FINDNEXT = 112,
  PF_REQ_W_CHMOD = 113,
  PF_REQ_W_COMBINE = 114,
  PF_REQ_W_DIVIDE = 115,
  PF_REQ_W_MOVE = 117,
  PF_REQ_W_CINSERT = 118,
  PF_REQ_W_CDELETE = 120,
  PF_REQ_W_CLEANDIR = 124,
  PF_REQ_W_MKDIR_PATH = 125,
  PF_REQ_W_CHMODDIR = 129,
};

// Cluster edits take closed, writable plain files (an open one answers
// EBUSY) and count clusters from 0 at the start of the file:
// - insert: count zeroed clusters in front of the cluster at the index
//   (index = the file's cluster count appends, after completing the last
//   cluster with zeros); the size grows by count clusters. A directory
//   takes clusters at its end only (room for entries made ahead).
// - delete: up to count clusters from the index (clipped at the end); the
//   size loses the file bytes that lay in them.
// - divide: the new file gets the clusters from the one holding the offset
//   to the end (size - offset rounded down to a cluster); the first keeps
//   the bytes before the offset. The cluster holding the offset is copied
//   for the first file, so the two never share a cluster.
// - combine: the first file is completed to whole clusters with zeros, the
//   second file's clusters follow it, and the second name goes.

// The request record. On the target it is 44 bytes of 32-bit words; here the
// words that carry pointers (and the result, which carries a file pointer
// for an open) are pointer-sized, in the same order.
typedef struct pf_req {
  ID tid;          // the caller's task id
  INT code;        // PF_REQ_*
  UB drive;        // drive letter; the attribute value of PF_REQ_CHMOD
  UB rsv[3];
  VP_INT p1;       // first integer argument
  VP_INT p2;       // second integer argument
  VP p3;           // first pointer argument
  VP p4;           // second pointer argument
  VP p5;           // third pointer argument
  VP p6;
  VP p7;
  VP_INT result;   // the kit's answer
} pf_req_t;

// What travels through the server's mailbox: the kernel message header
// followed by the request. The server writes the answer into it and wakes
// the sender (wup_tsk) with the id in its tid field.
typedef struct pf_msg {
  T_MSG hdr;
  pf_req_t req;
} pf_msg_t;

// The server record: where requests go.
typedef struct pf_server {
  ID mbxid;   // mailbox of the server (0 before pf_init_prfile2)
  ID tskid;   // the server task "prfile2"
} pf_server_t;

const pf_server_t* pf_get_server(void);

// Server task: name, priority and the target's stack size.
#define PF_SERVER_NAME "prfile2"
#define PF_SERVER_PRI 50
#define PF_SERVER_STKSZ 0x2000

// ------------------------------------------------------------------ errors
// Error numbers (pf_errnum). 10, 21 and 22 are the attach, driver and
// sector-size errors the block drivers know.
enum : INT {
  PF_ERR_NONE = 0,
  PF_ERR_ENOENT = 1,        // no such file or directory
  PF_ERR_EEXIST = 2,        // the name exists
  PF_ERR_EACCES = 3,        // read-only entry, or an open mode that does not allow it
  PF_ERR_EBUSY = 4,         // the file is open, the directory is current
  PF_ERR_ENOTEMPTY = 5,     // directory not empty
  PF_ERR_EMFILE = 6,        // too many open files
  PF_ERR_ENOSPC = 7,        // no free cluster, or a full fixed root directory
  PF_ERR_EBADF = 8,         // not an open file of the kit (or its medium went away)
  PF_ERR_ENAMETOOLONG = 9,  // a name or a path exceeds its bound
  PF_ERR_EINVAL = 10,       // bad argument (attach records included)
  PF_ERR_ENOTDIR = 11,      // a path component is not a directory
  PF_ERR_EISDIR = 12,       // a directory where a file is needed
  PF_ERR_EROFS = 13,        // read-only or damaged volume
  PF_ERR_ENOMEDIUM = 14,    // no medium, drive not mounted or not attached
  PF_ERR_EFORMAT = 15,      // no FAT volume on the medium (unformatted)
  PF_ERR_ECORRUPT = 16,     // damaged structure found (loop, bad cluster link)
  PF_ERR_ENOSYS = 17,       // request code not served
  PF_ERR_EXDEV = 18,        // source and destination on different drives
  PF_ERR_EIO = 21,          // the block driver failed
  PF_ERR_ESECTOR = 22,      // sector size the kit cannot serve
};

// The calling task's last error number: each task keeps its own, and a
// successful request leaves it as it was.
INT pf_errnum(void);

// ------------------------------------------------------------------ limits
#define PF_MAX_FILES 20        // open files at once; the 21st open fails (EMFILE)
#define PF_MAX_DRIVES 26       // drive letters a to z
#define PF_MAX_DISKS 13        // disk and partition entries of the disk manager
#define PF_MAX_NAME 255        // units of one long name
#define PF_MAX_PATH 520        // units of a path argument, terminator excluded

// ------------------------------------------------------------------ attributes
#define PF_ATTR_RDONLY 0x01u
#define PF_ATTR_HIDDEN 0x02u
#define PF_ATTR_SYSTEM 0x04u
#define PF_ATTR_VOLUME 0x08u
#define PF_ATTR_DIR 0x10u
#define PF_ATTR_ARCH 0x20u
// Attribute masks (find-first, the walks): an entry matches when each of
// its attribute bits is in the mask, a plain file (neither directory nor
// volume label) counting as having PF_ATTR_FILES and a directory's archive
// bit not counting. 0x12 finds directories, 0x61 plain files that are not
// hidden or system, 0x60 those that are not read-only either, 0x41 the
// read-only ones, 0x7f everything. "." and ".." are never reported.
#define PF_ATTR_FILES 0x40u

// Filter of the clean and attribute walks: low byte an attribute mask as in
// find-first; these bits on top. 0x21020 takes plain files that are not
// read-only (nor hidden or system), 0x2007f every file.
#define PF_FILTER_PLAIN 0x1000u        // plain files may match (as PF_ATTR_FILES)
#define PF_FILTER_FILES_ONLY 0x20000u  // never touch directories

// Modes of the attribute change of a found entry (PF_REQ_CHMOD).
#define PF_CHMOD_SET 1      // attribute |= value
#define PF_CHMOD_CLEAR 2    // attribute &= ~value
#define PF_CHMOD_QUERY 3    // no change; the record is refreshed
#define PF_CHMOD_REPLACE 6  // attribute = value
// Modes of the attribute walk (PF_REQ_CHMODDIR): one of these with the
// attribute bits in the low byte.
#define PF_CHMODDIR_SET 0x4000u
#define PF_CHMODDIR_CLEAR 0x2000u

// ------------------------------------------------------------------ files
#define PF_FMODE_READ 0x1u
#define PF_FMODE_WRITE 0x2u
#define PF_FMODE_APPEND 0x4u

// The kit's file record. The file API reads position, size and mode directly.
typedef struct pf_file {
  UW magic;      // PF_FILE_MAGIC while the file is open
  UW mode;       // PF_FMODE_* bits of the open mode
  UW position;   // current byte position
  UW size;       // file size as the directory entry will record it
  INT slot;      // the kit's slot of this file
} pf_file_t;
#define PF_FILE_MAGIC 0x50464c45u

// The cluster link of an open file (pf_fsetclstlink) is declared in
// "fatkit/clstlink.h".

// Stat record: size, six FAT date/time words, attribute.
typedef struct pf_stat {
  UW size;
  UH ctime_cs;   // creation time, hundredths of a second (0-199)
  UH mtime;      // modification time: hour << 11 | minute << 5 | second / 2
  UH mdate;      // modification date: (year - 1980) << 9 | month << 5 | day
  UH ctime;      // creation time
  UH cdate;      // creation date
  UH adate;      // last access date
  UB attr;
} pf_stat_t;

// Search record of find-first / find-next / chmod. The first fields describe
// the entry found (the long names are empty when the entry has none; the
// 8-bit forms show '_' for characters they cannot hold); the rest is the
// kit's search state and must not be changed between the calls.
typedef struct pf_dta {
  UH time;                 // modification time
  UH date;                 // modification date
  UW size;
  UB attr;
  char short_name[13];     // "NAME.EXT"
  char long_name[PF_MAX_NAME + 1];        // the long name, empty when none
  UH short_name_w[13];
  UH long_name_w[PF_MAX_NAME + 1];
  // search state
  UW st_magic;
  UB st_drive;             // drive index 0-25
  UB st_mask;              // attribute mask
  UB st_wide;              // the pattern came as UTF-16
  UB st_rsv;
  UW st_dir;               // first cluster of the directory (0: fixed root)
  UW st_next;              // index of the next entry to look at
  UW st_found;             // index of the short entry last found
  UW st_first;             // index of the first entry (long-name part) of it
  UW st_mount;             // mount generation the state belongs to
  UH st_pattern[PF_MAX_NAME + 1];
} pf_dta_t;

// Drive information (PF_REQ_GETDEV).
typedef struct pf_devinf {
  UW total_clusters;
  UW free_clusters;
  UW bytes_per_sector;
  UW sectors_per_cluster;
} pf_devinf_t;

// Volume information (PF_REQ_GETVOL): label padded with spaces to 11 bytes
// and terminated, then the FAT width, the FAT count and the media byte.
typedef struct pf_volinfo {
  char label[12];
  UW fat_bits;    // 12, 16 or 32
  UW num_fats;
  UW media;
  UW serial;
} pf_volinfo_t;

// Drive query (PF_REQ_DEVQUERY).
#define PF_DQ_ATTACHED 0x01u
#define PF_DQ_MOUNTED 0x02u
#define PF_DQ_READONLY 0x04u
#define PF_DQ_PRESENT 0x08u
#define PF_DQ_DAMAGED 0x10u
typedef struct pf_drvquery {
  UW status;         // PF_DQ_*
  UW fat_bits;       // 0 when not mounted
  UW first_sector;   // volume start on the disk
  UW total_sectors;  // sectors of the volume (device sectors)
  UW media_attr;     // the driver's media attributes
  UW open_files;
  UW fsi_mode;       // PF_FSI_* state bits
  UW setting;        // last drive setting
} pf_drvquery_t;

// FSInfo handling (PF_REQ_SETUPFSI modes; bits may be combined).
#define PF_FSI_TRUST 0x1u    // take a valid FSInfo free count as a hint at mount
#define PF_FSI_WRITE 0x2u    // write the FSInfo sector now with the exact count
#define PF_FSI_ENABLE 0x4u   // keep the FSInfo sector current (the default)
#define PF_FSI_RECOUNT 0x8u  // count the free clusters from the FAT now
#define PF_FSI_DISABLE 0x10u // stop keeping it current (it is marked unknown)

// Each drive's FSInfo write-back record (PF_REQ_GET_FSICACHE / SET).
#define PF_FSIC_WRITEBACK 0x1u
typedef struct pf_fsicache {
  UW flags;       // PF_FSIC_WRITEBACK: write the sector every `interval` changes
  UW changes;     // requests that changed the free count since the last write
  UW interval;    // changes between writes; 0: only at sync, flush, close, unmount
  UW free_count;  // current free count, 0xffffffff when not known (read only)
  UW next_free;   // allocation hint (read only)
} pf_fsicache_t;

// ------------------------------------------------------------------ block drivers
typedef struct blkdrv_disk_info {
  UW total_sectors;
  UH cylinders;
  UB heads;
  UB sectors_per_track;
  UH bytes_per_sector;   // the kit serves 512
  UW media_attr;         // bit 0 write-protected
  UW format_param;
} blkdrv_disk_info;
#define BLKDRV_MEDIA_WP 0x1u

// The eight operations, in slot order. 0 is success, anything else failure.
typedef struct blkdrv_ops {
  INT (*init)(UW disk);
  INT (*final)(UW disk);
  INT (*mount)(UW disk);
  INT (*unmount)(UW disk);
  INT (*format)(UW disk, const char* param);
  INT (*pread)(UW disk, UB* buf, UW sector, UW count, UW* done);
  INT (*pwrite)(UW disk, const UB* buf, UW sector, UW count, UW* done);
  INT (*get_info)(UW disk, blkdrv_disk_info* info);
} blkdrv_ops;

// An entry of the kit's disk table, written by a driver's bind function.
typedef struct pdm_disk_tbl {
  const blkdrv_ops* ops;
  UW ext;
} pdm_disk_tbl;

typedef struct blkdrv_bind_rec {
  INT (*bind)(pdm_disk_tbl* tbl, UW ext);
  UW ext;
} blkdrv_bind_rec;

// Cache given with a drive: 40 bytes of page descriptor and 512 bytes of
// sector buffer per page. The FAT cache reads and writes in groups of
// fat_buf sectors, the data cache in groups of data_buf sectors.
typedef struct pf_cache_cfg {
  VP page_desc;     // (fat_pages + data_pages) x 40 bytes, 4-byte aligned
  VP sector_buf;    // (fat_pages + data_pages) x 512 bytes, 4-byte aligned
  UH fat_pages;
  UH data_pages;
  UW fat_buf;
  UW data_buf;
} pf_cache_cfg;
#define PF_PAGE_DESC_SIZE 40

// The record a driver's start returns and the attach takes.
typedef struct pf_drive_rec {
  UW part_handle;      // from pdm_open_partition
  pf_cache_cfg* cache;
  char drive_letter;   // 0: the kit chooses; the kit writes the letter given
  UB status;           // PF_DRV_* (written by the kit)
  VP self;             // the record's own first field
  UW rsv;
} pf_drive_rec;
#define PF_DRV_ATTACHED 0x01u
#define PF_DRV_MOUNTED 0x02u   // a volume is mounted
#define PF_DRV_READONLY 0x04u  // ... and read-only (write-protected or damaged)

// ------------------------------------------------------------------ start
// Clears the disk manager (13 disk and 13 partition entries).
INT pdm_init_diskmanager(void);
// Creates the server's mailbox and its task "prfile2" and clears the drive
// and file tables. Both arguments must be 0.
INT pf_init_prfile2(UW config, VP param);

// Opens the disk of a bind record (the same record again reuses the disk and
// counts one more open); calls the driver's init at the first open.
INT pdm_open_disk(const blkdrv_bind_rec* bind, UW* disk);
INT pdm_close_disk(UW disk);
// Opens partition n of a disk: the volume at sector 0, or the n-th FAT
// entry of its partition table.
INT pdm_open_partition(UW disk, UW n, UW* part);
INT pdm_close_partition(UW part);

// Media notifications from the drivers (task or handler context).
INT pdm_media_inserted(UW disk);
INT pdm_media_ejected(UW disk);

// ------------------------------------------------------------------ hooks
typedef struct pf_sys_date {
  UH year;   // full year, 1980-2107
  UH month;  // 1-12
  UH day;    // 1-31
} pf_sys_date_t;
typedef struct pf_sys_time {
  UH hour;
  UH min;
  UH sec;
  UH msec;
} pf_sys_time_t;
// Called (in the server task) whenever the kit stamps an entry. Without a
// callback, or with a date out of range, 1980-01-01 00:00:00 is used.
void pf_set_datetime_cb(void (*cb)(pf_sys_date_t* date, pf_sys_time_t* time));

// The formatter's device hooks. slot is the drive index (letter - 'a').
// Zeroes count clusters of the chain that starts at first (already in the
// FAT on the medium): 0 or negative. The kit asks it for every cluster it
// must hand out zeroed (new directory clusters, inserted clusters) and
// zeroes them itself when the hook fails or is missing.
void pf_set_zero_clusters_hook(INT (*hook)(INT slot, UW first, UW count));
// Counts the free clusters of a FAT32 volume: the count or negative. When
// drive information is asked for and neither a valid FSInfo count nor a
// count of the kit's own is at hand, its answer serves as a hint (like a
// FSInfo count); PF_FSI_RECOUNT makes the kit count exactly.
void pf_set_count_free_hook(INT (*hook)(INT slot, UW sectors_per_read));

// Format (PF_REQ_FORMAT): open files answer EBUSY; the drive is unmounted;
// a driver with a format operation formats its medium itself (with the
// option string); otherwise the kit lays the volume out from the driver's
// geometry: options (comma separated) FAT12 / FAT16 / FAT32, spc=N,
// bs=N (partition start: a partition table is written), label=NAME (padded
// with spaces to 11 bytes). The boot sector is written last. Then the new
// volume is mounted.
// Format parameters: filled with the geometry and the options by the kit,
// completed by the parameter hook (which also judges the option words the
// kit does not know), used by the kit's own layout.
typedef struct pf_format_params {
  UW first_sector;     // partition start (hidden sectors)
  UW boot_sector;      // "bs" option: partition start asked for, 0 none
  UW last_sector;
  UW reserved;         // 0: 32 for FAT32, 1 otherwise
  UW sectors;          // sectors of the partition
  UH heads;
  UH sectors_per_track;
  UH sectors_per_cluster;  // 0xffff: open
  UW sectors_per_fat;      // 0: computed by the kit
  UH root_entries;         // 0: 512 (FAT12/16)
  UH fat_bits;             // 12, 16, 32 (0: open)
  UH part_type;            // 1, 4, 6, 11 (0xffff: open)
  UH medium;
  char label[11];          // spaces for none
  UW serial;               // 0: from the date and time
} pf_format_params_t;
// Returns 0 to go on, negative to refuse the format.
void pf_set_format_param_hook(INT (*hook)(UW size_mb, const char* options, pf_format_params_t* p));

// The mixed-volume flag (boot option "prf2=mixedvol"), read at each request:
// non-zero, 8-bit names are Latin-1 (every byte value is a character); 0,
// 8-bit names are ASCII and bytes above 0x7f are refused. Without a pointer
// the flag counts as set. Short names are code page 437 on the card; as
// Latin-1 8-bit names, their characters that Latin-1 lacks (σ, Greek letters,
// box drawing, ƒ, ₧) list as their code page byte, and that byte in an 8-bit
// path names exactly such a character of a short name (never a '_').
// UTF-16 names always carry the characters themselves.
void pf_set_config(const UB* mixed_volume);

// Text output of the kit (one line without line end); default: nothing.
void pf_set_print_hook(void (*print)(const char* line));
// Naming of the server task (the firmware's task_set_name); default: nothing.
void pf_set_task_name_hook(void (*set_name)(ID tskid, const char* name));
