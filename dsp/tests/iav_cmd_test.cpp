// The debug shell command "iav".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/cmd.h"
#include "dsp/transport.h"
#include "dsp_util.h"
#include "storage/ff.h"
#include "test_support/card_image.h"

namespace {

// Runs the iav shell command through its argc/argv entry point and judges it by return value, the
// log switch it flips and the text it leaves on the console. The return value alone says little,
// since a bad argument or a dump that writes nothing also gives 0, so the tests search the log.
// Switches are set first, then transport calls are made, and the log is read after them. The last
// test boots with a card image, fills the message ring past its size and compares the dumped file
// byte for byte.
int iav(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to this function's own copies of the strings, so they are writable but
  // valid only until the call returns.
  for (auto& a : args) argv.push_back(a.data());
  return iav_cmd(static_cast<int>(argv.size()), argv.data());
}

TEST(IavCmd, UsageSwitchesAndResults) {
  auto r = dsptest::run([] {
    EXPECT_EQ(iav({"iav"}), -1);
    EXPECT_EQ(iav({"iav", "bogus"}), -1);
    EXPECT_EQ(iav({"iav", "dsp_cmd"}), 0);          // no argument: usage
    EXPECT_EQ(iav({"iav", "cmd_dbg", "maybe"}), 0);  // neither on nor off: usage
    EXPECT_EQ(dsp_cmd_log_is_on(), 0);
    EXPECT_EQ(iav({"iav", "idsp_cmd", "on"}), 0);
    EXPECT_EQ(dsp_cmd_log_is_on(), 1);
    EXPECT_EQ(iav({"iav", "idsp_cmd", "off"}), 0);
    EXPECT_EQ(iav({"iav", "vid_enc"}), 0);
    EXPECT_EQ(iav({"iav", "dsp_ver"}), 0);
    EXPECT_EQ(iav({"iav", "iav_dump", "d:\\x.txt"}), 0);
    EXPECT_EQ(iav({"iav", "iav_dump"}), 0);
    // Echo of every ring write.
    EXPECT_EQ(iav({"iav", "cmd_dbg", "on"}), 0);
    std::uint32_t rec[2] = {0x1009, 1};
    EXPECT_EQ(dsp_cmd_ring_write(0, rec, 8, 0), 0);
    // The same record goes in twice, and both writes must be echoed, hence the count of 2 below.
    EXPECT_EQ(dsp_cmd_ring_write(0, rec, 8, 0), 0);
    std::string log = dsptest::log();
    std::size_t count = 0;
    for (std::size_t at = log.find("wr to ring 0x1009, "); at != std::string::npos;
         at = log.find("wr to ring 0x1009, ", at + 1))
      ++count;
    EXPECT_EQ(count, 2u);
    std::size_t usage = 0;
    for (std::size_t at = log.find("Usage: iav [info] op"); at != std::string::npos;
         at = log.find("Usage: iav [info] op", at + 1))
      ++usage;
    // The first four calls account for these; the later ones must not print the usage text.
    EXPECT_EQ(usage, 4u);
    EXPECT_NE(log.find("ERR: iavobj not exist"), std::string::npos);
    EXPECT_NE(log.find("iav_dump not enabled"), std::string::npos);
    EXPECT_NE(log.find("no path_file_name"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// "vdsp" and "dsp_cmd" switch what reaches the console.
TEST(IavCmd, VdspAndDspCmdSwitchesShowOnTheConsole) {
  auto r = dsptest::run([] {
    auto count = [](const std::string& text, const std::string& what) {
      std::size_t n = 0;
      for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(iav({"iav", "cmd_dbg", "on"}), 0);
    dsp_cmd_disable(0);  // the vdsp echo is off: silent
    EXPECT_EQ(iav({"iav", "vdsp", "on"}), 0);
    dsp_cmd_disable(0);  // both on: echoed
    dsp_cmd_enable(0);
    EXPECT_EQ(iav({"iav", "vdsp", "off"}), 0);
    dsp_cmd_enable(0);
    EXPECT_EQ(iav({"iav", "cmd_dbg", "off"}), 0);
    std::string log = dsptest::log();
    // Two disables and two enables were issued, but only the pair made with both switches on may
    // show.
    EXPECT_EQ(count(log, "CMD DISABLE"), 1u);
    EXPECT_EQ(count(log, "CMD ENABLE"), 1u);
    // "dsp_cmd on" dumps the system commands, "off" silences them.
    EXPECT_EQ(iav({"iav", "dsp_cmd", "on"}), 0);
    EXPECT_EQ(dsp_cmd_hd_echo_setup(1), 0);
    EXPECT_EQ(iav({"iav", "dsp_cmd", "off"}), 0);
    EXPECT_EQ(dsp_cmd_hd_echo_setup(1), 0);
    // Read again because the earlier copy predates the two echo setups, of which only the first
    // may be dumped.
    log = dsptest::log();
    EXPECT_EQ(count(log, "# hd echo setup command"), 1u);
    EXPECT_EQ(count(log, "DSP_LOG: cmd_code = 0x100A"), 1u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The message ring after it wrapped, dumped to the card: the newest 15360
// bytes, oldest first.
TEST(IavCmd, DumpAfterTheRingWrappedHoldsTheNewestBytesOldestFirst) {
  tsup::require_tool("mkfs.fat");
  tsup::require_tool("mcopy");
  std::string img = tsup::fat_image("iavdump.img", 64, 32);
  std::string all;
  fwh::Options o;
  o.card = img;
  o.bootopt = "iav=disable";
  fwh::Run r = fwh::boot(
      [&] {
        // Drive D is mounted once the card manager has the card.
        for (int i = 0; i < 500; ++i) {
          // Opening for write fails until the mount is done, so this polls up to 500 times, 10
          // ticks apart.
          ff_file_t* f = ff_fopen("d:\\probe.txt", "w");
          if (f != nullptr) {
            ff_fclose(f);
            break;
          }
          dly_tsk(10);
        }
        EXPECT_EQ(iav({"iav", "iav_dump", "d:\\iav.txt"}), 0);
        EXPECT_EQ(iav({"iav", "iavmsginit"}), 0);
        EXPECT_EQ(iav({"iav", "iav_dump", "d:\\iav.txt"}), 0);  // nothing logged yet
        for (int i = 0; i < 700; ++i) {
          char text[64];
          std::snprintf(text, sizeof text, "line %04d of the message log", i);
          iav_msg_log(1, 0, "%s", text);
          all += text;
          // The text is logged without a line end, yet the dump is expected to hold one after each
          // message.
          all += '\n';
        }
        EXPECT_EQ(iav({"iav", "iav_dump", "d:\\iav.txt"}), 0);
        fwh::drain_log();
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("iav_dump not enabled"), std::string::npos);
  EXPECT_NE(r.console.find("no iav msg to dump"), std::string::npos);
  EXPECT_NE(r.console.find("iav msg d:\\iav.txt dump ok"), std::string::npos);
  ASSERT_GT(all.size(), 15360u);
  std::string out = tsup::temp_path("iav.txt");
  int st = 0;
  // The file is read from the image with host tools once the run is over, independently of the
  // firmware's own file code.
  tsup::mtools("mcopy -n ::iav.txt " + out, img, &st);
  ASSERT_EQ(st, 0);
  auto got = tsup::read_file(out);
  EXPECT_EQ(std::string(got.begin(), got.end()), all.substr(all.size() - 15360));
  tsup::expect_fsck_clean(img);
}

}  // namespace
