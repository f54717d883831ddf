// The TLV320AIC31 audio converter on the bit-banged I2C bus (0x30 write,
// 0x31 read), reset by GPIO 53 low or by register 1 = 0x80. Page-0
// registers 0-109 read back what was written (all 0 after a reset); the
// pointer moves on by one after each data byte. What the model does with
// them:
//   19 / 22 bit 2        left / right ADC powered
//   21 / 22 bits 6-3     input A level code, 1.5 dB a step down, 15 silent
//   43 / 44 bit 7        left / right DAC muted; bits 6-0 volume, 0.5 dB a
//                        step down
//   88, 91, 63, 67       all 0x80: the microphone goes to the speaker
// Every write, read and reset edge is logged with its time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "board/i2cslave.h"
#include "sim/sim.h"

namespace board {

class Tlv320aic31 : public I2cSlave {
 public:
  static constexpr std::uint8_t kAddr = 0x30;
  static constexpr int kResetGpio = 53;
  static constexpr int kRegs = 110;

  struct Event {
    enum Kind : char { Write = 'w', Read = 'r', ResetLow = 'L', ResetHigh = 'H' };
    sim::Time t;
    Kind kind;
    int reg;    // -1 for the reset line
    int value;  // the byte written or read
    bool operator==(const Event&) const = default;
  };

  explicit Tlv320aic31(soc::Soc& soc);

  std::uint8_t reg(int r) const { return regs_[static_cast<std::size_t>(r)]; }
  const std::vector<Event>& events() const { return events_; }
  void clear_events() { events_.clear(); }

  // Channel 0 left, 1 right.
  bool adc_on(int ch) const;
  bool dac_muted(int ch) const;
  bool bypass() const;
  // Gain of the path in dB; -inf where the path is silent.
  double adc_gain_db(int ch) const;
  double dac_gain_db(int ch) const;
  // A microphone sample through the ADC; a DAC sample (with the microphone
  // added while bypassed) to the speaker.
  std::int16_t capture(int ch, std::int16_t mic) const;
  std::int16_t play(int ch, std::int16_t pcm, std::int16_t mic) const;

 protected:
  void on_pointer(std::uint8_t b) override;
  void on_write(std::uint8_t b) override;
  std::uint8_t on_read() override;

 private:
  void reset();

  std::array<std::uint8_t, kRegs> regs_{};
  std::uint8_t ptr_ = 0;
  bool in_reset_ = false;
  std::vector<Event> events_;
};

}  // namespace board
