// Recovery of an AVI recording a power loss cut off: the snapshot in its
// index store gives the flushed index; the file is cut behind the last
// group of pictures wholly on the card and closed as the muxer would.
#include <cstring>

#include "../fmt_snapshot.h"
#include "../iso/iso_priv.h"
#include "avi_priv.h"
#include "fatkit/prfile2.h"
#include "mw/amp.h"
#include "mw/fmt_iso.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"

using namespace avi;

namespace avi {
// The shared header does not declare this function, so it is declared here. The recovery calls it
// before it measures the kept payloads and gives up when it returns false.
bool drop_empty_extension(avimux_ctx_t* c, fmt_movie_t* m);
}

namespace {

constexpr const char* kWho = "fmt_avimux_recover";

// 32-bit words of the store through one 512-byte block.
struct Reader {
  fmt_movie_t* m;
  std::uint8_t* block;
  // No multiple of 512, so it matches no block position and the first call has to read.
  std::uint32_t at = 0xffffffffu;
  // Fetches the 512-byte block around pos unless it is the one held. Position 1028 reads the block
  // at 1024 and takes the word at byte 4. The four bytes must lie in one block, as they do for a
  // multiple of 4.
  bool word(std::uint32_t pos, std::uint32_t* out) {
    if ((pos & ~511u) != at) {
      int r = m->idx_ops->read(m->idx_handle, pos & ~511u, 512, block);
      if (r < 0) {
        printk("fmt_avimux_recover(): idx_func->read() return %d", r);
        return false;
      }
      at = pos & ~511u;
    }
    *out = rle32(block + (pos & 511u));
    return true;
  }
};

// A failed ff_stat and an empty file both give 0, which the caller takes as having no bitstream.
std::uint32_t file_size(const char16_t* name) {
  ff_stat_t st{};
  if (ff_stat(name, &st) != 0) return 0;
  return static_cast<std::uint32_t>(st.size);
}

// Releases the buffers on every return, early or late. The record's pointers are cleared along
// with them, so none is left pointing at released memory.
struct Work {
  fmt_movie_t* m;
  void* block = nullptr;
  void* mem_raw = nullptr;
  ~Work() {
    if (block) mw_mpl_rel(MW_MPL_HEAP, block);
    if (mem_raw) mw_mpl_rel(MW_MPL_HEAP, mem_raw);
    if (m->wbuf_raw) mw_mpl_rel(MW_MPL_FW_HEAP, m->wbuf_raw);
    m->idx_mem = nullptr;
    m->wbuf = m->wbuf_raw = nullptr;
    m->wbuf_size = 0;
  }
};

}  // namespace

// The snapshot's write positions bound what may be read, the key-frame loop finds the last group
// that can be kept, and the counts are cut to it. Then the clusters behind it are removed and
// finish_file writes the header and indexes.
int fmt_avimux_recover(avimux_ctx_t* c, fmt_movie_t* m) {
  Work work{m};
  bool stream_open = false;
  // The way out once the file may have been opened or changed: it closes the stream only if it is
  // open, marks the record and turns any code into a negative one. The refusals before that point
  // return -1 themselves with MW_INDEX_RELEASE_KEEP.
  auto fail = [&](int code) {
    if (stream_open) m->p_sink.ops->close(m->p_sink.handle);
    printk("fmt_avimux_recover(): Detect write error.");
    m->err = 1;
    m->idx_ops->func(0xb4000007u, reinterpret_cast<VP_INT>(m->idx_handle), 0);
    return code < 0 ? code : -1;
  };
  if (mw_mpl_get(MW_MPL_HEAP, &work.block, MW_MPL_NO_RAW, 512) < 0 || work.block == nullptr) {
    printk("fmt_avimux_recover(): Cannot get HEAP");
    return -1;
  }
  {
    char narrow[64];
    mw_wcs_to_str(m->name, narrow);
    printk("%s: Width=%d Height=%d", narrow, static_cast<int>(m->width), static_cast<int>(m->height));
  }
  const std::uint32_t M = m->M ? m->M : 1;
  // An index entry is 8 bytes, an offset and a size, so 800 bytes between base and write position
  // are 100 frames.
  const std::uint32_t V = c->v_wpos > c->v_base ? (c->v_wpos - c->v_base) / 8 : 0;
  const std::uint32_t usable = iso::usable_frames(V, M, m->first_gop_short != 0);
  if (!has_video(m) || m->rate == 0 || m->scale == 0 || !iso::enough_frames(usable, m->N, m->idr_interval)) {
    // Set only when the record itself was usable, so that too few frames can be told from a record
    // without video or rate.
    m->recover_short = has_video(m) && m->rate != 0 && m->scale != 0;
    printk("fmt_avimux_recover(): Not enough video frames");
    m->idx_ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(m->idx_handle), 0);
    return -1;
  }
  const std::uint32_t A = has_audio(m) && c->a_wpos > c->a_base ? (c->a_wpos - c->a_base) / 8 : 0;
  std::uint32_t Dn[2] = {0, 0};
  for (int i = 0; i < misc_streams(m); ++i) Dn[i] = c->m_wpos[i] > c->m_base[i] ? (c->m_wpos[i] - c->m_base[i]) / 8 : 0;
  if (m->p_sink.ops->open(m->p_sink.handle, m->name, u"r+") < 0) {
    printk("fmt_avimux_recover(): r_sink->open() return %d", -1);
    m->idx_ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(m->idx_handle), 0);
    return -1;
  }
  stream_open = true;
  // Both are lengths in 90 kHz ticks: scale 1001 at rate 30000 gives 3003 a frame, 1024 samples at
  // 48000 Hz give 1920 a chunk. The 1.0 keeps the later divisions defined when there is no sample
  // rate.
  m->vdelta = m->scale * 1.0 * 90000.0 / m->rate;
  m->adelta = m->sample_rate == 0 ? 1.0 : m->frmsz_a * 90000.0 / m->sample_rate;
  const std::uint32_t B = file_size(m->name);
  if (B == 0) {
    printk("fmt_avimux_recover(): No bitstream");
    m->p_sink.ops->close(m->p_sink.handle);
    m->idx_ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(m->idx_handle), 0);
    return -1;
  }
  // The key frames whose groups lie whole on the card. Every entry read
  // must be one the snapshot counts as flushed.
  Reader rd{m, static_cast<std::uint8_t*>(work.block)};
  // Key-frame numbers take 4 bytes each. With priv_on clear the count is 0, no group is accepted
  // and the recovery ends below.
  const std::uint32_t K_flushed = c->priv_on && c->k_wpos > c->k_base ? (c->k_wpos - c->k_base) / 4 : 0;
  const std::uint32_t K = std::min(c->kcfno, K_flushed);
  std::uint32_t accepted = 0, last_f = 0;
  std::uint32_t prev_v = 0, prev_a = 0, prev_m[2] = {0, 0};
  const std::uint32_t base = c->movi_start;  // the movi FourCC lies 4 before it
  // Offsets count from the movi FourCC at base - 4, and that 4 is moved to the right side. With
  // base 1000, offset 20 and size 100 the payload ends at 1116, and the test needs B to be at
  // least 1116. The 64-bit sum cannot wrap.
  auto in_file = [&](std::uint32_t off, std::uint32_t size) { return std::uint64_t{base} + off + size <= std::uint64_t{B} + 4; };
  for (std::uint32_t j = 0; j < K; ++j) {
    std::uint32_t f = 0;
    if (!rd.word(c->k_base + 4 * j, &f)) return fail(-1);
    // The reader assembles words little-endian, so the bytes 00 00 00 1f arrive as 0x1f000000 and
    // are turned back into 31.
    f = (f >> 24) | ((f >> 8) & 0xff00u) | ((f << 8) & 0xff0000u) | (f << 24);  // big-endian numbers
    // Frames kept if this key frame is accepted, and also the index of the entry right behind
    // them. M = 3 and f = 31 give 33: entries 0 to 32 are kept and entry 33 must lie in the file
    // too.
    const std::uint32_t t = M + f - 1;
    if (t > usable || t >= V) break;
    std::uint32_t o = 0, s = 0;
    if (!rd.word(c->v_base + 8 * t, &o) || !rd.word(c->v_base + 8 * t + 4, &s)) return fail(-1);
    // Bit 31 of an AVI index size is the mark of a frame that is no key frame, not part of the
    // size.
    s &= 0x7fffffffu;
    if (!in_file(o, s) || o < prev_v) break;
    std::uint32_t ao = prev_a;
    if (has_audio(m)) {
      // The audio chunk running at the same time as frame t: 33 frames of 3003 ticks over chunks
      // of 1920 give 51.
      const auto a = static_cast<std::uint32_t>(t * 1.0 * m->vdelta / m->adelta);
      if (a >= A) break;
      std::uint32_t as = 0;
      if (!rd.word(c->a_base + 8 * a, &ao) || !rd.word(c->a_base + 8 * a + 4, &as)) return fail(-1);
      if (!in_file(ao, as) || ao < prev_a) break;
    }
    bool ok = true;
    std::uint32_t mo[2] = {prev_m[0], prev_m[1]};
    for (int i = 0; i < misc_streams(m) && ok; ++i) {
      // A data stream without a duration counts as one entry a second, which also avoids a
      // division by zero.
      const std::uint32_t dur = m->misc[i].duration ? m->misc[i].duration : 90000;
      const auto d = static_cast<std::uint32_t>(t * 1.0 * m->vdelta / dur);
      if (d >= Dn[i]) {
        ok = false;
        break;
      }
      std::uint32_t ms = 0;
      if (!rd.word(c->m_base[i] + 8 * d, &mo[i]) || !rd.word(c->m_base[i] + 8 * d + 4, &ms)) return fail(-1);
      if (!in_file(mo[i], ms) || mo[i] < prev_m[i]) {
        printk("tempfile[%d] %dth m_off 0x%x + m_sz 0x%x is more than bitstream 0x%x", i, static_cast<int>(d),
               static_cast<unsigned>(mo[i]), static_cast<unsigned>(ms), static_cast<unsigned>(B));
        printk("reserve key frame from %d to %d %d", static_cast<int>(K), static_cast<int>(j), static_cast<int>(f));
        ok = false;
      }
    }
    if (!ok) break;
    // Taken over only after video, audio and data streams have all passed, so a group that fails
    // in one stream changes nothing.
    prev_v = o, prev_a = ao, prev_m[0] = mo[0], prev_m[1] = mo[1];
    last_f = f;
    accepted = j + 1;
  }
  if (accepted == 0) {
    printk("fmt_avimux_recover(): Not enough video frames");
    m->p_sink.ops->close(m->p_sink.handle);
    m->idx_ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(m->idx_handle), 0);
    return -1;
  }
  // All counts are cut to the same moment, the end of the last accepted group; audio and data
  // counts round down.
  c->kcfno = accepted;
  m->vcfno = M + last_f - 1;
  m->acfno = has_audio(m) ? static_cast<std::uint32_t>(m->vcfno * 1.0 * m->vdelta / m->adelta) : 0;
  for (int i = 0; i < misc_streams(m); ++i) {
    const std::uint32_t dur = m->misc[i].duration ? m->misc[i].duration : 90000;
    m->misc[i].frames = static_cast<std::uint32_t>(m->vcfno * 1.0 * m->vdelta / dur);
  }
  // Every kept entry is in the store: the writers read them back from it.
  c->idx_in_store = 1;
  m->vno = m->ano = 0;
  c->kpending = 0;
  m->misc[0].pending = m->misc[1].pending = 0;
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, &work.mem_raw, kMemBytes) < 0 || p == nullptr) {
    printk("fmt_avimux_recover(): Cannot get HEAP");
    return fail(-1);
  }
  m->idx_mem = p;
  if (mw_mpl_get(MW_MPL_FW_HEAP, &m->wbuf, &m->wbuf_raw, 262144) < 0 || m->wbuf == nullptr) {
    // Cleared so that Work does not try to release a buffer that was not obtained.
    m->wbuf = m->wbuf_raw = nullptr;
    printk("fmt_avimux_recover(): Cannot get IAV");
    return fail(-1);
  }
  m->wbuf_size = 262144;
  if (!drop_empty_extension(c, m)) return fail(-1);
  // The end of the last kept payload.
  std::uint32_t end_rel = 4;
  {
    // The streams are interleaved, so the last kept entry of each is looked at and the furthest
    // end wins. Audio and data sizes are rounded up by fmt_avi_pad4, while the video size is used
    // as stored.
    std::uint32_t o = 0, s = 0;
    if (!rd.word(c->v_base + 8 * (m->vcfno - 1), &o) || !rd.word(c->v_base + 8 * (m->vcfno - 1) + 4, &s)) return fail(-1);
    end_rel = std::max(end_rel, o + (s & 0x7fffffffu));
    if (has_audio(m) && m->acfno > 0) {
      if (!rd.word(c->a_base + 8 * (m->acfno - 1), &o) || !rd.word(c->a_base + 8 * (m->acfno - 1) + 4, &s))
        return fail(-1);
      end_rel = std::max(end_rel, o + fmt_avi_pad4(s));
    }
    for (int i = 0; i < misc_streams(m); ++i) {
      if (m->misc[i].frames == 0) continue;
      const std::uint32_t at = c->m_base[i] + 8 * (m->misc[i].frames - 1);
      if (!rd.word(at, &o) || !rd.word(at + 4, &s)) return fail(-1);
      end_rel = std::max(end_rel, o + fmt_avi_pad4(s));
    }
  }
  // From an offset relative to the movi FourCC to a file position: base 1000 and end_rel 120 give
  // 1116.
  const std::uint32_t E = base + end_rel - 4;
  // The clusters behind the one that ends the kept data go.
  m->p_sink.ops->close(m->p_sink.handle);
  stream_open = false;
  m->p_sink.ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name));
  const int Zi = fmt_isomux_cluster_size();
  if (Zi <= 0) return fail(-1);
  const auto Z = static_cast<std::uint32_t>(Zi);
  // Both counts round up, so the cluster holding the last kept byte stays. With clusters of 32768,
  // E = 100000 keeps 4, and B = 300000 occupies 10, so 6 go.
  const std::uint32_t keep = (E + Z - 1) / Z;
  const std::uint32_t have = (B + Z - 1) / Z;
  if (have > keep) {
    const int got = ff_cdelete(m->name, keep, have - keep);
    // Fewer clusters removed than asked for counts as a failure too.
    if (got < 0 || static_cast<std::uint32_t>(got) != have - keep) {
      printk("fmt_avimux_recover(): pf_cdelete failed %d", pf_errnum());
      return fail(-1);
    }
  }
  // The size is taken again because the cut changed it; the larger of it and E goes to
  // finish_file, so the end never falls inside the kept data.
  const std::uint32_t B2 = file_size(m->name);
  if (m->p_sink.ops->open(m->p_sink.handle, m->name, u"r+") < 0) {
    char narrow[64];
    mw_wcs_to_str(m->name, narrow);
    printk("fmt_avimux_recover(): Cannot open file %s.", narrow);
    return fail(-1);
  }
  stream_open = true;
  m->vdts = m->adts = MAX_TIMESTAMP;
  int r = finish_file(c, m, std::max(B2, E), kWho);
  if (r < 0) return fail(r);
  m->p_sink.ops->close(m->p_sink.handle);
  stream_open = false;
  m->p_sink.ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name));
  m->idx_ops->close(m->idx_handle);
  return 0;
}
