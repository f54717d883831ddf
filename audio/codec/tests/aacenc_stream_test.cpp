// Streams of the whole module read back by the python3 reader written from
// the transport and element syntax: LOAS chains, the ADIF header, window
// sequences around clicks, M/S on equal channels, mono input, levels, and
// re-configuration in every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacenc_core_state.h"
#include "aacenc_instance.h"
#include "aacenc_module.h"
#include "codec/aac_enc.h"
#include "codec_log_util.h"

namespace {

using aactest::num;

constexpr int kDelay = 1600;

std::vector<std::int16_t> sox(const std::string& name, std::uint32_t rate, int frames, const std::string& synth) {
  auto pcm = aactest::sox_stereo(name, rate, std::to_string(frames * 1024) + "s " + synth);
  EXPECT_EQ(static_cast<std::size_t>(2 * 1024 * frames), pcm.size()) << name;
  return pcm;
}

std::string write_stream(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = aactest::temp_file(name);
  aactest::write_file(path, bytes);
  return path;
}

// Each frame's payload wrapped in an ADTS header of its own, as a player
// would need it.
std::vector<std::uint8_t> rewrap_adts(const std::vector<std::uint8_t>& raw, const std::vector<std::uint32_t>& lengths,
                                      std::size_t first_offset, std::int32_t rate, std::int32_t channels) {
  aacenc_transport_t t{};
  aacenc_adts_cfg_t cfg;
  aacenc_adts_cfg_default(&cfg, rate, channels);
  EXPECT_EQ(0, aacenc_tt_init_adts(&t, &cfg));
  std::vector<std::uint8_t> out;
  std::size_t at = first_offset;
  for (std::size_t f = 0; f < lengths.size(); ++f) {
    const std::size_t n = lengths[f] - (f == 0 ? first_offset : 0);
    std::vector<int> bits;
    for (std::size_t k = 0; k < 8 * n; ++k) bits.push_back((raw[at + k / 8] >> (7 - k % 8)) & 1);
    at += n;
    int rc = 0;
    const auto fr = aactest::frame(&t, bits, 0, &rc);
    EXPECT_EQ(0, rc) << "frame " << f;
    out.insert(out.end(), fr.begin(), fr.end());
  }
  EXPECT_EQ(raw.size(), at);
  return out;
}

std::vector<std::int16_t> decode_clean(const std::string& path, const std::string& format, std::size_t samples) {
  std::string log;
  auto pcm = aactest::ffmpeg_decode(path, format, &log);
  EXPECT_EQ("", log) << path;
  EXPECT_EQ(samples, pcm.size()) << path;
  return pcm;
}

TEST(AacStream, LoasChainsAndRepeatsItsMuxConfigEveryHalfSecond) {
  struct Case {
    std::uint32_t rate;
    int period;
    unsigned asc;  // the 16 bits the MP4 muxer writes for this rate, 2 channels
  };
  for (const Case c : {Case{48000, 23, 0x1190}, Case{44100, 21, 0x1210}, Case{32000, 15, 0x1290}}) {
    SCOPED_TRACE(c.rate);
    const int frames = 2 * c.period + 3;
    const auto in = sox("aac-stream-tones-" + std::to_string(c.rate), c.rate, frames, "sine 700 sine 1900 vol 0.4");
    aactest::ModuleRun run;
    run.rate = c.rate;
    run.format = 'l';
    const auto e = aactest::encode_module(in, run);
    ASSERT_EQ(0, e.init);
    const std::string path = write_stream("stream.loas", e.stream);
    const auto recs = aactest::read_headers('l', path);
    ASSERT_EQ(static_cast<std::size_t>(frames + 1), recs.size());
    std::uint32_t offset = 0;
    for (int i = 0; i < frames; ++i) {
      const auto& f = recs[i];
      EXPECT_EQ(offset, static_cast<std::uint32_t>(num(f, "offset"))) << i;
      EXPECT_EQ(e.frame_bytes[i], 3u + num(f, "length")) << i;
      const bool config = i % c.period == 0;
      EXPECT_EQ(config ? 0 : 1, num(f, "use_same_mux")) << "frame " << i;
      if (config) {
        EXPECT_EQ(static_cast<int>(c.asc), num(f, "asc.value")) << i;
        EXPECT_EQ(16, num(f, "asc.bits"));
        EXPECT_EQ(0, num(f, "mux_version"));
        EXPECT_EQ(1, num(f, "all_same_framing"));
        EXPECT_EQ(0, num(f, "frame_length_type"));
      }
      // The payload's whole bytes run to the frame's last byte.
      EXPECT_EQ(static_cast<int>(e.frame_bytes[i]), (num(f, "payload_bit") + 8 * num(f, "payload_bytes") + 7) / 8)
          << i;
      offset += e.frame_bytes[i];
    }
    EXPECT_EQ(num(recs[frames], "size"), num(recs[frames], "end"));
    decode_clean(path, "loas", in.size());
    std::remove(path.c_str());
  }
}

std::string write_wav(const std::string& name, const std::vector<std::int16_t>& pcm, std::uint32_t rate, int channels) {
  const std::string path = aactest::temp_file(name);
  std::vector<std::uint8_t> h;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint32_t v) {
    h.push_back(static_cast<std::uint8_t>(v));
    h.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  std::vector<std::int16_t> s;
  for (std::size_t i = 0; i < pcm.size(); i += 2) {
    s.push_back(pcm[i]);
    if (channels == 2) s.push_back(pcm[i + 1]);
  }
  const auto data = static_cast<std::uint32_t>(2 * s.size());
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  u32(36 + data);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16), u16(1), u16(static_cast<std::uint32_t>(channels)), u32(rate), u32(rate * 2 * channels),
      u16(2 * static_cast<std::uint32_t>(channels)), u16(16);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  u32(data);
  for (const std::int16_t v : s) u16(static_cast<std::uint16_t>(v));
  aactest::write_file(path, h);
  return path;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::uint32_t> read_lengths(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::uint32_t> v;
  std::uint32_t n;
  while (f >> n) v.push_back(n);
  return v;
}

// The WAV tool in ADIF and raw: the header on frame 0 only, stating the bit
// rate, one PCE and the index of the rate; behind it the raw stream's very
// frames; both re-wrapped in ADTS from --lengths decode clean.
TEST(AacStream, AdifHeaderOnFrameZeroOnlyAndRawFramesDecodeRewrapped) {
  struct Case {
    std::uint32_t rate;
    int channels;
    std::uint32_t bit_rate;
    int sf_index;
  };
  for (const Case c : {Case{48000, 2, 128000, 3}, Case{22050, 1, 40000, 7}}) {
    SCOPED_TRACE(c.rate);
    const int frames = 20;
    const auto in = sox("aac-stream-chirp-" + std::to_string(c.rate), c.rate, frames, "sine 200-4000 vol 0.5");
    const std::string wav = write_wav("in.wav", in, c.rate, c.channels);
    // ADIF, raw, and ADIF again: two runs give the same bytes.
    std::vector<std::uint8_t> bytes[3];
    std::vector<std::uint32_t> lengths[3];
    for (int k = 0; k < 3; ++k) {
      const std::string out = aactest::temp_file(k != 1 ? "out.adif" : "out.raw");
      const std::string len = out + ".len";
      int status = 0;
      const std::string said = aactest::run(std::string(AAC_ENCODE_BIN) + " " + wav + " " + out + " --format " +
                                                (k != 1 ? "a" : "r") + " --bitrate " + std::to_string(c.bit_rate) +
                                                " --lengths " + len + " 2>&1",
                                            &status);
      ASSERT_EQ(0, status) << said;
      bytes[k] = read_bytes(out);
      lengths[k] = read_lengths(len);
      std::remove(out.c_str());
      std::remove(len.c_str());
    }
    EXPECT_TRUE(bytes[2] == bytes[0]) << "a second run";
    EXPECT_EQ(lengths[2], lengths[0]);
    // The tool flushes the delay with two frames of silence.
    ASSERT_EQ(static_cast<std::size_t>(frames + 2), lengths[0].size());
    ASSERT_EQ(lengths[0].size(), lengths[1].size());
    const std::string path = write_stream("stream.adif", bytes[0]);
    const auto h = aactest::read_headers('a', path);
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ("ADIF", h[0].at("magic"));
    EXPECT_EQ(static_cast<int>(c.bit_rate), num(h[0], "bit_rate"));
    EXPECT_EQ(1, num(h[0], "pces.0.front")) << "one PCE with one front element";
    EXPECT_EQ(0, h[0].count("pces.1.tag"));
    EXPECT_EQ(c.sf_index, num(h[0], "pces.0.sf_index"));
    const auto header = static_cast<std::uint32_t>(num(h[0], "header_bytes"));
    EXPECT_EQ(lengths[1][0] + header, lengths[0][0]);
    for (std::size_t f = 1; f < lengths[0].size(); ++f) EXPECT_EQ(lengths[1][f], lengths[0][f]) << f;
    EXPECT_TRUE(std::equal(bytes[1].begin(), bytes[1].end(), bytes[0].begin() + header, bytes[0].end()))
        << "behind the header, the raw stream";
    const std::size_t samples = static_cast<std::size_t>(c.channels) * 1024 * lengths[0].size();
    for (int k = 0; k < 2; ++k) {
      aactest::write_file(path, rewrap_adts(bytes[k], lengths[k], k == 0 ? header : 0,
                                            static_cast<std::int32_t>(c.rate), c.channels));
      decode_clean(path, "", samples);
    }
    std::remove(path.c_str());
    std::remove(wav.c_str());
  }
}

// The WAV tool's answers: 0 with a stream, 1 when init refuses or a number
// lies outside 32 bits, 2 on bad arguments (and then no file at all, even
// when the bad one shows at frame 3); --set changes the record before the named frame's call (a
// bit rate requested from frame 0 is taken on the 47th call, where the ADIF
// header comes again).
TEST(AacStream, ToolExitCodesAndChangesBeforeAFrame) {
  const auto in = sox("aac-stream-pink", 48000, 50, "pinknoise vol 0.3");
  const std::string wav = write_wav("tool.wav", in, 48000, 2);
  const std::string out = aactest::temp_file("tool.adif");
  struct Case {
    const char* args;
    int exit_code;
  };
  const Case cases[] = {{"--format a --set 0:reconfig_request=1 --set 0:bit_rate=64000", 0},
                        {"--bitrate 500000", 1},
                        {"--bitrate -5", 1},
                        {"--bitrate 4295095296", 1},  // 2^32 + 128000
                        {"--effort -1", 1},
                        {"--format x", 1},
                        {"--effort 4", 1},
                        {"--set 3:spare=1", 2},
                        {"--lengths /nonexistent-dir/tool.len", 2},
                        {"--format", 2}};
  const auto exists = [](const std::string& p) { return std::ifstream(p).good(); };
  for (const Case& c : cases) {
    std::remove(out.c_str());
    int status = 0;
    const std::string said =
        aactest::run(std::string(AAC_ENCODE_BIN) + " " + wav + " " + out + " " + c.args + " 2>&1", &status);
    EXPECT_EQ(c.exit_code, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << c.args << ": " << said;
    EXPECT_EQ(c.exit_code == 0, exists(out)) << c.args;
    EXPECT_FALSE(exists(out + ".part")) << c.args;
  }
  // The first case's stream: ADIF headers at bytes 0 and at frame 46 only.
  const std::string path = aactest::temp_file("tool2.adif");
  int status = 0;
  aactest::run(std::string(AAC_ENCODE_BIN) + " " + wav + " " + path + " " + cases[0].args + " --lengths " + out, &status);
  ASSERT_EQ(0, status);
  const auto bytes = read_bytes(path);
  const auto lengths = read_lengths(out);
  ASSERT_EQ(52u, lengths.size());
  std::size_t at = 0;
  for (std::size_t f = 0; f < lengths.size(); ++f) {
    const bool header = std::equal(bytes.begin() + at, bytes.begin() + at + 4, "ADIF");
    EXPECT_EQ(f == 0 || f == 46, header) << "frame " << f;
    at += lengths[f];
  }
  EXPECT_EQ(bytes.size(), at);
  for (const std::string& p : {wav, out, path}) std::remove(p.c_str());
}

// The first element of each ADTS frame, as the reader sees it.
std::vector<aactest::Fields> element_heads(const std::vector<std::uint8_t>& stream) {
  const std::string path = write_stream("elements.aac", stream);
  auto recs = aactest::read_headers('e', path);
  std::remove(path.c_str());
  if (!recs.empty()) recs.pop_back();  // the end line
  return recs;
}

// Clicks over a quiet tone: the window sequence runs long, start, short..,
// stop, long, short within a frame of each click; the quiet tone alone
// never leaves long blocks.
TEST(AacStream, ClicksGoShortWithinAFrameAndQuietInputStaysLong) {
  constexpr int kFrames = 48;
  const auto quiet = sox("aac-stream-quiet", 48000, kFrames, "sine 500 vol 0.01");
  const int clicks[] = {10 * 1024 + 300, 21 * 1024 + 1000, 33 * 1024 + 7};
  auto clicked = quiet;
  for (const int s : clicks)
    for (int ch = 0; ch < 2; ++ch) clicked[2 * s + ch] = 24000;
  for (const bool with_clicks : {false, true}) {
    const auto e = aactest::encode_module(with_clicks ? clicked : quiet, {});
    ASSERT_EQ(0, e.init);
    const auto heads = element_heads(e.stream);
    ASSERT_EQ(static_cast<std::size_t>(kFrames), heads.size());
    std::vector<int> seq;
    for (const auto& h : heads) {
      EXPECT_EQ(1, num(h, "id"));
      EXPECT_EQ(1, num(h, "common_window"));
      seq.push_back(num(h, "window_sequence"));
    }
    std::string shown;
    for (const int w : seq) shown += std::to_string(w);
    if (!with_clicks) {
      EXPECT_EQ(std::string(kFrames, '0'), shown);
      continue;
    }
    // 0 -> 0|1, 1 -> 2, 2 -> 2|3, 3 -> 0|1.
    static constexpr bool kNext[4][4] = {{1, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 1, 1}, {1, 1, 0, 0}};
    EXPECT_EQ(0, seq[0]);
    for (int f = 1; f < kFrames; ++f) EXPECT_TRUE(kNext[seq[f - 1]][seq[f]]) << f << ": " << shown;
    for (const int s : clicks) {
      // Frame f decodes to output samples from f x 1024 on, the input 1600
      // samples earlier: the frame that holds the click is short.
      const int f = (s + kDelay) / 1024;
      EXPECT_EQ(2, seq[f]) << "click at " << s << ": " << shown;
    }
    EXPECT_EQ(static_cast<long>(std::size(clicks)), std::count(seq.begin(), seq.end(), 1))
        << shown;
  }
}

// Equal channels: every pair with coded bands uses M/S (per band or all),
// and the decoder gives back two equal channels.
TEST(AacStream, EqualChannelsGoMidSideAndDecodeEqual) {
  constexpr int kFrames = 30;
  auto in = sox("aac-stream-pink", 48000, kFrames, "pinknoise vol 0.3");
  for (std::size_t i = 0; i < in.size(); i += 2) in[i + 1] = in[i];
  const auto e = aactest::encode_module(in, {});
  ASSERT_EQ(0, e.init);
  int coded = 0;
  for (const auto& h : element_heads(e.stream)) {
    if (num(h, "max_sfb") == 0) continue;
    ++coded;
    const int ms = num(h, "ms_mask_present");
    EXPECT_TRUE(ms == 1 || ms == 2) << "frame at " << h.at("offset") << ": " << ms;
  }
  EXPECT_LT(kFrames - 3, coded);
  const std::string path = write_stream("equal.aac", e.stream);
  const auto dec = decode_clean(path, "", in.size());
  for (std::size_t i = 0; i + 1 < dec.size(); i += 2) ASSERT_EQ(dec[i], dec[i + 1]) << "sample " << i / 2;
  std::remove(path.c_str());
}

// A mono run reads the left halves only: noise on the right gives the
// bytes of silence there, in every format.
TEST(AacStream, MonoIgnoresTheRightHalves) {
  constexpr int kFrames = 12;
  const auto tone = sox("aac-stream-tone-left", 48000, kFrames, "sine 880 vol 0.5");
  const auto noise = sox("aac-stream-white", 48000, kFrames, "whitenoise vol 0.8");
  auto silent_right = tone, noisy_right = tone;
  for (std::size_t i = 1; i < tone.size(); i += 2) silent_right[i] = 0, noisy_right[i] = noise[i];
  for (const char format : {'r', 't', 'a', 'l'}) {
    aactest::ModuleRun run;
    run.channels = 1;
    run.bit_rate = 64000;
    run.format = format;
    const auto a = aactest::encode_module(silent_right, run);
    const auto b = aactest::encode_module(noisy_right, run);
    ASSERT_EQ(0, a.init);
    EXPECT_TRUE(a.stream == b.stream) << format;
    EXPECT_EQ(a.frame_bytes, b.frame_bytes) << format;
  }
}

double rms(const std::vector<std::int16_t>& pcm, int ch, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(pcm[2 * i + ch]) * pcm[2 * i + ch];
  return std::sqrt(s / static_cast<double>(to - from));
}

// Tone bursts cut off sharply, one a second, 10 ms longer each second (the
// microphone loop the recorder's tests play): the offset of a burst inside a
// long block gives TNS a strong filter, whose output at the tone's lines
// would not fit 32 bits. Clipped there, the decoder's inverse filter turned
// the line into a loud error across the frame (the burst decoded up to 250
// samples longer, at full scale). Each burst now decodes to its own length
// and level.
TEST(AacStream, ToneBurstsKeepTheirLengthWhereTnsWouldClip) {
  constexpr int kSeconds = 5, kRate = 48000, kFrames = 236;  // whole frames past the fifth second
  std::vector<std::int16_t> in(2 * 1024 * kFrames, 0);
  for (int k = 0; k < kSeconds; ++k)
    for (int n = 0; n < (k + 1) * kRate / 100; ++n) {
      const auto v = static_cast<std::int16_t>(std::lround(0.8 * 32767 * std::sin(2 * M_PI * 3000.0 * n / kRate)));
      in[2 * (k * kRate + n)] = in[2 * (k * kRate + n) + 1] = v;
    }
  const auto e = aactest::encode_module(in, {});
  ASSERT_EQ(0, e.init);
  const std::string path = write_stream("bursts.aac", e.stream);
  const auto dec = decode_clean(path, "", in.size());
  std::remove(path.c_str());
  ASSERT_EQ(in.size(), dec.size());
  for (int k = 1; k < kSeconds; ++k) {
    SCOPED_TRACE("burst " + std::to_string(k));
    // Loud (a third of the tone's peak) samples of the left channel from
    // just before the burst to just before the next one, in decoded time.
    const std::size_t from = static_cast<std::size_t>(k * kRate + kDelay - 480), to = from + kRate / 2;
    long first = -1, last = -1;
    int peak = 0;
    for (std::size_t i = from; i < to && i < dec.size() / 2; ++i) {
      const int v = std::abs(static_cast<int>(dec[2 * i]));
      peak = std::max(peak, v);
      if (v > 26214 / 3) {
        if (first < 0) first = static_cast<long>(i);
        last = static_cast<long>(i);
      }
    }
    ASSERT_GE(first, 0);
    EXPECT_NEAR(static_cast<double>(last + 1 - first), (k + 1) * kRate / 100.0, 10.0);
    EXPECT_NEAR(static_cast<double>(first), k * kRate + kDelay, 10.0);
    EXPECT_LT(peak, 30000) << "no decoded sample near full scale";
  }
}

TEST(AacStream, TonesKeepTheirLevelWithinHalfADecibel) {
  constexpr int kFrames = 40;
  for (const int db : {-60, -20, -1}) {
    SCOPED_TRACE(std::to_string(db) + " dBFS");
    const auto in = sox("aac-stream-level" + std::to_string(db), 48000, kFrames,
                        "sine 1000 vol " + std::to_string(db) + "dB");
    const auto e = aactest::encode_module(in, {});
    ASSERT_EQ(0, e.init);
    const std::string path = write_stream("level.aac", e.stream);
    const auto dec = decode_clean(path, "", in.size());
    std::remove(path.c_str());
    const std::size_t from = 4096, to = kFrames * 1024 - kDelay - 1024;
    const double want = std::pow(10.0, db / 20.0) * 32767 / std::sqrt(2.0);
    for (int ch = 0; ch < 2; ++ch) {
      const double got_in = rms(in, ch, from, to);
      EXPECT_NEAR(want, got_in, want * 0.02) << "the input's own level";
      std::vector<std::int16_t> shifted(dec.begin() + 2 * kDelay, dec.end());
      const double got = rms(shifted, ch, from, to);
      EXPECT_NEAR(0.0, 20 * std::log10(got / got_in), 0.5) << "channel " << ch;
    }
  }
}

}  // namespace

namespace {

// A new bit rate requested from the first frame on takes effect on the 47th
// call at 48 kHz: budgets of 64000 bit/s from there, and in ADIF the header
// again, stating the new rate, in front of that frame; the frames are
// otherwise the raw stream's.
TEST(AacStream, BitRateChangeTakesEffectOnThe47thCall) {
  constexpr int kFrames = 60;
  const auto in = sox("aac-stream-pink", 48000, kFrames, "pinknoise vol 0.3");
  aactest::Encoded runs[2];
  for (int k = 0; k < 2; ++k) {
    aactest::ModuleRun run;
    run.format = k == 0 ? 'a' : 'r';
    run.before_frame = [](int f) {
      if (f != 0) return;
      aacenc_cfg.reconfig_request = 1;
      aacenc_cfg.bit_rate = 64000;
    };
    run.after_frame = [](int f) {
      const aac_core_t* core = aacenc_module()->handle->enc->core;
      EXPECT_EQ(f < 46 ? 128000 : 64000, core->cfg.bit_rate) << "after call " << f + 1;
      const std::int32_t budget = core->qc.frame.frame_bits;
      if (f < 46) {
        EXPECT_TRUE(budget == 2728 || budget == 2736) << budget;
      } else {
        EXPECT_TRUE(budget == 1360 || budget == 1368) << budget;
      }
    };
    runs[k] = aactest::encode_module(in, run);
    ASSERT_EQ(0, runs[k].init);
  }
  const auto& adif = runs[0];
  const auto& raw = runs[1];
  std::size_t at_adif = 0, at_raw = 0;
  for (int f = 0; f < kFrames; ++f) {
    std::uint32_t header = 0;
    if (f == 0 || f == 46) {
      const std::string path =
          write_stream("reconf.adif", std::vector<std::uint8_t>(adif.stream.begin() + at_adif, adif.stream.end()));
      const auto h = aactest::read_headers('a', path);
      std::remove(path.c_str());
      ASSERT_EQ(1u, h.size());
      EXPECT_EQ("ADIF", h[0].at("magic")) << f;
      EXPECT_EQ(f == 0 ? 128000 : 64000, num(h[0], "bit_rate")) << f;
      header = static_cast<std::uint32_t>(num(h[0], "header_bytes"));
    }
    ASSERT_EQ(raw.frame_bytes[f] + header, adif.frame_bytes[f]) << "frame " << f;
    EXPECT_TRUE(std::equal(raw.stream.begin() + at_raw, raw.stream.begin() + at_raw + raw.frame_bytes[f],
                           adif.stream.begin() + at_adif + header))
        << "frame " << f;
    at_adif += adif.frame_bytes[f];
    at_raw += raw.frame_bytes[f];
  }
}

// Re-configurations the open would refuse, or that change the mode, leave
// the bytes of a run without them, in every format, with one message.
TEST(AacStream, RefusedReconfigurationsLeaveTheBytesInEveryFormat) {
  constexpr int kFrames = 50;
  const auto in = sox("aac-stream-pink", 48000, kFrames, "pinknoise vol 0.3");
  struct Change {
    const char* what;
    void (*apply)();
  };
  const Change changes[] = {
      {"bit rate 500000", [] { aacenc_cfg.bit_rate = 500000; }},
      {"mode 1", [] { aacenc_cfg.mode = 1; }},
      {"effort 4", [] { aacenc_cfg.quant_effort = 4; }},
  };
  for (const char format : {'r', 't', 'a', 'l'}) {
    aactest::ModuleRun run;
    run.format = format;
    const auto plain = aactest::encode_module(in, run);
    ASSERT_EQ(0, plain.init);
    for (const Change& c : changes) {
      codec_test::log_lines().clear();
      run.before_frame = [&](int f) {
        if (f != 0) return;
        aacenc_cfg.reconfig_request = 1;
        c.apply();
      };
      const auto asked = aactest::encode_module(in, run);
      EXPECT_EQ(plain.frame_bytes, asked.frame_bytes) << format << " " << c.what;
      EXPECT_TRUE(plain.stream == asked.stream) << format << " " << c.what;
      EXPECT_EQ(1u, codec_test::log_lines().size()) << format << " " << c.what;
    }
  }
}

}  // namespace
