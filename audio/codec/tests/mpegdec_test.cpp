// MPEG_DEC driven as the decode service drives it (pieces of the stream,
// the input advanced by the bytes consumed, the output by the bytes
// written), against ffmpeg's decoder on ffmpeg- and twolame-made layer II
// files, and against the stream layer's edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "codec/mpeg_dec.h"
#include "test_support/card_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  std::vector<std::int16_t> pcm;  // interleaved stereo
  int frames = 0;                 // calls with status 0
  std::vector<std::uint32_t> consumed;  // bytes consumed by each call
  std::uint32_t rate = 0, layer = 0;
  std::uint8_t mode = 0xff, flags = 0xff;
};

// Hands the stream over `piece` bytes at a time (the rest of the stream
// when piece is 0), as a caller holding a buffer does: it calls until a
// call neither consumes nor writes, then appends the next piece.
Decoded decode(const Bytes& stream, std::size_t piece = 0) {
  Decoded d;
  mpegdec_init();
  std::vector<std::uint32_t> out(kMpegMaxFrameBytes / 4 + 16, 0xDEADBEEFu);
  std::size_t at = 0, end = piece == 0 ? stream.size() : std::min(piece, stream.size());
  for (int guard = 0; guard < 1000000; ++guard) {
    auto& c = mpegdec_cfg;
    c.input = stream.data() + at;
    c.input_bytes = static_cast<std::uint32_t>(end - at);
    c.output = out.data();
    mpegdec_decode_frame();
    EXPECT_LE(c.bytes_consumed, end - at);
    d.consumed.push_back(c.bytes_consumed);
    at += c.bytes_consumed;
    EXPECT_LE(c.output_bytes, kMpegMaxFrameBytes);
    EXPECT_EQ(out[kMpegMaxFrameBytes / 4], 0xDEADBEEFu) << "written past the largest frame";
    if (c.status == 0) {
      ++d.frames;
      for (std::uint32_t i = 0; i < c.output_bytes / 4; ++i) {
        d.pcm.push_back(codec::pair_left(out[i]));
        d.pcm.push_back(codec::pair_right(out[i]));
      }
    }
    d.rate = c.sample_rate;
    d.layer = c.layer;
    d.mode = c.mode;
    d.flags = c.stream_flags;
    if (c.bytes_consumed == 0 && c.output_bytes == 0) {
      if (end == stream.size()) break;
      end = std::min(stream.size(), end + piece);
    }
  }
  return d;
}

Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// An ffmpeg encode of a sox source into `name`; its bytes.
Bytes make(const std::string& name, const std::string& source_effects, std::uint32_t rate, int channels,
           const std::string& codec_args) {
  const std::string wav = aactest::temp_file(name + ".wav"), out = aactest::temp_file(name);
  int st = 0;
  std::string said = aactest::run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                      " -b 16 " + wav + " synth " + source_effects + " 2>&1 && ffmpeg -nostdin -v error -y -i " +
                                      wav + " " + codec_args + " -f mp2 " + out + " 2>&1",
                                  &st);
  EXPECT_EQ(st, 0) << said;
  return read_bytes(out);
}

// ffmpeg's float decoder, as 16-bit stereo pairs (a mono stream's samples
// doubled into pairs, as the module writes them).
std::vector<std::int16_t> reference(const Bytes& stream, const std::string& decoder, int channels) {
  const std::string in = aactest::temp_file("ref.mp2"), pcm = aactest::temp_file("ref.pcm");
  aactest::write_file(in, stream);
  int st = 0;
  std::string said = aactest::run("ffmpeg -nostdin -v error -y -c:a " + decoder + " -i " + in +
                                      " -f s16le -c:a pcm_s16le " + pcm + " 2>&1",
                                  &st);
  EXPECT_EQ(st, 0) << said;
  const Bytes b = read_bytes(pcm);
  std::vector<std::int16_t> s(b.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(b[2 * i] | b[2 * i + 1] << 8);
  if (channels == 2) return s;
  std::vector<std::int16_t> pairs;
  for (std::int16_t v : s) pairs.insert(pairs.end(), {v, v});
  return pairs;
}

struct Error {
  double rms = 1e9;
  int max = 1 << 30;
};
Error compare_at(const std::vector<std::int16_t>& a, std::size_t skip, const std::vector<std::int16_t>& b) {
  Error e;
  if (skip > a.size()) return e;
  const std::size_t n = std::min(a.size() - skip, b.size());
  if (n == 0) return e;
  double sum = 0;
  e.max = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = a[skip + i] - b[i];
    sum += static_cast<double>(d) * d;
    e.max = std::max(e.max, std::abs(d));
  }
  e.rms = std::sqrt(sum / static_cast<double>(n));
  return e;
}

// ffmpeg's demuxer may leave out whole frames at the start (it takes the
// first of a twolame stream for a tag): the best alignment by whole frames.
// Its filter bank then starts empty where ours holds the left-out frame:
// the first frame after them is not compared.
Error compare(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& ref, std::size_t frame_samples,
              std::size_t* skipped) {
  Error best;
  for (std::size_t k = 0; k <= 2; ++k) {
    const std::size_t settle = k == 0 ? 0 : frame_samples;
    if (ref.size() < settle) break;
    const Error e = compare_at(ours, k * frame_samples + settle,
                               std::vector<std::int16_t>(ref.begin() + static_cast<std::ptrdiff_t>(settle), ref.end()));
    if (e.rms < best.rms) best = e, *skipped = k;
  }
  return best;
}

double peak(const std::vector<std::int16_t>& s) {
  int p = 0;
  for (std::int16_t v : s) p = std::max(p, std::abs(static_cast<int>(v)));
  return p;
}

TEST(MpegDec, LayerTwoStreamsMatchFfmpeg) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  struct Row {
    const char* name;
    std::uint32_t rate;
    int channels;
    const char* args;
    std::uint8_t mode, flags;
    int piece;
  };
  const Row rows[] = {
      {"48k stereo 192k (B.2a)", 48000, 2, "-c:a mp2 -b:a 192k", 0, 0, 0},
      {"44.1k stereo 256k (B.2b), padding", 44100, 2, "-c:a mp2 -b:a 256k", 0, 0, 1000},
      {"48k stereo 64k (B.2c)", 48000, 2, "-c:a mp2 -b:a 64k", 0, 0, 0},
      {"32k mono 48k (B.2d)", 32000, 1, "-c:a mp2 -b:a 48k", 3, 0, 0},
      {"32k mono 64k (B.2a)", 32000, 1, "-c:a mp2 -b:a 64k", 3, 0, 333},
      {"24k stereo 64k (lower rate)", 24000, 2, "-c:a mp2 -b:a 64k", 0, 1, 0},
      {"16k mono 32k (lower rate)", 16000, 1, "-c:a mp2 -b:a 32k", 3, 1, 0},
      {"48k joint stereo 128k", 48000, 2, "-c:a libtwolame -mode joint_stereo -b:a 128k", 1, 0, 0},
      {"44.1k CRC 192k", 44100, 2, "-c:a libtwolame -error_protection 1 -b:a 192k", 0, 0, 0},
      {"48k dual channel 192k", 48000, 2, "-c:a libtwolame -mode dual_channel -b:a 192k", 2, 0, 0},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    const std::string effects = k.channels == 2 ? "1 sine 440 sine 2500 vol 0.5" : "1 sine 700 vol 0.5";
    const Bytes s = make("in.mp2", effects, k.rate, k.channels, k.args);
    ASSERT_GT(s.size(), 1000u);
    const Decoded d = decode(s, static_cast<std::size_t>(k.piece));
    const std::vector<std::int16_t> ref = reference(s, "mp2float", k.channels);
    EXPECT_EQ(d.rate, k.rate);
    EXPECT_EQ(d.layer, 2u);
    EXPECT_EQ(d.mode, k.mode);
    EXPECT_EQ(d.flags, k.flags);
    const std::size_t pairs = 1152u * static_cast<std::size_t>(d.frames);
    EXPECT_EQ(d.pcm.size(), 2 * pairs);
    std::size_t skipped = 0;
    const Error e = compare(d.pcm, ref, 2 * 1152, &skipped);
    EXPECT_EQ(d.pcm.size(), ref.size() + skipped * 2 * 1152);
    EXPECT_LE(e.rms, 1.0);
    EXPECT_LE(e.max, 8);
    EXPECT_GT(peak(d.pcm), 8000.0) << "the tone is there";
    if (k.channels == 1) {
      for (std::size_t i = 0; i < d.pcm.size(); i += 2) ASSERT_EQ(d.pcm[i], d.pcm[i + 1]) << "pair " << i / 2;
    }
  }
}

}  // namespace
