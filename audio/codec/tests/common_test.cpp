/*
 * Checks the version record byte by byte, the fixed-point helpers at their saturation and rounding
 * limits, and the path from codec_log to the list that printk fills. The tests share only that
 * list, which outlives each of them, so a test that counts lines has to empty it first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/codec.h"
#include "codec_log_util.h"

namespace {

TEST(CodecVersion, FillsBothStringsWithoutTerminatorAndRepeatsTheSame) {
  codec_version_t v{};
  const std::string path = std::string(CODEC_REPOSITORY_ROOT) + "AAC_ENC/ARM_9";
  // Four characters in an eight-byte field leave four zeros. The path must also be followed by a
  // zero, since it is read back as a C string below.
  codec_version_set(&v, "1392", path.c_str());
  const codec_version_t first = v;
  EXPECT_EQ(0, std::memcmp(v.revision, "1392\0\0\0\0", 8));
  EXPECT_EQ(path, std::string(v.repository_path));
  for (std::size_t i = path.size(); i < sizeof v.repository_path; ++i) ASSERT_EQ(0, v.repository_path[i]) << i;
  EXPECT_NE(std::string::npos, path.find("/svn/audio/trunk/AAC_ENC/ARM_9"));
  codec_version_set(&v, "1392", path.c_str());
  EXPECT_EQ(0, std::memcmp(&first, &v, sizeof v));
}

TEST(CodecVersion, EightCharacterRevisionFillsTheFieldAndStopsThere) {
  struct {
    codec_version_t v;
    char guard[4];
  } r{};
  // The ninth character must be dropped: the field is full at eight and has no terminator, so
  // compare it by length, not as a string. The guard sits behind the whole record.
  codec_version_set(&r.v, "123456789", "p");
  EXPECT_EQ(0, std::memcmp(r.v.revision, "12345678", 8));
  EXPECT_EQ('p', r.v.repository_path[0]);
  EXPECT_EQ(0, r.guard[0]);
}

// The operation has already run when its row is built, so the label alone identifies a failing
// case.
struct FxCase {
  const char* what;
  std::int32_t got;
  std::int32_t want;
};

TEST(CodecFixedPoint, OperationsAtTheirEdges) {
  using namespace codec;
  // Shifts round towards minus infinity, so 1 * -1 gives -1, not 0. In Q31, min * min would be
  // 2^31, one above kMax32, hence the saturation. norm32 counts the left shifts that keep the
  // value in range: -2^29 takes two to reach -2^31, while -2^29-1 takes one.
  const FxCase cases[] = {
      {"add_sat max+1", add_sat(kMax32, 1), kMax32},
      {"add_sat min-1", add_sat(kMin32, -1), kMin32},
      {"add_sat plain", add_sat(5, -7), -2},
      {"double_sat 2^30", double_sat(0x40000000), kMax32},
      {"double_sat -2^30", double_sat(-0x40000000), kMin32},
      {"double_sat 2^30-1", double_sat(0x3FFFFFFF), 0x7FFFFFFE},
      {"mul_hi max*max", mul_hi(kMax32, kMax32), 0x3FFFFFFF},
      {"mul_hi min*min", mul_hi(kMin32, kMin32), 0x40000000},
      {"mul_hi -1*1", mul_hi(-1, 1), -1},
      {"mul_q31 min*min saturates", mul_q31(kMin32, kMin32), kMax32},
      {"mul_q31 half*half", mul_q31(0x40000000, 0x40000000), 0x20000000},
      {"mul_32x16 min*min", mul_32x16(kMin32, INT16_MIN), 0x40000000},
      {"mul_32x16 1*-1 rounds down", mul_32x16(1, -1), -1},
      {"norm32 0", norm32(0), 31},
      {"norm32 -1", norm32(-1), 31},
      {"norm32 1", norm32(1), 30},
      {"norm32 max", norm32(kMax32), 0},
      {"norm32 min", norm32(kMin32), 0},
      {"norm32 2^29", norm32(1 << 29), 1},
      {"norm32 -2^29-1", norm32(-(1 << 29) - 1), 1},
      {"norm32 -2^29", norm32(-(1 << 29)), 2},
      {"gain 0x4000 halves", gain_q15(1000, 0x4000), 500},
      {"gain max on min", gain_q15(INT16_MIN, 0x7FFF), -32767},
      {"mix saturates high", mix_q15(32767, 0x7FFF, 32767, 0x7FFF), 32767},
      {"mix saturates low", mix_q15(-32768, 0x7FFF, -32768, 0x7FFF), -32768},
      {"mix halves", mix_q15(1000, 0x4000, 3000, 0x4000), 2000},
      {"clamp high", clamp16(40000), 32767},
      {"clamp low", clamp16(-40000), -32768},
      {"pair left", pair_left(pair_make(-2, 7)), -2},
      {"pair right", pair_right(pair_make(-2, 7)), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

TEST(CodecLog, LinesReachTheSystemLog) {
  codec_test::log_lines().clear();
  codec_log("value %d", 42);
  ASSERT_EQ(1u, codec_test::log_lines().size());
  EXPECT_EQ("value 42", codec_test::log_lines()[0]);
}

}  // namespace
