// The settings files on a card made by mkfs.fat and mtools: default.ini
// applied to the preference record (the mapped values, the ranges, a last
// line without its line feed), DEFAULT SETTING's YES with and without the
// file and the record the next start loads, and the menu files shaping a
// page's items and their enabled choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/menus.h"
#include "app/pref.h"
#include "app/settings_files.h"
#include "app/sys_status.h"
#include "storage/ff.h"
#include "svc_card.h"
#include "sys/extdev.h"
#include "sys/hmi.h"
#include "sys/pending_app.h"

namespace {

std::string card_with(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  return svc::make_card(name, 0, 0x06, 8, files, "64M", 16);
}

// default.ini's keys by value: each line alone on a default record; the
// field it sets and the value stored, or the record unchanged.
TEST(DefaultIni, KeysMapThroughTheChoiceTablesAndOutOfRangeLinesAreIgnored) {
  struct Case {
    const char* text;
    pref_field field;
    W stored;  // -1000: unchanged
  };
  const Case cases[] = {
      {"lang=5", pref_f::language, 5},        {"lang=10", pref_f::language, -1000},
      {"tv_type=1", pref_f::tv_type, 1},      {"tv_type=2", pref_f::tv_type, -1000},
      {"off_time=0", pref_f::auto_off, 0},    {"off_time=1", pref_f::auto_off, 2},
      {"off_time=3", pref_f::auto_off, 12},   {"off_time=4", pref_f::auto_off, -1000},
      {"vol=0", pref_f::volume, 0},           {"vol=63", pref_f::volume, 63},
      {"vol=64", pref_f::volume, -1000},      {"vol=-1", pref_f::volume, -1000},
      {"bri=14", pref_f::lcd_brightness, 14}, {"bri=15", pref_f::lcd_brightness, -1000},
      {"stamp=0", pref_f::stamp, 0},          {"stamp=1", pref_f::stamp, 3},
      {"stamp=2", pref_f::stamp, -1000},      {"beep=0", pref_f::beep, 1},
      {"beep=1", pref_f::beep, 0},            {"video_qual=2", pref_f::video_quality, 2},
      {"photo_qual=1", pref_f::photo_quality, 1},
      {"photo_size=0", pref_f::photo_size, 4}, {"photo_size=3", pref_f::photo_size, 1},
      {"photo_self=1", pref_f::self_timer, 2}, {"photo_num=1", pref_f::continuous, 1},
      {"flick=2", pref_f::flicker, 2},        {"contrast=1", pref_f::contrast, 1},
      {"sharpness=2", pref_f::sharpness, 2},  {"iso=1", pref_f::iso, 2},
      {"iso=3", pref_f::iso, 4},              {"wb=3", pref_f::white_balance, 13},
      {"wb=4", pref_f::white_balance, 4},     {"wb=5", pref_f::white_balance, -1000},
      {"ae_bias=12", pref_f::ae_bias, 12},    {"ae_bias=13", pref_f::ae_bias, -1000},
      {"meter_mode=2", pref_f::meter_mode, 2},
      // Base 0 as the string conversion reads it: hexadecimal and octal.
      {"vol=0x3f", pref_f::volume, 63},       {"vol=010", pref_f::volume, 8},
      {"vol=", pref_f::volume, 0},
  };
  auto r = svc::in_firmware([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      pref_record_t rec{};
      pref_default_image(&rec);
      // A value no key sets by default, so that "unchanged" shows.
      pref_set(&rec, c.field, 7);
      const pref_record_t before = rec;
      EXPECT_EQ(app_default_ini_apply(c.text, &rec), 0);
      if (c.stored == -1000) {
        EXPECT_EQ(std::memcmp(rec.b, before.b, sizeof rec.b), 0);
      } else {
        EXPECT_EQ(pref_get(&rec, c.field), c.stored);
      }
    }
    // video_res n: the value of entry n of the sensor's run-time list, the
    // video system from n's low bit.
    ASSERT_EQ(ov2710_register(), 0);
    ASSERT_EQ(sensor_dev_init_modes(), 0);
    ASSERT_GE(app_res_menu.video_count, 6u);
    for (UW n = 0; n < 6; ++n) {
      pref_record_t rec{};
      pref_default_image(&rec);
      const std::string text = "video_res=" + std::to_string(n);
      app_default_ini_apply(text.c_str(), &rec);
      EXPECT_EQ(static_cast<UW>(pref_get(&rec, pref_f::mres)), app_res_menu.video[n].mode) << n;
      EXPECT_EQ(pref_get(&rec, pref_f::video_system), static_cast<W>(n & 1)) << n;
    }
    pref_record_t rec{};
    pref_default_image(&rec);
    const pref_record_t before = rec;
    app_default_ini_apply("video_res=6\nvideo_res=-1\n", &rec);
    EXPECT_EQ(std::memcmp(rec.b, before.b, sizeof rec.b), 0);
  });
  EXPECT_NE(r.console.find("language:10"), std::string::npos);
}

// From the card: the last line without its line feed keeps its last
// character ("vol=63" sets 63, not 6); a missing or empty file is -1 and
// changes nothing.
TEST(DefaultIni, ReadFromTheCardWithoutAFinalNewline) {
  const std::string img = card_with("ini", {{"sys/default.ini", "stamp=0\nvol=63"}, {"sys/empty.ini", ""}});
  auto r = svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    svc::insert_scanned(img);
    pref_record_t rec{};
    pref_default_image(&rec);
    pref_set(&rec, pref_f::stamp, 3);
    EXPECT_EQ(app_load_default_ini(&rec), 0);
    EXPECT_EQ(pref_get(&rec, pref_f::stamp), 0);
    EXPECT_EQ(pref_get(&rec, pref_f::volume), 63);
    char* text = nullptr;
    EXPECT_EQ(settings_file_read(u"D:\\sys\\empty.ini", &text), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(settings_file_read(u"D:\\sys\\none.ini", &text), -1);
  });
  EXPECT_NE(r.console.find("vol:63"), std::string::npos);
  EXPECT_NE(r.console.find("Found"), std::string::npos);
}

// DEFAULT SETTING's YES. With the file: applied at once, `default_reset`
// 0, the ID and P/N kept, the record saved and 0xfffe0f15 posted. Without
// it: `default_reset` 1 saved, and the next load starts from the default
// record (the G-sensor off again) with the ID and P/N kept. The same by
// the routine, the desktop's setup item and the menu's system item, each
// printing the loader's result its own way.
TEST(DefaultSetting, WithAndWithoutTheSettingsFile) {
  struct Road {
    const char* name;
    void (*yes)();
    bool labelled;  // the result printed after "default_set:"
  } roads[] = {
      {"routine", [] { app_default_setting_apply(""); }, false},
      {"setup item", [] { setup_items[13].set(0, 1); }, false},
      {"menu item", [] { sys_default_setting.set(&sys_default_setting, 1); }, true},
  };
  for (const Road& road : roads) {
    for (bool with_file : {true, false}) {
      SCOPED_TRACE(std::string(road.name) + (with_file ? " with the file" : " without it"));
      std::vector<std::pair<std::string, std::string>> files;
      if (with_file) files.push_back({"sys/default.ini", "stamp=0\nvol=63"});
      const std::string img = card_with(with_file ? "def_file" : "def_none", files);
      const fwh::Run run = svc::on_card([&] {
        ff_set_own_task_mode(FF_MODE_UTF16);
        svc::insert_scanned(img);
        ASSERT_EQ(setup_items[13].label, 135u) << "DEFAULT SETTING";
        std::memcpy(pref_bytes(&pref, pref_f::user_id), "ID012345", 8);
        std::memcpy(pref_bytes(&pref, pref_f::id_text), "PN-0123456789AB", 16);
        pref_set(pref_f::gsensor_level, 4);
        pref_set(pref_f::stamp, 3);
        ASSERT_EQ(pref_save(), 0);
        svc::drain(0);
        road.yes();
        const std::vector<UW> posted = svc::drain(20);
        EXPECT_NE(std::find(posted.begin(), posted.end(), 0xfffe0f15u), posted.end());
        EXPECT_EQ(pref_get(pref_f::default_reset), with_file ? 0 : 1);
        // What the next start loads.
        pref_set(pref_f::stamp, 1);
        ASSERT_EQ(pref_load(), 0);
        EXPECT_EQ(std::memcmp(pref_bytes(&pref, pref_f::user_id), "ID012345", 8), 0);
        EXPECT_EQ(std::memcmp(pref_bytes(&pref, pref_f::id_text), "PN-0123456789AB", 16), 0);
        EXPECT_EQ(pref_get(pref_f::default_reset), 0);
        if (with_file) {
          EXPECT_EQ(pref_get(pref_f::stamp), 0);
          EXPECT_EQ(pref_get(pref_f::volume), 63);
          EXPECT_EQ(pref_get(pref_f::gsensor_level), 4) << "the rest of the record stays";
        } else {
          pref_record_t def{};
          pref_default_image(&def);
          EXPECT_EQ(pref_get(pref_f::gsensor_level), pref_get(&def, pref_f::gsensor_level));
          EXPECT_EQ(pref_get(pref_f::stamp), pref_get(&def, pref_f::stamp));
        }
      });
      const std::string printed = with_file ? "default_set:0" : "default_set:-1";
      EXPECT_EQ(run.console.find(printed) != std::string::npos, road.labelled) << run.console;
    }
  }
}

// Items like QUALITY (H, M, L) and RESOLUTION (ten choices) on the video
// page, bound as the setup items bind them.
struct VideoPage {
  std::array<ui_list_entry_t, 3> qual{{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}};
  std::array<ui_list_entry_t, 10> res{};
  ui_menu_item_t quality{384, 0, 1, 0, 0, 3, qual.data(), nullptr, nullptr};
  ui_menu_item_t resolution{156, 0, 1, 0, 0, 10, res.data(), nullptr, nullptr};
  std::array<ui_menu_item_t*, 2> full{&quality, &resolution};
  VideoPage() {
    for (auto& e : res) e.enabled = 1;
    EXPECT_EQ(desktop_bind_page(0, full.data(), 2), 0);
  }
  std::array<UW, 3> qual_enabled() const { return {qual[0].enabled, qual[1].enabled, qual[2].enabled}; }
  std::vector<std::uint32_t> listed() const {
    std::vector<std::uint32_t> v;
    for (UW i = 0; i < desktop_page_list[0].count; ++i) v.push_back(desktop_page_list[0].items[i]->label);
    return v;
  }
};

TEST(MenuFiles, ShapeThePageAndItsChoices) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> listed;
    std::array<UW, 3> qual;
    UW res_enabled;  // enabled choices of RESOLUTION
  };
  const Case cases[] = {
      {"qual 1 1 0 0\n", {384, 156}, {1, 0, 0}, 10},
      {"qual 1 1 1 1\n", {384, 156}, {1, 1, 1}, 10},  // all enabled: the sum leaves them
      {"qual 0\n", {156}, {1, 1, 1}, 10},
      {"qual 0\nres 0\n", {384, 156}, {1, 1, 1}, 10},  // nothing shown: the default list
      // Each line's sum decides only its own key.
      {"qual 1 1 1 1\nres 1 1 0 0 0 0 0\n", {384, 156}, {1, 1, 1}, 5},
      {"\n\nres 1 1 1 0 0 0 0\nqual 1 0 1 0", {384, 156}, {0, 1, 0}, 6},
      // A longer word with the key's letters matches; its values are read
      // from the key's length on, unreadable here: all 0, QUALITY hidden.
      {"quality 1 0 0 1\n", {156}, {1, 1, 1}, 10},
      {"xqual 0\n", {384, 156}, {1, 1, 1}, 10},
      {"res 0x1 010 0 0 0 0 0\n", {384, 156}, {1, 1, 1}, 10},  // S 9: past 6
  };
  svc::in_firmware([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      VideoPage page;
      EXPECT_EQ(menu_file_apply(c.text, desktop_menu_file_page(0)), 0);
      EXPECT_EQ(page.listed(), c.listed);
      EXPECT_EQ(page.qual_enabled(), c.qual);
      UW n = 0;
      for (const auto& e : page.res) n += e.enabled;
      EXPECT_EQ(n, c.res_enabled);
      EXPECT_EQ(desktop_page_list[0].items[desktop_page_list[0].count], nullptr);
    }
    desktop_bind_page(0, nullptr, 0);
  });
}

// The files read from the card at the desktop's first start: mvideo.ini's
// last line without a line feed keeps its last value ("qual 1 0 1 1": L
// stays enabled); a page without its file keeps its list.
TEST(MenuFiles, LoadedFromTheCard) {
  const std::string img = card_with("menus", {{"sys/mvideo.ini", "res 0\nqual 1 0 1 1"}});
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    svc::insert_scanned(img);
    VideoPage page;
    std::array<ui_list_entry_t, 2> tv{{{0, 0, 1}, {1, 0, 1}}};
    ui_menu_item_t tv_type{563, 0, 1, 0, 0, 2, tv.data(), nullptr, nullptr};
    ui_menu_item_t* setup[] = {&tv_type};
    ASSERT_EQ(desktop_bind_page(2, setup, 1), 0);
    EXPECT_EQ(load_desktop_setting(), 0);
    EXPECT_EQ(page.listed(), (std::vector<std::uint32_t>{384}));
    EXPECT_EQ(page.qual_enabled(), (std::array<UW, 3>{0, 1, 1}));
    EXPECT_EQ(desktop_page_list[2].count, 1u);
    desktop_bind_page(0, nullptr, 0);
    desktop_bind_page(2, nullptr, 0);
  });
}

// Unbound pages take the setup items themselves: mvideo.ini's QUALITY line
// reaches the video QUALITY item (setup item 4).
TEST(MenuFiles, UnboundPagesTakeTheSetupItems) {
  const std::string img = card_with("menus_items", {{"sys/mvideo.ini", "qual 1 0 0 1\n"}});
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    svc::insert_scanned(img);
    for (UW p = 0; p < MENU_FILE_PAGES; ++p) desktop_bind_page(p, nullptr, 0);
    auto* q = static_cast<ui_list_entry_t*>(const_cast<void*>(setup_items[4].entries));
    const std::array<ui_list_entry_t, 3> kept{q[0], q[1], q[2]};
    EXPECT_EQ(load_desktop_setting(), 0);
    EXPECT_EQ(desktop_page_list[0].count, 2u);
    EXPECT_EQ(desktop_page_list[0].items[0], &setup_items[4]);
    EXPECT_EQ(desktop_page_list[3].count, 7u);
    EXPECT_EQ(q[0].enabled, 0u);
    EXPECT_EQ(q[1].enabled, 0u);
    EXPECT_EQ(q[2].enabled, 1u);
    for (std::size_t i = 0; i < kept.size(); ++i) q[i] = kept[i];
    for (UW p = 0; p < MENU_FILE_PAGES; ++p) desktop_bind_page(p, nullptr, 0);
  });
}

}  // namespace
