/*
 * Records 16-bit stereo sound into WAV files, one for each sample rate, opened at the first write
 * with that rate and closed by the destructor.
 */
#include "board/speaker.h"

#include <sndfile.h>

namespace board {

Speaker::~Speaker() {
  for (auto& [rate, f] : files_) sf_close(f);
}

std::string Speaker::file_of(std::uint32_t rate) const {
  if (first_rate_ == 0 || rate == first_rate_) return path_;
  std::string::size_type dot = path_.rfind('.'), slash = path_.rfind('/');
  // A dot before the last slash belongs to a directory. At a second rate of 48000, out.wav becomes
  // out-48000.wav and a.d/out becomes a.d/out-48000.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path_.size();
  return path_.substr(0, dot) + "-" + std::to_string(rate) + path_.substr(dot);
}

bool Speaker::write(std::uint32_t rate, const std::int16_t* lr, std::size_t frames, std::string* error) {
  if (rate == 0) return true;  // the clock stopped: nothing plays
  auto it = files_.find(rate);
  if (it == files_.end()) {
    // Must come before file_of(), so that the first rate gets the plain path.
    if (first_rate_ == 0) first_rate_ = rate;
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::string name = file_of(rate);
    SNDFILE* f = sf_open(name.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
      *error = name + ": " + sf_strerror(nullptr);
      return false;
    }
    it = files_.emplace(rate, f).first;
  }
  return sf_writef_short(it->second, lr, static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
}

}  // namespace board
