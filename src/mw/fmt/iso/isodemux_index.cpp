// The ISO demuxer's index windows: 16384 video entries from a sync sample
// on, the audio and misc entries around them and the whole sync table, read
// from the sample tables through the index stream. Positions come from the
// sample-to-chunk runs, so files of one sample a chunk (the camera's) and
// interleaved files of many (other muxers') read alike; every table entry
// read is first checked to lie inside its box, and every loaded size and
// position against the file.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "iso_priv.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_isodemux.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace {

using iso::be32;
using iso::rbe32;

// Pictures one window holds. isodemux_idx_mem_size() counts the video parts as a plain 0x40000, so
// a new value here needs a new value there.
constexpr std::uint32_t V = ISODEMUX_VWIN;

bool has_audio(const fmt_movie_t* m) { return m->audio_fmt != 0 && m->acfno != 0; }
bool raw_audio(const fmt_movie_t* m) { return m->audio_fmt == 1 || m->audio_fmt == 0x11; }
// Kept at 1 or more because isodemux_bw_load_v() and fmt_isodemux_match_k_v() divide by it.
std::uint32_t key_period(const fmt_movie_t* m) { return std::max<std::uint32_t>(1, m->idr_interval * m->N); }

// Reads of the index stream; a failure sets err and later reads answer 0.
class Idx {
 public:
  explicit Idx(fmt_movie_t* m) : m_(m) {}
  bool ok() const { return ok_; }
  // An empty read succeeds without touching the stream, so callers can pass a zero entry count.
  bool read(std::uint32_t off, std::uint32_t n, void* buf) {
    if (!ok_) return false;
    if (n == 0) return true;
    const int r = fmt_idx_seek_read(m_->p_idx.ops, m_->p_idx.handle, n, off, buf);
    // A short read counts as a failure too, since the missing entries would otherwise pass for
    // table data.
    if (r != static_cast<int>(n)) fail();
    return ok_;
  }
  // 0 is also a legal table value, so callers look at ok() before they trust it.
  std::uint32_t u32(std::uint32_t off) {
    std::uint8_t b[4] = {};
    read(off, 4, b);
    return rbe32(b);
  }
  // Also called for entries that were read well but contradict each other. The flag in the movie
  // outlives this reader, so later loads see it as well.
  void fail() {
    ok_ = false;
    m_->err = 1;
  }

 private:
  fmt_movie_t* m_;
  bool ok_ = true;
};

// A table of count entries of `bytes` each after `head` bytes of its box
// must lie inside the box.
bool inside_box(Idx& r, std::uint32_t box, std::uint32_t head, std::uint32_t count, std::uint32_t bytes,
                const char* what) {
  // The first word of a box is its own size, so `head` counts from the box start, header included.
  const std::uint32_t size = r.u32(box);
  // The sum is taken in 64 bits: 0x40000000 entries of 4 bytes would wrap to 0 in 32 bits and
  // pass.
  if (r.ok() && std::uint64_t{head} + std::uint64_t{count} * bytes <= size) return true;
  printk("ISODEMUX: %s of %u entries does not fit its box of %u bytes", what, count, size);
  r.fail();
  return false;
}

// One track's tables.
struct Tables {
  // Box positions in the file. An stsc of 0 means the track has no such table, and resolve() then
  // takes one sample a chunk.
  std::uint32_t stsz, stco, stsc;
  // Slot in stsc_resume: 0 for video, 1 for audio, 2 and 3 for the misc tracks.
  int track;  // index of the resume point
  const char* size_msg;
  const char* pos_msg;
};

// Entries of a table read in blocks of `Block` entries of `Bytes` bytes,
// the first at the box start + 16.
template <std::uint32_t Bytes, std::uint32_t Block>
class Blocks {
 public:
  Blocks(Idx& r, std::uint32_t box, std::uint32_t count) : r_(r), box_(box), count_(count) {}
  std::uint32_t count() const { return count_; }
  // Word w of entry i; false past the table or when the read failed.
  bool word(std::uint32_t i, std::uint32_t w, std::uint32_t* out) {
    if (i >= count_) return false;
    // held_ starts at 0, so the first call loads a block. A forward walk then costs one read per
    // `Block` entries, while a jump outside the block reloads from the entry asked for.
    if (i < first_ || i >= first_ + held_) {
      // Shortened at the table's end: entry 130 of 150 with blocks of 64 loads 20 entries, so the
      // read stays inside the checked box.
      held_ = std::min(Block, count_ - i);
      first_ = i;
      if (!r_.read(box_ + 16 + Bytes * i, Bytes * held_, blk_.data())) return false;
    }
    *out = rbe32(&blk_[Bytes * (i - first_) + 4 * w]);
    return true;
  }

 private:
  Idx& r_;
  std::uint32_t box_, count_;
  std::uint32_t first_ = 0, held_ = 0;
  std::array<std::uint8_t, Bytes * Block> blk_{};
};

// Sample-to-chunk entries: first chunk (1-based), samples a chunk.
class Stsc : public Blocks<12, 64> {
 public:
  using Blocks::Blocks;
  std::uint32_t entries() const { return count(); }
  // The third word of an entry, the sample description index, is not used.
  bool entry(std::uint32_t i, std::uint32_t* first_chunk, std::uint32_t* spc) {
    return word(i, 0, first_chunk) && word(i, 1, spc);
  }
};

// Chunk offsets.
class Chunks : public Blocks<4, 256> {
 public:
  using Blocks::Blocks;
  // c is 0-based, unlike the chunk numbers in stsc; false past the last chunk.
  bool at(std::uint32_t c, std::uint32_t* off) { return word(c, 0, off); }
};

// The run of chunks of one sample-to-chunk entry (chunks 0-based).
struct Run {
  // end_chunk is exclusive and first_sample is 0-based. spc stays above 0, since resolve() divides
  // by it.
  std::uint32_t entry = 0, first_chunk = 0, end_chunk = 0, spc = 1, first_sample = 0;
};

// An stsc entry gives only its first chunk, so its end comes from the next entry, or from the
// chunk count for the last one. With 10 chunks, entries (1, 5) and (4, 3) give chunks 0 to 2 of 5
// samples and chunks 3 to 9 of 3. The caller supplies first_sample, the sum of the runs before.
bool run_of(Stsc& t, std::uint32_t i, std::uint32_t chunks, std::uint32_t first_sample, Run* run, Idx& r) {
  std::uint32_t fc = 0, spc = 0, next = chunks + 1, unused = 0;
  if (!t.entry(i, &fc, &spc)) return false;
  if (i + 1 < t.entries() && !t.entry(i + 1, &next, &unused)) return false;
  // Rejects empty or backward runs and runs past stco, so a run has at least one chunk and one
  // sample and the walk in resolve() moves forward.
  if (fc == 0 || spc == 0 || next <= fc || next > chunks + 1) {
    printk("ISODEMUX: stsc entry %u (chunk %u, %u samples) disagrees with the %u chunks of stco", i, fc, spc, chunks);
    r.fail();
    return false;
  }
  *run = Run{i, fc - 1, next - 1, spc, first_sample};
  return true;
}

// Sizes and positions of samples [s0, s0 + n) of a track into the window
// parts (big-endian), through its sample-to-chunk runs; the chunk of s0.
bool resolve(isodemux_local_ctx_t* lc, fmt_movie_t* m, const Tables& t, std::uint32_t s0, std::uint32_t n,
             std::uint8_t* sizes, std::uint8_t* pos, std::uint32_t* chunk_out) {
  Idx r(m);
  // A nonzero first word is the size shared by the whole track; the per-sample table exists only
  // when it is 0.
  const std::uint32_t fixed = r.u32(t.stsz + 12), count = r.u32(t.stsz + 16);
  if (!r.ok()) return false;
  // Compared by subtraction because s0 + n could wrap in 32 bits.
  if (s0 > count || n > count - s0) {
    printk("ISODEMUX: samples %u to %u are past the %u of stsz", s0, s0 + n, count);
    r.fail();
    return false;
  }
  if (fixed == 0 && !inside_box(r, t.stsz, 20, count, 4, "stsz")) return false;
  const std::uint32_t chunks = r.u32(t.stco + 12);
  if (!inside_box(r, t.stco, 16, chunks, 4, "stco")) return false;
  if (fixed != 0) {
    for (std::uint32_t k = 0; k < n; ++k) be32(sizes + 4 * k, fixed);
  } else if (!r.read(t.stsz + 20 + 4 * s0, 4 * n, sizes)) {
    printk("%s", t.size_msg);
    return false;
  }
  // Reads one size from the stream per call. It serves the few samples that lie before s0 in its
  // chunk, which are not in the window.
  auto size_of = [&](std::uint32_t s) { return fixed != 0 ? fixed : r.u32(t.stsz + 20 + 4 * s); };

  // The run that holds s0, walked from the resume point when it lies below.
  const std::uint32_t entries = t.stsc ? r.u32(t.stsc + 12) : 0;
  if (t.stsc && (!inside_box(r, t.stsc, 16, entries, 12, "stsc") || entries == 0)) {
    if (entries == 0) printk("ISODEMUX: stsc without entries");
    r.fail();
    return false;
  }
  Stsc stsc(r, t.stsc, entries);
  Run run;
  if (t.stsc == 0) {
    // Without stsc a single run of one sample a chunk covers the whole of stco, so sample and
    // chunk numbers are the same.
    run = Run{0, 0, chunks, 1, 0};
  } else {
    isodemux_resume_t& rs = lc->stsc_resume[t.track];
    // Runs can only be summed forward, so a resume point past s0 is of no use and the walk starts
    // again at entry 0.
    const bool resume = rs.entry < entries && rs.sample <= s0 && rs.entry != 0;
    std::uint32_t i = resume ? rs.entry : 0, base = resume ? rs.sample : 0;
    for (;;) {
      if (!run_of(stsc, i, chunks, base, &run, r)) return false;
      // Chunks times samples a chunk can exceed 32 bits; a wrapped product would make the run seem
      // to end before s0.
      const std::uint64_t samples = std::uint64_t{run.end_chunk - run.first_chunk} * run.spc;
      if (s0 < base + samples) break;
      base = static_cast<std::uint32_t>(std::min<std::uint64_t>(base + samples, 0xffffffffu));
      if (++i >= entries) {
        printk("ISODEMUX: sample %u lies past the last chunk of stco", s0);
        r.fail();
        return false;
      }
    }
    // Saved as the run of s0, not of the window's last sample, so that a later window starting a
    // little further on can still use it.
    rs = isodemux_resume_t{run.entry, run.first_sample, run.first_chunk};
  }
  // With runs of 3 chunks of 5 samples and then 7 chunks of 3, sample 20 falls in the second run
  // (first chunk 3, first sample 15): c = 3 + 5 / 3 = 4 and f = 15 + 1 * 3 = 18.
  std::uint32_t c = run.first_chunk + (s0 - run.first_sample) / run.spc;
  std::uint32_t f = run.first_sample + (c - run.first_chunk) * run.spc;  // first sample of chunk c
  if (chunk_out) *chunk_out = c;
  Chunks offs(r, t.stco, chunks);
  std::uint32_t at = 0;
  if (!offs.at(c, &at)) {
    printk("%s", t.pos_msg);
    r.fail();
    return false;
  }
  // stco gives only where a chunk starts, so the sizes of the samples before s0 in it are added:
  // samples 18 and 19 in the case above.
  for (std::uint32_t s = f; s < s0; ++s) at += size_of(s);
  for (std::uint32_t k = 0; k < n && r.ok(); ++k) {
    const std::uint32_t s = s0 + k;
    // The sample opens a new chunk, so its position comes from stco again and not from the running
    // sum; other tracks' data may lie between two chunks.
    if (s == f + run.spc) {
      f = s;
      const bool last_run = t.stsc == 0 || run.entry + 1 >= stsc.entries();
      // Crossing into the next run changes spc as well. Runs join without gaps, so c is already
      // the first chunk of the new run and s its first sample.
      if (++c >= run.end_chunk && !last_run && !run_of(stsc, run.entry + 1, chunks, s, &run, r)) return false;
      if (c >= run.end_chunk || !offs.at(c, &at)) {
        printk("ISODEMUX: sample %u lies past the last chunk of stco", s);
        r.fail();
        return false;
      }
    }
    be32(pos + 4 * k, at);
    // Read back from the window, which holds the size in both the fixed and the table case.
    at += rbe32(sizes + 4 * k);
  }
  return r.ok();
}

// Composition offsets of video samples [s0, s0 + n) into the first word of
// each 8-byte time entry: the run-length table expanded.
bool load_ctts(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s0, std::uint32_t n, std::uint8_t* out) {
  Idx r(m);
  if (!inside_box(r, lc->ctts_pos, 16, lc->ctts_count, 8, "ctts")) return false;
  std::array<std::uint8_t, 8 * 128> blk{};
  isodemux_resume_t& rs = lc->ctts_resume;
  // The resume point is the run that held the first sample of the previous load; a window starting
  // before it walks from entry 0.
  const bool resume = rs.entry < lc->ctts_count && rs.sample <= s0;
  std::uint32_t i = resume ? rs.entry : 0, base = resume ? rs.sample : 0, k = 0;
  // As many entries as pictures is taken as runs of one sample, so entry s0 is reached without a
  // walk.
  if (lc->ctts_count == m->vcfno) i = base = s0;  // one entry a sample, as the camera writes
  bool resumed = false;
  while (k < n) {
    if (i >= lc->ctts_count) {
      printk("fmt_isodemux_load_index(): loading ctts failed");
      printk("ISODEMUX: ctts ends before sample %u", s0 + k);
      r.fail();
      return false;
    }
    // Read in blocks of up to 128 runs; a run longer than the window ends the loop by filling k up
    // to n.
    const std::uint32_t held = std::min<std::uint32_t>(128, lc->ctts_count - i);
    if (!r.read(lc->ctts_pos + 16 + 8 * i, 8 * held, blk.data())) {
      printk("fmt_isodemux_load_index(): loading ctts failed");
      return false;
    }
    for (std::uint32_t j = 0; j < held && k < n; ++j, ++i) {
      const std::uint32_t cnt = rbe32(&blk[8 * j]), off = rbe32(&blk[8 * j + 4]);
      const std::uint32_t end = base + cnt;
      // The first run to reach past s0 is the one that holds it. It is saved once, so later runs
      // of this window do not replace it.
      if (s0 + k < end && !resumed) {
        rs = isodemux_resume_t{i, base, 0};
        resumed = true;
      }
      // Runs (3, a) and (2, b) with s0 = 2 and n = 3: the first ends at 3 and fills one entry with
      // a, the second ends at 5 and fills two with b.
      for (; s0 + k < end && k < n; ++k) be32(out + 8 * k, off);
      base = end;
    }
  }
  return true;
}

// Sizes not 0 and not above the file; positions not above it and growing.
bool check_window(fmt_movie_t* m, const std::uint8_t* sizes, const std::uint8_t* pos, std::uint32_t n,
                  const char* what) {
  // Goes on after a bad entry so that the log shows each one. The result also goes to m->err,
  // which fmt_isodemux_fw_load_v() relies on for video.
  bool ok = true;
  for (std::uint32_t k = 0; k < n; ++k) {
    // The mask drops the tag bits that tag_and_time() puts above the size.
    const std::uint32_t z = rbe32(sizes + 4 * k) & ISODEMUX_SIZE_MASK, p = rbe32(pos + 4 * k);
    if (z == 0 || z > m->fsize) {
      printk("ISODEMUX detect %s size error when load index. size(%u) %x > file size %x", what, k, z, m->fsize);
      ok = false;
    }
    if (p > m->fsize || (k > 0 && p <= rbe32(pos + 4 * (k - 1)))) {
      printk("ISODEMUX detect %s offset error when load index. off(%u) %x, file size %x", what, k, p, m->fsize);
      ok = false;
    }
  }
  if (!ok) m->err = 1;
  return ok;
}

// Class and reference level of one video entry.
std::uint32_t tag(const fmt_movie_t* m, std::uint32_t since_key, bool open) {
  // G is the distance between key pictures in entries, or 0 when the movie gives none; M and N may
  // be 0 too, hence the tests before each modulo.
  const int M = m->M, N = m->N, G = N * static_cast<int>(m->idr_interval);
  // Number of levels in the hierarchy: 1 when gop_hier is 0, otherwise its top bits less one, so
  // 0x60 gives 2 and 0x80 gives 3.
  const int g = m->gop_hier == 0 ? 1 : (m->gop_hier >> 5) - 1;
  // An open group lacks its leading B pictures, so its count jumps ahead by M - 1. With M = 3, N =
  // 15 and one level, the entries 1, 2 and 3 after the key become u = 3, 4, 5 and get classes 3,
  // 4, 4.
  const int u = static_cast<int>(since_key) + (open ? M - 1 : 0);
  const int r = M ? u % M : 0;
  // Level by place in the group of M in file order. With three levels and M = 8, places 1 to 7 get
  // 1, 2, 3, 3, 2, 3, 3.
  auto level = [&] { return g == 2 ? (r == 1 ? 1 : 2) : (r == 1 ? 1 : (r == 2 || r == 5) ? 2 : 3); };
  std::uint32_t cls = 0, lvl = 0;
  if (since_key == 0) {
    cls = 1;
  } else if (u < M) {
    if (g == 1) cls = 3, lvl = 1;
    else cls = g < u ? 4 : 3, lvl = static_cast<std::uint32_t>(level());
  } else if (N && u % N == 0 && (G == 0 || u < G)) {
    // A whole key period that lacks the leading B pictures ends with
    // pictures that count past the period: none of them is an I picture.
    cls = 2;
  } else if (M && u % M == 0) {
    cls = 3;
  } else {
    cls = 4;
    lvl = g == 1 ? 1 : static_cast<std::uint32_t>(level());
  }
  // Class in bits 31 to 29, level in bits 28 to 26. Both share the word with the size, so they
  // must stay clear of ISODEMUX_SIZE_MASK.
  return cls << 29 | lvl << 26;
}

// Tags every video entry of the window and turns its composition offset
// into a presentation time.
void tag_and_time(isodemux_local_ctx_t* lc, fmt_movie_t* m, const isodemux_idx_view& v) {
  std::uint32_t passed = 0;
  // The window starts on the key before vno, so the pair must be one lower than key_idx for that
  // key to show up as `next`. With keys 1, 16, 31 and vno 20, key_idx is 2 and the window starts
  // at sample 16; base 1 gives the pair (1, 16). At vno 0 key_idx already has the first key ahead.
  const std::uint32_t base = lc->key_idx >= (m->vno != 0 ? 1u : 0u) ? lc->key_idx - (m->vno != 0 ? 1u : 0u) : 0;
  double t = static_cast<double>(m->vdts_off) + lc->off_v * m->vdelta;
  // 59.94 pictures a second in 90 kHz ticks. The half tick is spread as steps of 1501 and 1502
  // below, 3003 for two pictures.
  const bool ntsc60 = m->vdelta == 1501.5;
  // Runs over the full window even if the file ends earlier; the entries past the end carry a tag
  // on a size of 0.
  for (std::uint32_t u = 0; u < V; ++u) {
    // Sync samples count from 1, window entries from 0.
    const std::uint32_t s = lc->off_v + u + 1;
    std::uint32_t prev = 0, next = 0;
    isodemux_key_pair(lc, m, base + passed, &prev, &next);
    if ((s <= prev || s > next) && s < m->vcfno)
      printk("ASSERT! v k miss match. v %d, k %d, cur %d, k %d", static_cast<int>(s), static_cast<int>(prev),
             static_cast<int>(base + passed), static_cast<int>(next));
    bool open = true;
    if (s == next) {
      ++passed;
      // The count restarts at a key and lives in lc, so it carries on between entries until the
      // next one.
      lc->since_key = 0;
    } else {
      ++lc->since_key;
      open = isodemux_gop_open(lc, m, prev, next);
    }
    std::uint8_t* w = v.v_size + 4 * u;
    be32(w, (rbe32(w) & ISODEMUX_SIZE_MASK) | tag(m, lc->since_key, open));
    // t moves on before it is used, so entry u stands off_v + u + 1 picture steps after vdts_off,
    // plus its own shift.
    t += ntsc60 ? (u % 2 == 0 ? 1501.0 : 1502.0) : m->vdelta;
    // Subtracted unsigned and then read as signed, so an offset below ctts_base becomes a negative
    // shift instead of a huge one.
    const auto off = static_cast<std::int32_t>(rbe32(v.v_time + 8 * u) - static_cast<std::uint32_t>(lc->ctts_base));
    // From the movie's timescale to 90 kHz: an offset of 1001 at 30000 gives 3003.
    const auto shift = static_cast<std::int64_t>(off * 1.0 * 90000.0 / m->timescale);
    const auto time = static_cast<std::int64_t>(t + static_cast<double>(shift));
    // The 64-bit time, high word first, replaces the composition offset in place, so running this
    // twice on one window would treat times as offsets.
    be32(v.v_time + 8 * u, static_cast<std::uint32_t>(static_cast<std::uint64_t>(time) >> 32));
    be32(v.v_time + 8 * u + 4, static_cast<std::uint32_t>(time));
  }
}

// The audio window from off_a on.
bool load_audio_window(isodemux_local_ctx_t* lc, fmt_movie_t* m, const isodemux_idx_view& v) {
  // Keeps the subtraction below from wrapping when the start lies past the last entry.
  if (lc->off_a > m->acfno) lc->off_a = m->acfno;
  const std::uint32_t n = std::min(m->acfno - lc->off_a, v.A);
  // Sizes and positions lie side by side, so 8 bytes an entry clear both, and entries after the
  // last sample read as 0.
  std::memset(v.a_size, 0, 8u * v.A);
  if (raw_audio(m)) {
    // A PCM or IMA ADPCM "sample" is a chunk of fixed bytes.
    Idx r(m);
    const std::uint32_t chunks = r.u32(lc->stco_a_pos + 12);
    if (!inside_box(r, lc->stco_a_pos, 16, chunks, 4, "stco") || lc->off_a + n > chunks) {
      r.fail();
      return false;
    }
    for (std::uint32_t k = 0; k < n; ++k) be32(v.a_size + 4 * k, lc->bytes_per_chunk_a);
    if (!r.read(lc->stco_a_pos + 16 + 4 * lc->off_a, 4 * n, v.a_pos)) {
      printk("fmt_isodemux_load_index(): loading audio offset failed");
      return false;
    }
    // One entry is one chunk here, so the chunk number equals the entry number.
    lc->off_ac = lc->off_a;
  } else {
    const Tables t{lc->stsz_a_pos, lc->stco_a_pos, lc->stsc_a_pos, 1,
                   "fmt_isodemux_load_index(): loading audio size failed",
                   "fmt_isodemux_load_index(): loading audio offset failed"};
    if (!resolve(lc, m, t, lc->off_a, n, v.a_size, v.a_pos, &lc->off_ac)) return false;
  }
  return check_window(m, v.a_size, v.a_pos, n, "audio");
}

bool load_misc_windows(isodemux_local_ctx_t* lc, fmt_movie_t* m, const isodemux_idx_view& v, std::int64_t d) {
  for (std::uint32_t i = 0; i < m->misc_count && i < 2; ++i) {
    const ext_track_t& t = m->misc[i];
    const isodemux_misc_pos_t& p = lc->misc[i];
    // d is the time of the window's first picture after vdts_off. Dividing by the frame duration
    // gives the misc frame shown then, held at the frame count.
    lc->off_m[i] = d > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(d / t.duration, t.frames)) : 0;
    const std::uint32_t n = std::min(t.frames - lc->off_m[i], v.W[i]);
    std::memset(v.m_size[i], 0, 8u * v.W[i]);
    const Tables tb{p.stsz_pos, p.stco_pos, p.stsc_pos, 2 + static_cast<int>(i),
                    "fmt_isodemux_load_index(): loading misc size failed",
                    "fmt_isodemux_load_index(): loading misc offset failed"};
    if (!resolve(lc, m, tb, lc->off_m[i], n, v.m_size[i], v.m_pos[i], nullptr)) return false;
    if (!check_window(m, v.m_size[i], v.m_pos[i], n, "misc")) return false;
  }
  return true;
}

}  // namespace

std::uint32_t isodemux_vwin_size(void) { return V; }

// Audio entries that last as long as v pictures, rounded up to blocks of 1024. The extra 512
// leaves room for the 256 entries loaded ahead of the first picture. For 16384 pictures of 3003
// ticks and audio of 1920: 25625 + 512 = 26137, so 26 blocks, 26624 entries.
std::uint32_t isodemux_awin_size(const fmt_movie_t* m, std::uint32_t v) {
  if (!has_audio(m) || m->adelta <= 0) return 0;
  const auto w = static_cast<std::uint32_t>(std::floor(v * m->vdelta / m->adelta + 512.0));
  return ((w >> 10) + 1) * 1024;
}

// Rounds to the next block above the count, so a table of 1024 keys gets 2048 slots and an empty
// one still gets 1024.
std::uint32_t isodemux_kwin_size(const isodemux_local_ctx_t* lc) { return ((lc->stss_count >> 10) + 1) * 1024; }

// 0 for a track that is absent or has no duration, which leaves its parts empty.
std::uint32_t isodemux_mwin_size(const fmt_movie_t* m, std::uint32_t v, std::uint32_t n) {
  if (n >= m->misc_count || n >= 2 || m->misc[n].duration == 0) return 0;
  const auto w = static_cast<std::uint32_t>(std::floor(v * m->vdelta / m->misc[n].duration));
  return ((w >> 10) + 1) * 1024;
}

// Computed anew at each call from the movie's rates and counts, so those must not change while the
// buffer is in use, or the parts would move under the loaded data. The order matters too: clearing
// 8 bytes an entry from a size part relies on the position part following it.
isodemux_idx_view isodemux_idx_parts(const isodemux_local_ctx_t* lc, const fmt_movie_t* m) {
  isodemux_idx_view v{};
  v.A = isodemux_awin_size(m, V);
  v.S = isodemux_kwin_size(lc);
  v.W[0] = isodemux_mwin_size(m, V, 0);
  v.W[1] = isodemux_mwin_size(m, V, 1);
  auto* p = static_cast<std::uint8_t*>(m->idx_mem);
  v.a_size = p;
  v.a_pos = v.a_size + 4 * v.A;
  v.v_size = v.a_pos + 4 * v.A;
  v.v_pos = v.v_size + 4 * V;
  v.sync = v.v_pos + 4 * V;
  v.v_time = v.sync + 4 * v.S;
  v.m_size[0] = v.v_time + 8 * V;
  v.m_pos[0] = v.m_size[0] + 4 * v.W[0];
  v.m_size[1] = v.m_pos[0] + 4 * v.W[0];
  v.m_pos[1] = v.m_size[1] + 4 * v.W[1];
  return v;
}

std::uint32_t isodemux_idx_mem_size(const isodemux_local_ctx_t* lc, const fmt_movie_t* m) {
  // Must add up to the layout in isodemux_idx_parts(). 0x40000 is 16 bytes for each of the 16384
  // pictures: size 4, position 4, time 8.
  return isodemux_awin_size(m, V) * 8 + 0x40000 + isodemux_kwin_size(lc) * 4 + isodemux_mwin_size(m, V, 0) * 8 +
         isodemux_mwin_size(m, V, 1) * 8;
}

void isodemux_key_pair(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t k, std::uint32_t* prev,
                       std::uint32_t* next) {
  // k is the number of keys up to and including *prev. Before the first key *prev is 0, after the
  // last one *next is vcfno + 1, one past the last picture, so callers can compare without special
  // cases.
  const isodemux_idx_view v = isodemux_idx_parts(lc, m);
  if (k == 0) {
    *prev = 0;
    *next = lc->stss_count ? rbe32(v.sync) : m->vcfno + 1;
  } else if (k == lc->stss_count) {
    *prev = rbe32(v.sync + 4 * (k - 1));
    *next = m->vcfno + 1;
  } else if (k > lc->stss_count) {
    *prev = *next = m->vcfno + 1;
  } else {
    *prev = rbe32(v.sync + 4 * (k - 1));
    *next = rbe32(v.sync + 4 * k);
  }
}

bool isodemux_gop_open(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t prev, std::uint32_t next) {
  // Also keeps the modulo below from dividing by 0.
  if (m->M == 0) return false;
  // A closed group is a whole number of M long: with M = 3, keys 1 and 16 are 15 apart and closed,
  // keys 1 and 14 are 13 apart and open.
  return (lc->keys_short != 0 && m->M > 1) || (next - prev) % m->M != 0;
}

// Sets key_idx so that the key pair encloses vno. With reload the sync table is read and checked
// first; without it the table must already be in the buffer.
int fmt_isodemux_match_k_v(isodemux_local_ctx_t* lc, fmt_movie_t* m, int reload) {
  const isodemux_idx_view v = isodemux_idx_parts(lc, m);
  if (reload) {
    std::memset(v.sync, 0, 4u * v.S);
    const int r = m->p_idx.ops->seek(m->p_idx.handle, lc->stss_pos + 16, 0);
    if (r < 0) {
      printk("fmt_isodemux_match_k_v() p_idx->seek fail %d", r);
      m->err = 1;
      return -1;
    }
    const int got = m->p_idx.ops->read(m->p_idx.handle, 4 * lc->stss_count, v.sync);
    if (got != static_cast<int>(4 * lc->stss_count)) {
      printk("fmt_isodemux_match_k_v() p_idx->read fail %d", got);
      m->err = 1;
      return -1;
    }
    // The key search relies on growing sample numbers inside the file.
    for (std::uint32_t k = 0; k < lc->stss_count; ++k) {
      const std::uint32_t s = rbe32(v.sync + 4 * k);
      if (s == 0 || s > m->vcfno || (k > 0 && s <= rbe32(v.sync + 4 * (k - 1)))) {
        printk("ISODEMUX: sync sample %u (%u) is out of order or past the %u pictures", k, s, m->vcfno);
        m->err = 1;
        return -1;
      }
    }
  }
  // Steps both ways from the estimate, inside [0, stss_count].
  std::uint32_t k = std::min(m->vno / key_period(m) + 1, lc->stss_count);
  const std::uint32_t want = m->vno + 1;
  for (;;) {
    std::uint32_t prev = 0, next = 0;
    isodemux_key_pair(lc, m, k, &prev, &next);
    // Ends with prev < vno + 1 <= next. A picture that is itself a key counts as `next`, so the
    // window then starts one key earlier.
    if (prev >= want && k > 0) --k;
    else if (want > next && k < lc->stss_count) ++k;
    else break;
  }
  lc->key_idx = k;
  return 0;
}

// Loads the windows around m->vno, starting at the key before it. The order is fixed: the key
// search gives the start, sizes and offsets come next, the tags and times need both, and the audio
// and misc starts need the first picture's time.
int fmt_isodemux_fw_load_v(isodemux_local_ctx_t* lc, fmt_movie_t* m, int reload) {
  if (fmt_isodemux_match_k_v(lc, m, reload) < 0) return -1;
  const isodemux_idx_view v = isodemux_idx_parts(lc, m);
  std::uint32_t prev = 0, next = 0;
  isodemux_key_pair(lc, m, lc->key_idx, &prev, &next);
  // From 1-based sample to 0-based entry; without an earlier key the window starts at the file's
  // first picture.
  lc->off_v = std::min(prev >= 1 ? prev - 1 : 0, m->vcfno);
  const std::uint32_t n = std::min(m->vcfno - lc->off_v, V);
  std::memset(v.v_size, 0, 8u * V);
  std::memset(v.v_time, 0, 8u * V);
  const Tables t{lc->stsz_v_pos, lc->stco_v_pos, lc->stsc_v_pos, 0,
                 "fmt_isodemux_load_index(): loading video size failed",
                 "fmt_isodemux_load_index(): loading video offset failed"};
  bool ok = resolve(lc, m, t, lc->off_v, n, v.v_size, v.v_pos, &lc->off_vc) && load_ctts(lc, m, lc->off_v, n, v.v_time);
  if (ok) {
    // A bad entry is not acted on here; it reaches the m->err test at the end.
    check_window(m, v.v_size, v.v_pos, n, "video");
    tag_and_time(lc, m, v);
    const std::int64_t d = isodemux_v_time(lc, m, lc->off_v) - m->vdts_off;
    if (has_audio(m)) {
      // Starts 256 entries ahead of the picture's time. With d = 900900 and adelta = 1920 the
      // audio starts at 469 - 256 = 213. The msmp4 layout counts picture steps and leaves the
      // composition shift out.
      const double a = m->msmp4_layout ? lc->off_v * m->vdelta / m->adelta - 256.0 : d / m->adelta - 256.0;
      lc->off_a = a <= 0 ? 0 : static_cast<std::uint32_t>(a);
      ok = load_audio_window(lc, m, v);
    }
    if (ok && !m->msmp4_layout) ok = load_misc_windows(lc, m, v, d);
  }
  if (!ok || m->err) {
    m->err = 1;
    printk("ISODEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
    return -1;
  }
  return 0;
}

// Loads a window that ends a little after vno, for backward play, by running the forward load from
// an earlier picture.
int isodemux_bw_load_v(isodemux_local_ctx_t* lc, fmt_movie_t* m, int reload) {
  const std::uint32_t P = key_period(m);
  const std::uint32_t keep = m->vno;
  // Three periods are held back, because the forward load moves its start back to a key and vno
  // must still fit. With a period of 15: 1092 - 3 = 1089 periods, 16335 pictures; vno 20000 loads
  // from 3665, and the window from 3660 reaches 20043.
  const std::uint32_t periods = V / P > 3 ? V / P - 3 : 0;
  const std::uint64_t back = std::uint64_t{P} * periods;
  m->vno = keep > back ? static_cast<std::uint32_t>(keep - back) : 0;
  const int r = fmt_isodemux_fw_load_v(lc, m, reload);
  // Restored before the result is tested, so a failed load leaves vno as the caller had it.
  m->vno = keep;
  if (r < 0) {
    printk("ISODEMUX bw_load_v(): cannot fw load v");
    return -1;
  }
  // The load left key_idx at the earlier picture, so it is searched again for the real vno; the
  // sync table is already in the buffer.
  fmt_isodemux_match_k_v(lc, m, 0);
  if (!isodemux_in_v(lc, m, m->vno))
    printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(lc->off_v), static_cast<int>(m->vno));
  return 0;
}

int fmt_isodemux_load_a(isodemux_local_ctx_t* lc, fmt_movie_t* m) {
  if (!has_audio(m)) {
    printk("ISODEMUX load_a(): No audio data.");
    return 0;
  }
  const isodemux_idx_view v = isodemux_idx_parts(lc, m);
  // 256 entries before the current one are kept, so small steps back stay in the window.
  lc->off_a = m->ano > 256 ? m->ano - 256 : 0;
  // m->err is tested as well, so an error left from an earlier load also ends this one.
  if (!load_audio_window(lc, m, v) || m->err) {
    m->err = 1;
    printk("ISODEMUX load_a(): Detected file invalid while loading index, set dmux eos");
    return -1;
  }
  return 0;
}

// Looks up one picture, counted from 0, without touching the windows. It shares the video resume
// point with them, and *size and *pos are left alone on failure.
bool isodemux_video_sample(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s, std::uint32_t* size,
                           std::uint32_t* pos) {
  std::uint8_t sz[4] = {}, at[4] = {};
  const Tables t{lc->stsz_v_pos, lc->stco_v_pos, lc->stsc_v_pos, 0,
                 "fmt_isodemux_idr_thumb(): loading video size failed",
                 "fmt_isodemux_idr_thumb(): loading video offset failed"};
  if (!resolve(lc, m, t, s, 1, sz, at, nullptr)) return false;
  *size = rbe32(sz);
  *pos = rbe32(at);
  return true;
}

int isodemux_init_mem(isodemux_local_ctx_t* lc, fmt_movie_t* m, int direction) {
  void* mem = nullptr;
  void* raw = nullptr;
  // The size depends on the key count and the track rates, so these must be set in lc and m before
  // this call.
  if (mw_mpl_get(MW_MPL_FW_HEAP, &mem, &raw, isodemux_idx_mem_size(lc, m)) < 0) {
    printk("ISODEMUX init_mem(): cannot get mpl");
    return -1;
  }
  if (static_cast<std::int16_t>(m->p_idx.ops->open(m->p_idx.handle, m->name, u"r")) == -1) {
    printk("ISODEMUX init_mem(): cannot open p_idx");
    mw_mpl_rel(MW_MPL_FW_HEAP, raw);
    return -1;
  }
  // Stored before loading, since the loaders find their parts through m->idx_mem. The raw pointer
  // is kept because it is what mw_mpl_rel() takes.
  m->idx_mem = mem;
  m->idx_mem_raw = raw;
  const int r = direction == 2 ? isodemux_bw_load_v(lc, m, 1) : fmt_isodemux_fw_load_v(lc, m, 1);
  if (r < 0) {
    printk("ISODEMUX init_mem(): cannot load v");
    return -1;
  }
  return 0;
}

bool isodemux_in_v(const isodemux_local_ctx_t* lc, const fmt_movie_t*, std::uint32_t vno) {
  // The lower bound is tested first, otherwise the unsigned difference would wrap. True means a
  // slot in the window, even one past the last picture, whose size is 0.
  return vno >= lc->off_v && vno - lc->off_v < V;
}
bool isodemux_in_a(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano) {
  return ano >= lc->off_a && ano - lc->off_a < isodemux_awin_size(m, V);
}
bool isodemux_in_m(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t n, std::uint32_t mno) {
  // n is tested first because it indexes off_m.
  return n < 2 && mno >= lc->off_m[n] && mno - lc->off_m[n] < isodemux_mwin_size(m, V, n);
}

// Returns the size with its tag bits; ISODEMUX_SIZE_MASK gives the size alone. Like the readers
// below it does not check the range, so isodemux_in_v() has to hold for vno.
std::uint32_t isodemux_v_word(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno) {
  return rbe32(isodemux_idx_parts(lc, m).v_size + 4 * (vno - lc->off_v));
}
std::uint32_t isodemux_v_pos(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno) {
  return rbe32(isodemux_idx_parts(lc, m).v_pos + 4 * (vno - lc->off_v));
}
// Joins the two words that tag_and_time() wrote; before it has run, the first word still holds a
// composition offset.
std::int64_t isodemux_v_time(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno) {
  const std::uint8_t* p = isodemux_idx_parts(lc, m).v_time + 8 * (vno - lc->off_v);
  return static_cast<std::int64_t>(std::uint64_t{rbe32(p)} << 32 | rbe32(p + 4));
}
std::uint32_t isodemux_a_size(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano) {
  return rbe32(isodemux_idx_parts(lc, m).a_size + 4 * (ano - lc->off_a));
}
std::uint32_t isodemux_a_pos(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano) {
  return rbe32(isodemux_idx_parts(lc, m).a_pos + 4 * (ano - lc->off_a));
}
std::uint32_t isodemux_m_size(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t n,
                              std::uint32_t mno) {
  // n must be 0 or 1 and mno inside the window, as isodemux_in_m() tells.
  return rbe32(isodemux_idx_parts(lc, m).m_size[n] + 4 * (mno - lc->off_m[n]));
}
std::uint32_t isodemux_m_pos(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t n,
                             std::uint32_t mno) {
  return rbe32(isodemux_idx_parts(lc, m).m_pos[n] + 4 * (mno - lc->off_m[n]));
}
