// Fade steps from fade times and capture levels from channel energies.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/fade.h"

namespace {

TEST(FadeStep, FromTheFadeTimeAtEachRange) {
  struct Case {
    UH v, target;
    UB group, row, ratio;
    UH want;
  };
  const Case cases[] = {
      {500, 32767, 0, 2, 1, 1459},    // 48 kHz AAC, fine range
      {1000, 32767, 0, 2, 1, 715},
      {2000, 32767, 0, 2, 1, 364},    // coarse range
      {0x1000, 32767, 0, 2, 1, 168},  // beyond: frame time x 8
      {1000, 512, 0, 2, 1, 65507},    // small target: the 16-bit word wraps
      {0, 32767, 0, 2, 1, 0x7fff},    // at once
      {0xffff, 32767, 0, 2, 1, 0x7fff},
      {127, 32767, 0, 2, 1, 0x7fff},  // coarse part 1
      {128, 32767, 0, 2, 1, static_cast<UH>(((64 * 32767 * 21) >> 13) - 0)},
      {0x3ff, 32767, 0, 2, 1, static_cast<UH>(((9 * 32767 * 21) >> 13) - 63)},
      {0x400, 32767, 0, 2, 1, static_cast<UH>(((32 * 32767 * 21) >> 15) - 0)},  // coarse part 4
      {0xfff, 32767, 0, 2, 1, static_cast<UH>(((9 * 32767 * 21) >> 15) - 15)},
      {0x1000, 32767, 2, 6, 2, 63 * 2 * 8},  // 32 kHz, last codec row with data, ratio 2
      {0x1000, 32767, 1, 7, 1, 5 * 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(audio_fade_step(c.v, c.target, c.group, c.row, c.ratio), c.want)
        << "v " << c.v << " target " << c.target << " group " << int(c.group) << " row " << int(c.row);
}

TEST(FadeStep, FrameTimesOutsideTheTableAreZero) {
  EXPECT_EQ(audio_frame_ms(0, 0), 21);
  EXPECT_EQ(audio_frame_ms(2, 7), 7);
  EXPECT_EQ(audio_frame_ms(3, 0), 0);
  EXPECT_EQ(audio_frame_ms(0, 8), 0);
  EXPECT_EQ(audio_fade_step(0x1000, 32767, 3, 2, 1), 0);
}

TEST(CaptureLevel, TableIsOneDecibelAStep) {
  for (int k = 0; k < 60; ++k)
    EXPECT_EQ(audio_level_table[k], static_cast<UW>(std::llround(2147483647.0 * std::pow(10.0, -k / 10.0)))) << k;
  EXPECT_EQ(audio_level_table[1], 0x65ac8c2eu);
  EXPECT_EQ(audio_level_table[10], 0x0ccccccdu);
  EXPECT_EQ(audio_level_table[59], 0x00000a90u);
}

TEST(CaptureLevel, IndexOfEachEntryAndTheEdges) {
  for (int k = 0; k < 60; ++k) EXPECT_EQ(audio_level_index(audio_level_table[k]), k) << "entry " << k;
  struct Case {
    UW energy;
    int want;
  };
  const Case cases[] = {
      {0xffffffffu, 0},  // above full scale
      {0x80000000u, 0},
      {0, 59},           // below the last entry
      {1, 59},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_level_index(c.energy), c.want) << std::hex << c.energy;
  // Between two entries the index is one of its neighbours.
  for (int k = 0; k + 1 < 60; ++k) {
    int i = audio_level_index(audio_level_table[k] - 1);
    EXPECT_TRUE(i == k || i == k + 1) << "below entry " << k << ": " << i;
  }
}

}  // namespace
