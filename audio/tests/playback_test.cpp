// Playback on the booted board: PCM frames in an audio-decode IAV object
// through ADEC, AOUT, the output DMA ring and the I2S transmitter to the
// speaker's WAV; a python3 reader checks the WAV against the input and the
// gains AOUT's stage was given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/dec.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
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

// An audio-decode object holding the frames (PTS k x 1920 from `first`)
// and, with `end`, the end-of-stream descriptor.
int object_with(const std::vector<std::uint8_t>& pcm, std::uint32_t frame_bytes, std::uint32_t first_pts, bool end) {
  const std::uint32_t frames = static_cast<std::uint32_t>(pcm.size() / frame_bytes);
  int obj = iavobj_create(static_cast<std::uint32_t>(pcm.size()) + 4096, 16 * (frames + 8));
  if (obj <= 0) return obj;
  iavobj_set_role(IAV_ROLE_AUDIO_DEC, obj);
  const std::uint32_t base = iavobj_get_bits_base(obj);
  std::memcpy(dram_span(base, static_cast<std::uint32_t>(pcm.size())), pcm.data(), pcm.size());
  for (std::uint32_t k = 0; k <= frames; ++k) {
    if (k == frames && !end) break;
    std::uint32_t slot = iavobj_get_desc_wp(obj);
    if (slot == IAV_NO_SLOT) return -1;
    auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
    if (k < frames) {
      put32(d, k);
      put32(d + 4, first_pts + k * kTicks);
      put32(d + 8, base + k * frame_bytes);
      put32(d + 12, frame_bytes << 8);
    } else {
      put32(d, IAV_FRAME_EOS);
      put32(d + 4, first_pts + k * kTicks);
      put32(d + 8, 0xffffffffu);
      put32(d + 12, IAV_SIZE_EOS << 8);
    }
    iavobj_update_desc_wp(obj);
  }
  return obj;
}

struct Played {
  int started = -99, stopped = -99, closed = -99;
  UB adec_state = 0xff, aout_state = 0xff;
  UW adec_errors = 0, aout_errors = 0;
  UW played_ms = 0;
  UW late = 0, early = 0;
  std::vector<UH> gains;
  UH fade_step = 0;
  std::string console;
  bool finished = false;
};

adec_setup_t pcm_setup(int obj, UH fade_in) {
  adec_setup_t s{};
  s.codec = 0x00;
  s.obj = static_cast<UB>(obj);
  s.rate = 48000;
  s.channels = 2;
  s.fade_in = fade_in;
  s.fade_out = 500;
  return s;
}

// Plays the frames with a video task's PTS running alongside (`video_lead`
// ticks ahead of the audio); the speaker's WAV at wav.
Played play(const std::vector<std::uint8_t>& pcm, const std::string& wav, UH fade_in, std::int32_t video_lead = 0) {
  Played p;
  fwh::Options o;
  o.speaker = wav;
  o.body_pri = 30;  // the video output task runs above the audio tasks
  fwh::Run r = fwh::boot(
      [&] {
        int obj = object_with(pcm, kFrameBytes, 0, true);
        ASSERT_GT(obj, 0);
        adec_setup_t s = pcm_setup(obj, fade_in);
        aout_gain_log_clear();
        adec_setup(&s);
        p.fade_step = aout_record()->fade_step_setup;
        for (int i = 0; i < 100 && adec_is_busy(); ++i) dly_tsk(1);  // set-up done
        adec_set_first_video_pts(0);
        adec_start();
        p.started = adec_wait_started();
        // The video output task: one PTS every 5 ms of output.
        SYSTIM t0{};
        get_tim(&t0);
        for (int t = 0; t < 4000; t += 5) {
          SYSTIM now{};
          get_tim(&now);
          aout_set_video_pts(static_cast<UW>(static_cast<std::int32_t>((now.ltime - t0.ltime) * 90) + video_lead));
          if (adec_is_busy() == 0) break;
          dly_tsk(5);
        }
        p.stopped = adec_wait_stopped();
        p.adec_state = adec_record() ? audio_module_state(AUDIO_T_ADEC)->state : 0xff;
        p.aout_state = audio_module_state(AUDIO_T_AOUT)->state;
        p.adec_errors = audio_get_ctrl()->adec_errors;
        p.aout_errors = audio_get_ctrl()->aout_errors;
        aout_get_played_ms(&p.played_ms);
        p.late = aout_record()->late_count;
        p.early = aout_record()->early_count;
        adec_close();
        p.closed = adec_wait_closed();
        unsigned n = aout_gain_log(nullptr, 0);
        p.gains.resize(n);
        aout_gain_log(p.gains.data(), n);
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

std::string write_file(const std::string& name, const std::string& text) {
  std::string path = tsup::temp_path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(AudioPlayback, PcmFramesReachTheSpeakerInOrderAfterTheFadeIn) {
  tsup::require_tool(tsup::python3());
  const std::vector<std::uint8_t> pcm = tone(100);
  const std::string wav = tsup::temp_path("play_pcm.wav");
  std::remove(wav.c_str());
  Played p = play(pcm, wav, 500);
  ASSERT_TRUE(p.finished);
  EXPECT_EQ(p.started, 0);
  EXPECT_EQ(p.stopped, 0) << p.console.substr(p.console.size() > 2000 ? p.console.size() - 2000 : 0);
  EXPECT_EQ(p.adec_state, AUDIO_ST_STOPPED);
  EXPECT_EQ(p.aout_state, AUDIO_ST_STOPPED);
  EXPECT_EQ(p.closed, 0);
  EXPECT_EQ(p.late + p.early, 0u) << "audio in step with the video";
  // A 500 ms fade at full volume: steps of 1459 to 32767 (23 buffers).
  EXPECT_EQ(p.fade_step, 1459);
  ASSERT_EQ(p.gains.size(), 100u) << "gains " << ::testing::PrintToString(p.gains) << "late " << p.late << " early " << p.early << " errors " << std::hex << p.adec_errors << " " << p.aout_errors << p.console.substr(p.console.size() > 3000 ? p.console.size() - 3000 : 0);
  for (std::size_t j = 0; j < p.gains.size(); ++j)
    ASSERT_EQ(p.gains[j], std::min<UW>(1459u * (j + 1), 32767u)) << "buffer " << j;
  // 100 frames of 1024 samples: 102400 samples, 500 ms counted per 24000,
  // and 500 more at the end of the stream.
  EXPECT_EQ(p.played_ms, 2000u + 500u);
  std::string gains;
  for (UH g : p.gains) gains += (gains.empty() ? "" : ",") + std::to_string(g);
  const std::string raw = write_file("play_pcm.raw", std::string(pcm.begin(), pcm.end()));
  int st = 0;
  const std::string script = write_file("play_reader.py", kReader);
  std::string said = run(tsup::python3_stdlib() + " " + script + " " + wav + " " + raw + " " + gains, &st);
  EXPECT_EQ(st, 0) << said;
  EXPECT_NE(said.find("rate 48000 "), std::string::npos) << said;
  EXPECT_NE(said.find(" frames 100 "), std::string::npos) << said;
}

}  // namespace
