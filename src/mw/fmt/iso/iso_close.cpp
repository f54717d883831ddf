// The ISO muxer's close: final tables, room for the movie header in front
// of the media data (whole clusters inserted, nothing moved) and the header.
#include <cstring>

#include "iso_priv.h"
#include "mw/fmt_h264.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "fatkit/prfile2.h"
#include "storage/ff.h"
#include "sys/printk.h"

using namespace iso;

namespace {


struct Sections {
  bool done[ISO_SECS + 4] = {};  // six sections, text sizes 0/1, text offsets 0/1
};

// Back to the last complete GOP.
void cut_to_checkpoint(ctx_fmt_isomux_t* c, fmt_movie_t* m, Sections& s) {
  const std::uint32_t* cp = c->checkpoint;
  if (cp[ISO_CP_VCFNO] == 0) return;  // no complete GOP yet
  // The counts as they stood once the checkpoint's picture was in.
  m->acfno = cp[ISO_CP_ACFNO];
  m->ano = cp[ISO_CP_APEND];
  m->vcfno = cp[ISO_CP_VCFNO];
  m->vno = cp[ISO_CP_VPEND];
  c->kcfno = cp[ISO_CP_KCFNO];
  c->kpending = cp[ISO_CP_KPEND];
  for (int i = 0; i < 2; ++i) {
    m->misc[i].pending = cp[ISO_CP_TPEND0 + i];
    m->misc[i].frames = cp[ISO_CP_TCOUNT0 + i];
  }
  for (int k = 0; k < ISO_SECS; ++k)
    if (c->sec_wpos[k] != cp[ISO_CP_WPOS + k]) c->sec_wpos[k] = cp[ISO_CP_WPOS + k], s.done[k] = true;
  for (int i = 0; i < 2; ++i) {
    if (c->tsz_wpos[i] != cp[ISO_CP_TWPOS + i]) c->tsz_wpos[i] = cp[ISO_CP_TWPOS + i], s.done[ISO_SECS + i] = true;
    if (c->toff_wpos[i] != cp[ISO_CP_TWPOS + 2 + i])
      c->toff_wpos[i] = cp[ISO_CP_TWPOS + 2 + i], s.done[ISO_SECS + 2 + i] = true;
  }
}

int flush_one(ctx_fmt_isomux_t* c, fmt_movie_t* m, std::uint32_t* wpos, std::uint32_t tail_off, std::uint32_t bytes) {
  if (bytes == 0) return 0;
  (void)c;
  int r = fmt_idxfile_write(*wpos, bytes, tail(m, tail_off), m->idx_handle, m->idx_ops);
  if (r < 0) return r;
  *wpos += bytes;
  return 0;
}

int flush_tails(ctx_fmt_isomux_t* c, fmt_movie_t* m, const Sections& s) {
  int r = 0;
  auto one = [&](bool skip, std::uint32_t* wpos, std::uint32_t off, std::uint32_t bytes) {
    if (r >= 0 && !skip) r = flush_one(c, m, wpos, off, bytes);
  };
  if (m->audio_fmt != 0) {
    one(s.done[ISO_SEC_ASIZE], &c->sec_wpos[ISO_SEC_ASIZE], kTailASize, 4 * m->ano);
    one(s.done[ISO_SEC_AOFF], &c->sec_wpos[ISO_SEC_AOFF], kTailAOff, 4 * m->ano);
  }
  if (m->vcodec != 0) {
    one(s.done[ISO_SEC_VSIZE], &c->sec_wpos[ISO_SEC_VSIZE], kTailVSize, 4 * m->vno);
    one(s.done[ISO_SEC_VOFF], &c->sec_wpos[ISO_SEC_VOFF], kTailVOff, 4 * m->vno);
    one(s.done[ISO_SEC_SYNC], &c->sec_wpos[ISO_SEC_SYNC], kTailSync, 4 * c->kpending);
    one(s.done[ISO_SEC_CTTS], &c->sec_wpos[ISO_SEC_CTTS], kTailCtts, 8 * m->vno);
  }
  for (int i = 0; i < m->misc_count && i < 2; ++i) {
    one(s.done[ISO_SECS + i], &c->tsz_wpos[i], tail_tsize(i), 4 * m->misc[i].pending);
    one(s.done[ISO_SECS + 2 + i], &c->toff_wpos[i], tail_toff(i), 4 * m->misc[i].pending);
  }
  return r;
}

// The tail cut of a final close; 0, or -1 as a write error.
int tail_cut(ctx_fmt_isomux_t* c, fmt_movie_t* m, std::uint32_t cut_ms) {
  std::uint32_t M = m->M ? m->M : 1;
  double vdelta = m->vdelta;
  auto X = static_cast<std::uint32_t>(90.0 * cut_ms / vdelta + M);
  X -= X % M;
  std::uint32_t g = (m->vcfno + (m->first_gop_short ? M - 1 : 0)) % M;
  auto h = static_cast<std::uint32_t>(45000 / vdelta);
  if (m->vcfno <= X + g + h) return 0;
  printk("===>Cut last %d msec, vcfno %d -> %d", static_cast<int>(cut_ms), static_cast<int>(m->vcfno),
         static_cast<int>(m->vcfno - X - g));
  m->vcfno -= X + g;
  std::uint32_t kc = 1;
  if (m->idr_interval != 0) {
    void* raw = nullptr;
    void* buf = nullptr;
    if (c->idx_spilled && mw_mpl_get(MW_MPL_HEAP, &buf, &raw, 512) < 0) {
      printk("fmt_isomux_close(): Cannot get HEAP");
      return -1;
    }
    std::uint32_t block_at = 0xffffffffu;
    kc = 0;
    std::int64_t key = 0;
    for (std::uint32_t k = c->kcfno; k-- > 0;) {
      key = sync_entry(c, m, k, static_cast<std::uint8_t*>(buf), &block_at);
      if (key < 0) {
        printk("fmt_isomux_close(): detect index read error.");
        if (raw) mw_mpl_rel(MW_MPL_HEAP, raw);
        return -1;
      }
      if (static_cast<std::uint32_t>(key) <= m->vcfno) {
        kc = k + 1;
        break;
      }
    }
    if (raw) mw_mpl_rel(MW_MPL_HEAP, raw);
    printk("===>Cut last %d msec, kcfno %d -> %d, key frm %d", static_cast<int>(cut_ms), static_cast<int>(c->kcfno),
           static_cast<int>(kc), static_cast<int>(key));
  }
  printk("===>Cut last %d msec, kcfno %d -> %d", static_cast<int>(cut_ms), static_cast<int>(c->kcfno),
         static_cast<int>(kc));
  c->kcfno = kc;
  if (m->audio_fmt != 0) {
    auto a = static_cast<std::uint32_t>(X * vdelta / m->adelta);
    printk("===>Cut last %d msec, acfno %d -> %d", static_cast<int>(cut_ms), static_cast<int>(m->acfno),
           static_cast<int>(m->acfno - a));
    if (a < m->acfno) m->acfno -= a;
  }
  return 0;
}

}  // namespace

namespace iso {

bool streams_ended(const fmt_movie_t* m, const char* tag) {
  if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) return true;
  printk("%s: vdts %llx adts %llx != MAX_TIMESTAMP", tag, static_cast<unsigned long long>(m->vdts),
         static_cast<unsigned long long>(m->adts));
  return false;
}

void release_wbuf(fmt_movie_t* m) {
  if (m->wbuf_raw) mw_mpl_rel(MW_MPL_FW_HEAP, m->wbuf_raw);
  m->wbuf = m->wbuf_raw = nullptr;
  m->wbuf_size = 0;
}

int close_sink(fmt_movie_t* m, const char* who) {
  if (m->p_sink.ops->close(m->p_sink.handle) < 0) {
    printk("%s(): p_sink->close() fail.", who);
    return -1;
  }
  if (m->p_sink.ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name)) < 0) {
    printk("%s(): p_sink->func(MW_STREAM_WAIT_FREE) fail.", who);
    m->err = 1;
  }
  return 0;
}

int reopen_sink(fmt_movie_t* m, const char* who) {
  if (m->p_sink.ops->open(m->p_sink.handle, m->name, u"r+") >= 0) return 0;
  char narrow[64];
  mw_wcs_to_str(m->name, narrow);
  printk("%s(): Cannot open file %s.", who, narrow);
  return -1;
}

bool insert_clusters(const char16_t* name, std::uint32_t at, std::uint32_t want) {
  const int got = ff_cinsert(name, at, want);
  if (got >= 0 && static_cast<std::uint32_t>(got) == want) return true;
  const int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  const int free_kb = slot >= 0 ? AMP_system_cmd(0xb0000075u, 'A' + slot, 0) : 0;
  printk("ERROR pad=%d er=%d free=%d %d", static_cast<int>(want), got, free_kb, pf_errnum());
  return false;
}

int put_free_and_mdat(const fmt_stream_ref_t* s, std::uint32_t len, std::uint32_t mdat) {
  int r = put_free(s, len);
  if (r < 0) return r;
  Out o(s);
  o.u32(mdat);
  return o.flush();
}

}  // namespace iso

int fmt_isomux_close(ctx_format_t* ctx, int brand) {
  Module& md = mod();
  printk("closing mp4..");
  fmt_h264_set_sps_opts(0, 0, 0);
  if (!md.inited) {
    printk("fmt_isomux_close ctx is NULL");
    return -1;
  }
  MwMutexLock lock(md.mutex);
  ctx_fmt_isomux_t* c = ctx ? static_cast<ctx_fmt_isomux_t*>(ctx->instance) : nullptr;
  if (c == nullptr || c->used == 0) {
    printk("fmt_isomux_close ctx is NULL");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  std::uint32_t t0 = now_ms();
  int result = 0;
  bool wbuf_gone = false;
  bool idx_open = m->idx_ops != nullptr && m->idx_handle != nullptr && m->idx_handle->priv != nullptr;
  // Ends the close: the store closed once, the instance freed.
  auto finish = [&](int r) {
    if (m->final_close && !wbuf_gone) release_wbuf(m);
    // A written snapshot keeps the index for recovery unless the header made it
    // unnecessary; the store's instance is given back either way.
    if (idx_open && !c->idx_snapshot)
      m->idx_ops->close(m->idx_handle);
    else if (idx_open)
      m->idx_ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(m->idx_handle), 0);
    std::memset(c, 0, sizeof *c);
    ctx->instance = nullptr;
    printk("isomux close done");
    return r;
  };
  auto write_error = [&](const char* msg, int r) {
    printk("%s", msg);
    m->err = 1;
    return finish(r < 0 ? r : -1);
  };
  if (!streams_ended(m, "ISOMUX")) return finish(-1);
  // A pulled card first: its index writes (the index file may be on it)
  // would fail as write errors, and the store keeps its last sync for the
  // repair when the card comes back.
  ff_stat_t st{};
  if (ff_stat(m->name, &st) != 0) {
    printk("ISOMUX: File didn't exist. Card removed.");
    release_wbuf(m);
    wbuf_gone = true;
    return finish(-1);
  }
  Sections done;
  if (c->cut_to_gop) cut_to_checkpoint(c, m, done);
  if (c->idx_spilled) {
    int r = flush_tails(c, m, done);
    if (r < 0) return write_error("fmt_isomux_close(): Detect index write error", r);
  }
  if (md.cut_ms != 0 && m->final_close) {
    if (tail_cut(c, m, md.cut_ms) < 0) return write_error("fmt_isomux_close(): Detect index write error", -1);
  }
  printk("iso discard_last_frm takes %dms", static_cast<int>(now_ms() - t0));
  if (m->audio_fmt != 0 && m->acfno * m->adelta > m->vcfno * m->vdelta && m->vcodec != 0) {
    printk("audio duration > video duraion, acfno --");
    m->acfno -= 1;
  }
  drop_param_padding(c);
  // Every entry is in the store now: a snapshot that counts them all lets
  // a power cut during the write-out below lose nothing that reached the card.
  if (c->idx_snapshot && idx_open) {
    int r = write_snapshot(c, m);
    if (r >= 0) r = m->idx_ops->seek(m->idx_handle);
    if (r < 0) return write_error("fmt_isomux_close(): Detect index write error", r);
  }
  int C = fmt_isomux_cluster_size();
  m->end_pos = static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle));
  printk("Before insert, p_movie->end_pos=%u takes %dms", static_cast<unsigned>(m->end_pos),
         static_cast<int>(now_ms() - t0));
  std::uint32_t F = brand == ISO_BRAND_MOV ? 24 : 32;
  std::uint32_t type = m->p_sink.handle ? m->p_sink.handle->type : 0;
  if (type == MW_STREAM_TAG_FIO || type == MW_STREAM_TAG_AIO) {
    // Without the cluster size the header has no place: a failure, not a file.
    if (C <= 0) return write_error("fmt_isomux_close(): cannot get the cluster size", -1);
    if (close_sink(m, "fmt_isomux_close") < 0) return finish(-1);
    std::uint32_t M = brand == ISO_BRAND_MOV ? fmt_movmux_calc_moov_size(c, m) : fmt_mp4mux_calc_moov_size(c, m);
    c->moov_size = M;
    auto Cu = static_cast<std::uint32_t>(C);
    std::uint32_t S = header_insert_bytes(Cu, F, M);
    if (S != 0) {
      // The recovery must know the media moves behind the inserted clusters:
      // it finds them by the mdat type at their end.
      if (c->idx_snapshot && idx_open) {
        c->csist_sz = S;
        int r = write_snapshot(c, m);
        if (r >= 0) r = m->idx_ops->seek(m->idx_handle);
        if (r < 0) return write_error("fmt_isomux_close(): Detect index write error", r);
      }
      const std::uint32_t want = S / Cu;
      const bool inserted = insert_clusters(m->name, 1, want);
      const int slot = AMP_system_cmd(0xb0000084u, 0, 0);
      printk("pad=%d csist_sz=%d free=%d %d", static_cast<int>(want), static_cast<int>(S),
             slot >= 0 ? AMP_system_cmd(0xb0000075u, 'A' + slot, 0) : 0, pf_errnum());
      if (!inserted) return finish(-1);
    }
    c->csist_sz = S;
    std::uint32_t K = Cu + S - F - M - 4;
    c->moov_size = M + K;
    m->end_pos += S;
    if (reopen_sink(m, "fmt_isomux_close") < 0) return finish(-1);
    fmt_stream_ref_t* s = &m->p_sink;
    int r = brand == ISO_BRAND_MOV ? fmt_movmux_put_header(s, 1)
            : brand == ISO_BRAND_3GP ? fmt_3gpmux_put_header(s, 1)
                                     : fmt_mp4mux_put_header(s, 1);
    if (r >= 0)
      r = brand == ISO_BRAND_MOV ? fmt_movmux_put_moov(c, m, s, c->moov_size) : fmt_mp4mux_put_moov(c, m, s, c->moov_size);
    if (r >= 0) r = put_free_and_mdat(s, K, m->end_pos - (Cu + S - 4));
    if (r < 0) return write_error("fmt_isomux_close(): Detect write error", r);
    // The header goes to the card behind the stream's buffer: the snapshot
    // stays until it is there, or a power cut meanwhile leaves a file with
    // half a header and no repair offered. The caller closes the sink again.
    if (c->idx_snapshot && idx_open && (close_sink(m, "fmt_isomux_close") < 0 || reopen_sink(m, "fmt_isomux_close") < 0))
      return finish(-1);
  }
  if (c->idx_snapshot && idx_open) {
    m->idx_ops->close(m->idx_handle);
    idx_open = false;
  }
  std::uint32_t t1 = now_ms();
  printk("ISO muxer takes %d ms (start:%d,end:%d)to close the ISO file", static_cast<int>(t1 - t0),
         static_cast<int>(t0), static_cast<int>(t1));
  c->moov_size = 0;
  return finish(result);
}
