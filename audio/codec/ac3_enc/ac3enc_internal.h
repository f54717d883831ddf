// The AC-3 encoder core's pieces that its tests reach: the transform and
// the mantissa quantiser.
#pragma once

#include <cstdint>

namespace ac3e {

// Forward transform of one block from the previous and the new 256 filtered
// samples (Q31): 256 coefficients, a short block's two transforms
// interleaved.
void transform(const std::int32_t* prev, const std::int32_t* cur, bool short_blocks, std::int32_t* coef);

// Quantised mantissa index of m (Q31, the coefficient shifted left by its
// exponent) at a bap of 1 to 15: a level index for the symmetric
// quantisers, the two's complement code (low bits) for the others.
unsigned quantise(std::int32_t m, unsigned bap);

}  // namespace ac3e
