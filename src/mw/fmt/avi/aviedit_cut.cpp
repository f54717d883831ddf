// Divide, crop and partial delete of one AVI file. No media byte moves: the
// file system divides and joins the files at clusters, each result's index
// entries are copied out of the source's own index chunks and private
// tables into a temporary index, and the muxer's close writes the new
// header and index chunks into clusters inserted in front of its first
// chunk.
#include "aviedit_priv.h"

#include <algorithm>
#include <cstring>

#include "../iso/isoedit_priv.h"
#include "avi_priv.h"
#include "mw/dmf.h"
#include "mw/fmt_io.h"
#include "mw/fmt_iso.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace aviedit {

using isoedit::Narrow;

namespace {

constexpr std::uint32_t kCopyBytes = 32768;

std::int64_t size_of(const char16_t* name) { return isoedit::file_size(name); }

// A stream handle of the command's kind, given back with the guard.
struct StreamHandle {
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  ~StreamHandle() {
    if (h) mw_stream_ctx_release(h);
  }
};

int read_at(Source* s, std::uint32_t at, std::uint32_t n, void* buf) {
  if (s->s.ops->seek(s->s.handle, at, 0) != 0) return -1;
  return s->s.ops->read(s->s.handle, n, buf) == static_cast<int>(n) ? 0 : -1;
}

// Video or audio entry i of the source's index chunk {offset, size word}.
int entry(Source* s, std::uint32_t ix_pos, std::uint32_t i, std::uint32_t* off, std::uint32_t* size = nullptr) {
  std::uint8_t b[8];
  if (read_at(s, ix_pos + 32 + 8 * i, 8, b) < 0) return -1;
  *off = avi::rle32(b);
  if (size) *size = avi::rle32(b + 4);
  return 0;
}

// The source's data streams the edits carry (their index chunks in front
// of the data, as the others').
int misc_of(const Source* s) {
  int n = 0;
  while (n < avi::misc_streams(&s->m) && s->lc.indx_pos_m[n] != 0 && s->lc.indx_pos_m[n] < s->lc.first_vpos) ++n;
  return n;
}

// Entries of the index chunk at ix_pos (n of them) whose chunks lie in
// front of relative offset `off` (the entries rise).
int entries_before(Source* s, std::uint32_t ix_pos, std::uint32_t n, std::uint32_t off, std::uint32_t* count) {
  std::uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    std::uint32_t o = 0;
    if (entry(s, ix_pos, mid, &o) < 0) return -1;
    if (o < off)
      lo = mid + 1;
    else
      hi = mid;
  }
  *count = lo;
  return 0;
}

// A key frame's cut of a source: the key table's entry, its frame, the
// file position of its chunk and the audio chunks stored before it.
struct Cut {
  std::uint32_t key;    // index in the key table
  std::uint32_t frame;  // 0-based frame number
  std::uint32_t rel;    // its entry's offset
  std::uint32_t chunk;  // file position of its chunk
  std::uint32_t audio;  // audio chunks in front of it
  std::uint32_t misc[2];  // data samples in front of it
};

int cut_at(Source* s, std::uint64_t t, Cut* c, const char* who) {
  const fmt_movie_t& m = s->m;
  // The frame shown at t: the last one starting at or before it.
  const std::uint64_t S = std::uint64_t{m.scale} * 90000u;
  const std::uint64_t f64 = ((t + 1) * m.rate - 1) / S;
  const auto f = static_cast<std::uint32_t>(std::min<std::uint64_t>(f64, m.vcfno - 1));
  std::uint32_t lo = 0, hi = s->lc.kfrm_count;  // first key entry past frame f
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    std::uint8_t b[4];
    if (read_at(s, s->lc.kfrm_pos + 4 * mid, 4, b) < 0) return -1;
    if (avi::rbe32(b) - 1 <= f)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) {
    printk("%s: no key frame at or before %u", who, static_cast<unsigned>(t));
    return -1;
  }
  std::uint8_t b[4];
  if (read_at(s, s->lc.kfrm_pos + 4 * (lo - 1), 4, b) < 0) return -1;
  c->key = lo - 1;
  c->frame = avi::rbe32(b) - 1;
  std::uint32_t size = 0;
  if (c->frame >= m.vcfno || entry(s, s->lc.indx_pos_v, c->frame, &c->rel, &size) < 0) return -1;
  const std::uint64_t chunk = std::uint64_t{s->lc.movi_pos} + c->rel - 8;
  if (c->rel < 12 || chunk + 8 + (size & 0x7fffffffu) > s->size) {
    printk("%s: the index of %s points outside it", who, Narrow(s->m.name).text);
    return -1;
  }
  c->chunk = static_cast<std::uint32_t>(chunk);
  for (int i = 0; i < misc_of(s); ++i)
    if (entries_before(s, s->lc.indx_pos_m[i], s->m.misc[i].frames, c->rel, &c->misc[i]) < 0) return -1;
  return entries_before(s, s->lc.indx_pos_a, s->m.audio_fmt != 0 ? s->m.acfno : 0, c->rel, &c->audio);
}

// The result's entries in the temporary index, each area a run of the
// source's entries with its offsets moved or key numbers lowered.
struct Areas {
  std::uint32_t v, a, k, p, m[2], end;
  std::uint32_t misc_n[2];  // data samples of the result
  int misc_k;               // data streams of the result
};
Areas areas_for(std::uint32_t N, std::uint32_t A, std::uint32_t K, const std::uint32_t (&M)[2]) {
  auto next = [](std::uint64_t at) { return static_cast<std::uint32_t>(at / 2048 * 2048); };
  Areas r{};
  r.v = 0;
  r.a = next(std::uint64_t{r.v} + 8ull * N + 2048);
  r.k = next(std::uint64_t{r.a} + 8ull * A + 2048);
  r.p = next(std::uint64_t{r.k} + 4ull * K + 2048);
  r.m[0] = next(std::uint64_t{r.p} + 4ull * N + 2048);
  r.m[1] = next(std::uint64_t{r.m[0]} + 8ull * M[0] + 2048);
  r.end = next(std::uint64_t{r.m[1]} + 8ull * M[1] + 2048);
  r.misc_n[0] = M[0], r.misc_n[1] = M[1];
  return r;
}

enum class Fix { none, add_le, sub_be };

// One edit's working set: the temporary index on the result record, the
// copy buffer and a stream for the result.
class Work {
 public:
  Work() { idx_ = mw_index_ctx_get(); }
  ~Work() {
    if (opened_) ops_->close(idx_);
    if (idx_) mw_index_ctx_release(idx_);
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // Opens the store for counts N, A, K under the DMF's temporary name of
  // the result.
  int open(const mw_index_ops* ops, const char16_t* result, std::uint32_t N, std::uint32_t A, std::uint32_t K,
           const std::uint32_t (&M)[2], const char* who) {
    ops_ = ops;
    ar_ = areas_for(N, A, K, M);
    if (ops_ == nullptr || idx_ == nullptr || !buf_.take(kCopyBytes)) {
      printk("%s: couldn't get mpl", who);
      return -1;
    }
    char16_t name[64] = {};
    if (dmf_get_tmp_file(name, 64, result) < 0 || name[0] == 0) {
      printk("%s: dmf_get_tmp_file() failed", who);
      return -1;
    }
    const int got = ops_->open(idx_, name, static_cast<std::int32_t>(ar_.end + 4096));
    opened_ = idx_->priv != nullptr;
    // A store that reopens what it holds answers 0: taken as granted.
    if (!opened_ || got < 0 || (got != 0 && static_cast<std::uint32_t>(got) < ar_.end)) {
      printk("%s: idxfile_open failed", who);
      return -1;
    }
    return 0;
  }
  const Areas& areas() const { return ar_; }
  INDEX_CONTEXT* index() const { return idx_; }
  const mw_index_ops* ops() const { return ops_; }

  // `count` entries of `width` bytes from source position `from` to
  // store position `to`, each changed by `fix` with `by`.
  // `count` entries of `width` bytes at store position `at`, each given to
  // fn(entry, index) and written back.
  template <typename Fn>
  int rewrite(std::uint32_t at, std::uint32_t count, std::uint32_t width, Fn fn) {
    auto* b = static_cast<std::uint8_t*>(buf_.p);
    const std::uint32_t per = kCopyBytes / width;
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min(per, count - done);
      if (ops_->read(idx_, at + done * width, (n * width + 511) & ~511u, b) < 0) return -1;
      for (std::uint32_t i = 0; i < n; ++i) fn(b + i * width, done + i);
      if (fmt_idxfile_write(at + done * width, n * width, b, idx_, ops_) < 0) return -1;
      done += n;
    }
    return 0;
  }

  int copy(Source* s, std::uint32_t from, std::uint32_t count, std::uint32_t width, std::uint32_t to, Fix fix,
           std::uint32_t by) {
    auto* b = static_cast<std::uint8_t*>(buf_.p);
    const std::uint32_t per = kCopyBytes / width;
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min(per, count - done);
      if (read_at(s, from + done * width, n * width, b) < 0) return -1;
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t* e = b + i * width;
        if (fix == Fix::add_le) avi::le32(e, avi::rle32(e) + by);
        if (fix == Fix::sub_be) avi::be32(e, avi::rbe32(e) - by);
      }
      if (fmt_idxfile_write(to + done * width, n * width, b, idx_, ops_) < 0) return -1;
      done += n;
    }
    return 0;
  }

 private:
  const mw_index_ops* ops_ = nullptr;
  INDEX_CONTEXT* idx_ = nullptr;
  bool opened_ = false;
  Areas ar_{};
  isoedit::Block buf_;

 public:
  // The data streams and samples a result of this store holds (a
  // divide's two results share it).
  void set_misc(int k, std::uint32_t m0, std::uint32_t m1) { ar_.misc_k = k, ar_.misc_n[0] = m0, ar_.misc_n[1] = m1; }
};

// A run of the source's frames [f0, f1) with the audio chunks [a0, a1) and
// the key entries [k0, k1), placed at entry `at_*` of the result's areas;
// offsets raised by `delta`, key numbers lowered by `key_sub`.
struct Run {
  std::uint32_t f0, f1, a0, a1, k0, k1;
  std::uint32_t delta, key_sub;
  std::uint32_t m0[2] = {}, m1[2] = {};  // data samples [m0, m1) of each stream
};

int copy_run(Work& w, Source* s, const Run& r, std::uint32_t at_v, std::uint32_t at_a, std::uint32_t at_k,
             const std::uint32_t (&at_m)[2] = {}) {
  const Areas& ar = w.areas();
  const avidemux_local_ctx_t& lc = s->lc;
  if (w.copy(s, lc.indx_pos_v + 32 + 8 * r.f0, r.f1 - r.f0, 8, ar.v + 8 * at_v, Fix::add_le, r.delta) < 0) return -1;
  if (s->m.audio_fmt != 0 &&
      w.copy(s, lc.indx_pos_a + 32 + 8 * r.a0, r.a1 - r.a0, 8, ar.a + 8 * at_a, Fix::add_le, r.delta) < 0)
    return -1;
  if (w.copy(s, lc.kfrm_pos + 4 * r.k0, r.k1 - r.k0, 4, ar.k + 4 * at_k, Fix::sub_be, r.key_sub) < 0) return -1;
  for (int i = 0; i < 2; ++i)
    if (r.m1[i] > r.m0[i] && w.copy(s, lc.indx_pos_m[i] + 32 + 8 * r.m0[i], r.m1[i] - r.m0[i], 8,
                                    ar.m[i] + 8 * at_m[i], Fix::add_le, r.delta) < 0)
      return -1;
  return w.copy(s, lc.cts_pos + 4 * r.f0, r.f1 - r.f0, 4, ar.p + 4 * at_v, Fix::none, 0);
}

// `n` bytes from the source at `from` to the result at `to`, through buf.
int copy_bytes(Source* s, std::uint32_t from, const fmt_stream_ref_t& out, std::uint32_t to, std::uint32_t n,
               void* buf) {
  if (out.ops->seek(out.handle, to, 0) != 0) return -1;
  for (std::uint32_t done = 0; done < n;) {
    const std::uint32_t k = std::min(kCopyBytes, n - done);
    if (read_at(s, from + done, k, buf) < 0 || out.ops->write(out.handle, k, buf) != static_cast<int>(k)) return -1;
    done += k;
  }
  return 0;
}

// The source's maker data (the ICMT payload) and thumbnail (its chunk's
// payload) go into the result's header as they were: an edit keeps them.
int carry_user_data(Source* s, fmt_movie_t* m, const avimux_ctx_t* c, void* buf) {
  const std::uint32_t H = fmt_avi_header_size(avi::has_video(m), avi::has_audio(m), avi::misc_streams(m), c->info_size);
  const std::uint32_t icmt = H - 12 - 248, thumb = H - 12 + 16;
  int r = 0;
  if (s->m.user_box_pos != 0) r = copy_bytes(s, s->m.user_box_pos, m->p_sink, icmt, std::min(s->m.user_box_size, 248u), buf);
  if (r == 0 && s->m.thm_pos != 0 && m->thm_size > 8) r = copy_bytes(s, s->m.thm_pos, m->p_sink, thumb, m->thm_size - 8, buf);
  if (r < 0) printk("avi_edit_close_fout(): Detect write error");
  return r;
}

// The result's header, index chunks and private data written in front of
// its first chunk, `r` bytes into its first cluster; `end` is its size.
// A result's extension: where its AVIX header lies and the video frames
// in front of it.
struct Ext {
  std::uint32_t at = 0;  // 0: none
  std::uint32_t frames = 0;
};

std::uint32_t g_riff_limit = 0xffffffffu;

// A result holding no extension gets one in front of its first key frame
// whose payload lies more than the RIFF limit (MiB) past its movi FourCC:
// one cluster goes in there, holding a JUNK chunk and the 24-byte AVIX
// header, and every later entry moves by the cluster.
int new_extension(Work& w, const mw_stream_ops* ops, const char16_t* name, std::uint32_t N, std::uint32_t A, std::uint32_t r, Ext* ext,
                  const char* who) {
  if (g_riff_limit == 0xffffffffu || N == 0) return 0;
  const std::int32_t Zi = fmt_isomux_cluster_size();
  if (Zi < 64) return -1;
  const auto Z = static_cast<std::uint32_t>(Zi);
  const Areas& ar = w.areas();
  std::uint32_t point = N, at = 0;
  int rc = w.rewrite(ar.v, N, 8, [&](std::uint8_t* e, std::uint32_t i) {
    const std::uint32_t off = avi::rle32(e), size = avi::rle32(e + 4);
    if (point == N && !(size & 0x80000000u) && off / (1u << 20) > g_riff_limit) point = i, at = off;
    if (point != N) avi::le32(e, off + Z);
  });
  if (rc < 0 || point == N) return rc;
  const auto behind = [&](std::uint8_t* e, std::uint32_t) {
    if (avi::rle32(e) > at) avi::le32(e, avi::rle32(e) + Z);
  };
  if (A != 0) rc = w.rewrite(ar.a, A, 8, behind);
  for (int i = 0; i < ar.misc_k && rc == 0; ++i) rc = w.rewrite(ar.m[i], ar.misc_n[i], 8, behind);
  if (rc < 0) return -1;
  // The key frame's chunk as the file is now; it and all behind it move
  // by one cluster.
  const std::uint32_t W = r - 4 + at - 8;
  if (W % Z == 0) {
    if (ff_cinsert(name, W / Z, 1) != 1) {
      printk("%s: pf_cinsert %s failed(errnum %d)", who, Narrow(name).text, isoedit::fs_error());
      return -1;
    }
  } else {
    char16_t tmp[64];
    if (isoedit::temp_name(name, isoedit::TempName::tailU, tmp) < 0) return -1;
    if (size_of(tmp) >= 0 && ff_remove(tmp) < 0) return -1;
    if (ff_divide(name, W, tmp) < 0) {
      printk("%s: pf_divide %s failed(errnum %d)", who, Narrow(name).text, isoedit::fs_error());
      return -1;
    }
    if (ff_combine(name, tmp) < 0) {
      printk("%s: pf_combine %s failed(errnum %d)", who, Narrow(name).text, isoedit::fs_error());
      return -1;
    }
  }
  // JUNK over the rest of the cluster, then the AVIX header (its sizes
  // come with the close).
  StreamHandle h;
  std::uint8_t head[8] = {'J', 'U', 'N', 'K'};
  avi::le32(head + 4, Z - 32);
  static const std::uint8_t kAvix[24] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', 'X',
                                         'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'};
  static const std::uint8_t kZeros[512] = {};
  bool ok = h.h != nullptr && ops->open(h.h, name, u"r+") >= 0;
  if (ok) {
    ok = ops->seek(h.h, W, 0) == 0 && ops->write(h.h, 8, head) == 8;
    for (std::uint32_t left = Z - 32; ok && left > 0;) {
      const std::uint32_t n = std::min<std::uint32_t>(left, sizeof kZeros);
      ok = ops->write(h.h, n, kZeros) == static_cast<int>(n);
      left -= n;
    }
    ok = ok && ops->write(h.h, 24, kAvix) == 24;
    if (ops->close(h.h) < 0) ok = false;
  }
  if (!ok) {
    printk("%s: writing file %s failed(errnum %d)", who, Narrow(name).text, isoedit::fs_error());
    return -1;
  }
  ext->at = W + Z - 24;
  ext->frames = point;
  return 0;
}

int close_result(Work& w, Source* s, const char16_t* name, std::uint32_t N, std::uint32_t A, std::uint32_t K,
                 std::uint32_t r, const char* who, Ext ext = {}) {
  isoedit::Block mb, cb, wb;
  StreamHandle out;
  if (ext.at == 0 && new_extension(w, s->s.ops, name, N, A, r, &ext, who) < 0) {
    printk("%s: the extension of %s failed", who, Narrow(name).text);
    return -1;
  }
  const Areas& ar0 = w.areas();
  const std::int64_t end = size_of(name);
  if (out.h == nullptr || end < 0 || !mb.take(sizeof(fmt_movie_t)) || !cb.take(sizeof(avimux_ctx_t)) ||
      !wb.take(kCopyBytes)) {
    printk("%s: couldn't get mpl", who);
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(mb.p);
  auto* c = static_cast<avimux_ctx_t*>(cb.p);
  std::memcpy(m, &s->m, sizeof *m);
  std::memset(c, 0, sizeof *c);
  mw_wcsncpy(m->name, name, 64);
  m->name[63] = 0;
  m->vcfno = N;
  m->acfno = m->audio_fmt != 0 ? A : 0;
  m->misc_count = static_cast<std::uint8_t>(ar0.misc_k);
  m->idx_mem = m->idx_mem_raw = nullptr;
  // The close reads the entries back through the write buffer.
  m->wbuf = wb.p;
  m->wbuf_raw = nullptr;
  m->wbuf_size = kCopyBytes;
  m->idx_ops = w.ops();
  m->idx_handle = w.index();
  m->p_sink.ops = s->s.ops;
  m->p_sink.handle = out.h;
  m->err = 0;
  c->v_base = ar0.v, c->a_base = ar0.a, c->k_base = ar0.k, c->p_base = ar0.p, c->area_end = ar0.end;
  for (int i = 0; i < ar0.misc_k; ++i) {
    m->misc[i].frames = ar0.misc_n[i];
    c->m_base[i] = ar0.m[i];
    c->misc_id[i] = avi::misc_chunk_id((avi::has_video(m) ? 1 : 0) + (avi::has_audio(m) ? 1 : 0) + i, m->misc[i].type);
    std::uint32_t biggest = 0;
    if (w.rewrite(ar0.m[i], ar0.misc_n[i], 8, [&](std::uint8_t* e, std::uint32_t) {
          biggest = std::max(biggest, avi::rle32(e + 4));
        }) < 0)
      return -1;
    c->mbuf_size[i] = biggest;
  }
  c->kcfno = K;
  c->idx_in_store = 1;
  c->front = 1;
  c->priv_on = 1;
  c->riff_limit = 0xffffffffu;
  c->movi_start = r;
  if (ext.at != 0) {
    // The extension stays where it is; the close moves it with the data.
    c->ext_start = ext.at + 24;
    c->riff1_size = ext.at - 8;
    c->riff1_vfrm = ext.frames;
  }
  c->info_size = s->lc.info_size;
  c->vbuf_size = s->lc.vbuf_size;
  c->abuf_size = s->lc.abuf_size;
  if (s->lc.has_inam) std::memcpy(c->title_text, s->lc.inam, sizeof s->lc.inam), c->title = c->title_text;
  if (s->lc.has_isft) std::memcpy(c->soft_text, s->lc.isft, sizeof s->lc.isft), c->software = c->soft_text;
  avi::stamp_dates(c, m);
  if (m->p_sink.ops->open(m->p_sink.handle, name, u"r+") < 0) {
    printk("%s: couldn't open file %s.", who, Narrow(name).text);
    return -1;
  }
  int rc = avi::finish_file(c, m, static_cast<std::uint32_t>(end), "avi_edit_close_fout");
  if (rc >= 0) rc = carry_user_data(s, m, c, wb.p);
  if (m->p_sink.ops->close(m->p_sink.handle) < 0 || rc < 0) {
    printk("%s: couldn't close file %s.", who, Narrow(name).text);
    return -1;
  }
  return 0;
}

// The source's AVIX header when a part from its first chunk up to `cut`
// holds it and a chunk behind it: that part keeps the extension. Else 0.
std::uint32_t kept_extension(const Source* s, std::uint32_t cut) {
  const std::uint32_t at = s->lc.riff_size;
  return at != 0 && at < s->size && std::uint64_t{at} + 24 < cut ? at : 0;
}

// A kept extension in a result whose file begins `moved` bytes into the
// source.
Ext kept_at(const Source* s, std::uint32_t at, std::uint32_t moved) {
  Ext e;
  if (at != 0) e.at = at - moved, e.frames = s->lc.total_frames;
  return e;
}

// The 24 bytes of a source's AVIX header become a JUNK chunk where no
// result keeps the extension: that result holds one RIFF, whose index
// chunks reach every chunk.
int cover_extension(Source* s, const char* who, bool kept = false) {
  if (kept || s->lc.riff_size == 0 || s->lc.riff_size >= s->size) return 0;
  std::uint8_t cover[24] = {'J', 'U', 'N', 'K', 16};
  StreamHandle h;
  const mw_stream_ops* ops = s->s.ops;
  if (h.h == nullptr || ops->open(h.h, s->m.name, u"r+") < 0) {
    printk("%s: opening file %s failed(errnum %d)", who, Narrow(s->m.name).text, isoedit::fs_error());
    return -1;
  }
  int r = ops->seek(h.h, s->lc.riff_size, 0) == 0 && ops->write(h.h, 24, cover) == 24 ? 0 : -1;
  if (ops->close(h.h) < 0) r = -1;
  if (r < 0) printk("%s: writing file %s failed(errnum %d)", who, Narrow(s->m.name).text, isoedit::fs_error());
  return r;
}

int clear_name(const char16_t* name, const char* who) {
  if (size_of(name) < 0) return 0;
  printk("%s: the temp file(*.edt) exists. deleteeeeeee!!!", who);
  return ff_remove(name) < 0 ? -1 : 0;
}

int split(const char16_t* src, std::uint32_t at, const char16_t* out, const char* who) {
  if (clear_name(out, who) < 0) return -1;
  if (ff_divide(src, at, out) < 0) {
    printk("%s: pf_divide %s failed(errnum %d)", who, Narrow(src).text, isoedit::fs_error());
    return -1;
  }
  return 0;
}

// The source's data from `at` on split off into its `.edt` name of the
// kind; with `drop` removed at once.
int split_temp(const char16_t* src, std::uint32_t at, isoedit::TempName kind, bool drop, char16_t (&tmp)[64],
               const char* who) {
  if (isoedit::temp_name(src, kind, tmp) < 0) return -1;
  if (size_of(tmp) >= 0) {
    printk("%s exist!", Narrow(tmp).text);
    if (ff_remove(tmp) < 0) {
      printk("%s: couldn't remove existing file %s", who, Narrow(tmp).text);
      return -1;
    }
  }
  if (split(src, at, tmp, who) < 0) return -1;
  if (drop && ff_remove(tmp) < 0) {
    printk("%s: couldn't remove garbage file %s", who, Narrow(tmp).text);
    return -1;
  }
  return 0;
}

int remove_source(const char16_t* name, const char* who) {
  if (ff_remove(name) < 0) {
    printk("%s: couldn't remove garbage file %s", who, Narrow(name).text);
    return -1;
  }
  return 0;
}

int cluster() {
  const int z = fmt_isomux_cluster_size();
  return z > 0 ? z : -1;
}

// What every edit starts with: the source parsed and opened for reading
// its tables.
struct Opened {
  isoedit::Block b;
  StreamHandle h;
  Source* s = nullptr;
  bool open = false;
  ~Opened() {
    if (open) s->s.ops->close(s->s.handle);
  }
  int start(const mw_stream_ops* ops, const char16_t* name, const char* who) {
    if (h.h == nullptr || !b.take(sizeof(Source))) return -1;
    s = static_cast<Source*>(b.p);
    s->s.handle = h.h;
    if (source_parse(s, name, ops, who) < 0) return -1;
    if (s->s.ops->open(s->s.handle, name, u"r") < 0) {
      printk("%s: couldn't open input file %s", who, Narrow(name).text);
      s->m.err = 1;
      return -1;
    }
    open = true;
    return 0;
  }
  // Closed while the file system divides it; its tables stay in its
  // header, where they are read again.
  void pause() {
    if (open) s->s.ops->close(s->s.handle);
    open = false;
  }
  int resume(const char* who) {
    if (s->s.ops->open(s->s.handle, s->m.name, u"r") < 0) {
      printk("%s: opening file %s failed(errnum %d)", who, Narrow(s->m.name).text, isoedit::fs_error());
      s->m.err = 1;
      return -1;
    }
    open = true;
    return 0;
  }
};

std::uint32_t first_chunk(const Source* s) { return s->lc.first_vpos - 8; }

// The G bytes from L between a joined file's two parts become one JUNK
// chunk.
int write_gap(const mw_stream_ops* sops, const char16_t* out, std::uint32_t L, std::uint32_t G, const char* who) {
  StreamHandle h;
  std::uint8_t junk[8] = {'J', 'U', 'N', 'K'};
  avi::le32(junk + 4, G - 8);
  int r = -1;
  if (h.h != nullptr && sops->open(h.h, out, u"r+") >= 0) {
    r = sops->seek(h.h, L, 0) == 0 && sops->write(h.h, 8, junk) == 8 ? 0 : -1;
    if (sops->close(h.h) < 0) r = -1;
  }
  if (r < 0) printk("%s: opening file %s failed(errnum %d)", who, Narrow(out).text, isoedit::fs_error());
  return r;
}

}  // namespace

void set_riff_limit(std::uint32_t mib) { g_riff_limit = mib; }

int source_parse(Source* s, const char16_t* name, const mw_stream_ops* ops, const char* who) {
  std::memset(&s->m, 0, sizeof s->m);
  std::memset(&s->lc, 0, sizeof s->lc);
  s->s.ops = ops;
  mw_wcsncpy(s->m.name, name, 64);
  s->m.name[63] = 0;
  mw_wcsncpy(s->lc.name, name, 64);
  s->lc.name[63] = 0;
  const std::int64_t size = size_of(name);
  if (ops == nullptr || size < 0 || ops->open(s->s.handle, name, u"r") < 0) {
    printk("%s: cannot open real file %s", who, Narrow(name).text);
    return -1;
  }
  const int r = fmt_avidemux_parse(&s->lc, &s->m, &s->s);
  ops->close(s->s.handle);
  s->size = static_cast<std::uint32_t>(size);
  const avidemux_local_ctx_t& lc = s->lc;
  const fmt_movie_t& m = s->m;
  if (r < 0 || m.err || m.vcfno == 0 || m.rate == 0 || m.scale == 0 || lc.indx_pos_v == 0 ||
      (m.audio_fmt != 0 && lc.indx_pos_a == 0)) {
    printk("%s: %s is not a movie the editor can cut", who, Narrow(name).text);
    return -1;
  }
  // Its header and index speak of chunks the file no longer holds.
  if (lc.torn) {
    printk("%s: %s is cut short; it is not edited", who, Narrow(name).text);
    return -1;
  }
  // The edits read the tables from the header after the data clusters are
  // divided off: they must lie in front of the data.
  const std::uint32_t data = lc.first_vpos - 8;
  if (lc.kfrm_count == 0 || lc.cts_pos == 0 || lc.indx_pos_v > data || lc.indx_pos_a > data ||
      lc.kfrm_pos > data) {
    printk("%s: %s keeps its index behind its data; it is not edited", who, Narrow(name).text);
    return -1;
  }
  if (lc.info_size != avi::kInfoBase && lc.info_size != fmt_avi_info_size(true, false) &&
      lc.info_size != fmt_avi_info_size(false, true) && lc.info_size != fmt_avi_info_size(true, true)) {
    printk("%s: %s has a foreign INFO list; it is not edited", who, Narrow(name).text);
    return -1;
  }
  return 0;
}

int avi_divide(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t t, const char16_t* name,
               const char16_t* left, const char16_t* right, std::uint32_t* key) {
  constexpr const char* kWho = "avi_divide()";
  printk("avi_divide(): %u %s", static_cast<unsigned>(t), Narrow(name).text);
  Opened src;
  if (src.start(sops, name, kWho) < 0) return -1;
  Source* s = src.s;
  Cut c{};
  if (cut_at(s, t, &c, kWho) < 0) {
    printk("avi_divide(): avi_edit_get_target_pos() failed");
    return -1;
  }
  if (c.frame == 0) return -3;
  if (key) *key = c.frame;
  const std::int32_t Z = cluster();
  if (Z < 0) return -1;
  const std::uint32_t N = s->m.vcfno, A = s->m.audio_fmt ? s->m.acfno : 0, K = s->lc.kfrm_count;
  const std::uint32_t F = first_chunk(s), rl = F % static_cast<std::uint32_t>(Z),
                      rr = c.chunk % static_cast<std::uint32_t>(Z);
  // One temporary index with the source's counts serves both results.
  Work w;
  const int k = misc_of(s);
  const std::uint32_t M[2] = {k > 0 ? s->m.misc[0].frames : 0, k > 1 ? s->m.misc[1].frames : 0};
  if (w.open(iops, left, N, A, K, M, kWho) < 0) return -1;
  src.pause();
  // The extension stays with the left part when it begins there.
  const std::uint32_t ext = kept_extension(s, c.chunk);
  if (cover_extension(s, kWho, ext != 0) < 0 || split(name, c.chunk, right, kWho) < 0 ||
      split(name, F, left, kWho) < 0) {
    printk("avi_divide(): avi_edit_divide_prepare_fout() %s failed", Narrow(right).text);
    return -1;
  }
  if (src.resume(kWho) < 0) return -1;
  const Run lrun{0, c.frame, 0, c.audio, 0, c.key, s->lc.movi_pos + 4 - F, 0, {0, 0}, {c.misc[0], c.misc[1]}};
  w.set_misc(k, c.misc[0], c.misc[1]);
  if (copy_run(w, s, lrun, 0, 0, 0) < 0 || close_result(w, s, left, c.frame, c.audio, c.key, rl, kWho, kept_at(s, ext, F - rl)) < 0) {
    printk("avi_divide(): closing 1st file %s failed", Narrow(left).text);
    return -1;
  }
  const Run rrun{c.frame, N, c.audio, A, c.key, K, s->lc.movi_pos + 4 - c.chunk, c.frame,
                 {c.misc[0], c.misc[1]}, {M[0], M[1]}};
  w.set_misc(k, M[0] - c.misc[0], M[1] - c.misc[1]);
  if (copy_run(w, s, rrun, 0, 0, 0) < 0 || close_result(w, s, right, N - c.frame, A - c.audio, K - c.key, rr, kWho) < 0) {
    printk("avi_divide(): closing 2nd file %s failed", Narrow(right).text);
    return -1;
  }
  src.pause();
  return remove_source(name, kWho);
}

namespace {

// The two cuts of a crop or partial delete; -3 when both are one key frame.
int two_cuts(Source* s, std::uint64_t a, std::uint64_t b, Cut* ca, Cut* cb, const char* who, const char* same) {
  if (cut_at(s, a, ca, who) < 0 || cut_at(s, b, cb, who) < 0) {
    printk("%s: avi_edit_get_target_pos() failed", who);
    return -1;
  }
  if (ca->frame == cb->frame) {
    printk(same, static_cast<int>(ca->frame) - 1);
    return -3;
  }
  return 0;
}

}  // namespace

int avi_crop(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
             const char16_t* name, const char16_t* out) {
  constexpr const char* kWho = "avi_crop()";
  printk("avi_crop(): %d %d %s %s", static_cast<int>(a), static_cast<int>(b), Narrow(name).text, Narrow(out).text);
  Opened src;
  if (src.start(sops, name, kWho) < 0) return -1;
  Source* s = src.s;
  Cut ca{}, cb{};
  if (int r = two_cuts(s, a, b, &ca, &cb, kWho, "avi_crop(): crop interval is 0; vno_a = vno_b = %d"); r != 0)
    return r;
  const std::int32_t Z = cluster();
  if (Z < 0) return -1;
  const std::uint32_t N = cb.frame - ca.frame, A = s->m.audio_fmt ? cb.audio - ca.audio : 0, K = cb.key - ca.key;
  Work w;
  const std::uint32_t M[2] = {cb.misc[0] - ca.misc[0], cb.misc[1] - ca.misc[1]};
  if (w.open(iops, out, N, A, K, M, kWho) < 0) return -1;
  w.set_misc(misc_of(s), M[0], M[1]);
  src.pause();
  char16_t tail[64];
  if (cover_extension(s, kWho) < 0 || split_temp(name, cb.chunk, isoedit::TempName::tailU, true, tail, kWho) < 0 ||
      split(name, ca.chunk, out, kWho) < 0) {
    printk("avi_crop(): avi_edit_crop_prepare_fout() failed");
    return -1;
  }
  if (src.resume(kWho) < 0) return -1;
  const Run run{ca.frame, cb.frame, ca.audio, cb.audio, ca.key, cb.key, s->lc.movi_pos + 4 - ca.chunk, ca.frame,
                {ca.misc[0], ca.misc[1]}, {cb.misc[0], cb.misc[1]}};
  if (copy_run(w, s, run, 0, 0, 0) < 0 ||
      close_result(w, s, out, N, A, K, ca.chunk % static_cast<std::uint32_t>(Z), kWho) < 0) {
    printk("avi_crop(): avi_edit_crop_close() failed");
    return -1;
  }
  src.pause();
  return remove_source(name, kWho);
}

int avi_partial_delete(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
                       const char16_t* name, const char16_t* out) {
  constexpr const char* kWho = "avi_partial_delete()";
  printk("avi_partial_delete(): %d %d %s %s", static_cast<int>(a), static_cast<int>(b), Narrow(name).text,
         Narrow(out).text);
  Opened src;
  if (src.start(sops, name, kWho) < 0) return -1;
  Source* s = src.s;
  Cut ca{}, cb{};
  if (int r = two_cuts(s, a, b, &ca, &cb, kWho, "avi_partial_delete(): vno_a = vno_b = %d"); r != 0) return r;
  const std::int32_t Zi = cluster();
  if (Zi < 0) return -1;
  const auto Z = static_cast<std::uint32_t>(Zi);
  const std::uint32_t N0 = s->m.vcfno, A0 = s->m.audio_fmt ? s->m.acfno : 0, K0 = s->lc.kfrm_count;
  const std::uint32_t N = N0 - (cb.frame - ca.frame), A = A0 - (cb.audio - ca.audio), K = K0 - (cb.key - ca.key);
  const std::uint32_t F = first_chunk(s), rF = F % Z;
  // The head [F, PA) keeps its clusters; the tail's clusters follow the
  // head's last one, its first chunk `cb.chunk % Z` into the first. The
  // bytes between form one JUNK chunk, of at least its 8-byte header.
  const std::uint32_t L = ca.chunk - (F - rF);
  const std::uint32_t Lz = (L + Z - 1) / Z * Z;
  std::uint32_t G = Lz - L + cb.chunk % Z;
  const bool extra = G > 0 && G < 8;
  if (extra) G += Z;
  const std::uint32_t tail_at = L + G;  // the tail's first chunk in the result
  Work w;
  const int k = misc_of(s);
  const std::uint32_t M0[2] = {k > 0 ? s->m.misc[0].frames : 0, k > 1 ? s->m.misc[1].frames : 0};
  const std::uint32_t M[2] = {M0[0] - (cb.misc[0] - ca.misc[0]), M0[1] - (cb.misc[1] - ca.misc[1])};
  if (w.open(iops, out, N, A, K, M, kWho) < 0) return -1;
  w.set_misc(k, M[0], M[1]);
  const Run head{0, ca.frame, 0, ca.audio, 0, ca.key, s->lc.movi_pos + 4 - F, 0, {0, 0}, {ca.misc[0], ca.misc[1]}};
  const Run tail{cb.frame, N0, cb.audio, A0, cb.key, K0, s->lc.movi_pos + 4 - cb.chunk + tail_at - rF,
                 cb.frame - ca.frame, {cb.misc[0], cb.misc[1]}, {M0[0], M0[1]}};
  src.pause();
  constexpr const char* kPrep = "avi_edit_partial_del_prepare_fout()";
  char16_t tail_name[64], middle[64];
  // The head keeps an extension that begins in it.
  const std::uint32_t ext = kept_extension(s, ca.chunk);
  int r = cover_extension(s, kPrep, ext != 0);
  if (r == 0) r = split_temp(name, cb.chunk, isoedit::TempName::tailU, false, tail_name, kPrep);
  if (r == 0) r = split_temp(name, ca.chunk, isoedit::TempName::middleV, true, middle, kPrep);
  if (r == 0) r = split(name, F, out, kPrep);
  if (r == 0 && ff_combine(out, tail_name) < 0) {
    printk("%s: pf_combine %s and %s failed(errnum %d)", kPrep, Narrow(out).text, Narrow(tail_name).text,
           isoedit::fs_error());
    r = -1;
  }
  // Too short a gap for a chunk header: one more cluster in front of the
  // tail.
  if (r == 0 && extra && ff_cinsert(out, Lz / Z, 1) != 1) {
    printk("%s: pf_cinsert %s failed(errnum %d)", kPrep, Narrow(out).text, isoedit::fs_error());
    r = -1;
  }
  if (r == 0 && G > 0) r = write_gap(sops, out, L, G, kPrep);
  if (r < 0) {
    printk("avi_partial_delete(): avi_edit_partial_del_prepare_fout() failed");
    return -1;
  }
  if (src.resume(kWho) < 0) return -1;
  if (copy_run(w, s, head, 0, 0, 0) < 0 || copy_run(w, s, tail, ca.frame, ca.audio, ca.key, ca.misc) < 0 ||
      close_result(w, s, out, N, A, K, rF, kWho, kept_at(s, ext, F - rF)) < 0) {
    printk("avi_partial_delete(): avi_edit_avi_partial_del_close() failed");
    return -1;
  }
  src.pause();
  return remove_source(name, kWho);
}

namespace {

// The silent frame's type byte for the audio format; 0 with a message
// for a format without one.
bool silent_type(const fmt_movie_t& m, UB* type) {
  switch (m.audio_fmt) {
    case 0x11: *type = 0x60; return true;
    case 1: *type = m.frmsz_a == 1024 ? 0x00 : 0x70; return true;
    case 0xff: *type = 0x20; return true;
    case 0x2000: *type = 0x50; return true;
    default: printk("avi_merge(): unknown audio type"); return false;
  }
}

// `count` silent chunks of the first movie's sound appended to its file,
// each padded to 4 as the muxer pads its sound.
int append_silence(Source* s, const void* frame, std::uint32_t size, std::uint32_t count, const char* who) {
  if (count == 0) return 0;
  StreamHandle h;
  const mw_stream_ops* ops = s->s.ops;
  if (h.h == nullptr || ops->open(h.h, s->m.name, u"r+") < 0) {
    printk("%s: opening file %s failed(errnum %d)", who, Narrow(s->m.name).text, isoedit::fs_error());
    return -1;
  }
  std::uint8_t head[8] = {'0', '1', 'w', 'b'};
  avi::le32(head + 4, fmt_avi_pad4(size));
  static const std::uint8_t kZeros[4] = {};
  int r = ops->seek(h.h, s->size, 0) == 0 ? 0 : -1;
  for (std::uint32_t i = 0; i < count && r == 0; ++i) {
    const std::uint32_t pad = fmt_avi_pad4(size) - size;
    if (ops->write(h.h, 8, head) != 8 || ops->write(h.h, size, frame) != static_cast<int>(size) ||
        (pad > 0 && ops->write(h.h, pad, kZeros) != static_cast<int>(pad)))
      r = -1;
  }
  if (r < 0) printk("%s: writing file %s failed(errnum %d)", who, Narrow(s->m.name).text, isoedit::fs_error());
  if (ops->close(h.h) < 0) {
    printk("%s: closing file %s failed(errnum %d)", who, Narrow(s->m.name).text, isoedit::fs_error());
    r = -1;
  }
  return r;
}

}  // namespace

int avi_merge(const mw_stream_ops* sops, const mw_index_ops* iops, const char16_t* first, const char16_t* second,
              const char16_t* out) {
  constexpr const char* kWho = "avi_merge()";
  constexpr const char* kPrep = "avi_edit_merge_prepare_fout()";
  printk("avi_merge(): %s %s %s", Narrow(first).text, Narrow(second).text, Narrow(out).text);
  Opened o1, o2;
  if (o1.start(sops, first, kWho) < 0 || o2.start(sops, second, kWho) < 0) return -1;
  o1.pause();
  o2.pause();
  Source* s1 = o1.s;
  Source* s2 = o2.s;
  const fmt_movie_t& m1 = s1->m;
  // Silence fills the first movie's sound up to the end of its pictures.
  isoedit::SilentFrame silent;
  std::uint32_t gap = 0, S = 0;
  if (m1.audio_fmt != 0) {
    UB type = 0;
    if (!silent_type(m1, &type)) return -1;
    const std::uint64_t Da = m1.sample_rate ? 90000ull * m1.frmsz_a / m1.sample_rate : 0;
    const std::uint64_t V = (std::uint64_t{m1.vcfno} - 1) * m1.scale * 90000u / m1.rate;
    const std::uint64_t Ae = m1.acfno ? (std::uint64_t{m1.acfno} - 1) * Da : 0;
    if (Da > 0 && Ae < V && silent.load(m1, type, kWho)) {
      gap = static_cast<std::uint32_t>((V - Ae) / Da);
      S = static_cast<std::uint32_t>(silent.size);
    }
  }
  const std::uint32_t N1 = m1.vcfno, A1 = m1.audio_fmt ? m1.acfno : 0, K1 = s1->lc.kfrm_count;
  const std::uint32_t N2 = s2->m.vcfno, A2 = s2->m.audio_fmt ? s2->m.acfno : 0, K2 = s2->lc.kfrm_count;
  const std::uint32_t N = N1 + N2, A = A1 + gap + A2, K = K1 + K2;
  // Data streams join when both movies have the same ones; else the
  // result has none.
  int k = misc_of(s1);
  if (k != misc_of(s2)) k = 0;
  for (int i = 0; i < k; ++i)
    if (s1->m.misc[i].type != s2->m.misc[i].type || s1->m.misc[i].duration != s2->m.misc[i].duration) k = 0;
  const std::uint32_t M1[2] = {k > 0 ? s1->m.misc[0].frames : 0, k > 1 ? s1->m.misc[1].frames : 0};
  const std::uint32_t M2[2] = {k > 0 ? s2->m.misc[0].frames : 0, k > 1 ? s2->m.misc[1].frames : 0};
  const std::uint32_t M[2] = {M1[0] + M2[0], M1[1] + M2[1]};
  // The joined index must fit the store before any file changes.
  {
    const Areas ar = areas_for(N, A, K, M);
    INDEX_CONTEXT* h = mw_index_ctx_get();
    int cap = -1;
    bool opened = false;
    if (h != nullptr && iops != nullptr) {
      cap = iops->open(h, u"r", static_cast<std::int32_t>(ar.end));
      opened = h->priv != nullptr;
      if (opened) iops->close(h);
    }
    if (h) mw_index_ctx_release(h);
    if (!opened || (cap != 0 && static_cast<std::uint32_t>(cap) < ar.end)) {
      printk("avi_merge(): idxfile_open fail %u %u", static_cast<unsigned>(cap), static_cast<unsigned>(ar.end));
      return -7;
    }
  }
  const std::int32_t Zi = cluster();
  if (Zi < 0) return -1;
  const auto Z = static_cast<std::uint32_t>(Zi);
  Work w;
  if (w.open(iops, out, N, A, K, M, kWho) < 0) return -1;
  w.set_misc(k, M[0], M[1]);
  const std::uint32_t F1 = first_chunk(s1), F2 = first_chunk(s2), r1 = F1 % Z;
  const std::uint32_t chunk = 8 + fmt_avi_pad4(S);
  char16_t tail_name[64];
  int r = append_silence(s1, silent.frame, S, gap, kPrep);
  // The first's extension stays; the second's chunks join it.
  const std::uint32_t ext = kept_extension(s1, s1->size);
  if (r == 0) r = cover_extension(s1, kPrep, ext != 0);
  if (r == 0) r = cover_extension(s2, kPrep);
  if (r == 0) r = split(first, F1, out, kPrep);
  const std::int64_t Ls = size_of(out);
  if (r == 0 && Ls < 0) r = -1;
  const auto L = static_cast<std::uint32_t>(Ls < 0 ? 0 : Ls);
  std::uint32_t G = (Z - L % Z) % Z + F2 % Z;
  const bool extra = G > 0 && G < 8;
  if (extra) G += Z;
  if (r == 0) r = split_temp(second, F2, isoedit::TempName::tailU, false, tail_name, kPrep);
  if (r == 0 && ff_combine(out, tail_name) < 0) {
    printk("%s: pf_combine %s and %s failed(errnum %d)", kPrep, Narrow(out).text, Narrow(tail_name).text,
           isoedit::fs_error());
    r = -1;
  }
  if (r == 0 && extra && ff_cinsert(out, (L + Z - 1) / Z, 1) != 1) r = -1;
  if (r == 0 && G > 0) r = write_gap(sops, out, L, G, kPrep);
  if (r < 0) {
    printk("avi_merge(): avi_edit_merge_prepare_fout() failed");
    return -1;
  }
  if (o1.resume(kWho) < 0 || o2.resume(kWho) < 0) return -1;
  // The first's entries, its silent chunks', then the second's behind the
  // gap.
  const Run head{0, N1, 0, A1, 0, K1, s1->lc.movi_pos + 4 - F1, 0, {0, 0}, {M1[0], M1[1]}};
  const Run tail{0, N2, 0, A2, 0, K2, s2->lc.movi_pos + 4 - F2 + L + G - r1, 0u - N1, {0, 0}, {M2[0], M2[1]}};
  r = copy_run(w, s1, head, 0, 0, 0);
  for (std::uint32_t i = 0; i < gap && r == 0; ++i) {
    std::uint8_t e[8];
    avi::le32(e, s1->size + chunk * i + 8 - F1 + 4);
    avi::le32(e + 4, S);
    r = fmt_idxfile_write(w.areas().a + 8 * (A1 + i), 8, e, w.index(), w.ops()) < 0 ? -1 : 0;
  }
  if (r == 0) r = copy_run(w, s2, tail, N1, A1 + gap, K1, M1);
  if (r < 0 || close_result(w, s1, out, N, A, K, r1, kWho, kept_at(s1, ext, F1 - r1)) < 0) {
    printk("avi_merge(): avi_edit_merge_close() failed");
    return -1;
  }
  o1.pause();
  o2.pause();
  if (ff_remove(first) < 0) {
    printk("avi_merge(): couldn't remove 1st garbage file %s", Narrow(first).text);
    return -1;
  }
  if (ff_remove(second) < 0) {
    printk("avi_merge(): couldn't remove 2nd garbage file %s", Narrow(second).text);
    return -1;
  }
  return 0;
}

}  // namespace aviedit
