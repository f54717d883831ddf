// G.711 companding against sox (and ffmpeg's decoders): every 16-bit
// sample encodes to sox's byte and every code decodes to sox's and
// ffmpeg's sample, for both laws.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/g711.h"
#include "test_support/card_image.h"

namespace {

struct Law {
  const char* name;
  int law;
  const char* sox;     // sox's encoding name
  const char* ffmpeg;  // ffmpeg's format name
};
constexpr Law kLaws[] = {{"mu-law", G711_LAW_MU, "u-law", "mulaw"}, {"A-law", G711_LAW_A, "a-law", "alaw"}};

std::uint8_t enc(int law, std::int16_t s) { return law == G711_LAW_A ? g711_alaw_encode(s) : g711_ulaw_encode(s); }
std::int16_t dec(int law, std::uint8_t c) { return law == G711_LAW_A ? g711_alaw_decode(c) : g711_ulaw_decode(c); }

std::vector<std::int16_t> s16(const std::vector<std::uint8_t>& b) {
  std::vector<std::int16_t> v;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) v.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
  return v;
}

TEST(G711, EverySampleAndCodeAsSoxAndFfmpeg) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  std::vector<std::uint8_t> samples, codes;
  for (int v = -32768; v <= 32767; ++v) samples.push_back(static_cast<std::uint8_t>(v)), samples.push_back(static_cast<std::uint8_t>(v >> 8));
  for (int c = 0; c < 256; ++c) codes.push_back(static_cast<std::uint8_t>(c));
  const std::string in = tsup::temp_path("g711_all.raw"), cin = tsup::temp_path("g711_codes.raw");
  ASSERT_TRUE(tsup::write_file(in, samples));
  ASSERT_TRUE(tsup::write_file(cin, codes));
  for (const Law& k : kLaws) {
    SCOPED_TRACE(k.name);
    const std::string coded = tsup::temp_path(std::string("g711_sox.") + k.ffmpeg);
    const std::string sox_pcm = tsup::temp_path("g711_sox_dec.raw"), ff_pcm = tsup::temp_path("g711_ff_dec.raw");
    int st = 0;
    // -D: no dither, the samples reach the coder as they are.
    std::string said = tsup::run("sox -D -t raw -r 8000 -e signed -b 16 -c 1 -L " + in + " -t raw -e " + k.sox +
                                     " -b 8 " + coded,
                                 &st);
    ASSERT_EQ(st, 0) << said;
    said = tsup::run("sox -t raw -r 8000 -e " + std::string(k.sox) + " -b 8 -c 1 " + cin +
                         " -t raw -e signed -b 16 -L " + sox_pcm + " && ffmpeg -nostdin -v error -y -f " + k.ffmpeg +
                         " -ar 8000 -ac 1 -i " + cin + " -f s16le " + ff_pcm,
                     &st);
    ASSERT_EQ(st, 0) << said;
    const std::vector<std::uint8_t> want = tsup::read_file(coded);
    ASSERT_EQ(want.size(), 65536u);
    int wrong = 0;
    for (int v = -32768; v <= 32767; ++v) {
      const std::uint8_t got = enc(k.law, static_cast<std::int16_t>(v));
      if (got != want[static_cast<std::size_t>(v + 32768)] && ++wrong <= 5) ADD_FAILURE() << "sample " << v << " -> " << int{got};
    }
    EXPECT_EQ(wrong, 0);
    const std::vector<std::int16_t> by_sox = s16(tsup::read_file(sox_pcm)), by_ff = s16(tsup::read_file(ff_pcm));
    ASSERT_EQ(by_sox.size(), 256u);
    ASSERT_EQ(by_ff.size(), 256u);
    for (int c = 0; c < 256; ++c) {
      EXPECT_EQ(dec(k.law, static_cast<std::uint8_t>(c)), by_sox[static_cast<std::size_t>(c)]) << "code " << c;
      EXPECT_EQ(dec(k.law, static_cast<std::uint8_t>(c)), by_ff[static_cast<std::size_t>(c)]) << "code " << c;
      // A decoded sample codes back to its own code (0x7f/0xff and
      // 0x55/0xd5: mu-law's and A-law's two zeros aside).
      const std::uint8_t back = enc(k.law, dec(k.law, static_cast<std::uint8_t>(c)));
      if (!(k.law == G711_LAW_MU && c == 0x7f)) {
        EXPECT_EQ(back, c) << "code " << c;
      }
    }
  }
}

// Frames: stereo interleaves one byte a channel, mono keeps the left;
// decoding puts a mono sample on both channels and stops at the bytes.
TEST(G711, FramesByChannels) {
  const std::uint8_t words[] = {0x00, 0x10, 0x00, 0xf0, 0x34, 0x12, 0xcc, 0xed};  // (4096, -4096), (4660, -4660)
  std::uint8_t out[4] = {};
  EXPECT_EQ(g711_encode_frame(G711_LAW_A, words, 2, 2, out), 4u);
  EXPECT_EQ(out[0], g711_alaw_encode(4096));
  EXPECT_EQ(out[1], g711_alaw_encode(-4096));
  EXPECT_EQ(out[2], g711_alaw_encode(4660));
  EXPECT_EQ(out[3], g711_alaw_encode(-4660));
  std::uint8_t mono[2] = {};
  EXPECT_EQ(g711_encode_frame(G711_LAW_MU, words, 2, 1, mono), 2u);
  EXPECT_EQ(mono[0], g711_ulaw_encode(4096));
  EXPECT_EQ(mono[1], g711_ulaw_encode(4660));
  std::uint8_t pcm[16] = {};
  EXPECT_EQ(g711_decode_frame(G711_LAW_MU, mono, 2, 4, 1, pcm), 2u) << "as many frames as the bytes hold";
  const auto l = static_cast<std::uint16_t>(g711_ulaw_decode(mono[1]));
  EXPECT_EQ(pcm[4] | pcm[5] << 8, l);
  EXPECT_EQ(pcm[6] | pcm[7] << 8, l);
  EXPECT_EQ(g711_decode_frame(G711_LAW_A, out, 3, 4, 2, pcm), 1u) << "a partial frame is not decoded";
}

}  // namespace
