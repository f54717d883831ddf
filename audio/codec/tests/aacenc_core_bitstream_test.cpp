#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "codec_log_util.h"
#include "aacenc_core_bitstream.h"
#include "aacenc_huff.h"
#include "aacenc_qc_budget.h"
#include "aacenc_sections.h"

namespace {

std::vector<int> bits_of(const std::vector<std::uint8_t>& bytes, int n) {
  std::vector<int> b;
  for (int i = 0; i < n; ++i) b.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
  return b;
}

// A long-block channel of 8-line bands over a buffer of its own.
struct Channel {
  Channel() {
    aacenc_sect_bits_init();  // the core open fills the section costs
    coded.quantized = q.data();
    coded.max_value = maxv.data();
    coded.scalefactors = sf.data();
    coded.spectrum_scale = -16;
    coded.section.block_type = 0;
    for (int b = 0; b <= 60; ++b) offsets[b] = 8 * b;
  }
  // Bands with their scalefactor differences; bands whose value is below 0
  // carry no lines.
  void set(const std::vector<int>& sfs) {
    for (std::size_t b = 0; b < sfs.size(); ++b) {
      sf[b] = static_cast<std::int16_t>(sfs[b] < 0 ? -sfs[b] - 1 : sfs[b]);
      for (int i = 0; i < 8; ++i) q[8 * b + i] = static_cast<std::int16_t>(sfs[b] < 0 ? 0 : (i % 3) - 1);
    }
    const int n = static_cast<int>(sfs.size());
    for (int b = 0; b < n; ++b) {
      maxv[b] = 0;
      for (int i = 0; i < 8; ++i) maxv[b] = std::max<std::uint16_t>(maxv[b], static_cast<std::uint16_t>(std::abs(q[8 * b + i])));
    }
    bits = aacenc_channel_code_bits(q.data(), maxv.data(), sf.data(), 0, n, n, n, offsets.data(), &coded.section);
  }
  aacenc_coded_channel_t coded{};
  std::array<std::int16_t, 1024> q{};
  std::array<std::uint16_t, 60> maxv{};
  std::array<std::int16_t, 60> sf{};
  std::array<std::int32_t, 61> offsets{};
  aacenc_tns_coded_t tns{};
  std::int32_t bits = 0;
};

TEST(AacCoreBitstream, ScalefactorDeltaWritesSixtyAndRefusesSixtyOne) {
  for (const int d : {-61, -60, 0, 60, 61}) {
    std::vector<std::uint8_t> buf(16, 0);
    bitbuf_t bb;
    bitbuf_init(buf.data(), &bb, 16, 0);
    const int rc = aacenc_write_scf_delta(d, &bb);
    if (d < -60 || d > 60) {
      EXPECT_EQ(1, rc) << d;
      EXPECT_EQ(0, bb.bit_count) << d;
    } else {
      EXPECT_EQ(0, rc) << d;
      EXPECT_EQ(aacenc_scf_delta_bits(d), bb.bit_count) << d;
    }
  }
}

// The writer codes each band's scalefactor as the counter priced it, also
// where a band without lines sits before a jump of 60 (that band takes its
// own value): written bits match the count and no error is reported.
TEST(AacCoreBitstream, ChannelStreamMatchesTheCounterAroundJumpsOfSixty) {
  const std::vector<std::vector<int>> cases = {
      {0, -31, 60},         // zero band before a jump of 60
      {0, -1, -1, 60, 30},  // two zero bands, the first takes its own
      {60, -31, 0},         // downward
      {5, -6, 40},          // a smaller jump: zero bands code 0
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Channel ch;
    ch.set(c);
    std::vector<std::uint8_t> buf(1536, 0);
    bitbuf_t bb;
    bitbuf_init(buf.data(), &bb, 1536, 0);
    codec_test::log_lines().clear();
    const std::int32_t n = aacenc_write_channel_stream(0, &ch.coded, ch.offsets.data(), &ch.tns, &bb);
    EXPECT_TRUE(codec_test::log_lines().empty()) << c.size();
    EXPECT_EQ(8 + 11 + ch.bits + 3, n) << c.size();
  }
}

TEST(AacCoreBitstream, SilentPairFrameIsTheBareChannelPair) {
  aacenc_element_list_t list{};
  ASSERT_EQ(0, aacenc_element_list_init(&list, 3, 0));
  Channel ch[2];
  aacenc_coded_channel_t coded[2] = {ch[0].coded, ch[1].coded};
  for (auto& c : coded) c.section.max_sfb_per_group = 0;
  aacenc_psy_channel_result_t psy[2]{};
  aacenc_psy_element_result_t el[1]{};
  el[0].common_window = 1;
  aacenc_element_bits_t bits[1] = {{43, 0, 0, 2, 0}};
  aacenc_rate_ctrl_t qc{};
  qc.frame.static_header_bits = 3;
  qc.adif_written = 1;
  aacenc_crc_region_t regions[kAacencCrcRegions];
  aacenc_crc_regions_reset(regions);
  const aacenc_frame_write_t f{&list, coded, bits, psy, el, &qc, nullptr, regions, nullptr, nullptr};
  std::vector<std::uint8_t> buf(64, 0);
  bitbuf_t bb;
  bitbuf_init(buf.data(), &bb, 64, 0);
  std::int32_t header = -1, elements = -1;
  EXPECT_EQ(0, aacenc_write_frame(&bb, f, &header, &elements));
  EXPECT_EQ(0, header);
  const auto want = aactest::silent_block_bits(2);
  ASSERT_EQ(static_cast<std::int32_t>(want.size()), bb.bit_count);
  EXPECT_EQ(want, bits_of(buf, bb.bit_count));
  // Totals that disagree with what was written are reported.
  bits[0].static_bits = 51;
  bitbuf_init(buf.data(), &bb, 64, 0);
  EXPECT_EQ(-1, aacenc_write_frame(&bb, f, &header, &elements));
  // An LFE has no writer.
  bits[0].static_bits = 43;
  list.element[0].type = AACENC_ID_LFE;
  bitbuf_init(buf.data(), &bb, 64, 0);
  EXPECT_EQ(1, aacenc_write_frame(&bb, f, &header, &elements));
}

}  // namespace

namespace {

// The writer's complaints reach the system log, texts as given.
TEST(AacCoreBitstream, WriterMessagesGoToTheSystemLog) {
  Channel ch;
  ch.set({0, 61});  // a step the scalefactor code cannot carry
  std::vector<std::uint8_t> buf(1536, 0);
  bitbuf_t bb;
  bitbuf_init(buf.data(), &bb, 1536, 0);
  codec_test::log_lines().clear();
  testing::internal::CaptureStderr();
  aacenc_write_channel_stream(0, &ch.coded, ch.offsets.data(), &ch.tns, &bb);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  // The refused step skips the rest, so the scalefactor count is off too.
  const std::vector<std::string> expected = {"\nLAV for scf violated\n", "ERROR writing scalefacData\n"};
  EXPECT_EQ(expected, codec_test::log_lines());
}

}  // namespace
