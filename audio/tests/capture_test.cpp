// Capture on the booted board: the microphone (a sox WAV) through the I2S
// receive DMA, AIN and AENC into an audio-encode IAV object; a consumer
// takes the frames and the notifications; sox and a python3 reader check
// the bytes against the microphone's file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "audio/adda.h"
#include "audio/api.h"
#include "audio/audio.h"
#include "audio/dec.h"
#include "audio/rate.h"
#include "codec/aac_enc.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "fw_harness.h"
#include "board/board.h"
#include "sim/sim.h"
#include "reader.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using tsup::run;

struct Desc {
  std::uint32_t num, pts, start, size_flags;
};

struct Capture {
  std::vector<Desc> descs;  // every descriptor, the end of stream last
  std::vector<std::uint8_t> payload;
  std::vector<std::vector<std::uint32_t>> notes;  // {code, frames, bytes}
  int wait_stopped = -99;
  UB aenc_state = 0xff, ain_state = 0xff;
  UW ain_errors = 0, aenc_errors = 0;
  bool eos = false;
  std::string console;
  // Just before the stop: frames the I2S receiver sampled (and lost), AIN's
  // blocks and captured milliseconds, the virtual time since the start.
  std::uint64_t sampled = 0, lost = 0;
  UW captured = 0, duration_ms = 0, block = 0;
  UW ain_rate = 0, aenc_rate = 0;
  UB decimate = 0xff;
  std::uint64_t elapsed_us = 0;
  UB dma_index = 0, proc_index = 0;
  // The drift correction the set-up left on (frames a block at most).
  UW setup_drift_max = 0;
  // The AAC coder's set-up: input rate, bit rate, effort.
  UW aac_in_rate = 0, aac_bit_rate = 0, aac_effort = 0;
  UW mem_errors = 0xffffffffu;  // the flow memory's error bits after the set-up
};

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Takes every committed frame of the object and every notification.
void consume(int obj, int q, Capture& c) {
  VP_INT w[3];
  while (prcv_mqueue(q, &w[0], &w[1], &w[2]) == 0)
    c.notes.push_back({static_cast<std::uint32_t>(w[0]), static_cast<std::uint32_t>(w[1]),
                       static_cast<std::uint32_t>(w[2])});
  while (!c.eos && iavobj_check_avail_desc(obj) > 0) {
    std::uint32_t slot = iavobj_peek_next_frame(obj, 1);
    const auto* d = static_cast<const std::uint8_t*>(dram_span(slot, 16));
    Desc e{le32(d), le32(d + 4), le32(d + 8), le32(d + 12)};
    c.descs.push_back(e);
    std::uint32_t size = e.size_flags >> 8;
    if (e.num == IAV_FRAME_EOS) c.eos = true;
    else {
      const auto* f = static_cast<const std::uint8_t*>(dram_span(e.start, size));
      c.payload.insert(c.payload.end(), f, f + size);
    }
    iavobj_remove_next_frame(obj);
  }
}

void mic_route() {
  aud_adda_set_input_gain(0x17);
  aud_adda_set_input(1);
  aud_adda_set_adc_mute(0);
}

// How the consumer keeps pace: the object's bits buffer holds ring_frames
// frames (64 descriptors either way); from stall_at ms on it reads nothing
// for stall_ms.
// The clock and the input's corrections: the audio crystal off by ppm,
// a start offset in frames, a drift shift, and at adjust_at ms an
// ain_adjust_samples (adjust_mode, adjust_n).
struct Pace {
  std::uint32_t ring_frames = 64;
  int stall_at = 0, stall_ms = 0;
  std::int64_t ppm = 0;
  UW start_offset = 0;
  UW drift_shift = 0;  // kSetupShift: the set-up's own
  int adjust_at = -1, adjust_mode = 0, adjust_n = 0;
  // The input muted before the start (muted), or at mute_at ms.
  bool muted = false;
  int mute_at = -1;
  UW rate = 48000;  // requested of the set-up
  // The AC-3 fields of the set-up (0: none named).
  UW ac3_bit_rate = 0;
  UB ac3_mode = 0, ac3_drc = 0;
};
constexpr UW kSetupShift = 0xffffffffu;

Capture capture(const std::string& mic, UB codec, UB channels, std::uint32_t frame_bytes, int ms, UB quality = 0,
                Pace pace = {}) {
  Capture c;
  fwh::Options o;
  o.bootopt = "app=disable";  // the applications would take the DSP and reset the objects
  o.mic = mic;
  fwh::Run r = fwh::boot(
      [&] {
        // The microphone on input A at 0 dB, the converter's ADC on.
        mic_route();
        ASSERT_EQ(fwh::board().codec().adc_gain_db(0), 0.0);
        ASSERT_EQ(fwh::board().codec().adc_gain_db(1), 0.0);
        fwh::board().soc().rct().set_audio_ppm(pace.ppm);
        ain_set_start_offset(pace.start_offset);
        int obj = iavobj_create(frame_bytes * pace.ring_frames, 64 * 16);
        ASSERT_GT(obj, 0);
        audio_enc_setup_t s{};
        s.codec = codec;
        s.rate = pace.rate;
        s.channels = channels;
        s.quality = quality;
        s.ac3_bit_rate = pace.ac3_bit_rate;
        s.ac3_param = pace.ac3_mode;
        s.ac3_param2 = pace.ac3_drc;
        s.obj = static_cast<UW>(obj);
        ASSERT_EQ(setup_audio_encode(&s), 0);
        int q = cre_mqueue(64);
        ASSERT_GT(q, 0);
        aenc_set_output_queue(q, 10);
        ASSERT_EQ(aenc_wait_stopped(), 0);
        c.setup_drift_max = ain_record()->drift_max;
        c.aac_in_rate = aacenc_cfg.in_rate;
        c.aac_bit_rate = aacenc_cfg.bit_rate;
        c.aac_effort = aacenc_cfg.quant_effort;
        c.mem_errors = audio_get_ctrl()->mem_errors;
        if (pace.drift_shift != kSetupShift) ain_set_drift_shift(pace.drift_shift);
        if (pace.muted) ain_mute(0);
        const sim::Time t0 = sim::now();
        ain_start();
        ASSERT_EQ(aenc_wait_started(), 0);
        for (int t = 0; t < ms; t += 5) {
          if (t < pace.stall_at || t >= pace.stall_at + pace.stall_ms) consume(obj, q, c);
          if (t == pace.adjust_at) ain_adjust_samples(pace.adjust_mode, pace.adjust_n);
          if (t == pace.mute_at) ain_mute(0);
          dly_tsk(5);
        }
        c.dma_index = ain_record()->dma_index;
        c.proc_index = ain_record()->proc_index;
        c.sampled = fwh::board().soc().i2s().rx_frames_sampled();
        c.lost = fwh::board().soc().i2s().rx_frames_lost();
        c.captured = ain_record()->captured;
        c.duration_ms = ain_record()->duration_ms;
        c.block = ain_record()->block;
        c.ain_rate = ain_record()->rate;
        c.aenc_rate = aenc_record()->rate;
        c.decimate = ain_record()->decimate;
        c.elapsed_us = (sim::now() - t0) / sim::kUs;
        ain_stop();
        c.wait_stopped = aenc_wait_stopped();
        for (int t = 0; t < 500 && !c.eos; t += 5) {
          consume(obj, q, c);
          dly_tsk(5);
        }
        consume(obj, q, c);
        c.aenc_state = audio_module_state(AUDIO_T_AENC)->state;
        c.ain_state = audio_module_state(AUDIO_T_AIN)->state;
        c.ain_errors = audio_get_ctrl()->ain_errors;
        c.aenc_errors = audio_get_ctrl()->aenc_errors;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0);
  c.console = r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0);
  return c;
}

// Finds the payload (frames of `width` bytes, samples `order` "big" or
// "little", `channels` kept of each frame) as one unbroken run of the
// microphone file's frames, looped; prints the offset and frame count.
const char* kReader = R"PY(
import sys, wave
wav, raw, order, channels, width = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
w = wave.open(wav)
assert w.getnchannels() == 2 and w.getsampwidth() == 2
n = w.getnframes()
src = w.readframes(n)
mic = [(int.from_bytes(src[4*i:4*i+2], 'little', signed=True), int.from_bytes(src[4*i+2:4*i+4], 'little', signed=True)) for i in range(n)]
data = open(raw, 'rb').read()
assert len(data) % width == 0, 'partial frame'
got = []
for k in range(0, len(data), width):
    f = data[k:k+width]
    l = int.from_bytes(f[0:2], order, signed=True)
    r = int.from_bytes(f[2:4], order, signed=True) if channels == 2 else None
    if channels == 1 and width == 4:
        assert f[2:4] == b'\0\0', 'mono pad'
    got.append((l, r))
assert len(got) > 0
# Optional: of every `period` microphone frames the payload keeps `kept`
# ("0,2/3": frames 0 and 2 of every 3); default every frame.
kept, period = ([0], 1) if len(sys.argv) < 7 else ([int(v) for v in sys.argv[6].split('/')[0].split(',')], int(sys.argv[6].split('/')[1]))
def fits(off):
    for i, (l, r) in enumerate(got):
        m = mic[(off + (i // len(kept)) * period + kept[i % len(kept)]) % n]
        if l != m[0] or (r is not None and r != m[1]):
            return i
    return len(got)
for off in range(n):
    if fits(off) == len(got):
        print('run', off, len(got))
        sys.exit(0)
best = max(range(n), key=fits)
print('broken at', fits(best), 'of', len(got), 'offset', best)
sys.exit(1)
)PY";

// The microphone's file: 1 kHz left, 3 kHz right, 0.5 s at 48 kHz; empty
// when sox fails.
std::string tone_wav(const char* name) {
  tsup::require_tool("sox");
  tsup::require_tool(tsup::python3());
  const std::string wav = tsup::temp_path(name);
  int st = 0;
  std::string said = run("sox -n -r 48000 -c 2 -b 16 " + wav + " synth 0.5 sine 1000 sine 3000 vol 0.5", &st);
  EXPECT_EQ(st, 0) << said;
  return st == 0 ? wav : std::string();
}

struct Case {
  const char* name;
  UB codec, channels;
  std::uint32_t samples, frame_bytes;  // per frame
  const char* order;
  int width;  // payload bytes a frame of samples
  Pace pace;
};

TEST(AudioCapture, MicrophoneFramesReachTheObjectInOrder) {
  const std::string wav = tone_wav("mic_1k3k.wav");
  ASSERT_FALSE(wav.empty());
  int st = 0;
  std::string said;
  const Case cases[] = {
      {"lpcm stereo", AUDIO_CODEC_LPCM, 2, 240, 960, "big", 4},
      {"pcm stereo", AUDIO_CODEC_PCM, 2, 1024, 4096, "little", 4},
      {"pcm mono", AUDIO_CODEC_PCM, 1, 1024, 2048, "little", 2},
      {"lpcm mono", AUDIO_CODEC_LPCM, 1, 240, 960, "big", 4},
      // A reader 120 ms late on a buffer of 4 frames (85 ms): the encoder
      // waits for room instead of writing over frames not yet read.
      {"pcm stereo, late reader", AUDIO_CODEC_PCM, 2, 1024, 4096, "little", 4, {4, 500, 120}},
      {"lpcm stereo, late reader", AUDIO_CODEC_LPCM, 2, 240, 960, "big", 4, {8, 700, 100}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Capture c = capture(wav, k.codec, k.channels, k.samples * 4, 2000, 0, k.pace);
    EXPECT_EQ(c.wait_stopped, 0) << c.descs.size() << " frames " << c.console;
    EXPECT_EQ(c.aenc_state, AUDIO_ST_STOPPED);
    EXPECT_EQ(c.ain_state, AUDIO_ST_STOPPED);
    EXPECT_EQ(c.ain_errors & 0x8000000u, 0u) << "no block dropped";
    ASSERT_TRUE(c.eos);
    ASSERT_GE(c.descs.size(), 2u);
    const std::size_t frames = c.descs.size() - 1;
    // About 2 s of frames, numbered from 0, each of the frame's bytes.
    const double ms = 1000.0 * static_cast<double>(frames * k.samples) / 48000.0;
    EXPECT_GE(ms, 1900.0);
    EXPECT_LE(ms, 2200.0);
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(c.descs[i].num, i);
      ASSERT_EQ(c.descs[i].size_flags, k.frame_bytes << 8) << "frame " << i;
      ASSERT_EQ(c.descs[i].pts, static_cast<std::uint32_t>(i * k.samples * 90000 / 48000));
    }
    EXPECT_EQ(c.descs.back().size_flags, IAV_SIZE_EOS << 8);
    // Every tenth frame told, then the rest at the end.
    ASSERT_FALSE(c.notes.empty());
    const std::uint32_t per = k.channels * 10 * k.samples * 2;
    for (std::size_t i = 0; i + 1 < c.notes.size(); ++i)
      EXPECT_EQ(c.notes[i], (std::vector<std::uint32_t>{0x50000006u, 10, per})) << i;
    const std::uint32_t rest = static_cast<std::uint32_t>(frames % 10);
    EXPECT_EQ(c.notes.size(), frames / 10 + 1);
    EXPECT_EQ(c.notes.back(), (std::vector<std::uint32_t>{0x50000006u, rest, k.channels * rest * k.samples * 2}));
    // The bytes: the microphone's frames, unbroken, channels in place.
    const std::string raw = tsup::temp_path("capture.raw");
    ASSERT_TRUE(tsup::write_file(raw, c.payload));
    std::string out = run(tsup::python3_stdlib() + " -c \"$(cat <<'EOF'\n" + kReader + "\nEOF\n)\" " + wav + " " +
                              raw + " " + k.order + " " + std::to_string(k.channels) + " " + std::to_string(k.width),
                          &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out.substr(0, 4), "run ") << out;
    if (k.codec == AUDIO_CODEC_LPCM && k.channels == 2) {
      // sox reads the stream as 16-bit big-endian stereo: 5 ms a frame.
      const std::string w2 = tsup::temp_path("capture.wav");
      said = run("sox -t raw -r 48000 -e signed -b 16 -c 2 -B " + raw + " " + w2 + " && soxi -s " + w2, &st);
      ASSERT_EQ(st, 0) << said;
      EXPECT_EQ(std::stoul(said), frames * 240) << said;
    }
  }
}

// G.711 recordings: frames of 1536 samples (3072 bytes stereo), each the
// microphone's samples as sox codes them, one unbroken run.
TEST(AudioEncode, G711FramesAreTheMicrophoneAsSoxCodesIt) {
  tsup::require_tool("sox");
  const std::string wav = tsup::temp_path("mic_g711.wav");
  int st = 0;
  std::string said = run("sox -n -r 48000 -c 2 -b 16 " + wav + " synth 0.5 sine 700 sine 2300 vol 0.6", &st);
  ASSERT_EQ(st, 0) << said;
  struct Row {
    const char* name;
    UB codec, channels;
    const char* sox;
  } rows[] = {
      {"mu-law stereo", 0x10, 2, "u-law"},
      {"A-law stereo", 0x11, 2, "a-law"},
      {"A-law mono", 0x11, 1, "a-law"},
      {"law 2 is mu-law", 0x12, 2, "u-law"},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    const std::string coded = tsup::temp_path("mic_g711.raw");
    said = run("sox -D " + wav + " -t raw -e " + k.sox + " -b 8 " + coded + (k.channels == 1 ? " remix 1" : ""), &st);
    ASSERT_EQ(st, 0) << said;
    const std::vector<std::uint8_t> mic = tsup::read_file(coded);
    ASSERT_EQ(mic.size(), 24000u * k.channels);
    Capture c = capture(wav, k.codec, k.channels, 3072, 1000);
    EXPECT_EQ(c.wait_stopped, 0);
    ASSERT_TRUE(c.eos);
    ASSERT_GE(c.descs.size(), 20u);
    const std::size_t frames = c.descs.size() - 1;
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(c.descs[i].num, i);
      ASSERT_EQ(c.descs[i].size_flags, (1536u * k.channels) << 8) << i;
      ASSERT_EQ(c.descs[i].pts, static_cast<std::uint32_t>(i * 1536 * 90000 / 48000)) << i;
    }
    if (k.codec == 0x12) {
      EXPECT_NE(c.console.find("AENC: Wrong G.711 Type setting !!"), std::string::npos);
    }
    ASSERT_EQ(c.payload.size(), frames * 1536 * k.channels);
    // Where the first frame starts in the (looped) microphone, then every byte.
    const std::size_t per = k.channels;
    std::size_t off = 0, best = 0, best_at = 0;
    for (; off < mic.size(); off += per) {
      std::size_t n = 0;
      while (n < c.payload.size() && c.payload[n] == mic[(off + n) % mic.size()]) ++n;
      if (n > best) best = n, best_at = off;
      if (n == c.payload.size()) break;
    }
    EXPECT_EQ(best, c.payload.size()) << "broken after " << best << " bytes at offset " << best_at;
  }
}

// A long capture on an audio crystal off by ppm: every frame the receiver
// sampled becomes output (none lost or doubled, whatever the rate), the
// captured milliseconds are the captured frames' time, and the input's
// corrections move the output by exactly the frames asked: mode 0 leaves
// n out (audio ahead of the video), mode 1 adds n (audio behind).
TEST(AudioCapture, DriftAndCorrectionsCountEveryFrame) {
  struct Row {
    const char* name;
    std::int64_t ppm;
    int ms;
    UW shift;
    int mode, n;  // correction (n 0: none); > 0 frames more output
  };
  const Row rows[] = {
      {"+300 ppm", 300, 20000, 0, 0, 0},
      {"-300 ppm", -300, 20000, 0, 0, 0},
      {"leave out 4096", 0, 3000, 3, 0, 4096},
      {"add 4096", 0, 3000, 3, 1, 4096},
      {"+300 ppm, leave out the excess", 300, 20000, 3, 0, 288},
      // The recording's set-up switches correction on by itself.
      {"set-up's correction, leave out 4096", 0, 3000, kSetupShift, 0, 4096},
      {"set-up's correction, add 4096", 0, 3000, kSetupShift, 1, 4096},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    Pace p;
    p.ppm = k.ppm;
    p.drift_shift = k.shift;
    if (k.n != 0) p.adjust_at = 500, p.adjust_mode = k.mode, p.adjust_n = k.n;
    Capture c = capture("tone:1000", AUDIO_CODEC_PCM, 2, 4096, k.ms, 0, p);
    EXPECT_EQ(c.wait_stopped, 0) << c.console;
    ASSERT_TRUE(c.eos) << c.console;
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.ain_errors & 0x8000000u, 0u) << "no block dropped";
    ASSERT_EQ(c.block, 1024u);
    EXPECT_EQ(c.setup_drift_max, 1024u >> AUDIO_ENC_DRIFT_SHIFT);
    // The crystal: sampled frames against virtual time.
    const double rate = static_cast<double>(c.sampled) * 1e6 / static_cast<double>(c.elapsed_us);
    EXPECT_NEAR((rate / 48000.0 - 1.0) * 1e6, static_cast<double>(k.ppm), 20.0);
    // Output frames (AIN's blocks) = sampled frames + the correction, but
    // for the block under way and the one waiting for the 10 ms poll.
    const std::int64_t correction = k.n == 0 ? 0 : (k.mode == 1 ? k.n : -k.n);
    const std::int64_t in_flight = static_cast<std::int64_t>(c.sampled) + correction -
                                   static_cast<std::int64_t>(c.captured) * 1024;
    EXPECT_GE(in_flight, 0) << c.sampled << " sampled, " << c.captured << " blocks";
    EXPECT_LT(in_flight, 2 * 1024) << c.sampled << " sampled, " << c.captured << " blocks";
    EXPECT_EQ(c.duration_ms, static_cast<UW>(std::uint64_t{c.captured} * 1024 * 1000 / 48000));
    // Every block reached the object, then the end of stream.
    EXPECT_GE(c.descs.size(), c.captured + 1u);
  }
}

// Each codec's capture blocks are its whole frame (AC-3 1536, IMA ADPCM
// 2041, LPCM 240, AAC 1024 frames) and the set-up's drift room fits
// beside them in the audio heap: with the set-up's correction stretching
// transfers by its most a block, every sampled frame and the frames added
// come out in whole blocks, none dropped, and the encoder's frames reach
// the object up to the end of stream.
TEST(AudioCapture, EachCodecsFrameCapturesWithTheSetUpsDriftRoom) {
  struct Row {
    const char* name;
    UB codec;
    UW frame;
    std::uint32_t frame_bytes;
  };
  const Row rows[] = {{"AC-3", AUDIO_CODEC_AC3, 1536, 1536},
                      {"IMA ADPCM", AUDIO_CODEC_ADPCM, 2041, 2048},
                      {"LPCM", AUDIO_CODEC_LPCM, 240, 960},
                      {"AAC", AUDIO_CODEC_AAC, 1024, 1536}};
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    Pace p;
    p.drift_shift = kSetupShift;
    p.adjust_at = 500, p.adjust_mode = 1, p.adjust_n = 4096;
    Capture c = capture("tone:1000", k.codec, 2, k.frame_bytes, 3000, 0, p);
    EXPECT_EQ(c.wait_stopped, 0) << c.console;
    ASSERT_TRUE(c.eos) << c.console;
    EXPECT_EQ(c.mem_errors & 0x300u, 0u) << c.console;
    EXPECT_EQ(c.console.find("no DMA descriptor buffer"), std::string::npos) << c.console;
    ASSERT_EQ(c.block, k.frame);
    EXPECT_EQ(c.setup_drift_max, k.frame >> AUDIO_ENC_DRIFT_SHIFT);
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.ain_errors & 0x8000000u, 0u) << "no block dropped";
    const std::int64_t in_flight = static_cast<std::int64_t>(c.sampled) + 4096 -
                                   static_cast<std::int64_t>(c.captured) * k.frame;
    EXPECT_GE(in_flight, 0) << c.sampled << " sampled, " << c.captured << " blocks";
    EXPECT_LT(in_flight, 2 * static_cast<std::int64_t>(k.frame) + 480) << c.sampled << " sampled, " << c.captured
                                                                         << " blocks";
    EXPECT_GE(c.descs.size(), c.captured + 1u);
  }
}

// A start offset of 1.5 blocks: the recording starts with exactly that
// many silent frames (one skipped buffer and half of the next), then the
// microphone from its first sampled frame on, unbroken.
TEST(AudioCapture, StartOffsetLeadsWithItsSilentFrames) {
  tsup::require_tool(tsup::python3());
  const std::string wav = tsup::temp_path("mic_offset.wav");
  int st = 0;
  std::string said = run("sox -n -r 48000 -c 2 -b 16 " + wav + " synth 0.5 sine 1000 sine 3000 vol 0.5", &st);
  ASSERT_EQ(st, 0) << said;
  struct Row {
    UW offset;
    const char* name;
  } rows[] = {{360, "1.5 blocks"}, {240, "one block"}, {100, "part of the first"}, {240 * 20, "past the ring"}};
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    Pace p;
    p.start_offset = k.offset;
    Capture c = capture(wav, AUDIO_CODEC_LPCM, 2, 960, 1000, 0, p);
    EXPECT_EQ(c.wait_stopped, 0) << c.console;
    ASSERT_TRUE(c.eos) << c.console;
    // The ring has 16 buffers: at most 15 are skipped.
    const std::size_t silent = std::min<std::size_t>(k.offset, 240 * 15);
    ASSERT_GT(c.payload.size(), 4 * silent + 960);
    EXPECT_EQ(std::count(c.payload.begin(), c.payload.begin() + static_cast<std::ptrdiff_t>(4 * silent), 0),
              static_cast<std::ptrdiff_t>(4 * silent));
    const std::string raw = tsup::temp_path("offset.raw");
    ASSERT_TRUE(tsup::write_file(raw, std::vector<std::uint8_t>(c.payload.begin() + static_cast<std::ptrdiff_t>(4 * silent),
                                                                c.payload.end())));
    std::string out = run(tsup::python3_stdlib() + " -c \"$(cat <<'EOF'\n" + kReader + "\nEOF\n)\" " + wav + " " +
                              raw + " big 2 4",
                          &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out.substr(0, 6), "run 0 ") << out;
  }
}

// The AAC rows: {mode, bit rate, tool flag, frame samples}; rates of 12 kHz
// and below take 64000 bit/s for that recording only, mono halves.
TEST(AudioEncode, AacModeRowsByRateAndChannels) {
  struct Row {
    UB type;
    UW rate;
    UB channels;
    bool ok;
    aac_mode_row_t want;
  };
  const Row rows[] = {
      {0x20, 48000, 2, true, {0, 128000, 1, 1024}}, {0x20, 8000, 2, true, {0, 64000, 2, 1024}},
      {0x20, 12000, 2, true, {0, 64000, 2, 1024}},  {0x20, 16000, 2, true, {0, 128000, 1, 1024}},
      {0x20, 48000, 2, true, {0, 128000, 1, 1024}}, {0x20, 48000, 1, true, {0, 64000, 1, 1024}},
      {0x21, 48000, 2, true, {1, 64000, 1, 2048}},  {0x22, 48000, 2, true, {3, 40000, 2, 2048}},
      {0x23, 48000, 2, false, {}},
  };
  for (const Row& r : rows) {
    aac_mode_row_t got{};
    SCOPED_TRACE(testing::Message() << std::hex << int{r.type} << std::dec << " " << r.rate << " " << int{r.channels});
    ASSERT_EQ(aenc_aac_row(r.type, r.rate, r.channels, &got), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(got.mode, r.want.mode);
    EXPECT_EQ(got.bit_rate, r.want.bit_rate);
    EXPECT_EQ(got.tool, r.want.tool);
    EXPECT_EQ(got.samples, r.want.samples);
  }
}

// AAC in ADTS (quality index 1): the frames, concatenated, are a stream
// ffmpeg decodes without a word, 48 kHz stereo; so do the HE-AAC frames of
// row 2 (SBR and parametric stereo).
TEST(AudioEncode, AacAndHeAacFramesDecode) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("ffprobe");
  Capture c = capture("tone:1000", AUDIO_CODEC_AAC, 2, 1536, 1000, 1);
  ASSERT_TRUE(c.eos) << c.console;
  ASSERT_GT(c.descs.size(), 40u);
  for (std::size_t i = 0; i + 1 < c.descs.size(); ++i) {
    ASSERT_EQ(c.descs[i].num, i);
    std::uint32_t size = c.descs[i].size_flags >> 8;
    ASSERT_GT(size, 7u);
    ASSERT_LE(size, 1536u);
  }
  const std::string aac = tsup::temp_path("capture.aac");
  ASSERT_TRUE(tsup::write_file(aac, c.payload));
  int st = 0;
  std::string probe = run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + aac, &st);
  EXPECT_EQ(st, 0) << probe;
  EXPECT_EQ(probe, "aac,48000,2\n");
  std::string err = run("ffmpeg -v error -xerror -i " + aac + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");

  // HE-AAC with parametric stereo (0x22): frames ffprobe reads as HE-AACv2
  // at the microphone's rate, decoded in silence.
  Capture ps = capture("tone:1000", 0x22, 2, 1536, 1000, 1);
  EXPECT_EQ(ps.wait_stopped, 0);
  ASSERT_TRUE(ps.eos) << ps.console;
  ASSERT_GT(ps.descs.size(), 15u) << ps.console;
  EXPECT_EQ(ps.console.find("AENC: AAC encoder refused the set-up"), std::string::npos) << ps.console;
  const std::string he = tsup::temp_path("capture_ps.aac");
  ASSERT_TRUE(tsup::write_file(he, ps.payload));
  probe = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 " + he, &st);
  EXPECT_EQ(st, 0) << probe;
  EXPECT_EQ(probe, "aac,HE-AACv2,48000,2\n");
  err = run("ffmpeg -v error -xerror -i " + he + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");
}

double goertzel(const std::vector<double>& x, double hz, double rate);

// AC-3 (0x50) from the microphone (1 kHz left, 3 kHz right): one A/52
// syncframe a 1536-frame block, high byte first as files carry it, stamped
// at the rate the blocks carry. The frames, concatenated, are a stream
// ffprobe reads as the set-up asked and ffmpeg decodes with every check on
// and not a word; each channel holds its own tone at the microphone's level,
// and only the set-up that asked for dynamic range sounds quieter by
// default. A set-up the coder cannot serve commits nothing but the end of
// stream.
TEST(AudioEncode, Ac3FramesFromTheMicrophoneDecode) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("ffprobe");
  tsup::require_tool("sox");
  struct Row {
    const char* name;
    UB channels;
    UW rate, ac3_bit_rate;  // requested
    UB mode, drc;
    UW mic_rate, carried;  // the microphone file's rate, the stream's
    const char* probe;
    std::uint32_t frame_bytes, odd_bytes;  // 44.1 kHz: two sizes
  };
  const Row rows[] = {
      {"stereo, no AC-3 fields: 2/0 192k", 2, 48000, 0, 0, 0, 48000, 48000, "ac3,48000,2,192000\n", 768, 768},
      {"mono 1/0 96k, dynamic range", 1, 48000, 96000, 1, 1, 48000, 48000, "ac3,48000,1,96000\n", 384, 384},
      {"44.1 kHz 2/0 128k", 2, 44100, 128000, 2, 0, 44100, 44100, "ac3,44100,2,128000\n", 556, 558},
      // Two frames of three of the chip's 48 kHz: the stream carries 32 kHz.
      {"30 kHz asked, 32 kHz carried", 2, 30000, 192000, 2, 0, 48000, 32000, "ac3,32000,2,192000\n", 1152, 1152},
  };
  int st = 0;
  for (const Row& w : rows) {
    SCOPED_TRACE(w.name);
    const std::string wav = tsup::temp_path("mic_ac3.wav");
    std::string said = run("sox -n -r " + std::to_string(w.mic_rate) + " -c 2 -b 16 " + wav +
                               " synth 0.5 sine 1000 sine 3000 vol 0.5",
                           &st);
    ASSERT_EQ(st, 0) << said;
    Pace p;
    p.rate = w.rate;
    p.ac3_bit_rate = w.ac3_bit_rate;
    p.ac3_mode = w.mode;
    p.ac3_drc = w.drc;
    Capture c = capture(wav, AUDIO_CODEC_AC3, w.channels, 1536, 700, 0, p);
    EXPECT_EQ(c.wait_stopped, 0) << c.console;
    ASSERT_TRUE(c.eos) << c.console;
    const std::size_t frames = c.descs.size() - 1;
    ASSERT_GE(frames, 12u) << c.console;
    std::size_t bytes = 0;
    std::set<std::uint32_t> sizes;
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(c.descs[i].num, i);
      const std::uint32_t size = c.descs[i].size_flags >> 8;
      ASSERT_TRUE(size == w.frame_bytes || size == w.odd_bytes) << "frame " << i << ": " << size;
      ASSERT_EQ(c.descs[i].size_flags & 0xff, 0u);
      ASSERT_EQ(c.descs[i].pts, static_cast<std::uint32_t>(i * 1536 * 90000 / w.carried)) << "frame " << i;
      sizes.insert(size);
      bytes += size;
    }
    if (w.odd_bytes != w.frame_bytes) {
      EXPECT_EQ(sizes.size(), 2u) << "both sizes keep 44.1 kHz at its rate";
    }
    ASSERT_EQ(c.payload.size(), bytes);
    ASSERT_EQ(c.payload[0], 0x0B);
    ASSERT_EQ(c.payload[1], 0x77);
    const std::string ac3 = tsup::temp_path("capture.ac3"), pcm = tsup::temp_path("capture_ac3.raw");
    ASSERT_TRUE(tsup::write_file(ac3, c.payload));
    std::string probe =
        run("ffprobe -v error -f ac3 -show_entries stream=codec_name,sample_rate,channels,bit_rate -of csv=p=0 " + ac3,
            &st);
    EXPECT_EQ(st, 0) << probe;
    EXPECT_EQ(probe, w.probe);
    // Decoded as the stream asks (dynamic range applied), then without it.
    double level[2][2] = {};  // [decode][channel]
    for (int plain = 0; plain < 2; ++plain) {
      std::string err = run(std::string("ffmpeg -v error -err_detect crccheck+bitstream+explode -xerror") +
                                (plain ? " -drc_scale 0" : "") + " -f ac3 -i " + ac3 + " -y -f s16le " + pcm + " 2>&1",
                            &st);
      EXPECT_EQ(st, 0) << err;
      EXPECT_EQ(err, "");
      const std::vector<std::uint8_t> out = tsup::read_file(pcm);
      const std::size_t width = 2u * w.channels;
      ASSERT_EQ(out.size(), frames * 1536 * width);
      // Past the first frame (the coder's start): the left 1 kHz (the only
      // channel of 1/0), the right 3 kHz.
      std::vector<double> ch[2];
      for (std::size_t k = 1536 * width; k + width <= out.size(); k += width)
        for (std::size_t i = 0; i < w.channels; ++i)
          ch[i].push_back(static_cast<std::int16_t>(out[k + 2 * i] | out[k + 2 * i + 1] << 8) / 32768.0);
      const double r = w.carried;
      for (std::size_t i = 0; i < w.channels; ++i) {
        const double hz = i == 0 ? 1000 : 3000, other = i == 0 ? 3000 : 1000;
        const double n = static_cast<double>(ch[i].size()), mine = goertzel(ch[i], hz, r) / n;
        EXPECT_GT(mine, 1e4 * goertzel(ch[i], other, r) / n) << "channel " << i;
        level[plain][i] = 10 * std::log10(mine / (0.5 * 0.5 / 4));  // a sine of amplitude A: A^2 / 4 per sample
      }
    }
    for (std::size_t i = 0; i < w.channels; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(level[1][i], 0.0, 0.5) << "the microphone's level";
      if (w.drc) {
        EXPECT_LT(level[0][i], level[1][i] - 3.0) << "the dynamic range words cut the loud tone";
      } else {
        EXPECT_NEAR(level[0][i], level[1][i], 0.05) << "no dynamic range words";
      }
    }
  }

  // Refused set-ups, one after another on one board: a bit rate A/52
  // lacks, 1/0 at 448k (not in the mode table), frames longer than the
  // 1536-byte slot (448k at 48 kHz). A run leaves only its end of stream.
  const struct {
    UW bit_rate;
    UB mode;
    const char* said;
  } refused[] = {
      {100000, 2, "AENC: AC-3 bit rate 100000 is not an A/52 rate: no frames"},
      {448000, 1, "AENC: AC-3 mode 1 at 448000 bit/s and 48000 Hz is not coded: no frames"},
      {448000, 2, "AENC: AC-3 frames of 1792 bytes exceed the 1536-byte frame slot: no frames"},
  };
  std::vector<int> left;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = "tone:1000";
  fwh::Run r = fwh::boot(
      [&] {
        mic_route();
        for (const auto& w : refused) {
          const int obj = iavobj_create(1536 * 16, 16 * 16);
          ASSERT_GT(obj, 0);
          audio_enc_setup_t s{};
          s.codec = AUDIO_CODEC_AC3;
          s.channels = 2;
          s.ac3_bit_rate = w.bit_rate;
          s.ac3_param = w.mode;
          s.obj = static_cast<UW>(obj);
          ASSERT_EQ(setup_audio_encode(&s), 0);
          ASSERT_EQ(aenc_wait_stopped(), 0);
          ain_start();
          ASSERT_EQ(aenc_wait_started(), 0);
          dly_tsk(150);
          ain_stop();
          ASSERT_EQ(aenc_wait_stopped(), 0);
          left.push_back(iavobj_check_avail_desc(obj));
          ASSERT_EQ(iavobj_delete(obj), 0);
        }
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(left, std::vector<int>(std::size(refused), 1)) << "only the end of stream";
  for (const auto& w : refused) EXPECT_NE(r.console.find(w.said), std::string::npos) << w.said;
}

// IMA ADPCM (0x60): one 2041-sample block a frame, 2048 bytes stereo and
// 1024 mono. Wrapped as a WAVE file (0x11, align = the block) ffmpeg
// decodes it to the microphone's samples within the coder's step error;
// each block's header sample is the microphone's sample exactly, block
// after block, so no frame is lost or doubled.
const char* kImaReader = R"PY(
import sys, wave, math
wav, raw, channels, blocks = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
w = wave.open(wav)
n = w.getnframes()
src = w.readframes(n)
mic = [(int.from_bytes(src[4*i:4*i+2], 'little', signed=True), int.from_bytes(src[4*i+2:4*i+4], 'little', signed=True)) for i in range(n)]
data = open(raw, 'rb').read()
got = [int.from_bytes(data[2*i:2*i+2], 'little', signed=True) for i in range(len(data) // 2)]
frames = len(got) // channels
assert frames == blocks * 2041, (frames, blocks)
def at(i, c): return got[channels * i + c]
# The offset at which every block's header sample is the microphone's.
def headers_fit(o):
    return all(at(b * 2041, c) == mic[(o + b * 2041) % n][c] for b in range(blocks) for c in range(channels))
offs = [o for o in range(n) if headers_fit(o)]
if not offs:
    print('no offset fits every block header'); sys.exit(1)
off = offs[0]
# 4-bit codes follow a 3 kHz tone at 48 kHz only to some 28 dB; no sample
# strays past an eighth of the tone's peak once the step has grown from
# the stream's start index 0 (the first block).
for c in range(channels):
    sig = sum(mic[(off + i) % n][c] ** 2 for i in range(frames))
    noise = sum((at(i, c) - mic[(off + i) % n][c]) ** 2 for i in range(frames))
    snr = 10 * math.log10(sig / max(noise, 1))
    peak = max(abs(mic[i][c]) for i in range(n))
    mx = max(abs(at(i, c) - mic[(off + i) % n][c]) for i in range(2041, frames))
    print('channel', c, 'snr %.1f' % snr, 'max', mx, 'peak', peak)
    if snr < 25 or mx > peak // 8: sys.exit(1)
print('ok', off, frames)
)PY";

std::vector<std::uint8_t> ima_wav(const std::vector<std::uint8_t>& blocks, UB channels, std::uint32_t rate) {
  const std::uint32_t align = channels == 2 ? 2048 : 1024, per_block = 2041;
  std::vector<std::uint8_t> w;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint32_t v) {
    w.push_back(static_cast<std::uint8_t>(v));
    w.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<std::uint8_t>(t[i]));
  };
  const std::uint32_t n = static_cast<std::uint32_t>(blocks.size() / align);
  tag("RIFF");
  u32(4 + 8 + 20 + 8 + 4 + 8 + static_cast<std::uint32_t>(blocks.size()));
  tag("WAVE");
  tag("fmt ");
  u32(20);
  u16(0x11);
  u16(channels);
  u32(rate);
  u32(rate * align / per_block);
  u16(align);
  u16(4);
  u16(2);
  u16(per_block);
  tag("fact");
  u32(4);
  u32(n * per_block);
  tag("data");
  u32(static_cast<std::uint32_t>(blocks.size()));
  w.insert(w.end(), blocks.begin(), blocks.end());
  return w;
}

TEST(AudioEncode, AdpcmFramesDecodeToTheMicrophone) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  tsup::require_tool(tsup::python3());
  const std::string wav = tsup::temp_path("mic_ima.wav");
  int st = 0;
  std::string said = run("sox -n -r 48000 -c 2 -b 16 " + wav + " synth 0.5 sine 1000 sine 3000 vol 0.5", &st);
  ASSERT_EQ(st, 0) << said;
  for (UB channels : {UB{2}, UB{1}}) {
    SCOPED_TRACE(int{channels});
    const std::uint32_t block = channels == 2 ? 2048 : 1024;
    Capture c = capture(wav, AUDIO_CODEC_ADPCM, channels, 2048, 1500);
    EXPECT_EQ(c.wait_stopped, 0) << c.console;
    ASSERT_TRUE(c.eos) << c.console;
    ASSERT_GE(c.descs.size(), 30u) << c.console;
    const std::size_t frames = c.descs.size() - 1;
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(c.descs[i].num, i);
      ASSERT_EQ(c.descs[i].size_flags, block << 8) << "frame " << i;
      ASSERT_EQ(c.descs[i].pts, static_cast<std::uint32_t>(i * 2041 * 90000 / 48000));
    }
    ASSERT_EQ(c.payload.size(), frames * block);
    // The step indexes go on from block to block: the second header's
    // index is not the first's 0.
    EXPECT_EQ(c.payload[2], 0);
    EXPECT_NE(c.payload[block + 2], 0);
    const std::string ima = tsup::temp_path("capture_ima.wav"), pcm = tsup::temp_path("capture_ima.raw");
    ASSERT_TRUE(tsup::write_file(ima, ima_wav(c.payload, channels, 48000)));
    said = run("ffmpeg -v error -y -i " + ima + " -f s16le -c:a pcm_s16le " + pcm + " 2>&1", &st);
    ASSERT_EQ(st, 0) << said;
    std::string out = reader::run("ima_reader.py", kImaReader,
                                  wav + " " + pcm + " " + std::to_string(channels) + " " + std::to_string(frames), &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("ok "), std::string::npos) << out;
  }
}

// Nobody reads the object: the encoder waits for room, then the recorder
// gives up and deletes the object. The encoder drops what it still holds,
// takes the stop and closes; nothing is written into the freed buffers.
TEST(AudioEncode, DeletedObjectEndsTheWaitForRoom) {
  int count_waits = 0, count_api = 0;
  UB stopped_state = 0xff;
  int wait_stopped = -99, wait_closed = -99;
  fwh::Options o;
  o.bootopt = "app=disable";  // the applications would take the DSP and reset the objects
  o.mic = "tone:1000";
  fwh::Run r = fwh::boot(
      [&] {
        mic_route();
        int obj = iavobj_create(4096 * 4, 4 * 16);
        ASSERT_GT(obj, 0);
        audio_enc_setup_t s{};
        s.codec = AUDIO_CODEC_PCM;
        s.channels = 2;
        s.obj = static_cast<UW>(obj);
        ASSERT_EQ(setup_audio_encode(&s), 0);
        ain_start();
        ASSERT_EQ(aenc_wait_started(), 0);
        dly_tsk(300);  // 4 frames fit: the encoder has been waiting a while
        ASSERT_EQ(iavobj_check_avail_desc(obj), 4);
        ain_stop();
        dly_tsk(100);
        ASSERT_EQ(iavobj_delete(obj), 0);
        wait_stopped = aenc_wait_stopped();
        stopped_state = audio_module_state(AUDIO_T_AENC)->state;
        aenc_close();
        wait_closed = aenc_wait_closed();
        dly_tsk(200);  // a looping encoder would go on printing here
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  for (std::size_t at = 0; (at = r.console.find("Get Descriptor From IAV Error", at)) != std::string::npos; ++at)
    ++count_waits;
  for (std::size_t at = 0; (at = r.console.find("ERR: iavobj get desc buffer wp API", at)) != std::string::npos;
       ++at)
    ++count_api;
  EXPECT_GT(count_waits, 0) << "the encoder waited for room";
  EXPECT_LT(count_waits, 50) << "it stopped waiting once the object was gone";
  EXPECT_EQ(count_api, 0);
  EXPECT_EQ(wait_stopped, 0);
  EXPECT_EQ(stopped_state, AUDIO_ST_STOPPED);
  EXPECT_EQ(wait_closed, 0);
}

// Set-up defaults and refusals: rate 0 is 48000, 0 channels are 2; G.711
// law 2 becomes 0 with its message; a buffer report before the start and a
// start command to AENC are refused with the state kept.
// An LPCM encode set up with the record's defaults on a fresh object; the
// modules stopped.
audio_enc_setup_t lpcm_set_up() {
  int obj = iavobj_create(960 * 64, 64 * 16);
  EXPECT_GT(obj, 0);
  audio_enc_setup_t s{};
  s.codec = AUDIO_CODEC_LPCM;
  s.obj = static_cast<UW>(obj);
  EXPECT_EQ(setup_audio_encode(&s), 0);
  EXPECT_EQ(aenc_wait_stopped(), 0);
  return s;
}

TEST(AudioEncode, SetUpDefaultsAndRefusedMessages) {
  std::string console;
  fwh::Run r = fwh::boot([&] {
    audio_enc_setup_t s = lpcm_set_up();
    EXPECT_EQ(aenc_record()->rate, 48000u);
    EXPECT_EQ(aenc_record()->channels, 2);
    EXPECT_EQ(aenc_record()->samples, 240u);
    EXPECT_EQ(ain_record()->block, 240u);
    const UW ain_before = audio_get_ctrl()->ain_errors, aenc_before = audio_get_ctrl()->aenc_errors;
    EXPECT_EQ(ain_before & 0x10000u, 0u);
    audio_send_cmd(AUDIO_T_AIN, 0x5300, 0, 0);
    audio_send_cmd(AUDIO_T_AIN, 0x2300, 0, 0);
    aenc_start();  // 0x202: no transition anywhere
    dly_tsk(50);
    EXPECT_EQ(audio_get_ctrl()->ain_errors & 0x10000u, 0x10000u);
    EXPECT_EQ(audio_get_ctrl()->aenc_errors & 0x10000u, 0x10000u);
    EXPECT_EQ(audio_module_state(AUDIO_T_AIN)->state, AUDIO_ST_STOPPED);
    EXPECT_EQ(audio_module_state(AUDIO_T_AENC)->state, AUDIO_ST_STOPPED);
    EXPECT_EQ(ain_record()->at_aenc, 0) << "no handler ran";
    (void)aenc_before;
    s.codec = 0x12;
    ASSERT_EQ(setup_audio_encode(&s), 0);
    dly_tsk(50);
    EXPECT_EQ(aenc_record()->codec, AUDIO_CODEC_G711);
    aenc_close();
    EXPECT_EQ(aenc_wait_closed(), 0);
    EXPECT_EQ(audio_get_ctrl()->enc_flow_allocated, 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("AENC: Wrong G.711 Type setting !!"), std::string::npos);
}

// A close whose modules do not reach closed (AENC's task held) keeps the
// encode flow memory: AIN's ring may still be filling it. Once AENC runs
// again both close and a later close hands the memory back.
TEST(AudioEncode, CloseKeepsTheFlowMemoryUntilBothModulesAreClosed) {
  UB kept = 0xff, freed = 0xff;
  fwh::Run r = fwh::boot([&] {
    lpcm_set_up();
    const ID aenc_task = audio_module_ids(AUDIO_T_AENC)->task;
    sus_tsk(aenc_task);
    aenc_close();
    kept = audio_get_ctrl()->enc_flow_allocated;
    rsm_tsk(aenc_task);
    EXPECT_EQ(aenc_wait_closed(), 0);
    aenc_close();
    freed = audio_get_ctrl()->enc_flow_allocated;
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(freed, 0);
}

// Capture only: AIN runs without AENC (which stays closed and is told
// nothing) and still measures the channel levels of the microphone.
TEST(AudioCapture, CaptureOnlyMeasuresLevelsWithoutTheEncoder) {
  int levels[2] = {99, 99}, silent[2] = {99, 99};
  UB running = 0xff, stopped = 0xff, closed = 0xff, aenc = 0xff;
  UW aenc_errors = 0xffffffffu;
  fwh::Options o;
  o.bootopt = "app=disable";  // the applications would take the DSP and reset the objects
  o.mic = "tone:1000";
  fwh::Run r = fwh::boot(
      [&] {
        mic_route();
        ain_noise_measure_on();
        ain_capture_cfg_t cfg{AUDIO_CODEC_LPCM, 48000, 0, 0};
        ain_open_capture(&cfg);
        ain_start_capture();
        dly_tsk(200);
        ain_get_state(&running);
        ain_get_levels_db(levels, 2);
        aud_adda_set_input_gain(0x10);  // input A silent
        dly_tsk(100);
        ain_get_levels_db(silent, 2);
        ain_stop();
        ASSERT_EQ(ain_wait_stopped(), 0);
        ain_get_state(&stopped);
        aenc = audio_module_state(AUDIO_T_AENC)->state;
        aenc_errors = audio_get_ctrl()->aenc_errors;
        ain_close();
        ain_get_state(&closed);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(running, 2);
  EXPECT_EQ(stopped, AUDIO_ST_STOPPED);
  EXPECT_EQ(closed, AUDIO_ST_CLOSED);
  EXPECT_EQ(aenc, AUDIO_ST_CLOSED);
  EXPECT_EQ(aenc_errors, 0u) << "nothing reached AENC";
  for (int c = 0; c < 2; ++c) {
    EXPECT_LE(levels[c], 0) << c;
    EXPECT_GE(levels[c], -20) << c;
    EXPECT_EQ(silent[c], -59) << c;
  }
}

// The input opens again after a close (the level meter closes it for a
// recording and opens it after): each open reaches stopped at once and the
// capture after it runs and measures like the first.
TEST(AudioCapture, CaptureOnlyOpensAgainAfterClose) {
  struct Pass {
    int opened = -1, stopped = -1;
    UB running = 0xff, closed = 0xff;
    UW captured = 0, block = 0;
    int levels[2] = {99, 99};
  };
  Pass pass[3];
  UB allocated = 0xff;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = "tone:1000";
  fwh::Run r = fwh::boot(
      [&] {
        mic_route();
        for (Pass& p : pass) {
          ain_capture_cfg_t cfg{AUDIO_CODEC_LPCM, 48000, 0, 0};
          ain_open_capture(&cfg);
          p.opened = ain_wait_stopped();
          ain_start_capture();
          ain_noise_measure_on();
          dly_tsk(200);
          ain_get_state(&p.running);
          ain_get_levels_db(p.levels, 2);
          p.captured = ain_record()->captured;
          p.block = ain_record()->block;
          ain_noise_measure_off();
          ain_stop();
          p.stopped = ain_wait_stopped();
          ain_close();
          ain_get_state(&p.closed);
        }
        allocated = audio_get_ctrl()->enc_flow_allocated;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Pass& p = pass[k];
    EXPECT_EQ(p.opened, 0);
    EXPECT_EQ(p.running, 2);
    // No more blocks than the 200 ms could fill: a restarted ring's
    // completions are counted from its own start, never the last ring's.
    ASSERT_GT(p.block, 0u);
    EXPECT_GE(p.captured, 5u);
    EXPECT_LE(p.captured, 48000u / 5 / p.block + 2);
    EXPECT_EQ(p.stopped, 0);
    EXPECT_EQ(p.closed, AUDIO_ST_CLOSED);
    for (int c = 0; c < 2; ++c) {
      EXPECT_LE(p.levels[c], 0) << c;
      EXPECT_GE(p.levels[c], -20) << c;
    }
  }
  EXPECT_EQ(allocated, 0);
}

// Commands sent back to back behind a close (the sender above the audio
// tasks) all run: the close's clean-up drops the stale notices of the
// ended run, never the open and start queued after it.
TEST(AudioCapture, CommandsQueuedBehindACloseAllRun) {
  int opened = -1, stopped = -1;
  UB after = 0xff, closed = 0xff;
  UW captured = 0, errors = 0;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = "tone:1000";
  o.body_pri = 32;  // nothing runs between the sends
  fwh::Run r = fwh::boot(
      [&] {
        mic_route();
        ain_capture_cfg_t cfg{AUDIO_CODEC_LPCM, 48000, 0, 0};
        ain_open_capture(&cfg);
        opened = ain_wait_stopped();
        ain_start_capture();
        dly_tsk(50);
        ain_stop();
        stopped = ain_wait_stopped();
        audio_get_ctrl()->ain_errors = 0;
        audio_send_cmd(AUDIO_T_AIN, 0x304, 0, 0);  // close
        audio_send_cmd(AUDIO_T_AIN, 0x300, 0, 0);  // open again
        audio_send_cmd(AUDIO_T_AIN, 0x302, 0, 0);  // start
        dly_tsk(200);
        ain_get_state(&after);
        captured = ain_record()->captured;
        errors = audio_get_ctrl()->ain_errors;
        ain_stop();
        ain_wait_stopped();
        ain_close();
        ain_get_state(&closed);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(after, 2) << "open and start after the close were lost";
  EXPECT_GE(captured, 5u);
  EXPECT_EQ(errors & AUDIO_ERR_STATE, 0u);
  EXPECT_EQ(closed, AUDIO_ST_CLOSED);
}

bool all_zero(const std::vector<std::uint8_t>& v, std::size_t from) {
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())), v.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// A muted input records silence: from the start when muted before it, and
// from the end of the fade-out when muted while running; blocks dropped
// while muted (a stalled reader) still move the processing index with the
// DMA, so the capture stays on the buffer that has just filled.
TEST(AudioCapture, MutedInputRecordsSilence) {
  struct Row {
    const char* name;
    Pace pace;
  };
  Pace before, during, stalled;
  before.muted = true;
  during.mute_at = 1000;
  stalled.muted = true;
  stalled.ring_frames = 4, stalled.stall_at = 200, stalled.stall_ms = 1200;
  const Row rows[] = {{"muted before the start", before}, {"muted at 1 s", during}, {"muted, reader stalled", stalled}};
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    Capture c = capture("tone:1000", AUDIO_CODEC_PCM, 2, 4096, 2000, 0, k.pace);
    EXPECT_EQ(c.wait_stopped, 0) << c.console;
    EXPECT_EQ(c.aenc_state, AUDIO_ST_STOPPED);
    EXPECT_EQ(c.ain_state, AUDIO_ST_STOPPED);
    ASSERT_TRUE(c.eos) << c.console;
    ASSERT_GT(c.payload.size(), 4096u * 20);
    EXPECT_EQ(c.dma_index, c.proc_index) << "processing follows the DMA";
    if (k.pace.mute_at < 0) {
      EXPECT_TRUE(all_zero(c.payload, 0)) << "the microphone leaked into a muted recording";
    } else {
      // 192 bytes a millisecond: sound before the mute, silence from
      // 300 ms after it (two fade steps and the queue) to the end.
      EXPECT_FALSE(all_zero(std::vector<std::uint8_t>(c.payload.begin(), c.payload.begin() + 192 * 800), 0));
      EXPECT_TRUE(all_zero(c.payload, 192 * 1300)) << "the microphone leaked after the fade-out";
    }
    if (k.pace.stall_ms > 0) {
      EXPECT_NE(c.ain_errors & 0x8000000u, 0u) << "blocks were dropped";
      EXPECT_NE(c.console.find("AIN PCM Full (ain_mute2mute)"), std::string::npos);
    }
  }
}

// A capture whose ring could not be built (no descriptor buffer) starts
// and stops like any other: both modules reach the stopped state.
TEST(AudioCapture, CaptureWithoutDescriptorBufferStillStops) {
  for (bool muted : {false, true}) {
    SCOPED_TRACE(muted ? "muted" : "running");
    UB ain_running = 0xff;
    int started = -1, stopped = -1;
    UB aenc_state = 0xff, ain_state = 0xff;
    fwh::Options o;
    o.bootopt = "app=disable";
    fwh::Run r = fwh::boot(
        [&] {
          audio_ctrl_t& ctrl = *audio_get_ctrl();
          void* kept = ctrl.dma_desc_in_a;
          ctrl.dma_desc_in_a = nullptr;
          int obj = iavobj_create(4096 * 16, 64 * 16);
          ASSERT_GT(obj, 0);
          audio_enc_setup_t s{};
          s.codec = AUDIO_CODEC_PCM;
          s.rate = 48000;
          s.channels = 2;
          s.obj = static_cast<UW>(obj);
          ASSERT_EQ(setup_audio_encode(&s), 0);
          ASSERT_EQ(aenc_wait_stopped(), 0);
          if (muted) ain_mute(0);
          ain_start();
          started = aenc_wait_started();
          ain_running = audio_module_state(AUDIO_T_AIN)->state;
          dly_tsk(100);
          ain_stop();
          stopped = aenc_wait_stopped();
          aenc_state = audio_module_state(AUDIO_T_AENC)->state;
          ain_state = audio_module_state(AUDIO_T_AIN)->state;
          ctrl.dma_desc_in_a = kept;
        },
        o);
    EXPECT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(started, 0);
    EXPECT_EQ(ain_running, muted ? 7 : 2);
    EXPECT_EQ(stopped, 0) << r.console.substr(r.console.size() > 2000 ? r.console.size() - 2000 : 0);
    EXPECT_EQ(aenc_state, AUDIO_ST_STOPPED);
    EXPECT_EQ(ain_state, AUDIO_ST_STOPPED);
  }
}

// A change of the codec's rate forgets the input's start stamp (it was
// taken on the old rate's clock); setting the same rate keeps it.
TEST(AudioCapture, RateChangeForgetsTheStartStamp) {
  std::vector<UW> seen;
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        for (UW rate : {48000u, 44100u, 44100u, 48000u}) {
          ain_record()->start_stamp = 0x1234;
          audio_set_sample_rate(rate);
          seen.push_back(ain_get_start_stamp());
        }
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(seen, (std::vector<UW>{0x1234, 0xffffffffu, 0x1234, 0xffffffffu}));
}

// Frames still to add are signed and bounded: a request of 2^31 frames or
// a sum past it stays the largest one of its own direction.
TEST(AudioCapture, DriftRequestsSaturateInTheirDirection) {
  std::vector<std::int32_t> seen;
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        ain_record()->block = 1024;
        ain_set_drift_shift(4);
        auto left = [&] { seen.push_back(static_cast<std::int32_t>(ain_record()->drift_add)); };
        ain_drift_add(0x80000000u);
        left();
        ain_drift_add(5);
        left();
        ain_drift_sub(0xffffffffu);
        left();
        ain_drift_sub(0x7fffffffu);
        left();
        ain_drift_add(0x7fffffffu);
        ain_drift_add(10);
        left();
        ain_set_drift_shift(0);
        ain_drift_add(10);
        left();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0x7fffffff, 0x7fffffff, -0x7fffffff, -0x7fffffff, 10, 0}));
}

}  // namespace

namespace {

// Power of one frequency in a run of samples (Goertzel), per sample.
double goertzel(const std::vector<double>& x, double hz, double rate) {
  const double w = 2.0 * 3.14159265358979323846 * hz / rate, k = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(x.size());
}

}  // namespace

// A rate the codec chip does not run: the chip takes 48 kHz and the input
// keeps the rate it runs. The frames carry 48 kHz, or the decimated rate
// nearest a lower request: their stamps, captured time, the tones at their
// own pitch and the microphone's frames that are kept.
TEST(AudioCapture, RequestedRateTheCodecDoesNotRunCapturesAtTheUsedRate) {
  const std::string wav = tone_wav("mic_rate_1k3k.wav");
  ASSERT_FALSE(wav.empty());
  int st = 0;
  struct Row {
    UW requested, carried;  // Hz
    const char* kept;       // the microphone's frames the payload keeps
  };
  const Row rows[] = {
      {96000, 48000, "0/1"},
      {30000, 32000, "0,2/3"},  // two of three
      {15000, 16000, "0/3"},    // one of three
      {40000, 48000, "0/1"},    // as near 32000 as 48000: the higher
  };
  for (const Row& w : rows) {
    const UW requested = w.requested;
    const double carried = w.carried;
    SCOPED_TRACE(requested);
    Pace p;
    p.rate = requested;
    Capture c = capture(wav, AUDIO_CODEC_LPCM, 2, 960, 1000, 0, p);
    EXPECT_EQ(c.wait_stopped, 0);
    EXPECT_EQ(c.ain_rate, 48000u);
    EXPECT_EQ(c.decimate, 1);
    EXPECT_EQ(c.aenc_rate, requested) << "the encoder keeps the request";
    ASSERT_TRUE(c.eos);
    ASSERT_GE(c.descs.size(), 2u);
    const std::size_t frames = c.descs.size() - 1;
    const double ms = 1000.0 * static_cast<double>(frames * 240) / carried;
    EXPECT_GE(ms, 900.0);
    EXPECT_LE(ms, 1200.0);
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(c.descs[i].size_flags, 960u << 8) << "frame " << i;
      ASSERT_EQ(c.descs[i].pts, static_cast<std::uint32_t>(i * 240 * 90000 / w.carried)) << "frame " << i;
    }
    EXPECT_EQ(c.duration_ms, static_cast<UW>(std::uint64_t{c.captured} * 240 * 1000 / w.carried));
    // Big-endian stereo words: the left tone at 1 kHz, the right at 3 kHz
    // when read at the carried rate.
    std::vector<double> left, right;
    for (std::size_t k = 0; k + 4 <= c.payload.size(); k += 4) {
      left.push_back(static_cast<std::int16_t>(c.payload[k] << 8 | c.payload[k + 1]));
      right.push_back(static_cast<std::int16_t>(c.payload[k + 2] << 8 | c.payload[k + 3]));
    }
    ASSERT_GT(left.size(), 4800u);
    EXPECT_GT(goertzel(left, 1000, carried), 100.0 * goertzel(left, 2000, carried));
    EXPECT_GT(goertzel(left, 1000, carried), 100.0 * goertzel(left, 3000, carried));
    EXPECT_GT(goertzel(right, 3000, carried), 100.0 * goertzel(right, 1000, carried));
    // And the bytes: the microphone's frames, unbroken.
    const std::string raw = tsup::temp_path("capture_rate.raw");
    ASSERT_TRUE(tsup::write_file(raw, c.payload));
    std::string out = run(tsup::python3_stdlib() + " -c \"$(cat <<'EOF'\n" + kReader + "\nEOF\n)\" " + wav + " " +
                              raw + " big 2 4 " + w.kept,
                          &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out.substr(0, 4), "run ") << out;
  }
}

// Input and output share the codec chip's sample clock. A recording set up
// at 48 kHz while a 44.1 kHz clip plays leaves the clock at 44.1 kHz: the
// input runs (and stamps its frames) at that rate, and neither its set-up
// nor its stop (which puts the rate back to 48 kHz) moves the speaker off
// the clip's rate, so the whole clip lands in the 44.1 kHz file.
TEST(AudioCapture, InputSetUpKeepsThePlayingOutputsRate) {
  tsup::require_tool(tsup::python3());
  constexpr std::uint32_t kClipFrames = 60, kBytes = 4096;
  std::vector<std::uint8_t> clip(kClipFrames * kBytes);
  for (std::size_t i = 0; i < clip.size() / 4; ++i) {
    // Never zero: every played sample shows where it went.
    const auto v = static_cast<std::int16_t>(2000 + std::lround(1500 * std::sin(2 * M_PI * 441.0 * i / 44100.0)));
    for (int c = 0; c < 2; ++c) {
      clip[4 * i + 2 * c] = static_cast<std::uint8_t>(v);
      clip[4 * i + 2 * c + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
  }
  auto put32 = [](std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::string speaker = tsup::temp_path("rate_keep_speaker.wav");
  std::remove(speaker.c_str());
  std::remove((speaker.substr(0, speaker.size() - 4) + "-44100.wav").c_str());
  UW used_after_setup = 0, out_after_setup = 0, ain_rate = 0, frame_rate = 0, used_after_stop = 0;
  int frames = 0;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.speaker = speaker;
  o.mic = "tone:1000";
  o.body_pri = 30;
  fwh::Run r = fwh::boot(
      [&] {
        mic_route();
        aud_adda_set_volume(0x7f);
        const int dec = iavobj_create(kClipFrames * kBytes + 4096, 16 * (kClipFrames + 8));
        ASSERT_GT(dec, 0);
        iavobj_set_role(IAV_ROLE_AUDIO_DEC, dec);
        const std::uint32_t base = iavobj_get_bits_base(dec);
        std::memcpy(dram_span(base, static_cast<std::uint32_t>(clip.size())), clip.data(), clip.size());
        for (std::uint32_t k = 0; k <= kClipFrames; ++k) {
          const std::uint32_t slot = iavobj_get_desc_wp(dec);
          ASSERT_NE(slot, IAV_NO_SLOT);
          auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
          const bool end = k == kClipFrames;
          put32(d, end ? IAV_FRAME_EOS : k);
          put32(d + 4, k * 2090);
          put32(d + 8, end ? 0xffffffffu : base + k * kBytes);
          put32(d + 12, (end ? IAV_SIZE_EOS : kBytes) << 8);
          iavobj_update_desc_wp(dec);
        }
        adec_setup_t a{};
        a.codec = AUDIO_CODEC_PCM;
        a.obj = static_cast<UB>(dec);
        a.rate = 44100;
        a.channels = 2;
        a.prefill_deadline = 500;
        adec_setup(&a);
        for (int i = 0; i < 100 && adec_is_busy(); ++i) dly_tsk(1);
        adec_set_first_video_pts(0);
        adec_start();
        ASSERT_EQ(adec_wait_started(), 0);
        SYSTIM t0{};
        get_tim(&t0);
        auto video = [&] {
          SYSTIM now{};
          get_tim(&now);
          aout_set_video_pts(static_cast<UW>((now.ltime - t0.ltime) * 90));
        };
        dly_tsk(100);
        video();
        // The recording comes while the clip plays.
        const int enc = iavobj_create(960 * 64, 64 * 16);
        ASSERT_GT(enc, 0);
        audio_enc_setup_t s{};
        s.codec = AUDIO_CODEC_LPCM;
        s.rate = 48000;
        s.channels = 2;
        s.obj = static_cast<UW>(enc);
        ASSERT_EQ(setup_audio_encode(&s), 0);
        ASSERT_EQ(aenc_wait_stopped(), 0);
        used_after_setup = audio_get_used_rate();
        out_after_setup = aout_record()->output_rate;
        ain_rate = ain_record()->rate;
        frame_rate = aenc_record()->frame_rate;
        ain_start();
        ASSERT_EQ(aenc_wait_started(), 0);
        for (int t = 0; t < 300; t += 5) {
          video();
          while (iavobj_check_avail_desc(enc) > 0) {
            ++frames;
            iavobj_remove_next_frame(enc);
          }
          dly_tsk(5);
        }
        ain_stop();
        EXPECT_EQ(aenc_wait_stopped(), 0);
        used_after_stop = audio_get_used_rate();
        for (int t = 0; t < 4000 && adec_is_busy() != 0; t += 5) {
          video();
          while (iavobj_check_avail_desc(enc) > 0) iavobj_remove_next_frame(enc);
          dly_tsk(5);
        }
        EXPECT_EQ(adec_wait_stopped(), 0);
        dly_tsk(100);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(used_after_setup, 44100u);
  EXPECT_EQ(out_after_setup, 44100u);
  EXPECT_EQ(ain_rate, 44100u) << "the input runs at the clock's rate";
  EXPECT_EQ(frame_rate, 44100u) << "and its frames say so";
  EXPECT_EQ(used_after_stop, 44100u) << "the recording's stop leaves the playing output's rate";
  EXPECT_GT(frames, 40);
  EXPECT_NE(r.console.find("audio: input keeps 44100 Hz"), std::string::npos);
  // Every sample of the clip in the 44.1 kHz file, in one run; none at 48 kHz.
  const char* kCount = R"PY(
import sys, wave
def nonzero(path):
    try:
        w = wave.open(path)
    except FileNotFoundError:
        return 0, 0, []
    d = w.readframes(w.getnframes())
    s = [int.from_bytes(d[2*i:2*i+2], 'little', signed=True) for i in range(len(d)//2)]
    nz = [i for i, v in enumerate(s) if v != 0]
    return w.getframerate(), len(nz), nz
r48, n48, _ = nonzero(sys.argv[1])
r44, n44, nz = nonzero(sys.argv[2])
run = (nz[-1] - nz[0] + 1) // 2 if nz else 0
print(r48, n48, r44, n44 // 2, run)
)PY";
  int st = 0;
  const std::string out = reader::run("rate_keep.py", kCount,
                                      speaker + " " + speaker.substr(0, speaker.size() - 4) + "-44100.wav", &st);
  EXPECT_EQ(st, 0) << out;
  unsigned r48 = 0, n48 = 1, r44 = 0, n44 = 0, run44 = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%u %u %u %u %u", &r48, &n48, &r44, &n44, &run44), 5) << out;
  EXPECT_EQ(r48, 48000u);
  EXPECT_EQ(n48, 0u) << "nothing of the clip played at 48 kHz";
  EXPECT_EQ(r44, 44100u);
  // (The A/V check may skip a frame or two while the test's video clock
  // pauses for the set-up.)
  EXPECT_GE(n44, (kClipFrames - 4) * 1024) << out;
  EXPECT_EQ(run44, n44) << "one unbroken run: " << out;
}

// AAC at rates the chip does not run, in ADTS. 30000 Hz is captured at
// 48 kHz kept two frames of three: the coder is set up for the 32 kHz its
// blocks carry. 10000 Hz is kept one of three: sixteen 3072-frame capture
// buffers (with the set-up's drift room) fit the audio heap, and the coder
// takes the 16 kHz row. Either way ffprobe reads the rate the frames carry
// and the decoded length is the time captured.
TEST(AudioEncode, AacAtARateTheChipDoesNotRunCodesTheRateItCarries) {
  tsup::require_tool("ffprobe");
  tsup::require_tool("ffmpeg");
  struct Row {
    UW requested, carried;
    bool fell_back;
  };
  for (const Row& w : {Row{30000, 32000, false}, Row{10000, 16000, false}}) {
    SCOPED_TRACE(w.requested);
    Pace p;
    p.rate = w.requested;
    Capture c = capture("tone:1000", AUDIO_CODEC_AAC, 2, 1536, 1000, 1, p);
    EXPECT_EQ(c.wait_stopped, 0);
    ASSERT_TRUE(c.eos) << c.console;
    EXPECT_EQ(c.console.find("no room to decimate") != std::string::npos, w.fell_back) << c.console;
    EXPECT_EQ(c.mem_errors & 0x300u, 0u) << "the capture buffers taken (after a fall-back, its take)";
    EXPECT_EQ(c.aac_in_rate, w.carried);
    EXPECT_EQ(c.aac_bit_rate, 128000u) << "the row of the rate coded, not the low-rate one";
    EXPECT_EQ(c.aac_effort, 1u);
    ASSERT_GT(c.descs.size(), 10u) << c.console;
    const std::size_t frames = c.descs.size() - 1;
    for (std::size_t i = 0; i < frames; ++i)
      ASSERT_EQ(c.descs[i].pts, static_cast<std::uint32_t>(i * 1024 * 90000 / w.carried)) << "frame " << i;
    const std::string aac = tsup::temp_path("capture_rate.aac");
    ASSERT_TRUE(tsup::write_file(aac, c.payload));
    int st = 0;
    std::string probe =
        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + aac, &st);
    EXPECT_EQ(st, 0) << probe;
    EXPECT_EQ(probe, "aac," + std::to_string(w.carried) + ",2\n");
    // Decoded: every frame's 1024 samples, about the second captured.
    std::string n = run("ffmpeg -v error -i " + aac + " -f s16le -ac 2 - | wc -c", &st);
    EXPECT_EQ(st, 0) << n;
    const double secs = std::strtod(n.c_str(), nullptr) / 4.0 / w.carried;
    EXPECT_NEAR(secs, static_cast<double>(frames) * 1024.0 / w.carried, 2048.0 / w.carried) << n;
    EXPECT_NEAR(secs, static_cast<double>(c.elapsed_us) / 1e6, 0.15) << n;
  }
}

// IMA ADPCM at 30000 Hz: the chip runs 48 kHz, and 2041-frame blocks kept
// two frames of three would need sixteen 3062-frame capture buffers, more
// than the audio heap holds. The recording is still made, undecimated at 48
// kHz with a message: stamps at 48 kHz, ffmpeg decodes 2041 samples a block
// that follow the microphone block after block, the tones at their pitch.
TEST(AudioEncode, AdpcmAtARateTooLargeToDecimateRecordsAtTheUsedRate) {
  const std::string wav = tone_wav("mic_ima_30k.wav");
  ASSERT_FALSE(wav.empty());
  tsup::require_tool("ffmpeg");
  Pace p;
  p.rate = 30000;
  Capture c = capture(wav, AUDIO_CODEC_ADPCM, 2, 2048, 1500, 0, p);
  EXPECT_EQ(c.wait_stopped, 0) << c.console;
  EXPECT_NE(c.console.find("audio encode: no room to decimate 2041-frame blocks, capturing at 48000 Hz"),
            std::string::npos)
      << c.console;
  ASSERT_TRUE(c.eos) << c.console;
  ASSERT_GE(c.descs.size(), 30u) << c.console;
  const std::size_t frames = c.descs.size() - 1;
  for (std::size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(c.descs[i].num, i);
    ASSERT_EQ(c.descs[i].size_flags, 2048u << 8) << "frame " << i;
    ASSERT_EQ(c.descs[i].pts, static_cast<std::uint32_t>(i * 2041 * 90000 / 48000)) << "frame " << i;
  }
  EXPECT_EQ(c.duration_ms, static_cast<UW>(std::uint64_t{c.captured} * 2041 * 1000 / 48000));
  const std::string ima = tsup::temp_path("capture_ima_30k.wav"), pcm = tsup::temp_path("capture_ima_30k.raw");
  ASSERT_TRUE(tsup::write_file(ima, ima_wav(c.payload, 2, 48000)));
  int st = 0;
  std::string said = run("ffmpeg -v error -y -i " + ima + " -f s16le -c:a pcm_s16le " + pcm + " 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  std::string out = reader::run("ima_reader.py", kImaReader, wav + " " + pcm + " 2 " + std::to_string(frames), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("ok "), std::string::npos) << out;
  const std::vector<std::uint8_t> d = tsup::read_file(pcm);
  std::vector<double> left, right;
  for (std::size_t k = 0; k + 4 <= d.size(); k += 4) {
    left.push_back(static_cast<std::int16_t>(d[k] | d[k + 1] << 8));
    right.push_back(static_cast<std::int16_t>(d[k + 2] | d[k + 3] << 8));
  }
  ASSERT_EQ(left.size(), frames * 2041);
  EXPECT_GT(goertzel(left, 1000, 48000), 100.0 * goertzel(left, 2000, 48000));
  EXPECT_GT(goertzel(left, 1000, 48000), 100.0 * goertzel(left, 3000, 48000));
  EXPECT_GT(goertzel(right, 3000, 48000), 100.0 * goertzel(right, 1000, 48000));
}
