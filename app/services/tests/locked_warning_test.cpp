// The protected-clip warning on timer 1: what the graphics class shows, the
// beeps the audio output plays, the backlight, and the handler leaving the
// timer by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/keys.h"
#include "app/loop_space.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "audio/beep.h"
#include "svc_fixture.h"
#include "sys/bsp.h"

namespace {

struct Seen {
  std::uint32_t cmd;
  VP_INT p1, p2;
};
std::vector<Seen>& graphics() {
  static std::vector<Seen> v;
  return v;
}
// The error beeps (4) the audio service was asked for since the clear.
unsigned error_beeps() {
  audio_beep_call_t b[64];
  const unsigned n = std::min(audio_beep_calls(b, 64), 64u);
  return static_cast<unsigned>(std::count_if(b, b + n, [](const audio_beep_call_t& c) { return c.type == 4; }));
}

int hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") == 0) graphics().push_back({c->cmd, c->p1, c->p2});
  return 0;
}

bool installed() {
  const auto& h = app_timers[1].handlers;
  return std::find(std::begin(h), std::end(h), app_locked_limit_warning_tick) != std::end(h);
}

int indicator8() {
  UB v = 0xff;
  bsp_get_indicator(8, &v);
  return v;
}

TEST(LockedWarning, BlinksTenTicksThenLeavesTheTimer) {
  svc::in_firmware(
      [] {
        app_timer_init();
        graphics().clear();
        audio_beep_calls_clear();
        sys_status.card_act = 4;
        sys_status.vout = 0;
        pref_set(pref_f::beep, 1);
        pref_set(pref_f::lcd_off, 3);
        bsp_set_indicator(8, 0);
        ASSERT_EQ(app_timer_add(1, app_locked_limit_warning_tick), 0);
        for (int i = 1; i <= 10; ++i) {
          ASSERT_TRUE(installed()) << "tick " << i;
          app_locked_limit_warning_tick(APP_TIMER_TICK);
        }
        EXPECT_FALSE(installed()) << "gone after the tenth tick";
        EXPECT_EQ(error_beeps(), 5u) << "every other tick";
        EXPECT_EQ(indicator8(), 1);
        const auto text = std::count_if(graphics().begin(), graphics().end(), [](const Seen& s) {
          return s.cmd == 0xb5000010u && s.p1 == 4 && s.p2 == 732;
        });
        EXPECT_EQ(text, 10);
        // The removal hid the warning last and reloaded the LCD countdown.
        ASSERT_GE(graphics().size(), 2u);
        EXPECT_EQ(graphics()[graphics().size() - 2].cmd, 0xb500000du);
        EXPECT_EQ(graphics().back().cmd, 0xb500000du);
        EXPECT_EQ(sys_status.lcd_off_countdown, 3);
      },
      hook);
}

// On drive A one tick is all; with beeps off nothing is played; an external
// output keeps the backlight as it is.
TEST(LockedWarning, DriveAOneTickNoBeepExternalOutput) {
  svc::in_firmware(
      [] {
        app_timer_init();
        audio_beep_calls_clear();
        sys_status.card_act = 1;
        sys_status.vout = 2;
        pref_set(pref_f::beep, 0);
        bsp_set_indicator(8, 0);
        ASSERT_EQ(app_timer_add(1, app_locked_limit_warning_tick), 0);
        app_locked_limit_warning_tick(APP_TIMER_TICK);
        EXPECT_FALSE(installed());
        EXPECT_EQ(error_beeps(), 0u);
        EXPECT_EQ(indicator8(), 0);
      },
      hook);
}

}  // namespace
