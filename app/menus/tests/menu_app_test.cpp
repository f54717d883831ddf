// The menu application: its screen, the list and the value being edited,
// the confirmation rules of both pages, the page applications, as the user
// reaches them with the keys (remapped as the main loop remaps them).
#include <gtest/gtest.h>

#include "app/hcm.h"
#include "app/services.h"
#include "menu_fixture.h"
#include "sys/rtc.h"

namespace {

using namespace menu_test;
using ui::osd;

// Opened: tabs (the media page's selected), the first screen of five rows,
// the position text; the focus on the tabs, no cursor bar.
TEST(MenuApp, OpensOnTheMediaPageWithTheFocusOnTheTabs) {
  ui::in_firmware([] {
    Menu m;
    ASSERT_EQ(app_cur_id, 3u);
    EXPECT_EQ(osd().bitmap_of[0xb6], 408);
    EXPECT_EQ(osd().bitmap_of[0xb7], 398);
    EXPECT_TRUE(osd().visible(0xb6) && osd().visible(0xb7));
    EXPECT_EQ(text_of_string(0x33), "01/05");
    EXPECT_EQ(string_of(0xd7), 156);  // RESOLUTION
    EXPECT_EQ(string_of(0xd8), 212);  // REC SCENE
    EXPECT_EQ(string_of(0xdb), 675);  // SPLIT MODE
    EXPECT_EQ(string_of(0xdd), 546);  // 1920X1080P30: the sensor's table
    EXPECT_FALSE(osd().visible(0xcb));
    // OK moves the focus to the list: the cursor bar on row 0.
    key(kOk);
    EXPECT_TRUE(osd().visible(0xcb));
    EXPECT_EQ(menu_state.focus, 1u);
  });
}

// Down from the last item wraps to the first and draws screen 1 again; up
// from the first goes to the last screen.
TEST(MenuApp, CursorWrapsAtBothEnds) {
  ui::in_firmware([] {
    Menu m;
    key(kOk);
    menu_page_t& p = menu_pages[0];
    ASSERT_EQ(p.count, 25u);
    key(kUp);
    EXPECT_EQ(p.cursor, 24u);
    EXPECT_EQ(text_of_string(0x33), "05/05");
    EXPECT_TRUE(osd().visible(0xcb + 4));
    key(kDown);
    EXPECT_EQ(p.cursor, 0u);
    EXPECT_EQ(text_of_string(0x33), "01/05");
    EXPECT_EQ(string_of(0xd7), 156);
    EXPECT_TRUE(osd().visible(0xcb));
    keys(kDown, 5);
    EXPECT_EQ(text_of_string(0x33), "02/05");
    EXPECT_EQ(string_of(0xd7), 667);  // RECORD LOOP heads screen 2
  });
}

// While a value is edited the up and down keys change it (the quarter
// turn) and the edited text has the edit colours; OK applies it.
TEST(MenuApp, ResolutionEditedWithTheQuarterTurn) {
  ui::in_firmware([] {
    Menu m;
    key(kOk);  // focus on the list
    key(kOk);  // edit RESOLUTION
    EXPECT_EQ(osd().colour[0xdd], (std::pair<long, long>{0xf, 1}));
    keys(kDown, 4);
    EXPECT_EQ(string_of(0xdd), 552);  // 1280X720P30
    EXPECT_EQ(pref_get(pref_f::mres), 2);  // nothing applied yet
    key(kUp);
    EXPECT_EQ(string_of(0xdd), 551);
    key(kDown);
    key(kOk);
    EXPECT_EQ(pref_get(pref_f::mres), 8);
    EXPECT_EQ(pref_get(pref_f::video_system), 0);
    EXPECT_EQ(media_resolution.cur, 4u);
    EXPECT_EQ(osd().colour[0xdd], (std::pair<long, long>{0x10, 0xf}));
    EXPECT_EQ(menu_popup_word & MENU_POPUP_EDITING, 0u);
  });
}

// A confirmation while an application is busy opens "SYSTEM IS BUSY." and
// changes nothing; the notice's SET closes it and the menu goes on.
TEST(MenuApp, BusyRefusesTheMediaPage) {
  ui::in_firmware([] {
    for (W mode : {1, 2}) {
      Menu m;
      pref_set(pref_f::mode, mode);
      pref_set(pref_f::mres, 2);
      m.parent.flags |= APP_FLAG_BUSY;
      key(kOk);
      key(kOk);
      keys(kDown, 4);
      key(kOk);
      EXPECT_EQ(pref_get(pref_f::mres), 2) << mode;
      ASSERT_NE(popup_current(), nullptr);
      EXPECT_EQ(popup_current()->title, 130u);
      EXPECT_TRUE(menu_popup_word & MENU_POPUP_NOTICE);
      EXPECT_EQ(media_resolution.shown, media_resolution.cur);  // the value as it was
      key(kOk);  // SET
      EXPECT_EQ(popup_current(), nullptr);
      EXPECT_FALSE(menu_popup_word & MENU_POPUP_NOTICE);
      m.parent.flags &= ~APP_FLAG_BUSY;
    }
  });
}

// Numbers: STAMP SPEED OFF steps by 5 between 19 and 170, wrapping; the
// G-sensor level shows "OFF" at 0 and numbers above; VOLUME likewise.
TEST(MenuApp, NumericRowsAndTheirSteps) {
  ui::in_firmware([] {
    Menu m;
    pref_set(pref_f::stamp_speed_off_limit, 170);
    media_stamp_speed_off.cur = media_stamp_speed_off.shown = 170;
    key(kOk);
    keys(kUp, 3);  // STAMP SPEED OFF (item 22; EDIT and PROTECT after it)
    ASSERT_EQ(menu_pages[0].cursor, 22u);
    const long v = value_obj();
    key(kOk);
    key(kDown);  // raises: past 170 gives 19
    EXPECT_EQ(media_stamp_speed_off.shown, 19u);
    EXPECT_EQ(text_of_string(0x2f3 + (v - 0xdd)), "19");
    key(kUp);  // lowers: below 19 gives 170
    EXPECT_EQ(media_stamp_speed_off.shown, 170u);
    key(kUp);
    EXPECT_EQ(media_stamp_speed_off.shown, 165u);
    key(kOk);
    EXPECT_EQ(pref_get(pref_f::stamp_speed_off_limit), 165);

    EXPECT_TRUE(menu_item_numeric(&media_gsensor, 1));
    EXPECT_FALSE(menu_item_numeric(&media_gsensor, 0));
    EXPECT_EQ(media_gsensor.get(0), 593u);
    EXPECT_TRUE(menu_item_numeric(&sys_volume, 3));
    EXPECT_FALSE(menu_item_numeric(&sys_volume, 0));
  });
}

// The G-sensor row: key 1 nineteen times reaches it, OK, key 1, OK: level 1
// and the recorder told to watch.
TEST(MenuApp, GsensorSensitivityRow) {
  ui::in_firmware([] {
    Menu m;
    key(kOk);
    keys(kDown, 19);
    ASSERT_EQ(menu_pages[0].items[menu_pages[0].cursor], &media_gsensor);
    key(kOk);
    key(kDown);
    EXPECT_EQ(text_of_string(0x2f3 + (value_obj() - 0xdd)), "1");
    key(kOk);
    EXPECT_EQ(pref_get(pref_f::gsensor_level), 1);
  });
}

// Tabs: key 0 on the tab bar is the next page; the setup page's first
// screen; back (the mode key, remapped) from the list returns the focus to
// the tabs, an edit in progress confirmed first.
TEST(MenuApp, TabsAndBack) {
  ui::in_firmware([] {
    Menu m;
    key(kUp);  // next page
    EXPECT_EQ(sys_status.menu_page, 1);
    EXPECT_EQ(osd().bitmap_of[0xb6], 407);
    EXPECT_EQ(osd().bitmap_of[0xb7], 399);
    EXPECT_EQ(string_of(0xd7), 763);  // CAR ID
    EXPECT_EQ(text_of_string(0x33), "01/05");
    key(kOk);
    keys(kDown, 5);  // TIME STAMP
    ASSERT_EQ(menu_pages[1].items[menu_pages[1].cursor], &sys_time_stamp);
    pref_set(pref_f::stamp, 3);
    sys_time_stamp.cur = sys_time_stamp.shown = 1;
    key(kOk);
    key(kUp);  // lowers: OFF
    key(kMode);  // back: confirmed, focus on the tabs
    EXPECT_EQ(pref_get(pref_f::stamp), 0);
    EXPECT_EQ(menu_state.focus, 0u);
    EXPECT_FALSE(osd().visible(0xcb));
    key(kDown);  // on the tabs: the other page
    EXPECT_EQ(sys_status.menu_page, 0);
  });
}

// The menu key closes the menu (an edit abandoned) and the record is saved;
// card events close it and reach the parent, except the one a storage
// choice announced.
TEST(MenuApp, MenuKeyAndCardEventsLeave) {
  ui::in_firmware([] {
    {
      Menu m;
      key(kOk);
      key(kOk);
      key(kDown);
      key(0xfffe0038u);  // the remote's key 56 is the menu key
      EXPECT_EQ(app_cur_id, 20u);
      EXPECT_EQ(pref_get(pref_f::mres), 2);
      EXPECT_EQ(media_resolution.shown, media_resolution.cur);
    }
    {
      Menu m;
      sys_status.card_event_skip = 1;
      EXPECT_EQ(key(HMSG_CARD_INSERT_DONE), 0);
      EXPECT_EQ(app_cur_id, 3u);
      EXPECT_EQ(sys_status.card_event_skip, 0);
      key(HMSG_CARD_REMOVED_BUSY);
      EXPECT_EQ(app_cur_id, 20u);
      ASSERT_FALSE(parent_got().empty());
      EXPECT_EQ(parent_got().back(), HMSG_CARD_REMOVED_BUSY);
    }
  });
}

// A message for the menu while it is not running is refused.
TEST(MenuApp, RefusesMessagesWhenNotRunning) {
  ui::in_firmware([] {
    app_menu.flags = 0;
    EXPECT_EQ(menu_app_on_message(kOk), -1);
  });
}

// OK on TIME AND DATE opens the date page at once; its keys as remapped for
// application 7: key 0 raises, key 1 lowers, key 17 the next row, the mode
// key sets the clock and returns to the menu.
TEST(MenuApp, DatePageSetsTheClock) {
  ui::in_firmware([] {
    sys_tm t0{};
    t0.year = 2013;
    t0.mday = 1;
    sys_set_time(&t0);
    Menu m;
    key(kUp);  // setup page
    key(kOk);
    keys(kDown, 13);
    ASSERT_EQ(menu_pages[1].items[menu_pages[1].cursor], &sys_time_date);
    key(kOk);
    ASSERT_EQ(app_cur_id, 7u);
    EXPECT_EQ(text_of_string(631), "2013");
    keys(0xfffe0000u, 11);  // year 2024
    key(0xfffe0011u);       // month
    keys(0xfffe0000u, 4);   // 5
    key(0xfffe0011u);       // day
    keys(0xfffe0000u, 5);   // 6
    key(0xfffe0011u);       // hour
    keys(0xfffe0000u, 7);
    key(0xfffe0011u);       // minute
    keys(0xfffe0000u, 8);
    EXPECT_EQ(text_of_string(638), "08");
    key(kMode);  // sets
    EXPECT_EQ(app_cur_id, 3u);
    sys_tm t{};
    sys_get_time(&t);
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.mon, 4);
    EXPECT_EQ(t.mday, 6);
    EXPECT_EQ(t.hour, 7);
    EXPECT_EQ(t.min, 8);
  });
}

// The year runs 2013-2037 (the clock keeps nothing past 2038-01-19) and
// wraps; a change of year or month lowers the day to the month's length;
// the menu key leaves without setting.
TEST(MenuApp, DatePageEdges) {
  ui::in_firmware([] {
    sys_tm t0{};
    t0.year = 2016;
    t0.mon = 1;
    t0.mday = 29;
    sys_set_time(&t0);
    Menu m;
    key(kUp);
    key(kOk);
    keys(kDown, 13);
    key(kOk);
    ASSERT_EQ(app_cur_id, 7u);
    key(0xfffe0000u);  // 2017: February has 28 days
    EXPECT_EQ(text_of_string(631), "2017");
    EXPECT_EQ(text_of_string(635), "28");
    keys(0xfffe0000u, 20);
    EXPECT_EQ(text_of_string(631), "2037");
    key(0xfffe0000u);
    EXPECT_EQ(text_of_string(631), "2013");
    key(0xfffe0001u);
    EXPECT_EQ(text_of_string(631), "2037");
    key(kMenuKey);  // leaves without setting
    EXPECT_EQ(app_cur_id, 3u);
    sys_tm t{};
    sys_get_time(&t);
    EXPECT_EQ(t.year, 2016);
    EXPECT_EQ(t.mday, 29);
  });
}

// The exposure-bias page: left raises, right lowers, clamped at 0 and 12;
// the menu key puts back the exposure in force before it opened; OK keeps
// the new one.
TEST(MenuApp, ExposureBiasPage) {
  ui::in_firmware([] {
    Menu m;
    pref_set(pref_f::ae_bias, 11);
    key(kOk);
    keys(kDown, 15);
    ASSERT_EQ(menu_pages[0].items[menu_pages[0].cursor], &media_ae_bias);
    EXPECT_EQ(media_ae_bias.get(0), 629u);  // "EV +1.7"
    key(kOk);
    ASSERT_EQ(app_cur_id, 9u);
    keys(0xfffe0001u, 3);  // left after the remap: raises, stops at 12
    key(kMenuKey);
    EXPECT_EQ(app_cur_id, 3u);
    EXPECT_EQ(pref_get(pref_f::ae_bias), 11);
    key(kOk);  // back on the list: OK opens the page again
    ASSERT_EQ(app_cur_id, 9u);
    keys(0xfffe0000u, 14);  // lowers, stops at 0
    key(kMode);             // OK after the remap
    EXPECT_EQ(pref_get(pref_f::ae_bias), 0);
    EXPECT_EQ(app_cur_id, 3u);
  });
}

// FORMAT of the setup page: "YES" with an active card requests the format
// application; with a write-protected card the menu closes to its parent
// with the parent's key; without a card nothing happens. The card slot
// (4) is active; with no card to read again, the protection last read
// stands.
TEST(MenuApp, FormatRowHandsOver) {
  ui::in_firmware([] {
    struct Case {
      UB card_act, card_attr;
      UW expect_app;
      UW parent_key;
    } cases[] = {{4, 0, APP_ID_FORMAT, 0}, {4, 1, 20, HMSG_USER_PASSWORD_OK}, {0, 0, 3, 0}};
    for (const Case& c : cases) {
      Menu m;
      sys_status.card_act = c.card_act;
      sys_status.card_attr = c.card_attr;
      key(kUp);
      key(kOk);
      keys(kDown, 15);
      ASSERT_EQ(menu_pages[1].items[menu_pages[1].cursor], &sys_format);
      key(kOk);
      key(kDown);  // YES
      key(kOk);
      // An active writable card: the format application opens over the
      // menu; a protected one goes to the parent; without a card the menu
      // stays, its FORMAT row back on "NO".
      EXPECT_EQ(app_cur_id, c.expect_app) << int(c.card_act) << int(c.card_attr);
      if (c.parent_key) {
        ASSERT_FALSE(parent_got().empty());
        EXPECT_EQ(parent_got().back(), c.parent_key);
      }
      EXPECT_EQ(sys_format.shown, c.card_act && !c.card_attr ? 0u : sys_format.shown);
    }
  });
}

// The pages no item of this camera opens, reached by their numbers: the
// value list walks and sets the current item and tells the parent the page
// and rule; the reset confirmation stores the pending reset or clears it.
TEST(MenuApp, ValueListAndResetPages) {
  ui::in_firmware([] {
    Menu m;
    key(kOk);  // the list: RESOLUTION under the cursor
    app_table[5] = &app_value_list;
    app_table[12] = &app_reset_page;
    app_request(5);
    ASSERT_EQ(app_cur_id, 5u);
    EXPECT_EQ(string_of(0xe9), 156);
    key(kUp);  // from the first value to the last
    EXPECT_EQ(media_resolution.shown, media_resolution.count - 1);
    key(kDown);  // from the last to index 0
    key(kDown);
    ui::take_msgs(0xf003);
    key(kOk);
    EXPECT_EQ(pref_get(pref_f::video_system), 1);  // index 1: 1920X1080P25
    const auto posted = ui::take_msgs(0xf003);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], 0xf0030000u);  // media page 0, rule 0
    EXPECT_EQ(app_cur_id, 3u);

    for (bool yes : {true, false}) {
      pref_set(pref_f::default_reset, yes ? 0 : 1);
      app_request(12);
      ASSERT_EQ(app_cur_id, 12u);
      ASSERT_NE(popup_current(), nullptr);
      EXPECT_EQ(popup_current()->title, 136u);
      EXPECT_EQ(popup_current()->selection, 2u);  // "NO" first
      if (yes) key(kUp);
      key(kOk);
      EXPECT_EQ(pref_get(pref_f::default_reset), yes ? 1 : 0);
      if (yes) {
        ASSERT_NE(popup_current(), nullptr);
        EXPECT_EQ(popup_current()->title, 367u);
        key(kOk);
      }
      EXPECT_EQ(app_cur_id, 3u) << yes;
    }
  });
}

// The remote's key 56 is the menu command in every application; other keys
// keep their own rules.
TEST(MenuApp, RemoteKey56IsTheMenuKey) {
  ui::in_firmware([] {
    for (UW app : {3u, 16u, 20u, 7u, 42u}) EXPECT_EQ(app_remap_user_cmd(app, 0xfffe0038u), HMSG_USER_MENU) << app;
    EXPECT_EQ(app_remap_user_cmd(3, 0xfffe000fu), 0xfffe000bu);
    EXPECT_EQ(app_remap_user_cmd(42, 0xfffe0037u), 0xfffe0037u);
  });
}

}  // namespace
