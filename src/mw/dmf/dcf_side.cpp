// DCF names of a movie's side files, its temporary index file and its
// segments, and the search for a temporary file left by a lost recording.
#include <cstdint>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "storage/storage.h"

using dcf::Search;
using dcf::Text;

using dcf::last_of;
using dcf::last_sep;

namespace {

// Capacity in UTF-16 units of the local path and pattern buffers. Each text built in one is
// checked with ok() before a search uses it, so a path that does not fit ends in an error and
// never in a search for a shortened name.
constexpr int kPath = 200;
constexpr std::uint32_t kFormatSegmentNum = 0xb3000115u;

// Views the command argument as an array of VP_INT words that carry both numbers and pointers. It
// does no check of its own, so a handler must turn away a zero argument first.
const VP_INT* rec(VP_INT arg) { return reinterpret_cast<const VP_INT*>(arg); }

// Leaves an empty string, so that a failed command does not hand back half a name. A null buffer
// is accepted because get_split_file calls this before out has been tested.
void clear(char16_t* out) {
  if (out != nullptr) out[0] = 0;
}

// Null when no drive is active, since a negative slot must not reach dcf_get_root.
dcf_root_t* movie_root() {
  int slot = dcf_act_drive();
  return slot < 0 ? nullptr : dcf_get_root(slot, 2);
}

// Side-file commands refuse a name that passes this test, and segment_num answers 0 for it.
bool is_segment(const dcf_root_t* r, const char16_t* name) { return dcfu_prefix_tail_digits(r, name) != 0; }

// The source name up to its last '.' followed by `tail`, bounded.
bool with_tail(const char16_t* src, const char16_t* tail, char16_t* out, int codes) {
  // The dot itself is not copied, so the tail has to bring its own. For A.MOV and the tail .IDX,
  // dot is 1, the loop copies A and the result is A.IDX. A name without a dot fails before out is
  // touched.
  const int dot = last_of(src, u'.');
  if (dot < 0) return false;
  Text t(out, codes);
  for (int i = 0; i < dot; ++i) t.put(src[i]);
  t.put(tail);
  if (!t.ok()) {
    clear(out);
    return false;
  }
  return true;
}

// Null doubles as the "not supported" answer, which both callers test before they use the
// extension.
const char16_t* side_ext(int kind) { return kind == 2 ? u".IFO" : kind == 6 ? u".THM" : nullptr; }

// Only forms the name of a side file and does not look on the card; check_cor_file does that. Word
// 0 is the kind, word 1 the output of DCF_NAME_OUT units and word 3 the movie name.
int get_cor_file(VP_INT arg) {
  if (arg == 0) return -1;
  const int kind = static_cast<int>(rec(arg)[0]);
  char16_t* out = reinterpret_cast<char16_t*>(rec(arg)[1]);
  const char16_t* src = reinterpret_cast<const char16_t*>(rec(arg)[3]);
  if (src == nullptr || out == nullptr) {
    printk("dmf_dcf_create_cor_file: invalid filename (1)");
    return -1;
  }
  // Cleared before the remaining checks so that each later failure returns an empty name. The
  // source is read after this, so the two buffers must not be the same.
  clear(out);
  dcf_root_t* r = movie_root();
  if (r == nullptr || is_segment(r, src)) return -1;
  if (last_of(src, u'.') < 0) {
    printk("dmf_dcf_create_cor_file: invalid filename (2)");
    return -1;
  }
  if (side_ext(kind) == nullptr) {
    printk("dmf_dcf_create_cor_file: Not Support\n");
    return -1;
  }
  return with_tail(src, side_ext(kind), out, DCF_NAME_OUT) ? 0 : -1;
}

// Takes the same words as get_cor_file but also searches for the file: 1 means found with its name
// in out, 0 means absent with out emptied, and -1 is an error.
int check_cor_file(VP_INT arg) {
  if (arg == 0) return -1;
  const int kind = static_cast<int>(rec(arg)[0]);
  char16_t* out = reinterpret_cast<char16_t*>(rec(arg)[1]);
  const char16_t* src = reinterpret_cast<const char16_t*>(rec(arg)[3]);
  if (src == nullptr || out == nullptr) {
    printk("dmf_dcf_get_cor_file: invalid filename (1)");
    return -1;
  }
  dcf_root_t* r = movie_root();
  if (r == nullptr || is_segment(r, src)) return -1;
  if (last_of(src, u'.') < 0) {
    printk("dmf_dcf_get_cor_file: invalid filename (2)");
    return -1;
  }
  char16_t tail[16];
  Text t(tail, 16);
  // Kind 9 has a suffix before the dot and an open extension, so the tail becomes a wildcard. If
  // the suffix were _X, A.MOV would give the pattern A_X.*, and out holds that pattern until the
  // search has replaced it.
  if (kind == 9) {
    char16_t sfx[8];
    if (dcfu_make_custom_sfx(sfx, 8) < 0) return -1;
    t.put(sfx).put(u".*");
  } else if (side_ext(kind) != nullptr) {
    t.put(side_ext(kind));
  } else {
    printk("dmf_dcf_get_cor_file: Not Support\n");
    return -1;
  }
  if (!with_tail(src, tail, out, DCF_NAME_OUT)) return -1;
  Search s;
  if (!s.ok()) return -1;
  // A miss is a valid answer, not an error. The name or pattern in out is wiped so that the caller
  // cannot take it for an existing file.
  if (!s.first(out, 0x61u)) {
    clear(out);
    return 0;
  }
  // For the other kinds out is the exact name already. Here the part after the last separator is
  // still a wildcard and gives way to the name the search returned.
  if (kind == 9) {
    const int sep = last_sep(out);
    if (sep < 0) {
      printk("dmf_dcf_get_cor_file: invalid filename (3)");
      clear(out);
      return -1;
    }
    out[sep + 1] = 0;
    // The search yields a bare name, so it is written behind the directory with only the rest of
    // the buffer as its limit. With sep at 10, writing starts at unit 11 and DCF_NAME_OUT - 11
    // units remain.
    Text o(out + sep + 1, DCF_NAME_OUT - sep - 1);
    o.put(s.name());
    if (!o.ok()) {
      clear(out);
      return -1;
    }
  }
  return 1;
}

// Forms the temporary index name from a movie name without looking on the card. Unlike
// get_cor_file, it takes the output size from the caller, in word 1.
int get_tmp_file(VP_INT arg) {
  if (arg == 0) return -1;
  char16_t* out = reinterpret_cast<char16_t*>(rec(arg)[0]);
  const int size = static_cast<int>(rec(arg)[1]);
  const char16_t* ref = reinterpret_cast<const char16_t*>(rec(arg)[2]);
  if (out == nullptr || size <= 0 || ref == nullptr || last_of(ref, u'.') < 0) return -1;
  clear(out);
  return with_tail(ref, u".IDX", out, size) ? 0 : -1;
}

// A leftover temporary index (type 5) or information file (type 2) in one
// directory and the movie it belongs to. An empty or missing movie goes with
// its temporary file.
int search_cor_files(int type, const dcf_root_t* r, const char16_t* num, const char16_t* sfx, char16_t* tmp_out,
                     int tmp_codes, char16_t* ref_out, int ref_codes) {
  if (type != 2 && type != 5) {
    printk("search_cor_files: Not support ftype-%d", type);
    return -1;
  }
  char16_t dir[kPath], pat[kPath];
  Text d(dir, kPath);
  d.put(r->path);
  // A null num means that the files lie directly in the root path. Otherwise the directory name is
  // num plus its suffix, with the root's own suffix used when none is passed.
  if (num != nullptr) d.put(u'\\').put(num).put(sfx != nullptr ? sfx : r->dir_suffix, 8);
  d.put(u'\\');
  Text p(pat, kPath);
  p.put(dir).put(u'*').put(type == 2 ? u".IFO" : u".IDX");
  if (!d.ok() || !p.ok()) return -1;
  char16_t tmp[kPath];
  {
    // The block ends this search before the second one starts, so the name found is copied to tmp
    // while the search is still alive. Only the first match in the directory is handled per call.
    Search s;
    if (!s.ok() || !s.first(pat, 0x61u)) return -1;
    Text t(tmp, kPath);
    t.put(dir).put(s.name());
    if (!t.ok()) return -1;
  }
  Text to(tmp_out, tmp_codes);
  to.put(tmp);
  if (!to.ok()) return -1;
  const int dot = last_of(tmp, u'.');
  if (dot < 0) {
    printk("%d: Found invalid tmp file", __LINE__);
    return -1;
  }
  Text q(pat, kPath);
  // The dot is included, so X.IDX turns into the pattern X.* and finds whatever shares the base
  // name.
  for (int i = 0; i <= dot; ++i) q.put(tmp[i]);
  q.put(u'*');
  char16_t ref[kPath];
  std::uint64_t size = 0;
  bool found = false;
  {
    Search s;
    if (!s.ok()) return -1;
    // The temporary file matches this pattern too, so finding nothing at all is an error and not a
    // sign that the movie is gone. Nothing is deleted in that case.
    if (!q.ok() || !s.first(pat, 0x61u)) {
      printk("%d: Could not find tmp ref file", __LINE__);
      return -1;
    }
    do {
      const char16_t* n = s.name();
      const int nd = last_of(n, u'.');
      // Passes over the index and information files themselves, whose extensions begin with i. In
      // a do loop, continue still evaluates s.next(), so the search moves on.
      if (nd < 0 || n[nd + 1] == u'i' || n[nd + 1] == u'I') continue;
      Text t(ref, kPath);
      t.put(dir).put(n);
      if (!t.ok()) continue;
      size = s.size();
      found = true;
      break;
    } while (s.next());
  }
  // Success needs a movie with bytes in it, and then both names go back to the caller. If the
  // movie's name does not fit ref_out, the function leaves before anything is deleted.
  if (found) {
    Text ro(ref_out, ref_codes);
    ro.put(ref);
    if (!ro.ok()) return -1;
    if (size != 0) return 0;
    // An empty movie: the object and its temporary file both go.
    dmf_dcf_del_obj(2, ref, 0);
    ff_remove(ref);
  }
  ff_remove(tmp);
  clear(tmp_out);
  clear(ref_out);
  return -1;
}

// Finds a leftover temporary file by one of three routes: a root without numbered directories is
// searched directly, a name equal to the last created object is answered from that name, and
// otherwise the directories are scanned. Word 2 is both input and output, and the searches may
// write DCF_NAME_OUT units to it.
int check_tmp_file(VP_INT arg) {
  if (arg == 0) return -1;
  char16_t* out = reinterpret_cast<char16_t*>(rec(arg)[0]);
  const int size = static_cast<int>(rec(arg)[1]);
  char16_t* ref = reinterpret_cast<char16_t*>(rec(arg)[2]);
  dcf_root_t* r = movie_root();
  if (r == nullptr || out == nullptr || size <= 0 || ref == nullptr) return -1;
  clear(out);
  if (r->dir_digits == 0) return search_cor_files(5, r, nullptr, nullptr, out, size, ref, DCF_NAME_OUT);
  // The file being recorded: its own temporary file.
  dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
  // An empty name gives index 0, which the next test excludes so that it cannot match a
  // last_created that is still 0.
  const std::uint32_t idx = ref[0] != 0 ? dcfu_fn_to_index(ref, r->dir_digits, r->file_digits) : 0;
  if (drv != nullptr && drv->groups != nullptr && idx != 0 && idx == drv->groups[r->group].last_created) {
    if (!with_tail(ref, u".IDX", out, size)) {
      printk("dmf_dcf_check_tmp_file: Invalid Ref_File");
      return -1;
    }
    // This route deletes nothing and leaves ref as it was. It only confirms that the index file
    // exists.
    int is = dcfu_is_dir(out);
    if (is == -1) return 0;  // a file
    clear(out);
    return -1;
  }
  char16_t pat[kPath];
  Text t(pat, kPath);
  t.put(r->path).put(r->sep).put(u'*');
  if (!t.ok()) return -1;
  int res = -1;
  Search s;
  if (!s.ok()) return -1;
  if (!s.first(pat, 0x12u)) {
    printk("(%s:%d)Could not find the Dir\n", "src\\mw\\dmf\\dcf_v2", __LINE__);
    return -1;
  }
  do {
    std::uint32_t d = 0;
    const char16_t* n = s.name();
    // Skips entries without the FAT directory bit and directories whose names the root does not
    // accept.
    if ((s.attr() & 0x10u) == 0 || dcfu_dir_name_ok(r, n, &d) < 0) continue;
    char16_t num[4];
    Text nt(num, 4);
    // Splits the directory name into number and suffix. With three digits, 100ABCDE gives num 100
    // and the suffix ABCDE.
    for (int i = 0; i < r->dir_digits && i < 3; ++i) nt.put(n[i]);
    res = search_cor_files(5, r, num, n + r->dir_digits, out, size, ref, DCF_NAME_OUT);
    // A directory whose leftovers were just deleted also returns -1, so the scan goes on and one
    // call may clean up several directories before it finds a usable pair.
    if (res == 0) break;
  } while (s.next());
  return res;
}

// Segment k of a movie's name: the two units before the file number (or
// before a companion's '_') rewritten.
int split_file(const dcf_root_t* r, const char16_t* name, char16_t* out, int codes, int k) {
  if (out == nullptr || codes <= 0 || name == nullptr) return -1;
  // Segment 0 is the movie's own name, so it is copied without consulting the tables.
  if (k == 0) {
    Text t(out, codes);
    t.put(name);
    if (!t.ok()) {
      clear(out);
      return -1;
    }
    return 0;
  }
  const std::uint32_t idx = dcfu_fn_to_index(name, r->dir_digits, r->file_digits);
  if (dcfu_check_root_index(r, idx) < 0) {
    printk("invalid filename (%d)", 4);
    clear(out);
    return -1;
  }
  int count = 0;
  // While an object is the current one with a running count, that count is used; otherwise the
  // object is looked up. The caller must hold the root's mutex for this.
  if (idx == r->current && r->cur_count > 0) {
    count = r->cur_count;
  } else {
    dcf_obj_info_t info{};
    if (check_dcf_ele_by_fn(r, name, &info) < 0) {
      clear(out);
      return -1;
    }
    count = info.count;
  }
  const int sep = last_sep(name);
  // Only a companion's '_' ends the number: a date-stamped name has its own.
  int end = dcfu_has_custom_sfx(name) ? last_of(name, u'_') : -1;
  // An underscore before the last separator belongs to a directory, so the dot is used instead.
  // The same step handles the -1 of a name without a companion suffix.
  if (end < sep) end = last_of(name, u'.');
  // For \AB000012.MOV with four file digits, sep is 0 and the dot is at 9, so at is 3. Segment 12
  // then gives \AB120012.MOV, and segment 7 would write 07.
  const int at = end - r->file_digits - 2;
  // Requiring at to lie past the separator keeps the two digits out of the directory part.
  if (k < 0 || k >= count || at <= sep) {
    clear(out);
    return -1;
  }
  Text t(out, codes);
  t.put(name);
  if (!t.ok()) {
    clear(out);
    return -1;
  }
  out[at] = static_cast<char16_t>(u'0' + k / 10);
  out[at + 1] = static_cast<char16_t>(u'0' + k % 10);
  return 0;
}

// Words are the root type in the low 16 bits of word 0, then the name, output, segment number and
// output size. The mutex is held across split_file because it reads the current object's count and
// may look up the tables.
int get_split_file(VP_INT arg) {
  if (arg == 0) return -1;
  const VP_INT* a = rec(arg);
  int slot = dcf_act_drive();
  dcf_root_t* r = slot < 0 ? nullptr : dcf_get_root(slot, static_cast<int>(a[0] & 0xffff));
  char16_t* out = reinterpret_cast<char16_t*>(a[2]);
  if (r == nullptr) {
    clear(out);
    return -1;
  }
  dcfu_lock(r->mutex);
  int res = split_file(r, reinterpret_cast<const char16_t*>(a[1]), out, static_cast<int>(a[4]), static_cast<int>(a[3]));
  dcfu_unlock(r->mutex);
  return res;
}

// Returns 0 for a name outside the root or one that is itself a segment, -1 for an error, and
// otherwise the number of segments.
int segment_num(VP_INT arg) {
  if (arg == 0) return -1;
  const VP_INT* a = rec(arg);
  int slot = dcf_act_drive();
  dcf_root_t* r = slot < 0 ? nullptr : dcf_get_root(slot, static_cast<int>(a[0] & 0xffff));
  const char16_t* name = reinterpret_cast<const char16_t*>(a[1]);
  if (r == nullptr || name == nullptr) return -1;
  const int plen = dcf_wcsnlen(r->path, DCF_ROOT_PATH);
  if (mw_wcsnicmp(name, r->path, plen) != 0 || is_segment(r, name)) return 0;
  const std::uint32_t idx = dcfu_fn_to_index(name, r->dir_digits, r->file_digits);
  if (dcfu_check_root_index(r, idx) < 0) {
    printk("dmf_dcf_get_segment_num: invalid filename (1)");
    return -1;
  }
  if (dcfu_has_custom_sfx(name)) {
    const int sep = last_sep(name);
    const int us = last_of(name, u'_');
    if (sep < 0) {
      printk("dmf_dcf_get_segment_num: invalid filename (2)");
      return -1;
    }
    char16_t pat[kPath];
    Text t(pat, kPath);
    for (int i = 0; i <= sep; ++i) t.put(name[i]);
    // Companions are counted on the card. The wildcard replaces everything before the file number,
    // including the segment digits: AB000012_X.MP4 with four digits gives *0012_X.MP4.
    t.put(u'*').put(name + (us - r->file_digits));
    Search s;
    if (!s.ok() || !t.ok()) return -1;
    if (!s.first(pat, 0x61u)) {
      printk("dmf_dcf_get_segment_num: invalid filename (3)");
      return -1;
    }
    // Starts at 1 because first() has already delivered one match.
    int n = 1;
    while (s.next()) ++n;
    return n;
  }
  dcfu_lock(r->mutex);
  int count = -1;
  if (idx == r->current && r->cur_count > 0) {
    count = r->cur_count;
  } else {
    dcf_obj_info_t info{};
    if (check_dcf_ele_by_fn(r, name, &info) == 0) count = info.count;
  }
  dcfu_unlock(r->mutex);
  return count;
}

}  // namespace

// Entry point of the side-file commands; arg is a block of words whose layout depends on the
// command. Both split-file commands share one handler, and an unknown command gives -1.
int dcf_side_cmd(std::uint32_t cmd, VP_INT arg) {
  switch (cmd) {
    case MW_DMF_GET_COR_FILE: return get_cor_file(arg);
    case MW_DMF_CHECK_COR_FILE: return check_cor_file(arg);
    case MW_DMF_GET_TMP_FILE: return get_tmp_file(arg);
    case MW_DMF_CHECK_TMP_FILE: return check_tmp_file(arg);
    case MW_DMF_GET_SPLIT_FILE:
    case MW_DMF_GET_SPLIT_FILE2: return get_split_file(arg);
    case MW_DMF_GET_SEGMENT_NUM: return segment_num(arg);
    case MW_DMF_GET_SEGMENT_NUM2: {
      // The format class knows the segments of a container it wrote.
      if (arg == 0) return -1;
      const int n = mw_format_cmd(kFormatSegmentNum, rec(arg)[1], 0);
      // Any nonzero answer is final, a negative one included. Only 0 falls back to counting
      // through the tables or the card, with the same argument block.
      return n != 0 ? n : segment_num(arg);
    }
    case MW_DMF_SET_VOLUME_LABEL: {
      if (arg == 0 || rec(arg)[1] == 0) return -1;
      char label[STK_LABEL_MAX + 2];
      dcf::narrow(reinterpret_cast<const char16_t*>(rec(arg)[1]), label, static_cast<int>(sizeof label));
      return stk_set_volume_label(label);
    }
    default: return -1;
  }
}
