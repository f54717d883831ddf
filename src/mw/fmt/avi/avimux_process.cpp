// The AVI muxer's process and close: encoded frames into data chunks with
// their index entries in the index memory and the store, the ends of a file,
// and the close that writes the header and the OpenDML indexes.
#include <cstring>

#include "../fmt_snapshot.h"
#include "../iso/iso_priv.h"
#include "avi_priv.h"
#include "fatkit/prfile2.h"
#include "mw/amp.h"
#include "mw/deps.h"
#include "mw/fmt_conv.h"
#include "mw/fmt_iso.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"

using namespace avi;

namespace {

// Shared by the instances as the recorder shares them.
std::int32_t g_skip = 0;
std::uint32_t g_last_refresh = 0;

// Callers pass the raw result of the failed step. A short write comes back as a byte count that is
// not negative, so 10 of 24 bytes would look like success; it becomes -1, while a negative code
// passes through unchanged.
int write_fail(fmt_movie_t* m, int r) {
  printk("fmt_avimux_process(): Detect write error.");
  m->err = 1;
  return r < 0 ? r : -1;
}
int index_fail(fmt_movie_t* m, int r) {
  printk("fmt_avimux_process(): Detect index write error.");
  m->err = 1;
  return r < 0 ? r : -1;
}

// A file whose next entries would not fit their store area ends before
// them, as at a limit.
int index_full(fmt_movie_t* m, const char* what) {
  // The print, the lifted frame limit and the set top bit put the movie in the same state as a
  // limit met in video_unit, and -4 is the code that a full frame count or a split request returns
  // there.
  printk("fmt_avimux_process(): %s index area full", what);
  m->max_vcfno = 0xffffffffu;
  m->limit |= 0x80000000u;
  return -4;
}

// The areas share one store and nothing here relies on their order: an area ends at the nearest
// base above its own, or at area_end when none lies higher. With bases 0x1000 and 0x5000 and
// area_end 0x9000, the first ends at 0x5000 and the second at 0x9000.
std::uint32_t area_end_after(const avimux_ctx_t* c, std::uint32_t base) {
  std::uint32_t end = c->area_end;
  for (std::uint32_t b : {c->a_base, c->v_base, c->k_base, c->p_base, c->m_base[0], c->m_base[1]})
    if (b > base && b < end) end = b;
  return end;
}

// The tail may hold any number of entries, because flush_video also empties it before it is full.
// The room is checked before the write, so a full area leaves the entries and the write position
// as they were.
int flush_misc(avimux_ctx_t* c, fmt_movie_t* m, int i) {
  ext_track_t& t = m->misc[i];
  if (t.pending == 0) return 0;
  const std::uint32_t bytes = 8 * t.pending;
  if (c->m_wpos[i] + bytes > area_end_after(c, c->m_base[i])) return index_full(m, "data");
  int r = fmt_idxfile_write(c->m_wpos[i], bytes, mem(m, mem_misc(i)), m->idx_handle, m->idx_ops);
  if (r < 0) return index_fail(m, r);
  c->m_wpos[i] += bytes;
  t.pending = 0;
  // From here on entry_at reads from the store, since the next entry overwrites the memory from
  // its start.
  c->idx_in_store = 1;
  return 0;
}

int sync_index(avimux_ctx_t* c, fmt_movie_t* m);

// One flush moves 1024 bytes of video entries, which is 128 entries of 8 bytes, and with priv_on
// the matching 512 bytes of 4-byte time entries. Both arrays are indexed by vno, so they have to
// leave memory together, before the next frame starts again at slot 0.
int flush_video(avimux_ctx_t* c, fmt_movie_t* m) {
  if (c->v_wpos + 1024 > area_end_after(c, c->v_base)) return index_full(m, "video");
  int r = m->idx_ops->write(m->idx_handle, c->v_wpos, 1024, mem(m, kMemV));
  if (r < 0) return index_fail(m, r);
  c->v_wpos += 1024;
  m->vno = 0;
  if (c->priv_on) {
    r = m->idx_ops->write(m->idx_handle, c->p_wpos, 512, mem(m, kMemP));
    // The number of key frames among the flushed frames varies, so only the waiting entries are
    // written, and none when no key frame came.
    if (r >= 0 && c->kpending != 0)
      r = fmt_idxfile_write(c->k_wpos, 4 * c->kpending, mem(m, kMemK), m->idx_handle, m->idx_ops);
    if (r < 0) return index_fail(m, r);
    c->p_wpos += 512;
    c->k_wpos += 4 * c->kpending;
    c->kpending = 0;
  }
  // The data tails go along with the video entries, so that the store holds them before a snapshot
  // is written below.
  for (int i = 0; i < misc_streams(m); ++i)
    if ((r = flush_misc(c, m, i)) < 0) return r;
  c->idx_in_store = 1;
  if (iso::sync_each_second() && !c->sync_off) {
    r = sync_index(c, m);
    return r < 0 ? index_fail(m, r) : 0;
  }
  // With sound in the movie this snapshot waits until at least one block of sound entries has
  // reached the store. The branch above needs no such wait, as sync_index writes the waiting sound
  // entries itself.
  if (!has_audio(m) || c->a_wpos > c->a_base) {
    c->snap_written = 1;
    r = write_snapshot(c, m);
    if (r >= 0) r = m->idx_ops->seek(m->idx_handle);
    if (r < 0) return index_fail(m, r);
  }
  return 0;
}

// Sound entries go out in blocks of 128 as the video ones do, but no snapshot follows; the next
// one comes from flush_video or sync_index.
int flush_audio(avimux_ctx_t* c, fmt_movie_t* m) {
  if (c->a_wpos + 1024 > area_end_after(c, c->a_base)) return index_full(m, "audio");
  int r = m->idx_ops->write(m->idx_handle, c->a_wpos, 1024, mem(m, kMemA));
  if (r < 0) return index_fail(m, r);
  c->a_wpos += 1024;
  m->ano = 0;
  c->idx_in_store = 1;
  return 0;
}

// Writes the entries waiting in the index memory at `p`'s write positions
// and advances them; the memory keeps them.
int write_waiting(avimux_ctx_t* p, fmt_movie_t* m) {
  // A write position moves only after its write succeeded, and an empty tail touches neither the
  // store nor the position.
  auto w = [&](std::uint32_t* wpos, std::uint32_t off, std::uint32_t bytes) {
    if (bytes == 0) return 0;
    int r = fmt_idxfile_write(*wpos, bytes, mem(m, off), m->idx_handle, m->idx_ops);
    if (r >= 0) *wpos += bytes;
    return r;
  };
  int r = 0;
  if (has_video(m)) {
    r = w(&p->v_wpos, kMemV, 8 * m->vno);
    if (r >= 0 && p->priv_on) r = w(&p->p_wpos, kMemP, 4 * m->vno);
    if (r >= 0 && p->priv_on) r = w(&p->k_wpos, kMemK, 4 * p->kpending);
  }
  if (r >= 0 && has_audio(m)) r = w(&p->a_wpos, kMemA, 8 * m->ano);
  for (int i = 0; r >= 0 && i < misc_streams(m); ++i) r = w(&p->m_wpos[i], mem_misc(i), 8 * m->misc[i].pending);
  return r;
}

// The entries waiting in memory go into the blocks their next whole flush
// fills again (the write positions stay), with a snapshot that counts them:
// a power cut loses at most the media since the last sync.
int sync_index(avimux_ctx_t* c, fmt_movie_t* m) {
  // The advanced positions exist only in this copy, which the snapshot is made from. With 10 video
  // entries waiting at 0x2000 the copy ends at 0x2050, while the instance stays at 0x2000 and its
  // next flush writes those entries again together with the later ones.
  avimux_ctx_t saved = *c;
  int r = write_waiting(&saved, m);
  if (r >= 0) {
    saved.kpending = 0;
    saved.snap_written = 1;
    r = write_snapshot(&saved, m);
  }
  if (r >= 0) r = m->idx_ops->seek(m->idx_handle);
  if (r < 0) return r;
  // Reached only when everything was written. After a failure the synced counts keep their old
  // values, and the caller decides whether the error ends the recording.
  c->snap_written = 1;
  c->synced_vcfno = m->vcfno;
  c->synced_acfno = m->acfno;
  return 0;
}

std::uint32_t file_pos(const fmt_movie_t* m) { return static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle)); }

// The FourCC is stored big-endian so that its letters appear in reading order, while the size is
// little-endian as RIFF wants it. The size leaves out these 8 bytes. A short write is turned into
// -1.
int put_chunk_head(fmt_movie_t* m, std::uint32_t id, std::uint32_t size) {
  std::uint8_t h[8];
  be32(h, id);
  le32(h + 4, size);
  int r = put_buffer(m->p_sink.ops, m->p_sink.handle, h, 8);
  return r == 8 ? 0 : (r < 0 ? r : -1);
}

// The frame's bytes from its ring and the zeros up to a multiple of 4.
int put_padded(fmt_movie_t* m, const iso::Desc& d, std::uint32_t base, std::uint32_t limit) {
  int r = fmt_write_stream(m->p_sink.ops, m->p_sink.handle, d.size(), d.start(), base, limit);
  if (r < 0) return r;
  const std::uint32_t pad = fmt_avi_pad4(d.size()) - d.size();
  if (pad != 0 && (r = put_padding(m->p_sink.ops, m->p_sink.handle, pad)) < 0) return r;
  return 0;
}

// State of a single fmt_avimux_process call. Video units move i on, sound units do so only in a
// movie without video, and data units never do; the loop stops once i passes limit.
struct Call {
  avimux_ctx_t* c;
  fmt_movie_t* m;
  std::uint32_t limit;
  std::uint32_t i = 0;  // video descriptors looked at
};

// The presentation-time entry of the frame about to be written.
std::uint32_t pts_entry(const avimux_ctx_t* c, const fmt_movie_t* m, std::int64_t rel) {
  // The offset added to every entry: with gop_hier set it is M / 2 frame durations taken from a
  // value with 24 fraction bits, so two durations for M = 4. Otherwise it is one frame duration
  // rounded up, so 1501.5 gives 1502.
  std::uint32_t off;
  if (m->gop_hier != 0)
    off = static_cast<std::uint32_t>((std::uint64_t{m->M / 2u} * c->fdur824) >> 24);
  else
    off = static_cast<std::uint32_t>(m->vdelta) + (m->vdelta != static_cast<double>(static_cast<std::uint32_t>(m->vdelta)) ? 1 : 0);
  const auto vd = static_cast<std::uint32_t>(m->vdts);
  // Among the first M frames the time can lie before the origin. Such a time counts as 0 here,
  // which leaves only the offset less the decode time.
  if (m->vcfno < m->M && static_cast<std::int32_t>(static_cast<std::uint32_t>(rel)) < 0) return off - vd;
  return static_cast<std::uint32_t>(rel - static_cast<std::int64_t>(vd)) + off;
}

// Writes one coded frame as one 00dc chunk. Descriptors are only peeked at until their bytes are
// in the file, so -2, meaning that no whole frame is there yet, leaves them queued for a later
// call. The limits are tested at key frames only, and -3, -4 and -5 return before this frame is
// written, so it can open the next file.
int video_unit(Call& k) {
  avimux_ctx_t* c = k.c;
  fmt_movie_t* m = k.m;
  iso::Desc d;
  std::uint32_t pos = 0;
  int r = iso::peek_usable(m->vobj_id, k.i + 1, k.limit + 1, static_cast<int>(m->enc_stream), &d, &pos);
  if (r < 0) {
    printk("AVIMUX peek fail.");
    return -1;
  }
  if (r == 0 || d.size() == 0) return -2;
  if (d.size() == IAV_SIZE_EOS) {
    // The largest time marks the stream as ended. audio_unit and misc_unit look for this value and
    // end their own streams on it.
    m->vdts = MAX_TIMESTAMP;
    k.i = pos;
    return 0;
  }
  const std::uint32_t type = d.type();
  const bool key = type == IAV_PIC_IDR || type == IAV_PIC_JPEG;
  // The first stamp, extended as the stamps after it will be.
  if (m->vcfno == 0) {
    // The stamp has 30 bits, so the upper bits come from the reference, and a stamp below the
    // reference's low bits has wrapped once. A reference of 0x3ffffff0 with a stamp of 0x10 gives
    // 0x40000010.
    auto ref = static_cast<std::uint64_t>(m->vpts_ref);
    std::uint64_t stamp = d.pts();
    m->first_pts = (ref & ~std::uint64_t{0x3fffffff}) + stamp + (stamp < (ref & 0x3fffffffu) ? 0x40000000u : 0u);
  }
  bool extend = false;
  const std::uint32_t here = file_pos(m);
  if (key) {
    std::int64_t last = m->vcfno == 0 ? 0 : static_cast<std::int64_t>(m->last_vpts);
    // The time that the next M + 1 frames would reach, relative to the origin. Bit 32 of it tells
    // that 32 bits no longer hold the time; at 90 kHz that is about 13 hours 15 minutes into the
    // file.
    auto reach = static_cast<std::int64_t>(static_cast<double>(last) + (m->M + 1) * m->vdelta) - m->pts_origin;
    if (static_cast<std::uint64_t>(reach) >> 32 & 1) {
      m->max_vcfno = 0xffffffffu;
      m->limit |= 0x80000000u;
      return -5;
    }
    const std::uint32_t ext = rec_split_ext_seconds();
    // The extension in seconds is converted to frames: 10 s at 30000/1001 adds 299. The sum is 64
    // bits wide, because max_vcfno may already be 0xffffffff and would wrap to a small cap.
    const std::uint64_t cap = std::uint64_t{m->max_vcfno} + std::uint64_t{ext} * m->rate / m->scale;
    const bool split = rec_take_split_request() != 0;
    if (m->vcfno >= cap || split) {
      rec_clear_split_ext();
      m->max_vcfno = 0xffffffffu;
      m->limit |= 0x80000000u;
      return -4;
    }
    // The top bit only flags that the file is ending; the lower 31 bits are a size in KB. A limit
    // of 1000 ends the file at the first key frame at or beyond byte 1,024,000, unless an
    // extension is running, which suspends this test.
    const std::uint32_t limit = m->limit & 0x7fffffffu;
    // A limit of 0 is no limit.
    if (limit != 0 && limit <= here / 1024 && ext == 0) {
      m->max_vcfno = 0xffffffffu;
      m->limit |= 0x80000000u;
      return -3;
    }
    // The second RIFF is opened at most once per file, at a key frame and never before the first
    // frame. riff_limit is counted in MiB from movi_start, and 0xffffffff turns the extension off.
    extend = c->ext_start == 0 && c->riff_limit != 0xffffffffu && m->vcfno > 0 &&
             c->riff_limit <= (here - c->movi_start) >> 20;
    mw_send_msg(0x60000000u | m->vcfno);
  }
  iso::Desc d2;
  // An interlaced frame arrives as two descriptors that share one chunk and one index entry, so
  // the second must be there before anything is written.
  const bool two = d.second_field();
  std::uint32_t next = pos;
  if (two) {
    r = iso::peek_usable(m->vobj_id, pos + 1, k.limit + 2, static_cast<int>(m->enc_stream), &d2, &next);
    if (r < 0) {
      printk("AVIMUX peek fail.");
      return -1;
    }
    if (r == 0 || d2.size() == 0) {
      printk("no my video bottom field");
      return -2;
    }
    if (d2.size() == IAV_SIZE_EOS) {
      // The stream ended between the fields: the lone field is no frame.
      m->vdts = MAX_TIMESTAMP;
      k.i = next;
      return 0;
    }
  }
  // Both fields are checked against the ring before the first byte goes out. A bad second field
  // found later would leave a chunk head whose size does not match its data.
  iso::RingFrame probe;
  if (!iso::make_frame(d.start(), d.size(), m->vbits_base, m->vbits_limit, &probe) ||
      (two && !iso::make_frame(d2.start(), d2.size(), m->vbits_base, m->vbits_limit, &probe))) {
    printk("fmt_avimux_process(): frame outside the video ring");
    return -1;
  }
  std::uint32_t at = here;
  // The AVIX header is written only now, although the decision fell earlier: a return for a
  // missing field or a bad descriptor must not leave a header without a frame behind it. Both
  // sizes are 0 because the end is not known yet.
  if (extend) {
    std::uint8_t h[24];
    be32(h, fcc("RIFF")), le32(h + 4, 0), be32(h + 8, fcc("AVIX"));
    be32(h + 12, fcc("LIST")), le32(h + 16, 0), be32(h + 20, fcc("movi"));
    r = put_buffer(m->p_sink.ops, m->p_sink.handle, h, 24);
    if (r != 24) return write_fail(m, r);
    // ext_start points behind the 24 header bytes, which is why later code subtracts 24 to find
    // the end of the first RIFF. The frame counts saved here tell drop_empty_extension whether the
    // extension kept any video.
    c->ext_start = here + 24;
    c->riff1_size = here - 8;
    c->movi1_size = here - c->movi_start;
    c->riff1_afrm = m->acfno;
    c->riff1_vfrm = m->vcfno;
    at += 24;
  }
  m->last_vpts = static_cast<std::uint64_t>(fmt_mux_calc_pts(m, d.pts()));
  const std::int64_t rel = static_cast<std::int64_t>(m->last_vpts) - m->pts_origin;
  if (c->priv_on) be32(mem(m, kMemP + 4 * m->vno), pts_entry(c, m, rel));
  // Each field is padded on its own, so fields of 1001 and 502 bytes make a chunk of 1004 + 504 =
  // 1508 bytes.
  const std::uint32_t size = fmt_avi_pad4(d.size()) + (two ? fmt_avi_pad4(d2.size()) : 0);
  if ((r = put_chunk_head(m, fcc("00dc"), size)) < 0) return write_fail(m, r);
  if ((r = put_padded(m, d, m->vbits_base, m->vbits_limit)) < 0) return write_fail(m, r);
  d.consume();
  if (two) {
    if ((r = put_padded(m, d2, m->vbits_base, m->vbits_limit)) < 0) return write_fail(m, r);
    d2.consume();
  }
  // Offsets count from the movi FourCC, 4 bytes before movi_start, and point at the payload behind
  // the 8-byte chunk head, which gives the 12. With movi_start 2048, a chunk at 5000 gets 2964.
  le32(mem(m, kMemV + 8 * m->vno), at - c->movi_start + 12);
  // The top bit marks a frame that is not a key frame, as OpenDML defines it, so code that reads
  // the size back has to mask it off.
  le32(mem(m, kMemV + 8 * m->vno + 4), size | (key ? 0 : 0x80000000u));
  if (key && c->priv_on) {
    // Key frames are numbered from 1, so tail_cut can compare an entry directly with the count of
    // frames kept.
    be32(mem(m, kMemK + 4 * c->kpending), m->vcfno + 1);
    c->kpending += 1;
  }
  if (key) c->kcfno += 1;
  m->vcfno += 1;
  m->vno += 1;
  m->mux_frames += 1;
  if (size > c->vbuf_size) c->vbuf_size = size;
  // Computed from the frame count instead of summed, so that rounding does not build up. At
  // 24000/1001 one frame gives 3753, but four give 15015, not 4 times 3753.
  m->vdts = static_cast<std::uint32_t>(m->vcfno * 1.0 * m->scale * 90000.0 / m->rate);
  k.i = next;
  return 0;
}

// Writes one sound frame as one 01wb chunk. As with video, the descriptor is released only after
// the bytes and padding are written.
int audio_unit(Call& k) {
  avimux_ctx_t* c = k.c;
  fmt_movie_t* m = k.m;
  // Audio ends with the video; a movie without video has none to end with.
  if (has_video(m) && m->vdts == MAX_TIMESTAMP) {
    m->adts = MAX_TIMESTAMP;
    return 0;
  }
  iso::Desc d;
  int r = iso::peek_audio(m, &d);
  if (r < 0) {
    printk("AVIMUX peek fail.");
    return -1;
  }
  if (r == 0 || d.size() == 0) return -2;
  if (d.size() == IAV_SIZE_EOS) {
    m->adts = MAX_TIMESTAMP;
    return 0;
  }
  iso::RingFrame probe;
  if (!iso::make_frame(d.start(), d.size(), m->abits_base, m->abits_limit, &probe)) {
    printk("fmt_avimux_process(): frame outside the audio ring");
    return -1;
  }
  const std::uint32_t here = file_pos(m);
  if ((r = put_chunk_head(m, fcc("01wb"), fmt_avi_pad4(d.size()))) < 0) return write_fail(m, r);
  if ((r = put_padded(m, d, m->abits_base, m->abits_limit)) < 0) return write_fail(m, r);
  d.consume();
  le32(mem(m, kMemA + 8 * m->ano), here - c->movi_start + 12);
  // The entry keeps the true length although the chunk head holds the padded one; payload_end
  // therefore pads it again to find where the chunk ends.
  le32(mem(m, kMemA + 8 * m->ano + 4), d.size());
  m->aread += 1;
  m->acfno += 1;
  m->ano += 1;
  if (d.size() > c->abuf_size) c->abuf_size = d.size();
  // Derived from the total count as the video time is: one frame of 1024 samples at 48000 Hz adds
  // 1920 ticks. The product is 64 bits wide so that long recordings do not overflow it.
  if (m->sample_rate != 0)
    m->adts = std::uint64_t{m->acfno} * m->frmsz_a * 90000 / m->sample_rate + m->apts_start;
  // Without video nothing else would move i, and the descriptor limit of the call would never be
  // reached.
  if (!has_video(m)) k.i += 1;
  return 0;
}

// Writes one sample of data stream j. Its clock advances by the fixed duration of the track, not
// by a stamp of the sample, and that clock is what the process loop compares with the other
// streams.
int misc_unit(Call& k, int j) {
  avimux_ctx_t* c = k.c;
  fmt_movie_t* m = k.m;
  ext_track_t& t = m->misc[j];
  iso::Desc d;
  std::uint32_t pos = 0;
  int r = iso::peek_usable(t.obj_id, 1, 0xffffu, -1, &d, &pos);
  if (r < 0) {
    printk("AVIMUX peek fail.");
    return -1;
  }
  if (r == 0) return -2;
  if ((has_video(m) && m->vdts == MAX_TIMESTAMP) || d.size() == IAV_SIZE_EOS) {
    t.cur_time = static_cast<std::int64_t>(MAX_TIMESTAMP);
    return 0;
  }
  if (d.size() == 0) return -2;
  iso::RingFrame probe;
  if (!iso::make_frame(d.start(), d.size(), t.bits_base, t.bits_limit, &probe)) {
    printk("fmt_avimux_process(): sample outside its ring");
    return -1;
  }
  const std::uint32_t here = file_pos(m);
  // Padded as the sound: a chunk of odd length would leave every chunk
  // after it off the word alignment a reader walking the list expects.
  if ((r = put_chunk_head(m, c->misc_id[j], fmt_avi_pad4(d.size()))) < 0) return write_fail(m, r);
  if ((r = put_padded(m, d, t.bits_base, t.bits_limit)) < 0) return write_fail(m, r);
  d.consume();
  le32(mem(m, mem_misc(j) + 8 * t.pending), here - c->movi_start + 12);
  le32(mem(m, mem_misc(j) + 8 * t.pending + 4), d.size());
  t.pending += 1;
  t.frames += 1;
  if (d.size() > c->mbuf_size[j]) c->mbuf_size[j] = d.size();
  t.cur_time += t.duration;
  // A full tail goes to the store at once rather than past its area.
  if (t.pending == kMiscFlush) return flush_misc(c, m, j);
  return 0;
}

}  // namespace

void avi_process_reset() {
  g_skip = 0;
  g_last_refresh = 0;
}

// Keeps room on the card while loop recording and refreshes the cached free space. Both wait until
// the file holds about 5 seconds of video, and neither starts work once the top bit of the limit
// says that the file is ending.
void fmt_avimux_overwrite_process(fmt_movie_t* m) {
  const std::uint32_t fps = m->scale ? m->rate / m->scale : 0;
  const bool ending = (m->limit & 0x80000000u) != 0;
  const bool allowed = m->vcfno >= 5 * fps && !ending;
  std::uint32_t free_kb = 0;
  if (m->loop_rec && AMP_free_space_cache_get(&free_kb) == 1) {
    // All in KB: the room wanted is one whole file at its size limit plus 50000. A limit of
    // 4,000,000 asks for 4,050,000.
    const std::uint32_t target = (m->limit & 0x7fffffffu) + 50000;
    if (free_kb >= target) {
      if (g_skip > 0) --g_skip;
    } else if (g_skip > 0) {
      --g_skip;
    } else if (allowed) {
      AMP_system_cmd(0xb0000084u, 0, 0);
      fmt_overwrite_walk(free_kb, m, 3000, target, "fmt_avimux_overwrite_process");
      // Holds off the next walk for two seconds' worth of frames, counted in calls of this
      // function: at 30 frames per second the next 60 calls only count down.
      g_skip = static_cast<std::int32_t>(2 * fps);
    }
  }
  const std::uint32_t now = now_ms();
  // The unsigned difference stays right when the millisecond counter wraps.
  if (now - g_last_refresh >= 1000 && allowed) {
    g_last_refresh = now;
    const int slot = AMP_system_cmd(0xb0000084u, 0, 0);
    if (slot >= 0) {
      const int kb = mw_get_free_space('A' + slot);
      if (kb >= 0) AMP_free_space_cache_set(static_cast<std::uint32_t>(kb));
    }
  }
}

// Interleaves the streams by time: each round empties full index memory, syncs if due, then writes
// one unit of the stream that lies furthest behind. Returns the number of video frames written
// when the descriptor limit ends the loop, otherwise the negative code that stopped it, even if
// frames were written before.
int fmt_avimux_process(ctx_format_t* ctx, std::uint32_t, VP_INT n_arg, VP_INT) {
  avimux_ctx_t* c = nullptr;
  if (ctx != nullptr && mod().inited) {
    MwMutexLock lock(mod().mutex);
    c = static_cast<avimux_ctx_t*>(ctx->instance);
  }
  if (c == nullptr || c->used == 0) {
    printk("fmt_avimux_process(): no open instance");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) return -6;
  if (m->misc_count > 2) {
    printk("fmt_avimux_process(): INDEX_BUFFER is not big enough!!!");
    return -1;
  }
  const auto n = static_cast<std::uint32_t>(n_arg);
  // The limit is one and a half times the asked number, so 10 gives 15, and 0 means no practical
  // limit.
  Call k{c, m, n ? n * 3 / 2 : 0x7fffffffu};
  const std::uint32_t v0 = m->vcfno;
  const std::uint32_t t0 = now_ms();
  int result = 0;
  bool counted = true;
  while (k.i <= k.limit) {
    int r = 0;
    // Full blocks must go out before a unit is picked, because a unit stores its entry at slot vno
    // or ano without checking for room. The flush resets the slot to 0.
    if (m->vno == kVideoFlush && (r = flush_video(c, m)) < 0) return r;
    if (m->ano == kAudioFlush && (r = flush_audio(c, m)) < 0) return r;
    if (!c->sync_off && iso::index_sync_due(m, c->synced_vcfno, c->synced_acfno) && (r = sync_index(c, m)) < 0) {
      // A pulled card takes the index store with it: the recording goes on
      // as before (its media writes meet the removal) and the close reports
      // the card gone.
      if (!iso::file_gone(m)) return index_fail(m, r);
      c->sync_off = 1;
    }
    // On equal times video goes first. A data stream is chosen only if it is strictly behind the
    // picked one, and of two data streams with equal times the lower index wins.
    const bool pick_video = m->vdts <= m->adts;
    const std::uint64_t picked = pick_video ? m->vdts : m->adts;
    int misc = -1;
    for (int j = 0; j < misc_streams(m); ++j)
      if (static_cast<std::uint64_t>(m->misc[j].cur_time) < picked &&
          (misc < 0 || m->misc[j].cur_time < m->misc[misc].cur_time))
        misc = j;
    if (misc >= 0)
      r = misc_unit(k, misc);
    else if (pick_video)
      r = video_unit(k);
    else
      r = audio_unit(k);
    if (r < 0) {
      result = r;
      counted = false;
      break;
    }
    if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) {
      result = -6;
      counted = false;
      break;
    }
  }
  if (counted) result = static_cast<int>(m->vcfno - v0);
  // The free space work can be slow, so it is done only in calls that took at most 9 ms.
  if (now_ms() - t0 <= 9) fmt_avimux_overwrite_process(m);
  return result;
}

namespace {

// Entry `i` of an area: from the index memory while nothing went to the
// store, else through a block read.
bool entry_at(const avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t base, std::uint32_t mem_off, std::uint32_t i,
              std::uint32_t* off, std::uint32_t* size) {
  // Until the first flush the memory holds every entry from 0 on. After it the memory holds only a
  // tail, so the waiting entries must have been written to the store before this is called.
  if (!c->idx_in_store) {
    *off = rle32(mem(m, mem_off + 8 * i));
    *size = rle32(mem(m, mem_off + 8 * i + 4));
    return true;
  }
  std::uint8_t block[512];
  // With base 0x1000, entry 70 lies at 0x1230: the block at 0x1200 is read and the entry taken
  // from byte 0x30. An entry never crosses a block as long as the base is a multiple of 8.
  const std::uint32_t at = base + 8 * i;
  if (m->idx_ops->read(m->idx_handle, at & ~511u, 512, block) < 0) return false;
  *off = rle32(block + (at & 511u));
  *size = rle32(block + (at & 511u) + 4);
  return true;
}

// The end (relative to the movi FourCC) of the last payload the counts
// keep, audio and video padded to their chunks; false on a read error.
bool payload_end(const avimux_ctx_t* c, fmt_movie_t* m, const Counts& n, std::uint32_t* end) {
  // Starts at 4, the length of the movi FourCC, which is the right end when no chunk is kept.
  std::uint32_t e = 4, off = 0, size = 0;
  if (has_video(m) && n.v > 0) {
    if (!entry_at(c, m, c->v_base, kMemV, n.v - 1, &off, &size)) return false;
    e = std::max(e, off + (size & 0x7fffffffu));
  }
  if (has_audio(m) && n.a > 0) {
    if (!entry_at(c, m, c->a_base, kMemA, n.a - 1, &off, &size)) return false;
    e = std::max(e, off + fmt_avi_pad4(size));
  }
  for (int i = 0; i < misc_streams(m); ++i) {
    if (n.misc[i] == 0) continue;
    if (!entry_at(c, m, c->m_base[i], mem_misc(i), n.misc[i] - 1, &off, &size)) return false;
    e = std::max(e, off + fmt_avi_pad4(size));
  }
  *end = e;
  return true;
}

// Counts of a stream cut back to the entries that lie before `limit`
// (relative offsets).
bool trim_before(const avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t base, std::uint32_t mem_off, std::uint32_t* n,
                 std::uint32_t limit) {
  std::uint32_t off = 0, size = 0;
  // Goes backwards from the newest entry and can stop at the first one before the limit, because
  // chunks are only ever appended and offsets rise within a stream.
  while (*n > 0) {
    if (!entry_at(c, m, base, mem_off, *n - 1, &off, &size)) return false;
    if (off < limit) break;
    *n -= 1;
  }
  return true;
}

// Audio and data entries cut back to those lying before the end of the
// last kept video chunk; false on a read error.
bool trim_to_video(const avimux_ctx_t* c, fmt_movie_t* m) {
  if (m->vcfno == 0) return true;
  std::uint32_t off = 0, size = 0;
  if (!entry_at(c, m, c->v_base, kMemV, m->vcfno - 1, &off, &size)) return false;
  const std::uint32_t end = off + (size & 0x7fffffffu);
  std::uint32_t a = m->acfno;
  if (has_audio(m) && !trim_before(c, m, c->a_base, kMemA, &a, end)) return false;
  m->acfno = a;
  for (int i = 0; i < misc_streams(m); ++i) {
    std::uint32_t f = m->misc[i].frames;
    if (!trim_before(c, m, c->m_base[i], mem_misc(i), &f, end)) return false;
    m->misc[i].frames = f;
  }
  return true;
}

}  // namespace

namespace avi {

// An extension that keeps no video frame goes: the data end before it and
// the file is one RIFF. false on a read error.
bool drop_empty_extension(avimux_ctx_t* c, fmt_movie_t* m) {
  // Runs after all cuts of the frame count, since a cut can take away every frame of the
  // extension.
  if (c->ext_start == 0 || m->vcfno > c->riff1_vfrm) return true;
  const std::uint32_t at = c->ext_start - 24 - c->movi_start + 12;  // the AVIX header as an entry offset
  std::uint32_t a = m->acfno;
  if (has_audio(m) && !trim_before(c, m, c->a_base, kMemA, &a, at)) return false;
  m->acfno = a;
  for (int i = 0; i < misc_streams(m); ++i) {
    std::uint32_t f = m->misc[i].frames;
    if (!trim_before(c, m, c->m_base[i], mem_misc(i), &f, at)) return false;
    m->misc[i].frames = f;
  }
  // From here the file counts as one RIFF. The AVIX header and the chunks behind it stay in the
  // file, and finish_file covers them with its JUNK chunk.
  c->ext_start = 0;
  return true;
}

// Closes the movi data at `end`, then places the indexes: behind the media when front is not set,
// otherwise in clusters inserted at the start of the file. The positions of all index chunks must
// be fixed before write_header runs.
int finish_file(avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t end, const char* who) {
  const Counts n = counts_of(c, m);
  const fmt_stream_ref_t* s = &m->p_sink;
  // Chunks the counts no longer keep stay in the file under one JUNK chunk
  // (at least its header) from the end of the last kept payload.
  std::uint32_t pe = 0;
  if (!payload_end(c, m, n, &pe)) {
    printk("%s(): detect index read error.", who);
    return -1;
  }
  const std::uint32_t kept = c->movi_start - 4 + pe;
  if (kept < end) {
    // A gap of 4 bytes cannot hold the 8-byte chunk head, so the JUNK chunk then runs past the old
    // end: with kept 10000 and end 10004 it has size 0 and the end moves to 10008.
    const std::uint32_t total = std::max<std::uint32_t>(end - kept, 8);
    if (s->ops->seek(s->handle, kept, 0) != 0) {
      printk("%s(): p_sink->seek() fail.", who);
      return -1;
    }
    int r = put_chunk_head(m, fcc("JUNK"), total - 8);
    if (r < 0) {
      printk("%s(): Detect write error", who);
      return r;
    }
    end = kept + total;
  }
  const std::uint32_t X = index_bytes(m, n);
  const std::uint32_t P = c->priv_on ? priv_bytes(n) : 0;
  if (!c->front) {
    if (s->ops->seek(s->handle, end, 0) != 0) {
      printk("%s(): p_sink->seek() fail.", who);
      return -1;
    }
    c->ix_pos_v = end;
    // Each index chunk takes 32 bytes plus 8 per entry, so 100 entries need 832 bytes, and the
    // next stream's chunk follows directly.
    std::uint32_t e = end + (has_video(m) ? 8 * n.v + 32 : 0);
    c->ix_pos_a = e;
    e += has_audio(m) ? 8 * n.a + 32 : 0;
    for (int i = 0; i < misc_streams(m); ++i) c->ix_pos_m[i] = e, e += 8 * n.misc[i] + 32;
    printk("Putting ODML_ix chunk");
    int r = write_ix_chunks(c, m, n, 0);
    if (r >= 0 && c->priv_on) {
      r = put_chunk_head(m, fcc("JUNK"), P);
      if (r >= 0) r = write_priv(c, m, n);
    }
    if (r < 0) return r;
    const std::uint32_t file_end = e + (c->priv_on ? P + 8 : 0);
    // The first RIFF ends where the AVIX header begins, or at the end of the file when there is no
    // extension. The sizes and the frame count in the header cover that first RIFF only.
    const std::uint32_t first_end = c->ext_start ? c->ext_start - 24 : file_end;
    HeaderSizes hs{first_end - 8, first_end - (c->movi_start - 4), c->ext_start ? c->riff1_vfrm : n.v};
    if ((r = write_header(c, m, n, hs, false)) < 0) return r;
    if ((r = update_ext(c, m, file_end)) < 0) {
      printk("fmt_avimux_update_header(): fmt_avimux_update_ext() fail.");
      return r;
    }
    return 0;
  }
  const std::uint32_t H = fmt_avi_header_size(has_video(m), has_audio(m), misc_streams(m), c->info_size);
  ff_stat_t st{};
  if (ff_stat(m->name, &st) != 0) {
    printk("AVIMUX: File didn't exist. Card removed.");
    return -1;
  }
  const int Zi = fmt_isomux_cluster_size();
  if (Zi <= 0) {
    printk("%s(): cannot get the cluster size", who);
    return -1;
  }
  const auto Z = static_cast<std::uint32_t>(Zi);
  // The clusters are inserted by file name, so the stream is closed for that time and opened again
  // with r+ afterwards.
  if (s->ops->close(s->handle) < 0) {
    printk("%s(): p_sink->close() fail.", who);
    return -1;
  }
  if (s->ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name)) < 0) {
    printk("%s(): p_sink->func(MW_STREAM_WAIT_FREE) fail.", who);
    m->err = 1;
  }
  // The header fills whole inserted clusters and the r bytes in front of
  // the first chunk.
  const std::uint32_t lead = c->movi_start % Z;
  std::uint32_t total = m->thm_size + X + H + P + 9;
  // Rounds total up until it leaves the remainder `lead`, so that the bytes added are whole
  // clusters. With clusters of 32768, a lead of 2048 and 40000 bytes needed, total becomes 67584
  // and two clusters are inserted.
  total += (lead + Z - total % Z) % Z;
  c->junk_size = total - H - X;
  const std::uint32_t want = (total - lead) / Z;
  const int got = ff_cinsert(m->name, 0, want);
  if (got < 0 || static_cast<std::uint32_t>(got) != want) {
    const int slot = AMP_system_cmd(0xb0000084u, 0, 0);
    printk("ERROR cluster=%d er=%d free=%d %d", static_cast<int>(want), got,
           slot >= 0 ? AMP_system_cmd(0xb0000075u, 'A' + slot, 0) : 0, pf_errnum());
    return -1;
  }
  if (s->ops->open(s->handle, m->name, u"r+") < 0) {
    char narrow[64];
    mw_wcs_to_str(m->name, narrow);
    printk("%s(): Cannot open file %s.", who, narrow);
    return -1;
  }
  // The index chunks fill the X bytes between the new movi_start and the first media chunk, which
  // now lies at total. Every media chunk thus moves X further from the movi FourCC, and
  // write_ix_chunks is given X for that reason.
  c->movi_start = total - X;
  c->ix_pos_v = c->movi_start;
  std::uint32_t e = c->movi_start + (has_video(m) ? 8 * n.v + 32 : 0);
  c->ix_pos_a = e;
  e += has_audio(m) ? 8 * n.a + 32 : 0;
  for (int i = 0; i < misc_streams(m); ++i) c->ix_pos_m[i] = e, e += 8 * n.misc[i] + 32;
  // Absolute positions move by the inserted bytes, total - lead. The movi size of the first RIFF
  // grows by X alone, as the header and the junk lie outside that list.
  end += total - lead;
  if (c->ext_start) {
    c->ext_start += total - lead;
    c->riff1_size += total - lead;
    c->movi1_size += X;
  }
  const std::uint32_t first_end = c->ext_start ? c->ext_start - 24 : end;
  HeaderSizes hs{first_end - 8, first_end - (c->movi_start - 4), c->ext_start ? c->riff1_vfrm : n.v};
  int r = write_header(c, m, n, hs, true);
  if (r < 0) return r;
  printk("Putting ODML_ix chunk");
  if ((r = write_ix_chunks(c, m, n, X)) < 0) return r;
  if ((r = update_ext(c, m, end)) < 0) {
    printk("fmt_avimux_update_header(): fmt_avimux_update_ext() fail.");
    return r;
  }
  return 0;
}

}  // namespace avi

namespace {

// The tail cut of a final close: 1 when it cut, 0 when the recording was
// too short, -1 on a read error.
int tail_cut(avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t cut_ms) {
  // The cut is whole groups of M frames, and r removes the frames behind the last whole group. For
  // 1000 ms at 3003 ticks and M = 3, 26 frames round down to 24; with 1000 frames r is 1 and 975
  // stay, if first_gop_short is not set.
  const std::uint32_t M = m->M ? m->M : 1;
  const double x = cut_ms * 90.0 / m->vdelta - M;
  std::uint32_t cut = x > 0 ? static_cast<std::uint32_t>(x) : 0;
  cut -= cut % M;
  const std::uint32_t r = (m->vcfno + (m->first_gop_short ? M - 1 : 0)) % M;
  const auto fps = static_cast<std::uint32_t>(90000 / m->vdelta);
  // At least one frame more than a second of video has to remain, otherwise nothing is cut.
  if (m->vcfno <= cut + r + fps) return 0;
  printk("==>Cut last %d msec, vcfno %d -> %d", static_cast<int>(cut_ms), static_cast<int>(m->vcfno),
         static_cast<int>(m->vcfno - cut - r));
  m->vcfno -= cut + r;
  if (has_audio(m)) {
    // The same span in sound frames, rounded down: 24 frames of 3003 ticks at 1920 per sound frame
    // cut 37. The frames in r are not counted here; trim_to_video removes what still lies behind
    // the last picture.
    const auto acut = static_cast<std::uint32_t>(cut * m->vdelta / m->adelta);
    if (m->acfno > acut) {
      printk("==>Cut last %d msec, acfno %d -> %d", static_cast<int>(cut_ms), static_cast<int>(m->acfno),
             static_cast<int>(m->acfno - acut));
      m->acfno -= acut;
    }
  }
  if (c->priv_on) {
    if (m->idr_interval == 0) {
      printk("==>Cut last %d msec, Only one key frame, kcfno %d == 1", static_cast<int>(cut_ms),
             static_cast<int>(c->kcfno));
    } else {
      std::uint32_t kc = 0, key = 0;
      std::uint8_t block[512];
      std::uint32_t block_at = 0xffffffffu;
      // Searches back from the newest key frame for the last one still inside the kept frames. The
      // block read last is reused, so going through its 128 entries costs one read; the start
      // value of block_at is no multiple of 512 and matches no block.
      for (std::uint32_t j = c->kcfno; j-- > 0;) {
        if (!c->idx_in_store) {
          key = rbe32(mem(m, kMemK + 4 * j));
        } else {
          const std::uint32_t at = c->k_base + 4 * j;
          if ((at & ~511u) != block_at) {
            if (m->idx_ops->read(m->idx_handle, at & ~511u, 512, block) < 0) {
              printk("fmt_avimux_close(): detect index read error.");
              return -1;
            }
            block_at = at & ~511u;
          }
          key = rbe32(block + (at & 511u));
        }
        if (key <= m->vcfno) {
          kc = j + 1;
          break;
        }
      }
      printk("==>Cut last %d msec, kcfno %d -> %d, key frm %d", static_cast<int>(cut_ms), static_cast<int>(c->kcfno),
             static_cast<int>(kc), static_cast<int>(key));
      c->kcfno = kc;
    }
  }
  for (int i = 0; i < misc_streams(m); ++i) {
    ext_track_t& t = m->misc[i];
    // A duration of 0 is taken as 1 to avoid a division by zero.
    const auto mcut = static_cast<std::uint32_t>(cut * m->vdelta / (t.duration ? t.duration : 1));
    printk("===>Cut last %d msec, mcfno[%d] %d -> %d", static_cast<int>(cut_ms), i, static_cast<int>(t.frames),
           static_cast<int>(mcut < t.frames ? t.frames - mcut : t.frames));
    if (mcut < t.frames) t.frames -= mcut;
  }
  return 1;
}

// Unlike sync_index this advances the real write positions and empties the memory, after which the
// store alone holds the index.
int flush_waiting(avimux_ctx_t* c, fmt_movie_t* m) {
  int r = write_waiting(c, m);
  if (r >= 0) m->vno = m->ano = 0, c->kpending = 0, m->misc[0].pending = m->misc[1].pending = 0;
  return r;
}

}  // namespace

int fmt_avimux_close(ctx_format_t* ctx) {
  Module& md = mod();
  if (!md.inited) return -1;
  MwMutexLock lock(md.mutex);
  avimux_ctx_t* c = ctx ? static_cast<avimux_ctx_t*>(ctx->instance) : nullptr;
  if (c == nullptr || c->used == 0) return -1;
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  printk("==>closing avi..");
  const std::uint32_t t0 = now_ms();
  const bool idx_open = m->idx_ops != nullptr && m->idx_handle != nullptr && m->idx_handle->priv != nullptr;
  // Every return below goes through here. Clearing the instance also clears `used`, so a later
  // process or close call finds nothing open, and m->err is set for any failure.
  auto finish = [&](int r) {
    if (m->final_close && m->wbuf_raw) {
      mw_mpl_rel(MW_MPL_FW_HEAP, m->wbuf_raw);
      m->wbuf = m->wbuf_raw = nullptr;
      m->wbuf_size = 0;
    }
    // A failed close keeps a written snapshot for the recovery.
    if (idx_open && r < 0 && c->snap_written)
      m->idx_ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(m->idx_handle), 0);
    else if (idx_open)
      m->idx_ops->close(m->idx_handle);
    if (r < 0) m->err = 1;
    std::memset(c, 0, sizeof *c);
    ctx->instance = nullptr;
    return r;
  };
  // Both streams must have reached their end mark; a close before that fails without writing a
  // header.
  if (m->vdts != MAX_TIMESTAMP || m->adts != MAX_TIMESTAMP) return finish(-1);
  // If nothing was flushed, the memory still holds the complete index and entry_at reads it there,
  // so the store is not needed.
  if (c->idx_in_store) {
    if (flush_waiting(c, m) < 0) {
      printk("fmt_avimux_close(): Detect index write error");
      return finish(-1);
    }
  }
  if (md.cut_ms != 0 && m->final_close && has_video(m)) {
    const int cut = tail_cut(c, m, md.cut_ms);
    if (cut < 0) return finish(-1);
    // The sound and data kept end with the last kept picture: a chunk of
    // theirs behind it would leave the cut pictures between kept chunks,
    // where a reader walking the list finds them.
    if (cut > 0 && !trim_to_video(c, m)) {
      printk("fmt_avimux_close(): detect index read error.");
      return finish(-1);
    }
  }
  // Drops one sound frame, however small the excess, so that the last one does not outlast the
  // picture.
  if (has_audio(m) && has_video(m) && m->acfno * m->adelta > m->vcfno * m->vdelta && m->acfno > 0) {
    printk("==>audio duration > video duraion, acfno --");
    m->acfno -= 1;
  }
  if (!drop_empty_extension(c, m)) {
    printk("fmt_avimux_close(): detect index read error.");
    return finish(-1);
  }
  // Read before finish_file, which seeks within the file; until then the position is the end of
  // the last chunk written.
  const std::uint32_t end = file_pos(m);
  int r = finish_file(c, m, end, "fmt_avimux_close");
  if (r < 0) return finish(r);
  printk("AVI muxer takes %d ms to close the AVI file", static_cast<int>(now_ms() - t0));
  return finish(0);
}

// The snapshot always goes to offset 0 of the index store and replaces the one before it: first
// the movie fields, then the instance at a fixed distance. The buffer starts zeroed, so bytes that
// no field fills are written as 0.
int avi::write_snapshot(avimux_ctx_t* c, fmt_movie_t* m) {
  std::uint8_t snap[AVI_SNAP_MOVIE_BYTES + AVI_SNAP_INST_BYTES] = {};
  fmtsnap::SnapWriter s{snap};
  fmtsnap::movie_fields(s, m);
  fmt_avimux_snap_inst(c, snap + AVI_SNAP_MOVIE_BYTES);
  return m->idx_ops->write(m->idx_handle, 0, sizeof snap, snap);
}
