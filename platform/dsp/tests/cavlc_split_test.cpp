// The model's CAVLC mode on its own: the units libx264 makes under the
// record's limits split into their headers and one record per macroblock,
// the slice data parsed exactly to its stop bit; what a record cannot carry
// is refused, and nothing half-written comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dspm/cavlc_split.h"
#include "dspm/h264_coder.h"

namespace {

using dspm::AccessUnit;
using dspm::CavlcSplit;
using dspm::H264Coder;
using dspm::PicType;

// 20 pictures of a moving, textured scene at 320x240.
std::vector<AccessUnit> code(int M, bool cavlc) {
  dspm::H264Config c;
  c.width = 320;
  c.height = 240;
  c.M = M;
  c.bitrate = 2000000;
  c.cavlc = cavlc;
  H264Coder x(c);
  EXPECT_TRUE(x.ok());
  std::vector<std::uint8_t> y(320 * 240), u(160 * 120), v(160 * 120);
  std::vector<AccessUnit> out;
  std::uint32_t seed = 1;
  for (int i = 0; i < 20 && x.ok(); ++i) {
    for (int r = 0; r < 240; ++r)
      for (int k = 0; k < 320; ++k) {
        seed = seed * 1103515245u + 12345u;
        const int block = ((k + 3 * i) / 17 + r / 13) % 2 * 90;
        y[static_cast<std::size_t>(r * 320 + k)] = static_cast<std::uint8_t>((k * 3 + r * 2 + i * 5) ^ (seed >> 28) ^ block);
      }
    for (std::size_t k = 0; k < u.size(); ++k) {
      u[k] = static_cast<std::uint8_t>(128 + (k + static_cast<std::size_t>(i)) % 40);
      v[k] = static_cast<std::uint8_t>(100 + (k * 7) % 50);
    }
    x.encode(y.data(), u.data(), v.data(), i, dspm::forced_type(i, M, 15, 1), out);
  }
  x.flush(out);
  return out;
}

TEST(CavlcSplit, EveryUnitSplitsIntoItsHeadersAndOneRecordPerMacroblock) {
  for (int M : {1, 3}) {
    SCOPED_TRACE("M " + std::to_string(M));
    const std::vector<AccessUnit> units = code(M, true);
    ASSERT_EQ(units.size(), 20u);
    CavlcSplit s;
    int b = 0;
    for (const AccessUnit& au : units) {
      std::vector<std::uint8_t> header, records;
      std::string why;
      ASSERT_TRUE(s.split(au.bytes, header, records, &why)) << "picture " << au.index << ": " << why;
      // The headers are the unit's first bytes, ending inside the slice.
      ASSERT_LT(header.size(), au.bytes.size());
      EXPECT_TRUE(std::equal(header.begin(), header.end(), au.bytes.begin()));
      // At least a header word for each of the 300 macroblocks, whole words.
      EXPECT_EQ(records.size() % 4, 0u);
      EXPECT_GE(records.size(), 300u * 4);
      if (au.type == PicType::IDR) {
        EXPECT_NE(records[0] & 0x20, 0) << "an intra record first";
      }
      if (au.type == PicType::B) ++b;
    }
    EXPECT_EQ(b > 0, M == 3);
  }
}

TEST(CavlcSplit, WhatARecordCannotCarryIsRefusedWithNothingOut) {
  // The first unit with its PPS saying CABAC (pic_parameter_set_id 0 and
  // seq_parameter_set_id 0 are a bit each, the flag follows), then a unit
  // cut short.
  const std::vector<AccessUnit> units = code(1, true);
  ASSERT_GE(units.size(), 2u);
  std::vector<std::uint8_t> cabac = units[0].bytes;
  std::size_t pps = 0;
  for (std::size_t i = 0; i + 4 < cabac.size() && pps == 0; ++i)
    if (cabac[i] == 0 && cabac[i + 1] == 0 && cabac[i + 2] == 1 && cabac[i + 3] == 0x68) pps = i + 4;
  ASSERT_NE(pps, 0u);
  ASSERT_EQ(cabac[pps] & 0xe0, 0xc0);
  cabac[pps] |= 0x20;
  CavlcSplit s;
  std::vector<std::uint8_t> header = {1}, records = {1};
  std::string why;
  EXPECT_FALSE(s.split(cabac, header, records, &why));
  EXPECT_EQ(why, "CABAC");
  EXPECT_TRUE(header.empty() && records.empty());

  s.reset();
  ASSERT_TRUE(s.split(units[0].bytes, header, records, &why)) << why;
  std::vector<std::uint8_t> cut(units[1].bytes.begin(), units[1].bytes.end() - 40);
  EXPECT_FALSE(s.split(cut, header, records, &why));
  EXPECT_TRUE(header.empty() && records.empty());
  // A slice before any parameter set (a recording joined late).
  s.reset();
  EXPECT_FALSE(s.split(units[1].bytes, header, records, &why));
  EXPECT_EQ(why, "a slice before its parameter sets");
}

}  // namespace
