// The ISO demuxer: module, local contexts, open/close and the box parse
// that fills the movie record's media information. Every box and table is
// checked against its parent and the file end before a byte of it is read,
// so a damaged header gives "is not valid" instead of a read past it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "../fmt_src.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/fmt_conv.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_h264.h"
#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "iso_priv.h"
#include "sys/printk.h"

namespace {

using iso::fourcc;

// Both counts size the pool blocks in fmt_isodemux_init and bound the loops and the ring over
// them, so a change here carries through.
constexpr std::uint32_t kMaxCtx = 64, kUdtaInfos = 5;
constexpr std::uint32_t kInfBox = 0xa9696e66u, kThumbBox = 0xa974686du;
constexpr int kEosWaitMs = 2000;  // the audio decoder frees a slot well within this

// One module state is shared by every open movie. The mutex covers the settings calls, the search
// for a context in open, and close. The tag and width settings steer the box parse, so they must
// be set before a file is parsed.
struct Module {
  std::uint32_t inited;
  std::uint32_t max_ctx;
  std::uint32_t next_ctx;
  isodemux_local_ctx_t* ctx;
  std::uint32_t user_box_tag;
  std::int16_t mutex;
  isodemux_udta_info_t* udta_info;
  // Non-zero turns a track width of 1440 into 1920 as tkhd is read. That happens before the aspect
  // guess at hdlr, so a 1440x1080 track then gets 16:9 there instead of 4:3.
  std::uint8_t hd1440_as_1920;
  std::uint8_t thumb_mode;
  // While set, the playback step asks fmt_isodemux_forward for mode 2 instead of 1. Open clears it
  // only for a movie whose vdts_off is 0, so it carries over into the later segments of a split
  // movie.
  std::uint8_t audio_eos_fed;
};
Module g_mod;

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

using Src = fmtsrc::Reader;
using fmtsrc::NarrowName;

// One box: its start and size, both checked to lie inside [lo, hi).
struct Box {
  std::uint32_t start = 0, size = 0, type = 0;
  // The sum cannot wrap once the box has passed its check, because size is then at most limit -
  // start.
  std::uint32_t end() const { return start + size; }
  // Eight bytes cover the size and type words. In a full box the version word and count follow,
  // which puts the count at start + 12 and the first entry at start + 16; stsz has one more word,
  // so its entries begin at start + 20.
  std::uint32_t payload() const { return start + 8; }
};

// What the parse has met so far.
struct Seen {
  // maker is set when parse_udta meets a maker box. From then on the video parser keeps the
  // picture structure, rate and aspect from that box and does not derive them from the tables.
  bool movie = false, mdat = false, mvhd = false, mdhd = false, hdlr = false, stbl_v = false, maker = false;
  bool mdat_after_movie = false;
  bool audio = false;
  // Cleared at each trak and set by its hdlr, this picks the parser for the track's stbl, so it
  // counts only for an stbl that comes after the hdlr.
  std::uint32_t kind = 0;            // handler type of the current track
  std::uint32_t track_timescale = 0;  // mdhd of the current track
  std::uint32_t track_duration = 0;
  std::uint32_t tk_width = 0, tk_height = 0;
  bool broken = false;  // a box the reader refuses: the file is invalid
};

int file_size(const fmt_movie_t* m) { return AMP_system_cmd(0xb0000087u, w(m->name), 0); }

// Reads the header of the box at the reader's position; false (with the
// reason printed) when its size cannot be a box inside [pos, limit).
bool read_box(Src& s, std::uint32_t limit, Box* b, Seen* seen) {
  b->start = s.pos();
  b->size = s.be32();
  b->type = s.be32();
  // A failed read is not noted in seen; callers find it through s.ok(), which fmt_isodemux_parse
  // tests before it calls a file valid.
  if (!s.ok()) return false;
  // Size 1 is the format's mark for a 64-bit size after the type. The next check would refuse it
  // too, but this one comes first so that the log gives the real reason.
  if (b->size == 1) {
    printk("ISODEMUX: box 0x%x has a 64-bit size, not read", b->type);
    seen->broken = true;
    return false;
  }
  // The size is compared with the room left, not start + size with limit, because that sum can
  // wrap: 0x100 + 0xffffff80 is 0x80 in 32 bits and would look as if it fitted.
  if (b->size < 8 || b->size > limit - b->start) {
    printk("ISODEMUX: box 0x%x size %u at 0x%x does not fit in 0x%x", b->type, b->size, b->start, limit);
    seen->broken = true;
    return false;
  }
  return true;
}

// A full box's table of count entries of entry_bytes each after `head`
// bytes of its payload must lie inside the box.
bool table_fits(const Box& b, std::uint32_t head, std::uint32_t count, std::uint32_t entry_bytes) {
  // The product is taken in 64 bits: a count of 0x20000001 with 8-byte entries would come out as 8
  // in 32 bits and pass. For an stsz of 1000 entries the need is 8 + 12 + 4000 = 4020 bytes.
  std::uint64_t need = 8ull + head + static_cast<std::uint64_t>(count) * entry_bytes;
  if (need <= b.size) return true;
  printk("ISODEMUX: box 0x%x of %u bytes cannot hold %u entries", b.type, b.size, count);
  return false;
}

// The reader is left just after the word, and some callers go on reading from there, so this is
// not a neutral peek. The box loops put the position right with their seek to the end of the child
// box.
std::uint32_t read_at(Src& s, std::uint32_t pos) {
  s.seek(pos);
  return s.be32();
}

// Whether the chunks of stco, as the sample-to-chunk runs fill them, hold
// the `samples` of stsz (a box at 0: one sample a chunk). The reader's
// position is kept.
bool chunks_hold(Src& s, std::uint32_t stsc, std::uint32_t chunks, std::uint32_t samples, const char* track) {
  // Without an stsc each chunk counts as one sample, so the chunk count itself is the capacity.
  std::uint64_t held = chunks;
  if (stsc != 0) {
    const std::uint32_t back = s.pos();
    const std::uint32_t size = read_at(s, stsc), n = read_at(s, stsc + 12);
    held = 0;
    // The 16 bytes are box header, version word and count; each run takes 12. An empty table is
    // refused because the loop below needs a first run to start from.
    if (n == 0 || 16ull + 12ull * n > size) {
      printk("ISODEMUX: %s stsc of %u entries does not fit its box of %u bytes", track, n, size);
      return false;
    }
    s.seek(stsc + 16);
    // Each run names its first chunk and samples per chunk, and its length is known only from the
    // next run's first chunk. So the loop holds one run and reads one ahead. With 10 chunks and
    // runs (1, 15) and (10, 7), the first adds 9 * 15 = 135 and the second 1 * 7, which makes 142.
    std::uint32_t fc = s.be32(), spc = s.be32();
    s.be32();
    for (std::uint32_t i = 0; i < n && s.ok(); ++i) {
      // The last run has no successor, so it ends just past the last chunk; chunks are numbered
      // from 1.
      std::uint32_t next = chunks + 1, nspc = 0;
      if (i + 1 < n) {
        next = s.be32();
        nspc = s.be32();
        s.be32();
      }
      // First chunks must rise strictly and stay within stco. This also keeps next - fc from
      // wrapping below zero in the sum.
      if (fc == 0 || next <= fc || next > chunks + 1) {
        printk("ISODEMUX: %s stsc entry %u (chunk %u) disagrees with the %u chunks of stco", track, i, fc, chunks);
        return false;
      }
      held += std::uint64_t{next - fc} * spc;
      fc = next;
      spc = nspc;
    }
    s.seek(back);
  }
  // Spare room in the chunks is accepted; only too little is refused, since then some samples of
  // stsz would have no place in the file.
  if (!s.ok() || held < samples) {
    printk("ISODEMUX: %s chunks hold %llu samples, stsz has %u", track, static_cast<unsigned long long>(held), samples);
    return false;
  }
  return true;
}

// ---- aspect ratio from the SPS (no maker box)
struct ArRow {
  std::uint8_t idc;
  std::uint16_t w, h;
  std::uint8_t x, y;
};
// x and y give the shape of the whole picture, not of one pixel, so one idc can lead to different
// ratios for different sizes. For idc 14 the pixel is 4:3, so 1440x1080 is shown as wide as
// 1920x1080, hence 16:9.
constexpr ArRow kAspect[] = {
    {1, 1280, 720, 16, 9}, {1, 1920, 1080, 16, 9}, {1, 640, 480, 4, 3},   {2, 720, 576, 4, 3},
    {2, 352, 288, 4, 3},   {3, 720, 480, 4, 3},    {3, 352, 240, 4, 3},   {4, 720, 576, 16, 9},
    {4, 528, 576, 4, 3},   {5, 720, 480, 16, 9},   {5, 528, 480, 4, 3},   {6, 480, 576, 16, 9},
    {6, 352, 576, 4, 3},   {7, 480, 480, 16, 9},   {7, 352, 480, 4, 3},   {8, 352, 576, 16, 9},
    {9, 352, 480, 16, 9},  {10, 480, 576, 4, 3},   {11, 480, 480, 4, 3},  {12, 528, 576, 16, 9},
    {13, 528, 480, 16, 9}, {14, 1440, 1080, 16, 9}, {15, 1280, 1080, 16, 9}, {16, 960, 1080, 16, 9},
};

}  // namespace

// The picture size must already be in m, because rows match on idc and size together. A result of
// -1 makes parse_stsd_v refuse the file; this includes idc 0, which has no row.
int fmt_isodemux_get_aspect_ratio(fmt_movie_t* m, const h264_sps_t* sps) {
  const int idc = sps->aspect_ratio_idc;
  // 255 means the stream spells out its own pixel ratio. The movie's ratio is then left as it was,
  // which in the box parse is the guess made at hdlr from the track size.
  if (idc == 255) return 0;
  bool known = false;
  for (const ArRow& r : kAspect) {
    if (r.idc != idc) continue;
    known = true;
    if (r.w == m->width && r.h == m->height) {
      m->ar_x = r.x;
      m->ar_y = r.y;
      return 0;
    }
  }
  if (known)
    printk("fmt_isodemux_get_aspect_ratio() undefined width %d and height %d, aspect_ratio_idc %d",
           static_cast<int>(m->width), static_cast<int>(m->height), idc);
  else
    printk("fmt_isodemux_get_aspect_ratio() no such aspect_ratio_idc %d", idc);
  return -1;
}

namespace {

// Start code, SPS, start code, PPS into buf; its length.
std::uint32_t param_sets(const isodemux_local_ctx_t* lc, std::uint8_t* buf) {
  static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
  std::uint32_t n = 0;
  std::memcpy(buf + n, kStart, 4);
  n += 4;
  std::memcpy(buf + n, lc->sps, lc->sps_len);
  n += lc->sps_len;
  std::memcpy(buf + n, kStart, 4);
  n += 4;
  std::memcpy(buf + n, lc->pps, lc->pps_len);
  return n + lc->pps_len;
}

// The video sample entry: size, codec, parameter sets; false refuses the
// file (not avc1, parameter sets that do not fit, a read that failed).
bool parse_stsd_v(Src& s, const Box& stsd, isodemux_local_ctx_t* lc, fmt_movie_t* m, const Seen& seen) {
  s.be32();  // version and flags
  const std::uint32_t count = s.be32();
  Box e;
  // Size errors inside the sample entry go into this throwaway record. The file is still refused,
  // through the false result that makes parse_stbl_v return 0.
  Seen dummy;
  if (count == 0 || !read_box(s, stsd.end(), &e, &dummy)) return false;
  if (e.type != fourcc("avc1")) {
    printk("fmt_isodemux_parse_stsd_v(): sample entry 0x%x is not avc1", e.type);
    return false;
  }
  m->vcodec = e.type;
  // 78 bytes of visual entry after its header: size at 24, resolutions at 28.
  if (e.size < 86) return false;
  // The fixed fields are taken in one read so that the offsets used below count from the end of
  // the entry's own 8-byte header.
  std::uint8_t v[78];
  if (!s.read(v, sizeof v)) return false;
  auto be32 = [&](int o) {
    return static_cast<std::uint32_t>(v[o]) << 24 | static_cast<std::uint32_t>(v[o + 1]) << 16 |
           static_cast<std::uint32_t>(v[o + 2]) << 8 | v[o + 3];
  };
  // Resolutions are 16.16 fixed point: 0x00480000 is 72 dpi and 0x00600000 is 96. The horizontal
  // one must be 72, the vertical one may be either.
  const std::uint32_t hres = be32(28), vres = be32(32);
  if (hres != 0x00480000u || (vres != 0x00480000u && vres != 0x00600000u)) return false;
  // Width and height share one word: 0x07800438 gives 1920 and 1080. Both are needed before the
  // aspect lookup further down and before the stts branch compares sizes.
  m->width = be32(24) >> 16;
  m->height = be32(24) & 0xffff;
  // Child boxes until avcC.
  while (s.ok() && s.pos() + 8 <= e.end()) {
    Box c;
    if (!read_box(s, e.end(), &c, &dummy)) return false;
    if (c.type != fourcc("avcC")) {
      s.seek(c.end());
      continue;
    }
    // These six bytes stand before the first SPS length: version, three profile and level bytes,
    // the length size and the SPS count. Only the first SPS and the first PPS are kept.
    std::uint8_t head[6];
    s.read(head, sizeof head);
    lc->sps_len = s.be16();
    // The sum is header 8, fixed part 6, SPS length 2, the SPS itself, then 3 for the PPS count
    // and PPS length. An SPS of 20 bytes so needs a box of at least 39. The length is checked
    // before the copy because lc->sps is a fixed array.
    if (lc->sps_len > sizeof lc->sps || 8 + 6 + 2 + lc->sps_len + 3 > c.size) {
      printk("fmt_isodemux_parse_stsd_v(): SPS of %u bytes refused", lc->sps_len);
      lc->sps_len = 0;
      return false;
    }
    s.read(lc->sps, lc->sps_len);
    s.u8();
    lc->pps_len = s.be16();
    if (lc->pps_len > sizeof lc->pps || 8 + 6 + 2 + lc->sps_len + 3 + lc->pps_len > c.size) {
      printk("fmt_isodemux_parse_stsd_v(): PPS of %u bytes refused", lc->pps_len);
      // The refused length is cleared so that param_sets cannot copy by it later.
      lc->pps_len = 0;
      return false;
    }
    s.read(lc->pps, lc->pps_len);
    // The reads above are not tested one by one; this single check covers them before the
    // parameter sets are used.
    if (!s.ok()) {
      printk("fmt_isodemux_parse_stsd_v() p_source->read fail %d", -1);
      return false;
    }
    m->sps_size = lc->sps_len;
    m->pps_size = lc->pps_len;
    std::uint8_t buf[4 + 64 + 4 + 64];
    const std::uint32_t n = param_sets(lc, buf);
    h264_sps_t sps{};
    h264_pps_t pps{};
    fmt_h264_parse_nalus(buf, n, &sps, &pps, nullptr, nullptr);
    m->cabac = pps.entropy_coding_mode_flag;
    if (!seen.maker) {
      // Mode 1 is for streams of frame pictures only, 2 for those that may hold field coding. A
      // maker box has already given both mode and aspect, so neither is derived then.
      m->mode = sps.frame_mbs_only_flag ? 1 : 2;
      if (fmt_isodemux_get_aspect_ratio(m, &sps) < 0) {
        printk("fmt_isodemux_parse_stsd_v() getting aspect ratio failed");
        return false;
      }
    }
    return true;
  }
  return false;
}

// The first M samples of a foreign file must be one I picture and M - 1 B
// pictures, as the decoder's GOP handling assumes.
bool gop_matches(Src& s, const isodemux_local_ctx_t* lc, const fmt_movie_t* m, const std::uint32_t* sz,
                 const std::uint32_t* pos) {
  const std::uint32_t back = s.pos();
  int ni = 0, np = 0, nb = 0;
  for (std::uint32_t k = 0; k < m->M; ++k) {
    std::array<std::uint8_t, 256> buf{};
    // The parameter sets go in front of the slice because its header cannot be read without them.
    std::uint32_t n = param_sets(lc, buf.data());
    // The copy is capped at the buffer size, since only the slice header matters. With 32 bytes of
    // parameter sets and a large sample, want is 256; start code and unit byte bring n to 37, so
    // at most 219 bytes of slice follow.
    const std::uint32_t want = std::min<std::uint32_t>(n + sz[k], static_cast<std::uint32_t>(buf.size()));
    if (s.seek(pos[k]) < 0) {
      printk("fmt_isodemux_chk_gop_match() p_source->seek fail %d", -1);
      return false;
    }
    // Only the first slice's header is wanted: units before it (an
    // encoder's SEI can fill the whole buffer) are stepped over.
    std::uint32_t left = sz[k], at = pos[k];
    bool slice_found = false;
    while (!slice_found && left > 4 && s.ok()) {
      const std::uint32_t len = s.be32();
      const std::uint32_t type = s.u8() & 0x1f;
      // left is above 4 here, so the subtraction holds. The check also guarantees that the step
      // below, 4 + len, never takes more than left.
      if (len == 0 || len > left - 4) break;
      if (type == 1 || type == 5) {
        buf[n] = buf[n + 1] = buf[n + 2] = 0;
        buf[n + 3] = 1;
        // Only the type bits are put back. That is enough here, since the slice type stands in the
        // header before any field that depends on the dropped bits.
        buf[n + 4] = static_cast<std::uint8_t>(type);
        n += 5;
        const std::uint32_t take = std::min(len - 1, want > n ? want - n : 0);
        if (!s.read(buf.data() + n, take)) {
          printk("fmt_isodemux_chk_gop_match() p_source->read fail %d", -1);
          return false;
        }
        n += take;
        slice_found = true;
      }
      at += 4 + len;
      left -= 4 + len;
      if (!slice_found && s.seek(at) < 0) {
        printk("fmt_isodemux_chk_gop_match() p_source->seek fail %d", -1);
        return false;
      }
    }
    h264_sps_t sps{};
    h264_pps_t pps{};
    h264_slice_t slice{};
    // 0xff stays when no slice was found or parsed. Such a picture is counted under no type, so
    // the totals below do not match and the file is refused.
    slice.slice_type = 0xff;
    if (slice_found) fmt_h264_parse_nalus(buf.data(), n, &sps, &pps, &slice, nullptr);
    switch (slice.slice_type == 0xff ? 0xff : slice.slice_type % 5) {
      case 0: ++np; break;
      case 1: ++nb; break;
      case 2: ++ni; break;
      default: printk("Unkown slice type %d", static_cast<int>(slice.slice_type)); break;
    }
  }
  s.seek(back);
  const int M = static_cast<int>(m->M);
  if (ni == 1 && np == 0 && nb == M - 1) return true;
  // A recording's first GOP lacks the leading B pictures: IDR, P, then B.
  if (M >= 2 && ni == 1 && np == 1 && nb == M - 2) return true;
  printk("Detect non match gop structure (M = %d). p: %d, i: %d, b: %d", m->M, np, ni, nb);
  printk("real gop does not match assigned gop");
  return false;
}

// Video sample table: 1 usable, 0 not.
int parse_stbl_v(Src& s, const Box& stbl, isodemux_local_ctx_t* lc, fmt_movie_t* m, Seen& seen) {
  const std::uint32_t fsize = static_cast<std::uint32_t>(file_size(m));
  printk("isodemux file size %x", fsize);
  bool stsd = false, stsz = false, stco = false, stss = false, stts = false, ctts = false, ok = true;
  std::uint32_t first_ctts = 0, second_ctts = 0, sync1 = 0, sync2 = 0;
  std::uint32_t stsz_box = 0, stco_box = 0, stsz_fixed = 0;
  // Fewer than 8 bytes left cannot hold a box header, so such a tail is passed over without an
  // error.
  while (ok && s.ok() && s.pos() + 8 <= stbl.end()) {
    Box c;
    if (!read_box(s, stbl.end(), &c, &seen) || c.size > fsize) {
      printk("Detect size == 0 || size 0x%x > file size 0x%x", c.size, fsize);
      m->err = 1;
      return 0;
    }
    if (c.type == fourcc("stsd")) {
      stsd = parse_stsd_v(s, c, lc, m, seen);
      ok = stsd;
    } else if (c.type == fourcc("ctts")) {
      s.be32();
      lc->ctts_count = s.be32();
      lc->ctts_pos = c.start;
      ok = table_fits(c, 8, lc->ctts_count, 8) && lc->ctts_count > 0;
      if (ok) {
        const std::uint32_t run = s.be32();
        first_ctts = s.be32();
        // This looks for the offset of the second sample. If the first run covers one sample, that
        // is the offset word of run two, at start + 28; otherwise both samples share the first
        // run's offset.
        second_ctts = run == 1 && lc->ctts_count > 1 ? read_at(s, c.start + 16 + 8 + 4) : first_ctts;
      }
      ctts = ok;
    } else if (c.type == fourcc("sdtp")) {
      lc->sdtp_found = 1;
    } else if (c.type == fourcc("stco")) {
      s.be32();
      lc->stco_vcfno = s.be32();
      lc->stco_v_pos = c.start;
      ok = lc->stco_vcfno > 0 && table_fits(c, 8, lc->stco_vcfno, 4);
      if (ok) {
        lc->first_vpos = s.be32();
        // The table is not walked here: only its last offset is tested against the file size. The
        // first M offsets are tested further down for files without a maker box.
        const std::uint32_t last = read_at(s, c.start + 16 + 4 * (lc->stco_vcfno - 1));
        if (last >= fsize) {
          printk("ISODEMUX: Detect stco_v err when parsing. last_pos %x > file_size %x", last, fsize);
          ok = false;
        }
      }
      stco_box = c.start;
      stco = ok;
    } else if (c.type == fourcc("stsc")) {
      s.be32();
      const std::uint32_t n = s.be32();
      lc->stsc_v_pos = c.start;
      ok = n > 0 && table_fits(c, 8, n, 12);
      // An stsc entry is first chunk, samples per chunk and description, hence the + 4. The second
      // run is preferred when there is one: with one run the word is at start + 20, with more at
      // start + 32.
      if (ok) lc->spc_v = static_cast<std::uint16_t>(read_at(s, c.start + 16 + 12 * (n > 1 ? 1 : 0) + 4));
    } else if (c.type == fourcc("stss")) {
      s.be32();
      lc->stss_count = s.be32();
      lc->stss_pos = c.start;
      ok = lc->stss_count > 0 && table_fits(c, 8, lc->stss_count, 4);
      if (ok) {
        // Sample numbers start at 1. The first two give the distance between key pictures and the
        // last one starts the final GOP; a table of one entry has no second word to read, so it is
        // handled apart.
        sync1 = s.be32();
        if (lc->stss_count == 1) {
          lc->last_key = 1;
        } else {
          sync2 = s.be32();
          lc->last_key = read_at(s, c.start + 16 + 4 * (lc->stss_count - 1));
        }
        m->last_key_no = lc->last_key;
      }
      stss = ok;
    } else if (c.type == fourcc("stsz")) {
      s.be32();
      stsz_fixed = s.be32();
      m->vcfno = s.be32();
      lc->stsz_v_pos = c.start;
      // A fixed size other than 0 means that the box holds no table, so only the count is needed.
      ok = m->vcfno > 0 && (stsz_fixed != 0 || table_fits(c, 12, m->vcfno, 4));
      if (ok) {
        lc->idr_size = stsz_fixed != 0 ? stsz_fixed : s.be32();
        // The 8 bytes are the two start codes that go before the SPS and the PPS.
        m->idr_total = lc->idr_size + m->sps_size + m->pps_size + 8;
        if (lc->idr_size >= fsize) {
          printk("ISODEMUX: Detect stsz_v err when parsing. idr_size %x > file_size %x", lc->idr_size, fsize);
          ok = false;
        }
      }
      stsz_box = c.start;
      stsz = ok;
    } else if (c.type == fourcc("stts")) {
      s.be32();
      const std::uint32_t n = s.be32();
      ok = n > 0 && table_fits(c, 8, n, 8);
      if (ok && !seen.maker) {
        s.be32();
        const std::uint32_t d = s.be32();
        m->rate = 180000;
        // The rate is fixed at 180000 and the scale follows from the first sample delta: with a
        // time scale of 30000 and a delta of 1001, scale is 6006, about 29.97 pictures a second. A
        // time scale of 0 gives scale 0, which is refused after the loop.
        m->scale = m->timescale ? static_cast<std::uint32_t>(180000ull * d / m->timescale) : 0;
        for (std::uint32_t i = 0; i < kUdtaInfos; ++i) {
          // Without a maker box the GOP structure cannot be read from the tables, so it comes from
          // the entries registered through fmt_isodemux_set. The first entry with the same delta
          // and time scale wins; 0xffff for both width and height fits any size.
          const isodemux_udta_info_t& u = g_mod.udta_info[i];
          if (!u.used || u.delta != d || u.timescale != m->timescale) continue;
          if (!(u.width == 0xffff && u.height == 0xffff) && (u.width != m->width || u.height != m->height)) continue;
          m->M = u.M;
          m->N = u.N;
          m->gop_hier = u.gop_hier;
          m->idr_interval = u.idr_interval;
          break;
        }
        // Four values still at 0xff are the marks that open stored, so no entry matched. They
        // become 0, and the M == 0 check below then refuses the file.
        if (m->M == 0xff && m->N == 0xff && m->gop_hier == 0xff && m->idr_interval == 0xff)
          m->M = m->N = m->gop_hier = 0, m->idr_interval = 0;
      }
      stts = ok;
    }
    if (s.seek(c.end()) < 0) {
      printk("fmt_isodemux_parse_stbl_v() p_source->seek fail %d", -1);
      m->err = 1;
      return 0;
    }
  }
  if (!ok || !s.ok()) return 0;
  // This and the next check must stay ahead of the sums below, which divide by rate and take a
  // remainder by M.
  if (m->M == 0) {
    printk("fmt_isodemux_parse_stbl_v(): Detected M == 0, invalid.");
    return 0;
  }
  if (m->rate == 0 || m->scale == 0 || m->timescale == 0 || m->N == 0) {
    printk("ISODEMUX: rate %u, scale %u, time scale %u or N %u is 0, invalid", m->rate, m->scale, m->timescale,
           m->N);
    return 0;
  }
  // One picture's length in track time units; with the figures 6006, 30000 and 180000 that is 1001
  // again.
  const double d = m->scale * 1.0 * m->timescale / m->rate;
  // The distance between the first two key pictures. With a single key picture the whole track
  // counts as one period.
  const std::uint32_t g = lc->stss_count == 1 ? m->vcfno : sync2 - sync1;
  // A period of whole GOPs can still start IDR P B: then the second
  // picture is shown after the first, where an open GOP shows its leading
  // B picture before it.
  const bool second_later =
      m->M > 1 && m->vcfno > 1 && d + static_cast<std::int32_t>(second_ctts - first_ctts) > 0;
  double shift = 0;
  lc->keys_short = 0;
  // Take d = 1001. Offsets 2002 then 0 put the second picture at 1001 - 2002 = -1001 from the
  // first, so it is a leading B picture. Offsets 1001 then 3003 give +3003, so it is shown later
  // and the first GOP is short.
  if (g % m->M == 0 && !second_later) {
    m->first_gop_short = 0;
    // In a full GOP the first picture waits for M - 1 B pictures, and that wait is part of its
    // offset. For M = 3 and d = 1001 it is 2002, so a first offset of 2002 leaves a base of 0.
    shift = static_cast<std::uint32_t>((m->M - 1) * d);
  } else {
    m->first_gop_short = 1;
    // keys_short marks the case where the key distance is still a multiple of M, although the
    // second picture is shown after the first.
    lc->keys_short = g % m->M == 0 ? 1 : 0;
  }
  lc->ctts_base = static_cast<std::int32_t>(first_ctts - static_cast<std::uint32_t>(shift));
  // A rest below half a picture is treated as rounding and dropped; with d = 1001 this takes 1 to
  // 500 to 0. Negative bases are kept.
  if (lc->ctts_base > 0 && lc->ctts_base < d / 2) lc->ctts_base = 0;
  // The pictures after the last key must be fewer than one key period. With N = 15 and
  // idr_interval = 4 the limit is 60, so 100 pictures with the last key at 61 pass with 39. The
  // first test keeps the subtraction from wrapping when the key lies past the end.
  const bool last_gop = m->vcfno >= lc->last_key && m->vcfno - lc->last_key < m->idr_interval * m->N;
  if (!last_gop) printk("The last GOP's frame number exceeds N * idr_interval, invalid");
  if (stco && stsz && !chunks_hold(s, lc->stsc_v_pos, lc->stco_vcfno, m->vcfno, "video")) return 0;
  // stsc and sdtp are not in this list. A track without stsc is judged as one sample a chunk, but
  // a track without stss or ctts is refused.
  if (!(stsd && stsz && stco && stss && stts && ctts && last_gop)) {
    printk("ISODEMUX: Detect stbl_v err when parsing. stsz_vcfno %x, stco_vcfno %x, ctts_vcfno %x, last_gop_chk %d",
           m->vcfno, lc->stco_vcfno, lc->ctts_count, last_gop ? 1 : 0);
    return 0;
  }
  // A maker box has stated the structure itself, so the comparisons with the real stream below are
  // for other files only.
  if (seen.maker) return 1;
  // The registered structure must agree with the key distance in the file: N = 15 with
  // idr_interval = 2 asks for exactly 30 samples between the first two keys.
  if (lc->stss_count > 1 && m->N * m->idr_interval != sync2 - sync1) {
    printk("ISODEMUX: Detected real idr gap %d does not match user assigned idr gap %d",
           static_cast<int>(sync2 - sync1), static_cast<int>(m->N * m->idr_interval));
    return 0;
  }
  // The first M sizes and offsets, for the GOP check.
  if (m->M > m->vcfno) return 0;
  std::array<std::uint32_t, 256> sz{}, pos{};
  if (m->M > sz.size()) return 0;
  const std::uint32_t back = s.pos();
  for (std::uint32_t k = 0; k < m->M; ++k)
    sz[k] = stsz_fixed != 0 ? stsz_fixed : read_at(s, stsz_box + 20 + 4 * k);
  for (std::uint32_t k = 0; k < m->M; ++k) {
    // With more than M samples a chunk, the first M are taken to lie back to back from the first
    // chunk's offset. Otherwise sample k is taken from the start of chunk k.
    if (k > 0 && m->M < lc->spc_v) {
      pos[k] = pos[k - 1] + sz[k - 1];
    } else if (k < lc->stco_vcfno) {
      pos[k] = read_at(s, stco_box + 16 + 4 * k);
    }
    // Written as a subtraction so that offset plus size cannot wrap; the first test makes sure it
    // does not go below zero.
    if (pos[k] >= fsize || sz[k] > fsize - pos[k]) return 0;
  }
  s.seek(back);
  return s.ok() && gop_matches(s, lc, m, sz.data(), pos.data()) ? 1 : 0;
}

// Audio sample table: true when the track counts.
bool parse_stbl_a(Src& s, const Box& stbl, isodemux_local_ctx_t* lc, fmt_movie_t* m, Seen& seen) {
  const std::uint32_t fsize = static_cast<std::uint32_t>(file_size(m));
  bool stsd = false, stsz = false, stco = false, stts = false;
  while (s.ok() && s.pos() + 8 <= stbl.end()) {
    Box c;
    if (!read_box(s, stbl.end(), &c, &seen) || c.size > fsize) {
      printk("Detect size == 0 || size 0x%x > filesize 0x%x", c.size, fsize);
      m->err = 1;
      return false;
    }
    if (c.type == fourcc("stsd")) {
      s.be32();
      const std::uint32_t n = s.be32();
      Box e;
      // 36 bytes are the entry header, the 16 bytes skipped below, and channels, bits, a spare
      // word and the rate.
      if (n > 0 && read_box(s, c.end(), &e, &seen) && e.size >= 36) {
        std::uint8_t skip[16];
        s.read(skip, sizeof skip);
        if (e.type == fourcc("mp4a") || e.type == fourcc("twos") || e.type == fourcc("sowt") ||
            e.type == fourcc("in24") || e.type == 0x6d730011u) {
          m->channels = s.be16();
          m->bits_per_sample = static_cast<std::uint8_t>(s.be16());
          s.be32();
          // The rate is 16.16 fixed point, so the upper half is the whole number of samples a
          // second.
          m->sample_rate = s.be32() >> 16;
          // Three codes matter to the rest of the parse: 1 for the uncompressed kinds, 0x11 for
          // the entry type that ends in the same number, and 0xff for mp4a.
          m->audio_fmt = e.type == fourcc("mp4a") ? 0xff : e.type == 0x6d730011u ? 0x11 : 1;
          if (m->audio_fmt == 1) m->pcm_rate_bits = m->sample_rate * m->bits_per_sample;
          if (m->audio_fmt == 0x11 && e.size >= 44) {
            m->frmsz_a = static_cast<std::uint16_t>(read_at(s, e.start + 36));
            lc->bytes_per_chunk_a = s.be32();
          }
          stsd = s.ok();
        } else if (e.type == fourcc("lpcm")) {
          // Only the version-2 sound description carries the rate as a
          // 64-bit float and the channel count as a word.
          const std::uint32_t version = std::uint32_t{skip[8]} << 8 | skip[9];
          // The 52 bytes are just what is read: 16 skipped, 16 more, 8 of rate, then channels, a
          // spare word and bits.
          if (version != 2 || e.size < 8 + 52) {
            printk("fmt_isodemux_parse_stsd_a(): unsupported audio type!");
          } else {
            std::uint8_t pad[16];
            s.read(pad, sizeof pad);
            const std::uint64_t hi = s.be32(), lo = s.be32();
            const double rate = std::bit_cast<double>(hi << 32 | lo);
            m->channels = s.be32();
            s.be32();
            m->bits_per_sample = static_cast<std::uint8_t>(s.be32());
            // The range test comes before the cast because a double outside the 32-bit range has
            // no defined result. A NaN fails both comparisons and gives 0, which ends as no audio.
            m->sample_rate = rate >= 1 && rate < 4294967296.0 ? static_cast<std::uint32_t>(rate) : 0;
            m->audio_fmt = 1;
            m->pcm_rate_bits = m->sample_rate * m->bits_per_sample;
            stsd = s.ok();
          }
        }
      }
    } else if (c.type == fourcc("stco")) {
      s.be32();
      lc->stco_acfno = s.be32();
      lc->stco_a_pos = c.start;
      stco = table_fits(c, 8, lc->stco_acfno, 4);
      // These formats are handled by the chunk, so the chunk count takes the place of the sample
      // count from stsz. That relies on stsz standing before stco.
      if (m->audio_fmt == 0x11 || m->audio_fmt == 1) m->acfno = lc->stco_acfno;
    } else if (c.type == fourcc("stsc")) {
      s.be32();
      lc->stsc_acount = s.be32();
      lc->stsc_a_pos = c.start;
      if (m->audio_fmt == 1 && lc->stsc_acount > 0 && table_fits(c, 8, lc->stsc_acount, 12)) {
        s.be32();
        m->frmsz_a = static_cast<std::uint16_t>(s.be32());
        // For PCM one chunk of the first run serves as the frame: 16 bits, 2 channels and 1024
        // samples a chunk make 2 * 2 * 1024 = 4096 bytes.
        lc->bytes_per_chunk_a = (m->bits_per_sample / 8u) * m->channels * m->frmsz_a;
      }
    } else if (c.type == fourcc("stsz")) {
      s.be32();
      const std::uint32_t fixed = s.be32();
      m->acfno = s.be32();
      lc->stsz_a_pos = c.start;
      stsz = fixed != 0 || table_fits(c, 12, m->acfno, 4);
    } else if (c.type == fourcc("stts")) {
      s.be32();
      const std::uint32_t n = s.be32();
      stts = n > 0 && table_fits(c, 8, n, 8);
      // For compressed audio the first sample delta is the number of samples in a frame, 1024 for
      // usual AAC.
      if (stts && m->audio_fmt != 0x11 && m->audio_fmt != 1) {
        s.be32();
        const std::uint32_t d = s.be32();
        if (d == 0)
          printk("fmt_isodemux_parse_stbl_a() p_movie->frmsz_a==0");
        else
          m->frmsz_a = static_cast<std::uint16_t>(d);
      }
    }
    if (s.seek(c.end()) < 0) {
      printk("fmt_isodemux_parse_stbl_a() p_source->seek fail %d", -1);
      m->err = 1;
      return false;
    }
  }
  if (!(stsd && stsz && stco && stts) || !s.ok()) {
    printk("ISODEMUX: Detect stbl_a err when parsing. stsz_acfno %x, stco_acfno %x", m->acfno, lc->stco_acfno);
    return false;
  }
  // PCM and IMA ADPCM count chunks; other audio must fit its chunks.
  if (m->audio_fmt != 1 && m->audio_fmt != 0x11 && !chunks_hold(s, lc->stsc_a_pos, lc->stco_acfno, m->acfno, "audio"))
    return false;
  // A rate or frame size of 0 cannot be played: no audio.
  if (m->sample_rate == 0 || m->frmsz_a == 0) {
    printk("ISODEMUX: audio sample rate %u or frame size %u is 0, no audio", m->sample_rate, m->frmsz_a);
    return false;
  }
  return true;
}

// Takes the tables of a track that is neither video nor sound. They are written straight into the
// next free slot, but misc_count rises only when the four needed tables were good, so the next
// track overwrites an incomplete one.
void parse_stbl_misc(Src& s, const Box& stbl, isodemux_local_ctx_t* lc, fmt_movie_t* m) {
  const std::uint32_t fsize = static_cast<std::uint32_t>(file_size(m));
  if (m->misc_count >= 2) {
    printk("ISODEMUX: a third misc track is ignored");
    return;
  }
  const std::uint32_t n = m->misc_count;
  ext_track_t& t = m->misc[n];
  isodemux_misc_pos_t& p = lc->misc[n];
  bool stco = false, stsd = false, stsz = false, stts = false;
  while (s.ok() && s.pos() + 8 <= stbl.end()) {
    Box c;
    Seen dummy;
    if (!read_box(s, stbl.end(), &c, &dummy)) {
      printk("Detect size error: tag 0x%x, size %u, left %d", c.type, c.size,
             static_cast<int>(stbl.end() - c.start));
      m->err = 1;
      return;
    }
    if (c.type == fourcc("stco")) {
      s.be32();
      const std::uint32_t k = s.be32();
      p.stco_pos = c.start;
      if (k > 0 && table_fits(c, 8, k, 4)) {
        p.last_mpos = read_at(s, c.end() - 4);
        stco = p.last_mpos < fsize;
        if (!stco)
          printk("ISODEMUX: Detect stco_misc err when parsing. last_pos %x > file_size %x", p.last_mpos, fsize);
      }
    } else if (c.type == fourcc("stsc")) {
      p.stsc_pos = c.start;
    } else if (c.type == fourcc("stsd")) {
      s.be32();
      const std::uint32_t k = s.be32();
      // 24 bytes are the box header, version, count, and the size and type of the first entry,
      // whose type names the track.
      if (k > 0 && c.size >= 24) {
        s.be32();
        t.type = s.be32();
        stsd = s.ok();
      }
    } else if (c.type == fourcc("stsz")) {
      s.be32();
      const std::uint32_t fixed = s.be32();
      const std::uint32_t k = s.be32();
      p.stsz_pos = c.start;
      if (fixed != 0) {
        p.last_msize = fixed;
        stsz = true;
      } else if (k > 0 && table_fits(c, 12, k, 4)) {
        p.last_msize = read_at(s, c.end() - 4);
        stsz = true;
      }
    } else if (c.type == fourcc("stts")) {
      s.be32();
      const std::uint32_t k = s.be32();
      if (k > 0 && table_fits(c, 8, k, 8)) {
        t.frames = s.be32();
        t.duration = s.be32();
        // A delta of 0 would never advance the track's time.
        stts = t.duration != 0;
      }
    }
    if (s.seek(c.end()) < 0) {
      printk("fmt_isodemux_parse_stbl_misc() p_source->seek fail %d", -1);
      m->err = 1;
      return;
    }
  }
  if (stco && stsd && stsz && stts && s.ok()) ++m->misc_count;
}

// Maker values help the video table only if this box is met before the video track's stbl, because
// seen.maker is looked at while that table is read.
void parse_udta(Src& s, const Box& udta, isodemux_local_ctx_t* lc, fmt_movie_t* m, Seen& seen) {
  lc->udta_box_size = udta.size;
  lc->udta_box_pos = udta.start;
  while (s.ok() && s.pos() + 8 <= udta.end()) {
    Box c;
    if (!read_box(s, udta.end(), &c, &seen)) return;
    if (c.type == kInfBox) {
      lc->inf_pos = c.payload();
      lc->inf_size = c.size - 8;
    } else if ((c.type == fourcc("CDET") || c.type == fourcc("VLTA")) && c.size >= 36) {
      // The length tells the layout: 36 bytes is version 0.0, 40 bytes is 0.1 with a colour space
      // word, and a longer box carries its version in its last two bytes. Reading those moves the
      // position, hence the seek back to the payload.
      if (c.size == 36) {
        lc->maker_ver_major = 0, lc->maker_ver_minor = 0;
      } else if (c.size == 40) {
        lc->maker_ver_major = 0, lc->maker_ver_minor = 1;
      } else {
        s.seek(c.end() - 2);
        lc->maker_ver_major = static_cast<std::uint8_t>(s.u8());
        lc->maker_ver_minor = static_cast<std::uint8_t>(s.u8());
        s.seek(c.payload());
      }
      m->ar_x = static_cast<std::uint16_t>(s.be16());
      m->ar_y = static_cast<std::uint16_t>(s.be16());
      m->mode = static_cast<std::uint16_t>(s.u8());
      m->M = static_cast<std::uint16_t>(s.u8());
      m->N = static_cast<std::uint16_t>(s.u8());
      m->gop_hier = static_cast<std::uint16_t>(s.u8());
      m->idr_interval = s.be32();
      // An interval of 0 would make the key period 0, and the last GOP check would then fail for
      // every file, so 4 is used.
      if (m->idr_interval == 0) m->idr_interval = 4;
      m->scale = s.be32();
      m->rate = s.be32();
      m->max_brate = s.be32();
      m->min_brate = s.be32();
      if (lc->maker_ver_major == 0 && lc->maker_ver_minor == 0)
        m->color_space = 0;
      else if (c.size >= 40)
        m->color_space = static_cast<std::uint8_t>(s.be32());
      seen.maker = true;
    } else if (c.type == kThumbBox && c.size >= 12) {
      m->thm_pos = c.payload();
      m->thm_size = c.size - 8;
      m->thm_word = s.be32();
      // The word read here lies 167 bytes into the payload, so the box must have at least 179
      // bytes. Its two halves are kept apart.
      if (m->thm_word != 0 && c.size >= 8 + 167 + 4) {
        const std::uint32_t v = read_at(s, c.payload() + 167);
        m->thm_hi = static_cast<std::uint16_t>(v >> 16);
        m->thm_lo = static_cast<std::uint16_t>(v);
      }
    } else if (c.type == g_mod.user_box_tag) {
      m->user_box_pos = c.payload();
      m->user_box_size = c.size - 8;
    }
    if (s.seek(c.end()) < 0) {
      printk("fmt_isodemux_parse_udta() p_source->seek fail %d", -1);
      m->err = 1;
      return;
    }
  }
}

// Calendar fields of seconds since 1970 (proleptic Gregorian).
void civil(std::uint32_t secs, int* y, int* mo, int* d, int* h, int* mi, int* sec) {
  const std::int64_t days = secs / 86400;
  std::uint32_t rem = secs % 86400;
  *h = static_cast<int>(rem / 3600);
  *mi = static_cast<int>(rem % 3600 / 60);
  *sec = static_cast<int>(rem % 60);
  // The count is moved to start on 1 March of year 0, so that a leap day is the last day of its
  // year. Seconds are unsigned, so z is never negative and plain division will do.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. For second 0, z is 719468, era 4
  // and doe 135080, which gives yoe 369 and doy 306; mp is then 10, and the result is 1 January
  // 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *mo = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*mo <= 2 ? 1 : 0));
}

bool parse_mvhd(Src& s, isodemux_local_ctx_t* lc, fmt_movie_t* m) {
  const std::uint32_t vflags = s.be32();
  // Version 1 has 64-bit times, which would shift the fields read below.
  if (vflags >> 24 != 0) {
    printk("ISODEMUX: mvhd version %u not read", vflags >> 24);
    return false;
  }
  lc->mvhd_ctime = s.be32();
  lc->mvhd_mtime = s.be32();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // File times count from 1904, and 2082844800 is the number of seconds from there to 1970.
  // Earlier times, such as an unset 0, show as 1970-01-01.
  const std::uint32_t t = lc->mvhd_mtime >= 2082844800u ? lc->mvhd_mtime - 2082844800u : 0;
  civil(t, &y, &mo, &d, &h, &mi, &sec);
  // The remainders bound the width of each field, so the text always fits. The lengths stored
  // below include the closing zero: 11 characters and 1 for the date, 9 and 1 for the time.
  std::snprintf(m->date_str, sizeof m->date_str, "%.4d-%.2d-%.2d ", y % 10000, mo % 100, d % 100);
  std::snprintf(m->time_str, sizeof m->time_str, "%.2d:%.2d:%.2d ", h % 100, mi % 100, sec % 100);
  m->date_len = 12;
  m->time_len = 10;
  return s.ok();
}

// Lengths in 90 kHz ticks: rate 180000 with scale 6006 gives 3003 a picture, and 1024 samples at
// 48000 give 1920 a sound frame. A zero divisor gives 0.
void finish(fmt_movie_t* m) {
  m->vdelta = m->rate ? m->scale * 1.0 * 90000.0 / m->rate : 0.0;
  m->adelta = m->sample_rate ? m->frmsz_a * 1.0 * 90000.0 / m->sample_rate : 0.0;
}

}  // namespace

// The walk is one flat loop. A container is entered by not seeking past it, so its children are
// simply the next boxes read, and other boxes are left by a seek to their end. A track depends on
// order: tkhd and mdhd feed hdlr, and hdlr chooses the parser for stbl.
int fmt_isodemux_parse(isodemux_local_ctx_t* lc, fmt_movie_t* m, const fmt_stream_ref_t* src) {
  Src s(src);
  Seen seen;
  m->misc_count = 0;
  const std::uint32_t length = static_cast<std::uint32_t>(src->ops->getlength(src->handle));
  bool walk_seek_failed = false;
  while (s.ok() && s.pos() < length) {
    Box b;
    b.start = s.pos();
    b.size = s.be32();
    b.type = s.be32();
    // The header is read here and not through read_box because a size of 0 or all ones ends the
    // walk quietly, without marking the file as broken.
    if (!s.ok() || b.size == 0 || b.size == 0xffffffffu) break;
    if (b.size == 1 || b.size < 8 || b.size > length - b.start) {
      printk("ISODEMUX: box 0x%x size %u at 0x%x does not fit in the file of 0x%x bytes", b.type, b.size, b.start,
             length);
      seen.broken = true;
      break;
    }
    bool enter = false;
    const std::uint32_t t = b.type;
    if (t == fourcc("moov")) {
      seen.movie = enter = true;
    } else if (t == fourcc("mdat")) {
      if (seen.movie) seen.mdat_after_movie = true;
      seen.mdat = true;
    } else if (t == fourcc("trak") || t == fourcc("mdia") || t == fourcc("minf")) {
      enter = true;
      if (t == fourcc("trak")) seen.kind = 0;
    } else if (t == fourcc("tkhd")) {
      // Width and height are the last two words of tkhd, in 16.16 fixed point. Reading from the
      // end works for both box versions, whose time fields differ in length; 92 bytes is the
      // shorter version.
      if (b.size >= 8 + 84) {
        s.seek(b.end() - 8);
        seen.tk_width = s.be32() >> 16;
        seen.tk_height = s.be32() >> 16;
        if (g_mod.hd1440_as_1920 && seen.tk_width == 1440) seen.tk_width = 1920;
      }
    } else if (t == fourcc("mdhd")) {
      const std::uint32_t vflags = s.be32();
      if (vflags >> 24 != 0) {
        printk("ISODEMUX: mdhd version %u not read", vflags >> 24);
        seen.broken = true;
        break;
      }
      s.be32();
      s.be32();
      seen.track_timescale = s.be32();
      seen.track_duration = s.be32();
      seen.mdhd = true;
    } else if (t == fourcc("hdlr") && b.size >= 20) {
      s.be32();
      const std::uint32_t component = s.be32();
      const std::uint32_t handler = s.be32();
      if (handler == fourcc("vide")) {
        // limit is the track length in milliseconds: 900900 units at a time scale of 30000 give
        // 30030.
        m->timescale = seen.track_timescale;
        m->limit = seen.track_timescale
                       ? static_cast<std::uint32_t>(seen.track_duration * 1000.0 / seen.track_timescale)
                       : 0;
        m->disp_width = static_cast<std::uint16_t>(seen.tk_width);
        m->disp_height = static_cast<std::uint16_t>(seen.tk_height);
        if (!seen.maker) {
          const std::uint32_t wd = seen.tk_width, ht = seen.tk_height;
          // A first guess from the track size, used until parse_stsd_v finds a ratio through the
          // SPS.
          const bool four3 = (wd == 1440 && ht == 1080) || (wd == 640 && ht == 480) || (wd == 320 && ht == 240);
          m->ar_x = four3 ? 4 : 16;
          m->ar_y = four3 ? 3 : 9;
        }
      }
      // A data handler (QuickTime "dhlr", subtype "alis" or "url ") names
      // no track kind.
      if (handler != fourcc("alis") && component != fourcc("dhlr")) seen.kind = handler;
      seen.hdlr = true;
    } else if (t == fourcc("stbl")) {
      if (seen.kind == fourcc("vide")) {
        const int r = parse_stbl_v(s, b, lc, m, seen);
        if (r == 1) seen.stbl_v = true;
      } else if (seen.kind == fourcc("soun")) {
        seen.audio = parse_stbl_a(s, b, lc, m, seen);
      } else {
        parse_stbl_misc(s, b, lc, m);
      }
      // A broken child box inside a table makes the file unreadable.
      if (seen.broken) break;
    } else if (t == fourcc("mvhd")) {
      if (!parse_mvhd(s, lc, m)) {
        seen.broken = true;
        break;
      }
      seen.mvhd = true;
    } else if (t == fourcc("udta")) {
      parse_udta(s, b, lc, m, seen);
    } else if (t == fourcc("uuid")) {
      m->msmp4_layout = 1;
      if (b.size == 95 && seen.movie && seen.mvhd && seen.mdhd && seen.hdlr && seen.stbl_v) {
        lc->uuid_found = 1;
        // The 16-bit read covers the last two bytes of the 95, and the cast keeps the lower one,
        // so uuid_value is the final byte of the box.
        s.seek(b.start + 93);
        lc->uuid_value = static_cast<std::uint8_t>(s.be16());
      }
    }
    if (m->err) break;
    if (!enter && s.seek(b.end()) < 0) {
      printk("fmt_isodemux_parse() p_source->seek fail %d", -1);
      walk_seek_failed = true;
      break;
    }
    // When the media data follows the movie record, what the parse needs has gone by, so the rest
    // of the file is not walked. With mdat first the loop runs on to find moov.
    if (seen.mdat_after_movie) break;
  }
  finish(m);
  // This path returns 0 although the movie is not usable, so a caller has to look at m->valid and
  // m->err, as fmt_isodemux_process does, and not at the result alone.
  if (walk_seek_failed) {
    m->err = 1;
    m->valid = 0;
    return 0;
  }
  bool valid = !seen.broken && s.ok() && !m->err && seen.movie && seen.mdat && seen.mvhd && seen.mdhd &&
               seen.hdlr && seen.stbl_v;
  // 0xff is what open stored as not yet known, so a value still holding it was never filled. The
  // rate test asks that the stts branch has run, as it is what sets 180000.
  if (valid && !seen.maker)
    valid = m->ar_x != 0xff && m->ar_y != 0xff && m->mode != 0xff && m->M != 0xff && m->N != 0xff &&
            m->gop_hier != 0xff && m->idr_interval != 0xff && m->rate == 180000;
  if (!valid) {
    printk("ISO demuxer: %s is not valid", NarrowName(m).text);
    // Harmless audio figures keep adelta above 0 for an invalid movie too: 1 * 90000 / 48000 is
    // 1.875.
    m->sample_rate = 48000;
    m->frmsz_a = 1;
    m->parsed = 1;
    m->valid = 0;
    finish(m);
    // A refused file normally counts as parsed, so callers that test m->parsed do not try again.
    // If the stream itself reports an error the fault may lie there, and the flag is cleared to
    // allow another parse.
    if (src->ops->func && src->ops->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(src->handle)) > 0)
      m->parsed = 0;
    return -1;
  }
  if (!seen.audio) {
    m->audio_fmt = 0;
    m->sample_rate = 48000;
    m->frmsz_a = 1;
  }
  // The record and the local context each keep a flag, and both are needed to skip a parse. The
  // file size is stored so that a later open can tell that the file has changed.
  m->parsed = lc->parsed = 1;
  m->valid = 1;
  m->fsize = lc->parsed_fsize = m->end_pos = length;
  finish(m);
  return 0;
}

// ---- the module
namespace {

isodemux_local_ctx_t* local_of(ctx_format_t* ctx) { return static_cast<isodemux_local_ctx_t*>(ctx->instance); }
fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->record); }

}  // namespace

void fmt_isodemux_reset(void) { g_mod = Module{}; }

// Must succeed before the other module calls, as they use the mutex and the two tables made here.
// A second call changes nothing and returns -1.
int fmt_isodemux_init(void) {
  Module& md = g_mod;
  if (md.inited) {
    printk("VLTA isodemux fmt was inited before");
    return -1;
  }
  T_CMTX cm{0, 0};
  ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("VLTA isodemux fmt can't create mutex");
    return -1;
  }
  md.mutex = static_cast<std::int16_t>(mtx);
  md.max_ctx = kMaxCtx;
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(isodemux_local_ctx_t) * kMaxCtx) < 0) {
    printk("FMT: allocate isodemux fmt contex fail");
    return -1;
  }
  md.ctx = static_cast<isodemux_local_ctx_t*>(p);
  // Zeroed names matter: open takes an empty name[0] as an unused context.
  std::memset(md.ctx, 0, sizeof(isodemux_local_ctx_t) * kMaxCtx);
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(isodemux_udta_info_t) * kUdtaInfos) < 0) {
    printk("FMT: allocate isodemux fmt udta_info fail");
    return -1;
  }
  md.udta_info = static_cast<isodemux_udta_info_t*>(p);
  std::memset(md.udta_info, 0, sizeof(isodemux_udta_info_t) * kUdtaInfos);
  md.next_ctx = 0;
  md.user_box_tag = fourcc("free");
  md.hd1440_as_1920 = 1;
  md.thumb_mode = 2;
  md.audio_eos_fed = 0;
  // Set last, so that a call that failed part way does not count as initialised.
  md.inited = 1;
  return 0;
}

int fmt_isodemux_set(ctx_format_t* ctx, std::uint32_t id, VP_INT value) {
  Module& md = g_mod;
  // These settings belong to the whole module, so a call made for one context is refused.
  if (ctx != nullptr) return -1;
  MwMutexLock lock(md.mutex);
  switch (id) {
    case ISODEMUX_SET_UDTA_INFO:
      for (std::uint32_t i = 0; i < kUdtaInfos; ++i) {
        isodemux_udta_info_t& e = md.udta_info[i];
        if (e.used) continue;
        // The caller's 20 bytes must be laid out like the entry's fields from width onwards.
        // Entries are not given back here, so a sixth call finds no free one and fails.
        std::memcpy(&e.width, reinterpret_cast<const void*>(value), 20);
        e.used = 1;
        return 0;
      }
      printk("fmt_isodemux_set(): MW_FMT_SET_ISO_UDTA_INFO_PARAM failed!!!");
      return -1;
    case ISODEMUX_SET_USER_BOX: md.user_box_tag = static_cast<std::uint32_t>(value); return 0;
    case ISODEMUX_SET_HD1440: md.hd1440_as_1920 = static_cast<std::uint8_t>(value); return 0;
    case ISODEMUX_SET_THUMB_MODE:
      // Other values are ignored, yet the call still reports success.
      if (value == 1 || value == 2) md.thumb_mode = static_cast<std::uint8_t>(value);
      return 0;
    default: return -1;
  }
}

int fmt_isodemux_get(ctx_format_t*, std::uint32_t, VP_INT) {
  MwMutexLock lock(g_mod.mutex);
  return -1;
}

int fmt_isodemux_open(ctx_format_t* ctx) {
  Module& md = g_mod;
  fmt_movie_t* m = movie_of(ctx);
  isodemux_local_ctx_t* lc = nullptr;
  {
    // The lock spans both the search and the claim, so two opens cannot take the same new entry.
    MwMutexLock lock(md.mutex);
    for (std::uint32_t i = 0; i < md.max_ctx && lc == nullptr; ++i)
      if (md.ctx[i].name[0] != 0 && mw_wcscmp(md.ctx[i].name, m->name) == 0) lc = &md.ctx[i];
    if (lc != nullptr) {
      // A context found by name keeps its table positions from the last parse. They hold only for
      // the same file contents, so a changed size forces a new parse.
      if (static_cast<std::uint32_t>(file_size(m)) != lc->parsed_fsize) lc->parsed = 0;
    } else {
      // Entries are handed out as a ring: after 64 new names the first entry is cleared and used
      // again.
      lc = &md.ctx[md.next_ctx];
      std::memset(lc, 0, sizeof *lc);
      std::memcpy(lc->name, m->name, sizeof lc->name);
      md.next_ctx = (md.next_ctx + 1) % md.max_ctx;
    }
    lc->index = static_cast<std::uint32_t>(lc - md.ctx);
  }
  ctx->instance = lc;
  fmt_stream_ref_t& src = m->p_source;
  if (static_cast<std::int16_t>(src.ops->open(src.handle, m->name, u"r")) == -1) {
    printk("ISODEMUX open(): cannot open real file %s", NarrowName(m).text);
    m->err = 1;
    return -1;
  }
  const std::uint32_t frame = m->rate ? static_cast<std::uint32_t>(m->scale * 1.0 * 90000.0 / m->rate) : 0;
  // Audio time starts half a picture late: with 3003 ticks a picture that is 1501 after
  // apts_start.
  m->adts = m->apts_start + frame / 2;
  m->idx_mem = m->idx_mem_raw = nullptr;
  m->vno = m->ano = 0;
  for (int i = 0; i < 2; ++i) {
    m->misc[i].pending = 0;
    m->misc[i].cur_time = m->misc[i].start_time;
  }
  m->trick_state = 0;
  lc->key_idx = lc->off_a = lc->off_v = 0;
  lc->off_m[0] = lc->off_m[1] = 0;
  std::memset(lc->stsc_resume, 0, sizeof lc->stsc_resume);
  lc->ctts_resume = isodemux_resume_t{};
  // An offset of 0 means a single file or the first segment, where playback starts afresh.
  if (m->vdts_off == 0) md.audio_eos_fed = 0;
  m->vdts = static_cast<std::uint64_t>(m->vdts_off);
  m->err = 0;
  // Positions and clocks are reset above on each open, but the movie's description is kept when
  // both the record and the context are still parsed.
  if (m->parsed && lc->parsed) return 0;
  m->msmp4_layout = 0;
  // 0xff marks a value as not yet known. The stts branch and the final check in fmt_isodemux_parse
  // both test for it, so the marks have to be in place before a parse.
  m->idr_interval = 0xff;
  m->gop_hier = m->N = m->M = m->mode = m->ar_y = m->ar_x = 0xff;
  return 0;
}

int fmt_isodemux_close(ctx_format_t* ctx) {
  MwMutexLock lock(g_mod.mutex);
  fmt_movie_t* m = movie_of(ctx);
  if (m == nullptr) {
    printk("fmt_isodemux_close(): p_movie = 0, might has been closed before.");
    return -1;
  }
  int r = m->p_source.ops->close(m->p_source.handle);
  if (r < 0) printk("fmt_isodemux_close(): stream_io_close() failed.");
  // The index memory is released even if closing the stream failed. The result still reports that
  // failure.
  if (m->idx_mem != nullptr) {
    printk("isodemux release mpl");
    mw_mpl_rel(MW_MPL_FW_HEAP, m->idx_mem_raw);
    m->idx_mem = m->idx_mem_raw = nullptr;
    if (m->p_idx.ops) m->p_idx.ops->close(m->p_idx.handle);
  }
  return r;
}

void isodemux_set_audio_eos_fed(int on) { g_mod.audio_eos_fed = static_cast<std::uint8_t>(on != 0); }

namespace {

// End of stream: the end-of-sequence unit, then an empty audio frame with
// the end flag once the audio queue has a slot (a bounded wait).
int feed_eos(isodemux_local_ctx_t* lc, fmt_movie_t* m) {
  fmt_demux_put_eos_nal(m);
  // All ones in a clock marks that stream as ended; the playback and trick commands test for it
  // and do nothing more.
  m->vdts = ~std::uint64_t{0};
  if (m->audio_fmt != 0 && m->aobj_id != 0) {
    int waited = 0;
    // Each turn sleeps one tick of the delay call and the count stops at kEosWaitMs, so a stuck
    // audio queue cannot hold the task for ever. After that the frame is offered anyway and a
    // refusal is reported.
    while (iavobj_get_desc_wp(static_cast<int>(m->aobj_id)) == IAV_NO_SLOT && waited < kEosWaitMs) {
      dly_tsk(1);
      ++waited;
    }
    if (isodemux_feed_audio(lc, m, 0, 1) < 0) {
      printk("ISODEMUX feed_audio_eos(): cannot feed audio");
      printk("ISODEMUX fmt_isodemux_process(): cannot feed audio eos");
      return -1;
    }
  }
  m->adts = ~std::uint64_t{0};
  return 0;
}

}  // namespace

// The first command after open does the parse, and commands that need the index create it when it
// is missing. So open stays cheap and a caller need not prepare anything.
int fmt_isodemux_process(ctx_format_t* ctx, std::uint32_t cmd, VP_INT a, VP_INT) {
  fmt_movie_t* m = movie_of(ctx);
  isodemux_local_ctx_t* lc = nullptr;
  {
    MwMutexLock lock(g_mod.mutex);
    lc = local_of(ctx);
  }
  if (lc == nullptr) return -1;
  // The result is not used, because valid and err, tested just below, also cover the path that
  // returns 0 for a failed seek.
  if (!(m->parsed && lc->parsed)) fmt_isodemux_parse(lc, m, &m->p_source);
  auto refuse = [m] {
    m->vdts = m->adts = ~std::uint64_t{0};
    return -1;
  };
  if (!m->valid || m->err) return refuse();
  int r = 0;
  const auto t = static_cast<std::int64_t>(a);
  switch (cmd) {
    case 1: break;
    case 5: {
      if (m->idx_mem == nullptr && isodemux_init_mem(lc, m, 1) < 0) {
        r = -1;
        break;
      }
      if (m->vdts == ~std::uint64_t{0} && m->adts == ~std::uint64_t{0}) break;
      // Mode 1 is for playing with sound; 2 is used when there is no audio or its end has already
      // been fed.
      const bool audio = g_mod.audio_eos_fed == 0 && m->audio_fmt != 0 && m->acfno != 0;
      r = fmt_isodemux_forward(lc, m, static_cast<std::uint32_t>(t), audio ? 1 : 2, 1);
      break;
    }
    case 3:
      // -1 asks for the stored thumbnail; other values of t are passed on to
      // fmt_isodemux_idr_thumb.
      r = t == -1 ? fmt_demux_feed_thumb(m, m->p_source.ops, m->p_source.handle)
                  : fmt_isodemux_idr_thumb(lc, m, g_mod.thumb_mode, t);
      break;
    case 10:
      if (m->audio_fmt == 0 || m->acfno == 0) break;
      if (m->idx_mem == nullptr && isodemux_init_mem(lc, m, 1) < 0) {
        r = -1;
        break;
      }
      r = fmt_isodemux_resume_a(lc, m, t);
      break;
    case 11:
    case 12:
      if (m->idx_mem == nullptr && isodemux_init_mem(lc, m, 1) < 0) {
        r = -1;
        break;
      }
      isodemux_point_to_prev_frm_typ(lc, m, isodemux_speed_mode(m, static_cast<std::uint32_t>(t)));
      m->trick_state = 0;
      break;
    case 13:
    case 14: {
      const int dir = cmd == 13 ? 1 : 2;
      if (m->idx_mem == nullptr) {
        // With no index yet, the target picture is estimated from the time so that the index can
        // be loaded around it. At 3003 ticks a picture, 90090 past the offset gives picture 30;
        // the estimate is held between 0 and the last picture.
        const double est = static_cast<double>(t - m->vdts_off) / m->vdelta;
        m->vno = est <= 0 ? 0 : std::min(static_cast<std::uint32_t>(est), m->vcfno - 1);
        if (isodemux_init_mem(lc, m, dir) < 0) {
          r = -1;
          break;
        }
      }
      // The found picture's word can have its top bit set: success is 0.
      r = isodemux_time_search(lc, m, t, dir) == -1 ? -1 : 0;
      break;
    }
    case 15: r = feed_eos(lc, m); break;
    case 16: printk("==>Isodemux does not need to assign split."); break;
    default: {
      // Trick play: direction in the high half, speed in the low half.
      if (m->idx_mem == nullptr && isodemux_init_mem(lc, m, 1) < 0) {
        r = -1;
        break;
      }
      if (m->vdts == ~std::uint64_t{0}) break;
      // The command word carries both values: 0x00020004 means direction 2 at speed 4.
      r = isodemux_trick(lc, m, cmd >> 16, cmd & 0xffffu, static_cast<std::uint32_t>(t));
      break;
    }
  }
  // Tested again because the command itself can meet a read error and set err.
  if (!m->valid || m->err) return refuse();
  return r;
}

int fmt_isodemux_func(std::uint32_t cmd, VP_INT arg) {
  static constexpr const char16_t* kExts[] = {u"MP4", u"MOV", nullptr};
  if (cmd == MW_FMT_PROBE_EXTENSION) return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), kExts);
  if (cmd == MW_FMT_GET_KIND) return FMT_KIND_DEMUXER;
  printk("ISODEMUX fmt_isodemux_func() no such command 0x%x", cmd);
  return -1;
}

const mw_format_ops fmt_isodemux{fmt_isodemux_init,  fmt_isodemux_set,     fmt_isodemux_get, fmt_isodemux_open,
                                 fmt_isodemux_close, fmt_isodemux_process, fmt_isodemux_func};

namespace {

// Each unit is cut to its low byte, for log text only. The array is zeroed and one longer than the
// copy, so it stays terminated, and a temporary lives until the printk that uses it is done.
struct NarrowWide {
  explicit NarrowWide(const char16_t* w) {
    for (int i = 0; i < 64 && w[i]; ++i) text[i] = static_cast<char>(w[i]);
  }
  char text[65] = {};
};

// The file of segment k of `movie` into out (64 units); false when the DMF
// names none.
bool segment_name(const char16_t* movie, std::uint32_t k, char16_t (&out)[64]) {
  std::memset(out, 0, sizeof out);
  if (k == 0) {
    mw_wcsncpy(out, movie, 64);
  } else if (dmf_get_split_file(2, movie, out, static_cast<int>(k), 64) < 0) {
    out[0] = 0;
  }
  out[63] = 0;
  return out[0] != 0;
}

}  // namespace

// Must run before the segment is opened, since open starts its clocks from the vdts_off and
// apts_start set here. Returns the number of segments, or -1 with m untouched.
int fmt_isodemux_segment(fmt_movie_t* m, const char16_t* movie, std::uint32_t i, VP_INT stream_id) {
  constexpr const char* kWho = "fmt_isodemux_segment()";
  if (m == nullptr || movie == nullptr || movie[0] == 0) return -1;
  // A movie without a segment list counts as one segment, which is the file itself.
  const std::uint32_t n = static_cast<std::uint32_t>(std::max(dmf_get_segment_num(2, movie), 1));
  if (i >= n) {
    printk("%s: %s has %u segments, no segment %u", kWho, NarrowWide(movie).text, n, i);
    return -1;
  }
  // Every segment's times run at the first one's frame rate.
  fmt_movie_t* first = fmt_cache_movie(movie);
  if (first == nullptr) return -1;
  if (!first->parsed) fmt_get_media_info(&fmt_isodemux, first, stream_id, stream_id);
  if (!first->valid || first->rate == 0 || first->scale == 0) {
    printk("%s: %s is not valid", kWho, NarrowWide(movie).text);
    return -1;
  }
  fmt_movie_t rate_of{};
  rate_of.rate = first->rate;
  rate_of.scale = first->scale;
  std::int64_t vstart = 0;
  std::uint64_t astart = 0;
  char16_t name[64];
  // The start times are the summed lengths of the segments before i, so each of these must be
  // parsed and valid. For segment 0 the loop does not run and both starts are 0.
  for (std::uint32_t k = 0; k < i; ++k) {
    if (!segment_name(movie, k, name)) {
      printk("%s: no name for segment %u of %s", kWho, k, NarrowWide(movie).text);
      return -1;
    }
    fmt_movie_t* seg = k == 0 ? first : fmt_cache_movie(name);
    if (seg == nullptr) return -1;
    if (!seg->parsed) fmt_demux_run_on_file(&fmt_isodemux, seg, reinterpret_cast<VP_INT>(first), stream_id);
    if (!seg->valid) {
      printk("%s: segment %u (%s) is not valid", kWho, k, NarrowWide(name).text);
      return -1;
    }
    if (seg->rate != rate_of.rate || seg->scale != rate_of.scale) {
      // Times past this segment could not be told.
      printk("%s: segment %u (%s) has another frame rate", kWho, k, NarrowWide(name).text);
      return -1;
    }
    // The next file starts where this one's pictures and sound end, in
    // 64 bits: a movie of many files runs past 2^32 ticks (13 hours).
    if (seg->vcfno > 0) vstart += static_cast<std::int64_t>(fmt_video_frames_to_pts(&rate_of, seg->vcfno - 1));
    if (seg->audio_fmt != 0 && seg->sample_rate != 0)
      astart += static_cast<std::uint64_t>(static_cast<double>(seg->acfno) * seg->adelta);
  }
  if (!segment_name(movie, i, name)) {
    printk("%s: no name for segment %u of %s", kWho, i, NarrowWide(movie).text);
    return -1;
  }
  std::memcpy(m->name, name, sizeof name);
  // 0 is a movie of one file, 1 a segment with another after it, 3 the last one. Three segments so
  // get 1, 1 and 3.
  m->seg_role = n == 1 ? 0u : i + 1 < n ? 1u : 3u;
  m->vdts_off = vstart;
  m->apts_start = astart;
  return static_cast<int>(n);
}
