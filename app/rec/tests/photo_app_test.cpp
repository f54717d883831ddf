// Application 20 in the firmware with a card in the slot: the shutter is
// refused with the card's status message when the card is write-protected
// ("CARD PROTECTED", 7) or full ("CARD FULL", 8, blinking), and with room the
// half and full presses go through the still preview to a capture sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/card.h"
#include "app/keys.h"
#include "app/photo_app.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/protect_popup.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "mw_calls.h"
#include "mw/amp.h"
#include "sys/hmi.h"
#include "rec_fixture.h"
#include "sys/pending_app.h"
#include "test_support/card_image.h"

namespace {

void started() {
  // An image-sensor mode, as the board's sensor answers (the bare firmware
  // here has no sensor driver to ask).
  if (sys_status.sensor_mode == 0) sys_status.sensor_mode = 1;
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
          // The switch, moved with the card in: the shutter reads it again.
          fwh::board().cards().set_write_protect(c.write_protect != 0);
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

// The firmware booted with a ready FAT card in the slot; the body runs with
// the photo capturer at its preview.
void with_photo_app(const char* image, const std::function<void()>& body) {
  const std::string img = tsup::fat_image(image, 64, 32);
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 60 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        ASSERT_EQ(app_dmf_config_type9(), 0);
        ASSERT_TRUE(fwcard::insert_card(img));
        app_card_insert_process(3);
        dly_tsk(2000);
        body();
        app_switch_to(0);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail << "\n" << r.console.substr(r.console.size() > 5000 ? r.console.size() - 5000 : 0);
  std::remove(img.c_str());
}

std::vector<UW> drain_posted() {
  std::vector<UW> v;
  UW code = 0;
  while (hmi_trcv_msg(&code, 0) == E_OK) v.push_back(code);
  return v;
}

bool timer1_has_selftimer() {
  const auto& h = app_timers[1].handlers;
  return std::find(std::begin(h), std::end(h), photo_selftimer_tick) != std::end(h);
}

TEST(PhotoApp, CaptureFlagsByBurstKindPicturesPerPressAndFlash) {
  struct Case {
    UW burst;
    INT number;
    bool flash;
    UW flags;
  } cases[] = {{1, 1, true, 0x50010019u}, {2, 5, true, 0x50010019u}, {1, 1, false, 0x50010008u},
               {0, 1, true, 0x50010011u}, {0, 2, true, 0x50010000u}, {0, 1, false, 0x50010000u}};
  for (const Case& c : cases)
    EXPECT_EQ(photo_capture_flags(c.burst, c.number, c.flash), c.flags) << c.burst << " " << c.number << " " << c.flash;
}

// A press whose pictures do not fit is refused with "CARD VOLUME LIMITED"
// before anything reaches the recorder; exactly enough room captures.
TEST(PhotoApp, PressRefusedWhenItsPicturesExceedThePhotosLeft) {
  with_photo_app("photo_room.img", [] {
    struct Case {
      const char* name;
      W burst, continuous;
      W left;
      bool captures;
    } cases[] = {{"burst of 3, 2 left", 1, 0, 2, false}, {"burst of 3, 3 left", 1, 0, 3, true},
                 {"burst of 5, 4 left", 2, 0, 4, false}, {"10 per press, 9 left", 0, 5, 9, false},
                 {"10 per press, 10 left", 0, 5, 10, true}, {"single, 0 left", 0, 0, 0, true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      pref_set(pref_f::bracketing, c.burst);
      pref_set(pref_f::continuous, c.continuous);
      started();
      drain_posted();
      sys_status.rec_time_left = 3600;
      sys_status.status_msg_id = 0;
      pref_set(pref_f::photo_remaining, c.left);
      photo_app.on_message(0xfffe000du);
      ASSERT_NE(photo_app.attr & PHOTO_ST_STILL_PREVIEW, 0u);
      photo_app.on_message(0xfffe000eu);
      EXPECT_EQ(sys_status.status_msg_id, c.captures ? 0u : 9u);
      EXPECT_EQ((photo_app.attr & PHOTO_ST_SEQUENCE) != 0, c.captures);
      EXPECT_EQ((photo_app.flags & PHOTO_FLAG_WRITING) != 0, c.captures);
      if (!c.captures) {
        EXPECT_EQ(sys_status.status_blink_mode, 1);
        EXPECT_EQ(photo_app.attr & PHOTO_ST_STILL_PREVIEW, 0u);
      }
      photo_app.on_message(0x40030003u);
      app_switch_to(0);
    }
    pref_set(pref_f::bracketing, 0);
    pref_set(pref_f::continuous, 0);
  });
}

// The kept message when the first preview's flash icon is set (all ones:
// no icon set yet).
UW g_kept_at_flash = ~0u;
int kept_at_flash(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb5000012u && c->p1 == 0x2c && g_kept_at_flash == ~0u)
    g_kept_at_flash = sys_status.pending_msg;
  return 0;
}

// The first preview posts the message the framework kept for the photo
// capturer while it was not ready, once, before it sets the flash up; a
// G-sensor turn that waits is applied when the preview comes back (after a
// capture too), and only once.
TEST(PhotoApp, PreviewRepostsTheKeptMessageAndAppliesAWaitingTurn) {
  with_photo_app("photo_kept.img", [] {
    drain_posted();
    sys_status.pending_msg = 0x00120001u;
    {
      const mwcalls::Capture order(kept_at_flash);
      g_kept_at_flash = ~0u;
      started();
    }
    EXPECT_EQ(g_kept_at_flash, 0u) << "the flash was set up before the kept message went";
    EXPECT_EQ(sys_status.pending_msg, 0u);
    const std::vector<UW> first = drain_posted();
    EXPECT_EQ(std::count(first.begin(), first.end(), 0x00120001u), 1);
    sys_status.pending_msg = 0x00120003u;
    photo_app.on_message(1);
    EXPECT_EQ(sys_status.pending_msg, 0x00120003u) << "only the first preview posts it";
    sys_status.pending_msg = 0;
    pref_set(pref_f::gsensor_rotate_off, 0);
    struct Turn {
      UB state;
      W rotation;
    } turns[] = {{2, 1}, {0, 0}};
    for (const Turn& t : turns) {
      sys_status.rotate_state = t.state;
      sys_status.gsensor_rotated = 1;
      pref_set(pref_f::rotation, 1 - t.rotation);
      photo_app.on_message(1);
      EXPECT_EQ(sys_status.gsensor_rotated, 0) << int{t.state};
      EXPECT_EQ(pref_get(pref_f::rotation), t.rotation) << int{t.state};
      pref_set(pref_f::rotation, 1 - t.rotation);
      photo_app.on_message(1);
      EXPECT_EQ(pref_get(pref_f::rotation), 1 - t.rotation) << int{t.state} << ": nothing waits any more";
    }
    pref_set(pref_f::rotation, 0);
    sys_status.rotate_state = 0;
  });
}

// The self-timer key cycles off, 2 s, 10 s, off; an armed press counts on
// timer 1 and its end takes the picture; with interval shooting the capture's
// end counts again for the next shot; disarming ends a running count.
TEST(PhotoApp, SelfTimerCyclesCountsDownAndIntervalShootsAgain) {
  with_photo_app("photo_timer.img", [] {
    pref_set(pref_f::self_timer, 0);
    pref_set(pref_f::interval_time_cap, 0);
    started();
    sys_status.rec_time_left = 3600;
    sys_status.pending_msg = 0;
    const UW cycle[] = {2, 10, 0, 2};
    for (UW want : cycle) {
      photo_app.on_message(0xfffe0001u);
      EXPECT_EQ(pref_get(pref_f::self_timer), static_cast<W>(want));
      EXPECT_EQ((photo_app.attr & PHOTO_ST_SELFTIMER) != 0, want != 0) << want;
    }
    // Armed at 2 s: the press counts and asks nothing of the recorder yet.
    drain_posted();
    photo_app.on_message(0xfffe000eu);
    EXPECT_NE(photo_app.attr & PHOTO_ST_SELFTIMER_COUNTING, 0u);
    EXPECT_EQ(photo_app.attr & PHOTO_ST_SEQUENCE, 0u);
    EXPECT_EQ(photo_app.flags & APP_FLAG_BUSY, 0u);
    EXPECT_TRUE(timer1_has_selftimer());
    EXPECT_EQ(photo_ctx.selftimer_count, 2u);
    photo_selftimer_tick(APP_TIMER_TICK);
    EXPECT_EQ(photo_ctx.selftimer_count, 1u);
    EXPECT_TRUE(drain_posted().empty());
    photo_selftimer_tick(APP_TIMER_TICK);
    EXPECT_NE(photo_app.attr & PHOTO_ST_SELFTIMER_ELAPSED, 0u);
    std::vector<UW> posted = drain_posted();
    ASSERT_EQ(posted, std::vector<UW>{0xfffe000eu});
    photo_selftimer_tick(APP_TIMER_TICK);  // elapsed: no second shot
    EXPECT_TRUE(drain_posted().empty());
    photo_app.on_message(posted[0]);
    EXPECT_NE(photo_app.attr & PHOTO_ST_SEQUENCE, 0u);
    EXPECT_EQ(photo_app.attr & (PHOTO_ST_SELFTIMER_COUNTING | PHOTO_ST_SELFTIMER_ELAPSED), 0u);
    EXPECT_FALSE(timer1_has_selftimer());
    EXPECT_EQ(photo_ctx.selftimer_count, 2u);  // reloaded for the next press
    photo_app.on_message(0x40030003u);
    EXPECT_EQ(photo_app.attr & PHOTO_ST_SELFTIMER_COUNTING, 0u);  // no interval: one shot
    EXPECT_NE(photo_app.attr & PHOTO_ST_SELFTIMER, 0u);           // still armed
    photo_app.on_message(1);

    // Interval shooting every 3 s: the capture's end counts for the next.
    pref_set(pref_f::interval_time_cap, 3);
    photo_app.on_message(0xfffe000eu);
    ASSERT_NE(photo_app.attr & PHOTO_ST_SELFTIMER_COUNTING, 0u);
    EXPECT_EQ(photo_ctx.selftimer_count, 3u);
    for (int k = 0; k < 3; ++k) photo_selftimer_tick(APP_TIMER_TICK);
    posted = drain_posted();
    ASSERT_EQ(posted, std::vector<UW>{0xfffe005du});
    photo_app.on_message(posted[0]);
    ASSERT_NE(photo_app.attr & PHOTO_ST_SEQUENCE, 0u);
    photo_app.on_message(0x40030003u);
    EXPECT_NE(photo_app.attr & PHOTO_ST_SELFTIMER_COUNTING, 0u);
    EXPECT_EQ(photo_ctx.selftimer_count, 3u);
    EXPECT_TRUE(timer1_has_selftimer());
    // Disarmed while counting: the tick goes, nothing more is shot.
    photo_app.on_message(0xfffeaf1bu);
    EXPECT_EQ(photo_app.attr & (PHOTO_ST_SELFTIMER | PHOTO_ST_SELFTIMER_COUNTING), 0u);
    EXPECT_FALSE(timer1_has_selftimer());
    pref_set(pref_f::interval_time_cap, 0);
    pref_set(pref_f::self_timer, 0);
  });
}

// Past protect index 9989 the shutter asks "Delete file?" (title 342, NO
// first) instead of taking a picture; NO closes it and keeps the index, YES
// deletes the protected clips and resets it, a card removal takes it down;
// either way the keys reach the application again. At 9989 the shutter
// captures.
TEST(PhotoApp, ProtectedFilesQuestionReplacesTheShutterAndItsKeysCloseIt) {
  with_photo_app("photo_protect.img", [] {
    struct Case {
      const char* name;
      UW index;
      std::vector<UW> keys;  // after the question is up
      UW index_after;
    } cases[] = {{"9989 captures", 9989, {}, 9989},
                 {"NO", 9990, {0xfffe0011u}, 9990},
                 {"to YES and back to NO", 9999, {0xfffe0001u, 0xfffe0000u, 0xfffe0011u}, 9999},
                 {"YES", 9990, {0xfffe0001u, 0xfffe0011u}, 0},
                 {"card removed", 9990, {0xf0020004u}, 9990}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      started();
      sys_status.rec_time_left = 3600;
      sys_status.locked_files_number = 0;
      sys_status.dmf_video_last_protect_index = c.index;
      drain_posted();
      photo_app.on_message(0xfffe000eu);
      const bool asks = c.index > 9989;
      EXPECT_EQ((photo_app.attr & APP_ST_PROTECT_POPUP) != 0, asks);
      EXPECT_EQ((photo_app.flags & APP_FLAG_FILE_OP) != 0, asks);
      if (!asks) {
        // No still preview yet: it is asked for, then the key again.
        EXPECT_EQ(drain_posted(), (std::vector<UW>{0xfffe000du, 0xfffe000eu}));
        EXPECT_EQ(popup_current(), nullptr);
        app_switch_to(0);
        continue;
      }
      EXPECT_TRUE(drain_posted().empty()) << "nothing asked of the recorder";
      EXPECT_EQ(photo_app.attr & (PHOTO_ST_STILL_PREVIEW | PHOTO_ST_SEQUENCE), 0u);
      ASSERT_NE(popup_current(), nullptr);
      EXPECT_EQ(popup_current()->title, 342u);
      EXPECT_EQ(popup_current()->selection, 2u) << "NO is offered first";
      for (UW k : c.keys) photo_app.on_message(k);
      EXPECT_EQ(popup_current(), nullptr);
      EXPECT_EQ(photo_app.attr & APP_ST_PROTECT_POPUP, 0u);
      EXPECT_EQ(photo_app.flags & APP_FLAG_FILE_OP, 0u);
      EXPECT_EQ(sys_status.dmf_video_last_protect_index, c.index_after);
      // The keys are the shutter's again.
      if (c.index_after <= 9989) {
        photo_app.on_message(0xfffe000eu);
        EXPECT_EQ(drain_posted(), (std::vector<UW>{0xfffe000du, 0xfffe000eu}));
      }
      app_switch_to(0);
    }
    sys_status.dmf_video_last_protect_index = 0;
  });
}

// A fitted flash that is not ready holds the picture back when a flash mode
// is set; without a flash fitted, or with the flash off or ready, it goes.
TEST(PhotoApp, FlashPrecheckHoldsOnlyAFittedFlashThatIsNotReady) {
  struct Case {
    UW mode;
    bool fitted;
    INT answer;
    bool passes;
  } cases[] = {{0, true, 0, true},  {1, true, 0, false}, {2, true, 0, false}, {2, true, 1, true},
               {1, false, 0, true}, {2, false, 0, true}, {0, false, 0, true}};
  for (const Case& c : cases)
    EXPECT_EQ(photo_flash_precheck_passes(c.mode, c.fitted, c.answer), c.passes)
        << c.mode << " " << c.fitted << " " << c.answer;
}

// This board has no flash (the lens reports none, the board's check answers
// 0): with the flash mode on or auto the press still takes its picture.
TEST(PhotoApp, FlashModeOnABoardWithoutAFlashStillCaptures) {
  with_photo_app("photo_flash.img", [] {
    for (W mode : {0, 1, 2}) {
      SCOPED_TRACE(mode);
      pref_set(pref_f::flash_light, mode);
      started();
      sys_status.rec_time_left = 3600;
      photo_app.on_message(0xfffe000du);
      ASSERT_NE(photo_app.attr & PHOTO_ST_STILL_PREVIEW, 0u);
      photo_app.on_message(0xfffe000eu);
      EXPECT_NE(photo_app.attr & PHOTO_ST_SEQUENCE, 0u);
      EXPECT_NE(photo_app.flags & PHOTO_FLAG_WRITING, 0u);
      photo_app.on_message(0x40030003u);
      app_switch_to(0);
    }
    pref_set(pref_f::flash_light, 0);
  });
}

INT g_smiles = 0;
INT smile_seen() { return g_smiles; }

bool timer4_has_face_watch() {
  const auto& h = app_timers[4].handlers;
  return std::find(std::begin(h), std::end(h), photo_face_detect_tick) != std::end(h);
}

// The bitmaps the graphics class was given for the smile icon (object 38)
// since the last look.
std::vector<VP_INT> smile_icons() {
  std::vector<VP_INT> v;
  for (const mwcalls::Call& c : mwcalls::log())
    if (std::strcmp(c.who, "graphics") == 0 && c.cmd == 0xb5000012u && c.p1 == 38) v.push_back(c.p2);
  mwcalls::log().clear();
  return v;
}
constexpr VP_INT kSmileOn = 0x13f, kSmileOff = 0x13e;

// Smile mode: the shutter arms the smile shutter (the face-detection watch
// on timer 4, the smile icon) and disarms a counting self-timer; a smile
// seen takes the picture through the still preview; the shutter again, a
// full card or the application's stop end it, the first two with the icon
// back to its off picture.
TEST(PhotoApp, SmileShutterArmsTheWatchAndASmileTakesThePicture) {
  with_photo_app("photo_smile.img", [] {
    const mwcalls::Capture graphics;
    INT (*keep)(void) = photo_smile_detector;
    photo_smile_detector = smile_seen;
    g_smiles = 0;
    pref_set(pref_f::self_timer, 2);
    pref_set(pref_f::face_detect, 0);
    started();
    sys_status.rec_time_left = 3600;
    sys_status.smile_shutter = 0;
    photo_app.on_message(0xfffe000eu);  // the self-timer counts
    ASSERT_NE(photo_app.attr & PHOTO_ST_SELFTIMER_COUNTING, 0u);
    pref_set(pref_f::face_detect, 2);
    drain_posted();
    smile_icons();
    photo_app.on_message(0xfffe000eu);
    EXPECT_EQ(sys_status.smile_shutter, 1);
    EXPECT_EQ(smile_icons(), std::vector<VP_INT>{kSmileOn});
    EXPECT_TRUE(timer4_has_face_watch());
    EXPECT_EQ(photo_app.attr & (PHOTO_ST_SELFTIMER | PHOTO_ST_SELFTIMER_COUNTING), 0u) << "self-timer disarmed";
    EXPECT_FALSE(timer1_has_selftimer());
    EXPECT_EQ(photo_app.attr & PHOTO_ST_SEQUENCE, 0u);
    photo_app.on_message(1);  // back at the preview: the watch stays
    EXPECT_TRUE(timer4_has_face_watch());
    drain_posted();
    // No smile: nothing. A smile: the capture message.
    photo_face_detect_tick(APP_TIMER_TICK);
    EXPECT_TRUE(drain_posted().empty());
    g_smiles = 1;
    photo_face_detect_tick(APP_TIMER_TICK);
    std::vector<UW> posted = drain_posted();
    ASSERT_EQ(posted, std::vector<UW>{0xfffe0042u});
    photo_app.on_message(posted[0]);  // no still preview yet: asked first
    posted = drain_posted();
    ASSERT_EQ(posted, (std::vector<UW>{0xfffe000du, 0xfffe0042u}));
    for (UW m : posted) photo_app.on_message(m);
    EXPECT_NE(photo_app.attr & PHOTO_ST_SEQUENCE, 0u);
    EXPECT_NE(photo_app.flags & PHOTO_FLAG_WRITING, 0u);
    photo_face_detect_tick(APP_TIMER_TICK);
    EXPECT_TRUE(drain_posted().empty()) << "no second picture while one is written";
    photo_app.on_message(0x40030003u);
    photo_app.on_message(1);
    EXPECT_EQ(sys_status.smile_shutter, 1) << "it waits for the next smile";
    EXPECT_TRUE(timer4_has_face_watch());
    EXPECT_EQ(smile_icons(), std::vector<VP_INT>{}) << "the icon stays on through the picture";
    // The shutter again ends it.
    photo_app.on_message(0xfffe000eu);
    EXPECT_EQ(sys_status.smile_shutter, 0);
    EXPECT_EQ(smile_icons(), std::vector<VP_INT>{kSmileOff});
    EXPECT_FALSE(timer4_has_face_watch());
    photo_face_detect_tick(APP_TIMER_TICK);
    EXPECT_TRUE(drain_posted().empty());
    // A full card when the smile comes: "CARD FULL" and the smile shutter ends.
    photo_app.on_message(0xfffe000eu);
    ASSERT_EQ(sys_status.smile_shutter, 1);
    EXPECT_EQ(smile_icons(), std::vector<VP_INT>{kSmileOn});
    sys_status.rec_time_left = 0;
    sys_status.status_msg_id = 0;
    photo_app.on_message(0xfffe0042u);
    EXPECT_EQ(sys_status.status_msg_id, 8u);
    EXPECT_EQ(sys_status.smile_shutter, 0);
    EXPECT_EQ(smile_icons(), std::vector<VP_INT>{kSmileOff});
    EXPECT_FALSE(timer4_has_face_watch());
    EXPECT_EQ(photo_app.attr & PHOTO_ST_SEQUENCE, 0u);
    // Armed when the application stops: nothing is left waiting.
    sys_status.rec_time_left = 3600;
    photo_app.on_message(1);
    photo_app.on_message(0xfffe000eu);
    ASSERT_EQ(sys_status.smile_shutter, 1);
    app_switch_to(0);
    EXPECT_EQ(sys_status.smile_shutter, 0);
    EXPECT_FALSE(timer4_has_face_watch());
    photo_smile_detector = keep;
    pref_set(pref_f::face_detect, 0);
    pref_set(pref_f::self_timer, 0);
  });
}

// The flash key cycles off, auto, on; the scene keys wrap between 0 and 9;
// the size keys walk the offered sizes both ways; without the camera head
// the press takes nothing and the lost signal is shown.
TEST(PhotoApp, FlashSceneSizeKeysAndTheLostSignal) {
  with_photo_app("photo_keys.img", [] {
    started();
    sys_status.rec_time_left = 3600;
    pref_set(pref_f::flash_light, 0);
    for (W want : {1, 2, 0}) {
      photo_app.on_message(0xfffe0037u);
      EXPECT_EQ(pref_get(pref_f::flash_light), want);
    }
    pref_set(pref_f::scene, 9);
    photo_app.on_message(0xfffe0f0fu);
    EXPECT_EQ(pref_get(pref_f::scene), 0);
    photo_app.on_message(0xfffe0f10u);
    EXPECT_EQ(pref_get(pref_f::scene), 9);
    photo_app.on_message(0xfffe0f10u);
    EXPECT_EQ(pref_get(pref_f::scene), 8);
    // Three offered sizes (modes 1, 2, 4): down from the first wraps to the
    // last, up from the last to the first.
    const app_resolution_menu saved = app_res_menu;
    app_res_menu.photo_count = 3;
    app_res_menu.photo[0].mode = 1;
    app_res_menu.photo[1].mode = 2;
    app_res_menu.photo[2].mode = 4;
    pref_set(pref_f::photo_size, 1);
    struct Step {
      UW key;
      W size;
    } steps[] = {{0xfffe0f0du, 4}, {0xfffe0f0du, 2}, {0xfffe0f0eu, 4}, {0xfffe0f0eu, 1}, {0xfffe0046u, 2}};
    for (const Step& st : steps) {
      photo_app.on_message(st.key);
      EXPECT_EQ(pref_get(pref_f::photo_size), st.size) << std::hex << st.key;
      EXPECT_EQ(sys_status.photo_size_index, static_cast<UW>(st.size - 1));
    }
    app_res_menu = saved;
    // The recorder reports no picture from the head.
    sys_status.status_msg_id = 0;
    photo_app.on_message(10);
    EXPECT_EQ(sys_status.status_msg_id, 16u);
    sys_status.sensor_jack = 0;
    drain_posted();
    photo_app.on_message(0xfffe000du);
    photo_app.on_message(0xfffe000eu);
    EXPECT_EQ(photo_app.attr & (PHOTO_ST_STILL_PREVIEW | PHOTO_ST_SEQUENCE), 0u);
    const std::vector<UW> posted = drain_posted();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), 0xfffe000du), 0);  // no still preview asked
    sys_status.sensor_jack = 1;
    app_switch_to(0);
  });
}

}  // namespace
