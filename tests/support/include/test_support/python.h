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
// python3() -S, for scripts that need only the standard library: the site
// directories are not scanned at start (most of a short script's time).
std::string python3_stdlib();

}  // namespace tsup
