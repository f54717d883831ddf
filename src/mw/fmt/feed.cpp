// Feeding steps shared by the demuxers.
#include <algorithm>
#include <array>
#include <cstring>

#include "mw/deps.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_io.h"
#include "soc/dram.h"

namespace {

// Appends bits most significant first.
struct BitWriter {
  std::uint8_t* out;
  int pos = 0;
  // Only ORs ones in, so the target bytes must start as zero. At position 0, put(5, 4) writes 0101
  // and makes the first byte 0x50.
  void put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++pos)
      if ((v >> i) & 1u) out[pos / 8] = static_cast<std::uint8_t>(out[pos / 8] | (0x80u >> (pos % 8)));
  }
};

void set_err(fmt_movie_t* m) { m->err = 1; }

// Reads one chunk of raw sound into the next frame slot of the sound ring
// and fills its descriptor. A read that fails sets the error flag and ends
// the feed: the decoder gets no descriptor for what it left in the ring.
bool feed_chunk(fmt_sound_t* s, const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t desc_addr, bool force_last) {
  std::uint32_t pos = iavobj_next_frame_pos(static_cast<int>(s->obj_id));
  auto at = static_cast<std::uint32_t>(ops->getpos(h));
  // A container that names its data's size (WAVE) ends the sound there,
  // not at a chunk behind it.
  const std::uint64_t data_end = std::uint64_t{s->data_start} + s->data_size;
  // The sum is 64 bits wide so that it cannot wrap. With data_start 44, data_size 1000 and fsize
  // 2000 the sound ends at 1044; a size of zero, or one that reaches past the file, falls back to
  // fsize.
  const std::uint32_t end = s->data_size != 0 && data_end < s->fsize ? static_cast<std::uint32_t>(data_end) : s->fsize;
  std::uint32_t left = end > at ? end - at : 0;
  std::uint32_t size = std::min(s->chunk_size, left);
  std::uint32_t after = fmt_read_stream(ops, h, size, pos, s->bits_base, s->bits_limit);
  if (after == 0 || after == FMT_BAD_PTR) {
    s->err = 1;
    s->next_pts = MAX_TIMESTAMP;
    return false;
  }
  // Testing the position as well marks a full chunk that stops exactly at the end as the last one;
  // otherwise an empty chunk would have to follow to carry the mark.
  bool last = force_last || size < s->chunk_size || static_cast<std::uint32_t>(ops->getpos(h)) >= end;
  std::uint32_t type = 0;
  if (last) {
    type = 1;
    // This value also stops the loop in fmt_auddemux_forward, so nothing is fed after the last
    // chunk.
    s->next_pts = MAX_TIMESTAMP;
    printk("Pure sound end");
  }
  // The type sits in the low 8 bits with the size above it: a last chunk of 4096 bytes gives
  // 0x100001. The caller moves the descriptor write pointer afterwards.
  auto* d = dram_ptr_as<bits_info_t>(desc_addr);
  *d = bits_info_t{s->chunks, 0, pos, type | size << 8};
  return true;
}

}  // namespace

int fmt_align_bits_wp(int obj, std::uint32_t align) {
  std::uint32_t wp = iavobj_get_bits_wp(obj);
  // Works for powers of two only. A pointer ending in 0x05 with align 32 needs 27 bytes; an
  // aligned one gives 32, which the outer mask turns into 0.
  std::uint32_t pad = (align - (wp & (align - 1))) & (align - 1);
  if (pad == 0) return 0;
  // The zeros run straight on from wp without wrapping, so the caller must know that they fit
  // before the ring's limit.
  std::memset(dram_span(wp, pad), 0, pad);
  iavobj_update_bits_wp(obj, pad);
  return 0;
}

// Builds 7 fixed bytes and 120 bits of fields, 22 bytes in all, and copies them in at the write
// pointer. Unlike fmt_demux_put_eos_nal it does not advance that pointer. The rate must not be
// zero.
int fmt_demux_put_gop_header(const fmt_movie_t* m, int first, int second, std::uint32_t M, std::uint32_t N,
                             std::uint64_t pts) {
  std::array<std::uint8_t, 22> hdr{0, 0, 0, 1, 0x7a, 0x01, 0x01};
  // Length of a frame in 90 kHz ticks: scale 1001 and rate 30000 give 3003.
  double frame = m->scale * 90000.0 / m->rate;
  // Snaps the time to a whole frame, so a pts of 3000 with 3003-tick frames counts as frame 1 and
  // is written as 3003.
  auto frames = static_cast<std::uint64_t>(static_cast<double>(pts) / frame + 0.49);
  auto t = static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<double>(frames) * frame) & 0x7fffffffu);
  BitWriter bw{hdr.data() + 7};
  bw.put(first ? 1 : 0, 1);
  bw.put(second ? 1 : 0, 1);
  bw.put(m->scale >> 16, 16);
  // A one bit after each 16-bit half breaks up runs of zeros, so the values cannot imitate a 0 0 1
  // start code.
  bw.put(1, 1);
  bw.put(m->scale & 0xffff, 16);
  bw.put(1, 1);
  bw.put(m->rate >> 16, 16);
  bw.put(1, 1);
  bw.put(m->rate & 0xffff, 16);
  bw.put(1, 1);
  bw.put(t >> 16, 16);
  bw.put(1, 1);
  bw.put(t & 0xffff, 16);
  bw.put(1, 1);
  bw.put(N, 8);
  bw.put(M, 4);
  bw.put(0, 4);
  std::uint32_t wp = iavobj_get_bits_wp(static_cast<int>(m->vobj_id));
  fmt_ring_copy_in(hdr.data(), hdr.size(), wp, m->vbits_base, m->vbits_limit);
  return 0;
}

int fmt_demux_put_eos_nal(const fmt_movie_t* m) {
  static constexpr std::uint8_t kEos[5] = {0, 0, 0, 1, 0x0a};
  auto obj = static_cast<int>(m->vobj_id);
  std::uint32_t wp = iavobj_get_bits_wp(obj);
  std::uint32_t after = fmt_ring_copy_in(kEos, 5, wp, m->vbits_base, m->vbits_limit);
  iavobj_update_bits_wp(obj, 5);
  // Hands over the address of the last byte written, stepping back through the ring's bounds
  // because the copy may have wrapped.
  if (m->cabac == 0 && after != FMT_BAD_PTR)
    cavld_job_set_last_end(fmt_ring_ptr_sub(1, after, m->vbits_base, m->vbits_limit));
  return 0;
}

// Only a failed seek sets the movie's error flag; lack of room or a short read just returns -1.
// The picture is read in one piece, without wrapping.
int fmt_demux_feed_thumb(fmt_movie_t* m, const mw_stream_ops* ops, STREAM_CONTEXT* h) {
  auto obj = static_cast<int>(m->vobj_id);
  int r = ops->seek(h, static_cast<std::int64_t>(m->thm_pos) + 4, 0);
  if (r < 0) {
    printk("fmt_demux_feed_thumb() p_source->seek fail %d", r);
    set_err(m);
    return -1;
  }
  // The picture and both alignments have to fit before the ring's limit.
  std::uint32_t wp = iavobj_get_bits_wp(obj);
  // With wp 0x1005 and a 100-byte picture, start is 0x1020 and end 0x10a0.
  std::uint32_t start = (wp + 31) & ~31u;
  std::uint32_t end = (start + m->thm_word + 31) & ~31u;
  // The test of end against start catches a sum that wrapped past 32 bits.
  if (wp < m->vbits_base || wp >= m->vbits_limit || end > m->vbits_limit || end < start) {
    printk("fmt_demux_feed_thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  fmt_align_bits_wp(obj, 32);
  wp = iavobj_get_bits_wp(obj);
  r = m->thm_word ? ops->read(h, m->thm_word, dram_span(wp, m->thm_word)) : 0;
  if (r < 0 || static_cast<std::uint32_t>(r) != m->thm_word) {
    printk("fmt_demux_feed_thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  iavobj_update_bits_wp(obj, m->thm_word);
  fmt_align_bits_wp(obj, 32);
  return 0;
}

// The offset counts from the start of the file. A short read is returned as its byte count, not as
// an error, so callers must compare the result with size.
int fmt_idx_seek_read(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t size, std::uint32_t offset, void* buf) {
  int r = ops->seek(h, offset, 0);
  if (r < 0) {
    printk("fmt_isodemux_fw_load_v() p_idx->seek fail %d", r);
    return r;
  }
  r = ops->read(h, size, buf);
  if (r < 0) printk("fmt_isodemux_load_v() p_idx->read fail %d", r);
  return r;
}

// The stream must already stand at the sample. The descriptor is cleared first, so every failure
// leaves it zero. Frame number and time are worked out from the track's counters, which stay
// unchanged here.
int feed_misc(fmt_movie_t* m, const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t size, bits_info_t* desc,
              std::uint32_t track) {
  *desc = bits_info_t{};
  if (track >= 2) return -1;
  ext_track_t& t = m->misc[track];
  auto obj = static_cast<int>(t.obj_id);
  std::uint32_t wp = iavobj_get_bits_wp(obj);
  if (wp == 0) {
    printk("DEMUX feed_misc(): Detected run time err when feeding misc[%u]. buf %x", track, 0u);
    set_err(m);
    return -1;
  }
  std::uint32_t n = size;
  if (t.type == 0x74657874u) {  // 'text': a 2-byte length precedes the sample
    int r = ops->seek(h, 2, 1);
    if (r < 0) {
      printk("DEMUX feed_misc() p_source->seek fail %d", r);
      set_err(m);
      return -1;
    }
    // A 10-byte sample leaves 8 bytes of text; one shorter than its own prefix counts as empty.
    n = size >= 2 ? size - 2 : 0;
  }
  std::uint32_t after = fmt_read_stream(ops, h, n, wp, t.bits_base, t.bits_limit);
  if (after == 0 || after == FMT_BAD_PTR) {
    printk("DEMUX feed_misc(): Detected run time err when feeding misc[%u]. ptr %x", track, 0u);
    set_err(m);
    return -1;
  }
  *desc = bits_info_t{t.frames + 1, static_cast<std::uint32_t>((static_cast<std::uint64_t>(t.dts) + t.duration) & 0x7fffffffu),
                      wp, n << 8};
  // Both pointers move only after the bytes are in the ring and the descriptor is filled.
  iavobj_update_bits_wp(obj, n);
  iavobj_update_desc_wp(obj);
  return 0;
}

// Feeds up to n chunks and returns how many went in. Fewer means that the slots ran out, the sound
// ended or a read failed.
int fmt_auddemux_forward(fmt_sound_t* s, const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t n) {
  // Only the first chunk seeks; later calls read on from where the stream stands, so its position
  // must be kept between them.
  if (s->chunks == 0 && ops->seek(h, s->data_start, 0) < 0) {
    printk("fmt_auddemux_forward(): p_source->seek() fail.");
    s->err = 1;
  }
  std::uint32_t count = 0;
  auto obj = static_cast<int>(s->obj_id);
  while (count < n && s->next_pts != MAX_TIMESTAMP) {
    std::uint32_t slot = iavobj_get_desc_wp(obj);
    if (slot == IAV_NO_SLOT) break;
    if (!feed_chunk(s, ops, h, slot, false)) break;
    iavobj_update_desc_wp(obj);
    ++count;
    ++s->chunks;
  }
  return static_cast<int>(count);
}

int fmt_auddemux_feed_end(fmt_sound_t* s, const mw_stream_ops* ops, STREAM_CONTEXT* h) {
  auto obj = static_cast<int>(s->obj_id);
  std::uint32_t slot;
  // An id that names no object never gets a slot: refuse it before waiting.
  if (iavobj_role_of(obj) < 0) {
    printk("ERR: iavobj update desc buffer wp API");
    return -1;
  }
  while ((slot = iavobj_get_desc_wp(obj)) == IAV_NO_SLOT) dly_tsk(1);
  // Forces the end mark, even if more sound is left in the file.
  if (!feed_chunk(s, ops, h, slot, true)) return -1;
  if (iavobj_update_desc_wp(obj) < 0) return -1;
  return 0;
}
