// HE-AAC decoded whole by AAC_DEC (core, SBR payloads, the SBR stage) and
// compared with ffmpeg's decode of the same tools/sbr_streams.py streams:
// the rate doubles, every frame gives 2048 samples, and the output lines up
// with ffmpeg's in length and third-octave energies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacdec_sbr_if.h"
#include "aacdec_test_util.h"
#include "codec/aac_dec.h"
#include "sbrdec_channel.h"
#include "test_support/tool_cache.h"

namespace {

struct Stream {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> ref;  // ffmpeg's decode: two channels, interleaved
  std::string error;
};

Stream make(const std::string& name, const std::string& args) {
  const std::string script = tsup::source_path("tools/sbr_streams.py");
  Stream s;
  std::string err;
  const std::string dir = tsup::cached_commands(
      "sbr-decode-" + name,
      {"python3 " + script + " out " + args,
       "ffmpeg -nostdin -v error -i out -f s16le -ac 2 -acodec pcm_s16le ref.raw"},
      {"ffmpeg", "python3"}, aacdtest::sbr_streams_digest(), &err);
  if (dir.empty()) {
    s.error = err.empty() ? "the stream could not be made" : err;
    return s;
  }
  s.bytes = aacdtest::read_file(dir + "/out");
  const auto raw = aacdtest::read_file(dir + "/ref.raw");
  s.ref.resize(raw.size() / 2);
  std::memcpy(s.ref.data(), raw.data(), s.ref.size() * 2);
  return s;
}

std::vector<double> channel(const std::vector<std::int16_t>& pcm, int channels, int c) {
  std::vector<double> out;
  for (std::size_t i = static_cast<std::size_t>(c); i < pcm.size(); i += static_cast<std::size_t>(channels))
    out.push_back(pcm[i]);
  return out;
}

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * M_PI / static_cast<double>(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t j = 0; j < len / 2; ++j, w *= wl) {
        const auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
      }
    }
  }
}

// Mean-square power per third-octave band from 250 Hz to fmax, from 32768
// samples after `skip`.
std::vector<double> third_octaves(const std::vector<double>& x, int rate, std::size_t skip, double fmax) {
  const std::size_t n = 32768;
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n);
    a[i] = skip + i < x.size() ? x[skip + i] * w : 0.0;
  }
  fft(a);
  std::vector<double> out;
  for (double fc = 250; fc * std::pow(2, 1 / 6.0) < fmax; fc *= std::pow(2, 1 / 3.0)) {
    double sum = 0;
    for (std::size_t k = 1; k < n / 2; ++k) {
      const double f = static_cast<double>(k) * rate / static_cast<double>(n);
      if (f >= fc / std::pow(2, 1 / 6.0) && f < fc * std::pow(2, 1 / 6.0)) sum += std::norm(a[k]);
    }
    out.push_back(2 * sum / (static_cast<double>(n) * n * 0.375) + 1e-3);
  }
  return out;
}

// Third-octave bands within 40 dB of the strongest agree to `db`.
void expect_bands_close(const std::vector<double>& ours, const std::vector<double>& ref, double db,
                        const std::string& what) {
  ASSERT_EQ(ours.size(), ref.size());
  const double top = *std::max_element(ref.begin(), ref.end());
  int compared = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (ref[i] < top * 1e-4) continue;
    ++compared;
    EXPECT_NEAR(0.0, 10 * std::log10(ours[i] / ref[i]), db) << what << " band " << i;
  }
  EXPECT_GT(compared, 2) << what;
}

struct Case {
  const char* name;
  const char* args;
  int core_rate;
  int channels;
};

// Every SBR core rate, mono and stereo, coupled and not, a strong high band
// with noise floors, sinusoids and inverse filtering.
const Case kCases[] = {
    {"mono8000", "--rate 8000 --channels 1 --frames 30", 8000, 1},
    {"mono11025", "--rate 11025 --channels 1 --frames 30", 11025, 1},
    {"mono12000", "--rate 12000 --channels 1 --frames 30 --level 26", 12000, 1},
    {"mono16000", "--rate 16000 --channels 1 --frames 30 --level 30 --noise 10", 16000, 1},
    {"mono22050", "--rate 22050 --channels 1 --frames 30 --level 30 --noise 8 --grid fixfix2", 22050, 1},
    {"mono24000", "--rate 24000 --channels 1 --frames 30 --invf 2 --harmonic --level 28", 24000, 1},
    {"stereo22050", "--rate 22050 --channels 2 --frames 30 --level 30", 22050, 2},
    {"stereo24000c", "--rate 24000 --channels 2 --frames 30 --coupling --balance 16 --level 28", 24000, 2},
    {"stereo16000v", "--rate 16000 --channels 2 --frames 30 --grid varvar --level 24", 16000, 2},
};

TEST(SbrDecode, HeAacAtTwiceTheCoreRateAsFfmpegDecodesIt) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const Stream s = make(k.name, k.args);
    ASSERT_TRUE(s.error.empty()) << s.error;
    aacdtest::DecodeRun run;
    const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, run);
    EXPECT_FALSE(d.overrun);
    EXPECT_EQ(static_cast<std::uint32_t>(2 * k.core_rate), d.rate);
    EXPECT_EQ(static_cast<std::uint32_t>(k.channels), d.channels);
    for (const auto& c : d.calls) {
      if (c.ready) {
        EXPECT_EQ(2048u, c.samples);
        EXPECT_EQ(1u, c.kind);
      }
    }
    // The same length as ffmpeg's (both put the SBR delay first).
    ASSERT_EQ(s.ref.size() / 2, d.pcm.size() / static_cast<std::size_t>(k.channels));
    for (int c = 0; c < k.channels; ++c) {
      const auto ours = channel(d.pcm, k.channels, c), ref = channel(s.ref, 2, c);
      expect_bands_close(third_octaves(ours, k.core_rate * 2, 4096, 16000),
                         third_octaves(ref, k.core_rate * 2, 4096, 16000), 1.5,
                         std::string(k.name) + " channel " + std::to_string(c));
    }
  }
}

TEST(SbrDecode, PayloadsWithoutAnyHeaderUpsampleTheCore) {
  // No header ever: plain upsampling, the rate still doubles.
  const Stream none = make("noheader", "--rate 22050 --channels 1 --frames 20 --header-every -1");
  ASSERT_TRUE(none.error.empty()) << none.error;
  const aacdtest::Decoded d = aacdtest::decode_module(none.bytes, {});
  EXPECT_EQ(44100u, d.rate);
  EXPECT_FALSE(d.overrun);
  EXPECT_EQ(none.ref.size() / 2, d.pcm.size());
  for (const auto& c : d.calls) {
    if (c.ready) {
      EXPECT_EQ(2048u, c.samples);
    }
  }
}

TEST(SbrDecode, FramesWithoutPayloadStayAtTheOutputRate) {
  const Stream s = make("nosbrfrom", "--rate 24000 --channels 1 --frames 30 --level 30 --no-sbr-from 15");
  ASSERT_TRUE(s.error.empty()) << s.error;
  const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, {});
  EXPECT_FALSE(d.overrun);
  for (const auto& c : d.calls) {
    if (c.ready) {
      EXPECT_EQ(2048u, c.samples);
      EXPECT_EQ(48000u, c.rate);
    }
  }
}

// SBR runs at twice the core rate and no higher than 48000 Hz: a 48000 Hz
// core with SBR payloads plays as the core alone, at its own rate, 1024 words
// a frame, sample for sample the stream without the payloads.
TEST(SbrDecode, AFortyEightKilohertzCoreIsDecodedAlone) {
  for (const char* channels : {"1", "2"}) {
    SCOPED_TRACE(std::string("channels ") + channels);
    const std::string args = std::string("--rate 48000 --frames 20 --level 30 --channels ") + channels;
    const Stream with = make(std::string("core48000-") + channels, args);
    const Stream without = make(std::string("core48000-none-") + channels, args + " --no-sbr-from 0");
    ASSERT_TRUE(with.error.empty()) << with.error;
    ASSERT_TRUE(without.error.empty()) << without.error;
    ASSERT_GT(with.bytes.size(), without.bytes.size());  // the payloads are there
    const aacdtest::Decoded d = aacdtest::decode_module(with.bytes, {});
    const aacdtest::Decoded alone = aacdtest::decode_module(without.bytes, {});
    EXPECT_FALSE(d.overrun);
    EXPECT_EQ(48000u, d.rate);
    EXPECT_EQ(static_cast<std::uint32_t>(std::stoi(channels)), d.channels);
    int frames = 0;
    for (const auto& c : d.calls) {
      EXPECT_EQ(0u, c.error);
      if (c.ready) {
        ++frames;
        EXPECT_EQ(1024u, c.samples);
        EXPECT_EQ(48000u, c.rate);
      }
    }
    EXPECT_EQ(20, frames);
    EXPECT_EQ(alone.pcm.size(), d.pcm.size());
    EXPECT_TRUE(alone.pcm == d.pcm);
    double energy = 0;
    for (const std::int16_t v : d.pcm) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 0.0);  // a noise core, not silence
  }
}

// Downsampled: two channels at the core rate, 1024 words a frame, of the
// output kind given, with ffmpeg's energies up to 10 kHz.
void expect_downsampled_as_ffmpeg(const Stream& s, int core_rate, std::uint32_t kind, const std::string& what) {
  aacdtest::DecodeRun down;
  down.downsampled = 1;
  const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, down);
  EXPECT_FALSE(d.overrun);
  EXPECT_EQ(static_cast<std::uint32_t>(core_rate), d.rate);
  for (const auto& c : d.calls)
    if (c.ready) {
      EXPECT_EQ(1024u, c.samples);
      EXPECT_EQ(kind, c.kind);
    }
  ASSERT_EQ(2u, d.channels);
  for (int c = 0; c < 2; ++c)
    expect_bands_close(third_octaves(channel(d.pcm, 2, c), core_rate, 2048, 10000),
                       third_octaves(channel(s.ref, 2, c), 2 * core_rate, 4096, 10000), 1.5, what);
}

TEST(SbrDecode, DownsampledModeAndMonoDownmix) {
  const Stream s = make("stereo22050dm", "--rate 22050 --channels 2 --frames 30 --level 30");
  ASSERT_TRUE(s.error.empty()) << s.error;
  expect_downsampled_as_ffmpeg(s, 22050, 1, "downsampled");

  aacdtest::DecodeRun mono;
  mono.mono = 1;
  const aacdtest::Decoded m = aacdtest::decode_module(s.bytes, mono);
  EXPECT_FALSE(m.overrun);
  EXPECT_EQ(44100u, m.rate);
  ASSERT_EQ(1u, m.channels);
  std::vector<double> avg;
  for (std::size_t i = 0; i + 1 < s.ref.size(); i += 2) avg.push_back((s.ref[i] + s.ref[i + 1]) / 2.0);
  expect_bands_close(third_octaves(channel(m.pcm, 1, 0), 44100, 4096, 16000), third_octaves(avg, 44100, 4096, 16000),
                     1.5, "mono downmix");
}

}  // namespace

namespace {

// Frames 3..9 of the stereo stream that follows ten frames of another
// (outputs `out` of d) against the stereo stream decoded alone: channel 0
// by its level (its noise runs on from the first part), channel 1 sample by
// sample.
void expect_stereo_part_as_alone(const Stream& stereo, const aacdtest::Decoded& d, const std::vector<std::size_t>& out) {
  const aacdtest::Decoded alone = aacdtest::decode_module(stereo.bytes, {});
  std::vector<std::size_t> alone_out;
  for (std::size_t i = 0; i < alone.calls.size(); ++i)
    if (alone.calls[i].ready) alone_out.push_back(i);
  ASSERT_EQ(10u, alone_out.size());
  double sig[2] = {}, err[2] = {}, got[2] = {};
  for (std::size_t f = 3; f < 10; ++f) {
    const auto& a = alone.frames[alone_out[f]];
    const auto& b = d.frames[out[10 + f]];
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      for (int c = 0; c < 2; ++c) {
        const double x = static_cast<std::int16_t>(a[i] >> (16 * c)), y = static_cast<std::int16_t>(b[i] >> (16 * c));
        sig[c] += x * x;
        got[c] += y * y;
        err[c] += (x - y) * (x - y);
      }
  }
  ASSERT_GT(sig[0], 0.0);
  EXPECT_NEAR(0.0, 10 * std::log10(got[0] / sig[0]), 0.5);
  EXPECT_GT(10 * std::log10(sig[1] / (err[1] + 1)), 30.0);
}

// A mono HE-AAC stream followed by a stereo one: the SBR stage opened for
// the mono core (complex kernels) stays open when the core turns stereo;
// every frame comes out at 44100 Hz, the stereo ones in two channels with
// SBR from the stereo stream's first header on, and nothing of the PS or
// mono state leaks into channel 1.
TEST(SbrDecode, CoreChannelCountChangeKeepsTheStage) {
  const Stream mono = make("switch-mono", "--rate 22050 --channels 1 --frames 10 --level 26");
  const Stream stereo = make("switch-stereo", "--rate 22050 --channels 2 --frames 10 --level 26");
  ASSERT_TRUE(mono.error.empty()) << mono.error;
  ASSERT_TRUE(stereo.error.empty()) << stereo.error;
  std::vector<std::uint8_t> both = mono.bytes;
  both.insert(both.end(), stereo.bytes.begin(), stereo.bytes.end());
  const aacdtest::Decoded d = aacdtest::decode_module(both, {});
  EXPECT_FALSE(d.overrun);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < d.calls.size(); ++i)
    if (d.calls[i].ready) out.push_back(i);
  ASSERT_EQ(20u, out.size());
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& c = d.calls[out[i]];
    EXPECT_EQ(2048u, c.samples) << i;
    EXPECT_EQ(i < 10 ? 1u : 2u, c.channels) << i;
    EXPECT_EQ(44100u, c.rate) << i;
    EXPECT_EQ(1u, c.kind) << i;
  }
  // The stereo frames as the stereo stream decoded alone, once the first
  // frame's banks have filled: channel 1 (fresh in both) sample by sample;
  // channel 0 by its level, its noise sequence running on from the mono part.
  expect_stereo_part_as_alone(stereo, d, out);
}

// PS keeps its delays in channel 1's areas of the work memory (the second
// half of SBR buffer B, the core's second overlap buffer, the second half of
// SBR buffer C), not in the static record; a stereo core that follows takes
// the areas back clean: its channel 1 as the stereo stream decoded alone.
TEST(SbrDecode, ParametricStereoDelaysLiveInChannelOnesAreas) {
  // Up to QMF band 47, so that every kind of delay is in use.
  const Stream ps = make("switch-ps-wide", "--rate 22050 --channels 1 --frames 10 --level 28 --noise 4 --ps 4:3 --stop-freq 9");
  const Stream stereo = make("switch-stereo", "--rate 22050 --channels 2 --frames 10 --level 26");
  ASSERT_TRUE(ps.error.empty()) << ps.error;
  ASSERT_TRUE(stereo.error.empty()) << stereo.error;
  std::vector<std::uint8_t> both = ps.bytes;
  both.insert(both.end(), stereo.bytes.begin(), stereo.bytes.end());
  namespace w = aacdec_work;
  struct Area {
    std::uint32_t offset, bytes;
  };
  // Rings and hybrid delay, the plain delays, the hybrid rings.
  const Area areas[3] = {{w::kSbrB + 3072, 3072}, {w::kOverlap + 2048, 2048}, {w::kSbrC + 1280, 1280}};
  int frames = 0;
  bool written[3] = {};
  aacdtest::DecodeRun run;
  run.after_call = [&](const std::uint8_t* work) {
    if (aacdec_ifc.sbr == nullptr || aacdec_cfg.output_ready == 0) return;
    ++frames;
    const ps_dec_t& p = sbrdec_instance()->ps;
    EXPECT_EQ(work + areas[0].offset, reinterpret_cast<const std::uint8_t*>(p.allpass_ring));
    EXPECT_EQ(work + areas[0].offset + kPsRingBands * kPsRingLen * 8, reinterpret_cast<const std::uint8_t*>(p.hyb_delay));
    EXPECT_EQ(work + areas[1].offset, reinterpret_cast<const std::uint8_t*>(p.delay14));
    EXPECT_EQ(work + areas[1].offset + kPsDelay14Bands * 14 * 8, reinterpret_cast<const std::uint8_t*>(p.delay1));
    EXPECT_EQ(work + areas[2].offset, reinterpret_cast<const std::uint8_t*>(p.allpass_hyb));
    if (frames == 10)
      for (int a = 0; a < 3; ++a)
        written[a] = std::any_of(work + areas[a].offset, work + areas[a].offset + areas[a].bytes,
                                 [](std::uint8_t b) { return b != 0; });
  };
  const aacdtest::Decoded d = aacdtest::decode_module(both, run);
  EXPECT_FALSE(d.overrun);
  EXPECT_EQ(20, frames);
  for (int a = 0; a < 3; ++a) EXPECT_TRUE(written[a]) << "area " << a << " holds no PS delay";
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < d.calls.size(); ++i)
    if (d.calls[i].ready) out.push_back(i);
  ASSERT_EQ(20u, out.size());
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(i < 10 ? 3u : 1u, d.calls[out[i]].kind) << i;
  expect_stereo_part_as_alone(stereo, d, out);
  // The first stereo frame's channel 1: its synthesis runs on from PS's
  // right channel, but its analysis delay line and overlap rows start clean
  // (left as PS's rings, they bring it to 0 dB against the stream alone).
  const aacdtest::Decoded alone = aacdtest::decode_module(stereo.bytes, {});
  std::size_t first = 0;
  while (first < alone.calls.size() && !alone.calls[first].ready) ++first;
  ASSERT_LT(first, alone.calls.size());
  const auto& a = alone.frames[first];
  const auto& b = d.frames[out[10]];
  ASSERT_EQ(a.size(), b.size());
  double sig = 0, err = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = static_cast<std::int16_t>(a[i] >> 16), y = static_cast<std::int16_t>(b[i] >> 16);
    sig += x * x;
    err += (x - y) * (x - y);
  }
  EXPECT_GT(10 * std::log10(sig / (err + 1)), 3.0);
}

// The other way: a stage opened for a stereo core meets a mono core with
// PS. PS keeps its own state (nothing of channel 1's stereo history): the
// PS frames come out as two channels (output kind 3) with the left/right
// level difference of the PS stream decoded alone.
TEST(SbrDecode, StereoThenParametricStereoKeepsTheStage) {
  const Stream stereo = make("switch-stereo", "--rate 22050 --channels 2 --frames 10 --level 26");
  const Stream ps = make("switch-ps", "--rate 22050 --channels 1 --frames 10 --level 28 --noise 4 --ps 4:3");
  ASSERT_TRUE(stereo.error.empty()) << stereo.error;
  ASSERT_TRUE(ps.error.empty()) << ps.error;
  std::vector<std::uint8_t> both = stereo.bytes;
  both.insert(both.end(), ps.bytes.begin(), ps.bytes.end());
  const aacdtest::Decoded d = aacdtest::decode_module(both, {});
  const aacdtest::Decoded alone = aacdtest::decode_module(ps.bytes, {});
  EXPECT_FALSE(d.overrun);
  auto ready = [](const aacdtest::Decoded& x) {
    std::vector<std::size_t> r;
    for (std::size_t i = 0; i < x.calls.size(); ++i)
      if (x.calls[i].ready) r.push_back(i);
    return r;
  };
  const auto out = ready(d), alone_out = ready(alone);
  ASSERT_EQ(20u, out.size());
  ASSERT_EQ(10u, alone_out.size());
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& c = d.calls[out[i]];
    EXPECT_EQ(2048u, c.samples) << i;
    EXPECT_EQ(2u, c.channels) << i;
    EXPECT_EQ(i < 10 ? 1u : 3u, c.kind) << i;
  }
  double p[2][2] = {};  // [combined, alone][channel]
  for (std::size_t f = 3; f < 10; ++f)
    for (int k = 0; k < 2; ++k) {
      const auto& w = k == 0 ? d.frames[out[10 + f]] : alone.frames[alone_out[f]];
      for (const std::uint32_t v : w)
        for (int c = 0; c < 2; ++c) {
          const double x = static_cast<std::int16_t>(v >> (16 * c));
          p[k][c] += x * x;
        }
    }
  ASSERT_GT(p[1][1], 0.0);
  EXPECT_NEAR(10 * std::log10(p[1][0] / p[1][1]), 10 * std::log10(p[0][0] / p[0][1]), 0.5);
  EXPECT_GT(std::fabs(10 * std::log10(p[1][0] / p[1][1])), 1.0) << "PS parts the channels";
}

}  // namespace

namespace {

// Damaged HE-AAC (ADTS and LOAS, mono, stereo, coupled, PS, CRC-protected):
// bit flips past the first header, cut streams; under ASan/UBSan every call
// stays inside its buffers and its frame, and the decoder goes on.
TEST(SbrDecode, DamagedStreamsNeverFaultOrOverrun) {
  const struct {
    const char* name;
    const char* args;
    std::uint32_t transport;
  } streams[] = {
      {"fuzz-mono", "--rate 22050 --channels 1 --frames 12 --grid varvar --harmonic --ext 14", 2},
      {"fuzz-stereo", "--rate 16000 --channels 2 --frames 12 --coupling --grid fixvar --dt", 2},
      {"fuzz-ps", "--rate 24000 --channels 1 --frames 12 --ps 3:2 --ps-bands 34 --ps-var", 2},
      {"fuzz-loas", "--rate 24000 --channels 2 --frames 12 --transport loas --grid varfix", 3},
  };
  std::uint32_t seed = 12345;
  auto next = [&]() { return seed = seed * 1103515245u + 12345u; };
  for (const auto& k : streams) {
    SCOPED_TRACE(k.name);
    const Stream s = make(k.name, k.args);
    ASSERT_TRUE(s.error.empty()) << s.error;
    for (int round = 0; round < 40; ++round) {
      std::vector<std::uint8_t> bytes = s.bytes;
      const int flips = 1 + static_cast<int>(next() % 24);
      for (int i = 0; i < flips; ++i) {
        const std::size_t at = 9 + next() % (bytes.size() - 9);
        bytes[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      }
      if (round % 4 == 3) {
        const std::size_t keep = bytes.size() / 2 + next() % (bytes.size() / 2);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end());
      }
      aacdtest::DecodeRun run;
      run.transport = k.transport;
      run.mono = round % 5 == 4 ? 1 : 0;
      const aacdtest::Decoded d = aacdtest::decode_module(bytes, run);
      EXPECT_FALSE(d.overrun) << "round " << round;
      std::size_t total = 0;
      for (const auto& c : d.calls) {
        EXPECT_LE(c.samples, 2048u);
        EXPECT_LE(c.consumed, 2048u) << "more than the call's buffer";
        total += c.consumed;
      }
      EXPECT_LE(total, bytes.size()) << "round " << round;
    }
  }
}

}  // namespace

namespace {

// Energy above 12.5 kHz of each 2048-sample frame of a 48000 Hz mono decode.
std::vector<double> high_band_db(const std::vector<std::int16_t>& pcm) {
  std::vector<double> out;
  const std::size_t n = 2048;
  for (std::size_t at = 0; at + n <= pcm.size(); at += n) {
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = pcm[at + i];
    fft(a);
    double sum = 1;
    for (std::size_t k = n * 12500 / 48000; k < n / 2; ++k) sum += std::norm(a[k]);
    out.push_back(10 * std::log10(sum));
  }
  return out;
}

// CRC-10 failures from frame 10 on, after a header was accepted: the frames
// are concealed (the output stays at 48000 Hz), the high band fading about
// 3 dB a frame.
TEST(SbrDecode, BadCrcFramesAreConcealedFadingThreeDbAFrame) {
  const Stream s = make("badcrc", "--rate 24000 --channels 1 --frames 30 --level 30 --ext 14 --bad-crc 10");
  ASSERT_TRUE(s.error.empty()) << s.error;
  const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, {});
  EXPECT_FALSE(d.overrun);
  for (const auto& c : d.calls) {
    if (c.ready) {
      EXPECT_EQ(48000u, c.rate);
      EXPECT_EQ(2048u, c.samples);
    }
  }
  const auto db = high_band_db(d.pcm);
  ASSERT_EQ(30u, db.size());
  for (int f = 2; f < 10; ++f) EXPECT_NEAR(db[2], db[static_cast<std::size_t>(f)], 0.5) << f;
  // Frames 13..27: fully concealed, one step down each.
  const double slope = (db[13] - db[27]) / 14;
  EXPECT_NEAR(3.0, slope, 0.5);
  for (int f = 13; f < 27; ++f) EXPECT_LT(db[static_cast<std::size_t>(f + 1)], db[static_cast<std::size_t>(f)]) << f;
}

}  // namespace

namespace {

double power(const std::vector<double>& x, std::size_t skip) {
  double sum = 0;
  for (std::size_t i = skip; i < x.size(); ++i) sum += x[i] * x[i];
  return sum / static_cast<double>(x.size() > skip ? x.size() - skip : 1);
}

// Signal to difference ratio of ours against ffmpeg's, sample by sample
// (both put the same delay first: no lag between them).
double snr_db(const std::vector<double>& ours, const std::vector<double>& ref, std::size_t skip) {
  double sig = 0, err = 0;
  for (std::size_t i = skip; i < ref.size() && i < ours.size(); ++i) {
    sig += ref[i] * ref[i];
    err += (ref[i] - ours[i]) * (ref[i] - ours[i]);
  }
  return 10 * std::log10((sig + 1e-9) / (err + 1e-9));
}

struct PsCase {
  const char* name;
  const char* args;
  int core_rate;
  double min_snr;  // dB per channel against ffmpeg; 0: not held sample by sample
};

// Parametric stereo of 10 and 20 bands (coarse and fine IID, fixed and
// variable borders, full decorrelation) sample by sample as ffmpeg decodes
// it; 34 bands (read and mapped to 20, which ffmpeg does not do) by level
// difference and third-octave energies, as the 16000 Hz core: its PNS noise
// (random in each decoder) reaches the patch sources there, so the high band
// differs from ffmpeg's sample by sample with or without PS; a silent core
// at that rate is held sample by sample.
const PsCase kPsCases[] = {
    {"ps20", "--rate 24000 --channels 1 --frames 30 --level 28 --noise 4 --ps 4:3", 24000, 40},
    {"ps10fine", "--rate 22050 --channels 1 --frames 30 --level 28 --noise 0 --ps=-9:5 --ps-bands 10 --ps-fine",
     22050, 40},
    {"ps20var", "--rate 24000 --channels 1 --frames 30 --level 28 --noise 4 --ps 2:1 --ps-var", 24000, 40},
    {"ps20icc7", "--rate 24000 --channels 1 --frames 30 --level 28 --noise 4 --ps 3:7", 24000, 40},
    {"ps34", "--rate 24000 --channels 1 --frames 30 --level 28 --noise 4 --ps=-3:2 --ps-bands 34", 24000, 0},
    {"ps20at16000", "--rate 16000 --channels 1 --frames 30 --level 26 --noise 4 --ps 2:1", 16000, 0},
    {"ps20at16000s", "--rate 16000 --channels 1 --core silence --frames 30 --level 26 --noise 4 --ps 2:1", 16000, 40},
};

TEST(SbrDecode, ParametricStereoAsFfmpegDecodesIt) {
  for (const PsCase& k : kPsCases) {
    SCOPED_TRACE(k.name);
    const Stream s = make(k.name, k.args);
    ASSERT_TRUE(s.error.empty()) << s.error;
    const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, {});
    EXPECT_FALSE(d.overrun);
    EXPECT_EQ(static_cast<std::uint32_t>(2 * k.core_rate), d.rate);
    ASSERT_EQ(2u, d.channels);
    for (const auto& c : d.calls) {
      if (c.ready) {
        EXPECT_EQ(2048u, c.samples);
        EXPECT_EQ(3u, c.kind);
        EXPECT_EQ(3u, c.mode);
      }
    }
    // The same length; no lag between the two (both put the SBR delay first).
    ASSERT_EQ(s.ref.size(), d.pcm.size());
    const auto l = channel(d.pcm, 2, 0), r = channel(d.pcm, 2, 1);
    const auto rl = channel(s.ref, 2, 0), rr = channel(s.ref, 2, 1);
    EXPECT_GE(snr_db(l, rl, 4096), k.min_snr) << "left";
    EXPECT_GE(snr_db(r, rr, 4096), k.min_snr) << "right";
    // The left/right level difference as ffmpeg's.
    const double ours = 10 * std::log10(power(l, 4096) / power(r, 4096));
    const double ref = 10 * std::log10(power(rl, 4096) / power(rr, 4096));
    EXPECT_NEAR(ref, ours, 0.5);
    for (int c = 0; c < 2; ++c)
      expect_bands_close(third_octaves(c == 0 ? l : r, 2 * k.core_rate, 4096, 16000),
                         third_octaves(c == 0 ? rl : rr, 2 * k.core_rate, 4096, 16000), 1.5,
                         std::string(k.name) + " channel " + std::to_string(c));
  }
}

// A silent core leaves the generated high band empty: the output is the
// noise floor alone, scaled by the gains, the limiter and the boost, sample by
// sample as ffmpeg's at every low core rate. Floors 7 and 10 under a strong
// envelope push the limiter to its cap: ours is 2^33 where ffmpeg's is 10^10,
// so those rows play 0.66 dB under ffmpeg and are held to its decode scaled by
// the two caps' ratio. (A PNS core is random in each decoder: its noise,
// patched into the high band, is compared by energies only.)
TEST(SbrDecode, SilentCoreNoiseFloorsAsFfmpegDecodesThem) {
  const struct {
    const char* name;
    const char* args;
    bool capped;  // the limiter's cap binds
  } rows[] = {
      {"floor4", "--rate 24000 --core silence --level 28 --noise 4", false},
      {"floor7", "--rate 24000 --core silence --level 28 --noise 7", true},
      {"floor10", "--rate 24000 --core silence --level 28 --noise 10", true},
      {"floor8k", "--rate 8000 --core silence --level 24 --noise 4", false},
      {"floor11k", "--rate 11025 --core silence --level 24 --noise 4", false},
      {"floor12k", "--rate 12000 --core silence --level 26 --noise 8", false},
      {"floor16k", "--rate 16000 --core silence --level 26 --noise 4", false},
      {"floor16k10", "--rate 16000 --core silence --level 30 --noise 10", true},
  };
  const double cap_ratio = std::ldexp(1.0, 33) / 1e10;
  for (const auto& k : rows) {
    SCOPED_TRACE(k.name);
    const Stream s = make(k.name, std::string(k.args) + " --channels 1 --frames 30");
    ASSERT_TRUE(s.error.empty()) << s.error;
    const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, {});
    ASSERT_EQ(1u, d.channels);
    ASSERT_EQ(s.ref.size() / 2, d.pcm.size());
    const auto ours = channel(d.pcm, 1, 0);
    auto ref = channel(s.ref, 2, 0);
    if (k.capped) {
      for (double& v : ref) v *= std::sqrt(cap_ratio);
    }
    EXPECT_GT(power(ref, 4096), 1e5) << "a high band to compare";
    EXPECT_NEAR(0.0, 10 * std::log10(power(ours, 4096) / power(ref, 4096)), 0.1);
    EXPECT_GE(snr_db(ours, ref, 4096), 40.0);
  }
}

// Energies above `fc` Hz (and below `low_fc`), both signals filtered there
// (FFT bins dropped) over the largest power of two after skip: ref's, and
// that of ours minus ref's.
struct Above {
  double sig = 0, err = 0, all = 0;  // all: ref's whole band
  double low_sig = 0, low_err = 0;   // the same below `low_fc`
};

Above above(const std::vector<double>& ours, const std::vector<double>& ref, int rate, std::size_t skip, double fc,
            double low_fc = 0) {
  std::size_t n = 1;
  while (2 * n + skip <= std::min(ours.size(), ref.size())) n *= 2;
  std::vector<std::complex<double>> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = ours[skip + i];
    b[i] = ref[skip + i];
  }
  fft(a);
  fft(b);
  Above r;
  for (std::size_t k = 0; k < n / 2; ++k) {
    r.all += std::norm(b[k]);
    const double f = static_cast<double>(k) * rate / static_cast<double>(n);
    if (f < low_fc) {
      r.low_sig += std::norm(b[k]);
      r.low_err += std::norm(a[k] - b[k]);
    }
    if (f < fc) continue;
    r.sig += std::norm(b[k]);
    r.err += std::norm(a[k] - b[k]);
  }
  return r;
}

struct EncodedRow {
  std::uint32_t mode, channels, rate, bit_rate;
};

struct EncodedStream {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> ref;  // ffmpeg's decode, two channels (mono SBR opens for PS)
  std::string error;
};

// `pcm` (interleaved pairs) through the project's HE-AAC encoder, then
// ffmpeg's decode.
EncodedStream encoded_stream(const std::vector<std::int16_t>& pcm, const EncodedRow& k, const std::string& name) {
  aactest::ModuleRun mr;
  mr.rate = k.rate;
  mr.channels = k.channels;
  mr.mode = k.mode;
  mr.bit_rate = k.bit_rate;
  mr.effort = k.mode == 3 ? 2 : 1;
  const aactest::Encoded enc = aactest::encode_module(pcm, mr);
  EncodedStream s;
  if (enc.init != 0) {
    s.error = "the encoder refused the row";
    return s;
  }
  s.bytes = enc.stream;
  const std::string path = aactest::temp_file(name + "-" + std::to_string(k.mode) + "-" + std::to_string(k.channels) +
                                              "-" + std::to_string(k.rate) + "-" + std::to_string(k.bit_rate) + ".aac");
  aactest::write_file(path, enc.stream);
  s.ref = aactest::ffmpeg_decode(path, "", &s.error);
  return s;
}

// Two seconds of tones below and above the crossover (so the patches carry
// lines and the envelopes real energies) and a little white noise, the right
// channel a level- and delay-changed copy, through the project's HE-AAC
// encoder; then ffmpeg's decode.
EncodedStream tonal_stream(const EncodedRow& k) {
  const double tones[][2] = {{440, 0.15},  {1250, 0.1},   {3100, 0.07},  {5300, 0.05},
                             {7700, 0.04}, {10500, 0.03}, {13000, 0.02}, {15500, 0.015}};
  const std::size_t frames = 2 * k.rate;
  std::vector<double> x(frames + 97);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = (static_cast<double>(i) - 97) / k.rate;
    for (const auto& tone : tones)
      if (tone[0] < k.rate / 2.0) x[i] += tone[1] * std::sin(2 * M_PI * tone[0] * t);
    seed = seed * 1664525u + 1013904223u;
    x[i] += 0.01 * (static_cast<double>(seed >> 8) / (1 << 24) - 0.5);
  }
  std::vector<std::int16_t> pcm(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    pcm[2 * i] = static_cast<std::int16_t>(32767 * 0.9 * x[i + 97]);
    pcm[2 * i + 1] = static_cast<std::int16_t>(32767 * (0.5 * x[i + 97] + 0.4 * x[i]));
  }
  return encoded_stream(pcm, k, "tonal");
}

// The crossover (kx's frequency) of the stream the SBR stage decoded last.
double crossover_hz(std::uint32_t rate) {
  const sbr_decoder_t* sbr = sbrdec_instance();
  return sbr->common.freq_tables == nullptr ? 0.0 : sbr->common.freq_tables->kx * (rate / 128.0);
}

// Tonal cores through the project's own HE-AAC encoder sample by sample as
// ffmpeg decodes them, with no lag between the two: 40 dB over the whole
// band and 30 dB above the crossover, for mono cores (complex kernels) and
// parametric stereo.
TEST(SbrDecode, TonalCoresAsFfmpegDecodesThemAboveTheCrossover) {
  const EncodedRow rows[] = {
      {1, 1, 48000, 32000}, {1, 1, 48000, 24000}, {1, 1, 44100, 24000}, {1, 1, 32000, 20000},
      {3, 2, 48000, 40000}, {3, 2, 48000, 24000}, {3, 2, 44100, 24000},
  };
  for (const auto& k : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << k.mode << " rate " << k.rate << " bit rate " << k.bit_rate);
    const EncodedStream s = tonal_stream(k);
    ASSERT_EQ("", s.error);
    const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, {});
    EXPECT_FALSE(d.overrun);
    ASSERT_EQ(k.rate, d.rate);
    ASSERT_EQ(k.mode == 3 ? 2u : 1u, d.channels);
    ASSERT_EQ(s.ref.size() / 2, d.pcm.size() / d.channels);
    const double crossover = crossover_hz(k.rate);
    EXPECT_GT(crossover, 4000.0);
    for (int c = 0; c < static_cast<int>(d.channels); ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c << ", crossover " << crossover << " Hz");
      const auto ours = channel(d.pcm, static_cast<int>(d.channels), c), theirs = channel(s.ref, 2, c);
      EXPECT_GE(snr_db(ours, theirs, 8192), 40.0);
      const Above a = above(ours, theirs, static_cast<int>(k.rate), 8192, crossover);
      EXPECT_GE(10 * std::log10(a.sig / (a.err + 1e-9)), 30.0);
      // What lies above the crossover is a real part of the sound.
      EXPECT_GT(10 * std::log10(a.sig / a.all), -30.0);
    }
  }
}

// A core of one spectral line in codebook 11 (sine and KBD windows; values
// below 16, at the escape's first step and deep into it), as
// tools/sbr_streams.py writes it: SBR copies the line into the high band.
// Sample by sample against ffmpeg's decode with no lag: 40 dB over the whole
// band and 30 dB above the crossover, for mono cores (complex kernels) and
// parametric stereo of 10 and 20 bands.
TEST(SbrDecode, CodebookElevenLineCoresAsFfmpegDecodesThem) {
  const Case rows[] = {
      {"line24000", "--rate 24000 --core line --frames 40 --line-hz 2500 --line-value 300", 24000, 1},
      {"line22050k", "--rate 22050 --core line --frames 40 --window kbd --line-hz 1800 --line-value 16 --line-gain 160",
       22050, 1},
      {"line16000", "--rate 16000 --core line --frames 40 --line-hz 1200 --line-value 15 --line-gain 160 --level 24",
       16000, 1},
      {"line11025k", "--rate 11025 --core line --frames 40 --window kbd --line-hz 900 --line-value -47", 11025, 1},
      {"line12000", "--rate 12000 --core line --frames 40 --line-hz 1000 --line-value 2000 --line-gain 120", 12000, 1},
      {"line8000", "--rate 8000 --core line --frames 40 --line-hz 700 --line-value 300 --grid fixfix2", 8000, 1},
      {"line24000ps", "--rate 24000 --core line --frames 40 --line-hz 2000 --line-value 100 --ps 3:2", 24000, 2},
      {"line22050ps10", "--rate 22050 --core line --frames 40 --window kbd --line-hz 1500 --line-value 64 "
                        "--ps 6:4 --ps-bands 10", 22050, 2},
  };
  for (const Case& k : rows) {
    SCOPED_TRACE(k.name);
    const Stream s = make(k.name, k.args);
    ASSERT_TRUE(s.error.empty()) << s.error;
    const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, {});
    EXPECT_FALSE(d.overrun);
    ASSERT_EQ(static_cast<std::uint32_t>(2 * k.core_rate), d.rate);
    ASSERT_EQ(static_cast<std::uint32_t>(k.channels), d.channels);
    ASSERT_EQ(s.ref.size() / 2, d.pcm.size() / d.channels);
    const double crossover = crossover_hz(d.rate);
    EXPECT_GT(crossover, 0.0);
    for (int c = 0; c < k.channels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c << ", crossover " << crossover << " Hz");
      const auto ours = channel(d.pcm, k.channels, c), theirs = channel(s.ref, 2, c);
      EXPECT_GE(snr_db(ours, theirs, 4096), 40.0);
      const Above a = above(ours, theirs, 2 * k.core_rate, 4096, crossover);
      EXPECT_GE(10 * std::log10(a.sig / (a.err + 1e-9)), 30.0);
      // The line's copies make a real part of the sound above the crossover.
      EXPECT_GT(10 * std::log10(a.sig / a.all), -30.0);
    }
  }
}

// The open as the decoder's Part gives it for a stereo core: the real
// (low-power) kernels.
void* open_real_for_stereo(std::int32_t rate, std::int32_t len, std::int8_t downsampled, std::int32_t mono_core) {
  void* sbr = sbrdec_open(rate, len, downsampled, mono_core);
  if (sbr != nullptr && mono_core == 0) sbr_kernels_select(0);
  return sbr;
}

// Stereo pink noise through the project's encoder, decoded on the real
// (low-power) kernels, which ffmpeg does not run, against ffmpeg's complex
// decode: 40 dB sample by sample below the QMF band under the crossover, and
// third-octave energies above the crossover to 16 kHz within 2 dB. (Gains
// meeting real samples at their full transmitted energy played that band 4.2
// to 4.6 dB loud.) Two figures fall short of the 40 dB / 1.5 dB aimed at:
// the band under the crossover keeps the real bank's alias of the band
// replaced above it, uncancelled (28 to 34 dB), and the top third-octave
// plays up to 1.6 dB loud, the alias between high bands of unequal gains
// that the complex decode does not have.
TEST(SbrDecode, RealKernelsForStereoCoresAsFfmpegDecodesThem) {
  const EncodedRow rows[] = {{1, 2, 48000, 64000}, {1, 2, 44100, 48000}, {1, 2, 32000, 32000}};
  for (const auto& k : rows) {
    SCOPED_TRACE(testing::Message() << "rate " << k.rate << " bit rate " << k.bit_rate);
    const auto pcm = aactest::sox_stereo("sbrdec-pink-" + std::to_string(k.rate), k.rate,
                                         std::to_string(2 * k.rate) + "s pinknoise vol 0.3");
    ASSERT_FALSE(pcm.empty());
    const EncodedStream s = encoded_stream(pcm, k, "pink");
    ASSERT_EQ("", s.error);
    aacdtest::DecodeRun run;
    run.before_init = [] { aacdec_sbr_ops = {open_real_for_stereo, sbrdec_decode_frame}; };
    bool real = true;
    run.after_call = [&](const std::uint8_t*) { real = real && sbr_kernels.complex_mode == 0; };
    const aacdtest::Decoded d = aacdtest::decode_module(s.bytes, run);
    sbr_kernels_select(1);
    EXPECT_TRUE(real);
    EXPECT_FALSE(d.overrun);
    ASSERT_EQ(k.rate, d.rate);
    ASSERT_EQ(2u, d.channels);
    ASSERT_EQ(s.ref.size(), d.pcm.size());
    const double crossover = crossover_hz(k.rate), band = k.rate / 128.0;
    EXPECT_GT(crossover, 4000.0);
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c << ", crossover " << crossover << " Hz");
      const auto ours = channel(d.pcm, 2, c), theirs = channel(s.ref, 2, c);
      const Above a = above(ours, theirs, static_cast<int>(k.rate), 8192, crossover, crossover - band);
      EXPECT_GE(10 * std::log10(a.low_sig / (a.low_err + 1e-9)), 40.0);
      const auto mine = third_octaves(ours, static_cast<int>(k.rate), 8192, 16000);
      const auto ref = third_octaves(theirs, static_cast<int>(k.rate), 8192, 16000);
      int compared = 0;
      double fc = 250;
      for (std::size_t i = 0; i < ref.size(); ++i, fc *= std::pow(2, 1 / 3.0)) {
        if (fc / std::pow(2, 1 / 6.0) < crossover) continue;
        ++compared;
        EXPECT_NEAR(0.0, 10 * std::log10(mine[i] / ref[i]), 2.0) << fc << " Hz";
      }
      EXPECT_GE(compared, 1);
    }
  }
}

// PS downsampled: both channels at the core rate (output kind 3).
TEST(SbrDecode, ParametricStereoDownsampled) {
  const Stream s = make("ps20", kPsCases[0].args);
  ASSERT_TRUE(s.error.empty()) << s.error;
  expect_downsampled_as_ffmpeg(s, 24000, 3, "downsampled PS");
}

// IID 0 and ICC 0 (rho 1): both channels are the mono signal, sample for
// sample the mono decode of the same stream (PS skipped), give or take the
// PS exponent's rounding.
TEST(SbrDecode, ParametricStereoWithoutDifferencesGivesTheMonoSignalTwice) {
  const Stream s = make("ps00", "--rate 24000 --channels 1 --core pns --frames 20 --level 28 --ps 0:0");
  ASSERT_TRUE(s.error.empty()) << s.error;
  const aacdtest::Decoded st = aacdtest::decode_module(s.bytes, {});
  aacdtest::DecodeRun mono_run;
  mono_run.mono = 1;
  const aacdtest::Decoded mono = aacdtest::decode_module(s.bytes, mono_run);
  ASSERT_EQ(2u, st.channels);
  ASSERT_EQ(1u, mono.channels);
  ASSERT_EQ(st.pcm.size(), 2 * mono.pcm.size());
  const auto m = channel(mono.pcm, 1, 0);
  // The first frame fades the coefficients in from zero; then the bank delays.
  const std::size_t skip = 4096;
  for (int c = 0; c < 2; ++c) {
    const auto x = channel(st.pcm, 2, c);
    int worst = 0;
    for (std::size_t i = skip; i < m.size(); ++i) worst = std::max(worst, static_cast<int>(std::fabs(x[i] - m[i])));
    EXPECT_LE(worst, 2) << "channel " << c;
  }
  EXPECT_GT(power(m, skip), 1e4) << "a signal to compare";
}

}  // namespace
