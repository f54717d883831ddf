// The text playlist implementation: the context, the list table, reading and
// writing list files, clip and mark editing, and the command operation.
// Every edit writes a complete new copy into a temporary file beside the
// list and then replaces the list by it (remove, then move), so a power cut
// leaves the old list, the new one, or the complete copy beside a removed
// list.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "mw/amp.h"
#include "mw/async_op.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "tplist.h"

namespace {

// Keeps numbered list files of clips on the card and answers the commands that navigate and edit
// them. Commands enter through tplist_cmd, which holds the context's mutex while one switch picks
// the operation. The state hangs on G: the table of list numbers, the current list, the one open
// file with its parsed header, and the current clip and mark. init must build G first, command
// 0xbd000011 fills the table, and tplist_open provides the file that mark and clip functions work
// on. In a list file, lengths count 16-bit characters while offsets count bytes.
constexpr std::uint32_t kGetActiveSlot = 0xb0000084u;
constexpr std::uint32_t kNoListSlot = 0x40060005u;
constexpr int kMaxLists = 999;
// Room for the count and one 32-bit number for each list: (1 + 999) * 4 = 4000 bytes.
constexpr std::uint32_t kTableBytes = 4000;
constexpr std::uint32_t kCtxBytes = 304;
constexpr int kWin = 256;         // characters of a cache buffer
// Six 8-digit fields, three 4-digit fields and one of 16 digits make 76 characters; ten separators
// and the two line end characters bring it to 88.
constexpr int kInfoChars = 88;    // the info line, line end included
constexpr int kTitleMax = 20;
constexpr int kPathMax = 120;     // characters of a clip path without its drive
// The four extra characters are the drive letter, the colon, the backslash and the terminator.
constexpr int kNameMax = kPathMax + 4;
constexpr int kMaxSegments = 99;
// Three 8-digit fields (size, start, end), each with its separator, are 27 characters of two
// bytes.
constexpr std::uint32_t kPiElem = 54;  // bytes of a PI element
// Segment (4 digits), time (8) and kind (2), each with its separator, are 17 characters of two
// bytes.
constexpr std::uint32_t kMkElem = 34;  // bytes of a mark element

// The parsed info line. f0 to f1 is the byte range of the PI sections and f3 to f4 that of the
// mark sections; f2 counts clips and f5 counts marks. f6, f7, f8 and f9 hold width, height, frame
// rate and mode as set by resolution_check. h is the index of the separator that ends the title,
// so it also fixes where the info line starts. The member order here is not the file's order;
// build_info and get_plist_info define that.
struct tplist_info {
  std::uint32_t f3, f4, f0, f1, f6, f7;
  std::uint8_t f8[8];
  std::uint32_t attr32;  // never stored: set by the resolution check only
  std::uint16_t f9, f5, f2, h;
};

struct tplist_cache_data {
  std::uint32_t pos, total, done, left;
  char16_t* buf;
};

// The state shared by the operations below. cur is a position in the table, not a list number, so
// removing an entry can require moving it. open_no is a list number, which stays right when
// positions shift. f is null when no list is open, and info, cur_clip and cur_mark describe a list
// only while f is set.
struct tplist_ctx {
  std::int32_t digits;
  std::int32_t cur;
  std::int32_t count;
  std::int32_t clips;
  std::int32_t fdigits, ddigits, plen;
  std::int32_t configured;
  std::uint32_t* table;  // count, then the numbers ascending
  ff_file_t* f;
  tplist_info info;
  tplist_cache_data mk, pi;
  std::int32_t cur_clip;  // position of the current clip in the open list
  std::int32_t cur_mark;  // index of the current mark inside its clip
  std::uint32_t open_no;  // number of the open list: the current list may move on
  char16_t dir[32];
  char16_t ext[4];
  char16_t prefix[9];
  char16_t eol[3];
  char16_t sep[2];
  ID lock;
};
static_assert(sizeof(tplist_ctx) <= kCtxBytes, "the context fits its pool block");

// Null until init has run. Apart from init, list_to_filename and tplist_cmd, the functions here
// use it without a check, so they must be reached through a command.
tplist_ctx* G = nullptr;
ID G_lock = 0;

// ------------------------------------------------------------------ basics

int slot() { return AMP_system_cmd(kGetActiveSlot, 0, 0); }
// Slot 0 is drive A, slot 3 is drive D. A failed slot query gives 0, which callers test before
// building a path.
char16_t slot_letter() {
  const int s = slot();
  return s < 0 ? 0 : static_cast<char16_t>(u'A' + s);
}

// Takes the 512-byte window from the pool on first use and keeps it for later calls. Two such
// buffers exist so that parsing (pi) and copying (mk) can alternate without overwriting each
// other.
bool cache_buf(tplist_cache_data& c) {
  if (c.buf != nullptr) return true;
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, kWin * 2) < 0 || p == nullptr) {
    printk("Fail to get mpl, size %x", static_cast<unsigned>(kWin * 2));
    return false;
  }
  c.buf = static_cast<char16_t*>(p);
  std::memset(c.buf, 0, kWin * 2);
  return true;
}
// Clears the contents but keeps the pool block, so the next cache_buf need not allocate.
void cache_reset(tplist_cache_data& c) {
  c.pos = c.total = c.done = c.left = 0;
  if (c.buf != nullptr) std::memset(c.buf, 0, kWin * 2);
}

int wlen(const char16_t* s) { return s == nullptr ? 0 : static_cast<int>(mw_wcslen(s)); }

// cap includes the terminator: a cap of 9 keeps at most eight characters and cuts the rest
// silently. A null source gives an empty string. cap must be at least 1, because the terminator is
// written in every case.
void copy_cap(char16_t* to, const char16_t* from, int cap) {
  int i = 0;
  for (; from != nullptr && i + 1 < cap && from[i] != 0; ++i) to[i] = from[i];
  to[i] = 0;
}

// Card write protection of a drive letter: 0 writable, 1 protected, -1.
int is_card_wp(int letter) {
  const int s = letter >= 'a' ? letter - 'a' : letter - 'A';
  scardmgr_status_t st{};
  const INT r = scardmgr_get_status(s, &st);
  if (r < 0) {
    printk("tplist_is_card_WP: scardmgr_get_status Fail...");
    return -1;
  }
  if (r == 0 && st.write_protect != 0) {
    printk("The Card's Write protect is on");
    return 1;
  }
  return 0;
}
// The drive comes from the name's first character, or from the active slot when there is no name.
// A status that cannot be read (-1) counts as not writable, so edits stop before they touch the
// card.
bool writable(const char16_t* name) {
  const int letter = name != nullptr && name[0] != 0 ? name[0] : slot_letter();
  return letter != 0 && is_card_wp(letter) == 0;
}

// The offset is in bytes and n in characters. The result can be smaller than n at the end of the
// file, so callers compare it with the count they need.
int read_at(ff_file_t* f, std::uint32_t off, char16_t* buf, int n) {
  if (f == nullptr || ff_fseek(f, static_cast<std::int32_t>(off), 0) < 0) return -1;
  return static_cast<int>(ff_fread(buf, 1, static_cast<std::uint32_t>(n) * 2, f) / 2);
}
bool write_units(ff_file_t* f, const char16_t* t, int n) {
  const auto bytes = static_cast<std::uint32_t>(n) * 2;
  return ff_fwrite(t, 1, bytes, f) == bytes;
}
// Leaves the file position at the end; later reads go through a seek of their own. A failure gives
// 0, which then fails the size comparison for a list that has clips.
std::uint32_t file_size(ff_file_t* f) {
  if (ff_fseek(f, 0, 2) < 0) return 0;
  const std::int64_t t = ff_ftell(f);
  return t < 0 ? 0 : static_cast<std::uint32_t>(t);
}

// Parses exactly `digits` hex digits followed by the separator.
bool field(const char16_t* t, int digits, std::uint32_t* v) {
  // Each character is checked here because hextoui simply stops at the first one that is not a
  // digit. The buffer must hold digits + 1 characters, the last being the separator.
  for (int i = 0; i < digits; ++i) {
    const char16_t c = t[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
  }
  if (t[digits] != u'|') return false;
  *v = hextoui(t);
  // Keeps the low digits only, 0xffff for four digits. Eight digits are left out because a shift
  // by 32 on a 32-bit value is undefined.
  if (digits < 8) *v &= (1u << (4 * digits)) - 1;
  return true;
}

// Appends a fixed-width hex field and the separator.
int put_field(char16_t* out, std::uint32_t v, int nbytes) {
  // nbytes 0 means the full eight digits. The value 3 in two bytes gives "0003|" and returns 5.
  // The separator lands on the terminator uitohex wrote, so the text is not terminated. A value
  // that does not fit adds nothing and returns 0.
  const int n = uitohex(v, out, nbytes);
  if (n < 0) return 0;
  out[n] = u'|';
  return n + 1;
}

// ------------------------------------------------------------------ header

// The 88-character info line.
void build_info(const tplist_info& in, char16_t* out) {
  // The order of these calls is the file format, and get_plist_info reads the same order back. f8
  // is written byte by byte as 16 digits with one separator after them. Exactly 88 characters are
  // filled and no terminator follows, so the text must be written by count.
  int n = 0;
  n += put_field(out + n, in.f0, 0);
  n += put_field(out + n, in.f1, 0);
  n += put_field(out + n, in.f2, 2);
  n += put_field(out + n, in.f3, 0);
  n += put_field(out + n, in.f4, 0);
  n += put_field(out + n, in.f5, 2);
  n += put_field(out + n, in.f6, 0);
  n += put_field(out + n, in.f7, 0);
  for (std::uint8_t b : in.f8) n += uitohex(b, out + n, 1);
  out[n++] = u'|';
  n += put_field(out + n, in.f9, 2);
  out[n++] = u'\r';
  out[n++] = u'\n';
}

// The title with its separator is h + 1 characters and the info line follows it. With h = 11 this
// gives (11 + 1 + 88) * 2 = 200 bytes, where the first PI section starts.
std::uint32_t header_end(const tplist_info& in) { return (static_cast<std::uint32_t>(in.h) + 1 + kInfoChars) * 2; }

// Reads the title and info line in one window; with the longest title they end at character 110 of
// 256. The shared pi buffer is overwritten. attr32 is left as it was because the file does not
// hold it, so a caller that reuses a struct keeps the old value.
int get_plist_info(ff_file_t* f, tplist_info* in) {
  if (!cache_buf(G->pi)) {
    printk("tplist_get_plist_info: could not create tplist_cache_data");
    return -1;
  }
  char16_t* b = G->pi.buf;
  std::memset(b, 0, kWin * 2);
  const int n = read_at(f, 0, b, kWin);
  if (n < 20) {
    printk("tplist_get_plist_info: Could not read file");
    return -1;
  }
  int h = 0;
  while (h < n && b[h] != u'|') ++h;
  // The title starts with "#" and may have 20 more characters, so its separator is at index 21 at
  // the latest.
  if (h >= n || b[0] != u'#' || h > kTitleMax + 1) {
    printk("tplist_get_plist_info: invalid playlist file...");
    return -1;
  }
  // Digits of each field in file order; the entry of 16 is the frame rate, too wide for the 32-bit
  // field parser and so checked by hand below.
  static constexpr int kWidth[10] = {8, 8, 4, 8, 8, 4, 8, 8, 16, 4};
  std::uint32_t v[10] = {};
  int at = h + 1;
  for (int i = 0; i < 10; ++i) {
    // The separator at at + width must itself lie inside what was read.
    if (at + kWidth[i] >= n) {
      printk("tplist_get_plist_info: Could not open playlist file...(%d)", i + 4);
      return -1;
    }
    bool ok = true;
    if (i == 8) {
      ok = b[at + 16] == u'|';
      for (int k = 0; ok && k < 16; ++k) {
        const char16_t c = b[at + k];
        ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
      }
    } else {
      ok = field(b + at, kWidth[i], &v[i]);
    }
    if (!ok) {
      printk("tplist_get_plist_info: Could not open playlist file...(%d)", i + 4);
      return -1;
    }
    if (i == 8) {
      for (int k = 0; k < 8; ++k) {
        // Two digits make one byte, and the bytes keep their file order; f8_value takes the first
        // as the least significant.
        char16_t two[3] = {b[at + 2 * k], b[at + 2 * k + 1], 0};
        in->f8[k] = static_cast<std::uint8_t>(hextoui(two));
      }
    }
    at += kWidth[i] + 1;
  }
  if (at + 2 > n || b[at] != u'\r' || b[at + 1] != u'\n') {
    printk("tplist_get_plist_info: Could not open playlist file...(%d)", 14);
    return -1;
  }
  // These members are stored only once the whole line has parsed, including its line end. f8 is
  // the exception, filled in the loop above, so a failed parse can leave it changed.
  in->f0 = v[0];
  in->f1 = v[1];
  in->f2 = static_cast<std::uint16_t>(v[2]);
  in->f3 = v[3];
  in->f4 = v[4];
  in->f5 = static_cast<std::uint16_t>(v[5]);
  in->f6 = v[6];
  in->f7 = v[7];
  in->f9 = static_cast<std::uint16_t>(v[9]);
  in->h = static_cast<std::uint16_t>(h);
  return 0;
}

// The offsets must describe sections inside the file, in their order.
bool info_consistent(const tplist_info& in, std::uint32_t size) {
  // A list with no clips passes whatever its offsets are, since a newly created one has zeros
  // there. Otherwise the sections must touch: a 200-byte header, one 162-byte PI section and one
  // 82-byte mark section require f0 = 200, f1 = f3 = 362 and f4 = 444 = file size.
  if (in.f2 == 0) return true;
  return in.f0 == header_end(in) && in.f1 == in.f3 && in.f0 < in.f1 && in.f3 < in.f4 && in.f4 == size;
}

int write_plist_info(ff_file_t* f, const tplist_info& in) {
  if (f == nullptr) {
    printk("tplist_write_plist_info: No any List file opened");
    return -1;
  }
  char16_t line[kInfoChars];
  build_info(in, line);
  // The line sits right after the title, so in.h must match the title already in the file or the
  // line would land in the wrong place.
  if (ff_fseek(f, static_cast<std::int32_t>((in.h + 1) * 2), 0) < 0) {
    printk("tplist_write_plist_info: fseek fail (%d)", -1);
    return -1;
  }
  if (!write_units(f, line, kInfoChars)) return -1;
  // The sync puts the copy's data on the card before the old list is given up by finish.
  if (ff_fsync(f) < 0) {
    printk("tplist_write_plist_info: ff_fsync fail (%d)", -1);
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------------ sections

// L of the section at off, with its trailing copy and line end checked and
// the whole section below limit.
bool section_len(ff_file_t* f, std::uint32_t off, std::uint32_t limit, std::uint32_t* L) {
  // Each section begins with its length L in characters and ends with the same L and a line end. L
  // leaves out the line end, so a section takes 2 * L + 4 bytes. Comparing both copies catches a
  // section that was cut or overlaps another.
  char16_t t[10];
  if (read_at(f, off, t, 9) != 9 || !field(t, 8, L)) return false;
  // The smallest section is a mark section without marks: 8 + 1 + 4 + 1 + 8 = 22 characters. The
  // sum is done in 64 bits so that a huge L cannot wrap below the limit.
  if (*L < 22 || static_cast<std::uint64_t>(off) + 2ull * *L + 4 > limit) return false;
  std::uint32_t tail = 0;
  if (read_at(f, off + 2 * *L - 16, t, 10) != 10) return false;
  // The trailing copy ends in a carriage return instead of a separator. Swapping it lets field
  // check the digits; anything else becomes a character that field refuses.
  t[8] = t[8] == u'\r' ? u'|' : u'x';
  return field(t, 8, &tail) && tail == *L && t[9] == u'\n';
}

// A parsed PI section. off and elem0 are byte offsets in the file, L counts characters, S counts
// segments, and path has no drive. Only segment 0 is kept here; read_pi_ele fetches the others
// from the file.
struct PiRec {
  std::uint32_t off = 0, L = 0, elem0 = 0;
  std::uint16_t S = 0, plen = 0;
  std::uint8_t type = 0;
  std::uint32_t size = 0, start = 0, end = 0;  // segment 0
  char16_t path[kPathMax + 1] = {};
};

struct MkRec {
  std::uint32_t off = 0, L = 0;
  std::uint16_t M = 0;
};

// One window is enough: with the longest path, the fixed fields and segment 0 end at character
// 165. Sections with more segments are longer than the window, which is why read_pi_ele reads from
// the file again. The record may be partly filled when the result is false.
bool read_pi(ff_file_t* f, std::uint32_t off, std::uint32_t limit, PiRec* r) {
  if (!cache_buf(G->pi)) return false;
  std::uint32_t L = 0;
  if (!section_len(f, off, limit, &L)) return false;
  char16_t* b = G->pi.buf;
  const int n = read_at(f, off, b, static_cast<int>(std::min<std::uint32_t>(kWin, L)));
  std::uint32_t type = 0;
  if (n < 12 || !field(b + 9, 2, &type)) return false;
  int p = 12;
  while (p < n && b[p] != u'|') ++p;
  const int plen = p - 12;
  std::uint32_t S = 0;
  if (p + 1 + 5 + 27 > n || plen < 1 || plen > kPathMax || !field(b + p + 1, 4, &S)) return false;
  // L must agree with its contents: path length + 26 + 27 for each segment. A 26-character path
  // with one segment gives 79, written as 0000004f.
  if (S < 1 || L != static_cast<std::uint32_t>(plen) + 26 + 27 * S) return false;
  const int e = p + 6;
  if (!field(b + e, 8, &r->size) || !field(b + e + 9, 8, &r->start) || !field(b + e + 18, 8, &r->end)) return false;
  r->off = off;
  r->L = L;
  r->type = static_cast<std::uint8_t>(type);
  r->S = static_cast<std::uint16_t>(S);
  r->plen = static_cast<std::uint16_t>(plen);
  // From character to byte offset: a 26-character path ends at index 38, the first element is at
  // 44, so it starts 88 bytes into the section.
  r->elem0 = off + 2 * static_cast<std::uint32_t>(e);
  std::memcpy(r->path, b + 12, static_cast<std::size_t>(plen) * 2);
  r->path[plen] = 0;
  return true;
}

// k is not checked against S here, so callers keep it below r.S. Output pointers may be null when
// a value is not wanted.
bool read_pi_ele(ff_file_t* f, const PiRec& r, int k, std::uint32_t* size, std::uint32_t* start, std::uint32_t* end) {
  char16_t t[27];
  if (read_at(f, r.elem0 + kPiElem * static_cast<std::uint32_t>(k), t, 27) != 27) {
    printk("get_pi_ele: fail to read pi ele info");
    return false;
  }
  std::uint32_t a = 0, s = 0, e = 0;
  if (!field(t, 8, &a) || !field(t + 9, 8, &s) || !field(t + 18, 8, &e)) {
    printk("get_pi_ele: reach Item end, step=%d", 0);
    return false;
  }
  if (size) *size = a;
  if (start) *start = s;
  if (end) *end = e;
  return true;
}

// Reads the 14-character head, L and M with separators, and requires L = 22 + 17 * M. One mark
// gives 39, three give 73.
bool read_mk(ff_file_t* f, std::uint32_t off, std::uint32_t limit, MkRec* r) {
  std::uint32_t L = 0, M = 0;
  char16_t t[14];
  if (!section_len(f, off, limit, &L) || read_at(f, off, t, 14) != 14 || !field(t + 9, 4, &M)) return false;
  if (L != 22 + 17 * M) return false;
  r->off = off;
  r->L = L;
  r->M = static_cast<std::uint16_t>(M);
  return true;
}

bool read_mk_ele(ff_file_t* f, const MkRec& r, int k, std::uint32_t* seg, std::uint32_t* time) {
  char16_t t[17];
  // The elements begin after the 14-character head, 28 bytes in, so mark 1 is at off + 28 + 34 =
  // off + 62.
  if (k < 0 || k >= r.M || read_at(f, r.off + 28 + kMkElem * static_cast<std::uint32_t>(k), t, 17) != 17) {
    printk("get_mark_ele: fail to read mark info");
    return false;
  }
  std::uint32_t s = 0, tm = 0, kind = 0;
  if (!field(t, 4, &s) || !field(t + 5, 8, &tm) || !field(t + 14, 2, &kind)) {
    printk("get_mark_ele: reach Item end, step=%d", 0);
    return false;
  }
  if (seg) *seg = s;
  if (time) *time = tm;
  return true;
}

// Clip i of the open list: its two sections and the marks before it.
struct Clip {
  PiRec pi;
  MkRec mk;
  // With 2, 0 and 3 marks in three clips the values are 0, 2 and 2. A list-wide mark number less
  // this value is the index inside the clip.
  std::uint32_t before = 0;
};

// Visits the open list's clips in order in one pass over their sections
// until `stop` answers true (then true); `with_pi` reads each PI section
// whole, else only its place and L.
template <typename Stop>
bool walk(bool with_pi, Stop stop) {
  // Sections have different lengths, so clip k can only be reached by adding up those before it.
  // False means either that no clip satisfied stop or that a section was damaged, so callers set
  // their own variables in stop to tell a hit. The Clip handed over lives for one round and must
  // be copied to be kept.
  ff_file_t* f = G->f;
  const tplist_info& in = G->info;
  if (f == nullptr) return false;
  std::uint32_t po = in.f0, mo = in.f3, before = 0;
  for (int k = 0; k < in.f2; ++k) {
    Clip c;
    if (!read_mk(f, mo, in.f4, &c.mk)) return false;
    c.before = before;
    if (with_pi) {
      if (!read_pi(f, po, in.f1, &c.pi)) return false;
    } else {
      if (!section_len(f, po, in.f1, &c.pi.L)) return false;
      c.pi.off = po;
    }
    if (stop(k, c)) return true;
    po += 2 * c.pi.L + 4;
    mo += 2 * c.mk.L + 4;
    before += c.mk.M;
  }
  return false;
}

// Walks with the light form, which does not parse the paths passed on the way, and then parses the
// one PI section wanted. On false, c may already have been written.
bool locate(int i, Clip* c) {
  if (i < 0 || i >= G->info.f2) return false;
  const bool found = walk(false, [&](int k, const Clip& at) {
    if (k == i) *c = at;
    return k == i;
  });
  return found && read_pi(G->f, c->pi.off, G->info.f1, &c->pi);
}

// The list stores paths without a drive; the active slot's letter is added, so the same list works
// when the card appears under another letter. A path longer than the buffer is cut.
void full_name(const PiRec& r, char16_t* out, int cap) {
  if (cap < 4) return;
  out[0] = slot_letter();
  out[1] = u':';
  out[2] = u'\\';
  copy_cap(out + 3, r.path, cap - 3);
}

// Naming information of a clip's kind from the media file manager.
int get_list_info(const char16_t* name) {
  const char16_t* dot = name != nullptr ? mw_wcschr(name, u'.') : nullptr;
  if (dot == nullptr) return -1;
  struct Ext {
    const char16_t* ext;
    int kind;
  };
  static constexpr Ext kExt[] = {{u"MP4", 2}, {u"MOV", 2}, {u"AVI", 2}, {u"TS", 2}, {u"M2TS", 2}, {u"thm", 2},
                                 {u"ifo", 2}, {u"JPG", 0}, {u"AAC", 1}, {u"AC3", 1}, {u"WAV", 1}};
  int kind = -1;
  for (const Ext& e : kExt)
    if (mw_wcsicmp(dot + 1, e.ext) == 0) kind = e.kind;
  if (kind < 0) return -1;
  const char16_t drive[3] = {name[0], u':', 0};
  const int id = dmf_get_impl_id(drive, kind);
  if (id < 0) return -1;
  std::int32_t fd = 0, dd = 0, pl = 0;
  VP_INT rec[4] = {kind, reinterpret_cast<VP_INT>(&fd), reinterpret_cast<VP_INT>(&dd), reinterpret_cast<VP_INT>(&pl)};
  const int r = mw_dmf_cmd(MW_DMF_GET_NAME_FORMAT, id, reinterpret_cast<VP_INT>(rec));
  if (r < 0) return r;
  // Stored only when the query succeeded. tplist_segment_name and the number lookups use these
  // widths, so get_list_info must have succeeded for a clip of the same kind before they are
  // called.
  G->fdigits = fd;
  G->ddigits = dd;
  G->plen = pl;
  return r;
}

// The file a mark of the clip names: the clip, or its split segment.
int mark_file(const PiRec& r, std::uint32_t seg, char16_t* out, int cap, const char* who) {
  // Segment 0 is the clip under its own name. Others are formed from it: with four file digits,
  // segment 2 of MOVI0001.MP4 is MO020001.MP4.
  char16_t name[kNameMax];
  full_name(r, name, kNameMax);
  if (seg == 0) {
    copy_cap(out, name, cap);
    return 0;
  }
  if (get_list_info(name) < 0 ||
      tplist_segment_name(name, G->fdigits, static_cast<int>(seg), out, cap) < 0) {
    printk("%s: get_list_info fail", who);
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------------ rewriting

void temp_name(const char16_t* list, const char16_t* suffix, char16_t* out) {
  // The suffix is added after the cut, so out needs room beyond kNameMax; the three-character
  // suffixes fit the four extra characters of tmp_.
  copy_cap(out, list, kNameMax);
  mw_wcscat(out, suffix);
}

// A complete new copy of a list in a temporary file beside it.
class Rewrite {
 public:
  // The file is opened for reading as well as writing because append reads a copy back. Copying
  // uses the mk buffer, which leaves the pi buffer free for parsing between two copies.
  Rewrite(const char16_t* list, const char16_t* suffix) {
    copy_cap(list_, list, kNameMax);
    temp_name(list, suffix, tmp_);
    t_ = ff_fopen(tmp_, u"w+");
    ok_ = t_ != nullptr && cache_buf(G->mk);
  }
  // The handle is closed before the removal. Unless finish got past removing the list, the
  // temporary file goes, so leaving a function early needs no cleanup there.
  ~Rewrite() {
    if (t_ != nullptr) ff_fclose(t_);
    if (!done_) ff_remove(tmp_);
  }
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;

  bool ok() const { return ok_; }
  std::uint32_t pos() const { return pos_; }
  // Bytes [from, to) of the source.
  void copy(ff_file_t* src, std::uint32_t from, std::uint32_t to) {
    // Failures stick: after one, further copies and puts do nothing and finish refuses. Callers
    // can therefore chain many steps and test once. An empty range is not an error.
    if (!ok_ || to <= from) return;
    if (ff_fseek(src, static_cast<std::int32_t>(from), 0) < 0) {
      ok_ = false;
      return;
    }
    char16_t* b = G->mk.buf;
    while (ok_ && from < to) {
      const std::uint32_t n = std::min<std::uint32_t>(to - from, kWin * 2);
      if (ff_fread(b, 1, n, src) != n) {
        printk("tplist_copy_mark_section: could not read to length from src");
        ok_ = false;
        return;
      }
      ok_ = ff_fwrite(b, 1, n, t_) == n;
      from += n;
      // Counts the bytes written so far, which callers use as the section offsets for the new info
      // line.
      pos_ += n;
    }
  }
  // n is in characters, pos_ in bytes. The position is meaningless after a failed write, but ok_
  // then stops it from being used.
  void put(const char16_t* text, int n) {
    if (!ok_) return;
    ok_ = write_units(t_, text, n);
    pos_ += static_cast<std::uint32_t>(n) * 2;
  }
  // Appends everything written to another copy so far.
  void append(Rewrite& other) {
    // Syncs the other copy first so that its data can be read back. If the other one failed, this
    // one fails too, since half the content would be missing.
    if (!ok_ || !other.ok_ || ff_fsync(other.t_) < 0) {
      ok_ = false;
      return;
    }
    copy(other.t_, 0, other.pos_);
  }
  // Writes the info line, closes the copy and puts it in the list's place.
  // The open list (the copy's source) is closed first unless another list
  // is being replaced.
  int finish(const tplist_info& in, bool close_open = true) {
    // The info line comes last because its offsets are known only when the sections are written.
    // The order after it matters: the copy is closed before the list is removed, and a failed
    // close returns while the old list still exists.
    if (!ok_ || write_plist_info(t_, in) < 0) return -1;
    const int c = ff_fclose(t_);
    t_ = nullptr;
    if (c < 0) return -1;
    if (close_open && G->f != nullptr) {
      ff_fclose(G->f);
      G->f = nullptr;
    }
    // A list that cannot be removed (read-only) stays as it was.
    if (ff_remove(list_) < 0) return -1;
    // From here the complete copy is all there is: keep it.
    done_ = true;
    // If the move fails, the copy remains under its temporary name and settle_leftovers can
    // restore it at the next initialisation.
    return ff_move(tmp_, list_) < 0 ? -1 : 0;
  }

 private:
  char16_t list_[kNameMax];
  char16_t tmp_[kNameMax + 4];
  ff_file_t* t_ = nullptr;
  std::uint32_t pos_ = 0;
  bool ok_ = false;
  bool done_ = false;
};

// Also forgets attr32, which cannot be read back from the file. Functions that close and reopen a
// list around their work save it first.
void reset_open_state() {
  G->info = tplist_info{};
  cache_reset(G->mk);
  cache_reset(G->pi);
  G->cur_clip = 0;
  G->cur_mark = 0;
  G->clips = 0;
  G->open_no = 0;
}

// With no list open this just resets the state, so callers need not test first.
void close_list() {
  if (G->f != nullptr) ff_fclose(G->f);
  G->f = nullptr;
  reset_open_state();
}

// Opens the list for update and parses its header.
int reopen(const char16_t* name, const char* who, int code) {
  // On success cur_clip and cur_mark keep their values, and the caller decides what they should
  // be. On failure no list is open and the state is reset. A null who leaves out the failure
  // message.
  if (G->f != nullptr) ff_fclose(G->f);
  G->f = ff_fopen(name, u"r+");
  // A protected (read-only) list still plays; its edits fail at the replace.
  if (G->f == nullptr) G->f = ff_fopen(name, u"r");
  if (G->f == nullptr || get_plist_info(G->f, &G->info) < 0 ||
      !info_consistent(G->info, file_size(G->f))) {
    if (who != nullptr) printk("%s: open new plist fail...(%d)", who, code);
    close_list();
    return -1;
  }
  G->clips = G->info.f2;
  // Taken from the digits of the name; is_open and open_list_name rely on it to identify the file.
  G->open_no = tplist_fn_to_id(name, 0, G->digits);
  return 0;
}

// ------------------------------------------------------------------ list table

std::uint32_t* tab() { return G->table; }
std::uint32_t tcount() { return G->table != nullptr ? G->table[0] : 0; }
// The table is ascending, so the last entry is the largest number.
std::uint32_t highest() { return tcount() == 0 ? 0 : G->table[tcount()]; }
// Limits list numbers to what the digits can show: two digits give 99, four give 999. The loop
// stops once m passes 999, so nine digits cannot overflow.
int max_number() {
  int m = 1;
  for (int i = 0; i < G->digits && m <= kMaxLists; ++i) m *= 10;
  return std::min(kMaxLists, m - 1);
}

// Returns a position from 0, while the number itself is at index 1 + position because the count
// takes index 0.
int find_number(std::uint32_t n) {
  for (std::uint32_t i = 0; i < tcount(); ++i)
    if (tab()[1 + i] == n) return static_cast<int>(i);
  return -1;
}
// Closes the gap, which keeps the order, and updates both counts. i must be a valid position.
// G->cur is not adjusted here; each caller does that in its own way.
void table_remove(int i) {
  const std::uint32_t c = tcount();
  for (std::uint32_t k = static_cast<std::uint32_t>(i); k + 1 < c; ++k) tab()[1 + k] = tab()[2 + k];
  tab()[0] = c - 1;
  G->count = static_cast<std::int32_t>(c - 1);
}

std::uint32_t list_number(const char16_t* name) { return tplist_fn_to_id(name, 0, G->digits); }

int name_at(int pos, char16_t* out) {
  if (pos < 0 || static_cast<std::uint32_t>(pos) >= tcount()) return -1;
  return list_to_filename(static_cast<int>(tab()[1 + pos]), out);
}

// Whether the name is the open list's (set by reopen, cleared by close_list).
bool is_open(const char16_t* name) { return G->f != nullptr && G->open_no != 0 && list_number(name) == G->open_no; }

// ------------------------------------------------------------------ leftovers

// The suffixes of the rewrites' copies; "MK" only ever feeds the "PI" copy.
constexpr const char16_t* kTempSuffix[] = {u"PI", u"MK", u"", u"rf", u"ff", u"fb", u"t", u"sm", u"rm"};
// More leftovers than this stay on the card until a later initialisation.
constexpr int kSettleMax = 8;
// Older firmware named an add's copy after the list name's first 30
// characters and "_": under a long directory that cuts the list's number.
constexpr int kOldAddKeep = 30;

// The list a temporary copy was made for: its name without "_suffix";
// false for any other file.
bool temp_of_list(const char16_t* dir, const char16_t* file, char16_t* list, bool* intermediate) {
  // The last underscore is used, since the prefix may contain one. With the default settings
  // "pPist0007.pls_rf" has its underscore at 5 + 4 + 1 + 3 = 13, and the 13 characters before it
  // are the list's name.
  const char16_t* bar = mw_wcsrchr(file, u'_');
  if (bar == nullptr) return false;
  const int stem = static_cast<int>(bar - file);
  const int plen = wlen(G->prefix), elen = wlen(G->ext);
  if (stem != plen + G->digits + 1 + elen || mw_wcsnicmp(file, G->prefix, plen) != 0 ||
      file[plen + G->digits] != u'.' || mw_wcsnicmp(file + plen + G->digits + 1, G->ext, elen) != 0)
    return false;
  for (int i = 0; i < G->digits; ++i)
    if (file[plen + i] < u'0' || file[plen + i] > u'9') return false;
  int kind = -1;
  for (int k = 0; k < static_cast<int>(std::size(kTempSuffix)); ++k)
    if (mw_wcsicmp(bar + 1, kTempSuffix[k]) == 0) kind = k;
  if (kind < 0) return false;
  *intermediate = kind == 1;
  copy_cap(list, dir, kNameMax);
  const int at = wlen(list);
  if (at + stem + 1 >= kNameMax) return false;
  std::memcpy(list + at, file, static_cast<std::size_t>(stem) * 2);
  list[at + stem] = 0;
  return true;
}

// How many of the list number's digits an older add's cut copy name still
// holds; -1 when the file is no such copy.
int cut_add_digits(const char16_t* dir, const char16_t* file) {
  // The directory and the kept part of the name must add up to 30 characters. A 22-character
  // directory leaves "pPist000_", which holds three of four digits, so the answer is 3. When the
  // name would have fitted whole, the file is not such a copy.
  const int stem = wlen(file) - 1;
  if (stem < 1 || file[stem] != u'_' || wlen(dir) + stem != kOldAddKeep) return -1;
  char16_t full[kNameMax];
  // List 0 serves as a template: its prefix, full stop and extension are compared, its digits are
  // not.
  if (list_to_filename(0, full) < 0 || mw_wcsnicmp(full, dir, wlen(dir)) != 0) return -1;
  const char16_t* want = full + wlen(dir);  // prefix, digits, ".", extension
  const int plen = wlen(G->prefix);
  if (stem >= wlen(want) || stem < plen || mw_wcsnicmp(file, want, plen) != 0) return -1;
  int d = 0;
  for (; d < G->digits && plen + d < stem; ++d)
    if (file[plen + d] < u'0' || file[plen + d] > u'9') return -1;
  const int rest = stem - plen - d;
  if (rest > 0 && mw_wcsnicmp(file + plen + d, want + plen + G->digits, rest) != 0) return -1;
  return d;
}

// Whether a copy is a whole list: its info line describes its size.
bool copy_complete(const char16_t* tmp) {
  // A copy whose info line was not yet written fails to parse, and one with clips must also have
  // the size its offsets promise.
  ff_file_t* f = ff_fopen(tmp, u"r");
  if (f == nullptr) return false;
  tplist_info in{};
  const bool whole = get_plist_info(f, &in) == 0 && info_consistent(in, file_size(f));
  ff_fclose(f);
  return whole;
}

// An older add's cut copy: a cut move finishes onto the list sharing its
// chain; else a complete copy becomes the lowest missing list its name
// fits (the list it replaced is gone), an unfinished one goes.
void settle_cut_add(const char16_t* tmp, const char16_t* file, int known) {
  // The known digits give a range of possible lists: 012 out of four digits gives fixed = 12 and
  // width = 10, so lists 120 to 129 are tried. Number 0 is skipped because it is not a list.
  const int plen = wlen(G->prefix);
  int width = 1, fixed = 0;
  for (int i = 0; i < G->digits - known; ++i) width *= 10;
  for (int i = 0; i < known; ++i) fixed = fixed * 10 + (file[plen + i] - u'0');
  const int top = max_number();
  int missing = 0;
  for (int n = std::max(1, fixed * width); n < (fixed + 1) * width && n <= top; ++n) {
    char16_t list[kNameMax];
    ff_stat_t st{};
    if (list_to_filename(n, list) < 0) return;
    // The lowest number without a file is remembered, but the loop goes on, since a later list may
    // share the copy's chain and that match is certain.
    if (ff_stat(list, &st) < 0) {
      if (missing == 0) missing = n;
    } else if (ff_rename(tmp, list) >= 0) {
      printk("tplist: finished a cut move of a list");
      return;
    }
  }
  char16_t list[kNameMax];
  if (missing != 0 && copy_complete(tmp) && list_to_filename(missing, list) == 0 && ff_move(tmp, list) >= 0) {
    printk("tplist: a cut rewrite's complete copy became its list");
    return;
  }
  ff_remove(tmp);
}

// A power cut inside a rewrite leaves its copy beside the list. The copy
// of a removed list is complete (the list goes only once its copy is
// closed): it becomes the list. Beside the list it is either a move cut
// between its two directory writes (both names on one chain: the rename
// finishes it, nothing is freed) or an unfinished copy (the rename is
// refused: the copy goes).
void settle_leftovers(const char16_t* dir) {
  char16_t pat[kNameMax];
  copy_cap(pat, dir, kNameMax);
  mw_wcscat(pat, G->prefix);
  mw_wcscat(pat, u"*_*");
  // The renames wait for the end of the search, which they would disturb.
  struct Left {
    char16_t tmp[kNameMax + 4];
    char16_t list[kNameMax];
    bool intermediate;
    int cut;  // digits an older add's cut name holds, -1 for a full name
  };
  std::array<Left, kSettleMax> left{};
  int n = 0;
  FF_DTA dta{};
  for (int r = ff_findfirst(pat, 0x7f, &dta); r == 0 && n < kSettleMax; r = ff_findnext(&dta)) {
    // Bits 0x10 and 0x08 mark a directory and a volume label in a FAT directory entry.
    if ((dta.attr & 0x18) != 0) continue;
    const auto* nm = reinterpret_cast<const char16_t*>(dta.long_name);
    Left& l = left[static_cast<std::size_t>(n)];
    const bool full = temp_of_list(dir, nm, l.list, &l.intermediate);
    l.cut = full ? -1 : cut_add_digits(dir, nm);
    if (!full && l.cut < 0) continue;
    copy_cap(l.tmp, dir, kNameMax + 4);
    mw_wcscat(l.tmp, nm);
    ++n;
  }
  for (int i = 0; i < n; ++i) {
    const Left& l = left[static_cast<std::size_t>(i)];
    ff_stat_t st{};
    // Cut names are handled first, as l.list holds no usable name for them. The intermediate copy
    // holds mark sections alone, so it is removed whether or not its list exists. When a move into
    // a missing list's place fails, the copy is kept.
    if (l.cut >= 0) {
      const char16_t* file = l.tmp + wlen(dir);
      settle_cut_add(l.tmp, file, l.cut);
    } else if (!l.intermediate && ff_stat(l.list, &st) < 0) {
      if (ff_move(l.tmp, l.list) >= 0) printk("tplist: a cut rewrite's complete copy became its list");
    } else if (!l.intermediate && ff_rename(l.tmp, l.list) >= 0) {
      printk("tplist: finished a cut move of a list");
    } else {
      ff_remove(l.tmp);
    }
  }
}

// ------------------------------------------------------------------ operations

int tplist_init() {
  // Rebuilds the table from the directory and makes the last list current. The answer is the
  // current position, so 0 stands for both an empty table and a single list. A missing directory
  // is created and counts as no lists.
  if (G->configured == 0) return 0;
  G->cur = 0;
  if (G->table == nullptr) {
    void* p = nullptr;
    if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, kTableBytes) < 0 || p == nullptr) {
      printk("Fail to get mpl, size %x", static_cast<unsigned>(kTableBytes));
      return -1;
    }
    G->table = static_cast<std::uint32_t*>(p);
  }
  std::memset(G->table, 0, kTableBytes);
  G->count = 0;
  const char16_t letter = slot_letter();
  if (letter == 0) return -1;
  char16_t dir[40] = {letter, u':', u'\\', 0};
  mw_wcscat(dir, G->dir);
  ff_stat_t st{};
  if (ff_stat(dir, &st) < 0) {
    ff_mkdir(dir);
    return 0;
  }
  mw_wcscat(dir, u"\\");
  // Must come before the search, so that lists restored from a copy are found and numbered.
  settle_leftovers(dir);
  char16_t pat[kNameMax];
  if (list_to_filename(0, pat) < 0) return -1;
  const int dot = static_cast<int>(mw_wcsrchr(pat, u'.') - pat);
  for (int i = dot - G->digits; i < dot; ++i) pat[i] = u'?';
  // A stem of eight characters fits a short name, so the short name is read. The default prefix
  // and digits make nine, which needs the long one.
  const bool short_names = wlen(G->prefix) + G->digits == 8;
  const int top = max_number();
  FF_DTA dta{};
  for (int r = ff_findfirst(pat, 0x7f, &dta); r == 0; r = ff_findnext(&dta)) {
    if (dta.size == 0 || (dta.attr & 0x18) != 0) continue;
    const auto* nm = reinterpret_cast<const char16_t*>(short_names ? dta.short_name : dta.long_name);
    const std::uint32_t n = list_number(nm);
    // Drops names without a number, numbers above the limit, and a second file with a number
    // already in the table.
    if (n == 0 || n > static_cast<std::uint32_t>(top) || find_number(n) >= 0) continue;
    if (tcount() >= kMaxLists) {
      printk("Reach Max plist amount limit!");
      continue;
    }
    tab()[1 + tcount()] = n;
    tab()[0] += 1;
  }
  // The search returns directory order. highest, and the append in tplist_create, depend on
  // ascending numbers.
  std::sort(tab() + 1, tab() + 1 + tcount());
  G->count = static_cast<std::int32_t>(tcount());
  G->cur = G->count > 0 ? G->count - 1 : 0;
  if (highest() >= static_cast<std::uint32_t>(top) && G->count > 0) mw_send_msg(kNoListSlot);
  return G->cur;
}

// The new number is one above the highest, and gaps are not filled: after 1, 2 and 5 comes 6. Once
// the highest number is in use, creation is refused even if lower numbers are free. The new list
// becomes current but is not opened, and a list that was open is closed.
int tplist_create(char16_t* out) {
  if (out == nullptr || G->table == nullptr || !writable(nullptr)) return -1;
  if (tcount() >= kMaxLists || highest() >= static_cast<std::uint32_t>(max_number())) {
    mw_send_msg(kNoListSlot);
    return -1;
  }
  const std::uint32_t n = highest() + 1;
  if (list_to_filename(static_cast<int>(n), out) < 0) return -1;
  close_list();
  ff_file_t* f = ff_fopen(out, u"w+");
  if (f == nullptr) {
    out[0] = 0;
    return -1;
  }
  sys_tm tm{};
  sys_get_time(&tm);
  char16_t head[16];
  char date[16];
  // The remainders keep each part to its width, so the title with "#" and its separator is 12
  // characters long; in.h = 11 below and the count of 12 rely on that.
  std::snprintf(date, sizeof date, "#%04d-%02d-%02d|", static_cast<int>(tm.year) % 10000,
                static_cast<int>(tm.mon + 1) % 100, static_cast<int>(tm.mday) % 100);
  mw_str_to_wcs(date, head);
  tplist_info in{};
  in.h = 11;
  bool ok = write_units(f, head, 12) && write_plist_info(f, in) == 0;
  // The close stands on the left so that it runs even when writing failed.
  ok = ff_fclose(f) >= 0 && ok;
  if (!ok) {
    ff_remove(out);
    out[0] = 0;
    return -1;
  }
  // Appending keeps the table ascending because n is above every entry.
  tab()[1 + tcount()] = n;
  tab()[0] += 1;
  G->count = static_cast<std::int32_t>(tcount());
  G->cur = G->count - 1;
  return 0;
}

// Copies an existing file as the next list. Unlike tplist_create it leaves the current list and
// the open list as they are.
int create_from(const char16_t* src, char16_t* out) {
  if (src == nullptr || out == nullptr || G->table == nullptr || slot() < 0 || !writable(nullptr)) return -1;
  if (tcount() >= kMaxLists || highest() >= static_cast<std::uint32_t>(max_number())) return -1;
  const std::uint32_t n = highest() + 1;
  if (list_to_filename(static_cast<int>(n), out) < 0 || ff_copy(src, out) < 0) {
    out[0] = 0;
    return -1;
  }
  tab()[1 + tcount()] = n;
  tab()[0] += 1;
  G->count = static_cast<std::int32_t>(tcount());
  return 0;
}

// The table entry goes first and the file after it, so the list disappears from navigation at
// once. The asynchronous manager is asked to delete; if it refuses, the file is removed directly.
// The answer is 0 in both cases.
int tplist_remove(const char16_t* name) {
  if (name == nullptr || G->count == 0 || !writable(name)) return -1;
  const std::uint32_t n = list_number(name);
  const int i = find_number(n);
  if (i < 0) {
    printk("tplist_remove: could not find playlist file..(%d)", static_cast<int>(n));
    return -1;
  }
  if (n == G->open_no) close_list();
  if (i == G->cur) {
    close_list();
    table_remove(i);
    // Removing the current list makes the next one current, as it slides into the same position.
    // If it was the last, the new last one is taken.
    if (G->cur >= G->count) G->cur = G->count > 0 ? G->count - 1 : 0;
  } else {
    table_remove(i);
    // The entries after i moved down by one, so this keeps the same list current.
    if (i < G->cur) G->cur -= 1;
  }
  char16_t path[kNameMax];
  list_to_filename(static_cast<int>(n), path);
  if (mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(path), 0) < 0) ff_remove(path);
  return 0;
}

// Only looks the list up and returns its position or -1; the caller stores it in G->cur if it
// wants to. That is why the position query can use it as well.
int set_cur_plist(const char16_t* name, const char* who) {
  if (name == nullptr || slot() < 0) return -1;
  const std::uint32_t n = list_number(name);
  if (n == 0) {
    printk("%s: tplist_fn_to_id fail", who);
    return -1;
  }
  const int i = find_number(n);
  if (i < 0) {
    printk("tplist_get_plist_pos: not a valid playlist filename");
    return -1;
  }
  return i;
}

// Whether clip segment sizes still match the recorded ones.
bool clip_valid(const PiRec& r) {
  // Checks the clip and each split segment for existence and exact size. It reads the elements
  // through G->f, so the list that r came from must be open there.
  char16_t name[kNameMax];
  full_name(r, name, kNameMax);
  if (get_list_info(name) < 0) return false;
  for (int k = 0; k < r.S; ++k) {
    char16_t seg[kNameMax];
    std::uint32_t size = 0;
    if (!read_pi_ele(G->f, r, k, &size, nullptr, nullptr)) return false;
    if (k > 0 && tplist_segment_name(name, G->fdigits, k, seg, kNameMax) < 0) return false;
    ff_stat_t st{};
    if (ff_stat(k == 0 ? name : seg, &st) < 0 || st.size != size) return false;
  }
  return true;
}

// Rebuilds the list from its readable, still valid clips. 1 rebuilt, 0 no
// clip, -1 failure (the list unchanged).
int flush_list(const char16_t* name) {
  // Expects no list to be open, since it puts its own source into G->f, and leaves none open. A
  // list without clips is left alone.
  if (!writable(name)) return -1;
  G->f = ff_fopen(name, u"r");
  if (G->f == nullptr) {
    printk("tplist_flush_list(%d): fail to ff_fopen", 1);
    return -1;
  }
  tplist_info in{};
  if (get_plist_info(G->f, &in) < 0) {
    close_list();
    return -1;
  }
  G->info = in;
  const std::uint32_t size = file_size(G->f);
  if (in.f2 == 0) {
    close_list();
    return 0;
  }
  // The PI sections go after the header into the first copy, the mark
  // sections into the second; the second is appended at the end.
  Rewrite pi(name, u"_PI");
  Rewrite mk(name, u"_MK");
  if (!pi.ok() || !mk.ok()) {
    printk("tplist_flush_list(%d): fail to ff_fopen", 2);
    close_list();
    return -1;
  }
  // The old info line is copied as a placeholder; finish overwrites it with the new values.
  pi.copy(G->f, 0, header_end(in));
  std::uint32_t po = in.f0, mo = in.f3, kept = 0, marks = 0;
  // The clips can be tried when the header and section borders agree, even if f4 does not match
  // the file size, as in a file cut short. Otherwise no clip is taken.
  const bool sane = info_consistent(in, size) || (in.f0 == header_end(in) && in.f1 == in.f3);
  for (int i = 0; sane && i < in.f2; ++i) {
    PiRec r;
    MkRec m;
    // Stops at the first unreadable clip, because the place of the next one follows from this
    // one's length. A clip that reads well but is no longer valid is just left out.
    if (!read_pi(G->f, po, std::min(in.f1, size), &r) || !read_mk(G->f, mo, std::min(in.f4, size), &m)) break;
    if (clip_valid(r)) {
      pi.copy(G->f, po, po + 2 * r.L + 4);
      mk.copy(G->f, mo, mo + 2 * m.L + 4);
      kept += 1;
      marks += m.M;
    }
    po += 2 * r.L + 4;
    mo += 2 * m.L + 4;
  }
  in.f0 = header_end(in);
  in.f1 = in.f3 = pi.pos();
  in.f2 = static_cast<std::uint16_t>(kept);
  in.f5 = static_cast<std::uint16_t>(marks);
  // Must be computed before the append, which moves pi.pos() past the mark sections.
  in.f4 = pi.pos() + mk.pos();
  pi.append(mk);
  const int r = pi.finish(in);
  close_list();
  return r < 0 ? -1 : 1;
}

// Opening first drops clips whose files have gone or changed size. That step may fail, for
// instance on a protected card; the list is then opened as it stands, and reopen decides whether
// it is usable. A list open before is closed even if the new name is not found.
int tplist_open(const char16_t* name) {
  if (name == nullptr || slot() < 0 || G->table == nullptr) return -1;
  close_list();
  const int i = set_cur_plist(name, "tplist_set_cur_plist");
  if (i < 0) {
    printk("tplist_open: This playlist doesn't exist");
    return -1;
  }
  G->cur = i;
  if (flush_list(name) < 0) printk("tplist_open: tplist_flush_list fail");
  if (reopen(name, nullptr, 0) < 0) {
    printk("tplist_open: Could not open playlist file...(1)");
    return -1;
  }
  return 0;
}

bool cur_list_name(char16_t* out) { return G->count > 0 && name_at(G->cur, out) == 0; }

// Edits copy the open list, so they replace the open list's file, which
// need not be the current one once the current list moved on.
bool open_list_name(char16_t* out) {
  return G->f != nullptr && G->open_no != 0 && list_to_filename(static_cast<int>(G->open_no), out) == 0;
}

// Finishes a rewrite of the open list (named by open_list_name before the
// copy began), opens the new one and makes the given clip and mark current.
int replace_open(Rewrite& w, const char16_t* name, const tplist_info& in, const char* who, int clip, int mark) {
  // When the rewrite failed, the old list is opened again so that the player still has it, with
  // its clip and mark unchanged. If that fails too, no list is left open. On success the caller's
  // clip and mark take effect only after the new file has parsed.
  if (w.finish(in) < 0) {
    if (w.ok()) printk("%s: open new plist fail...(%d)", who, 1);
    reopen(name, nullptr, 0);
    return -1;
  }
  if (reopen(name, who, 1) < 0) return -1;
  G->info.attr32 = in.attr32;  // never stored in the file
  G->cur_clip = clip;
  G->cur_mark = mark;
  return 0;
}

void put_hex(Rewrite& w, std::uint32_t v, int nbytes) {
  char16_t t[12];
  w.put(t, put_field(t, v, nbytes));
}

// A PI section of a clip with the segment sizes given.
void put_pi(Rewrite& w, const char16_t* path, int S, const std::uint32_t* sizes, bool video) {
  // The fixed 26 characters are 9 for L, 3 for the type, 1 after the path, 5 for S and 8 for the
  // trailing copy. read_pi checks the same sum.
  const int plen = wlen(path);
  const auto L = static_cast<std::uint32_t>(plen + 26 + 27 * S);
  put_hex(w, L, 0);
  put_hex(w, 1, 1);
  w.put(path, plen);
  w.put(u"|", 1);
  put_hex(w, static_cast<std::uint32_t>(S), 2);
  // For video, segment 0 gets 0 to ffffffff, segment 1 gets ffffffff to fffffffe, and segment 2
  // gets fffffffe to fffffffd. Other media get zeros.
  std::uint32_t run = 0xffffffffu;
  for (int k = 0; k < S; ++k) {
    put_hex(w, sizes[k], 0);
    if (!video) {
      put_hex(w, 0, 0);
      put_hex(w, 0, 0);
    } else if (k == 0) {
      put_hex(w, 0, 0);
      put_hex(w, run, 0);
    } else {
      put_hex(w, run, 0);
      put_hex(w, run - 1, 0);
      run -= 1;
    }
  }
  char16_t t[12];
  uitohex(L, t, 0);
  // The trailing copy has no separator; the line end follows it, as section_len expects.
  w.put(t, 8);
  w.put(u"\r\n", 2);
}

// A separator or line end inside a title or path would shift the fields that follow and make the
// list unreadable.
bool names_clean(const char16_t* s) {
  for (; s != nullptr && *s != 0; ++s)
    if (*s == u'|' || *s == u'\r' || *s == u'\n') return false;
  return true;
}

// Rebuilds the double from its bytes, the first being the least significant. set_f8 is the exact
// inverse, so a stored rate can be compared for equality.
double f8_value(const tplist_info& in) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | in.f8[i];
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
void set_f8(tplist_info& in, double d) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof d);
  for (int i = 0; i < 8; ++i) in.f8[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Returns 0 for a match, 2 for another picture size and 3 for another frame rate, mode or gop. The
// comparison needs all the reference values; attr32 is 0 after an open, so the first video added
// then sets the reference. It writes to G->info directly, so the caller keeps a copy to go back
// to.
int resolution_check(const media_info_t& mi) {
  tplist_info& in = G->info;
  if (in.f6 != 0 && in.f7 != 0 && f8_value(in) != 0.0 && in.attr32 != 0) {
    if (mi.width != in.f6 || mi.height != in.f7) return 2;
    if (mi.frame_rate != f8_value(in) || mi.mode != in.f9 || mi.gop != in.attr32) return 3;
    return 0;
  }
  if (mi.media_type == 1) {
    in.f6 = mi.width;
    in.f7 = mi.height;
    set_f8(in, mi.frame_rate);
    in.f9 = mi.mode;
    in.attr32 = mi.gop;
  }
  return 0;
}

int tplist_add_file(const char16_t* list, const char16_t* clip) {
  if (list == nullptr || clip == nullptr || !writable(list)) return -1;
  ff_stat_t st{};
  if (ff_stat(clip, &st) < 0 || st.size > 0xffffffffull) return -1;
  // The named list must be both the current and the open one.
  if (G->count == 0 || list_number(list) != tab()[1 + G->cur] || !is_open(list)) return -1;
  const int plen = wlen(clip) - 3;
  // Testing plen first ensures at least four characters, so indexes 1 and 2 exist.
  if (plen < 1 || plen > kPathMax || clip[1] != u':' || clip[2] != u'\\' || !names_clean(clip)) return -1;
  printk("tplist_resolution_check");
  media_info_t mi{};
  if (AMP_get_media_info(clip, &mi) < 0) return -1;
  const tplist_info saved = G->info;
  const int rc = resolution_check(mi);
  if (rc != 0) {
    printk("tplist_resolution_check: mismatch %d", rc);
    return -1;
  }
  const bool video = mi.media_type == 1;
  int S = video ? dmf_get_segment_num(2, clip) : 1;
  if (S < 1) S = 1;
  if (S > kMaxSegments) return -1;
  // The sizes are collected before the rewrite starts, so a missing segment ends the call with no
  // temporary file made.
  std::array<std::uint32_t, kMaxSegments> sizes{};
  sizes[0] = static_cast<std::uint32_t>(st.size);
  for (int k = 1; k < S; ++k) {
    char16_t seg[kNameMax];
    ff_stat_t ss{};
    if (dmf_get_split_file(2, clip, seg, k, kNameMax) < 0 || ff_stat(seg, &ss) < 0 || ss.size > 0xffffffffull) {
      printk("tplist_write_pi_item: fseek fail(%d) error=%d", k, -1);
      G->info = saved;
      return -1;
    }
    sizes[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(ss.size);
  }
  char16_t name[kNameMax];
  if (!open_list_name(name)) return -1;
  tplist_info in = G->info;
  // The whole list name: a cut one may lose the list's number.
  Rewrite w(name, u"_");
  const bool empty = in.f2 == 0;
  // The order follows the file layout: header and old PI sections, the new PI section, old mark
  // sections, the new mark section. For a 26-character path with one segment in an empty list with
  // a 200-byte header, f0 = 200, f1 = f3 = 362 and f4 = 444.
  w.copy(G->f, 0, empty ? header_end(in) : in.f1);
  if (empty) in.f0 = header_end(in);
  put_pi(w, clip + 3, S, sizes.data(), video);
  in.f1 = in.f3 = w.pos();
  // Uses G->info because in.f3 already holds the new offset, while the source still has the old
  // layout.
  if (!empty) w.copy(G->f, G->info.f3, G->info.f4);
  if (video) {
    // One mark at time 0 in segment 0: L is 0x27 = 39 = 22 + 17, and the line end makes 41
    // characters.
    w.put(u"00000027|0001|0000|00000000|00|00000027\r\n", 41);
  } else {
    // A section without marks: L is 0x16 = 22. It is still written, because walk expects one mark
    // section for each clip.
    w.put(u"00000016|0000|00000016\r\n", 24);
  }
  in.f4 = w.pos();
  in.f2 = static_cast<std::uint16_t>(in.f2 + 1);
  in.f5 = static_cast<std::uint16_t>(in.f5 + (video ? 1 : 0));
  if (!w.ok()) {
    G->info = saved;
    return -1;
  }
  if (replace_open(w, name, in, "tplist_add_file", in.f2 - 1, 0) < 0) {
    G->info.attr32 = saved.attr32;  // nothing was adopted
    return -1;
  }
  return 0;
}

int tplist_remove_file(int p) {
  if (G->f == nullptr || G->info.f2 == 0) {
    printk("tplist_remove_file: No playlist opened!");
    return -1;
  }
  if (p < 0 || p >= G->info.f2) {
    printk("tplist_remove_file: fail to remove %d from %d", p, static_cast<int>(G->info.f2));
    return -1;
  }
  if (!writable(nullptr)) return -1;
  Clip c;
  if (!locate(p, &c)) return -1;
  char16_t name[kNameMax];
  if (!open_list_name(name)) return -1;
  const tplist_info& old = G->info;
  // Whole sections with their line ends, in bytes.
  const std::uint32_t pib = 2 * c.pi.L + 4, mkb = 2 * c.mk.L + 4;
  Rewrite w(name, u"_rf");
  // Three ranges leave out the clip's two sections. The PI part shrinks by pib, so the end of the
  // PI sections and the start of the marks move by that much, while the end of the file moves by
  // both.
  w.copy(G->f, 0, c.pi.off);
  w.copy(G->f, c.pi.off + pib, c.mk.off);
  w.copy(G->f, c.mk.off + mkb, old.f4);
  tplist_info in = old;
  in.f1 -= pib;
  in.f3 -= pib;
  in.f4 -= pib + mkb;
  in.f2 = static_cast<std::uint16_t>(in.f2 - 1);
  in.f5 = static_cast<std::uint16_t>(in.f5 - c.mk.M);
  int cur = G->cur_clip;
  // Keeps the same clip current when an earlier one goes. If the current clip itself goes, the
  // next takes its position, and the clamp below covers the last one.
  if (p < cur) cur -= 1;
  return replace_open(w, name, in, "tplist_remove_file", std::min(cur, std::max(0, in.f2 - 1)), 0);
}

// Forward means towards the start of the list. With A B C D, moving 3 to 1 forward gives A D B C,
// and moving 0 to 2 backward gives B C A D. The target must lie on the side the direction names.
int tplist_shift(int p, int t, bool forward) {
  const char* who = forward ? "tplist_shift_file_forward" : "tplist_shift_file_backward";
  if (G->f == nullptr || G->info.f2 == 0) {
    printk("%s: No playlist opened!", who);
    return -1;
  }
  const int n = G->info.f2;
  if (p < 0 || p >= n) {
    printk("%s: Error pos=%d, total=%d", who, p, n);
    return -1;
  }
  if (forward && p == 0) {
    printk("tplist_shift_file_forward: reach the 1st element");
    return -1;
  }
  if (!forward && p == n - 1) {
    printk("tplist_shift_file_forward: reach the last element");
    return -1;
  }
  if (t < 0 || t >= n) {
    printk("%s: Error tpos=%d, total=%d", who, t, n);
    return -1;
  }
  if ((forward && t >= p) || (!forward && t <= p)) {
    printk("%s: Error tpos=%d, total=%d", who, t, n);
    return -1;
  }
  if (!writable(nullptr)) return -1;
  Clip P, T;
  if (!locate(p, &P) || !locate(t, &T)) return -1;
  char16_t name[kNameMax];
  if (!open_list_name(name)) return -1;
  Rewrite w(name, forward ? u"_ff" : u"_fb");
  if (!w.ok()) {
    printk("%s: could not open tempfile", who);
    return -1;
  }
  ff_file_t* f = G->f;
  const std::uint32_t pe = P.pi.off + 2 * P.pi.L + 4, me = P.mk.off + 2 * P.mk.L + 4;
  const std::uint32_t te = T.pi.off + 2 * T.pi.L + 4, tme = T.mk.off + 2 * T.mk.L + 4;
  // Clip p's two sections are moved and the rest is copied in order. The range from pe to T.mk.off
  // covers the remaining PI sections and the marks before the target in one copy, which works
  // because the two parts touch.
  if (forward) {
    w.copy(f, 0, T.pi.off);
    w.copy(f, P.pi.off, pe);
    w.copy(f, T.pi.off, P.pi.off);
    w.copy(f, pe, T.mk.off);
    w.copy(f, P.mk.off, me);
    w.copy(f, T.mk.off, P.mk.off);
    w.copy(f, me, G->info.f4);
  } else {
    w.copy(f, 0, P.pi.off);
    w.copy(f, pe, te);
    w.copy(f, P.pi.off, pe);
    w.copy(f, te, P.mk.off);
    w.copy(f, me, tme);
    w.copy(f, P.mk.off, me);
    w.copy(f, tme, G->info.f4);
  }
  // The info line stays as it was: the same sections in another order leave counts and outer
  // offsets equal.
  const tplist_info in = G->info;
  return replace_open(w, name, in, forward ? "tplist_shift_file_to_forward" : "tplist_shift_file_to_back", t, 0);
}

int tplist_get_title(const char16_t* list, char16_t* out) {
  if (list == nullptr || out == nullptr || slot() < 0) return -1;
  out[0] = 0;
  // The open list is read through its own handle.
  const bool open = is_open(list);
  ff_file_t* f = open ? G->f : ff_fopen(list, u"r");
  if (f == nullptr) return -1;
  // A full title takes 22 characters with "#" and its separator, so 24 are enough to find the end.
  char16_t t[24] = {};
  const int n = read_at(f, 0, t, 24);
  if (!open) ff_fclose(f);
  if (n < 20) {
    printk("tplist_get_title: invalid playlist");
    return -1;
  }
  int h = 0;
  while (h < n && t[h] != u'|') ++h;
  if (h >= n || t[0] != u'#') {
    printk("tplist_get_title: invalid playlist");
    return -1;
  }
  std::memcpy(out, t + 1, static_cast<std::size_t>(h - 1) * 2);
  out[h - 1] = 0;
  return 0;
}

// Works on any list, open or not. The title's length sets the start of everything after it, so the
// whole file is rewritten and the offsets are moved.
int tplist_set_title(const char16_t* list, const char16_t* title) {
  if (list == nullptr || title == nullptr || !names_clean(title) || !writable(list)) return -1;
  // The open list is closed around the rewrite and opened again after it.
  const bool was_open = is_open(list);
  // Saved before close_list, which resets them.
  const int cur_clip = G->cur_clip, cur_mark = G->cur_mark;
  const std::uint32_t attr = G->info.attr32;
  if (was_open) close_list();
  // Each exit from here on goes through this, so that a list that was open is open again with its
  // clip, mark and attr32. r passes through unchanged.
  auto restore = [&](int r) {
    if (was_open && reopen(list, nullptr, 0) == 0) {
      G->cur_clip = std::min(cur_clip, std::max(0, G->info.f2 - 1));
      G->cur_mark = cur_mark;
      G->info.attr32 = attr;
    }
    return r;
  };
  ff_file_t* src = ff_fopen(list, u"r");
  if (src == nullptr) {
    printk("tplist_set_title: Fail to ff_fopen...(1)");
    return restore(-1);
  }
  tplist_info in{};
  const std::uint32_t size = file_size(src);
  if (get_plist_info(src, &in) < 0) {
    ff_fclose(src);
    return restore(-1);
  }
  const int tl = std::min(wlen(title), kTitleMax);
  const std::uint32_t old_end = header_end(in);
  Rewrite w(list, u"_t");
  if (!w.ok()) {
    printk("tplist_set_title: Fail to ff_fopen...(2)");
    ff_fclose(src);
    return restore(-1);
  }
  w.put(u"#", 1);
  w.put(title, tl);
  w.put(u"|", 1);
  // Replacing an 11-unit title part (h = 11) with "Trip" gives a new h of 5 and delta = 2 * (5 -
  // 11) = -12, so the header end moves from 200 to 188.
  const std::int32_t delta = 2 * (tl + 1 - static_cast<std::int32_t>(in.h));
  // A list that has not had a clip yet holds zeros here, and they must stay zeros.
  if (in.f0 != 0) {
    in.f0 = static_cast<std::uint32_t>(static_cast<std::int32_t>(in.f0) + delta);
    in.f1 = static_cast<std::uint32_t>(static_cast<std::int32_t>(in.f1) + delta);
    in.f3 = static_cast<std::uint32_t>(static_cast<std::int32_t>(in.f3) + delta);
    in.f4 = static_cast<std::uint32_t>(static_cast<std::int32_t>(in.f4) + delta);
  }
  in.h = static_cast<std::uint16_t>(tl + 1);
  char16_t line[kInfoChars];
  build_info(in, line);
  // Fills the place of the info line so that the sections copied next start at the right offset;
  // finish writes the line there again.
  w.put(line, kInfoChars);
  w.copy(src, old_end, size);
  // The source is closed before finish removes the file. finish must not close G->f here, as that
  // may be a different list.
  ff_fclose(src);
  return restore(w.finish(in, false) < 0 ? -1 : 0);
}

// Looks into a list without making it the open one. out must hold 64 characters, and a longer name
// is cut.
int tplist_pre_get_first_file(const char16_t* list, char16_t* out) {
  if (list == nullptr || out == nullptr) return -1;
  out[0] = 0;
  if (slot() < 0) return -1;
  const bool open = is_open(list);
  ff_file_t* f = open ? G->f : ff_fopen(list, u"r");
  if (f == nullptr) {
    printk("tplist_pre_get_first_file: ff_open fail...(%d)", 1);
    return -1;
  }
  tplist_info in{};
  PiRec r;
  const bool ok = get_plist_info(f, &in) == 0 && in.f2 > 0 && in.f0 > 0 && read_pi(f, in.f0, in.f1, &r);
  if (!open) ff_fclose(f);
  if (!ok) return -1;
  full_name(r, out, 64);
  return 0;
}

// 1 when the clip is the open list's first (last) clip.
int is_end_file(const char16_t* clip, bool last) {
  if (clip == nullptr || wlen(clip) < 4) return 0;
  // With no list open, the current one is opened just for this question and closed again. A
  // failure on the way also answers 0.
  const bool temp = G->f == nullptr;
  char16_t name[kNameMax];
  if (temp && (!cur_list_name(name) || reopen(name, nullptr, 0) < 0)) return 0;
  Clip c;
  const bool found = G->info.f2 > 0 && locate(last ? G->info.f2 - 1 : 0, &c);
  const int r = found && mw_wcsicmp(c.pi.path, clip + 3) == 0 ? 1 : 0;
  if (temp) close_list();
  return r;
}

bool list_has_valid_clip(const char16_t* list) {
  // Borrows G->f and G->info, because clip_valid reads through them, so the caller must have
  // closed its list. It stops at the first valid clip, and an unreadable list counts as having
  // none.
  G->f = ff_fopen(list, u"r");
  if (G->f == nullptr || get_plist_info(G->f, &G->info) < 0) {
    close_list();
    return false;
  }
  const std::uint32_t size = file_size(G->f);
  std::uint32_t po = G->info.f0;
  bool any = false;
  for (int i = 0; !any && i < G->info.f2; ++i) {
    PiRec r;
    if (!read_pi(G->f, po, std::min(G->info.f1, size), &r)) break;
    any = clip_valid(r);
    po += 2 * r.L + 4;
  }
  close_list();
  return any;
}

int tplist_remove_empty() {
  if (slot() < 0) {
    printk("tplist_remove_empty: fail to MW_GET_ACTIVE_SLOT");
    return -1;
  }
  if (!writable(nullptr) || G->table == nullptr) return -1;
  const bool was_open = G->f != nullptr;
  // The number is kept rather than the position, since positions shift as lists are removed.
  const std::uint32_t open_number = G->open_no;
  const bool open_current = G->count > 0 && open_number == tab()[1 + G->cur];
  close_list();
  for (int i = 0; i < G->count;) {
    char16_t name[kNameMax];
    name_at(i, name);
    if (list_has_valid_clip(name)) {
      ++i;
      continue;
    }
    // i is not advanced here: the next list has moved into this position.
    table_remove(i);
    if (G->cur == G->count && G->cur != 0) G->cur -= 1;
    ff_remove(name);
  }
  if (was_open) {
    const int i = find_number(open_number);
    char16_t name[kNameMax];
    // If the list that was open has itself been removed, none is open afterwards and the answer is
    // -1, although the removals were done.
    if (i < 0 || name_at(i, name) < 0 || reopen(name, nullptr, 0) < 0) return -1;
    if (open_current) G->cur = i;
  }
  return 0;
}

// ------------------------------------------------------------------ marks

// The clip holding global mark m, its position and the mark's index in it.
bool find_mark(int m, Clip* c, int* clip, int* idx) {
  // Skips clips until the list-wide number falls inside one. With 2, 0 and 3 marks, m = 2 passes
  // the first two clips and gives clip 2, index 0. The light walk is used, so c->pi has only its
  // offset and length, not the path.
  return walk(false, [&](int k, const Clip& at) {
    if (static_cast<std::uint32_t>(m) >= at.before + at.mk.M) return false;
    *c = at;
    *clip = k;
    *idx = m - static_cast<int>(at.before);
    return *idx >= 0;
  });
}

// Name and position of the current mark into {name out, length, position out}.
int report_mark(VP_INT p1, const char* who) {
  const auto* rec = reinterpret_cast<const VP_INT*>(p1);
  Clip c;
  if (!locate(G->cur_clip, &c)) return -1;
  std::uint32_t seg = 0;
  // A clip without marks is reported under its own name, as segment 0.
  if (c.mk.M > 0 && !read_mk_ele(G->f, c.mk, G->cur_mark, &seg, nullptr)) return -1;
  auto* out = reinterpret_cast<char16_t*>(rec[0]);
  // A capacity outside 1 to 123 is replaced by 64, so the caller's buffer must hold at least that
  // many when it gives none.
  const int cap = rec[1] > 0 && rec[1] < kNameMax ? static_cast<int>(rec[1]) : 64;
  out[0] = 0;
  if (mark_file(c.pi, seg, out, cap, who) < 0) return -1;
  *reinterpret_cast<std::int32_t*>(rec[2]) = static_cast<std::int32_t>(c.before) + G->cur_mark;
  return 0;
}

// Moves the current mark as which says (0 first, 1 last, 2 stay, 3 next, 4 previous) and then
// reports it. The move stays in force even if the report fails.
int mark_getter(VP_INT p1, int which) {
  static constexpr const char* kWho[] = {"tplist_get_first_mark", "tplist_get_last_mark", "tplist_get_cur_mark",
                                         "tplist_get_next_mark", "tplist_get_prev_mark"};
  const auto* rec = reinterpret_cast<const VP_INT*>(p1);
  if (rec == nullptr || rec[0] == 0 || rec[2] == 0) {
    printk("%s: invalid input parameter...", kWho[which]);
    return -1;
  }
  if (G->f == nullptr || slot() < 0 || G->info.f2 == 0) return -1;
  if (G->info.f5 == 0) {
    printk("No valid Mark exists");
    return -1;
  }
  const int n = G->info.f2;
  Clip c;
  switch (which) {
    case 0:
      G->cur_clip = 0;
      G->cur_mark = 0;
      break;
    case 1:
      if (!locate(n - 1, &c)) return -1;
      G->cur_clip = n - 1;
      G->cur_mark = std::max(0, c.mk.M - 1);
      break;
    case 3:
      if (!locate(G->cur_clip, &c)) return -1;
      if (G->cur_mark + 1 < c.mk.M) {
        G->cur_mark += 1;
      } else {
        // Wraps around: after clip 2 of three comes (2 + 1) % 3 = 0, and before clip 0 comes (0 +
        // 3 - 1) % 3 = 2.
        G->cur_clip = (G->cur_clip + 1) % n;
        G->cur_mark = 0;
      }
      break;
    case 4:
      if (G->cur_mark > 0) {
        G->cur_mark -= 1;
      } else {
        G->cur_clip = (G->cur_clip + n - 1) % n;
        if (!locate(G->cur_clip, &c)) return -1;
        // A clip without marks would give -1, so the index is held at 0.
        G->cur_mark = std::max(0, c.mk.M - 1);
      }
      break;
    default:
      break;
  }
  return report_mark(p1, kWho[which]);
}

int tplist_set_cur_mark(int m) {
  if (G->f == nullptr) return -1;
  if (G->info.f5 == 0) {
    printk("No valid Mark exists");
    return -1;
  }
  if (m < 0 || m >= G->info.f5) {
    printk("invalid m_pos(%d), the valid amount is %d", m, static_cast<int>(G->info.f5));
    return -1;
  }
  Clip c;
  int ci = 0, idx = 0;
  if (!find_mark(m, &c, &ci, &idx)) {
    printk("tplist_set_cur_mark: tplist_get_mark_ele fail");
    return -1;
  }
  // Set only after the mark was found, so a failed call leaves the current mark alone.
  G->cur_clip = ci;
  G->cur_mark = idx;
  return 0;
}

// Writes a mark section's L and M (13 characters).
void put_mark_head(Rewrite& w, std::uint32_t L, std::uint32_t M) {
  // Stops before the separator after M. The callers copy on from byte 26 of the old section, which
  // is that separator.
  put_hex(w, L, 0);
  char16_t t[8];
  uitohex(M, t, 2);
  w.put(t, 4);
}
void put_tail(Rewrite& w, std::uint32_t L) {
  char16_t t[12];
  uitohex(L, t, 0);
  w.put(t, 8);
}

// Adds a mark right behind mark m of the named clip. Its time, mark[1], must be later than mark m
// and earlier than the next mark of the clip, so the marks stay ascending with no two equal.
int tplist_set_mark(const char16_t* clip, int m, const std::uint32_t* mark) {
  if (G->f == nullptr || G->info.f2 == 0) {
    printk("tplist_set_mark[%d]: no playlist is opened...", m);
    return -1;
  }
  if (clip == nullptr || mark == nullptr || slot() < 0 || !writable(nullptr)) return -1;
  if (m < 0 || m >= G->info.f5) {
    printk("tplist_set_mark: Error mark_pos=%d, total=%d", m, static_cast<int>(G->info.f5));
    return -1;
  }
  Clip c;
  int ci = -1;
  // Names are compared, so this walk parses each PI section. The first clip with the name is taken
  // even if the list holds it again later.
  walk(true, [&](int k, const Clip& at) {
    char16_t nm[kNameMax];
    full_name(at.pi, nm, kNameMax);
    if (mw_wcsicmp(nm, clip) != 0) return false;
    c = at;
    ci = k;
    return true;
  });
  if (ci < 0) {
    printk("tplist_set_mark: Cannot find this file in current playlist!!");
    return -1;
  }
  // Mark m must be one of this clip's: a new mark goes after it.
  const int idx = m - static_cast<int>(c.before);
  if (idx < 0 || idx >= c.mk.M) {
    printk("tplist_set_mark: Error mark_pos=%d, total=%d", m, static_cast<int>(G->info.f5));
    return -1;
  }
  const std::uint32_t T = mark[1];
  std::uint32_t seg_m = 0, t_m = 0;
  if (!read_mk_ele(G->f, c.mk, idx, &seg_m, &t_m)) return -1;
  auto order = [&](std::uint32_t earlier, int code) {
    if (T == earlier) {
      printk("tplist_set_mark: MARK-IN Time already exist...(%d)", code);
      return false;
    }
    if (T < earlier) {
      printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", code);
      return false;
    }
    return true;
  };
  if (!order(t_m, 1)) return -1;
  std::uint32_t start = 0, end = 0;
  if (seg_m >= c.pi.S || !read_pi_ele(G->f, c.pi, static_cast<int>(seg_m), nullptr, &start, nullptr) || T < start) {
    printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 2);
    return -1;
  }
  // 0xffff stands for no segment chosen yet.
  std::uint32_t seg = 0xffffu;
  std::uint32_t seg_n = 0, t_n = 0;
  const bool has_next = idx + 1 < c.mk.M;
  if (has_next) {
    if (!read_mk_ele(G->f, c.mk, idx + 1, &seg_n, &t_n)) return -1;
    if (T == t_n) {
      printk("tplist_set_mark: MARK-IN Time already exist...(%d)", 3);
      return -1;
    }
    if (T > t_n) {
      printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 3);
      return -1;
    }
    // If the marks on both sides lie in one segment, the new one must too. Otherwise the loop
    // below takes the first segment from mark m's on whose end is not before T.
    if (seg_n == seg_m) seg = seg_m;
  }
  for (std::uint32_t k = seg_m; seg == 0xffffu && k < c.pi.S; ++k) {
    if (!read_pi_ele(G->f, c.pi, static_cast<int>(k), nullptr, nullptr, &end)) return -1;
    if (end >= T) seg = k;
  }
  if (seg == 0xffffu) {
    printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 4);
    return -1;
  }
  char16_t name[kNameMax];
  if (!open_list_name(name)) return -1;
  Rewrite w(name, u"_sm");
  if (!w.ok()) {
    printk("tplist_set_mark: could not open tempfile");
    return -1;
  }
  ff_file_t* f = G->f;
  const std::uint32_t L = c.mk.L, so = c.mk.off;
  // The byte after element idx: for idx = 0 that is so + 28 + 34 = so + 62.
  const std::uint32_t after = so + 28 + kMkElem * static_cast<std::uint32_t>(idx + 1);
  w.copy(f, 0, so);
  // One element is 17 characters, so both copies of L grow by 17 while the file grows by 34 bytes.
  // The PI sections come before the marks, so their offsets do not change.
  put_mark_head(w, L + 17, c.mk.M + 1u);
  w.copy(f, so + 26, after);
  put_hex(w, seg, 2);
  put_hex(w, T, 0);
  put_hex(w, 0, 1);
  w.copy(f, after, so + 2 * L - 16);
  put_tail(w, L + 17);
  w.copy(f, so + 2 * L, G->info.f4);
  tplist_info in = G->info;
  in.f4 += kMkElem;
  in.f5 = static_cast<std::uint16_t>(in.f5 + 1);
  return replace_open(w, name, in, "tplist_set_mark", ci, idx + 1);
}

int tplist_remove_mark(int m) {
  if (G->f == nullptr || G->info.f2 == 0) {
    printk("tplist_remove_mark: No playlist opened!");
    return -1;
  }
  if (m < 0 || m >= G->info.f5) {
    printk("tplist_remove_mark: fail to remove %d from %d", m, static_cast<int>(G->info.f5));
    return -1;
  }
  if (!writable(nullptr)) return -1;
  printk("tplist_get_nth_mk_ele");
  Clip c;
  int ci = 0, idx = 0;
  if (!find_mark(m, &c, &ci, &idx)) {
    printk("tplist_get_nth_mk_ele: tplist_get_mark_ele fail");
    return -1;
  }
  // A clip is not left without its last mark: removing the only one removes the clip.
  if (c.mk.M == 1) return tplist_remove_file(ci);
  printk("tplist_remove_mark_imp");
  char16_t name[kNameMax];
  if (!open_list_name(name)) return -1;
  Rewrite w(name, u"_rm");
  ff_file_t* f = G->f;
  const std::uint32_t L = c.mk.L, so = c.mk.off;
  const std::uint32_t at = so + 28 + kMkElem * static_cast<std::uint32_t>(idx);
  w.copy(f, 0, so);
  put_mark_head(w, L - 17, c.mk.M - 1u);
  w.copy(f, so + 26, at);
  w.copy(f, at + kMkElem, so + 2 * L - 16);
  put_tail(w, L - 17);
  w.copy(f, so + 2 * L, G->info.f4);
  tplist_info in = G->info;
  in.f4 -= kMkElem;
  in.f5 = static_cast<std::uint16_t>(in.f5 - 1);
  int cur_clip = G->cur_clip, cur_mark = G->cur_mark;
  // Keeps the current mark on the same mark when an earlier one of its clip goes. If the current
  // one goes, its index then names the following mark; if it was the clip's last, the first mark
  // of the next clip is taken, wrapping at the end.
  if (ci == cur_clip) {
    if (idx < cur_mark) {
      cur_mark -= 1;
    } else if (idx == cur_mark && idx == c.mk.M - 1) {
      cur_clip = (cur_clip + 1) % in.f2;
      cur_mark = 0;
    }
  }
  return replace_open(w, name, in, "tplist_remove_mark_imp", cur_clip, cur_mark);
}

int tplist_get_mark_vpts(const char16_t* clip, std::uint32_t t, std::uint32_t* out) {
  if (clip == nullptr || out == nullptr) return -1;
  *out = 0;
  if (!cache_buf(G->pi)) {
    printk("tplist_get_mark_vpts: could not create tplist_cache_data");
    return -1;
  }
  const int type = AMP_get_media_type(clip);
  if (type == 0 || type == 4) return 1;
  if (type == 2 || type == 3) return -1;
  if (get_list_info(clip) < 0) {
    printk("tplist_get_mark_vpts: get_list_info fail");
    return -1;
  }
  // Directory and file numbers are compared instead of names, so a split segment finds its clip:
  // with four file digits, MO020001 and MOVI0001 both give 1. Zero means that the name has no
  // usable number.
  const std::uint32_t id = tplist_fn_to_id(clip, G->ddigits, G->fdigits);
  if (id == 0) {
    printk("tplist_get_mark_vpts: not a valid filename");
    return -1;
  }
  const bool temp = G->f == nullptr;
  char16_t name[kNameMax];
  if (temp && (!cur_list_name(name) || reopen(name, nullptr, 0) < 0)) {
    printk("tplist_get_mark_vpts: tplist_get_cur_plist fail");
    return -1;
  }
  int r = -1;
  walk(true, [&](int, const Clip& c) {
    char16_t nm[kNameMax];
    full_name(c.pi, nm, kNameMax);
    if (tplist_fn_to_id(nm, G->ddigits, G->fdigits) != id) return false;
    *out = c.pi.start + t;
    for (int k = 0; r < 0 && k < c.pi.S; ++k) {
      std::uint32_t end = 0;
      if (!read_pi_ele(G->f, c.pi, k, nullptr, nullptr, &end)) break;
      if (*out < end) r = 0;
    }
    return true;
  });
  if (temp) close_list();
  return r;
}

// ------------------------------------------------------------------ commands

int config(const VP_INT* rec) {
  // All three strings are required. Longer ones are cut to 31, 8 and 3 characters, and a digit
  // count outside 1 to 9 becomes 4. The table is not rebuilt here, so it still describes the old
  // names until the initialise command runs.
  if (rec == nullptr || rec[0] == 0 || rec[1] == 0 || rec[2] == 0) {
    printk("invalid parameters for Text playlist configuration");
    return -1;
  }
  copy_cap(G->dir, reinterpret_cast<const char16_t*>(rec[0]), 32);
  copy_cap(G->prefix, reinterpret_cast<const char16_t*>(rec[1]), 9);
  copy_cap(G->ext, reinterpret_cast<const char16_t*>(rec[2]), 4);
  const auto d = static_cast<std::int32_t>(rec[3]);
  G->digits = d >= 1 && d <= 9 ? d : 4;
  G->configured = 1;
  return 0;
}

int get_config(const VP_INT* rec) {
  if (rec == nullptr) return -1;
  // Copied without a capacity: the buffers need 32, 9 and 4 characters. Null entries are skipped.
  if (rec[0] != 0) mw_wcscpy(reinterpret_cast<char16_t*>(rec[0]), G->dir);
  if (rec[1] != 0) mw_wcscpy(reinterpret_cast<char16_t*>(rec[1]), G->prefix);
  if (rec[2] != 0) mw_wcscpy(reinterpret_cast<char16_t*>(rec[2]), G->ext);
  if (rec[3] != 0) *reinterpret_cast<std::int32_t*>(rec[3]) = G->digits;
  return 0;
}

// Changes only the current list and wraps at both ends; the open list stays open, so the two can
// differ from here on.
int list_nav(std::uint32_t cmd, char16_t* out) {
  if (G->count == 0) return -1;
  switch (cmd) {
    case 0xbd000014u: G->cur = 0; break;
    case 0xbd000015u: G->cur = G->count - 1; break;
    case 0xbd000016u: G->cur = G->cur + 1 >= G->count ? 0 : G->cur + 1; break;
    default: G->cur = G->cur == 0 ? G->count - 1 : G->cur - 1; break;
  }
  return out != nullptr ? name_at(G->cur, out) : 0;
}

// The open list is closed around the attribute change and opened again.
int set_protection(const char16_t* list, bool on) {
  if (list == nullptr || !writable(list)) return -1;
  const bool was_open = is_open(list);
  const int cur_clip = G->cur_clip, cur_mark = G->cur_mark;
  const std::uint32_t attr = G->info.attr32;
  if (was_open) {
    // Closed directly rather than through close_list, so the rest of the open state stays in place
    // until reopen has replaced the header.
    ff_fclose(G->f);
    G->f = nullptr;
  }
  // These are FAT attribute values: 0x01 is read-only, 0x20 is archive.
  const int r = ff_setattr(list, on ? 0x01 : 0x20) < 0 ? -1 : 0;
  if (was_open && reopen(list, nullptr, 0) == 0) {
    G->cur_clip = cur_clip;
    G->cur_mark = cur_mark;
    G->info.attr32 = attr;
  }
  return r;
}

int file_date(const char16_t* list, std::uint32_t* out) {
  if (list == nullptr || out == nullptr || slot() < 0) return -1;
  ff_stat_t st{};
  const int r = ff_stat(list, &st);
  if (r < 0) return r;
  // Packed FAT time and date. A date of 0x5a6f gives 1980 + 45 = 2025, month 3, day 15. Seconds
  // are stored in steps of two, hence the doubling.
  const std::uint32_t time = st.words[1], date = st.words[2];
  out[0] = 1980 + (date >> 9);
  out[1] = (date >> 5) & 0xf;
  out[2] = date & 0x1f;
  out[3] = time >> 11;
  out[4] = (time >> 5) & 0x3f;
  out[5] = (time & 0x1f) * 2;
  return r;
}

int command(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const auto* rec = reinterpret_cast<const VP_INT*>(p1);
  const auto* s1 = reinterpret_cast<const char16_t*>(p1);
  auto* o1 = reinterpret_cast<char16_t*>(p1);
  // Reads through rec without a check, so the cases that use it test rec for null first.
  auto word = [&](int i) { return reinterpret_cast<const char16_t*>(rec[i]); };
  switch (cmd) {
    case 0xbd000010u: return config(rec);
    case 0xbd000011u: return tplist_init();
    case 0xbd000012u:
      if (o1 == nullptr || G->cur < 0 || G->cur >= G->count) return -1;
      return name_at(G->cur, o1);
    case 0xbd000013u: {
      const int i = set_cur_plist(s1, "tplist_set_cur_plist");
      if (i < 0) return -1;
      G->cur = i;
      return 0;
    }
    case 0xbd000014u:
    case 0xbd000015u:
      // First and last require an output buffer, while next and previous also accept null and then
      // just move.
      if (o1 == nullptr) return -1;
      return list_nav(cmd, o1);
    case 0xbd000016u:
    case 0xbd000017u: return list_nav(cmd, o1);
    case 0xbd000018u: return set_cur_plist(s1, "tplist_get_plist_pos");
    case 0xbd000019u:
      return rec == nullptr ? -1 : tplist_pre_get_first_file(word(0), reinterpret_cast<char16_t*>(rec[1]));
    case 0xbd00001au: return mark_getter(p1, 0);
    case 0xbd00001bu: return mark_getter(p1, 1);
    case 0xbd00001cu: return mark_getter(p1, 2);
    case 0xbd00001du: return tplist_set_cur_mark(static_cast<int>(p1));
    case 0xbd00001eu: return mark_getter(p1, 3);
    case 0xbd00001fu: return mark_getter(p1, 4);
    case 0xbd000020u: return is_end_file(s1, false);
    case 0xbd000021u: return is_end_file(s1, true);
    case 0xbd000022u: return tplist_create(o1);
    case 0xbd000023u: return tplist_remove(s1);
    case 0xbd000024u: return slot() < 0 ? -1 : G->count;
    case 0xbd000025u: return tplist_remove_empty();
    case 0xbd000026u: return create_from(s1, reinterpret_cast<char16_t*>(p2));
    case 0xbd000027u: return tplist_open(s1);
    case 0xbd000028u: close_list(); return 0;
    case 0xbd000029u: {
      ff_stat_t st{};
      if (s1 == nullptr || p2 == 0 || ff_stat(s1, &st) < 0) return -1;
      *reinterpret_cast<std::uint32_t*>(p2) = (st.attr & 1) != 0 ? 1 : 0;
      return 0;
    }
    case 0xbd00002au: return set_protection(s1, p2 != 0);
    case 0xbd00002bu: return tplist_set_title(s1, reinterpret_cast<const char16_t*>(p2));
    case 0xbd00002cu: return rec == nullptr ? -1 : tplist_get_title(word(0), reinterpret_cast<char16_t*>(rec[1]));
    case 0xbd00002du: return file_date(s1, reinterpret_cast<std::uint32_t*>(p2));
    case 0xbd00002eu:
      if (slot() < 0 || G->f == nullptr) return -1;
      return G->info.f5;
    case 0xbd000030u: return rec == nullptr ? -1 : tplist_add_file(word(0), word(2));
    case 0xbd000031u: return tplist_remove_mark(static_cast<int>(p2));
    // One step towards the start; at position 0 the target would be -1, but tplist_shift refuses
    // position 0 before it looks at the target.
    case 0xbd000033u: return tplist_shift(static_cast<int>(p2), static_cast<int>(p2) - 1, true);
    case 0xbd000034u: return tplist_shift(static_cast<int>(p2), static_cast<int>(p2) + 1, false);
    case 0xbd000035u: {
      if (rec == nullptr) return -1;
      const auto from = static_cast<int>(rec[1]), to = static_cast<int>(rec[2]);
      if (from == to) return 0;
      // A source position above the target means a move towards the start, which is the forward
      // direction.
      return tplist_shift(from, to, from > to);
    }
    case 0xbd000038u: return get_config(rec);
    case 0xbd000039u:
      if (rec == nullptr) return -1;
      return tplist_set_mark(word(0), static_cast<int>(rec[1]), reinterpret_cast<const std::uint32_t*>(rec[2]));
    case 0xbd00003au:
      if (rec == nullptr) return -1;
      return tplist_get_mark_vpts(word(0), static_cast<std::uint32_t>(rec[1]),
                                  reinterpret_cast<std::uint32_t*>(rec[3]));
    default: return -1;
  }
}

// May run again: the context and the mutex are made once and kept, while directory, prefix,
// extension and digits return to their defaults, which name lists like MISC\pPist0001.pls. The
// table is not filled here; that takes the initialise command.
int init() {
  if (G == nullptr) {
    void* p = nullptr;
    if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, kCtxBytes) < 0 || p == nullptr) {
      printk("Fail to get mpl, size %x", static_cast<unsigned>(kCtxBytes));
      return -1;
    }
    // Pool memory is not assumed to be clear. The null table, file and buffer pointers are what
    // later code tests before allocating or closing.
    std::memset(p, 0, kCtxBytes);
    G = static_cast<tplist_ctx*>(p);
  }
  if (G_lock <= 0) {
    // TA_INHERIT gives priority inheritance, so a low-priority task holding the lock is raised
    // while a higher one waits.
    T_CMTX cm{TA_INHERIT, 0};
    const ER_ID id = acre_mtx(&cm);
    if (id <= 0) return -1;
    G_lock = id;
  }
  G->lock = G_lock;
  mw_str_to_wcs("\r\n", G->eol);
  mw_str_to_wcs("|", G->sep);
  G->configured = 1;
  mw_str_to_wcs("MISC", G->dir);
  mw_str_to_wcs("pPist", G->prefix);
  mw_str_to_wcs("pls", G->ext);
  G->digits = 4;
  return 0;
}

int ok1(VP_INT) { return 0; }
int ok2(VP_INT, VP_INT) { return 0; }

}  // namespace

// Builds drive, directory, prefix, zero-padded number and extension for the active slot. Index 0
// is accepted although no list has that number, because callers use the result as a template. out
// has no capacity argument; callers here pass kNameMax characters.
int list_to_filename(int index, char16_t* out) {
  if (out == nullptr || G == nullptr) return -1;
  if (index < 0) {
    printk("list_to_filename: Error list index(%d)", index);
    return -1;
  }
  const int s = slot();
  if (s < 0) {
    printk("list_to_filename: fail to MW_GET_ACTIVE_SLOT");
    return -1;
  }
  out[0] = static_cast<char16_t>(u'A' + s);
  out[1] = u':';
  out[2] = u'\\';
  out[3] = 0;
  mw_wcscat(out, G->dir);
  mw_wcscat(out, u"\\");
  mw_wcscat(out, G->prefix);
  int keep = 1;
  for (int i = 0; i < G->digits; ++i) keep *= 10;
  // The remainder keeps the number to its digits: 12345 with four digits becomes 2345.
  mw_wcscat_number(out, index % keep, G->digits);
  mw_wcscat(out, u".");
  mw_wcscat(out, G->ext);
  return 0;
}

int tplist_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  // Before init there is neither a context nor a mutex, so commands are refused.
  if (G == nullptr) return -1;
  // One command at a time: the root change, the asynchronous operation
  // manager and the player's tasks all send them.
  MwMutexLock hold(G->lock);
  return command(cmd, p1, p2);
}

// Forgets the context and the mutex without releasing them, so that the next init creates both
// anew.
void tplist_reset(void) {
  G = nullptr;
  G_lock = 0;
}

// The class entry calls the first slot to register, the next four for commands 2 to 5, and
// tplist_cmd for the others. The four in the middle simply answer 0.
const mw_playlist_ops plist_text_ops{init, ok1, ok1, ok2, ok2, tplist_cmd};
