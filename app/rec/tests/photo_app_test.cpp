// Application 20 in the firmware with a card in the slot: the shutter is
// refused with the card's status message when the card is write-protected
// ("CARD PROTECTED", 7) or full ("CARD FULL", 8, blinking), and with room the
// half and full presses go through the still preview to a capture sequence.
#include <gtest/gtest.h>

#include <string>

#include "app/app.h"
#include "app/card.h"
#include "app/keys.h"
#include "app/photo_app.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "rec_fixture.h"
#include "test_support/card_image.h"

namespace {

void started() {
  rectest::start_with_card(photo_app);
  photo_app.on_message(1);  // the photo recorder's preview
}

TEST(PhotoApp, ShutterRefusedByTheCardWithItsStatusAndTakenWithRoom) {
  const std::string img = tsup::fat_image("photo_app_card.img", 64, 32);
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 60 * sim::kSec;
  struct Case {
    const char* name;
    UB write_protect;
    UW time_left;
    UW status;  // 0: none shown
    UB blink;
    bool captures;
  } cases[] = {{"protected", 1, 3600, 7, 1, false}, {"full", 0, 0, 8, 2, false}, {"room", 0, 3600, 0, 0, true}};
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        ASSERT_EQ(app_dmf_config_type9(), 0);
        ASSERT_TRUE(fwcard::insert_card(img));
        app_card_insert_process(3);
        dly_tsk(2000);
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          started();
          ASSERT_NE(photo_app.flags & APP_FLAG_READY, 0u);
          sys_status.card_write_protect = c.write_protect;
          sys_status.rec_time_left = c.time_left;
          sys_status.status_msg_id = 0;
          sys_status.status_blink_mode = 0;
          if (c.captures) {
            photo_app.on_message(0xfffe000du);  // half press: the still preview
            EXPECT_NE(photo_app.attr & PHOTO_ST_STILL_PREVIEW, 0u);
            EXPECT_NE(photo_app.flags & APP_FLAG_BUSY, 0u);
          }
          photo_app.on_message(0xfffe000eu);
          EXPECT_EQ(sys_status.status_msg_id, c.status);
          EXPECT_EQ(sys_status.status_blink_mode, c.blink);
          EXPECT_EQ((photo_app.attr & PHOTO_ST_SEQUENCE) != 0, c.captures);
          EXPECT_EQ((photo_app.flags & PHOTO_FLAG_WRITING) != 0, c.captures);
          if (c.captures) {
            photo_app.on_message(0x40030003u);  // the picture is written
            EXPECT_EQ(photo_app.attr & PHOTO_ST_SEQUENCE, 0u);
            EXPECT_EQ(photo_app.flags & (APP_FLAG_BUSY | PHOTO_FLAG_WRITING), 0u);
          }
          app_switch_to(0);
        }
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail << "\n" << r.console.substr(r.console.size() > 5000 ? r.console.size() - 5000 : 0);
  std::remove(img.c_str());
}

}  // namespace
