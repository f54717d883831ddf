// The byte layout of an AVCHD movie playlist file (PLAYLIST\NNNNN.MPL,
// "MPLS0100", big-endian): the encoders of every section and entry that the
// playlist writers put together, and the checked walk that the readers load
// a file with. Nothing here touches a file; the writers and readers hand
// their bytes in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Detail records: the field values of an entry that is new or changed.
struct avchd_stream_ent_t {
  std::uint8_t type;        // 1 stream of the main clip, 2 of a sub-path
  std::uint8_t subpath_id;  // type 2
  std::uint16_t pid;
};
struct avchd_stream_attr_t {
  std::uint8_t coding;  // 0x1B H.264, 0x80 LPCM, 0x81 AC-3, 0x90/0x91 graphics
  std::uint8_t format;  // video format, or audio presentation type
  std::uint8_t rate;    // frame rate, or sampling frequency
  std::uint32_t lang;   // 24-bit language code (audio and graphics)
};
struct avchd_stream_group_t {
  avchd_stream_ent_t ent[2];
  avchd_stream_attr_t attr[2];
};
enum : int { AVCHD_VIDEO = 0, AVCHD_AUDIO = 1, AVCHD_PG = 2, AVCHD_IG = 3, AVCHD_STREAM_KINDS = 4 };

struct pitem_detail_t {
  std::uint32_t clip;  // clip number, NNNNN.MTS
  std::uint8_t codec[4];
  std::uint8_t cc;  // connection condition
  std::uint8_t stc_id;
  std::uint32_t in_time;
  std::uint32_t out_time;
  std::uint8_t uo_mask[8];
  std::uint8_t random_access;
  std::uint8_t still_mode;
  std::uint16_t still_time;
  std::uint8_t count[AVCHD_STREAM_KINDS];  // at most two of each kind
  avchd_stream_group_t group[AVCHD_STREAM_KINDS];
};

struct mark_detail_t {
  std::uint8_t unused;
  std::uint8_t type;
  std::uint16_t pitem;
  std::uint32_t time;
  std::uint16_t pid;
  std::uint32_t duration;
};

struct emark_detail_t {
  std::uint16_t pitem;
  std::uint16_t maker_id;
  std::uint16_t maker_code;
  std::uint8_t e, f;
  std::uint16_t thumb;
  std::uint8_t g, h, i, j;
  std::uint8_t date[7];  // BCD: century, year, month, day, hour, minute, second
  std::uint8_t b18, b19;
  std::uint8_t f24[24];
  std::uint8_t f16[16];
  std::uint8_t k, l, m, n, o, p, q, r, s, t, u, v, w, x;
};

// Part 1 of a PLEX block: the values in file order.
struct plist_meta_t {
  std::uint16_t v1, v2, v3;
  std::uint8_t a, b, c, d;
  std::uint8_t date[7];
  std::uint8_t b23, b24;
  std::uint8_t name[255];
  std::uint32_t tail;
};

// Sizes of the fixed parts.
inline constexpr std::uint32_t APLIST_HEAD = 40;
inline constexpr std::uint32_t APLIST_APPINFO = 18;
inline constexpr std::uint32_t APLIST_PLAYLIST_START = APLIST_HEAD + APLIST_APPINFO;  // 58
inline constexpr std::uint32_t APLIST_PLAYLIST_HEAD = 10;
inline constexpr std::uint32_t APLIST_NAME_REC = 16;
inline constexpr std::uint32_t APLIST_ITEM_HEAD = 34;
inline constexpr std::uint32_t APLIST_STN_HEAD = 16;
inline constexpr std::uint32_t APLIST_STREAM = 16;
inline constexpr std::uint32_t APLIST_MARK_HEAD = 6;
inline constexpr std::uint32_t APLIST_MARK = 14;
inline constexpr std::uint32_t APLIST_EXT_HEAD = 12;
inline constexpr std::uint32_t APLIST_EXT_ENTRY = 12;
inline constexpr std::uint32_t APLIST_PLEX_HEAD = 40;
inline constexpr std::uint32_t APLIST_META = 284;
inline constexpr std::uint32_t APLIST_EMARK_HEAD = 6;
inline constexpr std::uint32_t APLIST_EMARK = 66;
inline constexpr std::uint32_t APLIST_MAKER_HEAD = 12;
inline constexpr std::uint32_t APLIST_MAKER_ENTRY = 12;
inline constexpr std::uint32_t APLIST_PLEX_ID1 = 0x1000;
inline constexpr std::uint32_t APLIST_PLEX_ID2 = 0x0100;

// Big-endian numbers.
void avchd_put16(std::uint8_t* p, std::uint32_t v);
void avchd_put32(std::uint8_t* p, std::uint32_t v);
std::uint32_t avchd_get16(const std::uint8_t* p);
std::uint32_t avchd_get32(const std::uint8_t* p);

// Encoders: each fills a buffer of the size named and returns the bytes
// written (or -1 when the buffer is short).
// "MPLS0100", zero addresses and AppInfoPlayList: 58 bytes.
int aplist_put_head(std::span<std::uint8_t> out, const std::uint8_t uo_mask[8], std::uint8_t random_access);
// PlayList section head: length, item count, no sub-paths (10 bytes).
int aplist_put_playlist_head(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t items);
// The length field of an item written from `d`: 48 + 16 x streams.
std::uint32_t aplist_item_length(const pitem_detail_t& d);
int aplist_put_playitem(std::span<std::uint8_t> out, const pitem_detail_t& d);
// The stream-number table of `d`: 16 + 16 x streams bytes.
int aplist_write_stn(std::span<std::uint8_t> out, const pitem_detail_t& d);
int aplist_write_entry(std::uint8_t* out10, const avchd_stream_ent_t& e);
int aplist_write_attribute(std::uint8_t* out6, const avchd_stream_attr_t& a);
// The "VLTA" name record of a side-file extension (up to 6 code units).
int aplist_put_name_rec(std::span<std::uint8_t> out, const char16_t* side_ext);
int aplist_put_mark_head(std::span<std::uint8_t> out, std::uint32_t marks);
int aplist_put_mark(std::span<std::uint8_t> out, const mark_detail_t& d);
// ExtensionData head and its entry table (data-block start 12 + 12 x entries).
int aplist_put_ext_head(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t entries);
int aplist_put_ext_entry(std::span<std::uint8_t> out, std::uint32_t id1, std::uint32_t id2, std::uint32_t start,
                         std::uint32_t length);
// "PLEX", offsets of part 2 and 3 (0: no maker data), 24 zero bytes.
int aplist_put_plex_head(std::span<std::uint8_t> out, std::uint32_t part2, std::uint32_t part3);
int aplist_put_meta(std::span<std::uint8_t> out, const plist_meta_t& m);
int aplist_put_emark_head(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t count);
int aplist_put_emark(std::span<std::uint8_t> out, const emark_detail_t& d);
void aplist_get_emark(const std::uint8_t* in66, std::uint16_t pitem, emark_detail_t* d);
void aplist_get_meta(const std::uint8_t* in284, plist_meta_t* m);
int aplist_put_maker_head(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t entries);

// The values the camera gives what it creates itself.
void aplist_new_meta(plist_meta_t* m, std::uint16_t maker_id, std::uint16_t maker_code);
void aplist_new_emark(emark_detail_t* d, std::uint16_t pitem, std::uint16_t maker_id, std::uint16_t maker_code,
                      const std::uint8_t date[7]);

// A whole file from details, for a playlist that has no old file to copy
// from. The bytes are written into `out`; result the file length or -1.
struct aplist_maker_t {
  std::uint16_t id1, id2;
  std::span<const std::uint8_t> data;
};
struct aplist_doc_t {
  std::uint8_t uo_mask[8];
  std::uint8_t random_access;
  std::span<const pitem_detail_t> items;
  const char16_t* side_ext;  // null or empty: no name record
  std::span<const mark_detail_t> marks;
  bool plex;  // one extension entry {0x1000, 0x0100} with a PLEX block
  plist_meta_t meta;
  std::span<const emark_detail_t> emarks;
  std::span<const aplist_maker_t> maker;
};
std::int32_t aplist_compose(std::span<std::uint8_t> out, const aplist_doc_t& doc);

// The checked walk of a file: every address, length and count is checked
// against the file size and the enclosing section before anything it
// names is handed on, so a reader never runs past a truncated or forged
// file. Reads go through `read` (0 or -1).
struct aplist_src_t {
  void* ctx;
  std::uint32_t size;
  int (*read)(void* ctx, std::uint32_t offset, std::uint8_t* buf, std::uint32_t n);
};
struct aplist_head_t {
  std::uint32_t playlist, mark, ext;  // start addresses
  std::uint8_t uo_mask[8];
  std::uint8_t random_access;
  std::uint16_t items, subpaths, marks;
  std::uint32_t items_end;  // first byte after the last play item
  char16_t side_ext[7];     // from the name record; empty when none
  std::uint8_t ext_entries;
};
struct aplist_item_info_t {
  std::uint32_t index, offset, len;
  std::int32_t clip;  // -1 when the five characters are not digits
  std::uint8_t cc;    // low 4 bits of byte 12
  std::uint8_t video_format;
  std::uint8_t random_access;
  std::uint32_t in_time, out_time;
};
struct aplist_subitem_info_t {
  std::uint32_t subpath, subpath_offset, subpath_len;
  std::uint8_t subpath_type;
  std::uint32_t offset, len;
  std::int32_t clip;
};
struct aplist_mark_info_t {
  std::uint32_t index, offset;
  std::uint8_t type;
  std::uint16_t pitem;
  std::uint32_t time;
};
struct aplist_plex_info_t {
  std::uint32_t entry;
  std::uint16_t id1, id2;
  std::uint32_t start, length;  // of the block, in the file
  bool is_plex;                 // "PLEX": the parts below are filled
  std::uint32_t part1, part2, part3;  // file offsets; part3 0 when none
  std::uint16_t emarks;
  std::uint8_t makers;
};
struct aplist_maker_info_t {
  std::uint32_t entry, index;
  std::uint16_t id1, id2;
  std::uint32_t offset, length;  // file offset of the data, its length
};
struct aplist_visit_t {
  void* ctx;
  int (*item)(void* ctx, const aplist_item_info_t& it);
  int (*subitem)(void* ctx, const aplist_subitem_info_t& it);
  int (*mark)(void* ctx, const aplist_mark_info_t& m);
  int (*plex)(void* ctx, const aplist_plex_info_t& b);
  int (*emark)(void* ctx, std::uint32_t entry, std::uint32_t index, std::uint32_t offset);
  int (*maker)(void* ctx, const aplist_maker_info_t& m);
};
// 0, or -1 after a line naming the fault (or a visitor's -1).
int aplist_walk(const aplist_src_t& src, aplist_head_t* head, const aplist_visit_t* v);
// A file held in memory as a source; the span outlives the source.
aplist_src_t aplist_mem_src(const std::span<const std::uint8_t>* bytes);
