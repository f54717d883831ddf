// Runs of the board program: options, exit statuses, determinism.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "camera_run.h"

namespace {

using namespace camtest;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

TEST(Camera, RunsUntilTheTimeLimitAndExitsZero) {
  CameraRun r = run_camera("--until 5s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stopped at 5.000000s: time limit reached"), std::string::npos) << r.err;
}

TEST(Camera, BadOptionsExitTwo) {
  for (const char* args : {"--until", "--until 5parsecs", "--bogus", "--trace nothing"}) {
    CameraRun r = run_camera(args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.err;
  }
}

TEST(Camera, ScriptEndsTheRunAndBadScriptsAreRefused) {
  std::string script = temp_path("script.txt");
  write_file(script, "# a comment\n1s console \"hello\\r\"\n+500ms quit\n");
  CameraRun r = run_camera("--script " + script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stopped at 1.500000s"), std::string::npos) << r.err;

  write_file(script, "1s console \"hello\"\n2s frobnicate\n");
  r = run_camera("--script " + script);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 2: unknown command \"frobnicate\""), std::string::npos) << r.err;
  std::remove(script.c_str());
}

TEST(Camera, SameOptionsGiveTheSameConsoleAndTrace) {
  std::string t1 = temp_path("trace1"), t2 = temp_path("trace2");
  CameraRun a = run_camera("--until 2s --trace kernel,irq --trace-file " + t1);
  CameraRun b = run_camera("--until 2s --trace kernel,irq --trace-file " + t2);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(a.out, b.out);
  std::ifstream f1(t1), f2(t2);
  std::string s1((std::istreambuf_iterator<char>(f1)), {}), s2((std::istreambuf_iterator<char>(f2)), {});
  EXPECT_GT(s1.size(), 1000u);
  EXPECT_EQ(s1, s2);
  std::remove(t1.c_str());
  std::remove(t2.c_str());
}

TEST(Camera, LogFileCopiesTheConsole) {
  std::string log = temp_path("log");
  CameraRun r = run_camera("--until 1s --log " + log);
  ASSERT_EQ(r.status, 0);
  std::ifstream f(log);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(s, r.out);
  std::remove(log.c_str());
}

}  // namespace
