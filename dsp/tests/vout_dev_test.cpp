// Video-output devices on the block model: the class tables and their
// dispatchers, the digital-output modes, the LCD panel over SPI and the
// on-chip TV encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/outputs.h"
#include "dsp/edid.h"
#include "dsp/vout.h"
#include "dsp/vout_dev.h"
#include "dsp_util.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/extdev.h"
#include "sys/spi.h"
#include "test_support/card_image.h"

namespace {

using dsptest::log;
using dsptest::run_plain;

// Looks the block up on each call instead of keeping a reference, since it belongs to whatever soc
// is current at that moment.
soc::Vout& model() { return soc::current().vout(); }
std::uint32_t reg(std::uint32_t offset) { return model().peek(offset); }
constexpr std::uint32_t kFromImage = 0x3fff983fu;  // control bits a mode image sets

void start_channel() {
  vout_hw_init();
  ASSERT_EQ(vout_hw_reset(0), 0);
}

// The control word holds the mode's value and, of the bits the image sets,
// nothing outside mask | value.
void expect_ctrl(std::uint32_t ctrl, std::uint32_t value, std::uint32_t mask, const std::string& what) {
  EXPECT_EQ(ctrl & value & kFromImage, value & kFromImage) << what;
  // The other direction: a bit in neither word must be 0. For digital mode 1, mask | value is
  // 0xe55e7ff4, so the bits of 0x1aa1800b are required to be clear, while 0x040e0004 itself is
  // required set by the check above. Mask bits that the value leaves at 0 may hold either state.
  EXPECT_EQ(ctrl & ~mask & ~value & kFromImage, 0u) << what;
}

// Shift binds tighter than |, so this is x in the upper half and y in the lower: pos(300, 25) is
// 0x012c0019. y must stay under 0x10000 or it would spill into x.
std::uint32_t pos(std::uint32_t x, std::uint32_t y) { return x << 16 | y; }

// ---------------------------------------------------------------- tables and dispatch

int g_calls = 0;
// The slots are plain function pointers, so their lambdas cannot capture; they leave what they saw
// in these globals.
int g_last = 0;
// Five separate lambdas give five different addresses, which lets the test tell by pointer which
// entry holds which listener. That is one more than the table has room for.
void (*const kListeners[5])(int) = {
    [](int) {}, [](int) {}, [](int) {}, [](int) {}, [](int) {},
};

TEST(VoutDev, EmptyRecordsAnswerTheirClassValueAndRegistrationRefusesBadInput) {
  auto r = run_plain([] {
    // An empty table: every dispatcher answers its fixed value, whatever id.
    struct Case {
      const char* name;
      int got, want;
    };
    UW out = 0;
    std::uint8_t buf[128];
    // 0 and 1 are ids the HDMI table takes; 2 and -1 are outside it and must answer the same as an
    // empty entry.
    for (int id : {0, 1, 2, -1}) {
      // The calls are made while this array is built, in the order written, and got keeps each
      // answer. The refusal value depends on the function: -1 for most, but 0xff, 0xffff and 0 for
      // lcd_call_slot10, hdmi_set_color_format and hdmi_3d_modes.
      const Case cases[] = {
          {"lcd_set_mode", lcd_set_mode(id, 0x24, 1), -1},
          {"lcd_write_reg", lcd_write_reg(id, 0x7000), -1},
          {"lcd_call_slot10", lcd_call_slot10(id, &out), 0xff},
          {"tv_set_mode", tv_set_mode(id, 2, 1, 0), -1},
          {"tv_call_hook", tv_call_hook(id), -1},
          {"vout3_set_mode", vout3_set_mode(id, 1, 1), -1},
          {"vout3 slot 10", vout3_call_slot(id, 10, 0, 0), -1},
          {"vout3 slot 11", vout3_call_slot(id, 11, 0, 0), -1},
          {"hdmi_plug", hdmi_plug(id), -1},
          {"hdmi_set_color_format", hdmi_set_color_format(id, 0), 0xffff},
          {"hdmi_3d_modes", hdmi_3d_modes(id, 1, 2), 0},
          {"hdmi_dump_edid_dev", hdmi_dump_edid_dev(id, 0, 0, buf), -1},
          {"hdmi_hpd_query_dev", hdmi_hpd_query_dev(id), -1},
      };
      for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name << " id " << id;
    }
    EXPECT_EQ(tv_dev_register(0, nullptr), -1);
    EXPECT_EQ(hdmi_dev_register(0, nullptr), -1);
    hdmi_dev rec{};
    EXPECT_EQ(hdmi_dev_register(2, &rec), -1) << "only ids 0 and 1";
    EXPECT_EQ(hdmi_dev_register(-1, &rec), -1);
    EXPECT_EQ(hdmi_get_dev(2), nullptr);
    EXPECT_EQ(hdmi_get_cec_phys_addr(0), 0xffff) << "no edid_info";
    EXPECT_EQ(hdmi_get_cec_phys_addr(5), 0xffff);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutDev, HdmiDispatchPassesTheRecordAndKeepsOrDropsTheSlotResult) {
  auto r = run_plain([] {
    // Static because the registered record keeps a pointer to it; the test later writes phys_addr
    // here and the dispatcher sees the change without a new registration.
    static edid_info edid{};
    hdmi_dev rec{};
    std::strcpy(rec.name, "VLTA");
    // Reads the name through the argument, so 7 comes back only if the slot is handed a record
    // with the right contents.
    rec.plug = [](hdmi_dev* d) { return d->name[0] == 'V' ? 7 : -9; };
    rec.video_config = [](hdmi_dev*, int) { return 5; };
    rec.audio_config = [](hdmi_dev*, int layout, int rate) {
      g_last = layout * 1000000 + rate;
      return 9;
    };
    rec.shutdown = [](hdmi_dev*) {
      ++g_calls;
      return 3;
    };
    rec.color_format = [](hdmi_dev*, int f) { return f + 40; };
    rec.modes_3d = [](hdmi_dev*, int mode, int aspect) { return mode * 16 + aspect; };
    rec.edid = &edid;
    ASSERT_EQ(hdmi_dev_register(0, &rec), 0);
    EXPECT_EQ(hdmi_plug(0), 7) << "slot result, called with the registered copy";
    // The slot answered 9, but this dispatcher drops it, unlike hdmi_plug, hdmi_set_color_format
    // and hdmi_3d_modes, which hand the slot's value through (2 + 40 = 42, 1 * 16 + 2 = 18).
    EXPECT_EQ(hdmi_set_audio(0, 0x13, 48000), 0) << "-1 or 0";
    EXPECT_EQ(g_last, 0x13 * 1000000 + 48000);
    EXPECT_EQ(hdmi_set_color_format(0, 2), 42);
    EXPECT_EQ(hdmi_3d_modes(0, 1, 2), 18);
    EXPECT_EQ(hdmi_plug(1), -1) << "id 1 is not substituted by id 0";
    hdmi_table_set_header(0x55);
    EXPECT_EQ(hdmi_dev_shutdown(0), 0);
    EXPECT_EQ(g_calls, 1);
    // Shutdown clears the table header set to 0x55 just before, yet the record stays registered:
    // the address query below still finds its edid, and hdmi_plug answers -1 once the record is
    // unregistered.
    EXPECT_EQ(hdmi_table_header(), 0u);
    // The physical address of a cleared record, then of a parsed one.
    EXPECT_EQ(hdmi_get_cec_phys_addr(0), 0x0000);
    edid.phys_addr[0] = 0x12;
    edid.phys_addr[1] = 0x30;
    // The two bytes are joined high byte first: 0x12 and 0x30 give 0x1230. An address of 0 is an
    // answer too, distinct from the 0xffff given for no record or no edid.
    EXPECT_EQ(hdmi_get_cec_phys_addr(0), 0x1230);

    // Four listener entries; a fifth has nowhere to go and changes nothing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hdmi_add_listener(0, kListeners[i]), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hdmi_get_dev(0)->listener[i], kListeners[i]) << i;
    // Removal empties the entry and does not move the later ones up, so the next listener lands in
    // this gap, here index 1.
    EXPECT_EQ(hdmi_remove_listener(0, kListeners[1]), 0);
    EXPECT_EQ(hdmi_get_dev(0)->listener[1], nullptr);
    EXPECT_EQ(hdmi_add_listener(0, kListeners[4]), 0);
    EXPECT_EQ(hdmi_get_dev(0)->listener[1], kListeners[4]) << "first empty entry";
    EXPECT_EQ(hdmi_dev_unregister(0), 0);
    EXPECT_EQ(hdmi_plug(0), -1);
  });
  EXPECT_TRUE(r.body_finished);
}

// ---------------------------------------------------------------- digital outputs

struct DigitalCase {
  int mode;
  std::uint32_t ctrl, mask;
  std::uint32_t frame;        // 0x408
  std::uint32_t sync0, sync1, sync2;  // register words (sync2 0: not written)
  // Both ends are inside the active window: in mode 1, 1579 - 300 + 1 = 1280 pixels and 744 - 25 +
  // 1 = 720 lines. The interlaced modes count the lines of one field.
  std::uint32_t x0, x1, y0, y1;
  std::uint16_t w, h, field;
  // rate is 50, 25 or 30 in some modes and a plain 0 or 1 in others, so it cannot be used as a
  // frame rate in a calculation.
  std::uint8_t aspect, rate;
  UW hz;
  const char* name;
};

TEST(VoutDigital, EveryModeProgramsItsTimingClockAndConfig) {
  auto r = run_plain([] {
    start_channel();
    // Modes 18, 20, 21 and 22 expect the timing, clock and config of 2, 4, 5 and 6; their control
    // word differs in bit 25 alone.
    constexpr std::uint32_t b25 = 1u << 25;
    // Frame words hold each count less one: 0x067102ed is 1649 and 749, so a frame of 1650 x 750,
    // and 74175824 / (1650 * 750) gives 59.94 frames a second.
    const DigitalCase cases[] = {
        {1, 0x040e0004u, 0xe15e7ff0u, 0x067102edu, 1u << 16, 1649u << 16, 0, 300, 1579, 25, 744, 1280, 720, 720, 2, 1,
         74175824, "Digital HDTV 720P"},
        {2, 0x040e0001u, 0xe15e7ff0u, 0x0359020cu, 1u << 16, 857u << 16, 0, 122, 841, 36, 518, 720, 480, 480, 1, 1,
         27000000, "Digital TV 480P"},
        {3, 0x042e0006u, 0xe17e7ff0u, 0x08970232u, 1u << 16, 2199u << 16, 2199u << 16, 234, 2153, 21, 560, 1920, 1080,
         540, 2, 0, 74175824, "Digital HDTV 1080I"},
        {4, 0x040e0003u, 0xe15e7ff0u, 0x035f0270u, 1u << 16, 863u << 16, 0, 132, 851, 44, 619, 720, 576, 576, 1, 50,
         27000000, "Digital TV 576P"},
        {5, 0x04ae0000u, 0xe1fe7ff0u, 0x03590106u, 17u << 16 | 16, 2594u << 16 | 2590, 3023u << 16 | 3019, 138, 857,
         22, 261, 720, 480, 240, 1, 0, 27000000, "Digital TV 525I"},
        {6, 0x04ae0002u, 0xe1fe7ff0u, 0x035f0138u, 13u << 16 | 12, 2608u << 16 | 2604, 3040u << 16 | 3036, 144, 863,
         22, 309, 720, 576, 288, 1, 25, 27000000, "Digital TV 625I"},
        {7, 0x040e0005u, 0xe15e7ff0u, 0x07bb02edu, 1u << 16, 1979u << 16, 0, 300, 1579, 25, 744, 1280, 720, 720, 2, 50,
         74250000, "Digital HDTV 720P"},
        {8, 0x042e0007u, 0xe17e7ff0u, 0x0a4f0232u, 1u << 16, 2639u << 16, 3959u << 16 | 1320, 234, 2153, 21, 560, 1920,
         1080, 540, 2, 25, 74250000, "Digital HDTV 1080I"},
        {11, 0x040e000cu, 0xe15e7ff0u, 0x0a4f0464u, 1u << 16, 2639u << 16, 0, 720, 2639, 41, 1120, 1920, 1080, 1080, 2,
         25, 74250000, "Digital HDTV 1080P25"},
        {12, 0x040e000du, 0xe15e7ff0u, 0x08970464u, 1u << 16, 2199u << 16, 0, 280, 2199, 41, 1120, 1920, 1080, 1080, 2,
         30, 74175824, "Digital HDTV 1080P30"},
        {18, 0x040e0001u | b25, 0xe15e7ff0u, 0x0359020cu, 1u << 16, 857u << 16, 0, 122, 841, 36, 518, 720, 480, 480, 1,
         1, 27000000, "Digital TV 480P"},
        {20, 0x040e0003u | b25, 0xe15e7ff0u, 0x035f0270u, 1u << 16, 863u << 16, 0, 132, 851, 44, 619, 720, 576, 576, 1,
         50, 27000000, "Digital TV 576P"},
        {21, 0x04ae0000u | b25, 0xe1fe7ff0u, 0x03590106u, 17u << 16 | 16, 2594u << 16 | 2590, 3023u << 16 | 3019, 138,
         857, 22, 261, 720, 480, 240, 1, 0, 27000000, "Digital TV 525I"},
        {22, 0x04ae0002u | b25, 0xe1fe7ff0u, 0x035f0138u, 13u << 16 | 12, 2608u << 16 | 2604, 3040u << 16 | 3036, 144,
         863, 22, 309, 720, 576, 288, 1, 25, 27000000, "Digital TV 625I"},
    };
    for (const DigitalCase& c : cases) {
      SCOPED_TRACE(c.mode);
      // Each case needs a reset channel. Without it sync 2, which mode 4 does not write, would
      // still hold mode 3's words where 0 is expected.
      vout_hw_reset(0);
      model().clear_trace();
      // A clock none of the modes uses, so a later match with c.hz can only come from the set-up.
      // Neighbours in the table, such as 4, 5 and 6, share 27 MHz and would otherwise hide a
      // missing call.
      rct_set_vout_freq(1);
      const std::uint32_t ctrl_before = reg(VOUT_CTRL);
      ASSERT_EQ(vout_setup_digital_mode(0, c.mode, 1, 0), 0);
      EXPECT_EQ(rct_get_vout_freq(), c.hz);
      EXPECT_EQ(model().clock_hz(), c.hz) << "the output runs at the video PLL's clock";
      EXPECT_EQ(reg(VOUT_FRAME_SIZE), c.frame);
      EXPECT_EQ(reg(VOUT_FIELD2_HEIGHT) & 0x7ffu, c.frame & 0x7ffu) << "both fields alike";
      EXPECT_EQ(reg(VOUT_SYNC0), c.sync0);
      EXPECT_EQ(reg(VOUT_SYNC1) & 0x7fff7fffu, c.sync1);
      EXPECT_EQ(reg(VOUT_SYNC2) & 0x7fff7fffu, c.sync2);
      EXPECT_EQ(reg(VOUT_REGION_START), pos(c.x0, c.y0));
      EXPECT_EQ(reg(VOUT_REGION_END), pos(c.x1, c.y1));
      const vout_channel* ch = vout_get_channel(0);
      expect_ctrl(ch->ctrl, c.ctrl, c.mask, "shadow");
      const bool held = c.mode == 11 || c.mode == 12;
      EXPECT_EQ(reg(VOUT_CTRL), held ? ctrl_before : ch->ctrl) << "11 and 12 keep the image in the shadow";
      const vout_config* cfg = vout_get_config(0);
      EXPECT_EQ(cfg->width, c.w);
      EXPECT_EQ(cfg->height, c.h);
      EXPECT_EQ(cfg->field_height, c.field);
      EXPECT_EQ(cfg->aspect, c.aspect);
      EXPECT_EQ(cfg->rate, c.rate);
      EXPECT_EQ(cfg->repeat, 1);
      EXPECT_STREQ(cfg->name, c.name);
    }
    // The caller's aspect reaches the SD progressive modes only.
    ASSERT_EQ(vout_setup_digital_mode(0, 2, 2, 0), 0);
    EXPECT_EQ(vout_get_config(0)->aspect, 2);
    ASSERT_EQ(vout_setup_digital_mode(0, 5, 2, 0), 0);
    EXPECT_EQ(vout_get_config(0)->aspect, 1);
  });
  EXPECT_TRUE(r.body_finished);
}

// A code can end in three ways without a write: 0 and silence for codes with no set-up or with
// skip set, 0 and a message for 18 and 20 when skipped, and -1 and a message for 15 and 36. A
// caller therefore cannot take 0 as proof that the output was programmed.
TEST(VoutDigital, UnprogrammedCodesSkipFlagAndRefusals) {
  auto r = run_plain([] {
    start_channel();
    struct Case {
      int mode, skip, result;
      const char* message;  // expected in the log, or null
    };
    const Case cases[] = {
        {0, 0, 0, nullptr},  {9, 0, 0, nullptr},  {10, 0, 0, nullptr},
        {13, 0, 0, nullptr}, {14, 0, 0, nullptr}, {15, 0, -1, "Format 15 is not supported"},
        {0x24, 0, -1, "Format 36 is not supported"},
        {2, 1, 0, nullptr},  {5, 1, 0, nullptr},
        {18, 1, 0, "Not available for 480p bt656 8bits mode"},
        {20, 1, 0, "Not available for 576p bt656 8bits mode"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.mode);
      const vout_config before = *vout_get_config(0);
      model().clear_trace();
      EXPECT_EQ(vout_setup_digital_mode(0, c.mode, 1, c.skip), c.result);
      EXPECT_TRUE(model().trace().empty()) << "nothing written";
      EXPECT_EQ(std::memcmp(&before, vout_get_config(0), sizeof before), 0);
      if (c.message) {
        EXPECT_NE(log().find(c.message), std::string::npos);
      }
    }
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutDigital, CustomTimingSyncsByLineAndPixelAndBackgroundCodes) {
  auto r = run_plain([] {
    start_channel();
    vout_digital_cfg d{};
    d.pixels_per_line = 1000;
    d.lines_field1 = 300;
    d.lines_field2 = 301;
    d.sync0_start = 2;
    d.sync0_end = 9;
    d.sync1_start_line = 3;
    d.sync1_start_px = 7;
    d.sync1_end_line = 4;
    d.sync1_end_px = 11;
    d.sync2_start_line = 5;
    d.sync2_start_px = 500;
    d.sync2_end_line = 6;
    d.sync2_end_px = 600;
    d.first_px = 100;
    d.last_px = 819;
    d.first_line = 20;
    d.last_line = 259;
    d.format = 1;
    d.digital_format[1] = 5;
    struct Bg {
      std::uint32_t code, word;  // word: Y << 16 | Cb << 8 | Cr
    };
    // Four codes are written as they are; the last two, 0x123456 and 0, fall back to 0x108080,
    // which is black (Y 16 with both chroma parts at 128).
    const Bg bgs[] = {{0xeb8080, 0xeb8080}, {0xd21092, 0xd21092}, {0x29f06e, 0x29f06e},
                      {0x515af0, 0x515af0}, {0x123456, 0x108080}, {0, 0x108080}};
    for (const Bg& b : bgs) {
      d.bg_code = b.code;
      ASSERT_EQ(vout_setup_digital(0, &d), 0);
      EXPECT_EQ(reg(VOUT_BG_COLOR), b.word) << std::hex << b.code;
    }
    // Each count is programmed less one: 1000 pixels as 999, 300 lines as 299. The second field
    // has its own register, so its 301 lines give 300.
    EXPECT_EQ(reg(VOUT_FRAME_SIZE), (999u << 16) | 299u);
    EXPECT_EQ(reg(VOUT_FIELD2_HEIGHT) & 0x7ffu, 300u);
    EXPECT_EQ(reg(VOUT_SYNC0), (9u << 16) | 2u);
    // Line and pixel become one pixel count, line * pixels_per_line + pixel: 3 * 1000 + 7 = 3007
    // and 4 * 1000 + 11 = 4011. Sync 2 gives 5500 and 6600 the same way, while sync 0 and the
    // window are taken unchanged.
    EXPECT_EQ(reg(VOUT_SYNC1) & 0x7fff7fffu, (4011u << 16) | 3007u);
    EXPECT_EQ(reg(VOUT_SYNC2) & 0x7fff7fffu, (6600u << 16) | 5500u);
    EXPECT_EQ(reg(VOUT_REGION_START), pos(100, 20));
    EXPECT_EQ(reg(VOUT_REGION_END), pos(819, 259));
    EXPECT_EQ(rct_get_vout_freq(), 27000000u) << "BT.601";

    // Format 2 leaves sync 2 alone.
    const std::uint32_t sync2 = reg(VOUT_SYNC2);
    d.format = 2;
    // Changed so that a write of sync 2 would show: it would start at 9 * 1000 + 500 = 9500
    // instead of 5500.
    d.sync2_start_line = 9;
    ASSERT_EQ(vout_setup_digital(0, &d), 0);
    EXPECT_EQ(reg(VOUT_SYNC2), sync2);

    // Embedded sync: formats 0 and 1 run the 525I and 625I set-ups, others fail.
    d.embedded_sync = 1;
    d.format = 0;
    ASSERT_EQ(vout_setup_digital(0, &d), 0);
    EXPECT_STREQ(vout_get_config(0)->name, "Digital TV 525I");
    d.format = 3;
    model().clear_trace();
    EXPECT_EQ(vout_setup_digital(0, &d), -1);
    EXPECT_NE(log().find("The format 3 is not supported"), std::string::npos);
    d.embedded_sync = 0;
    d.interface = 1;
    d.format = 1;
    EXPECT_EQ(vout_setup_digital(0, &d), 0) << "the 656 message only";
    EXPECT_NE(log().find("The 656 format is not supported"), std::string::npos);
    EXPECT_EQ(vout_setup_656(), -1);
  });
  EXPECT_TRUE(r.body_finished);
}

// ---------------------------------------------------------------- LCD panel

std::vector<std::uint16_t> spi_words(std::size_t from) {
  std::vector<std::uint16_t> v;
  // The log runs on over the whole test, so callers note its size before an action and pass it as
  // from; nothing sent gives an empty vector. The expectation on select runs here, so each word
  // read back is also checked for its slave.
  const auto& l = soc::current().spi().log();
  for (std::size_t i = from; i < l.size(); ++i) {
    EXPECT_EQ(l[i].select, 1u << 1) << "panel on slave 1";
    v.push_back(l[i].word);
  }
  return v;
}

TEST(LcdPanel, ModesProgramTheChannelAndSendTheStartWordsWithTheirPauses) {
  auto r = run_plain([] {
    start_channel();
    spi_init();
    ASSERT_EQ(lcd_init(), 0);
    EXPECT_STREQ(lcd_dev_get(0)->name, "TOPPOLY_t15p00");
    EXPECT_EQ(lcd_dev_get(0)->vout_channel, 0u);

    const auto& sl = soc::current().spi().log();
    std::size_t mark = sl.size();
    ASSERT_EQ(lcd_set_mode(0, 0x24, 1), 0);
    EXPECT_EQ(reg(VOUT_FRAME_SIZE), 0x06b30105u);
    EXPECT_EQ(rct_get_vout_freq(), 26973027u);
    EXPECT_EQ(model().clock_hz(), 26973027u);
    // 1693 - 254 + 1 = 1440 clocks for a width of 360: each pixel lasts four, the repeat of 4 in
    // the config.
    EXPECT_EQ(reg(VOUT_REGION_START), pos(254, 13));
    EXPECT_EQ(reg(VOUT_REGION_END), pos(1693, 252));
    EXPECT_EQ(reg(VOUT_SYNC1) & 0x7fff7fffu, 1715u << 16);
    EXPECT_EQ(reg(VOUT_BG_COLOR), 0x108080u);
    const std::vector<std::uint16_t> want24 = {0x000f, 0x0005, 0x000f, 0x0005, 0x000f, 0x5000,
                                               0x3008, 0x7040, 0xc005, 0xe013, 0x6002};
    EXPECT_EQ(spi_words(mark), want24);
    // Pauses of 50 ms (to the kernel tick) after the second, fourth and sixth words.
    ASSERT_EQ(sl.size() - mark, want24.size());
    // i is the word after the pause, so entries i - 1 and i bracket it: 2, 4 and 6 follow the
    // second, fourth and sixth words. The count check above keeps these indices inside the log.
    for (std::size_t i : {2u, 4u, 6u}) {
      EXPECT_GT(sl[mark + i].at - sl[mark + i - 1].at, 49 * sim::kMs) << i;
      EXPECT_LT(sl[mark + i].at - sl[mark + i - 1].at, 52 * sim::kMs) << i;
    }
    EXPECT_LT(sl[mark + 1].at - sl[mark].at, 10 * sim::kMs);
    const vout_config* cfg = vout_get_config(0);
    EXPECT_EQ(cfg->width, 360);
    EXPECT_EQ(cfg->height, 240);
    EXPECT_EQ(cfg->field_height, 240);
    EXPECT_EQ(cfg->aspect, 1);
    EXPECT_EQ(cfg->rate, 1);
    EXPECT_EQ(cfg->repeat, 4);
    EXPECT_STREQ(cfg->name, "TOPPOLY_t15p00");

    mark = sl.size();
    ASSERT_EQ(lcd_set_mode(0, 0x26, 1), 0);
    // Against mode 0x24 the first words are the same and three later ones differ: 0x703d for
    // 0x7040, 0xe003 for 0xe013 and 0x6001 for 0x6002. The frame is one line longer, 263.
    const std::vector<std::uint16_t> want26 = {0x000f, 0x0005, 0x000f, 0x0005, 0x000f, 0x5000,
                                               0x3008, 0x703d, 0xc005, 0xe003, 0x6001};
    EXPECT_EQ(spi_words(mark), want26);
    EXPECT_EQ(reg(VOUT_FRAME_SIZE), (1715u << 16) | 262u);
    EXPECT_EQ(vout_get_config(0)->width, 320);

    // The 288-line modes: the clock word, then the BT.601 set-up's 27 MHz.
    mark = sl.size();
    ASSERT_EQ(lcd_set_mode(0, 0x27, 1), 0);
    EXPECT_EQ(spi_words(mark).back(), 0x6009);
    EXPECT_EQ(reg(VOUT_FRAME_SIZE), (1727u << 16) | 312u);
    EXPECT_EQ(reg(VOUT_REGION_START), pos(240, 24));
    EXPECT_EQ(reg(VOUT_REGION_END), pos(1679, 311));
    EXPECT_EQ(rct_get_vout_freq(), 27000000u);
    EXPECT_EQ(model().clock_hz(), 27000000u);
    EXPECT_EQ(vout_get_config(0)->height, 288);
    ASSERT_EQ(lcd_set_mode(0, 0x25, 1), 0);
    EXPECT_EQ(reg(VOUT_FRAME_SIZE), (1715u << 16) | 312u);
    EXPECT_EQ(spi_words(sl.size() - 1).back(), 0x600a);

    mark = sl.size();
    EXPECT_EQ(lcd_set_mode(0, 0x28, 1), -1);
    EXPECT_EQ(lcd_set_mode(0, 1, 1), -1);
    EXPECT_EQ(sl.size(), mark) << "nothing sent";
  });
  EXPECT_TRUE(r.body_finished);
}

// The board's outputs line when the channel starts: frame size, the video
// PLL's clock and the frame rate they make.
TEST(VoutRun, OutputsLineShowsFrameSizeClockAndRate) {
  struct Case {
    int lcd_mode, digital_mode;
    const char* line;
  };
  // The last figure is clock / (pixels * lines): 26973027 / (1716 * 262) = 59.99 and 74250000 /
  // (1980 * 750) = 50.00. An lcd_mode of 0 selects digital_mode instead.
  const Case cases[] = {
      {0x24, 0, "vout run 1716x262 26973027 59.99"},
      {0, 1, "vout run 1650x750 74175824 59.94"},
      {0, 7, "vout run 1980x750 74250000 50.00"},
      {0, 2, "vout run 858x525 27000000 59.94"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string out = tsup::temp_path("vout_run.txt");
    auto r = run_plain([&] {
      // Built before the channel is started, so it is there to see the start, and inside the run,
      // where soc::current() is the soc under test.
      board::Outputs outputs(soc::current(), out);
      ASSERT_TRUE(outputs.ok());
      start_channel();
      spi_init();
      ASSERT_EQ(lcd_init(), 0);
      if (c.lcd_mode != 0) {
        ASSERT_EQ(lcd_set_mode(0, c.lcd_mode, 1), 0);
      } else {
        ASSERT_EQ(vout_setup_digital_mode(0, c.digital_mode, 1, 0), 0);
      }
      vout_set_ctrl(0, (1u << 24) | (1u << 25));
      // 100 ms covers several frames even at 50 Hz, where one takes 20 ms; frames() then shows
      // that the output really ran.
      dly_tsk(100);
      EXPECT_GT(model().frames(), 0u);
      outputs.flush();
    });
    EXPECT_TRUE(r.body_finished);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

// The output's clock is the video PLL's for every setting the clock code
// programs.
TEST(VoutRun, ClockFollowsEveryVideoPllSetting) {
  auto r = run_plain([] {
    // The match is to the hertz, also for rates with a 1000/1001 factor: 74250000 * 1000 / 1001 is
    // 74175824.18, asked for and expected back as 74175824.
    for (UW hz : {27000000u, 13486513u, 13500000u, 24545430u, 26973027u, 27027000u, 54000000u, 74175824u,
                  74250000u, 108000000u, 148351648u, 148500000u}) {
      SCOPED_TRACE(hz);
      ASSERT_EQ(rct_set_vout_pll(0, hz), 0);
      EXPECT_EQ(model().clock_hz(), hz);
    }
  });
  EXPECT_TRUE(r.body_finished);
}

// A fraction trim moves the clock by about the trim, either way.
TEST(VoutRun, FractionTrimMovesTheClockByTheTrim) {
  auto r = run_plain([] {
    for (UW hz : {26973027u, 27027000u, 74175824u, 74250000u, 24545430u}) {
      for (W trim : {1000, -1000}) {
        SCOPED_TRACE(testing::Message() << hz << " Hz trimmed by " << trim);
        // Set afresh for each trim, otherwise -1000 would start from the clock already moved by
        // +1000.
        ASSERT_EQ(rct_set_vout_pll(0, hz), 0);
        ASSERT_EQ(rct_adjust_pll_fraction(0, trim), 0);
        dly_tsk(10);
        const double got = static_cast<double>(model().clock_hz());
        // The tolerance is 50 Hz against a trim of 1000, so a trim with the wrong sign or with no
        // effect fails.
        EXPECT_NEAR(got, static_cast<double>(hz) + trim, 50.0);
      }
    }
  });
  EXPECT_TRUE(r.body_finished);
}

// A clock change while the output runs writes a new line.
TEST(VoutRun, OutputsLineFollowsAClockChangeWhileRunning) {
  const std::string out = tsup::temp_path("vout_run_change.txt");
  auto r = run_plain([&] {
    board::Outputs outputs(soc::current(), out);
    ASSERT_TRUE(outputs.ok());
    start_channel();
    ASSERT_EQ(vout_setup_digital_mode(0, 1, 1, 0), 0);
    vout_set_ctrl(0, (1u << 24) | (1u << 25));
    dly_tsk(100);
    // Only the PLL changes; the frame stays 1650 x 750, so the second line differs by the clock
    // and by the rate, 74250000 / 1237500 = 60.00.
    ASSERT_EQ(rct_set_vout_pll(0, 74250000u), 0);
    dly_tsk(100);
    outputs.flush();
  });
  EXPECT_TRUE(r.body_finished);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto first = text.find("vout run 1650x750 74175824 59.94");
  const auto second = text.find("vout run 1650x750 74250000 60.00");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second) << text;
}

// The display sets window start bit 15 (with the video layer) on every
// output: the run line still tells each mode's own frame and rate.
TEST(VoutRun, OutputsLineWithTheDisplaysLayerBits) {
  struct Case {
    int mode;
    const char* line;
  };
  const Case cases[] = {
      {1, "vout run 1650x750 74175824 59.94"},
      {2, "vout run 858x525 27000000 59.94"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string out = tsup::temp_path("vout_run_layer.txt");
    auto r = run_plain([&] {
      board::Outputs outputs(soc::current(), out);
      ASSERT_TRUE(outputs.ok());
      start_channel();
      ASSERT_EQ(vout_setup_digital_mode(0, c.mode, 1, 0), 0);
      // Comes before the start, so the first run line is already made with these bits set. They
      // must not be counted as part of a position or size.
      vout_set_interlace_bits(0, 1);
      vout_set_ctrl(0, (1u << 24) | (1u << 25));
      dly_tsk(100);
      outputs.flush();
    });
    EXPECT_TRUE(r.body_finished);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

TEST(LcdPanel, AdjustmentSlotsSendTheirWords) {
  auto r = run_plain([] {
    start_channel();
    spi_init();
    ASSERT_EQ(lcd_init(), 0);
    const auto& sl = soc::current().spi().log();
    struct Case {
      const char* what;
      // A plain function pointer with one int, so slots of different signatures fit one table;
      // each lambda fixes the id. Nothing is sent while the table is built, only when the loop
      // makes the call.
      int (*call)(int value);
      int value;
      int result;
      std::vector<std::uint16_t> words;
    };
    // Brightness is held to 0..127 and put in the low bits of 0x7000: 300 becomes 0x7f and gives
    // 0x707f, 63 gives 0x703f, -5 gives 0x7000. Rotate 1 sends 0x4000 and 0 sends 0x4003. An empty
    // word list with result 0 is a slot that accepts the call and sends nothing; -1 means that the
    // slot or the record is not there.
    const Case cases[] = {
        {"brightness 300", [](int v) { return lcd_set_brightness(0, v); }, 300, 0, {0x707f}},
        {"brightness 127", [](int v) { return lcd_set_brightness(0, v); }, 127, 0, {0x707f}},
        {"brightness 63", [](int v) { return lcd_set_brightness(0, v); }, 63, 0, {0x703f}},
        {"brightness 0", [](int v) { return lcd_set_brightness(0, v); }, 0, 0, {0x7000}},
        {"brightness -5", [](int v) { return lcd_set_brightness(0, v); }, -5, 0, {0x7000}},
        {"rotate 1", [](int v) { return lcd_set_rotate(0, v); }, 1, 0, {0x4000}},
        {"rotate 0", [](int v) { return lcd_set_rotate(0, v); }, 0, 0, {0x4003}},
        {"register", [](int v) { return lcd_write_reg(0, static_cast<UH>(v)); }, 0x1234, 0, {0x1234}},
        {"param2", [](int v) { return lcd_set_param2(0, v); }, 9, 0, {}},
        {"param3", [](int v) { return lcd_set_param3(0, v); }, 9, 0, {}},
        {"layer hook", [](int) { return lcd_call_slot5(0); }, 0, 0, {}},
        {"slot 7 (empty)", [](int) { return lcd_call_slot7(0); }, 0, -1, {}},
        {"register, id 1", [](int v) { return lcd_write_reg(1, static_cast<UH>(v)); }, 0x1234, -1, {}},
    };
    for (const Case& c : cases) {
      std::size_t mark = sl.size();
      EXPECT_EQ(c.call(c.value), c.result) << c.what;
      EXPECT_EQ(spi_words(mark), c.words) << c.what;
    }
    EXPECT_NE(log().find("brightness value is 300"), std::string::npos);
    EXPECT_NE(log().find("t15p00_wr_reg_api=0x1234"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished);
}

// ---------------------------------------------------------------- TV encoder

struct TvCase {
  int mode;
  std::uint32_t ctrl, mask, frame, sync0;
  std::uint32_t x0, x1, y0, y1;
  std::uint16_t w, h, field;
  // repeat is 2 for modes 5 and 6, whose window is twice the width in clocks: 1713 - 274 + 1 =
  // 1440 for 720 pixels.
  std::uint8_t rate, repeat;
  UW hz;
  const char* name;
};

TEST(TvEncoder, ModesProgramTimingAndConfigAndOnlyOneToEightAreAccepted) {
  auto r = run_plain([] {
    start_channel();
    ASSERT_EQ(dve_register(), 0);
    const TvCase cases[] = {
        {1, 0x0c4e0004u, 0xe1de7ff0u, 0x067102edu, 1u << 16, 260, 1539, 25, 744, 1280, 720, 720, 1, 1, 74175824,
         "Analog TV 720@60P"},
        {2, 0x0c4e0001u, 0xe1de7ff0u, 0x0359020cu, 1u << 16, 122, 841, 36, 518, 720, 480, 480, 1, 1, 27000000,
         "Analog TV 480P"},
        {3, 0x0c6e0006u, 0xe1fe7ff0u, 0x08970232u, 87u << 16 | 44, 192, 2111, 21, 560, 1920, 1080, 540, 0, 1, 74175824,
         "Analog TV 1080I"},
        {4, 0x0c4e0003u, 0xe1de7ff0u, 0x035f0270u, 1u << 16, 132, 851, 44, 619, 720, 576, 576, 50, 1, 27000000,
         "Analog TV 576P"},
        {5, 0x0c218000u, 0xe1f7fff0u, 0x06b30106u, 1u << 16, 274, 1713, 22, 261, 720, 480, 240, 0, 2, 27000000,
         "NTSC TV"},
        {6, 0x0c218002u, 0xe1f7fff0u, 0x06bf0138u, 1u << 16, 286, 1725, 23, 311, 720, 576, 288, 25, 2, 27000000,
         "PAL TV"},
        {7, 0x0c4e0005u, 0xe1de7ff0u, 0x07bb02edu, 1u << 16, 260, 1539, 25, 744, 1280, 720, 720, 50, 1, 74250000,
         "QX4 Analog TV 720@50P"},
        {8, 0x0c6e0007u, 0xe1fe7ff0u, 0x0a4f0232u, 87u << 16 | 44, 192, 2111, 21, 560, 1920, 1080, 540, 25, 1,
         74250000, "Analog TV 1080I"},
    };
    for (const TvCase& c : cases) {
      SCOPED_TRACE(c.mode);
      // Emptied for each mode, so entry 0 below is this mode's first write and not the previous
      // one's.
      model().clear_trace();
      ASSERT_EQ(tv_set_mode(0, c.mode, 2, 0), 0);
      ASSERT_FALSE(model().trace().empty());
      // A mode's first write must be the control register with bit 31 alone; the timing registers
      // are programmed after it.
      EXPECT_EQ(model().trace()[0].offset, VOUT_CTRL);
      EXPECT_EQ(model().trace()[0].value, 0x80000000u) << "reset request first";
      EXPECT_EQ(rct_get_vout_freq(), c.hz);
      EXPECT_EQ(model().clock_hz(), c.hz) << "the output runs at the video PLL's clock";
      EXPECT_EQ(reg(VOUT_FRAME_SIZE), c.frame);
      EXPECT_EQ(reg(VOUT_SYNC0), c.sync0);
      EXPECT_EQ(reg(VOUT_REGION_START), pos(c.x0, c.y0));
      EXPECT_EQ(reg(VOUT_REGION_END), pos(c.x1, c.y1));
      expect_ctrl(vout_get_channel(0)->ctrl, c.ctrl, c.mask, "control");
      const vout_config* cfg = vout_get_config(0);
      EXPECT_EQ(cfg->mode, c.mode);
      EXPECT_EQ(cfg->width, c.w);
      EXPECT_EQ(cfg->height, c.h);
      EXPECT_EQ(cfg->field_height, c.field);
      EXPECT_EQ(cfg->aspect, 2) << "option a";
      EXPECT_EQ(cfg->rate, c.rate);
      EXPECT_EQ(cfg->repeat, c.repeat);
      EXPECT_STREQ(cfg->name, c.name);
    }
    EXPECT_EQ(tv_set_mode(0, 9, 1, 0), -1);
    EXPECT_EQ(tv_set_mode(0, 0, 1, 0), -1);
    EXPECT_NE(log().find("Unsupported TVE mode"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(TvEncoder, AnalogTimingSetsByStandardAndOptions) {
  auto r = run_plain([] {
    start_channel();
    ASSERT_EQ(dve_register(), 0);
    // 525 lines with option b 1: the control word keeps bit 24.
    vout_get_channel(0)->tv_ctrl = 1u << 24 | 0x77u;
    ASSERT_EQ(tv_set_mode(0, 5, 2, 1), 0);
    // Bit 24 survives from the preset word while its 0x77 is replaced: the register reads
    // 0x798bb814.
    EXPECT_EQ(reg(VOUT_TV_CTRL), 1u << 24 | 0x788bb814u);
    EXPECT_EQ(reg(VOUT_TV_LINES), 0x6a5u);
    EXPECT_EQ(reg(0x478), 0x180005u);
    EXPECT_EQ(vout_get_config(0)->reserved1, 1) << "option b";
    ASSERT_EQ(tv_set_mode(0, 5, 2, 0), 0);
    // Option b 0 drops bit 23 of the word, 0x0b in place of 0x8b, and leaves the lines register at
    // 0.
    EXPECT_EQ(reg(VOUT_TV_CTRL), 1u << 24 | 0x780bb814u);
    EXPECT_EQ(reg(VOUT_TV_LINES), 0u);

    // 480P: the 525 word only; option b is 1 for it whatever the caller says.
    ASSERT_EQ(tv_set_mode(0, 2, 2, 0), 0);
    EXPECT_EQ(reg(VOUT_TV_CTRL), 1u << 24 | 0x3404d822u);

    // 625 lines: the timing words, with 0x49c left to the frame size.
    model().clear_trace();
    ASSERT_EQ(tv_set_mode(0, 6, 2, 1), 0);
    EXPECT_EQ(reg(VOUT_TV_CTRL), 1u << 24 | 0x048b781au);
    EXPECT_EQ(reg(VOUT_TV_LINES), 0x458u);
    const std::uint32_t want[] = {0x3fc03fffu, 0x3fc03fc0u, 0xffc03fc0u, 0x000ffe01u, 0x00fffffcu, 0x00ff00ffu,
                                  0xff00ff00u, 0xff00ff00u, 0xff00ff00u};
    // Nine words from 0x478 up to 0x498. The loop stops short of 0x49c, and the three words after
    // it are checked one by one.
    for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(reg(0x478 + 4 * i), want[i]) << std::hex << 0x478 + 4 * i;
    EXPECT_EQ(reg(0x4a0), 0xfc03fc00u);
    EXPECT_EQ(reg(0x4a4), 0xfc03fc03u);
    EXPECT_EQ(reg(0x4a8), 0x0003fc03u);
    EXPECT_EQ(reg(VOUT_FIELD2_HEIGHT) & 0x7ffu, 312u);

    // Option a 1: the control word becomes 0 and nothing else is set.
    ASSERT_EQ(tv_set_mode(0, 2, 1, 0), 0);
    EXPECT_EQ(reg(VOUT_TV_CTRL), 0u);
    // The analog-sync slot runs the set for the current mode (2).
    ASSERT_EQ(tv_set_analog_sync(0, 0), 0);
    // Bit 24 is missing this time: the zero written for option a 1 wiped it, so there was nothing
    // left to keep and the plain 0x3404d822 appears. Argument 0 writes the set and 1 clears the
    // word again.
    EXPECT_EQ(reg(VOUT_TV_CTRL), 0x3404d822u);
    ASSERT_EQ(tv_set_analog_sync(0, 1), 0);
    EXPECT_EQ(reg(VOUT_TV_CTRL), 0u);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(TvEncoder, SubcarrierIncrementsAndEncoderBit) {
  auto r = run_plain([] {
    start_channel();
    ASSERT_EQ(dve_register(), 0);
    // round(fsc / 27 MHz x 2^32) for NTSC (315/88 MHz) and PAL (4433618.75 Hz).
    auto bytes = [](double fsc) {
      // NTSC gives 315e6 / 88 / 27e6 * 2^32 = 569408543, or 0x21f07c1f, compared as the bytes
      // 0x1f, 0x7c, 0xf0, 0x21 from register 0x80 upward. PAL gives 705268427, or 0x2a098acb.
      std::uint32_t v = static_cast<std::uint32_t>(std::llround(fsc / 27e6 * 4294967296.0));
      return std::vector<std::uint32_t>{v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff, v >> 24};
    };
    auto read4 = [] {
      return std::vector<std::uint32_t>{reg(0x80), reg(0x84), reg(0x88), reg(0x8c)};
    };
    ASSERT_EQ(tv_program_525(0), 0);
    EXPECT_EQ(read4(), bytes(315e6 / 88));
    ASSERT_EQ(tv_program_625(0), 0);
    EXPECT_EQ(read4(), bytes(4433618.75));
    ASSERT_EQ(tv_set_encoder_bit(0, 1), 0);
    // 1 sets bit 5 alone and 0 clears it; the whole register is compared.
    EXPECT_EQ(reg(0xb8), 0x20u);
    ASSERT_EQ(tv_set_encoder_bit(0, 0), 0);
    EXPECT_EQ(reg(0xb8), 0u);
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace

namespace {

// The sync 1 and sync 2 selectors of each TV mode.
TEST(TvEncoderAudit, SyncOneAndTwoPerMode) {
  auto r = run_plain([] {
    start_channel();
    ASSERT_EQ(dve_register(), 0);
    struct Case {
      int mode;
      std::uint32_t s1_start, s1_end;
      int s2_start, s2_end;  // -1: not set by the mode
    };
    // Here the end is the full line length, 1650 for mode 1, where the digital set-up of the same
    // frame ends at 1649. The interlaced modes 3, 5, 6 and 8 have 0 and 1 for both syncs.
    const Case cases[] = {{1, 0, 1650, -1, -1}, {2, 0, 858, -1, -1}, {3, 0, 1, 0, 1}, {4, 0, 864, -1, -1},
                          {5, 0, 1, 0, 1},      {6, 0, 1, 0, 1},     {7, 0, 1980, -1, -1}, {8, 0, 1, 0, 1}};
    for (const Case& c : cases) {
      ASSERT_EQ(tv_set_mode(0, c.mode, 2, 0), 0);
      EXPECT_EQ(reg(VOUT_SYNC1) & 0x7fff7fffu, c.s1_end << 16 | c.s1_start) << c.mode;
      // A mode that leaves sync 2 alone is not checked, as the register may still hold an earlier
      // mode's value: mode 4 runs right after mode 3.
      if (c.s2_start >= 0) {
        EXPECT_EQ(reg(VOUT_SYNC2) & 0x7fff7fffu,
                  static_cast<std::uint32_t>(c.s2_end) << 16 | static_cast<std::uint32_t>(c.s2_start))
            << c.mode;
      }
    }
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace
