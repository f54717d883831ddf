/*
 * Bytes come from bits 16 to 23 of a linear congruential generator, whose lowest bits repeat
 * soonest.
 */
#include "test_support/pattern.h"

namespace tsup {

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

}  // namespace tsup
