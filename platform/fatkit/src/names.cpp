// Long and short names: case folding, validity, short-name basis, patterns.
#include <array>

#include "kit.h"

namespace fatkit {

// Folds one UTF-16 unit to upper case, or returns it unchanged when no range below covers it. A
// result is one unit as well, so folding never changes the length of a name.
char16_t upcase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0xe0) return c;
  // Latin-1 supplement (÷ and ÿ excepted), Latin Extended-A pairs, Greek and
  // Cyrillic small letters: the letters a camera menu can type.
  if (c <= 0xfe && c != 0xf7) return static_cast<char16_t>(c - 0x20);
  // The capital of 0xff lies outside Latin-1, so subtracting 0x20 would give the wrong letter.
  if (c == 0xff) return 0x178;
  if (c >= 0x100 && c <= 0x17f) {
    // Capitals and small letters alternate here, but the parity flips between blocks: 0x101 folds
    // to 0x100, while 0x13a folds to 0x139. Units in neither set, such as 0x138 and 0x178, stay as
    // they are.
    bool odd_lower = (c >= 0x100 && c <= 0x137) || (c >= 0x14a && c <= 0x177);
    bool even_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    if (odd_lower && (c & 1)) return static_cast<char16_t>(c - 1);
    if (even_lower && !(c & 1)) return static_cast<char16_t>(c - 1);
    return c;
  }
  // Final sigma, 0x3c2, is left out because 0x3a2 is not a letter.
  if (c >= 0x3b1 && c <= 0x3c9 && c != 0x3c2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44f) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45f) return static_cast<char16_t>(c - 0x50);
  return c;
}

bool name_equal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upcase(a[i]) != upcase(b[i])) return false;
  return true;
}

bool has_wild(std::u16string_view s) {
  for (char16_t c : s)
    if (c == u'*' || c == u'?') return true;
  return false;
}

namespace {

// On a mismatch the last star takes in one more character and matching resumes after it. With
// "*ab" on "aab", the second "a" fails against "b", so mark moves to 1 and "ab" then matches.
// Earlier stars need no retry, as the later one can absorb whatever they would have taken.
bool match_at(std::u16string_view p, std::u16string_view n) {
  // Iterative glob with one back-tracking point for the last '*'.
  std::size_t pi = 0, ni = 0, star = std::u16string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || upcase(p[pi]) == upcase(n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u16string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  // The name is used up here, so anything left in the pattern other than stars means no match.
  return pi == p.size();
}

}  // namespace

bool wild_match(std::u16string_view pattern, std::u16string_view name) {
  // "*.*" is the DOS spelling of "everything", names without a dot included.
  if (pattern == u"*.*") return true;
  return match_at(pattern, name);
}

// Trims trailing spaces and periods in place before checking, so callers must go on with the
// changed name: "a. ." becomes "a", and ".." becomes empty and is refused. A refused name stays
// trimmed.
bool valid_long_name(Name& n) {
  while (n.len > 0 && (n.s[n.len - 1] == u' ' || n.s[n.len - 1] == u'.')) --n.len;
  if (n.len == 0 || n.len > PF_MAX_NAME) return false;
  for (u32 i = 0; i < n.len; ++i) {
    char16_t c = n.s[i];
    if (c < 0x20) return false;
    switch (c) {
      case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
        return false;
      default: break;
    }
  }
  // The array needs room for PF_MAX_NAME units and this terminator.
  n.s[n.len] = 0;
  return true;
}

u8 lfn_checksum(const u8* sfn) {
  u8 sum = 0;
  // Rotates the 8-bit sum right by one, then adds the next byte modulo 256: 0x41 followed by 0x42
  // gives 0xa0 + 0x42 = 0xe2. All eleven raw bytes count, padding spaces included.
  for (int i = 0; i < 11; ++i) sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
  return sum;
}

// Small letters fail here, so a caller folds with upcase first. Space and period fail too.
bool is_valid_sfn_char(char16_t c) {
  if (c >= u'A' && c <= u'Z') return true;
  if (c >= u'0' && c <= u'9') return true;
  switch (c) {
    case u'!': case u'#': case u'$': case u'%': case u'&': case u'\'': case u'(': case u')':
    case u'-': case u'@': case u'^': case u'_': case u'`': case u'{': case u'}': case u'~':
      return true;
    default: return false;
  }
}

namespace {

// Code page 437, the OEM code page of the PCs that write short names: the
// characters of bytes 0x80-0xff.
constexpr std::array<char16_t, 128> kCodePage437 = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

}  // namespace

char16_t oem_decode(u8 b) { return b < 0x80 ? static_cast<char16_t>(b) : kCodePage437[b - 0x80]; }

// The reverse of oem_decode. A result of 0 means that the code page has no such character, unless
// c itself was 0.
u8 oem_encode(char16_t c) {
  if (c < 0x80) return static_cast<u8>(c);
  for (std::size_t i = 0; i < kCodePage437.size(); ++i)
    if (kCodePage437[i] == c) return static_cast<u8>(0x80 + i);
  return 0;
}

char16_t short_char_8bit(char16_t c) { return c <= 0xff ? c : static_cast<char16_t>(oem_encode(c)); }

bool short_name_equal_8bit(std::u16string_view name, std::u16string_view sn) {
  if (name.size() != sn.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (sn[i] > 0xff) {
      // Only the character's own byte, exactly: no folding onto a letter of
      // Latin-1 that happens to share the code.
      if (name[i] != short_char_8bit(sn[i])) return false;
    } else if (upcase(name[i]) != upcase(sn[i])) {
      return false;
    }
  }
  return true;
}

// Builds only the basis and adds no numeric tail. "Read me.text" gives "README  TEX" with lossy
// set, for the dropped space and the cut extension.
ShortName make_short_name(std::u16string_view ln) {
  ShortName sn;
  std::memset(sn.raw, ' ', 11);
  bool lossy = false, has_lower = false, stripped = false;
  // Leading periods and all spaces are dropped.
  std::size_t start = 0;
  while (start < ln.size() && ln[start] == u'.') {
    ++start;
    stripped = true;
  }
  std::size_t last_dot = std::u16string_view::npos;
  // The search begins after the leading periods, so ".profile" is all base and has no extension.
  for (std::size_t i = start; i < ln.size(); ++i)
    if (ln[i] == u'.') last_dot = i;
  std::size_t base_end = last_dot == std::u16string_view::npos ? ln.size() : last_dot;
  auto put = [&](char16_t c, u8* out, u32& n, u32 cap, u32& seen) {
    if (c == u' ') {
      stripped = true;
      return;
    }
    if (c == u'.') {  // inner periods of the base
      stripped = true;
      return;
    }
    char16_t u = upcase(c);
    if (u != c) has_lower = true;
    // Counts characters past the capacity too, which is how truncation is noticed below.
    ++seen;
    // The capital is what gets encoded: 0xe1 folds to 0xc1, which the table lacks, so it ends as
    // an underscore.
    u8 b = oem_encode(u);
    // Bytes 0x80-0xfe of the code page are short-name characters (0xff is a
    // no-break space).
    bool ok = b >= 0x80 ? b != 0xff : is_valid_sfn_char(u);
    if (!ok) {
      b = '_';
      lossy = true;
    }
    if (n < cap) out[n++] = b;
  };
  u32 bn = 0, bseen = 0;
  for (std::size_t i = start; i < base_end; ++i) put(ln[i], sn.raw, bn, 8, bseen);
  u32 en = 0, eseen = 0;
  if (last_dot != std::u16string_view::npos)
    for (std::size_t i = last_dot + 1; i < ln.size(); ++i) put(ln[i], sn.raw + 8, en, 3, eseen);
  if (bn == 0) {
    sn.raw[0] = '_';
    bn = 1;
    lossy = true;
  }
  bool truncated = bseen > 8 || eseen > 3;
  // A first byte of 0xe5 marks a deleted entry, so 0x05 is stored in its place; short_to_display
  // turns it back.
  if (sn.raw[0] == 0xe5) sn.raw[0] = 0x05;
  sn.lossy = lossy || truncated || stripped;
  // Lower case alone loses no characters but still keeps fits false, since the raw name holds
  // capitals.
  sn.fits = !sn.lossy && !has_lower;
  return sn;
}

// Writes at most 13 units, 8 + 1 + 3 and the terminator, and returns the length without the
// terminator.
u32 short_to_display(const u8* e, char16_t* out) {
  u32 n = 0;
  // Byte 12 holds separate case flags for base and extension: with 0x08 alone, "README  TXT" shows
  // as "readme.TXT".
  bool lower_base = (e[12] & 0x08) != 0, lower_ext = (e[12] & 0x10) != 0;
  auto ch = [](u8 b, bool lower) -> char16_t {
    char16_t c = oem_decode(b);
    if (lower && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
    return c;
  };
  int bl = 8;
  while (bl > 0 && e[bl - 1] == ' ') --bl;
  for (int i = 0; i < bl; ++i) out[n++] = ch(i == 0 && e[0] == 0x05 ? 0xe5 : e[i], lower_base);
  int el = 3;
  while (el > 0 && e[8 + el - 1] == ' ') --el;
  if (el > 0) {
    out[n++] = u'.';
    for (int i = 0; i < el; ++i) out[n++] = ch(e[8 + i], lower_ext);
  }
  out[n] = 0;
  return n;
}

}  // namespace fatkit
