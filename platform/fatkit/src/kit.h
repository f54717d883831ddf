// Internal state and helpers of the FAT kit. Everything here runs in the
// server task (the pdm_ calls excepted), so nothing is locked: the server
// serialises all requests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "fatkit/clstlink.h"
#include "fatkit/prfile2.h"

namespace fatkit {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 kSector = 512;           // device sector the kit serves
constexpr u32 kEntriesPerSector = kSector / 32;
constexpr u32 kMaxDirEntries = 65536;  // FAT's bound for one directory
constexpr u32 kMaxCachePages = 4096;   // FAT and data pages of one drive

// Errors inside the kit: 0 or a PF_ERR_ number.
using Err = INT;

// ------------------------------------------------------------------ little-endian fields
inline u16 rd16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 rd32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
inline void wr16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void wr32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

// ------------------------------------------------------------------ disk manager
struct Disk {
  bool used = false;
  const blkdrv_bind_rec* bind = nullptr;
  pdm_disk_tbl tbl{};
  u32 opens = 0;
  u32 media_counter = 0;   // moves by 2 at each insert or eject
  bool present = false;
  bool drv_mounted = false;  // the driver's mount ran for drv_counter
  u32 drv_counter = 0;
  u32 drv_users = 0;         // mounted drives on this disk
  blkdrv_disk_info info{};
};

struct Partition {
  bool used = false;
  u32 disk = 0;  // index into disks
  u32 index = 0;
  u32 opens = 0;
};

// ------------------------------------------------------------------ volume
enum class FatType : u8 { None, Fat12, Fat16, Fat32 };

// Free-cluster knowledge: a valid FSInfo count is a hint; an exact count
// comes from reading the FAT.
enum class FreeState : u8 { Unknown, Hint, Exact };

struct Volume {
  FatType type = FatType::None;
  u32 first = 0;          // device sector of the boot sector
  u32 sectors = 0;        // device sectors of the volume
  u32 bps = 512;          // logical bytes per sector (boot sector)
  u32 k = 1;              // device sectors per logical sector
  u32 spc = 1;            // device sectors per cluster
  u32 cluster_bytes = 512;
  u32 fat_start = 0;      // device sector of FAT 0
  u32 fat_sectors = 0;    // device sectors of one FAT
  u32 num_fats = 2;
  u32 active_fat = 0;     // FAT read and written first
  bool mirror = true;     // write every copy
  u32 root_start = 0;     // fixed root (FAT12/16)
  u32 root_sectors = 0;
  u32 root_entries = 0;
  u32 root_cluster = 0;   // FAT32
  u32 data_start = 0;
  u32 clusters = 0;       // data clusters; valid numbers 2 .. clusters + 1
  u32 fsinfo = 0;         // device sector of FSInfo, 0 none
  u8 media = 0xf8;
  u32 serial = 0;
  char bs_label[11]{};
  FreeState free_state = FreeState::Unknown;
  u32 free_count = 0;
  u32 next_free = 2;
  bool fsi_disk_known = false;  // what the FSInfo sector on the medium says
  u32 fsi_disk_free = 0;
  u32 fsi_disk_next = 0;
  bool read_only = false;
  bool damaged = false;   // damage found: nothing is written any more
  // Free clusters some FAT entry links to (FAT12, FAT16): never allocated
  // until the chain that names them is walked and cut there.
  std::array<u32, 32> held{};
  u32 held_n = 0;
  // Clusters in use that no file or directory reaches (FAT12, FAT16), found
  // at the mount: freed by the first request that changes the volume.
  u32 lost_n = 0;
  // FAT32: the walk for such clusters is still to run, at the first change.
  bool lost_scan32 = false;
  bool holds(u32 cl) const { return held_n && std::find(held.begin(), held.begin() + held_n, cl) != held.begin() + held_n; }
  void release_hold(u32 cl) {
    auto* end = held.begin() + held_n;
    auto* at = std::find(held.begin(), end, cl);
    if (at != end) *at = end[-1], --held_n;
  }

  u32 max_cluster() const { return clusters + 1; }
  bool valid_cluster(u32 c) const { return c >= 2 && c <= max_cluster(); }
  u32 cluster_sector(u32 c) const { return data_start + (c - 2) * spc; }
  u32 eoc() const { return type == FatType::Fat12 ? 0xfff : type == FatType::Fat16 ? 0xffff : 0x0fffffff; }
  bool is_eoc(u32 v) const {
    return type == FatType::Fat12 ? v >= 0xff8 : type == FatType::Fat16 ? v >= 0xfff8 : v >= 0x0ffffff8;
  }
  u32 bits() const { return type == FatType::Fat12 ? 12 : type == FatType::Fat16 ? 16 : 32; }
};

// ------------------------------------------------------------------ cache
// A page descriptor, kept in the driver's descriptor area (40 bytes a page).
struct PageDesc {
  u32 owner;   // drive index + 1, 0 free
  u32 sector;
  u32 flags;
  u32 stamp;   // last use
};
static_assert(sizeof(PageDesc) <= PF_PAGE_DESC_SIZE);

enum PageFlag : u32 { kPgValid = 1, kPgDirty = 2 };
enum class PageKind : u32 { Fat = 0x10, Dir = 0x20, Data = 0x40 };

struct Cache {
  bool used = false;
  u8* desc_area = nullptr;
  u8* buf_area = nullptr;
  u32 fat_pages = 0;
  u32 data_pages = 0;
  u32 fat_buf = 1;
  u32 data_buf = 1;
  u32 clock = 0;
  u32 users = 0;
  // FAT pool, data pool: the page found last, and the first page of its
  // block (which carries the block's stamp).
  std::array<u32, 2> hint{};
  std::array<u32, 2> hint_first{};
  // The one found before it (an allocation links across two FAT sectors).
  std::array<u32, 2> alt{};
  std::array<u32, 2> alt_first{};
  PageDesc* desc(u32 i) const { return reinterpret_cast<PageDesc*>(desc_area + i * PF_PAGE_DESC_SIZE); }
  u8* page(u32 i) const { return buf_area + i * kSector; }
};

// ------------------------------------------------------------------ drives and files
struct Drive {
  bool attached = false;
  pf_drive_rec* rec = nullptr;
  u32 part = 0;          // partition index
  int cache = -1;
  bool mounted = false;
  u32 mount_gen = 0;     // moves at each mount: stale search records and files
  u32 media_counter = 0; // the disk's counter when mounted
  Volume v;
  u32 cwd = 0;           // current directory: first cluster, 0 the root
  u32 setting = 0;       // bit 0: write through
  pf_fsicache_t fsic{PF_FSIC_WRITEBACK, 0, 1, 0xffffffffu, 0xffffffffu};
  bool fsi_keep = true;  // keep the FSInfo sector current
  bool fsi_trust = true; // take a valid FSInfo count as a hint
  bool alloc_changed = false;  // the free count moved in this request
  // Directories whose chains were checked since the mount (first clusters).
  std::array<u32, 16> dir_ok{};
  u32 dir_ok_next = 0;
};

struct OpenFile {
  pf_file_t pub{};
  bool used = false;
  bool stale = false;       // the medium changed or was unmounted
  u8 drive = 0;
  u32 mount_gen = 0;
  u32 dir = 0;              // directory holding the entry (first cluster, 0 root)
  u32 entry = 0;            // index of the short entry
  u32 first = 0;            // first cluster, 0 none
  u8 attr = 0;
  u32 cur_index = 0;        // cluster index of cur_cluster in the chain
  u32 cur_cluster = 0;      // 0: not positioned
  u32 n_clusters = 0;       // chain length
  u32 last_cluster = 0;
  bool entry_dirty = false; // size, first cluster or time to be written
  bool modified = false;
  // Cluster link table of the file's owner (pf_fsetclstlink).
  u8* link = nullptr;
  u32 link_entries = 0;
  u32 link_step = 1;        // chain positions per entry
  u32 link_valid = 0;       // entries filled, from the first on
};

struct Kit {
  std::array<Disk, PF_MAX_DISKS> disks{};
  std::array<Partition, PF_MAX_DISKS> parts{};
  std::array<Drive, PF_MAX_DRIVES> drives{};
  std::array<Cache, PF_MAX_DRIVES> caches{};
  std::array<OpenFile, PF_MAX_FILES> files{};
  pf_server_t server{};
  std::array<INT, KIT_MAX_TSK + 1> errnum{};
  int cur_drive = 0;
};

extern Kit g;

struct Hooks {
  void (*datetime)(pf_sys_date_t*, pf_sys_time_t*) = nullptr;
  INT (*zero_clusters)(INT, UW, UW) = nullptr;
  INT (*count_free)(INT, UW) = nullptr;
  INT (*format_param)(UW, const char*, pf_format_params_t*) = nullptr;
  const UB* mixed_volume = nullptr;
  void (*print)(const char*) = nullptr;
  void (*set_name)(ID, const char*) = nullptr;
};
extern Hooks hooks;

void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline int drive_index(Drive& d) { return static_cast<int>(&d - g.drives.data()); }
// The volume state bits of the driver's drive record.
inline void publish_state(Drive& d) {
  if (!d.rec) return;
  UB s = static_cast<UB>(d.rec->status & ~(PF_DRV_MOUNTED | PF_DRV_READONLY));
  if (d.mounted) s |= PF_DRV_MOUNTED;
  if (d.mounted && (d.v.read_only || d.v.damaged)) s |= PF_DRV_READONLY;
  d.rec->status = s;
}
inline Disk& disk_of(Drive& d) { return g.disks[g.parts[d.part].disk]; }
inline u32 disk_handle(u32 disk_index) { return disk_index + 1; }

// ------------------------------------------------------------------ device (io.cpp)
Err dev_read(Drive& d, u32 sector, u32 count, u8* buf);
Err dev_write(Drive& d, u32 sector, u32 count, const u8* buf);
// Raw disk access for mounting and formatting (no volume bounds).
Err disk_read(Disk& k, u32 sector, u32 count, u8* buf);
Err disk_write(Disk& k, u32 sector, u32 count, const u8* buf);

// ------------------------------------------------------------------ cache (cache.cpp)
Err cache_bind(Drive& d, const pf_cache_cfg& cfg);
void cache_unbind(Drive& d);
// A page holding the sector; valid until the next cache_get of the same pool.
// With fill false the page is not read (the caller overwrites all of it).
u8* cache_get_slow(Drive& d, PageKind kind, u32 sector, bool fill, Err& err, u32 group_lo, u32 group_hi);
inline u8* cache_get(Drive& d, PageKind kind, u32 sector, bool fill, Err& err, u32 group_lo = 0,
                     u32 group_hi = 0) {
  // FAT walks and file writes ask for the page they had last: when the
  // pool's hint holds the sector of this drive as this kind, this is the
  // whole of what the search would do for it (a pool holds only its own
  // kinds, so the kind also tells the pool).
  Cache& c = g.caches[static_cast<std::size_t>(d.cache)];
  const u32 pool = kind == PageKind::Fat ? 0 : 1;
  const u32 h = c.hint[pool];
  if (h < c.fat_pages + c.data_pages) {
    const PageDesc* p = c.desc(h);
    if (p->sector == sector && p->owner == static_cast<u32>(drive_index(d)) + 1 &&
        (p->flags & (0x70u | kPgValid)) == (static_cast<u32>(kind) | kPgValid)) {
      err = 0;
      c.desc(c.hint_first[pool])->stamp = ++c.clock;
      return c.page(h);
    }
  }
  return cache_get_slow(d, kind, sector, fill, err, group_lo, group_hi);
}
// n more hits on the page that the last cache_get of the pool answered,
// before any other cache call: what n more cache_get calls for its sector
// would do (each moves the clock and stamps the page's block).
inline void cache_repeat(Drive& d, PageKind kind, u32 n) {
  if (n == 0) return;
  Cache& c = g.caches[static_cast<std::size_t>(d.cache)];
  const u32 pool = kind == PageKind::Fat ? 0 : 1;
  c.clock += n;
  c.desc(c.hint_first[pool])->stamp = c.clock;
}
void cache_dirty(Drive& d, const u8* page);
// Ordered write-back: file data, then the FATs (every copy), then directories.
Err cache_flush(Drive& d);
Err cache_flush_kind(Drive& d, PageKind kind);
// Around a transfer of [first, first + count) that bypasses the cache: its
// pages are dropped before a write (the medium is to hold newer data, dirty
// pages included); after a read, dirty pages replace what the medium gave.
void cache_before_direct_write(Drive& d, u32 first, u32 count);
void cache_after_direct_read(Drive& d, u32 first, u32 count, u8* buf);
void cache_drop_drive(Drive& d, bool discard_dirty);
bool cache_has_dirty(Drive& d);

// ------------------------------------------------------------------ FAT (fat.cpp)
Err fat_get(Drive& d, u32 cl, u32& val);
Err fat_set(Drive& d, u32 cl, u32 val);
// Next cluster of a chain: end true at the end; a link that is free, bad,
// reserved or outside the volume is damage.
Err chain_next(Drive& d, u32 cl, u32& next, bool& end);
// Up to n steps of chain_next from cur (its chain index in index), moving
// both; a step that reaches the end leaves them and sets end. With
// stop_at_jump the walk stops after a link that is not to the next cluster.
// FAT16/32 entries of one FAT sector are read in place, with the cache
// told of each read, so the cache ends as n calls of chain_next leave it.
Err chain_steps(Drive& d, u32& cur, u32& index, u32 n, bool& end, bool stop_at_jump);
// Walks the whole chain: length and last cluster; a loop is damage.
Err chain_walk(Drive& d, u32 first, u32& length, u32& last, u32 bound = 0);
// Cluster at index idx of the chain (idx < length).
Err chain_seek(Drive& d, u32 first, u32 idx, u32& out);
// n linked clusters, the last one ending the chain (or linked to tail).
Err alloc_chain(Drive& d, u32 n, u32 near, u32& first, u32& last, u32 tail = 0);
// The chain of a file of `size` bytes: as chain_walk, but past the clusters
// the size covers a link that is free, bad or outside the volume ends the
// chain at the size (on the medium too, when the volume is writable).
Err file_chain(Drive& d, u32 first, u32 size, u32& length, u32& last);
// Links `from` to the chain first..last that alloc_chain made for it. The
// chain reaches the medium no later than the link does.
Err link_chain(Drive& d, u32 from, u32 first, u32 last);
// Frees a chain from first to its end. With the size of the file it was,
// a broken link past that size ends it (see file_chain).
Err free_chain(Drive& d, u32 first, std::optional<u32> file_size = std::nullopt);
// Frees the first `count` clusters of a chain that nothing links to yet; the
// rest stays. `counted`: the free count already took them.
Err release_chain(Drive& d, u32 first, u32 count, bool counted = false);
// Keeps the first keep (> 0) clusters of a chain, last the new end, and
// frees the rest.
Err chain_truncate(Drive& d, u32 first, u32 keep, u32& last);
Err count_free(Drive& d);
// After count_free at a mount (FAT12, FAT16): notes the clusters in use that
// no file or directory reaches, as a cut between a new chain and its link
// leaves them. Only reads.
void find_lost(Drive& d);
// Frees what find_lost noted (at the first change of the volume).
Err free_lost(Drive& d);
Err damage(Drive& d, const char* what);
Err zero_clusters(Drive& d, u32 first, u32 count);

// ------------------------------------------------------------------ volume (volume.cpp)
Err mount_drive(Drive& d);
Err unmount_drive(Drive& d, bool forced);
// The drive of a letter, mounted and current (remounted after a media change).
Err use_drive(int index, Drive*& out);
Err writable(Drive& d);
// End of a request that changed the volume: write-back by the drive setting
// and the FSInfo policy.
Err commit_volume(Drive& d, bool force);
Err fsinfo_write(Drive& d, bool exact);
// Marks the count on the medium unknown before the FAT there changes.
Err fsinfo_invalidate(Drive& d);
void now_stamp(u16& time, u16& date, u8& cs);

// ------------------------------------------------------------------ names (names.cpp)
struct Name {
  std::array<char16_t, PF_MAX_NAME + 1> s{};
  u32 len = 0;
  std::u16string_view view() const { return {s.data(), len}; }
};
char16_t upcase(char16_t c);
bool name_equal(std::u16string_view a, std::u16string_view b);
bool wild_match(std::u16string_view pattern, std::u16string_view name);
bool has_wild(std::u16string_view s);
// Cleans a long name for creation (trailing dots and spaces go); false when
// it cannot be a FAT name.
bool valid_long_name(Name& n);
u8 lfn_checksum(const u8* sfn);
// The 11-byte short name for a long name: exact when the long name is a
// plain upper-case 8.3 name (no long entries needed), else a basis to which
// a numeric tail is added.
struct ShortName {
  u8 raw[11];
  bool fits = false;   // the long name is this short name
  bool lossy = false;
  u8 case_flags = 0;   // NT lower-case flags when the name fits but is lower case
};
ShortName make_short_name(std::u16string_view ln);
// "NAME.EXT" of an entry, with the NT case flags applied.
u32 short_to_display(const u8* e, char16_t* out);
bool is_valid_sfn_char(char16_t c);
// Short names are bytes of code page 437 (the PC's OEM code page): the
// character of a byte, and the byte of a character (0 when it has none).
char16_t oem_decode(u8 b);
u8 oem_encode(char16_t c);
// An 8-bit (Latin-1) name has no form for short-name characters outside
// Latin-1 (σ, Greek letters, box drawing, ƒ, ₧): they list as their code
// page byte, and an 8-bit path names them back by that byte alone.
char16_t short_char_8bit(char16_t c);
bool short_name_equal_8bit(std::u16string_view name, std::u16string_view short_name);

// ------------------------------------------------------------------ directories (dir.cpp)
struct Entry {
  u8 raw[32];           // the short entry
  u32 index = 0;        // its index in the directory
  u32 first_index = 0;  // index of its first long-name entry (or index)
  Name long_name;       // the long name, or the short one when none
  bool has_lfn = false;
  char16_t short_name[13]{};
  u32 short_len = 0;
  u8 attr() const { return raw[11]; }
  u32 cluster(const Volume& v) const {
    u32 c = rd16(raw + 26);
    if (v.type == FatType::Fat32) c |= static_cast<u32>(rd16(raw + 20)) << 16;
    return c;
  }
  u32 size() const { return rd32(raw + 28); }
  bool is_dir() const { return (raw[11] & PF_ATTR_DIR) != 0; }
};

// Position in a directory for sequential reading.
struct DirCursor {
  u32 dir = 0;        // first cluster, 0 the root
  u32 idx_cluster = 0xffffffffu;  // chain index of cluster
  u32 cluster = 0;
};

u32 dir_first_cluster(Drive& d, u32 dir);  // 0 means the fixed root
// Sector and byte offset of entry idx; end true past the directory's end.
Err dir_locate(Drive& d, DirCursor& c, u32 idx, u32& sector, u32& offset, bool& end);
Err dir_read_raw(Drive& d, DirCursor& c, u32 idx, u8* out, bool& end);
Err dir_write_raw(Drive& d, DirCursor& c, u32 idx, const u8* in);
// Next live entry at or after idx: found false at the end of the directory.
Err dir_next(Drive& d, DirCursor& c, u32& idx, Entry& e, bool& found);
// narrow: the name came as an 8-bit string (short names also match by their
// 8-bit form).
Err dir_find(Drive& d, u32 dir, std::u16string_view name, Entry& e, bool& found, bool narrow = false);
// Creates an entry set for name with the short-entry fields of tmpl.
Err dir_create(Drive& d, u32 dir, std::u16string_view name, const u8* tmpl, Entry& out, u32 ignore = 0xffffffffu);
// The entry set for name in the place of the set `old`, when it fits in the
// slots of `old` and those lie in one sector (placed); else nothing changes.
Err dir_replace(Drive& d, u32 dir, std::u16string_view name, const u8* tmpl, const Entry& old, Entry& out,
                bool& placed);
// Marks the entry set deleted.
Err dir_delete(Drive& d, u32 dir, const Entry& e);
Err dir_update(Drive& d, u32 dir, u32 index, const u8* raw);
// Writes the entry back with a new chain and size, stamped as modified.
Err rewrite_entry(Drive& d, u32 dir, const Entry& e, u32 first, u32 size);
Err dir_is_empty(Drive& d, u32 dir_cluster, bool& empty);
bool is_dot_entry(const u8* raw);
// The directory an entry names (0 for the root) and a directory's parent.
Err entry_dir_cluster(Drive& d, const Entry& e, u32& out);
Err parent_dir(Drive& d, u32 dir, u32& parent);
void entry_set_cluster(const Volume& v, u8* raw, u32 c);
void entry_stamp_new(u8* raw, u8 attr);

// Paths: the drive, the directory holding the last component and the last
// component itself (empty for a root).
struct PathRef {
  Drive* d = nullptr;
  u32 dir = 0;
  Name last;
  bool root = false;
  bool narrow = false;  // the path came as an 8-bit string
};
Err parse_path(const void* arg, bool wide, PathRef& out, bool last_may_wild = false);
// Looks up the last component of a parsed path.
Err path_lookup(PathRef& p, Entry& e, bool& found);
// The string of a request argument as UTF-16 (bounded).
Err get_string(const void* arg, bool wide, char16_t* out, u32 cap, u32& len);

// ------------------------------------------------------------------ files (file.cpp)
Err file_open(const void* path, const void* mode, bool wide, pf_file_t*& out);
OpenFile* file_of(void* p);
Err file_close(OpenFile& f);
Err file_read(OpenFile& f, u8* buf, u32 bytes, u32& done);
Err file_write(OpenFile& f, const u8* buf, u32 bytes, u32& done);
Err file_seek(OpenFile& f, u32 pos);
Err file_sync(OpenFile& f);
Err file_commit(OpenFile& f);
Err file_set_link(OpenFile& f, u32 mode, const pf_clstlink_t* link);
bool entry_is_open(int drive, u32 dir, u32 index, bool* for_write = nullptr);
OpenFile* open_file_of(int drive, u32 dir, u32 index);
// Reads or writes bytes of a cluster chain as if it were a file's.
Err chain_io(Drive& d, u32 first, u32 nclusters, u32 last, u32 pos, u8* rbuf, const u8* wbuf, u32 bytes,
             u32 old_size);
void files_mark_stale(int drive);
u32 files_open_on(int drive);

// ------------------------------------------------------------------ requests on paths (ops.cpp)
Err op_remove(const void* path, bool wide);
Err op_rename(const void* from, const void* to, bool wide, bool replace);
Err op_mkdir(const void* path, bool wide);
Err op_mkdir_path(const void* path, bool wide);
Err op_rmdir(const void* path, bool wide);
Err op_chdir(const void* path, bool wide);
Err op_stat(const void* path, bool wide, pf_stat_t* st);
Err op_setattr(const void* path, bool wide, u32 bits, bool dir);
Err op_findfirst(const void* pattern, bool wide, u32 mask, pf_dta_t* dta);
Err op_findnext(pf_dta_t* dta);
Err op_chmod(pf_dta_t* dta, u32 mode, u8 value);
Err op_walk(const void* dir, const void* pattern, bool wide, u32 filter, bool clean, u32 mode, UW* count);
Err op_combine(const void* a, const void* b, bool wide);
Err op_divide(const void* a, const void* b, bool wide, u32 offset);
Err op_cinsert(const void* path, bool wide, u32 pos, u32 count, u32& done);
Err op_cdelete(const void* path, bool wide, u32 pos, u32 count, u32& done);

// ------------------------------------------------------------------ formatter (format.cpp)
Err format_drive(Drive& d, const char* options);

}  // namespace fatkit
