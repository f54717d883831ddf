// Internals of the command builders.
#pragma once

#include <cstdint>

namespace dspcmd {

struct BuilderState {
  std::uint8_t nodelay_mask = 0;
  std::int32_t last_result = 0;
  std::uint32_t cmd_log = 0;
  std::uint32_t img_cmd_log = 0;
  std::uint32_t nodelay_ready = 0;
  std::uint8_t* nodelay_buf = nullptr;
  std::uint8_t* quant_matrix = nullptr;
  std::uint8_t* tone_curve[3] = {};
  std::uint8_t* vignette[2][4] = {};  // set A, set B: red, green even, green odd, blue
  std::uint8_t vignette_toggle = 1;
};
BuilderState& state();

}  // namespace dspcmd
