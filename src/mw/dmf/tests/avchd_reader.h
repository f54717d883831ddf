// tools/avchd_reader.py on bytes the firmware wrote: its name=value fields
// and its exit status.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/python.h"

namespace avchdtest {

inline std::map<std::string, std::string> read_fields(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// The reader on files already on the host.
inline std::map<std::string, std::string> reader_on(const std::string& paths, int* status) {
  return read_fields(
      tsup::run(tsup::python3_stdlib() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + paths + " 2>&1", status));
}

// The reader on bytes, written to a temporary file of that name.
inline std::map<std::string, std::string> reader(const std::vector<std::uint8_t>& f, const std::string& name,
                                                 int* status) {
  const std::string path = tsup::temp_path(name);
  tsup::write_file(path, f);
  return reader_on(path, status);
}

}  // namespace avchdtest
