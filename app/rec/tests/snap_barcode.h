// The 16-square bar code the test scenes carry along their top edge, read
// from a PNG whose picture fills its width (dsp/tests/tools/png_barcode.py).
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_support/python.h"
#include "test_support/card_image.h"

namespace camtest {

// The number, or -1 when the PNG cannot be read.
inline long barcode(const std::string& png) {
  int st = -1;
  const std::string said =
      tsup::run(tsup::python3() + " " + CMAKE_SOURCE_DIR + "/dsp/tests/tools/png_barcode.py " + png + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  long w = 0, h = 0, code = -1;
  if (std::sscanf(said.c_str(), "%ld %ld %ld", &w, &h, &code) != 3) return -1;
  return code;
}

// Picture 0's bar code of a clip, read from ffmpeg's decode scaled to the
// LCD as the snaps are read.
inline long first_barcode(const std::string& clip) {
  const std::string png = clip + ".first.png";
  int st = -1;
  tsup::run("ffmpeg -v error -y -i " + clip + " -frames:v 1 -vf scale=320:240:flags=neighbor " + png + " 2>&1", &st);
  EXPECT_EQ(st, 0);
  const long code = barcode(png);
  std::remove(png.c_str());
  return code;
}

}  // namespace camtest
