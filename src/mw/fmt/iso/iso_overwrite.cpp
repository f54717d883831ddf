// Loop overwrite: while a loop recording runs short of space, the oldest
// unprotected clip goes (one per call), deleted by the asynchronous
// operation manager.
#include <cstring>

#include "iso_priv.h"
#include "mw/amp_dmf.h"
#include "mw/async_op.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace {

constexpr int kVideoRoot = 2;
using iso::now_ms;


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

// Whether two names are files of one clip: the same path up to the
// extension. Before its movie file is made, the DMF names the clip being
// recorded by its track file (".nmea").
bool same_clip(const char16_t* a, const char16_t* b) {
  // Length up to the extension's dot (the whole name when there is none).
  auto stem = [](const char16_t* s) {
    const char16_t* dot = mw_wcsrchr(s, u'.');
    const char16_t* sep = mw_wcsrchr(s, u'\\');
    const bool ext = dot != nullptr && (sep == nullptr || dot > sep);
    return ext ? static_cast<int>(dot - s) : static_cast<int>(mw_wcslen(s));
  };
  const int n = stem(a);
  return n == stem(b) && mw_wcsnicmp(a, b, n) == 0;
}

}  // namespace

std::uint32_t fmt_isomux_overwrite_process(std::uint32_t free_kb, fmt_movie_t* m, std::uint32_t timeout_ms) {
  std::uint32_t t0 = now_ms();
  char16_t name[64] = {};
  // The open of this very recording may have offered its own name; the walk
  // then starts at the oldest clip.
  if (AMP_get_saved_movie_file(name) != 0 || name[0] == 0 || same_clip(name, m->name)) {
    printk("fmt_isomux_overwrite_process Get first file at DMF_VIDEO_ROOT");
    if (AMP_dmf_get_first_file(kVideoRoot, name, kNameBytes) < 0 || name[0] == 0) {
      printk("No file on Card");
      return 1000000;
    }
  }
  AMP_dmf_set_cur_file(kVideoRoot, name);
  bool have_current = true;
  std::uint32_t limit = m->limit & 0x7fffffffu;
  if (free_kb < limit + iso::kLoopMarginKb) {
    // Locked clips and the clip being recorded are never deleted; the walk
    // ends at the end of the list.
    // The list may wrap at its end: no more steps than it has files.
    bool found = true;
    int steps = AMP_dmf_cmd_1d(kVideoRoot);
    char16_t start[64];
    mw_wcscpy(start, name);
    while (locked(name) || same_clip(name, m->name)) {
      if (--steps < 0 || AMP_dmf_get_next_file(kVideoRoot, name, kNameBytes) < 0 || name[0] == 0 ||
          mw_wcsicmp(name, start) == 0) {
        found = false;
        break;
      }
    }
    if (!found) {
      printk("fmt_isomux_overwrite_process: no clip to delete");
      AMP_clear_saved_movie_file();
      return free_kb;
    }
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
    have_current = current_or_next(name);
  }
  std::uint32_t t1 = now_ms();
  char narrow[64];
  mw_wcs_to_str(name, narrow);
  printk("fmt_isomux_overwrite_process takes %dms(start:%d,end:%d) to del %s", static_cast<int>(t1 - t0),
         static_cast<int>(t0), static_cast<int>(t1), narrow);
  if (have_current) {
    AMP_clear_saved_movie_file();
    AMP_dmf_get_movie_file_mode(name);
  }
  return free_kb;
}
