// The password popup where the applications ask for it: the mass-storage
// application before the card goes to the computer, the thumbnail browser
// before a delete, the desktop. Keys reach the popup through each
// application's handler as the framework posts them (after its remap), and
// an accepted password is not asked again in the power cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/apps.h"
#include "app/desktop.h"
#include "app/menus.h"
#include "app/msc_app.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "app/thumb.h"
#include "mw/amp_usb.h"
#include "password_keys.h"
#include "ui_fixture.h"

// Application 37: with the switch on the popup comes first and the class
// waits for the password; a wrong one offers nothing, the cancel posts the
// leave message; once accepted, the next start (the stop clears the
// verified byte) goes straight to the computer.
using namespace pwtest;

TEST(PasswordMsc, TheCardGoesToTheComputerOnlyAfterTheRightPassword) {
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    fwh::Run r = ui::in_firmware([&] {
      fresh_power_cycle(1);
      ui::TableGuard table({&app_msc}, APP_ID_MSC);
      msc_app_start();
      EXPECT_TRUE(app_msc.attr & MSC_APP_PASSWORD_UP);
      EXPECT_EQ(popup_current(), msc_app_password_popup());
      EXPECT_TRUE(ui::osd().visible(534));
      EXPECT_EQ(ui::osd().string_of[537], 678);
      EXPECT_EQ(mw_usb_get_class(), 0) << "no class before the password";
      // Keys the popup does not take while it is up are ignored.
      EXPECT_EQ(msc_app_on_message(0xfffe0010u), 0);
      for (const std::string& t : e.typed) {
        if (t == "C") {
          ui::take_msgs(3);
          EXPECT_EQ(msc_app_on_message(0xfffe000cu), 0);
          EXPECT_EQ(ui::take_msgs(3), std::vector<std::uint32_t>{0x30000u});
        } else {
          type(msc_app_on_message, t);
        }
      }
      EXPECT_EQ(popup_current() == nullptr, e.accepted || e.typed.back() == "C");
      EXPECT_EQ((app_msc.attr & MSC_APP_PASSWORD_UP) != 0, !e.accepted && e.typed.back() != "C");
      EXPECT_EQ(mw_usb_get_class(), e.accepted ? 1 : 0);
      EXPECT_EQ(sys_status.usb_status, e.accepted ? 2 : 0);
      EXPECT_EQ(popup_password_accepted(), e.accepted ? 1 : 0);

      // Out (the cable went) and in again: the popup only when no password
      // was accepted; nothing of an entry left half done remains.
      msc_app_stop();
      EXPECT_EQ(app_msc.attr & MSC_APP_PASSWORD_UP, 0u);
      EXPECT_EQ(popup_current(), nullptr);
      EXPECT_EQ(sys_status.password_verified, 0);
      EXPECT_EQ(mw_usb_get_class(), 0);
      msc_app_start();
      EXPECT_EQ((app_msc.attr & MSC_APP_PASSWORD_UP) != 0, !e.accepted);
      EXPECT_EQ(mw_usb_get_class(), e.accepted ? 1 : 0);
      if (!e.accepted) {
        EXPECT_EQ(popup_entry_display(), std::string("--------"));
      }
      msc_app_stop();
    });
    const bool ok_line = r.console.find("PW VERIFY OK") != std::string::npos;
    EXPECT_EQ(ok_line, e.accepted);
    EXPECT_EQ(r.console.find("90817263"), std::string::npos) << "the password reached the console";
  }
}

// The switch off (the default): no popup, the drives go at once.
TEST(PasswordMsc, TheSwitchOffAsksNothing) {
  ui::in_firmware([] {
    fresh_power_cycle(0);
    ui::TableGuard table({&app_msc}, APP_ID_MSC);
    msc_app_start();
    EXPECT_EQ(app_msc.attr & MSC_APP_PASSWORD_UP, 0u);
    EXPECT_EQ(popup_current(), nullptr);
    EXPECT_EQ(mw_usb_get_class(), 1);
    msc_app_stop();
  });
}

// The desktop's password popup takes the desktop's keys while its popup
// bit is set; the accepted password clears the desktop's marks.
TEST(PasswordDesktop, ThePopupTakesTheKeysUntilThePasswordMatches) {
  for (const Entry& e : kEntries) {
    if (e.typed.back() == "C") continue;  // the desktop's popup has no cancel of its own
    SCOPED_TRACE(e.name);
    ui::in_firmware([&] {
      fresh_power_cycle(1);
      ui::TableGuard table({&app_desktop}, APP_ID_DESKTOP);
      app_desktop.flags |= 0x04;  // active
      ASSERT_EQ(setup_password_open(), 0);
      EXPECT_EQ(sys_status.password_state, 0);
      EXPECT_TRUE(app_desktop.flags & DESKTOP_FLAG_POPUP);
      EXPECT_EQ(setup_desktop_popup & 0x02u, 0x02u);
      for (const std::string& t : e.typed) type(desktop_app_on_message, t);
      EXPECT_EQ(popup_current() == nullptr, e.accepted);
      EXPECT_EQ((app_desktop.flags & DESKTOP_FLAG_POPUP) != 0, !e.accepted);
      EXPECT_EQ(setup_desktop_popup & 0x02u, e.accepted ? 0u : 0x02u);
      EXPECT_EQ(sys_status.password_state, e.accepted ? 0xff : 0);
      popup_hide_all();
      setup_desktop_popup = 0;
      app_desktop.flags = 0x10c;
    });
  }
}
