// The encoder tuning page (8) and the LCD adjustment page (10), opened over
// the menu with an item of the menu's current row, as the menu opens its
// other pages: the bytes they edit, what OK stores and what the menu key
// leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "menu_fixture.h"

namespace {

using namespace menu_test;

UW no_value(UW) { return 0; }

// An item of the current row titled `title` (what page 8 tunes goes by it).
menu_item_t item_titled(UW title) {
  menu_item_t it{};
  it.title = title;
  it.count = 1;
  it.get = no_value;
  return it;
}

struct Case {
  UW title;
  UW first, count;  // preference bytes edited
};

// Each group: its first byte raised by one, the second row lowered by one
// (clamped at 0), OK stores both and returns to the menu; the menu key
// after an edit stores nothing. A title without a group edits nothing.
TEST(TuningPage, GroupsOfBytes) {
  ui::in_firmware([] {
    const Case cases[] = {{182, 29, 4}, {280, 33, 3}, {286, 19, 9}, {318, 36, 18}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.title);
      Menu m;
      menu_item_t it = item_titled(c.title);
      const pref_record_t before = pref;
      menu_pages[0].items[menu_pages[0].cursor] = &it;
      app_request(8);
      ASSERT_EQ(app_cur_id, 8u);
      key(kRight);
      key(kDown);
      key(kLeft);
      key(kMenuKey);
      EXPECT_EQ(app_cur_id, 3u);
      EXPECT_EQ(0, std::memcmp(pref.b, before.b, PREF_SIZE)) << "the menu key stores nothing";
      menu_pages[0].items[menu_pages[0].cursor] = &it;
      app_request(8);
      key(kRight);
      key(kDown);
      key(kLeft);
      // The last row and one past it: up from the first row wraps there.
      key(kUp);
      key(kUp);
      key(kRight);
      key(kOk);
      EXPECT_EQ(app_cur_id, 3u);
      const UW second = c.title == 286 ? 21 : c.first + 1;
      const UW last = c.title == 286 ? 28 : c.first + c.count - 1;
      EXPECT_EQ(pref.b[c.first], static_cast<UB>(std::min(before.b[c.first] + 1, 255)));
      EXPECT_EQ(pref.b[second], static_cast<UB>(before.b[second] > 0 ? before.b[second] - 1 : 0));
      EXPECT_EQ(pref.b[last], static_cast<UB>(std::min(before.b[last] + 1, 255)));
      if (c.title == 182) {
        EXPECT_EQ(sys_status.gop_custom, 1u);
      }
      pref = before;
      sys_status.gop_custom = 0;
    }
    Menu m;
    menu_item_t it = item_titled(596);
    const pref_record_t before = pref;
    menu_pages[0].items[menu_pages[0].cursor] = &it;
    app_request(8);
    ASSERT_EQ(app_cur_id, 8u);
    keys(kRight, 3);
    key(kOk);
    EXPECT_EQ(app_cur_id, 3u);
    EXPECT_EQ(0, std::memcmp(pref.b, before.b, PREF_SIZE));
  });
}

// The three LCD values: raised past 63 they stop there, lowered past 0
// too; OK stores them and the values in force; the menu key keeps them.
TEST(LcdPage, ThreeValuesClamped) {
  ui::in_firmware([] {
    Menu m;
    pref_set(pref_f::lcd_brightness, 61);
    pref_set(pref_f::lcd_level_2, 1);
    pref_set(pref_f::lcd_level_3, 200);  // an old record's value past the range
    app_request(10);
    ASSERT_EQ(app_cur_id, 10u);
    keys(kRight, 5);
    key(kMenuKey);
    EXPECT_EQ(app_cur_id, 3u);
    EXPECT_EQ(pref_get(pref_f::lcd_brightness), 61);
    app_request(10);
    keys(kRight, 5);
    key(kDown);
    keys(kLeft, 3);
    key(kDown);
    key(kLeft);
    key(kOk);
    EXPECT_EQ(app_cur_id, 3u);
    EXPECT_EQ(pref_get(pref_f::lcd_brightness), 63);
    EXPECT_EQ(pref_get(pref_f::lcd_level_2), 0);
    EXPECT_EQ(pref_get(pref_f::lcd_level_3), 62);
    EXPECT_EQ(sys_status.lcd_brightness_cur[0], 63u);
    EXPECT_EQ(sys_status.lcd_brightness_cur[1], 0u);
    EXPECT_EQ(sys_status.lcd_brightness_cur[2], 62u);
    // Up from the first row wraps to the last.
    app_request(10);
    key(kUp);
    key(kLeft);
    key(kOk);
    EXPECT_EQ(pref_get(pref_f::lcd_level_3), 61);
  });
}

}  // namespace
