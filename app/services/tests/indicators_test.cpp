// Indicator priorities, battery levels and the low-battery shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/indicators.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "svc_fixture.h"
#include "sys/hmi.h"

namespace {

// Steps from a current and a saved pattern: the result and what is current
// and saved after.
TEST(Indicators, PatternPriorities) {
  struct Case {
    std::string name;
    UB cur, saved;
    UW id;
    INT ret;
    UB cur_after, saved_after;
  };
  const std::vector<Case> cases = {
      {"steady over steady", 3, 0, 4, 0, 4, 4},
      {"temporary over steady keeps the steady one", 4, 0, 12, 0, 12, 4},
      {"end of event resumes the steady one", 12, 4, 2, 0, 4, 4},
      {"steady during a temporary: remembered, not shown", 12, 4, 5, -1, 12, 5},
      {"28 during a temporary is shown", 12, 4, 28, 0, 28, 28},
      {"steady during temporary 13 is shown", 13, 4, 5, 0, 5, 5},
      {"temporary over forced is refused", 24, 0, 12, -1, 24, 0},
      {"end of event over steady is refused", 4, 0, 26, -1, 4, 0},
      {"end of event during a temporary without a steady one", 12, 24, 2, 0, 12, 24},
      {"pass-through leaves the current", 4, 3, 21, 0, 4, 3},
      {"the same pattern again", 4, 3, 4, -1, 4, 3},
      {"53 never", 4, 3, 53, -1, 4, 3},
      {"above 53 refused", 4, 3, 54, -1, 4, 3},
      {"far above refused", 4, 3, 0xffffffffu, -1, 4, 3},
  };
  svc::in_firmware([&cases] {
    for (const Case& c : cases) {
      sys_status.indicator_cur = c.cur;
      sys_status.indicator_saved = c.saved;
      EXPECT_EQ(app_set_indicator(c.id), c.ret) << c.name;
      EXPECT_EQ(sys_status.indicator_cur, c.cur_after) << c.name;
      EXPECT_EQ(sys_status.indicator_saved, c.saved_after) << c.name;
    }
  });
}

TEST(Indicators, BatteryLevels) {
  struct Case {
    UW adc, level;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {691, 0}, {692, 1}, {719, 1}, {720, 2}, {747, 2}, {748, 3},
                                        {767, 3}, {768, 4}, {1023, 4}, {0xffffffffu, 4}})
    EXPECT_EQ(app_battery_level_of(c.adc), c.level) << c.adc;
}

// An empty battery without external power: the warning blinks on every
// other tick and the power-off command comes after 100 ticks, once.
TEST(Indicators, EmptyBatteryPowersOffAfter100Ticks) {
  svc::in_firmware([] {
    pref_set(pref_f::battery_level, 0);
    pref_set(pref_f::dc_power, 0);
    sys_status.usb_connect = 0;
    sys_status.rec_state = 1;
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK) {
    }
    std::vector<int> power_off_at;
    for (int tick = 1; tick <= 100; ++tick) {
      app_battery_low_tick();
      while (hmi_trcv_msg(&code, 0) == E_OK)
        if (code == 0xfffe000au) power_off_at.push_back(tick);
    }
    EXPECT_EQ(power_off_at, std::vector<int>{100});
    EXPECT_EQ(sys_status.indicator_cur, 12);
    // External power again: the countdown is not reloaded once it ran.
    pref_set(pref_f::dc_power, 1);
    app_battery_low_tick();
    EXPECT_EQ(app_battery_countdown(), 0);
  });
}

}  // namespace
