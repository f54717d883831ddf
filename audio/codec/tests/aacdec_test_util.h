// Helpers of the AAC decoder tests: the AAC_DEC module driven as the audio
// decode task drives it, streams made by ffmpeg and by the python3 fixture
// writer (made once per build tree), and PCM comparisons.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace aacdtest {

struct DecodeRun {
  std::uint32_t transport = 2;
  std::uint32_t rate = 0;  // raw streams
  std::uint32_t mono = 0;
  std::int8_t downsampled = 0;
  std::vector<std::uint32_t> lengths;  // raw access units; empty: advance by bytes consumed
  std::uint8_t work_fill = 0;
  std::function<void()> before_init;  // after set-up (e.g. a stand-in SBR stage)
  std::function<void(const std::uint8_t* work)> after_call;  // with the work memory
};

struct Call {
  std::uint32_t error, consumed, ready, samples, channels, rate, kind, mode, version;
  std::int32_t errors;
};

struct Decoded {
  std::vector<Call> calls;
  std::vector<std::int16_t> pcm;  // interleaved at the first frame's channel count
  std::uint32_t channels = 0, rate = 0;
  std::vector<std::vector<std::uint32_t>> frames;  // each call's output words
  bool overrun = false;  // a call wrote past its frame samples
};

// Set-up, init, then calls until the input is used up (a call consuming
// nothing ends it); the output buffer is 4096 words of a pattern, and words
// past each call's frame samples must keep it.
Decoded decode_module(const std::vector<std::uint8_t>& stream, const DecodeRun& run);

std::vector<std::uint8_t> read_file(const std::string& path);

// The SBR/PS data folder: $SBR_PS_DATA_DIR, else shared/data/aac-sbr-ps in
// the nearest folder above the source tree that has one (a clone beside
// shared/, or a worktree a level further down).
std::string sbr_data_dir();

// The digest of tools/sbr_streams.py and what it imports (the generated codes,
// the frequency-table model): the cache key of streams it writes.
std::string sbr_streams_digest();

// The directory of the python3 fixtures (aacdec_fixtures.py) with a mono
// ffmpeg ADTS stream protected by it; "" and a failure when they cannot be made.
std::string fixture_dir();

// A stream made by the shell command `make` writing "out" in its directory,
// then ffmpeg's decode of it ("-f s16le"); both cached per build tree.
struct Reference {
  std::vector<std::uint8_t> stream;
  std::vector<std::int16_t> pcm;
  std::string error;
};
Reference ffmpeg_stream(const std::string& name, const std::string& make, const std::string& demux = "");

struct Diff {
  double rms = 0;
  int max = 0;
  std::size_t compared = 0;
};
Diff compare(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b);

}  // namespace aacdtest
