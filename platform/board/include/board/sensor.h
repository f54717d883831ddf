// The image sensor's picture: a moving diagonal pattern with the frame
// number (16 bits) in decimal digits and as a bar code of 16 squares of side
// width / 32 along the top edge from the left, most significant bit first,
// luma 235 for a 1 and 16 for a 0. Planes are I420 (chroma at half size).
#pragma once

#include <cstdint>

namespace board {

void sensor_picture(std::uint32_t frame, int width, int height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

}  // namespace board
