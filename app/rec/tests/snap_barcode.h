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

}  // namespace camtest
