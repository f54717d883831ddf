// The encoder and mux manager of the ISO muxer tests and bench: fills IAV
// rings and descriptors from a tools/iav_fixture.py fixture, fills a movie
// record (asynchronous file stream, the card's temporary index store), opens
// a muxer, calls process (mode 5, n = 4) until 1 or an end, removes consumed
// descriptors, closes, then closes the stream. Runs in a firmware task.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dsp/iavobj.h"
#include "mw/fmt.h"
#include "soc/dram.h"
#include "mw/movie.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace isofeed {

// The DSP writes 4-byte start codes only; x264 writes 3-byte ones inside a
// picture.
std::vector<std::uint8_t> long_start_codes(const std::uint8_t* p, std::uint32_t n);

// One producer queue: an IAV object in an encoder role.
struct Queue {
  int id = 0;
  std::uint32_t base = 0, len = 0, slots = 0;
  std::uint32_t in_flight_bytes = 0, in_flight = 0;
  std::vector<std::uint32_t> sizes;  // of the frames in flight, oldest first
  bool create(int role, std::uint32_t bits, std::uint32_t descs) {
    id = iavobj_create(bits, descs * 16);
    if (id <= 0) return false;
    if (iavobj_set_role(role, id) != 0) return false;
    base = iavobj_get_bits_base(id);
    len = bits;
    slots = descs;
    return true;
  }
  bool room(std::uint32_t size) const { return in_flight + 2 < slots && in_flight_bytes + size + 64 < len; }
  bool put(const std::uint8_t* data, std::uint32_t size, std::uint32_t frame_num, std::uint32_t pts,
           std::uint32_t flags) {
    std::uint32_t slot = iavobj_get_desc_wp(id);
    if (slot == IAV_NO_SLOT) return false;
    std::uint32_t start = iavobj_get_bits_wp(id);
    if (size != IAV_SIZE_EOS && size != 0 && data != nullptr) {
      std::uint32_t off = start - base;
      std::uint32_t first = std::min(size, len - off);
      std::memcpy(dram_span(start, first), data, first);
      if (first < size) std::memcpy(dram_span(base, size - first), data + first, size - first);
    }
    auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
    std::uint32_t w[4] = {frame_num, pts, start, size << 8 | flags};
    for (int k = 0; k < 4; ++k)
      for (int b = 0; b < 4; ++b) d[4 * k + b] = static_cast<std::uint8_t>(w[k] >> (8 * b));
    if (iavobj_add_desc(id) != 0) return false;
    std::uint32_t bytes = size == IAV_SIZE_EOS ? 0 : size;
    sizes.push_back(bytes);
    in_flight_bytes += bytes;
    in_flight += 1;
    return true;
  }
  // Removes the consumed descriptors at the read side; how many.
  std::uint32_t drain() {
    std::uint32_t removed = 0;
    while (in_flight > 0) {
      std::uint32_t slot = iavobj_peek_next_frame(id, 1);
      if (slot == 0xffffffffu) break;
      const auto* d = static_cast<const std::uint8_t*>(dram_span(slot, 16));
      std::uint32_t pts = d[4] | d[5] << 8 | d[6] << 16 | static_cast<std::uint32_t>(d[7]) << 24;
      if (pts != 0xc0000001u) break;
      iavobj_remove_next_frame(id);
      in_flight_bytes -= sizes.front();
      sizes.erase(sizes.begin());
      in_flight -= 1;
      ++removed;
    }
    return removed;
  }
  // Forgets the frames a reader removed (the mux manager's release step).
  void sync() {
    int avail = iavobj_check_avail_desc(id);
    while (avail >= 0 && in_flight > static_cast<std::uint32_t>(avail)) {
      in_flight_bytes -= sizes.front();
      sizes.erase(sizes.begin());
      in_flight -= 1;
    }
  }
  void destroy() {
    if (id > 0) iavobj_delete(id);
    id = 0;
  }
};

struct Line {
  int stream, type;
  std::uint32_t pts, offset, size;
};

struct Fixture {
  std::string dir;
  std::uint32_t rate = 30000, scale = 1001;
  bool text = false;
  std::vector<Line> lines;
  std::vector<std::uint8_t> h264, audio, gps;
  int video_frames() const;
  // The GOP's M (anchor distance): one more than the longest run of B
  // pictures, 1 for a stream without them.
  int gop_m() const;
  // The display indices of the first n coded pictures, rising: what a
  // decoder shows of a stream cut after them (the first, an IDR picture,
  // is shown first).
  std::vector<std::size_t> shown_of_first(std::size_t n) const;
};

// Every argument of tools/iav_fixture.py that shapes a fixture, after its
// directory; `aac_tool` (the firmware's aac_encode) makes the sound.
inline std::string fixture_args(double seconds, std::uint32_t rate, std::uint32_t scale, bool text,
                                const std::string& aac_tool = "") {
  char args[96];
  std::snprintf(args, sizeof args, " --seconds %g --rate %u --scale %u%s", seconds, rate, scale,
                text ? " --text" : "");
  return args + (aac_tool.empty() ? "" : " --aac " + aac_tool);
}

// The command that makes a fixture in dir.
inline std::string fixture_command(const std::string& tools_dir, const std::string& dir, double seconds,
                                   std::uint32_t rate, std::uint32_t scale, bool text,
                                   const std::string& aac_tool = "") {
  return tsup::python3() + " " + tools_dir + "/iav_fixture.py " + dir +
         fixture_args(seconds, rate, scale, text, aac_tool);
}

// The fixture of these arguments made once per build tree for every test
// program, followed by `then` (commands run in its directory, naming their
// output relative to it); keyed by the commands, the generator's content
// and the tools it runs. Its directory, or "" and *err.
inline std::string cached_fixture(const std::string& tools_dir, double seconds, std::uint32_t rate,
                                  std::uint32_t scale, bool text, const std::vector<std::string>& then,
                                  std::string* err, const std::string& aac_tool = "") {
  std::vector<std::string> commands{fixture_command(tools_dir, ".", seconds, rate, scale, text, aac_tool)};
  commands.insert(commands.end(), then.begin(), then.end());
  std::vector<std::string> tools{tsup::python3(), "ffmpeg", "ffprobe"};
  if (!aac_tool.empty()) tools.push_back(aac_tool);
  return tsup::cached_commands("iav_fixture", commands, tools, tsup::file_digest(tools_dir + "/iav_fixture.py"),
                               err);
}

// Runs tools/iav_fixture.py into dir (host side); false with a message.
bool make_fixture(const std::string& tools_dir, const std::string& dir, double seconds, std::uint32_t rate,
                  std::uint32_t scale, bool text, Fixture* out, std::string* err);
// Reads a fixture the tool made into dir; false when it has no frames.
bool load_fixture(const std::string& dir, std::uint32_t rate, std::uint32_t scale, bool text, Fixture* out);

struct Options {
  const mw_format_ops* ops = nullptr;
  const char16_t* name = u"D:\\CLIP0001.MP4";
  const mw_index_ops* index = nullptr;  // the index store (none: the temporary one)
  std::uint32_t limit = 0;
  std::uint32_t split_time = 0;
  std::uint32_t min_brate = 10000000;
  std::uint32_t max_brate = 12000000;
  int video_frames = -1;  // fed, then the end-of-stream (-1: all)
  bool eos = true;        // end-of-stream descriptors after the frames
  bool audio = true;
  // Audio other than the fixture's AAC: `raw_audio` cut into frames of
  // `raw_frame` bytes, `frmsz_a` samples each, fed as the audio stream.
  std::uint32_t audio_fmt = 0xff, sample_rate = 48000, channels = 2, bits = 16, frmsz_a = 1024;
  std::vector<std::uint8_t> raw_audio;
  std::uint32_t raw_frame = 0;
  bool video = true;
  // Text samples every this many ticks (0: the fixture's one a second),
  // cycling through the fixture's lines.
  std::uint32_t text_ticks = 0;
  bool close_when_ended = true;  // streams marked ended after an end result
  bool loop_rec = false;
  bool realtime = false;  // frames reach the rings at the rate they were taken
  std::uint32_t vpts_ref = 0;
  std::uint32_t video_ring = 0;  // bytes of the video bitstream ring (0: 1 MiB)
  std::uint32_t aio_buf = 0;  // the stream's buffer in bytes (0: as set up)  // initial extension of the DSP stamps
  // Called after the movie record is filled, before open.
  std::function<void(fmt_movie_t*)> before_open;
  // Called right after open with the format context.
  std::function<void(const ctx_format_t*)> after_open;
  // Called after the last process call, before close.
  std::function<void(ctx_format_t*)> after_end;
  // Consumed text descriptors stay in their queue (a manager that is late
  // to remove them).
  bool keep_consumed_text = false;
  // Called once the muxer is closed, before the stream is.
  std::function<void()> after_close;
  // Called before each process call with the number of calls so far.
  std::function<void(fmt_movie_t*, int)> before_process;
  // Names of the files that follow a split result (-3, -4, -5), one per
  // split: the file is closed and the next opened on the same movie record,
  // as the mux manager does in continuous split mode.
  std::vector<std::u16string> split_names;
};

// A file closed at a split.
struct SplitFile {
  int close = 0;
  std::uint32_t vcfno = 0, acfno = 0, text_samples = 0;
};

struct Result {
  int open = 0;
  int close = 0;
  int end = 0;            // the process result that ended the loop
  std::vector<int> process;  // every non-negative... every result
  std::uint32_t vcfno = 0, acfno = 0, text_samples = 0;
  std::uint32_t max_vcfno = 0, limit = 0, err = 0;
  std::uint64_t text_next = 0;  // the first text track's next time after close
  std::uint32_t fed_video = 0;
  std::vector<SplitFile> split_files;  // before the last one, in order
  std::string problem;  // the feeder's own trouble
};

// The bytes a video line takes in its ring (the DSP's 4-byte start codes).
std::uint32_t ring_bytes(const Fixture& fx, const Line& l);

// In a firmware task with drive D ready.
Result record(const Fixture& fx, const Options& opt);

}  // namespace isofeed
