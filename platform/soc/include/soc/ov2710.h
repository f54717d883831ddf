// Model of the OV2710 image sensor on IDC bus 0 (7-bit address 0x36: 0x6c
// write, 0x6d read), 16-bit register numbers, every register readable.
//
// Power-on and a low level on its reset line (GPIO 46) give 0x300A/0x300B =
// 0x27/0x10 and every other register 0. Writes apply at once, except inside
// a group: 0x3212 = 0x00 starts latching, 0x10 ends the group, 0xA0 launches
// it, and a launched group applies at the next frame start.
//
// Frames: while the video input is enabled and HTS (0x380C:D) and VTS
// (0x380E:F) are both non-zero the sensor streams; a frame lasts HTS x (VTS +
// extra lines (0x350C:D)) pixel clocks at 80 MHz. The output is 0x3808:9 x
// 0x380A:B (12 bits each).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "sim/sim.h"
#include "soc/idc.h"

namespace soc {

class Ov2710 : public I2cSlave {
 public:
  static constexpr std::uint64_t kPixelHz = 80000000;

  Ov2710();
  bool start(bool read) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read() override;

  // Back to the power-on state (the reset line held low).
  void power_on_reset();
  // streaming_allowed answers whether the video input takes frames.
  void set_stream_gate(std::function<bool()> gate) { gate_ = std::move(gate); }
  // Re-evaluates streaming after a change of the video input or a register.
  void kick();

  std::uint8_t reg(std::uint16_t r) const;
  bool streaming() const;
  // Pixel clocks of one frame at the registers in effect (0 when not set).
  std::uint64_t frame_clocks() const;
  sim::Time frame_period() const;
  std::uint32_t out_width() const { return word(0x3808) & 0xfffu; }
  std::uint32_t out_height() const { return word(0x380a) & 0xfffu; }
  // Exposure in 1/16 lines (0x3500-02) and the gain word (0x350A:B).
  std::uint32_t exposure_x16() const;
  std::uint32_t gain() const { return word(0x350a) & 0x3ffu; }
  std::uint64_t frames() const { return frames_; }
  // Lines of a frame: VTS plus the extra lines.
  std::uint32_t frame_lines() const { return word(0x380e) + word(0x350c); }
  // The gain of 0x350A:B in sixteenths: each of bits 4..9 doubles it, the
  // low four bits add sixteenths.
  std::uint32_t gain_x16() const;

  // Defective sites of the array (1920 x 1088): each gives its 12-bit level
  // whatever the light. They survive resets, as on a real part.
  struct Defect {
    int x, y;
    std::uint16_t level;
  };
  void set_defects(std::vector<Defect> d) { defects_ = std::move(d); }
  const std::vector<Defect>& defects() const { return defects_; }
  bool group_pending() const { return !group_.empty() || launched_; }

  // Every data byte written, in order: {register, value}.
  const std::vector<std::pair<std::uint16_t, std::uint8_t>>& writes() const { return writes_; }
  std::uint64_t launches() const { return launches_; }
  // Every register read, in order.
  const std::vector<std::uint16_t>& reads() const { return reads_; }
  void clear_log() {
    writes_.clear();
    reads_.clear();
  }

  // The register file in effect (tests may seed it).
  std::map<std::uint16_t, std::uint8_t> regs;

 private:
  std::uint32_t word(std::uint16_t r) const { return (std::uint32_t{reg(r)} << 8) | reg(static_cast<std::uint16_t>(r + 1)); }
  void store(std::uint16_t r, std::uint8_t v);
  void frame_start();

  int phase_ = 0;
  std::uint16_t ptr_ = 0;
  bool latching_ = false;
  bool launched_ = false;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> group_;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes_;
  std::vector<std::uint16_t> reads_;
  std::uint64_t launches_ = 0;
  std::uint64_t frames_ = 0;
  std::function<bool()> gate_;
  std::vector<Defect> defects_;
  sim::Event frame_;
};

}  // namespace soc
