// The board's outputs as a timeline (board option --outputs FILE): one line
// per change, in virtual microseconds since power-on.
//
//   <us> gpio <line> <0|1>                       a GPIO output's new level (a
//                                                line that becomes an output
//                                                is written with its level)
//   <us> pwm <id> <enabled> <on ticks> <off ticks>
//   <us> vout run <pixels>x<lines> <clock Hz> <frames per second>
//                                                the video output starts
//                                                running, or its clock moves
//   <us> sensor exposure <us> gain <x16> lines <n>
//                                                the image sensor's exposure
//                                                at a frame start, when it
//                                                changed
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "soc/soc.h"

namespace board {

class Outputs {
 public:
  Outputs(soc::Soc& soc, const std::string& path);
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  bool ok() const { return f_ != nullptr; }
  // The file, for devices that write their own lines (null when none).
  std::FILE* file() { return f_; }
  // The sensor's exposure line, when it changed (the board calls it at every
  // DSP frame).
  void sensor_exposure();
  void flush();

 private:
  void scan();
  void vout_run();
  soc::Soc& soc_;
  std::FILE* f_ = nullptr;
  std::array<std::uint64_t, 3> sensor_seen_{~0ull, 0, 0};
  std::array<signed char, 96> seen_{};  // -1 not an output, else its level
  std::shared_ptr<bool> alive_;
};

}  // namespace board
