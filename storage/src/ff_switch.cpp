// Request exchange with the FAT kit's server, the request stubs, the switch
// entries, drive kinds and the ROM drive's device record.
#include "ff_switch.h"

#include <cstring>

#include "rom_backend.h"
#include "stg_util.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"

// Sends a copy of the request to the server's mailbox, sleeps until the answer is in, then copies
// it back over *req. The return value tells only about delivery; the outcome of the operation
// itself is in req->result.
INT pf_request(pf_req_t* req) {
  if (!req) return -1;
  // The exchange sleeps: only a task with dispatching enabled may send.
  if (!stg::can_wait()) return -1;
  ID tid = 0;
  if (get_tid(&tid) != E_OK || tid <= 0) return -1;
  // Must be set before the record is copied into msg, since the server needs the task ID to wake
  // the sender.
  req->tid = tid;
  const pf_server_t* srv = pf_get_server();
  if (!srv || srv->mbxid <= 0) return -1;
  pf_msg_t msg{};
  msg.req = *req;
  if (snd_mbx(srv->mbxid, &msg.hdr) != E_OK) return -1;
  // The server writes into msg until it wakes us: never leave before that,
  // a forced release included, or it would write into a dead frame.
  for (;;) {
    ER er = slp_tsk();
    if (er == E_OK) break;
    if (er != E_RLWAI) return -1;
  }
  *req = msg.req;
  return 0;
}

namespace {

// Zeroes the whole record first, so parameters a stub does not set travel as 0 or null and not as
// stack leftovers.
pf_req_t make(INT code, UB drive = 0) {
  pf_req_t r{};
  r.code = code;
  r.drive = drive;
  return r;
}

// Folds delivery and outcome into one number: -1 may mean an undelivered request or the server's
// own answer. pf_raw_request can tell the two apart.
INT send(pf_req_t& r) { return pf_request(&r) == 0 ? static_cast<INT>(r.result) : -1; }

// The record has untyped, non-const pointer fields, so const is dropped here even for data that is
// only input.
VP vp(const void* p) { return const_cast<void*>(p); }

bool wide() { return ff_get_task_mode() == FF_MODE_UTF16; }

// Most requests carry one pointer (a file, a path, a record) or one number.
INT send_ptr(INT code, const void* p, UB drive = 0) {
  pf_req_t r = make(code, drive);
  r.p3 = vp(p);
  return send(r);
}

INT send_value(INT code, UB drive, VP_INT value) {
  pf_req_t r = make(code, drive);
  r.p1 = value;
  return send(r);
}

// The result field carries the file pointer as an integer. Path and mode go by address, which
// works because pf_request does not return before the server has answered.
pf_file_t* open_req(INT code, const void* path, const void* mode) {
  pf_req_t r = make(code);
  r.p3 = vp(path);
  r.p4 = vp(mode);
  if (pf_request(&r) != 0) return nullptr;
  return reinterpret_cast<pf_file_t*>(r.result);
}

// A read or write: the items moved, 0 on failure.
UW transfer(INT code, const void* buf, UW size, UW count, pf_file_t* f) {
  pf_req_t r = make(code);
  r.p3 = vp(buf);
  r.p1 = size;
  r.p2 = count;
  r.p4 = f;
  // A negative result must not reach the unsigned cast: -1 would become 4294967295 items moved,
  // and a caller comparing with its count would misread it.
  if (pf_request(&r) != 0 || r.result < 0) return 0;
  return static_cast<UW>(r.result);
}

}  // namespace

pf_file_t* pf_fopen(const char* path, const char* mode) { return open_req(PF_REQ_FOPEN, path, mode); }
pf_file_t* pf_w_fopen(const UH* path, const UH* mode) { return open_req(PF_REQ_W_FOPEN, path, mode); }
INT pf_fclose(pf_file_t* f) { return send_ptr(PF_REQ_FCLOSE, f); }

UW pf_fread(void* buf, UW size, UW count, pf_file_t* f) { return transfer(PF_REQ_FREAD, buf, size, count, f); }
UW pf_fwrite(const void* buf, UW size, UW count, pf_file_t* f) { return transfer(PF_REQ_FWRITE, buf, size, count, f); }

INT pf_mount(UB drive) {
  pf_req_t r = make(PF_REQ_MOUNT, drive);
  return send(r);
}

INT pf_format(UB drive, const char* options) { return send_ptr(PF_REQ_FORMAT, options, drive); }
INT pf_drive_setting(UB drive, INT value) { return send_value(PF_REQ_DRVSET, drive, value); }
INT pf_feof(pf_file_t* f) { return send_ptr(PF_REQ_FEOF, f); }
INT pf_getdev(UB drive, pf_devinf_t* info) { return send_ptr(PF_REQ_GETDEV, info, drive); }
INT pf_devquery(UB drive, pf_drvquery_t* q) { return send_ptr(PF_REQ_DEVQUERY, q, drive); }
INT pf_getvol(UB drive, pf_volinfo_t* info) { return send_ptr(PF_REQ_GETVOL, info, drive); }
INT pf_attach(pf_drive_rec* const* table) { return send_ptr(PF_REQ_ATTACH, table); }

INT pf_detach(UB drive) {
  pf_req_t r = make(PF_REQ_DETACH, drive);
  return send(r);
}

INT pf_setupfsi(UB drive, INT mode) { return send_value(PF_REQ_SETUPFSI, drive, mode); }
INT pf_drive_flush(UB drive, INT value) { return send_value(PF_REQ_FLUSH, drive, value); }
INT pf_fsync(pf_file_t* f) { return send_ptr(PF_REQ_FSYNC, f); }
INT pf_unmount(UB drive, INT mode) { return send_value(PF_REQ_UNMOUNT, drive, mode); }

// The position travels by address in p4, next to the file in p3, and not as a number in p1.
INT pf_fseek(pf_file_t* f, const UW* position) {
  pf_req_t r = make(PF_REQ_FSEEK);
  r.p3 = f;
  r.p4 = vp(position);
  return send(r);
}

INT pf_set_fsicache(UB drive, pf_fsicache_t* rec) { return send_ptr(PF_REQ_SET_FSICACHE, rec, drive); }
INT pf_get_fsicache(UB drive, pf_fsicache_t* rec) { return send_ptr(PF_REQ_GET_FSICACHE, rec, drive); }
INT pf_chdir(const char* path) { return send_ptr(PF_REQ_CHDIR, path); }

INT pf_errnum_req(void) {
  pf_req_t r = make(PF_REQ_ERRNUM);
  return send(r);
}

// Passes all five parameters through unchanged. Where delivered is given it becomes 1 or 0, so a
// caller can tell a server answer of -1 from a request that never arrived.
INT pf_raw_request(INT code, UB drive, VP_INT p1, VP_INT p2, VP p3, VP p4, VP p5, INT* delivered) {
  pf_req_t r = make(code, drive);
  r.p1 = p1;
  r.p2 = p2;
  r.p3 = p3;
  r.p4 = p4;
  r.p5 = p5;
  INT ok = pf_request(&r);
  if (delivered) *delivered = ok == 0;
  return ok == 0 ? static_cast<INT>(r.result) : -1;
}

// ------------------------------------------------------------------ switch entries

pf_file_t* pf_sw_fopen(const void* path, const void* mode) {
  // The mode string must have the same width as the path, because a single test casts both.
  if (wide()) return pf_w_fopen(static_cast<const UH*>(path), static_cast<const UH*>(mode));
  return pf_fopen(static_cast<const char*>(path), static_cast<const char*>(mode));
}

namespace {

// The width is tested here, in the calling task, and turned into a request code. The server then
// gets the choice in the code, and the path itself goes untyped in p3.
INT path1(INT code8, INT code16, const void* path) { return send_ptr(wide() ? code16 : code8, path); }

INT path2(INT code8, INT code16, const void* a, const void* b) {
  pf_req_t r = make(wide() ? code16 : code8);
  r.p3 = vp(a);
  r.p4 = vp(b);
  return send(r);
}

// For requests of a path and one number: the path goes in p3 and the number in p1.
INT path_value(INT code8, INT code16, const void* path, UW value) {
  pf_req_t r = make(wide() ? code16 : code8);
  r.p3 = vp(path);
  r.p1 = value;
  return send(r);
}

// The matching entries of a directory; cleaning takes no mode.
INT over_dir(INT code8, INT code16, const void* dir, const void* pattern, UW filter, UW mode, UW* count) {
  pf_req_t r = make(wide() ? code16 : code8);
  r.p3 = vp(dir);
  r.p4 = vp(pattern);
  r.p1 = filter;
  r.p2 = mode;
  r.p5 = count;
  return send(r);
}

// Undelivered gives 0 here, not -1 as in send(). Unlike transfer(), a negative answer from the
// server is passed on as it is.
INT counted(INT code8, INT code16, const void* path, UW p1, UW p2) {
  pf_req_t r = make(wide() ? code16 : code8);
  r.p3 = vp(path);
  r.p1 = p1;
  r.p2 = p2;
  if (pf_request(&r) != 0) return 0;
  return static_cast<INT>(r.result);
}

}  // namespace

INT pf_sw_remove(const void* path) { return path1(PF_REQ_REMOVE, PF_REQ_W_REMOVE, path); }
INT pf_sw_rename(const void* from, const void* to) { return path2(PF_REQ_RENAME, PF_REQ_W_RENAME, from, to); }
INT pf_sw_move(const void* from, const void* to) { return path2(PF_REQ_MOVE, PF_REQ_W_MOVE, from, to); }
INT pf_sw_mkdir(const void* path) { return path1(PF_REQ_MKDIR, PF_REQ_W_MKDIR, path); }
INT pf_sw_rmdir(const void* path) { return path1(PF_REQ_RMDIR, PF_REQ_W_RMDIR, path); }
INT pf_sw_mkdir_path(const void* path) { return path1(PF_REQ_MKDIR_PATH, PF_REQ_W_MKDIR_PATH, path); }
INT pf_sw_chdir(const void* path) { return path1(PF_REQ_CHDIR, PF_REQ_W_CHDIR, path); }
INT pf_sw_combine(const void* path, const void* second) {
  return path2(PF_REQ_COMBINE, PF_REQ_W_COMBINE, path, second);
}

INT pf_sw_chmod(pf_dta_t* dta, INT mode, INT value) {
  // The value has no parameter of its own: it rides in the drive byte, so only its low eight bits
  // survive. 0x120 would arrive as 0x20.
  pf_req_t r = make(wide() ? PF_REQ_W_CHMOD : PF_REQ_CHMOD, static_cast<UB>(value & 0xff));
  r.p3 = dta;
  r.p1 = mode;
  return send(r);
}

INT pf_sw_findfirst(const void* pattern, UW attr, pf_dta_t* dta) {
  pf_req_t r = make(wide() ? PF_REQ_W_FINDFIRST : PF_REQ_FINDFIRST);
  r.p3 = vp(pattern);
  // Only the low eight attribute bits are sent. The record goes in p4 because the pattern takes
  // p3, whereas pf_sw_findnext, which has no pattern, sends it in p3.
  r.p1 = attr & 0xffu;
  r.p4 = dta;
  return send(r);
}

INT pf_sw_findnext(pf_dta_t* dta) { return send_ptr(wide() ? PF_REQ_W_FINDNEXT : PF_REQ_FINDNEXT, dta); }

// Uses the two-pointer form with st as the second pointer, so the record to fill travels in p4.
INT pf_sw_stat(const void* path, pf_stat_t* st) { return path2(PF_REQ_FSTAT, PF_REQ_W_FSTAT, path, st); }

INT pf_sw_setattr(const void* path, UW attr) { return path_value(PF_REQ_SETATTR, PF_REQ_W_SETATTR, path, attr); }
INT pf_sw_setattr_dir(const void* path, UW attr) {
  return path_value(PF_REQ_SETATTR_DIR, PF_REQ_W_SETATTR_DIR, path, attr);
}

INT pf_sw_cleandir(const void* dir, const void* pattern, UW filter, UW* count) {
  // The 0 fills the mode parameter, which only pf_sw_chmoddir uses.
  return over_dir(PF_REQ_CLEANDIR, PF_REQ_W_CLEANDIR, dir, pattern, filter, 0, count);
}

INT pf_sw_chmoddir(const void* dir, const void* pattern, UW filter, UW mode, UW* count) {
  return over_dir(PF_REQ_CHMODDIR, PF_REQ_W_CHMODDIR, dir, pattern, filter, mode, count);
}

INT pf_sw_cinsert(const void* path, UW offset, UW size) {
  return counted(PF_REQ_CINSERT, PF_REQ_W_CINSERT, path, offset, size);
}

INT pf_sw_cdelete(const void* path, UW offset, UW size) {
  return counted(PF_REQ_CDELETE, PF_REQ_W_CDELETE, path, offset, size);
}

// Set up by hand since it needs two pointers and a number, a mix that none of the helpers above
// covers: path in p3, second in p4, offset in p1.
INT pf_sw_divide(const void* path, UW offset, const void* second) {
  pf_req_t r = make(wide() ? PF_REQ_W_DIVIDE : PF_REQ_DIVIDE);
  r.p3 = vp(path);
  r.p4 = vp(second);
  r.p1 = offset;
  return send(r);
}

// ------------------------------------------------------------------ drive kinds

int ff_wcs_to_romfs(const UH* path, char* out, std::uint32_t out_size) {
  if (!path || !out || out_size == 0) return -1;
  std::uint32_t i = 0;
  for (; path[i] != 0; ++i) {
    // Keeps one byte for the terminator. With out_size 4, "abc" fits, while "abcd" fails at i = 3
    // because 3 + 1 >= 4.
    if (i + 1 >= out_size) {
      out[0] = '\0';
      return -1;
    }
    // Units up to 0xff keep their low byte, so 0x0041 becomes 'A'; 0x3042 becomes '_'. Different
    // names can therefore end up the same.
    out[i] = (path[i] >> 8) == 0 ? static_cast<char>(path[i]) : '_';
  }
  out[i] = '\0';
  return static_cast<int>(i);
}

namespace {

// Maps a partition type to the file API's drive kind. Extended partitions count as FAT, and an
// unlisted type gives FF_KIND_NONE.
int kind_of(INT part_type) {
  switch (part_type) {
    case SCM_PT_FAT12:
    case SCM_PT_FAT16_SMALL:
    case SCM_PT_EXTENDED:
    case SCM_PT_FAT16:
    case SCM_PT_FAT32:
    case SCM_PT_FAT32_LBA:
    case SCM_PT_FAT16_LBA:
    case SCM_PT_EXTENDED_LBA:
      return FF_KIND_FAT;
    case SCM_PT_NO_BACKEND:
      return FF_KIND_NO_BACKEND;
    case SCM_PT_ROMFS:
      return FF_KIND_ROMFS;
    default:
      return FF_KIND_NONE;
  }
}

// The ROM drive's device: only get-status.
scardmgr_dev_t g_romfs_dev;

INT romfs_dev_status(scardmgr_status_t* st) {
  if (!st) return -1;
  // Presence follows the ROM backend's own state at each call, so the drive can be registered
  // before the backend is initialised.
  st->present = rom_backend::is_init() ? 1 : 0;
  st->flags = 1;
  stg::copy_text(st->product, sizeof st->product, "ROMFS");
  st->sectors = 0;
  st->sector_size = 0;
  st->write_protect = 1;
  st->part_type = SCM_PT_ROMFS;
  stg::copy_text(st->info, sizeof st->info, "N/A");
  return 0;
}

}  // namespace

extern int ff_store_drive_kind(int drive, int kind);

// Takes a letter in either case and uses its index as the card manager slot: 'C' becomes 'c', then
// 2. Anything outside the FF_DRIVES letters gives -1. A negative status is returned as it is and
// the stored kind stays unchanged; otherwise the new kind is stored and returned.
int ff_get_drive_type(int letter) {
  int lower = (letter >= 'A' && letter <= 'Z') ? letter - 'A' + 'a' : letter;
  int drive = lower - 'a';
  if (drive < 0 || drive >= FF_DRIVES) return -1;
  scardmgr_status_t st{};
  INT r = scardmgr_get_status(drive, &st);
  if (r < 0) return r;
  int kind = kind_of(st.part_type);
  ff_store_drive_kind(drive, kind);
  return kind;
}

INT ff_romfs_register(void) {
  // Clearing the record first leaves every entry but the name and get_status at zero.
  std::memset(&g_romfs_dev, 0, sizeof g_romfs_dev);
  stg::copy_text(g_romfs_dev.name, sizeof g_romfs_dev.name, "ROMFS");
  g_romfs_dev.get_status = romfs_dev_status;
  return scardmgr_register_slot(SCM_SLOT_ROMFS, &g_romfs_dev);
}
