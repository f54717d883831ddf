// The USB cable on the whole camera: VBUS from a charger raises the cable
// line, the driver's poll reports it once, and the framework finds no host
// on the lines (no bus reset, nothing configured) and takes it for a
// charger; pulling the cable is reported once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "camera_run.h"

namespace {

using namespace camtest;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CameraUsbCableRun, AChargerIsTakenForChargingAndUnpluggingIsSeenOnce) {
  const std::string nand = default_nand("usb_cable_nand.img");
  const CameraRun r = run_script("12s usb charger\n16s usb unplug\n18s usb charger\n22s usb unplug\n24s quit\n",
                                 "--nand " + nand + " --direct");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "usb cable is inserted"), 2) << r.out;
  EXPECT_EQ(count(r.out, "usb cable is removed"), 2) << r.out;
  EXPECT_EQ(count(r.out, "CHARGING DC IN@"), 2) << r.out;
  EXPECT_EQ(r.out.find("USB CONNECT TO PC"), std::string::npos);
  EXPECT_EQ(r.out.find("FATAL ERROR: NOT INIT USB HMI MESSAGE"), std::string::npos);
  // Each report follows its cable event: inserted, charging, removed.
  const std::size_t in = r.out.find("usb cable is inserted");
  const std::size_t charging = r.out.find("CHARGING DC IN@");
  const std::size_t out = r.out.find("usb cable is removed");
  EXPECT_LT(in, charging);
  EXPECT_LT(charging, out);
  std::remove(nand.c_str());
}

TEST(CameraUsbCableRun, ABadUsbScriptLineIsRefusedBeforeTheBoot) {
  const CameraRun r = run_script("1s usb plug\n", "");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("usb: expected charger or unplug"), std::string::npos) << r.err;
}

}  // namespace
