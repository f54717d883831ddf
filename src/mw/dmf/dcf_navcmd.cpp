// DCF navigation commands: stepping through a root's objects with the
// all-kinds root and the kind's root in step, counts, sizes and directory
// navigation over the root group's bitmap.
#include <cstdint>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/dmf.h"

namespace {

// Runs the navigation commands: dcf_nav_cmd picks a handler, which finds the active drive's root
// for the requested type, locks it and calls the element or directory functions. Many commands
// pass a record of VP_INT words, with the type in word 0 and a name or output pointer in word 1;
// file_amount, dir_amount and update_fsize decode a plain value instead. Objects are listed both
// in root 3 and in the root of their kind, so choosing a file or settling sizes reaches both, and
// a step in root 3 moves the kind's root too. Directory commands share one current directory per
// group.
const VP_INT* rec(VP_INT arg) { return reinterpret_cast<const VP_INT*>(arg); }
// The type sits in the low 16 bits, so 0x10003 reads as 3.
int type_of(VP_INT word) { return static_cast<int>(word & 0xffff); }

dcf_root_t* root_for(int type) {
  int slot = dcf_act_drive();
  return slot < 0 ? nullptr : dcf_get_root(slot, type);
}

void clear(char16_t* out) {
  if (out != nullptr) out[0] = 0;
}

// 0 stands for no valid index, here also for a null name. Digit counts come from the root, so a
// name has to be parsed with the root it will be used on.
std::uint32_t index_of(const dcf_root_t* r, const char16_t* name) {
  return name == nullptr ? 0 : dcfu_fn_to_index(name, r->dir_digits, r->file_digits);
}

void copy_cur(dcf_root_t* to, const dcf_root_t* from) {
  to->current = from->current;
  to->cur_count = from->cur_count;
  to->cur_flags = from->cur_flags;
  to->cur_readonly = from->cur_readonly;
  to->cur_size = from->cur_size;
}

// Makes the all-kinds root's current object current in the root of its kind.
int follow_kind(const dcf_root_t* all, const char16_t* name) {
  // A null name or an unlisted extension gives -1 here and so fails the call.
  int kind = dcfu_ext_type(name);
  dcf_root_t* k = kind >= 0 && kind < 3 ? root_for(kind) : nullptr;
  if (k == nullptr) return -1;
  MwMutexLock l(k->mutex);
  if (dcf_ele_set_cur(k, all->current) < 0) return -1;
  // Must come after dcf_ele_set_cur, which zeroes the cached details for a new index. Copying them
  // saves reading the same object twice.
  copy_cur(k, all);
  return 0;
}

// Word 1 is the name buffer of DCF_NAME_OUT units and word 3 the wanted flags of the EX command.
// Returns info.count, or -1 with the name emptied. For type 3 the buffer is required, because
// follow_kind finds the kind from the name in it.
int step(std::uint32_t cmd, VP_INT arg) {
  if (arg == 0) return -1;
  const VP_INT* a = rec(arg);
  const int type = type_of(a[0]);
  char16_t* out = reinterpret_cast<char16_t*>(a[1]);
  clear(out);
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type);
  if (r == nullptr) return -1;
  dcf_obj_info_t info{};
  int got = -1;
  {
    MwMutexLock l(r->mutex);
    switch (cmd) {
      case MW_DMF_GET_CUR_FILE: got = dcf_ele_reload_cur(r, &info); break;
      case MW_DMF_GET_NEXT_FILE: got = dcf_ele_next(r, &info); break;
      case MW_DMF_GET_PREV_FILE: got = dcf_ele_prev(r, &info); break;
      case MW_DMF_GET_FIRST_FILE: got = dcf_ele_first(r, &info); break;
      case MW_DMF_GET_LAST_FILE:
        // highest is 0 once the last object has been deleted, so it is checked before use.
        // dcf_ele_set_cur may clear the cached details, and the reload fills them again.
        if (r->files > 0 && r->highest != 0 && r->highest <= r->max_index && dcf_ele_set_cur(r, r->highest) == 0)
          got = dcf_ele_reload_cur(r, &info);
        break;
      case MW_DMF_GET_NEXT_FILE_EX:
        got = dcf_ele_next_filtered(r, &info, static_cast<std::uint16_t>(a[3]));
        break;
      default: break;
    }
    // The main file's name; an object that is gone from the card fails.
    if (got > 0 && dcfu_get_obj_info(r, &info, r->current, out, DCF_NAME_OUT) < 0) got = -1;
  }
  // The block above has released the mutex of r before follow_kind locks the kind's root.
  if (got > 0 && type == 3 && follow_kind(r, out) < 0) got = -1;
  if (got <= 0) {
    clear(out);
    return -1;
  }
  return info.count;
}

int set_cur_file(VP_INT arg) {
  if (arg == 0) return -1;
  const int type = type_of(rec(arg)[0]);
  const char16_t* name = reinterpret_cast<const char16_t*>(rec(arg)[1]);
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type);
  if (r == nullptr) return -1;
  const std::uint32_t index = index_of(r, name);
  if (index == 0) {
    printk("dmf_dcf_set_cur_file: invalid filename (1)");
    return -1;
  }
  {
    MwMutexLock l(r->mutex);
    if (dcf_ele_set_cur(r, index) < 0) return -1;
  }
  // Called outside the block, so the mutex of r is free before the other root is locked. Its
  // result is ignored: the command succeeds once the requested root has moved.
  dcf_set_cur_file_at_real_root(type, name);
  return 0;
}

int is_end(std::uint32_t cmd, VP_INT arg) {
  if (arg == 0) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type_of(rec(arg)[0]));
  if (r == nullptr) return -1;
  MwMutexLock l(r->mutex);
  // An empty root has no first or last file, so the answer is 0 and not an error.
  if (r->lowest == r->max_index + 1) return 0;
  const std::uint32_t index = index_of(r, reinterpret_cast<const char16_t*>(rec(arg)[1]));
  if (index == 0) return -1;
  return index == (cmd == MW_DMF_IS_FIRST_FILE ? r->lowest : r->highest) ? 1 : 0;
}

int file_size(VP_INT arg) {
  if (arg == 0) return -1;
  const VP_INT* a = rec(arg);
  dcf_root_t* r = root_for(type_of(a[0]));
  const char16_t* name = reinterpret_cast<const char16_t*>(a[1]);
  auto* size = reinterpret_cast<std::uint32_t*>(a[2]);
  if (r == nullptr || name == nullptr || size == nullptr) return -1;
  MwMutexLock l(r->mutex);
  const std::uint32_t index = index_of(r, name);
  // The cached size belongs to the main file of the current object. Another file of that object
  // may share the index but not the size, hence the name test; cur_count 0 means the details have
  // not been read.
  if (index != 0 && index == r->current && r->cur_count > 0 && dcfu_is_dcf_name(r, name)) {
    *size = r->cur_size;
    return 0;
  }
  dcf_obj_info_t info{};
  if (check_dcf_ele_by_fn(r, name, &info) < 0) return -1;
  *size = static_cast<std::uint32_t>(info.size);
  return 0;
}

int file_pos(VP_INT arg) {
  if (arg == 0) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type_of(rec(arg)[0]));
  if (r == nullptr) return -1;
  const std::uint32_t index = index_of(r, reinterpret_cast<const char16_t*>(rec(arg)[1]));
  if (index == 0) {
    printk("invalid filename (%d)", 2);
    return -1;
  }
  MwMutexLock l(r->mutex);
  return dcf_ele_pos(r, index);
}

int file_amount(VP_INT arg) {
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(dcf_value_type(arg));
  if (r == nullptr || r->dir_count == nullptr) return -1;
  MwMutexLock l(r->mutex);
  int n = 0;
  for (int d = 0; d < DCF_DIRS; ++d) n += r->dir_count[d];
  // Stores the sum as well, which brings r->files back in line with the directory counts.
  r->files = n;
  return n;
}

int dir_file_amount(VP_INT arg) {
  if (arg == 0) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type_of(rec(arg)[0]));
  // Directories count from 0 here, so 5 means directory 105, unlike the numbers kept in cur_dir.
  const int d = static_cast<int>(rec(arg)[1]);
  if (r == nullptr || r->dir_count == nullptr || d < 0 || d >= DCF_DIRS) return -1;
  MwMutexLock l(r->mutex);
  printk("%d file_amount: %d", d, r->dir_count[d]);
  return r->dir_count[d];
}

// The active drive's all-kinds root; nullptr when it has none.
dcf_root_t* all_kinds_root() {
  dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
  return drv != nullptr ? drv->roots[3] : nullptr;
}

// Settles the sizes pending on a kind's root into it and into the
// all-kinds root, which lists the same objects. The all-kinds root is
// locked first, as in every update of both.
int settle(dcf_root_t* kind, dcf_root_t* all) {
  // Nothing waits on the all-kinds root itself, and returning here avoids locking one mutex twice.
  if (kind == nullptr || kind == all) return 0;
  // Locked by hand because this root may be absent. The inner block frees the kind's mutex first,
  // so the two are released in reverse order.
  if (all != nullptr) dcfu_lock(all->mutex);
  int res;
  {
    MwMutexLock l(kind->mutex);
    res = dcf_ele_flush_pending(kind, all);
  }
  if (all != nullptr) dcfu_unlock(all->mutex);
  return res;
}

int total_size(VP_INT arg) {
  if (arg == 0) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type_of(rec(arg)[0]));
  auto* out = reinterpret_cast<std::uint64_t*>(rec(arg)[1]);
  if (r == nullptr || out == nullptr) return -1;
  // New objects wait on their kind's root: the all-kinds total settles
  // every kind's, a kind's total its own, each into both roots, so that
  // every total counts each object once whichever is asked first.
  dcf_root_t* all = all_kinds_root();
  // r is not null, so equality shows that the all-kinds root exists, and with it the drive used
  // below.
  if (r == all) {
    dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
    for (int kind = 0; kind < 3; ++kind) settle(drv->roots[kind], all);
  } else {
    settle(r, all);
  }
  // settle has released its locks by now, so r can be locked to read the total.
  MwMutexLock l(r->mutex);
  *out = r->size;
  return 0;
}

// The answer, 1 when the root has a protected object and 0 otherwise, goes through word 1; the
// return value reports success alone.
int total_mode(VP_INT arg) {
  if (arg == 0) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type_of(rec(arg)[0]));
  auto* out = reinterpret_cast<std::int32_t*>(rec(arg)[1]);
  if (r == nullptr || out == nullptr) return -1;
  MwMutexLock l(r->mutex);
  *out = r->protected_count > 0 ? 1 : 0;
  return 0;
}

int update_fsize(VP_INT arg) {
  dcf_wait_refresh(50);
  const int type = dcf_value_type(arg);
  // Type 3 is refused because sizes wait on the roots of the single kinds; settle carries them
  // into the all-kinds root.
  if (type < 0 || type > 2) {
    printk("dmf_dcf_upadte_fsize: Invalid root_type(%d)", type);
    return -1;
  }
  dcf_root_t* r = root_for(type);
  if (r == nullptr) return -1;
  return settle(r, all_kinds_root());
}

dcf_group_t* group_of(const dcf_root_t* r) {
  dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
  return drv != nullptr && drv->groups != nullptr && r->group < DCF_GROUPS ? &drv->groups[r->group] : nullptr;
}

// The group's current directory; until one is chosen, the last one present.
int cur_dir(const dcf_group_t* g) { return dbm_has(g, g->cur_dir) ? g->cur_dir : dbm_last_used(g); }

// Moves or reads the group's current directory and returns how many files this root has in it. The
// bitmap belongs to the whole group, so the count can be 0 for a directory that holds another
// root's objects.
int dir_step(std::uint32_t cmd, VP_INT arg) {
  if (arg == 0) return -1;
  char16_t* out = reinterpret_cast<char16_t*>(rec(arg)[1]);
  clear(out);
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type_of(rec(arg)[0]));
  if (r == nullptr || r->dir_count == nullptr) return -1;
  dcf_group_t* g = group_of(r);
  if (g == nullptr) return -1;
  MwMutexLock l(r->mutex);
  int d = -1;
  switch (cmd) {
    case MW_DMF_GET_FIRST_DIR: d = dbm_first_used(g); break;
    case MW_DMF_GET_LAST_DIR: d = dbm_last_used(g); break;
    case MW_DMF_GET_NEXT_DIR: d = dbm_next_used(g, cur_dir(g)); break;
    case MW_DMF_GET_PREV_DIR: d = dbm_prev_used(g, cur_dir(g)); break;
    // MW_DMF_GET_CUR_DIR ends up here.
    default: d = cur_dir(g); break;
  }
  // Refuses a search without a result before cur_dir changes, and keeps d - 100 within 0 to 899
  // for the count below.
  if (d < 100 || d > 999) return -1;
  g->cur_dir = d;
  if (out != nullptr) {
    char16_t name[9];
    // File number 0 is enough, since just the directory part is used. An empty name means the
    // table has no entry, and the root's suffix takes its place.
    dcfu_dir_name_copy(dcfu_make_index(static_cast<std::uint32_t>(d), 0), name, 9);
    dcf::Text t(out, DCF_NAME_OUT);
    t.put(r->path).put(r->sep).num(static_cast<std::uint32_t>(d), r->dir_digits).put(name[0] ? name : r->dir_suffix, 8);
    if (!t.ok()) {
      clear(out);
      return -1;
    }
  }
  return r->dir_count[d - 100];
}

int set_cur_dir(VP_INT arg) {
  if (arg == 0) return -1;
  const char16_t* path = reinterpret_cast<const char16_t*>(rec(arg)[1]);
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(type_of(rec(arg)[0]));
  if (r == nullptr || path == nullptr) return -1;
  dcf_group_t* g = group_of(r);
  if (g == nullptr) return -1;
  int start = 0;
  // Finds the last component. A separator at the very end starts nothing, so X:\ROOT\100ABCDE
  // gives 100ABCDE with or without a trailing backslash.
  for (int i = 0; path[i] != 0 && i < 400; ++i)
    if ((path[i] == u'\\' || path[i] == u'/') && path[i + 1] != 0) start = i + 1;
  char16_t last[16];
  dcf::Text t(last, 16);
  for (int i = start; path[i] != 0 && path[i] != u'\\' && path[i] != u'/'; ++i) t.put(path[i]);
  std::uint32_t d = 0;
  // A component too long for last fails through t.ok(). dcfu_dir_name_ok accepts any well-formed
  // suffix, so the number decides.
  if (!t.ok() || dcfu_dir_name_ok(r, last, &d) < 0) return -1;
  MwMutexLock l(r->mutex);
  // A well-formed name is not enough: the directory must be present in the group's bitmap before
  // it can become current.
  if (!dbm_has(g, static_cast<int>(d))) return -1;
  g->cur_dir = static_cast<std::int32_t>(d);
  return 0;
}

int dir_amount(VP_INT arg) {
  dcf_wait_refresh(50);
  dcf_root_t* r = root_for(dcf_value_type(arg));
  dcf_group_t* g = r != nullptr ? group_of(r) : nullptr;
  if (g == nullptr) return -1;
  MwMutexLock l(r->mutex);
  return dbm_count(g);
}

}  // namespace

// Carries a choice of file to the other root that lists it: from a kind's root to root 3, or from
// root 3 to the root for the name's extension. Having no such root is not an error and returns 0.
int dcf_set_cur_file_at_real_root(int type, const char16_t* name) {
  dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
  if (drv == nullptr || drv->slot < 0) return -1;
  dcf_root_t* other = nullptr;
  if (type >= 0 && type <= 2) {
    other = drv->roots[3];
    if (other == nullptr) return 0;
  } else if (type == 3) {
    int kind = dcfu_root_type_of_name(name);
    if (kind < 0) return 0;
    other = drv->roots[kind];
    if (other == nullptr) return 0;
  } else {
    printk("invalid root_type in dcf_set_cur_file_at_real_root");
    return -1;
  }
  // The name is parsed again with the digit counts of the other root, so the caller's index is not
  // reused.
  const std::uint32_t index = index_of(other, name);
  if (index == 0) {
    printk("invalid filename (%d)", 3);
    return -1;
  }
  MwMutexLock l(other->mutex);
  return dcf_ele_set_cur(other, index) < 0 ? -1 : 0;
}

// Commands not listed here go on to dcf_side_cmd with arg unchanged.
int dcf_nav_cmd(std::uint32_t cmd, VP_INT arg) {
  switch (cmd) {
    case MW_DMF_SET_CUR_FILE: return set_cur_file(arg);
    case MW_DMF_GET_CUR_FILE:
    case MW_DMF_GET_NEXT_FILE:
    case MW_DMF_GET_PREV_FILE:
    case MW_DMF_GET_FIRST_FILE:
    case MW_DMF_GET_LAST_FILE:
    case MW_DMF_GET_NEXT_FILE_EX: return step(cmd, arg);
    case MW_DMF_IS_FIRST_FILE:
    case MW_DMF_IS_LAST_FILE: return is_end(cmd, arg);
    case MW_DMF_GET_FILE_SIZE: return file_size(arg);
    case MW_DMF_GET_FILE_POS: return file_pos(arg);
    case MW_DMF_GET_FILE_AMOUNT: return file_amount(arg);
    case MW_DMF_GET_DIR_FILE_AMOUNT: return dir_file_amount(arg);
    case MW_DMF_GET_TOTAL_FSIZE: return total_size(arg);
    case MW_DMF_GET_TOTAL_FMODE: return total_mode(arg);
    case MW_DMF_UPDATE_FSIZE: return update_fsize(arg);
    case MW_DMF_GET_FIRST_DIR:
    case MW_DMF_GET_NEXT_DIR:
    case MW_DMF_GET_PREV_DIR:
    case MW_DMF_GET_LAST_DIR:
    case MW_DMF_GET_CUR_DIR: return dir_step(cmd, arg);
    case MW_DMF_SET_CUR_DIR: return set_cur_dir(arg);
    case MW_DMF_GET_DIR_AMOUNT: return dir_amount(arg);
    default: return dcf_side_cmd(cmd, arg);
  }
}
