// The movie edit wrappers on a real card in the firmware: a clip cropped
// from point A to point B through the editor instance the applications name
// by index, judged by ffprobe and fsck.fat; the indexes no wrapper serves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/apps.h"
#include "app/edit_pbar.h"
#include "app/edit_wrap.h"
#include "app/hcm.h"
#include "app/popup.h"
#include "app/sys_status.h"
#include "mw/amp_dmf.h"
#include "mw/fmt_isodemux.h"
#include "mw/registry.h"
#include "svc_card.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/tool_cache.h"
// Last: its boot-tag names are macros the board headers above name otherwise.
#include "mw/amp.h"

namespace {

// A 10 s clip as a camera of another make writes it (a key frame every
// half second), header first.
std::string ffmpeg_clip() {
  std::string err;
  const std::string dir = tsup::cached_commands(
      "edit_wrap_clip",
      {"ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=1280x720:rate=30000/1001 -f lavfi -i "
       "sine=frequency=440:sample_rate=48000 -t 10 -vf setsar=1 -c:v libx264 -bf 0 -g 15 -keyint_min 15 "
       "-sc_threshold 0 -pix_fmt yuv420p -video_track_timescale 30000 -bsf:v setts=pts=PTS+2 -c:a aac -ac 2 -b:a 128k "
       "-movflags +faststart -fflags +bitexact F.mp4"},
      {"ffmpeg"}, "", &err);
  EXPECT_FALSE(dir.empty()) << err;
  return dir + "/F.mp4";
}

std::string clip_card(const std::string& name) {
  const std::string img = svc::make_card(name, 0, 0x06, 2, {}, "32M", 16);
  int st = 0;
  const std::string out = tsup::run("mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA && mcopy -i " + img + "@@1M " +
                                        ffmpeg_clip() + " ::DCIM/100MEDIA/MOVI0001.MP4 2>&1",
                                    &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

// As clip_card, with the stand-in microcode the player's DSP loads.
std::string playable_clip_card(const std::string& name) {
  const std::string img = clip_card(name);
  const std::string ucode = tsup::temp_path(name + "_ucode");
  tsup::remove_after_test(ucode);
  int st = 0;
  std::string said = tsup::run("rm -rf " + ucode + " && mkdir -p " + ucode + " && " + UCODE_IMAGE_BIN + " --out " +
                                   ucode + " && mmd -i " + img + "@@1M ::u_code_release 2>&1",
                               &st);
  EXPECT_EQ(st, 0) << said;
  for (const char* f : {"code.bin", "memd.bin", "default_binary.1Gbit.bin"}) {
    said = tsup::run("mcopy -i " + img + "@@1M " + ucode + "/" + f + " ::u_code_release/ 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
  }
  return img;
}

// In a body: the card in drive D with the index store the cut writes its
// tables through (the camera's is on the NAND; here the temporary one), the
// clip registered as the camera registers one of another make, and made the
// DMF's current movie; its name.
void ready_for_edits(const std::string& img, char16_t (&name)[64]) {
  svc::insert_scanned(img);
  ASSERT_EQ(AMP_index_setup(0), 0);
  const std::uint16_t info[10] = {0xffff, 0xffff, 1001, 0, 30000, 0, 1, 15, 0, 1};
  ASSERT_EQ(fmt_isodemux_set(nullptr, ISODEMUX_SET_UDTA_INFO, reinterpret_cast<VP_INT>(info)), 0);
  ASSERT_GE(AMP_dmf_get_first_file(2, name, 64), 0);
  ASSERT_GE(AMP_dmf_set_cur_file(2, name), 0);
}

// The editor's result message, 0 when none comes in 60 s.
UW edit_result() {
  UW code = 0;
  for (int waited = 0; waited < 600; ++waited)
    while (hmi_trcv_msg(&code, 100) == E_OK)
      if ((code & 0xffff0000u) == 0x40090000u) return code;
  return 0;
}

double seconds_of(const std::string& img, const std::string& path) {
  const std::string local = tsup::temp_path("edit_wrap_out.mp4");
  tsup::remove_after_test(local);
  tsup::run("mcopy -o -i " + img + "@@1M " + path + " " + local);
  int st = 0;
  const std::string d = tsup::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + local, &st);
  EXPECT_EQ(st, 0) << d;
  const std::string bad = tsup::run("ffmpeg -v error -xerror -i " + local + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << bad;
  EXPECT_EQ(bad, "");
  return std::atof(d.c_str());
}

}  // namespace

// Crop from 3 s to 7 s on index 0 (the ISO editor): "done", and the clip
// left on the card is B - A long within a key-frame interval, decodes
// without an error, and the card is clean.
TEST(EditWrap, ACropFromPointAToPointBLeavesThatIntervalOnTheCard) {
  const std::string img = clip_card("edit_wrap_crop");
  UW result = 0;
  const fwh::Run r = svc::on_card([&] {
    char16_t name[64] = {};
    ASSERT_NO_FATAL_FAILURE(ready_for_edits(img, name));
    ASSERT_EQ(app_edit_get_state_12(0), 0);
    VP_INT rec[3] = {reinterpret_cast<VP_INT>(name), amp_ids.stream_fio, amp_ids.stream_fio};
    ASSERT_EQ(app_edit_cmd(0, 0xbb000011u, reinterpret_cast<VP_INT>(rec)), 0);
    ASSERT_EQ(app_edit_set_param(0, 3000), 0);
    ASSERT_EQ(app_edit_set_param2(0, 7000), 0);
    ASSERT_EQ(app_edit_cmd_23(0), 0);
    result = edit_result();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(result, 0x40090000u) << r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0);
  tsup::expect_fsck_clean(img, 1024 * 1024);
  const double s = seconds_of(img, "::DCIM/100MEDIA/MOVI0001.MP4");
  EXPECT_GE(s, 4.0 - 0.5 - 0.05);
  EXPECT_LE(s, 4.0 + 0.5 + 0.05);
}

// Index 4 (the rotation editor) is refused by every wrapper but the list
// clean; above 5 nothing is served.
TEST(EditWrap, TheRotationIndexAndIndexesAboveFiveAreRefused) {
  const fwh::Run r = svc::in_firmware([&] {
    EXPECT_EQ(app_edit_cmd_23(4), -1);
    EXPECT_EQ(app_edit_set_param(4, 1000), -1);
    EXPECT_EQ(app_edit_get_state_15(4), -1);
    EXPECT_EQ(app_edit_get_state_12(4), 0);
    EXPECT_EQ(app_edit_get_state_12(6), -1);
    EXPECT_EQ(app_edit_cmd_25(6), -1);
    EXPECT_EQ(app_edit_get_state_12(5), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::size_t n = 0;
  for (auto p = r.console.find("ERROR: do not support this editting !!!"); p != std::string::npos;
       p = r.console.find("ERROR: do not support this editting !!!", p + 1))
    ++n;
  EXPECT_EQ(n, 5u) << r.console;
}

namespace {

// The manager's loop for `ms`: every message the player, the editor and
// the timers post goes the framework's way to the application.
void pump(int ms, const std::function<bool()>& until = {}) {
  for (int waited = 0; waited < ms; waited += 50) {
    UW code = 0;
    while (hmi_trcv_msg(&code, 50) == E_OK) hcm_handle_message(code);
    if (until && until()) return;
  }
}

int printed_int(const std::string& console, const std::string& what) {
  const std::size_t at = console.find(what);
  return at == std::string::npos ? -1 : std::atoi(console.c_str() + at + what.size());
}

}  // namespace

// The edit play bar (34) crops the clip it plays: point A, point B a few
// seconds later, the third press asks "Crop this file?", YES runs the cut
// and "Operation done." comes up; the card keeps B - A of the clip (within
// a key-frame interval), decoding without an error, and fsck finds it clean.
TEST(EditPbar, TheMarkKeyCropsThePlayedClipFromPointAToPointB) {
  const std::string img = playable_clip_card("edit_pbar_crop");
  UW confirm_title = 0, result_title = 0;
  bool asked = false, answered = false;
  const fwh::Run r = svc::on_card([&] {
    char16_t first[64] = {};
    ASSERT_NO_FATAL_FAILURE(ready_for_edits(img, first));
    sys_status.edit_action = 0;
    // The LCD's output runs: the DSP decodes on its frames.
    ASSERT_GE(AMP_disp_vout_config(0, 0x26, 0, 0), 0);
    app_switch_to(34);
    // The keys as the framework hands them on (the LCD lit, no remap row).
    const auto key = [](UW k) { editor_video_pbar_on_message(k); };
    hcm_handle_message(7);
    pump(2500);
    key(0xfffe000cu);  // A
    pump(3000);
    key(0xfffe000cu);  // B
    pump(300);
    key(0xfffe000cu);  // the confirmation
    asked = popup_current() == &pbar_popup_confirm;
    confirm_title = pbar_popup_confirm.title;
    for (int i = 0; i < 3 && pbar_popup_confirm.selection != 0; ++i) key(0xfffe0002u);
    key(0xfffe0011u);  // YES
    pump(60000, [] { return (editor_video_pbar_app.attr & PBAR_ST_RESULT) != 0; });
    answered = popup_current() == &pbar_popup_result;
    result_title = pbar_popup_result.title;
    key(0xfffe0011u);  // OK
    pump(500);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  const std::string tail = r.console.substr(r.console.size() > 6000 ? r.console.size() - 6000 : 0);
  EXPECT_TRUE(asked) << tail;
  EXPECT_EQ(confirm_title, 344u);
  EXPECT_TRUE(answered) << tail;
  EXPECT_EQ(result_title, 375u) << tail;
  const int a = printed_int(r.console, "point_a_time="), b = printed_int(r.console, "point_b_time=");
  ASSERT_GE(a, 1000) << tail;
  ASSERT_GE(b, a + 2000) << tail;
  tsup::expect_fsck_clean(img, 1024 * 1024);
  const double s = seconds_of(img, "::DCIM/100MEDIA/MOVI0001.MP4");
  EXPECT_NEAR(s, (b - a) / 1000.0, 0.55) << a << " " << b;
}

namespace {

// Application 34 started and ready on no card: its keys change its state
// though the player has nothing to play.
void pbar_ready() {
  app_switch_to(34);
  editor_video_pbar_app.flags |= APP_FLAG_READY;
  pbar_state.mode = 1;
  pbar_state.trick = 0;
  pbar_state.speed = 0x100;
}

}  // namespace

// Halving and doubling: never below 4/256 of normal, never above 4x, or
// 64x for a file that allows fast scan.
TEST(EditPbar, TheSpeedStaysBetween4And4xOr64xWithFastScan) {
  const fwh::Run r = svc::in_firmware([] {
    for (UW fast : {0u, 1u}) {
      pbar_ready();
      pbar_state.fast_scan = fast;
      for (int i = 0; i < 10; ++i) editor_video_pbar_on_message(0xfffe0002u);
      EXPECT_EQ(pbar_state.speed, 4u) << fast;
      for (int i = 0; i < 20; ++i) editor_video_pbar_on_message(0xfffe0003u);
      EXPECT_EQ(pbar_state.speed, fast ? 0x4000u : 0x400u) << fast;
      // The play key brings back the normal speed, the second one leaves.
      editor_video_pbar_on_message(0xfffe0011u);
      EXPECT_EQ(pbar_state.speed, 0x100u);
      EXPECT_EQ(app_cur_id, 34u);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Point B at point A's time is refused and B is still awaited; the
// editor's 0x40090005 comes up as "Operation fail. Illegal interval.".
TEST(EditPbar, PointBAtPointAIsRefusedAndAnIllegalIntervalIsShown) {
  UW title = 0;
  bool result_up = false;
  const fwh::Run r = svc::in_firmware([&] {
    pbar_ready();
    sys_status.edit_action = 0;
    editor_video_pbar_on_message(0xfffe000cu);
    editor_video_pbar_on_message(0xfffe000cu);
    EXPECT_EQ(editor_video_pbar_app.attr & (PBAR_ST_POINT_A | PBAR_ST_POINT_B), PBAR_ST_POINT_A);
    EXPECT_EQ(popup_current(), nullptr) << "no confirmation without point B";
    // The cut running: the editor's answer.
    editor_video_pbar_app.attr |= PBAR_ST_EDITING;
    editor_video_pbar_app.flags |= APP_FLAG_FILE_OP;
    editor_video_pbar_on_message(0x40090005u);
    title = pbar_popup_result.title;
    result_up = popup_current() == &pbar_popup_result;
    popup_hide_all();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("point_a_time="), std::string::npos);
  EXPECT_EQ(r.console.find("point_b_time="), std::string::npos);
  EXPECT_NE(r.console.find("editor_video_pbar_on_message(40090005)"), std::string::npos);
  EXPECT_TRUE(result_up);
  EXPECT_EQ(title, 380u);
}
