// What the rest of the system asks of the storage start: the kit's date and
// time, the build stamp, and the per-drive byte flags.
#include <array>

#include "storage/storage.h"
#include "storage_hooks.h"
#include "sys/rtc.h"
#include "sys/start.h"

namespace {
std::array<UB, STK_DRIVES + 1> g_flags{};
}  // namespace

void stk_clear_drive_flags(void) { g_flags.fill(0); }

INT ff_get_drive_flag(INT drive) {
  if (drive < 0 || drive > STK_DRIVES) return 0;
  return g_flags[static_cast<std::size_t>(drive)];
}

INT scardmgr_get_slot_flag(INT slot) { return ff_get_drive_flag(slot); }

void ff_get_datetime_cb(pf_sys_date_t* date, pf_sys_time_t* time) {
  sys_tm tm{};
  sys_get_time(&tm);
  if (date) {
    date->year = static_cast<UH>(tm.year);
    date->month = static_cast<UH>(tm.mon + 1);
    date->day = static_cast<UH>(tm.mday);
  }
  if (time) {
    time->hour = static_cast<UH>(tm.hour);
    time->min = static_cast<UH>(tm.min);
    time->sec = static_cast<UH>(tm.sec);
    time->msec = 1;
  }
}

void fw_build_info(const char** text, UW* date, UW* time) {
  if (text) *text = verinfo_table.stamp;
  if (date) *date = verinfo_table.row[0].date;
  if (time) *time = verinfo_table.row[0].time;
}
