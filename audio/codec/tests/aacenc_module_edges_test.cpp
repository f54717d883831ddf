// Module runs at the edges the stream tests leave: re-configurations the
// open accepts, the LOAS repeat at every rate, frames whose encode step
// fails in the formats that carry a header of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacenc_core_state.h"
#include "aacenc_instance.h"
#include "aacenc_module.h"
#include "codec/aac_enc.h"
#include "codec_log_util.h"

namespace {

std::vector<std::int16_t> pink(std::uint32_t rate, int frames) {
  auto pcm = aactest::sox_stereo("aac-edges-pink-" + std::to_string(rate) + "-" + std::to_string(frames), rate,
                                 std::to_string(frames * 1024) + "s pinknoise vol 0.3");
  EXPECT_EQ(2u * 1024 * static_cast<unsigned>(frames), pcm.size());
  return pcm;
}

// A re-open the open would take changes the core in place and the stream
// stays clean: TNS on or off, another effort, the highest and lowest rate.
TEST(AacencModuleEdges, AcceptedReconfigurationsKeepTheStreamClean) {
  struct Case {
    const char* what;
    std::uint32_t rate, channels, bit_rate, tns, effort;
    std::uint32_t new_bit_rate, new_tns, new_effort;
    int period;
  };
  const Case cases[] = {
      {"TNS switched on", 48000, 2, 128000, 0, 1, 128000, 1, 1, 47},
      {"TNS switched off", 48000, 2, 128000, 1, 1, 128000, 0, 1, 47},
      {"effort 0 to 3", 48000, 2, 128000, 1, 0, 128000, 1, 3, 47},
      {"up to the highest rate", 48000, 2, 32000, 1, 1, 320000, 1, 1, 47},
      {"down to the lowest rate", 48000, 2, 320000, 1, 1, 32000, 1, 1, 47},
      {"mono down", 44100, 1, 160000, 1, 2, 16000, 1, 2, 44},
      {"32 kHz up with TNS on", 32000, 2, 32000, 0, 1, 256000, 1, 3, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int frames = c.period + 6;
    const auto in = pink(c.rate, frames);
    aactest::ModuleRun run;
    run.rate = c.rate;
    run.channels = c.channels;
    run.bit_rate = c.bit_rate;
    run.tns = c.tns;
    run.effort = c.effort;
    run.before_frame = [&](int f) {
      if (f != 0) return;
      aacenc_cfg.reconfig_request = 1;
      aacenc_cfg.bit_rate = c.new_bit_rate;
      aacenc_cfg.use_tns = c.new_tns;
      aacenc_cfg.quant_effort = c.new_effort;
    };
    run.after_frame = [&](int f) {
      const aac_core_t* core = aacenc_module()->handle->enc->core;
      const bool after = f >= c.period - 1;
      EXPECT_EQ(static_cast<std::int32_t>(after ? c.new_bit_rate : c.bit_rate), core->cfg.bit_rate) << f;
      EXPECT_EQ(static_cast<std::int32_t>(after ? c.new_tns : c.tns), core->cfg.use_tns) << f;
      EXPECT_EQ(static_cast<std::int32_t>(after ? c.new_effort : c.effort), core->cfg.quant_effort) << f;
      const auto& b = core->qc.budget[0];
      EXPECT_LE(0, b.reservoir_fill) << f;
      EXPECT_LE(b.reservoir_fill, b.reservoir_size) << f;
      EXPECT_LE(aacenc_cfg.frame_bits, 6144u * c.channels + 56u) << f;
    };
    codec_test::log_lines().clear();
    const auto e = aactest::encode_module(in, run);
    ASSERT_EQ(0, e.init);
    EXPECT_TRUE(codec_test::log_lines().empty()) << codec_test::log_lines().front();
    const std::string path = aactest::temp_file("edges_reconf.aac");
    aactest::write_file(path, e.stream);
    std::string log;
    const auto dec = aactest::ffmpeg_decode(path, "", &log);
    std::remove(path.c_str());
    EXPECT_EQ("", log);
    EXPECT_EQ(1024u * static_cast<unsigned>(frames) * c.channels, dec.size());
  }
}

// The StreamMuxConfig comes every 500 ms at every accepted rate: the
// period in frames is 500 x rate / (1024 x 1000), at least 1.
TEST(AacencModuleEdges, LoasRepeatsItsConfigAtEveryRate) {
  for (const std::uint32_t rate : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u}) {
    SCOPED_TRACE(rate);
    const int period = static_cast<int>(500u * rate / (1024u * 1000u));
    const int frames = 2 * period + 2;
    const auto in = pink(rate, frames);
    aactest::ModuleRun run;
    run.rate = rate;
    run.bit_rate = rate <= 12000 ? 24000 : 64000;
    run.format = 'l';
    const auto e = aactest::encode_module(in, run);
    ASSERT_EQ(0, e.init);
    const std::string path = aactest::temp_file("edges.loas");
    aactest::write_file(path, e.stream);
    const auto recs = aactest::read_headers('l', path);
    ASSERT_EQ(static_cast<std::size_t>(frames + 1), recs.size());
    for (int i = 0; i < frames; ++i)
      EXPECT_EQ(i % period == 0 ? 0 : 1, aactest::num(recs[i], "use_same_mux")) << "frame " << i;
    std::string log;
    aactest::ffmpeg_decode(path, "loas", &log);
    EXPECT_EQ("", log);
    std::remove(path.c_str());
  }
}

// The module set up and opened as the audio task does it at 48 kHz stereo,
// 128000 bit/s, over `work`.
int open_module(char format, std::vector<std::uint8_t>* work) {
  aacenc_reset_statics();
  auto& c = aacenc_cfg;
  c.in_rate = c.out_rate = 48000;
  c.in_channels = c.out_channels = 2;
  c.bit_rate = 128000;
  c.quant_effort = 1;
  c.use_tns = 1;
  c.format = static_cast<std::uint8_t>(format);
  c.mode = 0;
  c.work_mem = work->data();
  aacenc_setup();
  return aacenc_init();
}

// A frame whose encode step fails (no input, no output) writes nothing and
// is empty; what it would have carried (the ADIF header, the LOAS mux
// config) goes out with the next frame sent.
void failed_step(char format, bool no_output) {
  SCOPED_TRACE(std::string(1, format) + (no_output ? " no output" : " no input"));
  std::vector<std::uint8_t> work(AACENC_WORK_MEM_SIZE, 0);
  std::vector<std::uint8_t> out(AACENC_OUTPUT_SIZE, 0x5A);
  std::vector<std::uint32_t> pcm(1024, 0x01000100u);
  ASSERT_EQ(0, open_module(format, &work));
  auto& c = aacenc_cfg;
  c.input = no_output ? pcm.data() : nullptr;
  c.output = no_output ? nullptr : out.data();
  c.frame_bits = 99;
  EXPECT_EQ(0, aacenc_encode_frame());
  EXPECT_EQ(0u, c.frame_bits);
  if (!no_output) {
    std::size_t touched = 0;
    for (auto b : out) touched += b != 0x5A;
    EXPECT_EQ(0u, touched) << "bytes the dropped frame wrote into the output";
  }
  c.input = pcm.data();
  c.output = out.data();
  EXPECT_EQ(0, aacenc_encode_frame());
  ASSERT_GT(c.frame_bits, 0u);
  const std::uint8_t* o = out.data();
  if (format == 'a') {
    EXPECT_EQ(0, std::memcmp(o, "ADIF", 4)) << "the header goes out with the first frame sent";
  } else if (format == 'l') {
    EXPECT_EQ(0x2B7u, (o[0] << 3u) | (o[1] >> 5u));
    EXPECT_EQ(0, (o[3] >> 7) & 1) << "useSameStreamMux 0 on the first frame sent";
  } else if (format == 't') {
    EXPECT_EQ(0xFF, o[0]);
  }
}

TEST(AacencModuleEdges, NoInputDropsTheFrameInEveryFormat) {
  for (const char format : {'r', 't', 'a', 'l'}) failed_step(format, false);
}

// One test a format: a write through the null output stops the program.
TEST(AacencModuleEdges, NoOutputDropsTheRawFrame) { failed_step('r', true); }
TEST(AacencModuleEdges, NoOutputDropsTheAdtsFrame) { failed_step('t', true); }
TEST(AacencModuleEdges, NoOutputDropsTheAdifFrame) { failed_step('a', true); }
TEST(AacencModuleEdges, NoOutputDropsTheLoasFrame) { failed_step('l', true); }

TEST(AacencModuleEdges, BitRatesAt2To31And2To32AreRefused) {
  for (const std::uint32_t br : {0x7FFFFFFFu, 0x80000000u, 0x80000000u + 128000u, 0xFFFFFFFFu, 0u}) {
    EXPECT_EQ(5, aacenc_check_config(48000, 2, br, 0)) << br;
    EXPECT_EQ(5, aacenc_check_config(48000, 2, br, 1)) << br;
    EXPECT_EQ(5, aacenc_check_config(48000, 2, br, 3)) << br;
  }
  EXPECT_EQ(3, aacenc_check_config(48000u + 0x80000000u, 2, 128000, 0));
  EXPECT_EQ(4, aacenc_check_config(48000, 2u + 0x80000000u, 128000, 0));
  EXPECT_EQ(6, aacenc_check_config(48000, 2, 128000, 0x80000000u));
}

}  // namespace

namespace {

// Every ADTS header carries the core's reservoir after its frame in units
// of 32 bits a channel; the LOAS mux config carries the same figure.
TEST(AacencModuleEdges, HeadersCarryTheReservoirAfterTheFrame) {
  struct Case {
    std::uint32_t rate, channels, bit_rate;
    char format;
  };
  for (const Case c : {Case{48000, 2, 128000, 't'}, Case{8000, 1, 8000, 't'}, Case{22050, 1, 80000, 't'},
                       Case{48000, 2, 32000, 't'}, Case{48000, 2, 128000, 'l'}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.bit_rate) + " " + c.format);
    const int frames = 30;
    const auto in = pink(c.rate, frames);
    std::vector<int> want;
    aactest::ModuleRun run;
    run.rate = c.rate;
    run.channels = c.channels;
    run.bit_rate = c.bit_rate;
    run.format = c.format;
    run.after_frame = [&](int) {
      const aac_core_t* core = aacenc_module()->handle->enc->core;
      want.push_back(aacenc_core_reservoir_fill(core) / (32 * static_cast<int>(c.channels)));
    };
    const auto e = aactest::encode_module(in, run);
    ASSERT_EQ(0, e.init);
    std::size_t at = 0;
    for (int f = 0; f < frames; ++f) {
      const std::uint8_t* h = &e.stream[at];
      if (c.format == 't') {
        const int fullness = ((h[5] & 0x1F) << 6) | (h[6] >> 2);
        EXPECT_EQ(want[f], fullness) << "frame " << f;
        EXPECT_LT(fullness, 0x7FF) << "never the variable-rate mark";
      } else if (f % 23 == 0) {
        // sync 11, length 13, useSameStreamMux 1, version 1, allSame 1,
        // subframes 6, program 4, layer 3, ASC 16, frameLengthType 3: the
        // fullness byte starts at bit 59.
        const std::uint32_t w = (static_cast<std::uint32_t>(h[7]) << 8) | h[8];
        EXPECT_EQ(std::min(want[f], 255), static_cast<int>((w >> (16 - 8 - 3)) & 0xFF)) << "frame " << f;
      }
      at += e.frame_bytes[f];
    }
  }
}

}  // namespace

namespace {

// Init again on a running stream starts the encoder afresh: the frames
// after it are those of a new stream on the same input.
TEST(AacencModuleEdges, RepeatedInitStartsAfresh) {
  const auto in = pink(48000, 20);
  for (const char format : {'r', 't', 'l'}) {
    SCOPED_TRACE(format);
    std::vector<std::uint8_t> work(AACENC_WORK_MEM_SIZE, 0);
    std::vector<std::uint8_t> out(AACENC_OUTPUT_SIZE);
    std::vector<std::uint32_t> pairs(1024);
    auto frame = [&](int f) {
      for (int i = 0; i < 1024; ++i)
        pairs[i] = static_cast<std::uint16_t>(in[2 * (f * 1024 + i)]) |
                   (static_cast<std::uint32_t>(static_cast<std::uint16_t>(in[2 * (f * 1024 + i) + 1])) << 16);
      aacenc_cfg.input = pairs.data();
      aacenc_cfg.output = out.data();
      EXPECT_EQ(0, aacenc_encode_frame());
      return std::vector<std::uint8_t>(out.begin(), out.begin() + (aacenc_cfg.frame_bits + 7) / 8);
    };
    ASSERT_EQ(0, open_module(format, &work));
    std::vector<std::vector<std::uint8_t>> fresh;
    for (int f = 0; f < 10; ++f) fresh.push_back(frame(f));
    ASSERT_EQ(0, open_module(format, &work));
    for (int f = 0; f < 7; ++f) frame(f);
    ASSERT_EQ(0, aacenc_init());
    for (int f = 0; f < 10; ++f) {
      const auto got = frame(f);
      if (format == 'l') continue;  // the mux config keeps its own period
      EXPECT_TRUE(fresh[f] == got) << "frame " << f << " after the second init";
    }
  }
}

}  // namespace

namespace {

// A refused request does not stick: the corrected one is taken at the next
// period, and ADIF states the new rate there.
TEST(AacencModuleEdges, RefusedRequestThenAcceptedAtTheNextPeriod) {
  const auto in = pink(48000, 96);
  aactest::ModuleRun run;
  run.format = 'a';
  run.before_frame = [](int f) {
    if (f == 0) aacenc_cfg.reconfig_request = 1, aacenc_cfg.bit_rate = 500000;
    if (f == 60) aacenc_cfg.bit_rate = 96000;
  };
  std::vector<std::int32_t> rates;
  run.after_frame = [&](int) { rates.push_back(aacenc_module()->handle->enc->core->cfg.bit_rate); };
  codec_test::log_lines().clear();
  const auto e = aactest::encode_module(in, run);
  ASSERT_EQ(0, e.init);
  ASSERT_EQ(96u, rates.size());
  for (int f = 0; f < 96; ++f) EXPECT_EQ(f < 93 ? 128000 : 96000, rates[f]) << "after call " << f + 1;
  EXPECT_EQ(1u, codec_test::log_lines().size());
  std::size_t at = 0;
  for (int f = 0; f < 96; ++f) {
    EXPECT_EQ(f == 0 || f == 93, std::equal(e.stream.begin() + at, e.stream.begin() + at + 4, "ADIF")) << f;
    at += e.frame_bytes[f];
  }
}

}  // namespace

namespace {

// The highest rate on loud noise: frames above the mean, drawing on the
// reservoir, take their LOAS length bytes and no frame is dropped.
TEST(AacencModuleEdges, LoasAtTheHighestRateOnLoudNoise) {
  const int frames = 30;
  const auto in = aactest::sox_stereo("aac-edges-white-loud", 48000,
                                      std::to_string(frames * 1024) + "s whitenoise vol 0.95");
  ASSERT_EQ(2u * 1024 * frames, in.size());
  aactest::ModuleRun run;
  run.bit_rate = 320000;
  run.effort = 3;
  run.format = 'l';
  std::uint32_t largest = 0;
  run.after_frame = [&](int f) {
    EXPECT_GT(aacenc_cfg.frame_bits, 0u) << f;
    largest = std::max(largest, aacenc_cfg.frame_bits);
  };
  codec_test::log_lines().clear();
  const auto e = aactest::encode_module(in, run);
  ASSERT_EQ(0, e.init);
  EXPECT_TRUE(codec_test::log_lines().empty()) << codec_test::log_lines().front();
  EXPECT_GT(largest, 6826u) << "frames above the mean draw on the reservoir: " << largest;
  const std::string path = aactest::temp_file("edges_loud.loas");
  aactest::write_file(path, e.stream);
  std::string log;
  const auto dec = aactest::ffmpeg_decode(path, "loas", &log);
  std::remove(path.c_str());
  EXPECT_EQ("", log);
  EXPECT_EQ(2u * 1024 * frames, dec.size());
}

}  // namespace
