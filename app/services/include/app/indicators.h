// Indicators and battery: the LED pattern priorities, the battery level from
// its ADC input and the low-battery shutdown.
#pragma once

#include "kernel/itron.h"

// Highest pattern id; higher ids are refused.
constexpr UW APP_INDICATOR_MAX = 53;

// Shows the pattern unless one of higher priority holds; 0 shown, -1 refused.
INT app_set_indicator(UW id);
// Battery level (0-4) of an ADC value.
UW app_battery_level_of(UW adc);
// One ADC sample into the level histogram.
INT app_battery_sample_once(void);
// The battery timer handler (timer 1).
INT app_battery_tick(INT event);
// The low-battery step: warning, record stop and finally power off.
INT app_battery_low_tick(void);
// The power-off countdown of the low-battery step (100 at start).
INT app_battery_countdown(void);

// The board's system-state indicator service (service number, value).
INT app_set_indicator_service(UW service, UW value);
// One battery sample, the battery icon, and the battery handler on timer 1
// (the idle one on external power).
INT app_battery_sample(void);
// The battery icon shown with the level's picture (object 0x2b), the low-battery
// warning (0x50) hidden; 0.
INT app_battery_hide_warning(void);
// LCD auto-off countdown (timer 5): the backlight off when it reaches 0;
// removal reloads it from the preference.
INT app_lcd_off_tick(INT event);
// While the LCD is the output: 0 arms the auto-off, 1 disarms it and
// switches the backlight back on.
INT app_lcd_timer_start(UW arg);
// OSD auto-hide countdown (timer 1) of the recording and playing
// applications: the seven OSD groups hidden when it reaches 0.
INT app_osd_hide_tick(INT event);
// 1 shows the OSD groups and stops the countdown; other values arm it unless
// the preference keeps the OSD on.
INT app_osd_hide_ctl(UW arg);
