// fed_read.py run over what a demuxer fed into the video ring: its GOP
// headers, picture and end-of-sequence counts, and the stream without the
// headers (plain Annex B for ffmpeg).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace fedread {

struct Read {
  std::vector<std::vector<std::uint32_t>> gops;  // first, second, scale, rate, time, N, M, picture index
  int pictures = -1, eos = -1;
  std::string said;
};

inline Read run(const std::vector<std::uint8_t>& video, const std::string& fed, const std::string& plain) {
  Read r;
  EXPECT_TRUE(tsup::write_file(fed, video));
  int st = 0;
  r.said = tsup::run(tsup::python3() + " " + std::string(LUMORA_FED_READ) + " " + fed + " " + plain, &st);
  EXPECT_EQ(st, 0) << r.said;
  std::istringstream lines(r.said);
  for (std::string l; std::getline(lines, l);) {
    std::istringstream f(l.substr(l.find(' ') + 1));
    if (l.rfind("gop ", 0) == 0) {
      std::vector<std::uint32_t> g(8);
      for (std::uint32_t& v : g) f >> v;
      r.gops.push_back(g);
    } else if (l.rfind("pictures ", 0) == 0) {
      f >> r.pictures;
    } else if (l.rfind("eos ", 0) == 0) {
      f >> r.eos;
    }
  }
  return r;
}

// One header of the file's scale, rate, N and M (flags 0) before every
// period-th of its pictures.
inline void expect_gops(const Read& r, std::uint32_t scale, std::uint32_t rate, std::uint32_t N, std::uint32_t M,
                        std::uint32_t period, std::uint32_t pictures) {
  ASSERT_EQ(r.gops.size(), (pictures + period - 1) / period) << r.said;
  for (std::uint32_t k = 0; k < r.gops.size(); ++k) {
    const std::vector<std::uint32_t>& g = r.gops[k];
    EXPECT_EQ(std::vector<std::uint32_t>({g[0], g[1], g[2], g[3], g[5], g[6], g[7]}),
              std::vector<std::uint32_t>({0, 0, scale, rate, N, M, k * period}))
        << r.said;
  }
}

}  // namespace fedread
