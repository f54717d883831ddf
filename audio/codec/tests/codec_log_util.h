// The test programs stand in for the system log: lines the library prints
// are kept here.
#pragma once

#include <string>
#include <vector>

namespace codec_test {
std::vector<std::string>& log_lines();
}
