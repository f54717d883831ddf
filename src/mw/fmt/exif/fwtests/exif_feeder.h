// The still-picture side of the DSP and the photo path of the recorder for
// the EXIF and DNG tests: JPEG pictures laid in an IAV object's ring with
// their descriptors as the DSP lays them, an image record on a file stream,
// open, process calls and close of an image muxer. Runs in a firmware task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mw/fmt.h"

namespace exiffeed {

struct Picture {
  std::uint32_t type = 5;  // 5 main, 6 thumbnail or screennail, else a video frame
  std::vector<std::uint8_t> bytes;
  std::uint32_t frame_num = 0;
};

struct Options {
  const mw_format_ops* ops = nullptr;
  std::u16string name = u"D:\\PIC0001.JPG";
  std::uint32_t width = 1920, height = 1080, thm_width = 160, thm_height = 120;
  std::uint16_t three_pic = 0;
  std::uint32_t stream_sel = 0;
  std::uint32_t mode = 9;
  std::uint32_t limit = 4;  // search limit of selector 2
  std::uint32_t ring = 4u << 20;
  // Bytes before the ring's end at which the first picture starts (0: at
  // the ring's start): its bytes then run across the end.
  std::uint32_t wrap_before_end = 0;
  // Called with the record before open and before each process call.
  std::function<void(fmt_image_t*)> before_open;
  std::function<void(fmt_image_t*, int)> before_process;
};

struct Result {
  std::string problem;  // set up failed
  int open = -99, close = -99;
  std::vector<int> process;
  fmt_image_t rec{};
  std::vector<std::uint32_t> pts_after;  // descriptor time stamps left in the ring
  int avail_after = -1;
};

// One process call per entry of calls, its pictures laid in the ring first.
Result mux(const std::vector<std::vector<Picture>>& calls, const Options& opt);

// The file stream of the firmware (the card in drive D).
std::vector<std::uint8_t> read_back(const std::u16string& name);

}  // namespace exiffeed
