// Playback on the booted board: PCM frames in an audio-decode IAV object
// through ADEC, AOUT, the output DMA ring and the I2S transmitter to the
// speaker's WAV; a python3 reader checks the WAV against the input and the
// gains AOUT's stage was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "audio/api.h"
#include "audio/audio.h"
#include "audio/beep.h"
#include "audio/dec.h"
#include "codec/ac3_dec.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "rom_files.h"
#include "sys/romfs.h"
#include "reader.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "sys/pending.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using tsup::run;

constexpr std::uint32_t kSamples = 1024;  // PCM decoder frame
constexpr std::uint32_t kFrameBytes = kSamples * 4;
constexpr std::uint32_t kTicks = 1920;  // 90 kHz ticks of a 1024-sample frame at 48 kHz

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A stereo 440 Hz tone (right at half the left's level), little-endian.
std::vector<std::uint8_t> tone(std::uint32_t frames) {
  std::vector<std::uint8_t> b(frames * kFrameBytes);
  for (std::uint32_t i = 0; i < frames * kSamples; ++i) {
    double s = std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    auto l = static_cast<std::int16_t>(std::lround(s * 16000));
    auto r = static_cast<std::int16_t>(std::lround(s * 8000));
    b[4 * i] = static_cast<std::uint8_t>(l);
    b[4 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(l) >> 8);
    b[4 * i + 2] = static_cast<std::uint8_t>(r);
    b[4 * i + 3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(r) >> 8);
  }
  return b;
}

// An audio-decode object holding the frames of `data` cut at `sizes` (PTS
// k x 1920 from `first`) and, with `end`, the end-of-stream descriptor.
int object_frames(const std::vector<std::uint8_t>& data, const std::vector<std::uint32_t>& sizes, std::uint32_t first_pts,
                  bool end, std::uint32_t ticks = kTicks) {
  const auto frames = static_cast<std::uint32_t>(sizes.size());
  int obj = iavobj_create(static_cast<std::uint32_t>(data.size()) + 4096, 16 * (frames + 8));
  if (obj <= 0) return obj;
  iavobj_set_role(IAV_ROLE_AUDIO_DEC, obj);
  const std::uint32_t base = iavobj_get_bits_base(obj);
  std::memcpy(dram_span(base, static_cast<std::uint32_t>(data.size())), data.data(), data.size());
  std::uint32_t at = 0;
  for (std::uint32_t k = 0; k <= frames; ++k) {
    if (k == frames && !end) break;
    std::uint32_t slot = iavobj_get_desc_wp(obj);
    if (slot == IAV_NO_SLOT) return -1;
    auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
    if (k < frames) {
      put32(d, k);
      put32(d + 4, first_pts + k * ticks);
      put32(d + 8, base + at);
      put32(d + 12, sizes[k] << 8);
      at += sizes[k];
    } else {
      put32(d, IAV_FRAME_EOS);
      put32(d + 4, first_pts + k * ticks);
      put32(d + 8, 0xffffffffu);
      put32(d + 12, IAV_SIZE_EOS << 8);
    }
    iavobj_update_desc_wp(obj);
  }
  return obj;
}

int object_with(const std::vector<std::uint8_t>& pcm, std::uint32_t frame_bytes, std::uint32_t first_pts, bool end) {
  return object_frames(pcm, std::vector<std::uint32_t>(pcm.size() / frame_bytes, frame_bytes), first_pts, end);
}

struct Played {
  int started = -99, stopped = -99, closed = -99;
  UB adec_state = 0xff, aout_state = 0xff;
  UB adec_after_start = 0xff;
  UW adec_errors = 0, aout_errors = 0;
  UW played_ms = 0;
  UW late = 0, early = 0;  // the most the A/V check counted
  std::vector<aout_fill_t> fills;
  std::vector<UH> gains;
  UH fade_step = 0;
  bool flow_after_close = false;
  UB aout_at_beep = 0xff;  // AOUT's state 100 ms after the beep began
  bool beep_done = false;  // beep-done 500 ms after the beep began
  UH mask_at_beep = 0, mask_after_beep = 0;
  std::string console;
  bool finished = false;
};

struct PlayCfg {
  std::vector<std::uint8_t> pcm;
  std::uint32_t frame_bytes = kFrameBytes;
  std::vector<std::uint32_t> sizes;  // frames of these sizes (none: frame_bytes each)
  UB codec = 0x00;
  std::string wav;          // the speaker (none: no file)
  UH fade_in = 0;
  UB format = 0;            // 1: mono frames
  std::int32_t video_lead = 0;  // ticks the video runs ahead of the audio
  UW first_video_pts = 0;
  bool end = true;          // an end-of-stream descriptor after the frames
  int stop_fast_ms = -1;    // adec_stop_fast this long after the start
  bool stall_adec_at_close = false;  // ADEC's task suspended across adec_close
  int beep_ms = -1;         // audio_beep_play(2) this long after the start
  bool mute_first = false;  // audio_mute_nowait before the beep
  std::uint32_t ticks = kTicks;   // 90 kHz ticks a frame
  UH adpcm_samples = 0;           // samples per ADPCM block
  UB channels = 2;
  UB decode_mode = 0;             // 1: the sound player
  UW rate = 48000;                // the rate the set-up asks for
};

adec_setup_t pcm_setup(int obj, const PlayCfg& c) {
  adec_setup_t s{};
  s.codec = c.codec;
  s.obj = static_cast<UB>(obj);
  s.rate = c.rate;
  s.channels = c.channels;
  s.adpcm_samples = c.adpcm_samples;
  s.format = c.format;
  s.decode_mode = c.decode_mode;
  s.prefill_deadline = 500;
  s.fade_in = c.fade_in;
  s.fade_out = 500;
  return s;
}

// Plays the frames with a video output task's PTS running alongside, one
// every 5 ms (it runs above the audio tasks, as on the camera).
Played play(const PlayCfg& c) {
  Played p;
  fwh::Options o;
  o.speaker = c.wav;
  o.body_pri = 30;
  fwh::Run r = fwh::boot(
      [&] {
        if (c.beep_ms >= 0) {
          // The beeps from the test's ROM files.
          sys_set_romfs_backend(rom_files::fsize, rom_files::fread_rom);
          audio_beep_init();
        }
        rom_files::wait_start_beep();
        rom_files::speaker_full_volume();
        int obj = c.sizes.empty() ? object_with(c.pcm, c.frame_bytes, 0, c.end) : object_frames(c.pcm, c.sizes, 0, c.end, c.ticks);
        ASSERT_GT(obj, 0);
        adec_setup_t s = pcm_setup(obj, c);
        aout_fill_log_clear();
        adec_setup(&s);
        p.fade_step = aout_record()->fade_step_setup;
        for (int i = 0; i < 100 && adec_is_busy(); ++i) dly_tsk(1);  // set-up done
        adec_set_first_video_pts(c.first_video_pts);
        adec_start();
        dly_tsk(1);
        p.adec_after_start = audio_module_state(AUDIO_T_ADEC)->state;
        p.started = adec_wait_started();
        SYSTIM t0{};
        get_tim(&t0);
        for (int t = 0; t < 4000; t += 5) {
          SYSTIM now{};
          get_tim(&now);
          const std::int32_t v = static_cast<std::int32_t>((now.ltime - t0.ltime) * 90) + c.video_lead;
          aout_set_video_pts(static_cast<UW>(std::max(v, 0)));  // a video behind holds at its first frame
          p.late = std::max(p.late, aout_record()->late_count);
          p.early = std::max(p.early, aout_record()->early_count);
          if (c.stop_fast_ms >= 0 && t == c.stop_fast_ms) adec_stop_fast();
          if (c.beep_ms >= 0 && t == c.beep_ms) {
            if (c.mute_first) audio_mute_nowait();
            audio_beep_play(2);
          }
          if (c.beep_ms >= 0 && t == c.beep_ms + 100) {
            p.aout_at_beep = audio_module_state(AUDIO_T_AOUT)->state;
            p.mask_at_beep = aout_record()->pp_mask;
          }
          if (c.beep_ms >= 0 && t == c.beep_ms + 500) {
            FLGPTN f = 0;
            p.beep_done = pol_flg(audio_get_ctrl()->event_flag, AUDIO_EV_BEEP_DONE, TWF_ORW, &f) == E_OK;
            p.mask_after_beep = aout_record()->pp_mask;
          }
          if (adec_is_busy() == 0) break;
          dly_tsk(5);
        }
        p.stopped = adec_wait_stopped();
        p.adec_state = audio_module_state(AUDIO_T_ADEC)->state;
        p.aout_state = audio_module_state(AUDIO_T_AOUT)->state;
        p.adec_errors = audio_get_ctrl()->adec_errors;
        p.aout_errors = audio_get_ctrl()->aout_errors;
        aout_get_played_ms(&p.played_ms);
        const ID adec_task = audio_module_ids(AUDIO_T_ADEC)->task;
        if (c.stall_adec_at_close) sus_tsk(adec_task);
        adec_close();
        p.flow_after_close = audio_get_ctrl()->dec_flow_allocated != 0;
        if (c.stall_adec_at_close) rsm_tsk(adec_task);
        p.closed = adec_wait_closed();
        unsigned n = aout_fill_log(nullptr, 0);
        p.fills.resize(n);
        aout_fill_log(p.fills.data(), n);
        for (const aout_fill_t& f : p.fills) p.gains.push_back(f.gain);
        dly_tsk(100);  // some silence after the end
        p.finished = true;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0);
  p.console = r.console;
  return p;
}

// Reads the speaker's WAV and the input; finds the input's first non-zero
// sample in the WAV and checks every frame after it: frame j of the input
// (1024 samples) scaled by gain j (Q15, full gain unchanged), then silence
// to the end.
const char* kReader = R"PY(
import sys, wave
wav, raw, gains = sys.argv[1], sys.argv[2], [int(x) for x in sys.argv[3].split(',')]
w = wave.open(wav)
assert w.getnchannels() == 2 and w.getsampwidth() == 2, 'format'
rate = w.getframerate()
data = w.readframes(w.getnframes())
out = [int.from_bytes(data[2*i:2*i+2], 'little', signed=True) for i in range(len(data)//2)]
src = open(raw, 'rb').read()
inp = [int.from_bytes(src[2*i:2*i+2], 'little', signed=True) for i in range(len(src)//2)]
def scaled(x, g):
    return x if g >= 0x7fff else (x * g) >> 15
want = [scaled(inp[i], gains[i // 2048]) for i in range(len(inp))]
first = next(i for i, v in enumerate(want) if v != 0)
at = next((i for i, v in enumerate(out) if v != 0), None)
assert at is not None, 'speaker silent'
start = at - first
assert start >= 0 and start % 2 == 0, 'start %d' % start
assert all(v == 0 for v in out[:start]), 'noise before the start'
got = out[start:start + len(want)]
assert len(got) == len(want), 'short: %d of %d' % (len(got), len(want))
for i, (a, b) in enumerate(zip(got, want)):
    assert a == b, 'sample %d (frame %d): %d, want %d' % (i, i // 2048, a, b)
tail = out[start + len(want):]
assert all(v == 0 for v in tail), 'noise after the end'
print('rate', rate, 'start', start // 2, 'frames', len(want) // 2048, 'tail', len(tail) // 2)
)PY";


// Checks the speaker's WAV with the python3 reader: `raw` the stereo input
// the buffers were filled from, `gains` one per buffer.
void expect_speaker(const std::string& wav, const std::vector<std::uint8_t>& raw_pcm, const std::vector<UH>& gains,
                    const std::string& name) {
  std::string list;
  for (UH g : gains) {
    if (!list.empty()) list += ',';
    list += std::to_string(g);
  }
  const std::string raw = reader::write_file(name + ".raw", std::string(raw_pcm.begin(), raw_pcm.end()));
  int st = 0;
  std::string said = reader::run("play_reader.py", kReader, wav + " " + raw + " " + list, &st);
  EXPECT_EQ(st, 0) << said;
  EXPECT_NE(said.find("rate 48000 "), std::string::npos) << said;
  EXPECT_NE(said.find(" frames " + std::to_string(gains.size()) + " "), std::string::npos) << said;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 2500 ? s.size() - 2500 : 0); }

TEST(AudioPlayback, PcmFramesReachTheSpeakerInOrderAfterTheFadeIn) {
  tsup::require_tool(tsup::python3());
  PlayCfg c;
  c.pcm = tone(100);
  c.wav = tsup::temp_path("play_pcm.wav");
  c.fade_in = 500;
  Played p = play(c);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(p.started, 0);
  EXPECT_EQ(p.stopped, 0) << tail(p.console);
  EXPECT_EQ(p.adec_state, AUDIO_ST_STOPPED);
  EXPECT_EQ(p.aout_state, AUDIO_ST_STOPPED);
  EXPECT_EQ(p.closed, 0);
  EXPECT_FALSE(p.flow_after_close);
  EXPECT_EQ(p.late + p.early, 0u) << "audio in step with the video";
  // A 500 ms fade at full volume: steps of 1459 to 32767 (23 buffers).
  EXPECT_EQ(p.fade_step, 1459);
  ASSERT_EQ(p.fills.size(), 100u);
  for (std::size_t j = 0; j < p.fills.size(); ++j) {
    ASSERT_EQ(p.fills[j].frame, j);
    ASSERT_EQ(p.gains[j], std::min<UW>(1459u * (j + 1), 32767u)) << "buffer " << j;
  }
  // 100 frames of 1024 samples: 102400 samples, 500 ms counted per 24000,
  // and 500 more at the end of the stream.
  EXPECT_EQ(p.played_ms, 2000u + 500u);
  expect_speaker(c.wav, c.pcm, p.gains, "play_pcm");
}

// The sound player hands its file in pieces cut anywhere (odd sizes, a
// frame split over three pieces, pieces larger than the room left and one
// larger than the whole 8 KB block): the work block keeps what is not yet
// decoded and takes each piece as room comes, so every sample reaches the
// speaker in order, 1024-sample buffer after buffer.
TEST(AudioPlayback, SoundPlayerPiecesDecodeWholeThroughTheWorkBlock) {
  tsup::require_tool(tsup::python3());
  PlayCfg c;
  c.pcm = tone(60);
  c.wav = tsup::temp_path("play_pieces.wav");
  c.decode_mode = 1;
  const std::uint32_t pattern[] = {1000, 3001, 517, 6000, 8000, 2, 4095, 20001};
  std::uint32_t left = static_cast<std::uint32_t>(c.pcm.size());
  for (std::size_t k = 0; left != 0; ++k) {
    const std::uint32_t n = std::min(left, pattern[k % std::size(pattern)]);
    c.sizes.push_back(n);
    left -= n;
  }
  Played p = play(c);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(p.started, 0) << tail(p.console);
  EXPECT_EQ(p.stopped, 0) << tail(p.console);
  EXPECT_EQ(p.adec_state, AUDIO_ST_STOPPED);
  EXPECT_EQ(p.aout_state, AUDIO_ST_STOPPED);
  ASSERT_EQ(p.fills.size(), 60u) << tail(p.console);
  expect_speaker(c.wav, c.pcm, p.gains, "play_pieces");
}

// A stream shorter than the 16-buffer prefill: the start finds the end, sends
// start and end together and ADEC stops decoding at once; every frame still
// plays, then silence.
TEST(AudioPlayback, StreamShorterThanThePrefillPlaysWholeAndStops) {
  tsup::require_tool(tsup::python3());
  PlayCfg c;
  c.pcm = tone(5);
  c.wav = tsup::temp_path("play_short.wav");
  Played p = play(c);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(p.adec_after_start, 3) << "stopping right after the start";
  EXPECT_EQ(p.stopped, 0) << tail(p.console);
  EXPECT_EQ(p.adec_state, AUDIO_ST_STOPPED);
  EXPECT_EQ(p.aout_state, AUDIO_ST_STOPPED);
  ASSERT_EQ(p.fills.size(), 5u);
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(p.fills[j].frame, j);
  expect_speaker(c.wav, c.pcm, p.gains, "play_short");
}

// A mono PCM frame of 100 bytes: 50 samples on both channels, the rest of
// the buffer silent.
TEST(AudioPlayback, MonoFrameFillsBothChannelsAndZeroesTheRest) {
  tsup::require_tool(tsup::python3());
  std::vector<std::uint8_t> mono(100);
  for (std::size_t i = 0; i < 50; ++i) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(1000 + 37 * i) * (i % 2 ? -1 : 1));
    mono[2 * i] = static_cast<std::uint8_t>(v);
    mono[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  PlayCfg c;
  c.pcm = mono;
  c.frame_bytes = 100;
  c.format = 1;
  c.wav = tsup::temp_path("play_mono.wav");
  Played p = play(c);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(p.stopped, 0) << tail(p.console);
  ASSERT_EQ(p.fills.size(), 1u);
  std::vector<std::uint8_t> want(kFrameBytes, 0);
  for (std::size_t i = 0; i < 50; ++i)
    for (int ch = 0; ch < 2; ++ch) std::memcpy(&want[4 * i + 2 * ch], &mono[2 * i], 2);
  expect_speaker(c.wav, want, p.gains, "play_mono");
}

// No frame at or after the first video frame: ADEC goes back to stopped,
// signals command-done and tells the player its audio start failed.
TEST(AudioPlayback, StartWithoutAFrameAfterTheFirstVideoStops) {
  fwh::Options o;
  o.body_pri = 30;
  UB adec = 0xff;
  UW flags = 0;
  unsigned signals = 0;
  std::uint32_t left = 99;
  fwh::Run r = fwh::boot(
      [&] {
        int obj = object_with(tone(10), kFrameBytes, 0, false);
        ASSERT_GT(obj, 0);
        PlayCfg c;
        adec_setup_t s = pcm_setup(obj, c);
        adec_setup(&s);
        for (int i = 0; i < 100 && adec_is_busy(); ++i) dly_tsk(1);
        adec_set_first_video_pts(10 * kTicks);
        audio_cmd_done_clear();
        const unsigned before = pending_count("plyr_signal_audio_stop");
        adec_start();
        dly_tsk(50);
        adec = audio_module_state(AUDIO_T_ADEC)->state;
        FLGPTN f = 0;
        if (pol_flg(audio_get_ctrl()->event_flag, AUDIO_EV_CMD_DONE, TWF_ORW, &f) == E_OK) flags = f;
        signals = pending_count("plyr_signal_audio_stop") - before;
        left = static_cast<std::uint32_t>(iavobj_check_avail_desc(obj));
        adec_close();
        dly_tsk(5000);  // the console catches up
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(adec, AUDIO_ST_STOPPED);
  EXPECT_NE(flags & AUDIO_EV_CMD_DONE, 0u);
  EXPECT_EQ(signals, 1u);
  EXPECT_EQ(left, 0u) << "every earlier frame released";
  EXPECT_NE(r.console.find("audio can't sync with video in 100 audio frames"), std::string::npos) << tail(r.console);
}

// The A/V check: a video running ahead makes ADEC skip frames until the
// audio is in step, a video behind makes it play frames again; one request
// of a kind at a time, until its marked frame has played. The video is 6000
// ticks off, the window 2880 wide: two frames (1920 ticks each) bring it in.
TEST(AudioPlayback, LateAudioSkipsAndEarlyAudioRepeats) {
  struct Case {
    const char* name;
    std::int32_t lead;
    bool late;
  } cases[] = {{"video ahead", 6000, true}, {"video behind", -6000, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlayCfg c;
    c.pcm = tone(80);
    c.video_lead = k.lead;
    Played p = play(c);
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.stopped, 0) << tail(p.console);
    std::size_t skipped = 0, repeated = 0;
    for (std::size_t j = 1; j < p.fills.size(); ++j) {
      ASSERT_GE(p.fills[j].frame, p.fills[j - 1].frame) << "frames in order";
      if (p.fills[j].frame == p.fills[j - 1].frame) ++repeated;
      else skipped += p.fills[j].frame - p.fills[j - 1].frame - 1;
    }
    EXPECT_EQ(p.fills.back().frame, 79u) << "the stream played to its end";
    EXPECT_EQ(skipped, k.late ? 2u : 0u);
    EXPECT_EQ(repeated, k.late ? 0u : 2u);
    EXPECT_EQ(p.fills.size(), k.late ? 78u : 82u);
    EXPECT_GT(k.late ? p.late : p.early, 0u);
  }
}

// adec_stop_fast from full gain: half the gain a step (16383), so the third
// buffer reaches 0 (32767 -> 16384 -> 1 -> 0) and the output ends after it:
// silence on the speaker from there.
TEST(AudioPlayback, FastStopFadesOutInThreeBuffersFromFullGain) {
  tsup::require_tool(tsup::python3());
  PlayCfg c;
  c.pcm = tone(100);
  c.stop_fast_ms = 500;
  c.wav = tsup::temp_path("play_stop.wav");
  Played p = play(c);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(p.stopped, 0) << tail(p.console);
  EXPECT_EQ(p.adec_state, AUDIO_ST_STOPPED);
  EXPECT_EQ(p.aout_state, AUDIO_ST_STOPPED);
  std::size_t zero = 0;
  while (zero < p.gains.size() && p.gains[zero] != 0) ++zero;
  ASSERT_LT(zero, p.gains.size());
  ASSERT_GE(zero, 20u) << "about 500 ms played first";
  const std::vector<UH> last(p.gains.begin() + static_cast<long>(zero) - 3, p.gains.begin() + static_cast<long>(zero) + 1);
  EXPECT_EQ(last, (std::vector<UH>{32767, 16384, 1, 0}));
  for (std::size_t j = 0; j <= zero; ++j) ASSERT_EQ(p.fills[j].frame, j);
  // What the speaker played: the frames up to the one faded to 0, then
  // nothing (frames ADEC had queued beyond it stay unplayed).
  const std::vector<std::uint8_t> played(c.pcm.begin(), c.pcm.begin() + static_cast<long>((zero + 1) * kFrameBytes));
  const std::vector<UH> gains(p.gains.begin(), p.gains.begin() + static_cast<long>(zero) + 1);
  expect_speaker(c.wav, played, gains, "play_stop");
}

// A close whose modules do not reach closed keeps the decode flow memory:
// AOUT's ring and ADEC's buffers may still be in use.
TEST(AudioPlayback, CloseKeepsTheFlowMemoryUntilBothModulesAreClosed) {
  PlayCfg c;
  c.pcm = tone(3);
  c.stall_adec_at_close = true;
  Played p = play(c);
  ASSERT_TRUE(p.finished);
  EXPECT_TRUE(p.flow_after_close);
  EXPECT_EQ(p.closed, 0) << "closed once ADEC runs again";
}

// A set-up sent right behind a close (the sender above the audio tasks)
// still runs: the close's clean-up drops only stale notices.
TEST(AudioPlayback, SetUpQueuedBehindACloseRuns) {
  UB opened = 0xff, after = 0xff;
  fwh::Options o;
  o.body_pri = 30;  // nothing runs between the sends
  fwh::Run r = fwh::boot(
      [&] {
        audio_send_cmd(AUDIO_T_ADEC, 0x100, 0, 0);
        dly_tsk(20);
        opened = audio_module_state(AUDIO_T_ADEC)->state;
        audio_send_cmd(AUDIO_T_ADEC, 0x103, 0, 0);  // close
        audio_send_cmd(AUDIO_T_ADEC, 0x100, 0, 0);  // set up again
        dly_tsk(50);
        after = audio_module_state(AUDIO_T_ADEC)->state;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(opened, AUDIO_ST_STOPPED);
  EXPECT_EQ(after, AUDIO_ST_STOPPED) << "the set-up after the close was lost";
}

// A beep during playback is mixed into the output (stage 15) and AOUT stays
// where it was, playing or playing muted; the stage ends itself after the
// beep's last frame with beep-done.
TEST(AudioPlayback, BeepDuringPlaybackMixesAndStays) {
  std::map<std::string, std::vector<std::uint8_t>> rom;
  std::vector<std::uint8_t> beep(2400);  // 0.1 s at 12 kHz: 5 buffers of 1024 at 48 kHz
  for (std::size_t i = 0; i < beep.size(); i += 2) beep[i] = static_cast<std::uint8_t>(i);
  rom["optone_12k.pcm"] = beep;
  struct Case {
    const char* name;
    bool muted;
    UB state;
  } cases[] = {{"playing", false, 2}, {"playing muted", true, 10}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rom_files::files() = rom;
    PlayCfg c;
    c.pcm = tone(80);
    c.beep_ms = 400;
    c.mute_first = k.muted;
    Played p = play(c);
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.aout_at_beep, k.state);
    EXPECT_NE(p.mask_at_beep & 0x8000u, 0u) << "the beep stage runs";
    EXPECT_TRUE(p.beep_done);
    EXPECT_EQ(p.mask_after_beep & 0x8000u, 0u) << "and ends itself";
    EXPECT_EQ(p.stopped, 0) << tail(p.console);
  }
}

// The set-up's rate (0 is 48000), sync tolerance and fade steps at full
// volume for AAC frames; the volume level's clamp at 64.
TEST(AudioPlayback, SetUpRatesFadesAndVolume) {
  struct Case {
    UW rate;
    UH fade_in, fade_out;
    UW used, tolerance;
    UH in_step, out_step;
  } cases[] = {
      {0, 1000, 0x1000, 48000, 1920, 715, 168},
      {48000, 500, 2000, 48000, 1920, 1459, 364},
      {48000, 0, 0xffff, 48000, 1920, 0x7fff, 0x7fff},
      {22050, 0x1000, 0x1000, 22050, 4180, 23 * 2 * 8, 23 * 2 * 8},
  };
  struct Vol {
    UW level;
    UH gain;
  } vols[] = {{0, 0}, {1, 512}, {63, 63 * 512}, {64, 32767}, {65, 32767}, {1000, 32767}};
  fwh::Run r = fwh::boot([&] {
    int obj = object_with(tone(2), kFrameBytes, 0, true);
    ASSERT_GT(obj, 0);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.rate);
      aout_set_volume(64);
      adec_setup_t s{};
      s.codec = 0x20;
      s.obj = static_cast<UB>(obj);
      s.rate = k.rate;
      s.fade_in = k.fade_in;
      s.fade_out = k.fade_out;
      adec_setup(&s);
      EXPECT_EQ(aout_record()->output_rate, k.used);
      EXPECT_EQ(adec_record()->sample_rate, k.used);
      EXPECT_EQ(aout_record()->sync_tolerance, k.tolerance);
      EXPECT_EQ(adec_record()->apts_drift_limit, k.tolerance);
      EXPECT_EQ(aout_record()->fade_step_setup, k.in_step);
      EXPECT_EQ(aout_record()->half_gain, k.out_step);
      adec_close();
      EXPECT_EQ(adec_wait_closed(), 0);
    }
    for (const Vol& v : vols) {
      aout_set_volume(v.level);
      EXPECT_EQ(aout_record()->volume_gain, v.gain) << v.level;
    }
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// An AC-3 set-up hands the record's decoder fields to AC3_DEC in order (the
// print switch cleared); another codec's set-up leaves them alone.
TEST(AudioPlayback, Ac3SetUpHandsTheDecoderFieldsOver) {
  fwh::Run r = fwh::boot([&] {
    int obj = object_with(tone(2), kFrameBytes, 0, true);
    ASSERT_GT(obj, 0);
    ac3dec_cfg.warning_print = 1;
    adec_setup_t s{};
    s.codec = 0x50;
    s.obj = static_cast<UB>(obj);
    for (UB i = 0; i < 6; ++i) s.ac3_b[i] = static_cast<UB>(i + 1);
    s.ac3_h[0] = 2;
    s.ac3_h[1] = 20;
    s.ac3_h[2] = 6;
    s.ac3_w[0] = 0x40000000;
    s.ac3_w[1] = 0x20000000;
    s.ac3_w[2] = 0x7fffffff;
    s.ac3_last = 1;
    adec_setup(&s);
    const auto& d = ac3dec_cfg;
    EXPECT_EQ((std::vector<int>{d.karaoke_mode, d.compression_mode, d.stereo_mode, d.dualmono_mode, d.output_mode,
                                d.lfe_output}),
              (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ((std::vector<int>{d.channel_order, d.pcm_bits, d.output_channels}), (std::vector<int>{2, 20, 6}));
    EXPECT_EQ((std::vector<std::int32_t>{d.boost_scale, d.cut_scale, d.pcm_scale}),
              (std::vector<std::int32_t>{0x40000000, 0x20000000, 0x7fffffff}));
    EXPECT_EQ(d.byte_order, 1);
    EXPECT_EQ(d.warning_print, 0);
    adec_close();
    EXPECT_EQ(adec_wait_closed(), 0);
    s.codec = 0x20;
    s.ac3_b[4] = 0;
    adec_setup(&s);
    EXPECT_EQ(ac3dec_cfg.output_mode, 5);
    adec_close();
    EXPECT_EQ(adec_wait_closed(), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::int16_t> s16(const std::uint8_t* p, std::size_t bytes) {
  std::vector<std::int16_t> v(bytes / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(p[2 * i] | p[2 * i + 1] << 8);
  return v;
}

// The interleaved samples of a WAV's data chunk.
std::vector<std::int16_t> wav_samples(const std::string& path) {
  const auto b = read_bytes(path);
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t n = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | static_cast<std::uint32_t>(b[at + 7]) << 24;
    if (std::memcmp(&b[at], "data", 4) == 0) return s16(&b[at + 8], std::min<std::size_t>(n, b.size() - at - 8));
    at += 8 + n + (n & 1);
  }
  return {};
}

// ADTS frames cut at their headers' frame lengths.
std::vector<std::uint32_t> adts_sizes(const std::vector<std::uint8_t>& s) {
  std::vector<std::uint32_t> sizes;
  for (std::size_t at = 0; at + 7 <= s.size();) {
    if (s[at] != 0xff || (s[at + 1] & 0xf0) != 0xf0) return {};
    const std::uint32_t n = (s[at + 3] & 3u) << 11 | s[at + 4] << 3 | s[at + 5] >> 5;
    if (n < 7 || at + n > s.size()) return {};
    sizes.push_back(n);
    at += n;
  }
  return sizes;
}

// Normalised correlation of `a` against `b` at the lag (a's index of b's
// sample 0) that fits best within `span` of `guess`, over b's samples from
// `from` to `to`; the lag found.
std::pair<double, long> best_correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b,
                                         long guess, long span, std::size_t from, std::size_t to) {
  auto corr = [&](long lag, std::size_t lo, std::size_t hi) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const long j = lag + static_cast<long>(i);
      if (j < 0 || j >= static_cast<long>(a.size())) return 0.0;
      ab += double(a[static_cast<std::size_t>(j)]) * b[i];
      aa += double(a[static_cast<std::size_t>(j)]) * a[static_cast<std::size_t>(j)];
      bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
  };
  long best = guess;
  double top = -2;
  for (long lag = guess - span; lag <= guess + span; lag += 2) {  // whole stereo frames
    const double c = corr(lag, from, std::min(to, from + 4096));
    if (c > top) {
      top = c;
      best = lag;
    }
  }
  return {corr(best, from, to), best};
}

// The buffers the fade-in took (gain below full) and the speaker's lag
// against the reference, found from the first sound of each and fitted by
// correlation over the samples after the fade (buffers of `buffer`
// samples); the correlation there.
struct Aligned {
  std::size_t full = 0, after_fade = 0;
  double r = 0;
  long lag = 0;
};
Aligned align_after_fade(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& want,
                         const std::vector<UH>& gains, std::size_t buffer) {
  Aligned a;
  while (a.full < gains.size() && gains[a.full] < 32767) ++a.full;
  long first_got = 0, first_want = 0;
  while (first_got < static_cast<long>(got.size()) && got[static_cast<std::size_t>(first_got)] == 0) ++first_got;
  while (first_want < static_cast<long>(want.size()) && want[static_cast<std::size_t>(first_want)] == 0) ++first_want;
  a.after_fade = a.full * buffer;
  std::tie(a.r, a.lag) = best_correlation(got, want, (first_got - first_want) & ~1L, 2048, a.after_fade, want.size());
  return a;
}

}  // namespace

// ffmpeg ADTS streams (48 kHz, stereo chords with the right channel apart,
// and mono) in the player's object: ADEC decodes them with the AAC decoder
// into the PCM buffers and the speaker plays them; after the fade-in each
// channel is ffmpeg's decode of the same stream (mono on both channels).
TEST(AudioPlayback, AdtsStreamPlaysAsFfmpegDecodesIt) {
  tsup::require_tool("ffmpeg");
  struct Case {
    const char* name;
    const char* source;
  } cases[] = {
      {"stereo", "0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1250*t)|0.25*sin(2*PI*660*t)+0.1*sin(2*PI*3100*t)"},
      {"mono", "0.3*sin(2*PI*523*t)+0.15*sin(2*PI*2200*t)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = tsup::temp_path(std::string("play_adts_") + k.name);
    const std::string aac = dir + ".aac", ref = dir + ".raw";
    int st = 0;
    const std::string made = tsup::run("ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=" + std::string(k.source) +
                                           ":s=48000:d=2.2' -c:a aac -b:a 128k -f adts " + aac +
                                           " && ffmpeg -nostdin -v error -y -i " + aac + " -f s16le -ac 2 " + ref,
                                       &st);
    ASSERT_EQ(st, 0) << made;
    PlayCfg c;
    c.pcm = read_bytes(aac);
    c.sizes = adts_sizes(c.pcm);
    ASSERT_GE(c.sizes.size(), 100u);
    c.codec = 0x20;
    c.fade_in = 500;
    c.wav = dir + ".wav";
    Played p = play(c);
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.started, 0);
    EXPECT_EQ(p.stopped, 0) << tail(p.console);
    EXPECT_EQ(p.console.find("AAC DEC Error"), std::string::npos) << tail(p.console);
    // A PCM buffer holds two frames (the decoder table's 2048 samples); the
    // odd last one is padded with silence.
    ASSERT_EQ(p.fills.size(), (c.sizes.size() + 1) / 2) << "a buffer for every two frames";
    for (std::size_t j = 0; j + 1 < p.fills.size(); ++j) ASSERT_EQ(p.fills[j].frame, 2 * j + 1);
    const auto raw = read_bytes(ref);
    const auto want = s16(raw.data(), raw.size());
    const auto got = wav_samples(c.wav);
    ASSERT_EQ(want.size(), c.sizes.size() * 2048) << "ffmpeg's decode: a frame of 1024 stereo samples each";
    // The speaker starts where its first sound is; compared from the first
    // buffer at full gain (the fade's 23 steps).
    const Aligned a = align_after_fade(got, want, p.gains, 4096);
    ASSERT_EQ(a.full, 22u);
    ASSERT_LT(a.full + 10, p.gains.size());
    EXPECT_GE(a.r, 0.999) << "lag " << a.lag;
    const std::size_t after_fade = a.after_fade;
    const long lag = a.lag;
    for (int ch = 0; ch < 2; ++ch) {
      double ab = 0, aa = 0, bb = 0;
      for (std::size_t i = after_fade + static_cast<std::size_t>(ch); i < want.size(); i += 2) {
        const double x = got.at(static_cast<std::size_t>(lag) + i), y = want[i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
      }
      EXPECT_GE(ab / std::sqrt(aa * bb), 0.999) << "channel " << ch;
    }
  }
}

// HE-AAC signalled implicitly (tools/sbr_streams.py: a 24000 Hz core with
// SBR in its fill elements), set up at the core rate as a container would:
// the first frame reports 48000 Hz and ADEC applies it, one 2048-sample
// frame fills a PCM buffer, and after the fade-in the speaker plays
// ffmpeg's decode of the stream (v2: both channels of its PS synthesis).
TEST(AudioPlayback, HeAacStreamPlaysAtItsOutputRate) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("python3");
  // Mono, stereo, and HE-AAC v2 (mono core with PS, played in stereo).
  const struct {
    const char* name;
    const char* args;
  } streams[] = {{"1", "--channels 1"}, {"2", "--channels 2"}, {"ps", "--channels 1 --core pns --ps 4:3"}};
  for (const auto& k : streams) {
    SCOPED_TRACE(k.name);
    const std::string dir = tsup::temp_path(std::string("play_heaac_") + k.name);
    const std::string aac = dir + ".aac", ref = dir + ".raw";
    int st = 0;
    const std::string made =
        tsup::run(std::string("python3 ") + tsup::source_path("tools/sbr_streams.py") + " " + aac + " --rate 24000 " + k.args + " --frames 60 && ffmpeg -nostdin -v error -y -i " +
                      aac + " -f s16le -ac 2 " + ref,
                  &st);
    ASSERT_EQ(st, 0) << made;
    PlayCfg c;
    c.pcm = read_bytes(aac);
    c.sizes = adts_sizes(c.pcm);
    ASSERT_EQ(c.sizes.size(), 60u);
    c.codec = 0x20;
    c.rate = 24000;
    c.ticks = 3840;  // an access unit is 2048 samples at 48000 Hz
    c.fade_in = 500;
    c.wav = dir + ".wav";
    Played p = play(c);
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.stopped, 0) << tail(p.console);
    EXPECT_EQ(p.console.find("AAC DEC Error"), std::string::npos) << tail(p.console);
    EXPECT_EQ(p.console.find("No PCM buffer"), std::string::npos) << tail(p.console);
    EXPECT_EQ(48000u, adec_record()->sample_rate);
    ASSERT_EQ(p.fills.size(), c.sizes.size()) << "a buffer for every frame";
    const auto wav = read_bytes(c.wav);
    ASSERT_GE(wav.size(), 28u);
    EXPECT_EQ(48000u, wav[24] | wav[25] << 8 | wav[26] << 16 | static_cast<std::uint32_t>(wav[27]) << 24);
    const auto raw = read_bytes(ref);
    const auto want = s16(raw.data(), raw.size());
    ASSERT_EQ(want.size(), c.sizes.size() * 4096) << "ffmpeg's decode: 2048 stereo samples a frame";
    const auto got = wav_samples(c.wav);
    const Aligned a = align_after_fade(got, want, p.gains, 4096);
    ASSERT_LT(a.full + 10, p.gains.size());
    EXPECT_GE(a.r, 0.99) << "lag " << a.lag;
  }
}

// MPEG layer II (ffmpeg mp2, frames cut at their headers), IMA ADPCM
// (ffmpeg's 2048-byte blocks) and AC-3 in the player's object: ADEC decodes
// them with MPEG_DEC, ADPCM_DEC and AC3_DEC and the speaker plays them;
// after the fade-in each sample is the reference decode's (ffmpeg's float
// decoder for MPEG, within its rounding; sox for ADPCM, exactly; ffmpeg for
// AC-3 with its dynamic range off).
TEST(AudioPlayback, MpegAdpcmAndG711StreamsPlayAsTheReferenceDecodes) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("sox");
  struct Case {
    const char* name;
    UB codec, channels;
    std::uint32_t ticks;
    const char* encode;  // ffmpeg arguments; the output is in.<ext>
    const char* ext;
    const char* decode;  // the reference PCM (s16le stereo) from in.<ext>
    int max_error;
    std::size_t tail_frames = 0;  // left out at the end
  } cases[] = {
      {"mp2 stereo", 0x30, 2, 2160, "-c:a mp2 -b:a 192k -f mp2", "mp2",
       "ffmpeg -nostdin -v error -y -c:a mp2float -i IN -f s16le -ac 2 OUT", 8},
      {"ima adpcm stereo", 0x60, 2, 3827, "-c:a adpcm_ima_wav -block_size 2048 -f wav", "wav",
       "sox IN -t raw -e signed -b 16 -c 2 OUT", 0},
      // G.711 frames of 1536 stereo samples, one byte each; law 0 mu, 1 A.
      {"g.711 mu-law stereo", 0x10, 2, 2880, "-c:a pcm_mulaw -f mulaw", "mulaw",
       "sox -t raw -r 48000 -e u-law -b 8 -c 2 IN -t raw -e signed -b 16 -c 2 OUT", 0},
      {"g.711 a-law stereo", 0x11, 2, 2880, "-c:a pcm_alaw -f alaw", "alaw",
       "sox -t raw -r 48000 -e a-law -b 8 -c 2 IN -t raw -e signed -b 16 -c 2 OUT", 0},
      // AC-3 2/0 at 192 kb/s: 768-byte frames of 1536 pairs; the set-up
      // record's AC-3 fields all 0 (output 2/0, no dynamic range). The
      // source's hard cut leaves bins of the last frame to dither, which
      // no two decoders draw alike (about 10 LSBs apart there).
      {"ac-3 stereo", 0x50, 2, 2880, "-c:a ac3 -b:a 192k -f ac3", "ac3",
       "ffmpeg -nostdin -v error -y -drc_scale 0 -i IN -f s16le -ac 2 OUT", 8, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = tsup::temp_path(std::string("play_") + k.ext);
    const std::string in = dir + "." + k.ext, ref = dir + ".raw";
    std::string dec = k.decode;
    dec.replace(dec.find("IN"), 2, in);
    dec.replace(dec.find("OUT"), 3, ref);
    int st = 0;
    const std::string made = tsup::run("ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1250*t)|"
                                       "0.25*sin(2*PI*660*t)+0.1*sin(2*PI*3100*t):s=48000:d=2.5' " +
                                           std::string(k.encode) + " " + in + " && " + dec,
                                       &st);
    ASSERT_EQ(st, 0) << made;
    PlayCfg c;
    const auto file = read_bytes(in);
    if (k.codec == 0x30) {
      c.pcm = file;
      for (std::size_t at = 0; at + 4 <= file.size();) {  // MPEG-1 layer II at 48 kHz: 144000 x kbps / 48000 + padding
        static constexpr std::uint32_t kKbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
        ASSERT_EQ(file[at], 0xff);
        const std::uint32_t n = 3 * kKbps[file[at + 2] >> 4] + ((file[at + 2] >> 1) & 1);
        ASSERT_GT(n, 4u);
        c.sizes.push_back(n);
        at += n;
      }
    } else if (k.codec >> 4 == 5) {
      c.pcm = file;
      c.sizes.assign(file.size() / 768, 768);
    } else if (k.codec >> 4 == 1) {
      const std::size_t frames = file.size() / 3072;
      c.pcm.assign(file.begin(), file.begin() + static_cast<long>(frames * 3072));
      c.sizes.assign(frames, 3072);
    } else {
      // The data chunk's 2048-byte blocks.
      std::size_t at = 12;
      while (at + 8 <= file.size() && std::memcmp(&file[at], "data", 4) != 0)
        at += 8 + (file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16);
      ASSERT_LT(at + 8, file.size());
      const std::size_t blocks = (file.size() - at - 8) / 2048;
      c.pcm.assign(file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(at + 8 + blocks * 2048));
      c.sizes.assign(blocks, 2048);
      c.adpcm_samples = 2041;
    }
    ASSERT_GE(c.sizes.size(), 20u);
    c.codec = k.codec;
    c.channels = k.channels;
    c.ticks = k.ticks;
    c.fade_in = 500;
    c.wav = dir + ".wav";
    Played p = play(c);
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.started, 0);
    EXPECT_EQ(p.stopped, 0) << tail(p.console);
    EXPECT_EQ(p.console.find("dec: not in this firmware yet"), std::string::npos) << tail(p.console);
    EXPECT_EQ(p.console.find("adpcmdec: frame of"), std::string::npos) << tail(p.console);
    ASSERT_EQ(p.fills.size(), c.sizes.size()) << "a buffer a frame";
    const auto raw = read_bytes(ref);
    const std::size_t frame = k.codec == 0x30 ? 2 * 1152 : k.codec >> 4 == 1 || k.codec >> 4 == 5 ? 2 * 1536 : 2 * 2041;
    auto want = s16(raw.data(), raw.size());
    if (k.codec >> 4 == 1) want.resize(std::min(want.size(), c.sizes.size() * frame));  // the whole frames played
    const auto got = wav_samples(c.wav);
    ASSERT_EQ(want.size(), c.sizes.size() * frame);
    const Aligned a = align_after_fade(got, want, p.gains, frame);
    ASSERT_LT(a.full + 5, p.gains.size());
    EXPECT_GE(a.r, 0.999) << "lag " << a.lag;
    int worst = 0;
    for (std::size_t i = a.after_fade; i < want.size() - k.tail_frames * frame; ++i)
      worst = std::max(worst, std::abs(got.at(static_cast<std::size_t>(a.lag) + i) - want[i]));
    EXPECT_LE(worst, k.max_error);
  }
}

// The ROM's silent AAC frames (raw, one and two channels) played as a
// stream: every frame decodes to silence.
TEST(AudioPlayback, RomSilentAacFramesDecodeToZeros) {
  for (const char* name : {"1_48k.aac", "2_48k.aac"}) {
    SCOPED_TRACE(name);
    const auto frame = read_bytes(std::string(AUDIO_ROM_DIR) + "/" + name);
    ASSERT_FALSE(frame.empty());
    PlayCfg c;
    for (int k = 0; k < 20; ++k) {
      c.pcm.insert(c.pcm.end(), frame.begin(), frame.end());
      c.sizes.push_back(static_cast<std::uint32_t>(frame.size()));
    }
    c.codec = 0x20;
    c.wav = tsup::temp_path(std::string("play_silent_") + name + ".wav");
    Played p = play(c);
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.stopped, 0) << tail(p.console);
    EXPECT_EQ(p.console.find("AAC DEC Error"), std::string::npos) << tail(p.console);
    EXPECT_EQ(p.console.find("aacdec:"), std::string::npos) << tail(p.console);
    ASSERT_EQ(p.fills.size(), 10u) << "a buffer for every two frames";
    const auto got = wav_samples(c.wav);
    ASSERT_GE(got.size(), 20u * 2048);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::int16_t v) { return v == 0; }));
  }
}
