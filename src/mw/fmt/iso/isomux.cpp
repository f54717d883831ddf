// The ISO muxer core: module record, parameters, open, the index-store
// snapshot and the three brand tables.
#include <cstdio>
#include <cstring>

#include "../fmt_snapshot.h"
#include "iso_priv.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/fmt_conv.h"
#include "mw/fmt_h264.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "sys/printk.h"
#include "sys/rtc.h"

namespace iso {
namespace {
Module g_mod{};
bool g_sync_each_second = true;
}  // namespace
Module& mod() { return g_mod; }
bool sync_each_second() { return g_sync_each_second; }
fmt_isomux_vbox_t* vbox_reset();
}  // namespace iso

using namespace iso;

namespace {

constexpr std::uint32_t kBrandBit[5] = {0, 1, 4, 2, 8};
constexpr const char* kBrandName[5] = {"", "msmp4mux", "movmux", "mp4mux", "3gpmux"};

void module_defaults(Module& m) {
  m.max_inst = 2;
  m.maker_long = 1;
  m.maker_extra = 0;
  m.udta_size = 256;
  m.align_flags = 2;
  m.text_form = 1;
  m.timescale = 90000;
}


int toggle_box(std::uint32_t index, bool on) {
  static const char* kWho[2] = {"mov", "mp4"};
  fmt_isomux_vbox_t* tables[2] = {fmt_isomux_vbox_table(ISO_BRAND_MOV), fmt_isomux_vbox_table(ISO_BRAND_MP4)};
  for (int k = 0; k < 2; ++k) {
    fmt_isomux_vbox_t& b = tables[k][index];
    if (b.cls & 1) {
      printk(on ? "isomux: Tag %u is mandatory for %s header, enabled already."
                : "isomux: Tag %u is mandatory for %s header, cannot be disabled.",
             static_cast<unsigned>(index), kWho[k]);
      return -1;
    }
    b.present = on ? 1 : 0;
  }
  return 0;
}

void optional_boxes(fmt_isomux_vbox_t* t, bool on) {
  for (int i : {2, 12, 13}) t[i].present = on ? 1 : 0;
}

int add_ubox(const fmt_isomux_ubox_req_t* req) {
  Module& md = mod();
  if (req == nullptr) return -1;
  for (fmt_isomux_ubox_t& b : md.ubox) {
    if (b.enabled && b.type == req->type) return 0;
    if (b.enabled) continue;
    std::uint32_t need = md.udta_used + req->length + 8;
    // Room left after the box must take a whole free box (8 bytes) or be
    // nothing at all.
    if (req->length > 504 || need + 8 > md.udta_size || (md.udta_size - 8 - need > 0 && md.udta_size - 8 - need < 8)) {
      printk("fmt_isomux_set(): Total udta size cannot exceed %d bytes", md.udta_size);
      return -1;
    }
    void* data = nullptr;
    if (req->data != nullptr) {
      void* raw = nullptr;
      if (mw_mpl_get(MW_MPL_HEAP, &data, MW_MPL_NO_RAW, req->length ? req->length : 1) < 0) {
        printk("fmt_isomux_get_mpl() cannot get mpl");
        printk("fmt_isomux_set(): cannot get mpl, run out of memory?");
        return -1;
      }
      (void)raw;
      std::memcpy(data, req->data, req->length);
    }
    b = {1, req->type, req->length, data};
    md.udta_used += req->length + 8;
    return 0;
  }
  return 0;
}

int del_ubox(std::uint32_t type) {
  Module& md = mod();
  for (fmt_isomux_ubox_t& b : md.ubox) {
    if (!b.enabled || b.type != type) continue;
    if (b.data) mw_mpl_rel(MW_MPL_HEAP, b.data);
    md.udta_used -= b.length + 8;
    b = {};
    return 0;
  }
  return -1;
}

ctx_fmt_isomux_t* instance_of(ctx_format_t* ctx) { return ctx ? static_cast<ctx_fmt_isomux_t*>(ctx->instance) : nullptr; }

}  // namespace

namespace {

using fmtsnap::SnapReader;
using fmtsnap::SnapWriter;
using fmtsnap::movie_fields;

template <typename IO, typename Inst>
void inst_fields(IO& s, Inst* c) {
  s.u(c->index), s.u(c->used), s.u(c->cut_to_gop), s.u(c->align_flags), s.u(c->maker_long), s.u(c->maker_extra);
  s.u(c->maker_size), s.u(c->udta_size), s.u(c->inst_cut), s.u(c->text_form), s.u(c->anchor_vcfno);
  for (auto& v : c->checkpoint) s.u(v);
  s.u(c->sps_len), s.bytes(c->sps, 64), s.u(c->pps_len), s.bytes(c->pps, 64);
  // The paddings as 16-bit words.
  if constexpr (IO::kWrite) {
    s.u(static_cast<std::uint16_t>(c->sps_pad)), s.u(static_cast<std::uint16_t>(c->pps_pad));
  } else {
    std::uint16_t sp = 0, pp = 0;
    s.u(sp), s.u(pp);
    c->sps_pad = static_cast<std::int16_t>(sp), c->pps_pad = static_cast<std::int16_t>(pp);
  }
  s.u(c->ctime), s.u(c->mtime), s.u(c->kcfno), s.u(c->kpending), s.u(c->idx_spilled), s.u(c->idx_snapshot);
  s.u(c->astsd_size), s.u(c->astsz_size);
  for (auto& v : c->sec_base) s.u(v);
  for (auto& v : c->tsz_base) s.u(v);
  for (auto& v : c->toff_base) s.u(v);
  for (auto& v : c->sec_wpos) s.u(v);
  for (auto& v : c->tsz_wpos) s.u(v);
  for (auto& v : c->toff_wpos) s.u(v);
  s.u(c->stts_alternate), s.u(c->moov_size), s.u(c->csist_sz), s.skip(), s.u(c->brand);
  s.u(c->idx_end);
  s.u(c->block), s.u(c->vchunks_per_block), s.u(c->achunks_per_block), s.u(c->vchunk_frames), s.u(c->achunk_frames);
  s.u(c->last_achunk_frames), s.u(c->ctts_run_count), s.u(c->ctts_run_offset), s.u(c->cacfno), s.u(c->cvcfno);
  s.u(c->astsc_count), s.u(c->ctts_count), s.u(c->aoff_pending), s.u(c->astsc_pending), s.u(c->voff_pending);
  s.u(c->ctts_pending), s.u(c->astsc_base), s.u(c->astsc_wpos), s.u(c->vstsc_base), s.u(c->vstsc_wpos);
  s.u(c->vchunk_off), s.u(c->achunk_off), s.u(c->last_item), s.u(c->silent_on), s.skip(), s.u(c->silent_size);
  s.u64(c->silent_mode), s.u(c->eos_state), s.u(c->adapter360), s.u(c->adapter360_value), s.u(c->header_end);
  for (auto& v : c->ms_cp) s.u(v);
}

}  // namespace

std::uint32_t fmt_isomux_snap_movie(const fmt_movie_t* m, std::uint8_t* out) {
  SnapWriter s{out};
  movie_fields(s, m);
  return s.n;
}

std::uint32_t fmt_isomux_snap_inst(const ctx_fmt_isomux_t* c, std::uint8_t* out) {
  SnapWriter s{out};
  inst_fields(s, c);
  return s.n;
}

std::uint32_t fmt_isomux_unsnap_movie(const std::uint8_t* in, fmt_movie_t* m) {
  SnapReader s{in};
  movie_fields(s, m);
  return s.n;
}

std::uint32_t fmt_isomux_unsnap_inst(const std::uint8_t* in, ctx_fmt_isomux_t* c) {
  SnapReader s{in};
  inst_fields(s, c);
  return s.n;
}

// Both snapshots fit their areas (checked on the word counts above).
static_assert(4 * (10 + 64 + 8 + 6 + 2 + 4 + 3 + 4 + 1 + 11 + 2 + 2 + 2 + 4 + 3 + 2 * 7 + 5 + 4 + 4 + 1 + 4 + 1 + 2 + 1) <
              ISO_SNAP_MOVIE_BYTES);
static_assert(4 * (11 + ISO_CP_WORDS + 2 + 16 + 16 + 2 + 6 + 2 + 6 + 4 + 6 + 4 + 5 + 1 + 25 + 2 + 4 + MS_CP_WORDS) <
              ISO_SNAP_INST_BYTES);

int fmt_isomux_sync_each_second(int on) {
  const int was = g_sync_each_second ? 1 : 0;
  if (on == 0 || on == 1) g_sync_each_second = on == 1;
  return was;
}

void fmt_isomux_reset(void) {
  g_mod = Module{};
  g_sync_each_second = true;
  vbox_reset();
  process_reset();
}

int fmt_isomux_init(int brand) {
  Module& md = mod();
  if (brand < 1 || brand > 4) {
    printk("ISOMUX: Unknown type, return -1.");
    return -1;
  }
  if (md.inited) {
    if (md.brand_mask & kBrandBit[brand]) {
      printk("VLTA %s was inited before", kBrandName[brand]);
      return -1;
    }
    md.brand_mask |= kBrandBit[brand];
    return 0;
  }
  module_defaults(md);
  md.brand_mask = kBrandBit[brand];
  T_CMTX cm{0, 0};
  ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("VLTA Isomux can't create mutex");
    return -1;
  }
  md.mutex = static_cast<std::int16_t>(mtx);
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(ctx_fmt_isomux_t) * md.max_inst) < 0) {
    printk("FMT_ISO: allocate context fail");
    return -1;
  }
  md.inst = static_cast<ctx_fmt_isomux_t*>(p);
  std::memset(md.inst, 0, sizeof(ctx_fmt_isomux_t) * md.max_inst);
  for (auto& b : md.ubox) b = {};
  vbox_reset();
  md.inited = 1;
  return 0;
}

int fmt_isomux_set(ctx_format_t* ctx, std::uint32_t id, VP_INT value) {
  Module& md = mod();
  if (!md.inited) return -1;
  auto v = static_cast<std::uint32_t>(value);
  std::uint8_t b = static_cast<std::uint8_t>(v), b2 = static_cast<std::uint8_t>(v >> 16);
  MwMutexLock lock(md.mutex);
  ctx_fmt_isomux_t* c = instance_of(ctx);
  if (c != nullptr) {
    switch (id) {
      case ISO_SET_CUT_TO_GOP: c->cut_to_gop = b; return 0;
      case ISO_SET_OPT_BOXES: optional_boxes(c->vbox_table, v != 0); return 0;
      case ISO_SET_CUT_MS: c->inst_cut = static_cast<std::uint16_t>(v); return 0;
      default: return -1;
    }
  }
  switch (id) {
    case ISO_SET_CUT_TO_GOP: md.cut_to_gop = b; return 0;
    case ISO_SET_OPT_BOXES:
      optional_boxes(fmt_isomux_vbox_table(ISO_BRAND_MOV), v != 0);
      optional_boxes(fmt_isomux_vbox_table(ISO_BRAND_MP4), v != 0);
      return 0;
    case ISO_SET_ADD_UBOX: return add_ubox(reinterpret_cast<const fmt_isomux_ubox_req_t*>(value));
    case ISO_SET_DEL_UBOX: return del_ubox(v);
    case ISO_SET_CUT_MS: md.cut_ms = static_cast<std::uint16_t>(v); return 0;
    case ISO_SET_MAKER: md.maker_long = b2, md.maker_extra = b; return 0;
    case ISO_SET_UDTA_SIZE: {
      // The header and the user boxes must fit, and what is left must take
      // a whole free box or be nothing.
      std::uint32_t used = 8 + md.udta_used;
      if (v > 0xffff || v < used || (v - used > 0 && v - used < 8)) {
        printk("fmt_isomux_set(): udta size %d cannot hold its boxes", static_cast<int>(v));
        return -1;
      }
      md.udta_size = static_cast<std::uint16_t>(v);
      return 0;
    }
    case ISO_SET_MSMP4: md.msmp4[0] = b2, md.msmp4[1] = b; return 0;
    case ISO_SET_THM_SIZE:
      if (v > 0 && v < 8) {  // no box is that small
        printk("fmt_isomux_set(): thumbnail size %d is no box", static_cast<int>(v));
        return -1;
      }
      md.thm_size = v;
      return 0;
    case ISO_SET_ALIGN: md.align_flags = b; return 0;
    case ISO_SET_TEXT_FORM: md.text_form = b; return 0;
    case ISO_SET_TIMESCALE: md.timescale = v; return 0;
    case ISO_SET_VBOX_OFF:
    case ISO_SET_VBOX_ON: {
      const auto* req = reinterpret_cast<const std::uint32_t*>(value);
      if (req == nullptr || req[0] != 0x76 || req[1] >= ISO_VBOX_COUNT) return 0;
      return toggle_box(req[1], id == ISO_SET_VBOX_ON);
    }
    default: return -1;
  }
}

int fmt_isomux_get(ctx_format_t* ctx, std::uint32_t, VP_INT) {
  if (instance_of(ctx) != nullptr && mod().inited) {
    MwMutexLock lock(mod().mutex);
  }
  return -1;
}

namespace {

// The end of a failed open: the file is still offered to the overwrite's
// record, the instance stays taken until close.
int open_fail(fmt_movie_t* m) {
  printk("fmt_isomux_open done");
  AMP_dmf_get_movie_file_mode(m->name);
  return -1;
}

// The least recording time a file's index is opened for.
constexpr std::uint64_t kLeastSeconds = 5;

std::uint32_t drive_free_kb(int slot) {
  int fk = mw_get_free_space('A' + slot);
  return fk > 0 ? static_cast<std::uint32_t>(fk) : 0;
}

// A loop recording on a card short of room deletes the oldest unlocked
// clips before the file is sized from the free space: the overwrite in
// process waits for five seconds in the file, which a file sized from a
// nearly full card never holds. Only the room the file needs to open is
// made here (`want`), one clip at a time; the rest is process's, one clip
// per two seconds, so a short recording costs no more clips than it needs.
std::uint32_t make_loop_room(fmt_movie_t* m, int slot, std::uint32_t free_kb, std::uint32_t want) {
  if (free_kb >= want) return free_kb;
  free_kb = drive_free_kb(slot);  // a cached value may be old
  while (free_kb < want) {
    fmt_isomux_overwrite_process(free_kb, m, 3000);
    const std::uint32_t now = drive_free_kb(slot);
    if (now <= free_kb) break;  // nothing (more) could be deleted
    free_kb = now;
    AMP_free_space_cache_set(free_kb);
  }
  return free_kb;
}

std::uint32_t R(std::uint64_t x) { return static_cast<std::uint32_t>((x + 2048) & ~std::uint64_t{2047}); }

}  // namespace

int fmt_isomux_open(ctx_format_t* ctx, int brand) {
  Module& md = mod();
  if (ctx == nullptr || ctx->record == nullptr || !md.inited) {
    printk("fmt_isomux_open(): Detect write error.");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  ctx_fmt_isomux_t* c = nullptr;
  {
    MwMutexLock lock(md.mutex);
    for (std::uint16_t i = 0; i < md.max_inst; ++i) {
      if (md.inst[i].used == 0) {
        c = &md.inst[i];
        std::memset(c, 0, sizeof *c);
        c->used = 1;
        c->index = i;
        break;
      }
    }
    if (c == nullptr) {
      printk("VLTA isomux has too many instances");
      return -1;
    }
  }
  std::uint32_t t0 = now_ms();
  ctx->instance = c;
  c->brand = static_cast<std::uint32_t>(brand);
  c->cut_to_gop = md.cut_to_gop;
  c->inst_cut = md.cut_ms;
  c->align_flags = md.align_flags;
  c->udta_size = md.udta_size;
  c->maker_long = md.maker_long;
  c->maker_extra = md.maker_extra;
  c->text_form = md.text_form;
  c->maker_size = c->maker_long ? 128 : c->maker_extra ? 40 : 36;
  m->thm_size = md.thm_size;
  m->timescale = md.timescale;
  c->vbox_table = fmt_isomux_vbox_table(brand);
  if (m->idx_mem == nullptr || m->idx_ops == nullptr || m->idx_handle == nullptr || m->rate == 0 || m->scale == 0) {
    printk("fmt_isomux_open(): movie record without index memory, index store or frame rate");
    return open_fail(m);
  }
  // Audio without a sample description in this brand would make a file
  // no player reads.
  if (m->audio_fmt != 0 && audio_desc(m, brand == ISO_BRAND_MOV) == AudioDesc::none) {
    printk("fmt_isomux_open(): audio format 0x%x is not written", static_cast<unsigned>(m->audio_fmt));
    return open_fail(m);
  }
  for (int i = 0; i < m->misc_count && i < 2; ++i)
    if (m->misc[i].duration == 0) {
      printk("fmt_isomux_open(): text track %d without a sample duration", i);
      return open_fail(m);
    }
  std::memset(m->idx_mem, 0, kTailBytes);

  fmt_mux_reset_counters(m);
  // A text track's next time starts with the file, as its video does: a
  // later file of a split recording would otherwise take its samples only
  // once its video passed the last file's end.
  for (ext_track_t& t : m->misc) t.cur_time = 0;
  if (m->scale == 2) fmt_h264_set_sps_opts(1, 1, 55);
  m->vdelta = m->scale * 1.0 * 90000 / m->rate;
  m->adelta = m->sample_rate ? m->frmsz_a * 1.0 * 90000 / m->sample_rate : 1.0;

  sys_tm tm{};
  sys_get_time(&tm);
  std::snprintf(m->date_str, sizeof m->date_str, "%.4u-%.2u-%.2u", static_cast<unsigned>(tm.year) % 10000u,
                static_cast<unsigned>(tm.mon + 1) % 100u, static_cast<unsigned>(tm.mday) % 100u);
  c->ctime = c->mtime = rtc_time_to_sec(&tm) + 2082844800u;

  // Index bytes per second of recording.
  double spd = m->speed > 0 ? m->speed : 1.0;
  std::uint32_t fps_div = static_cast<std::uint32_t>(m->scale / spd);
  if (fps_div == 0) fps_div = 1;
  std::uint32_t v = (m->rate + m->scale / 2) / fps_div;
  std::uint32_t f = m->mode > 1 ? 2 : 1;
  std::uint32_t a = m->audio_fmt && m->frmsz_a ? (m->sample_rate + m->frmsz_a / 2u) / m->frmsz_a : 0;
  std::uint32_t gop = static_cast<std::uint32_t>(m->N) * m->idr_interval;
  std::uint32_t k = (m->idr_interval == 0 || gop == 0 || gop > v) ? 1 : v / gop + 1;
  std::uint32_t texts = m->misc_count;
  std::uint32_t t[2] = {0, 0};
  for (std::uint32_t i = 0; i < texts && i < 2; ++i) {
    std::uint32_t dl = m->misc[i].duration ? m->misc[i].duration : 90000;
    t[i] = (dl + 89999) / dl;
  }
  std::uint32_t P = 4 * (v * (2 * f + 2) + 2 * a + k + 2 * (t[0] + t[1]));

  // A minimum bit rate below 8 kbit/s would divide by 0.
  std::uint32_t kbps = m->min_brate >> 13;
  if (kbps == 0) kbps = 1;
  const std::uint32_t limit = m->limit & 0x7fffffffu;
  std::uint32_t free_kb = 0;
  int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  if (slot >= 0) {
    std::uint32_t cached = 0;
    if (AMP_free_space_cache_get(&cached) == 1 && cached > m->reserve)
      free_kb = cached;
    else
      free_kb = drive_free_kb(slot);
    if (m->loop_rec) {
      // The least a file opens with: five seconds at the minimum rate, or
      // its whole limit when that is smaller (such a file ends at its size).
      const std::uint64_t least = kLeastSeconds * kbps;
      const std::uint64_t want = limit != 0 && limit < least ? limit : least;
      free_kb = make_loop_room(m, slot, free_kb, static_cast<std::uint32_t>(std::min<std::uint64_t>(want, 0xffffffffu)));
    }
  }
  if (free_kb == 0) {
    printk("No card?");
    return open_fail(m);
  }
  std::uint64_t D;
  if (limit == 0) {
    printk("fmt_isomux_open(): p_movie->limit==0. Calculate the duration by freespace.");
    D = free_kb / kbps;
  } else {
    D = (limit < free_kb ? limit : free_kb) / kbps;
    // A size limit under the five seconds the index must hold still makes
    // a file, which ends at that size; only a short card refuses.
    if (limit <= free_kb && D < kLeastSeconds) D = kLeastSeconds;
  }
  std::uint64_t I64 = D * P + 4096ull * texts + 14336;
  std::uint32_t I = I64 > 0x7fffffffull ? 0x7fffffffu : static_cast<std::uint32_t>(I64);
  double mv = static_cast<double>(D) * m->rate / fps_div;
  m->max_vcfno = mv >= 4294967295.0 ? 0xfffffffeu : static_cast<std::uint32_t>(mv);
  if (m->max_vcfno < 1) {
    printk("ISOMUX: max_vcfno=%d", static_cast<int>(m->max_vcfno));
    return open_fail(m);
  }
  int G = m->idx_ops->open(m->idx_handle, m->idx_name, static_cast<std::int32_t>(I));
  if (G <= static_cast<int>((2 * texts + 7) * 2048)) {
    printk("ISOMUX: Index buffer too small: %d", G);
    m->idx_ops->close(m->idx_handle);
    return open_fail(m);
  }
  std::uint32_t n = (static_cast<std::uint32_t>(G) - 4096 * texts - 14336) / P;
  if (static_cast<std::uint32_t>(G) < 4096 * texts + 14336 || n < kLeastSeconds) {
    printk("ISOMUX: Duration too small: %d", static_cast<int>(n));
    m->idx_ops->close(m->idx_handle);
    return open_fail(m);
  }
  if (m->p_sink.ops->open(m->p_sink.handle, m->name, u"w") < 0) {
    char narrow[64];
    mw_wcs_to_str(m->name, narrow);
    printk("fmt_isomux_open() cannot open file %s", narrow);
    m->idx_ops->close(m->idx_handle);
    return open_fail(m);
  }
  printk("fmt_isomux_open(): sizeof p_movie %d, sizeof ctx_fmt_isomux_t %d", static_cast<int>(sizeof(fmt_movie_t)),
         static_cast<int>(sizeof(ctx_fmt_isomux_t)));
  // Sections from n seconds; a field pair is one sample, so only the
  // composition offsets count fields. Each keeps a spare block, so the layout may
  // need a little more than n x P. It must lie inside what the store gave.
  std::uint32_t E = 0;
  auto lay_out = [&](std::uint32_t secs) {
    std::uint64_t na = std::uint64_t{secs} * a, nv = std::uint64_t{secs} * v, nk = std::uint64_t{secs} * k,
                  nfv = std::uint64_t{secs} * v * f;
    c->sec_base[ISO_SEC_ASIZE] = 4096;
    c->sec_base[ISO_SEC_AOFF] = R(4096 + 4 * na);
    c->sec_base[ISO_SEC_VSIZE] = R(c->sec_base[ISO_SEC_AOFF] + 4 * na);
    c->sec_base[ISO_SEC_VOFF] = R(c->sec_base[ISO_SEC_VSIZE] + 4 * nv);
    c->sec_base[ISO_SEC_SYNC] = R(c->sec_base[ISO_SEC_VOFF] + 4 * nv);
    c->sec_base[ISO_SEC_CTTS] = R(c->sec_base[ISO_SEC_SYNC] + 4 * nk);
    E = R(c->sec_base[ISO_SEC_CTTS] + 8 * nfv);
    for (std::uint32_t i = 0; i < 2 && i < texts; ++i) {
      std::uint64_t nt = std::uint64_t{secs} * t[i];
      c->tsz_base[i] = E;
      c->toff_base[i] = R(E + 4 * nt);
      E = R(c->toff_base[i] + 4 * nt);
    }
  };
  lay_out(n);
  while (E > static_cast<std::uint32_t>(G) && n > 5) lay_out(--n);
  c->idx_end = E;
  std::uint32_t isize = I;
  if (E < I) {
    m->max_vcfno = static_cast<std::uint32_t>(static_cast<double>(n - 5) * m->rate / fps_div);
    if (m->max_vcfno < 1) {
      printk("ISOMUX: max_vcfno=%d", static_cast<int>(m->max_vcfno));
      m->idx_ops->close(m->idx_handle);
      return open_fail(m);
    }
    isize = E;
  }
  m->reserve = 5 * (m->max_brate >> 13) + isize / 1024;
  if (m->split_time != 0) {
    auto st = static_cast<std::uint32_t>(static_cast<double>(m->split_time) * m->rate / m->scale);
    if (st < m->max_vcfno) m->max_vcfno = st;
  }
  std::memcpy(c->sec_wpos, c->sec_base, sizeof c->sec_wpos);
  std::memcpy(c->tsz_wpos, c->tsz_base, sizeof c->tsz_wpos);
  std::memcpy(c->toff_wpos, c->toff_base, sizeof c->toff_wpos);
  // The store names the file before any of it reaches the card: a power cut
  // from here on finds it at the next start, which repairs it or, with too
  // few frames in the index to repair, removes it. Without this a cut before
  // the first sync left a file on the card that nothing names and no player
  // reads. The snapshot counts no entry; the first sync writes it whole.
  if (write_snapshot(c, m) < 0 || m->idx_ops->seek(m->idx_handle) < 0) {
    printk("fmt_isomux_open(): cannot write the index snapshot");
    m->idx_ops->close(m->idx_handle);
    return open_fail(m);
  }
  std::uint32_t t1 = now_ms();
  printk("ISO muxer[%d] takes %d ms(start:%d,end:%d) to open the index file (size=%d duration=%f sec.) freespace= %d,scale=%d",
         static_cast<int>(m->enc_stream), static_cast<int>(t1 - t0), static_cast<int>(t0), static_cast<int>(t1),
         static_cast<int>(m->limit), static_cast<double>(m->max_vcfno) * m->scale / m->rate, static_cast<int>(free_kb),
         static_cast<int>(m->scale));
  if (m->split_no == 1) {
    std::uint32_t avail = mw_mpl_chk(MW_MPL_FW_HEAP);
    std::uint32_t size = avail >= 262176 ? 262144 : ((avail > 32 ? avail - 32 : 0) & ~2047u);
    if (size == 0 || mw_mpl_get(MW_MPL_FW_HEAP, &m->wbuf, &m->wbuf_raw, size) < 0) {
      m->wbuf = m->wbuf_raw = nullptr;
      m->wbuf_size = 0;
      return open_fail(m);
    }
    m->wbuf_size = size;
  }
  if (m->first_gop_short == 0 && m->gop_type == 0)
    m->pts_origin = -static_cast<std::int64_t>(static_cast<double>(m->M - 1) * m->vdelta);
  int r = 0;
  if (brand == ISO_BRAND_MOV)
    r = fmt_movmux_put_header(&m->p_sink, 0);
  else if (brand == ISO_BRAND_MP4)
    r = fmt_mp4mux_put_header(&m->p_sink, 0);
  else if (brand == ISO_BRAND_3GP)
    r = fmt_3gpmux_put_header(&m->p_sink, 0);
  if (r < 0) {
    printk("fmt_isomux_open(): Detect write error.");
    return r;
  }
  printk("fmt_isomux_open done");
  AMP_dmf_get_movie_file_mode(m->name);
  return 0;
}

namespace {

int brand_func(std::uint32_t sub, VP_INT arg, const char16_t* ext, const char* who) {
  switch (sub) {
    case MW_FMT_PROBE_EXTENSION: {
      const auto* name = reinterpret_cast<const char16_t*>(arg);
      const char16_t* const exts[] = {ext, nullptr};
      return fmt_probe_ext(name, exts) == 0 ? 0 : -1;
    }
    case MW_FMT_QUERY_TMP_FILE: return 0;
    case MW_FMT_QUERY_COR_FILE: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUXER;
    case MW_FMT_GET_MIN_SPACE: return static_cast<int>(fmt_iso_estimate_moov_size(reinterpret_cast<const fmt_space_req_t*>(arg)));
    default: printk("%s no such command 0x%x", who, static_cast<unsigned>(sub)); return -1;
  }
}

template <int B>
struct Brand {
  static int init() { return fmt_isomux_init(B); }
  static int open(ctx_format_t* ctx) { return fmt_isomux_open(ctx, B); }
  static int close(ctx_format_t* ctx) { return fmt_isomux_close(ctx, B); }
};

int mov_func(std::uint32_t sub, VP_INT arg) { return brand_func(sub, arg, u"MOV", "MOVMUX fmt_movmux_func()"); }
int mp4_func(std::uint32_t sub, VP_INT arg) { return brand_func(sub, arg, u"MP4", "MP4MUX fmt_mp4mux_func()"); }
int gp3_func(std::uint32_t sub, VP_INT arg) { return brand_func(sub, arg, u"3GP", "3GPMUX fmt_3gpmux_func()"); }

}  // namespace

const mw_format_ops fmt_movmux = {Brand<ISO_BRAND_MOV>::init, fmt_isomux_set, fmt_isomux_get,
                                  Brand<ISO_BRAND_MOV>::open, Brand<ISO_BRAND_MOV>::close, fmt_isomux_process, mov_func};
const mw_format_ops fmt_mp4mux = {Brand<ISO_BRAND_MP4>::init, fmt_isomux_set, fmt_isomux_get,
                                  Brand<ISO_BRAND_MP4>::open, Brand<ISO_BRAND_MP4>::close, fmt_isomux_process, mp4_func};
const mw_format_ops fmt_3gpmux = {Brand<ISO_BRAND_3GP>::init, fmt_isomux_set, fmt_isomux_get,
                                  Brand<ISO_BRAND_3GP>::open, Brand<ISO_BRAND_3GP>::close, fmt_isomux_process, gp3_func};
