// Deterministic inputs made by a tool (an x264 encode, a python-built
// file) are made once per build tree and shared by the test processes:
// ctest runs every case in its own process, and most of them need the same
// few inputs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tsup {

// A 64-bit FNV-1a hash of a file's bytes in hex; "" when it cannot be read.
std::string file_digest(const std::string& path);

// What identifies the installed tools of a key: for each tool (a name found
// in PATH, or a path) its resolved path, size and time, and the package database's time (a library such as
// libx264 is upgraded without its front end changing).
std::string tools_identity(const std::vector<std::string>& tools);

// The directory $LUMORA_BUILD_DIR/tool-cache/<name>-<hash of key>, made by
// make(dir) when it is not there yet: into a temporary directory beside it,
// renamed into place once whole, so processes that race make it twice at
// worst and never see half of it. `key` holds everything that shapes the
// output: the full command line or generator arguments, the generator's
// content (file_digest), the tools (tools_identity). Without
// LUMORA_BUILD_DIR (a test program run by hand) it is made afresh in this
// process's temporary directory. "" and *err when make fails.
std::string cached_dir(const std::string& name, const std::string& key,
                       const std::function<bool(const std::string& dir, std::string* err)>& make, std::string* err);

// cached_dir made by shell commands run one after another in the directory
// (the files they write named relative to it); keyed by the commands, the
// identity of `tools` and `shaped_by` (a generator script's file_digest).
std::string cached_commands(const std::string& name, const std::vector<std::string>& commands,
                            const std::vector<std::string>& tools, const std::string& shaped_by, std::string* err);

}  // namespace tsup
