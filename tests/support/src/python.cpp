#include "test_support/python.h"

#include <unistd.h>

namespace tsup {

const std::string& python3() {
  static const std::string path = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  return path;
}

}  // namespace tsup
