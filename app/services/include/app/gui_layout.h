// The GUI objects' layout records as the OSD services read and adjust them
// (the bars take their track's place and size from here). Each call works on
// the table the GUI-layout flag selects: the LCD's with flag 1, else the
// external outputs'.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// x and y of an object; 0, or -1 for an id the layout does not hold.
INT gui_layout_get_pos(UW object, std::int16_t* x, std::int16_t* y);
// Width and height of an object; 0, or -1 for an id the layout does not hold.
INT gui_layout_get_size(UW object, std::uint16_t* w, std::uint16_t* h);

constexpr UW GUI_ADJ_VALUE16 = 0x01, GUI_ADJ_VALUE32 = 0x02, GUI_ADJ_X = 0x04, GUI_ADJ_Y = 0x08, GUI_ADJ_W = 0x10,
             GUI_ADJ_H = 0x20;
// By mask: 0x01 stores a in the 16-bit value (the colour word), 0x02 b in the
// 32-bit value, 0x04-0x20 add dx, dy, dw, dh to the box. 0, or -1 for an id
// the layout does not hold.
INT gui_layout_adjust(UW object, UW mask, UH a, UW b, INT dx, INT dy, INT dw, INT dh);
