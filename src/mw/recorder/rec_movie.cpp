// The audio-video recorder's movie road: the free-space check, the encoder
// set-up, the start of encoding and of a movie, and the movie stop. Every
// wait on the DSP or the mux side has a bound: a stop that the encoder never
// accepts, or a mux side that never goes idle, ends with a message and what
// was written stays with the muxer.
#include <algorithm>
#include <array>
#include <cstring>

#include "dsp/cavlc.h"
#include "dsp/core.h"
#include "dsp/mode_api.h"
#include "mw/amp_dmf.h"
#include "mw/amp_img.h"
#include "mw/deps.h"
#include "mw/fmt_conv.h"
#include "mw/monitor.h"
#include "mw/rec_config.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "rec_actions.h"
#include "rec_av_ctx.h"
#include "rec_av_extras.h"
#include "rec_still.h"
#include "sys/bootopt.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kFlgFade = 0x800;
constexpr std::uint32_t kFlgEncStarted = 0x400000;
constexpr std::uint32_t kCodecAvc = 0x48323634u;  // "H264"
constexpr TMO kLockMs = 10000;
// The software entropy coder's rings: macroblock records and headers.
constexpr std::uint32_t kPjpegRingBytes = 0x20000, kHeaderRingBytes = 0x10000;

int mmgr_post(const rec_av_ctx_t& c, std::uint32_t code) {
  ID q = mw_mmgr_queue();
  if (q <= 0) return -1;
  return snd_mqueue(q, static_cast<VP_INT>(code), 0, static_cast<VP_INT>(c.pipe));
}

int free_space_kb(bool* card = nullptr) {
  const int kb = mw_get_root_free_space();
  if (card != nullptr) *card = mw_get_root() >= 0 && kb >= 0;
  return kb < 0 ? 0 : kb;  // no root drive: no space
}

// The recording's objects go, and the software entropy coder's memory if
// the recording's start asked for it.
void delete_objects(rec_av_enc_t& e) {
  if (e.vobj > 0) iavobj_delete(e.vobj);
  if (e.aobj > 0) iavobj_delete(e.aobj);
  e.vobj = e.aobj = 0;
  if (e.cavlc_held) pjpeg_mem_release();
  e.cavlc_held = 0;
}

// KB that loop recording can free on the card: the clips of the video root
// that are not locked (the list may wrap: no more steps than it has files).
std::uint64_t overwritable_kb() {
  constexpr int kVideoRoot = 2;
  constexpr std::uint32_t kNameBytes = 64 * sizeof(char16_t);
  char16_t name[64] = {}, first[64] = {};
  if (AMP_dmf_get_first_file(kVideoRoot, name, kNameBytes) < 0 || name[0] == 0) return 0;
  mw_wcscpy(first, name);
  std::uint64_t kb = 0;
  for (int steps = AMP_dmf_cmd_1d(kVideoRoot); steps > 0; --steps) {
    VP_INT mode = 0;
    const int r = AMP_dmf_get_file_mode(kVideoRoot, name, &mode);
    std::uint32_t size = 0;
    if (r >= 0 && ((r | mode) & 1) == 0 && AMP_dmf_get_file_size(kVideoRoot, name, &size) >= 0) kb += size / 1024;
    if (AMP_dmf_get_next_file(kVideoRoot, name, kNameBytes) < 0 || name[0] == 0 || mw_wcsicmp(name, first) == 0) break;
  }
  return kb;
}

// The movie's time base of the encoder's output frame-rate code.
void movie_time_base(rec_av_enc_t& e) {
  const std::uint32_t code = e.venc.vout_frame_rate;
  if (code < 4) {
    e.movie.rate = code < 2 ? 30000 : 60000;
    e.movie.scale = 1001;
  } else {
    e.movie.rate = code;
    e.movie.scale = 1;
  }
}

// A stream's GOP, rates and size into its movie configuration: the rate
// record's floor and ceiling while it holds the encoder's average.
void stream_into_movie(rec_movie_cfg_t& m, const dsp_h264_enc_setup_param_t& v, const rec_rate_rec_t& rate,
                       std::uint32_t width, std::uint32_t height) {
  m.M = v.M;
  m.N = v.N;
  m.idr_interval = v.idr_interval;
  m.brate = m.max_brate = m.min_brate = v.average_bitrate;
  if (rate.avg_brate == v.average_bitrate && rate.avg_brate != 0) {
    m.max_brate = rate.max_brate;
    m.min_brate = rate.min_brate;
  }
  m.width = width;
  m.height = height;
}

// The movie configuration follows the encoder: GOP, rates, picture size
// and the time base of its frame-rate code.
void movie_from_encoder(rec_av_enc_t& e) {
  rec_movie_cfg_t& m = e.movie;
  stream_into_movie(m, e.venc, e.rate, e.pre.encode_w, e.pre.encode_h);
  const bool four3 = rec_core()->disp_aspect == 1;  // as the stream's sample aspect
  m.ar_x = four3 ? 4 : 16, m.ar_y = four3 ? 3 : 9;
  movie_time_base(e);
}

// The stream's sample aspect from the encode size and the display aspect
// (1 4:3; any other code, as the file format's aspect, 16:9). The aspect
// flag goes with it so that the encoder writes it.
void set_vui(rec_av_enc_t& e) {
  const std::uint32_t aspect = rec_core()->disp_aspect == 1 ? 1 : 2;
  e.vstart.vui_flags = static_cast<std::uint16_t>(e.vstart.vui_flags | 0x2u);
  rec_cfg_set_vui(1, &e.vstart, aspect, e.pre.encode_w, e.pre.encode_h, e.pre.input_format == 1);
}

// The second stream records when it has a size and the software entropy
// coder is off: with the coder on the DSP leaves records for the first
// stream only, so a second file would stay empty.
bool second_stream_wanted(const rec_av_enc_t& e) { return e.dual != 0 && e.cavlc == 0; }

// The second stream's set-up follows the first's rates and object.
void second_from_first(rec_av_enc_t& e) {
  dsp_h264_enc_setup_param_t& s = e.venc2;
  s.channel = 0;
  s.stream = 1;
  s.obj = e.venc.obj;
  s.mode = e.venc.mode;
  s.vin_frame_rate = e.venc.vin_frame_rate;
  s.vout_frame_rate = e.venc.vout_frame_rate;
}

// The encoder set-up of the streams that record; the second stream also
// gets its size: {primary channel word, two bytes, u16 output width and
// height, u16 encode width and height}.
int setup_streams(rec_av_enc_t& e) {
  if (!e.dual_rec) return setup_h264_encode(&e.venc, 1);
  second_from_first(e);
  const std::array<dsp_h264_enc_setup_param_t, 2> recs{e.venc, e.venc2};
  if (setup_h264_encode(recs.data(), 2) != 0) return -1;
  std::array<std::uint8_t, 14> size{};
  const auto put16 = [&size](std::size_t at, std::uint16_t v) {
    size[at] = static_cast<std::uint8_t>(v);
    size[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(6, e.enc2_w), put16(8, e.enc2_h), put16(10, e.enc2_w), put16(12, e.enc2_h);
  return enable_second_stream(size.data());
}

// The encoder start of the streams that record: the second stream's start
// record is the first's with its own sample aspect and cropping.
int start_streams(rec_av_enc_t& e) {
  if (!e.dual_rec) return start_video_encode(&e.vstart, 1);
  e.vstart2 = e.vstart;
  e.vstart2.stream = 1;
  const std::uint32_t aspect = rec_core()->disp_aspect == 1 ? 1 : 2;
  rec_cfg_set_vui(1, &e.vstart2, aspect, e.enc2_w, e.enc2_h, e.pre.input_format == 1);
  const std::array<dsp_h264_encode_param_t, 2> recs{e.vstart, e.vstart2};
  return start_video_encode(recs.data(), 2);
}

int stop_streams(const rec_av_enc_t& e) {
  const std::array<dsp_h264_stop_param_t, 2> stops{{{0, 0, 1}, {0, 1, 1}}};
  return stop_video_encode(stops.data(), e.dual_rec ? 2 : 1);
}

// The second stream's file: the first's settings with its own size, GOP
// and rates, its own output when 0xba002015 / 0xba002020 named one, and no
// sentence file or extra tracks (the first stream's file has them).
void second_movie(rec_av_enc_t& e) {
  rec_movie_cfg_t& m = e.movie2;
  m = e.movie;
  m.stream_id = 1;
  if (e.secondary.extension[0] != 0) m.format_id = e.secondary.format_id;
  if (e.secondary.stream_id != 0) m.stream_type = e.secondary.stream_id;
  m.track_wanted = m.gps_sentences = m.app_sentences = 0;
  stream_into_movie(m, e.venc2, e.rate2, e.enc2_w, e.enc2_h);
}

// The file's audio format tag of an audio encoder type.
// Every AAC mode row (0x20-0x22) is AAC.
std::uint32_t audio_tag(std::uint8_t type) {
  if ((type & 0xf0) == 0x20) return 0xff;  // AAC
  switch (type) {
    case 0x60: return 0x11;    // IMA ADPCM
    case 0x50: return 0x2000;  // AC-3
    default: return 1;         // PCM
  }
}

// The movie record as the muxer takes it: the audio track describes what
// the encoder codes (an HE-AAC core at half the rate), the encoder keeps the
// configured input.
rec_movie_cfg_t with_audio_track(const rec_movie_cfg_t& m, std::uint8_t type) {
  rec_movie_cfg_t out = m;
  const rec_audio_track_t t = rec_cfg_audio_track(type, m.sample_rate, m.channels);
  out.sample_rate = t.sample_rate;
  out.channels = t.channels;
  out.frmsz_a = t.frame_samples;
  return out;
}

// The audio encoder on the recording's audio object.
int audio_setup(const rec_av_enc_t& e) {
  dsp_audio_enc_param_t ap{};
  ap.codec = e.audio_type;
  ap.rate = e.movie.sample_rate;
  ap.channels = static_cast<std::uint8_t>(e.movie.channels);
  ap.obj = static_cast<std::uint32_t>(e.aobj);
  if (setup_audio_encode(&ap) != 0) {
    printk("RECORDER: audio encoder set-up refused");
    return -1;
  }
  printk("audio_enc_info->encoder_type=%d ", ap.codec);
  return 0;
}

// The encoder codes whole 16 x 16 macroblocks: a 1080-line window is 1088
// coded lines (the stream crops the last eight), and the rate control is
// calibrated per coded size.
std::uint16_t coded(std::uint16_t size) {
  return size > 0xfff0u ? size : static_cast<std::uint16_t>((size + 15u) & ~15u);
}

// The rate-control callback's answer for this encode: its low byte is the
// encoder's rate-control byte (no answer: the word stays).
void rate_control(rec_av_ctx_t& c) {
  if (c.rc_callback == nullptr || *c.rc_callback == nullptr) return;
  const rec_av_enc_t& e = c.enc;
  const rec_vbr_request_t q{coded(e.pre.encode_w), coded(e.pre.encode_h), e.venc.vout_frame_rate,
                            e.venc.average_bitrate, e.venc.M, e.venc.N,
                            static_cast<std::uint8_t>(e.venc.idr_interval)};
  std::uint32_t word = 0;
  if ((*c.rc_callback)(&q, &word) == 0) c.enc.venc.vbr_cntl = (c.enc.venc.vbr_cntl & ~0xffu) | (word & 0xffu);
}

// The software entropy coder, when on: its two rings, then the coder on
// the video object (it starts reading at the rings' bases); the DSP set-up
// names the rings, so that the DSP leaves headers and macroblock records
// there. Rings refused: the DSP codes the pictures whole, as without it.
void cavlc_prepare(rec_av_enc_t& e) {
  e.venc.buffers = nullptr;
  if (!e.cavlc) return;
  e.cavlc_held = 1;
  const bool rings = pjpeg_mem_alloc(kPjpegRingBytes, kHeaderRingBytes) == 0 && e.cavlc_ctx != nullptr;
  cavlc_enc_setup(e.vobj);
  if (!rings) return;
  const cavlc_enc_ctx_t& x = *e.cavlc_ctx;
  e.cavlc_rings[0] = x.header_base, e.cavlc_rings[1] = x.header_limit;
  e.cavlc_rings[2] = x.pjpeg_base, e.cavlc_rings[3] = x.pjpeg_limit;
  e.venc.buffers = e.cavlc_rings;
}

// Creates the objects and sets the encoders up; -1 with nothing left
// behind when an object or a set-up is refused.
int encoder_setup(rec_av_ctx_t& c) {
  rec_av_enc_t& e = c.enc;
  // Objects an earlier stop kept for a mux side that stayed busy go once
  // that side is idle.
  if (rec_cfg_wait_mux_idle(kLockMs) && (e.vobj > 0 || e.aobj > 0)) delete_objects(e);
  const RecFlagHold setup(REC_FLG_VENC_SETUP | REC_FLG_AUDIO);
  int r = 0;
  e.dual_rec = second_stream_wanted(e) ? 1 : 0;
  if (e.dual != 0 && e.dual_rec == 0) printk("RECORDER: stream 1 off, CAVLC codes stream 0 only");
  e.vobj = iavobj_create(e.vbits, e.vdescs);
  if (e.vobj <= 0) {
    printk("RECORDER: cannot create the video object");
    e.vobj = 0;
    r = -1;
  }
  if (r == 0 && c.track_mode != 2) {
    e.venc.obj = static_cast<std::uint32_t>(e.vobj);
    cavlc_prepare(e);
    rate_control(c);
    if (e.dual_rec && (e.enc2_w > e.pre.encode_w || e.enc2_h > e.pre.encode_h)) {
      printk("RECORDER: stream 1 (%dx%d) larger than stream 0 (%dx%d)", e.enc2_w, e.enc2_h, e.pre.encode_w,
             e.pre.encode_h);
      r = -1;
    } else if (setup_streams(e) != 0) {
      printk("RECORDER: setup_h264_encode refused");
      r = -1;
    }
    const RecFlagHold fade(kFlgFade);
    if (r == 0 && fade.held() && setup_video_fade(c.tune.fade) != 0) printk("RECORDER: setup_video_fade refused");
  }
  if (r == 0 && c.track_mode != 1) {
    e.aobj = iavobj_create(e.abits, e.adescs);
    if (e.aobj <= 0 || audio_setup(e) != 0) r = -1;
    if (c.track_mode == 2 && e.vobj > 0) {
      iavobj_delete(e.vobj);
      e.vobj = 0;
    }
  }
  if (r == 0) {
    const RecFlagHold format(REC_FLG_FILE_FORMAT);
    movie_from_encoder(e);
    e.movie.vcodec = c.track_mode == 2 ? 0 : kCodecAvc;
    e.movie.audio_fmt = c.track_mode == 1 ? 0 : audio_tag(e.audio_type);
    e.movie.vobj_id = static_cast<std::uint32_t>(e.vobj);
    e.movie.aobj_id = static_cast<std::uint32_t>(e.aobj);
    // The file-format bytes of 0xba002095-97: the sentence file beside the
    // movie, and its two sources (GPS receiver, application text).
    e.movie.track_wanted = c.ff_tail[0];
    e.movie.gps_sentences = c.ff_tail[1];
    e.movie.app_sentences = c.ff_tail[2];
    // Size limit, split parameter and loop recording of the file-format
    // settings (the split mode is written there directly).
    e.movie.limit_mb = c.size_limit_mb;
    e.movie.split_param = c.split_param;
    e.movie.loop_rec = c.overwrite;
    // A split starts a clip of its own (a new DCF number, not a segment of
    // one recording) in loop recording, and with loop recording off when
    // the application says so (0xba002092 with 1): the loop deletes the
    // oldest clip, and the event protection moves the clip just closed,
    // which must be numbered one below the clip being recorded.
    c.mux.autosplit_mainfile_mode = c.overwrite != 0 || c.tune.stored_2092 != 0 ? 1 : 0;
  } else {
    if (e.aobj < 0) e.aobj = 0;
    delete_objects(e);
  }
  return r;
}

int start_encoding(rec_av_ctx_t& c) {
  rec_av_enc_t& e = c.enc;
  recorder_clear_flags(kFlgEncStarted);
  ID mq = mw_mmgr_queue();
  ID sq = rec_stm_queue_id();
  if (c.track_mode != 1) {
    iavobj_set_frame_thres(mq, e.aobj, 1);
    iavobj_set_mem_runout(sq, e.aobj, 2, e.athres);
    if (start_audio_encode() != 0) printk("RECORDER: start_audio_encode refused");
    if (c.track_mode == 2) {
      iav_arm_audio_sync();
      return 0;
    }
  }
  int r = 0;
  {
    const RecFlagHold format(REC_FLG_FILE_FORMAT);
    iavobj_set_frame_thres(mq, e.vobj, e.frame_thres);
    iavobj_set_mem_runout(sq, e.vobj, 1, e.vthres);
    // MCTF settles on the next picture before the encoder starts.
    if (rec_mctf_encode_start(c)) AMP_system_cmd(0xb0000024u, 1, 200);
    set_vui(e);
    r = start_streams(e);
    if (r == 0) c.capture_busy = 1;
    else printk("RECORDER: start_video_encode refused");
    // The encoder's time stamps start again: the middleware hooks (the VDSP
    // monitor's time base) hear of it.
    if (r == 0) mw_hook_run(1);
  }
  recorder_clear_flags(REC_FLG_PIV_READY);
  // The capture starts with the video: at the second encode message.
  if (c.track_mode != 1) iav_arm_audio_sync();
  return r;
}

// Waits, one VDSP interrupt at a time, until the DSP has coded a whole GOP.
void wait_gop_coded(const rec_av_ctx_t& c) {
  const std::uint32_t n = c.enc.venc.N ? c.enc.venc.N : 1;
  for (int i = 0; i < 100 && iav_get_total_h264_pics() < n; ++i) AMP_system_cmd(0xb0000024u, 1, 100);
  if (iav_get_total_h264_pics() < n) printk("RECORDER: no whole GOP coded, going on");
}

// One attempt at stopping the encoders and the mux side: -1 when the DSP
// did not take the stop (the caller tries again). Forced: the encoder is
// given up on; the mux side closes the file with what it holds and the
// objects stay, as the DSP may still write them.
int stop_movie_recorder(rec_av_ctx_t& c, bool forced) {
  rec_av_enc_t& e = c.enc;
  if (rec_core()->space_ok == 0) {
    // The recording never started: whoever waits for its end hears it now;
    // nothing reached the mux side.
    mw_recorder_cmd(0xba000048u, 0, 0);
    delete_objects(e);
    c.capture_busy = 0;
    return 0;
  }
  // The encoder stops on a whole GOP: the file ends with complete ones.
  if (c.capture_busy && !forced && c.track_mode != 2) wait_gop_coded(c);
  if (c.capture_busy && !forced) {
    if (stop_streams(e) != 0) return -1;
  } else {
    mmgr_post(c, 0x40030015u);
  }
  // The sound stops once the DSP has ended the pictures (the stop waits for
  // their end of stream), not when the stop was asked for: the pictures end
  // at the next command delivery, one or two frames later by where the
  // request fell, and the sound stopped first would end short of them by
  // that much. It runs on through the last picture's frame and the audio
  // input's last block (two frames); the muxer ends it with the pictures.
  if (c.track_mode != 1) {
    if (c.track_mode != 2 && c.capture_busy && !forced) AMP_system_cmd(0xb0000024u, 2, 100);
    stop_audio_encode();
  }
  if (c.track_mode != 1 && stop_audio_encode_final() != 0)
    printk("rec_stop_movie_recorder: audio_encode_chksta_rdy() failed!");
  c.capture_busy = 0;
  if (!rec_cfg_wait_mux_idle(REC_MUX_IDLE_WAIT_MS)) {
    printk("rec_stop_movie_recorder: mux side still busy, objects kept");
    return 0;
  }
  if (!forced) delete_objects(e);
  return 0;
}

// Waits (bounded) for a picture-in-video capture to end.
void wait_piv_idle(const rec_av_ctx_t& c) {
  for (int i = 0; i < REC_STOP_ATTEMPTS && c.mux.piv_busy; ++i) dly_tsk(1);
  if (c.mux.piv_busy) printk("RECORDER: picture-in-video still busy, going on");
}

// The image manager into a pipeline mode (0 stop, 1 preview, 5 recording);
// it confirms with instance bit 0x1, 0x2 or 0x10, which is cleared before
// and set again after (bounded: a manager that never answers is reported
// and the action goes on). A YUV source records without asking: its bit is
// set here.
void image_mode(const rec_av_ctx_t& c, int mode) {
  const FLGPTN bit = mode == 0 ? 0x1u : mode == 1 ? 0x2u : 0x10u;
  const bool yuv = rec_core()->img_selector == 1;
  clr_flg(c.flag, ~bit);
  if (!yuv) mw_simgmgr_cmd(0xb6000850u, mode, 0);
  else if (mode != 5) mw_yuvimgmgr_cmd(0xb6000012u, mode == 0 ? 0 : 1, 0);
  else set_flg(c.flag, bit);
  FLGPTN got = 0;
  if (twai_flg(c.flag, bit, TWF_ANDW, &got, kLockMs) != E_OK)
    printk(mode == 0   ? "RECORDER: image manager stop not confirmed"
           : mode == 1 ? "RECORDER: image manager preview not confirmed"
                       : "RECORDER: image manager recording not confirmed");
  set_flg(c.flag, bit);
}

int stop_movie(int instance, bool wait_piv) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  c->stopping = 1;
  if (wait_piv) wait_piv_idle(*c);
  int tries = 1;
  while (stop_movie_recorder(*c, false) == -1) {
    if (tries++ >= REC_STOP_ATTEMPTS) {
      printk("rec_stop_movie_recorder: the encoder never stopped");
      stop_movie_recorder(*c, true);
      break;
    }
    dly_tsk(1);
  }
  rec_vout_default_image(*c, false);  // a PIV may have frozen the preview
  rec_mctf_encode_stop(*c);
  // The extra tracks' objects go with the pictures' (kept when the mux side
  // may still read them).
  rec_ext_stop(*c, c->enc.vobj == 0 && c->enc.aobj == 0);
  rec_blend_stop(*c);
  // The image manager back to preview; two pictures for it to settle.
  image_mode(*c, 1);
  AMP_system_cmd(0xb0000024u, 2, 100);
  rec_av_movie_thumbnail(*c, instance);
  c->stopping = 0;
  c->monitor_held = 0;
  c->prerecording = 0;  // a movie handed over from a pre-record ends here too
  c->mux.prerec_enable = 0;
  c->prerec_stage = 0;
  return 0;
}

// Takes the preview resource for one command; a holder that never lets
// go is reported and the command goes on.
void resource_cmd(std::uint32_t cmd, VP_INT arg) {
  bool held = mw_resource_cmd(0xb8000005u, static_cast<VP_INT>(0xb8008000u), kLockMs) >= 0;
  if (!held) printk("RECORDER: resource 0xb8008000 not free, going on");
  mw_resource_cmd(cmd, arg, 0);
  if (held) mw_resource_cmd(0xb8000006u, static_cast<VP_INT>(0xb8008000u), 0);
}

// The frame-rate monitors (VDSP, spare, AVSYNC) learn the input's rate:
// the 30 and 60 per second codes as they are, faster rates as code 2.
void rate_to_monitors(const rec_av_ctx_t& c, std::uint8_t rate) {
  mw_mon_param_t p{0xb1008001u, static_cast<VP_INT>(rate > 60 ? 2 : rate)};
  for (int k = 0; k < 3; ++k)
    if (c.monitors[k] >= 0) mw_monitor_cmd(MW_MON_SET_PARAM, c.monitors[k], reinterpret_cast<VP_INT>(&p));
}

}  // namespace

rec_size_t rec_av_input_encode_size(const rec_av_ctx_t& c, std::uint32_t source) {
  const bool cif = source == 0x0b || source == 0x0c;
  if (cif && c.input_asked_w != 0 && c.input_asked_h != 0) return {c.input_asked_w, c.input_asked_h};
  return rec_cfg_source_encode_size(source, false);
}

namespace {

// The pre-processing record and the encoder's rates from the sensor's
// window (a YUV source keeps what it has).
void setup_input(rec_av_ctx_t& c, bool yuv) {
  dsp_video_preproc_param_t& pre = c.enc.pre;
  if (const RecFlagHold setup(0x200 | REC_FLG_VENC_SETUP); !yuv) {
    // A failed query leaves the record as zeroes: no mode reported.
    img_vig_window_t win{};
    const bool mode = mw_simgmgr_cmd(0xb6000812u, reinterpret_cast<VP_INT>(&win), 0) == 0 && win.window_width != 0;
    if (!mode) {
      win = img_vig_window_t{};
      // The source's own encode window is known all the same: blend areas,
      // the rate control and the movie are sized by it.
      const rec_size_t enc = rec_av_input_encode_size(c, rec_core()->video_src);
      if (pre.encode_w == 0 && enc.w != 0) pre.encode_w = enc.w, pre.encode_h = enc.h;
    } else {
      pre.vidcap_w = pre.main_w = win.window_width;
      pre.vidcap_h = pre.main_h = win.window_height;
      // The source's encode window; a source without one (or none known)
      // encodes the capture size.
      const rec_size_t enc = rec_av_input_encode_size(c, rec_core()->video_src);
      if (enc.w != 0) pre.encode_w = enc.w, pre.encode_h = enc.h;
      else if (pre.encode_w == 0) pre.encode_w = win.window_width, pre.encode_h = win.window_height;
    }
    pre.frame_rate = win.rate_code;
    // The encoder and the movie's time base follow the input's rate, also
    // when the image manager reports no mode: the sensor then runs its
    // 29.97 default, never the encoder's preset 59.94.
    dsp_h264_enc_setup_param_t& venc = c.enc.venc;
    venc.vin_frame_rate = venc.vout_frame_rate = rec_cfg_vin_rate_code(win.rate_code, false);
    venc.mode = 1;
    rate_to_monitors(c, win.rate_code);
  }
}

// The preview window sent to the DSP, and the display following it.
void send_preview(rec_av_ctx_t& c) {
  std::int32_t offset[2] = {};
  rec_cfg_setup_preview(&c.enc.pre, &c.enc.venc, offset);
  AMP_system_cmd(0xb0000024u, 2, 100);
}

// A preview set up before the image manager had its mode knows no encode
// window: the mode the sensor runs at the recording's start fills the
// pre-processing record and the preview takes it, so that the blend areas,
// the rate control and the movie see the window that is encoded.
void ensure_encode_window(rec_av_ctx_t& c) {
  if (c.enc.pre.encode_w != 0 && c.enc.pre.encode_h != 0) return;
  setup_input(c, rec_core()->img_selector == 1);
  if (c.enc.pre.encode_w == 0 || c.enc.pre.encode_h == 0) return;
  {
    const RecFlagHold format(REC_FLG_FILE_FORMAT);
    movie_time_base(c.enc);
  }
  send_preview(c);
}

void setup_preview_pipe(rec_av_ctx_t& c, bool yuv) {
  setup_input(c, yuv);
  send_preview(c);
}

int enter_preview(int instance) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  rec_core_ctx_t* core = rec_core();
  const bool encode_mode = iav_get_dsp_op_mode() == ENCODE_MODE;
  const bool yuv = core->img_selector == 1;
  if (yuv) resource_cmd(0xb8000008u, 0);
  if (!encode_mode) dsp_set_default_cmd_mode(1);
  if (core->img_selector == 2 || core->img_selector == 3) set_system_info(core->sys_info);
  setup_preview_pipe(*c, yuv);
  if (!encode_mode) dsp_set_default_cmd_mode(0);
  resource_cmd(0xb8000007u, 0);
  mw_monitor_cmd(0xb1000008u, c->monitors[5], 0);
  AMP_system_cmd(0xb0000021u, 0, 0);
  image_mode(*c, 1);
  if (!yuv) AMP_img_unpack_bad_pixel_map(1);
  mw_monitor_cmd(0xb1000006u, c->monitors[1], 0);
  if (!c->no_vdsp_monitor) mw_monitor_cmd(0xb1000006u, c->monitors[0], 0);
  return 0;
}

// Polls the sensor image manager until its zoom is not moving (bounded).
void wait_image_idle() {
  for (int i = 0; i < REC_STOP_ATTEMPTS; ++i) {
    // {running, zoom in progress, 16-bit position}
    std::array<std::uint8_t, 4> zoom{};
    if (mw_simgmgr_cmd(0xb60008a5u, reinterpret_cast<VP_INT>(zoom.data()), 0) != 0 || zoom[1] == 0) return;
    dly_tsk(1);
  }
  printk("RECORDER: image manager still busy, going on");
}

// The start of a movie or of a pre-recording from preview. A pre-record
// checks no space (the hand-over to recording does), holds at most one
// second at the maximum rate below the video threshold, and leaves the mux
// side dropping all but the last pre-record time until the hand-over.
int start_recording(int instance, bool prerecord) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  if (bootopt_has("mwaudio", "disable")) {
    printk(" --> force video only record");
    c->track_mode = 1;
  }
  if (!prerecord && rec_check_movie_space(c->track_mode, instance) == 0) return -1;
  c->mux.prerec_enable = prerecord ? 1 : 0;
  c->mux.prerec_found = 0;
  c->prerecording = prerecord ? 1 : 0;
  ensure_encode_window(*c);
  if (encoder_setup(*c) != 0) {
    c->mux.prerec_enable = c->prerecording = 0;
    return -1;
  }
  if (prerecord) {
    const std::uint32_t one_second = c->enc.movie.max_brate / 8;
    c->mux.prerec_bytes = c->enc.vthres > one_second ? c->enc.vthres - one_second : 0;
    printk("==> prerecording allowed sz %d, IAV threshold %d", static_cast<int>(c->mux.prerec_bytes),
           static_cast<int>(c->enc.vthres));
    c->mux.audio_bytes = c->enc.athres;
    c->prerec_stage = 0x10;
  }
  if (c->no_vdsp_monitor == 1) c->monitor_held = 1;
  if (!prerecord) rec_av_thumb_buffer(*c, false);
  if (c->car_surveillance) {
    c->enc.movie.scale = prerecord ? 10 : 2;
    c->enc.movie.rate = prerecord ? 275 : 55;
  }
  rec_ext_track_cfg_t tracks[REC_EXT_TRACKS];
  rec_ext_setup(*c, tracks);
  // The first stream's context first: the second stream's file takes its
  // name from the first's.
  const rec_movie_cfg_t movie = with_audio_track(c->enc.movie, c->enc.audio_type);
  const bool first = mmgr_init_movie(&movie, tracks, instance) == 0;
  bool second = true;
  if (first && c->enc.dual_rec) {
    second_movie(c->enc);
    const rec_movie_cfg_t movie2 = with_audio_track(c->enc.movie2, c->enc.audio_type);
    second = mmgr_init_movie(&movie2, nullptr, instance) == 0;
  }
  if (!first || !second) {
    printk("rec_setup_movie_recorder: no movie context");
    // A prepared context goes back unused; the objects once it has.
    if (first) mmgr_post(*c, 0x40030016u);
    const bool idle = rec_cfg_wait_mux_idle(REC_MUX_IDLE_WAIT_MS);
    rec_ext_stop(*c, idle);
    if (idle) delete_objects(c->enc);
    c->mux.prerec_enable = c->prerecording = 0;
    rec_av_thumb_release(*c);
    return -1;
  }
  if (!prerecord) mmgr_post(*c, 0x40030011u);
  image_mode(*c, 5);
  rec_blend_start(*c);
  if (start_encoding(*c) != 0) {
    rec_av_thumb_release(*c);  // nothing was recorded to show
    stop_movie(instance, false);
    return -1;
  }
  rec_ext_start(*c, !prerecord);
  return 0;
}

// The hand-over of a pre-recording: once the mux side holds an I picture
// at its head (bounded), the movie starts from it.
int prerecord_to_movie(int instance) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  if (rec_check_movie_space(c->track_mode, instance) == 0) return -1;
  for (int i = 0; i < 100 && (c->mux.prerec_found & 0x01) == 0; ++i) AMP_system_cmd(0xb0000024u, 1, 100);
  if ((c->mux.prerec_found & 0x01) == 0) printk("RECORDER: no I picture held by the pre-record, starting anyway");
  c->prerec_stage = 0x11;
  rec_av_thumb_buffer(*c, true);
  rec_ext_start(*c, true);
  mmgr_post(*c, 0x40030011u);
  return 0;
}

// The end of a pre-recording that never became a movie: the encoders stop,
// the objects go and the prepared context is given back.
int stop_prerecord(int instance) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  c->stopping = 1;
  if (c->track_mode != 1) stop_audio_encode();
  bool stopped = !c->capture_busy;
  for (int i = 0; i < REC_STOP_ATTEMPTS && !stopped; ++i) {
    stopped = stop_streams(c->enc) == 0;
    if (!stopped) dly_tsk(1);
  }
  if (!stopped) printk("rec_stop_movie_recorder: the encoder never stopped");
  if (c->track_mode != 1 && stop_audio_encode_final() != 0)
    printk("rec_stop_pre_recording: audio_encode_chksta_rdy() failed!");
  c->capture_busy = 0;
  rec_mctf_encode_stop(*c);
  mmgr_post(*c, 0x40030016u);
  const bool idle = stopped && rec_cfg_wait_mux_idle(REC_MUX_IDLE_WAIT_MS);
  if (idle) delete_objects(c->enc);
  rec_ext_stop(*c, idle);
  rec_blend_stop(*c);
  image_mode(*c, 1);
  AMP_system_cmd(0xb0000024u, 2, 100);
  c->stopping = 0;
  c->prerecording = 0;
  c->mux.prerec_enable = 0;
  c->prerec_stage = 0;
  return 0;
}

// The end of the preview: the frame-rate monitors off, the audio encoder
// closed, the mux side idle, the image manager stopped and the preview
// resource given back.
int preview_stop(int instance) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  rec_frame_monitors(*c, 0xb1000007u);
  aenc_close();
  rec_cfg_sd_encoding_off();
  image_mode(*c, 0);
  rec_av_still_release(*c);
  rec_preview_resource(*c, false);
  return 0;
}

}  // namespace

int rec_pause_movie_recorder(int instance, std::uint32_t split_mode) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  if (c->stopping || !c->capture_busy) {
    printk("Recorder has stop encode in pause cmd");
    return -1;
  }
  wait_image_idle();
  wait_piv_idle(*c);
  if (recorder_wait_flags(REC_FLG_PIV_READY, kLockMs) == 0) recorder_set_flags(REC_FLG_PIV_READY);
  mmgr_post(*c, 0x40030013u);
  recorder_wait_flags(kFlgEncStarted, kLockMs);
  wait_gop_coded(*c);
  int r = 0;
  if (split_mode == 2) {
    if (c->track_mode != 1 && stop_audio_encode_final() != 0) {
      printk("audio_encode_chksta_rdy fail");
      r = -1;
    }
  } else {
    c->capture_busy = 0;
    if (stop_streams(c->enc) != 0) printk("RECORDER: the encoder did not take the pause");
    if (c->track_mode != 1) stop_audio_encode_final();
  }
  recorder_wait_flags(kFlgEncStarted, kLockMs);
  return r;
}

int rec_resume_movie_recorder(int instance) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  if (c->stopping) {
    printk("Recorder has stop encode in resume_cmd");
    return -1;
  }
  wait_image_idle();
  const int reserve = static_cast<int>((c->enc.venc.average_bitrate >> 13) * 3 + 1000);
  const int free_kb = free_space_kb();
  if (reserve >= free_kb) {
    printk("rec_resume_movie_recorder reserve size %d freespace %d", reserve, free_kb);
    mw_send_msg(0x40060003u);
    return -1;
  }
  const RecFlagHold format(REC_FLG_FILE_FORMAT);
  mmgr_post(*c, 0x40030012u);
  int r = 0;
  if (c->track_mode != 2) {
    if (c->enc.cavlc_held) cavlc_enc_setup(c->enc.vobj);  // as the recording started
    if (setup_streams(c->enc) != 0 || start_streams(c->enc) != 0) {
      printk("RECORDER: the encoder did not resume");
      r = -1;
    } else {
      c->capture_busy = 1;
      mw_hook_run(1);
    }
  }
  // The pause stopped the audio encoder for good: it is set up again
  // before it starts, and the sync armed again.
  // The pause stopped the audio encoder for good: it is set up again
  // before it starts, and the sync armed again.
  if (c->track_mode != 1 && audio_setup(c->enc) == 0) {
    if (start_audio_encode() != 0) printk("RECORDER: start_audio_encode refused");
    iav_arm_audio_sync();
  }
  return r;
}

int rec_check_movie_space(int track_mode, int instance) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  rec_core_ctx_t* core = rec_core();
  if (c == nullptr) return 0;
  const rec_movie_cfg_t& m = c->enc.movie;
  if (track_mode == 2 && m.stream_type < 5) {
    printk("Starting audio before video is not allowed in current format type");
    return 0;
  }
  const RecFlagHold format(REC_FLG_FILE_FORMAT, 1000);
  int pass = 1;
  if (mw_stream_cmd(0xb2060008u, static_cast<VP_INT>(m.stream_type), 0) == 1) {
    bool card = false;
    int free_kb = free_space_kb(&card);
    const RecFlagHold setup(REC_FLG_VENC_SETUP);
    // The request in the shape the muxers read it: rate, frame rate, mode,
    // sound, index and the free space the estimate scales with.
    fmt_space_req_t req{};
    // Both streams' files fill the card.
    req.brate = c->enc.venc.average_bitrate + (second_stream_wanted(c->enc) ? c->enc.venc2.average_bitrate : 0);
    req.den = m.scale;
    req.num = m.rate;
    req.mode = m.mode;
    req.sample_rate = track_mode == 1 ? 0 : m.sample_rate;
    req.with_index = m.index_mode == 1 ? 1 : 0;
    req.free_kb = static_cast<std::uint32_t>(free_kb < 0 ? 0 : free_kb);
    // A failed estimate needs nothing: a card without space still fails.
    const int need = std::max(mw_format_cmd(0xb3000118u, static_cast<VP_INT>(m.format_id), reinterpret_cast<VP_INT>(&req)), 0);
    core->min_space_kb = static_cast<std::uint32_t>(need);
    pass = free_kb > need ? 1 : 0;
    if (!pass) {
      printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb, need);
      printk("overwrite_recording=%d", c->overwrite);
      // Overwriting passes only when deleting unlocked clips can make the
      // room; a card of locked clips is refused as without it. With no card
      // the start goes on, so the muxer reports the missing storage.
      if (c->overwrite && !card) {
        pass = 1;
      } else if (c->overwrite) {
        const std::uint64_t room = static_cast<std::uint64_t>(free_kb) + overwritable_kb();
        pass = room > static_cast<std::uint64_t>(need) ? 1 : 0;
        if (!pass) printk("RECORDER: no room to overwrite: %lluKB free with the unlocked clips", static_cast<unsigned long long>(room));
      }
    }
  }
  core->space_ok = static_cast<std::uint8_t>(pass);
  return pass;
}

void rec_frame_monitors(const rec_av_ctx_t& c, std::uint32_t cmd) {
  mw_monitor_cmd(cmd, c.monitors[0], 0);
  mw_monitor_cmd(cmd, c.monitors[2], 0);
}

void rec_preview_resource(rec_av_ctx_t& c, bool take) {
  constexpr auto kPreview = static_cast<VP_INT>(0xb8008005u);
  if (take && !c.preview_held) {
    if (mw_resource_cmd(0xb8000005u, kPreview, kLockMs) < 0) printk("REC_state: Can't get resource to preview");
    else c.preview_held = 1;
  } else if (!take && c.preview_held) {
    mw_resource_cmd(0xb8000006u, kPreview, 0);
    c.preview_held = 0;
  }
}

int rec_av_reapply(int instance, std::uint32_t what) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  const bool yuv = rec_core()->img_selector == 1;
  if (what & REC_REAPPLY_INPUT) {
    setup_input(*c, yuv);
    const RecFlagHold format(REC_FLG_FILE_FORMAT);
    movie_time_base(c->enc);
  }
  if ((what & REC_REAPPLY_PREVIEW) == 0 || c->state == REC_IDLE) return 0;
  if (what & REC_REAPPLY_WAIT_PIV) wait_piv_idle(*c);
  send_preview(*c);
  return 0;
}

int recavfctl_enter_preview(int instance) { return enter_preview(instance); }
int rec_preview_stop(int instance) { return preview_stop(instance); }
int rec_image_back_to_preview(int instance) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  image_mode(*c, 1);
  return 0;
}
int rec_setup_movie_recorder(int instance) { return start_recording(instance, false); }
int rec_setup_pre_recording(int instance) { return start_recording(instance, true); }
int recavfctl_prerecord_to_mrecord(int instance) { return prerecord_to_movie(instance); }
int recavfctl_prerecord_to_preview(int instance) { return stop_prerecord(instance); }
int recavfctl_mrecord_to_preview(int instance) { return stop_movie(instance, true); }
int recavfctl_mrecord_abort(int instance, int) { return stop_movie(instance, false); }

const rec_av_actions_t rec_av_actions{recavfctl_enter_preview,      recavfctl_preview_to_still,
                                      recavfctl_still_capture,      recavfctl_still_to_preview,
                                      recavfctl_mrecord_to_preview, recavfctl_mrecord_abort,
                                      recavfctl_prerecord_to_preview, recavfctl_prerecord_to_mrecord,
                                      recavfctl_raw_picture,        recavfctl_encode_picture,
                                      rec_setup_movie_recorder,     rec_setup_pre_recording,
                                      rec_preview_stop,             rec_image_back_to_preview};
