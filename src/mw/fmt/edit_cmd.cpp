// The command layer the ISO and AVI edit managers share: one movie may be
// several segment files; marks are movie times checked against its key
// frames; each single-file edit is the format's own.
#include "edit_cmd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "iso/isoedit_priv.h"
#include "dsp/iavobj.h"
#include "mw/amp_dmf.h"
#include "mw/fmt_io.h"
#include "mw/format_ops.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace editcmd {
namespace {

using isoedit::Narrow;
using isoedit::SpeedCheckOff;

// A command's function name as its messages print it.
struct Who {
  Who(const Format& f, const char* verb) { std::snprintf(text, sizeof text, "edtmgr_%s_%s()", f.tag, verb); }
  char text[48];
};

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
// file the format can join and together not over 3840000 KB, else
// linked in the DMF.
int merge_two(const Format& f, const char16_t* first, const char16_t* second) {
  bool in_place = false;
  std::uint64_t kb = 0;
  int r = f.merge_check(first, second, &in_place, &kb);
  if (r != 0) return r;
  const bool single = dmf_get_segment_num(2, first) <= 1 && dmf_get_segment_num(2, second) <= 1;
  if (single && in_place && f.merge != nullptr && kb <= 3840000u) {
    char16_t out[64];
    if (isoedit::temp_name(first, isoedit::TempName::edtA, out) < 0) return -1;
    forget_parse(first);
    forget_parse(second);
    {
      SpeedCheckOff quiet(f.stream());
      r = f.merge(first, second, out);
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
  printk("edtmgr_%s_merge_two_files(): merge2: %s %s", f.tag, Narrow(first).text, Narrow(second).text);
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
  int load(const Format& f, const char16_t* name, const char* who);

 private:
  isoedit::Block block_;
};

int Movie::load(const Format& f, const char16_t* name, const char* who) {
  n = std::max(dmf_get_segment_num(2, name), 1);
  if (n > kMaxSegments || !block_.take(static_cast<std::uint32_t>(n * sizeof(Segment)))) {
    printk("%s: cannot take the list of %d segments", who, n);
    return -1;
  }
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
    FileFacts m{};
    if (f.facts(s.name, who, &m) < 0) return -1;
    if (i == 0) {
      rate = m.rate;
      scale = m.scale;
      if (rate == 0 || scale == 0) {
        printk("%s: %s has no frame rate", who, Narrow(name).text);
        return -1;
      }
      D = m.scale * 90000.0 / m.rate;
      K = m.K;
    } else if (m.rate != rate || m.scale != scale) {
      // Times past this segment could not be told.
      printk("%s: segment %d of %s has another frame rate", who, i, Narrow(name).text);
      return -1;
    }
    s.first = frames;
    s.start = ticks(frames);
    s.first_cut = ticks(frames + m.first_cut);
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
int new_movie_from(const char* kWho, mw_editor_inst_t* ed, const Movie& mv, int from, const char16_t* first_file,
                   char16_t (&fresh)[64]) {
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
int shift_down(const char* who, const Movie& mv, int from, int by) {
  for (int i = from; i < mv.n; ++i)
    if (rename_logged(who, mv[i].name, mv[i - by].name) < 0) return -1;
  dmf_drop_from(mv, mv.n - by);
  return 0;
}


// Divide of movie `name` at movie time a: 0 both parts stay, 1 the left
// part goes, 2 the right part goes. `right_start`, when given, gets the
// movie time at which the right part starts.
int divide_movie(const Format& f, mw_editor_inst_t* ed, const char16_t* name, std::uint64_t a, int mode,
                 std::uint64_t* right_start = nullptr) {
  const Who who(f, "divide");
  const char* kWho = who.text;
  Movie mv;
  if (mv.load(f, name, kWho) < 0) return -1;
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
      SpeedCheckOff quiet(f.stream());
      r = f.divide(a - sk.start, sk.name, left, right, &key);
    }
    if (r != 0) return r;
    if (right_start != nullptr) *right_start = mv.ticks(sk.first + key);
    if (mode == 1) {
      for (int i = 0; i < k; ++i)
        if (remove_logged(kWho, mv[i].name) < 0) return -1;
      if (remove_logged(kWho, left) < 0 || rename_logged(kWho, right, first) < 0) return -1;
      if (k > 0 && shift_down(kWho, mv, k + 1, k) < 0) return -1;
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
    if (new_movie_from(kWho, ed, mv, k, right, fresh) < 0) return -1;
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
    if (shift_down(kWho, mv, m, m) < 0) return -1;
    set_result_names(nullptr, first);
    return 0;
  }
  char16_t fresh[64];
  if (new_movie_from(kWho, ed, mv, m, mv[m].name, fresh) < 0) return -1;
  dmf_drop_from(mv, m);
  set_result_names(first, fresh);
  return 0;
}

// What crop and partial delete say and do at the edges of a movie.
struct TwoMarks {
  const Format& f;
  Who fn;
  char same[96];     // equal marks
  char too_low[96];  // less than a key-frame interval apart
  char a_first[96];  // mark A before the first cut
  int mode_b;        // ... then a divide at mark B in this mode
  int mode_a;        // mark B after the last key frame: a divide at A
  bool crop;
  TwoMarks(const Format& fmt, bool is_crop)
      : f(fmt), fn(fmt, is_crop ? "crop" : "partial_delete"), mode_b(is_crop ? 2 : 1), mode_a(is_crop ? 1 : 2),
        crop(is_crop) {
    if (crop) {
      std::snprintf(same, sizeof same, "%s: crop Mark_A = Mark_B! Crop what?", fn.text);
      std::snprintf(too_low, sizeof too_low, "%s: %s", fn.text, f.crop_too_short);
      std::snprintf(a_first, sizeof a_first, "%s: crop Mark_A < 1st IDR", fn.text);
    } else {
      std::snprintf(same, sizeof same, "%s: Mark_A = Mark_B! partial delete what?", fn.text);
      std::snprintf(too_low, sizeof too_low, "%s:  Interval too low", fn.text);
      std::snprintf(a_first, sizeof a_first, "%s:  Mark_A < 1st IDR", fn.text);
    }
  }
  int edit(std::uint64_t a, std::uint64_t b, const char16_t* name, const char16_t* out) const {
    return crop ? f.crop(a, b, name, out) : f.partial_delete(a, b, name, out);
  }
};

// A crop's result `out`, cut from segment i, becomes the whole movie
// under its first name.
int keep_only(const Movie& mv, int i, const char16_t* out, const TwoMarks& k) {
  if (mv.n == 1) return rename_logged(k.fn.text, out, mv[i].name);
  if (i > 0 && remove_logged(k.fn.text, mv[0].name) < 0) return -1;
  for (int j = 1; j < mv.n; ++j)
    if (j != i && remove_logged(k.fn.text, mv[j].name) < 0) return -1;
  if (rename_logged(k.fn.text, out, mv[0].name) < 0) return -1;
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
    SpeedCheckOff quiet(k.f.stream());
    r = k.f.divide(b - s.start, s.name, left, right, nullptr);
  }
  if (r != 0) return r;
  if (!k.crop) {
    if (remove_logged(k.fn.text, left) < 0) return -1;
    return rename_logged(k.fn.text, right, s.name);
  }
  if (remove_logged(k.fn.text, right) < 0) return -1;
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
    SpeedCheckOff quiet(k.f.stream());
    r = k.edit(a - s.start, b - s.start, s.name, out);
  }
  if (r != 0) return r;
  if (!k.crop) return rename_logged(k.fn.text, out, s.name);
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
  if (mv.load(k.f, name, k.fn.text) < 0) return -1;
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
    return divide_movie(k.f, ed, name, b, k.mode_b);
  }
  if (b > mv.last().last_key) {
    printk("%s: Mark_B > last IDR %d %d %d", k.fn.text, static_cast<int>(a), static_cast<int>(b),
           static_cast<int>(mv.last().last_key));
    return divide_movie(k.f, ed, name, a, k.mode_a);
  }
  const int i = mv.locate(a), j = mv.locate(b);
  if (i < 0 || j < 0) return -3;
  printk("%s: %d %d mark_a=%d %d", k.fn.text, i, static_cast<int>(mv[i].start), static_cast<int>(a),
         static_cast<int>(a - mv[i].start));
  printk("%s: %d %d mark_b=%d %d", k.fn.text, j, static_cast<int>(mv[j].start), static_cast<int>(b),
         static_cast<int>(b - mv[j].start));
  if (i == j) return edit_in_segment(mv, i, a, b, k);
  if (b < mv[j].first_cut && a > mv[i].last_key) {
    printk("%s: Mark_B < 1st IDR of seg %d, %d %d", k.fn.text, j, static_cast<int>(b), static_cast<int>(mv[j].first_cut));
    printk("%s: Mark_A > last IDR of seg %d, %d %d", k.fn.text, i, static_cast<int>(a), static_cast<int>(mv[i].last_key));
    if (!k.crop) return 0;  // nothing lies between the two
    printk("%s: Interval too small", k.fn.text);
    return -3;
  }
  // Across segments: a divide at A, then one at B in the part right of
  // A, whose times start where that part starts.
  std::uint64_t from = a;
  if (k.crop) {
    int r = divide_movie(k.f, ed, name, a, 1, &from);
    if (r != 0) return r;
    char16_t right[64];
    mw_wcscpy(right, g_result_name[1]);
    return divide_movie(k.f, ed, right, b - from, 2);
  }
  int r = divide_movie(k.f, ed, name, a, 0, &from);
  if (r != 0) return r;
  char16_t left[64], right[64];
  mw_wcscpy(left, g_result_name[0]);
  mw_wcscpy(right, g_result_name[1]);
  r = divide_movie(k.f, ed, right, b - from, 1);
  if (r != 0) return r;
  return merge_two(k.f, left, right);
}


constexpr int kMinFreeKb = 0x3000;

}  // namespace

FileFacts facts_of(const fmt_movie_t& m, bool keys_short) {
  FileFacts out{};
  out.rate = m.rate;
  out.scale = m.scale;
  out.K = std::uint32_t{m.N} * m.idr_interval;
  out.first_cut = m.first_gop_short && !keys_short ? out.K - m.M + 1 : out.K;
  out.last_key_no = m.last_key_no;
  out.vcfno = m.vcfno;
  return out;
}

bool gate(const Format& f, Edit e, const mw_editor_inst_t* ed, int* result) {
  static constexpr const char* kVerb[] = {"divide", "crop", "partial_delete", "merge"};
  static constexpr const char* kDone[] = {"divided", "cropped", "partial deleted", nullptr};
  const Who who(f, kVerb[static_cast<int>(e)]);
  const int free_kb = edtmgr_get_free_space();
  if (free_kb < kMinFreeKb) {
    printk("%s: Not enough space. Required: %d free: %d KB", who.text, kMinFreeKb, free_kb);
    *result = -2;
    return false;
  }
  const auto count = static_cast<int>(ed->list_count);
  if (e == Edit::merge) {
    if (count < 2 || ed->list == nullptr) {
      printk("%s: Edit list index = %d", who.text, count - 1);
      *result = f.short_merge_list;
      return false;
    }
    return true;
  }
  if (count <= 0 || ed->list == nullptr) {
    printk("%s: Edit list empty", who.text);
    *result = -1;
    return false;
  }
  if (count > 1)
    printk("%s: Warning! Edit list entry = %d, only 1st entry will be %s!", who.text, count, kDone[static_cast<int>(e)]);
  return true;
}

int divide(const Format& f, mw_editor_inst_t* ed, int mode) { return divide_movie(f, ed, ed->list, ed->start, mode); }
int crop(const Format& f, mw_editor_inst_t* ed) { return two_mark_edit(ed, TwoMarks(f, true)); }
int partial_delete(const Format& f, mw_editor_inst_t* ed) { return two_mark_edit(ed, TwoMarks(f, false)); }

int merge(const Format& f, mw_editor_inst_t* ed) {
  int r = -1;
  for (std::uint32_t i = 1; i < ed->list_count; ++i) {
    r = merge_two(f, ed->list, ed->list + 64 * i);
    printk("edtmgr_%s_merge(): %s << %s", f.tag, Narrow(ed->list).text, Narrow(ed->list + 64 * i).text);
  }
  return r;
}

TargetFile::~TargetFile() {
  if (open_) s_.ops->close(s_.handle);
  if (s_.handle) mw_stream_ctx_release(s_.handle);
  if (block_) mw_mpl_rel(MW_MPL_HEAP, block_);
}

int TargetFile::start(const mw_stream_ops* ops, Parse parse, const char16_t* name, const char* who) {
  s_.ops = ops;
  s_.handle = mw_stream_ctx_get();
  if (mw_mpl_get(MW_MPL_HEAP, &block_, MW_MPL_NO_RAW, sizeof(fmt_movie_t)) != 0) block_ = nullptr;
  m_ = static_cast<fmt_movie_t*>(block_);
  if (ops == nullptr || s_.handle == nullptr || m_ == nullptr || parse(name, ops, s_.handle, m_, who) < 0 ||
      ops->open(s_.handle, name, u"r+") < 0) {
    printk("%s: Opening file %s failed", who, Narrow(name).text);
    return -1;
  }
  open_ = true;
  return 0;
}

bool TargetFile::seek(std::uint32_t at) { return s_.ops->seek(s_.handle, at, 0) == 0; }

bool TargetFile::write(const void* p, std::uint32_t n) {
  return n == 0 || s_.ops->write(s_.handle, n, p) == static_cast<int>(n);
}

bool TargetFile::zeros(std::uint32_t n) {
  static const std::uint8_t kZeros[512] = {};
  for (std::uint32_t left = n; left > 0;) {
    const std::uint32_t k = std::min<std::uint32_t>(left, sizeof kZeros);
    if (!write(kZeros, k)) return false;
    left -= k;
  }
  return true;
}

int TargetFile::finish() {
  open_ = false;
  return s_.ops->close(s_.handle) < 0 ? -1 : 0;
}

int add_maker_data(const MakerTexts& t, const mw_stream_ops* ops, TargetFile::Parse parse, mw_editor_inst_t* ed,
                   const char* text) {
  if (ed->list_count == 0 || text == nullptr) return -1;
  TargetFile f;
  if (f.start(ops, parse, ed->list, t.who) < 0) return -1;
  const auto L = static_cast<std::uint32_t>(std::strlen(text));
  const fmt_movie_t& m = f.movie();
  if (L > m.user_box_size) {
    printk("%s: Maker data string too long!", t.who);
    return -1;
  }
  if (!f.seek(m.user_box_pos)) {
    printk(t.seek_failed, t.who, Narrow(ed->list).text);
    return -1;
  }
  if (!f.write(text, L) || f.finish() < 0) {
    printk(t.write_failed, t.who, Narrow(ed->list).text);
    return -1;
  }
  ed->list_count = 0;
  return 0;
}

int update_thumbnail(const ThumbTexts& t, const mw_stream_ops* ops, TargetFile::Parse parse, mw_editor_inst_t* ed,
                     const fmt_thumb_capture_t* cap) {
  if (ed->list_count == 0 || cap == nullptr) return -1;
  const std::uint32_t slot = iavobj_peek_next_frame(static_cast<int>(cap->obj), 2);
  if (slot == 0xffffffffu) {
    printk("%s: file operation failed", t.who);
    return -1;
  }
  const auto* d = static_cast<const std::uint8_t*>(dram_span(slot, 16));
  auto le = [](const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  };
  const std::uint32_t start = le(d + 8), s = le(d + 12) >> 8;
  TargetFile f;
  if (f.start(ops, parse, ed->list, t.open_who) < 0) {
    printk("%s: file operation failed", t.who);
    return -1;
  }
  const std::uint32_t space = f.movie().thm_size, at = f.movie().thm_pos;
  if (std::uint64_t{s} + 12 > space) {
    printk("%s: thm size %d is larger than reserved size %d!", t.who, static_cast<int>(s), static_cast<int>(space));
    printk("%s: file operation failed", t.who);
    return -1;
  }
  std::uint8_t word[4];
  for (int i = 0; i < 4; ++i) word[t.big_endian ? 3 - i : i] = static_cast<std::uint8_t>(s >> (8 * i));
  bool ok = f.seek(at) && f.write(word, 4);
  if (ok && fmt_write_stream(ops, f.stream().handle, s, start, cap->base, cap->limit) < 0) {
    printk("%s: fmt_write_stream() failed.", t.who);
    ok = false;
  }
  ok = ok && f.zeros(space - s - 12);
  if (f.finish() < 0) ok = false;
  if (!ok) {
    printk("%s: file operation failed", t.who);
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

}  // namespace editcmd
