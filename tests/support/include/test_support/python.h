// The python3 that the tests run their independent readers and image
// builders with.
#pragma once

#include <string>

namespace tsup {

// The interpreter that `python3` on PATH runs, found once per process and
// quoted for a shell command: each later run starts it directly, not through
// a version manager's shim (a shell script that costs more than a short
// reader itself). Plain "python3" when it cannot be found.
const std::string& python3();

}  // namespace tsup
