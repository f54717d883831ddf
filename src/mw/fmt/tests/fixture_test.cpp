// The encoded test material the muxer tests feed: tools/iav_fixture.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "iso_feeder.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using isofeed::Line;

TEST(IavFixture, FramesListTheStreamsAsTheDspHandsThem) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("ffprobe");
  tsup::require_tool(tsup::python3());
  // Made once per build tree: the tool's output depends on nothing but its
  // arguments, its own text and the tools it runs.
  std::string err;
  const std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, 2, 180000, 3003, true, {}, &err);
  ASSERT_NE(dir, "") << err;
  std::ifstream in(dir + "/frames.txt");
  std::vector<Line> lines;
  Line l{};
  while (in >> l.stream >> l.type >> l.pts >> l.offset >> l.size) lines.push_back(l);
  std::uint32_t next[3] = {0, 0, 0};
  int video = 0, idr = 0, audio = 0, text = 0;
  bool wrapped = false;
  std::vector<std::uint32_t> idr_pts;
  for (const Line& x : lines) {
    ASSERT_LE(x.stream, 2);
    EXPECT_EQ(x.offset, next[x.stream]);  // each stream's units follow one another
    next[x.stream] += x.size;
    EXPECT_LT(x.pts, 1u << 30);
    if (x.pts < 0x3fff0000u) wrapped = true;
    if (x.stream == 0) {
      ++video;
      EXPECT_TRUE(x.type >= 1 && x.type <= 4);
      if (x.type == 1) {
        ++idr;
        idr_pts.push_back(x.pts);
      }
    }
    audio += x.stream == 1;
    text += x.stream == 2;
  }
  EXPECT_EQ(video, 120);  // 2 s at 59.94
  EXPECT_EQ(idr, 4);      // every 30 pictures
  ASSERT_FALSE(idr_pts.empty());
  EXPECT_EQ(idr_pts[0], 0x3fff0000u);  // no leading pictures before the first IDR
  EXPECT_EQ(lines[0].type, 1);
  EXPECT_TRUE(wrapped);
  EXPECT_GE(audio, 94);
  EXPECT_EQ(text, 2);
  EXPECT_EQ(tsup::read_file(dir + "/src.h264").size(), next[0]);
  EXPECT_EQ(tsup::read_file(dir + "/audio.bin").size(), next[1]);
  EXPECT_EQ(tsup::read_file(dir + "/text.bin").size(), next[2]);
}

}  // namespace
