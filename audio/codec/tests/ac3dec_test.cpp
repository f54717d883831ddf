// AC3_DEC driven as the audio decode service drives it (set-up once, then
// per call a run of stream bytes, the input advanced by the bytes consumed),
// against ffmpeg-made streams, ffmpeg's own decoding with dynamic range
// off, a python3 reader of the frames, and the frame layer's edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "ac3dec_internal.h"
#include "codec/ac3_dec.h"
#include "test_support/card_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// An ffmpeg AC-3 encode of a sox source.
Bytes make(const std::string& name, const std::string& synth, std::uint32_t rate, int channels,
           const std::string& args) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  const std::string wav = aactest::temp_file(name + ".wav"), out = aactest::temp_file(name + ".ac3");
  int st = 0;
  const std::string said =
      aactest::run("sox -R -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + wav +
                       " synth " + synth + " 2>&1 && ffmpeg -nostdin -v error -y -i " + wav + " -c:a ac3 " + args +
                       " -f ac3 " + out + " 2>&1",
                   &st);
  EXPECT_EQ(st, 0) << said;
  return read_bytes(out);
}

struct Settings {
  std::uint8_t output_mode = 7, lfe_output = 1, compression_mode = 2, byte_order = 1, karaoke_mode = 3;
  std::uint8_t stereo_mode = 0, dualmono_mode = 0;
  std::uint16_t output_channels = 6, channel_order = 0, pcm_bits = 0;
  std::int32_t pcm_scale = 0x7FFFFFFF, boost_scale = 0, cut_scale = 0;
};

struct Decoded {
  std::vector<std::int16_t> pcm;   // 16-bit output, interleaved
  std::vector<std::int32_t> pcm32;  // with pcm_bits set
  std::vector<std::uint32_t> consumed;
  std::vector<std::uint32_t> frame_consumed;  // of the calls that decoded a frame
  std::uint32_t rate = 0, fatal = 0, warnings = 0;
  int frames = 0;
};

std::vector<std::uint8_t> g_work(kAc3DecWorkBytes + 64);

// The stream handed over `piece` bytes at a time (0: all there is).
Decoded decode(const Bytes& stream, const Settings& s = {}, std::size_t piece = 4096) {
  auto& c = ac3dec_cfg;
  c.output_mode = s.output_mode;
  c.lfe_output = s.lfe_output;
  c.compression_mode = s.compression_mode;
  c.byte_order = s.byte_order;
  c.karaoke_mode = s.karaoke_mode;
  c.stereo_mode = s.stereo_mode;
  c.dualmono_mode = s.dualmono_mode;
  c.output_channels = s.output_channels;
  c.channel_order = s.channel_order;
  c.pcm_bits = s.pcm_bits;
  c.pcm_scale = s.pcm_scale;
  c.boost_scale = s.boost_scale;
  c.cut_scale = s.cut_scale;
  std::fill(g_work.begin(), g_work.end(), 0xA5);
  c.work_mem = g_work.data();
  ac3dec_setup();
  Decoded d;
  const unsigned ch = s.output_channels;
  const std::size_t words = 1536u * ch;
  std::vector<std::uint8_t> out(words * 4 + 64, 0xEE);
  std::size_t at = 0, window = piece == 0 ? stream.size() : piece;
  for (int guard = 0; guard < 100000 && at < stream.size(); ++guard) {
    const std::size_t avail = std::min({window, stream.size() - at, std::size_t{65535}});
    c.input = stream.data() + at;
    c.input_size = static_cast<std::uint16_t>(avail);
    c.output = out.data();
    ac3dec_init();
    ac3dec_decode_frame();
    EXPECT_LE(c.bytes_consumed, avail);
    EXPECT_EQ(out[(s.pcm_bits == 0 ? 2 : 4) * words], 0xEE) << "written past the frame";
    d.consumed.push_back(c.bytes_consumed);
    at += c.bytes_consumed;
    d.fatal |= c.fatal_errors;
    d.warnings |= c.warnings;
    if (c.frame_decoded != 0) {
      ++d.frames;
      d.rate = c.sample_rate;
      d.frame_consumed.push_back(c.bytes_consumed);
      for (std::size_t i = 0; i < words; ++i) {
        if (s.pcm_bits == 0) {
          d.pcm.push_back(static_cast<std::int16_t>(out[2 * i] | out[2 * i + 1] << 8));
        } else {
          std::int32_t v;
          std::memcpy(&v, &out[4 * i], 4);
          d.pcm32.push_back(v);
        }
      }
    } else if (c.bytes_consumed == 0) {
      if (avail < window || avail == 65535) break;
      window *= 2;
    }
  }
  return d;
}

// Plane of each ffmpeg channel (L R C LFE Ls Rs) in our channel order 0.
constexpr int kOrder0[6] = {0, 3, 2, 5, 1, 4};

double snr(const std::vector<std::int16_t>& ours, int our_ch, int our_plane, const std::vector<std::int16_t>& ref,
           int ref_ch, int ref_plane, std::size_t from, std::size_t to) {
  double s = 0, e = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double x = ref[i * ref_ch + ref_plane], y = ours[i * our_ch + our_plane];
    s += x * x;
    e += (x - y) * (x - y);
  }
  return e == 0 ? 200.0 : 10.0 * std::log10(s / e);
}

// Amplitude of a tone of `hz` in one plane (a single-bin correlation over a
// whole number of periods).
double tone(const std::vector<std::int16_t>& pcm, int ch, int plane, double hz, double rate, std::size_t from,
            std::size_t n) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
    const double v = pcm[(from + i) * ch + plane];
    re += v * std::cos(a);
    im += v * std::sin(a);
  }
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

std::vector<std::string> reader(const Bytes& stream) {
  const std::string in = aactest::temp_file("reader.ac3");
  aactest::write_file(in, stream);
  int st = 0;
  const std::string said = aactest::run("python3 " + std::string(CODEC_TEST_DIR) + "/a52_frames.py " + in + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  std::vector<std::string> lines;
  std::istringstream is(said);
  for (std::string l; std::getline(is, l);) lines.push_back(l);
  return lines;
}

int field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 2);
}

// The frame reader: reads past the frame's last word give zeros (the word
// after it is never read), a negative skip is flagged and moves nothing, a
// skip past the end stops at the end.
TEST(Ac3DecBitReader, ReadsStopAtTheFrameEndAndNegativeSkipsMoveNothing) {
  const std::uint16_t words[3] = {0xA5F0, 0xFFFF, 0xFFFF};  // the frame is the first two
  std::uint32_t errors = 0;
  ac3d::BitReader br;
  br.start(words, 2, &errors);
  EXPECT_EQ(br.read(4), 0xAu);
  br.skip(-3);
  EXPECT_EQ(errors & 0x80u, 0x80u);
  EXPECT_EQ(br.pos, 4u);
  EXPECT_EQ(br.read(4), 0x5u);
  br.skip(20);
  EXPECT_EQ(br.pos, 28u);
  EXPECT_EQ(br.read(8), 0xF0u) << "the last four bits, then zeros";
  EXPECT_EQ(br.read(16), 0u);
  EXPECT_EQ(br.pos, 32u);
  br.skip(1000);
  EXPECT_EQ(br.pos, 32u);
  EXPECT_EQ(br.bit(), 0u);
}

TEST(Ac3DecFrame, WordsPerSyncframe) {
  struct Case {
    unsigned fscod, frmsizecod, words;
  };
  for (const Case& k : {Case{0, 0, 64}, Case{0, 37, 1280}, Case{1, 0, 69}, Case{1, 1, 70}, Case{1, 36, 1393},
                        Case{1, 37, 1394}, Case{2, 0, 96}, Case{2, 37, 1920}, Case{3, 0, 0}, Case{0, 38, 0}}) {
    EXPECT_EQ(ac3_frame_words(k.fscod, k.frmsizecod), k.words) << k.fscod << "/" << k.frmsizecod;
  }
}

// 44.1 kHz at 32 kbit/s alternates frmsizecod 0 (138 bytes) and 1 (140
// bytes): each call consumes what the reader says the frame holds.
TEST(Ac3DecFrame, ConsumesEachFrameAsTheReaderSizesIt) {
  const Bytes s = make("r441", "0.5 sine 1000 vol 0.5", 44100, 1, "-b:a 32k");
  const auto lines = reader(s);
  ASSERT_FALSE(lines.empty());
  Settings st;
  st.output_mode = 1;
  const Decoded d = decode(s, st, 0);
  ASSERT_EQ(d.frame_consumed.size(), lines.size());
  bool saw_code1 = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(field(lines[i], "crc1"), 1);
    EXPECT_EQ(field(lines[i], "crc2"), 1);
    EXPECT_EQ(static_cast<int>(d.frame_consumed[i]), field(lines[i], "bytes")) << lines[i];
    if (field(lines[i], "frmsizecod") == 1) {
      saw_code1 = true;
      EXPECT_EQ(d.frame_consumed[i], 140u);
    }
  }
  EXPECT_TRUE(saw_code1);
  EXPECT_EQ(d.rate, 44100u);
  EXPECT_EQ(ac3dec_cfg.stream_info[0], 8u);   // bsid
  EXPECT_EQ(ac3dec_cfg.stream_info[5], 31u);  // dialnorm
}

// The frame layer's edges, on a real frame cut and altered.
TEST(Ac3DecFrame, Edges) {
  const Bytes s = make("edges", "0.2 sine 1000 vol 0.5", 48000, 1, "-b:a 96k");
  ASSERT_GE(s.size(), 2u * 384);
  const std::size_t fbytes = 384;  // 96 kbit/s at 48 kHz
  auto with_prefix = [&](std::size_t junk, std::size_t keep) {
    Bytes b(junk, 0x55);
    b.insert(b.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(keep));
    return b;
  };
  Bytes bsid11 = with_prefix(7, fbytes);
  bsid11[7 + 5] = static_cast<std::uint8_t>((bsid11[7 + 5] & 0x07) | (11 << 3));
  Bytes swapped(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(fbytes));
  for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  struct Case {
    const char* what;
    Bytes in;
    std::uint8_t byte_order;
    std::uint32_t consumed;
    std::uint8_t need_more, decoded, status;
  };
  const Case cases[] = {
      {"19 bytes", Bytes(s.begin(), s.begin() + 19), 1, 0, 1, 0, 0},
      {"no sync pair", Bytes(100, 0x55), 1, 99, 0, 0, 0},
      {"bsid 11", bsid11, 1, 7 + 2, 0, 0, 4},
      {"tail missing", with_prefix(5, fbytes - 1), 1, 5, 0, 0, 0},
      {"whole frame after junk", with_prefix(5, fbytes), 1, 5 + fbytes, 0, 1, 0},
      {"natural stream read as swapped", with_prefix(0, fbytes), 0, fbytes - 1, 0, 0, 0},
      {"swapped stream", swapped, 0, fbytes, 0, 1, 0},
  };
  std::vector<std::uint8_t> work(kAc3DecWorkBytes);
  std::vector<std::int16_t> out(1536 * 6);
  for (const Case& k : cases) {
    auto& c = ac3dec_cfg;
    c.byte_order = k.byte_order;
    c.output_channels = 6;
    c.work_mem = work.data();
    ac3dec_setup();
    c.need_more = 0;
    c.input = k.in.data();
    c.input_size = static_cast<std::uint16_t>(k.in.size());
    c.output = out.data();
    ac3dec_decode_frame();
    EXPECT_EQ(c.bytes_consumed, k.consumed) << k.what;
    EXPECT_EQ(c.need_more, k.need_more) << k.what;
    EXPECT_EQ(c.frame_decoded, k.decoded) << k.what;
    EXPECT_EQ(c.header_status, k.status) << k.what;
  }
}

struct FfmpegCase {
  const char* name;
  std::uint32_t rate;
  int channels;
  const char* synth;
  const char* args;
  std::uint8_t compression_mode;  // 0 where a dialnorm other than -31 is coded (ffmpeg leaves the level)
};

// ffmpeg AC-3 encodes of sox sources and ffmpeg's decodings of them with
// dynamic range compression off (interleaved 16-bit): every case in one
// encoder run and one decoder run, as ffmpeg's start-up outweighs the work.
struct Fixture {
  Bytes stream;
  std::vector<std::int16_t> ref;
};

std::vector<Fixture> make_all(const std::vector<FfmpegCase>& cases) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  std::string sources, enc = "ffmpeg -nostdin -v error -y", enc_out, dec = "ffmpeg -nostdin -v error -y", dec_out;
  std::vector<std::string> streams, pcms;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FfmpegCase& k = cases[i];
    const std::string name = k.name, wav = aactest::temp_file(name + ".wav");
    streams.push_back(aactest::temp_file(name + ".ac3"));
    pcms.push_back(aactest::temp_file(name + ".pcm"));
    sources += "sox -R -D -n -r " + std::to_string(k.rate) + " -c " + std::to_string(k.channels) + " -b 16 " + wav +
               " synth " + k.synth + " && ";
    enc += " -i " + wav;
    enc_out += " -map " + std::to_string(i) + " -c:a ac3 " + k.args + " -f ac3 " + streams.back();
    dec += " -drc_scale 0 -i " + streams.back();
    dec_out += " -map " + std::to_string(i) + " -f s16le -c:a pcm_s16le " + pcms.back();
  }
  int st = 0;
  const std::string said = aactest::run(sources + enc + enc_out + " && " + dec + dec_out + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  std::vector<Fixture> out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Fixture f;
    f.stream = read_bytes(streams[i]);
    const Bytes b = read_bytes(pcms[i]);
    f.ref.resize(b.size() / 2);
    for (std::size_t j = 0; j < f.ref.size(); ++j) f.ref[j] = static_cast<std::int16_t>(b[2 * j] | b[2 * j + 1] << 8);
    out.push_back(std::move(f));
  }
  return out;
}

// Six channels of ours against ffmpeg's decoding over the whole stream, the
// first block and the encoder's last frame included: SNR >= 50 dB each. The
// sources fade in and out: a hard onset spreads a little energy over bins
// that get no bits, and those bins are filled with dither, which no two
// decoders draw alike (there the outputs differ by tens of LSBs). Six tones
// of 3/2+LFE land in L R C LFE Ls Rs.
TEST(Ac3DecFfmpeg, MatchesFfmpegWithDynamicRangeOff) {
  const char* six = "0.5 sine 300 sine 500 sine 700 sine 60 sine 1100 sine 1300 vol 0.4 fade 0.05 0.5 0.05";
  const char* two = "0.5 sine 440 sine 1000 vol 0.5 fade 0.05 0.5 0.05";
  const std::vector<FfmpegCase> cases = {
      {"mono48", 48000, 1, "0.5 sine 1000 vol 0.5 fade 0.05 0.5 0.05", "-b:a 64k", 2},
      {"mono48_96k", 48000, 1, "0.5 sine 1000 vol 0.5 fade 0.05 0.5 0.05", "-b:a 96k", 2},
      {"mono44", 44100, 1, "0.5 sine 1000 vol 0.5 fade 0.05 0.5 0.05", "-b:a 96k", 2},
      {"mono32", 32000, 1, "0.5 sine 440 vol 0.5 fade 0.05 0.5 0.05", "-b:a 48k", 2},
      {"stereo32", 32000, 2, two, "-b:a 96k", 2},
      {"stereo44", 44100, 2, two, "-b:a 192k", 2},
      {"stereo48", 48000, 2, two, "-b:a 96k", 2},
      {"stereo48_coupled", 48000, 2, "0.5 sine 440 sine 7000 vol 0.5 fade 0.05 0.5 0.05",
       "-b:a 96k -channel_coupling 1 -stereo_rematrixing 1", 2},
      {"s51_384k", 48000, 6, six, "-b:a 384k", 2},
      {"s51_coupled", 48000, 6, six, "-b:a 384k -channel_coupling 1", 2},
      {"s51_44", 44100, 6, six, "-b:a 448k", 2},
      {"s51_levels", 48000, 6, six,
       "-b:a 448k -dialnorm -27 -center_mixlev 0.5 -surround_mixlev 0.5 -dmix_mode 2 -ltrt_cmixlev 0.5 "
       "-loro_cmixlev 0.595",
       0},
  };
  const std::vector<Fixture> fixtures = make_all(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FfmpegCase& k = cases[i];
    const auto& ref = fixtures[i].ref;
    Settings set;
    set.compression_mode = k.compression_mode;
    const Decoded d = decode(fixtures[i].stream, set);
    EXPECT_EQ(d.rate, k.rate) << k.name;
    EXPECT_EQ(d.fatal, 0u) << k.name;
    const std::size_t n = std::min(d.pcm.size() / 6, ref.size() / k.channels);
    ASSERT_GT(n, 3u * 1536) << k.name;
    EXPECT_EQ(d.pcm.size() / 6, ref.size() / k.channels) << k.name;
    for (int c = 0; c < k.channels; ++c) {
      const int ours = k.channels == 1 ? 2 : (k.channels == 2 ? (c == 0 ? 0 : 3) : kOrder0[c]);  // a mono stream's C
      EXPECT_GE(snr(d.pcm, 6, ours, ref, k.channels, c, 0, n), 50.0) << k.name << " channel " << c;
    }
  }
}

// A stream marked karaoke (bsmod 7) against ffmpeg's decoding of it, which
// plays the six channels as coded: at each karaoke mode into a 3/0 output
// (and mode 4 into 2/0, 2/1 and 2/2) every output plane is its mix of
// ffmpeg's channels at the matrix weights, SNR >= 50 dB; planes the mix
// does not feed are silent. The stream codes cmixlev -4.5 dB and surmixlev
// -6 dB.
TEST(Ac3DecFfmpeg, KaraokeStreamMixesFfmpegsChannelsPerKaraokeMode) {
  const std::vector<FfmpegCase> source = {
      {"kar51_ffmpeg", 48000, 6, "0.5 sine 300 sine 500 sine 700 sine 60 sine 1100 sine 1300 vol 0.4 fade 0.05 0.5 0.05",
       "-b:a 448k -audio_service_type ka", 2}};
  const std::vector<Fixture> fx = make_all(source);
  const auto& ref = fx[0].ref;
  // ffmpeg's channel (L R C LFE Ls Rs) of each position L C R Ls Rs LFE, and
  // our plane of each position in channel order 0.
  constexpr int ff[6] = {0, 2, 1, 4, 5, 3};
  constexpr int plane[6] = {0, 2, 3, 1, 4, 5};
  const double c = 0x4C1BF828 / 2147483648.0, v = 0.5;
  struct Case {
    std::uint8_t mode, karaoke;
    double w[6][6];  // [output position][input position]
  };
  const Case cases[] = {
      {7, 0, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {7, 1, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 0}, {0, 0, 1, 0, 0, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {7, 2, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {7, 3, {{1, 0, 0, 1, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 1, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {7, 4, {{1, 0, 0, v, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {2, 4, {{1, c, 0, v, 0, 0}, {}, {0, c, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {4, 4, {{1, c, 0, v, 0, 0}, {}, {0, c, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {6, 4, {{1, c, 0, v, 0, 0}, {}, {0, c, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
  };
  for (const Case& k : cases) {
    Settings st;
    st.output_mode = k.mode;
    st.karaoke_mode = k.karaoke;
    st.stereo_mode = 2;
    const Decoded d = decode(fx[0].stream, st);
    const std::string what = "mode " + std::to_string(k.mode) + " karaoke " + std::to_string(k.karaoke);
    EXPECT_EQ(d.fatal, 0u) << what;
    ASSERT_EQ(d.pcm.size(), ref.size()) << what;
    const std::size_t n = ref.size() / 6;
    ASSERT_GT(n, 3u * 1536);
    for (int out = 0; out < 6; ++out) {
      std::vector<std::int16_t> want(n);
      bool fed = false;
      for (std::size_t i = 0; i < n; ++i) {
        double x = 0;
        for (int in = 0; in < 6; ++in) x += k.w[out][in] * ref[i * 6 + static_cast<std::size_t>(ff[in])];
        want[i] = static_cast<std::int16_t>(std::lround(x));
      }
      for (int in = 0; in < 6; ++in) fed |= k.w[out][in] != 0;
      if (fed) {
        EXPECT_GE(snr(d.pcm, 6, plane[out], want, 1, 0, 0, n), 50.0) << what << " out " << out;
      } else {
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(d.pcm[i * 6 + static_cast<std::size_t>(plane[out])], 0) << what << " out " << out;
      }
    }
  }
}

// The log-addition table against its formula: adding a density 2d steps of
// 3/64 dB below another raises the larger by the floor of the sum's growth.
TEST(Ac3DecTables, LogAdditionFollowsItsFormula) {
  for (int d = 0; d < 256; ++d) {
    const double steps = 10.0 * std::log10(1.0 + std::pow(10.0, -2.0 * d * 3.0 / 640.0)) / (3.0 / 64.0);
    EXPECT_EQ(ac3d::kLogAdd[static_cast<std::size_t>(d)], static_cast<int>(std::floor(steps))) << "d=" << d;
  }
}

// Six tones of a 3/2+LFE stream, one a channel, at every output mode, and
// of the same stream marked karaoke at each karaoke mode: each tone in each
// output plane at its downmix weight (ffmpeg codes cmixlev -4.5 dB and
// surmixlev -6 dB, no Annex D), against the tone's own level at output
// mode 7 of the plain stream; Lo/Ro kept by stereo mode 2. Quiet enough that
// the heaviest row (Lt: 1 + 3 x 0.7071) stays below full scale.
TEST(Ac3DecDownmix, SixTonesAtEveryOutputMode) {
  const char* tones = "1 sine 300 sine 500 sine 700 sine 60 sine 1100 sine 1300 vol 0.25";
  const std::vector<FfmpegCase> source = {{"dmx51", 48000, 6, tones, "-b:a 448k", 2},
                                          {"kar51", 48000, 6, tones, "-b:a 448k -audio_service_type ka", 2}};
  const std::vector<Fixture> fx = make_all(source);
  // Positions L 0, C 1, R 2, Ls (or S) 3, Rs 4, LFE 5: the tone of each, and
  // the plane of each in channel order 0. Karaoke: vocal 1 is Ls, vocal 2
  // Rs, the guide melody C.
  constexpr double hz[6] = {300, 700, 500, 1100, 1300, 60};
  constexpr int plane[6] = {0, 2, 3, 1, 4, 5};
  constexpr double h = 0.70711, c = 0.59460, v = 0.5;
  struct Case {
    std::uint8_t mode;
    int karaoke;     // -1: the plain stream
    double w[6][6];  // [output position][input position]
  };
  const Case cases[] = {
      {0, -1, {{1, h, 0, -h, -h, 0}, {}, {0, h, 1, h, h, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {1, -1, {{}, {0.5, 0.5 * c, 0.5, 0.5 * v, 0.5 * v, 0}, {}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {2, -1, {{1, c, 0, v, 0, 0}, {}, {0, c, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {3, -1, {{1, 0, 0, v, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {4, -1, {{1, c, 0, 0, 0, 0}, {}, {0, c, 1, 0, 0, 0}, {0, 0, 0, v, v, 0}, {}, {0, 0, 0, 0, 0, 1}}},
      {5, -1, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, v, v, 0}, {}, {0, 0, 0, 0, 0, 1}}},
      {6, -1, {{1, c, 0, 0, 0, 0}, {}, {0, c, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}}},
      // Rows: 0 melody; 1 melody, vocal 1 centred; 2 melody, vocal 2
      // centred; 3 melody, vocal 1 left, vocal 2 right.
      {0, 3, {{1, c, 0, 1, 0, 0}, {}, {0, c, 1, 0, 1, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {7, 1, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 0}, {0, 0, 1, 0, 0, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {1, 0, {{}, {h, 1, h, 0, 0, 0}, {}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {2, 2, {{1, c, 0, 0, h, 0}, {}, {0, c, 1, 0, h, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      // Without a row (mode 4); into 2/1 or 2/2 it mixes as Lo/Ro.
      {3, 4, {{1, 0, 0, v, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {0, 4, {{1, c, 0, -v, 0, 0}, {}, {0, c, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {1, 4, {{}, {h, 1.41421 * c, h, h * v, h * v, 0}, {}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {4, 4, {{1, c, 0, v, 0, 0}, {}, {0, c, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
      {6, 4, {{1, c, 0, v, 0, 0}, {}, {0, c, 1, 0, v, 0}, {}, {}, {0, 0, 0, 0, 0, 1}}},
  };
  Settings st;
  st.stereo_mode = 2;
  const Decoded all = decode(fx[0].stream, st);
  ASSERT_GT(all.pcm.size(), 6u * 8000);
  double own[6];
  for (int in = 0; in < 6; ++in) own[in] = tone(all.pcm, 6, plane[in], hz[in], 48000, 3072, 4800);
  for (const Case& k : cases) {
    st.output_mode = k.mode;
    st.karaoke_mode = static_cast<std::uint8_t>(k.karaoke < 0 ? 3 : k.karaoke);
    const Decoded d = decode(fx[k.karaoke < 0 ? 0 : 1].stream, st);
    ASSERT_EQ(d.pcm.size(), all.pcm.size()) << "mode " << int(k.mode);
    for (int out = 0; out < 6; ++out) {
      for (int in = 0; in < 6; ++in) {
        const double a = tone(d.pcm, 6, plane[out], hz[in], 48000, 3072, 4800), w = std::abs(k.w[out][in]);
        const std::string what = "mode " + std::to_string(k.mode) + " karaoke " + std::to_string(k.karaoke) +
                                 " out " + std::to_string(out) + " in " + std::to_string(in);
        if (w == 0) {
          EXPECT_LT(a, 2.0) << what;
        } else {
          EXPECT_NEAR(20 * std::log10(a / (own[in] * w)), 0.0, 0.1) << what;
        }
      }
    }
  }
}

// Output modes of a 1/0 stream: C alone, C to L and R at 0.7071 (Lt/Rt and
// Lo/Ro), to the centre of a 3/0 output; the interleave follows the order.
TEST(Ac3DecDownmix, MonoStreamWeightsPerOutputMode) {
  const Bytes s = make("dmx", "1 sine 750 vol 0.5", 48000, 1, "-b:a 96k");
  const double full = 16384.0;  // vol 0.5
  struct Case {
    std::uint8_t mode;
    std::uint16_t channels, order;
    std::vector<double> weights;  // per interleaved output channel
  };
  const Case cases[] = {
      {1, 6, 0, {0, 0, 1, 0, 0, 0}},
      {0, 2, 0, {0.70711, 0.70711}},
      {2, 2, 0, {0.70711, 0.70711}},
      {3, 6, 0, {0, 0, 1, 0, 0, 0}},
      {7, 6, 2, {1, 0, 0, 0, 0, 0}},
      {6, 6, 0, {0.70711, 0, 0, 0.70711, 0, 0}},
  };
  for (const Case& k : cases) {
    Settings st;
    st.output_mode = k.mode;
    st.output_channels = k.channels;
    st.channel_order = k.order;
    const Decoded d = decode(s, st);
    ASSERT_GT(d.pcm.size(), 4u * 1536 * k.channels);
    for (std::size_t p = 0; p < k.weights.size(); ++p) {
      const double a = tone(d.pcm, k.channels, static_cast<int>(p), 750, 48000, 3072, 6400);
      if (k.weights[p] == 0) {
        EXPECT_LT(a, 2.0) << "mode " << int(k.mode) << " plane " << p;
      } else {
        EXPECT_NEAR(20 * std::log10(a / (full * k.weights[p])), 0.0, 0.1) << "mode " << int(k.mode) << " plane " << p;
      }
    }
  }
}

// pcm_bits 20: each word is the 20-bit sample shifted left by 4; the 16-bit
// output is the same sample rounded. pcm_scale halves; 0 is unity (the
// decode service never sets it).
TEST(Ac3DecOutput, WordFormatsAndScale) {
  const Bytes s = make("fmt", "0.5 sine 1000 vol 0.5", 48000, 1, "-b:a 96k");
  Settings base;
  base.output_mode = 1;
  const Decoded d16 = decode(s, base);
  Settings b20 = base;
  b20.pcm_bits = 20;
  const Decoded d20 = decode(s, b20);
  ASSERT_EQ(d20.pcm32.size(), d16.pcm.size());
  for (std::size_t i = 0; i < d16.pcm.size(); ++i) {
    ASSERT_EQ(d20.pcm32[i] & 0xF, 0) << i;
    ASSERT_LE(d20.pcm32[i], 0x7FFFF0);
    ASSERT_NEAR(d20.pcm32[i] / 256.0, d16.pcm[i], 1.0) << i;
  }
  Settings half = base;
  half.pcm_scale = 0x40000000;
  Settings zero = base;
  zero.pcm_scale = 0;
  const Decoded dh = decode(s, half), dz = decode(s, zero);
  EXPECT_EQ(dz.pcm, d16.pcm);
  const double a = tone(d16.pcm, 6, 2, 1000, 48000, 3072, 4800), h = tone(dh.pcm, 6, 2, 1000, 48000, 3072, 4800);
  EXPECT_NEAR(20 * std::log10(h / a), -6.02, 0.05);
}

// A half-scale 1 kHz mono tone coded with `args` (its dialnorm), decoded in
// compression mode 0 and in `mode`: mode 0 leaves it as ffmpeg decodes it,
// the header's dialnorm reaches the stream information, and `mode` changes
// the level by `db`.
void expect_dialogue_level(const char* name, const char* args, std::uint32_t dialnorm, std::uint8_t mode, double db) {
  const Bytes s = make(name, "1 sine 1000 vol 0.5", 48000, 1, args);
  Settings m0;
  m0.compression_mode = 0;
  Settings m = m0;
  m.compression_mode = mode;
  const Decoded d0 = decode(s, m0), d = decode(s, m);
  EXPECT_EQ(ac3dec_cfg.stream_info[5], dialnorm);
  const double a0 = tone(d0.pcm, 6, 2, 1000, 48000, 3072, 9600), a = tone(d.pcm, 6, 2, 1000, 48000, 3072, 9600);
  EXPECT_NEAR(a0, 16384.0, 16384.0 * 0.012);
  EXPECT_NEAR(20 * std::log10(a / a0), db, 0.05);
}

// dialnorm -20: the line mode lowers the output by 2^(-11/6) (-11.04 dB);
// mode 0 leaves it as ffmpeg decodes it. The header's fields reach the
// stream information.
TEST(Ac3DecOutput, DialogueLevel) {
  expect_dialogue_level("dn", "-b:a 64k -dialnorm -20 -center_mixlev 0.5", 20, 2, 20 * std::log10(std::exp2(-11.0 / 6.0)));
}

// dialnorm -25 in compression mode 1 (dialogue normalisation on) against
// mode 0 (off): 2^-1, 6.02 dB lower.
TEST(Ac3DecOutput, DialogueLevelTwentyFiveHalvesModeOne) {
  expect_dialogue_level("dn25", "-b:a 64k -dialnorm -25", 25, 1, -6.02);
}

// A 2/1 stream (L, R and one surround S) into a 2/2 output: S feeds Ls and
// Rs at 0.7071 each, L and R stay; into 2/1 S stays whole.
TEST(Ac3DecDownmix, TwoOneStreamIntoTwoTwoSplitsTheSurround) {
  const Bytes s = make("dmx21", "1 sine 300 sine 500 sine 1100 vol 0.3", 48000, 3,
                       "-af 'channelmap=0|1|2:3.0(back)' -b:a 192k");
  const auto lines = reader(s);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(field(lines.front(), "acmod"), 4);
  Settings st;
  st.output_mode = 4;  // 2/1
  const Decoded d4 = decode(s, st);
  st.output_mode = 6;  // 2/2
  const Decoded d6 = decode(s, st);
  ASSERT_EQ(d4.pcm.size(), d6.pcm.size());
  ASSERT_GT(d4.pcm.size(), 6u * 8000);
  // Planes in channel order 0: L 0, Ls (or S) 1, R 3, Rs 4.
  const double l = tone(d4.pcm, 6, 0, 300, 48000, 3072, 4800), r = tone(d4.pcm, 6, 3, 500, 48000, 3072, 4800),
               sur = tone(d4.pcm, 6, 1, 1100, 48000, 3072, 4800);
  ASSERT_GT(sur, 5000.0);
  EXPECT_NEAR(20 * std::log10(tone(d6.pcm, 6, 0, 300, 48000, 3072, 4800) / l), 0.0, 0.05);
  EXPECT_NEAR(20 * std::log10(tone(d6.pcm, 6, 3, 500, 48000, 3072, 4800) / r), 0.0, 0.05);
  for (int plane : {1, 4}) {
    EXPECT_NEAR(20 * std::log10(tone(d6.pcm, 6, plane, 1100, 48000, 3072, 4800) / (0.70711 * sur)), 0.0, 0.05)
        << "plane " << plane;
    EXPECT_LT(tone(d6.pcm, 6, plane, 300, 48000, 3072, 4800), 2.0);
    EXPECT_LT(tone(d6.pcm, 6, plane, 500, 48000, 3072, 4800), 2.0);
  }
  EXPECT_LT(tone(d6.pcm, 6, 0, 1100, 48000, 3072, 4800), 2.0);
  EXPECT_LT(tone(d6.pcm, 6, 3, 1100, 48000, 3072, 4800), 2.0);
}

// A bad crc2: blocks 0 and 1 decode as usual, 2 to 5 repeat (warning 4),
// and the next frame decodes normally again.
TEST(Ac3DecErrors, SecondCrcFailureRepeatsTheRest) {
  Bytes s = make("crc", "0.5 sine 1000 vol 0.5", 48000, 1, "-b:a 96k");
  Settings st;
  st.output_mode = 1;
  const Decoded good = decode(s, st);
  s[384 * 3 + 380] ^= 0x10;  // inside frame 3's last 3/8
  const Decoded bad = decode(s, st);
  ASSERT_EQ(bad.pcm.size(), good.pcm.size());
  EXPECT_NE(bad.warnings & 0x4, 0u);
  const std::size_t frame = 1536 * 6;
  for (std::size_t i = 0; i < 3 * frame + 512 * 6; ++i) ASSERT_NEAR(bad.pcm[i], good.pcm[i], 1) << i;
  bool differs = false;
  for (std::size_t i = 3 * frame + 512 * 6; i < 4 * frame; ++i) differs |= bad.pcm[i] != good.pcm[i];
  EXPECT_TRUE(differs);
  // Fewer blocks decoded leave the dither generator elsewhere: 1 LSB.
  for (std::size_t i = 5 * frame; i < 6 * frame; ++i) ASSERT_NEAR(bad.pcm[i], good.pcm[i], 1) << i;
}

// A 48 kHz 32 kbit/s mono frame (64 words) written bit by bit: block 0
// sends D15 exponents for bins 0 to 72 (absexp 0, then the groups given)
// and bit allocation offsets low enough that no mantissa is sent, with
// dither on (each bin plays noise at its exponent); blocks 1 to 5 reuse.
// `coupling` names coupling bands {begin, end} in block 0 instead of none.
// Both CRCs are found by trying every value with the decoder's own CRC.
// Both CRCs of a 64-word frame, found by trying every value.
void seal_crcs(std::vector<std::uint16_t>& w) {
  const ac3dec_header_params_t hp{5, w.data(), {0, 0, 0}};
  const auto* info = static_cast<const ac3dec_stream_info_t*>(ac3dec_core(1, &hp).pointer);
  EXPECT_EQ(info->w[2], 64u);
  const unsigned crc_last = info->w[3];
  auto solve = [&w](unsigned word, unsigned first, unsigned count) {
    const ac3dec_crc_params_t cp{6, w.data() + first, {0, 0, 0}, static_cast<std::uint16_t>(count)};
    for (unsigned v = 0; v < 0x10000; ++v) {
      w[word] = static_cast<std::uint16_t>(v);
      if (ac3dec_core(2, &cp).status == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(solve(1, 1, crc_last));
  EXPECT_TRUE(solve(63, crc_last + 1, 64 - crc_last - 1));
}

// The 64 words of a 32 kbit/s 48 kHz frame written MSB first; sealed()
// checks the bits leave room for the last word's CRC, sets both CRCs and
// answers the frame's bytes.
struct FrameWords {
  std::vector<std::uint16_t> w = std::vector<std::uint16_t>(64, 0);
  unsigned at = 0;
  void put(unsigned n, unsigned v) {
    for (unsigned i = n; i-- > 0; ++at)
      if ((v >> i) & 1u) w[at / 16] |= static_cast<std::uint16_t>(0x8000u >> (at % 16));
  }
  // Sync word, crc1 (set by sealed), 48 kHz, 32 kbit/s, bsid, bsmod 0.
  void sync_and_bsid(unsigned bsid) {
    put(16, 0x0B77);
    put(16, 0);
    put(2, 0);
    put(6, 0);
    put(5, bsid);
    put(3, 0);
  }
  Bytes sealed() {
    EXPECT_LE(at, 64u * 16 - 16);
    seal_crcs(w);
    Bytes out;
    for (std::uint16_t v : w) out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    return out;
  }
};

// A 1+1 (acmod 0) frame built as dither_frame: both channels D15 over bins
// 0 to 72, no mantissas, dither on; every exponent of Ch1 absexp1, of Ch2
// absexp2; the second programme's dialnorm given.
Bytes dual_frame(unsigned absexp1, unsigned absexp2, unsigned dialnorm2 = 31) {
  FrameWords f;
  auto put = [&f](unsigned n, unsigned v) { f.put(n, v); };
  f.sync_and_bsid(8);
  put(3, 0);   // 1+1
  put(1, 0);   // no LFE
  put(5, 31);  // dialnorm
  put(3, 0);   // compre, langcode, audprodie
  put(5, dialnorm2);
  put(3, 0);   // compr2e, langcod2e, audprodi2e
  put(1, 0);   // copyrightb
  put(1, 1);   // origbs
  put(3, 0);   // timecod1e, timecod2e, addbsie
  for (unsigned blk = 0; blk < 6; ++blk) {
    put(2, 0);  // blksw
    put(2, 3);  // dithflag
    put(2, 0);  // dynrnge, dynrng2e
    put(1, blk == 0 ? 1 : 0);  // cplstre
    if (blk == 0) {
      put(1, 0);  // cplinu
      put(2, 1), put(2, 1);  // D15
      put(6, 0), put(6, 0);  // chbwcod 0: bins 0 to 72
      for (unsigned absexp : {absexp1, absexp2}) {
        put(4, absexp);
        for (int g = 0; g < 24; ++g) put(7, 62);
        put(2, 0);  // gainrng
      }
      put(1, 1);  // baie
      put(2, 2), put(2, 1), put(2, 1), put(2, 2), put(3, 4);
      put(1, 1);  // snroffste
      put(6, 0);
      put(4, 0), put(3, 4);
      put(4, 0), put(3, 4);
    } else {
      put(4, 0);  // reuse exponents
      put(2, 0);  // baie, snroffste
    }
    put(2, 0);  // deltbaie, skiple
  }
  return f.sealed();
}

Bytes dither_frame(const std::vector<unsigned>& groups, const unsigned* coupling = nullptr, int dynrng = -1,
                   unsigned absexp = 0, unsigned bsid = 8) {
  FrameWords f;
  auto put = [&f](unsigned n, unsigned v) { f.put(n, v); };
  f.sync_and_bsid(bsid);
  put(3, 1);   // 1/0
  put(1, 0);   // no LFE
  put(5, 31);  // dialnorm
  put(4, 0);   // compre, langcode, audprodie, copyrightb
  put(1, 1);   // origbs
  put(3, 0);   // timecod1e, timecod2e, addbsie
  for (unsigned blk = 0; blk < 6; ++blk) {
    put(1, 0);  // blksw
    put(1, 1);  // dithflag
    put(1, blk == 0 && dynrng >= 0 ? 1 : 0);  // dynrnge: block 0's code holds for the frame
    if (blk == 0 && dynrng >= 0) put(8, static_cast<unsigned>(dynrng));
    put(1, blk == 0 ? 1 : 0);  // cplstre
    if (blk == 0) {
      const bool cpl = coupling != nullptr;
      put(1, cpl ? 1 : 0);  // cplinu
      if (cpl) {
        // Only begin <= end + 2 are sent: with 3 and 0 the band count
        // 3 + end - begin is 0, so no band structure, coordinates or
        // coupling exponent groups follow, and the channel ends at bin 73.
        put(1, 1);  // chincpl
        put(4, coupling[0]);
        put(4, coupling[1]);
        put(1, 1);  // cplcoe
        put(2, 0);  // mstrcplco
        put(2, 1);  // cplexpstr D15
      }
      put(2, 1);  // D15
      if (!cpl) put(6, 0);  // chbwcod 0: bins 0 to 72
      if (cpl) put(4, 0);   // coupling absexp
      put(4, absexp);
      for (unsigned g : groups) put(7, g);
      put(2, 0);  // gainrng
      put(1, 1);  // baie
      put(2, 2), put(2, 1), put(2, 1), put(2, 2), put(3, 4);
      put(1, 1);  // snroffste
      put(6, 0);
      if (cpl) put(4, 0), put(3, 4);
      put(4, 0), put(3, 4);
      if (cpl) put(1, 1), put(3, 0), put(3, 0);  // cplleake
    } else {
      if (coupling != nullptr) put(1, 0), put(2, 0);  // cplcoe, cplexpstr
      put(2, 0);  // reuse exponents
      put(2, 0);  // baie, snroffste
      if (coupling != nullptr) put(1, 0);  // cplleake
    }
    put(2, 0);  // deltbaie, skiple
  }
  return f.sealed();
}

// Exponents that leave 0 to 24, or coupling bands out of order (begin past
// end + 2), mute the block and the rest of its frame (warning 8): blocks 1
// to 5 are silent; the frames around it play their dither.
TEST(Ac3DecErrors, ExponentsOutOfRangeOrMisorderedCouplingBandsMuteTheFrame) {
  const std::vector<unsigned> flat(24, 62);  // deltas 0, 0, 0
  std::vector<unsigned> rising = flat;
  std::fill(rising.begin(), rising.begin() + 5, 124);  // +2 x 15 from 0: 30
  std::vector<unsigned> top = flat;
  std::fill(top.begin(), top.begin() + 4, 124);  // +2 x 12: 24, then stays
  std::vector<unsigned> falling = flat;
  falling[0] = 0;  // -2 x 3 from 0: -6
  const unsigned misordered[2] = {3, 0};
  struct Case {
    const char* name;
    Bytes frame;
    bool muted;
  } cases[] = {
      {"in range", dither_frame(flat), false},
      {"up to 24", dither_frame(top), false},
      {"past 24", dither_frame(rising), true},
      {"below 0", dither_frame(falling), true},
      {"coupling bands out of order", dither_frame(flat, misordered), true},
  };
  const Bytes good = dither_frame(flat);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes s = good;
    s.insert(s.end(), k.frame.begin(), k.frame.end());
    s.insert(s.end(), good.begin(), good.end());
    Settings st;
    st.output_mode = 1;  // 1/0: the centre plane
    const Decoded d = decode(s, st);
    ASSERT_EQ(d.frames, 3);
    EXPECT_EQ((d.warnings & 0x8) != 0, k.muted) << d.warnings << " fatal " << d.fatal;
    const std::size_t frame = 1536 * 6;
    // A muted frame's block 0 still ends the overlap of the frame before.
    for (std::size_t f = 0; f < 3; ++f) {
      int peak = 0;
      for (std::size_t i = f * frame + 256 * 6; i < (f + 1) * frame; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(d.pcm[i])));
      if (f == 1 && k.muted) EXPECT_EQ(peak, 0) << "frame " << f;
      else EXPECT_GT(peak, 0) << "frame " << f;
    }
  }
}

// Plane p of d against the weighted sum of reference planes, sample by
// sample within 2 LSB, and the fitted gain within 0.05 dB; a weight-free
// plane is silent.
void expect_mix(const Decoded& d, int plane, const std::vector<std::pair<double, const std::vector<double>*>>& parts,
                const std::string& what) {
  const std::size_t n = d.pcm.size() / 6;
  double xy = 0, xx = 0;
  int worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double want = 0;
    for (const auto& [w, ref] : parts) want += w * (*ref)[i];
    const double got = d.pcm[i * 6 + static_cast<std::size_t>(plane)];
    xy += got * want;
    xx += want * want;
    worst = std::max(worst, static_cast<int>(std::lround(std::abs(got - want))));
  }
  if (parts.empty()) {
    EXPECT_EQ(worst, 0) << what;
    return;
  }
  ASSERT_GT(xx, 0.0) << what;
  EXPECT_NEAR(20 * std::log10(xy / xx), 0.0, 0.05) << what;
  EXPECT_LE(worst, 2) << what;
}

std::vector<double> plane_of(const Decoded& d, int plane) {
  std::vector<double> v(d.pcm.size() / 6);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = d.pcm[i * 6 + static_cast<std::size_t>(plane)];
  return v;
}

// A 1+1 stream of two dither noises (Ch2 18 dB below Ch1): with dual-mono
// mode 0 into 2/0 they play as L and R; every other mode and output takes
// its weights (0.5 into two fronts, 1.0 or 0.5 each into one) from those
// two planes. The second programme's dialnorm 25 lowers Ch2 alone by 2^-1.
TEST(Ac3DecDownmix, DualMonoModesPickOrMixTheTwoProgrammes) {
  Bytes s;
  for (int f = 0; f < 4; ++f) {
    const Bytes one = dual_frame(5, 8);
    s.insert(s.end(), one.begin(), one.end());
  }
  Settings base;
  base.output_mode = 2;
  base.stereo_mode = 2;  // keep Lo/Ro
  const Decoded ref = decode(s, base);
  ASSERT_EQ(ref.frames, 4);
  ASSERT_EQ(ref.fatal, 0u);
  // Planes in channel order 0: L 0, Ls 1, C 2, R 3, Rs 4, LFE 5.
  const std::vector<double> ch1 = plane_of(ref, 0), ch2 = plane_of(ref, 3);
  double e1 = 0, e2 = 0;
  for (std::size_t i = 0; i < ch1.size(); ++i) e1 += ch1[i] * ch1[i], e2 += ch2[i] * ch2[i];
  ASSERT_GT(e2, 0.0);
  EXPECT_NEAR(10 * std::log10(e1 / e2), 18.06, 1.0) << "Ch1 in L, Ch2 in R";
  using Parts = std::vector<std::pair<double, const std::vector<double>*>>;
  const Parts half1 = {{0.5, &ch1}}, half2 = {{0.5, &ch2}}, both = {{0.5, &ch1}, {0.5, &ch2}};
  const Parts one1 = {{1.0, &ch1}}, one2 = {{1.0, &ch2}}, none;
  struct Case {
    std::uint8_t output, dualmono;
    Parts l, c, r;
  } cases[] = {
      {2, 1, half1, none, half1}, {2, 2, half2, none, half2}, {2, 3, both, none, both},
      {0, 0, one1, none, one2},   {0, 1, half1, none, half1}, {0, 2, half2, none, half2},
      {1, 0, none, both, none},   {1, 1, none, one1, none},   {1, 2, none, one2, none},
      {1, 3, none, both, none},   {7, 0, one1, none, one2},   {7, 1, none, one1, none},
      {7, 2, none, one2, none},   {7, 3, none, both, none},   {3, 1, none, one1, none},
  };
  for (const Case& k : cases) {
    Settings st = base;
    st.output_mode = k.output;
    st.dualmono_mode = k.dualmono;
    const Decoded d = decode(s, st);
    ASSERT_EQ(d.pcm.size(), ref.pcm.size());
    const std::string what = "output " + std::to_string(k.output) + " dual-mono " + std::to_string(k.dualmono);
    expect_mix(d, 0, k.l, what + " L");
    expect_mix(d, 2, k.c, what + " C");
    expect_mix(d, 3, k.r, what + " R");
  }
  Bytes quiet2;
  for (int f = 0; f < 4; ++f) {
    const Bytes one = dual_frame(5, 8, 25);
    quiet2.insert(quiet2.end(), one.begin(), one.end());
  }
  const Decoded d = decode(quiet2, base);
  ASSERT_EQ(d.pcm.size(), ref.pcm.size());
  expect_mix(d, 0, one1, "dialnorm2 25: L");
  expect_mix(d, 3, half2, "dialnorm2 25: R");
}

// Line mode (compression mode 2) with a dynrng code in block 0 of each
// frame of a 1/0 dither stream: a positive code (+6.02 dB) is scaled by
// boost_scale, a negative one (-6.02 dB) by cut_scale; 0 ignores the code,
// 0x7FFFFFFF applies it in full, 0x40000000 applies half of its gain word.
TEST(Ac3DecOutput, LineModeScalesDynamicRangeByBoostAndCut) {
  const std::vector<unsigned> groups(24, 62);  // exponent 7 to bin 72: 2 x stays below full scale
  auto stream = [&](int dynrng) {
    Bytes s;
    for (int f = 0; f < 4; ++f) {
      const Bytes one = dither_frame(groups, nullptr, dynrng, 7);
      s.insert(s.end(), one.begin(), one.end());
    }
    return s;
  };
  Settings base;
  base.output_mode = 1;
  const Decoded plain = decode(stream(-1), base);
  ASSERT_EQ(plain.frames, 4);
  const std::vector<double> c = plane_of(plain, 2);
  struct Case {
    int code;
    std::int32_t boost, cut;
    double gain;
  } cases[] = {
      {0x20, 0, 0x7FFFFFFF, 1.0},         {0x20, 0x7FFFFFFF, 0, 2.0},   {0x20, 0x40000000, 0, 1.5},
      {0xE0, 0, 0x7FFFFFFF, 0.5},         {0xE0, 0x7FFFFFFF, 0, 1.0},   {0xE0, 0, 0x40000000, 0.75},
  };
  for (const Case& k : cases) {
    Settings st = base;
    st.boost_scale = k.boost;
    st.cut_scale = k.cut;
    const Decoded d = decode(stream(k.code), st);
    ASSERT_EQ(d.pcm.size(), plain.pcm.size());
    char what[64];
    std::snprintf(what, sizeof what, "code 0x%02X boost 0x%08X cut 0x%08X", k.code, static_cast<unsigned>(k.boost),
                  static_cast<unsigned>(k.cut));
    expect_mix(d, 2, {{k.gain, &c}}, what);
  }
}

// Power of x between two frequencies (a plain DFT at x's own resolution).
double band_power(const std::vector<double>& x, double from_hz, double to_hz, double rate) {
  const double n = static_cast<double>(x.size());
  double sum = 0;
  for (auto k = static_cast<std::size_t>(std::ceil(from_hz * n / rate)); k <= static_cast<std::size_t>(to_hz * n / rate); ++k) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double a = 2.0 * M_PI * static_cast<double>(k) * static_cast<double>(i) / n;
      re += x[i] * std::cos(a);
      im += x[i] * std::sin(a);
    }
    sum += re * re + im * im;
  }
  return sum;
}

// The same 1/0 dither frames (every bin 0 to 72 at exponent 7, no
// mantissas) marked bsid 9 and 10: the dither draws are the same, its
// amplitude per bin follows the rate shift (bsid 9: 0.7071 below bin 37,
// 0.35 from it; bsid 10: 0.5 below bin 29, 0.35 to bin 36, 0.1 from 37)
// against 0.7071 everywhere at bsid 8. Measured inside each band (MDCT bin
// k centred at (k + 0.5) x 93.75 Hz), away from its edges; the reported
// rate stays 48000.
TEST(Ac3DecBlock, DitherAmplitudeFollowsTheRateShiftOfBsidNineAndTen) {
  const std::vector<unsigned> groups(24, 62);
  auto stream = [&](unsigned bsid) {
    Bytes s;
    for (int f = 0; f < 4; ++f) {
      const Bytes one = dither_frame(groups, nullptr, -1, 7, bsid);
      s.insert(s.end(), one.begin(), one.end());
    }
    return s;
  };
  Settings st;
  st.output_mode = 1;
  const Decoded base = decode(stream(8), st);
  ASSERT_EQ(base.frames, 4);
  const std::vector<double> ref = plane_of(base, 2);
  constexpr double kBin = 93.75;
  const double bands[3][2] = {{4 * kBin, 25 * kBin}, {30.5 * kBin, 35.5 * kBin}, {40 * kBin, 70 * kBin}};
  const double amp = 0x5A82799A / 2147483648.0, a35 = 0x2CCCCCCD / 2147483648.0, a10 = 0x0CCCCCCD / 2147483648.0;
  struct Case {
    unsigned bsid;
    double level[3];
  } cases[] = {{9, {amp, amp, a35}}, {10, {0.5, a35, a10}}};
  for (const Case& k : cases) {
    const Decoded d = decode(stream(k.bsid), st);
    ASSERT_EQ(d.frames, 4) << "bsid " << k.bsid;
    EXPECT_EQ(d.rate, 48000u);
    EXPECT_EQ(d.fatal, 0u);
    const std::vector<double> got = plane_of(d, 2);
    for (int b = 0; b < 3; ++b) {
      const double want = 20 * std::log10(k.level[b] / amp);
      const double seen = 10 * std::log10(band_power(got, bands[b][0], bands[b][1], 48000) /
                                          band_power(ref, bands[b][0], bands[b][1], 48000));
      EXPECT_NEAR(seen, want, 0.1) << "bsid " << k.bsid << " band " << b;
    }
  }
}

// Flips, cuts and noise: every call stays inside its input and output, the
// frame is decoded or refused, nothing reads past (ASan watches).
TEST(Ac3DecErrors, FuzzedStreamsStayInBounds) {
  const Bytes s = make("fuzz", "0.3 sine 300 sine 2000 vol 0.4", 48000, 2, "-b:a 128k");
  std::mt19937 rng(20261214);
  for (int round = 0; round < 60; ++round) {
    Bytes b = s;
    const int kind = round % 3;
    if (kind == 0) {
      for (int i = 0; i < 1 + round; ++i) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    } else if (kind == 1) {
      b.resize(rng() % b.size());
    } else {
      for (std::size_t i = 6 + rng() % 64; i < b.size(); ++i) {
        if (rng() % 4 == 0) b[i] = static_cast<std::uint8_t>(rng());
      }
    }
    Settings st;
    st.output_mode = static_cast<std::uint8_t>(round % 8);
    const Decoded d = decode(b, st, 1000 + rng() % 3000);
    EXPECT_LE(d.frames, 16) << round;
  }
}

// codec_tool ac3dec writes what the module gives for the same settings,
// whatever the piece size that reaches the module.
TEST(Ac3DecTool, WavHoldsTheModulesOutput) {
  const Bytes s = make("tool", "0.5 sine 440 sine 1000 vol 0.5", 48000, 2, "-b:a 96k");
  const std::string in = aactest::temp_file("tool_in.ac3"), out = aactest::temp_file("tool_out.wav");
  aactest::write_file(in, s);
  int st = 0;
  const std::string said = aactest::run(std::string(CODEC_TOOL_BIN) + " ac3dec " + in + " " + out + " --mode 0 --channels 2 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  const Bytes wav = read_bytes(out);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav[22] | wav[23] << 8, 2);  // channels
  Settings set;
  set.output_mode = 0;
  set.output_channels = 2;
  const Decoded d = decode(s, set, 777);
  ASSERT_EQ((wav.size() - 44) / 2, d.pcm.size());
  for (std::size_t i = 0; i < d.pcm.size(); ++i) {
    ASSERT_EQ(static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8), d.pcm[i]) << i;
  }
}

TEST(Ac3DecSetup, VersionRecordAndWorkMemory) {
  auto& c = ac3dec_cfg;
  std::memset(&c.version, 0, sizeof c.version);
  std::vector<std::uint8_t> work(kAc3DecWorkBytes + 16, 0x5A);
  c.work_mem = work.data();
  ac3dec_setup();
  ac3dec_setup();
  EXPECT_EQ(std::string(c.version.revision, 4), "1393");
  EXPECT_EQ(c.version.revision[4], 0);
  const std::string path(c.version.repository_path);
  EXPECT_NE(path.find("/svn/audio/trunk/AC3_DEC/ARM_9"), std::string::npos);
  EXPECT_EQ(path.substr(path.size() - 30), "/svn/audio/trunk/AC3_DEC/ARM_9");
  // The PCM block buffer is cleared; nothing past the block is touched.
  for (std::size_t i = 3840; i < 3840 + 6144; ++i) ASSERT_EQ(work[i], 0) << i;
  for (std::size_t i = kAc3DecWorkBytes; i < work.size(); ++i) ASSERT_EQ(work[i], 0x5A) << i;
}

}  // namespace
