// USB-class wrappers: one running class, stop rules, mass-storage forwards.
#include <gtest/gtest.h>

#include <string>

#include "fakes.h"
#include "mw/amp_usb.h"

namespace {

// Tests of the USB-class wrappers against a fake USB layer. At most one class runs at a time: a
// start is refused while another runs, and a stop returns the state to 0 only when the controller
// has released. Each test begins from no running class, because that state lives in the module and
// not in the fixture.
class AmpUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    mw_usb_reset_for_test();
  }
};

TEST_F(AmpUsb, OneClassAtATime) {
  EXPECT_EQ(mw_usb_stop_class(), -1);
  EXPECT_EQ(mw_usb_start_msc_class(), 0);
  EXPECT_EQ(mw_usb_get_class(), 1);
  EXPECT_EQ(mw_usb_start_aaa_class(), -1);
  EXPECT_TRUE(fake::logged("Please stop running class before start AAA class"));
  EXPECT_EQ(mw_usb_start_video_class(), -1);
  EXPECT_EQ(mw_usb_stop_class(), 0);
  EXPECT_EQ(mw_usb_get_class(), 0);
  EXPECT_EQ(fake::count_calls("usb_class_final", 0), 1);
  // A failed start leaves no class running: the stop after it answers -1.
  fake::s().answer = [](const fake::Call& c) { return c.who == "usb_class_init" ? -1 : 0; };
  // The start answers 0 although the class init failed, so its result alone does not tell whether
  // a class is running; mw_usb_get_class does.
  EXPECT_EQ(mw_usb_start_class4(), 0);
  EXPECT_EQ(mw_usb_get_class(), 0);
  EXPECT_EQ(mw_usb_stop_class(), -1);
}

TEST_F(AmpUsb, ControllerThatDoesNotReleaseKeepsTheClass) {
  mw_usb_start_video_class();
  fake::s().answer = [](const fake::Call& c) { return c.who == "udc_is_initialized" ? 1 : 0; };
  // The controller still reports itself initialized, so class 7 stays recorded as running.
  EXPECT_EQ(mw_usb_stop_class(), -2);
  EXPECT_TRUE(fake::logged("Release failed"));
  EXPECT_EQ(mw_usb_get_class(), 7);
}

TEST_F(AmpUsb, MassStorageForwards) {
  // One bit per drive: 0x2005 is bits 0, 2 and 13.
  mw_msc_mount_mask(0x2005);
  std::vector<std::uint32_t> drives;
  for (const auto& c : fake::s().calls)
    if (c.who == "msc_mount") drives.push_back(c.cmd);
  EXPECT_EQ(drives, (std::vector<std::uint32_t>{0, 2, 13}));
  // Drive 14 is one past the highest mounted above and is refused.
  EXPECT_EQ(mw_msc_set_inquiry(14, "a", "b", "c"), -1);
  std::uint32_t info[3] = {};
  EXPECT_EQ(mw_msc_get_drive_info(3, info), 0);
  EXPECT_EQ(fake::count_calls("msc_get_drive_status", 3), 1);
  EXPECT_EQ(mw_msc_get_drive_info(14, info), -1);
  EXPECT_EQ(mw_usb_get_power_option(), 1);
}

TEST_F(AmpUsb, VersionQueriesReachTheUsbLayer) {
  const std::string text = mw_usb_msc_version();
  EXPECT_EQ(text.rfind("Mass Storage: ", 0), 0u) << text;
  EXPECT_EQ(fake::count_calls("usb_msc_version", 0), 1);
  mw_usb_stack_version();
  EXPECT_EQ(fake::count_calls("usb_stack_version", 0), 1);
}

}  // namespace
