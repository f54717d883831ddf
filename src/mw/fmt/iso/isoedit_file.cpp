// Divide, crop and partial delete of one movie file: where the cuts fall,
// the cluster surgery that makes the results and their headers.
#include <cstring>

#include "isoedit_priv.h"
#include "mw/fmt_iso.h"
#include "mw/stream.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace isoedit {
namespace {

int size_of(const char16_t* name) { return file_size(name); }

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
  if (cs <= 0 || cut_layout(static_cast<std::uint32_t>(cs), plan.moov, p, Join::split, &L) < 0) return -1;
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

int remove_source(const char16_t* name, const char* who) {
  if (ff_remove(name) < 0) {
    printk("%s: cannot remove garbage file %s", who, Narrow(name).text);
    return -1;
  }
  return 0;
}

}  // namespace

int iso_divide(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t mark, const char16_t* name,
               const char16_t* left, const char16_t* right) {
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
  const Env env{sops, iops};
  OpenSource os;
  if (!h.ok() || os.open(name, env, h.s[0], kWho) < 0) return -1;
  Source* src = os.src;
  Cut ca, cb;
  if (find_cut(src, a, &ca, kWho) < 0 || find_cut(src, b, &cb, kWho) < 0) return -1;
  if (ca.key == cb.key) {
    printk("ISO_EDIT crop(): vno_a = vno_b = %d", static_cast<int>(ca.key));
    return -3;
  }
  Plan p{};
  p.pieces = 1;
  p.piece[0] = piece(src, ca.before, cb.before, ca.pos);
  if (plan_header(p, out) < 0) return -1;
  constexpr const char* kPrep = "ISO_EDIT crop_prepare_fout()";
  if (split_off(name, cb.pos, TempName::tailU, kPrep) < 0 || prepare_split(p, name, ca.pos, out, kPrep) < 0) {
    printk("ISO_EDIT crop(): crop prepare fout fail");
    return -1;
  }
  if (result_header(p, out, iops, h.idx, sops, h.s[1], "ISO_EDIT divide_close()") < 0) {
    printk("ISO_EDIT crop(): divide close fail");
    return -1;
  }
  return remove_source(name, kPrep);
}

int iso_partial_delete(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
                       const char16_t* name, const char16_t* out) {
  printk("iso_partial_delete: %d %d %s %s", static_cast<int>(a), static_cast<int>(b), Narrow(name).text,
         Narrow(out).text);
  constexpr const char* kWho = "ISO_EDIT partial_del()";
  Handles h;
  const Env env{sops, iops};
  OpenSource os;
  if (!h.ok() || os.open(name, env, h.s[0], kWho) < 0) return -1;
  Source* src = os.src;
  Cut ca, cb;
  if (find_cut(src, a, &ca, kWho) < 0 || find_cut(src, b, &cb, kWho) < 0) return -1;
  if (ca.key == cb.key || ca.key == 0) {
    printk("ISO_EDIT partial_del(): vno_a = vno_b = %d", static_cast<int>(ca.key));
    return -3;
  }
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
      cut_layout(static_cast<std::uint32_t>(cs), p.moov, src->data_start - 8, Join::keep_mdat, &L) < 0)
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
  if (result_header(p, out, iops, h.idx, sops, h.s[1], "ISO_EDIT partial_del_close()") < 0) {
    printk("ISO_EDIT partial_del(): partial_del_close fail");
    return -1;
  }
  return remove_source(name, kWho);
}

}  // namespace isoedit
