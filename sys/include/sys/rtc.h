// Wall-clock time: the power controller's real-time counter (seconds since
// 1970-01-01 00:00:00, no time zone), a cached local time that follows the
// kernel's clock between readings, and the conversions between seconds and
// broken-down time.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Broken-down time: nine signed 32-bit fields in this order.
typedef struct sys_tm {
  std::int32_t sec;    // 0-59
  std::int32_t min;    // 0-59
  std::int32_t hour;   // 0-23
  std::int32_t mday;   // 1-31
  std::int32_t mon;    // 0-11
  std::int32_t year;   // full year, e.g. 2013
  std::int32_t wday;   // 0-6, 0 = Sunday
  std::int32_t yday;   // 0-365
  std::int32_t spare;  // not used
} sys_tm;
static_assert(sizeof(sys_tm) == 36, "nine 32-bit fields");

// Time service (step of the peripheral start list).
void time_init(void);
void sys_get_time(sys_tm* tm);
void sys_set_time(const sys_tm* tm);
void sys_set_alarm(const sys_tm* tm);
void sys_get_alarm(sys_tm* tm);
int rtc_status(void);

// Conversions.
std::uint32_t rtc_time_to_sec(const sys_tm* tm);
void rtc_sec_to_time(const std::uint32_t* sec, std::int32_t offset, sys_tm* tm);
sys_tm* rtc_localtime(const std::uint32_t* sec);
sys_tm* rtc_gmtime_r(const std::uint32_t* sec, sys_tm* tm);
// text must hold 25 bytes ("Mon Dec 30 08:41:31 2013" and the NUL).
char* rtc_asctime_r(const sys_tm* tm, char* text);
char* rtc_ctime_r(const std::uint32_t* sec, char* text);
#define RTC_ASCTIME_SIZE 32

// Back end: the counter itself ("pwc" mode) or the counter plus an offset
// kept in the partition table (boot option rtc=flash).
void rtc_backend_init(void);
int rtc_set_time(const sys_tm* tm);
int __rtc_get_time(sys_tm* tm);
int rtc_set_alarm(const sys_tm* tm);
int rtc_get_alarm(sys_tm* tm);
int rtc_power_ok(void);
int rtc_flash_mode(void);
