/*
 * Formats each printk call into a 512-byte buffer, cutting longer text to 511 characters, and
 * appends it to one process-wide list.
 */
#include <cstdarg>
#include <cstdio>

#include "codec_log_util.h"

namespace codec_test {
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
}  // namespace codec_test

int printk(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  codec_test::log_lines().emplace_back(buf);
  return n;
}
