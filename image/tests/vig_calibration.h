// A vignette calibration for the tests: three levels over a 1920 x 1088
// capture at (0, 0), full 31 x 18 points, half 16 x 10, quarter 9 x 6;
// channel k of level l holds cal_value(l, k, r, c) at row r, column c.
// Only the first `levels` are held.
#pragma once

#include <array>
#include <vector>

#include "image/img_vignette.h"

inline UB cal_value(int l, int k, int r, int c) { return static_cast<UB>(100 * l + 20 * k + 3 * r + c); }

struct Calibration {
  std::array<std::array<std::vector<UB>, 4>, 3> t;
  explicit Calibration(int levels) {
    const UB w[3] = {31, 16, 9}, h[3] = {18, 10, 6};
    img_vig_reset();
    img_vig_cal_t& cal = img_vig_cal();
    cal.enable = 1;
    cal.levels = static_cast<UB>(levels);
    for (int l = 0; l < 3; ++l) {
      cal.width[l] = w[l];
      cal.height[l] = h[l];
      for (int k = 0; k < 4; ++k) {
        auto& v = t[static_cast<std::size_t>(l)][static_cast<std::size_t>(k)];
        v.resize(static_cast<std::size_t>(w[l]) * h[l]);
        for (int r = 0; r < h[l]; ++r)
          for (int c = 0; c < w[l]; ++c) v[static_cast<std::size_t>(r * w[l] + c)] = cal_value(l, k, r, c);
        cal.table[l][k] = l < levels ? v.data() : nullptr;
      }
    }
  }
};
