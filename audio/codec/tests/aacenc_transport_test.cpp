/*
 * Checks how raw AAC blocks are wrapped into ADTS, ADIF and LOAS, down to single header bits, and
 * how the core writes its own ADTS header, CRC, fill and data stream elements. The stream tests
 * frame silent blocks, write a temporary file, read the headers back through a separate reader and
 * decode the audio with ffmpeg. A transport is initialised for one format; each frame is then a
 * begin, the payload written at the start bit it reports, and an end that finishes the frame.
 * State kept between frames decides which of them carry ADIF or LOAS set-up data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>

#include "aac_test_util.h"
#include "aacenc_transport.h"

namespace {

using aactest::num;

std::vector<std::uint8_t> stream(aacenc_transport_t* t, int frames, int channels, std::vector<int>* sizes) {
  std::vector<std::uint8_t> all;
  // Each frame carries the same block, so a size change between frames comes from the transport
  // alone. The 40 passed with it is the buffer fullness the header tests look for.
  const auto block = aactest::silent_block_bits(channels);
  for (int i = 0; i < frames; ++i) {
    int rc = 0;
    const auto f = aactest::frame(t, block, 40, &rc);
    EXPECT_EQ(0, rc) << "frame " << i;
    if (sizes != nullptr) sizes->push_back(static_cast<int>(f.size()));
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

void expect_silent_decode(const std::string& path, const std::string& fmt, int frames, int channels) {
  std::string log;
  // The log has to be empty as well, since ffmpeg can report damage and still output silence. Each
  // frame decodes to 1024 samples per channel, so 12 stereo frames give 24576.
  const auto pcm = aactest::ffmpeg_decode(path, fmt, &log);
  EXPECT_EQ("", log);
  EXPECT_EQ(static_cast<std::size_t>(frames * 1024 * channels), pcm.size());
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(AacTransport, AdtsHeadersChainAndDecode) {
  aacenc_transport_t t{};
  aacenc_adts_cfg_t cfg;
  aacenc_adts_cfg_default(&cfg, 48000, 2);
  ASSERT_EQ(0, aacenc_tt_init_adts(&t, &cfg));
  EXPECT_EQ(56, aacenc_tt_header_bits(&t));
  // The ADTS length field has 13 bits and counts the header too: 8191 bytes are 65528 bits, and
  // taking off 56 leaves 65472.
  EXPECT_EQ(65528 - 56, aacenc_tt_max_payload_bits(&t));
  std::vector<int> sizes;
  const auto bytes = stream(&t, 12, 2, &sizes);
  EXPECT_EQ(12, t.frames);
  const std::string path = aactest::temp_file("adts.aac");
  aactest::write_file(path, bytes);
  const auto recs = aactest::read_headers('t', path);
  // The reader adds a last record with the file size and the point where parsing ended; when the
  // two agree, no stray bytes follow the last frame.
  ASSERT_EQ(13u, recs.size());
  int offset = 0;
  for (int i = 0; i < 12; ++i) {
    // fff is the sync word and 9 means MPEG-2 without CRC. 4c80 holds profile 1 (LC), rate index 3
    // and channel configuration 2.
    EXPECT_EQ("fff94c80", recs[i].at("head")) << i;
    EXPECT_EQ(offset, num(recs[i], "offset"));
    EXPECT_EQ(sizes[i], num(recs[i], "length"));
    EXPECT_EQ(40, num(recs[i], "fullness"));
    EXPECT_EQ(0, num(recs[i], "blocks"));
    offset += sizes[i];
  }
  EXPECT_EQ(num(recs[12], "size"), num(recs[12], "end"));
  expect_silent_decode(path, "", 12, 2);
  std::remove(path.c_str());
}

TEST(AacTransport, AdifHeaderOnTheFirstFrameOnlyUntilSetUpAgain) {
  struct Case {
    int channels, rate, bit_rate, sf_index;
  };
  for (const Case c : {Case{2, 48000, 128000, 3}, Case{1, 22050, 32000, 7}}) {
    aacenc_transport_t t{};
    aacenc_adif_cfg_t cfg;
    aacenc_adif_cfg_default(&cfg, c.bit_rate, c.rate, c.channels);
    ASSERT_EQ(0, aacenc_tt_init_adif(&t, &cfg));
    EXPECT_EQ(0, aacenc_tt_header_bits(&t));
    std::vector<int> sizes;
    auto bytes = stream(&t, 4, c.channels, &sizes);
    const int block_bytes = static_cast<int>(aactest::silent_block_bits(c.channels).size() / 8);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(block_bytes, sizes[i]);
    const std::string path = aactest::temp_file("stream.adif");
    aactest::write_file(path, bytes);
    auto recs = aactest::read_headers('a', path);
    ASSERT_EQ(1u, recs.size());
    const auto& h = recs[0];
    EXPECT_EQ("ADIF", h.at("magic"));
    EXPECT_EQ(0, num(h, "id_present"));
    EXPECT_EQ(1, num(h, "bitstream_type"));
    EXPECT_EQ(c.bit_rate, num(h, "bit_rate"));
    EXPECT_EQ(1, num(h, "pces.0.front")) << "one PCE, one front element";
    EXPECT_EQ(c.sf_index, num(h, "pces.0.sf_index"));
    // A PCE counts LC as 1, while the AudioSpecificConfig in the LOAS test counts it as 2.
    EXPECT_EQ(1, num(h, "pces.0.object_type"));
    EXPECT_EQ(std::string(c.channels == 2 ? "[1,0]" : "[0,0]"), h.at("pces.0.front_elements"));
    EXPECT_EQ(sizes[0] - block_bytes, num(h, "header_bytes"));
    // ffmpeg reads no ADIF: the raw data blocks behind the header, wrapped
    // in ADTS, must decode.
    aacenc_transport_t adts{};
    aacenc_adts_cfg_t adts_cfg;
    aacenc_adts_cfg_default(&adts_cfg, c.rate, c.channels);
    aacenc_tt_init_adts(&adts, &adts_cfg);
    std::vector<std::uint8_t> wrapped;
    // ADIF has no per-frame header, so the blocks can only be found by stepping a known block size
    // from the end of the header.
    for (int i = 0, at = num(h, "header_bytes"); i < 4; at += block_bytes, ++i) {
      std::vector<int> bits;
      for (int k = 0; k < 8 * block_bytes; ++k) bits.push_back((bytes[at + k / 8] >> (7 - k % 8)) & 1);
      int rc = 0;
      const auto f = aactest::frame(&adts, bits, 0, &rc);
      wrapped.insert(wrapped.end(), f.begin(), f.end());
    }
    aactest::write_file(path, wrapped);
    expect_silent_decode(path, "", 4, c.channels);
    // Set up again: the next frame carries the header again.
    aacenc_tt_init_adif(&t, &cfg);
    int rc = 0;
    const auto again = aactest::frame(&t, aactest::silent_block_bits(c.channels), 0, &rc);
    ASSERT_EQ(0, rc);
    // The bytes agree although the fullness is now 0 instead of 40: bitstream_type 1 marks a
    // variable rate stream, whose header carries no fullness.
    EXPECT_EQ(0, std::memcmp(again.data(), bytes.data(), static_cast<std::size_t>(sizes[0])));
    std::remove(path.c_str());
  }
}

TEST(AacTransport, LoasRepeatsTheMuxConfigEveryHalfSecond) {
  struct Case {
    int rate, period, channels;
  };
  for (const Case c : {Case{48000, 23, 2}, Case{44100, 21, 2}, Case{32000, 15, 1}, Case{24000, 11, 1}}) {
    aacenc_transport_t t{};
    aacenc_latm_cfg_t cfg;
    aacenc_latm_cfg_default(&cfg, c.rate, c.channels);
    ASSERT_EQ(0, aacenc_tt_init_latm(&t, &cfg));
    EXPECT_EQ(AACENC_TT_LOAS, t.kind);
    // Half a second of 1024-sample frames, rounded down: 48000 / 2048 = 23.4 gives 23, and 24000 /
    // 2048 = 11.7 gives 11.
    EXPECT_EQ(c.period, t.params.latm.period);
    const int frames = 2 * c.period + 2;
    std::vector<int> sizes;
    const auto bytes = stream(&t, frames, c.channels, &sizes);
    const std::string path = aactest::temp_file("stream.loas");
    aactest::write_file(path, bytes);
    const auto recs = aactest::read_headers('l', path);
    ASSERT_EQ(static_cast<std::size_t>(frames + 1), recs.size());
    const int block_bytes = static_cast<int>(aactest::silent_block_bits(c.channels).size() / 8);
    int offset = 0;
    for (int i = 0; i < frames; ++i) {
      const auto& f = recs[i];
      EXPECT_EQ(offset, num(f, "offset")) << i;
      // The LOAS length leaves out the 3 bytes that hold the 11-bit sync word and the 13-bit
      // length itself.
      EXPECT_EQ(sizes[i], 3 + num(f, "length")) << i;
      EXPECT_EQ(i % c.period == 0 ? 0 : 1, num(f, "use_same_mux")) << c.rate << " frame " << i;
      EXPECT_EQ(block_bytes, num(f, "payload_bytes"));
      if (i % c.period == 0) {
        EXPECT_EQ(2, num(f, "asc.object_type"));
        EXPECT_EQ(c.rate, num(f, "asc.rate"));
        EXPECT_EQ(c.channels, num(f, "asc.channel_config"));
        EXPECT_EQ(0, num(f, "asc.frame_length_flag"));
        EXPECT_EQ(1, num(f, "all_same_framing"));
        EXPECT_EQ(40, num(f, "buffer_fullness"));
      }
      offset += sizes[i];
    }
    EXPECT_EQ(num(recs[frames], "size"), num(recs[frames], "end"));
    expect_silent_decode(path, "loas", frames, c.channels);
    std::remove(path.c_str());
  }
}

TEST(AacTransport, LoasLengthBytesAndTheShiftOfTheFrameStart) {
  struct Case {
    int payload_bytes, shift, length_bytes;
  };
  // A LATM length is a run of bytes of value 255 closed by one smaller byte, so n needs n / 255 +
  // 1 of them: 255 is sent as 255, 0 and 1536 as six times 255, then 6. Space for seven is set
  // aside, and the frame start moves up 8 bits for each one not needed, as in 8 * (7 - 3) = 32 for
  // 510.
  for (const Case c : {Case{254, 48, 1}, Case{255, 40, 2}, Case{1, 48, 1}, Case{1536, 0, 7}, Case{509, 40, 2},
                       Case{510, 32, 3}}) {
    aacenc_transport_t t{};
    aacenc_latm_cfg_t cfg;
    aacenc_latm_cfg_default(&cfg, 48000, 2);
    aacenc_tt_init_latm(&t, &cfg);
    std::vector<std::uint8_t> buf(1636, 0);
    aacenc_outbuf_t out{buf.data(), 0, 0, 0};
    ASSERT_EQ(0, aacenc_tt_begin(&t, &out));
    // Begin reports where the payload goes, behind a header of provisional size, because the
    // payload length is not known until end.
    const int h = out.start_bit;
    for (int i = 0; i < c.payload_bytes; ++i) {
      bitwriter_t w;
      bitwriter_init(&w, buf.data(), 1636, h + 8 * i);
      bitwriter_put(&w, 8, 0xA5);
      bitwriter_complete(&w);
    }
    ASSERT_EQ(0, aacenc_tt_end(&t, 8 * c.payload_bytes, 7, &out));
    // End moves the start of the frame and leaves the payload where it is, so the caller must take
    // the bytes from start_bit, not from the beginning of the buffer.
    EXPECT_EQ(c.shift, out.start_bit) << c.payload_bytes;
    EXPECT_EQ(c.shift, t.latm_shift);
    EXPECT_EQ(0, out.end_bit % 8);
    EXPECT_EQ((h + 8 * c.payload_bytes + 7) & ~7, out.end_bit);
    const std::string path = aactest::temp_file("len.loas");
    aactest::write_file(path, {buf.begin() + out.start_bit / 8, buf.begin() + out.end_bit / 8});
    const auto recs = aactest::read_headers('l', path);
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(c.payload_bytes, num(recs[0], "payload_bytes"));
    EXPECT_EQ(h - c.shift, num(recs[0], "payload_bit")) << "payload follows the header";
    EXPECT_EQ((out.end_bit - out.start_bit) / 8, 3 + num(recs[0], "length"));
    // The next frame reports the provisional header less this shift.
    EXPECT_EQ(h - c.shift, aacenc_tt_header_bits(&t));
    std::remove(path.c_str());
  }
}

TEST(AacTransport, WriterErrors) {
  aacenc_transport_t t{};
  aacenc_latm_cfg_t latm;
  aacenc_latm_cfg_default(&latm, 48000, 2);
  latm.crc_check_present = 1;
  EXPECT_EQ(2, aacenc_tt_init_latm(&t, &latm));
  latm.crc_check_present = 0;
  aacenc_tt_init_latm(&t, &latm);
  std::vector<std::uint8_t> buf(1636, 0);
  aacenc_outbuf_t out{buf.data(), 0, 0, 0};
  ASSERT_EQ(0, aacenc_tt_begin(&t, &out));
  EXPECT_EQ(2, aacenc_tt_end(&t, 12, 0, &out)) << "not whole bytes";
  ASSERT_EQ(0, aacenc_tt_begin(&t, &out));
  EXPECT_EQ(2, aacenc_tt_end(&t, 12296, 0, &out)) << "above 12288 bits";

  aacenc_adts_cfg_t adts;
  aacenc_adts_cfg_default(&adts, 48000, 2);
  adts.protection_absent = 0;
  EXPECT_EQ(1, aacenc_tt_init_adts(&t, &adts));
  // The header size is stored even though init returns 1: 56 bits plus a 16-bit CRC.
  EXPECT_EQ(72, t.params.adts.header_bits);

  // No writer has this kind. Begin and end return an error, but the two size queries can only
  // answer 0.
  t.kind = 5;
  EXPECT_EQ(1, aacenc_tt_begin(&t, &out));
  EXPECT_EQ(1, aacenc_tt_end(&t, 0, 0, &out));
  EXPECT_EQ(0, aacenc_tt_header_bits(&t));
  EXPECT_EQ(0, aacenc_tt_max_payload_bits(&t));

  aacenc_adif_cfg_t adif;
  aacenc_adif_cfg_default(&adif, 64000, 48000, 2);
  adif.pce.stereo_mixdown_present = 1;
  aacenc_tt_init_adif(&t, &adif);
  // This refusal comes from begin, which writes the ADIF header, so a caller has to check that
  // result as well as the one from init.
  EXPECT_EQ(2, aacenc_tt_begin(&t, &out));
  adif.pce.stereo_mixdown_present = 0;
  adif.num_pce = 2;
  aacenc_tt_init_adif(&t, &adif);
  EXPECT_EQ(2, aacenc_tt_begin(&t, &out));
  EXPECT_EQ(208, aacenc_tt_state_size());
}

TEST(AacTransport, SamplingIndexAndAudioSpecificConfig) {
  // Rates map by range rather than by exact match, so 92017 still counts as index 1 and 92018 as
  // 0. Zero and negative rates give 15, the index that stands for an explicit rate.
  const std::pair<int, int> idx[] = {{48000, 3}, {44100, 4}, {8000, 11}, {0, 15}, {92017, 1}, {92018, 0},
                                     {96000, 0}, {11025, 10}, {9391, 11}, {9392, 10}, {-5, 15}};
  for (const auto& [rate, want] : idx) EXPECT_EQ(want, aacenc_sf_index(rate)) << rate;
  EXPECT_EQ(-1, aacenc_sf_rate(12));
  EXPECT_EQ(8000, aacenc_sf_rate(11));

  struct AscCase {
    std::int32_t rate, channels, object_type;
    int rc;
    std::vector<std::uint8_t> bytes;
  };
  // The first case reads 00010 0111 0001 000: object type 2, rate index 7, one channel and three
  // zero flags, 16 bits in all. With 50000 the index is 15 and the rate follows as 0x00C350, which
  // makes 40 bits.
  const AscCase cases[] = {
      {22050, 1, 2, 0, {0x13, 0x88}},
      {48000, 2, 2, 0, {0x11, 0x90}},
      {50000, 2, 2, 0, {0x17, 0x80, 0x61, 0xA8, 0x10}},  // explicit 24-bit rate
      {48000, 2, 5, 2, {}},
      {48000, 2, 32, 1, {}},
      {48000, 16, 2, 1, {}},
      {48000, 0, 2, 1, {}},  // channel configuration 0 without a PCE
  };
  for (const auto& c : cases) {
    aacenc_asc_t asc;
    aacenc_asc_init(&asc, c.rate, c.channels);
    asc.object_type = c.object_type;
    std::uint8_t buf[16] = {};
    bitwriter_t w;
    bitwriter_init(&w, buf, 16, 0);
    EXPECT_EQ(c.rc, aacenc_write_asc(&w, &asc)) << c.rate << " " << c.object_type;
    if (c.rc != 0) continue;
    bitwriter_align(&w);
    EXPECT_EQ(c.bytes, std::vector<std::uint8_t>(buf, buf + w.byte_pos)) << c.rate;
  }
}

TEST(AacBitwriter, ContinuesMidByteAndCompletesWithTheBitsThatFollow) {
  std::uint8_t buf[4] = {0xA0, 0x0F, 0xFF, 0x00};
  bitwriter_t w;
  bitwriter_init(&w, buf, 4, 3);  // keeps 101
  bitwriter_put(&w, 9, 0);
  bitwriter_complete(&w);  // bits 12..15 of the buffer survive
  EXPECT_EQ(0xA0, buf[0]);
  EXPECT_EQ(0x0F, buf[1]);
  bitwriter_init(&w, buf, 4, 12);
  bitwriter_put(&w, 2, 3);
  bitwriter_complete(&w);
  EXPECT_EQ(0x0F, buf[1]) << "0000 + 11 + 11 = 0x0F";
  bitwriter_init(&w, buf, 4, 9);
  // From bit 9 the next byte boundary is 16, so 7 zero bits are written and buf[2] is left alone.
  EXPECT_EQ(7, bitwriter_align(&w));
  EXPECT_EQ(0x00, buf[1]);
  EXPECT_EQ(0xFF, buf[2]);
}

}  // namespace

#include "aacenc_core_adts.h"

namespace {

TEST(AacCoreAdts, Crc16TableAndHeaderTemplate) {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    // Works out each entry one bit at a time, top bit first. For i = 1 seven shifts bring 0x0100
    // to 0x8000 and the eighth folds in the polynomial, giving 0x8005.
    for (int b = 0; b < 8; ++b) r = (r & 0x8000u) ? ((r << 1) ^ 0x8005u) & 0xFFFFu : (r << 1) & 0xFFFFu;
    ASSERT_EQ(r, crc16_table[i]) << i;
  }
  struct Case {
    std::int32_t rate;
    int mode;
    int rc, sf_index, channel_config;
  };
  // Here the index is that of the highest standard rate not above the input: 50000 gives 3 and
  // 47999 gives 4. Below 8000 there is none, so init fails; mode 4 fails too.
  const Case cases[] = {{48000, 3, 0, 3, 2}, {44100, 1, 0, 4, 1}, {8000, 2, 0, 11, 0}, {7999, 1, 1, 0, 0},
                        {96000, 3, 0, 0, 2}, {50000, 3, 0, 3, 2}, {47999, 1, 0, 4, 1}, {48000, 4, 1, 3, 0}};
  for (const auto& c : cases) {
    aacenc_adts_header_t h;
    aacenc_crc_state_t crc{};
    EXPECT_EQ(c.rc, aacenc_core_adts_init(&h, &crc, c.rate, c.mode, true)) << c.rate;
    if (c.rc != 0) continue;
    EXPECT_EQ(c.sf_index, h.sf_index) << c.rate;
    EXPECT_EQ(c.channel_config, h.channel_config) << c.rate;
    EXPECT_EQ(0, h.protection_absent);
    EXPECT_EQ(0x8005, crc.polynomial);
    EXPECT_EQ(0xFFFF, crc.init);
  }
}

// Frames the core would write with ADTS and CRC: header, CRC word, an empty
// element. The reader recomputes the CRC over the header, the element after
// its id (192 bits) and a pair's second channel (128 bits), zero-padded.
TEST(AacCoreAdts, CrcCoversHeaderElementAndSecondChannel) {
  for (const int channels : {1, 2}) {
    aacenc_adts_header_t h;
    aacenc_crc_state_t crc{};
    ASSERT_EQ(0, aacenc_core_adts_init(&h, &crc, 48000, channels == 2 ? 3 : 1, true));
    std::vector<std::uint8_t> file;
    for (int f = 0; f < 3; ++f) {
      std::vector<std::uint8_t> buf(256, 0);
      bitbuf_t bb;
      bitbuf_init(buf.data(), &bb, 256, 0);
      aacenc_crc_region_t regions[kAacencCrcRegions];
      aacenc_crc_regions_reset(regions);
      const auto block = aactest::silent_block_bits(channels);
      const std::int32_t payload = static_cast<std::int32_t>(block.size());
      const std::int32_t total = 72 + payload;
      // Writes the 56 header bits and leaves the CRC word to the caller, though the 72 passed in
      // counts both. The payload is added to the fullness because the writer takes it off again:
      // 6144 per channel / 32 = 192 is what the header check below expects.
      EXPECT_EQ(56, aacenc_core_write_adts(&h, &bb, regions, 72, payload, 6144 * channels + payload, channels));
      // Holds the place of the CRC, which cannot be known until the element is in the buffer.
      // aacenc_adts_crc fills in bytes 7 and 8 once the regions are closed.
      bitbuf_put(&bb, 0, 16);
      int el = -1;
      int second = -1;
      // The element's region opens after its 3-bit id and ends before END;
      // a pair's second channel starts 32 bits in.
      const std::size_t element_bits = channels == 2 ? 43 : 29;
      for (std::size_t i = 0; i < block.size(); ++i) {
        // A region begins or ends at the writer's current position, so these calls must come
        // before bit i is put.
        if (i == 3) el = aacenc_crc_region_begin(regions, &bb, channels == 2 ? 1 : 0);
        if (channels == 2 && i == 32) second = aacenc_crc_region_begin(regions, &bb, 4);
        // The pair's region holds 43 - 3 = 40 bits and its second channel 43 - 32 = 11, short of
        // the 192 and 128 the CRC covers, so this test also exercises the zero padding.
        if (i == element_bits) {
          aacenc_crc_region_end(regions, el, &bb);
          if (second >= 0) aacenc_crc_region_end(regions, second, &bb);
        }
        bitbuf_put(&bb, static_cast<std::uint32_t>(block[i]), 1);
      }
      ASSERT_EQ(total, bb.bit_count);
      const std::uint16_t crc_value = aacenc_adts_crc(buf.data(), regions, &crc);
      EXPECT_EQ(crc_value, (buf[7] << 8) | buf[8]);
      file.insert(file.end(), buf.begin(), buf.begin() + total / 8);
    }
    const std::string path = aactest::temp_file("crc.aac");
    aactest::write_file(path, file);
    const auto recs = aactest::read_headers('c', path);
    ASSERT_EQ(4u, recs.size());
    for (int f = 0; f < 3; ++f) {
      EXPECT_EQ(recs[f].at("stored"), recs[f].at("computed")) << channels << " ch frame " << f;
      EXPECT_EQ(0, num(recs[f], "max_sfb"));
    }
    const auto fr = aactest::read_headers('t', path);
    EXPECT_EQ(6144 * channels / channels / 32, num(fr[0], "fullness"));
    expect_silent_decode(path, "", 3, channels);  // protected frames read as ADTS
    std::remove(path.c_str());
  }
}

}  // namespace

#include "aacenc_core_writer.h"

namespace {

// Frames of a silent pair followed by fill elements or a DSE, then END and
// alignment, in ADTS: the decoder must walk over them to the END.
std::vector<std::uint8_t> frame_with(const std::function<int(bitbuf_t*)>& extra, int* extra_bits) {
  std::vector<std::uint8_t> raw(1600, 0);
  bitbuf_t bb;
  bitbuf_init(raw.data(), &bb, 1600, 0);
  const auto block = aactest::silent_block_bits(2);
  // Stops at 43 bits, before the block's own END, so that the extra elements come between the pair
  // and the END written below.
  for (std::size_t i = 0; i < 43; ++i) bitbuf_put(&bb, static_cast<std::uint32_t>(block[i]), 1);  // the CPE
  *extra_bits = extra(&bb);
  bitbuf_put(&bb, kAacencIdEnd, 3);
  while (bb.bit_count % 8) bitbuf_put(&bb, 0, 1);
  std::vector<int> bits;
  for (int i = 0; i < bb.bit_count; ++i) bits.push_back((raw[i / 8] >> (7 - i % 8)) & 1);
  aacenc_transport_t t{};
  aacenc_adts_cfg_t cfg;
  aacenc_adts_cfg_default(&cfg, 48000, 2);
  aacenc_tt_init_adts(&t, &cfg);
  int rc = 0;
  return aactest::frame(&t, bits, 0, &rc);
}

TEST(AacCoreWriter, FillElementsAndDataStreamElementsDecodeClean) {
  std::vector<std::uint8_t> ext(600);
  for (std::size_t i = 0; i < ext.size(); ++i) ext[i] = i == 0 ? 0x00 : static_cast<std::uint8_t>(i);  // EXT_FILL
  struct Case {
    const char* what;
    std::function<int(bitbuf_t*)> write;
    int bits;
  };
  // A fill element costs 3 id bits and a 4-bit count, plus 8 more once the count reaches 15. So 14
  // bytes take 7 + 112 = 119 bits and 15 bytes take 15 + 120 = 135. Count 15 with an escape of 0
  // means 14 bytes again, which gives 127. One element holds at most 269 bytes, or 15 + 2152 =
  // 2167 bits, so 4000 bits need two; below 7 bits not even an empty one fits.
  const Case cases[] = {
      {"14 extension bytes", [&](bitbuf_t* b) { return aacenc_write_fill_elements(ext.data(), 119, b); }, 119},
      {"15 extension bytes", [&](bitbuf_t* b) { return aacenc_write_fill_elements(ext.data(), 135, b); }, 135},
      {"120 fill bits", [](bitbuf_t* b) { return aacenc_write_fill_elements(nullptr, 120, b); }, 119},
      {"127 fill bits", [](bitbuf_t* b) { return aacenc_write_fill_elements(nullptr, 127, b); }, 127},
      {"6 fill bits", [](bitbuf_t* b) { return aacenc_write_fill_elements(nullptr, 6, b); }, 0},
      {"4000 fill bits", [](bitbuf_t* b) { return aacenc_write_fill_elements(nullptr, 4000, b); }, 3998},  // 2167 + 1831, 2 left
      {"DSE 255 bytes", [&](bitbuf_t* b) { return aacenc_write_dse(b, 0, ext.data(), 255); }, 8 + 16 + 8 * 255},
      {"DSE 254 bytes", [&](bitbuf_t* b) { return aacenc_write_dse(b, 0, ext.data(), 254); }, 8 + 8 + 8 * 254},
      {"DSE 510 bytes", [&](bitbuf_t* b) { return aacenc_write_dse(b, 0, ext.data(), 510); }, 8 + 16 + 8 * 510},
  };
  std::vector<std::uint8_t> file;
  // A DSE opens with 8 bits of id, tag and align flag, then an 8-bit count that gains a second
  // byte at 255. Every case becomes one frame of the same file, so a wrong length would upset the
  // decode.
  for (const auto& c : cases) {
    int bits = 0;
    const auto f = frame_with(c.write, &bits);
    EXPECT_EQ(c.bits, bits) << c.what;
    file.insert(file.end(), f.begin(), f.end());
  }
  const std::string path = aactest::temp_file("fill.aac");
  aactest::write_file(path, file);
  expect_silent_decode(path, "", static_cast<int>(std::size(cases)), 2);
  std::remove(path.c_str());
  // The 127-bit case: count 15 then esc_count 0.
  std::uint8_t buf[32] = {};
  bitbuf_t bb;
  bitbuf_init(buf, &bb, 32, 0);
  aacenc_write_fill_elements(nullptr, 127, &bb);
  EXPECT_EQ(0xDE, buf[0]) << "110 1111 0...: FIL, count 15";
  // The escape count ends one bit before this byte does; the last bit already belongs to the
  // payload and is masked out.
  EXPECT_EQ(0x00, buf[1] & 0xFE);
  std::uint8_t big[1024] = {};
  bitbuf_init(big, &bb, 1024, 0);
  EXPECT_EQ(-1, aacenc_write_dse(&bb, 0, ext.data(), 511));
  EXPECT_EQ(8, bb.bit_count) << "a DSE above 510 bytes stops after its first 8 bits";
}

}  // namespace
