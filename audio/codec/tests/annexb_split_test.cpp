// Annex B streams cut into NAL units and access units: start codes of three
// and four bytes, zero bytes before a start code, empty units, and the
// units after the last slice.
#include <gtest/gtest.h>

#include <vector>

#include "annexb_split.h"

namespace {

using annexb::Bytes;

TEST(AnnexBSplit, UnitsLeaveOutStartCodesTheirLeadingZerosAndEmptyUnits) {
  const Bytes stream = {0, 0, 0, 1, 0x67, 0x42, 0x00,     // SPS ending in a zero: 0x00 goes with the next start code
                        0, 0, 1, 0x68, 0xCE,              // three-byte start code
                        0, 0, 1,                          // an empty unit
                        0, 0, 0, 0, 1, 0x65, 0x88, 0x80,  // zeros before a four-byte start code
                        0, 0, 1, 0x41, 0x9A, 0x00, 0x00};  // trailing zeros at the stream's end
  const std::vector<Bytes> want = {{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88, 0x80}, {0x41, 0x9A}};
  EXPECT_EQ(annexb::units(stream), want);
  EXPECT_TRUE(annexb::units({}).empty());
  EXPECT_TRUE(annexb::units({0x67, 0x42, 0, 0}).empty()) << "bytes before the first start code are no unit";
  EXPECT_EQ(annexb::units({0, 0, 1, 0x09}), std::vector<Bytes>{{0x09}}) << "a unit at the stream's last byte";
}

TEST(AnnexBSplit, AccessUnitsEndAtEachSliceAndDropWhatFollowsTheLast) {
  const Bytes stream = {0, 0, 1, 0x67, 0x42,  // SPS
                        0, 0, 1, 0x68, 0xCE,  // PPS
                        0, 0, 1, 0x65, 0x88,  // IDR slice
                        0, 0, 1, 0x06, 0x05,  // SEI
                        0, 0, 1, 0x41, 0x9A,  // non-IDR slice
                        0, 0, 1, 0x0A};       // end of sequence: after the last slice
  const std::vector<Bytes> want = {
      {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
      {0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x41, 0x9A},
  };
  EXPECT_EQ(annexb::access_units(stream), want);
  EXPECT_TRUE(annexb::access_units({0, 0, 1, 0x67, 0x42}).empty()) << "no slice, no access unit";
}

}  // namespace
