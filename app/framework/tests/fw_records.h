// Helpers of the framework tests that read stored records: a blank NAND chip
// of the built-in kind, and the `name=value` lines the python readers print.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "board/board.h"

namespace fwrec {

inline std::shared_ptr<board::NandChip> blank_chip() {
  board::NandGeometry g;
  std::string err;
  if (!board::nand_chip_by_id("ecdc1095", &g, &err)) return nullptr;
  return std::make_shared<board::NandChip>(g);
}

inline std::map<std::string, std::string> kv_lines(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

}  // namespace fwrec
