// The single-file edits of the ISO edit manager: divide, crop, partial
// delete and merge. No media byte moves: the file is split and joined at
// cluster boundaries, clusters for a new header go in front, and the
// header is written by the muxer's brand writers from sample tables sliced
// out of the old header into a temporary index.
#include <algorithm>
#include <cstring>

#include "iso_priv.h"
#include "isoedit_priv.h"
#include "mw/amp.h"
#include "mw/fmt_io.h"
#include "mw/fmt_isodemux.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace isoedit {
namespace {

using iso::fourcc;
using iso::rbe32;


// Big-endian words of a file through a 2 KB window.
class BeReader {
 public:
  explicit BeReader(const fmt_stream_ref_t* s) : s_(s) {}
  bool u32(std::uint32_t pos, std::uint32_t* v) {
    if (len_ < 4 || pos < at_ || pos - at_ > len_ - 4) {
      if (s_->ops->seek(s_->handle, pos, 0) != 0) return false;
      int n = s_->ops->read(s_->handle, sizeof buf_, buf_);
      if (n < 4) {
        len_ = 0;
        return false;
      }
      at_ = pos;
      len_ = static_cast<std::uint32_t>(n);
    }
    *v = rbe32(buf_ + (pos - at_));
    return true;
  }

 private:
  const fmt_stream_ref_t* s_;
  std::uint8_t buf_[2048];
  std::uint32_t at_ = 0, len_ = 0;
};

// Sizes and file positions of one track's samples in order, from its
// sample size, chunk offset and sample-to-chunk boxes (positions of the
// boxes; no sample-to-chunk box: one sample a chunk). PCM and IMA ADPCM
// sound counts single samples in its tables and is cut in whole chunks:
// each chunk (one audio frame) is taken as one sample.
struct TrackBoxes {
  std::uint32_t stsz, stco, stsc, count;
  bool whole_chunks = false;
};

class SampleWalk {
 public:
  SampleWalk(const fmt_stream_ref_t* s, const TrackBoxes& t) : sz_(s), co_(s), sc_(s), t_(t) {}
  bool start() {
    std::uint32_t n = 0;
    if (!sz_.u32(t_.stsz + 12, &fixed_) || !co_.u32(t_.stco + 12, &chunks_)) return false;
    if (!sz_.u32(t_.stsz + 16, &n) || n < t_.count) return false;
    if (t_.stsc != 0) {
      if (!sc_.u32(t_.stsc + 12, &runs_) || runs_ == 0) return false;
      if (!load_run(0)) return false;
    } else {
      spc_ = 1;
    }
    return true;
  }
  // The next sample; false past the table or on a read error.
  bool next(std::uint32_t* size, std::uint32_t* off) {
    if (index_ >= t_.count) return false;
    if (left_ == 0) {
      chunk_ = started_ ? chunk_ + 1 : 0;
      started_ = true;
      if (chunk_ >= chunks_) return false;
      while (t_.stsc != 0 && next_first_ != 0 && chunk_ + 1 >= next_first_)
        if (!load_run(run_ + 1)) return false;
      if (spc_ == 0 || !co_.u32(t_.stco + 16 + 4 * chunk_, &pos_)) return false;
      left_ = t_.whole_chunks ? 1 : spc_;
    }
    std::uint32_t s = fixed_;
    if (t_.whole_chunks)
      s = spc_ * std::max<std::uint32_t>(fixed_, 1);
    else if (s == 0 && !sz_.u32(t_.stsz + 20 + 4 * index_, &s))
      return false;
    *size = s;
    *off = pos_;
    pos_ += s;
    --left_;
    ++index_;
    return true;
  }
  std::uint32_t index() const { return index_; }
  // The 0-based chunk of the sample next() gave last.
  std::uint32_t chunk() const { return chunk_; }

 private:
  bool load_run(std::uint32_t k) {
    run_ = k;
    if (!sc_.u32(t_.stsc + 16 + 12 * k + 4, &spc_)) return false;
    next_first_ = 0;
    if (k + 1 < runs_ && !sc_.u32(t_.stsc + 16 + 12 * (k + 1), &next_first_)) return false;
    return true;
  }
  BeReader sz_, co_, sc_;
  TrackBoxes t_;
  std::uint32_t fixed_ = 0, chunks_ = 0, runs_ = 0, run_ = 0, spc_ = 0, next_first_ = 0;
  std::uint32_t chunk_ = 0, left_ = 0, pos_ = 0, index_ = 0;
  bool started_ = false;
};

// Box position of a child of [from, end) with the type; 0 when none.
std::uint32_t find_box(BeReader& rd, std::uint32_t from, std::uint32_t end, std::uint32_t type) {
  for (std::uint32_t at = from; at + 8 <= end;) {
    std::uint32_t size = 0, t = 0;
    if (!rd.u32(at, &size) || !rd.u32(at + 4, &t) || size < 8 || size > end - at) return 0;
    if (t == type) return at;
    at += size;
  }
  return 0;
}

// The media time of the video's edit list: the first entry of the elst of
// the trak that holds the video's sample sizes; 0 without one.
std::uint32_t video_shown_from(BeReader& rd, const isodemux_local_ctx_t& lc, std::uint32_t length) {
  std::uint32_t at = 0, size = 0, type = 0;
  // The moov at the top level.
  for (at = 0; at + 8 <= length; at += size) {
    if (!rd.u32(at, &size) || !rd.u32(at + 4, &type) || size < 8 || size > length - at) return 0;
    if (type == fourcc("moov")) break;
  }
  if (at + 8 > length) return 0;
  const std::uint32_t moov_end = at + size;
  for (std::uint32_t t = at + 8; t + 8 <= moov_end; t += size) {
    if (!rd.u32(t, &size) || !rd.u32(t + 4, &type) || size < 8 || size > moov_end - t) return 0;
    if (type != fourcc("trak") || lc.stsz_v_pos < t || lc.stsz_v_pos >= t + size) continue;
    const std::uint32_t edts = find_box(rd, t + 8, t + size, fourcc("edts"));
    std::uint32_t esz = 0, version = 0, n = 0, media = 0;
    if (edts == 0 || !rd.u32(edts, &esz)) return 0;
    const std::uint32_t elst = find_box(rd, edts + 8, edts + esz, fourcc("elst"));
    if (elst == 0 || !rd.u32(elst + 8, &version) || version >> 24 != 0 || !rd.u32(elst + 12, &n) || n == 0) return 0;
    // An empty edit first (media time -1) delays the start; the shown media
    // starts at the first real entry.
    for (std::uint32_t e = 0; e < n && e < 4; ++e) {
      if (!rd.u32(elst + 16 + 12 * e + 4, &media)) return 0;
      if (media != 0xffffffffu) return media;
    }
    return 0;
  }
  return 0;
}

}  // namespace

// ---- sources

TrackBoxes track_boxes(const Source& src, int track) {
  const isodemux_local_ctx_t& lc = src.lc;
  const fmt_movie_t& m = src.m;
  switch (track) {
    case kVideo: return {lc.stsz_v_pos, lc.stco_v_pos, lc.stsc_v_pos, m.vcfno, false};
    case kAudio:
      return {lc.stsz_a_pos, lc.stco_a_pos, lc.stsc_a_pos, m.audio_fmt ? m.acfno : 0,
              m.audio_fmt == 1 || m.audio_fmt == 0x11};
    default: {
      const int i = track - kMisc0;
      return {lc.misc[i].stsz_pos, lc.misc[i].stco_pos, lc.misc[i].stsc_pos, i < m.misc_count ? m.misc[i].frames : 0,
              false};
    }
  }
}

// PCM and IMA ADPCM sound is cut in whole chunks, so every chunk must
// hold exactly one audio frame (as the camera writes). Other writers mix
// chunk lengths (2048 and 1024 samples in turn); such a movie is refused
// rather than cut with its sound misdescribed.
static bool one_frame_a_chunk(const Source& src) {
  const TrackBoxes b = track_boxes(src, kAudio);
  if (!b.whole_chunks || b.count == 0) return true;
  if (b.stsc == 0 || src.m.frmsz_a == 0) return false;
  BeReader rd(&src.s);
  std::uint32_t runs = 0;
  if (!rd.u32(b.stsc + 12, &runs) || runs == 0) return false;
  for (std::uint32_t k = 0; k < runs; ++k) {
    std::uint32_t spc = 0;
    if (!rd.u32(b.stsc + 16 + 12 * k + 4, &spc) || spc != src.m.frmsz_a) return false;
  }
  return true;
}

int source_parse(Source* src, const char16_t* name, const mw_stream_ops* ops, const char* who) {
  std::memset(&src->m, 0, sizeof src->m);
  std::memset(&src->lc, 0, sizeof src->lc);
  src->m.type = FMT_KIND_MOVIE;
  mw_wcsncpy(src->m.name, name, 64);
  src->m.name[63] = 0;
  mw_wcscpy(src->lc.name, src->m.name);
  src->s.ops = ops;
  src->m.p_source = src->s;
  if (ops->open(src->s.handle, src->m.name, u"r") < 0) {
    printk("%s: cannot open real file %s", who, Narrow(name).text);
    return -1;
  }
  int r = fmt_isodemux_parse(&src->lc, &src->m, &src->s);
  if (r == 0 && src->m.err) r = -1;
  // Where the media data starts: the lowest first sample of any track.
  src->data_start = 0xffffffffu;
  src->header_end = 0;
  for (int t = 0; r == 0 && t < kTracks; ++t) {
    const TrackBoxes b = track_boxes(*src, t);
    if (b.count == 0) continue;
    SampleWalk w(&src->s, b);
    std::uint32_t size = 0, off = 0;
    if (!w.start() || !w.next(&size, &off)) r = -1;
    src->data_start = std::min(src->data_start, off);
    src->header_end = std::max({src->header_end, b.stsz, b.stco, b.stsc});
  }
  const bool frames_in_chunks = r != 0 || one_frame_a_chunk(*src);
  src->header_end = std::max({src->header_end, src->lc.stss_pos, src->lc.ctts_pos, src->lc.udta_box_pos});
  if (r == 0) {
    BeReader rd(&src->s);
    src->shown_from = video_shown_from(rd, src->lc, static_cast<std::uint32_t>(ops->getlength(src->s.handle)));
  }
  ops->close(src->s.handle);
  if (r != 0) {
    printk("%s: %s is not a movie the edits read", who, Narrow(name).text);
    return -1;
  }
  if (!frames_in_chunks) {
    printk("%s: the sound chunks of %s are not one audio frame each; not edited", who, Narrow(name).text);
    return -1;
  }
  // The tables are read again once the media is split off: the header
  // must lie before it.
  if (src->header_end + 8 > src->data_start - 8 || src->data_start < 8) {
    printk("%s: the header of %s lies behind its media data", who, Narrow(name).text);
    return -1;
  }
  src->size = static_cast<std::uint32_t>(std::max<std::int64_t>(file_size(name), 0));
  return 0;
}

int source_open(Source* src, const char16_t* name, const mw_stream_ops* ops, const char* who) {
  return source_parse(src, name, ops, who);
}

// Samples of each track stored before file position p.
int counts_before(Source* src, const char16_t* name, std::uint32_t p, std::uint32_t* out) {
  if (src->s.ops->open(src->s.handle, name, u"r") < 0) return -1;
  int r = 0;
  for (int t = 0; t < kTracks && r == 0; ++t) {
    out[t] = 0;
    const TrackBoxes b = track_boxes(*src, t);
    if (b.count == 0) continue;
    SampleWalk w(&src->s, b);
    if (!w.start()) r = -1;
    std::uint32_t size = 0, off = 0;
    while (r == 0 && w.index() < b.count) {
      if (!w.next(&size, &off)) {
        r = -1;
        break;
      }
      if (off < p) out[t] = w.index();
    }
  }
  src->s.ops->close(src->s.handle);
  return r;
}

// The key frame at or before time t (90 kHz, from the file's start): its
// 0-based frame number and file position.
int target_pos(Source* src, std::uint64_t t, std::uint32_t* key, std::uint32_t* pos) {
  fmt_movie_t& m = src->m;
  const double D = m.scale * 90000.0 / m.rate;
  auto f = static_cast<std::uint64_t>(static_cast<double>(t) / D + 0.5);
  if (f >= m.vcfno) f = m.vcfno - 1;
  if (src->s.ops->open(src->s.handle, m.name, u"r") < 0) {
    printk("iso_edit_get_target_pos(): cannot open real file %s", Narrow(m.name).text);
    return -1;
  }
  BeReader rd(&src->s);
  std::uint32_t k = 0;
  bool ok = true;
  for (std::uint32_t i = 0; i < src->lc.stss_count; ++i) {
    std::uint32_t s = 0;
    if (!rd.u32(src->lc.stss_pos + 16 + 4 * i, &s) || s == 0 || s > m.vcfno) {
      ok = false;
      break;
    }
    if (s - 1 > f) break;
    k = s - 1;
  }
  SampleWalk w(&src->s, track_boxes(*src, kVideo));
  std::uint32_t size = 0, off = 0;
  ok = ok && w.start();
  while (ok && w.index() <= k) ok = w.next(&size, &off);
  src->s.ops->close(src->s.handle);
  if (!ok) {
    printk("ISO_EDIT get_target_pos(): cannot do isodemux time search");
    return -1;
  }
  *key = k;
  *pos = off;
  return 0;
}

// ---- the result's header

namespace {

// Entries staged in the copy buffer and written to the index store region
// by region.
class RegionWriter {
 public:
  RegionWriter(fmt_movie_t* m, std::uint8_t* buf, std::uint32_t size) : m_(m), buf_(buf), cap_(size & ~511u) {}
  void begin(std::uint32_t base) {
    base_ = base;
    done_ = n_ = 0;
  }
  void be32(std::uint32_t v) {
    if (n_ + 4 > cap_) flush();
    iso::be32(buf_ + n_, v);
    n_ += 4;
  }
  void native32(std::uint32_t v) {
    if (n_ + 4 > cap_) flush();
    std::memcpy(buf_ + n_, &v, 4);
    n_ += 4;
  }
  // The bytes of the region; -1 after a failed write.
  std::int64_t end() {
    flush();
    return err_ ? -1 : done_;
  }
  bool failed() const { return err_; }

 private:
  void flush() {
    if (n_ == 0 || err_) return;
    if (fmt_idxfile_write(base_ + done_, n_, buf_, m_->idx_handle, m_->idx_ops) < 0) err_ = true;
    done_ += n_;
    n_ = 0;
  }
  fmt_movie_t* m_;
  std::uint8_t* buf_;
  std::uint32_t cap_, base_ = 0, done_ = 0, n_ = 0;
  bool err_ = false;
};

// Result offset of a source position of piece p.
std::uint32_t moved(const Piece& p, std::uint32_t off) { return off - p.from + p.to; }

// One track's sizes or offsets over the pieces, fill entries behind the
// first piece's.
bool put_track(RegionWriter& w, const Plan& plan, int track, bool offsets) {
  for (int k = 0; k < plan.pieces; ++k) {
    const Piece& p = plan.piece[k];
    if (p.hi[track] > p.lo[track]) {
      SampleWalk walk(&p.src->s, track_boxes(*p.src, track));
      if (!walk.start()) return false;
      std::uint32_t size = 0, off = 0;
      while (walk.index() < p.hi[track]) {
        if (!walk.next(&size, &off)) return false;
        if (walk.index() <= p.lo[track]) continue;
        if (offsets)
          w.native32(moved(p, off));
        else
          w.be32(size);
      }
    }
    const Fill& f = plan.fill[track];
    if (k == 0)
      for (std::uint32_t i = 0; i < f.count; ++i) offsets ? w.native32(f.at + i * f.size) : w.be32(f.size);
  }
  return !w.failed();
}

// Sync samples inside the pieces, renumbered; the first two of the result.
bool put_sync(RegionWriter& w, const Plan& plan, std::uint32_t* count, std::uint32_t first[2]) {
  std::uint32_t base = 0;
  *count = 0;
  for (int k = 0; k < plan.pieces; ++k) {
    const Piece& p = plan.piece[k];
    BeReader rd(&p.src->s);
    for (std::uint32_t i = 0; i < p.src->lc.stss_count; ++i) {
      std::uint32_t s = 0;
      if (!rd.u32(p.src->lc.stss_pos + 16 + 4 * i, &s)) return false;
      if (s <= p.lo[kVideo]) continue;
      if (s > p.hi[kVideo]) break;
      const std::uint32_t v = s - p.lo[kVideo] + base;
      if (*count < 2) first[*count] = v;
      ++*count;
      w.be32(v);
    }
    base += p.hi[kVideo] - p.lo[kVideo] + plan.fill[kVideo].count;
  }
  return !w.failed();
}

// Composition offsets, one 8-byte entry a frame (runs expanded), moved so
// that the first picture a source showed is the first the result's edit
// list shows.
bool put_ctts(RegionWriter& w, const Plan& plan, const fmt_movie_t* m) {
  for (int k = 0; k < plan.pieces; ++k) {
    const Piece& p = plan.piece[k];
    const std::uint32_t shift = iso::edit_media_time(m) - p.src->shown_from;
    BeReader rd(&p.src->s);
    std::uint32_t frame = 0;
    for (std::uint32_t e = 0; e < p.src->lc.ctts_count && frame < p.hi[kVideo]; ++e) {
      std::uint32_t n = 0, d = 0;
      if (!rd.u32(p.src->lc.ctts_pos + 16 + 8 * e, &n) || !rd.u32(p.src->lc.ctts_pos + 20 + 8 * e, &d)) return false;
      for (; n > 0 && frame < p.hi[kVideo]; --n, ++frame)
        if (frame >= p.lo[kVideo]) w.be32(1), w.be32(d + shift);
    }
    if (frame < p.hi[kVideo]) return false;
  }
  return !w.failed();
}

// ---- the chunked (msmp4) layout

// Each sample of a track over the pieces: its size, its result position,
// and whether it opens a chunk of the result (a chunk of its source, or
// the first sample of a piece).
template <class Fn>
bool walk_samples(const Plan& plan, int track, Fn fn) {
  for (int k = 0; k < plan.pieces; ++k) {
    const Piece& p = plan.piece[k];
    if (p.hi[track] <= p.lo[track]) continue;
    SampleWalk walk(&p.src->s, track_boxes(*p.src, track));
    if (!walk.start()) return false;
    std::uint32_t size = 0, off = 0, last = 0;
    bool first = true;
    while (walk.index() < p.hi[track]) {
      if (!walk.next(&size, &off)) return false;
      if (walk.index() <= p.lo[track]) continue;
      const bool fresh = first || walk.chunk() != last;
      first = false;
      last = walk.chunk();
      fn(size, moved(p, off), fresh);
    }
  }
  return true;
}

// Each chunk of the result's track: its position and its sample count.
template <class Fn>
bool walk_chunks(const Plan& plan, int track, Fn fn) {
  std::uint32_t at = 0, n = 0;
  bool open = false;
  const bool ok = walk_samples(plan, track, [&](std::uint32_t, std::uint32_t off, bool fresh) {
    if (fresh) {
      if (open) fn(at, n);
      at = off, n = 0, open = true;
    }
    ++n;
  });
  if (ok && open) fn(at, n);
  return ok;
}

// Pictures in chunk j of V pictures as the brand's computed video stsc
// describes them: the first N - s, then N each, the last what is left.
std::uint32_t ms_chunk_pictures(std::uint32_t j, std::uint32_t V, std::uint32_t N, std::uint32_t s) {
  std::uint32_t head = N > s ? N - s : 1;
  head = std::min(head, V);
  if (j == 0) return head;
  const std::uint64_t start = head + std::uint64_t{j - 1} * N;
  return start >= V ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(N, V - start));
}

// The counts of the result's chunked tables, and which first-GOP form
// makes the computed video stsc describe its chunks: 0, or -1 when the
// pieces' video chunks fit neither form (the header would lie about them).
int ms_fit(const Plan& plan, fmt_movie_t* m, ctx_fmt_isomux_t* c) {
  const std::uint32_t V = m->vcfno, N = m->N;
  if (N == 0 || V == 0) return -1;
  const std::uint32_t short_s = m->M > 1 ? m->M - 1u : 0u;
  bool fits[2] = {true, short_s > 0};
  std::uint32_t j = 0;
  bool ok = walk_chunks(plan, kVideo, [&](std::uint32_t, std::uint32_t n) {
    for (int f = 0; f < 2; ++f)
      if (n != ms_chunk_pictures(j, V, N, f ? short_s : 0)) fits[f] = false;
    ++j;
  });
  for (int f = 0; f < 2; ++f)
    if (fits[f] && j != (V + (f ? short_s : 0) + N - 1) / N) fits[f] = false;
  if (!ok || (!fits[0] && !fits[1])) return -1;
  m->first_gop_short = fits[0] ? 0 : 1;
  c->cvcfno = j;
  c->cacfno = c->astsc_count = 0;
  if (m->acfno != 0) {
    std::uint32_t last = 0;
    ok = walk_chunks(plan, kAudio, [&](std::uint32_t, std::uint32_t n) {
      ++c->cacfno;
      if (n != last) ++c->astsc_count;
      last = n;
    });
    if (!ok) return -1;
  }
  // Composition runs inside the pieces.
  c->ctts_count = 0;
  for (int k = 0; k < plan.pieces; ++k) {
    const Piece& p = plan.piece[k];
    BeReader rd(&p.src->s);
    std::uint32_t frame = 0;
    for (std::uint32_t e = 0; e < p.src->lc.ctts_count && frame < p.hi[kVideo]; ++e) {
      std::uint32_t n = 0;
      if (!rd.u32(p.src->lc.ctts_pos + 16 + 8 * e, &n)) return -1;
      if (frame + n > p.lo[kVideo]) ++c->ctts_count;
      frame += n;
    }
    if (p.src->lc.ctts_count != 0 && frame < p.hi[kVideo]) return -1;
  }
  return 0;
}

// The composition runs of the pieces, clipped to them.
bool put_ctts_runs(RegionWriter& w, const Plan& plan) {
  for (int k = 0; k < plan.pieces; ++k) {
    const Piece& p = plan.piece[k];
    BeReader rd(&p.src->s);
    std::uint32_t frame = 0;
    for (std::uint32_t e = 0; e < p.src->lc.ctts_count && frame < p.hi[kVideo]; ++e) {
      std::uint32_t n = 0, d = 0;
      if (!rd.u32(p.src->lc.ctts_pos + 16 + 8 * e, &n) || !rd.u32(p.src->lc.ctts_pos + 20 + 8 * e, &d)) return false;
      const std::uint32_t from = std::max(frame, p.lo[kVideo]), to = std::min(frame + n, p.hi[kVideo]);
      if (to > from) w.be32(to - from), w.be32(d);
      frame += n;
    }
  }
  return !w.failed();
}

// Region bases of the chunked layout's index, each on a 2048-byte boundary.
enum : int { kMsASize, kMsAOff, kMsVSize, kMsVOff, kMsCtts, kMsAStsc, kMsRegs };
std::uint64_t ms_layout(const fmt_movie_t* m, const ctx_fmt_isomux_t* c, std::uint32_t (&base)[kMsRegs]) {
  const std::uint64_t bytes[kMsRegs] = {4ull * m->acfno, 4ull * c->cacfno, 4ull * m->vcfno,
                                        4ull * c->cvcfno, 8ull * c->ctts_count, 12ull * c->astsc_count};
  std::uint64_t at = 0;
  for (int i = 0; i < kMsRegs; ++i) {
    base[i] = static_cast<std::uint32_t>(at);
    at += (bytes[i] + 2048) & ~std::uint64_t{2047};
  }
  return at;
}

// The chunked result's tables into the index at the layout's bases.
bool ms_tables(RegionWriter& w, const Plan& plan, const fmt_movie_t* m, const std::uint32_t (&base)[kMsRegs]) {
  bool ok = true;
  auto region = [&](int reg, auto&& body) {
    if (!ok) return;
    w.begin(base[reg]);
    ok = body();
    ok = w.end() >= 0 && ok;
  };
  if (m->acfno != 0) {
    region(kMsASize, [&] { return put_track(w, plan, kAudio, false); });
    region(kMsAOff, [&] { return walk_chunks(plan, kAudio, [&](std::uint32_t at, std::uint32_t) { w.native32(at); }); });
    region(kMsAStsc, [&] {
      std::uint32_t chunk = 0, last = 0;
      return walk_chunks(plan, kAudio, [&](std::uint32_t, std::uint32_t n) {
        ++chunk;
        if (n != last) w.be32(chunk), w.be32(n), w.be32(1);
        last = n;
      });
    });
  }
  region(kMsVSize, [&] { return put_track(w, plan, kVideo, false); });
  region(kMsVOff, [&] { return walk_chunks(plan, kVideo, [&](std::uint32_t at, std::uint32_t) { w.native32(at); }); });
  region(kMsCtts, [&] { return put_ctts_runs(w, plan); });
  return ok && !w.failed();
}

// Copies n bytes from one stream position to another through buf.
bool copy_bytes(const fmt_stream_ref_t* from, std::uint32_t at, const fmt_stream_ref_t* to, std::uint32_t dst,
                std::uint32_t n, std::uint8_t* buf, std::uint32_t cap) {
  for (std::uint32_t done = 0; done < n;) {
    const std::uint32_t k = std::min(cap, n - done);
    if (from->ops->seek(from->handle, at + done, 0) != 0 ||
        from->ops->read(from->handle, k, buf) != static_cast<int>(k))
      return false;
    if (to->ops->seek(to->handle, dst + done, 0) != 0 || to->ops->write(to->handle, k, buf) != static_cast<int>(k))
      return false;
    done += k;
  }
  return true;
}

int brand_of(const char16_t* name) {
  if (fmt_iso_is_3gp_name(name)) return ISO_BRAND_3GP;
  return mw_format_cmd(0xb3000100u, 0, reinterpret_cast<VP_INT>(name));
}

// Pool blocks of one header rebuild, each given back once.
struct HeaderBuffers {
  void* copy = nullptr;
  void* wbuf_raw = nullptr;
  void* wbuf = nullptr;
  std::uint32_t size = 0;
  ~HeaderBuffers() {
    if (copy) mw_mpl_rel(MW_MPL_HEAP, copy);
    if (wbuf_raw) mw_mpl_rel(MW_MPL_FW_HEAP, wbuf_raw);
  }
  bool take() {
    for (size = 262144; size >= 8192; size /= 2) {
      if (mw_mpl_get(MW_MPL_FW_HEAP, &wbuf, &wbuf_raw, size) == 0 && wbuf != nullptr) break;
      wbuf = wbuf_raw = nullptr;
    }
    if (wbuf == nullptr) return false;
    for (std::uint32_t s = size; s >= 8192; s /= 2) {
      if (mw_mpl_get(MW_MPL_HEAP, &copy, MW_MPL_NO_RAW, s) == 0 && copy != nullptr) {
        size = s;
        return true;
      }
      copy = nullptr;
    }
    return false;
  }
};

}  // namespace

int result_prepare(const char16_t* result, const CutLayout& L, const char* who) {
  if (ff_cinsert(result, 0, L.n) != static_cast<int>(L.n)) {
    printk("%s: pf_cinsert %s fail(%d)", who, Narrow(result).text, fs_error());
    return -1;
  }
  const std::int64_t size = file_size(result);
  ff_file_t* f = ff_fopen(result, u"r+");
  if (f == nullptr || size < 0) {
    if (f) ff_fclose(f);
    printk("%s: file open %s fail(%d)", who, Narrow(result).text, fs_error());
    return -1;
  }
  std::uint8_t box[16];
  iso::be32(box, L.free_size);
  iso::be32(box + 4, fourcc("free"));
  iso::be32(box + 8, static_cast<std::uint32_t>(size) - (L.S - 8));
  iso::be32(box + 12, fourcc("mdat"));
  int r = fmt_file_write_at(f, L.T - 4, 8, box);
  if (r == 0) r = fmt_file_write_at(f, L.S - 8, 8, box + 8);
  if (ff_fclose(f) < 0) r = -1;
  if (r != 0) printk("%s: file open %s fail(%d)", who, Narrow(result).text, fs_error());
  return r;
}

std::uint32_t moov_size_of(const Plan& plan, ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  if (plan.brand == ISO_BRAND_MSMP4) return fmt_msmp4mux_calc_moov_size(c, m);
  return plan.brand == ISO_BRAND_MOV ? fmt_movmux_calc_moov_size(c, m) : fmt_mp4mux_calc_moov_size(c, m);
}

// The result's record and muxer context from the first piece's source and
// the plan's counts.
void result_records(Plan& plan, const char16_t* name, fmt_movie_t* m, ctx_fmt_isomux_t* c) {
  const Source& s0 = *plan.piece[0].src;
  std::memcpy(m, &s0.m, sizeof *m);
  std::memset(c, 0, sizeof *c);
  mw_wcsncpy(m->name, name, 64);
  m->name[63] = 0;
  // A chunked source gives a chunked result whatever its name says.
  plan.brand = s0.m.msmp4_layout ? ISO_BRAND_MSMP4 : brand_of(name);
  m->file_type = static_cast<std::uint32_t>(plan.brand);
  // The chunked brand takes its time scale from the frame rate (30000 only
  // at scale 6006); the rate the demuxer reads back must give the source's
  // own, or its composition offsets would count in the wrong units.
  if (plan.brand == ISO_BRAND_MSMP4) {
    if (m->scale == 6006 && m->timescale != 30000 && m->rate % 3 == 0) {
      m->scale /= 3;
      m->rate /= 3;
    } else if (m->timescale == 30000 && m->scale != 6006 && m->scale != 0 && 6006 % m->scale == 0) {
      m->rate *= 6006 / m->scale;
      m->scale = 6006;
    }
  }
  auto total = [&](int t) {
    std::uint32_t n = plan.fill[t].count;
    for (int k = 0; k < plan.pieces; ++k) n += plan.piece[k].hi[t] - plan.piece[k].lo[t];
    return n;
  };
  m->vcfno = total(kVideo);
  m->acfno = m->audio_fmt ? total(kAudio) : 0;
  for (int i = 0; i < 2; ++i) {
    m->misc[i].frames = i < m->misc_count ? total(kMisc0 + i) : 0;
    m->misc[i].pending = 0;
  }
  m->vno = m->ano = 0;
  m->idx_mem = m->idx_mem_raw = nullptr;
  c->brand = static_cast<std::uint32_t>(plan.brand);
  c->vbox_table = fmt_isomux_vbox_table(plan.brand == ISO_BRAND_MOV ? ISO_BRAND_MOV : ISO_BRAND_MP4);
  c->sps_len = std::min<std::uint32_t>(s0.lc.sps_len, sizeof c->sps);
  std::memcpy(c->sps, s0.lc.sps, c->sps_len);
  c->pps_len = std::min<std::uint32_t>(s0.lc.pps_len, sizeof c->pps);
  std::memcpy(c->pps, s0.lc.pps, c->pps_len);
  c->ctime = s0.lc.mvhd_ctime;
  c->mtime = iso::seconds_1904();
  c->stts_alternate = m->scale == 3003 && m->timescale == 90000;
  c->maker_long = s0.lc.maker_ver_major;
  c->maker_extra = s0.lc.maker_ver_minor;
  c->maker_size = static_cast<std::uint8_t>(c->maker_long ? 128 : c->maker_extra ? 40 : 36);
  c->text_form = m->misc_count > 0 && m->misc[0].type == fourcc("text");
  // The thumbnail box is written whole (the demuxer keeps its payload).
  m->thm_size = m->thm_size ? m->thm_size + 8 : 0;
  const std::uint32_t udta = s0.lc.udta_box_size;
  const std::uint32_t fixed = c->maker_size + m->thm_size;
  c->udta_size = static_cast<std::uint16_t>(udta > fixed ? udta - fixed : 0);
}

int plan_header(Plan& plan, const char16_t* name) {
  Block mb, cb;
  if (!mb.take(sizeof(fmt_movie_t)) || !cb.take(sizeof(ctx_fmt_isomux_t))) return -1;
  auto* m = static_cast<fmt_movie_t*>(mb.p);
  auto* c = static_cast<ctx_fmt_isomux_t*>(cb.p);
  result_records(plan, name, m, c);
  // The sync samples inside the pieces.
  for (int k = 0; k < plan.pieces; ++k) {
    const Piece& p = plan.piece[k];
    Source* s = p.src;
    if (s->s.ops->open(s->s.handle, s->m.name, u"r") < 0) return -1;
    BeReader rd(&s->s);
    bool ok = true;
    for (std::uint32_t i = 0; i < s->lc.stss_count && ok; ++i) {
      std::uint32_t v = 0;
      ok = rd.u32(s->lc.stss_pos + 16 + 4 * i, &v);
      if (ok && v > p.lo[kVideo] && v <= p.hi[kVideo]) ++c->kcfno;
    }
    s->s.ops->close(s->s.handle);
    if (!ok) return -1;
  }
  if (c->kcfno == 0 || m->vcfno == 0) return -1;
  plan.head_extra = 0;
  if (plan.brand == ISO_BRAND_MSMP4) {
    // Its tables come from one file; its video chunks must be ones the
    // computed stsc describes.
    Source* s = plan.piece[0].src;
    for (int k = 1; k < plan.pieces; ++k)
      if (plan.piece[k].src != s) return -1;
    if (s->s.ops->open(s->s.handle, s->m.name, u"r") < 0) return -1;
    const int r = ms_fit(plan, m, c);
    s->s.ops->close(s->s.handle);
    if (r < 0) {
      printk("isoedit: %s: the cut leaves video chunks the chunked layout cannot describe", Narrow(name).text);
      return -1;
    }
    const int cs = fmt_isomux_cluster_size();
    if (cs <= 0) return -1;
    const std::uint32_t H = fmt_msmp4mux_header_end(static_cast<std::uint32_t>(cs), m->audio_fmt != 0);
    plan.head_extra = H - static_cast<std::uint32_t>(cs);
  }
  plan.moov = moov_size_of(plan, c, m);
  return 0;
}

namespace {

// A result's temporary sample index in the store, opened with room for
// its tables and closed when the guard goes. An index of the name already
// there reopens answering 0 and is taken as granted; a failure or a
// smaller room is refused.
class TempIndex {
 public:
  TempIndex(const mw_index_ops* ops, INDEX_CONTEXT* h) : ops_(ops), h_(h) {}
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;
  ~TempIndex() {
    if (h_ != nullptr && h_->priv != nullptr) ops_->close(h_);
  }
  bool open(const char16_t* result, std::uint64_t total) {
    char16_t idx[64];
    if (ops_ == nullptr || h_ == nullptr || total > 0x7fffffffu || temp_name(result, TempName::idx, idx) < 0) return false;
    const int got = ops_->open(h_, idx, static_cast<std::int32_t>(total));
    return h_->priv != nullptr && got >= 0 && (got == 0 || static_cast<std::uint32_t>(got) >= total);
  }

 private:
  const mw_index_ops* ops_;
  INDEX_CONTEXT* h_;
};

// The header of a result in the chunked layout: its tables sliced into the
// index, then the brand's own header and moov.
int ms_result_header(Plan& plan, const char16_t* name, fmt_movie_t* m, ctx_fmt_isomux_t* c, HeaderBuffers& buf,
                     const mw_index_ops* ops, INDEX_CONTEXT* h, const mw_stream_ops* sops, STREAM_CONTEXT* rs,
                     const char* who) {
  Source* src = plan.piece[0].src;
  if (src->s.ops->open(src->s.handle, src->m.name, u"r") < 0) {
    printk("%s: file open %s fail(%d)", who, Narrow(src->m.name).text, -1);
    return -1;
  }
  struct SourceClose {
    Source* s;
    ~SourceClose() { s->s.ops->close(s->s.handle); }
  } source_close{src};
  if (ms_fit(plan, m, c) < 0) {
    printk("%s: cannot read the sample tables", who);
    return -1;
  }
  // The key frames inside the pieces (the brand writes them periodic).
  c->kcfno = 0;
  for (int k = 0; k < plan.pieces; ++k) {
    const Piece& p = plan.piece[k];
    BeReader rd(&src->s);
    for (std::uint32_t i = 0; i < src->lc.stss_count; ++i) {
      std::uint32_t v = 0;
      if (!rd.u32(src->lc.stss_pos + 16 + 4 * i, &v)) return -1;
      if (v > p.lo[kVideo] && v <= p.hi[kVideo]) ++c->kcfno;
    }
  }
  std::uint32_t base[kMsRegs];
  const std::uint64_t total = ms_layout(m, c, base);
  TempIndex index(ops, h);
  if (!index.open(name, total)) {
    printk("%s: idxfile_open fail", who);
    return -1;
  }
  m->idx_ops = ops;
  m->idx_handle = h;
  RegionWriter w(m, static_cast<std::uint8_t*>(buf.copy), buf.size);
  if (!ms_tables(w, plan, m, base)) {
    printk("%s: cannot read the sample tables", who);
    return -1;
  }
  c->sec_base[ISO_SEC_ASIZE] = base[kMsASize];
  c->sec_base[ISO_SEC_AOFF] = base[kMsAOff];
  c->sec_base[ISO_SEC_VSIZE] = base[kMsVSize];
  c->sec_base[ISO_SEC_VOFF] = base[kMsVOff];
  c->sec_base[ISO_SEC_CTTS] = base[kMsCtts];
  c->astsc_base = base[kMsAStsc];
  c->idx_spilled = 1;
  c->idx_snapshot = 1;
  c->csist_sz = 0;
  m->last_key_no = 0;
  const std::uint32_t H = moov_size_of(plan, c, m);
  if (H != plan.moov) {
    printk("%s: movie header of %u bytes where %u were planned", who, H, plan.moov);
    return -1;
  }
  fmt_stream_ref_t out{sops, rs};
  m->p_sink = out;
  if (sops->open(rs, name, u"r+") < 0) {
    printk("%s: file open %s fail(%d)", who, Narrow(name).text, -1);
    return -1;
  }
  // The moov goes over the mdat header the header writer leaves last.
  int r = fmt_msmp4mux_put_header(c, m, &out);
  if (r >= 0) {
    const std::int64_t at = sops->getpos(rs);
    r = at >= 8 && sops->seek(rs, at - 8, 0) == 0 ? 0 : -1;
  }
  if (r >= 0) r = fmt_msmp4mux_put_moov(c, m, &out, H);
  if (sops->close(rs) < 0) r = -1;
  sops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(name));
  if (r < 0) printk("%s: file open %s fail(%d)", who, Narrow(name).text, r);
  return r < 0 ? -1 : 0;
}

}  // namespace

int result_header(Plan& plan, const char16_t* name, const mw_index_ops* ops, INDEX_CONTEXT* h,
                  const mw_stream_ops* sops, STREAM_CONTEXT* rs, const char* who) {
  Block mb, cb;
  if (!mb.take(sizeof(fmt_movie_t)) || !cb.take(sizeof(ctx_fmt_isomux_t))) {
    printk("%s: cannot get mpl", who);
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(mb.p);
  auto* c = static_cast<ctx_fmt_isomux_t*>(cb.p);
  result_records(plan, name, m, c);
  HeaderBuffers buf;
  if (!buf.take()) {
    printk("%s: cannot get mpl", who);
    return -1;
  }
  m->wbuf = buf.wbuf;
  m->wbuf_raw = nullptr;
  m->wbuf_size = buf.size;
  if (plan.brand == ISO_BRAND_MSMP4) return ms_result_header(plan, name, m, c, buf, ops, h, sops, rs, who);
  // The temporary sample index.
  IndexCounts n{m->acfno, m->vcfno, 0, {m->misc[0].frames, m->misc[1].frames}, m->misc_count};
  for (int k = 0; k < plan.pieces; ++k) n.sync += plan.piece[k].src->lc.stss_count;
  IndexLayout lay{};
  TempIndex index(ops, h);
  if (index_layout(n, &lay) < 0 || !index.open(name, lay.total)) {
    printk("%s: idxfile_open fail", who);
    return -1;
  }
  m->idx_ops = ops;
  m->idx_handle = h;
  // Every source is read through its own stream while the tables move.
  int r = 0;
  for (int k = 0; k < plan.pieces && r == 0; ++k) {
    Source* s = plan.piece[k].src;
    if (k > 0 && s == plan.piece[0].src) continue;
    if (s->s.ops->open(s->s.handle, s->m.name, u"r") < 0) {
      printk("%s: file open %s fail(%d)", who, Narrow(s->m.name).text, -1);
      for (int j = 0; j < k; ++j)
        if (j == 0 || plan.piece[j].src != plan.piece[0].src) plan.piece[j].src->s.ops->close(plan.piece[j].src->s.handle);
      return -1;
    }
  }
  auto close_sources = [&] {
    for (int k = 0; k < plan.pieces; ++k)
      if (k == 0 || plan.piece[k].src != plan.piece[0].src) plan.piece[k].src->s.ops->close(plan.piece[k].src->s.handle);
  };
  RegionWriter w(m, static_cast<std::uint8_t*>(buf.copy), buf.size);
  std::uint32_t sync = 0, first[2] = {0, 0};
  struct Region {
    int reg, track;
    bool offsets;
  };
  const Region regions[] = {{kRegASize, kAudio, false}, {kRegAOff, kAudio, true}, {kRegVSize, kVideo, false},
                            {kRegVOff, kVideo, true},   {kRegTSize0, kMisc0, false}, {kRegTOff0, kMisc0, true},
                            {kRegTSize1, kMisc1, false}, {kRegTOff1, kMisc1, true}};
  bool ok = true;
  std::uint32_t ends[kRegs] = {};
  for (const Region& g : regions) {
    if (!ok) break;
    if (g.track == kAudio && m->acfno == 0) continue;
    if (g.track >= kMisc0 && g.track - kMisc0 >= m->misc_count) continue;
    w.begin(lay.base[g.reg]);
    ok = put_track(w, plan, g.track, g.offsets);
    const std::int64_t e = w.end();
    ok = ok && e >= 0;
    ends[g.reg] = lay.base[g.reg] + static_cast<std::uint32_t>(std::max<std::int64_t>(e, 0));
  }
  if (ok) {
    w.begin(lay.base[kRegSync]);
    ok = put_sync(w, plan, &sync, first);
    ok = w.end() >= 0 && ok;
    w.begin(lay.base[kRegCtts]);
    ok = ok && put_ctts(w, plan, m);
    ok = w.end() >= 0 && ok;
  }
  close_sources();
  if (!ok || sync == 0) {
    printk("%s: cannot read the sample tables", who);
    return -1;
  }
  for (int k = 0; k < ISO_SECS; ++k) c->sec_base[k] = lay.base[k];
  c->sec_wpos[ISO_SEC_ASIZE] = ends[kRegASize];
  c->sec_wpos[ISO_SEC_AOFF] = ends[kRegAOff];
  c->sec_wpos[ISO_SEC_VSIZE] = ends[kRegVSize];
  c->sec_wpos[ISO_SEC_VOFF] = ends[kRegVOff];
  c->sec_wpos[ISO_SEC_SYNC] = lay.base[kRegSync] + 4 * sync;
  c->sec_wpos[ISO_SEC_CTTS] = lay.base[kRegCtts] + 8 * m->vcfno;
  for (int i = 0; i < 2; ++i) {
    c->tsz_base[i] = lay.base[kRegTSize0 + 2 * i];
    c->toff_base[i] = lay.base[kRegTOff0 + 2 * i];
    c->tsz_wpos[i] = ends[kRegTSize0 + 2 * i];
    c->toff_wpos[i] = ends[kRegTOff0 + 2 * i];
  }
  c->kcfno = sync;
  c->idx_spilled = 1;
  c->idx_snapshot = 1;
  const std::uint32_t K = std::uint32_t{m->N} * m->idr_interval;
  m->first_gop_short = sync >= 2 && first[1] - first[0] == K - m->M + 1;
  m->last_key_no = 0;
  // The header: ftyp, and the moov over the mdat header the brand writer
  // leaves behind it.
  const std::uint32_t H = moov_size_of(plan, c, m);
  if (H != plan.moov) {
    printk("%s: movie header of %u bytes where %u were planned", who, H, plan.moov);
    return -1;
  }
  fmt_stream_ref_t out{sops, rs};
  m->p_sink = out;
  if (sops->open(rs, name, u"r+") < 0) {
    printk("%s: file open %s fail(%d)", who, Narrow(name).text, -1);
    return -1;
  }
  r = plan.brand == ISO_BRAND_MOV   ? fmt_movmux_put_header(&out, 0)
      : plan.brand == ISO_BRAND_3GP ? fmt_3gpmux_put_header(&out, 0)
                                    : fmt_mp4mux_put_header(&out, 0);
  if (r >= 0) {
    const std::int64_t at = sops->getpos(rs);
    r = at >= 8 && sops->seek(rs, at - 8, 0) == 0 ? 0 : -1;
  }
  const std::uint32_t moov_at = r == 0 ? static_cast<std::uint32_t>(sops->getpos(rs)) : 0;
  if (r >= 0)
    r = plan.brand == ISO_BRAND_MOV ? fmt_movmux_put_moov(c, m, &out, H) : fmt_mp4mux_put_moov(c, m, &out, H);
  // The user data of the source goes over the one written anew: the
  // thumbnail, the maker data and the user boxes stay the source's.
  if (r >= 0) {
    const Source& s0 = *plan.piece[0].src;
    BeReader rd(&out);
    const std::uint32_t udta = find_box(rd, moov_at + 8, moov_at + H, fourcc("udta"));
    std::uint32_t size = 0;
    if (udta != 0 && rd.u32(udta, &size) && size == s0.lc.udta_box_size && s0.lc.udta_box_pos != 0) {
      const fmt_stream_ref_t& in = s0.s;
      if (in.ops->open(in.handle, s0.m.name, u"r") < 0) {
        r = -1;
      } else {
        if (!copy_bytes(&in, s0.lc.udta_box_pos, &out, udta, size, static_cast<std::uint8_t*>(buf.copy), buf.size))
          r = -1;
        in.ops->close(in.handle);
      }
    }
  }
  // Sample dependencies: each piece's entries from the source's own table.
  if (r >= 0 && plan.piece[0].src->lc.sdtp_found) {
    BeReader rd(&out);
    const std::uint32_t trak = find_box(rd, moov_at + 8, moov_at + H, fourcc("trak"));
    std::uint32_t tsz = 0;
    std::uint32_t at = 0;
    if (trak != 0 && rd.u32(trak, &tsz)) {
      // trak > mdia > minf > stbl > sdtp
      std::uint32_t box = trak, end = trak + tsz, s = 0;
      for (std::uint32_t t : {fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc("sdtp")}) {
        box = find_box(rd, box + 8, end, t);
        if (box == 0 || !rd.u32(box, &s)) break;
        end = box + s;
      }
      if (box != 0 && s == 12 + m->vcfno) at = box + 12;
    }
    std::uint32_t dst = at;
    for (int k = 0; k < plan.pieces && r >= 0 && at != 0; ++k) {
      const Piece& p = plan.piece[k];
      Source& s = *p.src;
      BeReader srd(&s.s);
      if (s.s.ops->open(s.s.handle, s.m.name, u"r") < 0) {
        r = -1;
        break;
      }
      std::uint32_t ssz = 0, spos = 0;
      // The camera's sdtp follows its stss; elsewhere the writer's own stays.
      std::uint32_t stss_size = 0;
      if (s.lc.sdtp_found && srd.u32(s.lc.stss_pos, &stss_size)) {
        spos = s.lc.stss_pos + stss_size;
        std::uint32_t ty = 0;
        if (!srd.u32(spos, &ssz) || !srd.u32(spos + 4, &ty) || ty != fourcc("sdtp") || ssz != 12 + s.m.vcfno) spos = 0;
      }
      const std::uint32_t n = p.hi[kVideo] - p.lo[kVideo];
      if (spos != 0 && !copy_bytes(&s.s, spos + 12 + p.lo[kVideo], &out, dst, n, static_cast<std::uint8_t*>(buf.copy),
                                   buf.size)) {
        printk("%s: cannot write correctly", who);
        r = -1;
      }
      dst += n + plan.fill[kVideo].count * (k == 0);
      s.s.ops->close(s.s.handle);
    }
  }
  if (sops->close(rs) < 0) r = -1;
  sops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(name));
  if (r < 0) printk("%s: file open %s fail(%d)", who, Narrow(name).text, r);
  return r < 0 ? -1 : 0;
}

}  // namespace isoedit
