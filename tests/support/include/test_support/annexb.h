// The NAL units of an H.264 Annex B stream, as they are in it, trailing
// zero bytes left out; and its slice units (types 1 and 5) alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsup {

inline std::vector<std::vector<std::uint8_t>> annexb_units(const std::vector<std::uint8_t>& s) {
  std::vector<std::vector<std::uint8_t>> out;
  auto start = [&](std::size_t k) { return k + 2 < s.size() && s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1; };
  std::size_t i = 0;
  while (i < s.size() && !start(i)) ++i;
  while (i < s.size()) {
    const std::size_t from = i + 3;
    std::size_t e = from;
    while (e < s.size() && !start(e)) ++e;
    std::size_t end = e;
    while (end > from && s[end - 1] == 0) --end;
    if (end > from)
      out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(end));
    i = e;
  }
  return out;
}

inline std::vector<std::vector<std::uint8_t>> annexb_slices(const std::vector<std::uint8_t>& s) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::vector<std::uint8_t>& u : annexb_units(s))
    if ((u[0] & 0x1f) == 1 || (u[0] & 0x1f) == 5) out.push_back(std::move(u));
  return out;
}

}  // namespace tsup
