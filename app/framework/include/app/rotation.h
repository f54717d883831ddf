// Rotation, flip and image-mode services: the LCD panel and the image sensor
// kept upright for the orientation in force, the image-mode flags, the
// thumbnail frames on an external output.
#pragma once

#include "kernel/itron.h"

// Brings the LCD and the sensor into the orientation in force (flip: the
// sensor flip asked for while the G-sensor rotation is off); 0.
INT app_rotate_video_osd(UW flip);
// Rotates the LCD panel to value (0 standard, 1 inverted) when the LCD is the
// output and the value changed; with another output the next call with the
// LCD reapplies. 0.
INT app_lcd_flip_apply(UW value);
// Flips the sensor when a sensor mode is in use and the value changed, then
// reapplies the sensor mode and the image-mode flags; 0.
INT app_sensor_flip_apply(UW value);
// The image manager's mode flags {1, white balance not custom, image option
// set, 1}, or all 0; only for sensor modes 1-19 outside mode 4.
INT app_img_apply_mode_flags(void);
INT app_img_clear_mode_flags(void);
// The six thumbnail frames for the external output's mode; 0.
INT app_thumb_gui_place_frames(void);
