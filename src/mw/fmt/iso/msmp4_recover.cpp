// Recovery of an msmp4 recording a power loss cut off: the scan walks IDR
// periods (the sync samples are periodic) and tests where their chunks
// begin; every kept table is cut back to counts its flushed entries
// describe, and the moov goes into clusters inserted behind the header.
#include <cstring>
#include <limits>

#include "iso_priv.h"
#include "mw/amp.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "fatkit/prfile2.h"
#include "storage/ff.h"
#include "sys/printk.h"

using namespace iso;

namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The audio sample-to-chunk entries in the store: the samples of chunks
// 1..a, known only where a flushed entry (or, with none pending at the
// snapshot, the run of the last one) describes every one of them.
struct AudioRuns {
  EntryReader* rd;
  std::uint32_t base, count;  // flushed entries
  std::uint32_t known_end;    // the last chunk they describe
  // Samples in chunks 1..a and the entries that describe them; kUnknown on
  // a chunk no entry describes, a read error (*err set) or a malformed run.
  std::uint64_t samples(std::uint32_t a, std::uint32_t* entries, bool* err) const {
    if (a == 0) {
      *entries = 0;
      return 0;
    }
    if (a > known_end || count == 0) return kUnknown;
    std::uint64_t sum = 0;
    std::uint32_t first = 0, per = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
      std::uint32_t f = 0, p = 0;
      if (!rd->word(base + 12 * j, &f) || !rd->word(base + 12 * j + 4, &p)) {
        *err = true;
        return kUnknown;
      }
      f = __builtin_bswap32(f), p = __builtin_bswap32(p);
      if ((j == 0 && f != 1) || (j > 0 && f <= first)) return kUnknown;
      if (f > a) {
        *entries = j;
        return sum + std::uint64_t{per} * (a + 1 - first);
      }
      if (j > 0) sum += std::uint64_t{per} * (f - first);
      first = f, per = p;
    }
    *entries = count;
    return sum + std::uint64_t{per} * (a + 1 - first);
  }
};

// The composition-offset runs: how many flushed runs keep v pictures, the
// last one's count then; or the open run of the snapshot covering the rest.
struct CttsRuns {
  EntryReader* rd;
  std::uint32_t base, count;
  bool open_run_only_pending;  // the snapshot held no other unflushed run
  std::uint32_t open_offset;
  // true when v pictures are covered: *runs and *last_count describe them,
  // *append when the open run must be added behind the flushed ones.
  bool cover(std::uint32_t v, std::uint32_t* runs, std::uint32_t* last_count, bool* append, bool* err) const {
    std::uint64_t sum = 0;
    *append = false;
    for (std::uint32_t j = 0; j < count && sum < v; ++j) {
      std::uint32_t n = 0;
      if (!rd->word(base + 8 * j, &n)) {
        *err = true;
        return false;
      }
      n = __builtin_bswap32(n);
      if (sum + n >= v) {
        *runs = j + 1;
        *last_count = static_cast<std::uint32_t>(v - sum);
        return true;
      }
      sum += n;
    }
    if (sum >= v) {
      *runs = 0, *last_count = 0;
      return true;
    }
    if (!open_run_only_pending) return false;
    *runs = count + 1;
    *last_count = static_cast<std::uint32_t>(v - sum);
    *append = true;
    return true;
  }
};

}  // namespace

int fmt_msmp4mux_recover(ctx_fmt_isomux_t* c, fmt_movie_t* m) {
  Recovery rc{"fmt_msmp4mux_recover", m};
  const fmt_stream_ref_t* s = rc.s;
  bool idx_closed = false;
  auto fail = [&](int code) { return rc.fail(code); };
  auto close_index = [&] {
    if (!idx_closed) m->idx_ops->close(m->idx_handle);
    idx_closed = true;
  };
  int r = rc.begin();
  if (r != 0) return fail(r);
  const std::uint32_t cs = rc.cs;
  const bool audio = m->audio_fmt != 0;
  const std::uint32_t M = m->M ? m->M : 1, N = m->N;
  const std::uint32_t n = flushed(c->sec_wpos[ISO_SEC_VSIZE], c->sec_base[ISO_SEC_VSIZE]);
  const std::uint32_t na = flushed(c->sec_wpos[ISO_SEC_ASIZE], c->sec_base[ISO_SEC_ASIZE]);
  const std::uint32_t U = usable_frames(n, M, m->first_gop_short != 0);
  const std::uint32_t G = N * m->idr_interval;
  // Without a second IDR picture no period is known whole.
  if (N == 0 || m->rate == 0 || m->scale == 0 || G == 0 || U < G || c->kcfno <= 1) {
    m->recover_short = G != 0 && m->rate != 0 && m->scale != 0;
    printk("fmt_msmp4mux_recover(): Not enough video frames");
    close_index();
    return fail(-1);
  }
  if ((r = rc.open_file()) < 0) return fail(r);
  m->vdelta = m->scale * 1.0 * 90000 / m->rate;
  m->adelta = m->sample_rate ? 92160000.0 / m->sample_rate : 1.0;
  const int sz = file_size(m->name);
  if (sz <= 0) {
    printk("fmt_msmp4mux_recover(): No bitstream");
    close_index();
    return fail(-1);
  }
  const auto S = static_cast<std::uint32_t>(sz);
  const std::uint32_t sh = m->first_gop_short ? M - 1 : 0;
  const double P = N * 1.0 * m->vdelta / m->adelta;
  EntryReader rd(m, static_cast<std::uint8_t*>(rc.buf.block));
  const std::uint32_t vchunks = flushed(c->sec_wpos[ISO_SEC_VOFF], c->sec_base[ISO_SEC_VOFF]);
  const std::uint32_t achunks = flushed(c->sec_wpos[ISO_SEC_AOFF], c->sec_base[ISO_SEC_AOFF]);
  const std::uint32_t astsc_flushed = (c->astsc_wpos - c->astsc_base) / 12;
  AudioRuns runs{&rd, c->astsc_base, astsc_flushed, 0};
  if (astsc_flushed > 0) {
    std::uint32_t last_first = 0;
    if (!rd.word(c->astsc_base + 12 * (astsc_flushed - 1), &last_first)) return fail(rd.error());
    // With nothing pending at the snapshot the last run reaches its last chunk.
    runs.known_end = c->astsc_count == astsc_flushed ? c->cacfno : __builtin_bswap32(last_first);
  }
  const std::uint32_t ctts_flushed = (c->sec_wpos[ISO_SEC_CTTS] - c->sec_base[ISO_SEC_CTTS]) / 8;
  CttsRuns ctts{&rd, c->sec_base[ISO_SEC_CTTS], ctts_flushed, c->ctts_count == ctts_flushed + 1,
                static_cast<std::uint32_t>(c->ctts_run_offset)};
  // The scan: a period ends before the next sync sample. The chunks are
  // GOPs, so with a short first GOP the chunk holding the next IDR picture
  // begins with the period's last pictures: they are kept up to that
  // picture. A period is kept when its pictures lie whole on the card, the
  // chunks that follow it began there, and every table describes the
  // pictures and sound before it.
  struct Kept {
    std::uint32_t f = 0, voff = 0, end = 0, aoff = 0, a = 0, acfno = 0, astsc = 0, ctts_runs = 0, ctts_last = 0;
    bool ctts_append = false;
  } kept;
  std::uint32_t i = 1;
  bool err = false;
  for (; i < c->kcfno; ++i) {
    const std::uint32_t f = msmp4_sync_sample(i, G);
    if (f - 1 > U) break;
    const std::uint32_t ci = (f + sh + N - 1) / N;  // the chunk holding picture f, 1-based
    if (ci - 1 >= vchunks) break;
    std::uint32_t voff = 0;
    if (!rd.word(c->sec_base[ISO_SEC_VOFF] + 4 * (ci - 1), &voff)) return fail(rd.error());
    if (voff < kept.voff) break;
    // The pictures of chunk ci before picture f.
    std::uint64_t end = voff;
    const std::uint32_t first = ci == 1 ? 1 : (ci - 1) * N - sh + 1;
    for (std::uint32_t j = first; j < f; ++j) {
      std::uint32_t size = 0;
      if (!rd.word(c->sec_base[ISO_SEC_VSIZE] + 4 * (j - 1), &size)) return fail(rd.error());
      end += __builtin_bswap32(size);
    }
    if (end > S) break;
    Kept k{f, voff, static_cast<std::uint32_t>(end)};
    if (audio) {
      const auto A = static_cast<std::uint32_t>(f * 1.0 * m->vdelta / m->adelta + 1.0);
      const auto a = static_cast<std::uint32_t>((A + P / 2) / P);
      if (a >= achunks) break;
      std::uint32_t aoff = 0;
      if (!rd.word(c->sec_base[ISO_SEC_AOFF] + 4 * a, &aoff)) return fail(rd.error());
      // The first audio chunk not kept follows the period's first video
      // chunk, the last one kept precedes it.
      if (aoff > S || aoff < kept.aoff || aoff < end) break;
      std::uint32_t before = 0;
      if (a > 0 && !rd.word(c->sec_base[ISO_SEC_AOFF] + 4 * (a - 1), &before)) return fail(rd.error());
      if (a > 0 && before >= voff) break;
      const std::uint64_t samples = runs.samples(a, &k.astsc, &err);
      if (err) return fail(rd.error());
      if (samples == kUnknown || samples > na) break;
      k.aoff = aoff, k.a = a, k.acfno = static_cast<std::uint32_t>(samples);
    }
    if (!ctts.cover(f - 1, &k.ctts_runs, &k.ctts_last, &k.ctts_append, &err)) {
      if (err) return fail(rd.error());
      break;
    }
    kept = k;
  }
  c->kcfno = i - 1;
  if (kept.f == 0) {
    printk("fmt_msmp4mux_recover(): Not enough video frames");
    close_index();
    return fail(-1);
  }
  // Cut back.
  m->vcfno = kept.f - 1;
  m->acfno = kept.acfno;
  c->cvcfno = (m->vcfno + sh + N - 1) / N;
  c->cacfno = kept.a;
  c->astsc_count = kept.astsc;
  c->ctts_count = kept.ctts_runs;
  if (c->ctts_count > 0) {
    // The last kept run ends with the kept pictures.
    std::uint8_t e[8];
    std::uint32_t offset = c->ctts_run_offset;
    if (!kept.ctts_append &&
        !rd.word(c->sec_base[ISO_SEC_CTTS] + 8 * (c->ctts_count - 1) + 4, &offset))
      return fail(rd.error());
    if (!kept.ctts_append) offset = __builtin_bswap32(offset);
    be32(e, kept.ctts_last);
    be32(e + 4, offset);
    r = fmt_idxfile_write(c->sec_base[ISO_SEC_CTTS] + 8 * (c->ctts_count - 1), 8, e, m->idx_handle, m->idx_ops);
    if (r < 0) {
      printk("fmt_msmp4mux_recover(): Detect index write error");
      return fail(r);
    }
  }
  c->sec_wpos[ISO_SEC_ASIZE] = c->sec_base[ISO_SEC_ASIZE] + 4 * m->acfno;
  c->sec_wpos[ISO_SEC_AOFF] = c->sec_base[ISO_SEC_AOFF] + 4 * c->cacfno;
  c->astsc_wpos = c->astsc_base + 12 * c->astsc_count;
  c->sec_wpos[ISO_SEC_VSIZE] = c->sec_base[ISO_SEC_VSIZE] + 4 * m->vcfno;
  c->sec_wpos[ISO_SEC_VOFF] = c->sec_base[ISO_SEC_VOFF] + 4 * c->cvcfno;
  c->vstsc_wpos = c->vstsc_base + 12 * c->cvcfno;
  c->sec_wpos[ISO_SEC_CTTS] = c->sec_base[ISO_SEC_CTTS] + 8 * c->ctts_count;
  m->end_pos = kept.end;
  // Every kept entry is in the store; the header drops the parameter sets'
  // padding as a close does.
  m->vno = m->ano = 0;
  c->aoff_pending = c->astsc_pending = c->voff_pending = c->ctts_pending = 0;
  c->idx_spilled = 1;
  drop_param_padding(c);
  if ((r = take_work_buffers(rc.buf, m, rc.who)) != 0) return fail(r);
  if (s->ops->seek(s->handle, m->end_pos, 0) != 0) {
    printk("fmt_msmp4mux_recover(): Cannot r_sink->seek");
    return fail(-1);
  }
  s->ops->close(s->handle);
  rc.stream_open = false;
  s->ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name));
  // Room behind the header: whole clusters, all of them granted.
  const std::uint32_t H = c->header_end ? c->header_end : fmt_msmp4mux_header_end(cs, audio);
  const std::uint32_t est = fmt_msmp4mux_calc_moov_size(c, m);
  c->moov_size = (est + kSmallestFree + cs - 1) / cs * cs;
  if (!insert_clusters(m->name, H / cs, c->moov_size / cs)) {
    printk("fmt_msmp4mux_recover(): ff_cinsert!=pad");
    return fail(-1);
  }
  if ((r = rc.open_file()) < 0) return fail(r);
  if (s->ops->seek(s->handle, H - 4, 0) != 0) {
    printk("fmt_msmp4mux_recover(): r_sink->seek() fail.");
    return fail(-1);
  }
  m->end_pos += c->moov_size;
  c->csist_sz = c->moov_size;
  if ((r = fmt_msmp4mux_put_moov(c, m, s, est)) < 0) {
    printk("fmt_msmp4mux_recover(): fmt_msmp4mux_put_moov() fail.");
    return fail(r);
  }
  r = put_room_and_mdat(s, m, H + c->moov_size - 4, rc.who, "r_sink->seek() fail.");
  if (r < 0) return fail(r);
  // The gap behind the media data gets a free box header only.
  r = drop_tail(s, m, cs, rc.who, "ppf_cdelete failed", false, &rc.stream_open);
  mw_index_cmd(0xb4000003u, reinterpret_cast<VP_INT>(&m->idx_ops), 0);
  if (r < 0) return fail(r);
  rc.release();
  c->moov_size = 0;
  return 0;
}
