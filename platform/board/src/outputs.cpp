/*
 * Writes a timestamped text log of what the board drives, with times in microseconds since the
 * start of simulated time. The constructor opens the file, hooks callbacks into the GPIO banks,
 * the PWM and the video output, then scans the pins once. Each callback adds lines to the same
 * file, and the pin and sensor records are compared with the last values seen so that repeats are
 * left out. If the file could not be opened, f_ stays null and the recording methods return at
 * once.
 */
#include "board/outputs.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>

namespace board {

Outputs::Outputs(soc::Soc& soc, const std::string& path) : soc_(soc), alive_(std::make_shared<bool>(true)) {
  // -1 stands for a pin that is not an output, so the first scan logs the pins already driven and
  // skips the inputs.
  seen_.fill(-1);
  f_ = std::fopen(path.c_str(), "w");
  if (f_ == nullptr) {
    sim::report("board", "cannot write the outputs file %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  // The models keep their watchers for their whole life: a flag tells
  // them when this recorder is gone.
  std::shared_ptr<bool> alive = alive_;
  for (int b = 0; b < 3; ++b)
    soc_.gpio(b).observe([this, alive] {
      if (*alive) scan();
    });
  soc_.pwm().watch([this, alive](const soc::PwmOutput& o) {
    if (!*alive || f_ == nullptr) return;
    std::fprintf(f_, "%" PRIu64 " pwm %d %d %u %u\n", sim::now() / sim::kUs, o.id, o.enabled ? 1 : 0, o.on, o.off);
  });
  soc_.vout().watch_run([this, alive] {
    if (*alive) vout_run();
  });

  scan();
}

Outputs::~Outputs() {
  *alive_ = false;
  if (f_ != nullptr) std::fclose(f_);
}

void Outputs::flush() {
  if (f_ != nullptr) std::fflush(f_);
}

void Outputs::vout_run() {
  if (f_ == nullptr) return;
  const soc::Vout& v = soc_.vout();
  const std::uint64_t frame = static_cast<std::uint64_t>(v.frame_pixels()) * static_cast<std::uint64_t>(v.frame_lines());
  // Frame rate in hundredths of a hertz, rounded by adding half a divisor: 74250000 Hz over
  // 1650x750 gives 6000, printed as 60.00.
  const std::uint64_t centi = frame == 0 ? 0 : (v.clock_hz() * 100 + frame / 2) / frame;
  std::fprintf(f_, "%" PRIu64 " vout run %dx%d %" PRIu64 " %" PRIu64 ".%02" PRIu64 "\n", sim::now() / sim::kUs,
               v.frame_pixels(), v.frame_lines(), v.clock_hz(), centi / 100, centi % 100);
}

// The exposure in effect at a frame start, when it changed: its time, the
// gain in sixteenths and the exposure lines.
void Outputs::sensor_exposure() {
  if (f_ == nullptr) return;
  const soc::Ov2710& s = soc_.idc().sensor();
  // Exposure is held in sixteenths of a line and capped at the frame's length. With zero lines it
  // becomes 0, and so does the time below.
  const std::uint64_t lines = s.frame_lines(), e16 = std::min<std::uint64_t>(s.exposure_x16(), 16 * lines);
  const std::uint64_t hts = lines != 0 ? s.frame_clocks() / lines : 0;
  const std::uint64_t us = e16 * hts * 1000000 / (16 * soc::Ov2710::kPixelHz);
  const std::array<std::uint64_t, 3> now{us, s.gain_x16(), e16 / 16};
  if (now == sensor_seen_) return;
  sensor_seen_ = now;
  std::fprintf(f_, "%" PRIu64 " sensor exposure %" PRIu64 " gain %" PRIu64 " lines %" PRIu64 "\n", sim::now() / sim::kUs,
               now[0], now[1], now[2]);
}

void Outputs::scan() {
  if (f_ == nullptr) return;
  for (int line = 0; line < 96; ++line) {
    soc::GpioBank& bank = soc_.gpio(line / 32);
    // A pin turned back to an input is remembered as -1 without a line, so driving it again is
    // logged even at its old level.
    signed char now = bank.is_output(line % 32) ? static_cast<signed char>(bank.level(line % 32)) : -1;
    signed char& was = seen_[static_cast<std::size_t>(line)];
    if (now == was) continue;
    was = now;
    if (now >= 0) std::fprintf(f_, "%" PRIu64 " gpio %d %d\n", sim::now() / sim::kUs, line, now);
  }
}

}  // namespace board
