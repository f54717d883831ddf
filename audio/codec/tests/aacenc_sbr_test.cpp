// The HE-AAC modes of the AAC encoder: the SBR tuning rows, the payloads the
// SBR encoder hands the core (header period, delay, CRC, sizes), and whole
// streams decoded by ffmpeg (profile, silence of the checked decode, band
// levels against the input, the parametric-stereo image, bit rate).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacdec_test_util.h"
#include "test_support/python.h"
#include "aacenc_module.h"
#include "aacenc_sbr.h"
#include "codec/aac_enc.h"
#include "sbrenc_internal.h"

namespace {

TEST(SbrTuning, RowEdges) {
  struct Case {
    std::uint32_t bit_rate, channels, core_rate;
    int start, stop;  // -1: no row
    std::uint32_t from, to;
  };
  const Case cases[] = {
      {64000, 1, 24000, 13, 11, 44000, 64001},  // the last mono row at 24000 Hz
      {64001, 1, 24000, -1, -1, 0, 0},          // none beyond it
      {16000, 1, 16000, 4, 8, 16000, 18000},    // a row's first rate is its own
      {15999, 1, 16000, 4, 6, 12000, 16000},
      {7999, 1, 22050, -1, -1, 0, 0},
      {128000, 2, 24000, 15, 12, 76000, 128001},
      {128001, 2, 24000, -1, -1, 0, 0},
      {40000, 1, 24000, 11, 8, 36000, 44000},  // AENC's PS row: one SBR channel
  };
  for (const Case& c : cases) {
    const int i = sbr_tuning_find(c.bit_rate, c.channels, c.core_rate);
    SCOPED_TRACE(testing::Message() << c.bit_rate << " bit/s " << c.channels << " ch " << c.core_rate << " Hz");
    if (c.start < 0) {
      EXPECT_EQ(-1, i);
      std::int32_t core = 0;
      EXPECT_EQ(0, sbr_config_check(static_cast<std::int32_t>(c.bit_rate), 0, static_cast<std::int32_t>(c.channels),
                                    static_cast<std::int32_t>(2 * c.core_rate), &core));
      continue;
    }
    ASSERT_GE(i, 0);
    const sbr_tuning_row_t& r = sbr_tuning_table[i];
    EXPECT_EQ(c.from, r.from);
    EXPECT_EQ(c.to, r.to);
    sbr_enc_config_t cfg;
    ASSERT_EQ(1, sbr_config_defaults(&cfg, 2, 1024));
    ASSERT_EQ(1, sbr_config_tune(&cfg, c.bit_rate, c.channels, c.core_rate, 8, 24000, 0, 0, 0, 0, 1000));
    EXPECT_EQ(static_cast<std::uint32_t>(c.start), cfg.start_freq);
    EXPECT_EQ(static_cast<std::uint32_t>(c.stop), cfg.stop_freq);
  }
  sbr_enc_config_t cfg;
  EXPECT_EQ(1, sbr_config_defaults(&cfg, 3, 1024)) << "other arguments write nothing";
  EXPECT_EQ(0x20000u, sbr_ps_resolution_flag(20999));
  EXPECT_EQ(0u, sbr_ps_resolution_flag(21000));
}

// The SBR encoder alone, driven frame by frame on a noise input.
class SbrPayloads : public ::testing::Test {
 protected:
  struct Run {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::int32_t crossover = 0;
    int open = -1;
    int n_high = 0, n_q = 0;
  };
  static Run run(std::uint32_t core_rate, std::uint32_t channels, std::uint32_t bit_rate, int frames, bool crc,
                 bool ps = false) {
    sbr_enc_reset_static();
    sbr_enc_config_t cfg;
    sbr_config_defaults(&cfg, 2, 1024);
    EXPECT_EQ(1, sbr_config_tune(&cfg, bit_rate, channels, core_rate, 8, 24000, 0, 0, ps ? 1 : 0, 0, 1000));
    cfg.crc = crc ? 1 : 0;
    std::vector<std::uint8_t> arena(64 * 1024), scratch(16 * 1024);
    std::uint8_t* a = arena.data();
    std::uint8_t* sa = nullptr;
    std::uint8_t* sb = scratch.data();
    sbr_enc_t* s = nullptr;
    Run r;
    r.crossover = 15300;
    r.open = sbr_enc_open(&s, &cfg, &r.crossover, &a, &sa, &sb);
    if (r.open != 0) return r;
    r.n_high = s->tables.n_high;
    r.n_q = s->tables.n_q;
    EXPECT_LE(static_cast<std::size_t>(a - arena.data()), arena.size());
    std::vector<std::int16_t> pcm(2 * 2048);
    std::uint32_t seed = 7;
    for (int f = 0; f < frames; ++f) {
      for (std::size_t i = 0; i < pcm.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        pcm[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) / 4 - 4096);
      }
      std::uint8_t out[kSbrPayloadMax];
      std::int32_t n = -1;
      EXPECT_EQ(0, sbr_enc_frame(s, pcm.data(), 2, &n, out, 0));
      EXPECT_GE(n, 0);
      EXPECT_LE(n, kSbrPayloadMax);
      r.payloads.emplace_back(out, out + n);
    }
    sbr_enc_close(s);
    return r;
  }
  static int bits(const std::vector<std::uint8_t>& p, int from, int n) {
    int v = 0;
    for (int i = from; i < from + n; ++i) v = (v << 1) | ((p[i / 8] >> (7 - i % 8)) & 1);
    return v;
  }
};

// Headers every max(1, floor(rate / 2048)) frames (15, 21, 23 at the three
// SBR rates), the first frame's payload sent twice, then each frame's data a
// frame late.
TEST_F(SbrPayloads, HeaderPeriodAndTheFirstPayloadTwice) {
  struct Case {
    std::uint32_t core_rate;
    int period;
  };
  for (const Case& c : {Case{16000, 15}, Case{22050, 21}, Case{24000, 23}}) {
    SCOPED_TRACE(c.core_rate);
    const Run r = run(c.core_rate, 1, 32000, 60, false);
    ASSERT_EQ(0, r.open);
    ASSERT_EQ(60u, r.payloads.size());
    EXPECT_EQ(r.payloads[0], r.payloads[1]);
    for (std::size_t i = 0; i < r.payloads.size(); ++i) {
      const auto& p = r.payloads[i];
      ASSERT_GT(p.size(), 1u) << i;
      EXPECT_EQ(13, bits(p, 0, 4)) << "extension type, frame " << i;
      // Call i emits frame i - 1's data (call 0 frame 0's).
      const int frame = i == 0 ? 0 : static_cast<int>(i) - 1;
      EXPECT_EQ(frame % c.period == 0 ? 1 : 0, bits(p, 4, 1)) << "header flag, call " << i;
    }
  }
}

// The CRC flag: extension type 14 and a CRC-10 over everything after it.
TEST_F(SbrPayloads, CrcCoversHeaderElementAndFill) {
  const Run r = run(24000, 2, 64000, 30, true);
  ASSERT_EQ(0, r.open);
  for (std::size_t i = 0; i < r.payloads.size(); ++i) {
    const auto& p = r.payloads[i];
    ASSERT_GT(p.size(), 2u);
    EXPECT_EQ(14, bits(p, 0, 4));
    unsigned reg = 0;
    for (int k = 14; k < static_cast<int>(8 * p.size()); ++k) {
      const unsigned b = static_cast<unsigned>(bits(p, k, 1));
      reg = (((reg >> 9) & 1u) != b) ? ((reg << 1) ^ 0x233u) : (reg << 1);
      reg &= 0x3ffu;
    }
    EXPECT_EQ(static_cast<int>(reg), bits(p, 4, 10)) << "frame " << i;
  }
}

// The python3 reader, written from the syntax and the data's Huffman files,
// reads every payload to its last bit: single and pair elements, the CRC
// variant and the PS extension, whose blocks of 15 bytes or more take the
// escaped size.
TEST_F(SbrPayloads, TheReaderReadsEveryPayloadToItsEnd) {
  struct Case {
    std::uint32_t core_rate, channels, bit_rate;
    bool crc, ps;
  };
  for (const Case& c : {Case{24000, 2, 64000, false, false}, Case{22050, 1, 32000, true, false},
                        Case{24000, 1, 40000, false, true}, Case{16000, 1, 20000, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.core_rate << " Hz " << c.channels << " ch ps " << c.ps);
    const Run r = run(c.core_rate, c.channels, c.bit_rate, 40, c.crc, c.ps);
    ASSERT_EQ(0, r.open);
    const std::string path = aactest::temp_file("payloads.hex");
    {
      std::ofstream f(path);
      for (const auto& p : r.payloads) {
        for (const std::uint8_t b : p) f << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
        f << "\n";
      }
    }
    int st = 0;
    const std::string out = aactest::run(tsup::python3_stdlib() + " " + std::string(CODEC_TEST_DIR) +
                                             "/sbr_payload_reader.py " + path + " " +
                                             std::to_string(r.n_high) + " " + std::to_string(r.n_q) + " " +
                                             std::to_string(c.channels) + " 2>&1",
                                         &st);
    EXPECT_EQ(0, st) << out;
    EXPECT_EQ(std::string::npos, out.find("fault=")) << out;
    EXPECT_EQ(40, static_cast<int>(std::count(out.begin(), out.end(), '\n'))) << out;
    // The size field escapes exactly for blocks of 15 bytes or more.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("ps_bytes=");
      ASSERT_NE(std::string::npos, at) << line;
      const int bytes = std::stoi(line.substr(at + 9));
      EXPECT_EQ(bytes >= 15, line.find("escape=1") != std::string::npos) << line;
      if (c.ps) {
        EXPECT_GT(bytes, 0) << line;
      }
    }
  }
}

// Every row the encoder's configurations reach opens, and the crossover it
// hands the core is the first border of the low-resolution table.
TEST_F(SbrPayloads, EveryReachableRowOpens) {
  int opened = 0;
  for (int i = 0; i < kSbrTuningRows; ++i) {
    const sbr_tuning_row_t& t = sbr_tuning_table[i];
    if (t.core_rate != 16000 && t.core_rate != 22050 && t.core_rate != 24000) continue;
    for (const std::uint32_t rate : {t.from, t.to - 1}) {
      SCOPED_TRACE(testing::Message() << t.core_rate << " Hz " << t.channels << " ch " << rate);
      const Run r = run(t.core_rate, t.channels, rate, 3, false);
      ASSERT_EQ(0, r.open);
      EXPECT_GE(r.crossover, 3000);
      EXPECT_LT(r.crossover, static_cast<std::int32_t>(t.core_rate) / 2 + 1);
      ++opened;
    }
  }
  EXPECT_EQ(2 * 50, opened) << "the rows of the three core rates";
}

// ---- whole streams ----

// sox synth: one generator a channel (or one for both).
std::vector<std::int16_t> input(const std::string& name, std::uint32_t rate, double seconds, const std::string& s) {
  const int n = static_cast<int>(seconds * rate);
  return aactest::sox_stereo(name + "-" + std::to_string(rate), rate, std::to_string(n) + "s " + s);
}

std::string probe(const std::string& path) {
  int st = 0;
  return aactest::run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 " +
                          path + " 2>&1",
                      &st);
}

// Power spectrum of one channel over n samples from `from` (Hann window,
// the largest power of two in n).
std::vector<double> spectrum(const std::vector<std::int16_t>& pcm, int channels, int ch, std::size_t from,
                             std::size_t n) {
  std::size_t size = 1;
  while (size < n) size <<= 1;
  size >>= 1;
  std::vector<std::complex<double>> x(size);
  for (std::size_t i = 0; i < size; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(size));
    x[i] = pcm[(from + i) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] * w;
  }
  for (std::size_t i = 1, j = 0; i < size; ++i) {
    std::size_t bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t len = 2; len <= size; len <<= 1) {
    const std::complex<double> wl = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (std::size_t i = 0; i < size; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = x[i + k], v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  std::vector<double> p(size / 2);
  for (std::size_t k = 0; k < size / 2; ++k) p[k] = std::norm(x[k]);
  return p;
}

// Energy (dB) in [lo, hi) Hz of a spectrum of `rate`.
double range_db(const std::vector<double>& p, double rate, double lo, double hi) {
  double e = 1e-9;
  const double bin = rate / 2 / static_cast<double>(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    const double f = static_cast<double>(k) * bin;
    if (f >= lo && f < hi) e += p[k];
  }
  return 10 * std::log10(e);
}

// Energy (dB) of one channel in the third-octave band around fc.
double band_db(const std::vector<std::int16_t>& pcm, int channels, int ch, std::size_t from, std::size_t n,
               double rate, double fc) {
  return range_db(spectrum(pcm, channels, ch, from, n), rate, fc * std::pow(2.0, -1.0 / 6),
                  fc * std::pow(2.0, 1.0 / 6));
}

struct Stream {
  aactest::Encoded enc;
  std::vector<std::int16_t> decoded;
  std::string log;
  std::string path;
};

Stream encode_and_decode(const std::vector<std::int16_t>& pcm, std::uint32_t rate, std::uint32_t channels,
                         std::uint32_t mode, std::uint32_t bit_rate, char format, const std::string& name) {
  aactest::ModuleRun mr;
  mr.rate = rate;
  mr.channels = channels;
  mr.mode = mode;
  mr.bit_rate = bit_rate;
  mr.effort = mode == 3 ? 2 : 1;
  mr.format = format;
  Stream s;
  s.enc = aactest::encode_module(pcm, mr);
  s.path = aactest::temp_file(name + (format == 'l' ? ".latm" : ".aac"));
  aactest::write_file(s.path, s.enc.stream);
  s.decoded = aactest::ffmpeg_decode(s.path, format == 'l' ? "loas" : "", &s.log);
  return s;
}

// Every input rate in mode 1 (mono and stereo) and mode 3 at the lowest,
// AENC's and the highest bit rate: ffmpeg reads HE-AAC (HE-AACv2 for PS and
// for mono SBR, which ffmpeg always opens with PS in mind when the signalling
// is implicit) at the input rate and decodes with every check on in silence.
void every_mode_and_rate(std::uint32_t rate) {
  struct Case {
    std::uint32_t mode, channels, bit_rate;
    const char* profile;
  };
  const Case cases[] = {
      {1, 2, 28000, "HE-AAC"}, {1, 2, 64000, "HE-AAC"},   {1, 2, 128000, "HE-AAC"},
      {1, 1, 14000, "HE-AACv2"}, {1, 1, 64000, "HE-AACv2"}, {3, 2, 16000, "HE-AACv2"},
      {3, 2, 40000, "HE-AACv2"}, {3, 2, 64000, "HE-AACv2"},
  };
  {
    const auto pcm = input("heaac_mix", rate, 1.0,
                           "pinknoise square 1000 vol 0.3");
    ASSERT_FALSE(pcm.empty());
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << rate << " Hz mode " << c.mode << " " << c.channels << " ch " << c.bit_rate);
      std::vector<std::int16_t> in = pcm;
      if (c.channels == 1)
        for (std::size_t i = 0; i < in.size(); i += 2) in[i + 1] = 0;
      const Stream s = encode_and_decode(in, rate, c.channels, c.mode, c.bit_rate, 't', "heaac");
      ASSERT_EQ(0, s.enc.init);
      EXPECT_EQ("", s.log);
      EXPECT_EQ(std::string("aac,") + c.profile + "," + std::to_string(rate) + ",2\n", probe(s.path));
      EXPECT_FALSE(s.decoded.empty());
      // ADTS headers describe the core: half the rate, its channels.
      const auto headers = aactest::read_headers('t', s.path);
      ASSERT_FALSE(headers.empty());
      EXPECT_EQ(c.mode == 3 ? 1 : static_cast<int>(c.channels), aactest::num(headers[0], "channel_config"));
      EXPECT_EQ(rate == 48000 ? 6 : rate == 44100 ? 7 : 8, aactest::num(headers[0], "sf_index"));
      // No frame above 6144 bits per core channel.
      for (const auto& h : headers) {
        if (h.count("length") == 0) continue;
        EXPECT_LE(aactest::num(h, "length"), 768 * static_cast<int>(c.mode == 3 ? 1 : c.channels) + 9);
      }
    }
  }
}

TEST(HeAacStreams, FfmpegDecodesEveryModeAndRateAt32000) { every_mode_and_rate(32000); }
TEST(HeAacStreams, FfmpegDecodesEveryModeAndRateAt44100) { every_mode_and_rate(44100); }
TEST(HeAacStreams, FfmpegDecodesEveryModeAndRateAt48000) { every_mode_and_rate(48000); }

// LOAS carries the same raw blocks and decodes to the same sound (ffmpeg's
// LATM path differs from its ADTS path by a few LSB of rounding, and with PS
// by its decorrelator's state across repeated mux configurations).
TEST(HeAacStreams, LoasDecodesAsAdts) {
  const auto pcm = input("heaac_tone", 48000, 1.0, "sine 1000 sine 12000 vol 0.3");
  ASSERT_FALSE(pcm.empty());
  for (const std::uint32_t mode : {1u, 3u}) {
    const Stream adts = encode_and_decode(pcm, 48000, 2, mode, mode == 1 ? 64000 : 40000, 't', "fmt_t");
    const Stream loas = encode_and_decode(pcm, 48000, 2, mode, mode == 1 ? 64000 : 40000, 'l', "fmt_l");
    EXPECT_EQ("", adts.log);
    EXPECT_EQ("", loas.log);
    ASSERT_EQ(adts.decoded.size(), loas.decoded.size()) << mode;
    double err = 0, sig = 1;
    for (std::size_t i = 0; i < adts.decoded.size(); ++i) {
      const double d = adts.decoded[i] - loas.decoded[i];
      err += d * d;
      sig += double(adts.decoded[i]) * adts.decoded[i];
    }
    EXPECT_LT(err / sig, mode == 1 ? 1e-6 : 1e-2) << mode;
  }
}

// Pink noise keeps its third-octave levels within 3 dB from 100 Hz to the
// SBR band's top, core band and SBR band alike, and the stream keeps its
// bit rate within 3%.
TEST(HeAacQuality, PinkNoiseLevelsAndBitRate) {
  struct Case {
    std::uint32_t rate, mode, channels, bit_rate;
    double top;
  };
  const Case cases[] = {{48000, 1, 2, 64000, 13000}, {44100, 1, 1, 32000, 13000}, {48000, 3, 2, 40000, 13000},
                        {32000, 1, 2, 48000, 12000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz mode " << c.mode << " " << c.channels << " ch");
    const double seconds = 4;
    auto pcm = input("heaac_pink", c.rate, seconds, "pinknoise vol 0.3");
    ASSERT_FALSE(pcm.empty());
    // The PS down-mix is the mean of the channels: its level is the input's
    // only where they agree.
    if (c.mode == 3)
      for (std::size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = pcm[i];
    const Stream s = encode_and_decode(pcm, c.rate, c.channels, c.mode, c.bit_rate, 't', "pink");
    ASSERT_EQ("", s.log);
    const std::size_t from = c.rate, n = 2 * c.rate;
    ASSERT_GE(s.decoded.size() / 2, from + n + 8192);
    for (double fc = 100; fc < c.top; fc *= std::pow(2.0, 1.0 / 3)) {
      const double want = band_db(pcm, 2, 0, from, n, c.rate, fc);
      const double got = band_db(s.decoded, 2, 0, from, n, c.rate, fc);
      EXPECT_NEAR(want, got, 3.0) << fc << " Hz";
    }
    // Bit rate after the first second (the reservoir fills at the start),
    // headers included as the rate counts them.
    const std::size_t skip = c.rate / 2048;
    double bytes = 0;
    for (std::size_t f = skip; f < s.enc.frame_bytes.size(); ++f) bytes += s.enc.frame_bytes[f];
    const double seconds_coded = static_cast<double>(s.enc.frame_bytes.size() - skip) * 2048.0 / c.rate;
    EXPECT_NEAR(c.bit_rate, 8 * bytes / seconds_coded, 0.03 * c.bit_rate);
  }
}

// A tone above the crossover that starts after silence: the low band holds
// nothing to copy, so it comes back as the decoder's added sinusoid, near its
// frequency (the SBR band's middle) and at its level within 3 dB.
TEST(HeAacQuality, ToneAboveTheCrossoverAfterSilence) {
  const std::uint32_t rate = 48000;
  auto pcm = input("heaac_hightone", rate, 4, "sine 12000 vol 0.3");
  ASSERT_FALSE(pcm.empty());
  std::fill(pcm.begin(), pcm.begin() + 2 * rate, std::int16_t{0});  // one second of silence first
  const Stream s = encode_and_decode(pcm, rate, 2, 1, 64000, 't', "hightone");
  ASSERT_EQ("", s.log);
  const std::size_t from = 2 * rate, n = rate;
  const auto in = spectrum(pcm, 2, 0, from, n);
  const auto out = spectrum(s.decoded, 2, 0, from, n);
  const double want = range_db(in, rate, 10500, 16000);
  const double got = range_db(out, rate, 10500, 16000);
  EXPECT_NEAR(want, got, 3.0);
  std::size_t peak = 0;
  for (std::size_t k = 1; k < out.size(); ++k)
    if (out[k] > out[peak]) peak = k;
  const double peak_hz = static_cast<double>(peak) * rate / 2 / static_cast<double>(out.size());
  EXPECT_NEAR(12000.0, peak_hz, 800.0);
}

// The project's own decoder takes every frame of the three kinds of stream
// without an error and sounds as ffmpeg's decode does, band by band.
TEST(HeAacStreams, OwnDecoderAgreesWithFfmpeg) {
  const std::uint32_t rate = 48000;
  const auto pcm = input("heaac_own", rate, 3.5, "pinknoise vol 0.3");
  ASSERT_FALSE(pcm.empty());
  struct Case {
    std::uint32_t mode, channels, bit_rate;
  };
  for (const Case& c : {Case{1, 2, 64000}, Case{1, 1, 32000}, Case{3, 2, 40000}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.channels << " ch");
    const Stream s = encode_and_decode(pcm, rate, c.channels, c.mode, c.bit_rate, 't', "own");
    ASSERT_EQ("", s.log);
    const std::string wav = aactest::temp_file("own.wav"), log = aactest::temp_file("own.log");
    int st = 0;
    aactest::run(std::string(AAC_DECODE_BIN) + " " + s.path + " " + wav + " --log " + log + " 2>&1", &st);
    ASSERT_EQ(0, st);
    std::ifstream lf(log);
    int calls = 0;
    for (std::string line; std::getline(lf, line); ++calls) {
      EXPECT_NE(std::string::npos, line.find("error 0x0000")) << line;
      EXPECT_NE(std::string::npos, line.find("errors 0")) << line;
    }
    EXPECT_GT(calls, 80);
    std::string wlog;
    const auto own = aactest::ffmpeg_decode(wav, "", &wlog);
    ASSERT_EQ("", wlog);
    // A mono SBR stream comes out of our decoder as one channel.
    const int own_ch = c.mode == 1 && c.channels == 1 ? 1 : 2;
    const std::size_t from = rate, n = 2 * rate;
    ASSERT_GE(own.size() / static_cast<std::size_t>(own_ch), from + n);
    ASSERT_GE(s.decoded.size() / 2, from + n);
    for (double fc = 100; fc < 13000; fc *= std::pow(2.0, 1.0 / 3))
      EXPECT_NEAR(band_db(s.decoded, 2, 0, from, n, rate, fc), band_db(own, own_ch, 0, from, n, rate, fc), 1.0)
          << fc << " Hz";
  }
}

// Parametric stereo keeps the level difference of a panned noise per band
// from 200 Hz to 15 kHz, makes identical channels identical and leaves two
// independent noises far apart.
TEST(HeAacQuality, ParametricStereoImage) {
  const std::uint32_t rate = 48000;
  const auto noise = input("heaac_ps", rate, 3.5, "pinknoise vol 0.3");
  ASSERT_FALSE(noise.empty());
  for (const double db : {0.0, 6.0, 13.0, -6.0, -13.0}) {
    SCOPED_TRACE(testing::Message() << db << " dB");
    std::vector<std::int16_t> pcm(noise.size());
    const double g = std::pow(10.0, -std::abs(db) / 20);
    for (std::size_t i = 0; i < pcm.size(); i += 2) {
      pcm[i] = static_cast<std::int16_t>(noise[i] * (db < 0 ? g : 1.0));
      pcm[i + 1] = static_cast<std::int16_t>(noise[i] * (db > 0 ? g : 1.0));
    }
    const Stream s = encode_and_decode(pcm, rate, 2, 3, 40000, 't', "ps_pan");
    ASSERT_EQ("", s.log);
    const std::size_t from = rate, n = 2 * rate;
    for (double fc = 200; fc < 15000; fc *= std::pow(2.0, 2.0 / 3)) {
      const double l = band_db(s.decoded, 2, 0, from, n, rate, fc);
      const double r = band_db(s.decoded, 2, 1, from, n, rate, fc);
      EXPECT_NEAR(db, l - r, 3.0) << fc << " Hz";
    }
  }
  // Two independent noises: weakly correlated after decoding.
  const Stream s = encode_and_decode(noise, rate, 2, 3, 40000, 't', "ps_indep");
  ASSERT_EQ("", s.log);
  double ll = 0, rr = 0, lr = 0;
  for (std::size_t i = 2 * rate; i < s.decoded.size() - 2 * rate; i += 2) {
    ll += double(s.decoded[i]) * s.decoded[i];
    rr += double(s.decoded[i + 1]) * s.decoded[i + 1];
    lr += double(s.decoded[i]) * s.decoded[i + 1];
  }
  EXPECT_LE(std::abs(lr) / std::sqrt(ll * rr), 0.3);
}

// Identical runs give identical bytes; a bit-rate change re-opens at the
// 47th call in mode 1 and mode 3 (there from 20 PS bands to 10) with the
// stream clean throughout.
TEST(HeAacStreams, RepeatableAndReopenedCleanly) {
  const auto pcm = input("heaac_reopen", 48000, 4, "pinknoise sine 3000 vol 0.3");
  ASSERT_FALSE(pcm.empty());
  for (const std::uint32_t mode : {1u, 3u}) {
    aactest::ModuleRun mr;
    mr.mode = mode;
    mr.bit_rate = mode == 1 ? 64000 : 40000;
    const auto a = aactest::encode_module(pcm, mr);
    const auto b = aactest::encode_module(pcm, mr);
    EXPECT_EQ(a.stream, b.stream) << mode;
    mr.before_frame = [&](int f) {
      if (f == 10) {
        aacenc_cfg.bit_rate = mode == 1 ? 40000 : 20000;  // PS: 20 bands to 10
        aacenc_cfg.reconfig_request = 1;
      }
    };
    const auto c = aactest::encode_module(pcm, mr);
    ASSERT_EQ(0, c.init);
    const std::string path = aactest::temp_file("reopen.aac");
    aactest::write_file(path, c.stream);
    std::string log;
    const auto dec = aactest::ffmpeg_decode(path, "", &log);
    EXPECT_EQ("", log) << mode;
    EXPECT_FALSE(dec.empty());
    // After the change the frames shrink with the bit rate.
    double before = 0, after = 0;
    for (int f = 2; f < 10; ++f) before += c.frame_bytes[static_cast<std::size_t>(f)];
    for (int f = c.frame_bytes.size() - 8; f < static_cast<int>(c.frame_bytes.size()); ++f)
      after += c.frame_bytes[static_cast<std::size_t>(f)];
    EXPECT_LT(after, before * 0.8) << mode;
  }
}

}  // namespace

namespace {

// PS measures from hand-made planes: per case the left and right QMF samples
// of every slot and band below 48 (two frames, so the measure covers whole
// half frames of both).
TEST(PsEncoder, IndicesOfIdenticalOneSidedAndSilentBands) {
  struct Case {
    const char* what;
    int left, right;  // constant real plane value of each channel
    int iid, icc;
  };
  const Case cases[] = {
      {"identical", 1000, 1000, 0, 0},
      {"left only", 1000, 0, 7, 0},  // power in one channel: no coherence to divide by
      {"right only", 0, 1000, -7, 0},
      {"silent", 0, 0, 7, 0},  // 0 / 0 counts as the largest quotient
      {"opposite", 1000, -1000, 0, 7},  // bands 12..19 measure the magnitude: coherent there
      {"left 6 dB up", 1000, 500, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int16_t> lre(32 * 64), lim(32 * 64, 0), rre(32 * 64), rim(32 * 64, 0);
    for (int i = 0; i < 32 * 64; ++i) {
      lre[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(c.left);
      rre[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(c.right);
    }
    sbr_qmf_chan_t l{}, r{};
    l.re = lre.data(), l.im = lim.data(), r.re = rre.data(), r.im = rim.data();
    ps_enc_t ps;
    ps_enc_open(&ps, 0);
    ASSERT_EQ(20, ps.bands);
    ps_enc_analyse(&ps, &l, &r);
    ps_enc_analyse(&ps, &l, &r);
    for (int b = 0; b < 20; ++b) {
      EXPECT_EQ(c.iid, ps.iid[b]) << "band " << b;
      EXPECT_EQ(c.left == -c.right && c.left != 0 && b >= 12 ? 0 : c.icc, ps.icc[b]) << "band " << b;
    }
  }
  ps_enc_t coarse;
  ps_enc_open(&coarse, 0x20000);
  EXPECT_EQ(10, coarse.bands);
}

// Identical channels: after the first frame IID and ICC are off and the PS
// block carries no header and no envelope (6 bits: the 2-bit id, header
// flag, class, 2-bit envelope count), until an SBR header forces both again.
TEST(PsEncoder, IdenticalChannelsSendNothingAfterTheFirstFrame) {
  ps_enc_reset_static();
  std::vector<std::int16_t> re(32 * 64, 500), im(32 * 64, 0);
  sbr_qmf_chan_t l{}, r{};
  l.re = re.data(), l.im = im.data(), r.re = re.data(), r.im = im.data();
  ps_enc_t ps;
  ps_enc_open(&ps, 0);
  std::uint8_t buf[64];
  auto bits_of_frame = [&](int header) {
    ps_enc_analyse(&ps, &l, &r);
    bitbuf_t bb;
    bitbuf_init(buf, &bb, sizeof buf, 0);
    return ps_write(&ps, &bb, header);
  };
  EXPECT_GT(bits_of_frame(1), 6);  // first: header
  EXPECT_EQ(6, bits_of_frame(0));  // nothing changed
  EXPECT_EQ(6, bits_of_frame(0));
  EXPECT_GT(bits_of_frame(1), 6);  // an SBR header brings the PS header and an envelope
}

}  // namespace
