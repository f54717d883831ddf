// The ISO edit manager: the editor-kind format the movie editor task drives.
// The commands: divide, crop and partial delete of a movie, maker data,
// merge of two movies, thumbnail, recovery after a power loss and discard
// of the cut-off movie. A movie may be stored as several segment files.
#include <algorithm>
#include <array>
#include <cstring>

#include "../snap_recover.h"
#include "isoedit_priv.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/fmt_iso.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "dsp/iavobj.h"
#include "iso_priv.h"
#include "mw/fmt_io.h"
#include "mw/format_ops.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kCodeRecover = 0x15, kCodeDiscard = 0x16;

struct EditState {
  const mw_stream_ops* stream_ops;
  std::uint32_t index_id;
};
EditState g_edit{};

const mw_index_ops* index_table() {
  const mw_index_ops* ops = nullptr;
  if (mw_index_cmd(0xb4000002u, static_cast<VP_INT>(g_edit.index_id), reinterpret_cast<VP_INT>(&ops)) < 0) return nullptr;
  return ops;
}

int iso_recover(const mw_editor_inst_t* ed) {
  char16_t name[64] = {};
  // The DCF lists no 3GP files, so the DMF's last movie is never a 3GP
  // recording: the edit list names it.
  if (ed->list_count > 0 && ed->list != nullptr && fmt_iso_is_3gp_name(ed->list)) {
    mw_wcsncpy(name, ed->list, 64);
  } else if (AMP_dmf_get_last_file(2, name, 64) < 0 || name[0] == 0) {
    printk("iso_recover(): no last movie");
    return -1;
  }
  name[63] = 0;
  static constexpr fmtsnap::SavedRecovery<ctx_fmt_isomux_t> kIso{
      "iso_recover", "r_isomux_ctx", fmt_isomux_unsnap_inst, [](ctx_fmt_isomux_t* c, fmt_movie_t* m) {
        return m->msmp4_layout ? fmt_msmp4mux_recover(c, m) : fmt_isomux_recover(c, m);
      }};
  return fmtsnap::recover_saved<ctx_fmt_isomux_t, ISO_SNAP_MOVIE_BYTES, ISO_SNAP_INST_BYTES>(kIso, name, index_table,
                                                                                              g_edit.stream_ops);
}

// The probe takes 3GP names so that a 3GP recording a power cut left open
// can be repaired or discarded; the DCF lists no 3GP files, so edits that
// make new movies refuse them. The first such entry of the list, or -1.
int listed_3gp(const mw_editor_inst_t* ed) {
  const auto n = static_cast<int>(std::min<std::uint32_t>(ed->list_count, static_cast<std::uint32_t>(MW_EDITOR_LIST)));
  for (int k = 0; ed->list != nullptr && k < n; ++k)
    if (fmt_iso_is_3gp_name(ed->list + k * 64)) return k;
  return -1;
}

int iso_discard(const mw_editor_inst_t* ed) { return fmtsnap::discard_saved(ed->list, index_table); }

using isoedit::SpeedCheckOff;

// Recovery and discard register the outcome with the DMF.
int after_recover_or_discard(int code, const mw_editor_inst_t* ed, int r) {
  if (r != 0) return r;
  if (fmtsnap::sync_active_slot("vlta_editor_iso_task") != 0) return -1;
  // The DCF lists no 3GP files: such a movie neither joins nor leaves it.
  if (listed_3gp(ed) == 0) return 0;
  // A discarded movie leaves the DMF; a recovered one joins it.
  if (code == kCodeDiscard) return dmf_del_obj(2, ed->list, 0, 0) == -1 ? -1 : 0;
  int d = dmf_add_obj(2, ed->list);
  if (d == -1) printk("vlta_editor_iso_task(): dmf_add_obj failed");
  return d;
}

using isoedit::Narrow;

// The names the last divide left (an empty name: that part is gone).
char16_t g_result_name[2][64];

void set_result_names(const char16_t* left, const char16_t* right) {
  for (int i = 0; i < 2; ++i) {
    const char16_t* n = i == 0 ? left : right;
    g_result_name[i][0] = 0;
    if (n != nullptr) mw_wcsncpy(g_result_name[i], n, 64), g_result_name[i][63] = 0;
  }
}

// A cached record of the name no longer describes the file.
void forget_parse(const char16_t* name) {
  auto* m = static_cast<fmt_movie_t*>(mw_fmt_cache_movie(name));
  if (m != nullptr) m->parsed = 0;
}

int rename_logged(const char* who, const char16_t* from, const char16_t* to) {
  printk("%s: Rename %s to %s", who, Narrow(from).text, Narrow(to).text);
  return ff_rename(from, to) < 0 ? -1 : 0;
}

// Merge of the second movie into the first: in place when both are one
// file of the mov, mp4 or 3gp layout and together not over 3840000 KB,
// else linked in the DMF.
int merge_two(const char16_t* first, const char16_t* second) {
  isoedit::Block b1, b2;
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  if (h == nullptr || !b1.take(sizeof(isoedit::Source)) || !b2.take(sizeof(isoedit::Source))) {
    if (h) mw_stream_ctx_release(h);
    return -1;
  }
  auto* s1 = static_cast<isoedit::Source*>(b1.p);
  auto* s2 = static_cast<isoedit::Source*>(b2.p);
  s1->s.handle = s2->s.handle = h;
  int r = isoedit::source_parse(s1, first, g_edit.stream_ops, "edtmgr_iso_merge_two_files()");
  if (r == 0) r = isoedit::source_parse(s2, second, g_edit.stream_ops, "edtmgr_iso_merge_two_files()");
  mw_stream_ctx_release(h);
  if (r < 0) return -1;
  if (std::memcmp(fmt_movie_video_desc(&s1->m), fmt_movie_video_desc(&s2->m), 32) != 0) {
    printk("edtmgr_iso_merge_two_files(): Video context of 2 candidates are not the same!!");
    return -5;
  }
  if (std::memcmp(fmt_movie_audio_words(&s1->m), fmt_movie_audio_words(&s2->m), 12) != 0) {
    printk("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!");
    return -6;
  }
  // The chunked layout has no merged header: its movies are linked.
  const bool chunked = s1->m.msmp4_layout || s2->m.msmp4_layout;
  const bool single = dmf_get_segment_num(2, first) <= 1 && dmf_get_segment_num(2, second) <= 1;
  if (single && !chunked && s1->size / 1024 + s2->size / 1024 <= 3840000u) {
    char16_t out[64];
    if (isoedit::temp_name(first, isoedit::TempName::edtA, out) < 0) return -1;
    forget_parse(first);
    forget_parse(second);
    {
      SpeedCheckOff quiet(g_edit.stream_ops);
      r = isoedit::iso_merge(g_edit.stream_ops, index_table(), first, second, out);
    }
    if (r == 0) {
      edtmgr_touch_dmf_entry(second);
      AMP_dmf_del_file(2, second);
      r = ff_rename(out, first) < 0 ? -1 : 0;
    } else if (r == -7) {
      r = dmf_merge_file(2, reinterpret_cast<VP_INT>(first), reinterpret_cast<VP_INT>(second));
    }
  } else {
    dmf_merge_file(2, reinterpret_cast<VP_INT>(first), reinterpret_cast<VP_INT>(second));
    r = 0;
  }
  printk("edtmgr_iso_merge_two_files(): merge2: %s %s", Narrow(first).text, Narrow(second).text);
  return r;
}

int merge_movies(mw_editor_inst_t* ed) {
  int r = -1;
  for (std::uint32_t i = 1; i < ed->list_count; ++i) {
    r = merge_two(ed->list, ed->list + 64 * i);
    printk("edtmgr_iso_merge(): %s << %s", Narrow(ed->list).text, Narrow(ed->list + 64 * i).text);
  }
  return r;
}

// The segment files of a movie and the movie times every mark is checked
// against. A segment holds the marks from its first frame up to the next
// segment's first frame; the last one up to its last frame.
struct Segment {
  char16_t name[64];
  std::uint64_t start;  // movie time of its first frame
  std::uint64_t first;  // movie picture number of its first frame
  std::uint64_t first_cut, last_key, last_frame;
  std::uint32_t frames;
};
constexpr int kMaxSegments = 99;

class Movie {
 public:
  double D = 0;  // frame duration, 90 kHz
  std::uint32_t K = 0;
  std::uint32_t rate = 0, scale = 0;
  // 90 kHz time of `frames` pictures, exact to the tick below: a truncated
  // picture duration (1501 for 1501.5 at 59.94) would drift half a tick a
  // picture and misplace every later file.
  std::uint64_t ticks(std::uint64_t frames) const {
    const std::uint64_t u = frames * scale;
    return u / rate * 90000u + u % rate * 90000u / rate;
  }
  int n = 0;
  Segment& operator[](int i) { return static_cast<Segment*>(block_.p)[i]; }
  const Segment& operator[](int i) const { return static_cast<const Segment*>(block_.p)[i]; }
  const Segment& last() const { return (*this)[n - 1]; }
  // The segment that holds movie time t, -1 past the last frame.
  int locate(std::uint64_t t) const {
    for (int i = 0; i < n; ++i) {
      const std::uint64_t end = i + 1 < n ? (*this)[i + 1].start : (*this)[i].last_frame;
      if ((*this)[i].start <= t && t < end) return i;
    }
    return -1;
  }
  // The segments of movie `name`, each parsed; their times at the frame
  // rate of the first.
  int load(const char16_t* name, const char* who);

 private:
  isoedit::Block block_;
};

int Movie::load(const char16_t* name, const char* who) {
  n = std::max(dmf_get_segment_num(2, name), 1);
  if (n > kMaxSegments || !block_.take(static_cast<std::uint32_t>(n * sizeof(Segment)))) {
    printk("%s: cannot take the list of %d segments", who, n);
    return -1;
  }
  isoedit::Block b;
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  if (h == nullptr || !b.take(sizeof(isoedit::Source))) {
    if (h) mw_stream_ctx_release(h);
    return -1;
  }
  struct Release {
    STREAM_CONTEXT* h;
    ~Release() { mw_stream_ctx_release(h); }
  } release{h};
  auto* src = static_cast<isoedit::Source*>(b.p);
  std::uint64_t frames = 0;
  for (int i = 0; i < n; ++i) {
    Segment& s = (*this)[i];
    std::memset(s.name, 0, sizeof s.name);
    if (i == 0) {
      mw_wcsncpy(s.name, name, 64);
    } else if (dmf_get_split_file(2, name, s.name, i, 64) < 0 || s.name[0] == 0) {
      printk("%s: no name for segment %d of %s", who, i, Narrow(name).text);
      return -1;
    }
    s.name[63] = 0;
    src->s.handle = h;
    if (isoedit::source_open(src, s.name, g_edit.stream_ops, who) < 0) return -1;
    const fmt_movie_t& m = src->m;
    if (i == 0) {
      rate = m.rate;
      scale = m.scale;
      if (rate == 0 || scale == 0) {
        printk("%s: %s has no frame rate", who, Narrow(name).text);
        return -1;
      }
      D = m.scale * 90000.0 / m.rate;
      K = std::uint32_t{m.N} * m.idr_interval;
    } else if (m.rate != rate || m.scale != scale) {
      // Times past this segment could not be told.
      printk("%s: segment %d of %s has another frame rate", who, i, Narrow(name).text);
      return -1;
    }
    // Each file's own first GOP decides its first cut: a segment that
    // starts a key period whole has no short GOP.
    const std::uint32_t F = m.first_gop_short && !src->lc.keys_short ? K - m.M + 1 : K;
    s.first = frames;
    s.start = ticks(frames);
    s.first_cut = ticks(frames + F);
    s.last_key = ticks(frames + m.last_key_no);
    s.last_frame = ticks(frames + m.vcfno - 1);
    s.frames = m.vcfno;
    frames += m.vcfno;
  }
  return 0;
}

// Renames through the DMF's view: the files of the names from `first` to
// the movie's last are dropped from it (a name no file holds any longer
// is refreshed first, so that the DMF's delete reaches it).
void dmf_drop_from(const Movie& mv, int first) {
  if (first >= mv.n) return;
  for (int i = first; i < mv.n; ++i) edtmgr_touch_dmf_entry(mv[i].name);
  printk("AMP_dmf_del_file %s", Narrow(mv[first].name).text);
  AMP_dmf_del_file(2, mv[first].name);
}

int remove_logged(const char* who, const char16_t* name) {
  if (ff_remove(name) < 0) {
    printk("%s: cannot remove %s", who, Narrow(name).text);
    return -1;
  }
  return 0;
}

// Segments from `from` on become a new movie: the first under a new movie
// name, each later one under the next segment name of that movie. The
// first is moved from `first_file` (the right part of a cut segment, or
// the segment itself).
int new_movie_from(mw_editor_inst_t* ed, const Movie& mv, int from, const char16_t* first_file, char16_t (&fresh)[64]) {
  constexpr const char* kWho = "edtmgr_iso_divide()";
  std::memset(fresh, 0, sizeof fresh);
  if (dmf_create_file(2, ed->ext, fresh, 64, 0) < 0 || fresh[0] == 0) {
    printk("%s: no new movie name", kWho);
    return -1;
  }
  if (rename_logged(kWho, first_file, fresh) < 0) return -1;
  for (int i = from + 1; i < mv.n; ++i) {
    char16_t next[64] = {};
    if (dmf_create_file(2, ed->ext, next, 64, 1) < 0 || next[0] == 0) {
      printk("%s: no segment name for %s", kWho, Narrow(mv[i].name).text);
      return -1;
    }
    if (rename_logged(kWho, mv[i].name, next) < 0) return -1;
  }
  return 0;
}

// Segments from .. n-1 move down by `by` names; the last `by` names leave
// the DMF.
int shift_down(const Movie& mv, int from, int by) {
  for (int i = from; i < mv.n; ++i)
    if (rename_logged("edtmgr_iso_divide()", mv[i].name, mv[i - by].name) < 0) return -1;
  dmf_drop_from(mv, mv.n - by);
  return 0;
}


// Divide of movie `name` at movie time a: 0 both parts stay, 1 the left
// part goes, 2 the right part goes. `right_start`, when given, gets the
// movie time at which the right part starts.
int divide_movie(mw_editor_inst_t* ed, const char16_t* name, std::uint64_t a, int mode,
                 std::uint64_t* right_start = nullptr) {
  constexpr const char* kWho = "edtmgr_iso_divide()";
  Movie mv;
  if (mv.load(name, kWho) < 0) return -1;
  printk("%s: segments = %d", kWho, mv.n);
  if (a < mv[0].first_cut) {
    printk("%s: Mark_A < 1st IDR %d %d", kWho, static_cast<int>(a), static_cast<int>(mv[0].first_cut));
    return -3;
  }
  const int k = mv.locate(a);
  if (a > mv.last().last_key || k < 0) {
    printk("%s: Mark_A > last IDR %d %d", kWho, static_cast<int>(a), static_cast<int>(mv.last().last_key));
    return -3;
  }
  const Segment& sk = mv[k];
  printk("%s: found seg=%d %d mark_a=%d %d", kWho, k, static_cast<int>(sk.start), static_cast<int>(a),
         static_cast<int>(a - sk.start));
  const char16_t* first = mv[0].name;
  if (a >= sk.first_cut && a <= sk.last_key) {
    // The cut falls inside segment k: its file is split.
    char16_t left[64], right[64];
    if (isoedit::temp_name(sk.name, isoedit::TempName::edtA, left) < 0 ||
        isoedit::temp_name(sk.name, isoedit::TempName::edtB, right) < 0) {
      printk("%s: cannot form the names of %s", kWho, Narrow(sk.name).text);
      return -1;
    }
    for (int i = 0; i < mv.n; ++i) forget_parse(mv[i].name);
    std::uint32_t key = 0;
    int r;
    {
      SpeedCheckOff quiet(g_edit.stream_ops);
      r = isoedit::iso_divide(g_edit.stream_ops, index_table(), a - sk.start, sk.name, left, right, &key);
    }
    if (r != 0) return r;
    if (right_start != nullptr) *right_start = mv.ticks(sk.first + key);
    if (mode == 1) {
      for (int i = 0; i < k; ++i)
        if (remove_logged(kWho, mv[i].name) < 0) return -1;
      if (remove_logged(kWho, left) < 0 || rename_logged(kWho, right, first) < 0) return -1;
      if (k > 0 && shift_down(mv, k + 1, k) < 0) return -1;
      set_result_names(nullptr, first);
      return 0;
    }
    if (rename_logged(kWho, left, sk.name) < 0) return -1;
    if (mode == 2) {
      if (remove_logged(kWho, right) < 0) return -1;
      dmf_drop_from(mv, k + 1);
      set_result_names(first, nullptr);
      return 0;
    }
    char16_t fresh[64];
    if (new_movie_from(ed, mv, k, right, fresh) < 0) return -1;
    dmf_drop_from(mv, k + 1);
    set_result_names(first, fresh);
    return 0;
  }
  // The cut falls between two segments: the first m make the left part.
  int m = k;
  if (a > sk.last_key) {
    printk("%s: Mark_A > last IDR of seg %d, %d %d", kWho, k, static_cast<int>(a), static_cast<int>(sk.last_key));
    m = k + 1;
  } else {
    printk("%s: Mark_A < 1st IDR of seg %d, %d %d", kWho, k, static_cast<int>(a), static_cast<int>(sk.first_cut));
  }
  if (m <= 0 || m >= mv.n) return -3;
  if (right_start != nullptr) *right_start = mv[m].start;
  for (int i = 0; i < mv.n; ++i) forget_parse(mv[i].name);
  if (mode == 2) {
    dmf_drop_from(mv, m);
    set_result_names(first, nullptr);
    return 0;
  }
  if (mode == 1) {
    printk("%s: delete left", kWho);
    for (int i = 0; i < m; ++i)
      if (remove_logged(kWho, mv[i].name) < 0) return -1;
    if (shift_down(mv, m, m) < 0) return -1;
    set_result_names(nullptr, first);
    return 0;
  }
  char16_t fresh[64];
  if (new_movie_from(ed, mv, m, mv[m].name, fresh) < 0) return -1;
  dmf_drop_from(mv, m);
  set_result_names(first, fresh);
  return 0;
}

// What crop and partial delete say and do at the edges of a movie.
struct TwoMarks {
  const char* fn;
  const char* same;     // equal marks
  const char* too_low;  // less than a key-frame interval apart
  const char* a_first;  // mark A before the first cut
  int mode_b;           // ... then a divide at mark B in this mode
  int mode_a;           // mark B after the last key frame: a divide at A
  bool crop;
  int (*edit)(const mw_stream_ops*, const mw_index_ops*, std::uint64_t, std::uint64_t, const char16_t*,
              const char16_t*);
};
constexpr TwoMarks kCrop{"edtmgr_iso_crop()",
                         "edtmgr_iso_crop(): crop Mark_A = Mark_B! Crop what?",
                         "edtmgr_iso_crop(): crop Interval too low",
                         "edtmgr_iso_crop(): crop Mark_A < 1st IDR",
                         2,
                         1,
                         true,
                         isoedit::iso_crop};
constexpr TwoMarks kPartialDelete{"edtmgr_iso_partial_delete()",
                                  "edtmgr_iso_partial_delete(): Mark_A = Mark_B! partial delete what?",
                                  "edtmgr_iso_partial_delete():  Interval too low",
                                  "edtmgr_iso_partial_delete():  Mark_A < 1st IDR",
                                  1,
                                  2,
                                  false,
                                  isoedit::iso_partial_delete};

// A crop's result `out`, cut from segment i, becomes the whole movie
// under its first name.
int keep_only(const Movie& mv, int i, const char16_t* out, const TwoMarks& k) {
  if (mv.n == 1) return rename_logged(k.fn, out, mv[i].name);
  if (i > 0 && remove_logged(k.fn, mv[0].name) < 0) return -1;
  for (int j = 1; j < mv.n; ++j)
    if (j != i && remove_logged(k.fn, mv[j].name) < 0) return -1;
  if (rename_logged(k.fn, out, mv[0].name) < 0) return -1;
  dmf_drop_from(mv, 1);
  return 0;
}

// Mark A in the first key period of segment i > 0: the key frame at or
// before it is the file's first picture, so the edited range starts with
// the file and one cut at B does it. A crop keeps the file's head, a
// partial delete its tail.
int edit_from_segment_start(const Movie& mv, int i, std::uint64_t b, const TwoMarks& k) {
  const Segment& s = mv[i];
  char16_t left[64], right[64];
  if (isoedit::temp_name(s.name, isoedit::TempName::edtA, left) < 0 ||
      isoedit::temp_name(s.name, isoedit::TempName::edtB, right) < 0)
    return -1;
  for (int j = 0; j < mv.n; ++j) forget_parse(mv[j].name);
  int r;
  {
    SpeedCheckOff quiet(g_edit.stream_ops);
    r = isoedit::iso_divide(g_edit.stream_ops, index_table(), b - s.start, s.name, left, right);
  }
  if (r != 0) return r;
  if (!k.crop) {
    if (remove_logged(k.fn, left) < 0) return -1;
    return rename_logged(k.fn, right, s.name);
  }
  if (remove_logged(k.fn, right) < 0) return -1;
  return keep_only(mv, i, left, k);
}

// Both marks in segment i: that file is edited. A crop keeps only its
// result, under the movie's first name.
int edit_in_segment(const Movie& mv, int i, std::uint64_t a, std::uint64_t b, const TwoMarks& k) {
  const Segment& s = mv[i];
  if (i > 0 && a < s.first_cut) return edit_from_segment_start(mv, i, b, k);
  char16_t out[64];
  if (isoedit::temp_name(s.name, isoedit::TempName::edtA, out) < 0) return -1;
  for (int j = 0; j < mv.n; ++j) forget_parse(mv[j].name);
  int r;
  {
    SpeedCheckOff quiet(g_edit.stream_ops);
    r = k.edit(g_edit.stream_ops, index_table(), a - s.start, b - s.start, s.name, out);
  }
  if (r != 0) return r;
  if (!k.crop) return rename_logged(k.fn, out, s.name);
  return keep_only(mv, i, out, k);
}

int two_mark_edit(mw_editor_inst_t* ed, const TwoMarks& k) {
  std::uint64_t a = ed->start, b = ed->end;
  if (b < a) std::swap(a, b);
  if (a == b) {
    printk("%s", k.same);
    return -3;
  }
  const char16_t* name = ed->list;
  Movie mv;
  if (mv.load(name, k.fn) < 0) return -1;
  if (static_cast<double>(b - a) < mv.K * mv.D) {
    printk("%s", k.too_low);
    return -3;
  }
  if (a < mv[0].first_cut) {
    printk("%s", k.a_first);
    if (b > mv.last().last_key) {
      printk(" && Mark_B > last IDR");
      return -3;
    }
    return divide_movie(ed, name, b, k.mode_b);
  }
  if (b > mv.last().last_key) {
    printk("%s: Mark_B > last IDR %d %d %d", k.fn, static_cast<int>(a), static_cast<int>(b),
           static_cast<int>(mv.last().last_key));
    return divide_movie(ed, name, a, k.mode_a);
  }
  const int i = mv.locate(a), j = mv.locate(b);
  if (i < 0 || j < 0) return -3;
  printk("%s: %d %d mark_a=%d %d", k.fn, i, static_cast<int>(mv[i].start), static_cast<int>(a),
         static_cast<int>(a - mv[i].start));
  printk("%s: %d %d mark_b=%d %d", k.fn, j, static_cast<int>(mv[j].start), static_cast<int>(b),
         static_cast<int>(b - mv[j].start));
  if (i == j) return edit_in_segment(mv, i, a, b, k);
  if (b < mv[j].first_cut && a > mv[i].last_key) {
    printk("%s: Mark_B < 1st IDR of seg %d, %d %d", k.fn, j, static_cast<int>(b), static_cast<int>(mv[j].first_cut));
    printk("%s: Mark_A > last IDR of seg %d, %d %d", k.fn, i, static_cast<int>(a), static_cast<int>(mv[i].last_key));
    if (!k.crop) return 0;  // nothing lies between the two
    printk("%s: Interval too small", k.fn);
    return -3;
  }
  // Across segments: a divide at A, then one at B in the part right of
  // A, whose times start where that part starts.
  std::uint64_t from = a;
  if (k.crop) {
    int r = divide_movie(ed, name, a, 1, &from);
    if (r != 0) return r;
    char16_t right[64];
    mw_wcscpy(right, g_result_name[1]);
    return divide_movie(ed, right, b - from, 2);
  }
  int r = divide_movie(ed, name, a, 0, &from);
  if (r != 0) return r;
  char16_t left[64], right[64];
  mw_wcscpy(left, g_result_name[0]);
  mw_wcscpy(right, g_result_name[1]);
  r = divide_movie(ed, right, b - from, 1);
  if (r != 0) return r;
  return merge_two(left, right);
}

// The file of entry 0 parsed, open read-write through the command's
// stream; closed by the guard.
struct OpenForWrite {
  isoedit::Block b;
  isoedit::Source* src = nullptr;
  bool open = false;
  ~OpenForWrite() {
    if (open) src->s.ops->close(src->s.handle);
    if (src && src->s.handle) mw_stream_ctx_release(src->s.handle);
  }
  int start(const char16_t* name, const char* who) {
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    if (h == nullptr || !b.take(sizeof(isoedit::Source))) {
      if (h) mw_stream_ctx_release(h);
      printk("%s: Opening file %s failed", who, Narrow(name).text);
      return -1;
    }
    src = static_cast<isoedit::Source*>(b.p);
    src->s.handle = h;
    if (g_edit.stream_ops == nullptr || isoedit::source_open(src, name, g_edit.stream_ops, who) < 0 ||
        src->s.ops->open(h, name, u"r+") < 0) {
      printk("%s: Opening file %s failed", who, Narrow(name).text);
      return -1;
    }
    open = true;
    return 0;
  }
  int write_at(std::uint32_t at, const void* p, std::uint32_t n) {
    if (src->s.ops->seek(src->s.handle, at, 0) != 0) return -1;
    return n == 0 || src->s.ops->write(src->s.handle, n, p) == static_cast<int>(n) ? 0 : -1;
  }
  int finish() {
    open = false;
    return src->s.ops->close(src->s.handle) < 0 ? -1 : 0;
  }
};

int add_maker_data(mw_editor_inst_t* ed, const char* text) {
  constexpr const char* kWho = "edtmgr_iso_add_maker_data()";
  if (ed->list_count == 0 || text == nullptr) return -1;
  OpenForWrite f;
  if (f.start(ed->list, kWho) < 0) return -1;
  const auto L = static_cast<std::uint32_t>(std::strlen(text));
  const fmt_movie_t& m = f.src->m;
  if (L > m.user_box_size) {
    printk("%s: Maker data string too long!", kWho);
    return -1;
  }
  // A failing seek or write fails the command.
  if (f.write_at(m.user_box_pos, text, L) < 0 || f.finish() < 0) {
    printk("%s: writing %s failed", kWho, Narrow(ed->list).text);
    return -1;
  }
  ed->list_count = 0;
  return 0;
}

int update_thumbnail(mw_editor_inst_t* ed, const fmt_thumb_capture_t* cap) {
  constexpr const char* kWho = "edtmgr_iso_update_thumbnail()";
  if (ed->list_count == 0 || cap == nullptr) return -1;
  const std::uint32_t slot = iavobj_peek_next_frame(static_cast<int>(cap->obj), 2);
  if (slot == 0xffffffffu) {
    printk("%s: file operation failed", kWho);
    return -1;
  }
  const auto* d = static_cast<const std::uint8_t*>(dram_span(slot, 16));
  const std::uint32_t start = iso::rle32(d + 8), s = iso::rle32(d + 12) >> 8;
  OpenForWrite f;
  if (f.start(ed->list, kWho) < 0) {
    printk("%s: file operation failed", kWho);
    return -1;
  }
  const std::uint32_t space = f.src->m.thm_size;
  if (std::uint64_t{s} + 12 > space) {
    printk("%s: thm size %d is larger than reserved size %d!", kWho, static_cast<int>(s), static_cast<int>(space));
    printk("%s: file operation failed", kWho);
    return -1;
  }
  std::uint8_t word[4];
  iso::be32(word, s);
  int r = f.write_at(f.src->m.thm_pos, word, 4);
  if (r == 0 && fmt_write_stream(f.src->s.ops, f.src->s.handle, s, start, cap->base, cap->limit) < 0) {
    printk("%s: fmt_write_stream() failed.", kWho);
    r = -1;
  }
  static const std::uint8_t kZeros[512] = {};
  for (std::uint32_t left = space - s - 12; r == 0 && left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, sizeof kZeros);
    r = f.src->s.ops->write(f.src->s.handle, n, kZeros) == static_cast<int>(n) ? 0 : -1;
    left -= n;
  }
  if (f.finish() < 0) r = -1;
  if (r != 0) {
    printk("%s: file operation failed", kWho);
    return -1;
  }
  auto* cached = static_cast<fmt_movie_t*>(mw_fmt_cache_movie(ed->list));
  if (cached != nullptr) {
    cached->thm_word = s;
    cached->thm_lo = static_cast<std::uint16_t>(cap->width);
    cached->thm_hi = static_cast<std::uint16_t>(cap->height);
  }
  ed->list_count = 0;
  return 0;
}

int isoedit_nop() { return 0; }
int isoedit_set(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int isoedit_open(ctx_format_t*) { return 0; }

int isoedit_process(ctx_format_t*, std::uint32_t code, VP_INT rec, VP_INT arg) {
  auto* ed = reinterpret_cast<mw_editor_inst_t*>(rec);
  const bool edit = code >= 0x11 && code <= 0x14;
  if (code != kCodeRecover && code != kCodeDiscard && !edit && code != 3 && code != 0x17) {
    printk("fmt_isoedit_process: unknown function");
    return -1;
  }
  if (ed == nullptr) return -1;
  if (code >= 0x11) g_edit.index_id = ed->index_id;
  // The stream table is the command's own, given back on every path.
  g_edit.stream_ops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, ed->word1, reinterpret_cast<VP_INT>(&g_edit.stream_ops));
  struct PutBack {
    ~PutBack() { mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&g_edit.stream_ops), 0); }
  } put_back;
  if (code == 3) return update_thumbnail(ed, reinterpret_cast<const fmt_thumb_capture_t*>(arg));
  if (code == 0x17) return add_maker_data(ed, reinterpret_cast<const char*>(arg));
  if (edit) {
    static constexpr isoedit::Edit kEdit[] = {isoedit::Edit::divide, isoedit::Edit::crop,
                                              isoedit::Edit::partial_delete, isoedit::Edit::merge};
    int r = isoedit::edit_gate(kEdit[code - 0x11], ed);
    if (r != 0) return r;
    if (int k = listed_3gp(ed); k >= 0) {
      char n8[65];
      mw_wcs_to_str(ed->list + k * 64, n8);
      printk("ISO_EDIT: %s is a 3GP movie, which the DCF does not list; only its repair and discard are made, "
             "nothing changed", n8);
      return -1;
    }
    if (g_edit.stream_ops == nullptr) return -1;
    switch (code) {
      case 0x11: return divide_movie(ed, ed->list, ed->start, static_cast<int>(arg & 0xff));
      case 0x12: return two_mark_edit(ed, kCrop);
      case 0x13: return two_mark_edit(ed, kPartialDelete);
      default: return merge_movies(ed);
    }
  }
  int r = -1;
  if (g_edit.stream_ops != nullptr) {
    if (code == kCodeRecover) {
      SpeedCheckOff quiet(g_edit.stream_ops);
      r = iso_recover(ed);
    } else {
      r = ed->list_count > 0 ? iso_discard(ed) : -1;
    }
  }
  return after_recover_or_discard(static_cast<int>(code), ed, r);
}

int isoedit_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    case MW_FMT_GET_KIND: return 4;
    case MW_FMT_PROBE_EXTENSION: {
      // 3GP too: the file-type query has no code for it, and only this
      // editor repairs a 3GP recording a power cut left open.
      static const char16_t* const kExts[] = {u"MP4", u"MOV", u"3GP", nullptr};
      const auto* name = reinterpret_cast<const char16_t*>(arg);
      return fmt_probe_ext(name, kExts) == 0 ? 0 : -1;
    }
    default: printk("ISODEMUX fmt_isoedit_func() no such command 0x%x", static_cast<unsigned>(sub)); return -1;
  }
}

}  // namespace

const mw_format_ops fmt_isoedit = {isoedit_nop, isoedit_set, isoedit_set, isoedit_open, isoedit_open, isoedit_process,
                                   isoedit_func};
