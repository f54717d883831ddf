// The three brands' file header, movie header size and movie header.
#include <cstring>

#include "iso_priv.h"
#include "mw/fmt_conv.h"
#include "mw/registry.h"
#include "sys/printk.h"
#include "sys/rtc.h"

namespace iso {

// Identity transform shared by mvhd and tkhd: 0x00010000 is 1.0 in 16.16, while the last element
// is 2.30 fixed point, so its 1.0 is 0x40000000.
const std::uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

namespace {
// put_hdlr copies a fixed 11 bytes from these names, so a replacement must keep that length or
// kHdlrSize and the copy must change with it.
constexpr char kNameAvc[] = "Veltora AVC";
constexpr char kNameAac[] = "Veltora AAC";
constexpr char kNameExt[] = "Veltora EXT";
// 12 bytes of full box header, 4 + 4 + 12 of fields, one length byte and the 11 name bytes.
constexpr std::uint32_t kHdlrSize = 44;

// The video box table of each brand: {present, class, parent, container, base}.
constexpr fmt_isomux_vbox_t kVboxMov[ISO_VBOX_COUNT] = {
    {1, 3, 0xff, 0, 92, 0},  {1, 2, 0xff, 0, 36, 0},  {1, 2, 0xff, 0, 68, 0}, {1, 3, 0xff, 1, 8, 0},
    {1, 3, 3, 0, 32, 0},     {1, 1, 3, 0, kHdlrSize, 0}, {1, 3, 3, 1, 8, 0},  {1, 3, 6, 0, 20, 0},
    {1, 0, 6, 0, kHdlrSize, 0}, {1, 3, 6, 0, 36, 0},  {1, 3, 6, 1, 8, 0},     {1, 3, 10, 1, 102, 0},
    {1, 2, 11, 0, 16, 0},    {1, 2, 11, 0, 40, 0},    {1, 3, 11, 0, 19, 0},   {1, 2, 11, 0, 20, 0},
    {1, 3, 10, 0, 16, 0},    {1, 3, 10, 0, 16, 0},    {1, 3, 10, 0, 28, 0},   {1, 3, 10, 0, 20, 0},
    {1, 3, 10, 0, 16, 0},    {1, 3, 10, 0, 16, 0},    {1, 2, 10, 0, 12, 0},
};
// Indexes into kVboxMov: tapt, the data handler hdlr, pasp, clap and btrt. Renumbering the table
// means renumbering this list too.
constexpr std::uint8_t kMp4Absent[] = {2, 8, 12, 13, 15};

// Working copies, because size_video writes sizes into the table it is given. They are all zero,
// with each box absent, until vbox_reset has run.
fmt_isomux_vbox_t g_vbox_mov[ISO_VBOX_COUNT];
fmt_isomux_vbox_t g_vbox_mp4[ISO_VBOX_COUNT];

// The first command yields a slot number, which becomes a drive letter for the second: slot 0 asks
// about 'A', slot 2 about 'C'. A negative result means there is no cluster size, so callers must
// test for it.
int letter_cluster() {
  int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  if (slot < 0) return -1;
  return AMP_system_cmd(0xb0000073u, 'A' + slot, 0);
}

// The ftyp of a brand; its size.
std::uint32_t build_ftyp(int brand, std::uint8_t* b) {
  // The caller's buffer must hold 32 bytes whatever the brand. Clearing it first supplies the zero
  // minor version at offset 12 and leaves unused brand slots zero.
  std::memset(b, 0, 32);
  auto put = [&](int at, std::uint32_t v) { be32(b + at, v); };
  if (brand == ISO_BRAND_MOV) {
    put(0, 24), put(4, fourcc("ftyp")), put(8, fourcc("qt  ")), put(16, fourcc("qt  "));
    return 24;
  }
  put(0, 32), put(4, fourcc("ftyp"));
  if (brand == ISO_BRAND_3GP) {
    put(8, fourcc("3gp6")), put(16, fourcc("3gp6")), put(20, fourcc("3gp5")), put(24, fourcc("3gp4")),
        put(28, fourcc("avc1"));
  } else {
    put(8, fourcc("avc1")), put(16, fourcc("avc1")), put(20, fourcc("isom"));
  }
  return 32;
}

// Lays out the first cluster so that the size field of mdat is its last 4 bytes and the type opens
// the second. The close can then insert clusters after the first and rewrite only what lies before
// the type. With C = 32768 and F = 24, the free box takes 32740 bytes, the size sits at 32764 and
// "mdat" at 32768.
int put_header(int brand, const fmt_stream_ref_t* s, int only_ftyp, const char* who) {
  std::uint8_t f[32];
  std::uint32_t F = build_ftyp(brand, f);
  int r = 0;
  {
    Out o(s);
    o.bytes(f, F);
    if (!only_ftyp) {
      int C = letter_cluster();
      // Besides the ftyp there must be room for the free box's 8-byte header and the 4-byte mdat
      // size. This also catches the negative result of a failed cluster query; r then stays -1
      // even if the flush succeeds.
      if (C < static_cast<int>(F) + 4 + 8) {
        r = -1;
      } else {
        o.box(static_cast<std::uint32_t>(C) - F - 4, fourcc("free"));
        o.zeros(static_cast<std::uint32_t>(C) - F - 12);
        // Size 0 means the box runs to the end of the file, so the media stays reachable until the
        // close writes the real length.
        o.box(0, fourcc("mdat"));
      }
    }
    if (o.flush() < 0) r = o.error();
  }
  if (r < 0) printk("%s", who);
  return r;
}

// Durations in the movie time scale.
std::uint32_t video_duration(const fmt_movie_t* m) {
  return static_cast<std::uint32_t>(VideoClock(m->timescale, m->scale, m->rate).at(m->vcfno));
}
std::uint32_t audio_duration(const fmt_movie_t* m) {
  if (m->audio_fmt == 0 || m->sample_rate == 0) return 0;
  // The product is taken in double because it outgrows 32 bits quickly: 1000 frames of 1024
  // samples at 48000 Hz in a 90000 scale pass through 92,160,000,000 on the way to 1,920,000.
  return static_cast<std::uint32_t>(static_cast<double>(m->acfno) * m->frmsz_a * m->timescale / m->sample_rate);
}
bool has_video(const fmt_movie_t* m) { return m->vcodec != 0; }
bool has_audio(const fmt_movie_t* m) { return m->audio_fmt != 0; }

// Sizing and writing both take the track count from here, so the two agree on it when misc_count
// is above two.
std::uint32_t text_count(const fmt_movie_t* m) { return m->misc_count > 2 ? 2 : m->misc_count; }

void put_hdlr(Out& o, std::uint32_t handler, const char* name) {
  o.full(kHdlrSize, fourcc("hdlr"), 0);
  o.u32(0);
  o.u32(handler);
  o.zeros(12);
  // The name is a counted string: length byte 11, then the characters without a terminator.
  o.u8(11);
  o.bytes(name, 11);
}
}  // namespace

// 36 bytes: an 8-byte header around a 28-byte dref with one entry. Flag 1 on the entry says the
// media is in this same file, so no path or URL follows.
void put_dinf(Out& o, std::uint32_t entry) {
  o.box(36, fourcc("dinf"));
  o.full(28, fourcc("dref"), 0);
  o.u32(1);
  o.full(12, entry, 1);
}
namespace {

void put_mdhd(Out& o, const ctx_fmt_isomux_t* c, std::uint32_t scale, std::uint32_t dur) {
  o.full(32, fourcc("mdhd"), 0);
  o.u32(c->ctime), o.u32(c->mtime), o.u32(scale), o.u32(dur), o.u32(0);
}
}  // namespace

void put_tkhd(Out& o, const ctx_fmt_isomux_t* c, std::uint32_t id, std::uint32_t dur, std::uint32_t layer,
              std::uint32_t volume, std::uint32_t w, std::uint32_t h) {
  // Flags 7 mark the track as enabled, used in the movie and used in the preview.
  o.full(92, fourcc("tkhd"), 7);
  o.u32(c->ctime), o.u32(c->mtime), o.u32(id), o.u32(0), o.u32(dur);
  o.zeros(8);
  o.u16(layer), o.u16(0), o.u16(volume), o.u16(0);
  for (std::uint32_t v : kMatrix) o.u32(v);
  // Width and height are 16.16 fixed point, so only values below 65536 survive the shift.
  o.u32(w << 16), o.u32(h << 16);
}
namespace {

// A track without chunks gets an empty stsc: a run that names chunk 1 while
// stco is empty makes the file unreadable.
std::uint32_t stsc_size(std::uint32_t chunks) { return chunks ? 28 : 16; }
void put_stsc(Out& o, std::uint32_t per_chunk, std::uint32_t chunks) {
  o.full(stsc_size(chunks), fourcc("stsc"), 0);
  if (chunks == 0) {
    o.u32(0);
    return;
  }
  // One run starting at chunk 1 covers all later chunks as well, which works because each chunk
  // holds the same number of samples.
  o.u32(1), o.u32(1), o.u32(per_chunk), o.u32(1);
}
void put_stts1(Out& o, std::uint32_t count, std::uint32_t delta) {
  o.full(24, fourcc("stts"), 0);
  o.u32(1), o.u32(count), o.u32(delta);
}

}  // namespace

// A table copied from a section: as stored (big-endian) or, for offsets,
// from CPU order with the inserted bytes added.
void put_entries(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m, std::uint32_t base, std::uint32_t tail_off,
                 std::uint32_t bytes, bool offsets, const char* who) {
  // Entries come in batches, so a long table needs no buffer of its own size. The offset branch
  // steps through whole 4-byte words and would drop a partial one at a batch's end. With csist_sz
  // = 65536, a stored offset of 32772 is written as 98308; csist_sz must therefore be final before
  // the header is written.
  int r = for_each_batch(c, m, base, tail_off, bytes, [&](const std::uint8_t* p, std::uint32_t n) {
    if (!offsets) {
      o.bytes(p, n);
      return;
    }
    for (std::uint32_t k = 0; k + 4 <= n; k += 4) o.u32(rle32(p + k) + c->csist_sz);
  });
  if (r < 0) {
    printk("%s", who);
    // This function returns nothing, so the writer is what carries the read error to the caller's
    // later check.
    o.fail(r);
  }
}


// Gives the edit list the media time at which presentation starts, skipping the delay that picture
// reordering adds. vdelta is in 90 kHz ticks: with gop_hier set, M = 4, vdelta = 3000 and a 90000
// time scale, the start is 2 * 3000 = 6000.
std::uint32_t edit_media_time(const fmt_movie_t* m) {
  const double vdelta = m->vdelta;
  double mt;
  if (m->gop_hier != 0)
    mt = static_cast<double>(m->M / 2) * vdelta * m->timescale / 90000.0;
  else if (vdelta == static_cast<double>(static_cast<std::uint64_t>(vdelta)))
    mt = vdelta * m->timescale / 90000.0;
  else
    mt = (vdelta + 1) * m->timescale / 90000.0;
  // The cast truncates, so the +1 above rounds a fractional vdelta up: 1501.5 at a 90000 time
  // scale becomes 1502.5 and then 1502.
  return static_cast<std::uint32_t>(mt);
}

namespace {

std::uint32_t vbox_size(const fmt_isomux_vbox_t* t, int i) { return t[i].present ? t[i].size : 0; }

// Sizes every entry of the video box table; the video trak's total.
std::uint32_t size_video(ctx_fmt_isomux_t* c, const fmt_movie_t* m) {
  // The table's base is a box's fixed part and var its per-file part. First each entry gets its
  // own size, then each present box is added to all its ancestors. The results stay in the table
  // for put_video_trak, so sizing must come before writing and the counts must not change in
  // between.
  fmt_isomux_vbox_t* t = c->vbox_table;
  std::uint32_t var[ISO_VBOX_COUNT] = {};
  var[14] = c->sps_len + c->pps_len;
  // At least one run, because the writer puts out a single run of zero pictures for an empty
  // track.
  var[16] = 8 * std::max<std::uint32_t>(VideoClock(m->timescale, m->scale, m->rate).run_count(m->vcfno), 1);
  var[17] = 8 * m->vcfno;
  var[19] = 4 * m->vcfno;
  var[20] = 4 * m->vcfno;
  var[21] = 4 * c->kcfno;
  var[22] = m->vcfno;
  constexpr int kStsc = 18;
  // stsc is the one box whose fixed part shrinks, to 16 bytes without pictures, so its base of 28
  // can't be used directly.
  auto own_size = [&](int i) { return i == kStsc ? stsc_size(m->vcfno) : t[i].base + var[i]; };
  // Sizes are assigned here, not added to, so sizing the same table twice does not count children
  // twice.
  for (int i = 0; i < ISO_VBOX_COUNT; ++i) t[i].size = own_size(i);
  std::uint32_t total = 8;
  for (int i = 0; i < ISO_VBOX_COUNT; ++i) {
    if (!t[i].present) continue;
    std::uint32_t own = own_size(i);
    total += own;
    // For 100 pictures ctts has 816 bytes of its own; the walk adds them to stbl (10), minf (6)
    // and mdia (3), then stops at 0xff. The trak header is not in the table and is the initial 8
    // in total.
    for (std::uint8_t p = t[i].parent; p != 0xff; p = t[p].parent) t[p].size += own;
  }
  return total;
}

// Also leaves astsd_size and astsz_size in the context, which put_audio_trak reads back; it must
// run before the header is written.
std::uint32_t audio_trak_size(ctx_fmt_isomux_t* c, const fmt_movie_t* m, bool mov) {
  switch (audio_desc(m, mov)) {
    // The plain version 1 description takes 68 bytes with its stsd header; in24 adds a 38-byte
    // wave box and IMA ADPCM a 56-byte one.
    case AudioDesc::aac: c->astsd_size = 102; break;
    case AudioDesc::in24: c->astsd_size = 106; break;
    case AudioDesc::ima: c->astsd_size = 124; break;
    case AudioDesc::lpcm: c->astsd_size = 88; break;
    default: c->astsd_size = 68; break;
  }
  // AAC frames differ in length and need one entry each; the other formats state a single size for
  // all samples.
  c->astsz_size = m->audio_fmt == 0xff ? 20 + 4 * m->acfno : 20;
  // 292 is the sum of the fixed boxes from trak down to the stts and stco headers. A MOV file has
  // one more hdlr, 44 bytes, which gives 336.
  return (mov ? 336u : 292u) + stsc_size(m->acfno) + c->astsd_size + c->astsz_size + 4 * m->acfno;
}

// Must add up exactly what put_moov writes, since box sizes go out ahead of their contents. A box
// added to one needs the same change in the other.
std::uint32_t calc_moov(ctx_fmt_isomux_t* c, fmt_movie_t* m, bool mov) {
  std::uint32_t total = 8 + 108 + udta_total(c, m);
  if (has_video(m)) total += size_video(c, m);
  if (has_audio(m)) total += audio_trak_size(c, m, mov);
  for (std::uint32_t i = 0; i < text_count(m); ++i) total += text_trak_size(c, m, static_cast<int>(i), mov);
  return total;
}

void put_video_stbl(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  const fmt_isomux_vbox_t* t = c->vbox_table;
  o.box(t[10].size, fourcc("stbl"));
  o.full(t[11].size, fourcc("stsd"), 0);
  o.u32(1);
  // The sample entry is the whole stsd less its 12-byte header and the 4-byte entry count, so
  // pasp, clap, avcC and btrt are inside it.
  o.box(t[11].size - 16, fourcc("avc1"));
  o.zeros(6), o.u16(1), o.zeros(16);
  o.u16(m->width), o.u16(m->height);
  // 72 dpi both ways in 16.16, and one picture per sample.
  o.u32(0x00480000), o.u32(0x00480000), o.u32(0), o.u16(1);
  // The encoder name field is 32 bytes: the length byte, 19 characters and 12 of padding.
  o.u8(19), o.bytes("Veltora AVC encoder", 19), o.zeros(12);
  o.u16(0x0018), o.u16(0xffff);
  if (t[12].present) o.box(16, fourcc("pasp")), o.u32(m->par_h), o.u32(m->par_v);
  if (t[13].present) {
    o.box(40, fourcc("clap"));
    // Four fractions with denominator 1: full width, full height and zero offsets, so nothing is
    // cropped.
    for (std::uint32_t v : {m->width, 1u, m->height, 1u, 0u, 1u, 0u, 1u}) o.u32(v);
  }
  if (t[14].present) {
    o.box(t[14].size, fourcc("avcC"));
    // Profile, compatibility and level are copied from SPS bytes 1 to 3, so the stored SPS must
    // begin at its NAL header byte without a start code. 0xff declares 4-byte NAL lengths and 0xe1
    // one SPS.
    o.u8(1), o.u8(c->sps[1]), o.u8(c->sps[2]), o.u8(c->sps[3]), o.u8(0xff), o.u8(0xe1);
    o.u16(c->sps_len), o.bytes(c->sps, c->sps_len);
    o.u8(1), o.u16(c->pps_len), o.bytes(c->pps, c->pps_len);
  }
  if (t[15].present) o.box(20, fourcc("btrt")), o.zeros(12);
  if (t[16].present) {
    const VideoClock clock(m->timescale, m->scale, m->rate);
    o.full(t[16].size, fourcc("stts"), 0);
    if (m->vcfno == 0) {
      o.u32(1), o.u32(0), o.u32(static_cast<std::uint32_t>(clock.q));
    } else {
      // run_count must equal the number of times runs calls back, since both the box size and this
      // count rely on it.
      o.u32(clock.run_count(m->vcfno));
      clock.runs(m->vcfno, [&](std::uint32_t n, std::uint32_t d) { o.u32(n), o.u32(d); });
    }
  }
  if (t[17].present) {
    o.full(t[17].size, fourcc("ctts"), 0);
    o.u32(m->vcfno);
    put_entries(o, c, m, c->sec_base[ISO_SEC_CTTS], kTailCtts, 8 * m->vcfno, false,
                "fmt_isomux_put_ctts(): Detect index read error.");
  }
  // Each picture is its own chunk, which is why stco below has one entry per picture.
  if (t[18].present) put_stsc(o, 1, m->vcfno);
  if (t[19].present) {
    o.full(t[19].size, fourcc("stsz"), 0);
    // A common sample size of 0 tells the reader that a table of individual sizes follows.
    o.u32(0), o.u32(m->vcfno);
    put_entries(o, c, m, c->sec_base[ISO_SEC_VSIZE], kTailVSize, 4 * m->vcfno, false,
                "fmt_isomux_put_stsz(): Detect index read error.");
  }
  if (t[20].present) {
    o.full(t[20].size, fourcc("stco"), 0);
    o.u32(m->vcfno);
    put_entries(o, c, m, c->sec_base[ISO_SEC_VOFF], kTailVOff, 4 * m->vcfno, true,
                "fmt_isomux_put_stco(): Detect index read error.");
  }
  if (t[21].present) {
    o.full(t[21].size, fourcc("stss"), 0);
    o.u32(c->kcfno);
    put_entries(o, c, m, c->sec_base[ISO_SEC_SYNC], kTailSync, 4 * c->kcfno, false,
                "fmt_isomux_put_sidx(): Detect index read error.");
  }
  if (t[22].present) {
    o.full(t[22].size, fourcc("sdtp"), 0);
    // A sync sample is never marked as one that nothing depends on, even
    // where the GOP's phase put it on a level the table marks.
    int deepest = fmt_gop_level(m, 0);
    // The block and its position are kept across calls to sync_entry; 0xffffffff stands for no
    // block loaded yet.
    std::uint8_t block[512];
    std::uint32_t block_at = 0xffffffffu, j = 0;
    auto next_sync = [&](std::uint32_t idx) -> std::int64_t {
      if (idx >= c->kcfno) return -1;
      std::int64_t v = sync_entry(c, m, idx, block, &block_at);
      if (v < 0) {
        printk("fmt_isomux_put_sdtp(): Detect index read error.");
        o.fail(-1);
      }
      return v;
    };
    std::int64_t sync = next_sync(0);
    for (std::uint32_t k = 0; k < m->vcfno; ++k) {
      // Sync entries are picture numbers counted from 1 and in rising order, so one cursor keeps
      // pace with k. With entries 1 and 16, k = 0 matches the first and k = 15 the second. After
      // the last entry or a read error sync is negative and no further picture matches.
      bool is_sync = sync >= 0 && static_cast<std::uint32_t>(sync) == k + 1;
      if (is_sync) sync = next_sync(++j);
      // 8 says that no other sample depends on this one. Picture 0 needs its own test because
      // deepest is taken from its level and it would otherwise compare equal.
      o.u8(k != 0 && !is_sync && fmt_gop_level(m, k) == deepest ? 8 : 0);
    }
  }
}

int put_video_trak(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m, bool mov) {
  const fmt_isomux_vbox_t* t = c->vbox_table;
  std::uint32_t dv = video_duration(m);
  // Only the trak's direct children are added, as mdia's size already contains its descendants.
  // The sum must equal what size_video returned.
  o.box(vbox_size(t, 0) + vbox_size(t, 1) + vbox_size(t, 2) + vbox_size(t, 3) + 8, fourcc("trak"));
  if (t[0].present) put_tkhd(o, c, 1, dv, 0, 0, m->disp_width, m->disp_height);
  if (t[1].present) {
    o.box(36, fourcc("edts"));
    o.full(28, fourcc("elst"), 0);
    // A single edit covering the whole track at rate 1.0, starting at the reordering delay.
    o.u32(1), o.u32(dv), o.u32(edit_media_time(m)), o.u16(1), o.u16(0);
  }
  if (t[2].present) {
    o.box(68, fourcc("tapt"));
    for (std::uint32_t ty : {fourcc("clef"), fourcc("prof"), fourcc("enof")}) {
      // enof gives the encoded size; the clean and production apertures give the display size.
      bool enc = ty == fourcc("enof");
      o.full(20, ty, 0);
      o.u16(enc ? m->width : m->disp_width), o.u16(0), o.u16(enc ? m->height : m->disp_height), o.u16(0);
    }
  }
  if (t[3].present) {
    o.box(t[3].size, fourcc("mdia"));
    if (t[4].present) put_mdhd(o, c, m->timescale, dv);
    if (t[5].present) put_hdlr(o, fourcc("vide"), kNameAvc);
    if (t[6].present) {
      o.box(t[6].size, fourcc("minf"));
      if (t[7].present) o.full(20, fourcc("vmhd"), 1), o.zeros(8);
      if (t[8].present) put_hdlr(o, fourcc("alis"), kNameAvc);
      if (t[9].present) put_dinf(o, mov ? fourcc("alis") : fourcc("url "));
      if (t[10].present) put_video_stbl(o, c, m);
    }
  }
  return o.flush();
}

// The sizes are constants that must be changed together: 102 for stsd, 86 for mp4a, 50 for esds,
// and the descriptor lengths in it. The 0x22 of the outer descriptor is 3 bytes of its own, 26 for
// the decoder configuration and 5 for the last one. The 0x80 bytes pad each length to three bytes.
void put_mp4a(Out& o, const fmt_movie_t* m) {
  o.full(102, fourcc("stsd"), 0), o.u32(1);
  o.box(86, fourcc("mp4a")), o.zeros(6), o.u16(1), o.zeros(8);
  o.u16(m->channels), o.u16(16), o.u16(0xfffe), o.u16(0), o.u32(m->sample_rate << 16);
  std::uint32_t br = m->channels == 1 ? 64000 : 128000;
  o.full(50, fourcc("esds"), 0);
  o.u8(3), o.u8(0x80), o.u8(0x80), o.u8(0x22), o.u16(0), o.u8(0);
  o.u8(4), o.u8(0x80), o.u8(0x80), o.u8(0x16), o.u8(0x40), o.u8(0x15), o.u8(0x00), o.u16(0x2000);
  o.u32(br), o.u32(br);
  o.u8(5), o.u8(0x80), o.u8(0x80), o.u8(0x05), o.u16(aac_audio_config(m->sample_rate, m->channels)), o.zeros(3);
  o.u8(6), o.u8(0x80), o.u8(0x80), o.u8(0x01), o.u8(2);
}

// The WAVE format fields inside the IMA description are little-endian, unlike the boxes around
// them.
void put_le16(Out& o, std::uint32_t v) { o.u8(v), o.u8(v >> 8); }
void put_le32(Out& o, std::uint32_t v) { put_le16(o, v & 0xffff), put_le16(o, v >> 16); }

constexpr std::uint32_t kImaTag = 0x6D730011u;  // 'm' 's' 0x00 0x11

// The QuickTime sound description of PCM and IMA ADPCM: version 1 below
// 65536 Hz, version 2 (lpcm) from there up.
void put_sound_description(Out& o, const fmt_movie_t* m, AudioDesc kind, std::uint32_t stsd) {
  // Indexed by the AudioDesc value, so this order has to follow the enumeration's.
  static constexpr std::uint32_t kFormat[] = {0, 0, fourcc("twos"), fourcc("sowt"), fourcc("in24"), kImaTag,
                                              fourcc("lpcm")};
  std::uint32_t ch = m->channels, bits = m->bits_per_sample, rate = m->sample_rate, spf = m->frmsz_a;
  o.full(stsd, fourcc("stsd"), 0), o.u32(1);
  o.box(stsd - 16, kFormat[static_cast<int>(kind)]);
  o.zeros(6), o.u16(1);
  if (kind == AudioDesc::lpcm) {
    o.u16(2), o.u16(0), o.u32(0);
    // Fixed filler that a version 2 description requires in the old fields; the real rate,
    // channels and bits follow. 72 is the length of the description itself.
    o.u32(0x00030010), o.u32(0xfffe0000), o.u32(0x00010000), o.u32(72);
    std::uint64_t r;
    double d = rate;
    // The rate is stored as the bits of a 64-bit float, high word first: 96000 gives 0x40f77000,
    // then 0.
    std::memcpy(&r, &d, sizeof r);
    o.u32(static_cast<std::uint32_t>(r >> 32)), o.u32(static_cast<std::uint32_t>(r));
    // Flags 0x0c mean packed signed integers, little-endian because the big-endian bit is clear.
    // Each packet is one frame of ch * bits / 8 bytes.
    o.u32(ch), o.u32(0x7f000000), o.u32(bits), o.u32(0x0000000c), o.u32(ch * bits / 8), o.u32(1);
    return;
  }
  o.u16(1), o.u16(0), o.u32(0);
  o.u16(ch), o.u16(bits), o.u16(0xffff), o.u16(0), o.u32(rate << 16);
  if (kind != AudioDesc::ima) {
    // Samples per packet, bytes per packet, bytes per frame and bytes per sample; 24-bit stereo
    // gives 1, 3, 6 and 2.
    o.u32(1), o.u32(bits / 8), o.u32(ch * bits / 8), o.u32(2);
    if (kind == AudioDesc::in24) {
      o.box(38, fourcc("wave"));
      o.box(12, fourcc("frma")), o.u32(fourcc("in24"));
      // enda set to 1 marks the 24-bit samples as little-endian; the empty 8-byte box after it
      // ends the wave list.
      o.box(10, fourcc("enda")), o.u16(1);
      o.u32(8), o.u32(0);
    }
    return;
  }
  // Each channel has a 4-byte header that holds its first sample, then 4 bits for each of the
  // others. Stereo with 505 samples gives 2 * 504 / 2 + 8 = 512 bytes.
  std::uint32_t block = ch * (spf - 1) / 2 + 4 * ch;
  o.u32(spf), o.u32(block), o.u32(block), o.u32(2);
  o.box(56, fourcc("wave"));
  o.box(12, fourcc("frma")), o.u32(kImaTag);
  o.box(28, kImaTag);
  put_le16(o, 0x0011), put_le16(o, ch), put_le32(o, rate);
  put_le32(o, static_cast<std::uint32_t>(std::uint64_t{block} * rate / spf));
  put_le16(o, block), put_le16(o, 4), put_le16(o, 2), put_le16(o, spf);
  o.u32(8), o.u32(0);
}

int put_audio_trak(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m, bool mov) {
  // Sizes are built from the inside out, since each box states its length before its contents.
  // Their total must match audio_trak_size.
  std::uint32_t stbl = 8 + c->astsd_size + 24 + stsc_size(m->acfno) + c->astsz_size + 16 + 4 * m->acfno;
  std::uint32_t minf = 8 + 16 + (mov ? kHdlrSize : 0) + 36 + stbl;
  std::uint32_t mdia = 8 + 32 + kHdlrSize + minf;
  o.box(8 + 92 + mdia, fourcc("trak"));
  put_tkhd(o, c, 2, audio_duration(m), 0, 0x0100, 0, 0);
  o.box(mdia, fourcc("mdia"));
  // With the sample rate as the media time scale, the duration is simply the sample count and
  // needs no rounding.
  put_mdhd(o, c, m->sample_rate, m->acfno * m->frmsz_a);
  put_hdlr(o, fourcc("soun"), kNameAac);
  if (o.flush() < 0) {
    printk(mov ? "fmt_movmux_put_audio_trak(): Detect write error." : "fmt_mp4mux_put_audio_trak(): Detect write error.");
    return o.error();
  }
  o.box(minf, fourcc("minf"));
  o.full(16, fourcc("smhd"), 0), o.u32(0);
  if (mov) put_hdlr(o, fourcc("alis"), kNameAac);
  put_dinf(o, mov ? fourcc("alis") : fourcc("url "));
  o.box(stbl, fourcc("stbl"));
  AudioDesc kind = audio_desc(m, mov);
  if (kind == AudioDesc::aac) {
    put_mp4a(o, m);
    put_stts1(o, m->acfno, m->frmsz_a);
    put_stsc(o, 1, m->acfno);
    o.full(c->astsz_size, fourcc("stsz"), 0), o.u32(0), o.u32(m->acfno);
    put_entries(o, c, m, c->sec_base[ISO_SEC_ASIZE], kTailASize, 4 * m->acfno, false,
                "fmt_isomux_put_stsz(): Detect index read error.");
  } else {
    // PCM and IMA ADPCM count single samples; each frame is a chunk.
    put_sound_description(o, m, kind, c->astsd_size);
    // Ten chunks of 1024 samples become 10240 samples of duration 1, with 1024 samples per chunk
    // in stsc.
    std::uint32_t samples = m->acfno * m->frmsz_a;
    put_stts1(o, samples, 1);
    put_stsc(o, m->frmsz_a, m->acfno);
    o.full(20, fourcc("stsz"), 0);
    // Below 65536 Hz the size is nominally 1 and the real sizes come from the version 1
    // description. From there up it is the true frame size, such as 6 for 24-bit stereo.
    o.u32(m->sample_rate < 65536 ? 1 : m->channels * m->bits_per_sample / 8), o.u32(samples);
  }
  o.full(16 + 4 * m->acfno, fourcc("stco"), 0), o.u32(m->acfno);
  put_entries(o, c, m, c->sec_base[ISO_SEC_AOFF], kTailAOff, 4 * m->acfno, true,
              "fmt_isomux_put_stco(): Detect index read error.");
  if (o.flush() < 0)
    printk(mov ? "fmt_movmux_put_audio_minf(): Detect write error." : "fmt_mp4mux_put_audio_minf(): Detect write error.");
  return o.error();
}

// size may exceed what is written here: the close passes the calculated size plus K and then
// writes a free box of K bytes, which thus lies inside the moov and fills it up to the mdat size
// field.
int put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* m, const fmt_stream_ref_t* s, std::uint32_t size, bool mov) {
  Out o(s);
  std::uint32_t dv = has_video(m) ? video_duration(m) : 0, da = audio_duration(m);
  std::uint32_t texts = text_count(m);
  // One above the highest track id in use: a MOV with video, audio and one text track uses 1, 2
  // and 3, so this is 1 + 3 = 4.
  std::uint32_t next_id = mov ? texts + (has_audio(m) ? 3 : 2)
                              : texts + (has_video(m) ? 1 : 0) + (has_audio(m) ? 1 : 0) + 1;
  o.box(size, fourcc("moov"));
  o.full(108, fourcc("mvhd"), 0);
  // The movie lasts as long as the longer of video and audio; text tracks are not considered.
  o.u32(c->ctime), o.u32(c->mtime), o.u32(m->timescale), o.u32(dv > da ? dv : da);
  o.u32(0x00010000), o.u16(0x0100), o.u16(0), o.zeros(8);
  for (std::uint32_t v : kMatrix) o.u32(v);
  o.zeros(24);
  o.u32(next_id);
  put_udta(o, c, m);
  const char* moov_msg = mov ? "fmt_movmux_put_moov(): Detect write error." : "fmt_mp4mux_put_moov(): Detect write error.";
  if (o.flush() < 0) {
    printk("%s", moov_msg);
    // err marks the movie record itself, in addition to the returned code.
    m->err = 1;
    return o.error();
  }
  if (has_video(m) && put_video_trak(o, c, m, mov) < 0) {
    printk(mov ? "fmt_movmux_put_video_trak(): Detect write error." : "fmt_mp4mux_put_video_trak(): Detect write error.");
    m->err = 1;
    return o.error();
  }
  if (has_audio(m) && put_audio_trak(o, c, m, mov) < 0) {
    printk("%s", moov_msg);
    m->err = 1;
    return o.error();
  }
  for (std::uint32_t i = 0; i < texts; ++i) put_text_trak(o, c, m, static_cast<int>(i), mov);
  if (o.flush() < 0) {
    printk("%s", moov_msg);
    m->err = 1;
  }
  return o.error();
}

}  // namespace

std::uint32_t seconds_1904(void) {
  sys_tm tm{};
  sys_get_time(&tm);
  // The constant is the number of seconds from 1904, where these headers start counting, to 1970.
  return rtc_time_to_sec(&tm) + 2082844800u;
}

// The bytes put_udta writes: header and user boxes, the filling free box
// when it fits, the thumbnail box when it is one, the maker box.
std::uint32_t udta_total(const ctx_fmt_isomux_t* c, const fmt_movie_t* m) {
  // The reserved udta_size is used only if at least 8 bytes, a free box header, remain after the
  // user boxes. With 108 used, a reserve of 1024 leaves a 916-byte free box, while a reserve of
  // 110 is ignored and 108 is counted.
  std::uint32_t used = 8 + mod().udta_used;
  std::uint32_t user = c->udta_size >= used + 8 ? c->udta_size : used;
  return user + (m->thm_size >= 8 ? m->thm_size : 0) + c->maker_size;
}

// udta_used has to equal the lengths plus headers of the enabled boxes summed in this loop, or the
// size written first will not match the contents.
int put_udta(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  Module& md = mod();
  o.box(udta_total(c, m), fourcc("udta"));
  std::uint32_t used = 8;
  for (const fmt_isomux_ubox_t& b : md.ubox) {
    if (!b.enabled) continue;
    o.box(b.length + 8, b.type);
    if (b.data)
      o.bytes(b.data, b.length);
    else
      o.zeros(b.length);
    used += b.length + 8;
  }
  // Only the space of the thumbnail is written, as zeros behind the header.
  if (m->thm_size >= 8) o.box(m->thm_size, 0xa974686du), o.zeros(m->thm_size - 8);
  // The fields below fill 36 bytes with the header, 40 with the colour space, and 128 with the
  // padding and the two last bytes; maker_size must be one of these for size and contents to
  // agree.
  o.box(c->maker_size, fourcc("VLTA"));
  o.u16(m->ar_x), o.u16(m->ar_y), o.u8(m->mode), o.u8(m->M), o.u8(m->N), o.u8(m->gop_hier);
  o.u32(m->idr_interval), o.u32(m->scale), o.u32(m->rate), o.u32(m->max_brate), o.u32(m->min_brate);
  if (c->maker_size >= 40) o.u32(m->color_space);
  if (c->maker_size == 128) o.zeros(86), o.u8(c->maker_long), o.u8(c->maker_extra);
  // The filler goes last, behind the maker box, though its length depends only on the header and
  // the user boxes.
  if (c->udta_size >= used + 8) o.box(c->udta_size - used, fourcc("free")), o.zeros(c->udta_size - used - 8);
  return o.error();
}

std::uint32_t text_trak_size(const ctx_fmt_isomux_t* c, const fmt_movie_t* m, int i, bool mov) {
  std::uint32_t n = m->misc[i].frames;
  // The fixed boxes of the track without stsc and the table entries. The text form is 125 bytes
  // larger: 76 for gmhd and 49 for its longer stsd. The 8 * n below is one size and one offset per
  // sample.
  std::uint32_t base = c->text_form == 1 ? 453 : 328;
  return base + stsc_size(n) + 8 * n + (mov ? kHdlrSize : 0);
}

int put_text_trak(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m, int i, bool mov) {
  const ext_track_t& t = m->misc[i];
  bool text = c->text_form == 1;
  std::uint32_t n = t.frames;
  std::uint32_t stsd = text ? 81 : 32;
  std::uint32_t stbl = 8 + stsd + 24 + stsc_size(n) + (20 + 4 * n) + (16 + 4 * n);
  std::uint32_t minf = 8 + (text ? 76 : 0) + (mov ? kHdlrSize : 0) + 36 + stbl;
  std::uint32_t mdia = 8 + 32 + kHdlrSize + minf;
  // Text tracks follow the audio track's id 2, or take its place when there is no audio.
  std::uint32_t id = static_cast<std::uint32_t>(i) + (has_audio(m) ? 3 : 2);
  // The track lasts as long as its own samples.
  std::uint32_t dur =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) * t.duration * m->timescale / 90000u);
  o.box(8 + 92 + mdia, fourcc("trak"));
  // Layer 0xffff is -1, which puts the track in front of the video on layer 0.
  put_tkhd(o, c, id, dur, 0xffff, 0, 0, 0);
  o.box(mdia, fourcc("mdia"));
  put_mdhd(o, c, 90000, n * t.duration);
  put_hdlr(o, text ? fourcc("text") : t.type, kNameExt);
  o.box(minf, fourcc("minf"));
  if (text) {
    o.box(76, fourcc("gmhd"));
    o.full(24, fourcc("gmin"), 0), o.u16(0x0040), o.u16(0x8000), o.u16(0x8000), o.u16(0x8000), o.u16(0), o.u16(0);
    static constexpr std::uint8_t kText[36] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0};
    o.box(44, fourcc("text")), o.bytes(kText, sizeof kText);
  }
  if (mov) put_hdlr(o, fourcc("alis"), kNameExt);
  put_dinf(o, fourcc("alis"));
  o.box(stbl, fourcc("stbl"));
  o.full(stsd, fourcc("stsd"), 0), o.u32(1);
  if (text) {
    o.box(65, fourcc("text")), o.zeros(6), o.u16(1), o.u32(0x00006000), o.u32(1), o.zeros(6), o.zeros(20), o.u8(0),
        o.zeros(8), o.bytes("Geneva", 6);
  } else {
    o.box(16, t.type), o.zeros(6), o.u16(1);
  }
  put_stts1(o, n, t.duration);
  put_stsc(o, 1, n);
  o.full(20 + 4 * n, fourcc("stsz"), 0), o.u32(0), o.u32(n);
  put_entries(o, c, m, c->tsz_base[i], tail_tsize(i), 4 * n, false, "fmt_isomux_put_stsz(): Detect index read error.");
  o.full(16 + 4 * n, fourcc("stco"), 0), o.u32(n);
  put_entries(o, c, m, c->toff_base[i], tail_toff(i), 4 * n, true, "fmt_isomux_put_stco(): Detect index read error.");
  return o.flush();
}

// Both the sizing and the writing choose the description through this function, so they can't
// disagree for an unchanged movie. The limit of 65536 Hz comes from the 16.16 rate field of
// version 1. IMA needs more than one sample per frame, as its block formula uses the count less
// one.
AudioDesc audio_desc(const fmt_movie_t* m, bool mov) {
  switch (m->audio_fmt) {
    case 0xff: return AudioDesc::aac;
    case 0x11: return m->frmsz_a > 1 && m->sample_rate < 65536 ? AudioDesc::ima : AudioDesc::none;
    case 1:
      if (!mov || m->frmsz_a == 0) return AudioDesc::none;
      if (m->sample_rate >= 65536) return AudioDesc::lpcm;
      // 16-bit PCM in frames of 1024 samples is labelled little-endian (sowt), with other frame
      // lengths big-endian (twos).
      if (m->bits_per_sample == 16) return m->frmsz_a == 1024 ? AudioDesc::sowt : AudioDesc::twos;
      return m->bits_per_sample == 24 ? AudioDesc::in24 : AudioDesc::none;
    default: return AudioDesc::none;
  }
}

// Both tables start from the MOV defaults, which also clears sizes left by an earlier file. The
// MOV table is returned; other brands fetch theirs through fmt_isomux_vbox_table.
fmt_isomux_vbox_t* vbox_reset() {
  std::memcpy(g_vbox_mov, kVboxMov, sizeof g_vbox_mov);
  std::memcpy(g_vbox_mp4, kVboxMov, sizeof g_vbox_mp4);
  for (std::uint8_t i : kMp4Absent) g_vbox_mp4[i].present = 0;
  return g_vbox_mov;
}

}  // namespace iso

using namespace iso;

// 3GP has no table of its own and shares the MP4 one.
fmt_isomux_vbox_t* fmt_isomux_vbox_table(int brand) { return brand == ISO_BRAND_MOV ? g_vbox_mov : g_vbox_mp4; }

int fmt_isomux_cluster_size(void) { return letter_cluster(); }

// A nonzero only_ftyp stops after the ftyp; the close uses that to rewrite the start of the file
// before the moov takes the place of the free box.
int fmt_movmux_put_header(const fmt_stream_ref_t* s, int only_ftyp) {
  return put_header(ISO_BRAND_MOV, s, only_ftyp, "fmt_movmux_put_header(): Detect write error.");
}
int fmt_mp4mux_put_header(const fmt_stream_ref_t* s, int only_ftyp) {
  return put_header(ISO_BRAND_MP4, s, only_ftyp, "fmt_mp4mux_put_header(): Detect write error.");
}
int fmt_3gpmux_put_header(const fmt_stream_ref_t* s, int only_ftyp) {
  return put_header(ISO_BRAND_3GP, s, only_ftyp, "fmt_3gpmux_put_header(): Detect write error");
}
std::uint32_t fmt_movmux_calc_moov_size(ctx_fmt_isomux_t* c, fmt_movie_t* m) { return calc_moov(c, m, true); }
std::uint32_t fmt_mp4mux_calc_moov_size(ctx_fmt_isomux_t* c, fmt_movie_t* m) { return calc_moov(c, m, false); }
// Call the matching calc function first with the same context and movie, since the box sizes it
// leaves there are used here.
int fmt_movmux_put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* m, const fmt_stream_ref_t* s, std::uint32_t size) {
  return put_moov(c, m, s, size, true);
}
int fmt_mp4mux_put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* m, const fmt_stream_ref_t* s, std::uint32_t size) {
  return put_moov(c, m, s, size, false);
}
