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
