// The board's microphone: silence, a sine tone ("tone:HZ") or a WAV file
// (any format libsndfile reads), looped. One file frame per sample-clock
// frame, whatever the file's own rate; a mono file feeds both channels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace board {

class Microphone {
 public:
  // Empty spec: silence. Null with a message for a file that cannot be read
  // or a bad tone.
  static std::unique_ptr<Microphone> open(const std::string& spec, std::string* error);

  // Left and right at frame `frame` of a capture sampled at `rate` Hz.
  void frame(std::uint64_t frame, std::uint32_t rate, std::int16_t lr[2]) const;

 private:
  double tone_hz_ = 0;
  std::vector<std::int16_t> pcm_;  // interleaved stereo
};

}  // namespace board
