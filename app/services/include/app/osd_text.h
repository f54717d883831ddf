// OSD texts: times, counters, names and ratios written into string entries
// of the current language, built in 8-bit buffers and widened.
#pragma once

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
INT app_osd_show_rec_time(void);
INT app_osd_show_remain_time(void);
INT app_osd_hide_rec_time(void);
