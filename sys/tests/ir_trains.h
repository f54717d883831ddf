// IR trains (microseconds, first a mark) made by python3 from the protocol
// timings (ir_trains.py), all in one python run per test program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace irt {

// kind nec, nec-repeat, kaseikyo, sirc or rc5; the spec must be one of the
// list in ir_trains.cpp.
std::vector<std::uint32_t> train(const std::string& kind, std::uint32_t code = 0);

}  // namespace irt
