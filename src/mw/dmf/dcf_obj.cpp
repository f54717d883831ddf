// The DCF object: drive records, roots and settings, the implementation
// tables (registered twice) and the frame shared by every DCF command.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "dcf.h"
#include "mw/async_op.h"
#include "dcf_text.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"

// Keeps the DCF state in one pool object behind G_dcf, creates drives and roots in it and answers
// commands on them. dmf_dcf_init has to run first: it allocates the object and starts the refresh
// task, and a second registration reuses both. dmf_dcf_create then gives a drive letter a slot and
// fills one root or four from the caller's configuration. After that dmf_dcf_cmd hands a command
// to serve, which unpacks the argument record and calls the worker, and the outcome is kept in bit
// 0 of status. Root fields are guarded by a mutex per root, and the busy flag marks a running
// scan.
dcf_obj_t* G_dcf = nullptr;
std::int32_t dmf_dcf_id = 0xff;
std::int32_t dmf_dcf_id2 = 0xff;

using dcf::take;

namespace {

constexpr std::uint32_t kGetActiveSlot = 0xb0000084u;
// Room for 156 code units, terminator included: the root path that dmf_dcf_create builds.
constexpr std::uint32_t kRootCfgBytes = 312;
constexpr std::uint32_t kPathBytes = 400;
// 1000 names of 9 code units, 2 bytes each. The directory number times 9 is the offset of its
// name, so number 999 takes the last 18 bytes.
constexpr std::uint32_t kDirNameBytes = 18000;

// Allocates zeroed bytes from pool 1; the message names the size.

template <typename T>
T* take_array(int n, const char* msg) {
  void* p = take(static_cast<std::uint32_t>(sizeof(T) * static_cast<std::size_t>(n)), msg);
  return p ? static_cast<T*>(p) : nullptr;
}

constexpr const char* kMplMsg = "Fail to get mpl, size %x";

// Each buffer is taken only while its pointer is null, so the second registration, or a new try
// after a failed one, keeps what is already there. The active drive, the settings and the custom
// suffix go back to their defaults on every call that gets that far.
int alloc_object() {
  if (G_dcf == nullptr) {
    G_dcf = take_array<dcf_obj_t>(1, kMplMsg);
    if (G_dcf == nullptr) return -1;
  }
  dcf_obj_t& o = *G_dcf;
  if (o.type_map == nullptr) {
    if ((o.type_map = take_array<std::int32_t>(DCF_ROOTS, kMplMsg)) == nullptr) return -1;
    // Zero is a valid root type, so the zeroed memory would not tell an unused entry from type 0.
    std::fill_n(o.type_map, DCF_ROOTS, -1);
  }
  if (o.drives == nullptr) {
    if ((o.drives = take_array<dcf_drive_t>(DCF_DRIVES, kMplMsg)) == nullptr) return -1;
    // A negative slot marks a drive record as unused; for_used_roots and dcf_get_root rely on it,
    // and zero would claim slot 0.
    for (int i = 0; i < DCF_DRIVES; ++i) o.drives[i].slot = -1;
  }
  if (o.roots == nullptr && (o.roots = take_array<dcf_root_t>(DCF_ROOTS, kMplMsg)) == nullptr) return -1;
  o.act_drive = 0;
  o.cfg = dcf_config_t{DCF_FLAGS_DEFAULT, 999, 900, 999, 100, 0, 7};
  // Six units: the five letters and the terminator.
  std::copy_n(u"SMALL", 6, o.custom_sfx);
  if (o.path1 == nullptr && (o.path1 = static_cast<char16_t*>(take(kPathBytes, kMplMsg))) == nullptr) return -1;
  if (o.path2 == nullptr && (o.path2 = static_cast<char16_t*>(take(kPathBytes, kMplMsg))) == nullptr) return -1;
  if (o.dir_names == nullptr &&
      (o.dir_names = static_cast<std::uint16_t*>(take(kDirNameBytes, kMplMsg))) == nullptr)
    return -1;
  // The refresh task runs on this memory, so it has to exist before start_refresh_task.
  if (o.task_stack == nullptr && (o.task_stack = take(DCF_TASK_STACK, kMplMsg)) == nullptr) return -1;
  if (o.request == nullptr && (o.request = take(DCF_REQ_BYTES, kMplMsg)) == nullptr) return -1;
  return 0;
}

// The task id is stored last and doubles as the "already running" mark, which lets both
// registrations share one task.
int start_refresh_task() {
  dcf_obj_t& o = *G_dcf;
  if (o.task != 0) return 0;
  int mtx = dcfu_mutex_create();
  if (mtx <= 0) return -1;
  o.mutex = static_cast<std::uint16_t>(mtx);
  int q = cre_mqueue(DCF_QUEUE_DEPTH);
  if (q <= 0) return -1;
  o.queue = static_cast<std::uint16_t>(q);
  // TA_ACT makes the task ready as soon as it is created, so the mutex and queue ids have to be in
  // the object before this point.
  T_CTSK ct{TA_HLNG | TA_ACT, 0, dcf_refresh_root_thread, DCF_TASK_PRIORITY, DCF_TASK_STACK, o.task_stack};
  ER_ID id = acre_tsk(&ct);
  if (id <= 0) return -1;
  o.task = static_cast<std::uint16_t>(id);
  task_set_name(id, "DCF_Refresh_tsk");
  return 0;
}

// cap counts the terminator and has to be at least 1: a cap of 9 copies up to 8 units. A longer
// source is cut, and a null source gives an empty string.
void wcopy(char16_t* dst, const char16_t* src, int cap) {
  int i = 0;
  for (; src != nullptr && src[i] != 0 && i < cap - 1; ++i) dst[i] = src[i];
  dst[i] = 0;
}

bool wempty(const char16_t* s) { return s == nullptr || s[0] == 0; }

// Naming fields of one root, under its mutex.
int root_init(dcf_root_t& r, const dcf_root_cfg_t& c) {
  dcfu_lock(r.mutex);
  int result = 0;
  int len = dcf_wcsnlen(c.root_path, DCF_PATH_MAX);
  // The separator is read from the end of the configured path before that path is changed below.
  char16_t sep = len > 0 ? c.root_path[len - 1] : 0;
  wcopy(r.path, c.root_path, DCF_ROOT_PATH);
  r.dir_digits = static_cast<std::uint8_t>(c.dir_digits);
  r.file_digits = static_cast<std::uint8_t>(c.file_digits);
  r.root_type = static_cast<std::uint8_t>(c.root_type);
  r.impl = static_cast<std::uint8_t>(c.impl);
  // Numbering starts at the first directory with the full count of digits: 3 digits give directory
  // 100, file 0. Without directory digits there is no such start.
  r.last_created = c.dir_digits == 0 ? DCF_NO_INDEX_YET : dcfu_make_index(dcfu_pow10(c.dir_digits - 1), 0);
  // With 3 directory and 4 file digits the highest index is directory 999, file 9999.
  r.max_index = dcfu_make_index(dcfu_pow10(c.dir_digits) - 1, dcfu_pow10(c.file_digits) - 1);
  // The tables are taken once per root; creating the same root again keeps them and its lowest
  // index.
  if (r.set_new == nullptr) {
    if (dcfu_alloc_root_tables(&r) < 0 || dcfu_alloc_root_bitmaps(&r) < 0) result = -1;
    // One above the highest index, so that the first object entered is lower and replaces it.
    r.lowest = r.max_index + 1;
  }
  // Either branch leaves the path without a final separator: "C:\" with "DCIM" becomes "C:\DCIM",
  // and "C:\PHOTO\" without a DCIM name becomes "C:\PHOTO". Code that builds paths adds r.sep
  // itself.
  if (!wempty(c.dcim)) {
    int plen = dcf_wcsnlen(r.path, DCF_ROOT_PATH);
    wcopy(r.path + plen, c.dcim, DCF_ROOT_PATH - plen);
  } else if (len > 0) {
    r.path[len - 1] = 0;
  }
  if (sep != u'/' && sep != u'\\') {
    printk("The root should end with '/' or '\\\\' ");
    result = -1;
  } else {
    r.sep = sep;
    wcopy(r.dir_suffix, c.dir_prefix, 9);
    wcopy(r.file_prefix, c.file_prefix, 33);
    wcopy(r.alt_prefix, c.alt_prefix, 33);
  }
  dcfu_unlock(r.mutex);
  return result;
}

// Looks through the whole table for the letter before taking a free entry, so a known letter gets
// its old slot back and is not entered twice. Letter 0 marks a free entry; -1 means that the table
// is full.
int find_slot(char16_t letter) {
  dcf_obj_t& o = *G_dcf;
  for (int i = 0; i < DCF_DRIVES; ++i)
    if (o.letters[i] == letter) return i;
  for (int i = 0; i < DCF_DRIVES; ++i)
    if (o.letters[i] == 0) {
      o.letters[i] = letter;
      return i;
    }
  return -1;
}

// Directory numbers run from 100 to 999, as the tables indexed by them expect, and file numbers
// end at 9999. The first value out of range is named in the message.
bool config_ok(const dcf_config_t& c) {
  if (c.max_file_num > 9999) {
    printk("invalid max_file_num");
    return false;
  }
  if (c.max_dir_num > 999) {
    printk("invalid max_dir_num");
    return false;
  }
  if (c.min_dir_num < 100) {
    printk("invalid min_dir_num");
    return false;
  }
  if (c.file_pfix_mode >= 8) {
    printk("invalid file_pfix_mode");
    return false;
  }
  return true;
}

// Every root mutex of every used drive, in drive and root-type order.
template <typename F>
void for_used_roots(F f) {
  for (int d = 0; d < DCF_DRIVES; ++d) {
    dcf_drive_t& drv = G_dcf->drives[d];
    // An unused record has no roots to lock.
    if (drv.slot < 0) continue;
    for (dcf_root_t* r : drv.roots)
      if (r != nullptr && r->mutex > 0) f(*r);
  }
}

int set_config(const dcf_config_t* c) {
  if (G_dcf == nullptr || c == nullptr) return -1;
  if (!config_ok(*c)) return -1;
  // The settings change while every used root is locked, so a task holding any of these mutexes
  // sees one set of values until it lets go. The fixed order of for_used_roots keeps two callers
  // from waiting on each other.
  for_used_roots([](dcf_root_t& r) { dcfu_lock(r.mutex); });
  G_dcf->cfg = *c;
  // Flag 0x1000 excludes 0x2000: when both are given, 0x2000 is dropped.
  if (c->flags & 0x1000u) G_dcf->cfg.flags &= ~0x2000u;
  for_used_roots([](dcf_root_t& r) { dcfu_unlock(r.mutex); });
  return 0;
}

int get_config(dcf_config_t* c) {
  if (G_dcf == nullptr || c == nullptr) return -1;
  *c = G_dcf->cfg;
  return 0;
}

// A command argument is the address of an array of VP_INT words; numbers and addresses take one
// word each.
const VP_INT* rec(VP_INT arg) { return reinterpret_cast<const VP_INT*>(arg); }

// The root of the record's root type on the active drive (low 16 bits of
// the first word; players keep a list index above them).
dcf_root_t* root_of(VP_INT arg) {
  if (arg == 0) return nullptr;
  int slot = dcf_act_drive();
  // No usable card: the callers turn the null root into -1.
  if (slot < 0) return nullptr;
  return dcf_get_root(slot, static_cast<int>(rec(arg)[0] & 0xffff));
}

int name_format(VP_INT arg) {
  // The wait comes before the lock, because the scan needs the root mutex too and could not finish
  // while it is held here.
  dcf_wait_refresh(50);
  dcf_root_t* r = root_of(arg);
  if (r == nullptr) return -1;
  const VP_INT* a = rec(arg);
  // Words 1 to 3 are the addresses for the results; a zero address skips that value.
  auto put = [](VP_INT p, int v) {
    if (p != 0) *reinterpret_cast<std::int32_t*>(p) = v;
  };
  dcfu_lock(r->mutex);
  put(a[1], r->file_digits);
  put(a[2], r->dir_digits);
  put(a[3], dcf_wcsnlen(r->file_prefix, 32));
  dcfu_unlock(r->mutex);
  return 0;
}

int fn_to_index(VP_INT arg) {
  dcf_wait_refresh(50);
  dcf_root_t* r = root_of(arg);
  if (r == nullptr) return -1;
  return static_cast<int>(
      dcfu_fn_to_index(reinterpret_cast<const char16_t*>(rec(arg)[1]), r->dir_digits, r->file_digits));
}

// Relies on dmf_dcf_cmd for a non-null G_dcf. In most records word 0 holds the root type in its
// low 16 bits and the words after it hold name addresses or numbers.
int serve(std::uint32_t cmd, VP_INT arg) {
  switch (cmd) {
    case MW_DMF_SET_CONFIG: {
      int r = set_config(reinterpret_cast<const dcf_config_t*>(arg));
      dcf_drive_t* drv = dcf_get_drive(G_dcf->act_drive);
      // New limits take effect through a new scan of the active drive.
      if (r == 0 && drv != nullptr && drv->slot >= 0 && drv->groups != nullptr) dcf_activate_drive(drv->drive, 1);
      // The caller gets the result of set_config; that of the new scan is not passed on.
      return r;
    }
    case MW_DMF_CREATE_FILE: {
      if (arg == 0) return -1;
      const VP_INT* a = rec(arg);
      return dmf_dcf_create_file(static_cast<int>(a[0] & 0xffff), reinterpret_cast<const char16_t*>(a[1]),
                                 reinterpret_cast<char16_t*>(a[2]), static_cast<int>(a[3]), static_cast<int>(a[4]));
    }
    case MW_DMF_ADD_OBJ:
      if (arg == 0) return -1;
      dcf_wait_refresh(50);
      return dcf_add_obj(static_cast<int>(rec(arg)[0] & 0xffff), reinterpret_cast<const char16_t*>(rec(arg)[1]));
    case MW_DMF_DEL_OBJ:
      if (arg == 0) return -1;
      dcf_wait_refresh(50);
      return dmf_dcf_del_obj(static_cast<int>(rec(arg)[0] & 0xffff), reinterpret_cast<const char16_t*>(rec(arg)[1]),
                             static_cast<int>(rec(arg)[2]));
    case MW_DMF_DEL_FILE:
      if (arg == 0) return -1;
      return dmf_dcf_del_file(static_cast<int>(rec(arg)[0] & 0xffff), reinterpret_cast<const char16_t*>(rec(arg)[1]));
    case MW_DMF_DEL_ALL_OBJECT:
      if (arg == 0) return -1;
      return dmf_dcf_del_all_object(static_cast<int>(rec(arg)[0] & 0xffff), static_cast<std::uint32_t>(rec(arg)[1]));
    case MW_DMF_DEL_ALL_FILES:
      if (arg == 0) return -1;
      // Deletion is handed to the async operation module. Word 2 picks the kind: zero for
      // MW_ASYNC_DELETE_FILES, anything else for MW_ASYNC_DELETE_ALL.
      return mw_async_op_cmd(rec(arg)[2] == 0 ? MW_ASYNC_DELETE_FILES : MW_ASYNC_DELETE_ALL, rec(arg)[0] & 0xffff,
                             rec(arg)[1]);
    case MW_DMF_SET_FILE_MODE:
      if (arg == 0) return -1;
      return dmf_dcf_set_file_mode(static_cast<int>(rec(arg)[0] & 0xffff),
                                   reinterpret_cast<const char16_t*>(rec(arg)[1]), static_cast<int>(rec(arg)[2]));
    case MW_DMF_GET_FILE_MODE: {
      if (arg == 0) return -1;
      const int mode = dmf_dcf_get_file_mode(static_cast<int>(rec(arg)[0] & 0xffff),
                                             reinterpret_cast<const char16_t*>(rec(arg)[1]));
      // The AMP wrappers read the mode from their out word.
      if (mode >= 0 && rec(arg)[2] != 0) *reinterpret_cast<VP_INT*>(rec(arg)[2]) = mode;
      return mode;
    }
    case MW_DMF_SET_ALL_FILE_MODE:
      if (arg == 0) return -1;
      return dmf_dcf_set_all_file_mode(static_cast<int>(rec(arg)[0] & 0xffff), static_cast<int>(rec(arg)[1]));
    case MW_DMF_MODIFY_FILENAME:
      if (arg == 0) return -1;
      return dmf_dcf_modify_filename(static_cast<int>(rec(arg)[0] & 0xffff),
                                     reinterpret_cast<const char16_t*>(rec(arg)[1]),
                                     reinterpret_cast<const char16_t*>(rec(arg)[2]));
    // These three take the same record, a root type and two names, and differ only in the worker
    // called.
    case MW_DMF_COPY_FILE:
    case MW_DMF_MOV_FILE:
    case MW_DMF_MERGE_FILE: {
      if (arg == 0) return -1;
      const int type = static_cast<int>(rec(arg)[0] & 0xffff);
      const auto* a = reinterpret_cast<const char16_t*>(rec(arg)[1]);
      const auto* b = reinterpret_cast<const char16_t*>(rec(arg)[2]);
      return cmd == MW_DMF_COPY_FILE  ? dmf_dcf_copy_file(type, a, b)
             : cmd == MW_DMF_MOV_FILE ? dmf_dcf_mov_file(type, a, b)
                                      : dmf_dcf_merge_file(type, a, b);
    }
    case MW_DMF_DEL_DIR:
      if (arg == 0) return -1;
      return dmf_dcf_del_dir(static_cast<int>(rec(arg)[0] & 0xffff), reinterpret_cast<const char16_t*>(rec(arg)[1]));
    case MW_DMF_SET_CUR_ID:
      if (arg == 0) return -1;
      return dcf_set_cur_id(static_cast<int>(rec(arg)[0] & 0xffff), static_cast<std::uint32_t>(rec(arg)[1]));
    case MW_DMF_GET_CUR_ID: return dcf_get_cur_id(dcf_value_type(arg));
    // Here the argument is the drive string itself, not a record. The second parameter is 1 when a
    // new scan is wanted, as for MW_DMF_REFRESH below.
    case MW_DMF_SET_ACTIVE_DRIVE: return dcf_activate_drive(reinterpret_cast<const char16_t*>(arg), 0);
    case MW_DMF_REFRESH: return dcf_activate_drive(reinterpret_cast<const char16_t*>(arg), 1);
    case MW_DMF_GET_CONFIG: return get_config(reinterpret_cast<dcf_config_t*>(arg));
    case MW_DMF_GET_STATUS: return static_cast<int>(G_dcf->status);
    case MW_DMF_GET_NAME_FORMAT: return name_format(arg);
    case MW_DMF_FN_TO_INDEX: return fn_to_index(arg);
    case MW_DMF_INDEX_TO_FN:
      if (arg == 0) return -1;
      dcf_wait_refresh(50);
      return dcfu_index_to_fn(static_cast<std::uint32_t>(rec(arg)[0]), reinterpret_cast<char16_t*>(rec(arg)[1]),
                              DCF_NAME_OUT, static_cast<int>(rec(arg)[2]));
    case 0xbc000084u:  // MW_DMF_SET_NAME_OPTION
      if (arg == 0) return -1;
      dcfu_set_name_kind(static_cast<std::uint32_t>(rec(arg)[1]));
      return 0;
    // The two date ranges go to dcf_ds_cmd; any other command without a case above is left to
    // dcf_nav_cmd, whose result decides whether it counts as failed.
    default:
      if ((cmd >= MW_DMF_SET_DATE_SORT_MODE && cmd <= MW_DMF_DS_GET_FILE_POS) ||
          (cmd >= MW_DMF_DEL_DATE_DIR && cmd <= MW_DMF_DEL_DATE_SEG))
        return dcf_ds_cmd(cmd, arg);
      return dcf_nav_cmd(cmd, arg);
  }
}

int dcf_create_slot(const dmf_instance_cfg* req) { return dmf_dcf_create(req); }
int dcf_reserved0(void) { return 0; }
int dcf_reserved(VP_INT, VP_INT) { return 0; }

}  // namespace

const mw_dmf_ops dmf_dcf_ops{dmf_dcf_init, dcf_create_slot, dcf_reserved0, dcf_reserved, dcf_reserved, dmf_dcf_cmd};
const mw_dmf_ops dmf_dcf_ops2{dmf_dcf_init, dcf_create_slot, dcf_reserved0, dcf_reserved, dcf_reserved,
                              dmf_dcf_cmd};

// From here on dmf_dcf_cmd answers -1 until dmf_dcf_init has built a new object.
void dmf_dcf_reset(void) {
  G_dcf = nullptr;  // pool memory goes with the run
  dmf_dcf_id = dmf_dcf_id2 = 0xff;
  dcfu_set_name_kind(0);
}

int dmf_dcf_init(std::int32_t* id) {
  // Two tables, two id words: the word tells which registration this is.
  if (id == &dmf_dcf_id) {
    *id = DMF_STYPE_DCF;
  } else if (id == &dmf_dcf_id2) {
    *id = DMF_STYPE_DCF2;
  } else {
    return -1;
  }
  if (alloc_object() < 0) return -1;
  if (start_refresh_task() < 0) return -1;
  // Bit 3 stays set until dmf_dcf_create has made its roots and clears it.
  G_dcf->status |= 0x8u;
  return 0;
}

int dmf_dcf_create(const dmf_instance_cfg_t* req) {
  if (G_dcf == nullptr || req == nullptr) return -1;
  dcf_obj_t& o = *G_dcf;
  // Lower-case letters become capitals, 'c' (0x63) giving 'C' (0x43), so both spellings find the
  // same slot.
  char16_t letter = static_cast<char16_t>(req->letter > 0x60 ? req->letter - 0x20 : req->letter);
  int slot = find_slot(letter);
  if (slot < 0) return -1;
  o.act_drive = slot;

  // What the configuration gives, by implementation.
  const char16_t *root_name = nullptr, *dcim = nullptr, *suffix = nullptr, *prefix = nullptr, *alt = u"XXX";
  int dd = 0, fd = 0;
  if (req->cfg == nullptr) return -1;
  // This implementation has fixed digits, 3 for the directory and 4 for the file, and needs both a
  // directory suffix and a file prefix.
  if (req->impl == DMF_STYPE_DCF) {
    const auto* c = static_cast<const dcf_cfg0_t*>(req->cfg);
    if (wempty(c->dir_suffix) || wempty(c->file_prefix)) return -1;
    root_name = c->root_name;
    dcim = wempty(c->dcim) ? u"DCIM" : c->dcim;
    suffix = c->dir_suffix;
    prefix = c->file_prefix;
    dd = 3;
    fd = 4;
  } else if (req->impl == DMF_STYPE_DCF2) {
    const auto* c = static_cast<const dcf_cfg2_t*>(req->cfg);
    if (wempty(c->root_name) || wempty(c->file_prefix)) return -1;
    // The other implementation chooses its digits. Zero directory digits mean that files lie
    // straight in the root, but a file number needs at least one digit.
    if (c->dir_digits < 0 || c->dir_digits > 3 || c->file_digits < 1 || c->file_digits > 5) return -1;
    root_name = c->root_name;
    suffix = c->dir_suffix ? c->dir_suffix : u"";
    prefix = c->file_prefix;
    if (!wempty(c->alt_prefix)) alt = c->alt_prefix;
    dd = c->dir_digits;
    fd = c->file_digits;
  } else {
    return -1;
  }
  // 0 to 2 ask for that one root, 3 for all four types.
  if (req->vrtype < 0 || req->vrtype > 3) {
    printk("dmf_dcf_create:Wrong DCF root_type(%d)\n", static_cast<int>(req->vrtype));
    return -1;
  }

  dcf_drive_t& drv = o.drives[slot];
  drv.slot = slot;
  drv.impl = req->impl;
  drv.drive[0] = letter;
  drv.drive[1] = u':';
  drv.drive[2] = 0;

  // vrtype 3 runs through types 0, 1, 2 and 3; vrtype 1 runs through type 1 alone.
  int first = req->vrtype == 3 ? 0 : req->vrtype;
  int last_made = -1;
  for (int type = first; type <= req->vrtype; ++type) {
    // One buffer serves all roots of the drive, since root_init copies the path out of it.
    if (drv.root_path_buf == nullptr) {
      drv.root_path_buf = static_cast<char16_t*>(take(kRootCfgBytes, "dmf_dcf_create: Fail to get mpl, size %x"));
      if (drv.root_path_buf == nullptr) return -1;
    }
    // Root path: "X:\" and the root name with its separator; a name too
    // long for the buffer is cut here and refused by the check below.
    constexpr int kCap = static_cast<int>(kRootCfgBytes / sizeof(char16_t));
    char16_t* p = drv.root_path_buf;
    int n = 0;
    p[n++] = letter;
    p[n++] = u':';
    p[n++] = u'\\';
    if (!wempty(root_name)) {
      // Stops at 154 units of the 156, which leaves room for the separator and the terminator.
      for (int i = 0; root_name[i] != 0 && n < kCap - 2; ++i) p[n++] = root_name[i];
      p[n++] = u'\\';
    }
    p[n] = 0;
    dcf_root_cfg_t cfg{req->impl, dd, fd, type, p, suffix, prefix, alt, dcim};
    if (dcfu_check_root_cfg(&cfg) < 0) return -1;
    // Roots lie in one table, DCF_ROOT_TYPES entries per drive slot: type 2 on slot 1 is number
    // DCF_ROOT_TYPES + 2.
    int number = slot * DCF_ROOT_TYPES + type;
    if (number >= DCF_ROOTS) return -1;
    dcf_root_t& r = o.roots[number];
    r.last_created = DCF_NO_INDEX_YET;
    // Needed before root_init, which locks it. A root that is created again keeps its mutex.
    if (r.mutex <= 0) {
      int m = dcfu_mutex_create();
      if (m <= 0) return -1;
      r.mutex = static_cast<std::int16_t>(m);
    }
    if (root_init(r, cfg) < 0) return -1;
    // Entered after root_init has succeeded, because dcf_get_root hands out any non-null pointer
    // here.
    drv.roots[type] = &r;
    // When all four are made together, the map gets an entry for type 3 alone.
    if (req->vrtype != 3 || type == 3) o.type_map[number] = type;
    ++o.root_count;
    last_made = number;
  }
  o.status &= ~0x8u;
  // The number of the last root made, which is that of type 3 when all four were asked for.
  return last_made;
}

int dmf_dcf_cmd(std::uint32_t cmd, VP_INT arg) {
  if (G_dcf == nullptr) return -1;
  // Commands outside this range fail without reaching serve.
  int r = cmd >= 0xbc000010u && cmd <= 0xbc000091u ? serve(cmd, arg) : -1;
  // Bit 0 tells whether the last command failed. MW_DMF_GET_STATUS reads the word before this
  // update, so it reports the command before it.
  if (r < 0)
    G_dcf->status |= 1u;
  else
    G_dcf->status &= ~1u;
  return r;
}

// Also returns records of unused drives, so callers have to test slot themselves.
dcf_drive_t* dcf_get_drive(int slot) {
  if (G_dcf == nullptr || slot < 0 || slot >= DCF_DRIVES) return nullptr;
  return &G_dcf->drives[slot];
}

dcf_root_t* dcf_get_root(int slot, int root_type) {
  if (G_dcf == nullptr || root_type < 0 || root_type >= DCF_ROOT_TYPES) return nullptr;
  dcf_drive_t* d = dcf_get_drive(slot);
  if (d == nullptr || d->slot < 0 || d->roots[root_type] == nullptr) {
    printk("This DCF root_type(%d) is not supported in \t\t\tthe active drive", root_type);
    return nullptr;
  }
  return d->roots[root_type];
}

// 1 for the listed partition types; 0 for others, for a negative slot and when the status cannot
// be read.
int dcf_fat_medium(int slot) {
  scardmgr_status_t st{};
  if (slot < 0 || scardmgr_get_status(slot, &st) < 0) return 0;
  switch (st.part_type) {
    case 1: case 4: case 5: case 6: case 11: case 12: case 14: case 15: return 1;
    default: return 0;
  }
}

int dcf_act_drive(void) {
  if (G_dcf == nullptr) return -1;
  int slot = AMP_system_cmd(kGetActiveSlot, 0, 0);
  // The system's slot serves only to check the card; the value returned is the drive chosen by
  // dmf_dcf_create or a later activation.
  return dcf_fat_medium(slot) ? G_dcf->act_drive : -1;
}

// ms is the pause between two looks at the flag, not a limit on the wait. A caller that holds a
// root mutex needs dcf_wait_refresh_for instead.
void dcf_wait_refresh(int ms) {
  while (G_dcf != nullptr && G_dcf->busy != 0) dly_tsk(ms);
}

void dcf_wait_refresh_for(const dcf_root_t* r, int ms) {
  ID self = 0;
  T_RMTX st{};
  // Asks the kernel who owns the mutex, since the caller may or may not have locked it and only
  // the owner can unlock it.
  const bool held = r != nullptr && r->mutex > 0 && get_tid(&self) == E_OK && ref_mtx(r->mutex, &st) == E_OK &&
                    st.htskid == self;
  if (!held) {
    dcf_wait_refresh(ms);
    return;
  }
  // The scan takes this mutex: let it go while waiting.
  while (G_dcf != nullptr && G_dcf->busy != 0) {
    unl_mtx(r->mutex);
    dly_tsk(ms);
    // The caller owns the mutex again on return, but the scan may have changed the root meanwhile,
    // so values read earlier have to be read anew.
    loc_mtx(r->mutex);
  }
}

// The limit is 128 MiB.
int dcf_mem_large(void) { return memmap.total >= 0x8000000u ? 1 : 0; }

