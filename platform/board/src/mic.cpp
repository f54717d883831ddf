/*
 * Supplies stereo 16-bit microphone samples from a sound file, a sine tone or silence. open()
 * picks the source from spec and fills pcm_ or tone_hz_, or neither for silence. frame() works out
 * a sample pair from the frame number alone, so it keeps no position between calls.
 */
#include "board/mic.h"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace board {

namespace {
constexpr double kToneLevel = 16384.0;  // half of full scale
}  // namespace

std::unique_ptr<Microphone> Microphone::open(const std::string& spec, std::string* error) {
  auto m = std::make_unique<Microphone>();
  if (spec.empty()) return m;
  if (spec.rfind("tone:", 0) == 0) {
    char* end = nullptr;
    double hz = std::strtod(spec.c_str() + 5, &end);
    // !(hz > 0) refuses NaN as well, which hz <= 0 would let through.
    if (end == spec.c_str() + 5 || *end != '\0' || !(hz > 0) || hz > 1e6) {
      *error = "bad tone \"" + spec + "\" (tone:HZ)";
      return nullptr;
    }
    m->tone_hz_ = hz;
    return m;
  }
  SF_INFO info{};
  SNDFILE* f = sf_open(spec.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    *error = spec + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  std::vector<std::int16_t> raw(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_count_t got = sf_readf_short(f, raw.data(), info.frames);
  sf_close(f);
  if (got <= 0) {
    *error = spec + ": no samples";
    return nullptr;
  }
  auto ch = static_cast<std::size_t>(info.channels);
  m->pcm_.resize(static_cast<std::size_t>(got) * 2);
  // got may be less than info.frames, so it sets the length. A mono file feeds both sides;
  // channels after the second are dropped.
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    m->pcm_[2 * i] = raw[i * ch];
    m->pcm_[2 * i + 1] = raw[i * ch + (ch > 1 ? 1 : 0)];
  }
  return m;
}

void Microphone::frame(std::uint64_t frame, std::uint32_t rate, std::int16_t lr[2]) const {
  lr[0] = lr[1] = 0;
  if (!pcm_.empty()) {
    // The file starts over after its last frame.
    std::size_t i = static_cast<std::size_t>(frame % (pcm_.size() / 2));
    lr[0] = pcm_[2 * i];
    lr[1] = pcm_[2 * i + 1];
  } else if (tone_hz_ > 0 && rate > 0) {
    // The phase from the frame's place in the tone's period keeps it exact
    // over long captures.
    double cycles = std::fmod(static_cast<double>(frame) * tone_hz_ / rate, 1.0);
    // At 1000 Hz and a rate of 48000, frame 12 is a quarter period in and gives 16384.
    lr[0] = lr[1] = static_cast<std::int16_t>(std::lround(kToneLevel * std::sin(2 * std::numbers::pi * cycles)));
  }
}

}  // namespace board
