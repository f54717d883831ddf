// Status messages, card status, icons, the clock and GPS display and the
// power-saving countdowns, read from what the graphics class would show: a
// model of its objects (visible, string, bitmap), its string table and its
// OSD layers, kept from the commands it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audio/beep.h"
#include "app/app.h"
#include "app/hcm.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "mw/disp_gobj.h"
#include "svc_card.h"
#include "svc_fixture.h"
#include "svc_gps.h"
#include "soc/soc.h"
#include "sys/bsp.h"
#include "sys/rtc.h"

namespace {

struct Gui {
  std::map<long, bool> visible;
  std::map<long, long> string_of, bitmap_of;
  std::map<long, std::u16string> text;  // by string id
  std::map<long, std::pair<long, long>> colour;
  std::map<long, bool> layer_shown;
  unsigned layer_cmds = 0;

  bool shown(long o) const { return visible.count(o) && visible.at(o); }
  bool hidden(long o) const { return visible.count(o) && !visible.at(o); }
  long str(long o) const { return string_of.count(o) ? string_of.at(o) : -1; }
  long bmp(long o) const { return bitmap_of.count(o) ? bitmap_of.at(o) : -1; }
  std::string text_of(long s) const {
    if (!text.count(s)) return "<none>";
    const std::u16string& u = text.at(s);
    std::string out;
    for (char16_t c : u) out += static_cast<char>(c);
    return out;
  }
};
Gui g_gui;

// The beep types the audio service was asked for since the clear.
std::vector<long> beeps_asked() {
  audio_beep_call_t b[64];
  const unsigned n = std::min(audio_beep_calls(b, 64), 64u);
  std::vector<long> v;
  for (unsigned k = 0; k < n; ++k) v.push_back(b[k].type);
  return v;
}

int hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") != 0) return 0;
  const long p1 = static_cast<long>(c->p1), p2 = static_cast<long>(c->p2);
  switch (c->cmd) {
    case 0xb500000cu: g_gui.visible[p2] = true; break;
    case 0xb500000du: g_gui.visible[p2] = false; break;
    case 0xb5000010u: g_gui.string_of[p1] = p2; break;
    case 0xb5000012u: g_gui.bitmap_of[p1] = p2; break;
    case 0xb5000011u: {
      const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
      g_gui.text[static_cast<long>(u->string_id)] = u->text;
      break;
    }
    case 0xb5000013u: {
      const auto* r = reinterpret_cast<const VP_INT*>(c->p2);
      g_gui.colour[p1] = {static_cast<long>(r[0]), static_cast<long>(r[1])};
      break;
    }
    case 0xb5000015u: g_gui.layer_shown[p2] = false; ++g_gui.layer_cmds; break;
    case 0xb5000016u: g_gui.layer_shown[p2] = true; ++g_gui.layer_cmds; break;
    default: break;
  }
  return 0;
}

void in_firmware(const std::function<void()>& body, const std::string& bootopt = "") {
  svc::in_firmware(
      [&] {
        g_gui = Gui{};
        app_timer_init();
        pref_set(pref_f::beep, 1);
        body();
      },
      hook, 120 * sim::kSec, false, bootopt);
}

// Application id current, with a record of its own for the time of a
// test step.
class AsCurrent {
 public:
  explicit AsCurrent(UW id) : id_(id), old_(app_table[id]) {
    rec_.id = id;
    rec_.flags = APP_FLAG_READY;
    app_table[id] = &rec_;
    app_cur_id = id;
  }
  ~AsCurrent() {
    app_table[id_] = old_;
    app_cur_id = 0;
  }
  AsCurrent(const AsCurrent&) = delete;
  AsCurrent& operator=(const AsCurrent&) = delete;
  app_info_t& rec() { return rec_; }

 private:
  UW id_;
  app_info_t* old_;
  app_info_t rec_{};
};

bool on_timer(UW id, app_timer_handler_t h) {
  const auto& hs = app_timers[id].handlers;
  return std::find(std::begin(hs), std::end(hs), h) != std::end(hs);
}

// ------------------------------------------------------------------ status messages

// Each message id: its text on object 79 (-1 keeps the object's text), the
// card error, the indicator and the beep it brings.
TEST(StatusOsd, MessageTable) {
  struct Row {
    UW id;
    long string_id;
    UB card_error;
    UB indicator;  // indicator_cur after (0: untouched)
    long beep;     // -1 none
  };
  const std::vector<Row> rows = {
      {0, 48, 0, 0, -1},   {2, 53, 0, 0, -1},    {3, 358, 1, 15, -1}, {4, 359, 1, 15, -1}, {5, 357, 1, 15, -1},
      {6, 48, 1, 15, -1},  {7, 57, 1, 0, -1},    {8, 56, 1, 16, 3},   {9, 58, 1, 15, -1},  {10, 199, 0, 0, -1},
      {11, 55, 0, 0, -1},  {12, 360, 1, 15, -1}, {13, 361, 1, 15, -1}, {14, 48, 0, 0, -1}, {15, 484, 0, 0, -1},
      {16, -1, 0, 0, -1},  {17, -1, 0, 0, -1},   {18, 48, 0, 0, -1},  {19, 718, 0, 0, -1}, {20, 747, 0, 0, -1},
      {21, 752, 0, 0, -1}, {22, 764, 0, 0, -1},  {23, 48, 0, 0, -1},  {0xffffffffu, 48, 0, 0, -1},
  };
  in_firmware([&rows] {
    app_cur_id = 16;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.id);
      g_gui.string_of[79] = 999;
      g_gui.visible.erase(79);
      audio_beep_calls_clear();
      sys_status.card_error = 0;
      sys_status.indicator_cur = 0;
      sys_status.dmf_video_last_protect_index = 0;
      EXPECT_EQ(app_status_msg_show(r.id, 0), 0);
      EXPECT_EQ(sys_status.status_msg_id, r.id);
      EXPECT_EQ(sys_status.status_blink_mode, 0);
      EXPECT_EQ(g_gui.str(79), r.string_id < 0 ? 999 : r.string_id);
      EXPECT_TRUE(g_gui.shown(79));
      EXPECT_EQ(sys_status.card_error, r.card_error);
      EXPECT_EQ(sys_status.indicator_cur, r.indicator);
      EXPECT_EQ(beeps_asked(), r.beep < 0 ? std::vector<long>{} : std::vector<long>{r.beep});
      EXPECT_FALSE(on_timer(1, app_status_blink_tick)) << "steady";
    }
    app_cur_id = 0;
  });
}

// Where object 79 appears: in the recorders and the photo capturer while
// protect numbers remain, in the thumbnail view always; id 1 and the lock
// message at protect number 9990 or above only record the id and mode.
TEST(StatusOsd, WhereTheMessageShows) {
  struct Row {
    UW app, protect_index, id;
    bool shown;
    bool text_set;
  };
  const std::vector<Row> rows = {
      {16, 0, 2, true, true},      {17, 0, 2, true, true},     {18, 0, 2, true, true},
      {20, 0, 2, true, true},      {27, 0, 2, true, true},     {3, 0, 2, false, true},
      {16, 9990, 2, false, true},  {27, 9990, 2, true, true},  {16, 9989, 21, true, true},
      {16, 9990, 21, false, false}, {16, 0, 1, false, false},
  };
  in_firmware([&rows] {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(r.app) + "/" + std::to_string(r.protect_index) + "/" + std::to_string(r.id));
      app_timer_init();
      g_gui.visible.erase(79);
      g_gui.string_of.erase(79);
      app_cur_id = r.app;
      sys_status.dmf_video_last_protect_index = r.protect_index;
      EXPECT_EQ(app_status_msg_show(r.id, 1), 0);
      EXPECT_EQ(sys_status.status_msg_id, r.id);
      EXPECT_EQ(sys_status.status_blink_mode, 1);
      EXPECT_EQ(g_gui.shown(79), r.shown);
      EXPECT_EQ(g_gui.string_of.count(79) == 1, r.text_set);
      EXPECT_EQ(on_timer(1, app_status_blink_tick), r.text_set) << "blinking";
    }
    app_cur_id = 0;
  });
}

// Blink mode 1 ends hidden after the sixth tick and leaves timer 1; mode 2
// keeps toggling until stopped; a file operation of the application or
// another application pauses the toggling.
TEST(StatusOsd, Blinking) {
  in_firmware([] {
    AsCurrent cur(17);
    app_status_msg_show(8, 1);
    std::string seen;
    for (int t = 1; t <= 8; ++t) {
      app_timer_tick(1);
      seen += g_gui.shown(79) ? 'S' : 'h';
    }
    EXPECT_EQ(seen, "ShShShhh");
    EXPECT_FALSE(on_timer(1, app_status_blink_tick));

    app_status_msg_show(8, 2);
    seen.clear();
    for (int t = 1; t <= 10; ++t) {
      app_timer_tick(1);
      seen += g_gui.shown(79) ? 'S' : 'h';
    }
    EXPECT_EQ(seen, "ShShShShSh");
    EXPECT_TRUE(on_timer(1, app_status_blink_tick));
    app_timer_tick(1);
    ASSERT_TRUE(g_gui.shown(79));
    cur.rec().flags |= APP_FLAG_FILE_OP;
    app_timer_tick(1);
    EXPECT_TRUE(g_gui.shown(79)) << "paused during a file operation";
    cur.rec().flags &= ~APP_FLAG_FILE_OP;
    app_cur_id = 3;
    app_timer_tick(1);
    EXPECT_TRUE(g_gui.shown(79)) << "paused outside the recorders";
    app_cur_id = 17;
    EXPECT_EQ(app_status_blink_stop(), 0);
    EXPECT_FALSE(on_timer(1, app_status_blink_tick));
    EXPECT_TRUE(g_gui.hidden(79));
  });
}

// The lock message waits for the lock's result, shows it, then ends: with
// little overwrite time left the overwrite message follows, the space is
// recomputed and the application is told (0xfffe005c); with enough, only
// the end.
TEST(StatusOsd, LockMessageShowsTheResultThenTheOverwriteCheck) {
  struct Row {
    const char* why;
    UB lock_result;
    UB rec_bitrate;  // 0: no overwrite check result that asks for more
    long result_text;
    UW msg_after;
    bool posted;
  };
  const std::vector<Row> rows = {
      {"locked, short overwrite time", 0, 4, 750, 19, true},
      {"failed, short overwrite time", 1, 4, 751, 19, true},
      {"locked, no reminder", 0, 0, 750, 0, false},
  };
  in_firmware([&rows] {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.why);
      app_timer_init();
      svc::drain(0);
      app_cur_id = 16;
      sys_status.dmf_video_last_protect_index = 4;
      sys_status.writable_space = 0;
      sys_status.rec_bitrate = r.rec_bitrate;
      sys_status.lock_pending_clear = 1;
      sys_status.overwritable_need_to_update = 0;
      sys_status.lock_result = 0xff;
      app_status_msg_show(21, 1);
      EXPECT_EQ(g_gui.str(79), 752);
      for (int t = 0; t < 6; ++t) app_timer_tick(1);
      EXPECT_EQ(g_gui.str(79), 752) << "no result yet: waits";
      EXPECT_TRUE(on_timer(1, app_status_blink_tick));
      sys_status.lock_result = r.lock_result;
      app_timer_tick(1);
      if (!g_gui.shown(79)) app_timer_tick(1);  // on the next odd tick
      EXPECT_EQ(g_gui.str(79), r.result_text);
      EXPECT_TRUE(g_gui.shown(79));
      app_timer_tick(1);
      EXPECT_EQ(sys_status.status_msg_id, r.msg_after);
      EXPECT_EQ(sys_status.lock_pending_clear, 0);
      EXPECT_EQ(sys_status.overwritable_need_to_update, r.posted ? 1 : 0);
      const std::vector<UW> posted = svc::drain(0);
      EXPECT_EQ(std::count(posted.begin(), posted.end(), 0xfffe005cu), r.posted ? 1 : 0);
      EXPECT_EQ(on_timer(1, app_status_blink_tick), r.posted) << "the overwrite message blinks on";
    }
    app_cur_id = 0;
    sys_status.rec_bitrate = 0;
  });
}

TEST(StatusOsd, SnapDone) {
  in_firmware([] {
    app_cur_id = 18;
    app_status_snap_done_show();
    EXPECT_EQ(g_gui.str(79), 713);
    EXPECT_TRUE(g_gui.shown(79));
    EXPECT_EQ(g_gui.colour[79], (std::pair<long, long>{0x10, 0x0f}));
    app_status_snap_done_hide();
    EXPECT_TRUE(g_gui.hidden(79));
    EXPECT_EQ(g_gui.colour[79], (std::pair<long, long>{0xed, 0x09}));
    app_cur_id = 0;
  });
}

// ------------------------------------------------------------------ card status

// The card condition in the message box (object 4 in box 5), the card icon
// and the result; 0xff (deciding) counts as no card; nothing while the
// card-insert task runs.
TEST(StatusOsd, CardStatus) {
  struct Row {
    const char* why;
    UW app;
    UB act, format, attr;
    bool task;
    INT result;
    long box_text;  // -1: box not shown
    long icon;      // -1: icon untouched
  };
  const std::vector<Row> rows = {
      {"no card", 16, 0, 0, 0, false, 0, 13, 113},
      {"deciding", 16, 0xff, 0x0c, 0, false, 0, 13, 113},
      {"not formatted", 17, 4, 0, 0, false, 0, 14, 114},
      {"invalid format", 20, 4, 0xfd, 1, false, 0, 15, 311},
      {"good card", 27, 4, 0x0c, 0, false, 1, -1, 114},
      {"good card in the menu", 3, 4, 0x0c, 0, false, 1, -1, -1},
      {"no card in MSC: no box", 37, 0, 0, 0, false, 0, -1, -1},
      {"insertion running", 16, 0, 0, 0, true, 1, -1, -1},
  };
  in_firmware([&rows] {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.why);
      g_gui = Gui{};
      app_cur_id = r.app;
      sys_status.card_act = r.act;
      sys_status.card_format = r.format;
      sys_status.card_attr = r.attr;
      sys_status.locked_files_number = 3;
      app_card_test_pretend_task(r.task ? 1 : 0);
      EXPECT_EQ(app_osd_show_card_status(), r.result);
      app_card_test_pretend_task(0);
      EXPECT_EQ(sys_status.card_error, r.result == 0 ? 1 : 0);
      if (r.box_text < 0) {
        EXPECT_FALSE(g_gui.shown(4));
      } else {
        EXPECT_EQ(g_gui.str(4), r.box_text);
        EXPECT_TRUE(g_gui.shown(4) && g_gui.shown(5));
      }
      EXPECT_EQ(g_gui.bmp(486), r.icon);
      if (r.act == 0 || r.act == 0xff) {
        EXPECT_EQ(sys_status.locked_files_number, r.task ? 3u : 0u) << "the count goes with the card";
      }
    }
    app_cur_id = 0;
    sys_status.card_act = 0;
  });
}

// ------------------------------------------------------------------ icons

TEST(StatusOsd, PowerFlashAndMicIcons) {
  in_firmware([] {
    struct Power {
      W dc, level;
      UB usb, pure_dc;
      long bitmap;
    };
    for (const Power& p : std::vector<Power>{{1, 0, 0, 0, 122}, {0, 4, 1, 0, 122}, {0, 4, 0, 1, 122},
                                             {0, 0, 0, 0, 89},  {0, 1, 0, 0, 89},  {0, 2, 0, 0, 84},
                                             {0, 3, 0, 0, 85},  {0, 4, 0, 0, 82}}) {
      pref_set(pref_f::dc_power, p.dc);
      pref_set(pref_f::battery_level, p.level);
      sys_status.usb_connect = p.usb;
      sys_status.pure_dc_in_jack = p.pure_dc;
      app_osd_show_power_icon();
      EXPECT_EQ(g_gui.bmp(43), p.bitmap) << p.dc << p.level << int{p.usb} << int{p.pure_dc};
    }
    sys_status.usb_connect = 0;
    sys_status.pure_dc_in_jack = 0;
    struct Flash {
      W mode;
      UW capture;
      long bitmap;
    };
    for (const Flash& f : std::vector<Flash>{{0, 0, 284}, {1, 0, 317}, {2, 0, 318}, {2, 1, 317}, {3, 0, 284}}) {
      pref_set(pref_f::flash_light, f.mode);
      app_osd_set_flash_icon(17, f.capture);
      EXPECT_EQ(g_gui.bmp(17), f.bitmap) << f.mode << "/" << f.capture;
    }
    sys_status.adc_mute = 1;
    app_osd_show_mic_icon();
    EXPECT_EQ(g_gui.bmp(532), 252);
    EXPECT_TRUE(g_gui.shown(532));
    sys_status.adc_mute = 0;
    app_osd_show_mic_icon();
    EXPECT_TRUE(g_gui.hidden(532));
  });
}

// The night key and the scene refresh: the icon follows the scene in use
// (night mode: the night scene's), the scene's name shows until the next
// tick of timer 7 and a refresh before it re-arms rather than doubles it;
// the icon itself stays shown or hidden as the night key leaves it.
TEST(StatusOsd, SceneIconAndNameByNightKeyAndScene) {
  in_firmware([] {
    AsCurrent as(16);
    pref_set(pref_f::night_keep_scene, 0);
    pref_set(pref_f::scene, 3);
    sys_status.night_scene_on = 0;
    app_sys_msg(0xfffe0055u);  // night on
    EXPECT_EQ(sys_status.night_scene_on, 1);
    EXPECT_EQ(g_gui.bmp(0x210), 0xb8) << "the night scene's icon";
    EXPECT_TRUE(g_gui.shown(0x210));
    EXPECT_EQ(g_gui.str(498), 216) << "NIGHT SCENE";
    EXPECT_TRUE(g_gui.shown(498));
    app_timer_tick(7);
    EXPECT_TRUE(g_gui.hidden(498)) << "the name goes on the next tick";
    EXPECT_TRUE(g_gui.shown(0x210)) << "the night icon stays";
    EXPECT_EQ(app_timers[7].count, 0u) << "the hide handler removed itself";

    app_sys_msg(0xfffe0055u);  // night off
    EXPECT_EQ(sys_status.night_scene_on, 0);
    EXPECT_EQ(g_gui.bmp(0x210), 0xb7) << "back to scene 3's icon";
    EXPECT_TRUE(g_gui.hidden(0x210));
    EXPECT_EQ(g_gui.str(498), 218) << "LANDSCAPE";
    EXPECT_TRUE(g_gui.shown(498));

    // A second refresh before the tick: one handler, one tick hides.
    pref_set(pref_f::scene, 8);
    app_osd_scene_icon_refresh();
    EXPECT_EQ(app_timers[7].count, 1u);
    EXPECT_EQ(g_gui.str(498), 223) << "SPOTLIGHT, the last named scene";
    EXPECT_EQ(g_gui.bmp(0x210), 0xbd);
    app_timer_tick(7);
    EXPECT_TRUE(g_gui.hidden(498));

    struct Row {
      W scene, kept;
      long bitmap;
      long name;  // -1: hidden
    };
    for (const Row& r : std::vector<Row>{{0, 0, 0x11c, 215}, {9, 0, 0xc0, -1}, {10, 0, 0x11c, -1},
                                         {12, 12, 0xb6, -1}, {0, 13, 0xba, 215}}) {
      SCOPED_TRACE(std::to_string(r.scene) + "/" + std::to_string(r.kept));
      pref_set(pref_f::scene, r.scene);
      pref_set(pref_f::night_keep_scene, r.kept);
      g_gui.visible.erase(498);
      app_osd_scene_icon_refresh();
      EXPECT_EQ(g_gui.bmp(0x210), r.bitmap);
      if (r.name < 0) {
        EXPECT_TRUE(g_gui.hidden(498));
        EXPECT_EQ(app_timers[7].count, 0u);
      } else {
        EXPECT_EQ(g_gui.str(498), r.name);
        EXPECT_TRUE(g_gui.shown(498));
      }
      app_timer_tick(7);
    }
    pref_set(pref_f::night_keep_scene, 0);

    // The name alone: the icon is left as it is.
    pref_set(pref_f::scene, 5);
    const long icon = g_gui.bmp(0x210);
    EXPECT_EQ(app_osd_show_scene_text(), 0);
    EXPECT_EQ(g_gui.str(498), 220) << "SUNSET";
    EXPECT_TRUE(g_gui.shown(498));
    EXPECT_EQ(g_gui.bmp(0x210), icon);
    app_timer_tick(7);
    EXPECT_TRUE(g_gui.hidden(498));
    pref_set(pref_f::scene, 0);
  });
}

// The busy animation on timer 4: each tick shows object 427 with the next of
// twelve bitmaps, the thirteenth the first again; removal hides it and the
// next run starts at the first.
TEST(StatusOsd, BusyAnimationCyclesTwelveBitmaps) {
  in_firmware([] {
    app_timer_add(4, app_busy_anim_tick);
    std::vector<long> seen;
    for (int i = 0; i < 13; ++i) {
      g_gui.visible.erase(427);
      app_timer_tick(4);
      EXPECT_TRUE(g_gui.shown(427)) << "tick " << i;
      seen.push_back(g_gui.bmp(427));
    }
    std::vector<long> want;
    for (long b = 440; b <= 451; ++b) want.push_back(b);
    want.push_back(440);
    EXPECT_EQ(seen, want);
    app_timer_tick(4);
    app_timer_tick(4);
    app_timer_remove(4, app_busy_anim_tick);
    EXPECT_TRUE(g_gui.hidden(427));
    app_timer_add(4, app_busy_anim_tick);
    app_timer_tick(4);
    EXPECT_EQ(g_gui.bmp(427), 440) << "a new run starts at the first";
    app_timer_remove(4, app_busy_anim_tick);
  });
}

// The resolution and frame-rate icons: the preferred resolution's encode
// configuration while another application's stream is kept (modes 0 and
// 1), the stream's own picture in mode 3 or while it is this application's;
// the empty icon otherwise and where the tables have none.
TEST(StatusOsd, ResolutionAndRateIcons) {
  struct Case {
    W mode, video_system, mres;
    UB stream_app;  // the current application is 17
    UW width, height;
    UB scan;
    UW rate;
    long res, fps;
  } cases[] = {
      {0, 0, 2, 0, 0, 0, 0, 0, 15, 34},           // 1920x1080 29.97 progressive
      {1, 0, 1, 0, 0, 0, 0, 0, 15, 65},           // 59.94
      {0, 0, 3, 0, 0, 0, 0, 0, 15, 64},           // interlaced
      {0, 1, 2, 0, 0, 0, 0, 0, 15, 28},           // 25
      {0, 0, 7, 0, 0, 0, 0, 0, 2, 65},            // 1280x720
      {0, 0, 25, 0, 0, 0, 0, 0, 36, 0},           // 320x240 at 120
      {0, 0, 12, 0, 0, 0, 0, 0, 284, 65},         // 848 wide has no icon
      {0, 0, 2, 17, 720, 576, 2, 50, 69, 61},     // this application's stream
      {3, 0, 2, 0, 2592, 1728, 1, 24, 25, 22},
      {3, 0, 2, 0, 720, 480, 2, 15, 68, 284},     // 15 only for class 1
      {3, 0, 2, 0, 4608, 3456, 3, 30, 59, 284},   // no class 3
      {3, 0, 2, 0, 4000, 3000, 3, 300, 56, 31},   // 300 for any class
      {2, 0, 2, 0, 1920, 1080, 1, 30, 284, 284},
  };
  in_firmware([&] {
    AsCurrent app(17);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.mode << "/" << c.video_system << "/" << c.mres << "/" << int{c.stream_app});
      g_gui = Gui{};
      pref_set(pref_f::mode, c.mode);
      pref_set(pref_f::video_system, c.video_system);
      pref_set(pref_f::mres, c.mres);
      sys_status.stream_app_id = c.stream_app;
      sys_status.stream_width = c.width;
      sys_status.stream_height = c.height;
      sys_status.stream_scan_class = c.scan;
      sys_status.stream_frame_rate = c.rate;
      EXPECT_EQ(app_osd_show_res_icon(53), 0);
      EXPECT_EQ(app_osd_show_rate_icon(54), 0);
      EXPECT_EQ(g_gui.bmp(53), c.res);
      EXPECT_EQ(g_gui.bmp(54), c.fps);
      EXPECT_TRUE(g_gui.shown(53));
      EXPECT_TRUE(g_gui.shown(54));
      // The recorders' resolution label is the same icon on object 0x35.
      g_gui = Gui{};
      EXPECT_EQ(app_osd_show_video_res(), 0);
      EXPECT_EQ(g_gui.bmp(0x35), c.res);
      EXPECT_TRUE(g_gui.shown(0x35));
    }
  });
}

// ------------------------------------------------------------------ clock and GPS

using svc::tm_of;

// The clock texts each tick, shown by the stamp setting; outside 2013-2050
// the clock goes back to 01/01/2013 keeping its seconds. (The board's RTC
// counter holds 31 bits: the last second it keeps is in January 2038.)
TEST(StatusOsd, ClockTick) {
  in_firmware([] {
    struct Row {
      sys_tm now;
      W stamp;
      const char* date;
      const char* time;
      int date_shown, time_shown;  // -1 untouched
    };
    const std::vector<Row> rows = {
        {tm_of(2024, 1, 2, 3, 4, 5), 3, "02/01/2024", "03:04:05", 1, 1},
        {tm_of(2024, 1, 2, 3, 4, 5), 1, "02/01/2024", "03:04:05", 1, 0},
        {tm_of(2024, 1, 2, 3, 4, 5), 2, "02/01/2024", "03:04:05", 0, 1},
        {tm_of(2024, 1, 2, 3, 4, 5), 0, "02/01/2024", "03:04:05", 0, 0},
        {tm_of(2024, 1, 2, 3, 4, 5), 4, "02/01/2024", "03:04:05", 0, 0},
        {tm_of(2024, 1, 2, 3, 4, 5), 17, "02/01/2024", "03:04:05", 1, 1},
        {tm_of(2024, 1, 2, 3, 4, 5), 5, "02/01/2024", "03:04:05", -1, -1},
        {tm_of(2037, 12, 31, 23, 59, 58), 3, "31/12/2037", "23:59:58", 1, 1},
        {tm_of(2012, 12, 31, 23, 59, 9), 3, "01/01/2013", "00:00:09", 1, 1},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.date) + " stamp " + std::to_string(r.stamp));
      g_gui.visible.clear();
      sys_set_time(&r.now);
      pref_set(pref_f::stamp, r.stamp);
      app_osd_clock_tick(APP_TIMER_TICK);
      EXPECT_EQ(g_gui.text_of(36), r.date);
      EXPECT_EQ(g_gui.text_of(37), r.time);
      EXPECT_EQ(g_gui.str(26), 36);
      EXPECT_EQ(g_gui.str(27), 37);
      EXPECT_EQ(g_gui.visible.count(26) ? int{g_gui.shown(26)} : -1, r.date_shown);
      EXPECT_EQ(g_gui.visible.count(27) ? int{g_gui.shown(27)} : -1, r.time_shown);
    }
    // Reset: the clock itself is back in range.
    sys_tm now{};
    sys_get_time(&now);
    EXPECT_EQ(now.year, 2013);
  });
}

// The clock texts another layer hands in, shown by gps_osd.
TEST(StatusOsd, ClockTextsByGpsOsd) {
  in_firmware([] {
    struct Row {
      W gps_osd;
      int date_shown, time_shown;  // -1 untouched
    };
    for (const Row& r : std::vector<Row>{{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}, {11, -1, -1}}) {
      g_gui.visible.clear();
      pref_set(pref_f::gps_osd, r.gps_osd);
      app_osd_show_clock_texts("09/08/2030", "07:06:05");
      EXPECT_EQ(g_gui.text_of(36), "09/08/2030");
      EXPECT_EQ(g_gui.text_of(37), "07:06:05");
      EXPECT_EQ(g_gui.visible.count(26) ? int{g_gui.shown(26)} : -1, r.date_shown) << r.gps_osd;
      EXPECT_EQ(g_gui.visible.count(27) ? int{g_gui.shown(27)} : -1, r.time_shown) << r.gps_osd;
    }
  });
}

// A pending message shown again once the space changed: "card full" while
// nothing is writable, "no sensor" (16) while the sensor input lacks its
// sensor or a line-in lacks its plug; only in the recorders.
TEST(StatusOsd, PendingMessageShownAgain) {
  struct Row {
    const char* why;
    UW app, msg;
    UB sensor_mode, sensor_jack, avin;
    bool again;
  };
  const std::vector<Row> rows = {
      {"card full, no card", 16, 8, 2, 1, 1, true},
      {"card full outside the recorders", 3, 8, 2, 1, 1, false},
      {"no sensor, sensor mode without a sensor", 17, 16, 2, 0, 1, true},
      {"no sensor, sensor there", 17, 16, 2, 1, 1, false},
      {"no sensor, line-in unplugged", 18, 16, 100, 1, 0, true},
      {"no sensor, line-in plugged", 18, 16, 100, 1, 1, false},
  };
  in_firmware([&rows] {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.why);
      app_timer_init();
      app_cur_id = r.app;
      sys_status.card_act = 0;
      sys_status.sensor_mode = r.sensor_mode;
      sys_status.sensor_jack = r.sensor_jack;
      sys_status.avin_plugin_flag = r.avin;
      sys_status.status_msg_id = r.msg;
      sys_status.status_blink_mode = 2;
      g_gui.string_of.erase(79);
      audio_beep_calls_clear();
      EXPECT_EQ(app_update_writable_space(), 0);
      EXPECT_EQ(on_timer(1, app_status_blink_tick), r.again);
      if (r.again && r.msg == 8) {
        EXPECT_EQ(g_gui.str(79), 56);
        EXPECT_EQ(beeps_asked(), std::vector<long>{3});
      }
    }
    app_cur_id = 0;
    sys_status.sensor_mode = 0;
  });
}

// GPS time to the local clock by the time zone (0-12 ahead, 13-24 behind),
// across day, month and year ends.
TEST(StatusOsd, GpsLocalTime) {
  struct Row {
    W y, mo, d, h, mi, s;
    UW zone;
    sys_tm want;
  };
  const std::vector<Row> rows = {
      {2024, 1, 1, 0, 30, 5, 13, tm_of(2023, 12, 31, 23, 30, 5)},
      {2024, 1, 1, 0, 30, 5, 24, tm_of(2023, 12, 31, 12, 30, 5)},
      {2024, 1, 1, 0, 30, 5, 0, tm_of(2024, 1, 1, 0, 30, 5)},
      {2024, 2, 28, 20, 0, 0, 8, tm_of(2024, 2, 29, 4, 0, 0)},
      {2023, 2, 28, 20, 0, 0, 8, tm_of(2023, 3, 1, 4, 0, 0)},
      {2024, 12, 31, 23, 59, 59, 12, tm_of(2025, 1, 1, 11, 59, 59)},
      {2024, 3, 1, 5, 0, 0, 18, tm_of(2024, 2, 29, 23, 0, 0)},
      {2024, 6, 15, 12, 0, 0, 25, tm_of(2024, 6, 15, 12, 0, 0)},
  };
  for (const Row& r : rows) {
    gps_info_t gi{};
    gi.year = r.y, gi.month = r.mo, gi.day = r.d, gi.hour = r.h, gi.minute = r.mi, gi.second = r.s;
    sys_tm t{};
    app_gps_local_time(gi, r.zone, &t);
    SCOPED_TRACE(std::to_string(r.zone));
    EXPECT_EQ(t.year, r.want.year);
    EXPECT_EQ(t.mon, r.want.mon);
    EXPECT_EQ(t.mday, r.want.mday);
    EXPECT_EQ(t.hour, r.want.hour);
    EXPECT_EQ(t.min, r.want.min);
    EXPECT_EQ(t.sec, r.want.sec);
  }
  gps_info_t gi{};
  gi.year = 2024, gi.month = 1, gi.day = 4;  // a Thursday
  sys_tm t{};
  app_gps_local_time(gi, 0, &t);
  EXPECT_EQ(t.wday, 4);
  EXPECT_EQ(t.yday, 3);
}

// The video recorder with the GPS on, its position shown (11), the stamp
// on, the clock not yet set from the GPS and set to start.
void gps_in_video(W time_zone, const sys_tm& start) {
  app_cur_id = 16;
  pref_set(pref_f::gps_power, 0);
  pref_set(pref_f::gps_osd, 11);
  pref_set(pref_f::time_zone, time_zone);
  pref_set(pref_f::stamp, 3);
  sys_status.gps_time_synced = 0;
  sys_set_time(&start);
}

// The GPS display in the video recorder from a real RMC sentence: the clock
// set once from the GPS time in the time zone (13: one hour behind UTC),
// position and speed texts shown with a fix; without one the blank texts,
// objects hidden and the signal icon blinking on timer 2 until the fix is
// back; the GPS switched off hides it all.
TEST(StatusOsd, GpsDisplay) {
  const std::string fix = svc::rmc("32.34", "003005", "010124"), later = svc::rmc("32.34", "101010", "050124");
  in_firmware([&] {
    gps_in_video(13, tm_of(2020, 5, 5, 5, 5, 5));
    pref_set(pref_f::gps_signal_osd, 1);
    sys_status.gps_speed_ok = 1;
    sys_status.gps_speed_osd = 1;
    sys_status.gps_pos_hidden = 0;

    svc::feed(fix);
    app_osd_clock_tick(APP_TIMER_TICK);
    EXPECT_EQ(sys_status.gps_time_synced, 1);
    sys_tm now{};
    sys_get_time(&now);
    EXPECT_EQ(now.year, 2023);
    EXPECT_EQ(now.mon, 11);
    EXPECT_EQ(now.mday, 31);
    EXPECT_EQ(now.hour, 23);
    EXPECT_EQ(now.min, 30);
    EXPECT_EQ(g_gui.text_of(726), "S:33.85680\xb0");
    EXPECT_EQ(g_gui.text_of(727), "E:151.21530\xb0");
    EXPECT_EQ(g_gui.text_of(728), "059.9Km/h");
    for (long o : {529, 530, 531, 541}) EXPECT_TRUE(g_gui.shown(o)) << o;
    EXPECT_EQ(g_gui.str(529), 726);
    EXPECT_EQ(g_gui.str(531), 728);
    EXPECT_EQ(app_timers[2].count, 0u) << "no blinker with a fix";

    // Once synchronised, a later fix leaves the clock alone.
    svc::feed(later);
    app_osd_show_gps();
    sys_get_time(&now);
    EXPECT_EQ(now.mday, 31);

    // The fix goes stale.
    dly_tsk(GPS_STALE_MS + 500);
    app_osd_show_gps();
    EXPECT_EQ(g_gui.text_of(726), "N:--.-----\xb0");
    EXPECT_EQ(g_gui.text_of(727), "E:---.-----\xb0");
    EXPECT_EQ(g_gui.text_of(728), "---.-Km/h");
    for (long o : {529, 530, 531}) EXPECT_TRUE(g_gui.hidden(o)) << o;
    EXPECT_TRUE(g_gui.shown(541));
    EXPECT_EQ(app_timers[2].count, 1u) << "the signal blinker";
    app_timer_tick(2);
    const long first = g_gui.bmp(541);
    app_timer_tick(2);
    EXPECT_EQ((std::pair<long, long>{first, g_gui.bmp(541)}), (std::pair<long, long>{139, 140}));
    svc::feed(later);
    app_osd_show_gps();
    EXPECT_EQ(app_timers[2].count, 0u) << "the fix ends the blinking";
    EXPECT_EQ(g_gui.bmp(541), 142);
    for (long o : {529, 530, 531}) EXPECT_TRUE(g_gui.shown(o)) << o;

    // GPS switched off.
    pref_set(pref_f::gps_power, 1);
    app_osd_show_gps();
    for (long o : {529, 530, 531, 541}) EXPECT_TRUE(g_gui.hidden(o)) << o;
    app_osd_hide_obj529_531_541();
    app_cur_id = 0;
  });
}

// A GPS fix dated after 2038-01-19 03:14:07 is past what the clock can
// hold: the clock keeps its time rather than wrapping to 1972, so the next
// clock tick has nothing out of range to reset to 2013.
TEST(StatusOsd, GpsTimePastTheClocksRangeDoesNotWrapTheClock) {
  const std::string fix = svc::rmc("10.0", "120000", "150640");
  in_firmware([&] {
    gps_in_video(0, tm_of(2024, 5, 5, 5, 5, 5));
    svc::feed(fix);
    app_osd_show_gps();
    sys_tm now{};
    sys_get_time(&now);
    EXPECT_TRUE(now.year == 2024 || now.year == 2040) << "clock year after the GPS sync: " << now.year;
    app_osd_clock_tick(APP_TIMER_TICK);
    sys_get_time(&now);
    EXPECT_TRUE(now.year == 2024 || now.year == 2040) << "clock year after a clock tick: " << now.year;
    app_cur_id = 0;
  });
}

// ------------------------------------------------------------------ warning pictures

// The fatigue warning shows at once and leaves after ten more ticks; the
// night warning waits for six ticks of a detected night (a bright tick
// starts the count again) and leaves after more than ten more. While up the
// OSD is shown whole and the LCD kept lit; afterwards the OSD auto-hide and
// the LCD auto-off are armed again. An external output shows nothing.
TEST(StatusOsd, WarningPictures) {
  in_firmware([] {
    AsCurrent cur(17);
    pref_set(pref_f::osd_auto_hide_off, 0);
    sys_status.vout = 0;
    app_osd_hide_ctl(0);
    app_lcd_timer_start(0);
    ASSERT_TRUE(on_timer(1, app_osd_hide_tick));

    app_timer_add(1, app_fatigue_warn_tick);
    app_timer_tick(1);
    EXPECT_EQ(g_gui.bmp(543), 362);
    EXPECT_TRUE(g_gui.shown(543));
    EXPECT_FALSE(on_timer(1, app_osd_hide_tick)) << "the OSD stays";
    EXPECT_FALSE(on_timer(5, app_lcd_off_tick)) << "the LCD stays lit";
    for (int t = 0; t < 9; ++t) app_timer_tick(1);
    EXPECT_TRUE(on_timer(1, app_fatigue_warn_tick));
    app_timer_tick(1);
    EXPECT_FALSE(on_timer(1, app_fatigue_warn_tick)) << "gone after ten more ticks";
    EXPECT_TRUE(g_gui.hidden(543));
    EXPECT_TRUE(on_timer(1, app_osd_hide_tick));
    EXPECT_TRUE(on_timer(5, app_lcd_off_tick));

    g_gui.bitmap_of.erase(543);
    app_timer_add(1, app_night_warn_tick);
    sys_status.night_detected = 1;
    for (int t = 0; t < 5; ++t) app_timer_tick(1);
    sys_status.night_detected = 0;
    app_timer_tick(1);
    sys_status.night_detected = 1;
    for (int t = 0; t < 5; ++t) app_timer_tick(1);
    EXPECT_EQ(g_gui.bmp(543), -1) << "five dark ticks since the bright one";
    app_timer_tick(1);
    EXPECT_EQ(g_gui.bmp(543), 115);
    EXPECT_TRUE(g_gui.shown(543));
    for (int t = 0; t < 10; ++t) app_timer_tick(1);
    EXPECT_TRUE(on_timer(1, app_night_warn_tick));
    app_timer_tick(1);
    EXPECT_FALSE(on_timer(1, app_night_warn_tick));
    EXPECT_TRUE(g_gui.hidden(543));

    sys_status.vout = 2;
    g_gui.visible.erase(543);
    app_timer_add(1, app_fatigue_warn_tick);
    app_timer_tick(1);
    EXPECT_FALSE(g_gui.shown(543)) << "only the LCD shows it";
    app_timer_remove(1, app_fatigue_warn_tick);
    sys_status.vout = 0;
    sys_status.night_detected = 0;
  });
}

// ------------------------------------------------------------------ orientation

// The orientation jack (16 = GPIO 69 << 1 | GPIO 70) read by the G-sensor
// orientation and the rotate-state check; rotation off reads nothing.
TEST(StatusOsd, OrientationFromJack16) {
  struct Row {
    bool gpio69, gpio70;
    W rotate_off;
    INT result;
    UB angle;  // 0xee: untouched
    INT check;
    UB rotate_state;  // after app_check_rotate_jack, from 7
  };
  const std::vector<Row> rows = {
      {false, true, 0, 0, 2, 0, 2},    {true, false, 0, 0, 0, 0, 0},     {false, false, 0, 1, 0xee, 1, 7},
      {true, true, 0, 1, 0xee, 1, 7},  {false, true, 1, 1, 0xee, 0, 2},  {true, false, 1, 1, 0xee, 0, 0},
  };
  in_firmware([&rows] {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(r.gpio69) + std::to_string(r.gpio70) + " off " + std::to_string(r.rotate_off));
      fwh::board().soc().set_gpio_input(69, r.gpio69);
      fwh::board().soc().set_gpio_input(70, r.gpio70);
      pref_set(pref_f::gsensor_rotate_off, r.rotate_off);
      UB angle = 0xee;
      EXPECT_EQ(app_gsensor_orientation(&angle), r.result);
      EXPECT_EQ(angle, r.angle);
      sys_status.rotate_state = 7;
      EXPECT_EQ(app_check_rotate_jack(), r.check);
      EXPECT_EQ(sys_status.rotate_state, r.rotate_state);
    }
  });
}

// ------------------------------------------------------------------ display modes

TEST(StatusOsd, DisplayModesCycleAndToggle) {
  in_firmware([] {
    auto layers = [] {
      std::string s;
      for (long l = 0; l < 7; ++l) s += g_gui.layer_shown.count(l) ? (g_gui.layer_shown[l] ? 'S' : 'h') : '-';
      return s;
    };
    struct Step {
      INT (*op)(void);
      UB mode_before, mode_after;
      const char* layers;
    };
    const auto hide_all = [] { return app_osd_show_all_layers(1); };
    const Step steps[] = {
        {hide_all, 0, 0, "hhhhhhh"},
        {app_osd_cycle_display_mode, 0, 1, "SShShSh"},  // layer 6 keeps its state
        {app_osd_cycle_display_mode, 1, 2, "ShhShSh"},
        {app_osd_cycle_display_mode, 2, 0, "SSSSSSS"},
        {app_osd_toggle_display, 0, 1, "hhhhhhh"},
        {app_osd_toggle_display, 1, 0, "SSSSSSS"},
        {app_osd_toggle_display, 2, 0, "SSSSSSS"},  // wraps from any mode above 0
    };
    for (const Step& st : steps) {
      sys_status.osd_mode = st.mode_before;
      EXPECT_EQ(st.op(), 0);
      EXPECT_EQ(sys_status.osd_mode, st.mode_after) << int{st.mode_before};
      EXPECT_EQ(layers(), st.layers) << int{st.mode_before};
    }
  });
}

// ------------------------------------------------------------------ power saving

int backlight() {
  UB v = 0xff;
  bsp_get_indicator(8, &v);
  return v;
}

// LCD auto-off at byte 150 = 2: the backlight (board indicator 8) goes off
// on the second timer-5 tick; disarming it (a key) lights it again and the
// countdown starts over. Not while another output is active, never in the
// power-off application, not with lcd=off.
TEST(PowerSaving, LcdAutoOff) {
  in_firmware([] {
    pref_set(pref_f::lcd_off, 2);
    sys_status.vout = 0;
    sys_status.lcd_off_countdown = 2;
    app_lcd_backlight_set(1);
    ASSERT_EQ(app_lcd_timer_start(0), 0);
    ASSERT_TRUE(on_timer(5, app_lcd_off_tick));
    app_timer_tick(5);
    EXPECT_EQ(backlight(), 1);
    app_timer_tick(5);
    EXPECT_EQ(backlight(), 0);
    EXPECT_EQ(sys_status.lcd_backlight, 0);
    app_timer_tick(5);
    EXPECT_EQ(sys_status.lcd_off_countdown, 0) << "counts only while lit";
    app_lcd_timer_start(1);
    EXPECT_FALSE(on_timer(5, app_lcd_off_tick));
    EXPECT_EQ(backlight(), 1);
    EXPECT_EQ(sys_status.lcd_off_countdown, 2) << "reloaded";
    // Byte 150 = 0: never off.
    pref_set(pref_f::lcd_off, 0);
    app_lcd_timer_start(0);
    for (int i = 0; i < 5; ++i) app_timer_tick(5);
    EXPECT_EQ(backlight(), 1);
    app_lcd_timer_start(1);
    // HDMI active: the LCD countdown is not armed.
    pref_set(pref_f::lcd_off, 2);
    sys_status.vout = 2;
    app_lcd_timer_start(0);
    EXPECT_FALSE(on_timer(5, app_lcd_off_tick));
    sys_status.vout = 0;
    // The power-off application keeps the backlight as it is.
    sys_status.lcd_off_countdown = 2;
    app_lcd_timer_start(0);
    app_timer_tick(5);
    app_timer_tick(5);
    ASSERT_EQ(backlight(), 0);
    app_cur_id = APP_ID_POWER_OFF;
    app_lcd_timer_start(1);
    EXPECT_EQ(backlight(), 0);
    app_cur_id = 0;
  });
  in_firmware(
      [] {
        pref_set(pref_f::lcd_off, 1);
        sys_status.vout = 0;
        sys_status.lcd_backlight = 1;
        sys_status.lcd_off_countdown = 1;
        bsp_set_indicator(8, 1);
        app_lcd_timer_start(0);
        app_timer_tick(5);
        EXPECT_EQ(backlight(), 1) << "lcd=off leaves the backlight alone";
      },
      "lcd=off");
}

// OSD auto-hide: after osd_auto_hide ticks of timer 1 the recorders hide
// the seven OSD layers; not in other applications or during a file
// operation; disarming shows them again; osd_auto_hide_off keeps it unarmed.
TEST(PowerSaving, OsdAutoHide) {
  in_firmware([] {
    pref_set(pref_f::osd_auto_hide, 3);
    pref_set(pref_f::osd_auto_hide_off, 0);
    sys_status.osd_hide_countdown = 3;
    app_cur_id = 16;
    app_osd_hide_ctl(0);
    ASSERT_TRUE(on_timer(1, app_osd_hide_tick));
    app_timer_tick(1);
    app_timer_tick(1);
    EXPECT_EQ(g_gui.layer_cmds, 0u);
    app_timer_tick(1);
    EXPECT_EQ(g_gui.layer_cmds, 7u);
    for (long l = 0; l < 7; ++l) EXPECT_FALSE(g_gui.layer_shown[l]) << l;
    app_osd_hide_ctl(1);
    EXPECT_FALSE(on_timer(1, app_osd_hide_tick));
    for (long l = 0; l < 7; ++l) EXPECT_TRUE(g_gui.layer_shown[l]) << l;
    EXPECT_EQ(sys_status.osd_hide_countdown, 3) << "reloaded";

    for (UW app : {3u, 27u}) {
      app_cur_id = app;
      g_gui.layer_cmds = 0;
      app_osd_hide_ctl(0);
      for (int i = 0; i < 5; ++i) app_timer_tick(1);
      EXPECT_EQ(g_gui.layer_cmds, 0u) << app;
      app_osd_hide_ctl(1);
    }
    {
      AsCurrent cur(16);
      cur.rec().flags |= APP_FLAG_FILE_OP;
      g_gui.layer_cmds = 0;
      app_osd_hide_ctl(0);
      for (int i = 0; i < 5; ++i) app_timer_tick(1);
      EXPECT_EQ(g_gui.layer_cmds, 0u) << "not during a file operation";
      app_osd_hide_ctl(1);
    }

    pref_set(pref_f::osd_auto_hide_off, 1);
    app_osd_hide_ctl(0);
    EXPECT_FALSE(on_timer(1, app_osd_hide_tick));
    app_cur_id = 0;
  });
}

// The battery icon: the recorders' battery step shows it with its level's
// picture; where an application hid it, battery samples and the low-battery
// step leave it hidden whatever the level.
TEST(PowerSaving, BatteryIconShownByTheWarningStepAndKeptHiddenWhereHidden) {
  in_firmware([] {
    pref_set(pref_f::dc_power, 0);
    sys_status.usb_connect = 0;
    pref_set(pref_f::battery_level, 2);
    app_cur_id = 16;
    g_gui = Gui{};
    EXPECT_EQ(app_battery_hide_warning(), 0);
    EXPECT_TRUE(g_gui.shown(43));
    EXPECT_EQ(g_gui.bmp(43), 84);
    EXPECT_TRUE(g_gui.hidden(0x50));
    app_cur_id = 37;
    app_battery_sample();
    EXPECT_TRUE(g_gui.hidden(43));
    for (const W level : {4, 1, 0}) {
      pref_set(pref_f::battery_level, level);
      app_battery_sample();
      app_battery_low_tick();
      EXPECT_TRUE(g_gui.hidden(43)) << level;
    }
    app_cur_id = 0;
  });
}

// The battery handler on timer 1 by the power source, the battery icon set,
// and the LED settings through the board's indicator-state service.
TEST(PowerSaving, BatteryHandlerByPowerSourceAndIndicatorService) {
  in_firmware([] {
    pref_set(pref_f::dc_power, 0);
    pref_set(pref_f::battery_level, 3);
    sys_status.usb_connect = 0;
    app_cur_id = 16;
    app_battery_sample();
    EXPECT_TRUE(on_timer(1, app_battery_tick));
    EXPECT_EQ(g_gui.bmp(43), 85);
    EXPECT_TRUE(g_gui.hidden(0x50));
    pref_set(pref_f::dc_power, 1);
    sys_status.indicator_cur = 4;
    app_cur_id = 1;
    app_battery_sample();
    EXPECT_FALSE(on_timer(1, app_battery_tick));
    EXPECT_EQ(app_timers[1].count, 1u) << "the idle handler instead";
    EXPECT_EQ(g_gui.bmp(43), 122);
    EXPECT_TRUE(g_gui.hidden(0x2b)) << "no battery icon in the boot splash";
    pref_set(pref_f::dc_power, 0);
    app_battery_sample();
    EXPECT_TRUE(on_timer(1, app_battery_tick));
    EXPECT_EQ(app_timers[1].count, 1u) << "the idle handler gone";
    app_cur_id = 0;

    const std::size_t from = fwh::console().size();
    app_set_indicator_service(5, 0);
    app_set_indicator_service(7, 1);
    fwh::drain_log();
    const std::string out = fwh::console().substr(from);
    EXPECT_NE(out.find("gpio_indicator_change_indicator_state:ind_id=5,state=0"), std::string::npos) << out;
    EXPECT_NE(out.find("gpio_indicator_change_indicator_state:ind_id=7,state=1"), std::string::npos) << out;
  });
}

}  // namespace
