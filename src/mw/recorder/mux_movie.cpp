// The movie mux context: names and opens movie files through the DMF, hands
// the muxer the count of new frames, splits, pauses and resumes recordings,
// keeps the GPS sentence file beside the movie and closes at the end of the
// stream.
#include <cstring>
#include <string>

#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "mux_priv.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/fmt_avi.h"
#include "mw/fmt_iso.h"
#include "mw/index.h"
#include "mw/monitor.h"
#include "mw/pending.h"
#include "mw/rec_mux.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/gps.h"
#include "sys/printk.h"

namespace {

using namespace muxc;
constexpr std::uint32_t kGpsTrack = 0x67707320u;  // 'gps '
constexpr int kNameUnits = 64;
constexpr std::uint32_t kForceStopOnI = 0xb3008000u;

void teardown(mux_context_t* ctx);
fmt_movie_t* movie_of(mux_context_t* ctx) { return static_cast<fmt_movie_t*>(ctx->priv); }

bool primary(const fmt_movie_t* m) { return m->enc_stream == 0; }
std::uint32_t idle_bit(const fmt_movie_t* m) { return primary(m) ? REC_FLAG_MUX_IDLE_PRI : REC_FLAG_MUX_IDLE_SEC; }
std::uint32_t open_bit(const fmt_movie_t* m) { return primary(m) ? REC_FLAG_FILE_OPEN_PRI : REC_FLAG_FILE_OPEN_SEC; }
// By the codecs: a drain to the end of stream (a pause) leaves both times
// all ones while the streams are still there.
bool has_video(const fmt_movie_t* m) { return m->vcodec != 0; }
bool has_audio(const fmt_movie_t* m) { return m->audio_fmt != 0; }

std::string narrow(const char16_t* s) {
  std::string out;
  for (int i = 0; i < kNameUnits && s[i] != 0; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}

// ---- track file ----

// The movie's name with its three-letter extension replaced by "nmea";
// false when there is none or it does not fit the name field.
bool track_name(const char16_t* name, char16_t* out) {
  std::uint32_t n = mw_wcslen(name);
  if (n < 4 || name[n - 4] != u'.') return false;
  if (n - 3 + 4 + 1 > static_cast<std::uint32_t>(kNameUnits)) return false;
  std::memcpy(out, name, sizeof(char16_t) * (n - 3));
  std::memcpy(out + n - 3, u"nmea", sizeof(char16_t) * 5);
  return true;
}

void track_open(fmt_movie_t* m) {
  m->track_open = 0;
  m->track_file = nullptr;
  if (!m->track_wanted) return;
  std::memset(m->track_name, 0, sizeof m->track_name);
  if (!track_name(m->name, m->track_name)) {
    printk("Open file error : %s", narrow(m->name).c_str());
    return;
  }
  printk("PRIMARY_STREAM filename:%s", narrow(m->name).c_str());
  ff_file_t* f = ff_fopen(m->track_name, u"a");
  if (f == nullptr) {
    printk("Open file error : %s", narrow(m->track_name).c_str());
    return;
  }
  printk("Open file OK : %s", narrow(m->track_name).c_str());
  m->track_file = f;
  m->track_open = 1;
}

void track_close(fmt_movie_t* m) {
  if (!m->track_open) return;
  ff_fclose(static_cast<ff_file_t*>(m->track_file));
  ff_setattr(m->track_name, 2);  // hidden
  m->track_open = 0;
  m->track_file = nullptr;
}

void track_write(fmt_movie_t* m) {
  if (!m->track_wanted || !m->track_open) return;
  bool gps = m->gps_sentences && gps_new_data != 0;
  bool app = m->app_sentences && app_sentence_new != 0;
  if (!gps && !app) return;
  char text[512];
  std::uint32_t len = 0;
  auto add = [&](const char* s, std::uint32_t n) {
    n = static_cast<std::uint32_t>(strnlen(s, n));
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
    if (n == 0 || n + 2 > sizeof text - len) return;
    std::memcpy(text + len, s, n);
    len += n;
    // One sentence a line, whatever the source ended it with.
    text[len++] = '\r';
    text[len++] = '\n';
  };
  if (gps) {
    UW n = 0;
    const char* s = nullptr;
    gps_get_ext_track_data(&n, &s);
    if (s) add(s, n);
  }
  if (app) {
    UW n = 0;
    const char* s = nullptr;
    app_sentence_buf(&n, &s);
    if (s) add(s, n);
  }
  gps_new_data = 0;
  app_sentence_new = 0;
  if (len == 0) return;
  auto* f = static_cast<ff_file_t*>(m->track_file);
  // Written out with each sentence: the movie's own write-outs put the
  // file system's tables on the card, this file's new cluster among them,
  // and a power cut before this file's close left that cluster lost and
  // the sentences gone.
  if (ff_fwrite(text, 1, len, f) == len && ff_fsync(f) == 0) return;
  // A card that refuses the sentences: the file is closed (no more writes
  // to it) and the recorder told, once, as for the movie's own stream.
  printk("Write file error : %s", narrow(m->track_name).c_str());
  track_close(m);
  mw_recorder_cmd(REC_STM_MUX_ERROR, 0, 0);
}

// ---- monitors ----

void monitors_enable(mux_context_t* ctx) {
  fmt_movie_t* m = movie_of(ctx);
  rec_mux_av_t* av = av_of(ctx);
  if (av == nullptr || ctx->command != MMGR_MSG_START_MOVIE) return;
  if (mw_stream_cmd(MW_STREAM_GET_KIND, static_cast<VP_INT>(m->stream_type), 0) != 1 &&
      (m->p_sink.ops == nullptr || m->p_sink.ops->func == nullptr || m->p_sink.ops->func(MW_STREAM_GET_KIND, 0) != 1))
    return;
  VP_INT first[3] = {static_cast<VP_INT>(m->mon_threshold), static_cast<VP_INT>(m->vobj_id),
                     static_cast<VP_INT>(m->stream_type)};
  if (av->monitor_id[0] > 0) mw_monitor_cmd(MW_MON_START, av->monitor_id[0], reinterpret_cast<VP_INT>(first));
  if (m->mon_mode == 2 && av->monitor_id[1] > 0) {
    VP_INT second[5] = {reinterpret_cast<VP_INT>(m->p_sink.ops), reinterpret_cast<VP_INT>(m->p_sink.handle),
                        static_cast<VP_INT>(m->mon_threshold), static_cast<VP_INT>(m->vobj_id),
                        static_cast<VP_INT>(m->stream_type)};
    mw_monitor_cmd(MW_MON_START, av->monitor_id[1], reinterpret_cast<VP_INT>(second));
  }
  av->monitors_enabled = 1;
}

void monitors_disable(mux_context_t* ctx) {
  rec_mux_av_t* av = av_of(ctx);
  if (av == nullptr || !av->monitors_enabled) return;
  for (std::int32_t id : av->monitor_id)
    if (id > 0) mw_monitor_cmd(MW_MON_STOP, id, 0);
  av->monitors_enabled = 0;
}

// ---- streams, names, format ----

bool writes_files(const fmt_movie_t* m) {
  return m->p_sink.ops != nullptr && m->p_sink.ops->func != nullptr && m->p_sink.ops->func(MW_STREAM_GET_KIND, 0) == 1;
}


// Stops and closes the streams of the file and waits until both names are
// written out.
void streams_close(fmt_movie_t* m) {
  for (fmt_stream_ref_t* ref : {&m->p_sink, &m->p_idx}) {
    if (ref->ops == nullptr || ref->handle == nullptr) continue;
    if (ref->ops->func) ref->ops->func(MW_STREAM_SPEED_WATCH_OFF, reinterpret_cast<std::uintptr_t>(ref->handle));
    ref->ops->close(ref->handle);
  }
  if (m->p_sink.ops && m->p_sink.ops->func) {
    m->p_sink.ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->name));
    if (m->cor_name[0] != 0) m->p_sink.ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(m->cor_name));
  }
}

// Marks the closed file in the current playlist: a file of a recording
// not split (yet) as a plain one, a file of a split recording as a part.
void playlist_mark(fmt_movie_t* m, bool part) {
  char16_t list[kNameUnits] = {};
  mw_playlist_cmd(0xbd000037u, reinterpret_cast<VP_INT>(list), kNameUnits);
  AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), part ? 0 : 1, part ? 6 : 1, reinterpret_cast<VP_INT>(m), 0);
}
void playlist_mark(fmt_movie_t* m) { playlist_mark(m, m->split_state != 0); }

// The stream of a file that starts: its speed watch, and a write-out about
// once a second of recording. The stream's own period (4 MiB) is some
// seconds at a dash camera's rates, and until a file is first written out
// its directory entry is not on the card, while the muxer's index names it
// from its 128th frame on: a power cut in between left nothing to repair.
// Each write-out puts the file's size and cluster chain on the card, so the
// repair keeps what the index and the card both hold.
void stream_start(fmt_movie_t* m) {
  if (m->p_sink.ops == nullptr || m->p_sink.ops->func == nullptr) return;
  m->p_sink.ops->func(MW_STREAM_SPEED_WATCH_ON, reinterpret_cast<std::uintptr_t>(m->p_sink.handle));
  if (m->p_sink.ops->set_param == nullptr) return;
  m->p_sink.ops->set_param(m->p_sink.handle, MW_STREAM_SPEED_MARGIN, m->brate / 8);
  if (writes_files(m) && fmt_isomux_sync_each_second(-1) != 0)
    m->p_sink.ops->set_param(m->p_sink.handle, MW_STREAM_SYNC_SIZE, m->brate / 8);
}

void index_close(fmt_movie_t* m) {
  if (m->idx_ops != nullptr) mw_index_cmd(0xb4000003u, reinterpret_cast<VP_INT>(&m->idx_ops), 0);
  if (m->idx_handle != nullptr) mw_index_ctx_release(m->idx_handle);
  m->idx_ops = nullptr;
  m->idx_handle = nullptr;
}

// Takes an index context and opens the sample index store; false when
// either is refused.
bool index_open(fmt_movie_t* m) {
  m->idx_handle = mw_index_ctx_get();
  return m->idx_handle != nullptr &&
         mw_index_cmd(0xb4000002u, static_cast<VP_INT>(m->idx_store_id), reinterpret_cast<VP_INT>(&m->idx_ops)) == 0;
}


int format_open(mux_context_t* ctx) {
  return ctx->format && ctx->format->open ? ctx->format->open(ctx->fctx) : -1;
}
void format_close(mux_context_t* ctx) {
  if (ctx->format && ctx->format->close && ctx->fctx && ctx->fctx->instance) ctx->format->close(ctx->fctx);
}

void release_ctx(mux_context_t* ctx) {
  rec_mux_av_t* av = av_of(ctx);
  rel_movie_context(av ? av->pool : nullptr, ctx);
}

// DMF naming mode of the next file: the upper half the naming value.
std::uint32_t naming(const mux_context_t* ctx) {
  const rec_mux_av_t* av = av_of(ctx);
  return (av ? av->naming : 0xffffu) << 16;
}

// Temporary and corresponding names the muxer asks for; false when the DMF
// has none.
bool side_names(mux_context_t* ctx) {
  fmt_movie_t* m = movie_of(ctx);
  if (ctx->format->func && ctx->format->func(MW_FMT_QUERY_TMP_FILE, 0) == 0 &&
      dmf_get_tmp_file(m->tmp_name, kNameUnits, m->name) == -1)
    return false;
  if (ctx->format->func && ctx->format->func(MW_FMT_QUERY_COR_FILE, 0) == 0 &&
      AMP_dmf_get_cor_file(2, m->name, 2, m->cor_name, kNameUnits, 0) == -1)
    return false;
  return true;
}

// Names the next file of the stream (mode: the DMF's low bits).
bool name_file(mux_context_t* ctx, std::uint32_t mode) {
  fmt_movie_t* m = movie_of(ctx);
  std::memset(m->tmp_name, 0, sizeof m->tmp_name);
  std::memset(m->cor_name, 0, sizeof m->cor_name);
  if (primary(m)) {
    if (dmf_create_file(2, m->extension, m->name, kNameUnits, naming(ctx) | mode) == -1) return false;
    fmt_overwrite_own_note(m->name);
    track_open(m);
  } else {
    if (AMP_dmf_get_cur_file(2, m->cor_name, kNameUnits) == -1) return false;
    if (dmf_create_file(2, u"MP4", m->name, kNameUnits, 2) == -1) return false;
  }
  std::memcpy(m->idx_name, m->name, sizeof m->idx_name);
  return side_names(ctx);
}

void delete_file(fmt_movie_t* m) {
  if (ff_file_t* f = ff_fopen(m->name, u"w")) ff_fclose(f);
  AMP_dmf_del_file(2, m->name);
}

// A format that could not open its file: the teardown, the state manager
// told, the half-made file deleted.
int open_failed(mux_context_t* ctx) {
  fmt_movie_t* m = movie_of(ctx);
  monitors_disable(ctx);
  detect_dmf_fail_in_video_rec(ctx);
  stm(ctx, REC_STM_FILE_ERROR);
  delete_file(m);
  return MUX_ERR_OPEN;
}


// State 1: the file of the recording is opened.
int open_output(mux_context_t* ctx) {
  fmt_movie_t* m = movie_of(ctx);
  ctx->state = 2;
  if (fmt_get_impl(static_cast<VP_INT>(m->format_id), &ctx->format) != 0 || ctx->format == nullptr ||
      (ctx->fctx = fmt_alloc_context()) == nullptr) {
    detect_dmf_fail_in_video_rec(ctx);
    return MUX_ERR_PROCESS;
  }
  ctx->fctx->kind = ctx->type;
  ctx->fctx->record = m;
  ctx->fctx->instance = nullptr;
  if (!take_stream(m->stream_type, &m->p_sink)) {
    detect_dmf_fail_in_video_rec(ctx);
    return MUX_ERR_PROCESS;
  }
  if (writes_files(m)) {
    if (free_space_kb() == 0) {
      // Nothing was opened; the context goes back with everything it holds.
      printk("MMGR: No storage present");
      teardown(ctx);
      return MUX_ERR_NO_STORAGE;
    }
    // A second file beside the movie (an AVCHD clip's information) has its
    // own stream; other formats leave the few stream contexts to others.
    // (Stream id 0, the file stream, is a stream like any other.)
    if (ctx->format->func && ctx->format->func(MW_FMT_QUERY_COR_FILE, 0) == 0)
      take_stream(m->idx_stream_type, &m->p_idx);
    if (m->enc_stream > 1) {
      printk("Unknown stream id %d", static_cast<int>(m->enc_stream));
      teardown(ctx);
      return MUX_ERR_NO_STORAGE;
    }
    if (!name_file(ctx, 0)) {
      detect_dmf_fail_in_video_rec(ctx);
      return MUX_ERR_NAME;
    }
  } else {
    std::memset(m->name, 0, sizeof m->name);
    mw_wcscpy(m->name, u"VLTB0001.");
    mw_wcscat(m->name, m->extension);
    std::memcpy(m->idx_name, m->name, sizeof m->idx_name);
  }
  if (format_open(ctx) == -1) return open_failed(ctx);
  stream_start(m);
  set_flags(open_bit(m));
  return 0;
}

// Resume: times follow on from what the file holds, or a new file starts.
int resume(mux_context_t* ctx) {
  fmt_movie_t* m = movie_of(ctx);
  rec_mux_av_t* av = av_of(ctx);
  ctx->state = 2;
  std::uint32_t d = iavobj_check_avail_desc(static_cast<int>(m->vobj_id)) > 0
                        ? iavobj_peek_next_frame(static_cast<int>(m->vobj_id), 1)
                        : IAV_NO_SLOT;
  std::uint32_t stamp = d == IAV_NO_SLOT ? 0 : dram_ptr_as<bits_info_t>(d)->pts;
  if (av == nullptr || !av->new_file_at_resume) {
    std::int64_t k = m->config_byte == 0 ? 1 : 2;  // reorder flag
    auto vd = static_cast<std::int64_t>(m->vdelta);
    m->pts_off = m->M == 1 ? static_cast<std::int64_t>(stamp) - k * static_cast<std::int64_t>(m->last_vpts) - k * vd
                           : static_cast<std::int64_t>(stamp) - k * (m->M + 1) * vd;
    if (has_video(m)) m->vdts = static_cast<std::uint64_t>(m->vcfno * m->vdelta);
    if (has_audio(m)) m->adts = static_cast<std::uint64_t>(m->acfno * m->adelta);
    printk("pri_ctx->movie->pts_off = %lld movie->vdts=%lld movie->adts=%lld", static_cast<long long>(m->pts_off),
           static_cast<long long>(m->vdts), static_cast<long long>(m->adts));
    // The muxer counts presentation times from its stamp reference and the
    // file's first stamp: the encoder starts again with an IDR, which goes
    // on right after the pictures the file holds, the pause left out.
    m->vpts_ref = static_cast<std::int64_t>(stamp);
    m->first_pts = std::uint64_t{stamp} - static_cast<std::uint64_t>(m->vcfno * m->vdelta);
    m->mux_frames = 0;
    if (av) av->recording = 1;
    monitors_enable(ctx);
  } else {
    if (primary(m)) dmf_check_tmp_file(m->tmp_name, kNameUnits, m->name);
    if (!name_file(ctx, 1)) {
      detect_dmf_fail_in_video_rec(ctx);
      return MUX_ERR_NAME;
    }
    if (format_open(ctx) == -1) return open_failed(ctx);
    m->closed = 0;
    stream_start(m);
    monitors_enable(ctx);
    m->pts_off = stamp;
    m->last_vpts = stamp;
    m->vpts_ref = stamp;
  }
  set_flags(open_bit(m));
  return 0;
}

// Counters of a file that starts: the muxer counts its frames and tables
// from them.
void reset_file_counters(fmt_movie_t* m) {
  // aread stays: frames of the last file the mux manager has yet to release.
  m->vcfno = m->acfno = m->vno = m->ano = 0;
  m->mux_frames = 0;
  for (ext_track_t& t : m->misc) {
    t.frames = 0;
    t.pending = 0;
  }
}

void shift_tracks(fmt_movie_t* m, std::int64_t by) {
  for (std::uint32_t i = 0; i < m->misc_count && i < 2; ++i) {
    m->misc[i].dts -= by;
    m->misc[i].cur_time -= by;
  }
}

int process_once(mux_context_t* ctx, std::uint32_t count) {
  return ctx->format->process(ctx->fctx, FMT_OP_FORWARD, static_cast<VP_INT>(count), 0);
}

// A pause that keeps the file: each GPS track learns how long after the
// resume its next sentence is due, so that its times go on from the file's.
void gps_wait_after_resume(const fmt_movie_t* m, const rec_mux_av_t* av) {
  const auto at = static_cast<std::int64_t>(m->vcfno * m->vdelta);
  for (std::uint32_t i = 0; i < m->misc_count && i < 2; ++i) {
    const ext_track_t& t = m->misc[i];
    if (t.type != kGpsTrack || t.obj_id == 0) continue;
    if (t.dts < at) {
      printk("dts will be already overflow");
      continue;
    }
    const auto wait = static_cast<int>((t.dts - (at + m->earlier_time + t.start_time)) / 90);
    if (av != nullptr && (av->ext_tasks >> i & 1u)) mw_ext_cmd(0xc1000016u, wait, av->ext_task[i]);
    printk("GPS TRACK wait time %d ms after resume", wait);
  }
}

// Closes the file at the end of its stream or after a muxer error. A stop
// while paused comes with the file open flag already taken by the pause:
// nobody sets it again, so it is not waited for.
int close_output(mux_context_t* ctx, int result, bool open_flag_taken = false) {
  fmt_movie_t* m = movie_of(ctx);
  if (ctx->command == MMGR_MSG_START_MOVIE) monitors_disable(ctx);
  if (ctx->state == 3) {
    rec_mux_av_t* av = av_of(ctx);
    if (av == nullptr || !av->new_file_at_resume) {
      if (av) av->recording = 0;
      if (m->audio_fmt != 0) m->dropped_audio = 0;
      gps_wait_after_resume(m, av);
    } else {
      m->split_no = static_cast<std::uint16_t>(m->split_no + 1);
      const std::int64_t dis = static_cast<std::int64_t>(m->vdts - m->adts);
      m->vdts = m->adts = MAX_TIMESTAMP;
      m->final_close = 0;
      format_close(ctx);
      m->final_close = 1;
      track_close(m);
      playlist_mark(m);
      streams_close(m);
      m->closed = 1;
      m->split_state = 1;
      m->earlier_time += static_cast<std::int64_t>(m->vcfno * m->vdelta);
      reset_file_counters(m);
      m->vdts = 0;
      m->adts = m->audio_fmt ? static_cast<std::uint64_t>(-dis) : MAX_TIMESTAMP;
      m->av_dts_dis = static_cast<std::int32_t>(-dis);
    }
    if (av) av->recorded_time = static_cast<std::int64_t>(m->vcfno * m->vdelta) + m->earlier_time;
    set_flags(REC_FLAG_PAUSE_ACK);
    printk("MMGR Paused: adts=%lld pri_ctx->movie->vcfno=%d %d", static_cast<long long>(m->adts),
           static_cast<int>(m->vcfno), result);
    return result;
  }
  const bool open = m->closed == 0;
  m->closed = 1;
  m->split_mode = 0;
  if (open) {
    format_close(ctx);
    playlist_mark(m);
    streams_close(m);
  }
  track_close(m);
  index_close(m);
  release_stream(&m->p_sink);
  release_stream(&m->p_idx);
  format_release(ctx);
  inst_flags(ctx, REC_INST_FLAG_DONE);
  set_flags(idle_bit(m));
  if (!open_flag_taken) wait_flags(open_bit(m));
  ctx->state = 0;
  release_ctx(ctx);
  return result;
}

// Closes the file at a split and opens the next one of the recording.
int split(mux_context_t* ctx, int condition, std::uint32_t count) {
  fmt_movie_t* m = movie_of(ctx);
  rec_mux_av_t* av = av_of(ctx);
  const bool video = m->vcodec != 0, audio = m->audio_fmt != 0;
  std::uint32_t t0 = 0;
  if (m->split_mode == 2) {
    printk("@@Autosplit[%d]: %d  Condition: %d", static_cast<int>(m->enc_stream), m->split_no, condition);
    // The file that closes is a part only when an earlier one was.
    const bool part = m->split_state != 0;
    if (m->split_no == 1) m->split_state = 1;
    if (video && audio) m->av_dts_dis = static_cast<std::int32_t>(static_cast<std::int64_t>(m->adts - m->vdts));
    track_close(m);
    printk("adts=%lld vdts=%lld", static_cast<long long>(m->adts), static_cast<long long>(m->vdts));
    const auto kept = static_cast<std::int64_t>(m->vdts);
    m->vdts = m->adts = MAX_TIMESTAMP;
    m->earlier_time += static_cast<std::int64_t>(m->vcfno * m->vdelta);
    m->final_close = 0;
    format_close(ctx);
    m->final_close = 1;
    playlist_mark(m, part);
    streams_close(m);
    m->split_no = static_cast<std::uint16_t>(m->split_no + 1);
    m->split_state = 2;
    const int mode = av ? av->autosplit_mainfile_mode : 0;
    printk("autosplit_mainfile_mode=%d", mode);
    const std::uint32_t low = primary(m) ? (m->keep_name == 0 && mode == 0 ? 1u : 0u) : 3u;
    if (!name_file(ctx, low)) {
      monitors_disable(ctx);
      detect_dmf_fail_in_video_rec(ctx);
      return MUX_ERR_NAME;
    }
    m->index_flag = 0;
    reset_file_counters(m);
    m->vdts = video ? 0 : MAX_TIMESTAMP;
    m->vdts_off = kept;
    m->adts = audio ? static_cast<std::uint64_t>(static_cast<std::int64_t>(m->av_dts_dis)) : MAX_TIMESTAMP;
    shift_tracks(m, kept);
    printk("movie->vdts_off = %lld , movie->av_dts_dis = %d", static_cast<long long>(m->vdts_off), m->av_dts_dis);
  } else if (m->split_mode == 3) {
    SYSTIM t{};
    get_tim(&t);
    t0 = static_cast<std::uint32_t>(t.ltime);
    m->split_no = 1;
    const std::int64_t dis = video && audio ? static_cast<std::int64_t>(m->vdts - m->adts) : 0;
    printk("adts=%lld vdts=%lld av_dts_dis=%d ", static_cast<long long>(m->adts), static_cast<long long>(m->vdts),
           static_cast<int>(dis));
    shift_tracks(m, audio ? static_cast<std::int64_t>(m->adts) : static_cast<std::int64_t>(m->vdts));
    m->vdts = m->adts = MAX_TIMESTAMP;
    m->closed = 1;
    m->final_close = 0;
    format_close(ctx);
    m->final_close = 1;
    track_close(m);
    playlist_mark(m);
    streams_close(m);
    // The restarted recording's files keep sample indexes of their own.
    index_close(m);
    if (!index_open(m) || !name_file(ctx, primary(m) ? 0u : 3u)) {
      monitors_disable(ctx);
      detect_dmf_fail_in_video_rec(ctx);
      return MUX_ERR_NAME;
    }
    m->vdts = video ? 0 : MAX_TIMESTAMP;
    m->vdts_off = 0;
    m->adts = audio ? static_cast<std::uint64_t>(-dis) : MAX_TIMESTAMP;
    m->last_vpts = 0;
    m->vpts_ref = 0;
    m->pts_origin = 0;
    m->split_state = 0;
    reset_file_counters(m);
    m->pts_off = 0;
    m->earlier_time = 0;
    m->av_dts_dis = static_cast<std::int32_t>(-dis);
    m->closed = 0;
  } else {
    stm(ctx, condition == -4 ? REC_STM_SPLIT_STOP : REC_STM_FILE_ERROR);
    return 0;
  }
  if (format_open(ctx) == -1) return open_failed(ctx);
  stream_start(m);
  app_msg(HMSG_REC_NEXT_FILE);
  std::uint32_t more = 0;
  if (m->split_mode == 3 && m->rate != 0 && m->scale != 0) {
    SYSTIM t{};
    get_tim(&t);
    more = static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(t.ltime) - t0) * m->rate /
                                      (std::uint64_t{m->scale} * 1000));
  }
  process_once(ctx, count == MMGR_COUNT_DRAIN ? count : count + more);
  return MUX_RES_NEXT_FILE;
}

void start_first_data(mux_context_t* ctx) {
  fmt_movie_t* m = movie_of(ctx);
  if (ctx->command == MMGR_MSG_START_MOVIE) {
    monitors_enable(ctx);
    if (m->adts != 0 && m->adts != MAX_TIMESTAMP && ctx->format->func &&
        ctx->format->func(MW_FMT_QUERY_AV_OFFSET, 0) == 0) {
      std::uint32_t rec[4] = {static_cast<std::uint32_t>(m->adts), ain_get_start_stamp(), iav_get_enc_frame_mark(),
                              m->sample_rate};
      m->vdts_ini = static_cast<std::uint32_t>(
          mw_format_cmd(MW_FMT_AUDIO_CLOCK_TO_PTS, 0, reinterpret_cast<VP_INT>(rec)));
    }
  } else if (m->rate != 0) {
    m->pts_off = static_cast<std::int64_t>(static_cast<std::uint32_t>(std::uint64_t{m->scale} * 90000 / m->rate));
  }
}

// A bitstream ring's end as the muxers take it: one past its last byte (the
// object's own limit is that last byte).
std::uint32_t bits_end(std::uint32_t obj) {
  return iavobj_get_bits_base(static_cast<int>(obj)) + iavobj_get_bits_len(static_cast<int>(obj));
}

bool at_end(const fmt_movie_t* m) { return m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP; }

}  // namespace

void detect_dmf_fail_in_video_rec(mux_context_t* ctx) {
  printk("detect_dmf_fail_in_video_rec");
  teardown(ctx);
}

namespace {

void teardown(mux_context_t* ctx) {
  fmt_movie_t* m = movie_of(ctx);
  inst_flags(ctx, REC_INST_FLAG_DONE);
  set_flags(idle_bit(m));
  ctx->state = 0;
  m->closed = 1;
  format_close(ctx);
  track_close(m);
  streams_close(m);
  release_stream(&m->p_sink);
  release_stream(&m->p_idx);
  index_close(m);
  format_release(ctx);
  release_ctx(ctx);
}

}  // namespace

int mmgr_movie_process(int, std::uint32_t count, mux_context_t* ctx) {
  if (ctx == nullptr || ctx->priv == nullptr || ctx->state == 0) return 0;
  fmt_movie_t* m = movie_of(ctx);
  if (ctx->state == 1) {
    int r = open_output(ctx);
    if (r != 0) return r;
  }
  if (m->vcfno == 0) {
    if (ctx->state == 4) {
      int r = resume(ctx);
      if (r != 0) return r;
    } else {
      start_first_data(ctx);
    }
  } else if (ctx->state == 4) {
    int r = resume(ctx);
    if (r != 0) return r;
  }
  int result = process_once(ctx, count);
  track_write(m);
  int rounds = 0;
  while (count == MMGR_COUNT_DRAIN && result == -2 && !at_end(m)) {
    if (++rounds > MMGR_DRAIN_ROUNDS) {
      // The encoder never ended its streams: end the file with what it has.
      printk("MMGR: no end of stream after %d ms, closing the file", MMGR_DRAIN_ROUNDS * 100);
      m->vdts = m->adts = MAX_TIMESTAMP;
      break;
    }
    dly_tsk(100);
    result = process_once(ctx, count);
  }
  if (result == -1) return close_output(ctx, MUX_ERR_PROCESS);
  if (result == -6 || at_end(m)) return close_output(ctx, 0);
  if (result <= -3 && result >= -5) return split(ctx, result, count);
  return 0;
}

int mmgr_init_movie(const rec_movie_cfg_t* cfg, const rec_ext_track_cfg_t* ext, int instance) {
  if (cfg == nullptr || cfg->rate == 0 || cfg->scale == 0) {
    printk("mmgr_init_movie: rate %u scale %u refused", cfg ? cfg->rate : 0u, cfg ? cfg->scale : 0u);
    return -1;
  }
  rec_mux_av_t* av = rops() && rops()->av_instance ? rops()->av_instance(instance) : nullptr;
  if (av == nullptr) return -1;
  mux_context_t* ctx = mw_mmgr_get_movie_context(av->pool, av->stm_target, static_cast<std::uint8_t>(instance));
  if (ctx == nullptr) return -1;
  fmt_movie_t* m = movie_of(ctx);
  if (cfg->stream_id == 0) fmt_overwrite_own_clear();
  void* const work = m->idx_mem;
  // Every field a muxer reads is set here: the record keeps its last use.
  *m = fmt_movie_t{};
  m->type = FMT_KIND_MOVIE;
  m->magic = FMT_MOVIE_MAGIC;
  m->idx_mem = work;
  m->format_id = cfg->format_id;
  std::memcpy(m->extension, cfg->extension, sizeof m->extension);
  m->stream_type = cfg->stream_type;
  m->idx_stream_type = cfg->idx_stream_type;
  m->enc_stream = cfg->stream_id;
  m->idx_store_id = cfg->idx_store_id;
  m->track_wanted = cfg->track_wanted;
  m->gps_sentences = cfg->gps_sentences;
  m->app_sentences = cfg->app_sentences;
  m->config_byte = cfg->reorder;
  m->header_flag = cfg->header_flag;
  m->mon_mode = cfg->mon_mode;
  m->min_brate = cfg->min_brate;
  m->max_brate = cfg->max_brate;
  m->brate = cfg->brate;
  m->limit = cfg->limit_mb << 10;
  m->split_mode = cfg->split_mode;
  m->split_param = cfg->split_param;
  m->split_time = cfg->split_time;
  m->keep_name = cfg->keep_name;
  m->loop_rec = cfg->loop_rec;
  m->final_close = 1;
  m->closed = 0;
  m->split_no = 1;
  // audio
  m->audio_fmt = cfg->audio_fmt;
  m->channels = cfg->channels;
  m->sample_rate = cfg->sample_rate;
  m->frmsz_a = cfg->frmsz_a;
  if (cfg->audio_fmt == 1) m->bits_per_sample = 16;
  if (cfg->audio_fmt == 0) {
    m->dropped_audio = 0xffffff;
    m->adts = MAX_TIMESTAMP;
  } else {
    m->aobj_id = cfg->aobj_id;
    m->abits_base = iavobj_get_bits_base(static_cast<int>(cfg->aobj_id));
    m->abits_limit = bits_end(cfg->aobj_id);
  }
  // video
  m->vcodec = cfg->vcodec;
  if (cfg->vcodec == 0) {
    m->vdts = MAX_TIMESTAMP;
  } else {
    m->vbits_base = iavobj_get_bits_base(static_cast<int>(cfg->vobj_id));
    m->vbits_limit = bits_end(cfg->vobj_id);
  }
  m->mode = cfg->mode;
  m->M = cfg->M;
  m->N = cfg->N;
  m->idr_interval = cfg->idr_interval;
  m->ar_x = cfg->ar_x;
  m->ar_y = cfg->ar_y;
  m->width = cfg->width;
  m->height = cfg->height;
  m->rate = cfg->rate;
  m->scale = cfg->scale;
  m->timescale = 90000;
  m->vobj_id = cfg->vobj_id;
  m->mon_threshold = (cfg->brate >> 13) * 5;
  m->index_flag = cfg->index_mode == 1 ? 0 : 1;
  std::uint32_t rate = cfg->rate;
  if (cfg->mode == 2) rate *= 2;
  m->vdelta = static_cast<double>(cfg->scale) * 90000.0 / rate;
  m->adelta = cfg->sample_rate == 0 ? 1.0 : static_cast<double>(cfg->frmsz_a) * 90000.0 / cfg->sample_rate;
  m->pixel_ratio = cfg->par[1] == 0 ? 1.0 : static_cast<double>(cfg->par[0]) / cfg->par[1];
  m->par_h = cfg->par[0] ? cfg->par[0] : 1;
  m->par_v = cfg->par[1] ? cfg->par[1] : 1;
  m->disp_width = static_cast<std::uint16_t>(cfg->width);
  m->disp_height = static_cast<std::uint16_t>(cfg->height == 1088 ? 1080 : cfg->height);
  // The encoder starts each recording with an IDR and a P picture: its
  // first GOP lacks the leading B pictures.
  m->first_gop_short = 1;
  m->speed = 1.0;
  m->ref_step = m->vdelta;
  std::memcpy(m->cfg_u16, cfg->cfg_u16, sizeof m->cfg_u16);
  std::memcpy(m->cfg_u32, cfg->cfg_u32, sizeof m->cfg_u32);
  ctx->vthreshold = 0;
  ctx->vdropped = 0;
  if (!index_open(m)) {
    index_close(m);
    release_ctx(ctx);
    return -1;
  }
  for (int i = 0; ext != nullptr && i < 2; ++i) {
    if (!ext[i].enabled) continue;
    ext_track_t& t = m->misc[m->misc_count++];
    if (ext[i].type == 1 || ext[i].type == 2) {
      t.type = kGpsTrack;
    } else {
      t.type = 0x10000u + static_cast<std::uint32_t>(i);
      printk("undefinded ext track type ");
    }
    t.obj_id = ext[i].obj_id;
    t.bits_base = iavobj_get_bits_base(static_cast<int>(ext[i].obj_id));
    t.bits_limit = bits_end(ext[i].obj_id);
    t.duration = ext[i].period_ms * 90;
  }
  return 0;
}

int recmux_av_func(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  if (slot == nullptr || slot->ctx == nullptr) return 0;
  mux_context_t* ctx = slot->ctx;
  if (ctx->type == MUX_CTX_IMAGE && ctx->priv != nullptr) return recmux_av_image(code, param, ctx);
  if (ctx->type != MUX_CTX_MOVIE || ctx->priv == nullptr) return 0;
  fmt_movie_t* m = movie_of(ctx);
  rec_mux_av_t* av = av_of(ctx);
  switch (code) {
    case MMGR_MSG_START_MOVIE:
      if (ctx->state != 0) return 0;
      if (av && av->prerec_enable) mmgr_prerec_trim(ctx);
      ctx->command = code;
      wait_flags(idle_bit(m));
      ctx->state = 1;
      return 0;
    case MMGR_MSG_RESUME:
      if (ctx->state == 3) ctx->state = 4;
      return 0;
    case MMGR_MSG_PAUSE:
      if (ctx->state != 2) return 0;
      wait_flags(open_bit(m));
      ctx->state = 3;
      set_flags(REC_FLAG_PAUSE_ACK);
      return mmgr_movie_process(0, MMGR_COUNT_DRAIN, ctx);
    case MMGR_MSG_EDITOR:
      printk("MMGR: EDITOR mode forbidden!");
      return 0;
    case MMGR_MSG_STOP:
      if (ctx->state == 3) {
        ctx->state = 2;
        const std::uint32_t vobj = m->vobj_id;
        m->vdts = m->adts = MAX_TIMESTAMP;
        close_output(ctx, 0, true);
        iavobj_clear_frame_thres(static_cast<int>(vobj));
        iavobj_clear_mem_runout(static_cast<int>(vobj));
        set_flags(REC_FLAG_PAUSE_ACK);
      } else if (ctx->state == 0) {
        inst_flags(ctx, REC_INST_FLAG_DONE);
      }
      return 0;
    case MMGR_MSG_RELEASE:
      if (ctx->state != 0) return 0;
      index_close(m);
      release_ctx(ctx);
      return 0;
    case MMGR_MSG_STOP_AT_TIME:
      if (primary(m)) m->max_vcfno = 0;
      return 0;
    case MMGR_MSG_FRAMES:
      if (ctx->state == 1 || ctx->state == 2 || ctx->state == 4) return mmgr_movie_process(0, param, ctx);
      if (ctx->state == 0 && av && av->prerec_enable) mmgr_prerec_idle(ctx, param);
      return 0;
    case MMGR_MSG_FORCE_STOP_ON_I:
      if (ctx->format && ctx->format->set && ctx->format->set(ctx->fctx, kForceStopOnI, static_cast<VP_INT>(param)) == -1)
        printk("mmgr_set_force_stop_on_i %d error: %d", static_cast<int>(param), -1);
      return 0;
    default: return 0;
  }
}
