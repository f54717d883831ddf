// Recovery of a recording a power loss cut off: the sample tables the muxer
// had flushed to its index store are cut back to the last whole anchor group
// whose media lies whole on the card, and the header the close would have written
// goes into the room in front of the media data.
#include <array>
#include <cstring>

#include "iso_priv.h"
#include "mw/amp.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "fatkit/prfile2.h"
#include "storage/ff.h"
#include "sys/printk.h"

using namespace iso;

namespace iso {

// Pointers are cleared after their release, so calling this again frees nothing twice. The two
// heap blocks and the firmware heap block go back to the pools they were taken from.
void Buffers::release() {
  if (block) mw_mpl_rel(MW_MPL_HEAP, block);
  if (tail_mem) mw_mpl_rel(MW_MPL_HEAP, tail_mem);
  if (wbuf_raw) mw_mpl_rel(MW_MPL_FW_HEAP, wbuf_raw);
  block = tail_mem = wbuf_raw = nullptr;
}

// Bit 0 of align_flags keeps the padding in the lengths. Otherwise each pad is taken off once, 28
// bytes with a pad of 3 becoming 25, and the zeroed pads make a second call subtract nothing.
void drop_param_padding(ctx_fmt_isomux_t* c) {
  if (c->align_flags & 0x01) return;
  c->sps_len -= static_cast<std::uint32_t>(c->sps_pad);
  c->pps_len -= static_cast<std::uint32_t>(c->pps_pad);
  c->sps_pad = c->pps_pad = 0;
}

int Recovery::begin() {
  const int csr = fmt_isomux_cluster_size();
  if (csr <= 0) {
    printk("%s(): cannot get the cluster size", who);
    return -1;
  }
  cs = static_cast<std::uint32_t>(csr);
  const int r = mw_mpl_get(MW_MPL_HEAP, &buf.block, MW_MPL_NO_RAW, kBlock);
  if (r != 0 || buf.block == nullptr) {
    printk("%s(): Cannot get HEAP", who);
    // A null block with a zero result still has to read as a failure, since the caller tests only
    // the return value.
    return r != 0 ? r : -1;
  }
  char narrow[64];
  mw_wcs_to_str(m->name, narrow);
  printk("%s: Width=%d Height=%d", narrow, static_cast<int>(m->width), static_cast<int>(m->height));
  return 0;
}

int Recovery::open_file() {
  const int r = s->ops->open(s->handle, m->name, u"r+");
  if (r < 0) {
    printk("%s(): r_sink->open() return %d", who, r);
    return r;
  }
  stream_open = true;
  return 0;
}

// The movie's idx_mem and wbuf pointers alias memory owned by buf, so they are cleared together
// with it and cannot be used after the release.
void Recovery::release() {
  buf.release();
  m->idx_mem = m->idx_mem_raw = nullptr;
  m->wbuf = m->wbuf_raw = nullptr;
  m->wbuf_size = 0;
}

// Closes the stream only while stream_open says it is open, so each step that opens or closes the
// file has to keep that flag true to the facts. The code is passed back unchanged.
int Recovery::fail(int code) {
  if (stream_open) s->ops->close(s->handle);
  stream_open = false;
  release();
  printk("%s(): Detect write error.", who);
  m->err = 1;
  return code;
}

// Serves 4-byte entries from one cached block of the index store. The mask needs kBlock to be a
// power of two, and an entry must not straddle two blocks, because only the block holding its
// first byte is read.
bool EntryReader::word(std::uint32_t pos, std::uint32_t* out) {
  std::uint32_t at = pos & ~(kBlock - 1);
  if (at != at_) {
    int r = m_->idx_ops->read(m_->idx_handle, at, kBlock, block_);
    if (r < 0) {
      printk("fmt_isomux_recover(): idx_func->read() return %d", r);
      err_ = r;
      // No block start equals this value, so after a failed read the next call reads the store
      // again instead of using a half-filled block.
      at_ = 0xffffffffu;
      return false;
    }
    at_ = at;
  }
  *out = rle32(block_ + (pos - at));
  return true;
}

int file_size(const char16_t* name) { return AMP_system_cmd(0xb0000087u, reinterpret_cast<VP_INT>(name), 0); }

// len counts the 8 header bytes too. A smaller value would wrap the subtraction below, so callers
// compare the gap with kSmallestFree first.
int put_free(const fmt_stream_ref_t* s, std::uint32_t len) {
  Out o(s);
  o.box(len, fourcc("free"));
  o.zeros(len - 8);
  return o.flush();
}

// Writes only the box header and leaves the old bytes of the gap as its body. A gap of 5 bytes
// cannot hold a header, so the box then claims kSmallestFree and runs past the old file end.
int put_free_header(const fmt_stream_ref_t* s, std::uint32_t g) {
  Out o(s);
  o.box(g < kSmallestFree ? kSmallestFree : g, fourcc("free"));
  if (g < kSmallestFree) o.u8(0);
  return o.flush();
}

// On failure, what was already taken stays in buf, and the caller's failure path gives it back.
int take_work_buffers(Buffers& buf, fmt_movie_t* m, const char* who) {
  int r = mw_mpl_get(MW_MPL_HEAP, &buf.tail_mem, MW_MPL_NO_RAW, kTailBytes);
  if (r != 0 || buf.tail_mem == nullptr) {
    printk("%s(): Cannot get HEAP", who);
    return r != 0 ? r : -1;
  }
  void* wbuf = nullptr;
  r = mw_mpl_get(MW_MPL_FW_HEAP, &wbuf, &buf.wbuf_raw, 262144);
  if (r != 0 || wbuf == nullptr) {
    // Cleared so that Buffers::release() does not hand back a block that was not obtained.
    buf.wbuf_raw = nullptr;
    printk("%s(): Cannot get IAV", who);
    return r != 0 ? r : -1;
  }
  std::memset(buf.tail_mem, 0, kTailBytes);
  // Both names point at the same memory because this block has no separate raw pointer. For wbuf
  // the two differ in role: wbuf is used, wbuf_raw is what gets released.
  m->idx_mem = m->idx_mem_raw = buf.tail_mem;
  m->wbuf = wbuf;
  m->wbuf_raw = buf.wbuf_raw;
  m->wbuf_size = 262144;
  return 0;
}

int put_room_and_mdat(const fmt_stream_ref_t* s, const fmt_movie_t* m, std::uint32_t field, const char* who,
                      const char* seek_msg) {
  int r = 0;
  // The stream must still stand right behind the movie header just written, as the free box starts
  // at this position and ends exactly at field.
  const auto p = static_cast<std::uint32_t>(s->ops->getpos(s->handle));
  if (p + kSmallestFree > field || (r = put_free(s, field - p)) < 0) {
    printk("%s(): put_padding() fail.", who);
    return r < 0 ? r : -1;
  }
  if (s->ops->seek(s->handle, field, 0) != 0) {
    printk("%s(): %s", who, seek_msg);
    return -1;
  }
  Out o(s);
  // Only the size is written, since the mdat type already lies in the next 4 bytes, at the cluster
  // boundary. The size counts from its own field: with field at 32764 and end_pos at 1000000 it is
  // 967236.
  o.u32(m->end_pos - field);
  if ((r = o.flush()) < 0) printk("%s(): put_be32() fail.", who);
  return r;
}

int drop_tail(const fmt_stream_ref_t* s, fmt_movie_t* m, std::uint32_t cs, const char* who, const char* cdelete_msg,
              bool fill, bool* stream_open) {
  // The cluster deletion below works on the file by name, so the stream is closed and waited for
  // first. The index store is closed here too, as the header has been written by now.
  s->ops->close(s->handle);
  *stream_open = false;
  s->ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name));
  const int s1 = file_size(m->name);
  m->idx_ops->close(m->idx_handle);
  // Both ends are rounded up to whole clusters, so the cluster holding the last media byte stays.
  // With clusters of 32768, end_pos 100000 gives E = 131072 and a file of 300000 gives F = 327680:
  // 6 clusters go, starting at cluster 4.
  const std::uint32_t E = (m->end_pos + cs - 1) / cs * cs;
  const std::uint32_t F = (static_cast<std::uint32_t>(s1 > 0 ? s1 : 0) + cs - 1) / cs * cs;
  if (F > E) {
    const int got = ff_cdelete(m->name, E / cs, (F - E) / cs);
    // Removing fewer clusters than asked for counts as failure too.
    if (got < 0 || static_cast<std::uint32_t>(got) != (F - E) / cs) {
      printk("%s(): %s %d", who, cdelete_msg, pf_errnum());
      return -1;
    }
  }
  // The size is read again because the deletion may have changed it. If the file now ends exactly
  // at end_pos, there is no gap to cover.
  const int s2 = file_size(m->name);
  if (s2 <= 0 || static_cast<std::uint32_t>(s2) == m->end_pos) return 0;
  const std::uint32_t g = static_cast<std::uint32_t>(s2) > m->end_pos ? static_cast<std::uint32_t>(s2) - m->end_pos : 0;
  if (s->ops->open(s->handle, m->name, u"r+") < 0 || s->ops->seek(s->handle, m->end_pos, 0) != 0) {
    printk("%s(): Cannot seek", who);
    return -1;
  }
  *stream_open = true;
  // With fill set the whole gap is overwritten with zeros; without it, or when the gap is too
  // small for a box, only a header is written.
  const int r = g < kSmallestFree || !fill ? put_free_header(s, g) : put_free(s, g);
  if (r < 0) {
    printk(g < kSmallestFree ? "%s(): put_byte() fail." : "%s(): put_be32() fail.", who);
    return r;
  }
  s->ops->close(s->handle);
  *stream_open = false;
  s->ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name));
  return 0;
}

}  // namespace iso

// Room for the movie header is what lies between the leading header and the 4-byte mdat size
// field, and a free box must fit behind it. With cs 32768, header 32 and moov 40000, the room is
// 32732, so 7268 bytes plus kSmallestFree are missing and one cluster is returned. The caller may
// pass several clusters as cs; the result is then a multiple of that.
std::uint32_t iso::header_insert_bytes(std::uint32_t cs, std::uint32_t header, std::uint32_t moov) {
  std::uint32_t room = cs - header - 4;
  if (room >= moov + kSmallestFree) return 0;
  std::uint32_t need = moov + kSmallestFree - room;
  return (need + cs - 1) / cs * cs;
}

// Works in two passes: the first walks the key frame table and keeps the last entry that passes on
// every track, the second extends the count group by group behind it. Both stop at the first
// failure, so what is kept is an unbroken run from the start.
int iso::recover_scan(const ScanTables& t, WordSource& src, KeyScan* out) {
  struct Entry {
    std::uint32_t off = 0, size = 0;
  };
  // Latest accepted entry of each track. Starting from zero lets the first offset pass the order
  // test.
  std::array<Entry, 4> last{};
  *out = KeyScan{};
  for (std::uint32_t i = 0; i < t.kcfno; ++i) {
    std::uint32_t k = 0;
    if (!src.word(t.sync_base + 4 * i, &k)) return -1;
    // Key frame numbers and sample sizes are stored big-endian while word() reads little-endian,
    // hence the swap. Offsets are stored little-endian and are used as read.
    k = __builtin_bswap32(k);
    if (k == 0) break;
    // The first frame behind the anchor group this key frame starts: the
    // count kept. Its entries must have been flushed themselves.
    const std::uint32_t v = k - 1 + t.M;
    // Key frame numbers count from 1: k = 31 with M = 3 gives v = 33, so frames 0 to 32 are kept
    // and 33 is the index looked up below.
    if (v > t.U) break;
    std::array<Entry, 4> here{};
    bool ok = true;
    for (int j = 0; j < t.tracks && ok; ++j) {
      const ScanTables::Track& tr = t.track[j];
      std::uint32_t idx = v;
      if (j > 0) {
        if (tr.delta <= 0) return -1;
        // Converts the video count to this track's index through the sample durations. With v =
        // 33, vdelta 3000 and delta 1920 it is 51.56, cut to 51, so only samples that end within
        // the kept video count.
        idx = static_cast<std::uint32_t>(v * 1.0 * t.vdelta / tr.delta);
      }
      if (idx >= tr.flushed) {
        ok = false;
        break;
      }
      std::uint32_t off = 0, size = 0;
      if (!src.word(tr.off_base + 4 * idx, &off) || !src.word(tr.size_base + 4 * idx, &size)) return -1;
      here[j] = {off, __builtin_bswap32(size)};
      // The sum is formed in 64 bits, as a damaged offset near the 32-bit limit would otherwise
      // wrap and look as if it fitted the file.
      ok = std::uint64_t{off} + here[j].size <= t.file_size && off >= last[j].off;
    }
    if (!ok) break;
    last = here;
    out->K = k;
    out->accepted = i + 1;
    out->kept = v;
  }
  // Behind the last key frame, whole anchor groups as far as every track's
  // flushed entries reach and its media lies on the card: a group leans only
  // on the pictures before it. Each entry of a group is tested, so an entry
  // out of order ends the scan before it.
  std::array<std::uint32_t, 4> tested{};  // entries of each track tested so far
  for (int j = 0; j < t.tracks && out->accepted != 0; ++j)
    tested[j] = j == 0 ? out->kept : static_cast<std::uint32_t>(out->kept * 1.0 * t.vdelta / t.track[j].delta);
  // M must not be zero or v would never advance; the caller replaces zero with 1. Dividing by
  // delta is possible here because an accepted key frame means the first pass found it positive on
  // each further track.
  for (std::uint32_t v = out->kept + t.M; out->accepted != 0 && v <= t.U; v += t.M) {
    // Works on a copy, so a group that fails halfway leaves last untouched. A slow track with no
    // new sample in this group simply keeps its earlier entry.
    std::array<Entry, 4> here = last;
    std::array<std::uint32_t, 4> upto{};
    bool ok = true;
    for (int j = 0; j < t.tracks && ok; ++j) {
      const ScanTables::Track& tr = t.track[j];
      upto[j] = j == 0 ? v : static_cast<std::uint32_t>(v * 1.0 * t.vdelta / tr.delta);
      // Here upto is a count, not an index, so being equal to the flushed count is still allowed.
      if (upto[j] > tr.flushed) {
        ok = false;
        break;
      }
      for (std::uint32_t idx = tested[j]; idx < upto[j] && ok; ++idx) {
        std::uint32_t off = 0, size = 0;
        if (!src.word(tr.off_base + 4 * idx, &off) || !src.word(tr.size_base + 4 * idx, &size)) return -1;
        size = __builtin_bswap32(size);
        // The first entry tested is the one the first pass accepted last, so equal offsets have to
        // pass.
        ok = std::uint64_t{off} + size <= t.file_size && off >= here[j].off;
        if (ok) here[j] = {off, size};
      }
    }
    if (!ok) break;
    last = here;
    for (int j = 0; j < t.tracks; ++j) tested[j] = std::max(tested[j], upto[j]);
    out->kept = v;
  }
  // The media data ends behind the last kept sample of any track.
  for (int j = 0; j < t.tracks && out->accepted; ++j) out->end = std::max(out->end, last[j].off + last[j].size);
  // Finding no usable key frame is not an error here; the caller has to look at accepted.
  return 0;
}

// Tells whether the recorded insertion really reached the card, by looking for the mdat type where
// it would have moved to: with cs 32768 and csist 65536, at 98304. Any doubt, a failed read
// included, gives 0. The stream must be open, and its position is changed.
std::uint32_t iso::inserted_at_close(const fmt_stream_ref_t* s, std::uint32_t csist, std::uint32_t cs) {
  if (csist == 0 || csist % cs != 0) return 0;
  std::uint8_t type[4] = {};
  if (s->ops->seek(s->handle, cs + csist, 0) != 0 || s->ops->read(s->handle, 4, type) != 4) return 0;
  return rbe32(type) == fourcc("mdat") ? csist : 0;
}

// A null name or one without a dot gives false.
bool fmt_iso_is_3gp_name(const char16_t* name) {
  const char16_t* dot = name != nullptr ? mw_wcsrchr(name, u'.') : nullptr;
  return dot != nullptr && mw_wcsicmp(dot + 1, u"3GP") == 0;
}

int fmt_isomux_recover(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  Recovery rc{"fmt_isomux_recover", m};
  const fmt_stream_ref_t* s = rc.s;
  // Adds the index command and the moov_size reset to Recovery::fail(), so every failure exit
  // below goes through this and not through rc.fail() directly.
  auto fail = [&](int code) {
    rc.fail(code);
    mw_index_cmd(0xb4000007u, 0, 0);
    c->moov_size = 0;
    return code;
  };
  // 1-3. Cluster size, block buffer.
  int r = rc.begin();
  if (r != 0) return fail(r);
  const std::uint32_t cs = rc.cs;
  // 4. Flushed counts.
  const int texts = m->misc_count < 2 ? m->misc_count : 2;
  const std::uint32_t n = flushed(c->sec_wpos[ISO_SEC_VSIZE], c->sec_base[ISO_SEC_VSIZE]);
  // 5, 6. Whole anchor groups, enough of them.
  const std::uint32_t M = m->M ? m->M : 1;
  const std::uint32_t U = usable_frames(n, M, m->first_gop_short != 0);
  if (m->N == 0 || m->rate == 0 || m->scale == 0 || !enough_frames(U, m->N, m->idr_interval)) {
    // Set only when the recording's parameters are valid, which separates a recording that is too
    // short from one whose parameters are missing.
    m->recover_short = m->N != 0 && m->rate != 0 && m->scale != 0;
    printk("fmt_isomux_recover(): Not enough video frames");
    return fail(-1);
  }
  // 7, 8.
  drop_param_padding(c);
  if ((r = rc.open_file()) < 0) return fail(r);
  // 9.
  m->vdelta = m->scale * 1.0 * 90000 / m->rate;
  // Durations are in units of 1/90000 second: 1024 samples at 48000 Hz give 1920. Without a sample
  // rate 1.0 avoids dividing by zero.
  m->adelta = m->sample_rate ? m->frmsz_a * 1.0 * 90000 / m->sample_rate : 1.0;
  // 10.
  int sz = file_size(m->name);
  if (sz <= 0) {
    printk("fmt_isomux_recover(): No bitstream");
    return fail(-1);
  }
  // A cut during a close may have struck after its cluster insertion: the
  // media then lies that far behind the offsets in the store.
  const std::uint32_t moved = inserted_at_close(s, c->csist_sz, cs);
  if (static_cast<std::uint32_t>(sz) <= moved) {
    printk("fmt_isomux_recover(): No bitstream");
    return fail(-1);
  }
  // The offsets in the store know nothing of the insertion, so the file size they are compared
  // with leaves it out as well. The check above keeps this from wrapping.
  const auto S = static_cast<std::uint32_t>(sz) - moved;
  // 11. Key frames whose anchor group lies whole in the file.
  ScanTables t{};
  t.kcfno = c->kcfno;
  t.sync_base = c->sec_base[ISO_SEC_SYNC];
  t.M = M;
  t.U = U;
  t.file_size = S;
  t.vdelta = m->vdelta;
  // The scan takes track 0 as the video and counts it directly, so the video has to be added
  // first. With audio and at most two text tracks the four slots suffice.
  t.track[t.tracks++] = {c->sec_base[ISO_SEC_VSIZE], c->sec_base[ISO_SEC_VOFF], n, m->vdelta};
  if (m->audio_fmt != 0)
    t.track[t.tracks++] = {c->sec_base[ISO_SEC_ASIZE], c->sec_base[ISO_SEC_AOFF],
                           flushed(c->sec_wpos[ISO_SEC_ASIZE], c->sec_base[ISO_SEC_ASIZE]), m->adelta};
  for (int j = 0; j < texts; ++j)
    t.track[t.tracks++] = {c->tsz_base[j], c->toff_base[j], flushed(c->tsz_wpos[j], c->tsz_base[j]),
                           static_cast<double>(m->misc[j].duration)};
  EntryReader rd(m, static_cast<std::uint8_t*>(rc.buf.block));
  KeyScan scan;
  if (recover_scan(t, rd, &scan) < 0) return fail(rd.error());
  const std::uint32_t accepted = scan.accepted;
  // Without an accepted key frame nothing bounds the media data: the file
  // is left as it is.
  if (accepted == 0) {
    printk("fmt_isomux_recover(): Not enough video frames");
    return fail(-1);
  }
  c->kcfno = accepted;
  // 12. Cut the tables back.
  m->vcfno = scan.kept;
  // Moving the write positions back is the whole cut; each entry takes 4 bytes, so 33 frames end
  // 132 bytes behind the base.
  c->sec_wpos[ISO_SEC_VSIZE] = c->sec_base[ISO_SEC_VSIZE] + 4 * m->vcfno;
  c->sec_wpos[ISO_SEC_VOFF] = c->sec_base[ISO_SEC_VOFF] + 4 * m->vcfno;
  c->sec_wpos[ISO_SEC_SYNC] = c->sec_base[ISO_SEC_SYNC] + 4 * c->kcfno;
  if (m->audio_fmt != 0) {
    // The same formula as in recover_scan(), so the count matches the entries tested there.
    m->acfno = static_cast<std::uint32_t>(m->vcfno * 1.0 * m->vdelta / m->adelta);
    c->sec_wpos[ISO_SEC_ASIZE] = c->sec_base[ISO_SEC_ASIZE] + 4 * m->acfno;
    c->sec_wpos[ISO_SEC_AOFF] = c->sec_base[ISO_SEC_AOFF] + 4 * m->acfno;
  }
  for (int j = 0; j < texts; ++j) {
    m->misc[j].frames = static_cast<std::uint32_t>(m->vcfno * 1.0 * m->vdelta / m->misc[j].duration);
    c->tsz_wpos[j] = c->tsz_base[j] + 4 * m->misc[j].frames;
    c->toff_wpos[j] = c->toff_base[j] + 4 * m->misc[j].frames;
  }
  // Nothing of the kept tables waits in memory.
  m->vno = m->ano = 0;
  c->kpending = 0;
  for (int j = 0; j < 2; ++j) m->misc[j].pending = 0;
  c->idx_spilled = 1;
  // 13.
  m->end_pos = scan.end;
  // 14.
  if ((r = take_work_buffers(rc.buf, m, rc.who)) != 0) return fail(r);
  // 15.
  if (s->ops->seek(s->handle, m->end_pos, 0) != 0) {
    printk("fmt_isomux_recover(): Cannot r_sink->seek");
    return fail(-1);
  }
  int T = mw_format_cmd(0xb3000100u, 0, reinterpret_cast<VP_INT>(m->name));
  // The name decides only when the reported type is neither MOV nor MP4. A 3GP file then takes the
  // MP4 path for everything but its brand.
  if (T != ISO_BRAND_MOV && T != ISO_BRAND_MP4 && fmt_iso_is_3gp_name(m->name)) T = ISO_BRAND_3GP;
  // The insertion below works by file name, so the stream is closed first and opened again
  // afterwards.
  s->ops->close(s->handle);
  rc.stream_open = false;
  s->ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name));
  // 16.
  if (T != ISO_BRAND_MOV && T != ISO_BRAND_MP4 && T != ISO_BRAND_3GP) {
    printk("fmt_isomux_recover(): no movie header for file type %d", T);
    return fail(-1);
  }
  const bool mov = T == ISO_BRAND_MOV;
  c->brand = static_cast<std::uint32_t>(T);
  c->vbox_table = fmt_isomux_vbox_table(mov ? ISO_BRAND_MOV : ISO_BRAND_MP4);
  const std::uint32_t h = mov ? 24 : 32;
  c->moov_size = mov ? fmt_movmux_calc_moov_size(c, m) : fmt_mp4mux_calc_moov_size(c, m);
  // 17. Room in front of the media data; whole clusters inserted behind
  // the first when it is too small.
  const std::uint32_t need = header_insert_bytes(cs + moved, h, c->moov_size);
  if (need != 0) {
    // Up to here the recording has only been read; from this call on its layout changes.
    if (!insert_clusters(m->name, 1, need / cs)) return fail(-1);
  }
  c->csist_sz = moved + need;
  // From now on moov_size is the room available, not the size needed: with clusters of 32768, one
  // inserted and h = 32, it is 65500.
  c->moov_size = cs + c->csist_sz - h - 4;
  // Moves the end from the store's offsets to the real position in the file, counting the earlier
  // insertion and the new one.
  m->end_pos += c->csist_sz;
  // 18.
  if ((r = rc.open_file()) < 0) return fail(r);
  // The first h bytes stay as the recording left them.
  if (s->ops->seek(s->handle, h, 0) != 0) {
    printk("fmt_isomux_recover(): Cannot seek");
    return fail(-1);
  }
  r = mov ? fmt_movmux_put_moov(c, m, s, c->moov_size) : fmt_mp4mux_put_moov(c, m, s, c->moov_size);
  if (r < 0) {
    printk(mov ? "fmt_isomux_recover(): fmt_movmux_put_moov() fail." : "fmt_isomux_recover(): fmt_mp4mux_put_moov() fail.");
    return fail(r);
  }
  // 19, 20. A free box up to the mdat size field; the mdat runs from it to
  // the end of the kept media.
  if ((r = put_room_and_mdat(s, m, cs + c->csist_sz - 4, rc.who, "Cannot seek")) < 0) return fail(r);
  // 21, 22. Clusters behind the media data go back; a free box closes the
  // gap to the file end.
  if ((r = drop_tail(s, m, cs, rc.who, "pf_cdelete failed", true, &rc.stream_open)) < 0) return fail(r);
  // 23.
  rc.release();
  // drop_tail() has already closed the stream and the index store, so only the buffers were left
  // to give back.
  c->moov_size = 0;
  return 0;
}
