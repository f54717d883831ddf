// The video pipeline: the decoder's life cycle and the playback state of
// the video player. Runs in the flow-control task on the player's messages
// (open, the playback operations, end of stream, errors), starts and stops
// the DSP decoder and asks the demux task to feed it.
#include <algorithm>
#include <array>
#include <cstring>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw/player.h"
#include "mw/rec_config.h"
#include "mw/registry.h"
#include "flag_lock.h"
#include "pipes.h"
#include "plyr_cavlc.h"
#include "video.h"

namespace {

constexpr std::uint32_t kNoGuard = 0x80000u;  // a transition the application is not told of
constexpr std::uint32_t kTime31 = 0x7fffffffu;
constexpr int kNameChars = 64;
// The ring the software path writes for the DSP.
constexpr std::uint32_t kSoftwareRing = 0x100000u;

template <typename T>
VP_INT w(T* p) {
  return reinterpret_cast<VP_INT>(p);
}

// Each function here gets its context as a void pointer; this finds the video part of it, while
// player_of reads the player number that demux commands and posted messages are addressed with.
plyr_video_ctx& vid(void* ctx) { return plyr_video_of(ctx); }
std::int32_t player_of(void* ctx) { return static_cast<plyr_pipe_ctx*>(ctx)->head.player; }

std::uint32_t get_state(void* ctx) { return plyr_video_get_state(ctx); }
// Overwrites the state whatever it was, the end's run-out included. Code that may run while the
// last pictures still play out goes through enter_state instead, so that it does not cancel
// VIDEO_TRANSIT.
void set_state(void* ctx, std::uint32_t s) {
  FlagLock l(PLYR_EV_VSTATE);
  vid(ctx).state = s;
}
void set_direction(void* ctx, std::uint32_t d) {
  FlagLock l(PLYR_EV_VDIR);
  vid(ctx).direction = d;
}
// While the end runs out, a new state is where playback goes on afterwards.
void enter_state(void* ctx, std::uint32_t s) {
  // The test and the write sit under one lock, so the state cannot change between them and a
  // parked state cannot overwrite a live one.
  FlagLock l(PLYR_EV_VSTATE);
  plyr_video_ctx& v = vid(ctx);
  if (v.state == VIDEO_TRANSIT) v.parked_state = s;
  else v.state = s;
}

// VIDEO_CLOSED counts as having a clip: plyr_video_close lets the movie go but keeps the buffers,
// and those who tear down ask this to learn whether buffers are left to delete.
bool has_clip(std::uint32_t s) { return s != VIDEO_IDLE && s != VIDEO_READY; }

// A demux command, answered before the demux task takes the next.
void demux_cmd(void* ctx, std::uint32_t code, VP_INT arg) {
  // The wait is only for a command that was accepted. A refused post brings no answer, and waiting
  // for one would hang the flow-control task.
  if (plyr_post_demux_msg(code, player_of(ctx), arg) == 0) plyr_wait_flag(PLYR_EV_DEMUX_DONE);
}
// A 64-bit time in an 8-byte pool block, high word first.
void demux_time_cmd(void* ctx, std::uint32_t code, std::uint64_t t) {
  // The block goes with the message once it is posted; after a refused post it is still ours and
  // is given back here. A time of 0x123456789 travels as p[0] = 1 and p[1] = 0x23456789.
  auto* p = static_cast<std::uint32_t*>(plyr_mpl_get(8));
  if (p == nullptr) {
    printk("PLYR_VIDEO: no message buffer for demux command 0x%x", code);
    return;
  }
  p[0] = static_cast<std::uint32_t>(t >> 32);
  p[1] = static_cast<std::uint32_t>(t);
  if (plyr_post_demux_msg(code, player_of(ctx), w(p)) != 0) {
    plyr_mpl_rel(p);
    return;
  }
  plyr_wait_flag(PLYR_EV_DEMUX_DONE);
}

// The frame rates of the active outputs (0: 29, 1: 59, else fps).
int output_rates(const plyr_video_ctx& v, std::array<std::uint8_t, 2>& rates) {
  // Rates are packed to the front, not indexed by output: with only output 1 active its rate lands
  // in rates[0] and the result is 1. An output whose record cannot be read is left out, so the
  // result may be 0.
  int n = 0;
  for (int ch = 0; ch < 2; ++ch) {
    if (v.vout_active[static_cast<std::size_t>(ch)] == 0) continue;
    std::uint8_t mode[kDispRecordBytes] = {};  // the display copies its whole record
    if (mw_display_cmd(0xb700001du, ch, w(mode)) < 0) continue;
    rates[static_cast<std::size_t>(n++)] = mode[4];
  }
  return n;
}

// How many pictures the demuxer advances per fed picture at v.speed, by the registered rule or the
// default one. v.speed must therefore be set before a scan starts, which plyr_video_ctrl does
// ahead of its handlers. Without a movie the step is 1.
std::uint32_t step_of(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const fmt_movie_t* m = v.movie;
  if (m == nullptr) return 1;
  const plyr_speed_hdlr_t rule = v.get_demux_speed_hdlr ? v.get_demux_speed_hdlr : plyr_video_frames_per_step;
  return rule(m->M, m->N, m->N * m->idr_interval, v.speed, ctx);
}

std::uint32_t target_span(void* ctx, std::uint32_t step) {
  plyr_video_ctx& v = vid(ctx);
  std::array<std::uint8_t, 2> rates{};
  const int n = output_rates(v, rates);
  return plyr_video_target_span(v.frame_period, step, rates.data(), n);
}

// ex is the decoder's time as read before the new start and target the time expected after it. The
// tolerance follows from the picture period, the present step and the output rates, so a fast scan
// gets a span that suits its step.
void wait_target(void* ctx, std::uint32_t ex, std::uint64_t target) {
  plyr_video_wait_target_vpts(ex, target, target_span(ctx, step_of(ctx)), ctx);
}

// The decoder's bitstream from the movie's base to its last byte fed; the
// command takes seven words, the last two unused.
struct StartRec {
  std::uint32_t base, end, pictures, zero, time, unused[2];
};
// The decoder command takes the record as seven 32-bit words, so padding or a changed field would
// shift what it reads.
static_assert(sizeof(StartRec) == 28);

// The software path's share of a start: the queued pictures up to its
// synchronous limit converted now, so that the start record names them in
// the ring the DSP reads; the worker feeds the rest once the DSP runs.
int start_software_decoder(plyr_video_ctx& v, std::uint32_t speed, std::uint64_t t) {
  // The whole part of the speed is the skip: 0x400 gives 4, 0x100 gives 1, and a slow 0x80 gives
  // 0.
  plyr_cavlc_set_skip(static_cast<int>(speed >> 8));
  // The array goes in as the ring's read pointer, 0 and 16, and comes back as base, end and
  // picture count, which fill the start record. The conversion must come before the record is
  // built.
  std::uint32_t now[3] = {iavobj_get_bits_rp(v.bufs.bits_obj), 0, 16};
  plyr_cavlc_decode_now(now);
  const StartRec rec{now[0], now[1], now[2], 0, static_cast<std::uint32_t>(t) & kTime31, {0, 0}};
  return start_h264_decode(&rec);
}

// Each start calls this after plyr_video_wait_dsp_run, so the worker begins to add pictures only
// when the DSP is consuming them. For a clip the DSP decodes itself it does nothing.
void software_feed(const plyr_video_ctx& v) {
  if (v.sw_decode != 0) plyr_cavlc_worker_start();
}

// Stops the worker and drops what it holds: the input goes with the flush.
void software_flush(const plyr_video_ctx& v) {
  // Callers do this before they flush the bitstream object, so that the worker holds no pictures
  // from before the flush when new ones are fed.
  if (v.sw_decode != 0) plyr_cavlc_flush();
}

// pictures is the count the demuxer reported for the prefeed and t the time the start aims at, cut
// to 31 bits. The software path takes its own count from the conversion, and only that path uses
// speed.
int start_decoder(void* ctx, std::uint32_t pictures, std::uint64_t t, std::uint32_t speed = 0x100) {
  plyr_video_ctx& v = vid(ctx);
  if (v.sw_decode != 0) return start_software_decoder(v, speed, t);
  const fmt_movie_t* m = v.movie;
  const int obj = v.bufs.bits_obj;
  const std::uint32_t base = m != nullptr ? m->vbits_base : iavobj_get_bits_base(obj);
  const std::uint32_t wp = iavobj_get_bits_wp(obj);
  // The end is the last byte written, one before the write pointer. With base 0x1000 and a pointer
  // of 0x5000 it is 0x4fff; a pointer back at the base means the data ran up to the buffer's last
  // byte, so the limit is taken.
  const StartRec rec{base, wp > base ? wp - 1 : iavobj_get_bits_limit(obj), pictures, 0,
                     static_cast<std::uint32_t>(t) & kTime31, {0, 0}};
  return start_h264_decode(&rec);
}

int set_speed(std::uint32_t speed, std::uint32_t direction) {
  // The speed is 8.8 fixed point, low byte first: 0x100, normal speed, becomes 0 and 1, and 0x180
  // becomes 0x80 and 1. The fourth byte is the direction, 0 forward and 1 backward.
  const std::uint8_t rec[4] = {static_cast<std::uint8_t>(speed), static_cast<std::uint8_t>(speed >> 8), 0,
                               static_cast<std::uint8_t>(direction)};
  return set_h264_playback_speed(rec);
}

void flush_ext(plyr_video_ctx& v) {
  // A negative handle marks a track that was not obtained or was given back, and it is skipped.
  // The track is told first, then its object is emptied.
  for (std::size_t k = 0; k < v.bufs.ext_obj.size(); ++k) {
    if (v.bufs.ext_handle[k] < 0) continue;
    mw_ext_func(0xc1000009u, 0, v.bufs.ext_handle[k]);
    if (v.bufs.ext_obj[k] > 0) iavobj_flush(v.bufs.ext_obj[k]);
  }
}

// The audio of this player stops with the pictures.
void stop_audio(plyr_video_ctx& v) {
  // The flag makes repeated calls harmless, so each path that stops the pictures may call this
  // without asking first. It is cleared only after the decoder reports stopped, so a cleared flag
  // means that nothing reads the audio object any more.
  if (v.audio_active == 0) return;
  mw_monitor_cmd(0xb1000007u, amp_mon_ids.vout, 0);
  mw_monitor_cmd(0xb1000007u, amp_mon_ids.vout2, 0);
  printk("plyr_audio_stop(this_plyr_pt) begin...");
  stop_audio_decode();
  adec_wait_stopped();
  v.audio_active = 0;
  printk("plyr_audio_stop(this_plyr_pt) end!");
}

// An open audio decoder is let stop before a new set-up; a closed one (ADEC
// 0, AOUT perhaps playing a beep) never reaches stopped and is not waited for.
void wait_audio_decoder_stopped() {
  UB dec = 0;
  adec_get_state(&dec);
  if (dec != 0) adec_wait_stopped();
}

// The audio decoder starts on the clip's sound, its first sample lined up
// with the picture at t.
void start_audio(plyr_video_ctx& v, std::uint64_t t) {
  printk("plyr_audio_start() begin...");
  wait_audio_decoder_stopped();
  // The set-up made at the clip's open is repeated for each start. When it is refused audio_active
  // stays 0, so the pictures go on and a later stop_audio has nothing to do.
  if (setup_audio_decode(&v.audio_setup) != 0) {
    printk("PLYR_VIDEO: audio decoder set-up refused, playing without sound");
    return;
  }
  // The first picture's time has to be in place before the decoder starts, as the sound is lined
  // up with it. An unknown time is passed as 0.
  adec_set_first_video_pts(t == PLYR_NO_TIME ? 0 : static_cast<UW>(t & kTime31));
  start_audio_decode();
  v.audio_active = 1;
  printk("ply_audio_start() end!");
}

// The decoder's codec for the movie's audio tag.
UB audio_codec(const fmt_movie_t* m) {
  // Tag 1 splits on the rate and bits word: 0x400 gives codec 0, other values 0x70. A tag not
  // listed, including 0 for a clip without sound, gets 0x20, so the set-up at open has a codec in
  // each case.
  switch (m->audio_fmt) {
    case 0x11u: return 0x60;
    case 1u: return m->pcm_rate_bits == 0x400u ? 0 : 0x70;
    case 0x2000u: return 0x50;
    default: return 0x20;
  }
}

// ---- pipe control

int idle_to_play(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  plyr_pipe_enter_play(0xb8008001u, v.pipe, v.resolved.data());
  // A request may fail; the negative handle is kept and the loops over the tracks pass it by, so
  // the pipe comes up without that track.
  for (auto& h : v.bufs.ext_handle) h = mw_ext_func(0xc1000011u, 0, 0);
  return 0;
}

void delete_buffers(void* ctx) {
  plyr_video_bufs_delete(vid(ctx).bufs);
  set_state(ctx, VIDEO_READY);
}

int play_to_idle(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  // Sound stops first, while the pipe still stands. stop_audio acts only on sound that was
  // started, and a clip that was opened but never played has a decoder set up with audio_active
  // still 0, hence the separate check that follows.
  stop_audio(v);
  // The audio decoder a clip's open set up goes with the pipe.
  if (adec_is_open()) {
    adec_stop();
    adec_wait_stopped();
    adec_close();
  }
  if (has_clip(get_state(ctx))) {
    // With parameter 0 the forced end also closes the clip and deletes its buffers, which normally
    // leaves VIDEO_READY. The second has_clip test deletes them only if that did not happen, so
    // they are not deleted twice.
    plyr_video_ctrl(304, 0, ctx);
    plyr_stop_decode();
    if (has_clip(get_state(ctx))) delete_buffers(ctx);
    set_state(ctx, VIDEO_READY);
  }
  plyr_pipe_release_formats(v.resolved.data());
  plyr_dsp_leave();
  for (auto& h : v.bufs.ext_handle) {
    if (h >= 0) mw_ext_func(0xc1000012u, 0, h);
    // Cleared so that later loops over the handles, and a second teardown, do not use a handle
    // already given back.
    h = -1;
  }
  mw_resource_cmd(0xb8000006u, 0xb8008001u, 0);
  return 0;
}

// Moves the pipe between idle and play. The transition runs wholly under the PLYR_EV_VOUT lock,
// and both states change only when it succeeds. A request for the state the pipe is already in
// does nothing and returns -1.
int pipe_control(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  std::uint32_t target = PIPE_IDLE;
  if (cmd == 0xc0000102u) {
    target = PIPE_PLAY;
  } else if (cmd != 0xc0000100u) {
    printk("plyr_video_pipe_control(): Cannot handle cmd 0x%x", cmd);
    arg = 0;
  }
  int r = -1;
  {
    FlagLock l(PLYR_EV_VOUT);
    if (v.pipe.state == PIPE_IDLE) {
      if (target == PIPE_PLAY) r = idle_to_play(ctx);
      else if (target != PIPE_IDLE) printk("plyr_video_stm_idle_transit_to(): Cannot do idle to %d", target);
    } else if (v.pipe.state == PIPE_PLAY) {
      if (target == PIPE_IDLE) r = play_to_idle(ctx);
      else if (target != PIPE_PLAY) printk("plyr_video_stm_play_transit_to(): Cannot do play to %d", target);
    }
    if (r == 0) {
      v.pipe.state = target;
      // A pipe in play without a clip is VIDEO_READY, the state in which an open makes new
      // buffers; an idle pipe is VIDEO_IDLE, in which an open is turned down.
      set_state(ctx, target == PIPE_IDLE ? VIDEO_IDLE : VIDEO_READY);
    }
  }
  // Sent after the lock is dropped, and also when nothing changed, with the state the pipe now
  // has. An arg with bit 0x80000 set keeps the change from the application.
  if (!(static_cast<std::uint32_t>(arg) & kNoGuard)) mw_send_msg(v.pipe.state);
  return r;
}

// ---- open

void open_request(VP_INT arg, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  auto* req = reinterpret_cast<VP_INT*>(arg);
  if (req == nullptr) return;
  auto* name = reinterpret_cast<char16_t*>(req[0]);
  const VP_INT stream_id = req[4];
  // The request block can go once its words are copied. The name is a block of its own and must
  // live until the end of this function, as the open hands its address on to the demux task.
  plyr_mpl_rel(req);
  const std::uint32_t s = get_state(ctx);
  if (s == VIDEO_IDLE) {
    printk("PLYR_VIDEO: open while the pipe is idle");
    dly_tsk(100);
  } else {
    // While this is set, the end of an output reset does not restart playback: the clip being
    // opened takes the old one's place. The reset messages in msg_handler clear it.
    v.open_pending = 1;
    bool ok = true;
    // Only VIDEO_READY lacks buffers. After a close that kept them, the state is VIDEO_CLOSED and
    // the next clip uses the same ones, which is also why a failed open deletes them only in the
    // first case.
    if (s == VIDEO_READY) {
      plyr_stop_decode();
      ok = plyr_video_bufs_create(v.bufs) == 0;
    }
    if (!ok || name == nullptr || plyr_video_open(name, stream_id, ctx) != 0) {
      // Nothing can play: the application hears of the stop at once, and
      // buffers made for this open go again.
      printk("PLYR_VIDEO: cannot open the clip");
      if (s == VIDEO_READY) plyr_video_bufs_delete(v.bufs);
      mw_send_msg(0x40040004u);
      mw_send_msg(0x4004000du);
    }
  }
  if (name != nullptr) plyr_mpl_rel(name);
}

}  // namespace

// Finds the clip, refuses what cannot be decoded, and only then touches the playback state: up to
// the last return of -1 the state, movie and buffer contents stay as they were. Then decoders and
// demuxer are prepared and the clip waits in VIDEO_OPENED; pictures start with the first playback
// command.
int plyr_video_open(const char16_t* name, VP_INT stream_id, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  // Read before any set-up below, as it decides whether zoom and centre are kept.
  const bool was_idle = iav_get_decode_state() == DEC_IDLE_STATE;
  fmt_movie_t* m = nullptr;
  std::array<char16_t, kNameChars> clip{};
  // For this type the name is a playlist's, and the clip examined here is its first item. The
  // demuxer is still given the playlist's own name further down, so that it can go through all the
  // items.
  if (fmt_get_file_type(name) == 0x11) {
    std::int32_t pos = 0;
    VP_INT first[3] = {w(clip.data()), kNameChars, w(&pos)};  // name, its room, the mark's position
    if (mw_playlist_cmd(0xbd000027u, w(name), 0) >= 0) {
      mw_playlist_cmd(0xbd00001au, w(first), 0);
      mw_playlist_cmd(0xbd000028u, w(name), 1);
    }
  } else {
    // Copies at most 63 characters; the last of the 64 places is kept for the terminator written
    // below.
    for (int i = 0; i < kNameChars - 1 && name[i] != 0; ++i) clip[static_cast<std::size_t>(i)] = name[i];
  }
  clip[kNameChars - 1] = 0;
  m = fmt_cache_movie(clip.data());
  if (m == nullptr) return -1;
  // A cached movie that was parsed before is not read again. The flag is tested a second time
  // below, since a clip nobody could parse has no reliable cabac field and is left to the DSP.
  if (m->parsed == 0) {
    const mw_format_ops* fmt = nullptr;
    if (plyr_find_format_ops(clip.data(), PLYR_MAX_FORMATS, v.resolved.data(), &fmt) == 1 && fmt != nullptr)
      fmt_get_media_info(fmt, m, stream_id, stream_id);
  }
  // Refused before anything is started: a decoder needs a size and a rate.
  if (m->width == 0 || m->height == 0 || m->rate == 0 || m->scale == 0) {
    printk("PLYR_VIDEO: clip %dx%d at %d/%d cannot be decoded", static_cast<int>(m->width),
           static_cast<int>(m->height), static_cast<int>(m->rate), static_cast<int>(m->scale));
    return -1;
  }
  // The DSP decodes CABAC clips itself; others go through the software path.
  const bool software = m->parsed != 0 && m->cabac == 0;
  if (software) {
    const int r = plyr_cavlc_alloc_buffers();
    // The steps run left to right and stop at the first that fails; the one release call covers
    // whichever of them were done. The setup comes last because it needs the output ring to exist.
    if (r != 0 || plyr_cavlc_create_output(kSoftwareRing) <= 0 || plyr_cavlc_setup(v.bufs.bits_obj) != 0) {
      printk("PLYR_VIDEO: no software decoder for a CAVLC clip (buffer %d)", r);
      plyr_cavlc_release();
      return -1;
    }
  }
  v.movie = m;
  v.stream_id = stream_id;
  // Zoom and centre survive from clip to clip while the size stays the same. A new size or an idle
  // decoder resets them: 1920x1080 gives a centre of 960, 540 and zoom 100.
  if (was_idle || static_cast<std::int32_t>(m->width) != v.src_width ||
      static_cast<std::int32_t>(m->height) != v.src_height) {
    v.src_width = static_cast<std::int32_t>(m->width);
    v.src_height = static_cast<std::int32_t>(m->height);
    v.center_x = v.src_width / 2;
    v.center_y = v.src_height / 2;
    v.zoom = 100;
  }
  v.dec_setup = dsp_h264_dec_setup_param_t{};
  v.dmx.err_count = 0;
  v.dmx.err_reported = 0;
  v.dec_setup.obj = static_cast<std::uint32_t>(v.bufs.bits_obj);
  // Both objects are emptied before the demuxer hears of the clip, so no data of the last clip
  // stands ahead of the new one's.
  iavobj_flush(v.bufs.bits_obj);
  iavobj_flush(v.bufs.audio_obj);
  v.audio_setup = adec_setup_t{};
  v.audio_setup.codec = audio_codec(m);
  v.audio_setup.obj = static_cast<UB>(v.bufs.audio_obj);
  // A clip without sound, or without a known rate, is set up at 48000, since the audio decoder is
  // prepared for every clip that opens.
  v.audio_setup.rate = m->audio_fmt != 0 && m->sample_rate != 0 ? m->sample_rate : 48000;
  v.audio_setup.channels = static_cast<UB>(m->channels);
  v.audio_setup.adpcm_samples = m->audio_fmt == 0x11u ? m->frmsz_a : 0;
  // The movie record tells the demuxer where to write. The objects report their last byte while
  // the record wants the address after it: base 0x1000 and limit 0x4fff give a vbits_limit of
  // 0x5000.
  m->vobj_id = static_cast<std::uint32_t>(v.bufs.bits_obj);
  m->vbits_base = iavobj_get_bits_base(v.bufs.bits_obj);
  m->vbits_limit = iavobj_get_bits_limit(v.bufs.bits_obj) + 1;
  m->aobj_id = static_cast<std::uint32_t>(v.bufs.audio_obj);
  m->abits_base = iavobj_get_bits_base(v.bufs.audio_obj);
  m->abits_limit = iavobj_get_bits_limit(v.bufs.audio_obj) + 1;
  m->vdts_off = 0;
  m->apts_start = 0;
  for (int ch = 0; ch < 2; ++ch)
    v.vout_active[static_cast<std::size_t>(ch)] = static_cast<std::uint16_t>(mw_display_cmd(0xb7000008u, ch, 1) != 0);
  v.sw_decode = software ? 1 : 0;
  const int second = software ? plyr_cavlc_output_object() : 0;
  // In the software path the DSP reads from the worker's output ring, passed as the second object,
  // and the last argument is 0; otherwise there is no second object. A refusal is only logged and
  // the open goes on.
  if (setup_h264_decode(&v.dec_setup, second, software ? 0 : 1) != 0) printk("PLYR_VIDEO: decoder set-up refused");
  // The audio decoder takes its object now: the prefeed fills it.
  wait_audio_decoder_stopped();
  setup_audio_decode(&v.audio_setup);
  // The feed is stopped around the command and let go by plyr_video_demux_sync, the bracket used
  // wherever the demuxer's position or the buffers change. The state is set inside it, so feeding
  // resumes with the clip already open.
  plyr_video_demux_stop_feed(ctx);
  demux_cmd(ctx, 0xc0000808u, w(name));
  set_state(ctx, VIDEO_OPENED);
  plyr_video_demux_sync(ctx);
  // 0 means from the first picture: the first playback command passes resume_vpts as its start
  // time, and a jump made before it replaces the 0.
  v.resume_vpts = 0;
  v.audio_active = 0;
  v.frame_period = fmt_frame_ticks(m);
  return 0;
}

// Lets the clip go but keeps the buffers, leaving VIDEO_CLOSED; deleting them is up to the caller.
// With no clip open it returns at once. A state that should have been stopped first is logged and
// closed all the same.
int plyr_video_close(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const std::uint32_t s = get_state(ctx);
  if (s == VIDEO_IDLE || s == VIDEO_READY || s == VIDEO_CLOSED) return 0;
  if (s != VIDEO_OPENED && s != VIDEO_STOPPED && s != VIDEO_SUSPENDED)
    printk("PLYR_VIDEO: Close at error state %d", static_cast<int>(s));
  v.closed_sw = v.sw_decode;
  // The worker stops before its buffers are released, as it would otherwise still be writing to
  // them. sw_decode is cleared afterwards, and closed_sw remembers which path the clip used.
  if (v.sw_decode != 0) {
    plyr_cavlc_worker_stop();
    plyr_cavlc_release();
  }
  v.sw_decode = 0;
  // Takes back the two notices that register_notices asked for, so the emptying object no longer
  // sends messages to the demux task.
  iavobj_clear_frame_thres(v.bufs.bits_obj);
  iavobj_clear_mem_runout(v.bufs.bits_obj);
  plyr_video_demux_stop_feed(ctx);
  demux_cmd(ctx, 0xc0000800u, 0);
  plyr_video_demux_sync(ctx);
  // Cleared only after the demuxer answered the close and the feed is in step again. From here on
  // step_of falls back to 1.
  v.movie = nullptr;
  set_state(ctx, VIDEO_CLOSED);
  return 0;
}

// ---- starts

int plyr_video_play_start(std::uint64_t t, int restart, void* ctx) {
  // Starts normal play, from t when restart is set, or by resuming the paused decoder. t is the
  // time of the last picture shown, so the target is one period later; t of 0 means the first
  // picture and sends no seek. Returns -1 when the demuxer cannot feed, with the decoder not
  // started.
  plyr_video_ctx& v = vid(ctx);
  const std::uint32_t half = v.frame_period / 2;
  const std::uint32_t ex = get_latest_pts();
  plyr_video_demux_stop_feed(ctx);
  set_direction(ctx, 0);
  if (restart) {
    software_flush(v);
    iavobj_flush(v.bufs.bits_obj);
    v.restart_flag = 0;
  }
  // Emptied on a resume too: after a pause the sound is fed anew from t, and what was left in the
  // object would play ahead of it.
  iavobj_flush(v.bufs.audio_obj);
  demux_cmd(ctx, 0xc0000809u, 1);
  std::uint64_t target = 0;
  std::uint32_t fed = 0;
  const bool sound = v.movie != nullptr && v.movie->audio_fmt != 0;
  if (t == 0) {
    target = plyr_video_frame_time(ctx);
  } else {
    target = t + v.frame_period;
    if (restart) {
      // The seek must come before the feed, and the time extension restarts from the same t, so
      // that the DSP's 31-bit times map back to the right 64-bit ones.
      demux_time_cmd(ctx, 0xc000080au, t);
      plyr_vpts_start(plyr_video_vpts_ext(), t);
      demux_cmd(ctx, 0xc0000802u, 16);
      const int got = plyr_video_demux_last_feed();
      if (got < 0) {
        plyr_video_demux_sync(ctx);
        return -1;
      }
      fed += static_cast<std::uint32_t>(got);
    }
    if (sound) demux_time_cmd(ctx, 0xc0000805u, t);
  }
  const std::uint32_t gap = ex > (target & kTime31) ? ex - (target & kTime31) : (target & kTime31) - ex;
  // A target too near the time already shown cannot be told from it, so it moves on one picture.
  // With a period of 3003, ex at 90000 and a target of 90500, the gap of 500 is under 1501 and the
  // target becomes 93503.
  if (gap <= half) target += v.frame_period;
  if (restart) {
    // The pictures in one second of the 90 kHz clock: a period of 3003 gives 29. An unknown period
    // of 0 gives 0 rather than a division by zero.
    const std::uint32_t k = v.frame_period != 0 ? 90000u / v.frame_period : 0;
    printk("PLYR_VIDEO: prefeed %d frames to maintain at least 1 sec bitstreams in buffer", static_cast<int>(k));
    demux_cmd(ctx, sound ? 0xc0000801u : 0xc0000802u, static_cast<VP_INT>(k));
    const int got = plyr_video_demux_last_feed();
    if (got < 0) {
      plyr_video_demux_sync(ctx);
      return -1;
    }
    fed += static_cast<std::uint32_t>(got);
  }
  const std::uint64_t end = plyr_video_total_time(ctx);
  // The cut to the end also keeps the unsigned end - target below from wrapping.
  target = std::min(target, end);
  const std::uint64_t next = plyr_video_next_item_time(ctx, target);
  v.audio_active = 0;
  // No sound within 0.85 s of the end or of the next item.
  if (sound && end - target > 76800) {
    if (next - target <= 76800) {
      printk("PLYR_VIDEO: too close to next plist, skip start audio...next vpts %lld, plst nxt vpts %lld, last vpts %lld",
             static_cast<long long>(target), static_cast<long long>(next), static_cast<long long>(end));
    } else {
      start_audio(v, target);
      iav_arm_audio_sync_at(static_cast<std::uint32_t>(target) & kTime31, v.frame_period);
    }
  }
  set_speed(0x100, 0);
  if (restart) {
    // The order matters: the decoder starts on the prefed pictures, the DSP is seen to run, the
    // worker adds its share, and only then is the state VIDEO_PLAY.
    start_decoder(ctx, fed, target);
    plyr_video_wait_dsp_run();
    software_feed(v);
    set_state(ctx, VIDEO_PLAY);
  } else {
    set_video_trick_play(3);
    FlagLock l(PLYR_EV_VSTATE);
    // Resuming during the end's run-out must not leave VIDEO_TRANSIT if the demuxer has already
    // fed the last picture, or the coming end would be ignored. If it has more to feed, the
    // run-out is off and play is entered directly.
    if (v.state == VIDEO_TRANSIT && plyr_video_demux_eos_state(ctx) != 0) v.parked_state = VIDEO_PLAY;
    else v.state = VIDEO_PLAY;
  }
  plyr_video_demux_sync(ctx);
  // The feed was let go just before: the target may lie beyond what was prefed, so waiting with
  // the feed still stopped could last for ever.
  wait_target(ctx, ex, target);
  return 0;
}

// Starts the decoder afresh at t and holds it on a picture. It flushes and seeks every time, so
// the caller must have stopped a running decode. A t of 0 means the first picture, and the
// direction then becomes forward.
int plyr_video_pause_start(std::uint64_t t, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const std::uint64_t now = plyr_video_get_cur_vpts(0, ctx);
  const std::uint32_t ex = static_cast<std::uint32_t>(now);
  plyr_video_demux_stop_feed(ctx);
  software_flush(v);
  iavobj_flush(v.bufs.bits_obj);
  if (t == 0) set_direction(ctx, 0);
  demux_cmd(ctx, 0xc0000809u, 1);
  if (plyr_video_get_direction(ctx) == 0) {
    if (t != 0) {
      demux_time_cmd(ctx, 0xc000080au, t);
      plyr_vpts_start(plyr_video_vpts_ext(), t);
    } else {
      t = plyr_video_frame_time(ctx);
    }
    demux_cmd(ctx, 0xc0000802u, 16);
  } else {
    demux_cmd(ctx, 0xc0000809u, 1);
    if (t != 0) {
      demux_time_cmd(ctx, 0xc000080bu, t);
      plyr_vpts_start(plyr_video_vpts_ext(), t);
    } else {
      t = plyr_video_total_time(ctx);
    }
    demux_cmd(ctx, 0xc0000803u, 16);
  }
  const int fed = plyr_video_demux_last_feed();
  // Nothing could be fed: the feed is let go again and the decoder is not started. The state stays
  // as it was, for the caller to deal with.
  if (fed < 0) {
    plyr_video_demux_sync(ctx);
    return -1;
  }
  set_speed(0x100, plyr_video_get_direction(ctx));
  start_decoder(ctx, static_cast<std::uint32_t>(fed), t);
  // The hold goes in right behind the start, then a single step, so the decoder comes up paused
  // and shows one picture instead of playing on.
  set_video_trick_play(2);
  set_video_trick_play(4);
  plyr_video_wait_dsp_run();
  software_feed(v);
  set_state(ctx, VIDEO_PAUSE);
  plyr_video_demux_sync(ctx);
  wait_target(ctx, ex, t);
  return 0;
}

namespace {

// The feed stopped for a scan's start in direction dir; the DSP's latest
// time before it.
std::uint32_t scan_enter(void* ctx, std::uint32_t speed, int restart, std::uint32_t dir) {
  plyr_video_ctx& v = vid(ctx);
  // Taken before the feed stops and anything is flushed: the wait at the scan's end compares
  // against the time from before the change.
  const std::uint32_t ex = get_latest_pts();
  plyr_video_demux_stop_feed(ctx);
  // A scan above normal speed is fed with pictures left out, so what is in the buffer does not
  // suit normal play. The flag makes the later return to play, from the scan or from a pause in
  // it, restart the decoder.
  v.restart_flag = speed > 0x100 ? 1 : 0;
  set_direction(ctx, dir);
  if (restart) {
    software_flush(v);
    iavobj_flush(v.bufs.bits_obj);
  }
  return ex;
}

// A scan's restart feed: the pictures per step, a seek when at is not 0,
// then n pictures; their count, or -1 when none can be fed.
int scan_prefeed(void* ctx, std::uint32_t step, std::uint32_t seek, std::uint64_t at, std::uint32_t feed, VP_INT n) {
  demux_cmd(ctx, 0xc0000809u, static_cast<VP_INT>(step));
  if (at != 0) {
    demux_time_cmd(ctx, seek, at);
    plyr_vpts_start(plyr_video_vpts_ext(), at);
  }
  demux_cmd(ctx, feed, n);
  const int fed = plyr_video_demux_last_feed();
  // On failure the feed is let go here, so callers need only return; they do so before they touch
  // the speed or the decoder.
  if (fed < 0) plyr_video_demux_sync(ctx);
  return fed;
}

// The EXT tracks follow the scan's way (0x10000 forward, 0x20000 backward).
void ext_scan_way(plyr_video_ctx& v, VP_INT way) {
  for (const int h : v.bufs.ext_handle) {
    if (h < 0) continue;
    mw_ext_func(0xc1000013u, way, h);
    mw_ext_func(0xc100000au, 0, h);
  }
}

// The decoder started on what was fed, or the paused one resumed; the demux
// feeds again.
void scan_go(void* ctx, bool restart, int fed, std::uint64_t target, std::uint32_t speed, std::uint32_t state) {
  if (restart) {
    start_decoder(ctx, static_cast<std::uint32_t>(fed), target, speed);
    plyr_video_wait_dsp_run();
    software_feed(vid(ctx));
    // A restarted decoder has no old end left to run out, so the state is simply set. A resumed
    // one may still have its end ahead, and enter_state then parks the new state.
    set_state(ctx, state);
  } else {
    set_video_trick_play(3);
    enter_state(ctx, state);
  }
  plyr_video_demux_sync(ctx);
}

// Too few pictures fed before the end to wait for the target.
bool few_fed_at_end(void* ctx, bool restart, int fed) {
  const plyr_video_ctx& v = vid(ctx);
  const std::uint32_t vno = v.movie != nullptr ? v.movie->vno : 0;
  return restart && plyr_video_demux_eos_state(ctx) != 0 && ((vno == 1 && fed < 2) || (vno == 2 && fed < 3));
}

}  // namespace

int plyr_video_fwd_scan_start(std::uint64_t t, std::uint32_t speed, int restart, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const std::uint32_t ex = scan_enter(ctx, speed, restart, 0);
  // Forward the first new picture is one period after t, or the clip's first picture for t of 0,
  // and never past the end.
  std::uint64_t target = t == 0 ? plyr_video_frame_time(ctx) : t + v.frame_period;
  target = std::min(target, plyr_video_total_time(ctx));
  int fed = 0;
  if (restart) {
    fed = scan_prefeed(ctx, step_of(ctx), 0xc000080au, t, 0xc0000802u, 16);
    if (fed < 0) return -1;
  }
  ext_scan_way(v, 0x10000);
  set_speed(speed, 0);
  scan_go(ctx, restart, fed, target, speed, VIDEO_FWD_SCAN);
  if (few_fed_at_end(ctx, restart, fed)) {
    printk("PLYR_VIDEO: FWD scan vno = 1 after flushed, skip wait target vpts");
    return 0;
  }
  wait_target(ctx, ex, target);
  return 0;
}

int plyr_video_bwd_scan_start(std::uint64_t t, std::uint32_t speed, int restart, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const std::uint32_t ex = scan_enter(ctx, speed, restart, 1);
  const std::uint64_t total = plyr_video_total_time(ctx);
  // Backward the target lies one period below t. With a period of 3003, t of 9000 gives 5997, t of
  // 2000 gives 0, and t of 0, no time yet, gives the end. The next line raises it to the first
  // picture's time.
  std::uint64_t target = t != 0 && t > v.frame_period ? t - v.frame_period : t != 0 ? 0 : total;
  target = std::max<std::uint64_t>(target, plyr_video_frame_time(ctx));
  int fed = 0;
  std::uint32_t step = 1;
  if (restart) {
    step = step_of(ctx);
    // From the open the demuxer stands at the first picture: backward
    // play begins at the end.
    fed = scan_prefeed(ctx, step, 0xc000080bu, t != 0 ? t : total, 0xc0000803u, 32);
    if (fed < 0) return -1;
  }
  ext_scan_way(v, 0x20000);
  set_speed(speed, 1);
  const fmt_movie_t* m = v.movie;
  if (restart && m != nullptr && m->M <= step) {
    // An open first GOP shows its first pictures only after M - 1 others.
    const std::uint64_t first = plyr_video_frame_time(ctx);
    // With an open GOP, M of 3 and a vdelta of 3003, the lowest time that shows is 6006 above the
    // first picture; a lower target would never be reached and the wait would be in vain.
    const std::uint64_t b = m->closed_gop != 0 ? first : first + static_cast<std::uint64_t>((m->M - 1) * m->vdelta);
    target = std::max(target, b);
  }
  scan_go(ctx, restart, fed, target, speed, VIDEO_BWD_SCAN);
  if (few_fed_at_end(ctx, restart, fed)) {
    printk("PLYR_VIDEO: BWD scan vno = 1 after flushed, skip wait target vpts");
    AMP_system_cmd(0xb0000022u, 15, 100);
    return 0;
  }
  wait_target(ctx, ex, target);
  return 0;
}

// ---- end of stream and errors

int plyr_video_eos(std::uint64_t t, std::uint32_t feed_cmd, void* ctx) {
  // Handles three reports by t. PLYR_NO_TIME is a forced stop, without messages. 0 means the
  // decoder has reached the end. Any other t says that the demuxer has fed the last picture, which
  // is at t: the decoder gets its limit and plays out in VIDEO_TRANSIT until the report with 0.
  plyr_video_ctx& v = vid(ctx);
  const std::uint32_t s = get_state(ctx);
  const bool playing = s == VIDEO_PLAY || s == VIDEO_PAUSE || s == VIDEO_FWD_SCAN || s == VIDEO_BWD_SCAN;
  if (t == PLYR_NO_TIME) {
    if (!playing && s != VIDEO_TRANSIT) return 0;
    stop_audio(v);
    flush_ext(v);
    plyr_video_stop_decode(1, ctx);
    set_state(ctx, VIDEO_STOPPED);
    return 0;
  }
  if (t == 0) {
    // Only a run-out that was armed can end; a late report after a stop or a new start is dropped.
    // The application gets its two messages after the state is VIDEO_STOPPED.
    if (s != VIDEO_TRANSIT) return 0;
    stop_audio(v);
    flush_ext(v);
    plyr_video_stop_decode(1, ctx);
    set_state(ctx, VIDEO_STOPPED);
    mw_send_msg(0x40040001u);
    mw_send_msg(0x40040004u);
    return 0;
  }
  std::uint32_t dir = 0, step = 1;
  // 5 stands for normal play, forward with step 1. Otherwise the upper half holds the way and the
  // lower half the step: 0x10004 is forward with step 4, 0x20004 backward with step 4.
  if (feed_cmd != 5) {
    dir = (feed_cmd >> 16) == 1 ? 0 : 1;
    step = feed_cmd & 0xffffu;
  }
  const std::uint32_t cur_step = s == VIDEO_PLAY || s == VIDEO_PAUSE ? 1 : step_of(ctx);
  // The report may have been queued before the speed or direction changed. One that does not match
  // the present feed speaks of an end that no longer holds, and acting on it would stop the new
  // playback early.
  if (!playing || plyr_video_get_direction(ctx) != dir || cur_step != step) return 0;
  v.resume_vpts = t;
  v.eos_vpts = static_cast<std::uint32_t>(t) & kTime31;
  // Backward the decoder comes down from above: a window above the first
  // picture would end the scan one picture early, before the first shows.
  v.eos_window = dir == 1 ? v.frame_period / 2 : target_span(ctx, cur_step);
  iav_set_dec_limits(v.eos_vpts, v.eos_window, 1);
  FlagLock l(PLYR_EV_VSTATE);
  // The commands that arrive during the run-out are handled as in this state, and a pause or
  // resume replaces it. The limits are already set, so the state never says run-out without an end
  // to come.
  v.parked_state = v.state;
  v.state = VIDEO_TRANSIT;
  return 0;
}

// Stops playback after an error and sends the same two messages as a failed open. The state
// changes to VIDEO_STOPPED before the application is told, and a second error while stopped
// returns -1 without repeating them.
int plyr_video_error_force_stop(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const std::uint32_t s = get_state(ctx);
  if (s == VIDEO_STOPPED) {
    printk("PLYR_VIDEO: Already force stop, please wait.");
    return -1;
  }
  printk("PLYR_VIDEO: plyr_video_error_force_stop. Current state %d", static_cast<int>(s));
  plyr_video_stop_decode(0, ctx);
  set_state(ctx, VIDEO_STOPPED);
  mw_send_msg(0x40040004u);
  stop_audio(v);
  flush_ext(v);
  mw_send_msg(0x4004000du);
  return 0;
}

// ---- playlist crossing

namespace {

// The audio decoder stopped and its object emptied; the demuxer resumes at
// t with (audio) or without its sound, the feed stopped meanwhile.
void demux_resume_at(void* ctx, std::uint32_t code, std::uint64_t t) {
  plyr_video_ctx& v = vid(ctx);
  // The feed is still stopped on return, and the caller must let it go with plyr_video_demux_sync.
  // The audio decoder has to be stopped before the call, as its object is emptied here.
  plyr_video_demux_stop_feed(ctx);
  iavobj_flush(v.bufs.audio_obj);
  demux_time_cmd(ctx, code, t);
}

// Back from the end's run-out: a crossing keeps the state it parked.
void unpark(void* ctx, std::uint32_t s) {
  // s is the state the caller read at its start. The live state is tested again under the lock,
  // since it may have left VIDEO_TRANSIT in between.
  if (s != VIDEO_TRANSIT) return;
  FlagLock l(PLYR_EV_VSTATE);
  plyr_video_ctx& v = vid(ctx);
  if (v.state == VIDEO_TRANSIT) v.state = v.parked_state;
}

}  // namespace

// Lines the sound up again after the playlist moves to another item. It picks a time a little
// ahead, has the demuxer feed sound from there, checks the clock again because that took time, and
// then starts the decoder. If the next crossing or the end is under a second away, the item stays
// silent.
int plyr_video_resume_audio(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const std::uint64_t now = plyr_video_get_cur_vpts(0, ctx);
  // 54000 ticks are 0.6 s, the lead needed to stop, seek and feed. Without a current time the last
  // resume time stands in.
  std::uint64_t r = (now == PLYR_NO_TIME ? v.resume_vpts : now) + 54000;
  const std::uint64_t end = plyr_video_total_time(ctx);
  std::uint64_t next = plyr_video_next_item_time(ctx, r);
  const std::uint32_t s = get_state(ctx);
  // With now at 900000, r is 954000; a next item at 1000000 lies below 1044000, so the sound is
  // not brought back for so short a stretch.
  if (v.audio_active == 0 || next <= r + 90000) {
    if (v.audio_active != 0) {
      // The next crossing comes within a second: this item plays silent.
      stop_audio(v);
    }
    plyr_video_demux_stop_feed(ctx);
    if (plyr_video_get_direction(ctx) == 0) {
      iavobj_flush(v.bufs.audio_obj);
      printk("PLYR_VIDEO: Start fake resume a...");
      demux_time_cmd(ctx, 0xc0000804u, r);
    }
    iavobj_flush(v.bufs.audio_obj);
    plyr_video_demux_sync(ctx);
    unpark(ctx, s);
    printk("PLYR_VIDEO: No audio, do not need to force pause and resume audio...");
    printk("audio %d, resume pts %lld, nxt pts %lld", static_cast<int>(v.audio_active), static_cast<long long>(r),
           static_cast<long long>(next));
    return 0;
  }
  printk("PLYR_VIDEO: force pause resume audio start. resume pts %lld, nxt_vpts %lld", static_cast<long long>(r),
         static_cast<long long>(next));
  // The old item's sound stops before its object is emptied under it.
  stop_audio(v);
  demux_resume_at(ctx, 0xc0000805u, r);
  unpark(ctx, s);
  plyr_video_demux_sync(ctx);
  plyr_post_demux_msg(0x50000000u, 8, 0);
  bool skip = false;
  const std::uint64_t c = plyr_video_get_cur_vpts(0, ctx);
  // Time went by during the stop and the seek. The start needs 27000 ticks, 0.3 s, ahead of the
  // picture now shown: with r at 954000 and c at 940000, t is 967000 and r moves there, unless the
  // next item starts by 1057000.
  const std::uint64_t t = (c == PLYR_NO_TIME ? r : c) + 27000;
  if (t > r) {
    if (next <= t + 90000) {
      printk("PLYR_VIDEO: Skip audio in second check... cut vpts %lld, nxt vpts %lld", static_cast<long long>(t),
             static_cast<long long>(next));
      skip = true;
    } else {
      printk("PLYR_VIDEO: Change resume vpts from %lld to %lld. (cur %lld)", static_cast<long long>(r),
             static_cast<long long>(t), static_cast<long long>(c));
      r = t;
    }
  }
  // Asked again because r may have moved. The test end > r comes first so that the unsigned
  // difference cannot wrap.
  next = plyr_video_next_item_time(ctx, r);
  if (!skip && end > r && end - r > 90000 && next > r + 90000) {
    start_audio(v, r);
    printk("PLYR_VIDEO: audio resume pts %lld, cur vpts %lld", static_cast<long long>(r),
           static_cast<long long>(plyr_video_get_cur_vpts(0, ctx)));
    const std::uint64_t c3 = plyr_video_get_cur_vpts(0, ctx);
    const bool late = c3 != PLYR_NO_TIME && c3 > r;
    // If the pictures have already passed r, the sound joins 0.1 s, 9000 ticks, after the present
    // one instead of at a time that will not come again.
    const std::uint64_t g = late ? c3 + 9000 : r;
    iav_arm_audio_sync_at(static_cast<std::uint32_t>(g) & kTime31, v.frame_period);
    plyr_video_wait_resume_vpts(static_cast<std::uint32_t>(c3 == PLYR_NO_TIME ? 0 : c3) & kTime31, g, ctx);
    // Sent to both outputs only after the wait for the resume time; stop_audio sends them the
    // matching 0xb1000007 command.
    mw_monitor_cmd(0xb1000006u, amp_mon_ids.vout, 0);
    mw_monitor_cmd(0xb1000006u, amp_mon_ids.vout2, 0);
  } else {
    if (!skip) printk("PLYR_VIDEO: Skip audio in second check...");
    // No sound is started, so what the demuxer already fed is dropped. audio_active stays 0 from
    // the stop_audio above.
    iavobj_flush(v.bufs.audio_obj);
  }
  printk("PLYR_VIDEO: force pause resume audio end ...");
  return 0;
}

// Handles an item's end inside a playlist. A t of 0 says that the crossing has happened, and the
// sound is brought in line with the new item. Any other t is the coming crossing's time, for which
// the decoder gets a limit while the state stays as it is.
int plyr_video_plist_eos(std::uint64_t t, std::uint32_t, std::uint32_t feed_cmd, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const std::uint64_t c = plyr_video_get_cur_vpts(0, ctx);
  const std::uint64_t now = c == PLYR_NO_TIME ? v.resume_vpts : c;
  const std::uint64_t next = plyr_video_next_item_time(ctx, now);
  const std::uint32_t s = get_state(ctx);
  if (t == 0) {
    if (s == VIDEO_IDLE) {
      printk("PLYR_VIDEO: state is IDLE, skip IAV PLIST EOS.");
      return 0;
    }
    // The item that plays now: the last whose start is not after the decoder.
    const fmt_movie_t* m = v.movie;
    // Items are tried in order until one starts after now or does not exist. With starts at 0,
    // 900000 and 1800000 and now at 1000000, the second item is taken. An item without a record
    // leaves the one found before.
    for (int n = 0;; ++n) {
      const std::uint64_t start = plyr_video_item_start_time(ctx, n);
      if (start == PLYR_NO_TIME || start > now) break;
      // The demuxer's own record: a lookup in the format cache could take
      // the slot of a record the timeline still plays from.
      if (const fmt_movie_t* item = plyr_video_item_movie(ctx, n)) m = item;
    }
    const std::uint32_t playing = s == VIDEO_TRANSIT ? v.parked_state : s;
    // Says whether this item should have sound, as plyr_video_resume_audio decides by the flag. So
    // sound can return after a silent item and stays off for one without any. In scans the flag is
    // left alone.
    if (playing == VIDEO_PLAY && m != nullptr) v.audio_active = m->audio_fmt != 0 ? 1 : 0;
    plyr_video_resume_audio(ctx);
    for (const int h : v.bufs.ext_handle)
      if (h >= 0) mw_ext_func(0xc100000au, 0, h);
    return 0;
  }
  // Only normal play crosses with a limit. A t more than 100 ticks past the next item's start
  // belongs to a later crossing: with next at 900000, 900100 is accepted and 900101 is dropped.
  if (feed_cmd != 5 || next + 100 < t) return 0;
  v.resume_vpts = t;
  std::array<std::uint8_t, 2> rates{};
  const int n = output_rates(v, rates);
  const std::uint32_t span = plyr_video_target_span(v.frame_period, 1, rates.data(), n);
  iav_set_dec_limits2(static_cast<std::uint32_t>(t) & kTime31, span, 1);
  return 0;
}

// ---- output reset

int plyr_video_vout_suspend(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  // Each count is taken back by one of the reset messages in msg_handler, and playback returns
  // only when the last is gone, so overlapping resets restore once.
  ++v.vout_reset_count;
  const std::uint32_t s = get_state(ctx);
  if (s != VIDEO_IDLE && s != VIDEO_READY && s != VIDEO_CLOSED && s != VIDEO_SUSPENDED) {
    if (s != VIDEO_OPENED && s != VIDEO_PAUSE && s != VIDEO_STOPPED) {
      // Held first: the time read is the picture left on the output, not
      // one the decoder shows on its way to the stop.
      set_video_trick_play(2);
      plyr_video_wait_pause_settle();
    }
    const std::uint64_t now = plyr_video_get_cur_vpts(0, ctx);
    // An unknown time leaves the last known one in place, so the restore still has somewhere to
    // start.
    if (now != PLYR_NO_TIME) v.resume_vpts = now;
    {
      // Running out to the end, the state to come back to is the parked one.
      FlagLock l(PLYR_EV_VSTATE);
      if (v.state != VIDEO_TRANSIT) v.parked_state = v.state;
    }
    v.saved_speed = v.speed;
    v.saved_frame_period = v.frame_period;
    v.saved_direction = plyr_video_get_direction(ctx);
    v.saved_vpts = v.resume_vpts;
    // A clip that was opened but not started has nothing to stop. It stays in VIDEO_OPENED, and
    // the restore leaves it alone.
    if (s != VIDEO_OPENED) {
      stop_audio(v);
      flush_ext(v);
      plyr_video_demux_stop_feed(ctx);
      plyr_video_stop_decode(1, ctx);
      // Read again, since the stop can settle resume_vpts on a newer value than the one saved
      // above.
      v.saved_vpts = v.resume_vpts;
      set_state(ctx, VIDEO_SUSPENDED);
      plyr_video_demux_sync(ctx);
    }
  }
  plyr_stop_decode();
  return 0;
}

// Rebuilds what plyr_video_vout_suspend stopped: the decoders are set up, speed, period and
// direction are put back, and the parked state picks the start function. The values must be back
// first, as the starts read them. Nothing is done in another state than VIDEO_SUSPENDED.
int plyr_video_vout_restore(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  if (get_state(ctx) != VIDEO_SUSPENDED) return v.bufs.bits_obj == -1 ? -1 : 0;
  // A suspension that cannot be undone ends as an error stop, so the
  // application hears of it and the player takes a new open.
  const bool known = v.parked_state == VIDEO_PLAY || v.parked_state == VIDEO_FWD_SCAN ||
                     v.parked_state == VIDEO_BWD_SCAN || v.parked_state == VIDEO_STOPPED ||
                     v.parked_state == VIDEO_PAUSE;
  if (v.bufs.bits_obj == -1 || !known) {
    plyr_video_error_force_stop(ctx);
    return -1;
  }
  for (int ch = 0; ch < 2; ++ch)
    v.vout_active[static_cast<std::size_t>(ch)] = static_cast<std::uint16_t>(mw_display_cmd(0xb7000008u, ch, 1) != 0);
  // The DSP left decoding for the change: its decoder is set up again.
  const int second = v.sw_decode != 0 ? plyr_cavlc_output_object() : 0;
  if (setup_h264_decode(&v.dec_setup, second, v.sw_decode != 0 ? 0 : 1) != 0)
    printk("PLYR_VIDEO: decoder set-up refused");
  wait_audio_decoder_stopped();
  setup_audio_decode(&v.audio_setup);
  v.speed = v.saved_speed;
  v.frame_period = v.saved_frame_period;
  set_direction(ctx, v.saved_direction);
  std::uint64_t t = v.saved_vpts;
  switch (v.parked_state) {
    case VIDEO_PLAY: return plyr_video_play_start(t, 1, ctx);
    case VIDEO_FWD_SCAN: return plyr_video_fwd_scan_start(t, v.saved_speed, 1, ctx);
    case VIDEO_BWD_SCAN: return plyr_video_bwd_scan_start(t, v.saved_speed, 1, ctx);
    case VIDEO_STOPPED:
      // An ended clip shows its last picture again (the paused feed reaches
      // the end once more, so it ends again there).
      t = std::min(std::max<std::uint64_t>(t, v.frame_period), plyr_video_total_time(ctx));
      v.parked_state = VIDEO_PAUSE;
      return plyr_video_pause_start(t, ctx);
    // Only VIDEO_PAUSE comes here; the check on the parked state above has turned away the rest.
    default: return plyr_video_pause_start(t, ctx);
  }
}

namespace {

std::uint64_t cur_time(void* ctx) { return plyr_video_get_cur_vpts(0, ctx); }

// A jump's time: after the first picture and not past the end.
std::uint64_t jump_time(void* ctx, VP_INT ms) {
  const plyr_video_ctx& v = vid(ctx);
  // 90 ticks make a millisecond, so 10000 ms become 900000. A jump to 0 becomes one picture period
  // instead, because the start functions take 0 as no seek. A negative value turns into a very
  // large one and ends up at the clip's end.
  const std::uint64_t t = static_cast<std::uint64_t>(static_cast<std::uint32_t>(ms)) * 90u;
  return std::min(std::max<std::uint64_t>(t, v.frame_period), plyr_video_total_time(ctx));
}

// Where 320 (param ms) or 322 (item param) goes; all ones for no such item.
std::uint64_t target_of(std::uint32_t op, VP_INT param, void* ctx) {
  if (op == 320) return jump_time(ctx, param);
  const std::uint64_t t = plyr_video_item_start_time(ctx, static_cast<int>(param));
  // One period is added for the same reason: an item that starts at 0 must not look like a start
  // without a seek.
  return t == PLYR_NO_TIME ? t : t + vid(ctx).frame_period;
}

void pause_now(void* ctx, bool stop_sound) {
  plyr_video_ctx& v = vid(ctx);
  // The pictures are held before the sound is stopped. Only normal play asks for the sound part,
  // as the scans have stopped it on entry.
  set_video_trick_play(2);
  if (stop_sound) {
    AMP_system_cmd(0xb0000025u, 1, 50);
    stop_audio(v);
    flush_ext(v);
  }
  enter_state(ctx, VIDEO_PAUSE);
}

// Leaves the running decode for a new start: stopped when the new one must
// restart, else paused and settled so that it resumes where it is.
void hold_decode(void* ctx, bool restart) {
  if (restart) {
    plyr_video_stop_decode(1, ctx);
  } else {
    set_video_trick_play(2);
    plyr_video_wait_pause_settle();
  }
}

int play_to_fwd_scan(std::uint32_t speed, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  stop_audio(v);
  flush_ext(v);
  const bool restart = speed > 0x100;
  hold_decode(ctx, restart);
  // A slow scan goes on with the pictures already in the buffer. If the demuxer has reached the
  // end, the run-out state is set first, so that the scan's state is parked and the end still
  // arrives.
  if (!restart && plyr_video_demux_eos_state(ctx) != 0) set_state(ctx, VIDEO_TRANSIT);
  return plyr_video_fwd_scan_start(cur_time(ctx), speed, restart ? 1 : 0, ctx);
}

// The first command after an open. Starts take resume_vpts, 0 or the time a jump left there, and
// always restart, since no decode is running. Jumps only store their time and leave the clip in
// VIDEO_OPENED.
int opened_ctrl(std::uint32_t op, VP_INT param, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  switch (op) {
    case 310:
      if (static_cast<std::uint32_t>(param) == 0x100) {
        v.parked_state = VIDEO_PLAY;
        return plyr_video_play_start(v.resume_vpts, 1, ctx);
      }
      v.parked_state = VIDEO_FWD_SCAN;
      return plyr_video_fwd_scan_start(v.resume_vpts, static_cast<std::uint32_t>(param), 1, ctx);
    case 311:
      v.parked_state = VIDEO_BWD_SCAN;
      return plyr_video_bwd_scan_start(v.resume_vpts, static_cast<std::uint32_t>(param), 1, ctx);
    case 312:
    case 303: v.parked_state = VIDEO_PAUSE; return plyr_video_pause_start(v.resume_vpts, ctx);
    case 320:
    case 322: {
      const std::uint64_t t = target_of(op, param, ctx);
      if (t == PLYR_NO_TIME) return -1;
      v.resume_vpts = t;
      return 0;
    }
    default: return 0;
  }
}

int play_ctrl(std::uint32_t op, VP_INT param, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  switch (op) {
    case 310:
      if (static_cast<std::uint32_t>(param) == 0x100) return 0;
      return play_to_fwd_scan(static_cast<std::uint32_t>(param), ctx);
    case 311:
      stop_audio(v);
      flush_ext(v);
      plyr_video_stop_decode(1, ctx);
      return plyr_video_bwd_scan_start(cur_time(ctx), static_cast<std::uint32_t>(param), 1, ctx);
    case 312: pause_now(ctx, true); return 0;
    case 304:
      plyr_video_eos(PLYR_NO_TIME, 0, ctx);
      v.parked_state = VIDEO_PLAY;
      return 0;
    case 320:
    case 322: {
      // The target is worked out before anything is stopped, so a playlist item that does not
      // exist returns -1 and leaves playback running. The jumps in the other states keep the same
      // order.
      const std::uint64_t t = target_of(op, param, ctx);
      if (t == PLYR_NO_TIME) return -1;
      stop_audio(v);
      flush_ext(v);
      plyr_video_stop_decode(1, ctx);
      return plyr_video_play_start(t, 1, ctx);
    }
    default: return 0;
  }
}

int pause_ctrl(std::uint32_t op, VP_INT param, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  switch (op) {
    case 310:
    {
      // Pictures fed backward cannot be played forward, so a pause out of a backward scan forces a
      // restart; 311 does the same the other way round.
      if (plyr_video_get_direction(ctx) == 1) v.restart_flag = 1;
      const auto speed = static_cast<std::uint32_t>(param);
      // Normal speed resumes where it is unless restart_flag is set. A scan speed that differs
      // from the last one needs a fresh decode.
      const bool restart = v.restart_flag != 0 || (speed != 0x100 && v.same_speed_flag == 0);
      if (restart) plyr_video_stop_decode(1, ctx);
      if (speed == 0x100) return plyr_video_play_start(cur_time(ctx), v.restart_flag != 0 ? 1 : 0, ctx);
      return plyr_video_fwd_scan_start(cur_time(ctx), speed, restart ? 1 : 0, ctx);
    }
    case 311: {
      const std::uint64_t now = cur_time(ctx);
      if (now < plyr_video_frame_time(ctx) + 100) {
        // At the first picture there is nothing to go back to: the end.
        set_direction(ctx, 1);
        set_state(ctx, VIDEO_TRANSIT);
        // The state is set to VIDEO_TRANSIT just above because a report with t of 0 is ignored in
        // others. The result is VIDEO_STOPPED with the usual messages to the application. The 100
        // ticks allow for a time slightly off the first picture's.
        return plyr_video_eos(0, 0, ctx);
      }
      if (plyr_video_get_direction(ctx) == 0) v.restart_flag = 1;
      const auto speed = static_cast<std::uint32_t>(param);
      const bool restart = v.restart_flag != 0 || (speed != 0x100 && v.same_speed_flag == 0);
      if (restart) plyr_video_stop_decode(1, ctx);
      return plyr_video_bwd_scan_start(now, speed, restart ? 1 : 0, ctx);
    }
    case 312: dly_tsk(50); return 0;
    case 303: {
      // One picture on in the step's direction; a turn restarts the decoder there.
      const std::uint32_t dir = static_cast<std::uint32_t>(param) == 1 ? 1 : 0;
      if (dir != plyr_video_get_direction(ctx)) {
        v.restart_flag = 1;
        set_direction(ctx, dir);
      }
      if (v.restart_flag != 0) {
        plyr_video_stop_decode(1, ctx);
        const int r = plyr_video_pause_start(cur_time(ctx), ctx);
        // Cleared once the decoder has been restarted with one picture per step, so further steps
        // in the same direction need no restart.
        v.restart_flag = 0;
        if (r != 0) return r;
      }
      const std::uint32_t ex = get_latest_pts();
      set_video_trick_play(4);
      enter_state(ctx, VIDEO_PAUSE);
      // The expected time is one period away from the one shown, 93003 after 90000 at a period of
      // 3003. Backward it stops at 0 instead of wrapping.
      const std::uint64_t next = dir == 0 ? static_cast<std::uint64_t>(ex) + v.frame_period
                                          : (ex > v.frame_period ? ex - v.frame_period : 0);
      wait_target(ctx, ex, next);
      return 0;
    }
    case 304: plyr_video_eos(PLYR_NO_TIME, 0, ctx); return 0;
    case 320:
    case 322: {
      const std::uint64_t t = target_of(op, param, ctx);
      if (t == PLYR_NO_TIME) return -1;
      plyr_video_stop_decode(1, ctx);
      return plyr_video_pause_start(t, ctx);
    }
    default: return 0;
  }
}

using ScanStart = int (*)(std::uint64_t, std::uint32_t, int, void*);

// A new speed in the scan's own direction: a fast speed (or the way down
// from one) restarts the decoder; between slow speeds it is paused and
// resumed.
int scan_speed_change(std::uint32_t speed, const char* way, ScanStart scan_start, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  if (v.same_speed_flag != 0) {
    printk("%s scan 0x%x to %s scan 0x%x, same speed, do nothing.", way, static_cast<unsigned>(v.speed), way,
           static_cast<unsigned>(v.speed));
    return 0;
  }
  // From 0x400 to 0x80 the decoder restarts, because the buffer holds the fast feed with its gaps;
  // from 0x80 to 0x40 it is held and goes on. slowdown_flag was set by plyr_video_ctrl and is used
  // up here.
  const bool restart = speed > 0x100 || v.slowdown_flag != 0;
  v.slowdown_flag = 0;
  hold_decode(ctx, restart);
  flush_ext(v);
  return scan_start(cur_time(ctx), speed, restart ? 1 : 0, ctx);
}

// Pause, forced end and jumps, alike in both scans.
int scan_other(std::uint32_t op, VP_INT param, ScanStart scan_start, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  switch (op) {
    case 312: pause_now(ctx, false); return 0;
    case 304: plyr_video_eos(PLYR_NO_TIME, 0, ctx); return 0;
    case 320:
    case 322: {
      const std::uint64_t t = target_of(op, param, ctx);
      if (t == PLYR_NO_TIME) return -1;
      plyr_video_stop_decode(1, ctx);
      flush_ext(v);
      // The scan goes on from the new place at the speed it had.
      return scan_start(t, v.speed, 1, ctx);
    }
    default: return 0;
  }
}

int fwd_scan_ctrl(std::uint32_t op, VP_INT param, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const auto speed = static_cast<std::uint32_t>(param);
  switch (op) {
    case 310:
      if (speed == 0x100) {
        // Set by a scan above normal speed. After a slow scan the pictures in the buffer are
        // complete, so play takes them over without a flush.
        const bool restart = v.restart_flag != 0;
        hold_decode(ctx, restart);
        flush_ext(v);
        return plyr_video_play_start(cur_time(ctx), restart ? 1 : 0, ctx);
      }
      return scan_speed_change(speed, "FWD", plyr_video_fwd_scan_start, ctx);
    case 311:
      plyr_video_stop_decode(1, ctx);
      flush_ext(v);
      return plyr_video_bwd_scan_start(cur_time(ctx), speed, 1, ctx);
    default: return scan_other(op, param, plyr_video_fwd_scan_start, ctx);
  }
}

int bwd_scan_ctrl(std::uint32_t op, VP_INT param, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const auto speed = static_cast<std::uint32_t>(param);
  switch (op) {
    case 310:
      // Leaving a backward scan always restarts, whatever the speed, as the decoder and the feed
      // both run the other way.
      plyr_video_stop_decode(1, ctx);
      flush_ext(v);
      if (speed == 0x100) return plyr_video_play_start(cur_time(ctx), 1, ctx);
      return plyr_video_fwd_scan_start(cur_time(ctx), speed, 1, ctx);
    case 311: return scan_speed_change(speed, "BWD", plyr_video_bwd_scan_start, ctx);
    default: return scan_other(op, param, plyr_video_bwd_scan_start, ctx);
  }
}

// Runs at the first command after an open. The time extension starts from zero, and the bitstream
// object reports to the demux task's queue on its frame threshold and low-water mark;
// plyr_video_close cancels both.
void register_notices(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  plyr_vpts_ext& x = plyr_video_vpts_ext();
  x.epoch = 0;
  x.base = 0;
  v.restart_flag = 0;
  const int q = plyr_demux_queue_id();
  iavobj_set_frame_thres(q, v.bufs.bits_obj, 4);
  iavobj_set_mem_runout(q, v.bufs.bits_obj, 1, v.bufs.low_water);
}

}  // namespace

// Entry for all playback commands. It records the speed change, picks the state whose rules apply,
// runs that state's handler and keeps the result in last_result. Command 304 closes the clip
// afterwards in any state, whatever the handler returned.
int plyr_video_ctrl(std::uint32_t op, VP_INT param, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  v.last_result = 0;
  const std::uint32_t state = get_state(ctx);
  if (op == 310 || op == 311) {
    const auto p = static_cast<std::uint32_t>(param);
    // Compared before v.speed is overwritten: 0x400 followed by 0x100 or less marks a slowdown,
    // which makes the scan restart its decoder.
    if (v.speed > 0x100 && p <= 0x100) v.slowdown_flag = 1;
    if (p != v.speed) {
      v.speed = p;
      v.same_speed_flag = 0;
    } else {
      v.same_speed_flag = 1;
    }
  }
  std::uint32_t eff = state;
  if (state == VIDEO_TRANSIT) {
    // While the end runs out, commands act on what the user sees, the parked play, pause or scan.
    eff = v.parked_state;
  } else if (state == VIDEO_STOPPED) {
    const std::uint32_t dir = plyr_video_get_direction(ctx);
    // A stopped clip can turn round: after an end forward a backward scan may start, and the
    // reverse. Jumps and steps act as from a pause and pause is refused. Other commands keep
    // VIDEO_STOPPED, which has no handler, and only wait.
    if ((op == 311 && dir == 0) || (op == 310 && dir == 1)) eff = v.parked_state;
    else if (op == 320 || op == 322 || op == 303) eff = VIDEO_PAUSE;
    else if (op == 312) v.last_result = -1;
  }
  switch (eff) {
    case VIDEO_OPENED:
      register_notices(ctx);
      v.last_result = opened_ctrl(op, param, ctx);
      mw_send_msg(0x40040003u);
      break;
    case VIDEO_PLAY: v.last_result = play_ctrl(op, param, ctx); break;
    case VIDEO_PAUSE: v.last_result = pause_ctrl(op, param, ctx); break;
    case VIDEO_FWD_SCAN: v.last_result = fwd_scan_ctrl(op, param, ctx); break;
    case VIDEO_BWD_SCAN: v.last_result = bwd_scan_ctrl(op, param, ctx); break;
    default: dly_tsk(50); break;
  }
  if (op == 304) {
    plyr_video_close(ctx);
    const std::uint32_t now = get_state(ctx);
    // Parameter 0 also gives up the buffers and goes to VIDEO_READY. Any other value leaves
    // VIDEO_CLOSED with the buffers kept for the next open.
    if (param == 0 && now != VIDEO_READY && now != VIDEO_IDLE) {
      plyr_stop_decode();
      if (has_clip(get_state(ctx))) delete_buffers(ctx);
    }
  }
  return v.last_result;
}

namespace {

// The two words of the demux task's end reports, the block given back.
std::uint64_t report_time(VP_INT arg, std::uint32_t* cmd) {
  auto* p = reinterpret_cast<std::uint32_t*>(arg);
  *cmd = 5;
  // A report without a block reads as time 0 in normal play, the form in which the decoder's own
  // end arrives.
  if (p == nullptr) return 0;
  const std::uint64_t t = p[0];
  *cmd = p[1];
  plyr_mpl_rel(p);
  return t;
}

// Runs each message under the PLYR_EV_VOUT lock, so output resets, opens and playback commands do
// not mix with a pipe transition or with the reset wait in video_func.
void msg_handler(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  FlagLock l(PLYR_EV_VOUT);
  switch (cmd) {
    case 0xc000040eu:
      dly_tsk(200);
      v.open_pending = 0;
      plyr_post_msg(0xc000040fu, player_of(ctx), 0);
      break;
    case 0xc000040fu: {
      --v.vout_reset_count;
      const std::uint32_t s = get_state(ctx);
      // Playback returns only when the last reset is over, no open is replacing the clip, and the
      // clip had been started. After two suspensions the first message only lowers the count.
      if (v.vout_reset_count == 0 && v.open_pending == 0 && has_clip(s) && s != VIDEO_OPENED)
        plyr_video_vout_restore(ctx);
      break;
    }
    case 0xc0000410u:
      v.open_pending = 0;
      --v.vout_reset_count;
      break;
    case 0xc0000415u: open_request(arg, ctx); break;
    case 0xc0000418u: plyr_video_ctrl(301, arg, ctx); break;
    case 0xc0000419u: plyr_video_ctrl(310, arg, ctx); break;
    case 0xc000041au: plyr_video_ctrl(311, arg, ctx); break;
    case 0xc000041bu: plyr_video_ctrl(312, arg, ctx); break;
    case 0xc000041cu: plyr_video_ctrl(303, arg, ctx); break;
    case 0xc000041du: plyr_video_ctrl(304, arg, ctx); break;
    case 0xc000041eu: plyr_video_ctrl(320, arg, ctx); break;
    case 0xc000041fu: plyr_video_ctrl(322, arg, ctx); break;
    // Nothing is done with this report, but its block must still go back to the pool.
    case 0xc0000420u: plyr_mpl_rel(reinterpret_cast<void*>(arg)); break;
    case 0xc0000421u: {
      std::uint32_t f = 5;
      const std::uint64_t t = report_time(arg, &f);
      plyr_video_eos(t, f, ctx);
      break;
    }
    case 0xc0000422u: {
      std::uint32_t f = 5;
      const std::uint64_t t = report_time(arg, &f);
      plyr_video_plist_eos(t, 0, f, ctx);
      break;
    }
    case 0xc0000423u:
    case 0xc0000424u: plyr_video_error_force_stop(ctx); break;
    default: break;
  }
}

int video_stm(std::uint32_t cmd, VP_INT arg, void* ctx) {
  // Bits 16 to 23 do not take part in the choice: 0xc0010102 is handled as 0xc0000102. Bit 0x100
  // then separates pipe control, such as 0xc0000102, from messages such as 0xc0000415.
  cmd &= ~0x00ff0000u;
  if (cmd & 0x100u) pipe_control(cmd, arg, ctx);
  else msg_handler(cmd, arg, ctx);
  return 0;
}

int video_init(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  printk("Player video pipeline controller ready");
  printk("Playback video manager ready");
  plyr_cavlc_init();
  v.pipe.state = PIPE_IDLE;
  v.state = VIDEO_IDLE;
  v.vout_reset_count = 0;
  v.open_pending = 0;
  plyr_video_bufs_init(v.bufs);
  v.speed = 0x100;
  v.get_demux_speed_hdlr = plyr_video_frames_per_step;
  v.hdmi_rate = 48000;
  v.resolved.fill(nullptr);
  v.bufs.ext_handle = {-1, -1};
  // Set last: the fields above are written directly, and the locks that guard them become
  // available only once they hold their first values.
  plyr_set_flag(PLYR_EV_VOUT | PLYR_EV_VSTATE | PLYR_EV_VDIR | PLYR_EV_SOUND);
  return 0;
}

// Current playback time in ms.
int cur_ms(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const bool dsp_idle = iav_get_decode_state() == DEC_IDLE_STATE;
  std::uint64_t t = plyr_video_get_cur_vpts(0, ctx);
  const std::uint32_t s = get_state(ctx);
  if (s == VIDEO_STOPPED) {
    t = plyr_video_get_direction(ctx) == 1 ? plyr_video_frame_time(ctx) : plyr_video_total_time(ctx);
  } else if (s == VIDEO_SUSPENDED) {
    t = v.resume_vpts;
  } else {
    if (t == PLYR_NO_TIME) t = v.resume_vpts;
    if (dsp_idle) t = 0;
  }
  return static_cast<int>(static_cast<std::uint32_t>(t / 90u));
}

int paused(void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  const std::uint32_t s = get_state(ctx);
  if (s == VIDEO_PAUSE) return 1;
  if (s != VIDEO_TRANSIT || v.parked_state != VIDEO_PAUSE) return 0;
  const std::uint32_t t = get_latest_pts();
  // A paused run-out counts as paused until the picture is within the window round the end. With
  // the end at 900000 and a window of 3003, 890000 gives 1 and 897500 gives 0. The lower edge
  // stops at 0 so it cannot wrap.
  const std::uint32_t lo = v.eos_vpts > v.eos_window ? v.eos_vpts - v.eos_window : 0;
  return t >= lo && t <= v.eos_vpts + v.eos_window ? 0 : 1;
}

int video_func(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_video_ctx& v = vid(ctx);
  switch (cmd) {
    case 0xc0000200u:
      // The lock is taken for each look and dropped before the delay, since the handler that
      // lowers the count needs the same lock. After 3000 rounds the wait is given up, and the
      // result is 0 then too.
      for (int i = 0; i < 3000; ++i) {
        {
          FlagLock l(PLYR_EV_VOUT);
          if (v.vout_reset_count == 0) return 0;
        }
        dly_tsk(1);
      }
      printk("plyr_video_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
      return 0;
    case 0xc0000201u: {
      // Copied before the release flag is set: from then on another command may run and overwrite
      // last_result.
      const int r = v.last_result;
      plyr_set_flag(PLYR_EV_RELEASE);
      return r;
    }
    case 0xc0000203u: return paused(ctx);
    case 0xc0000205u: return cur_ms(ctx);
    case 0xc0000208u: return static_cast<int>(v.pipe.state);
    case 0xc0000209u: return static_cast<int>(get_state(ctx));
    case 0xc000020au: return 0xc0000;
    case 0xc000020cu: return plyr_video_register_get_demux_speed_hdlr(reinterpret_cast<plyr_speed_hdlr_t>(arg), ctx);
    case 0xc0000219u:
      // The table has a fixed size; a format that no longer fits is turned down with 0.
      if (v.pipe.format_count >= PLYR_MAX_FORMATS) return 0;
      v.pipe.formats[static_cast<std::size_t>(v.pipe.format_count++)] = static_cast<std::int32_t>(arg);
      return 1;
    case 0xc000021bu: {
      // req[0] is the clip's name and req[1] the address that receives the format. It is written
      // in both cases, and starts as null so a search that finds nothing does not leave an old
      // pointer there.
      auto* req = reinterpret_cast<VP_INT*>(arg);
      if (req == nullptr) return -1;
      const mw_format_ops* fmt = nullptr;
      const int r = plyr_find_format(reinterpret_cast<const char16_t*>(req[0]), v.pipe.format_count,
                                     v.pipe.formats.data(), &fmt);
      *reinterpret_cast<const mw_format_ops**>(req[1]) = fmt;
      return r;
    }
    case 0xc000021cu: return plyr_video_set_iav_limits(v.bufs, reinterpret_cast<const plyr_iav_limits*>(arg));
    case 0xc000021du: {
      FlagLock l(PLYR_EV_VOUT);
      // Announces a reset without suspending yet, so that whoever waits with 0xc0000200 already
      // sees it.
      ++v.vout_reset_count;
      return 0;
    }
    case 0xc000021eu: return plyr_video_vout_suspend(ctx);
    case 0xc000021fu: {
      if (arg == 0) return -1;
      // The caller must provide 128 bytes, the size of a 64-character name. They are cleared
      // first, so without a clip the answer is an empty name.
      std::memset(reinterpret_cast<void*>(arg), 0, 128);
      if (v.movie != nullptr) std::memcpy(reinterpret_cast<void*>(arg), v.movie->name, 128);
      return 0;
    }
    default: return 0;
  }
}

// Fills both parameter slots of the table below: this pipeline has no parameters to set or get,
// and each request is refused.
int no_param(std::uint32_t, VP_INT, void*) { return -1; }

}  // namespace

const plyr_pipeline_ops plyr_video_pipeline{video_init, no_param, no_param, video_stm, video_func};
const std::size_t plyr_video_body = sizeof(plyr_video_ctx);
