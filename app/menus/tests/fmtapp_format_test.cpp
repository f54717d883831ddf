// The format application (11) on the board's SD card, driven as the main
// loop drives it: keys as its remap row delivers them (up/down arrive as
// left/right), timer ticks to their handlers, the middleware's format
// answer. The cards are made by mkfs.fat and read back by fsck.fat and
// mtools; the options the card services pick are checked against the
// formatter and the insertion's own cluster check.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/card.h"
#include "app/format_app.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "board/board.h"
#include "fmt_fixture.h"
#include "mw/amp.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"

namespace {

using fmtt::Camera;

// The options by card size: what the start's cluster check accepts, the
// type its cluster count allows.
TEST(FormatOptions, ByCardSize) {
  struct Case {
    std::uint64_t mib;
    const char* options;
  };
  const Case cases[] = {
      {8, ""},            {16, ""},
      {17, ""},           // 16 KB clusters: FAT12, the SD rules' own layout
      {63, ""},           {64, "FAT16,spc=32"},
      {1023, "FAT16,spc=32"},
      {1024, "FAT16,spc=32"},  // 65518 clusters: FAT16 still holds them
      {1025, "FAT16,spc=64"},  {2047, "FAT16,spc=64"},
      {2048, "FAT32,spc=32"},  // 32 KB clusters would be 65528: past FAT16
      {2049, "FAT32,spc=64"},  {4096, "FAT32,spc=64"},
      {32768, "FAT32,spc=64"}, {4194303, "FAT32,spc=64"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(app_card_format_options(c.mib * 2048, 512), c.options) << c.mib << " MiB";
  }
  // 4 KB sectors count the same bytes.
  EXPECT_STREQ(app_card_format_options(1024ull * 256, 4096), "FAT16,spc=32");
}

// Each card formatted by the application comes out as the cluster check
// wants it: the old files gone, fsck.fat clean, minfo's cluster size, and
// the check run on the new volume flags nothing. A 1 GiB card of 4 KB
// FAT32 clusters first asks "FORMAT PARAMETER IS NOT OPTIMUM! FORMAT? ".
TEST(FormatApp, FormatsTheActiveCardAsTheClusterCheckWants) {
  struct Case {
    const char* name;
    const char* size;
    int fat_bits, spc;
    bool small;           // the insertion flags its clusters
    const char* fat;      // minfo's type after the format
    unsigned new_spc;
  };
  const Case cases[] = {
      {"g1_fat32_4k", "1G", 32, 8, true, "FAT16", 32},
      {"m1536_fat32", "1536M", 32, 8, true, "FAT16", 64},
      {"g4_fat32_4k", "4G", 32, 8, true, "FAT32", 64},
      {"m40_fat16", "40M", 16, 4, true, "FAT12", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = fmtt::card_with_old_files(c.name, c.size, c.fat_bits, c.spc);
    Camera cam;
    cam.run(img, [&] {
      EXPECT_EQ(sys_status.card_small_cluster, c.small ? 1 : 0);
      cam.open_format();
      EXPECT_EQ(format_popup_q1()->title, c.small ? 128u : 126u);
      EXPECT_EQ(sys_status.format_pending, 0);
      EXPECT_EQ(popup_current(), format_popup_q1());
      EXPECT_EQ(popup_current()->selection, 2u) << "NO stands selected";
      cam.key(fmtt::kKeyUp);
      cam.key(fmtt::kKeyOk);
      ASSERT_EQ(app_format.attr, FORMAT_Q2_UP);
      EXPECT_EQ(popup_current()->title, 127u);
      EXPECT_EQ(popup_current()->selection, 2u);
      cam.key(fmtt::kKeyUp);
      cam.key(fmtt::kKeyOk);
      EXPECT_EQ(app_format.attr, FORMAT_RUNNING);
      EXPECT_TRUE(app_format.flags & APP_FLAG_BUSY);
      cam.loop_until([] { return (app_format.attr & FORMAT_RUNNING) == 0; }, 120000);
      ASSERT_EQ(app_format.attr, FORMAT_DONE_UP);
      EXPECT_EQ(popup_current()->title, 131u);
      EXPECT_FALSE(app_format.flags & APP_FLAG_BUSY);
      EXPECT_GT(sys_status.card_format, 0);
      ff_dev_info_t dev{};
      ASSERT_EQ(ff_getdev('D', &dev), 0);
      EXPECT_EQ(dev.sectors_per_cluster, c.new_spc);
      sys_status.card_small_cluster = 0;
      EXPECT_EQ(app_card_check_cluster_size(3, 'D'), 0) << "the next start asks nothing";
      EXPECT_EQ(sys_status.card_small_cluster, 0);
      EXPECT_EQ(AMP_sys_cmd_84(), 3) << "the drive is the middleware's root again";
      cam.key(fmtt::kKeyOk);
      EXPECT_EQ(app_format.attr, 0u);
      EXPECT_EQ(app_cur_id, 17u) << "back to the recorder";
    });
    tsup::expect_fsck_clean(img, fmtt::partition_offset(img));
    const std::string info = fmtt::minfo(img);
    EXPECT_NE(info.find("cluster size: " + std::to_string(c.new_spc) + " sectors\n"), std::string::npos) << info;
    EXPECT_NE(info.find(c.fat), std::string::npos) << info;
    const std::string dir = fmtt::mdir(img);
    EXPECT_EQ(dir.find("OLD"), std::string::npos) << dir;
  }
}

// The card services' message for small clusters opens the application
// over the recorder through the framework, with the not-optimum question.
TEST(FormatApp, TheFrameworkOpensItForACardOfSmallClusters) {
  const std::string img = fmtt::card_with_old_files("framework", "1G", 32, 8);
  Camera cam;
  cam.run(img, [&] {
    ASSERT_EQ(sys_status.card_small_cluster, 1);
    hmi_send_msg(APP_CARD_MSG_SMALL_CLUSTER);
    cam.loop_for(200);
    ASSERT_EQ(app_cur_id, APP_ID_FORMAT);
    EXPECT_EQ(app_format.parent, 17u);
    EXPECT_EQ(popup_current(), format_popup_q1());
    EXPECT_EQ(format_popup_q1()->title, 128u);
    EXPECT_EQ(sys_status.format_pending, 0);
    EXPECT_EQ(sys_status.card_small_cluster, 0);
    cam.key(fmtt::kKeyOk);
    EXPECT_EQ(app_cur_id, 17u);
  });
}

// NO at the first or the second question formats nothing and returns to
// the camera mode's application; the card keeps its files and its layout.
TEST(FormatApp, NoAtEitherQuestionFormatsNothing) {
  for (int at : {1, 2}) {
    SCOPED_TRACE(at);
    const std::string img = fmtt::card_with_old_files("no_q" + std::to_string(at), "200M", 16, 8);
    const std::string info_before = fmtt::minfo(img);
    Camera cam;
    cam.run(img, [&] {
      cam.open_format();
      if (at == 2) {
        cam.key(fmtt::kKeyUp);
        cam.key(fmtt::kKeyOk);
        ASSERT_EQ(app_format.attr, FORMAT_Q2_UP);
      }
      // Right and left wrap: the selection comes back to NO.
      cam.key(fmtt::kKeyDown);
      cam.key(fmtt::kKeyUp);
      EXPECT_EQ(popup_current()->selection, 2u);
      cam.key(fmtt::kKeyOk);
      EXPECT_EQ(app_format.attr, 0u);
      EXPECT_EQ(app_cur_id, 17u);
      cam.loop_for(2000);
    });
    fmtt::expect_untouched(img, info_before);
  }
}

// The format refused or failed: an application busy elsewhere refuses it
// at once; a write-protected card fails in the middleware. Both show
// "FORMAT FAILED!", whose SET leaves; the card keeps its files.
TEST(FormatApp, RefusedOrFailedShowsFormatFailed) {
  for (const char* why : {"busy", "protected"}) {
    SCOPED_TRACE(why);
    const std::string img = fmtt::card_with_old_files(std::string("fail_") + why, "200M", 16, 8);
    const std::string info_before = fmtt::minfo(img);
    Camera cam;
    cam.run(img, [&] {
      cam.open_format();
      const bool busy = std::string(why) == "busy";
      if (busy) cam.parent().flags |= APP_FLAG_BUSY;
      else fwh::board().cards().set_write_protect(true);
      cam.key(fmtt::kKeyUp);
      cam.key(fmtt::kKeyOk);
      cam.key(fmtt::kKeyUp);
      cam.key(fmtt::kKeyOk);
      cam.loop_until([] { return (app_format.attr & FORMAT_RUNNING) == 0; }, 60000);
      EXPECT_EQ(app_format.attr, FORMAT_FAIL_UP);
      ASSERT_NE(popup_current(), nullptr);
      EXPECT_EQ(popup_current()->title, 129u);
      EXPECT_FALSE(app_format.flags & APP_FLAG_BUSY);
      cam.parent().flags &= ~APP_FLAG_BUSY;
      cam.key(fmtt::kKeyOk);
      EXPECT_EQ(app_format.attr, 0u);
      EXPECT_EQ(app_cur_id, 17u);
      if (!busy) fwh::board().cards().set_write_protect(false);
    });
    fmtt::expect_untouched(img, info_before);
  }
}

// The card pulled while the format runs: every message meanwhile is
// consumed, the format's failure ends the progress, and the application
// either leaves (no usable card) or shows the failure; it is never left
// busy. Pulled before the second YES: the card's removal reaches the
// application instead of a format.
TEST(FormatApp, CardPulledWhileFormattingEndsWithoutHanging) {
  for (std::uint64_t after : {0u, 20u, 200u}) {
    SCOPED_TRACE(after);
    const std::string img = fmtt::card_with_old_files("pulled" + std::to_string(after), "1G", 32, 8);
    Camera cam;
    cam.run(img, [&] {
      cam.open_format();
      cam.key(fmtt::kKeyUp);
      cam.key(fmtt::kKeyOk);
      cam.key(fmtt::kKeyUp);
      fwh::board().world().faults().arm("card.remove", after, 1);
      // The second YES straight to the application: the format runs in the
      // middleware's task while the messages go on.
      EXPECT_EQ(cam.deliver(HMSG_USER_OK), 0);
      EXPECT_EQ(app_format.attr & FORMAT_RUNNING, FORMAT_RUNNING);
      EXPECT_EQ(cam.deliver(HMSG_USER_OK), 0) << "consumed while running";
      EXPECT_EQ(cam.deliver(0xf0010001u), 0) << "consumed while running";
      cam.loop_until([] { return (app_format.attr & FORMAT_RUNNING) == 0; }, 120000);
      fwh::board().world().faults().disarm("card.remove");
      EXPECT_EQ(app_format.attr & FORMAT_RUNNING, 0u);
      EXPECT_FALSE(app_format.flags & APP_FLAG_BUSY);
      cam.loop_for(3000);
      if (app_cur_id == APP_ID_FORMAT) {
        ASSERT_NE(popup_current(), nullptr);
        const UW title = popup_current()->title;
        EXPECT_TRUE(title == 129u || title == 59u) << title;
        cam.key(fmtt::kKeyOk);
      }
      EXPECT_EQ(app_cur_id, 17u);
      scardmgr_status_t st{};
      EXPECT_TRUE(scardmgr_get_status(SCM_SLOT_SD, &st) < 0 || st.present == 0) << "the card was pulled";
    });
  }
  // No card at the second YES.
  const std::string img = fmtt::card_with_old_files("gone_q2", "200M", 16, 8);
  Camera cam;
  cam.run(img, [&] {
    cam.open_format();
    cam.key(fmtt::kKeyUp);
    cam.key(fmtt::kKeyOk);
    cam.key(fmtt::kKeyUp);
    sys_status.card_act = 0;
    cam.key(fmtt::kKeyOk);
    EXPECT_EQ(app_format.attr & FORMAT_RUNNING, 0u);
    EXPECT_EQ(app_cur_id, 17u) << "the removal event left the application";
  });
}

// A card insertion finishing while the second question is up shows
// "CARD ABSENT. OPERATION FAILED."; a format failing after it still shows
// "FORMAT FAILED!". Other card events leave at once.
TEST(FormatApp, CardEventsAtTheQuestions) {
  const std::string img = fmtt::card_with_old_files("events", "200M", 16, 8);
  Camera cam;
  cam.run(img, [&] {
    cam.open_format();
    cam.key(fmtt::kKeyUp);
    cam.key(fmtt::kKeyOk);
    EXPECT_EQ(cam.deliver(0xf0020003u), -1);
    EXPECT_EQ(app_format.attr, FORMAT_FAIL_UP);
    EXPECT_EQ(popup_current()->title, 59u);
    cam.key(fmtt::kKeyOk);
    EXPECT_EQ(app_cur_id, 17u);

    cam.open_format();
    cam.key(fmtt::kKeyUp);
    cam.key(fmtt::kKeyOk);
    fwh::board().cards().set_write_protect(true);
    cam.key(fmtt::kKeyUp);
    cam.key(fmtt::kKeyOk);
    cam.loop_until([] { return (app_format.attr & FORMAT_RUNNING) == 0; }, 60000);
    EXPECT_EQ(popup_current()->title, 129u);
    cam.key(fmtt::kKeyOk);
    fwh::board().cards().set_write_protect(false);

    // At the first question an insertion's end leaves.
    cam.open_format();
    cam.deliver(0xf0020003u);
    EXPECT_EQ(app_cur_id, 17u);
  });
}

// After a successful format with the DMF's configuration flag the three
// last-index words read 0x40ca0000 and are saved at once.
TEST(FormatApp, ResetsTheFileNumberingWhenThePreferenceAsks) {
  const std::string img = fmtt::card_with_old_files("numbering", "200M", 16, 8);
  Camera cam;
  cam.run(img, [&] {
    pref_set(pref_f::dmf_cfg_flag, 1);
    pref_set(pref_f::dmf_video_last_index, 0x40cb0005);
    cam.open_format();
    cam.key(fmtt::kKeyUp);
    cam.key(fmtt::kKeyOk);
    cam.key(fmtt::kKeyUp);
    cam.key(fmtt::kKeyOk);
    cam.loop_until([] { return (app_format.attr & FORMAT_RUNNING) == 0; }, 60000);
    ASSERT_EQ(app_format.attr, FORMAT_DONE_UP);
    pref_set(pref_f::dmf_video_last_index, 0);
    ASSERT_EQ(pref_load(), 0);
    EXPECT_EQ(static_cast<UW>(pref_get(pref_f::dmf_video_last_index)), 0x40ca0000u);
    EXPECT_EQ(static_cast<UW>(pref_get(pref_f::dmf_photo_last_index)), 0x40ca0000u);
    EXPECT_EQ(static_cast<UW>(pref_get(pref_f::dmf_sound_last_index)), 0x40ca0000u);
    cam.key(fmtt::kKeyOk);
  });
}

// The application of the camera mode, in the order the conditions are
// tested.
TEST(FormatApp, ReturnsToTheCameraModesApplication) {
  struct Case {
    const char* name;
    int dsc, mode;
    UB sensor, avin;
    UW expect;
  };
  const Case cases[] = {
      {"menu", 1, 1, 1, 0, 3},        {"thumbs", 0, 3, 1, 0, 22},   {"mode4", 0, 4, 1, 0, 38},
      {"sensor", 0, 1, 19, 1, 17},    {"avin", 0, 1, 0, 1, 18},     {"sensor20", 0, 1, 20, 0, 0},
  };
  const std::string img = fmtt::card_with_old_files("leave", "200M", 16, 8);
  Camera cam;
  cam.run(img, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      pref_set(pref_f::dsc_type, c.dsc);
      pref_set(pref_f::mode, c.mode);
      sys_status.sensor_mode = c.sensor;
      sys_status.avin_plugin_flag = c.avin;
      sys_status.thumb_app_id = 22;
      cam.open_format();
      cam.key(fmtt::kKeyOk);  // NO
      EXPECT_EQ(app_cur_id, c.expect == 0 ? APP_ID_FORMAT : c.expect);
      if (c.expect == 0) {
        EXPECT_EQ(app_format.attr, 0u);
      }
    }
  });
}

}  // namespace
