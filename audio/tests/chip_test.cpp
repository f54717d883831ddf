// The codec chip driver, the ADDA lock and the audio PLL against the board's
// TLV320AIC31 and clock-controller models.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/adda.h"
#include "audio/api.h"
#include "audio/pll.h"
#include "audio/rate.h"
#include "fw_harness.h"
#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/i2s.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Ev = board::Tlv320aic31::Event;

board::Tlv320aic31& codec() { return fwh::board().codec(); }

fwh::Run run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

// The chip's log as "L H w0=00 r37 ..." (reset line low / high, writes,
// reads).
std::string events(std::size_t from = 0) {
  std::string s;
  const auto& ev = codec().events();
  for (std::size_t i = from; i < ev.size(); ++i) {
    char t[16];
    switch (ev[i].kind) {
      case Ev::ResetLow: std::snprintf(t, sizeof t, "L"); break;
      case Ev::ResetHigh: std::snprintf(t, sizeof t, "H"); break;
      case Ev::Write: std::snprintf(t, sizeof t, "w%d=%02x", ev[i].reg, ev[i].value); break;
      case Ev::Read: std::snprintf(t, sizeof t, "r%d", ev[i].reg); break;
    }
    if (!s.empty()) s += ' ';
    s += t;
  }
  return s;
}

// The chip's power-on sequence, written out from the chip's start-up
// order on a chip that reset to zeros.
const char* const kCodecStart =
    "L H w0=00 w1=80 w0=00 r7 w7=00 w2=00 r7 w7=0a r9 w9=08 "
    "w12=3a w14=80 w15=50 w16=50 w17=ff w18=ff w19=7c w24=78 w21=80 w22=84 r25 w25=40 "
    "w26=00 w29=00 w27=70 w30=70 w32=16 w33=16 r36 "
    "w37=c0 w40=80 w42=20 w43=00 w44=00 w47=80 w64=80 w51=9d w65=5f w82=80 w92=80 w86=0d w93=0d "
    // the playback path: DAC mute, the path, ADC off, DAC unmute
    "r37 r43 w43=80 r44 w44=80 w0=00 w107=00 w12=00 w37=c0 r19 w19=78 r22 w22=80 "
    "r37 r43 w43=00 r44 w44=00 "
    // unmuted once more, then the closing read
    "r37 r43 w43=00 r44 w44=00 r94";

TEST(AudioChip, ClockStartResetsAndProgramsTheCodecAndLocksThePll) {
  fwh::Run r = run([] {
    ASSERT_GT(audio_adda_flag_init(), 0);
    audio_clk_setting[0] = 0;
    audio_clk_setting[3] = 2;
    audio_clk_init();
    // The codec start, then the rate (48 kHz: bit 7 of register 7 clear).
    EXPECT_EQ(events(), std::string(kCodecStart) + " w0=00 r7 w7=0a w2=00");
    const auto& ev = codec().events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_GE(ev[1].t - ev[0].t, 1990 * sim::kUs) << "reset held low 2 ms (one tick phase)";
    EXPECT_LT(ev[1].t - ev[0].t, 3 * sim::kMs);
    EXPECT_TRUE(codec().errors().empty());
    // The chip answers what was written; the ADC stays off for playback.
    EXPECT_EQ(codec().reg(65), 0x5f);
    EXPECT_FALSE(codec().adc_on(0));
    EXPECT_FALSE(codec().dac_muted(0));
    EXPECT_FALSE(codec().dac_muted(1));
    // The flag is free again after the three steps.
    T_RFLG f{};
    ASSERT_EQ(ref_flg(audio_adda_flag_id(), &f), E_OK);
    EXPECT_EQ(f.flgptn, 1u);

    soc::Rct& rct = fwh::board().soc().rct();
    EXPECT_EQ(rct.peek(0x124), 0x3f770000u);
    EXPECT_EQ(rct.peek(0x12c), 0x00069300u);
    EXPECT_EQ(rct.peek(0x5c), 0x00010011u);
    EXPECT_EQ(rct.peek(0x60), 0x00010001u);
    EXPECT_EQ(rct.peek(0x58), 0x7949801eu);
    EXPECT_EQ(rct.peek(0x54), 0x0e031109u);
    EXPECT_EQ(readl(0x7017002c) & 0x80u, 0x80u);
    EXPECT_EQ(rct.audio_mclk_hz(), 12288000u);
    EXPECT_EQ(audio_pll_master_clock(), 12288000u);
  });
  EXPECT_EQ(r.console.find("audio pll lock fail"), std::string::npos) << r.console;
}

// What one audio_pll_config call leaves behind.
struct PllCase {
  UB source;
  UB index;
  UW video_clock;       // the clock sources 1 and 2 take
  UW integer, fraction; // words expected (post-divider 0x00010001)
  UW control;
  UW mclk;              // 0: refused, nothing changes
  const char* message;  // on the console, or nullptr
};

TEST(AudioChip, PllConfigurationByReferenceAndRateIndex) {
  const PllCase cases[] = {
      // the crystal, first, middle and last rate
      {0, 0, 0, 0x0001000f, 0x5c28f5c3, 0x0e021108, 18432000, nullptr},
      {0, 2, 0, 0x00010011, 0x7949801e, 0x0e031108, 12288000, nullptr},
      {0, 14, 0, 0x0001002c, 0x04c756b3, 0x0e081108, 2048000, nullptr},
      // 13.5 MHz: twice the multiplier of the crystal
      {1, 2, 13500000, 0x00010022, 0xf293003c, 0x0e031108, 12288000, nullptr},
      // 148.5 MHz from source 2
      {2, 2, 148500000, 0x00010003, 0x2d532e91, 0x0e031108, 12288000, nullptr},
      // an unknown reference: row 0
      {1, 2, 50000000, 0x00010022, 0xf293003c, 0x0e031108, 12288000, "Unsupport Audio PLL Source CLK Rate"},
      // refused: source 3, index 15
      {3, 2, 0, 0, 0, 0, 0, "audio_pll_config(): ERR"},
      {0, 15, 0, 0, 0, 0, 0, "audio_pll_config(): ERR"},
  };
  for (const PllCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << int(c.source) << " index " << int(c.index) << " clock "
                                    << c.video_clock);
    fwh::Run r = run([&c] {
      rct_record_audio_clk(c.video_clock);
      soc::Rct& rct = fwh::board().soc().rct();
      UW before = rct.peek(0x5c);
      audio_pll_config(c.source, c.index);
      if (c.mclk == 0) {
        EXPECT_EQ(rct.peek(0x5c), before);
        EXPECT_EQ(audio_pll_master_clock(), 12288000u);
        return;
      }
      EXPECT_EQ(rct.peek(0x5c), c.integer);
      EXPECT_EQ(rct.peek(0x58), c.fraction);
      EXPECT_EQ(rct.peek(0x60), 0x00010001u);
      EXPECT_EQ(rct.peek(0x54), c.control + 1);
      EXPECT_EQ(rct.peek(0xa4) & 0xffu, c.source == 0 ? 0u : 1u);
      EXPECT_EQ(rct.peek(0xb4) & 0xffu, c.source == 2 ? 1u : 0u);
      EXPECT_EQ(rct.audio_mclk_hz(), c.mclk);
      EXPECT_EQ(audio_pll_master_clock(), c.mclk);
    });
    if (c.message) {
      EXPECT_NE(r.console.find(c.message), std::string::npos) << r.console;
    }
    EXPECT_EQ(r.console.find("audio pll lock fail"), std::string::npos) << r.console;
  }
}

// The PLL mode a service asks for selects the source of the current rate;
// an unknown mode is told and runs from the crystal.
TEST(AudioChip, PllModeSelectsTheSource) {
  struct Case {
    UB mode, source;
    bool told;
  } cases[] = {{1, 1, false}, {2, 2, false}, {0, 0, false}, {3, 0, true}, {0xff, 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(k.mode));
    fwh::Run r = run([&k] {
      rct_record_audio_clk(13500000);
      audio_clk_setting[0] = 1;  // not the crystal: mode 0 and the refusals change it
      audio_clk_setting[3] = 2;
      audio_pll_reset_update();
      aud_set_pll_mode(k.mode);
      EXPECT_EQ(audio_clk_setting[0], k.source);
      soc::Rct& rct = fwh::board().soc().rct();
      EXPECT_EQ(rct.peek(0xa4) & 0xffu, k.source == 0 ? 0u : 1u);
      EXPECT_EQ(rct.peek(0xb4) & 0xffu, k.source == 2 ? 1u : 0u);
      EXPECT_EQ(audio_pll_master_clock(), 12288000u);
    });
    EXPECT_EQ(r.console.find("Audio PLL: Unsupported PLL Mode, use 27MHz Crystal") != std::string::npos, k.told)
        << r.console;
  }
}

TEST(AudioChip, PllModelLocksOnlyOnTableWords) {
  run([] {
    audio_pll_config(0, 2);
    soc::Rct& rct = fwh::board().soc().rct();
    ASSERT_EQ(rct.audio_mclk_hz(), 12288000u);
    // One fraction bit off: the PLL never locks.
    writel(0x70170058, 0x7949801fu);
    writel(0x70170054, 0x0e031109u);
    dly_tsk(20);
    EXPECT_EQ(readl(0x7017002c) & 0x80u, 0u);
    EXPECT_EQ(rct.audio_mclk_hz(), 0u);
    // A row of another reference while the crystal is selected: no lock.
    writel(0x7017005c, 0x00010022u);
    writel(0x70170058, 0xf293003cu);
    writel(0x70170054, 0x0e031109u);
    dly_tsk(20);
    EXPECT_EQ(readl(0x7017002c) & 0x80u, 0u);
    // The firmware's programming finds the lock again.
    audio_pll_config(0, 7);
    EXPECT_EQ(rct.audio_mclk_hz(), 6144000u);
  });
}

TEST(AudioChip, VolumeSetsBothDacChannelsAndClampsAboveFull) {
  run([] {
    tlv320aic31_init();
    struct {
      UW vol;
      UB reg;
    } const cases[] = {{0, 0x7f}, {1, 0x7e}, {64, 0x3f}, {126, 1}, {127, 0}, {128, 0}, {255, 0}, {0xffffffffu, 0}};
    for (const auto& c : cases) {
      aud_adda_set_volume(c.vol);
      EXPECT_EQ(codec().reg(43), c.reg) << "vol " << c.vol;
      EXPECT_EQ(codec().reg(44), c.reg) << "vol " << c.vol;
      EXPECT_FALSE(codec().dac_muted(0)) << "vol " << c.vol;
    }
    EXPECT_DOUBLE_EQ(codec().dac_gain_db(1), 0.0);
  });
}

TEST(AudioChip, BypassOnlyForZeroOrOne) {
  fwh::Run r = run([] {
    tlv320aic31_init();
    aud_adda_bypass_on();
    for (int reg : {88, 91, 63, 67}) EXPECT_EQ(codec().reg(reg), 0x80) << reg;
    EXPECT_TRUE(codec().bypass());
    EXPECT_EQ(codec().play(0, 0, 1000), 1000) << "the microphone reaches the speaker";
    std::size_t n = codec().events().size();
    tlv320aic31_set_bypass(2);
    EXPECT_EQ(codec().events().size(), n) << "nothing written";
    EXPECT_TRUE(codec().bypass());
    aud_adda_bypass_off();
    EXPECT_FALSE(codec().bypass());
    EXPECT_EQ(codec().play(0, 0, 1000), 0);
  });
  EXPECT_NE(r.console.find("tlv320aic31_set_bypass has wrong parameter !!!"), std::string::npos);
}

TEST(AudioChip, AdcPowerFollowsMuteAndTheSelectedInput) {
  run([] {
    tlv320aic31_init();
    aud_adda_set_record_path();
    EXPECT_TRUE(codec().adc_on(0));
    EXPECT_TRUE(codec().adc_on(1));
    // Muted: off, and later record paths keep it off.
    aud_adda_set_adc_mute(1);
    EXPECT_FALSE(codec().adc_on(0));
    aud_adda_set_record_path();
    EXPECT_FALSE(codec().adc_on(0));
    EXPECT_FALSE(codec().adc_on(1));
    aud_adda_set_adc_mute(5);
    aud_adda_set_record_path();
    EXPECT_FALSE(codec().adc_on(0)) << "any mute value above 1 mutes";
    aud_adda_set_adc_mute(0);
    EXPECT_TRUE(codec().adc_on(0));

    // Input selection active, input A at level 0 (not connected): off.
    tlv320aic31_get_input()->active = 1;
    aud_adda_set_input_gain(0x10 | 0);
    aud_adda_set_input(1);
    aud_adda_set_record_path();
    EXPECT_FALSE(codec().adc_on(0));
    // Level by level: gain code {15, 8, 6, 4, 3, 2, 1, 0}, 1.5 dB a step.
    struct {
      UB level;
      int code;
    } const levels[] = {{1, 8}, {3, 4}, {6, 1}, {7, 0}, {9, 0}};
    for (const auto& l : levels) {
      aud_adda_set_input_gain(static_cast<UB>(0x10 | l.level));
      aud_adda_set_record_path();
      EXPECT_EQ(tlv320aic31_get_input()->gain_a, l.code) << int(l.level);
      EXPECT_EQ((codec().reg(21) >> 3) & 0x0f, l.code) << int(l.level);
      EXPECT_EQ((codec().reg(22) >> 3) & 0x0f, l.code) << int(l.level);
      EXPECT_TRUE(codec().adc_on(0)) << int(l.level);
      EXPECT_DOUBLE_EQ(codec().adc_gain_db(1), -1.5 * l.code) << int(l.level);
    }
    EXPECT_EQ(codec().capture(0, 1000), 1000);
    tlv320aic31_get_input()->active = 0;
  });
}

TEST(AudioChip, OutputMaskSetsTheLineAndHeadphoneBits) {
  run([] {
    tlv320aic31_init();
    aud_adda_set_output(0x0f);
    EXPECT_EQ(codec().reg(65), 0x5f);
    EXPECT_EQ(codec().reg(86), 0x0d | 0x09);
    EXPECT_EQ(codec().reg(93), 0x0d | 0x09);
    aud_adda_set_output(0);
    EXPECT_EQ(codec().reg(65), 0x56);
    EXPECT_EQ(codec().reg(86), 0x04);
    EXPECT_EQ(codec().reg(93), 0x04);
  });
}

TEST(AudioChip, RateCodesAndFittedRates) {
  struct {
    UW rate;
    UB code0, code1;
    UW fitted;
  } const cases[] = {{8000, 14, 1, 8000},   {11025, 13, 1, 11025}, {12000, 12, 1, 12000}, {16000, 11, 1, 16000},
                     {22050, 8, 1, 22050},  {24000, 7, 1, 24000},  {32000, 6, 1, 32000},  {44100, 3, 1, 44100},
                     {48000, 2, 1, 48000},  {96000, 0xff, 0xff, 48000}, {0, 0xff, 0xff, 48000},
                     {44101, 0xff, 0xff, 48000}};
  run([&cases] {
    for (const auto& c : cases) {
      UB out[2] = {0, 0};
      aud_adda_rate_code(c.rate, out);
      EXPECT_EQ(out[0], c.code0) << c.rate;
      EXPECT_EQ(out[1], c.code1) << c.rate;
      UB b = 7;
      EXPECT_EQ(aud_adda_fit_rate(c.rate, &b), c.fitted) << c.rate;
      EXPECT_EQ(b, 0);
    }
  });
}

// The oversampling ratio the HDMI audio path asks for is the master
// clock over the rate in use: 256 at each rate the PLL table serves, 384
// when the master clock is the 18.432 MHz row under 48 kHz.
TEST(AudioChip, OversamplingIsTheMasterClockOverTheRate) {
  run([] {
    for (UW rate : {48000u, 44100u, 32000u, 22050u, 8000u, 48000u}) {
      audio_apply_rate(rate, 1);
      EXPECT_EQ(audio_get_used_rate(), rate);
      EXPECT_EQ(aud_get_oversampling(), 256) << rate << " Hz, master clock " << audio_pll_master_clock();
    }
    audio_pll_config(0, 0);
    EXPECT_EQ(audio_pll_master_clock(), 18432000u);
    EXPECT_EQ(aud_get_oversampling(), 384);
    audio_pll_config(0, 2);
    EXPECT_EQ(aud_get_oversampling(), 256);
  });
}

// A caller that finds the chip busy past the 10 ms wait keeps waiting: its
// registers go out only after the holder is done, and the flag is set once.
TEST(AudioChip, AddaWaiterKeepsWaitingForTheHolder) {
  fwh::Run r = run([] {
    ID flag = audio_adda_flag_init();
    ASSERT_GT(flag, 0);
    tlv320aic31_init();
    sim::Time released = 0;
    FLGPTN got = 0;
    ASSERT_EQ(wai_flg(flag, 1, TWF_ANDW, &got), E_OK);  // this task holds the chip
    ID done = 0;
    T_CSEM cs{TA_TFIFO, 0, 1};
    done = acre_sem(&cs);
    ASSERT_GT(done, 0);
    fwh::spawn(100, [done] {
      aud_adda_dac_mute();
      sig_sem(done);
    });
    std::size_t n = codec().events().size();
    dly_tsk(35);
    EXPECT_EQ(codec().events().size(), n) << "no register touched while held";
    released = sim::now();
    set_flg(flag, 1);
    ASSERT_EQ(twai_sem(done, 100), E_OK);
    ASSERT_GT(codec().events().size(), n);
    EXPECT_GE(codec().events()[n].t, released);
    EXPECT_TRUE(codec().dac_muted(0));
    T_RFLG f{};
    ASSERT_EQ(ref_flg(flag, &f), E_OK);
    EXPECT_EQ(f.flgptn, 1u) << "free again";
    // A caller that never held the flag does not set it.
    ASSERT_EQ(wai_flg(flag, 1, TWF_ANDW, &got), E_OK);
    ASSERT_EQ(del_flg(flag), E_OK);
    aud_adda_dac_unmute();  // the flag is gone: the wait fails at once
    EXPECT_FALSE(codec().dac_muted(0));
  });
  EXPECT_NE(r.console.find("Wait aud adda Flag TimeOut"), std::string::npos);
  EXPECT_EQ(r.console.find("Set aud adda Flag Fail"), std::string::npos) << r.console;
}

// The committed table is the tool's output, and every row gives the crystal
// row's product: reference x (integer + fraction / 2^32) within rounding.
TEST(AudioChip, PllTableIsTheToolsAndEachRowKeepsTheProduct) {
  tsup::require_tool(tsup::python3());
  int st = 0;
  std::string cpp = tsup::run(tsup::python3() + " " + std::string(AUDIO_TEST_DIR) + "/../../tools/audio_pll.py --cpp", &st);
  ASSERT_EQ(st, 0) << cpp;
  EXPECT_EQ(cpp, tsup::read_text(std::string(AUDIO_TEST_DIR) + "/../chip/audio_pll_table.inc"));
  const std::string script =
      "import re,sys\n"
      "t=open(sys.argv[1]).read()\n"
      "refs=[int(x) for x in re.search(r'kReferenceHz\\[16\\] = \\{([^}]*)\\}',t).group(1).split(',') if x.strip()]\n"
      "rows=re.findall(r'\\{\\s*// \\d+ Hz\\n((?:\\s*\\{[^}]*\\},\\n)+)',t)\n"
      "assert len(refs)==16 and len(rows)==16\n"
      "ents=[[tuple(int(v,16) for v in e) for e in re.findall(r'\\{(0x\\w+), (0x\\w+), (0x\\w+), (0x\\w+)\\}',r)] for r in rows]\n"
      "base=[(e[0]&0xffff)+e[2]/2**32 for e in ents[2]]\n"
      "for ref,row in zip(refs,ents):\n"
      "  assert len(row)==15\n"
      "  for i,e in enumerate(row):\n"
      "    assert e[1]==ents[2][i][1] and e[3]==ents[2][i][3]\n"
      "    p=ref*((e[0]&0xffff)+e[2]/2**32)\n"
      "    assert abs(p-27e6*base[i])<1e-6*p,(ref,i)\n"
      "print('ok')\n";
  const std::string path = tsup::temp_path("audio_pll_check.py");
  std::ofstream(path) << script;
  std::string out = tsup::run(tsup::python3_stdlib() + " " + path + " " + std::string(AUDIO_TEST_DIR) + "/../chip/audio_pll_table.inc", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
