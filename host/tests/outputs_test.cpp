// The board program's --outputs timeline and the GPS and accelerometer
// script commands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "camera_run.h"

namespace {

using namespace camtest;

// Runs the camera on a script of accelerometer and GPS commands for three seconds, then reads back
// the timeline it wrote and checks each line by its kind. Every line starts with a microsecond
// time and a kind, which select the fields to parse and their limits. A second part rewrites the
// same script file with one bad command at a time and expects exit status 2.
TEST(CameraOutputs, TimelineLinesAreWellFormedAndInOrder) {
  std::string out = temp_path("outputs.txt");
  std::string script = temp_path("outputs_script.txt");
  {
    // The inner block closes the stream, so the script is flushed to disk before the camera reads
    // it.
    std::ofstream f(script);
    f << "1s accel 10 -20 64\n"
         "1s accel shock 100 0 0 50ms\n"
         "2s gps \"$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*44\"\n"
         "2s gps stop\n";
  }
  CameraRun r = run_camera("--outputs " + out + " --script " + script + " --until 3s");
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(out);
  ASSERT_TRUE(in) << out;
  long long last = -1;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::istringstream w(line);
    long long us = -1;
    std::string kind, rest;
    w >> us >> kind;
    bool ok = us >= 0 && !w.fail();
    if (kind == "vout") {
      // "vout run <pixels>x<lines> <clock Hz> <frames per second>"
      std::string run;
      // Reading an unsigned stops at the x, so 2200x1125 splits into 2200, x and 1125; at 74250000
      // Hz that gives 30.00 frames per second.
      unsigned pixels = 0, lines_per_frame = 0;
      char x = 0;
      long long clock = 0;
      double fps = 0;
      w >> run >> pixels >> x >> lines_per_frame >> clock >> fps;
      ok = ok && !w.fail() && run == "run" && x == 'x' && pixels > 0 && lines_per_frame > 0 && clock > 0 &&
           fps > 0 && fps <= 61;
      // The rate is the clock over the frame, to the two places written.
      ok = ok && std::abs(fps - static_cast<double>(clock) / (static_cast<double>(pixels) * lines_per_frame)) < 0.006;
    } else if (kind == "sensor") {
      // "sensor exposure <us> gain <x16> lines <n>"
      std::string e, g, l;
      long long exp_us = -1, gain = -1, n = -1;
      w >> e >> exp_us >> g >> gain >> l >> n;
      ok = ok && !w.fail() && e == "exposure" && g == "gain" && l == "lines" && exp_us >= 0 && gain >= 16 && n >= 0;
    } else {
      int id = -1, a = -1;
      w >> id >> a;
      ok = ok && !w.fail() && (a == 0 || a == 1);
      // An unknown kind falls to the else branch and fails there on its name.
      if (kind == "gpio") {
        ok = ok && id >= 0 && id < 96;
      } else {
        long long on = -1, off = -1;
        w >> on >> off;
        ok = ok && kind == "pwm" && id >= 0 && id <= 4 && on >= 1 && off >= 1;
      }
    }
    // A leftover word fails the line.
    ok = ok && !(w >> rest);
    ASSERT_TRUE(ok) << line;
    // Equal times pass, since several events may share a microsecond.
    EXPECT_GE(us, last) << line;
    last = us;
  }
  // Without this an empty timeline would pass.
  EXPECT_GT(lines, 0);
  std::remove(out.c_str());
  // Bad arguments are refused before the board boots.
  for (const char* bad : {"1s accel 1 2\n", "1s accel 200 0 0\n", "1s accel shock 1 2 3\n", "1s gps play /no/such/file\n"}) {
    {
      std::ofstream f(script);
      f << bad;
    }
    EXPECT_EQ(run_camera("--script " + script).status, 2) << bad;
  }
  std::remove(script.c_str());
}

}  // namespace
