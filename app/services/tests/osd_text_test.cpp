// OSD texts as the string table receives them (language table, string id,
// UTF-16 text) and the objects shown.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/gui_layout.h"
#include "app/osd_text.h"
#include "app/vout.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "svc_fixture.h"
#include "mw/disp_gobj.h"
#include "mw/pending.h"

namespace {

// Runs the on-screen display functions inside the simulated firmware and checks what they send to
// the graphics side. A hook sees the pending calls addressed to "graphics" and sorts them by
// command code into the global maps and lists below; a test calls an OSD function and then
// compares those records. File-number texts and layout records are instead checked through the
// functions' own output arguments. The records are not reset between runs, so a test that counts
// entries or expects nothing to be drawn clears the relevant one first.
std::map<long, std::u16string> g_strings;
// Shown and hidden objects are kept as lists in call order, repeats included, so comparing against
// a whole vector checks the order and that nothing extra was drawn.
std::vector<long> g_shown;
std::vector<long> g_hidden;
std::map<long, long> g_bound;  // object -> string
std::map<long, long> g_bitmap;  // object -> bitmap

// An object's place or size on the three outputs as move and resize set it.
struct Rect3 {
  // Index 0 is the LCD, 1 the TV and 2 HDMI, the order the level meter test relies on.
  std::int16_t x[3] = {}, y[3] = {};
  std::uint16_t w[3] = {}, h[3] = {};
};
// Position and size arrive as separate commands and are merged here under the object id. An object
// with no entry has had neither set.
std::map<long, Rect3> g_rects;

// Records one graphics call. String, show, hide, bind and bitmap commands carry their values in p1
// and p2, or behind p2 for a string update. For place and size, p2 points to three words: the
// object id, then the addresses of two three-element arrays. The values are copied out during the
// call, so later checks do not depend on the caller's buffers. Returning 0 in every case leaves
// the answer argument untouched.
int hook(const mw_pending_call_t* c, int* /*answer*/) {
  if (std::strcmp(c->who, "graphics") != 0) return 0;
  if (c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    g_strings[static_cast<long>(u->string_id)] = u->text;
  }
  if (c->cmd == 0xb500000cu) g_shown.push_back(static_cast<long>(c->p2));
  if (c->cmd == 0xb500000du) g_hidden.push_back(static_cast<long>(c->p2));
  if (c->cmd == 0xb5000010u) g_bound[static_cast<long>(c->p1)] = static_cast<long>(c->p2);
  if (c->cmd == 0xb5000012u) g_bitmap[static_cast<long>(c->p1)] = static_cast<long>(c->p2);
  if (c->cmd == 0xb500000eu || c->cmd == 0xb500000fu) {
    const auto* rec = reinterpret_cast<const VP_INT*>(c->p2);
    Rect3& r = g_rects[static_cast<long>(rec[0])];
    for (int i = 0; i < 3; ++i) {
      // Both commands share one record layout. Position values are signed and sizes unsigned,
      // hence the different casts.
      if (c->cmd == 0xb500000eu) {
        r.x[i] = reinterpret_cast<const std::int16_t*>(rec[1])[i];
        r.y[i] = reinterpret_cast<const std::int16_t*>(rec[2])[i];
      } else {
        r.w[i] = reinterpret_cast<const std::uint16_t*>(rec[1])[i];
        r.h[i] = reinterpret_cast<const std::uint16_t*>(rec[2])[i];
      }
    }
  }
  return 0;
}

// Widens character by character without decoding, which is enough for the ASCII texts expected
// here.
std::u16string w(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Wraps svc::in_firmware so that each test in this file gets the recording hook. The boot option
// is set per run, so a test that needs another naming scheme starts another run.
void in_firmware(const std::function<void()>& body, const std::string& bootopt = "") {
  svc::in_firmware(body, hook, 120 * sim::kSec, false, bootopt);
}

TEST(OsdText, TimesCountersNamesAndZoom) {
  in_firmware([] {
    struct Time {
      UW s;
      std::string text;
    };
    // 3661 is 3600 + 60 + 1. 359999 is 99 x 3600 + 59 x 60 + 59, the largest time with two hour
    // digits; from 360000 on the text stays there instead of growing or wrapping.
    for (const Time& t : std::vector<Time>{{0, "00:00:00"},
                                           {59, "00:00:59"},
                                           {3661, "01:01:01"},
                                           {359999, "99:59:59"},
                                           {360000, "99:59:59"},
                                           {0xffffffffu, "99:59:59"}}) {
      app_osd_set_rec_time(t.s);
      EXPECT_EQ(g_strings[18], w(t.text)) << t.s;
      app_osd_set_play_time(t.s);
      EXPECT_EQ(g_strings[19], w(t.text)) << t.s;
    }
    app_osd_set_remain_time(-1);
    EXPECT_EQ(g_strings[20], u"unknown");
    app_osd_set_remain_time(0);
    EXPECT_EQ(g_strings[20], u"00:00:00");
    // The remaining time and the play duration share string 20. It held "00:00:00" from the step
    // before, so "unknown" here must have been written by this call.
    app_osd_set_play_duration(-1);
    EXPECT_EQ(g_strings[20], u"unknown");

    app_osd_set_two_digits(7);
    EXPECT_EQ(g_strings[21], u"07");
    app_osd_set_two_digits(123);
    EXPECT_EQ(g_strings[21], u"99");
    // Each time text is bound to its own object, which redraws it when shown.
    struct Bound {
      std::function<void()> set;
      long object, string;
    };
    for (const Bound& b : std::vector<Bound>{{[] { app_osd_set_rec_time(5); }, 19, 18},
                                             {[] { app_osd_set_remain_time(5); }, 22, 20},
                                             {[] { app_osd_set_play_time(5); }, 20, 19},
                                             {[] { app_osd_set_play_duration(5); }, 21, 20},
                                             {[] { app_osd_set_two_digits(5); }, 41, 21}}) {
      // Without the clear, a binding left by an earlier call could satisfy the check. A missing
      // entry reads as 0, which matches none of the expected strings.
      g_bound.clear();
      b.set();
      EXPECT_EQ(g_bound[b.object], b.string) << b.object;
    }
    app_osd_set_counter(41, 12, 345);
    EXPECT_EQ(g_strings[51], u"0012/0345");
    // A number too big for its four digits is held at 9999, so the text keeps its width.
    app_osd_set_counter(41, 12345, 1);
    EXPECT_EQ(g_strings[51], u"9999/0001");
    app_osd_show_delete_progress(3, 10);
    EXPECT_EQ(g_strings[353], u"Deleting 3 of 10");
    // A first argument of -1 gives dashes whatever the duration is; with 0 the duration is
    // formatted, 3725 being 3600 + 2 x 60 + 5.
    app_osd_set_list_time(-1, 2, 100);
    EXPECT_EQ(g_strings[420], u"---");
    app_osd_set_list_time(0, 2, 3725);
    EXPECT_EQ(g_strings[420], u"01:02:05");

    struct Name {
      std::u16string path;
      INT ret;
      std::string text;
    };
    // The part after the last separator is shown. A stem of up to 14 characters stays whole; a
    // longer one keeps its first 14 and gets "~" before the extension, so 15 letters are already
    // cut. An empty stem or a missing extension is accepted, a path without a separator is
    // refused.
    for (const Name& n : std::vector<Name>{{u"D:\\DCIM\\100MEDIA\\ABCDEFGHIJKLMNOP.MP4", 0, "ABCDEFGHIJKLMN~.MP4"},
                                           {u"D:\\DCIM\\ABCDEFGHIJKLMN.MP4", 0, "ABCDEFGHIJKLMN.MP4"},
                                           {u"D:\\DCIM\\ABCDEFGHIJKLMNO.MP4", 0, "ABCDEFGHIJKLMN~.MP4"},
                                           {u"D:\\.MP4", 0, ".MP4"},
                                           {u"D:\\AB", 0, "AB"},
                                           {u"NOSEPARATOR.MP4", -1, ""}}) {
      // Removes the previous row's text, so that the refused path can be shown to have written
      // nothing.
      g_strings.erase(412);
      EXPECT_EQ(app_osd_show_short_name(0, n.path.c_str()), n.ret);
      if (n.ret == 0) EXPECT_EQ(g_strings[412], w(n.text));
      else EXPECT_EQ(g_strings.count(412), 0u);
    }

    struct Zoom {
      UW percent;
      std::string text;
      bool shown;
    };
    // The tenths are cut, not rounded: 999 gives x9.9, and larger ratios stay at that text. The
    // row for 99 follows the one for 100 on purpose of order: string 52 holds a space by then, so
    // reading it empty proves that a new text was written.
    for (const Zoom& z : std::vector<Zoom>{{150, "x1.5", true}, {100, " ", false}, {99, "", false},
                                           {999, "x9.9", true}, {2500, "x9.9", true}}) {
      g_shown.clear();
      app_osd_show_zoom_ratio(z.percent);
      EXPECT_EQ(g_strings[52], w(z.text)) << z.percent;
      EXPECT_EQ(g_shown, z.shown ? std::vector<long>{78} : std::vector<long>{}) << z.percent;
    }
  });
}


// The level meter: one bar per channel from its level (clamped to -60..0),
// twice as tall on the LCD as on the TV and flat on HDMI, standing on its
// base line; show takes bars and marks of the channels, hide all six pairs.
TEST(OsdText, AudioLevelMeterBars) {
  in_firmware([] {
    g_rects.clear();
    // The bar height on the LCD is (level + 60) x 2 after clamping: -30 gives 60, -1 gives 118,
    // -75 gives 0 like -60, and 8 gives 120 like 0.
    const int levels[6] = {0, -30, -60, -75, 8, -1};
    ASSERT_EQ(app_osd_place_obj_pairs(levels, 6), 0);
    struct Want {
      long object;
      std::int16_t x0, x1;
      std::uint16_t lcd_h;
    };
    // Channels 0 to 5 map to objects 61 to 66, but their places alternate around the first bar: on
    // the LCD 855, then 20 right, 20 left, 40 right, 40 left, 60 right. The TV uses steps of 7 in
    // the same pattern.
    for (const Want& w : std::vector<Want>{{61, 855, 329, 120}, {62, 875, 336, 60}, {63, 835, 322, 0},
                                           {64, 895, 343, 0}, {65, 815, 315, 120}, {66, 915, 350, 118}}) {
      SCOPED_TRACE(w.object);
      // Checked before the lookup, because operator[] would create an all-zero entry for a bar
      // that was never placed.
      ASSERT_EQ(g_rects.count(w.object), 1u);
      const Rect3& r = g_rects[w.object];
      EXPECT_EQ(r.x[0], w.x0);
      EXPECT_EQ(r.x[1], w.x1);
      EXPECT_EQ(r.x[2], w.x0);
      EXPECT_EQ(r.h[0], w.lcd_h);
      EXPECT_EQ(r.h[1], w.lcd_h / 2);
      EXPECT_EQ(r.h[2], 0);
      // The y value is the top edge, so it moves up as the bar grows: 460 - 120 = 340 at full
      // level on the LCD, and 235 - 60 = 175 on the TV.
      EXPECT_EQ(r.y[0], 460 - w.lcd_h);
      EXPECT_EQ(r.y[1], 235 - w.lcd_h / 2);
      EXPECT_EQ(r.w[0], 15);
      EXPECT_EQ(r.w[1], 5);
      EXPECT_EQ(r.w[2], 15);
    }
    g_rects.clear();
    // The array holds six levels, so a count of 9 has to be cut to six before the levels are read;
    // the call still succeeds.
    EXPECT_EQ(app_osd_place_obj_pairs(levels, 9), 0);
    EXPECT_EQ(g_rects.size(), 6u) << "no seventh bar";
    EXPECT_EQ(app_osd_place_obj_pairs(nullptr, 2), -1);

    g_shown.clear();
    app_osd_show_obj_pairs(2);
    // Within a channel the mark (67 and up) is shown before its bar (61 and up). Hiding goes
    // through the pairs in the same order, including those that were not shown.
    EXPECT_EQ(g_shown, (std::vector<long>{67, 61, 68, 62}));
    g_hidden.clear();
    app_osd_hide_obj_pairs();
    EXPECT_EQ(g_hidden, (std::vector<long>{67, 61, 68, 62, 69, 63, 70, 64, 71, 65, 72, 66}));
  });
}

// Object 431, the progress bar's track, in the table of the GUI-layout flag
// an earlier case may have left: the LCD's (40, 170, 240 x 12) or the TV's.
struct Box {
  int x, y, w, h;
};
Box track_box() { return app_vout_gui_layout_flag() == 1 ? Box{40, 170, 240, 12} : Box{90, 340, 540, 24}; }

// The progress bar takes its length from its track (width less 6) once per
// showing and output; the fill has its floor on each output and never
// passes the bar; 100 hides it.
TEST(OsdText, ProgressBarFollowsItsTrack) {
  in_firmware([] {
    sys_status.vout = 0;
    const Box t = track_box();
    const int len = t.w - 6;
    app_osd_progress_bar(0, 0, 0);
    // Cleared after the preparing call, so that the list holds just what the first
    // app_osd_progress shows.
    g_shown.clear();
    ASSERT_EQ(app_osd_progress(50), 0);
    EXPECT_EQ(g_shown, (std::vector<long>{428, 429, 430, 431, 432}));
    // With the 240 wide track the length is 234 and half of it 117; with the 540 wide one it is
    // 534 and 267.
    EXPECT_EQ(g_rects[432].w[0], len / 2);
    EXPECT_EQ(g_rects[432].h[0], t.h);
    EXPECT_EQ(g_rects[432].x[0], t.x);
    EXPECT_EQ(g_rects[432].y[0], t.y);
    struct Step {
      UB vout;
      UW percent;
      int fill;
    };
    // One percent of 234 is 2 and of 534 is 5, both under the floor of 12 on output 0 and 6 on
    // output 1. 250 percent is cut to the full length. Here 100 draws a full bar, unlike
    // app_osd_progress(100), which hides it. The last row also returns to output 0 for the checks
    // that follow.
    for (const Step& st : std::vector<Step>{
             {0, 1, 12}, {0, 99, len * 99 / 100}, {0, 250, len}, {1, 1, 6}, {1, 0, 6}, {0, 100, len}}) {
      sys_status.vout = st.vout;
      app_osd_progress_bar(0, st.percent, 1);
      EXPECT_EQ(g_rects[432].w[0], st.fill) << int(st.vout) << " " << st.percent;
    }
    // A track made shorter counts from the next showing on, not while shown.
    ASSERT_EQ(gui_layout_adjust(431, GUI_ADJ_W, 0, 0, 0, 0, -100, 0), 0);
    app_osd_progress_bar(0, 100, 1);
    EXPECT_EQ(g_rects[432].w[0], len) << "read once per showing";
    g_hidden.clear();
    app_osd_progress(100);
    EXPECT_EQ(g_hidden, (std::vector<long>{428, 429, 430, 431, 432}));
    // Hiding ended the showing, so the track is read afresh: 240 - 100 - 6 = 134 gives a fill of
    // 67.
    app_osd_progress(50);
    EXPECT_EQ(g_rects[432].w[0], (len - 100) / 2) << "100 shorter";
    // 6 wide holds no bar.
    app_osd_progress(100);
    // Brings the width from t.w - 100 to exactly 6, for a 240 wide track a change of -134. The
    // length is then 0 and none of the five objects is shown.
    ASSERT_EQ(gui_layout_adjust(431, GUI_ADJ_W, 0, 0, 0, 0, 6 - (t.w - 100), 0), 0);
    g_shown.clear();
    app_osd_progress(30);
    EXPECT_TRUE(g_shown.empty());
    // Adjustments add up in the layout table, so the width is restored by hand: 6 + (t.w - 6) is
    // t.w again.
    ASSERT_EQ(gui_layout_adjust(431, GUI_ADJ_W, 0, 0, 0, 0, t.w - 6, 0), 0);
    app_osd_progress(100);
    sys_status.vout = 0;
  });
}

// The layout records by the GUI-layout flag's table: an object past the
// table's end has none; adjust moves the box by its mask.
TEST(OsdText, LayoutRecordsAreReadAndAdjustedByMask) {
  in_firmware([] {
    const Box t = track_box();
    std::int16_t x = 0, y = 0;
    std::uint16_t w = 0, h = 0;
    ASSERT_EQ(gui_layout_get_pos(431, &x, &y), 0);
    ASSERT_EQ(gui_layout_get_size(431, &w, &h), 0);
    EXPECT_EQ((std::array<int, 4>{x, y, w, h}), (std::array<int, 4>{t.x, t.y, t.w, t.h}));
    EXPECT_EQ(gui_layout_get_size(543, &w, &h), 0) << "the last object";
    EXPECT_EQ(gui_layout_get_size(544, &w, &h), -1) << "one past it";
    EXPECT_EQ(gui_layout_get_pos(0x7fffffffu, &x, &y), -1);
    EXPECT_EQ(gui_layout_adjust(544, GUI_ADJ_X, 0, 0, 1, 0, 0, 0), -1);
    EXPECT_EQ(gui_layout_get_size(431, nullptr, &h), -1);
    // Only the masked fields move.
    ASSERT_EQ(gui_layout_adjust(431, GUI_ADJ_X | GUI_ADJ_H, 0, 0, 5, 7, 9, -2), 0);
    gui_layout_get_pos(431, &x, &y);
    gui_layout_get_size(431, &w, &h);
    EXPECT_EQ((std::array<int, 4>{x, y, w, h}), (std::array<int, 4>{t.x + 5, t.y, t.w, t.h - 2}));
    ASSERT_EQ(gui_layout_adjust(431, GUI_ADJ_X | GUI_ADJ_H, 0, 0, -5, 0, 0, 2), 0);
    gui_layout_get_pos(431, &x, &y);
    gui_layout_get_size(431, &w, &h);
    EXPECT_EQ((std::array<int, 4>{x, y, w, h}), (std::array<int, 4>{t.x, t.y, t.w, t.h}));
  });
}

// The file-number text by application, play type and file system on the
// default naming.
struct NumberCase {
  // One row: the globals to set, the path to convert, and the expected return value and text.
  UW app;
  UW thumb_app;
  UH play_type;
  UB file_system;
  std::u16string path;
  INT ret;
  std::string text;
};

// The buffer is filled with 'z' first, so even an empty or refused result passes only if the
// function wrote the terminator itself. The globals go back to 0 afterwards, since they outlive
// the table.
void expect_numbers(const std::vector<NumberCase>& cases) {
  for (const NumberCase& c : cases) {
    app_cur_id = c.app;
    sys_status.thumb_app_id = c.thumb_app;
    sys_status.thumb_play_type = c.play_type;
    sys_status.file_system = c.file_system;
    char out[64];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(app_osd_file_number_text(c.path.c_str(), out, sizeof out), c.ret)
        << c.app << " " << c.play_type << " " << int(c.file_system);
    EXPECT_EQ(std::string(out), c.text) << c.app << " " << c.play_type << " " << int(c.file_system);
  }
  app_cur_id = 0;
  sys_status.thumb_app_id = 0;
  sys_status.thumb_play_type = 0;
  sys_status.file_system = 0;
}

const std::u16string kMov = u"D:\\DCIM\\100MEDIA\\FILE0001.MOV";

TEST(OsdText, FileNumberTextByApplicationAndPlayType) {
  in_firmware([] {
    // Play type 1 joins the directory's three digits with the last four characters of the stem.
    // Other rows take a fixed run of characters: "00MEDIA\F" is nine characters starting 16 before
    // the dot, which in D:\A.MP4 would lie before the path. Such a piece gives an empty text with
    // return 0, while the path without an extension returns -1. Thumb application 33 turns play
    // type 0 from "0001" into "100-0001".
    expect_numbers({
        {22, 0, 1, 0, kMov, 0, "100-0001"},
        {22, 0, 0, 0, kMov, 0, "0001"},
        {22, 0, 4, 0, kMov, 0, "00MEDIA\\F"},
        {22, 0, 7, 0, kMov, 0, ""},
        {22, 33, 0, 0, kMov, 0, "100-0001"},
        {28, 0, 1, 0, kMov, 0, "0MEDIA\\FIL"},
        {29, 0, 0, 0, kMov, 0, "100-0001"},
        {62, 0, 1, 1, kMov, 0, "E0001"},
        {22, 0, 2, 1, kMov, 0, "100-0001"},
        {22, 0, 3, 1, kMov, 0, "E0001"},
        {22, 0, 0, 1, kMov, 0, "0001"},
        {22, 0, 7, 1, kMov, 0, ""},
        {22, 0, 1, 2, kMov, 0, ""},
        // Pieces outside the path give an empty text, never bytes before it.
        {22, 0, 1, 0, u"D:\\A.MP4", 0, ""},
        {28, 0, 1, 0, u"D:\\A.MP4", 0, ""},
        {22, 0, 4, 1, u"D:\\AB.MP4", 0, ""},
        {22, 0, 1, 0, u"D:\\DCIM\\100MEDIA", -1, ""},
    });
  });
}

// The named forms of the "3lapp" naming schemes.
TEST(OsdText, FileNumberTextOfTheNamingSchemes) {
  in_firmware(
      [] {
        // After the directory number and a dash comes the file name with its extension, cut at 22
        // characters; the long name therefore ends in ".M". A directory with just two digits gives
        // an empty text.
        expect_numbers({
            {22, 0, 1, 0, u"D:\\DCIM\\100MEDIA\\20240102_030405_0001.MP4", 0, "100-20240102_030405_0001.M"},
            {29, 0, 1, 0, u"D:\\DCIM\\100MEDIA\\EV_1.MP4", 0, "100-EV_1.MP4"},
            {22, 0, 1, 0, u"D:\\DCIM\\10\\EV_1.MP4", 0, ""},
        });
      },
      "3lapp=dcf_type9");
  in_firmware(
      [] {
        // The first row starts after "CAM_" and keeps 14 characters, so the last digit of the time
        // is dropped. Application 29 keeps the prefix and cuts the name at 16 characters after
        // "100-".
        expect_numbers({
            {22, 0, 1, 0, u"D:\\DCIM\\100MEDIA\\CAM_20240102_030405.MP4", 0, "20240102_03040"},
            {22, 0, 5, 0, u"D:\\DCIM\\100MEDIA\\CAM20240102_030405.MP4", 0, ""},
            {29, 0, 1, 0, u"D:\\DCIM\\100MEDIA\\CAM_20240102_030405.MP4", 0, "100-CAM_20240102_030"},
        });
      },
      "3lapp=dcf_type6");
}

// Without a current file the three objects show the blank string.
TEST(OsdText, FileInfoWithoutAFileShowsBlank) {
  in_firmware([] {
    g_bound.clear();
    app_cur_id = 22;
    sys_status.thumb_play_type = 0;  // the playlist, none registered
    // The call reports -1 but must still bind the blank string 48 to the objects, so that no
    // earlier file's details stay on screen.
    EXPECT_EQ(app_osd_show_file_info(2), -1);
    EXPECT_EQ(g_bound[82], 48);
    EXPECT_EQ(g_bound[108], 48);
    EXPECT_EQ(g_bound[110], 48);
    app_cur_id = 0;
  });
}

}  // namespace

namespace {

// The speed icon: every factor's picture on both directions, fast and
// slow, the pause and step pictures, and the speeds that have none leave
// the icon as it was.
TEST(OsdText, PlaySpeedIconsByDirectionStateAndFactor) {
  in_firmware([] {
    struct Case {
      UW dir, state, speed;
      long bitmap;  // -1: refused, nothing drawn
    };
    // State 0 accepts the powers of two from 4 to 0x4000, six on either side of 0x100. The bitmap
    // numbers do not rise with the speed (0x800 is 329, 0x1000 is 324), so they cannot be computed
    // from it. State 1 gives 330 for both directions and accepts speed 0, yet still refuses
    // direction 3. State 2 picks 351 or 352 by direction.
    const Case cases[] = {
        {1, 0, 0x100, 331},  {2, 0, 0x100, 332},  {1, 0, 0x200, 325},  {1, 0, 0x400, 327},  {1, 0, 0x800, 329},
        {1, 0, 0x1000, 324}, {1, 0, 0x2000, 326}, {1, 0, 0x4000, 328}, {2, 0, 0x200, 346},  {2, 0, 0x400, 348},
        {2, 0, 0x800, 350},  {2, 0, 0x1000, 345}, {2, 0, 0x2000, 347}, {2, 0, 0x4000, 349}, {1, 0, 0x80, 340},
        {1, 0, 0x40, 342},   {1, 0, 0x20, 344},   {1, 0, 0x10, 339},   {1, 0, 8, 341},      {1, 0, 4, 343},
        {2, 0, 0x80, 334},   {2, 0, 0x40, 336},   {2, 0, 0x20, 338},   {2, 0, 0x10, 333},   {2, 0, 8, 335},
        {2, 0, 4, 337},      {1, 1, 0x400, 330},  {2, 1, 0, 330},      {1, 2, 0x100, 351},  {2, 2, 0x100, 352},
        {1, 0, 0, -1},       {1, 0, 0x300, -1},   {1, 0, 0x8000, -1},  {1, 0, 2, -1},       {0, 0, 0x100, -1},
        {3, 1, 0x100, -1},   {1, 3, 0x100, -1}};
    for (const Case& c : cases) {
      // Both records are emptied per row, so a refused speed can be seen to have changed neither
      // the picture nor its visibility.
      g_bitmap.clear();
      g_shown.clear();
      const INT r = app_osd_show_play_speed(c.dir, c.state, c.speed);
      EXPECT_EQ(r, c.bitmap < 0 ? -1 : 0) << c.dir << " " << c.state << " 0x" << std::hex << c.speed;
      if (c.bitmap < 0) {
        EXPECT_TRUE(g_bitmap.empty() && g_shown.empty()) << c.dir << " " << c.state << " 0x" << std::hex << c.speed;
      } else {
        EXPECT_EQ(g_bitmap[76], c.bitmap) << c.dir << " " << c.state << " 0x" << std::hex << c.speed;
        EXPECT_EQ(g_shown, std::vector<long>{76});
      }
    }
  });
}

}  // namespace
