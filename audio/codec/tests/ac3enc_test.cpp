// AC3_ENC driven as the audio encode service drives it (set-up, bit rate,
// then one call per 1536 stereo pairs, the output moved on by the frame's
// bytes), its streams checked by ffprobe, ffmpeg with every error fatal, a
// python3 reader of the frames, numpy measures against the input, and our
// own decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "ac3enc_internal.h"
#include "codec/ac3_dec.h"
#include "codec/ac3_enc.h"
#include "codec_log_util.h"
#include "test_support/card_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pcm = std::vector<std::int16_t>;

struct Config {
  std::uint32_t rate = 48000, bit_rate = 192000;
  std::uint16_t acmod = 2, drc = 0, drc2 = 0;
  std::uint8_t swap = 1;
};

struct Encoded {
  Bytes stream;
  std::vector<std::uint32_t> frame_bits;
  std::vector<std::uint32_t> status;
};

constexpr std::size_t kGuard = 256;

// `pcm` interleaved stereo; the last frame padded with silence.
Encoded encode(const Pcm& pcm, const Config& cfg) {
  std::vector<std::uint8_t> work(kAc3EncWorkBytes + kGuard, 0x5A);
  auto& c = ac3enc_cfg;
  c = ac3_enc::audio_codec_cfg_t{};
  c.sample_rate = cfg.rate;
  c.bit_rate = cfg.bit_rate;
  c.coding_mode = cfg.acmod;
  c.dynrng_on = cfg.drc;
  c.dynrng2_on = cfg.drc2;
  c.output_swap = cfg.swap;
  c.work_mem = work.data();
  ac3enc_setup();
  ac3enc_set_bitrate();
  const std::size_t pairs = pcm.size() / 2;
  std::vector<std::uint32_t> in((pairs + 1535) / 1536 * 1536);
  for (std::size_t i = 0; i < pairs; ++i) in[i] = codec::pair_make(pcm[2 * i], pcm[2 * i + 1]);
  Encoded e;
  Bytes out(kAc3EncMaxFrameBytes + kGuard, 0xEE);
  for (std::size_t at = 0; at < in.size(); at += 1536) {
    c.input = in.data() + at;
    c.output = out.data();
    ac3enc_encode_frame();
    const std::size_t bytes = (c.frame_bits + 7) / 8;
    e.frame_bits.push_back(c.frame_bits);
    e.stream.insert(e.stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bytes));
    EXPECT_EQ(out[kAc3EncMaxFrameBytes], 0xEE) << "written past the largest frame";
  }
  EXPECT_EQ(c.frame_count, in.size() / 1536);
  for (std::size_t i = kAc3EncWorkBytes; i < work.size(); ++i) EXPECT_EQ(work[i], 0x5A) << "past the work memory";
  return e;
}

Pcm source(const std::string& name, std::uint32_t rate, const std::string& synth) {
  const Pcm p = aactest::sox_stereo(name, rate, synth);
  EXPECT_FALSE(p.empty()) << "sox failed: " << synth;
  return p;
}

std::string write_stream(const std::string& name, const Bytes& b) {
  const std::string path = aactest::temp_file(name);
  aactest::write_file(path, b);
  return path;
}

// ffmpeg decode with every check on; the log is empty when it is silent.
Pcm ffmpeg(const std::string& path, std::string* log) {
  tsup::require_tool("ffmpeg");
  const std::string pcm = path + ".pcm";
  int st = 0;
  *log = aactest::run("ffmpeg -nostdin -v error -err_detect crccheck+bitstream+explode -xerror -drc_scale 0 -f ac3 -i " +
                          path + " -f s16le -acodec pcm_s16le -y " + pcm + " 2>&1",
                      &st);
  if (st != 0 && log->empty()) *log = "ffmpeg exit " + std::to_string(st);
  std::ifstream f(pcm, std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Pcm s(raw.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                     (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
  std::remove(pcm.c_str());
  return s;
}

std::string probe(const std::string& path) {
  tsup::require_tool("ffprobe");
  int st = 0;
  return aactest::run("ffprobe -v error -f ac3 -show_entries stream=codec_name,sample_rate,channels,bit_rate -of "
                      "default=noprint_wrappers=1 " + path + " 2>&1",
                      &st);
}

Bytes raw_bytes(const Pcm& p) {
  Bytes b(p.size() * 2);
  for (std::size_t i = 0; i < p.size(); ++i) {
    b[2 * i] = static_cast<std::uint8_t>(p[i]);
    b[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(p[i]) >> 8);
  }
  return b;
}

struct Job {
  Pcm in, out;
  int channels = 2;
  std::uint32_t rate = 48000;
  unsigned cutoff_bin = 0;
};

struct Measure {
  std::vector<double> snr, above;  // per channel
};

// numpy's measures of decodes against their inputs, one python run.
std::vector<Measure> measure(const std::vector<Job>& jobs) {
  std::string args;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    std::string in = "m_in", out = "m_out";
    (in += std::to_string(i)) += ".raw";
    (out += std::to_string(i)) += ".raw";
    for (const std::string& a : {write_stream(in, raw_bytes(j.in)), write_stream(out, raw_bytes(j.out)),
                                 std::to_string(j.channels), std::to_string(j.rate), std::to_string(j.cutoff_bin)})
      (args += ' ') += a;
  }
  int st = 0;
  const std::string said = aactest::run("/usr/bin/python3 " + std::string(CODEC_TEST_DIR) + "/ac3enc_measure.py" + args + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  std::vector<Measure> m(jobs.size());
  std::istringstream is(said);
  for (std::string l; std::getline(is, l);) {
    const std::size_t c = static_cast<std::size_t>(std::atoi(l.c_str() + l.find("case=") + 5));
    if (l.find("case=") == std::string::npos || c >= m.size()) continue;
    m[c].snr.push_back(std::atof(l.c_str() + l.find("snr=") + 4));
    m[c].above.push_back(std::atof(l.c_str() + l.find("above=") + 6));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(m[i].snr.size(), static_cast<std::size_t>(jobs[i].channels)) << said;
  return m;
}

std::vector<std::string> reader(const Bytes& stream, bool swapped = false) {
  const std::string in = write_stream("reader.ac3", stream);
  int st = 0;
  const std::string said = aactest::run("/usr/bin/python3 " + std::string(CODEC_TEST_DIR) + "/a52_frames.py " + in +
                                            (swapped ? " --swapped" : "") + " 2>&1",
                                        &st);
  EXPECT_EQ(st, 0) << said;
  std::vector<std::string> lines;
  std::istringstream is(said);
  for (std::string l; std::getline(is, l);) lines.push_back(l);
  return lines;
}

std::string field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// Our decoder over the stream: 2 output channels, Lo/Ro as the stream
// codes them, compression off.
Pcm ours(const Bytes& stream, int* frames) {
  std::vector<std::uint8_t> work(kAc3DecWorkBytes);
  auto& c = ac3dec_cfg;
  c = ac3_dec::audio_codec_cfg_t{};
  c.output_mode = 2;
  c.stereo_mode = 2;
  c.output_channels = 2;
  c.lfe_output = 0;
  c.compression_mode = 0;
  c.byte_order = 1;
  c.pcm_scale = 0x7FFFFFFF;
  c.work_mem = work.data();
  ac3dec_setup();
  Pcm pcm;
  std::vector<std::int16_t> out(1536 * 2);
  std::size_t at = 0;
  *frames = 0;
  while (at < stream.size()) {
    c.input = stream.data() + at;
    c.input_size = static_cast<std::uint16_t>(std::min<std::size_t>(4096, stream.size() - at));
    c.output = out.data();
    ac3dec_init();
    ac3dec_decode_frame();
    if (c.bytes_consumed == 0) break;
    at += c.bytes_consumed;
    if (c.frame_decoded != 0) {
      ++*frames;
      pcm.insert(pcm.end(), out.begin(), out.end());
    }
  }
  return pcm;
}

// `scale`: the weight of ref's channel in x's plane.
double snr_of(const Pcm& ref, const Pcm& x, int ch, int plane, std::size_t from, std::size_t to, double scale) {
  double s = 0, e = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double a = scale * ref[i * static_cast<std::size_t>(ch) + static_cast<std::size_t>(plane)];
    const double b = x[i * 2 + static_cast<std::size_t>(plane)];
    s += a * a;
    e += (a - b) * (a - b);
  }
  return e == 0 ? 200.0 : 10.0 * std::log10(s / e);
}

unsigned endmant(unsigned fscod, std::uint32_t bit_rate, unsigned acmod) {
  return 3 * 4 * static_cast<unsigned>(ac3enc_mode_table(fscod, ac3enc_rate_code(bit_rate), acmod) & 15) + 73;
}

struct Case {
  const char* name;
  std::uint32_t rate, bit_rate;
  std::uint16_t acmod;
};

// Each coding mode at a low and a high rate: ffprobe sees the stream as
// coded, ffmpeg decodes it without a complaint to within 30 dB of the input,
// and our decoder gives ffmpeg's samples.
void decodes_to_the_input(const std::vector<Case>& cases) {
  std::vector<Job> jobs;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Tones well inside the narrowest coded band, faded in and out.
    const Pcm in = source(std::string("ac3enc_tones_") + std::to_string(k.rate), k.rate,
                          "1 sine 440 sine 1250 vol 0.4 fade 0.05 1 0.05");
    Config cfg;
    cfg.rate = k.rate;
    cfg.bit_rate = k.bit_rate;
    cfg.acmod = k.acmod;
    const Encoded e = encode(in, cfg);
    for (auto s : e.frame_bits) ASSERT_NE(s, 0u);
    const std::string path = write_stream("streams" + std::to_string(jobs.size()) + ".ac3", e.stream);
    const std::string p = probe(path);
    const unsigned channels = k.acmod == 1 ? 1 : 2;
    EXPECT_NE(p.find("codec_name=ac3"), std::string::npos) << p;
    EXPECT_NE(p.find("sample_rate=" + std::to_string(k.rate)), std::string::npos) << p;
    EXPECT_NE(p.find("channels=" + std::to_string(channels)), std::string::npos) << p;
    EXPECT_NE(p.find("bit_rate=" + std::to_string(k.bit_rate)), std::string::npos) << p;
    std::string log;
    const Pcm ref = ffmpeg(path, &log);
    EXPECT_EQ(log, "");
    ASSERT_EQ(ref.size() / channels, e.frame_bits.size() * 1536);
    const unsigned fscod = k.rate == 48000 ? 0 : (k.rate == 44100 ? 1 : 2);
    jobs.push_back(Job{in, ref, static_cast<int>(channels), k.rate, endmant(fscod, k.bit_rate, k.acmod)});
    int frames = 0;
    const Pcm mine = ours(e.stream, &frames);
    ASSERT_EQ(frames, static_cast<int>(e.frame_bits.size()));
    const std::size_t n = ref.size() / channels;
    // A 1/0 stream's centre comes out of both our planes 3 dB down.
    const double scale = channels == 1 ? M_SQRT1_2 : 1.0;
    for (unsigned c = 0; c < channels; ++c)
      EXPECT_GE(snr_of(ref, mine, static_cast<int>(channels), static_cast<int>(c), 0, n, scale), 50.0) << "channel " << c;
  }
  const auto m = measure(jobs);
  for (std::size_t i = 0; i < m.size(); ++i)
    for (double v : m[i].snr) EXPECT_GE(v, 30.0) << cases[i].name;
}

TEST(Ac3EncStreams, At48kHzEveryModeDecodesToTheInput) {
  decodes_to_the_input({{"2/0 192k", 48000, 192000, 2},
                        {"2/0 128k", 48000, 128000, 2},
                        {"2/0 448k", 48000, 448000, 2},
                        {"1/0 64k", 48000, 64000, 1},
                        {"1/0 256k", 48000, 256000, 1},
                        {"1+1 160k", 48000, 160000, 0}});
}

TEST(Ac3EncStreams, At44kHzEveryModeDecodesToTheInput) {
  decodes_to_the_input({{"2/0 128k", 44100, 128000, 2}, {"1/0 96k", 44100, 96000, 1}, {"1+1 384k", 44100, 384000, 0}});
}

TEST(Ac3EncStreams, At32kHzEveryModeDecodesToTheInput) {
  decodes_to_the_input({{"2/0 224k", 32000, 224000, 2}, {"1/0 80k", 32000, 80000, 1}, {"1+1 320k", 32000, 320000, 0}});
}

// 48 kHz 2/0 at 192 kbit/s: 768-byte frames, the header's fixed fields, both
// CRCs, and on silence compr 0xE2 with dynrng 0.
TEST(Ac3EncStreams, SilenceFramesCarryTheFixedFields) {
  Config cfg;
  cfg.drc = 1;
  const Encoded e = encode(Pcm(2 * 1536 * 4, 0), cfg);
  ASSERT_EQ(e.frame_bits.size(), 4u);
  for (auto b : e.frame_bits) EXPECT_EQ(b, 768u * 8);
  const auto lines = reader(e.stream);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) {
    EXPECT_EQ(field(l, "bytes"), "768") << l;
    EXPECT_EQ(field(l, "bsid"), "4") << l;
    EXPECT_EQ(field(l, "bsmod"), "0") << l;
    EXPECT_EQ(field(l, "acmod"), "2") << l;
    EXPECT_EQ(field(l, "dialnorm"), "31") << l;
    EXPECT_EQ(field(l, "origbs"), "1") << l;
    EXPECT_EQ(field(l, "compr"), std::to_string(0xE2)) << l;
    EXPECT_EQ(field(l, "dynrng0"), "-1") << l;  // not sent: 0
    EXPECT_EQ(field(l, "crc1"), "1") << l;
    EXPECT_EQ(field(l, "crc2"), "1") << l;
  }
  std::string log;
  const Pcm ref = ffmpeg(write_stream("silence.ac3", e.stream), &log);
  EXPECT_EQ(log, "");
  EXPECT_EQ(*std::max_element(ref.begin(), ref.end()), 0);
}

// A steady full-scale tone settles on the deepest cut the words allow (the
// smoothed level falls to it over about a second); dynamic range off sends
// no cut.
TEST(Ac3EncStreams, LoudToneGetsTheDeepestCut) {
  const Pcm in = source("ac3enc_loud", 48000, "2.5 square 1000 vol 0.99");
  Config cfg;
  cfg.drc = 1;
  const auto loud = reader(encode(in, cfg).stream);
  ASSERT_GT(loud.size(), 60u);
  for (std::size_t i = 60; i < loud.size() - 1; ++i) EXPECT_EQ(field(loud[i], "dynrng0"), std::to_string(0x80)) << i;
  EXPECT_NE(field(loud[0], "dynrng0"), std::to_string(0x80));
  cfg.drc = 0;
  for (const auto& l : reader(encode(in, cfg).stream)) {
    EXPECT_EQ(field(l, "dynrng0"), "-1") << l;
    EXPECT_EQ(field(l, "compr"), "0") << l;
  }
}

// A click in the new half of a frame's first block switches that block to
// short transforms; the blocks before it stay long, and it still decodes.
TEST(Ac3EncStreams, ClickSwitchesToShortBlocks) {
  Pcm in(2 * 1536 * 6, 0);
  for (std::size_t i = 0; i < in.size() / 2; ++i) {
    const auto v = static_cast<std::int16_t>(2000.0 * std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i) / 48000.0));
    in[2 * i] = in[2 * i + 1] = v;
  }
  const std::size_t click = 1536 * 3 + 128;
  for (std::size_t i = click; i < click + 8; ++i) in[2 * i] = in[2 * i + 1] = 30000;
  const Encoded e = encode(in, Config{});
  const auto lines = reader(e.stream);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(field(lines[2], "blksw0"), "00") << lines[2];
  EXPECT_EQ(field(lines[3], "blksw0"), "11") << lines[3];
  std::string log;
  const Pcm ref = ffmpeg(write_stream("click.ac3", e.stream), &log);
  EXPECT_EQ(log, "");
  // The click comes out where it went in (256 samples late).
  std::size_t at = 0;
  for (std::size_t i = 0; i < ref.size() / 2; ++i)
    if (std::abs(ref[2 * i]) > std::abs(ref[2 * at])) at = i;
  EXPECT_NEAR(static_cast<double>(at), static_cast<double>(click + 256), 8.0);
}

// White noise: nothing above the coded bandwidth (3 x chbwcod + 73 bins).
TEST(Ac3EncStreams, NothingAboveTheCodedBandwidth) {
  const Pcm in = source("ac3enc_noise", 48000, "1 whitenoise vol 0.3");
  std::vector<Job> jobs;
  for (std::uint32_t rate : {128000u, 192000u}) {
    Config cfg;
    cfg.bit_rate = rate;
    std::string log;
    const Pcm ref = ffmpeg(write_stream("noise.ac3", encode(in, cfg).stream), &log);
    EXPECT_EQ(log, "");
    jobs.push_back(Job{in, ref, 2, 48000, endmant(0, rate, 2)});
  }
  for (const Measure& m : measure(jobs))
    for (double v : m.above) EXPECT_LE(v, -60.0);
}

// 44.1 kHz: frames of 278 and 279 words hold the stream on 128 kbit/s.
TEST(Ac3EncFrame, FortyFourKiloHertzKeepsItsRate) {
  const Encoded e = encode(Pcm(2 * 441000, 0), Config{44100, 128000, 2, 0, 0, 1});
  std::uint64_t bits = 0;
  bool short_seen = false, long_seen = false;
  for (auto b : e.frame_bits) {
    EXPECT_TRUE(b == 4448 || b == 4464) << b;
    short_seen |= b == 4448;
    long_seen |= b == 4464;
    bits += b;
  }
  EXPECT_TRUE(short_seen && long_seen);
  const double seconds = static_cast<double>(e.frame_bits.size()) * 1536.0 / 44100.0;
  EXPECT_NEAR(static_cast<double>(bits) / seconds, 128000.0, 128000.0 * 0.0005);
  const auto lines = reader(e.stream);
  ASSERT_EQ(lines.size(), e.frame_bits.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(field(lines[i], "frmsizecod"), e.frame_bits[i] == 4464 ? "17" : "16");
    EXPECT_EQ(field(lines[i], "crc1") + field(lines[i], "crc2"), "11");
  }
}

TEST(Ac3EncFrame, RateCodes) {
  const std::pair<std::uint32_t, unsigned> cases[] = {{64000, 4},  {80000, 5},  {96000, 6},   {112000, 7},
                                                       {128000, 8}, {160000, 9}, {192000, 10}, {224000, 11},
                                                       {256000, 12}, {320000, 13}, {448000, 15}, {384000, 14},
                                                       {0, 14},      {32000, 14}, {640000, 14}, {4294967295u, 14}};
  for (const auto& [rate, code] : cases) EXPECT_EQ(ac3enc_rate_code(rate), code) << rate;
}

// Each cell of the mode table: a refused cell gives status 3 and no bytes,
// the others a frame the reader sizes and checks; all of them go into one
// stream that our decoder takes frame by frame.
TEST(Ac3EncFrame, EveryModeTableCellCodesOrRefuses) {
  const std::uint32_t rates[3] = {48000, 44100, 32000};
  const std::uint32_t kbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  Pcm tone(2 * 1536, 0);
  for (std::size_t i = 0; i < 1536; ++i)
    tone[2 * i] = tone[2 * i + 1] = static_cast<std::int16_t>(8000.0 * std::sin(static_cast<double>(i) * 0.05));
  Bytes all;
  int coded = 0;
  for (unsigned fscod = 0; fscod < 3; ++fscod)
    for (unsigned code = 0; code < std::size(kbps); ++code)
      for (std::uint16_t acmod = 0; acmod < 3; ++acmod) {
        const bool allowed = ac3enc_mode_table(fscod, code, acmod) >= 0;
        std::vector<std::uint8_t> work(kAc3EncWorkBytes);
        ac3enc_cfg.work_mem = work.data();
        ac3enc_cfg.sample_rate = rates[fscod];
        ac3enc_setup();
        ac3enc_encode_params_t p{};
        for (int i = 0; i < 6; ++i) {
          p.input[i] = tone.data() + (i == 2 ? 1 : 0);
          p.stride[i] = 2;
        }
        std::vector<std::uint16_t> out(1400);
        p.output = out.data();
        p.output_swap = 1;
        p.mode = static_cast<std::uint16_t>(fscod << 12 | acmod);
        p.frmsize = static_cast<std::uint16_t>((2 * code) << 8);
        const ac3enc_core_result_t r = ac3enc_core(0x11, &p);
        EXPECT_EQ(r.status, allowed ? 0u : 3u) << rates[fscod] << " " << kbps[code] << "k acmod " << acmod;
        if (r.status != 0) continue;
        ++coded;
        EXPECT_EQ(r.result->frame_words, ac3_frame_words(fscod, 2 * code));
        const auto* b = reinterpret_cast<const std::uint8_t*>(out.data());
        all.insert(all.end(), b, b + 2 * r.result->frame_words);
      }
  EXPECT_EQ(coded, 3 * (9 + 8 + 8));
  const auto lines = reader(all);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(coded));
  for (const auto& l : lines) EXPECT_EQ(field(l, "crc1") + field(l, "crc2"), "11") << l;
  int frames = 0;
  ours(all, &frames);
  EXPECT_EQ(frames, coded);
  // ffmpeg with every check on decodes the whole run of changing rates and
  // modes without a word (a frame line per decoded frame, or more).
  tsup::require_tool("ffmpeg");
  int st = 0;
  const std::string crcs = aactest::run("ffmpeg -nostdin -v error -err_detect crccheck+bitstream+explode -xerror -f ac3 -i " +
                                            write_stream("cells.ac3", all) + " -f framecrc - 2>&1",
                                        &st);
  EXPECT_EQ(st, 0);
  int decoded = 0;
  std::istringstream is(crcs);
  for (std::string l; std::getline(is, l);) {
    if (l.empty() || l[0] == '#') continue;
    ++decoded;
    EXPECT_EQ(l.rfind("0,", 0), 0u) << "not a frame line: " << l;
  }
  EXPECT_GE(decoded, coded);
}

// Refusals: each gives its status and no frame, every call.
TEST(Ac3EncFrame, RefusalsWriteNothing) {
  struct Refusal {
    const char* name;
    std::uint32_t rate, bit_rate;
    std::uint16_t acmod;
    std::uint32_t status;
  };
  const Refusal cases[] = {{"2/0 at 64k", 48000, 64000, 2, 3},
                           {"acmod 3", 48000, 192000, 3, 2},
                           {"1/0 at 448k", 48000, 448000, 1, 3},
                           {"22050 Hz", 22050, 192000, 2, 4},
                           {"0 Hz", 0, 192000, 1, 4}};
  for (const Refusal& k : cases) {
    SCOPED_TRACE(k.name);
    codec_test::log_lines().clear();
    const Encoded e = encode(Pcm(2 * 1536 * 3, 100), Config{k.rate, k.bit_rate, k.acmod, 0, 0, 1});
    EXPECT_TRUE(e.stream.empty());
    for (auto b : e.frame_bits) EXPECT_EQ(b, 0u);
    ac3enc_encode_params_t p{};
    const Pcm pcm(2 * 1536, 0);
    for (int i = 0; i < 6; ++i) {
      p.input[i] = pcm.data();
      p.stride[i] = 2;
    }
    std::vector<std::uint16_t> out(1400);
    p.output = out.data();
    const unsigned fscod = k.rate == 48000 ? 0 : 3;
    p.mode = static_cast<std::uint16_t>(fscod << 12 | k.acmod);
    p.frmsize = static_cast<std::uint16_t>(2 * ac3enc_rate_code(k.bit_rate) << 8);
    EXPECT_EQ(ac3enc_core(0x11, &p).status, k.status);
    // A sample rate the stream cannot carry is said once, not per frame.
    EXPECT_EQ(codec_test::log_lines().size(), k.status == 4 ? 1u : 0u);
  }
}

// Byte order: words high byte first give 0x0B 0x77, native words 0x77 0x0B;
// the two streams are each other's byte-swapped copies.
TEST(Ac3EncFrame, OutputByteOrder) {
  const Pcm in = source("ac3enc_order", 48000, "0.1 sine 700 sine 900 vol 0.3");
  Config cfg;
  const Bytes natural = encode(in, cfg).stream;
  cfg.swap = 0;
  const Bytes native = encode(in, cfg).stream;
  ASSERT_EQ(natural.size(), native.size());
  ASSERT_GE(natural.size(), 2u);
  EXPECT_EQ(natural[0], 0x0B);
  EXPECT_EQ(natural[1], 0x77);
  EXPECT_EQ(native[0], 0x77);
  EXPECT_EQ(native[1], 0x0B);
  for (std::size_t i = 0; i + 1 < natural.size(); i += 2) {
    ASSERT_EQ(natural[i], native[i + 1]);
    ASSERT_EQ(natural[i + 1], native[i]);
  }
  for (const auto& l : reader(native, true)) EXPECT_EQ(field(l, "crc1") + field(l, "crc2"), "11") << l;
}

// The transform against the A/52 forward MDCT in double precision: long
// blocks -2/N x sum over the 512 windowed samples, short blocks the two
// 256-sample transforms interleaved; both doubled for the input filter's
// 6 dB of headroom.
TEST(Ac3EncTransform, MatchesTheForwardTransform) {
  std::vector<std::int32_t> prev(256), cur(256);
  for (int i = 0; i < 256; ++i) {
    prev[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(4e8 * std::sin(i * 0.37) + 1e8 * std::cos(i * 1.9));
    cur[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(3e8 * std::sin(i * 0.11 + 1.0) - 2e8 * std::sin(i * 2.3));
  }
  std::vector<double> x(512);
  for (int n = 0; n < 512; ++n) {
    // KBD window from its definition (alpha 5).
    auto kbd = [](int m) {
      double total = 0, part = 0;
      for (int j = 0; j <= 256; ++j) {
        const double r = (j - 128.0) / 128.0;
        double s = 1, t = 1;
        const double a = M_PI * 5.0 * std::sqrt(std::max(0.0, 1 - r * r));
        for (int q = 1; q < 60; ++q) {
          t *= (a / (2.0 * q)) * (a / (2.0 * q));
          s += t;
        }
        total += s;
        if (j <= m) part += s;
      }
      return std::sqrt(part / total);
    };
    const double w = kbd(n < 256 ? n : 511 - n);
    const double v = n < 256 ? prev[static_cast<std::size_t>(n)] : cur[static_cast<std::size_t>(n - 256)];
    x[static_cast<std::size_t>(n)] = w * v / 2147483648.0;
  }
  for (bool short_blocks : {false, true}) {
    std::vector<std::int32_t> got(256);
    ac3e::transform(prev.data(), cur.data(), short_blocks, got.data());
    double worst = 0;
    for (int k = 0; k < 256; ++k) {
      double ref = 0;
      if (!short_blocks) {
        for (int n = 0; n < 512; ++n)
          ref += x[static_cast<std::size_t>(n)] * std::cos(2 * M_PI / 2048 * (2 * n + 1) * (2 * k + 1) + M_PI / 4 * (2 * k + 1));
        ref *= -2.0 / 512;
      } else {
        // Short pair: the first transform over the first 256 samples with
        // alpha -1, the second over the last 256 with alpha +1.
        const int kk = k / 2;
        const bool second = k % 2 == 1;
        for (int n = 0; n < 256; ++n) {
          const double v = x[static_cast<std::size_t>(n + (second ? 256 : 0))];
          ref += v * std::cos(2 * M_PI / 1024 * (2 * n + 1) * (2 * kk + 1) + M_PI / 4 * (2 * kk + 1) * (second ? 2 : 0));
        }
        ref *= -2.0 / 256;
      }
      ref *= 2.0;
      worst = std::max(worst, std::abs(ref - got[static_cast<std::size_t>(k)] / 2147483648.0));
    }
    EXPECT_LT(worst, 1e-6) << (short_blocks ? "short" : "long");
  }
}

// Mantissa codes: the symmetric levels by floor((m + 1) / 2 x L), the
// others rounded two's complement, saturating at the top.
TEST(Ac3EncQuantise, LevelsAndCodes) {
  struct Q {
    std::int32_t m;
    unsigned bap, code;
  };
  const Q cases[] = {{INT32_MIN, 1, 0},       {-715827883, 1, 0},     {-715827882, 1, 1}, {0, 1, 1},
                     {715827882, 1, 1},       {715827883, 1, 2},      {INT32_MAX, 1, 2},  {0, 2, 2},
                     {INT32_MAX, 4, 10},      {0, 5, 7},              {INT32_MIN, 5, 0},  {0, 6, 0},
                     {INT32_MAX, 6, 15},      {INT32_MIN, 6, 16},     {-1, 6, 0},         {0x04000000, 6, 1},
                     {0x03FFFFFF, 6, 0},      {0x01FFFFFF, 6, 0},     {INT32_MAX, 15, 0x7FFF}, {INT32_MIN, 15, 0x8000},
                     {0x00008000, 15, 1},     {0x00007FFF, 15, 0}};
  for (const Q& q : cases) EXPECT_EQ(ac3e::quantise(q.m, q.bap), q.code) << q.m << " bap " << q.bap;
}

TEST(Ac3EncSetup, VersionRecordAndCoreCommands) {
  std::vector<std::uint8_t> work(kAc3EncWorkBytes);
  ac3enc_cfg = ac3_enc::audio_codec_cfg_t{};
  ac3enc_cfg.work_mem = work.data();
  ac3enc_cfg.sample_rate = 48000;
  ac3enc_cfg.frame_count = 77;
  ac3enc_setup();
  EXPECT_STREQ(ac3enc_cfg.version.revision, "1395");
  const std::string path = ac3enc_cfg.version.repository_path;
  EXPECT_EQ(path.substr(path.size() - 30), "/svn/audio/trunk/AC3_ENC/ARM_9");
  EXPECT_EQ(ac3enc_cfg.frame_count, 0u);
  const ac3enc_core_result_t reset = ac3enc_core(0, nullptr);
  EXPECT_EQ(reset.id, 0x0201u);
  EXPECT_EQ(reset.status, 0u);
  const ac3enc_core_result_t other = ac3enc_core(0x12, nullptr);
  EXPECT_EQ(other.id, 0xFFFFu);
  EXPECT_EQ(other.status, 0xFFFFu);
}

}  // namespace

namespace {

// codec_tool ac3enc writes the frames the module writes for the same input.
TEST(Ac3EncTool, WritesTheModulesFrames) {
  const Pcm in = source("ac3enc_tool", 44100, "0.5 sine 600 sine 2000 vol 0.3");
  const std::string raw = write_stream("tool_in.raw", raw_bytes(in)), wav = aactest::temp_file("tool_in.wav"),
                    out = aactest::temp_file("tool_out.ac3");
  int st = 0;
  std::string said = aactest::run("sox -t raw -r 44100 -c 2 -b 16 -e signed-integer -L " + raw + " " + wav + " 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  said = aactest::run(std::string(CODEC_TOOL_BIN) + " ac3enc " + wav + " " + out + " --rate 160000 --drc 1 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  std::ifstream f(out, std::ios::binary);
  const Bytes tool((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Config cfg;
  cfg.rate = 44100;
  cfg.bit_rate = 160000;
  cfg.drc = 1;
  EXPECT_EQ(tool, encode(in, cfg).stream);
  said = aactest::run(std::string(CODEC_TOOL_BIN) + " ac3enc " + wav + " " + out + " --rate 64000 2>&1", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(said.find("wrote no frame"), std::string::npos) << "2/0 at 64 kbit/s is refused: " << said;
}

}  // namespace

namespace {

// Clipped full-scale material (a square near the top of the band against
// white noise, a 50 Hz square against one at 15 kHz) codes in every frame
// and passes ffmpeg's checks.
TEST(Ac3EncStreams, ClippedExtremesStillCode) {
  const Pcm a = source("ac3enc_clip_a", 48000, "1 square 11000 whitenoise gain 6");
  const Pcm b = source("ac3enc_clip_b", 32000, "1 square 50 square 15000 gain 10");
  for (const auto& [pcm, rate] : {std::pair{&a, 48000u}, std::pair{&b, 32000u}})
    for (std::uint32_t bits : {128000u, 448000u}) {
      Config cfg;
      cfg.rate = rate;
      cfg.bit_rate = bits;
      cfg.drc = 1;
      const Encoded e = encode(*pcm, cfg);
      for (auto f : e.frame_bits) ASSERT_NE(f, 0u) << rate << " " << bits;
      std::string log;
      ffmpeg(write_stream("clip.ac3", e.stream), &log);
      EXPECT_EQ(log, "") << rate << " " << bits;
    }
}

}  // namespace

namespace {

// 1+1: each programme's compression word follows its own switch.
TEST(Ac3EncStreams, DualMonoCompressionPerProgramme) {
  for (std::uint16_t second : {0, 1}) {
    Config cfg;
    cfg.acmod = 0;
    cfg.drc = 1;
    cfg.drc2 = second;
    for (const auto& l : reader(encode(Pcm(2 * 1536 * 2, 0), cfg).stream)) {
      EXPECT_EQ(field(l, "compr"), std::to_string(0xE2)) << l;
      EXPECT_EQ(field(l, "compr2"), second != 0 ? std::to_string(0xE2) : "0") << l;
    }
  }
}

}  // namespace
