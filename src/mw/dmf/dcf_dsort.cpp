// Date-sort index files: one file per recording date ("22561.DBX" for
// 2024-01-01) in the hidden directory MISC\X\ of the date-sort drive, each a
// run of ascending little-endian 32-bit DCF indexes. A card scan appends
// {date, index} records to "rtmp.DBX"; an external sort with a cluster-sized
// buffer builds every date file from it.
#include <algorithm>
#include <array>
#include <cstdint>

#include "dcf.h"
#include "dcf_text.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/le.h"

using dcf::Text;

namespace {

using le::put32;
using le::get32;

constexpr int kPath = 48;
// Sixteen records of 8 bytes make a 128-byte read on the stack.
constexpr int kChunkRecords = 16;  // build-file records read at a time
// Also limits open files: a full merge holds eight inputs and one output, while the build file
// stays open beside them.
constexpr int kFanIn = 8;          // runs merged at once
constexpr std::uint32_t kNoHead = 0x47ce2710u;  // above the largest index (999, 9999)

using Path = std::array<char16_t, kPath>;

bool usable(const dcf_drive_t* drv) { return drv != nullptr && (drv->flags & DCF_DS_STATE) == 0; }

// open_file is the build file of a scan. Clearing the pointer lets this be called again without
// closing the handle twice.
void close_open(dcf_drive_t* drv) {
  if (drv->open_file != nullptr) {
    ff_fclose(drv->open_file);
    drv->open_file = nullptr;
  }
}

bool path_of(const dcf_drive_t* drv, int date, const char16_t* tail, Path& out) {
  return ds_date_path(drv, date, tail, out.data(), kPath) == 0;
}

// -1 tells a missing file apart from an empty one, which gives 0.
std::int64_t size_of(const char16_t* path) {
  ff_stat_t st{};
  if (ff_stat(path, &st) < 0) return -1;
  return static_cast<std::int64_t>(st.size);
}

// Writes entries as 32-bit little-endian words.
bool write_entries(ff_file_t* f, const std::int32_t* v, int n) {
  // Entries go out in blocks of up to 32 words, so 70 entries become writes of 128, 128 and 24
  // bytes. Zero entries write nothing and succeed.
  std::uint8_t b[128];
  for (int i = 0; i < n;) {
    int k = 0;
    for (; k < 32 && i < n; ++k, ++i) put32(b + 4 * k, static_cast<std::uint32_t>(v[i]));
    if (ff_fwrite(b, 1, static_cast<std::uint32_t>(4 * k), f) != static_cast<std::uint32_t>(4 * k)) return false;
  }
  return true;
}

bool write_file(const char16_t* path, const std::int32_t* v, int n) {
  ff_file_t* f = ff_fopen(path, u"w+");
  if (f == nullptr) return false;
  const bool ok = write_entries(f, v, n);
  // The close is evaluated first, so the file is closed even after a failed write, and a failing
  // close counts as a failed write.
  return ff_fclose(f) >= 0 && ok;
}

// Place of a new date: a match, or the first larger entry, or the end.
int table_insert(dcf_drive_t* drv, int date) {
  // Keeps the table ascending and free of duplicates. The current place is not shifted along with
  // the entries: ds_append_file sets it afterwards and ds_sort_all resets it.
  int at = 0;
  for (; at < drv->seg_count && drv->date_table[at] > 0; ++at) {
    if (drv->date_table[at] == date) return at;
    if (drv->date_table[at] > date) break;
  }
  // Tested only after the search, so a date already listed is still found when the table is full.
  if (at >= DCF_DATES || drv->seg_count >= DCF_DATES) {
    printk("date_table full");
    return -1;
  }
  // Moves from the end so that no entry is overwritten before it is copied. Putting 22562 into
  // {22561, 22563} shifts 22563 to place 2 and leaves place 1 free.
  for (int i = drv->seg_count; i > at; --i) drv->date_table[i] = drv->date_table[i - 1];
  drv->date_table[at] = date;
  ++drv->seg_count;
  return at;
}

// One sorted run being merged: its file and a window of entries.
struct Run {
  ff_file_t* f = nullptr;
  std::array<std::int32_t, 32> buf{};
  int len = 0, at = 0;
  bool next(std::int32_t& head) {
    // The window is refilled only when it is used up. A read that yields no whole entry means the
    // run is finished, and `head` is left untouched.
    if (at == len) {
      std::uint8_t b[128];
      const auto got = static_cast<int>(ff_fread(b, 1, sizeof b, f) / 4);
      for (int i = 0; i < got; ++i) buf[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(get32(b + 4 * i));
      len = got;
      at = 0;
      if (len == 0) return false;
    }
    head = buf[static_cast<std::size_t>(at++)];
    return true;
  }
};

// Merges sorted run files into `out` (created); the inputs stay.
bool merge_runs(const Path* in, int n, const char16_t* out) {
  // `n` must not exceed kFanIn, the size of both arrays. Each round writes the smallest head and
  // replaces it from the same run, so only one window per run is in memory.
  std::array<Run, kFanIn> runs{};
  std::array<std::int32_t, kFanIn> heads{};
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    runs[static_cast<std::size_t>(i)].f = ff_fopen(in[i].data(), u"r");
    if (runs[static_cast<std::size_t>(i)].f == nullptr) ok = false;
  }
  // The output is created only when every input could be opened, so a failed open does not
  // truncate an existing file.
  ff_file_t* o = ok ? ff_fopen(out, u"w+") : nullptr;
  if (o == nullptr) ok = false;
  if (ok) {
    // A run without entries gets head -1, which get_min_date_list passes over. Indexes are not
    // negative, so the mark cannot be mistaken for one.
    for (int i = 0; i < n; ++i)
      if (!runs[static_cast<std::size_t>(i)].next(heads[static_cast<std::size_t>(i)])) heads[static_cast<std::size_t>(i)] = -1;
    std::array<std::int32_t, 32> pending{};
    int np = 0;
    for (;;) {
      std::int32_t second = 0;
      // With heads {5, 3, -1} this picks run 1, writes 3 and fetches that run's next entry. The
      // result is -1 once all runs are finished.
      const int k = get_min_date_list(heads.data(), n, &second);
      if (k < 0) break;
      pending[static_cast<std::size_t>(np++)] = heads[static_cast<std::size_t>(k)];
      if (np == 32) {
        ok = ok && write_entries(o, pending.data(), np);
        np = 0;
      }
      if (!runs[static_cast<std::size_t>(k)].next(heads[static_cast<std::size_t>(k)])) heads[static_cast<std::size_t>(k)] = -1;
    }
    // Writes what is left of the last block, which may be nothing.
    ok = ok && write_entries(o, pending.data(), np);
  }
  // Runs on the failure path too, where some of the inputs may never have been opened.
  for (int i = 0; i < n; ++i)
    if (runs[static_cast<std::size_t>(i)].f != nullptr) ff_fclose(runs[static_cast<std::size_t>(i)].f);
  if (o != nullptr && ff_fclose(o) < 0) ok = false;
  return ok;
}

bool run_path(const dcf_drive_t* drv, int date, int run, Path& out) {
  char16_t tail[8];
  Text t(tail, 8);
  // Four digits are enough, because sort_in_file refuses to go on when the run number reaches
  // 9999.
  t.put(u'_').num(static_cast<std::uint32_t>(run), 4);
  return t.ok() && path_of(drv, date, tail, out);
}

void remove_runs(const dcf_drive_t* drv, int date) {
  char16_t pat[16];
  Text t(pat, 16);
  // The digit count is worked out as in ds_date_path, so the pattern matches the names made there.
  // For 22561 it is "22561_*.*", which leaves the finished "22561.DBX" alone.
  t.num(static_cast<std::uint32_t>(date), date >= 10000 ? 5 : date >= 1000 ? 4 : date >= 100 ? 3 : date >= 10 ? 2 : 1);
  t.put(u"_*.*");
  std::uint32_t n = 0;
  if (t.ok()) ff_cleandir(drv->ds_dir, pat, 0x2007fu, &n);
}

// Offset of the first entry not below `index` in an open date file, and
// whether it equals it.
std::int64_t find_place(ff_file_t* f, std::uint32_t index, bool& equal) {
  // Relies on the entries being ascending. In a file holding 10, 20, 30, index 20 gives offset 4
  // and equal, 25 gives 8, and 40 gives 12, the end.
  equal = false;
  if (ff_fseek(f, 0, 0) < 0) return -1;
  std::int64_t off = 0;
  std::uint8_t b[128];
  for (;;) {
    const auto got = static_cast<int>(ff_fread(b, 1, sizeof b, f) / 4);
    for (int i = 0; i < got; ++i, off += 4) {
      const std::uint32_t v = get32(b + 4 * i);
      if (v >= index) {
        equal = v == index;
        return off;
      }
    }
    // Fewer than 32 entries means the end of the file, and `off` then stands just behind the last
    // whole entry.
    if (got < 32) return off;
  }
}

}  // namespace

int dcf_ds_code(int year, int month, int day) {
  // Day in bits 0 to 4, month in bits 5 to 8, years since 1980 above them. 2024-01-01 gives 1 + 32
  // + 44 * 512 = 22561. With the year on top, comparing codes as numbers compares the dates.
  return (day & 0x1f) | ((month & 0xf) << 5) | (((year - 1980) << 9) & 0xfe00);
}

int dcf_ds_enabled(void) { return G_dcf != nullptr && (G_dcf->cfg.flags & DCF_DS_ENABLED) && dcf_mem_large(); }

int dcf_ds_today(void) {
  sys_tm t{};
  sys_get_time(&t);
  // The system month counts from 0, the date code's month from 1.
  return dcf_ds_code(t.year, t.mon + 1, t.mday);
}

int ds_date_path(const dcf_drive_t* drv, int date, const char16_t* tail, char16_t* out, int codes) {
  // Rejects the -1 of unused table places as well as anything outside 16 bits.
  if (drv == nullptr || out == nullptr || date <= 0 || date > 0xffff) return -1;
  Text t(out, codes);
  t.put(drv->ds_dir);
  // The number is written without leading zeros, so its width follows its size. `tail` comes
  // between it and the extension, as in "22561_t.DBX" for a rewrite copy.
  t.num(static_cast<std::uint32_t>(date), date >= 10000 ? 5 : date >= 1000 ? 4 : date >= 100 ? 3 : date >= 10 ? 2 : 1);
  t.put(tail).put(u".DBX");
  if (!t.ok()) {
    // A path that did not fit is emptied, so a cut-off name cannot reach a file call.
    out[0] = 0;
    return -1;
  }
  return 0;
}

ff_file_t* ds_open_date(const dcf_drive_t* drv, int date, const char16_t* mode) {
  Path p{};
  ff_file_t* f = path_of(drv, date, u"", p) ? ff_fopen(p.data(), mode) : nullptr;
  if (f == nullptr) printk("could not open date file");
  return f;
}

int ds_write_date(const dcf_drive_t* drv, int date, const char16_t* tail, const std::int32_t* v, int n) {
  Path p{};
  return path_of(drv, date, tail, p) && write_file(p.data(), v, n) ? 0 : -1;
}

int ds_table_find(const dcf_drive_t* drv, int date) {
  // Only positive entries are compared, so looking for -1 or 0 finds nothing.
  for (int i = 0; i < DCF_DATES && drv->date_table[i] > 0; ++i)
    if (drv->date_table[i] == date) return i;
  return -1;
}

void ds_table_remove(dcf_drive_t* drv, int place) {
  // Out-of-range places are ignored, so the -1 of a failed ds_table_find may be passed straight
  // in.
  if (place < 0 || place >= DCF_DATES) return;
  for (int i = place; i + 1 < DCF_DATES; ++i) drv->date_table[i] = drv->date_table[i + 1];
  // The freed last place gets the end mark that the scans over the table stop at.
  drv->date_table[DCF_DATES - 1] = -1;
  if (drv->seg_count > 0) --drv->seg_count;
  // Needed when the last date goes: with three dates and place 2 current and removed, the current
  // place falls back to 1. An earlier removal would not shift it, but delete_date and
  // delete_from_data_seg make the date current before removing it.
  if (drv->cur_seg > 0 && drv->date_table[drv->cur_seg] <= 0) --drv->cur_seg;
  drv->seg_pos = 0;
}

int init_date_sort_file(dcf_drive_t* drv) {
  if (drv == nullptr || G_dcf == nullptr) return -1;
  // The build file lies in the directory that is emptied at the end, so it must be closed first.
  close_open(drv);
  drv->cur_seg = drv->seg_count = drv->seg_pos = 0;
  // Old failure marks are cleared so that a changed card gets a new try; the checks below set them
  // again if needed.
  drv->flags &= ~DCF_DS_STATE;
  std::fill(drv->date_table, drv->date_table + DCF_DATES, -1);
  // With the mode off, an empty table is the intended result and not an error.
  if (!dcf_ds_enabled()) return 0;
  // Without a configured letter the index files go to drive A. Lower case is raised, since the
  // letter becomes part of the path.
  char16_t letter = G_dcf->ds_param == 0 ? u'A' : static_cast<char16_t>(G_dcf->ds_param);
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 0x20);
  const int slot = letter >= u'A' && letter <= u'Z' ? letter - u'A' : 0;
  scardmgr_status_t st{};
  if (scardmgr_get_status(slot, &st) < 0) {
    printk("init_date_sort_file: cannot get card(%d) status...", slot);
    drv->flags |= DCF_DS_BAD;
    return -1;
  }
  if (!st.present) {
    printk("init_date_sort_file: no card in slot(%d)", slot);
    drv->flags |= DCF_DS_BAD;
    return -1;
  }
  if (st.write_protect) {
    printk("init_date_sort_file: slot(%d) is Write protected", slot);
    // Write protection has its own mark, apart from DCF_DS_BAD, because the index files cannot be
    // written but the card itself may be fine.
    drv->flags |= DCF_DS_WP;
    return -1;
  }
  if (st.part_type <= 0) {
    // Only the internal drive is ours to format; a removable medium
    // without a file system is the user's and stays untouched.
    if (slot != 0 || ff_format('A', "") < 0) {
      printk("init_date_sort_file: slot(%d) has no file system", slot);
      drv->flags |= DCF_DS_BAD;
      return -1;
    }
  }
  Text t(drv->ds_dir, DCF_DS_DIR);
  // The directory lies on the date-sort drive and is named after the drive it describes: letter A
  // and drive B give "A:\MISC\B\".
  t.put(letter).put(u":\\MISC\\").put(drv->drive[0]).put(u'\\');
  Path dir{};
  // The same path without the closing backslash, as the directory check and the attribute call
  // take it.
  Text(dir.data(), kPath).put(drv->ds_dir, dcf_wcsnlen(drv->ds_dir, DCF_DS_DIR) - 1);
  const int is = dcfu_is_dir(dir.data());
  if (is == 0) {
    Path misc{};
    // Seven characters are the "A:\MISC" part.
    Text(misc.data(), kPath).put(drv->ds_dir, 7);
    // Looked up before the directories are made, so that only a MISC created here is hidden and
    // one that was there already keeps its attributes.
    const bool made_misc = dcfu_is_dir(misc.data()) == 0;
    if (dcfu_mkdir_path(drv->ds_dir) < 0) {
      drv->flags |= DCF_DS_BAD;
      return -1;
    }
    if (made_misc) ff_setattr_dir(misc.data(), 0x02u);
    ff_setattr_dir(dir.data(), 0x02u);
  } else if (is < 0) {
    printk("Date sort init: A File with the cache directory name exists!!");
    drv->flags |= DCF_DS_BAD;
    return -1;
  }
  std::uint32_t n = 0;
  // The table has just been emptied, so index files from an earlier run no longer belong to any
  // date and are cleared away.
  ff_cleandir(drv->ds_dir, u"*.DBX", 0x21020u, &n);
  return 0;
}

int ds_scan_add(dcf_drive_t* drv, std::uint32_t index, int date) {
  if (!usable(drv) || date <= 0) return -1;
  // Comes first so that a date the full table refuses leaves no record in the build file.
  if (table_insert(drv, date) < 0) return -1;
  // The file is created with the first record, so after a scan that found nothing it does not
  // exist and ds_sort_all has no work. Mode "w+" allows reading it back for the sort.
  if (drv->open_file == nullptr) {
    Path p{};
    Text(p.data(), kPath).put(drv->ds_dir).put(u"rtmp.DBX");
    drv->open_file = ff_fopen(p.data(), u"w+");
    if (drv->open_file == nullptr) {
      printk("could not open date file");
      return -1;
    }
  }
  std::uint8_t rec[8];
  // Eight bytes per record, date first and then index; fillup_buffer reads them in the same
  // layout.
  put32(rec, static_cast<std::uint32_t>(date));
  put32(rec + 4, index);
  return ff_fwrite(rec, 1, 8, drv->open_file) == 8 ? 0 : -1;
}

int fillup_buffer(dcf_drive_t* drv, int date, std::int32_t* buffer, int* count, int cont) {
  ff_file_t* f = drv->open_file;
  // `count` carries the buffer's capacity in and the number of entries out. The return value is 1
  // when the buffer is full and more may follow, 0 at the end of the build file and -1 on error.
  // With `cont` at 0 reading starts from the beginning.
  const int cap = *count;
  *count = 0;
  if (f == nullptr) return -1;
  if (cont == 0) {
    const int e = ff_fseek(f, 0, 0);
    if (e < 0) {
      printk("fillup_buffer: ff_fseek Fail %d", e);
      return -1;
    }
  }
  int n = 0;
  std::uint8_t b[8 * kChunkRecords];
  for (;;) {
    // Reached when the buffer filled exactly at the end of a chunk; the file then already stands
    // at the next unread record.
    if (n == cap) break;
    const std::int64_t at = ff_ftell(f);
    const std::uint32_t got = ff_fread(b, 1, sizeof b, f);
    const int recs = static_cast<int>(got / 8);
    int i = 0;
    for (; i < recs && n < cap; ++i)
      if (static_cast<std::int32_t>(get32(b + 8 * i)) == date) buffer[n++] = static_cast<std::int32_t>(get32(b + 8 * i + 4));
    // If the chunk began at byte 256 and five of its records were looked at, the seek goes to 256
    // + 40 = 296, so the other records are neither lost nor taken twice.
    if (i < recs) {
      // Full: the next call starts at the first record not looked at.
      ff_fseek(f, static_cast<std::int32_t>(at + 8 * i), 0);
      break;
    }
    if (got < sizeof b) {
      *count = n;
      // A short read is the normal end only if it reaches the recorded size. With 200 bytes, the
      // second read starts at 128 and gets 72, which makes 200; stopping earlier is a read error.
      if (at + got >= drv->build_bytes) return 0;
      printk("fillup_buffer: fread error %d", static_cast<int>(got));
      return -1;
    }
  }
  *count = n;
  return 1;
}

// Finds the smallest head in one pass and also reports the runner-up. Heads {7, -1, 4, 9} give
// place 2 with `second` 7. Finished runs are negative and skipped, and among equal heads the first
// one wins.
int get_min_date_list(const std::int32_t* heads, int count, std::int32_t* second) {
  std::uint32_t best = kNoHead, next = kNoHead;
  int at = -1;
  for (int i = 0; i < count; ++i) {
    if (heads[i] < 0) continue;
    const auto v = static_cast<std::uint32_t>(heads[i]);
    if (v < best) {
      next = best;
      best = v;
      at = i;
    } else if (v < next) {
      next = v;
    }
  }
  if (second != nullptr) *second = next == kNoHead ? -1 : static_cast<std::int32_t>(next);
  return at;
}

int sort_in_file(dcf_drive_t* drv, int date, std::uint32_t cluster_bytes, int passes, std::int32_t* buffer) {
  if (drv->open_file == nullptr) {
    printk("sort_in_file: Invalid Temp file");
    return -1;
  }
  // The buffer holds one cluster of 32-bit entries, so a cluster of 32768 bytes sorts 8192 entries
  // at a time.
  const int cap = static_cast<int>(cluster_bytes / 4);
  int count = cap;
  int r = fillup_buffer(drv, date, buffer, &count, 0);
  if (r < 0) {
    printk("fail to do fillup_buffer");
    return -1;
  }
  std::sort(buffer, buffer + count);
  Path out{};
  if (!path_of(drv, date, u"", out)) return -1;
  // All entries of the date fitted into the buffer, so the date file is written directly and no
  // runs are needed.
  if (r == 0) {
    if (!write_file(out.data(), buffer, count)) {
      printk("sort_in_file: Could not open file(%d)..%d", __LINE__, -1);
      return -1;
    }
    return 0;
  }
  // More entries than one buffer: sorted runs, then a k-way merge.
  int runs = 0;
  bool ok = true;
  for (;;) {
    // The count is 0 when the previous fill ended exactly on the date's last entry; an empty run
    // would serve no purpose.
    if (count > 0) {
      Path run{};
      // `passes` is the caller's upper estimate of the runs needed, so going beyond it stops a
      // loop that is making no progress.
      if (runs >= 9999 || runs > passes || !run_path(drv, date, runs, run) || !write_file(run.data(), buffer, count)) {
        ok = false;
        break;
      }
      ++runs;
    }
    if (r == 0) break;
    count = cap;
    r = fillup_buffer(drv, date, buffer, &count, 1);
    if (r < 0) {
      printk("fail to do fillup_buffer");
      ok = false;
      break;
    }
    std::sort(buffer, buffer + count);
  }
  // Groups of runs merge into new runs until one merge makes the date file.
  int first = 0;
  // Merged runs get new numbers at the end. With 20 runs, 0 to 7 become run 20 and 8 to 15 become
  // run 21, which leaves 16 to 21 for the final merge.
  while (ok && runs - first > kFanIn) {
    std::array<Path, kFanIn> in{};
    for (int i = 0; i < kFanIn; ++i) ok = ok && run_path(drv, date, first + i, in[static_cast<std::size_t>(i)]);
    Path merged{};
    ok = ok && runs < 9999 && run_path(drv, date, runs, merged) && merge_runs(in.data(), kFanIn, merged.data());
    // The inputs are removed only after their merge succeeded, which also keeps the card space in
    // use down.
    for (int i = 0; ok && i < kFanIn; ++i) ff_remove(in[static_cast<std::size_t>(i)].data());
    first += kFanIn;
    ++runs;
  }
  if (ok) {
    std::array<Path, kFanIn> in{};
    for (int i = first; i < runs; ++i) ok = ok && run_path(drv, date, i, in[static_cast<std::size_t>(i - first)]);
    ok = ok && merge_runs(in.data(), runs - first, out.data());
  }
  // Clears the runs on success and on failure alike.
  remove_runs(drv, date);
  if (!ok) {
    printk("sort_in_file: get_min_date_list returns fail");
    // An incomplete date file must not be taken for the real list.
    ff_remove(out.data());
    return -1;
  }
  return 0;
}

int ds_sort_all(dcf_drive_t* drv) {
  if (!usable(drv)) return -1;
  if (drv->open_file == nullptr) return 0;  // nothing was found
  ff_dev_info_t dev{};
  // The zero checks also protect the divisions by the cluster size below.
  if (ff_getdev(drv->drive[0], &dev) < 0 || dev.bytes_per_sector == 0 || dev.sectors_per_cluster == 0) {
    printk("sort_in_file: Cannot get device info");
    return -1;
  }
  const std::uint32_t cluster = dev.bytes_per_sector * dev.sectors_per_cluster;
  auto* buffer = static_cast<std::int32_t*>(dcf::take(cluster, "Fail to get mpl, size %x"));
  if (buffer == nullptr) return -1;
  ff_fseek(drv->open_file, 0, 2);
  const std::int64_t end = ff_ftell(drv->open_file);
  // fillup_buffer compares its reads with this size, so it has to be set before the first sort.
  drv->build_bytes = end < 0 ? 0u : static_cast<std::uint32_t>(end);
  // Full buffers needed if every record had the same date, plus one: 10000 records with 4096
  // entries to a cluster give 2 + 1 = 3.
  const int passes = static_cast<int>((drv->build_bytes / 8) / (cluster / 4) + 1);
  int result = 0;
  for (int i = 0; i < DCF_DATES && drv->date_table[i] > 0; ++i) {
    std::fill(buffer, buffer + cluster / 4, 0);
    // A date that fails does not stop the others, but the whole call then reports -1. Each date
    // reads the build file again from its start.
    if (sort_in_file(drv, drv->date_table[i], cluster, passes, buffer) < 0) result = -1;
  }
  drv->cur_seg = drv->seg_pos = 0;
  mw_mpl_rel(MW_MPL_HEAP, buffer);
  // Closed before it is removed; once the date files exist the build file has no further use.
  close_open(drv);
  Path p{};
  Text(p.data(), kPath).put(drv->ds_dir).put(u"rtmp.DBX");
  ff_remove(p.data());
  return result;
}

int ds_count_of_date(dcf_drive_t* drv, int date) {
  Path p{};
  const std::int64_t size = path_of(drv, date, u"", p) ? size_of(p.data()) : -1;
  if (size < 0) {
    printk("Cannot access the file");
    return -1;
  }
  // The length comes from the file size alone, so nothing is read and an incomplete last word is
  // not counted.
  return static_cast<int>(size / 4);
}

int ds_seg_set(dcf_drive_t* drv, int date) {
  if (!usable(drv)) return -1;
  const int place = ds_table_find(drv, date);
  if (place < 0) return -1;
  const int count = ds_count_of_date(drv, date);
  if (count < 0) return -1;
  if (place == drv->cur_seg) {
    // Setting the date that is already current keeps the position, held within the list: offset 20
    // in a list of three becomes 8. Another date starts at 0.
    drv->seg_pos = std::clamp(drv->seg_pos, 0, count > 0 ? (count - 1) * 4 : 0);
  } else {
    drv->cur_seg = place;
    drv->seg_pos = 0;
  }
  return count;
}

int ds_read_date(dcf_drive_t* drv, int date, std::int32_t* out, int cap) {
  ff_file_t* f = ds_open_date(drv, date, u"r");
  if (f == nullptr) return -1;
  int n = 0;
  std::uint8_t b[128];
  for (;;) {
    const auto got = static_cast<int>(ff_fread(b, 1, sizeof b, f) / 4);
    // Entries beyond `cap` are left out without an error, so a result equal to `cap` may be an
    // incomplete list.
    for (int i = 0; i < got && n < cap; ++i) out[n++] = static_cast<std::int32_t>(get32(b + 4 * i));
    if (got < 32 || n == cap) break;
  }
  ff_fclose(f);
  return n;
}

// A failed open leaves a null handle; `next` then reports no entries, and the caller can ask `ok`
// to tell the difference.
DsReader::DsReader(const dcf_drive_t* drv, int date) : f_(ds_open_date(drv, date, u"r")) {}

DsReader::~DsReader() { close(); }

void DsReader::close() {
  if (f_ != nullptr) ff_fclose(f_);
  // Clearing the handle lets the destructor run after an explicit close, as delete_date does
  // before it removes the file.
  f_ = nullptr;
}

bool DsReader::next(std::uint32_t& v) {
  if (f_ == nullptr) return false;
  if (at_ == len_) {
    len_ = static_cast<int>(ff_fread(b_, 1, sizeof b_, f_) / 4);
    at_ = 0;
    if (len_ == 0) return false;
  }
  v = get32(b_ + 4 * at_++);
  return true;
}

int ds_find_entry(const dcf_drive_t* drv, int date, std::uint32_t index) {
  DsReader in(drv, date);
  std::uint32_t v = 0;
  // Returns the entry number, not the byte offset. A file that cannot be opened gives the same -1
  // as an index that is not listed.
  for (int n = 0; in.next(v); ++n)
    if (v == index) return n;
  return -1;
}

int ds_append_file(dcf_drive_t* drv, std::uint32_t index, int date) {
  if (!usable(drv)) return -1;
  // Adds the date if it is new. The entry goes to the end of the file without comparison, so the
  // list stays ascending only if `index` is above those already there.
  const int place = table_insert(drv, date);
  if (place < 0) return -1;
  close_open(drv);
  drv->cur_seg = place;
  // ds_insert_file also sends dates here that have no list yet, so this open has to be able to
  // create the file.
  ff_file_t* f = ds_open_date(drv, date, u"a");
  if (f == nullptr) return -1;
  // The end before the write is the offset of the new entry, which becomes the current position.
  const std::int64_t at = ff_fseek(f, 0, 2) < 0 ? -1 : ff_ftell(f);
  const auto v = static_cast<std::int32_t>(index);
  const bool ok = write_entries(f, &v, 1);
  ff_fclose(f);
  drv->seg_pos = at < 0 ? 0 : static_cast<std::int32_t>(at);
  return ok ? 0 : -1;
}

int ds_insert_file(dcf_drive_t* drv, std::uint32_t index, int date) {
  if (!usable(drv)) return -1;
  // Without a usable list there is no order to keep, so the index simply becomes an entry of the
  // date by appending.
  if (ds_seg_set(drv, date) < 0) return ds_append_file(drv, index, date);
  close_open(drv);
  ff_file_t* f = ds_open_date(drv, date, u"r+");
  if (f == nullptr) return -1;
  bool equal = false;
  const std::int64_t place = find_place(f, index, equal);
  bool ok = place >= 0;
  // An index already listed is not written twice; only the position moves to it.
  if (ok && !equal) {
    // Every later entry moves one place towards the end, last block first.
    ff_fseek(f, 0, 2);
    std::int64_t end = ff_ftell(f);
    end -= end % 4;
    std::uint8_t b[128];
    // With the end at 300 and the place at 100, bytes 172 to 299 move up by 4 first, then 100 to
    // 171. Starting at the front would overwrite entries that had not been read yet.
    for (std::int64_t hi = end; ok && hi > place;) {
      const std::int64_t lo = std::max(place, hi - static_cast<std::int64_t>(sizeof b));
      const auto len = static_cast<std::uint32_t>(hi - lo);
      ok = ff_fseek(f, static_cast<std::int32_t>(lo), 0) >= 0 && ff_fread(b, 1, len, f) == len;
      if (ok && ff_fseek(f, static_cast<std::int32_t>(lo + 4), 0) < 0) {
        printk("could not seek to this pos");
        ok = false;
      }
      ok = ok && ff_fwrite(b, 1, len, f) == len;
      hi = lo;
    }
    std::uint8_t e[4];
    put32(e, index);
    // Written last, into the gap the move left. When the place is the end, nothing was moved and
    // this simply extends the file.
    ok = ok && ff_fseek(f, static_cast<std::int32_t>(place), 0) >= 0 && ff_fwrite(e, 1, 4, f) == 4;
  }
  if (ff_fclose(f) < 0) ok = false;
  if (ok) drv->seg_pos = static_cast<std::int32_t>(place);
  return ok ? 0 : -1;
}

int ds_date_listing(const dcf_drive_t* drv, std::uint32_t index, int date) {
  // Entered under the day it was named, the file may carry the next day's
  // date (a recording over midnight): then the date that lists it.
  if (date > 0 && ds_find_entry(drv, date, index) >= 0) return date;
  // The fallback reads the date files one after another, so a file whose own date does not list it
  // costs a search through all of them.
  for (int i = 0; i < DCF_DATES && drv->date_table[i] > 0; ++i)
    if (ds_find_entry(drv, drv->date_table[i], index) >= 0) return drv->date_table[i];
  return -1;
}

int delete_from_data_seg(dcf_drive_t* drv, std::uint32_t index, const char16_t* path) {
  if (!usable(drv)) return -1;
  ff_stat_t st{};
  // The file may be gone already.
  const int date = ds_date_listing(drv, index, path != nullptr && ff_stat(path, &st) >= 0 ? st.kit.mdate : -1);
  if (date <= 0) {
    printk("Cannot access the file");
    return -1;
  }
  // Makes the date current, which both the table removal and the new position below rely on.
  if (ds_seg_set(drv, date) < 0) {
    printk("date file not exists");
    return -1;
  }
  close_open(drv);
  Path p{}, copy{};
  if (!path_of(drv, date, u"", p) || !path_of(drv, date, u"_t", copy)) return -1;
  ff_file_t* in = ff_fopen(p.data(), u"r");
  if (in == nullptr) return -1;
  ff_file_t* out = ff_fopen(copy.data(), u"w");
  if (out == nullptr) {
    ff_fclose(in);
    return -1;
  }
  // Everything but the index goes to the copy.
  int left = 0;
  std::int64_t found = -1, off = 0;
  bool ok = true;
  std::uint8_t b[128];
  for (;;) {
    const auto got = static_cast<int>(ff_fread(b, 1, sizeof b, in) / 4);
    for (int i = 0; i < got; ++i, off += 4) {
      // Only the first match is left out, and its offset is remembered for the new position.
      if (get32(b + 4 * i) == index && found < 0) {
        found = off;
        continue;
      }
      ok = ok && ff_fwrite(b + 4 * i, 1, 4, out) == 4;
      ++left;
    }
    if (got < 32) break;
  }
  ff_fclose(in);
  if (ff_fclose(out) < 0) ok = false;
  // Up to here only the copy was written, so giving up leaves the date's list as it was.
  if (found < 0 || !ok) {
    if (found < 0) printk("[0]file not found(next in del)");
    ff_remove(copy.data());
    return -1;
  }
  // The old file has to go first, because the copy takes over its name.
  int e = ff_remove(p.data());
  if (e < 0) {
    printk("delete_from_data_seg:: cannot remove file(%d)", e);
    ff_remove(copy.data());
    return -1;
  }
  // The last entry is gone, so the date itself leaves the table and the empty copy is not needed.
  if (left == 0) {
    ds_table_remove(drv, ds_table_find(drv, date));
    ff_remove(copy.data());
    return 0;
  }
  // The entry after the deleted one becomes current. Deleting at offset 4 of four entries keeps 4;
  // deleting the last at 12 leaves three, so the position falls back to 8.
  drv->seg_pos = std::min(static_cast<std::int32_t>(found), (left - 1) * 4);
  e = ff_rename(copy.data(), p.data());
  if (e < 0) {
    printk("delete_from_data_seg:: cannot rename file(%d)", e);
    return e;
  }
  return left;
}

void dcf_ds_forget(std::uint32_t index, const char16_t* path) {
  // Index 0 means the name had no valid index, so there is nothing to look for.
  if (!dcf_ds_enabled() || index == 0) return;
  dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
  // The result is dropped: a file that no date lists is no reason to stop the caller.
  if (drv != nullptr && usable(drv)) delete_from_data_seg(drv, index, path);
}
