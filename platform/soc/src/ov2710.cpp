/*
 * Models an image sensor as a register file behind I2C, together with its frame timing. Bus writes
 * arrive as a 16-bit register address followed by data, and either go to regs or are held in a
 * group. frame_start() applies a launched group at a frame boundary, while kick() starts or stops
 * the frame event when the gate or the timing registers call for it.
 */
#include "soc/ov2710.h"

namespace soc {

Ov2710::Ov2710() {
  frame_.set([this] { frame_start(); });
  power_on_reset();
}

void Ov2710::power_on_reset() {
  regs.clear();
  regs[0x300a] = 0x27;
  regs[0x300b] = 0x10;
  latching_ = false;
  launched_ = false;
  group_.clear();
  phase_ = 0;
  frame_.cancel();
}

bool Ov2710::start(bool read) {
  phase_ = read ? 0 : 2;
  return true;
}

bool Ov2710::write(std::uint8_t byte) {
  // Phase 2 awaits the high address byte, 1 the low one, 0 data. The bytes 0x35, 0x01, 0x12 store
  // 0x12 in 0x3501, and a further byte goes to 0x3502.
  if (phase_ == 2) {
    ptr_ = static_cast<std::uint16_t>(byte << 8);
    phase_ = 1;
    return true;
  }
  if (phase_ == 1) {
    ptr_ = static_cast<std::uint16_t>(ptr_ | byte);
    phase_ = 0;
    return true;
  }
  std::uint16_t r = ptr_++;
  writes_.emplace_back(r, byte);
  SIM_TRACE(sim::kTraceDevice, "ov2710: register 0x%04x = 0x%02x", r, byte);
  // The group control register is written directly even while a group is open. The kick() below
  // lets a launch take effect at once when no frames run.
  if (r == 0x3212) {
    switch (byte) {
      case 0x00: latching_ = true; group_.clear(); launched_ = false; break;
      case 0x10: latching_ = false; break;
      case 0xa0:
        latching_ = false;
        launched_ = true;
        ++launches_;
        SIM_TRACE(sim::kTraceDevice, "ov2710: group launched (%zu writes)", group_.size());
        break;
      default: break;
    }
    regs[r] = byte;
    kick();
    return true;
  }
  if (latching_) group_.emplace_back(r, byte);
  else store(r, byte);
  return true;
}

std::uint8_t Ov2710::read() {
  reads_.push_back(ptr_);
  return reg(ptr_++);
}

std::uint8_t Ov2710::reg(std::uint16_t r) const {
  auto it = regs.find(r);
  return it == regs.end() ? 0 : it->second;
}

void Ov2710::store(std::uint16_t r, std::uint8_t v) {
  regs[r] = v;
  if (r >= 0x350c && r <= 0x380f) kick();
}

bool Ov2710::streaming() const {
  return gate_ && gate_() && (word(0x380c) != 0) && (word(0x380e) != 0);
}

std::uint64_t Ov2710::frame_clocks() const {
  return std::uint64_t{word(0x380c)} * (std::uint64_t{word(0x380e)} + word(0x350c));
}

sim::Time Ov2710::frame_period() const {
  return static_cast<sim::Time>(frame_clocks() * std::uint64_t(sim::kSec) / kPixelHz);
}

std::uint32_t Ov2710::exposure_x16() const {
  // Twenty bits from three registers: 0x01, 0x23, 0x45 give 0x12345.
  return ((std::uint32_t{reg(0x3500)} & 0x0fu) << 16) | (std::uint32_t{reg(0x3501)} << 8) | reg(0x3502);
}

std::uint32_t Ov2710::gain_x16() const {
  const std::uint32_t g = gain();
  // The low four bits add sixteenths and each set bit from 4 to 9 doubles the result: 0x1f gives
  // (16 + 15) * 2 = 62.
  std::uint32_t v = 16 + (g & 0x0fu);
  for (int b = 4; b < 10; ++b)
    if (((g >> b) & 1u) != 0) v *= 2;
  return v;
}

void Ov2710::kick() {
  if (!streaming()) {
    frame_.cancel();
    // Nothing marks a frame start: a launched group takes effect now.
    if (launched_) {
      for (auto& [r, v] : group_) regs[r] = v;
      group_.clear();
      launched_ = false;
    }
    return;
  }
  // A frame already scheduled keeps its time; new timing counts from the next one.
  if (!frame_.pending()) frame_.schedule_in(frame_period());
}

void Ov2710::frame_start() {
  ++frames_;
  // The group goes in before the next period is computed, so timing registers in it shape the
  // frame that starts now.
  if (launched_) {
    for (auto& [r, v] : group_) regs[r] = v;
    group_.clear();
    launched_ = false;
  }
  if (streaming()) frame_.schedule_in(frame_period());
}

}  // namespace soc
