// The video recorder's card-slot refresh on the end of an asynchronous file
// operation, when its refresh byte is set: the root drive is selected again
// (cleared, then set to the active slot's letter) only when the root is the
// active slot; the record key goes round the queue in every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rec_fixture.h"  // the harness first: its board header names what the boot options define
#include "app/app.h"
#include "app/rec_video.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "card_insert.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"

namespace {

std::vector<std::uint32_t> drain() {
  std::vector<std::uint32_t> v;
  std::uint32_t m = 0;
  while (hmi_trcv_msg(&m, 0) == E_OK) v.push_back(m);
  return v;
}

// Recorder 17 in its preview with card_act 4 (slot 3, drive D).
void preview_17() {
  rectest::start_with_card(rec_dv_app);
  rec_dv_app.on_message(1);
  sys_status.sensor_jack = 1;
  drain();
}

// The refresh with the root index `root` before; the root index after.
int refresh_with_root(int root) {
  preview_17();
  AMP_sys_cmd_83(static_cast<std::uint32_t>(root));
  sys_status.card_slot_refresh = 1;
  rec_dv_app.on_message(0x40060000u);
  EXPECT_EQ(sys_status.card_slot_refresh, 0);
  // The record key once (a selected card's DCF messages may come with it).
  const std::vector<std::uint32_t> posted = drain();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), 0xfffe000cu), 1) << "root " << root;
  return AMP_sys_cmd_84();
}

TEST(RecCardRefresh, RootOfTheActiveSlotIsSelectedAgain) {
  rectest::in_firmware([] {
    // No card in D: selecting D again leaves no root; another root stays.
    EXPECT_EQ(refresh_with_root(3), -1) << "the root of the active slot was not selected again";
    EXPECT_EQ(refresh_with_root(0), 0) << "a root of another slot was touched";
    // With the card in D the root is D again.
    tsup::require_tool("mkfs.fat");
    ASSERT_TRUE(fwcard::insert_card(tsup::fat_image("rec_card_refresh.img", 64, 32)));
    ASSERT_EQ(app_dmf_config_type2(), 0);
    EXPECT_EQ(refresh_with_root(3), 3) << "another drive than the active slot's was selected";
    EXPECT_EQ(sys_status.card_ready_state, 2);
    app_switch_to(0);
  });
}

}  // namespace
