// Application 18 in the firmware, on a scripted line-in device whose answers
// to the mode query are given per test: the signal's lock at the start, the
// polling on timer 2, the one-time stop when the signal goes, and the
// storage results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/apps.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/rec_video.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "audio/beep.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "mw_calls.h"
#include "rec_fixture.h"
#include "status_seen.h"
#include "sys/extdev.h"
#include "sys/pending.h"
#include "test_support/card_image.h"

namespace {

using rectest::in_firmware;

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }
unsigned occurrences(const std::string& s, const std::string& t) {
  unsigned n = 0;
  for (std::size_t at = s.find(t); at != std::string::npos; at = s.find(t, at + t.size())) ++n;
  return n;
}

// The line-in device: answers the mode query from the script, then repeats
// the script's last answer (0: no signal, once it is used up and empty).
std::vector<INT> g_script;
std::size_t g_asked = 0;
int scripted_mode() {
  const INT v = g_asked < g_script.size() ? g_script[g_asked] : (g_script.empty() ? 0 : g_script.back());
  ++g_asked;
  return v;
}
void script(std::vector<INT> answers) {
  g_script = std::move(answers);
  g_asked = 0;
}

// The signal check asks the device for its picture: counted, and none.
unsigned g_size_asked = 0;
int no_picture() {
  ++g_size_asked;
  return 0;
}

void device_in() {
  linein_dev_rec dev{};
  dev.op2 = scripted_mode;
  dev.op4 = no_picture;
  ASSERT_EQ(linein_dev_register(&dev), 0);
}

constexpr UB kMode = 100;  // the selected composite input

bool on_timer(UW id, app_timer_handler_t h) {
  for (app_timer_handler_t x : app_timers[id].handlers)
    if (x == h) return true;
  return false;
}

// A 64 MiB FAT card in the slot, drive D: the card checks find room.
void card_in() {
  tsup::require_tool("mkfs.fat");
  const std::string img =
      tsup::fat_image(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".img", 64, 32);
  ASSERT_TRUE(fwcard::insert_card(img));
}

// 18 started from the root on the scripted device (answers given), the
// input jack present and the preview reached; the console from the start.
std::string started(std::vector<INT> answers) {
  if (app_cur_id != 0) app_switch_to(0);
  app_root.child = 0;
  app_cur_id = 0;
  rec_linein_app.flags = 0;
  rec_linein_app.attr = 0;
  rec_linein_ctx = {};
  app_timer_init();
  pref_set(pref_f::battery_level, 1);
  pref_set(pref_f::rec_overwrite, 0);
  pref_set(pref_f::pre_record, 0);
  pref_set(pref_f::motion_detect, 0);
  sys_status.sensor_mode = kMode;
  sys_status.card_ready_state = 2;
  sys_status.card_act = 4;
  sys_status.card_format = 0x0c;
  sys_status.rec_time_left = 3600;
  sys_status.card_attr = 0;
  sys_status.dmf_video_last_protect_index = 0;
  sys_status.usb_connect = 0;
  script(std::move(answers));
  const std::size_t from = fwh::console().size();
  app_switch_to(18);
  rec_linein_app.on_message(1);
  sys_status.sensor_jack = 1;
  fwh::drain_log();
  return fwh::console().substr(from);
}

bool locked() { return (rec_linein_app.attr & REC_ST_PREVIEW_READY) != 0; }
bool recording() { return (rec_linein_app.attr & REC_ST_RUN) != 0 && sys_status.rec_state == 3; }

std::string console_since(std::size_t from) {
  fwh::drain_log();
  return fwh::console().substr(from);
}

TEST(RecLinein, IsApplication18AndStartsThroughTheRecorderCore) {
  in_firmware([] {
    device_in();
    EXPECT_EQ(app_lookup(18), &rec_linein_app);
    EXPECT_EQ(rec_linein_app.tier, 1u);
    g_size_asked = 0;
    const std::string out = started({kMode});
    EXPECT_EQ(app_cur_id, 18u);
    EXPECT_TRUE(has(out, "rec_linein_start\r\n")) << out;
    EXPECT_GT(g_size_asked, 0u) << "the first start checks the signal";
    EXPECT_EQ(sys_status.sensor_mode, kMode) << "no picture on the input changes no mode";
    EXPECT_NE(rec_linein_app.flags & APP_FLAG_READY, 0u);
    app_switch_to(0);
  });
}

// Up to 16 queries; three valid answers of the selected mode in a row end
// them; the last answer decides the lock.
TEST(RecLinein, StartLocksOnTheLastAnswerOfUpToSixteenQueries) {
  in_firmware([] {
    device_in();
    struct Case {
      const char* what;
      std::vector<INT> answers;
      bool locks;
      std::size_t asked;
      std::vector<const char*> lines;
    } cases[] = {
        {"three at once", {kMode, kMode, kMode}, true, 3,
         {"YUV signal locked 100, count=0\r\n", "YUV signal locked 100, count=2\r\n",
          "detect signal locked while linein starting\r\n"}},
        {"a run broken, then three", {kMode, kMode, 0, kMode, kMode, kMode}, true, 6, {"count=2"}},
        {"no signal", {0}, false, 16, {"don't detect signal while linein starting\r\n"}},
        {"only the sixteenth valid", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kMode}, true, 16,
         {"YUV signal locked 100, count=0\r\n"}},
        {"the sixteenth not valid", {kMode, kMode, 0x80, kMode, kMode, -1, kMode, kMode, 0x80, kMode, kMode, 0,
                                     kMode, kMode, 101, 0},
         false, 16, {"don't detect"}},
        {"another mode", {101}, false, 16, {}},
        {"unlocked codes", {0x80, -1, 0x80, -1}, false, 16, {}},
    };
    for (const Case& c : cases) {
      const std::string out = started(c.answers);
      EXPECT_EQ(locked(), c.locks) << c.what;
      EXPECT_EQ(g_asked, c.asked) << c.what;
      EXPECT_EQ(on_timer(2, rec_linein_signal_tick), !c.locks) << c.what << ": the poll on timer 2";
      for (const char* l : c.lines) { EXPECT_TRUE(has(out, l)) << c.what << ": " << l << "\n" << out; }
      if (!c.locks) { EXPECT_FALSE(has(out, "YUV signal locked 101")) << c.what; }
      // The preview reached does not make a lock of its own.
      rec_linein_app.on_message(1);
      EXPECT_EQ(locked(), c.locks) << c.what << " after the preview";
    }
    app_switch_to(0);
  });
}

// Each tick needs three valid answers in a row and gives up at the first
// other one; the lock takes the tick off timer 2 and clears the no-signal
// message; a locked input is not queried.
TEST(RecLinein, SignalTickNeedsThreeValidAnswersInARow) {
  in_firmware([] {
    device_in();
    started({0});
    ASSERT_FALSE(locked());
    ASSERT_TRUE(on_timer(2, rec_linein_signal_tick));
    sys_status.status_msg_id = 16;

    script({kMode, kMode, 0x80, kMode});
    app_timer_tick(2);
    EXPECT_EQ(g_asked, 3u) << "the tick gives up at the first answer that is not valid";
    EXPECT_FALSE(locked());
    EXPECT_TRUE(on_timer(2, rec_linein_signal_tick));

    script({101});
    app_timer_tick(2);
    EXPECT_EQ(g_asked, 1u) << "another mode gives up at once";
    EXPECT_FALSE(locked());

    rec_linein_app.flags &= ~APP_FLAG_BUSY;
    script({kMode, kMode, kMode, 0});
    const std::size_t from = fwh::console().size();
    std::vector<mwcalls::Call> sent;
    {
      mwcalls::Capture cap;
      app_timer_tick(2);
      sent = mwcalls::log();
    }
    const std::string out = console_since(from);
    auto was_sent = [&](const mwcalls::Call& c) { return std::find(sent.begin(), sent.end(), c) != sent.end(); };
    EXPECT_TRUE(was_sent({"display", 0xb7000009u, 2, 0})) << "the preview's display command";
    EXPECT_TRUE(was_sent({"graphics", 0xb500001au, 0, 0})) << "the graphics reset on the poll's removal";
    EXPECT_EQ(g_asked, 3u);
    EXPECT_TRUE(locked());
    EXPECT_NE(rec_linein_app.flags & APP_FLAG_BUSY, 0u) << "busy until the preview comes back";
    EXPECT_TRUE(has(out, "YUV signal locked 100\r\n")) << out;
    EXPECT_TRUE(has(out, "want to set indicator 6\r\n")) << out;
    EXPECT_FALSE(on_timer(2, rec_linein_signal_tick)) << "the lock ends the polling";
    EXPECT_NE(sys_status.status_msg_id, 16u) << "the no-signal message goes with the polling";
    EXPECT_EQ(rec_linein_ctx.last_linein_mode, kMode);

    // Locked: a stray tick asks nothing.
    script({0});
    rec_linein_signal_tick(APP_TIMER_TICK);
    EXPECT_EQ(g_asked, 0u);
    EXPECT_TRUE(locked());
    app_switch_to(0);
  });
}

// Without a lock the record keys record nothing.
TEST(RecLinein, RecordKeyWithoutASignalRecordsNothing) {
  in_firmware([] {
    device_in();
    card_in();
    started({0});
    audio_beep_calls_clear();
    pref_set(pref_f::beep, 1);
    rec_linein_app.on_message(0xfffe000cu);
    EXPECT_FALSE(recording());
    EXPECT_EQ(rec_linein_app.attr & REC_ST_RUN, 0u);
    audio_beep_call_t beep{};
    ASSERT_EQ(audio_beep_calls(&beep, 1), 1u);
    EXPECT_EQ(beep.type, 4);
    app_switch_to(0);
  });
}

// The record keys of this layout start and stop a recording; the keys of a
// sensor are not handled here.
TEST(RecLinein, RecordKeysStartAndStopAndSensorKeysAreNotHandled) {
  in_firmware([] {
    device_in();
    card_in();
    for (UW key : {0xfffe000cu, 0xfffe0045u, 0xfffe004cu, 0xfffe0047u, 0xfffe002du}) {
      started({kMode, kMode, kMode});
      ASSERT_TRUE(locked());
      const std::size_t from = fwh::console().size();
      rec_linein_app.on_message(key);
      rec_linein_app.on_message(5);
      EXPECT_TRUE(recording()) << std::hex << key;
      rec_linein_app.on_message(key);
      EXPECT_FALSE(recording()) << std::hex << key;
      const std::string out = console_since(from);
      EXPECT_TRUE(has(out, "Start Linein recording......")) << out;
      EXPECT_TRUE(has(out, "Stop Linein record ok......")) << out;
      rec_linein_app.on_message(1);
      EXPECT_EQ(rec_linein_app.flags & APP_FLAG_BUSY, 0u) << std::hex << key;
    }
    started({kMode, kMode, kMode});
    for (UW key : {0xfffe0001u, 0xfffe0008u, 0xfffe0009u, 0xfffea008u, 0xfffe0017u, 0xfffe0042u, 0xfffe0051u,
                   0xfffe005bu, 0xfffe0f16u, 0xfffe0f17u, 0xfffe0f18u, 0x00150005u})
      EXPECT_EQ(rec_linein_app.on_message(key), -1) << std::hex << key;
    EXPECT_FALSE(recording());
    EXPECT_EQ(rec_linein_app.flags & APP_FLAG_BUSY, 0u);
    app_switch_to(0);
  });
}

// A lost signal during a recording stops the encoding once, polls for the
// signal again and shows the no-signal message; the clip ends as on a stop
// when the preview is back, and the lock lets the next recording start. An
// unplugged input ends the run the same way.
TEST(RecLinein, LostSignalStopsTheRecordingOnceAndPollsAgain) {
  in_firmware([] {
    device_in();
    card_in();
    for (UW lost : {10u, 0x0012001cu}) {
      started({kMode, kMode, kMode});
      rec_linein_app.on_message(0xfffe000cu);
      rec_linein_app.on_message(5);
      ASSERT_TRUE(recording());
      ASSERT_TRUE(on_timer(1, rec_linein_rec_timer));
      status_msg_clear();
      const std::size_t from = fwh::console().size();
      rec_linein_app.on_message(lost);
      rec_linein_app.on_message(lost);
      const std::string out = console_since(from);
      EXPECT_EQ(occurrences(out, "illeagal signal\r\n"), 2u) << out;
      EXPECT_EQ(occurrences(out, "STOP ENCODE @@@@@@@@@@@@@@@@@@@@@@@@@\r\n"), 1u) << "one stop only\n" << out;
      EXPECT_FALSE(locked());
      EXPECT_NE(rec_linein_app.attr & REC_ST_SIGNAL_LOST_STOP, 0u);
      EXPECT_EQ(sys_status.rec_state, 1u);
      EXPECT_FALSE(on_timer(1, rec_linein_rec_timer)) << "the record time stops";
      EXPECT_TRUE(on_timer(2, rec_linein_signal_tick)) << "the signal is polled for";
      std::intptr_t id = 0, blink = 0;
      ASSERT_EQ(status_msg_last(&id, &blink), 0);
      EXPECT_EQ(id, 16);
      EXPECT_EQ(blink, 2);

      // The recorder's preview ends the run as a normal stop does.
      rec_linein_app.on_message(1);
      EXPECT_EQ(rec_linein_app.attr & (REC_ST_RUN | REC_ST_SIGNAL_LOST_STOP), 0u);
      EXPECT_EQ(rec_linein_app.flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2), 0u);

      // The signal back: the tick locks and the record key records again.
      script({kMode, kMode, kMode});
      app_timer_tick(2);
      ASSERT_TRUE(locked());
      rec_linein_app.on_message(1);
      rec_linein_app.on_message(0xfffe000cu);
      rec_linein_app.on_message(5);
      EXPECT_TRUE(recording()) << std::hex << lost;
      rec_linein_app.on_message(0xfffe000cu);
      rec_linein_app.on_message(1);
    }
    app_switch_to(0);
  });
}

// A loss during a pre-recording ends it once, as a recording.
TEST(RecLinein, LostSignalEndsAPreRecordingOnce) {
  in_firmware([] {
    device_in();
    card_in();
    started({kMode, kMode, kMode});
    pref_set(pref_f::pre_record, 1);
    rec_linein_app.on_message(0xfffe000cu);
    ASSERT_EQ(sys_status.rec_state, 2u) << "the pre-recording runs";
    ASSERT_NE(rec_linein_app.attr & REC_ST_RUN, 0u);
    const std::size_t from = fwh::console().size();
    rec_linein_app.on_message(10);
    rec_linein_app.on_message(10);
    const std::string out = console_since(from);
    EXPECT_EQ(occurrences(out, "STOP PRE RECORD ENCODE @@@@@@@@@@@@@@@@@@@@@@@@@\r\n"), 1u) << out;
    EXPECT_FALSE(has(out, "STOP ENCODE")) << out;
    EXPECT_EQ(sys_status.rec_state, 1u);
    EXPECT_TRUE(on_timer(2, rec_linein_signal_tick));
    rec_linein_app.on_message(1);
    EXPECT_EQ(rec_linein_app.attr & (REC_ST_RUN | REC_ST_SIGNAL_LOST_STOP), 0u);
    pref_set(pref_f::pre_record, 0);
    app_switch_to(0);
  });
}

// A loss without a running encoding stops nothing but polls all the same.
TEST(RecLinein, LostSignalInThePreviewOnlyPolls) {
  in_firmware([] {
    device_in();
    started({kMode, kMode, kMode});
    const std::size_t from = fwh::console().size();
    rec_linein_app.on_message(10);
    const std::string out = console_since(from);
    EXPECT_FALSE(has(out, "STOP")) << out;
    EXPECT_EQ(rec_linein_app.attr & REC_ST_SIGNAL_LOST_STOP, 0u);
    EXPECT_TRUE(has(out, "want to set indicator 13\r\n")) << out;
    EXPECT_TRUE(on_timer(2, rec_linein_signal_tick));
    EXPECT_FALSE(locked());
    app_switch_to(0);
  });
}

// The storage results end a run to the preview, each with its line, beep
// and message; without a run they do nothing.
TEST(RecLinein, StorageResultsEndTheRunWithTheirMessages) {
  in_firmware([] {
    device_in();
    card_in();
    struct Case {
      UW msg;
      const char* line;
      std::intptr_t status, blink;
      bool beep;
    } cases[] = {
        {0x40060003u, nullptr, 8, 2, true},
        {0x4006000au, "REC: RUNOUT FILE_LIMIT\r\n", 3, 1, true},
        {0x40060011u, "REC: RUNOUT FILE_INDEX\r\n", 4, 1, true},
        {0x40060004u, "REC: RUNOUT MEMORY\r\n", 5, 1, true},
        {0x40060009u, nullptr, -1, -1, false},
        {0x4006000cu, "REC: STORAGE IO ERROR\r\n", 6, 1, true},
    };
    for (const Case& c : cases) {
      for (bool busy : {true, false}) {
        started({kMode, kMode, kMode});
        if (busy) {
          rec_linein_app.on_message(0xfffe000cu);
          rec_linein_app.on_message(5);
          ASSERT_TRUE(recording()) << std::hex << c.msg;
        }
        status_msg_clear();
        audio_beep_calls_clear();
        pref_set(pref_f::beep, 1);
        const std::size_t from = fwh::console().size();
        EXPECT_EQ(rec_linein_app.on_message(c.msg), 0);
        const std::string out = console_since(from);
        std::intptr_t id = -1, blink = -1;
        const bool shown = status_msg_last(&id, &blink) == 0;
        // The error beep (the card-full message has a beep of its own).
        audio_beep_call_t calls[4]{};
        const unsigned n = audio_beep_calls(calls, 4);
        unsigned beeps = 0;
        for (unsigned k = 0; k < n && k < 4; ++k) beeps += calls[k].type == 4 ? 1 : 0;
        if (!busy) {
          EXPECT_FALSE(shown) << std::hex << c.msg;
          EXPECT_EQ(n, 0u) << std::hex << c.msg;
          continue;
        }
        EXPECT_EQ(sys_status.rec_state, 1u) << std::hex << c.msg << ": back to the preview";
        EXPECT_FALSE(on_timer(1, rec_linein_rec_timer)) << std::hex << c.msg;
        if (c.line) { EXPECT_TRUE(has(out, c.line)) << out; }
        EXPECT_EQ(shown, c.status >= 0) << std::hex << c.msg;
        if (c.status >= 0) {
          EXPECT_EQ(id, c.status) << std::hex << c.msg;
          EXPECT_EQ(blink, c.blink) << std::hex << c.msg;
        }
        EXPECT_EQ(beeps, c.beep ? 1u : 0u) << std::hex << c.msg;
        if (c.msg == 0x4006000cu) { EXPECT_NE(rec_linein_app.flags & 0x10u, 0u) << "the card error mark"; }
        rec_linein_app.on_message(1);
        EXPECT_EQ(rec_linein_app.flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2), 0u) << std::hex << c.msg;
      }
    }
    app_switch_to(0);
  });
}

// The AV input plugged in again looks for the signal while there is no
// lock; a locked input, or an application not yet ready, is left alone.
TEST(RecLinein, AvInPlugLooksForTheSignalWithoutALock) {
  in_firmware([] {
    device_in();
    struct Case {
      const char* what;
      std::vector<INT> answers;
      bool ready, polls;
    } cases[] = {{"no lock", {0}, true, true}, {"locked", {kMode, kMode, kMode}, true, false},
                 {"not ready", {0}, false, false}};
    for (const Case& c : cases) {
      started(c.answers);
      app_timer_remove(2, rec_linein_signal_tick);
      if (!c.ready) rec_linein_app.flags &= ~APP_FLAG_READY;
      g_size_asked = 0;
      EXPECT_EQ(rec_linein_app.on_message(0x00120000u), 0) << c.what;
      EXPECT_EQ(on_timer(2, rec_linein_signal_tick), c.polls) << c.what;
      EXPECT_EQ(g_size_asked > 0, c.polls) << c.what << ": the signal check";
    }
    app_switch_to(0);
  });
}

// This board has no line-in device: the start's signal check and lock
// find no signal, the sensor mode stays the one chosen, the poll on timer 2
// keeps looking without ending anything, and a plug event does the same.
TEST(RecLinein, WithoutADeviceThereIsNoSignalAndNothingHangs) {
  in_firmware([] {
    linein_dev_clear();
    const std::string out = started({});
    EXPECT_EQ(app_cur_id, 18u);
    EXPECT_TRUE(has(out, "don't detect signal while linein starting")) << out;
    EXPECT_FALSE(locked());
    EXPECT_EQ(sys_status.sensor_mode, kMode);
    EXPECT_TRUE(on_timer(2, rec_linein_signal_tick));
    for (int i = 0; i < 5; ++i) app_timer_tick(2);
    EXPECT_FALSE(locked());
    EXPECT_TRUE(on_timer(2, rec_linein_signal_tick)) << "still looking";
    EXPECT_EQ(app_linein_check_signal(), 0);
    EXPECT_EQ(rec_linein_app.on_message(0x00120000u), 0);
    EXPECT_EQ(sys_status.sensor_mode, kMode);
    EXPECT_NE(rec_linein_app.flags & APP_FLAG_READY, 0u);
    app_switch_to(0);
    EXPECT_FALSE(on_timer(2, rec_linein_signal_tick));
  });
}

// The stop takes the poll off timer 2 and leaves no animation running.
TEST(RecLinein, StopEndsThePolling) {
  in_firmware([] {
    device_in();
    started({0});
    ASSERT_TRUE(on_timer(2, rec_linein_signal_tick));
    rec_linein_app.attr |= REC_ST_CAPTURE_SEQ;
    app_switch_to(0);
    EXPECT_FALSE(on_timer(2, rec_linein_signal_tick));
    EXPECT_FALSE(on_timer(4, app_busy_anim_tick)) << "no busy animation outlives the application";
    rec_linein_app.attr = 0;
  });
}

}  // namespace
