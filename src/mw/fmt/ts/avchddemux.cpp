// The AVCHD reader's clip information: the clip-information file beside an
// M2TS clip read into the movie record, and the time-to-packet lookup over
// its EP map. The file is read whole into a pool block for each call and
// every field is read through a cursor bounded by the file, so a truncated
// or lying file sets `err` instead of reading past its end.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "sys/printk.h"
#include "ts_priv.h"
#include "ts_read.h"

namespace {

// A clip information file larger than this is not one the camera wrote.
constexpr std::uint32_t kMaxClpi = 1u << 20;

using ts::PoolBlock;

// Big-endian reads over the loaded file; a read past the end marks the
// cursor bad and gives 0.
struct Cursor {
  const std::uint8_t* d = nullptr;
  std::uint32_t n = 0, at = 0;
  bool bad = false;
  bool need(std::uint32_t k) {
    if (bad || at > n || n - at < k) {
      bad = true;
      return false;
    }
    return true;
  }
  std::uint32_t u8() { return need(1) ? d[at++] : 0; }
  std::uint32_t u16() {
    if (!need(2)) return 0;
    const std::uint32_t v = static_cast<std::uint32_t>(d[at] << 8 | d[at + 1]);
    at += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::uint64_t u48() {
    const std::uint64_t hi = u16();
    return hi << 32 | u32();
  }
  void skip(std::uint32_t k) {
    if (need(k)) at += k;
  }
  void seek(std::uint32_t to) {
    if (to > n) bad = true;
    else at = to;
  }
};

// The clip information named by the record, read whole through its index
// stream.
struct ClpiFile {
  PoolBlock mem;
  Cursor c;
  bool load(fmt_movie_t* m) {
    const mw_stream_ops* ops = m->p_idx.ops;
    STREAM_CONTEXT* h = m->p_idx.handle;
    if (ops == nullptr || ops->open(h, m->cor_name, u"r") < 0) return false;
    const std::int64_t len = ops->getlength(h);
    bool ok = len >= 40 && len <= kMaxClpi && mem.take(static_cast<std::uint32_t>(len)) &&
              ops->seek(h, 0, 0) >= 0 &&
              ops->read(h, static_cast<std::uint32_t>(len), mem.p) == static_cast<int>(len);
    if (ops->close(h) < 0) ok = false;
    if (!ok) return false;
    c.d = static_cast<const std::uint8_t*>(mem.p);
    c.n = static_cast<std::uint32_t>(len);
    return true;
  }
};

constexpr std::uint32_t kCpiAt = 16;

void free_block(std::uint32_t** p, void** raw) {
  if (*raw) mw_mpl_rel(MW_MPL_HEAP, *raw);
  *raw = nullptr;
  *p = nullptr;
}

void read_video_codes(fmt_movie_t* m, std::uint32_t fmt_rate, std::uint32_t aspect) {
  struct Size {
    std::uint32_t w, h, fields;
  };
  static constexpr Size kSizes[] = {{0, 0, 0},       {720, 480, 2}, {720, 576, 2},  {720, 480, 1},
                                    {1440, 1080, 2}, {1280, 720, 1}, {1440, 1080, 2}, {720, 576, 1}};
  const std::uint32_t vf = fmt_rate >> 4, fr = fmt_rate & 15;
  if (vf >= 1 && vf <= 7) {
    m->width = kSizes[vf].w;
    m->height = kSizes[vf].h;
    m->mode = static_cast<std::uint16_t>(kSizes[vf].fields);
  }
  if (fr == 1 || fr == 4 || fr == 7) {
    m->rate = 180000;
    m->scale = fr == 1 ? 7007 : fr == 4 ? 6006 : 3003;
  }
  if (aspect >> 4 == 2) m->ar_x = 4, m->ar_y = 3;
  if (aspect >> 4 == 3) m->ar_x = 16, m->ar_y = 9;
}

void read_audio_codes(fmt_movie_t* m, std::uint32_t type, std::uint32_t b) {
  m->audio_fmt = type == 0x81 ? TS_AUDIO_AC3 : TS_AUDIO_LPCM;
  const std::uint32_t pt = b >> 4, sf = b & 15;
  if (pt == 1 || pt == 3 || pt == 6) m->channels = pt == 1 ? 1 : pt == 3 ? 2 : 6;
  if (sf == 1 || sf == 4 || sf == 5) m->sample_rate = sf == 1 ? 48000 : sf == 4 ? 96000 : 192000;
}

// One EP stream entry of the CPI.
struct EpEntry {
  std::uint32_t coarse = 0, fine = 0, map_at = 0;
};

// The CPI's entry count and its entry k; false when the file has no EP map
// or the entry lies outside it.
bool ep_entry(Cursor& c, std::uint32_t k, std::uint32_t* count, EpEntry* e) {
  c.seek(kCpiAt);
  const std::uint32_t cpi = c.u32();
  c.seek(cpi);
  const std::uint32_t len = c.u32();
  if (c.bad || len == 0 || len > c.n - c.at) return false;
  c.skip(3);
  *count = c.u8();
  if (k >= *count) return false;
  c.skip(12 * k);
  c.skip(2);
  const std::uint64_t w = c.u48();
  e->coarse = static_cast<std::uint32_t>(w >> 18) & 0xffff;
  e->fine = static_cast<std::uint32_t>(w) & 0x3ffff;
  e->map_at = cpi + 6 + c.u32();
  return !c.bad;
}

// Fine entries of one EP stream entry in order: presentation time (32-bit,
// 90 kHz) and source packet.
struct EpWalk {
  Cursor& c;
  EpEntry e;
  std::uint32_t k = 0, ci = 0;
  std::uint32_t cur_ref = 0, next_ref = 0, key = 0, spn = 0;
  std::uint32_t pts = 0, pkt = 0;
  bool first = true;
  EpWalk(Cursor& cur, const EpEntry& entry) : c(cur), e(entry) {}
  std::uint32_t coarse_at(std::uint32_t i, std::uint32_t* key_out, std::uint32_t* spn_out) {
    c.seek(e.map_at + 4 + 8 * i);
    const std::uint32_t a = c.u32();
    *key_out = a & 0x3fff;
    *spn_out = c.u32();
    return a >> 14;
  }
  bool next() {
    if (k >= e.fine || e.coarse == 0) return false;
    if (k == 0) {
      ci = 0;
      cur_ref = coarse_at(0, &key, &spn);
    }
    for (;;) {
      if (ci + 1 >= e.coarse) break;
      std::uint32_t nkey = 0, nspn = 0;
      next_ref = coarse_at(ci + 1, &nkey, &nspn);
      if (next_ref > k) break;
      ++ci;
      cur_ref = next_ref, key = nkey, spn = nspn;
    }
    c.seek(e.map_at + 4 + 8 * e.coarse + 4 * k);
    const std::uint32_t f = c.u32();
    if (c.bad) return false;
    const std::uint32_t fine_pts = (f >> 17) & 0x7ff, fine_spn = f & 0x1ffff;
    std::uint32_t p = key << 19 | ((fine_pts << 9) & 0xfffff);
    if (!first && p < pts) p = (key + 1) << 19 | ((fine_pts << 9) & 0xfffff);
    std::uint32_t q = (spn & 0xfffe0000u) | fine_spn;
    for (std::uint32_t step = 1; !first && q < pkt; ++step) {
      const std::uint64_t raised = static_cast<std::uint64_t>(spn) + std::uint64_t{step} * 0x10000;
      if (raised > 0xffffffffu) {
        c.bad = true;
        return false;
      }
      if (step > 1) printk("pts cross two range so pktcnt need adjust one more");
      q = (static_cast<std::uint32_t>(raised) & 0xfffe0000u) | fine_spn;
    }
    pts = p, pkt = q, first = false;
    ++k;
    return true;
  }
};

constexpr std::uint32_t kSrcPkt = 192;

// primary_pic_type bytes of the access-unit delimiter.
enum class Pic { I, P, B };
Pic pic_of(std::uint8_t aud) { return aud == 0x10 ? Pic::I : aud == 0x50 ? Pic::B : Pic::P; }

}  // namespace

int fmt_avchddemux_gop_probe(fmt_movie_t* m) {
  const mw_stream_ops* ops = m->p_source.ops;
  STREAM_CONTEXT* h = m->p_source.handle;
  if (ops == nullptr) return 0;
  const std::int64_t len = ops->getlength(h);
  std::uint64_t last = len > 0 ? static_cast<std::uint64_t>(len) / kSrcPkt : 0;
  if (m->src_packets != 0 && m->src_packets < last) last = m->src_packets;
  const std::int64_t home = static_cast<std::int64_t>(std::uint64_t{m->pktcnt} * kSrcPkt);
  int result = 0;
  int unit = 0;
  bool p_seen = false;
  for (std::uint64_t n = m->pktcnt; n < last; ++n) {
    std::uint8_t b[kSrcPkt];
    if (ops->seek(h, static_cast<std::int64_t>(n * kSrcPkt), 0) < 0 ||
        ops->read(h, kSrcPkt, b) != static_cast<int>(kSrcPkt) || b[4] != 0x47) {
      m->err = 1;
      break;
    }
    const std::uint8_t* ts = b + 4;
    const std::uint32_t pid = static_cast<std::uint32_t>((ts[1] & 0x1f) << 8 | ts[2]);
    const std::uint32_t afc = (ts[3] >> 4) & 3;
    if (pid != TS_PID_VIDEO || (ts[1] & 0x40) == 0 || afc == 0 || afc == 2) continue;
    std::uint32_t at = 4;
    if (afc == 3) at += 1 + ts[4];
    // PES header, then the delimiter 00 00 00 01 09 and its type byte.
    if (at + 9 > 188 || ts[at] != 0 || ts[at + 1] != 0 || ts[at + 2] != 1) continue;
    at += 9 + ts[at + 8];
    if (at + 6 > 188) continue;
    const Pic pic = pic_of(ts[at + 5]);
    const int u = unit++;
    if (u == 0) continue;
    if (u == 1) {
      if (pic != Pic::I) p_seen = pic == Pic::P;
      continue;
    }
    if (u == 2) {
      if (pic == Pic::I) continue;
      if (pic == Pic::B && p_seen) {
        result = 1;
        break;
      }
      if (pic == Pic::B && m->M >= 4) continue;
      break;
    }
    if (pic != Pic::I) break;
  }
  ops->seek(h, home, 0);
  return result;
}

void fmt_avchddemux_free_clip_info(fmt_avchddemux_inst_t* inst) {
  free_block(&inst->stc_table, &inst->stc_table_raw);
  free_block(&inst->stc_start90, &inst->stc_start90_raw);
}

void fmt_avchddemux_parse_clip_info(fmt_movie_t* m, fmt_avchddemux_inst_t* inst) {
  ClpiFile f;
  if (!f.load(m)) {
    m->err = 1;
    return;
  }
  Cursor& c = f.c;
  c.seek(8);
  const std::uint32_t seq = c.u32(), prog = c.u32(), cpi = c.u32();
  c.skip(4);
  const std::uint32_t ext = c.u32();
  // ClipInfo
  c.seek(40);
  c.skip(6);
  if (c.u8() != 1) {
    m->err = 1;
  } else {
    c.skip(1);
    c.skip(4);
    const std::uint32_t rate = c.u32();
    m->brate = rate <= 0xffffffffu / 8 ? rate * 8 : 0xffffffffu;
    m->src_packets = c.u32();
  }
  // The recorder's parameters in the 32 bytes before SequenceInfo.
  if (seq < 72) c.bad = true;
  c.seek(seq - 32);
  m->M = static_cast<std::uint16_t>(c.u8());
  m->N = static_cast<std::uint16_t>(c.u8());
  m->gop_hier = static_cast<std::uint16_t>(c.u8());
  m->idr_interval = c.u32();
  c.skip(8);
  inst->first_frame_size = c.u32();
  m->vcfno = c.u32();
  m->acfno = c.u32();
  // SequenceInfo
  c.seek(seq);
  c.skip(4 + 2 + 4);
  const std::uint32_t n = c.u8();
  c.skip(1);
  fmt_avchddemux_free_clip_info(inst);
  if (n == 0 || c.bad || 14 * n > c.n - c.at) {
    m->err = 1;
    return;
  }
  if (mw_mpl_get(MW_MPL_HEAP, reinterpret_cast<void**>(&inst->stc_table), &inst->stc_table_raw, n * 8) != 0 ||
      mw_mpl_get(MW_MPL_HEAP, reinterpret_cast<void**>(&inst->stc_start90), &inst->stc_start90_raw, n * 8) != 0) {
    printk("allocate mem fail");
    fmt_avchddemux_free_clip_info(inst);
    m->err = 1;
  } else {
    inst->clip_cnt = n;
    for (std::uint32_t i = 0; i < n; ++i) {
      c.skip(2);
      const std::uint32_t spn = c.u32(), start = c.u32(), end = c.u32();
      inst->stc_table[2 * i] = spn;
      inst->stc_table[2 * i + 1] = start;
      inst->stc_start90[i] = start * 2;
      m->intime = start;
      m->outtime = end;
      m->pts_off = static_cast<std::int64_t>(std::uint64_t{start} * 2);
    }
  }
  // ProgramInfo, first program sequence
  c.seek(prog);
  c.skip(4 + 2 + 4 + 2);
  const std::uint32_t streams = c.u8();
  c.skip(1);
  for (std::uint32_t i = 0; i < streams && !c.bad; ++i) {
    c.skip(2);
    const std::uint32_t len = c.u8(), from = c.at;
    const std::uint32_t type = c.u8();
    if (type == 0x1b) {
      const std::uint32_t fr = c.u8();
      read_video_codes(m, fr, c.u8());
    } else if (type == 0x80 || type == 0x81) {
      read_audio_codes(m, type, c.u8());
    }
    c.seek(from);
    c.skip(len);
  }
  // CPI: the EP map is only counted here.
  c.seek(cpi);
  const std::uint32_t cpi_len = c.u32();
  if (cpi_len != 0 && !c.bad) {
    if (cpi_len > c.n - c.at) c.bad = true;
    c.skip(3);
    const std::uint32_t entries = c.u8();
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < entries && !c.bad; ++i) {
      c.skip(2);
      total += static_cast<std::uint32_t>(c.u48()) & 0x3ffff;
      c.skip(4);
    }
    if (!c.bad) inst->ep_fine_total = total;
  }
  if (ext != 0 && ext > c.n) c.bad = true;
  if (c.bad || m->err) {
    m->err = 1;
    return;
  }
  m->parsed = 1;
  m->valid = 1;
  m->pktcnt = 0;
  m->trick_state = 0;
  m->vdelta = m->rate ? m->scale * 1.0 * 90000.0 / m->rate : 0.0;
  m->limit = static_cast<std::uint32_t>(m->vcfno * m->vdelta / 90.0);
}

int fmt_avchddemux_pts_to_pktcnt(fmt_movie_t* m, std::uint64_t t, fmt_avchddemux_inst_t* inst) {
  m->closed_gop = 0;
  if (inst == nullptr) return 0;
  inst->idr_skip = 0;
  // A refused clip is not fed: its position stays.
  if (m->err) return 0;
  ClpiFile f;
  if (!f.load(m)) {
    m->err = 1;
    return 0;
  }
  // The clip sequence: the last whose start the time is not before.
  std::uint32_t seq = 0;
  for (std::uint32_t i = 1; i < inst->clip_cnt && inst->stc_start90 != nullptr; ++i)
    if (t >= inst->stc_start90[i]) seq = i;
  std::uint32_t count = 0;
  EpEntry e;
  if (!ep_entry(f.c, seq, &count, &e)) {
    // No EP map (or none for this sequence): the position stays.
    if (f.c.bad) m->err = 1;
    return 0;
  }
  inst->clip_cur = seq;
  if (inst->stc_table != nullptr && seq < inst->clip_cnt) {
    // Whether the GOP at the sequence's start runs I P B: the player's
    // decode-order handling after the seek.
    m->pktcnt = inst->stc_table[2 * seq];
    m->closed_gop = static_cast<std::uint8_t>(fmt_avchddemux_gop_probe(m));
  }
  EpWalk w(f.c, e);
  int idx = -1;
  std::uint32_t pkt = 0;
  while (w.next()) {
    if (w.pts > t && idx >= 0) break;
    if (w.pts > t) {
      // Earlier than every entry: the first I picture.
      pkt = w.pkt;
      idx = 0;
      break;
    }
    pkt = w.pkt;
    idx = static_cast<int>(w.k - 1);
  }
  if (f.c.bad) {
    m->err = 1;
    return 0;
  }
  if (idx < 0) return 0;
  m->pktcnt = pkt;
  return idx;
}

namespace {

// Fills inst->itab with the packets of fine entries [from, from + count)
// of stream entry k; false when the EP map cannot be read.
bool fill_table(fmt_movie_t* m, std::uint32_t k, std::uint32_t from, std::uint32_t count,
                fmt_avchddemux_inst_t* inst) {
  ClpiFile f;
  std::uint32_t entries = 0;
  EpEntry e;
  if (!f.load(m) || !ep_entry(f.c, k, &entries, &e)) return false;
  EpWalk w(f.c, e);
  inst->itab_n = 0;
  while (inst->itab_n < count && w.next())
    if (w.k - 1 >= from) inst->itab[inst->itab_n++] = w.pkt;
  return !f.c.bad;
}

// The stream entry's fine count, or -1 without one.
std::int64_t fine_count(fmt_movie_t* m, std::uint32_t k, std::uint32_t* entries) {
  ClpiFile f;
  EpEntry e;
  *entries = 0;
  if (!f.load(m)) return -1;
  if (!ep_entry(f.c, k, entries, &e)) return -1;
  return e.fine;
}

}  // namespace

int fmt_avchddemux_build_fw_pktcnt_table(fmt_movie_t* m, std::uint32_t bytes, fmt_avchddemux_inst_t* inst) {
  inst->itab_n = 0;
  inst->itab_idx = 0;
  std::uint32_t entries = 0;
  const std::int64_t fine = fine_count(m, inst->disconti_count, &entries);
  if (fine < 0) {
    if (entries != 0 && entries <= inst->disconti_count) printk("disconti_count error");
    m->err = 1;
    return 0;
  }
  const std::uint32_t slots = bytes / 4, f = static_cast<std::uint32_t>(fine);
  const std::uint32_t from = std::min(inst->iidr_cnt, f);
  std::uint32_t count = f - from;
  if (count > slots) {
    count = slots;
    inst->itab_end = 0;
    inst->itab_bound = from + slots;
  } else {
    inst->itab_end = 1;
  }
  if (!fill_table(m, inst->disconti_count, from, count, inst)) m->err = 1;
  return 0;
}

int fmt_avchddemux_build_bw_pktcnt_table(fmt_movie_t* m, std::uint32_t bytes, fmt_avchddemux_inst_t* inst) {
  inst->itab_n = 0;
  inst->itab_idx = 0;
  inst->idr_skip = 0;
  std::uint32_t entries = 0;
  const std::int64_t fine = fine_count(m, inst->clip_cur, &entries);
  if (fine < 0) return 0;
  std::uint32_t end = inst->iidr_cnt;
  if (end == 0) {
    end = static_cast<std::uint32_t>(fine);
    inst->iidr_cnt = 1;
  }
  end = std::min(end, static_cast<std::uint32_t>(fine));
  const std::uint32_t slots = bytes / 4;
  std::uint32_t from = 0;
  if (end > slots) {
    from = end - slots;
    inst->itab_end = 0;
  } else {
    inst->itab_end = 1;
  }
  inst->itab_bound = from;
  if (!fill_table(m, inst->clip_cur, from, end - from, inst)) m->err = 1;
  return static_cast<int>(inst->itab_n);
}

namespace {

// The clip information of a clip whose stream the engine has parsed: its
// recorder parameters and packet count join the record; a clip without
// whole clip information is refused.
int read_clip(fmt_movie_t* m, fmt_avchddemux_inst_t* clip) {
  fmt_movie_t c = *m;
  c.err = 0, c.parsed = 0;
  fmt_avchddemux_parse_clip_info(&c, clip);
  if (c.err || !c.parsed || clip->clip_cnt == 0) {
    fmt_avchddemux_free_clip_info(clip);
    m->err = 1;
    return -1;
  }
  // A stream another writer made keeps the GOP values its own parse found.
  if (c.M != 0 && c.N != 0) m->M = c.M, m->N = c.N, m->gop_hier = c.gop_hier;
  if (c.idr_interval != 0) m->idr_interval = c.idr_interval;
  m->src_packets = c.src_packets, m->brate = c.brate;
  m->intime = c.intime, m->outtime = c.outtime;
  return 0;
}

// Every EP fine entry of every stream entry, in order.
bool clip_entries(fmt_movie_t* m, fmt_avchddemux_inst_t*, bool (*each)(void*, std::uint32_t), void* arg) {
  ClpiFile f;
  if (!f.load(m)) return false;
  std::uint32_t count = 1;
  for (std::uint32_t k = 0; k < count; ++k) {
    EpEntry e;
    if (!ep_entry(f.c, k, &count, &e)) return !f.c.bad && k != 0;
    EpWalk w(f.c, e);
    while (w.next())
      if (!each(arg, w.pkt)) return !f.c.bad;
    if (f.c.bad) return false;
  }
  return true;
}

constexpr tsread::ClipHooks kClip{read_clip, clip_entries, fmt_avchddemux_free_clip_info};
constexpr tsread::Reader kReader{1, "avchddemux", "AVCHDDEMUX", 192, 4, &kClip};

int init() { return tsread::init(kReader); }
int set(ctx_format_t*, std::uint32_t, VP_INT) { return tsread::set(kReader); }
int get(ctx_format_t*, std::uint32_t, VP_INT) { return tsread::get(kReader); }
int open(ctx_format_t* ctx) { return tsread::open(kReader, ctx); }
int close(ctx_format_t* ctx) { return tsread::close(kReader, ctx); }
int process(ctx_format_t* ctx, std::uint32_t cmd, VP_INT arg, VP_INT arg2) {
  return tsread::process(kReader, ctx, cmd, arg, arg2);
}

int func(std::uint32_t cmd, VP_INT arg) {
  static constexpr const char16_t* kExts[] = {u"M2TS", u"MTS", nullptr};
  switch (cmd) {
    case MW_FMT_PROBE_EXTENSION:
      return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), kExts);
    case MW_FMT_GET_KIND: return FMT_KIND_DEMUXER;
    default: printk("AVCHDDEMUX fmt_avchddemux_func() no such command 0x%x", cmd); return -1;
  }
}

}  // namespace

const mw_format_ops fmt_avchddemux{init, set, get, open, close, process, func};

void fmt_avchddemux_reset(void) { tsread::reset(kReader); }
