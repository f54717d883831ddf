// An NMEA sentence as a receiver sends it: "$BODY*hh" with the body's true
// checksum (line end not included).
#pragma once

#include <cstdio>
#include <string>

namespace tsup {

inline std::string nmea_line(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

}  // namespace tsup
