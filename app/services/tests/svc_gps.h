// GPS sentences for the services' tests: an RMC sentence rendered by
// python3-nmea2 (position S 33.8568 E 151.2153), fed to the GPS driver as
// its receiver would.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sys/gps.h"
#include "test_support/python.h"

namespace svc {

inline std::string rmc(const std::string& knots, const std::string& hhmmss = "030405",
                       const std::string& ddmmyy = "020124") {
  const std::string cmd = tsup::python3() + " -c 'import pynmea2; print(pynmea2.RMC(\"GP\",\"RMC\",(\"" + hhmmss +
                          "\",\"A\",\"3351.4080\",\"S\",\"15112.9180\",\"E\",\"" + knots + "\",\"0.0\",\"" + ddmmyy +
                          "\",\"\",\"\")).render())'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) {
    EXPECT_EQ(pclose(p), 0) << "python3-nmea2 is needed";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out + "\r\n";
}

inline void feed(const std::string& s) { gps_handle_sentence(s.c_str(), static_cast<int>(s.size())); }

}  // namespace svc
