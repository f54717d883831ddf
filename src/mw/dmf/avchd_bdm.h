// The byte layouts of the AVCHD database's fixed files (big-endian):
// INDEX.BDM ("INDX0100") with its IDEX block, MOVIEOBJ.BDM ("MOBJ0100") and
// AVCHDTN\THUMB.TID ("TIDX0100"). Encoders of whole files from table values,
// and checked walks that hand what a file holds to the loader's tables.
// Every count, address and length is checked against the file size and the
// section that holds it; a malformed file is refused whole (-1).
#pragma once

#include <cstdint>
#include <span>

inline constexpr std::uint32_t AVCHD_INDEX_START = 78;
inline constexpr std::uint32_t AVCHD_IDEX_INFO = 314;
inline constexpr std::uint32_t AVCHD_IDEX_NAMES_AT = 40 + AVCHD_IDEX_INFO;  // 354
inline constexpr std::uint32_t AVCHD_MOBJ_HEAD = 40;
inline constexpr std::uint32_t AVCHD_MOBJ_BODY = 50;  // first movie object
inline constexpr std::uint32_t AVCHD_MOBJ_CMD = 12;
inline constexpr std::uint32_t AVCHD_TID_ENTRIES = 72;
inline constexpr std::uint32_t AVCHD_TID_ENTRY = 12;

// The application information of an IDEX block.
struct avchd_idex_info_t {
  std::uint16_t ui_maker_id, ui_maker_code;
  std::uint8_t ui_private[32];
  std::uint8_t ui_flag_a, ui_flag_b, ui_flag_c, ui_protect;
  std::uint16_t ui_thumb_ref;
  std::uint8_t ui_val_a, ui_val_b, ui_val_c, ui_val_d;
  std::uint8_t ui_time[7];
  std::uint8_t ui_charset, ui_name_len;
  std::uint8_t ui_name[255];
};

// Name lists: first playback, menu, movie.
enum : int { AVCHD_NAMES_FP = 0, AVCHD_NAMES_MENU = 1, AVCHD_NAMES_MOVIE = 2 };
struct avchd_name_t {
  std::uint32_t number;        // NNNNN of the playlist
  std::uint8_t kind;           // movie names: 1 ordinary, 2 class playlist
  std::uint16_t title_index;   // movie names
};
struct avchd_maker_blob_t {
  std::uint16_t id1, id2;
  std::span<const std::uint8_t> data;
};

struct avchd_index_doc_t {
  std::uint16_t fp_mobj, top_menu_mobj;
  std::span<const std::uint32_t> titles;  // movie object of each title
  bool block;                             // one IDEX block {0x1000, 0x0100}
  avchd_idex_info_t info;
  std::span<const avchd_name_t> names[3];
  std::span<const avchd_maker_blob_t> maker;
};
// The file length of a document, and the file itself into out (-1 when out
// is short). The application information is written as given (the writer
// stamps ui_time first).
std::uint32_t avchd_index_size(const avchd_index_doc_t& d);
std::int32_t avchd_put_index(std::span<std::uint8_t> out, const avchd_index_doc_t& d);

struct avchd_index_visit_t {
  void* ctx;
  void (*refs)(void* ctx, std::uint16_t fp_mobj, std::uint16_t top_menu_mobj);
  void (*title)(void* ctx, std::uint32_t index, std::uint16_t mobj);
  // An extension entry; its block is read only when this answers 0.
  int (*entry)(void* ctx, std::uint32_t index, std::uint16_t id1, std::uint16_t id2, std::uint32_t start,
               std::uint32_t length);
  void (*info)(void* ctx, std::uint32_t block, const avchd_idex_info_t& info);
  void (*name)(void* ctx, std::uint32_t block, int list, const avchd_name_t& n);
  // Maker data: the bytes lie at offset, length long.
  void (*maker)(void* ctx, std::uint32_t block, std::uint16_t id1, std::uint16_t id2, std::uint32_t offset,
                std::uint32_t length);
};
// Checks the whole file first and then hands it on: 0, or -1 after a line
// naming the fault, with nothing handed on.
int avchd_walk_index(std::span<const std::uint8_t> f, const avchd_index_visit_t* v);
void avchd_put_idex_info(std::uint8_t* out314, const avchd_idex_info_t& i);
void avchd_get_idex_info(const std::uint8_t* in314, avchd_idex_info_t* i);

// MOVIEOBJ.BDM: the 40-byte header, the 10-byte body head (length, count),
// one object's 4-byte head; the walk hands each object's file position and
// command count on, after checking that the objects fill the file exactly.
int avchd_put_mobj_head(std::span<std::uint8_t> out, std::uint32_t body_length, std::uint32_t count);
int avchd_put_mobj_obj(std::span<std::uint8_t> out, std::span<const std::uint8_t> cmds, std::uint32_t count);
int avchd_walk_mobj(std::span<const std::uint8_t> f, void* ctx,
                    void (*obj)(void* ctx, std::uint32_t index, std::uint32_t pos, std::uint16_t count));

// THUMB.TID.
struct avchd_tid_ent_t {
  std::uint16_t tn_number, tn_key;
  std::uint32_t tn_block;
  std::uint16_t tn_val1, tn_val2;
};
std::uint32_t avchd_tid_size(std::uint32_t count);
std::int32_t avchd_put_tid(std::span<std::uint8_t> out, std::span<const avchd_tid_ent_t> ents, std::uint16_t next,
                           std::uint16_t aux);
// An empty length (0) is an empty index; the head's values and each entry
// are handed on after the whole file checks.
struct avchd_tid_visit_t {
  void* ctx;
  void (*head)(void* ctx, std::uint16_t count, std::uint16_t next, std::uint16_t aux);
  void (*entry)(void* ctx, const avchd_tid_ent_t& e);
};
int avchd_walk_tid(std::span<const std::uint8_t> f, const avchd_tid_visit_t* v);

// Seven BCD bytes (century, year, month, day, hour, minute, second).
void avchd_bcd_time(std::uint32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                    std::uint32_t minute, std::uint32_t second, std::uint8_t out[7]);
