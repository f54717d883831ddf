// OSD texts as the string table receives them (language table, string id,
// UTF-16 text) and the objects shown.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/osd_text.h"
#include "app/pref.h"
#include "svc_fixture.h"
#include "mw/disp_gobj.h"
#include "mw/pending.h"

namespace {

std::map<long, std::u16string> g_strings;
std::vector<long> g_shown;

int hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") != 0) return 0;
  if (c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    g_strings[static_cast<long>(u->string_id)] = u->text;
  }
  if (c->cmd == 0xb500000cu) g_shown.push_back(static_cast<long>(c->p2));
  return 0;
}

std::u16string w(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void in_firmware(const std::function<void()>& body) { svc::in_firmware(body, hook); }

TEST(OsdText, TimesCountersNamesAndZoom) {
  in_firmware([] {
    struct Time {
      UW s;
      std::string text;
    };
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
    app_osd_set_play_duration(-1);
    EXPECT_EQ(g_strings[20], u"unknown");

    app_osd_set_two_digits(7);
    EXPECT_EQ(g_strings[21], u"07");
    app_osd_set_two_digits(123);
    EXPECT_EQ(g_strings[21], u"99");
    app_osd_set_counter(41, 12, 345);
    EXPECT_EQ(g_strings[51], u"0012/0345");
    app_osd_set_counter(41, 12345, 1);
    EXPECT_EQ(g_strings[51], u"9999/0001");
    app_osd_show_delete_progress(3, 10);
    EXPECT_EQ(g_strings[353], u"Deleting 3 of 10");
    app_osd_set_list_time(-1, 2, 100);
    EXPECT_EQ(g_strings[420], u"---");
    app_osd_set_list_time(0, 2, 3725);
    EXPECT_EQ(g_strings[420], u"01:02:05");

    struct Name {
      std::u16string path;
      INT ret;
      std::string text;
    };
    for (const Name& n : std::vector<Name>{{u"D:\\DCIM\\100MEDIA\\ABCDEFGHIJKLMNOP.MP4", 0, "ABCDEFGHIJKLMN~.MP4"},
                                           {u"D:\\DCIM\\ABCDEFGHIJKLMN.MP4", 0, "ABCDEFGHIJKLMN.MP4"},
                                           {u"D:\\DCIM\\ABCDEFGHIJKLMNO.MP4", 0, "ABCDEFGHIJKLMN~.MP4"},
                                           {u"D:\\.MP4", 0, ".MP4"},
                                           {u"D:\\AB", 0, "AB"},
                                           {u"NOSEPARATOR.MP4", -1, ""}}) {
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
    for (const Zoom& z : std::vector<Zoom>{{150, "x1.5", true}, {100, " ", false}, {99, "", false},
                                           {999, "x9.9", true}, {2500, "x9.9", true}}) {
      g_shown.clear();
      app_osd_show_zoom_ratio(z.percent);
      EXPECT_EQ(g_strings[52], w(z.text)) << z.percent;
      EXPECT_EQ(g_shown, z.shown ? std::vector<long>{78} : std::vector<long>{}) << z.percent;
    }
  });
}

}  // namespace
