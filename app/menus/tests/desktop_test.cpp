// The desktop (56) over a recording parent: its page list and menus as the
// keys reach them, the shortcut to one page at the kept index, the leave
// keys, the messages it passes on, and the end of a format: only the
// desktop's own format ends in it, the middleware's other 0x40060000 go to
// the parent. The FORMAT item's question and format run on a card made by
// mkfs.fat, read back by fsck.fat and mtools.
#include <gtest/gtest.h>

#include <string>

#include "app/desktop.h"
#include "app/format_app.h"
#include "app/settings_files.h"
#include "fmt_fixture.h"
#include "menu_fixture.h"
#include "mw/amp.h"
#include "sys/hmi.h"

namespace {

using namespace menu_test;
using ui::osd;

constexpr UW kFormatEnd = 0x40060000u, kFormatFail = 0x40060001u;

struct Desktop {
  app_info_t parent{20, 1, 0, 0, 0, APP_FLAG_STARTED | APP_FLAG_READY, 0, parent_on_message, app_request,
                    parent_start, parent_stop};
  ui::TableGuard table{{&parent, &app_desktop}, 20};
  Desktop() {
    parent_got().clear();
    app_root.child = 20;
    parent.parent = 0;
    sensor_dev_board_init();
    sensor_dev_init_modes();
    desktop_reset();
    pref_set(pref_f::auto_record, 0);
    sys_status.card_event_skip = 0;
  }
  ~Desktop() {
    if (app_cur_id != 20) app_request(20);
    popup_hide_all();
    app_root.child = 0;
    desktop_reset();
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
};

// The HMI codes posted since the last drain.
std::vector<UW> drained() {
  std::vector<UW> v;
  std::uint32_t m = 0;
  while (hmi_trcv_msg(&m, 0) == E_OK) v.push_back(m);
  return v;
}

// The normal desktop: the page list on MOVIE, right to SETUP, OK opens its
// menu (TV TYPE first), the cursor moves; the menu key leaves with the
// index kept, and the shortcut to the setup page opens it there; left on
// a shortcut page leaves too.
TEST(DesktopApp, PageListMenusAndShortcut) {
  ui::in_firmware([] {
    Desktop d;
    drained();
    app_request(APP_ID_DESKTOP);
    ASSERT_EQ(app_cur_id, APP_ID_DESKTOP);
    EXPECT_NE(app_desktop.flags & DESKTOP_FLAG_FILES, 0u);
    EXPECT_TRUE(osd().visible(467));
    EXPECT_EQ(string_of(468), 406);  // MOVIE
    key(kRight);
    EXPECT_EQ(string_of(468), 733);  // SETUP
    key(kOk);
    ASSERT_EQ(desktop_view().list, &desktop_page_list[2]);
    EXPECT_EQ(string_of(449), 733);
    EXPECT_EQ(string_of(455), 563);  // TV TYPE
    EXPECT_EQ(string_of(457), 107);  // TIME AND DATE
    keys(kDown, 2);
    EXPECT_EQ(desktop_view().index, 2);
    // Up and down never reach the parent.
    EXPECT_TRUE(parent_got().empty());
    key(kMenuKey);
    EXPECT_EQ(app_cur_id, 20u);
    EXPECT_EQ(desktop_view().kept_index, 2);
    EXPECT_TRUE(drained().empty());  // no automatic recording asked

    desktop_shortcut_set(1, 3);
    pref_set(pref_f::auto_record, 1);
    app_request(APP_ID_DESKTOP);
    ASSERT_EQ(desktop_view().list, &desktop_page_list[2]);
    EXPECT_EQ(desktop_view().index, 2);
    key(kDown);
    EXPECT_EQ(desktop_view().index, 3);
    key(kLeft);
    EXPECT_EQ(app_cur_id, 20u);
    EXPECT_EQ(desktop_view().kept_index, 3);
    const std::vector<UW> posted = drained();
    EXPECT_NE(std::find(posted.begin(), posted.end(), 0x150004u), posted.end());
    // A menu index without a page of setup items opens the normal desktop.
    desktop_shortcut_set(1, 5);
    app_request(APP_ID_DESKTOP);
    EXPECT_EQ(string_of(468), 406);
    EXPECT_EQ(desktop_view().list, nullptr);
  });
}

// A value set through the widget: QUALITY of the video page (shortcut 2)
// from H to M; the menu files decide only at the first start.
TEST(DesktopApp, ValueSetThroughTheMenu) {
  ui::in_firmware([] {
    Desktop d;
    pref_set(pref_f::video_quality, 0);
    desktop_shortcut_set(1, 2);
    app_request(APP_ID_DESKTOP);
    ASSERT_EQ(desktop_view().list, &desktop_page_list[0]);
    EXPECT_EQ(string_of(455), 384);  // QUALITY
    key(kOk);                        // the value selector
    key(kDown);                      // the next enabled choice
    key(kOk);
    EXPECT_EQ(pref_get(pref_f::video_quality), 1);
    EXPECT_EQ(app_cur_id, APP_ID_DESKTOP);
    EXPECT_TRUE(parent_got().empty());
  });
}

// Messages: the format codes without the desktop's own format go to the
// parent (the middleware's deletions end with them as well); a card event
// after a storage selection is dropped once; otherwise it closes the
// desktop and reaches the parent; the rest goes to the parent.
TEST(DesktopApp, MessagesItPassesOn) {
  ui::in_firmware([] {
    Desktop d;
    desktop_shortcut_set(1, 3);
    app_request(APP_ID_DESKTOP);
    ASSERT_EQ(app_cur_id, APP_ID_DESKTOP);
    EXPECT_EQ(app_desktop.on_message(kFormatEnd), 0);
    EXPECT_EQ(app_desktop.on_message(kFormatFail), 0);
    EXPECT_EQ(app_desktop.on_message(0xf1000123u), 0);
    EXPECT_EQ(parent_got(), (std::vector<UW>{kFormatEnd, kFormatFail, 0xf1000123u}));
    EXPECT_EQ(app_cur_id, APP_ID_DESKTOP);
    sys_status.card_event_skip = 1;
    app_desktop.on_message(0xf0020004u);
    EXPECT_EQ(sys_status.card_event_skip, 0u);
    EXPECT_EQ(app_cur_id, APP_ID_DESKTOP);
    EXPECT_EQ(parent_got().size(), 3u);
    app_desktop.on_message(0xf0020004u);
    EXPECT_EQ(app_cur_id, 20u);
    EXPECT_EQ(parent_got().back(), 0xf0020004u);
    // Not running: refused.
    EXPECT_EQ(app_desktop.on_message(0xfffe0011u), -1);
  });
}

// FORMAT "YES" after the card's write-protect switch was moved on with the
// card in: "CARD PROTECTED" blinks over five ticks of timer 2 with the keys
// blocked, the desktop stays and the card is not touched. The switch moved
// off again, the same YES asks the format's question.
TEST(DesktopApp, FormatOnAProtectedCardBlinks) {
  const std::string img = fmtt::card_with_old_files("desk_wp", "100M", 16, 4);
  const std::string before = fmtt::minfo(img);
  ui::in_firmware([&] {
    ASSERT_EQ(app_dmf_config_type2(), 0);
    svc::clear_card_state();
    svc::insert_scanned(img);
    ASSERT_EQ(sys_status.card_attr, 0u) << "the card went in writable";
    fwh::board().cards().set_write_protect(true);
    Desktop d;
    desktop_shortcut_set(1, 3);
    app_request(APP_ID_DESKTOP);
    keys(kDown, 5);
    EXPECT_EQ(string_of(455 + 1), 124);  // FORMAT on the second row of its screen
    key(kOk);
    key(kDown);  // YES
    key(kOk);
    EXPECT_EQ(string_of(0x4f), 57);
    EXPECT_EQ(sys_status.card_attr, 1u);
    EXPECT_EQ(app_key_block, 1u);
    EXPECT_EQ(app_desktop.flags & DESKTOP_FLAG_POPUP, 0u) << "the format's question over a protected card";
    for (int tick = 1; tick <= 5; ++tick) {
      EXPECT_EQ(app_key_block, 1u) << tick;
      app_timer_tick(2);
    }
    EXPECT_EQ(app_key_block, 0u);
    EXPECT_FALSE(osd().visible(0x4f));
    EXPECT_EQ(app_desktop.flags & (DESKTOP_FLAG_POPUP | DESKTOP_FLAG_FORMATTING), 0u);
    EXPECT_EQ(app_cur_id, APP_ID_DESKTOP);

    fwh::board().cards().set_write_protect(false);
    key(kOk);  // the FORMAT row again, its YES kept
    key(kOk);
    EXPECT_EQ(sys_status.card_attr, 0u);
    ASSERT_NE(app_desktop.flags & DESKTOP_FLAG_POPUP, 0u) << "no format question once the switch is off";
    EXPECT_EQ(popup_current(), setup_format_popup());
    EXPECT_EQ(popup_current()->selection, 2u);  // NO
    key(kOk);
    EXPECT_EQ(app_desktop.flags & (DESKTOP_FLAG_POPUP | DESKTOP_FLAG_FORMATTING), 0u);
  });
  fmtt::expect_untouched(img, before);
  std::remove(img.c_str());
}

// The card pulled while the desktop's own format runs: the desktop goes to
// its parent, which gets the format's end. Opened again later, the desktop
// takes the middleware's next 0x40060000 (another job's end) for no format
// of its own: it answers nothing, and the file numbers are not reset as at
// a format's end.
TEST(DesktopFormat, ACardPulledDuringItsFormatLeavesNoFormatPending) {
  const std::string img = fmtt::card_with_old_files("desk_pull", "100M", 16, 4);
  fmtt::Camera cam;
  cam.run(img, [&] {
    desktop_reset();
    desktop_shortcut_set(1, 3);
    app_switch_to(APP_ID_DESKTOP);
    ASSERT_EQ(app_cur_id, APP_ID_DESKTOP);
    for (int k = 0; k < 5; ++k) cam.key(0xfffe0001u);
    cam.key(0xfffe0011u);
    cam.key(0xfffe0001u);
    cam.key(0xfffe0011u);  // FORMAT's question, NO first
    cam.key(0xfffe0000u);  // YES
    cam.key(0xfffe0011u);
    ASSERT_NE(app_desktop.flags & DESKTOP_FLAG_FORMATTING, 0u) << "the format did not start";
    sys_status.card_event_skip = 0;
    cam.deliver(0xf0020004u);  // the card is pulled
    ASSERT_NE(app_cur_id, static_cast<UW>(APP_ID_DESKTOP));
    cam.loop_for(3000);
    EXPECT_EQ(app_key_block, 0u) << "the keys stay blocked over the parent";
    EXPECT_EQ(app_desktop.flags & DESKTOP_FLAG_FORMATTING, 0u) << "the desktop still waits for its format";
    pref_set(pref_f::dmf_video_last_index, 57);
    app_switch_to(APP_ID_DESKTOP);
    ASSERT_EQ(app_cur_id, static_cast<UW>(APP_ID_DESKTOP));
    EXPECT_EQ(cam.deliver(0x40060000u), -1) << "the desktop took another job's end for its format's";
    EXPECT_EQ(pref_get(pref_f::dmf_video_last_index), 57) << "a format's end reset the file numbers";
  });
  std::remove(img.c_str());
}

// FORMAT on the card in the slot: the question ("ALL FILES WILL BE
// DELETED!", NO first), NO formats nothing; YES formats: the busy
// animation, the keys blocked until the middleware's answer, which the
// desktop takes; the card is empty, fsck.fat clean, of 32 sectors per
// cluster, and the desktop stays up.
TEST(DesktopFormat, FormatsTheCardFromTheSetupPage) {
  const std::string img = fmtt::card_with_old_files("desk_fmt", "100M", 16, 4);
  const std::string before = fmtt::minfo(img);
  fmtt::Camera cam;
  cam.run(img, [&] {
    desktop_reset();
    desktop_shortcut_set(1, 3);
    app_switch_to(APP_ID_DESKTOP);
    ASSERT_EQ(app_cur_id, APP_ID_DESKTOP);
    const auto to_format_yes = [&] {
      for (int k = 0; k < 5; ++k) cam.key(0xfffe0001u);
      cam.key(0xfffe0011u);
      cam.key(0xfffe0001u);
      cam.key(0xfffe0011u);
    };
    to_format_yes();
    ASSERT_NE(app_desktop.flags & DESKTOP_FLAG_POPUP, 0u);
    ASSERT_EQ(popup_current(), setup_format_popup());
    EXPECT_EQ(popup_current()->title, 127u);
    EXPECT_EQ(popup_current()->selection, 2u);  // NO
    cam.key(0xfffe0011u);
    EXPECT_EQ(app_desktop.flags & DESKTOP_FLAG_POPUP, 0u);
    fmtt::expect_untouched(img, before);
    // Again, and YES this time (the cursor kept its row, the row its YES).
    cam.key(0xfffe0011u);
    cam.key(0xfffe0011u);
    ASSERT_NE(app_desktop.flags & DESKTOP_FLAG_POPUP, 0u);
    cam.key(0xfffe0000u);  // YES
    ASSERT_EQ(popup_current()->selection, 0u);
    cam.key(0xfffe0011u);
    EXPECT_NE(app_desktop.flags & DESKTOP_FLAG_FORMATTING, 0u);
    cam.loop_until([] { return (app_desktop.flags & DESKTOP_FLAG_FORMATTING) == 0; }, 60000);
    EXPECT_EQ(app_key_block, 0u);
    EXPECT_EQ(app_cur_id, APP_ID_DESKTOP);
    EXPECT_TRUE(cam.parent().flags & APP_FLAG_STARTED);
    EXPECT_EQ(AMP_sys_cmd_84(), 3) << "the drive is the middleware's root again";
    // The same code from the middleware now (a deletion's end) is the
    // parent's: the stand-in refuses it, the desktop answers nothing.
    EXPECT_EQ(cam.deliver(0x40060000u), -1);
  });
  const std::string dir = fmtt::mdir(img);
  EXPECT_EQ(dir.find("OLD0001.MP4"), std::string::npos) << dir;
  EXPECT_EQ(dir.find("OLDNOTE.TXT"), std::string::npos) << dir;
  tsup::expect_fsck_clean(img, fmtt::partition_offset(img));
  EXPECT_NE(fmtt::minfo(img).find("cluster size: 32 sectors\n"), std::string::npos) << fmtt::minfo(img);
  std::remove(img.c_str());
}

}  // namespace
