// A zoom table with every step filled, for tests that walk the steps one by
// one: row k is a centred window of 1920 - 24 k by 1080 - 13 k on the
// sensor's whole 1920 x 1088 output.
#pragma once

#include "image/sensor.h"

inline sensor_zoom_row full_zoom_row(int k) {
  const UH w = static_cast<UH>(1920 - 24 * k), h = static_cast<UH>(1080 - 13 * k);
  sensor_zoom_row r{};
  r.zoom_x1000 = static_cast<UH>(1920000 / w);
  r.window_width = w;
  r.window_height = h;
  r.window_x = static_cast<UH>((1920 - w) / 2);
  r.window_y = static_cast<UH>(4 + (1080 - h) / 2);
  r.one = 1;
  r.sensor_x_start = 4;
  r.sensor_y_start = 0;
  r.sensor_out_width = 1920;
  r.sensor_out_height = 1088;
  r.hts = 2420;
  r.vts = 1104;
  r.binning = 0;
  r.six = 6;
  r.reg_column = 1;
  return r;
}
