// The ff_ file API: handle table, per-drive current directories, per-task
// path modes, and the dispatch of every call to the FAT kit or the ROM file
// system.
#include "storage/ff.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "ff_switch.h"
#include "kernel/kit.h"
#include "rom_backend.h"
#include "stg_util.h"
#include "storage/fat_format.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"
#include "sys/memmap.h"
#include "sys/printk.h"

// Cleared by ff_api_init, so a cancel request left from an earlier run cannot carry over. It is
// volatile because its value may change outside the code that polls it.
volatile std::uint8_t ff_copy_cancel = 0;

namespace {

// One entry per drive, indexed 0 for a. The two directory arrays are independent: ff_set_cwd
// writes the one that matches the calling task's path mode and leaves the other as it was.
struct DriveRec {
  UW flags;                 // bit 0: the current drive
  INT kind;
  char cwd[FF_CWD_LEN];     // 8-bit current directory
  UH wcwd[FF_CWD_LEN];      // UTF-16 current directory
};

// All mutable state of the API except ff_copy_cancel. Keeping it in one struct lets ff_api_init
// reset everything with a single assignment, so new state belongs here too.
struct Api {
  std::array<DriveRec, FF_DRIVES> drives;
  // A slot is free exactly when its kind is 0. Callers hold pointers into this array, so slots
  // must never move.
  std::array<ff_file_t, FF_MAX_FILES> files;
  // Indexed by task id. Ids outside the array are refused by the setters and read back as mode 0.
  std::array<UB, FF_TASK_MODES> modes;
  UB new_task_mode;  // what a task gets when it is created: the last "all" value
  // Guards the search and claim of a slot in files; 0 when the mutex could not be created.
  ID files_mtx;
  // One value for all drives, whichever letter it was set through. The value 128 is acted on here,
  // in close_handle, and is handed to the kit as 0.
  int drive_setting;
  int last_src;
  int last_code;
};

// Value-initialised, so every handle is free and every task is in mode 0 even before ff_api_init
// runs. The task creation hook may already read it by then.
Api g{};

constexpr UW kCurrent = 0x1u;

// A task created on a reused id starts with the mode every task was given,
// not with what the id's earlier task switched to. Runs inside the kernel's
// task creation: no kernel calls here.
void new_task_mode(ID tskid) {
  // The range check is needed because the kernel may hand out ids beyond the mode table.
  if (tskid >= 0 && tskid < FF_TASK_MODES) g.modes[static_cast<std::size_t>(tskid)] = g.new_task_mode;
}
// The initialiser registers the hook during static initialisation, so tasks created later start
// with the common mode. The variable exists only to make that call happen.
[[maybe_unused]] const bool g_new_tasks_reset = kit_at_task_create(new_task_mode) == 0;

// ------------------------------------------------------------------ strings in either width

bool wide() { return ff_get_task_mode() == FF_MODE_UTF16; }

// Length in units of C, not in bytes: for UH strings multiply by sizeof(UH) before a memcpy.
template <class C>
std::size_t len_of(const C* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The path's width is not stored with it; it follows from the mode of the calling task. A path
// must therefore be built and used under the same mode.
std::size_t path_len(const void* p) {
  return wide() ? len_of(static_cast<const UH*>(p)) : len_of(static_cast<const char*>(p));
}

// The null test comes first because path_len dereferences its argument.
bool empty_path(const void* p) { return p == nullptr || path_len(p) == 0; }

int lower_letter(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Maps a or A to 0 and z or Z to 25, anything else to -1. The result is not checked against
// FF_DRIVES, so code that indexes the drive table must do that itself.
int drive_of_letter(int letter) {
  int l = lower_letter(letter);
  return (l >= 'a' && l <= 'z') ? l - 'a' : -1;
}

// Falls back to drive 0 when no entry has the flag, as happens for a moment inside
// ff_set_cur_drive between clearing the old flag and setting the new one.
int cur_drive() {
  for (int i = 0; i < FF_DRIVES; ++i)
    if (g.drives[static_cast<std::size_t>(i)].flags & kCurrent) return i;
  return 0;
}

// Entry ids: who may run with the handle-table lock.
class TableLock {
 public:
  // Holds the mutex for the object's lifetime, so the object must be a named local: an unnamed
  // temporary would release it at the end of its own statement.
  TableLock() : guard_(g.files_mtx) {}

 private:
  stg::MutexGuard guard_;
};

// ------------------------------------------------------------------ dispatch helpers

struct Route {
  int letter;
  int drive;
  int kind;
};

// 0, or -2 / -1 for an unusable path. Kind is the drive's kind (negative
// kinds count as "other").
int route(const void* path, Route& r) {
  if (empty_path(path)) return FF_ERR_PARAM;
  r.letter = ff_resolve_drive(path);
  if (r.letter == 0) return FF_ERR_FS;
  r.drive = drive_of_letter(r.letter);
  r.kind = ff_get_drive_type(r.letter);
  return 0;
}

// A UTF-16 path converted for the ROM file system (8-bit paths pass as
// they are); false when it does not fit.
class RomPath {
 public:
  explicit RomPath(const void* p) {
    if (!p) {
      ok_ = false;
      return;
    }
    if (wide()) {
      // A negative result marks the path as unusable; callers turn that into an error instead of
      // passing on a cut-off name that could match another file.
      ok_ = ff_wcs_to_romfs(static_cast<const UH*>(p), buf_, sizeof buf_) >= 0;
      ptr_ = buf_;
    } else {
      ptr_ = static_cast<const char*>(p);
    }
  }
  bool ok() const { return ok_; }
  const char* c_str() const { return ptr_; }

 private:
  char buf_[256]{};
  const char* ptr_ = buf_;
  bool ok_ = true;
};

// Copies the kit's find record into the public fields, with names in the width of the calling
// task. It runs after each successful find or chmod, because those calls refresh only the kit
// part.
void fill_dta(FF_DTA* d) {
  d->time = d->kit.time;
  d->date = d->kit.date;
  d->size = d->kit.size;
  d->attr = d->kit.attr;
  // Clearing both names first removes the remains of a longer previous name and supplies the
  // terminator for the 8-bit long name, which is copied below without one.
  std::memset(d->short_name, 0, sizeof d->short_name);
  std::memset(d->long_name, 0, sizeof d->long_name);
  if (wide()) {
    // The wide names are copied at the full size of the kit's arrays, so those must fit the public
    // buffers; a larger kit field stops the build here.
    static_assert(sizeof d->kit.short_name_w <= FF_NAME_BYTES && sizeof d->kit.long_name_w <= FF_NAME_BYTES);
    std::memcpy(d->short_name, d->kit.short_name_w, sizeof d->kit.short_name_w);
    std::memcpy(d->long_name, d->kit.long_name_w, sizeof d->kit.long_name_w);
    // Keep a terminator whatever the kit left.
    reinterpret_cast<UH*>(d->short_name)[FF_NAME_BYTES / 2 - 1] = 0;
    reinterpret_cast<UH*>(d->long_name)[FF_NAME_BYTES / 2 - 1] = 0;
  } else {
    stg::copy_text(reinterpret_cast<char*>(d->short_name), FF_NAME_BYTES, d->kit.short_name);
    // The length is bounded by the size of the kit's field, so a name that fills it without a
    // terminator is not read past its end.
    std::size_t n = strnlen(d->kit.long_name, sizeof d->kit.long_name);
    std::memcpy(d->long_name, d->kit.long_name, n);
  }
}

}  // namespace

// Called by ff_get_drive_type.
int ff_store_drive_kind(int drive, int kind) {
  if (drive < 0 || drive >= FF_DRIVES) return -1;
  g.drives[static_cast<std::size_t>(drive)].kind = kind;
  return 0;
}

// ------------------------------------------------------------------ start and modes

INT ff_api_init(void) {
  // Power-on state, task path modes included: the host keeps static data
  // from one run to the next, and a mode left at UTF-16 by the last run's
  // middleware would make this run read 8-bit paths as wide ones.
  g = Api{};
  for (int i = 0; i < FF_DRIVES; ++i) {
    auto& d = g.drives[static_cast<std::size_t>(i)];
    d.cwd[0] = static_cast<char>('a' + i);
    d.cwd[1] = ':';
    d.cwd[2] = '\\';
    d.cwd[3] = '\0';
  }
  g.drives[0].flags = kCurrent;
  g.drive_setting = 0;
  g.last_src = g.last_code = 0;
  ff_copy_cancel = 0;
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID id = acre_mtx(&cm);
  // A failed creation returns a negative error code; it is kept as 0 so that the field is either a
  // valid id or 0.
  g.files_mtx = id > 0 ? id : 0;
  return 0;
}

void ff_set_all_task_modes(int mode) {
  // With the CPU locked, no task can be created or switched in between the two writes, so the
  // default and the table change together.
  stg::CpuLock lock;
  // Only the low two bits are kept, so 5 is stored as 1.
  g.new_task_mode = static_cast<UB>(mode & 3);
  g.modes.fill(g.new_task_mode);
}

int ff_set_task_mode(ID tskid, int mode) {
  if (tskid < 0 || tskid >= FF_TASK_MODES) return -1;
  stg::CpuLock lock;
  g.modes[static_cast<std::size_t>(tskid)] = static_cast<UB>(mode & 3);
  return 0;
}

int ff_set_own_task_mode(int mode) {
  ID tid = 0;
  ER er = get_tid(&tid);
  // The caller sees a negative value for any failure, even if the kernel's code were positive.
  if (er != E_OK) return er < 0 ? er : -1;
  return ff_set_task_mode(tid, mode);
}

int ff_get_task_mode(void) {
  ID tid = 0;
  // Outside task context there is no calling task whose mode could be read, so the power-on mode 0
  // applies and paths are taken as 8-bit.
  if (sns_ctx() || get_tid(&tid) != E_OK) return 0;
  return ff_get_task_mode_of(tid);
}

int ff_get_task_mode_of(ID tskid) {
  if (tskid < 0 || tskid >= FF_TASK_MODES) return 0;
  return g.modes[static_cast<std::size_t>(tskid)];
}

// ------------------------------------------------------------------ drives and directories

int ff_resolve_drive(const void* path) {
  int c = 0;
  if (path) {
    if (wide()) {
      // The first unit is tested before the second is read, so an empty string is not read past
      // its terminator.
      auto p = static_cast<const UH*>(path);
      if (p[0] != 0 && p[1] == ':' && p[0] < 0x80) c = p[0];
    } else {
      auto p = static_cast<const char*>(path);
      if (p[0] != 0 && p[1] == ':') c = static_cast<unsigned char>(p[0]);
    }
  }
  if (c == 0) {
    const auto& d = g.drives[static_cast<std::size_t>(cur_drive())];
    c = wide() ? (d.wcwd[0] < 0x80 ? d.wcwd[0] : 0) : static_cast<unsigned char>(d.cwd[0]);
  }
  return drive_of_letter(c) >= 0 ? c : 0;
}

// Keeps the rule that at most one drive carries the flag: all are cleared before one is set. An
// invalid number is refused first, so the old choice then stays.
int ff_set_cur_drive(int drive) {
  if (drive < 0 || drive >= FF_DRIVES) return -1;
  for (auto& d : g.drives) d.flags &= ~kCurrent;
  g.drives[static_cast<std::size_t>(drive)].flags |= kCurrent;
  return 0;
}

int ff_get_cur_drive(void) { return cur_drive(); }

int ff_set_cwd(int drive, const void* path) {
  if (drive < 0 || drive >= FF_DRIVES || !path) return -1;
  auto& d = g.drives[static_cast<std::size_t>(drive)];
  if (wide()) {
    auto p = static_cast<const UH*>(path);
    std::size_t n = len_of(p);
    bool slash = n > 0 && p[n - 1] == '\\';
    // One unit is reserved for the terminator and one for a backslash still to be added. The test
    // comes before any write, so a refused path leaves the old directory whole.
    if (n + (slash ? 0 : 1) > FF_CWD_LEN - 1) return -1;
    std::memcpy(d.wcwd, p, n * sizeof(UH));
    if (!slash) d.wcwd[n++] = '\\';
    d.wcwd[n] = 0;
  } else {
    auto p = static_cast<const char*>(path);
    std::size_t n = std::strlen(p);
    bool slash = n > 0 && p[n - 1] == '\\';
    if (n + (slash ? 0 : 1) > FF_CWD_LEN - 1) return -1;
    std::memcpy(d.cwd, p, n);
    if (!slash) d.cwd[n++] = '\\';
    d.cwd[n] = '\0';
  }
  return 0;
}

// The pointer leads into the live table: the text changes with the next directory change on that
// drive, and a later drive change does not redirect it. Copy it to keep it.
const char* ff_get_cwd(void) { return g.drives[static_cast<std::size_t>(cur_drive())].cwd; }
const UH* ff_get_wcwd(void) { return g.drives[static_cast<std::size_t>(cur_drive())].wcwd; }

namespace {

// Folds "." and ".." components of an absolute "X:\..." path in place;
// ".." never climbs above the root.
template <class C>
void normalise(C* p) {
  std::size_t n = len_of(p);
  if (n < 2) return;
  constexpr std::size_t kMax = 512;
  C out[kMax];
  std::size_t o = 0;
  // The drive prefix is copied untouched. From here on o never drops below 2, which is what stops
  // .. at the root.
  out[o++] = p[0];
  out[o++] = p[1];
  std::size_t i = 2;
  while (i < n && o + 2 < kMax) {
    while (i < n && p[i] == '\\') ++i;
    std::size_t start = i;
    while (i < n && p[i] != '\\') ++i;
    std::size_t len = i - start;
    // A zero length means only backslashes were left, so a trailing separator is not carried into
    // the result.
    if (len == 0) break;
    if (len == 1 && p[start] == '.') continue;
    if (len == 2 && p[start] == '.' && p[start + 1] == '.') {
      while (o > 2 && out[o - 1] != '\\') --o;  // drop the last component
      // The loop above stops just behind the separator; this removes the separator too, so a:\x\y
      // shrinks to a:\x and the next component adds its own.
      if (o > 2) --o;
      continue;
    }
    if (o + 1 + len + 1 >= kMax) break;
    out[o++] = '\\';
    for (std::size_t k = 0; k < len; ++k) out[o++] = p[start + k];
  }
  // Every component was folded away, so the root must get its backslash back: a: alone would not
  // name the root directory.
  if (o == 2) out[o++] = '\\';
  out[o] = 0;
  std::memcpy(p, out, (o + 1) * sizeof(C));
}

template <class C>
int chdir_in(const C* path, const C* cwd, int drive_of_path, bool absolute) {
  // The work area is 512 bytes in either width: 512 units for char, 256 for UH.
  constexpr std::size_t kWork = 512 / sizeof(C);
  C work[kWork + 2];  // room for the separator normalise may add
  std::size_t n = len_of(path);
  if (absolute) {
    if (n >= kWork) return FF_ERR_FS;
    std::memcpy(work, path, (n + 1) * sizeof(C));
  } else {
    std::size_t c = len_of(cwd);
    // A relative path needs a stored directory to start from, so an empty one is refused. The sum
    // must stay below kWork to leave room for the terminator copied with the path.
    if (c == 0 || c + n >= kWork) return FF_ERR_FS;
    std::memcpy(work, cwd, c * sizeof(C));
    std::memcpy(work + c, path, (n + 1) * sizeof(C));
  }
  // A directory too long to be kept as the current one is refused before
  // the kit moves to it, so the kit and the API never disagree.
  C kept[kWork + 2];
  // The kit gets the path as joined, while the folded copy serves the length check and is what
  // gets stored. Without folding, repeated moves through .. would make the stored directory grow
  // each time.
  std::memcpy(kept, work, (len_of(work) + 1) * sizeof(C));
  normalise(kept);
  std::size_t k = len_of(kept);
  // The same limit as in ff_set_cwd, tested early so that the store at the end cannot fail for
  // length after the kit has moved.
  if (k + (kept[k - 1] == '\\' ? 0 : 1) > FF_CWD_LEN - 1) return FF_ERR_FS;
  int r = pf_sw_chdir(work);
  if (r != 0) return r;
  // The drive has to change before the store below, which writes to whichever drive is then
  // current.
  if (absolute) ff_set_cur_drive(drive_of_path);
  return ff_set_cwd(ff_get_cur_drive(), kept) == 0 ? 0 : FF_ERR_FS;
}

}  // namespace

// On a ROM drive the move is left to the ROM file system, and neither the current drive nor the
// directories kept here change. On a FAT drive chdir_in updates both, with the width chosen by the
// task's mode.
int ff_chdir(const void* path) {
  Route rt{};
  if (int e = route(path, rt)) return e;
  if (rt.kind == FF_KIND_ROMFS) {
    RomPath rp(path);
    return rp.ok() ? romfs_chdir(rp.c_str()) : FF_ERR_FS;
  }
  if (rt.kind != FF_KIND_FAT) return FF_ERR_FSTYPE;
  if (wide()) {
    auto p = static_cast<const UH*>(path);
    bool absolute = p[0] != 0 && p[1] == ':';
    return chdir_in(p, g.drives[static_cast<std::size_t>(cur_drive())].wcwd, rt.drive, absolute);
  }
  auto p = static_cast<const char*>(path);
  bool absolute = p[0] != 0 && p[1] == ':';
  return chdir_in(p, g.drives[static_cast<std::size_t>(cur_drive())].cwd, rt.drive, absolute);
}

// ------------------------------------------------------------------ handles

ff_file_t* ff_alloc_handle(void) {
  for (auto& f : g.files)
    if (f.kind == 0) return &f;
  return nullptr;
}

// Makes every open handle of a drive unusable without closing the kit's file. Later calls on such
// a handle find kind 0 and fail, and the slot can be handed out again.
void ff_invalidate_drive_handles(int drive) {
  for (auto& f : g.files)
    if (f.kind != 0 && f.drive == drive) f.kind = 0;
}

namespace {

// Search and claim run under one lock, since two tasks could otherwise pick the same slot. A
// caller that may not wait cannot take a mutex and goes without it.
ff_file_t* take_handle(int drive, int kind) {
  auto take = [&]() -> ff_file_t* {
    ff_file_t* f = ff_alloc_handle();
    if (!f) return nullptr;
    // The clear wipes kind as well, so drive and kind must be set after it.
    std::memset(f, 0, sizeof *f);
    f->drive = drive;
    f->kind = kind;
    return f;
  };
  if (stg::can_wait()) {
    TableLock lock;
    return take();
  }
  return take();
}

void free_handle(ff_file_t* f) { std::memset(f, 0, sizeof *f); }

bool opened_for_writing(const ff_file_t* f) {
  return f->kind == FF_KIND_FAT && f->kit && (f->kit->mode & (PF_FMODE_WRITE | PF_FMODE_APPEND)) != 0;
}

int close_handle(ff_file_t* f) {
  int r;
  if (f->kind == FF_KIND_FAT) {
    // Read before the close, because the mode lives in the kit's handle, which is no longer ours
    // after pf_fclose.
    bool writer = opened_for_writing(f);
    r = pf_fclose(f->kit);
    // With setting 128, each successful close of a FAT file opened for writing also flushes its
    // drive. Files that were only read cause no flush.
    if (g.drive_setting == 128 && writer && r == 0) pf_drive_flush(static_cast<UB>('a' + f->drive), 1);
  } else if (f->kind == FF_KIND_ROMFS) {
    r = romfs_close(&f->rom);
  } else {
    return FF_ERR_FSTYPE;
  }
  // The slot is released even when the close reported an error, so the caller must not retry with
  // the same handle. A second close finds kind 0 and gets FF_ERR_FSTYPE, unless the slot has been
  // reused.
  free_handle(f);
  return r;
}

}  // namespace

// Claims the slot before opening, since the ROM file is opened in place inside it. Every failure
// after that ends at free_handle, so a refused open costs no slot.
ff_file_t* ff_fopen(const void* path, const void* mode) {
  if (empty_path(path) || !mode) return nullptr;
  int letter = ff_resolve_drive(path);
  if (letter == 0) return nullptr;
  int drive = drive_of_letter(letter);
  int kind = ff_get_drive_type(letter);
  if (kind != FF_KIND_FAT && kind != FF_KIND_ROMFS) return nullptr;
  ff_file_t* f = take_handle(drive, kind);
  if (!f) return nullptr;
  if (kind == FF_KIND_FAT) {
    f->kit = pf_sw_fopen(path, mode);
    if (f->kit) return f;
  } else {
    RomPath rp(path);
    // The mode string has the same width as the path, so it goes through the same conversion.
    RomPath rm(mode);
    if (rp.ok() && rm.ok() && romfs_open(&f->rom, rp.c_str(), rm.c_str()) >= 0) return f;
  }
  free_handle(f);
  return nullptr;
}

// The 8-bit form the system services were written against.
ff_file_t* ff_fopen(const void* path, const char* mode) { return ff_fopen(path, static_cast<const void*>(mode)); }

int ff_fclose(ff_file_t* f) {
  if (!f) return FF_ERR_PARAM;
  return close_handle(f);
}

std::uint32_t ff_fread(void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* f) {
  if (!buf || !f) return 0;
  if (f->kind == FF_KIND_FAT) return pf_fread(buf, size, count, f->kit);
  if (f->kind == FF_KIND_ROMFS) return romfs_fread(buf, size, count, &f->rom);
  return 0;
}

// A ROM file takes no data, so the result is 0 there, the same as for a null argument or a closed
// handle.
std::uint32_t ff_fwrite(const void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* f) {
  if (!buf || !f) return 0;
  if (f->kind == FF_KIND_FAT) return pf_fwrite(buf, size, count, f->kit);
  return 0;
}

// For a FAT file the target is computed here in 64 bits and given to the kit as an absolute
// position. With whence 2, size 100 and offset -10 the result is 90; with whence 0, offset -1
// means 4294967295.
int ff_fseek(ff_file_t* f, std::int32_t offset, int whence) {
  if (!f) return FF_ERR_PARAM;
  // From the start the 32 bits are a position (up to 4 GiB - 1); from the
  // current position or the end they are a signed step.
  const std::int64_t step =
      whence == 0 ? static_cast<std::int64_t>(static_cast<std::uint32_t>(offset)) : static_cast<std::int64_t>(offset);
  if (f->kind == FF_KIND_ROMFS) return romfs_fseek(&f->rom, step, whence);
  if (f->kind != FF_KIND_FAT) return FF_ERR_FSTYPE;
  if (!f->kit) return FF_ERR_FS;
  std::int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = f->kit->position; break;
    case 2: base = f->kit->size; break;
    default: return FF_ERR_FS;
  }
  std::int64_t pos = base + step;
  // A FAT file position is 32 bits: never wrap a bad step into one.
  if (pos < 0 || pos > 0xffffffffll) return FF_ERR_FS;
  UW p = static_cast<UW>(pos);
  return pf_fseek(f->kit, &p);
}

std::int64_t ff_ftell(ff_file_t* f) {
  if (!f) return FF_ERR_PARAM;
  if (f->kind == FF_KIND_FAT) return f->kit ? static_cast<std::int64_t>(f->kit->position) : FF_ERR_FS;
  if (f->kind == FF_KIND_ROMFS) return romfs_ftell(&f->rom);
  return FF_ERR_FSTYPE;
}

int ff_feof(ff_file_t* f) {
  if (!f) return FF_ERR_PARAM;
  if (f->kind == FF_KIND_FAT) return pf_feof(f->kit);
  if (f->kind == FF_KIND_ROMFS) return romfs_feof(&f->rom);
  return FF_ERR_FSTYPE;
}

int ff_fsync(ff_file_t* f) {
  if (!f) return FF_ERR_PARAM;
  if (f->kind == FF_KIND_FAT) return pf_fsync(f->kit);
  if (f->kind == FF_KIND_ROMFS) return FF_ERR_FS;
  return FF_ERR_FSTYPE;
}

int ff_file_drive_kind(const ff_file_t* f) { return f ? f->kind : 0; }
int ff_file_drive(const ff_file_t* f) { return f ? f->drive : -1; }
// Null for a ROM file, so callers must test the result before using kit functions on it.
void* ff_file_kit_handle(const ff_file_t* f) { return f && f->kind == FF_KIND_FAT ? f->kit : nullptr; }

// ------------------------------------------------------------------ path operations

namespace {

// One FAT request, or -1 on the ROM drive (the modifying operations).
template <class Fat>
int modify(const void* path, Fat fat) {
  Route rt{};
  if (int e = route(path, rt)) return e;
  if (rt.kind == FF_KIND_FAT) return fat();
  if (rt.kind == FF_KIND_ROMFS) return FF_ERR_FS;
  return FF_ERR_FSTYPE;
}

}  // namespace

int ff_remove(const void* path) {
  return modify(path, [&] { return pf_sw_remove(path); });
}

int ff_rename(const void* old_path, const void* new_path) {
  if (empty_path(new_path)) return FF_ERR_PARAM;
  return modify(old_path, [&] { return pf_sw_rename(old_path, new_path); });
}

int ff_move(const void* src, const void* dst) {
  if (empty_path(dst)) return FF_ERR_PARAM;
  return modify(src, [&] { return pf_sw_move(src, dst); });
}

int ff_mkdir(const void* path) {
  return modify(path, [&] { return pf_sw_mkdir(path); });
}

int ff_rmdir(const void* path) {
  return modify(path, [&] { return pf_sw_rmdir(path); });
}

int ff_mkdir_path(const void* path) {
  return modify(path, [&] { return pf_sw_mkdir_path(path); });
}

int ff_setattr(const void* path, std::uint32_t attr) {
  return modify(path, [&] { return pf_sw_setattr(path, attr); });
}

int ff_setattr_dir(const void* path, std::uint32_t attr) {
  return modify(path, [&] { return pf_sw_setattr_dir(path, attr); });
}

int ff_cleandir(const void* dir, const void* pattern, std::uint32_t filter, std::uint32_t* count) {
  if (empty_path(pattern)) return FF_ERR_PARAM;
  return modify(dir, [&] { return pf_sw_cleandir(dir, pattern, filter, count); });
}

int ff_chmoddir(const void* dir, const void* pattern, std::uint32_t filter, std::uint32_t mode,
                std::uint32_t* count) {
  if (empty_path(pattern)) return FF_ERR_PARAM;
  return modify(dir, [&] { return pf_sw_chmoddir(dir, pattern, filter, mode, count); });
}

int ff_cinsert(const void* path, std::uint32_t offset, std::uint32_t size) {
  return modify(path, [&] { return pf_sw_cinsert(path, offset, size); });
}

int ff_cdelete(const void* path, std::uint32_t offset, std::uint32_t size) {
  return modify(path, [&] { return pf_sw_cdelete(path, offset, size); });
}

int ff_divide(const void* path, std::uint32_t offset, const void* second) {
  if (empty_path(second)) return FF_ERR_PARAM;
  return modify(path, [&] { return pf_sw_divide(path, offset, second); });
}

int ff_combine(const void* path, const void* second) {
  if (empty_path(second)) return FF_ERR_PARAM;
  return modify(path, [&] { return pf_sw_combine(path, second); });
}

// The kind is stored before the file is looked up, so it is set even when the lookup fails. For a
// ROM file romfs_stat fills the rest; for FAT the fields are copied from the kit's record below.
int ff_stat(const void* path, ff_stat_t* st) {
  if (!st) return FF_ERR_PARAM;
  Route rt{};
  if (int e = route(path, rt)) return e;
  st->kind = rt.kind;
  if (rt.kind == FF_KIND_ROMFS) {
    RomPath rp(path);
    return rp.ok() ? romfs_stat(rp.c_str(), st) : FF_ERR_FS;
  }
  if (rt.kind != FF_KIND_FAT) return FF_ERR_FSTYPE;
  int r = pf_sw_stat(path, &st->kit);
  if (r != 0) return r;
  st->size = st->kit.size;
  st->words[0] = st->kit.ctime_cs;
  st->words[1] = st->kit.mtime;
  st->words[2] = st->kit.mdate;
  st->words[3] = st->kit.ctime;
  st->words[4] = st->kit.cdate;
  st->words[5] = st->kit.adate;
  st->attr = st->kit.attr;
  return 0;
}

// The layout the system services were written against is this one.
static_assert(offsetof(ff_stat_t, kind) == 20 && offsetof(ff_stat_t, size) == 24 &&
              offsetof(ff_stat_t, words) == 32 && offsetof(ff_stat_t, attr) == 44 && sizeof(ff_stat_t) == 48);

// ------------------------------------------------------------------ finds

int ff_findfirst(const void* pattern, std::uint32_t attr, FF_DTA* dta) {
  if (!dta) return FF_ERR_PARAM;
  Route rt{};
  if (int e = route(pattern, rt)) return e;
  // Clearing the record gives the search a known start. The kind stored next is what ff_findnext
  // goes by, since it gets no path.
  std::memset(dta, 0, sizeof *dta);
  dta->kind = rt.kind;
  int r;
  if (rt.kind == FF_KIND_FAT) {
    // Only the low eight bits of the attribute filter reach the kit; on a ROM drive the filter is
    // not used.
    r = pf_sw_findfirst(pattern, attr & 0xffu, &dta->kit);
  } else if (rt.kind == FF_KIND_ROMFS) {
    RomPath rp(pattern);
    r = rp.ok() ? romfs_findfirst(rp.c_str(), &dta->kit) : FF_ERR_FS;
  } else {
    return FF_ERR_FSTYPE;
  }
  if (r == 0) fill_dta(dta);
  return r;
}

// The record must come from ff_findfirst and stay intact between calls, because it holds the whole
// search state. Names come out in the mode the task has at this call.
int ff_findnext(FF_DTA* dta) {
  if (!dta) return FF_ERR_PARAM;
  int r;
  if (dta->kind == FF_KIND_FAT) r = pf_sw_findnext(&dta->kit);
  else if (dta->kind == FF_KIND_ROMFS) r = romfs_findnext(&dta->kit);
  else return FF_ERR_FSTYPE;
  if (r == 0) fill_dta(dta);
  return r;
}

// Works on the entry last found, not on a path, and refreshes the public fields so that they show
// the change.
int ff_chmod(FF_DTA* dta, int mode, int value) {
  if (!dta) return FF_ERR_PARAM;
  if (dta->kind != FF_KIND_FAT) return mode == 3 ? FF_ERR_PARAM : FF_ERR_FSTYPE;
  int r = pf_sw_chmod(&dta->kit, mode, value);
  if (r == 0) fill_dta(dta);
  return r;
}

// ------------------------------------------------------------------ drives

int ff_getdev(int letter, ff_dev_info_t* info) {
  if (!info) return FF_ERR_PARAM;
  int kind = ff_get_drive_type(letter);
  info->kind = kind;
  if (kind == FF_KIND_ROMFS) {
    romfs_status_t st{};
    // A ROM drive has no such data in the kit, so the structure is cleared and filled from the ROM
    // status: each block counts as a cluster of one sector. Free clusters stay 0.
    std::memset(&info->kit, 0, sizeof info->kit);
    if (romfs_status(drive_of_letter(letter), &st) == 0) {
      info->kit.total_clusters = st.blocks;
      info->kit.bytes_per_sector = st.block_size;
      info->kit.sectors_per_cluster = 1;
    }
  } else if (kind == FF_KIND_FAT) {
    int r = pf_getdev(static_cast<UB>(letter), &info->kit);
    if (r != 0) return r;
  } else {
    return FF_ERR_FSTYPE;
  }
  info->total_clusters = info->kit.total_clusters;
  info->free_clusters = info->kit.free_clusters;
  info->bytes_per_sector = info->kit.bytes_per_sector;
  info->sectors_per_cluster = info->kit.sectors_per_cluster;
  return 0;
}

int ff_getvol(int letter, ff_vol_info_t* info) {
  if (!info) return FF_ERR_PARAM;
  int kind = ff_get_drive_type(letter);
  info->kind = kind;
  if (kind == FF_KIND_ROMFS) {
    scardmgr_status_t st{};
    std::memset(&info->kit, 0, sizeof info->kit);
    scardmgr_get_status(SCM_SLOT_ROMFS, &st);
    stg::copy_text(info->kit.label, sizeof info->kit.label, st.product);
  } else if (kind == FF_KIND_FAT) {
    int r = pf_getvol(static_cast<UB>(letter), &info->kit);
    if (r != 0) return r;
  } else {
    return FF_ERR_FSTYPE;
  }
  // The label is a fixed field of 11 bytes that need not end in a zero, so the terminator is added
  // here.
  std::memcpy(info->label, info->kit.label, 11);
  info->label[11] = '\0';
  info->values[0] = static_cast<UB>(info->kit.fat_bits);
  info->values[1] = static_cast<UB>(info->kit.num_fats);
  info->values[2] = static_cast<UB>(info->kit.media);
  return 0;
}

int ff_drive_setting(int letter, int value) {
  int kind = ff_get_drive_type(letter);
  if (kind == FF_KIND_ROMFS) return FF_ERR_FS;
  if (kind != FF_KIND_FAT) return FF_ERR_FSTYPE;
  // Kept here before the kit is called, since close_handle looks for 128 itself and the kit gets 0
  // in its place.
  g.drive_setting = value;
  return pf_drive_setting(static_cast<UB>(letter), value == 128 ? 0 : value);
}

int ff_drive_sync(int letter, int value) {
  int kind = ff_get_drive_type(letter);
  if (kind == FF_KIND_ROMFS) return FF_ERR_FS;
  if (kind != FF_KIND_FAT) return FF_ERR_FSTYPE;
  INT r = pf_drive_flush(static_cast<UB>(letter), value);
  // A medium that is there but holds no mounted volume yet (a NAND drive
  // still being formatted at the first boot) has nothing cached to write.
  scardmgr_status_t st{};
  if (r < 0 && pf_errnum_req() == PF_ERR_ENOMEDIUM && scardmgr_get_status(drive_of_letter(letter), &st) >= 0 &&
      st.present)
    return 0;
  return r;
}

// Writes a pattern to sector 1, reads it back, compares, and puts the old contents back. Returns 0
// only if all of that worked. Nothing is written unless the old contents could be read first.
int ff_write_test(int letter) {
  int slot = drive_of_letter(letter);
  if (slot < 0) return FF_ERR_FS;
  void* a = nullptr;
  void* a_raw = nullptr;
  void* b = nullptr;
  void* b_raw = nullptr;
  void* keep = nullptr;
  void* keep_raw = nullptr;
  int r = FF_ERR_FS;
  // The chain stops at the first failed allocation. The raw pointers start as null, so the cleanup
  // at the end releases just the buffers that were obtained.
  if (get_align_buf(&a, &a_raw, 512, 32, 1) == 0 && get_align_buf(&b, &b_raw, 512, 32, 1) == 0 &&
      get_align_buf(&keep, &keep_raw, 512, 32, 1) == 0) {
    auto* pa = static_cast<UB*>(a);
    auto* pb = static_cast<UB*>(b);
    auto* pk = static_cast<UB*>(keep);
    // A fixed pseudo-random pattern: the host's rand() would carry its
    // state from one run to the next.
    UW x = 0x2545f491u;
    for (int i = 0; i < 512; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      pa[i] = static_cast<UB>(x);
    }
    // Sector 1 may hold a volume's FSInfo or FAT: keep what was there.
    if (scardmgr_read_sectors(slot, pk, 1, 1) >= 0) {
      bool ok = scardmgr_write_sectors(slot, pa, 1, 1) >= 0 && scardmgr_read_sectors(slot, pb, 1, 1) >= 0 &&
                std::memcmp(pa, pb, 512) == 0;
      // Runs whether or not the comparison succeeded, because the sector may have been overwritten
      // either way. A failed restore makes the whole test fail.
      if (scardmgr_write_sectors(slot, pk, 1, 1) < 0) {
        printk("ff_write_test: sector 1 of drive %c not restored", 'A' + slot);
        ok = false;
      }
      if (ok) r = 0;
    }
  }
  if (keep_raw) rel_align_buf(keep_raw, 1);
  if (b_raw) rel_align_buf(b_raw, 1);
  if (a_raw) rel_align_buf(a_raw, 1);
  return r;
}

int ff_format(int letter, const char* options) {
  // At most 127 characters, so that the copy with its terminator fits in words and no option is
  // cut off.
  if (!options || std::strlen(options) >= 128) return FF_ERR_PARAM;
  bool udf = false;
  char words[128];
  // strtok_r writes into the string it splits, so it works on a copy and fat_format_drive still
  // gets the options whole.
  stg::copy_text(words, sizeof words, options);
  char* save = nullptr;
  for (char* w = strtok_r(words, " ,", &save); w; w = strtok_r(nullptr, " ,", &save)) {
    if (std::strcmp(w, "udf") == 0 || std::strcmp(w, "UDF") == 0) udf = true;
  }
  // Nothing is written for a volume kind this firmware cannot make.
  if (udf) {
    printk("UDF is not suppport, do nothing");
    return FF_ERR_FSTYPE;
  }
  // A medium that cannot keep a sector is refused before formatting begins. This also catches a
  // bad letter.
  if (ff_write_test(letter) != 0) return FF_ERR_FS;
  return fat_format_drive(letter, options);
}

// Creates a directory and adds clusters for the expected number of entries. Returns the number of
// clusters added, 0 if entries is 0, or the error.
int ff_mkdir_prealloc(const void* path, std::uint32_t entries, std::uint32_t name_len) {
  if (empty_path(path)) return FF_ERR_PARAM;
  int letter = ff_resolve_drive(path);
  ff_dev_info_t dev{};
  if (letter == 0 || ff_getdev(letter, &dev) != 0 || dev.sectors_per_cluster == 0) return FF_ERR_FS;
  int r = ff_mkdir(path);
  if (r != 0) return r;
  // Bytes per entry: 32 in 8-bit mode. In UTF-16 mode the name is rounded up to 16 bytes and 32
  // are added, so 20 characters give 40, then 48, then 80.
  std::uint64_t per = wide() ? ((2ull * name_len + 15) / 16) * 16 + 32 : 32;
  std::uint64_t sectors = (per * entries + 511) / 512;
  // Both divisions round up. In 8-bit mode 1000 entries take 32000 bytes, so 63 sectors, and with
  // 8 sectors per cluster 8 clusters.
  std::uint64_t clusters = (sectors + dev.sectors_per_cluster - 1) / dev.sectors_per_cluster;
  if (clusters == 0) return 0;
  // A new directory holds one cluster: the others are added behind it.
  r = clusters > 0xffff ? FF_ERR_FS : ff_cinsert(path, 1, static_cast<std::uint32_t>(clusters));
  if (r < 0) {
    ff_rmdir(path);  // a refused preallocation leaves no directory behind
    return r;
  }
  return static_cast<int>(clusters);
}

// ------------------------------------------------------------------ errors

void ff_set_last_error(int source, int code) {
  g.last_src = source;
  g.last_code = code;
}

// Reading clears the stored error, so a second call gives 0 and 0. Either pointer may be null, but
// the value it would have received is lost.
void ff_get_last_error(int* source, int* code) {
  if (source) *source = g.last_src;
  if (code) *code = g.last_code;
  g.last_src = g.last_code = 0;
}

// Returns string literals, never null, so the result can be printed directly and must not be
// freed.
const char* ff_error_text(int code) {
  switch (code) {
    case FF_ERR_FS: return "internal ff_fs error";
    case FF_ERR_PARAM: return "parameter error";
    case FF_ERR_UDFIF: return "udfif internal error";
    case FF_ERR_UNKNOWN: return "unknown ff_fs error";
    case FF_ERR_FSTYPE: return "unknown file system type";
    case FF_ERR_ROMFS: return "romfs internal error";
    default: return "unknown fatal error";
  }
}

// ------------------------------------------------------------------ strings of the task's mode

void* ff_str_append(void* dst, const void* src) {
  if (!dst || !src) return dst;
  if (wide()) {
    auto d = static_cast<UH*>(dst);
    auto s = static_cast<const UH*>(src);
    std::size_t n = len_of(d), m = len_of(s);
    std::memcpy(d + n, s, (m + 1) * sizeof(UH));
  } else {
    std::strcat(static_cast<char*>(dst), static_cast<const char*>(src));
  }
  return dst;
}

void* ff_str_copy(void* dst, const void* src) {
  if (!dst || !src) return dst;
  if (wide()) {
    auto s = static_cast<const UH*>(src);
    std::memcpy(dst, s, (len_of(s) + 1) * sizeof(UH));
  } else {
    std::strcpy(static_cast<char*>(dst), static_cast<const char*>(src));
  }
  return dst;
}

// The index counts characters, not bytes, in both widths. Only the asterisk is looked for; a
// question mark is not found.
int ff_str_find_wild(const void* s) {
  if (!s) return -1;
  if (wide()) {
    auto p = static_cast<const UH*>(s);
    for (int i = 0; p[i]; ++i)
      if (p[i] == '*') return i;
  } else {
    auto p = static_cast<const char*>(s);
    for (int i = 0; p[i]; ++i)
      if (p[i] == '*') return i;
  }
  return -1;
}

// Gives the index just after the last backslash: 5 for a:\x\f.txt. Without a backslash it is 0, so
// a:f gives 0 with the drive prefix included, and a path ending in a backslash gives its length.
int ff_str_base_pos(const void* path) {
  if (!path) return 0;
  int pos = 0;
  if (wide()) {
    auto p = static_cast<const UH*>(path);
    for (int i = 0; p[i]; ++i)
      if (p[i] == '\\') pos = i + 1;
  } else {
    auto p = static_cast<const char*>(path);
    for (int i = 0; p[i]; ++i)
      if (p[i] == '\\') pos = i + 1;
  }
  return pos;
}

// Any first character followed by a colon counts as a drive prefix, letter or not. A null or empty
// path gives 1.
int ff_str_no_drive(const void* path) {
  if (!path) return 1;
  if (wide()) {
    auto p = static_cast<const UH*>(path);
    return !(p[0] != 0 && p[1] == ':');
  }
  auto p = static_cast<const char*>(path);
  return !(p[0] != 0 && p[1] == ':');
}
