// Model of the clock and reset controller at 0x70170000.
//
// Every clock comes from the 27 MHz reference. The registers are a plain
// file of 32-bit words except for what follows:
//   0x000 core PLL control: bits 30-24 multiplier P, 19-16 divider D,
//         15-12 pre-multiplier S, bit 0 apply. Core clock =
//         ((P + f + 1) * (S + 1) * 27 MHz / (D + 1)) / 2 with f = bit 6 of
//         0x104; 0 when bits 30-0 of 0x004 are not 0. A write of 0x000,
//         0x004 or 0x104 that yields a non-zero core clock moves the SoC to
//         it (the peripheral clock is half of it). Reset: 0x0f100100, 216 MHz.
//   0x014 video PLL, 0x024 sensor PLL, 0x054 audio PLL control: a write with
//         bit 0 (apply) set drops the PLL's lock bit for the lock time.
//   Audio PLL: at the apply, the words 0x05c integer, 0x060 post-divider,
//         0x058 fraction and 0x054 control (without bit 0) must be an entry
//         of the audio PLL table (the 27 MHz row while the source bytes
//         0x0a4 / 0x0b4 select the crystal, any row otherwise); the PLL then
//         locks at that entry's master clock, else it never locks.
//         The video PLL (0x014 control, 0x018 fraction, 0x0a0 divider)
//         gives 27 MHz x (P + 1 + fraction / 2^32) x (S + 1) / (D + 1) /
//         divider, except for the part's documented fractional settings,
//         which give their stated clocks (the fraction is trimmed for them).
//         Reset: 27 MHz. The new clock takes effect when the PLL locks.
//   0x02c status (read only): lock bits 1 video, 3 sensor, 6 core, 7 audio.
//   0x034 strapping (read only; set_strapping).
//   0x050 bit 5 cuts the board's power.
//   0x068 bit 0 going from 0 to 1 resets the chip.
// Fault point "rct.pll_lock": the PLL applied at that hit never locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Rct : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x70170000u;
  static constexpr std::uint64_t kRefHz = 27000000;
  static constexpr sim::Time kLockTime = 20 * sim::kUs;
  // Lock bits of register 0x2c.
  static constexpr std::uint32_t kLockVideo = 1u << 1;
  static constexpr std::uint32_t kLockSensor = 1u << 3;
  static constexpr std::uint32_t kLockCore = 1u << 6;
  static constexpr std::uint32_t kLockAudio = 1u << 7;
  // NAND boot, the board's strapping.
  static constexpr std::uint32_t kDefaultStrapping = 0x400;

  // on_core is told the new core clock in Hz whenever it changes.
  explicit Rct(std::function<void(std::uint64_t core_hz)> on_core);
  const char* name() const override { return "rct"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // Core clock from the three registers that define it; 0 when the fraction
  // register makes it unknown.
  static std::uint64_t core_hz(std::uint32_t ctrl, std::uint32_t frac, std::uint32_t cfg104);
  std::uint64_t core_hz() const { return core_; }
  // Video PLL output from its control, fraction and divider words; 0 with
  // a zero divider.
  static std::uint64_t video_hz(std::uint32_t ctrl, std::uint32_t frac, std::uint32_t div);
  // The video clock as of the last lock.
  std::uint64_t video_hz() const { return video_; }
  // fn is told the video clock in Hz whenever the video PLL locks.
  void on_video_lock(std::function<void(std::uint64_t video_hz)> fn) { on_video_ = std::move(fn); }

  // fn runs before a write of a register the core or SD clock comes from
  // (0x000, 0x004, 0x00c, 0x104), so that a model timing work ahead can
  // first bring itself to that moment at the old clock.
  void before_clock_write(std::function<void()> fn) { before_clock_ = std::move(fn); }
  // fn runs after such a write, the registers and the core clock updated.
  void after_clock_write(std::function<void()> fn) { after_clock_ = std::move(fn); }

  // The audio master clock of the last locked entry (12.288 MHz at reset);
  // 0 while the audio PLL is unlocked.
  // A crystal off by `ppm_` parts per million shifts it by as much.
  std::uint64_t audio_mclk_hz() const {
    if (!(locked_ & kLockAudio)) return 0;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(audio_mclk_) +
                                      static_cast<std::int64_t>(audio_mclk_) * audio_ppm_ / 1000000);
  }
  // Test seam: the audio crystal's error in parts per million (0 exact).
  void set_audio_ppm(std::int64_t ppm) { audio_ppm_ = ppm; }

  void set_strapping(std::uint32_t value) { reg(0x34) = value; }
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0x3ff) / 4]; }

 private:
  std::uint32_t& reg(std::uint32_t offset) { return regs_[(offset & 0x3ff) / 4]; }
  void apply_pll(std::uint32_t lock_bit, int slot);
  void core_changed();
  void apply_audio_pll();
  void video_locked();

  std::function<void(std::uint64_t)> on_core_;
  std::function<void()> before_clock_;
  std::function<void()> after_clock_;
  std::array<std::uint32_t, 0x400 / 4> regs_{};
  std::uint32_t locked_ = kLockVideo | kLockSensor | kLockCore | kLockAudio;
  std::uint64_t core_ = 0;
  std::uint64_t audio_mclk_ = 12288000;
  std::int64_t audio_ppm_ = 0;
  std::uint64_t audio_next_ = 0;
  std::uint64_t video_ = 0;
  std::function<void(std::uint64_t)> on_video_;
  std::array<sim::Event, 4> lock_;
};

}  // namespace soc
