// Wall-clock time over the power controller's real-time counter.
#include "sys/rtc.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "soc/bus.h"
#include "sys/bootopt.h"
#include "sys/ptb.h"
#include "sys/printk.h"
#include "hw_internal.h"

namespace {

// Turns a 31-bit hardware seconds counter into calendar time, sets it, and runs an alarm against
// it. The rtc_ calls touch the registers and add a stored offset in flash mode, while the sys_
// calls wrap them in a mutex and log failures. sys_get_time answers from a cached reading moved on
// by kernel time and rereads the counter when that reading is too old or the day changes. All of
// this shares the one state g, which time_init must fill first: it creates the mutex, picks the
// mode and takes the first reading.
constexpr std::uint32_t kPwc = 0x7000d000u;
constexpr std::uint32_t kCfg[3] = {kPwc + 0x20, kPwc + 0x24, kPwc + 0x28};
constexpr std::uint32_t kAlarmLoad = kPwc + 0x2c;
constexpr std::uint32_t kCounterLoad = kPwc + 0x30;
constexpr std::uint32_t kCounter = kPwc + 0x34;
constexpr std::uint32_t kAlarm = kPwc + 0x38;
constexpr std::uint32_t kStatus = kPwc + 0x3c;
constexpr std::uint32_t kStrobe = kPwc + 0x40;
// The top bit of the counter register is the alarm-armed flag, so only the lower 31 bits are
// seconds.
constexpr std::uint32_t kArmed = 0x80000000u;

// Partition-table places of the flash-mode offset (little-endian halves).
constexpr std::size_t kPtbSize = 2048;
constexpr std::size_t kOffsetLo = 0x302;
constexpr std::size_t kOffsetHi = 0x38a;

constexpr std::array<std::array<std::int32_t, 13>, 2> kDaysBefore = {{
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
}};
constexpr const char* kWeekday[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Rounds towards minus infinity, where C++ division rounds towards zero: -1 / 86400 gives -1 here,
// so a time just before 1970 falls on the day before and not on day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Leap days in the years 1 .. y (y >= 0).
std::int64_t leaps_through(std::int64_t y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

// Days from 1970-01-01 to the first of January of year y.
std::int64_t days_to_year(std::int64_t y) {
  // Example: 1973 gives 3 * 365 = 1095 plus one leap day (1972), so 1096.
  return 365 * (y - 1970) + (leaps_through(y - 1) - leaps_through(1969));
}

// Days from 1970-01-01 of a date (month 0-11, any value carries into the year).
std::int64_t days_of(std::int64_t year, std::int64_t mon, std::int64_t mday) {
  // Month 14 of 2023 becomes month 2 (March) of 2024, and month -1 becomes December of the year
  // before. The table index below therefore stays within 0 to 11.
  year += floor_div(mon, 12);
  mon -= floor_div(mon, 12) * 12;
  return days_to_year(year) + kDaysBefore[leap(year) ? 1 : 0][static_cast<std::size_t>(mon)] + mday - 1;
}

struct TimeState {
  ID mutex = 0;
  sys_tm cache{};
  std::uint64_t stamp = 0;  // kernel ms of the cached reading
  bool valid = false;
  bool flash = false;
  W offset = 0;
  bool offset_valid = false;
  std::array<std::uint8_t, kPtbSize> ptb{};
};
TimeState g;

class TimeLock {
 public:
  // Takes the mutex only where waiting is allowed: not in a handler and not while dispatching is
  // held off. In those cases, or before the mutex exists, the caller goes on without the lock, and
  // held_ keeps the destructor from releasing what was not taken.
  TimeLock() : held_(g.mutex > 0 && !sns_ctx() && !sns_dpn() && loc_mtx(g.mutex) == E_OK) {}
  ~TimeLock() {
    if (held_) unl_mtx(g.mutex);
  }
  TimeLock(const TimeLock&) = delete;
  TimeLock& operator=(const TimeLock&) = delete;

 private:
  bool held_;
};

std::uint64_t kernel_ms() {
  SYSTIM t{};
  get_tim(&t);
  return (std::uint64_t{t.utime} << 32) | t.ltime;
}

std::uint32_t counter() { return readl(kCounter) & ~kArmed; }

void strobe() {
  writel(kStrobe, 1);
  hw::sleep_ms(1);
  writel(kStrobe, 0);
  hw::sleep_ms(1);
}

// Alarm and counter are loaded together, so a caller that changes one must also supply the other.
// Both are first strobed in as zero, then with their real values.
void load(std::uint32_t alarm, std::uint32_t value) {
  for (std::uint32_t r : kCfg) writel(r, 0x50);
  writel(kAlarmLoad, 0);
  writel(kCounterLoad, 0);
  strobe();
  writel(kAlarmLoad, alarm);
  writel(kCounterLoad, value);
  strobe();
}

int read_offset(W* offset) {
  // The partition table is read once and the offset kept. A failed read leaves offset_valid false,
  // so the next call tries again.
  if (g.offset_valid) {
    *offset = g.offset;
    return 0;
  }
  int r = get_ptb(g.ptb.data());
  if (r < 0) {
    printk("rtc: ptb read failed (%d)!", r);
    return r;
  }
  // Each half is stored low byte first. Bytes 10 0e at kOffsetLo and 00 00 at kOffsetHi give
  // 0x0e10, an offset of 3600 seconds; four bytes of ff give -1.
  std::uint32_t lo = g.ptb[kOffsetLo] | std::uint32_t{g.ptb[kOffsetLo + 1]} << 8;
  std::uint32_t hi = g.ptb[kOffsetHi] | std::uint32_t{g.ptb[kOffsetHi + 1]} << 8;
  g.offset = static_cast<W>(lo | hi << 16);
  g.offset_valid = true;
  *offset = g.offset;
  return 0;
}

// Wall time minus the counter: the stored offset in flash mode, else 0.
int wall_offset(W* offset) {
  *offset = 0;
  return g.flash ? read_offset(offset) : 0;
}

// Rereads the counter into the cache (under the time lock).
void refresh() {
  // On failure the cache keeps its old contents, but valid goes false, so the next sys_get_time
  // rereads instead of extrapolating.
  int r = __rtc_get_time(&g.cache);
  if (r < 0) {
    printk("__rtc_get_time failed (%d)", r);
    g.valid = false;
    return;
  }
  g.stamp = kernel_ms();
  g.valid = true;
}

}  // namespace

// Also forgets the mutex id, which belongs to the kernel run that created it.
void hw::rtc_reset() { g = TimeState{}; }

// ================================================================ conversion

namespace {
std::int64_t seconds_of(const sys_tm& tm) {
  return tm.sec + 60LL * tm.min + 3600LL * tm.hour + 86400LL * days_of(tm.year, tm.mon, tm.mday);
}
}  // namespace

std::uint32_t rtc_time_to_sec(const sys_tm* tm) {
  if (tm == nullptr) return 0;
  // The cast keeps the low 32 bits, so a date before 1970 wraps to a large value. rtc_set_time
  // checks the 64-bit value for that reason.
  return static_cast<std::uint32_t>(seconds_of(*tm));
}

void rtc_sec_to_time(const std::uint32_t* sec, std::int32_t offset, sys_tm* tm) {
  if (sec == nullptr || tm == nullptr) return;
  // The sum is made in 64 bits so that a negative offset cannot wrap. Second 0 with offset -3600
  // gives day -1 and 82800 seconds left, which is 23:00 on 1969-12-31.
  std::int64_t t = static_cast<std::int64_t>(*sec) + offset;
  std::int64_t days = floor_div(t, 86400);
  std::int64_t rem = t - days * 86400;
  tm->hour = static_cast<std::int32_t>(rem / 3600);
  tm->min = static_cast<std::int32_t>(rem % 3600 / 60);
  tm->sec = static_cast<std::int32_t>(rem % 60);
  // Day 0 was a Thursday, hence the 4. The second modulo brings a negative remainder back into 0
  // to 6.
  tm->wday = static_cast<std::int32_t>(((days + 4) % 7 + 7) % 7);
  // Estimate the year, then correct it by the exact start of year.
  std::int64_t y = 1970 + floor_div(days * 400, 146097);
  while (days_to_year(y) > days) --y;
  while (days_to_year(y + 1) <= days) ++y;
  // The loops leave y as the year that contains the day, so yday runs from 0 to 365.
  std::int64_t yday = days - days_to_year(y);
  const auto& before = kDaysBefore[leap(y) ? 1 : 0];
  int m = 0;
  while (m < 11 && before[static_cast<std::size_t>(m + 1)] <= yday) ++m;
  tm->year = static_cast<std::int32_t>(y);
  tm->yday = static_cast<std::int32_t>(yday);
  tm->mon = m;
  // In a leap year yday 59 is below the 60 of March, so m stays 1 and the day is 59 - 31 + 1 = 29
  // February.
  tm->mday = static_cast<std::int32_t>(yday - before[static_cast<std::size_t>(m)] + 1);
  tm->spare = 0;
}

sys_tm* rtc_localtime(const std::uint32_t* sec) {
  // One buffer serves all callers, so the next call overwrites the result; rtc_gmtime_r fills the
  // caller's own.
  static sys_tm tm;
  if (sec == nullptr) return nullptr;
  rtc_sec_to_time(sec, 0, &tm);
  return &tm;
}

sys_tm* rtc_gmtime_r(const std::uint32_t* sec, sys_tm* tm) {
  if (sec == nullptr || tm == nullptr) return nullptr;
  rtc_sec_to_time(sec, 0, tm);
  return tm;
}

char* rtc_asctime_r(const sys_tm* tm, char* text) {
  if (tm == nullptr || text == nullptr) return nullptr;
  const char* wd = tm->wday >= 0 && tm->wday < 7 ? kWeekday[tm->wday] : "???";
  const char* mn = tm->mon >= 0 && tm->mon < 12 ? kMonth[tm->mon] : "???";
  std::snprintf(text, RTC_ASCTIME_SIZE, "%3s %3s %02d %02d:%02d:%02d %04d", wd, mn, static_cast<int>(tm->mday),
                static_cast<int>(tm->hour), static_cast<int>(tm->min), static_cast<int>(tm->sec),
                static_cast<int>(tm->year));
  return text;
}

char* rtc_ctime_r(const std::uint32_t* sec, char* text) {
  sys_tm tm;
  if (rtc_gmtime_r(sec, &tm) == nullptr) return nullptr;
  return rtc_asctime_r(&tm, text);
}

// ================================================================ back end

void rtc_backend_init(void) {
  // Makes the next reading fetch the offset from the partition table again.
  g.offset_valid = false;
  if (bootopt_has("rtc", "flash")) {
    g.flash = true;
    printk("rtc in flash mode");
  } else {
    g.flash = false;
    printk("rtc in pwc mode");
  }
}

int rtc_flash_mode(void) { return g.flash ? 1 : 0; }

int rtc_set_time(const sys_tm* tm) {
  if (tm == nullptr) return -1;
  // The counter holds 31 bits of seconds from 1970 (bit 31 is the alarm
  // flag): a time outside that would wrap it, so the clock is kept instead.
  const std::int64_t wide = seconds_of(*tm);
  if (wide < 0 || wide > 0x7fffffffLL) {
    printk("rtc: %04d-%02d-%02d %02d:%02d:%02d is outside the clock's range (1970-01-01 to 2038-01-19 03:14:07), clock kept",
           static_cast<int>(tm->year), static_cast<int>(tm->mon) + 1, static_cast<int>(tm->mday),
           static_cast<int>(tm->hour), static_cast<int>(tm->min), static_cast<int>(tm->sec));
    return -1;
  }
  auto secs = static_cast<std::uint32_t>(wide);
  // The range check leaves bit 31 of secs clear, so setting the time also disarms an alarm.
  load(0, secs);
  if (!g.flash) return 0;
  // The whole table is read first because it is written back whole; only the four offset bytes
  // change.
  int r = get_ptb(g.ptb.data());
  if (r < 0) {
    printk("rtc: ptb read failed (%d)!", r);
    return r;
  }
  // The offset is what must be added to the counter to get wall time. With secs 1000 and a counter
  // that reads 400 it is 600; unsigned arithmetic also carries a negative difference, which the W
  // cast restores.
  auto offset = static_cast<std::uint32_t>(secs - counter());
  g.ptb[kOffsetLo] = static_cast<std::uint8_t>(offset);
  g.ptb[kOffsetLo + 1] = static_cast<std::uint8_t>(offset >> 8);
  g.ptb[kOffsetHi] = static_cast<std::uint8_t>(offset >> 16);
  g.ptb[kOffsetHi + 1] = static_cast<std::uint8_t>(offset >> 24);
  r = set_ptb(g.ptb.data());
  if (r < 0) {
    printk("rtc: ptb write failed (%d)!", r);
    g.offset_valid = false;
    return r;
  }
  g.offset = static_cast<W>(offset);
  g.offset_valid = true;
  return 0;
}

int __rtc_get_time(sys_tm* tm) {
  if (tm == nullptr) return -1;
  std::uint32_t secs = counter();
  W offset = 0;
  if (int r = wall_offset(&offset); r < 0) return r;
  secs += static_cast<std::uint32_t>(offset);
  rtc_sec_to_time(&secs, 0, tm);
  return 0;
}

int rtc_set_alarm(const sys_tm* tm) {
  if (tm == nullptr) return -1;
  std::uint32_t secs = rtc_time_to_sec(tm);
  // The counter does not hold wall time in flash mode.
  W offset = 0;
  if (int r = wall_offset(&offset); r < 0) return r;
  // The hardware compares the alarm with the raw counter, so the offset that __rtc_get_time adds
  // is taken off here.
  secs -= static_cast<std::uint32_t>(offset);
  std::uint32_t now = counter();
  if (secs < now) {
    printk("SET ALARM TIME FAILED!!");
    return -1;
  }
  // The load writes the counter too, so its present value goes back with the armed flag added.
  load(secs, counter() | kArmed);
  return 0;
}

int rtc_get_alarm(sys_tm* tm) {
  if (tm == nullptr) return -1;
  std::uint32_t raw = readl(kCounter);
  std::uint32_t alarm = readl(kAlarm);
  // An alarm the counter has already passed counts as not set; one equal to the counter still
  // counts.
  if (!(raw & kArmed) || (raw & ~kArmed) > alarm) {
    printk("NOT SET ALARM TIME!!");
    return -1;
  }
  W offset = 0;
  if (int r = wall_offset(&offset); r < 0) return r;
  alarm += static_cast<std::uint32_t>(offset);
  rtc_sec_to_time(&alarm, 0, tm);
  return 0;
}

int rtc_status(void) { return (readl(kStatus) & 0x2u) ? 1 : 0; }
int rtc_power_ok(void) { return rtc_status(); }

// ================================================================ service

void sys_get_time(sys_tm* out) {
  if (out == nullptr) return;
  TimeLock lock;
  std::uint64_t now = kernel_ms();
  std::uint64_t elapsed = now - g.stamp;
  *out = g.cache;
  if (!g.valid || elapsed > 60000) {
    refresh();
    *out = g.cache;
    return;
  }
  // The stamp is not moved, so each call counts from the last real reading and rounding does not
  // add up. A reading of 23:58:50 after 15 s gives second 65, which carries to 23:59:05.
  auto add = static_cast<std::int32_t>(elapsed / 1000);
  out->sec += add;
  out->min += out->sec / 60;
  out->sec %= 60;
  out->hour += out->min / 60;
  out->min %= 60;
  if (out->hour >= 24) {
    // A new day: never computed by hand.
    refresh();
    *out = g.cache;
    return;
  }
  out->wday = static_cast<std::int32_t>(((days_of(out->year, out->mon, out->mday) + 4) % 7 + 7) % 7);
}

void sys_set_time(const sys_tm* tm) {
  TimeLock lock;
  int r = rtc_set_time(tm);
  if (r < 0) {
    printk("rtc_set_time failed (%d)", r);
    return;
  }
  // Without this, sys_get_time would go on from the old cached time for up to a minute.
  refresh();
}

void sys_set_alarm(const sys_tm* tm) {
  TimeLock lock;
  int r = rtc_set_alarm(tm);
  if (r < 0) printk("rtc_set_alarm failed (%d)", r);
}

void sys_get_alarm(sys_tm* tm) {
  TimeLock lock;
  rtc_get_alarm(tm);
}

void time_init(void) {
  g = TimeState{};
  T_CMTX m{TA_INHERIT, 0};
  ER_ID id = acre_mtx(&m);
  // If creation fails, the id stays 0 and TimeLock lets every caller through unlocked.
  if (id > 0) g.mutex = id;
  else printk("time_init(): ERR: acre_mtx failed (%d)", id);
  rtc_backend_init();
  sys_tm now{};
  // Takes and releases the lock itself, so it runs before the lock below is taken.
  sys_get_time(&now);
  TimeLock lock;
  if (!g.valid) return;  // nothing sound to write back
  // In flash mode this moves wall time into the counter and stores the offset that then remains.
  int r = rtc_set_time(&now);
  if (r < 0) {
    printk("rtc_set_time failed (%d)", r);
    return;
  }
  refresh();
}
