// The msmp4 brand of the ISO muxer: media in chunks of one GOP of video and
// the audio that belongs to it, chunk and run tables in the index store, the
// moov placed behind the header at close.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/silent.h"
#include "iso_priv.h"
#include "mw/amp.h"
#include "mw/fmt_conv.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "fatkit/prfile2.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "sys/rtc.h"

using namespace iso;

namespace {

// Tells close_chunks() which track the unit just handled belonged to, because a GOP end matters
// after video and a switch to video matters after audio.
enum Item : std::uint32_t { kNone = 0, kVideo = 1, kAudio = 2 };

// With first_gop_short the first GOP lacks M - 1 pictures, so GOP positions are counted from that
// many pictures earlier. With N = 15 and M = 3 the first GOP ends after 13 pictures, as (13 + 2) %
// 15 is 0.
std::uint32_t short_by(const fmt_movie_t* m) { return m->first_gop_short && m->M > 0 ? m->M - 1u : 0u; }

std::uint32_t R2048(std::uint64_t x) { return static_cast<std::uint32_t>(x & ~std::uint64_t{2047}); }

int idx_write(fmt_movie_t* m, std::uint32_t off, std::uint32_t size, const void* data) {
  return fmt_idxfile_write(off, size, data, m->idx_handle, m->idx_ops);
}

// Sets err and makes sure the caller sees a negative code: a code that is not negative, such as a
// short count, becomes -1.
int index_fail(fmt_movie_t* m, int r) {
  printk("fmt_msmp4mux_process(): Detect index write error.");
  m->err = 1;
  return r < 0 ? r : -1;
}
int write_fail(fmt_movie_t* m, int r) {
  printk("fmt_msmp4mux_process(): Detect write error.");
  m->err = 1;
  return r < 0 ? r : -1;
}

// Writes `bytes` of the staging buffer at a section's write position and
// advances it.
int flush_section(fmt_movie_t* m, std::uint32_t* wpos, std::uint32_t tail_off, std::uint32_t bytes) {
  if (bytes == 0) return 0;
  int r = idx_write(m, *wpos, bytes, tail(m, tail_off));
  // A failed write leaves the write position where it was, so it does not count entries that
  // missed the store.
  if (r < 0) return r;
  *wpos += bytes;
  return 0;
}

int sync(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  // Once set, close must flush the staged remainders too, since part of the tables now lies in the
  // store.
  c->idx_spilled = 1;
  int r = m->idx_ops->seek(m->idx_handle);
  return r < 0 ? r : 0;
}

// Full staging tables to the index store; 0 or the failing code.
int flush_full(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  // Runs before each unit, so the unit functions can append to the staging tables without testing
  // for room. Each count goes back to zero only after its write succeeded.
  const MsTail t = ms_tail(c);
  int r = 0;
  if (m->vno == c->block) {
    if ((r = flush_section(m, &c->sec_wpos[ISO_SEC_VSIZE], t.vsize, 4 * m->vno)) < 0) return r;
    m->vno = 0;
    // The video size table alone triggers a snapshot here, once every 128 pictures. idx_snapshot
    // is what lets a failed close keep the store for recovery.
    c->idx_spilled = c->idx_snapshot = 1;
    if ((r = write_snapshot(c, m)) < 0 || (r = sync(c, m)) < 0) return r;
  }
  // The last entry flushed here is still the open run. If the next picture has the same offset,
  // put_open_run() rewrites that entry in the store.
  if (c->ctts_pending == c->block) {
    if ((r = flush_section(m, &c->sec_wpos[ISO_SEC_CTTS], t.ctts, 8 * c->ctts_pending)) < 0) return r;
    c->ctts_pending = 0;
    if ((r = sync(c, m)) < 0) return r;
  }
  if (m->ano == c->block) {
    if ((r = flush_section(m, &c->sec_wpos[ISO_SEC_ASIZE], t.asize, 4 * m->ano)) < 0) return r;
    m->ano = 0;
    if ((r = sync(c, m)) < 0) return r;
  }
  // Every closed video chunk adds one offset and one stsc entry, so both tables share voff_pending
  // and must be flushed together.
  if (c->vchunks_per_block && c->voff_pending == c->vchunks_per_block) {
    if ((r = flush_section(m, &c->sec_wpos[ISO_SEC_VOFF], t.voff, 4 * c->voff_pending)) < 0 ||
        (r = flush_section(m, &c->vstsc_wpos, t.vstsc, 12 * c->voff_pending)) < 0)
      return r;
    c->voff_pending = 0;
    if ((r = sync(c, m)) < 0) return r;
  }
  if (c->achunks_per_block && c->aoff_pending == c->achunks_per_block) {
    if ((r = flush_section(m, &c->sec_wpos[ISO_SEC_AOFF], t.aoff, 4 * c->aoff_pending)) < 0) return r;
    c->aoff_pending = 0;
    if ((r = sync(c, m)) < 0) return r;
  }
  // Audio stsc entries have a count of their own, because a chunk adds one only when its frame
  // count differs from that of the chunk before.
  if (c->achunks_per_block && c->astsc_pending == c->achunks_per_block) {
    if ((r = flush_section(m, &c->astsc_wpos, t.astsc, 12 * c->astsc_pending)) < 0) return r;
    c->astsc_pending = 0;
    if ((r = sync(c, m)) < 0) return r;
  }
  return 0;
}

// This numbering also orders the saved positions at MS_CP_WPOS, the moved flags and the tails and
// bytes arrays in close. A change here must be made in all of them; close reads moved[4] as the
// composition-offset section.
std::uint32_t* wpos_of(ctx_fmt_isomux_t* c, int i) {
  switch (i) {
    case 0: return &c->sec_wpos[ISO_SEC_ASIZE];
    case 1: return &c->sec_wpos[ISO_SEC_AOFF];
    case 2: return &c->sec_wpos[ISO_SEC_VSIZE];
    case 3: return &c->sec_wpos[ISO_SEC_VOFF];
    case 4: return &c->sec_wpos[ISO_SEC_CTTS];
    case 5: return &c->astsc_wpos;
    default: return &c->vstsc_wpos;
  }
}

// Called at an IDR picture before anything of it is staged or written, so the saved counts
// describe a file that ends just in front of it. Pending counts and write positions are saved
// together, as only both tell where an entry lies.
void take_checkpoint(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  std::uint32_t* cp = c->ms_cp;
  cp[MS_CP_VCFNO] = m->vcfno, cp[MS_CP_ACFNO] = m->acfno, cp[MS_CP_CVCFNO] = c->cvcfno;
  cp[MS_CP_CACFNO] = c->cacfno, cp[MS_CP_ASTSC] = c->astsc_count, cp[MS_CP_KCFNO] = c->kcfno;
  cp[MS_CP_CTTS] = c->ctts_count, cp[MS_CP_VPEND] = m->vno, cp[MS_CP_APEND] = m->ano;
  cp[MS_CP_AOFFPEND] = c->aoff_pending, cp[MS_CP_ASTSCPEND] = c->astsc_pending;
  cp[MS_CP_VOFFPEND] = c->voff_pending, cp[MS_CP_CTTSPEND] = c->ctts_pending;
  cp[MS_CP_LASTACH] = c->last_achunk_frames, cp[MS_CP_RUNCOUNT] = c->ctts_run_count;
  // The offset is signed; its bit pattern is stored and roll_back() casts it back.
  cp[MS_CP_RUNOFF] = static_cast<std::uint32_t>(c->ctts_run_offset);
  for (int i = 0; i < 7; ++i) cp[MS_CP_WPOS + i] = *wpos_of(c, i);
}

// Back to the checkpoint; which sections' write positions moved back (their
// pending entries already lie in the store).
void roll_back(ctx_fmt_isomux_t* c, fmt_movie_t* m, bool moved[7]) {
  const std::uint32_t* cp = c->ms_cp;
  printk("acfno %d => %d, vcfno %d => %d, cacfno %d => %d, cvcfno %d => %d, kcfno %d => %d",
         static_cast<int>(m->acfno), static_cast<int>(cp[MS_CP_ACFNO]), static_cast<int>(m->vcfno),
         static_cast<int>(cp[MS_CP_VCFNO]), static_cast<int>(c->cacfno), static_cast<int>(cp[MS_CP_CACFNO]),
         static_cast<int>(c->cvcfno), static_cast<int>(cp[MS_CP_CVCFNO]), static_cast<int>(c->kcfno),
         static_cast<int>(cp[MS_CP_KCFNO]));
  m->vcfno = cp[MS_CP_VCFNO], m->acfno = cp[MS_CP_ACFNO], c->cvcfno = cp[MS_CP_CVCFNO];
  c->cacfno = cp[MS_CP_CACFNO], c->astsc_count = cp[MS_CP_ASTSC], c->kcfno = cp[MS_CP_KCFNO];
  c->ctts_count = cp[MS_CP_CTTS], m->vno = cp[MS_CP_VPEND], m->ano = cp[MS_CP_APEND];
  c->aoff_pending = cp[MS_CP_AOFFPEND], c->astsc_pending = cp[MS_CP_ASTSCPEND];
  c->voff_pending = cp[MS_CP_VOFFPEND], c->ctts_pending = cp[MS_CP_CTTSPEND];
  c->last_achunk_frames = cp[MS_CP_LASTACH], c->ctts_run_count = cp[MS_CP_RUNCOUNT];
  c->ctts_run_offset = static_cast<std::int32_t>(cp[MS_CP_RUNOFF]);
  // Chunks still open lie behind the checkpoint, so their frames are dropped and not closed into
  // the tables.
  c->vchunk_frames = c->achunk_frames = 0;
  for (int i = 0; i < 7; ++i) {
    std::uint32_t* w = wpos_of(c, i);
    // A position that differs means the section was flushed after the checkpoint, and staging has
    // been reused since. With 100 sizes pending at 4096, 28 more trigger a 512-byte flush and the
    // position becomes 4608; going back to 4096 with 100 pending finds them in the store at 4096
    // to 4495.
    moved[i] = *w != cp[MS_CP_WPOS + i];
    *w = cp[MS_CP_WPOS + i];
  }
}

// The open composition-offset run's entry, wherever it lies now.
int put_open_run(ctx_fmt_isomux_t* c, fmt_movie_t* m, bool in_store_at_wpos) {
  // No entry exists yet, so there is no run to update.
  if (c->ctts_count == 0) return 0;
  std::uint8_t e[8];
  be32(e, c->ctts_run_count);
  be32(e + 4, static_cast<std::uint32_t>(c->ctts_run_offset));
  const MsTail t = ms_tail(c);
  // Pending entries normally still lie in staging, where the open run is the last of them.
  if (c->ctts_pending > 0 && !in_store_at_wpos) {
    std::memcpy(tail(m, t.ctts + 8 * (c->ctts_pending - 1)), e, 8);
    return 0;
  }
  // Otherwise the entry is in the store. After a rollback past a flush the pending entries start
  // at the write position: at 8192 with 3 pending the run is at 8208. With none pending it is the
  // last one flushed, at 8184.
  const std::uint32_t at = c->ctts_pending > 0 ? c->sec_wpos[ISO_SEC_CTTS] + 8 * (c->ctts_pending - 1)
                                               : c->sec_wpos[ISO_SEC_CTTS] - 8;
  return idx_write(m, at, 8, e);
}

// The state of one process call. vmuxed and amuxed start at zero with each call, while everything
// that must last between calls is kept in c and m.
struct Call {
  ctx_fmt_isomux_t* c;
  fmt_movie_t* m;
  std::uint32_t budget, depth;
  std::uint32_t vmuxed = 0, amuxed = 0;
};

// Picks the track of the next unit. An ended track gives way to the other, and within a GOP video
// always goes on, which keeps a video chunk unbroken. At a GOP boundary audio runs until it has
// caught up. With N = 15, steps of 3003 and 1920 and audio starting at 0, video stands at 45045
// after the first GOP, so 24 audio frames follow, up to 46080.
bool video_next(const fmt_movie_t* m) {
  if (m->vdts == MAX_TIMESTAMP) return false;
  if (m->adts == MAX_TIMESTAMP) return true;
  const std::uint32_t N = m->N;
  const std::uint32_t g = (m->vcfno + short_by(m)) % N;
  return m->vdts <= m->adts || m->vdts + m->vdelta <= m->adts + m->adelta || g != 0;
}

// Muxes one picture, of one or two fields. It returns 0 when done or at the end of the stream, -1
// on a failed peek, -2 when data is still missing and -3 when the file is full. Descriptors are
// consumed only after their data is written, so after -2 the next call meets the same picture
// again.
int video_unit(Call& k) {
  ctx_fmt_isomux_t* c = k.c;
  fmt_movie_t* m = k.m;
  Desc d;
  std::uint32_t pos = 0;
  int r = peek_usable(m->vobj_id, k.vmuxed + 1, k.depth, static_cast<int>(m->enc_stream), &d, &pos);
  if (r < 0) return -1;
  if (r == 0 || d.size() == 0) return -2;
  if (d.size() == IAV_SIZE_EOS) {
    // The maximum time makes video_next() turn to audio, and audio_unit() then ends the audio as
    // well.
    m->vdts = MAX_TIMESTAMP;
    return 0;
  }
  const std::uint32_t type = d.type();
  const auto here = static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle));
  // Limits are tested at IDR pictures only, so a full file ends where the next one can start
  // decoding. The limit counts units of 1024 bytes: 1024 stops at the first IDR picture that would
  // start at 1 MiB or later.
  if (type == IAV_PIC_IDR) {
    const std::uint32_t limit = m->limit & 0x7fffffffu;
    if (m->vcfno >= m->max_vcfno || (limit != 0 && limit <= here / 1024)) {
      // Lifts the picture limit once it has been reported, so the count does not stop a later call
      // again.
      if (m->vcfno >= m->max_vcfno) m->max_vcfno = 0xffffffffu;
      // The top bit records that a limit was reached, which is why each reader of the limit masks
      // it off.
      m->limit |= 0x80000000u;
      return -3;
    }
    // eos_state is 0 until an end-of-stream unit closes an IDR period, then 1, and becomes 2 at
    // the next IDR picture. That picture still takes a checkpoint; later ones leave it alone, so a
    // rollback returns to that point.
    if (c->eos_state != 2) {
      take_checkpoint(c, m);
      m->end_pos = here;
      if (c->eos_state == 1) c->eos_state = 2;
    }
  }
  if (m->vcfno == 0) {
    auto ref = static_cast<std::uint64_t>(m->vpts_ref);
    std::uint64_t stamp = d.pts();
    // Joins the 30-bit stamp to the high bits of the reference and adds 2^30 when the stamp has
    // wrapped. A reference of 0x7ffffff0 and a stamp of 0x10 give 0x40000000 + 0x10 + 0x40000000 =
    // 0x80000010.
    m->first_pts = (ref & ~std::uint64_t{0x3fffffff}) + stamp + (stamp < (ref & 0x3fffffffu) ? 0x40000000u : 0u);
  }
  std::int64_t pts = fmt_mux_calc_pts(m, d.pts());
  m->last_vpts = static_cast<std::uint64_t>(pts);
  Picture first, second;
  // Both fields are laid out before the first byte goes to the sink, so a missing second field
  // ends the call with no half picture in the file.
  if ((r = lay_out(c, m, d, true, &first)) < 0) return r;
  Desc d2;
  const bool two = d.second_field();
  if (two) {
    std::uint32_t pos2 = 0;
    // The second field is sought behind the first one's position, with the depth raised by one to
    // make room for it.
    r = peek_usable(m->vobj_id, pos + 1, k.depth + 1, static_cast<int>(m->enc_stream), &d2, &pos2);
    if (r < 0) return -1;
    if (r == 0 || d2.size() == 0 || d2.size() == IAV_SIZE_EOS) {
      printk("no my video bottom field");
      return -2;
    }
    if ((r = lay_out(c, m, d2, false, &second)) < 0) return r;
  }
  // The composition offset: the open run grows, or a new one opens.
  const std::uint32_t comp = comp_offset(m, pts - m->pts_origin);
  const MsTail t = ms_tail(c);
  // Equal offsets in a row share one entry: 6006, 6006, 0 become (2, 6006) and (1, 0). The
  // comparison is signed because the offset may be negative.
  if (c->ctts_count > 0 && static_cast<std::int32_t>(comp) == c->ctts_run_offset) {
    c->ctts_run_count += 1;
    if (c->ctts_pending == 0) printk("Oops, dump mem then detect cts->count need ++... read and write again.");
    if ((r = put_open_run(c, m, false)) < 0) return index_fail(m, r);
  } else {
    be32(tail(m, t.ctts + 8 * c->ctts_pending), 1);
    be32(tail(m, t.ctts + 8 * c->ctts_pending + 4), comp);
    c->ctts_pending += 1;
    c->ctts_count += 1;
    c->ctts_run_count = 1;
    c->ctts_run_offset = static_cast<std::int32_t>(comp);
  }
  // The position was read before this picture is written, so it is the start of the chunk.
  if (c->vchunk_frames == 0) c->vchunk_off = here;
  // Samples are padded to 4 bytes by a filler-data unit.
  const std::uint32_t pad1 = filler_for(first.bytes), pad2 = two ? filler_for(second.bytes) : 0;
  // Both fields and their padding form one sample, so this sum must match the bytes the two
  // write_picture() calls put out, or the offsets of later samples in the chunk would be wrong.
  const std::uint32_t s = first.bytes + pad1 + (two ? second.bytes + pad2 : 0);
  if ((r = write_picture(m, first.f, first.nals, first.count, first.aud, pad1)) < 0) return write_fail(m, r);
  if (two && (r = write_picture(m, second.f, second.nals, second.count, second.aud, pad2)) < 0)
    return write_fail(m, r);
  d.consume();
  if (two) d2.consume();
  // An end-of-stream unit closing an IDR period freezes the checkpoint at
  // the next IDR picture.
  const std::uint32_t G = static_cast<std::uint32_t>(m->N) * m->idr_interval;
  const RingFrame& last = two ? second.f : first.f;
  if (G != 0 && m->vcfno % G == G - 1 && c->eos_state == 0 && last.size >= 5 && last.at(last.size - 5) == 0 &&
      last.at(last.size - 4) == 0 && last.at(last.size - 3) == 0 && last.at(last.size - 2) == 1 &&
      last.at(last.size - 1) == 0x0b)
    c->eos_state = 1;
  be32(tail(m, t.vsize + 4 * m->vno), s);
  if (m->vcfno == 0) m->idr_total = s;
  c->vchunk_frames += 1;
  m->vno += 1;
  m->vcfno += 1;
  m->mux_frames += 1;
  if (type == IAV_PIC_IDR) c->kcfno += 1;
  // The time is worked out from the count and not summed up, so the fraction cut off here does not
  // build up over a long recording.
  m->vdts = static_cast<std::uint64_t>(m->vcfno * m->vdelta);
  k.vmuxed += 1;
  return 0;
}

// Muxes one audio frame, from the ring or the silent frame. Its codes match those of video_unit(),
// without -3.
int audio_unit(Call& k) {
  ctx_fmt_isomux_t* c = k.c;
  fmt_movie_t* m = k.m;
  // Audio ends with the video, even if frames are still waiting in the ring.
  if (m->vdts == MAX_TIMESTAMP) {
    m->adts = MAX_TIMESTAMP;
    return 0;
  }
  const auto here = static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle));
  std::uint32_t size = 0;
  int r = 0;
  // Once silent mode is on, each unit writes the same prepared frame and the ring is left alone. A
  // short write counts as a failure, since the size table would no longer fit the file.
  if (c->silent_mode != 0) {
    size = c->silent_size;
    r = m->p_sink.ops->write(m->p_sink.handle, size, c->silent_ptr);
    if (r < 0 || static_cast<std::uint32_t>(r) != size) {
      printk("msmp4mux_process(): detect writing error, size %x, r %x", static_cast<unsigned>(size),
             static_cast<unsigned>(r));
      return write_fail(m, r);
    }
  } else {
    Desc d;
    r = peek_audio(m, &d);
    if (r < 0) return -1;
    if (r == 0 || d.size() == 0) return -2;
    if (d.size() == IAV_SIZE_EOS) {
      // If a silent frame was prepared, the audio track goes on with silence until the video ends.
      // Otherwise it ends here. No frame is written by this unit in either case.
      if (c->silent_on)
        c->silent_mode = ~std::uint64_t{0};
      else
        m->adts = MAX_TIMESTAMP;
      return 0;
    }
    RingFrame f;
    if (!make_frame(d.start(), d.size(), m->abits_base, m->abits_limit, &f)) {
      printk("fmt_msmp4mux_process(): frame outside the audio ring");
      return -1;
    }
    size = d.size();
    r = fmt_write_stream(m->p_sink.ops, m->p_sink.handle, size, d.start(), m->abits_base, m->abits_limit);
    if (r < 0) return write_fail(m, r);
    d.consume();
    // aread counts frames taken from the ring; acfno below counts silent ones too, so the two
    // drift apart in silent mode.
    m->aread += 1;
    k.amuxed += 1;
  }
  if (c->achunk_frames == 0) c->achunk_off = here;
  be32(tail(m, ms_tail(c).asize + 4 * m->ano), size);
  c->achunk_frames += 1;
  m->ano += 1;
  m->acfno += 1;
  if (m->sample_rate != 0)
    m->adts = static_cast<std::uint64_t>(m->acfno * m->adelta) + m->apts_start;
  return 0;
}

// Closes the chunks the last item ended: a video chunk at its GOP's end or
// the video's end, so that the computed stsc always describes the file;
// an audio chunk before the next video or at the audio's end.
void close_chunks(ctx_fmt_isomux_t* c, fmt_movie_t* m, Item last) {
  const MsTail t = ms_tail(c);
  // Asked after the counters have moved on, so this is the same choice the process loop makes for
  // the next unit.
  const bool next_video = video_next(m);
  const bool gop_end = (m->vcfno + short_by(m)) % m->N == 0;
  if (c->vchunk_frames != 0 && (m->vdts == MAX_TIMESTAMP || (last == kVideo && gop_end))) {
    // Chunk offsets are staged little-endian, while sizes, runs and stsc entries are big-endian.
    // Code that reads the tables back must keep them apart.
    le32(tail(m, t.voff + 4 * c->voff_pending), c->vchunk_off);
    std::uint8_t* e = tail(m, t.vstsc + 12 * c->voff_pending);
    // An stsc entry holds the first chunk, counted from 1, the samples in each chunk and the
    // sample description, which is 1 here.
    be32(e, c->cvcfno + 1), be32(e + 4, c->vchunk_frames), be32(e + 8, 1);
    c->voff_pending += 1;
    c->cvcfno += 1;
    c->vchunk_frames = 0;
  }
  if (c->achunk_frames != 0 && (m->adts == MAX_TIMESTAMP || (last == kAudio && next_video))) {
    le32(tail(m, t.aoff + 4 * c->aoff_pending), c->achunk_off);
    c->aoff_pending += 1;
    // Chunks of 24, 23 and 23 frames give just the entries (1, 24, 1) and (2, 23, 1).
    // last_achunk_frames starts at 0 and a closing chunk is never empty, so the first chunk always
    // gets an entry.
    if (c->achunk_frames != c->last_achunk_frames) {
      std::uint8_t* e = tail(m, t.astsc + 12 * c->astsc_pending);
      be32(e, c->cacfno + 1), be32(e + 4, c->achunk_frames), be32(e + 8, 1);
      c->astsc_pending += 1;
      c->astsc_count += 1;
      c->last_achunk_frames = c->achunk_frames;
    }
    c->cacfno += 1;
    c->achunk_frames = 0;
  }
}

// Returns null for a context with no claimed slot. The module has to be initialised before its
// mutex is taken.
ctx_fmt_isomux_t* instance_of(ctx_format_t* ctx) {
  if (ctx == nullptr || !mod().inited) return nullptr;
  MwMutexLock lock(mod().mutex);
  auto* c = static_cast<ctx_fmt_isomux_t*>(ctx->instance);
  return c != nullptr && c->used ? c : nullptr;
}

void silent_release(ctx_fmt_isomux_t* c) {
  if (c->silent_on) audio_silent_bs_free();
  c->silent_on = 0;
  c->silent_ptr = nullptr;
}

}  // namespace

int fmt_msmp4mux_open(ctx_format_t* ctx) {
  Module& md = mod();
  printk("fmt_msmp4mux_open() ...");
  if (ctx == nullptr || ctx->record == nullptr || !md.inited) return -1;
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  ctx_fmt_isomux_t* c = nullptr;
  {
    // The lock covers finding and claiming a slot, so two opens cannot take the same one. The slot
    // is cleared before it is marked used.
    MwMutexLock lock(md.mutex);
    for (std::uint16_t i = 0; i < md.max_inst && c == nullptr; ++i)
      if (md.inst[i].used == 0) {
        c = &md.inst[i];
        std::memset(c, 0, sizeof *c);
        c->used = 1;
        c->index = i;
      }
    if (c == nullptr) {
      printk("VLTA msmp4mux has too many instances");
      return -1;
    }
  }
  const std::uint32_t t0 = now_ms();
  // From here on a failure leaves the slot claimed and ctx->instance set; fmt_msmp4mux_close()
  // clears both.
  ctx->instance = c;
  c->brand = ISO_BRAND_MSMP4;
  c->cut_to_gop = md.cut_to_gop;
  c->inst_cut = md.cut_ms;
  c->adapter360 = md.msmp4[0];
  c->adapter360_value = md.msmp4[1];
  // A GOP of no pictures, no frame rate or no staging buffer makes no file.
  if (m->N == 0 || m->rate == 0 || m->scale == 0 || m->idx_mem == nullptr || m->idx_ops == nullptr ||
      m->idx_handle == nullptr) {
    printk("fmt_msmp4mux_open(): movie record without GOP length, frame rate or index");
    return -1;
  }
  // Both steps are in 90 kHz ticks. 30000/1001 pictures a second give 3003, and 1024 samples at
  // 48000 Hz give 92160000 / 48000 = 1920.
  m->vdelta = m->scale * 1.0 * 90000 / m->rate;
  m->adelta = m->sample_rate ? 92160000.0 / m->sample_rate : 1.0;
  c->block = 128;
  c->vchunks_per_block = 128u / m->N;
  // P is the number of audio frames in one GOP: 15 x 3003 / 1920 = 23.46, which makes 5 audio
  // chunks to a block.
  const double P = m->N * 1.0 * m->vdelta / m->adelta;
  c->achunks_per_block = static_cast<std::uint32_t>(128.0 / P);
  // N = 15 needs (8 + 128 + 5) * 4 = 564 bytes and passes. N = 1 would need (128 + 128 + 81) * 4 =
  // 1348 and is refused, and so is N above 128, where not one chunk fits a block.
  if ((c->vchunks_per_block + 128 + c->achunks_per_block) * 4 > 1152 || c->vchunks_per_block == 0) {
    printk("VLTA msmp4mux does not have enough index buffer");
    return -1;
  }
  std::memset(m->idx_mem, 0, kTailBytes);
  fmt_mux_reset_counters(m);
  sys_tm tm{};
  sys_get_time(&tm);
  std::snprintf(m->date_str, sizeof m->date_str, "%.4u-%.2u-%.2u", static_cast<unsigned>(tm.year) % 10000u,
                static_cast<unsigned>(tm.mon + 1) % 100u, static_cast<unsigned>(tm.mday) % 100u);
  // MP4 times count from the start of 1904, which lies 2082844800 seconds before 1970.
  c->ctime = c->mtime = rtc_time_to_sec(&tm) + 2082844800u;
  // Index bytes a second.
  const std::uint32_t fps = (m->rate + m->scale / 2) / m->scale;
  const std::uint32_t afps = m->sample_rate ? (m->sample_rate + 512) >> 10 : 0;
  // Chunks a second rounded up: at 25 frames and N = 15 a second holds 1.67
  // chunks, and a truncated count would let the chunk sections overrun.
  const std::uint32_t vchunks_ps = (fps + m->N - 1) / m->N;
  const auto achunks_ps = static_cast<std::uint32_t>(std::ceil(afps * 1.0 / P));
  // Counted in 4-byte words: one size per audio frame, an offset and a 12-byte stsc entry per
  // chunk, and a size and an 8-byte run per picture. With 47 audio frames, 3 audio chunks, 30
  // pictures and 2 video chunks that is (47 + 12 + 90 + 8) * 4 = 628 bytes a second.
  const std::uint32_t R = (afps + 4 * achunks_ps + 3 * fps + 4 * vchunks_ps) * 4;
  std::uint32_t F = 0;
  const int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  if (slot >= 0) {
    const int kb = AMP_system_cmd(0xb0000075u, 'A' + slot, 0);
    F = kb > 0 ? static_cast<std::uint32_t>(kb) : 0;
  }
  if (F == 0) printk("No card?");
  const std::uint32_t limit = m->limit & 0x7fffffffu;
  if (limit != 0 && limit < F) F = limit;
  // Below 8 kbit/s the rate counts as 8 kbit/s.
  const std::uint32_t kbps = (m->min_brate >> 13) ? (m->min_brate >> 13) : 1u;
  // The lowest bit rate gives the longest recording the space can hold, and the index must last
  // that long. An eighth is added on top, in 64 bits because the product can pass 32.
  const std::uint64_t secs = F / kbps;
  const std::uint64_t want64 = (secs + secs / 8) * R + 14336;
  const std::uint32_t want = want64 > 0x7fffffffu ? 0x7fffffffu : static_cast<std::uint32_t>(want64);
  const int g = m->idx_ops->open(m->idx_handle, m->idx_name, static_cast<std::int32_t>(want));
  // The store may grant less than was asked for. This test also catches negative codes and keeps
  // the subtraction below from wrapping.
  if (g <= 14336) {
    printk("MSMP4MUX: Index buffer too small: %d", g);
    m->idx_ops->close(m->idx_handle);
    return -1;
  }
  const std::uint32_t s = (static_cast<std::uint32_t>(g) - 14336) / R;
  if (s < 5) {
    printk("MSMP4MUX: Duration too small: %d", static_cast<int>(s));
    m->idx_ops->close(m->idx_handle);
    return -1;
  }
  // Five seconds of index are held back. With 628 bytes a second and room for 3600 seconds, the
  // limit is 3595 x 30000 / 1001 = 107742 pictures.
  m->max_vcfno = static_cast<std::uint32_t>(static_cast<double>(s - 5) * m->rate / m->scale);
  if (m->max_vcfno == 0) {
    printk("MSMP4MUX: max_vcfno=%d", static_cast<int>(m->max_vcfno));
    m->idx_ops->close(m->idx_handle);
    return -1;
  }
  if (m->p_sink.ops->open(m->p_sink.handle, m->name, u"w") < 0) {
    char narrow[64];
    mw_wcs_to_str(m->name, narrow);
    printk("fmt_msmp4mux_open() cannot open file %s", narrow);
    m->idx_ops->close(m->idx_handle);
    return -1;
  }
  printk("fmt_msmp4mux_open(): sizeof p_movie %d, sizeof ctx_fmt_isomux_t %d", static_cast<int>(sizeof(fmt_movie_t)),
         static_cast<int>(sizeof(ctx_fmt_isomux_t)));
  // Sections, each on a 2048-byte boundary with a spare block.
  const std::uint64_t S = s;
  // Adding 2048 before rounding down puts the next base past the end of the section. From 4096
  // with 5000 bytes the section ends at 9096 and the next starts at 10240.
  auto next = [](std::uint32_t base, std::uint64_t size) { return R2048(base + size + 2048); };
  c->sec_base[ISO_SEC_ASIZE] = 4096;
  c->sec_base[ISO_SEC_AOFF] = R2048(S * afps * 4 + 6144);
  c->sec_base[ISO_SEC_VSIZE] = next(c->sec_base[ISO_SEC_AOFF], S * achunks_ps * 4);
  c->sec_base[ISO_SEC_VOFF] = next(c->sec_base[ISO_SEC_VSIZE], S * fps * 4);
  c->sec_base[ISO_SEC_CTTS] = next(c->sec_base[ISO_SEC_VOFF], S * vchunks_ps * 4);
  c->astsc_base = next(c->sec_base[ISO_SEC_CTTS], S * fps * 8);
  c->vstsc_base = next(c->astsc_base, S * achunks_ps * 12);
  c->idx_end = static_cast<std::uint32_t>(c->vstsc_base + S * vchunks_ps * 12);
  c->sec_base[ISO_SEC_SYNC] = c->sec_base[ISO_SEC_CTTS];  // no sync section
  std::memcpy(c->sec_wpos, c->sec_base, sizeof c->sec_wpos);
  c->astsc_wpos = c->astsc_base;
  c->vstsc_wpos = c->vstsc_base;
  const std::uint32_t isize = want < c->idx_end ? want : c->idx_end;
  // In units of 1024 bytes: five seconds of media at the highest rate plus the size of the index.
  m->reserve = (m->max_brate >> 13) * 5 + (isize >> 10);
  m->msmp4_layout = 1;
  m->file_type = ISO_BRAND_MSMP4;
  m->timescale = m->scale == 6006 ? 30000 : 60000;
  // The store names the file before any of it reaches the card: a power cut
  // before the first full table block then finds it at the next start,
  // which removes it as too short to repair instead of leaving a file no
  // player reads. The snapshot counts no entry yet.
  if (write_snapshot(c, m) < 0 || m->idx_ops->seek(m->idx_handle) < 0) {
    printk("fmt_msmp4mux_open(): cannot write the index snapshot");
    m->idx_ops->close(m->idx_handle);
    return -1;
  }
  printk("MSMP4 muxer takes %d ms to open the index file (size=%d duration=%d) %d %d", static_cast<int>(now_ms() - t0),
         static_cast<int>(isize), static_cast<int>(s), static_cast<int>(F), static_cast<int>(m->scale));
  // The batch buffer is taken for the first file of a split recording and released by close only
  // when final_close is set, so the files in between share it.
  if (m->split_no == 1) {
    const std::uint32_t avail = mw_mpl_chk(MW_MPL_FW_HEAP);
    // Keeps 32 bytes of the heap's free space aside and otherwise takes whole 2048-byte blocks:
    // 100000 bytes free give 98304.
    const std::uint32_t size = avail >= 262176 ? 262144 : ((avail > 32 ? avail - 32 : 0) & ~2047u);
    if (size == 0 || mw_mpl_get(MW_MPL_FW_HEAP, &m->wbuf, &m->wbuf_raw, size) < 0) {
      printk("fmt_msmp4mux_open(): cannot get the batch write buffer");
      m->wbuf = m->wbuf_raw = nullptr;
      m->wbuf_size = 0;
      return -1;
    }
    m->wbuf_size = size;
  }
  if (m->first_gop_short == 0 && m->gop_type == 0)
    m->pts_origin = -static_cast<std::int64_t>(static_cast<double>(m->M - 1) * m->vdelta);
  c->header_end = fmt_msmp4mux_header_end(static_cast<std::uint32_t>(fmt_isomux_cluster_size()), m->audio_fmt != 0);
  int r = fmt_msmp4mux_put_header(c, m, &m->p_sink);
  if (r < 0) {
    printk("fmt_msmp4mux_open(): Detect write error.");
    m->err = 1;
    return r;
  }
  // Prepares a silent frame that can stand in when the audio stream ends before the video. A
  // failure here is not fatal: silent_on stays 0 and the audio track then simply ends early.
  if (m->audio_fmt != 0) {
    const UB ch = m->channels == 2 ? 1 : m->channels == 6 ? 2 : 0xff;
    if (ch == 0xff) {
      printk("msmp4mux_open(): audio cannot generate channel %d silent bs.", static_cast<int>(m->channels));
    } else {
      const bool taken = audio_silent_bs_alloc() == 0;
      audio_silent_req_t req{nullptr, 0x20, ch, m->sample_rate};
      const int size = taken ? audio_silent_bs_load(&req) : -1;
      if (size > 0) {
        printk("msmp4mux_open(): get audio silent bs success. Type 0x%x, freq %d, channel %d, addr 0x%x, size 0x%x",
               0x20, static_cast<int>(m->sample_rate), ch,
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(req.frame)), static_cast<unsigned>(size));
        c->silent_on = 1;
        c->silent_ptr = req.frame;
        c->silent_size = static_cast<std::uint32_t>(size);
      } else {
        printk("msmp4mux_open(): get audio silent bs fail. Type 0x%x, freq %d, channel %d", 0x20,
               static_cast<int>(m->sample_rate), ch);
        // The allocation is given back at once, because silent_release() frees it only when
        // silent_on is set.
        if (taken) audio_silent_bs_free();
      }
    }
  }
  return 0;
}

// Muxes units until the budget is spent, a unit cannot go on or both tracks have ended. It returns
// the number of pictures muxed, -6 at the end of both streams, or the code of the unit that
// stopped.
int fmt_msmp4mux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT n_arg, VP_INT) {
  ctx_fmt_isomux_t* c = instance_of(ctx);
  if (c == nullptr) {
    printk("fmt_msmp4mux_process(): no open instance");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  if (mode != FMT_OP_FORWARD) {
    printk("fmt_msmp4mux_process(): mode != FMT_OP_FORWARD");
    return -1;
  }
  if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) return -6;
  const auto n = static_cast<std::uint32_t>(n_arg);
  // For n = 10 the budget is 15 and the depth 16, and the loop returns once 16 pictures are muxed.
  // With n = 0 there is no budget, and only an end or a negative code stops the loop.
  Call k{c, m, n ? 3 * n / 2 : 0, n ? 3 * n / 2 + 1 : 0xffffu};
  const std::uint32_t v0 = m->vcfno;
  for (;;) {
    int r = flush_full(c, m);
    if (r < 0) return index_fail(m, r);
    const Item item = video_next(m) ? kVideo : kAudio;
    r = item == kVideo ? video_unit(k) : audio_unit(k);
    // Pictures muxed earlier in this call stay counted in vcfno, and open chunks are carried on by
    // the next call.
    if (r < 0) return r;
    close_chunks(c, m, item);
    c->last_item = item;
    if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) return -6;
    if (k.budget != 0 && k.vmuxed > k.budget) return static_cast<int>(m->vcfno - v0);
  }
}

int fmt_msmp4mux_close(ctx_format_t* ctx) {
  Module& md = mod();
  printk("closing msmp4..");
  if (!md.inited || ctx == nullptr) {
    printk("fmt_msmp4mux_close ctx is NULL");
    return -1;
  }
  MwMutexLock lock(md.mutex);
  auto* c = static_cast<ctx_fmt_isomux_t*>(ctx->instance);
  if (c == nullptr || c->used == 0) {
    printk("fmt_msmp4mux_close ctx is NULL");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  const std::uint32_t t0 = now_ms();
  const bool idx_open = m->idx_ops != nullptr && m->idx_handle != nullptr && m->idx_handle->priv != nullptr;
  bool idx_done = false;
  // Every return after this point goes through here, so the index, the silent frame and the slot
  // are released once. The slot is cleared last, because the steps before it still read its
  // fields.
  auto finish = [&](int r) {
    if (m->final_close) release_wbuf(m);
    // A failed close keeps a snapshot's index for recovery.
    if (idx_open && !idx_done) {
      if (r < 0 && c->idx_snapshot)
        m->idx_ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(m->idx_handle), 0);
      else
        m->idx_ops->close(m->idx_handle);
    }
    c->moov_size = 0;
    silent_release(c);
    std::memset(c, 0, sizeof *c);
    ctx->instance = nullptr;
    return r;
  };
  auto write_error = [&](const char* msg, int r) {
    printk("%s", msg);
    m->err = 1;
    return finish(r < 0 ? r : -1);
  };
  if (!streams_ended(m, "MSMP4MUX")) return finish(-1);
  bool moved[7] = {};
  // Taken before the rollback moves end_pos, so that the media left behind can be measured later.
  const auto length = static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle));
  // A final close ends at the last IDR period seen whole; without any IDR
  // picture there is nothing to go back to.
  if (m->final_close && c->ms_cp[MS_CP_KCFNO] + c->kcfno > 0) {
    roll_back(c, m, moved);
    // The run may have grown after the checkpoint, so its entry still holds the larger count and
    // must be written again with the restored one.
    if (put_open_run(c, m, moved[4]) < 0) return write_error("fmt_msmp4mux_close(): Detect index write error", -1);
  } else {
    m->end_pos = length;
  }
  // If nothing was spilled, every entry is still in staging and no flush is needed.
  if (c->idx_spilled) {
    const MsTail t = ms_tail(c);
    const std::uint32_t tails[7] = {t.asize, t.aoff, t.vsize, t.voff, t.ctts, t.astsc, t.vstsc};
    const std::uint32_t bytes[7] = {4 * m->ano,         4 * c->aoff_pending,  4 * m->vno,          4 * c->voff_pending,
                                    8 * c->ctts_pending, 12 * c->astsc_pending, 12 * c->voff_pending};
    for (int i = 0; i < 7; ++i) {
      // Pending entries of a moved section already lie in the store, and staging now holds later
      // ones that would overwrite them.
      if (moved[i]) continue;
      if (flush_section(m, wpos_of(c, i), tails[i], bytes[i]) < 0)
        return write_error("fmt_msmp4mux_close(): Detect index write error", -1);
    }
  }
  drop_param_padding(c);
  ff_stat_t st{};
  if (ff_stat(m->name, &st) != 0) {
    printk("MSMP4MUX: File didn't exist. Card removed.");
    return finish(-1);
  }
  printk("Before insert, p_movie->end_pos=%u", static_cast<unsigned>(m->end_pos));
  const std::uint32_t type = m->p_sink.handle ? m->p_sink.handle->type : 0;
  if (type == MW_STREAM_TAG_FIO || type == MW_STREAM_TAG_AIO) {
    const int csr = fmt_isomux_cluster_size();
    if (csr <= 0) return write_error("fmt_msmp4mux_close(): cannot get the cluster size", -1);
    const auto cs = static_cast<std::uint32_t>(csr);
    const std::uint32_t H = c->header_end;
    fmt_stream_ref_t* s = &m->p_sink;
    // What the rollback left behind the kept media becomes a free box.
    if (m->end_pos < length) {
      const std::uint32_t gap = length - m->end_pos;
      int r = s->ops->seek(s->handle, m->end_pos, 0);
      if (r == 0) r = put_free_header(s, gap);
      if (r != 0) return write_error("fmt_msmp4mux_close(): Detect write error", r);
    }
    // The clusters are inserted through the file's name, so the sink is closed around that step
    // and opened again afterwards.
    if (close_sink(m, "fmt_msmp4mux_close") < 0) return finish(-1);
    const std::uint32_t est = fmt_msmp4mux_calc_moov_size(c, m);
    // Rounds up to whole clusters and leaves at least 9 bytes for the free box. With 32768-byte
    // clusters an estimate of 100000 becomes 131072.
    c->moov_size = (est + 9 + cs - 1) / cs * cs;
    if (!insert_clusters(m->name, H / cs, c->moov_size / cs) || reopen_sink(m, "fmt_msmp4mux_close") < 0)
      return finish(-1);
    // The moov starts 4 bytes before header_end, so that moov and free box together end 4 bytes
    // before the moved media, where the mdat size field belongs. With H = 32768 and 131072
    // inserted, the moov is at 32764 and the mdat at 163836.
    if (s->ops->seek(s->handle, H - 4, 0) != 0) {
      printk("fmt_msmp4mux_close(): p_sink->seek() fail.");
      return finish(-1);
    }
    // The insertion pushed the media back, so its end moves by the same amount before the mdat
    // size is worked out from it.
    m->end_pos += c->moov_size;
    c->csist_sz = c->moov_size;
    int r = fmt_msmp4mux_put_moov(c, m, s, est);
    if (r >= 0) r = put_free_and_mdat(s, c->moov_size - est, m->end_pos - (H + c->moov_size - 4));
    if (r < 0) return write_error("fmt_msmp4mux_close(): Detect write error", r);
  }
  if (idx_open) {
    m->idx_ops->close(m->idx_handle);
    // Keeps finish() from closing the index a second time.
    idx_done = true;
  }
  printk("MSMP4 muxer takes %d ms to close the MSMP4 file", static_cast<int>(now_ms() - t0));
  return finish(0);
}

namespace {

// Answers the registry's queries. The extension probe gives 0 for a match and -1 otherwise, and an
// unknown command is logged and refused.
int msmp4_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    case MW_FMT_PROBE_EXTENSION: {
      const auto* name = reinterpret_cast<const char16_t*>(arg);
      const char16_t* const exts[] = {u"MP4", nullptr};
      return fmt_probe_ext(name, exts) == 0 ? 0 : -1;
    }
    case MW_FMT_QUERY_TMP_FILE: return 0;
    case MW_FMT_QUERY_COR_FILE: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUXER;
    case MW_FMT_GET_MIN_SPACE:
      return static_cast<int>(fmt_iso_estimate_moov_size(reinterpret_cast<const fmt_space_req_t*>(arg)));
    default:
      printk("MSMP4MUX fmt_msmp4mux_func() no such command 0x%x", static_cast<unsigned>(sub));
      return -1;
  }
}

int msmp4_init() { return fmt_isomux_init(ISO_BRAND_MSMP4); }

}  // namespace

const mw_format_ops fmt_msmp4mux = {msmp4_init,         fmt_isomux_set,       fmt_isomux_get, fmt_msmp4mux_open,
                                    fmt_msmp4mux_close, fmt_msmp4mux_process, msmp4_func};
