#include "app/res_table.h"

#include <array>

namespace {
constexpr std::array<std::array<UB, 28>, 2> kFrameCode{{
    {12, 0, 2, 1, 3, 5, 4, 9, 10, 11, 12, 25, 14, 15, 17, 23, 0, 1, 3, 4, 9, 11, 13, 25, 52, 53, 54, 55},
    {38, 26, 28, 27, 29, 31, 30, 35, 36, 37, 38, 51, 40, 41, 43, 49, 26, 27, 29, 30, 35, 37, 39, 51, 52, 53, 54, 55},
}};
// Frame-rate code of each resolution record by family (1 = 29.97, 3 = 59.94,
// 0 and 153 interlaced 1080 lines, else whole frames per second).
constexpr std::array<std::array<UB, 28>, 2> kRateCode{{
    {60, 3, 1, 0, 3, 1, 0, 3, 1, 3, 1, 1, 3, 1, 1, 1, 3, 0, 3, 0, 3, 3, 0, 1, 0, 120, 180, 240},
    {50, 50, 25, 153, 50, 25, 153, 50, 25, 50, 25, 25, 50, 25, 25, 25, 50, 153, 50, 153, 50, 50, 153, 25, 0, 120,
     180, 240},
}};
// The sensor read-out each resolution needs, as a rank in the family's list
// of sensor modes: 0 the 1080-line read-out, 2 720 lines full rate, 3 720
// lines half rate, 4 480 lines full rate, 5 480 lines half rate, 6 the small
// pictures. Rank 1 (modes 2 and 7, a 1080-line half-rate read-out) is one
// the OV2710 does not have: its image manager refuses those sources, and its
// 1080-line read-out runs at 30 or 25 frames, so the 30p/25p sizes take
// rank 0 like the 60p/50p and interlaced ones.
constexpr std::array<UB, 28> kSensorRank{5, 0, 0, 0, 0, 0, 0, 2, 3, 4, 5, 6, 4, 5,
                                         5, 6, 0, 0, 0, 0, 2, 4, 4, 6, 6, 6, 6, 6};
}  // namespace

INT app_res_frame_code(UW video_system, UW mres) {
  if (video_system >= kFrameCode.size() || mres >= kFrameCode[0].size()) return -1;
  return kFrameCode[video_system][mres];
}

INT app_res_rate_code(UW video_system, UW mres) {
  if (video_system >= kRateCode.size() || mres >= kRateCode[0].size()) return -1;
  return kRateCode[video_system][mres];
}

INT app_res_sensor_rank(UW mres) { return mres < kSensorRank.size() ? kSensorRank[mres] : -1; }
