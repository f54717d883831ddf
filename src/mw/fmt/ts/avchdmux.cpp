// The AVCHD writer: a clip of an AVCHD tree (STREAM\NNNNN.MTS) as 192-byte
// source packets, each TS packet behind the 4-byte arrival time stamp of its
// slot; the entry points of its I pictures in a side file; whole units of 32
// packets; at close the clip-information file.
#include <algorithm>
#include <cstring>

#include "mw/fmt_conv.h"
#include "mw/fmt_h264.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "sys/rtc.h"
#include "../fmt_out.h"
#include "../fmt_snapshot.h"
#include "../fmt_src.h"
#include "ts_priv.h"

using namespace ts;

// Walks the ascending bounds and returns the position of the first one above the size, from 1 up
// to 7 for 1310720 bytes or more. For example, 200000 bytes is not below 131072 but is below
// 262144, so it gives 2. The code goes into the top four bits of a fine entry.
std::uint32_t ts::i_end_position_offset(std::uint32_t bytes) {
  static constexpr std::uint32_t kBelow[] = {131072, 262144, 393216, 589824, 917504, 1310720};
  std::uint32_t code = 1;
  for (const std::uint32_t b : kBelow) {
    if (bytes < b) return code;
    ++code;
  }
  return code;
}

namespace {

constexpr std::uint32_t kFirstParams[9] = {18000000, 0, 13000000, 16000000, 2000000, 2250000, 18640, 80000, 80000};
constexpr std::uint32_t kSnapFrames = 128;  // pictures between two side-file snapshots
// Words of the movie snapshot: the shared codec's, then this writer's own.
constexpr std::uint32_t kMovieCodecWords = 161, kMovieOwnWords = 46, kInstWords = 34;
// Both snapshots are built in one header buffer, so the movie's 207 words (828 bytes) must end
// before the instance's place, and the instance's 34 words before the header's end.
static_assert(4 * (kMovieCodecWords + kMovieOwnWords) <= kSideInstAt);
static_assert(kSideInstAt + 4 * kInstWords <= kSideHead);

// Packs the two lowest decimal digits, tens in the high half: 59 becomes 0x59. Higher digits are
// dropped, so the year is passed in two halves.
std::uint8_t bcd(int v) { return static_cast<std::uint8_t>((v / 10 % 10) << 4 | v % 10); }

// Stages the low 30 bits of the clock ahead of a packet, so the stamp wraps. A caller whose writer
// then yields no packet must take these four bytes back off stage_pos, or every later packet is
// shifted.
void put_ats(Temp* t) {
  fmtout::be32(t->stage + t->stage_pos, static_cast<std::uint32_t>(t->pcr & 0x3fffffffu));
  t->stage_pos += 4;
}

// Does nothing until the stage holds kStageBytes. A failed write sets err to 1, which sends a
// later close down its failure path.
int flush_if_full(fmt_movie_t* m, Temp* t) {
  if (t->stage_pos < kStageBytes) return 0;
  const int r = mput_write(m, t);
  if (r < 0) m->err = 1;
  return r;
}

// A missing stream counts as kEnded, so the minimum falls to the other one.
std::uint64_t earlier_send(const Temp* t) {
  std::uint64_t v = t->video ? t->video->next_send : kEnded, a = t->audio ? t->audio->next_send : kEnded;
  return std::min(v, a);
}

bool has_side(const fmt_movie_t* m) { return m->idx_ops != nullptr && m->idx_handle != nullptr; }

// The side file's header: the movie at 0 (its first word says a recording
// is under way, the clip's name at 0x24), the instance at 1536.
int write_snapshots(fmt_movie_t* m, Temp* t) {
  // Zero-filled first, so the gap between the two snapshots is written as zeros.
  std::uint8_t head[kSideHead] = {};
  fmtsnap::SnapWriter s{head};
  fmtsnap::movie_fields(s, m);
  side_movie_fields(s, m, t->first_vdts, t->packet_period_int);
  // A size mismatch is only logged; the header is still written.
  if (s.n != 4 * (kMovieCodecWords + kMovieOwnWords)) printk("avchdmux: movie snapshot of %u bytes", static_cast<unsigned>(s.n));
  // The values are positional and must keep the order of SideInst's fields. Continuity counters of
  // streams the clip lacks are stored as 0.
  SideInst x{t->pcr, t->ep_coarse, t->ep_fine, t->blk_coarse, t->blk_fine, t->last_coarse_pts, t->last_coarse_spn,
             t->ep_present, {t->last_i[0], t->last_i[1]}, t->coarse_off, t->fine_off, t->fine_at, t->capacity,
             t->side_size, t->first_size, t->have_intime, t->max_pts, {},
             {t->video ? t->video->cc : 0u, t->audio ? t->audio->cc : 0u, t->pat_pes ? t->pat_pes->cc : 0u,
              t->pmt_pes ? t->pmt_pes->cc : 0u, t->sit_pes ? t->sit_pes->cc : 0u}};
  std::memcpy(x.params, t->params, sizeof x.params);
  fmtsnap::SnapWriter i{head + kSideInstAt};
  side_inst_fields(i, &x);
  if (i.n != 4 * kInstWords) printk("avchdmux: instance snapshot of %u bytes", static_cast<unsigned>(i.n));
  return m->idx_ops->write(m->idx_handle, 0, kSideHead, head) < 0 ? -1 : 0;
}

// The entry points of the blocks not yet full, then both snapshots; the
// store makes them durable.
int save_side(fmt_movie_t* m, Temp* t) {
  if (!has_side(m)) return -1;
  // Failures are collected rather than returned at once, so the remaining writes are still tried
  // and as much as possible reaches the side file.
  int r = 0;
  // A block not yet full goes no further than its table's room in the
  // grant (the coarse table ends where the fine one starts).
  const std::uint32_t coarse_n = std::min(kEpCoarseBlock, t->fine_at - t->coarse_off);
  const std::uint32_t fine_n = std::min(kEpFineBlock, t->side_size - t->fine_off);
  // The offset moves only when avchd_add_entry_point fills a block, so a partly filled block is
  // written again to the same place at each save.
  if (t->blk_coarse != 0 && m->idx_ops->write(m->idx_handle, t->coarse_off, coarse_n, t->ep_blk) < 0) r = -1;
  if (t->blk_fine != 0 && m->idx_ops->write(m->idx_handle, t->fine_off, fine_n, t->ep_blk + kEpCoarseBlock) < 0)
    r = -1;
  if (write_snapshots(m, t) < 0) r = -1;
  if (m->idx_ops->seek(m->idx_handle) < 0) r = -1;
  // Restarts the picture count that process compares with kSnapFrames.
  t->snap_frames = m->vcfno;
  return r;
}

// Lets go of the side file but leaves it on the card for the repair.
void keep_side(fmt_movie_t* m) {
  if (has_side(m) && m->idx_ops->func != nullptr)
    m->idx_ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(m->idx_handle), 0);
}

void release(ctx_format_t* ctx, Temp* t) {
  ts_release_temp(t);
  ctx->instance = nullptr;
}

// The way out of open for failures after an instance is taken. side_open says whether the index
// store was opened and so has to be closed; r is passed through as open's result.
int open_fail(ctx_format_t* ctx, Temp* t, fmt_movie_t* m, bool side_open, int r) {
  if (side_open) m->idx_ops->close(m->idx_handle);
  release(ctx, t);
  return r;
}

// Marks the sound as ended in three places: adts for the end tests in process, astate because -1
// survives into later process calls, and next_send for the scheduling.
void end_audio(fmt_movie_t* m, Temp* t) {
  m->adts = MAX_TIMESTAMP;
  t->astate = -1;
  if (t->audio) t->audio->next_send = kEnded;
}

// Counts progress since the call began at v0 and a0. In mode 2 a picture counts as two, with
// toggle adding the odd half: three pictures and a toggle of 1 give 7. Without video, sound frames
// are counted.
std::uint32_t frames_done(const fmt_movie_t* m, const Temp* t, std::uint32_t v0, std::uint32_t a0) {
  if (!t->video) return m->acfno - a0;
  if (m->mode == 2) return t->video->toggle + 2 * (m->vcfno - v0);
  return m->vcfno - v0;
}

}  // namespace

void ts::avchd_add_entry_point(fmt_movie_t* m, Temp* t) {
  const Es& v = *t->video;
  if (t->ep_fine >= t->capacity) return;  // the side file holds no more
  // Time stamps are 33 bits wide. The coarse part takes bits 19 to 32 and the fine part bits 9 to
  // 19, so bit 19 is in both. A pts of 1000000 gives coarse 1 and fine 1953, which stands for 1953
  // * 512 = 999936.
  const std::uint64_t pts = v.pts & 0x1ffffffffull;
  const auto coarse_pts = static_cast<std::uint32_t>(pts >> 19) & 0x3fffu;
  const std::uint32_t spn = v.start_pkt;
  // Writes a full block and commits it. A failure is only flagged in err here; process looks at
  // that flag after the video packet and returns -1.
  auto block = [&](std::uint32_t at, std::uint32_t len, const std::uint8_t* p) {
    if (m->idx_ops->write(m->idx_handle, at, len, p) < 0 || m->idx_ops->seek(m->idx_handle) < 0) {
      printk("avchdmux: entry points lost on the side file");
      m->err = 1;
    }
  };
  // The first entry needs a coarse one whatever the last values hold. After that a new one is due
  // when the coarse time changes or the packet number crosses a multiple of 131072, as a fine
  // entry keeps just its low 17 bits.
  if (t->ep_coarse == 0 || coarse_pts != t->last_coarse_pts || (spn >> 17) != t->last_coarse_spn) {
    std::uint8_t* e = t->ep_blk + 8 * t->blk_coarse;
    // The upper 18 bits are the index of the fine entry about to be stored, so this must come
    // before ep_fine is counted up.
    fmtout::be32(e, t->ep_fine << 14 | coarse_pts);
    fmtout::be32(e + 4, spn);
    t->last_coarse_pts = coarse_pts;
    t->last_coarse_spn = spn >> 17;
    ++t->ep_coarse;
    if (++t->blk_coarse == kEpBlockEntries) {
      block(t->coarse_off, kEpCoarseBlock, t->ep_blk);
      t->coarse_off += kEpCoarseBlock;
      t->blk_coarse = 0;
    }
  }
  // Size from the picture's first packet through the current one, both included: 1000 source
  // packets are 192000 bytes, which gives code 2.
  const std::uint32_t end = i_end_position_offset((m->pktcnt - spn + 1) * kSource);
  // The 32 bits are 4 for the end code, 11 for the fine time and 17 for the packet number.
  fmtout::be32(t->ep_blk + kEpCoarseBlock + 4 * t->blk_fine,
               end << 28 | static_cast<std::uint32_t>((pts >> 9) & 0x7ff) << 17 | (spn & 0x1ffffu));
  ++t->ep_fine;
  if (++t->blk_fine == kEpBlockEntries) {
    block(t->fine_off, kEpFineBlock, t->ep_blk + kEpCoarseBlock);
    t->fine_off += kEpFineBlock;
    t->blk_fine = 0;
  }
  // Once there are more entries than idr_interval, the packets of the latest two are kept. With an
  // interval of 1 the first entry changes nothing and the second lands in last_i[1].
  if (t->ep_fine > m->idr_interval) {
    t->ep_present = 1;
    t->last_i[0] = t->last_i[1];
    t->last_i[1] = spn;
  }
}

// The module state is shared, so a second call leaves it alone and still reports success.
int fmt_avchdmux_init(void) {
  if (mod().inited) {
    printk("VLTA avchdmux was inited before, maybe ts already init");
    return 0;
  }
  return ts_module_init(kFirstParams, "VLTA Avchdmux can't create mutex", "FMT_Avchdmux: allocate context fail");
}

int fmt_avchdmux_get(ctx_format_t*, std::uint32_t cmd, VP_INT) {
  return cmd == MW_FMT_GET_TS_FIRST_DTS ? 0 : -1;
}

// Takes a free instance, checks the record, sizes and opens the side file, opens the clip, then
// sets up clocks, queues and the writer table and stages the first four table packets. The order
// matters: sizes and rates checked early are divisors later, and the side file must have its first
// snapshot before open succeeds. The module mutex is held throughout.
int fmt_avchdmux_open(ctx_format_t* ctx) {
  Module& md = mod();
  if (ctx == nullptr || ctx->record == nullptr || !md.inited) {
    printk("ctx_format_t is NULL");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  MwMutexLock lock(md.mutex);
  Temp* t = nullptr;
  // The slot is marked used before the record is checked, so every later failure has to leave
  // through open_fail to give it back.
  for (std::uint16_t i = 0; i < md.max_inst; ++i)
    if (!md.inst[i].used) {
      t = &md.inst[i];
      t->used = 1;
      t->id = i;
      break;
    }
  if (t == nullptr) {
    printk("VLTA avchdmux has too many instances");
    return -1;
  }
  ctx->instance = t;
  const bool has_video = m->vcodec != 0;
  const bool has_audio = m->audio_fmt != 0;
  // All three are divisors below: rate for the picture duration, scale for the frame rate, N for
  // the number of entry points.
  if (has_video && (m->rate == 0 || m->scale == 0 || m->N == 0)) {
    printk("avchdmux: movie without a frame rate or GOP length");
    return open_fail(ctx, t, m, false, -1);
  }
  if (has_audio && (m->sample_rate == 0 || m->channels == 0 ||
                    (m->audio_fmt != TS_AUDIO_AAC && m->audio_fmt != TS_AUDIO_AC3 && m->audio_fmt != TS_AUDIO_LPCM))) {
    printk("avchdmux: audio format 0x%x is not written", static_cast<unsigned>(m->audio_fmt));
    return open_fail(ctx, t, m, false, -1);
  }
  const std::uint32_t brate = m->max_brate;
  // Shifting by 13 divides by 8 * 1024 and turns bits a second into kilobytes a second: 24000000
  // gives 2929. A result of 0 would be divided by below.
  if ((brate >> 13) == 0) {
    printk("avchdmux: bit rate %d too low", static_cast<int>(brate));
    return open_fail(ctx, t, m, false, -1);
  }
  const int root_free = mw_get_root() >= 0 ? mw_get_root_free_space() : 0;
  if (root_free <= 0) {
    printk("No card?");
    return open_fail(ctx, t, m, false, -1);
  }
  if (!has_side(m)) {
    printk("avchdmux: no side file store");
    return open_fail(ctx, t, m, false, -1);
  }

  // The side file, sized for the clip's entry points: one an I picture.
  const std::uint64_t N = has_video ? m->N : 1;
  // Rounded to the nearest whole rate: 180000 / 6006 gives 30.
  const std::uint64_t fps = has_video ? (m->rate + m->scale / 2) / m->scale : 1;
  // The top bit is masked off. A remaining value of 0 means no limit, and a limit above the free
  // space is replaced by the free space.
  const std::uint32_t limit = m->limit & 0x7fffffffu;
  const auto free_kb = static_cast<std::uint32_t>(root_free);
  const std::uint32_t space = limit != 0 && limit <= free_kb ? limit : free_kb;
  std::uint64_t seconds = space / (brate >> 13);
  // An eighth is added to the estimated time: 8000000 kilobytes at 2929 a second are 2731 seconds,
  // raised to 3072. At 30 pictures a second and N of 15 that makes 6145 entry points.
  seconds += seconds / 8;
  const std::uint64_t G = fps * seconds / N + 1;
  // Twelve bytes an entry point: 4 fine and up to 8 coarse, as a coarse entry is never added
  // without a fine one. The cap keeps the size within the signed 32-bit request.
  const std::uint64_t want = std::min<std::uint64_t>(12 * G + kSideHead, 0x7fff0000u);
  const char16_t* side_name = m->tmp_name[0] != 0 ? m->tmp_name : m->name;
  const int granted = m->idx_ops->open(m->idx_handle, side_name, static_cast<std::int32_t>(want));
  // The store may grant another size than asked. Only a positive grant counts as opened and is
  // closed again on refusal.
  if (granted < 4096) {
    printk("avchdmux: side file of %d bytes is too small", granted);
    return open_fail(ctx, t, m, granted > 0, -1);
  }
  // Both tables inside what was granted: the fine one on a 512-byte
  // boundary past the coarse one.
  const auto size = static_cast<std::uint32_t>(granted);
  // A first estimate that ignores the alignment of the fine table; the loop below lowers it until
  // both tables fit the grant.
  std::uint32_t cap = (size - kSideHead) / 12;
  auto fine_at = [](std::uint32_t c) { return (kSideHead + 8 * c + 511) / 512 * 512; };
  while (cap > 0 && fine_at(cap) + 4 * cap > size) --cap;
  t->capacity = cap;
  t->side_size = size;
  t->coarse_off = kSideHead;
  // fine_at stays put as the end of the coarse table, while fine_off moves on with each full
  // block.
  t->fine_at = t->fine_off = fine_at(cap);
  // One entry point serves N pictures, so the side file bounds the clip's length. A split time can
  // only lower that: 600 seconds at 180000 / 6006 are 17982 pictures.
  std::uint64_t frames = std::uint64_t{cap} * N;
  if (has_video && m->split_time != 0) {
    const auto by_time = static_cast<std::uint64_t>(static_cast<std::int64_t>(m->split_time * 1.0 * m->rate / m->scale));
    if (by_time != 0 && by_time < frames) frames = by_time;
  }
  m->max_vcfno = frames > 0xfffffffeull ? 0xfffffffeu : static_cast<std::uint32_t>(frames);
  // Five seconds at the maximum rate, in kilobytes.
  m->reserve = (brate >> 13) * 5;

  const int r = m->p_sink.ops->open(m->p_sink.handle, m->name, u"w");
  if (r < 0) {
    printk("avchdmux : %s open fail", fmtsrc::NarrowName(m).text);
    return open_fail(ctx, t, m, true, r);
  }
  printk("avchdmux: %s opened", fmtsrc::NarrowName(m).text);
  sys_tm now{};
  sys_get_time(&now);
  // The year takes two bytes, so 2024 becomes 0x20 0x24, and the month is counted from 0 in
  // sys_tm.
  const std::uint8_t date[7] = {bcd(now.year / 100), bcd(now.year % 100), bcd(now.mon + 1), bcd(now.mday),
                                bcd(now.hour),       bcd(now.min),        bcd(now.sec)};
  std::memcpy(m->rec_bcd, date, sizeof date);

  t->m2ts = 1;
  t->stage_pos = 0;
  t->last_null = t->null_cnt = 0;
  t->frac = 0;
  t->vstate = t->astate = 0;
  t->depth = 8;
  t->last_frame = 0;
  t->ep_coarse = t->ep_fine = t->blk_coarse = t->blk_fine = 0;
  t->last_coarse_pts = t->last_coarse_spn = 1;
  t->ep_present = 0;
  t->have_intime = 0;
  t->max_pts = 0;
  t->first_size = 0;
  t->snap_frames = 0;
  m->pktcnt = 0;
  m->intime = m->outtime = 0;
  m->src_packets = 0;
  m->fsize = 0;
  fmt_mux_reset_counters(m);
  std::memset(t->par, 0, sizeof(Par));
  t->video = t->audio = nullptr;
  set_streams(t, m, has_video, has_audio);

  // Time stamps.
  m->vdelta = has_video ? m->scale * 1.0 * 90000 / m->rate : 0;
  // Sound frame duration in 90 kHz ticks, by integer division. At 48000 Hz AAC gives 1920 (1024
  // samples), AC-3 2880 (1536 samples) and LPCM 450. The lower bound of 1 keeps the LPCM divisor
  // from being 0 at very low sample rates.
  switch (m->audio_fmt) {
    case TS_AUDIO_AAC: m->adelta = static_cast<double>(92160000 / m->sample_rate); break;
    case TS_AUDIO_AC3: m->adelta = static_cast<double>(138240000 / m->sample_rate); break;
    case TS_AUDIO_LPCM: m->adelta = static_cast<double>(90000 / std::max(1u, m->sample_rate * 4 / 960)); break;
    default: m->adelta = has_audio ? static_cast<double>(51840000ull * m->channels / m->sample_rate) : 0; break;
  }
  ts_start_times(m, t, has_video, has_audio);
  m->iidrp_tmp_vpts = has_audio ? m->adts + m->vdts_ini : 0;
  const std::uint32_t mux = t->params[kMuxRate];
  m->mux_rate = mux;
  ts_set_packet_period(m, t, mux, has_video);
  const std::uint32_t P = t->packet_period_int;
  if (t->video) {
    Es& v = *t->video;
    v.eb_size = t->params[kVEb];
    // The buffer's drain for one packet slot, so it shrinks as the mux rate grows; 1504 is the
    // bits of a 188-byte packet. Pictures under 720 lines use a fixed rate instead: at a mux rate
    // of 18000000 that gives 1203.
    const double leak = m->height < 720 ? 1.2 * (18048000000.0 / mux) : t->params[kVLeak] * 1504.0 / mux;
    v.tb_leak = static_cast<std::uint32_t>(leak);
    // Times 300 turns 90 kHz ticks into the 27 MHz clock: 3003 becomes 900900.
    v.frame_dur = static_cast<std::uint64_t>(m->vdelta * 300);
    v.qtime[0] = m->vdts * 300;
  }
  if (t->audio) {
    Es& a = *t->audio;
    a.eb_size = t->params[kAEb];
    a.tb_leak = static_cast<std::uint32_t>(t->params[kALeak] * 1536.0 / mux);
    a.frame_dur = static_cast<std::uint64_t>(m->adelta * 300);
    a.qtime[0] = m->adts * 300;
  }
  // The first clip starts the clock at 0. A following clip goes on from the value the last
  // successful close left, so arrival times run on across the split.
  if (m->split_no <= 1) {
    t->pcr = 0;
    md.carry_avchd = 0;
  } else {
    t->pcr = md.carry_avchd;
  }
  // The second argument picks the stream: 0 is the sound and 1 the video.
  ts_calc_next_send_time(m, 0, t);
  ts_calc_next_send_time(m, 1, t);
  if (m->scale == 2) fmt_h264_set_sps_opts(1, 1, 55);

  // Tables and the writer table.
  std::memset(t->psi, 0, sizeof(Psi) * 4);
  std::memset(t->misc, 0, sizeof(Misc) * kGpsSlots);
  for (Writer& w : t->slots) w = nullptr;
  t->pat_pes = &t->psi[0], t->pmt_pes = &t->psi[1], t->pcr_pes = &t->psi[2], t->sit_pes = &t->psi[3];
  // In a following clip the tables fall due one packet period before the earlier stream's first
  // packet.
  const std::uint64_t first_due = m->split_no <= 1 ? 0 : earlier_send(t) - P;
  const std::uint8_t kinds[4] = {kPat, kPmt, kPcr, kSit};
  // In 27 MHz ticks: PAT and PMT every 100 ms less four packet periods, PCR every 90 ms, SIT every
  // second less 32 periods.
  const std::uint32_t intervals[4] = {static_cast<std::uint32_t>(2700000.0 - 4.0 * P),
                                      static_cast<std::uint32_t>(2700000.0 - 4.0 * P), 2430000u,
                                      static_cast<std::uint32_t>(27000000.0 - 32.0 * P)};
  for (int i = 0; i < 4; ++i) {
    Psi& p = t->psi[i];
    p.used = 1, p.kind = kinds[i], p.interval = intervals[i], p.next_pcr = first_due;
  }
  int next = 0;
  // Each stream and table remembers its slot number, and process compares the chosen slot with
  // these to tell sound and video apart. The numbers shift when a stream is missing: without sound
  // the PAT is slot 1.
  if (t->video) t->video->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_video_packet;
  if (t->audio) t->audio->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_audio_packet;
  t->pat_pes->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_pat;
  t->pmt_pes->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_pmt_avchd;
  t->sit_pes->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_sit;
  t->pcr_pes->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_pcr_packet;
  // The clip opens with these four packets, each in its own slot of the clock, before anything is
  // scheduled.
  for (Writer w : {ts_write_pat, ts_write_pmt_avchd, ts_write_sit, ts_write_pcr_packet}) {
    put_ats(t);
    w(m, ctx);
    t->pcr += P;
  }
  printk("G_vlta_fmt_ts.temp_buf_pos=%d", static_cast<int>(t->stage_pos));
  m->err = 0;
  if (save_side(m, t) < 0) {
    printk("avchdmux: side file cannot be written");
    return open_fail(ctx, t, m, true, -1);
  }
  printk("Bitrate=%d Estimated duration: %d video rate = %d", static_cast<int>(mux), static_cast<int>(seconds),
         static_cast<int>(fps));
  printk("Packet period: %d video = %d audio = %d", static_cast<int>(P),
         static_cast<int>(t->video ? t->video->tb_leak : 0), static_cast<int>(t->audio ? t->audio->tb_leak : 0));
  printk("VIDEO first packet time =%lld: Audio first packet time =%lld",
         static_cast<long long>(t->video ? t->video->next_send : 0),
         static_cast<long long>(t->audio ? t->audio->next_send : 0));
  printk("AVCHD muxer open %s private_size %d movie_size %d", fmtsrc::NarrowName(m).text, static_cast<int>(size),
         static_cast<int>(space));
  printk("AVCHD vdts %lld adts %lld", static_cast<long long>(m->vdts), static_cast<long long>(m->adts));
  return 0;
}

// Each round asks for the writer that is due, stages a stamp and its packet, and moves the clock.
// Returns the progress made, -2 when input is lacking and there is none, -3 at the clip's limit,
// -6 when both streams have ended and -1 or another negative value on a write error. The clock,
// queues and stage carry over between calls.
int fmt_avchdmux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT count, VP_INT) {
  if (mode != FMT_OP_FORWARD) {
    printk("Avchd MUX doesn't support other modes");
    return 0;
  }
  if (ctx == nullptr) {
    printk("ctx_format_t is NULL");
    return 0;
  }
  Temp* t = temp_of(ctx);
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  if (m != nullptr && m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) {
    printk("vdts and adts is MAX_TIMESTAMP");
    return -6;
  }
  if (t == nullptr || m == nullptr) {
    printk("format ctx is NULL");
    return 0;
  }
  MwMutexLock lock(mod().mutex);
  // An ended stream stays at -1 across calls; one still running starts each call at 0.
  t->vstate = t->video && t->vstate != -1 ? 0 : -1;
  t->astate = t->audio && t->astate != -1 ? 0 : -1;
  const auto n = static_cast<std::uint32_t>(count);
  t->depth = 2 * n + 1;
  const std::uint32_t v0 = m->vcfno, a0 = m->acfno;
  const std::uint32_t P = t->packet_period_int;
  auto waiting = [&]() {
    const std::uint32_t done = frames_done(m, t, v0, a0);
    // A count of 0xffff asks for -2 whenever input runs out, even after some progress.
    return n == 0xffff || done == 0 ? -2 : static_cast<int>(done);
  };
  for (;;) {
    const int w = ts_select_next_packet(t);
    const bool is_audio = t->audio && w == t->audio->writer;
    const bool is_video = t->video && w == t->video->writer;
    // Nothing is due in this slot: the clock moves on and no packet is staged.
    if (w < 0) {
      ts_advance_clock(m, t);
    } else if (is_audio) {
      Es& a = *t->audio;
      const bool pictures_end = t->last_frame || !t->video || m->vdts == MAX_TIMESTAMP;
      // The sound is cut only between two of its frames, once the pictures have ended and its time
      // has reached their end. Nothing is staged, so the round starts over without moving the
      // clock.
      if (t->video && pictures_end && a.start && m->adts != MAX_TIMESTAMP && m->adts >= m->iidrp_tmp_vpts) {
        // The pictures end: the sound ends with them.
        printk("audio end");
        printk("iidrp_tmp_vpts=%lld < adts = %d", static_cast<long long>(m->iidrp_tmp_vpts), static_cast<int>(m->adts));
        end_audio(m, t);
        continue;
      }
      put_ats(t);
      const int r = t->slots[w](m, ctx);
      // No input for the sound yet: the unused stamp is taken back so the next call can stage a
      // fresh one.
      if (r == -3) {
        t->stage_pos -= 4;
        return waiting();
      }
      if (r == -1) {
        t->stage_pos -= 4;
        printk("audio end");
        continue;
      }
      a.tb_fill = static_cast<std::int16_t>(a.tb_fill + kSource);
      ts_advance_clock(m, t);
      ts_calc_next_send_time(m, 0, t);
      if (const int e = flush_if_full(m, t); e < 0) return e;
    } else if (is_video) {
      put_ats(t);
      // Kept to see below whether this packet completed a picture.
      const std::uint32_t before = m->vcfno;
      const int r = t->slots[w](m, ctx);
      if (r == -3) {
        t->stage_pos -= 4;
        t->vstate = 0;
        return waiting();
      }
      if (r == -1) {
        t->stage_pos -= 4;
        printk("video end");
        continue;
      }
      // The clip may take no more pictures. Sound packets are written directly, past the
      // scheduler, until the frame is complete or the writer returns anything but 0; the caller
      // then gets -3.
      if (r == -4) {
        t->stage_pos -= 4;
        printk("AVCHD REACH LIMIT");
        // The sound's frame under way is finished in this clip.
        while (t->audio && !t->audio->start) {
          put_ats(t);
          if (t->slots[t->audio->writer](m, ctx) != 0) {
            t->stage_pos -= 4;
            break;
          }
          t->audio->tb_fill = static_cast<std::int16_t>(t->audio->tb_fill + kSource);
          ts_advance_clock(m, t);
          if (const int e = flush_if_full(m, t); e < 0) return e;
        }
        return -3;
      }
      Es& v = *t->video;
      // wr is the next place to be filled, so the newest entry is one before it; the mask wraps 0
      // round to the queue's last place.
      if (t->first_size == 0) t->first_size = v.qsize[(v.wr - 1) & (kQueue - 1)];
      if (!t->have_intime) {
        // The clip's presentation starts at its first picture, less the
        // reordering delay unless the recorder asked for the exact start.
        // A following clip starts where the last one's pictures ended: at
        // its IDR picture, the last one's out time.
        t->have_intime = 1;
        // With M of 3 and a picture duration of 3003 the start moves back 6006 ticks: a pts of
        // 96006 gives 90000, stored halved as 45000. A result below 0 is held at 0.
        const double back = m->split_no > 1 || m->exact_start ? 0.0 : (m->M > 0 ? m->M - 1 : 0) * m->vdelta;
        m->intime = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max(0.0, v.pts - back)) / 2);
        printk("first   p_movie->intime<<1 %d  video_pes->pts %d  p_movie->vdelta =%f",
               static_cast<int>(m->intime << 1), static_cast<int>(v.pts), m->vdelta);
      }
      // Pictures arrive in coding order, so a later one can have an earlier presentation time;
      // close builds the out time from the maximum.
      t->max_pts = std::max(t->max_pts, v.pts);
      // Where the pictures end so far, on the sound's clock.
      m->iidrp_tmp_vpts = v.start ? m->vdts : m->vdts + static_cast<std::uint64_t>(m->vdelta);
      v.tb_fill = static_cast<std::int16_t>(v.tb_fill + kSource);
      ts_advance_clock(m, t);
      ts_calc_next_send_time(m, 1, t);
      if (const int e = flush_if_full(m, t); e < 0) return e;
      // Catches errors flagged while the packet was written, such as an entry point block that
      // could not be stored.
      if (m->err == 1) return -1;
      // Saves only just after a picture was counted and at least 128 pictures after the last save,
      // which bounds how much the side file lags behind the clip.
      if (m->vcfno != before && m->vcfno - t->snap_frames >= kSnapFrames && save_side(m, t) < 0) {
        printk("avchdmux: side file cannot be written");
        m->err = 1;
        return -1;
      }
    } else {
      put_ats(t);
      t->slots[w](m, ctx);
      ts_advance_clock(m, t);
      if (const int e = flush_if_full(m, t); e < 0) return e;
    }
    const bool vend = !t->video || m->vdts == MAX_TIMESTAMP;
    const bool aend = !t->audio || m->adts == MAX_TIMESTAMP;
    const std::uint32_t done = frames_done(m, t, v0, a0);
    // A count of 0 never stops the loop here. Nor does any count once the sound has ended or is
    // absent; the call then runs until input is lacking, the limit or the end.
    if (n != 0 && done >= 2 * n && !aend) return static_cast<int>(done);
    if (vend && aend) {
      if (t->video) {
        // The end of the video sequence, in the last video packet.
        put_ats(t);
        std::uint8_t* o = t->stage + t->stage_pos;
        Es& v = *t->video;
        // A packet on PID 0x1011 with adaptation field and payload. The field's length 0xb2 is
        // 178: a flags byte and 177 bytes of stuffing. That fills 183 bytes and leaves 5 for the
        // start code and the end-of-sequence type 0x0a.
        o[0] = 0x47, o[1] = 0x10, o[2] = 0x11, o[3] = static_cast<std::uint8_t>(0x30 | (v.cc & 0x0f));
        o[4] = 0xb2, o[5] = 0x00;
        std::memset(o + 6, 0xff, 177);
        o[183] = 0, o[184] = 0, o[185] = 0, o[186] = 1, o[187] = 0x0a;
        v.cc = static_cast<std::uint8_t>((v.cc + 1) & 0x0f);
        t->stage_pos += kPacket;
        t->pcr += P;
        m->pktcnt += 1;
      }
      printk("No more video & audio, break loop");
      if (const int e = flush_if_full(m, t); e < 0) return e;
      // Both are set even when one stream never existed, so the next call returns -6 at its first
      // check.
      m->vdts = m->adts = MAX_TIMESTAMP;
      return -6;
    }
  }
}

// Pads the clip, writes out the stage, fixes size and times in the record, saves the side file and
// then writes the clip information from the finished values. The side file is closed only when all
// of this worked; otherwise it is kept. The instance is released either way.
int fmt_avchdmux_close(ctx_format_t* ctx) {
  Module& md = mod();
  if (ctx == nullptr || !md.inited) {
    printk("ctx_format_t is NULL");
    return -1;
  }
  Temp* t = temp_of(ctx);
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  if (t == nullptr || m == nullptr) {
    printk("ctx_format_t is NULL");
    return -1;
  }
  MwMutexLock lock(md.mutex);
  // Takes back the options open may have set for a scale of 2.
  fmt_h264_set_sps_opts(0, 0, 0);
  // A write error: what the side file can still take stays there for the
  // repair; the instance goes back.
  auto fail = [&](int r) {
    m->err = 1;
    save_side(m, t);
    keep_side(m);
    release(ctx, t);
    return r;
  };
  if (m->err == 1) return fail(-1);
  // Whole units of 32 source packets.
  const std::uint32_t P = t->packet_period_int;
  // Packets missing to the next multiple of 32: a count of 70 needs 26, and 64 needs none.
  std::uint32_t k = (32 - m->pktcnt % 32) % 32;
  while (k > 0) {
    // A due PAT and PMT replace two padding packets. At least three must be missing, so the pair
    // never overruns the unit.
    if (k >= 3 && t->pat_pes->next_pcr <= t->pcr) {
      put_ats(t);
      ts_write_pat(m, ctx);
      put_ats(t);  // the same arrival time: the clock moves once for both
      ts_write_pmt_avchd(m, ctx);
      t->pcr += P;
      k -= 2;
    } else {
      put_ats(t);
      std::uint8_t* o = t->stage + t->stage_pos;
      // A null packet: PID 0x1fff, payload only, with 184 bytes of the module's shared stuffing.
      o[0] = 0x47, o[1] = 0x1f, o[2] = 0xff, o[3] = 0x10;
      std::memcpy(o + 4, md.stuffing, 184);
      t->stage_pos += kPacket;
      t->pcr += P;
      m->pktcnt += 1;
      k -= 1;
    }
    if (t->stage_pos >= kStageBytes && mput_write(m, t) < 0) return fail(-1);
  }
  if (const int r = mput_write(m, t); r < 0) return fail(r);
  // Size and packet count come from the sink's position, so they must be read after the last
  // write.
  m->fsize = static_cast<std::uint32_t>(m->p_sink.ops->getpos(m->p_sink.handle));
  m->src_packets = m->fsize / kSource;
  printk("+++ pktcnt_amount %d pktcnt %d +++", static_cast<int>(m->src_packets), static_cast<int>(m->pktcnt));
  // The clip ends one picture duration after its latest presentation time. Both times are stored
  // halved, in 45 kHz units; a clip without pictures gets an out time equal to its in time.
  const std::uint64_t end = t->max_pts + static_cast<std::uint64_t>(m->vdelta);
  m->outtime = t->video && t->have_intime ? static_cast<std::uint32_t>(end / 2) : m->intime;
  // Saved before the clip information, so the side file is complete if that step fails.
  if (save_side(m, t) < 0) return fail(-1);
  avchd_clpi_write(t, m);
  if (m->err == 2) {
    // The clip stays with its side file; its clip information can be made
    // again from there.
    keep_side(m);
    release(ctx, t);
    return -1;
  }
  m->idx_ops->close(m->idx_handle);
  printk("(fmt_avchdmux_close)intime & outtime %d & %d", static_cast<int>(m->intime * 2),
         static_cast<int>(m->outtime * 2));
  // Only a successful close hands its clock on to the following clip.
  md.carry_avchd = t->pcr;
  printk("AVCHD muxer closed the M2TS file %s", fmtsrc::NarrowName(m).text);
  release(ctx, t);
  return 0;
}

// Settings are passed to the plain transport stream writer's handler, so both writers take the
// same commands.
int fmt_avchdmux_set(ctx_format_t* ctx, std::uint32_t cmd, VP_INT value) { return fmt_tsmux.set(ctx, cmd, value); }

// Answers questions about the format without an instance. The extension matches in either case and
// gives 1, or -1 for no match; unknown commands are logged and give -1.
int fmt_avchdmux_func(std::uint32_t cmd, VP_INT arg) {
  switch (cmd) {
    case MW_FMT_PROBE_EXTENSION: {
      const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
      if (ext == nullptr) return -1;
      return mw_wcsicmp(ext, u"M2TS") == 0 || mw_wcsicmp(ext, u"MTS") == 0 ? 1 : -1;
    }
    case MW_FMT_QUERY_TMP_FILE:
    case MW_FMT_QUERY_COR_FILE: return 0;
    case MW_FMT_GET_KIND: return FMT_KIND_MUXER;
    case MW_FMT_GET_MIN_SPACE: return 1024;
    case MW_FMT_QUERY_AV_OFFSET: return -1;
    default: printk("AVCHDMUX fmt_avchdmux_func() no such command 0x%x", static_cast<unsigned>(cmd)); return -1;
  }
}

// The entries are positional: init, set, get, open, close, process, func.
const mw_format_ops fmt_avchdmux{fmt_avchdmux_init, fmt_avchdmux_set, fmt_avchdmux_get, fmt_avchdmux_open,
                                 fmt_avchdmux_close, fmt_avchdmux_process, fmt_avchdmux_func};
