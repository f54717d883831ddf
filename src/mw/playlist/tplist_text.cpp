// Text helpers of the text playlist: fixed-width hex fields, list and clip
// numbers in file names, split segment names.
#include <cstring>

#include "sys/printk.h"
#include "tplist.h"

namespace {

// Gives -1 for the terminator too, which is what stops from_hex at the end of a string shorter
// than its digit limit.
int hexval(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

template <typename T>
int to_hex(T value, char16_t* out, int nbytes, int full_digits) {
  const int digits = nbytes == 0 ? full_digits : 2 * nbytes;
  if (out == nullptr || digits > full_digits) return -1;
  // Refuses rather than truncates: 0x1ff with nbytes 1 still leaves 1 after the shift by 8.
  // Testing digits first keeps the shift below the width of T, since shifting a 32-bit value by 32
  // is undefined.
  if (digits < full_digits && (value >> (4 * digits)) != 0) {
    printk("uitohex: the value is out of max length!");
    return -1;
  }
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  // Fills from the last digit back, so short values get leading zeros: 0x2a with nbytes 2 becomes
  // 002a.
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kDigits[value & 0xf];
    value >>= 4;
  }
  out[digits] = 0;
  return digits;
}

template <typename T>
T from_hex(const char16_t* text, int max_digits) {
  T v = 0;
  for (int i = 0; text != nullptr && i < max_digits; ++i) {
    const int d = hexval(text[i]);
    if (d < 0) break;
    v = static_cast<T>((v << 4) | static_cast<T>(d));
  }
  return v;
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

int uitohex(std::uint32_t value, char16_t* out, int nbytes) { return to_hex(value, out, nbytes, 8); }
int uitohex64(std::uint64_t value, char16_t* out, int nbytes) { return to_hex(value, out, nbytes, 16); }
std::uint32_t hextoui(const char16_t* text) { return from_hex<std::uint32_t>(text, 8); }
std::uint64_t hextoui64(const char16_t* text) { return from_hex<std::uint64_t>(text, 16); }

std::uint32_t tplist_fn_to_id(const char16_t* name, int d, int n) {
  if (name == nullptr || n <= 0) return 0;
  int len = 0, dot = -1, slash = -1, prev_slash = -1;
  for (; name[len] != 0; ++len) {
    if (name[len] == u'.') dot = len;
    if (name[len] == u'\\') {
      prev_slash = slash;
      slash = len;
    }
  }
  if (dot < 0) return 0;
  std::uint32_t f = 0;
  // A name with fewer than n units before the stop is read from its start: 12.txt with n 5 gives
  // 12.
  for (int i = dot - n < 0 ? 0 : dot - n; i < dot; ++i) {
    if (!is_digit(name[i])) return 0;
    f = f * 10 + static_cast<std::uint32_t>(name[i] - u'0');
  }
  if (d == 0) return f;
  // The parent directory's name starts after the slash before the last one.
  if (slash < 0) return 0;
  // With a single backslash prev_slash is still -1, so the directory name starts at unit 0.
  const int start = prev_slash + 1;
  std::uint32_t dir = 0;
  for (int i = start; i < start + d; ++i) {
    if (i >= slash || !is_digit(name[i])) return 0;
    dir = dir * 10 + static_cast<std::uint32_t>(name[i] - u'0');
  }
  // Directory 100 and file 12 give 100 << 17 | 12 = 13107212. The two parts stay apart while the
  // file number is below 131072, so n up to 5 fits.
  return f | (dir << 17);
}

int tplist_segment_name(const char16_t* clip, int fdigits, int k, char16_t* out, int cap) {
  if (clip == nullptr || out == nullptr || k < 1 || k > 99 || fdigits < 0) return -1;
  int len = 0, dot = -1;
  for (; clip[len] != 0; ++len)
    if (clip[len] == u'.') dot = len;
  if (dot < 0 || len + 1 > cap) return -1;
  // For AB000012.MP4 with fdigits 4 the stop is at 8, so at is 2 and k 7 gives AB070012.MP4.
  const int at = dot - fdigits - 2;
  if (at < 0) return -1;
  std::memcpy(out, clip, static_cast<std::size_t>(len + 1) * sizeof(char16_t));
  out[at] = static_cast<char16_t>(u'0' + k / 10);
  out[at + 1] = static_cast<char16_t>(u'0' + k % 10);
  return 0;
}
