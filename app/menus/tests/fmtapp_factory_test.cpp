// The Factory application (58) on a card with its CAL folder made by
// mtools: the lists and their wrap, the reset list and back, the burn-in
// batch only with a script that holds something, and each row's script
// handed to the calibration manager, which parses it and counts down on
// timer 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/factory.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/pref.h"
#include "calib/calib.h"
#include "mw/pending.h"
#include "storage/ff.h"
#include "svc_card.h"
#include "sys/hmi.h"

namespace {

// Keys as the factory gets them (its remap row leaves up, down, back and
// OK as they are).
constexpr UW kUp = HMSG_USER_UP, kDown = HMSG_USER_DOWN, kBack = HMSG_USER_LEFT, kOk = HMSG_USER_OK;

bool on_timer1(app_timer_handler_t h) {
  const auto& v = app_timers[1].handlers;
  return std::find(std::begin(v), std::end(v), h) != std::end(v);
}

void key(UW code) { app_factory.on_message(code); }

std::vector<UW> drain() { return svc::drain(20); }

void start_factory() {
  factory_reset();
  app_factory.flags = 0;
  app_timer_init();
  app_root.child = 0;
  app_cur_id = 0;
  ASSERT_EQ(app_switch_to(58), 0);
  ASSERT_EQ(app_cur_id, 58u);
}

TEST(Factory, ListsWrapAndTheResetListComesBack) {
  svc::in_firmware([&] {
    start_factory();
    factory_view_t v = factory_view();
    EXPECT_EQ(v.list, 0u);
    EXPECT_EQ(v.index, 0u);
    EXPECT_EQ(v.rows, 9u);
    EXPECT_EQ(v.mode, 2u);
    key(kUp);  // up from the first: "BURN IN"
    EXPECT_EQ(factory_view().index, 8u);
    key(kDown);  // down past the last: "LENS SHADING"
    EXPECT_EQ(factory_view().index, 0u);
    for (int i = 0; i < 7; ++i) key(kDown);
    ASSERT_EQ(factory_view().index, 7u);  // "Clear Data"
    key(kOk);
    v = factory_view();
    EXPECT_EQ(v.list, 1u);
    EXPECT_EQ(v.rows, 6u);
    key(kUp);
    EXPECT_EQ(factory_view().index, 5u) << "the reset list wraps at its own end";
    EXPECT_EQ(factory_reset_id(), 5u);
    key(kBack);
    v = factory_view();
    EXPECT_EQ(v.list, 0u);
    EXPECT_EQ(v.rows, 9u);
    EXPECT_EQ(v.index, 7u) << "the calibration index is kept";
    // A reset row puts the manager's reset countdown on timer 1.
    key(kOk);
    key(kDown);
    key(kOk);
    EXPECT_TRUE(on_timer1(calib_reset_timer_handler));
    EXPECT_EQ(factory_reset_id(), 0u);
    app_timer_reset();
    // Back on the calibration list leaves for the recorder of the mode (a
    // stand-in here).
    key(kBack);
    EXPECT_EQ(factory_view().list, 0u);
    app_info_t* const kept = app_table[17];
    app_info_t stand_in = {17, 1, 0, 0, 0, 0, 0, [](UW) -> INT { return 0; }, app_request,
                           [] { return INT{0}; }, [] { return INT{0}; }};
    app_table[17] = &stand_in;
    pref_set(pref_f::dsc_type, 0);
    key(kBack);
    EXPECT_EQ(app_cur_id, 17u);
    app_cur_id = 0;
    app_root.child = 0;
    app_table[17] = kept;
  });
}

// Rows with and without their files: a script that exists and holds
// something goes to the manager and its countdown to timer 1; an empty or
// missing one keeps the menu; BURN IN posts the batch start only with a
// script that holds something; "Fix Focus" runs its own display handler.
TEST(Factory, RowsRunTheirScriptsOnlyWhenTheyHoldSomething) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    const std::string img = svc::make_card(batch ? "factory_b" : "factory", 0, 0x06, 8,
                                           {{"CAL/ver.cal", "1"},
                                            {"CAL/shading.cal", "cal vignette 118 4000 0 0 100 1 0\r\n"},
                                            {"CAL/br_bpix.cal", ""},
                                            {"CAL/ff.cal", "cal ff\r\n"},
                                            {"CAL/dk_bpix.cal", "site badpixel\n"},
                                            {"t_app_batch.txt", batch ? "hmi 0xf1000001\n" : ""}},
                                           "64M", 16);
    const fwh::Run run = svc::on_card([&] {
      ff_set_own_task_mode(FF_MODE_UTF16);
      svc::insert_scanned(img);
      start_factory();
      ff_stat_t st{};
      ASSERT_EQ(ff_stat(u"d:\\CAL\\shading.cal", &st), 0);
      ASSERT_GT(st.size, 0u);
      key(kOk);  // LENS SHADING
      EXPECT_EQ(calib_command(), 6) << "vignette";
      EXPECT_EQ(calib_params()[1], 4000);
      EXPECT_EQ(factory_view().mode, 0u) << "running";
      EXPECT_TRUE(on_timer1(calib_timer_handler));
      key(kDown);
      EXPECT_EQ(factory_view().index, 0u) << "keys wait while it runs";
      key(FACTORY_MSG_DONE);
      EXPECT_EQ(factory_view().mode, 1u);
      app_timer_reset();
      key(kOk);  // back to the menu
      EXPECT_EQ(factory_view().mode, 2u);

      key(kDown);  // BRIGHT BAD PIXEL: empty
      key(kOk);
      key(kDown);  // DARK BAD PIXEL: not a calibration line
      key(kOk);
      EXPECT_EQ(calib_command(), 6) << "nothing parsed since";
      EXPECT_EQ(factory_view().mode, 2u);
      EXPECT_FALSE(on_timer1(calib_timer_handler));

      key(kDown);
      key(kDown);
      key(kDown);  // Fix Focus
      ASSERT_EQ(factory_view().index, 5u);
      key(kOk);
      EXPECT_EQ(calib_command(), 11);
      EXPECT_FALSE(on_timer1(calib_timer_handler));
      EXPECT_TRUE(on_timer1(factory_fixed_focus_tick));
      app_timer_tick(1);  // the lens value shown
      key(kBack);  // stops it
      EXPECT_EQ(factory_view().mode, 2u);
      EXPECT_FALSE(on_timer1(factory_fixed_focus_tick));

      key(kDown);
      key(kDown);
      key(kDown);  // BURN IN
      ASSERT_EQ(factory_view().index, 8u);
      drain();
      key(kOk);
      const std::vector<UW> posted = drain();
      const bool started = std::find(posted.begin(), posted.end(), 0xfffe7777u) != posted.end();
      EXPECT_EQ(started, batch);
      app_timer_reset();
    });
    ASSERT_TRUE(run.body_finished) << run.detail;
    std::size_t shown = 0;
    for (std::size_t at = run.console.find("Fixed lens value: "); at != std::string::npos;
         at = run.console.find("Fixed lens value: ", at + 1))
      ++shown;
    EXPECT_EQ(shown, 1u) << "one tick, then stopped";
    EXPECT_TRUE(run.console.find("[CAL]Unknown cal command") != std::string::npos);
  }
}

}  // namespace
