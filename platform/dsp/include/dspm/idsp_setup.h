// The image kernel's input and colour set-ups as the DSP reads them from
// their commands: "sensor input setup" (0x2001), "RGB to RGB setup"
// (0x2006), "Fast AAA capture" (0x3002) and "vout switch in eis" (0x100c).
// The DSP keeps the last of each.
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

// 0x3002: +0x04 u16 input_image_width, +0x06 u16 input_image_height,
// +0x08 u32 start_record_id, +0x0c byte start_stop.
struct FastAaaCapture {
  bool seen = false;
  std::uint16_t width = 0, height = 0;
  std::uint32_t start_record_id = 0;
  std::uint8_t start_stop = 0;
};
// 0x100c: +0x04 byte.
struct EisVoutSwitch {
  bool seen = false;
  std::uint8_t enable = 0;
};

SensorInput sensor_input_of(const std::uint8_t* rec);
FastAaaCapture fast_aaa_capture_of(const std::uint8_t* rec);
EisVoutSwitch eis_vout_switch_of(const std::uint8_t* rec);
RgbToRgb rgb_to_rgb_of(const std::uint8_t* rec);

}  // namespace dspm
