// Photos left on the card: the size estimate of the photo size in use, the
// 12288 K kept free, the DMF's file numbers as a second limit, and the count
// as the photo-taking applications show it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/capture.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "mw/disp_gobj.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "svc_card.h"
#include "mw/amp.h"
#include "sys/extdev.h"

namespace {

constexpr UW kEstimate1080 =
    1920 * 1080 * 2 / 7000;                        // 592 K, photo size index 1
constexpr UW kEstimate720 = 1280 * 720 * 2 / 7000; // 263 K, photo size index 0
constexpr INT kDriveD = 3;

using svc::card_with_free;

INT free_k_of_d() { return AMP_sys_get_free_space(u"D:\\"); }

// The DMF's layout: dirs directories (from 100) of files files each.
void dmf_layout(UH dirs, UH files) {
  dcf_config_t cfg{};
  ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<VP_INT>(&cfg)),
            0);
  cfg.min_dir_num = 100;
  cfg.max_dir_num = static_cast<UH>(100 + dirs - 1);
  cfg.max_file_num = files;
  ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<VP_INT>(&cfg)),
            0);
}

// Free space at and around 12288 K and 12288 K + 7 photos, a card each;
// the DMF's free numbers as the lower limit; the estimate per photo size; a
// size-controlled quality with an unchanged estimate keeps the counts.
TEST(PhotoCount, RemainingBySpaceAndFileNumbers) {
  struct Step {
    UW free_k;      // the card's free space
    UW size_index;  // photo size: 0 1280x720, 1 1920x1080
    UH dirs, files; // DMF layout (0: the default)
    INT want;
    UW by_space;
  };
  constexpr UW kSeven = 12288 + 7 * kEstimate1080;
  const std::vector<Step> steps = {
      {kSeven, 1, 0, 0, 7, 7},
      {kSeven - 2, 1, 0, 0, 6, 6},   // 2 K short of 7
      {kSeven - 2, 0, 0, 0, 15, 15}, // 4142 K over 263 K
      {kSeven - 2, 1, 1, 5, 4, 6},   // 5 numbers, one photo there
      {kSeven - 2, 1, 1, 1, 0, 6},   // no number left
      {12290, 1, 0, 0, 0, 0},
      {12288, 0, 0, 0, 0, 0},
  };
  for (UW free_k : {kSeven, kSeven - 2, 12290u, 12288u}) {
    SCOPED_TRACE(free_k);
    // The insertion takes a cluster of its own, or none: the card that
    // comes out at free_k serves.
    for (UW extra : {2u, 0u, 4u}) {
      bool exact = false;
      const std::string img =
          card_with_free("photos" + std::to_string(free_k), free_k + extra);
      svc::on_card([&] {
        svc::insert_scanned(img);
        if (testing::Test::HasFatalFailure())
          return;
        exact = free_k_of_d() == static_cast<INT>(free_k);
        if (!exact)
          return;
        sensor_dev_board_init();
        sys_status.sensor_mode = 2;
        pref_set(pref_f::photo_quality, 0);
        for (const Step &s : steps) {
          if (s.free_k != free_k)
            continue;
          sys_status.photo_size_index = s.size_index;
          if (s.dirs)
            dmf_layout(s.dirs, s.files);
          else
            dmf_layout(900, 999);
          ASSERT_EQ(app_set_photo_quality_control(), 0);
          EXPECT_EQ(
              pref_get(pref_f::photo_size_k),
              static_cast<W>(s.size_index ? kEstimate1080 : kEstimate720));
          EXPECT_EQ(pref_get(pref_f::photo_remaining), s.want)
              << s.size_index << " " << s.files;
          EXPECT_EQ(pref_get(pref_f::photo_by_space),
                    static_cast<W>(s.by_space));
          EXPECT_EQ(app_calc_remaining_photos(kDriveD), s.want);
        }
        if (free_k != kSeven)
          return;
        // Drives that are not there, and a stored estimate of 0, count nothing.
        EXPECT_EQ(app_calc_remaining_photos(-1), 0);
        EXPECT_EQ(pref_get(pref_f::photo_remaining), 0);
        EXPECT_EQ(app_calc_remaining_photos(-2), 0);
        EXPECT_EQ(app_calc_remaining_photos(26), 0);
        pref_set(pref_f::photo_size_k, 0);
        EXPECT_EQ(app_calc_remaining_photos(kDriveD), 0);
        // Size-controlled quality: an unchanged estimate leaves the counts as
        // the captures left them; a changed one recounts.
        pref_set(pref_f::photo_quality, 3);
        pref_set(pref_f::photo_size_k, static_cast<W>(kEstimate720));
        pref_set(pref_f::photo_remaining, 2);
        sys_status.photo_size_index = 0;
        ASSERT_EQ(app_set_photo_quality_control(), 0);
        EXPECT_EQ(pref_get(pref_f::photo_remaining), 2);
        sys_status.photo_size_index = 1;
        ASSERT_EQ(app_set_photo_quality_control(), 0);
        EXPECT_EQ(pref_get(pref_f::photo_remaining), 7);
      });
      tsup::expect_fsck_clean(img, svc::kPartOffset);
      if (exact)
        break;
      ASSERT_NE(extra, 4u) << "no card with " << free_k << " K free";
    }
  }
}

struct Gui {
  std::vector<std::u16string> string180;
  std::vector<std::pair<long, long>> set_string;
  std::vector<long> shown;
};
Gui g_gui;

int gui_hook(const mw_pending_call_t *c, int *) {
  if (std::strcmp(c->who, "graphics") != 0)
    return 0;
  if (c->cmd == 0xb5000011u) {
    const auto *rec = reinterpret_cast<const gobj_string_update_t *>(c->p2);
    if (rec->string_id == 180)
      g_gui.string180.emplace_back(rec->text);
  }
  if (c->cmd == 0xb5000010u)
    g_gui.set_string.emplace_back(c->p1, c->p2);
  if (c->cmd == 0xb500000cu)
    g_gui.shown.push_back(c->p2);
  return 0;
}

// The count into the caller's word and string 180 ("%d"); object 23 takes
// it in applications 17, 18 and 20, shown only once the application is ready.
TEST(PhotoCount, CountTextAndObject) {
  struct Case {
    UW app, flags, count;
    const char16_t *text;
    bool bound, shown;
  };
  const std::vector<Case> cases = {
      {17, APP_FLAG_READY, 0, u"0", true, true},
      {18, APP_FLAG_READY, 7, u"7", true, true},
      {20, APP_FLAG_READY, 123456, u"123456", true, true},
      {20, 0, 5, u"5", true, false},
      {16, APP_FLAG_READY, 5, u"5", false, false},
      {17, APP_FLAG_READY, 0xffffffffu, u"4294967295", true, true},
  };
  svc::in_firmware(
      [&] {
        for (const Case &c : cases) {
          SCOPED_TRACE(c.app);
          app_info_t info{};
          info.id = c.app;
          info.flags = c.flags;
          app_table[c.app] = &info;
          app_cur_id = c.app;
          g_gui = Gui{};
          pref_set(pref_f::photo_remaining, static_cast<W>(c.count));
          UW out = 1;
          EXPECT_EQ(app_osd_show_photo_count(&out), 0);
          EXPECT_EQ(out, c.count);
          ASSERT_EQ(g_gui.string180.size(), 1u);
          EXPECT_EQ(g_gui.string180[0], std::u16string(c.text));
          EXPECT_EQ(g_gui.set_string ==
                        (std::vector<std::pair<long, long>>{{23, 180}}),
                    c.bound);
          EXPECT_EQ(g_gui.shown == std::vector<long>{23}, c.shown);
          EXPECT_EQ(app_osd_show_photo_count(nullptr), 0);
          app_table[c.app] = nullptr;
        }
        app_cur_id = 0;
      },
      gui_hook);
}

} // namespace

namespace {

// A DMF that gives no configuration leaves the count by space.
TEST(PhotoCount, FailedDmfQueryLeavesTheCountBySpace) {
  const std::string img = card_with_free("photos_nodmf", 12288 + 5 * kEstimate1080 + 100);
  const fwh::Run run = svc::in_firmware([&] {
    ASSERT_TRUE(fwcard::insert_card(img));
    dly_tsk(1000);
    dcf_config_t cfg{};
    ASSERT_LT(mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<VP_INT>(&cfg)), 0) << "the DMF is configured";
    const INT free_k = free_k_of_d();
    ASSERT_GT(free_k, static_cast<INT>(12288 + 5 * kEstimate1080));
    pref_set(pref_f::photo_size_k, static_cast<W>(kEstimate1080));
    EXPECT_EQ(app_calc_remaining_photos(kDriveD), (free_k - 12288) / static_cast<INT>(kEstimate1080));
    EXPECT_EQ(pref_get(pref_f::photo_by_space), pref_get(pref_f::photo_remaining));
  });
  EXPECT_NE(run.console.find("app_set_photo_quality_control(): Failed to MW_DMF_GET_CONFIG (-1)"), std::string::npos);
}

}  // namespace

namespace {

// Quality and target size as the recorder receives them.
std::vector<std::pair<std::uint32_t, VP_INT>>& rec_seen() {
  static std::vector<std::pair<std::uint32_t, VP_INT>> v;
  return v;
}
int rec_hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "recorder") == 0 && (c->cmd == 0xba002012u || c->cmd == 0xba00200fu))
    rec_seen().emplace_back(c->cmd, c->p2);
  return 0;
}

// JPEG quality by the photo quality; size-controlled: the space above the
// counted photos and the reserve shared by the pictures of one press as a
// target size for 1920 x 1080, quality 50 when nothing is left; the counts
// lose the press's pictures, never below 0.
TEST(PhotoCount, CaptureQuality) {
  const std::string img = card_with_free("photos_quality", 20000);
  svc::on_card(
      [&] {
        svc::insert_scanned(img);
        if (testing::Test::HasFatalFailure()) return;
        sensor_dev_board_init();
        sys_status.sensor_mode = 2;
        sys_status.photo_size_index = 1;
        const std::int64_t free_k = free_k_of_d();
        ASSERT_GT(free_k, 12288);
        constexpr std::int64_t E = kEstimate1080;
        const auto target = [&](std::int64_t by_space, std::int64_t n) {
          const std::int64_t budget = (free_k - by_space * E - 12288) / n + E;
          return static_cast<VP_INT>(budget * 8192 / 1920 * 4096 / 1080);
        };
        struct Case {
          W quality, continuous, bracketing;
          W by_space, remaining;
          std::vector<std::pair<std::uint32_t, VP_INT>> want;
          W by_space_after, remaining_after;
        };
        const std::vector<Case> cases = {
            {0, 0, 0, 4, 4, {{0xba002012u, 95}}, 4, 4},
            {1, 0, 0, 4, 4, {{0xba002012u, 90}}, 4, 4},
            {2, 0, 0, 4, 4, {{0xba002012u, 80}}, 4, 4},
            {4, 0, 0, 4, 4, {}, 4, 4},
            {3, 0, 0, 4, 3, {{0xba00200fu, target(4, 1)}, {0xba002012u, 255}}, 3, 2},
            {3, 5, 0, 2, 2, {{0xba00200fu, target(2, 10)}, {0xba002012u, 255}}, 0, 0},  // 10 per press
            {3, 5, 1, 4, 4, {{0xba00200fu, target(4, 3)}, {0xba002012u, 255}}, 1, 1},   // bracketing: 3
            {3, 0, 2, 4, 4, {{0xba00200fu, target(4, 5)}, {0xba002012u, 255}}, 0, 0},
            {3, 0, 0, 100000, 9, {{0xba002012u, 50}}, 99999, 8},  // no budget left
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(testing::Message() << c.quality << "/" << c.continuous << "/" << c.bracketing << "/"
                                          << c.by_space);
          pref_set(pref_f::photo_quality, c.quality);
          pref_set(pref_f::continuous, c.continuous);
          pref_set(pref_f::bracketing, c.bracketing);
          pref_set(pref_f::photo_size_k, static_cast<W>(E));
          pref_set(pref_f::photo_by_space, c.by_space);
          pref_set(pref_f::photo_remaining, c.remaining);
          rec_seen().clear();
          EXPECT_EQ(app_set_capture_quality(), 0);
          EXPECT_EQ(rec_seen(), c.want);
          EXPECT_EQ(pref_get(pref_f::photo_by_space), c.by_space_after);
          EXPECT_EQ(pref_get(pref_f::photo_remaining), c.remaining_after);
        }
      },
      rec_hook);
  tsup::expect_fsck_clean(img, svc::kPartOffset);
}

}  // namespace
