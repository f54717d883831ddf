// The msmp4 layout: the header written at open (ftyp, profile box, free,
// mdat) and the moov with its profile-fixed sample descriptions, computed
// video stsc and stss, and metadata boxes.
#include <cstring>

#include "iso_priv.h"
#include "mw/fmt_conv.h"
#include "sys/printk.h"

using namespace iso;

namespace {

// Writes the boxes of the msmp4 layout in two stages. The open stage fills the space before the
// first media cluster with ftyp, the profile box, a free box and the start of mdat. The close
// stage writes a moov from the counters in the movie and mux contexts and from the index store.
// Box sizes go out ahead of their contents, so each size is worked out beforehand, and the moov
// total has to be computed first from the same counters and passed in. Tables that follow a fixed
// pattern are calculated, while sizes, offsets and composition runs are copied through
// put_entries.
constexpr std::uint8_t kProfUuid[16] = {'P', 'R', 'O', 'F', 0x21, 0xd2, 0x4f, 0xce,
                                        0xbb, 0x88, 0x69, 0x5c, 0xfa, 0xc9, 0xc7, 0x40};
constexpr std::uint8_t kUsmtUuid[16] = {'U', 'S', 'M', 'T', 0x21, 0xd2, 0x4f, 0xce,
                                        0xbb, 0x88, 0x69, 0x5c, 0xfa, 0xc9, 0xc7, 0x40};
constexpr std::uint32_t kFtyp = 28, kUsmt = 52, kUsmt360 = 95;

bool audio_of(const fmt_movie_t* m) { return m->audio_fmt != 0; }

// The uuid box is 32 bytes of header, id and two words, plus FPRF 20 and VPRF 52, which makes 104;
// APRF adds 44 for 148.
std::uint32_t prof_size(bool audio) { return audio ? 148 : 104; }

// Movie and video time scale T.
std::uint32_t T(const fmt_movie_t* m) { return m->scale == 6006 ? 30000 : 60000; }
// Durations in T units, and the factor of the header boxes (x 3 at scale 6006).
std::uint32_t video_dur(const fmt_movie_t* m) {
  return static_cast<std::uint32_t>(VideoClock(T(m), m->scale, m->rate).at(m->vcfno));
}
std::uint32_t audio_dur(const fmt_movie_t* m) {
  // The product is taken in double because 60000 * 1024 * frames passes 32 bits at 70 frames. At
  // 48000 Hz, 100 frames with T = 60000 give 128000. A zero sample rate gives 0 instead of a
  // division by zero.
  return m->sample_rate ? static_cast<std::uint32_t>(static_cast<double>(T(m)) * m->acfno * 1024 / m->sample_rate) : 0;
}
// Scale 6006 has T = 30000 but a movie header scale of 90000, so mvhd, tkhd and elst durations
// need the factor 3. The mdhd and stts values stay in media units and must not be multiplied.
std::uint32_t hdr_factor(const fmt_movie_t* m) { return m->scale == 6006 ? 3 : 1; }

// The video chunks as process closes them: the first holds N - s pictures
// (s the pictures the short first GOP lacks), the others N, the last what
// is left. Runs of equal counts become stsc entries; at most three.
struct VideoStsc {
  std::uint32_t count = 0;
  // Entry i says that chunks from first[i] (1-based) hold per[i] pictures each, up to the next
  // entry. Three slots are enough because video_stsc calls add at most three times.
  std::uint32_t first[3] = {}, per[3] = {};
};
VideoStsc video_stsc(const fmt_movie_t* m) {
  VideoStsc v;
  const std::uint32_t N = m->N ? m->N : 1;
  const std::uint32_t s = m->first_gop_short && m->M > 0 ? m->M - 1u : 0u;
  std::uint32_t left = m->vcfno, chunk = 1;
  auto add = [&](std::uint32_t per, std::uint32_t at) {
    // A run with the same count as the one before it needs no entry. With N = 15, s = 2 and 26
    // pictures both chunks hold 13, so a single entry (1, 13) covers them.
    if (v.count > 0 && v.per[v.count - 1] == per) return;
    v.first[v.count] = at, v.per[v.count] = per, ++v.count;
  };
  if (left == 0) return v;
  std::uint32_t head = N > s ? N - s : 1;
  if (head > left) head = left;
  add(head, chunk++);
  left -= head;
  if (left >= N) add(N, chunk);
  // Steps over the whole chunks so that the remainder gets its own chunk number. With N = 15, s =
  // 2 and 50 pictures: 13 in chunk 1, 15 in chunks 2 and 3, 7 in chunk 4, giving (1, 13), (2, 15),
  // (4, 7).
  chunk += left / N;
  if (left % N) add(left % N, chunk);
  return v;
}

std::uint32_t video_chunks(const fmt_movie_t* m) {
  const std::uint32_t N = m->N ? m->N : 1;
  const std::uint32_t s = m->first_gop_short && m->M > 0 ? m->M - 1u : 0u;
  // Adding s treats the short first chunk as a full one before rounding up: 50 pictures with N =
  // 15, s = 2 give 66 / 15 = 4 chunks, the number video_stsc arrives at.
  return m->vcfno == 0 ? 0 : (m->vcfno + s + N - 1) / N;
}

std::uint32_t stts_size(const ctx_fmt_isomux_t* c, const fmt_movie_t* m) {
  (void)c;
  // At least one entry is counted because put_video_trak writes a run of zero pictures when there
  // are none.
  return 16 + 8 * std::max<std::uint32_t>(VideoClock(T(m), m->scale, m->rate).run_count(m->vcfno), 1);
}

void put_usmt(Out& o) {
  o.box(kUsmt, fourcc("uuid"));
  o.bytes(kUsmtUuid, 16);
  o.box(28, fourcc("MTDT"));
  o.u16(1);
  o.u16(18), o.u32(10), o.u16(0x55c4), o.u16(0), o.u32(1), o.u32(0);
}

void put_usmt_360(Out& o, const ctx_fmt_isomux_t* c) {
  static const char kText[] = "360-panorama";
  o.box(kUsmt360, fourcc("uuid"));
  o.bytes(kUsmtUuid, 16);
  o.box(46, fourcc("MTDF"));
  o.u16(1);
  o.u16(36), o.u32(0x10010001u), o.u16(0x15c7), o.u16(1);
  // The loop includes the terminating NUL, so 13 characters become 26 bytes; with the 10 bytes
  // before them they fill the 36 announced.
  for (char ch : kText) o.u16(static_cast<std::uint8_t>(ch));
  o.box(25, fourcc("MTDT"));
  o.u16(1);
  o.u16(15), o.u32(0x10010001u), o.u16(0xd5c4), o.u16(0), o.u16(0x0100), o.u8(1), o.u16(c->adapter360_value);
}

void put_mdhd(Out& o, const ctx_fmt_isomux_t* c, std::uint32_t scale, std::uint32_t dur) {
  o.full(32, fourcc("mdhd"), 0);
  o.u32(c->ctime), o.u32(c->mtime), o.u32(scale), o.u32(dur), o.u16(0x55c4), o.u16(0);
}

// The array reference accepts only names of exactly 20 bytes with their NUL, which keeps the box
// at 52 bytes.
void put_hdlr(Out& o, std::uint32_t handler, const char (&name)[20]) {
  o.full(52, fourcc("hdlr"), 0);
  o.u32(0), o.u32(handler), o.zeros(12);
  o.bytes(name, 20);
}

// dur is in the movie header's scale, media_time in the track's own media scale.
void put_elst(Out& o, std::uint32_t dur, std::uint32_t media_time) {
  o.box(36, fourcc("edts"));
  o.full(28, fourcc("elst"), 0);
  o.u32(1), o.u32(dur), o.u32(media_time), o.u16(1), o.u16(0);
}

// avcC compatibility and level bytes by picture height.
void level_bytes(const fmt_movie_t* m, std::uint8_t* compat, std::uint8_t* level) {
  if (m->height == 1080 || m->height == 720)
    *compat = 0x00, *level = 0x28;
  else if (m->height == 480)
    *compat = 0x40, *level = 0x1e;
  else
    *compat = 0x40, *level = 0x15;
}

// Flushes what a trak writer has buffered and returns the stream's error state; a negative result
// makes fmt_msmp4mux_put_moov skip the boxes that follow.
int fail(Out& o, fmt_movie_t* m, const char* msg) {
  if (o.flush() < 0) {
    printk("%s", msg);
    m->err = 1;
  }
  return o.error();
}

int put_video_trak(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  const std::uint32_t V = m->vcfno, VC = video_chunks(m), K = c->kcfno, CT = c->ctts_count;
  const VideoStsc st = video_stsc(m);
  const std::uint32_t X = 16 + 12 * st.count;
  // D is the variable part of the track, and each enclosing box adds its own fixed part. The fixed
  // parts must differ by what lies between the levels: 0x21d - 0x161 = 188 is the trak header 8,
  // tkhd 92, edts 36 and uuid 52. A new or resized box changes every level above it and the
  // constant in fmt_msmp4mux_calc_moov_size.
  const std::uint32_t D = c->sps_len + c->pps_len + stts_size(c, m) + X + 4 * V + 8 * CT + 4 * VC + 4 * K;
  const std::uint32_t f = hdr_factor(m), vd = video_dur(m);
  o.box(0x21d + D, fourcc("trak"));
  const std::uint32_t w = m->disp_width ? m->disp_width : m->width, h = m->disp_height ? m->disp_height : m->height;
  put_tkhd(o, c, 1, vd * f, 0, 0, w, h);
  // The edit starts one picture duration into the media: a vdelta of 3003 at T = 30000 gives 1001.
  put_elst(o, vd * f, static_cast<std::uint32_t>(T(m) * m->vdelta / 90000));
  o.box(0x161 + D, fourcc("mdia"));
  put_mdhd(o, c, T(m), vd);
  put_hdlr(o, fourcc("vide"), "Video Media Handler");
  o.box(0x105 + D, fourcc("minf"));
  o.full(20, fourcc("vmhd"), 1), o.zeros(8);
  put_dinf(o, fourcc("url "));
  o.box(0xc5 + D, fourcc("stbl"));
  // stsd with the avc1 entry.
  o.full(0x79 + c->sps_len + c->pps_len, fourcc("stsd"), 0), o.u32(1);
  o.box(86 + 19 + c->sps_len + c->pps_len, fourcc("avc1"));
  o.zeros(6), o.u16(1), o.u16(0), o.u16(0), o.zeros(12);
  o.u16(m->width), o.u16(m->height), o.u32(0x00480000), o.u32(0x00480000), o.u32(0), o.u16(1);
  o.u8(10), o.bytes("AVC Coding", 10), o.zeros(21);
  o.u16(0x0018), o.u16(0xffff);
  std::uint8_t compat = 0, level = 0;
  level_bytes(m, &compat, &level);
  o.box(19 + c->sps_len + c->pps_len, fourcc("avcC"));
  o.u8(1), o.u8(0x4d), o.u8(compat), o.u8(level), o.u8(0xff), o.u8(0xe1);
  o.u16(c->sps_len), o.bytes(c->sps, c->sps_len);
  o.u8(1), o.u16(c->pps_len), o.bytes(c->pps, c->pps_len);
  // stts
  const VideoClock clock(T(m), m->scale, m->rate);
  o.full(stts_size(c, m), fourcc("stts"), 0);
  if (V == 0) {
    o.u32(1), o.u32(0), o.u32(static_cast<std::uint32_t>(clock.q));
  } else {
    o.u32(clock.run_count(V));
    clock.runs(V, [&](std::uint32_t n, std::uint32_t d) { o.u32(n), o.u32(d); });
  }
  const MsTail t = ms_tail(c);
  o.full(16 + 8 * CT, fourcc("ctts"), 0), o.u32(CT);
  put_entries(o, c, m, c->sec_base[ISO_SEC_CTTS], t.ctts, 8 * CT, false, "fmt_msmp4mux_put_ctts(): Detected index read error.");
  o.full(X, fourcc("stsc"), 0), o.u32(st.count);
  for (std::uint32_t i = 0; i < st.count; ++i) o.u32(st.first[i]), o.u32(st.per[i]), o.u32(1);
  o.full(20 + 4 * V, fourcc("stsz"), 0), o.u32(0), o.u32(V);
  put_entries(o, c, m, c->sec_base[ISO_SEC_VSIZE], t.vsize, 4 * V, false, "fmt_msmp4mux_put_stsz(): Detect write error.");
  o.full(16 + 4 * VC, fourcc("stco"), 0), o.u32(VC);
  // Chunk offsets are kept in native byte order, as recovery reads them without the swap it
  // applies to sizes and runs; the two stco calls are the ones that pass true here.
  put_entries(o, c, m, c->sec_base[ISO_SEC_VOFF], t.voff, 4 * VC, true, "fmt_msmp4mux_put_stco(): Detect index read error.");
  // The periodic sync samples; shifting the later entries by a short first
  // GOP would name P pictures.
  o.full(16 + 4 * K, fourcc("stss"), 0), o.u32(K);
  // Recovery finds its periods with the same G and msmp4_sync_sample, so a change here must be
  // made there too.
  const std::uint32_t G = static_cast<std::uint32_t>(m->N) * m->idr_interval;
  for (std::uint32_t k = 0; k < K; ++k) o.u32(msmp4_sync_sample(k, G));
  put_usmt(o);
  return fail(o, m, "fmt_msmp4mux_put_video_trak(): Detect write error.");
}

int put_audio_trak(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  const std::uint32_t A = m->acfno, AC = c->cacfno, AS = c->astsc_count;
  const std::uint32_t E = 4 * A + 4 * AC + 12 * AS;
  const std::uint32_t f = hdr_factor(m), ad = audio_dur(m);
  o.box(0x203 + E, fourcc("trak"));
  put_tkhd(o, c, 2, ad * f, 0, 0x0100, 0, 0);
  put_elst(o, ad * f, 0);
  o.box(0x147 + E, fourcc("mdia"));
  // Converts the duration from T units back to samples: 128000 at T = 60000 and 48000 Hz gives
  // 102400, which is 100 frames of 1024.
  put_mdhd(o, c, m->sample_rate, static_cast<std::uint32_t>(static_cast<double>(ad) * m->sample_rate / T(m)));
  put_hdlr(o, fourcc("soun"), "Sound Media Handler");
  o.box(0xeb + E, fourcc("minf"));
  o.full(16, fourcc("smhd"), 0), o.u32(0);
  put_dinf(o, fourcc("url "));
  o.box(0xaf + E, fourcc("stbl"));
  o.full(91, fourcc("stsd"), 0), o.u32(1);
  o.box(75, fourcc("mp4a"));
  o.zeros(6), o.u16(1), o.zeros(8);
  o.u16(m->channels), o.u16(16), o.u16(0), o.u16(0), o.u32(m->sample_rate << 16);
  o.full(39, fourcc("esds"), 0);
  // The descriptor lengths nest: 25 covers 3 bytes here, 2 + 17 for the next descriptor and 3 for
  // the last, and the 17 includes the 4 bytes of decoder configuration.
  o.u8(3), o.u8(25), o.u16(0), o.u8(0);
  o.u8(4), o.u8(17), o.u8(0x40), o.u8(0x15), o.u8(0x00), o.u16(0x0600), o.u32(128000), o.u32(128000);
  // The decoder configuration of the recording's own rate and channels.
  o.u8(5), o.u8(2), o.u16(aac_audio_config(m->sample_rate, m->channels));
  o.u8(6), o.u8(1), o.u8(2);
  o.full(24, fourcc("stts"), 0), o.u32(1), o.u32(A), o.u32(1024);
  const MsTail t = ms_tail(c);
  o.full(16 + 12 * AS, fourcc("stsc"), 0), o.u32(AS);
  put_entries(o, c, m, c->astsc_base, t.astsc, 12 * AS, false, "fmt_msmp4mux_put_stsc(): Detect index read error.");
  o.full(20 + 4 * A, fourcc("stsz"), 0), o.u32(0), o.u32(A);
  put_entries(o, c, m, c->sec_base[ISO_SEC_ASIZE], t.asize, 4 * A, false, "fmt_msmp4mux_put_stsz(): Detect write error.");
  o.full(16 + 4 * AC, fourcc("stco"), 0), o.u32(AC);
  put_entries(o, c, m, c->sec_base[ISO_SEC_AOFF], t.aoff, 4 * AC, true, "fmt_msmp4mux_put_stco(): Detect index read error.");
  put_usmt(o);
  return fail(o, m, "fmt_msmp4mux_put_audio_trak(): Detect write error.");
}

}  // namespace

// Byte offsets of each table's unflushed entries within the tail. The size tables get 512 bytes
// (128 entries) and ctts 1024 (128 runs); the others scale with chunks per block. With ac = vc = 4
// the offsets are 0, 512, 528, 1040, 1056, 2080 and 2128.
iso::MsTail iso::ms_tail(const ctx_fmt_isomux_t* c) {
  MsTail t;
  const std::uint32_t ac = c->achunks_per_block, vc = c->vchunks_per_block;
  t.asize = 0;
  t.aoff = 512;
  t.vsize = t.aoff + 4 * ac;
  t.voff = t.vsize + 512;
  t.ctts = t.voff + 4 * vc;
  t.astsc = t.ctts + 1024;
  t.vstsc = t.astsc + 12 * ac;
  return t;
}

std::uint32_t fmt_msmp4mux_header_end(std::uint32_t cs, bool audio) {
  if (cs == 0) return 0;
  // The result is a whole number of clusters and strictly more than 512 or 468 bytes, so the free
  // box size in the header cannot wrap below zero. Clusters of 32768 give 32768; clusters of 512
  // give 1024 with audio.
  return cs * ((audio ? 512u : 468u) / cs + 1);
}

int fmt_msmp4mux_put_header(const ctx_fmt_isomux_t*, const fmt_movie_t* m, const fmt_stream_ref_t* s) {
  const int cs = fmt_isomux_cluster_size();
  const bool audio = audio_of(m);
  const std::uint32_t H = fmt_msmp4mux_header_end(cs > 0 ? static_cast<std::uint32_t>(cs) : 0, audio);
  if (cs <= 0) {
    printk("fmt_msmp4mux_put_header(): Detect write error.");
    return -1;
  }
  Out o(s);
  o.box(kFtyp, fourcc("ftyp"));
  o.u32(fourcc("MSNV")), o.u32(0x01320057u), o.u32(fourcc("MSNV")), o.u32(fourcc("mp42")), o.u32(fourcc("isom"));
  o.box(prof_size(audio), fourcc("uuid"));
  o.bytes(kProfUuid, 16);
  o.u32(0), o.u32(audio ? 3 : 2);
  o.box(20, fourcc("FPRF")), o.u32(0), o.u32(0), o.u32(0);
  if (audio) {
    o.box(44, fourcc("APRF"));
    for (std::uint32_t v : {0u, 2u, fourcc("mp4a"), 0x229u, 0u, 128u, 128u, m->sample_rate, m->channels}) o.u32(v);
  }
  std::uint32_t profile = 0x014d4015u, limit = 4000;
  if (m->height == 1080 || m->height == 720)
    profile = 0x014d0028u, limit = 16000;
  else if (m->width == 640 && m->height == 480)
    profile = 0x014d401eu, limit = 10000;
  // Frame rate in 16.16 fixed point. Dividing both terms by 3 first keeps the shift within 32
  // bits: 180000 / 3 << 16 still fits, and over 2002 it gives 1964115, about 29.97. The test on
  // scale avoids a zero divisor.
  const std::uint32_t fr = m->scale >= 3 ? ((m->rate / 3) << 16) / (m->scale / 3) : 0;
  o.box(52, fourcc("VPRF"));
  for (std::uint32_t v : {0u, 1u, fourcc("avc1"), profile, 0x00020002u,
                          static_cast<std::uint32_t>(static_cast<std::int32_t>(m->max_brate) >> 10), limit, fr, fr,
                          m->width << 16 | (m->height & 0xffff)})
    o.u32(v);
  o.u16(1), o.u16(1);
  const std::uint32_t used = kFtyp + prof_size(audio);
  o.box(H - used - 4, fourcc("free"));
  o.zeros(H - used - 12);
  // The free box ends at H - 4, so the mdat size word is the last one before the cluster boundary
  // and its type the first one after it. Recovery relies on this: it inserts clusters at H and
  // writes the moov from H - 4. Size 0 means the box runs to the end of the file.
  o.box(0, fourcc("mdat"));
  if (o.flush() < 0) {
    printk("fmt_msmp4mux_put_header(): Detect write error.");
    return o.error();
  }
  return 0;
}

std::uint32_t fmt_msmp4mux_calc_moov_size(const ctx_fmt_isomux_t* c, const fmt_movie_t* m) {
  const std::uint32_t V = m->vcfno;
  const std::uint32_t X = 16 + 12 * video_stsc(m).count;
  // Must equal what fmt_msmp4mux_put_moov writes, since the result becomes the moov box size. 657
  // is the moov header 8, mvhd 108 and the video track's fixed 0x21d; 515 is the audio track's
  // 0x203.
  std::uint32_t size = c->sps_len + c->pps_len + stts_size(c, m) + X + 4 * V + 8 * c->ctts_count +
                       4 * video_chunks(m) + 4 * c->kcfno + (c->adapter360 ? kUsmt360 : 0) + 657;
  if (audio_of(m)) size += 4 * m->acfno + 4 * c->cacfno + 12 * c->astsc_count + 515;
  return size;
}

int fmt_msmp4mux_put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* m, const fmt_stream_ref_t* s, std::uint32_t size) {
  Out o(s);
  const std::uint32_t f = hdr_factor(m);
  const std::uint32_t vd = video_dur(m), ad = audio_of(m) ? audio_dur(m) : 0;
  o.box(size, fourcc("moov"));
  o.full(108, fourcc("mvhd"), 0);
  o.u32(c->ctime), o.u32(c->mtime), o.u32(f == 3 ? 90000 : T(m)), o.u32((vd > ad ? vd : ad) * f);
  o.u32(0x00010000), o.u16(0x0100), o.u16(0), o.zeros(8);
  for (std::uint32_t v : kMatrix) o.u32(v);
  o.zeros(24);
  o.u32(3);
  int r = put_video_trak(o, c, m);
  if (r >= 0 && audio_of(m)) r = put_audio_trak(o, c, m);
  if (r >= 0 && c->adapter360) put_usmt_360(o, c);
  // put_usmt_360 does not flush, so its bytes and their write errors are dealt with here.
  if (r >= 0 && o.flush() < 0) r = o.error();
  if (r < 0) {
    printk("fmt_msmp4mux_put_moov(): Detect write error.");
    m->err = 1;
  }
  return r;
}
