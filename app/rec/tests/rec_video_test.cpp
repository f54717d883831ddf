// The video recorders in the firmware: started by the framework's switcher,
// fed the middleware's and the keys' messages directly; what they tell the
// services is read from the placeholders' notes and the graphics class.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/hcm.h"
#include "app/keys.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/rec_video.h"
#include "app/sys_status.h"
#include "fw_harness.h"
#include "mw/pending.h"
#include "mw_calls.h"
#include "rec_fixture.h"
#include "status_seen.h"
#include "sys/hmi.h"
#include "sys/pending.h"

namespace {

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

using rectest::in_firmware;

app_info_t& rec(UW id) { return id == 16 ? rec_dsc_app : rec_dv_app; }

// The recorder id started from the root with a mounted card that has room,
// power words set, loop recording as given, and its preview reached.
void started(UW id, UW loop_minutes = 1) {
  if (app_cur_id != 0) app_switch_to(0);
  app_root.child = 0;
  app_cur_id = 0;
  rec_dsc_app.flags = rec_dv_app.flags = 0;
  rec_dsc_app.attr = rec_dv_app.attr = 0;
  rec_dsc_ctx = rec_dv_ctx = {};
  app_timer_init();
  pref_set(pref_f::battery_level, 1);
  pref_set(pref_f::rec_overwrite, static_cast<UW>(loop_minutes));
  pref_set(pref_f::split_select, 0);
  pref_set(pref_f::motion_detect, 0);
  sys_status.card_ready_state = 2;
  sys_status.card_act = 3;
  sys_status.card_format = 0x0c;
  sys_status.rec_time_left = 3600;
  sys_status.card_write_protect = 0;
  sys_status.dmf_video_last_protect_index = 0;
  sys_status.overwritable_need_to_update = 1;
  sys_status.usb_connect = 0;
  sys_status.split_extension = 0;
  sys_status.lock_pending_clear = 0;
  sys_status.event_kind = 0;
  app_switch_to(id);
  rec(id).on_message(1);
  sys_status.sensor_jack = 1;
  pending_reset();
  status_msg_clear();
}

bool recording(UW id) { return (rec(id).attr & REC_ST_RUN) != 0 && sys_status.rec_state == 3; }

std::intptr_t last_arg(const char* name, int which = 0) {
  std::intptr_t a = -1, b = -1;
  const bool status = std::string(name) == "app_status_msg_show";
  if ((status ? status_msg_last(&a, &b) : pending_last_args(name, &a, &b)) != 0) return -99;
  return which == 0 ? a : b;
}

TEST(RecVideo, RefusesMessagesBeforeItsStart) {
  fwh::Run r = in_firmware([] {
    app_switch_to(0);
    rec_dv_app.flags = 0;
    EXPECT_EQ(rec_dv_app.on_message(0xfffe000cu), -1);
    EXPECT_EQ(rec_dsc_app.on_message(1), -1);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_RUN, 0u);
  });
  EXPECT_TRUE(has(r.console, "Recorder handles message for other application!\r\n")) << r.console;
}

// Each refusal of the record key, and the full card that still records with
// loop recording on.
TEST(RecVideo, RecordKeyRefusalsAndTheFullCardRules) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    bool records;
    const char* note;  // the service call the refusal shows
    std::intptr_t a, b;
  };
  const std::vector<Case> cases = {
      {"no sensor", [] { sys_status.sensor_jack = 0; }, false, "beep", 4, 100},
      {"write-protected", [] { sys_status.card_write_protect = 1; }, false, "app_status_msg_show", 7, 1},
      {"full, loop off",
       [] {
         pref_set(pref_f::rec_overwrite, 0);
         sys_status.rec_time_left = 0;
       },
       false, "app_status_msg_show", 8, 2},
      {"full, loop on", [] { sys_status.rec_time_left = 0; }, true, "beep", 6, 100},
      {"overwrite short",
       [] {
         sys_status.overwritable_need_to_update = 0;
         sys_status.writable_space = 1;
       },
       false, "app_status_msg_show", 19, 1},
      {"protect index 9990", [] { sys_status.dmf_video_last_protect_index = 9990; }, false, nullptr, 0, 0},
  };
  fwh::Run r = in_firmware([&cases] {
    for (UW id : {16u, 17u}) {
      for (const Case& c : cases) {
        started(id);
        pref_set(pref_f::beep, 1);
        c.setup();
        pending_reset();
        mw_pending_reset();
        rec(id).on_message(0xfffe000cu);
        if (c.records) rec(id).on_message(5);  // the recorder confirms
        EXPECT_EQ(recording(id), c.records) << c.what << " in " << id;
        if (c.note != nullptr && std::string(c.note) == "beep") {  // what the audio layer is asked to play
          mw_pending_call_t call{};
          ASSERT_EQ(mw_pending_last("audio_beep_play", 0, &call), 0) << c.what << " in " << id;
          EXPECT_EQ(call.p1, c.a) << c.what << " in " << id;
          EXPECT_EQ(call.p2, c.b) << c.what << " in " << id;
        } else if (c.note) {
          EXPECT_EQ(last_arg(c.note, 0), c.a) << c.what << " in " << id;
          EXPECT_EQ(last_arg(c.note, 1), c.b) << c.what << " in " << id;
        } else {  // the protected-files question is up and takes the keys
          ASSERT_NE(popup_current(), nullptr) << c.what;
          EXPECT_EQ(popup_current()->title, 342u);
          EXPECT_NE(rec(id).flags & APP_FLAG_FILE_OP, 0u);
          EXPECT_NE(rec(id).attr & REC_ST_PROTECT_POPUP, 0u);
          // NO closes it and leaves the clips alone.
          rec(id).on_message(0xfffe0011u);
          EXPECT_EQ(rec(id).flags & APP_FLAG_FILE_OP, 0u) << c.what;
          EXPECT_EQ(rec(id).attr & REC_ST_PROTECT_POPUP, 0u);
        }
        if (!c.records) {
          EXPECT_NE(sys_status.rec_state, 3) << c.what << " in " << id;
        }
      }
    }
  });
  EXPECT_TRUE(has(r.console, "sys_status.sensor_jack == 0\r\n"));
  EXPECT_TRUE(has(r.console, "Start dsc recording......msg=0xfffe000c")) << r.console;
  EXPECT_TRUE(has(r.console, "Start dv recording......msg=0xfffe000c"));
  EXPECT_TRUE(has(r.console, "Start dsc record failed..msg=0xfffe000c\r\n"));
}

// The recorder answers a start asynchronously: recording (5) confirms it,
// preview (1) refuses it, and only the answer decides what is reported.
TEST(RecVideo, StartIsReportedByTheRecordersAnswer) {
  struct Case {
    UW answer;
    const char* said;
    const char* not_said;
    bool records;
  };
  const Case cases[] = {
      {5, "Start dsc recording......msg=0xfffe000c", "Start dsc record failed", true},
      {1, "Start dsc record failed..msg=0xfffe000c", "Start dsc recording......", false},
  };
  for (const Case& k : cases) {
    bool records = !k.records;
    UW state = 0;
    UW busy = 0;
    fwh::Run r = in_firmware([&] {
      started(16);
      rec_dsc_app.on_message(0xfffe000cu);
      rec_dsc_app.on_message(k.answer);
      records = recording(16);
      state = sys_status.rec_state;
      busy = rec_dsc_app.flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2);
    });
    EXPECT_TRUE(has(r.console, k.said)) << k.answer << r.console;
    EXPECT_FALSE(has(r.console, k.not_said)) << k.answer;
    EXPECT_EQ(records, k.records) << k.answer;
    EXPECT_EQ(state, k.records ? 3u : 1u) << k.answer;
    EXPECT_EQ(busy != 0, k.records) << k.answer;
  }
}

TEST(RecVideo, NoPowerWordsWithoutUsbHostMarksObject80AndRecordsNothing) {
  in_firmware([] {
    started(16);
    pref_set(pref_f::battery_level, 0);
    pref_set(pref_f::dc_power, 0);
    std::vector<mwcalls::Call> sent;
    {
      mwcalls::Capture cap;
      rec_dsc_app.on_message(0xfffe000cu);
      sent = cap.calls();
    }
    EXPECT_FALSE(recording(16));
    bool shown = false;
    for (const mwcalls::Call& c : sent) shown = shown || (c.cmd == 0xb500000cu && c.p2 == 80);
    EXPECT_TRUE(shown) << "object 80 not shown";
  });
}

// 0xfffe0047 of the DSC layout starts and stops in turn; the stop ends
// when the preview returns.
TEST(RecVideo, DscToggleKeyAlternates) {
  fwh::Run r = in_firmware([] {
    started(16);
    std::vector<bool> seen;
    for (int i = 0; i < 4; ++i) {
      rec_dsc_app.on_message(0xfffe0047u);
      seen.push_back(recording(16));
      if (!recording(16)) rec_dsc_app.on_message(1);  // the preview returns
    }
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(rec_dsc_app.flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2), 0u);
    EXPECT_EQ(rec_dv_app.on_message(0xfffe0047u), -1) << "the dv layout has no toggle key";
  });
  EXPECT_TRUE(has(r.console, "rec_dsc_rec_2_preview=0xfffe0047\r\n"));
  EXPECT_TRUE(has(r.console, "Stop dsc record ok......"));
}

// A request for another application while recording: the recorder stops,
// and the other starts only once the preview returned.
TEST(RecVideo, LeaveRequestWhileRecordingDefersTheSwitchToThePreview) {
  in_firmware([] {
    started(17);
    rec_dv_app.on_message(0xfffe000cu);
    ASSERT_TRUE(recording(17));
    // The request is deferred: the recorder is busy.
    app_request(16);
    EXPECT_EQ(sys_status.pending_app, 16);
    EXPECT_EQ(app_cur_id, 17u);
    EXPECT_EQ(sys_status.rec_state, 1) << "the leave request did not stop the recording";
    EXPECT_EQ(rec_dsc_app.flags & APP_FLAG_STARTED, 0u);
    rec_dv_app.on_message(1);
    EXPECT_EQ(app_cur_id, 16u);
    EXPECT_NE(rec_dsc_app.flags & APP_FLAG_STARTED, 0u);
    EXPECT_EQ(rec_dv_app.flags & APP_FLAG_STARTED, 0u);
  });
}

// Lock keys: the first after start is taken, a second within 10000 ms is
// not, one later is.
TEST(RecVideo, LockKeyTakesOneLockPerTenSeconds) {
  in_firmware([] {
    started(17);
    rec_dv_app.on_message(0xfffe000cu);
    ASSERT_TRUE(recording(17));
    std::vector<UB> pending;
    for (int wait : {0, 9000, 1500}) {
      dly_tsk(static_cast<RELTIM>(wait));
      sys_status.lock_pending_clear = 0;
      rec_dv_app.on_message(0xfffe005bu);
      pending.push_back(sys_status.lock_pending_clear);
    }
    EXPECT_EQ(pending, (std::vector<UB>{1, 0, 1}));
  });
}

// A shock while recording: L 60, 55 s recorded, event 10 s -> the clip is
// lengthened by 6 s; the recording goes on.
TEST(RecVideo, ShockWhileRecordingLengthensTheClipByTheSplitOffset) {
  fwh::Run r = in_firmware([] {
    started(16);
    pref_set(pref_f::wait_time, 10);
    rec_dsc_app.on_message(0xfffe000cu);
    ASSERT_TRUE(recording(16));
    sys_status.recorded_seconds = 55;
    rec_dsc_app.on_message(0x00150005u);
    EXPECT_TRUE(recording(16));
    EXPECT_EQ(sys_status.split_extension, 6);
    EXPECT_EQ(sys_status.event_kind, 4);
    EXPECT_EQ(rec_dsc_app.attr & REC_ST_STOP_GUARD, 0u) << "the guard stays after a refused stop";
  });
  EXPECT_TRUE(has(r.console, "split_time_offset=6\r\n")) << r.console;
}

TEST(RecVideo, SplitExtensionAndLoopClipTime) {
  struct Case {
    UW loop, split_select, split2;
    UW recorded, event;
    UB want_ext;
    UW seconds, ext_set, want_time;
  } cases[] = {
      {1, 0, 0, 55, 10, 6, 125, 0, 5},      // L 60
      {1, 0, 0, 40, 10, 0, 61, 6, 61},      // room enough; extension 6 shows 61 within 66
      {0, 0, 0, 55, 10, 0, 125, 0, 125},    // no loop: no split, plain seconds
      {5, 1, 0, 55, 10, 0, 125, 0, 125},    // second split minutes 0: no split time
      {1, 0, 0, 0, 255, 196, 59, 0, 59},    // 255 - 60 + 1
      {1, 0, 0, 70, 250, 255, 60, 0, 0},    // past L: clamped to 255
  };
  in_firmware([&cases] {
    for (const auto& c : cases) {
      pref_set(pref_f::rec_overwrite, c.loop);
      pref_set(pref_f::split_select, c.split_select);
      pref_set(pref_f::split_time, c.split2);
      EXPECT_EQ(rec_split_extension(c.recorded, c.event), c.want_ext) << c.recorded << " " << c.event;
      sys_status.split_extension = static_cast<UB>(c.ext_set);
      EXPECT_EQ(rec_loop_clip_time(c.seconds), c.want_time) << c.seconds;
    }
    sys_status.split_extension = 0;
  });
}

}  // namespace

namespace {

// The recorder's storage results end the run, each with its line and status
// message; the DCF limits are ignored in the DSC layout.
TEST(RecVideo, StorageResultsEndTheRunWithTheirMessages) {
  struct Case {
    UW msg;
    const char* line;
    std::intptr_t status, blink;
  } cases[] = {
      {0x40060003u, nullptr, 8, 2},
      {0x40060004u, "REC: RUNOUT MEMORY", 5, 1},
      {0x40060006u, "REC: DCF REACH LIMIT", 3, 1},
      {0x40060009u, "REC: DCF CREATE FAIL", 6, 1},
      {0x4006000au, "REC: REACH FILE_LIMIT", 3, 1},
      {0x40060011u, "REC: REACH FILE_LIMIT", 4, 1},
      {0x4006000cu, "REC: STORAGE IO ERROR", 6, 1},
  };
  in_firmware([&cases] {
    for (UW id : {17u, 16u}) {
      for (const Case& c : cases) {
        started(id);
        // Not busy: ignored.
        rec(id).on_message(c.msg);
        EXPECT_EQ(last_arg("app_status_msg_show"), -99) << std::hex << c.msg << " while idle";
        rec(id).on_message(0xfffe000cu);
        ASSERT_TRUE(recording(id));
        const std::size_t from = fwh::console().size();
        pending_reset();
        status_msg_clear();
        rec(id).on_message(c.msg);
        fwh::drain_log();
        const bool ignored = id == 16 && c.msg == 0x40060006u;
        EXPECT_EQ(recording(id), ignored) << std::hex << c.msg << " in " << std::dec << id;
        if (ignored) continue;
        EXPECT_EQ(last_arg("app_status_msg_show", 0), c.status) << std::hex << c.msg;
        EXPECT_EQ(last_arg("app_status_msg_show", 1), c.blink) << std::hex << c.msg;
        const std::string out = fwh::console().substr(from);
        if (c.line) {
          EXPECT_TRUE(has(out, std::string(c.line) + "\r\n")) << c.line;
        }
        if (c.msg == 0x4006000cu) {
          EXPECT_NE(rec(id).flags & 0x10u, 0u) << "the card error mark";
        }
        if (c.msg == 0x40060003u && id == 16) {
          EXPECT_TRUE(has(out, "REC: HMSG_STORAGE_RUNOUT=1\r\n"));
        }
      }
    }
  });
}

// The end of an asynchronous file operation re-selects the card and hands
// the recorder its record key only when the recorder asked for the refresh.
TEST(RecVideo, CardSlotRefreshActsOnlyWhenAsked) {
  in_firmware([] {
    for (UB asked : {0, 1}) {
      started(17);
      sys_status.card_slot_refresh = asked;
      rec_dv_app.on_message(0x40060000u);
      EXPECT_EQ(recording(17), asked == 1) << "refresh byte " << int{asked};
      EXPECT_EQ(sys_status.card_slot_refresh, 0);
    }
  });
}

// A shock in the preview records an event clip that stops itself after the
// wait time: the wait handler's end key stops it and the preview protects it.
TEST(RecVideo, ShockInPreviewRecordsUntilTheWaitTimeEnds) {
  in_firmware([] {
    started(16);
    pref_set(pref_f::wait_time, 3);
    rec_dsc_app.on_message(0x00150005u);
    ASSERT_TRUE(recording(16));
    EXPECT_EQ(sys_status.event_kind, 2);
    for (int i = 0; i < 3; ++i) app_timer_tick(1);
    std::uint32_t code = 0;
    bool ended = false;
    while (hmi_trcv_msg(&code, 0) == E_OK) ended = ended || code == 0xfffe004cu;
    ASSERT_TRUE(ended) << "the wait handler posted no end";
    EXPECT_EQ(sys_status.wait_osd_on, 0) << "the handler took itself off";
    rec_dsc_app.on_message(0xfffe004cu);
    EXPECT_EQ(sys_status.rec_state, 1);
    pending_reset();
    rec_dsc_app.on_message(1);  // the preview returns: the event's clip is protected
    EXPECT_EQ(sys_status.event_kind, 0);
    EXPECT_EQ(rec_dsc_app.flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2), 0u);
  });
}

}  // namespace
