// The card tests' readers of what the tools say: the box walker iso_walk.py
// and ffmpeg's frame hashes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "iso_feeder.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace isowalk {

// The "key=value" lines of a reader's output.
inline std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

// The box walker's findings (key=value lines); it must pass.
inline std::map<std::string, std::string> walk(const std::string& file, unsigned cluster, const char* brand,
                                               const isofeed::Fixture& fx, int video = -1, bool text_cycle = false,
                                               const std::string& extra = "") {
  int st = 0;
  std::string out = tsup::run(tsup::python3() + " " + LUMORA_ISO_WALK + " " + file + " --cluster " +
                                  std::to_string(cluster) + " --brand " + brand + " --fixture " + fx.dir +
                                  " --video " + std::to_string(video) + (text_cycle ? " --text-cycle" : "") + extra,
                              &st);
  EXPECT_EQ(st, 0) << out;
  return key_values(out);
}

// A firmware path ("D:\\DCIM\\...") as mtools names it on the card.
inline std::string card_path(const std::u16string& name) {
  std::string s;
  for (std::size_t i = 3; i < name.size(); ++i) s += name[i] == u'\\' ? '/' : static_cast<char>(name[i]);
  return s;
}

// The decoded pictures' hashes (framehash lines without timing columns).
inline std::vector<std::string> hash_lines(const std::string& framehash) {
  std::vector<std::string> hashes;
  std::istringstream in(framehash);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

}  // namespace isowalk
