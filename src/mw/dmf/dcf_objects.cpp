// DCF objects on the card: one number in one directory with its main file,
// segments and side files, found by a directory search.
#include <algorithm>
#include <cstring>

#include "dcf.h"
#include "dcf_text.h"

using dcf::Search;
using dcf::Text;

using dcf::last_of;
using dcf::last_sep;

namespace {

constexpr int kPattern = 200;  // code units of a search pattern (400 bytes)
// Longer long names are passed over by classify.
constexpr int kMaxEntryName = 64;

bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t up(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; }

const char16_t* dir_name_of(std::uint32_t d, const dcf_root_t& r) {
  // Names lie 9 units apart, at most 8 and a terminator: directory 101 starts at unit 909. An
  // empty entry, or a number outside 100 to 999, falls back to the root's own suffix.
  if (G_dcf != nullptr && G_dcf->dir_names != nullptr && d >= 100 && d <= 999) {
    const char16_t* n = reinterpret_cast<const char16_t*>(G_dcf->dir_names) + d * 9;
    if (n[0] != 0) return n;
  }
  return r.dir_suffix;
}

// The prefix part of an object pattern: one '?' per unit before the number
// (prefix, directory number or date stamp), so that the segments, whose
// digits replace that part's last two units, match as well.
void prefix_wildcard(Text& t, const dcf_root_t& r) {
  for (int i = dcfu_prefix_field_len(&r); i > 0; --i) t.put(u'?');
}

// True when the set describes directory d and has files in it. An empty set says nothing about
// which numbers exist, so it must not rule any out.
bool holds(const dcf_fnum_set* s, std::uint32_t d) {
  return s != nullptr && s->dir == static_cast<std::int32_t>(d) && s->files > 0;
}

// Classifies the entries that a pattern finds for one object.
struct Classifier {
  const dcf_root_t& r;
  std::uint32_t index;
  bool by_name;  // messages of the by-name check
  dcf_obj_info_t info{};
  char16_t main_name[kMaxEntryName + 1] = {};
  // The last entry seen with a dot in its name; it supplies a name for an object that has no main
  // file yet.
  char16_t seen_name[kMaxEntryName + 1] = {};
  std::uint64_t main_size = 0;
  int main_type = -1;
  bool have_main = false;

  // Tests side files first, then segments, and takes what is left as a candidate for the main
  // file. Entries that leave early do not count towards the read-only state.
  void take(const char16_t* name, std::uint64_t size, std::uint8_t attr) {
    int dot = last_of(name, u'.');
    if (dot < 0) return;
    Text(seen_name, kMaxEntryName + 1).put(name);
    bool ro = (attr & 0x01u) != 0;
    int plen = dcf_wcsnlen(r.file_prefix, 32);
    int fd = r.file_digits;
    // A date-stamped name has the stamp's length; cards may also hold
    // numbered names.
    int date_len = dcfu_date_base_len(&r);
    if (date_len > 0 &&
        !(dcf_wcsnlen(name, date_len + 1) > date_len && (name[date_len] == u'.' || name[date_len] == u'_')))
      date_len = 0;
    // Length of the name before its dot: a prefix of 4 units and 4 digits give 8, as in
    // "ABCD1234.MOV".
    const int base = date_len > 0 ? date_len : plen + fd;
    if (dcfu_is_thm(name)) {
      info.thm = 1;
    } else if (dcfu_is_ifo(name)) {
      info.ifo = 1;
    } else if (dcfu_has_custom_sfx(name)) {
      // Bit 0 says that the file is there, and the container type sits from bit 4 up: type 2 gives
      // 0x21.
      info.custom = static_cast<std::uint8_t>(1 | dcfu_ext_container(name + dot) << 4);
    } else if (dcfu_prefix_tail_digits(&r, name)) {
      // A segment has exactly a dot and three units after the base, 12 units for a base of 8, and
      // type 2. Its size is added at once, that of the main file in finish.
      if (dcf_wcsnlen(name, kMaxEntryName) == base + 4 && dcfu_ext_type(name) == 2) {
        ++info.count;
        info.size += size;
      } else {
        return;
      }
    } else {
      if (by_name && dot - fd > 32) {
        printk("Invalid file found, prefix is too long");
        return;
      }
      if (by_name && dot != base) {
        printk("check_dcf_ele_by_fn: file prefix didnot fit the config length");
        return;
      }
      // Keeps the digit loop below from starting before the name.
      if (dot < fd) return;
      for (int i = dot - fd; i < dot; ++i)
        if (!digit(name[i])) return;
      // Date-stamped names carry no prefix: the first main file found stays.
      bool prefixed = date_len == 0 && mw_wcsncmp(name, r.file_prefix, plen) == 0;
      // A name with the root's prefix replaces an earlier main file, one without it does not, so
      // the prefixed file wins in either search order.
      if (have_main && !prefixed) return;
      int type = dcfu_ext_type(name);
      if (type < 0) return;
      // A set that covers this directory knows its numbers: if the index is missing there, the
      // file is not taken as an object.
      std::uint32_t d = dcfu_index_dir(index);
      for (const dcf_fnum_set* s : {r.set_new, r.set_cur, r.set_next, r.set_prev, r.set_extra})
        if (holds(s, d) && !fbm_has_idx(s, index)) return;
      Text(main_name, kMaxEntryName + 1).put(name);
      main_size = size;
      main_type = type;
      have_main = true;
    }
    // One read-only file among those accepted makes the whole object read-only.
    if (ro) info.readonly = 1;
  }

  // 0 with the object's totals, -1 when it has no main file.
  int finish() {
    if (!have_main) {
      if (r.set_new != nullptr && fbm_has_idx(r.set_new, index)) return 0;  // being written
      // Side files or segments left without a main file must not show up as an object.
      info = dcf_obj_info_t{};
      return -1;
    }
    // For type 2 the main file joins its segments: two segments and the main file give a count of
    // 3. For other types it stands alone, and what was gathered from segments and side files is
    // dropped, except the read-only flag.
    if (main_type == 2) {
      info.size += main_size;
      ++info.count;
    } else {
      info.count = 1;
      info.size = main_size;
      info.thm = info.ifo = info.custom = 0;
    }
    return 0;
  }
};

// Runs a search and classifies every entry; the directory part of the
// pattern is left in dir.
int classify(Classifier& c, const char16_t* pattern) {
  Search s;
  if (!s.ok()) return -1;
  if (s.first(pattern, 0x61)) {
    do {
      const char16_t* n = s.long_name();
      if (n[0] == 0) {
        n = s.short_name();
      } else if (dcf_wcsnlen(n, kMaxEntryName) > kMaxEntryName) {
        // In a do-while loop this goes on to s.next(), so the search moves to the next entry.
        continue;
      }
      c.take(n, s.size(), s.attr());
    } while (s.next());
  }
  // Runs even when nothing was found, because an object that is being written still counts as
  // present.
  return c.finish();
}

bool object_dir(const dcf_root_t& r, std::uint32_t index, Text& t) {
  std::uint32_t d = dcfu_index_dir(index);
  t.put(r.path).put(r.sep);
  // Gives "C:\DCIM\100ABCDE\" for directory 100 with suffix "ABCDE". Without directory digits the
  // root itself is the directory.
  if (r.dir_digits != 0) t.num(d, r.dir_digits).put(dir_name_of(d, r), 8).put(r.sep);
  return t.ok();
}

}  // namespace

int dcfu_get_obj_info(const dcf_root_t* r, dcf_obj_info_t* info, std::uint32_t index, char16_t* name,
                      int name_codes) {
  // Both outputs are emptied first, so an early failure leaves no old values in them.
  if (info != nullptr) *info = dcf_obj_info_t{};
  if (name != nullptr && name_codes > 0) name[0] = 0;
  if (r == nullptr || G_dcf == nullptr) return -1;
  char16_t pattern[kPattern];
  Text t(pattern, kPattern);
  if (!object_dir(*r, index, t)) return -1;
  int dir_len = t.size();
  prefix_wildcard(t, *r);
  t.num(dcfu_index_file(index), r->file_digits).put(u'*');
  if (!t.ok()) return -1;
  Classifier c{*r, index, false};
  int result = classify(c, pattern);
  if (info != nullptr) *info = c.info;
  if (result == 0 && name != nullptr && name_codes > 0) {
    // Cuts the pattern back to the directory, which then goes in front of the name found.
    t.cut(dir_len);
    Text o(name, name_codes);
    o.put(pattern).put(c.have_main ? c.main_name : c.seen_name);
    if (!o.ok()) {
      // A name that does not fit is given back empty with -1, although info is already filled.
      name[0] = 0;
      printk("Fail to get output file name");
      return -1;
    }
  }
  return result;
}

// 0 when the object exists and -1 when not, so the result must not be used as a truth value.
int dcf_ele_exists(const dcf_root_t* r, std::uint32_t index) {
  return dcfu_get_obj_info(r, nullptr, index, nullptr, 0);
}

int dcfu_get_obj_size(const dcf_root_t* r, std::uint32_t index, std::uint64_t* size) {
  dcf_obj_info_t info{};
  int res = dcfu_get_obj_info(r, &info, index, nullptr, 0);
  if (size != nullptr) *size = res == 0 ? info.size : 0;
  return res;
}

int check_dcf_ele_by_fn(const dcf_root_t* r, const char16_t* name, dcf_obj_info_t* info) {
  if (info != nullptr) *info = dcf_obj_info_t{};
  if (r == nullptr || name == nullptr || G_dcf == nullptr) return -1;
  int dot = last_of(name, u'.');
  if (dot < 0) {
    printk("check_dcf_ele_by_fn: invalid filename (1)");
    return -1;
  }
  // The number is the last file_digits units before the dot; with fewer units there the loop below
  // would start before the name.
  if (dot < r->file_digits) {
    printk("check_dcf_ele_by_fn: invalid filename (2)");
    return -1;
  }
  for (int i = dot - r->file_digits; i < dot; ++i) {
    if (!digit(name[i])) {
      printk("check_dcf_ele_by_fn: invalid filename (2)");
      return -1;
    }
  }
  int sep = last_sep(name);
  if (sep < 0) {
    printk("check_dcf_ele_by_fn: invalid filename (3)");
    return -1;
  }
  char16_t pattern[kPattern];
  Text t(pattern, kPattern);
  for (int i = 0; i <= sep; ++i) t.put(name[i]);
  prefix_wildcard(t, *r);
  for (int i = dot - r->file_digits; i < dot; ++i) t.put(name[i]);
  t.put(u'*');
  if (!t.ok()) return -1;
  std::uint32_t index = dcfu_fn_to_index(name, r->dir_digits, r->file_digits);
  Classifier c{*r, index, true};
  int result = classify(c, pattern);
  if (info != nullptr) *info = c.info;
  return result;
}

int dcf_ele_get_mode(const dcf_root_t* r, std::uint32_t index, int* out) {
  if (out != nullptr) *out = 0;
  if (r == nullptr || G_dcf == nullptr) return -1;
  char16_t pattern[kPattern];
  if (dcfu_make_obj_pattern(r, index, pattern, kPattern, nullptr, 0) < 0) return -1;
  Search s;
  if (!s.ok() || !s.first(pattern, 0x61)) return -1;
  // One read-only file is enough to call the object protected.
  bool ro = false;
  do ro = ro || (s.attr() & 0x01u) != 0;
  while (s.next());
  if (ro) {
    // Side files follow the main file.
    if (!s.first(pattern, 0x61)) return -1;
    do {
      // Asking for the mode can therefore write to the card: files still writable get the
      // read-only attribute, and a failure here gives -1 with the mode left at 0.
      if ((s.attr() & 0x01u) == 0 && ff_chmod(s.dta(), 1, 0x01) < 0) return -1;
    } while (s.next());
  }
  if (out != nullptr) *out = ro ? 1 : 0;
  return 0;
}

// Returns 0 or 1, or -1 on failure. The mutex is taken here because dcf_ele_get_mode does not
// lock.
int dcfu_get_obj_mode(const dcf_root_t* r, std::uint32_t index) {
  if (r == nullptr) return -1;
  dcfu_lock(r->mutex);
  int mode = 0;
  int res = dcf_ele_get_mode(r, index, &mode);
  dcfu_unlock(r->mutex);
  return res < 0 ? -1 : mode;
}

// ext has to begin with its dot, since it is compared and written from the dot of the old name on.
int dcf_ele_change_ext(const dcf_root_t* r, std::uint32_t index, const char16_t* ext) {
  if (r == nullptr || ext == nullptr || r->files <= 0) return -1;
  std::uint32_t d = dcfu_index_dir(index);
  char16_t dir[kPattern];
  Text t(dir, kPattern);
  t.put(r->path).put(r->sep);
  Search s;
  if (!s.ok()) return -1;
  if (r->dir_digits != 0) {
    // The directory by its suffix, else any acceptable name of its number.
    char16_t pat[kPattern];
    Text p(pat, kPattern);
    p.put(dir).num(d, r->dir_digits).put(r->dir_suffix);
    bool found = p.ok() && s.first(pat, 0x12);
    if (!found) {
      Text q(pat, kPattern);
      q.put(dir).num(d, r->dir_digits).put(u'*');
      found = q.ok() && s.first(pat, 0x12);
      while (found && dcfu_dir_name_ok(r, s.name(), nullptr) < 0) found = s.next();
    }
    if (!found) return -1;
    // Uses the name found on the card, which may differ from the configured suffix.
    t.put(s.name(), kMaxEntryName).put(r->sep);
  }
  int dir_len = t.size();
  // The leading '*' accepts any prefix: number 1234 gives "*1234.*".
  t.put(u'*').num(dcfu_index_file(index), r->file_digits).put(u".*");
  if (!t.ok()) return -1;
  // Names first, renames after: the search must not see its own renames.
  constexpr int kMaxFiles = 8;
  char16_t names[kMaxFiles][kMaxEntryName + 1];
  int n = 0;
  if (s.first(dir, 0x61)) {
    do {
      const char16_t* e = s.name();
      // Side files keep their extensions, and names beyond the eighth are left out.
      if (dcfu_is_thm(e) || dcfu_is_ifo(e) || n == kMaxFiles) continue;
      Text(names[n], kMaxEntryName + 1).put(e);
      ++n;
    } while (s.next());
  }
  t.cut(dir_len);
  for (int i = 0; i < n; ++i) {
    int dot = last_of(names[i], u'.');
    if (dot < 0) continue;
    bool same = true;
    // Compares without regard to case and runs until both strings have ended; if one ends first,
    // the units differ and the loop stops before reading past it.
    for (int k = 0; ext[k] != 0 || names[i][dot + k] != 0; ++k)
      if (up(ext[k]) != up(names[i][dot + k])) {
        same = false;
        break;
      }
    // A file that already has the extension ends the work with success, and the names after it
    // stay as they are.
    if (same) return 0;
    char16_t from[kPattern], to[kPattern];
    Text f(from, kPattern), o(to, kPattern);
    f.put(dir).put(names[i]);
    o.put(dir);
    for (int k = 0; k < dot; ++k) o.put(names[i][k]);
    o.put(ext);
    if (!f.ok() || !o.ok() || ff_rename(from, to) < 0) return -1;
  }
  return 0;
}

// Adds the sizes of objects waiting in the ring of r to r and to other, which may be null but must
// not be r itself, or the sizes would count twice. File counts are not touched.
int dcf_ele_flush_pending(dcf_root_t* r, dcf_root_t* other) {
  if (r == nullptr) return -1;
  while (r->ring.head != r->ring.tail) {
    std::uint32_t index = r->ring.slots[r->ring.head];
    dcf_obj_info_t info{};
    // The entry stays at the head on failure, so the next call starts with it again.
    if (dcfu_get_obj_info(r, &info, index, nullptr, 0) < 0) return -1;
    std::uint32_t d = dcfu_index_dir(index);
    for (dcf_root_t* x : {r, other}) {
      if (x == nullptr) continue;
      x->size += info.size;
      for (dcf_fnum_set* s : {x->set_new, x->set_extra, x->set_prev, x->set_cur, x->set_next})
        if (s != nullptr && s->dir == static_cast<std::int32_t>(d)) s->size += info.size;
    }
    r->ring.slots[r->ring.head] = 0;
    // Moves on and wraps at DCF_RING; the ring is empty when head meets tail.
    r->ring.head = (r->ring.head + 1) % DCF_RING;
  }
  return 0;
}

int copy_dcf_ele(int root_type, int src_slot, int dst_slot, std::uint32_t index) {
  return copy_dcf_ele_to(root_type, src_slot, dst_slot, index, index);
}

// Enters the object in the records of the destination root and creates its directory if needed; no
// file data is copied here.
int copy_dcf_ele_to(int root_type, int src_slot, int dst_slot, std::uint32_t index, std::uint32_t dst_index) {
  dcf_root_t* src = dcf_get_root(src_slot, root_type);
  dcf_root_t* dst = dcf_get_root(dst_slot, root_type);
  if (src == nullptr || dst == nullptr) return -1;
  if (src == dst && index == dst_index) return 0;
  if (dcfu_check_root_index(dst, dst_index) < 0) return -1;
  dcf_obj_info_t info{};
  if (dcfu_get_obj_info(src, &info, index, nullptr, 0) < 0) {
    printk("can not get src ele info");
    return -1;
  }
  dcf_drive_t* drv = dcf_get_drive(dst_slot);
  std::uint32_t d = dcfu_index_dir(dst_index);
  // Without a valid group it is not known which directories exist, so the directory is created
  // through dcfu_create_obj_dir.
  dcf_group_t* g = drv != nullptr && drv->groups != nullptr && dst->group < DCF_GROUPS ? &drv->groups[dst->group] : nullptr;
  if ((g == nullptr || !dbm_has(g, static_cast<int>(d))) && dcfu_create_obj_dir(dst, dst_index) < 0) {
    printk("copy_dcf_ele:Could not create dst dir");
    return -1;
  }
  dcfu_lock(dst->mutex);
  ++dst->files;
  // Directory 100 is entry 0 and 999 is entry 899.
  if (dst->dir_count != nullptr && d >= 100 && d <= 999) ++dst->dir_count[d - 100];
  if (info.readonly) ++dst->protected_count;
  dst->size += info.size;
  dst->highest = std::max(dst->highest, dst_index);
  // A lowest index with its top bit set counts as "none yet" and is replaced whatever its value.
  if (static_cast<std::int32_t>(dst->lowest) < 0 || dst->lowest > dst_index) dst->lowest = dst_index;
  for (dcf_fnum_set* s : {dst->set_new, dst->set_extra, dst->set_prev, dst->set_cur, dst->set_next})
    if (s != nullptr && s->dir == static_cast<std::int32_t>(d) && fbm_set_idx(s, dst_index) == 0) {
      // The counters of a set follow its bitmap: they change only when the set covers this
      // directory and fbm_set_idx returned 0.
      ++s->files;
      s->size += info.size;
      if (info.readonly) ++s->protected_count;
      s->last = std::max(s->last, dst_index);
    }
  dcfu_unlock(dst->mutex);
  return 0;
}

int dcf_ele_copy_checked(int root_type, int src_slot, int dst_slot, std::uint32_t index) {
  // Refuses a copy onto the same slot, which copy_dcf_ele would answer with 0 as nothing to do.
  if (src_slot == dst_slot) return -1;
  return copy_dcf_ele(root_type, src_slot, dst_slot, index);
}
