// A checksummed RMC sentence the recorder board tests hand the GPS service.
#pragma once

#include <cstdio>
#include <string>

namespace rectest {

// The sentence of second s.
inline std::string rmc(int s) {
  char body[96];
  std::snprintf(body, sizeof body, "GPRMC,1015%02d.000,A,2503.1234,N,12130.5678,E,012.3,045.6,131226,,,A", s % 60);
  unsigned x = 0;
  for (const char* p = body; *p; ++p) x ^= static_cast<unsigned char>(*p);
  char out[112];
  std::snprintf(out, sizeof out, "$%s*%02X", body, x);
  return out;
}

}  // namespace rectest
