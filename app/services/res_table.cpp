#include "app/res_table.h"

#include <array>

namespace {
constexpr std::array<std::array<UB, 28>, 2> kFrameCode{{
    {12, 0, 2, 1, 3, 5, 4, 9, 10, 11, 12, 25, 14, 15, 17, 23, 0, 1, 3, 4, 9, 11, 13, 25, 52, 53, 54, 55},
    {38, 26, 28, 27, 29, 31, 30, 35, 36, 37, 38, 51, 40, 41, 43, 49, 26, 27, 29, 30, 35, 37, 39, 51, 52, 53, 54, 55},
}};
}  // namespace

INT app_res_frame_code(UW video_system, UW mres) {
  if (video_system >= kFrameCode.size() || mres >= kFrameCode[0].size()) return -1;
  return kFrameCode[video_system][mres];
}
