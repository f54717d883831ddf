// Helpers of the AAC encoder tests: streams of frames made with the
// transport writers, the python3 header reader and ffmpeg runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "aacenc_transport.h"

namespace aactest {

using Fields = std::map<std::string, std::string>;

// A silent AAC-LC raw data block: one SCE (1 channel) or one CPE with a
// common window (2), no coded bands, then END, padded to the byte. Its bits.
std::vector<int> silent_block_bits(int channels);

// One frame through the transport writer as the frame entry does it:
// begin, the payload bits at the start bit, end, the frame moved down.
// Returns the frame's bytes (empty on a writer error, *rc set).
std::vector<std::uint8_t> frame(aacenc_transport_t* t, const std::vector<int>& payload, int fullness, int* rc);

// A file under the test program's temporary prefix, removed when it ends.
std::string temp_file(const std::string& name);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::string run(const std::string& cmd, int* status);

// The reader's records: one per frame (ADTS, LOAS) or the ADIF header.
std::vector<Fields> read_headers(char format, const std::string& path);
int num(const Fields& f, const std::string& key);

// ffmpeg decode of a file to 16-bit PCM with errors fatal; "" output and
// *log holding stderr when ffmpeg complains.
std::vector<std::int16_t> ffmpeg_decode(const std::string& path, const std::string& input_format, std::string* log);

// Stereo 16-bit PCM at `rate` made by "sox -R ... synth <effects>" once per
// build tree (the tool cache); empty when sox fails. -R seeds sox's noise so
// every run, and every clean clone, measures the same input.
std::vector<std::int16_t> sox_stereo(const std::string& name, std::uint32_t rate, const std::string& effects);

// The AAC_ENC module driven as the audio task drives it: set-up, init, then
// one frame call per 1024 pairs of `pcm` (2048 in the HE-AAC modes 1 and 3;
// interleaved left, right; both halves of each pair are handed over, a mono
// run reads the left).
struct ModuleRun {
  std::uint32_t rate = 48000, channels = 2, bit_rate = 128000, effort = 1, tns = 1, mode = 0;
  char format = 't';
  std::uint8_t work_fill = 0;
  std::function<void(int frame)> before_frame;  // may change the record
  std::function<void(int frame)> after_frame;
};
struct Encoded {
  int init = -1;
  std::vector<std::uint8_t> stream;
  std::vector<std::uint32_t> frame_bytes;  // (frame_bits + 7) / 8 of each call
};
Encoded encode_module(const std::vector<std::int16_t>& pcm, const ModuleRun& run);

// The ADTS CRC-16 (0x8005 from 0xFFFF) fed most significant bit first with
// bits [from, from + n) of `buf`, zeros from `limit` on.
struct AdtsCrc {
  std::uint16_t reg = 0xFFFF;
  void feed(const std::uint8_t* buf, int from, int n, int limit);
};

}  // namespace aactest
