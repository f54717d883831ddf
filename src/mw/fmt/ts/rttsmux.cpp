// The real-time TS writer: a transport stream at the pace of the clock, a
// packet in every slot (null packets where nothing is due), the tables at
// fixed intervals; its process runs until the streams end or a stop request
// comes, so it runs in a task of its own.
#include <algorithm>
#include <cstring>

#include "mw/fmt_conv.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "sys/printk.h"
#include "../fmt_src.h"
#include "ts_priv.h"

using namespace ts;

namespace {

// These nine words must match Temp::params in size and order: fmt_rttsmux_init copies sizeof
// kRtDefaults, while release copies sizeof params.
constexpr std::uint32_t kRtDefaults[9] = {22000000, 3, 13000000, 20000000, 2000000, 3000000, 80000, 80000, 80000};

struct RtInst {
  // Has to stay the first member: ctx->instance holds a Temp pointer, and inst_of casts it
  // straight back to the RtInst around it.
  Temp t;
  // Due times on the same 27 MHz clock as t.pcr, compared with it before each slot.
  std::uint64_t next_group, next_sit;
  std::uint32_t table_interval, sit_interval;
  std::uint32_t video_packets, audio_packets, null_packets;
  // Set from another task while the process loop runs, hence volatile, so that each pass reads it
  // afresh.
  volatile std::uint8_t stop;
};

struct RtModule {
  std::uint8_t inited, max_inst;
  std::int16_t mutex;
  RtInst* inst;
};
RtModule g_rt{};

RtInst* inst_of(ctx_format_t* ctx) {
  if (ctx == nullptr || ctx->instance == nullptr) return nullptr;
  return reinterpret_cast<RtInst*>(static_cast<Temp*>(ctx->instance));
}

// Frees an instance and gives its buffers back to the pool (a writer
// that is rarely used keeps no memory while closed).
void release(RtInst* r) {
  Temp& t = r->t;
  // Any of the four may be null when take_buffers got only some of them.
  for (void* p : {static_cast<void*>(t.par), static_cast<void*>(t.psi), static_cast<void*>(t.misc),
                  static_cast<void*>(t.stage)})
    if (p != nullptr) mw_mpl_rel(MW_MPL_HEAP, p);
  // Also clears t.used, which makes the slot free for the next open, and drops a stop request
  // nobody consumed.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  // The memset wiped the rates too, so rates set on an open instance last only until it is
  // released.
  std::memcpy(r->t.params, kRtDefaults, sizeof r->t.params);
}

// On failure the buffers already taken stay in t; the caller has to run release to give them back.
bool take_buffers(Temp& t) {
  t.par = static_cast<Par*>(pool_get(sizeof(Par)));
  t.psi = static_cast<Psi*>(pool_get(sizeof(Psi) * 4));
  t.misc = static_cast<Misc*>(pool_get(sizeof(Misc) * kGpsSlots));
  t.stage = static_cast<std::uint8_t*>(pool_get(kStageBytes));
  return t.par != nullptr && t.psi != nullptr && t.misc != nullptr && t.stage != nullptr;
}

// A failed write is returned and also kept in m->err, which open clears.
int flush(fmt_movie_t* m, Temp* t) {
  const int r = mput_write(m, t);
  if (r < 0) m->err = 1;
  return r;
}

}  // namespace

void fmt_rttsmux_reset(void) { g_rt = RtModule{}; }

// Takes no lock, because fmt_rttsmux_process holds the mutex for its whole run and a locked stop
// would wait for the very loop it has to end. The loop sees the flag at the top of its next pass.
int fmt_rttsmux_stop(ctx_format_t* ctx) {
  RtInst* r = inst_of(ctx);
  if (r == nullptr) return -1;
  r->stop = 1;
  return 0;
}

int fmt_rttsmux_init(void) {
  if (g_rt.inited) {
    printk("VLTA Rttsmux was inited before");
    return -1;
  }
  T_CMTX cm{0, 0};
  const ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("VLTA Rttsmux can't create mutex");
    return -1;
  }
  g_rt.mutex = static_cast<std::int16_t>(mtx);
  g_rt.max_inst = 2;
  g_rt.inst = static_cast<RtInst*>(pool_get(sizeof(RtInst) * g_rt.max_inst));
  if (g_rt.inst == nullptr) {
    printk("Rttsmux: allocate context fail");
    return -1;
  }
  for (int i = 0; i < g_rt.max_inst; ++i) std::memcpy(g_rt.inst[i].t.params, kRtDefaults, sizeof kRtDefaults);
  // Set last, so after a failed init the set, get and open calls still refuse to work.
  g_rt.inited = 1;
  return 0;
}

int fmt_rttsmux_set(ctx_format_t* ctx, std::uint32_t cmd, VP_INT value) {
  if (!g_rt.inited || cmd != MW_FMT_SET_TS_RATES) return -1;
  const auto* w = reinterpret_cast<const std::uint32_t*>(value);
  if (!rates_ok(w)) return -1;
  MwMutexLock lock(g_rt.mutex);
  RtInst* r = inst_of(ctx);
  // Without an open instance the rates go to the shared defaults of the ts module instead.
  std::memcpy(r ? r->t.params : ts::mod().defaults, w, sizeof r->t.params);
  return 0;
}

int fmt_rttsmux_get(ctx_format_t* ctx, std::uint32_t cmd, VP_INT) {
  if (!g_rt.inited || cmd != MW_FMT_GET_TS_FIRST_DTS) return -1;
  MwMutexLock lock(g_rt.mutex);
  const RtInst* r = inst_of(ctx);
  // In 90 kHz ticks. A context with no instance is answered from slot 0.
  return static_cast<int>((r ? r : &g_rt.inst[0])->t.first_vdts);
}

int fmt_rttsmux_open(ctx_format_t* ctx) {
  if (ctx == nullptr || ctx->record == nullptr || !g_rt.inited) {
    printk("ctx_format_t is NULL");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  MwMutexLock lock(g_rt.mutex);
  RtInst* r = nullptr;
  for (int i = 0; i < g_rt.max_inst; ++i)
    if (!g_rt.inst[i].t.used) {
      // The slot is claimed here under the lock; every error from here on must leave through fail,
      // or the slot stays taken.
      r = &g_rt.inst[i];
      r->t.used = 1;
      r->t.id = static_cast<std::uint16_t>(i);
      break;
    }
  if (r == nullptr) {
    printk("VLTA Rttsmux has too many instances");
    return -1;
  }
  Temp* t = &r->t;
  ctx->instance = t;
  auto fail = [&](int code) {
    release(r);
    ctx->instance = nullptr;
    return code;
  };
  if (!take_buffers(*t)) {
    printk("Rttsmux: allocate context fail");
    return fail(-1);
  }
  // A zero codec or format means the stream is absent. Rate and sample rate are divisors below, so
  // a present stream must have them non-zero.
  const bool has_video = m->vcodec != 0, has_audio = m->audio_fmt != 0;
  if ((has_video && (m->rate == 0 || m->scale == 0)) ||
      (has_audio && (m->sample_rate == 0 || m->frmsz_a == 0 ||
                     (m->audio_fmt != TS_AUDIO_AAC && m->audio_fmt != TS_AUDIO_AC3 && m->audio_fmt != TS_AUDIO_LPCM)))) {
    printk("rttsmux: movie without a frame rate or with a sound it does not write");
    return fail(-1);
  }
  fmt_mux_reset_counters(m);
  m->pktcnt = 0;
  m->max_vcfno = 0xffffffffu;  // the stream runs until it is stopped
  t->stage_pos = 0;
  t->pcr = 0;
  t->vstate = t->astate = 0;
  t->depth = 8;
  set_streams(t, m, has_video, has_audio);
  const std::uint32_t mux = t->params[kMuxRate];
  // Must run before the next line, which reads the packet period it sets.
  ts_set_packet_period(m, t, mux, has_video);
  const std::uint32_t P = t->packet_period_int;
  // Frame durations in 90 kHz ticks: scale 1001 at rate 30000 gives 3003, and 1024 samples at
  // 48000 Hz give 1920.
  m->vdelta = has_video ? m->scale * 1.0 * 90000 / m->rate : 0;
  m->adelta = has_audio ? m->frmsz_a * 90000.0 / m->sample_rate : 0;
  const int d = m->mode > 1 ? 2 : 1;
  // The delay counts frames, halved when d is 2; the look-ahead is divided by 300 to go from 27
  // MHz to 90 kHz. With vdelta 3003, delay 3, d 1 and look-ahead 30000 this is 9009 + 100 = 9109.
  // Without video only the look-ahead remains.
  t->first_vdts = static_cast<std::uint32_t>(static_cast<int>(m->vdelta * t->params[kDelay] / d)) +
                  t->params[kLookAhead] / 300;
  m->vdts_ini = static_cast<std::uint32_t>(static_cast<int>((m->M > 0 ? m->M - 1 : 0) * m->vdelta));
  // MAX_TIMESTAMP marks a stream as ended, so an absent one counts as finished from the start.
  m->vdts = has_video ? t->first_vdts : MAX_TIMESTAMP;
  m->adts = has_audio ? t->first_vdts : MAX_TIMESTAMP;
  // Audio times count from the same first DTS as the pictures.
  const std::uint64_t first_off = m->av_dts_dis != 0
                                      ? static_cast<std::uint64_t>(static_cast<std::int64_t>(t->first_vdts) + m->av_dts_dis)
                                      : static_cast<std::uint64_t>(t->first_vdts + m->vdelta);
  // The subtraction wraps modulo 2^64: with av_dts_dis 0 and vdelta 3003 the result stands for
  // -3003 ticks.
  m->apts_start = std::uint64_t{t->first_vdts} - first_off;
  m->split_no = 1;
  for (Es* e : {t->video, t->audio}) {
    if (e == nullptr) continue;
    const bool v = e == t->video;
    e->eb_size = t->params[v ? kVEb : kAEb];
    // What leaks out during one packet slot, 1504 being the bits of a 188-byte packet. A leak rate
    // of 2000000 at a mux rate of 20000000 gives 150.4, stored as 150.
    e->tb_leak = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t->params[v ? kVLeak : kALeak] * 1504.0 / mux));
    // Times 300 turns 90 kHz into 27 MHz: 3003 becomes 900900.
    e->frame_dur = static_cast<std::uint64_t>((v ? m->vdelta : m->adelta) * 300);
    e->qtime[0] = (v ? m->vdts : m->adts) * 300;
  }
  // 100 ms at 27 MHz, and one second for the SIT below, each less two packet slots, since a due
  // time is noticed only between packets. A period of 2000 gives 2696000.
  r->table_interval = static_cast<std::uint32_t>(2700000.0 - 2.0 * P);
  r->sit_interval = static_cast<std::uint32_t>(27000000.0 - 2.0 * P);
  // The order must agree with kinds below, which labels the same four entries by index.
  t->pat_pes = &t->psi[0], t->pmt_pes = &t->psi[1], t->pcr_pes = &t->psi[2], t->sit_pes = &t->psi[3];
  const std::uint8_t kinds[4] = {kPat, kPmt, kPcr, kSit};
  for (int i = 0; i < 4; ++i) {
    t->psi[i].used = 1, t->psi[i].kind = kinds[i];
    t->psi[i].interval = kinds[i] == kSit ? r->sit_interval : r->table_interval;
  }
  int next = 0;
  // writer is the index into slots through which the process loop calls the stream's writer; with
  // audio alone, audio gets index 0.
  if (t->video) t->video->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_video_packet;
  if (t->audio) t->audio->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_audio_packet;
  // The last step that can fail, so fail never has to deal with an opened sink.
  const int rc = m->p_sink.ops->open(m->p_sink.handle, m->name, u"w");
  if (rc < 0) {
    printk("rttsmux : %s open fail", fmtsrc::NarrowName(m).text);
    return fail(rc);
  }
  m->reserve = (m->max_brate >> 13) * 5;
  printk("Bitrate=%d Estimated duration: %d video rate = %d", static_cast<int>(mux), 0,
         static_cast<int>(m->max_brate));
  printk("Packet period: %d video = %d audio = %d", static_cast<int>(P),
         static_cast<int>(t->video ? t->video->tb_leak : 0), static_cast<int>(t->audio ? t->audio->tb_leak : 0));
  printk("DTS delta: video = %d audio = %d", static_cast<int>(m->vdelta), static_cast<int>(m->adelta));
  ts_calc_next_send_time(m, 0, t);
  ts_calc_next_send_time(m, 1, t);
  // The first tables are only staged here, and each takes one slot of the clock, so pcr has
  // already moved when the process starts.
  for (Writer w : {ts_write_pat, ts_write_pmt, ts_write_sit}) {
    w(m, ctx);
    t->pcr += P;
  }
  // Zero is already due, so the first pass of the process sends a PCR, PAT and PMT group. The SIT
  // has just been written and waits a full interval.
  r->next_group = 0;
  r->next_sit = t->pcr + r->sit_interval;
  m->err = 0;
  printk("RTTS muxer open %s", fmtsrc::NarrowName(m).text);
  return 0;
}

int fmt_rttsmux_close(ctx_format_t* ctx) {
  RtInst* r = inst_of(ctx);
  if (r == nullptr || ctx->record == nullptr) {
    printk("ctx_format_t is NULL");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  // Waits for a running process to return, so a live stream needs fmt_rttsmux_stop first.
  MwMutexLock lock(g_rt.mutex);
  // Has to come before release, which gives the stage buffer back.
  int rc = flush(m, &r->t);
  const bool ended = m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP;
  if (ended && rc >= 0)
    printk("RTTS muxer closed the RTTS file %s", fmtsrc::NarrowName(m).text);
  else if (!ended)
    printk("!!!");
  release(r);
  ctx->instance = nullptr;
  // Closing before both streams have ended returns -1, although the instance is released all the
  // same.
  return rc < 0 ? rc : ended ? 0 : -1;
}

// Runs until something ends it: -6 means the streams ended or a stop came, -3 that a writer
// returned -4, and other negative values come from a failed flush.
int fmt_rttsmux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT, VP_INT) {
  if (mode != FMT_OP_FORWARD) {
    printk("rtts MUX doesn't support other modes");
    return 0;
  }
  RtInst* r = inst_of(ctx);
  if (r == nullptr || ctx->record == nullptr) {
    printk("format ctx is NULL");
    return 0;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  // Held for the whole run, so set, get, open and close wait meanwhile, even for the other
  // instance.
  MwMutexLock lock(g_rt.mutex);
  Temp* t = &r->t;
  if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) {
    printk("vdts and adts is MAX_TIMESTAMP");
    return -6;
  }
  t->vstate = t->video ? 0 : -1;
  // An astate of -1 survives into the next run, while vstate starts again at 0 whenever there is
  // video.
  t->astate = t->audio && t->astate != -1 ? 0 : -1;
  // The loop does not return for the caller to remove the pictures taken:
  // look past all of them.
  t->depth = 0xffff;
  const std::uint32_t t0 = now_ms();
  // Pacing is measured from this call, not from open, so time spent between the two is not caught
  // up.
  const std::uint64_t pcr0 = t->pcr;
  auto emit = [&](Writer w) {
    w(m, ctx);
    ts_advance_clock(m, t);
    return t->stage_pos < kStageBytes ? 0 : flush(m, t);
  };
  for (;;) {
    if (r->stop) {
      r->stop = 0;
      // With both times at the end mark, a further process call returns -6 at once and close
      // reports a complete stream.
      m->vdts = m->adts = MAX_TIMESTAMP;
      const int e = flush(m, t);
      return e < 0 ? e : -6;
    }
    // The slots go out no faster than the clock they stand for.
    const std::uint64_t ahead_ms = (t->pcr - pcr0) / 27000;
    const std::uint32_t spent = now_ms() - t0;
    // Up to 20 ms ahead is let pass, so the task does not sleep for every packet. At 100 ms ahead
    // with 60 spent it sleeps 30 ms and wakes about 10 ms early; the test also keeps the unsigned
    // difference from wrapping.
    if (ahead_ms > spent + 20) dly_tsk(static_cast<RELTIM>(ahead_ms - spent - 10));
    int e = 0;
    if (r->next_group <= t->pcr) {
      for (Writer w : {ts_write_pcr_packet, ts_write_pat, ts_write_pmt})
        if ((e = emit(w)) < 0) return e;
      // Steps from the old due time, not from pcr, so late groups do not add up to a drift; the
      // SIT below counts from when it was sent.
      r->next_group += r->table_interval;
      continue;
    }
    if (r->next_sit <= t->pcr) {
      if ((e = emit(ts_write_sit)) < 0) return e;
      r->next_sit = t->pcr + r->sit_interval;
      continue;
    }
    Es* a = t->audio;
    Es* v = t->video;
    const bool vend = !v || m->vdts == MAX_TIMESTAMP, aend = !a || m->adts == MAX_TIMESTAMP;
    if (vend && aend) {
      printk("No more video && audio, break loop");
      e = flush(m, t);
      return e < 0 ? e : -6;
    }
    Es* pick = nullptr;
    // The stream with the earlier send time goes first. On a tie audio is tried first, but video
    // can still take the slot if audio's queue is full.
    if (a && !aend && a->next_send <= t->pcr && (!v || a->next_send <= v->next_send) && !(a->start && a->queue_full()))
      pick = a;
    else if (v && !vend && v->next_send <= t->pcr && (!a || v->next_send <= a->next_send) &&
             !(v->start && v->queue_full()))
      pick = v;
    // With no stream ready, -3 leads to the null packet branch, as does a -3 from a writer.
    int w = pick ? t->slots[pick->writer](m, ctx) : -3;
    if (w == -4) {
      e = flush(m, t);
      return e < 0 ? e : -3;
    }
    if (w == 0) {
      pick->tb_fill = static_cast<std::int16_t>(pick->tb_fill + kPacket);
      ts_advance_clock(m, t);
      // The second argument chooses the stream: 1 is video, 0 is audio.
      ts_calc_next_send_time(m, pick == v ? 1 : 0, t);
      (pick == v ? r->video_packets : r->audio_packets) += 1;
      ts_release_sent(m, t);
    } else {
      if (w == -1) continue;  // that stream ended: choose again
      ts_write_null(t);
      m->pktcnt += 1;
      r->null_packets += 1;
      ts_advance_clock(m, t);
      // The clock moved without either stream sending, so both send times are worked out again.
      if (t->video) ts_calc_next_send_time(m, 1, t);
      if (t->audio) ts_calc_next_send_time(m, 0, t);
    }
    // Covers media and null packets; table packets are flushed inside emit.
    if (t->stage_pos >= kStageBytes && (e = flush(m, t)) < 0) return e;
  }
}

int fmt_rttsmux_func(std::uint32_t cmd, VP_INT arg) {
  switch (cmd) {
    case MW_FMT_PROBE_EXTENSION: {
      const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
      // A name without an extension is refused; otherwise the match ignores case and gives 1.
      if (ext == nullptr) return -1;
      return mw_wcsicmp(ext, u"M2TS") == 0 || mw_wcsicmp(ext, u"TS") == 0 ? 1 : -1;
    }
    case MW_FMT_QUERY_TMP_FILE: return 0;
    case MW_FMT_QUERY_COR_FILE: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUXER;
    case MW_FMT_GET_MIN_SPACE: return 0;
    default: printk("RTTSMUX fmt_rttsmux_func() no such command 0x%x", static_cast<unsigned>(cmd)); return -1;
  }
}

// Positional, so the order must follow mw_format_ops. fmt_rttsmux_stop and fmt_rttsmux_reset are
// not in the table and are called by name.
const mw_format_ops fmt_rttsmux{fmt_rttsmux_init, fmt_rttsmux_set, fmt_rttsmux_get, fmt_rttsmux_open,
                                fmt_rttsmux_close, fmt_rttsmux_process, fmt_rttsmux_func};
