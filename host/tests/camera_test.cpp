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

// Two processes (host addresses differ between them) with the same options
// and the same card: the same console, diagnostics and stop line, full
// trace and card image.
TEST(Camera, SameOptionsGiveTheSameConsoleTraceStopAndImage) {
  const std::string base = tsup::fat_image("camera_card.img", 40);
  const std::string script = temp_path("script.txt");
  write_file(script, "3s card remove\n3500ms card insert\n6s quit\n");
  struct Out {
    CameraRun run;
    std::string trace, image;
  } out[2];
  for (Out& o : out) {
    std::string card = temp_path("card.img"), trace = temp_path("trace");
    ASSERT_TRUE(tsup::copy_file(base, card));
    o.run = run_camera("--card " + card + " --script " + script + " --trace all --trace-file " + trace);
    o.trace = tsup::read_text(trace);
    o.image = tsup::read_text(card);
    std::remove(card.c_str());
    std::remove(trace.c_str());
  }
  std::remove(script.c_str());
  std::remove(base.c_str());
  ASSERT_EQ(out[0].run.status, 0) << out[0].run.err;
  EXPECT_NE(out[0].run.err.find("stopped at 6.000000s"), std::string::npos) << out[0].run.err;
  EXPECT_NE(out[0].trace.find("CMD18"), std::string::npos) << "the card was not read";
  EXPECT_EQ(out[0].run.status, out[1].run.status);
  EXPECT_EQ(out[0].run.out, out[1].run.out);
  EXPECT_EQ(out[0].run.err, out[1].run.err);
  EXPECT_GT(out[0].trace.size(), 100000u);
  EXPECT_TRUE(out[0].trace == out[1].trace) << "the traces differ";
  EXPECT_TRUE(out[0].image == out[1].image) << "the card images differ";
}

TEST(Camera, LogFileCopiesTheConsole) {
  std::string log = temp_path("log");
  CameraRun r = run_camera("--until 1s --log " + log);
  ASSERT_EQ(r.status, 0);
  std::string s = tsup::read_text(log);
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(s, r.out);
  std::remove(log.c_str());
}

}  // namespace
