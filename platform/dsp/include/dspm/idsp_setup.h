// The image kernel's input and colour set-ups as the DSP reads them from
// their commands: "sensor input setup" (0x2001) and "RGB to RGB setup"
// (0x2006). The DSP keeps the last of each.
#pragma once

#include <array>
#include <cstdint>

namespace dspm {

struct SensorInput {
  bool seen = false;
  std::uint8_t sensor_id = 0, field_format = 0, resolution = 0, pattern = 0;
  std::array<std::uint8_t, 8> first_line{};
};
// Nine signed coefficients, row by row.
struct RgbToRgb {
  bool seen = false;
  std::array<std::int16_t, 9> matrix{};
};

SensorInput sensor_input_of(const std::uint8_t* rec);
RgbToRgb rgb_to_rgb_of(const std::uint8_t* rec);

}  // namespace dspm
