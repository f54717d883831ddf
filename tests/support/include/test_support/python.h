// The interpreter of the tests' python3 checkers and generators (standard
// library only): Debian's, which scripts/setup.sh installs. A version
// manager's shim first in PATH runs a dozen processes per call (about
// 0.1 s of CPU each time) before the same checker runs.
#pragma once

#include <string>

namespace tsup {

// "/usr/bin/python3" when it is there, else "python3" from PATH.
const std::string& python3();

}  // namespace tsup
