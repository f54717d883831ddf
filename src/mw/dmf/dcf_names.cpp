// DCF name classification, search patterns and the directories of objects.
#include <cstring>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/deps.h"
#include "mw/util.h"

using dcf::Search;
using dcf::Text;

using dcf::last_of;
using dcf::last_sep;

namespace {

// Sorts object names by extension, builds and parses the paths of numbered directories and files,
// and looks up or creates those directories. Callers pass either an index, split by the dcfu_index
// helpers into a directory and a file number, or a name, which is cut at its dots and separators
// and looked up in small extension tables. The directory name table in G_dcf is shared state:
// dcfu_create_obj_dir writes it, and the path and pattern helpers read it, using the root's suffix
// for a directory without an entry.
char16_t up(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; }
bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool same_nocase(const char16_t* a, const char16_t* b) {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (up(*a) != up(*b)) return false;
  // The loop stops at the end of the shorter string, so both must have ended here or "MP" would
  // match "MP4".
  return *a == 0 && *b == 0;
}

int first_of(const char16_t* s, char16_t c) {
  for (int i = 0; s != nullptr && s[i] != 0; ++i)
    if (s[i] == c) return i;
  return -1;
}

struct Ext {
  const char16_t* ext;
  int value;
};

// Object kinds (after the first '.'), as root types.
constexpr Ext kObjKinds[] = {{u"MP4", 2}, {u"MOV", 2}, {u"AVI", 2}, {u"TS", 2}, {u"M2TS", 2}, {u"JPG", 0},
                             {u"AAC", 1}, {u"AC3", 1}, {u"WAV", 1}, {u"PLS", -1}, {u"thm", 2}, {u"ifo", 2}};
// Kinds of the root-type table (with the dot).
constexpr Ext kRootKinds[] = {{u".JPG", 2}, {u".AAC", 3}, {u".AC3", 3}, {u".MP3", 3}, {u".WAV", 3}, {u".PCM", 3},
                              {u".MP4", 1}, {u".AVI", 1}, {u".TS", 1},  {u".MOV", 1}, {u".thm", 1}};
constexpr Ext kContainers[] = {{u".MP4", 1}, {u".MOV", 2}, {u".MTS", 4}};

// A null or unlisted extension gives none, which differs by table: -1 for object kinds, where 0 is
// a real type, and 0 for the other two.
template <std::size_t N>
int lookup(const Ext (&table)[N], const char16_t* ext, int none) {
  for (const Ext& e : table)
    if (same_nocase(e.ext, ext)) return e.value;
  return none;
}

const char16_t* dir_table_name(std::uint32_t d) {
  if (G_dcf == nullptr || G_dcf->dir_names == nullptr || d < 100 || d > 999) return nullptr;
  // The block starts with 900 directory numbers for 100 to 999, followed by a 9-unit name for
  // each. Offset d * 9 needs no base added, because directory 100 starts at unit 900, right after
  // the numbers; directory 999 takes units 8991 to 8999.
  const char16_t* n = reinterpret_cast<const char16_t*>(G_dcf->dir_names) + d * 9;
  return n[0] != 0 ? n : nullptr;
}

// Root path, separator and, with directory digits, the object's directory.
void put_dir(Text& t, const dcf_root_t& r, std::uint32_t d) {
  t.put(r.path).put(r.sep);
  if (r.dir_digits == 0) return;
  const char16_t* name = dir_table_name(d);
  t.num(d, r.dir_digits).put(name ? name : r.dir_suffix, 8).put(r.sep);
}

}  // namespace

// Cuts at the first dot, so A.B.MP4 looks up B.MP4 and gets -1. PLS is listed but also gives -1,
// the same answer as an unknown extension.
int dcfu_ext_type(const char16_t* name) {
  int dot = first_of(name, u'.');
  if (dot < 0) return -1;
  return lookup(kObjKinds, name + dot + 1, -1);
}

int dcfu_ext_kind(const char16_t* ext, int) { return lookup(kRootKinds, ext, 0); }

int dcfu_ext_container(const char16_t* ext) { return lookup(kContainers, ext, 0); }

// Kinds and root types are numbered differently. Kind 0, the miss value of dcfu_ext_kind, becomes
// -1.
static int kind_to_root_type(int kind) { return kind == 1 ? 2 : kind == 2 ? 0 : kind == 3 ? 1 : -1; }

// Cuts at the last dot and uses another table than dcfu_ext_type: .MP3 is kind 3 and so root type
// 1 here, while dcfu_ext_type answers -1 for it.
int dcfu_root_type_of_name(const char16_t* name) {
  int dot = last_of(name, u'.');
  return dot >= 0 ? kind_to_root_type(dcfu_ext_kind(name + dot, 0)) : -1;
}

int dcfu_is_track(const char16_t* name) {
  int dot = last_of(name, u'.');
  return dot >= 0 && same_nocase(name + dot, u".nmea") ? 1 : 0;
}

int dcfu_is_thm(const char16_t* name) {
  int dot = last_of(name, u'.');
  return dot >= 0 && same_nocase(name + dot, u".THM") ? 1 : 0;
}

int dcfu_is_ifo(const char16_t* name) {
  int dot = last_of(name, u'.');
  return dot >= 0 && same_nocase(name + dot, u".IFO") ? 1 : 0;
}

int dcfu_make_custom_sfx(char16_t* out, int codes) {
  if (out == nullptr || codes <= 0 || G_dcf == nullptr) return -1;
  Text t(out, codes);
  t.put(u'_').put(G_dcf->custom_sfx, 5);
  if (!t.ok()) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

int dcfu_is_dcf_name(const dcf_root_t* r, const char16_t* name) {
  if (r == nullptr || name == nullptr) return 0;
  int dot = last_of(name, u'.');
  if (first_of(name, u'.') < 0 || dcfu_ext_type(name) == -1) return 0;
  if (dcfu_ext_type(name) == 2 && (dcfu_is_thm(name) || dcfu_is_ifo(name))) return 0;
  // Looks at the two units just ahead of the file number. With 4 file digits, ABCD0001.MP4 has its
  // dot at 8, so before is 2 and C and D pass; AB010001.MP4 has 0 and 1 there and is refused.
  int before = dot - r->file_digits - 2;
  if (before >= 0 && digit(name[before]) && digit(name[before + 1])) return 0;
  return dcfu_has_custom_sfx(name) ? 0 : 1;
}

int dcfu_prefix_tail(const dcf_root_t* r, const char16_t* path, char16_t* out) {
  if (r == nullptr || path == nullptr) return -1;
  const char16_t* file = path + last_sep(path) + 1;
  // In a date-stamped name the field is the stamp, not the prefix.
  const int date_len = dcfu_date_base_len(r);
  int plen = dcf_wcsnlen(r->file_prefix, 32);
  // The length test comes first so that file[date_len] lies inside the string. The prefix field of
  // a stamped name ends where the file number starts, at date_len - file_digits.
  if (date_len > 0 && dcf_wcsnlen(file, date_len + 1) > date_len &&
      (file[date_len] == u'.' || file[date_len] == u'_'))
    plen = date_len - r->file_digits;
  if (plen < 2 || dcf_wcsnlen(file, plen) < plen) return -1;
  if (out != nullptr) {
    out[0] = file[plen - 2];
    out[1] = file[plen - 1];
    out[2] = 0;
  }
  return 0;
}

int dcfu_prefix_tail_digits(const dcf_root_t* r, const char16_t* path) {
  char16_t two[3];
  return dcfu_prefix_tail(r, path, two) == 0 && digit(two[0]) && digit(two[1]) ? 1 : 0;
}

// Checks the form, not the exact suffix: with 3 digits and a 5-unit suffix, 100ABCDE and 100XY_12
// both pass. number may be null and is written on success alone.
int dcfu_dir_name_ok(const dcf_root_t* r, const char16_t* name, std::uint32_t* number) {
  if (r == nullptr || name == nullptr || G_dcf == nullptr) return -1;
  int dd = r->dir_digits;
  int len = dcf_wcsnlen(name, 64);
  if (len != dd + dcf_wcsnlen(r->dir_suffix, 8)) return -1;
  std::uint32_t v = 0;
  for (int i = 0; i < dd; ++i) {
    if (!digit(name[i])) return -1;
    v = v * 10 + static_cast<std::uint32_t>(name[i] - u'0');
  }
  for (int i = dd; i < len; ++i)
    if (!digit(name[i]) && !letter(name[i]) && name[i] != u'_') return -1;
  if (v < 1 || v > G_dcf->cfg.max_dir_num) return -1;
  if (number != nullptr) *number = v;
  return 0;
}

int dcfu_dir_name_exact(const dcf_root_t* r, const char16_t* name) {
  if (dcfu_dir_name_ok(r, name, nullptr) < 0) return -1;
  return mw_wcscmp(name + r->dir_digits, r->dir_suffix) == 0 ? 0 : -1;
}

int dcfu_make_obj_pattern(const dcf_root_t* r, std::uint32_t index, char16_t* out, int codes, char16_t* out_dir,
                          int dir_codes) {
  if (r == nullptr || out == nullptr || codes <= 0) return -1;
  Text t(out, codes);
  put_dir(t, *r, dcfu_index_dir(index));
  if (out_dir != nullptr && dir_codes > 0) {
    Text d(out_dir, dir_codes);
    // out holds just the directory at this point, so the copy must be made before the name pattern
    // is appended. If it does not fit, out_dir is left empty and the call goes on.
    d.put(out);
    if (!d.ok()) out_dir[0] = 0;
  }
  // One '?' for each unit before the number, whatever the naming puts there.
  for (int i = dcfu_prefix_field_len(r); i > 0; --i) t.put(u'?');
  t.num(dcfu_index_file(index), r->file_digits).put(u'*');
  if (!t.ok()) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

int dcfu_dir_name_copy(std::uint32_t index, char16_t* out, int codes) {
  if (out == nullptr || codes <= 0) return -1;
  Text t(out, codes);
  const char16_t* n = dir_table_name(dcfu_index_dir(index));
  t.put(n ? n : u"");
  return t.ok() ? 0 : -1;
}

// The directory component right after the root path.
static char16_t* dir_part(const dcf_root_t* r, char16_t* path) {
  int n = dcf_wcsnlen(r->path, DCF_ROOT_PATH);
  // The separator test keeps a root path from matching a longer sibling, as X:\ROOT would match
  // X:\ROOT2.
  if (mw_wcsnicmp(path, r->path, n) != 0 || (path[n] != u'\\' && path[n] != u'/')) return nullptr;
  return path + n + 1;
}

// Returns 0 when the path is outside the root or a digit is missing; the digit test also stops at
// the end of a short path.
std::uint32_t dcfu_dirnum_of_path(const dcf_root_t* r, const char16_t* path) {
  if (r == nullptr || path == nullptr) return 0;
  char16_t* p = dir_part(r, const_cast<char16_t*>(path));
  if (p == nullptr) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < r->dir_digits; ++i) {
    if (!digit(p[i])) return 0;
    v = v * 10 + static_cast<std::uint32_t>(p[i] - u'0');
  }
  return v;
}

int dcfu_set_dirnum_in_path(const dcf_root_t* r, char16_t* path, std::uint32_t dir) {
  if (r == nullptr || path == nullptr) return -1;
  char16_t* p = dir_part(r, path);
  if (p == nullptr) return -1;
  // Every digit is checked before one is written, so a refused path stays unchanged.
  for (int i = 0; i < r->dir_digits; ++i)
    if (!digit(p[i])) return -1;
  if (dcfu_dirnum_of_path(r, path) == dir) return 0;
  // Fills from the last digit: 105 in three digits writes 5, 0, then 1. A smaller number gets
  // leading zeros, so the path keeps its length.
  for (int k = r->dir_digits - 1; k >= 0; --k, dir /= 10) p[k] = static_cast<char16_t>(u'0' + dir % 10);
  return 0;
}

// The drive letter picks a block of four slots and the extension a slot in it: a .MP4 on drive B
// gives 1 * 4 + 2 = 6. Slot 3 of a block, the all-kinds root, does not come out of an extension.
int dcfu_check_dcfr_by_fn(const char16_t* name) {
  int dot = last_of(name, u'.');
  int kind = dot >= 0 ? dcfu_ext_kind(name + dot, 0) : 0;
  int type = kind_to_root_type(kind);
  if (type < 0) {
    printk("dcfu_check_dcfr_by_fn: invalid type (%d)", kind);
    return -1;
  }
  return (up(name[0]) - u'A') * 4 + type;
}

// Cuts the name at its last two backslashes: the root path ends at d, the directory lies between d
// and f, and the file follows f. The first matching entry of G_dcf->roots wins.
int dcfu_check_proot_by_fn(const char16_t* name, int count) {
  if (name == nullptr || G_dcf == nullptr) return -1;
  int dot = last_of(name, u'.');
  int kind = dot >= 0 ? dcfu_ext_kind(name + dot, 0) : 0;
  int type = kind_to_root_type(kind);
  if (type < 0) {
    printk("dcfu_check_proot_by_fn: invalid type (%d)", kind);
    return -1;
  }
  int f = last_of(name, u'\\');
  if (f < 0) return -1;
  int d = -1;
  for (int i = 0; i < f; ++i)
    if (name[i] == u'\\') d = i;
  if (d < 0) return -1;
  const char16_t* file = name + f + 1;
  const char16_t* dir = name + d + 1;
  int dir_len = f - d - 1;
  int base_len = dot > f ? dot - f - 1 : dcf_wcsnlen(file, 64);
  for (int i = 0; i < count && i < DCF_ROOTS; ++i) {
    const dcf_root_t& r = G_dcf->roots[i];
    if (r.path[0] == 0 || r.root_type != type) continue;
    if (dcf_wcsnlen(r.path, DCF_ROOT_PATH) != d || mw_wcsnicmp(r.path, name, d) != 0) continue;
    int sl = dcf_wcsnlen(r.dir_suffix, 8), pl = dcf_wcsnlen(r.file_prefix, 32);
    // Suffix and prefix are compared just when the lengths agree; a directory or base name of
    // another length does not rule the root out.
    if (dir_len == r.dir_digits + sl && mw_wcsncmp(dir + r.dir_digits, r.dir_suffix, sl) != 0) continue;
    if (base_len == pl + r.file_digits && mw_wcsncmp(file, r.file_prefix, pl) != 0) continue;
    return i;
  }
  return -1;
}

int dcfu_root_slot(int slot) { return slot * DCF_ROOT_TYPES; }

// 1 is a directory, -1 something else at that path, and 0 a failed lookup, so callers must compare
// with 1 and not test for nonzero.
int dcfu_is_dir(const char16_t* path) {
  ff_stat_t st{};
  if (path == nullptr || ff_stat(path, &st) < 0) return 0;
  return (st.attr & 0x10u) ? 1 : -1;
}

int dcfu_exists(const char16_t* path) { return dcfu_is_dir(path) != 0 ? 1 : 0; }

int dcfu_is_readonly(const char16_t* path) {
  ff_stat_t st{};
  if (path == nullptr || ff_stat(path, &st) < 0) return -1;
  return (st.attr & 0x01u) ? 1 : 0;
}

// Makes the missing levels from the top down. The result describes the last level handled: 1 if it
// was there, 0 if it was made, -1 on failure.
int dcfu_mkdir_path(const char16_t* path) {
  if (path == nullptr) return -1;
  char16_t part[DCF_ROOT_PATH + 16];
  int len = dcf_wcsnlen(path, DCF_ROOT_PATH + 8);
  if (len > DCF_ROOT_PATH + 8) return -1;
  int seps = 0, result = 1;
  auto handle = [&](int n) {
    for (int i = 0; i < n; ++i) part[i] = path[i];
    part[n] = 0;
    int st = dcfu_is_dir(part);
    if (st == 1) return result = 1;
    if (st == -1) {
      printk("Input path exists as a file not a directory");
      return result = -1;
    }
    return result = ff_mkdir(part) < 0 ? -1 : 0;
  };
  for (int i = 0; i < len; ++i) {
    if (path[i] != u'\\' && path[i] != u'/') continue;
    if (seps++ == 0) continue;  // the drive's root is never made
    if (handle(i) < 0) return result;
  }
  // Without a trailing separator the last level is still to do; with one, the loop has handled it.
  if (len > 0 && path[len - 1] != u'\\' && path[len - 1] != u'/') handle(len);
  return result;
}

int dcfu_obj_dir_exists(const dcf_root_t* r, std::uint32_t index) {
  if (r == nullptr) return -1;
  char16_t path[DCF_ROOT_PATH + 16];
  Text t(path, static_cast<int>(sizeof path / sizeof path[0]));
  put_dir(t, *r, dcfu_index_dir(index));
  // put_dir ends the path with a separator, which is taken off before the lookup.
  if (r->dir_digits != 0) t.cut(t.size() - 1);
  return dcfu_is_dir(path);
}

// Returns 0 when the directory was made, 1 when it was there, -1 when a file has its name, -3 when
// configuration flag 0x1 is clear, and -2 for other failures. Tables and counts change after
// ff_mkdir has succeeded, so a failed call leaves them alone.
int dcfu_create_obj_dir(dcf_root_t* r, std::uint32_t index) {
  if (r == nullptr || G_dcf == nullptr) return -2;
  std::uint32_t d = dcfu_index_dir(index);
  char16_t path[DCF_ROOT_PATH + 16];
  Text t(path, static_cast<int>(sizeof path / sizeof path[0]));
  const char16_t* name = dir_table_name(d);
  t.put(r->path);
  if (r->dir_digits != 0) t.put(r->sep).num(d, r->dir_digits).put(name ? name : r->dir_suffix, 8);
  if (!t.ok()) return -2;
  int st = dcfu_is_dir(path);
  if (st == 1) return 1;
  if (st == -1) return -1;
  if ((G_dcf->cfg.flags & 0x1u) == 0) return -3;
  if (ff_mkdir(path) < 0) {
    char text[DCF_ROOT_PATH + 16];
    mw_wcs_to_str(path, text);
    printk("dcfu_create_obj_dir:%s: Can not create dir", text);
    return -2;
  }
  int slot = -1;
  for (int i = 0; i < DCF_DRIVES; ++i)
    for (dcf_root_t* x : G_dcf->drives[i].roots)
      if (x == r) slot = i;
  dcf_drive_t* drv = dcf_get_drive(slot);
  if (r->dir_digits != 0 && d >= 100 && d <= 999) {
    G_dcf->dir_names[d - 100] = static_cast<std::uint16_t>(d);
    char16_t* entry = reinterpret_cast<char16_t*>(G_dcf->dir_names) + d * 9;
    Text e(entry, 9);
    e.put(name ? name : r->dir_suffix, 8);
  }
  if (drv != nullptr && drv->groups != nullptr && r->group < DCF_GROUPS) {
    dcf_group_t& g = drv->groups[r->group];
    // Bits run from the high end of each byte: directory 105 is bit 5 of byte 0, mask 0x80 >> 5 =
    // 0x04.
    if (d >= 100 && d < 100 + 904) g.bitmap[(d - 100) / 8] |= static_cast<std::uint8_t>(0x80u >> ((d - 100) % 8));
    // The roots of a group share its directories, so each listed root's count goes up, not just
    // that of r. 0xff ends the list early.
    for (std::uint8_t type : g.types) {
      if (type == 0xff) break;
      if (type < DCF_ROOT_TYPES && drv->roots[type] != nullptr) ++drv->roots[type]->dirs;
    }
  }
  return 0;
}

int dcfu_index_to_fn(std::uint32_t index, char16_t* out, int codes, int root_type) {
  if (out == nullptr || codes <= 0) return -1;
  out[0] = 0;
  int slot = dcf_act_drive();
  dcf_root_t* r = slot < 0 ? nullptr : dcf_get_root(slot, root_type);
  if (r == nullptr || dcfu_check_root_index(r, index) < 0) return -1;
  Search s;
  if (!s.ok()) return -1;
  char16_t pat[DCF_ROOT_PATH + 48];
  const int pcap = static_cast<int>(sizeof pat / sizeof pat[0]);
  char16_t dir[DCF_ROOT_PATH + 48];
  Text dp(dir, pcap);
  dp.put(r->path).put(r->sep);
  std::uint32_t d = dcfu_index_dir(index), f = dcfu_index_file(index);
  if (r->dir_digits != 0) {
    Text p(pat, pcap);
    p.put(r->path).put(r->sep).num(d, r->dir_digits).put(r->dir_suffix);
    bool found = p.ok() && s.first(pat, 0x12);
    // The directory may carry another suffix than the root's, so the second search goes by number
    // alone.
    if (!found) {
      Text q(pat, pcap);
      q.put(r->path).put(r->sep).num(d, r->dir_digits).put(u'*');
      found = q.ok() && s.first(pat, 0x12);
    }
    if (!found) return -1;
    // The found name is copied into dir before s is reused to search for files.
    dp.put(s.name(), 64).put(r->sep);
  }
  if (!dp.ok()) return -1;
  const int date_len = dcfu_date_base_len(r);
  // A base of 8 units, such as a 4-unit prefix and 4 digits, fits an 8.3 name, so the short name
  // is preferred when the search supplies one.
  const bool short_names = (date_len > 0 ? date_len : dcf_wcsnlen(r->file_prefix, 32) + r->file_digits) == 8;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Text p(pat, pcap);
    p.put(dir);
    // The root's own prefix is tried first; the second round admits any prefix.
    if (attempt == 0) p.put(r->file_prefix); else p.put(u'*');
    p.num(f, r->file_digits).put(u".*");
    if (!p.ok() || !s.first(pat, 0x7f)) continue;
    do {
      const char16_t* n = short_names && s.short_name()[0] != 0 ? s.short_name() : s.name();
      int type = dcfu_ext_type(n);
      bool kind_ok = root_type == 3 ? type >= 0 : type == root_type;
      // In a do-while, continue jumps to the s.next() test, so a refused name moves the search on.
      if (!kind_ok || !dcfu_is_dcf_name(r, n)) continue;
      Text o(out, codes);
      o.put(dir).put(n);
      if (!o.ok()) {
        out[0] = 0;
        return -1;
      }
      return 0;
    } while (s.next());
  }
  return -1;
}
