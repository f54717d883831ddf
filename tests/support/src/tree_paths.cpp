/*
 * Turns paths relative to the source or build tree into C strings that callers neither free nor
 * copy. The first request walks up from the running program to find both trees, and later requests
 * share that result. If the trees cannot be found, the process aborts, so callers have no error to
 * check.
 */
#include "test_support/tree_paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <string>

namespace tsup {
namespace {

struct Roots {
  std::string build;
  std::string source;
};

// The build tree is the nearest folder above the program that holds a
// CMakeCache.txt; the source tree is the one that cache names.
Roots find_roots() {
  Roots r;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::fprintf(stderr, "tree_paths: cannot read /proc/self/exe\n");
    std::abort();
  }
  // readlink writes no terminator, so n alone marks the end of the path.
  std::string dir(exe, static_cast<size_t>(n));
  for (;;) {
    const size_t slash = dir.find_last_of('/');
    // Stops before the root folder: /b/t/prog tries /b/t, then /b, and then ends.
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
    std::ifstream cache(dir + "/CMakeCache.txt");
    if (!cache) continue;
    r.build = dir;
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
      if (line.compare(0, key.size(), key) == 0) r.source = line.substr(key.size());
    break;
  }
  if (r.build.empty() || r.source.empty()) {
    std::fprintf(stderr, "tree_paths: %.*s is not inside a configured build tree\n", static_cast<int>(n), exe);
    std::abort();
  }
  return r;
}

const Roots& roots() {
  static const Roots r = find_roots();
  return r;
}

const char* keep(std::string s) {
  static std::mutex m;
  static std::list<std::string> kept;
  std::lock_guard<std::mutex> g(m);
  // Equal strings share one entry. List nodes do not move as the list grows, so pointers handed
  // out earlier stay valid.
  for (const std::string& k : kept)
    if (k == s) return k.c_str();
  kept.push_back(std::move(s));
  return kept.back().c_str();
}

const char* join(const std::string& root, const char* rel) {
  if (rel == nullptr || *rel == '\0') return keep(root);
  return keep(root + "/" + rel);
}

}  // namespace

const char* source_path(const char* rel) { return join(roots().source, rel); }
const char* build_path(const char* rel) { return join(roots().build, rel); }

}  // namespace tsup
