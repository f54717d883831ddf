// The TS reader: plays the camera's .TS clips (188-byte packets, program 1,
// video 0x1011, audio 0x1100, GPS tracks from the PMT). The first process
// call learns the stream from the stream itself; the feeds move payload
// into the decoder's rings and index every I picture they pass, so that
// seeks and backward play find their way back. Every walk is bounded by the
// file's whole packets and every byte taken by the packet it is in.
#include <algorithm>
#include <cstring>
#include <string>

#include "../fmt_src.h"
#include "dsp/iavobj.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_h264.h"
#include "mw/fmt_io.h"
#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "sys/printk.h"
#include "ts_read.h"

namespace tsread {
namespace {

constexpr std::uint32_t kPkt = 188;  // a transport packet; a source packet adds its stamp before it
constexpr std::uint32_t kMaxStride = 192;
constexpr std::uint32_t kIdx = 25600;
constexpr std::uint32_t kCachePkts = 64;
constexpr std::uint64_t kEnd = ~std::uint64_t{0};
constexpr int kMiscTracks = 2;

// A misc track's reading state beside its record in the movie.
struct MiscRd {
  std::uint16_t pid;
  std::uint32_t pkt, wp, start, msize, macc, slot;
};

struct Inst {
  std::uint16_t index, used;
  const Reader* rd;
  fmt_avchddemux_inst_t clip;  // the AVCHD reader's clip information
  std::uint32_t idx_cnt;
  std::uint32_t idx_pkt[kIdx];
  std::uint32_t idx_pts[kIdx];
  std::uint8_t idx_flag[kIdx];
  std::uint32_t a_resume, v_resume, v_wp, a_wp, a_start;
  std::uint32_t a_desc, a_last;  // descriptor slots (DRAM addresses)
  std::uint32_t v_free, v_acc, a_size, a_acc, v_requery, resumed, resume_idx, idx_floor;
  std::int32_t iidr_vno, iidr_vno_end;
  std::uint32_t iidr_cnt, gop_probe_pending;
  std::uint32_t listed;  // I pictures the clip information put in the index
  std::uint8_t aud_len;
  std::uint8_t tail[5];     // the last bytes copied into the video ring
  std::uint8_t ends_eos;    // the ring ends with an end of sequence
  std::uint8_t a_eos;
  std::uint8_t skipping;  // the frame being passed is not fed
  std::uint8_t seg_open;  // a backward GOP segment is being fed
  std::uint32_t seg_entry;  // its I picture's index ordinal
  std::uint64_t vpts;
  std::uint32_t first_raw;  // the first video PES's time as read
  MiscRd mr[kMiscTracks];
  // Read-ahead of whole packets.
  std::uint32_t cache_first, cache_n;
  std::uint8_t cache[kCachePkts * kMaxStride];
};

struct Module {
  std::uint32_t inited;
  std::uint32_t max_inst;
  Inst* inst;
  std::int16_t mutex;
};
Module g_mods[2];

struct Lock {
  std::int16_t mtx;
  explicit Lock(const Reader& r) : mtx(g_mods[r.slot].mutex) { loc_mtx(mtx); }
  ~Lock() { unl_mtx(mtx); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

fmt_movie_t* movie_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_movie_t*>(ctx->record) : nullptr; }
std::uint32_t whole_packets(const Inst* t, const fmt_movie_t* m) { return m->fsize / t->rd->stride; }
int vobj(const fmt_movie_t* m) { return static_cast<int>(m->vobj_id); }
int aobj(const fmt_movie_t* m) { return static_cast<int>(m->aobj_id); }
std::uint16_t pid_of(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[1] & 0x1f) << 8 | p[2]); }
bool pusi_of(const std::uint8_t* p) { return (p[1] & 0x40) != 0; }

// Packet n of the file, or nullptr past its last whole packet or after a
// failed read (`err` set).
const std::uint8_t* packet(Inst* t, fmt_movie_t* m, std::uint32_t n) {
  const std::uint32_t stride = t->rd->stride;
  if (n >= whole_packets(t, m)) return nullptr;
  if (t->cache_n != 0 && n >= t->cache_first && n < t->cache_first + t->cache_n)
    return t->cache + (n - t->cache_first) * stride + t->rd->lead;
  const std::uint32_t cnt = std::min(kCachePkts, whole_packets(t, m) - n);
  fmtsrc::Reader rd(&m->p_source);
  t->cache_n = 0;
  if (rd.seek(n * stride) < 0 || !rd.read(t->cache, cnt * stride)) {
    printk("%s: cannot read packet %u", t->rd->upper, n);
    m->err = 1;
    return nullptr;
  }
  t->cache_first = n, t->cache_n = cnt;
  return t->cache + t->rd->lead;
}

// Offset of the payload in a packet, 0 when it has none.
std::uint32_t payload_at(const std::uint8_t* p) {
  switch ((p[3] >> 4) & 3) {
    case 1: return 4;
    case 3: return p[4] <= 182 ? 5u + p[4] : 0u;
    default: return 0;
  }
}

std::uint32_t stamp(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0] >> 1 & 7) << 30 | static_cast<std::uint32_t>(b[1]) << 22 |
         static_cast<std::uint32_t>(b[2] >> 1) << 15 | static_cast<std::uint32_t>(b[3]) << 7 | b[4] >> 1;
}

// A PES header at b (n bytes of the packet left).
struct Pes {
  bool ok = false;  // start code and a stream id
  std::uint32_t len = 0, consumed = 0;
  int flags = 0;  // 2 PTS, 3 PTS and DTS
  std::uint32_t pts = 0, dts = 0;
};
Pes parse_pes(const std::uint8_t* b, std::uint32_t n) {
  Pes h;
  if (n < 9 || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] < 0xbc) {
    h.consumed = std::min<std::uint32_t>(6, n);
    return h;
  }
  h.len = static_cast<std::uint32_t>(b[4]) << 8 | b[5];
  const std::uint32_t hdl = b[8];
  if (9 + hdl > n) {
    h.consumed = n;
    return h;
  }
  h.ok = true;
  h.flags = b[7] >> 6;
  h.consumed = 9 + hdl;
  if (h.flags >= 2 && hdl >= 5) h.pts = h.dts = stamp(b + 9);
  if (h.flags == 3 && hdl >= 10) h.dts = stamp(b + 14);
  return h;
}

double frame_ticks(const fmt_movie_t* m) { return m->rate ? 90000.0 * m->scale / m->rate : 0.0; }
std::uint32_t gop_m(const fmt_movie_t* m) { return m->M ? m->M : 1; }
std::uint32_t gop_n(const fmt_movie_t* m) { return m->N ? m->N : 1; }
std::uint32_t idr_every(const fmt_movie_t* m) { return m->idr_interval ? m->idr_interval : 1; }

// The PES header of a packet starting one with a time.
bool timed_pes(const std::uint8_t* p, Pes* h) {
  const std::uint32_t at = payload_at(p);
  if (at == 0) return false;
  *h = parse_pes(p + at, kPkt - at);
  return h->ok && h->flags >= 2;
}

// The first time of a video PES at b, as the reader keeps it: PTS alone,
// else the DTS.
bool video_time(const std::uint8_t* p, std::uint32_t* t) {
  Pes h;
  if (!timed_pes(p, &h)) return false;
  *t = h.flags == 2 ? h.pts : h.dts;
  return true;
}

// The access unit delimiter's picture byte after a PES header, or -1.
int aud_byte(const std::uint8_t* b, std::uint32_t n) {
  if (n >= 6 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && (b[4] & 0x1f) == 9) return b[5];
  return -1;
}

// The picture byte of an access unit at b: the delimiter's, or for a
// stream whose delimiters carry no type (7), 0x10 when an IDR slice
// starts in these bytes.
int picture_kind(const std::uint8_t* b, std::uint32_t n) {
  const int pic = aud_byte(b, n);
  if (pic >= 0 && (pic >> 5) != 7) return pic;
  for (std::uint32_t i = 0; i + 3 < n; ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5) return 0x10;
  return pic;
}

// Whether decoding order starts I P B (1) or not (0), from packet pktcnt;
// leaves the times as they were.
int gop_probe(Inst* t, fmt_movie_t* m) {
  int c = -1;
  bool s = false;
  for (std::uint32_t n = m->pktcnt;; ++n) {
    const std::uint8_t* p = packet(t, m, n);
    if (p == nullptr) return 0;
    if (pid_of(p) != TS_PID_VIDEO || !pusi_of(p)) continue;
    const std::uint32_t at = payload_at(p);
    if (at == 0) continue;
    const Pes h = parse_pes(p + at, kPkt - at);
    // Intra-only streams decide nothing: a GOP's worth is enough.
    if (++c > 64) return 0;
    const int pic = picture_kind(p + at + h.consumed, kPkt - at - h.consumed);
    if (pic == 0x10) continue;
    if (pic == 0x50) {
      if (c == 2 && s) return 1;
      if (c == 2 && m->M < 4) return 0;
      if (c > 2) return 0;
      if (c == 1) s = false;
      continue;
    }
    if (c >= 2) return 0;
    if (c == 1) s = true;
  }
}

// Picture size, structure and frame rate from the first access unit's
// parameter sets and slice header; -1 without a time scale.
int tsinfo_parse(Inst* t, fmt_movie_t* m) {
  std::uint8_t es[1000];
  std::uint32_t have = 0, taken = 0;
  for (std::uint32_t n = 0; taken < 5; ++n) {
    const std::uint8_t* p = packet(t, m, n);
    if (p == nullptr) break;
    if (p[0] != 0x47) {
      printk("fmt_tsdemux_tsinfo_parse Not SYNC byte!");
      m->err = 1;
      return 0;
    }
    if (pid_of(p) != TS_PID_VIDEO) continue;
    std::uint32_t at = payload_at(p);
    if (at == 0) continue;
    if (pusi_of(p)) at += parse_pes(p + at, kPkt - at).consumed;
    const std::uint32_t k = std::min(kPkt - at, static_cast<std::uint32_t>(sizeof es) - have);
    std::memcpy(es + have, p + at, k);
    have += k, ++taken;
    if (((p[3] >> 4) & 3) == 3) break;
  }
  h264_sps_t sps{};
  h264_pps_t pps{};
  h264_slice_t slice{};
  std::uint32_t aud_next = 0;
  if (have == 0) return -1;
  fmt_h264_parse_nalus(es, have, &sps, &pps, &slice, &aud_next);
  m->mode = static_cast<std::uint16_t>(slice.field_pic_flag + 1);  // pic_fields
  m->width = (sps.pic_width_in_mbs_minus1 + 1) * 16;
  m->cabac = pps.entropy_coding_mode_flag;
  m->height = slice.field_pic_flag == 0
                  ? (sps.pic_height_in_map_units_minus1 + 1) * 16 - 2u * sps.frame_crop_bottom_offset
                  : (sps.pic_height_in_map_units_minus1 + 1) * 32 - 4u * sps.frame_crop_bottom_offset;
  if (sps.time_scale == 0) {
    printk("bitstream error for sps.vui_param.time_scale=%d", 0);
    return -1;
  }
  if (sps.time_scale == 55) m->rate = 55;
  m->scale = static_cast<std::uint32_t>(std::uint64_t{m->rate} * sps.num_units_in_tick / sps.time_scale);
  if (slice.field_pic_flag == 0) m->scale *= 2;
  if (m->scale == 0) {
    printk("bitstream error for sps.vui_param.time_scale=%d", static_cast<int>(sps.time_scale));
    return -1;
  }
  printk("fps:%d  tick:%d  scale:%d", static_cast<int>(m->rate / m->scale), static_cast<int>(sps.num_units_in_tick),
         static_cast<int>(sps.time_scale));
  return 0;
}

// The PMT's entries (b: the 184 bytes after the header).
void take_pmt(fmt_movie_t* m, Inst* t, const std::uint8_t* b, bool* misc_done) {
  if (b[0] != 0 || b[1] != 0x02) return;
  // The entries end where the CRC starts: section_length bytes after b[3]
  // less 4.
  const std::uint32_t sec_end = std::min<std::uint32_t>((b[2] & 0x0fu) << 8 | b[3], 184);
  const std::uint32_t prog_info = (b[11] & 0x0f) << 8 | b[12];
  std::uint32_t e = 13 + prog_info;
  int entry = 0;
  while (e + 5 <= sec_end) {
    const std::uint8_t type = b[e];
    const std::uint16_t pid = static_cast<std::uint16_t>((b[e + 1] & 0x1f) << 8 | b[e + 2]);
    const std::uint32_t info = (b[e + 3] & 0x0f) << 8 | b[e + 4];
    if (e + 5 + info > sec_end) {
      printk("TSDEMUX: PMT entry past its section");
      m->err = 1;
      return;
    }
    const std::uint8_t* d = b + e;
    if (entry == 0) {
      if (type != 0x1b || pid != TS_PID_VIDEO) {
        printk("wait audio data ");
        return;
      }
      // The recorder's own registration descriptor carries the GOP values;
      // another writer's stream keeps the defaults.
      if (info >= 14 && d[5] == 0x05 && d[6] >= 0x0a && std::memcmp(d + 7, "HDMV", 4) == 0) {
        m->ar_x = d[14] == 0x3f ? 16 : 4;
        if (info >= 18 && d[6] >= 0x10) {
          m->M = d[15], m->N = d[16], m->gop_hier = d[17], m->idr_interval = d[18];
        }
      }
    } else if (entry == 1 && pid != TS_PID_AUDIO && (type == 0x0f || type == 0x81 || type == 0x80 || type == 0x03 ||
                                                     type == 0x04)) {
      // Sound on another PID than the camera's is not played.
      m->audio_fmt = 0, m->sample_rate = 1;
    } else if (entry == 1 && pid == TS_PID_AUDIO) {
      switch (type) {
        case 0x81:
          m->audio_fmt = TS_AUDIO_AC3;
          if (info >= 11) {
            const std::uint32_t rc = d[13] >> 5;
            m->sample_rate = rc == 0 ? 48000 : rc == 1 ? 44100 : rc == 2 ? 32000 : 1;
            m->channels = d[15] >> 1;
          }
          break;
        case 0x0f: m->audio_fmt = TS_AUDIO_AAC; break;
        case 0x80: m->audio_fmt = TS_AUDIO_LPCM; break;
        default: m->audio_fmt = 0, m->sample_rate = 1; break;
      }
    } else if (entry >= 1 && !*misc_done) {
      if (m->misc_count >= kMiscTracks) {
        printk("track's amount is run out of define");
        *misc_done = true;
      } else {
        ext_track_t& x = m->misc[m->misc_count];
        MiscRd& r = t->mr[m->misc_count];
        r = MiscRd{};
        r.pid = pid;
        x.duration = 0, x.pending = 0;
        if (type != 0x90 && type != 0x91 && info >= 10) {
          const std::uint32_t dur27 = static_cast<std::uint32_t>(d[7]) << 24 | d[8] << 16 | d[9] << 8 | d[10];
          x.duration = dur27 / 300;
          x.type = static_cast<std::uint32_t>(d[11]) << 24 | d[12] << 16 | d[13] << 8 | d[14];
        }
        m->misc_count = static_cast<std::uint8_t>(m->misc_count + 1);
      }
    }
    ++entry;
    e += 5 + info;
  }
  if (entry >= 1) *misc_done = true;
  if (entry == 1) m->audio_fmt = 0, m->sample_rate = 1;
}

// A file torn inside its last packet (a copy cut short, a pulled card):
// the feeds leave the access unit open at the last video PES start unfed,
// so the clip ends with the latest picture shown among the whole ones
// before it. `first_pts` is already a frame before the first picture.
bool kept_frames(Inst* t, fmt_movie_t* m) {
  // Reordering holds a picture back at most this many in decoding order.
  constexpr int kReorder = 16;
  const auto base = static_cast<std::uint32_t>(m->first_pts);
  std::uint32_t latest = 0;
  int starts = 0;
  for (std::uint32_t n = whole_packets(t, m); n-- > 0 && starts <= kReorder;) {
    const std::uint8_t* p = packet(t, m, n);
    if (p == nullptr) return false;
    Pes h;
    if (pid_of(p) != TS_PID_VIDEO || !pusi_of(p) || !timed_pes(p, &h)) continue;
    if (starts++ == 0) continue;  // the open one
    latest = std::max(latest, static_cast<std::uint32_t>(h.pts - base));
  }
  m->vcfno = static_cast<std::uint32_t>(latest / m->vdelta);
  return true;
}

// PMT, first audio header, first and last video times; 1 when done, 0
// when the file ends first.
int streaminfo_parse(Inst* t, fmt_movie_t* m) {
  m->pktcnt = 0, m->sample_rate = 0, m->first_pts = 0;
  m->misc_count = 0, m->audio_fmt = 0;
  bool misc_done = false, have_pmt = false, have_first = false;
  int k = 0;
  std::uint32_t first = 0;
  m->vdelta = frame_ticks(m);
  for (;; ++m->pktcnt) {
    const std::uint8_t* p = packet(t, m, m->pktcnt);
    if (p == nullptr) break;
    const std::uint16_t pid = pid_of(p);
    if (pid == TS_PID_PMT && ((p[3] >> 4) & 3) == 1) {
      const std::uint8_t* b = p + 4;
      take_pmt(m, t, b, &misc_done);
      have_pmt = have_pmt || misc_done;
      continue;
    }
    if (!have_pmt || !pusi_of(p)) continue;
    const std::uint32_t at = payload_at(p);
    if (at == 0) continue;
    if (pid == TS_PID_AUDIO && m->sample_rate == 0 &&
        (m->audio_fmt == TS_AUDIO_AAC || m->audio_fmt == TS_AUDIO_LPCM)) {
      const Pes h = parse_pes(p + at, kPkt - at);
      if (!h.ok) continue;
      const std::uint8_t* a = p + at + h.consumed;
      const std::uint32_t left = kPkt - at - h.consumed;
      if (m->audio_fmt == TS_AUDIO_AAC) {
        // The ADTS header behind the PES header.
        const std::uint8_t* x = a;
        if (left < 7 || x[0] != 0xff || (x[1] & 0xf0) != 0xf0) {
          printk("uniidr_vnow sample rate");
          continue;
        }
        static constexpr std::uint32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                                     16000, 12000, 11025, 8000,  7350,  0,     0,     0};
        m->sample_rate = kRates[(x[2] >> 2) & 0x0f];
        m->channels = (x[2] & 1u) << 2 | x[3] >> 6;
        if (m->sample_rate == 0) printk("uniidr_vnow sample rate");
      } else {
        if (left < 3) continue;
        const std::uint8_t* x = a + 2;
        const std::uint32_t hi = x[0] >> 4, lo = x[0] & 0x0f;
        m->channels = hi >= 1 && hi <= 3 ? 2 : hi <= 7 ? 4 : hi <= 9 ? 6 : 8;
        m->sample_rate = lo == 1 ? 48000 : lo == 4 ? 96000 : lo == 5 ? 192000 : 0;
      }
      if (m->sample_rate != 0 && ++k == 2) break;
      continue;
    }
    if (pid == TS_PID_VIDEO && !have_first) {
      if (!video_time(p, &first)) continue;
      have_first = true;
      t->first_raw = first;
      // The time line starts a frame before the first picture shows (its
      // presentation time), so the player shows picture k at (k + 1) frames.
      const std::uint32_t at = payload_at(p);
      const Pes h = parse_pes(p + at, kPkt - at);
      m->first_pts = static_cast<std::uint64_t>(std::int64_t{h.pts} - static_cast<std::int64_t>(m->vdelta));
      ++k;
      if (k == 2 || m->audio_fmt == TS_AUDIO_AC3 || m->audio_fmt == 0) break;
    }
  }
  if (m->err || !have_pmt || !have_first) return 0;
  if (m->fsize % t->rd->stride != 0) return kept_frames(t, m) ? 1 : 0;
  // The last video PES start, walking back from the last whole packet.
  std::uint32_t last = first;
  for (std::uint32_t n = whole_packets(t, m); n-- > 0;) {
    const std::uint8_t* p = packet(t, m, n);
    if (p == nullptr) return 0;
    if (pid_of(p) == TS_PID_VIDEO && pusi_of(p) && video_time(p, &last)) break;
  }
  const auto span = static_cast<std::uint32_t>(last - first);
  m->vcfno = static_cast<std::uint32_t>(span / m->vdelta) + 1;
  return 1;
}

void audio_frame_ticks(fmt_movie_t* m) {
  m->adelta = 0.0;
  if (m->sample_rate == 0 || m->sample_rate == 1) {
    m->audio_fmt = 0;
    return;
  }
  switch (m->audio_fmt) {
    case TS_AUDIO_AC3: m->adelta = 138240000 / m->sample_rate, m->frmsz_a = 1536; break;
    case TS_AUDIO_AAC: m->adelta = 92160000 / m->sample_rate, m->frmsz_a = 1024; break;
    case TS_AUDIO_LPCM: m->adelta = 90000.0 / ((m->sample_rate * 4) / 960), m->frmsz_a = 240; break;
    default: printk("non-define audio data codec type"); break;
  }
}

int read_clip(Inst* t, fmt_movie_t* m);

int parse(Inst* t, fmt_movie_t* m) {
  m->vcfno = 0;
  m->pktcnt = 0;
  m->closed_gop = static_cast<std::uint8_t>(gop_probe(t, m));
  if (tsinfo_parse(t, m) < 0) {
    m->err = 1;
    return -1;
  }
  if (m->err) return -1;
  // GOP defaults for a stream without the recorder's descriptor.
  m->M = 1, m->N = 15, m->gop_hier = 0, m->idr_interval = 1;
  if (streaminfo_parse(t, m) != 1) {
    printk("TSDEMUX: no stream information in %s", fmtsrc::NarrowName(m).text);
    m->err = 1;
    return -1;
  }
  m->parsed = 1, m->valid = 1;
  m->vdelta = frame_ticks(m);
  m->limit = static_cast<std::uint32_t>(m->vcfno * m->vdelta / 90);
  m->pktcnt = 0;
  t->idx_cnt = 0;
  audio_frame_ticks(m);
  if (m->adelta != 0.0) m->acfno = static_cast<std::uint32_t>(m->vcfno * m->vdelta / m->adelta);
  if (read_clip(t, m) < 0) {
    printk("%s: the clip information of %s is refused", t->rd->upper, fmtsrc::NarrowName(m).text);
    m->parsed = 0, m->valid = 0, m->err = 1;
    return -1;
  }
  m->idr_span = gop_n(m) * idr_every(m);
  printk("%d   %d  vcfno=%d   acfno%d", static_cast<int>(m->height), static_cast<int>(m->width),
         static_cast<int>(m->vcfno), static_cast<int>(m->acfno));
  return 0;
}

// ---- index

std::uint8_t gen_flag(std::uint32_t ordinal) { return static_cast<std::uint8_t>(1 | ((ordinal / kIdx) % 128) << 1); }

void idx_add(Inst* t, const fmt_movie_t* m) {
  const std::uint32_t s = t->idx_cnt % kIdx;
  const std::uint8_t f = gen_flag(t->idx_cnt);
  if (t->idx_flag[s] == f) return;
  t->idx_flag[s] = f;
  t->idx_pkt[s] = m->pktcnt;
  t->idx_pts[s] = static_cast<std::uint32_t>(t->vpts);
}

bool idx_present(const Inst* t, std::uint32_t ordinal) { return t->idx_flag[ordinal % kIdx] == gen_flag(ordinal); }
std::uint32_t idx_time(const Inst* t, std::uint32_t ordinal) { return t->idx_pts[ordinal % kIdx]; }
std::uint32_t idx_packet(const Inst* t) { return t->idx_cnt == 0 ? 0 : t->idx_pkt[(t->idx_cnt - 1) % kIdx]; }

std::uint32_t idx_find_back(Inst* t, std::uint32_t target) {
  while (t->idx_cnt > 1 && idx_present(t, t->idx_cnt - 1) && target < idx_time(t, t->idx_cnt - 1)) {
    if (!idx_present(t, t->idx_cnt - 2) || t->idx_cnt - 1 <= t->idx_floor) {
      printk("out of index table");
      break;
    }
    --t->idx_cnt;
    if (t->iidr_cnt) --t->iidr_cnt;
  }
  return idx_packet(t);
}

// ---- feeding

// Copies n bytes of the packet into the video ring at v_wp after a space
// check; false (nothing changed but v_resume) when they do not fit.
bool copy_video(Inst* t, fmt_movie_t* m, const std::uint8_t* src, std::uint32_t n) {
  if (t->v_requery) {
    const int space = iavobj_query_bits_space(vobj(m));
    t->v_free = space > 0 ? static_cast<std::uint32_t>(space) : 0;
  }
  if (t->v_acc + n > t->v_free) {
    t->v_resume = m->pktcnt;
    t->v_requery = 1;
    return false;
  }
  t->v_wp = fmt_ring_copy_in(src, n, t->v_wp, m->vbits_base, m->vbits_limit);
  t->v_acc += n;
  t->v_requery = 0;
  const std::uint32_t keep = std::min<std::uint32_t>(n, sizeof t->tail);
  std::memmove(t->tail, t->tail + keep, sizeof t->tail - keep);
  std::memcpy(t->tail + sizeof t->tail - keep, src + n - keep, keep);
  return true;
}

constexpr std::uint8_t kEosNal[5] = {0, 0, 0, 1, 0x0a};

void commit_video(Inst* t, fmt_movie_t* m) {
  // An AVCHD clip's last picture carries the end of sequence itself.
  t->ends_eos = std::memcmp(t->tail, kEosNal, sizeof kEosNal) == 0;
  iavobj_update_bits_wp(vobj(m), t->v_acc);
  t->v_free = t->v_free > t->v_acc ? t->v_free - t->v_acc : 0;
  t->v_acc = 0;
  m->vno += 1;
}

enum class Step { kGo, kStop, kFail, kEos };

// Which pictures a feed keeps, by their place d in decoding order after
// the restart I picture.
enum class Sel { kNormal, kStep1, kFromResume, kIp, kB1, kB2, kI, kGopAll, kGopIp };

std::int64_t rem(std::int64_t d, std::int64_t k) { return ((d % k) + k) % k; }

// pic: the delimiter's picture byte (0x10 I, 0x30 P, 0x50 B), or -1 or a
// type-7 byte when the stream does not say; q: M / step, or step / N for
// the I scans.
bool keep(const Inst* t, const fmt_movie_t* m, Sel sel, std::uint32_t q, int pic) {
  const std::int64_t d = static_cast<std::int64_t>(m->vno) - t->iidr_vno;
  const std::int64_t M = gop_m(m), N = gop_n(m);
  const bool closed = m->closed_gop != 0;
  const bool typed = pic == 0x10 || pic == 0x30 || pic == 0x50;
  switch (sel) {
    case Sel::kNormal:
    case Sel::kGopAll: return true;
    case Sel::kGopIp: return !typed || pic != 0x50;
    case Sel::kStep1:
    case Sel::kFromResume: return !(m->trick_state != 0 && !closed && d > 0 && d < M);
    case Sel::kIp:
      if (typed) return pic != 0x50;
      return d == 1 ? closed : rem(d, M) == 0;
    case Sel::kB1: {
      if (d == 1) return closed;
      const std::int64_t r = rem(d, M);
      return r == 0 || r == 1 || (q == 3 && (r == 2 || r == 5));
    }
    case Sel::kB2: {
      if (d == 1) return closed;
      const std::int64_t r = rem(d, M);
      return r == 0 || r == 2 || (q == 3 && (r == 4 || r == 6));
    }
    case Sel::kI:
      // Every I picture, or every IDR period's for a step of N x interval;
      // the feed counted this picture's index entry already.
      if (typed) return pic == 0x10 && (t->iidr_cnt - 1) % std::max<std::uint32_t>(q, 1) == 0;
      return d == 1 ? closed : rem(d, N) == 0;
  }
  return true;
}

// Frames left under which a scan ends the stream.
std::uint32_t scan_tail(const fmt_movie_t* m, Sel sel) {
  switch (sel) {
    case Sel::kIp:
    case Sel::kI: return gop_m(m);
    case Sel::kB1:
    case Sel::kB2: return gop_m(m) - 1;
    default: return 0;
  }
}

// A video packet at pktcnt.
Step feed_video(Inst* t, fmt_movie_t* m, const std::uint8_t* p, std::uint32_t n, std::uint32_t* frames, Sel sel,
                std::uint32_t q) {
  std::uint32_t at = payload_at(p);
  if (m->pktcnt < t->v_resume) {
    m->in_video = 0;
    return Step::kGo;
  }
  m->in_video = 1;
  if (at == 0) return Step::kGo;
  if (!pusi_of(p)) {
    if (t->skipping) return Step::kGo;
    // Only a field picture's second field has a delimiter of its own.
    if (m->mode == 2 && aud_byte(p + at, kPkt - at) >= 0) at += 6;
    return copy_video(t, m, p + at, kPkt - at) ? Step::kGo : Step::kStop;
  }
  const std::uint32_t tail = scan_tail(m, sel);
  if (t->v_acc != 0) {
    t->v_resume = m->pktcnt;
    commit_video(t, m);
    // A scan that skips pictures reads on to the next one it keeps: when
    // the stream ends first, the end of sequence goes out with the pictures
    // fed, as a feed without a picture is never handed to the decoder.
    if (++*frames == n && tail == 0) return Step::kStop;
  } else if (t->skipping) {
    m->vno += 1;
  }
  t->skipping = 0;
  if (tail != 0 && m->vcfno - std::min(m->vno, m->vcfno) < tail) return Step::kEos;
  const Pes h = parse_pes(p + at, kPkt - at);
  if (h.ok && h.flags >= 2) {
    const double vd = m->vdelta;
    m->vdts = static_cast<std::uint64_t>(m->vdts_off + static_cast<std::int64_t>(vd * (m->vno + 1)));
    t->vpts = static_cast<std::uint64_t>(std::int64_t{h.pts} - static_cast<std::int64_t>(m->first_pts) + m->vdts_off);
  }
  at += h.consumed;
  const int pic = picture_kind(p + at, kPkt - at);
  if (aud_byte(p + at, kPkt - at) >= 0) at += 6;
  t->v_resume = m->pktcnt;
  bool header = false;
  // A backward GOP segment ends at the next I picture.
  if ((sel == Sel::kGopAll || sel == Sel::kGopIp) && pic == 0x10 && static_cast<std::int64_t>(m->vno) != t->iidr_vno)
    return Step::kEos;
  if (pic == 0x10) {
    if (t->iidr_cnt % idr_every(m) == 0) {
      if (t->gop_probe_pending) {
        m->closed_gop = static_cast<std::uint8_t>(gop_probe(t, m));
        t->gop_probe_pending = 0;
        if (sel != Sel::kNormal && m->closed_gop) t->iidr_vno += 1;
        p = packet(t, m, m->pktcnt);
        if (p == nullptr) return Step::kFail;
      }
      header = true;
    } else {
      if (sel == Sel::kNormal) m->closed_gop = 0, t->gop_probe_pending = 0;
      header = sel != Sel::kNormal && static_cast<std::int64_t>(m->vno) == t->iidr_vno;
    }
    idx_add(t, m);
    ++t->idx_cnt, ++t->iidr_cnt;
  }
  if (!keep(t, m, sel, q, pic)) {
    t->skipping = 1;
    return Step::kGo;
  }
  // The next feed starts with this picture: its index entry counts again.
  const auto stop_before = [&] {
    if (pic == 0x10) --t->idx_cnt, --t->iidr_cnt;
    return Step::kStop;
  };
  if (tail != 0 && *frames != 0 && *frames == n) return stop_before();
  t->v_wp = iavobj_get_bits_wp(vobj(m));
  const int space = iavobj_query_bits_space(vobj(m));
  t->v_free = space > 0 ? static_cast<std::uint32_t>(space) : 0;
  t->v_requery = 0;
  if (header) {
    if (t->v_free < 22 + kPkt) {
      t->v_requery = 1;
      return stop_before();
    }
    fmt_demux_put_gop_header(m, 0, 0, gop_m(m), gop_n(m), t->vpts);
    t->v_wp = fmt_ring_ptr_add(22, t->v_wp, m->vbits_base, m->vbits_limit);
    t->v_acc = 22;
  }
  if (!copy_video(t, m, p + at, kPkt - at)) {
    t->v_acc = 0;
    return stop_before();
  }
  return Step::kGo;
}

// An audio packet at pktcnt.
Step feed_audio(Inst* t, fmt_movie_t* m, const std::uint8_t* p) {
  if (m->audio_fmt == 0 || m->aobj_id == 0 || m->pktcnt < t->a_resume) return Step::kGo;
  std::uint32_t at = payload_at(p);
  if (at == 0) return Step::kGo;
  if (pusi_of(p)) {
    const std::uint32_t slot = iavobj_get_desc_wp(aobj(m));
    t->a_resume = m->pktcnt;
    if (slot == IAV_NO_SLOT) {
      if (m->pktcnt >= t->v_resume) t->v_resume = m->pktcnt;
      return Step::kStop;
    }
    t->a_desc = slot;
    const Pes h = parse_pes(p + at, kPkt - at);
    std::uint32_t consumed = h.consumed, skip = 0;
    if (h.ok) {
      if (m->audio_fmt == TS_AUDIO_AAC && at + consumed + 7 <= kPkt &&
          p[at + consumed] == 0xff && (p[at + consumed + 1] & 0xf0) == 0xf0)
        skip = (p[at + consumed + 1] & 1) ? 7 : 9;
      else if (m->audio_fmt == TS_AUDIO_LPCM)
        skip = 4;
      consumed = std::min(consumed + skip, kPkt - at);
    }
    t->a_size = h.ok && h.len + 6 > consumed ? h.len + 6 - consumed : 0;
    const std::uint32_t room = iavobj_get_audio_frame_size(1);
    if (t->a_size == 0 || (room != 0 && t->a_size > room)) {
      printk("TSDEMUX: audio frame %u of %u bytes skipped", m->ano, t->a_size);
      t->a_size = 0, t->a_acc = 0;
      t->a_resume = m->pktcnt + 1;
      return Step::kGo;
    }
    m->adts = static_cast<std::uint64_t>(static_cast<std::int64_t>(m->apts_start) +
                                         static_cast<std::int64_t>(m->adelta * m->ano + m->vdelta / 2));
    t->a_start = t->a_wp = iavobj_next_frame_pos(aobj(m));
    t->a_acc = 0;
    at += consumed;
  } else if (t->a_size == 0) {
    return Step::kGo;
  }
  const std::uint32_t k = std::min(kPkt - at, t->a_size - t->a_acc);
  t->a_wp = fmt_ring_copy_in(p + at, k, t->a_wp, m->abits_base, m->abits_limit);
  t->a_acc += k;
  if (t->a_acc == t->a_size) {
    *dram_ptr_as<bits_info_t>(t->a_desc) =
        bits_info_t{m->ano, static_cast<std::uint32_t>(m->adts & 0x7fffffffu), t->a_start, t->a_size << 8};
    t->a_last = t->a_desc;
    iavobj_update_desc_wp(aobj(m));
    m->ano += 1;
    t->a_resume = m->pktcnt + 1;
    t->a_acc = 0, t->a_size = 0;
  }
  return Step::kGo;
}

// A misc track's packet at pktcnt.
Step feed_misc_pkt(Inst* t, fmt_movie_t* m, const std::uint8_t* p, int i) {
  ext_track_t& x = m->misc[i];
  MiscRd& r = t->mr[i];
  const int obj = static_cast<int>(x.obj_id);
  if (m->pktcnt < r.pkt) return Step::kGo;
  std::uint32_t at = payload_at(p);
  if (at == 0) return Step::kGo;
  if (pusi_of(p)) {
    const std::uint32_t slot = iavobj_get_desc_wp(obj);
    if (slot == IAV_NO_SLOT) {
      if (m->pktcnt >= t->v_resume) t->v_resume = m->pktcnt;
      return Step::kStop;
    }
    const Pes h = parse_pes(p + at, kPkt - at);
    r.msize = h.ok && h.len + 6 > h.consumed ? h.len + 6 - h.consumed : 0;
    if (h.ok && h.flags == 2) x.cur_time = x.start_time + static_cast<std::int64_t>(x.duration) * (x.pending + 1);
    if (h.ok && h.flags == 3) printk("special misc dts!=pts, need to check");
    // The descriptor queue paces the samples; one larger than the ring is
    // damage.
    if (r.msize == 0 || r.msize >= x.bits_limit - x.bits_base) {
      r.msize = 0;
      return Step::kGo;
    }
    r.slot = slot;
    r.start = r.wp = iavobj_get_bits_wp(obj);
    r.macc = 0;
    at += h.consumed;
  } else if (r.msize == 0) {
    return Step::kGo;
  }
  const std::uint32_t k = std::min(kPkt - at, r.msize - r.macc);
  r.wp = fmt_ring_copy_in(p + at, k, r.wp, x.bits_base, x.bits_limit);
  r.macc += k;
  if (r.macc == r.msize) {
    *dram_ptr_as<bits_info_t>(r.slot) =
        bits_info_t{x.pending, static_cast<std::uint32_t>(x.cur_time & 0x7fffffff), r.start, r.msize << 8};
    iavobj_update_desc_wp(obj);
    iavobj_update_bits_wp(obj, r.msize);
    x.pending += 1;
    r.pkt = m->pktcnt + 1;
    r.macc = 0, r.msize = 0;
  }
  return Step::kGo;
}

std::uint32_t doubled(const fmt_movie_t* m, std::uint32_t frames) { return m->mode == 2 ? frames * 2 : frames; }

// The end-of-sequence NAL, unless the ring ends with one already.
void put_eos(Inst* t, const fmt_movie_t* m) {
  if (!t->ends_eos) fmt_demux_put_eos_nal(m);
  t->ends_eos = 1;
}

void mark_audio_end(Inst* t, fmt_movie_t* m) {
  if (t->a_eos || m->audio_fmt == 0 || (m->feed_mode != 0 && m->feed_mode != 3)) return;
  const std::uint32_t slot = t->a_last;
  if (slot == 0) return;
  auto* d = dram_ptr_as<bits_info_t>(slot);
  d->size_flags = (d->size_flags & ~7u) | 1u;
  t->a_eos = 1;
  printk("audio eos");
}

void wait_space(const fmt_movie_t* m, int bytes) {
  for (int polls = 0; polls < 5000 && iavobj_query_bits_space(vobj(m)) < bytes; ++polls) dly_tsk(1);
}

// The end of the stream: the last open frame when the file ends on a
// packet boundary, the last audio frame marked (normal play), the
// end-of-sequence NAL.
int end_of_file(Inst* t, fmt_movie_t* m, std::uint32_t frames, Sel sel) {
  if (t->v_acc != 0 && m->fsize % t->rd->stride == 0 && m->pktcnt >= whole_packets(t, m)) {
    commit_video(t, m);
    ++frames;
  }
  t->v_acc = 0;
  t->skipping = 0;
  wait_space(m, 6);
  if (sel == Sel::kNormal) mark_audio_end(t, m);
  if (sel == Sel::kStep1 || sel == Sel::kFromResume) printk("audio eos");
  if (m->vdts != kEnd) {
    printk("video eos");
    put_eos(t, m);
  }
  t->v_resume = m->pktcnt;
  m->vdts = m->adts = kEnd;
  return static_cast<int>(frames);
}

// An audio PES start passed by a video-only feed: the frame count and, for
// AAC, the time go on.
void pass_audio(Inst* t, fmt_movie_t* m, const std::uint8_t* p) {
  if (m->audio_fmt == 0 || !pusi_of(p) || m->pktcnt < t->a_resume) return;
  m->ano += 1;
  if (m->audio_fmt == TS_AUDIO_AAC)
    m->adts = static_cast<std::uint64_t>(static_cast<std::int64_t>(m->apts_start) +
                                         static_cast<std::int64_t>(m->adelta * m->ano + m->vdelta / 2));
}

// Packets from pktcnt until n frames are committed, space runs out or the
// file ends; the frames committed.
int feed(Inst* t, fmt_movie_t* m, std::uint32_t n, Sel sel, std::uint32_t q = 0) {
  if (m->vdts == kEnd) return 0;
  std::uint32_t frames = 0;
  const bool with_misc = sel == Sel::kNormal || sel == Sel::kStep1;
  for (;; ++m->pktcnt) {
    m->cpos = m->pktcnt * t->rd->stride;
    if (m->pktcnt >= whole_packets(t, m)) return end_of_file(t, m, frames, sel);
    const std::uint8_t* p = packet(t, m, m->pktcnt);
    if (p == nullptr) return -1;
    if (p[0] != 0x47) {
      printk("Not SYNC byte! %d", static_cast<int>(m->pktcnt));
      m->err = 1;
      return -1;
    }
    const std::uint16_t pid = pid_of(p);
    Step s = Step::kGo;
    if (pid == TS_PID_VIDEO) {
      s = feed_video(t, m, p, n, &frames, sel, q);
    } else if (pid == TS_PID_AUDIO) {
      if (sel == Sel::kNormal) s = feed_audio(t, m, p);
      else if (sel == Sel::kStep1 || sel == Sel::kFromResume) pass_audio(t, m, p);
    } else if (with_misc) {
      for (int i = 0; i < m->misc_count && i < kMiscTracks; ++i)
        if (t->mr[i].pid == pid && static_cast<std::int32_t>(m->misc[i].obj_id) > 0) s = feed_misc_pkt(t, m, p, i);
    }
    if (s == Step::kFail) return -1;
    if (s == Step::kEos) return end_of_file(t, m, frames, sel);
    if (s == Step::kStop) return static_cast<int>(frames);
  }
}

int feed_normal(Inst* t, fmt_movie_t* m, std::uint32_t n) {
  m->pktcnt = m->in_video == 0 && t->a_resume > 0 && t->a_resume < t->v_resume ? t->a_resume : t->v_resume;
  const int r = feed(t, m, n, Sel::kNormal);
  return r < 0 ? r : static_cast<int>(doubled(m, static_cast<std::uint32_t>(r)));
}

// Forward scans: step 1 all pictures without sound, M the I and P
// pictures, N and more the I pictures.
int feed_fwd_scan(Inst* t, fmt_movie_t* m, std::uint32_t n, std::uint32_t step) {
  const std::uint32_t M = gop_m(m);
  std::uint32_t q = step ? M / step : 0;
  Sel sel;
  if (step == 1) {
    sel = Sel::kStep1;
    m->pktcnt = t->v_resume;
  } else if (step == M) {
    sel = Sel::kIp;
  } else if (q == 2 || q == 3) {
    sel = m->gop_hier != 0 ? Sel::kB1 : Sel::kB2;
  } else if (step >= gop_n(m)) {
    sel = Sel::kI;
    q = step / gop_n(m);
  } else {
    return 0;
  }
  if (sel != Sel::kStep1) m->pktcnt = std::max(m->pktcnt, t->v_resume);
  if (sel != Sel::kI) m->trick_state = 1;
  const int r = feed(t, m, n, sel, q);
  return r < 0 ? r : static_cast<int>(doubled(m, static_cast<std::uint32_t>(r)));
}

// Backward play of single I pictures through the index, newest first,
// each followed by an end of sequence.
int feed_bwd_i(Inst* t, fmt_movie_t* m, std::uint32_t n) {
  std::uint32_t count = 0;
  m->ano = 0;
  for (; count < n; ++count) {
    if (t->idx_cnt <= t->idx_floor || !idx_present(t, t->idx_cnt - 1)) {
      m->trick_state = gop_n(m) + 2;
      m->vdts = m->adts = kEnd;
      return static_cast<int>(doubled(m, count));
    }
    // The entry's own ordinal: the feed indexes the picture again.
    --t->idx_cnt;
    if (t->iidr_cnt) --t->iidr_cnt;
    m->pktcnt = t->v_resume = t->idx_pkt[t->idx_cnt % kIdx];
    t->v_acc = 0, t->skipping = 0;
    t->iidr_vno = static_cast<std::int32_t>(m->vno);
    m->vdts = 0;
    const int r = feed(t, m, 1, Sel::kFromResume);
    if (r <= 0) {
      ++t->idx_cnt, ++t->iidr_cnt;
      if (r < 0) return r;
      break;  // no room: the same entry next time
    }
    --t->idx_cnt;
    if (t->iidr_cnt) --t->iidr_cnt;
    m->vno = m->vno > gop_n(m) + 1 ? m->vno - gop_n(m) - 1 : 0;
    wait_space(m, 6);
    put_eos(t, m);
  }
  m->trick_state = gop_n(m) + 2;
  return static_cast<int>(doubled(m, count));
}

std::uint32_t vno_at(Inst* t, fmt_movie_t* m, std::uint32_t n);

// Backward play by GOPs (step 1: every picture, else the I and P
// pictures): each indexed GOP in decoding order, newest first, ended by an
// end of sequence for the decoder to show it backwards.
int feed_bwd_gop(Inst* t, fmt_movie_t* m, std::uint32_t n, Sel sel) {
  std::uint32_t frames = 0;
  while (frames < n) {
    if (!t->seg_open) {
      if (t->idx_cnt <= t->idx_floor || !idx_present(t, t->idx_cnt - 1)) {
        m->trick_state = gop_n(m) + 1;
        m->vdts = m->adts = kEnd;
        break;
      }
      t->seg_entry = t->idx_cnt - 1;
      t->seg_open = 1;
      t->v_resume = t->idx_pkt[t->seg_entry % kIdx];
      m->vno = vno_at(t, m, t->v_resume);
      t->iidr_vno = static_cast<std::int32_t>(m->vno);
      t->v_acc = 0, t->skipping = 0;
    }
    // The segment's own I picture is indexed already: the feed's count
    // goes back to the entry after it.
    t->idx_cnt = t->iidr_cnt = t->seg_entry;
    m->pktcnt = t->v_resume;
    m->vdts = 0;
    t->gop_probe_pending = 0;
    const int r = feed(t, m, n - frames, sel);
    if (r < 0) return r;
    frames += static_cast<std::uint32_t>(r);
    t->idx_cnt = t->iidr_cnt = t->seg_entry + 1;
    // n pictures, or no room: the segment goes on next time. Else it
    // ended at the next I picture or the file's end, with its end of
    // sequence.
    if (m->vdts != kEnd) break;
    t->seg_open = 0;
    t->idx_cnt = t->iidr_cnt = t->seg_entry;
    m->vdts = 0;
  }
  m->trick_state = gop_n(m) + 1;
  return static_cast<int>(doubled(m, frames));
}

Inst* inst_of(const Reader& r, ctx_format_t* ctx) {
  Lock l(r);
  return ctx ? static_cast<Inst*>(ctx->instance) : nullptr;
}

// The decoding-order number of the picture whose PES starts in packet n,
// from its decoding time; its presentation time into vpts.
std::uint32_t vno_at(Inst* t, fmt_movie_t* m, std::uint32_t n) {
  const std::uint8_t* p = packet(t, m, n);
  const std::uint32_t at = p ? payload_at(p) : 0;
  if (at == 0) return 0;
  const Pes h = parse_pes(p + at, kPkt - at);
  if (!h.ok || h.flags < 2 || m->vdelta <= 0.0) return 0;
  t->vpts = static_cast<std::uint64_t>(std::int64_t{h.pts} - static_cast<std::int64_t>(m->first_pts) + m->vdts_off);
  const auto d = static_cast<std::int32_t>(h.dts - t->first_raw);
  return d > 0 ? static_cast<std::uint32_t>(d / m->vdelta + 0.5) : 0;
}

// Command 13: video to the I picture at or before time target.
void resume_at(Inst* t, fmt_movie_t* m, std::uint64_t target) {
  if (m->trick_state > m->N) t->idx_cnt = t->iidr_cnt = t->resume_idx;
  m->pts_off = static_cast<std::int64_t>(target);
  printk("p_movie->pts_off = %lld", static_cast<long long>(m->pts_off));
  if (t->idx_cnt == 0) {
    m->pktcnt = 0, m->vno = 0, m->vdts = 0;
  } else {
    m->pktcnt = idx_find_back(t, static_cast<std::uint32_t>(target));
    m->vno = vno_at(t, m, m->pktcnt);
    printk("after resume p_movie->vpts = %lld", static_cast<long long>(t->vpts));
    printk("after resume p_movie->pktcnt = %d", static_cast<int>(m->pktcnt));
    m->vdts = static_cast<std::uint64_t>(m->vdts_off + static_cast<std::int64_t>(m->vdelta * m->vno));
    t->iidr_vno = static_cast<std::int32_t>(m->vno);
    t->iidr_vno_end = static_cast<std::int32_t>(m->vno + gop_n(m) - 1);
  }
  m->closed_gop = 0;
  t->v_acc = 0, t->a_acc = 0, t->a_size = 0, t->a_eos = 0, t->skipping = 0, t->ends_eos = 0;
  t->gop_probe_pending = 1;
  t->seg_open = 0;
  t->resumed = 1;
  if (t->idx_cnt) --t->idx_cnt;
  if (t->iidr_cnt) --t->iidr_cnt;
  t->cache_n = 0;
  printk(" p_temp->iidr_cnt=%d;", static_cast<int>(t->iidr_cnt));
}

// Command 14: video to the I picture for time target through the index,
// forward after backward play, else backward.
void time_search(Inst* t, fmt_movie_t* m, std::uint64_t target) {
  const auto tt = static_cast<std::uint32_t>(target);
  t->iidr_vno = 0;
  if (t->idx_cnt - t->idx_floor > kIdx) t->idx_floor = t->idx_cnt - kIdx;
  if (m->trick_state > m->N) {
    while (t->idx_cnt > 0 && idx_time(t, t->idx_cnt - 1) < tt) {
      if (!idx_present(t, t->idx_cnt)) {
        printk("out of index table");
        break;
      }
      ++t->idx_cnt, ++t->iidr_cnt;
    }
    m->pktcnt = idx_packet(t);
  } else {
    m->pktcnt = idx_find_back(t, tt);
  }
  m->vno = vno_at(t, m, m->pktcnt);
  printk("BW_TIME_SEARCH resume pts %d", static_cast<int>(tt));
  t->iidr_vno = static_cast<std::int32_t>(m->vno);
  if (tt != 0) t->iidr_vno_end = static_cast<std::int32_t>(m->vno + gop_n(m) + gop_m(m) - 1);
  printk(" p_movie->pktcnt=%d p_temp->iidr_vno=%d,p_movie->vno=%d", static_cast<int>(m->pktcnt),
         static_cast<int>(t->iidr_vno), static_cast<int>(m->vno));
  m->closed_gop = 0;
  m->vdts = static_cast<std::uint64_t>(m->vdts_off + static_cast<std::int64_t>(m->vdelta * m->vno));
  t->v_acc = 0, t->a_acc = 0, t->a_size = 0, t->a_eos = 0, t->skipping = 0, t->ends_eos = 0;
  t->resume_idx = t->idx_cnt;
  t->gop_probe_pending = 1;
  t->seg_open = 0;
  t->cache_n = 0;
  printk(" p_temp->iidr_cnt=%d;", static_cast<int>(t->iidr_cnt));
}

// The presentation time of an audio PES start on the video's time line.
bool audio_time(const fmt_movie_t* m, const std::uint8_t* p, std::int64_t* out) {
  const std::uint32_t at = payload_at(p);
  if (at == 0) return false;
  const Pes h = parse_pes(p + at, kPkt - at);
  if (!h.ok || h.flags < 2) return false;
  *out = std::int64_t{h.pts} - static_cast<std::int64_t>(m->first_pts) + m->vdts_off;
  return true;
}

// Command 10: sound again from the frame that covers time target, up to 16
// frames at once; the normal feed goes on from there. Without sound
// nothing is positioned.
int resume_audio(Inst* t, fmt_movie_t* m, std::uint64_t target) {
  if (m->audio_fmt == 0 || m->adelta <= 0.0) return 0;
  const std::uint32_t saved_idx = t->idx_cnt, saved_iidr = t->iidr_cnt;
  std::uint32_t from = t->idx_cnt ? idx_find_back(t, static_cast<std::uint32_t>(target)) : 0;
  t->idx_cnt = saved_idx, t->iidr_cnt = saved_iidr;
  // The first audio frame's time, then the frame covering the target.
  // Sound may start before the time line does: the first frame's time can
  // be below 0.
  std::int64_t first = 0, at = 0;
  for (std::uint32_t n = 0, found_first = 0; !found_first; ++n) {
    const std::uint8_t* p = packet(t, m, n);
    if (p == nullptr) return 0;
    if (pid_of(p) == TS_PID_AUDIO && pusi_of(p)) found_first = audio_time(m, p, &first);
  }
  const auto tt = static_cast<std::int64_t>(target);
  std::uint32_t found = whole_packets(t, m);
  for (std::uint32_t n = from; n < whole_packets(t, m); ++n) {
    const std::uint8_t* p = packet(t, m, n);
    if (p == nullptr) return 0;
    if (pid_of(p) != TS_PID_AUDIO || !pusi_of(p) || !audio_time(m, p, &at)) continue;
    if (at + static_cast<std::int64_t>(m->adelta) > tt) {
      found = n;
      break;
    }
  }
  t->a_resume = found;
  t->a_acc = 0, t->a_size = 0, t->a_eos = 0;
  m->ano = at > first ? static_cast<std::uint32_t>(static_cast<double>(at - first) / m->adelta + 0.5) : 0;
  // Up to 16 frames now, audio packets only.
  const std::uint32_t goal = m->ano + 16;
  for (m->pktcnt = found; m->ano < goal && m->pktcnt < whole_packets(t, m); ++m->pktcnt) {
    const std::uint8_t* p = packet(t, m, m->pktcnt);
    if (p == nullptr) return 0;
    if (pid_of(p) == TS_PID_AUDIO && feed_audio(t, m, p) == Step::kStop) break;
  }
  if (m->pktcnt >= whole_packets(t, m) && t->a_acc == 0) {
    mark_audio_end(t, m);
    m->adts = kEnd;
  }
  return 0;
}

// ---- the clip's own list of I pictures (AVCHD)

struct Listing {
  Inst* t;
  fmt_movie_t* m;
  std::uint32_t k, last;
  bool bad;
};

// One listed I picture into the index, as the feed would index it: it must
// start a video PES with a time, after the one before it.
bool list_one(void* arg, std::uint32_t spn) {
  Listing& l = *static_cast<Listing*>(arg);
  if (l.k >= kIdx) return false;
  const std::uint8_t* p = (l.k == 0 || spn > l.last) ? packet(l.t, l.m, spn) : nullptr;
  const std::uint32_t at = p != nullptr && pid_of(p) == TS_PID_VIDEO && pusi_of(p) ? payload_at(p) : 0;
  const Pes h = at != 0 ? parse_pes(p + at, kPkt - at) : Pes{};
  if (!h.ok || h.flags < 2) {
    printk("%s: the clip lists no picture at packet %u", l.t->rd->upper, spn);
    l.bad = true;
    return false;
  }
  l.t->vpts =
      static_cast<std::uint64_t>(std::int64_t{h.pts} - static_cast<std::int64_t>(l.m->first_pts) + l.m->vdts_off);
  l.m->pktcnt = spn;
  l.t->idx_cnt = l.k++;
  idx_add(l.t, l.m);
  l.last = spn;
  return true;
}

// The clip information after the stream's parse; the I pictures it lists
// fill the index, so seeks and backward play need no pass over the file.
int read_clip(Inst* t, fmt_movie_t* m) {
  const ClipHooks* h = t->rd->clip;
  if (h == nullptr) return 0;
  if (h->read(m, &t->clip) < 0) return -1;
  Listing l{t, m, 0, 0, false};
  const bool ok = h->entries(m, &t->clip, list_one, &l);
  m->pktcnt = 0, t->idx_cnt = 0, t->iidr_cnt = 0, t->vpts = 0;
  if (!ok || l.bad || m->err) {
    std::memset(t->idx_flag, 0, sizeof t->idx_flag);
    return -1;
  }
  t->listed = l.k;
  return 0;
}

// A seek that looks back through the index starts from the clip's last
// listed I picture: the ones ahead of the feed are known too.
void from_listed_end(Inst* t, const fmt_movie_t* m) {
  if (t->listed != 0 && m->trick_state <= m->N) t->idx_cnt = t->iidr_cnt = t->listed;
}

void release(const Reader& r, ctx_format_t* ctx) {
  Lock l(r);
  auto* t = static_cast<Inst*>(ctx->instance);
  if (t != nullptr) {
    if (r.clip != nullptr) r.clip->release(&t->clip);
    std::memset(t, 0, sizeof *t);
  }
  ctx->instance = nullptr;
}

// The clip information beside an AVCHD clip when the caller names none:
// DIR\CLIPINF\NAME.CPI for DIR\STREAM\NAME.MTS, else NAME.CPI beside it.
void clip_info_name(fmt_movie_t* m) {
  if (m->cor_name[0] != 0) return;
  const std::u16string name(m->name, std::char_traits<char16_t>::length(m->name));
  const std::size_t dot = name.rfind(u'.'), sep = name.rfind(u'\\');
  if (dot == std::u16string::npos || (sep != std::u16string::npos && dot < sep)) return;
  const std::size_t base = sep == std::u16string::npos ? 0 : sep + 1;
  std::u16string dir = name.substr(0, base);
  if (base >= 8) {
    const std::size_t up = name.rfind(u'\\', base - 2);
    const std::size_t from = up == std::u16string::npos ? 0 : up + 1;
    std::u16string last = name.substr(from, base - 1 - from);
    for (char16_t& c : last)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (last == u"STREAM") dir = name.substr(0, from) + u"CLIPINF\\";
  }
  const std::u16string out = dir + name.substr(base, dot + 1 - base) + u"CPI";
  if (out.size() >= sizeof m->cor_name / 2) return;
  std::memcpy(m->cor_name, out.c_str(), (out.size() + 1) * 2);
}

}  // namespace

int init(const Reader& r) {
  Module& g = g_mods[r.slot];
  if (g.inited) {
    printk("VLTA %s fmt was inited before", r.lower);
    return -1;
  }
  T_CMTX cm{0, 0};
  const ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("VLTA %s fmt can't create mutex", r.lower);
    return -1;
  }
  g.mutex = static_cast<std::int16_t>(mtx);
  g.max_inst = 1;
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(Inst) * g.max_inst) < 0 || p == nullptr) {
    printk("FMT: allocate %s fmt context fail", r.lower);
    del_mtx(mtx);
    g.mutex = 0;
    return -1;
  }
  std::memset(p, 0, sizeof(Inst) * g.max_inst);
  g.inst = static_cast<Inst*>(p);
  g.inited = 1;
  return 0;
}

int set(const Reader& r) {
  Lock l(r);
  return -1;
}
int get(const Reader& r) {
  Lock l(r);
  return -1;
}

int open(const Reader& r, ctx_format_t* ctx) {
  Module& g = g_mods[r.slot];
  fmt_movie_t* m = movie_of(ctx);
  if (!g.inited || m == nullptr) return -1;
  Inst* t = nullptr;
  {
    Lock l(r);
    for (std::uint32_t i = 0; i < g.max_inst && t == nullptr; ++i)
      if (g.inst[i].used == 0) t = &g.inst[i], t->used = 1, t->index = static_cast<std::uint16_t>(i);
    if (t == nullptr) {
      printk("VLTA %s fmt has too many instances", r.lower);
      return -1;
    }
    t->rd = &r;
    ctx->instance = t;
  }
  printk("fmt_%s_open filename:%s", r.lower, fmtsrc::NarrowName(m).text);
  if (static_cast<std::uint16_t>(m->p_source.ops->open(m->p_source.handle, m->name, u"r")) == 0xffff) {
    printk("%s open(): cannot open real file %s", r.upper, fmtsrc::NarrowName(m).text);
    release(r, ctx);
    return -1;
  }
  if (r.clip != nullptr) clip_info_name(m);
  const std::int64_t len = m->p_source.ops->getlength(m->p_source.handle);
  m->vno = m->ano = m->pktcnt = 0;
  m->vdts = m->adts = 0;
  m->fsize = len > 0 && len <= 0xffffffffll ? static_cast<std::uint32_t>(len) : 0;
  m->in_video = 1;
  m->rate = 180000;
  m->parsed = 0, m->trick_state = 0, m->cpos = 0, m->closed_gop = 0, m->err = 0;
  m->idr_span = m->N * m->idr_interval;
  t->gop_probe_pending = 1;
  t->aud_len = 6;
  m->cabac = 1;
  return 0;
}

int close(const Reader& r, ctx_format_t* ctx) {
  fmt_movie_t* m = movie_of(ctx);
  if (ctx == nullptr || ctx->instance == nullptr) return 0;
  if (m != nullptr) m->p_source.ops->close(m->p_source.handle);
  release(r, ctx);
  if (m != nullptr) printk("fmt_%s_close filename:%s", r.lower, fmtsrc::NarrowName(m).text);
  return 0;
}

int process(const Reader& r, ctx_format_t* ctx, std::uint32_t cmd, VP_INT arg, VP_INT) {
  fmt_movie_t* m = movie_of(ctx);
  Inst* t = inst_of(r, ctx);
  if (m == nullptr || t == nullptr) return -1;
  const auto a = static_cast<std::uint64_t>(static_cast<std::uintptr_t>(arg));
  if (m->parsed == 0 && parse(t, m) < 0) return 0;
  switch (cmd) {
    case 3:
      // The picture at the resume point alone.
      fmt_align_bits_wp(vobj(m), 32);
      m->pktcnt = t->v_resume;
      feed(t, m, 1, Sel::kFromResume);
      fmt_align_bits_wp(vobj(m), 32);
      t->a_resume = t->v_resume = 0;
      m->pktcnt = 0;
      t->idx_cnt = t->iidr_cnt = 0;
      return 0;
    case 10: {
      m->trick_state = 0;
      m->pts_off = static_cast<std::int64_t>(a);
      printk("resume_pts = %lld", static_cast<long long>(m->pts_off));
      const int res = resume_audio(t, m, a);
      m->in_video = 0;
      t->resumed = 1;
      return res;
    }
    case FMT_OP_FORWARD: {
      const int res = feed_normal(t, m, static_cast<std::uint32_t>(a));
      m->trick_state = 0;
      t->gop_probe_pending = 0;
      return res;
    }
    case 11:
      if (a == m->N || a == m->idr_span) printk("No support");
      t->a_resume = t->v_resume = m->pktcnt;
      return 0;
    case 13:
      from_listed_end(t, m);
      resume_at(t, m, a);
      return 0;
    case 14:
      from_listed_end(t, m);
      time_search(t, m, a);
      return 0;
    case 15:
      // Once: a feed that reached the end wrote it already.
      if (m->vdts != kEnd) put_eos(t, m);
      m->vdts = m->adts = kEnd;
      printk("FMT_OP_FEED_EOS");
      return 0;
    case 16:
      // Another record's stream parameters.
      if (const auto* o = reinterpret_cast<const fmt_movie_t*>(arg)) {
        m->mode = o->mode, m->width = o->width, m->cabac = o->cabac, m->height = o->height;
      }
      return 0;
    default: break;
  }
  const std::uint32_t n = static_cast<std::uint32_t>(a);
  if (cmd >> 16 == 1) {
    const int res = feed_fwd_scan(t, m, n, cmd & 0xffff);
    t->gop_probe_pending = 0;
    return res;
  }
  if (cmd >> 16 == 2) {
    const std::uint32_t step = cmd & 0xffff;
    if (step == gop_n(m) || step == m->idr_span) return feed_bwd_i(t, m, n);
    if (step == 1) return feed_bwd_gop(t, m, n, Sel::kGopAll);
    if (step == gop_m(m)) return feed_bwd_gop(t, m, n, Sel::kGopIp);
    return 0;
  }
  return 0;
}

void reset(const Reader& r) { g_mods[r.slot] = Module{}; }

}  // namespace tsread

namespace {

constexpr tsread::Reader kTsReader{0, "tsdemux", "TSDEMUX", 188, 0, nullptr};

int init() { return tsread::init(kTsReader); }
int set(ctx_format_t*, std::uint32_t, VP_INT) { return tsread::set(kTsReader); }
int get(ctx_format_t*, std::uint32_t, VP_INT) { return tsread::get(kTsReader); }
int open(ctx_format_t* ctx) { return tsread::open(kTsReader, ctx); }
int close(ctx_format_t* ctx) { return tsread::close(kTsReader, ctx); }
int process(ctx_format_t* ctx, std::uint32_t cmd, VP_INT arg, VP_INT arg2) {
  return tsread::process(kTsReader, ctx, cmd, arg, arg2);
}

int func(std::uint32_t cmd, VP_INT arg) {
  static constexpr const char16_t* kExts[] = {u"TS", nullptr};
  switch (cmd) {
    case MW_FMT_PROBE_EXTENSION:
      return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), kExts);
    case MW_FMT_GET_KIND: return FMT_KIND_DEMUXER;
    default: printk("TSDEMUX fmt_tsdemux_func() no such command 0x%x", cmd); return -1;
  }
}

}  // namespace

const mw_format_ops fmt_tsdemux{init, set, get, open, close, process, func};

void fmt_tsdemux_reset(void) { tsread::reset(kTsReader); }
