// The placeholders of the subsystems not built yet: the class entries of
// the other kinds register as the registry expects and refuse what they
// must; each placeholder answers as a camera without that subsystem and
// notes what it received.
#include <gtest/gtest.h>

#include <vector>

#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw_fixture.h"

namespace {

class Pending : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_pending_set_hook(nullptr);  // the placeholders' own answers
  }
};

TEST_F(Pending, PlayerEntry) {
  // The player core itself: mw_player_tests.
  // Nothing registered: each entry says so.
  EXPECT_EQ(mw_player_cmd(0xc0000001u, 0, 0), -1);
  EXPECT_TRUE(fake::logged("No player was registered."));
}

TEST_F(Pending, DspUsbAndImageAnswerAsAbsent) {
  // The DSP's words exist only in their own mode.
  EXPECT_EQ(iav_get_dsp_op_mode(), UNKNOWN_MODE);
  dsp_pending().encode_pts = 900;
  dsp_pending().decode_pts = 300;
  EXPECT_EQ(iav_get_encode_pts(), 0u);
  EXPECT_EQ(get_latest_pts(), 0xffffffffu);
  EXPECT_TRUE(fake::logged("get_latest_pts,dsp op is not DECODE_MODE"));
  std::uint32_t pts = 1, clk = 2;
  iav_get_decode_time(&pts, &clk);
  EXPECT_EQ(pts, 1u);
  EXPECT_EQ(clk, 2u);
  dsp_pending().mode = DECODE_MODE;
  EXPECT_EQ(get_latest_pts(), 300u);
  EXPECT_EQ(dsp_boot(0), -1);
  EXPECT_EQ(dsp_set_bitrate_realtime(256), -1);
  EXPECT_EQ(mw_pending_count("dsp_boot", 0), 1u);
  // USB: no class starts; the mass-storage mount table is kept.
  EXPECT_EQ(usb_class_init(1), -1);
  EXPECT_EQ(msc_mount(14), -1);
  EXPECT_TRUE(fake::logged("[msc] drive 14 is not valid..."));
  for (int d = 0; d < 14; ++d) EXPECT_EQ(msc_mount(d), 0);
  EXPECT_EQ(msc_mount(3), -1);
  EXPECT_TRUE(fake::logged("[msc] mount table is full..."));
  EXPECT_EQ(msc_unmount(3), 0);
  EXPECT_EQ(msc_is_mounted(3), 0);
  EXPECT_EQ(msc_unmount(3), -1);
  EXPECT_TRUE(fake::logged("[msc] drive 3 is not mounted..."));
  // The raw index partition on a board whose NAND is not started fails its
  // initialisation.
  nftl_pending_set_raw(nullptr);
  EXPECT_EQ(smp_in_use(), 0);
  EXPECT_EQ(nftl_get_part_ops()->init(2, 0), -1);
}

}  // namespace
