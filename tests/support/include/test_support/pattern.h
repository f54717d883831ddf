// Test data: a deterministic byte pattern that differs between seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsup {

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed);

}  // namespace tsup
