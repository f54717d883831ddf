// Loop-recording arithmetic: recordable seconds, how many loop clips fit,
// the suggested loop length and the split cap by the total time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/loop_space.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "svc_fixture.h"

namespace {

using svc::in_firmware;

// At 4 Mbit/s a 1-minute loop clip takes 120 s for two clips and 180 s for
// three: 66,000 K is the first writable space with two, 99,000 K with three.
TEST(LoopSpace, MinOverwriteTimeBySpaceAndNumbering) {
  struct Case {
    UB bitrate;
    UW space, index;
    INT want;
  };
  const std::vector<Case> cases = {
      {4, 65999, 0, 0},      {4, 66000, 0, 1},      {4, 98999, 0, 1},  {4, 99000, 0, 2},
      {4, 99000, 9989, 2},   {4, 65999, 9989, 0},   {4, 0, 9990, 3},   {4, 99000, 9999, 3},
      {0, 0, 0, 2},          {4, 0x0ffffffdu, 0, 2}, {255, 0x0ffffffdu, 0, 2},
  };
  in_firmware([&cases] {
    pref_set(pref_f::split_select, 0);
    pref_set(pref_f::rec_overwrite, 1);
    for (const Case& c : cases) {
      sys_status.rec_bitrate = c.bitrate;
      sys_status.writable_space = c.space;
      sys_status.dmf_video_last_protect_index = c.index;
      EXPECT_EQ(app_min_overwrite_time_check(), c.want) << int(c.bitrate) << " " << c.space << " " << c.index;
    }
    // The undetermined space (0x0ffffffd K) in bits passes 32 bits.
    sys_status.rec_bitrate = 4;
    EXPECT_EQ(app_loop_record_seconds(0x0ffffffdu), static_cast<UW>(0x0ffffffdull * 8 / 4400));
    // Without a bitrate: the quality's fallback rate, economy for a value
    // beyond the table.
    sys_status.rec_bitrate = 0;
    pref_set(pref_f::video_quality, 0);
    EXPECT_EQ(app_loop_record_seconds(70000), 80u);
    pref_set(pref_f::video_quality, 9);
    EXPECT_EQ(app_loop_record_seconds(50000), 80u);
  });
}

// The undetermined writable space (0x0ffffffd) is no space: no total time,
// no suggested loop length, and the fit tests let recording go on.
TEST(LoopSpace, UndeterminedSpaceIsNoAmount) {
  in_firmware([] {
    pref_set(pref_f::mres, 8);
    pref_set(pref_f::video_quality, 2);
    pref_set(pref_f::split_select, 0);
    pref_set(pref_f::rec_overwrite, 1);
    sys_status.overwritable_need_to_update = 0;
    sys_status.dmf_video_last_protect_index = 0;
    sys_status.writable_space = APP_SPACE_UNDETERMINED;
    EXPECT_EQ(app_calc_total_record_time(), 0u);
    EXPECT_EQ(sys_status.total_recording_times, 0u);
    EXPECT_EQ(app_loop_rec_reserve_check(), 0);
    EXPECT_TRUE(app_three_loop_clips_fit());
    EXPECT_EQ(app_min_overwrite_time_check(), 2);
  });
}

// The loop length suggested by the total seconds, and the split cap.
TEST(LoopSpace, SuggestedLengthAndSplitCap) {
  in_firmware([] {
    // mres 8 economy: 4 Mbit/s; total = space x 8 / 4400 - 5.
    pref_set(pref_f::mres, 8);
    pref_set(pref_f::video_quality, 2);
    sys_status.card_act = 4;
    sys_status.rec_state = 1;
    sys_status.overwritable_need_to_update = 0;
    struct Case {
      UW total;
      INT want;
    };
    for (const Case& c : std::vector<Case>{{10801, 60}, {10800, 30}, {5400, 30}, {5399, 15}, {2700, 15},
                                           {900, 5}, {899, 2}, {360, 2}, {180, 1}, {179, 0}, {0, 0}}) {
      // The space whose total is exactly c.total.
      sys_status.writable_space = static_cast<UW>((static_cast<std::uint64_t>(c.total + 5) * 4400 + 7) / 8);
      EXPECT_EQ(app_loop_rec_reserve_check(), c.want) << c.total;
      EXPECT_EQ(sys_status.total_recording_times, c.total);
    }
    sys_status.overwritable_need_to_update = 1;
    EXPECT_EQ(app_loop_rec_reserve_check(), 0);

    struct Split {
      UW total;
      UB len, want;
    };
    for (const Split& s : std::vector<Split>{{899, 5, 3}, {179, 5, 5}, {900, 5, 5}, {10800, 90, 60},
                                             {360, 1, 1}, {540, 10, 3}, {0xffffffffu, 61, 60}}) {
      sys_status.total_recording_times = s.total;
      UB len = s.len;
      app_limit_split_time(&len, len);
      EXPECT_EQ(len, s.want) << s.total << " " << int(s.len);
    }
  });
}

}  // namespace
