// Annex B byte streams cut into NAL units and into access units, for the
// CAVLD tests, codec_tool and codec_bench.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace annexb {

using Bytes = std::vector<std::uint8_t>;

// NAL units of a stream (three- or four-byte start codes; zero bytes before
// a start code belong to none, empty units are left out).
inline std::vector<Bytes> units(const Bytes& d) {
  std::vector<Bytes> out;
  std::size_t i = 0, start = 0;
  bool open = false;
  auto close = [&](std::size_t end) {
    while (end > start && d[end - 1] == 0) --end;
    if (end > start)
      out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(start), d.begin() + static_cast<std::ptrdiff_t>(end));
  };
  while (i + 3 <= d.size()) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (open) close(i);
      start = i += 3;
      open = true;
    } else {
      ++i;
    }
  }
  if (open) close(d.size());
  return out;
}

// A coded slice (IDR or not).
inline bool is_slice(const Bytes& unit) {
  const unsigned type = unit[0] & 0x1Fu;
  return type == 1 || type == 5;
}

// Access units as decoder windows: each the units up to and including a
// slice, every one behind a four-byte start code; units after the last slice
// belong to none.
inline std::vector<Bytes> access_units(const Bytes& d) {
  std::vector<Bytes> aus;
  Bytes au;
  for (const Bytes& u : units(d)) {
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), u.begin(), u.end());
    if (is_slice(u)) {
      aus.push_back(au);
      au.clear();
    }
  }
  return aus;
}

}  // namespace annexb
