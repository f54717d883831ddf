/*
 * Models an audio codec on the I2C bus: a register file, a reset pin and the sample arithmetic
 * that follows from the registers. Data bytes move the register pointer on and are logged in
 * events_ with their time. capture and play work out their gains anew at each call, so a register
 * write applies from the next sample.
 */
#include "board/codec.h"

#include <cmath>
#include <limits>

namespace board {

namespace {
std::int16_t scaled(double sample, double db) {
  if (std::isinf(db)) return 0;
  // At -6 dB the factor is about 0.501, so 1000 becomes 501.
  double v = std::lround(sample * std::pow(10.0, db / 20.0));
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return static_cast<std::int16_t>(v);
}
}  // namespace

Tlv320aic31::Tlv320aic31(soc::Soc& soc) : I2cSlave(soc, kAddr) {
  soc_.set_gpio_input(kResetGpio, true);  // pulled up: out of reset until driven low
  soc_.gpio(kResetGpio / 32).watch([this](int pin, bool level) {
    if (pin != kResetGpio % 32) return;
    events_.push_back({sim::now(), level ? Event::ResetHigh : Event::ResetLow, -1, level ? 1 : 0});
    in_reset_ = !level;
    if (in_reset_) reset();
  });
}

void Tlv320aic31::reset() {
  regs_.fill(0);
  ptr_ = 0;
}

void Tlv320aic31::on_pointer(std::uint8_t b) { ptr_ = b; }

void Tlv320aic31::on_write(std::uint8_t b) {
  int r = ptr_++;
  events_.push_back({sim::now(), Event::Write, r, b});
  // The byte is already logged and the pointer moved, even if it is dropped here.
  if (in_reset_ || r >= kRegs) return;
  if (r == 1 && (b & 0x80u)) {
    reset();  // self-clearing software reset
    return;
  }
  regs_[static_cast<std::size_t>(r)] = b;
}

std::uint8_t Tlv320aic31::on_read() {
  int r = ptr_++;
  std::uint8_t v = r < kRegs ? regs_[static_cast<std::size_t>(r)] : 0;
  events_.push_back({sim::now(), Event::Read, r, v});
  return v;
}

bool Tlv320aic31::adc_on(int ch) const { return (reg(ch == 0 ? 19 : 22) & 0x04u) != 0; }
bool Tlv320aic31::dac_muted(int ch) const { return (reg(ch == 0 ? 43 : 44) & 0x80u) != 0; }
bool Tlv320aic31::bypass() const { return reg(88) == 0x80 && reg(91) == 0x80 && reg(63) == 0x80 && reg(67) == 0x80; }

double Tlv320aic31::adc_gain_db(int ch) const {
  // Code 4 means -6 dB; code 15 means no signal, which scaled turns into 0.
  int code = (reg(ch == 0 ? 21 : 22) >> 3) & 0x0f;
  if (!adc_on(ch) || code == 15) return -std::numeric_limits<double>::infinity();
  return -1.5 * code;
}

double Tlv320aic31::dac_gain_db(int ch) const {
  if (dac_muted(ch)) return -std::numeric_limits<double>::infinity();
  return -0.5 * (reg(ch == 0 ? 43 : 44) & 0x7f);
}

std::int16_t Tlv320aic31::capture(int ch, std::int16_t mic) const { return scaled(mic, adc_gain_db(ch)); }

std::int16_t Tlv320aic31::play(int ch, std::int16_t pcm, std::int16_t mic) const {
  // A double holds the sum 30000 + 10000 = 40000 until the last call clamps it to 32767.
  double out = scaled(pcm, dac_gain_db(ch));
  if (bypass()) out += mic;
  return scaled(out, 0.0);
}

}  // namespace board
