// Checks of recorded clips on a card image, shared by the recorder's board
// tests: copy a file out, ffprobe's counts, the text lines of a side file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace rectest {

inline std::string copy_out(const std::string& img, const std::string& path) {
  std::string out = tsup::temp_path("rec_" + path.substr(path.rfind('/') + 1));
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + path + " " + out, img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

// ffprobe's frame count of the video and audio streams, the first video
// picture's type and the start time; ffmpeg decodes it without a word.
struct Probe {
  long video = -1, audio = -1;
  std::string first_pict, start;
};
inline Probe probe(const std::string& file) {
  Probe p;
  int st = 0;
  std::string out = tsup::run("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames,start_time -of csv=p=0 " +
                            file,
                        &st);
  EXPECT_EQ(st, 0) << out;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string type, start, n;
    std::getline(f, type, ',');
    std::getline(f, start, ',');
    std::getline(f, n, ',');
    if (type == "video") {
      p.video = std::stol(n);
      p.start = start;
    } else if (type == "audio") {
      p.audio = std::stol(n);
    }
  }
  p.first_pict = tsup::run("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=pict_type,key_frame -of csv=p=0 " +
                         file,
                     &st);
  std::string err = tsup::run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "") << file;
  return p;
}

inline void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mattrib", "ffmpeg", "ffprobe"})
    tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) v.push_back(l);
  }
  return v;
}

}  // namespace rectest
