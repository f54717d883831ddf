// Motion detection on scripted tile statistics: the image sensor's through
// the statistics reader's grid, the line input's through its placeholder;
// what it posts is read from the HMI queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "app/keys.h"
#include "app/motion.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "image/imgr.h"
#include "image/img_stat.h"
#include "image/pending_rest.h"
#include "mw/pending.h"
#include "ui_fixture.h"

namespace {

using Tiles = std::array<UH, IMG_MAX_TILES>;
constexpr std::uint32_t kMotion = 0x00150001u, kStill = 0x00150002u;

Tiles all(UH v) {
  Tiles t{};
  t.fill(v);
  return t;
}

// The image sensor's grid: rows x cols tiles of these values.
void sensor_tiles(const Tiles& t, UH rows = 8, UH cols = 12) {
  aaa_tile_cfg cfg = img_ctx.aeawb_video;
  cfg.num_row = rows;
  cfg.num_col = cols;
  ASSERT_EQ(img_set_aeawb_video_cfg(&cfg), 0);
  img_ctx.tile_count = static_cast<UB>(std::min(rows * cols, IMG_MAX_TILES));
  std::copy(t.begin(), t.end(), img_ctx.tile_y709);
}

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<UW>(t.ltime);
}

// One timer-4 tick on these tiles; the motion messages it posted.
std::vector<std::uint32_t> tick(const Tiles& t) {
  sensor_tiles(t);
  motion_detect_tick(APP_TIMER_TICK);
  return ui::take_msgs(0x0015);
}

struct Detection {
  explicit Detection(W setting = 1, UB sensor_mode = 1) {
    sys_status.sensor_mode = sensor_mode;
    sys_status.event_wait = 0;
    pref_set(pref_f::motion_detect, setting);
    pref_set(pref_f::alt_mode_table, 0);
    ui::take_msgs(0x0015);
  }
  ~Detection() { motion_detect_enable(0); }
};

TEST(Motion, EveryThirdChangedTickPostsMotion) {
  ui::in_firmware([] {
    Detection d;
    ASSERT_EQ(motion_detect_enable(1), 0);
    const Tiles a = all(1000), b = all(1500);
    // The first tick has nothing to compare with.
    std::vector<std::string> seen;
    for (const Tiles* t : {&a, &b, &a, &a, &a, &b, &b, &a, &b, &a}) {
      const std::vector<std::uint32_t> got = tick(*t);
      seen.push_back(got.empty() ? "-" : got == std::vector<std::uint32_t>{kMotion} ? "M" : "?");
    }
    // Changes at ticks 2, 3, 6 (3rd: posted), 8, 9, 10 (3rd: posted): the
    // still ticks between do not reset the count.
    EXPECT_EQ(seen, (std::vector<std::string>{"-", "-", "-", "-", "-", "M", "-", "-", "-", "M"}));
  });
}

// A tile counts only when its previous value and its change are both above
// the threshold; the walk covers the last tile too.
TEST(Motion, ChangedTileNeedsPreviousAndDifferenceAboveThreshold) {
  ui::in_firmware([] {
    struct Case {
      UB sensor_mode;
      UH previous, now;
      UW tile;
      bool counts;
    } cases[] = {
        {1, 200, 5000, 0, false},  {1, 201, 5000, 0, true},  {1, 1000, 1200, 0, false}, {1, 1000, 1201, 0, true},
        {1, 1000, 799, 95, true},  {1, 1000, 800, 95, false}, {1, 5000, 0, 47, true},    {1, 200, 0, 95, false},
    };
    for (const Case& c : cases) {
      Detection d(1, c.sensor_mode);
      motion_detect_enable(1);
      std::vector<std::uint32_t> got;
      for (int i = 0; i < 3; ++i) {
        std::fill(std::begin(motion_state.previous), std::end(motion_state.previous), 100);
        motion_state.previous[c.tile] = c.previous;
        Tiles t = all(100);
        t[c.tile] = c.now;
        const std::vector<std::uint32_t> m = tick(t);
        got.insert(got.end(), m.begin(), m.end());
      }
      EXPECT_EQ(got, c.counts ? std::vector<std::uint32_t>{kMotion} : std::vector<std::uint32_t>{})
          << c.previous << " -> " << c.now << " at " << c.tile;
    }
  });
}

TEST(Motion, ThresholdByInput) {
  ui::in_firmware([] {
    struct Case {
      UB sensor_mode;
      W alt;
      UH threshold;
    } cases[] = {{1, 0, 200}, {19, 1, 200}, {99, 0, 200}, {100, 0, 4},  {131, 0, 4},
                 {100, 1, 14}, {131, 1, 14}, {132, 1, 200}, {0, 1, 200}};
    for (const Case& c : cases) {
      Detection d(3, c.sensor_mode);
      pref_set(pref_f::alt_mode_table, c.alt);
      motion_detect_enable(1);
      EXPECT_EQ(motion_state.threshold, c.threshold) << int{c.sensor_mode} << " alt " << c.alt;
      EXPECT_EQ(motion_state.still_timeout, 3u * 14850u);
    }
    UB v = 42;
    motion_detect_set_threshold(&v);
    EXPECT_EQ(motion_state.threshold, 42);
  });
}

// Setting 1: the still message once, at the first still tick more than
// 14850 ms after the first still tick; again only after a motion report.
TEST(Motion, StillReportedOnceAfterTheTimeout) {
  ui::in_firmware(
      [] {
        Detection d(1);
        motion_detect_enable(1);
        const Tiles still = all(1000);
        tick(still);
        const UW start = motion_state.still_start;
        std::vector<UW> posted;  // ms after the first still tick
        while (now_ms() - start < 40000) {
          dly_tsk(100);
          if (tick(still) == std::vector<std::uint32_t>{kStill}) posted.push_back(motion_state.still_start - start);
        }
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_GT(posted[0], 14850u);
        EXPECT_LE(posted[0], 14850u + 110u);  // at the first tick past it

        // Three changes report motion; the still period starts again at the
        // next still tick.
        const Tiles moved = all(3000);
        tick(moved);
        tick(still);
        EXPECT_EQ(tick(moved), std::vector<std::uint32_t>{kMotion});
        tick(moved);
        const UW restart = motion_state.still_start;
        posted.clear();
        while (now_ms() - restart < 16000) {
          dly_tsk(100);
          if (!tick(moved).empty()) posted.push_back(motion_state.still_start - restart);
        }
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_GT(posted[0], 14850u);
        EXPECT_LE(posted[0], 14850u + 110u);
      },
      200 * sim::kSec);
}

// While an event recording waits, the still message comes after every timeout.
TEST(Motion, StillRepeatsWhileAnEventWaits) {
  ui::in_firmware(
      [] {
        Detection d(1);
        sys_status.event_wait = 1;
        motion_detect_enable(1);
        const Tiles still = all(1000);
        tick(still);
        const UW first = now_ms();
        int posted = 0;
        while (now_ms() - first < 46000) {
          dly_tsk(100);
          posted += static_cast<int>(tick(still).size());
        }
        EXPECT_EQ(posted, 3);
      },
      200 * sim::kSec);
}

// A line input is read every second tick through its own reader.
TEST(Motion, LineInputEverySecondTick) {
  ui::in_firmware([] {
    Detection d(1, 100);
    motion_detect_enable(1);
    mw_pending_reset();
    sensor_tiles(all(0));
    std::vector<int> posted_at;
    for (int i = 1; i <= 12; ++i) {
      const Tiles t = all(i % 4 < 2 ? 100 : 300);  // changes between the reads
      img_pending_set_linein_tiles(0, 8, 12, t.data());
      motion_detect_tick(APP_TIMER_TICK);
      if (!ui::take_msgs(0x0015).empty()) posted_at.push_back(i);
    }
    // Reads at ticks 2, 4, ... 12; the first has nothing before it.
    EXPECT_EQ(mw_pending_count("img_get_linein_tile_stat", 0), 6u);
    EXPECT_EQ(posted_at, std::vector<int>{8});
    // A failed read ends the tick.
    img_pending_set_linein_tiles(-1, 8, 12, all(5000).data());
    for (int i = 0; i < 6; ++i) motion_detect_tick(APP_TIMER_TICK);
    EXPECT_TRUE(ui::take_msgs(0x0015).empty());
  });
}

// A grid of another size is not compared.
TEST(Motion, OtherGridSkipsTheTick) {
  ui::in_firmware([] {
    Detection d(1);
    motion_detect_enable(1);
    for (int i = 0; i < 8; ++i) {
      sensor_tiles(all(i % 2 ? 1000 : 3000), 8, 11);
      motion_detect_tick(APP_TIMER_TICK);
    }
    EXPECT_TRUE(ui::take_msgs(0x0015).empty());
    EXPECT_EQ(motion_state.previous[0], 0);
  });
}

TEST(Motion, SettingZeroAndRemoval) {
  fwh::Run run = ui::in_firmware([] {
    {
      Detection d(0);
      ui::osd().clear();
      EXPECT_EQ(motion_detect_enable(1), 0);
      EXPECT_FALSE(ui::osd().visible(12));
      EXPECT_EQ(motion_state.active, 0);
      EXPECT_EQ(app_timers[4].count, 0u);
    }
    Detection d(2);
    motion_detect_enable(1);
    EXPECT_TRUE(ui::osd().visible(12));
    EXPECT_EQ(motion_state.active, 1);
    ASSERT_EQ(app_timers[4].count, 1u);
    EXPECT_EQ(app_timers[4].handlers[0], motion_detect_tick);
    // The setting is switched off: ticks do nothing, the removal ends it.
    pref_set(pref_f::motion_detect, 0);
    for (int i = 0; i < 6; ++i) tick(all(i % 2 ? 1000 : 3000));
    EXPECT_TRUE(ui::take_msgs(0x0015).empty());
    EXPECT_EQ(motion_state.previous[0], 0);
    EXPECT_TRUE(ui::osd().visible(12));
    app_timer_remove(4, motion_detect_tick);
    EXPECT_FALSE(ui::osd().visible(12));
    EXPECT_EQ(motion_state.active, 0);
  });
  EXPECT_NE(run.console.find("motion detect on"), std::string::npos);
  EXPECT_NE(run.console.find("motion detect off"), std::string::npos);
}

}  // namespace
