// AMP_rec_ wrappers: encode configurations, record builders, set-ups and
// encoder buffer sizing.
#include <gtest/gtest.h>

#include "fakes.h"
#include "mw/amp_rec.h"
#include "mw/registry.h"

namespace {

class AmpRec : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    amp_ids = amp_ids_t{};
    amp_ids.rec_av = 10;
    amp_ids.rec_photo = 11;
    amp_ids.rec_pccam = 12;
    amp_ids.rec_sound = 13;
    amp_mon_ids.cur_recorder = 10;
  }
};

TEST_F(AmpRec, EncodeConfigTable) {
  amp_encode_config_t c{};
  EXPECT_EQ(AMP_rec_select_encode_config(64, &c), 0);
  EXPECT_EQ(c.width, 1280);
  EXPECT_EQ(c.height, 960);
  EXPECT_EQ(c.scan, 1);
  EXPECT_EQ(c.rate, 25);
  EXPECT_EQ(AMP_rec_select_encode_config(65, &c), -1);
  EXPECT_TRUE(fake::logged("No such encode config 65"));
  AMP_rec_select_encode_config(52, &c);
  EXPECT_EQ(c.width + c.height + c.scan + c.rate, 0);
  AMP_rec_select_encode_config(56, &c);
  EXPECT_EQ(c.rate, 300);
}

TEST_F(AmpRec, CountInMillisecondsAndRefusalOfAny) {
  static const std::uint64_t ticks = 900000;
  fake::s().answer = [](const fake::Call& c) {
    if (c.cmd == 0xba00201bu) *reinterpret_cast<const std::uint64_t**>(c.p2) = &ticks;
    if (c.cmd == 0xba002085u) return c.p1 == 11 ? -3 : 0;
    return 0;
  };
  std::uint64_t ms = 0;
  AMP_rec_cmd_201b(&ms);
  EXPECT_EQ(ms, 10000u);
  EXPECT_EQ(AMP_rec_cmd_2085(1), -1);
  // 0x2016 goes to the PC camera only while it is current.
  AMP_rec_cmd_2016(1, 2, 3, 4);
  EXPECT_EQ(fake::s().calls.back().p1, 10);
  amp_mon_ids.cur_recorder = 12;
  AMP_rec_cmd_2016(1, 2, 3, 4);
  EXPECT_EQ(fake::s().calls.back().p1, 12);
}

TEST_F(AmpRec, BandRule) {
  EXPECT_EQ(amp_rec_band(25, 1000), 2000u);
  EXPECT_EQ(amp_rec_band(40, 1000), 2500u);
  EXPECT_EQ(amp_rec_band(4, 1000), 400u);
  EXPECT_TRUE(fake::logged("IAV memory size is too small , < 500ms"));
}

// Records live on the wrapper's stack: read them while the call is made.
std::vector<std::pair<VP_INT, std::string>> g_formats;
int capture_formats(const fake::Call& c) {
  if (c.cmd == 0xba002015u) {
    auto* r = reinterpret_cast<const VP_INT*>(c.p2);
    g_formats.emplace_back(r[0] * 100 + r[1], fake::narrow(reinterpret_cast<const char16_t*>(r[3])));
  }
  return 0;
}

TEST_F(AmpRec, SetupAvchdUsesMtsAndTdt) {
  amp_ids.avchdmux = 1;
  amp_ids.avchdthmmux = 2;
  amp_ids.exifmux = 11;
  g_formats.clear();
  fake::s().answer = capture_formats;
  AMP_rec_setup(0, 0x1002);
  ASSERT_GE(g_formats.size(), 4u);
  EXPECT_EQ(g_formats[0], (std::pair<VP_INT, std::string>{0 * 100 + 1, "MTS"}));
  bool tdt = false;
  for (auto& f : g_formats) tdt |= f == std::pair<VP_INT, std::string>{8 * 100 + 2, "TDT"};
  EXPECT_TRUE(tdt);
  fake::s().calls.clear();
  fake::s().answer = [](const fake::Call& c) { return c.cmd == 0xba00207cu ? -1 : 0; };
  EXPECT_EQ(AMP_rec_setup(0, 3), -1);
  EXPECT_TRUE(fake::logged("Recorder no support this mux_format"));
}

TEST_F(AmpRec, Cmd2068WindowForAvchdAndMuxerParameter) {
  amp_ids.avchdmux = 1;
  amp_ids.mp4mux = 7;
  amp_ids.avimux = 14;
  std::vector<VP_INT> window;
  static std::vector<VP_INT> values;
  values.clear();
  fake::s().answer = [&window](const fake::Call& c) {
    if (c.who == "format" && c.cmd == 0xb3000004u) values.push_back(reinterpret_cast<const VP_INT*>(c.p2)[2]);
    if (c.cmd == 0xba002068u) return 1;
    if (c.cmd == 0xba00206au) return 2;
    if (c.cmd == 0xba002069u) {
      auto* r = reinterpret_cast<const VP_INT*>(c.p2);
      window.assign(r, r + 4);
    }
    return 0;
  };
  AMP_rec_cmd_2068(2);
  EXPECT_EQ(window, (std::vector<VP_INT>{416, 240, 240, 55}));
  EXPECT_EQ(values, (std::vector<VP_INT>{0x2000, 0x2000}));
}

}  // namespace
