// The AVI muxer: module record, parameters, the index-store snapshot of an
// instance and the open of a recording.
#include <cstdio>
#include <cstring>

#include "../fmt_snapshot.h"
#include "../iso/iso_priv.h"
#include "avi_priv.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/fmt_conv.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "sys/printk.h"
#include "sys/rtc.h"

namespace avi {
namespace {
// Serves recordings through the function table at the end: module-wide settings, a small pool of
// instances, and an open that turns bit rate, size limit and free space into the layout of an
// index store. Init has to succeed before set or open accepts a call. Set changes the module
// record under its mutex, and open claims an instance and copies several settings into it under
// the same mutex. Open then sizes the index, places one area per kind of entry, opens the movie
// file and writes a first snapshot. The snapshot functions pack and unpack an instance through one
// shared field list.
Module g_mod{};
}  // namespace
Module& mod() { return g_mod; }
}  // namespace avi

using namespace avi;

namespace {

// One list drives both the writer and the reader, so the two directions cannot drift apart. The
// order of the calls is the stored layout: moving, adding or removing one changes how existing
// snapshots are read.
template <typename IO, typename Inst>
void inst_fields(IO& s, Inst* c) {
  s.u(c->slot), s.u(c->used), s.u(c->idx_in_store), s.u(c->snap_written), s.u(c->kcfno), s.u(c->kpending);
  s.u(c->misc_id[0]), s.u(c->misc_id[1]), s.u(c->junk_size);
  s.u(c->a_base), s.u(c->v_base), s.u(c->k_base), s.u(c->p_base), s.u(c->m_base[0]), s.u(c->m_base[1]);
  s.u(c->a_wpos), s.u(c->v_wpos), s.u(c->k_wpos), s.u(c->p_wpos), s.u(c->m_wpos[0]), s.u(c->m_wpos[1]);
  s.u(c->priv_size), s.u(c->movi_start), s.u(c->ext_start), s.u(c->riff1_size), s.u(c->movi1_size);
  s.u(c->riff1_afrm), s.u(c->riff1_vfrm), s.u(c->ix_pos_v), s.u(c->ix_pos_a), s.u(c->ix_pos_m[0]);
  s.u(c->ix_pos_m[1]), s.u(c->vbuf_size), s.u(c->abuf_size), s.u(c->mbuf_size[0]), s.u(c->mbuf_size[1]);
  s.u(c->info_size), s.skip(), s.skip();  // the text pointers
  s.u(c->last_payload_end), s.u64(c->fdur824), s.u(c->front), s.u(c->priv_on), s.u(c->riff_limit);
  s.u(c->area_end);
  // The writer takes const bytes and the reader fills them, so the pointer type follows the
  // direction given by IO::kWrite.
  auto text = [&](auto& t) { s.bytes(reinterpret_cast<std::conditional_t<IO::kWrite, const std::uint8_t*, std::uint8_t*>>(t), sizeof t); };
  text(c->title_text), text(c->soft_text), text(c->date_text), text(c->time_text);
}
// The sum is typed by hand, 240 bytes here, and does not follow the list above. A new field has to
// be added to it as well, or the check no longer guards the snapshot's space.
static_assert(4 * (42 + 2 + 4 + 12) <= AVI_SNAP_INST_BYTES);

avimux_ctx_t* instance_of(ctx_format_t* ctx) { return ctx ? static_cast<avimux_ctx_t*>(ctx->instance) : nullptr; }

}  // namespace

std::uint32_t fmt_avimux_snap_inst(const avimux_ctx_t* c, std::uint8_t* out) {
  fmtsnap::SnapWriter s{out};
  inst_fields(s, c);
  return s.n;
}

// Fills an instance from stored bytes. The two text pointers were skipped on writing, since an
// address means nothing after a restart, so they come back as null. The last byte of each text is
// forced to zero because stored bytes need not hold a terminator.
std::uint32_t fmt_avimux_unsnap_inst(const std::uint8_t* in, avimux_ctx_t* c) {
  fmtsnap::SnapReader s{in};
  inst_fields(s, c);
  c->title = c->software = nullptr;
  c->title_text[sizeof c->title_text - 1] = 0;
  c->soft_text[sizeof c->soft_text - 1] = 0;
  c->date_text[sizeof c->date_text - 1] = 0;
  c->time_text[sizeof c->time_text - 1] = 0;
  return s.n;
}

void fmt_avimux_reset(void) {
  // A power-on: the pools that held the instances and the comment are new.
  Module& md = mod();
  // Forgets the mutex, instance and comment handles without releasing them, and clears inited, so
  // init has to run again before the muxer can be used.
  md = Module{};
  md.riff_limit = 0xffffffffu;
  md.header_at_close = 1;
  md.priv_data = 1;
  void avi_process_reset();
  avi_process_reset();
}

namespace {

int avimux_init() {
  Module& md = mod();
  if (md.inited) {
    printk("VLTA Avimux was inited before");
    return -1;
  }
  md.max_inst = 2;
  // Zero counts as not set and becomes the no-limit value. A limit that is already there survives
  // init, unlike the two switches below, which go back to 1.
  if (md.riff_limit == 0) md.riff_limit = 0xffffffffu;
  md.header_at_close = 1;
  md.priv_data = 1;
  T_CMTX cm{0, 0};
  ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("VLTA Avimux can't create mutex!!!");
    return -1;
  }
  md.mutex = static_cast<std::int16_t>(mtx);
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(avimux_ctx_t) * md.max_inst) < 0 || p == nullptr) {
    printk("FMT_AVI: allocate context fail");
    return -1;
  }
  md.inst = static_cast<avimux_ctx_t*>(p);
  std::memset(md.inst, 0, sizeof(avimux_ctx_t) * md.max_inst);
  // Set last, after the mutex and the instance pool exist, because set and open take it as proof
  // of both.
  md.inited = 1;
  return 0;
}

// A text parameter of at most `max` characters into `dst`.
int set_text(std::uintptr_t value, std::uint32_t max, const char* who, char* dst) {
  const auto* s = reinterpret_cast<const char*>(value);
  if (s == nullptr) return -1;
  // Looking one character past the limit tells a full-length text from one that is too long
  // without reading further. With max 4, four characters give n = 4 and pass, while five or more
  // give n = 5 and are refused with dst unchanged. The destination needs max + 1 bytes for the
  // terminator.
  const std::size_t n = strnlen(s, max + 1);
  if (n > max) {
    printk("AVIMUX set %s: the string exceeds %d bytes", who, static_cast<int>(max));
    return -1;
  }
  std::memset(dst, 0, max + 1);
  std::memcpy(dst, s, n);
  return 0;
}

int avimux_set(ctx_format_t* ctx, std::uint32_t id, VP_INT value) {
  Module& md = mod();
  // The parameters belong to the module, not to a recording, so a call that names a context is
  // refused.
  if (!md.inited || ctx != nullptr) return -1;
  MwMutexLock lock(md.mutex);
  const auto v = static_cast<std::uint32_t>(value);
  switch (id) {
    case MW_FMT_SET_AVI_CUT_LAST: md.cut_ms = static_cast<std::uint16_t>(v); return 0;
    case MW_FMT_SET_AVI_HEADER_AT_CLOSE: md.header_at_close = static_cast<std::uint8_t>(v); return 0;
    case MW_FMT_SET_AVI_PRIV_DATA: md.priv_data = static_cast<std::uint8_t>(v); return 0;
    case MW_FMT_SET_AVI_RIFF_LIMIT: md.riff_limit = v; return 0;
    case MW_FMT_SET_AVI_INAM:
      if (set_text(static_cast<std::uintptr_t>(value), 14, "MW_FMT_SET_AVI_INAM", md.title) < 0) return -1;
      md.title_on = 1;
      return 0;
    case MW_FMT_SET_AVI_INAM_DISABLE: md.title_on = 0; return 0;
    case MW_FMT_SET_AVI_ISFT:
      if (set_text(static_cast<std::uintptr_t>(value), 4, "MW_FMT_SET_AVI_ISFT", md.software) < 0) return -1;
      md.software_on = 1;
      return 0;
    case MW_FMT_SET_AVI_ISFT_DISABLE: md.software_on = 0; return 0;
    case MW_FMT_SET_AVI_ICMT_ENABLE: {
      const auto* s = reinterpret_cast<const char*>(value);
      if (s == nullptr) return -1;
      const std::size_t n = strnlen(s, 249);
      if (n > 248) {
        printk("AVIMUX set MW_FMT_SET_AVI_ICMT_ENABLE: the string exceeds %d bytes", 248);
        return -1;
      }
      // The buffer is allocated on first use and reused by later texts until the disable command
      // returns it to the heap. Its 256 bytes hold the longest accepted text of 248 with zeros
      // behind it.
      if (md.comment == nullptr) {
        void* p = nullptr;
        if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, 256) < 0 || p == nullptr) {
          printk("AVIMUX set MW_FMT_SET_AVI_ICMT_ENABLE: mw_mpl_get() failed");
          return -1;
        }
        md.comment = static_cast<char*>(p);
      }
      std::memset(md.comment, 0, 256);
      std::memcpy(md.comment, s, n);
      return 0;
    }
    case MW_FMT_SET_AVI_ICMT_DISABLE:
      if (md.comment) mw_mpl_rel(MW_MPL_HEAP, md.comment);
      md.comment = nullptr;
      return 0;
    case MW_FMT_SET_AVI_THM_SIZE:
      // The reserve holds a chunk header and the picture's length word.
      if (v > 0 && v < 12) {
        printk("AVIMUX set MW_FMT_SET_AVI_THM_SIZE: %d bytes hold no thumbnail chunk", static_cast<int>(v));
        return -1;
      }
      // Rounded up to a multiple of four: 13 becomes 16, and 0 stays 0.
      md.thm_size = (v + 3) & ~3u;
      return 0;
    default: printk("AVIMUX set: No such parameter 0x%x", static_cast<unsigned>(id)); return -1;
  }
}

// No parameter can be read back: every path ends in -1.
int avimux_get(ctx_format_t* ctx, std::uint32_t, VP_INT) {
  if (instance_of(ctx) != nullptr && mod().inited) {
    MwMutexLock lock(mod().mutex);
  }
  return -1;
}

int open_fail(fmt_movie_t* m) {
  AMP_dmf_get_movie_file_mode(m->name);
  return -1;
}

// Slot 0 is drive A. An error from the query becomes 0, which open reports as a missing card.
std::uint32_t drive_free_kb(int slot) {
  int fk = mw_get_free_space('A' + slot);
  return fk > 0 ? static_cast<std::uint32_t>(fk) : 0;
}

// A loop recording on a card short of room deletes the oldest clips before
// the file is sized from the free space: the overwrite in process waits for
// five seconds in the file, which a file sized from a nearly full card
// never holds.
std::uint32_t make_loop_room(fmt_movie_t* m, int slot, std::uint32_t free_kb, std::uint32_t want) {
  if (free_kb >= want) return free_kb;
  // The figure passed in may come from the cache, so the drive is asked before any clip is given
  // up.
  free_kb = drive_free_kb(slot);
  while (free_kb < want) {
    fmt_overwrite_walk(free_kb, m, 3000, want, "fmt_avimux_overwrite_process");
    const std::uint32_t now = drive_free_kb(slot);
    // A pass that frees nothing ends the loop, which would otherwise never finish on a card with
    // no clip left to delete. The caller may therefore get less than it wanted.
    if (now <= free_kb) break;
    free_kb = now;
    AMP_free_space_cache_set(free_kb);
  }
  return free_kb;
}

// Rounds down to a multiple of 2048. Open adds 2048 before calling it, so each area is longer than
// its entries need and the next one still starts on a boundary.
constexpr std::uint64_t rdown(std::uint64_t x) { return x & ~std::uint64_t{2047}; }

// The reserved placement's header area: as long as the header, zeros.
int write_reserved_area(avimux_ctx_t* c, fmt_movie_t* m) {
  // Returns the length written, which open takes as the start of the movie data, or the negative
  // write error. The info size must be known beforehand, as it is part of both terms.
  const std::uint32_t len = fmt_avi_header_size(has_video(m), has_audio(m), misc_streams(m), c->info_size) +
                            fmt_avi_align_junk(has_video(m), has_audio(m), c->info_size);
  Out o(&m->p_sink);
  o.zeros(len);
  int r = o.flush();
  return r < 0 ? r : static_cast<int>(len);
}

int avimux_open(ctx_format_t* ctx) {
  Module& md = mod();
  if (ctx == nullptr || ctx->record == nullptr || !md.inited) return -1;
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  avimux_ctx_t* c = nullptr;
  {
    MwMutexLock lock(md.mutex);
    for (std::uint8_t i = 0; i < md.max_inst; ++i) {
      if (md.inst[i].used == 0) {
        c = &md.inst[i];
        std::memset(c, 0, sizeof *c);
        // Marked as used while the mutex is held, so two opens at once cannot claim the same slot.
        c->used = 1;
        c->slot = i;
        break;
      }
    }
    if (c == nullptr) {
      printk("VLTA avimux has too many instances");
      return -1;
    }
    c->front = md.header_at_close ? 1 : 0;
    c->priv_on = md.priv_data ? 1 : 0;
    c->riff_limit = md.riff_limit;
    if (md.title_on) std::memcpy(c->title_text, md.title, sizeof md.title < sizeof c->title_text ? sizeof md.title : sizeof c->title_text), c->title = md.title;
    if (md.software_on) std::memcpy(c->soft_text, md.software, sizeof md.software), c->software = md.software;
  }
  ctx->instance = c;
  const std::uint32_t t0 = now_ms();
  if (m->idx_mem == nullptr || m->idx_ops == nullptr || m->idx_handle == nullptr || m->rate == 0 || m->scale == 0) {
    printk("fmt_avimux_open(): movie record without index memory, index store or frame rate");
    return open_fail(m);
  }
  // The instance keeps bases, positions and ids for two extra streams, so a third would index past
  // them.
  if (m->misc_count > 2) {
    printk("fmt_avimux_open(): INDEX_BUFFER is not big enough!!!");
    return open_fail(m);
  }
  std::memset(m->idx_mem, 0, kMemBytes);
  fmt_mux_reset_counters(m);
  for (ext_track_t& t : m->misc) t.cur_time = 0;
  c->info_size = fmt_avi_info_size(c->title != nullptr, c->software != nullptr);
  m->thm_size = md.thm_size;
  // Frame time in 90 kHz ticks: rate 30000 with scale 1001 gives 3003. The next line keeps it as
  // fixed point with 24 fraction bits. An audio frame of 1024 samples at 48000 gives 1920.
  m->vdelta = m->scale * 1.0 * 90000.0 / m->rate;
  c->fdur824 = static_cast<std::uint64_t>(m->vdelta * 16777216.0);
  m->adelta = m->sample_rate == 0 ? 1.0 : m->frmsz_a * 90000.0 / m->sample_rate;

  // The divisors are kept at 1 or more: a minimum bit rate below 8 kbit/s
  // or a speed above the scale would divide by zero.
  std::uint32_t B = m->min_brate / 8192;
  if (B == 0) B = 1;
  const double spd = m->speed > 0 ? m->speed : 1.0;
  std::uint32_t fps_div = static_cast<std::uint32_t>(m->scale / spd);
  if (fps_div == 0) fps_div = 1;
  const std::uint32_t limit = m->limit & 0x7fffffffu;
  std::uint32_t free_kb = 0;
  const int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  if (slot >= 0) {
    std::uint32_t cached = 0;
    // The cached figure is taken only when it exceeds the reserve already in the movie record.
    // Closer to full, the drive is asked instead.
    if (AMP_free_space_cache_get(&cached) == 1 && cached > m->reserve)
      free_kb = cached;
    else
      free_kb = drive_free_kb(slot);
    if (m->loop_rec) {
      // Ten seconds at the lowest rate, or the size limit when that is smaller: with B = 1000 the
      // want is 10000 KB, but a limit of 4000 lowers it to 4000.
      const std::uint64_t least = 10ull * B;
      const std::uint64_t want = limit != 0 && limit < least ? limit : least;
      free_kb = make_loop_room(m, slot, free_kb, static_cast<std::uint32_t>(want));
    }
  }
  if (free_kb == 0) {
    printk("No card?");
    return open_fail(m);
  }
  std::uint64_t duration;
  if (limit == 0) {
    printk("fmt_avimux_open(): p_movie->limit==0. Calculate the duration by freespace.");
    duration = free_kb / B;
  } else {
    duration = (free_kb < limit ? free_kb : limit) / B;
  }
  // An eighth is added as margin, so 800 seconds are planned as 900.
  duration += duration / 8;

  const std::uint32_t F = m->mode > 1 ? 2 : 1;
  // Frames per second, rounded to nearest when the speed is 1: (30000 + 500) / 1001 gives 30.
  // Audio is rounded the same way, so 48000 / 1024 = 46.875 counts as 47.
  const std::uint32_t v = has_video(m) ? (m->rate + m->scale / 2) / fps_div : 0;
  const std::uint32_t spf = m->frmsz_a ? m->frmsz_a : 1;
  const std::uint32_t a = has_audio(m) ? (m->sample_rate + spf / 2) / spf : 0;
  const int others = misc_streams(m);
  std::uint32_t d[2] = {0, 0};
  for (int i = 0; i < others; ++i) {
    const std::uint32_t dur = m->misc[i].duration ? m->misc[i].duration : 90000;
    // Entries per second, rounded up: a duration of 60000 ticks gives 2.
    d[i] = (dur + 89999) / dur;
    c->misc_id[i] = misc_chunk_id((has_video(m) ? 1 : 0) + (has_audio(m) ? 1 : 0) + i, m->misc[i].type);
  }
  printk("Bitrate=%d Estimated duration: %d video rate = %d", static_cast<int>(m->max_brate),
         static_cast<int>(duration), static_cast<int>(v));
  const std::uint32_t gop = static_cast<std::uint32_t>(m->N) * m->idr_interval;
  const std::uint32_t k = m->idr_interval != 0 && gop != 0 && gop <= v ? v / gop + 1 : 1;
  // Index bytes per second of recording: 8 for each stream entry and 4 for each private one. With
  // a = 47, v = 30, k = 3, F = 1 and no extra stream, W is 77 * 8 + 33 * 4 = 748. For 900 seconds,
  // S is then 673200 + 10240 = 683440.
  const std::uint64_t W = std::uint64_t{a + v + d[0] + d[1]} * 8 + (c->priv_on ? std::uint64_t{v * F + k} * 4 : 0);
  const std::uint64_t fixed = 2048ull * static_cast<std::uint32_t>(others) + (c->priv_on ? 10240 : 6144);
  std::uint64_t S64 = duration * W + fixed;
  const std::uint32_t S = S64 > 0x7fffffffull ? 0x7fffffffu : static_cast<std::uint32_t>(S64);
  double mv = static_cast<double>(duration) * m->rate / (c->priv_on ? m->scale : fps_div);
  // Capped before the cast, since converting a double beyond the range of the integer is
  // undefined.
  m->max_vcfno = mv >= 4294967295.0 ? 0xfffffffeu : static_cast<std::uint32_t>(mv);
  if (m->max_vcfno == 0) {
    printk("AVIMUX: max_vcfno=%d", static_cast<int>(m->max_vcfno));
    return open_fail(m);
  }
  const int G = m->idx_ops->open(m->idx_handle, m->idx_name, static_cast<std::int32_t>(S));
  // The bound equals the fixed part above, so the subtraction that follows cannot wrap below zero.
  // A negative result from the store is caught here too.
  if (G <= static_cast<int>(2048 * (static_cast<std::uint32_t>(others) + (c->priv_on ? 5 : 3)))) {
    printk("AVIMUX: Index buffer too small: %d", G);
    m->idx_ops->close(m->idx_handle);
    return open_fail(m);
  }
  // The seconds that fit the size the store granted, which may be less than was asked. Fewer than
  // 5 are refused, which also keeps D - 5 further down from wrapping.
  const std::uint64_t D = W == 0 ? 0 : (static_cast<std::uint64_t>(G) - fixed) / W;
  if (D < 5) {
    printk("AVIMUX: Duration too small: %d", static_cast<int>(D));
    m->idx_ops->close(m->idx_handle);
    return open_fail(m);
  }
  c->v_base = 2048;
  // The areas follow one another: video from 2048, then audio, the two private ones if enabled,
  // and the extra streams. With D = 900 and v = 30, the video needs 216000 bytes and audio starts
  // at 219136.
  std::uint64_t next = rdown(D * v * 8 + 4096);
  c->a_base = static_cast<std::uint32_t>(next);
  next = rdown(next + D * a * 8 + 2048);
  if (c->priv_on) {
    c->k_base = static_cast<std::uint32_t>(next);
    next = rdown(next + D * k * 4 + 2048);
    c->p_base = static_cast<std::uint32_t>(next);
    next = rdown(next + D * v * F * 4 + 2048);
  }
  for (int i = 0; i < others; ++i) {
    c->m_base[i] = static_cast<std::uint32_t>(next);
    next = rdown(next + D * d[i] * 8 + 2048);
  }
  c->area_end = static_cast<std::uint32_t>(next);
  std::uint32_t isize = S;
  // When the layout ends below the requested size, the frame limit drops to five seconds less than
  // the areas hold. D = 900 at rate 30, scale 1 and speed 1 gives 895 * 30 = 26850 frames.
  if (c->area_end < S) {
    m->max_vcfno = static_cast<std::uint32_t>(static_cast<double>(D - 5) * m->rate / fps_div);
    if (m->max_vcfno == 0) {
      printk("AVIMUX: max_vcfno=%d", static_cast<int>(m->max_vcfno));
      m->idx_ops->close(m->idx_handle);
      return open_fail(m);
    }
    isize = c->area_end;
  }
  // Kilobytes to keep free: five seconds at the highest bit rate plus the index itself.
  m->reserve = (m->max_brate / 8192) * 5 + isize / 1024;
  if (m->split_time != 0) {
    // The split time in seconds becomes a frame count, and it can lower the limit but not raise
    // it.
    auto st = static_cast<std::uint32_t>(static_cast<double>(m->split_time) * m->rate / fps_div);
    if (st < m->max_vcfno) m->max_vcfno = st;
  }
  c->a_wpos = c->a_base, c->v_wpos = c->v_base, c->k_wpos = c->k_base, c->p_wpos = c->p_base;
  c->m_wpos[0] = c->m_base[0], c->m_wpos[1] = c->m_base[1];
  if (m->p_sink.ops->open(m->p_sink.handle, m->name, u"w") < 0) {
    char narrow[64];
    mw_wcs_to_str(m->name, narrow);
    printk("fmt_avimux_open(): p_sink->open(%s) fail.", narrow);
    m->idx_ops->close(m->idx_handle);
    return open_fail(m);
  }
  // The date and time texts are among the snapshot's fields, so they are stamped before it is
  // written.
  stamp_dates(c, m);
  if (!c->front) {
    const int r = write_reserved_area(c, m);
    if (r < 0) {
      printk("fmt_avimux_open(): Detect write error.");
      m->err = 1;
      return r;
    }
    c->movi_start = static_cast<std::uint32_t>(r);
  }
  // The store names the file before any of its frames reach the card: a
  // power cut before the first index block then finds it at the next start,
  // which removes it as too short to repair instead of leaving a file no
  // player reads. The snapshot counts no entry yet.
  if (write_snapshot(c, m) < 0 || m->idx_ops->seek(m->idx_handle) < 0) {
    printk("fmt_avimux_open(): cannot write the index snapshot");
    m->idx_ops->close(m->idx_handle);
    return open_fail(m);
  }
  const std::uint32_t t1 = now_ms();
  printk("AVI muxer[%d] takes %d ms to open the index file (size=%d duration=%d) %d %d storage_freespace= %d vdelta %f",
         static_cast<int>(m->enc_stream), static_cast<int>(t1 - t0), static_cast<int>(isize),
         static_cast<int>(duration), static_cast<int>(m->limit), static_cast<int>(m->max_vcfno),
         static_cast<int>(free_kb), m->vdelta);
  if (m->split_no == 1 && m->wbuf == nullptr) {
    std::uint32_t avail = mw_mpl_chk(MW_MPL_FW_HEAP);
    // Takes 256 KB if the heap has that plus 32 bytes, otherwise what is left after the 32,
    // rounded down to 2048: 100000 available gives 98304. A result of 0 fails the open.
    std::uint32_t size = avail >= 262176 ? 262144 : ((avail > 32 ? avail - 32 : 0) & ~2047u);
    if (size == 0 || mw_mpl_get(MW_MPL_FW_HEAP, &m->wbuf, &m->wbuf_raw, size) < 0) {
      m->wbuf = m->wbuf_raw = nullptr;
      m->wbuf_size = 0;
      return open_fail(m);
    }
    m->wbuf_size = size;
  }
  if (m->first_gop_short == 0 && m->gop_type == 0) {
    // Starts the time stamps M - 1 frames before zero: M = 3 with a delta of 3003 gives -6006,
    // halved to -3003 with field_pts.
    m->pts_origin = -static_cast<std::int64_t>(static_cast<double>(m->M - 1) * m->vdelta);
    if (m->field_pts) m->pts_origin >>= 1;
  }
  AMP_dmf_get_movie_file_mode(m->name);
  return 0;
}

int avimux_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    case MW_FMT_PROBE_EXTENSION: {
      static const char16_t* const kExts[] = {u"AVI", nullptr};
      return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), kExts) == 0 ? 0 : -1;
    }
    case MW_FMT_QUERY_TMP_FILE: return 0;
    case MW_FMT_QUERY_COR_FILE: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUXER;
    case MW_FMT_GET_MIN_SPACE: return 1024;
    default: printk("AVIMUX fmt_avimux_func() no such command 0x%x", static_cast<unsigned>(sub)); return -1;
  }
}

}  // namespace

int fmt_avimux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT n, VP_INT unused);
int fmt_avimux_close(ctx_format_t* ctx);

// The entries are matched by position, so their order must follow the members of mw_format_ops.
const mw_format_ops fmt_avimux = {avimux_init, avimux_set, avimux_get, avimux_open, fmt_avimux_close,
                                  fmt_avimux_process, avimux_func};

// The remainders keep each number within its printed width, so the date has 10 characters and the
// time 8. The month is counted from zero, hence the + 1. The copies into the movie record use the
// instance's sizes, so its fields must be at least as long.
void avi::stamp_dates(avimux_ctx_t* c, fmt_movie_t* m) {
  sys_tm tm{};
  sys_get_time(&tm);
  std::snprintf(c->date_text, sizeof c->date_text, "%.4u-%.2u-%.2u", static_cast<unsigned>(tm.year) % 10000u,
                static_cast<unsigned>(tm.mon + 1) % 100u, static_cast<unsigned>(tm.mday) % 100u);
  std::snprintf(c->time_text, sizeof c->time_text, "%.2u:%.2u:%.2u", static_cast<unsigned>(tm.hour) % 100u,
                static_cast<unsigned>(tm.min) % 100u, static_cast<unsigned>(tm.sec) % 100u);
  std::memcpy(m->date_str, c->date_text, sizeof c->date_text);
  std::memcpy(m->time_str, c->time_text, sizeof c->time_text);
}
