// Time conversions against the C library, the cached local time over the
// real-time counter model, alarms and the flash mode's partition-table
// offset.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <random>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/ptb.h"
#include "sys/rtc.h"

namespace {

// Checks the calendar conversions against the C library and the time service against a model of
// the real-time counter. run() boots the full set of services, with a boot option that can select
// flash mode, and rtc() lets a test move or stop the counter behind the driver's back. now_tm()
// then shows whether the service used its cached time or read the counter again. In flash mode the
// time is the counter plus an offset kept in a partition table, which FakePtb holds in memory.
// Months count from 0 and years are written in full, so 1900 is added here to the C library's
// year.
sys_tm from_std(const std::tm& t) {
  return sys_tm{t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year + 1900, t.tm_wday, t.tm_yday, 0};
}

std::uint32_t secs_of(int y, int mon, int d, int h, int mi, int s) {
  // Weekday and day of the year are left at 0 because the conversion ignores them. Months start at
  // 0, so secs_of(2013, 5, 10, ...) is 10 June.
  sys_tm tm{s, mi, h, d, mon, y, 0, 0, 0};
  return rtc_time_to_sec(&tm);
}

// ---------------------------------------------------------------- conversions

TEST(RtcConvert, AgreesWithTheCLibraryOverRandomTimes) {
  // A fixed seed makes each run test the same 10000 times, so a failure can be repeated.
  std::mt19937 rng(20131230);
  // Covers all 32-bit values, including seconds past 2038 that a signed 32-bit count could not
  // hold.
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 10000; ++i) {
    std::uint32_t s = any(rng);
    sys_tm mine{};
    rtc_sec_to_time(&s, 0, &mine);
    std::time_t t = s;
    std::tm ref{};
    ASSERT_NE(gmtime_r(&t, &ref), nullptr);
    sys_tm want = from_std(ref);
    // Compares the whole record, so the weekday, the day of the year and the spare field must
    // match as well.
    ASSERT_EQ(std::memcmp(&mine, &want, sizeof mine), 0)
        << s << ": " << mine.year << "-" << mine.mon << "-" << mine.mday << " " << mine.hour << ":" << mine.min << ":"
        << mine.sec << " wday " << mine.wday << " yday " << mine.yday;
    // And back: the record converts to the same seconds as timegm says.
    std::tm back = ref;
    // timegm may normalise the record it is given, hence the copy.
    ASSERT_EQ(static_cast<std::uint32_t>(timegm(&back)), s);
    ASSERT_EQ(rtc_time_to_sec(&mine), s);
  }
}

TEST(RtcConvert, EdgeCases) {
  EXPECT_EQ(secs_of(1970, 0, 1, 0, 0, 0), 0u);
  std::tm leap{};
  leap.tm_year = 2012 - 1900;
  leap.tm_mon = 1;
  leap.tm_mday = 29;
  EXPECT_EQ(secs_of(2012, 1, 29, 0, 0, 0), static_cast<std::uint32_t>(timegm(&leap)));
  std::uint32_t s = 1388392891;
  sys_tm tm{};
  rtc_sec_to_time(&s, 0, &tm);
  EXPECT_EQ(tm.year, 2013);
  EXPECT_EQ(tm.mon, 11);
  EXPECT_EQ(tm.mday, 30);
  EXPECT_EQ(tm.hour, 8);
  EXPECT_EQ(tm.min, 41);
  EXPECT_EQ(tm.sec, 31);
  EXPECT_EQ(tm.wday, 1);
  char text[RTC_ASCTIME_SIZE];
  // Unlike the C library's ctime, the text has no newline at the end.
  EXPECT_STREQ(rtc_ctime_r(&s, text), "Mon Dec 30 08:41:31 2013");
  // The offset moves the result; fields beyond the six are ignored.
  std::uint32_t z = 0;
  // 86400 + 3600 seconds from the epoch is 01:00 on 2 January 1970.
  rtc_sec_to_time(&z, 86400 + 3600, &tm);
  EXPECT_EQ(tm.mday, 2);
  EXPECT_EQ(tm.hour, 1);
  tm.wday = 5;
  tm.yday = 300;
  tm.spare = -7;
  EXPECT_EQ(rtc_time_to_sec(&tm), 90000u);
  // A month beyond the year carries into the next year.
  EXPECT_EQ(secs_of(2012, 12, 1, 0, 0, 0), secs_of(2013, 0, 1, 0, 0, 0));
  sys_tm bad{0, 0, 0, 1, 12, 2013, 9, 0, 0};
  EXPECT_STREQ(rtc_asctime_r(&bad, text), "??? ??? 01 00:00:00 2013");
  EXPECT_EQ(rtc_localtime(nullptr), nullptr);
  EXPECT_EQ(rtc_localtime(&s)->year, 2013);
  EXPECT_EQ(rtc_gmtime_r(nullptr, &tm), nullptr);
}

// ---------------------------------------------------------------- service

fwh::Run run(const std::function<void()>& body, const std::string& bootopt = "") {
  fwh::Options o;
  // Goes in before boot, because time_init() picks the mode from the option: "rtc=flash" selects
  // flash mode, an empty one the counter alone.
  o.bootopt = bootopt;
  fwh::Run r = fwh::run_bare(fwh::kAll, body, o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

soc::Rtc& rtc() { return fwh::board().soc().rtc(); }

sys_tm now_tm() {
  sys_tm t{};
  sys_get_time(&t);
  return t;
}

TEST(RtcService, CachedTimeFollowsTheKernelClockAndRereadsOnceAMinute) {
  run([] {
    rtc().set_time(secs_of(2013, 5, 10, 12, 30, 10));
    time_init();
    sys_tm a = now_tm();
    EXPECT_EQ(rtc_time_to_sec(&a), secs_of(2013, 5, 10, 12, 30, 10));
    // The counter moves on its own; the cache does not look for a minute.
    rtc().set_time(secs_of(2020, 0, 1, 0, 0, 0));
    dly_tsk(1500);
    sys_tm b = now_tm();
    std::uint32_t d = rtc_time_to_sec(&b) - rtc_time_to_sec(&a);
    // 1.5 s may cross one or two second boundaries, depending on where in a second the reading
    // fell.
    EXPECT_TRUE(d == 1 || d == 2) << d;
    EXPECT_EQ(b.wday, 1) << "2013-06-10 is a Monday";
    dly_tsk(58000);  // 59.5 s after the reading
    sys_tm c = now_tm();
    EXPECT_EQ(c.year, 2013) << "no reread before 60 s";
    // Brings the total to 61 s since the reading, past the limit of one minute.
    dly_tsk(1500);
    sys_tm e = now_tm();
    EXPECT_EQ(e.year, 2020) << "reread after more than 60 s";
  });
}

TEST(RtcService, MinuteCarriesAndANewDayIsRereadNotComputed) {
  run([] {
    rtc().set_time(secs_of(2013, 1, 28, 22, 59, 59));
    time_init();
    dly_tsk(1500);
    sys_tm a = now_tm();
    EXPECT_EQ(a.hour, 23);
    EXPECT_EQ(a.min, 0);
    // 1.5 s after 22:59:59 the clock shows 23:00:00 or 23:00:01; the carry runs through minute and
    // hour.
    EXPECT_LE(a.sec, 1);
    rtc().set_time(secs_of(2013, 1, 28, 23, 59, 59));
    // Loads 23:59:59 into the cache, so the next second would start a new day.
    time_init();
    // Behind the cache's back the counter jumps; only a reread can see it.
    rtc().set_time(secs_of(2013, 2, 1, 0, 0, 5));
    dly_tsk(2000);
    sys_tm b = now_tm();
    EXPECT_EQ(b.mon, 2);
    EXPECT_EQ(b.mday, 1);
    // Counting on from the cache would also give 1 March, but second 1. Only the counter, set to
    // second 5 and run for 2 s, gives 7.
    EXPECT_EQ(b.sec, 7);
  });
}

TEST(RtcService, SetTimeLoadsTheCounter) {
  run([] {
    time_init();
    EXPECT_EQ(rtc_status(), 1);
    sys_tm t{0, 0, 9, 1, 0, 2014, 0, 0, 0};
    sys_set_time(&t);
    EXPECT_EQ(rtc().seconds(), secs_of(2014, 0, 1, 9, 0, 0));
    sys_tm now = now_tm();
    EXPECT_EQ(now.year, 2014);
    // 1 January 2014 was a Wednesday; the weekday 0 passed in is not taken over.
    EXPECT_EQ(now.wday, 3);
    EXPECT_EQ(rtc_set_time(nullptr), -1);
    EXPECT_EQ(__rtc_get_time(nullptr), -1);
    fwh::drain_log();
    EXPECT_NE(fwh::console().find("rtc in pwc mode"), std::string::npos);
  });
}

// The counter holds 31 bits of seconds: the last second it holds is set,
// one past it (or any time before 1970) is refused with -1 and a message,
// and the clock keeps its time instead of wrapping.
TEST(RtcService, TimeOutsideTheCountersRangeIsRefusedAndTheClockKept) {
  run([] {
    time_init();
    sys_tm last{7, 14, 3, 19, 0, 2038, 0, 0, 0};
    EXPECT_EQ(rtc_set_time(&last), 0);
    EXPECT_EQ(rtc().seconds(), 0x7fffffffu);
    const sys_tm kept{0, 0, 9, 1, 0, 2014, 0, 0, 0};
    const sys_tm refused[] = {
        {8, 14, 3, 19, 0, 2038, 0, 0, 0},   // one second past
        {0, 0, 12, 15, 5, 2040, 0, 0, 0},   // 2^31 s would read as 1972
        {0, 0, 0, 1, 0, 2106, 0, 0, 0},     // past 2^32 s
        {59, 59, 23, 31, 11, 1969, 0, 0, 0}, // before 1970
    };
    for (const sys_tm& t : refused) {
      // Starts each case from the same good time, so a wrongly accepted value cannot hide behind
      // the one before.
      sys_set_time(&kept);
      sys_set_time(&t);
      // The seconds can be compared exactly because the body does not sleep between setting and
      // reading.
      EXPECT_EQ(rtc().seconds(), secs_of(2014, 0, 1, 9, 0, 0)) << t.year;
      EXPECT_EQ(now_tm().year, 2014) << t.year;
      EXPECT_EQ(rtc_set_time(&t), -1) << t.year;
    }
    fwh::drain_log();
    EXPECT_NE(fwh::console().find("rtc: 2038-01-19 03:14:08 is outside the clock's range"), std::string::npos)
        << fwh::console();
    // sys_set_time returns no result to its caller; the failure shows only in the log.
    EXPECT_NE(fwh::console().find("rtc_set_time failed (-1)"), std::string::npos);
  });
}

TEST(RtcService, Alarms) {
  run([] {
    rtc().set_time(secs_of(2013, 0, 1, 8, 0, 0));
    time_init();
    sys_tm got{};
    EXPECT_EQ(rtc_get_alarm(&got), -1);
    sys_tm past{0, 0, 7, 1, 0, 2013, 0, 0, 0};
    // An alarm an hour before the current time is refused.
    EXPECT_EQ(rtc_set_alarm(&past), -1);
    sys_set_alarm(&past);
    sys_tm later{0, 30, 8, 1, 0, 2013, 0, 0, 0};
    ASSERT_EQ(rtc_set_alarm(&later), 0);
    EXPECT_TRUE(rtc().alarm_armed());
    EXPECT_EQ(rtc().alarm(), secs_of(2013, 0, 1, 8, 30, 0));
    // Allows one second, since the counter may tick while the alarm is being set.
    EXPECT_NEAR(static_cast<double>(rtc().seconds()), secs_of(2013, 0, 1, 8, 0, 0), 1.0) << "the counter kept its time";
    sys_get_alarm(&got);
    EXPECT_EQ(rtc_time_to_sec(&got), secs_of(2013, 0, 1, 8, 30, 0));
    fwh::drain_log();
    std::string c = fwh::console();
    EXPECT_NE(c.find("NOT SET ALARM TIME!!"), std::string::npos);
    EXPECT_NE(c.find("SET ALARM TIME FAILED!!"), std::string::npos);
    EXPECT_NE(c.find("rtc_set_alarm failed (-1)"), std::string::npos);
  });
}

// ---------------------------------------------------------------- flash mode

struct FakePtb {
  std::array<std::uint8_t, 2048> table{};
  // A negative value makes fake_get return it as the error, with the caller's buffer untouched.
  int get_result = 0;
  int set_result = 0;
  int sets = 0;
};
// Global because the backend consists of two plain functions, which cannot carry state of their
// own.
FakePtb g_ptb;

int fake_get(std::uint8_t* t) {
  if (g_ptb.get_result < 0) return g_ptb.get_result;
  std::memcpy(t, g_ptb.table.data(), 2048);
  return 0;
}
// A failed write leaves the stored table as it was.
int fake_set(std::uint8_t* t) {
  if (g_ptb.set_result < 0) return g_ptb.set_result;
  std::memcpy(g_ptb.table.data(), t, 2048);
  ++g_ptb.sets;
  return 0;
}

struct FlashMode : ::testing::Test {
  void SetUp() override {
    g_ptb = FakePtb{};
    // A pattern other than zero makes stray writes to the table visible.
    g_ptb.table.fill(0x5a);
    sys_set_ptb_backend(fake_get, fake_set);
  }
  // Removes the fakes so that later tests do not run on this table.
  void TearDown() override { sys_set_ptb_backend(nullptr, nullptr); }
};

TEST_F(FlashMode, TimeSurvivesACounterThatDoesNotRun) {
  run(
      [] {
        // Stopped before time_init(), so the counter adds nothing and the set time must come back
        // to the exact second.
        rtc().set_running(false);
        std::uint32_t frozen = rtc().seconds();
        time_init();
        EXPECT_EQ(rtc_flash_mode(), 1);
        sys_tm t{31, 41, 8, 30, 11, 2013, 0, 0, 0};
        ASSERT_EQ(rtc_set_time(&t), 0);
        sys_tm back{};
        ASSERT_EQ(__rtc_get_time(&back), 0);
        EXPECT_EQ(rtc_time_to_sec(&back), 1388392891u);
        // The offset sits in the two little-endian halves of the table.
        std::uint32_t off = 1388392891u - frozen;
        EXPECT_EQ(g_ptb.table[0x302] | g_ptb.table[0x303] << 8, static_cast<int>(off & 0xffff));
        // The upper half lies apart from the lower one: bytes 0x302 and 0x303 hold the low 16
        // bits, 0x38a and 0x38b the high 16.
        EXPECT_EQ(g_ptb.table[0x38a] | g_ptb.table[0x38b] << 8, static_cast<int>(off >> 16));
        EXPECT_EQ(g_ptb.table[0x301], 0x5a) << "the rest of the table is written back as read";
        EXPECT_EQ(g_ptb.table[0x304], 0x5a);
        // A new start reads the offset from the table once.
        time_init();
        sys_tm again = now_tm();
        EXPECT_EQ(rtc_time_to_sec(&again), 1388392891u);
        fwh::drain_log();
        EXPECT_NE(fwh::console().find("rtc in flash mode"), std::string::npos);
      },
      "rtc=flash");
}

TEST_F(FlashMode, TableFailuresAreReturnedAndPrinted) {
  run(
      [] {
        time_init();
        sys_tm t{0, 0, 0, 1, 0, 2015, 0, 0, 0};
        g_ptb.set_result = -8;
        EXPECT_EQ(rtc_set_time(&t), -8);
        // Setting the time reads the table before writing it, so a read error ends the call with
        // -7 and the write error is not reached.
        g_ptb.get_result = -7;
        EXPECT_EQ(rtc_set_time(&t), -7);
        sys_tm got{};
        // The failed write must not leave its new offset in use. The next reading goes back to the
        // table and meets the read error.
        EXPECT_EQ(__rtc_get_time(&got), -7) << "no cached offset after a failed write";
        fwh::drain_log();
        std::string c = fwh::console();
        EXPECT_NE(c.find("rtc: ptb write failed (-8)!"), std::string::npos);
        EXPECT_NE(c.find("rtc: ptb read failed (-7)!"), std::string::npos);
      },
      "rtc=flash");
}

}  // namespace
