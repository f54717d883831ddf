// Image and capture settings applied to the sensor image manager. Every
// operation that drives the image pipeline does nothing while a line-in
// source is selected.
#pragma once

#include "kernel/itron.h"

// Exposure bias step 0-12 (others are clamped): stored in `ae_bias`, the
// target of the table in force (wide dynamic range, the alternative table,
// else the normal one) sent in 1/16 EV, the EV text bound to GUI object 14; 0.
INT app_set_ae_bias(W index);
// The normal table's target of a bias step (6, 0 EV, for a step outside it).
W app_ae_bias_normal(W index);
// White balance: custom gains (read once from the image manager when all
// are 0, then stored and saved), else the override or the setting; 0.
INT app_set_wb(void);
// Stabilisation: 0 for `mres` 25-27, else `eis_mode` 0 or 1; 0.
INT app_set_eis(void);
INT app_set_bracketing(void);
INT app_set_sharpness(void);
INT app_set_contrast(void);
INT app_set_effect(void);
INT app_set_img_option_a(void);
INT app_set_img_option_b(void);
// One exposure-bias step down (0) or up, within 0-12, shown on GUI object 14
// (hidden again on a timer-7 tick unless `ev_osd_hold`); 0.
INT app_ae_bias_step(UW up);
// White balance to the previous (0) or next of 0, 1, 2, 3, 5, 6, 9 (wrapping;
// a value off the list goes to 9 down and 0 up), its name on GUI object 15
// (hidden again on a timer-5 tick); 0.
INT app_wb_step(UW next);
// Image option C (image command 0xb6000879 by `img_mode_opt` 0-3), then the
// image-mode flags; 0.
INT app_set_img_option_c(void);
// The scene (the capture scene for the photo capturer, else the recorders'
// scene after the night rules) as the AE parameter of the image manager's
// AE record with flicker, metering and ISO; its icon on GUI object 0x210. 0.
INT app_set_ae(void);
// The scene icon's bitmap for scene s (off the table: the automatic one); in
// the video recorders a kept recording scene (11-13) has its own icon.
VP_INT app_scene_bitmap(UW scene, UW kept);
// The AE record again with flicker, metering and ISO, the scene unchanged; 0.
INT app_apply_ae_record(void);
// For sensor modes 1-19 outside mode 4: scene, white balance, effect,
// contrast, sharpness, bracketing, stabilisation and exposure bias; 0.
INT app_apply_image_settings(void);
// The photo size's text into string slot 388 ("0.9M" .. "16M", "UNSET" for
// 6-19, else "UNKOWN"); 0.
INT app_osd_show_photo_size(void);
// Pictures per shutter press by `continuous`: 1, 2, 3, 4, 5, 10, 20 (1 for
// other values).
INT app_get_capture_number(void);
// The photo size estimate of the current source (K, stored) and, when the
// size is not size-controlled or the estimate changed, the photo counts of
// the active drive; 0.
INT app_set_photo_quality_control(void);
// Photos of the stored estimate that fit on drive 'A' + index: 0 at 12288 K
// free or less, else the space left above that over the estimate, no more
// than the DMF has file numbers for. Stored with the count by space; the
// count (0 for no such drive).
INT app_calc_remaining_photos(INT index);
// JPEG quality by `photo_quality`: 95, 90, 80; size-controlled (3): the
// space above the counted photos and the 12288 K reserve shared by the
// pictures of one press gives the target size (0xba00200f) with quality 255,
// or quality 50 when nothing is left (or the source has no size); the counts
// then lose those pictures (not below 0). Other values send nothing. 0.
INT app_set_capture_quality(void);
// The remaining-photo count into *count (may be null) and string 180;
// object 23 shows it in the photo-taking applications once ready. 0.
INT app_osd_show_photo_count(UW* count);
// The recorder key's next resolution in the sensor's offered list (at
// most 9 entries, each resolution per frame family: even entries 60 Hz,
// odd 50 Hz; the list printed once): its family into `video_system`, its id
// into `mres` and the saved resolution; then the sensor mode, the zoom stop,
// the output and windows for the old and new resolution, display command 9
// around the layer, rate control, the resolution text and object 0x35, the
// recordable time, the preferences saved and, with automatic flicker, the
// scan request to the image manager. 0.
INT app_next_video_resolution(void);
// One entry forwards (dir > 0) or backwards through the offered list; past
// either end the saved resolution is taken again. Applied as above but not
// saved; 0, or -1 with no list.
INT app_step_video_resolution(INT dir);
// The next offered photo size (wrapping; one not offered starts the list):
// stored with `photo_size_index`, its still mode record to the recorder,
// the photo counts recounted and shown with the size text. 0.
INT app_next_photo_size(void);
// One offered photo size back (dir < 0) or on, wrapping, applied as above.
INT app_step_photo_size(INT dir);
// The flash light by `flash_light` (1 auto, 2 on, else off and stored off);
// not with several pictures per press.
INT app_flashlight_set(void);
// The flash handler on application timer 3 while the flash is on.
INT app_flash_ready_tick(INT event);
