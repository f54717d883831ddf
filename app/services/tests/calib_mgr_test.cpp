// The calibration manager on a card made by mtools: the script grammar
// (comments, blank lines, hexadecimal, the token table's bounds), the
// system commands and site results as result lines, the countdown on
// timer 1 and the reset countdown, with the store on the board's NAND.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "app/factory.h"
#include "app/keys.h"
#include "calib/calib.h"
#include "calib/calib_store.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "svc_card.h"

namespace {

struct Script {
  const char* file;
  std::string text;
  INT result;
  UB cmd;
  std::vector<UH> params;  // the leading parameters expected (the rest 0)
};

std::string many(int numbers) {
  std::string s = "cal wb";
  for (int i = 1; i <= numbers; ++i) s += " " + std::to_string(i);
  return s;
}

const std::vector<Script>& scripts() {
  static const std::vector<Script> v = {
      {"lt_wb.cal", "// c\r\ncal wb 1 1000 1000 50 50\r\n", 0, 8, {1, 1000, 1000, 50, 50}},
      {"blank.cal", "\r\n\r\n  \t\r\ncal tilt\r\n", 0, 12, {}},
      {"status.cal", "cal status\r\n", 0, 0xf0, {0}},
      {"status_wb.cal", "cal status wb", 0, 0xf0, {8}},
      {"status_x.cal", "cal status nothing", 0, 0xf0, {0}},
      {"reset.cal", "cal reset badpixel\n", 0, 0xf1, {7}},
      {"hex.cal", "cal wb 0x1A 0x1a -5 0XFF,{7}", 0, 8, {26, 26, 65531, 255, 7}},
      {"lf_cmt.cal", "// ended by LF\ncal wb 3\n", 0, 8, {3}},
      {"slash.cal", "cal wb 4 /5\r\n", -1, 0, {}},
      {"all.cal", "cal all 1 2", -1, 0, {}},
      {"foo.cal", "cal foo 1", -1, 0, {}},
      {"upper.cal", "CAL WB 1", -1, 0, {}},
      {"empty_sys.cal", "cal  \r\n", -1, 0, {}},
      {"badnum.cal", "cal wb 12x", -1, 0, {}},
      {"tok19.cal", "cal wb 1234567890123456789", 0, 8, {static_cast<UH>(1234567890123456789ull)}},
      {"tok20.cal", "cal wb 12345678901234567890", -1, 0, {}},
      {"max.cal", many(14), 0, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"over.cal", many(15), -1, 0, {}},
      {"two.cal", "cal wb 1\r\ncal af 2\r\n", 0, 8, {1}},
      {"long.cal", std::string(150, ' ') + "cal iso 9", 0, 9, {9}},
  };
  return v;
}

std::string card() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const Script& s : scripts()) files.emplace_back(std::string("CAL/") + s.file, s.text);
  files.emplace_back("CAL/af.cal", "cal af 1 2\r\n");
  files.emplace_back("CAL/empty.cal", "");
  return svc::make_card("calib_mgr", 0, 0x06, 8, files, "64M", 16);
}

std::u16string path(const std::string& f) {
  std::u16string p = u"d:\\CAL\\";
  for (char c : f) p += static_cast<char16_t>(c);
  return p;
}

bool has(const fwh::Run& r, const std::string& t) { return r.console.find(t) != std::string::npos; }

bool on_timer1(app_timer_handler_t h) {
  const auto& v = app_timers[1].handlers;
  return std::find(std::begin(v), std::end(v), h) != std::end(v);
}

TEST(CalibManager, ScriptsParseByTheGrammar) {
  const std::string img = card();
  auto r = svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    svc::insert_scanned(img);
    for (const Script& s : scripts()) {
      SCOPED_TRACE(s.file);
      calib_mgr_reset();
      const INT got = calib_run_script(path(s.file).c_str());
      EXPECT_EQ(got, s.result);
      if (got != 0 || s.result != 0) continue;
      EXPECT_EQ(calib_command(), s.cmd);
      for (int i = 0; i < CALIB_PARAMS; ++i)
        EXPECT_EQ(calib_params()[i], i < static_cast<int>(s.params.size()) ? s.params[static_cast<std::size_t>(i)] : 0)
            << "parameter " << i;
    }
    // A later script reads only its own file; a failed one keeps nothing.
    ASSERT_EQ(calib_run_script(u"d:\\CAL\\hex.cal"), 0);
    ASSERT_EQ(calib_run_script(u"d:\\CAL\\lf_cmt.cal"), 0);
    EXPECT_EQ(calib_params()[1], 0);
    EXPECT_EQ(calib_run_script(u"d:\\CAL\\empty.cal"), -1);
    EXPECT_EQ(calib_run_script(u"d:\\CAL\\missing.cal"), -1);
  }, nullptr, "", nullptr);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "[CAL]execute site:8(wb)"));
  EXPECT_TRUE(has(r, "[CAL]execute sys command:0xf0(status)"));
  EXPECT_TRUE(has(r, "[CAL]Unknown cal command"));
  EXPECT_TRUE(has(r, "NO Cal.txt EXISTS !!!"));
}

// The memory channel: the same tokenizer; the end of the input answers 0
// and starts over.
TEST(CalibManager, TokenizerOnTheMemoryChannel) {
  auto r = svc::in_firmware([] {
    const std::string text = "  cal,wb{1}2 //x\r\n\n cal status";
    calib_set_memory(text.data(), static_cast<UW>(text.size()));
    ASSERT_EQ(calib_read_line(4), 4);
    EXPECT_STREQ(calib_token(0), "cal");
    EXPECT_STREQ(calib_token(3), "2");
    EXPECT_EQ(calib_token(4), nullptr);
    ASSERT_EQ(calib_read_line(4), 2);
    EXPECT_STREQ(calib_token(1), "status");
    EXPECT_EQ(calib_read_line(4), 4);  // the end starts it over
    struct Num {
      const char* text;
      INT ok;
      W value;
    };
    for (const Num& n : {Num{"0", 0, 0}, Num{"-5", 0, -5}, Num{"0x1A", 0, 26}, Num{"0x1a", 0, 26}, Num{"0x", 0, 0},
                         Num{"-", 0, 0}, Num{"65535", 0, 65535}, Num{"4294967295", 0, -1}, Num{"1a", -1, 0},
                         Num{"0xG", -1, 0}, Num{"+1", -1, 0}}) {
      W v = 0;
      EXPECT_EQ(calib_atoi(n.text, &v), n.ok) << n.text;
      if (n.ok == 0) {
        EXPECT_EQ(v, n.value) << n.text;
      }
    }
    UB id = 0xff;
    EXPECT_EQ(calib_find_site("tilt", &id), 0);
    EXPECT_EQ(id, 12);
    EXPECT_EQ(calib_find_site("vignettes", &id), -1);
    EXPECT_EQ(calib_find_sys("reset", &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(calib_find_sys("", &id), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Commands run at once: status and reset lines, a site without data, the
// unsupported sites and a lens without calibration, nothing saved after a
// failure; then the countdown and the reset countdown on timer 1.
TEST(CalibManager, CommandsShowTheirResultLines) {
  const std::string img = card();
  auto r = svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    svc::insert_scanned(img);
    calib_store_start();
    calib_mgr_reset();
    UH p[CALIB_PARAMS] = {};
    calib_result_t res{};
    // The first run loads the store when the start did not.
    ASSERT_FALSE(calib_store_ready());
    EXPECT_EQ(calib_run(CALIB_TILT, p, &res), 0);
    ASSERT_TRUE(calib_store_ready());
    // Status of wb after a result was recorded.
    ASSERT_EQ(calib_set_site_result(CALIB_WB, 0x04, nullptr), 0);
    p[0] = CALIB_WB;
    EXPECT_EQ(calib_run(CALIB_CMD_STATUS, p, &res), 0);
    EXPECT_EQ(calib_result_shown, 1u);
    p[0] = 13;
    EXPECT_EQ(calib_sys_command(CALIB_CMD_STATUS, p, &res), -1);
    EXPECT_EQ(calib_sys_command(0xf2, p, &res), -1);
    EXPECT_EQ(calib_sys_command(0x08, p, &res), -1);
    // Reset of wb: status back to 0, saved.
    p[0] = CALIB_WB;
    EXPECT_EQ(calib_run(CALIB_CMD_RESET, p, &res), 0);
    UB st = 0xff;
    ASSERT_EQ(calib_get_site(CALIB_WB, &st, nullptr), 0);
    EXPECT_EQ(st, 0);
    // Tilt: nothing to save, no status, no line.
    UB before[1024], after[1024];
    ASSERT_EQ(calib_get_status(before), 0);
    calib_result_shown = 0;
    EXPECT_EQ(calib_run(CALIB_TILT, p, &res), 0);
    EXPECT_EQ(calib_result_shown, 0u);
    // The fixed lens, lsc, iso and the absent gyro fail with their codes.
    struct Fail {
      UB site;
      UB error;
    };
    for (const Fail& f : {Fail{CALIB_AF, 3}, Fail{CALIB_LSC, 3}, Fail{CALIB_ISO, 3}, Fail{CALIB_GYRO, 4},
                          Fail{CALIB_IRIS, 3}}) {
      res = calib_result_t{};
      EXPECT_EQ(calib_run(f.site, p, &res), -1) << int(f.site);
      EXPECT_EQ(res.b[1], f.error) << int(f.site);
    }
    ASSERT_EQ(calib_get_status(after), 0);
    EXPECT_TRUE(std::equal(before, before + 1024, after));
    EXPECT_EQ(calib_run(0x20, p, &res), -1);
    // Six values show four.
    calib_result_set(&res, 0, {1, 2, 3, 4});
    res.b[2] = 6;
    char text[200];
    calib_format_result(CALIB_WB, &res, text, sizeof text);
    EXPECT_STREQ(text, "OK:wb calibration:   1    2    3    4  ");
    EXPECT_EQ(res.b[2], 4);
    calib_result_set(&res, 15, {7});
    calib_format_result(CALIB_WB, &res, text, sizeof text);
    EXPECT_STREQ(text, "NG:wb calibration: Exceed threshold for WB  7 ");

    // The countdown: 4 ticks, then the script's command; off timer 1.
    factory_reset();
    app_timer_init();
    ASSERT_EQ(calib_run_script(u"d:\\CAL\\af.cal"), 0);
    ASSERT_EQ(app_timer_add(1, calib_timer_handler), 0);
    for (int i = 0; i < 3; ++i) calib_timer_handler(APP_TIMER_TICK);
    EXPECT_TRUE(on_timer1(calib_timer_handler));
    calib_timer_handler(APP_TIMER_REMOVED);  // no step
    calib_timer_handler(APP_TIMER_TICK);
    EXPECT_FALSE(on_timer1(calib_timer_handler));
    // The reset countdown: 5 ticks, reset id 0 clears the bad pixels.
    calib_site_data(CALIB_BADPIXEL)[100] = 0x5a;
    ASSERT_EQ(calib_set_site_result(CALIB_BADPIXEL, 1, nullptr), 0);
    ASSERT_EQ(app_timer_add(1, calib_reset_timer_handler), 0);
    for (int i = 0; i < 4; ++i) calib_reset_timer_handler(APP_TIMER_TICK);
    EXPECT_EQ(calib_site_data(CALIB_BADPIXEL)[100], 0x5a);
    calib_reset_timer_handler(APP_TIMER_TICK);
    EXPECT_EQ(calib_site_data(CALIB_BADPIXEL)[100], 0);
    ASSERT_EQ(calib_get_site(CALIB_BADPIXEL, &st, nullptr), 0);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(on_timer1(calib_reset_timer_handler));
    app_timer_init();
  }, nullptr, "", nullptr);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "[STATUS]wb: 0x4"));
  EXPECT_TRUE(has(r, "[RESET]wb"));
  EXPECT_TRUE(has(r, "Error: undefined cal_id"));
  EXPECT_TRUE(has(r, "Calibration site tilt is finished"));
  EXPECT_FALSE(has(r, "OK:tilt"));
  EXPECT_TRUE(has(r, "NG:af calibration: Not supported "));
  EXPECT_TRUE(has(r, "[CAL]NG site 1(af): status:0 enable:1"));
  EXPECT_TRUE(has(r, "NG:gyro calibration: No Gyro device "));
  EXPECT_TRUE(has(r, "calib_timer_handler:3"));
  EXPECT_TRUE(has(r, "calib_timer_handler:1"));
  EXPECT_TRUE(has(r, "Calibration is beginning......"));
  EXPECT_TRUE(has(r, "Bad pixel reset is ok!"));
}

}  // namespace
