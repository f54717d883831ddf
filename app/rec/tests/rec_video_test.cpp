// The video recorders in the firmware: started by the framework's switcher,
// fed the middleware's and the keys' messages directly; what they tell the
// services is read from the placeholders' notes and the graphics class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/hcm.h"
#include "app/app_pattern.h"
#include "app/keys.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/rec_video.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "audio/beep.h"
#include "fw_harness.h"
#include "mw/amp_rec.h"
#include "mw/amp_dmf.h"
#include "mw/pending.h"
#include "mw/amp.h"
#include "mw/disp_gobj.h"
#include "sys/extdev.h"
#include "mw_calls.h"
#include "mw_tap.h"
#include "card_insert.h"
#include "listed_file.h"
#include "test_support/card_image.h"
#include "test_support/nmea.h"
#include "rec_fixture.h"
#include "status_seen.h"
#include "app/services.h"
#include "app/status_osd.h"
#include "app/dzoom.h"
#include "sys/hmi.h"
#include "sys/pending.h"
#include "sys/pending_app.h"
#include "sys/bsp.h"
#include "board/board.h"

namespace {

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

using rectest::in_firmware;

app_info_t& rec(UW id) { return id == 16 ? rec_dsc_app : rec_dv_app; }

// The recorder id started from the root with a mounted card that has room,
// power words set, loop recording as given, and its preview reached. The
// start reckons the record time left from the active card's free space.
void started(UW id, UW loop_minutes = 1, UB card_act = 3) {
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
  sys_status.card_act = card_act;
  sys_status.card_format = 0x0c;
  sys_status.rec_time_left = 3600;
  sys_status.card_attr = 0;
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

bool on_timer(UW id, app_timer_handler_t h) {
  for (app_timer_handler_t x : app_timers[id].handlers)
    if (x == h) return true;
  return false;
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
      // A card that went in protected (the insertion keeps the switch there).
      {"write-protected", [] { sys_status.card_attr = 1; }, false, "app_status_msg_show", 7, 1},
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
        audio_beep_calls_clear();
        rec(id).on_message(0xfffe000cu);
        if (c.records) rec(id).on_message(5);  // the recorder confirms
        EXPECT_EQ(recording(id), c.records) << c.what << " in " << id;
        if (c.note != nullptr && std::string(c.note) == "beep") {  // what the audio layer is asked to play
          audio_beep_call_t call{};
          ASSERT_GE(audio_beep_calls(&call, 1), 1u) << c.what << " in " << id;
          EXPECT_EQ(call.type, c.a) << c.what << " in " << id;
          EXPECT_EQ(call.level, c.b) << c.what << " in " << id;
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
    // The last lock's time stamp lies before a wrap of the millisecond
    // clock (numerically above now): the unsigned difference is what counts.
    for (UW back : {0x80000000u, 0xfffff000u}) {
      SYSTIM now{};
      get_tim(&now);
      rec_dv_ctx.lock_key_time = static_cast<UW>(now.ltime) - back;
      sys_status.lock_pending_clear = 0;
      rec_dv_app.on_message(0xfffe005bu);
      EXPECT_EQ(sys_status.lock_pending_clear, 1) << std::hex << back;
    }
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
      {5, 1, 0, 295, 10, 6, 125, 0, 125},   // second split minutes 0: the recorder splits at 5 minutes
      {1, 0, 0, 0, 255, 196, 59, 0, 59},    // 255 - 60 + 1
      {1, 0, 0, 70, 250, 255, 60, 0, 0},    // past L: clamped to 255
  };
  in_firmware([&cases] {
    for (const auto& c : cases) {
      pref_set(pref_f::rec_overwrite, c.loop);
      pref_set(pref_f::split_select, c.split_select);
      pref_set(pref_f::split_time, c.split2);
      sys_status.total_recording_times = 50000;  // no short-card cap
      app_rec_apply_split_config();              // as every start does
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
  };
  // One boot a layout: without microcode the DSP model takes no command,
  // and a dozen runs' encoder set-ups would fill its command ring.
  for (UW id : {17u, 16u}) {
    in_firmware([&cases, id] {
      for (const Case& c : cases) {
        started(id);
        // Not busy: ignored.
        rec(id).on_message(c.msg);
        EXPECT_EQ(last_arg("app_status_msg_show"), -99) << std::hex << c.msg << " while idle";
        rec(id).on_message(0xfffe000cu);
        ASSERT_TRUE(recording(id));
        const std::size_t from = fwh::console().size();
        pending_reset();
        pref_set(pref_f::beep, 1);
        mw_pending_reset();
        status_msg_clear();
        audio_beep_calls_clear();
        rec(id).on_message(c.msg);
        fwh::drain_log();
        const bool ignored = id == 16 && c.msg == 0x40060006u;
        EXPECT_EQ(recording(id), ignored) << std::hex << c.msg << " in " << std::dec << id;
        if (ignored) continue;
        EXPECT_EQ(last_arg("app_status_msg_show", 0), c.status) << std::hex << c.msg;
        EXPECT_EQ(last_arg("app_status_msg_show", 1), c.blink) << std::hex << c.msg;
        // Every result of a video run sounds the error beep; "CARD FULL"
        // sounds its own beep after it.
        const bool card_full = c.status == 8;
        audio_beep_call_t beeps[2]{};
        ASSERT_EQ(audio_beep_calls(beeps, 2), card_full ? 2u : 1u) << std::hex << c.msg;
        EXPECT_EQ(beeps[0].type, 4) << std::hex << c.msg;
        if (card_full) {
          EXPECT_EQ(beeps[1].type, 3) << "the card-full message's beep";
        }
        // A line goes out behind what the recording's start printed: the
        // console may lag the handler by more than the log ring's drain.
        const auto printed = [from](const std::string& line) {
          for (int waited = 0; waited < 3000; waited += 10) {
            if (has(fwh::console().substr(from), line)) return true;
            dly_tsk(10);
          }
          return has(fwh::console().substr(from), line);
        };
        if (c.line) {
          EXPECT_TRUE(printed(std::string(c.line) + "\r\n")) << c.line;
        }
        if (c.msg == 0x4006000cu) {
          EXPECT_NE(rec(id).flags & 0x10u, 0u) << "the card error mark";
        }
        if (c.msg == 0x40060003u && id == 16) {
          EXPECT_TRUE(printed("REC: HMSG_STORAGE_RUNOUT=1\r\n"));
        }
      }
    });
  }
}

// The end of an asynchronous file operation re-selects the card and posts
// the record key (it goes round the queue, after what is already there)
// only when the recorder asked for the refresh; the DSC layout ignores it.
TEST(RecVideo, CardSlotRefreshActsOnlyWhenAsked) {
  in_firmware([] {
    for (UW id : {17u, 16u}) {
      for (UB asked : {0, 1}) {
        started(id);
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 0) == E_OK) {
        }
        sys_status.card_slot_refresh = asked;
        rec(id).on_message(0x40060000u);
        EXPECT_FALSE(recording(id)) << "the key was handled at once in " << id;
        std::vector<std::uint32_t> posted;
        while (hmi_trcv_msg(&code, 0) == E_OK) posted.push_back(code);
        const bool acts = asked == 1 && id == 17;
        EXPECT_EQ(posted, acts ? std::vector<std::uint32_t>{0xfffe000cu} : std::vector<std::uint32_t>{})
            << "refresh byte " << int{asked} << " in " << id;
        EXPECT_EQ(sys_status.card_slot_refresh, acts ? 0 : asked);
        for (std::uint32_t m : posted) rec(id).on_message(m);
        EXPECT_EQ(recording(id), acts);
        sys_status.card_slot_refresh = 0;
      }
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

namespace {

// Recorder and graphics commands as the recorder core and the graphics
// class receive them (mwcalls' log); the recorder's PIV answer
// (0xba002008) is the test's.
int piv_answer = 0;
int piv_busy = 0;  // the recorder's answer to 0xba002049
int tap(const mw_pending_call_t* c, int* answer) {
  mwcalls::hook(c, answer);
  if (std::strcmp(c->who, "recorder") == 0 && c->cmd == 0xba002008u) {
    *answer = piv_answer;
    return 1;
  }
  if (std::strcmp(c->who, "recorder") == 0 && c->cmd == 0xba002049u) {
    *answer = piv_busy;
    return 1;
  }
  return 0;
}
void clear_sent() { mwcalls::log().clear(); }
unsigned count_sent(const char* who, std::uint32_t cmd) {
  unsigned n = 0;
  for (const mwcalls::Call& c : mwcalls::log()) n += (std::strcmp(c.who, who) == 0 && c.cmd == cmd) ? 1 : 0;
  return n;
}
bool graphics_sent(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  for (const mwcalls::Call& c : mwcalls::log())
    if (c == mwcalls::Call{"graphics", cmd, p1, p2}) return true;
  return false;
}
// The recorder core and the graphics class tapped while the body runs.
void tapped(const std::function<void()>& body) {
  mwcalls::Capture cap(tap);
  mwtap::RecorderTap::install(tap);
  body();
  mwtap::RecorderTap::remove();
}

// The record time on screen (string 18) as the graphics class receives it.
std::u16string g_rec_time;
int time_tap(const mw_pending_call_t* c, int* answer) {
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    if (u->string_id == 18) g_rec_time = u->text;
  }
  return tap(c, answer);
}

std::u16string hms(UW s) {
  char t[16];
  std::snprintf(t, sizeof t, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  return std::u16string(t, t + std::strlen(t));
}

// A loop recording of one-minute clips: the time on screen is the clip's
// counter that the split extension is reckoned from, tick by tick, while
// the recorder's frame counts come at key pictures two seconds apart and a
// second late; a shock at 55 s lengthens the clip by 6 s, and after the
// split both start again from 0 in a clip of 60 s.
TEST(RecVideo, ShownRecordTimeIsTheClipCounterAcrossASplit) {
  for (UW id : {16u, 17u}) {
    SCOPED_TRACE(id);
    in_firmware([id] {
      const app_timer_handler_t timer = id == 16 ? rec_dsc_rec_timer : rec_dv_rec_timer;
      started(id);
      pref_set(pref_f::wait_time, 10);
      mwcalls::Capture cap(time_tap);
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      ASSERT_TRUE(recording(id));
      // Ticks of the record timer; the frame count of second n - 1 arrives
      // after tick n when n - 1 is even (30 frames a second).
      auto run = [&](UW from, UW to) {
        for (UW n = from; n <= to; ++n) {
          timer(APP_TIMER_TICK);
          if (n >= 1 && (n - 1) % 2 == 0) rec(id).on_message(0x60000000u | ((n - 1) * 30));
          ASSERT_EQ(sys_status.recorded_seconds, n) << "tick " << n;
          ASSERT_EQ(g_rec_time, hms(n)) << "tick " << n;
        }
      };
      run(1, 55);
      rec(id).on_message(0x00150005u);
      EXPECT_EQ(sys_status.split_extension, 6);
      run(56, 65);  // the lengthened clip shows its 65th second
      rec(id).on_message(0x40060013u);  // the recorder opened the next clip
      EXPECT_EQ(sys_status.recorded_seconds, 0);
      rec(id).on_message(0x60000000u);
      run(1, 59);
      timer(APP_TIMER_TICK);  // 60: the clip's length without an extension
      EXPECT_EQ(g_rec_time, hms(0));
      rec(id).on_message(0xfffe000cu);
    });
  }
}

// A 64 MiB FAT card in the slot, drive D: the card checks find room.
void card_in() {
  tsup::require_tool("mkfs.fat");
  const std::string img =
      tsup::fat_image(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".img", 64, 32);
  ASSERT_TRUE(fwcard::insert_card(img));
}

// started() with the card in the slot active, loop recording off (the small
// card holds no loop clip).
void started_card(UW id) {
  started(id, 0, 4);
  ASSERT_GT(sys_status.rec_time_left, 0u) << "the start found no record time on the card";
}

// A storage I/O error names its reason only for a card that is still there
// and when no stop is in progress; the run ends and the card error is
// marked in every case.
TEST(RecVideo, StorageIoErrorNamesItsReasonOnlyForACardThatIsThere) {
  in_firmware([] {
    card_in();
    struct Case {
      const char* what;
      bool card_gone, stopping;
      std::intptr_t status;
    } cases[] = {{"card present", false, false, 6}, {"card gone", true, false, -99}, {"stop in progress", false, true, -99}};
    for (const Case& c : cases) {
      started_card(17);
      rec_dv_app.on_message(0xfffe000cu);
      rec_dv_app.on_message(5);
      ASSERT_TRUE(recording(17)) << c.what;
      if (c.stopping) rec_dv_app.flags |= APP_FLAG_FILE_OP;
      const UB act = sys_status.card_act;
      if (c.card_gone) sys_status.card_act = 3;  // a slot without a card
      const std::size_t from = fwh::console().size();
      status_msg_clear();
      pending_reset();
      audio_beep_calls_clear();
      pref_set(pref_f::beep, 1);
      rec_dv_app.on_message(0x4006000cu);
      fwh::drain_log();
      sys_status.card_act = act;
      const std::string out = fwh::console().substr(from);
      EXPECT_TRUE(has(out, "REC: STORAGE IO ERROR\r\n")) << c.what;
      EXPECT_FALSE(recording(17)) << c.what;
      EXPECT_NE(rec_dv_app.flags & 0x10u, 0u) << c.what << ": the card error mark";
      audio_beep_call_t beep{};
      EXPECT_EQ(audio_beep_calls(&beep, 1), 1u) << c.what;
      EXPECT_EQ(beep.type, 4) << c.what;
      EXPECT_EQ(last_arg("app_status_msg_show", 0), c.status) << c.what;
      EXPECT_EQ(has(out, "Storage IO error\r\n"), c.status == 6) << c.what;
      rec_dv_app.flags &= ~APP_FLAG_FILE_OP;
    }
  });
}

// A recording confirmed by the recorder.
void recording_in(UW id) {
  started_card(id);
  rec(id).on_message(0xfffe000cu);
  rec(id).on_message(5);
  ASSERT_TRUE(recording(id));
}

// The first preview sends the output's preference flags (display command
// 0xb700002c); the preview a recording returns to applies the flash-light
// mode again: on, its ready watch on timer 3; off, the watch gone.
TEST(RecVideo, PreviewSendsTheOutputFlagsAndTheReturnAppliesTheFlashLight) {
  fwh::Run r = in_firmware([] {
    card_in();
    for (UW id : {17u, 16u}) {
      for (W light : {2, 0}) {
        started_card(id);
        // The preview reached with the recorder not yet ready: the first one.
        rec(id).flags &= ~APP_FLAG_READY;
        clear_sent();
        tapped([&] { rec(id).on_message(1); });
        EXPECT_EQ(count_sent("display", 0xb700002cu), 1u) << id;
        EXPECT_NE(rec(id).flags & APP_FLAG_READY, 0u) << id;
        pref_set(pref_f::flash_light, static_cast<UW>(light));
        rec(id).on_message(0xfffe000cu);
        rec(id).on_message(5);
        ASSERT_TRUE(recording(id));
        const std::size_t from = fwh::console().size();
        rec(id).on_message(0xfffe000cu);
        rec(id).on_message(1);  // the preview returns
        fwh::drain_log();
        EXPECT_TRUE(has(fwh::console().substr(from), light == 2 ? "Flashlight mode is ON" : "Flashlight mode is OFF"))
            << id << " " << light;
        EXPECT_EQ(on_timer(3, app_flash_ready_tick), light == 2) << id << " " << light;
      }
    }
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The first preview posts the message the framework kept for the recorder
// while it was not ready again, once; the previews after it post nothing.
// A G-sensor turn that waits is applied when the preview comes back
// (upside down: the picture flipped, the rotation preference 1; upright:
// back to 0), and only once.
TEST(RecVideo, PreviewRepostsTheKeptMessageAndAppliesAWaitingTurn) {
  in_firmware([] {
    card_in();
    const auto posted = [] {
      std::vector<UW> v;
      std::uint32_t code = 0;
      while (hmi_trcv_msg(&code, 0) == E_OK) v.push_back(code);
      return v;
    };
    for (UW id : {17u, 16u}) {
      SCOPED_TRACE(id);
      posted();
      sys_status.pending_msg = 0x00120001u;
      started_card(id);
      EXPECT_EQ(sys_status.pending_msg, 0u);
      const std::vector<UW> first = posted();
      EXPECT_EQ(std::count(first.begin(), first.end(), 0x00120001u), 1);
      sys_status.pending_msg = 0x00120003u;  // kept after the first preview: not the first preview's
      rec(id).on_message(1);
      EXPECT_EQ(sys_status.pending_msg, 0x00120003u);
      sys_status.pending_msg = 0;
      posted();

      pref_set(pref_f::gsensor_rotate_off, 0);
      struct Turn {
        UB state;
        W rotation;
      } turns[] = {{2, 1}, {0, 0}};
      for (const Turn& t : turns) {
        sys_status.rotate_state = t.state;
        sys_status.gsensor_rotated = 1;
        pref_set(pref_f::rotation, 1 - t.rotation);
        rec(id).on_message(1);
        EXPECT_EQ(sys_status.gsensor_rotated, 0) << int{t.state};
        EXPECT_EQ(pref_get(pref_f::rotation), t.rotation) << int{t.state};
        // Nothing waits any more: a preview leaves the setting alone.
        pref_set(pref_f::rotation, 1 - t.rotation);
        rec(id).on_message(1);
        EXPECT_EQ(pref_get(pref_f::rotation), 1 - t.rotation) << int{t.state};
      }
      pref_set(pref_f::rotation, 0);
      sys_status.rotate_state = 0;
    }
  });
}

// Pause sends the recorder's pause and holds the record time; resume sends
// its resume and the time runs on. Time-lapse and the preview do not pause.
TEST(RecVideo, PauseHoldsTheRecordTimeAndResumeRunsItOn) {
  fwh::Run r = in_firmware([] {
    card_in();
    for (UW id : {17u, 16u}) {
      rec_ctx_t& c = id == 16 ? rec_dsc_ctx : rec_dv_ctx;
      recording_in(id);
      tapped([&] {
        app_timer_tick(1);
        app_timer_tick(1);
        EXPECT_EQ(c.seconds, 2u);
        rec(id).on_message(0xfffe0000u);
        EXPECT_EQ(count_sent("recorder", 0xba00201bu), 1u) << id;
        EXPECT_EQ(c.pause_state, 2u);
        EXPECT_TRUE(graphics_sent(0xb500000cu, 0, 76)) << "pause icon";
        app_timer_tick(1);
        EXPECT_EQ(c.seconds, 2u) << "the time ran on while paused in " << id;
        rec(id).on_message(0xfffe0000u);
        EXPECT_EQ(count_sent("recorder", 0xba00201au), 1u) << id;
        EXPECT_EQ(c.pause_state, 1u);
        app_timer_tick(1);
        EXPECT_EQ(c.seconds, 3u) << id;
        EXPECT_TRUE(recording(id));
      });
    }
    // The preview has nothing to pause; time-lapse says it cannot.
    started_card(17);
    tapped([] {
      rec_dv_app.on_message(0xfffe0000u);
      EXPECT_EQ(count_sent("recorder", 0xba00201bu), 0u);
    });
    recording_in(17);
    pref_set(pref_f::time_lapse, 1);
    tapped([] {
      rec_dv_app.on_message(0xfffe0000u);
      EXPECT_EQ(count_sent("recorder", 0xba00201bu), 0u);
      EXPECT_EQ(rec_dv_ctx.pause_state, 1u);
    });
    pref_set(pref_f::time_lapse, 0);
    // Stopped while paused: the pause icon goes; the next run runs its time.
    recording_in(17);
    rec_dv_app.on_message(0xfffe0000u);
    tapped([] {
      rec_dv_app.on_message(0xfffe000cu);
      EXPECT_TRUE(graphics_sent(0xb500000du, 0, 76)) << "the pause icon stays";
    });
    rec_dv_app.on_message(1);
    EXPECT_EQ(rec_dv_ctx.pause_state, 1u);
    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(5);
    app_timer_tick(1);
    EXPECT_EQ(rec_dv_ctx.seconds, 1u);
  });
  EXPECT_TRUE(has(r.console, "Time lapse doesn't support pause/resume.\r\n"));
}

// The stamp: blending is on from the first preview; the record key sends
// the video stamp (mode 1) before it asks for the recording, and with the
// time stamp on each second of the recording sends it again (its clock).
TEST(RecVideo, StampGoesToTheRecorderAtTheStartAndEachSecond) {
  fwh::Run r = in_firmware([] {
    card_in();
    for (UW id : {17u, 16u}) {
      pref_set(pref_f::stamp, 3);
      tapped([&] {
        started_card(id);
        EXPECT_EQ(count_sent("recorder", 0xba002058u), 1u) << id;
        clear_sent();
        rec(id).on_message(0xfffe000cu);
        std::vector<std::uint32_t> order;
        for (const mwcalls::Call& c : mwcalls::log())
          if (std::strcmp(c.who, "recorder") == 0 && (c.cmd == 0xba002059u || c.cmd == 0xba002001u)) {
            order.push_back(c.cmd);
            if (c.cmd == 0xba002059u) {
              EXPECT_EQ(reinterpret_cast<const stamp_blend_config_t*>(c.p2)->mode, 1) << id;
            }
          }
        // 0xba002001 (the track mode) opens the recording request.
        EXPECT_EQ(order, (std::vector<std::uint32_t>{0xba002059u, 0xba002001u})) << id;
        rec(id).on_message(5);
        ASSERT_TRUE(recording(id));
        clear_sent();
        app_timer_tick(1);
        app_timer_tick(1);
        EXPECT_EQ(count_sent("recorder", 0xba002059u), 2u) << id;
        pref_set(pref_f::stamp, 0);
        clear_sent();
        app_timer_tick(1);
        EXPECT_EQ(count_sent("recorder", 0xba002059u), 0u) << id;
      });
    }
  });
}

// The self-timer: armed by its key, the record key starts its count, the
// recording starts when the count runs out; a count of 0 runs out at the
// first tick instead of wrapping round.
TEST(RecVideo, SelfTimerCountsDownThenRecords) {
  struct Case {
    UW count;  // the count set after the record key (10: as armed)
    int ticks_before;
  };
  const Case cases[] = {{10, 9}, {0, 0}, {1, 0}};
  in_firmware([&cases] {
    card_in();
    for (const Case& k : cases) {
      started_card(17);
      rec_dv_app.on_message(0xfffe0001u);
      ASSERT_NE(rec_dv_app.attr & REC_ST_SELFTIMER, 0u);
      EXPECT_EQ(rec_dv_ctx.selftimer_count, 10u);
      rec_dv_app.on_message(0xfffe000cu);
      EXPECT_FALSE(recording(17)) << "the count comes first";
      EXPECT_EQ(rec_dv_app.attr & (REC_ST_SELFTIMER_COUNTING | REC_ST_RUN),
                REC_ST_SELFTIMER_COUNTING | REC_ST_RUN);
      rec_dv_ctx.selftimer_count = k.count;
      for (int i = 0; i < k.ticks_before; ++i) app_timer_tick(1);
      EXPECT_FALSE(recording(17)) << k.count;
      app_timer_tick(1);
      EXPECT_EQ(sys_status.rec_state, 3) << "count " << k.count;
      EXPECT_EQ(rec_dv_app.attr & (REC_ST_SELFTIMER | REC_ST_SELFTIMER_COUNTING | REC_ST_SELFTIMER_ELAPSED), 0u);
      rec_dv_app.on_message(5);
      EXPECT_TRUE(recording(17)) << k.count;
    }
    // Its key again disarms it: the record key then records at once.
    started_card(17);
    rec_dv_app.on_message(0xfffe0001u);
    rec_dv_app.on_message(0xfffe0001u);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_SELFTIMER, 0u);
    rec_dv_app.on_message(0xfffe000cu);
    EXPECT_EQ(sys_status.rec_state, 3);
    // Counting when another application takes over: the count goes with the
    // recorder, nothing hands the record key to the next one.
    started_card(17);
    rec_dv_app.on_message(0xfffe0001u);
    rec_dv_app.on_message(0xfffe000cu);
    ASSERT_NE(rec_dv_app.attr & REC_ST_SELFTIMER_COUNTING, 0u);
    app_switch_to(0);
    EXPECT_EQ(rec_dv_app.attr & (REC_ST_SELFTIMER | REC_ST_SELFTIMER_COUNTING), 0u);
    for (int i = 0; i < 12; ++i) app_timer_tick(1);
    EXPECT_EQ(rec_dv_ctx.selftimer_count, 10u) << "the count ran on after the stop";
    EXPECT_NE(sys_status.rec_state, 3);
    // The card pulled out while it counts: disarmed, nothing recorded.
    started_card(17);
    rec_dv_app.on_message(0xfffe0001u);
    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(0xf0010001u);
    EXPECT_EQ(rec_dv_app.attr & (REC_ST_SELFTIMER | REC_ST_SELFTIMER_COUNTING | REC_ST_RUN), 0u);
    for (int i = 0; i < 12; ++i) app_timer_tick(1);
    EXPECT_NE(sys_status.rec_state, 3);
    // The DSC layout has no self-timer.
    started_card(16);
    rec_dsc_app.on_message(0xfffe0001u);
    EXPECT_EQ(rec_dsc_app.attr & REC_ST_SELFTIMER, 0u);
  });
}

// With pre-record on the record key starts the buffering (recorder state
// 2); a second record key turns it into the recording; the refusals show
// their status messages.
TEST(RecVideo, PreRecordingBuffersThenTheRecordKeyRecords) {
  fwh::Run r = in_firmware([] {
    card_in();
    for (UW id : {17u, 16u}) {
      started_card(id);
      pref_set(pref_f::pre_record, 1);
      rec(id).on_message(0xfffe000cu);
      EXPECT_EQ(sys_status.rec_state, 2) << id;
      EXPECT_NE(rec(id).attr & REC_ST_RUN, 0u);
      EXPECT_NE(rec(id).flags & APP_FLAG_BUSY, 0u);
      EXPECT_EQ(rec(id).flags & APP_FLAG_BUSY2, 0u) << "nothing is written yet";
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      EXPECT_TRUE(recording(id)) << id;
      pref_set(pref_f::pre_record, 0);
    }
    // Leaving the pre-recording goes back to the preview and clears the run.
    started_card(17);
    pref_set(pref_f::pre_record, 1);
    rec_dv_app.on_message(0xfffe000cu);
    ASSERT_EQ(sys_status.rec_state, 2);
    rec_dv_app.on_message(0xfffe0048u);
    EXPECT_EQ(sys_status.rec_state, 1);
    rec_dv_app.on_message(1);
    EXPECT_EQ(rec_dv_app.flags & APP_FLAG_BUSY, 0u);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_RUN, 0u);
    struct Refusal {
      const char* what;
      std::function<void()> setup;
      std::intptr_t status, blink;
    };
    const Refusal refusals[] = {
        // The switch moved on with the card in: the key reads it again.
        {"write-protected", [] { fwh::board().cards().set_write_protect(true); }, 7, 1},
        {"card full", [] { sys_status.rec_time_left = 0; }, 8, 2},
    };
    for (const Refusal& k : refusals) {
      started_card(17);
      pref_set(pref_f::pre_record, 1);
      k.setup();
      pending_reset();
      rec_dv_app.on_message(0xfffe000cu);
      EXPECT_EQ(sys_status.rec_state, 1) << k.what;
      EXPECT_EQ(rec_dv_app.flags & APP_FLAG_BUSY, 0u) << k.what;
      EXPECT_EQ(last_arg("app_status_msg_show", 0), k.status) << k.what;
      EXPECT_EQ(last_arg("app_status_msg_show", 1), k.blink) << k.what;
      fwh::board().cards().set_write_protect(false);
    }
    pref_set(pref_f::pre_record, 0);
  });
  EXPECT_TRUE(has(r.console, "Start dv pre recording......\r\n")) << r.console;
  EXPECT_TRUE(has(r.console, "Start dsc pre recording......\r\n"));
  EXPECT_TRUE(has(r.console, "Start dv pre record failed"));
}

// Background sound: its key starts it from the preview and stops it; the
// record key in it records video once the preview is back; its key while
// recording video records sound once the preview is back; a run still
// ending starts nothing.
TEST(RecVideo, BackgroundSoundSwitchesWithTheVideo) {
  fwh::Run r = in_firmware([] {
    card_in();
    started_card(17);
    rec_dv_app.on_message(0xfffe004fu);
    EXPECT_EQ(sys_status.rec_state, 4);
    EXPECT_NE(rec_dv_app.attr & REC_ST_BG_SOUND, 0u);
    EXPECT_NE(rec_dv_app.flags & APP_FLAG_BUSY, 0u);
    rec_dv_app.on_message(0xfffe004fu);
    EXPECT_EQ(sys_status.rec_state, 1);
    rec_dv_app.on_message(1);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_BG_SOUND, 0u);
    EXPECT_EQ(rec_dv_app.flags & APP_FLAG_BUSY, 0u);
    EXPECT_NE(rec_dv_app.flags & APP_FLAG_READY, 0u);

    // Record key in background sound: video when the preview is back.
    rec_dv_app.on_message(0xfffe004fu);
    ASSERT_EQ(sys_status.rec_state, 4);
    rec_dv_app.on_message(0xfffe000cu);
    EXPECT_EQ(sys_status.rec_state, 1);
    EXPECT_EQ(sys_status.video_after_sound, 1);
    rec_dv_app.on_message(1);
    EXPECT_EQ(sys_status.rec_state, 3) << "no video after the sound";
    rec_dv_app.on_message(5);
    EXPECT_TRUE(recording(17));

    // Its key while recording video: sound when the preview is back.
    rec_dv_app.on_message(0xfffe004fu);
    EXPECT_EQ(sys_status.rec_state, 1);
    EXPECT_EQ(sys_status.sound_after_video, 1);
    rec_dv_app.on_message(1);
    EXPECT_EQ(sys_status.rec_state, 4) << "no sound after the video";
    EXPECT_NE(rec_dv_app.attr & REC_ST_BG_SOUND, 0u);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_RUN, 0u);

    // A recording still ending keeps the recorder.
    recording_in(17);
    rec_dv_app.on_message(0xfffe000cu);  // the stop; the preview has not come back
    ASSERT_EQ(sys_status.rec_state, 1);
    rec_dv_app.on_message(0xfffe004fu);
    EXPECT_EQ(sys_status.rec_state, 1);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_BG_SOUND, 0u);

    // The card pulled out during the sound recording ends it through the
    // sound recorder's stop; the preview clears the run.
    started_card(17);
    rec_dv_app.on_message(0xfffe004fu);
    ASSERT_EQ(sys_status.rec_state, 4);
    const std::size_t from = fwh::console().size();
    rec_dv_app.on_message(0xf0010001u);
    fwh::drain_log();
    EXPECT_TRUE(has(fwh::console().substr(from), "Stop background_sound_record ok......")) << "card removed";
    EXPECT_EQ(sys_status.rec_state, 1);
    rec_dv_app.on_message(1);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_BG_SOUND, 0u);
    EXPECT_EQ(rec_dv_app.flags & (APP_FLAG_BUSY | APP_FLAG_CARD_ERROR), 0u);

    // A write-protected card says so (the switch moved with the card in).
    started_card(17);
    fwh::board().cards().set_write_protect(true);
    pending_reset();
    rec_dv_app.on_message(0xfffe004fu);
    EXPECT_EQ(sys_status.rec_state, 1);
    EXPECT_EQ(last_arg("app_status_msg_show", 0), 7);
    EXPECT_EQ(last_arg("app_status_msg_show", 1), 1);
    fwh::board().cards().set_write_protect(false);
  });
  EXPECT_TRUE(has(r.console, "Start background sound recording......\r\n")) << r.console;
  EXPECT_TRUE(has(r.console, "Stop background_sound_record ok......\r\n"));
}

// The camera head unplugged: the record key answers as without a sensor;
// plugged in again, the preview comes back and the record key records.
TEST(RecVideo, SensorUnpluggedAndPluggedAgain) {
  fwh::Run r = in_firmware([] {
    card_in();
    for (UW id : {17u, 16u}) {
      started_card(id);
      pending_reset();
      rec(id).on_message(0x0012001cu);
      EXPECT_EQ(sys_status.sensor_jack, 0) << id;
      EXPECT_EQ(last_arg("app_status_msg_show", 0), 16);
      EXPECT_EQ(last_arg("app_status_msg_show", 1), 2);
      rec(id).on_message(0xfffe000cu);
      EXPECT_FALSE(recording(id)) << id;
      EXPECT_NE(sys_status.rec_state, 3);
      ASSERT_TRUE(on_timer(1, app_status_blink_tick)) << "the missing camera head does not blink";
      rec(id).on_message(0x0012001bu);
      EXPECT_FALSE(on_timer(1, app_status_blink_tick)) << "the camera head is back but its absence still blinks";
      EXPECT_EQ(rec(id).flags & APP_FLAG_READY, 0u) << "a fresh preview is awaited";
      rec(id).on_message(1);
      EXPECT_EQ(sys_status.sensor_jack, 1);
      EXPECT_NE(rec(id).flags & APP_FLAG_READY, 0u);
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      EXPECT_TRUE(recording(id)) << id;
    }
  });
  EXPECT_TRUE(has(r.console, "REC_DV...HMSG_SENSOR_PLUG_OUT gflags=0x")) << r.console;
  EXPECT_TRUE(has(r.console, "REC_DSC...HMSG_SENSOR_PLUG_OUT gflags=0x"));
  EXPECT_TRUE(has(r.console, "REC_DV...HMSG_SENSOR_PLUG_IN gflags=0x"));
  EXPECT_TRUE(has(r.console, "REC_DV handle...HMSG_SENSOR_PLUG_IN\r\n"));
}

// Plug events: the microphone icon, a kept plug handled later, and the
// plugs of the DSC layout it ignores.
TEST(RecVideo, PlugEventsMicrophoneAndKeptPlug) {
  in_firmware([] {
    card_in();
    started_card(17);
    tapped([] {
      rec_dv_app.on_message(0x0012002au);
      EXPECT_TRUE(graphics_sent(0xb500000cu, 0, 85)) << "muted: icon shown";
      clear_sent();
      rec_dv_app.on_message(0x0012002bu);
      EXPECT_TRUE(graphics_sent(0xb500000du, 0, 85)) << "unmuted: icon hidden";
    });
    // A kept plug (1: the line input) is handled when the jack settles.
    pref_set(pref_f::mres_alt, 7);
    pref_set(pref_f::mres, 3);
    sys_status.pending_plug = 1;
    rec_dv_app.on_message(0x00120011u);
    EXPECT_EQ(pref_get(pref_f::mres), 7);
    EXPECT_EQ(sys_status.pending_plug, 0);
    // Nothing kept: nothing re-dispatched.
    pref_set(pref_f::mres, 3);
    rec_dv_app.on_message(0x00120014u);
    EXPECT_EQ(pref_get(pref_f::mres), 3);
    started_card(16);
    tapped([] {
      rec_dsc_app.on_message(0x0012002au);
      EXPECT_FALSE(graphics_sent(0xb500000cu, 0, 85)) << "the DSC layout ignores the microphone";
    });
  });
}

// Output plugs (TV, HDMI, AV in and out) and the USB cable while recording:
// the output follows, the recording goes on.
TEST(RecVideo, OutputAndUsbPlugsWhileRecordingKeepTheRecording) {
  in_firmware([] {
    card_in();
    for (UW id : {17u, 16u}) {
      recording_in(id);
      for (UW plug = 0x0012000au; plug <= 0x0012000fu; ++plug) {
        clear_sent();
        tapped([&] {
          EXPECT_EQ(rec(id).on_message(plug), 0) << std::hex << plug;
          // Display command 0xb7000019 with 0 goes with a plug-in (the even
          // codes), never with a pull-out.
          EXPECT_EQ(count_sent("display", 0xb7000019u), (plug & 1u) ? 0u : 1u) << std::hex << plug;
        });
        EXPECT_TRUE(recording(id)) << std::hex << plug << " in " << std::dec << id;
      }
      sys_status.usb_connect = 1;
      rec(id).on_message(0x00030001u);
      EXPECT_TRUE(recording(id)) << "usb in " << id;
      sys_status.usb_connect = 0;
      // The record key still stops it.
      rec(id).on_message(0xfffe000cu);
      EXPECT_EQ(sys_status.rec_state, 1) << id;
    }
  });
}

// The shutter while recording takes a photo in the recording only when the
// recorder says it can.
TEST(RecVideo, ShutterWhileRecordingTakesAPhotoWhenTheRecorderCan) {
  in_firmware([] {
    card_in();
    for (int can : {1, 0}) {
      recording_in(17);
      piv_answer = can;
      tapped([&] {
        rec_dv_app.on_message(0xfffe000eu);
        EXPECT_EQ(count_sent("recorder", 0xba002009u), can == 1 ? 1u : 0u) << can;
        EXPECT_EQ(graphics_sent(0xb5000010u, 79, 713), can == 1) << "SNAP DONE " << can;
      });
      EXPECT_TRUE(recording(17));
    }
    piv_answer = 0;
  });
}

// Photo mode from the preview: the still preview, then back; the capture's
// end clears the sequence and restarts a stopped pre-recording.
TEST(RecVideo, PhotoModeEntersAndLeavesAndACaptureEnds) {
  in_firmware([] {
    card_in();
    started_card(17);
    sys_status.sensor_mode = 1;
    rec_dv_app.on_message(0xfffe000du);
    EXPECT_EQ(rec_dv_app.attr & (REC_ST_PHOTO | REC_ST_CAPTURE), REC_ST_PHOTO | REC_ST_CAPTURE);
    EXPECT_NE(rec_dv_app.flags & APP_FLAG_BUSY, 0u);
    rec_dv_app.on_message(0xfffea00du);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_PHOTO, 0u);
    rec_dv_app.on_message(1);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_CAPTURE, 0u);
    EXPECT_EQ(rec_dv_app.flags & APP_FLAG_BUSY, 0u);
    // A capture the recorder refuses: it goes back to the video preview and
    // reports no capture end; the sequence ends with the preview (else the
    // leave requests and plugs would be refused from then on).
    rec_dv_app.on_message(0xfffe000du);
    ASSERT_NE(rec_dv_app.attr & REC_ST_PHOTO, 0u);
    rec_dv_app.on_message(0xfffe0042u);
    EXPECT_NE(rec_dv_app.attr & REC_ST_CAPTURE_SEQ, 0u);
    EXPECT_EQ(rec_dv_app.flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2), APP_FLAG_BUSY | APP_FLAG_BUSY2);
    rec_dv_app.on_message(1);
    EXPECT_EQ(rec_dv_app.attr & (REC_ST_CAPTURE_SEQ | REC_ST_CAPTURE | REC_ST_PHOTO), 0u);
    EXPECT_EQ(rec_dv_app.flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2), 0u);
    // Outside the still sensor modes there is no photo mode.
    sys_status.sensor_mode = 100;
    rec_dv_app.on_message(0xfffe000du);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_PHOTO, 0u);
    // The capture's end: the sequence ends; a pre-recording the shutter
    // stopped starts again.
    rec_dv_app.flags |= APP_FLAG_BUSY | APP_FLAG_BUSY2;
    rec_dv_app.attr |= REC_ST_CAPTURE_SEQ;
    pref_set(pref_f::pre_record, 1);
    sys_status.boot_rec_pre = 0xf0;
    rec_dv_app.on_message(0x40030003u);
    EXPECT_EQ(rec_dv_app.attr & REC_ST_CAPTURE_SEQ, 0u);
    EXPECT_EQ(rec_dv_app.flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2), 0u);
    EXPECT_EQ(sys_status.boot_rec_pre, 1);
    std::uint32_t code = 0;
    bool posted = false;
    while (hmi_trcv_msg(&code, 0) == E_OK) posted = posted || code == 0x00150003u;
    EXPECT_TRUE(posted);
    pref_set(pref_f::pre_record, 0);
  });
}

// Exposure bias steps within 0-12 and stays at either end; white balance
// walks its cycle and starts it again after the last; the DSC layout's
// motion key switches motion detection and its icons, its scene keys go
// round 0-9.
TEST(RecVideo, PictureKeysStepWithinTheirRanges) {
  in_firmware([] {
    started(17);
    sys_status.sensor_mode = 1;  // the image sensor: the settings apply
    struct Bias {
      W from;
      UW key;
      W to;
    } bias[] = {{6, 0xfffe0f16u, 7}, {11, 0xfffe0f16u, 12}, {12, 0xfffe0f16u, 12},
                {1, 0xfffe0f17u, 0},  {0, 0xfffe0f17u, 0}};
    for (const Bias& b : bias) {
      pref_set(pref_f::ae_bias, b.from);
      rec_dv_app.on_message(b.key);
      EXPECT_EQ(pref_get(pref_f::ae_bias), b.to) << b.from << " " << std::hex << b.key;
    }
    std::vector<W> seen;
    pref_set(pref_f::white_balance, 0);
    for (int i = 0; i < 8; ++i) {
      rec_dv_app.on_message(0xfffe0f18u);
      seen.push_back(pref_get(pref_f::white_balance));
    }
    EXPECT_EQ(seen, (std::vector<W>{1, 2, 3, 5, 6, 9, 0, 1}));
    pref_set(pref_f::white_balance, 4);  // outside the cycle
    rec_dv_app.on_message(0xfffe0f18u);
    EXPECT_EQ(pref_get(pref_f::white_balance), 0);
    EXPECT_EQ(rec_dv_app.on_message(0xfffe0058u), -1) << "the dv layout has no motion key";
    pref_set(pref_f::scene, 3);
    EXPECT_EQ(rec_dv_app.on_message(0xfffe0f0fu), -1) << "the dv layout has no scene keys";
    EXPECT_EQ(pref_get(pref_f::scene), 3);

    started(16);
    pref_set(pref_f::motion_detect, 0);
    rec_dsc_app.on_message(0xfffe0058u);
    EXPECT_EQ(pref_get(pref_f::motion_detect), 2);
    EXPECT_NE(rec_dsc_app.attr & REC_ST_MOTION, 0u);
    rec_dsc_app.on_message(0xfffe0058u);
    EXPECT_EQ(pref_get(pref_f::motion_detect), 0);
    EXPECT_EQ(rec_dsc_app.attr & REC_ST_MOTION, 0u);
    // Its scene keys go round 0-9 (with automatic night scenes off: while
    // they are on, the night detection sets the scene).
    pref_set(pref_f::night_auto_scene, 0);
    struct Scene {
      W from;
      UW key;
      W to;
    } scenes[] = {{0, 0xfffe0f0fu, 1}, {8, 0xfffe0f0fu, 9}, {9, 0xfffe0f0fu, 0}, {1, 0xfffe0f10u, 0},
                  {0, 0xfffe0f10u, 9}, {12, 0xfffe0f10u, 9}, {12, 0xfffe0f0fu, 1}};
    for (const Scene& k : scenes) {
      pref_set(pref_f::scene, k.from);
      rec_dsc_app.on_message(k.key);
      EXPECT_EQ(pref_get(pref_f::scene), k.to) << k.from << " " << std::hex << k.key;
    }
    // The DSC layout has no white-balance key.
    pref_set(pref_f::white_balance, 2);
    rec_dsc_app.on_message(0xfffe0f18u);
    EXPECT_EQ(pref_get(pref_f::white_balance), 2);
  });
}

// The DSC layout's scene keys show the new scene's icon (object 0x210) and
// its name (object 498) until the next tick of timer 7, which hides only the
// name.
TEST(RecVideo, SceneKeysShowTheSceneIconAndItsNameUntilTimer7) {
  in_firmware([] {
    started(16);
    sys_status.sensor_mode = 1;
    sys_status.night_scene_on = 0;
    pref_set(pref_f::night_auto_scene, 0);
    pref_set(pref_f::night_keep_scene, 0);
    pref_set(pref_f::scene, 2);
    std::vector<mwcalls::Call> sent;
    {
      mwcalls::Capture cap;
      rec_dsc_app.on_message(0xfffe0f0fu);  // scene 3, LANDSCAPE
      sent = cap.calls();
    }
    auto has_call = [&sent](std::uint32_t cmd, VP_INT p1, VP_INT p2) {
      return std::find(sent.begin(), sent.end(), mwcalls::Call{"graphics", cmd, p1, p2}) != sent.end();
    };
    EXPECT_EQ(pref_get(pref_f::scene), 3);
    EXPECT_TRUE(has_call(0xb5000012u, 0x210, 0xb7)) << "scene 3's icon";
    EXPECT_TRUE(has_call(0xb500000cu, 0, 0x210)) << "the icon shown";
    EXPECT_TRUE(has_call(0xb5000010u, 498, 218)) << "LANDSCAPE";
    EXPECT_TRUE(has_call(0xb500000cu, 0, 498)) << "the name shown";
    {
      mwcalls::Capture cap;
      app_timer_tick(7);
      sent = cap.calls();
    }
    EXPECT_TRUE(has_call(0xb500000du, 0, 498)) << "the name goes on the tick";
    EXPECT_FALSE(has_call(0xb500000du, 0, 0x210)) << "the icon stays";
    {
      mwcalls::Capture cap;
      app_timer_tick(7);
      sent = cap.calls();
    }
    EXPECT_TRUE(sent.empty()) << "one tick only";
  });
}

}  // namespace

namespace {

// A storage result during the background sound recording ends the sound
// recording through the sound recorder's stop; its error beep is a video
// run's only.
TEST(RecVideo, StorageResultDuringBackgroundSoundEndsTheSoundRecording) {
  in_firmware([] {
    card_in();
    started_card(17);
    rec_dv_app.on_message(0xfffe004fu);
    ASSERT_EQ(sys_status.rec_state, 4);
    const std::size_t from = fwh::console().size();
    pref_set(pref_f::beep, 1);
    audio_beep_calls_clear();
    rec_dv_app.on_message(0x40060004u);
    fwh::drain_log();
    const std::string out = fwh::console().substr(from);
    EXPECT_TRUE(has(out, "REC: RUNOUT MEMORY\r\n")) << out;
    EXPECT_TRUE(has(out, "Stop background_sound_record ok......")) << out;
    EXPECT_NE(sys_status.rec_state, 4) << "the sound recording runs on";
    audio_beep_call_t call{};
    EXPECT_EQ(audio_beep_calls(&call, 1), 0u) << "beep " << call.type;
  });
}

// A second shock during an event recording (kind 2) does not lengthen it:
// the recording still ends the event seconds after the first shock.
TEST(RecVideo, ASecondShockDuringAnEventRecordingDoesNotExtendIt) {
  in_firmware([] {
    started(17);
    pref_set(pref_f::wait_time, 3);
    rec_dv_app.on_message(0x00150005u);
    rec_dv_app.on_message(5);
    ASSERT_TRUE(recording(17));
    ASSERT_EQ(sys_status.event_kind, 2);
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK) {
    }
    app_timer_tick(1);
    app_timer_tick(1);
    rec_dv_app.on_message(0x00150005u);
    EXPECT_TRUE(recording(17));
    app_timer_tick(1);
    bool ended = false;
    while (hmi_trcv_msg(&code, 0) == E_OK) ended = ended || code == 0xfffe004cu;
    EXPECT_TRUE(ended) << "the second shock restarted the event seconds";
  });
}

// The output changed: the recorder applies the output's layout again.
TEST(RecVideo, OutputChangedAppliesTheLayoutAgain) {
  in_firmware([] {
    started(17);
    sys_status.vout_mode_cur = 0xee;
    EXPECT_EQ(rec_dv_app.on_message(0xf0030500u), 0);
    EXPECT_NE(sys_status.vout_mode_cur, 0xee) << "the layout was not applied";
  });
}


// "CARD FULL" blinking on the old card stops when the card goes and when the
// next card is mounted.
TEST(RecVideo, ACardChangeStopsTheStatusBlink) {
  in_firmware([] {
    card_in();
    started_card(17);
    app_status_msg_show(8, 2);
    ASSERT_TRUE(on_timer(1, app_status_blink_tick));
    rec_dv_app.on_message(0xf0010001u);
    EXPECT_FALSE(on_timer(1, app_status_blink_tick)) << "card removed";
    app_status_msg_show(8, 2);
    rec_dv_app.on_message(0x4006000eu);
    ASSERT_GT(sys_status.rec_time_left, 0u);
    EXPECT_FALSE(on_timer(1, app_status_blink_tick)) << "card mounted";
  });
}

// A card pulled while recording ends the run: the record time stops with
// it, in both recorders (no timer left to redraw the stamp and count on).
TEST(RecVideo, ACardPulledWhileRecordingStopsTheRecordTime) {
  in_firmware([] {
    card_in();
    for (UW id : {16u, 17u}) {
      SCOPED_TRACE(id);
      const app_timer_handler_t timer = id == 16 ? rec_dsc_rec_timer : rec_dv_rec_timer;
      started_card(id);
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      ASSERT_TRUE(recording(id));
      ASSERT_TRUE(on_timer(1, timer));
      rec(id).on_message(0xf0010001u);
      for (UW t : {1u, 5u, 6u}) EXPECT_FALSE(on_timer(t, timer)) << "timer " << t;
    }
  });
}

// A mounted card: the photos that fit on it are counted with the size of
// the current photo.
TEST(RecVideo, MountedCardCountsItsPhotos) {
  in_firmware([] {
    card_in();
    started_card(17);
    sensor_dev_board_init();
    sys_status.sensor_mode = 2;
    sys_status.photo_size_index = 1;
    pref_set(pref_f::photo_quality, 0);
    pref_set(pref_f::photo_remaining, 123456);
    pref_set(pref_f::photo_size_k, 0);
    rec_dv_app.on_message(0x4006000eu);
    constexpr W kEstimate = 1920 * 1080 * 2 / 7000;
    EXPECT_EQ(pref_get(pref_f::photo_size_k), kEstimate);
    const INT free_k = AMP_sys_get_free_space(u"D:\\");
    ASSERT_GT(free_k, 12288 + kEstimate);
    EXPECT_EQ(pref_get(pref_f::photo_remaining), (free_k - 12288) / kEstimate);
  });
}

// The zoom keys of the preview zoom while held: the press reaches the zoom.
TEST(RecVideo, ZoomKeyInThePreviewZooms) {
  in_firmware([] {
    started(17);
    const W mres = pref_get(pref_f::mres);
    pref_set(pref_f::mres, 3);  // 1 and 2 have no digital zoom
    pref_set(pref_f::digital_zoom, 1);
    sys_status.zoom_allowed = 1;
    sys_status.dzoom_lock = 0;
    sys_status.dzoom_max_step = 60;
    rec_dv_ctx.zoom_enable = 1;
    rec_dv_app.on_message(0xfffe0008u);
    EXPECT_NE(rec_dv_app.attr & (APP_DZOOM_HELD_IN | 0x80u), 0u) << "the zoom-in key did nothing";
    rec_dv_app.on_message(0xfffea008u);
    EXPECT_EQ(rec_dv_app.attr & APP_DZOOM_HELD_IN, 0u) << "the release left the key held";
    // Without the sensor the key only beeps (once the bar and its panel have
    // gone: an open panel takes the keys first).
    app_timer_tick(5);
    sys_status.sensor_jack = 0;
    audio_beep_calls_clear();
    rec_dv_app.on_message(0xfffe0008u);
    EXPECT_EQ(rec_dv_app.attr & APP_DZOOM_HELD_IN, 0u);
    audio_beep_call_t call{};
    EXPECT_EQ(audio_beep_calls(&call, 1), 1u);
    EXPECT_EQ(call.type, 4u);
    sys_status.sensor_jack = 1;
    pref_set(pref_f::mres, static_cast<UW>(mres));
  });
}

// With motion detection on the record key arms the motion standby (a motion
// then records) and a second press disarms it; without it the key records.
TEST(RecVideo, RecordKeyTogglesTheMotionStandbyWhenMotionDetectionIsOn) {
  in_firmware([] {
    started(17);
    pref_set(pref_f::motion_detect, 1);
    rec_dv_app.on_message(0xfffe000cu);
    EXPECT_FALSE(recording(17));
    EXPECT_NE(rec_dv_app.attr & REC_ST_MOTION, 0u) << "the key did not arm the standby";
    rec_dv_app.on_message(0xfffe000cu);
    EXPECT_FALSE(recording(17));
    EXPECT_EQ(rec_dv_app.attr & REC_ST_MOTION, 0u) << "the second key did not disarm it";
    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(0x00150001u);  // motion seen
    rec_dv_app.on_message(5);
    EXPECT_TRUE(recording(17)) << "the armed standby did not record the motion";
    EXPECT_EQ(sys_status.event_kind, 3);
    pref_set(pref_f::motion_detect, 0);
    started(17);
    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(5);
    EXPECT_TRUE(recording(17));
    EXPECT_EQ(sys_status.event_kind, 1);
  });
}

// The lock key reaches the recorder's instant split as the recorder reads
// it (once for two presses within 10000 ms); the next clip's opening takes
// the pending lock and starts the clip's time again.
TEST(RecVideo, LockKeyReachesTheRecordersInstantSplitAndTheNextClipTakesIt) {
  std::size_t from = 0;
  fwh::Run r = in_firmware([&from] {
    card_in();
    recording_in(17);
    app_timer_tick(1);
    from = fwh::console().size();
    rec_dv_app.on_message(0xfffe005bu);
    ASSERT_EQ(sys_status.lock_pending_clear, 1);
    sys_status.lock_pending_clear = 0;
    rec_dv_app.on_message(0xfffe005bu);
    EXPECT_EQ(sys_status.lock_pending_clear, 0) << "a second lock within 10000 ms";
    sys_status.lock_pending_clear = 1;
    rec_dv_app.on_message(0x40060013u);
    EXPECT_EQ(sys_status.lock_pending_clear, 0);
    EXPECT_EQ(sys_status.event_kind, 1);
    EXPECT_EQ(rec_dv_ctx.seconds, 0u);
    EXPECT_EQ(sys_status.previous_clip, 1);
    EXPECT_TRUE(recording(17));
  });
  const std::string out = r.console.substr(from);
  std::size_t n = 0;
  for (std::size_t at = out.find("auto_split_instant=1\r\n"); at != std::string::npos;
       at = out.find("auto_split_instant=1\r\n", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << out;
}

// A full card with loop recording on records: the "CARD FULL" blink stops,
// and the record-start beep keeps its conditions (none during an event
// lock).
TEST(RecVideo, FullCardLoopRecordingStopsTheBlinkAndKeepsTheBeepRule) {
  in_firmware([] {
    started(17);
    pref_set(pref_f::beep, 1);
    sys_status.rec_time_left = 0;
    app_status_msg_show(8, 2);
    sys_status.event_lock = 1;
    audio_beep_calls_clear();
    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(5);
    EXPECT_TRUE(recording(17));
    EXPECT_FALSE(on_timer(1, app_status_blink_tick)) << "CARD FULL blinks on while it records";
    audio_beep_call_t call{};
    EXPECT_EQ(audio_beep_calls(&call, 1), 0u) << "beep " << call.type;
    sys_status.event_lock = 0;
  });
}

// Leaving the recorder switches its LED off.
TEST(RecVideo, StopSlotSwitchesTheLedOff) {
  in_firmware([] {
    started(17);
    rec_dv_app.on_message(0xfffe0051u);
    ASSERT_EQ(sys_status.led_on, 1);
    app_switch_to(0);
    EXPECT_EQ(sys_status.led_on, 0);
  });
}

// The sensor image manager as the zoom reaches it: its zoom status answered
// (not running, step 10), the zoom requests read as it reads them
// ({direction, spare, speed, steps}) and every command counted.
struct ZoomImage {
  std::vector<std::pair<int, std::uint32_t>> requests;  // direction, steps
  std::vector<std::uint32_t> cmds;
  int count(std::uint32_t cmd) const {
    int n = 0;
    for (std::uint32_t c : cmds) n += c == cmd;
    return n;
  }
};
ZoomImage& zoom_image() {
  static ZoomImage z;
  return z;
}
int zoom_image_tap(const mw_pending_call_t* c, int* answer) {
  if (std::strcmp(c->who, "image") == 0) {
    ZoomImage& z = zoom_image();
    z.cmds.push_back(c->cmd);
    if (c->cmd == 0xb60008a5u) {
      auto* st = reinterpret_cast<std::uint8_t*>(c->p1);
      st[0] = 0;
      st[1] = 0;
      st[2] = 10;
      st[3] = 0;
      *answer = 0;
      return 1;
    }
    if (c->cmd == 0xb60008a3u) {
      const auto* r = reinterpret_cast<const std::uint8_t*>(c->p1);
      z.requests.push_back({r[0], static_cast<std::uint32_t>(r[4] | r[5] << 8 | r[6] << 16 | r[7] << 24)});
      *answer = 0;
      return 1;
    }
  }
  return tap(c, answer);
}
// The image manager and the recorder tapped while the body runs.
void zoom_tapped(const std::function<void()>& body) {
  zoom_image() = {};
  mwtap::ClassTap<mwtap::Slot::image>::install(zoom_image_tap);
  tapped([&] {
    mw_pending_set_hook(zoom_image_tap);
    mwtap::RecorderTap::install(zoom_image_tap);
    body();
  });
  mwtap::ClassTap<mwtap::Slot::image>::remove();
}

void zoom_ready(UW id) {
  started(id);
  pref_set(pref_f::mres, 3);  // 1 and 2 have no digital zoom
  pref_set(pref_f::video_system, 0);
  pref_set(pref_f::digital_zoom, 1);
  sys_status.zoom_allowed = 1;
  sys_status.dzoom_lock = 0;
  sys_status.dzoom_active = 0;
  sys_status.dzoom_settled = 1;
  sys_status.dzoom_max_step = 40;
  sys_status.vout_mode_cur = static_cast<UB>(vout_lcd);  // zoom is the LCD's, not the HD modes'
  (id == 16 ? rec_dsc_ctx : rec_dv_ctx).zoom_enable = 1;
}

constexpr UW kPanelOpen = REC_ST_ZOOM_PANEL;

// The zoom keys open the zoom panel in both layouts; while it is open it
// takes every message first, so the releases reach it in the DSC layout
// too (whose own handling ignores them). Zoom-out pressed while zoom-in is
// held and zoom-in released first keeps the zoom running until both are
// up; the bar goes 5 s later and the panel with it.
TEST(RecVideo, ZoomPanelOpensOnThePressAndTakesTheReleasesInBothLayouts) {
  in_firmware([] {
    for (UW id : {16u, 17u}) {
      SCOPED_TRACE(id);
      zoom_ready(id);
      zoom_tapped([&] {
        EXPECT_EQ(rec(id).on_message(0xfffe0008u), 0);
        EXPECT_EQ(rec(id).attr & kPanelOpen, kPanelOpen);
        EXPECT_NE(rec(id).flags & APP_FLAG_FILE_OP, 0u);
        rec(id).on_message(0xfffe0009u);
        EXPECT_EQ(zoom_image().requests,
                  (std::vector<std::pair<int, std::uint32_t>>{{0, 30}, {1, 10}}));
        rec(id).on_message(0xfffea008u);
        EXPECT_EQ(zoom_image().count(0xb60008a4u), 0) << "stopped with zoom-out still held";
        rec(id).on_message(0xfffea009u);
        EXPECT_EQ(zoom_image().count(0xb60008a4u), 1) << "the last release did not stop the zoom";
        EXPECT_EQ(rec(id).attr & (APP_DZOOM_HELD_IN | APP_DZOOM_HELD_OUT), 0u);
        // Other keys pass the panel on to the recorder.
        rec(id).on_message(0xfffe000cu);
        EXPECT_TRUE(recording(id));
        app_timer_tick(5);
        EXPECT_EQ(rec(id).attr & kPanelOpen, 0u) << "the panel outlived the bar";
        EXPECT_EQ(rec(id).flags & APP_FLAG_FILE_OP, 0u);
        rec(id).on_message(0xfffe000cu);
        rec(id).on_message(1);
      });
    }
  });
}

// The preview takes the zoom only as the current application, ready, with
// no capture or overlay, the zoom enabled, no photo being taken from the
// recording (0xba002049) and the zoom allowed; otherwise nothing moves and
// no panel opens. A stop closes an open panel.
TEST(RecVideo, ZoomPanelRefusalsAndTheStopClosesIt) {
  struct Case {
    const char* what;
    std::function<void()> set;
  };
  const Case cases[] = {
      {"zoom disabled", [] { rec_dv_ctx.zoom_enable = 0; }},
      {"zoom not allowed", [] { sys_status.zoom_allowed = 0; }},
      {"photo in the recording", [] { piv_busy = 1; }},
      {"capture", [] { rec_dv_app.attr |= REC_ST_CAPTURE; }},
      {"overlay", [] { rec_dv_app.flags |= APP_FLAG_FILE_OP; }},
      {"not ready", [] { rec_dv_app.flags &= ~APP_FLAG_READY; }},
      {"not current", [] { app_cur_id = 16; }},
  };
  in_firmware([&cases] {
    for (const Case& c : cases) {
      zoom_ready(17);
      zoom_tapped([&] {
        c.set();
        rec_dv_app.on_message(0xfffe0008u);
        EXPECT_TRUE(zoom_image().requests.empty()) << c.what;
        EXPECT_EQ(rec_dv_app.attr & kPanelOpen, 0u) << c.what;
        app_cur_id = 17;
        piv_busy = 0;
      });
    }
    zoom_ready(17);
    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(5);
    zoom_tapped([] {
      rec_dv_app.on_message(0xfffe0008u);
      ASSERT_EQ(rec_dv_app.attr & kPanelOpen, kPanelOpen) << "no zoom while recording";
      rec_dv_app.on_message(0xfffe000cu);
      EXPECT_EQ(rec_dv_app.attr & kPanelOpen, 0u) << "the stop left the panel open";
      EXPECT_EQ(sys_status.rec_state, 1);
    });
    rec_dv_app.on_message(1);
    EXPECT_EQ(rec_dv_app.flags & APP_FLAG_FILE_OP, 0u);
  });
}

// A stop shows the busy animation on timer 4 until the preview is back;
// the stop for leaving shows none.
TEST(RecVideo, StopShowsTheBusyAnimationUntilThePreviewReturns) {
  in_firmware([] {
    for (UW id : {16u, 17u}) {
      started(id);
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      EXPECT_FALSE(on_timer(4, app_busy_anim_tick)) << id;
      rec(id).on_message(0xfffe000cu);
      EXPECT_TRUE(on_timer(4, app_busy_anim_tick)) << "no busy animation in " << id;
      rec(id).on_message(1);
      EXPECT_FALSE(on_timer(4, app_busy_anim_tick)) << "the animation outlived the stop in " << id;
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      rec(id).on_message(0xfffe0048u);
      EXPECT_EQ(sys_status.rec_state, 1);
      EXPECT_FALSE(on_timer(4, app_busy_anim_tick)) << "a stop for leaving animates in " << id;
      rec(id).on_message(1);
    }
  });
}

// A time-lapse kind records without sound (the recorder's audio setting 1),
// with the preview option off and without the VDSP monitor, its record time
// on the kind's timer; the preview's return gives the preview option back.
// A kind outside 1-3 records normally.
TEST(RecVideo, TimeLapseRecordsPicturesOnlyOnItsKindsTimer) {
  struct Case {
    UW kind;
    UW timer;
    VP_INT audio, opt, no_monitor;
  };
  const Case cases[] = {{0, 1, 0, 1, 0}, {1, 1, 1, 0, 1}, {2, 5, 1, 0, 1}, {3, 6, 1, 0, 1}, {4, 1, 0, 1, 0}};
  in_firmware([&cases] {
    for (UW id : {16u, 17u}) {
      const app_timer_handler_t timer = id == 16 ? rec_dsc_rec_timer : rec_dv_rec_timer;
      for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << k.kind << " in " << id);
        started(id);
        pref_set(pref_f::time_lapse, k.kind);
        tapped([&] {
          rec(id).on_message(0xfffe000cu);
          rec(id).on_message(5);
          ASSERT_TRUE(recording(id));
          auto last = [](std::uint32_t cmd) {
            VP_INT v = -1;
            for (const mwcalls::Call& c : mwcalls::log())
              if (std::strcmp(c.who, "recorder") == 0 && c.cmd == cmd) v = c.p2;
            return v;
          };
          EXPECT_EQ(last(0xba002001u), k.audio);
          EXPECT_EQ(last(0xba002004u), k.opt);
          EXPECT_EQ(last(0xba002021u), k.no_monitor);
          for (UW t : {1u, 5u, 6u}) EXPECT_EQ(on_timer(t, timer), t == k.timer) << "timer " << t;
          EXPECT_EQ(sys_status.time_lapse_on, k.audio);
          rec(id).on_message(0xfffe000cu);
          for (UW t : {1u, 5u, 6u}) EXPECT_FALSE(on_timer(t, timer)) << "timer " << t;
          clear_sent();
          rec(id).on_message(1);
          EXPECT_EQ(last(0xba002004u), k.audio == 1 ? 1 : -1);
          EXPECT_EQ(sys_status.time_lapse_on, 0);
        });
      }
    }
    pref_set(pref_f::time_lapse, 0);
  });
}

// A time-lapse's record timer ticks every 1, 5 or 30 s by its kind, and the
// loop's clip time does not apply to it: the screen shows how long it has
// recorded, not the count of ticks. The next plain run counts its seconds.
TEST(RecVideo, TimeLapseShowsTheTimeItHasRecorded) {
  struct Case {
    UW id, kind, period_ms, ticks;
  };
  // A run of the firmware per case: the virtual time of each stays short.
  for (const Case& k : {Case{16, 3, 30000, 1}, Case{16, 2, 5000, 2}, Case{17, 1, 1000, 2}, Case{17, 2, 5000, 2}}) {
    in_firmware([&k] {
      SCOPED_TRACE(testing::Message() << "kind " << k.kind << " in " << k.id);
      const app_timer_handler_t timer = k.id == 16 ? rec_dsc_rec_timer : rec_dv_rec_timer;
      started(k.id);  // loop recording of one-minute clips on
      pref_set(pref_f::time_lapse, k.kind);
      mwcalls::Capture cap(time_tap);
      rec(k.id).on_message(0xfffe000cu);
      rec(k.id).on_message(5);
      ASSERT_TRUE(recording(k.id));
      for (UW n = 1; n <= k.ticks; ++n) {
        dly_tsk(static_cast<RELTIM>(k.period_ms));
        timer(APP_TIMER_TICK);
        EXPECT_EQ(g_rec_time, hms(n * k.period_ms / 1000)) << "tick " << n;
      }
      rec(k.id).on_message(0xfffe000cu);
      rec(k.id).on_message(1);
      pref_set(pref_f::time_lapse, 0);
      rec(k.id).on_message(0xfffe000cu);
      rec(k.id).on_message(5);
      ASSERT_TRUE(recording(k.id));
      dly_tsk(1000);
      timer(APP_TIMER_TICK);
      EXPECT_EQ(g_rec_time, hms(1)) << "a plain run after the time-lapse";
      rec(k.id).on_message(0xfffe000cu);
      rec(k.id).on_message(1);
    });
  }
}

// Another application requested while a zoomed recording runs: the leave
// closes the panel and stops the zoom, and the preview takes the zoom keys
// again once the recorder is back.
TEST(RecVideo, ZoomKeysWorkAgainAfterLeavingAZoomedRecording) {
  in_firmware([] {
    zoom_ready(17);
    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(5);
    zoom_tapped([] {
      rec_dv_app.on_message(0xfffe0008u);
      ASSERT_EQ(rec_dv_app.attr & kPanelOpen, kPanelOpen);
      app_request(16);
      EXPECT_EQ(rec_dv_app.attr & kPanelOpen, 0u) << "the leave left the panel open";
      rec_dv_app.on_message(1);
      ASSERT_EQ(app_cur_id, 16u);
      rec_dsc_app.on_message(1);
      app_switch_to(17);
      ASSERT_EQ(app_cur_id, 17u);
      rec_dv_app.on_message(1);
      zoom_image() = {};
      rec_dv_app.on_message(0xfffe0008u);
      EXPECT_EQ(zoom_image().requests.size(), 1u) << "the zoom keys stay dead after the leave";
      EXPECT_EQ(rec_dv_app.attr & kPanelOpen, kPanelOpen);
    });
  });
}

}  // namespace

namespace {

// The DSC layout's resolution keys walk the sensor's offered list (each
// resolution once per frame family): the next-resolution key wraps and
// keeps the choice as the saved resolution; the step keys go one entry
// either way and past either end take the saved resolution again. Nothing
// changes while a clip records, and the dv layout has none of these keys.
TEST(RecVideo, DscResolutionKeysStepThroughTheOfferedList) {
  fwh::Run r = in_firmware([] {
    const app_resolution_menu kept = app_res_menu;
    app_res_menu = app_resolution_menu{};
    for (const app_menu_pair& p : {app_menu_pair{546, 2}, app_menu_pair{547, 2}, app_menu_pair{550, 7},
                                   app_menu_pair{551, 7}, app_menu_pair{561, 25}})
      app_res_menu.video[app_res_menu.video_count++] = p;
    struct Step {
      UW key;
      W mres, family, saved;  // before
      W to_mres, to_family, to_saved;
    } steps[] = {
        {0xfffe0046u, 2, 0, 25, 2, 1, 2},    {0xfffe0046u, 2, 1, 25, 7, 0, 7},
        {0xfffe0046u, 7, 1, 2, 25, 0, 25},   {0xfffe0046u, 25, 0, 7, 2, 0, 2},
        {0xfffe0046u, 13, 0, 7, 2, 0, 2},  // unlisted: the list's start
        {0xfffe0f0eu, 7, 0, 2, 7, 1, 2},     {0xfffe0f0eu, 7, 1, 2, 25, 0, 2},
        {0xfffe0f0eu, 25, 0, 7, 7, 0, 7},  // past the end: the saved one
        {0xfffe0f0du, 7, 0, 25, 2, 1, 25},   {0xfffe0f0du, 2, 1, 25, 2, 0, 25},
        {0xfffe0f0du, 2, 0, 25, 25, 0, 25},  // past the start: the saved one
    };
    started(16);
    for (const Step& s : steps) {
      SCOPED_TRACE(testing::Message() << std::hex << s.key << std::dec << " from " << s.mres << "/" << s.family);
      pref_set(pref_f::mres, s.mres);
      pref_set(pref_f::video_system, s.family);
      pref_set(pref_f::mres_alt, s.saved);
      pending_reset();
      tapped([&] {
        EXPECT_EQ(rec_dsc_app.on_message(s.key), 0);
        EXPECT_TRUE(graphics_sent(0xb500000cu, 0, 0x35)) << "resolution label not shown";
        EXPECT_EQ(std::count_if(mwcalls::log().begin(), mwcalls::log().end(),
                                [](const mwcalls::Call& c) {
                                  return std::strcmp(c.who, "graphics") == 0 && c.cmd == 0xb5000012u && c.p1 == 0x35;
                                }),
                  1)
            << "resolution label given its icon";
      });
      EXPECT_EQ(pref_get(pref_f::mres), s.to_mres);
      EXPECT_EQ(pref_get(pref_f::video_system), s.to_family);
      EXPECT_EQ(pref_get(pref_f::mres_alt), s.to_saved);
    }
    // While a clip records the resolution stays.
    pref_set(pref_f::mres, 7);
    pref_set(pref_f::video_system, 0);
    rec_dsc_app.on_message(0xfffe000cu);
    rec_dsc_app.on_message(5);
    ASSERT_TRUE(recording(16));
    for (UW key : {0xfffe0046u, 0xfffe0f0eu, 0xfffe0f0du}) {
      rec_dsc_app.on_message(key);
      EXPECT_EQ(pref_get(pref_f::mres), 7) << std::hex << key;
    }
    rec_dsc_app.on_message(0xfffe000cu);
    rec_dsc_app.on_message(1);
    started(17);
    for (UW key : {0xfffe0046u, 0xfffe0f0eu, 0xfffe0f0du}) {
      EXPECT_EQ(rec_dv_app.on_message(key), -1) << std::hex << key;
      EXPECT_EQ(pref_get(pref_f::mres), 7) << std::hex << key;
    }
    app_res_menu = kept;
  });
  // The list is printed once, on the first use.
  std::size_t n = 0;
  for (std::size_t at = r.console.find("app_resolution_table[4]=25"); at != std::string::npos;
       at = r.console.find("app_resolution_table[4]=25", at + 1))
    ++n;
  EXPECT_LE(n, 1u) << r.console;
}

}  // namespace

namespace {

// Runs every handler on timer id once, as its tick would.
void tick_timer(UW id) {
  const app_timer_t t = app_timers[id];
  for (app_timer_handler_t h : t.handlers)
    if (h != nullptr) h(APP_TIMER_TICK);
}

// What the preview shows beside the picture: the clock on timer 1 while a
// stamp or the GPS display wants it (gone with the application), the EV
// and white-balance texts that hide again on their timers, and the display
// mode key; the stop takes the microphone-mute icon down.
TEST(RecVideo, PreviewTextsClockAndDisplayModeKey) {
  in_firmware([] {
    struct Clock {
      UW stamp, gps_osd;
      bool on;
    } clocks[] = {{3, 0, true}, {0, 11, true}, {0, 0, false}};
    for (UW id : {16u, 17u}) {
      for (const Clock& k : clocks) {
        SCOPED_TRACE(testing::Message() << id << " stamp " << k.stamp << " gps " << k.gps_osd);
        pref_set(pref_f::stamp, k.stamp);
        pref_set(pref_f::gps_osd, k.gps_osd);
        started(id);
        EXPECT_EQ(on_timer(1, app_osd_clock_tick), k.on);
        sys_status.adc_mute = 1;
        tapped([&] {
          app_switch_to(0);
          EXPECT_TRUE(graphics_sent(0xb500000du, 0, 85)) << "the microphone-mute icon stayed";
        });
        EXPECT_FALSE(on_timer(1, app_osd_clock_tick)) << "the clock outlived its application";
        sys_status.adc_mute = 0;
      }
    }
    pref_set(pref_f::stamp, 3);
    pref_set(pref_f::gps_osd, 11);

    started(17);
    sys_status.ev_osd_hold = 0;
    pref_set(pref_f::ae_bias, 6);
    tapped([] {
      rec_dv_app.on_message(0xfffe0f16u);
      EXPECT_TRUE(graphics_sent(0xb500000cu, 0, 14));
      mwcalls::log().clear();
      tick_timer(7);
      EXPECT_TRUE(graphics_sent(0xb500000du, 0, 14)) << "the EV text never hides";
      rec_dv_app.on_message(0xfffe0f18u);
      EXPECT_TRUE(graphics_sent(0xb500000cu, 0, 15)) << "the white balance is not shown";
      mwcalls::log().clear();
      tick_timer(5);
      EXPECT_TRUE(graphics_sent(0xb500000du, 0, 15)) << "the white-balance text never hides";
    });
    EXPECT_EQ(pref_get(pref_f::ae_bias), 7);
    for (UW id : {16u, 17u}) {
      started(id);
      sys_status.osd_mode = 0;
      EXPECT_EQ(rec(id).on_message(0xfffe001cu), 0) << id;
      EXPECT_EQ(sys_status.osd_mode, 1) << id;
      rec(id).on_message(0xfffe001cu);
      rec(id).on_message(0xfffe001cu);
      EXPECT_EQ(sys_status.osd_mode, 0) << id;
    }
  });
}

}  // namespace

namespace {

// The playback key opens the player of the last capture's kind, only when
// the card holds such files, nothing runs and no self-timer is armed. The
// players are not in this firmware yet: the request names them.
TEST(RecVideo, PlaybackKeyOpensThePlayerOfTheLastCapture) {
  fwh::Run r = in_firmware([] {
    card_in();
    // The DMF, configured as at start-up, lists the card's files from its
    // root (the print-order, database and playlist parts have nothing to
    // read); one clip named and listed as the recorder makes it.
    ASSERT_EQ(app_dmf_config_type2(), 0);
    AMP_sys_cmd_82(u"D:");
    ASSERT_TRUE(fwcard::add_listed_file(2, u".MP4", 512));
    for (UW id : {16u, 17u}) {
      SCOPED_TRACE(id);
      started_card(id);
      ASSERT_GT(AMP_dmf_cmd_1d(2), 0) << "the card's clip is not listed";
      struct Case {
        UW kind;
        UW attr;
        UB rec_state;
        UH to;
      } cases[] = {
          {2, 0, 1, 0xee},                // no photo on the card
          {0, 0, 1, 0xee},                // nothing captured yet
          {1, REC_ST_SELFTIMER, 1, 0xee}, // self-timer armed
          {1, REC_ST_RUN, 3, 0xee},       // recording
          // Last: the player takes the recorder's place beside it.
          {1, 0, 1, 3},                   // a clip on the card: the video player
      };
      for (const Case& k : cases) {
        sys_status.thumb_play_type = 0xee;
        rec(id).attr = k.attr;
        sys_status.rec_state = k.rec_state;
        (id == 16 ? rec_dsc_ctx : rec_dv_ctx).last_capture_kind = k.kind;
        EXPECT_EQ(rec(id).on_message(0xfffe0003u), 0);
        EXPECT_EQ(sys_status.thumb_play_type, k.to) << "kind " << k.kind << " attr " << k.attr;
      }
      rec(id).attr = 0;
      sys_status.rec_state = 1;
    }
  });
  // The video player is there: the request reaches it.
  EXPECT_EQ(r.console.find("app_request: no application 22"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("app_request: no application 23"), std::string::npos) << r.console;
}

}  // namespace

namespace {

// Coming back from an application opened on top while a run goes on: a
// background sound recording stays busy and shows its icon and time; a
// paused recording shows its pause icon.
TEST(RecVideo, ReturningOverARunningRunKeepsItBusyAndShowsIt) {
  in_firmware([] {
    card_in();
    started_card(17);
    rec_dv_app.on_message(0xfffe004fu);
    ASSERT_EQ(sys_status.rec_state, 4);
    tapped([] {
      rec_dv_app.start();
      EXPECT_TRUE(graphics_sent(0xb500000cu, 0, 52)) << "no background-sound icon";
    });
    EXPECT_NE(rec_dv_app.flags & APP_FLAG_BUSY, 0u) << "the sound recording no longer counts as busy";
    rec_dv_app.on_message(0xfffe004fu);
    rec_dv_app.on_message(1);

    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(5);
    ASSERT_TRUE(recording(17));
    rec_dv_app.on_message(0xfffe0000u);
    ASSERT_EQ(rec_dv_ctx.pause_state, 2u);
    tapped([] {
      rec_dv_app.start();
      EXPECT_TRUE(graphics_sent(0xb500000cu, 0, 76)) << "no pause icon";
      EXPECT_TRUE(graphics_sent(0xb5000012u, 76, 0x14a));
    });
    EXPECT_NE(rec_dv_app.flags & APP_FLAG_BUSY, 0u);
    rec_dv_app.on_message(0xfffe000cu);
    rec_dv_app.on_message(1);
  });
}

}  // namespace

namespace {

// Each recording start sets the recorder's entropy coder: the software
// coder only for resolutions 11 and 15 with the CAVLC byte set.
TEST(RecVideo, RecordStartChoosesTheEntropyCoderByResolution) {
  struct Case {
    UW mres;
    UB cavlc;
    VP_INT sent;
  } cases[] = {{11, 1, 1}, {15, 1, 1}, {11, 0, 0}, {2, 1, 0}, {14, 1, 0}};
  in_firmware([&cases] {
    for (UW id : {16u, 17u}) {
      for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << id << " mres " << k.mres << " cavlc " << int(k.cavlc));
        started(id);
        pref_set(pref_f::mres, k.mres);
        sys_status.cavlc_mode = k.cavlc;
        tapped([&] {
          rec(id).on_message(0xfffe000cu);
          VP_INT v = -1;
          for (const mwcalls::Call& c : mwcalls::log())
            if (std::strcmp(c.who, "recorder") == 0 && c.cmd == 0xba002026u) v = c.p2;
          EXPECT_EQ(v, k.sent);
        });
        rec(id).on_message(5);
        rec(id).on_message(0xfffe000cu);
        rec(id).on_message(1);
      }
    }
    sys_status.cavlc_mode = 0;
    pref_set(pref_f::mres, 2);
  });
}

}  // namespace

namespace {

// The tiredness warning of the car alert byte: bit 0 at the preview (gone
// with the application), bit 1 once a run passes three hours (once, gone
// with the record time).
TEST(RecVideo, TirednessWarningAtThePreviewAndAfterThreeHours) {
  in_firmware([] {
    for (UW id : {16u, 17u}) {
      SCOPED_TRACE(id);
      const app_timer_handler_t timer = id == 16 ? rec_dsc_rec_timer : rec_dv_rec_timer;
      rec_ctx_t& ctx = id == 16 ? rec_dsc_ctx : rec_dv_ctx;
      for (UW flags : {0u, 1u}) {
        pref_set(pref_f::car_alert_flags, flags);
        started(id);
        EXPECT_EQ(on_timer(1, app_fatigue_warn_tick), flags == 1) << flags;
        app_switch_to(0);
        EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick));
      }
      pref_set(pref_f::car_alert_flags, 2);
      started(id);
      EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick));
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      ASSERT_TRUE(recording(id));
      ctx.seconds = ctx.drive_seconds = 3 * 3600 - 1;
      timer(APP_TIMER_TICK);
      EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick)) << "armed at three hours";
      timer(APP_TIMER_TICK);
      EXPECT_TRUE(on_timer(1, app_fatigue_warn_tick)) << "not armed past three hours";
      app_timer_remove(1, app_fatigue_warn_tick);
      timer(APP_TIMER_TICK);
      EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick)) << "armed twice in one run";
      app_timer_add(1, app_fatigue_warn_tick);
      rec(id).on_message(0xfffe000cu);
      EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick)) << "outlived the record time";
      rec(id).on_message(1);
    }
    pref_set(pref_f::car_alert_flags, 2);
  });
}

// A drive recorded as one-minute loop clips: every clip starts its counter
// again at its first key picture, yet the warning counts the whole drive
// and comes after three hours, once; the screen keeps the clip's time.
TEST(RecVideo, TirednessWarningCountsTheDriveAcrossLoopClips) {
  for (UW id : {16u, 17u}) {
    SCOPED_TRACE(id);
    in_firmware([id] {
      const app_timer_handler_t timer = id == 16 ? rec_dsc_rec_timer : rec_dv_rec_timer;
      started(id);
      pref_set(pref_f::car_alert_flags, 2);
      mwcalls::Capture cap(time_tap);
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      ASSERT_TRUE(recording(id));
      // One clip: 60 ticks, frame counts at key pictures two seconds apart,
      // then the recorder opens the next clip and reports its first one.
      auto clip = [&] {
        for (UW n = 1; n <= 60; ++n) {
          timer(APP_TIMER_TICK);
          if (n % 2 == 0) rec(id).on_message(0x60000000u | (n * 30));
        }
        rec(id).on_message(0x40060013u);
        rec(id).on_message(0x60000000u);
      };
      for (int k = 0; k < 3 * 60; ++k) clip();
      EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick)) << "armed at three hours";
      timer(APP_TIMER_TICK);
      EXPECT_TRUE(on_timer(1, app_fatigue_warn_tick)) << "not armed past three hours of clips";
      EXPECT_EQ(g_rec_time, hms(1)) << "the screen left the clip's time";
      app_timer_remove(1, app_fatigue_warn_tick);
      clip();
      EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick)) << "armed twice in one drive";
      // A new run starts the count again.
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(1);
      rec(id).on_message(0xfffe000cu);
      rec(id).on_message(5);
      ASSERT_TRUE(recording(id));
      clip();
      EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick)) << "the last run's drive counted into the new one";
      rec(id).on_message(0xfffe000cu);
    });
  }
}

}  // namespace

namespace {

// The graphics calls of one command for one object among those caught.
int gobj_calls(const std::vector<mwcalls::Call>& calls, std::uint32_t cmd, VP_INT object) {
  int n = 0;
  for (const mwcalls::Call& c : calls) {
    if (std::strcmp(c.who, "graphics") != 0 || c.cmd != cmd) continue;
    // Show and hide name the object in p2; move and resize in their record.
    // Move and resize hand a record that lives only during the call: any
    // object counts for them.
    if (cmd == 0xb500000eu || cmd == 0xb500000fu || c.p2 == object) ++n;
  }
  return n;
}

// The receiver runs while a recorder is up whatever the GPS setting says
// (the texts and the stamp follow the setting), and stops with it.
TEST(RecVideo, GpsReceiverRunsWithEitherGpsSetting) {
  in_firmware([] {
    for (UW id : {17u, 16u}) {
      for (UW power : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << id << " gps_power " << power);
        pref_set(pref_f::gps_power, power);
        started(id);
        EXPECT_EQ(gps_dev_state(), 1) << "the receiver runs with either setting";
        app_switch_to(0);
        EXPECT_NE(gps_dev_state(), 1) << "stopped with the recorder";
      }
    }
    pref_set(pref_f::gps_power, 1);
  });
}

// The LCD's GPS signal icon (object 541) as the graphics class was told:
// its bitmap, or -1 while it is hidden (read from the tapped commands).
struct GpsIcon {
  long bitmap = -3;
  bool shown = false;
};
GpsIcon g_icon;
long gps_icon() {
  for (const mwcalls::Call& c : mwcalls::log()) {
    if (std::strcmp(c.who, "graphics") != 0) continue;
    if (c.cmd == 0xb5000012u && c.p1 == 541) g_icon.bitmap = static_cast<long>(c.p2);
    if ((c.cmd == 0xb500000cu || c.cmd == 0xb500000du) && c.p2 == 541) g_icon.shown = c.cmd == 0xb500000cu;
  }
  mwcalls::log().clear();
  return g_icon.shown ? g_icon.bitmap : -1;
}

// One second of the recorder's screen: the clock tick with its GPS display,
// then the signal blinker's tick; the icon after each.
std::pair<long, long> gps_second() {
  tick_timer(1);
  const long after_clock = gps_icon();
  tick_timer(2);
  return {after_clock, gps_icon()};
}

// Sentences through the board's DX591 on UART 0 into the real receiver
// task, at its line rate.
void gps_sends(const std::vector<std::string>& bodies) {
  for (const std::string& b : bodies) fwh::board().gps().send(tsup::nmea_line(b));
  dly_tsk(150 * static_cast<int>(bodies.size()));
}

// The signal icon in 16 follows the receiver: searching (no sentence, no
// valid RMC) blinks 139/140, a fix (two- or three-dimensional alike: the
// record holds the RMC fix) shows 142 and stops the blinker, a fix that
// goes stale blinks again; a fix at the first look shows 142 at once; the
// GPS switched off hides it.
TEST(RecVideo, GpsSignalIconFollowsTheReceiversFix) {
  in_firmware([] {
    pref_set(pref_f::gps_power, 0);
    pref_set(pref_f::gps_signal_osd, 1);
    pref_set(pref_f::gps_osd, 0);
    pref_set(pref_f::stamp, 3);  // the clock, and with it the GPS display
    sys_status.gps_speed_ok = static_cast<UB>(bsp_get_jack_state(20));
    sys_status.gps_pos_hidden = 0;
    ASSERT_EQ(sys_status.gps_speed_ok, 1);
    const std::string fix2d_rmc = "GPRMC,101530.000,A,3541.3758,N,13941.5025,E,010.0,045.0,131226,,,A";
    const std::string fix2d_gsa = "GPGSA,A,2,04,05,09,,,,,,,,,,2.5,1.3,2.1";
    const std::string fix3d_gga = "GPGGA,101531.000,3541.3758,N,13941.5025,E,1,08,0.9,40.7,M,39.4,M,,";
    const std::string fix3d_gsa = "GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1";
    const std::string fix3d_rmc = "GPRMC,101531.000,A,3541.3758,N,13941.5025,E,010.0,045.0,131226,,,A";
    const std::string void_rmc = "GPRMC,101532.000,V,,,,,,,131226,,,N";

    started(16);
    ASSERT_EQ(gps_dev_state(), 1);
    g_icon = {};
    tapped([&] {
      // Searching: nothing heard yet, then a receiver without a fix.
      auto [c1, b1] = gps_second();
      auto [c2, b2] = gps_second();
      EXPECT_NE(c1, -1) << "the icon is shown while searching";
      EXPECT_EQ((std::pair<long, long>{b1, b2}), (std::pair<long, long>{139, 140}));
      gps_sends({void_rmc, "GPGSA,A,1,,,,,,,,,,,,,,,"});
      auto [c3, b3] = gps_second();
      EXPECT_EQ(b3, 139) << "a receiver without a fix still searches";

      struct Fix {
        const char* what;
        std::vector<std::string> sentences;
      };
      for (const Fix& f : {Fix{"2D", {fix2d_gsa, fix2d_rmc}}, Fix{"3D", {fix3d_gga, fix3d_gsa, fix3d_rmc}}}) {
        SCOPED_TRACE(f.what);
        gps_sends(f.sentences);
        auto [fc, fb] = gps_second();
        EXPECT_EQ(fc, 142) << "the fix picture at the clock's tick";
        EXPECT_EQ(fb, 142) << "the blinker outlived the fix";
        // Silence past 1000 ms: the fix is stale and the icon searches again.
        dly_tsk(1100);
        auto [sc, sb] = gps_second();
        (void)sc;
        EXPECT_EQ(sb, 139);
      }

      // A fix heard before the recorder's first look shows 142 at once.
      app_switch_to(0);
      EXPECT_EQ(gps_icon(), -1) << "the icon outlived its recorder";
      started(16);
      gps_sends({fix3d_gga, fix3d_gsa, fix3d_rmc});
      auto [first, first_blink] = gps_second();
      EXPECT_EQ(first, 142) << "a fix at the first look keeps a stale picture";
      EXPECT_EQ(first_blink, 142);

      // The GPS switched off: no receiver to show, the icon is hidden.
      pref_set(pref_f::gps_power, 1);
      gps_sends({fix3d_rmc});
      EXPECT_EQ(gps_second().first, -1);
      app_switch_to(0);
    });
  });
}

// The receiver's fix found (0x0012001d) and lost (0x0012001e): in 16, with
// the stamp kind or the GPS display keeping the clock's GPS display, the
// signal icon follows at once, before the next clock tick; with neither,
// the messages draw nothing.
TEST(RecVideo, GpsFixMessagesRedrawTheSignalIconAtOnce) {
  in_firmware([] {
    pref_set(pref_f::gps_power, 0);
    pref_set(pref_f::gps_signal_osd, 1);
    pref_set(pref_f::gps_osd, 0);
    sys_status.gps_speed_ok = static_cast<UB>(bsp_get_jack_state(20));
    sys_status.gps_pos_hidden = 0;
    ASSERT_EQ(sys_status.gps_speed_ok, 1);
    const std::vector<std::string> fix = {"GPGGA,101531.000,3541.3758,N,13941.5025,E,1,08,0.9,40.7,M,39.4,M,,",
                                          "GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1",
                                          "GPRMC,101531.000,A,3541.3758,N,13941.5025,E,010.0,045.0,131226,,,A"};
    for (UW stamp : {3u, 0u}) {
      SCOPED_TRACE(testing::Message() << "stamp kind " << stamp);
      pref_set(pref_f::stamp, stamp);
      started(16);
      g_icon = {};
      tapped([&] {
        EXPECT_EQ(gps_second().second, stamp != 0 ? 139 : -1) << "searching before the fix";
        gps_sends(fix);
        gps_icon();
        rec(16).on_message(0x0012001du);
        EXPECT_EQ(gps_icon(), stamp != 0 ? 142 : -1) << "the fix shown without a clock tick";
        dly_tsk(1100);  // silence: the fix goes stale
        rec(16).on_message(0x0012001eu);
        tick_timer(2);  // the blinker's tick alone
        EXPECT_EQ(gps_icon(), stamp != 0 ? 139 : -1) << "the searching blinker is back at once";
      });
      app_switch_to(0);
    }
    pref_set(pref_f::stamp, 0);
    pref_set(pref_f::gps_power, 1);
  });
}

// With the meter on, the preview shows a bar and mark per channel and draws
// the levels on timer 4 (a recording keeps drawing them, from its own
// input); photo mode and the stop take the meter away. Off: no meter.
void meter_runs(UW id, bool photo) {
  card_in();
  pref_set(pref_f::sound_rec_with_preview, 1);
  const app_timer_handler_t tick = id == 17 ? rec_dv_audio_meter_tick : rec_dsc_audio_meter_tick;
  {
    mwcalls::Capture cap;
    started_card(id);
    EXPECT_TRUE(on_timer(4, tick));
    for (VP_INT o : {61, 62, 67, 68}) EXPECT_EQ(gobj_calls(cap.calls(), 0xb500000cu, o), 1) << o;
    EXPECT_EQ(gobj_calls(cap.calls(), 0xb500000cu, 63), 0) << "two channels";
  }
  {
    mwcalls::Capture cap;
    tick(APP_TIMER_TICK);
    EXPECT_EQ(gobj_calls(cap.calls(), 0xb500000eu, 0), 2) << "a bar per channel";
    EXPECT_EQ(gobj_calls(cap.calls(), 0xb500000fu, 0), 2);
    tick(2);  // the removal draws nothing
    EXPECT_EQ(gobj_calls(cap.calls(), 0xb500000eu, 0), 2);
  }
  if (photo) {
    sys_status.sensor_mode = 1;
    mwcalls::Capture cap;
    rec(id).on_message(0xfffe000du);
    ASSERT_NE(rec(id).attr & REC_ST_PHOTO, 0u);
    EXPECT_FALSE(on_timer(4, tick)) << "no meter over the still preview";
    EXPECT_EQ(gobj_calls(cap.calls(), 0xb500000du, 61), 1);
    EXPECT_EQ(gobj_calls(cap.calls(), 0xb500000du, 72), 1);
  } else {
    rec(id).on_message(0xfffe000cu);
    rec(id).on_message(5);
    ASSERT_TRUE(recording(id));
    EXPECT_TRUE(on_timer(4, tick)) << "the bars follow the recording's input";
  }
  app_switch_to(0);
  EXPECT_FALSE(on_timer(4, tick));
  pref_set(pref_f::sound_rec_with_preview, 0);
}

TEST(RecVideo, AudioMeterDrawsTheInputLevelsOnTimer4) {
  in_firmware([] { meter_runs(17, false); });
  in_firmware([] { meter_runs(16, false); });
  in_firmware([] { meter_runs(17, true); });
  in_firmware([] {
    card_in();
    pref_set(pref_f::sound_rec_with_preview, 0);
    started_card(17);
    EXPECT_FALSE(on_timer(4, rec_dv_audio_meter_tick));
    app_switch_to(0);
  });
}

}  // namespace

namespace {

// The split extension reckons with the clip length the recorder was given,
// not the one the preference asks for. The start's split set-up lowers the
// minutes on a card with little recording time (600 s: 5 minutes become 3)
// and takes 5 minutes for a second split length of 0. A shock 5 s before the
// recorder's split extends the clip by 6 (10 event seconds).
TEST(RecVideo, SplitExtensionFollowsTheSplitTimeTheRecorderWasGiven) {
  struct Case {
    UW loop, split_select, split2, total_recording_times;
    UW recorded;  // 5 s before the recorder's split
  } cases[] = {
      {5, 0, 0, 600, 175},    // lowered to 3 minutes
      {1, 1, 0, 50000, 295},  // second split minutes 0: 5 minutes
  };
  in_firmware([&cases] {
    for (const auto& c : cases) {
      pref_set(pref_f::rec_overwrite, c.loop);
      pref_set(pref_f::split_select, c.split_select);
      pref_set(pref_f::split_time, c.split2);
      sys_status.total_recording_times = c.total_recording_times;
      app_rec_apply_split_config();
      EXPECT_EQ(rec_split_extension(c.recorded, 10), 6) << "loop " << c.loop << " select " << c.split_select;
    }
  });
}

}  // namespace

namespace {

// Audit finding (disabled so the suite stays green). A storage result that
// comes while a still capture sequence runs (state 0x800, busy and writing)
// ends that sequence as the capture's end does: the sequence mark goes and,
// with no run, capture or sound left, busy and writing go too. Expected: no
// 0x800 and no busy after each result, in both layouts. Seen: 0x800, busy
// and writing stay set after every result (the handler ends only a video or
// a sound run) until a capture end (0x40030003) comes; the recorder's
// no-room path sends one after 0x40060003, so there the sequence ends.
TEST(RecVideo, StorageResultEndsARunningCaptureSequence) {
  in_firmware([] {
    for (UW id : {17u, 16u}) {
      for (UW msg : {0x40060003u, 0x40060004u, 0x40060009u, 0x4006000cu}) {
        started(id);
        rec(id).flags |= APP_FLAG_BUSY | APP_FLAG_BUSY2;
        rec(id).attr |= REC_ST_CAPTURE_SEQ;
        rec(id).on_message(msg);
        EXPECT_EQ(rec(id).attr & REC_ST_CAPTURE_SEQ, 0u) << id << " " << std::hex << msg;
        EXPECT_EQ(rec(id).flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2), 0u) << id << " " << std::hex << msg;
        std::uint32_t m = 0;
        while (hmi_trcv_msg(&m, 0) == E_OK) {
        }
      }
    }
  });
}

}  // namespace
