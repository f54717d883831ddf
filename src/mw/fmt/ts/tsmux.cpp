// The TS writer: a movie recorded as an MPEG-2 transport stream of 188-byte
// packets (program 1: PAT, PMT, SIT, PCR, H.264, AAC/AC-3/LPCM, GPS).
#include <algorithm>
#include <cstring>

#include "mw/fmt_conv.h"
#include "mw/fmt_h264.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "sys/printk.h"
#include "../fmt_src.h"
#include "ts_priv.h"

namespace ts {
namespace {
// The one module state of the TS writer, reached from other files through mod(). It holds the
// mutex, the instances and the PCR carried from one file of a split movie to the next.
Module g_mod{};
}  // namespace
Module& mod() { return g_mod; }
}  // namespace ts

using namespace ts;

namespace {

constexpr std::uint32_t kGps = 0x67707320u;
// These nine words seed the module-wide defaults. kFirstParams below has the same layout but goes
// into the params of each instance, which is the copy fmt_tsmux_open reads.
constexpr std::uint32_t kDefaults[9] = {18000000, 3, 13000000, 16000000, 2000000, 2250000, 18640, 80000, 80000};
constexpr std::uint32_t kFirstParams[9] = {22000000, 3, 13000000, 20000000, 2000000, 3000000, 80000, 80000, 80000};

// Fails an open: the instance goes back, nothing stays taken.
int open_fail(ctx_format_t* ctx, Temp* t, int r) {
  // Hands r back unchanged, so that a failing check in fmt_tsmux_open can release the instance and
  // return its code in one statement.
  ts_release_temp(t);
  ctx->instance = nullptr;
  return r;
}

// A missing track counts as kEnded, the value fmt_tsmux_process also stores for a finished one, so
// the result is the time of the track that still has something to send.
std::uint64_t earlier_send(const Temp* t) {
  std::uint64_t v = t->video ? t->video->next_send : kEnded, a = t->audio ? t->audio->next_send : kEnded;
  return std::min(v, a);
}

// Writes the staged packets once stage_pos has reached kStageBytes. Anything less stays staged for
// a later call, for the end of the streams or for fmt_tsmux_close. A failed write marks the movie
// in err and returns the negative code.
int flush_if_full(fmt_movie_t* m, Temp* t) {
  if (t->stage_pos < kStageBytes) return 0;
  const int r = mput_write(m, t);
  if (r < 0) m->err = 1;
  return r;
}

}  // namespace

// Puts the module back into its state at program start, so the next init builds the mutex, the
// instances and the buffers anew.
void fmt_tsmux_reset(void) { g_mod = Module{}; }

// Builds the mutex, both instances with their work buffers, and the shared stuffing block. The
// caller supplies the first parameters and its own wording for two of the messages. Returns 0, or
// -1 as soon as one step fails.
int ts::ts_module_init(const std::uint32_t* first_params, const char* mutex_msg, const char* ctx_msg) {
  Module& md = mod();
  md.max_inst = 2;
  md.misc_pid = 0x1600;
  md.misc_tag = 0xa0;
  std::memcpy(md.defaults, kDefaults, sizeof md.defaults);
  T_CMTX cm{0, 0};
  const ER_ID mtx = acre_mtx(&cm);
  // acre_mtx returns a positive ID on success, so zero and the negative error codes both count as
  // failure.
  if (mtx <= 0) {
    printk("%s", mutex_msg);
    return -1;
  }
  md.mutex = static_cast<std::int16_t>(mtx);
  md.inst = static_cast<Temp*>(pool_get(sizeof(Temp) * md.max_inst));
  if (md.inst == nullptr) {
    printk("%s", ctx_msg);
    return -1;
  }
  for (std::uint16_t i = 0; i < md.max_inst; ++i) {
    Temp& t = md.inst[i];
    std::memcpy(t.params, first_params, sizeof t.params);
    t.par = static_cast<Par*>(pool_get(sizeof(Par)));
    // Four records per instance, one each for PAT, PMT, PCR and SIT; fmt_tsmux_open hands them out
    // in that order.
    t.psi = static_cast<Psi*>(pool_get(sizeof(Psi) * 4));
    t.misc = static_cast<Misc*>(pool_get(sizeof(Misc) * kGpsSlots));
    if (t.par == nullptr || t.psi == nullptr || t.misc == nullptr) {
      printk("mw_av_recorder_init: allocate context fail");
      return -1;
    }
    t.stage = static_cast<std::uint8_t*>(pool_get(kStageBytes));
    t.ep_blk = static_cast<std::uint8_t*>(pool_get(kEpCoarseBlock + kEpFineBlock));
    if (t.stage == nullptr || t.ep_blk == nullptr) {
      printk("FMT_AVCHD: allocate temp_buf fail");
      return -1;
    }
    t.last_coarse_pts = t.last_coarse_spn = 1;
  }
  // 184 bytes are the whole payload of a 188-byte packet after its 4-byte header.
  md.stuffing = static_cast<std::uint8_t*>(pool_get(184));
  if (md.stuffing == nullptr) {
    printk("FMT_AVCHD: allocate context fail");
    return -1;
  }
  std::memset(md.stuffing, 0xff, 184);
  // Set last, so a failed init leaves the module marked as not ready and set, get, open and close
  // refuse to work on it.
  md.inited = 1;
  return 0;
}

int fmt_tsmux_init(void) {
  // A module that is already up is left as it is: kFirstParams is not applied to its instances in
  // that case.
  if (mod().inited) {
    printk("VLTA tsmux was inited before, maybe avchd already init");
    return 0;
  }
  return ts_module_init(kFirstParams, "VLTA Tsmux can't create mutex", "Tsmux: allocate context fail");
}

// Without a context the command changes the module-wide settings, with one only that movie's
// instance. Depending on the command, value is either a number or the address of nine 32-bit
// words.
int fmt_tsmux_set(ctx_format_t* ctx, std::uint32_t cmd, VP_INT value) {
  Module& md = mod();
  if (!md.inited) return -1;
  MwMutexLock lock(md.mutex);
  const auto v = static_cast<std::uint32_t>(value);
  if (ctx == nullptr) {
    switch (cmd) {
      case MW_FMT_SET_TS_RATES: {
        const auto* w = reinterpret_cast<const std::uint32_t*>(value);
        // The set is checked as a whole before the copy, so a refused set leaves the old rates
        // untouched.
        if (!rates_ok(w)) return -1;
        std::memcpy(md.defaults, w, sizeof md.defaults);
        return 0;
      }
      case MW_FMT_SET_TS_GPS_TAG:
        // A tag outside 0x80 to 0xffff is reported on the console and the previous one stays in
        // force; the call still returns 0.
        if (v < 0x80 || v > 0xffff)
          printk("MW_FMT_TS_GPS_TAGID set out od spec");
        else
          md.misc_tag = static_cast<std::uint16_t>(v);
        return 0;
      case MW_FMT_SET_TS_GPS_PID:
        // A PID has 13 bits and 0x1fff belongs to null packets, so 0x1ffe is the largest value
        // taken.
        if (v >= 0x1fff)
          printk("MW_FMT_TS_GPS_TAGID set out od spec");
        else
          md.misc_pid = static_cast<std::uint16_t>(v);
        return 0;
      default: return -1;
    }
  }
  Temp* t = temp_of(ctx);
  if (t == nullptr) return -1;
  switch (cmd) {
    case MW_FMT_SET_TS_RATES: {
      const auto* w = reinterpret_cast<const std::uint32_t*>(value);
      if (!rates_ok(w)) return -1;
      std::memcpy(t->params, w, sizeof t->params);
      return 0;
    }
    case MW_FMT_SET_TS_NULL_PACKETS: t->nulls_on = static_cast<std::uint8_t>(v); return 0;
    default: return -1;
  }
}

int fmt_tsmux_get(ctx_format_t* ctx, std::uint32_t cmd, VP_INT) {
  Module& md = mod();
  if (!md.inited || cmd != MW_FMT_GET_TS_FIRST_DTS) return -1;
  MwMutexLock lock(md.mutex);
  const Temp* t = temp_of(ctx);
  // When the context yields no instance, the first one answers; after a successful init it always
  // exists.
  if (t == nullptr) t = &md.inst[0];
  return static_cast<int>(t->first_vdts);
}

// Claims an instance, checks the movie, works out the frame limit, sets clocks and send times,
// fills the writer table, then opens the file and stages the first tables. Once the instance is
// claimed, each failure must leave through open_fail, or the instance stays taken.
int fmt_tsmux_open(ctx_format_t* ctx) {
  Module& md = mod();
  if (ctx == nullptr || ctx->record == nullptr || !md.inited) {
    printk("ctx_format_t is NULL");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  // Held from before the search, so two opens cannot claim the same free instance.
  MwMutexLock lock(md.mutex);
  const std::uint32_t t0 = now_ms();
  Temp* t = nullptr;
  for (std::uint16_t i = 0; i < md.max_inst; ++i)
    if (!md.inst[i].used) {
      t = &md.inst[i];
      t->used = 1;
      t->id = i;
      break;
    }
  if (t == nullptr) {
    printk("VLTA Tsmux has too many instances");
    return -1;
  }
  ctx->instance = t;
  const bool has_video = m->vcodec != 0;
  const bool has_audio = m->audio_fmt != 0;
  // These three values are divisors further down: rate and scale in the frame times, N in rounding
  // to whole GOPs.
  if (has_video && (m->rate == 0 || m->scale == 0 || m->N == 0)) {
    printk("tsmux: movie without a frame rate or GOP length");
    return open_fail(ctx, t, -1);
  }
  if (has_audio && (m->sample_rate == 0 || m->frmsz_a == 0 ||
                    (m->audio_fmt != TS_AUDIO_AAC && m->audio_fmt != TS_AUDIO_AC3 && m->audio_fmt != TS_AUDIO_LPCM))) {
    printk("tsmux: audio format 0x%x is not written", static_cast<unsigned>(m->audio_fmt));
    return open_fail(ctx, t, -1);
  }
  for (int i = 0; i < m->misc_count && i < 2; ++i)
    if (m->misc[i].type == kGps && m->misc[i].duration == 0) {
      printk("tsmux: GPS track %d without a sample duration", i);
      return open_fail(ctx, t, -1);
    }
  // The file's frame limit from the room it may take.
  const std::uint32_t brate = m->max_brate;
  // Shifting by 13 turns bits per second into units of 1024 bytes per second: 18000000 gives 2197.
  // A result of 0 would be a division by zero below.
  if ((brate >> 13) == 0) {
    printk("tsmux: bit rate %d too low", static_cast<int>(brate));
    return open_fail(ctx, t, -1);
  }
  const int root_free = mw_get_root() >= 0 ? mw_get_root_free_space() : 0;
  const std::uint32_t free_kb = root_free > 0 ? static_cast<std::uint32_t>(root_free) : 0;
  if (free_kb == 0) {
    printk("No card?");
    return open_fail(ctx, t, -1);
  }
  // The top bit is not part of the limit. A limit of 0, or one above the free space, leaves the
  // free space as the bound.
  const std::uint32_t limit = m->limit & 0x7fffffffu;
  const std::uint32_t space = limit != 0 && limit <= free_kb ? limit : free_kb;
  // With 1000000 KB of room at 18000000 bit/s this is 1000000 / 2197 = 455 seconds; the extra
  // eighth makes it 511.
  std::uint64_t seconds = space / (brate >> 13);
  seconds += seconds / 8;
  const std::uint64_t N = has_video ? m->N : 1;
  // Rounds to the nearest whole rate: 30000 / 1001 becomes (30000 + 500) / 1001 = 30. Without
  // video both factors are 1, so the limit counts seconds.
  const std::uint64_t fps = has_video ? (m->rate + m->scale / 2) / m->scale : 1;
  // Two seconds are held back and the rest is cut to whole GOPs: 511 seconds at 30 frames and N =
  // 15 give 30 * 509 = 15270 frames, or 1018 GOPs. The test for more than 2 keeps the unsigned
  // subtraction from wrapping.
  std::uint64_t frames = seconds > 2 ? (fps * (seconds - 2)) / N * N : 0;
  if (frames == 0) frames = N;  // too little room still makes one GOP
  if (has_video && m->split_time != 0) {
    // The split time is turned into frames at the exact rate, then cut to whole GOPs: 60 seconds
    // at 30000 / 1001 are 1798 frames, which become 1785 for N = 15.
    auto by_time =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(m->split_time * 1.0 * m->rate / m->scale)) / N * N;
    if (by_time == 0) by_time = N;  // a limit under one GOP splits at every GOP, the nearest it can
    if (by_time < frames) frames = by_time;
  }
  m->max_vcfno = frames > 0xfffffffeull ? 0xfffffffeu : static_cast<std::uint32_t>(frames);
  const std::uint64_t G = frames / N;
  // Five seconds of stream plus 12 bytes per GOP and 2 KB more, in KB: at 2197 KB/s and 1018 GOPs
  // this is 10985 + 13 = 10998.
  m->reserve = static_cast<std::uint32_t>((brate >> 13) * 5 + (12 * G + 2048) / 1024);

  t->stage_pos = 0;
  t->last_null = 0;
  t->null_cnt = 0;
  t->frac = 0;
  t->vstate = t->astate = 0;
  t->depth = 8;
  t->last_frame = 0;
  m->pktcnt = 0;
  fmt_mux_reset_counters(m);
  std::memset(t->par, 0, sizeof(Par));
  t->video = t->audio = nullptr;
  set_streams(t, m, has_video, has_audio);

  // Time stamps.
  m->vdelta = has_video ? m->scale * 1.0 * 90000 / m->rate : 0;
  m->adelta = has_audio ? m->frmsz_a * 90000.0 / m->sample_rate : 0;
  ts_start_times(m, t, has_video, has_audio);
  const std::uint32_t mux = t->params[kMuxRate];
  ts_set_packet_period(m, t, mux, has_video);
  const std::uint32_t P = t->packet_period_int;
  if (t->video) {
    Es& v = *t->video;
    v.eb_size = t->params[kVEb];
    // A packet has 1504 bits, so 1504 / mux is the time one packet takes at the mux rate, and the
    // product is what leaks out during that time.
    v.tb_leak = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t->params[kVLeak] * 1504.0 / mux));
    // The factor 300 leads from 90 kHz to the 27 MHz of the PCR: 3003 ticks become 900900.
    v.frame_dur = static_cast<std::uint64_t>(m->vdelta * 300);
    v.qtime[0] = m->vdts * 300;
  }
  if (t->audio) {
    Es& a = *t->audio;
    a.eb_size = t->params[kAEb];
    a.tb_leak = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t->params[kALeak] * 1504.0 / mux));
    a.frame_dur = static_cast<std::uint64_t>(m->adelta * 300);
    a.qtime[0] = m->adts * 300;
  }
  // The first file of a movie starts its clock at 0. A later one goes on from the PCR that
  // fmt_tsmux_close kept, so time runs on across the split.
  if (m->split_no <= 1) {
    t->pcr = 0;
    md.carry_ts = 0;
  } else {
    t->pcr = md.carry_ts;
  }
  // The second argument picks the stream, 0 for audio and 1 for video. Both calls must come before
  // earlier_send is used below, which reads the next_send of each stream.
  ts_calc_next_send_time(m, 0, t);
  ts_calc_next_send_time(m, 1, t);
  if (m->scale == 2) fmt_h264_set_sps_opts(1, 1, 55);

  // Tables, GPS slots and the writer table.
  std::memset(t->psi, 0, sizeof(Psi) * 4);
  std::memset(t->misc, 0, sizeof(Misc) * kGpsSlots);
  for (Writer& w : t->slots) w = nullptr;
  t->pat_pes = &t->psi[0], t->pmt_pes = &t->psi[1], t->pcr_pes = &t->psi[2], t->sit_pes = &t->psi[3];
  // In a first file the tables are due at once; in a later one they fall due one packet period
  // before the earliest stream packet.
  const std::uint64_t first_due = m->split_no <= 1 ? 0 : earlier_send(t) - P;
  // 2700000 ticks of 27 MHz are 100 ms. Taking off two packet periods leaves room for a table that
  // has to wait for packets ahead of it. The SIT gets the same margin on one second.
  const auto short_interval = static_cast<std::uint32_t>(2700000.0 - 2.0 * P);
  // Must stay in the order in which the four pointers above were set to psi[0] to psi[3], because
  // the loop pairs them by index.
  const std::uint8_t kinds[4] = {kPat, kPmt, kPcr, kSit};
  for (int i = 0; i < 4; ++i) {
    Psi& p = t->psi[i];
    p.used = 1, p.kind = kinds[i];
    p.interval = kinds[i] == kSit ? static_cast<std::uint32_t>(27000000.0 - 2.0 * P) : short_interval;
    p.next_pcr = first_due;
  }
  if (m->misc_count > kGpsSlots) printk("out of supporting amount for misc");
  int nslots = 0;
  for (int i = 0; i < m->misc_count && i < 2; ++i) {
    const ext_track_t& tr = m->misc[i];
    if (tr.type != kGps) {
      printk("nuknown misc format ID");
      continue;
    }
    // Slots are filled without gaps even if the first track is skipped, so s.track keeps the
    // movie's own index; fmt_tsmux_close needs it to store the offset with the right track.
    Misc& s = t->misc[nslots++];
    // start_time is a signed offset in 27 MHz ticks. It counts in later files and in split mode 3;
    // otherwise the track starts with the streams.
    const std::int64_t off = m->split_no <= 1 && m->split_mode != 3 ? 0 : tr.start_time;
    s.used = 1, s.kind = kMisc, s.track = static_cast<std::uint8_t>(i);
    s.sample_dur = tr.duration * 300;
    s.dur90 = tr.duration;
    s.next_pcr = static_cast<std::uint64_t>(static_cast<std::int64_t>(earlier_send(t) + P) + off);
    // The offset is divided by 300 because pts runs at 90 kHz, while next_pcr above takes it
    // undivided.
    s.pts = (has_video ? m->vdts : m->adts) + (m->split_mode == 3 ? static_cast<std::uint64_t>(off / 300) : 0);
    s.obj = static_cast<std::uint16_t>(tr.obj_id);
    s.base = tr.bits_base, s.limit = tr.bits_limit;
    s.start = 1;
    s.count0 = s.count1 = tr.frames;
  }
  // Each record remembers the index of its own entry in slots. fmt_tsmux_process calls through
  // that index and compares it to recognise audio and video packets, so index and entry must be
  // assigned together.
  int next = 0;
  if (t->video) t->video->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_video_packet;
  if (t->audio) t->audio->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_audio_packet;
  t->pat_pes->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_pat;
  t->pmt_pes->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_pmt;
  t->sit_pes->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_sit;
  t->pcr_pes->writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_pcr_packet;
  for (int i = 0; i < nslots; ++i)
    t->misc[i].writer = static_cast<std::uint8_t>(next), t->slots[next++] = ts_write_misc_packet;

  // The file.
  const int r = m->p_sink.ops->open(m->p_sink.handle, m->name, u"w");
  if (r < 0) {
    printk("tsmux : %s open fail", fmtsrc::NarrowName(m).text);
    return open_fail(ctx, t, r);
  }
  // PAT, PMT and SIT lead the file. Each takes one packet's time, hence the clock step after each
  // writer.
  for (Writer w : {ts_write_pat, ts_write_pmt, ts_write_sit}) {
    w(m, ctx);
    t->pcr += P;
  }
  m->err = 0;
  printk("Bitrate=%d Estimated duration: %d video rate = %d brate=%d", static_cast<int>(mux),
         static_cast<int>(seconds), static_cast<int>(fps), static_cast<int>(brate));
  printk("Packet period: %d video = %d audio = %d  ", static_cast<int>(P),
         static_cast<int>(t->video ? t->video->tb_leak : 0), static_cast<int>(t->audio ? t->audio->tb_leak : 0));
  printk("Start DTS: video = %lld audio = %lld p_temp->packet_period_int=%d", static_cast<long long>(m->vdts),
         static_cast<long long>(m->adts), static_cast<int>(P));
  printk("TS muxer open %s  p_movie->vdts_ini %d", fmtsrc::NarrowName(m).text, static_cast<int>(m->vdts_ini));
  printk(" fmt_tsmux_open %d", static_cast<int>(now_ms() - t0));
  return 0;
}

// Writes out what is still staged, keeps the PCR and the GPS offsets for the next file of a split
// movie and releases the instance. Past the lock, the instance is released on each way out.
int fmt_tsmux_close(ctx_format_t* ctx) {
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
  const std::uint32_t t0 = now_ms();
  fmt_h264_set_sps_opts(0, 0, 0);
  if (t->stage_pos != 0) {
    const int r = mput_write(m, t);
    if (r < 0) {
      m->err = 1;
      ts_release_temp(t);
      ctx->instance = nullptr;
      printk("error fmt_tsmux_close %d", r);
      return r;
    }
  }
  // Both streams must have been brought to their end first. Otherwise the close fails with -1 and
  // neither the carried PCR nor the GPS offsets are updated.
  if (m->vdts != MAX_TIMESTAMP || m->adts != MAX_TIMESTAMP) {
    printk("!!!");
    ts_release_temp(t);
    ctx->instance = nullptr;
    return -1;
  }
  md.carry_ts = t->pcr;
  for (int i = 0; i < kGpsSlots; ++i) {
    const Misc& s = t->misc[i];
    if (!s.used) continue;
    std::int64_t off = 0;
    // The unsigned difference is read as signed, so a GPS sample that is already overdue gives a
    // negative offset; fmt_tsmux_open adds it in signed arithmetic too.
    if (m->split_no <= 1 && m->split_mode == 3)
      off = static_cast<std::int64_t>(s.next_pcr - t->pcr);
    else if (m->split_no > 1 && m->split_mode == 2)
      off = static_cast<std::int64_t>(s.next_pcr);
    m->misc[s.track].start_time = off;
    printk("%d next pcr %lld %d %d pcr=%lld", i, static_cast<long long>(s.next_pcr), static_cast<int>(s.track),
           static_cast<int>(m->split_mode), static_cast<long long>(t->pcr));
  }
  ts_release_temp(t);
  ctx->instance = nullptr;
  printk(" fmt_tsmux_close %d", static_cast<int>(now_ms() - t0));
  return 0;
}

// Each pass of the loop picks a writer for the current packet time, stages its packet and moves
// the clock. Returns the frames done, -6 when the streams are over, -3 at the file limit, -2 when
// a writer returned -3, or a negative write error. A missing context or wrong mode gives 0.
int fmt_tsmux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT count, VP_INT) {
  if (ctx == nullptr) {
    printk("ctx_format_t is NULL");
    return 0;
  }
  Temp* t = temp_of(ctx);
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  if (t == nullptr || m == nullptr) {
    printk("format ctx is NULL");
    return 0;
  }
  if (mode != FMT_OP_FORWARD) {
    printk("Ts MUX doesn't support other modes");
    return 0;
  }
  MwMutexLock lock(mod().mutex);
  if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP) {
    printk("vdts and adts is MAX_TIMESTAMP");
    return -6;
  }
  if (t->vstate == -1 && t->astate == -1) {
    // Streams a pause ended go on: their times move past the pause.
    printk("%lld  pause/resume", static_cast<long long>(t->pcr));
    t->vstate = t->astate = 0;
    if (t->video && m->vdts != MAX_TIMESTAMP) {
      // Must come before the audio branch, which in a later file builds its own shift from this
      // already moved vdts.
      m->vdts += m->split_no <= 1 ? t->first_vdts : static_cast<std::uint64_t>(m->vdts_off);
      ts_calc_next_send_time(m, 1, t);
    }
    if (t->audio && m->adts != MAX_TIMESTAMP) {
      if (m->split_no <= 1) {
        // With a known audio to video distance, audio moves by first_vdts plus that distance; a
        // distance of 0 is replaced by one video frame, vdelta.
        m->adts = m->av_dts_dis != 0
                      ? m->adts + static_cast<std::uint64_t>(static_cast<std::int64_t>(t->first_vdts) + m->av_dts_dis)
                      : static_cast<std::uint64_t>(static_cast<double>(m->adts) + t->first_vdts + m->vdelta);
      } else {
        const auto by = static_cast<std::uint64_t>(static_cast<std::int64_t>(m->vdts) + m->av_dts_dis);
        m->apts_start += by;
        m->adts += by;
      }
      ts_calc_next_send_time(m, 0, t);
    }
  }
  t->vstate = t->video ? 0 : -1;
  t->astate = t->audio && t->astate != -1 ? 0 : -1;
  const auto n = static_cast<std::uint32_t>(count);
  // One more than the 2 * n at which this call returns: 31 for a count of 15.
  t->depth = 2 * n + 1;
  const std::uint32_t v0 = m->vcfno, a0 = m->acfno;
  // In mode 2 each step of vcfno counts twice towards the requested amount.
  const std::uint32_t per = m->mode == 2 ? 2 : 1;
  for (;;) {
    const int w = ts_select_next_packet(t);
    if (w < 0) {
      // Taken back here and added again below, so a run of idle packet times raises null_cnt by
      // one in this loop, not by one per packet.
      if (t->last_null) t->null_cnt = static_cast<std::uint8_t>(t->null_cnt - 1);
      if (t->nulls_on) {
        ts_write_null(t);
        if (const int r = flush_if_full(m, t); r < 0) return r;
      }
      // The clock moves even when no null packet is written, as the packet time passes either way.
      ts_advance_clock(m, t);
      t->null_cnt = static_cast<std::uint8_t>(t->null_cnt + 1);
      t->last_null = 1;
    } else {
      t->last_null = 0;
      // Two GPS tracks share one writer function, so the pointer alone does not tell them apart;
      // the slot number is left here before the call.
      t->serving = static_cast<std::uint32_t>(w);
      const int r = t->slots[w](m, ctx);
      if (r == -3) return -2;
      if (r == -4) {
        printk("TS REACH LIMIT");
        return -3;
      }
      // The writer made no packet. The clock stands still and another choice is made for the same
      // packet time.
      if (r == -1) continue;
      if (t->audio && w == t->audio->writer) {
        // The packet is added to the buffer fill before the clock moves, and the next send time is
        // worked out last, from the updated state.
        t->audio->tb_fill = static_cast<std::int16_t>(t->audio->tb_fill + kPacket);
        ts_advance_clock(m, t);
        ts_calc_next_send_time(m, 0, t);
      } else if (t->video && w == t->video->writer) {
        t->video->tb_fill = static_cast<std::int16_t>(t->video->tb_fill + kPacket);
        ts_advance_clock(m, t);
        ts_calc_next_send_time(m, 1, t);
      } else {
        ts_advance_clock(m, t);
      }
      if (const int e = flush_if_full(m, t); e < 0) return e;
    }
    // Progress is measured in video frames if there is video, otherwise in audio frames, and
    // counts from the start of this call.
    const std::uint32_t done = t->video ? (m->vcfno - v0) * per : m->acfno - a0;
    const bool vend = !t->video || m->vdts == MAX_TIMESTAMP;
    const bool aend = !t->audio || m->adts == MAX_TIMESTAMP;
    // Packets still in the stage stay there; the next call goes on filling it.
    if (done >= 2 * n && n != 0 && !aend) return static_cast<int>(done);
    if (vend && aend) {
      if (const int e = mput_write(m, t); e < 0) return m->err = 1, e;
      printk("No more video && audio, break loop");
      return -6;
    }
    // Audio is over but video is not. Video is ended as well, though not before its start flag is
    // set.
    if (!vend && aend && t->audio && t->video->start) {
      if (const int e = mput_write(m, t); e < 0) return m->err = 1, e;
      printk("No more audio, break loop");
      // With both times at the end mark, a further call returns -6 at once and fmt_tsmux_close
      // accepts the movie.
      m->vdts = MAX_TIMESTAMP;
      t->vstate = -1;
      t->video->next_send = kEnded;
      return -6;
    }
    // The mirror case: video is over, and audio stops as soon as its own start flag is set.
    if (!aend && vend && t->video && t->audio->start) {
      if (const int e = mput_write(m, t); e < 0) return m->err = 1, e;
      printk("No more video,  break loop");
      m->adts = MAX_TIMESTAMP;
      t->astate = -1;
      t->audio->next_send = kEnded;
      return -6;
    }
  }
}

// Answers questions about the format that need no open movie. The probe returns 1 for the
// extensions M2TS and TS and -1 for others, including a name without one.
int fmt_tsmux_func(std::uint32_t cmd, VP_INT arg) {
  switch (cmd) {
    case MW_FMT_PROBE_EXTENSION: {
      const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
      if (ext == nullptr) return -1;
      return mw_wcsicmp(ext, u"M2TS") == 0 || mw_wcsicmp(ext, u"TS") == 0 ? 1 : -1;
    }
    case MW_FMT_QUERY_TMP_FILE:
    case MW_FMT_QUERY_COR_FILE:
    case MW_FMT_QUERY_AV_OFFSET: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUXER;
    case MW_FMT_GET_MIN_SPACE: return 1024;
    default: printk("TSMUX fmt_tsmux_func() no such command 0x%x", static_cast<unsigned>(cmd)); return -1;
  }
}

// The entries are matched by position, so their order must follow the members of mw_format_ops.
const mw_format_ops fmt_tsmux{fmt_tsmux_init, fmt_tsmux_set, fmt_tsmux_get, fmt_tsmux_open,
                              fmt_tsmux_close, fmt_tsmux_process, fmt_tsmux_func};
