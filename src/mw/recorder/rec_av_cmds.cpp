// The audio-video recorder's tuning and output commands: fades, loop filter
// and encode tuning bytes, MCTF, pre-processing bytes, still quality and
// thumbnail settings, the real-time bit rate and the queries of the outputs
// a recording names. Each setter takes the lock bit of the record it writes;
// one whose bit never comes free writes nothing.
#include <cstring>

#include "dsp/cmd.h"
#include "dsp/mode_api.h"
#include "mw/deps.h"
#include "mw/monitor.h"
#include "mw/rec_config.h"
#include "mw/recorder.h"
#include "mw/util.h"
#include "rec_av_ctx.h"
#include "rec_av_extras.h"
#include "sys/printk.h"
#include "sys/le.h"

namespace {

using le::put16;
using le::put32;

// Separate lock bits, so a change to the pre-processing record, the still quality or the MJPEG
// pair does not wait on the others. with_preproc, set_still_quality and set_mjpeg_control each
// take one of them.
constexpr std::uint32_t kFlgPreproc = 0x8, kFlgQuality = 0x10, kFlgMjpegCtl = 0x100;
// Compared with noise_filter_strength to decide whether an MCTF command reaches the DSP at once.
// rec_mctf_encode_start writes it, and command 0xba002033 can write it too, with a first word of
// 128.
constexpr std::uint8_t kMctfNoiseFilter = 0x80;  // the pre-processor's MCTF setting
constexpr std::uint32_t kMonFrameRate = 0xb1008002u;

// The first four bytes also go over the parameters in rec_mctf_encode_start. Byte 12, here 8, is
// the one set_mctf_strength_bytes never changes, so this preset decides its value.
constexpr std::uint8_t kMctfStrengthPreset[REC_MCTF_BYTES] = {0x40, 0x6e, 0xaa, 0xd2, 6,  6,  8,  8,  50,
                                                              50,   45,   40,   8,    32, 39, 46, 54, 0};
// Equal to the strength preset except for the first four bytes, which are 0xff here and get
// replaced by the preset strengths before an encode start sends the record.
constexpr std::uint8_t kMctfParamPreset[REC_MCTF_BYTES] = {0xff, 0xff, 0xff, 0xff, 6,  6,  8,  8,  50,
                                                           50,   45,   40,   8,    32, 39, 46, 54, 0};
constexpr std::uint8_t kStillQualityPreset = 95;

std::uint8_t byte_of(VP_INT p2) { return static_cast<std::uint8_t>(p2); }
const VP_INT* words_of(VP_INT p2) { return reinterpret_cast<const VP_INT*>(p2); }
const std::uint32_t* u32s_of(VP_INT p2) { return reinterpret_cast<const std::uint32_t*>(p2); }

// {gain, duration in ms} of 0xba002017 and 0xba002018.
int set_fade(rec_av_ctx_t& c, VP_INT p2, bool in) {
  const std::uint32_t* r = u32s_of(p2);
  if (r == nullptr) return -1;
  // Both words are cut to 16 bits, so a duration of 65537 would arrive as 1. The fade record
  // passed along is the instance's own, the same one that commands 0xba002019 and 0xba002048 run
  // later.
  const rec_fade_req_t req{&c.enc.venc, c.tune.fade, c.tune.fade_ms, static_cast<std::uint16_t>(r[0]),
                           static_cast<std::uint16_t>(r[1])};
  return in ? rec_cfg_set_fade_in(&req) : rec_cfg_set_fade_out(&req);
}

// 0xba002023: the strength bytes (the motion coherence, byte 12, stays)
// to the DSP's MCTF set-up.
int set_mctf_strength_bytes(rec_av_ctx_t& c, VP_INT p2) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p2);
  if (b == nullptr) return -1;
  // Saved first because the copy below overwrites all 18 bytes, byte 12 included. The caller must
  // still supply all 18, although its byte 12 is ignored.
  const std::uint8_t keep = c.tune.mctf_strength[12];
  std::memcpy(c.tune.mctf_strength, b, REC_MCTF_BYTES);
  c.tune.mctf_strength[12] = keep;
  return set_mctf_strength(c.tune.mctf_strength);
}

// The DSP's MCTF switch {0x10, on, 0}; the record stays in the instance.
int mctf_switch(rec_av_ctx_t& c, std::uint8_t on) {
  c.tune.mctf_special[0] = 0x10, c.tune.mctf_special[1] = on, c.tune.mctf_special[2] = 0;
  return dsp_cmd_special(c.tune.mctf_special);
}

// 0xba002079: MCTF on or off for the next recording; with the
// pre-processor in its MCTF setting the DSP switches at once.
int set_mctf_on(rec_av_ctx_t& c, VP_INT p2) {
  // During a capture the request is dropped and still answers 0. mctf_on keeps its former value,
  // which a caller can read back with 0xba00207b.
  if (c.capture_busy) return 0;
  const std::uint8_t on = p2 != 0 ? 1 : 0;
  printk(on ? "TURN ON MCTF" : "TURN OFF MCTF");
  // Kept even when nothing is sent now: rec_mctf_encode_start reads it to decide whether the next
  // recording uses MCTF.
  c.tune.mctf_on = on;
  if (c.enc.pre.noise_filter_strength == kMctfNoiseFilter) return mctf_switch(c, on);
  return 0;
}

// 0xba00207a: the MCTF parameters, sent while the pre-processor filters
// with MCTF.
int set_mctf_params(rec_av_ctx_t& c, VP_INT p2) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p2);
  if (b == nullptr) return -1;
  // Copied before the filter test, so parameters given while another filter setting is in use are
  // not lost: rec_mctf_encode_start builds its set-up record from this copy.
  std::memcpy(c.tune.mctf_param, b, REC_MCTF_BYTES);
  if (c.enc.pre.noise_filter_strength != kMctfNoiseFilter) {
    printk("noise_filter_strength %d != 128 ", c.enc.pre.noise_filter_strength);
    return 0;
  }
  printk("mctf_info->selection_mode = %d", c.tune.mctf_param[REC_MCTF_BYTES - 1]);
  return dsp_cmd_mctf_setup(c.tune.mctf_param);
}

// 0xba002012: 0xff lets the quality callback choose; another value is the
// still quality, its quantisation tables built at once.
int set_still_quality(rec_av_ctx_t& c, std::uint8_t q) {
  const RecFlagHold lock(kFlgQuality);
  if (!lock.held()) return -1;
  // Leaves jpeg_quality and the tables as they were, so they still match each other while the
  // callback chooses.
  if (q == 0xff) {
    c.tune.quality_by_cb = 1;
    return 0;
  }
  // The mode, the quality and its tables change under one hold of the lock, so another holder of
  // the same bit never finds tables built for a different quality.
  c.tune.quality_by_cb = 0;
  c.tune.jpeg_quality = q;
  mw_jpeg_quality_tables(c.tune.quant, q);
  return 0;
}

// 0xba002041 {on, rate}: the MJPEG frame interval at the encoder's frame
// rate, at least 1; off: {-1, 0}.
int set_mjpeg_control(rec_av_ctx_t& c, VP_INT p2) {
  const std::uint32_t* r = u32s_of(p2);
  if (r == nullptr) return -1;
  const RecFlagHold lock(kFlgMjpegCtl);
  if (!lock.held()) return -1;
  // A zero in either word switches it off, which also keeps a zero divisor away from the division
  // below.
  if (r[0] == 0 || r[1] == 0) {
    c.tune.mjpeg_ctl[0] = -1, c.tune.mjpeg_ctl[1] = 0;
    return 0;
  }
  const int fps = c.enc.venc.vout_frame_rate < 2 ? 30 : 60;
  // The cap keeps a rate above 0x7fffffff from turning negative in the cast. At 60 frames a second
  // a rate of 4 gives 60 / 4 = 15; at 30 a rate of 40 gives 0, which the next line raises to 1.
  const int interval = fps / static_cast<int>(r[1] > 0x7fffffffu ? 0x7fffffffu : r[1]);
  c.tune.mjpeg_ctl[0] = interval < 1 ? 1 : interval;
  c.tune.mjpeg_ctl[1] = static_cast<std::int32_t>(r[1]);
  return 0;
}

// 0xba00202e {option, rate}: the start record's frame-rate pair and the
// frame-rate monitors.
int change_frame_rate(rec_av_ctx_t& c, VP_INT p2) {
  const std::uint32_t* r = u32s_of(p2);
  if (r == nullptr) return -1;
  const RecFlagHold lock(REC_FLG_FILE_FORMAT);
  if (!lock.held()) return -1;
  // The start record takes only the low byte of each word, while the monitors below get the whole
  // rate word.
  c.enc.vstart.x29 = static_cast<std::uint8_t>(r[0]);
  c.enc.vstart.x2a = static_cast<std::uint8_t>(r[1]);
  // Only the first three of the six monitor slots are told of the rate, and a slot holding 0 or a
  // negative id is passed over.
  for (int k = 0; k < 3; ++k) {
    if (c.monitors[k] <= 0) continue;
    mw_mon_param_t p{kMonFrameRate, static_cast<VP_INT>(r[1])};
    mw_monitor_cmd(MW_MON_SET_PARAM, c.monitors[k], reinterpret_cast<VP_INT>(&p));
  }
  return 0;
}

// Under the pre-processing lock: one write to the record.
template <typename F>
int with_preproc(rec_av_ctx_t& c, F f) {
  // The callers hand in their change as a function, so the lock and its refusal are handled in one
  // place: when the bit is not held, f never runs and the record stays as it was.
  const RecFlagHold lock(kFlgPreproc);
  if (!lock.held()) return -1;
  f(c.enc.pre);
  return 0;
}

// 0xba002034: the DMF naming value of the encode size: 720 lines 5;
// 1080 (1088) 4, or 6 from the YUV input; 480 lines 1, or 3 from the YUV
// input or 848 wide; 576 lines 2; else 0xffff.
int naming_value(const rec_av_ctx_t& c) {
  const bool yuv = rec_core()->img_selector == 1;
  // The height alone selects the value except at 480 lines, where the width counts as well:
  // without the YUV input, 848 x 480 gives 3 and 720 x 480 gives 1.
  switch (c.enc.pre.encode_h) {
    case 720: return 5;
    case 1080:
    case 1088: return yuv ? 6 : 4;
    case 480: return yuv || c.enc.pre.encode_w == 848 ? 3 : 1;
    case 576: return 2;
    default: return 0xffff;
  }
}

// 0xba00206a: the aspect code of the file format's ratio.
int aspect_code(const rec_movie_cfg_t& m) {
  // The pairs are compared as they stand, not reduced: 32:18 is not taken for 16:9 but is printed
  // and answers 0.
  if (m.ar_x == 16 && m.ar_y == 9) return 2;
  if (m.ar_x == 4 && m.ar_y == 3) return 1;
  if (m.ar_x == 3 && m.ar_y == 2) return 3;
  if (m.ar_x == 1 && m.ar_y == 1) return 4;
  printk("ar_x = %d  , ar_y = %d", m.ar_x, m.ar_y);
  return 0;
}

// 0xba002068: the format id of an output kind (1 and 2: the movie's).
int format_of(const rec_av_ctx_t& c, std::uint32_t kind) {
  if (kind == 1 || kind == 2) return static_cast<int>(c.enc.movie.format_id);
  // Starts at 1 because entry 0 is kind 2, already answered with the movie's format. The index
  // found also selects the output: kind 7 is entry 2, so other[2] is read. A kind outside the
  // table, such as 3, gives -1.
  for (std::size_t k = 1; k < std::size(REC_OUTPUT_KINDS); ++k)
    if (REC_OUTPUT_KINDS[k] == kind) return static_cast<int>(c.enc.other[k].format_id);
  return -1;
}

}  // namespace

void rec_preproc_record(const dsp_video_preproc_param_t& r, std::uint8_t (&out)[REC_PREPROC_BYTES]) {
  // The fields below end at byte 0x37, so the last four of the 60 bytes keep the zeros written
  // here.
  std::memset(out, 0, sizeof out);
  // The frame rate is split over two bytes: its low seven bits go here and the bits above them to
  // byte 0x37. A rate of 150 gives 22 here and 1 there.
  out[0] = r.input_format, out[1] = r.sensor_id, out[2] = r.keep_states, out[3] = static_cast<std::uint8_t>(r.frame_rate & 0x7f);
  // The order of this list is the record's layout: ten 16-bit values fill bytes 4 to 0x17, so
  // inserting or moving one shifts those after it.
  const std::uint16_t sizes[] = {r.vidcap_w, r.vidcap_h, r.main_w,   r.main_h,   r.encode_w,
                                 r.encode_h, r.extra[0], r.extra[1], r.preview_w, r.preview_h};
  for (std::size_t k = 0; k < std::size(sizes); ++k) put16(out + 4 + 2 * k, sizes[k]);
  // Six 32-bit words follow directly at 0x18 and end at 0x2f, just before the single bytes that
  // start at 0x30.
  const std::uint32_t words[] = {r.input_center_x,        r.input_center_y, r.zoom_factor_x, r.zoom_factor_y,
                                 r.aaa_data_fifo_start, r.sensor_readout_mode};
  for (std::size_t k = 0; k < std::size(words); ++k) put32(out + 0x18 + 4 * k, words[k]);
  out[0x30] = r.noise_filter_strength, out[0x31] = r.image_stabilize_strength, out[0x32] = r.bit_resolution;
  out[0x33] = r.bayer_pattern, out[0x34] = r.preview_format, out[0x35] = r.preview_frame_rate;
  out[0x36] = static_cast<std::uint8_t>(r.vin_decimation_frame_rate);
  out[0x37] = static_cast<std::uint8_t>(r.frame_rate >> 7);
}

void rec_av_tuning_defaults(rec_av_ctx_t& c) {
  rec_av_tuning_t& t = c.tune;
  // Clears the whole record first, so whatever gets no preset below starts at zero: MCTF off, no
  // quality callback, no fade lengths. It must stay ahead of the presets.
  t = rec_av_tuning_t{};
  std::memcpy(t.mctf_strength, kMctfStrengthPreset, sizeof t.mctf_strength);
  std::memcpy(t.mctf_param, kMctfParamPreset, sizeof t.mctf_param);
  t.jpeg_quality = kStillQualityPreset;
  mw_jpeg_quality_tables(t.quant, kStillQualityPreset);
  // Only the interval needs setting; the rate is already 0 from the reset, which makes the {-1, 0}
  // that means off.
  t.mjpeg_ctl[0] = -1;
  t.thumb_win[0] = 160, t.thumb_win[1] = 120;
  // The last two entries are the active height and the quality, unlike thumb_win, whose last two
  // are a position and stay 0.
  const std::uint16_t movie_thumb[4] = {160, 120, 120, kStillQualityPreset};
  std::memcpy(t.movie_thumb, movie_thumb, sizeof movie_thumb);
}

std::uint32_t rec_fps_of_code(std::uint32_t code) { return code < 2 ? 30 : code < 4 ? 60 : code; }

bool rec_mctf_encode_start(rec_av_ctx_t& c) {
  // The code is turned into frames a second before the test: 1 becomes 30 and passes, 2 becomes 60
  // and is refused, 24 stands for itself and passes. A refusal changes nothing in the instance.
  if (!c.tune.mctf_on || rec_fps_of_code(c.enc.venc.vout_frame_rate) > 30) return false;
  c.enc.pre.noise_filter_strength = kMctfNoiseFilter;
  if (mctf_switch(c, 1) != 0) printk("RECORDER: MCTF switch refused");
  // Built in a record of its own so that mctf_param keeps the bytes the application set. Of those,
  // only bytes 4 to 16 reach the DSP: the first four come from the strength preset and the last is
  // forced to 0.
  std::memcpy(c.tune.mctf_sent, c.tune.mctf_param, REC_MCTF_BYTES);
  std::memcpy(c.tune.mctf_sent, kMctfStrengthPreset, 4);
  c.tune.mctf_sent[REC_MCTF_BYTES - 1] = 0;  // selection
  if (dsp_cmd_mctf_setup(c.tune.mctf_sent) != 0) printk("RECORDER: MCTF set-up refused");
  // Set even when the DSP refused a command above, since a refusal is only printed;
  // rec_mctf_encode_stop will therefore send the switch-off in either case.
  c.tune.mctf_running = 1;
  return true;
}

void rec_mctf_encode_stop(rec_av_ctx_t& c) {
  if (!c.tune.mctf_running) return;
  // Cleared before the switch, so a second stop sends nothing, even if the DSP refuses this one.
  c.tune.mctf_running = 0;
  if (mctf_switch(c, 0) != 0) printk("RECORDER: MCTF switch refused");
}

bool rec_av_tuning_cmd(rec_av_ctx_t& c, std::uint32_t cmd, VP_INT p2, int* result) {
  // Commands that only store a value leave this at 0, so they report success.
  int r = 0;
  switch (cmd) {
    case 0xba00200eu: r = rec_cfg_set_stream_bytes(reinterpret_cast<const std::uint8_t*>(p2), &c.enc.vstart); break;
    case 0xba002010u: {
      const RecFlagHold lock(REC_FLG_STILL);
      if (!lock.held()) r = -1;
      else c.tune.still_count = static_cast<std::uint32_t>(p2);
      break;
    }
    case 0xba002011u: c.tune.still_review_ms = static_cast<std::uint32_t>(p2); break;
    case 0xba002012u: r = set_still_quality(c, byte_of(p2)); break;
    case 0xba002013u: r = with_preproc(c, [p2](dsp_video_preproc_param_t& p) { p.bit_resolution = byte_of(p2); }); break;
    case 0xba002017u:
    case 0xba002018u: r = set_fade(c, p2, cmd == 0xba002017u); break;
    case 0xba002019u:
    // Runs on the fade record that 0xba002017 and 0xba002018 pass to the fade set-up, so a length
    // should be set before the fade is run.
    case 0xba002048u: r = rec_cfg_run_fade(byte_of(p2), c.tune.fade); break;
    case 0xba002022u: r = start_interval_capture(static_cast<std::uint32_t>(p2)); break;
    case 0xba002023u: r = set_mctf_strength_bytes(c, p2); break;
    case 0xba002024u: {
      const std::uint32_t* w = u32s_of(p2);
      r = w == nullptr ? -1 : rec_set_video_brate_realtime(w[0], c.capture_busy);
      break;
    }
    case 0xba002025u: c.tune.stored_2025 = byte_of(p2); break;
    case 0xba002028u: {
      const std::uint32_t* w = u32s_of(p2);
      if (w == nullptr) r = -1;
      else c.tune.thumb_size[0] = static_cast<std::uint16_t>(w[0]), c.tune.thumb_size[1] = static_cast<std::uint16_t>(w[1]);
      break;
    }
    case 0xba002029u: r = rec_cfg_set_encode_tuning(reinterpret_cast<const std::uint8_t*>(p2), &c.enc.vstart); break;
    case 0xba00202du:
      r = with_preproc(c, [p2](dsp_video_preproc_param_t& p) {
        // Bit 0 of the argument becomes bit 7 of the format and the low seven bits stay: a format
        // of 0x02 with an argument of 1 becomes 0x82.
        p.preview_format = static_cast<std::uint8_t>((p.preview_format & 0x7fu) | (p2 & 1) << 7);
      });
      break;
    case 0xba00202eu: r = change_frame_rate(c, p2); break;
    case 0xba002033u: {
      const std::uint32_t* w = u32s_of(p2);
      if (w == nullptr) r = -1;
      else
        r = with_preproc(c, [w](dsp_video_preproc_param_t& p) {
          p.noise_filter_strength = static_cast<std::uint8_t>(w[0]);
          p.image_stabilize_strength = static_cast<std::uint8_t>(w[1]);
        });
      break;
    }
    case 0xba002034u: r = naming_value(c); break;
    case 0xba002041u: r = set_mjpeg_control(c, p2); break;
    case 0xba002042u: c.tune.quality_cb = p2; break;
    case 0xba002043u: c.tune.quality_arg = static_cast<std::uint16_t>(p2); break;
    case 0xba002046u:
      r = with_preproc(c, [p2](dsp_video_preproc_param_t& p) { p.sensor_readout_mode = static_cast<std::uint32_t>(p2); });
      break;
    case 0xba00204au: c.tune.stored_204a = byte_of(p2); break;
    case 0xba00204bu: c.tune.stored_204b = byte_of(p2); break;
    case 0xba00205du: c.tune.stored_205d = byte_of(p2); break;
    case 0xba002068u: r = format_of(c, static_cast<std::uint32_t>(p2)); break;
    case 0xba002069u: {
      // Read as VP_INT words, where the other multi-word commands read 32-bit ones, so the
      // caller's four entries must have the width of VP_INT.
      const VP_INT* w = words_of(p2);
      if (w == nullptr) r = -1;
      else
        for (int k = 0; k < 4; ++k)
          c.tune.thumb_win[k] = c.tune.movie_thumb[k] = static_cast<std::uint16_t>(w[k]);
      break;
    }
    case 0xba00206au: r = aspect_code(c.enc.movie); break;
    case 0xba00206fu: {
      auto* out = reinterpret_cast<std::uint8_t(*)[REC_PREPROC_BYTES]>(p2);
      // The caller's buffer must hold 60 bytes. An idle recorder leaves it untouched and still
      // answers 0.
      if (out == nullptr) r = -1;
      else if (c.state != REC_IDLE) rec_preproc_record(c.enc.pre, *out);
      break;
    }
    case 0xba002079u: r = set_mctf_on(c, p2); break;
    case 0xba00207au: r = set_mctf_params(c, p2); break;
    case 0xba00207bu: r = c.tune.mctf_on; break;
    case 0xba002090u: {
      // A queue id of 0 or below means there is nowhere to post, so the command answers -1 without
      // sending.
      const ID q = mw_mmgr_queue();
      r = q <= 0 ? -1 : snd_mqueue(q, static_cast<VP_INT>(0x40030051u), 0, static_cast<VP_INT>(c.pipe));
      break;
    }
    case 0xba002092u: {
      // The same lock bit that change_frame_rate takes, so the two commands cannot write at the
      // same time.
      const RecFlagHold lock(REC_FLG_FILE_FORMAT);
      if (!lock.held()) r = -1;
      else c.tune.stored_2092 = byte_of(p2);
      break;
    }
    // Returns before the result is stored: for a command not carried here, *result keeps whatever
    // the caller had in it.
    default: return false;
  }
  *result = r;
  return true;
}
