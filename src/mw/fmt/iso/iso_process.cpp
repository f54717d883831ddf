// The ISO muxer's process: encoded video, audio and text units from the IAV
// queues into the media data, their table entries into the memory tails and
// the index store, and the ends of a file.
#include <algorithm>
#include <array>
#include <cstring>

#include "iso_priv.h"
#include "mw/amp.h"
#include "mw/deps.h"
#include "mw/fmt_conv.h"
#include "mw/fmt_h264.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "sys/printk.h"

using namespace iso;

namespace iso {

// The first usable descriptor of a queue at position `from` or later, at
// most `depth` deep: 1 found, 0 none (the queue ran dry or the budget did),
// -1 a failing peek. Consumed descriptors and, with stream >= 0, those of
// other encoder streams are passed over.
int peek_usable(std::uint32_t obj, std::uint32_t from, std::uint32_t depth, int stream, Desc* out,
                std::uint32_t* pos) {
  std::uint32_t last = 0;
  for (std::uint32_t n = from; n <= depth; ++n) {
    std::uint32_t slot = iavobj_peek_next_frame(static_cast<int>(obj), static_cast<int>(n));
    if (slot == 0xffffffffu) return -1;
    if (n > from && slot == last) return 0;  // past the last available frame
    last = slot;
    Desc d{static_cast<std::uint8_t*>(dram_span(slot, 16))};
    if (d.pts() == kConsumed) continue;
    if (stream >= 0 && d.size() != 0 && d.size() != IAV_SIZE_EOS) {
      bits_info_t b{};
      std::memcpy(&b, d.p, 16);
      if (fmt_get_desc_stream(&b) != stream) continue;
    }
    *out = d;
    *pos = n;
    return 1;
  }
  return 0;
}


// The movie's next audio frame: the one after those it has read and the
// mux manager has not yet released. The audio object may feed two movies
// (two video streams), each reading every frame, so the place is the
// movie's own count, not a mark in the shared descriptor.
int peek_audio(const fmt_movie_t* m, Desc* out) {
  const int avail = iavobj_check_avail_desc(static_cast<int>(m->aobj_id));
  if (avail < 0) return -1;
  if (m->aread + 1 > static_cast<std::uint32_t>(avail)) return 0;
  std::uint32_t slot = iavobj_peek_next_frame(static_cast<int>(m->aobj_id), static_cast<int>(m->aread + 1));
  if (slot == 0xffffffffu) return -1;
  *out = Desc{static_cast<std::uint8_t*>(dram_span(slot, 16))};
  return 1;
}


bool make_frame(std::uint32_t start, std::uint32_t size, std::uint32_t base, std::uint32_t limit, RingFrame* f) {
  if (limit <= base || start < base || start >= limit || size > limit - base) return false;
  f->ring = static_cast<const std::uint8_t*>(dram_span(base, limit - base));
  f->ring_len = limit - base;
  f->off = start - base;
  f->base = base;
  f->limit = limit;
  f->size = size;
  return true;
}


// NAL units of a frame from byte `from` on (start codes of 3 or 4 bytes);
// the count, -1 when there are more than the table holds. The scan never
// leaves the frame.
int walk_nals(const RingFrame& f, std::uint32_t from, std::array<Nal, kMaxNals>& out) {
  int n = 0;
  std::uint32_t i = from;
  auto code_at = [&](std::uint32_t k) -> std::uint32_t {  // length of a start code at k, 0 none
    if (k + 3 <= f.size && f.at(k) == 0 && f.at(k + 1) == 0 && f.at(k + 2) == 1) return 3;
    if (k + 4 <= f.size && f.at(k) == 0 && f.at(k + 1) == 0 && f.at(k + 2) == 0 && f.at(k + 3) == 1) return 4;
    return 0;
  };
  std::uint32_t c = code_at(i);
  if (c == 0) return 0;
  i += c;
  while (i < f.size) {
    std::uint32_t s = i;
    std::uint32_t k = i, next = 0;
    for (; k + 3 <= f.size; ++k) {
      if (f.at(k + 2) > 1) {  // no start code can end within the next two bytes
        k += 2;
        continue;
      }
      if ((next = code_at(k)) != 0) break;
    }
    std::uint32_t end = next ? k : f.size;
    if (n == kMaxNals) return -1;
    out[static_cast<std::size_t>(n++)] = {s, end - s};
    if (!next) break;
    i = k + next;
  }
  return n;
}

int write_snapshot(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  std::uint8_t snap[ISO_SNAP_MOVIE_BYTES + ISO_SNAP_INST_BYTES] = {};
  fmt_isomux_snap_movie(m, snap);
  fmt_isomux_snap_inst(c, snap + ISO_SNAP_MOVIE_BYTES);
  return m->idx_ops->write(m->idx_handle, 0, sizeof snap, snap);
}

// Bytes a filler-data unit takes (its length field with it) to bring a
// picture of `bytes` to a multiple of 4: the smallest unit is a header and
// the trailing bits, so one byte short takes a unit of five.
std::uint32_t filler_for(std::uint32_t bytes) {
  static constexpr std::uint32_t kFill[4] = {0, 7, 6, 9};
  return kFill[bytes % 4];
}

// Writes one picture of a sample (delimiter and NAL units) from byte `from`
// (after the parameter sets), then `fill` bytes of a filler-data unit: a
// sample holds only length-prefixed NAL units, and readers that turn them
// into a byte stream keep every picture.
int write_picture(fmt_movie_t* m, const RingFrame& f, const std::array<Nal, kMaxNals>& nals, int count, bool aud,
                  std::uint32_t fill) {
  const mw_stream_ops* ops = m->p_sink.ops;
  STREAM_CONTEXT* h = m->p_sink.handle;
  int r;
  if (aud) {
    std::uint8_t a[6] = {0, 0, 0, 2, f.at(4), f.at(5)};
    if ((r = put_buffer(ops, h, a, 6)) != 6) return r < 0 ? r : -1;
  }
  for (int i = 0; i < count; ++i) {
    const Nal& n = nals[static_cast<std::size_t>(i)];
    if ((r = put_be32(ops, h, n.len)) != 4) return r < 0 ? r : -1;
    if (n.len && (r = fmt_write_stream(ops, h, n.len, f.addr(n.start), f.base, f.limit)) < 0) return r;
  }
  if (fill != 0) {
    // Type 12 (no reference), 0xff payload bytes, the stop bit.
    std::uint8_t u[9] = {0, 0, 0, static_cast<std::uint8_t>(fill - 4), 0x0c, 0xff, 0xff, 0xff, 0xff};
    u[fill - 1] = 0x80;
    if ((r = put_buffer(ops, h, u, fill)) != static_cast<int>(fill)) return r < 0 ? r : -1;
  }
  return 0;
}

int lay_out(ctx_fmt_isomux_t* c, fmt_movie_t* m, const Desc& d, bool first_of_frame, Picture* pic) {
  if (!make_frame(d.start(), d.size(), m->vbits_base, m->vbits_limit, &pic->f)) {
    printk("fmt_isomux_process(): frame outside the video ring");
    return -1;
  }
  const RingFrame& f = pic->f;
  std::uint32_t from = 0;
  pic->aud = f.size >= 6 && f.at(0) == 0 && f.at(1) == 0 && f.at(2) == 0 && f.at(3) == 1 && (f.at(4) & 0x1f) == 9;
  if (pic->aud) from = 6;
  std::uint32_t type = d.type();
  if (first_of_frame && (type == IAV_PIC_IDR || type == IAV_PIC_I)) {
    std::uint8_t head[512];
    std::uint32_t n = f.size - from < sizeof head ? f.size - from : sizeof head;
    for (std::uint32_t i = 0; i < n; ++i) head[i] = f.at(from + i);
    std::uint32_t sfill = static_cast<std::uint32_t>(c->sps_pad), pfill = static_cast<std::uint32_t>(c->pps_pad);
    int b = fmt_get_sps_pps(&c->sps_len, &c->pps_len, c->sps, c->pps, head, n, &sfill, &pfill, 64);
    if (b < 0) {
      printk("fmt_isomux_process(): parameter sets larger than 64 bytes are refused");
      return -1;
    }
    c->sps_pad = static_cast<std::int16_t>(sfill);
    c->pps_pad = static_cast<std::int16_t>(pfill);
    from += static_cast<std::uint32_t>(b);
  }
  int count = walk_nals(f, from, pic->nals);
  if (count < 0) {
    printk("fmt_isomux_process(): more than %d NAL units in a picture", kMaxNals);
    return -1;
  }
  pic->count = count;
  pic->bytes = pic->aud ? 6 : 0;
  for (int i = 0; i < count; ++i) pic->bytes += 4 + pic->nals[static_cast<std::size_t>(i)].len;
  return 0;
}

std::uint32_t comp_offset(const fmt_movie_t* m, std::int64_t p) {
  double c0 = m->gop_hier != 0 ? static_cast<double>(static_cast<std::int64_t>((m->M / 2) * m->vdelta))
                                : static_cast<double>(static_cast<std::int64_t>(m->vdelta + 0.999999999));
  if (m->scale == 3003 && m->rate == 180000) p = ((p + 751) * 2 / 3003) * 3003 / 2;
  auto vdts = static_cast<std::int64_t>(m->vdts);
  std::int64_t off = p - vdts + static_cast<std::int64_t>(c0);
  if (m->vcfno < m->M && p < 0) off = static_cast<std::int64_t>(c0) - vdts;
  return static_cast<std::uint32_t>(off * static_cast<std::int64_t>(m->timescale) / 90000);
}

// The fewest video frames the repair after a power cut takes: a recording
// cut off before a sync holding them cannot be repaired.
static std::uint32_t repair_minimum(const fmt_movie_t* m) {
  const std::uint32_t M = m->M ? m->M : 1;
  std::uint32_t n = 2u * m->N;
  if (m->idr_interval != 0) n = std::max(n, static_cast<std::uint32_t>(m->N) * m->idr_interval);
  for (std::uint32_t k = 0; k < M && !iso::enough_frames(iso::usable_frames(n, M, m->first_gop_short != 0), m->N,
                                                          m->idr_interval);
       ++k)
    ++n;
  return n;
}

// The clip can be repaired from the first sync that holds enough frames,
// not only from the next whole second.
bool index_sync_due(const fmt_movie_t* m, std::uint32_t synced_v, std::uint32_t synced_a) {
  if (!sync_each_second()) return false;
  if (m->vcodec != 0) {
    const std::uint32_t fps = m->scale ? (m->rate + m->scale / 2) / m->scale : 0;
    const std::uint32_t least = m->N != 0 ? repair_minimum(m) : 0;
    if (synced_v < least && m->vcfno >= least) return true;
    return fps != 0 && m->vcfno >= synced_v + fps;
  }
  const std::uint32_t aps = m->frmsz_a ? (m->sample_rate + m->frmsz_a / 2u) / m->frmsz_a : 0;
  return aps != 0 && m->acfno >= synced_a + aps;
}

bool file_gone(const fmt_movie_t* m) {
  ff_stat_t st{};
  return ff_stat(m->name, &st) != 0;
}

}  // namespace iso

namespace {

// Overwrite countdown and the time of the last free-space refresh, shared
// by the instances as the recorder shares them.
std::uint32_t g_countdown = 0;
std::uint32_t g_last_refresh = 0;


int write_fail(fmt_movie_t* m, int r) {
  printk("fmt_isomux_process(): Detect write error.");
  m->err = 1;
  return r < 0 ? r : -1;
}
int index_fail(fmt_movie_t* m, int r) {
  printk("fmt_isomux_process(): Detect index write error.");
  m->err = 1;
  return r < 0 ? r : -1;
}

int idx_write(fmt_movie_t* m, std::uint32_t off, std::uint32_t size, const void* data) {
  return m->idx_ops->write(m->idx_handle, off, size, data);
}

// Writes a text track's pending entries and advances its sections.
int flush_text(ctx_fmt_isomux_t* c, fmt_movie_t* m, int i) {
  ext_track_t& t = m->misc[i];
  if (t.pending == 0) return 0;
  std::uint32_t n = 4 * t.pending;
  int r = fmt_idxfile_write(c->tsz_wpos[i], n, tail(m, tail_tsize(i)), m->idx_handle, m->idx_ops);
  if (r >= 0) r = fmt_idxfile_write(c->toff_wpos[i], n, tail(m, tail_toff(i)), m->idx_handle, m->idx_ops);
  if (r < 0) return r;
  c->tsz_wpos[i] += n;
  c->toff_wpos[i] += n;
  t.pending = 0;
  c->idx_spilled = 1;
  return 0;
}


// The tails as they stand go into the blocks their next whole flush fills
// again (the write positions stay), and a snapshot that counts them: a
// power cut loses no entry of what the store was last synced with. The
// movie record goes with the whole flushes only (what recovery reads of it
// does not change between them); the instance, which holds the positions,
// every time.
int sync_index(ctx_fmt_isomux_t* c, fmt_movie_t* m, bool whole) {
  int r = 0;
  auto slot = [&](std::uint32_t wpos, std::uint32_t tail_off, std::uint32_t bytes) {
    if (r >= 0 && bytes != 0) r = idx_write(m, wpos, (bytes + 511) & ~511u, tail(m, tail_off));
  };
  slot(c->sec_wpos[ISO_SEC_VSIZE], kTailVSize, 4 * m->vno);
  slot(c->sec_wpos[ISO_SEC_VOFF], kTailVOff, 4 * m->vno);
  slot(c->sec_wpos[ISO_SEC_CTTS], kTailCtts, 8 * m->vno);
  slot(c->sec_wpos[ISO_SEC_ASIZE], kTailASize, 4 * m->ano);
  slot(c->sec_wpos[ISO_SEC_AOFF], kTailAOff, 4 * m->ano);
  if (r >= 0 && c->kpending != 0)
    r = fmt_idxfile_write(c->sec_wpos[ISO_SEC_SYNC], 4 * c->kpending, tail(m, kTailSync), m->idx_handle, m->idx_ops);
  for (int i = 0; r >= 0 && i < m->misc_count && i < 2; ++i) r = flush_text(c, m, i);
  if (r < 0) return r;
  c->idx_spilled = 1;
  // The snapshot's positions count the entries just written.
  ctx_fmt_isomux_t saved = *c;
  saved.idx_snapshot = 1;
  saved.sec_wpos[ISO_SEC_VSIZE] += 4 * m->vno;
  saved.sec_wpos[ISO_SEC_VOFF] += 4 * m->vno;
  saved.sec_wpos[ISO_SEC_CTTS] += 8 * m->vno;
  saved.sec_wpos[ISO_SEC_ASIZE] += 4 * m->ano;
  saved.sec_wpos[ISO_SEC_AOFF] += 4 * m->ano;
  saved.sec_wpos[ISO_SEC_SYNC] += 4 * c->kpending;
  saved.kpending = 0;
  if (whole || !c->idx_snapshot) {
    r = write_snapshot(&saved, m);
  } else {
    std::uint8_t inst[ISO_SNAP_INST_BYTES] = {};
    fmt_isomux_snap_inst(&saved, inst);
    r = idx_write(m, ISO_SNAP_MOVIE_BYTES, sizeof inst, inst);
  }
  if (r < 0) return r;
  c->idx_snapshot = 1;
  c->synced_vcfno = m->vcfno;
  c->synced_acfno = m->acfno;
  r = m->idx_ops->seek(m->idx_handle);
  return r < 0 ? r : 0;
}

bool sync_due(const ctx_fmt_isomux_t* c, const fmt_movie_t* m) {
  return !c->sync_off && iso::index_sync_due(m, c->synced_vcfno, c->synced_acfno);
}

int flush_video(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  int r = idx_write(m, c->sec_wpos[ISO_SEC_VSIZE], 512, tail(m, kTailVSize));
  if (r >= 0) r = idx_write(m, c->sec_wpos[ISO_SEC_VOFF], 512, tail(m, kTailVOff));
  if (r >= 0) r = idx_write(m, c->sec_wpos[ISO_SEC_CTTS], 1024, tail(m, kTailCtts));
  if (r < 0) return r;
  c->sec_wpos[ISO_SEC_VSIZE] += 512;
  c->sec_wpos[ISO_SEC_VOFF] += 512;
  c->sec_wpos[ISO_SEC_CTTS] += 1024;
  m->vno = 0;
  if (c->kpending) {
    r = fmt_idxfile_write(c->sec_wpos[ISO_SEC_SYNC], 4 * c->kpending, tail(m, kTailSync), m->idx_handle, m->idx_ops);
    if (r < 0) return r;
    c->sec_wpos[ISO_SEC_SYNC] += 4 * c->kpending;
    c->kpending = 0;
  }
  c->idx_spilled = 1;
  return sync_index(c, m, true);
}

int flush_audio(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  int r = idx_write(m, c->sec_wpos[ISO_SEC_ASIZE], 512, tail(m, kTailASize));
  if (r >= 0) r = idx_write(m, c->sec_wpos[ISO_SEC_AOFF], 512, tail(m, kTailAOff));
  if (r < 0) return r;
  c->sec_wpos[ISO_SEC_ASIZE] += 512;
  c->sec_wpos[ISO_SEC_AOFF] += 512;
  m->ano = 0;
  c->idx_spilled = 1;
  r = m->idx_ops->seek(m->idx_handle);
  return r < 0 ? r : 0;
}

void store_checkpoint(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  std::uint32_t* cp = c->checkpoint;
  cp[ISO_CP_ACFNO] = m->acfno + 1;
  cp[ISO_CP_APEND] = m->ano + 1;
  cp[ISO_CP_VCFNO] = m->vcfno + 1;
  cp[ISO_CP_VPEND] = m->vno + 1;
  cp[ISO_CP_KCFNO] = c->kcfno;
  cp[ISO_CP_KPEND] = c->kpending;
  for (int i = 0; i < 2; ++i) {
    cp[ISO_CP_TPEND0 + i] = m->misc[i].pending;
    cp[ISO_CP_TCOUNT0 + i] = m->misc[i].frames;
    cp[ISO_CP_TWPOS + i] = c->tsz_wpos[i];
    cp[ISO_CP_TWPOS + 2 + i] = c->toff_wpos[i];
  }
  for (int s = 0; s < ISO_SECS; ++s) cp[ISO_CP_WPOS + s] = c->sec_wpos[s];
}

// A file whose next entries would not fit a section ends before them: the
// sections were laid out for the seconds the store could give, and a section
// running into the next one would corrupt both tables.
int index_full(fmt_movie_t* m, const char* what, std::uint32_t count) {
  printk("fmt_isomux_process(): %s index full at %d frames", what, static_cast<int>(count));
  m->max_vcfno = 0xffffffffu;
  m->limit |= 0x80000000u;
  return -4;
}

// Where the sections after the video ones end: the next section's base, or
// the end of the layout.
std::uint32_t ctts_end(const ctx_fmt_isomux_t* c, const fmt_movie_t* m) {
  return m->misc_count > 0 ? c->tsz_base[0] : c->idx_end;
}
std::uint32_t text_off_end(const ctx_fmt_isomux_t* c, const fmt_movie_t* m, int i) {
  return i + 1 < m->misc_count && i + 1 < 2 ? c->tsz_base[i + 1] : c->idx_end;
}

// Room for the entries of `pictures` more pictures (and a sync entry for an
// IDR one).
bool video_room(const ctx_fmt_isomux_t* c, const fmt_movie_t* m, std::uint32_t pictures, bool idr) {
  std::uint32_t n = m->vno + pictures;
  return c->sec_wpos[ISO_SEC_VSIZE] + 4 * n <= c->sec_base[ISO_SEC_VOFF] &&
         c->sec_wpos[ISO_SEC_VOFF] + 4 * n <= c->sec_base[ISO_SEC_SYNC] &&
         c->sec_wpos[ISO_SEC_CTTS] + 8 * n <= ctts_end(c, m) &&
         (!idr || c->sec_wpos[ISO_SEC_SYNC] + 4 * (c->kpending + 1) <= c->sec_base[ISO_SEC_CTTS]);
}

struct Call {
  ctx_fmt_isomux_t* c;
  fmt_movie_t* m;
  std::uint32_t budget;  // frames; 0 no limit
  std::uint32_t depth;   // peek positions
  std::uint32_t vmuxed = 0;
  std::uint32_t amuxed = 0;
};

int video_unit(Call& k) {
  fmt_movie_t* m = k.m;
  ctx_fmt_isomux_t* c = k.c;
  Desc d;
  std::uint32_t pos = 0;
  int r = peek_usable(m->vobj_id, k.vmuxed + 1, k.depth, static_cast<int>(m->enc_stream), &d, &pos);
  if (r < 0) {
    printk("ISOMUX peek fail. request fno = %d", static_cast<int>(k.vmuxed + 1));
    return -1;
  }
  if (r == 0 || d.size() == 0) return -2;
  if (d.size() == IAV_SIZE_EOS) {
    printk(" Isomux met EOS %d %x %d stream_id=%d", static_cast<int>(d.type()), static_cast<unsigned>(d.size()), 0,
           static_cast<int>(m->enc_stream));
    m->vdts = MAX_TIMESTAMP;
    return 0;
  }
  std::uint32_t type = d.type();
  // A later IDR picture starts a period only when the whole period fits, so
  // the file ends on an IDR picture like at its other ends; any other picture
  // (and the first, whatever the period) needs its own entries only.
  std::uint32_t period =
      type == IAV_PIC_IDR && m->vcfno > 0 ? static_cast<std::uint32_t>(m->N) * m->idr_interval : 0;
  if (!video_room(c, m, period ? period : 1, type == IAV_PIC_IDR)) return index_full(m, "video", m->vcfno);
  // The first stamp, extended as the stamps after it will be, so that the
  // file's times start at 0 whatever the recorder's reference holds.
  if (m->vcfno == 0) {
    auto ref = static_cast<std::uint64_t>(m->vpts_ref);
    std::uint64_t stamp = d.pts();
    m->first_pts = (ref & ~std::uint64_t{0x3fffffff}) + stamp + (stamp < (ref & 0x3fffffffu) ? 0x40000000u : 0u);
  }
  if (type == IAV_PIC_IDR) {
    // The file's own pts (counted from its first picture), not the DSP clock's.
    std::int64_t last = m->vcfno == 0 ? 0 : static_cast<std::int64_t>(m->last_vpts);
    auto reach = last + static_cast<std::int64_t>((m->M + 1) * m->vdelta) - m->pts_origin;
    if (static_cast<std::uint64_t>(reach) >> 32 & 1) {
      m->max_vcfno = 0xffffffffu;
      m->limit |= 0x80000000u;
      return -5;
    }
    std::uint32_t ext = rec_split_ext_seconds();
    std::uint64_t cap = std::uint64_t{m->max_vcfno} + std::uint64_t{ext} * m->rate / m->scale;
    bool split = rec_take_split_request() != 0;
    if (m->vcfno >= cap || split) {
      printk("p_movie->vcfno=%d,p_movie->max_vcfno=%d,split_time_offset=%d,p_movie->rate=%d,p_movie->scale=%d",
             static_cast<int>(m->vcfno), static_cast<int>(m->max_vcfno), static_cast<int>(ext),
             static_cast<int>(m->rate), static_cast<int>(m->scale));
      rec_clear_split_ext();
      m->max_vcfno = 0xffffffffu;
      m->limit |= 0x80000000u;
      return -4;
    }
    mw_send_msg(0x60000000u | m->vcfno);
    std::uint32_t limit = m->limit & 0x7fffffffu;
    auto kb = static_cast<std::uint64_t>(m->p_sink.ops->getpos(m->p_sink.handle)) / 1024;
    // A limit of 0 is no limit.
    if (limit != 0 && limit <= kb && ext == 0) {
      m->limit |= 0x80000000u;
      return -3;
    }
  }
  std::int64_t pts = fmt_mux_calc_pts(m, d.pts());
  m->last_vpts = static_cast<std::uint64_t>(pts);  // the last video pts of this file
  std::int64_t p = pts - m->pts_origin;
  if (type == IAV_PIC_IDR || type == IAV_PIC_I) c->anchor_vcfno = m->vcfno;

  Picture first, second;
  if ((r = lay_out(c, m, d, true, &first)) < 0) return r;
  Desc d2;
  bool two = d.second_field();
  if (two) {
    std::uint32_t pos2 = 0;
    r = peek_usable(m->vobj_id, pos + 1, k.depth + 1, static_cast<int>(m->enc_stream), &d2, &pos2);
    if (r < 0) {
      printk("ISOMUX peek fail. request fno = %d", static_cast<int>(pos + 1));
      return -1;
    }
    if (r == 0 || d2.size() == 0) return -2;
    if (d2.size() == IAV_SIZE_EOS) {
      // The stream ended between the fields: the unpaired first field is not
      // a picture, and the stream ends as at any end-of-stream.
      printk(" Isomux met EOS %d %x %d stream_id=%d", static_cast<int>(d2.type()), static_cast<unsigned>(d2.size()), 0,
             static_cast<int>(m->enc_stream));
      m->vdts = MAX_TIMESTAMP;
      return 0;
    }
    if ((r = lay_out(c, m, d2, false, &second)) < 0) return r;
  }
  // The checkpoint counts this picture: stored only once nothing can
  // refuse it any more.
  if (c->anchor_vcfno + m->M - 1 == m->vcfno) store_checkpoint(c, m);
  if (m->vcfno == 0) c->stts_alternate = m->scale == 3003 && m->timescale == 90000 ? 1 : 0;
  const std::uint32_t comp = comp_offset(m, p);

  auto here = static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle));
  bool pad = (c->align_flags & 0x02) != 0;
  std::uint32_t pad1 = pad ? filler_for(first.bytes) : 0;
  std::uint32_t pad2 = two && pad ? filler_for(second.bytes) : 0;
  std::uint32_t s = first.bytes + pad1 + (two ? second.bytes + pad2 : 0);
  if ((r = write_picture(m, first.f, first.nals, first.count, first.aud, pad1)) < 0) return write_fail(m, r);
  if (two && (r = write_picture(m, second.f, second.nals, second.count, second.aud, pad2)) < 0) return write_fail(m, r);
  d.consume();
  if (two) d2.consume();

  be32(tail(m, kTailVSize + 4 * m->vno), s);
  le32(tail(m, kTailVOff + 4 * m->vno), here);
  be32(tail(m, kTailCtts + 8 * m->vno), 1);
  be32(tail(m, kTailCtts + 8 * m->vno + 4), comp);
  if (m->vcfno == 0) m->idr_total = s;
  m->vcfno += 1;
  m->vno += 1;
  m->mux_frames += 1;
  if (type == IAV_PIC_IDR) {
    be32(tail(m, kTailSync + 4 * c->kpending), m->vcfno);
    c->kpending += 1;
    c->kcfno += 1;
  }
  m->vdts = static_cast<std::uint32_t>(static_cast<std::uint64_t>(m->vcfno * m->vdelta));
  k.vmuxed += 1;
  return 0;
}

int audio_unit(Call& k) {
  fmt_movie_t* m = k.m;
  ctx_fmt_isomux_t* c = k.c;
  // Audio and text end with the video; a movie without video has none to
  // end with.
  if (m->vcodec != 0 && m->vdts == MAX_TIMESTAMP) {
    m->adts = MAX_TIMESTAMP;
    return 0;
  }
  Desc d;
  // The call's budget counts video pictures; beside them the audio is read
  // as deep as its queue holds frames.
  std::uint32_t depth = m->vcodec != 0 || k.depth == 0 ? 0xffffu : k.depth;
  int r = k.amuxed + 1 > depth ? 0 : peek_audio(m, &d);
  if (r < 0) {
    printk("ISOMUX peek fail. request fno = %d", static_cast<int>(k.amuxed + 1));
    return -1;
  }
  if (r == 0 || d.size() == 0) return -2;
  if (d.size() == IAV_SIZE_EOS) {
    m->adts = MAX_TIMESTAMP;
    return 0;
  }
  // The audio sections end where the next ones begin: a frame whose entries
  // would not fit ends the file before it.
  std::uint32_t entries = 4 * (m->ano + 1);
  if (c->sec_wpos[ISO_SEC_ASIZE] + entries > c->sec_base[ISO_SEC_AOFF] ||
      c->sec_wpos[ISO_SEC_AOFF] + entries > c->sec_base[ISO_SEC_VSIZE]) {
    return index_full(m, "audio", m->acfno);
  }
  // Without video every audio frame is a point to end at: the same ends as
  // the video's, measured in the audio's own time.
  if (m->vcodec == 0) {
    std::uint32_t ext = rec_split_ext_seconds();
    std::uint64_t spent =
        m->sample_rate == 0 ? 0 : std::uint64_t{m->acfno} * m->frmsz_a * 90000 / m->sample_rate;
    std::uint64_t cap = m->rate == 0 ? ~std::uint64_t{0}
                                     : (std::uint64_t{m->max_vcfno} * m->scale * 90000 / m->rate) +
                                           std::uint64_t{ext} * 90000;
    bool split = rec_take_split_request() != 0;
    if (spent >= cap || split) {
      rec_clear_split_ext();
      m->max_vcfno = 0xffffffffu;
      m->limit |= 0x80000000u;
      return -4;
    }
    std::uint32_t limit = m->limit & 0x7fffffffu;
    auto kb = static_cast<std::uint64_t>(m->p_sink.ops->getpos(m->p_sink.handle)) / 1024;
    if (limit != 0 && limit <= kb && ext == 0) {
      m->limit |= 0x80000000u;
      return -3;
    }
  }
  RingFrame f;
  if (!make_frame(d.start(), d.size(), m->abits_base, m->abits_limit, &f)) {
    printk("fmt_isomux_process(): frame outside the audio ring");
    return -1;
  }
  auto here = static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle));
  std::uint32_t pad = (c->align_flags & 0x04) ? (4 - d.size() % 4) % 4 : 0;
  r = fmt_write_stream(m->p_sink.ops, m->p_sink.handle, d.size(), d.start(), m->abits_base, m->abits_limit);
  if (r >= 0 && pad) r = put_padding(m->p_sink.ops, m->p_sink.handle, pad);
  if (r < 0) return write_fail(m, r);
  d.consume();
  m->aread += 1;
  be32(tail(m, kTailASize + 4 * m->ano), d.size() + pad);
  le32(tail(m, kTailAOff + 4 * m->ano), here);
  m->ano += 1;
  m->acfno += 1;
  if (m->sample_rate != 0)
    m->adts = static_cast<std::uint32_t>(static_cast<double>(m->acfno) * m->frmsz_a * 90000 / m->sample_rate) +
              m->apts_start;
  k.amuxed += 1;
  return 0;
}

int text_unit(Call& k, int i) {
  fmt_movie_t* m = k.m;
  ctx_fmt_isomux_t* c = k.c;
  ext_track_t& t = m->misc[i];
  Desc d;
  std::uint32_t pos = 0;
  std::uint32_t depth = k.depth ? k.depth : 0xffffu;
  int r = peek_usable(t.obj_id, 1, depth, -1, &d, &pos);
  if (r < 0) {
    printk("ISOMUX peek fail.");
    return -1;
  }
  if (r == 0) {
    printk("no my gps data, please check ext(gps) setting");
    return -2;
  }
  if ((m->vcodec != 0 && m->vdts == MAX_TIMESTAMP) || d.size() == IAV_SIZE_EOS) {
    t.cur_time = static_cast<std::int64_t>(MAX_TIMESTAMP);  // all ones, as the other ends
    return 0;
  }
  if (d.size() == 0) return -2;
  std::uint32_t entries = 4 * (t.pending + 1);
  if (c->tsz_wpos[i] + entries > c->toff_base[i] || c->toff_wpos[i] + entries > text_off_end(c, m, i))
    return index_full(m, "text", t.frames);
  auto here = static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle));
  std::uint32_t size = d.size();
  bool text = c->text_form == 1;
  if (text && size > 0xffff) {
    printk("fmt_isomux_process(): text sample of %u bytes refused", static_cast<unsigned>(size));
    return -1;
  }
  r = 0;
  if (text && (r = put_be16(m->p_sink.ops, m->p_sink.handle, size)) != 2) return write_fail(m, r);
  r = fmt_write_stream(m->p_sink.ops, m->p_sink.handle, size, d.start(), t.bits_base, t.bits_limit);
  if (r < 0) return write_fail(m, r);
  d.consume();
  be32(tail(m, tail_tsize(i) + 4 * t.pending), text ? size + 2 : size);
  le32(tail(m, tail_toff(i) + 4 * t.pending), here);
  t.pending += 1;
  t.frames += 1;
  t.cur_time += t.duration;
  // A full text tail goes to the store at once rather than overflowing.
  if (t.pending == kTextTail && (r = flush_text(c, m, i)) < 0) return index_fail(m, r);
  return 0;
}

void loop_and_refresh(ctx_fmt_isomux_t*, fmt_movie_t* m) {
  std::uint32_t five_s = 5 * m->rate / m->scale;
  bool allowed = m->vcfno >= five_s && (m->limit & 0x80000000u) == 0;
  std::uint32_t free_kb = 0;
  if (m->loop_rec && AMP_free_space_cache_get(&free_kb) == 1) {
    std::uint32_t limit = m->limit & 0x7fffffffu;
    if (free_kb < limit + iso::kLoopMarginKb) {
      if (g_countdown > 0)
        --g_countdown;
      else if (allowed) {
        fmt_isomux_overwrite_process(free_kb, m, 3000);
        g_countdown = 2 * m->rate / m->scale;
      }
    } else if (g_countdown > 0) {
      --g_countdown;
    }
  }
  std::uint32_t now = now_ms();
  if (now - g_last_refresh > 999 && allowed) {
    int slot = AMP_system_cmd(0xb0000084u, 0, 0);
    g_last_refresh = now;
    if (slot >= 0) {
      int kb = mw_get_free_space('A' + slot);
      if (kb >= 0) AMP_free_space_cache_set(static_cast<std::uint32_t>(kb));
    }
  }
}

}  // namespace

void iso::process_reset(void) {
  g_countdown = 0;
  g_last_refresh = 0;
}

int fmt_isomux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT n_arg, VP_INT) {
  ctx_fmt_isomux_t* c = nullptr;
  if (ctx != nullptr && mod().inited) {
    MwMutexLock lock(mod().mutex);
    c = static_cast<ctx_fmt_isomux_t*>(ctx->instance);
  }
  if (c == nullptr || c->used == 0) {
    printk("fmt_isomux_process(): no open instance");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  if (mode != FMT_OP_FORWARD) {
    printk("fmt_isomux_process(): mode != FMT_OP_FORWARD");
    return -1;
  }
  if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) return -6;
  if (m->misc_count > 2) {
    printk("fmt_isomux_process(): INDEX_BUFFER is not big enough!!!");
    return -1;
  }
  auto n = static_cast<std::uint32_t>(n_arg);
  Call k{c, m, n ? 3 * n / 2 : 0, n ? 3 * n / 2 + 1 : 0xffffu};
  std::uint32_t v0 = m->vcfno;
  std::uint32_t t0 = now_ms();
  bool video = m->vcodec != 0;
  int result;
  for (;;) {
    int r;
    if (m->vno == kVideoFlush && (r = flush_video(c, m)) < 0) return index_fail(m, r);
    if (m->ano == kAudioFlush && (r = flush_audio(c, m)) < 0) return index_fail(m, r);
    if (sync_due(c, m) && (r = sync_index(c, m, false)) < 0) {
      // A pulled card takes the index file with it: the recording goes on
      // as it did before the sync (its media writes meet the removal) and
      // the close reports the card gone.
      if (!file_gone(m)) return index_fail(m, r);
      c->sync_off = 1;
    }
    bool pick_video = m->vdts <= m->adts;
    std::uint64_t picked = pick_video ? m->vdts : m->adts;
    int text = -1;
    for (int i = 0; i < m->misc_count; ++i)
      if (static_cast<std::uint64_t>(m->misc[i].cur_time) < picked &&
          (text < 0 || static_cast<std::uint64_t>(m->misc[i].cur_time) <
                           static_cast<std::uint64_t>(m->misc[text].cur_time)))
        text = i;
    if (text >= 0)
      r = text_unit(k, text);
    else if (pick_video)
      r = video_unit(k);
    else
      r = audio_unit(k);
    if (r < 0) {
      result = r;
      break;
    }
    if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) {
      result = 1;
      break;
    }
    std::uint32_t muxed = video ? k.vmuxed : k.amuxed;
    if (k.budget != 0 && muxed > k.budget) {
      result = static_cast<int>(m->vcfno - v0);
      break;
    }
  }
  if (now_ms() - t0 <= 9) loop_and_refresh(c, m);
  return result;
}
