// UTF-16 string routines of the middleware. Case folding is the fixed crude
// one the file-name comparisons rely on: units above 'Z' lose 0x20.
#include <cstdio>

#include "mw/util.h"
#include "sys/printk.h"

namespace {
// Works on zero-terminated UTF-16 strings: copying, searching, comparing, splitting, and
// converting to and from bytes and numbers. Exact comparisons end in mw_wcsncmp and most folded
// ones in mw_wcsnicmp, where a count of 0 or less means no limit. Destinations carry no size, so
// the caller must provide room for the result and its terminator. Only mw_wcstok keeps state
// between calls, and it cuts up the caller's buffer.
constexpr char16_t fold(char16_t c) { return c > u'Z' ? static_cast<char16_t>(c - 0x20) : c; }
constexpr int sign(int d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }
}  // namespace

std::uint32_t mw_wcslen(const char16_t* s) {
  std::uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

char16_t* mw_wcscpy(char16_t* dst, const char16_t* src) {
  std::uint32_t i = 0;
  do {
    dst[i] = src[i];
  } while (src[i++] != 0);
  return dst;
}

char16_t* mw_wcscat(char16_t* dst, const char16_t* src) {
  mw_wcscpy(dst + mw_wcslen(dst), src);
  return dst;
}

// Returns the end of the copy, not dst. If src has n or more units no terminator is written: "abc"
// with n = 2 stores two units and returns dst + 2.
char16_t* mw_wcsncpy(char16_t* dst, const char16_t* src, int n) {
  int i = 0;
  for (; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == 0) return dst + i;
  }
  return dst + i;
}

const char16_t* mw_wcschr(const char16_t* s, char16_t c) {
  for (; *s != 0; ++s)
    if (*s == c) return s;
  return nullptr;
}

const char16_t* mw_wcsrchr(const char16_t* s, char16_t c) {
  const char16_t* last = nullptr;
  for (; *s != 0; ++s)
    if (*s == c) last = s;
  return last;
}

const char16_t* mw_wcsstr(const char16_t* s, const char16_t* sub) {
  std::uint32_t n = mw_wcslen(sub);
  // An empty sub needs its own test because a count of 0 would compare whole strings; it matches
  // at the start of any non-empty s.
  for (; *s != 0; ++s)
    if (mw_wcsncmp(s, sub, static_cast<int>(n)) == 0 || n == 0) return s;
  return nullptr;
}

int mw_wcscmp(const char16_t* a, const char16_t* b) { return mw_wcsncmp(a, b, 0); }

int mw_wcsncmp(const char16_t* a, const char16_t* b, int n) {
  for (int i = 0; n <= 0 || i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

int mw_wcsnicmp(const char16_t* a, const char16_t* b, int n) {
  if (a[0] == 0) return b[0] == 0 ? 0 : -1;
  if (b[0] == 0) return 1;
  for (int i = 0; n <= 0 || i < n; ++i) {
    // Taken before the end test so that a terminator counts as 0: "ab" against "ABC" gives 0 -
    // 'C', hence -1.
    int d = static_cast<int>(fold(a[i])) - static_cast<int>(fold(b[i]));
    if (a[i] == 0 || b[i] == 0) return sign(d);
    if (d != 0) return sign(d);
  }
  return 0;
}

int mw_wcsicmp(const char16_t* a, const char16_t* b) { return mw_wcsnicmp(a, b, 0); }

int mw_wcsicmp_prefix(const char16_t* a, const char16_t* b) {
  if (a[0] == 0) return b[0] == 0 ? 0 : -1;
  if (b[0] == 0) return 1;
  for (int i = 0;; ++i) {
    // Whichever string ends first settles it as equal, so "DCIM" matches "dcim100" in either
    // order; an empty string matches only another empty one.
    if (a[i] == 0 || b[i] == 0) return 0;
    int d = static_cast<int>(fold(a[i])) - static_cast<int>(fold(b[i]));
    if (d != 0) return sign(d);
  }
}

int mw_str_to_wcs(const char* s, char16_t* dst) {
  std::uint32_t i = 0;
  // The unsigned cast keeps byte 0xE9 as 0x00E9 instead of sign-extending it.
  for (; s[i] != 0; ++i) dst[i] = static_cast<unsigned char>(s[i]);
  dst[i] = 0;
  return 0;
}

int mw_wcs_to_str(const char16_t* s, char* dst) {
  std::uint32_t i = 0;
  for (; s[i] != 0; ++i) dst[i] = static_cast<char>(s[i] & 0xff);
  dst[i] = 0;
  return 0;
}

namespace {
// Saved position of mw_wcstok; one task uses it at a time.
char16_t* g_tok_next = nullptr;

bool is_delim_unit(char16_t c, const char16_t* delim) { return c != 0 && mw_wcschr(delim, c) != nullptr; }
}  // namespace

// The delimiter is searched for as a whole string, but its units are skipped singly. With CR LF,
// "a\r\nb" first gives "a" and saves the position at the LF; the next call, with s null, skips
// that LF and returns "b".
char16_t* mw_wcstok(char16_t* s, const char16_t* delim) {
  if (s == nullptr) s = g_tok_next;
  if (s == nullptr || delim == nullptr) return nullptr;
  const std::uint32_t dlen = mw_wcslen(delim);
  const char16_t* hit = dlen != 0 ? mw_wcsstr(s, delim) : nullptr;
  if (hit == nullptr) {
    // The last piece has no delimiter after it: it is still a token, unless
    // only delimiter units (say the LF of a CR LF) are left.
    g_tok_next = nullptr;
    while (is_delim_unit(*s, delim)) ++s;
    return *s != 0 ? s : nullptr;
  }
  const auto k = static_cast<std::uint32_t>(hit - s);
  s[k] = 0;
  g_tok_next = s + k + 1;
  std::uint32_t skipped = 0;
  while (skipped <= dlen && is_delim_unit(s[skipped], delim)) ++skipped;
  // More leading delimiter units than the delimiter is long end the walk: for CR LF, three LFs
  // before the next CR LF.
  if (skipped == dlen + 1) {
    g_tok_next = nullptr;
    return nullptr;
  }
  return s + skipped;
}

int mw_wcscat_number(char16_t* dst, int number, int width) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%d", number);
  if (n < 1) {
    printk("Error to convert Number(%d)\n", number);
    return -1;
  }
  std::uint32_t len = mw_wcslen(dst);
  int from = 0;
  // Width pads with zeros or keeps the last digits: at width 4, 7 becomes "0007" and 12345 becomes
  // "2345". Width 0 or less appends the number as it is.
  if (width > n) {
    for (int i = 0; i < width - n; ++i) dst[len++] = u'0';
  } else if (width > 0) {
    from = n - width;
  }
  for (int i = from; i < n; ++i) dst[len++] = static_cast<unsigned char>(buf[i]);
  dst[len] = 0;
  return static_cast<int>(len);
}

std::uint32_t mw_wcstoul(const char16_t* s) {
  // Saturates rather than wrapping: a long digit run must not read as a
  // small number.
  std::uint64_t v = 0;
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    v = v * 10 + static_cast<std::uint64_t>(*s - u'0');
    // Held just above the limit, v stays marked as too large while the next multiplication by 10
    // still fits in 64 bits.
    if (v > 0xffffffffu) v = 0x100000000u;
  }
  return v > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v);
}

int mw_strtoupper(const char* src, char* dst) {
  std::uint32_t i = 0;
  for (; src[i] != 0; ++i) dst[i] = (src[i] >= 'a' && src[i] <= 'z') ? static_cast<char>(src[i] - 0x20) : src[i];
  dst[i] = 0;
  return 0;
}

std::uint32_t mw_dcf_name_index(const char16_t* path) {
  auto digits = [](const char16_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      // All ones marks "not a number"; four digits reach 9999 at most, so no real value collides
      // with it.
      if (p[i] < u'0' || p[i] > u'9') return ~0u;
      v = v * 10 + static_cast<std::uint32_t>(p[i] - u'0');
    }
    return v;
  };
  const char16_t* sep = mw_wcsrchr(path, u'\\');
  if (sep == nullptr) return 0;
  const char16_t* base = sep + 1;
  const char16_t* dot = mw_wcsrchr(base, u'.');
  int end = dot != nullptr ? static_cast<int>(dot - base) : static_cast<int>(mw_wcslen(base));
  std::uint32_t file = ~0u;
  // Past a suffix that is no number: "MOVI0001_SMALL" is file 1.
  while (end >= 4 && (file = digits(base + end - 4, 4)) == ~0u) {
    while (end > 0 && base[end - 1] != u'_') --end;
    if (end == 0) break;
    // Stepping over the underscore puts the four units before it up for the next test: in
    // "MOVI0001_SMALL" end goes from 14 to 9, then 8, and "0001" is read.
    --end;
  }
  const char16_t* dir = sep;
  while (dir > path && dir[-1] != u'\\') --dir;
  const std::uint32_t d = sep - dir >= 3 ? digits(dir, 3) : ~0u;
  // Both numbers are needed, else the answer is 0. Directory 100 with file 1 gives 100 << 17 | 1 =
  // 13107201.
  return file == ~0u || d == ~0u ? 0 : d << 17 | file;
}
