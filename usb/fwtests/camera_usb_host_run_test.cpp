// The whole camera with a host program on its USB port (--usb-host): the
// framework takes the enumerating host for a PC, and the program's failure
// is the run's.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "camera_run.h"

namespace {

using namespace camtest;

// A host that resets the bus while the framework looks is a PC. The
// framework stops its class as soon as it has decided (the mass-storage
// application starts it again); this host goes no further than the reset.
TEST(CameraUsbHostRun, AHostResettingTheBusIsTakenForAPc) {
  const std::string nand = default_nand("usb_host_nand.img");
  const std::string host = temp_path("usb_host_reset.py");
  tsup::remove_after_test(host);
  std::ofstream(host) << "import sys\nsys.path.insert(0, '" << tsup::source_path("tools/usbhost") << "')\n"
                      << "import usblink\nl = usblink.Link()\nl.wait(12_000_000)\n"
                      << "assert usblink.wait_connect(l, 2_000_000)\nl.reset()\nl.wait(2_000_000)\nl.quit()\n";
  const CameraRun r = run_camera("--nand " + nand + " --direct --usb-host 'python3 " + host + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "usb cable is inserted")) << r.out;
  EXPECT_TRUE(has(r.out, "USB CONNECT TO PC@")) << r.out;
  EXPECT_FALSE(has(r.out, "CHARGING DC IN")) << r.out;
  EXPECT_TRUE(has(r.err, "stopped at 14.4")) << r.err;
  EXPECT_TRUE(has(r.err, "end of script - the usb host exited with status 0")) << r.err;
}

// A request the board cannot parse is answered "bad" with the time; the
// program's exit status ends the run and makes the camera's non-zero.
TEST(CameraUsbHostRun, ABadRequestIsAnsweredAndAFailingHostFailsTheRun) {
  const CameraRun r = run_camera(
      "--until 5s --usb-host 'echo wait 1000 >&3; read a <&3; echo vbus 2 >&3; read b <&3; "
      "echo \"$a|$b\" >&2; exit 3'");
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_TRUE(has(r.err, "ok 1000000|bad 1000000")) << r.err;
  EXPECT_TRUE(has(r.err, "the usb host exited with status 3")) << r.err;
}

}  // namespace
