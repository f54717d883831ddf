// A checksummed RMC sentence the recorder board tests hand the GPS service.
#pragma once

#include <cstdio>
#include <string>

namespace rectest {

// The exclusive-or of the characters between '$' and '*'.
inline unsigned nmea_sum(const std::string& body) {
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  return x;
}

// The sentence of second s.
inline std::string rmc(int s) {
  char body[96];
  std::snprintf(body, sizeof body, "GPRMC,1015%02d.000,A,2503.1234,N,12130.5678,E,012.3,045.6,131226,,,A", s % 60);
  char out[112];
  std::snprintf(out, sizeof out, "$%s*%02X", body, nmea_sum(body));
  return out;
}

// A sentence "$body*HH" whose two hex digits are its body's checksum.
inline bool nmea_checksum_ok(const std::string& l) {
  const std::size_t star = l.rfind('*');
  if (l.empty() || l[0] != '$' || star == std::string::npos || star + 3 != l.size()) return false;
  char want[3];
  std::snprintf(want, sizeof want, "%02X", nmea_sum(l.substr(1, star - 1)));
  return l.compare(star + 1, 2, want) == 0;
}

}  // namespace rectest
