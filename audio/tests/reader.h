// Runs a python3 reader (standard library only) written to a temporary
// file: its output and exit status.
#pragma once

#include <fstream>
#include <string>

#include "test_support/card_image.h"
#include "test_support/python.h"

namespace reader {

inline std::string write_file(const std::string& name, const std::string& text) {
  std::string path = tsup::temp_path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::string run(const std::string& name, const char* script, const std::string& args, int* status) {
  return tsup::run(tsup::python3_stdlib() + " " + write_file(name, script) + " " + args, status);
}

}  // namespace reader
