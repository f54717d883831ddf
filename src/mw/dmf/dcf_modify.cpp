// DCF changes to objects already on the card: protection, deletion of one
// object or of all, and renaming.
#include <array>
#include <cstdint>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/async_op.h"
#include "storage/ff.h"

using dcf::Search;
using dcf::Text;

using dcf::last_of;
using dcf::last_sep;

namespace {

constexpr int kPath = DCF_ROOT_PATH + 48;

using Path = std::array<char16_t, kPath>;

struct Roots {
  dcf_drive_t* drv = nullptr;
  dcf_root_t* type = nullptr;
  dcf_root_t* other = nullptr;  // the all-kinds root, or for the all-kinds root the file's kind
};

bool roots_of(int type, const char16_t* name, Roots& rs) {
  int slot = dcf_act_drive();
  rs.drv = dcf_get_drive(slot);
  if (rs.drv == nullptr || rs.drv->slot < 0) return false;
  rs.type = dcf_get_root(slot, type);
  if (rs.type == nullptr) return false;
  if (type == 3) {
    int kind = name != nullptr ? dcfu_ext_type(name) : -1;
    rs.other = kind >= 0 && kind < 3 ? rs.drv->roots[kind] : nullptr;
  } else {
    rs.other = rs.drv->roots[3];
  }
  return true;
}

// The files of one object found on the card (directory and names): the main
// file, up to 99 segments and side files, however many there are.
struct ObjFiles {
  Path dir{};
  dcf::PoolArray<Path> names;
  dcf::PoolArray<std::uint8_t> attr;
  int count = 0;
};

// Collects the object's files with the search attribute.
int find_obj_files(const dcf_root_t* r, std::uint32_t index, std::uint32_t attr, ObjFiles& out) {
  Path pat{};
  if (dcfu_make_obj_pattern(r, index, pat.data(), kPath, out.dir.data(), kPath) < 0) return -1;
  Search s;
  if (!s.ok()) return -1;
  out.count = 0;
  out.names.clear();
  out.attr.clear();
  for (bool more = s.first(pat.data(), attr); more; more = s.next()) {
    if (s.attr() & 0x10u) continue;
    Path name{};
    Text t(name.data(), kPath);
    t.put(out.dir.data()).put(s.name());
    if (!t.ok()) return -1;  // a name too long to handle: the object is not handled in part
    if (!out.names.push_back(name) || !out.attr.push_back(static_cast<std::uint8_t>(s.attr()))) return -1;
    ++out.count;
  }
  return 0;
}

bool same_kind(const char16_t* a, const char16_t* b) { return dcfu_ext_type(a) == dcfu_ext_type(b); }

void adjust_protection(const Roots& rs, std::uint32_t index, bool locked) {
  for (dcf_root_t* r : {rs.type, rs.other}) {
    if (r == nullptr) continue;
    dcfu_lock(r->mutex);
    dcf_ele_count_adjust(r, index, locked ? 1 : 0);
    dcfu_unlock(r->mutex);
  }
}

void note_last_attr(dcf_root_t* r, std::uint32_t index, std::uint16_t attr) {
  if (r != nullptr && r->last_created == index) r->last_attr = attr;
}

void post_rmdir(const dcf_root_t* r, const char16_t* dir) {
  if (G_dcf->cfg.flags & 0x1000u)
    mw_async_op_cmd(MW_ASYNC_RMDIR, reinterpret_cast<VP_INT>(dir), static_cast<VP_INT>(r->root_type | 0x10000u));
}

// Name of segment `seg` of a movie: the two units before the file number
// rewritten; segment 0 is the main name itself, as creation numbers them.
bool segment_name(const dcf_root_t* r, const char16_t* name, int seg, char16_t* out) {
  Text t(out, kPath);
  t.put(name);
  int dot = -1;
  for (int i = 0; out[i] != 0; ++i)
    if (out[i] == u'.') dot = i;
  const int at = dot - r->file_digits - 2;
  if (!t.ok() || at <= last_sep(out) || seg < 0 || seg > 99) return false;
  // A main name is segment 0 as it stands (a date stamp cannot be rebuilt
  // from the prefix); a segment's goes back to the prefix's two units.
  if (seg == 0 && !dcfu_prefix_tail_digits(r, out)) return true;
  if (seg == 0) {
    const char16_t* p = r->file_prefix;
    int plen = dcf_wcsnlen(p, 32);
    if (plen < 2) return false;
    out[at] = p[plen - 2];
    out[at + 1] = p[plen - 1];
  } else {
    out[at] = static_cast<char16_t>(u'0' + seg / 10);
    out[at + 1] = static_cast<char16_t>(u'0' + seg % 10);
  }
  return true;
}

int seg_number(const dcf_root_t* r, const char16_t* name) {
  int dot = -1;
  for (int i = 0; name[i] != 0; ++i)
    if (name[i] == u'.') dot = i;
  const int at = dot - r->file_digits - 2;
  return at > last_sep(name) ? (name[at] - u'0') * 10 + (name[at + 1] - u'0') : 0;
}

std::uint32_t index_of(const dcf_root_t* r, const char16_t* name) {
  std::uint32_t i = name != nullptr ? dcfu_fn_to_index(name, r->dir_digits, r->file_digits) : 0;
  return dcfu_check_root_index(r, i) < 0 ? 0 : i;
}

void settle(const Roots& rs) {
  dcfu_lock(rs.type->mutex);
  dcf_ele_flush_pending(rs.type, rs.other);
  dcfu_unlock(rs.type->mutex);
}

// Segments from `name` to the last: their bytes leave the tables and the
// files are deleted after the command.
int del_segments(int type, const Roots& rs, const char16_t* name, std::uint32_t index) {
  Path seg{};
  for (int k = seg_number(rs.type, name); k <= 99; ++k) {
    if (!segment_name(rs.type, name, k, seg.data())) return -1;
    ff_stat_t st{};
    if (ff_stat(seg.data(), &st) < 0) break;
    if (st.attr & 0x01u) {
      printk("DCF object(%d) is locked", static_cast<int>(index));
      return -1;
    }
    dcf_del_file_at_real_root(type, seg.data(), index, st.size);
    mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(seg.data()), 0);
  }
  return 0;
}


// Name that `file`, one file of the object `old_name`, takes when the object
// becomes `new_name`: segment digits and whatever follows the number (a
// companion suffix, the extension) are carried over.
bool carried_name(const dcf_root_t* r, const char16_t* old_name, const char16_t* new_name, const char16_t* file,
                  Path& to) {
  const int old_file = last_sep(old_name) + 1, new_file = last_sep(new_name) + 1;
  const int old_base = dcf_wcsnlen(old_name + old_file, kPath), new_base = dcf_wcsnlen(new_name + new_file, kPath);
  int old_dot = -1, new_dot = -1;
  for (int i = old_file; old_name[i] != 0; ++i)
    if (old_name[i] == u'.') old_dot = i;
  for (int i = new_file; new_name[i] != 0; ++i)
    if (new_name[i] == u'.') new_dot = i;
  if (old_dot < 0 || new_dot < 0 || old_base > 64 || new_base > 64) return false;
  const int stem = old_dot - old_file;  // prefix and number of the main name
  const int at = last_sep(file) + 1;
  if (dcf_wcsnlen(file + at, kPath) < stem) return false;
  Text t(to.data(), kPath);
  for (int k = 0; k < new_dot; ++k) t.put(new_name[k]);
  // Segment digits in place of the prefix's last two units.
  if (dcfu_prefix_tail_digits(r, file) && stem >= r->file_digits + 2) {
    const int seg_at = new_dot - new_file - r->file_digits - 2;
    if (seg_at >= 0) {
      to[static_cast<std::size_t>(new_file + seg_at)] = file[at + stem - r->file_digits - 2];
      to[static_cast<std::size_t>(new_file + seg_at + 1)] = file[at + stem - r->file_digits - 1];
    }
  }
  t.put(file + at + stem);
  return t.ok();
}

// A directory that held more than `max_file_num` files had the rest left out
// of the tables; once one goes, the first left out takes its place.
void enter_left_out(const Roots& rs, std::uint32_t gone, const char16_t* dir) {
  const int max = G_dcf->cfg.max_file_num;
  dcf_root_t* counted = rs.drv->roots[3] != nullptr ? rs.drv->roots[3] : rs.type;
  const std::uint32_t d = dcfu_index_dir(gone);
  if (max == 9999 || counted->dir_count == nullptr || d < 100 || d > 999 || counted->dir_count[d - 100] != max - 1)
    return;
  Path pat{};
  if (!Text(pat.data(), kPath).put(dir).put(u"*.*").ok()) return;
  Path found{};
  dcf_obj_info_t info{};
  {
    Search s;
    if (!s.ok()) return;
    int pos = 0;
    for (bool more = s.first(pat.data(), 0x61u); more; more = s.next()) {
      Path name{};
      if ((s.attr() & 0x10u) || !Text(name.data(), kPath).put(dir).put(s.name()).ok()) continue;
      const char16_t* n = name.data();
      if (!dcfu_is_dcf_name(rs.type, n) || dcfu_prefix_tail_digits(rs.type, n) || dcfu_is_thm(n) || dcfu_is_ifo(n) ||
          dcfu_has_custom_sfx(n) || dcfu_ext_type(n) < 0 ||
          dcfu_fn_to_index(n, rs.type->dir_digits, rs.type->file_digits) == gone)
        continue;
      if (++pos == max) {
        found = name;
        info.count = 1;
        info.size = s.size();
        info.readonly = (s.attr() & 0x01u) != 0 ? 1 : 0;
        break;
      }
    }
  }
  // Not in the tables, the object is entered from what the search saw.
  if (found[0] != 0) dcf_enter_obj(dcfu_ext_type(found.data()), found.data(), info);
}

}  // namespace

int dmf_dcf_get_file_mode(int type, const char16_t* name) {
  Roots rs;
  if (!roots_of(type, name, rs)) return -1;
  std::uint32_t index = index_of(rs.type, name);
  if (index == 0) return -1;
  return dcfu_get_obj_mode(rs.type, index);
}

int dmf_dcf_set_file_mode(int type, const char16_t* name, int mode) {
  Roots rs;
  if (!roots_of(type, name, rs)) return -1;
  const std::uint32_t index = index_of(rs.type, name);
  if (index == 0) return -1;
  const std::uint32_t attr = mode == 0 ? 0x20u : static_cast<std::uint32_t>(mode);
  const bool lock = (attr & 0x01u) != 0;
  const int was = dcfu_is_readonly(name);
  if (was < 0) return -1;
  if ((G_dcf->cfg.flags & 0x8000u) == 0 && dcfu_ext_type(name) != 2) {
    if (ff_setattr(name, attr) < 0) return -1;
  } else {
    ObjFiles f;
    if (find_obj_files(rs.type, index, 0x61u, f) < 0) return -1;
    int mine = 0;
    for (int i = 0; i < f.count; ++i) {
      const char16_t* file = f.names[static_cast<std::size_t>(i)].data();
      const bool ro = (f.attr[static_cast<std::size_t>(i)] & 0x01u) != 0;
      if (!same_kind(file, name)) continue;
      ++mine;
      if (ro != lock && ff_setattr(file, attr) < 0) return -1;
    }
    if (mine == 0) return -1;  // the search missed the object: nothing was protected
  }
  // The tables count protected objects: only a change of the main file counts.
  if ((was == 1) != lock) adjust_protection(rs, index, lock);
  note_last_attr(rs.type, index, static_cast<std::uint16_t>(attr));
  note_last_attr(rs.other, index, static_cast<std::uint16_t>(attr));
  return 0;
}

int dmf_dcf_set_all_file_mode(int type, int mode) {
  if (type < 0 || type > 3) {
    printk("dmf_dcf_set_all_file_mode: invalid root_type(%d)", type);
    return -1;
  }
  Roots rs;
  if (!roots_of(type, nullptr, rs)) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = rs.type;
  const bool lock = mode != 0;
  for (std::uint32_t d = 100; d <= 999; ++d) {
    if (G_dcf->dir_names[d - 100] != d) continue;
    Path pat{}, dir{};
    if (dcfu_make_obj_pattern(r, dcfu_make_index(d, 0), pat.data(), kPath, dir.data(), kPath) < 0) return -1;
    Text(pat.data(), kPath).put(dir.data()).put(u"*.*");
    Search s;
    if (!s.ok()) return -1;
    for (bool more = s.first(pat.data(), lock ? 0x60u : 0x41u); more; more = s.next()) {
      if ((s.attr() & 0x10u) != 0 || (type != 3 && dcfu_ext_type(s.name()) != type)) continue;
      if (dcfu_ext_type(s.name()) < 0) continue;
      int res = ff_chmod(s.dta(), 1, lock ? 0x01 : 0x20);
      if (res < 0) {
        printk("dmf_dcf_set_all_file_mode: ff_chmod fail (%d)", res);
        return -1;
      }
    }
  }
  for (dcf_root_t* x : {rs.type, rs.other}) {
    if (x == nullptr) continue;
    dcfu_lock(x->mutex);
    x->protected_count = lock ? x->files : 0;
    for (dcf_fnum_set* s : {x->set_new, x->set_extra, x->set_prev, x->set_cur, x->set_next})
      if (s != nullptr) s->protected_count = lock ? s->files : 0;
    dcfu_unlock(x->mutex);
  }
  return 0;
}

int dmf_dcf_del_file(int type, const char16_t* name) {
  Roots rs;
  if (name == nullptr || !roots_of(type, name, rs)) return -1;
  dcf_wait_refresh(50);
  settle(rs);
  const std::uint32_t index = index_of(rs.type, name);
  if (index == 0) return -1;
  if (dcfu_ext_type(name) == 2 && dcfu_prefix_tail_digits(rs.type, name)) return del_segments(type, rs, name, index);
  dcf_obj_info_t info{};
  if (check_dcf_ele_by_fn(rs.type, name, &info) < 0) {
    printk("DCF object(%d) was not created", static_cast<int>(index));
    return -1;
  }
  if (info.readonly) {
    printk("DCF object(%d) is locked", static_cast<int>(index));
    return -1;
  }
  ObjFiles f;
  // Hidden files too: a clip's sentence file is hidden.
  if (find_obj_files(rs.type, index, 0x63u, f) < 0) return -1;
  int mine = 0;
  for (int i = 0; i < f.count; ++i) mine += same_kind(f.names[static_cast<std::size_t>(i)].data(), name) ? 1 : 0;
  if (mine == 0) {  // the search missed the object: nothing would be deleted
    printk("DCF object(%d) was not created", static_cast<int>(index));
    return -1;
  }
  if (dcf_del_file_at_real_root(type, name, index, info.size) < 0) {
    printk("%d: Fail to dcf_del_file_at_real_root", static_cast<int>(index));
    return -1;
  }
  dcf_ds_forget(index, name);
  // A movie's sentence files go first: the delete's done answer comes with
  // the movie's own last file.
  if (dcfu_ext_type(name) == 2)
    for (int i = 0; i < f.count; ++i)
      if (dcfu_is_track(f.names[static_cast<std::size_t>(i)].data()))
        mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(f.names[static_cast<std::size_t>(i)].data()), 1);
  const char16_t* other_main = nullptr;
  for (int i = 0; i < f.count; ++i) {
    const char16_t* file = f.names[static_cast<std::size_t>(i)].data();
    if (!same_kind(file, name)) {
      if (other_main == nullptr && dcfu_is_dcf_name(rs.type, file)) other_main = file;
      continue;
    }
    --mine;
    mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(file), mine == 0 ? 0 : 1);
  }
  if (other_main != nullptr) dcf_add_obj(dcfu_ext_type(other_main), other_main);
  enter_left_out(rs, index, f.dir.data());
  post_rmdir(rs.type, f.dir.data());
  return 0;
}

int dmf_dcf_del_all_object(int type, std::uint32_t filter) {
  Roots rs;
  if (!roots_of(type, nullptr, rs)) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = rs.type;
  static constexpr const char16_t* kExt[] = {u"*.JPG", u"*.AAC", u"*.MP3", u"*.WAV", u"*.PCM", u"*.MP4",
                                             u"*.AVI", u"*.TS",  u"*.MOV", u"*.THM"};
  // Photos take the first, sound the next four, movies the next four and
  // their thumbnails; the all-kinds root every one.
  const int from = type == 0 ? 0 : type == 1 ? 1 : type == 2 ? 5 : 0;
  const int to = type == 0 ? 1 : type == 1 ? 5 : 10;
  auto clean = [&](const char16_t* dir) {
    bool ok = true;
    for (int e = from; e < to; ++e) {
      std::uint32_t n = 0;
      if (ff_cleandir(dir, kExt[e], filter, &n) < 0) ok = false;
    }
    return ok;
  };
  bool ok = true;
  if (r->dir_digits == 0) {
    ok = clean(r->path);
  } else {
    Path pat{};
    Text t(pat.data(), kPath);
    t.put(r->path).put(r->sep).put(u"*");
    Search s;
    if (!s.ok()) return -1;
    // Directory names first: cleaning while searching the same directory
    // is not safe.
    std::array<std::uint32_t, DCF_DIRS> nums{};
    int count = 0;
    for (bool more = t.ok() && s.first(pat.data(), 0x12u); more; more = s.next()) {
      std::uint32_t d = 0;
      if ((s.attr() & 0x10u) && dcfu_dir_name_ok(r, s.name(), &d) == 0 && d >= 100 && d <= 999 && count < DCF_DIRS)
        nums[static_cast<std::size_t>(count++)] = d;
    }
    for (int i = 0; i < count; ++i) {
      Path dir{}, unused{};
      if (dcfu_make_obj_pattern(r, dcfu_make_index(nums[static_cast<std::size_t>(i)], 0), unused.data(), kPath,
                                dir.data(), kPath) < 0)
        continue;
      ok = clean(dir.data()) && ok;
      post_rmdir(r, dir.data());
    }
  }
  if (!ok) return -1;
  for (dcf_root_t* x : {rs.type, type == 3 ? nullptr : rs.other}) {
    if (x == nullptr) continue;
    dcfu_lock(x->mutex);
    if (G_dcf->cfg.flags & 0x80u) rs.drv->flags |= 1u;
    dcfu_reset_root(x, (G_dcf->cfg.flags & 0x80u) ? 1 : 0);
    dcfu_unlock(x->mutex);
  }
  return 0;
}

// Each file of the object gets its own new name: the new object's number
// with the file's segment digits and companion suffix carried over.
int dmf_dcf_modify_filename(int type, const char16_t* old_name, const char16_t* new_name) {
  Roots rs;
  if (old_name == nullptr || new_name == nullptr || !roots_of(type, old_name, rs)) return -1;
  const std::uint32_t index = index_of(rs.type, old_name);
  if (index == 0) return -1;
  const bool object_wide = dcfu_ext_type(old_name) == 2 || (G_dcf->cfg.flags & 0x8000u) != 0;
  dcf_obj_info_t info{};
  check_dcf_ele_by_fn(rs.type, old_name, &info);
  ObjFiles f;
  if (object_wide) {
    if (find_obj_files(rs.type, index, 0x60u, f) < 0) return -1;
  } else if (dcfu_is_readonly(old_name) == 0) {
    if (!f.names.push_back(Path{}) || !f.attr.push_back(0)) return -1;
    Text(f.names[0].data(), kPath).put(old_name);
    f.count = 1;
  }
  int renamed = 0;
  for (int i = 0; i < f.count; ++i) {
    const char16_t* file = f.names[static_cast<std::size_t>(i)].data();
    if (!same_kind(file, old_name)) continue;
    Path to{};
    if (!carried_name(rs.type, old_name, new_name, file, to)) return -1;
    if (ff_rename(file, to.data()) < 0) {
      printk("ff_rename fail");
      continue;
    }
    ++renamed;
  }
  // The object now answers to its new number.
  const std::uint32_t to_index = index_of(rs.type, new_name);
  if (renamed > 0 && to_index != 0 && to_index != index) {
    if (dcf_ds_enabled()) {
      ff_stat_t st{};
      dcf_ds_forget(index, nullptr);
      if (ff_stat(new_name, &st) >= 0) ds_insert_file(rs.drv, to_index, st.kit.mdate);
    }
    dcf_del_file_at_real_root(type, old_name, index, info.size);
    dcf_enter_obj(type, new_name, info);
  }
  note_last_attr(rs.type, index, renamed > 0 ? 3 : 0);
  note_last_attr(rs.other, index, renamed > 0 ? 3 : 0);
  return renamed > 0 ? 0 : -1;
}

namespace {

// The name with its extension (from the last '.') replaced.
bool with_ext(const char16_t* name, const char16_t* ext, Path& out) {
  const int dot = last_of(name, u'.');
  if (dot < 0) return false;
  Text t(out.data(), kPath);
  for (int i = 0; i < dot; ++i) t.put(name[i]);
  t.put(ext);
  return t.ok();
}

// Drive slot whose letter starts the path; -1 when no DCF drive holds it.
int slot_of_path(const char16_t* path) {
  if (path == nullptr || path[0] == 0 || path[1] != u':') return -1;
  const char16_t l = path[0] >= u'a' && path[0] <= u'z' ? static_cast<char16_t>(path[0] - 0x20) : path[0];
  for (int i = 0; i < DCF_DRIVES; ++i)
    if (G_dcf->drives[i].slot >= 0 && G_dcf->drives[i].drive[0] == l) return i;
  return -1;
}

// Copy or move: every file of the source object is handed to the
// asynchronous operation manager under the destination's number; the tables
// take the object at once.
int copy_or_move(int type, const char16_t* src, const char16_t* dst, bool move) {
  Roots rs;
  if (src == nullptr || dst == nullptr || !roots_of(type, src, rs)) return -1;
  dcf_wait_refresh(50);
  const std::uint32_t index = index_of(rs.type, src);
  if (index == 0 || !dcfu_is_dcf_name(rs.type, src)) {
    printk("invalid filename (%d)", 1);
    return -1;
  }
  std::uint64_t size = 0;
  ff_stat_t st{};
  if (dcfu_get_obj_size(rs.type, index, &size) < 0 || ff_stat(src, &st) < 0) return -1;
  const int dslot = slot_of_path(dst);
  dcf_drive_t* ddrv = dcf_get_drive(dslot);
  if (ddrv == nullptr || (ddrv->roots[type] == nullptr && ddrv->roots[3] == nullptr)) return -1;
  dcf_root_t* droot = ddrv->roots[type] != nullptr ? ddrv->roots[type] : ddrv->roots[3];
  const std::uint32_t dindex = index_of(droot, dst);
  if (dindex == 0 || !dcfu_is_dcf_name(droot, dst) || dcfu_ext_type(dst) != dcfu_ext_type(src)) {
    printk("invalid filename (%d)", 2);
    return -1;
  }
  // The object onto itself: nothing to do (cleaning first would lose it).
  if (dslot == rs.drv->slot && dindex == index) return move ? 0 : -1;
  // What the destination number already holds: a protected object or a
  // file of the source's kind (another clip) stays, a copy never
  // overwrites, a move cleans the rest (left-over side files) first.
  ObjFiles there;
  if (find_obj_files(droot, dindex, 0x63u, there) < 0) return -1;
  for (int i = 0; i < there.count; ++i)
    if (!move || (there.attr[static_cast<std::size_t>(i)] & 0x01u) ||
        same_kind(there.names[static_cast<std::size_t>(i)].data(), src)) {
      printk("DCF object(%d) is locked", static_cast<int>(dindex));
      return -1;
    }
  // The object's files with its hidden sentence file, which moves last: a
  // cut between the moves leaves the clip whole at its new name.
  ObjFiles f;
  if (find_obj_files(rs.type, index, 0x63u, f) < 0 || f.count == 0) return -1;
  dcf::PoolArray<Path> to;
  if (!to.resize(static_cast<std::size_t>(f.count))) return -1;
  for (int i = 0; i < f.count; ++i)
    if (!carried_name(rs.type, src, dst, f.names[static_cast<std::size_t>(i)].data(), to[static_cast<std::size_t>(i)]))
      return -1;
  if (there.count > 0) {
    Path pat{}, dir{};
    if (dcfu_make_obj_pattern(droot, dindex, pat.data(), kPath, dir.data(), kPath) < 0) return -1;
    std::uint32_t n = 0;
    ff_cleandir(dir.data(), pat.data() + dcf_wcsnlen(dir.data(), kPath), 0x2007fu, &n);
    if (dslot == rs.drv->slot) dcf_del_file_at_real_root(type, dst, dindex, 0);
  }
  // Tables: the root of the type and its companion on the destination drive.
  const int dst_types[2] = {type, type == 3 ? dcfu_ext_type(src) : 3};
  for (int t : dst_types) {
    if (t < 0 || t > 3 || ddrv->roots[t] == nullptr || rs.drv->roots[t] == nullptr) continue;
    if (copy_dcf_ele_to(t, rs.drv->slot, dslot, index, dindex) < 0) return -1;
  }
  // Date order: the copy keeps the source's date; a move takes the entry along.
  if (dcf_ds_enabled()) {
    if (dslot == rs.drv->slot) ds_insert_file(rs.drv, dindex, st.kit.mdate);
    if (move) dcf_ds_forget(index, src);
  }
  if (move) dcf_del_file_at_real_root(type, src, index, size);
  // A sentence file whose clip is on the move loses its archive bit until
  // it follows: a cut between the two moves leaves it marked, and the next
  // scan takes it to its clip rather than as the route of a deleted one.
  if (move)
    for (int i = 0; i < f.count; ++i) {
      const std::uint32_t a = f.attr[static_cast<std::size_t>(i)];
      const char16_t* file = f.names[static_cast<std::size_t>(i)].data();
      if (dcfu_is_track(file) != 0 && (a & DCF_ATTR_ARCHIVE) != 0) ff_setattr(file, a & ~std::uint32_t{DCF_ATTR_ARCHIVE});
    }
  for (bool tracks : {false, true})
    for (int i = 0; i < f.count; ++i)
      if ((dcfu_is_track(f.names[static_cast<std::size_t>(i)].data()) != 0) == tracks)
        mw_async_op_cmd(move ? MW_ASYNC_MOVE : MW_ASYNC_COPY,
                        reinterpret_cast<VP_INT>(f.names[static_cast<std::size_t>(i)].data()),
                        reinterpret_cast<VP_INT>(to[static_cast<std::size_t>(i)].data()));
  return 0;
}

}  // namespace

int dmf_dcf_copy_file(int type, const char16_t* src, const char16_t* dst) { return copy_or_move(type, src, dst, false); }

int dmf_dcf_mov_file(int type, const char16_t* src, const char16_t* dst) { return copy_or_move(type, src, dst, true); }

// The second movie becomes further segments of the first: its files are
// renamed to continue the first's segment numbers.
int dmf_dcf_merge_file(int type, const char16_t* first, const char16_t* second) {
  Roots rs;
  if (first == nullptr || second == nullptr || !roots_of(type, first, rs)) return -1;
  dcf_wait_refresh(50);
  settle(rs);
  const std::uint32_t a = index_of(rs.type, first), b = index_of(rs.type, second);
  dcf_obj_info_t ia{}, ib{};
  if (a == 0 || b == 0 || a == b || !dcfu_is_dcf_name(rs.type, first) || !dcfu_is_dcf_name(rs.type, second) ||
      check_dcf_ele_by_fn(rs.type, first, &ia) < 0 || check_dcf_ele_by_fn(rs.type, second, &ib) < 0 ||
      dcfu_ext_type(first) != 2 || dcfu_ext_type(second) != 2) {
    printk("invalid filename (%d)", 1);
    return -1;
  }
  if (ib.readonly) {
    printk("DCF object(%d) is locked", static_cast<int>(b));
    return -1;
  }
  // Every new name is checked before anything is renamed.
  // The second's main file and segments 1.. follow the first's last
  // segment (the first holds segments 0 to have - 1).
  const int have = ia.count, more = ib.count;
  if (have + more > 100) return -1;
  std::array<Path, 100> from{}, to{};
  for (int k = 0; k < more; ++k) {
    if (!segment_name(rs.type, second, k, from[static_cast<std::size_t>(k)].data()) ||
        !segment_name(rs.type, first, have + k, to[static_cast<std::size_t>(k)].data()) ||
        dcfu_exists(to[static_cast<std::size_t>(k)].data()) != 0)
      return -1;
  }
  // The renames first: one that fails puts the others back and leaves the
  // tables alone.
  for (int k = 0; k < more; ++k)
    if (ff_rename(from[static_cast<std::size_t>(k)].data(), to[static_cast<std::size_t>(k)].data()) < 0) {
      printk("ff_rename fail");
      for (int j = k - 1; j >= 0; --j)
        ff_rename(to[static_cast<std::size_t>(j)].data(), from[static_cast<std::size_t>(j)].data());
      return -1;
    }
  dcf_ds_forget(b, nullptr);
  dcf_del_file_at_real_root(type, second, b, ib.size);
  Path thm{};
  if (with_ext(second, u".THM", thm)) ff_remove(thm.data());
  // The bytes now belong to the first object.
  for (dcf_root_t* r : {rs.type, rs.other}) {
    if (r == nullptr) continue;
    dcfu_lock(r->mutex);
    r->size += ib.size;
    for (dcf_fnum_set* s : {r->set_new, r->set_extra, r->set_prev, r->set_cur, r->set_next})
      if (s != nullptr && s->dir == static_cast<std::int32_t>(dcfu_index_dir(a))) s->size += ib.size;
    dcfu_unlock(r->mutex);
  }
  if (rs.type->last_created == a) rs.type->seg_count = static_cast<std::uint8_t>(have + more);
  return 0;
}

// A directory leaves the tables: what it still holds is deleted (protected
// objects stay, and so does the directory); once it is gone from the card
// its number is free again.
int dmf_dcf_del_dir(int type, const char16_t* dir) {
  Roots rs;
  if (dir == nullptr || !roots_of(type, nullptr, rs)) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = rs.type;
  // Only a numbered directory right under the root.
  const int root_len = dcf_wcsnlen(r->path, DCF_ROOT_PATH);
  std::uint32_t d = dcfu_dirnum_of_path(r, dir), named = 0;
  Path leaf{};  // the directory's own name, a trailing separator dropped
  if (dcf_wcsnlen(dir, kPath) > root_len) Text(leaf.data(), kPath).put(dir + root_len + 1);
  const int leaf_len = dcf_wcsnlen(leaf.data(), kPath);
  if (leaf_len > 0 && (leaf[static_cast<std::size_t>(leaf_len - 1)] == u'\\' || leaf[static_cast<std::size_t>(leaf_len - 1)] == u'/'))
    leaf[static_cast<std::size_t>(leaf_len - 1)] = 0;
  if (leaf[0] == 0 || last_sep(leaf.data()) >= 0 || dcfu_dir_name_ok(r, leaf.data(), &named) != 0 || named != d) d = 0;
  if (d < 100 || d > 999) {
    printk("invalid filename (%d)", 1);
    return -1;
  }
  Path clean{};
  if (!Text(clean.data(), kPath).put(r->path).put(r->sep).put(leaf.data()).ok()) return -1;
  const int on_card = dcfu_is_dir(clean.data());
  if (on_card < 0) return -1;
  if (on_card == 1) {
    Path pat{};
    Text t(pat.data(), kPath);
    t.put(clean.data()).put(r->sep).put(u"*.*");
    if (!t.ok()) return -1;
    // Names first: deleting while searching the same directory is not safe.
    dcf::PoolArray<Path> mains;
    {
      Search s;
      if (!s.ok()) return -1;
      for (bool more = s.first(pat.data(), 0x61u); more; more = s.next()) {
        Path full{};
        Text n(full.data(), kPath);
        n.put(clean.data()).put(r->sep).put(s.name());
        if (n.ok() && (s.attr() & 0x10u) == 0 && dcfu_is_dcf_name(r, full.data()) &&
            !dcfu_prefix_tail_digits(r, full.data()) && (type == 3 || dcfu_ext_type(full.data()) == type))
          if (!mains.push_back(full)) return -1;  // nothing deleted yet
      }
    }
    bool kept = false;
    for (const Path& m : mains)
      if (dcfu_is_readonly(m.data()) == 1 || dmf_dcf_del_file(dcfu_ext_type(m.data()), m.data()) < 0) kept = true;
    if (!kept)
      mw_async_op_cmd(MW_ASYNC_RMDIR, reinterpret_cast<VP_INT>(clean.data()), static_cast<VP_INT>(r->root_type | 0x10000u));
    return kept ? -1 : 0;
  }
  // Gone from the card: the number leaves the directory tables.
  if (rs.drv->groups != nullptr && r->group < DCF_GROUPS) {
    dcf_group_t& g = rs.drv->groups[r->group];
    dcfu_lock(r->mutex);
    const bool had = dbm_has(&g, static_cast<int>(d)) != 0;
    dbm_clr(&g, static_cast<int>(d));
    dcfu_unlock(r->mutex);
    for (std::uint8_t t : g.types) {
      if (t == 0xff || t >= DCF_ROOT_TYPES || rs.drv->roots[t] == nullptr || !had) continue;
      dcf_root_t* x = rs.drv->roots[t];
      dcfu_lock(x->mutex);
      if (x->dirs > 0) --x->dirs;
      dcfu_unlock(x->mutex);
    }
  }
  G_dcf->dir_names[d - 100] = 0;
  return 0;
}
