// The python3 that the tests run their independent readers, checkers and
// image builders with (standard library only).
#pragma once

#include <string>

namespace tsup {

// Debian's "/usr/bin/python3" (scripts/setup.sh installs it) when it is
// there, else the interpreter that `python3` on PATH runs, found once per
// process and quoted for a shell command: each run starts it directly, not
// through a version manager's shim (a shell script that costs more than a
// short reader itself). Plain "python3" when neither can be found.
const std::string& python3();
// python3() -S, for scripts that need only the standard library: the site
// directories are not scanned at start (most of a short script's time).
std::string python3_stdlib();

}  // namespace tsup
