// The core's element layouts the encoder's open never asks for: mono and two
// single channel elements, in the core's own ADTS with and without CRC.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacenc_core_state.h"
#include "aacenc_instance.h"

namespace {

TEST(AacCoreSingleChannels, SingleChannelElementsInTheCoresAdts) {
  struct Case {
    const char* what;
    std::int32_t channels, independent, crc, bit_rate;
    int channel_config;
  };
  const Case cases[] = {{"mono", 1, 0, 0, 64000, 1},
                        {"mono with CRC", 1, 0, 1, 64000, 1},
                        {"two single channels", 2, 1, 0, 128000, 0},
                        {"two single channels with CRC", 2, 1, 1, 128000, 0}};
  for (const Case& w : cases) {
    SCOPED_TRACE(w.what);
    aacenc_core_cfg_t c;
    aacenc_core_cfg_defaults(&c);
    c.sample_rate = 48000;
    c.channels = c.core_channels = w.channels;
    c.bit_rate = w.bit_rate;
    c.bandwidth = 15300;
    c.use_tns = 1;
    c.quant_effort = 1;
    c.independent_channels = w.independent;
    c.core_adts = 1;
    c.use_crc = w.crc;
    // The blocks start as 0xA5 instead of zero, so an open that counted on cleared memory would
    // show up in the checks below.
    std::vector<std::uint8_t> arena(kAacencInstanceBytes, 0xA5), sa(kAacencScratchABytes, 0xA5),
        sb(kAacencScratchBBytes, 0xA5);
    // The open takes the addresses of these pointers, so it gets locals and the vectors keep their
    // own base.
    std::uint8_t* a = arena.data();
    std::uint8_t* pa = sa.data();
    std::uint8_t* pb = sb.data();
    aac_core_t* core = nullptr;
    ASSERT_EQ(0, aacenc_core_open(&core, &c, &a, &pa, &pb));
    ASSERT_EQ(w.independent ? 2 : 1, core->list.element_count);
    std::vector<std::uint8_t> stream;
    std::vector<std::int16_t> pcm(2048);
    std::vector<std::uint8_t> out(1536 * 2);
    for (int f = 0; f < 20; ++f) {
      for (int i = 0; i < 1024; ++i) {
        const double t = (f * 1024 + i) / 48000.0;
        pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
        // The largest product, 20479 * 7919, is about 162 million and fits an int; the remainder
        // is a repeatable, noise-like signal from -6000 to 6000.
        pcm[2 * i + 1] = static_cast<std::int16_t>(((f * 1024 + i) * 7919) % 12001 - 6000);
      }
      std::int32_t bytes = 0;
      ASSERT_EQ(0, aacenc_core_encode(core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0)) << f;
      // An ADTS header takes 7 bytes, or 9 with its CRC word, so the frame must hold more than a
      // header.
      ASSERT_GT(bytes, 9);
      // The three bits straddle two bytes: the low bit of byte 2 is the top one and the upper two
      // bits of byte 3 follow. Two single channel elements give 0, since configuration 2 would
      // announce a channel pair.
      EXPECT_EQ(w.channel_config, ((out[2] & 1) << 2) | (out[3] >> 6)) << f;
      EXPECT_EQ(w.crc ? 0 : 1, out[1] & 1) << f;
      // The 13-bit length is split 2 + 8 + 3. A frame of 341 bytes stores 0, 42 and 5: 42 * 8 + 5
      // = 341.
      EXPECT_EQ(bytes, ((out[3] & 3) << 11) | (out[4] << 3) | (out[5] >> 5)) << f;
      EXPECT_EQ(0, out[w.crc ? 9 : 7] >> 5) << "an SCE first, frame " << f;
      if (w.crc != 0) {
        // Header, then 192 bits of each element from after its id.
        const auto bit = [&](int pos) { return (out[pos / 8] >> (7 - pos % 8)) & 1; };
        aactest::AdtsCrc crc;
        // The CRC word sits in bytes 7 and 8 and is not part of its own sum, so the header feed
        // stops after 56 bits.
        crc.feed(out.data(), 0, 56, 56);
        int elements = 0;
        for (const auto& r : core->regions) {
          // Regions of kinds 7 and 5 stay out of this sum; whatever is left must be a single
          // channel element.
          if (r.kind == 7 || r.kind == 5) continue;
          EXPECT_EQ(0, r.kind) << "single channel elements";
          // A region starts right behind its 3-bit element id, so the id is read back from the
          // bits before it.
          EXPECT_EQ(0, bit(r.start_bit - 3) | bit(r.start_bit - 2) | bit(r.start_bit - 1)) << "after an SCE id";
          crc.feed(out.data(), r.start_bit, 192, r.end_bit);
          ++elements;
        }
        EXPECT_EQ(w.channels, elements);
        // The word is stored high byte first.
        EXPECT_EQ(crc.reg, (out[7] << 8) | out[8]) << "frame " << f;
      }
      stream.insert(stream.end(), out.begin(), out.begin() + bytes);
    }
    // Channel configuration 0 without a PCE is left to the player: ffmpeg
    // finds no layout in it, so only the mono stream goes to the decoder.
    if (w.channel_config == 0) continue;
    const std::string path = aactest::temp_file("sce.aac");
    aactest::write_file(path, stream);
    std::string log;
    const auto dec = aactest::ffmpeg_decode(path, "", &log);
    std::remove(path.c_str());
    EXPECT_EQ("", log);
    EXPECT_EQ(static_cast<std::size_t>(1024 * 20 * w.channels), dec.size());
  }
}

}  // namespace

namespace {

// Silence through the core's own ADTS with CRC: elements without bands,
// which the python3 reader parses and recomputes the CRC of.
TEST(AacCoreSingleChannels, ReaderRecomputesTheCrcOfSilentFrames) {
  for (const std::int32_t channels : {1, 2}) {
    SCOPED_TRACE(channels);
    aacenc_core_cfg_t c;
    aacenc_core_cfg_defaults(&c);
    c.sample_rate = 48000;
    c.channels = c.core_channels = channels;
    c.bit_rate = 64000 * channels;
    c.bandwidth = 15300;
    c.quant_effort = 1;
    c.core_adts = 1;
    c.use_crc = 1;
    std::vector<std::uint8_t> arena(kAacencInstanceBytes), sa(kAacencScratchABytes), sb(kAacencScratchBBytes);
    std::uint8_t* a = arena.data();
    std::uint8_t* pa = sa.data();
    std::uint8_t* pb = sb.data();
    aac_core_t* core = nullptr;
    ASSERT_EQ(0, aacenc_core_open(&core, &c, &a, &pa, &pb));
    std::vector<std::int16_t> pcm(2048, 0);
    std::vector<std::uint8_t> out(3072), stream;
    for (int f = 0; f < 4; ++f) {
      std::int32_t bytes = 0;
      ASSERT_EQ(0, aacenc_core_encode(core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0));
      stream.insert(stream.end(), out.begin(), out.begin() + bytes);
    }
    const std::string path = aactest::temp_file("silent_crc.aac");
    aactest::write_file(path, stream);
    const auto recs = aactest::read_headers('c', path);
    std::remove(path.c_str());
    // The reader returns one record more than the four frames, so the loop below stops at 4.
    ASSERT_EQ(5u, recs.size());
    for (int f = 0; f < 4; ++f) {
      EXPECT_EQ(0, aactest::num(recs[f], "max_sfb")) << f;
      // The reader's own sum over the file is held against the word found in the header.
      EXPECT_EQ(recs[f].at("stored"), recs[f].at("computed")) << "frame " << f;
    }
  }
}

}  // namespace
