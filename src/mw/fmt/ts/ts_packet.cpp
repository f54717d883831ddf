// The packet writers: each builds one 188-byte packet at the instance's
// staging position (tables, PCR, null, and the next packet of a video,
// audio or GPS access unit).
#include <algorithm>
#include <cstring>

#include "dsp/iavobj.h"
#include "mw/fmt_conv.h"
#include "soc/dram.h"
#include "sys/printk.h"
#include "ts_priv.h"

// Mode 1 takes the first code of each pair, every other mode the second. Height 1088 shares the
// codes of 1080 because it is the same picture rounded up to whole 16-line macroblocks (68 * 16).
// An unlisted height returns 0, which is also the code of 720 lines outside mode 1.
std::uint8_t avchd_video_format_code(const fmt_movie_t* m) {
  const bool progressive = m->mode == 1;
  switch (m->height) {
    case 480: return progressive ? 3 : 1;
    case 720: return progressive ? 5 : 0;
    case 576: return progressive ? 7 : 2;
    case 1080: case 1088: return progressive ? 6 : 4;
    default: return 0;
  }
}

// Scale over rate is the frame duration, here in units of 1/180000 s: 30000/1001 gives 1001 *
// 180000 / 30000 = 6006 and code 4. The product is 64-bit since a scale above 23860 would overflow
// 32 bits. Rate 0 has to leave before the division.
std::uint8_t avchd_frame_rate_code(const fmt_movie_t* m) {
  if (m->rate == 0) return 0;
  switch (std::uint64_t{m->scale} * 180000 / m->rate) {
    case 3000: case 3003: return 7;
    case 3600: return 6;
    case 6000: case 6006: return 4;
    case 7200: return 3;
    default: return 0;
  }
}

namespace ts {
namespace {

constexpr std::uint32_t kGps = 0x67707320u;  // 'gps '

// Assembles a little-endian word byte by byte, so neither the alignment of p nor the byte order of
// the CPU matters.
std::uint32_t rle32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// A frame descriptor in DRAM.
struct Desc {
  // Points at the 16 live bytes in DRAM, not at a copy, so take() is seen by later walks over the
  // same descriptors. Null until desc_at or next_untaken fills it.
  std::uint8_t* p = nullptr;
  std::uint32_t pts() const { return rle32(p + 4); }
  std::uint32_t start() const { return rle32(p + 8); }
  // The last word packs the size above one byte of flags: 0x00123485 reads as size 0x1234,
  // two_fields set and type 5.
  std::uint32_t size() const { return rle32(p + 12) >> 8; }
  std::uint32_t type() const { return rle32(p + 12) & 7; }
  bool two_fields() const { return (p[12] & 0x80) != 0; }
  // Marks the descriptor by overwriting its time stamp, which is lost from then on; read pts()
  // before calling this.
  void take() {
    p[4] = static_cast<std::uint8_t>(kTaken), p[5] = static_cast<std::uint8_t>(kTaken >> 8);
    p[6] = static_cast<std::uint8_t>(kTaken >> 16), p[7] = static_cast<std::uint8_t>(kTaken >> 24);
  }
};

// n counts from 1 at the oldest descriptor still held. A negative count is refused before the
// cast, which would otherwise turn it into a huge number and let any n pass.
bool desc_at(std::uint32_t obj, std::uint32_t n, Desc* out) {
  const int avail = iavobj_check_avail_desc(static_cast<int>(obj));
  if (avail < 0 || n > static_cast<std::uint32_t>(avail) || n == 0) return false;
  std::uint32_t slot = iavobj_peek_next_frame(static_cast<int>(obj), static_cast<int>(n));
  if (slot == 0xffffffffu) return false;
  out->p = static_cast<std::uint8_t*>(dram_span(slot, 16));
  return true;
}

// The first descriptor not yet taken (of the movie's encoder stream for
// video) within `depth`: 1 found, 0 none yet.
int next_untaken(std::uint32_t obj, std::uint32_t depth, int stream, Desc* out, std::uint32_t* pos) {
  std::uint32_t last = 0;
  for (std::uint32_t n = 1; n <= depth; ++n) {
    Desc d;
    if (stream >= 0) {
      if (!desc_at(obj, n, &d)) return 0;
    } else {
      // Track objects have no count of descriptors to ask: past the last
      // one the peek answers the same slot again.
      const std::uint32_t slot = iavobj_peek_next_frame(static_cast<int>(obj), static_cast<int>(n));
      // The n > 1 test keeps a valid first slot of 0 from matching the initial value of `last`.
      if (slot == 0xffffffffu || (n > 1 && slot == last)) return 0;
      last = slot;
      d.p = static_cast<std::uint8_t*>(dram_span(slot, 16));
    }
    if (d.pts() == kTaken) continue;
    // Empty and end-of-stream descriptors skip the stream check and are returned as found, so the
    // caller has to test the size itself.
    if (stream >= 0 && d.size() != 0 && d.size() != IAV_SIZE_EOS) {
      bits_info_t b{};
      std::memcpy(&b, d.p, 16);
      if (fmt_get_desc_stream(&b) != stream) continue;
    }
    *out = d;
    *pos = n;
    return 1;
  }
  // Everything within `depth` was taken or belongs to another stream; the caller sees the same
  // answer as for no frame yet.
  return 0;
}

// Needs kPacket free bytes behind stage_pos. Writers fill the packet first and only then advance
// the position.
std::uint8_t* here(Temp* t) { return t->stage + t->stage_pos; }

// Spreads 33 bits over five bytes as 3 + 15 + 15, each group closed by a marker bit of 1. With
// prefix 2, ts 90000 splits into 0, 2 and 24464 and is written as 21 00 05 BF 21.
void put_ts_stamp(std::uint8_t* o, std::uint8_t prefix, std::uint64_t ts) {
  o[0] = static_cast<std::uint8_t>(prefix << 4 | ((ts >> 30) & 7) << 1 | 1);
  const auto mid = static_cast<std::uint32_t>((ts >> 15) & 0x7fff), low = static_cast<std::uint32_t>(ts & 0x7fff);
  o[1] = static_cast<std::uint8_t>(mid >> 7);
  o[2] = static_cast<std::uint8_t>(mid << 1 | 1);
  o[3] = static_cast<std::uint8_t>(low >> 7);
  o[4] = static_cast<std::uint8_t>(low << 1 | 1);
}

// One packet of an access unit: the PES header (H bytes, 0 for none) when
// `pusi`, then data from the ring, stuffed by an adaptation field when the
// rest is short. The data bytes copied.
std::uint32_t put_unit_packet(Temp* t, std::uint16_t pid, std::uint8_t* cc, bool pusi, bool prio,
                              const std::uint8_t* hdr, std::uint32_t H, std::uint32_t* rp, std::uint32_t* remain,
                              std::uint32_t base, std::uint32_t limit) {
  std::uint8_t* o = here(t);
  const std::uint32_t room = 184 - H;
  const std::uint32_t R = *remain;
  o[0] = 0x47;
  o[1] = static_cast<std::uint8_t>((pusi ? 0x40 : 0) | (prio ? 0x20 : 0) | (pid >> 8 & 0x1f));
  o[2] = static_cast<std::uint8_t>(pid);
  std::uint32_t k = 4, n = R;
  if (R >= room) {
    o[3] = static_cast<std::uint8_t>(0x10 | (*cc & 0x0f));
    n = room;
  } else {
    o[3] = static_cast<std::uint8_t>(0x30 | (*cc & 0x0f));
    // The field has to fill exactly what header and data leave. With H = 14 and R = 100, afl is
    // 69: 4 header bytes, 1 length, 1 flags, 68 stuffing, 14 and 100 make 188.
    const std::uint32_t afl = 183 - H - R;
    o[k++] = static_cast<std::uint8_t>(afl);
    // One missing byte is filled by the length byte alone, with afl 0 and no flags byte. Without
    // this test afl - 1 would wrap to a huge copy length.
    if (afl >= 1) {
      o[k++] = 0x00;
      std::memcpy(o + k, mod().stuffing, afl - 1);
      k += afl - 1;
    }
  }
  if (H) std::memcpy(o + k, hdr, H), k += H;
  // The copy continues at the ring's base when it reaches its limit.
  std::uint32_t first = std::min(n, limit - *rp);
  // With base 0x1000, limit 0x2000, rp 0x1fc0 and n = 184, 64 bytes come from rp and 120 from the
  // base, and rp ends at 0x1078.
  std::memcpy(o + k, dram_span(*rp, first), first);
  if (first < n) std::memcpy(o + k + first, dram_span(base, n - first), n - first);
  *rp += n;
  // Landing exactly on the limit also wraps, so rp stays below it and the next copy has at least
  // one byte before the wrap.
  if (*rp >= limit) *rp = base + (*rp - limit);
  *remain -= n;
  *cc = static_cast<std::uint8_t>((*cc + 1) & 0x0f);
  t->stage_pos += kPacket;
  // Counts ring data only, without PES header or stuffing; the callers add it to their buffer
  // fill.
  return n;
}

// A table packet of `section` (from table_id, n bytes): CRC and stuffing.
void put_table(Temp* t, fmt_movie_t* m, Psi* p, std::uint16_t pid, const std::uint8_t* section, std::uint32_t n) {
  std::uint8_t* o = here(t);
  o[0] = 0x47;
  o[1] = static_cast<std::uint8_t>(0x40 | (pid >> 8 & 0x1f));
  o[2] = static_cast<std::uint8_t>(pid);
  o[3] = static_cast<std::uint8_t>(0x10 | (p->cc & 0x0f));
  // A pointer field of 0: the section starts in the very next byte.
  o[4] = 0x00;
  std::memcpy(o + 5, section, n);
  const std::uint32_t crc = fmt_crc32_mpeg2(section, static_cast<int>(n));
  o[5 + n] = static_cast<std::uint8_t>(crc >> 24), o[6 + n] = static_cast<std::uint8_t>(crc >> 16);
  o[7 + n] = static_cast<std::uint8_t>(crc >> 8), o[8 + n] = static_cast<std::uint8_t>(crc);
  // The section may be at most 179 bytes, or the count here wraps. For the 16-byte PAT the CRC
  // sits at 21 to 24 and 163 bytes of 0xff follow.
  std::memset(o + 9 + n, 0xff, kPacket - 9 - n);
  t->stage_pos += kPacket;
  // The next due time counts from the clock now, not from the previous due time, so a table sent
  // late shifts the ones after it.
  p->next_pcr = t->pcr + p->interval;
  p->cc = static_cast<std::uint8_t>((p->cc + 1) & 0x0f);
  p->packets += 1;
  m->pktcnt += 1;
}

// Works like avchd_frame_rate_code, except that mode 2 halves the duration first: 30000/1001 gives
// 6006, then 3003, hence code 7 instead of 4.
std::uint8_t pmt_frame_rate(const fmt_movie_t* m) {
  if (m->rate == 0) return 0;
  std::uint64_t s = std::uint64_t{m->scale} * 180000 / m->rate;
  if (m->mode == 2) s /= 2;
  switch (s) {
    case 3000: case 3003: return 7;
    case 3600: return 6;
    case 6000: case 6006: return 4;
    case 7200: return 3;
    default: return 0;
  }
}

}  // namespace

// Returns the header length, which the callers pass on as H. The longest form is 24 bytes, so `o`
// must hold at least that many.
int ts_build_pes_header(const fmt_movie_t* m, std::uint8_t stream_id, std::uint32_t size, std::uint64_t pts,
                        std::uint64_t dts, std::uint8_t* o) {
  o[0] = 0, o[1] = 0, o[2] = 1, o[3] = stream_id;
  o[6] = 0x85;
  // The length field counts the bytes after itself and has 16 bits; a larger value is written as
  // 0.
  auto len = [&](std::uint32_t v) {
    v = v > 0xffff ? 0 : v;
    o[4] = static_cast<std::uint8_t>(v >> 8), o[5] = static_cast<std::uint8_t>(v);
  };
  if (stream_id == 0xe0) {
    len(0);
    const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(dts - pts));
    // A decode time within 499 ticks of the presentation time, about 5.5 ms at 90 kHz, is left out
    // and only the PTS is sent. Otherwise both go out, with prefixes 3 and 1.
    if (diff >= -499 && diff <= 499) {
      o[7] = 0x80, o[8] = 5;
      put_ts_stamp(o + 9, 2, pts);
      return 14;
    }
    o[7] = 0xc0, o[8] = 10;
    put_ts_stamp(o + 9, 3, pts);
    put_ts_stamp(o + 14, 1, dts);
    return 19;
  }
  if (m->audio_fmt == TS_AUDIO_AAC && stream_id == 0xc0) {
    // 18 is 3 flag and length bytes, 8 bytes of header data and the 7-byte ADTS header; with the 6
    // bytes up to the length field that makes the 24 returned.
    len(size + 18);
    o[7] = 0x81, o[8] = 8;
    put_ts_stamp(o + 9, 2, pts);
    o[14] = 0x0f, o[15] = 0x81, o[16] = 0x71;
    const std::uint16_t hb = aac_adts_bytes(m->sample_rate);
    // The ADTS frame length has 13 bits and includes its own 7 bytes. For 505 bytes and 2 channels
    // w is 0x80400000. The mask drops nothing for frames from ts_write_audio_packet, which refuses
    // AAC above 8184 bytes.
    const std::uint32_t w = m->channels << 30 | ((size + 7) & 0x1fff) << 13;
    o[17] = 0xff, o[18] = static_cast<std::uint8_t>(hb >> 8), o[19] = static_cast<std::uint8_t>(hb);
    o[20] = static_cast<std::uint8_t>(w >> 24), o[21] = static_cast<std::uint8_t>(w >> 16);
    o[22] = static_cast<std::uint8_t>(w >> 8), o[23] = static_cast<std::uint8_t>(w);
    return 24;
  }
  if (stream_id == 0xfd) {
    len(size + 11);
    o[7] = 0x81, o[8] = 8;
    put_ts_stamp(o + 9, 2, pts);
    o[14] = 0x0f, o[15] = 0x81, o[16] = 0x71;
    return 17;
  }
  if (m->audio_fmt == TS_AUDIO_LPCM) {
    // 3 flag and length bytes, 5 of time stamp and the 4 fixed bytes below make 12. Those four are
    // not counted in o[8], so a demultiplexer sees them as the start of the payload.
    len(size + 12);
    o[7] = 0x80, o[8] = 5;
    put_ts_stamp(o + 9, 2, pts);
    o[14] = 0x03, o[15] = 0xc0, o[16] = 0x31, o[17] = 0x60;
    return 18;
  }
  // A GPS sample.
  len(size + 8);
  o[7] = 0x80, o[8] = 5;
  put_ts_stamp(o + 9, 2, pts);
  return 14;
}

// Builds the section without its CRC and returns the bytes written. Entries and descriptor lengths
// are set by hand, so a byte added to a descriptor must be added to its length too. A null t, like
// the compact form, leaves out the GPS entries.
int ts_pmt_section(const fmt_movie_t* m, const Temp* t, bool compact, std::uint8_t* o) {
  const Module& md = mod();
  const bool caption = m->caption != 0;
  int k = 0;
  auto b = [&](std::uint32_t v) { o[k++] = static_cast<std::uint8_t>(v); };
  b(0x02), b(0xb0), b(0);  // length below
  // The bytes f0 01 name PID 0x1001 as the clock's, the PID ts_write_pcr_packet writes by hand;
  // the two must change together.
  b(0x00), b(0x01), b(0xc1), b(0), b(0), b(0xf0), b(0x01), b(0xf0), b(0x0c);
  for (std::uint8_t x : {0x05, 0x04, 0x48, 0x44, 0x4d, 0x56, 0x88, 0x04, 0x0f, 0xff, 0xfc, 0xfc}) b(x);
  // Format in the high nibble, rate in the low one: 1080 lines in mode 2 at 30000/1001 give 0x47.
  const std::uint8_t vf = static_cast<std::uint8_t>(::avchd_video_format_code(m) << 4 | pmt_frame_rate(m));
  const std::uint8_t as = m->ar_x == 16 ? 0x3f : 0x2f;
  b(0x1b), b(0xf0), b(0x11), b(0xf0);
  if (compact) {
    // 10 bytes of descriptor, plus the 8 caption bytes appended below when captions are on; the
    // full form has 18 and 26.
    b(caption ? 0x12 : 0x0a);
    for (std::uint8_t x : {0x05, 0x08, 0x48, 0x44, 0x4d, 0x56, 0xff, 0x1b}) b(x);
    b(vf), b(as);
  } else {
    b(caption ? 0x1a : 0x12);
    for (std::uint8_t x : {0x05, 0x10, 0x48, 0x44, 0x4d, 0x56, 0xff, 0x1b}) b(x);
    b(vf), b(as), b(m->M), b(m->N), b(m->gop_hier), b(m->idr_interval), b(0), b(0), b(0), b(0);
  }
  if (caption)
    for (std::uint8_t x : {0x86, 0x06, 0xe1, 0x45, 0x4e, 0x47, 0x7e, 0x7f}) b(x);
  switch (m->audio_fmt) {
    case TS_AUDIO_AC3: {
      const std::uint8_t sr = m->sample_rate == 32000 ? 0x44 : m->sample_rate == 44100 ? 0x24 : m->sample_rate == 48000 ? 0x04 : 0x00;
      for (std::uint8_t x : {0x81, 0xf1, 0x00, 0xf0, 0x0e, 0x05, 0x04, 0x41, 0x43, 0x2d, 0x33, 0x81, 0x06}) b(x);
      b(sr), b(0x28), b(m->channels << 1), b(0), b(0x0f), b(0);
      break;
    }
    case TS_AUDIO_LPCM: {
      const std::uint32_t pres = m->channels == 1 ? 1 : m->channels == 2 ? 3 : 6;
      const std::uint32_t rc = m->sample_rate == 48000 ? 1 : m->sample_rate == 96000 ? 4 : 5;
      for (std::uint8_t x : {0x80, 0xf1, 0x00, 0xf0, 0x0a, 0x05, 0x08, 0x48, 0x44, 0x4d, 0x56, 0xff, 0x80}) b(x);
      // Stereo at 48000 Hz gives 3 << 4 | 1 = 0x31.
      b(pres << 4 | rc), b(0x7f);
      break;
    }
    case TS_AUDIO_AAC:
      // The compact table declares AAC too: without an entry no player
      // finds the clip's sound.
      b(0x0f), b(0xf1), b(0x00), b(0xf0), b(0x00);
      break;
    default: break;
  }
  if (!compact && t != nullptr) {
    for (int i = 0; i < kGpsSlots; ++i) {
      const Misc& s = t->misc[i];
      if (!s.used) continue;
      // The range test comes first because s.track indexes m->misc. A slot that fails is logged
      // and gets no entry; the rest of the table is still built.
      if (s.track >= 2 || m->misc[s.track].type != kGps) {
        printk("nuknown misc format ID");
        continue;
      }
      b(md.misc_tag), b(0xe0 | (md.misc_pid >> 8 & 0x1f)), b(md.misc_pid), b(0xf0), b(0x0a);
      b(md.misc_tag), b(0x08), b(s.sample_dur >> 24), b(s.sample_dur >> 16), b(s.sample_dur >> 8), b(s.sample_dur);
      b(0x67), b(0x70), b(0x73), b(0x20);
    }
  }
  // Only the low length byte is patched, so k must stay below 255. Compact with AAC and no
  // captions, k is 44 and the length 45.
  o[2] = static_cast<std::uint8_t>(k - 3 + 4);  // section_length counts the CRC
  return k;
}

int ts_write_pat(fmt_movie_t* m, ctx_format_t* ctx) {
  Temp* t = temp_of(ctx);
  // Length 0x11 is the 13 bytes after it plus the CRC. The entries point at PIDs 0x1f and 0x100,
  // which have to agree with TS_PID_SIT and TS_PID_PMT.
  static constexpr std::uint8_t kPat[16] = {0x00, 0xb0, 0x11, 0x00, 0x00, 0xc1, 0x00, 0x00,
                                            0x00, 0x00, 0xe0, 0x1f, 0x00, 0x01, 0xe1, 0x00};
  put_table(t, m, t->pat_pes, TS_PID_PAT, kPat, sizeof kPat);
  return 0;
}

int ts_write_pmt(fmt_movie_t* m, ctx_format_t* ctx) {
  Temp* t = temp_of(ctx);
  std::uint8_t s[160];
  const int n = ts_pmt_section(m, t, false, s);
  put_table(t, m, t->pmt_pes, TS_PID_PMT, s, static_cast<std::uint32_t>(n));
  return 0;
}

// Shares pmt_pes with ts_write_pmt, so both forms run on one continuity counter and sending either
// one resets the due time.
int ts_write_pmt_avchd(fmt_movie_t* m, ctx_format_t* ctx) {
  Temp* t = temp_of(ctx);
  std::uint8_t s[160];
  const int n = ts_pmt_section(m, t, true, s);
  put_table(t, m, t->pmt_pes, TS_PID_PMT, s, static_cast<std::uint32_t>(n));
  return 0;
}

int ts_write_sit(fmt_movie_t* m, ctx_format_t* ctx) {
  Temp* t = temp_of(ctx);
  static constexpr std::uint8_t kSit[24] = {0x7f, 0xf0, 0x19, 0xff, 0xff, 0xc1, 0x00, 0x00, 0xf0, 0x0a, 0x63, 0x08,
                                            0xc0, 0xaf, 0xc8, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 0x80, 0x00};
  put_table(t, m, t->sit_pes, TS_PID_SIT, kSit, sizeof kSit);
  return 0;
}

int ts_write_pcr_packet(fmt_movie_t* m, ctx_format_t* ctx) {
  Temp* t = temp_of(ctx);
  std::uint8_t* o = here(t);
  // The 27 MHz clock is sent as a 90 kHz base and a remainder of 0 to 299. One second, 27000000,
  // gives base 90000 and ext 0, written as 00 00 AF C8 7E 00.
  const std::uint64_t base = t->pcr / 300, ext = t->pcr % 300;
  // An adaptation field without payload: its length 0xb7 (183) fills the packet, and the
  // continuity counter stays 0 because it only advances with payload.
  o[0] = 0x47, o[1] = 0x10, o[2] = 0x01, o[3] = 0x20, o[4] = 0xb7, o[5] = 0x10;
  o[6] = static_cast<std::uint8_t>(base >> 25), o[7] = static_cast<std::uint8_t>(base >> 17);
  o[8] = static_cast<std::uint8_t>(base >> 9), o[9] = static_cast<std::uint8_t>(base >> 1);
  o[10] = static_cast<std::uint8_t>((base & 1) << 7 | 0x7e | (ext >> 8 & 1));
  o[11] = static_cast<std::uint8_t>(ext);
  std::memset(o + 12, 0xff, kPacket - 12);
  t->stage_pos += kPacket;
  t->pcr_pes->next_pcr = t->pcr + t->pcr_pes->interval;
  t->pcr_pes->packets += 1;
  m->pktcnt += 1;
  return 0;
}

// Advances the staging position only; null_cnt and m->pktcnt are left as they are.
void ts_write_null(Temp* t) {
  std::uint8_t* o = here(t);
  o[0] = 0x47, o[1] = 0x1f, o[2] = 0xff, o[3] = static_cast<std::uint8_t>(0x10 | (t->null_cnt & 0x0f));
  std::memcpy(o + 4, mod().stuffing, 184);
  t->stage_pos += kPacket;
}

// Returns 0 with one packet staged, -3 when no frame is ready, -1 when the stream has ended and -4
// when the file should be cut; nothing is staged for the negative results. v.start tells whether
// this call must open a new descriptor or continue the current one.
int ts_write_video_packet(fmt_movie_t* m, ctx_format_t* ctx) {
  Temp* t = temp_of(ctx);
  Es& v = *t->video;
  std::uint8_t hdr[32];
  std::uint32_t H = 0;
  bool pusi = false;
  if (v.start) {
    Desc d;
    std::uint32_t pos = 0;
    if (!next_untaken(m->vobj_id, t->depth, static_cast<int>(m->enc_stream), &d, &pos) || d.size() == 0) {
      t->vstate = -3;
      return -3;
    }
    if (d.size() == IAV_SIZE_EOS) {
      m->vdts = MAX_TIMESTAMP;
      t->vstate = -1;
      v.next_send = kEnded;
      return -1;
    }
    const bool second = v.toggle != 0;
    // A cut is made only before an IDR picture that is not a second field, so the next file can
    // start decoding at once. The low 31 bits of limit are kilobytes, 0 meaning no size limit. The
    // IDR is not taken, so a later call finds it again.
    if (!second && d.type() == IAV_PIC_IDR) {
      const std::uint32_t limit = m->limit & 0x7fffffffu;
      const auto kb = static_cast<std::uint64_t>(m->p_sink.ops->getpos(m->p_sink.handle)) / 1024;
      if (m->vcfno >= m->max_vcfno || (limit != 0 && kb >= limit)) {
        m->max_vcfno = 0xffffffffu;
        m->limit |= 0x80000000u;
        t->vstate = -4;
        return -4;
      }
    }
    Desc after;
    // Looks one descriptor past this one: an end marker there means this is the last to send.
    t->last_frame = desc_at(m->vobj_id, pos + 1, &after) && after.size() == IAV_SIZE_EOS ? 1 : 0;
    // The start must lie inside the ring, but the data may run past the limit, since the copy
    // wraps. Comparing the size with the ring length avoids a start + size sum that could
    // overflow.
    if (d.start() < v.base || d.start() >= v.limit || d.size() > v.limit - v.base) {
      printk("tsmux: video frame outside its ring");
      m->vdts = MAX_TIMESTAMP;
      t->vstate = -1;
      v.next_send = kEnded;
      return -1;
    }
    v.rp = d.start();
    v.remain = d.size();
    if (!second) {
      if (m->vcfno == 0) {
        const auto ref = static_cast<std::uint64_t>(m->vpts_ref);
        const std::uint64_t stamp = d.pts();
        // Extends the 30-bit stamp with the high bits of the reference. A stamp below the
        // reference's low bits has wrapped: ref 0x7ffffff0 and stamp 0x10 give 0x80000010.
        m->first_pts = (ref & ~std::uint64_t{0x3fffffff}) + stamp + (stamp < (ref & 0x3fffffffu) ? 0x40000000u : 0u);
      }
      const std::int64_t rel = fmt_mux_calc_pts(m, d.pts());
      v.pts = static_cast<std::uint64_t>(rel + m->vdts_ini + ts_carried_time(m, t));
      v.pic = d.type() << 16 | (d.two_fields() ? 1u : 0u);
      v.start_pkt = m->pktcnt;
      // Times 300 turns 90 kHz into the 27 MHz units of t->pcr.
      v.qtime[v.wr] = m->vdts * 300;
      v.qsize[v.wr] = d.size();
      v.wr = static_cast<std::uint16_t>((v.wr + 1) & (kQueue - 1));
      H = static_cast<std::uint32_t>(ts_build_pes_header(m, 0xe0, 0, v.pts, m->vdts, hdr));
      pusi = true;
    } else {
      // wr has already moved past the first field's entry, so the second field adds its bytes at
      // wr - 1. The mask takes 0 - 1 to the last entry, which needs kQueue to be a power of two.
      v.qsize[(v.wr - 1) & (kQueue - 1)] += d.size();
    }
    // Taken only after every check has passed and the stamp has been read; an earlier return
    // leaves the descriptor as it was.
    d.take();
    v.start = 0;
  }
  const std::uint32_t n = put_unit_packet(t, TS_PID_VIDEO, &v.cc, pusi, false, hdr, H, &v.rp, &v.remain, v.base, v.limit);
  v.eb_fill += static_cast<std::int32_t>(n);
  v.packets += 1;
  m->pktcnt += 1;
  t->vstate = 0;
  if (v.remain == 0) {
    v.start = 1;
    if ((v.pic & 1) && !v.toggle) {
      v.toggle = 1;  // the second field continues this PES
    } else {
      v.toggle = 0;
      // Runs once per picture, after its last packet; a two-field picture gets here only after the
      // second field.
      ts_update_frame_times(m, 1, t);
    }
  }
  return 0;
}

// Frees descriptors only while no unit is half sent, because the ring bytes of an open one are
// still needed. Video removes taken descriptors from the head and stops at the first untaken one.
void ts_release_sent(fmt_movie_t* m, const Temp* t) {
  if (t->video && t->video->start) {
    Desc d;
    while (desc_at(m->vobj_id, 1, &d) && d.pts() == kTaken) iavobj_remove_next_frame(static_cast<int>(m->vobj_id));
  }
  if (t->audio && t->audio->start) {
    // aread must fall with each removal, as ts_write_audio_packet counts aread + 1 from the head:
    // with 2 read and not yet removed, it opens the third.
    for (; m->aread > 0; --m->aread) iavobj_remove_next_frame(static_cast<int>(m->aobj_id));
  }
}

int ts_write_audio_packet(fmt_movie_t* m, ctx_format_t* ctx) {
  Temp* t = temp_of(ctx);
  Es& a = *t->audio;
  std::uint8_t hdr[32];
  std::uint32_t H = 0;
  const bool ac3 = m->audio_fmt == TS_AUDIO_AC3;
  if (a.start) {
    Desc d;
    if (!desc_at(m->aobj_id, m->aread + 1, &d) || d.size() == 0) {
      t->astate = -3;
      return -3;
    }
    if (d.size() == IAV_SIZE_EOS) {
      m->adts = MAX_TIMESTAMP;
      t->astate = -1;
      a.next_send = kEnded;
      return -1;
    }
    // The AAC bound keeps frame plus 7-byte ADTS header within the 13-bit length field. A frame
    // that fails ends the audio stream just as an end marker does.
    if (d.start() < a.base || d.start() >= a.limit || d.size() > a.limit - a.base ||
        (m->audio_fmt == TS_AUDIO_AAC && d.size() > 0x1fff - 7)) {
      printk("tsmux: audio frame outside its ring");
      m->adts = MAX_TIMESTAMP;
      t->astate = -1;
      a.next_send = kEnded;
      return -1;
    }
    a.rp = d.start();
    a.remain = d.size();
    a.pts = m->adts;
    a.qtime[a.wr] = m->adts * 300;
    a.qsize[a.wr] = d.size();
    a.wr = static_cast<std::uint16_t>((a.wr + 1) & (kQueue - 1));
    const std::uint8_t sid = ac3 ? 0xfd : m->audio_fmt == TS_AUDIO_LPCM ? 0xbd : 0xc0;
    H = static_cast<std::uint32_t>(ts_build_pes_header(m, sid, d.size(), m->adts, m->adts, hdr));
    d.take();
    m->aread += 1;
    a.start = 0;
  }
  // Each audio frame gets its own PES, so a non-zero H marks the unit start. AC-3 packets also
  // carry the priority bit.
  const std::uint32_t n =
      put_unit_packet(t, TS_PID_AUDIO, &a.cc, H != 0, ac3, hdr, H, &a.rp, &a.remain, a.base, a.limit);
  a.eb_fill += static_cast<std::int32_t>(n);
  a.packets += 1;
  m->pktcnt += 1;
  t->astate = 0;
  if (a.remain == 0) {
    a.start = 1;
    ts_update_frame_times(m, 0, t);
  }
  return 0;
}

// Sends for the slot whose writer is the one in t->serving. Returns -1 without staging a packet
// when there is no such slot, no sample, or the track ends.
int ts_write_misc_packet(fmt_movie_t* m, ctx_format_t* ctx) {
  Temp* t = temp_of(ctx);
  Misc* s = nullptr;
  for (int i = 0; i < kGpsSlots; ++i)
    if (t->misc[i].used && t->misc[i].writer == t->serving) s = &t->misc[i];
  if (s == nullptr) {
    printk("GPS track maybe not register in TS");
    return -1;
  }
  ext_track_t& tr = m->misc[s->track];
  std::uint8_t hdr[32];
  std::uint32_t H = 0;
  if (s->start) {
    Desc d;
    std::uint32_t pos = 0;
    // Stream -1 selects the peek for track objects without a stream filter; at most 64 descriptors
    // are searched.
    if (!next_untaken(s->obj, 64, -1, &d, &pos) || d.size() == 0) {
      // No sample for this slot (no fix, the receiver gone): the slot
      // passes without one; pictures and sound never wait for the track.
      s->pts += s->dur90;
      tr.cur_time += s->dur90;
      // A sample duration of 0 would leave the slot due at the same time again, so it moves on by
      // one packet period instead.
      s->next_pcr += s->sample_dur != 0 ? s->sample_dur : t->packet_period_int;
      return -1;
    }
    if (d.size() == IAV_SIZE_EOS || d.start() < s->base || d.start() >= s->limit ||
        d.size() > s->limit - s->base) {
      // The track ends here; the other streams go on.
      s->ended = 1;
      s->next_pcr = kEnded;
      return -1;
    }
    s->rp = d.start();
    s->remain = d.size();
    printk("pes_size %d %x %x %x", static_cast<int>(d.size()), static_cast<unsigned>(d.start()),
           static_cast<unsigned>(s->base), static_cast<unsigned>(s->limit));
    H = static_cast<std::uint32_t>(ts_build_pes_header(m, 0xbd, d.size(), s->pts, s->pts, hdr));
    d.take();
    s->start = 0;
  }
  put_unit_packet(t, mod().misc_pid, &s->cc, H != 0, false, hdr, H, &s->rp, &s->remain, s->base, s->limit);
  s->packets += 1;
  m->pktcnt += 1;
  if (s->remain == 0) {
    s->start = 1;
    s->count0 += 1, s->count1 += 1;
    tr.frames += 1;
    s->pts += s->dur90;
    tr.cur_time += s->dur90;
    // The wait of a whole sample duration starts after the last packet; packets within a sample
    // are one packet period apart.
    s->next_pcr += s->sample_dur;
  } else {
    s->next_pcr += t->packet_period_int;
  }
  return 0;
}

}  // namespace ts
