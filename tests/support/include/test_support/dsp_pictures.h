// The board's `dsp pictures` listing: one line "N WxH BYTES MD5" per
// picture the H.264 decoder showed.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tsup {

// The listing's MD5s in order; each line must count on from 0 and give
// the size w x h and its I420 bytes.
inline std::vector<std::string> dsp_pictures(const std::string& listing, int w, int h) {
  std::istringstream in(listing);
  std::vector<std::string> md5s;
  std::string line;
  for (int k = 0; std::getline(in, line); ++k) {
    std::istringstream f(line);
    int n = -1;
    std::string size, md5;
    std::size_t bytes = 0;
    f >> n >> size >> bytes >> md5;
    EXPECT_EQ(n, k);
    EXPECT_EQ(size, std::to_string(w) + "x" + std::to_string(h)) << "picture " << k;
    EXPECT_EQ(bytes, static_cast<std::size_t>(w) * h * 3 / 2) << "picture " << k;
    md5s.push_back(md5);
  }
  return md5s;
}

}  // namespace tsup
