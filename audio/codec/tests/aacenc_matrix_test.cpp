// The encoder over its accepted configurations on sox inputs: every rate,
// one and two channels, the lowest, a middle and the highest bit rate, each
// effort, TNS on and off, on tones, noise, clicks, squares and silence. The
// suite runs a seeded sample of the matrix, LUMORA_CAMPAIGN all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacenc_core_state.h"
#include "aacenc_instance.h"
#include "aacenc_module.h"
#include "codec/aac_enc.h"
#include "codec_log_util.h"
#include "test_support/campaign.h"
#include "test_support/tool_cache.h"

namespace {

constexpr int kFrames = 16;

struct Input {
  const char* name;
  const char* synth;  // after "synth <length>"
};
constexpr Input kInputs[] = {
    {"tones", "sine 440 sine 1250 vol 0.5"},
    {"noise", "pinknoise vol 0.7"},
    {"clicks", "square 4 0 0 0.3 vol 0.9"},  // a pulse 0.3 % of each quarter second
    {"squares", "square 440 square 660 vol 0.5"},
    {"silence", "sine 100 vol 0"},
};
constexpr std::uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

std::vector<std::int16_t> sox_pcm(std::uint32_t rate, const Input& in) {
  return aactest::sox_stereo(std::string("aac-matrix-") + in.name + "-" + std::to_string(rate), rate,
                             std::to_string(kFrames * 1024) + "s " + in.synth);
}

// The lowest and highest total bit rate the configuration check accepts.
std::pair<std::uint32_t, std::uint32_t> rate_limits(std::uint32_t rate, std::uint32_t ch) {
  std::uint32_t lo = 1;
  while (aacenc_check_config(rate, ch, lo, 0) != 0) lo += 1000;
  while (lo > 1 && aacenc_check_config(rate, ch, lo - 1, 0) == 0) --lo;
  std::uint32_t hi = lo;
  while (aacenc_check_config(rate, ch, hi + 1000, 0) == 0) hi += 1000;
  while (aacenc_check_config(rate, ch, hi + 1, 0) == 0) ++hi;
  return {lo, hi};
}

struct MatrixRun {
  std::uint32_t rate, ch, bit_rate, effort, tns;
  const Input* input;
};

std::vector<MatrixRun> matrix() {
  std::vector<MatrixRun> runs;
  for (const std::uint32_t rate : kRates)
    for (std::uint32_t ch = 1; ch <= 2; ++ch) {
      const auto [lo, hi] = rate_limits(rate, ch);
      for (const std::uint32_t br : {lo, (lo + hi) / 2, hi})
        for (std::uint32_t effort = 0; effort <= 3; ++effort)
          for (std::uint32_t tns = 0; tns <= 1; ++tns)
            for (const Input& in : kInputs) runs.push_back({rate, ch, br, effort, tns, &in});
    }
  std::mt19937 rng(30);
  std::shuffle(runs.begin(), runs.end(), rng);
  return runs;
}

TEST(AacencMatrix, EveryConfigurationDecodesCleanWithinItsLimits) {
  const auto runs = matrix();
  const int n = tsup::campaign_runs(8, static_cast<int>(runs.size()));
  for (int r = 0; r < n; ++r) {
    const MatrixRun& k = runs[r];
    SCOPED_TRACE(std::to_string(k.rate) + " Hz " + std::to_string(k.ch) + " ch " + std::to_string(k.bit_rate) +
                 " bit/s effort " + std::to_string(k.effort) + " tns " + std::to_string(k.tns) + " " + k.input->name);
    const auto in = sox_pcm(k.rate, *k.input);
    ASSERT_EQ(2u * 1024 * kFrames, in.size());
    // Two runs, the second on a work block holding other bytes: the same
    // stream, so nothing depends on what the block held before.
    std::vector<std::uint8_t> streams[2];
    testing::internal::CaptureStderr();
    codec_test::log_lines().clear();
    std::vector<std::int16_t> input = in;  // a mono run gets silence on the right
    if (k.ch == 1)
      for (std::size_t i = 1; i < input.size(); i += 2) input[i] = 0;
    for (int pass = 0; pass < 2; ++pass) {
      aactest::ModuleRun run;
      run.rate = k.rate;
      run.channels = k.ch;
      run.bit_rate = k.bit_rate;
      run.effort = k.effort;
      run.tns = k.tns;
      run.work_fill = pass == 0 ? 0x00 : 0xFF;
      run.after_frame = [&](int f) {
        const std::uint32_t bits = aacenc_cfg.frame_bits;
        EXPECT_GT(bits, 56u) << "frame " << f;
        EXPECT_LE(bits - 56, 6144u * k.ch) << "frame " << f;
        const aac_core_t* core = aacenc_module()->handle->enc->core;
        for (int e = 0; core != nullptr && e < core->list.element_count; ++e) {
          EXPECT_GE(core->qc.budget[e].reservoir_fill, 0) << "frame " << f;
          EXPECT_LE(core->qc.budget[e].reservoir_fill, core->qc.budget[e].reservoir_size) << "frame " << f;
        }
      };
      const aactest::Encoded e = aactest::encode_module(input, run);
      EXPECT_EQ(0, e.init);
      streams[pass] = e.stream;
    }
    EXPECT_TRUE(streams[0] == streams[1]) << "two runs differ";
    const auto& stream = streams[0];
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The writer's ERROR and LAV lines, and any other, go to the system log.
    EXPECT_TRUE(codec_test::log_lines().empty()) << codec_test::log_lines().front();
    const std::string path = aactest::temp_file("matrix.aac");
    aactest::write_file(path, stream);
    std::string log;
    const auto pcm = aactest::ffmpeg_decode(path, "", &log);
    EXPECT_EQ("", log);
    EXPECT_EQ(static_cast<std::size_t>(k.ch) * 1024 * kFrames, pcm.size());
  }
}

}  // namespace
