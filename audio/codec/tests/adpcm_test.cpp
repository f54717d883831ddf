// ADPCM_DEC and ADPCM_ENC driven as the audio services drive them, against
// the block layout's edges, and against sox and ffmpeg on WAVE files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "codec/adpcm.h"

namespace {

using Pcm = std::vector<std::uint32_t>;    // stereo pair words
using Block = std::vector<std::uint32_t>;  // block words

// The decode service's steps: samples per block and channels once, then the
// two pointers and the frame call per block. Room past the block's pairs is
// filled with a guard that must stay.
constexpr std::uint32_t kGuard = 0xA5A55A5Au;

Pcm decode_block(const Block& block, std::uint32_t spb, std::uint8_t channels, std::uint16_t* consumed) {
  Pcm out(spb + 4, kGuard);
  Block in = block;
  in.resize(in.size() + 4, 0xFFFFFFFFu);  // words past the block must not be read
  adpcmdec_cfg.samples_per_block = spb;
  adpcmdec_cfg.channels = channels;
  adpcmdec_cfg.input = in.data();
  adpcmdec_cfg.output = out.data();
  adpcmdec_decode_frame();
  *consumed = adpcmdec_cfg.bytes_consumed;
  for (std::size_t i = spb; i < out.size(); ++i) EXPECT_EQ(kGuard, out[i]) << "pair " << i << " written";
  out.resize(spb);
  return out;
}

// The encode service's steps: state zeroed at the stream start, then one
// frame call per block, the input advanced by samples-per-block pairs.
std::vector<Block> encode_stream(const Pcm& pcm, std::uint32_t spb, std::uint8_t channels) {
  adpcmenc_cfg.samples_per_block = spb;
  adpcmenc_cfg.channels = channels;
  adpcmenc_cfg.predictor[0] = adpcmenc_cfg.predictor[1] = 0;
  adpcmenc_cfg.step_index[0] = adpcmenc_cfg.step_index[1] = 0;
  std::vector<Block> blocks;
  for (std::size_t at = 0; at + spb <= pcm.size(); at += spb) {
    Block out(adpcm_block_bytes(spb, 2) / 4 + 4, kGuard);
    adpcmenc_cfg.input = pcm.data() + at;
    adpcmenc_cfg.output = out.data();
    adpcmenc_encode_frame();
    const std::size_t words = adpcmenc_cfg.bytes_produced / 4u;
    EXPECT_EQ(adpcm_block_bytes(spb, channels == 2 ? 2 : 1), adpcmenc_cfg.bytes_produced);
    for (std::size_t i = words; i < out.size(); ++i) EXPECT_EQ(kGuard, out[i]) << "word " << i << " written";
    out.resize(words);
    blocks.push_back(out);
  }
  return blocks;
}

Pcm tone(std::size_t pairs, double f_left, double f_right, double amp = 20000.0) {
  Pcm p(pairs);
  for (std::size_t n = 0; n < pairs; ++n)
    p[n] = codec::pair_make(static_cast<std::int16_t>(std::lround(amp * std::sin(f_left * static_cast<double>(n)))),
                            static_cast<std::int16_t>(std::lround(amp * std::sin(f_right * static_cast<double>(n)))));
  return p;
}

std::uint32_t header(std::int16_t p, std::uint32_t index) { return static_cast<std::uint16_t>(p) | index << 16; }

TEST(AdpcmTables, StepTableGrowsByATenthAndIndexTableRepeatsForTheSign) {
  EXPECT_EQ(7, adpcm::kStepTable[0]);
  EXPECT_EQ(32767, adpcm::kStepTable[adpcm::kMaxIndex]);
  for (int i = 1; i <= adpcm::kMaxIndex; ++i) {
    // Each step is the last times 1.1, rounded (the small ones to a whole
    // step, the large ones within 1 %).
    const double want = 1.1 * adpcm::kStepTable[i - 1];
    EXPECT_LE(std::abs(adpcm::kStepTable[i] - want), std::max(1.0, 0.01 * want)) << i;
  }
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(adpcm::kIndexTable[c], adpcm::kIndexTable[c + 8]);
    EXPECT_EQ(c < 4 ? -1 : 2 * (c - 3), adpcm::kIndexTable[c]) << c;
  }
}

TEST(AdpcmSetup, VersionRecordsAndNothingElse) {
  adpcmdec_cfg = {};
  adpcmdec_cfg.samples_per_block = 77;
  adpcmdec_setup();
  adpcmdec_setup();
  EXPECT_EQ(0, std::memcmp(adpcmdec_cfg.version.revision, "1396\0\0\0\0", 8));
  EXPECT_TRUE(std::string(adpcmdec_cfg.version.repository_path).ends_with("/svn/audio/trunk/ADPCM_DEC/ARM_9"));
  EXPECT_EQ(77u, adpcmdec_cfg.samples_per_block);
  adpcmenc_cfg = {};
  adpcmenc_cfg.channels = 2;
  adpcmenc_setup();
  EXPECT_EQ(0, std::memcmp(adpcmenc_cfg.version.revision, "1397\0\0\0\0", 8));
  EXPECT_TRUE(std::string(adpcmenc_cfg.version.repository_path).ends_with("/svn/audio/trunk/ADPCM_ENC/ARM_9"));
  EXPECT_EQ(2, adpcmenc_cfg.channels);
}

// One code after a header: the second sample and the index it leaves.
struct CodeCase {
  const char* what;
  std::uint32_t header;
  unsigned code;
  std::int16_t sample;
  std::uint8_t index;
};

TEST(AdpcmDecoder, SingleCodesAtTheClampsAndHeaderIndexPastTheTable) {
  const CodeCase cases[] = {
      {"zero code at index 0", header(0, 0), 0, 0, 0},
      {"8 moves down by step >> 3", header(100, 10), 8, 98, 9},
      {"8 at index 0: step >> 3 is 0, index stays 0", header(-5, 0), 8, -5, 0},
      {"7 adds step/8+step+step/2+step/4", header(0, 5), 7, 22, 13},
      {"15 subtracts the same", header(0, 5), 15, -22, 13},
      {"4 at index 87: index clamps to 88, sample saturates", header(0, 87), 4, 32767, 88},
      {"4 at index 60", header(0, 60), 4, 2272 + 284, 62},
      {"7 at 88 saturates high", header(32000, 88), 7, 32767, 88},
      {"15 at 88 saturates low", header(-32000, 88), 15, -32768, 88},
      {"top byte of the header ignored", header(100, 10) | 0xFF000000u, 8, 98, 9},
      {"header index 89 taken as 88", header(0, 89), 4, 32767, 88},
      {"header index 255 taken as 88", header(0, 255), 3, 4095 + 16383 + 8191, 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint16_t consumed = 0;
    const Pcm out = decode_block({c.header, c.code}, 2, 1, &consumed);
    EXPECT_EQ(8, consumed);
    EXPECT_EQ(static_cast<std::int16_t>(c.header & 0xFFFF), codec::pair_left(out[0]));
    EXPECT_EQ(c.sample, codec::pair_left(out[1]));
    EXPECT_EQ(c.sample, codec::pair_right(out[1]));
    EXPECT_EQ(c.index, adpcmdec_cfg.step_index[0]);
  }
}

// Nibble order and word interleave: channel 0 counts codes 0,1,..., channel
// 1 holds 8s (each one step >> 3 down) in a layout built by hand.
TEST(AdpcmDecoder, NibblesLowFirstWordsAlternateAndPartialWordsIgnoreTheirTail) {
  // 11 samples: 10 codes a channel, two words each, the second partly used.
  const Block block = {header(0, 0), header(1000, 40),
                       0x44444444u, 0x88888888u,   // 8 codes each
                       0xFFFFFF44u, 0xFFFFFF88u};  // 2 codes each, the tail garbage
  std::uint16_t consumed = 0;
  const Pcm out = decode_block(block, 11, 2, &consumed);
  EXPECT_EQ(24, consumed);
  adpcm::Channel left{0, 0}, right{1000, 40};
  for (std::uint32_t n = 1; n < 11; ++n) {
    EXPECT_EQ(adpcm::decode_code(left, 4), codec::pair_left(out[n])) << n;
    EXPECT_EQ(adpcm::decode_code(right, 8), codec::pair_right(out[n])) << n;
  }
  // Low nibble first: 0x...21 gives code 1 before code 2.
  const Pcm order = decode_block({header(0, 20), 0x00000021u}, 3, 1, &consumed);
  adpcm::Channel ch{0, 20};
  EXPECT_EQ(adpcm::decode_code(ch, 1), codec::pair_left(order[1]));
  EXPECT_EQ(adpcm::decode_code(ch, 2), codec::pair_left(order[2]));
}

// Block sizes by samples per block and channels, both directions.
struct SizeCase {
  std::uint32_t spb;
  std::uint8_t channels;
  std::uint16_t bytes;
};

TEST(AdpcmBlocks, SizesAtWordEdgesEmptyBlocksAndTheWaveBlock) {
  const SizeCase cases[] = {
      {2041, 2, 2048}, {2041, 1, 1024}, {1, 2, 8},   {1, 1, 4},   {2, 2, 16}, {9, 2, 16},
      {10, 2, 24},     {17, 1, 12},     {18, 1, 16}, {1017, 2, 1024}, {505, 7, 256}, {0, 2, 0}, {0, 1, 0},
  };
  const Pcm pcm = tone(2041, 0.05, 0.031);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.spb) + " samples, channels " + std::to_string(c.channels));
    const Pcm in(pcm.begin(), pcm.begin() + c.spb);
    adpcmenc_cfg.samples_per_block = c.spb;
    adpcmenc_cfg.channels = c.channels;
    adpcmenc_cfg.step_index[0] = adpcmenc_cfg.step_index[1] = 0;
    Block blk(c.bytes / 4 + 4, kGuard);
    adpcmenc_cfg.input = in.data();
    adpcmenc_cfg.output = blk.data();
    adpcmenc_cfg.bytes_produced = 0xBEEF;
    adpcmenc_encode_frame();
    EXPECT_EQ(c.bytes, adpcmenc_cfg.bytes_produced);
    for (std::size_t i = c.bytes / 4; i < blk.size(); ++i) EXPECT_EQ(kGuard, blk[i]) << i;
    blk.resize(c.bytes / 4);
    adpcmdec_cfg.bytes_consumed = 0xBEEF;
    std::uint16_t consumed = 0;
    const Pcm out = decode_block(blk, c.spb, c.channels, &consumed);
    EXPECT_EQ(c.bytes, consumed);
    if (c.spb == 0) continue;
    EXPECT_EQ(in[0] & 0xFFFFu, out[0] & 0xFFFFu);
    // A partly filled last word has zeros past its last code.
    const std::uint32_t codes = (c.spb - 1) % 8;
    if (codes != 0) {
      EXPECT_EQ(0u, blk.back() >> (4 * codes));
    }
  }
}

TEST(AdpcmBlocks, MonoDecodesToEqualHalvesAndIgnoresTheRightInput) {
  Pcm with_right = tone(2041, 0.05, 0.2);
  Pcm silent_right = with_right;
  for (auto& w : silent_right) w &= 0xFFFFu;
  const auto a = encode_stream(with_right, 2041, 1);
  const auto b = encode_stream(silent_right, 2041, 1);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(a, b);
  std::uint16_t consumed = 0;
  const Pcm out = decode_block(a[0], 2041, 1, &consumed);
  EXPECT_EQ(1024, consumed);
  for (const auto w : out) ASSERT_EQ(codec::pair_left(w), codec::pair_right(w));
}

TEST(AdpcmBlocks, SecondBlockCarriesTheReachedIndexAndRestartsThePredictor) {
  const Pcm pcm = tone(2 * 505, 0.07, 0.013);
  const auto blocks = encode_stream(pcm, 505, 2);
  ASSERT_EQ(2u, blocks.size());
  // The first block's end state, as its decode leaves it.
  std::uint16_t consumed = 0;
  decode_block(blocks[0], 505, 2, &consumed);
  const std::uint8_t reached[2] = {adpcmdec_cfg.step_index[0], adpcmdec_cfg.step_index[1]};
  EXPECT_EQ(header(codec::pair_left(pcm[505]), reached[0]), blocks[1][0]);
  EXPECT_EQ(header(codec::pair_right(pcm[505]), reached[1]), blocks[1][1]);
  EXPECT_EQ(header(codec::pair_left(pcm[0]), 0), blocks[0][0]);
  EXPECT_NE(0, reached[0]);
}

// Decoding our blocks reproduces the encoder's own reconstruction, and the
// reconstruction follows the input closely.
TEST(AdpcmBlocks, RoundTripFollowsTheInput) {
  const Pcm pcm = tone(4 * 2041, 0.02, 0.11, 30000.0);
  const auto blocks = encode_stream(pcm, 2041, 2);
  double err = 0, sig = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::uint16_t consumed = 0;
    const Pcm out = decode_block(blocks[b], 2041, 2, &consumed);
    for (std::size_t n = 0; n < out.size(); ++n) {
      for (int half = 0; half < 2; ++half) {
        const double x = half ? codec::pair_right(pcm[b * 2041 + n]) : codec::pair_left(pcm[b * 2041 + n]);
        const double y = half ? codec::pair_right(out[n]) : codec::pair_left(out[n]);
        sig += x * x;
        err += (x - y) * (x - y);
      }
    }
    if (b + 1 == blocks.size()) {
      EXPECT_EQ(adpcmenc_cfg.predictor[0], codec::pair_left(out.back()));
      EXPECT_EQ(adpcmenc_cfg.predictor[1], codec::pair_right(out.back()));
    }
  }
  EXPECT_GT(10.0 * std::log10(sig / err), 25.0);
}

// --- WAVE files through codec_tool: ffmpeg and sox as independent peers ----

std::string sh(const std::string& cmd) {
  int status = 0;
  const std::string out = aactest::run(cmd, &status);
  EXPECT_EQ(0, status) << cmd << "\n" << out;
  return out;
}

// A tool's 16-bit output read back as stereo pairs (mono doubled).
Pcm read_s16(const std::string& cmd, int channels) {
  int status = 0;
  const std::string raw = aactest::run(cmd, &status);
  EXPECT_EQ(0, status) << cmd;
  Pcm p;
  const std::size_t frame = 2u * static_cast<std::size_t>(channels);
  for (std::size_t at = 0; at + frame <= raw.size(); at += frame) {
    const auto s = [&](std::size_t o) {
      return static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[o]) | static_cast<std::uint8_t>(raw[o + 1]) << 8);
    };
    p.push_back(codec::pair_make(s(at), channels == 2 ? s(at + 2) : s(at)));
  }
  return p;
}

int max_diff(const Pcm& a, const Pcm& b) {
  int m = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    m = std::max(m, std::abs(codec::pair_left(a[i]) - codec::pair_left(b[i])));
    m = std::max(m, std::abs(codec::pair_right(a[i]) - codec::pair_right(b[i])));
  }
  return m;
}

// How far `b` stands from `a`, in dB of `a`'s power.
double snr_db(const Pcm& a, const Pcm& b) {
  double sig = 0, err = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    for (const auto f : {codec::pair_left, codec::pair_right}) {
      const double x = f(a[i]), y = f(b[i]);
      sig += x * x;
      err += (x - y) * (x - y);
    }
  }
  return err == 0 ? 200.0 : 10.0 * std::log10(sig / err);
}

std::string probe(const std::string& path) {
  return sh("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + path);
}

class AdpcmPeers : public ::testing::TestWithParam<int> {};

// ffmpeg's IMA WAVE blocks decode in codec_tool exactly as sox decodes them
// (the reference arithmetic; ffmpeg's own decoder rounds the difference
// another way, so it is held only to a close match).
TEST_P(AdpcmPeers, FfmpegBlocksDecodeAsSoxDecodesThem) {
  const int channels = GetParam();
  const std::string tag = std::to_string(channels);
  const std::string wav = aactest::temp_file("ff" + tag + ".wav"), ours = aactest::temp_file("ffdec" + tag + ".wav");
  sh("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=0.6' "
     "-f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:duration=0.6:amplitude=0.5' "
     "-filter_complex '[0][1]amerge=inputs=2' -ac " + tag + " -c:a adpcm_ima_wav -block_size " +
     std::to_string(channels * 1024) + " " + wav);
  EXPECT_EQ("adpcm_ima_wav,48000," + tag + "\n", probe(wav));
  sh(std::string(CODEC_TOOL_BIN) + " adpcm decode " + wav + " " + ours);
  const Pcm mine = read_s16("sox " + ours + " -t s16 -", channels);
  ASSERT_GE(mine.size(), 10u * 2041u);
  EXPECT_EQ(0u, mine.size() % 2041u);
  Pcm sox = read_s16("sox " + wav + " -t s16 -", channels);
  ASSERT_GE(sox.size(), mine.size());
  sox.resize(mine.size());
  EXPECT_TRUE(mine == sox) << "max diff " << max_diff(mine, sox);
  const Pcm ff = read_s16("ffmpeg -nostdin -v error -i " + wav + " -f s16le -", channels);
  EXPECT_GT(snr_db(mine, ff), 40.0);
}

// codec_tool's blocks (0x11, 2041 samples a block) decode in sox to exactly
// codec_tool's own decode, and in ffmpeg close to it and to the source.
TEST_P(AdpcmPeers, OurBlocksDecodeInSoxAsHere) {
  const int channels = GetParam();
  const std::string tag = std::to_string(channels);
  const std::string src = aactest::temp_file("src" + tag + ".wav"), enc = aactest::temp_file("enc" + tag + ".wav"),
                    dec = aactest::temp_file("dec" + tag + ".wav");
  sh("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=0.51' "
     "-f lavfi -i 'sine=frequency=3000:sample_rate=48000:duration=0.51' -filter_complex '[0][1]amerge=inputs=2' -ac " +
     tag + " -c:a pcm_s16le " + src);
  sh(std::string(CODEC_TOOL_BIN) + " adpcm encode " + src + " " + enc);
  EXPECT_EQ("adpcm_ima_wav,48000," + tag + "\n", probe(enc));
  sh(std::string(CODEC_TOOL_BIN) + " adpcm decode " + enc + " " + dec);
  const Pcm mine = read_s16("sox " + dec + " -t s16 -", channels);
  const Pcm in = read_s16("sox " + src + " -t s16 -", channels);
  ASSERT_EQ((in.size() + 2040) / 2041 * 2041, mine.size());
  const Pcm sox = read_s16("sox " + enc + " -t s16 -", channels);
  EXPECT_EQ(mine.size(), sox.size());
  EXPECT_TRUE(mine == sox) << "max diff " << max_diff(mine, sox);
  const Pcm ff = read_s16("ffmpeg -nostdin -v error -i " + enc + " -f s16le -", channels);
  EXPECT_GT(snr_db(mine, ff), 40.0);
  EXPECT_GT(snr_db(in, mine), 25.0);
}

INSTANTIATE_TEST_SUITE_P(Channels, AdpcmPeers, ::testing::Values(1, 2));

}  // namespace
