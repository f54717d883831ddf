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
    // A short press of the power/record key, a 2.5 s hold on its GPIO line,
    // a press and release of ladder key 1.
    f << "3s key 12 down\n3500ms key 12 up\n5s gpio 38 1\n7500ms gpio 38 0\n9s key 1 down\n9200ms key 1 up\n"
         "10s quit\n";
  }
  CameraRun r = run_camera("--script " + script);
  std::remove(script.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  // The camera passes from the root through its boot splash to the
  // recorder meanwhile: each key reaches whichever application is current.
  const std::vector<std::string> want = {"user command 0xFFFE000C", "user command 0xFFFE000A",
                                         "user command 0xFFFEA00A", "user command 0xFFFE0001",
                                         "user command 0xFFFEA001"};
  std::size_t at = 0;
  for (const std::string& line : want) {
    const std::size_t p = r.out.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << r.out.substr(at);
    at = p + line.size();
  }
  EXPECT_EQ(r.out.find("user command", at), std::string::npos) << "no other command";
  // Only these five: the short press gives no release of its own.
  std::size_t n = 0;
  for (std::size_t p = r.out.find("user command"); p != std::string::npos; p = r.out.find("user command", p + 1)) ++n;
  EXPECT_EQ(n, want.size());
}

}  // namespace
