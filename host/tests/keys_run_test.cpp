// The board's keys reach the firmware as user commands: the key models of
// the script (the ADC ladder, the power key on GPIO 38) go through the key
// driver and the APP Button Task to the Host Control Manager, which prints
// each command it dispatches.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "camera_run.h"

namespace {

using namespace camtest;

TEST(CameraKeys, ScriptedKeysArriveAsUserCommandsInOrder) {
  const std::string script = temp_path("keys.txt");
  {
    std::ofstream f(script);
    // A short press of the power/record key, a press and release of ladder
    // key 1, then a 2.5 s hold of the power key on its GPIO line: the
    // camera powers off.
    f << "3s key 12 down\n3500ms key 12 up\n4s key 1 down\n4200ms key 1 up\n5s gpio 38 1\n7500ms gpio 38 0\n"
         "20s quit\n";
  }
  CameraRun r = run_camera("--script " + script);
  std::remove(script.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> want = {" user command 0xFFFE000C\r\n", " user command 0xFFFE0001\r\n",
                                         " user command 0xFFFEA001\r\n", " user command 0xFFFE000A\r\n",
                                         "======= Power Off =======\r\n", "@Shutdown System\r\n"};
  std::size_t at = 0;
  for (const std::string& line : want) {
    const std::size_t p = r.out.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << r.out.substr(at);
    at = p + line.size();
  }
  // Only these, and the power key's release while the power goes: the
  // short press gives no release of its own.
  std::size_t n = 0;
  for (std::size_t p = r.out.find("user command"); p != std::string::npos; p = r.out.find("user command", p + 1)) {
    const std::string code = r.out.substr(p + 13, 10);
    EXPECT_TRUE(code == "0xFFFE000C" || code == "0xFFFE0001" || code == "0xFFFEA001" || code == "0xFFFE000A" ||
                code == "0xFFFEA00A")
        << code;
    ++n;
  }
  EXPECT_GE(n, 4u);
  EXPECT_LE(n, 5u);
}

}  // namespace
