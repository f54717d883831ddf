// The camera's two OSD layouts (0 the LCD's, 1 the TV and HDMI outputs')
// and the OSD palette that goes with them.
#pragma once

#include <cstdint>

#include "gui/gobj.h"

constexpr int GUI_LAYOUT_COUNT = 2;
// Layout pointer tables, each ended by a null pointer.
extern gui_layout_t gui_layouts[GUI_LAYOUT_COUNT];
extern const std::uint8_t gui_palette_rgb[768];    // 256 x {R, G, B}
extern const std::uint8_t gui_palette_blend[256];  // 0 = not shown, 15 = opaque
