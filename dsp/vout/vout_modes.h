// The mode set-up pattern shared by the digital outputs, the LCD panel and
// the TV encoder: control image, frame, syncs, active region, config.
#pragma once

#include <array>
#include <cstdint>

namespace vout_modes {

struct Span {
  std::uint32_t start, end;
};

struct Timing {
  std::uint32_t ctrl, mask;
  std::uint32_t pixels, lines;  // both fields
  std::array<Span, 3> sync;
  bool has_sync2;
  std::uint16_t x0, x1, y0, y1;
  bool shadow_only;  // the control image waits in the shadow
};

struct ConfigFields {
  std::uint16_t width, height, field;
  std::uint8_t aspect, rate, repeat;
  const char* name;
};

// (shadow & mask) | value, applied (or only kept in the shadow).
void apply_ctrl(int ch, std::uint32_t mask, std::uint32_t value, bool shadow_only);
// Control image, frame size, syncs and active region of a timing.
void program(int ch, const Timing& t);
// The channel's config with its mode code and these fields replaced (the
// display reads the mode back after a set-up).
void store_config(int ch, int mode, const ConfigFields& f);

}  // namespace vout_modes

// Power-on state of the drivers' own records (the TV encoder's shadow).
void vout_drivers_power_on(void);
