// The encoder as the audio task runs it, 48 kHz stereo at 128000 bit/s in
// ADTS, held to what a player sees: the headers, ffprobe's view, ffmpeg's
// decode, the delay, the quality, the lowpass and the bytes spent.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacenc_instance.h"
#include "aacenc_module.h"
#include "codec/aac_enc.h"
#include "test_support/tool_cache.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 60;
constexpr int kDelay = 1600;

std::vector<std::int16_t> sox_pcm(const std::string& name, const std::string& effects) {
  return aactest::sox_stereo(name, kRate, effects);
}

aactest::Encoded encode_t(const std::vector<std::int16_t>& in) {
  const aactest::Encoded e = aactest::encode_module(in, {});
  EXPECT_EQ(0, e.init);
  return e;
}

double channel_snr(const std::vector<std::int16_t>& in, const std::vector<std::int16_t>& dec, int ch, int lag) {
  double sig = 0, err = 0;
  for (std::size_t i = 4096; 2 * (i + lag) + 1 < dec.size() && 2 * i < in.size(); ++i) {
    const double x = in[2 * i + ch], y = dec[2 * (i + lag) + ch];
    sig += x * x;
    err += (x - y) * (x - y);
  }
  return 10 * std::log10(sig / std::max(err, 1.0));
}

// Mean power per bin of Hann-windowed 4096-point blocks of one channel.
std::vector<double> power_spectrum(const std::vector<std::int16_t>& pcm, int ch) {
  constexpr int kN = 4096;
  std::vector<double> acc(kN / 2, 0.0);
  for (std::size_t start = 4096; 2 * (start + kN) <= pcm.size(); start += kN) {
    std::vector<std::complex<double>> x(kN);
    for (int i = 0; i < kN; ++i)
      x[i] = pcm[2 * (start + i) + ch] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kN));
    for (int i = 1, j = 0; i < kN; ++i) {  // iterative radix-2
      int bit = kN >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(x[i], x[j]);
    }
    for (int len = 2; len <= kN; len <<= 1) {
      const std::complex<double> w = std::polar(1.0, -2 * std::numbers::pi / len);
      for (int i = 0; i < kN; i += len) {
        std::complex<double> wk = 1;
        for (int k = 0; k < len / 2; ++k, wk *= w) {
          const auto u = x[i + k], v = x[i + k + len / 2] * wk;
          x[i + k] = u + v;
          x[i + k + len / 2] = u - v;
        }
      }
    }
    for (int k = 0; k < kN / 2; ++k) acc[k] += std::norm(x[k]);
  }
  return acc;
}

double band_mean(const std::vector<double>& p, double lo_hz, double hi_hz) {
  const double hz = static_cast<double>(kRate) / (2.0 * static_cast<double>(p.size()));
  double s = 0;
  int n = 0;
  for (std::size_t k = 0; k < p.size(); ++k)
    if (k * hz >= lo_hz && k * hz < hi_hz) s += p[k], ++n;
  return s / n;
}

TEST(AacAdtsProof, TonesAt48kStereoDecodeAlignedAndWithinBudget) {
  // Tones from sample 0 and silence for the last three frames: both ends
  // of the tones bound the overlap, so a lag a period off scores less.
  const auto in = sox_pcm("aac-tones-1k-3k", std::to_string((kFrames - 3) * 1024) +
                                                 "s sine 1000 sine 3000 vol 0.5 pad 0 3072s");
  ASSERT_EQ(2u * 1024 * kFrames, in.size());
  const aactest::Encoded e = encode_t(in);

  // Every frame starts with the same fixed header bytes where the one before
  // ended, and the length field covers the whole frame.
  std::size_t at = 0;
  for (std::size_t f = 0; f < e.frame_bytes.size(); ++f) {
    ASSERT_LE(at + 7, e.stream.size());
    const std::uint8_t* h = &e.stream[at];
    ASSERT_EQ(0xFF, h[0]) << f;
    ASSERT_EQ(0xF9, h[1]) << f;
    ASSERT_EQ(0x4C, h[2]) << f;
    ASSERT_EQ(0x80, h[3] & 0xFC) << f;
    const std::uint32_t len = ((h[3] & 3u) << 11) | (h[4] << 3) | (h[5] >> 5);
    ASSERT_EQ(e.frame_bytes[f], len) << f;
    at += len;
  }
  EXPECT_EQ(e.stream.size(), at);

  // The frames spend from the sum of their budgets up to that plus the
  // reservoir, which starts full (9552 bits).
  static constexpr std::uint32_t kBudget[] = {2728, 2728, 2736};
  std::uint64_t budget_bits = 0;
  for (std::size_t f = 0; f < e.frame_bytes.size(); ++f) budget_bits += kBudget[f % 3];
  EXPECT_GE(e.stream.size(), budget_bits / 8);
  EXPECT_LE(e.stream.size(), budget_bits / 8 + 1194);

  const std::string path = aactest::temp_file("proof_tones.aac");
  aactest::write_file(path, e.stream);
  int status = 0;
  EXPECT_EQ("codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=2\n",
            aactest::run("ffprobe -v error -select_streams a:0 -show_entries "
                         "stream=codec_name,profile,sample_rate,channels -of default=nw=1 " +
                             path + " 2>&1",
                         &status));
  EXPECT_EQ(0, status);
  std::string log;
  const auto dec = aactest::ffmpeg_decode(path, "", &log);
  EXPECT_EQ("", log);
  ASSERT_EQ(in.size(), dec.size());

  // The decode lines up with the input at the encoder's delay and nowhere
  // else.
  int best = -1;
  double best_sum = 0;
  const std::size_t frames = dec.size() / 2;
  for (int lag = 0; lag <= 2 * kDelay; ++lag) {
    double s = 0;
    for (std::size_t i = 0; i + lag < frames; ++i)
      s += static_cast<double>(in[2 * i]) * dec[2 * (i + lag)] + static_cast<double>(in[2 * i + 1]) * dec[2 * (i + lag) + 1];
    if (best < 0 || s > best_sum) best = lag, best_sum = s;
  }
  EXPECT_EQ(kDelay, best);
  for (int ch = 0; ch < 2; ++ch) EXPECT_GE(channel_snr(in, dec, ch, kDelay), 25.0) << "channel " << ch;
}

TEST(AacAdtsProof, WhiteNoiseStopsAtTheLowpass) {
  const auto in = sox_pcm("aac-white", std::to_string(kFrames * 1024) + "s whitenoise vol 0.5");
  const aactest::Encoded e = encode_t(in);
  const std::string path = aactest::temp_file("proof_noise.aac");
  aactest::write_file(path, e.stream);
  std::string log;
  const auto dec = aactest::ffmpeg_decode(path, "", &log);
  EXPECT_EQ("", log);
  ASSERT_GT(dec.size(), 8u * 4096);
  for (int ch = 0; ch < 2; ++ch) {
    const auto p = power_spectrum(dec, ch);
    const double pass = band_mean(p, 5000, 10000), stop = band_mean(p, 15500, 24000);
    EXPECT_GE(10 * std::log10(pass / std::max(stop, 1e-30)), 60.0) << "channel " << ch;
  }
}

}  // namespace
