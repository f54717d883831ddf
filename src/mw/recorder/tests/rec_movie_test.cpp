// The movie road of the audio-video kind through its state machine: the
// free-space check, the encoder set-up and start as the DSP receives them,
// and a stop whose encoder never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <cstring>
#include <string>

#include "../rec_actions.h"
#include "../rec_av_ctx.h"
#include "../rec_av_extras.h"
#include "../rec_still.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/monitor.h"
#include "mw/registry.h"
#include "mw/resource.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "rec_fixture.h"

namespace {

using rectest::w;
using rectest::volume_kb;

int g_need_kb = 0;  // the format's minimum space
int f_init() { return 0; }
int f_set(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int f_open(ctx_format_t*) { return 0; }
int f_close(ctx_format_t*) { return 0; }
int f_process(ctx_format_t*, std::uint32_t, VP_INT, VP_INT) { return -2; }
fmt_space_req_t g_space_req{};  // the estimate request the format was given
int f_func(std::uint32_t cmd, VP_INT arg) {
  if (cmd != MW_FMT_GET_MIN_SPACE) return -1;
  g_space_req = *reinterpret_cast<const fmt_space_req_t*>(arg);
  return g_need_kb;
}
const mw_format_ops kFormat{f_init, f_set, f_set, f_open, f_close, f_process, f_func};

// A stream that writes files on the card.
int s_func(std::uint32_t code, std::uintptr_t) { return code == MW_STREAM_GET_KIND ? 1 : 0; }
mw_stream_ops file_stream() {
  mw_stream_ops o{};
  o.init = f_init;
  o.func = s_func;
  return o;
}
const mw_stream_ops kStream = file_stream();
const mw_index_ops kIndex{};  // the store the movie context opens

// What the preview's start and stop did, in order (resource takes and
// gives of the preview, monitors off, image manager stopped, audio closed).
std::vector<std::string> g_events;

int g_stop_answer = 0;  // of stop_video_encode
std::uint32_t g_refused_bits = 0;  // an object of this many bits is refused
int g_zoom_polls = 0;    // zoom status polls that still see the zoom moving
// The sensor image manager: its window, and the instance signal once its
// preview runs.
img_vig_window_t g_window{};
int g_window_answer = 0;  // -1: no sensor mode (what it wrote is not a window)
bool g_signal_recording = true;

// The DSP's still records as it received them, and its answer to a still.
dsp_still_capture_param_t g_still_rec{};
dsp_still_proc_param_t g_proc_rec{};
int g_still_answer = 0;
std::uint32_t g_iav_free = 0;  // the IAV pool's largest free block

// The two-stream encoder calls as the DSP received them (copied during the
// call: the records live on the caller's stack).
struct TwoStreams {
  dsp_h264_enc_setup_param_t setup[2];
  dsp_h264_encode_param_t start[2];
  dsp_h264_stop_param_t stop[2];
  std::uint8_t size[14];
  int setups = 0, starts = 0, stops = 0, sizes = 0;
} g_two;

// The one-stream encoder set-up's buffer record as the DSP received it
// (empty: none), and the answer to the software coder's ring allocation.
std::vector<std::uint32_t> g_setup_rings;
int g_rings_answer = 0;

int answer(const fake::Call& c) {
  if (c.who == "iav_mpl_ref") return static_cast<int>(g_iav_free);
  if (c.who == "pjpeg_mem_alloc") return g_rings_answer;
  if (c.who == "setup_h264_encode" && c.cmd == 1) {
    const auto* r = reinterpret_cast<const dsp_h264_enc_setup_param_t*>(c.p1);
    g_setup_rings.clear();
    if (r->buffers != nullptr) g_setup_rings.assign(r->buffers, r->buffers + 4);
  }
  if (c.who == "setup_h264_encode" && c.cmd == 2) {
    std::memcpy(g_two.setup, reinterpret_cast<const void*>(c.p1), sizeof g_two.setup);
    ++g_two.setups;
  }
  if (c.who == "start_video_encode" && c.cmd == 2) {
    std::memcpy(g_two.start, reinterpret_cast<const void*>(c.p1), sizeof g_two.start);
    ++g_two.starts;
  }
  if (c.who == "stop_video_encode" && c.cmd == 2) {
    std::memcpy(g_two.stop, reinterpret_cast<const void*>(c.p1), sizeof g_two.stop);
    ++g_two.stops;
  }
  if (c.who == "enable_second_stream") {
    std::memcpy(g_two.size, reinterpret_cast<const void*>(c.p1), sizeof g_two.size);
    ++g_two.sizes;
  }
  if (c.who == "stop_video_encode") return g_stop_answer;
  if (c.who == "start_still_capture") {
    g_still_rec = *reinterpret_cast<const dsp_still_capture_param_t*>(c.p1);
    return g_still_answer;
  }
  if (c.who == "start_still_proc_from_mem") {
    g_proc_rec = *reinterpret_cast<const dsp_still_proc_param_t*>(c.p1);
    return g_still_answer;
  }
  // The image manager confirms its still capture mode.
  if (c.who == "simgmgr" && c.cmd == 0xb6000850u && c.p1 == 4) mw_recorder_cmd(0xba000045u, 0, 0);
  if (c.who == "iavobj_create" && c.cmd == g_refused_bits) return -1;
  if (c.who == "simgmgr" && c.cmd == 0xb6000812u) {
    *reinterpret_cast<img_vig_window_t*>(c.p1) = g_window;
    return g_window_answer;
  }
  // The image manager signals its preview (mode 1) and recording (mode 5).
  if (c.who == "simgmgr" && c.cmd == 0xb6000850u && c.p1 == 1) mw_recorder_cmd(0xba000042u, 0, 0);
  if (c.who == "simgmgr" && c.cmd == 0xb6000850u && c.p1 == 0) {
    g_events.push_back("image stop");
    mw_recorder_cmd(0xba000041u, 0, 0);
  }
  if (c.who == "aenc_close") g_events.push_back("audio closed");
  if (c.who == "simgmgr" && c.cmd == 0xb6000850u && c.p1 == 5 && g_signal_recording)
    mw_recorder_cmd(0xba000046u, 0, 0);
  if (c.who == "simgmgr" && c.cmd == 0xb60008a5u) {
    // The whole zoom status record; the zoom moves for g_zoom_polls polls.
    auto* st = reinterpret_cast<std::uint8_t*>(c.p1);
    st[0] = 1;
    st[1] = g_zoom_polls > 0 ? 1 : 0;
    st[2] = st[3] = 0x7f;
    if (g_zoom_polls > 0) --g_zoom_polls;
  }
  return 0;
}

std::string log() {
  std::string all;
  for (auto& l : fake::s().log) all += l + "\n";
  return all;
}

int log_count(const std::string& text) {
  int n = 0;
  for (auto& l : fake::s().log) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int calls(const std::string& who) {
  int n = 0;
  for (const fake::Call& c : fake::s().calls) n += c.who == who;
  return n;
}


class RecMovie : public rectest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    g_need_kb = 0;
    g_stop_answer = 0;
    g_refused_bits = 0;
    g_zoom_polls = 0;
    g_window = img_vig_window_t{};
    g_window_answer = 0;
    g_still_answer = 0;
    g_iav_free = 0;
    g_two = TwoStreams{};
    g_setup_rings.clear();
    g_rings_answer = 0;
    g_still_rec = dsp_still_capture_param_t{};
    g_proc_rec = dsp_still_proc_param_t{};
    fake::s().answer = answer;
    mw_index_reset_for_test();
    mw_registry.simgmgr = &VLTA_SENSOR_IMG;
    mw_registry.indexes[0] = &kIndex;
    mw_registry.index_count = 1;
  }
  // The av kind on pipeline 1, a format and a file stream registered, the
  // card's root on D with free_kb.
  static void run(std::uint64_t free_kb, std::function<void(rec_av_ctx_t&)> body) {
    run_with_core([free_kb, body] {
      std::int32_t kind = -1, pipe = -1;
      ASSERT_EQ(mw_recorder_cmd(0xba000002u, w(&rec_av_ops), w(&kind)), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba000003u, kind, w(&pipe)), 0);
      std::int32_t fid = -1, sid = -1;
      ASSERT_EQ(fmt_register(&kFormat, &fid), 0);
      ASSERT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, w(&kStream), w(&sid)), 0);
      fake::s().devs['D'] = volume_kb(free_kb);
      std::uint32_t root = 3;
      mw_set_root_index(&root);
      rec_av_ctx_t* c = rec_av_ctx(0);
      ASSERT_NE(c, nullptr);
      c->enc.movie.format_id = static_cast<std::uint32_t>(fid);
      c->enc.movie.stream_type = static_cast<std::uint32_t>(sid);
      c->enc.pre.encode_w = 640;
      c->enc.pre.encode_h = 480;
      body(*c);
      // No encoder ends the file here: the prepared context goes back.
      mmgr_dispatch(MMGR_MSG_RELEASE, 0, 1);
    });
  }
  static int go(std::uint32_t nn) { return mw_recorder_cmd(0xba000100u | nn | REC_OPT_WAIT, 1, 0); }
  static int state() { return mw_recorder_cmd(0xba002003u, 1, 0); }
  // A stop whose bounded waits outlast a waiting requester's patience:
  // requested, then the state watched.
  static void stop_and_watch() {
    ASSERT_EQ(mw_recorder_cmd(0xba000102u, 1, 0), 0);
    for (int i = 0; i < 6000 && (fake::s().hmi.empty() || fake::s().hmi.back() != REC_PREVIEW); ++i) dly_tsk(10);
    EXPECT_EQ(state(), REC_PREVIEW);
  }
};

// A frame-rate monitor that keeps the rate code it is given.
std::vector<VP_INT> g_mon_rate;
int mon_init() { return 0; }
int mon_set(std::uint32_t code, VP_INT v) {
  if (code == 0xb1008001u) g_mon_rate.push_back(v);
  return 0;
}
int mon_get(std::uint32_t, VP_INT*) { return 0; }
int mon_nop() { return 0; }
int mon_cmd(std::uint32_t, VP_INT) { return 0; }
const mw_monitor_ops kRateMonitor{mon_init, mon_set, mon_get, mon_nop, mon_nop, mon_cmd};

// The instance's VDSP and AVSYNC monitors are two of `table`; the spare id
// is none.
void fit_monitors(rec_av_ctx_t& c, const mw_monitor_ops& table) {
  std::int32_t vdsp = -1, avsync = -1;
  ASSERT_EQ(mw_monitor_cmd(0xb1000001u, w(&table), w(&vdsp)), 0);
  ASSERT_EQ(mw_monitor_cmd(0xb1000001u, w(&table), w(&avsync)), 0);
  c.monitors[0] = vdsp;
  c.monitors[1] = 0xff;
  c.monitors[2] = avsync;
}

// The preview sizes the DSP's pre-processing from the sensor's window
// before the image manager starts its preview; the encoder and the movie's
// time base take the sensor's rate. With no sensor mode reported (no source
// selected) the input runs at 29.97, whatever the failed query left behind:
// never the encoder's preset 59.94, which would halve every clip's time.
TEST_F(RecMovie, PreviewSizesThePipelineFromTheSensorWindow) {
  struct Case {
    std::uint8_t sensor_rate, code;
    std::uint32_t rate, scale;
    VP_INT monitor_code;
    int query = 0;  // the window query's answer
  } cases[] = {{0, 1, 30000, 1001, 0},    {1, 3, 60000, 1001, 1},      {25, 25, 25, 1, 25},
               {120, 120, 120, 1, 2},     {1, 1, 30000, 1001, 0, -1}};
  for (const Case& k : cases) {
    SetUp();
    g_window.window_width = 1280;
    g_window.window_height = 720;
    g_window.rate_code = k.sensor_rate;
    g_window_answer = k.query;
    run(100000, [&k](rec_av_ctx_t& c) {
      c.enc.pre.encode_w = c.enc.pre.encode_h = 0;
      c.track_mode = 1;
      // The VDSP and AVSYNC monitors hear the rate.
      ASSERT_NO_FATAL_FAILURE(fit_monitors(c, kRateMonitor));
      g_mon_rate.clear();
      ASSERT_EQ(go(0x02), 0) << log();
      EXPECT_EQ(g_mon_rate, (std::vector<VP_INT>{k.monitor_code, k.monitor_code}));
      mw_pending_call_t pre{};
      ASSERT_EQ(mw_pending_last("set_video_preproc", 0, &pre), 0);
      const auto* r = reinterpret_cast<const dsp_video_preproc_param_t*>(pre.p1);
      if (k.query == 0) {
        EXPECT_EQ(r->vidcap_w, 1280);
        EXPECT_EQ(r->vidcap_h, 720);
        EXPECT_EQ(r->main_w, 1280);
        EXPECT_EQ(r->encode_w, 1280);
        EXPECT_EQ(r->encode_h, 720);
        EXPECT_EQ(r->frame_rate, k.sensor_rate);
      } else {
        EXPECT_EQ(r->encode_w, 0);  // sizes as they were
        EXPECT_EQ(r->frame_rate, 0);
      }
      int sent = fake::first_call("set_video_preproc", 0), started = fake::first_call("simgmgr", 0xb6000850u);
      EXPECT_GE(sent, 0);
      EXPECT_GT(started, sent);
      EXPECT_FALSE(fake::logged("RECORDER: image manager preview not confirmed"));
      EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{REC_PREVIEW}));
      ASSERT_EQ(go(0x03), 0) << log();
      mw_pending_call_t setup{};
      ASSERT_EQ(mw_pending_last("setup_h264_encode", 1, &setup), 0);
      const auto* e = reinterpret_cast<const dsp_h264_enc_setup_param_t*>(setup.p1);
      EXPECT_EQ(e->vin_frame_rate, k.code);
      EXPECT_EQ(e->vout_frame_rate, k.code);
      EXPECT_EQ(e->mode, 1);
      EXPECT_EQ(c.enc.movie.rate, k.rate) << int{k.sensor_rate};
      EXPECT_EQ(c.enc.movie.scale, k.scale) << int{k.sensor_rate};
      ASSERT_EQ(go(0x02), 0);
    });
  }
}

// The encode window follows the video input source; a source without one
// encodes the sensor's capture size.
TEST_F(RecMovie, EncodeWindowFollowsTheSource) {
  struct Case {
    std::uint8_t source;
    std::uint16_t w, h;
  } cases[] = {{5, 640, 480}, {10, 640, 480}, {3, 1280, 720}, {13, 848, 480}, {17, 320, 240}, {16, 1920, 1080},
               {0, 1280, 720}};
  for (const Case& k : cases) {
    SetUp();
    g_window.window_width = 1280;
    g_window.window_height = 720;
    run(100000, [&k](rec_av_ctx_t& c) {
      c.enc.pre.encode_w = c.enc.pre.encode_h = 0;
      rec_core()->video_src = k.source;
      ASSERT_EQ(go(0x02), 0) << log();
      mw_pending_call_t pre{};
      ASSERT_EQ(mw_pending_last("set_video_preproc", 0, &pre), 0);
      const auto* r = reinterpret_cast<const dsp_video_preproc_param_t*>(pre.p1);
      EXPECT_EQ(r->encode_w, k.w) << int{k.source};
      EXPECT_EQ(r->encode_h, k.h) << int{k.source};
      EXPECT_EQ(r->vidcap_w, 1280);
    });
  }
}

// Free space against the format's minimum, with overwrite off and on
// (this card holds no clip that overwriting could delete; the board tests
// show the start that deletes one).
TEST_F(RecMovie, FreeSpaceDecidesTheStart) {
  struct Case {
    std::uint64_t free_kb;
    int need_kb;
    std::uint8_t overwrite;
    std::uint8_t state;  // after the record request
    bool printed;
    bool no_drive = false;  // the root drive cannot be read: its space is -1, counted 0
  } cases[] = {
      {1000, 999, 0, REC_MRECORD, false},
      {1000, 1000, 0, REC_PREVIEW, true},  // equal is short
      {1000, 1000, 1, REC_PREVIEW, true},  // overwriting cannot make room
      {0, 1, 0, REC_PREVIEW, true},
      {0, 1, 0, REC_PREVIEW, true, true},
      {0, -5, 0, REC_PREVIEW, true, true},  // a failed estimate needs nothing, and nothing is there
      {1000, -5, 0, REC_MRECORD, false},
  };
  for (const Case& k : cases) {
    SetUp();
    g_need_kb = k.need_kb;
    run(k.free_kb, [&k](rec_av_ctx_t& c) {
      if (k.no_drive) fake::s().devs.erase('D');
      c.track_mode = 1;
      c.overwrite = k.overwrite;
      c.enc.venc.average_bitrate = 6000000;
      g_space_req = fmt_space_req_t{};
      ASSERT_EQ(go(0x02), 0);
      go(0x03);
      // The muxer's estimate scales with the rate and the free space.
      EXPECT_EQ(g_space_req.brate, 6000000u);
      EXPECT_EQ(g_space_req.free_kb, k.free_kb);
      EXPECT_EQ(state(), k.state) << k.free_kb << " " << k.need_kb;
      char line[96];
      std::snprintf(line, sizeof line, "RECORDER: Storage freespace = %dKB, min required space = %dKB",
                    static_cast<int>(k.free_kb), std::max(k.need_kb, 0));
      EXPECT_EQ(fake::logged(line), k.printed) << line;
      EXPECT_EQ(fake::logged("overwrite_recording=" + std::to_string(k.overwrite)), k.printed);
      EXPECT_EQ(fake::count_calls("start_video_encode", 1u), k.state == REC_MRECORD ? 1 : 0);
      EXPECT_EQ(fake::s().hmi.back(), k.state);  // a refusal sends the unchanged state
      EXPECT_EQ(rec_core()->space_ok, k.state == REC_MRECORD ? 1 : 0);
    });
  }
}

// What the DSP receives at the start: the set-up names the object made for
// it and the configured GOP and rate; with the boot option mwaudio=disable
// no audio object or encoder is touched.
TEST_F(RecMovie, StartHandsTheEncoderItsObjectAndGop) {
  struct Case {
    bool mwaudio_off;
    int objects, audio_setups;
  } cases[] = {{false, 2, 1}, {true, 1, 0}};
  for (const Case& k : cases) {
    SetUp();
    if (k.mwaudio_off) fake::s().bootopts["mwaudio"] = "disable";
    run(100000, [&k](rec_av_ctx_t& c) {
      // The GOP as the application sends it: N and the IDR span cut to
      // multiples of M and N.
      std::uint8_t gop[5] = {0, 3, 16, 31, 0};
      ASSERT_EQ(mw_recorder_cmd(0xba00201eu, 1, w(gop)), 0);
      std::uint8_t gop2[5] = {0, 1, 8, 8, 2};  // every pipeline hears it; no stream 2 to change
      EXPECT_EQ(mw_recorder_cmd(0xba00201eu, 1, w(gop2)), 0);
      EXPECT_TRUE(fake::logged("MW_REC_VIDEO_SET_GOP: unsupport stream_id 2"));
      c.enc.venc.average_bitrate = 6000000;
      // File-format words: split mode, size limit, split parameter, loop.
      ASSERT_EQ(mw_recorder_cmd(0xba00200fu, 1, 2), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba00201fu, 1, 7), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002093u, 1, 5), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002091u, 1, 1), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002095u, 1, 1), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002096u, 1, 0), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002097u, 1, 1), 0);
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(go(0x03), 0) << log();
      EXPECT_EQ(fake::logged(" --> force video only record"), k.mwaudio_off);
      EXPECT_EQ(fake::count_calls("iavobj_create", c.enc.vbits), 1);
      EXPECT_EQ(calls("iavobj_create"), k.objects);
      EXPECT_EQ(fake::count_calls("setup_audio_encode", 0u), k.audio_setups);
      mw_pending_call_t setup{};
      ASSERT_EQ(mw_pending_last("setup_h264_encode", 1, &setup), 0);
      // The record as the DSP reads it (the call is over, the record lives on in the instance).
      const auto* r = reinterpret_cast<const dsp_h264_enc_setup_param_t*>(setup.p1);
      EXPECT_EQ(r->obj, static_cast<std::uint32_t>(c.enc.vobj));
      EXPECT_GT(c.enc.vobj, 0);
      EXPECT_EQ(r->M, 3);
      EXPECT_EQ(r->N, 15);
      EXPECT_EQ(r->idr_interval, 2u);
      EXPECT_EQ(r->average_bitrate, 6000000u);
      // The movie configuration the mux side received follows the encoder.
      EXPECT_EQ(c.enc.movie.vobj_id, static_cast<std::uint32_t>(c.enc.vobj));
      EXPECT_EQ(c.enc.movie.N, 15);
      EXPECT_EQ(c.enc.movie.width, 640u);
      EXPECT_EQ(c.enc.movie.height, 480u);
      EXPECT_EQ(c.enc.movie.audio_fmt == 0, k.mwaudio_off);
      // The sentence file and its sources as the file-format bytes say.
      EXPECT_EQ(c.enc.movie.track_wanted, 1);
      EXPECT_EQ(c.enc.movie.gps_sentences, 0);
      EXPECT_EQ(c.enc.movie.app_sentences, 1);
      EXPECT_EQ(c.enc.movie.split_mode, 2u);
      EXPECT_EQ(c.enc.movie.limit_mb, 7u);
      EXPECT_EQ(c.enc.movie.split_param, 5u);
      EXPECT_EQ(c.enc.movie.loop_rec, 1);
      EXPECT_EQ(c.mux.autosplit_mainfile_mode, 1);  // loop clips are files of their own
      EXPECT_EQ(c.capture_busy, 1);
      ASSERT_EQ(go(0x02), 0);
      EXPECT_EQ(calls("iavobj_delete"), k.objects);
      EXPECT_EQ(c.enc.vobj, 0);
    });
  }
}

// Whom a split names: with loop recording on (0xba002091), or with it off
// and the application's announcement (0xba002092 with 1), the next file is
// a clip of its own (a new number); with neither it is the next segment of
// the recording.
TEST_F(RecMovie, SplitNamingFollowsTheLoopAndTheApplicationsAnnouncement) {
  struct Case {
    VP_INT overwrite, announced;
    int mode;
  } cases[] = {{1, 0, 1}, {0, 1, 1}, {0, 0, 0}};
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      c.enc.venc.average_bitrate = 6000000;
      ASSERT_EQ(mw_recorder_cmd(0xba00200fu, 1, 2), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002091u, 1, k.overwrite), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002092u, 1, k.announced), 0);
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(go(0x03), 0) << log();
      EXPECT_EQ(c.mux.autosplit_mainfile_mode, k.mode) << k.overwrite << " " << k.announced;
      ASSERT_EQ(go(0x02), 0);
    });
  }
}

// The application's bit rate (0xba00200c, as AMP_rec_set_encode_buffers
// sends it) reaches the encoder's set-up record and the movie (whose rate
// sizes the muxer's file), and its loop-clip length (0xba002086) the movie.
TEST_F(RecMovie, BitRateAndClipLengthReachTheEncoderAndTheMovie) {
  struct Case {
    VP_INT mode, word;
    const char* vbr_line;  // nullptr: one rate
    std::uint32_t min_brate;  // the movie's floor: the variable rate's, else the one rate
  } cases[] = {{1, 0, nullptr, 4000000},
               {3, VP_INT{96} << 23 | VP_INT{50} << 16, "VBR min=2000000 avg=4000000 max=6000000", 2000000}};
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      const VP_INT rate[4] = {k.mode, 4000000, k.word, 50};
      ASSERT_EQ(mw_recorder_cmd(0xba00200cu, 1, w(rate)), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002086u, 1, 60), 0);
      EXPECT_EQ(recorder_ref_flags(REC_FLG_FILE_FORMAT), 0);  // given back
      const VP_INT second[4] = {1, 2000000, 0, 2 << 8};
      EXPECT_EQ(mw_recorder_cmd(0xba00200cu, 1, w(second)), -1);
      EXPECT_TRUE(fake::logged("MW_REC_VIDEO_SET_BITRATE: unsupport stream_id 2"));
      if (k.vbr_line) {
        EXPECT_TRUE(fake::logged(k.vbr_line)) << log();
      }
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(go(0x03), 0) << log();
      mw_pending_call_t setup{};
      ASSERT_EQ(mw_pending_last("setup_h264_encode", 1, &setup), 0);
      const auto* r = reinterpret_cast<const dsp_h264_enc_setup_param_t*>(setup.p1);
      EXPECT_EQ(r->average_bitrate, 4000000u);
      EXPECT_EQ(r->rc_word & 0xffu, static_cast<std::uint32_t>(k.mode));
      EXPECT_EQ(c.enc.movie.brate, 4000000u);
      EXPECT_EQ(c.enc.movie.min_brate, k.min_brate);
      EXPECT_EQ(c.enc.movie.split_time, 60u);
      // While it records a new rate is not taken.
      const VP_INT later[4] = {1, 9000000, 0, 0};
      EXPECT_EQ(mw_recorder_cmd(0xba00200cu, 1, w(later)), 0);
      EXPECT_EQ(c.enc.venc.average_bitrate, 4000000u);
      ASSERT_EQ(go(0x02), 0);
    });
  }
}

// The movie contexts prepared on the mux side: their streams, in slot order.
std::vector<std::uint32_t> movie_streams() {
  std::vector<std::uint32_t> v;
  for (int i = 0; i < MMGR_SLOTS; ++i) {
    const mmgr_ctx_t* s = mw_mmgr_slot(i);
    if (s != nullptr && s->used && s->ctx != nullptr && s->ctx->type == MUX_CTX_MOVIE && s->ctx->priv != nullptr)
      v.push_back(static_cast<fmt_movie_t*>(s->ctx->priv)->enc_stream);
  }
  return v;
}

// 0xba00200a for stream 1 {mode 1, width, height}.
int second_size(std::uint16_t width, std::uint16_t height) {
  std::uint8_t b[20] = {1};
  b[4] = static_cast<std::uint8_t>(width), b[5] = static_cast<std::uint8_t>(width >> 8);
  b[8] = static_cast<std::uint8_t>(height), b[9] = static_cast<std::uint8_t>(height >> 8);
  b[17] = 1;
  return mw_recorder_cmd(0xba00200au, 1, w(b));
}

// A size for the second stream makes the recording code two streams from
// one object: both set-up records on the video object (the second with its
// own GOP and rate), the second stream's size to the DSP, both starts and
// both stops, and a second movie context for stream 1 after the first's,
// sized and paced as the second stream. A size that is not whole
// macroblocks is refused and changes nothing; 0 x 0 turns the second stream
// off; a second stream larger than the first refuses the start with no
// object or context left behind.
TEST_F(RecMovie, SecondStreamRecordsBesideTheFirst) {
  struct Case {
    std::uint16_t w1, h1;  // the size sent first
    std::uint16_t w2, h2;  // then this one (0xffff: none)
    bool refused;  // the second size is refused
    bool dual;     // the recording codes two streams
    bool started;  // the recording starts
  } cases[] = {
      {320, 240, 0xffff, 0xffff, false, true, true},
      {320, 240, 328, 240, true, true, true},  // refused: 320 x 240 kept
      {320, 240, 320, 250, true, true, true},
      {320, 240, 0, 0, false, false, true},  // off again
      {320, 240, 0, 240, true, true, true},
      {800, 608, 0xffff, 0xffff, false, true, false},  // larger than 640 x 480
  };
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      SCOPED_TRACE(::testing::Message() << k.w1 << "x" << k.h1 << " then " << k.w2 << "x" << k.h2);
      c.track_mode = 1;
      ASSERT_EQ(second_size(k.w1, k.h1), 0);
      // Every pipeline hears the command (the answer is 0); a refused size
      // is printed and the size before it stays.
      if (k.w2 != 0xffff) {
        EXPECT_EQ(second_size(k.w2, k.h2), 0);
      }
      EXPECT_EQ(fake::logged("is not in whole macroblocks"), k.refused) << log();
      EXPECT_EQ(c.enc.enc2_w, k.refused || k.w2 == 0xffff ? k.w1 : k.w2);
      EXPECT_EQ(c.enc.enc2_h, k.refused || k.w2 == 0xffff ? k.h1 : k.h2);
      EXPECT_EQ(recorder_ref_flags(REC_FLG_VENC_SETUP), 0);  // given back
      std::uint8_t gop[5] = {0, 1, 10, 20, 1};
      ASSERT_EQ(mw_recorder_cmd(0xba00201eu, 1, w(gop)), 0);
      const VP_INT rate[4] = {1, 1500000, 0, 1 << 8};
      ASSERT_EQ(mw_recorder_cmd(0xba00200cu, 1, w(rate)), 0);
      EXPECT_EQ(c.enc.venc.average_bitrate, 15000000u);  // the first stream's is its own
      ASSERT_EQ(go(0x02), 0);
      const int creates = calls("iavobj_create");
      ASSERT_EQ(go(0x03), k.started ? 0 : -1) << log();
      if (!k.started) {
        EXPECT_EQ(state(), REC_PREVIEW);
        EXPECT_TRUE(fake::logged("larger than stream 0")) << log();
        EXPECT_EQ(calls("iavobj_create") - creates, calls("iavobj_delete"));
        EXPECT_EQ(c.enc.vobj, 0);
        EXPECT_EQ(movie_streams(), std::vector<std::uint32_t>{});
        EXPECT_EQ(g_two.starts + calls("start_video_encode"), 0);
        return;
      }
      EXPECT_EQ(state(), REC_MRECORD);
      EXPECT_EQ(g_two.setups, k.dual ? 1 : 0);
      EXPECT_EQ(g_two.starts, k.dual ? 1 : 0);
      EXPECT_EQ(movie_streams(), k.dual ? (std::vector<std::uint32_t>{0, 1}) : (std::vector<std::uint32_t>{0}));
      if (k.dual) {
        for (int s = 0; s < 2; ++s) {
          EXPECT_EQ(g_two.setup[s].stream, s);
          EXPECT_EQ(g_two.setup[s].obj, static_cast<std::uint32_t>(c.enc.vobj));
          EXPECT_EQ(g_two.setup[s].vout_frame_rate, c.enc.venc.vout_frame_rate);
          EXPECT_EQ(g_two.start[s].stream, s);
        }
        EXPECT_EQ(g_two.setup[1].M, 1);
        EXPECT_EQ(g_two.setup[1].N, 10);
        EXPECT_EQ(g_two.setup[1].idr_interval, 2u);
        EXPECT_EQ(g_two.setup[1].average_bitrate, 1500000u);
        EXPECT_EQ(g_two.setup[0].average_bitrate, 15000000u);
        // {channel word, two bytes, output 320 x 240, encode 320 x 240}
        const std::uint8_t size[14] = {0, 0, 0, 0, 0, 0, 0x40, 1, 240, 0, 0x40, 1, 240, 0};
        EXPECT_EQ(std::memcmp(g_two.size, size, sizeof size), 0);
        const rec_movie_cfg_t& m2 = c.enc.movie2;
        EXPECT_EQ(m2.stream_id, 1u);
        EXPECT_EQ(c.enc.movie.stream_id, 0u);
        EXPECT_EQ(m2.width, 320u);
        EXPECT_EQ(m2.height, 240u);
        EXPECT_EQ(m2.N, 10);
        EXPECT_EQ(m2.brate, 1500000u);
        EXPECT_EQ(m2.vobj_id, static_cast<std::uint32_t>(c.enc.vobj));
        EXPECT_EQ(m2.rate, c.enc.movie.rate);
        EXPECT_EQ(m2.track_wanted, 0);
      }
      ASSERT_EQ(go(0x02), 0);
      EXPECT_EQ(g_two.stops, k.dual ? 1 : 0);
      if (k.dual) {
        EXPECT_EQ(g_two.stop[1].stream, 1);
      }
    });
  }
}

// With only one movie context free the second stream has none: the start
// is refused, the first stream's prepared context goes back to the pool and
// the objects are deleted; the next start finds both contexts and records.
TEST_F(RecMovie, SecondStreamWithoutAContextLeavesNothingBehind) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(second_size(320, 240), 0);
    ASSERT_EQ(go(0x02), 0);
    mux_context_t* taken = mw_mmgr_get_movie_context(c.mux.pool, c.pipe, 0);
    ASSERT_NE(taken, nullptr);
    const int creates = calls("iavobj_create");
    ASSERT_EQ(go(0x03), -1) << log();
    EXPECT_EQ(state(), REC_PREVIEW);
    EXPECT_TRUE(fake::logged("rec_setup_movie_recorder: no movie context")) << log();
    // The release of prepared contexts gives back every one not started
    // (the one taken here too).
    for (int i = 0; i < 100 && !movie_streams().empty(); ++i) dly_tsk(10);
    EXPECT_EQ(movie_streams(), std::vector<std::uint32_t>{});
    EXPECT_EQ(calls("iavobj_create") - creates, calls("iavobj_delete"));
    EXPECT_EQ(c.enc.vobj, 0);
    ASSERT_EQ(go(0x03), 0) << log();
    EXPECT_EQ(state(), REC_MRECORD);
    EXPECT_EQ(movie_streams(), (std::vector<std::uint32_t>{0, 1}));
    ASSERT_EQ(go(0x02), 0);
  });
}

// An encoder that never takes the stop: the stop gives up after its bound,
// the mux side is told to close the file, the state is preview again and
// the objects the DSP may still write are kept.
TEST_F(RecMovie, StopOfAnEncoderThatNeverStopsEnds) {
  g_stop_answer = -1;
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    stop_and_watch();
    EXPECT_EQ(fake::count_calls("stop_video_encode", 1u), REC_STOP_ATTEMPTS);
    EXPECT_TRUE(fake::logged("rec_stop_movie_recorder: the encoder never stopped"));
    EXPECT_EQ(calls("iavobj_delete"), 0);
    EXPECT_EQ(c.capture_busy, 0);
    EXPECT_EQ(c.stopping, 0);
  });
}

}  // namespace

namespace {

// Waits on a side that never answers end after their bound with a message:
// the stop goes back to preview (keeping the objects a busy mux side may
// still read), the pause goes on.
TEST_F(RecMovie, WaitsOnASideThatNeverAnswersEnd) {
  struct Case {
    const char* what;
    void (*hold)(rec_av_ctx_t&);  // what never lets go, while recording
    bool pause;                   // a pause (else a stop)
    const char* message;
    int deletes;  // IAV objects deleted by the stop
  };
  const Case cases[] = {
      // No frames reach the mux side here: its file stays open.
      {"mux side busy at the stop", [](rec_av_ctx_t&) {}, false,
       "rec_stop_movie_recorder: mux side still busy, objects kept", 0},
      {"picture-in-video busy at the stop",
       [](rec_av_ctx_t& c) {
         c.mux.piv_busy = 1;
         recorder_set_flags(REC_FLG_MUX_IDLE_0);  // the file closed
       },
       false, "RECORDER: picture-in-video still busy, going on", 1},
      {"picture-in-video busy at the pause", [](rec_av_ctx_t& c) { c.mux.piv_busy = 1; }, true,
       "RECORDER: picture-in-video still busy, going on", 0},
      {"zoom moving at the pause", [](rec_av_ctx_t&) { g_zoom_polls = 1 << 30; }, true,
       "RECORDER: image manager still busy, going on", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      c.track_mode = 1;
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(go(0x03), 0) << log();
      dly_tsk(50);  // the mux side has taken the start
      k.hold(c);
      if (k.pause) {
        const std::int64_t* recorded = nullptr;
        EXPECT_EQ(mw_recorder_cmd(0xba00201bu, 1, w(&recorded)), 0);
        EXPECT_EQ(c.capture_busy, 0);
        EXPECT_EQ(fake::count_calls("stop_video_encode", 1u), 1);
      } else {
        stop_and_watch();
        EXPECT_EQ(calls("iavobj_delete"), k.deletes);
        EXPECT_EQ(c.stopping, 0);
      }
      EXPECT_TRUE(fake::logged(k.message)) << log();
      c.mux.piv_busy = 0;
      g_zoom_polls = 0;
      recorder_set_flags(REC_FLG_MUX_IDLE_0);
      if (k.pause) stop_and_watch();
    });
  }
}

// With CAVLC on (a core clock above 180 MHz) the software entropy coder's
// rings are taken (0x20000 bytes of macroblock records, 0x10000 of
// headers), the coder prepared on the recording's video object, and the
// encoder set-up names the rings {header base, limit, records base, limit}
// so that the DSP leaves its pictures there; again at a resume; the memory
// goes with the objects at the stop. Off, none of it. Rings refused: the
// set-up names none (the DSP codes the pictures whole). A second stream
// asked with CAVLC on stays off for the recording (the DSP leaves records
// for the first stream only), with one console line: one stream set up,
// started and stopped, one movie context. CAVLC off, both streams record.
TEST_F(RecMovie, CavlcPreparesTheCoderOnTheVideoObject) {
  struct Case {
    bool on;
    int rings_answer;
    bool dual;
  };
  for (const Case k : {Case{true, 0, false}, Case{false, 0, false}, Case{true, 1, false}, Case{true, 2, false},
                       Case{true, 0, true}, Case{false, 0, true}}) {
    SCOPED_TRACE(std::to_string(k.on) + " rings answer " + std::to_string(k.rings_answer) + " dual " +
                 std::to_string(k.dual));
    SetUp();
    fake::s().core_hz = 200000000;
    g_rings_answer = k.rings_answer;
    const bool on = k.on;
    run(100000, [on, k](rec_av_ctx_t& c) {
      c.track_mode = 1;
      ASSERT_EQ(mw_recorder_cmd(0xba002026u, 1, on ? 1 : 0), 0);
      if (k.dual) {
        ASSERT_EQ(second_size(320, 240), 0);
      }
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(go(0x03), 0) << log();
      const int vobj = c.enc.vobj;
      ASSERT_GT(vobj, 0);
      const int coder = fake::first_call("cavlc_enc_setup", static_cast<std::uint32_t>(vobj));
      EXPECT_EQ(fake::count_calls("cavlc_enc_setup", static_cast<std::uint32_t>(vobj)), on ? 1 : 0);
      EXPECT_EQ(calls("cavlc_enc_setup"), on ? 1 : 0);
      EXPECT_EQ(fake::count_calls("pjpeg_mem_alloc", 0x20000u), on ? 1 : 0);
      const std::vector<std::uint32_t> rings{0x01100000u, 0x0110ffffu, 0x01000000u, 0x0101ffffu};
      const bool named = on && k.rings_answer == 0;
      const bool both = k.dual && !on;
      EXPECT_EQ(log_count("RECORDER: stream 1 off, CAVLC codes stream 0 only"), k.dual && on ? 1 : 0);
      EXPECT_EQ(c.enc.dual_rec, both ? 1 : 0);
      EXPECT_EQ(g_two.setups, both ? 1 : 0);
      EXPECT_EQ(g_two.starts, both ? 1 : 0);
      EXPECT_EQ(g_two.sizes, both ? 1 : 0);
      if (both) {
        EXPECT_EQ(g_two.setup[0].buffers, nullptr);
        EXPECT_EQ(g_two.setup[1].buffers, nullptr);
      } else {
        EXPECT_EQ(calls("setup_h264_encode"), 1);
        EXPECT_EQ(g_setup_rings, named ? rings : std::vector<std::uint32_t>{});
      }
      if (on) {
        const int alloc = fake::first_call("pjpeg_mem_alloc", 0x20000u);
        EXPECT_LT(alloc, coder);
        EXPECT_LT(coder, fake::first_call("setup_h264_encode", 1u));
      }
      EXPECT_EQ(fake::count_calls("pjpeg_mem_release", 0u), 0);
      ASSERT_EQ(go(0x02), 0);
      EXPECT_EQ(g_two.stops, both ? 1 : 0);
      EXPECT_EQ(fake::count_calls("pjpeg_mem_release", 0u), on ? 1 : 0);
      EXPECT_EQ(c.enc.vobj, 0);
      if (k.dual) return;  // the two movie contexts stay with the mux side here
      // A resume prepares it again.
      ASSERT_EQ(go(0x03), 0) << log();
      const int second = c.enc.vobj;
      ASSERT_EQ(mw_recorder_cmd(0xba00201bu, 1, 0), 0);  // pause
      ASSERT_EQ(mw_recorder_cmd(0xba00201au, 1, 0), 0);  // resume
      EXPECT_EQ(calls("cavlc_enc_setup"), on ? 3 : 0);
      if (on) {
        mw_pending_call_t last{};
        ASSERT_EQ(mw_pending_last("cavlc_enc_setup", static_cast<std::uint32_t>(second), &last), 0);
      }
      // The resumed encoder writes into the same rings.
      EXPECT_EQ(g_setup_rings, named ? rings : std::vector<std::uint32_t>{});
      stop_and_watch();
    });
  }
}

// The rings a recording took go back at its stop even when the software
// coder was switched off while it recorded (0xba002026 is taken at any
// time): otherwise they stay held and the task stays enabled for the next
// recording, whose DSP codes whole pictures.
TEST_F(RecMovie, CavlcRingsGoBackAtTheStopAfterTheCoderWasSwitchedOff) {
  fake::s().core_hz = 200000000;
  g_rings_answer = 0;
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(mw_recorder_cmd(0xba002026u, 1, 1), 0);
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    ASSERT_EQ(fake::count_calls("pjpeg_mem_alloc", 0x20000u), 1);
    ASSERT_EQ(mw_recorder_cmd(0xba002026u, 1, 0), 0);  // off while recording
    ASSERT_EQ(go(0x02), 0);
    EXPECT_EQ(fake::count_calls("pjpeg_mem_release", 0u), 1);
  });
}

// The start waits for the image manager's recording signal (instance bit
// 0x10 after mode 5) before the encoder starts; the stop lets the encoder
// finish a whole GOP first and waits for the preview signal (bit 0x2) after
// mode 1. Signals that never come are waited for with a bound and reported.
TEST_F(RecMovie, StartAndStopWaitForTheImageManagerAndAWholeGop) {
  struct Case {
    bool signal;
    std::uint32_t pictures;  // coded when the stop comes
  } cases[] = {{true, 64}, {false, 0}};
  for (const Case& k : cases) {
    SetUp();
    g_signal_recording = k.signal;
    run(100000, [&k](rec_av_ctx_t& c) {
      c.track_mode = 1;
      ASSERT_EQ(go(0x02), 0);
      if (k.signal) {
        ASSERT_EQ(go(0x03), 0) << log();
      } else {
        EXPECT_EQ(go(0x03), -1);  // the waiting request gives up first
        dly_tsk(10500);
        ASSERT_EQ(state(), REC_MRECORD) << log();
      }
      EXPECT_EQ(fake::logged("RECORDER: image manager recording not confirmed"), !k.signal) << log();
      FLGPTN now = 0;
      EXPECT_EQ(pol_flg(c.flag, 0x10u, TWF_ANDW, &now), E_OK);  // given back for the next start
      dsp_pending().mode = ENCODE_MODE;
      dsp_pending().h264_pics = k.pictures;
      stop_and_watch();
      EXPECT_EQ(fake::logged("RECORDER: no whole GOP coded, going on"), k.pictures == 0) << log();
      EXPECT_FALSE(fake::logged("RECORDER: image manager preview not confirmed"));
    });
    g_signal_recording = true;
  }
}

// Objects a stop had to keep for a mux side that stayed busy go at the
// next start, once that side is idle: they are not left behind for good.
TEST_F(RecMovie, ObjectsKeptForABusyMuxSideGoAtTheNextStart) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    dly_tsk(50);
    const int kept = c.enc.vobj;
    ASSERT_GT(kept, 0);
    stop_and_watch();  // the file stays open: the mux side never goes idle
    ASSERT_TRUE(fake::logged("rec_stop_movie_recorder: mux side still busy, objects kept"));
    EXPECT_EQ(calls("iavobj_delete"), 0);
    recorder_set_flags(REC_FLG_MUX_IDLE_0);  // the mux side lets go later
    ASSERT_EQ(go(0x03), 0) << log();
    EXPECT_EQ(fake::count_calls("iavobj_delete", static_cast<std::uint32_t>(kept)), 1);
    EXPECT_NE(c.enc.vobj, 0);
    recorder_set_flags(REC_FLG_MUX_IDLE_0);
    stop_and_watch();
  });
}

// The preview resource 0xb8008000 around the preview's commands: taken with
// a 10 s bound and given back; a holder that never lets go is reported, the
// preview goes on and nothing is given back for it.
struct ResCall {
  std::uint32_t cmd;
  VP_INT p1, p2;
};
std::vector<ResCall> g_res;
bool g_res_held = false;      // 0xb8008000 is held elsewhere
bool g_preview_held = false;  // 0xb8008005 is held elsewhere
int res_init() { return 0; }
int res_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  g_res.push_back({cmd, p1, p2});
  if (p1 == 0xb8008005) {
    if (cmd == 0xb8000005u) g_events.push_back(g_preview_held ? "preview refused" : "preview taken");
    if (cmd == 0xb8000006u) g_events.push_back("preview given");
    return cmd == 0xb8000005u && g_preview_held ? -1 : 0;
  }
  return cmd == 0xb8000005u && p1 == 0xb8008000 && g_res_held ? -1 : 0;
}
const mw_resource_ops kResources{res_init, res_func};

// A frame-rate monitor that notes being switched off.
int mon_off(std::uint32_t code, VP_INT) {
  if (code == 0xb1000007u) g_events.push_back("monitor off");
  return 0;
}
const mw_monitor_ops kOffMonitor{mon_init, mon_set, mon_get, mon_nop, mon_nop, mon_off};

// Leaving the preview: both frame-rate monitors off, the audio encoder
// closed, the image manager stopped (its confirmation awaited), then the
// preview resource given back, so that the next preview takes it again.
// A resource the preview could not get is never given back (that would
// free another holder's). From a recording the road to idle is the same.
TEST_F(RecMovie, ThePreviewStopGivesItsResourceBack) {
  struct Case {
    const char* what;
    bool held_elsewhere;
    std::uint32_t via;  // request between the previews and the idle: 0 none, 0x03 record
    std::vector<std::string> events;
  } cases[] = {
      {"free", false, 0,
       {"preview taken", "monitor off", "monitor off", "audio closed", "image stop", "preview given", "preview taken",
        "monitor off", "monitor off", "audio closed", "image stop", "preview given"}},
      {"from a recording", false, 0x03,
       {"preview taken", "monitor off", "monitor off", "audio closed", "image stop", "preview given", "preview taken",
        "monitor off", "monitor off", "audio closed", "image stop", "preview given"}},
      {"held elsewhere", true, 0,
       {"preview refused", "monitor off", "monitor off", "audio closed", "image stop", "preview refused",
        "monitor off", "monitor off", "audio closed", "image stop"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    g_res.clear();
    g_events.clear();
    g_res_held = false;
    g_preview_held = k.held_elsewhere;
    mw_registry.resource = &kResources;
    run(100000, [&k](rec_av_ctx_t& c) {
      c.track_mode = 1;
      ASSERT_NO_FATAL_FAILURE(fit_monitors(c, kOffMonitor));
      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(go(0x02), 0) << log();
        if (k.via != 0) {
          ASSERT_EQ(go(k.via), 0) << log();
        }
        ASSERT_EQ(go(0x01), 0) << log();
        EXPECT_EQ(state(), REC_IDLE);
      }
      EXPECT_EQ(g_events, k.events);
      EXPECT_FALSE(fake::logged("RECORDER: image manager stop not confirmed"));
      EXPECT_EQ(fake::logged("REC_state: Can't get resource to preview"), k.held_elsewhere);
      EXPECT_EQ(fake::s().hmi.back(), REC_IDLE);
    });
    mw_registry.resource = nullptr;
  }
}

// A lost video signal stops the preview (its resource given back) and
// leaves the error state; the preview asked for then takes the resource
// again, so that its stop has one to give back.
TEST_F(RecMovie, AfterALostSignalThePreviewTakesItsResourceAgain) {
  g_res.clear();
  g_events.clear();
  g_res_held = g_preview_held = false;
  mw_registry.resource = &kResources;
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    mw_recorder_cmd(0xba000042u, 1, 0);  // the sensor image manager's hand-shake
    mw_recorder_cmd(0xba00008au, 0, 1);
    for (int i = 0; i < 100 && state() != REC_ERROR; ++i) dly_tsk(10);
    ASSERT_EQ(state(), REC_ERROR);
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x01), 0);
    std::vector<std::string> preview;
    for (const std::string& e : g_events)
      if (e.rfind("preview ", 0) == 0) preview.push_back(e);
    EXPECT_EQ(preview, (std::vector<std::string>{"preview taken", "preview given", "preview taken", "preview given"}));
  });
  mw_registry.resource = nullptr;
}

TEST_F(RecMovie, ThePreviewResourceIsTakenWithABound) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held elsewhere" : "free");
    SetUp();
    g_res.clear();
    g_res_held = held;
    mw_registry.resource = &kResources;
    run(100000, [held](rec_av_ctx_t&) {
      ASSERT_EQ(go(0x02), 0);
      int takes = 0, gives = 0, preview_cmds = 0;
      for (const ResCall& r : g_res) {
        if (r.cmd == 0xb8000005u && r.p1 == 0xb8008000) {
          ++takes;
          EXPECT_EQ(r.p2, 10000);  // the bound, in ms
        }
        gives += r.cmd == 0xb8000006u && r.p1 == 0xb8008000;
        preview_cmds += r.cmd == 0xb8000007u;
      }
      EXPECT_EQ(takes, 1);
      EXPECT_EQ(gives, held ? 0 : 1);
      EXPECT_EQ(preview_cmds, 1);
      EXPECT_EQ(fake::logged("RECORDER: resource 0xb8008000 not free, going on"), held);
      EXPECT_EQ(state(), REC_PREVIEW);
    });
    mw_registry.resource = nullptr;
  }
}

// A stop of a recording that never started (no space_ok) signals every
// pipeline's instance flag 0x200 and hands the mux side nothing.
TEST_F(RecMovie, StopOfANeverStartedRecordingSignalsItsEnd) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    rec_core()->space_ok = 0;
    clr_flg(c.flag, ~0x200u);
    ASSERT_EQ(go(0x02), 0);
    T_RFLG f{};
    ASSERT_EQ(ref_flg(c.flag, &f), E_OK);
    EXPECT_NE(f.flgptn & 0x200u, 0u);
    EXPECT_EQ(fake::count_calls("stop_video_encode", 1u), 0);
    EXPECT_EQ(c.enc.vobj, 0);
  });
}

// Where the file-format and stream settings land: kind 1 stream 0 is the
// movie's primary output, stream 1 the second, the other kinds by kind;
// a third stream or an unknown kind is refused and changes nothing.
TEST_F(RecMovie, OutputSettingsLandWhereTheirKindSays) {
  struct Case {
    std::uint32_t cmd, kind, id, stream;
    int result;
    const char* printed;
  } cases[] = {
      {0xba002015u, 1, 7, 0, 0, nullptr},
      {0xba002015u, 1, 8, 1, 0, nullptr},
      {0xba002015u, 1, 9, 2, -1, "MW_REC_SET_FILE_FORMAT: unsupport stream_id 2"},
      {0xba002015u, 9, 10, 0, 0, nullptr},
      {0xba002015u, 3, 11, 0, -1, nullptr},
      {0xba002020u, 1, 4, 0, 0, nullptr},
      {0xba002020u, 1, 5, 1, 0, nullptr},
      {0xba002020u, 1, 6, 2, -1, "MW_REC_SET_STREAM: unsupport stream_id 2"},
      {0xba002020u, 2, 12, 0, 0, nullptr},
  };
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      const rec_av_enc_t before = c.enc;
      // Pointer-sized words, as the application side sends them; the
      // extension word points at the extension.
      static const char16_t kMov[5] = u"MOV";
      const VP_INT rec[4] = {static_cast<VP_INT>(k.kind), static_cast<VP_INT>(k.id), static_cast<VP_INT>(k.stream),
                             w(kMov)};
      EXPECT_EQ(mw_recorder_cmd(k.cmd, 1, w(rec)), k.result) << std::hex << k.cmd << " " << k.kind;
      if (k.printed) {
        EXPECT_TRUE(fake::logged(k.printed)) << k.printed;
      }
      const bool format = k.cmd == 0xba002015u;
      std::uint32_t got = 0;
      const char16_t* ext = nullptr;
      if (k.kind == 1 && k.stream == 0) {
        got = format ? c.enc.movie.format_id : c.enc.movie.stream_type;
        ext = c.enc.movie.extension;
      } else if (k.kind == 1 && k.stream == 1) {
        got = format ? c.enc.secondary.format_id : c.enc.secondary.stream_id;
        ext = c.enc.secondary.extension;
      } else if (k.kind == 9) {
        got = c.enc.other[4].format_id;
      } else if (k.kind == 2) {
        got = c.enc.other[0].stream_id;
      }
      if (k.result == 0) {
        EXPECT_EQ(got, k.id);
        if (format && ext != nullptr) {
          EXPECT_EQ(std::u16string(ext), u"MOV");
        }
      } else {
        EXPECT_EQ(std::memcmp(&before, &c.enc, sizeof before), 0) << "a refusal changed the record";
      }
    });
  }
}

}  // namespace

namespace {

// Pause and resume of a running movie: the resume needs (rate >> 13) x 3 +
// 1000 KB below the free space, else it tells the applications and the
// recording stays paused; a pause or resume while not encoding is refused.
TEST_F(RecMovie, PauseAndResumeAsSpaceAllows) {
  struct Case {
    std::uint64_t free_kb;
    int resumed;  // the resume's answer
  } cases[] = {
      // 6000000 >> 13 = 732: reserve 3196 KB
      {3197, 0},
      {3196, -1},
  };
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      c.track_mode = 1;
      c.enc.venc.average_bitrate = 6000000;
      EXPECT_EQ(mw_recorder_cmd(0xba00201bu, 1, 0), -1);  // not recording
      EXPECT_TRUE(fake::logged("Recorder has stop encode in pause cmd"));
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(go(0x03), 0);
      const std::int64_t* recorded = nullptr;
      c.mux.recorded_time = 90000 * 7;
      // The pause waits for a moving zoom to settle.
      g_zoom_polls = 3;
      const int polls = fake::count_calls("simgmgr", 0xb60008a5u);
      EXPECT_EQ(mw_recorder_cmd(0xba00201bu, 1, w(&recorded)), 0);
      EXPECT_EQ(g_zoom_polls, 0);
      EXPECT_EQ(fake::count_calls("simgmgr", 0xb60008a5u), polls + 4);
      ASSERT_NE(recorded, nullptr);
      EXPECT_EQ(*recorded, 90000 * 7);
      EXPECT_EQ(c.capture_busy, 0);
      EXPECT_EQ(fake::count_calls("stop_video_encode", 1u), 1);
      fake::s().devs['D'] = volume_kb(k.free_kb);
      fake::s().hmi.clear();
      EXPECT_EQ(mw_recorder_cmd(0xba00201au, 1, 0), k.resumed) << log();
      EXPECT_EQ(c.capture_busy, k.resumed == 0 ? 1 : 0);
      EXPECT_EQ(fake::count_calls("start_video_encode", 1u), k.resumed == 0 ? 2 : 1);
      EXPECT_EQ(fake::s().hmi, k.resumed == 0 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{0x40060003u});
      if (k.resumed != 0) {
        EXPECT_TRUE(fake::logged("rec_resume_movie_recorder reserve size 3196 freespace 3196"));
      }
      stop_and_watch();
    });
  }
}

}  // namespace

namespace {

// A pre-recording starts without a space check and holds one second at the
// maximum rate less than the video threshold; its hand-over to recording
// checks the space, and an end without hand-over gives the context back.
TEST_F(RecMovie, PrerecordStartsWithoutSpaceAndHandsOverWithIt) {
  g_need_kb = 500;
  run(100, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    c.enc.venc.average_bitrate = 8000000;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x08), 0) << log();
    EXPECT_EQ(state(), REC_PRERECORD);
    const std::uint32_t thres = c.enc.vthres;
    EXPECT_EQ(c.mux.prerec_bytes, thres - 1000000);
    EXPECT_TRUE(fake::logged("==> prerecording allowed sz " + std::to_string(thres - 1000000) + ", IAV threshold " +
                             std::to_string(thres)));
    EXPECT_EQ(c.mux.prerec_enable, 1);
    EXPECT_EQ(fake::count_calls("start_video_encode", 1u), 1);
    // Short of space: the hand-over is refused and the pre-record goes on.
    EXPECT_EQ(go(0x03), -1);
    EXPECT_EQ(state(), REC_PRERECORD);
    EXPECT_TRUE(fake::logged("RECORDER: Storage freespace = 100KB, min required space = 500KB"));
    fake::s().devs['D'] = volume_kb(100000);
    c.mux.prerec_found = 0x01;  // the mux side holds an I picture
    ASSERT_EQ(go(0x03), 0);
    EXPECT_EQ(c.prerec_stage, 0x11);
    EXPECT_EQ(fake::count_calls("start_video_encode", 1u), 1);  // the encoder ran on
    stop_and_watch();
    EXPECT_EQ(c.mux.prerec_enable, 0);
    EXPECT_EQ(c.prerecording, 0);
  });
}

// A pre-record ended before any hand-over stops the encoder once and gives
// its objects back.
TEST_F(RecMovie, PrerecordEndedWithoutHandOver) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x08), 0);
    const int vobj = c.enc.vobj;
    ASSERT_GT(vobj, 0);
    stop_and_watch();
    EXPECT_EQ(fake::count_calls("stop_video_encode", 1u), 1);
    EXPECT_EQ(fake::count_calls("iavobj_delete", static_cast<std::uint32_t>(vobj)), 1);
    EXPECT_EQ(c.mux.prerec_enable, 0);
    EXPECT_EQ(c.prerecording, 0);
    EXPECT_EQ(c.capture_busy, 0);
  });
}

}  // namespace

namespace {

// The video encode start record the DSP receives carries its defaults:
// no end frame, flush, the loop filter and up-sampling presets, overscan
// flags, video format 5 and colour descriptions 1; for 640 x 480 the three
// size-dependent values 2, 1, 4.
TEST_F(RecMovie, StartRecordCarriesItsDefaults) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    mw_pending_call_t start{};
    ASSERT_EQ(mw_pending_last("start_video_encode", 1, &start), 0);
    const auto* r = reinterpret_cast<const dsp_h264_encode_param_t*>(start.p1);
    EXPECT_EQ(r->encode_duration, 0xffffffffu);
    EXPECT_EQ(r->start_encode_frame_no, 0xffffffffu);
    EXPECT_EQ(r->is_flush, 1);
    EXPECT_EQ(r->res_rate_min, 40);
    EXPECT_EQ(r->en_loop_filter, 2);
    EXPECT_EQ(r->max_upsampling_rate, 2);
    EXPECT_EQ(r->slow_shutter_upsampling_rate, 1);
    EXPECT_EQ(r->vui_flags & 0xcu, 0xcu);
    EXPECT_EQ(r->video_format, 5);
    EXPECT_EQ(r->colour_primaries, 1);
    EXPECT_EQ(r->transfer_characteristics, 1);
    EXPECT_EQ(r->matrix_coefficients, 1);
    EXPECT_EQ(r->x40, 2);
    EXPECT_EQ(r->x44, 1);
    EXPECT_EQ(r->x46, 4);
    ASSERT_EQ(go(0x02), 0);
  });
}

// Audio-only recording is refused only while the primary stream's id (set
// by MW_REC_SET_STREAM) is below 5.
TEST_F(RecMovie, AudioOnlyStartFollowsThePrimaryStreamId) {
  struct Case {
    VP_INT stream_id;
    int pass;
  } cases[] = {{7, 1}, {2, 0}};
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t&) {
      const VP_INT set[4] = {1, k.stream_id, 0, 0};
      ASSERT_EQ(mw_recorder_cmd(0xba002020u, 1, w(set)), 0);
      EXPECT_EQ(rec_check_movie_space(2, 0), k.pass) << k.stream_id;
      EXPECT_EQ(fake::logged("Starting audio before video is not allowed in current format type"), k.pass == 0)
          << k.stream_id;
    });
  }
}

// A resume with sound sets the audio encoder up again before it starts it
// (the pause stopped it for good) and arms the audio-video sync again.
TEST_F(RecMovie, ResumeWithSoundSetsTheAudioEncoderUpAgain) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 0;
    c.enc.venc.average_bitrate = 6000000;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    const std::int64_t* recorded = nullptr;
    ASSERT_EQ(mw_recorder_cmd(0xba00201bu, 1, w(&recorded)), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba00201au, 1, 0), 0) << log();
    EXPECT_EQ(fake::count_calls("setup_audio_encode", 0u), 2);
    EXPECT_EQ(fake::count_calls("start_audio_encode", 0u), 2);
    EXPECT_EQ(fake::count_calls("iav_arm_audio_sync", 0u), 2);
    stop_and_watch();
  });
}

// ---- G-blending

std::uint32_t le(const std::uint8_t* r, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | r[at + static_cast<std::size_t>(i)];
  return v;
}

// The OSD blend record the DSP was sent last.
const std::uint8_t* last_blend() {
  mw_pending_call_t call{};
  if (mw_pending_last("set_osd_blend", 0, &call) != 0) return nullptr;
  return reinterpret_cast<const std::uint8_t*>(call.p1);
}

stamp_area_t area_at(std::int32_t x, std::int32_t y, std::uint16_t w, std::uint16_t h, std::uint32_t planes) {
  return stamp_area_t{1, w, w, h, x, y, planes, planes + 0x10000u, planes + 0x20000u};
}

int blend(std::uint8_t mode, std::vector<stamp_area_t*> areas) {
  stamp_blend_config_t cfg{mode, static_cast<std::uint8_t>(areas.size()), {0, 0}, {nullptr, nullptr, nullptr}};
  for (std::size_t i = 0; i < areas.size() && i < 3; ++i) cfg.area[i] = areas[i];
  return mw_recorder_cmd(0xba002059u, 1, w(&cfg));
}

// Blending not on: refused with its warning, nothing to the DSP.
TEST_F(RecMovie, BlendConfigWithoutBlendingOnIsRefused) {
  run(100000, [](rec_av_ctx_t&) {
    stamp_area_t area{1, 64, 64, 32, 16, 16, 0x100000, 0x110000, 0x120000};
    EXPECT_EQ(blend(1, {&area}), -1);
    EXPECT_TRUE(fake::logged("WARNING: Do G-blending failed! G-blending is not turned on."));
    EXPECT_EQ(fake::count_calls("set_osd_blend", 0u), 0);
  });
}

// The stamp set in preview reaches the DSP as one OSD blend record when the
// recording starts (physical plane addresses, sizes made even, the first
// rectangle in the head fields, the second in the next area); a new stamp
// while recording goes at once; the stop switches the blending off and
// forgets the areas, so the next recording lays nothing.
TEST_F(RecMovie, StampAreasReachTheDspWhileRecording) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba002058u, 1, 1), 0);
    stamp_area_t date = area_at(50, 400, 160, 33, 0xc1000000u);
    date.pitch = 192;
    stamp_area_t logo = area_at(500, 20, 64, 32, 0xc2000000u);
    ASSERT_EQ(blend(1, {&date, &logo}), 0);
    EXPECT_EQ(fake::count_calls("set_osd_blend", 0u), 0);  // kept for the recording
    ASSERT_EQ(go(0x03), 0) << log();
    ASSERT_EQ(fake::count_calls("set_osd_blend", 0u), 1);
    const std::uint8_t* r = last_blend();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 0);  // channel
    EXPECT_EQ(r[1], 0);  // the primary stream
    EXPECT_EQ(r[2], 1);  // on
    EXPECT_EQ(r[3], 0);  // over the video, not stills
    EXPECT_EQ(le(r, 0x04, 4), 0x01000000u);
    EXPECT_EQ(le(r, 0x08, 4), 0x01010000u);
    EXPECT_EQ(le(r, 0x0c, 4), 0x01020000u);
    EXPECT_EQ(le(r, 0x10, 4), 0u);
    EXPECT_EQ(le(r, 0x14, 2), 160u);
    EXPECT_EQ(le(r, 0x16, 2), 192u);
    EXPECT_EQ(le(r, 0x18, 2), 32u);  // 33 made even
    EXPECT_EQ(le(r, 0x1a, 2), 50u);
    EXPECT_EQ(le(r, 0x1c, 2), 400u);
    EXPECT_EQ(r[0x20], 1);
    EXPECT_EQ(le(r, 0x22, 2), 64u);
    EXPECT_EQ(le(r, 0x24, 2), 64u);
    EXPECT_EQ(le(r, 0x26, 2), 32u);
    EXPECT_EQ(le(r, 0x28, 2), 500u);
    EXPECT_EQ(le(r, 0x2a, 2), 20u);
    EXPECT_EQ(le(r, 0x2c, 4), 0x02000000u);
    EXPECT_EQ(le(r, 0x30, 4), 0x02010000u);
    EXPECT_EQ(le(r, 0x34, 4), 0x02020000u);
    for (std::size_t at = 0x38; at < 0x50; ++at) EXPECT_EQ(r[at], 0) << at;
    // The next second's stamp while recording: at once, one rectangle.
    stamp_area_t next = area_at(60, 410, 96, 32, 0xc3000000u);
    ASSERT_EQ(blend(1, {&next}), 0);
    ASSERT_EQ(fake::count_calls("set_osd_blend", 0u), 2);
    r = last_blend();
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(le(r, 0x04, 4), 0x03000000u);
    EXPECT_EQ(le(r, 0x1a, 2), 60u);
    EXPECT_EQ(r[0x20], 0);
    dly_tsk(50);
    recorder_set_flags(REC_FLG_MUX_IDLE_0);  // the file closed
    stop_and_watch();
    ASSERT_EQ(fake::count_calls("set_osd_blend", 0u), 3);
    r = last_blend();
    for (std::size_t at = 0; at < 0x50; ++at) EXPECT_EQ(r[at], 0) << at;
    // A recording with no new stamp lays nothing.
    ASSERT_EQ(go(0x03), 0) << log();
    EXPECT_EQ(fake::count_calls("set_osd_blend", 0u), 3);
    stop_and_watch();
  });
}

}  // namespace

namespace {

// With no display device reported (width 0) the preview window is 720 x
// 480: the pre-processing record the DSP receives carries it.
TEST_F(RecMovie, PreviewWindowWithoutADisplayIs720By480) {
  g_window.window_width = 1280;
  g_window.window_height = 720;
  run(100000, [](rec_av_ctx_t&) {
    ASSERT_EQ(go(0x02), 0) << log();
    mw_pending_call_t pre{};
    ASSERT_EQ(mw_pending_last("set_video_preproc", 0, &pre), 0);
    const auto* r = reinterpret_cast<const dsp_video_preproc_param_t*>(pre.p1);
    EXPECT_EQ(r->preview_w, 720);
    EXPECT_EQ(r->preview_h, 480);
  });
}

// The checks of a stamp against the 640 x 480 picture: an area to the last
// column or row fits, one pixel pair past it does not, nor does a stamp
// larger than 75 x 32 x 32 pixels; a refused stamp never reaches the DSP.
TEST_F(RecMovie, StampAreasOutsideThePictureOrTooLargeAreRefused) {
  struct Case {
    const char* what;
    std::vector<stamp_area_t> areas;
    bool sent;
    const char* message;
  } cases[] = {
      {"to the last column and row", {area_at(576, 448, 64, 32, 0xc1000000u)}, true, nullptr},
      {"past the last column", {area_at(578, 448, 64, 32, 0xc1000000u)}, false,
       "ERR: area[0] offset_x 578 + pitch 64 > encode_w 640 !"},
      {"past the last row", {area_at(0, 450, 64, 32, 0xc1000000u)}, false,
       "ERR: area[0] offset_y 450 + height 32 > encode_h 480 !"},
      {"left of the picture", {area_at(-2, 0, 64, 32, 0xc1000000u)}, false,
       "ERR: area[0] offset_x -2 + pitch 64 > encode_w 640 !"},
      {"320 x 240", {area_at(0, 0, 320, 240, 0xc1000000u)}, true, nullptr},
      {"three of 240 x 160",
       {area_at(0, 0, 240, 160, 0xc1000000u), area_at(240, 0, 240, 160, 0xc2000000u),
        area_at(0, 160, 240, 160, 0xc3000000u)},
       false, "ERR: blending area 0 cannot exceed 75*32*32 !"},
  };
  for (Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      c.track_mode = 1;
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002058u, 1, 1), 0);
      std::vector<stamp_area_t*> ptrs;
      for (stamp_area_t& a : k.areas) ptrs.push_back(&a);
      ASSERT_EQ(blend(1, ptrs), 0) << k.what;
      ASSERT_EQ(go(0x03), 0) << log();
      EXPECT_EQ(fake::count_calls("set_osd_blend", 0u), k.sent ? 1 : 0) << k.what;
      if (k.message) {
        EXPECT_TRUE(fake::logged(k.message)) << k.what << "\n" << log();
      }
      // Refused while recording too: what the DSP lays is switched off.
      stamp_area_t bad = area_at(640, 0, 64, 32, 0xc4000000u);
      ASSERT_EQ(blend(1, {&bad}), 0);
      if (k.sent) {
        ASSERT_EQ(fake::count_calls("set_osd_blend", 0u), 2) << k.what;
        EXPECT_EQ(last_blend()[2], 0) << k.what;
      }
      stop_and_watch();
    });
  }
}

// Configurations the recorder refuses, and the switch-off: a count of 0
// sends the mode's blending off at once.
TEST_F(RecMovie, BlendModesAndCounts) {
  run(100000, [](rec_av_ctx_t&) {
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba002058u, 1, 1), 0);
    stamp_area_t a = area_at(0, 0, 64, 32, 0xc1000000u);
    EXPECT_EQ(blend(6, {&a}), -1);
    EXPECT_TRUE(fake::logged("ERR: blending mode 6 in av_pipeline is not allowed!"));
    EXPECT_EQ(blend(0, {&a}), -1);
    EXPECT_EQ(blend(2, {}), -1);  // switch-offs are of modes 1, 4 and 5
    EXPECT_EQ(blend(4, {&a, &a, &a}), -1);  // stills take two areas
    stamp_blend_config_t missing{1, 2, {0, 0}, {&a, nullptr, nullptr}};
    EXPECT_EQ(mw_recorder_cmd(0xba002059u, 1, w(&missing)), -1);
    EXPECT_EQ(mw_recorder_cmd(0xba002059u, 1, 0), -1);
    EXPECT_EQ(fake::count_calls("set_osd_blend", 0u), 0);
    EXPECT_EQ(blend(1, {}), 0);
    ASSERT_EQ(fake::count_calls("set_osd_blend", 0u), 1);
    EXPECT_EQ(last_blend()[2], 0);
  });
}

// ---- extra data tracks

// An EXT service that notes each command {code, value, task} and gives out
// task indexes from 0.
struct ExtCall {
  std::uint32_t cmd;
  VP_INT value, task;
  bool operator==(const ExtCall&) const = default;
};
std::vector<ExtCall> g_ext;
int g_ext_tasks = 0;
int ext_init() { return 0; }
int ext_flag(VP_INT, VP_INT) {
  g_ext.push_back({0xc1000002u, 0, 0});
  return 0;
}
int ext_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd == 0xc1000011u) return g_ext_tasks++;
  g_ext.push_back({cmd, p1, p2});
  return 0;
}
const mw_ext_ops kExt{ext_init, ext_flag, nullptr, nullptr, nullptr, ext_func, nullptr};

void source(std::uint32_t*, const char**) {}

// The noting EXT service registered, its tasks numbered from `first`, and
// one more track registered (as `kind`) and enabled: period and data source.
void add_track(int first, VP_INT kind, VP_INT track, VP_INT period_ms, VP_INT data) {
  g_ext.clear();
  g_ext_tasks = first;
  ASSERT_EQ(mw_ext_cmd(0xc1000001u, w(&kExt), 0), 0);
  ASSERT_EQ(mw_recorder_cmd(0xba002087u, 1, kind), track);
  const VP_INT period[4] = {track, 1, period_ms, data};
  ASSERT_EQ(mw_recorder_cmd(0xba002088u, 1, w(period)), 0);
}

// An enabled track gets its task and an object of the preset sizes at the
// start, set up with its period, the loop clip's seconds, its data source
// and the object, then produced and run; the movie context muxes it. Pause
// and resume reach the task; the stop ends it and deletes its object, also
// when the track was unregistered meanwhile.
TEST_F(RecMovie, EnabledExtraTrackRunsWithTheRecording) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    const VP_INT data = w(reinterpret_cast<const void*>(&source));
    ASSERT_NO_FATAL_FAILURE(add_track(1, 1, 0, 1000, data));  // the task of the track is number 1
    ASSERT_EQ(mw_recorder_cmd(0xba002086u, 1, 180), 0);
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    ASSERT_EQ(c.ext[0].has_task, 1);
    const int obj = c.ext[0].obj;
    ASSERT_GT(obj, 0);
    EXPECT_EQ(fake::count_calls("iavobj_create", REC_EXT_BITS), 1);
    const std::vector<ExtCall> start{{0xc1000006u, 1000, 1},
                                     {0xc1000017u, 180, 1},
                                     {0xc100000eu, data, 1},
                                     {0xc1000009u, 0, 1},
                                     {0xc1000002u, 0, 0},
                                     {0xc100000du, obj, 1},
                                     {0xc1000008u, 0, 1},
                                     {0xc100000au, 0, 1}};
    EXPECT_EQ(g_ext, start);
    const fmt_movie_t& m = c.mux.pool->movies[0];
    ASSERT_EQ(m.misc_count, 1u);
    EXPECT_EQ(m.misc[0].obj_id, static_cast<std::uint32_t>(obj));
    EXPECT_EQ(m.misc[0].duration, 90000u);
    g_ext.clear();
    const std::int64_t* recorded = nullptr;
    ASSERT_EQ(mw_recorder_cmd(0xba00201bu, 1, w(&recorded)), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba00201au, 1, 0), 0) << log();
    EXPECT_EQ(g_ext, (std::vector<ExtCall>{{0xc100000bu, 0, 1}, {0xc1000008u, 0, 1}, {0xc100000au, 0, 1},
                                           {0xc1000016u, 0, 1}}));
    g_ext.clear();
    // Unregistered while it runs: the recording still ends it.
    ASSERT_EQ(mw_recorder_cmd(0xba00208bu, 1, 0xff), 0);
    dly_tsk(50);
    recorder_set_flags(REC_FLG_MUX_IDLE_0);  // the file closed
    stop_and_watch();
    EXPECT_EQ(g_ext, (std::vector<ExtCall>{{0xc100000cu, 0, 1}, {0xc1000012u, 0, 1}}));
    EXPECT_EQ(fake::count_calls("iavobj_delete", static_cast<std::uint32_t>(obj)), 1);
    EXPECT_EQ(c.ext[0].has_task, 0);
  });
}

// A pre-record sets its tracks producing but runs them only at the
// hand-over to recording; ending a pre-record ends them.
TEST_F(RecMovie, ExtraTrackOfAPrerecordRunsAtTheHandOver) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_NO_FATAL_FAILURE(add_track(0, 1, 0, 1000, 0));
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x08), 0) << log();
    ASSERT_FALSE(g_ext.empty());
    EXPECT_EQ(g_ext.back(), (ExtCall{0xc1000008u, 0, 0}));
    EXPECT_EQ(std::count(g_ext.begin(), g_ext.end(), ExtCall{0xc100000au, 0, 0}), 0);
    g_ext.clear();
    c.mux.prerec_found = 0x01;
    ASSERT_EQ(go(0x03), 0) << log();
    EXPECT_EQ(g_ext, (std::vector<ExtCall>{{0xc1000008u, 0, 0}, {0xc100000au, 0, 0}}));
    g_ext.clear();
    ASSERT_EQ(go(0x02), 0) << log();
    EXPECT_EQ(g_ext, (std::vector<ExtCall>{{0xc100000cu, 0, 0}, {0xc1000012u, 0, 0}}));
  });
}

// Without an EXT service the task creation fails with its message and the
// recording goes on without the track; a track whose object is refused
// gives its task back and ends the set-up of the tracks after it.
TEST_F(RecMovie, ExtraTrackWithoutTaskOrObjectIsLeftOut) {
  run(100000, [](rec_av_ctx_t& c) {
    c.track_mode = 1;
    ASSERT_EQ(mw_recorder_cmd(0xba002087u, 1, 1), 0);
    const VP_INT period[4] = {0, 1, 1000, 0};
    ASSERT_EQ(mw_recorder_cmd(0xba002088u, 1, w(period)), 0);
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    EXPECT_TRUE(fake::logged("ext track task creat fail")) << log();
    EXPECT_EQ(state(), REC_MRECORD);
    EXPECT_EQ(c.mux.pool->movies[0].misc_count, 0u);
    dly_tsk(50);
    recorder_set_flags(REC_FLG_MUX_IDLE_0);  // the file closed
    stop_and_watch();

    ASSERT_NO_FATAL_FAILURE(add_track(0, 2, 1, 500, 0));
    g_refused_bits = REC_EXT_BITS;
    ASSERT_EQ(go(0x03), 0) << log();
    EXPECT_TRUE(fake::logged("ext track task creat iav_id fail"));
    EXPECT_EQ(g_ext, (std::vector<ExtCall>{{0xc1000012u, 0, 0}}));  // the second track never asked
    EXPECT_EQ(c.mux.pool->movies[0].misc_count, 0u);
    stop_and_watch();
  });
}

// ---- pre-record

// The pre-recorded time: the stream's pictures held from the first I
// picture on (a P before it, a dropped one and the second stream's left
// out) at the movie's rate, capped at the pre-record time; none outside a
// pre-record or before it holds an I picture.
TEST_F(RecMovie, PrerecordedTimeCountsThePicturesHeld) {
  run(100000, [](rec_av_ctx_t& c) {
    std::uint32_t ms = 0x5a5a5a5au;
    EXPECT_EQ(mw_recorder_cmd(0xba00204du, 1, w(&ms)), 0);
    EXPECT_EQ(ms, 0u);
    c.enc.vobj = 77;
    c.enc.movie.rate = 30000;
    c.enc.movie.scale = 1001;  // 30 a second
    fake::IavObj& o = fake::iav(77);
    o.rd_desc = o.wr_desc = 0;
    auto put = [&o](std::uint32_t type, std::uint32_t frame, std::uint32_t pts) {
      bits_info_t& d = o.desc[o.wr_desc++];
      d = bits_info_t{};
      d.frame_num = frame;
      d.pts = pts;
      d.size_flags = 100u << 8 | type;
    };
    put(2, 0, 0);  // a P before the I picture
    put(1, 1, 3000);
    for (std::uint32_t k = 2; k < 11; ++k) put(k % 3 == 0 ? 3 : 2, k, 3000 * k);
    put(2, 11, 0xc0000001u);   // dropped
    put(2, 0x80000001u, 100);  // the second stream
    c.prerecording = 1;
    c.mux.prerec_found = 0;
    EXPECT_EQ(mw_recorder_cmd(0xba00204du, 1, w(&ms)), 0);
    EXPECT_EQ(ms, 0u);  // no I picture at the head yet
    c.mux.prerec_found = 0x01;
    struct Case {
      std::uint32_t cap, want;
      bool printed;
    } cases[] = {{0, 333, false}, {200, 200, false}, {333, 333, false}, {500, 333, true}};
    for (const Case& k : cases) {
      fake::s().log.clear();
      ASSERT_EQ(mw_recorder_cmd(0xba002081u, 1, static_cast<VP_INT>(k.cap)), 0);
      EXPECT_EQ(mw_recorder_cmd(0xba00204du, 1, w(&ms)), 0);
      EXPECT_EQ(ms, k.want) << k.cap;
      EXPECT_EQ(fake::logged("The prerecorded time 333 is not more than 500"), k.printed) << k.cap;
    }
    c.prerecording = 0;
    c.enc.vobj = 0;
  });
}

// The pre-record space check: the video threshold less one second at the
// average rate, in KB, must be below the card's free space.
TEST_F(RecMovie, PrerecordSpaceCheck) {
  // (6291456 - 1000000) / 1024 = 5167 KB.
  struct Case {
    std::uint64_t free_kb;
    std::uint32_t rate;
    int want;
  } cases[] = {{5167, 8000000, -1}, {5168, 8000000, 0}, {1, 8000000, -1}, {1, 64000000, 0}};
  for (const Case& k : cases) {
    SetUp();
    run(k.free_kb, [&k](rec_av_ctx_t& c) {
      ASSERT_EQ(c.enc.vthres, 6291456u);
      c.enc.venc.average_bitrate = k.rate;
      ASSERT_EQ(go(0x02), 0);
      EXPECT_EQ(mw_recorder_cmd(0xba00207du, 1, 0), k.want) << k.free_kb;
      EXPECT_EQ(fake::logged(" MW_REC_PRECORD not premit "), k.want != 0) << k.free_kb;
    });
  }
}

// A rate-control callback that keeps the request it was asked and answers
// what the test says.
rec_vbr_request_t g_rc_asked{};
int g_rc_calls = 0;
int g_rc_result = 0;
std::uint32_t g_rc_word = 0;
int rc_probe(const rec_vbr_request_t* q, std::uint32_t* out) {
  g_rc_asked = *q;
  ++g_rc_calls;
  *out = g_rc_word;
  return g_rc_result;
}

// The encoder set-up asks the rate-control callback (0xba002078) with the
// encode's size, rate code, bit rate and GOP, and the encoder's rate-control
// word takes the low byte of its answer (no answer: the word stays); the
// fade lengths reach the DSP after the H.264 set-up.
TEST_F(RecMovie, RateControlAndFadeReachTheEncoderSetUp) {
  struct Case {
    int result;
    std::uint32_t word, vbr_cntl;
  } cases[] = {{0, 0x12345678u, 0x30323278u}, {-1, 0x12345678u, 0x30323232u}};
  for (const Case& k : cases) {
    SetUp();
    g_rc_calls = 0, g_rc_result = k.result, g_rc_word = k.word;
    run(100000, [&k](rec_av_ctx_t& c) {
      static constexpr rec_rc_callback_t kProbe = rc_probe;
      ASSERT_EQ(mw_recorder_cmd(0xba002078u, 1, w(&kProbe)), 0);
      std::uint8_t gop[5] = {0, 3, 15, 60, 0};
      ASSERT_EQ(mw_recorder_cmd(0xba00201eu, 1, w(gop)), 0);
      c.enc.venc.average_bitrate = 6000000;
      ASSERT_EQ(go(0x02), 0);
      c.enc.venc.vout_frame_rate = 3;
      const VP_INT fade[2] = {1, 1000};
      amp_mon_ids.cur_recorder = 1;
      ASSERT_EQ(AMP_rec_cmd_2017(fade[0], fade[1]), 0);
      ASSERT_EQ(go(0x03), 0) << log();
      EXPECT_EQ(g_rc_calls, 1);
      EXPECT_EQ(g_rc_asked.width, 640);
      EXPECT_EQ(g_rc_asked.height, 480);
      EXPECT_EQ(g_rc_asked.frate, 3);
      EXPECT_EQ(g_rc_asked.bitrate, 6000000u);
      EXPECT_EQ(g_rc_asked.gop_m, 3);
      EXPECT_EQ(g_rc_asked.gop_n, 15);
      EXPECT_EQ(g_rc_asked.idr_interval, 4);
      mw_pending_call_t setup{};
      ASSERT_EQ(mw_pending_last("setup_h264_encode", 1, &setup), 0);
      EXPECT_EQ(reinterpret_cast<const dsp_h264_enc_setup_param_t*>(setup.p1)->vbr_cntl, k.vbr_cntl);
      mw_pending_call_t fade_call{};
      ASSERT_EQ(mw_pending_last("setup_video_fade", 0, &fade_call), 0);
      const auto* f = reinterpret_cast<const std::uint8_t*>(fade_call.p1);
      EXPECT_EQ(f[2] | f[3] << 8, 59);
      EXPECT_LT(fake::first_call("setup_h264_encode", 1u), fake::first_call("setup_video_fade", 0u));
      ASSERT_EQ(go(0x02), 0);
    });
  }
}

// The 1080p stamp: with the image manager reporting no mode when the
// preview is set up (the camera sizes its sensor afterwards), the source's
// encode window is the recording's all the same, so the date stamp at the
// bottom right of a 1920 x 1080 picture is laid, the rate control asks for
// the coded 1920 x 1088 and the movie is 1920 x 1080. A source without a window of its
// own gets the sensor's once the image manager has a mode at the start.
TEST_F(RecMovie, EncodeWindowIsKnownAtTheStartWithoutASensorModeInPreview) {
  struct Case {
    const char* what;
    std::uint8_t source;
    bool mode_at_start;
    std::uint16_t w, h;
    std::uint16_t coded_h;  // what the rate control is asked: whole macroblock rows
    std::int32_t x, y;  // the stamp's corner: its last column and row at the picture's edge
  } cases[] = {
      {"1080p source", 2, false, 1920, 1080, 1088, 1664, 1048},
      {"1080p source, mode at the start", 1, true, 1920, 1080, 1088, 1664, 1048},
      {"capture-sized source", 0, true, 1280, 720, 720, 1024, 688},
  };
  for (const Case& k : cases) {
    SetUp();
    g_rc_calls = 0, g_rc_result = -1;
    g_window.window_width = 1280;
    g_window.window_height = 720;
    g_window_answer = -1;
    run(100000, [&k](rec_av_ctx_t& c) {
      SCOPED_TRACE(k.what);
      c.enc.pre.encode_w = c.enc.pre.encode_h = 0;
      c.track_mode = 1;
      rec_core()->video_src = k.source;
      static constexpr rec_rc_callback_t kProbe = rc_probe;
      ASSERT_EQ(mw_recorder_cmd(0xba002078u, 1, w(&kProbe)), 0);
      ASSERT_EQ(go(0x02), 0) << log();
      ASSERT_EQ(mw_recorder_cmd(0xba002058u, 1, 1), 0);
      stamp_area_t date = area_at(k.x, k.y, 256, 32, 0xc1000000u);
      ASSERT_EQ(blend(1, {&date}), 0);
      if (k.mode_at_start) {
        g_window.window_width = 1920;
        g_window.window_height = 1080;
        if (k.source == 0) g_window.window_width = 1280, g_window.window_height = 720;
        g_window_answer = 0;
      }
      ASSERT_EQ(go(0x03), 0) << log();
      EXPECT_FALSE(fake::logged("ERR: area[0]")) << log();
      ASSERT_EQ(fake::count_calls("set_osd_blend", 0u), 1) << log();
      const std::uint8_t* r = last_blend();
      EXPECT_EQ(r[2], 1);
      EXPECT_EQ(le(r, 0x1a, 2), static_cast<std::uint32_t>(k.x));
      EXPECT_EQ(le(r, 0x1c, 2), static_cast<std::uint32_t>(k.y));
      EXPECT_EQ(g_rc_asked.width, k.w);
      EXPECT_EQ(g_rc_asked.height, k.coded_h);
      EXPECT_EQ(c.enc.movie.width, k.w);
      EXPECT_EQ(c.enc.movie.height, k.h);
      mw_pending_call_t pre{};
      ASSERT_EQ(mw_pending_last("set_video_preproc", 0, &pre), 0);
      EXPECT_EQ(reinterpret_cast<const dsp_video_preproc_param_t*>(pre.p1)->encode_w, k.w) << "the preview sent again";
      // One column further is past the picture.
      stamp_area_t past = area_at(k.x + 2, k.y, 256, 32, 0xc2000000u);
      ASSERT_EQ(blend(1, {&past}), 0);
      EXPECT_EQ(last_blend()[2], 0);
      stop_and_watch();
    });
  }
}

// The preset callback is the calibration: a 640 x 480 recording at 29.97
// with M 3, N 15 and IDR interval 4 finds its row.
TEST_F(RecMovie, PresetRateControlIsTheCalibration) {
  run(100000, [](rec_av_ctx_t& c) {
    std::uint8_t gop[5] = {0, 3, 15, 60, 0};
    ASSERT_EQ(mw_recorder_cmd(0xba00201eu, 1, w(gop)), 0);
    c.enc.venc.average_bitrate = 500000;
    ASSERT_EQ(go(0x02), 0);
    c.enc.venc.vout_frame_rate = 1;
    ASSERT_EQ(go(0x03), 0) << log();
    const rec_vbr_request_t q{640, 480, 1, 500000, 3, 15, 4};
    std::uint32_t want = 0;
    ASSERT_EQ(rec_calc_vbr_calibration(&q, &want), 0);
    EXPECT_FALSE(fake::logged("Cannot find fitting data"));
    EXPECT_EQ(c.enc.venc.vbr_cntl & 0xffu, want & 0xffu);
    EXPECT_EQ(c.enc.venc.vbr_cntl >> 8, 0x303232u);
    ASSERT_EQ(go(0x02), 0);
  });
}

// 0xba00200a stream 0 {mode 1, width, height, frame-rate code}: the
// encode window and rate the application asks for.
int encode_size(std::uint16_t width, std::uint16_t height, std::uint8_t code) {
  std::uint8_t b[20] = {1};
  b[4] = static_cast<std::uint8_t>(width), b[5] = static_cast<std::uint8_t>(width >> 8);
  b[8] = static_cast<std::uint8_t>(height), b[9] = static_cast<std::uint8_t>(height >> 8);
  b[16] = code;
  return mw_recorder_cmd(0xba00200au, 1, w(b));
}

// A 1080-line recording codes 1088 lines, the size its calibration rows are
// made for: at each of the camera's rates for 1080p in both families (the
// GOP the application sends for them) the encoder's rate-control byte is
// the python3 reference's answer for the coded size (at these sizes and
// rates the answer passes 2^32 and saturates), while the window, the
// DSP's pre-processing record and the movie stay 1080 lines. Sizes of whole
// macroblocks ask for their own (320 x 240 at 0.5 Mbit/s: an answer below
// 2^32).
TEST_F(RecMovie, A1080LineRecordingTakesTheCalibrationOfItsCodedSize) {
  struct Case {
    std::uint16_t w, h, coded_h;
    std::uint8_t code;  // 1: 29.97, 25: 25 frames a second
    std::array<std::uint8_t, 4> gop;
    std::uint32_t rate;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1088, 1, {1, 1, 8, 32}, 12000000},  {1920, 1080, 1088, 1, {1, 1, 8, 32}, 10000000},
      {1920, 1080, 1088, 1, {1, 1, 8, 32}, 8000000},   {1920, 1080, 1088, 25, {1, 1, 8, 32}, 12000000},
      {1920, 1080, 1088, 25, {1, 1, 8, 32}, 10000000}, {1920, 1080, 1088, 25, {1, 1, 8, 32}, 8000000},
      {1440, 1080, 1088, 1, {1, 3, 15, 60}, 12000000}, {1440, 1080, 1088, 25, {1, 3, 15, 60}, 8000000},
      {1280, 720, 720, 1, {1, 3, 15, 60}, 8000000},    {320, 240, 240, 1, {1, 3, 15, 60}, 500000},
  };
  std::ostringstream in;
  for (const Case& k : cases)
    in << k.w << ' ' << k.coded_h << ' ' << int{k.code} << ' ' << k.rate << ' ' << int{k.gop[1]} << ' '
       << int{k.gop[2]} << ' ' << k.gop[3] / k.gop[2] << '\n';
  const std::vector<std::string> want = rectest::vbr_reference(in.str());
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    const std::string what = std::to_string(k.w) + "x" + std::to_string(k.h) + " code " + std::to_string(k.code) +
                             " at " + std::to_string(k.rate);
    ASSERT_NE(want[i], "miss") << what;
    const std::uint32_t word = static_cast<std::uint32_t>(std::stoul(want[i]));
    SetUp();
    run(100000, [&](rec_av_ctx_t& c) {
      SCOPED_TRACE(what);
      std::uint8_t gop[5] = {k.gop[0], k.gop[1], k.gop[2], k.gop[3], 0};
      ASSERT_EQ(mw_recorder_cmd(0xba00201eu, 1, w(gop)), 0);
      const VP_INT rate[4] = {1, static_cast<VP_INT>(k.rate), 0, 50};
      ASSERT_EQ(mw_recorder_cmd(0xba00200cu, 1, w(rate)), 0);
      ASSERT_EQ(go(0x02), 0);
      ASSERT_EQ(encode_size(k.w, k.h, k.code), 0);
      const std::uint32_t before = c.enc.venc.vbr_cntl;
      ASSERT_EQ(go(0x03), 0) << log();
      EXPECT_FALSE(fake::logged("Cannot find fitting data")) << log();
      EXPECT_EQ(c.enc.venc.vbr_cntl, (before & ~0xffu) | (word & 0xffu)) << "reference word " << word;
      mw_pending_call_t setup{};
      ASSERT_EQ(mw_pending_last("setup_h264_encode", 1, &setup), 0);
      EXPECT_EQ(reinterpret_cast<const dsp_h264_enc_setup_param_t*>(setup.p1)->vbr_cntl, c.enc.venc.vbr_cntl);
      mw_pending_call_t pre{};
      ASSERT_EQ(mw_pending_last("set_video_preproc", 0, &pre), 0);
      EXPECT_EQ(reinterpret_cast<const dsp_video_preproc_param_t*>(pre.p1)->encode_h, k.h);
      EXPECT_EQ(c.enc.pre.encode_h, k.h);
      EXPECT_EQ(c.enc.movie.width, k.w);
      EXPECT_EQ(c.enc.movie.height, k.h);
      ASSERT_EQ(go(0x02), 0);
    });
  }
}

// MCTF asked for (0xba002079) reaches the encode start at up to 30 frames a
// second: the pre-processor filters with MCTF, the DSP switches it on and
// takes the stored parameters with the preset strength bytes and selection
// 0, all before the encoder starts; the stop switches it off again. Faster
// outputs, or MCTF not asked for, send nothing.
TEST_F(RecMovie, MctfSwitchesOnAtTheEncodeStartAndOffAtTheStop) {
  struct Case {
    std::uint8_t on;
    std::uint32_t code;
    bool sent;
  } cases[] = {{1, 1, true}, {1, 0, true}, {1, 30, true}, {1, 3, false}, {1, 31, false}, {0, 1, false}};
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      std::uint8_t params[REC_MCTF_BYTES];
      for (std::size_t i = 0; i < REC_MCTF_BYTES; ++i) params[i] = static_cast<std::uint8_t>(10 + i);
      ASSERT_EQ(mw_recorder_cmd(0xba00207au, 1, w(params)), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba002079u, 1, k.on), 0);
      ASSERT_EQ(go(0x02), 0);
      c.enc.venc.vout_frame_rate = k.code;
      c.enc.pre.noise_filter_strength = 3;
      ASSERT_EQ(go(0x03), 0) << log();
      EXPECT_EQ(c.enc.pre.noise_filter_strength, k.sent ? 0x80 : 3) << k.code;
      EXPECT_EQ(calls("dsp_cmd_mctf_setup"), k.sent ? 1 : 0) << k.code;
      EXPECT_EQ(calls("dsp_cmd_special"), k.sent ? 1 : 0) << k.code;
      if (k.sent) {
        mw_pending_call_t sw{}, setup{};
        ASSERT_EQ(mw_pending_last("dsp_cmd_special", 0, &sw), 0);
        const auto* on = reinterpret_cast<const std::uint32_t*>(sw.p1);
        EXPECT_EQ(on[0], 0x10u);
        EXPECT_EQ(on[1], 1u);
        EXPECT_EQ(on[2], 0u);
        ASSERT_EQ(mw_pending_last("dsp_cmd_mctf_setup", 0, &setup), 0);
        const auto* b = reinterpret_cast<const std::uint8_t*>(setup.p1);
        const std::uint8_t head[4] = {0x40, 0x6e, 0xaa, 0xd2};
        for (std::size_t i = 0; i < REC_MCTF_BYTES; ++i)
          EXPECT_EQ(b[i], i < 4 ? head[i] : i == REC_MCTF_BYTES - 1 ? 0 : params[i]) << i;
        EXPECT_LT(fake::first_call("dsp_cmd_mctf_setup", 0u), fake::first_call("start_video_encode", 1u));
      }
      ASSERT_EQ(go(0x02), 0);
      EXPECT_EQ(calls("dsp_cmd_special"), k.sent ? 2 : 0) << k.code;
      if (k.sent) {
        mw_pending_call_t off{};
        ASSERT_EQ(mw_pending_last("dsp_cmd_special", 0, &off), 0);
        const auto* r = reinterpret_cast<const std::uint32_t*>(off.p1);
        EXPECT_EQ(r[0], 0x10u);
        EXPECT_EQ(r[1], 0u);
      }
      EXPECT_EQ(mw_recorder_cmd(0xba00207bu, 1, 0), k.on) << "the request stays for the next recording";
    });
  }
}

// A PIV freezes the preview on the VOUT: the movie's stop shows the
// built-in default image again.
TEST_F(RecMovie, TheStopRestoresTheVoutDefaultImage) {
  run(100000, [](rec_av_ctx_t&) {
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0) << log();
    EXPECT_EQ(calls("vout_set_default_image"), 0);
    ASSERT_EQ(go(0x02), 0);
    mw_pending_call_t call{};
    ASSERT_EQ(mw_pending_last("vout_set_default_image", 0, &call), 0);
    EXPECT_EQ(call.p1, 0);
    EXPECT_EQ(calls("vout_set_default_image"), 1);
  });
}

// The re-apply commands after a change outside the recorder: 0xba00200b
// takes the sensor's new window and rate into the records and the movie's
// time base (nothing reaches the DSP); 0xba00205b sends the preview window
// again while a preview runs; 0xba00202f does both, after any PIV, and
// nothing while idle.
TEST_F(RecMovie, ReapplyCommandsFollowTheNewInput) {
  struct Case {
    std::uint32_t cmd;
    bool preview;  // a preview runs
    bool input, sent;
  } cases[] = {{0xba00200bu, false, true, false}, {0xba00200bu, true, true, false},
               {0xba00205bu, false, false, false}, {0xba00205bu, true, false, true},
               {0xba00202fu, false, false, false}, {0xba00202fu, true, true, true}};
  for (const Case& k : cases) {
    SetUp();
    g_window.window_width = 1280;
    g_window.window_height = 720;
    g_window.rate_code = 0;
    run(100000, [&k](rec_av_ctx_t& c) {
      c.enc.pre.encode_w = c.enc.pre.encode_h = 0;
      if (k.preview) {
        ASSERT_EQ(go(0x02), 0) << log();
      }
      const int sends = calls("set_video_preproc");
      const std::uint32_t code = c.enc.venc.vout_frame_rate;
      g_window.window_width = 1920;
      g_window.window_height = 1080;
      g_window.rate_code = 25;
      ASSERT_EQ(mw_recorder_cmd(k.cmd, 1, 0), 0);
      EXPECT_EQ(c.enc.pre.vidcap_w, k.input ? 1920 : k.preview ? 1280 : 0) << std::hex << k.cmd;
      EXPECT_EQ(c.enc.venc.vout_frame_rate, k.input ? 25u : code);
      if (k.input) {
        EXPECT_EQ(c.enc.movie.rate, 25u);
        EXPECT_EQ(c.enc.movie.scale, 1u);
      }
      EXPECT_EQ(calls("set_video_preproc"), sends + (k.sent ? 1 : 0)) << std::hex << k.cmd;
      if (k.sent) {
        mw_pending_call_t pre{};
        ASSERT_EQ(mw_pending_last("set_video_preproc", 0, &pre), 0);
        const auto* r = reinterpret_cast<const dsp_video_preproc_param_t*>(pre.p1);
        EXPECT_EQ(r->vidcap_w, k.input ? 1920 : 1280);
      }
    });
  }
}

// ------------------------------------------------------------------ stills

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32_at(const std::uint8_t* p) { return u16_at(p) | std::uint32_t{u16_at(p + 2)} << 16; }

// The still output (kind 7) on the test's format and file stream.
void still_output(rec_av_ctx_t& c) {
  g_iav_free = 0x1000000;
  c.enc.other[2].format_id = c.enc.movie.format_id;
  c.enc.other[2].stream_id = c.enc.movie.stream_type;
}

int capture_now() {
  static constexpr std::uint8_t kNow[2] = {0, 0};
  return mw_recorder_cmd(0xba00202cu, 0, w(kNow));
}

void settle_stm() {
  for (int i = 0; i < 20; ++i) dly_tsk(10);
}

// A still from the preview: the capture state, the DSP's capture of one
// picture into a JPEG object handed to a picture context, then the DSP's
// raw, encoded and complete events through 15, 16, 17 and 18 back to the
// preview, with every state word and the still resource given back.
TEST_F(RecMovie, StillFromThePreviewRunsThroughTheStillStatesAndBack) {
  run(100000, [](rec_av_ctx_t& c) {
    still_output(c);
    ASSERT_EQ(go(0x02), 0) << log();
    fake::s().hmi.clear();
    ASSERT_EQ(mw_recorder_cmd(0xba000105u | REC_OPT_WAIT | 0x40000u, 1, 0), 0) << log();
    EXPECT_EQ(state(), REC_STILL_CAPTURE);
    EXPECT_EQ(fake::count_calls("simgmgr", 0xb6000850u), 2);  // preview, then the capture mode
    EXPECT_EQ(calls("start_still_capture"), 0) << "the image manager asks for the capture";
    ASSERT_EQ(capture_now(), 0) << log();
    ASSERT_EQ(calls("start_still_capture"), 1) << log();
    EXPECT_EQ(c.enc.jobj, 0) << "the armed picture context owns the object";
    ASSERT_GT(g_still_rec.obj, 0u);
    EXPECT_EQ(g_still_rec.head[4], 1);  // one picture
    EXPECT_EQ(u16_at(g_still_rec.head + 8), 1920);  // the sensor reports no still window
    EXPECT_EQ(u16_at(g_still_rec.head + 12), 1920);
    EXPECT_EQ(u16_at(g_still_rec.head + 14), 1080);
    EXPECT_EQ(u16_at(g_still_rec.head + 0x1c), 160);
    EXPECT_EQ(u16_at(g_still_rec.head + 0x1e), 120);
    EXPECT_EQ(g_still_rec.thumbnail_active_h, 90u);  // 16:9
    EXPECT_EQ(fake::count_calls("setup_jpeg_encode", 0u), 1);
    mw_pending_call_t frames{};
    ASSERT_EQ(mw_pending_last("iavobj_set_frame_thres", g_still_rec.obj, &frames), 0);
    EXPECT_EQ(frames.p1, static_cast<VP_INT>(mw_mmgr_queue()));
    EXPECT_EQ(frames.p2, 2);
    EXPECT_EQ(c.capture_busy, 1);
    EXPECT_NE(recorder_ref_flags(0x10000u), 0) << "the picture context holds the mux idle flag";
    // The DSP's events, as its result handler posts them.
    rec_stm_send(0x50000002u, 0, 1);
    settle_stm();
    EXPECT_EQ(state(), REC_RAW_PROCESS);
    rec_stm_send(0x50000003u, 0, 1);
    settle_stm();
    EXPECT_EQ(state(), REC_STILL_ENCODE);
    recorder_set_flags(0x10000u);  // the picture context wrote the file
    rec_stm_send(0x50000011u, 0, 1);
    settle_stm();
    EXPECT_EQ(state(), REC_PREVIEW) << log();
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{REC_STILL_CAPTURE, 0x40030004u, 0x40030005u, REC_RAW_PROCESS,
                                                         0x40030006u, 0x40030007u, REC_STILL_ENCODE, REC_STILL_DONE,
                                                         0x40030007u, REC_PREVIEW}));
    EXPECT_EQ(c.capture_busy, 0);
    EXPECT_EQ(fake::count_calls("iavobj_delete", g_still_rec.obj), 0) << "the picture context deletes it";
    // A repeated completion changes nothing.
    fake::s().hmi.clear();
    rec_stm_send(0x50000011u, 0, 1);
    settle_stm();
    EXPECT_EQ(state(), REC_PREVIEW);
    EXPECT_TRUE(fake::s().hmi.empty());
  });
}

// How a capture ends: without review back to preview (18, then the return
// and 1); with review held in 3 (18, 3) with the still resource given back,
// the return to preview coming with the request for 1; with pictures still
// pending (a multi-capture) on to the next picture in 4, no word.
TEST_F(RecMovie, TheCaptureEndFollowsReviewAndPendingPictures) {
  struct Case {
    std::uint8_t review;
    std::uint32_t pending;
    std::uint8_t state;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {0, 0, REC_PREVIEW, {REC_STILL_DONE, 0x40030007u, REC_PREVIEW}},
      {1, 0, REC_STILL_REVIEW, {REC_STILL_DONE, REC_STILL_REVIEW}},
      {0, 2, REC_STILL_CAPTURE, {}},
  };
  const auto still_gives = [] {
    int n = 0;
    for (const ResCall& r : g_res) n += r.cmd == 0xb8000006u && r.p1 == 0xb8008008;
    return n;
  };
  for (const Case& k : cases) {
    SetUp();
    g_res.clear();
    mw_registry.resource = &kResources;
    run(100000, [&k, &still_gives](rec_av_ctx_t& c) {
      still_output(c);
      c.still_review = k.review;
      ASSERT_EQ(go(0x02), 0) << log();
      ASSERT_EQ(mw_recorder_cmd(0xba000105u | REC_OPT_WAIT | 0x40000u, 1, 0), 0) << log();
      ASSERT_EQ(capture_now(), 0);
      for (std::uint32_t ev : {0x50000002u, 0x50000003u}) rec_stm_send(ev, 0, 1);
      settle_stm();
      ASSERT_EQ(state(), REC_STILL_ENCODE);
      rec_core()->pending_captures = k.pending;
      recorder_set_flags(0x10000u);
      const int gives = still_gives();
      fake::s().hmi.clear();
      rec_stm_send(0x50000011u, 0, 1);
      settle_stm();
      EXPECT_EQ(state(), k.state) << int(k.review) << " " << k.pending;
      EXPECT_EQ(fake::s().hmi, k.words) << int(k.review) << " " << k.pending;
      EXPECT_EQ(c.capture_busy, 0);
      if (k.review) {
        EXPECT_EQ(still_gives(), gives + 1) << "the still resource goes back";
        fake::s().hmi.clear();
        ASSERT_EQ(go(0x02), 0) << log();
        EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{0x40030007u, REC_PREVIEW}));
        EXPECT_EQ(still_gives(), gives + 1) << "given back once";
      }
      rec_core()->pending_captures = 0;
    });
  }
}

// A still without room on the card is refused before anything starts:
// both messages, the preview kept, the still resource given back; with
// room for exactly the picture (a byte a pixel) it starts.
TEST_F(RecMovie, StillWithoutRoomIsRefused) {
  struct Case {
    std::uint64_t free_kb;
    int result;
  } cases[] = {{2024, -1}, {2025, 0}};  // 1920 x 1080 / 1024 = 2025 KB
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      still_output(c);
      ASSERT_EQ(go(0x02), 0) << log();
      fake::s().devs['D'] = volume_kb(k.free_kb);
      fake::s().hmi.clear();
      EXPECT_EQ(mw_recorder_cmd(0xba000105u | REC_OPT_WAIT | 0x40000u, 1, 0), k.result) << k.free_kb;
      if (k.result != 0) {
        EXPECT_EQ(state(), REC_PREVIEW);
        EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{0x40060003u, 0x40030003u, REC_PREVIEW}));
        EXPECT_TRUE(fake::logged("RECORDER: Storage freespace = 2024KB, min required space = 2025KB"));
        EXPECT_EQ(fake::count_calls("simgmgr", 0xb6000850u), 1) << "no capture mode";
      } else {
        EXPECT_EQ(state(), REC_STILL_CAPTURE);
      }
    });
  }
}

// A capture the DSP refuses gives back its picture context, the mux idle
// flag and its notifications: three refusals in a row leave the pool as it
// was (two image records), and the next capture still gets a context.
TEST_F(RecMovie, StillTheDspRefusesGivesEverythingBack) {
  run(100000, [](rec_av_ctx_t& c) {
    still_output(c);
    EXPECT_EQ(capture_now(), 0) << "idle: nothing to capture";
    EXPECT_EQ(calls("start_still_capture"), 0);
    ASSERT_EQ(go(0x02), 0) << log();
    ASSERT_EQ(mw_recorder_cmd(0xba000105u | REC_OPT_WAIT | 0x40000u, 1, 0), 0) << log();
    g_still_answer = -1;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(capture_now(), 0) << "broadcast: the pipelines answer for themselves";
      EXPECT_EQ(recorder_ref_flags(0x10000u), 0) << k;
      EXPECT_EQ(c.capture_busy, 0);
      EXPECT_TRUE(fake::logged("RECORDER: the DSP refused the still capture"));
    }
    EXPECT_FALSE(fake::logged("mmgr_init_photo: unable to get context")) << log();
    g_still_answer = 0;
    EXPECT_EQ(capture_now(), 0);
    EXPECT_EQ(c.capture_busy, 1) << log();
    EXPECT_FALSE(fake::logged("mmgr_init_photo: unable to get context")) << log();
    recorder_set_flags(0x10000u);
  });
}

// The recording's thumbnail: with the thumbnail on (0xba002040) the start
// takes a buffer of the encode size from pool 1 (the camera run proves the
// picture coded from it at the stop, pool 1 being DRAM there). Off, or with
// no preview picture to copy, the stop makes none ("No produce thumbnail
// picture ") and the buffer goes back; a recording the pool has no buffer
// for goes without a thumbnail and says so at its start.
TEST_F(RecMovie, AThumbnailThatCannotBeMadeLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::uint8_t on;
    bool preview;
    bool short_pool;  // pool 1 has less than the buffer left
  } cases[] = {{"off", 0, true, false}, {"no preview picture", 1, false, false}, {"no buffer", 1, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      g_iav_free = 0x1000000;
      c.track_mode = 1;
      c.enc.other[3].format_id = c.enc.movie.format_id;  // the thumbnail output (kind 8)
      c.enc.other[3].stream_id = c.enc.movie.stream_type;
      ASSERT_EQ(mw_recorder_cmd(0xba002040u, 1, k.on), 0);
      ASSERT_EQ(go(0x02), 0) << log();
      void* hold = nullptr;
      if (k.short_pool) {
        void* p = nullptr;
        ASSERT_EQ(mw_mpl_get(MW_MPL_HEAP, &p, &hold, mw_mpl_chk(MW_MPL_HEAP) - 400 * 1024), 0);
      }
      const std::uint32_t before = mw_mpl_chk(MW_MPL_HEAP);
      ASSERT_EQ(go(0x03), 0) << log();
      EXPECT_EQ(fake::logged("==> REC THM on, get mpl normal recorder"), k.on != 0);
      EXPECT_EQ(fake::logged("rec_setup_movie_recorder() cannot get mpl, turn off rec thm function."), k.short_pool)
          << log();
      if (hold != nullptr) mw_mpl_rel(MW_MPL_HEAP, hold);
      dsp_pending().mode = k.preview ? ENCODE_MODE : 0;
      dsp_pending().preview_y = 0xc1000000u;
      dsp_pending().preview_uv = 0xc1000000u + 640 * 480;
      dsp_pending().preview_pitch = 640;
      dsp_pending().h264_pics = 64;
      stop_and_watch();
      EXPECT_EQ(calls("start_still_proc_from_mem"), 0) << log();
      EXPECT_TRUE(fake::logged("No produce thumbnail picture ")) << log();
      if (!k.short_pool) {
        EXPECT_EQ(mw_mpl_chk(MW_MPL_HEAP), before) << "the buffer went back";
      }
      dsp_pending().mode = 0;
    });
  }
}

// A picture in memory becomes one JPEG: the DSP's still processing gets the
// picture's planes (addresses as the DSP sees them), its size as main,
// encode and preview size, a 160 x 120 thumbnail and the centre. Without
// room the pipelines are told and nothing reaches the DSP.
TEST_F(RecMovie, PictureFromMemoryReachesTheDspOrIsRefused) {
  struct Case {
    std::uint64_t free_kb;
    bool coded;
  } cases[] = {{301, true}, {300, false}};  // 640 x 480 / 1024 = 300 KB
  for (const Case& k : cases) {
    SetUp();
    run(100000, [&k](rec_av_ctx_t& c) {
      g_iav_free = 0x1000000;
      c.enc.other[1].format_id = c.enc.movie.format_id;  // the thumbnail output
      c.enc.other[1].stream_id = c.enc.movie.stream_type;
      rec_mem_picture_t pic{};
      pic.output_select = 1, pic.input_format = 2, pic.resolution = 8;
      pic.luma = 0xc1234560u, pic.chroma = 0xc1280000u;
      pic.pitch = 640, pic.chroma_pitch = 640;
      pic.width = 640, pic.height = 480;
      EXPECT_EQ(mw_recorder_cmd(0xba002032u, 1, w(&pic)), 0);
      EXPECT_EQ(calls("start_still_proc_from_mem"), 0) << "idle";
      ASSERT_EQ(go(0x02), 0) << log();
      fake::s().devs['D'] = volume_kb(k.free_kb);
      T_RFLG before{};
      ref_flg(c.flag, &before);
      EXPECT_EQ(mw_recorder_cmd(0xba002032u, 1, w(&pic)), 0);
      settle_stm();
      EXPECT_EQ(calls("start_still_proc_from_mem"), k.coded ? 1 : 0) << log();
      if (!k.coded) {
        T_RFLG after{};
        ref_flg(c.flag, &after);
        EXPECT_NE(after.flgptn & 0x100u, 0u) << "0xba000047 reached the pipeline";
        EXPECT_EQ(state(), REC_PREVIEW);
        return;
      }
      const std::uint8_t* h = g_proc_rec.head;
      EXPECT_EQ(h[0], 5);
      EXPECT_EQ(h[1], 2);
      EXPECT_EQ(h[2], 1);
      EXPECT_EQ(h[3], 8);
      EXPECT_EQ(u32_at(h + 4), 0x01234560u);
      EXPECT_EQ(u32_at(h + 8), 0x01280000u);
      EXPECT_EQ(u16_at(h + 12), 640);
      EXPECT_EQ(g_proc_rec.input_chroma_pitch, 640u);
      const std::uint8_t* m = g_proc_rec.mid;
      EXPECT_EQ(u16_at(m + 0), 480);
      EXPECT_EQ(u16_at(m + 2), 640);
      EXPECT_EQ(u16_at(m + 4), 640);
      EXPECT_EQ(u16_at(m + 6), 480);
      EXPECT_EQ(u16_at(m + 20), 160);
      EXPECT_EQ(u16_at(m + 22), 120);
      EXPECT_EQ(u32_at(m + 24), 320u << 16);
      EXPECT_EQ(u32_at(m + 28), 240u << 16);
      EXPECT_EQ(u32_at(m + 32), 0x10000u);
      EXPECT_GT(g_proc_rec.obj, 0u);
      EXPECT_EQ(c.enc.jobj, 0) << "the armed picture context owns the object";
      EXPECT_EQ(g_proc_rec.thumbnail_active_h, 120u);
      recorder_set_flags(0x10000u);
    });
  }
}

// The thumbnail's active height: 4:3 and squarer 120, 16:9 and wider 90,
// 3:2 106; the borders of the rule.
TEST(RecStill, ThumbnailActiveHeight) {
  struct Case {
    std::uint32_t w, h, active;
  } cases[] = {{640, 480, 120}, {1920, 1080, 90}, {720, 480, 106}, {100, 71, 120},
               {100, 70, 106},  {100, 61, 106},   {100, 60, 90},    {0, 0, 120}};
  for (const Case& k : cases) EXPECT_EQ(rec_thumb_active_height(k.w, k.h), k.active) << k.w << "x" << k.h;
}

// The middleware hooks run when the encoder starts, at the recording's
// start and at each resume (the VDSP monitor's time base starts again).
int g_hook_runs = 0;
void count_hook(VP_INT arg) { g_hook_runs += static_cast<int>(arg); }
TEST_F(RecMovie, MiddlewareHooksRunAtEachEncoderStart) {
  g_hook_runs = 0;
  run(100000, [](rec_av_ctx_t& c) {
    static const mw_hook_rec_t rec{count_hook, 1, nullptr, 0};
    ASSERT_EQ(mw_hook_register(&rec), 0);
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    EXPECT_EQ(g_hook_runs, 0) << "a preview starts no encoder";
    ASSERT_EQ(go(0x03), 0);
    EXPECT_EQ(g_hook_runs, 1);
    const std::int64_t* recorded = nullptr;
    ASSERT_EQ(mw_recorder_cmd(0xba00201bu, 1, w(&recorded)), 0);
    EXPECT_EQ(g_hook_runs, 1);
    ASSERT_EQ(mw_recorder_cmd(0xba00201au, 1, 0), 0) << log();
    EXPECT_EQ(g_hook_runs, 2);
    mw_timer_hook_disable(0, count_hook);
    stop_and_watch();
  });
}

}  // namespace

namespace {

// The input selection of the AMP layer reaches the kind through the core:
// the encode size of the chosen configuration (the first four bytes are
// the core's), the input window re-read and the movie's time base.
TEST_F(RecMovie, InputSelectionTakesTheEncodeSizeOfItsConfiguration) {
  g_window.window_width = 1920;
  g_window.window_height = 1080;
  g_window.rate_code = 25;
  run(100000, [](rec_av_ctx_t& c) {
    amp_mon_ids.cur_recorder = 1;
    ASSERT_EQ(AMP_rec_cmd_2077(1, 0, 9), 0) << log();  // 1280 x 720
    EXPECT_EQ(c.enc.pre.encode_w, 1280);
    EXPECT_EQ(c.enc.pre.encode_h, 720);
    EXPECT_EQ(c.enc.pre.vidcap_w, 1920) << "the input's window";
    EXPECT_EQ(c.enc.movie.rate, 25u);
    EXPECT_EQ(c.enc.movie.scale, 1u);
    EXPECT_EQ(mw_recorder_cmd(0xba002077u, 1, 0), -1) << "no record";
  });
}

// The CIF read-outs (sources 0x0b, 0x0c) encode the size the application
// asks with the input, not the sensor video mode's 720-line window: at the
// selection, after the input is re-read (0xba00200b) and in the preview.
TEST_F(RecMovie, CifInputEncodesTheAskedSizeThroughRereadsAndThePreview) {
  g_window.window_width = 1280;
  g_window.window_height = 720;
  g_window.rate_code = 1;
  g_window.pipeline_mode = 11;
  run(100000, [](rec_av_ctx_t& c) {
    amp_mon_ids.cur_recorder = 1;
    struct Case {
      std::uint8_t source;
      int config;
      std::uint16_t w, h;
    } cases[] = {{0x0b, 23, 320, 240}, {0x0b, 25, 352, 240}, {0x0c, 51, 352, 288}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.config);
      ASSERT_EQ(AMP_rec_cmd_2077(k.source, 0, k.config), 0) << log();
      EXPECT_EQ(c.enc.pre.encode_w, k.w);
      EXPECT_EQ(c.enc.pre.encode_h, k.h);
      ASSERT_EQ(mw_recorder_cmd(0xba00200bu, 1, 0), 0);
      EXPECT_EQ(c.enc.pre.encode_w, k.w);
      EXPECT_EQ(c.enc.pre.encode_h, k.h);
    }
    ASSERT_EQ(go(0x02), 0) << log();
    EXPECT_EQ(c.enc.pre.encode_w, 352);
    EXPECT_EQ(c.enc.pre.encode_h, 288);
  });
}

// 0xba00207c: a fixed-format muxer's VUI (flags 0xef02 without overscan
// information, motion vectors of log2 16); 0 leaves the record as it is.
TEST_F(RecMovie, FixedModeSetsTheStartRecordsVui) {
  run(100000, [](rec_av_ctx_t& c) {
    const std::uint16_t flags = c.enc.vstart.vui_flags;
    ASSERT_EQ(mw_recorder_cmd(0xba00207cu, 1, 0), 0);
    EXPECT_EQ(c.enc.vstart.vui_flags, flags);
    EXPECT_EQ(c.enc.vstart.log2_max_mv_length_horizontal, 0);
    ASSERT_EQ(mw_recorder_cmd(0xba00207cu, 1, 1), 0);
    EXPECT_EQ(c.enc.vstart.vui_flags, static_cast<std::uint16_t>((flags | 0xef02u) & ~0x4u));
    EXPECT_EQ(c.enc.vstart.vui_flags & 0x4u, 0u);
    EXPECT_EQ(c.enc.vstart.log2_max_mv_length_horizontal, 16);
    EXPECT_EQ(c.enc.vstart.log2_max_mv_length_vertical, 16);
  });
}

}  // namespace

namespace {

// A display change (0xba00206e, from the display callback) while the
// encoder runs moves the DSP's video output and waits for the next
// picture; while it does not run, nothing reaches the DSP.
TEST_F(RecMovie, DisplayChangeWhileEncodingSwitchesTheVideoOutput) {
  run(100000, [](rec_av_ctx_t& c) {
    ASSERT_EQ(rec_av_ops.func(0xba00206eu, 0, 0), 0);
    EXPECT_EQ(calls("switch_vout_in_encoding"), 0);
    c.track_mode = 1;
    ASSERT_EQ(go(0x02), 0);
    ASSERT_EQ(go(0x03), 0);
    ASSERT_EQ(c.capture_busy, 1);
    ASSERT_EQ(rec_av_ops.func(0xba00206eu, 0, 0), 0);
    EXPECT_EQ(fake::count_calls("switch_vout_in_encoding", 1u), 1);
    stop_and_watch();
  });
}

}  // namespace
