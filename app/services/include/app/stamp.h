// Text stamp: date, time, GPS position and speed, the user label and a logo
// rendered into G-blending areas and handed to the recorder, which blends
// them into every encoded frame (mode 1) or into stills (mode 4).
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "sys/gps.h"

// Geometry of one stamp line.
typedef struct stamp_layout {
  std::int32_t x, y;
  std::int32_t obj_w, obj_h;
  std::int32_t font;
  std::int32_t scaled_w, scaled_h;
  std::int32_t frame_w, frame_h;
  float scale;
  std::int32_t scaled;
} stamp_layout_t;

// Targets: 1 the video stream, 2 a still, 3 a still taken at video size.
INT app_stamp_update(UW target);
// 1 when slot holds the line (drawn now or unchanged), 0 when nothing was
// drawn (a kind without text rules, or the render failed).
INT app_stamp_build_area(UW kind, UW target, UW slot);
// 0, or -1 when the frame or the text width cannot be had.
INT app_stamp_layout(UW pos_class, UW target, stamp_layout_t* out, UW string_id, UW unused);
// Switches off every blend mode sent since; the last recorder result.
INT app_stamp_reset(void);
INT app_stamp_setup_areas(void);
INT app_stamp_setup_areas_alt(void);
INT app_stamp_draw(UW target);
INT app_stamp_draw_logo(void);

// A position fix with values a receiver gives (degrees within range).
bool app_gps_position_ok(const gps_info_t& gi);
// A speed a receiver gives (0 to below 1000 km/h).
bool app_gps_speed_ok(const gps_info_t& gi);
