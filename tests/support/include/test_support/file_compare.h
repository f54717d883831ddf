// Whole-file comparisons of sparse card images without reading their holes:
// "nothing was written to the card" on a 64 MiB image costs its few data
// extents, not 64 MiB read twice.
#pragma once

#include <cstdint>
#include <string>

namespace tsup {

// The two files hold the same bytes (a hole reads as zeros, so a hole and
// written zeros are alike). false with the first differing offset, or why
// they could not be compared, in *where.
bool same_content(const std::string& a, const std::string& b, std::string* where = nullptr);

}  // namespace tsup
