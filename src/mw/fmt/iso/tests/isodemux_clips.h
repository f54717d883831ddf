// ffmpeg-made clips of the ISO demuxer tests, made once per build tree:
// testsrc at 30000/1001 with a 440 Hz tone as AAC, 15 pictures a GOP, no B
// pictures (every presentation time moved 2 units, so the file has its
// ctts), two seconds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/tool_cache.h"

namespace isoclip {

// The clip's directory: F.<ext>, and the outputs of `then` (commands run
// there). `key` names the cache entry.
inline std::string make(const std::string& key, const std::string& ext, const std::string& size,
                        const std::string& sar, const std::string& audio, const std::vector<std::string>& then = {}) {
  tsup::require_tool("ffmpeg");
  std::vector<std::string> commands{
      "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=" + size +
      ":rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -vf setsar=" + sar +
      " -c:v libx264 -bf 0 -g 15 -keyint_min 15 -sc_threshold 0 -pix_fmt yuv420p -video_track_timescale 30000 "
      "-bsf:v setts=pts=PTS+2 -c:a aac " +
      audio + " -fflags +bitexact F." + ext};
  commands.insert(commands.end(), then.begin(), then.end());
  std::string err;
  const std::string dir = tsup::cached_commands(key, commands, {"ffmpeg"}, "", &err);
  EXPECT_FALSE(dir.empty()) << err;
  return dir;
}

// The 1280x720 clip with stereo AAC at 128 kbit/s: its file.
inline std::string hd(const std::string& ext) {
  return make("isodemux_" + ext, ext, "1280x720", "1", "-ac 2 -b:a 128k") + "/F." + ext;
}

}  // namespace isoclip
