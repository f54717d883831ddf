// GPS input: sentences made by python3-nmea2 played by the DX591 model at
// 9600 baud into the real receiver task; the record against python's parse;
// staleness, speed-off limit, refused and malformed lines; the geoid table
// against python's bilinear interpolation of the EGM96 nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "fw_harness.h"
#include "sys/gps.h"
#include "sys/memmap.h"
#include "sys/peri_task.h"
#include "sys/uart.h"
#include "test_support/card_image.h"
#include "test_support/nmea.h"
#include "test_support/python.h"

namespace {

struct Generated {
  std::string sentence;
  double lat, lon, kmh, track;
  int h, mi, s, d, mo, y;
};

std::vector<Generated> generated() {
  tsup::require_tool(tsup::python3());
  int st = 0;
  std::string out = tsup::run(tsup::python3() + " " + std::string(SYS_TEST_DIR) + "/nmea_gen.py 7", &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<Generated> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    Generated g;
    std::getline(l, g.sentence, '\t');
    l >> g.lat >> g.lon >> g.kmh >> g.track >> g.h >> g.mi >> g.s >> g.d >> g.mo >> g.y;
    v.push_back(g);
  }
  return v;
}

// The receiver started as the applications start it.
void with_gps(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, [&body] {
    ASSERT_EQ(peri_task_init(), 0);
    uart_init();
    ASSERT_EQ(gps_init(), 0);
    ASSERT_NE(gps_first_node(), nullptr);
    EXPECT_STREQ(gps_first_node()->name, "GPS_DX591_DRIVER");
    EXPECT_NEAR(static_cast<double>(fwh::board().soc().uart().baud()), 115200.0, 115200 * 0.05);  // the probe's rate
    body();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

board::Dx591& dx() { return fwh::board().gps(); }

constexpr auto& nmea = tsup::nmea_line;

TEST(Gps, PlayedSentencesFillTheRecordAsPythonParsesThem) {
  std::vector<Generated> gen = generated();
  ASSERT_GE(gen.size(), 10u);
  with_gps([&] {
    ASSERT_EQ(gps_ctrl(0, 1), 0);
    EXPECT_NEAR(static_cast<double>(fwh::board().soc().uart().baud()), 9600.0, 9600 * 0.01);
    EXPECT_EQ(gps_drv_state(0), 1);
    for (const Generated& g : gen) {
      dx().send(g.sentence);
      dly_tsk(120);  // 70-odd characters at 9600 baud
      gps_info_t i{};
      ASSERT_EQ(gps_get_info(&i), 1);
      SCOPED_TRACE(g.sentence);
      EXPECT_EQ(i.position_flag, 8u);
      EXPECT_EQ(i.time_flag, 1u);
      EXPECT_EQ(i.lat_hemi, g.lat > 0 ? 0 : 1);
      EXPECT_EQ(i.lon_hemi, g.lon > 0 ? 0 : 1);
      EXPECT_NEAR(i.lat, std::fabs(g.lat), 1e-9);
      EXPECT_NEAR(i.lon, std::fabs(g.lon), 1e-9);
      EXPECT_NEAR(i.lat_deg + i.lat_min / 60.0 + i.lat_sec / 3600.0, std::fabs(g.lat), 1e-9);
      EXPECT_NEAR(i.speed, g.kmh, 1e-9);
      EXPECT_NEAR(i.track, g.track, 1e-9);
      EXPECT_EQ(i.hour, g.h);
      EXPECT_EQ(i.minute, g.mi);
      EXPECT_EQ(i.second, g.s);
      EXPECT_EQ(i.day, g.d);
      EXPECT_EQ(i.month, g.mo);
      EXPECT_EQ(i.year, g.y);  // every RMC sets the year
      UW size = 0;
      const char* data = nullptr;
      gps_get_ext_track_data(&size, &data);
      EXPECT_EQ(std::string(data), g.sentence + "\r\n");
      EXPECT_EQ(size, g.sentence.size() + 3);  // CR LF and the terminator
    }
    // 1000 ms of silence: the zero record and the default sentence.
    dly_tsk(1000);
    gps_info_t i{};
    gps_get_info(&i);
    EXPECT_EQ(i.position_flag, 0u);
    EXPECT_EQ(i.lat, 0.0);
    UW size = 0;
    const char* data = nullptr;
    gps_get_ext_track_data(&size, &data);
    EXPECT_EQ(size, 80u);
    EXPECT_STREQ(data, gps_default_sentence);
    ASSERT_EQ(gps_ctrl(0, 0), 0);
    EXPECT_EQ(gps_drv_state(0), 0);
  });
}

TEST(Gps, SpeedOffLimitStatusVAndHemispheres) {
  with_gps([] {
    ASSERT_EQ(gps_ctrl(0, 1), 0);
    gps_set_speed_off_limit(60);
    struct Case {
      const char* knots;
      bool stored;
      double kmh;
    };
    // 59.9 and 60.0 km/h in knots (1.852 km/h each), then the quantised ones.
    const Case cases[] = {{"32.343", true, 59.899236}, {"32.398", false, 60.000696},
                          {"0.5", true, 1.0}, {"0.4", true, 0.0}};
    for (const Case& c : cases) {
      dx().send(nmea(std::string("GPRMC,010203.000,A,0000.0000,N,00130.0000,W,") + c.knots + ",10.0,020304,,"));
      dly_tsk(120);
      gps_info_t i{};
      gps_get_info(&i);
      EXPECT_NEAR(i.speed, c.kmh, 1e-3) << c.knots;
      EXPECT_EQ(i.lat_hemi, 1);  // latitude 0 counts as south
      EXPECT_EQ(i.lat, 0.0);
      EXPECT_EQ(i.lon_hemi, 1);
      EXPECT_DOUBLE_EQ(i.lon, 1.5);
      UW size = 0;
      const char* data = nullptr;
      gps_get_ext_track_data(&size, &data);
      EXPECT_EQ(std::string(data) == gps_default_sentence, !c.stored) << c.knots;
    }
    // Status V: no position, no time; the reader gets the zero record.
    dx().send(nmea("GPRMC,010204.000,V,2400.0000,N,12100.0000,E,000.0,000.0,020304,,,N"));
    dly_tsk(120);
    gps_info_t i{};
    gps_get_info(&i);
    EXPECT_EQ(i.position_flag, 0u);
    EXPECT_EQ(i.lon, 0.0);
  });
}

TEST(Gps, RefusedGarbledAndMalformedLinesLeaveTheFix) {
  with_gps([] {
    // Before the start the UART runs at 115200: the DX591's bytes arrive garbled.
    dx().send("$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*44");
    dly_tsk(150);
    EXPECT_GT(dx().garbled(), 60u);
    ASSERT_EQ(gps_ctrl(0, 1), 0);
    dly_tsk(150);
    gps_info_t i{};
    gps_get_info(&i);
    EXPECT_EQ(i.position_flag, 0u);
    dx().send("$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*44");
    dly_tsk(150);
    gps_get_info(&i);
    ASSERT_EQ(i.position_flag, 8u);
    const double lat = i.lat;
    // A wrong checksum (dropped) and a line broken by '$' keep the fix;
    // malformed positions clear the flags, as a sentence without a fix does.
    std::string wrong = nmea("GPRMC,123520.00,A,1111.111,S,01131.000,E,022.4,084.4,230394,003.1,W");
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
      std::string line;
      bool kept;
    };
    const Case cases[] = {{wrong, true},
                          {"$GPRMC,1235$GPGSA,A,3,,,*1E", true},
                          {"$GPRMC,,A,,,,,,,,,,", false},
                          {nmea("GPRMC,ab:cd,A,x,N,y,E,z,w,q,,"), false}};
    for (const Case& c : cases) {
      dx().send("$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*44");
      dx().send(c.line);
      dly_tsk(250);
      gps_get_info(&i);
      EXPECT_EQ(i.position_flag, c.kept ? 8u : 0u) << c.line;
      EXPECT_EQ(i.lat, c.kept ? lat : 0.0) << c.line;
    }
  });
}

// The fix sentence's altitude reaches the record beside the position
// sentence that follows it; malformed fix sentences change nothing; a fix
// sentence without a fix or a position sentence alone for two seconds
// takes the altitude's validity away.
TEST(Gps, FixSentenceAltitudeReachesTheRecordMalformedOnesAreDropped) {
  auto gga = [](const std::string& fields) { return nmea("GPGGA,000001.000," + fields); };
  const std::string rmc = nmea("GPRMC,000001.000,A,3541.3758,N,13941.5025,E,000.0,000.0,010113,,,A");
  const std::string good = gga("3541.3758,N,13941.5025,E,1,08,0.9,40.7,M,39.4,M,,");
  with_gps([&] {
    ASSERT_EQ(gps_ctrl(0, 1), 0);
    // Before any position sentence: position and altitude, no time.
    dx().send(good);
    dly_tsk(120);
    gps_info_t i{};
    gps_get_info(&i);
    ASSERT_EQ(i.position_flag, 8u);
    EXPECT_EQ(i.time_flag, 0u);
    EXPECT_EQ(i.year, 0);
    EXPECT_DOUBLE_EQ(i.altitude, 40.7);
    EXPECT_EQ(i.lat_deg, 35);
    EXPECT_EQ(i.lat_min, 41);
    EXPECT_NEAR(i.lat_sec, 22.548, 1e-6);
    EXPECT_TRUE(i.parse_mask & NMEA_ALTITUDE);
    // The position sentence after it keeps the altitude valid.
    dx().send(rmc);
    dly_tsk(120);
    gps_get_info(&i);
    EXPECT_EQ(i.time_flag, 1u);
    EXPECT_EQ(i.year, 2013);
    EXPECT_DOUBLE_EQ(i.altitude, 40.7);
    EXPECT_TRUE(i.parse_mask & NMEA_ALTITUDE);
    EXPECT_TRUE(i.parse_mask & NMEA_SPEED);
    struct Case {
      std::string line;
      const char* why;
    };
    std::string wrong = good;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const Case dropped[] = {
        {wrong, "checksum"},
        {gga("3541.3758,N,13941.5025,E,1,08,0.9,40.7x,M,39.4,M,,"), "altitude"},
        {gga("3541.3758,N,13941.5025,E,1,08,0.9,-12.5,F,39.4,M,,"), "altitude unit"},
        {gga("35a1.3758,N,13941.5025,E,1,08,0.9,12.0,M,39.4,M,,"), "latitude"},
        {gga("3541.3758,N,13941.5025,X,1,08,0.9,12.0,M,39.4,M,,"), "hemisphere"},
        {gga("3571.3758,N,13941.5025,E,1,08,0.9,12.0,M,39.4,M,,"), "minutes"},
        {gga("3541.3758,N,13941.5025,E,x,08,0.9,12.0,M,39.4,M,,"), "quality"},
        {gga("3541.3758,N,13941.5025,E,1,08,0.9,12.0,M"), "fields"},
        {nmea("GPGGA,00:001,3541.3758,N,13941.5025,E,1,08,0.9,12.0,M,39.4,M,,"), "time"},
        {nmea("GPGGA,000001.000,3541.3758,N,13941.5025,E,1,08,0.9,12.0,M,39.4,M,,,,,"), "too many fields"},
    };
    for (const Case& c : dropped) {
      dx().send(good);  // noise does not keep the fix fresh
      dx().send(c.line);
      dly_tsk(200);
      gps_get_info(&i);
      SCOPED_TRACE(c.why);
      EXPECT_EQ(i.position_flag, 8u);
      EXPECT_DOUBLE_EQ(i.altitude, 40.7);
      EXPECT_EQ(i.lat_deg, 35);
      EXPECT_TRUE(i.parse_mask & NMEA_ALTITUDE);
    }
    // Below sea level, from another talker.
    dx().send(nmea("GNGGA,000002.000,3541.3758,S,13941.5025,W,2,08,0.9,-3.2,M,39.4,M,,"));
    dly_tsk(120);
    gps_get_info(&i);
    EXPECT_DOUBLE_EQ(i.altitude, -3.2);
    EXPECT_EQ(i.lat_hemi, 1);
    EXPECT_EQ(i.lon_hemi, 1);
    // Without an altitude: the position stays, the altitude is not valid.
    dx().send(gga("3541.3758,N,13941.5025,E,1,08,0.9,,M,39.4,M,,"));
    dly_tsk(120);
    gps_get_info(&i);
    EXPECT_EQ(i.position_flag, 8u);
    EXPECT_FALSE(i.parse_mask & NMEA_ALTITUDE);
    dx().send(good);
    dly_tsk(120);
    gps_get_info(&i);
    EXPECT_TRUE(i.parse_mask & NMEA_ALTITUDE);
    // Position sentences alone: the altitude holds for two seconds.
    for (int s = 0; s < 3; ++s) {
      dx().send(rmc);
      dly_tsk(s == 0 ? 1000 : 600);
    }
    gps_get_info(&i);
    EXPECT_TRUE(i.parse_mask & NMEA_ALTITUDE);  // last position sentence at 1.6 s
    dx().send(rmc);
    dly_tsk(120);
    gps_get_info(&i);
    EXPECT_EQ(i.position_flag, 8u);
    EXPECT_FALSE(i.parse_mask & NMEA_ALTITUDE);  // 2.3 s after the altitude
    // With the date known the fix sentence's time counts, except past
    // midnight, where only the next position sentence knows the date.
    dx().send(nmea("GPGGA,000004.000,3541.3758,N,13941.5025,E,1,08,0.9,40.7,M,39.4,M,,"));
    dly_tsk(120);
    gps_get_info(&i);
    EXPECT_EQ(i.time_flag, 1u);
    EXPECT_EQ(i.second, 4);
    EXPECT_EQ(i.day, 1);
    dx().send(nmea("GPRMC,235959.000,A,3541.3758,N,13941.5025,E,000.0,000.0,310113,,,A"));
    dx().send(nmea("GPGGA,000000.000,3541.3758,N,13941.5025,E,1,08,0.9,40.7,M,39.4,M,,"));
    dly_tsk(200);
    gps_get_info(&i);
    EXPECT_EQ(i.position_flag, 8u);
    EXPECT_EQ(i.time_flag, 0u);
    EXPECT_EQ(i.day, 31);
    EXPECT_EQ(i.hour, 23);
    const std::string next_day = nmea("GPRMC,000000.000,A,3541.3758,N,13941.5025,E,000.0,000.0,010213,,,A");
    dx().send(next_day);
    dly_tsk(120);
    gps_get_info(&i);
    EXPECT_EQ(i.time_flag, 1u);
    EXPECT_EQ(i.day, 1);
    EXPECT_EQ(i.month, 2);
    // No fix: the reader gets the zero record.
    dx().send(good);
    dly_tsk(120);
    dx().send(gga(",,,,0,00,,,M,,M,,"));
    dly_tsk(120);
    gps_get_info(&i);
    EXPECT_EQ(i.position_flag, 0u);
    EXPECT_EQ(i.parse_mask, 0u);
    // The stored track sentence stays the position sentence.
    UW size = 0;
    const char* data = nullptr;
    gps_get_ext_track_data(&size, &data);
    EXPECT_EQ(std::string(data), next_day + "\r\n");
  });
}

// The 80-byte line buffer holds a line of 77 characters with its CR LF and
// terminator; a longer line is dropped and the receiver goes on.
TEST(Gps, LinesUpToTheBufferLimitArePassedOnLongerOnesDropped) {
  // An RMC of exactly `chars` characters: the latitude padded with zeros,
  // the second of the time tells the lines apart.
  auto line = [](int chars, int second) {
    const std::string head = "GPRMC,1235" + std::to_string(second) + ".00,A,4807.038";
    const std::string tail = ",N,01131.000,E,022.4,084.4,230394,003.1,W";
    const std::string plain = nmea(head + tail);
    std::string s = nmea(head + std::string(static_cast<std::size_t>(chars) - plain.size(), '0') + tail);
    EXPECT_EQ(s.size(), static_cast<std::size_t>(chars));
    return s;
  };
  struct Case {
    int chars;  // CR LF follow
    bool passed;
  };
  const Case cases[] = {{76, true}, {77, true}, {78, false}, {79, false}, {120, false}, {76, true}};
  with_gps([&] {
    ASSERT_EQ(gps_ctrl(0, 1), 0);
    std::string last;
    int second = 10;
    for (const Case& c : cases) {
      ++second;
      const std::string s = line(c.chars, second);
      dx().send(s);
      dly_tsk(200);
      if (c.passed) last = s;
      gps_info_t i{};
      gps_get_info(&i);
      UW size = 0;
      const char* data = nullptr;
      gps_get_ext_track_data(&size, &data);
      ASSERT_EQ(std::string(data), last + "\r\n") << c.chars;
      EXPECT_EQ(size, last.size() + 3) << c.chars;
      EXPECT_EQ(i.second, std::stoi(last.substr(11, 2))) << c.chars;
      EXPECT_NEAR(i.lat, 48.0 + 7.038 / 60.0, 1e-9) << c.chars;
    }
  });
}

TEST(Gps, PlayFileSendsOneGroupASecondUntilStopped) {
  std::vector<Generated> gen = generated();
  std::string file = tsup::temp_path("play.nmea");
  {
    std::ofstream out(file);
    out << gen[0].sentence << "\n" << gen[1].sentence << "\n\n" << gen[2].sentence << "\n\n" << gen[3].sentence << "\n";
  }
  with_gps([&] {
    ASSERT_EQ(gps_ctrl(0, 1), 0);
    std::string err;
    board::Script& sc = fwh::board().script();
    ASSERT_TRUE(sc.parse("1s gps play " + file + "\n2500ms gps stop\n", &err)) << err;
    EXPECT_FALSE(sc.parse("1s gps play /nonexistent/file\n", &err));
    sc.start();
    dly_tsk(1900 - static_cast<RELTIM>(sim::now() / sim::kMs));
    gps_info_t i{};
    gps_get_info(&i);
    EXPECT_NEAR(i.lat, std::fabs(gen[1].lat), 1e-9);  // the first group: two sentences
    dly_tsk(1000);
    gps_get_info(&i);
    EXPECT_NEAR(i.lat, std::fabs(gen[2].lat), 1e-9);  // one second later, the second
    dly_tsk(1000);
    gps_get_info(&i);
    EXPECT_EQ(i.position_flag, 0u);  // stopped before the third: stale now
    EXPECT_EQ(dx().sent(), gen[0].sentence.size() + gen[1].sentence.size() + gen[2].sentence.size() + 6);
  });
  std::remove(file.c_str());
}

int g_calls = 0;
void count_sentence(const char*, int) { ++g_calls; }
int fake_read(gps_driver_t*, char* buf) {
  std::strcpy(buf, "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A");
  return 0;
}

// Without memory for the list node the probed driver leaves its slot free.
TEST(Gps, AFailedNodeTakeClearsTheProbedDriversSlot) {
  with_gps([] {
    std::vector<VP> taken;
    for (UW size = 64u << 20; size > 0;) {
      VP p = nullptr;
      if (pget_mpl(HEAP_MPLID, size, &p) == E_OK && p != nullptr) taken.push_back(p);
      else size /= 2;
    }
    EXPECT_EQ(gps_probe_drivers(), 0);
    for (VP p : taken) rel_mpl(HEAP_MPLID, p);
    gps_driver_t d{};
    std::strcpy(d.name, "FAKE");
    d.read = fake_read;
    EXPECT_EQ(gps_register_driver(&d), 0) << "the first slot is free";
    gps_driver_clear(0);
  });
}

TEST(Gps, FrameworkSlotsCallbacksAndResults) {
  with_gps([] {
    gps_driver_t d{};
    std::strcpy(d.name, "FAKE");
    d.read = fake_read;
    for (int i = 0; i < GPS_SLOTS; ++i) EXPECT_EQ(gps_register_driver(&d), i);
    EXPECT_EQ(gps_register_driver(&d), -1);  // all four taken
    EXPECT_EQ(gps_register_driver(nullptr), -1);
    EXPECT_EQ(gps_close(1), -1);   // no stop operation
    EXPECT_EQ(gps_close(-1), -2);
    EXPECT_EQ(gps_drv_pause(1), -1);
    EXPECT_EQ(gps_notify(2, "x", 1), -4);
    EXPECT_EQ(gps_set_callback(2, count_sentence), 0);
    EXPECT_EQ(gps_set_callback(2, count_sentence), -8);
    g_calls = 0;
    EXPECT_EQ(gps_notify(2, "x", 1), 0);
    EXPECT_EQ(g_calls, 0);  // state 0: not delivered
    EXPECT_EQ(gps_clear_callback(2), 0);
    EXPECT_EQ(gps_clear_callback(2), -9);
    nmea_fix_t fix{};
    ASSERT_EQ(gps_read_fix(3, &fix), 0);
    EXPECT_NEAR(fix.latitude, 48.1173, 1e-9);
    EXPECT_EQ(gps_driver_clear(-1), -2);
    for (int i = 0; i < GPS_SLOTS; ++i) gps_driver_clear(i);
    EXPECT_EQ(gps_open("NOSUCH"), -1);
    ASSERT_EQ(gps_open("GPS_DX591"), 0);  // a prefix of the name
    EXPECT_EQ(gps_drv_pause(0), 0);
    EXPECT_EQ(gps_drv_state(0), 2);
    EXPECT_EQ(gps_drv_resume(0), 0);
    EXPECT_EQ(gps_close(0), 0);
    EXPECT_EQ(gps_drv_state(0), 0);
  });
}

TEST(Nmea, ParserMasksAndEdges) {
  nmea_state_t st;
  nmea_state_reset(&st);
  EXPECT_TRUE(std::isnan(st.fix.latitude));
  // 92 characters: refused.
  std::string longline = "$GPRMC," + std::string(85, '1');
  EXPECT_EQ(longline.size(), 92u);
  EXPECT_EQ(nmea_parse_sentence(longline.c_str(), &st), NMEA_ONLINE);
  // GGA before any RMC: position, no time.
  UW m = nmea_parse_sentence(nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,").c_str(), &st);
  EXPECT_TRUE(m & NMEA_LATLON);
  EXPECT_FALSE(m & NMEA_TIME);
  EXPECT_TRUE(m & NMEA_ALTITUDE);
  EXPECT_DOUBLE_EQ(st.fix.altitude, 545.4);
  EXPECT_EQ(st.fix.mode, 3);
  m = nmea_parse_sentence(nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W").c_str(), &st);
  EXPECT_EQ(m & 0x7au, 0x6au);
  EXPECT_EQ(st.fix.year, 2094);
  m = nmea_parse_sentence(nmea("GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,").c_str(), &st);
  EXPECT_TRUE(m & NMEA_TIME);
  // GSA: mode, dilutions, used satellites.
  m = nmea_parse_sentence(nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1").c_str(), &st);
  EXPECT_EQ(m & (NMEA_MODE | NMEA_USED | NMEA_DOP), NMEA_MODE | NMEA_USED | NMEA_DOP);
  EXPECT_EQ(st.used_count, 5);
  EXPECT_DOUBLE_EQ(st.hdop, 1.3);
  // GSV over two sentences.
  EXPECT_EQ(nmea_parse_sentence(nmea("GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45").c_str(), &st), NMEA_ERROR);
  EXPECT_EQ(nmea_parse_sentence(nmea("GPGSV,2,2,08,15,40,083,46,16,17,308,41,17,07,344,39,18,22,228,45").c_str(), &st),
            NMEA_SATELLITE);
  EXPECT_EQ(st.in_view, 8);
  // ZDA gives the date as the C library's time record: month from 0, years since 1900.
  m = nmea_parse_sentence(nmea("GPZDA,201530.00,04,07,2002,00,00").c_str(), &st);
  EXPECT_EQ(m & ~(NMEA_CYCLE_START | NMEA_CYCLE_END), NMEA_TIME);
  EXPECT_EQ(st.fix.day, 4);
  EXPECT_EQ(st.fix.month, 6);
  EXPECT_EQ(st.fix.year, 102);
  EXPECT_EQ(nmea_parse_sentence(nmea("GPZDA,,04,07,2002,00,00").c_str(), &st), 0u | NMEA_ERROR);
  // Unknown type: 0; a bad checksum: error only.
  EXPECT_EQ(nmea_parse_sentence("$GPXYZ,1,2,3", &st), 0u);
  std::string bad = nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
  bad.back() = bad.back() == '0' ? '1' : '0';
  EXPECT_EQ(nmea_parse_sentence(bad.c_str(), &st), NMEA_ERROR);
}

TEST(Nmea, RandomBytesNeverCrashTheParser) {
  std::mt19937 rng(2026);
  const std::string alphabet = "$GPRMCGAVSZD,*.0123456789ANSEW\r\n\x01\xff";
  nmea_state_t st;
  nmea_state_reset(&st);
  for (int i = 0; i < 20000; ++i) {
    std::string s = i % 3 == 0 ? "$GPRMC," : i % 3 == 1 ? "$GPGSV," : "$GPGGA,";
    std::size_t n = rng() % 100;
    for (std::size_t k = 0; k < n; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    nmea_parse_sentence(s.c_str(), &st);
    ASSERT_LE(st.in_view, NMEA_MAX_SATS);
    ASSERT_LE(st.used_count, NMEA_MAX_SATS);
  }
}

TEST(Nmea, DefaultSentenceCarriesItsTrueChecksum) {
  EXPECT_TRUE(nmea_checksum_ok(gps_default_sentence, static_cast<int>(std::strlen(gps_default_sentence))));
  tsup::require_tool(tsup::python3());
  int st = 0;
  std::string out = tsup::run(tsup::python3() + " " + std::string(SYS_TEST_DIR) + "/nmea_gen.py default '" +
                                  gps_default_sentence + "'",
                              &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST(Geoid, TableAndInterpolationMatchPythonOverTheEgm96Nodes) {
  tsup::require_tool(tsup::python3());
  int st = 0;
  // The committed table is what the tool makes from proj-data's grid.
  std::string cpp = tsup::run(tsup::python3() + " " + std::string(SYS_TEST_DIR) + "/../../tools/geoid_table.py --cpp", &st);
  ASSERT_EQ(st, 0) << cpp;
  std::string committed = tsup::read_text(std::string(SYS_TEST_DIR) + "/../drivers/geoid_table.inc");
  EXPECT_EQ(cpp, committed);
  // Bilinear interpolation by python of the tool's nodes at seeded points.
  std::string script =
      "import random,subprocess,sys\n"
      "t=[list(map(int,l.split())) for l in subprocess.run([sys.executable,'" + std::string(SYS_TEST_DIR) +
      "/../../tools/geoid_table.py','--nodes'],capture_output=True,text=True,check=True).stdout.splitlines()]\n"
      "r=random.Random(5)\n"
      "for k in range(400):\n"
      " la=r.uniform(-90,90);lo=r.uniform(-180,180)\n"
      " y=(la+90)/10;x=(lo+180)/10;i=min(int(y),17);j=min(int(x),35);dy=y-i;dx=x-j\n"
      " v=t[i][j]*(1-dx)*(1-dy)+t[i][j+1]*dx*(1-dy)+t[i+1][j]*(1-dx)*dy+t[i+1][j+1]*dx*dy\n"
      " print(repr(la),repr(lo),repr(v))\n";
  std::string path = tsup::temp_path("geoid.py");
  std::ofstream(path) << script;
  std::string out = tsup::run(tsup::python3() + " " + path, &st);
  ASSERT_EQ(st, 0) << out;
  std::istringstream in(out);
  int n = 0;
  for (double la, lo, v; in >> la >> lo >> v; ++n) EXPECT_NEAR(wgs84_geoid_separation(la, lo), v, 1e-9) << la << " " << lo;
  EXPECT_EQ(n, 400);
  EXPECT_DOUBLE_EQ(wgs84_geoid_separation(-90, -180), -30.0);
  std::remove(path.c_str());
}

}  // namespace
