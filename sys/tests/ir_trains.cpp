/*
 * Runs the Python generator on the first call for the whole fixed list of specs and keeps each
 * train in a cache under its spec text. Later calls are lookups in that cache. Output lines are
 * paired with specs by position, so the generator has to print one line per argument, in the same
 * order.
 */
#include "ir_trains.h"

#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support/card_image.h"
#include "test_support/python.h"

namespace irt {

// Every train the tests play, made by one python3 run (its start-up is the
// slow part).
std::vector<std::uint32_t> train(const std::string& kind, std::uint32_t code) {
  static const char* const kAll[] = {"nec:0x807f38c7", "nec-repeat:0",     "kaseikyo:0x2030405a", "sirc:0x10015",
                                     "sirc:0x1f007f",  "rc5:0x50021",      "rc5:0x1f003f",        "rc5:0",
                                     "nec:0xff00ff",   "nec:0x12345678"};
  static std::map<std::string, std::vector<std::uint32_t>> cache;
  if (cache.empty()) {
    tsup::require_tool(tsup::python3());
    std::string cmd = tsup::python3() + " " + std::string(SYS_TEST_DIR) + "/ir_trains.py";
    for (const char* a : kAll) cmd += std::string(" ") + a;
    int status = 0;
    std::string out = tsup::run(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string line;
    for (const char* a : kAll) {
      std::getline(lines, line);
      std::istringstream in(line);
      auto& v = cache[a];
      for (std::uint32_t d; in >> d;) v.push_back(d);
    }
  }
  char key[48];
  std::snprintf(key, sizeof key, "%s:0x%x", kind.c_str(), code);
  // A zero code prints as "0x0" but the list spells it "0", so "rc5:0x0" becomes "rc5:0" and is
  // found.
  if (kind == "nec-repeat" || code == 0) std::snprintf(key, sizeof key, "%s:0", kind.c_str());
  auto it = cache.find(key);
  EXPECT_NE(it, cache.end()) << key;
  return it == cache.end() ? std::vector<std::uint32_t>{} : it->second;
}

}  // namespace irt
