// The AVI demuxer: module, local contexts, open/close, the process
// dispatch and the parse of the RIFF chunks into the movie record. Every
// chunk is checked against its parent and the file end before a byte of it
// is read, and every count and rate the later steps divide by or index
// with is checked here, so a damaged file gives "is not valid" instead of a
// read past a buffer.
#include <algorithm>
#include <cstring>

#include "../fmt_src.h"
#include "mw/deps.h"
#include "mw/fmt_avidemux.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_h264.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace {

// Size of the context table. The index of a context is stored in 8 bits, so it must stay at or
// below 256.
constexpr std::uint32_t kMaxCtx = 64;
// The time stamp of a track that has ended. The process dispatch stores it in both tracks when it
// refuses a file and tests for it before feeding.
constexpr std::uint64_t kEnded = ~std::uint64_t{0};

// Puts the first letter in the top byte, which is what be32 gives for the same four bytes in the
// file: "RIFF" is 0x52494646.
constexpr std::uint32_t fcc(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8 | static_cast<std::uint8_t>(s[3]);
}

// The mutex guards the context table and next_ctx, the slot that the next unknown file name takes.
struct Module {
  std::int16_t inited;
  std::int16_t mutex;
  std::uint32_t next_ctx;
  std::uint32_t max_ctx;
  avidemux_local_ctx_t* ctx;
};
Module g_mod;

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

using Src = fmtsrc::Reader;
using fmtsrc::NarrowName;

// What the walk has met.
struct Seen {
  // The parse accepts a file only when avih, video and sps are set and priv is 1.
  bool avih = false, video = false, audio = false, sps = false;
  int priv = 0;               // 1 when the private chunk was read whole
  std::uint32_t priv_end = 0;  // end of the private chunk's payload
  std::uint32_t length = 0;    // the stream length
  // Kept apart from walk_failed because the results differ: a broken file makes the parse return
  // -1, a failed walk sets err and returns 0.
  bool broken = false;         // the reader refuses the file
  bool walk_failed = false;    // a seek of the walk failed: err, result 0
};

// A chunk that does not end inside [start, limit) breaks the file.
bool fits(std::uint32_t start, std::uint32_t size, std::uint32_t limit) {
  // The start is compared first so that the subtraction cannot wrap, and the size is widened
  // before the 8 header bytes are added. With limit 100 and start 80, a size of 12 fits and 13
  // does not.
  return start <= limit && std::uint64_t{size} + 8 <= limit - start;
}

// RIFF chunks start at even offsets, so a size of 7 takes 8 bytes. The largest 32-bit size would
// wrap to 0, which is why callers check a size against its parent first.
std::uint32_t padded(std::uint32_t n) { return n + (n & 1u); }

// The private chunk from its signature on (S bytes): 1 read, 0 refused.
int parse_priv(Src& s, avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t S, Seen& seen) {
  // S counts from the signature, while fits adds 8 bytes of chunk header; hence S - 8 below, which
  // cannot wrap because S is at least 52.
  const std::uint32_t at = s.pos() - 4;  // the signature was read
  if (S < 52 || !fits(at, S - 8, seen.length)) {
    printk("fmt_avidemux_parse_priv(): private chunk of %u bytes at 0x%x does not fit", S, at);
    return 0;
  }
  m->ar_x = static_cast<std::uint16_t>(s.be16());
  m->ar_y = static_cast<std::uint16_t>(s.be16());
  m->mode = static_cast<std::uint16_t>(s.u8());
  m->M = static_cast<std::uint16_t>(s.u8());
  m->N = static_cast<std::uint16_t>(s.u8());
  m->gop_hier = static_cast<std::uint16_t>(s.u8());
  m->idr_interval = s.be32();
  m->scale = s.be32();
  m->rate = s.be32();
  m->max_brate = s.be32();
  m->min_brate = s.be32();
  m->color_space = static_cast<std::uint8_t>(s.be32());
  printk("Color space: %d", m->color_space);
  s.be32();  // "kfrm"
  const std::uint32_t K = s.be32();
  lc->kfrm_count = K;
  lc->kfrm_pos = s.pos();
  // The 52 bytes are 44 up to the first key frame, 4 for the "pts " tag and 4 for one composition
  // entry. A chunk of 92 bytes can therefore hold at most 10 key frames.
  if (!s.ok() || K == 0 || K > (S - 52) / 4) {
    printk("fmt_avidemux_parse_priv(): %u key frames do not fit the private chunk of %u bytes", K, S);
    return 0;
  }
  // The first two key frames give the length of the first group. The seek that follows skips the
  // middle of the table and lands on the last one.
  const std::uint32_t k0 = s.be32();
  const std::uint32_t k1 = K > 1 ? s.be32() : 0;
  s.seek(lc->kfrm_pos + 4 * (K - 1));
  lc->last_kfrm = m->last_key_no = s.be32();
  s.be32();  // "pts "
  lc->cts_pos = s.pos();
  const std::uint32_t c0 = s.be32();
  lc->keys_short = 0;
  // Room for three composition entries, 8 bytes more than the minimum checked above. Without them
  // keys_short stays 0.
  if (S >= 60 + 4 * K) {
    const std::uint32_t c1 = s.be32(), c2 = s.be32();
    lc->keys_short = m->M > 1 && c1 > c2 ? 1 : 0;
  }
  seen.priv_end = at + S;
  if (!s.ok()) {
    printk("fmt_avidemux_parse_priv() p_source->seek fail %d", -1);
    m->err = 1;
    return 0;
  }
  // Frame numbers in the key table start at 1, so the first key must be 1 and the second must be
  // higher. The other fields are divisors or group lengths in later steps and may not be 0.
  if (m->rate == 0 || m->scale == 0 || m->M == 0 || m->N == 0 || m->idr_interval == 0 || k0 != 1 ||
      (K > 1 && k1 <= k0)) {
    printk("fmt_avidemux_parse_priv(): rate %u scale %u M %u N %u idr_interval %u key frames %u %u refused", m->rate,
           m->scale, m->M, m->N, m->idr_interval, k0, k1);
    return 0;
  }
  // A backward window keeps at least one IDR period before its frame.
  if (std::uint64_t{m->N} * m->idr_interval > AVIDEMUX_VWIN / 4) {
    printk("fmt_avidemux_parse_priv(): IDR period of %u x %u frames refused", m->N, m->idr_interval);
    return 0;
  }
  const double d = m->scale * 1.0 * m->timescale / m->rate;
  // With M = 3, keys 1 and 31 make a first group of 30 frames, a multiple of M, so it is not
  // short. Keys 1 and 29 make 28, which leaves 1 and marks it short. A lone key frame takes the
  // whole clip as its group.
  const std::uint32_t g = K == 1 ? m->vcfno : k1 - k0;
  m->first_gop_short = g % m->M == 0 ? 0 : 1;
  const std::int64_t sh = m->first_gop_short ? 0 : static_cast<std::int64_t>((m->M - 1) * d);
  // The first picture (the IDR one, shown first) takes the time line's
  // first frame, as the other readers give it: its composition entry,
  // which carries the muxer's B-picture delay, is the base. Based on the
  // entry less that delay, every picture came M - 1 frames late; the time
  // search's group model still counts on that line (`b_delay`).
  auto base_of = [d](std::int64_t base) { return base > 0 && base < d / 2 ? 0 : base; };
  lc->cts_base = static_cast<std::int32_t>(base_of(c0));
  // With M = 3, a frame of 3003 ticks and a first entry of 6006, sh is 6006, cts_base is 6006 and
  // the delay is 6006 - 0. In a short first group sh is 0, and so is the delay.
  lc->b_delay = static_cast<std::int32_t>(lc->cts_base - base_of(c0 - sh));
  // Needs the frame count, so the video stream list must come before the private chunk. With N =
  // 15 and an idr_interval of 2, a last key at 271 allows at most 300 frames.
  if (m->vcfno < lc->last_kfrm || m->vcfno - lc->last_kfrm >= std::uint64_t{m->N} * m->idr_interval) {
    printk("The last GOP's frame number exceeds N * idr_interval, invalid");
    return 0;
  }
  return 1;
}

// Copies at most the room of the target and at most 256 bytes, and adds no terminator. When the
// read fails the target stays as it was.
bool read_fixed(Src& s, std::uint32_t n, char* dst, std::uint32_t room) {
  std::uint8_t buf[256] = {};
  const std::uint32_t take = std::min({n, room, std::uint32_t{sizeof buf}});
  if (!s.read(buf, take)) return false;
  std::memcpy(dst, buf, take);
  return true;
}

// The INFO list's chunks in [from, end): false when a chunk overruns it.
bool parse_info(Src& s, fmt_movie_t* m, avidemux_local_ctx_t* lc, std::uint32_t from, std::uint32_t end) {
  std::uint32_t p = from;
  // p never passes end, so the unsigned difference cannot wrap: each size is checked before p
  // moves over it.
  while (end - p >= 8) {
    s.seek(p);
    const std::uint32_t code = s.be32(), size = s.le32();
    if (!s.ok()) return false;
    if (std::uint64_t{size} + 8 > end - p) {
      printk("fmt_avidemux_parse() boxsz<(size+8)");
      return false;
    }
    if (code == fcc("ICRD")) {
      // Cleared first so that a shorter text leaves nothing of an earlier one behind.
      std::memset(m->date_str, 0, sizeof m->date_str);
      read_fixed(s, size, m->date_str, sizeof m->date_str);
      m->date_len = std::min<std::uint32_t>(size, sizeof m->date_str);
    } else if (code == fcc("ICRT")) {
      std::memset(m->time_str, 0, sizeof m->time_str);
      read_fixed(s, size, m->time_str, sizeof m->time_str);
      m->time_len = std::min<std::uint32_t>(size, sizeof m->time_str);
    } else if (code == fcc("INAM")) {
      read_fixed(s, size, lc->inam, sizeof lc->inam);
      lc->has_inam = 1;
    } else if (code == fcc("ISFT")) {
      read_fixed(s, size, lc->isft, sizeof lc->isft);
      lc->has_isft = 1;
    } else if (code == fcc("ICMT")) {
      // The comment is not read here; the record only notes where its bytes start and how many
      // there are.
      m->user_box_size = size;
      m->user_box_pos = p + 8;
    }
    p += 8 + size;
    // The pad byte is skipped only if there is room for it, since a list may end right after an
    // odd chunk.
    if (p < end && (size & 1u)) ++p;
  }
  return s.ok();
}

// One stream list (its chunks in [from, end)).
void parse_strl(Src& s, avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t from, std::uint32_t end, Seen& seen) {
  s.seek(from);
  const std::uint32_t code = s.be32(), size = s.le32();
  // The stream header must be the first chunk of the list. A list that fails here is passed over
  // without an error; if it was the video one, seen.video stays false and the file is refused at
  // the end.
  if (!s.ok() || code != fcc("strh") || size < 56 || std::uint64_t{size} + 8 > end - from) return;
  const std::uint32_t type = s.be32(), handler = s.be32();
  s.le32();  // dwFlags
  s.le32();  // wPriority, wLanguage
  s.le32();  // dwInitialFrames
  const std::uint32_t scale = s.le32(), rate = s.le32();
  s.le32();  // dwStart
  const std::uint32_t length = s.le32(), suggested = s.le32();
  s.le32();  // dwQuality
  s.le32();  // dwSampleSize
  s.le32();  // rcFrame left, top
  const std::uint32_t rc = s.le32();
  if (!s.ok()) return;
  int track = -1;
  if (type == fcc("vids")) {
    m->vcfno = length;
    // Clip length in milliseconds: 300 frames of scale 1001 at rate 30000 give 10010.
    m->limit = rate ? static_cast<std::uint32_t>(length * (scale * 1000.0 / rate)) : 0;
    lc->vbuf_size = suggested;
    m->width = rc & 0xffffu;
    m->height = rc >> 16;
  } else if (type == fcc("auds")) {
    m->frmsz_a = static_cast<std::uint16_t>(scale);
    m->sample_rate = rate;
    m->acfno = length;
    lc->abuf_size = suggested;
  } else if (type == fcc("dats")) {
    // The record has room for two data streams, and further ones are ignored. misc_count rises
    // only at the end of this function, so a list that fails to read is not counted.
    if (m->misc_count >= 2) return;
    track = m->misc_count;
    ext_track_t& t = m->misc[track];
    t.type = handler;
    t.duration = scale;
    t.frames = length;
  } else {
    return;
  }
  // The format and index chunks follow the header, whose size is rounded up to an even number.
  std::uint32_t p = from + 8 + padded(size);
  std::uint32_t bits = 0;
  // Padding can carry p one byte past end, so p < end is tested before the subtraction.
  while (p < end && end - p >= 8) {
    s.seek(p);
    const std::uint32_t c = s.be32(), sz = s.le32();
    if (!s.ok() || std::uint64_t{sz} + 8 > end - p) break;
    // The position of the first standard index is the low word of the first super index entry, 24
    // bytes into the payload. Only this one is noted for each stream, so it has to cover all
    // chunks; ix_fits checks that.
    if (c == fcc("indx") && sz >= 32) {
      s.seek(p + 8 + 24);
      const std::uint32_t at = s.le32();
      if (type == fcc("vids")) lc->indx_pos_v = at;
      else if (type == fcc("auds")) lc->indx_pos_a = at;
      else lc->indx_pos_m[track] = at;
    } else if (c == fcc("strf") && type == fcc("vids") && sz >= 20) {
      s.le32();
      m->disp_width = static_cast<std::uint16_t>(s.le32());
      m->disp_height = static_cast<std::uint16_t>(s.le32());
      s.le32();
      m->vcodec = s.be32();
    } else if (c == fcc("strf") && type == fcc("auds") && sz >= 16) {
      m->audio_fmt = s.le16();
      m->channels = s.le16();
      s.le32();
      s.le32();
      s.le16();
      bits = s.le16();
    }
    p += 8 + padded(sz);
  }
  if (!s.ok()) {
    printk(type == fcc("vids")   ? "fmt_avidemux_parse_strl_v() p_source->seek fail %d"
           : type == fcc("auds") ? "fmt_avidemux_parse_strl_a() p_source->seek fail %d"
                                 : "fmt_avidemux_parse_strl_m() p_source->seek fail %d",
           -1);
    m->err = 1;
    return;
  }
  if (type == fcc("vids")) {
    seen.video = true;
  } else if (type == fcc("auds")) {
    if (m->audio_fmt == 1) {
      // The record's sample width first; the file's when the record has none.
      if (m->bits_per_sample == 0) m->bits_per_sample = static_cast<std::uint8_t>(bits);
      // Whole bytes in a sample. Fewer than 8 bits give 0, which is refused because the sample
      // count below divides by it.
      const std::uint32_t bytes = m->bits_per_sample >> 3;
      if (bytes == 0 || m->channels == 0) {
        printk("fmt_avidemux_parse_strl_a(): PCM of %u bits and %u channels refused", m->bits_per_sample,
               m->channels);
        seen.broken = true;
        return;
      }
      if (lc->abuf_size == 0) {
        printk("fmt_avidemux_parse_strl_a() sug buf size is zero!");
        m->frmsz_a = 1024;
      } else {
        // Samples in a chunk from the suggested buffer size: 4096 bytes of 2-byte stereo samples
        // are 1024.
        m->frmsz_a = static_cast<std::uint16_t>(lc->abuf_size / bytes / m->channels);
      }
      // A small buffer size, or one whose low 16 bits come out as 0, ends here, ahead of the
      // division that follows.
      if (m->frmsz_a == 0) {
        seen.broken = true;
        return;
      }
      // For PCM the header's length is taken as samples and turned into chunks: 480000 samples in
      // chunks of 1024 are 468, with the remainder dropped.
      m->acfno /= m->frmsz_a;
    }
    seen.audio = true;
  } else {
    ++m->misc_count;
  }
}

// The first picture's parameter sets: `cabac` from its first PPS.
bool parse_sps_pps(Src& s, avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t length) {
  std::uint8_t buf[136] = {};
  // Only the start of the picture is read, less if the file ends sooner. parse_movi has already
  // found the picture's chunk inside the file, so the difference cannot wrap.
  const std::uint32_t n = std::min<std::uint32_t>(136, length - lc->first_vpos);
  s.seek(lc->first_vpos);
  if (!s.read(buf, n)) {
    printk("fmt_avidemux_parse_sps_pps() p_source->read fail %d", -1);
    m->err = 1;
    return false;
  }
  h264_sps_t sps{};
  bool have_sps = false, have_pps = false;
  // Units behind 00 00 01 start codes.
  std::uint32_t i = 0;
  // Walks the NAL units until a PPS has been parsed, which needs an SPS before it. The last unit
  // in the buffer may be cut off and is still offered to the parser.
  while (i + 3 < n && !have_pps) {
    if (!(buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1)) {
      ++i;
      continue;
    }
    const std::uint32_t start = i + 3;
    std::uint32_t e = start;
    while (e + 2 < n && !(buf[e] == 0 && buf[e + 1] == 0 && (buf[e + 2] == 1 || buf[e + 2] == 0))) ++e;
    // No further start code was found, so the unit runs to the end of what was read.
    if (e + 2 >= n) e = n;
    if (start < e) {
      const std::uint32_t type = buf[start] & 0x1fu;
      // The low five bits of the first byte are the NAL type, 7 for an SPS and 8 for a PPS. The
      // parsers get the bytes behind it.
      if (type == 7 && fmt_h264_parse_sps(buf + start + 1, e - start - 1, &sps) >= 0) have_sps = true;
      if (type == 8 && have_sps) {
        h264_pps_t pps{};
        // The PPS parser takes the chroma format of the SPS, which is why a PPS met before an SPS
        // is passed over.
        if (fmt_h264_parse_pps(buf + start + 1, e - start - 1, &pps, sps.chroma_format_idc) >= 0) {
          m->cabac = pps.entropy_coding_mode_flag;
          have_pps = true;
        }
      }
    }
    // Goes on at the end of this unit; e is never below start, so the loop always advances.
    i = e;
  }
  if (!have_pps) printk("fmt_avidemux_parse_sps_pps(): no parameter sets in the first frame");
  return have_pps;
}

// The `movi` list from its FourCC on: the standard index chunks in front,
// then the first picture.
bool parse_movi(Src& s, avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t at, Seen& seen) {
  // The position of the movi FourCC itself, not of the LIST header. The offsets in the standard
  // indexes count from here.
  lc->movi_pos = at;
  m->movi_ix_bytes = 0;
  std::uint32_t p = at + 4;
  for (;;) {
    // A size of 0 asks only for room for the 8 header bytes, so the header is not read past the
    // file end.
    if (!fits(p, 0, seen.length)) {
      printk("fmt_avidemux_parse(): Incomplete clip");
      return false;
    }
    s.seek(p);
    const std::uint32_t code = s.be32(), size = s.le32();
    if (!s.ok()) return false;
    if (!fits(p, size, seen.length)) {
      printk("fmt_avidemux_parse(): chunk 0x%x of %u bytes at 0x%x passes the file end", code, size, p);
      return false;
    }
    // Ends the loop at the first video chunk that has a payload. An empty one falls through to the
    // unknown tag and is an error.
    if ((code == fcc("00dc") || code == fcc("00db")) && size != 0) {
      lc->first_vsize = size;
      lc->first_vpos = p + 8;
      break;
    }
    // Compares the first three letters and takes '0' to '?' as the fourth, the sixteen characters
    // that follow '0' in ASCII, itself included.
    if ((code >> 8) == (fcc("ix0 ") >> 8) && (code & 0xffu) >= '0' && (code & 0xffu) <= '?') {
      m->movi_ix_bytes += size + 8;
      p += 8 + padded(size);
      continue;
    }
    printk("fmt_avidemux_parse() met unknown tag 0x%x", code);
    m->err = 1;
    return false;
  }
  seen.sps = parse_sps_pps(s, lc, m, seen.length);
  if (seen.priv == 0 && lc->indx_pos_a != 0) {
    // The private chunk may also stand right behind the audio index, whose header takes 32 bytes
    // and each entry 8. An index at 4096 with 100 entries ends at 4928. The 12 bytes tested next
    // are id, size and signature.
    const std::uint64_t q = std::uint64_t{lc->indx_pos_a} + 8ull * m->acfno + 32;
    if (q + 12 <= seen.length) {
      s.seek(static_cast<std::uint32_t>(q));
      s.be32();
      const std::uint32_t size = s.le32(), sig = s.be32();
      if (s.ok() && (sig == fcc("CDET") || sig == fcc("VLTA"))) {
        m->timescale = 90000;
        seen.priv = parse_priv(s, lc, m, size, seen);
        lc->priv_in_header = 0;
      }
    }
  }
  return true;
}

// The header `JUNK`: thumbnail entries, then the private chunk.
void parse_junk(Src& s, avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t start, std::uint32_t size,
                Seen& seen) {
  // left and p move together, so left is what remains of the JUNK payload from p on.
  std::uint32_t left = size, p = start + 8;
  while (left >= 8) {
    s.seek(p);
    if (s.be32() != 0xa974686du) break;
    const std::uint32_t esize = s.le32();
    if (!s.ok() || std::uint64_t{esize} + 8 > left) {
      printk("fmt_avidemux_parse(): thumbnail entry of %u bytes does not fit its JUNK", esize);
      seen.broken = true;
      return;
    }
    // The position lies behind the entry's own header while the size includes those 8 bytes, so
    // adding thm_size to p steps over the whole entry. Of several entries the last one stays in
    // the record.
    m->thm_pos = p + 8;
    m->thm_size = esize + 8;
    m->thm_word = esize >= 4 ? s.le32() : 0;
    // For an entry under 4 bytes the subtraction wraps to a large number, but thm_word is 0 then
    // and the test stays false.
    if (m->thm_word > esize - 4) {
      printk("fmt_avidemux_parse(): thumbnail of %u bytes in an entry of %u", m->thm_word, esize);
      m->thm_word = 0;
    }
    // The word read here ends 171 bytes into the entry, so shorter entries leave thm_hi and thm_lo
    // alone.
    if (m->thm_word != 0 && std::uint64_t{4} + 163 + 4 <= esize) {
      s.seek(m->thm_pos + 4 + 163);
      const std::uint32_t v = s.be32();
      m->thm_hi = static_cast<std::uint16_t>(v >> 16);
      m->thm_lo = static_cast<std::uint16_t>(v);
    }
    p += m->thm_size;
    left -= m->thm_size;
  }
  if (left >= 4) {
    // The loop may have read a word at p that was no thumbnail entry, so the position is set back
    // before the signature is read.
    s.seek(p);
    const std::uint32_t sig = s.be32();
    if (s.ok() && (sig == fcc("CDET") || sig == fcc("VLTA"))) {
      m->timescale = 90000;
      seen.priv = parse_priv(s, lc, m, left, seen);
      lc->priv_in_header = 1;
    }
  }
  if (!s.ok()) {
    printk("fmt_avidemux_parse() p_source->seek fail %d", -1);
    m->err = 1;
  }
}

// A standard index chunk of `count` entries based on the first movi.
bool ix_fits(Src& s, const avidemux_local_ctx_t* lc, std::uint32_t at, std::uint32_t count, std::uint32_t length,
             const char* what) {
  // A stream without chunks needs no index, and its position may be 0.
  if (count == 0) return true;
  // A standard index has a 32-byte header and 8 bytes an entry. The sum is made in 64 bits, so a
  // large count cannot wrap below the length.
  if (at == 0 || std::uint64_t{at} + 32 + 8ull * count > length) {
    printk("AVIDEMUX: %s index of %u entries at 0x%x passes the file end 0x%x", what, count, at, length);
    return false;
  }
  s.seek(at);
  const std::uint32_t code = s.be32(), size = s.le32(), longs = s.le16();
  s.le16();
  const std::uint32_t used = s.le32();
  s.le32();
  const std::uint32_t base = s.le32(), base_hi = s.le32();
  // Two 32-bit words make an entry, and the index may hold more entries than asked for but not
  // fewer. The base must be this movi list, because chunk_whole adds movi_pos to the offsets
  // without looking at the base again.
  if (!s.ok() || (code >> 16) != (fcc("ix00") >> 16) || longs != 2 || used < count ||
      std::uint64_t{size} < 24 + 8ull * count || base != lc->movi_pos || base_hi != 0) {
    printk("AVIDEMUX: %s index at 0x%x does not cover %u chunks of this movi", what, at, count);
    return false;
  }
  return true;
}

// A file cut short (a copy torn, a card pulled while it was written) ends
// before the end its RIFF lists declare.
bool cut_short(Src& s, const avidemux_local_ctx_t* lc, std::uint32_t L) {
  // Hops from one RIFF list to the next by their declared sizes, starting behind the first. A
  // declared end of 1000 in a file of 900 bytes is cut short; in one of 1000 bytes it is not.
  std::uint64_t at = lc->riff_size;
  while (at < L) {
    // Too few bytes for another list header, which counts as a list cut off at its start.
    if (L - at < 8) return true;
    s.seek(static_cast<std::uint32_t>(at));
    const std::uint32_t code = s.be32(), size = s.le32();
    // Data other than a RIFF list behind the last one does not make the file cut short.
    if (!s.ok() || code != fcc("RIFF")) return false;
    at += 8 + std::uint64_t{size};
  }
  return at > L;
}

// The first of `count` entries for which `whole` fails; the ones before it
// pass (the tables rise).
template <typename Whole>
std::uint32_t whole_prefix(std::uint32_t count, Whole whole) {
  // Entries below lo pass and those from hi on fail, until the two meet. Of 8 entries with 0 to 4
  // whole, it tries 4, 6 and 5 and returns 5. It needs the passing entries to come first.
  std::uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (whole(mid)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Whether entry i of the standard index at `at` names a chunk whole in the
// L bytes the file holds.
bool chunk_whole(Src& s, const avidemux_local_ctx_t* lc, std::uint32_t at, std::uint32_t i, std::uint32_t L) {
  // Skips the 32-byte index header, then 8 bytes for each entry before i.
  s.seek(at + 32 + 8 * i);
  const std::uint64_t off = std::uint64_t{lc->movi_pos} + s.le32();
  // Bit 31 marks a frame that is no key frame and does not belong to the size.
  const std::uint32_t size = s.le32() & 0x7fffffffu;
  return s.ok() && off + size <= L;
}

// Entries of the standard index at `at` whose chunks lie whole in the file.
std::uint32_t whole_chunks(Src& s, const avidemux_local_ctx_t* lc, std::uint32_t at, std::uint32_t count,
                           std::uint32_t L) {
  return whole_prefix(count, [&](std::uint32_t i) { return chunk_whole(s, lc, at, i, L); });
}

// A file cut short plays the frames and chunks whole in it and ends: the
// counts, the key-frame table and the length stop there. False when no
// picture is whole.
bool keep_whole(Src& s, avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t L) {
  const std::uint32_t v = whole_chunks(s, lc, lc->indx_pos_v, m->vcfno, L);
  if (v == 0 || !s.ok()) {
    printk("AVIDEMUX: %s is cut short before its first picture", NarrowName(m).text);
    return false;
  }
  if (v < m->vcfno) {
    // Key frames are numbered from 1, so those numbered up to v remain. With v = 40 and keys 1,
    // 16, 31 and 46, K is 3 and the last key is 31. K is at least 1, because parse_priv requires
    // the first key to be 1 and v is not 0 here.
    const std::uint32_t K = whole_prefix(lc->kfrm_count, [&](std::uint32_t i) {
      s.seek(lc->kfrm_pos + 4 * i);
      return s.be32() <= v;
    });
    s.seek(lc->kfrm_pos + 4 * (K - 1));
    lc->kfrm_count = K;
    lc->last_kfrm = m->last_key_no = s.be32();
    // The rule parse_priv applied to the whole clip must hold again for the shortened one.
    if (v < lc->last_kfrm || v - lc->last_kfrm >= std::uint64_t{m->N} * m->idr_interval) {
      printk("The last GOP's frame number exceeds N * idr_interval, invalid");
      return false;
    }
    m->vcfno = v;
    m->limit = static_cast<std::uint32_t>(v * (m->scale * 1000.0 / m->rate));
  }
  // Each stream is cut to its own whole chunks, so audio and data may end a little before or after
  // the last picture.
  if (m->audio_fmt != 0) m->acfno = whole_chunks(s, lc, lc->indx_pos_a, m->acfno, L);
  for (int k = 0; k < m->misc_count; ++k)
    m->misc[k].frames = whole_chunks(s, lc, lc->indx_pos_m[k], m->misc[k].frames, L);
  lc->torn = 1;
  printk("AVIDEMUX: %s is cut short: %u pictures, %u audio chunks whole", NarrowName(m).text, m->vcfno, m->acfno);
  return s.ok();
}

// What the reader needs of the header to index, time and divide safely.
bool consistent(Src& s, avidemux_local_ctx_t* lc, fmt_movie_t* m, const Seen& seen) {
  const std::uint32_t L = seen.length;
  if (m->vcfno == 0) return false;
  // The table needs 4 bytes for each frame and must end within the private chunk. parse_priv
  // checked room for only one entry, as the bound on its size does not involve the frame count.
  if (seen.priv_end != 0 && std::uint64_t{lc->cts_pos} + 4ull * m->vcfno > seen.priv_end) {
    printk("AVIDEMUX: the composition table does not hold %u frames", m->vcfno);
    return false;
  }
  if (!ix_fits(s, lc, lc->indx_pos_v, m->vcfno, L, "video")) return false;
  if (seen.audio && m->audio_fmt != 0) {
    // Both serve as divisors for the audio times.
    if (m->sample_rate == 0 || m->frmsz_a == 0) {
      printk("AVIDEMUX: audio rate %u, %u samples a chunk refused", m->sample_rate, m->frmsz_a);
      return false;
    }
    if (!ix_fits(s, lc, lc->indx_pos_a, m->acfno, L, "audio")) return false;
  }
  for (int k = 0; k < m->misc_count; ++k) {
    if (m->misc[k].duration == 0) {
      printk("AVIDEMUX: misc[%d] of sample duration 0 refused", k);
      return false;
    }
    if (!ix_fits(s, lc, lc->indx_pos_m[k], m->misc[k].frames, L, "misc")) return false;
  }
  if (!s.ok()) return false;
  // Cut at the end of a RIFF list, the file's lists all end in it: the
  // last picture is past the end all the same.
  const bool torn = cut_short(s, lc, L) || !chunk_whole(s, lc, lc->indx_pos_v, m->vcfno - 1, L);
  // A complete file passes as it is; one cut short passes only if keep_whole finds pictures to
  // play, and then with reduced counts.
  return !torn || keep_whole(s, lc, m, L);
}

}  // namespace

int fmt_avidemux_parse(avidemux_local_ctx_t* lc, fmt_movie_t* m, const fmt_stream_ref_t* src) {
  Src s(src);
  Seen seen;
  seen.length = static_cast<std::uint32_t>(src->ops->getlength(src->handle));
  // A record can be parsed again, so what an earlier parse left is cleared before the walk adds to
  // it.
  m->misc_count = 0;
  m->audio_fmt = 0;
  m->vcfno = m->acfno = 0;
  m->rate = m->scale = 0;
  m->timescale = 90000;
  lc->torn = 0;
  lc->indx_pos_v = lc->indx_pos_a = lc->indx_pos_m[0] = lc->indx_pos_m[1] = 0;
  std::uint32_t p = s.pos();
  bool done = false;
  // The walk goes through the chunks in file order and stops at the movi list, at the first fault
  // or at the file end. Containers such as hdrl are entered instead of skipped, so their stream
  // lists turn up in this same loop.
  while (!done && !seen.broken && !m->err && p < seen.length) {
    if (seen.length - p < 8) break;
    s.seek(p);
    const std::uint32_t code = s.be32(), size = s.le32();
    if (!s.ok()) {
      seen.walk_failed = true;
      break;
    }
    // An empty chunk is refused wherever the walk meets it, before its type is looked at.
    if (size == 0) {
      printk("fmt_avidemux_parse(): chunk 0x%x at 0x%x of size 0", code, p);
      seen.broken = true;
      break;
    }
    if (code == fcc("RIFF")) {
      lc->riff_size = size + 8;
      p += 12;  // the form type is read past
      continue;
    }
    if (code == fcc("LIST")) {
      // Only the movi list may run past the file end, as it does in a file cut short. Testing that
      // reads the list type, so the position is set again below.
      if (size < 4 || (!fits(p, size, seen.length) && s.be32() != fcc("movi"))) {
        printk("fmt_avidemux_parse(): LIST of %u bytes at 0x%x passes the file end", size, p);
        seen.broken = true;
        break;
      }
      s.seek(p + 8);
      const std::uint32_t type = s.be32();
      const std::uint32_t end = p + 8 + size;  // checked above except for movi
      if (type == fcc("hdrl")) {
        const std::uint32_t c = s.be32(), sz = s.le32();
        // The list is at least 4 bytes long, so p + 12 does not pass end and the difference cannot
        // wrap.
        if (!s.ok() || std::uint64_t{sz} + 8 > end - (p + 12)) {
          seen.broken = true;
          break;
        }
        if (c == fcc("avih") && sz >= 56) {
          // The total frame count lies 16 bytes into the avih payload, which starts 20 bytes after
          // the LIST header does.
          s.seek(p + 20 + 16);
          lc->total_frames = s.le32();
          seen.avih = true;
        }
        // Steps over the list header and avih only, so the next round meets the first chunk behind
        // avih.
        p += 20 + padded(sz);
      } else if (type == fcc("INFO")) {
        lc->info_size = size + 8;
        if (!parse_info(s, m, lc, p + 12, end)) {
          m->err = 1;
          m->valid = 0;
          seen.walk_failed = true;
          break;
        }
        p = end + (size & 1u);
      } else if (type == fcc("strl")) {
        parse_strl(s, lc, m, p + 12, end, seen);
        p = end + (size & 1u);
      } else if (type == fcc("odml")) {
        p = end + (size & 1u);
      } else if (type == fcc("movi")) {
        if (!parse_movi(s, lc, m, p + 8, seen)) {
          if (m->err) seen.walk_failed = true;
          else seen.broken = true;
        }
        // The walk ends at movi in any case, so the header, the stream lists and a private chunk
        // in JUNK have to come before it.
        done = true;
      } else {
        p += 12;  // entered: its chunks are read as top-level chunks
      }
      continue;
    }
    if (!fits(p, size, seen.length)) {
      printk("fmt_avidemux_parse(): chunk 0x%x of %u bytes at 0x%x passes the file end 0x%x", code, size, p,
             seen.length);
      seen.broken = true;
      break;
    }
    if (code == fcc("JUNK")) {
      // The private chunk is checked against the video frame count, so this JUNK has to follow the
      // video stream list.
      parse_junk(s, lc, m, p, size, seen);
    } else if (code == fcc("00dc")) {
      printk("fmt_avidemux_parse(): Incomplete clip");
      break;
    }
    // Any other chunk (none in this system's files) is skipped whole.
    p += 8 + padded(size);
  }
  if (seen.walk_failed || (!s.ok() && !seen.broken)) {
    printk("fmt_avidemux_parse() p_source->seek failed %d", -1);
    m->err = 1;
  }
  // The order matters: consistent runs only when the tables and rates it reads have been filled
  // in, and it may still lower the counts of a file cut short.
  const bool valid = !seen.broken && !m->err && s.ok() && seen.avih && seen.video && seen.priv == 1 && seen.sps &&
                     consistent(s, lc, m, seen);
  if (!seen.audio) {
    m->audio_fmt = 0;
    m->acfno = 0;
  }
  if (valid) {
    m->parsed = lc->parsed = 1;
    m->valid = 1;
    m->fsize = lc->parsed_fsize = m->end_pos = seen.length;
    // Without audio both become 1, so the duration worked out from them below stays defined.
    if (!seen.audio) {
      m->sample_rate = 1;
      m->frmsz_a = 1;
    }
  } else {
    printk("AVI demuxer: %s is not valid", NarrowName(m).text);
    m->sample_rate = 1;
    m->frmsz_a = 1;
    m->valid = 0;
    m->parsed = lc->parsed = 0;
  }
  m->vdelta = m->rate ? m->scale * 1.0 * 90000.0 / m->rate : 0.0;
  m->adelta = m->sample_rate ? m->frmsz_a * 1.0 * 90000.0 / m->sample_rate : 0.0;
  if (src->ops->func && src->ops->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(src->handle)) > 0 &&
      !m->valid)
    m->parsed = lc->parsed = 0;
  // A failed seek returns 0 with err set, so a caller has to look at err and valid as well as the
  // result.
  if (seen.walk_failed) return 0;
  return valid ? 0 : -1;
}

// ---- the module
namespace {

avidemux_local_ctx_t* local_of(ctx_format_t* ctx) { return static_cast<avidemux_local_ctx_t*>(ctx->instance); }
fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->record); }
int file_size(const fmt_movie_t* m) { return AMP_system_cmd(0xb0000087u, w(m->name), 0); }

}  // namespace

void fmt_avidemux_reset(void) { g_mod = Module{}; }

int fmt_avidemux_init(void) {
  Module& md = g_mod;
  if (md.inited) {
    printk("VLTA avidemux fmt was initialized");
    return -1;
  }
  T_CMTX cm{0, 0};
  const ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("VLTA avidemux fmt can't create mutex");
    return -1;
  }
  md.mutex = static_cast<std::int16_t>(mtx);
  md.max_ctx = kMaxCtx;
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(avidemux_local_ctx_t) * kMaxCtx) < 0) {
    printk("FMT: allocate avidemux fmt context failed");
    return -1;
  }
  md.ctx = static_cast<avidemux_local_ctx_t*>(p);
  // An empty name marks a slot that was never used, and the search in open skips it.
  std::memset(md.ctx, 0, sizeof(avidemux_local_ctx_t) * kMaxCtx);
  md.next_ctx = 0;
  md.inited = 1;
  return 0;
}

// Takes no settings: every call returns -1.
int fmt_avidemux_set(ctx_format_t* ctx, std::uint32_t, VP_INT) {
  if (ctx != nullptr) MwMutexLock lock(g_mod.mutex);
  return -1;
}

int fmt_avidemux_get(ctx_format_t* ctx, std::uint32_t, VP_INT) {
  if (ctx != nullptr) MwMutexLock lock(g_mod.mutex);
  return -1;
}

// Contexts are kept by file name after a close, so opening the same file again finds the tables of
// its earlier parse. Parsing itself waits for the first process call.
int fmt_avidemux_open(ctx_format_t* ctx) {
  Module& md = g_mod;
  fmt_movie_t* m = movie_of(ctx);
  avidemux_local_ctx_t* lc = nullptr;
  {
    MwMutexLock lock(md.mutex);
    for (std::uint32_t i = 0; i < md.max_ctx && lc == nullptr; ++i)
      if (md.ctx[i].name[0] != 0 && mw_wcscmp(md.ctx[i].name, m->name) == 0) lc = &md.ctx[i];
    if (lc != nullptr) {
      // A different size means that the file has changed, so the kept parse is dropped and process
      // runs it anew.
      if (static_cast<std::uint32_t>(file_size(m)) != lc->parsed_fsize) lc->parsed = 0;
    } else if (md.ctx != nullptr) {
      // No context has this name, so the next slot in the ring is cleared and taken. After 64
      // different names the 65th reuses slot 0.
      lc = &md.ctx[md.next_ctx];
      std::memset(lc, 0, sizeof *lc);
      std::memcpy(lc->name, m->name, sizeof lc->name);
      md.next_ctx = (md.next_ctx + 1) % md.max_ctx;
    }
    if (lc == nullptr) {
      printk("VLTA avidemux cannot find local context");
      return -1;
    }
    lc->index = static_cast<std::uint8_t>(lc - md.ctx);
  }
  ctx->instance = lc;
  fmt_stream_ref_t& src = m->p_source;
  if (static_cast<std::int16_t>(src.ops->open(src.handle, m->name, u"r")) == -1) {
    printk("AVIDEMUX open(): cannot open real file %s", NarrowName(m).text);
    m->err = 1;
    return -1;
  }
  // Half a frame in 90 kHz ticks, 1501 for a frame of 3003. Audio starts that much after
  // apts_start. A record not parsed yet may have no rate, and then it is 0.
  const std::uint32_t h = m->rate ? static_cast<std::uint32_t>(m->scale * 1.0 * 90000.0 / m->rate) : 0;
  m->adts = m->apts_start + h / 2;
  // With no index memory set, the process commands that need it allocate it on first use.
  m->idx_mem = m->idx_mem_raw = nullptr;
  m->vno = m->ano = 0;
  lc->cur_gop = lc->off_v = lc->off_a = 0;
  for (int k = 0; k < 2; ++k) {
    m->misc[k].pending = 0;
    m->misc[k].cur_time = m->misc[k].start_time;
    lc->off_m[k] = 0;
  }
  m->vdts = static_cast<std::uint64_t>(m->vdts_off);
  m->trick_state = 0;
  // Only a start at offset 0 clears the flag; opening at a later position leaves it as the context
  // had it.
  if (m->vdts_off == 0) lc->audio_eos_fed = 0;
  m->err = 0;
  return 0;
}

int fmt_avidemux_close(ctx_format_t* ctx) {
  MwMutexLock lock(g_mod.mutex);
  fmt_movie_t* m = movie_of(ctx);
  if (m == nullptr) {
    printk("fmt_avidemux_close(): p_movie = 0, might has been closed before.");
    return -1;
  }
  const int r = m->p_source.ops->close(m->p_source.handle);
  if (r < 0) printk("fmt_avidemux_close(): stream_io_close() failed.");
  // The index stream is closed only together with its memory. The result returned is that of
  // closing the source.
  if (m->idx_mem != nullptr) {
    printk("avidemux release mpl");
    mw_mpl_rel(MW_MPL_FW_HEAP, m->idx_mem_raw);
    m->idx_mem = m->idx_mem_raw = nullptr;
    if (m->p_idx.ops) m->p_idx.ops->close(m->p_idx.handle);
  }
  return r;
}

namespace {

// With N = 15 and an idr_interval of 2, speeds up to 15 give 2, speeds from 30 on give 1 and those
// between give 0.
int speed_kind(const fmt_movie_t* m, std::uint32_t s) {
  if (s <= m->N) return 2;
  if (s >= std::uint32_t{m->N} * m->idr_interval) return 1;
  return 0;
}

std::uint32_t estimate_vno(const fmt_movie_t* m, std::int64_t t) {
  // Frame number from the time: 90090 ticks past the offset at 3003 a frame give 30. The value is
  // capped before the conversion, because a double beyond 32 bits has no defined result there, and
  // then held to the last frame. The clip must have at least one.
  const double est = static_cast<double>(t - m->vdts_off) / m->vdelta;
  return est <= 0 ? 0 : std::min(static_cast<std::uint32_t>(std::min(est, 4.0e9)), m->vcfno - 1);
}

}  // namespace

// Parses the file first if the record or the context is not marked parsed, then runs one command.
// A negative result with both time stamps at kEnded means that the file was refused.
int fmt_avidemux_process(ctx_format_t* ctx, std::uint32_t cmd, VP_INT a, VP_INT) {
  fmt_movie_t* m = movie_of(ctx);
  avidemux_local_ctx_t* lc = nullptr;
  {
    MwMutexLock lock(g_mod.mutex);
    lc = local_of(ctx);
  }
  if (lc == nullptr || m == nullptr) return -1;
  int r = 0;
  if (!(m->parsed && lc->parsed)) {
    m->p_source.ops->seek(m->p_source.handle, 0, 0);
    r = fmt_avidemux_parse(lc, m, &m->p_source);
  }
  auto refuse = [m] {
    m->vdts = m->adts = kEnded;
    return -1;
  };
  // The parse can return 0 after a failed seek, so the flags decide here and not r.
  if (!m->valid || m->err) return refuse();
  const auto t = static_cast<std::int64_t>(a);
  const std::uint32_t P = std::uint32_t{m->N} * m->idr_interval;
  switch (cmd) {
    case 1: break;
    case 3: r = fmt_avidemux_thumb(lc, m, t); break;
    case 5: {
      r = 0;
      if (m->idx_mem == nullptr && fmt_avidemux_init_mem(lc, m, 1) < 0) {
        r = -1;
        break;
      }
      if (m->vdts == kEnded && m->adts == kEnded) break;
      // The mode passed on is 1 while there is audio to feed and 2 otherwise, the same value the
      // faster forward speeds use.
      const bool audio = lc->audio_eos_fed == 0 && m->audio_fmt != 0 && m->acfno != 0;
      r = fmt_avidemux_forward(lc, m, static_cast<std::uint32_t>(t), audio ? 1 : 2, 1);
      break;
    }
    case 10:
      r = 0;
      if (m->audio_fmt == 0 || m->acfno == 0) break;
      r = fmt_avidemux_resume_a(lc, m, t);
      break;
    case 11:
    case 12:
      r = 0;
      if (m->idx_mem == nullptr && fmt_avidemux_init_mem(lc, m, 1) < 0) {
        r = -1;
        break;
      }
      // For these two commands the argument is a speed, not a time.
      fmt_avidemux_point_to_prev_target_frame_type(lc, m, speed_kind(m, static_cast<std::uint32_t>(t)));
      m->trick_state = 0;
      break;
    case 13:
    case 14: {
      const int dir = cmd == 13 ? 1 : 2;
      if (m->idx_mem == nullptr) {
        // Without index memory there is no current position to search from, so the frame is
        // estimated before init_mem is called.
        m->vno = estimate_vno(m, t);
        if (fmt_avidemux_init_mem(lc, m, dir) < 0) {
          r = -1;
          break;
        }
      }
      r = fmt_avidemux_time_search(lc, m, t, dir);
      break;
    }
    default: {
      r = 0;
      // The upper half is the direction, 1 forward or 2 backward, and the lower half the speed:
      // 0x00010008 is forward at 8. Any other direction does nothing and returns 0.
      const std::uint32_t dir = cmd >> 16, s = cmd & 0xffffu;
      if (dir != 1 && dir != 2) break;
      if (m->idx_mem == nullptr && fmt_avidemux_init_mem(lc, m, 1) < 0) {
        r = -1;
        break;
      }
      if (m->vdts == kEnded) break;
      const auto count = static_cast<std::uint32_t>(t);
      if (dir == 1) {
        r = s < P ? fmt_avidemux_forward(lc, m, count, 2, s) : fmt_avidemux_forward_idr(lc, m, count, s);
      } else if (s < m->N) {
        r = fmt_avidemux_backward(lc, m, count, s);
      } else if (s == m->N) {
        r = fmt_avidemux_backward_i_idr(lc, m, count, s);
      } else {
        r = fmt_avidemux_backward_idr(lc, m, count, s);
      }
      break;
    }
  }
  // A command can set err while it reads, so the flags are tested again before its result is
  // passed on.
  if (!m->valid || m->err) return refuse();
  return r;
}

int fmt_avidemux_func(std::uint32_t cmd, VP_INT arg) {
  // The null entry ends the list of extensions.
  static constexpr const char16_t* kExts[] = {u"AVI", nullptr};
  if (cmd == MW_FMT_PROBE_EXTENSION) return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), kExts);
  if (cmd == MW_FMT_GET_KIND) return FMT_KIND_DEMUXER;
  printk("AVIDEMUX fmt_avidemux_func() no such command 0x%x", cmd);
  return -1;
}

// The entries are matched to the members by position, so their order must follow mw_format_ops.
const mw_format_ops fmt_avidemux{fmt_avidemux_init,  fmt_avidemux_set,     fmt_avidemux_get, fmt_avidemux_open,
                                 fmt_avidemux_close, fmt_avidemux_process, fmt_avidemux_func};
