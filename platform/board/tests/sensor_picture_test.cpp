// The sensor's own test picture: diagonal stripes of luma 16-235 that step
// one level a column and two a row and move four a frame, at any width
// (odd, narrower than one period, several periods) and frame number.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/sensor.h"

namespace {

TEST(SensorPicture, StripesStepPerColumnRowAndFrameBelowTheBarCode) {
  struct Case {
    int w, h;
    std::uint32_t frame;
  };
  for (const Case c : {Case{1920, 1080, 0}, Case{1280, 720, 54}, Case{333, 247, 0xfffffu}, Case{40, 30, 7},
                       Case{7, 5, 219}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " frame " << c.frame);
    std::vector<std::uint8_t> y(static_cast<std::size_t>(c.w * c.h)), u(y.size() / 4 + 1), v(u.size());
    board::sensor_picture(c.frame, c.w, c.h, y.data(), u.data(), v.data());
    // Below the bar code and the digits (rows from 4 * (w / 32) on).
    const int below = 4 * (c.w / 32);
    int wrong = 0;
    for (int r = below; r < c.h; ++r)
      for (int col = 0; col < c.w; ++col) {
        const unsigned want = 16 + (2u * static_cast<unsigned>(r) + 4u * c.frame + static_cast<unsigned>(col)) % 220u;
        if (y[static_cast<std::size_t>(r * c.w + col)] != want && ++wrong < 5)
          ADD_FAILURE() << "row " << r << " column " << col << ": " << int{y[static_cast<std::size_t>(r * c.w + col)]}
                        << ", not " << want;
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
