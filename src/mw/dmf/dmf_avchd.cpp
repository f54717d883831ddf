// The AVCHD database: drive registration, the command handler, the card scan
// and the writers of the fixed files. Every file that is rewritten goes
// through "<name>tmp" and replaces the old one in one move, so a power cut
// leaves the old file or the new one; a scan adopts a temporary file whose
// main file is missing.
#include <algorithm>
#include <array>
#include <cstring>

#include "avchd.h"
#include "mw/async_op.h"
#include "mw/deps.h"
#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/memmap.h"

avchd_t* G_avchd = nullptr;

namespace {

constexpr std::uint32_t kGetActiveSlot = 0xb0000084u;
constexpr const char* kMplMsg = "Fail to get mpl, size %x";
constexpr std::uint32_t kMaxFixedFile = 1u << 20;  // larger database files are not ours
constexpr std::uint8_t kCmdA[12] = {0x21, 0x81, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
constexpr std::uint8_t kCmdB[12] = {0x22, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kCmdN[12] = {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

void* take(std::uint32_t size, const char* msg = kMplMsg) {
  void* p = nullptr;
  if (size == 0) size = 4;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, size) < 0 || p == nullptr) {
    printk(msg, static_cast<unsigned>(size));
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}
int give(void* p) { return p == nullptr ? 0 : mw_mpl_rel(MW_MPL_HEAP, p); }
template <typename T>
T* take_n(std::uint32_t n, const char* msg = kMplMsg) {
  return static_cast<T*>(take(static_cast<std::uint32_t>(sizeof(T)) * std::max<std::uint32_t>(n, 1), msg));
}
// Releases into p and clears it; false when the pool refuses.
template <typename T>
bool drop(T*& p) {
  if (p != nullptr && give(p) < 0) return false;
  p = nullptr;
  return true;
}

int active_slot() { return AMP_system_cmd(kGetActiveSlot, 0, 0); }

// A pool buffer that goes back when the scope ends.
class Buf {
 public:
  explicit Buf(std::uint32_t n) : p_(static_cast<std::uint8_t*>(take(n))), n_(p_ ? n : 0) {}
  ~Buf() { give(p_); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  std::uint8_t* data() const { return p_; }
  std::uint32_t size() const { return n_; }
  std::span<std::uint8_t> span() const { return {p_, n_}; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::uint8_t* p_;
  std::uint32_t n_;
};

// The drive's mutex held for a scope.
class Lock {
 public:
  explicit Lock(const avchd_drive_t& d) : id_(d.lock) {
    if (id_ > 0) loc_mtx(id_);
  }
  ~Lock() {
    if (id_ > 0) unl_mtx(id_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  ID id_;
};

// ---- paths ----

struct Path {
  std::array<char16_t, 96> s{};
  Path(const avchd_drive_t& d, const char16_t* rest) {
    std::size_t n = 0;
    for (const char16_t* p = d.root; *p != 0 && n + 1 < s.size(); ++p) s[n++] = *p;
    for (const char16_t* p = rest; p != nullptr && *p != 0 && n + 1 < s.size(); ++p) s[n++] = *p;
    s[n] = 0;
  }
  Path& add(const char16_t* rest) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    for (const char16_t* p = rest; *p != 0 && n + 1 < s.size(); ++p) s[n++] = *p;
    s[n] = 0;
    return *this;
  }
  Path& number(std::uint32_t v) {
    char16_t d[6] = {};
    for (int i = 4; i >= 0; --i) {
      d[i] = static_cast<char16_t>(u'0' + v % 10);
      v /= 10;
    }
    return add(d);
  }
  const char16_t* c() const { return s.data(); }
};

bool exists(const char16_t* path, std::uint64_t* size = nullptr) {
  ff_stat_t st{};
  if (ff_stat(path, &st) < 0) return false;
  if (size != nullptr) *size = st.size;
  return true;
}

// The temporary name of a rewritten file: the path with "tmp" appended.
Path tmp_of(const Path& p) {
  Path t = p;
  t.add(u"tmp");
  return t;
}

// A temporary file whose main file is missing is the whole new file of a
// rewrite cut short before its move: it becomes the file. One beside an
// existing main file is either a move cut between its two directory writes
// (both names on one chain: the rename finishes it and frees nothing; a
// remove would free the chain the main name still holds) or a rewrite cut
// short before it was complete (the rename refuses it: it goes).
void settle_tmp(const Path& main) {
  const Path tmp = tmp_of(main);
  if (!exists(tmp.c())) return;
  if (!exists(main.c())) {
    if (ff_move(tmp.c(), main.c()) >= 0) printk("avchd: adopted an unfinished rewrite of a database file");
  } else if (ff_rename(tmp.c(), main.c()) >= 0) {
    printk("avchd: finished a cut move of a database file");
  } else {
    ff_remove(tmp.c());
  }
}

// Writes bytes to "<path>tmp" and moves it over the path.
int replace_file(const Path& path, std::span<const std::uint8_t> bytes) {
  const Path tmp = tmp_of(path);
  ff_file_t* f = ff_fopen(tmp.c(), u"w");
  if (f == nullptr) return -1;
  const bool wrote = ff_fwrite(bytes.data(), 1, static_cast<std::uint32_t>(bytes.size()), f) == bytes.size();
  if (ff_fclose(f) < 0 || !wrote) {
    ff_remove(tmp.c());  // the old file stays
    return -1;
  }
  return ff_move(tmp.c(), path.c()) < 0 ? -1 : 0;
}

// The size of a database file that exists and may be ours; false when it
// is missing or too large to be one.
bool fixed_size(const Path& path, std::uint32_t* n) {
  std::uint64_t size = 0;
  if (!exists(path.c(), &size)) return false;
  if (size > kMaxFixedFile) {
    printk("avchd: %u bytes is too large for a database file", static_cast<unsigned>(size));
    return false;
  }
  *n = static_cast<std::uint32_t>(size);
  return true;
}

// The whole file into b (sized by fixed_size).
bool read_into(const Path& path, const Buf& b) {
  if (!b) return false;
  ff_file_t* f = ff_fopen(path.c(), u"r");
  if (f == nullptr) return false;
  const bool ok = b.size() == 0 || ff_fread(b.data(), 1, b.size(), f) == b.size();
  ff_fclose(f);
  return ok;
}

void now_bcd(std::uint8_t out[7]) {
  sys_tm t{};
  sys_get_time(&t);
  avchd_bcd_time(static_cast<std::uint32_t>(t.year), static_cast<std::uint32_t>(t.mon + 1),
                 static_cast<std::uint32_t>(t.mday), static_cast<std::uint32_t>(t.hour),
                 static_cast<std::uint32_t>(t.min), static_cast<std::uint32_t>(t.sec), out);
}

// ---- bitmaps ----

bool use_bit(std::uint8_t* bits, std::uint32_t bytes, std::uint32_t n) {
  if (bits == nullptr || n / 8 >= bytes) return false;
  const auto m = static_cast<std::uint8_t>(0x80u >> (n % 8));
  const bool was = bits[n / 8] & m;
  bits[n / 8] |= m;
  return !was;
}

// ---- tables ----

// A drive whose last scan could not read its database: the tables do not
// hold what the card does, so nothing is named into it or written over it
// until a scan succeeds.
bool refused(const avchd_drive_t& d) {
  if (d.db_refused) printk("avchd: the database on this card could not be read; it is left as it is");
  return d.db_refused;
}

// Every entered clip raises the playlist part and the clip part of the
// drive's clip id each to its own, as a scan of the same card does.
void raise_cur_id(avchd_drive_t& d, std::int32_t id) {
  const bool none = d.cur_id < AVCHD_ID_BASE;
  const std::int32_t pl = std::max(none ? 0 : (d.cur_id - AVCHD_ID_BASE) / 100000, (id - AVCHD_ID_BASE) / 100000);
  const std::int32_t cl = std::max(none ? 0 : (d.cur_id - AVCHD_ID_BASE) % 100000, (id - AVCHD_ID_BASE) % 100000);
  d.cur_id = AVCHD_ID_BASE + pl * 100000 + cl;
}

avchd_t& A() { return *G_avchd; }

void drop_details(plist_rec_t& p) {
  for (std::uint16_t k = 0; p.pitems != nullptr && k < p.pitem_count; ++k) drop(p.pitems[k].detail), drop(p.pitems[k].raw);
  for (std::uint16_t k = 0; p.marks != nullptr && k < p.mark_count; ++k) {
    drop(p.marks[k].detail);
    drop(p.marks[k].edetail);
  }
  drop(p.meta);
}

void release_plists(avchd_drive_t& d) {
  for (int k = 0; d.plists != nullptr && k < A().sized_plists; ++k) {
    plist_rec_t& p = d.plists[k];
    drop_details(p);
    drop(p.pitems);
    drop(p.marks);
    p = plist_rec_t{};
  }
  d.plist_count = d.cur_plist = d.cur_pitem = 0;
  d.rec_count = d.clip_count = d.mark_total = 0;
  d.cur_id = 0;
  if (d.clip_bits != nullptr) std::memset(d.clip_bits, 0, d.clip_bytes);
  if (d.plist_bits != nullptr) std::memset(d.plist_bits, 0, d.plist_bytes);
}

bool release_tables(avchd_drive_t& d) {
  release_plists(d);
  bool ok = drop(d.thumbs);
  d.thumb_count = d.next_thumb = 0;
  d.thumb_aux = 16;
  ok = drop(d.titles) && ok;
  d.title_count = 0;
  for (int k = 0; k < 3; ++k) {
    ok = drop(d.names[k]) && ok;
    d.name_count[k] = 0;
  }
  for (std::uint16_t k = 0; k < d.maker_count; ++k) ok = drop(d.makers[k].data) && ok;
  ok = drop(d.makers) && ok;
  d.maker_count = 0;
  d.has_block = false;
  d.info = avchd_idex_info_t{};
  for (std::uint16_t k = 0; k < d.mobj_count; ++k) ok = drop(d.mobjs[k].cmds) && ok;
  ok = drop(d.mobjs) && ok;
  d.mobj_count = 0;
  return ok;
}

void idex_defaults(avchd_drive_t& d) {
  avchd_idex_info_t& i = d.info;
  i = avchd_idex_info_t{};
  i.ui_maker_id = A().maker_id;
  i.ui_maker_code = A().maker_code;
  i.ui_flag_a = A().create_option == 1 ? 0 : 1;
  i.ui_flag_b = A().create_option == 1 ? 1 : 0;
  i.ui_thumb_ref = 0xFFFF;
  i.ui_val_c = 15;
  i.ui_charset = 0x90;
}

int add_maker(avchd_drive_t& d, std::uint16_t id1, std::uint16_t id2, const std::uint8_t* data, std::uint32_t len) {
  if (d.maker_count >= A().max_maker_blocks) return -1;
  auto* buf = static_cast<std::uint8_t*>(take(len, "Fail to get mpl, size %x in dmf_avchd_add_idx_maker_data"));
  if (buf == nullptr) return -1;
  if (len != 0) std::memcpy(buf, data, len);
  d.makers[d.maker_count++] = {id1, id2, len, buf};
  return 0;
}

// ---- writers ----

int write_tid(avchd_drive_t& d) {
  Buf b(avchd_tid_size(d.thumb_count));
  if (!b) return -1;
  if (avchd_put_tid(b.span(), {d.thumbs, d.thumb_count}, d.next_thumb, d.thumb_aux) < 0) return -1;
  return replace_file(Path(d, u"AVCHD\\AVCHDTN\\THUMB.TID"), b.span());
}

int write_index(avchd_drive_t& d) {
  now_bcd(d.info.ui_time);
  std::array<avchd_maker_blob_t, 8> blobs{};
  const std::uint16_t nm = std::min<std::uint16_t>(d.maker_count, blobs.size());
  for (std::uint16_t k = 0; k < nm; ++k)
    blobs[k] = {d.makers[k].id1, d.makers[k].id2, {d.makers[k].data, d.makers[k].length}};
  avchd_index_doc_t doc{};
  doc.fp_mobj = d.fp_mobj;
  doc.top_menu_mobj = d.top_menu_mobj;
  doc.titles = {d.titles, d.title_count};
  doc.block = d.has_block;
  doc.info = d.info;
  for (int k = 0; k < 3; ++k) doc.names[k] = {d.names[k], d.name_count[k]};
  doc.maker = {blobs.data(), nm};
  Buf b(avchd_index_size(doc));
  if (!b || avchd_put_index(b.span(), doc) < 0) return -1;
  return replace_file(Path(d, u"AVCHD\\BDMV\\INDEX.BDM"), b.span());
}

int write_mobj(avchd_drive_t& d) {
  const Path path(d, u"AVCHD\\BDMV\\MOVIEOBJ.BDM");
  std::uint32_t old_size = 0;
  const bool had_old = fixed_size(path, &old_size);
  const Buf old(had_old ? old_size : 4);
  const bool have_old = had_old && read_into(path, old);
  std::uint32_t body = 6;
  for (std::uint16_t k = 0; k < d.mobj_count; ++k) body += 4 + AVCHD_MOBJ_CMD * d.mobjs[k].count;
  Buf b(44 + body);
  int r = b ? 0 : -1;
  if (r == 0) avchd_put_mobj_head(b.span(), body, d.mobj_count);
  std::uint32_t at = AVCHD_MOBJ_BODY;
  for (std::uint16_t k = 0; r == 0 && k < d.mobj_count; ++k) {
    avchd_mobj_t& m = d.mobjs[k];
    const std::uint32_t cmd_bytes = AVCHD_MOBJ_CMD * m.count;
    std::span<const std::uint8_t> cmds;
    if (m.cmds != nullptr) {
      cmds = {m.cmds, cmd_bytes};
    } else if (have_old && m.pos + 4ull + cmd_bytes <= old.size()) {
      cmds = {old.data() + m.pos + 4, cmd_bytes};
    } else {
      printk("avchd: movie object %u has no commands to write", k);
      r = -1;
      break;
    }
    avchd_put_mobj_obj(b.span().subspan(at), cmds, m.count);
    m.pos = at;
    at += 4 + cmd_bytes;
  }
  if (r == 0) r = replace_file(path, b.span());
  if (r == 0)
    for (std::uint16_t k = 0; k < d.mobj_count; ++k) drop(d.mobjs[k].cmds);
  return r;
}

// ---- loaders ----

int load_thumbs(avchd_drive_t& d) {
  const Path tdt(d, u"AVCHD\\AVCHDTN\\THUMB.TDT");
  if (!exists(tdt.c())) {
    ff_file_t* f = ff_fopen(tdt.c(), u"w");
    if (f != nullptr) ff_fclose(f);
  }
  if (d.thumbs == nullptr && (d.thumbs = take_n<avchd_tid_ent_t>(A().max_thumbs)) == nullptr) return -1;
  const Path tid(d, u"AVCHD\\AVCHDTN\\THUMB.TID");
  settle_tmp(tid);
  if (!exists(tid.c())) return 0;
  std::uint32_t size = 0;
  const bool sized = fixed_size(tid, &size);
  const Buf b(size);
  if (!sized || !read_into(tid, b)) {
    printk("avchd: THUMB.TID cannot be read");
    return -1;
  }
  struct Ctx {
    avchd_drive_t* d;
    std::uint16_t next;
    int refused;
  } c{&d, 0, 0};
  avchd_tid_visit_t v{&c,
                      [](void* p, std::uint16_t, std::uint16_t next, std::uint16_t aux) {
                        static_cast<Ctx*>(p)->next = next;
                        static_cast<Ctx*>(p)->d->thumb_aux = aux;
                      },
                      [](void* p, const avchd_tid_ent_t& e) {
                        Ctx& c = *static_cast<Ctx*>(p);
                        avchd_drive_t& d = *c.d;
                        if (d.thumb_count >= A().max_thumbs) {
                          if (c.refused++ == 0) printk("Exceed max number of movie title in idx table");
                          return;
                        }
                        d.thumbs[d.thumb_count++] = e;
                      }};
  const int r = avchd_walk_tid(b.span(), &v);
  if (r < 0) {
    printk("avchd: THUMB.TID is malformed; it is kept as it is");
    d.thumb_count = 0;
    d.thumb_aux = 16;
    return -1;
  }
  d.next_thumb = c.next;
  return c.refused > 0 ? 1 : 0;  // 1: what fits is loaded, the file stays as it is
}

int load_index(avchd_drive_t& d) {
  avchd_t& a = A();
  if ((d.titles == nullptr && (d.titles = take_n<std::uint32_t>(a.max_movie_titles)) == nullptr) ||
      (d.names[AVCHD_NAMES_FP] == nullptr &&
       (d.names[AVCHD_NAMES_FP] = take_n<avchd_name_t>(a.max_fp_titles)) == nullptr) ||
      (d.names[AVCHD_NAMES_MENU] == nullptr &&
       (d.names[AVCHD_NAMES_MENU] = take_n<avchd_name_t>(a.max_menu_titles)) == nullptr) ||
      (d.names[AVCHD_NAMES_MOVIE] == nullptr &&
       (d.names[AVCHD_NAMES_MOVIE] = take_n<avchd_name_t>(a.max_movie_titles)) == nullptr) ||
      (d.makers == nullptr && (d.makers = take_n<avchd_maker_ent_t>(a.max_maker_blocks)) == nullptr))
    return -1;
  const Path path(d, u"AVCHD\\BDMV\\INDEX.BDM");
  settle_tmp(path);
  int r = 0;
  if (exists(path.c())) {
    std::uint32_t size = 0;
    const bool sized = fixed_size(path, &size);
    const Buf b(size);
    if (!sized || !read_into(path, b)) {
      printk("avchd: INDEX.BDM cannot be read");
      return -1;
    }
    struct Ctx {
      avchd_drive_t* d;
      const std::uint8_t* file;
      int title_refused, entries;
      int name_refused[3];
      int failed;
    } c{&d, b.data(), 0, 0, {0, 0, 0}, 0};
    avchd_index_visit_t v{};
    v.ctx = &c;
    v.refs = [](void* p, std::uint16_t fp, std::uint16_t top) {
      static_cast<Ctx*>(p)->d->fp_mobj = fp;
      static_cast<Ctx*>(p)->d->top_menu_mobj = top;
    };
    v.title = [](void* p, std::uint32_t, std::uint16_t mobj) {
      Ctx& c = *static_cast<Ctx*>(p);
      if (c.d->title_count >= A().max_movie_titles) {
        if (c.title_refused++ == 0) printk("Exceed max number of movie title in idx table");
        return;
      }
      c.d->titles[c.d->title_count++] = mobj;
    };
    v.entry = [](void* p, std::uint32_t, std::uint16_t id1, std::uint16_t id2, std::uint32_t, std::uint32_t) {
      Ctx& c = *static_cast<Ctx*>(p);
      if (c.entries >= A().max_maker_blocks) {
        printk("only one data block in INDXE.BDM");
        ++c.entries;
        return 1;
      }
      ++c.entries;
      c.d->has_block = true;
      c.d->blk_id1 = id1;
      c.d->blk_id2 = id2;
      return 0;
    };
    v.info = [](void* p, std::uint32_t, const avchd_idex_info_t& i) { static_cast<Ctx*>(p)->d->info = i; };
    v.name = [](void* p, std::uint32_t, int list, const avchd_name_t& n) {
      static const char* const kFull[3] = {"ERROR: exceed first playback title max number in INDEX.BDM ",
                                           "ERROR: exceed menu title max number in INDEX.BDM ",
                                           "ERROR: exceed movie title max number in INDEX.BDM "};
      Ctx& c = *static_cast<Ctx*>(p);
      const std::uint16_t cap = list == AVCHD_NAMES_FP     ? A().max_fp_titles
                                : list == AVCHD_NAMES_MENU ? A().max_menu_titles
                                                           : A().max_movie_titles;
      if (c.d->name_count[list] >= cap) {
        printk("%s", kFull[list]);
        ++c.name_refused[list];
        return;
      }
      c.d->names[list][c.d->name_count[list]++] = n;
    };
    v.maker = [](void* p, std::uint32_t, std::uint16_t id1, std::uint16_t id2, std::uint32_t off, std::uint32_t len) {
      Ctx& c = *static_cast<Ctx*>(p);
      if (c.d->maker_count >= A().max_maker_blocks) {
        printk("ERROR: only one maker data in INDEX.BDM");
        return;
      }
      if (add_maker(*c.d, id1, id2, c.file + off, len) < 0) c.failed = 1;
    };
    r = avchd_walk_index(b.span(), &v);
    if (r < 0) {
      printk("avchd: INDEX.BDM is malformed; it is kept as it is");
    } else if (c.failed) {
      r = -1;
    } else if (c.title_refused > 0 || c.entries > A().max_maker_blocks || c.name_refused[0] + c.name_refused[1] + c.name_refused[2] > 0) {
      r = 1;
    }
  } else {
    d.top_menu_mobj = d.fp_mobj = 0xFFFF;
    d.has_block = true;
    d.blk_id1 = APLIST_PLEX_ID1;
    d.blk_id2 = APLIST_PLEX_ID2;
    idex_defaults(d);
    if (A().maker_data != nullptr) r = add_maker(d, A().maker_id, A().maker_code, A().maker_data, A().maker_data_len);
  }
  dly_tsk(17);
  return r;
}

int load_mobj(avchd_drive_t& d) {
  if (d.mobjs == nullptr && (d.mobjs = take_n<avchd_mobj_t>(A().max_mobjs)) == nullptr) return -1;
  const Path path(d, u"AVCHD\\BDMV\\MOVIEOBJ.BDM");
  settle_tmp(path);
  if (!exists(path.c())) return 0;
  std::uint32_t size = 0;
  const bool sized = fixed_size(path, &size);
  const Buf b(size);
  if (!sized || !read_into(path, b)) {
    printk("avchd: MOVIEOBJ.BDM cannot be read");
    return -1;
  }
  struct Ctx {
    avchd_drive_t* d;
    bool full;
  } c{&d, false};
  const int r = avchd_walk_mobj(b.span(), &c, [](void* p, std::uint32_t, std::uint32_t pos, std::uint16_t n) {
    Ctx& c = *static_cast<Ctx*>(p);
    if (c.full) return;
    if (c.d->mobj_count >= A().max_mobjs || n > A().max_mobj_cmds) {
      printk("Error: Too many mobj");
      c.full = true;
      return;
    }
    c.d->mobjs[c.d->mobj_count++] = {nullptr, pos, n};
  });
  if (r < 0) {
    printk("avchd: MOVIEOBJ.BDM is malformed; it is kept as it is");
    d.mobj_count = 0;
    return -1;
  }
  return c.full ? 1 : 0;  // 1: what fits is loaded, the file stays as it is
}

// A playlist file read through the file API.
struct FileSrc {
  ff_file_t* f;
  static int read(void* ctx, std::uint32_t off, std::uint8_t* buf, std::uint32_t n) {
    auto* s = static_cast<FileSrc*>(ctx);
    if (ff_fseek(s->f, static_cast<std::int32_t>(off), 0) < 0) return -1;
    return ff_fread(buf, 1, n, s->f) == n ? 0 : -1;
  }
};

int load_plist(avchd_drive_t& d, std::uint32_t number, std::uint8_t type) {
  avchd_t& a = A();
  Path path(d, u"AVCHD\\BDMV\\PLAYLIST\\");
  path.number(number).add(u".MPL");
  settle_tmp(path);
  std::uint64_t size = 0;
  if (!exists(path.c(), &size) || size == 0) return -1;
  if (d.plist_count >= a.max_plists) {
    printk("ERROR: plist count is full");
    return -1;
  }
  ff_file_t* f = ff_fopen(path.c(), u"r");
  if (f == nullptr) return -1;
  plist_rec_t& p = d.plists[d.plist_count];
  if ((p.pitems == nullptr && (p.pitems = take_n<pitem_ent_t>(a.max_items)) == nullptr) ||
      (p.marks == nullptr && (p.marks = take_n<mark_ent_t>(a.max_items)) == nullptr)) {
    printk("create plist table error");
    ff_fclose(f);
    return -1;
  }
  p.pitem_count = p.mark_count = p.rec_count = 0;
  p.plist_no = static_cast<std::uint16_t>(number);
  p.plist_type = type;
  p.plex = false;
  p.plex_part1 = p.part3 = p.part3_len = 0;
  FileSrc fs{f};
  const aplist_src_t src{&fs, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xffffffffu)), FileSrc::read};
  struct Ctx {
    avchd_drive_t* d;
    plist_rec_t* p;
    std::uint32_t number;
    int fail;
  } c{&d, &p, number, 0};
  aplist_visit_t v{};
  v.ctx = &c;
  v.item = [](void* x, const aplist_item_info_t& it) {
    Ctx& c = *static_cast<Ctx*>(x);
    plist_rec_t& p = *c.p;
    avchd_drive_t& d = *c.d;
    if (it.index == 0) p.video_format = it.video_format;
    if (it.clip < 0 || static_cast<std::uint32_t>(it.clip) >= A().max_clip_number) {
      printk("avchd: playlist %05u names clip %d, out of range", c.number, it.clip);
      return (c.fail = -1);
    }
    if (!(A().flags & AVCHD_NO_STREAM_CHECK)) {
      Path s(d, u"AVCHD\\BDMV\\STREAM\\");
      s.number(static_cast<std::uint32_t>(it.clip)).add(u".MTS");
      if (!exists(s.c())) return 0;  // a stream deleted by a computer: the item is left out
    }
    if (p.pitem_count >= A().max_items || d.clip_count >= A().max_clip_number || it.video_format != p.video_format)
      return (c.fail = -1);
    const std::int32_t id = AVCHD_ID_BASE + static_cast<std::int32_t>(c.number) * 100000 + it.clip;
    if (it.cc == 6) {
      int h = p.pitem_count - 1;
      while (h >= 0 && p.pitems[h].cc == 6) --h;
      if (h < 0) return (c.fail = -1);
      ++p.pitems[h].seg_count;
    }
    p.pitems[p.pitem_count++] = {it.len, it.offset, 0, 1, it.cc, id, nullptr, it.in_time, it.out_time};
    if (use_bit(d.clip_bits, d.clip_bytes, static_cast<std::uint32_t>(it.clip))) {
      ++d.clip_count;
      if (it.cc != 6) ++d.rec_count;
    }
    if (it.cc != 6) ++p.rec_count;
    raise_cur_id(d, id);
    return 0;
  };
  v.mark = [](void* x, const aplist_mark_info_t& m) {
    Ctx& c = *static_cast<Ctx*>(x);
    plist_rec_t& p = *c.p;
    if (p.mark_count >= A().max_items) {
      printk("add mark error");
      return (c.fail = -1);
    }
    p.marks[p.mark_count++] = {APLIST_MARK, m.offset, m.pitem, 0, nullptr, nullptr, m.time};
    if (m.pitem < p.pitem_count) ++p.pitems[m.pitem].mark_count;
    ++c.d->mark_total;
    return 0;
  };
  v.plex = [](void* x, const aplist_plex_info_t& b) {
    Ctx& c = *static_cast<Ctx*>(x);
    if (b.entry >= A().max_maker_blocks) {
      printk("only one data block in plist ");
      return 0;
    }
    if (b.is_plex) {
      c.p->plex = true;
      c.p->plex_part1 = b.part1;
      c.p->plex_emarks = b.emarks;
      c.p->part3 = b.part3;
      c.p->part3_len = b.part3 == 0 ? 0 : b.start + b.length - b.part3;
    }
    return 0;
  };
  v.emark = [](void* x, std::uint32_t entry, std::uint32_t index, std::uint32_t offset) {
    Ctx& c = *static_cast<Ctx*>(x);
    if (entry == 0 && index < c.p->mark_count) c.p->marks[index].eoff = offset;
    return 0;
  };
  // What the items read before a fault counted goes back with them.
  const Buf bits(d.clip_bytes);
  if (!bits) {
    ff_fclose(f);
    return -1;
  }
  if (d.clip_bits != nullptr) std::memcpy(bits.data(), d.clip_bits, d.clip_bytes);
  const std::uint32_t clips = d.clip_count, recs = d.rec_count;
  const std::int32_t cur = d.cur_id;
  aplist_head_t h{};
  const int r = aplist_walk(src, &h, &v);
  ff_fclose(f);
  use_bit(d.plist_bits, d.plist_bytes, number);
  if (r < 0 || c.fail < 0) {
    printk("avchd: playlist %05u is left out", number);
    d.mark_total -= p.mark_count;
    p.pitem_count = p.mark_count = 0;
    if (d.clip_bits != nullptr) std::memcpy(d.clip_bits, bits.data(), d.clip_bytes);
    d.clip_count = clips;
    d.rec_count = recs;
    d.cur_id = cur;
    return -1;
  }
  std::memcpy(p.uo_mask, h.uo_mask, 8);
  p.random_access = h.random_access;
  std::memcpy(p.side_ext, h.side_ext, sizeof p.side_ext);
  ++d.plist_count;
  return 0;
}

void narrow(const char16_t* s, char* out, std::size_t cap) {
  std::size_t i = 0;
  for (; i + 1 < cap && s[i] != 0; ++i) out[i] = static_cast<char>(s[i] & 0x7f);
  out[i] = 0;
}

// Creates every missing directory of the path.
int mkdir_path(const Path& p) {
  Path part = p;
  bool first = true;
  for (std::size_t i = 0; p.s[i] != 0; ++i) {
    if (p.s[i] != u'\\' && p.s[i] != u'/') continue;
    if (first) {  // the drive's root
      first = false;
      continue;
    }
    part.s = p.s;
    part.s[i] = 0;
    if (exists(part.c())) continue;
    char name[96];
    narrow(part.c(), name, sizeof name);
    const int r = ff_mkdir(part.c());
    if (r < 0) {
      printk("Create directory %s failed", name);
      return r;
    }
    printk("Created directory: %s", name);
  }
  return 0;
}

// ---- drive registration ----

bool tag_ok(const char16_t* tag) {
  if (tag == nullptr) return false;
  int n = 0;
  while (n < 8 && tag[n] != 0) ++n;
  if (n < 5 || n > 6) return false;
  for (int i = 0; i < 5; ++i) {
    const char16_t c = tag[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return false;
  }
  return true;
}

int drive_init(avchd_drive_t& d) {
  avchd_t& a = A();
  if (d.lock <= 0) {
    T_CMTX cm{TA_INHERIT, 0};
    const ER_ID id = acre_mtx(&cm);
    if (id <= 0) return -1;
    d.lock = static_cast<std::int16_t>(id);
  }
  Lock l(d);
  d.clip_bytes = (a.max_clip_number + 7u) / 8;
  d.plist_bytes = (a.max_plist_number + 7u) / 8;
  if (d.clip_bits == nullptr &&
      (d.clip_bits = static_cast<std::uint8_t*>(take(d.clip_bytes, "Fail to get mpl, size %x in avchd_create_freeidx_mem()"))) ==
          nullptr)
    return -1;
  if (d.plist_bits == nullptr &&
      (d.plist_bits =
           static_cast<std::uint8_t*>(take(d.plist_bytes, "Fail to get mpl, size %x in avchd_create_freeplist_mem()"))) ==
          nullptr)
    return -1;
  if (d.plists == nullptr && (d.plists = take_n<plist_rec_t>(a.max_plists)) == nullptr) return -1;
  d.thumb_aux = 16;
  return 0;
}

int avchd_init(std::int32_t* id) {
  if (G_avchd == nullptr) {
    G_avchd = take_n<avchd_t>(1);
    if (G_avchd == nullptr) return -1;
  }
  avchd_t& a = A();
  if (a.drives == nullptr && (a.drives = take_n<avchd_drive_t>(AVCHD_DRIVES)) == nullptr) return -1;
  a.plist_type = 0;
  a.plist_resolution = 4;
  a.index_dirty = a.mobj_dirty = 0;
  a.maker_id = 0x1122;
  a.maker_code = 0;
  a.flags = AVCHD_FLAGS_DEFAULT;
  a.max_plist_number = 2000;
  a.max_items = 999;
  a.max_subitems = 255;
  a.max_clip_number = 4000;
  a.max_thumbs = 2000;
  a.mark_threshold = 950;
  a.max_plists = 4;
  a.max_maker_blocks = 1;
  a.max_fp_titles = a.max_menu_titles = a.max_movie_titles = 4;
  a.max_mobjs = 10;
  a.max_mobj_cmds = 20;
  a.sized_clip_number = a.max_clip_number;
  a.sized_plist_number = a.max_plist_number;
  a.sized_plists = a.max_plists;
  std::copy_n(u"small", 6, a.side_tag);
  if (id != nullptr) *id = DMF_STYPE_AVCHD;
  return 0;
}

int avchd_create(const dmf_instance_cfg* req) {
  if (G_avchd == nullptr || req == nullptr) return -1;
  avchd_t& a = A();
  const auto* cfg = static_cast<const avchd_create_cfg_t*>(req->cfg);
  if (a.drive_count >= AVCHD_DRIVES || cfg == nullptr || !tag_ok(cfg->side_tag)) return -1;
  const char16_t letter = static_cast<char16_t>(req->letter);
  for (std::uint32_t k = 0; k < a.drive_count; ++k)
    if (a.drives[k].slot == static_cast<std::uint32_t>(letter - u'A')) return static_cast<int>(a.drives[k].slot);
  std::fill(std::begin(a.side_tag), std::end(a.side_tag), 0);
  for (int i = 0; i < 6 && cfg->side_tag[i] != 0; ++i) a.side_tag[i] = cfg->side_tag[i];
  a.create_option = cfg->create_option;
  a.maker_data_len = 8;
  if (a.maker_data == nullptr) {
    a.maker_data = static_cast<std::uint8_t*>(take(8, "Get mem error for avchd_t tbl"));
    if (a.maker_data != nullptr) {
      a.maker_data_cap = 8;
      std::memcpy(a.maker_data, "aaaaaaa", 8);
    }
  }
  avchd_drive_t& d = a.drives[a.drive_count];
  const char16_t base[] = {letter, u':', u'\\', 0};
  std::copy_n(base, 4, d.root);
  const bool internal = letter == a.internal[0] || letter == a.internal[1];
  if (!internal && (letter == u'A' + 3 || letter == u'A' + 4)) {
    const char16_t priv[] = u"PRIVATE\\";
    std::copy_n(priv, 9, d.root + 3);
  }
  d.slot = static_cast<std::uint32_t>(letter - u'A');
  drive_init(d);  // a drive whose tables failed stays registered
  ++a.drive_count;
  return static_cast<int>(d.slot);
}

int reserved0() { return 0; }
int reserved2(VP_INT, VP_INT) { return 0; }

avchd_drive_t* active_drive() { return active_slot() >= 0 ? avchd_drive_of_slot(static_cast<std::uint32_t>(active_slot())) : nullptr; }

int set_config(const avchd_cfg_t* c) {
  if (G_avchd == nullptr || c == nullptr) return -1;
  avchd_t& a = A();
  const std::uint16_t plists_cap = memmap.total >= 0x8000000u ? 10 : 4;
  if (c->max_plist_number > 2000 || c->max_items > 999 || c->max_subitems > 256 || c->max_clip_number > 4000 ||
      c->max_thumbs > 2000 || c->max_plists > plists_cap)
    return -1;
  // The bitmaps and playlist arrays were sized at registration.
  if (a.drive_count > 0 && (c->max_clip_number > a.sized_clip_number || c->max_plist_number > a.sized_plist_number ||
                            c->max_plists > a.sized_plists)) {
    printk("avchd: limits past what the drives were sized for");
    return -1;
  }
  for (std::uint32_t k = 0; k < a.drive_count; ++k) loc_mtx(a.drives[k].lock);
  a.flags = c->flags;
  a.max_plist_number = c->max_plist_number;
  a.max_items = c->max_items;
  a.max_subitems = c->max_subitems;
  a.max_clip_number = c->max_clip_number;
  a.max_thumbs = c->max_thumbs;
  a.mark_threshold = c->mark_threshold;
  a.max_plists = c->max_plists;
  a.max_fp_titles = c->max_fp_titles;
  a.max_menu_titles = c->max_menu_titles;
  a.max_movie_titles = c->max_movie_titles;
  a.max_mobjs = c->max_mobjs;
  a.max_mobj_cmds = c->max_mobj_cmds;
  if (a.drive_count == 0) {
    a.sized_clip_number = a.max_clip_number;
    a.sized_plist_number = a.max_plist_number;
    a.sized_plists = a.max_plists;
  }
  for (std::uint32_t k = 0; k < a.drive_count; ++k) unl_mtx(a.drives[k].lock);
  const int slot = active_slot();
  return slot >= 0 && avchd_drive_of_slot(static_cast<std::uint32_t>(slot)) != nullptr
             ? avchd_search_files(static_cast<std::uint32_t>(slot))
             : 0;
}

void get_config(avchd_cfg_t* c) {
  const avchd_t& a = A();
  *c = avchd_cfg_t{a.flags, 0, a.max_plist_number, a.max_items, a.max_subitems, a.max_clip_number, a.max_thumbs,
                   a.mark_threshold, a.max_plists, a.max_fp_titles, a.max_menu_titles, a.max_movie_titles,
                   a.max_mobjs, a.max_mobj_cmds};
}

int scan_drive_string(VP_INT arg) {
  const auto* s = reinterpret_cast<const char16_t*>(arg);
  if (s == nullptr || s[0] == 0) return -1;
  char16_t l = s[0];
  if (l >= u'a' && l <= u'z') l = static_cast<char16_t>(l - 32);
  avchd_drive_t* d = avchd_drive_of_slot(static_cast<std::uint32_t>(l - u'A'));
  return d == nullptr ? -1 : avchd_search_files(d->slot);
}

// The first word of a command's record (the front end sends values in a
// record of words).
VP_INT word0(VP_INT arg) { return arg == 0 ? 0 : reinterpret_cast<const VP_INT*>(arg)[0]; }

// The clip name of a delete's record. The front end hands it in the first
// word ({name} and {name, x}); the delete of an unfinished movie sends the
// DCF shape {vrtype, name} whatever serves the movies. A vrtype is 0 to 3,
// which no name's address is.
const char16_t* record_name(VP_INT arg) {
  const auto* rec = reinterpret_cast<const VP_INT*>(arg);
  if (rec == nullptr) return nullptr;
  const VP_INT first = rec[0] >= 0 && rec[0] <= 3 ? rec[1] : rec[0];
  return reinterpret_cast<const char16_t*>(first);
}

// ---- the names of a recording ----

constexpr std::uint32_t HMSG_AVCHD_PLIST_FULL = 0x40060005u;
constexpr std::uint32_t HMSG_AVCHD_PLIST_MISMATCH = 0x40060010u;

// A free number of a bitmap: the lowest clear bit, or the highest set bit
// plus one (-1 when none is set). `taken` refuses numbers in use elsewhere.
template <typename Taken>
std::int32_t free_number(const std::uint8_t* bits, std::uint32_t max, bool lowest, Taken taken) {
  if (lowest) {
    for (std::uint32_t n = 0; n < max; ++n)
      if (!avchd_bit(bits, n) && !taken(n)) return static_cast<std::int32_t>(n);
    return -1;
  }
  std::int32_t hi = -1;
  for (std::uint32_t n = 0; n < max; ++n)
    if (avchd_bit(bits, n)) hi = static_cast<std::int32_t>(n);
  if (hi < 0) return -1;
  for (std::uint32_t n = static_cast<std::uint32_t>(hi) + 1; n < max; ++n)
    if (!taken(n)) return static_cast<std::int32_t>(n);
  return -1;
}

// A clip number for a new stream. A number whose stream is still on the card
// (recorded, its play item not entered) is not given out again: the new
// clip would overwrite it.
std::int32_t new_clip_number(const avchd_drive_t& d) {
  const std::int32_t n = free_number(d.clip_bits, A().max_clip_number, (A().flags & AVCHD_LOWEST_CLIP) != 0,
                                     [&](std::uint32_t k) {
                                       Path s(d, u"AVCHD\\BDMV\\STREAM\\");
                                       return exists(s.number(k).add(u".MTS").c());
                                     });
  if (n < 0) printk("clip number exceeds max value");
  return n;
}

// A playlist number for a new playlist. A number whose file (or its
// temporary file) is on the card though the index does not name it (a
// power cut before the index write) is not given out: the new playlist
// would replace the clips that file holds.
std::int32_t new_plist_number(const avchd_drive_t& d, bool lowest) {
  const std::int32_t n = free_number(d.plist_bits, A().max_plist_number, lowest, [&](std::uint32_t k) {
    Path f(d, u"AVCHD\\BDMV\\PLAYLIST\\");
    f.number(k).add(u".MPL");
    return exists(f.c()) || exists(tmp_of(f).c());
  });
  if (n < 0) printk("plist number exceeds max value");
  return n;
}
std::int32_t new_plist_number(const avchd_drive_t& d) {
  return new_plist_number(d, (A().flags & AVCHD_LOWEST_PLIST) != 0);
}

// A playlist record of the drive's table; its index, or -1.
int alloc_plist(avchd_drive_t& d) {
  avchd_t& a = A();
  if (d.plists == nullptr || d.plist_count >= a.max_plists) return -1;
  plist_rec_t& p = d.plists[d.plist_count];
  if ((p.pitems == nullptr && (p.pitems = take_n<pitem_ent_t>(a.max_items)) == nullptr) ||
      (p.marks == nullptr && (p.marks = take_n<mark_ent_t>(a.max_items)) == nullptr))
    return -1;
  drop_details(p);
  p.pitem_count = p.mark_count = p.rec_count = p.subitem_count = 0;
  p.plex_part1 = 0;
  p.plex_emarks = 0;
  p.plex = false;
  p.part3 = p.part3_len = 0;
  std::memset(p.side_ext, 0, sizeof p.side_ext);
  return d.plist_count++;
}

int add_mobj(avchd_drive_t& d, const std::uint8_t* first_cmd) {
  avchd_t& a = A();
  if (d.mobjs == nullptr || d.mobj_count >= a.max_mobjs) return -1;
  auto* cmds = static_cast<std::uint8_t*>(take(2 * 12, "add mobj error in avchd_add_def_mvobj()"));
  if (cmds == nullptr) return -1;
  std::memcpy(cmds, first_cmd, 12);
  std::memcpy(cmds + 12, kCmdN, 12);
  d.mobjs[d.mobj_count++] = {cmds, 0, 2};
  return 0;
}

int add_title(avchd_drive_t& d, std::uint32_t mobj) {
  if (d.titles == nullptr || d.title_count >= A().max_movie_titles) return -1;
  d.titles[d.title_count++] = mobj;
  return 0;
}

// The movie objects of a new playlist: the drive's first gets first
// playback [A, N], its title [B, N] and the top menu [A, N]; a later one a
// title [B, N].
int add_def_mvobj(avchd_drive_t& d, bool first) {
  int r = 0;
  if (first) {
    r |= add_mobj(d, kCmdA);
    d.fp_mobj = 0;
    r |= add_mobj(d, kCmdB);
    r |= add_title(d, 1);
    r |= add_mobj(d, kCmdA);
    d.top_menu_mobj = 2;
  } else {
    r |= add_mobj(d, kCmdB);
    r |= add_title(d, d.mobj_count - 1u);
  }
  A().mobj_dirty = 1;
  return r < 0 ? -1 : 0;
}

int add_index_table(avchd_drive_t& d, std::uint32_t number, std::uint8_t type) {
  avchd_t& a = A();
  auto add = [&](int list, std::uint16_t cap, std::uint8_t kind, std::uint16_t title) {
    if (d.names[list] != nullptr && d.name_count[list] < cap)
      d.names[list][d.name_count[list]++] = {number, kind, title};
  };
  switch (type) {
    case 1: add(AVCHD_NAMES_MENU, a.max_menu_titles, 0, 0); break;
    case 2: add(AVCHD_NAMES_FP, a.max_fp_titles, 0, 0); break;
    case 0:
    case 3:
      add(AVCHD_NAMES_MOVIE, a.max_movie_titles, type == 0 ? 1 : 2,
          static_cast<std::uint16_t>(d.title_count > 0 ? d.title_count - 1 : 0));
      break;
    default: printk("avchd_add_index_table: invalid plist_type(0x%x)", static_cast<unsigned>(type)); break;
  }
  a.index_dirty = 1;
  return 0;
}

// A new playlist at the end of the table, current from now on.
std::int32_t start_plist(avchd_drive_t& d, std::int32_t number, bool first) {
  avchd_t& a = A();
  const int k = alloc_plist(d);
  if (k < 0) {
    printk("plist count is full");
    mw_send_msg(HMSG_AVCHD_PLIST_FULL);
    return -1;
  }
  plist_rec_t& p = d.plists[k];
  p.plist_type = a.plist_type;
  p.video_format = a.plist_resolution;
  p.plist_no = static_cast<std::uint16_t>(number);
  d.cur_plist = static_cast<std::uint16_t>(k);
  use_bit(d.plist_bits, d.plist_bytes, static_cast<std::uint32_t>(number));
  add_def_mvobj(d, first);
  add_index_table(d, static_cast<std::uint32_t>(number), a.plist_type);
  return number;
}

// Playlists that an object delete emptied and dropped (their number freed)
// leave the table before a clip is named, with their files, which the index
// no longer names: the clip then starts a playlist with its title again.
void forget_dropped(avchd_drive_t& d) {
  for (int k = d.plist_count - 1; k >= 0; --k) {
    plist_rec_t& p = d.plists[k];
    if (p.pitem_count != 0 || avchd_bit(d.plist_bits, p.plist_no)) continue;
    Path path(d, u"AVCHD\\BDMV\\PLAYLIST\\");
    path.number(p.plist_no).add(u".MPL");
    if (exists(path.c())) ff_remove(path.c());
    drop_details(p);
    plist_rec_t gone = p;
    for (int i = k; i + 1 < d.plist_count; ++i) d.plists[i] = d.plists[i + 1];
    d.plists[--d.plist_count] = gone;  // its arrays are reused
  }
  if (d.cur_plist >= d.plist_count) d.cur_plist = d.plist_count > 0 ? d.plist_count - 1u : 0;
}

std::int32_t new_clip(std::uint32_t format) {
  avchd_t& a = A();
  if ((format >> 16) == 0xffff) {
    printk("ERROR: format is undefined !!!");
    return -1;
  }
  a.plist_resolution = static_cast<std::uint8_t>(format >> 16);
  avchd_drive_t* d = active_drive();
  if (d == nullptr) return -1;
  Lock l(*d);
  if (refused(*d)) return -1;
  forget_dropped(*d);
  auto id = [](std::int32_t plist, std::int32_t clip) { return AVCHD_ID_BASE + plist * 100000 + clip; };
  if (d->plist_count == 0) {
    const std::int32_t number = new_plist_number(*d, true);  // 0 unless its file is on the card
    if (number < 0) return -1;
    const std::int32_t clip = new_clip_number(*d);
    if (clip < 0 || start_plist(*d, number, true) < 0) return -1;
    return id(number, clip);
  }
  if (a.flags & AVCHD_APPEND_LAST) d->cur_plist = static_cast<std::uint16_t>(d->plist_count - 1);
  if (d->clip_count + 1 > a.max_clip_number) {
    printk("clip counts exceed max value");
    return -1;
  }
  const plist_rec_t& p = d->plists[d->cur_plist];
  const bool match = p.plist_type == a.plist_type && p.video_format == a.plist_resolution;
  if (!match && !(a.flags & AVCHD_APPEND_LAST)) {
    printk("Error: plist type, plist resolution or plist date dismatch !!!");
    mw_send_msg(HMSG_AVCHD_PLIST_MISMATCH);
    return -1;
  }
  // Room for one more item and its mark: a clip named into a full
  // playlist could not be entered.
  if (match && p.pitem_count < a.max_items && p.mark_count < a.max_items &&
      (p.mark_count <= a.mark_threshold || (format & 0xffffu) != 0)) {
    const std::int32_t clip = new_clip_number(*d);
    return clip < 0 ? -1 : id(p.plist_no, clip);
  }
  const std::int32_t number = new_plist_number(*d);
  if (number < 0) return -1;
  const std::int32_t clip = new_clip_number(*d);
  if (clip < 0 || start_plist(*d, number, false) < 0) return -1;
  return id(number, clip);
}

// ---- thumbnails ----

// The next thumbnail number, or -1 when the numbers are used up.
std::int32_t next_thumb_number(avchd_drive_t& d) {
  if (d.thumbs == nullptr || d.next_thumb >= A().max_thumbs) return -1;
  return d.next_thumb++;
}

// Appends an entry; false when the table is full. An entry whose number was
// handed out already takes no further one: the numbers are the blocks of
// THUMB.TDT, one per appended picture, and a skipped number would send every
// later thumbnail's reader one block too far.
bool add_thumb(avchd_drive_t& d, const avchd_tid_ent_t& e) {
  const avchd_t& a = A();
  if (d.thumbs == nullptr || d.thumb_count >= a.max_thumbs || d.next_thumb >= a.max_thumbs) return false;
  d.thumbs[d.thumb_count++] = e;
  if (e.tn_number >= d.next_thumb) d.next_thumb = static_cast<std::uint16_t>(e.tn_number + 1u);
  return true;
}

// Path kinds of the tree under the drive's root.
bool kind_path(const avchd_drive_t& d, std::uint32_t kind, std::uint32_t number, Path* out) {
  switch (kind) {
    case 2: *out = Path(d, u"AVCHD\\BDMV\\CLIPINF\\"), out->number(number).add(u".CPI"); return true;
    case 3: *out = Path(d, u"AVCHD\\BDMV\\PLAYLIST\\"), out->number(number).add(u".MPL"); return true;
    case 4: *out = Path(d, u"AVCHD\\BDMV\\STREAM\\"), out->number(number).add(u".MTS"); return true;
    case 6: *out = Path(d, u"AVCHD\\AVCHDTN\\THUMB.TDT"); return true;
    case 7: *out = Path(d, u"AVCHD\\BDMV\\"), out->number(number).add(u".IDX"); return true;
    case 8: *out = Path(d, u"AVCHD\\AVCHDTN\\THUMB.TID"); return true;
    case 9:
      *out = Path(d, u"AVCHD\\BDMV\\STREAM\\");
      out->number(number).add(u"_").add(A().side_tag[0] ? A().side_tag : u"small");
      return true;
    default: return false;
  }
}

// A path into the caller's buffer of `units` code units; -1 and an empty
// name when it does not fit.
int give_path(const Path& p, char16_t* out, VP_INT units) {
  if (out == nullptr) return -1;
  const std::uint32_t n = mw_wcslen(p.c());
  if (units <= 0 || n + 1 > static_cast<std::uint32_t>(units)) {
    if (units > 0) out[0] = 0;
    return -1;
  }
  mw_wcscpy(out, p.c());
  return 0;
}

// MW_DMF_CREATE_FILE {name out, units, extension, format word}.
int create_file(const VP_INT* rec) {
  auto* out = reinterpret_cast<char16_t*>(rec[0]);
  const auto* ext = reinterpret_cast<const char16_t*>(rec[2]);
  const auto format = static_cast<std::uint32_t>(rec[3]);
  auto fail = [&] {
    if (out != nullptr && rec[1] > 0) out[0] = 0;
    return -1;
  };
  const std::uint32_t type = format & 0xffffu;
  if (type == 0 || type == 1) {
    const std::int32_t id = new_clip(format);
    avchd_drive_t* d = active_drive();
    if (id < 0 || d == nullptr) return fail();
    Path p(*d, u"");
    kind_path(*d, 4, static_cast<std::uint32_t>((id - AVCHD_ID_BASE) % 100000), &p);
    if (give_path(p, out, rec[1]) < 0) return fail();
    return (id - AVCHD_ID_BASE) / 100000;
  }
  if (type == 2 || type == 3) {
    avchd_drive_t* d = active_drive();
    if (d == nullptr || ext == nullptr || ext[0] == 0 || mw_wcslen(ext) > 5) return fail();
    Lock l(*d);
    if (d->plist_count == 0) return fail();
    plist_rec_t& pl = d->plists[d->cur_plist];
    pl.side_ext[0] = u'.';
    mw_wcscpy(pl.side_ext + 1, ext);
    const std::int32_t clip = new_clip_number(*d);
    if (clip < 0) return fail();
    Path p(*d, u"");
    kind_path(*d, 9, static_cast<std::uint32_t>(clip), &p);
    p.add(pl.side_ext);
    if (give_path(p, out, rec[1]) < 0) return fail();
    return pl.plist_no;
  }
  printk("This Create file Type (%d) is not support!", static_cast<int>(type));
  return fail();
}

// ---- the database write ----

// The playlist of a number in the drive's table; its index or -1.
int plist_index(const avchd_drive_t& d, std::uint32_t number) {
  for (std::uint16_t k = 0; k < d.plist_count; ++k)
    if (d.plists[k].plist_no == number) return k;
  return -1;
}

// The drive whose letter begins a path.
avchd_drive_t* drive_of_path(const char16_t* path) {
  if (path == nullptr || path[0] == 0) return nullptr;
  char16_t l = path[0];
  if (l >= u'a' && l <= u'z') l = static_cast<char16_t>(l - 32);
  if (l < u'A' || l > u'Z') return nullptr;
  return avchd_drive_of_slot(static_cast<std::uint32_t>(l - u'A'));
}

// The new bytes of a playlist: entries with a detail are written from it,
// the others copied from the old file (bounds checked), with the fields the
// table may have changed (item connection of a lone item, a mark's item
// index) written over the copy. Offsets of the new file go to `next_*` so
// the table is updated only once the file is on the card.
struct MplOut {
  std::uint32_t* item_off;
  std::uint32_t* item_len;
  std::uint32_t* mark_off;
  std::uint32_t* emark_off;
  std::uint32_t part1, part3;
};

std::int32_t compose_mpl(const plist_rec_t& p, std::span<const std::uint8_t> old, std::span<std::uint8_t> out,
                         MplOut& o) {
  std::size_t at = 0;
  auto rest = [&] { return out.subspan(std::min(at, out.size())); };
  auto put = [&](int n) {
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
    return true;
  };
  auto copy = [&](std::uint32_t from, std::uint32_t n) {
    if (static_cast<std::uint64_t>(from) + n > old.size() || from == 0 || out.size() - at < n) return false;
    std::memcpy(out.data() + at, old.data() + from, n);
    at += n;
    return true;
  };
  if (!put(aplist_put_head(out, p.uo_mask, p.random_access))) return -1;
  avchd_put32(out.data() + 8, static_cast<std::uint32_t>(at));
  const std::size_t pl = at;
  if (!put(aplist_put_playlist_head(rest(), 0, p.pitem_count))) return -1;
  for (std::uint16_t k = 0; k < p.pitem_count; ++k) {
    const pitem_ent_t& e = p.pitems[k];
    o.item_off[k] = static_cast<std::uint32_t>(at);
    if (e.detail != nullptr) {
      o.item_len[k] = aplist_item_length(*e.detail);
      if (!put(aplist_put_playitem(rest(), *e.detail))) return -1;
      continue;
    }
    o.item_len[k] = e.len;
    if (e.raw != nullptr) {
      if (out.size() - at < e.len + 2u) return -1;
      std::memcpy(out.data() + at, e.raw, e.len + 2u);
      at += e.len + 2u;
    } else if (!copy(e.offset, e.len + 2)) {
      printk("avchd: play item %u is not in the old playlist file", k);
      return -1;
    }
    // The clip, connection and times the table may have changed (a copy,
    // a divide, new times).
    std::uint8_t* item = out.data() + o.item_off[k];
    std::uint32_t clip = static_cast<std::uint32_t>((e.clip_id - AVCHD_ID_BASE) % 100000);
    for (int c = 6; c >= 2; --c, clip /= 10) item[c] = static_cast<std::uint8_t>('0' + clip % 10);
    item[12] = static_cast<std::uint8_t>((item[12] & 0xF0u) | (e.cc & 0x0Fu));
    avchd_put32(item + 14, e.in_time);
    avchd_put32(item + 18, e.out_time);
    // A lone item left of a recording starts it.
    if (p.pitem_count == 1 && e.cc != 1) {
      out[o.item_off[k] + 11] = 0;
      out[o.item_off[k] + 12] = 1;
    }
  }
  avchd_put32(out.data() + pl, static_cast<std::uint32_t>(at - pl - 4));
  if (p.side_ext[0] != 0 && !put(aplist_put_name_rec(rest(), p.side_ext))) return -1;

  avchd_put32(out.data() + 12, static_cast<std::uint32_t>(at));
  if (!put(aplist_put_mark_head(rest(), p.mark_count))) return -1;
  for (std::uint16_t k = 0; k < p.mark_count; ++k) {
    const mark_ent_t& m = p.marks[k];
    o.mark_off[k] = static_cast<std::uint32_t>(at);
    if (m.detail != nullptr) {
      mark_detail_t d = *m.detail;
      d.pitem = m.pitem;
      if (!put(aplist_put_mark(rest(), d))) return -1;
      continue;
    }
    if (!copy(m.offset, APLIST_MARK)) {
      printk("avchd: mark %u is not in the old playlist file", k);
      return -1;
    }
    avchd_put16(out.data() + o.mark_off[k] + 2, m.pitem);
    avchd_put32(out.data() + o.mark_off[k] + 4, m.time);
  }

  const std::size_t ext = at;
  avchd_put32(out.data() + 16, static_cast<std::uint32_t>(ext));
  o.part1 = o.part3 = 0;
  if (!p.plex) {
    if (out.size() - at < 4) return -1;
    avchd_put32(out.data() + at, 0);
    for (std::uint16_t k = 0; k < p.mark_count; ++k) o.emark_off[k] = 0;
    return static_cast<std::int32_t>(at + 4);
  }
  if (!put(aplist_put_ext_head(rest(), 0, 1))) return -1;
  const std::size_t entry = at;
  if (!put(aplist_put_ext_entry(rest(), APLIST_PLEX_ID1, APLIST_PLEX_ID2, 0, 0))) return -1;
  const std::size_t blk = at;
  if (!put(aplist_put_plex_head(rest(), 0, 0))) return -1;
  std::uint8_t now[7];
  now_bcd(now);
  o.part1 = static_cast<std::uint32_t>(at);
  if (p.meta != nullptr) {
    plist_meta_t m = *p.meta;
    std::memcpy(m.date, now, 7);
    if (!put(aplist_put_meta(rest(), m))) return -1;
  } else {
    if (!copy(p.plex_part1, APLIST_META)) {
      printk("avchd: the playlist meta is not in the old playlist file");
      return -1;
    }
    std::memcpy(out.data() + o.part1 + 15, now, 7);  // the time of the last write
  }
  const std::size_t part2 = at;
  if (!put(aplist_put_emark_head(rest(), 2 + APLIST_EMARK * p.mark_count, p.mark_count))) return -1;
  for (std::uint16_t k = 0; k < p.mark_count; ++k) {
    const mark_ent_t& m = p.marks[k];
    o.emark_off[k] = static_cast<std::uint32_t>(at);
    if (m.edetail != nullptr) {
      if (!put(aplist_put_emark(rest(), *m.edetail))) return -1;
    } else if (m.eoff != 0) {
      if (!copy(m.eoff, APLIST_EMARK)) {
        printk("avchd: mark extension %u is not in the old playlist file", k);
        return -1;
      }
    } else {
      // A mark read without its extension gets the camera's own.
      emark_detail_t d{};
      aplist_new_emark(&d, m.pitem, A().maker_id, A().maker_code, nullptr);
      if (!put(aplist_put_emark(rest(), d))) return -1;
    }
  }
  std::size_t part3 = 0;
  if (p.part3_len != 0) {
    part3 = at;
    o.part3 = static_cast<std::uint32_t>(at);
    if (!copy(p.part3, p.part3_len)) return -1;  // its offsets are its own
  }
  avchd_put32(out.data() + blk + 8, static_cast<std::uint32_t>(part2 - blk));
  avchd_put32(out.data() + blk + 12, part3 == 0 ? 0 : static_cast<std::uint32_t>(part3 - blk));
  aplist_put_ext_entry(out.subspan(entry), APLIST_PLEX_ID1, APLIST_PLEX_ID2, static_cast<std::uint32_t>(blk - ext),
                       static_cast<std::uint32_t>(at - blk));
  avchd_put32(out.data() + ext, static_cast<std::uint32_t>(at - ext - 4));
  return static_cast<std::int32_t>(at);
}

// The playlist file of p: rewritten through its temporary file (both modes
// give the same bytes: the table's changes, everything else as it was), or
// removed when p has no item left.
int write_mpl(avchd_drive_t& d, plist_rec_t& p) {
  Path path(d, u"AVCHD\\BDMV\\PLAYLIST\\");
  path.number(p.plist_no).add(u".MPL");
  std::uint32_t old_size = 0;
  const bool had_old = fixed_size(path, &old_size);
  if (p.pitem_count == 0) return had_old && ff_remove(path.c()) < 0 ? -1 : 0;
  const Buf old(had_old ? old_size : 4);
  if (had_old && !read_into(path, old)) {
    printk("avchd: playlist %05u cannot be read; it is kept as it is", p.plist_no);
    return -1;
  }
  std::uint64_t cap = APLIST_PLAYLIST_START + APLIST_PLAYLIST_HEAD + APLIST_NAME_REC + APLIST_MARK_HEAD + 4 +
                      APLIST_EXT_HEAD + APLIST_EXT_ENTRY + APLIST_PLEX_HEAD + APLIST_META + APLIST_EMARK_HEAD +
                      p.part3_len;
  for (std::uint16_t k = 0; k < p.pitem_count; ++k)
    cap += 2 + (p.pitems[k].detail ? aplist_item_length(*p.pitems[k].detail) : p.pitems[k].len);
  cap += static_cast<std::uint64_t>(APLIST_MARK + APLIST_EMARK) * p.mark_count;
  if (cap > kMaxFixedFile) return -1;
  Buf b(static_cast<std::uint32_t>(cap));
  Buf offs(4u * (2u * p.pitem_count + 2u * p.mark_count) + 4);
  if (!b || !offs) return -1;
  auto* w = reinterpret_cast<std::uint32_t*>(offs.data());
  MplOut o{w, w + p.pitem_count, w + 2 * p.pitem_count, w + 2 * p.pitem_count + p.mark_count, 0, 0};
  const std::span<const std::uint8_t> old_bytes =
      had_old ? std::span<const std::uint8_t>{old.data(), old.size()} : std::span<const std::uint8_t>{};
  const std::int32_t n = compose_mpl(p, old_bytes, b.span(), o);
  if (n < 0) {
    printk("avchd: playlist %05u cannot be written", p.plist_no);
    return -1;
  }
  if (replace_file(path, b.span().first(static_cast<std::size_t>(n))) < 0) return -1;
  // The entries now point into the new file; the details are consumed.
  for (std::uint16_t k = 0; k < p.pitem_count; ++k) {
    pitem_ent_t& e = p.pitems[k];
    e.offset = o.item_off[k];
    e.len = o.item_len[k];
    if (p.pitem_count == 1) e.cc = 1;
    drop(e.detail);
    drop(e.raw);
  }
  for (std::uint16_t k = 0; k < p.mark_count; ++k) {
    mark_ent_t& m = p.marks[k];
    m.offset = o.mark_off[k];
    m.eoff = o.emark_off[k];
    drop(m.detail);
    drop(m.edetail);
  }
  if (p.plex) {
    p.plex_part1 = o.part1;
    p.plex_emarks = p.mark_count;
    p.part3 = o.part3;
    drop(p.meta);
  }
  return 0;
}

// The database after a change of playlist p (or none): its file, the
// thumbnail index and the fixed files that changed. The first failure is
// the result; the files after it are still written.
int write_db(avchd_drive_t& d, plist_rec_t* p) {
  if (refused(d)) return -1;
  int r = p != nullptr ? write_mpl(d, *p) : 0;
  if (write_tid(d) < 0) r = -1;
  avchd_t& a = A();
  if (a.index_dirty) {
    if (write_index(d) < 0) r = -1;
    else a.index_dirty = 0;
  }
  if (a.mobj_dirty) {
    if (write_mobj(d) < 0) r = -1;
    else a.mobj_dirty = 0;
  }
  return r;
}

// ---- entering a recording ----

// The playlist codings of the sound formats; 0 for one the format has none
// for (AAC): such a clip's sound is left out of its item rather than
// declared as something it is not.
std::uint8_t audio_coding(std::uint32_t tag) { return tag == 1 ? 0x80 : tag == 0x2000 ? 0x81 : 0; }

// Marks a clip number used; false when it already was or is out of range.
bool use_clip(avchd_drive_t& d, std::uint32_t clip) { return use_bit(d.clip_bits, d.clip_bytes, clip); }

int enter_recording(avchd_drive_t& d, std::uint32_t number, int mark, int cc, const fmt_movie_t& m) {
  avchd_t& a = A();
  const int k = plist_index(d, number);
  if (k < 0) {
    printk("avchd: playlist %05u is not held", number);
    return -1;
  }
  plist_rec_t& p = d.plists[k];
  d.cur_plist = static_cast<std::uint16_t>(k);
  const std::int32_t clip = avchd_name_to_number(m.name);
  if (clip < 0 || static_cast<std::uint32_t>(clip) >= a.max_clip_number || m.name[0] == 0) return -1;
  const std::int32_t id = AVCHD_ID_BASE + static_cast<std::int32_t>(number) * 100000 + clip;
  for (std::uint16_t i = 0; i < p.pitem_count; ++i)
    if (p.pitems[i].clip_id == id) {
      printk("avchd: clip %05d is already in playlist %05u", clip, number);
      return -1;
    }
  if (p.pitem_count >= a.max_items || (mark && p.mark_count >= a.max_items)) {
    printk("add pitem error");
    return -1;
  }
  // A further segment named into a new playlist (the last one was full)
  // starts that playlist: a playlist's first item starts a recording, with
  // its chapter mark.
  if (cc == 6 && p.pitem_count == 0) {
    cc = 1;
    mark = 1;
  }
  int head = -1;
  if (cc == 6) {
    head = p.pitem_count - 1;
    while (head >= 0 && p.pitems[head].cc == 6) --head;
    if (head < 0) {
      printk("avchd: a further segment without the start of its recording");
      return -1;
    }
  }
  auto* det = take_n<pitem_detail_t>(1);
  if (det == nullptr) return -1;
  det->clip = static_cast<std::uint32_t>(clip);
  std::memcpy(det->codec, "M2TS", 4);
  det->cc = static_cast<std::uint8_t>(cc);
  det->in_time = m.intime;
  det->out_time = m.outtime;
  det->uo_mask[1] = 0x10;
  det->count[AVCHD_VIDEO] = 1;
  det->group[AVCHD_VIDEO].ent[0] = {1, 0, 0x1011};
  // The item carries the playlist's resolution, the video format the clip
  // was named with: a scan compares the two, so a recording of the same
  // size joins this playlist again after the next start.
  det->group[AVCHD_VIDEO].attr[0] = {0x1B, p.video_format, avchd_frame_rate_code(&m), 0};
  if (audio_coding(m.audio_fmt) != 0) {
    det->count[AVCHD_AUDIO] = 1;
    det->group[AVCHD_AUDIO].ent[0] = {1, 0, 0x1100};
    const std::uint8_t pres = m.channels == 1 ? 1 : m.channels == 2 ? 3 : 6;
    const std::uint8_t freq = m.sample_rate == 48000 ? 1 : m.sample_rate == 96000 ? 4 : 5;
    det->group[AVCHD_AUDIO].attr[0] = {audio_coding(m.audio_fmt), pres, freq, 0x656E67};
  }
  // Marks and extensions are allocated before the table changes, so a
  // refusal leaves it as it was.
  mark_detail_t* md = nullptr;
  emark_detail_t* ed = nullptr;
  plist_meta_t* meta = nullptr;
  if (mark && ((md = take_n<mark_detail_t>(1)) == nullptr || (ed = take_n<emark_detail_t>(1)) == nullptr)) {
    give(det), give(md);
    return -1;
  }
  if (p.pitem_count == 0 && !p.plex && (meta = take_n<plist_meta_t>(1)) == nullptr) {
    give(det), give(md), give(ed);
    return -1;
  }
  if (!use_clip(d, static_cast<std::uint32_t>(clip))) {
    printk("avchd: clip number %05d is in use", clip);
    give(det), give(md), give(ed), give(meta);
    return -1;
  }
  const auto index = p.pitem_count;
  p.pitems[p.pitem_count++] = {0, 0, 0, 1, static_cast<std::uint8_t>(cc), id, det, m.intime, m.outtime};
  ++d.clip_count;
  if (cc == 6) {
    ++p.pitems[head].seg_count;
  } else {
    ++d.rec_count;
    ++p.rec_count;
  }
  if (index == 0 && !p.plex) {
    std::memcpy(p.uo_mask, det->uo_mask, 8);
    p.plex = true;
    aplist_new_meta(meta, a.maker_id, a.maker_code);
    p.meta = meta;
  }
  if (mark) {
    *md = mark_detail_t{0, 1, index, m.intime, 0xFFFF, 0};
    aplist_new_emark(ed, index, a.maker_id, a.maker_code, m.rec_bcd);
    p.marks[p.mark_count++] = {APLIST_MARK, 0, index, 0, md, ed, m.intime};
    ++p.pitems[index].mark_count;
    ++d.mark_total;
  }
  raise_cur_id(d, id);
  return 0;
}

// ---- deletes ----

bool protected_db(const avchd_drive_t& d) {
  if (d.has_block && d.info.ui_protect == 1) {
    printk("The plist is protected");
    return true;
  }
  return false;
}

// Removes movie object k and moves every reference past it down by one.
void remove_mobj(avchd_drive_t& d, std::uint32_t k) {
  if (k >= d.mobj_count) return;
  drop(d.mobjs[k].cmds);
  for (std::uint32_t i = k; i + 1 < d.mobj_count; ++i) d.mobjs[i] = d.mobjs[i + 1];
  d.mobjs[--d.mobj_count] = avchd_mobj_t{};
  for (std::uint16_t t = 0; t < d.title_count; ++t)
    if (d.titles[t] > k) --d.titles[t];
  if (d.fp_mobj != 0xFFFF && d.fp_mobj > k) --d.fp_mobj;
  if (d.top_menu_mobj != 0xFFFF && d.top_menu_mobj > k) --d.top_menu_mobj;
  A().mobj_dirty = 1;
}

// The title, its movie object and the index name of an emptied playlist.
void del_index_entries(avchd_drive_t& d, std::uint32_t number, std::uint8_t type) {
  const int list = type == 1 ? AVCHD_NAMES_MENU : type == 2 ? AVCHD_NAMES_FP : AVCHD_NAMES_MOVIE;
  avchd_name_t* names = d.names[list];
  for (std::uint16_t k = 0; names != nullptr && k < d.name_count[list]; ++k) {
    if (names[k].number != number) continue;
    if (list == AVCHD_NAMES_MOVIE) {
      const std::uint16_t t = names[k].title_index;
      if (t < d.title_count) {
        remove_mobj(d, d.titles[t]);
        for (std::uint16_t i = t; i + 1 < d.title_count; ++i) d.titles[i] = d.titles[i + 1];
        --d.title_count;
        for (std::uint16_t i = 0; i < d.name_count[list]; ++i)
          if (names[i].title_index > t) --names[i].title_index;
      }
    } else if (d.name_count[list] == 1) {
      (list == AVCHD_NAMES_MENU ? d.top_menu_mobj : d.fp_mobj) = 0xFFFF;
    }
    for (std::uint16_t i = k; i + 1 < d.name_count[list]; ++i) names[i] = names[i + 1];
    --d.name_count[list];
    break;
  }
  A().index_dirty = 1;
}

void drop_emptied(avchd_drive_t& d, plist_rec_t& p) {
  del_index_entries(d, p.plist_no, p.plist_type);
  if (d.plist_bits != nullptr && p.plist_no / 8u < d.plist_bytes)
    d.plist_bits[p.plist_no / 8] &= static_cast<std::uint8_t>(~(0x80u >> (p.plist_no % 8)));
  if (d.clip_count == 0) {
    const std::uint16_t fp = d.fp_mobj, top = d.top_menu_mobj;
    if (fp != 0xFFFF) remove_mobj(d, fp);
    if (top != 0xFFFF) remove_mobj(d, top > fp && fp != 0xFFFF ? top - 1u : top);
    d.fp_mobj = d.top_menu_mobj = 0xFFFF;
    A().index_dirty = 1;
  }
}

// Removes play item i of p with its marks; the clip number is freed.
void remove_pitem(avchd_drive_t& d, plist_rec_t& p, std::uint16_t i) {
  pitem_ent_t& e = p.pitems[i];
  const std::uint32_t clip = static_cast<std::uint32_t>((e.clip_id - AVCHD_ID_BASE) % 100000);
  if (d.clip_bits != nullptr && clip / 8 < d.clip_bytes && avchd_bit(d.clip_bits, clip)) {
    d.clip_bits[clip / 8] &= static_cast<std::uint8_t>(~(0x80u >> (clip % 8)));
    --d.clip_count;
    if (e.cc != 6) --d.rec_count;
  }
  if (e.cc != 6 && p.rec_count > 0) --p.rec_count;
  drop(e.detail);
  drop(e.raw);
  for (std::uint16_t k = i; k + 1 < p.pitem_count; ++k) p.pitems[k] = p.pitems[k + 1];
  p.pitems[--p.pitem_count] = pitem_ent_t{};
  std::uint16_t w = 0;
  for (std::uint16_t k = 0; k < p.mark_count; ++k) {
    mark_ent_t m = p.marks[k];
    if (m.pitem == i) {
      drop(m.detail);
      drop(m.edetail);
      if (d.mark_total > 0) --d.mark_total;
      continue;
    }
    if (m.pitem > i) --m.pitem;
    if (m.edetail != nullptr) m.edetail->pitem = m.pitem;
    p.marks[w++] = m;
  }
  for (std::uint16_t k = w; k < p.mark_count; ++k) p.marks[k] = mark_ent_t{};
  p.mark_count = w;
}

int find_pitem(const plist_rec_t& p, std::uint32_t clip) {
  const std::int32_t id = AVCHD_ID_BASE + static_cast<std::int32_t>(p.plist_no) * 100000 + static_cast<std::int32_t>(clip);
  for (std::uint16_t k = 0; k < p.pitem_count; ++k)
    if (p.pitems[k].clip_id == id) return k;
  return -1;
}

// Asks the operation manager to delete a file that exists.
void delete_later(const Path& path) {
  if (exists(path.c())) mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(path.c()), 0);
}

// The stream, clip information and side file of a clip.
void delete_clip_files(const avchd_drive_t& d, const plist_rec_t& p, std::uint32_t clip) {
  Path s(d, u"");
  kind_path(d, 4, clip, &s);
  delete_later(s);
  Path c(d, u"");
  kind_path(d, 2, clip, &c);
  delete_later(c);
  if (p.side_ext[0] != 0) {
    Path side(d, u"");
    kind_path(d, 9, clip, &side);
    side.add(p.side_ext);
    delete_later(side);
  }
}

// MW_DMF_DEL_FILE: the recording (or the segments from a further one on)
// that the stream path names, with its files; the database is written.
int del_clip(avchd_drive_t& d, const char16_t* name) {
  if (name == nullptr || name[0] == 0) return -1;
  const auto clip = static_cast<std::uint32_t>(avchd_name_to_number(name));
  plist_rec_t* pp = nullptr;
  {
    Lock l(d);
    if (protected_db(d)) return -1;
    if (d.plist_count == 0) return -1;
    plist_rec_t& p = d.plists[d.cur_plist];
    int i = find_pitem(p, clip);
    if (i < 0) {
      // Not in the current playlist: the one that holds it.
      for (std::uint16_t k = 0; k < d.plist_count && i < 0; ++k)
        if ((i = find_pitem(d.plists[k], clip)) >= 0) d.cur_plist = k;
      if (i < 0) return -1;
    }
    pp = &d.plists[d.cur_plist];
    plist_rec_t& q = *pp;
    const auto at = static_cast<std::uint16_t>(i);
    const std::uint8_t cc = q.pitems[at].cc;
    // A recording goes with its further segments; a segment inside one
    // with those after it.
    std::uint16_t n = 1;
    while (at + n < q.pitem_count && q.pitems[at + n].cc == 6) ++n;
    for (std::uint16_t k = 0; k < n; ++k) {
      Path s(d, u"");
      kind_path(d, 4, static_cast<std::uint32_t>((q.pitems[at + k].clip_id - AVCHD_ID_BASE) % 100000), &s);
      if (!exists(s.c())) {
        printk("avchd: the stream of clip %05u is missing", static_cast<unsigned>(clip));
        return -1;
      }
    }
    if (cc == 6) {
      int h = at - 1;
      while (h >= 0 && q.pitems[h].cc == 6) --h;
      if (h >= 0) q.pitems[h].seg_count = static_cast<std::uint16_t>(std::max(1, q.pitems[h].seg_count - n));
    }
    for (std::uint16_t k = 0; k < n; ++k) {
      const auto c = static_cast<std::uint32_t>((q.pitems[at].clip_id - AVCHD_ID_BASE) % 100000);
      remove_pitem(d, q, at);
      delete_clip_files(d, q, c);
    }
    if (q.pitem_count == 0) drop_emptied(d, q);
  }
  Lock l(d);
  const int r = write_db(d, pp);
  // An emptied playlist leaves the table once its file is gone.
  if (pp->pitem_count == 0) {
    const auto k = static_cast<std::uint16_t>(pp - d.plists);
    plist_rec_t gone = d.plists[k];
    for (std::uint16_t i = k; i + 1 < d.plist_count; ++i) d.plists[i] = d.plists[i + 1];
    d.plists[--d.plist_count] = gone;  // its arrays are reused
    if (d.cur_plist >= d.plist_count) d.cur_plist = d.plist_count > 0 ? d.plist_count - 1u : 0;
  }
  return r;
}

// MW_DMF_DEL_OBJ: the clip's play item leaves the table; no file is touched.
int del_obj(avchd_drive_t& d, const char16_t* name) {
  if (name == nullptr) return -1;
  Lock l(d);
  if (d.plist_count == 0) return -1;
  plist_rec_t& p = d.plists[d.cur_plist];
  const int i = find_pitem(p, static_cast<std::uint32_t>(avchd_name_to_number(name)));
  if (i < 0) return -1;
  remove_pitem(d, p, static_cast<std::uint16_t>(i));
  if (p.pitem_count == 0) drop_emptied(d, p);
  return 0;
}

// ---- navigation ----

std::uint32_t clip_of(std::int32_t id) { return static_cast<std::uint32_t>((id - AVCHD_ID_BASE) % 100000); }

// Step modes: 0 stops at items that start a recording, 1 at further
// segments, 2 (and any other) at every item.
bool fits(const pitem_ent_t& e, VP_INT mode) { return mode == 0 ? e.cc != 6 : mode == 1 ? e.cc == 6 : true; }

// The items of a recording: its head and the further segments after it.
std::uint16_t segments(const plist_rec_t& p, std::uint16_t head) {
  std::uint16_t n = 1;
  while (head + n < p.pitem_count && p.pitems[head + n].cc == 6) ++n;
  return n;
}

// The playlist and item of a clip number: the current playlist first (clip
// numbers are unique on a drive, so any other holds it alone).
bool locate(const avchd_drive_t& d, std::uint32_t clip, std::uint16_t* k, std::uint16_t* i) {
  for (std::uint16_t n = 0; n < d.plist_count; ++n) {
    const auto at = static_cast<std::uint16_t>(n == 0 ? d.cur_plist : n <= d.cur_plist ? n - 1 : n);
    if (at >= d.plist_count) continue;
    const int found = find_pitem(d.plists[at], clip);
    if (found >= 0) {
      *k = at;
      *i = static_cast<std::uint16_t>(found);
      return true;
    }
  }
  return false;
}

// The current item's stream path into the caller's buffer; the result is
// its playlist number.
int answer(const avchd_drive_t& d, char16_t* out, VP_INT units) {
  const plist_rec_t& p = d.plists[d.cur_plist];
  Path s(d, u"");
  kind_path(d, 4, clip_of(p.pitems[d.cur_pitem].clip_id), &s);
  return give_path(s, out, units) < 0 ? -1 : p.plist_no;
}

int nothing(char16_t* out, VP_INT units) {
  if (out != nullptr && units > 0) out[0] = 0;
  return -1;
}

// From item i of playlist k (-1 or the count: before the first or past the
// last), one item on in direction dir over the drive's playlists (empty ones
// skipped, wrapping at both ends) until one fits the mode; it becomes
// current. False after a whole pass finds none.
bool step(avchd_drive_t& d, int k, int i, int dir, VP_INT mode) {
  std::uint32_t total = 0;
  for (std::uint16_t n = 0; n < d.plist_count; ++n) total += d.plists[n].pitem_count;
  if (total == 0 || k < 0 || k >= d.plist_count) return false;
  for (std::uint32_t n = 0; n < total; ++n) {
    i += dir;
    while (i < 0 || i >= d.plists[k].pitem_count) {
      k = (k + dir + d.plist_count) % d.plist_count;
      i = dir > 0 ? 0 : d.plists[k].pitem_count - 1;
    }
    if (fits(d.plists[k].pitems[i], mode)) {
      d.cur_plist = static_cast<std::uint16_t>(k);
      d.cur_pitem = static_cast<std::uint16_t>(i);
      return true;
    }
  }
  return false;
}

// The cursor as step() takes it: an item of a held playlist, or before the
// first item when the current playlist has none left.
int cursor_item(const avchd_drive_t& d, int dir) {
  const int n = d.plists[d.cur_plist].pitem_count;
  if (n == 0) return dir > 0 ? -1 : 0;
  return std::min<int>(d.cur_pitem, n - 1);
}

// The playlist index and item of a clip. The players' calls send {name}
// alone (a clip number names one clip on a drive); {playlist number, name}
// must name the playlist that holds it. False when not held.
bool named_item(const avchd_drive_t& d, VP_INT number, VP_INT name, bool numbered, int* k, int* i) {
  if (name == 0) return false;
  std::uint16_t pk = 0, pi = 0;
  if (!locate(d, static_cast<std::uint32_t>(avchd_name_to_number(reinterpret_cast<const char16_t*>(name))), &pk, &pi))
    return false;
  if (numbered && d.plists[pk].plist_no != number) return false;
  *k = pk;
  *i = pi;
  return true;
}

// The navigation commands; records {name out, bytes, step mode} unless
// named otherwise (the players' calls give the buffer's size in bytes and
// no mode: recordings).
int navigate(avchd_drive_t& d, std::uint32_t cmd, VP_INT arg) {
  const auto* rec = reinterpret_cast<const VP_INT*>(arg);
  if (rec == nullptr) return -1;
  Lock l(d);
  const bool held = d.plist_count > 0 && d.clip_count > 0 && d.cur_plist < d.plist_count;
  auto* out = reinterpret_cast<char16_t*>(rec[0]);
  const VP_INT units = rec[1] / 2;
  switch (cmd) {
    case MW_DMF_SET_CUR_FILE: {
      // {playlist number, clip name}
      int k = -1, i = -1;
      const bool numbered = rec[1] != 0;
      if (!held || !named_item(d, rec[0], numbered ? rec[1] : rec[0], numbered, &k, &i)) return -1;
      d.cur_plist = static_cast<std::uint16_t>(k);
      d.cur_pitem = static_cast<std::uint16_t>(i);
      return 0;
    }
    case MW_DMF_GET_CUR_FILE: {
      if (!held || d.plists[d.cur_plist].pitem_count == 0) return nothing(out, units);
      const plist_rec_t& p = d.plists[d.cur_plist];
      int i = cursor_item(d, 1);
      // Back to the recording's first item, wrapping inside the playlist.
      for (std::uint16_t n = 0; n < p.pitem_count && p.pitems[i].cc == 6; ++n) i = (i + p.pitem_count - 1) % p.pitem_count;
      if (p.pitems[i].cc == 6) return nothing(out, units);
      d.cur_pitem = static_cast<std::uint16_t>(i);
      return answer(d, out, units);
    }
    case MW_DMF_GET_NEXT_FILE:
    case MW_DMF_GET_SPLIT_FILE2:
    case MW_DMF_GET_PREV_FILE: {
      const int dir = cmd == MW_DMF_GET_PREV_FILE ? -1 : 1;
      if (!held || !step(d, d.cur_plist, cursor_item(d, dir), dir, rec[2])) return nothing(out, units);
      return answer(d, out, units);
    }
    case MW_DMF_GET_FIRST_FILE: {
      if (d.rec_count == 0 || !held) return -1;
      if (!step(d, 0, -1, 1, 2)) return nothing(out, units);
      if (d.plists[d.cur_plist].pitems[d.cur_pitem].cc == 6) {
        printk("error:the first ele connect type must be SEAM !!!");
        return nothing(out, units);
      }
      return answer(d, out, units);
    }
    case MW_DMF_GET_LAST_FILE: {
      if (d.rec_count == 0 || !held) return -1;
      const int k = d.plist_count - 1;
      if (!step(d, k, d.plists[k].pitem_count, -1, rec[2])) return nothing(out, units);
      return answer(d, out, units);
    }
    case MW_DMF_GET_FILE_POS: {
      // {clip name, playlist number, x}
      int k = -1, i = -1;
      if (!held || !named_item(d, rec[1], rec[0], rec[1] != 0, &k, &i)) return -1;
      int pos = i;
      for (int n = 0; n < k; ++n) pos += d.plists[n].rec_count;
      return pos;
    }
    case MW_DMF_GET_SPLIT_FILE: {
      // {name, name out, index, units}
      const auto* name = reinterpret_cast<const char16_t*>(rec[0]);
      auto* to = reinterpret_cast<char16_t*>(rec[1]);
      if (name == nullptr || to == nullptr) return -1;
      if (rec[2] == 0) {
        if (rec[3] > 0 && mw_wcslen(name) + 1 > static_cast<std::uint32_t>(rec[3])) return nothing(to, rec[3]);
        mw_wcscpy(to, name);
        return 0;
      }
      std::uint16_t k = 0, i = 0;
      if (!held || rec[2] < 0 || !locate(d, static_cast<std::uint32_t>(avchd_name_to_number(name)), &k, &i)) return -1;
      const plist_rec_t& p = d.plists[k];
      if (segments(p, i) <= rec[2]) return -1;
      Path s(d, u"");
      kind_path(d, 4, clip_of(p.pitems[i + rec[2]].clip_id), &s);
      return give_path(s, to, rec[3]) < 0 ? -1 : p.plist_no;
    }
    default:
      return -1;
  }
}

// MW_DMF_IS_FIRST_FILE, MW_DMF_IS_LAST_FILE ({name}) and
// MW_DMF_GET_SEGMENT_NUM (the name itself) of a clip.
int clip_query(avchd_drive_t& d, std::uint32_t cmd, const char16_t* name) {
  if (name == nullptr || name[0] == 0) return -1;
  const auto clip = static_cast<std::uint32_t>(avchd_name_to_number(name));
  Lock l(d);
  if (d.plist_count == 0 || d.clip_count == 0) return -1;
  if (cmd == MW_DMF_GET_SEGMENT_NUM) {
    std::uint16_t k = 0, i = 0;
    if (!locate(d, clip, &k, &i)) return -1;
    return segments(d.plists[k], i);
  }
  if (cmd == MW_DMF_IS_FIRST_FILE) {
    for (std::uint16_t k = 0; k < d.plist_count; ++k)
      if (d.plists[k].pitem_count > 0) return find_pitem(d.plists[k], clip) == 0 ? 0 : -1;
    return -1;
  }
  for (int k = d.plist_count - 1; k >= 0; --k) {
    const plist_rec_t& p = d.plists[k];
    if (p.pitem_count > 0 && find_pitem(p, clip) == p.pitem_count - 1) return 0;
  }
  return -1;
}

// ---- divide ----

// Divides the recording that holds item c of p: its first part ends at c;
// the playlist's last item, the clip the caller made of the rest, heads a
// second recording of itself and the items that followed c, re-timed from
// its out-time. With AVCHD_DIVIDE_BEHIND the second recording stands
// directly behind the first, else at the end. The marks of the divided
// recording other than its head's leave; the last item keeps its own.
int divide(avchd_drive_t& d, plist_rec_t& p, std::uint16_t c) {
  const std::uint16_t n = p.pitem_count;
  int h = c;
  while (h > 0 && p.pitems[h].cc == 6) --h;
  if (p.pitems[h].cc == 6) return -1;
  const std::uint16_t S = segments(p, static_cast<std::uint16_t>(h));
  const int last = n - 1;
  if (last < h + S || p.pitems[last].cc == 6) {
    printk("avchd: the second part of a divide must be the playlist's last recording");
    return -1;
  }
  const int moved = S + h - c - 1;  // the items after c in the recording
  const Buf scratch(static_cast<std::uint32_t>(sizeof(pitem_ent_t) * n + sizeof(std::uint16_t) * n));
  if (!scratch) return -1;
  auto* order = reinterpret_cast<pitem_ent_t*>(scratch.data());
  auto* where = reinterpret_cast<std::uint16_t*>(scratch.data() + sizeof(pitem_ent_t) * n);
  std::uint16_t w = 0;
  auto put = [&](int from, int to) {
    for (int k = from; k <= to; ++k) {
      where[k] = w;
      order[w++] = p.pitems[k];
    }
  };
  put(0, c);
  if (A().flags & AVCHD_DIVIDE_BEHIND) {
    put(last, last);
    put(c + 1, last - 1);
  } else {
    put(h + S, last);
    put(c + 1, c + moved);
  }
  // Times run on from the second part's out-time.
  std::uint32_t t = p.pitems[last].out_time;
  for (int k = c + 1; k <= c + moved; ++k) {
    pitem_ent_t& e = order[where[k]];
    const std::uint32_t length = e.out_time - e.in_time;
    e.in_time = t;
    e.out_time = t += length;
    if (e.detail != nullptr) e.detail->in_time = e.in_time, e.detail->out_time = e.out_time;
  }
  order[where[h]].seg_count = static_cast<std::uint16_t>(c - h + 1);
  order[where[last]].seg_count = static_cast<std::uint16_t>(moved + 1);
  std::memcpy(p.pitems, order, sizeof(pitem_ent_t) * n);
  // Marks: the head's first stays, the recording's others go, the rest
  // follow their items, in item order.
  bool head_mark = false;
  std::uint16_t kept = 0;
  for (std::uint16_t k = 0; k < p.mark_count; ++k) {
    mark_ent_t m = p.marks[k];
    const bool inside = m.pitem >= h && m.pitem < h + S;
    if (inside && !(m.pitem == h && !head_mark)) {
      drop(m.detail);
      drop(m.edetail);
      if (d.mark_total > 0) --d.mark_total;
      continue;
    }
    head_mark |= m.pitem == h;
    if (m.pitem < n) m.pitem = where[m.pitem];
    if (m.edetail != nullptr) m.edetail->pitem = m.pitem;
    std::uint16_t at = kept++;
    for (; at > 0 && p.marks[at - 1].pitem > m.pitem; --at) p.marks[at] = p.marks[at - 1];
    p.marks[at] = m;
  }
  for (std::uint16_t k = kept; k < p.mark_count; ++k) p.marks[k] = mark_ent_t{};
  p.mark_count = kept;
  for (std::uint16_t k = 0; k < n; ++k) p.pitems[k].mark_count = 0;
  for (std::uint16_t k = 0; k < kept; ++k)
    if (p.marks[k].pitem < n) ++p.pitems[p.marks[k].pitem].mark_count;
  d.cur_pitem = static_cast<std::uint16_t>(c);
  return 0;
}

// MW_DMF_DIVIDE_FILE {clip name, x, 0}: the divide, then the playlist
// written.
int divide_file(avchd_drive_t& d, VP_INT arg) {
  const auto* rec = reinterpret_cast<const VP_INT*>(arg);
  if (rec == nullptr || rec[0] == 0) return -1;
  const auto clip = static_cast<std::uint32_t>(avchd_name_to_number(reinterpret_cast<const char16_t*>(rec[0])));
  Lock l(d);
  if (refused(d) || protected_db(d)) return -1;
  std::uint16_t k = 0, i = 0;
  if (d.clip_count == 0 || !locate(d, clip, &k, &i)) return -1;
  d.cur_plist = k;
  plist_rec_t& p = d.plists[k];
  if (divide(d, p, i) < 0) return -1;
  return write_db(d, &p);
}

// ---- corresponding files and clip times ----

// Bytes of a file at an offset; false when they are not all there.
bool read_at(const Path& path, std::uint32_t off, std::uint8_t* buf, std::uint32_t n) {
  ff_file_t* f = ff_fopen(path.c(), u"r");
  if (f == nullptr) return false;
  FileSrc fs{f};
  const bool ok = off != 0 && FileSrc::read(&fs, off, buf, n) == 0;
  ff_fclose(f);
  return ok;
}

// MW_DMF_CHECK_COR_FILE {kind, name out, word, clip name}: the high half of
// the word is the out buffer's size in code units (a path is never written
// past a size not given).
int check_cor_file(avchd_drive_t& d, VP_INT arg) {
  const auto* rec = reinterpret_cast<const VP_INT*>(arg);
  if (rec == nullptr || rec[3] == 0) return -1;
  auto* out = reinterpret_cast<char16_t*>(rec[1]);
  const VP_INT units = static_cast<VP_INT>((static_cast<std::uint32_t>(rec[2]) >> 16) & 0xFFFFu);
  const auto clip = static_cast<std::uint32_t>(avchd_name_to_number(reinterpret_cast<const char16_t*>(rec[3])));
  Lock l(d);
  std::uint16_t k = 0, i = 0;
  if (d.clip_count == 0 || !locate(d, clip, &k, &i)) return nothing(out, units);
  const plist_rec_t& p = d.plists[k];
  Path path(d, u"");
  if (rec[0] == 2 || rec[0] == 9) {
    kind_path(d, static_cast<std::uint32_t>(rec[0]), clip, &path);
    return give_path(path, out, units) < 0 ? -1 : p.plist_no;
  }
  if (rec[0] != 6) return nothing(out, units);  // kinds 10 and 11 name no directory
  // The thumbnail of a mark: the one given, or the first of the clip's item.
  std::uint32_t m = static_cast<std::uint32_t>(rec[2]) & 0xFFFFu;
  if (m == 0xFFFFu) {
    for (m = 0; m < p.mark_count && p.marks[m].pitem != i; ++m) {
    }
  }
  if (m >= p.mark_count) return nothing(out, units);
  std::uint32_t thumb = 0xFFFF;
  if (p.marks[m].edetail != nullptr) {
    thumb = p.marks[m].edetail->thumb;
  } else {
    std::uint8_t b[2];
    Path mpl(d, u"");
    kind_path(d, 3, p.plist_no, &mpl);
    if (!read_at(mpl, p.marks[m].eoff + 8, b, 2)) return nothing(out, units);
    thumb = avchd_get16(b);
  }
  for (std::uint16_t t = 0; t < d.thumb_count; ++t) {
    if (d.thumbs[t].tn_number != thumb) continue;
    kind_path(d, 6, 0, &path);
    return give_path(path, out, units) < 0 ? -1 : d.thumbs[t].tn_key;
  }
  return nothing(out, units);
}

// MW_DMF_MODIFY_FILE {clip name, in-time, out-time, x}: the clip's item
// and its chapter mark take the times; the playlist is written.
int modify_file(avchd_drive_t& d, VP_INT arg) {
  const auto* rec = reinterpret_cast<const VP_INT*>(arg);
  if (rec == nullptr || rec[0] == 0) return -1;
  const auto in = static_cast<std::uint32_t>(rec[1]), out = static_cast<std::uint32_t>(rec[2]);
  if (out <= in) return -1;  // an item plays forwards
  const auto clip = static_cast<std::uint32_t>(avchd_name_to_number(reinterpret_cast<const char16_t*>(rec[0])));
  Lock l(d);
  if (refused(d)) return -1;
  std::uint16_t k = 0, i = 0;
  if (d.clip_count == 0 || !locate(d, clip, &k, &i)) return -1;
  plist_rec_t& p = d.plists[k];
  pitem_ent_t& e = p.pitems[i];
  e.in_time = in;
  e.out_time = out;
  if (e.detail != nullptr) e.detail->in_time = in, e.detail->out_time = out;
  for (std::uint16_t m = 0; m < p.mark_count; ++m) {
    if (p.marks[m].pitem != i) continue;
    p.marks[m].time = in;
    if (p.marks[m].detail != nullptr) p.marks[m].detail->time = in;
    break;
  }
  return write_db(d, &p);
}

// ---- copy and move ----

std::array<char16_t, 128> g_copy_src{}, g_copy_dst{};
std::uint32_t g_copy_word = 0;

// A copy of source item e for another file: its detail, or its bytes read
// from the source playlist file. False when they cannot be had.
bool item_copy(const pitem_ent_t& e, const Path& from, pitem_ent_t* to) {
  *to = e;
  to->detail = nullptr;
  to->raw = nullptr;
  if (e.detail != nullptr) {
    if ((to->detail = take_n<pitem_detail_t>(1)) == nullptr) return false;
    *to->detail = *e.detail;
    return true;
  }
  if ((to->raw = static_cast<std::uint8_t*>(take(e.len + 2u))) == nullptr) return false;
  if (read_at(from, e.offset, to->raw, e.len + 2u)) return true;
  drop(to->raw);
  return false;
}

// A copy of mark m (and its extension) of the source for item `pitem`.
bool mark_copy(const mark_ent_t& m, const Path& from, std::uint16_t pitem, mark_ent_t* to) {
  *to = mark_ent_t{APLIST_MARK, 0, pitem, 0, take_n<mark_detail_t>(1), take_n<emark_detail_t>(1), m.time};
  if (to->detail == nullptr || to->edetail == nullptr) return false;
  if (m.detail != nullptr) {
    *to->detail = *m.detail;
  } else {
    std::uint8_t b[APLIST_MARK];
    if (!read_at(from, m.offset, b, APLIST_MARK)) return false;
    *to->detail = mark_detail_t{0, b[1], pitem, avchd_get32(b + 4), static_cast<std::uint16_t>(avchd_get16(b + 8)),
                                avchd_get32(b + 10)};
  }
  to->detail->pitem = pitem;
  if (m.edetail != nullptr) {
    *to->edetail = *m.edetail;
    to->edetail->pitem = pitem;
  } else {
    std::uint8_t b[APLIST_EMARK];
    if (m.eoff != 0 && read_at(from, m.eoff, b, APLIST_EMARK))
      aplist_get_emark(b, pitem, to->edetail);
    else
      aplist_new_emark(to->edetail, pitem, A().maker_id, A().maker_code, nullptr);
  }
  to->edetail->thumb = 0xFFFF;  // the thumbnail stays in the source's index
  return true;
}

// A clip's file of a kind from one drive to the other, when it exists: a
// copy through the operation manager; a move copied here and the source
// removed once the copy is whole (a rename cannot cross drives, and the
// clip must never be on neither). False when a move's copy failed.
bool carry(const avchd_drive_t& sd, const avchd_drive_t& dd, std::uint32_t kind, std::uint32_t from,
           std::uint32_t to, const char16_t* ext, bool move) {
  Path s(sd, u""), t(dd, u"");
  kind_path(sd, kind, from, &s);
  kind_path(dd, kind, to, &t);
  if (ext != nullptr) s.add(ext), t.add(ext);
  if (!exists(s.c())) return true;
  if (!move) {
    mw_async_op_cmd(MW_ASYNC_COPY, reinterpret_cast<VP_INT>(s.c()), reinterpret_cast<VP_INT>(t.c()));
    return true;
  }
  if (ff_copy(s.c(), t.c()) < 0) {
    ff_remove(t.c());
    printk("avchd: %s cannot be copied for the move", kind == 4 ? "a stream" : "a clip's file");
    return false;
  }
  return true;
}

// MW_DMF_COPY_FILE / MW_DMF_MOV_FILE {clip name, destination name}: the
// recording the name heads, from the source playlist of the copy paths to
// the destination playlist on another drive (a new one when it is not
// held); the head takes the destination name's number, further segments
// fresh numbers. Everything is checked and taken before a table changes.
int copy_file(VP_INT arg, bool move) {
  const auto* rec = reinterpret_cast<const VP_INT*>(arg);
  if (rec == nullptr || rec[0] == 0 || rec[1] == 0 || g_copy_src[0] == 0 || g_copy_dst[0] == 0) return -1;
  avchd_drive_t* sd = drive_of_path(g_copy_src.data());
  avchd_drive_t* dd = drive_of_path(g_copy_dst.data());
  if (sd == nullptr || dd == nullptr) return -1;
  if (sd == dd) {
    printk("can't copy in two real plists in the same root");
    return -1;
  }
  avchd_t& a = A();
  const auto clip = static_cast<std::uint32_t>(avchd_name_to_number(reinterpret_cast<const char16_t*>(rec[0])));
  const auto dclip = static_cast<std::uint32_t>(avchd_name_to_number(reinterpret_cast<const char16_t*>(rec[1])));
  const auto snum = static_cast<std::uint32_t>(avchd_name_to_number(g_copy_src.data()));
  const auto dnum = static_cast<std::uint32_t>(avchd_name_to_number(g_copy_dst.data()));
  Lock ls(*sd);
  Lock ld(*dd);
  if (refused(*sd) || refused(*dd) || (move && protected_db(*sd))) return -1;
  const int sk = plist_index(*sd, snum);
  const int h = sk < 0 ? -1 : find_pitem(sd->plists[sk], clip);
  if (h < 0 || sd->plists[sk].pitems[h].cc == 6) {
    printk("avchd: clip %05u does not head a recording of playlist %05u", clip, snum);
    return -1;
  }
  plist_rec_t& sp = sd->plists[sk];
  const std::uint16_t S = segments(sp, static_cast<std::uint16_t>(h));
  // Room on the destination for every stream.
  std::uint64_t total = 0;
  for (std::uint16_t i = 0; i < S; ++i) {
    std::uint64_t size = 0;
    Path st(*sd, u"");
    kind_path(*sd, 4, clip_of(sp.pitems[h + i].clip_id), &st);
    if (!exists(st.c(), &size)) {
      printk("avchd: the stream of clip %05u is missing", clip_of(sp.pitems[h + i].clip_id));
      return -1;
    }
    total += size;
  }
  ff_dev_info_t dev{};
  if (ff_getdev(static_cast<int>(dd->root[0]), &dev) < 0 ||
      dev.free_clusters * dev.bytes_per_sector * dev.sectors_per_cluster < total + 65536) {
    printk("avchd: no room on %c: for the copy", static_cast<char>(dd->root[0]));
    return -1;
  }
  int dk = plist_index(*dd, dnum);
  if (dk >= 0) {
    const plist_rec_t& dp = dd->plists[dk];
    if (dp.pitem_count + S > a.max_items || dp.mark_count + 1 > a.max_items) {
      printk("plist is full , copy failed !!!");
      return -1;
    }
    if (dp.video_format != sp.video_format) {
      printk("reso dismatch between plists, copy failed !!!");
      return -1;
    }
  } else if (!(a.flags & AVCHD_APPEND_LAST) || dd->plist_count >= a.max_plists) {
    printk(dd->plist_count >= a.max_plists ? "plist count is full" : "avchd: no playlist %05u to copy into", dnum);
    return -1;
  }
  // The destination's numbers: the head's given, the others fresh.
  const Buf scratch(static_cast<std::uint32_t>(sizeof(pitem_ent_t) * S + sizeof(std::uint32_t) * S));
  if (!scratch) return -1;
  auto* items = reinterpret_cast<pitem_ent_t*>(scratch.data());
  auto* numbers = reinterpret_cast<std::uint32_t*>(scratch.data() + sizeof(pitem_ent_t) * S);
  Path dstream(*dd, u"");
  kind_path(*dd, 4, dclip, &dstream);
  if (dclip >= a.max_clip_number || avchd_bit(dd->clip_bits, dclip) || exists(dstream.c()) ||
      dd->clip_count + S > a.max_clip_number) {
    printk("wrong file index , copy failed !!!");
    return -1;
  }
  numbers[0] = dclip;
  use_clip(*dd, dclip);
  for (std::uint16_t i = 1; i < S; ++i) {
    const std::int32_t n = new_clip_number(*dd);
    if (n < 0 || !use_clip(*dd, static_cast<std::uint32_t>(n))) {
      for (std::uint16_t k = 0; k < i; ++k) dd->clip_bits[numbers[k] / 8] &= static_cast<std::uint8_t>(~(0x80u >> (numbers[k] % 8)));
      return -1;
    }
    numbers[i] = static_cast<std::uint32_t>(n);
  }
  auto unuse = [&] {
    for (std::uint16_t k = 0; k < S; ++k) dd->clip_bits[numbers[k] / 8] &= static_cast<std::uint8_t>(~(0x80u >> (numbers[k] % 8)));
  };
  Path from(*sd, u"");
  kind_path(*sd, 3, sp.plist_no, &from);
  std::uint16_t made = 0;
  for (; made < S && item_copy(sp.pitems[h + made], from, &items[made]); ++made) {
  }
  int hm = -1;
  for (std::uint16_t m = 0; m < sp.mark_count && hm < 0; ++m)
    if (sp.marks[m].pitem == h) hm = m;
  mark_ent_t mark{};
  plist_meta_t* meta = dk < 0 ? take_n<plist_meta_t>(1) : nullptr;
  const bool marked = hm < 0 || mark_copy(sp.marks[hm], from, 0, &mark);
  if (made < S || !marked || (dk < 0 && meta == nullptr)) {
    for (std::uint16_t k = 0; k < made; ++k) drop(items[k].detail), drop(items[k].raw);
    drop(mark.detail), drop(mark.edetail), give(meta);
    unuse();
    return -1;
  }
  // A move's files first: a failed copy leaves both databases as they were.
  if (move) {
    bool moved = true;
    std::uint16_t i = 0;
    for (; i < S && moved; ++i) {
      const std::uint32_t c = clip_of(sp.pitems[h + i].clip_id);
      moved = carry(*sd, *dd, 4, c, numbers[i], nullptr, true) && carry(*sd, *dd, 2, c, numbers[i], nullptr, true) &&
              (sp.side_ext[0] == 0 || carry(*sd, *dd, 9, c, numbers[i], sp.side_ext, true));
    }
    if (!moved) {
      for (std::uint16_t k = 0; k < i; ++k)
        for (std::uint32_t kind : {4u, 2u}) {
          Path t(*dd, u"");
          kind_path(*dd, kind, numbers[k], &t);
          ff_remove(t.c());
        }
      for (std::uint16_t k = 0; k < S; ++k) drop(items[k].detail), drop(items[k].raw);
      drop(mark.detail), drop(mark.edetail), give(meta);
      unuse();
      return -1;
    }
  }
  if (dk < 0) {
    const std::int32_t n = new_plist_number(*dd);
    const bool first = dd->clip_count == 0 && dd->fp_mobj == 0xFFFF;
    if (n < 0 || start_plist(*dd, n, first) < 0) {
      for (std::uint16_t k = 0; k < S; ++k) drop(items[k].detail), drop(items[k].raw);
      drop(mark.detail), drop(mark.edetail), give(meta);
      unuse();
      return -1;
    }
    dk = plist_index(*dd, static_cast<std::uint32_t>(n));
    plist_rec_t& np = dd->plists[dk];
    np.video_format = sp.video_format;
    np.plist_type = sp.plist_type;
    std::memcpy(np.uo_mask, sp.uo_mask, 8);
    np.random_access = sp.random_access;
    aplist_new_meta(meta, a.maker_id, a.maker_code);
    np.meta = meta;
    np.plex = true;
  }
  plist_rec_t& dp = dd->plists[dk];
  if (dp.side_ext[0] == 0) std::memcpy(dp.side_ext, sp.side_ext, sizeof dp.side_ext);
  const auto base = dp.pitem_count;
  for (std::uint16_t i = 0; i < S; ++i) {
    pitem_ent_t e = items[i];
    e.clip_id = AVCHD_ID_BASE + static_cast<std::int32_t>(dp.plist_no) * 100000 + static_cast<std::int32_t>(numbers[i]);
    e.mark_count = 0;
    if (e.detail != nullptr) e.detail->clip = numbers[i];
    dp.pitems[dp.pitem_count++] = e;
    raise_cur_id(*dd, e.clip_id);
  }
  dd->clip_count += S;
  ++dd->rec_count;
  ++dp.rec_count;
  if (hm >= 0) {
    mark.pitem = base;
    mark.detail->pitem = mark.edetail->pitem = base;
    dp.marks[dp.mark_count++] = mark;
    ++dp.pitems[base].mark_count;
    ++dd->mark_total;
  }
  for (std::uint16_t i = 0; i < S && !move; ++i) {
    const std::uint32_t c = clip_of(sp.pitems[h + i].clip_id);
    carry(*sd, *dd, 4, c, numbers[i], nullptr, false);
    carry(*sd, *dd, 2, c, numbers[i], nullptr, false);
    if (sp.side_ext[0] != 0) carry(*sd, *dd, 9, c, numbers[i], sp.side_ext, false);
  }
  if (move) {
    // The source's files go once the destination names the copies.
    for (std::uint16_t i = 0; i < S; ++i) {
      const std::uint32_t c = clip_of(sp.pitems[h].clip_id);
      remove_pitem(*sd, sp, static_cast<std::uint16_t>(h));
      delete_clip_files(*sd, sp, c);
    }
    if (sp.pitem_count == 0) {
      drop_emptied(*sd, sp);
      use_bit(sd->plist_bits, sd->plist_bytes, sp.plist_no);  // free again at the next scan
    }
  }
  // Both databases: the index and movie-object flags are the system's, so
  // each drive's files are written when that drive changed.
  const std::uint8_t index = a.index_dirty, mobj = a.mobj_dirty;
  int r = write_db(*dd, &dp);
  if (move) {
    a.index_dirty = index;
    a.mobj_dirty = mobj;
    if (write_db(*sd, &sp) < 0) r = -1;
  }
  return r;
}

int avchd_cmd(std::uint32_t cmd, VP_INT arg) {
  if (G_avchd == nullptr) return -1;
  avchd_t& a = A();
  switch (cmd) {
    case MW_DMF_SET_ACTIVE_DRIVE: {
      mw_send_msg(HMSG_AVCHD_DRIVE_ACTIVATED);
      const int r = scan_drive_string(arg);
      mw_send_msg(HMSG_AVCHD_SCAN_DONE);
      return r;
    }
    case MW_DMF_REFRESH:
      return scan_drive_string(arg);
    case MW_DMF_SET_CONFIG:
      return set_config(reinterpret_cast<const avchd_cfg_t*>(arg));
    case MW_DMF_GET_CONFIG:
      if (arg == 0) return -1;
      get_config(reinterpret_cast<avchd_cfg_t*>(arg));
      return 0;
    case MW_DMF_SET_INTERNAL_STORAGE: {
      for (char16_t& e : a.internal)
        if (e == 0) {
          e = static_cast<char16_t>(u'A' + word0(arg));
          return 0;
        }
      printk("Error: too many internal storage");
      return -1;
    }
    case MW_DMF_SET_MAKER_ID:
      a.maker_id = static_cast<std::uint16_t>(word0(arg));
      return 0;
    case MW_DMF_SET_MAKER_CODE:
      a.maker_code = static_cast<std::uint16_t>(word0(arg));
      return 0;
    case MW_DMF_GET_MAKER_ID:
    case MW_DMF_GET_MAKER_CODE:
      if (word0(arg) == 0) return -1;
      *reinterpret_cast<std::uint16_t*>(word0(arg)) = cmd == MW_DMF_GET_MAKER_ID ? a.maker_id : a.maker_code;
      return 0;
    case MW_DMF_SET_MAKER_DATA: {
      const auto* rec = reinterpret_cast<const VP_INT*>(arg);
      if (rec == nullptr || rec[0] == 0 || rec[1] < 0) return -1;
      const auto len = static_cast<std::uint32_t>(rec[1]);
      // A longer text than the buffer holds gets a new buffer.
      if (a.maker_data == nullptr || len > a.maker_data_cap) {
        auto* b = static_cast<std::uint8_t*>(take(len, "Get mem error for avchd_t tbl"));
        if (b == nullptr) return -1;
        give(a.maker_data);
        a.maker_data = b;
        a.maker_data_cap = std::max<std::uint32_t>(len, 1);
      }
      std::memset(a.maker_data, 0, a.maker_data_cap);
      std::memcpy(a.maker_data, reinterpret_cast<const void*>(rec[0]), len);
      a.maker_data_len = len;
      return 0;
    }
    case MW_DMF_ADD_OBJ:
    case MW_DMF_GET_SEGMENT_NUM2:
      return 0;
    default:
      break;
  }
  avchd_drive_t* d = active_drive();
  if (d == nullptr) return -1;
  switch (cmd) {
    case MW_DMF_SET_CUR_ID: {
      const VP_INT id = word0(arg);
      if (id < 0) return -1;
      Lock l(*d);
      d->cur_id = static_cast<std::int32_t>(id);
      return 0;
    }
    case MW_DMF_GET_CUR_ID: {
      Lock l(*d);
      return d->cur_id;
    }
    case MW_DMF_GET_FILE_AMOUNT: {
      Lock l(*d);
      return static_cast<int>(arg == 2 ? d->clip_count : d->rec_count);
    }
    case MW_DMF_GET_THUMB_BLOCKINFO: {
      const auto* rec = reinterpret_cast<const VP_INT*>(arg);
      if (rec == nullptr) return -1;
      Lock l(*d);
      for (std::uint16_t k = 0; k < d->thumb_count; ++k) {
        if (d->thumbs[k].tn_key != static_cast<std::uint16_t>(rec[0])) continue;
        if (rec[1] != 0) *reinterpret_cast<std::uint32_t*>(rec[1]) = d->thumbs[k].tn_block;
        if (rec[2] != 0) *reinterpret_cast<std::int16_t*>(rec[2]) = static_cast<std::int16_t>(d->thumbs[k].tn_val1);
        if (rec[3] != 0) *reinterpret_cast<std::int16_t*>(rec[3]) = static_cast<std::int16_t>(d->thumbs[k].tn_val2);
        return 0;
      }
      return 0;
    }
    case MW_DMF_CREATE_FILE: {
      const auto* rec = reinterpret_cast<const VP_INT*>(arg);
      return rec == nullptr ? -1 : create_file(rec);
    }
    case MW_DMF_GET_COR_FILE: {
      // {kind, name out, units, clip name}: the path of that kind with the
      // clip's number.
      const auto* rec = reinterpret_cast<const VP_INT*>(arg);
      if (rec == nullptr || rec[3] == 0) return -1;
      const std::int32_t n = avchd_name_to_number(reinterpret_cast<const char16_t*>(rec[3]));
      Path p(*d, u"");
      if (!kind_path(*d, static_cast<std::uint32_t>(rec[0]), static_cast<std::uint32_t>(n), &p)) return -1;
      if (rec[0] != 8) return give_path(p, reinterpret_cast<char16_t*>(rec[1]), rec[2]);
      // The thumbnail index: the answer is the next thumbnail number, the
      // block the thumbnail writer has just appended. A block whose entry
      // never reached the index (a refusal, a power cut) still holds its
      // place in THUMB.TDT: the number follows the file's last block.
      if (give_path(p, reinterpret_cast<char16_t*>(rec[1]), rec[2]) < 0) return -1;
      Lock l(*d);
      std::uint64_t size = 0;
      if (d->thumbs != nullptr && exists(Path(*d, u"AVCHD\\AVCHDTN\\THUMB.TDT").c(), &size) &&
          size >= AVCHD_THM_BLOCK && size / AVCHD_THM_BLOCK - 1 > d->next_thumb &&
          size / AVCHD_THM_BLOCK - 1 < A().max_thumbs)
        d->next_thumb = static_cast<std::uint16_t>(size / AVCHD_THM_BLOCK - 1);
      return next_thumb_number(*d);
    }
    case MW_DMF_GET_TMP_FILE: {
      // {name out, units, reference name}: the recording's side file.
      const auto* rec = reinterpret_cast<const VP_INT*>(arg);
      if (rec == nullptr || rec[2] == 0) return -1;
      const std::int32_t n = avchd_name_to_number(reinterpret_cast<const char16_t*>(rec[2]));
      Path p(*d, u"");
      kind_path(*d, 7, static_cast<std::uint32_t>(n), &p);
      return give_path(p, reinterpret_cast<char16_t*>(rec[0]), rec[1]);
    }
    case MW_DMF_DEL_FILE:
      return del_clip(*d, record_name(arg));
    case MW_DMF_DEL_OBJ:
      return del_obj(*d, record_name(arg));
    case MW_DMF_SET_CUR_FILE:
    case MW_DMF_GET_CUR_FILE:
    case MW_DMF_GET_NEXT_FILE:
    case MW_DMF_GET_SPLIT_FILE2:
    case MW_DMF_GET_PREV_FILE:
    case MW_DMF_GET_FIRST_FILE:
    case MW_DMF_GET_LAST_FILE:
    case MW_DMF_GET_FILE_POS:
    case MW_DMF_GET_SPLIT_FILE:
      return navigate(*d, cmd, arg);
    case MW_DMF_IS_FIRST_FILE:
    case MW_DMF_IS_LAST_FILE:
      return clip_query(*d, cmd, reinterpret_cast<const char16_t*>(word0(arg)));
    case MW_DMF_GET_SEGMENT_NUM:
      return clip_query(*d, cmd, reinterpret_cast<const char16_t*>(arg));
    case MW_DMF_DIVIDE_FILE:
      return divide_file(*d, arg);
    case MW_DMF_CHECK_COR_FILE:
      return check_cor_file(*d, arg);
    case MW_DMF_MODIFY_FILE:
      return modify_file(*d, arg);
    case MW_DMF_COPY_FILE:
    case MW_DMF_MOV_FILE:
      return copy_file(arg, cmd == MW_DMF_MOV_FILE);
    default:
      return -1;
  }
}

}  // namespace

avchd_drive_t* avchd_drive_of_slot(std::uint32_t slot) {
  if (G_avchd == nullptr || G_avchd->drives == nullptr) return nullptr;
  for (std::uint32_t k = 0; k < G_avchd->drive_count; ++k)
    if (G_avchd->drives[k].slot == slot) return &G_avchd->drives[k];
  return nullptr;
}

bool avchd_bit(const std::uint8_t* bits, std::uint32_t n) { return bits != nullptr && (bits[n / 8] & (0x80u >> (n % 8))); }

std::int32_t avchd_name_to_number(const char16_t* name) {
  if (name == nullptr) return 0;
  std::int32_t len = 0, dot = -1;
  while (name[len] != 0) {
    if (name[len] == u'.') dot = len;
    ++len;
  }
  const std::int32_t end = dot >= 0 ? dot : len;
  std::int32_t v = 0;
  for (std::int32_t i = std::max(0, end - 5); i < end; ++i) {
    if (name[i] < u'0' || name[i] > u'9') break;
    v = v * 10 + (name[i] - u'0');
  }
  return std::max(v, 0);
}

void avchd_heap_sort(std::uint32_t* a, std::int32_t first, std::int32_t last) {
  if (a == nullptr || first >= last) return;
  std::uint32_t* b = a + first;
  const std::int32_t n = last - first + 1;
  auto sift = [&](std::int32_t i, std::int32_t size) {
    for (;;) {
      std::int32_t big = i;
      const std::int32_t l = 2 * i + 1, r = l + 1;
      if (l < size && b[l] > b[big]) big = l;
      if (r < size && b[r] > b[big]) big = r;
      if (big == i) return;
      std::swap(b[i], b[big]);
      i = big;
    }
  };
  for (std::int32_t i = n / 2 - 1; i >= 0; --i) sift(i, n);
  for (std::int32_t end = n - 1; end > 0; --end) {
    std::swap(b[0], b[end]);
    sift(0, end);
  }
}

int avchd_search_files(std::uint32_t slot) {
  avchd_drive_t* dp = avchd_drive_of_slot(slot);
  if (dp == nullptr) return -1;
  avchd_drive_t& d = *dp;
  {
    Lock l(d);
    d.db_refused = true;  // until the scan has read the whole database
    if (!release_tables(d)) return -1;
  }
  Lock l(d);
  for (const char16_t* dir : {u"AVCHD\\AVCHDTN\\", u"AVCHD\\BDMV\\STREAM\\", u"AVCHD\\BDMV\\CLIPINF\\",
                              u"AVCHD\\BDMV\\PLAYLIST\\"})
    if (mkdir_path(Path(d, dir)) < 0) return -1;
  // A file that held more than the tables take is left as it is.
  if (load_thumbs(d) == 0) write_tid(d);
  int r = load_index(d);
  if (r < 0) return r;
  if (r == 0) write_index(d);
  SYSTIM t0{}, t1{};
  get_tim(&t0);
  printk("avchd_search_files 111");
  for (int list : {AVCHD_NAMES_MOVIE, AVCHD_NAMES_MENU, AVCHD_NAMES_FP}) {
    for (std::uint16_t k = 0; k < d.name_count[list]; ++k) {
      const avchd_name_t& n = d.names[list][k];
      use_bit(d.plist_bits, d.plist_bytes, n.number);
      if (list == AVCHD_NAMES_MOVIE && n.kind != 1) continue;
      load_plist(d, n.number, list == AVCHD_NAMES_MOVIE ? 0 : list == AVCHD_NAMES_MENU ? 1 : 2);
    }
  }
  get_tim(&t1);
  printk("@@@ SEARCH file time is %d", static_cast<int>(t1.ltime - t0.ltime));
  printk("avchd_search_files 222");
  // A rewrite that finds no room keeps the old file; the tables stand.
  r = load_mobj(d);
  if (r == 0) write_mobj(d);
  if (r < 0) return -1;
  d.db_refused = false;
  return 0;
}

int avchd_db_enter_recording(const char16_t* path, int mark, int cc, const fmt_movie_t* m, int block) {
  if (G_avchd == nullptr || m == nullptr || path == nullptr || active_slot() < 0) return -1;
  if (block != 0 || (cc != 1 && cc != 6)) {
    printk("avchd: a recording entered with condition %d, block %d is not served", cc, block);
    return -1;
  }
  avchd_drive_t* d = drive_of_path(path);
  if (d == nullptr) return -1;
  Lock l(*d);
  if (refused(*d)) return -1;
  const int k = plist_index(*d, static_cast<std::uint32_t>(avchd_name_to_number(path)));
  if (enter_recording(*d, static_cast<std::uint32_t>(avchd_name_to_number(path)), mark, cc, *m) < 0) return -1;
  const int r = write_db(*d, &d->plists[k]);
  printk("avchd: clip entered, database write %d", r);
  return r;
}

int avchd_db_cur_plist_path(char16_t* out, std::int32_t units) {
  if (G_avchd == nullptr) return -1;
  avchd_drive_t* d = active_drive();
  if (d == nullptr) return -1;
  Lock l(*d);
  if (d->plist_count == 0) {
    if (out != nullptr && units > 0) out[0] = 0;
    return -1;
  }
  Path p(*d, u"");
  kind_path(*d, 3, d->plists[d->cur_plist].plist_no, &p);
  return give_path(p, out, units);
}

int avchd_db_add_thumb(const char16_t* path, const avchd_tid_ent_t& e, int block) {
  if (G_avchd == nullptr || path == nullptr) return -1;
  avchd_drive_t* d = drive_of_path(path);
  if (d == nullptr) return -1;
  Lock l(*d);
  if (refused(*d) || d->plist_count == 0) return -1;
  plist_rec_t& p = d->plists[d->cur_plist];
  if (block != 0 || !p.plex || p.mark_count == 0 ||
      static_cast<std::uint32_t>(avchd_name_to_number(path)) != p.plist_no) {
    printk("avchd: no chapter of playlist block %d takes thumbnail %u", block, e.tn_number);
    return -1;
  }
  mark_ent_t& m = p.marks[p.mark_count - 1];
  if (m.edetail == nullptr) {
    // The mark extension is in the file: read, changed and written afresh.
    Path path_of(*d, u"");
    kind_path(*d, 3, p.plist_no, &path_of);
    std::uint32_t size = 0;
    const bool sized = m.eoff != 0 && fixed_size(path_of, &size) && m.eoff + APLIST_EMARK <= size;
    const Buf file(sized ? size : 4);
    auto* ed = sized && file ? take_n<emark_detail_t>(1) : nullptr;
    if (ed == nullptr || !read_into(path_of, file)) {
      give(ed);
      printk("avchd: the mark extension of playlist %05u cannot be read", p.plist_no);
      return -1;
    }
    aplist_get_emark(file.data() + m.eoff, m.pitem, ed);
    m.edetail = ed;
  }
  if (!add_thumb(*d, e)) return -1;
  m.edetail->thumb = e.tn_number;
  const int r = write_db(*d, &p);
  printk("avchd: thumbnail %u entered, database write %d", e.tn_number, r);
  return r;
}

int avchd_write_db(const char16_t* path, int) {
  avchd_drive_t* d = G_avchd == nullptr ? nullptr : drive_of_path(path);
  if (d == nullptr) return -1;
  Lock l(*d);
  const int k = plist_index(*d, static_cast<std::uint32_t>(avchd_name_to_number(path)));
  return write_db(*d, k < 0 ? nullptr : &d->plists[k]);
}

void avchd_set_copy_paths(const char16_t* source, const char16_t* destination, std::uint32_t word) {
  for (auto [from, to] : {std::pair{source, &g_copy_src}, std::pair{destination, &g_copy_dst}}) {
    to->fill(0);
    for (std::size_t k = 0; from != nullptr && from[k] != 0 && k + 1 < to->size(); ++k) (*to)[k] = from[k];
  }
  g_copy_word = word;
}

void dmf_avchd_reset(void) {
  G_avchd = nullptr;
  avchd_plist_reset();
}

const mw_dmf_ops dmf_avchd_ops{avchd_init, avchd_create, reserved0, reserved2, reserved2, avchd_cmd};
