// Time-stamp, frame and table conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw_fixture.h"
#include "test_support/card_image.h"
#include "test_support/tool_cache.h"

namespace {

// Checks the conversions of stamps, frame counts, clocks and sizes against values worked out by
// hand, and the AAC configuration against files made by ffmpeg. Many cases run twice, directly and
// through mw_format_cmd, where the arguments travel behind one pointer as a request structure or
// an array of words. The movie record is both input and state: the time-stamp checks build on the
// reference left by the calls before them, so their order matters.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

class FmtConv : public mwtest::MwTest {};

TEST_F(FmtConv, DescriptorStreams) {
  struct Case {
    std::uint32_t word0, type;
    int stream;
  };
  // Types 5 and 6 give stream 2 even when word0 is all ones. For the other types all ones gives 0,
  // while 0x7fffffff gives 1 although its top bit is clear.
  const Case cases[] = {{0xffffffffu, 6, 2}, {5, 5, 2},           {0xffffffffu, 1, 0}, {0x80000000u, 3, 1},
                        {0x7fffffffu, 1, 1}, {0xfffffffeu, 4, 1}, {12, 3, 0}};
  for (const Case& c : cases) {
    // The last word holds the size, here 100, above bit 8 and the type in the low byte.
    bits_info_t d{c.word0, 0, 0, 100u << 8 | c.type};
    EXPECT_EQ(fmt_get_desc_stream(&d), c.stream) << c.word0 << " " << c.type;
    EXPECT_EQ(mw_format_cmd(MW_FMT_GET_DESC_STREAM, 0, w(&d)), c.stream);
  }
}

TEST_F(FmtConv, FramesToTicks) {
  fmt_movie_t m{};
  m.sample_rate = 48000;
  struct Case {
    std::uint32_t fmt;
    std::int64_t ticks;
  };
  // At 48000 Hz one sample lasts 90000 / 48000 = 1.875 ticks, so 1920 ticks are 1024 samples and
  // 2880 are 1536.
  for (const Case& c : {Case{0xff, 1920}, Case{0x2000, 2880}, Case{1, 450}, Case{0x11, 3826}, Case{0x55, 1920}}) {
    m.audio_fmt = c.fmt;
    EXPECT_EQ(fmt_audio_frames_to_pts(&m, 1), c.ticks) << c.fmt;
  }
  // Past 2^31 ticks the product still holds (about 6.2 hours of AAC).
  m.audio_fmt = 0xff;
  // The product is 2304000000, more than a signed 32-bit integer holds, so the calculation has to
  // be done in 64 bits.
  EXPECT_EQ(fmt_audio_frames_to_pts(&m, 1200000), std::int64_t{1200000} * 1920);
  fmt_aframes_req_t ar{&m, 3, 0};
  EXPECT_EQ(mw_format_cmd(MW_FMT_AUDIO_FRAMES_TO_PTS, 0, w(&ar)), 0);
  EXPECT_EQ(ar.result, 5760);
  m.rate = 30000;
  m.scale = 1001;
  // The frame number counts from 0 and the result covers that frame too: number 0 gives one frame
  // of 90000 * 1001 / 30000 = 3003 ticks, number 9 gives ten.
  EXPECT_EQ(fmt_video_frames_to_pts(&m, 0), 3003u);
  EXPECT_EQ(fmt_video_frames_to_pts(&m, 9), 30030u);
  fmt_vframes_req_t vr{&m, 0, 0};
  EXPECT_EQ(mw_format_cmd(MW_FMT_VIDEO_FRAMES_TO_PTS, 0, w(&vr)), 0);
  EXPECT_EQ(vr.result, 3003u);
  EXPECT_EQ(mw_format_cmd(MW_FMT_FRAME_TICKS, 0, w(&m)), 3003);
  m.rate = 180000;
  m.scale = 3003;
  // 90000 * 3003 / 180000 is 1501.5, and the half tick is cut off.
  EXPECT_EQ(fmt_frame_ticks(&m), 1501u);
}

TEST_F(FmtConv, AudioClockSpanAndSizeChoice) {
  // The clock runs at 256 times the sample rate: 48000 * 256 = 12288000 counts are one second, or
  // 90000 ticks.
  EXPECT_EQ(fmt_audio_clock_to_pts(1, 0, 12288000, 48000), 90000u);
  EXPECT_EQ(fmt_audio_clock_to_pts(1, 100, 100 + 11289600 / 2, 44100), 45000u);
  EXPECT_TRUE(fake::logged("REC_CALC: 1 100 5644900 44100"));
  const std::uint32_t v[4] = {0, 1000, 1000 + 12288, 48000};
  EXPECT_EQ(mw_format_cmd(MW_FMT_AUDIO_CLOCK_TO_PTS, 0, w(v)), 90);
  struct Case {
    std::uint32_t a, b, c, d, r;
  };
  // The first three results are a * d / 1024: 1, 4 and 6. With d at 2048 that no longer holds: the
  // fourth case would give 4, but 20 is expected.
  const Case cases[] = {{4, 10, 8, 256, 1},     {4, 10, 8, 1024, 4},  {6, 10, 8, 1024, 6},
                        {2, 20, 8, 2048, 20},   {2, 10, 16, 2048, 16}, {2, 10, 4, 2048, 12}};
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_calc_size(c.a, c.b, c.c, c.d), c.r) << c.a << " " << c.d;
    const std::uint32_t q[4] = {c.a, c.b, c.c, c.d};
    EXPECT_EQ(mw_format_cmd(MW_FMT_CALC_SIZE, 0, w(q)), static_cast<int>(c.r));
  }
}

TEST_F(FmtConv, CrcAndAacTables) {
  EXPECT_EQ(fmt_crc32_mpeg2("123456789", 9), 0x0376e6e7u);
  // With nothing to read, or a negative length, the start value comes back unchanged.
  EXPECT_EQ(fmt_crc32_mpeg2("", 0), 0xffffffffu);
  EXPECT_EQ(fmt_crc32_mpeg2("x", -1), 0xffffffffu);
  // Object type 2 in the top five bits gives 0x1000, rate index 4 shifted by 7 gives 0x200, and
  // two channels shifted by 3 give 0x10.
  EXPECT_EQ(aac_audio_config(44100, 2), 0x1210u);
  EXPECT_EQ(aac_audio_config(96000, 2), 0x1000u | 0xffu << 7 | 2u << 3);
  // The second and third bytes of an ADTS header. The rate index sits at bits 2 to 5: 4 for 44100
  // gives 0x50, 3 for 48000 gives 0x4c.
  EXPECT_EQ(aac_adts_bytes(44100), 0xf950u);
  EXPECT_EQ(aac_adts_bytes(48000), 0xf94cu);
}

// The AudioSpecificConfig ffmpeg writes into an m4a at that rate (the m4a
// made once per build tree).
std::uint16_t ffmpeg_asc(std::uint32_t rate) {
  std::string err;
  const std::string dir = tsup::cached_commands(
      "asc_" + std::to_string(rate),
      {"ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
       ":duration=0.2 -ac 2 -c:a aac asc.m4a"},
      {"ffmpeg"}, "", &err);
  // An ASSERT would not compile here, because it returns without a value and this function has a
  // result.
  EXPECT_NE(dir, "") << err;
  auto b = tsup::read_file(dir + "/asc.m4a");
  for (std::size_t i = 0; i + 4 < b.size(); ++i) {
    if (b[i] != 'e' || b[i + 1] != 's' || b[i + 2] != 'd' || b[i + 3] != 's') continue;
    // Descriptor tag 5 (decoder specific info), its length in 1-4 bytes.
    for (std::size_t j = i + 4; j + 6 < b.size() && j < i + 64; ++j) {
      if (b[j] != 5) continue;
      // Length bytes with the top bit set are followed by another one. For 80 80 80 02, k stops at
      // the 02, and the two configuration bytes come right after it, high byte first.
      std::size_t k = j + 1;
      while (b[k] & 0x80) ++k;
      return static_cast<std::uint16_t>(b[k + 1] << 8 | b[k + 2]);
    }
  }
  return 0;
}

TEST_F(FmtConv, AacConfigMatchesFfmpegAtEveryRate) {
  tsup::require_tool("ffmpeg");
  for (std::uint32_t rate : {48000u, 44100u, 32000u, 24000u, 22050u, 16000u, 12000u, 11025u, 8000u})
    EXPECT_EQ(aac_audio_config(rate, 2), ffmpeg_asc(rate)) << rate;
}

TEST_F(FmtConv, GopLevels) {
  fmt_movie_t m{};
  struct Case {
    std::uint16_t M, hier;
    std::vector<int> entries;  // 0 to M
  };
  // Positions are taken modulo M, so entry M equals entry 0; entry 1 is the level 0 frame.
  const Case cases[] = {
      {3, 0, {1, 0, 1, 1}},
      {4, 1 << 5, {2, 0, 1, 2, 2}},
      {8, 2 << 5, {3, 0, 1, 2, 3, 3, 2, 3, 3}},
      {2, 1 << 5, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    m.M = c.M;
    m.gop_hier = c.hier;
    m.first_gop_short = 1;
    EXPECT_EQ(fmt_gop_level(&m, 0), c.entries[0]) << c.M;
    for (int n = 1; n <= c.M; ++n) EXPECT_EQ(fmt_gop_level(&m, n), c.entries[n]) << c.M << " " << n;
  }
  // Without a short first GOP the positions move on by one.
  m.M = 3;
  m.gop_hier = 0;
  m.first_gop_short = 0;
  // The result is dropped; as in the loop above, frame 0 is asked for first after M and gop_hier
  // change.
  fmt_gop_level(&m, 0);
  EXPECT_EQ(fmt_gop_level(&m, 3), 0);  // (3 + 1) mod 3 = 1
  // (2 + 1) mod 3 = 0, which is entry 0 of the M = 3 row.
  EXPECT_EQ(fmt_gop_level(&m, 2), 1);
}

TEST_F(FmtConv, TimeStampsExtendAcrossThe30BitWrap) {
  fmt_movie_t m{};
  m.M = 3;
  m.speed = 1.0;
  m.vdelta = 3003;
  m.ref_step = 3003;
  m.split_no = 1;
  m.first_gop_short = 1;
  // Lies just below 0x40000000, where a 30-bit stamp wraps.
  m.vpts_ref = 0x3fff0000;
  m.first_pts = 0x3fff0000;
  EXPECT_EQ(fmt_mux_calc_pts(&m, 0x3fff0000), 0);
  EXPECT_EQ(m.vpts_ref, 0x3fff0000);
  // The counter wrapped: the stamp is below the reference's 30 bits.
  EXPECT_EQ(fmt_mux_calc_pts(&m, 0x100), 0x40000000 + 0x100 - 0x3fff0000);
  EXPECT_EQ(m.last_vpts, 0x40000100u);
  m.mux_frames = 3;
  fmt_mux_calc_pts(&m, 0x200);
  EXPECT_EQ(m.vpts_ref, 0x40000200);  // moved on at a multiple of M
  // 4 is no multiple of M, so the reference stays at 0x40000200 and still supplies the upper bits
  // for 0x300.
  m.mux_frames = 4;
  EXPECT_EQ(fmt_mux_calc_pts(&m, 0x300), 0x40000300 - 0x3fff0000);
  // Field coding halves, a time factor scales and rounds.
  m.field_pts = 1;
  EXPECT_EQ(fmt_mux_calc_pts(&m, 0x300), (0x40000300 - 0x3fff0000) / 2);
  m.field_pts = 0;
  m.speed = 0.75;
  // The reference has to come down along with the first stamp; left above 0x40000000, it would
  // extend 1003 to a value far from 1000.
  m.vpts_ref = m.first_pts = 1000;
  EXPECT_EQ(fmt_mux_calc_pts(&m, 1003), 2);   // 2.25
  EXPECT_EQ(fmt_mux_calc_pts(&m, 1001), 1);   // 0.75 rounds up
  m.first_pts = 1002;
  // The difference of -1 scales to -0.75 and is rounded by its magnitude, away from zero.
  EXPECT_EQ(fmt_mux_calc_pts(&m, 1001), -1);  // the sign is kept
  m.first_pts = 1000;
  m.speed = 0.5;
  EXPECT_EQ(fmt_mux_calc_pts(&m, 1005), 2);   // a fraction of exactly 0.5 rounds down
}

TEST_F(FmtConv, CountersResetAtOpenAndTheSpaceEstimate) {
  fmt_movie_t m{};
  // Bit 31 is set on purpose: the reset has to clear it and keep the 0x400 below.
  m.limit = 0x80000400u;
  m.vcfno = m.acfno = m.ano = m.vno = m.mux_frames = 9;
  m.vdts_off = 5;
  m.apts_start = 6;
  m.split_no = 2;
  m.vcodec = 1;
  m.misc[0].frames = 3;
  fmt_mux_reset_counters(&m);
  EXPECT_EQ(m.limit, 0x400u);
  EXPECT_EQ(m.vcfno + m.acfno + m.ano + m.vno + m.mux_frames, 0u);
  EXPECT_EQ(m.vdts_off, 5);  // kept by a later file of a split recording
  EXPECT_EQ(m.adts, MAX_TIMESTAMP);  // no audio
  EXPECT_EQ(m.vdts, 0u);
  EXPECT_EQ(m.misc[0].frames, 0u);
  // For the first file of a recording the two audio and video offsets are cleared as well.
  m.split_no = 1;
  fmt_mux_reset_counters(&m);
  EXPECT_EQ(m.vdts_off, 0);
  EXPECT_EQ(m.apts_start, 0u);
  fmt_space_req_t r{8192 * 1000, 1001, 30000, 1, {}, 48000, 0, 1000000};
  EXPECT_EQ(fmt_iso_estimate_moov_size(&r), 5000u);
  // Adds the index in 512-byte units: 675000 + 423000 + 14336 = 1112336 bytes make 2172, for a
  // total of 7172.
  r.with_index = 1;
  // n = 1000 + 125 = 1125 s, fps 30: 20 * 1125 * 30 + 1125 * 47 * 8 + 0x3800 bytes.
  EXPECT_EQ(fmt_iso_estimate_moov_size(&r), 5000u + (20u * 1125 * 30 + 1125u * 47 * 8 + 0x3800) / 512);
}

}  // namespace
