// The board's speaker: what the codec chip's DAC plays, as 16-bit stereo
// WAV files at the sample clock's rate, one frame per sample-clock frame
// from power-on (silence while nothing plays). The first rate goes to the
// file named; each later rate to its own file, "-RATE" before the
// extension.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct sf_private_tag;

namespace board {

class Speaker {
 public:
  explicit Speaker(std::string path) : path_(std::move(path)) {}
  ~Speaker();
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // False with a message when a file cannot be written.
  bool write(std::uint32_t rate, const std::int16_t* lr, std::size_t frames, std::string* error);
  // The file of a rate (the first rate's is the path given).
  std::string file_of(std::uint32_t rate) const;

 private:
  std::string path_;
  std::uint32_t first_rate_ = 0;
  std::map<std::uint32_t, sf_private_tag*> files_;
};

}  // namespace board
