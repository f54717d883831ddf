// Rate-control calibration against a single-precision reference written in
// python3, over every calibration row, rates from tiny to past the 32-bit
// range of the answer, and requests that no row fits.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "mw/recorder.h"
#include "rec_fixture.h"

namespace {

// Checks two recorder calculations without starting the recorder core. The calibration test
// crosses each row with each rate, sends the same requests as text to the reference and as structs
// to rec_calc_vbr_calibration, and compares the answers by index, so both lists must keep one
// order. The real-time test calls the rate setter directly and reads the factors that the fake
// collected.
struct Req {
  unsigned w, h, code, m, n, idr;
};
// Each row's key (width, height, code, M, N, IDR interval), then misses.
const Req kRows[] = {
    {1280, 720, 3, 3, 15, 4},   {848, 480, 3, 3, 15, 4},   {1920, 1088, 1, 1, 8, 4}, {1920, 1088, 1, 1, 4, 4},
    {1440, 1088, 1, 3, 15, 4},  {1280, 720, 1, 3, 15, 4},  {848, 480, 1, 3, 15, 4},  {640, 480, 1, 3, 15, 4},
    {320, 240, 1, 1, 8, 4},     {320, 240, 1, 3, 15, 4},   {320, 240, 120, 7, 49, 4}, {720, 480, 3, 3, 15, 4},
    {720, 480, 0, 3, 15, 4},    {720, 576, 25, 3, 15, 4},  {1280, 720, 50, 3, 15, 4}, {848, 480, 50, 3, 15, 4},
    {1920, 1088, 25, 1, 8, 4},  {1920, 1088, 25, 1, 4, 4}, {1440, 1088, 25, 3, 15, 4}, {1280, 720, 25, 3, 15, 4},
    {848, 480, 25, 3, 15, 4},   {640, 480, 25, 3, 15, 4},  {320, 240, 25, 1, 8, 4},  {320, 240, 25, 3, 15, 4},
    // no row fits
    {1280, 720, 3, 3, 15, 5},   {1281, 720, 3, 3, 15, 4},  {640, 480, 2, 3, 15, 4},  {1920, 1080, 1, 1, 8, 4},
    {320, 240, 1, 3, 14, 4},
};
const unsigned kRates[] = {1, 1000, 100000, 3000000, 6000000, 12000000, 0x7fffffffu, 0xffffffffu};

TEST(RecCalib, MatchesTheSinglePrecisionReference) {
  fake::reset();
  std::ostringstream in;
  std::vector<rec_vbr_request_t> reqs;
  // Rates vary fastest, so a flat index splits back into row and rate: with 8 rates, index 17 is
  // row 2 (17 / 8) and rate 1000 (17 % 8 = 1).
  for (const Req& r : kRows)
    for (unsigned rate : kRates) {
      rec_vbr_request_t q{};
      q.width = static_cast<std::uint16_t>(r.w);
      q.height = static_cast<std::uint16_t>(r.h);
      q.frate = static_cast<std::uint16_t>(r.code);
      q.bitrate = rate;
      q.gop_m = static_cast<std::uint8_t>(r.m);
      q.gop_n = static_cast<std::uint8_t>(r.n);
      q.idr_interval = static_cast<std::uint8_t>(r.idr);
      reqs.push_back(q);
      in << r.w << ' ' << r.h << ' ' << r.code << ' ' << rate << ' ' << r.m << ' ' << r.n << ' ' << r.idr << '\n';
    }
  const std::vector<std::string> want = rectest::vbr_reference(in.str());
  // Fatal on mismatch, because the loop below indexes want by request number and a short reply
  // would be read past its end.
  ASSERT_EQ(want.size(), reqs.size());
  int misses = 0, clamped = 0;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    // A marker value makes any write on a miss visible.
    std::uint32_t out = 0x5a5a5a5au;
    int r = rec_calc_vbr_calibration(&reqs[i], &out);
    if (want[i] == "miss") {
      ++misses;
      EXPECT_EQ(r, -1) << i;
      EXPECT_EQ(out, 0x5a5a5a5au) << i;  // the caller's word is left alone
    } else {
      EXPECT_EQ(r, 0) << i;
      EXPECT_EQ(std::to_string(out), want[i]) << "row " << i / std::size(kRates) << " rate " << reqs[i].bitrate;
      // Counts answers saturated at the 32-bit maximum; the check after the loop keeps the rate
      // list from losing that case.
      clamped += out == 0xffffffffu;
    }
  }
  // The table covers both sides: answers that fit and answers past 2^32.
  EXPECT_EQ(misses, 5 * static_cast<int>(std::size(kRates)));
  EXPECT_GT(clamped, 0);
  // Comes from the first row without a fit, which differs from the first table row only in its IDR
  // interval, 5 instead of 4.
  EXPECT_TRUE(fake::logged("!!!@@@rec_calc_vbr_calibration: Cannot find fitting data; width: 1280, height: 720, "
                           "frate: 0x3, GOP(M,N,Idr_interval) 3 15 5"));
}

// The second argument is the encoding state: 0 refuses the call and passes no factor on.
TEST(RecCalib, RealTimeBitRateOnlyWhileEncoding) {
  fake::reset();
  EXPECT_EQ(rec_set_video_brate_realtime(12000000, 0), -1);
  EXPECT_TRUE(fake::logged("rec_set_video_brate_realtime: VIDEO is not encoding!"));
  EXPECT_TRUE(fake::s().bitrate_factors.empty());
  rec_set_video_brate_realtime(12000000, 1);
  rec_set_video_brate_realtime(0xffffffffu, 1);
  // The factor is rate * 256 / 1000, so 12000000 gives 3072000. The largest rate needs a 64-bit
  // product: in 32 bits it would wrap before the division, while the quotient, 1099511627, still
  // fits an int.
  EXPECT_EQ(fake::s().bitrate_factors, (std::vector<int>{3072000, static_cast<int>(0xffffffffull * 256 / 1000)}));
}

}  // namespace
