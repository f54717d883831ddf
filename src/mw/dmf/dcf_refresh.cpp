// DCF refresh: activation of a drive with a quick first scan of its newest
// directory, the background scan of the older ones in "DCF_Refresh_tsk" and
// one-directory rescans on request.
#include <algorithm>
#include <array>
#include <cstring>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/async_op.h"

using dcf::Search;
using dcf::Text;

namespace {

constexpr int kPattern = 200;
constexpr int kMaxEntryName = 64;

bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool same_nocase(const char16_t* a, const char16_t* b) { return mw_wcsicmp(a, b) == 0; }

dcf_drive_t* active_drive() { return G_dcf != nullptr ? dcf_get_drive(G_dcf->act_drive) : nullptr; }

dcf_root_t* root_of_type(dcf_drive_t* drv, int type) {
  return type >= 0 && type < DCF_ROOT_TYPES ? drv->roots[type] : nullptr;
}

bool has_all_kinds(const dcf_drive_t* drv) { return G_dcf->type_map[drv->slot * DCF_ROOT_TYPES + 3] == 3; }

// First root type of the group that is configured on the drive.
dcf_root_t* primary(dcf_drive_t* drv, const dcf_group_t& g) {
  for (std::uint8_t t : g.types) {
    if (t == 0xff) break;
    if (G_dcf->type_map[drv->slot * DCF_ROOT_TYPES + t] >= 0) return root_of_type(drv, t);
  }
  return nullptr;
}

template <typename F>
void for_group_roots(dcf_drive_t* drv, const dcf_group_t& g, F f) {
  for (std::uint8_t t : g.types) {
    if (t == 0xff) break;
    if (dcf_root_t* r = root_of_type(drv, t)) f(*r);
  }
}

char16_t* mark_name(std::uint32_t d) { return reinterpret_cast<char16_t*>(G_dcf->dir_names) + d * 9; }
bool marked(std::uint32_t d) { return d >= 100 && d <= 999 && G_dcf->dir_names[d - 100] == d; }

// Recordings still being made when an activation resets the tables: the
// groups' last created objects and the pending rings. They stay remembered
// across further activations until the object is entered (a written main
// file says nothing of the segment still being recorded).
constexpr int kKeep = 2 * (DCF_GROUPS + DCF_ROOT_TYPES * DCF_RING);
std::uint32_t g_keep[DCF_DRIVES][kKeep];  // per drive slot
int g_keep_next[DCF_DRIVES];

bool kept(int slot, std::uint32_t index) {
  if (slot < 0 || slot >= DCF_DRIVES || index == 0) return false;
  return std::find(std::begin(g_keep[slot]), std::end(g_keep[slot]), index) != std::end(g_keep[slot]);
}

void keep(int slot, std::uint32_t index) {
  if (slot < 0 || slot >= DCF_DRIVES) return;
  if (index == 0 || (index & DCF_NO_INDEX_YET) == 0 || dcfu_index_file(index) == 0) return;
  if (kept(slot, index)) return;
  std::uint32_t* slots = g_keep[slot];
  for (int i = 0; i < kKeep; ++i)
    if (slots[i] == 0) {
      slots[i] = index;
      return;
    }
  slots[g_keep_next[slot]] = index;  // full: the oldest goes
  g_keep_next[slot] = (g_keep_next[slot] + 1) % kKeep;
}

void remember_in_progress(const dcf_drive_t* drv) {
  if (drv->groups != nullptr)
    for (int i = 0; i < DCF_GROUPS; ++i) keep(drv->slot, drv->groups[i].last_created);
  for (const dcf_root_t* r : drv->roots) {
    if (r == nullptr) continue;
    for (int i = r->ring.head; i != r->ring.tail; i = (i + 1) % DCF_RING) keep(drv->slot, r->ring.slots[i]);
  }
}

// The group's last movie, which names the segments of a split recording.
std::uint32_t group_movie(dcf_drive_t* drv) {
  dcf_root_t* m = root_of_type(drv, 2);
  if (m == nullptr || drv->groups == nullptr || m->group >= DCF_GROUPS) return 0;
  return drv->groups[m->group].last_created;
}

// A split recording goes on across an activation: the scan cannot tell a
// finished movie from one between two segments, so the group's last movie
// stays while it is still on the card (not a card put in since), and its
// next segment is named as without the refresh.
void restore_group_movie(dcf_drive_t* drv, std::uint32_t movie) {
  dcf_root_t* m = root_of_type(drv, 2);
  if (movie == 0 || m == nullptr || m->group >= DCF_GROUPS) return;
  char16_t name[DCF_ROOT_PATH + 48];
  if (dcfu_index_to_fn(movie, name, DCF_ROOT_PATH + 48, 2) < 0) return;
  drv->groups[m->group].last_created = movie;
}

// A zero-size file that belongs to a recording still being made stays.
bool in_progress(dcf_drive_t* drv, const dcf_group_t& g, std::uint32_t index) {
  if (g.last_created == index || kept(drv->slot, index)) return true;
  bool busy = false;
  for_group_roots(drv, g, [&](dcf_root_t& r) {
    for (int i = r.ring.head; i != r.ring.tail; i = (i + 1) % DCF_RING)
      if (r.ring.slots[i] == index) busy = true;
  });
  return busy;
}

// An object being written, met by a scan: its number stays in use, and the
// pending ring of its root counts its bytes once it is complete.
void keep_writing(dcf_root_t* r, std::uint32_t index) {
  if (r == nullptr) return;
  for (int i = r->ring.head; i != r->ring.tail; i = (i + 1) % DCF_RING)
    if (r->ring.slots[i] == index) return;
  dcf_ring_push(&r->ring, index);
}

// Makes read-only every file of the directory that carries the number.
void protect_object(const char16_t* dir, int dir_len, const char16_t* number, int digits, std::uint32_t index) {
  char16_t pat[kPattern];
  Text t(pat, kPattern);
  for (int i = 0; i < dir_len; ++i) t.put(dir[i]);
  t.put(u'*');
  for (int i = 0; i < digits; ++i) t.put(number[i]);
  t.put(u'*');
  Search s;
  if (!s.ok() || !t.ok() || !s.first(pat, 0x61)) return;
  do {
    if (s.attr() & 0x01u) continue;
    int e = ff_chmod(s.dta(), 1, 0x01);
    if (e < 0) printk("could not change file mode(0x%x):%d", static_cast<unsigned>(index), e);
  } while (s.next());
}

// Scan mode of the refresh -> mode of the element tables. The first scan's
// directory fills set_new (with its directory and the totals), so that new
// numbers never repeat a file on the card.
int table_mode(int scan_mode) { return scan_mode == 0 ? 3 : scan_mode; }

// Sentence files met by one scan of a directory, checked after its search.
constexpr int kTracksPerScan = 16;
using TrackName = std::array<char16_t, kMaxEntryName + 1>;

// Whether a file other than the sentence file carries its name before the
// dot (the clip, its second stream's file keeps the clip's own name).
bool clip_of_track_there(const char16_t* dir, int dir_len, const char16_t* track) {
  const int dot = [&] {
    int d = -1;
    for (int i = 0; track[i] != 0; ++i)
      if (track[i] == u'.') d = i;
    return d;
  }();
  char16_t pat[kPattern];
  Text t(pat, kPattern);
  for (int i = 0; i < dir_len; ++i) t.put(dir[i]);
  for (int i = 0; i < dot; ++i) t.put(track[i]);
  t.put(u".*");
  Search s;
  // Unsure (no pattern, no search buffer): the clip counts as there.
  if (dot <= 0 || !t.ok() || !s.ok()) return true;
  if (!s.first(pat, 0x63)) return false;
  do {
    if ((s.attr() & 0x10u) == 0 && !dcfu_is_track(s.name())) return true;
  } while (s.next());
  return false;
}

// Whether a sentence file stands beside the clip `clip` of `dir`: its own,
// or that of the clip whose second stream it is (the clip's name followed
// by "_" and a suffix). Unsure counts as there.
bool track_of_clip_there(const char16_t* dir, int dir_len, const char16_t* clip) {
  int stem = -1;
  for (int i = 0; clip[i] != 0; ++i)
    if (clip[i] == u'.') stem = i;
  char16_t pat[kPattern];
  Text t(pat, kPattern);
  t.put(dir, dir_len).put(u"*.nmea");
  Search s;
  if (stem <= 0 || !t.ok() || !s.ok()) return true;
  if (!s.first(pat, 0x63)) return false;
  do {
    const char16_t* n = s.name();
    int dot = -1;
    for (int i = 0; n[i] != 0; ++i)
      if (n[i] == u'.') dot = i;
    if ((s.attr() & 0x10u) || dot <= 0 || dot > stem || mw_wcsnicmp(n, clip, dot) != 0) continue;
    if (dot == stem || clip[dot] == u'_') return true;
  } while (s.next());
  return false;
}

// Creation time of a file in hundredths of a second (days from a fixed
// origin, so that two times compare across a day's or a month's end).
bool created_cs(const char16_t* path, std::int64_t& cs) {
  ff_stat_t st{};
  if (ff_stat(path, &st) < 0) return false;
  const pf_stat_t& k = st.kit;
  std::int64_t y = 1980 + (k.cdate >> 9), m = (k.cdate >> 5) & 15, d = k.cdate & 31;
  // Days from civil (March-based years).
  y -= m <= 2;
  const std::int64_t era = y / 400, yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t secs = (k.ctime >> 11) * 3600 + ((k.ctime >> 5) & 63) * 60 + (k.ctime & 31) * 2;
  cs = (days * 86400 + secs) * 100 + k.ctime_cs;
  return true;
}

int last_dot(const char16_t* n) {
  int d = -1;
  for (int i = 0; n[i] != 0; ++i)
    if (n[i] == u'.') d = i;
  return d;
}

// Whether `file` (in `dir`) is the second stream of a clip there: the
// clip's name followed by "_" and a suffix. Unsure counts as not.
bool second_stream_of_clip_there(const char16_t* dir, int dir_len, const char16_t* file) {
  const int stem = last_dot(file);
  for (int u = 1; u < stem; ++u) {
    if (file[u] != u'_') continue;
    char16_t pat[kPattern];
    Text t(pat, kPattern);
    t.put(dir, dir_len).put(file, u).put(u".*");
    Search s;
    if (!t.ok() || !s.ok() || !s.first(pat, 0x63)) continue;
    do {
      const char16_t* n = s.name();
      const int dot = last_dot(n);
      if ((s.attr() & 0x10u) == 0 && dot == u && !dcfu_is_track(n) && !dcfu_is_thm(n) && dcfu_ext_kind(n + dot, 0) == 1)
        return true;
    } while (s.next());
  }
  return false;
}

// A clip and its sentence file are made together: a move cut off between
// the clip and its sentence file leaves a clip elsewhere with no sentence
// file of its own, made within this of the orphan.
constexpr std::int64_t kMadeTogetherCs = 300;

// The orphan `track` (in `dir`) of a clip a cut move left elsewhere (the
// move cleared its archive bit first: without the mark its clip was
// deleted, not moved): its clip is a movie in another directory beside the
// scanned one, with no sentence file of its own, made within
// kMadeTogetherCs of it. 1 when the sentence file went to its clip, 0 when
// no clip of it is anywhere, -1 when unsure (more than one such clip, a
// search or a name that does not fit): the file then stays.
int finish_track_move(const char16_t* dir, int dir_len, const char16_t* track, bool moving) {
  if (!moving) return 0;
  char16_t orphan[kPattern];
  if (!Text(orphan, kPattern).put(dir, dir_len).put(track).ok()) return -1;
  std::int64_t made = 0;
  if (!created_cs(orphan, made)) return -1;
  // The parent of the scanned directory (dir ends with its separator).
  int parent = dir_len - 2;
  while (parent >= 0 && dir[parent] != u'\\') --parent;
  if (parent < 0) return -1;
  char16_t dirs_pat[kPattern];
  if (!Text(dirs_pat, kPattern).put(dir, parent + 1).put(u"*.*").ok()) return -1;
  char16_t found[kPattern] = {};
  int matches = 0;
  Search ds;
  if (!ds.ok()) return -1;
  if (!ds.first(dirs_pat, 0x17)) return 0;
  do {
    const char16_t* sub = ds.name();
    if ((ds.attr() & 0x10u) == 0 || sub[0] == u'.') continue;
    char16_t other[kPattern];
    Text od(other, kPattern);
    od.put(dir, parent + 1).put(sub).put(u'\\');
    if (!od.ok()) return -1;
    const int other_len = dcf_wcsnlen(other, kPattern);
    if (other_len == dir_len && mw_wcsnicmp(other, dir, dir_len) == 0) continue;
    char16_t files_pat[kPattern];
    if (!Text(files_pat, kPattern).put(other).put(u"*.*").ok()) return -1;
    Search fs;
    if (!fs.ok()) return -1;
    if (!fs.first(files_pat, 0x63)) continue;
    do {
      const char16_t* n = fs.name();
      const int dot = last_dot(n);
      if ((fs.attr() & 0x10u) || dot <= 0 || dcfu_is_track(n) || dcfu_is_thm(n) || dcfu_ext_kind(n + dot, 0) != 1)
        continue;
      char16_t clip[kPattern];
      if (!Text(clip, kPattern).put(other).put(n).ok()) return -1;
      std::int64_t at = 0;
      if (!created_cs(clip, at) || at - made > kMadeTogetherCs || made - at > kMadeTogetherCs) continue;
      // Its own sentence file, or that of the clip whose second stream it
      // is (its name followed by a suffix), says it is not the one; a
      // second stream beside its clip is that clip, counted once.
      if (track_of_clip_there(other, other_len, n) || second_stream_of_clip_there(other, other_len, n)) continue;
      if (++matches > 1) return -1;
      Text f(found, kPattern);
      f.put(other).put(n, dot).put(track + last_dot(track));
      if (!f.ok()) return -1;
    } while (fs.next());
  } while (ds.next());
  if (matches == 0) return 0;
  char text[kMaxEntryName + 1];
  dcf::narrow(track, text, static_cast<int>(sizeof text));
  if (ff_move(orphan, found) < 0) {
    printk("dcf: could not move sentence file %s to its clip", text);
    return -1;
  }
  printk("dcf: sentence file %s moved to its clip", text);
  ff_stat_t st{};
  if (ff_stat(found, &st) >= 0) ff_setattr(found, st.attr | DCF_ATTR_ARCHIVE);
  return 1;
}

// A clip's sentence file whose clip is gone (deleted or moved without it,
// a power cut between the two) goes too; one whose clip a cut move left in
// another directory goes to it. Not while file operations wait or
// run: a clip moves before its sentence file, and a sentence file queued
// for deletion or moving is no orphan. Nor a recording's still being made.
void remove_orphan_tracks(dcf_drive_t* drv, const dcf_group_t* g, std::uint32_t d, const char16_t* dir, int dir_len,
                          int fd) {
  if (mw_async_op_idle() == 0) return;
  auto* found = static_cast<TrackName*>(dcf::take(sizeof(TrackName) * kTracksPerScan, "orphan list %x"));
  if (found == nullptr) return;
  int count = 0;
  std::array<bool, kTracksPerScan> moving{};  // the archive bit cleared: its clip was on the move
  {
    char16_t pat[kPattern];
    Text t(pat, kPattern);
    for (int i = 0; i < dir_len; ++i) t.put(dir[i]);
    t.put(u"*.*");
    Search s;
    if (t.ok() && s.ok() && s.first(pat, 0x63)) {
      do {
        const char16_t* n = s.name();
        if ((s.attr() & 0x10u) || !dcfu_is_track(n) || dcf_wcsnlen(n, kMaxEntryName + 1) > kMaxEntryName) continue;
        Text(found[count].data(), kMaxEntryName + 1).put(n);
        moving[static_cast<std::size_t>(count)] = (s.attr() & DCF_ATTR_ARCHIVE) == 0;
        ++count;
      } while (count < kTracksPerScan && s.next());
    }
  }
  for (int k = 0; k < count; ++k) {
    const char16_t* n = found[k].data();
    const bool marked = moving[static_cast<std::size_t>(k)];
    if (clip_of_track_there(dir, dir_len, n)) {
      // Beside its clip: a mark a cut left (before the clip's move or
      // after its own) goes.
      char16_t full[kPattern];
      ff_stat_t st{};
      if (marked && Text(full, kPattern).put(dir, dir_len).put(n).ok() && ff_stat(full, &st) >= 0)
        ff_setattr(full, st.attr | DCF_ATTR_ARCHIVE);
      continue;
    }
    // The number before the dot: a recording still being made keeps its file.
    int dot = dcf_wcsnlen(n, kMaxEntryName) - 5;
    std::uint32_t file = 0;
    bool numbered = dot >= fd;
    for (int i = dot - fd; numbered && i < dot; ++i) {
      numbered = digit(n[i]);
      file = file * 10 + static_cast<std::uint32_t>(n[i] - u'0');
    }
    if (numbered && g != nullptr && in_progress(drv, *g, dcfu_make_index(d, file))) continue;
    char16_t full[kPattern];
    Text f(full, kPattern);
    for (int i = 0; i < dir_len; ++i) f.put(dir[i]);
    f.put(n);
    // An operation queued since: it may be this file's clip coming back.
    if (!f.ok() || mw_async_op_idle() == 0) break;
    if (finish_track_move(dir, dir_len, n, marked) != 0) continue;
    char text[kMaxEntryName + 1];
    dcf::narrow(n, text, static_cast<int>(sizeof text));
    printk("dcf: sentence file %s without its clip removed", text);
    if (ff_remove(full) < 0) printk("dcf: could not remove %s", text);
  }
  mw_mpl_rel(MW_MPL_HEAP, found);
}

}  // namespace

void dcf_forget_in_progress(int slot, std::uint32_t index) {
  if (slot < 0 || slot >= DCF_DRIVES) return;
  for (std::uint32_t& k : g_keep[slot])
    if (k == index) k = 0;
}

// The entry's name as the scan reads it for a base name of length L: the
// short name for 8.3 shapes (a shortened alias is none), else the long name;
// nullptr when the entry has no name of that shape.
static const char16_t* shaped_name(Search& s, int L) {
  const char16_t* n = nullptr;
  if (L + 4 < 13) {
    n = s.short_name();
    if (n[0] == 0 || (L >= 2 && n[L - 2] == u'~')) return nullptr;
  } else {
    n = s.long_name();
    if (n[0] == 0 || dcf_wcsnlen(n, kMaxEntryName) > kMaxEntryName) return nullptr;
  }
  if (dcf_wcsnlen(n, kMaxEntryName) <= L || n[L] != u'.' || dcfu_ext_kind(n + L, 0) == 0) return nullptr;
  return n;
}

// The name and its base length: the configured shape, or, with date-stamped
// names, the stamped shape the firmware writes (cards keep both kinds).
static const char16_t* scan_name(Search& s, int base, int date_len, int* L) {
  *L = base;
  const char16_t* n = shaped_name(s, base);
  if (n == nullptr && date_len > 0 && date_len != base) {
    *L = date_len;
    n = shaped_name(s, date_len);
  }
  return n;
}

int dcf_scan_dir_files(int slot, const std::uint8_t* types, dcf_root_t* r, std::uint32_t d, const char16_t* numtext,
                       const char16_t* dirname, int mode) {
  dcf_drive_t* drv = dcf_get_drive(slot);
  if (drv == nullptr || r == nullptr || G_dcf == nullptr) return -1;
  const dcf_group_t* g = drv->groups != nullptr ? &drv->groups[r->group] : nullptr;
  char16_t pat[kPattern];
  Text t(pat, kPattern);
  t.put(r->path).put(r->sep);
  if (numtext != nullptr) t.put(numtext).put(dirname != nullptr ? dirname : r->dir_suffix, 8).put(r->sep);
  const int dir_len = t.size();
  t.put(u"*.*");
  if (!t.ok()) return -1;
  const int plen = dcf_wcsnlen(r->file_prefix, 32);
  const int fd = r->file_digits;
  const int date_len = dcfu_date_base_len(r);
  const int base = r->impl == 0 ? 8 : fd + plen;
  const std::uint32_t flags = G_dcf->cfg.flags;
  dcf_root_t* all = has_all_kinds(drv) ? drv->roots[3] : nullptr;
  Search s;
  if (!s.ok()) return -1;
  int taken = 0;
  bool aborted = false;
  if (s.first(pat, 0x61)) {
    do {
      // A new activation gives this scan up; the request stays for the
      // directory loop, which clears it.
      if (G_dcf->abort & 1u) {
        aborted = true;
        break;
      }
      int L = base;
      const char16_t* n = scan_name(s, base, date_len, &L);
      if (n == nullptr || (s.attr() & 0x10u)) continue;
      bool ok = L >= fd;
      for (int i = L - fd; ok && i < L; ++i) ok = digit(n[i]);
      if (!ok) continue;
      std::uint32_t file = 0;
      for (int i = L - fd; i < L; ++i) file = file * 10 + static_cast<std::uint32_t>(n[i] - u'0');
      const std::uint32_t index = dcfu_make_index(d, file);
      // A zero-size file is what a cut-off recording leaves, unless the
      // recording is still being made: then it is listed, so that its
      // number is never handed out again.
      const bool writing = s.size() == 0 && g != nullptr && in_progress(drv, *g, index);
      if (s.size() == 0 && !writing) {
        char16_t full[kPattern];
        Text f(full, kPattern);
        for (int i = 0; i < dir_len; ++i) f.put(pat[i]);
        f.put(n);
        if (f.ok()) ff_remove(full);
        continue;
      }
      if (file == 0) continue;
      int kind = dcfu_ext_kind(n + L, 0);
      int type = kind == 1 ? 2 : kind == 2 ? 0 : 1;
      bool in_group = false;
      for (int i = 0; i < 4 && types[i] != 0xff; ++i) in_group = in_group || types[i] == type || types[i] == 3;
      if (!in_group) continue;
      if (taken >= G_dcf->cfg.max_file_num) break;
      std::uint32_t attr = 0;
      if (s.attr() & 0x01u) {
        attr |= 0x1u;
        if ((flags & 0x10000u) == 0 && ((flags & 0x8000u) || type == 2))
          protect_object(pat, dir_len, n + L - fd, fd, index);
      }
      std::uint64_t size = s.size();
      if (dcfu_is_thm(n)) continue;
      const bool tail = dcfu_prefix_tail_digits(r, n) != 0;
      if (type == 2 && tail) {
        bool known = false;
        for (const dcf_fnum_set* x : {r->set_new, r->set_cur, r->set_next, r->set_prev, r->set_extra})
          known = known || fbm_has_idx(x, index);
        if (!known) {
          dcf_pend_add(&drv->pending, index, size);
          continue;
        }
        attr |= 0x80u;
      } else if (type == 2) {
        size += check_pending_dcf_ele(&drv->pending, index);
      } else if (tail) {
        continue;
      }
      // The limit counts objects: a segment is part of one already taken.
      if ((attr & 0x80u) == 0) ++taken;
      if ((attr & 0x80u) == 0 && dcf_ds_enabled()) ds_scan_add(drv, index, s.dta()->date);
      dcf_root_t* own = root_of_type(drv, type);
      int first = 0;
      if (all != nullptr) first = dcf_ele_add(all, index, attr, size, table_mode(mode));
      if (first < 0) break;
      // A segment's bytes (answered 1 there) reach the kind's root too.
      const bool counted = first == 1 && (attr & 0x80u) == 0;
      if (own != nullptr && own != all && !counted && dcf_ele_add(own, index, attr, size, table_mode(mode)) < 0)
        break;
      if (writing && (attr & 0x80u) == 0) keep_writing(own, index);
    } while (s.next());
  }
  if (release_pending_list(&drv->pending) < 0 || aborted) return -1;
  remove_orphan_tracks(drv, g, d, pat, dir_len, fd);
  return taken;
}

int dcf_refresh_1st(int slot, int group) {
  dcf_drive_t* drv = dcf_get_drive(slot);
  if (drv == nullptr || drv->groups == nullptr) return -1;
  dcf_group_t& g = drv->groups[group];
  const int keep = (drv->flags & 1u) ? 1 : 0;
  for_group_roots(drv, g, [keep](dcf_root_t& r) {
    dcfu_reset_root(&r, keep);
    if (!keep) dcfu_alloc_root_bitmaps(&r);  // a new scan starts with empty windows
  });
  dcf_root_t* r = primary(drv, g);
  if (r == nullptr) {
    printk("(dcf_refresh_1st)Error: invalid root type");
    return -1;
  }
  const dcf_config_t& cfg = G_dcf->cfg;
  dcfu_lock(r->mutex);
  char16_t path[DCF_ROOT_PATH + 2];
  Text p(path, DCF_ROOT_PATH + 2);
  p.put(r->path).put(r->sep);
  if (!p.ok() || dcfu_mkdir_path(path) < 0) {
    dcfu_unlock(r->mutex);
    return -1;
  }
  int taken = 0;
  if (r->dir_digits != 0) {
    std::memset(G_dcf->dir_names, 0, 18000);
    Search s;
    char16_t pat[kPattern];
    Text t(pat, kPattern);
    t.put(r->path).put(r->sep).put(u'*');
    int count = 0;
    if (!s.ok() || !s.first(pat, 0x12)) {
      printk("Find . dir error");
    } else {
      do {
        if ((s.attr() & 0x10u) == 0) continue;  // a file named like a directory
        const char16_t* n = s.name();
        std::uint32_t d = 0;
        bool ok = r->root_type == 2 && (cfg.flags & 0x40u) ? dcfu_dir_name_exact(r, n) == 0 &&
                                                                  dcfu_dir_name_ok(r, n, &d) == 0
                                                            : dcfu_dir_name_ok(r, n, &d) == 0;
        if (!ok || d < 100 || d > 999) continue;
        const char16_t* sfx = n + r->dir_digits;
        if (G_dcf->dir_names[d - 100] == 0) {
          if (count >= DCF_DIRS) break;
          G_dcf->dir_names[d - 100] = static_cast<std::uint16_t>(d);
          ++count;
          Text(mark_name(d), 9).put(sfx, 8);
        } else if (same_nocase(sfx, r->dir_suffix)) {
          Text(mark_name(d), 9).put(sfx, 8);
        }
      } while (s.next());
    }
    bool stopped = false;
    for (std::uint32_t d = 999; d >= 100; --d) {
      if (!marked(d)) continue;
      dbm_set(&g, static_cast<int>(d));
      char16_t num[4];
      Text(num, 4).num(d, r->dir_digits);
      r->set_new->dir = static_cast<std::int32_t>(d);
      taken = dcf_scan_dir_files(slot, g.types, r, d, num, mark_name(d), 0);
      if (taken > 0) {
        ++r->dirs;
        r->last_created = std::max(r->last_created, r->highest);
      } else {
        bool keep_empty = (cfg.flags & 0x8u) && (cfg.flags & (0x80u | 0x2000u));
        if (!keep_empty) continue;
        r->last_created = dcfu_make_index(d, 0);
      }
      g.last_dir = static_cast<std::int32_t>(d - 100);
      if (static_cast<std::int32_t>(r->last_created) <= 0) r->last_created = dcfu_make_index(d, 0);
      stopped = true;
      break;
    }
    if (!stopped) {
      g.last_dir = 0;
      std::uint32_t first = static_cast<std::uint32_t>(cfg.min_dir_num) + 1;
      r->set_new->dir = static_cast<std::int32_t>(first);
      r->last_created = dcfu_make_index(first, 0);
      taken = 0;
    }
  } else {
    taken = dcf_scan_dir_files(slot, g.types, r, 0, nullptr, nullptr, 0);
  }
  dcfu_unlock(r->mutex);
  return taken;
}

int dcf_refresh_root_function(int slot, int group) {
  dcf_drive_t* drv = dcf_get_drive(slot);
  if (drv == nullptr || drv->groups == nullptr) return -1;
  dcf_group_t& g = drv->groups[group];
  // The first configured root type of the group, and its root.
  int type = -1;
  for (std::uint8_t t : g.types) {
    if (t == 0xff) break;
    if (G_dcf->type_map[drv->slot * DCF_ROOT_TYPES + t] >= 0) {
      type = t;
      break;
    }
  }
  if (type < 0) {
    printk("(dcf_refresh_root_function)Error: invalid root type");
    return -1;
  }
  dcf_root_t* r = root_of_type(drv, type);
  if (r == nullptr) {
    printk("(dcf_refresh_root_function): invalid dcfr, act_drive=%d, root_type=%d", G_dcf->act_drive, type);
    return -1;
  }
  if (r->dir_digits == 0) return -1;
  const bool large = dcf_mem_large() != 0;
  int result = 0;
  for (int i = 0; i < g.last_dir; ++i) {
    if (G_dcf->abort & 1u) {
      G_dcf->abort = 0;
      return -1;
    }
    std::uint32_t d = static_cast<std::uint32_t>(i) + 100;
    if (!marked(d) || (r->set_new != nullptr && r->set_new->dir == static_cast<std::int32_t>(d))) continue;
    dcfu_lock(r->mutex);
    dbm_set(&g, static_cast<int>(d));
    dcfu_unlock(r->mutex);
    char16_t num[4];
    Text(num, 4).num(d, r->dir_digits);
    int mode = 2;
    std::uint32_t next = d + 1;
    while (next <= 999 && !marked(next)) ++next;
    if (r->set_next != nullptr && r->set_next->files == 0) {
      mode = 8;
    } else if (r->set_new != nullptr && next <= 999 && r->set_new->dir == static_cast<std::int32_t>(next)) {
      mode = 7;
    } else if (large && r->set_extra != nullptr && r->set_extra->dir == 0) {
      mode = 11;
    }
    // The window set that receives this directory starts empty.
    for_group_roots(drv, g, [mode, d](dcf_root_t& x) {
      dcf_fnum_set* s = mode == 7 ? x.set_prev : mode == 8 ? x.set_next : nullptr;
      if (s != nullptr && s->dir != static_cast<std::int32_t>(d)) {
        dcfu_bitmap_reset(s);
        s->dir = static_cast<std::int32_t>(d);
      }
    });
    result = dcf_scan_dir_files(slot, g.types, r, d, num, mark_name(d), mode);
    if (result > 0) {
      dcfu_lock(r->mutex);
      ++r->dirs;
      dcfu_unlock(r->mutex);
    }
    if (large) {
      bool room = result >= 0 && result < G_dcf->cfg.max_file_num;
      for_group_roots(drv, g, [&](dcf_root_t& x) {
        if (x.set_extra == nullptr) return;
        if (mode == 7 && room && x.set_extra->dir == 0) dcfu_bitmap_copy(x.set_extra, x.set_prev);
        if (mode == 8 && room) dcfu_bitmap_copy(x.set_extra, x.set_next);
        if (mode == 11) {
          if (room) {
            x.set_extra->dir = static_cast<std::int32_t>(d);
          } else {
            dcfu_bitmap_reset(x.set_extra);
            x.set_extra->dir = 0;
          }
        }
      });
    }
  }
  if (large)
    for_group_roots(drv, g, [](dcf_root_t& x) {
      if (x.set_extra != nullptr && x.set_extra->dir == 0) x.set_extra->dir = -1;
    });
  return result;
}

int dcf_select_drive(const char16_t* drive) {
  if (G_dcf == nullptr || drive == nullptr) return -1;
  char16_t letter = drive[0] > 0x60 ? static_cast<char16_t>(drive[0] - 0x20) : drive[0];
  for (int i = 0; i < DCF_DRIVES; ++i)
    if (G_dcf->letters[i] == letter) {
      G_dcf->act_drive = i;
      return i;
    }
  printk("error drive");
  return -1;
}

// Root groups of the active drive; false when the drive has none usable.
static bool build_groups(dcf_drive_t* drv) {
  if (has_all_kinds(drv)) {
    const std::uint8_t order[4] = {3, 0, 1, 2};
    std::copy(order, order + 4, drv->groups[0].types);
    for (dcf_root_t* r : drv->roots)
      if (r != nullptr) r->group = 0;
    return true;
  }
  int groups = 0;
  for (int type = 0; type < 3; ++type) {
    if (G_dcf->type_map[drv->slot * DCF_ROOT_TYPES + type] < 0) continue;
    dcf_root_t* r = drv->roots[type];
    if (r == nullptr) return false;
    int join = -1;
    for (int g = 0; g < groups && join < 0; ++g) {
      dcf_root_t* head = drv->roots[drv->groups[g].types[0]];
      if (same_nocase(head->path, r->path) && same_nocase(head->dir_suffix, r->dir_suffix)) join = g;
    }
    if (join < 0) join = groups++;
    std::uint8_t* t = drv->groups[join].types;
    int k = 0;
    while (k < 4 && t[k] != 0xff) ++k;
    if (k < 4) t[k] = static_cast<std::uint8_t>(type);
    r->group = static_cast<std::uint8_t>(join);
  }
  return groups > 0;
}

int dcf_activate_drive(const char16_t* drive, int wait) {
  if (G_dcf == nullptr || drive == nullptr) return -1;
  if (G_dcf->busy) {
    G_dcf->abort = static_cast<std::uint8_t>(G_dcf->abort | 1u);
    while (G_dcf->busy) dly_tsk(20);
  }
  const int prev = G_dcf->act_drive;
  auto fail = [prev] {
    dcf_drive_t* old = dcf_get_drive(prev);
    if (old != nullptr && old->slot >= 0) dcf_select_drive(old->drive);
    return -1;
  };
  int slot = dcf_select_drive(drive);
  if (slot < 0) return fail();
  dcf_drive_t* drv = dcf_get_drive(slot);
  if (drv == nullptr || drv->slot < 0) return fail();
  // A pulled card (or one without a file system) has nothing to scan.
  const char16_t letter = drv->drive[0];
  if (letter < u'A' || letter > u'Z' || !dcf_fat_medium(letter - u'A')) return fail();
  if (drv->groups == nullptr) {
    void* p = nullptr;
    std::uint32_t bytes = sizeof(dcf_group_t) * DCF_GROUPS;
    if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, bytes) < 0 || p == nullptr) {
      printk("Fail to get mpl, size %x", static_cast<unsigned>(bytes));
      printk("Fail to init root group");
      return fail();
    }
    std::memset(p, 0, bytes);
    drv->groups = static_cast<dcf_group_t*>(p);
  }
  if (init_date_sort_file(drv) < 0) {
    printk("Disabling Date sort mode due to initialize fail!!");
    G_dcf->cfg.flags &= ~DCF_DS_ENABLED;
  }
  remember_in_progress(drv);
  const std::uint32_t movie = group_movie(drv);
  for (int i = 0; i < DCF_GROUPS; ++i) {
    dcf_group_t& g = drv->groups[i];
    std::fill(g.types, g.types + 4, 0xff);
    std::memset(g.bitmap, 0, sizeof g.bitmap);
    g.last_created = 0;
  }
  if (!build_groups(drv)) return fail();
  dcf_finish_cut_moves(drv);
  for (int i = 0; i < DCF_GROUPS; ++i) {
    dcf_group_t& g = drv->groups[i];
    if (g.types[0] == 0xff) continue;
    if (dcf_refresh_1st(slot, i) < 0) break;
    std::uint32_t last = 0;
    std::int32_t newest = 0;
    for_group_roots(drv, g, [&](dcf_root_t& r) {
      last = std::max(last, r.last_created);
      if (r.set_new != nullptr) newest = std::max(newest, r.set_new->dir);
    });
    // The pending rings were reset before the scan, which left in them
    // only the recordings still being made.
    for_group_roots(drv, g, [&](dcf_root_t& r) {
      r.last_created = last;
      if (r.set_new != nullptr) {
        r.set_new->dir = newest;
        dcfu_bitmap_copy(r.set_cur, r.set_new);
      }
    });
  }
  restore_group_movie(drv, movie);
  drv->flags &= ~1u;
  G_dcf->busy = 1;
  Text(static_cast<char16_t*>(G_dcf->request), DCF_REQ_BYTES / 2).put(drive, 2);
  if (wait == 0) {
    snd_mqueue(G_dcf->queue, static_cast<VP_INT>(DCF_REQ_SCAN_POST), 0, 0);
    dcfu_snd_message(0xff, HMSG_DCF_DRIVE_ACTIVATED);
    return 0;
  }
  snd_mqueue(G_dcf->queue, static_cast<VP_INT>(DCF_REQ_SCAN_WAIT), 0, 0);
  while (G_dcf->busy) dly_tsk(50);
  return 0;
}

int dcf_request_dir_refresh(dcf_root_t* r, int d, int mode) {
  if (r == nullptr || d < 100 || G_dcf == nullptr) return -1;
  dcf_wait_refresh_for(r, 50);
  auto* words = static_cast<VP_INT*>(G_dcf->request);
  words[0] = reinterpret_cast<VP_INT>(r);
  words[1] = d;
  words[2] = mode;
  G_dcf->busy = 1;
  snd_mqueue(G_dcf->queue, static_cast<VP_INT>(DCF_REQ_DIR), 0, 0);
  return 0;
}

int dcf_refresh_dir_info_impl(dcf_root_t* r, int d, int mode) {
  dcf_drive_t* drv = active_drive();
  if (r == nullptr || drv == nullptr || drv->groups == nullptr || d < 100 || d > 999) return -1;
  dcf_group_t& g = drv->groups[r->group];
  if (!dbm_has(&g, d)) return -1;
  if (mode == 5 && r->set_prev != nullptr) {
    dcfu_bitmap_reset(r->set_prev);
    r->set_prev->dir = d;
  }
  if (mode == 1)
    for_group_roots(drv, g, [d](dcf_root_t& x) {
      if (x.set_new == nullptr) return;
      dcfu_bitmap_reset(x.set_new);
      x.set_new->dir = d;
    });
  char16_t pat[kPattern];
  Text t(pat, kPattern);
  t.put(r->path).put(r->sep).num(static_cast<std::uint32_t>(d), r->dir_digits)
      .put(marked(static_cast<std::uint32_t>(d)) && mark_name(static_cast<std::uint32_t>(d))[0] != 0
               ? mark_name(static_cast<std::uint32_t>(d))
               : r->dir_suffix,
           8)
      .put(r->sep);
  const int dir_len = t.size();
  t.put(u'*');
  Search s;
  if (!t.ok() || !s.ok()) return -1;
  const int plen = dcf_wcsnlen(r->file_prefix, 32), fd = r->file_digits;
  const int date_len = dcfu_date_base_len(r);
  const int base = r->impl == 0 ? 8 : fd + plen;
  dcf_root_t* all = has_all_kinds(drv) ? drv->roots[3] : nullptr;
  (void)dir_len;
  if (!s.first(pat, 0x61)) return 0;
  do {
    if (G_dcf->abort & 1u) return -1;
    int L = base;
    const char16_t* n = scan_name(s, base, date_len, &L);
    if (n == nullptr || (s.attr() & 0x10u)) continue;
    if (dcfu_is_thm(n) || dcfu_prefix_tail_digits(r, n)) continue;
    std::uint32_t file = 0;
    bool ok = L >= fd;
    for (int i = L - fd; ok && i < L; ++i) {
      ok = digit(n[i]);
      file = file * 10 + static_cast<std::uint32_t>(n[i] - u'0');
    }
    if (!ok || file == 0) continue;
    std::uint32_t index = dcfu_make_index(static_cast<std::uint32_t>(d), file);
    // An empty file counts only for a recording being made.
    const bool writing = s.size() == 0 && in_progress(drv, g, index);
    if (s.size() == 0 && !writing) continue;
    int kind = dcfu_ext_kind(n + L, 0);
    int type = kind == 1 ? 2 : kind == 2 ? 0 : 1;
    std::uint32_t attr = (s.attr() & 0x01u) ? 1u : 0u;
    if (mode == 1 || mode == 10) {
      // Every root of the group had the set emptied: the all-kinds root,
      // which numbers, and the kind's root, which lists the object, take
      // it back.
      for (dcf_root_t* target : {all, root_of_type(drv, type)})
        if (target != nullptr) dcf_ele_add(target, index, attr, s.size(), mode);
    } else if (type == r->root_type || r->root_type == 3) {
      dcf_ele_add(r, index, attr, s.size(), mode);
    }
    if (writing) keep_writing(root_of_type(drv, type), index);
  } while (s.next());
  return 0;
}

// The refresh task: one request at a time from its queue.
void dcf_refresh_root_thread(VP_INT) {
  ff_set_own_task_mode(1);  // UTF-16 paths, as every middleware task
  for (;;) {
    VP_INT code = 0, a = 0, b = 0;
    if (G_dcf == nullptr) {
      printk("dcf_refresh_all_root: invalid G_dcf");
      return;
    }
    if (rcv_mqueue(G_dcf->queue, &code, &a, &b) < 0) return;
    G_dcf->busy = 1;
    const auto c = static_cast<std::uint32_t>(code);
    switch (c) {
      case DCF_REQ_SCAN_POST:
      case DCF_REQ_SCAN_WAIT: {
        const auto* drive = static_cast<const char16_t*>(G_dcf->request);
        dcf_drive_t* drv = active_drive();
        if (dcf_wcsnlen(drive, 3) > 2) {
          printk("dcf_refresh_all_root: invalid drive");
        } else if (drv != nullptr && drv->groups != nullptr) {
          for (int g = 0; g < DCF_GROUPS; ++g)
            if (drv->groups[g].types[0] != 0xff && drv->groups[g].last_dir != 0)
              dcf_refresh_root_function(drv->slot, g);
        }
        if (dcf_ds_enabled()) {
          if (drv == nullptr) {
            printk("dcf_refresh_all_root::Cannot get_active_ctx");
          } else if (ds_sort_all(drv) == 0) {
            printk("initialize Date sorting...Done");
          }
        }
        break;
      }
      case DCF_REQ_DIR: {
        const auto* words = static_cast<const VP_INT*>(G_dcf->request);
        dcf_refresh_dir_info_impl(reinterpret_cast<dcf_root_t*>(words[0]), static_cast<int>(words[1]),
                                  static_cast<int>(words[2]));
        break;
      }
      default: printk("dcf_refresh_root_thread: invalid command (0x%x)", static_cast<unsigned>(c)); break;
    }
    G_dcf->abort = 0;
    G_dcf->busy = 0;
    if (c == DCF_REQ_SCAN_POST) dcfu_snd_message(0xff, HMSG_DCF_REFRESH_DONE);
  }
}
