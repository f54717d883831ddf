// The AVI file layout as the muxer and its recovery write it: the RIFF
// header with its stream lists, the INFO list, the front JUNK with the
// thumbnail room and the private data, the OpenDML indexes and the
// extension RIFF.
#include <cstring>

#include "../iso/iso_priv.h"
#include "avi_priv.h"
#include "mw/fmt_conv.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace avi {

bool has_video(const fmt_movie_t* m) { return m->vcodec != 0; }
bool has_audio(const fmt_movie_t* m) { return m->audio_fmt != 0; }
// The cap bounds each loop over the extra tracks here, so the sizes computed and the chunks
// written cover the same tracks.
int misc_streams(const fmt_movie_t* m) { return m->misc_count > 2 ? 2 : m->misc_count; }

namespace {

// Stream numbers: video 0, audio 1, the others after them.
int misc_number(const fmt_movie_t* m, int i) { return (has_video(m) ? 1 : 0) + (has_audio(m) ? 1 : 0) + i; }

constexpr std::uint32_t kThumbFcc = 0xa974686du;  // 0xa9 't' 'h' 'm'

}  // namespace

// Codes here hold their first character in the top byte. The result is '0', the digit n and the
// first two characters of f: stream 2 with "text" gives "02te". n must be a single digit.
std::uint32_t misc_chunk_id(int n, std::uint32_t f) {
  return static_cast<std::uint32_t>('0') << 24 | static_cast<std::uint32_t>('0' + n) << 16 | (f >> 16);
}
std::uint32_t misc_ix_id(int n) { return fcc("ix00") + static_cast<std::uint32_t>(n); }

// An absent stream counts 0 entries even if its frame counter holds something, so sizes and tables
// agree.
Counts counts_of(const avimux_ctx_t* c, const fmt_movie_t* m) {
  Counts n{};
  n.v = has_video(m) ? m->vcfno : 0;
  n.a = has_audio(m) ? m->acfno : 0;
  n.k = c->kcfno;
  for (int i = 0; i < misc_streams(m); ++i) n.misc[i] = m->misc[i].frames;
  return n;
}

// Must match what put_ix writes: an 8-byte chunk head, 24 fixed bytes and 8 per entry. 300 video
// and 500 audio entries take 2432 + 4032 = 6464 bytes. A stream without entries still takes 32.
std::uint32_t index_bytes(const fmt_movie_t* m, const Counts& n) {
  std::uint32_t x = 0;
  if (has_video(m)) x += 8 * n.v + 32;
  if (has_audio(m)) x += 8 * n.a + 32;
  for (int i = 0; i < misc_streams(m); ++i) x += 8 * n.misc[i] + 32;
  return x;
}

// Exact length of put_priv's output: 36 bytes up to the "kfrm" code, 8 for that code and its
// count, 4 for "pts ", then the two tables. 10 key frames and 300 frames give 48 + 40 + 1200 =
// 1288.
std::uint32_t priv_bytes(const Counts& n) { return 48 + 4 * n.k + 4 * n.v; }

namespace {

// Entries of an area, `bytes` long, batch by batch: from the index memory
// while nothing went to the store, else read back through the bounce buffer.
template <typename Fn>
int for_each_batch(const avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t base, std::uint32_t mem_off,
                   std::uint32_t bytes, Fn fn) {
  if (bytes == 0) return 0;
  if (!c->idx_in_store) {
    fn(mem(m, mem_off), bytes);
    return 0;
  }
  if (m->wbuf == nullptr || m->wbuf_size < 512) return -1;
  // Whole 512-byte units, so rounding a read up cannot overrun the buffer and no 8-byte entry is
  // split between batches. With a 1300-byte buffer the step is 1024; 2500 bytes go as 1024, 1024
  // and 452, the last one read as 512.
  const std::uint32_t step = m->wbuf_size & ~511u;
  for (std::uint32_t done = 0; done < bytes;) {
    std::uint32_t k = std::min(step, bytes - done);
    int r = m->idx_ops->read(m->idx_handle, base + done, (k + 511) & ~511u, m->wbuf);
    if (r < 0) return r;
    fn(static_cast<const std::uint8_t*>(m->wbuf), k);
    done += k;
  }
  return 0;
}

// A super index with a single entry, which points at the stream's "ix" chunk. It takes 48 bytes
// with its head, a figure the strl sizes below include. The length in the entry is 32 + 8 * n,
// head included, as in index_bytes.
void put_indx(Out& o, std::uint32_t chunk_id, std::uint32_t ix_pos, std::uint32_t n) {
  o.chunk(fcc("indx"), 40);
  o.u16(4), o.u8(0), o.u8(0);
  o.u32(1);
  o.four(chunk_id);
  o.zeros(12);
  o.u32(ix_pos), o.u32(0);
  o.u32(32 + 8 * n);
  o.u32(n);
}

void put_video_strl(Out& o, const avimux_ctx_t* c, const fmt_movie_t* m, const Counts& n) {
  const std::uint32_t w = m->disp_width, h = m->disp_height;
  // Two field descriptions for modes above 1, else one. The second takes 32 bytes, and the JUNK
  // chunk further down fills the same 32 when it is absent, so the list stays at 272 either way.
  const std::uint32_t F = m->mode > 1 ? 2 : 1;
  o.chunk(fcc("LIST"), 272), o.four(fcc("strl"));
  o.chunk(fcc("strh"), 56), o.four(fcc("vids")), o.four(m->vcodec);
  o.u32(0), o.u32(0), o.u32(0);
  o.u32(m->scale), o.u32(m->rate), o.u32(0), o.u32(n.v), o.u32(c->vbuf_size), o.u32(10000), o.u32(0);
  o.u16(0), o.u16(0), o.u16(m->width & 0xffff), o.u16(m->height & 0xffff);
  o.chunk(fcc("strf"), 40);
  o.u32(40), o.u32(w), o.u32(h), o.u16(1), o.u16(24), o.four(m->vcodec), o.u32(6 * w * h);
  o.zeros(16);
  o.chunk(fcc("vprp"), 36 + 32 * F);
  // Refresh rate rounded up: 30000 / 1001 becomes 30. A scale of 0 gives 0 instead of a division
  // by zero.
  o.u32(0), o.u32(0), o.u32(m->scale ? (m->rate + m->scale - 1) / m->scale : 0);
  o.u32(w), o.u32(h), o.u32(static_cast<std::uint32_t>(m->ar_x) << 16 | m->ar_y), o.u32(w), o.u32(h), o.u32(F);
  for (std::uint32_t f = 0; f < F; ++f) {
    o.u32(h / F), o.u32(w), o.u32(h / F), o.u32(w);
    o.zeros(16);
  }
  if (F == 1) o.chunk(fcc("JUNK"), 24), o.zeros(24);
  put_indx(o, fcc("00dc"), c->ix_pos_v, n.v);
}

void put_audio_strl(Out& o, const avimux_ctx_t* c, const fmt_movie_t* m, const Counts& n) {
  const std::uint32_t tag = m->audio_fmt, ch = m->channels, sr = m->sample_rate;
  const std::uint32_t spf = m->frmsz_a;
  const bool pcm = tag == 1;
  const std::uint32_t bits = m->bits_per_sample ? m->bits_per_sample : 16;
  const std::uint32_t pcm_align = bits * ch / 8;
  // 4 for "strl", 64 for "strh", 38 for "strf" and 48 for "indx" make 154.
  o.chunk(fcc("LIST"), 154), o.four(fcc("strl"));
  o.chunk(fcc("strh"), 56), o.four(fcc("auds"));
  switch (tag) {
    case 0xff:
    case 0x2000: o.four(fcc("mp4a")); break;
    case 0x11: o.four(0x6d730011u); break;
    case 1: o.u32(1); break;
    default: o.u32(0); break;
  }
  o.u32(0), o.u32(0), o.u32(0);
  // PCM is counted in samples: scale 1 and a length of samples per frame times frames. The other
  // formats count frames, each lasting spf samples, so 1024 at 48000 Hz means 46.875 units a
  // second.
  o.u32(pcm ? 1 : spf), o.u32(sr), o.u32(0), o.u32(pcm ? spf * n.a : n.a), o.u32(c->abuf_size), o.u32(0);
  o.u32(pcm ? pcm_align : 0);
  o.zeros(8);
  o.chunk(fcc("strf"), 30);
  o.u16(tag), o.u16(ch), o.u32(sr);
  // Each case must write exactly 22 bytes after the 8 common ones, to fill the 30 announced for
  // "strf". A case of another length would shift whatever follows it.
  switch (tag) {
    case 0xff:
      o.u32(16000), o.u16(1024), o.u16(0), o.u16(2);
      o.u8(aac_audio_config(sr, ch) >> 8), o.u8(aac_audio_config(sr, ch));
      o.zeros(10);
      break;
    case 0x11: {
      // A frame size of 0 is taken as 1 to keep the division below defined. Mono with 505 samples
      // a block gives an align of 4 + 504 / 2 = 256, and at 8000 Hz 4055 bytes a second.
      const std::uint32_t spb = spf ? spf : 1;
      const std::uint32_t align = 4 * ch + ch * (spb - 1) / 2;
      o.u32(align * sr / spb), o.u16(align), o.u16(4), o.u16(2), o.u16(spb);
      o.zeros(10);
      break;
    }
    case 1: o.u32(pcm_align * sr), o.u16(pcm_align), o.u16(bits), o.u16(0), o.zeros(12); break;
    case 0x2000: o.u32(ch == 6 ? 48000 : 24000), o.u16(1536), o.u16(0), o.u16(0), o.zeros(12); break;
    case 0x55:
      o.u32(0), o.u16(0), o.u16(0), o.u16(12);
      o.u16(1), o.u32(2), o.u16(0), o.u16(1), o.u16(1393);
      break;
    default: o.u32(0), o.u16(0), o.u16(0), o.u16(0), o.zeros(12); break;
  }
  put_indx(o, fcc("01wb"), c->ix_pos_a, n.a);
}

void put_misc_strl(Out& o, const avimux_ctx_t* c, const fmt_movie_t* m, const Counts& n, int i) {
  const ext_track_t& t = m->misc[i];
  // No "strf" is written for these tracks: 4 + 64 + 48 make 116, or 124 with the list head, the
  // figure the header sizes use.
  o.chunk(fcc("LIST"), 116), o.four(fcc("strl"));
  o.chunk(fcc("strh"), 56), o.four(fcc("dats")), o.four(t.type);
  o.zeros(12);
  // The scale is the length of one entry in 1/90000 s, so a duration of 90000 stands for one entry
  // a second.
  o.u32(t.duration), o.u32(90000), o.u32(0), o.u32(n.misc[i]), o.u32(c->mbuf_size[i]), o.u32(0), o.u32(0);
  o.zeros(8);
  put_indx(o, c->misc_id[i], c->ix_pos_m[i], n.misc[i]);
}

void put_info(Out& o, const avimux_ctx_t* c) {
  // The optional chunks are recognised from the total size alone: 306 without either, 22 more for
  // the title, 12 more for the software name. These constants must move together with
  // fmt_avi_info_size.
  const bool title = c->info_size == 328 || c->info_size == 340;
  const bool soft = c->info_size == 318 || c->info_size == 340;
  // Copies up to the terminator and pads with zeros to the fixed field length; a text that fills
  // its field gets no terminator.
  auto text = [&](const char* s, std::uint32_t len) {
    std::uint32_t k = static_cast<std::uint32_t>(strnlen(s, len));
    o.bytes(s, k);
    o.zeros(len - k);
  };
  o.chunk(fcc("LIST"), c->info_size - 8), o.four(fcc("INFO"));
  o.chunk(fcc("ICRD"), 12), text(c->date_text, 10), o.zeros(2);
  if (title) o.chunk(fcc("INAM"), 14), text(c->title_text, 14);
  o.chunk(fcc("ICRT"), 10), text(c->time_text, 8), o.zeros(2);
  if (soft) o.chunk(fcc("ISFT"), 4), text(c->soft_text, 4);
  o.chunk(fcc("ICMT"), 248);
  const char* comment = mod().comment;
  // The full 248 bytes are copied whatever the length of the text, so a comment buffer has to be
  // at least that large.
  if (comment != nullptr)
    o.bytes(comment, 248);
  else
    o.zeros(248);
}

int put_priv(Out& o, const avimux_ctx_t* c, fmt_movie_t* m, const Counts& n) {
  o.four(fcc("CDET"));
  std::uint8_t b[4];
  // The numbers of this block are big-endian, unlike the rest of the header; the two tables are
  // copied as they are stored.
  auto be = [&](std::uint32_t v) {
    be32(b, v);
    o.bytes(b, 4);
  };
  be(static_cast<std::uint32_t>(m->ar_x) << 16 | m->ar_y);
  o.u8(m->mode), o.u8(m->M), o.u8(m->N), o.u8(m->gop_hier);
  be(m->idr_interval), be(m->scale), be(m->rate), be(m->max_brate), be(m->min_brate), be(m->color_space);
  o.four(fcc("kfrm"));
  be(n.k);
  int r = for_each_batch(c, m, c->k_base, kMemK, 4 * n.k,
                         [&](const std::uint8_t* p, std::uint32_t len) { o.bytes(p, len); });
  o.four(fcc("pts "));
  if (r >= 0)
    r = for_each_batch(c, m, c->p_base, kMemP, 4 * n.v, [&](const std::uint8_t* p, std::uint32_t len) { o.bytes(p, len); });
  if (r < 0) {
    printk("fmt_avimux_put_video_ix_a(): Detect index read error");
    // The callers look at the result of flush() and not at this function's, so the read error has
    // to be handed to the Out.
    o.fail(r);
  }
  return r;
}

// One standard index chunk; entries read back and their offsets shifted.
int put_ix(Out& o, avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t fourcc, std::uint32_t chunk_id,
           std::uint32_t base, std::uint32_t mem_off, std::uint32_t count, std::uint32_t shift, std::uint32_t movi_fcc,
           bool video, bool audio) {
  o.chunk(fourcc, 24 + 8 * count);
  o.u16(2), o.u8(0), o.u8(1);
  o.u32(count);
  o.four(chunk_id);
  // Entry offsets count from the "movi" code, 4 bytes before the list's first chunk. The upper
  // half of the 64-bit base is 0.
  o.u32(movi_fcc), o.u32(0), o.u32(0);
  int r = for_each_batch(c, m, base, mem_off, 8 * count, [&](const std::uint8_t* p, std::uint32_t len) {
    for (std::uint32_t k = 0; k + 8 <= len; k += 8) {
      const std::uint32_t off = rle32(p + k) + shift, size = rle32(p + k + 4);
      o.u32(off), o.u32(size);
      (void)video;
      // The top bit of an entry's size is a flag and not part of the length: offset 1000 with size
      // 0x80000205 ends at 1517. The flag still goes into the file. The largest end, relative to
      // the "movi" code, stays in last_payload_end.
      const std::uint32_t end = off + (audio ? fmt_avi_pad4(size) : size & 0x7fffffffu);
      if (end > c->last_payload_end) c->last_payload_end = end;
    }
  });
  if (r < 0) {
    printk("fmt_avimux_put_ix_a(): Detect index read error");
    o.fail(r);
  }
  return r;
}

}  // namespace

// Writes at the sink's current position, which must agree with the ix_pos values the header's
// "indx" chunks carry. Video, audio and the extra tracks follow one another without gaps and take
// index_bytes in total; shift is added to every entry's offset.
int write_ix_chunks(avimux_ctx_t* c, fmt_movie_t* m, const Counts& n, std::uint32_t shift) {
  Out o(&m->p_sink);
  const std::uint32_t movi_fcc = c->movi_start - 4;
  c->last_payload_end = 0;
  if (has_video(m))
    put_ix(o, c, m, fcc("ix00"), fcc("00dc"), c->v_base, kMemV, n.v, shift, movi_fcc, true, false);
  if (has_audio(m))
    put_ix(o, c, m, fcc("ix01"), fcc("01wb"), c->a_base, kMemA, n.a, shift, movi_fcc, false, true);
  for (int i = 0; i < misc_streams(m); ++i)
    put_ix(o, c, m, misc_ix_id(misc_number(m, i)), c->misc_id[i], c->m_base[i], mem_misc(i), n.misc[i], shift,
           movi_fcc, false, true);
  int r = o.flush();
  if (r < 0) printk("fmt_avimux_put_audio_ix(): Detect write error");
  return r;
}

// The same block write_header can embed, written alone at the sink's current position; the caller
// has to seek first.
int write_priv(avimux_ctx_t* c, fmt_movie_t* m, const Counts& n) {
  Out o(&m->p_sink);
  put_priv(o, c, m, n);
  int r = o.flush();
  if (r < 0) printk("fmt_avimux_priv_data(): Detect write error");
  return r;
}

int write_header(avimux_ctx_t* c, fmt_movie_t* m, const Counts& n, const HeaderSizes& hs, bool front) {
  if (m->p_sink.ops->seek(m->p_sink.handle, 0, 0) != 0) {
    printk("fmt_avimux_write_header(): p_sink->seek() fail.");
    return -1;
  }
  const bool v = has_video(m), a = has_audio(m);
  const int others = misc_streams(m);
  Out o(&m->p_sink);
  o.chunk(fcc("RIFF"), hs.riff), o.four(fcc("AVI "));
  // Built from the sizes of the parts: "hdrl" 4, "avih" 64, video list 280 plus "odml" 48, audio
  // list 162, 124 per extra track. Video with audio gives 558. A change to any of the put
  // functions must be repeated here and in fmt_avi_header_size.
  const std::uint32_t hdrl = 4 + 64 + (v ? 280 + 48 : 0) + (a ? 162 : 0) + 124 * static_cast<std::uint32_t>(others);
  o.chunk(fcc("LIST"), hdrl), o.four(fcc("hdrl"));
  // avih
  o.chunk(fcc("avih"), 56);
  // Microseconds per frame, rounded to nearest: scale 1001 and rate 30000 give 33367. A rate of 0
  // gives 0.
  const std::uint64_t us = v && m->rate ? (1000000ull * m->scale + m->rate / 2) / m->rate : 0;
  o.u32(static_cast<std::uint32_t>(us)), o.u32(0), o.u32(0), o.u32(0x110);
  o.u32(hs.total_v1), o.u32(0);
  o.u32((v ? 1 : 0) + (a ? 1 : 0) + static_cast<std::uint32_t>(others)), o.u32(0);
  o.u32(m->disp_width), o.u32(m->disp_height);
  o.zeros(16);
  if (v) put_video_strl(o, c, m, n);
  if (a) put_audio_strl(o, c, m, n);
  for (int i = 0; i < others; ++i) put_misc_strl(o, c, m, n, i);
  if (v) {
    o.chunk(fcc("LIST"), 40), o.four(fcc("odml"));
    o.chunk(fcc("dmlh"), 28), o.u32(n.v), o.zeros(24);
  }
  put_info(o, c);
  if (front) {
    // J counts the chunk's own 8-byte head, and a non-zero T its code and size words. J - 8 must
    // be at least T + P, or the unsigned padding length wraps. With J 4096, T 1032 and P 1288,
    // 1768 zero bytes follow, so a growing private block leaves the place of "movi" unchanged.
    const std::uint32_t J = c->junk_size, T = m->thm_size, P = c->priv_on ? priv_bytes(n) : 0;
    o.chunk(fcc("JUNK"), J - 8);
    if (T > 0) o.four(kThumbFcc), o.u32(T - 8), o.zeros(T - 8);
    if (c->priv_on) put_priv(o, c, m, n);
    o.zeros(J - 8 - T - P);
  } else if (std::uint32_t j = fmt_avi_align_junk(v, a, c->info_size); j != 0) {
    o.chunk(fcc("JUNK"), j - 8), o.zeros(j - 8);
  }
  o.chunk(fcc("LIST"), hs.movi), o.four(fcc("movi"));
  int r = o.flush();
  if (r < 0) printk("fmt_avimux_write_header(): Detect write error fail.");
  return r;
}

// Fills the two sizes of the extension RIFF once its end is known; ext_start is the first byte
// after its "movi" code, and 0 means there is no extension. With ext_start 1000000 and file_end
// 1500000, D is 500000: 500016 goes to 999980 and 500004 to 999992. The sink is left just behind
// the last word written.
int update_ext(avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t file_end) {
  if (c->ext_start == 0) return 0;
  const std::uint32_t D = file_end - c->ext_start;
  if (m->p_sink.ops->seek(m->p_sink.handle, c->ext_start - 20, 0) != 0) {
    printk("fmt_avimux_update_ext(): p_sink->seek() fail.");
    return -1;
  }
  int r = put_le32(m->p_sink.ops, m->p_sink.handle, D + 16);
  if (r == 4 && m->p_sink.ops->seek(m->p_sink.handle, c->ext_start - 8, 0) != 0) r = -1;
  if (r == 4) r = put_le32(m->p_sink.ops, m->p_sink.handle, D + 4);
  if (r != 4) {
    printk("fmt_avimux_update_ext(): Detect write error.");
    return r < 0 ? r : -1;
  }
  return 0;
}

}  // namespace avi

std::uint32_t fmt_avi_info_size(bool title, bool software) {
  return avi::kInfoBase + (title ? 22 : 0) + (software ? 12 : 0);
}

// Everything before the first "movi" chunk except JUNK: 24 bytes of RIFF and "hdrl" heads, 64 of
// "avih", the stream lists, INFO, and 12 for the "movi" list head. Video and audio with 306 bytes
// of INFO give 896.
std::uint32_t fmt_avi_header_size(bool video, bool audio, int others, std::uint32_t info) {
  return 88 + (video ? 328 : 0) + (audio ? 162 : 0) + 124 * static_cast<std::uint32_t>(others) + info + 12;
}

std::uint32_t fmt_avi_align_junk(bool video, bool audio, std::uint32_t info) {
  // Stands for the header bytes in front of INFO, modulo 16: 578 with both streams leaves 2. Extra
  // tracks are not counted in.
  const std::uint32_t k = video && audio ? 2 : video ? 400 : 234;
  const std::uint32_t r = (info + k) % 16;
  if (r == 0) return 0;
  // Puts the "movi" list head on a multiple of 16. A JUNK chunk needs more than its own 8-byte
  // head, so a gap of 8 or less grows by 16. With both streams, INFO of 306 gives r = 4 and 12
  // bytes; 328 gives r = 10, where 6 is too small, and 22 bytes.
  return 16 - r <= 8 ? 32 - r : 16 - r;
}
