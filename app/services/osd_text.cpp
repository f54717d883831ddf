#include "app/osd_text.h"

std::size_t app_str_to_wstr(std::span<char16_t> dst, const char* src) {
  if (dst.empty()) return 0;
  std::size_t n = 0;
  if (src != nullptr)
    for (; n + 1 < dst.size() && src[n] != '\0'; ++n) dst[n] = static_cast<unsigned char>(src[n]);
  dst[n] = 0;
  return n;
}
