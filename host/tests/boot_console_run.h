// The boot loader's console tests on the board: runs on a NAND of one chip
// and console scripts that wake the shell first.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "camera_run.h"

namespace bootcon {

inline const std::string kChip = "adda1095";

// The camera's arguments for a run on the NAND image `nand`.
inline std::string on_nand(const std::string& nand) { return "--nand " + nand + " --nand-chip " + kChip; }
// The same, flashing the camera's image onto it.
inline std::string flash_nand(const std::string& nand) { return on_nand(nand) + " --flash " + camtest::flashing_bin(); }
// A console script at `path`: a return at 0s wakes the shell, then `lines`.
inline void write_session(const std::string& path, const std::string& lines) {
  std::ofstream(path) << "0s console \"\\r\"\n" << lines;
}

// A suite whose tests share one flashed NAND (flashing costs a camera run);
// `Suite::kNandName` names its image.
template <class Suite>
class FlashedNandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nand_ = new std::string(camtest::temp_path(Suite::kNandName));
    std::remove(nand_->c_str());
    auto r = camtest::run_camera(flash_nand(*nand_));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    std::remove(nand_->c_str());
    delete nand_;
    nand_ = nullptr;
  }
  static inline std::string* nand_ = nullptr;
};

// n bytes of a seeded pseudo-random pattern (files to download).
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return v;
}

}  // namespace bootcon
