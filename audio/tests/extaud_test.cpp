// The external codec path on the booted board: an IEC 61937 stream played
// by the microphone into the I2S receiver, driven through the DSP mode
// layer's calls (set-up, start, stop) into the recorder's audio-encode IAV
// object; a consumer takes the frames and the notifications and compares
// them with the stream's own bursts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/adda.h"
#include "audio/audio.h"
#include "audio/extaud.h"
#include "audio/spdif.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "fw_harness.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "test_support/card_image.h"

namespace {

constexpr std::uint32_t kSlot = 2048;  // bytes of a frame slot of the object
constexpr std::uint32_t kNotify = 0x50000006u;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

struct Desc {
  std::uint32_t num, pts, start, size;
};

struct Out {
  int setup = -99, ready = -99;
  std::vector<Desc> descs;  // the end of stream last
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::vector<std::uint32_t>> notes;
  bool eos = false;
  UB state = 0xff;
  extaud_record_t rec{};
  UB mem_after = 0xff;
  UW errors = 0;
};

void consume(int obj, int q, Out& c) {
  VP_INT w[3];
  while (prcv_mqueue(q, &w[0], &w[1], &w[2]) == 0)
    c.notes.push_back({static_cast<std::uint32_t>(w[0]), static_cast<std::uint32_t>(w[1]),
                       static_cast<std::uint32_t>(w[2])});
  while (!c.eos && iavobj_check_avail_desc(obj) > 0) {
    const auto* d = static_cast<const std::uint8_t*>(dram_span(iavobj_peek_next_frame(obj, 1), 16));
    Desc e{le32(d), le32(d + 4), le32(d + 8), le32(d + 12) >> 8};
    c.descs.push_back(e);
    if (e.num == IAV_FRAME_EOS) {
      c.eos = true;
    } else {
      const auto* f = static_cast<const std::uint8_t*>(dram_span(e.start, e.size));
      c.frames.emplace_back(f, f + e.size);
    }
    iavobj_remove_next_frame(obj);
  }
}

void locked(UW* first, UW* second) {
  *first = 1;  // the receiver has locked on a stream
  *second = 0;
}

// The microphone's samples reach the receiver unchanged: input A at 0 dB.
void mic_route() {
  aud_adda_set_input_gain(0x17);
  aud_adda_set_input(1);
  aud_adda_set_adc_mute(0);
}

// Records ms of the microphone through the external path; `during` runs
// every 5 ms with the time since the start.
Out record(const std::string& mic, int ms, bool input, fwh::Run* run,
           const std::function<void(int)>& during = {}) {
  Out c;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = mic;
  *run = fwh::boot(
      [&] {
        mic_route();
        if (input) audio_spdif_set_status_seam(locked);
        const int obj = iavobj_create(kSlot * 64, 64 * 16);
        ASSERT_GT(obj, 0);
        dsp_audio_enc_ext_param_t s{};
        s.rate = 48000;
        s.format = 0x50;
        s.frame_size = kSlot;
        s.obj = static_cast<UW>(obj);
        c.setup = setup_audio_encode_ext(&s);
        const int q = cre_mqueue(64);
        ASSERT_GT(q, 0);
        iavobj_set_frame_thres(q, obj, 10);
        c.ready = aenc_ext_wait_state(EXTAUD_ST_READY);
        start_audio_encode_ext();
        for (int t = 0; t < ms; t += 5) {
          consume(obj, q, c);
          if (during) during(t);
          dly_tsk(5);
        }
        stop_audio_encode_ext();
        consume(obj, q, c);
        c.rec = *extaud_record();
        extaud_get_state(&c.state);
        c.mem_after = audio_get_ctrl()->extcodec_mem_allocated;
        c.errors = audio_get_ctrl()->extcodec_mem_errors;
        audio_spdif_set_status_seam(nullptr);
      },
      o);
  return c;
}

// The bursts of a little-endian word stream: where each Pa is (bytes) and
// the frame it makes (header and payload, padded to a whole word).
struct Burst {
  std::size_t at;
  std::vector<std::uint8_t> bytes;
};
std::vector<Burst> bursts_of(const std::vector<std::uint8_t>& raw) {
  std::vector<Burst> out;
  for (std::size_t at = 0; at + 8 <= raw.size();) {
    if (!(raw[at] == 0x72 && raw[at + 1] == 0xF8 && raw[at + 2] == 0x1F && raw[at + 3] == 0x4E)) {
      at += 2;
      continue;
    }
    const std::size_t pd = raw[at + 6] | raw[at + 7] << 8;
    const std::size_t n = 8 + (pd / 8 + 1) / 2 * 2;
    out.push_back({at, std::vector<std::uint8_t>(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                                 raw.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, raw.size())))});
    at += n;
  }
  return out;
}

// The stream (16-bit little-endian words) as a 48 kHz stereo WAV, with a
// second of silence after it so the looped microphone does not repeat it
// while recording.
std::string wav_of(const std::string& raw_path, const std::string& name) {
  const std::string wav = tsup::temp_path(name);
  int st = 0;
  const std::string said =
      tsup::run("sox -t raw -r 48000 -e signed -b 16 -c 2 -L " + raw_path + " " + wav + " pad 0 1", &st);
  EXPECT_EQ(st, 0) << said;
  return wav;
}

// A tone of `seconds` coded as AC-3 by ffmpeg, then wrapped for SPDIF.
::testing::AssertionResult make_spdif(const std::string& ac3, const std::string& spdif, int hz, const char* seconds) {
  int st = 0;
  const std::string said = tsup::run("ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
                                         ":sample_rate=48000 -ac 2 -t " + seconds + " -c:a ac3 " + ac3 +
                                         " && ffmpeg -v error -y -i " + ac3 + " -c copy -f spdif " + spdif,
                                     &st);
  if (st != 0) return ::testing::AssertionFailure() << said;
  return ::testing::AssertionSuccess();
}

// Every frame is a burst of the stream, in order, and its descriptor says
// where: frame numbers from 0, the burst's sample position at 90 kHz.
void expect_frames_are_bursts(const Out& c, const std::vector<Burst>& bursts, std::vector<std::size_t>* which) {
  std::size_t b = 0;
  for (std::size_t k = 0; k < c.frames.size(); ++k) {
    while (b < bursts.size() && bursts[b].bytes != c.frames[k]) ++b;
    ASSERT_LT(b, bursts.size()) << "frame " << k << " is no burst of the stream (or out of order)";
    EXPECT_EQ(c.descs[k].num, k);
    EXPECT_EQ(c.descs[k].size, c.frames[k].size());
    EXPECT_EQ(c.descs[k].pts, static_cast<std::uint32_t>(bursts[b].at / 4 * 90000 / 48000)) << k;
    if (which != nullptr) which->push_back(b);
    ++b;
  }
}

// Notifications every 10 frames with their bytes, then the final one for
// the rest (sent even for none); together they count every frame.
void expect_notes(const Out& c) {
  ASSERT_FALSE(c.notes.empty());
  std::size_t frame = 0;
  for (std::size_t i = 0; i < c.notes.size(); ++i) {
    const std::vector<std::uint32_t>& n = c.notes[i];
    EXPECT_EQ(n[0], kNotify);
    if (i + 1 < c.notes.size()) {
      EXPECT_EQ(n[1], 10u) << i;
    }
    std::uint32_t bytes = 0;
    for (std::uint32_t j = 0; j < n[1] && frame + j < c.frames.size(); ++j)
      bytes += static_cast<std::uint32_t>(c.frames[frame + j].size());
    EXPECT_EQ(n[2], bytes) << i;
    frame += n[1];
  }
  EXPECT_EQ(frame, c.frames.size());
}

// ffmpeg wraps an AC-3 file for SPDIF; played by the microphone, every
// burst becomes one frame: as many as ffprobe counts, each the stream's
// own header and payload bytes, then the end of stream; the path ends idle
// with its buffers released.
TEST(ExtAudio, SpdifStreamOnTheMicrophoneBecomesOneFrameABurst) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("ffprobe");
  tsup::require_tool("sox");
  const std::string ac3 = tsup::temp_path("ext_src.ac3"), spdif = tsup::temp_path("ext_src.spdif");
  ASSERT_TRUE(make_spdif(ac3, spdif, 1000, "0.7"));
  int st = 0;
  const std::string count = tsup::run(
      "ffprobe -v error -count_frames -select_streams a:0 -show_entries stream=nb_read_frames -of csv=p=0 " + ac3, &st);
  ASSERT_EQ(st, 0) << count;
  const std::vector<std::uint8_t> raw = tsup::read_file(spdif);
  const std::vector<Burst> bursts = bursts_of(raw);
  ASSERT_EQ(bursts.size(), std::stoul(count));

  fwh::Run r;
  const Out c = record(wav_of(spdif, "ext_src.wav"), 1100, true, &r);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(c.setup, 0);
  EXPECT_EQ(c.ready, 0);
  ASSERT_EQ(c.frames.size(), bursts.size());
  std::vector<std::size_t> which;
  expect_frames_are_bursts(c, bursts, &which);
  for (std::size_t k = 0; k < which.size(); ++k) EXPECT_EQ(which[k], k);
  expect_notes(c);
  ASSERT_FALSE(c.descs.empty());
  EXPECT_EQ(c.descs.back().num, IAV_FRAME_EOS);
  EXPECT_EQ(c.descs.back().size, IAV_SIZE_EOS);
  EXPECT_EQ(c.state, EXTAUD_ST_IDLE);
  EXPECT_EQ(c.mem_after, 0);
  EXPECT_EQ(c.rec.lost, 0u);
  EXPECT_EQ(c.errors & AUDIO_ERR_STATE, 0u);
  EXPECT_NE(r.console.find("===== extaud_stop2ready ====="), std::string::npos);
  EXPECT_EQ(r.console.find("Data Lost"), std::string::npos);
}

// Hand-made bursts between stuffing: a false start (Pa then not Pb), a
// burst of Pd 0x2000 (1024 payload bytes), one of an odd byte count (the
// last word padded) and one without payload.
TEST(ExtAudio, BurstEdgesBecomeFramesOfTheirLength) {
  tsup::require_tool("sox");
  std::vector<std::uint16_t> w(48000, 0);  // half a second of stereo words
  auto put = [&w](std::size_t at, std::vector<std::uint16_t> v) { std::copy(v.begin(), v.end(), w.begin() + static_cast<std::ptrdiff_t>(at)); };
  put(1000, {0xF872, 0x1234, 0x4E1F, 0x0001, 0x0040});  // not a burst
  std::vector<std::uint16_t> big = {0xF872, 0x4E1F, 0x0001, 0x2000};
  for (std::uint16_t i = 0; i < 512; ++i) big.push_back(static_cast<std::uint16_t>(i * 7 + 1));
  put(4000, big);
  put(9000, {0xF872, 0x4E1F, 0x0015, 0x0028, 0xa1b2, 0xc3d4, 0x00e5});  // 5 bytes
  put(15000, {0xF872, 0x4E1F, 0x0003, 0x0000});
  const std::string raw_path = tsup::temp_path("ext_edges.raw");
  {
    std::vector<std::uint8_t> b;
    for (std::uint16_t x : w) b.push_back(static_cast<std::uint8_t>(x)), b.push_back(static_cast<std::uint8_t>(x >> 8));
    FILE* f = std::fopen(raw_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
  }
  const std::vector<Burst> bursts = bursts_of(tsup::read_file(raw_path));
  ASSERT_EQ(bursts.size(), 3u);
  fwh::Run r;
  const Out c = record(wav_of(raw_path, "ext_edges.wav"), 600, true, &r);
  EXPECT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(c.frames.size(), 3u);
  expect_frames_are_bursts(c, bursts, nullptr);
  EXPECT_EQ(c.frames[0].size(), 8u + 1024u);
  EXPECT_EQ(c.frames[1].size(), 8u + 6u);
  EXPECT_EQ(c.frames[2].size(), 8u);
  EXPECT_EQ(c.descs[1].pts, 9000u / 2 * 90000 / 48000);
  expect_notes(c);
}

// The task held off while the ring goes round: the buffers the DMA came
// round to are told lost and skipped, and parsing resumes: the frames
// after the gap are the stream's bursts again, to the last one.
TEST(ExtAudio, LostReceiveBuffersAreSkippedAndParsingResumes) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("sox");
  const std::string ac3 = tsup::temp_path("ext_lost.ac3"), spdif = tsup::temp_path("ext_lost.spdif");
  ASSERT_TRUE(make_spdif(ac3, spdif, 440, "1.2"));
  const std::vector<Burst> bursts = bursts_of(tsup::read_file(spdif));
  ASSERT_GT(bursts.size(), 30u);
  fwh::Run r;
  const Out c = record(wav_of(spdif, "ext_lost.wav"), 1600, true, &r, [](int t) {
    const ID task = audio_module_ids(AUDIO_T_EXT)->task;
    if (t == 300) sus_tsk(task);
    if (t == 450) rsm_tsk(task);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("!!! External Audio Codec Stream : Data Lost !!!"), std::string::npos);
  EXPECT_GT(c.rec.lost, 0u);
  std::vector<std::size_t> which;
  expect_frames_are_bursts(c, bursts, &which);
  ASSERT_FALSE(which.empty());
  EXPECT_LT(c.frames.size(), bursts.size()) << "150 ms of bursts cannot all have been kept";
  EXPECT_EQ(which.back(), bursts.size() - 1) << "parsing resumed to the stream's last burst";
  EXPECT_GT(c.frames.size(), bursts.size() - 10);
  expect_notes(c);
}

// Without input the set-up ends in error with its flag and writes
// nothing; the stop still brings the path back to idle and releases its
// buffers. Once the receiver locks, the next set-up gets ready.
TEST(ExtAudio, SetUpWithoutInputFailsAndTheNextOneWithInputIsReady) {
  UB failed_state = 0xff, failed_flag = 0xff, ready_state = 0xff;
  int stop_no_input = -1, stop_input = -1, avail = -1;
  UB mem = 0xff;
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        const int obj = iavobj_create(kSlot * 64, 64 * 16);
        dsp_audio_enc_ext_param_t s{};
        s.frame_size = kSlot;
        s.obj = static_cast<UW>(obj);
        setup_audio_encode_ext(&s);
        dly_tsk(50);
        extaud_get_state(&failed_state);
        failed_flag = extaud_record()->setup_failed;
        avail = iavobj_check_avail_desc(obj);
        stop_no_input = aenc_ext_stop_3();
        mem = audio_get_ctrl()->extcodec_mem_allocated;
        audio_spdif_set_status_seam(locked);
        setup_audio_encode_ext(&s);
        aenc_ext_restart_prepare();
        extaud_get_state(&ready_state);
        aenc_ext_stop_1();
        aenc_ext_stop_2();
        stop_input = aenc_ext_stop_3();
        audio_spdif_set_status_seam(nullptr);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  // Error (5); the status tick moves it on to 6, which waits for a command.
  EXPECT_TRUE(failed_state == EXTAUD_ST_ERROR || failed_state == EXTAUD_ST_STATUS) << int{failed_state};
  EXPECT_EQ(failed_flag, 1);
  EXPECT_EQ(avail, 0);
  EXPECT_EQ(stop_no_input, 0);
  EXPECT_EQ(mem, 0);
  EXPECT_EQ(ready_state, EXTAUD_ST_READY) << r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0);
  EXPECT_EQ(stop_input, 0);
}

// Set-ups the path cannot take are refused before anything is sent.
TEST(ExtAudio, RefusedSetUps) {
  struct Row {
    const char* what;
    UB host_port, buffers;
    UW buffer_frames, frame_size;
  } rows[] = {
      {"host-port receiver", 1, 0, 0, kSlot},
      {"one buffer", 0, 1, 0, kSlot},
      {"too many buffers", 0, EXTAUD_MAX_BUFFERS + 1, 0, kSlot},
      {"slot smaller than a header", 0, 0, 0, 7},
  };
  std::vector<int> got;
  std::vector<UB> states;
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        for (const Row& k : rows) {
          extaud_setup_t s{};
          s.host_port = k.host_port;
          s.buffers = k.buffers;
          s.buffer_frames = k.buffer_frames;
          s.frame_size = k.frame_size;
          got.push_back(aenc_ext_setup(&s));
          dly_tsk(20);
          UB st = 0xff;
          extaud_get_state(&st);
          states.push_back(st);
        }
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(got.size(), std::size(rows));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], -1) << rows[i].what;
    EXPECT_EQ(states[i], EXTAUD_ST_IDLE) << rows[i].what;
  }
}

}  // namespace
