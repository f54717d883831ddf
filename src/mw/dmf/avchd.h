// AVCHD implementation of media file management: one database per drive
// under <root>AVCHD\ (the root is "D:\PRIVATE\" on the card slots), held in
// memory between scans: thumbnail index, index and its IDEX block, movie
// objects and the playlists the index names.
#pragma once

#include <cstdint>

#include "avchd_bdm.h"
#include "avchd_mpl.h"
#include "kernel/itron.h"
#include "mw/dmf.h"
#include "mw/movie.h"

constexpr int AVCHD_DRIVES = 5;
constexpr int AVCHD_ROOT = 13;  // code units with the terminator
constexpr std::int32_t AVCHD_ID_BASE = 1000000000;

// Option bits of avchd_t::flags.
constexpr std::uint32_t AVCHD_APPEND_LAST = 0x004u;
constexpr std::uint32_t AVCHD_LOWEST_CLIP = 0x008u;
constexpr std::uint32_t AVCHD_LOWEST_PLIST = 0x010u;
constexpr std::uint32_t AVCHD_NO_STREAM_CHECK = 0x400u;
constexpr std::uint32_t AVCHD_DATE_CHECK = 0x800u;
// A divided recording's second part moves directly behind its first.
constexpr std::uint32_t AVCHD_DIVIDE_BEHIND = 0x100u;
constexpr std::uint32_t AVCHD_FLAGS_DEFAULT = 0x51Fu;

constexpr std::uint32_t HMSG_AVCHD_DRIVE_ACTIVATED = 0x4006000du;
constexpr std::uint32_t HMSG_AVCHD_SCAN_DONE = 0x4006000eu;

// Entries keep the length and offset of their bytes in the current file;
// a detail (pool 1) marks one that is new or changed and is written afresh
// by the next playlist write, which then releases it.
struct pitem_ent_t {
  std::uint32_t len, offset;
  std::uint16_t mark_count, seg_count;
  std::uint8_t cc;
  std::int32_t clip_id;
  pitem_detail_t* detail;
  std::uint32_t in_time, out_time;  // 45 kHz, as the file has them (or will)
  std::uint8_t* raw;  // pool 1: the item's len + 2 bytes from another file (a copy)
};
struct mark_ent_t {
  std::uint32_t len, offset;
  std::uint16_t pitem;
  std::uint32_t eoff;  // its mark extension in the current file; 0 when none
  mark_detail_t* detail;
  emark_detail_t* edetail;
  std::uint32_t time;  // 45 kHz, as the file has it (or will)
};
// A playlist of a drive as the scan found it.
struct plist_rec_t {
  pitem_ent_t* pitems;
  std::uint16_t pitem_count, subitem_count;
  std::uint16_t plist_no;
  std::uint8_t video_format, plist_type, random_access;
  std::uint16_t rec_count;
  std::uint8_t uo_mask[8];
  char16_t side_ext[7];
  mark_ent_t* marks;
  std::uint16_t mark_count;
  std::uint32_t plex_part1;  // file offset of the PLEX block's part 1; 0 when none
  std::uint16_t plex_emarks;
  std::uint32_t part3, part3_len;  // the block's maker data in the current file
  bool plex;                       // the playlist has its extension block
  plist_meta_t* meta;              // new part 1
};

struct avchd_maker_ent_t {
  std::uint16_t id1, id2;
  std::uint32_t length;
  std::uint8_t* data;  // pool 1
};
struct avchd_mobj_t {
  std::uint8_t* cmds;  // pool 1, 12 x count; null when the commands are in the file only
  std::uint32_t pos;   // of the flag bytes in the current MOVIEOBJ.BDM
  std::uint16_t count;
};

struct avchd_drive_t {
  std::uint32_t slot;
  std::int16_t lock;
  char16_t root[AVCHD_ROOT];
  bool db_refused;  // the last scan could not read the database
  // playlist table
  std::int32_t cur_id;
  std::uint16_t plist_count;
  std::uint16_t cur_plist;  // index of the current playlist
  std::uint16_t cur_pitem;  // index of the current play item in it
  plist_rec_t* plists;
  std::uint32_t rec_count, clip_count;
  std::uint32_t mark_total;
  std::uint32_t clip_bytes, plist_bytes;
  std::uint8_t* clip_bits;
  std::uint8_t* plist_bits;
  // thumbnail table
  avchd_tid_ent_t* thumbs;
  std::uint16_t thumb_count, next_thumb, thumb_aux;
  // index table and its one IDEX block
  std::uint32_t* titles;
  std::uint16_t title_count;
  std::uint16_t top_menu_mobj, fp_mobj;
  bool has_block;
  std::uint16_t blk_id1, blk_id2;
  avchd_idex_info_t info;
  avchd_name_t* names[3];
  std::uint16_t name_count[3];
  avchd_maker_ent_t* makers;
  std::uint16_t maker_count;
  // movie objects
  avchd_mobj_t* mobjs;
  std::uint16_t mobj_count;
};

struct avchd_t {
  std::uint8_t* maker_data;
  std::uint32_t maker_data_cap;
  std::uint8_t plist_type, plist_resolution, index_dirty, mobj_dirty, create_option;
  std::uint16_t maker_id, maker_code;
  std::uint32_t drive_count;
  std::uint32_t maker_data_len;
  avchd_drive_t* drives;
  std::uint32_t flags;
  std::uint16_t max_plist_number, max_items, max_subitems, max_clip_number, max_thumbs, mark_threshold, max_plists,
      max_maker_blocks, max_fp_titles, max_menu_titles, max_movie_titles, max_mobjs, max_mobj_cmds;
  // what the drives' tables were sized for
  std::uint16_t sized_clip_number, sized_plist_number, sized_plists;
  char16_t side_tag[7];
  char16_t internal[2];
};

extern avchd_t* G_avchd;

// The drive record of a slot; null when none.
avchd_drive_t* avchd_drive_of_slot(std::uint32_t slot);
// The scan of one drive; 0 or -1.
int avchd_search_files(std::uint32_t slot);
// Number n used: bit 0x80 >> (n % 8) of byte n / 8.
bool avchd_bit(const std::uint8_t* bits, std::uint32_t n);
// The value of the five code units before the last '.', digits only.
std::int32_t avchd_name_to_number(const char16_t* name);
// The database's side of the playlist class: a finished recording entered
// into the playlist of `path` (0xbd00002f), and the path of the current
// playlist (0xbd000037). 0 or -1.
int avchd_db_enter_recording(const char16_t* path, int mark, int cc, const fmt_movie_t* m, int block);
int avchd_db_cur_plist_path(char16_t* out, std::int32_t units);
// A written thumbnail {number, number, size, two values}: entered in the
// thumbnail index of the drive of `path` and given to the last chapter mark
// of its current playlist (extension block `block`), then the playlist and
// the index written; the write's result, -1 when nothing takes it.
int avchd_db_add_thumb(const char16_t* path, const avchd_tid_ent_t& e, int block);
// The source and destination playlist paths of the next MW_DMF_COPY_FILE or
// MW_DMF_MOV_FILE (at most 127 code units each); the word is kept.
void avchd_set_copy_paths(const char16_t* source, const char16_t* destination, std::uint32_t word);
// The playlist implementation's context back to power-on (with the database).
void avchd_plist_reset();
// Writes the playlist of `path` (removed when it has no item left), the
// thumbnail index and the dirty index and movie-object files; 0 or -1.
int avchd_write_db(const char16_t* path, int mode);
// Sorts a[first..last] (both included) ascending, in place.
void avchd_heap_sort(std::uint32_t* a, std::int32_t first, std::int32_t last);
