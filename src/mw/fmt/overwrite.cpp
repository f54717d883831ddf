// The loop-overwrite walk of the muxers: while a loop recording runs short of
// space, the oldest unprotected clips go (one per call for the ISO muxer,
// until enough is free for the AVI muxer), deleted by the asynchronous
// operation manager.
#include <cstring>

#include "mw/fmt_avi.h"
#include "mw/amp_dmf.h"
#include "mw/async_op.h"
#include "mw/rec_mux.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace {

constexpr int kVideoRoot = 2;
// A loop recording keeps this much more than the file's limit free (KB).
constexpr std::uint32_t kLoopMarginKb = 50000;

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}


constexpr std::uint32_t kNameBytes = 64 * sizeof(char16_t);

// The current file of the video root, or the next one when there is none.
bool current_or_next(char16_t* name) {
  if (AMP_dmf_get_cur_file(kVideoRoot, name, kNameBytes) >= 0 && name[0] != 0) return true;
  return AMP_dmf_get_next_file(kVideoRoot, name, kNameBytes) >= 0 && name[0] != 0;
}

bool locked(const char16_t* name) {
  // The DCF answers the mode itself; other implementations fill the word.
  VP_INT mode = 0;
  int r = AMP_dmf_get_file_mode(kVideoRoot, name, &mode);
  return r >= 0 && ((r | mode) & 1) != 0;
}

// Whether the clip lies in directory 100, where protected clips are kept
// (the directory name's first three digits): marked read-only or not, it
// is no loop clip.
bool in_protected_dir(const char16_t* name) {
  const char16_t* sep = mw_wcsrchr(name, u'\\');
  if (sep == nullptr) return false;
  const char16_t* dir = sep;
  while (dir > name && dir[-1] != u'\\') --dir;
  return sep - dir >= 3 && dir[0] == u'1' && dir[1] == u'0' && dir[2] == u'0' &&
         (sep - dir == 3 || dir[3] < u'0' || dir[3] > u'9');
}

// Length of a name up to its extension's dot (the whole name without one).
int stem(const char16_t* s) {
  const char16_t* dot = mw_wcsrchr(s, u'.');
  const char16_t* sep = mw_wcsrchr(s, u'\\');
  const bool ext = dot != nullptr && (sep == nullptr || dot > sep);
  return ext ? static_cast<int>(dot - s) : static_cast<int>(mw_wcslen(s));
}

// Whether `file` is one of the clip's files: the clip's own name with any
// extension (the movie, its sentence file) or with a suffix after '_' (the
// second stream's companion, "MOVI0001_SMALL.MP4" of "MOVI0001.MP4").
// Before its movie file is made, the DMF names the clip being recorded by
// its track file (".nmea").
bool of_clip(const char16_t* clip, const char16_t* file) {
  const int n = stem(clip);
  if (static_cast<int>(mw_wcslen(file)) <= n || mw_wcsnicmp(clip, file, n) != 0) return false;
  return file[n] == u'.' || file[n] == u'_';
}

// Whether a stream is writing a file of the clip now: this muxer's own file
// or another stream's (the mux manager's movie contexts).
bool being_written(const char16_t* clip, const fmt_movie_t* m) {
  if (m->name[0] != 0 && (of_clip(clip, m->name) || of_clip(m->name, clip))) return true;
  const char16_t* open[8];
  const int n = mmgr_movie_files(open, 8);
  for (int i = 0; i < n; ++i)
    if (of_clip(clip, open[i]) || of_clip(open[i], clip)) return true;
  return false;
}

// The running recording's clips, oldest first. A recording with more
// clips than this forgets its oldest: those go first among its own anyway.
struct OwnClips {
  static constexpr int kMax = 1024;
  std::uint32_t key[kMax];
  int n = 0;

  bool has(std::uint32_t k) const {
    for (int i = 0; i < n; ++i)
      if (key[i] == k) return true;
    return false;
  }
};
OwnClips own;

bool own_clip(const char16_t* name) {
  const std::uint32_t k = mw_dcf_name_index(name);
  return k != 0 && own.has(k);
}

// Finds from `name` on the first clip the walk may delete: never a locked
// clip, one in the protected directory or one a stream is writing, and,
// with `spare_own`, none of the running recording's clips. `steps` bounds
// the files looked at (the list may wrap at its end).
bool find_victim(char16_t* name, const fmt_movie_t* m, bool spare_own, int& steps) {
  char16_t start[64];
  mw_wcscpy(start, name);
  while (locked(name) || in_protected_dir(name) || being_written(name, m) || (spare_own && own_clip(name))) {
    if (--steps < 0 || AMP_dmf_get_next_file(kVideoRoot, name, kNameBytes) < 0 || name[0] == 0 ||
        mw_wcsicmp(name, start) == 0)
      return false;
  }
  return true;
}

}  // namespace

void fmt_overwrite_own_clear(void) { own.n = 0; }

void fmt_overwrite_own_note(const char16_t* name) {
  const std::uint32_t k = mw_dcf_name_index(name);
  if (k == 0 || own.has(k)) return;
  if (own.n == OwnClips::kMax) {
    std::memmove(own.key, own.key + 1, sizeof own.key - sizeof own.key[0]);
    --own.n;
  }
  own.key[own.n++] = k;
}

std::uint32_t fmt_overwrite_walk(std::uint32_t free_kb, fmt_movie_t* m, std::uint32_t timeout_ms,
                                 std::uint32_t until_kb, const char* who) {
  std::uint32_t t0 = now_ms();
  char16_t name[64] = {};
  // The DMF lists the clips oldest first (the protected directory leads),
  // so the walk starts at the first clip: a kept start would lead it past
  // the card's older clips (the open of a recording offers its own file to
  // the saved movie file when that is empty).
  printk("%s Get first file at DMF_VIDEO_ROOT", who);
  if (AMP_dmf_get_first_file(kVideoRoot, name, kNameBytes) < 0 || name[0] == 0) {
    printk("No file on Card");
    return 1000000;
  }
  AMP_dmf_set_cur_file(kVideoRoot, name);
  bool have_current = true;
  const std::uint32_t limit = m->limit & 0x7fffffffu;
  const std::uint32_t target = until_kb != 0 ? until_kb : limit + kLoopMarginKb;
  if (free_kb < target) {
    // Locked clips and the files any stream is writing are never deleted:
    // the oldest other clip goes, and a clip of the running recording only
    // when no older one is left (then its oldest finished one). The walk
    // ends at the end of the list; the list may wrap at its end: no more
    // steps than it has files, over all deletions, for each kind of clip.
    const int files = AMP_dmf_cmd_1d(kVideoRoot);
    int steps = files, own_steps = files;
    do {
      bool found = find_victim(name, m, true, steps);
      int& taken = found ? steps : own_steps;
      if (!found && AMP_dmf_get_first_file(kVideoRoot, name, kNameBytes) >= 0 && name[0] != 0)
        found = find_victim(name, m, false, own_steps);
      if (!found) {
        printk("%s: no clip to delete", who);
        AMP_clear_saved_movie_file();
        return free_kb;
      }
      --taken;
      // A size the tables cannot give frees nothing in the reckoning.
      std::uint32_t size = 0;
      if (AMP_dmf_get_file_size(kVideoRoot, name, &size) < 0) size = 0;
      free_kb += size / 1000;
      std::uint32_t w = size / 1000000 + 50;
      w = w < 300 ? 300 : w > 600 ? 600 : w;
      std::uint32_t t_del = now_ms();
      AMP_dmf_del_file(kVideoRoot, name);
      while (mw_async_op_cmd(MW_ASYNC_DELETE_DONE, 0, 0) == 0) {
        if (now_ms() - t_del > timeout_ms) {
          AMP_clear_saved_movie_file();
          current_or_next(name);
          char narrow[64];
          mw_wcs_to_str(name, narrow);
          printk("fail_to_del next file %s", narrow);
          AMP_dmf_get_movie_file_mode(name);
          return free_kb;
        }
        dly_tsk(w);
        if (w > 100) w = 100;
      }
      dly_tsk(1);
      // The log names the clip that went.
      char deleted[64];
      mw_wcs_to_str(name, deleted);
      have_current = current_or_next(name);
      std::uint32_t t1 = now_ms();
      printk("%s takes %dms(start:%d,end:%d) to del %s", who, static_cast<int>(t1 - t0), static_cast<int>(t0),
             static_cast<int>(t1), deleted);
    } while (until_kb != 0 && free_kb < target && have_current && (steps > 0 || own_steps > 0));
  }
  // Room enough: nothing deleted, and the log names no clip as deleted.
  if (have_current) {
    AMP_clear_saved_movie_file();
    AMP_dmf_get_movie_file_mode(name);
  }
  return free_kb;
}
