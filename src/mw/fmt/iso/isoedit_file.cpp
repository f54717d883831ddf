// Divide, crop and partial delete of one movie file: where the cuts fall,
// the cluster surgery that makes the results and their headers.
#include <cstring>

#include "isoedit_priv.h"
#include "mw/fmt_conv.h"
#include "mw/fmt_iso.h"
#include "audio/silent.h"
#include "mw/fmt_io.h"
#include "mw/format_ops.h"
#include "mw/stream.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace isoedit {
namespace {

std::int64_t size_of(const char16_t* name) { return file_size(name); }

// The handles one edit works with, given back on every path.
struct Handles {
  STREAM_CONTEXT* s[3] = {};
  INDEX_CONTEXT* idx = nullptr;
  Handles() {
    for (auto*& h : s) h = mw_stream_ctx_get();
    idx = mw_index_ctx_get();
  }
  ~Handles() {
    for (auto* h : s)
      if (h) mw_stream_ctx_release(h);
    if (idx) mw_index_ctx_release(idx);
  }
  bool ok() const { return s[0] && s[1] && s[2] && idx; }
};

// A leftover file of the name goes first.
int clear_name(const char16_t* name, const char* who) {
  if (size_of(name) < 0) return 0;
  printk("%s: the temp file(*.edt) exists. deleteeeeeee!!!", who);
  return ff_remove(name) < 0 ? -1 : 0;
}

// Splits src at p into out; the message names the source.
int split(const char16_t* src, std::uint32_t p, const char16_t* out, const char* who) {
  if (ff_divide(src, p, out) < 0) {
    printk("%s: pf_divide %s fail(%d)", who, Narrow(src).text, fs_error());
    return -1;
  }
  return 0;
}

// Drops a tail split off into the `.edt` name of the kind.
int split_off(const char16_t* src, std::uint32_t p, TempName kind, const char* who) {
  char16_t tmp[64];
  if (temp_name(src, kind, tmp) < 0) return -1;
  if (size_of(tmp) >= 0) {
    printk("%s exist!", Narrow(tmp).text);
    if (ff_remove(tmp) < 0) {
      printk("%s: cannot remove exist file %s", who, Narrow(tmp).text);
      return -1;
    }
  }
  if (split(src, p, tmp, who) < 0) return -1;
  if (ff_remove(tmp) < 0) {
    printk("%s: cannot remove garbage file %s", who, Narrow(tmp).text);
    return -1;
  }
  return 0;
}

int cluster_size() { return fmt_isomux_cluster_size(); }

// A result that holds the source's media from p on (a split at p).
int prepare_split(Plan& plan, const char16_t* src, std::uint32_t p, const char16_t* out, const char* who) {
  const int cs = cluster_size();
  CutLayout L{};
  if (cs <= 0 || cut_layout(static_cast<std::uint32_t>(cs), plan.moov + plan.head_extra, p, Join::split, &L) < 0) return -1;
  if (clear_name(out, who) < 0 || split(src, p, out, who) < 0) return -1;
  plan.piece[0].to = L.S;
  return result_prepare(out, L, who);
}

struct Env {
  const mw_stream_ops* sops;
  const mw_index_ops* iops;
};

// The source of an edit, parsed, with its stream handle.
struct OpenSource {
  Block b;
  Source* src = nullptr;
  int open(const char16_t* name, const Env& env, STREAM_CONTEXT* h, const char* who) {
    if (!b.take(sizeof(Source))) {
      printk("%s: Cannot get mpl from HEAP", who);
      return -1;
    }
    src = static_cast<Source*>(b.p);
    src->s.handle = h;
    return source_open(src, name, env.sops, who);
  }
};

// Time t's key frame: number, position and each track's samples before it.
struct Cut {
  std::uint32_t key = 0, pos = 0, before[kTracks] = {};
};
int find_cut(Source* src, std::uint64_t t, Cut* c, const char* who) {
  if (target_pos(src, t, &c->key, &c->pos) < 0 || counts_before(src, src->m.name, c->pos, c->before) < 0) {
    printk("%s: get target pos fail", who);
    return -1;
  }
  return 0;
}

Piece piece(Source* src, const std::uint32_t* lo, const std::uint32_t* hi, std::uint32_t from) {
  Piece p{};
  p.src = src;
  for (int t = 0; t < kTracks; ++t) {
    p.lo[t] = lo ? lo[t] : 0;
    p.hi[t] = hi[t];
  }
  p.from = from;
  return p;
}

void all_of(const Source* s, std::uint32_t* n) {
  n[kVideo] = s->m.vcfno;
  n[kAudio] = s->m.audio_fmt ? s->m.acfno : 0;
  for (int i = 0; i < 2; ++i) n[kMisc0 + i] = i < s->m.misc_count ? s->m.misc[i].frames : 0;
}

// The source of a two-mark edit (opened unless it is) and the cuts at both
// marks; 0, -1, or -3
// when both marks fall on one key frame.
int two_cuts(OpenSource* os, Handles& h, const Env& env, const char16_t* name, std::uint64_t a, std::uint64_t b,
             Cut* ca, Cut* cb, const char* who, const char* same) {
  if (os->src == nullptr && (!h.ok() || os->open(name, env, h.s[0], who) < 0)) return -1;
  if (find_cut(os->src, a, ca, who) < 0 || find_cut(os->src, b, cb, who) < 0) return -1;
  if (ca->key == cb->key || ca->key == 0) {
    printk(same, static_cast<int>(ca->key));
    return -3;
  }
  return 0;
}

int remove_source(const char16_t* name, const char* who) {
  if (ff_remove(name) < 0) {
    printk("%s: cannot remove garbage file %s", who, Narrow(name).text);
    return -1;
  }
  return 0;
}

// The one result's header from the plan, then the source goes.
int finish_one(Plan& p, const char16_t* name, const char16_t* out, const Env& env, Handles& h, const char* close_who,
               const char* close_fail, const char* who) {
  if (result_header(p, out, env.iops, h.idx, env.sops, h.s[1], close_who) < 0) {
    printk("%s", close_fail);
    return -1;
  }
  return remove_source(name, who);
}

}  // namespace

int iso_divide(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t mark, const char16_t* name,
               const char16_t* left, const char16_t* right, std::uint32_t* key) {
  printk("iso_divide: %d %s %s %s", static_cast<int>(mark), Narrow(name).text, Narrow(left).text, Narrow(right).text);
  constexpr const char* kWho = "ISO_EDIT divide()";
  Handles h;
  const Env env{sops, iops};
  OpenSource os;
  if (!h.ok() || os.open(name, env, h.s[0], kWho) < 0) return -1;
  Source* src = os.src;
  Cut c;
  if (find_cut(src, mark, &c, kWho) < 0) return -1;
  if (c.key == 0) return -3;
  if (key != nullptr) *key = c.key;
  std::uint32_t all[kTracks];
  all_of(src, all);
  // Every sample stored before the key frame stays on the left, every one
  // after it goes right: none belongs to neither.
  Plan lp{}, rp{};
  lp.pieces = rp.pieces = 1;
  lp.piece[0] = piece(src, nullptr, c.before, src->data_start);
  rp.piece[0] = piece(src, c.before, all, c.pos);
  if (plan_header(rp, right) < 0 || plan_header(lp, left) < 0) {
    printk("ISO_EDIT divide(): error was detected");
    return -1;
  }
  if (prepare_split(rp, name, c.pos, right, "ISO_EDIT divide_prepare_fout()") < 0) {
    printk("ISO_EDIT divide(): prepare fout %s fail", Narrow(right).text);
    return -1;
  }
  if (prepare_split(lp, name, src->data_start, left, "ISO_EDIT divide_prepare_fout()") < 0) {
    printk("ISO_EDIT divide(): prepare fout %s fail", Narrow(left).text);
    return -1;
  }
  if (result_header(lp, left, iops, h.idx, sops, h.s[1], "ISO_EDIT divide_close()") < 0) {
    printk("ISO_EDIT divide(): divide close %s fail", Narrow(left).text);
    return -1;
  }
  if (result_header(rp, right, iops, h.idx, sops, h.s[2], "ISO_EDIT divide_close()") < 0) {
    printk("ISO_EDIT divide(): divide close %s fail", Narrow(right).text);
    return -1;
  }
  return remove_source(name, kWho);
}

int iso_crop(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
             const char16_t* name, const char16_t* out) {
  printk("iso_crop: %d %d %s %s", static_cast<int>(a), static_cast<int>(b), Narrow(name).text, Narrow(out).text);
  constexpr const char* kWho = "ISO_EDIT crop()";
  Handles h;
  OpenSource os;
  Cut ca, cb;
  if (int r = two_cuts(&os, h, Env{sops, iops}, name, a, b, &ca, &cb, kWho, "ISO_EDIT crop(): vno_a = vno_b = %d"))
    return r;
  Source* src = os.src;
  Plan p{};
  p.pieces = 1;
  p.piece[0] = piece(src, ca.before, cb.before, ca.pos);
  if (plan_header(p, out) < 0) return -1;
  constexpr const char* kPrep = "ISO_EDIT crop_prepare_fout()";
  if (split_off(name, cb.pos, TempName::tailU, kPrep) < 0 || prepare_split(p, name, ca.pos, out, kPrep) < 0) {
    printk("ISO_EDIT crop(): crop prepare fout fail");
    return -1;
  }
  return finish_one(p, name, out, Env{sops, iops}, h, "ISO_EDIT divide_close()", "ISO_EDIT crop(): divide close fail",
                    kPrep);
}

int iso_partial_delete(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
                       const char16_t* name, const char16_t* out) {
  printk("iso_partial_delete: %d %d %s %s", static_cast<int>(a), static_cast<int>(b), Narrow(name).text,
         Narrow(out).text);
  constexpr const char* kWho = "ISO_EDIT partial_del()";
  Handles h;
  OpenSource os;
  Cut ca, cb;
  if (!h.ok() || os.open(name, Env{sops, iops}, h.s[0], kWho) < 0) return -1;
  // The chunked layout's header computes its chunks (the first short, then
  // N pictures each): a result whose head ends and tail starts inside
  // chunks, as the camera's key frames lie, cannot be described.
  if (os.src->m.msmp4_layout) {
    printk("%s: %s is an msmp4 movie: a partial delete inside one file is not made, nothing changed", kWho,
           Narrow(name).text);
    return -1;
  }
  if (int r = two_cuts(&os, h, Env{sops, iops}, name, a, b, &ca, &cb, kWho, "ISO_EDIT partial_del(): vno_a = vno_b = %d"))
    return r;
  Source* src = os.src;
  std::uint32_t all[kTracks];
  all_of(src, all);
  Plan p{};
  p.pieces = 2;
  p.piece[0] = piece(src, nullptr, ca.before, src->data_start);
  p.piece[1] = piece(src, cb.before, all, cb.pos);
  if (plan_header(p, out) < 0) return -1;
  // The tail from the key frame at B, the deleted middle dropped, the head
  // from the source's own mdat header; head and tail joined.
  constexpr const char* kPrep = "ISO_EDIT partial_del_prepare_fout()";
  char16_t tail[64];
  const int cs = cluster_size();
  CutLayout L{};
  if (temp_name(name, TempName::tailU, tail) < 0 || cs <= 0 ||
      cut_layout(static_cast<std::uint32_t>(cs), p.moov + p.head_extra, src->data_start - 8, Join::keep_mdat, &L) < 0)
    return -1;
  if (size_of(tail) >= 0) {
    printk("%s exist!", Narrow(tail).text);
    if (ff_remove(tail) < 0) {
      printk("%s: cannot remove exist file %s", kPrep, Narrow(tail).text);
      return -1;
    }
  }
  if (split(name, cb.pos, tail, kPrep) < 0 || split_off(name, ca.pos, TempName::middleV, kPrep) < 0 ||
      clear_name(out, kPrep) < 0 || split(name, src->data_start - 8, out, kPrep) < 0) {
    printk("ISO_EDIT partial_del(): partial_del_prepare_fout fail");
    return -1;
  }
  const auto head = static_cast<std::uint32_t>(size_of(out));
  const auto ucs = static_cast<std::uint32_t>(cs);
  if (ff_combine(out, tail) < 0) {
    printk("%s: pf_combine %s and %s fail(%d)", kPrep, Narrow(out).text, Narrow(tail).text, fs_error());
    printk("ISO_EDIT partial_del(): partial_del_prepare_fout fail");
    return -1;
  }
  p.piece[0].to = L.S;
  p.piece[1].to = L.n * ucs + (head + ucs - 1) / ucs * ucs + cb.pos % ucs;
  if (result_prepare(out, L, kPrep) < 0) {
    printk("ISO_EDIT partial_del(): partial_del_prepare_fout fail");
    return -1;
  }
  return finish_one(p, name, out, Env{sops, iops}, h, "ISO_EDIT partial_del_close()",
                    "ISO_EDIT partial_del(): partial_del_close fail", kWho);
}

namespace {

// The silent frame a merge appends to a first movie whose audio ends
// before its video; given back on every path.
// Appends `count` copies of `n` bytes to the end of a file.
int append_copies(const char16_t* name, const void* bytes, std::uint32_t n, std::uint32_t count, const char* who) {
  if (count == 0 || n == 0) return 0;
  ff_file_t* f = ff_fopen(name, u"r+");
  if (f == nullptr) {
    printk("%s: file open %s fail(%d)", who, Narrow(name).text, fs_error());
    return -1;
  }
  int r = ff_fseek(f, 0, 2) < 0 ? -1 : 0;
  for (std::uint32_t i = 0; i < count && r == 0; ++i)
    if (ff_fwrite(bytes, 1, n, f) != n) r = -1;
  if (r != 0) printk("%s: file write %s fail(%d)", who, Narrow(name).text, fs_error());
  if (ff_fclose(f) < 0) {
    printk("%s: file close %s fail(%d)", who, Narrow(name).text, fs_error());
    r = -1;
  }
  return r;
}

// The last sample of misc track i of a source, read into a pool block.
int last_misc_sample(Source* s, int i, Block* b, std::uint32_t* size) {
  const isodemux_misc_pos_t& p = s->lc.misc[i];
  *size = p.last_msize;
  if (*size == 0 || !b->take(*size)) return -1;
  ff_file_t* f = ff_fopen(s->m.name, u"r");
  if (f == nullptr) return -1;
  const int r = fmt_file_read_at(f, p.last_mpos, *size, b->p);
  ff_fclose(f);
  return r;
}

}  // namespace

int iso_merge(const mw_stream_ops* sops, const mw_index_ops* iops, const char16_t* first, const char16_t* second,
              const char16_t* out) {
  printk("iso_merge: %s %s %s", Narrow(first).text, Narrow(second).text, Narrow(out).text);
  constexpr const char* kWho = "ISO_EDIT merge()";
  constexpr const char* kPrep = "ISO_EDIT merge_prepare_fout";
  Handles h;
  const Env env{sops, iops};
  OpenSource o1, o2;
  if (!h.ok() || o1.open(first, env, h.s[0], "iso_merge()") < 0 || o2.open(second, env, h.s[2], "iso_merge()") < 0)
    return -1;
  Source* s1 = o1.src;
  Source* s2 = o2.src;
  const fmt_movie_t& m1 = s1->m;
  Plan p{};
  p.pieces = 2;
  std::uint32_t n1[kTracks], n2[kTracks];
  all_of(s1, n1);
  all_of(s2, n2);
  p.piece[0] = piece(s1, nullptr, n1, s1->data_start);
  p.piece[1] = piece(s2, nullptr, n2, s2->data_start);
  // The first movie's audio and misc tracks filled up to the end of its
  // video, so that the second starts in sync.
  // V: the end of the first's last picture, A: the start of its last
  // audio frame.
  const auto V = static_cast<double>(fmt_video_frames_to_pts(&m1, m1.vcfno - 1));
  SilentFrame silent;
  std::uint32_t gap = 0;
  if (m1.audio_fmt != 0 && m1.sample_rate != 0) {
    const std::uint32_t Da = 90000u * m1.frmsz_a / m1.sample_rate;
    const auto A = static_cast<double>(fmt_audio_frames_to_pts(&m1, m1.acfno - 1));
    gap = V > A && Da > 0 ? static_cast<std::uint32_t>((V - A) / Da) : 0;
    if (gap > 0 && !silent.load(m1, m1.audio_fmt == 0x11 ? 0x60 : m1.audio_fmt == 1 ? 0x00 : 0x20, "iso_merge()")) gap = 0;
  }
  p.fill[kAudio] = Fill{gap, gap ? static_cast<std::uint32_t>(silent.size) : 0, 0};
  Block misc[2];
  for (int i = 0; i < m1.misc_count && i < 2; ++i) {
    const ext_track_t& t = m1.misc[i];
    const double end = (t.frames - 1.0) * t.duration;
    if (t.duration == 0 || !(V > end)) continue;
    std::uint32_t size = 0;
    const auto fill = static_cast<std::uint32_t>((V - end) / t.duration);
    if (fill > 0 && last_misc_sample(s1, i, &misc[i], &size) == 0) p.fill[kMisc0 + i] = Fill{fill, size, 0};
  }
  if (plan_header(p, out) < 0) return -1;
  // The merged index must fit the store.
  IndexCounts c{m1.acfno + gap + s2->m.acfno, m1.vcfno + s2->m.vcfno,
                s1->lc.stss_count + s2->lc.stss_count, {0, 0}, 0};
  IndexLayout lay{};
  if (index_layout(c, &lay) < 0 || iops == nullptr) return -1;
  const int cap = iops->open(h.idx, u"r", static_cast<std::int32_t>(lay.probe));
  const bool opened = h.idx->priv != nullptr;
  if (opened) iops->close(h.idx);
  // A store that reopens what it holds answers 0: taken as granted.
  if (!opened || (cap != 0 && static_cast<std::uint32_t>(cap) < lay.probe)) {
    printk("ISO_EDIT merge_close(): idxfile_open fail %u %u", static_cast<unsigned>(cap),
           static_cast<unsigned>(lay.probe));
    return -7;
  }
  // Fills behind the first movie's media, in the order of the tables.
  std::uint32_t at = s1->size;
  if (gap > 0 && append_copies(first, silent.frame, p.fill[kAudio].size, gap, kPrep) < 0) return -1;
  p.fill[kAudio].at = at;
  at += gap * p.fill[kAudio].size;
  for (int i = 0; i < 2; ++i) {
    Fill& f = p.fill[kMisc0 + i];
    if (f.count == 0) continue;
    if (append_copies(first, misc[i].p, f.size, f.count, kPrep) < 0) return -1;
    f.at = at;
    at += f.count * f.size;
  }
  const int cs = cluster_size();
  CutLayout L{};
  char16_t tail[64];
  if (cs <= 0 || temp_name(second, TempName::tailU, tail) < 0 ||
      cut_layout(static_cast<std::uint32_t>(cs), p.moov, s1->data_start - 8, Join::keep_mdat, &L) < 0)
    return -1;
  if (clear_name(out, "ISO_EDIT merge_prepare_fout()") < 0 || split(first, s1->data_start - 8, out, kPrep) < 0) {
    printk("ISO_EDIT merge(): cannot merge_prepare_fout");
    return -1;
  }
  const auto head = static_cast<std::uint32_t>(size_of(out));
  if (size_of(tail) >= 0) {
    printk("%s exist!", Narrow(tail).text);
    if (ff_remove(tail) < 0) {
      printk("%s: cannot remove exist file %s", kPrep, Narrow(tail).text);
      return -1;
    }
  }
  if (split(second, s2->data_start, tail, kPrep) < 0) return -1;
  if (ff_combine(out, tail) < 0) {
    printk("%s: pf_combine %s and %s fail(%d)", kPrep, Narrow(out).text, Narrow(tail).text, fs_error());
    return -1;
  }
  const auto ucs = static_cast<std::uint32_t>(cs);
  p.piece[0].to = L.S;
  p.piece[1].to = L.n * ucs + (head + ucs - 1) / ucs * ucs + s2->data_start % ucs;
  // The fills lie in the first movie's part: moved like its samples.
  for (Fill& f : p.fill) f.at = f.at - p.piece[0].from + p.piece[0].to;
  if (result_prepare(out, L, kPrep) < 0) {
    printk("ISO_EDIT merge(): cannot merge_prepare_fout");
    return -1;
  }
  if (result_header(p, out, iops, h.idx, sops, h.s[1], "ISO_EDIT merge_close()") < 0) {
    printk("ISO_EDIT merge(): cannot merge_close");
    return -1;
  }
  int r = remove_source(first, kWho);
  if (remove_source(second, kWho) < 0) r = -1;
  return r;
}

}  // namespace isoedit
