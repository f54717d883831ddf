// External device registries and the OV2710's operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_harness.h"
#include "sys/clk.h"
#include "sys/extdev.h"
#include "sys/pending.h"
#include "sys/pending_app.h"

namespace {

// A failed ASSERT only returns from the body, which still counts as finished. body_finished is
// false when the run ended some other way, such as at the time limit, and the detail text then
// tells why.
fwh::Run run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

struct Text {
  VP_INT table;
  VP_INT id;
  std::string text;
};
// Filled by record_text while a body runs; it outlives a run, so a test clears it before counting
// entries.
std::vector<Text> g_texts;
// Each UTF-16 unit is cut to one char, which is enough for the ASCII menu texts compared here. The
// text is copied, so the caller's buffer need not outlive the call.
int record_text(VP_INT table, VP_INT id, const char16_t* text) {
  std::string s;
  for (; *text; ++text) s += static_cast<char>(*text);
  g_texts.push_back({table, id, s});
  return 0;
}

// These have the signature of a sensor record's stamp_size operation. They ignore the mode, so the
// rounding of each rate can be tested apart from a real sensor.
int rate_30(int) { return 30; }
int rate_25(int) { return 25; }
int rate_13(int) { return 13; }
int rate_5(int) { return 5; }
int rate_26(int) { return 26; }
int rate_27(int) { return 27; }
int rate_11(int) { return 11; }
int query_7() { return 7; }

// Nothing has been registered in this run yet, so each wrapper must answer from its own default:
// the line-in device gives a usable format, while most other wrappers give -1.
TEST(Extdev, EmptyRecordsAnswerTheirDefaults) {
  run([] {
    UW fmt[5] = {};
    EXPECT_EQ(linein_dev_op5(fmt), 0);
    const UW want[5] = {2, 720, 480, 1, 30};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fmt[i], want[i]);
    EXPECT_EQ(linein_dev_op2(), 0);
    EXPECT_EQ(linein_dev_op4(), 0);
    linein_dev_op1();
    // This one does not follow the -1 convention of its neighbours: with no device it answers
    // 0x80.
    EXPECT_EQ(auxdev_op6(), 0x80);
    UB rec[8] = {};
    EXPECT_EQ(auxdev_op4(rec), -1);
    EXPECT_EQ(auxdev_op1(), -1);
    EXPECT_EQ(auxdev_op2(1, 2), -1);
    EXPECT_EQ(auxdev_op3(1), -1);
    EXPECT_EQ(auxdev_op5(), -1);
    EXPECT_EQ(auxdev_init(), 0);
    EXPECT_EQ(gps_dev_ctrl(1), -1);
    EXPECT_EQ(gps_dev_state(), -1);
    EXPECT_EQ(gps_dev_get_info(rec), -1);
    // A sensor wrapper on an empty record answers -1, never a jump to nowhere.
    EXPECT_EQ(sensor_dev_init_modes(), -1);
    EXPECT_EQ(sensor_dev_op6_level(0), -1);
    EXPECT_EQ(sensor_dev_op4(), nullptr);
    EXPECT_EQ(sensor_dev_register(nullptr), -1);
    EXPECT_EQ(linein_dev_register(nullptr), -1);
    EXPECT_EQ(auxdev_register(nullptr), -1);
    EXPECT_EQ(gps_dev_register(nullptr), -1);
    EXPECT_EQ(lcd_dev_register(0, nullptr), -1);
    lcd_dev panel{};
    std::snprintf(panel.name, sizeof panel.name, "TOPPOLY_t15p00");
    // Slots run from 0 to LCD_DEV_SLOTS - 1, so this index is the first one out of range.
    EXPECT_EQ(lcd_dev_register(LCD_DEV_SLOTS, &panel), -1);
    ASSERT_EQ(lcd_dev_register(0, &panel), 0);
    EXPECT_STREQ(lcd_dev_get(0)->name, "TOPPOLY_t15p00");
    EXPECT_EQ(lcd_dev_count(), 1);
    // The slot is emptied before lcd_init(), so the name found afterwards cannot be left from the
    // registration above.
    EXPECT_EQ(lcd_dev_clear(0), 0);
    EXPECT_STREQ(lcd_dev_get(0)->name, "");
    EXPECT_EQ(lcd_init(), 0);
    EXPECT_STREQ(lcd_dev_get(0)->name, "TOPPOLY_t15p00") << "the panel driver registers itself";
    EXPECT_EQ(lcd_dev_get(0)->vout_channel, 0u);
  });
}

// Rates fall to fixed steps: 30 and 27 give 27, 26 and 25 give 20, 13 gives 12, while 11 and 5
// pass unchanged. The first half goes through the board's own sensor, the second through records
// holding nothing but a rate function.
TEST(Extdev, RateLevelsAreQuantised) {
  run([] {
    sensor_dev_board_init();
    EXPECT_EQ(sensor_dev_op6_level(0), 27);
    EXPECT_EQ(sensor_dev_op6_level(7), 20);
    EXPECT_EQ(sensor_dev_op6_level(9), 12);
    // The level is also stored, and the next two queries return this 12 again, so the order of
    // these calls matters.
    EXPECT_EQ(app_status.rate_level, 12);
    EXPECT_EQ(sensor_dev_op6_level(16), 12) << "modes 16 and 17 keep the stored value";
    EXPECT_EQ(sensor_dev_op6_level(30), 12);
    int (*fns[])(int) = {rate_30, rate_27, rate_26, rate_25, rate_13, rate_11, rate_5};
    const int want[] = {27, 27, 20, 20, 12, 11, 5};
    for (int i = 0; i < 7; ++i) {
      // The record lives for one pass of the loop only; that works because the registry keeps a
      // copy.
      sensor_dev rec{};
      rec.stamp_size = fns[i];
      ASSERT_EQ(sensor_dev_register(&rec), 0);
      EXPECT_EQ(sensor_dev_op6_level(0), want[i]);
    }
  });
}

// A second registration takes the whole new record: the operations the
// first had and the second lacks are gone, and a null record changes nothing.
TEST(Extdev, RegisteringAgainReplacesTheWholeSensorRecord) {
  run([] {
    sensor_dev_board_init();
    ASSERT_NE(sensor_dev_op4(), nullptr);
    sensor_dev other{};
    other.name[0] = u'x';
    // Only the name and the query are set. op2 reaches the query and must return 7, while wrappers
    // for the empty operations fall back to their defaults.
    other.query = query_7;
    ASSERT_EQ(sensor_dev_register(&other), 0);
    other.name[0] = u'y';  // the registry keeps its own copy
    EXPECT_EQ(sensor_dev_get()->name[0], u'x');
    // The old name was longer, so a copy that stopped at the new name's end would leave a letter
    // of it here.
    EXPECT_EQ(sensor_dev_get()->name[1], 0);
    EXPECT_EQ(sensor_dev_op2(), 7);
    EXPECT_EQ(sensor_dev_op4(), nullptr);
    EXPECT_EQ(sensor_dev_init_modes(), -1);
    EXPECT_EQ(sensor_dev_op6_level(0), -1);
    EXPECT_EQ(sensor_dev_register(nullptr), -1);
    EXPECT_EQ(sensor_dev_op2(), 7);
  });
}

// The test goes from the nine-mode table at the higher clock to the six-mode table at 162 MHz. In
// between it checks the per-mode settings under both video standards.
TEST(Extdev, Ov2710ModesFollowTheCoreClockAndTheVideoStandard) {
  fwh::Run r = run([] {
    sensor_dev_board_init();
    const sensor_dev* s = sensor_dev_get();
    EXPECT_EQ(s->name[0], u'o');
    EXPECT_EQ(s->name[5], u'0');
    EXPECT_EQ(s->name[6], 0);
    // The nine-mode expectations below hold only above 162 MHz, so the clock is checked before the
    // modes are built.
    ASSERT_GT(get_core_freq(), 162000000u);
    ASSERT_EQ(sensor_dev_init_modes(), 0);
    EXPECT_EQ(app_status.word27, 27u);
    EXPECT_EQ(app_status.flag, 1);
    EXPECT_EQ(app_status.video_mode, 0x2001184u);
    EXPECT_EQ(app_status.word30, 30u);
    EXPECT_EQ(app_status.mode_count, 9);
    ASSERT_EQ(app_res_menu.video_count, 9u);
    EXPECT_EQ(app_res_menu.video[0].string_id, 546u);
    EXPECT_EQ(app_res_menu.video[8].string_id, 561u);
    EXPECT_EQ(app_res_menu.video[8].mode, 25u);
    EXPECT_EQ(app_res_menu.photo_count, 4u);
    EXPECT_EQ(app_res_menu.photo[3].string_id, 391u);
    EXPECT_EQ(app_res_menu.photo[3].mode, 4u);
    EXPECT_EQ(app_res_menu.photo_value[1], 15u);

    // {standard, mode, rate code, aspect}; out byte 0 is the recorder size setting.
    struct Case {
      UB pal;
      int mode;
      UB rate;
      UW aspect;
    };
    // Mode 5 appears under both standards to show that the standard alone changes the rate code, 3
    // against 50, while the aspect stays 2.
    const Case cases[] = {{0, 1, 3, 2}, {0, 2, 3, 2}, {0, 5, 3, 2}, {0, 10, 1, 1}, {0, 9, 3, 2},
                          {0, 25, 120, 1}, {1, 3, 153, 2}, {1, 11, 25, 1}, {1, 5, 50, 2}, {1, 14, 25, 1}};
    for (const Case& c : cases) {
      app_pref.video_standard = c.pal;
      // Only the low byte of the setting reaches the output: for mode 5 the setting is 0x1205 and
      // out[0] is 5.
      rec_size_settings[c.mode] = 0x1200u + static_cast<UW>(c.mode);
      UB out[8] = {};
      ASSERT_EQ(sensor_dev_op3(c.mode, out), 0);
      EXPECT_EQ(out[0], c.mode) << c.mode;
      EXPECT_EQ(out[1], c.rate) << int(c.pal) << " mode " << c.mode;
      // The aspect is a 16-bit little-endian value in bytes 4 and 5, put together by shifts.
      EXPECT_EQ(out[4] | out[5] << 8, static_cast<int>(c.aspect)) << int(c.pal) << " mode " << c.mode;
    }
    UB out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // An unsupported mode still returns 0, so a caller cannot tell it from the result; the
    // untouched buffer and the console message are the only signs.
    EXPECT_EQ(sensor_dev_op3(16, out), 0);
    EXPECT_EQ(out[0], 9) << "unsupported: out unchanged";

    const UW* rec = sensor_dev_op4();
    ASSERT_NE(rec, nullptr);
    // Entries are three words long with width and height in words 1 and 2, so entry 5 has its size
    // at words 16 and 17.
    EXPECT_EQ(rec[5 * 3 + 1], 2560u);
    EXPECT_EQ(rec[5 * 3 + 2], 1440u);

    EXPECT_EQ(sensor_dev_op2(), 0) << "the query answers";
    UW sel = 3, mask = 0xf;
    EXPECT_EQ(ov2710_select(&sel, &mask), 0);
    EXPECT_EQ(pending_count("app_menu_sel_normalize"), 1u);
    EXPECT_EQ(sensor_dev_op7(0x1ab), 0);
    // Only the low byte of the argument is kept: 0x1ab becomes 0xab.
    EXPECT_EQ(ov2710_get_byte_setting(), 0xab);

    // 162 MHz: the smaller mode table.
    writel(0x70170000u, 0x0b100101u);
    ASSERT_EQ(get_core_freq(), 162000000u);
    // The clock change alone does not rebuild the menus; the modes have to be initialised again
    // before the count drops from 9 to 6.
    ASSERT_EQ(sensor_dev_init_modes(), 0);
    EXPECT_EQ(app_status.video_mode, 0x200f100u);
    EXPECT_EQ(app_status.mode_count, 6);
    EXPECT_EQ(app_res_menu.video[5].string_id, 162u);
    EXPECT_EQ(app_res_menu.video[5].mode, 25u);
  });
  // Checked after the run because the harness flushes the log when the body ends, so the message
  // is certain to be in the captured console.
  EXPECT_NE(r.console.find("Sensor ov2710 doesn't support this resolution"), std::string::npos);
}

TEST(Extdev, Ov2710MenuTextsByClockAndStandard) {
  run([] {
    sensor_dev_board_init();
    // The hook diverts each menu text to record_text, so that table, id and wording can be
    // compared.
    extdev_set_string_updater(record_text);
    app_pref.osd_layer = 3;
    app_pref.video_standard = 0;
    g_texts.clear();
    ASSERT_EQ(sensor_dev_op5(), 0);
    // Nine video modes and four photo sizes make 13 texts, the videos first. At 162 MHz six video
    // modes and the same number of photo sizes make 10.
    ASSERT_EQ(g_texts.size(), 13u);
    EXPECT_EQ(g_texts[0].table, 3);
    EXPECT_EQ(g_texts[0].id, 157);
    EXPECT_EQ(g_texts[0].text, "1920x1080 30p 16:9");
    EXPECT_EQ(g_texts[8].text, "320x240 120p 4:3");
    EXPECT_EQ(g_texts[12].id, 391);
    EXPECT_EQ(g_texts[12].text, "3.5M (2560x1440 16:9)");
    writel(0x70170000u, 0x0b100101u);  // 162 MHz
    app_pref.video_standard = 1;
    g_texts.clear();
    ASSERT_EQ(sensor_dev_op5(), 0);
    ASSERT_EQ(g_texts.size(), 10u);
    // Standard 1 turns the 30p and 60p family of rates into 25p and 50p, and the text follows it.
    EXPECT_EQ(g_texts[0].text, "1280x720 25p 16:9");
    EXPECT_EQ(g_texts[1].text, "848x480 50p 16:9");
    EXPECT_EQ(g_texts[6].text, "0.9M (1280x720 16:9)");
    // Without the hook the same ten updates go to the default path, which counts them under this
    // name.
    extdev_set_string_updater(nullptr);
    ASSERT_EQ(sensor_dev_op5(), 0);
    EXPECT_EQ(pending_count("AMP_gobj_update_string"), 10u);
  });
}

}  // namespace
