// The board's key inputs and their script commands: the resistor ladder on
// ADC channel 0, the GPIO keys (38 power, active high; 52, active low), the
// IR remote (an encoder of the NEC, RC5, SIRC and Kaseikyo trains the
// receiver model plays) and the ADC levels of the other channels.
//
//   key CODE down|up        ADC key codes 1, 0, 15 set channel 0 inside the
//   key CODE hold TIME      key's band (1023 on release); GPIO codes 12, 17
//                           drive their line
//   ir CODE [repeat N]      an NEC frame, then N repeat frames 108 ms apart
//   ir rc5|sirc|kaseikyo CODE
//   adc CHANNEL VALUE       level 0-1023 on channel 0-3
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/script.h"
#include "sim/sim.h"
#include "soc/soc.h"

namespace board {

// IR trains in microseconds, first a mark, ending on a mark. NEC and
// Kaseikyo send their bytes most significant bit first; SIRC sends 7
// command bits (code bits 6-0) and 5 address bits (code bits 20-16), least
// significant first; RC5 sends 5 address bits (code bits 20-16) and 6
// command bits (code bits 5-0) after the start and toggle bits.
std::vector<std::uint32_t> ir_nec(std::uint32_t code);
std::vector<std::uint32_t> ir_nec_repeat();
std::vector<std::uint32_t> ir_rc5(std::uint32_t code, bool toggle = false);
std::vector<std::uint32_t> ir_sirc(std::uint32_t code);
std::vector<std::uint32_t> ir_kaseikyo(std::uint32_t code, std::uint16_t vendor = 0x4004);

class Keypad {
 public:
  Keypad(soc::Soc& soc, Script& script);

  // Level of channel 0 inside the band of an ADC key code; -1 when the code
  // is not an ADC key.
  static int adc_key_level(int code);
  // GPIO line of a GPIO key code, -1 otherwise; *active its pressed level.
  static int gpio_key_line(int code, bool* active);

  void key(int code, bool down);

 private:
  soc::Soc& soc_;
  std::vector<std::unique_ptr<sim::Event>> later_;
  void at(sim::Time delay, std::function<void()> fn);
};

}  // namespace board
