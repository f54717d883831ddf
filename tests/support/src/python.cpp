/*
 * Finds the interpreter command once, in a function-local static, and hands out a reference to it.
 */
#include "test_support/python.h"

#include <unistd.h>

#include "test_support/card_image.h"

namespace tsup {

const std::string& python3() {
  static const std::string cmd = [] {
    if (::access("/usr/bin/python3", X_OK) == 0) return std::string("/usr/bin/python3");
    int st = -1;
    std::string path = run("python3 -c 'import sys; print(sys.executable)'", &st);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // A quote or newline would break the single quoting below, and a path that is not absolute is
    // refused.
    if (st != 0 || path.empty() || path[0] != '/' || path.find_first_of("'\n") != std::string::npos)
      return std::string("python3");
    return "'" + path + "'";
  }();
  return cmd;
}

std::string python3_stdlib() { return python3() + " -S"; }

}  // namespace tsup
