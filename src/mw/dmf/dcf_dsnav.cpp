// Date-sorted navigation: the recording dates of the active drive as
// segments, a current date and a current entry in its index file, and the
// deletion of every unprotected file of one date.
#include <algorithm>
#include <array>
#include <cstdint>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/async_op.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"

using dcf::Search;
using dcf::Text;

namespace {

// Length in char16_t units of the patterns, directories and file paths delete_date builds. The
// date-file paths there use separate 48-unit arrays.
constexpr int kPath = DCF_ROOT_PATH + 48;
using Path = std::array<char16_t, kPath>;

// A command argument is the address of an array of words. Word 0 carries the mode or the root
// type, and the later words hold plain values or addresses to write to, depending on the command.
const VP_INT* rec(VP_INT arg) { return reinterpret_cast<const VP_INT*>(arg); }

// A null address is skipped, so a caller may leave out any part of a date it does not want. The
// store is 32 bits wide whatever the width of VP_INT.
void put_int(VP_INT p, int v) {
  if (p != 0) *reinterpret_cast<std::int32_t*>(p) = v;
}

// The active drive's record once the refresh task is idle.
dcf_drive_t* ds_drive() {
  // The wait comes before the record is fetched, because a running refresh may still be changing
  // it.
  dcf_wait_refresh(50);
  dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
  if (drv == nullptr || drv->slot < 0) return nullptr;
  return drv;
}

// init_date_sort_file clears the state bits when it starts and sets one when the card cannot be
// used, so a failed setup blocks navigation until the next successful init.
bool ds_ok(const dcf_drive_t* drv) { return drv != nullptr && (drv->flags & DCF_DS_STATE) == 0; }

// Inverse of dcf_ds_code: year since 1980 from bit 9 up, month in bits 5 to 8, day in bits 0 to 4.
// For 22561 the parts are 44, 1 and 1, which gives 2024-01-01.
void decode(int code, VP_INT y, VP_INT m, VP_INT d) {
  put_int(y, 1980 + ((code & 0xfe00) >> 9));
  put_int(m, (code >> 5) & 0xf);
  put_int(d, code & 0x1f);
}

// Makes place `at` the current date and answers its file count.
int move_to(dcf_drive_t* drv, int at, const VP_INT* a) {
  // Unused table places hold -1, so a value of zero or less marks the end of the dates. This test
  // also catches the -1 that stepping back from the first date, or asking for the last date of an
  // empty table, passes in.
  if (at < 0 || at >= DCF_DATES || drv->date_table[at] <= 0) return -1;
  // The count is taken before anything is stored. If the date's index file cannot be read, the
  // current date and position stay as they were.
  const int count = ds_count_of_date(drv, drv->date_table[at]);
  if (count < 0) return -1;
  drv->cur_seg = at;
  drv->seg_pos = 0;
  decode(drv->date_table[at], a[1], a[2], a[3]);
  return count;
}

// Date commands on the record's words 1 to 3. Set and position commands read year, month and day
// from them as values, while the get commands use them as addresses for the results. Stepping past
// either end fails instead of wrapping round.
int seg_cmd(std::uint32_t cmd, VP_INT arg) {
  dcf_drive_t* drv = ds_drive();
  if (!ds_ok(drv) || arg == 0) return -1;
  const VP_INT* a = rec(arg);
  switch (cmd) {
    case MW_DMF_SET_CUR_DATE_SEG: {
      const int place = ds_table_find(drv, dcf_ds_code(static_cast<int>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3])));
      const int count = place < 0 ? -1 : ds_count_of_date(drv, drv->date_table[place]);
      if (count < 0) return -1;
      drv->cur_seg = place;
      drv->seg_pos = 0;
      return count;
    }
    case MW_DMF_GET_CUR_DATE_SEG: {
      // After an init the current place is 0 while the table is still empty, so being in range is
      // not enough and the entry itself must be a date.
      if (drv->cur_seg < 0 || drv->cur_seg >= DCF_DATES || drv->date_table[drv->cur_seg] <= 0) return -1;
      decode(drv->date_table[drv->cur_seg], a[1], a[2], a[3]);
      return ds_count_of_date(drv, drv->date_table[drv->cur_seg]);
    }
    case MW_DMF_GET_NEXT_DATE_SEG: return drv->cur_seg < DCF_DATES - 1 ? move_to(drv, drv->cur_seg + 1, a) : -1;
    case MW_DMF_GET_PREV_DATE_SEG: return move_to(drv, drv->cur_seg - 1, a);
    case MW_DMF_GET_FIRST_DATE_SEG: return move_to(drv, 0, a);
    case MW_DMF_GET_LAST_DATE_SEG: {
      int last = -1;
      // The table is filled without gaps, so the scan may stop at the first unused place. With no
      // dates `last` stays -1 and move_to refuses it.
      for (int i = 0; i < DCF_DATES && drv->date_table[i] > 0; ++i) last = i;
      return move_to(drv, last, a);
    }
    case MW_DMF_GET_DATE_SEG_POS: {
      const int code = dcf_ds_code(static_cast<int>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3]));
      // A date occurs once in the table, so a match at the current place gives the same answer as
      // the search, without the scan.
      if (drv->cur_seg >= 0 && drv->cur_seg < DCF_DATES && drv->date_table[drv->cur_seg] == code) return drv->cur_seg;
      return ds_table_find(drv, code);
    }
    // The amount goes out through word 1 and the return value is only a status, unlike the
    // neighbouring commands that return a file count.
    case MW_DMF_GET_DATE_SEG_AMOUNT: put_int(a[1], drv->seg_count); return 0;
    default: return -1;
  }
}

// Entry of the current date file at a byte offset; -1 when there is none.
std::int64_t entry_at(dcf_drive_t* drv, std::int32_t offset) {
  // The current place is used unchecked here, so callers must have made sure that cur_seg names a
  // date. The file is opened and closed on each call and no handle outlives it.
  ff_file_t* f = ds_open_date(drv, drv->date_table[drv->cur_seg], u"r");
  if (f == nullptr) return -1;
  std::uint8_t b[4];
  std::int64_t v = -1;
  if (ff_fseek(f, offset, 0) < 0) {
    printk("get_curr_file_date_seg::Cannot seek file");
  } else if (ff_fread(b, 1, 4, f) == 4) {
    // The top byte is widened to unsigned before the shift, because shifting a set high bit into
    // an int would spoil the sign. The 64-bit result keeps every 32-bit entry apart from -1. Bytes
    // 10 27 00 00 (hex) give 10000.
    v = static_cast<std::int64_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  }
  ff_fclose(f);
  return v;
}

// Position of an index in the current date file, by entry number.
int place_of(dcf_drive_t* drv, std::uint32_t index) {
  // The answer counts entries, not bytes. seg_pos is a byte offset, so callers multiply by 4
  // before storing it there.
  if (drv->cur_seg < 0 || drv->cur_seg >= DCF_DATES || drv->date_table[drv->cur_seg] <= 0) return -1;
  return ds_find_entry(drv, drv->date_table[drv->cur_seg], index);
}

// File navigation works for root type 3 alone; another type gives null, which file_cmd turns into
// an error.
dcf_root_t* all_root(int type) {
  if (type != 3) return nullptr;
  return dcf_get_root(dcf_act_drive(), 3);
}

// Zero stands for "no usable index": it comes back for a null name and for an index the root
// rejects, and callers must test for it.
std::uint32_t index_of(const dcf_root_t* r, const char16_t* name) {
  const std::uint32_t i = name != nullptr ? dcfu_fn_to_index(name, r->dir_digits, r->file_digits) : 0;
  return dcfu_check_root_index(r, i) < 0 ? 0 : i;
}

// Makes the named file's date current and its entry the position.
int set_cur_file(dcf_drive_t* drv, const dcf_root_t* r, const char16_t* name) {
  const std::uint32_t index = index_of(r, name);
  ff_stat_t st{};
  // The stat proves that the file exists and also supplies the modification date, the first guess
  // for the date that lists it.
  if (index == 0 || ff_stat(name, &st) < 0) {
    printk("Cannot access the file");
    return -1;
  }
  // A recording closed after midnight is listed under the day it was named.
  const int date = ds_date_listing(drv, index, st.kit.mdate);
  // ds_seg_set switches the current date, which place_of below depends on, since it searches only
  // the current date's file.
  if (date < 0 || ds_seg_set(drv, date) < 0) {
    printk("Could not find the file in table");
    return -1;
  }
  const int at = place_of(drv, index);
  if (at < 0) return -1;
  drv->seg_pos = at * 4;
  return 0;
}

// Two kinds of command share this entry. The queries compare a given name with the current date's
// list and leave the position alone; the others pick an entry, move the position and write the
// object's name to the caller. All of them stay within the current date.
int file_cmd(std::uint32_t cmd, VP_INT arg) {
  dcf_drive_t* drv = ds_drive();
  if (!ds_ok(drv) || arg == 0) return -1;
  const VP_INT* a = rec(arg);
  dcf_root_t* r = all_root(static_cast<int>(a[0] & 0xffff));
  if (r == nullptr) return -1;
  // Word 1 is a name to read for the set and query commands, but the buffer to fill for the
  // commands that hand out a file.
  const auto* name = reinterpret_cast<const char16_t*>(a[1]);
  if (cmd == MW_DMF_DS_SET_CUR_FILE) return set_cur_file(drv, r, name);
  // The commands that hand out a file need date sorting on; a failed
  // lookup leaves an empty name.
  const bool hands_out = cmd >= MW_DMF_DS_GET_CUR_FILE && cmd <= MW_DMF_DS_GET_LAST_FILE;
  // The range test above counts on the hand-out commands being numbered in one unbroken run, with
  // no other command between them.
  auto* out = hands_out ? reinterpret_cast<char16_t*>(a[1]) : nullptr;
  if (out != nullptr) out[0] = 0;
  if (hands_out && !dcf_ds_enabled()) return -1;
  if (drv->cur_seg < 0 || drv->cur_seg >= DCF_DATES || drv->date_table[drv->cur_seg] <= 0) return -1;
  const int count = ds_count_of_date(drv, drv->date_table[drv->cur_seg]);
  if (count < 0) return -1;
  switch (cmd) {
    case MW_DMF_DS_IS_FIRST_FILE:
    case MW_DMF_DS_IS_LAST_FILE: {
      const std::uint32_t index = index_of(r, name);
      // Offsets are in bytes, four to an entry: with three files in the date the last entry lies
      // at 8.
      const std::int64_t v = entry_at(drv, cmd == MW_DMF_DS_IS_FIRST_FILE ? 0 : (count - 1) * 4);
      return index != 0 && v == static_cast<std::int64_t>(index) ? 1 : 0;
    }
    case MW_DMF_DS_GET_FILE_POS: {
      const std::uint32_t index = index_of(r, name);
      return index == 0 ? -1 : place_of(drv, index);
    }
    default: break;
  }
  // The new offset is worked out in a local and stored only after its entry has been read, so a
  // failed read leaves the position where it was.
  std::int32_t at = drv->seg_pos;
  switch (cmd) {
    case MW_DMF_DS_GET_CUR_FILE: break;
    // Wraps inside the date. With three files the offsets go 0, 4, 8 and then 0 again, because 8 +
    // 4 reaches 12.
    case MW_DMF_DS_GET_NEXT_FILE: at = at + 4 >= count * 4 ? 0 : at + 4; break;
    case MW_DMF_DS_GET_PREV_FILE:
      // An empty list has no last entry to wrap to; the formula below would give offset -4.
      if (count == 0) {
        printk("fseek error");
        return -1;
      }
      at = at - 4 < 0 ? (count - 1) * 4 : at - 4;
      break;
    case MW_DMF_DS_GET_FIRST_FILE: at = 0; break;
    case MW_DMF_DS_GET_LAST_FILE:
      if (count == 0) {
        printk("get_last_file_date_seg::fseek error");
        return -1;
      }
      at = (count - 1) * 4;
      break;
    default: return -1;
  }
  const std::int64_t v = entry_at(drv, at);
  if (v < 0) return -1;
  // Stored before the object is looked up. If the lookup fails the call returns -1 but the
  // position has moved, so the next step continues beyond the entry that could not be resolved.
  drv->seg_pos = at;
  // The entry's object, named as the numbered navigation names it.
  dcf_obj_info_t info{};
  if (dcfu_get_obj_info(r, &info, static_cast<std::uint32_t>(v), out, DCF_NAME_OUT) < 0) return -1;
  return info.count;
}

int set_mode(VP_INT arg) {
  if (arg == 0 || G_dcf == nullptr) return -1;
  if (!dcf_mem_large()) {
    printk("Date Sorting only apply to 1GB Platform");
    return -1;
  }
  // {mode, drive letter}: the mode is the drive's, not a root type's.
  const VP_INT* a = rec(arg);
  const int mode = static_cast<int>(a[0]);
  const auto letter = static_cast<std::uint16_t>(a[1]);
  // No root works while the flag changes.
  auto each_root = [](auto f) {
    for (int d = 0; d < DCF_DRIVES; ++d)
      for (dcf_root_t* r : G_dcf->drives[d].roots)
        if (G_dcf->drives[d].slot >= 0 && r != nullptr && r->mutex > 0) f(*r);
  };
  each_root([](dcf_root_t& r) { dcfu_lock(r.mutex); });
  if (mode == 0) {
    G_dcf->cfg.flags &= ~DCF_DS_ENABLED;
  } else if ((G_dcf->cfg.flags & DCF_DS_ENABLED) == 0) {
    // The letter is stored only on the change from off to on; a repeated enable keeps the one in
    // use.
    G_dcf->cfg.flags |= DCF_DS_ENABLED;
    G_dcf->ds_param = letter;
  }
  // The locks are given back before the card is checked and the drive activated, so neither runs
  // while holding them.
  each_root([](dcf_root_t& r) { dcfu_unlock(r.mutex); });
  if (mode == 0) return 0;
  dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
  // With no active drive there is nothing to index yet. The mode is already set, so this counts as
  // success.
  if (drv == nullptr || drv->slot < 0) return 0;
  // Either case is accepted, so both C and c give slot 2. Anything that is not a letter, zero
  // included, falls back to slot 0, as in init_date_sort_file.
  const int slot = letter >= u'A' && letter <= u'Z' ? letter - u'A' : letter >= u'a' && letter <= u'z' ? letter - u'a' : 0;
  scardmgr_status_t st{};
  if (scardmgr_get_status(slot, &st) < 0 || !st.present || st.write_protect) return -1;
  printk("Initialize Date sorting,it might take some time. Please wait...");
  return dcf_activate_drive(drv->drive, 1);
}

// Deletes every unprotected object of a date; protected ones keep their
// entries.
int delete_date(int type, int date) {
  // Walks the date's index file, removes the files of each object and collects in `kept` the
  // indexes that must stay listed. Then the date file is replaced by one holding only these, or
  // the date leaves the table when none remain.
  dcf_drive_t* drv = ds_drive();
  if (!ds_ok(drv)) return -1;
  dcf_root_t* r = dcf_get_root(drv->slot, type);
  if (r == nullptr) return -1;
  scardmgr_status_t st{};
  if (scardmgr_get_status(drv->drive[0] - u'A', &st) < 0 || st.write_protect) {
    printk("The Card's Write protect is on");
    return -1;
  }
  // Besides giving the count, this makes the date current, which ds_table_remove relies on when it
  // corrects the current place.
  const int count = ds_seg_set(drv, date);
  if (count < 0) {
    printk("Could not find the file in table");
    return -1;
  }
  // Room for every entry of the date up front: nothing is deleted when
  // the pool has none.
  dcf::PoolArray<std::int32_t> kept;
  // The extra place keeps the request above zero for a date file without entries.
  if (!kept.reserve(static_cast<std::size_t>(count) + 1)) return -1;
  DsReader in(drv, date);
  if (!in.ok()) return -1;
  for (std::uint32_t index = 0; in.next(index);) {
    Path pat{}, dir{};
    // Without a pattern the object's files cannot be found, so the entry is kept rather than lost.
    if (dcfu_make_obj_pattern(r, index, pat.data(), kPath, dir.data(), kPath) < 0) {
      kept.push_back(static_cast<std::int32_t>(index));
      continue;
    }
    // Names first: removing while searching the same directory is not safe.
    dcf::PoolArray<Path> files;
    bool locked = false;
    {
      Search s;
      if (!s.ok()) return -1;
      for (bool more = s.first(pat.data(), 0x61u); more; more = s.next()) {
        // Entries with bit 0x10 are passed over. A single file with bit 0x01 is enough to lock the
        // object, so its companion files are never deleted without it.
        if (s.attr() & 0x10u) continue;
        if (s.attr() & 0x01u) locked = true;
        Path f{};
        Text t(f.data(), kPath);
        // A tilde in the short name marks a generated alias, so the long name is used for the path
        // in that case.
        t.put(dir.data()).put(dcf::last_of(s.short_name(), u'~') >= 0 ? s.long_name() : s.short_name());
        if (!t.ok()) locked = true;  // a file it cannot name: the object stays whole
        else if (!files.push_back(f)) locked = true;  // no room for its names: the object stays whole
      }
    }
    const int nf = static_cast<int>(files.size());
    // An index whose files are already gone is not put in `kept`, so the rewrite drops its stale
    // entry.
    if (nf == 0) continue;
    if (locked) {
      kept.push_back(static_cast<std::int32_t>(index));
      continue;
    }
    // The object leaves the tables once, by its main file, while its
    // files are still there to give its size.
    for (int i = 0; i < nf; ++i) {
      const char16_t* f = files[static_cast<std::size_t>(i)].data();
      const int kind = dcfu_ext_type(f);
      if (kind >= 0 && dcfu_is_dcf_name(r, f) && !dcfu_prefix_tail_digits(r, f) && !dcfu_is_thm(f)) {
        dcf_del_file_at_real_root(type == 3 ? type : kind, f, index, 0);
        break;
      }
    }
    bool all_gone = true;
    for (int i = 0; i < nf; ++i)
      if (ff_remove(files[static_cast<std::size_t>(i)].data()) < 0) all_gone = false;
    // If even one file could not be removed the object is still partly there, and its date goes on
    // listing it.
    if (!all_gone) kept.push_back(static_cast<std::int32_t>(index));
    if ((G_dcf->cfg.flags & 0x1000u) && all_gone) {
      const int len = dcf_wcsnlen(dir.data(), kPath);
      // The directory text ends in a separator, since names are appended to it directly above. It
      // is cut off here for the directory calls.
      if (len > 0) dir[static_cast<std::size_t>(len - 1)] = 0;
      // Removing a directory that still holds other files fails, so the directory is taken out of
      // the tables only when it is really gone.
      if (ff_rmdir(dir.data()) >= 0) dmf_dcf_del_dir(type, dir.data());
    }
  }
  // The reader must let go of the date file before the file is removed below.
  in.close();
  char16_t p[48], copy[48];
  if (ds_date_path(drv, date, u"", p, 48) < 0 || ds_date_path(drv, date, u"_t", copy, 48) < 0) return -1;
  ff_remove(p);
  if (kept.empty()) {
    ds_table_remove(drv, ds_table_find(drv, date));
    return 0;
  }
  // The kept indexes are in the order they were read, so the new file is ascending like the old
  // one, which find_place needs.
  if (ds_write_date(drv, date, u"_t", kept.data(), static_cast<int>(kept.size())) < 0) {
    printk("delete_files_in_one_date_seg_fdate: could not open temp file");
    return -1;
  }
  // The old offset may lie beyond the end of the shortened list.
  drv->seg_pos = 0;
  return ff_rename(copy, p) < 0 ? -1 : 0;
}

}  // namespace

// Entry point for the numbered commands. Mode, date and file commands go to set_mode, seg_cmd and
// file_cmd; deletion either runs here or is queued as an async operation. Unknown commands give
// -1.
int dcf_ds_cmd(std::uint32_t cmd, VP_INT arg) {
  switch (cmd) {
    case MW_DMF_SET_DATE_SORT_MODE: return set_mode(arg);
    case MW_DMF_SET_CUR_DATE_SEG:
    case MW_DMF_GET_CUR_DATE_SEG:
    case MW_DMF_GET_NEXT_DATE_SEG:
    case MW_DMF_GET_PREV_DATE_SEG:
    case MW_DMF_GET_FIRST_DATE_SEG:
    case MW_DMF_GET_LAST_DATE_SEG:
    case MW_DMF_GET_DATE_SEG_POS:
    case MW_DMF_GET_DATE_SEG_AMOUNT: return seg_cmd(cmd, arg);
    case MW_DMF_DS_SET_CUR_FILE:
    case MW_DMF_DS_GET_CUR_FILE:
    case MW_DMF_DS_GET_NEXT_FILE:
    case MW_DMF_DS_GET_PREV_FILE:
    case MW_DMF_DS_GET_FIRST_FILE:
    case MW_DMF_DS_GET_LAST_FILE:
    case MW_DMF_DS_IS_FIRST_FILE:
    case MW_DMF_DS_IS_LAST_FILE:
    case MW_DMF_DS_GET_FILE_POS: return file_cmd(cmd, arg);
    case MW_DMF_DEL_DATE_DIR: {
      if (arg == 0) return -1;
      const VP_INT* a = rec(arg);
      // This command takes year, month and day and queues the work, while MW_DMF_DEL_DATE_SEG
      // below expects the packed date code in word 1 and deletes before it returns.
      const int code = dcf_ds_code(static_cast<int>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3]));
      return mw_async_op_cmd(MW_ASYNC_DEL_DATE_SEG, a[0] & 0xffff, code);
    }
    case MW_DMF_DEL_ALL_DATE_SEG: {
      dcf_drive_t* drv = ds_drive();
      // The drive's failure bits are deliberately not tested, because init_date_sort_file is what
      // clears them. It drops the index files and the table; the recordings stay.
      return drv == nullptr ? -1 : init_date_sort_file(drv);
    }
    case MW_DMF_DEL_DATE_SEG:
      if (arg == 0) return -1;
      return delete_date(static_cast<int>(rec(arg)[0] & 0xffff), static_cast<int>(rec(arg)[1]));
    default: return -1;
  }
}

namespace {

// The direct functions check what the commands leave to the mode command.
bool direct_ok(bool quiet = false) {
  if (!dcf_mem_large()) {
    printk("Date Sorting only apply to 1GB Platform");
    return false;
  }
  // `quiet` silences only the message for the disabled mode, not the one about memory.
  if (G_dcf == nullptr || (G_dcf->cfg.flags & DCF_DS_ENABLED) == 0) {
    if (!quiet) printk("!!!!!! Date sorting is not enabled!");
    return false;
  }
  return true;
}

int direct_seg(std::uint32_t cmd, VP_INT a, VP_INT b, VP_INT c) {
  if (!direct_ok()) return -1;
  // Builds the same word array a command caller would pass, with word 0 unused by seg_cmd. It
  // lives on this stack frame, which is enough because seg_cmd finishes with it before returning.
  const VP_INT rec[4] = {0, a, b, c};
  return seg_cmd(cmd, reinterpret_cast<VP_INT>(rec));
}

// A null pointer becomes 0, which put_int skips, so callers may pass null for parts they do not
// need.
VP_INT out(std::int32_t* p) { return reinterpret_cast<VP_INT>(p); }

}  // namespace

int dcf_ds_set_cur_date_seg(int year, int month, int day) { return direct_seg(MW_DMF_SET_CUR_DATE_SEG, year, month, day); }
int dcf_ds_get_cur_date_seg(std::int32_t* y, std::int32_t* m, std::int32_t* d) {
  return direct_seg(MW_DMF_GET_CUR_DATE_SEG, out(y), out(m), out(d));
}
int dcf_ds_get_next_date_seg(std::int32_t* y, std::int32_t* m, std::int32_t* d) {
  return direct_seg(MW_DMF_GET_NEXT_DATE_SEG, out(y), out(m), out(d));
}
int dcf_ds_get_prev_date_seg(std::int32_t* y, std::int32_t* m, std::int32_t* d) {
  return direct_seg(MW_DMF_GET_PREV_DATE_SEG, out(y), out(m), out(d));
}
int dcf_ds_get_first_date_seg(std::int32_t* y, std::int32_t* m, std::int32_t* d) {
  return direct_seg(MW_DMF_GET_FIRST_DATE_SEG, out(y), out(m), out(d));
}
int dcf_ds_get_last_date_seg(std::int32_t* y, std::int32_t* m, std::int32_t* d) {
  return direct_seg(MW_DMF_GET_LAST_DATE_SEG, out(y), out(m), out(d));
}
int dcf_ds_get_date_seg_amount(std::int32_t* count) { return direct_seg(MW_DMF_GET_DATE_SEG_AMOUNT, out(count), 0, 0); }
int dcf_ds_get_date_seg_pos(int year, int month, int day) { return direct_seg(MW_DMF_GET_DATE_SEG_POS, year, month, day); }
int dcf_ds_reset(void) {
  if (!direct_ok()) return -1;
  dcf_drive_t* drv = ds_drive();
  return drv == nullptr ? -1 : init_date_sort_file(drv);
}
int dcf_ds_del_date_seg(int root_type, int year, int month, int day) {
  if (!direct_ok()) return -1;
  return delete_date(root_type, dcf_ds_code(year, month, day));
}
int dcf_ds_del_date_async(int root_type, int year, int month, int day) {
  if (!direct_ok(true)) return -1;
  return mw_async_op_cmd(MW_ASYNC_DEL_DATE_SEG, root_type, dcf_ds_code(year, month, day));
}

namespace {

// Answers -1 for an empty table, which `go` then refuses.
int last_place(const dcf_drive_t* drv) {
  int last = -1;
  for (int i = 0; i < DCF_DATES && drv->date_table[i] > 0; ++i) last = i;
  return last;
}

// Entry `k` (-1: the last) of the date at `place`, which becomes current.
std::int64_t go(dcf_drive_t* drv, int place, int k) {
  if (place < 0 || place >= DCF_DATES || drv->date_table[place] <= 0) return -1;
  const int count = ds_count_of_date(drv, drv->date_table[place]);
  // An empty date has no entry to stand on, so the current date is left unchanged.
  if (count <= 0) return -1;
  // Must precede entry_at, which opens the file of whatever date is current.
  drv->cur_seg = place;
  // With three entries, -1 gives offset 8, 1 gives 4, and a number past the end such as 7 is held
  // to 8.
  const std::int32_t at = (k < 0 ? count - 1 : std::min(k, count - 1)) * 4;
  const std::int64_t v = entry_at(drv, at);
  if (v >= 0) drv->seg_pos = at;
  return v;
}

bool has_current(const dcf_drive_t* drv) {
  return ds_ok(drv) && drv->cur_seg >= 0 && drv->cur_seg < DCF_DATES && drv->date_table[drv->cur_seg] > 0;
}

}  // namespace

// Entries across dates: past the end of a date the next date's first entry,
// after the last date the first date's first; backwards alike.
std::int64_t get_next_file_date_seg(dcf_drive_t* drv) {
  if (!has_current(drv)) return -1;
  const int count = ds_count_of_date(drv, drv->date_table[drv->cur_seg]);
  if (count < 0) return -1;
  // With three entries, offset 4 moves to entry 2 because 8 is below 12; from offset 8 the step
  // leaves the date. If there is only one date, the wrap returns to its own first entry.
  if (drv->seg_pos + 4 < count * 4) return go(drv, drv->cur_seg, drv->seg_pos / 4 + 1);
  return go(drv, drv->cur_seg + 1 <= last_place(drv) ? drv->cur_seg + 1 : 0, 0);
}

std::int64_t get_prev_file_date_seg(dcf_drive_t* drv) {
  if (!has_current(drv)) return -1;
  // Offset 8 steps back to entry 1. Only offset 0 crosses into the previous date, where -1 asks
  // `go` for the last entry.
  if (drv->seg_pos >= 4) return go(drv, drv->cur_seg, drv->seg_pos / 4 - 1);
  const int place = drv->cur_seg > 0 ? drv->cur_seg - 1 : last_place(drv);
  const std::int64_t v = go(drv, place, -1);
  if (v < 0) printk("get_prev_file_date_seg::fail to get_last_date_seg");
  return v;
}

std::int64_t get_first_file_date_seg(dcf_drive_t* drv) {
  const std::int64_t v = ds_ok(drv) ? go(drv, 0, 0) : -1;
  if (v < 0) printk("get_first_file_date_seg::fail to get_first_date_seg");
  return v;
}

std::int64_t get_last_file_date_seg(dcf_drive_t* drv) {
  const std::int64_t v = ds_ok(drv) ? go(drv, last_place(drv), -1) : -1;
  if (v < 0) printk("get_last_file_date_seg::fail to get_last_date_seg");
  return v;
}

int ds_is_first_of_all(dcf_drive_t* drv, std::uint32_t index) {
  if (!ds_ok(drv) || drv->date_table[0] <= 0) return 0;
  DsReader in(drv, drv->date_table[0]);
  std::uint32_t v = 0;
  // The first table place is the oldest date and its first entry the lowest index, so one read
  // decides. An unreadable or empty file answers 0.
  return in.next(v) && v == index ? 1 : 0;
}

int ds_is_last_of_all(dcf_drive_t* drv, std::uint32_t index) {
  const int place = ds_ok(drv) ? last_place(drv) : -1;
  if (place < 0) return 0;
  const int count = ds_count_of_date(drv, drv->date_table[place]);
  if (count <= 0) return 0;
  DsReader in(drv, drv->date_table[place]);
  std::uint32_t v = 0;
  // The reader has no seek, so the list is read through and `v` is left holding the last entry.
  for (int i = 0; i < count && in.next(v);) ++i;
  return v == index ? 1 : 0;
}

int ds_global_pos(dcf_drive_t* drv) {
  if (!has_current(drv)) return -1;
  int pos = 0;
  // Position over all dates, counted from 0: the lengths of the earlier dates plus the entry
  // number in the current one. After dates of 3 and 5 files, offset 8 gives 3 + 5 + 2 = 10. Each
  // earlier date costs a file lookup.
  for (int i = 0; i < drv->cur_seg; ++i) {
    const int n = ds_count_of_date(drv, drv->date_table[i]);
    if (n < 0) return -1;
    pos += n;
  }
  return pos + drv->seg_pos / 4;
}
