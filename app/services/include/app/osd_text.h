// OSD texts: times, counters, names and ratios written into string entries
// of the current language, built in 8-bit buffers and widened.
#pragma once

#include <cstddef>
#include <span>

#include "kernel/itron.h"

// Widens src byte for byte (0xb0 stays the degree sign) into dst, always
// terminated; a text longer than dst holds is cut. The units written.
std::size_t app_str_to_wstr(std::span<char16_t> dst, const char* src);

// "HH:MM:SS" of a count of seconds into out (9 bytes); 100 hours or more
// show 99:59:59.
void app_osd_hms(UW seconds, char out[9]);

// Writes text into a string entry of the current language and binds it to
// the GUI object.
void app_osd_put_text(UW string_id, UW object, const char* text);

INT app_osd_set_rec_time(UW seconds);
// -1 shows "unknown".
INT app_osd_set_remain_time(INT seconds);
INT app_osd_set_play_time(UW seconds);
INT app_osd_set_play_duration(INT seconds);
INT app_osd_set_two_digits(UW n);
INT app_osd_set_counter(UW object, UW current, UW total);
INT app_osd_show_delete_progress(UW done, UW total);
INT app_osd_set_list_time(INT marker, UW slot, UW seconds);
// -1 when the path has no '\'.
INT app_osd_show_short_name(UW slot, const char16_t* path);
INT app_osd_show_zoom_ratio(UW percent);
// The speed icon (object 76) for direction 1 forward or 2 backward, state
// 0 playing, 1 paused, 2 stepping and the speed in 1/256 units, then the
// OSD redrawn; -1 (the icon left as it was) for a speed whose factor has
// no picture (0, or not a power of two up to 64) or an unknown direction.
INT app_osd_show_play_speed(UW direction, UW state, UW speed);
// The bitmap of that icon, or -1.
INT app_osd_play_speed_bitmap(UW direction, UW state, UW speed);
INT app_osd_show_rec_time(void);
INT app_osd_show_remain_time(void);
INT app_osd_hide_rec_time(void);

// The audio level meter: bar 61 + i and its mark 67 + i per input channel
// (at most six).
INT app_osd_show_obj_pairs(UW n);
INT app_osd_hide_obj_pairs(void);
// Bar i's height from levels[i] in dB (-60 to 0, clamped) on each output;
// -1 for no levels.
INT app_osd_place_obj_pairs(const int* levels, UW n);

// The progress bar (frame 428-431, fill 432): its length is object 431's
// width less 6 on the current output, read again after the output changed
// or the bar was hidden (narrower than 7: no bar). Shown at percent (the
// fill at least 12 wide on the LCD, 6 elsewhere), or hidden; 0.
INT app_osd_progress_bar(UW mode, UW percent, UW show);
// The bar at percent, hidden from 100 on; 0.
INT app_osd_progress(UW percent);

// The played file's number into string 49 of objects 82, 108 and 110, cut
// from the current file's path by the application, `thumb_play_type`,
// `file_system` and the "3lapp" naming; a piece outside the path gives an
// empty text. -1 (objects on blank string 48) without a path or a '.'.
INT app_osd_show_file_info(UW volume_type);
// The file-number text of a path under the current application, play type,
// file system and naming into out (empty when a piece lies outside the
// path or it does not fit): 0, or -1 when the path holds no '.'.
INT app_osd_file_number_text(const char16_t* path, char* out, std::size_t size);
