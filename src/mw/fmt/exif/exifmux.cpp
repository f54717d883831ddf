// The EXIF muxer: one still capture of the DSP's JPEG encoder becomes a
// JPEG file with an EXIF block (IFD0, EXIF, GPS and interoperability IFDs,
// IFD1 with the thumbnail), an optional IPTC block and, in the
// three-picture mode, a screennail in APP2 segments.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "exif_priv.h"
#include "mw/deps.h"
#include "mw/fmt_conv.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "sys/gps.h"
#include "sys/printk.h"

using namespace exif;

namespace {

// kMand makes disable() keep the entry on. kComp marks a value the muxer works out itself, so
// enable() turns the entry on and ignores the application's value. kFixed makes set_param() insist
// on the table's count for GPS and IPTC tags.
constexpr std::uint8_t kMand = 1, kComp = 2, kFixed = 4;
// These are TIFF's own field type codes and go into the directory entries as they stand. The
// element width comes from type_size(), so a RATIONAL of count 3 takes 24 bytes.
constexpr std::uint16_t BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEF = 7, SRATIONAL = 10;

// One row of a tag table. It drives two passes that must agree: calc_needs() sizes the file from
// the rows that are on, then put_header() writes those same rows in table order. A row counted but
// not written, or the reverse, shifts the IFD offsets, which are computed from the counts.
struct ExifTag {
  std::uint8_t state;  // 0 off, 1 on with the muxer's value, 2 on with the application's
  std::uint8_t flags;
  std::uint16_t type;
  std::uint16_t tag;
  std::uint16_t zero;
  std::uint32_t count;
  // Holds an application value of up to four bytes when data is null. Two SHORTs share the word
  // with the first in the upper half, as inline_value() unpacks them.
  std::uint32_t value;
  // Owned by the row: enable() gives the old block back once the new value is accepted, and
  // free_data() does so when the row is turned off. It stays null for a value that fits the value
  // word.
  std::uint8_t* data;  // the application's out-of-line bytes (pool 1)
};

// A row starts with value 0 and no data, so a row that is on needs a case in the put functions
// unless zero is what the file should hold.
constexpr ExifTag T(std::uint16_t tag, std::uint16_t type, std::uint32_t count, bool on, std::uint8_t flags = 0) {
  return {static_cast<std::uint8_t>(on ? 1 : 0), flags, type, tag, 0, count, 0, nullptr};
}

// IFD0 rows from ImageWidth to Copyright, which IFD1 shares.
#define IFD_COMMON(desc_count, on0)                                                                          \
  T(0x0100, LONG, 1, false, kComp), T(0x0101, LONG, 1, false, kComp), T(0x0102, SHORT, 3, false),             \
      T(0x0103, SHORT, 1, false), T(0x0106, SHORT, 1, false), T(0x010e, ASCII, desc_count, on0),              \
      T(0x010f, ASCII, 24, on0), T(0x0110, ASCII, 24, on0), T(0x0111, LONG, 1, false),                        \
      T(0x0112, SHORT, 1, on0), T(0x0115, SHORT, 1, false), T(0x0116, SHORT, 1, false),                       \
      T(0x0117, LONG, 1, false), T(0x011a, RATIONAL, 1, true, kMand), T(0x011b, RATIONAL, 1, true, kMand),    \
      T(0x011c, SHORT, 1, false), T(0x0128, SHORT, 1, true, kMand), T(0x012d, SHORT, 768, false),             \
      T(0x0131, ASCII, 12, on0), T(0x0132, ASCII, 20, on0, kComp), T(0x013b, ASCII, 1, false),                \
      T(0x013e, RATIONAL, 2, false), T(0x013f, RATIONAL, 6, false)

// The 23 shared rows and ten more. 0x8769 and 0x8825 carry the offsets of the EXIF and GPS
// directories, and the state of 0x8825 decides whether a GPS directory exists (see gps_on).
constexpr std::array<ExifTag, 33> kIfd0{{
    IFD_COMMON(14, true),
    T(0x0201, LONG, 1, false), T(0x0202, LONG, 1, false), T(0x0211, RATIONAL, 3, false),
    T(0x0212, SHORT, 2, false), T(0x0213, SHORT, 1, true, kMand), T(0x0214, RATIONAL, 6, false),
    T(0x8298, ASCII, 1, false), T(0xc4a5, UNDEF, 40, false, kComp), T(0x8769, LONG, 1, true, kMand | kComp),
    T(0x8825, LONG, 1, true, kComp),
}};

// The two offset and length rows of the thumbnail are mandatory here, while IFD0 has them off.
// Nothing of this table reaches the file when the picture goes out without a thumbnail.
constexpr std::array<ExifTag, 32> kIfd1Rows{{
    IFD_COMMON(1, false),
    T(0x0201, LONG, 1, true, kMand | kComp), T(0x0202, LONG, 1, true, kMand | kComp),
    T(0x0211, RATIONAL, 3, false), T(0x0212, SHORT, 2, false), T(0x0213, SHORT, 1, false),
    T(0x0214, RATIONAL, 6, false), T(0x8298, ASCII, 1, false), T(0x8769, LONG, 1, false, kComp),
    T(0x8825, LONG, 1, false, kComp),
}};
#undef IFD_COMMON

// IFD1 describes the thumbnail: JPEG compression is its mandatory entry.
constexpr std::array<ExifTag, 32> kIfd1 = [] {
  // The macro is shared with IFD0, where Compression is off, so the one differing row is patched
  // by index after the copy.
  std::array<ExifTag, 32> t = kIfd1Rows;
  t[3].state = 1;
  t[3].flags = kMand;
  return t;
}();
// The patch above addresses row 3 by number. A row inserted before it in the shared macro has to
// stop the build here, or another tag would become mandatory.
static_assert(kIfd1[3].tag == 0x0103, "IFD1 Compression");

// Rows 0x8830 to 0x8835 are kept back until the EXIF version is at least "0230" (see gated_out).
// So 0x8830 and 0x8833 are on in the table and yet absent from a file with the default version.
constexpr std::array<ExifTag, 70> kExifIfd{{
    T(0x829a, RATIONAL, 1, true), T(0x829d, RATIONAL, 1, true), T(0x8822, SHORT, 1, true),
    T(0x8824, ASCII, 1, false), T(0x8827, SHORT, 1, true), T(0x8828, UNDEF, 1, false),
    T(0x8830, SHORT, 1, true), T(0x8831, LONG, 1, false), T(0x8832, LONG, 1, false),
    T(0x8833, LONG, 1, true), T(0x8834, LONG, 1, false), T(0x8835, LONG, 1, false),
    T(0x9000, UNDEF, 4, true, kMand), T(0x9003, ASCII, 20, true), T(0x9004, ASCII, 20, true),
    T(0x9101, UNDEF, 4, true, kMand), T(0x9102, RATIONAL, 1, true), T(0x9201, SRATIONAL, 1, true),
    T(0x9202, RATIONAL, 1, true), T(0x9203, SRATIONAL, 1, false), T(0x9204, SRATIONAL, 1, true),
    T(0x9205, RATIONAL, 1, true), T(0x9206, RATIONAL, 1, true), T(0x9207, SHORT, 1, true),
    T(0x9208, SHORT, 1, true), T(0x9209, SHORT, 1, true), T(0x920a, RATIONAL, 1, true),
    T(0x9214, SHORT, 2, false), T(0x927c, UNDEF, 256, false), T(0x9286, UNDEF, 1, false),
    T(0x9290, ASCII, 1, false), T(0x9291, ASCII, 1, false), T(0x9292, ASCII, 1, false),
    T(0xa000, UNDEF, 4, true, kMand), T(0xa001, SHORT, 1, true, kMand), T(0xa002, LONG, 1, true, kMand),
    T(0xa003, LONG, 1, true, kMand), T(0xa004, ASCII, 13, false), T(0xa005, LONG, 1, true, kMand | kComp),
    T(0xa20b, RATIONAL, 1, false), T(0xa20c, UNDEF, 1, false), T(0xa20e, RATIONAL, 1, false),
    T(0xa20f, RATIONAL, 1, false), T(0xa210, SHORT, 1, false), T(0xa214, SHORT, 2, false),
    T(0xa215, RATIONAL, 1, true), T(0xa217, SHORT, 1, true), T(0xa300, UNDEF, 1, true),
    T(0xa301, UNDEF, 1, true), T(0xa302, UNDEF, 1, false), T(0xa401, SHORT, 1, true),
    T(0xa402, SHORT, 1, true), T(0xa403, SHORT, 1, true), T(0xa404, RATIONAL, 1, true),
    T(0xa405, SHORT, 1, true), T(0xa406, SHORT, 1, true), T(0xa407, SHORT, 1, true),
    T(0xa408, SHORT, 1, true), T(0xa409, SHORT, 1, true), T(0xa40a, SHORT, 1, true),
    T(0xa40b, UNDEF, 1, true), T(0xa40c, SHORT, 1, true), T(0xa420, ASCII, 33, false),
    T(0xa430, ASCII, 1, false), T(0xa431, ASCII, 1, false), T(0xa432, RATIONAL, 4, false),
    T(0xa433, ASCII, 1, false), T(0xa434, ASCII, 1, false), T(0xa435, ASCII, 1, false),
    T(0xa500, RATIONAL, 1, false),
}};

constexpr std::uint8_t kF = kFixed;
// Row i holds tag i, since set_param() indexes this table with the tag number instead of searching
// it. Rows 1 to 6 are mandatory, which lets gps_written() subtract fixed numbers for a missing
// fix.
constexpr std::array<ExifTag, 32> kGps{{
    T(0, BYTE, 4, true, kMand | kF), T(1, ASCII, 2, true, kMand | kF), T(2, RATIONAL, 3, true, kMand | kF),
    T(3, ASCII, 2, true, kMand | kF), T(4, RATIONAL, 3, true, kMand | kF), T(5, BYTE, 1, true, kMand | kF),
    T(6, RATIONAL, 1, true, kMand | kF), T(7, RATIONAL, 3, false, kF), T(8, ASCII, 0, false),
    T(9, ASCII, 2, false, kF), T(10, ASCII, 2, false, kF), T(11, RATIONAL, 1, false, kF),
    T(12, ASCII, 2, false, kF), T(13, RATIONAL, 1, false, kF), T(14, ASCII, 2, false, kF),
    T(15, RATIONAL, 1, false, kF), T(16, ASCII, 2, false, kF), T(17, RATIONAL, 1, false, kF),
    T(18, ASCII, 0, false), T(19, ASCII, 2, false, kF), T(20, RATIONAL, 3, false, kF),
    T(21, ASCII, 2, false, kF), T(22, RATIONAL, 3, false, kF), T(23, ASCII, 2, false, kF),
    T(24, RATIONAL, 1, false, kF), T(25, ASCII, 2, false, kF), T(26, RATIONAL, 1, false, kF),
    T(27, UNDEF, 0, false), T(28, UNDEF, 0, false), T(29, ASCII, 11, false, kF),
    T(30, SHORT, 1, false, kF), T(31, RATIONAL, 1, false, kF),
}};

// The high byte of the tag is the IPTC record number, 2 throughout, and the low byte is the
// dataset: 0x205 goes out as 2, 5 in put_iptc().
constexpr std::array<ExifTag, 20> kIptc{{
    T(0x205, ASCII, 0, false), T(0x20a, ASCII, 1, false, kF), T(0x20f, ASCII, 0, false),
    T(0x214, ASCII, 0, false), T(0x219, ASCII, 0, false), T(0x228, ASCII, 0, false),
    T(0x237, ASCII, 8, false, kF), T(0x250, ASCII, 0, false), T(0x255, ASCII, 0, false),
    T(0x25a, ASCII, 0, false), T(0x25c, ASCII, 0, false), T(0x25f, ASCII, 0, false),
    T(0x265, ASCII, 0, false), T(0x267, ASCII, 0, false), T(0x269, ASCII, 0, false),
    T(0x26e, ASCII, 0, false), T(0x273, ASCII, 0, false), T(0x274, ASCII, 0, false),
    T(0x278, ASCII, 0, false), T(0x27a, ASCII, 0, false),
}};

// An array with too few initializers is padded with zero rows and still compiles. Testing the last
// row's tag catches a row lost from any of the five tables.
static_assert(kIfd0[32].tag == 0x8825 && kIfd1[31].tag == 0x8825 && kExifIfd[69].tag == 0xa500 && kGps[31].tag == 31 &&
                  kIptc[19].tag == 0x27a,
              "every row of the tag tables");

// Bytes kept free for the thumbnail by the first pass of the three-picture mode, before the real
// thumbnail's length is known.
constexpr std::uint32_t kThumbReserve = 24576;
// The bytes before the scan header in a DSP picture: SOI 2, APP0 18, two DQT of 69, SOF0 19, and
// DHT segments of 33, 183, 33 and 183.
constexpr std::uint32_t kDspHead = 609;
// A JPEG segment length is 16 bits and counts its own two bytes, so 65535 - 2 is the most that one
// APP2 segment can carry.
constexpr std::uint32_t kApp2Piece = 65533;
// The ASCII digits "0230" read as one big-endian word. Digits ascend in ASCII, so comparing such
// words as numbers orders the versions.
constexpr std::uint32_t kExifVer0230 = 0x30323330u;

// The state of one open context. While alloc is set, head_raw and val_raw own pool blocks; they
// outlive the picture and are released by the next write_head() or by close. The info field holds
// the capture data put_exif_entry() reads.
struct Instance {
  std::uint8_t index, used, alloc;
  void* head_raw;
  void* val_raw;
  TiffWriter w;
  img_exif_info_t info;
};

// State shared by the open contexts: the tag tables, the byte order and the three-picture phase
// belong to the module, so a tag set once applies to later pictures of any instance.
struct Module {
  std::uint8_t inited = 0, max_inst = 2, big_endian = 0;
  // With three_pic on, phase 0 means the next full call writes the file with an empty reserve, and
  // phase 1 means it fills that reserve in the file just written.
  std::uint8_t save_yuv = 0, save_raw = 0, three_pic = 0, phase = 0;
  std::uint8_t reserve_dropped = 0;  // the first pass wrote no reserve: the second writes no thumbnail
  std::uint16_t thm_reserve = kThumbReserve;
  ID mutex = 0;
  std::uint8_t iso_round = 0, flash_mask = 0;
  Instance* inst = nullptr;
  // The number of IPTC rows that are on. No command turns an IPTC row off, so it goes up just when
  // an off row is enabled; zero leaves out APP13.
  std::uint8_t iptc_count = 0;
  std::uint32_t dump_no = 1;
  // Working copies of the constant tables. A module reset brings the defaults back by building
  // them anew.
  std::array<ExifTag, 33> ifd0 = kIfd0;
  std::array<ExifTag, 32> ifd1 = kIfd1;
  std::array<ExifTag, 70> exif = kExifIfd;
  std::array<ExifTag, 32> gps = kGps;
  std::array<ExifTag, 20> iptc = kIptc;
};
Module g;
// Kept outside Module, so fmt_exifmux_reset() leaves the chosen source in place. Null selects
// gps_get_info.
fmt_exif_gps_fn g_gps_source = nullptr;

// The GPS record of the picture and its status word.
std::uint32_t read_gps(gps_info_t* gi) {
  *gi = gps_info_t{};
  (g_gps_source ? g_gps_source : gps_get_info)(gi);
  // Bit 0x10 of the parse mask is merged into the position flags, giving one word in which
  // gps_position() tests 0x08 and gps_altitude() tests 0x10.
  return gi->position_flag | (gi->parse_mask & 0x10u);
}

// Returns the live row in the module's table, not a copy, so callers change it in place. Null
// means the tag has no row; lookups of constant tags such as 0x9000 skip that test because their
// rows exist.
template <std::size_t N>
ExifTag* find(std::array<ExifTag, N>& t, std::uint32_t tag) {
  for (ExifTag& e : t)
    if (e.tag == tag) return &e;
  return nullptr;
}

ExifTag* exif_version() { return find(g.exif, 0x9000); }
// Gives the version the file will carry: the application's word if it set 0x9000, else the same
// "0221" that put_exif_entry() writes.
std::uint32_t exif_version_word() {
  const ExifTag* v = exif_version();
  return v->state == 2 ? v->value : 0x30323231u;  // "0221"
}
bool version_gated(const ExifTag& e) { return e.tag >= 0x8830 && e.tag <= 0x8835; }
// Sizing and writing both ask this function, so a held-back row is neither counted in the
// directory nor written to it. Setting 0x9000 to "0230" lets such rows in, and enable() then
// checks the size with them included.
bool gated_out(const ExifTag& e) { return version_gated(e) && exif_version_word() < kExifVer0230; }

// Sizes of Part of the file: directory need, value need (without IFD1) and
// IFD1's own needs, the IPTC block.
struct Needs {
  // Entry counts of IFD0 (a), the EXIF IFD (e), the GPS IFD (g) and IFD1 (j). The offsets between
  // the directories are derived from them.
  std::uint32_t a = 0, e = 0, g = 0, j = 0;  // enabled entries
  // Bytes: d for the head with its directories, w for out-of-line values, d1 and w1 for what IFD1
  // adds to each, and p for the whole APP13 segment including its marker.
  std::uint32_t d = 0, w = 0, d1 = 0, w1 = 0, p = 0;
};

// The byte size of a row's value. An unknown type is reported and counted as one byte per element,
// the same fallback configure() and put_app() use.
std::uint32_t value_size(const ExifTag& e) {
  std::uint32_t unit = type_size(e.type);
  if (unit == 0) {
    printk("fmt_exifmux_calc_needed_size() detected error type %d", static_cast<int>(e.type));
    unit = 1;
  }
  // Counted wide: a size past 2^32 must not wrap to a small one.
  const std::uint64_t size = std::uint64_t{e.count} * unit;
  // Saturating keeps an impossible size huge, so that the comparisons against the segment limit
  // see it as too large.
  return size > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(size);
}

// Adds a table's entries and out-of-line bytes to the running totals. Values of up to four bytes
// sit inside their 12-byte entry and cost nothing more; an ASCII value of 33 bytes costs 34 with
// its pad.
template <std::size_t N>
void add_table(const std::array<ExifTag, N>& t, std::uint32_t* entries, std::uint32_t* w, bool exif_ifd) {
  for (const ExifTag& e : t) {
    if (e.state == 0 || (exif_ifd && gated_out(e))) continue;
    *entries += 1;
    std::uint32_t s = value_size(e);
    if (s > 4) *w += s + (s & 1);  // with the pad that keeps the next value even
  }
}

bool gps_on() { return find(g.ifd0, 0x8825)->state != 0; }

// Sizes the whole header from the tables as they stand now. Results must not be kept across a set
// call, because the put functions read the live tables again.
Needs calc_needs() {
  Needs n;
  add_table(g.ifd0, &n.a, &n.w, false);
  add_table(g.exif, &n.e, &n.w, true);
  // The interoperability IFD that put_interop() places in the value area: a count of 2, two
  // entries of 12 bytes and a next-offset of 4 make 30.
  if (find(g.exif, 0xa005)->state != 0) n.w += 30;
  // The 32 fixed bytes are SOI 2, APP1 marker and length 4, "Exif" with two zeros 6, the TIFF
  // header 8, and a count and next-offset of 6 for each of IFD0 and the EXIF IFD.
  n.d = 32 + 12 * n.a + 12 * n.e;
  if (gps_on()) {
    add_table(g.gps, &n.g, &n.w, false);
    // Counts the GPS rows that are on, fix or no fix. Without a fix put_gps() writes fewer, and
    // the spare head bytes stay zero.
    n.d += 12 * n.g + 6;
  }
  add_table(g.ifd1, &n.j, &n.w1, false);
  n.d1 = 12 * n.j + 6;
  if (g.iptc_count != 0) {
    // The fixed part put_iptc() writes: marker 2, length 2, the 18-byte signature, resource id 2,
    // empty name 2 and size 4. A dataset then adds five bytes of its own header to its data.
    std::uint32_t p = 30;
    for (const ExifTag& e : g.iptc)
      if (e.state != 0) p += e.count + 5;
    p += p & 1;
    // The segment length leaves out the two marker bytes, hence p - 2. A block that cannot express
    // its length is dropped whole and the picture is still written.
    if (p - 2 >= 65536) {
      printk("exifmux: IPTC_SIZE 0x%x exceeds the limit of APP13, IPTC box will not be put!", p - 2);
      p = 0;
    }
    n.p = p;
  }
  return n;
}

// Sizes of the two areas that precede the thumbnail in the file. Both are written at full size,
// whatever part of them is used.
struct Layout {
  std::uint32_t h = 0, v = 0, p = 0;  // head (with APP13), value area, APP13
  // The APP1 length field without a thumbnail. APP13 is taken out, and so are the four bytes of
  // SOI and the APP1 marker, which the length does not cover.
  std::uint32_t app1_no_thumb() const { return (h - p) + v - 4; }
};

// Rounds each area up to the next kilobyte, strictly above the need: 1023 gives 1024, but 1024
// gives 2048. With the default tables and IFD1, d is 812 and w is 340, so both areas take 1024
// bytes.
Layout layout(const Needs& n, bool ifd1) {
  Layout l;
  l.p = n.p;
  std::uint32_t d = n.d + (ifd1 ? n.d1 : 0), w = n.w + (ifd1 ? n.w1 : 0);
  l.h = ((d + l.p) / 1024 + 1) * 1024;
  l.v = (w / 1024 + 1) * 1024;
  return l;
}

// Without a thumbnail the APP1 segment must still fit its 16-bit length.
bool fits_without_thumb() {
  // The value area is tested alone first, so a huge one cannot make the 32-bit sum wrap and pass
  // the second test.
  Layout l = layout(calc_needs(), false);
  return l.v < 65536 && l.app1_no_thumb() < 65536;
}

// Releases the row's block if it has one. Clearing the pointer makes a second call harmless and
// tells put_app() to use the value word.
void free_data(ExifTag& e) {
  if (e.data != nullptr) mw_mpl_rel(MW_MPL_HEAP, e.data);
  e.data = nullptr;
}

// Copies an application value into the entry (state 2).
int configure(ExifTag& e, const exif_tag_param_t* p) {
  // A zero count fails before the row is touched, so the caller's copy can be restored unchanged.
  if (p->count == 0) {
    printk("fmt_exifmux_configure_tag() tag count = 0, tag 0x%x", static_cast<unsigned>(e.tag));
    return -1;
  }
  std::uint32_t unit = type_size(e.type);
  std::uint32_t size = p->count * (unit ? unit : 1);
  std::uint8_t* copy = nullptr;
  // A value of up to four bytes stays in the value word and takes no memory; anything longer is
  // copied. A null data pointer yields a zeroed block instead of a failure.
  if (size > 4 || e.type == RATIONAL || e.type == SRATIONAL) {
    void* block = nullptr;
    int r = mw_mpl_get(MW_MPL_HEAP, &block, MW_MPL_NO_RAW, size);
    if (r < 0 || block == nullptr) {
      printk("fmt_exifmux_get_mpl() cannot get mpl");
      printk("fmt_exifmux_configure_tag() cannot get mpl, run out of memory?");
      return r < 0 ? r : -1;
    }
    copy = static_cast<std::uint8_t*>(block);
    if (p->data != nullptr) std::memcpy(copy, p->data, size);
    else std::memset(copy, 0, size);
  }
  // Written after the allocation has succeeded, so no failing path leaves a half-changed row. The
  // old block is not released here: enable() has taken it out of the row beforehand and still
  // holds it.
  e.data = copy;
  e.state = 2;
  e.count = p->count;
  e.value = p->value;
  return 0;
}

// Enables a tag of one table; a value that would overflow the APP1 segment
// is refused and the entry keeps what it had.
int enable(ExifTag& e, const exif_tag_param_t* p, const char* fail_msg) {
  // For a computed tag the application's parameters are not read at all. The row is switched on
  // for a trial sizing and put back to its former state if the header would no longer fit.
  if (e.flags & kComp) {
    // A computed tag adds its entry and value too: the same APP1 check.
    const std::uint8_t was = e.state;
    e.state = 1;
    if (!fits_without_thumb()) {
      e.state = was;
      printk("fmt_exifmux_set(): tag 0x%x would overflow APP1, refused", static_cast<unsigned>(e.tag));
      return -1;
    }
    free_data(e);
    return 0;
  }
  // A value larger than a whole segment is refused before anything is
  // taken (its size counted wide: count x unit may pass 2^32).
  const std::uint32_t unit = type_size(e.type);
  // The limit of 65536 also protects the 32-bit product in configure(): a count of 0x20000001
  // RATIONALs would wrap there to 8 bytes, while counted wide it is refused here.
  if (std::uint64_t{p->count} * (unit ? unit : 1) >= 65536u) {
    printk("fmt_exifmux_set(): tag 0x%x count %u would overflow APP1, refused", static_cast<unsigned>(e.tag),
           static_cast<unsigned>(p->count));
    return -1;
  }
  // The old value stays until the new one is known to fit.
  const ExifTag saved = e;
  e.data = nullptr;
  int r = configure(e, p);
  if (r < 0) {
    e = saved;
    printk("%s", fail_msg);
    return r;
  }
  // Measures the whole header with the new value in place, which also catches a change that lets
  // other rows in, such as a higher EXIF version.
  if (!fits_without_thumb()) {
    free_data(e);
    e = saved;
    printk("fmt_exifmux_set(): tag 0x%x of %u bytes would overflow APP1, refused", static_cast<unsigned>(e.tag),
           static_cast<unsigned>(p->count));
    return -1;
  }
  if (saved.data != nullptr) mw_mpl_rel(MW_MPL_HEAP, saved.data);
  return 0;
}

// Turning off a mandatory tag is reported by message but returns 0, the same as success, and the
// row stays on.
int disable(ExifTag& e, const char* mand_msg) {
  if (e.flags & kMand) {
    printk(mand_msg, static_cast<unsigned>(e.tag));
    return 0;
  }
  free_data(e);
  e.state = 0;
  return 0;
}

// Applies one setting. The value argument is a pointer to tag parameters for the tag commands and
// a plain byte for the switches. The caller, exifmux_set(), holds the module lock.
int set_param(std::uint32_t id, VP_INT value) {
  const auto* p = reinterpret_cast<const exif_tag_param_t*>(value);
  const auto byte = static_cast<std::uint8_t>(value);
  switch (id) {
    case EXIF_SET_IFD1_TAG: {
      ExifTag* e = p ? find(g.ifd1, p->tag) : nullptr;
      if (e == nullptr) return -1;
      return enable(*e, p, "fmt_exidmux_set() cannot fmt_exifmux_configure_tag()");
    }
    case EXIF_SET_IFD0_TAG: {
      if (p == nullptr) return -1;
      // One command serves both tables, IFD0 first. They share no tag number, so the order of the
      // two searches cannot change the outcome.
      ExifTag* e = find(g.ifd0, p->tag);
      if (e == nullptr) e = find(g.exif, p->tag);
      if (e == nullptr) return -1;
      return enable(*e, p, "fmt_exidmux_set() cannot fmt_exifmux_configure_tag()");
    }
    case EXIF_DEL_IFD1_TAG: {
      ExifTag* e = p ? find(g.ifd1, p->tag) : nullptr;
      if (e == nullptr) return -1;
      return disable(*e, "Exifmux: Tag 0x%x is mandatory for ifd1, cannot be disabled.");
    }
    case EXIF_DEL_IFD0_TAG: {
      if (p == nullptr) return -1;
      if (ExifTag* e = find(g.ifd0, p->tag))
        return disable(*e, "Exifmux: Tag 0x%x is mandatory for ifd0, cannot be disabled.");
      if (ExifTag* e = find(g.exif, p->tag))
        return disable(*e, "Exifmux: Tag 0x%x is mandatory for exif ifd, cannot be disabled.");
      return -1;
    }
    // Clearing the phase makes the next full call start a new file instead of filling the reserve
    // of an earlier one.
    case EXIF_SET_3JPEG:
      g.three_pic = byte;
      g.phase = 0;
      return 0;
    case EXIF_SET_SAVE_YUV: g.save_yuv = byte; return 0;
    case EXIF_SET_SAVE_RAW: g.save_raw = byte; return 0;
    case EXIF_SET_ISO_ROUND: g.iso_round = byte; return 0;
    case EXIF_SET_FLASH_MASK: g.flash_mask = byte; return 0;
    case EXIF_SET_GPS_TAG: {
      if (p == nullptr) return -1;
      // The GPS directory hangs on IFD0's 0x8825 entry, so its tags are turned away while that
      // entry is off. This and the two refusals below print a message but return 0.
      if (!gps_on()) {
        printk("fmt_exidmux_set(): Tag 34853 should be enabled first");
        return 0;
      }
      // Bounds the direct index below: the table has the rows 0 to 31.
      if (p->tag > 31) {
        printk("fmt_exidmux_set(): Unknown tag 0x%x", static_cast<unsigned>(p->tag));
        return 0;
      }
      ExifTag& e = g.gps[p->tag];
      if ((e.flags & kFixed) && e.count != p->count) {
        printk("fmt_exidmux_set(): The count of tag 0x%x must be %u instead of %u", static_cast<unsigned>(p->tag),
               static_cast<unsigned>(e.count), static_cast<unsigned>(p->count));
        return 0;
      }
      return enable(e, p, "fmt_exidmux_set(): cannot fmt_exifmux_configure_tag()");
    }
    case EXIF_SET_IPTC_TAG: {
      ExifTag* e = p ? find(g.iptc, p->tag) : nullptr;
      if (e == nullptr) return -1;
      if ((e->flags & kFixed) && e->count != p->count) {
        printk("fmt_exifmux_set(): The count of tag 0x%x must be %u instead of %u", static_cast<unsigned>(p->tag),
               static_cast<unsigned>(e->count), static_cast<unsigned>(p->count));
        return 0;
      }
      // Read before enable() changes the state, so that replacing the value of a row already on
      // does not count it twice.
      bool was_off = e->state == 0;
      int r = enable(*e, p, "fmt_exidmux_set(): cannot fmt_exifmux_configure_tag()");
      if (r == 0 && was_off) ++g.iptc_count;
      return r;
    }
    default: return -1;
  }
}

// ------------------------------------------------------------------ values

// The four inline bytes of an application value word.
Bytes inline_value(const ExifTag& e) {
  // Lays the value word out in file order. A single SHORT is left-justified with two zero bytes
  // after it; a pair packed as 0x00010002 gives 1, then 2.
  Bytes b;
  if (e.type == SHORT && e.count == 1) return b.u16(e.value).u16(0);
  if (e.type == SHORT) return b.u16(e.value >> 16).u16(e.value);
  return b.u32(e.value);  // BYTE, ASCII, UNDEFINED first byte highest; LONG as it is
}

// An entry with the application's value.
void put_app(TiffWriter& w, const ExifTag& e) {
  std::uint32_t size = e.count * std::max<std::uint32_t>(type_size(e.type), 1);
  if (e.data != nullptr) {
    w.entry(e.tag, e.type, e.count, e.data, size);
    return;
  }
  Bytes b = inline_value(e);
  w.entry(e.tag, e.type, e.count, b.b.data(), std::min<std::uint32_t>(size, 4));
}

// With rounding on, moves the ISO to the nearer end of its step in the series 50, 100, 200 up to
// 51200, a tie going up. 120 lies between 100 and 200, 20 from one and 80 from the other, and
// becomes 100; 150 becomes 200. Values outside the series are kept.
std::uint32_t round_iso(std::uint32_t iso) {
  if (!g.iso_round) return iso;
  for (int k = 0; k < 10; ++k) {
    std::uint32_t lo = 50u << k, hi = 2 * lo;
    if (lo <= iso && iso <= hi) return iso - lo < hi - iso ? lo : hi;
  }
  return iso;
}

// What the put functions need to know of one picture. The layout and the GPS reading are fixed
// here once, since offsets computed early must match the entries written later.
struct Pic {
  fmt_image_t* img;
  std::uint32_t main_size;
  // The JPEG thumbnail's length in the file, or the reserve's in the first three-picture pass.
  // Zero means that there is no IFD1 and no thumbnail.
  std::uint32_t thm_len;
  Layout l;
  gps_info_t gps;
  std::uint32_t gps_status;
};

Bytes datetime(const fmt_image_t* img) {
  Bytes b;
  char s[20] = {};
  // Nineteen characters, the length of "YYYY:MM:DD HH:MM:SS"; the twentieth byte stays zero as the
  // terminator that EXIF counts.
  std::memcpy(s, img->date_str, 19);
  return b.raw(s, 20);
}

// ImageDescription: the name past its drive prefix, narrowed, stopping at
// the name's end, then zeros up to the count.
void put_description(TiffWriter& w, const ExifTag& e, const fmt_image_t* img) {
  std::array<std::uint8_t, 256> s{};
  std::uint32_t count = std::min<std::uint32_t>(e.count, s.size());
  std::uint32_t len = mw_wcslen(img->name);
  // Bounding i + 1 by the count keeps the last byte zero: a count of 14 takes at most 13
  // characters.
  for (std::uint32_t i = 0; i + 1 < count && 3 + i < len; ++i) s[i] = static_cast<std::uint8_t>(img->name[3 + i]);
  w.entry(e.tag, e.type, count, s.data(), count);
}

void put_ifd0_entry(TiffWriter& w, const ExifTag& e, const Pic& pic, const Needs& n) {
  const fmt_image_t* img = pic.img;
  Bytes b;
  // Computed tags are handled before the state is looked at, so an application value cannot
  // replace the picture size, the date or a directory offset.
  switch (e.tag) {
    case 0x0100: w.entry(e.tag, LONG, 1, b.u32(img->width)); return;
    case 0x0101: w.entry(e.tag, LONG, 1, b.u32(img->height)); return;
    case 0x0132: w.entry(e.tag, ASCII, 20, datetime(img)); return;
    case 0xc4a5: {
      // The parts add up to the 40 bytes the entry declares: 8 + 4 + 2 + 2 here, 12 for the first
      // two records and 12 for the last one with its zeros.
      b.raw("PrintIM", 8).raw("0300", 4).u16(0).u16(3);
      b.u16(0x0001).u32(0x00220022u).u16(0x000a).u32(0);
      b.u16(0x000b).u32(w.val.used() + b.n + 4);
      for (int i = 0; i < 6; ++i) b.u8(0);
      w.entry(e.tag, UNDEF, 40, b);
      return;
    }
    // Offset of the EXIF IFD from the TIFF header: 8 header bytes, then IFD0 with its count 2,
    // entries 12 * a and next-offset 4. Twelve entries give 158.
    case 0x8769: w.entry(e.tag, LONG, 1, b.u32(14 + 12 * n.a)); return;
    // The GPS IFD follows the EXIF IFD, which adds 6 + 12 * e. With 12 and 39 entries, the default
    // tables, the offset is 632.
    case 0x8825: w.entry(e.tag, LONG, 1, b.u32(20 + 12 * (n.a + n.e))); return;
    default: break;
  }
  if (e.state == 2) return put_app(w, e);
  switch (e.tag) {
    case 0x010e: put_description(w, e, img); return;
    case 0x010f: { auto f = name_field(kMake); w.entry(e.tag, ASCII, 24, f.data(), 24); return; }
    case 0x0110: { auto f = name_field(kModel); w.entry(e.tag, ASCII, 24, f.data(), 24); return; }
    case 0x0112: w.entry(e.tag, SHORT, 1, b.u16(1).u16(0)); return;
    case 0x011a: case 0x011b: w.entry(e.tag, RATIONAL, 1, b.rat(72, 1)); return;
    case 0x0128: w.entry(e.tag, SHORT, 1, b.u16(2).u16(0)); return;
    case 0x0131: w.entry(e.tag, ASCII, 12, b.raw("Ver.1.0.000", 12)); return;
    case 0x0213: w.entry(e.tag, SHORT, 1, b.u16(1).u16(0)); return;
    default: put_app(w, e); return;
  }
}

// Appends the interoperability IFD to the value area, not to the head. Its 30 bytes are the ones
// calc_needs() adds for tag 0xa005, so the two must change together.
void put_interop(TiffWriter& w) {
  std::uint32_t at = w.val_pos();
  Bytes b;
  b.u16(2);
  b.u16(0x0001).u16(ASCII).u32(4).raw("R98", 4);
  b.u16(0x0002).u16(UNDEF).u32(4).raw("0100", 4);
  b.u32(0);
  memput_buffer(&w.val.cur, w.val.base, w.val.limit, b.n, b.b.data());
  (void)at;
}

void put_exif_entry(TiffWriter& w, const ExifTag& e, const Pic& pic, const img_exif_info_t& x) {
  const fmt_image_t* img = pic.img;
  Bytes b;
  switch (e.tag) {
    case 0xa005: {
      Bytes off;
      // The position is read before the directory is appended, because that is where its first
      // byte will land. The entry itself is a LONG and fits inline.
      w.entry(e.tag, LONG, 1, off.u32(w.val_pos()));
      put_interop(w);
      return;
    }
    case 0xa002: w.entry(e.tag, LONG, 1, b.u32(img->width)); return;
    case 0xa003: w.entry(e.tag, LONG, 1, b.u32(img->height)); return;
    default: break;
  }
  if (e.state == 2) {
    // A held-back tag set by the application was left out of the entry count, so it is reported
    // here and skipped to keep the count true.
    if (gated_out(e)) {
      printk("tag code 0x%x is not supported on ExifVer 0x%x", static_cast<unsigned>(e.tag), exif_version_word());
      return;
    }
    return put_app(w, e);
  }
  auto short1 = [&](std::uint32_t v) { w.entry(e.tag, SHORT, 1, b.u16(v).u16(0)); };
  // Uses the row's own type, so one helper serves RATIONAL and SRATIONAL. Signed parts are cast to
  // unsigned by the callers, which keeps their bit pattern.
  auto rat = [&](std::uint32_t n, std::uint32_t d) { w.entry(e.tag, e.type, 1, b.rat(n, d)); };
  auto undef1 = [&](std::uint32_t v) { w.entry(e.tag, UNDEF, 1, b.u8(v).u8(0).u8(0).u8(0)); };
  switch (e.tag) {
    case 0x829a: return rat(x.exposure_time[0], x.exposure_time[1]);
    case 0x829d: return rat(x.f_number[0], x.f_number[1]);
    case 0x8822: return short1(x.exposure_program);
    case 0x8827: return short1(round_iso(x.iso));
    case 0x8830: return short1(3);
    case 0x8833: w.entry(e.tag, LONG, 1, b.u32(round_iso(x.iso))); return;
    case 0x9000: w.entry(e.tag, UNDEF, 4, b.raw("0221", 4)); return;
    case 0x9003: case 0x9004: w.entry(e.tag, ASCII, 20, datetime(img)); return;
    case 0x9101: w.entry(e.tag, UNDEF, 4, b.u8(1).u8(2).u8(3).u8(0)); return;
    // Compressed bits per pixel: size * 8 / (width * height), with the 8 moved into the divisor.
    // 3000000 bytes at 4000 x 3000 give 3000000 / 1500000, two bits per pixel.
    case 0x9102: return rat(pic.main_size, img->height * (img->width / 8));
    case 0x9201: return rat(static_cast<std::uint32_t>(x.shutter_speed[0]), static_cast<std::uint32_t>(x.shutter_speed[1]));
    case 0x9202: return rat(x.aperture[0], x.aperture[1]);
    case 0x9204: return rat(static_cast<std::uint32_t>(x.exposure_bias[0]), static_cast<std::uint32_t>(x.exposure_bias[1]));
    case 0x9205: return rat(x.max_aperture[0], x.max_aperture[1]);
    case 0x9206: return rat(x.subject_distance[0], x.subject_distance[1]);
    case 0x9207: return short1(x.metering_mode);
    case 0x9208: return short1(x.light_source);
    // The mask keeps the fired and return-light bits of the flash value and drops the mode bits
    // above them: 0x19 becomes 1.
    case 0x9209: return short1(g.flash_mask ? x.flash & 7u : x.flash);
    case 0x920a: return rat(x.focal_length[0], x.focal_length[1]);
    case 0xa000: w.entry(e.tag, UNDEF, 4, b.raw(x.flashpix_version, 4)); return;
    case 0xa001: return short1(x.color_space);
    case 0xa215: return rat(x.exposure_index[0], x.exposure_index[1]);
    case 0xa217: return short1(x.sensing_method);
    case 0xa300: return undef1(x.file_source);
    case 0xa301: return undef1(x.scene_type);
    case 0xa401: return short1(x.custom_rendered);
    case 0xa402: return short1(x.exposure_mode);
    case 0xa403: return short1(x.white_balance);
    case 0xa404: return rat(x.digital_zoom[0], x.digital_zoom[1]);
    case 0xa405: return short1(x.focal_35mm);
    case 0xa406: return short1(x.scene_capture_type);
    case 0xa407: return short1(x.gain_control);
    case 0xa408: return short1(x.contrast);
    case 0xa409: return short1(x.saturation);
    case 0xa40a: return short1(x.sharpness);
    case 0xa40b: return undef1(0);
    case 0xa40c: return short1(x.subject_distance_range);
    default: put_app(w, e); return;
  }
}

bool gps_position(const Pic& p) { return (p.gps_status & 0x08u) != 0; }
bool gps_altitude(const Pic& p) { return (p.gps_status & 0x10u) != 0; }

// Whole metres, truncated; below sea level the magnitude. Sea level and
// the fractions of a metre either side of it are 0 m above sea level.
std::uint32_t altitude_metres(double m) {
  const double mag = m < 0.0 ? -m : m;
  // The test is written negated so that a NaN, for which every comparison is false, lands here and
  // gives 0. Converting an out-of-range double to an integer would be undefined.
  if (!(mag < 4294967296.0)) return mag > 0.0 ? 0xffffffffu : 0;  // too high, or not a number
  return static_cast<std::uint32_t>(mag);
}
// Goes by the truncated metres, so -0.4 is written as 0 m above sea level and not as 0 m below it,
// while -12.7 gives 12 m below.
bool altitude_below_sea(double m) { return m < 0.0 && altitude_metres(m) != 0; }

// Entries that really go into the GPS IFD: tags 1 to 4 need a position and tags 5 and 6 an
// altitude. With the seven default rows and no fix, 7 - 4 - 2 leaves the version entry alone.
std::uint32_t gps_written(const Pic& p, const Needs& n) {
  return n.g - (gps_position(p) ? 0 : 4) - (gps_altitude(p) ? 0 : 2);
}

void put_gps(TiffWriter& w, const Pic& p, const Needs& n) {
  // The count comes first in a directory, so it is computed ahead of the loop. The skips in the
  // loop have to match gps_written() exactly.
  w.put16(w.head, gps_written(p, n));
  const gps_info_t& gi = p.gps;
  auto dms = [](Bytes& b, std::int32_t deg, std::int32_t min, double sec) {
    b.rat(static_cast<std::uint32_t>(deg), 1).rat(static_cast<std::uint32_t>(min), 1);
    // Seconds are kept to a tenth and truncated: 12.34 is stored as 123/10.
    b.rat(static_cast<std::uint32_t>(sec * 10.0), 10);
  };
  for (const ExifTag& e : g.gps) {
    if (e.state == 0) continue;
    Bytes b;
    switch (e.tag) {
      case 0:
        if (e.state == 2) put_app(w, e);
        else w.entry(0, BYTE, 4, b.u8(2).u8(2).u8(0).u8(0));
        continue;
      // Tags 1 to 6 take the receiver's reading even when the application has set them; the state
      // is not consulted here.
      case 1: case 2: case 3: case 4:
        if (!gps_position(p)) continue;
        if (e.tag == 1) w.entry(1, ASCII, 2, b.u8(gi.lat_hemi ? 'S' : 'N').u8(0));
        if (e.tag == 3) w.entry(3, ASCII, 2, b.u8(gi.lon_hemi ? 'W' : 'E').u8(0));
        if (e.tag == 2) { dms(b, gi.lat_deg, gi.lat_min, gi.lat_sec); w.entry(2, RATIONAL, 3, b); }
        if (e.tag == 4) { dms(b, gi.lon_deg, gi.lon_min, gi.lon_sec); w.entry(4, RATIONAL, 3, b); }
        continue;
      case 5: case 6:
        if (!gps_altitude(p)) continue;
        if (e.tag == 5) w.entry(5, BYTE, 1, b.u8(altitude_below_sea(gi.altitude) ? 1 : 0).u8(0).u8(0).u8(0));
        else w.entry(6, RATIONAL, 1, b.rat(altitude_metres(gi.altitude), 1));
        continue;
      default: put_app(w, e); continue;
    }
  }
  w.put32(w.head, 0);
}

// Writes the thumbnail's directory. Through len_pos it also records where the value of tag 0x0202
// lies: the head area starts the file, and 8 bytes of tag, type and count precede the value. The
// second three-picture pass seeks there to store the real length.
void put_ifd1(TiffWriter& w, const Pic& pic, std::uint32_t* len_pos) {
  const fmt_image_t* img = pic.img;
  std::uint32_t count = 0;
  for (const ExifTag& e : g.ifd1) count += e.state != 0;
  w.put16(w.head, count);
  for (const ExifTag& e : g.ifd1) {
    if (e.state == 0) continue;
    Bytes b;
    switch (e.tag) {
      case 0x0100: w.entry(e.tag, LONG, 1, b.u32(img->thm_width)); continue;
      case 0x0101: w.entry(e.tag, LONG, 1, b.u32(img->thm_height)); continue;
      case 0x0132: w.entry(e.tag, ASCII, 20, datetime(img)); continue;
      // The thumbnail follows the value area directly. Offsets count from the TIFF header, which
      // lies 12 bytes plus APP13 into the file; with two 1024-byte areas and no APP13 that gives
      // 2036.
      case 0x0201: w.entry(e.tag, LONG, 1, b.u32(pic.l.h - pic.l.p - 12 + pic.l.v)); continue;
      case 0x0202:
        *len_pos = w.head.used() + 8;
        w.entry(e.tag, LONG, 1, b.u32(pic.thm_len));
        continue;
      default: break;
    }
    if (e.state == 2) { put_app(w, e); continue; }
    switch (e.tag) {
      case 0x0103: w.entry(e.tag, SHORT, 1, b.u16(6).u16(0)); continue;
      case 0x011a: case 0x011b: w.entry(e.tag, RATIONAL, 1, b.rat(72, 1)); continue;
      case 0x0128: w.entry(e.tag, SHORT, 1, b.u16(2).u16(0)); continue;
      default: put_app(w, e); continue;
    }
  }
  w.put32(w.head, 0);
}

// Writes the APP13 segment straight into the head area, between SOI and APP1. The numbers are
// big-endian whatever byte order the TIFF part has.
void put_iptc(TiffWriter& w, std::uint32_t p) {
  Area& h = w.head;
  memput_be16(&h.cur, h.base, h.limit, 0xffed);
  memput_be16(&h.cur, h.base, h.limit, p - 2);
  memput_buffer(&h.cur, h.base, h.limit, 18, "Photoshop 3.0\0" "8BIM");
  memput_be16(&h.cur, h.base, h.limit, 0x0404);
  memput_be16(&h.cur, h.base, h.limit, 0);
  memput_be32(&h.cur, h.base, h.limit, p - 30);
  std::uint32_t body = 30;
  for (const ExifTag& e : g.iptc) {
    if (e.state == 0) continue;
    memput_byte(&h.cur, h.base, h.limit, 0x1c);
    memput_byte(&h.cur, h.base, h.limit, 2);
    memput_byte(&h.cur, h.base, h.limit, e.tag & 0xff);
    memput_be16(&h.cur, h.base, h.limit, e.count);
    if (e.data != nullptr) {
      memput_buffer(&h.cur, h.base, h.limit, e.count, e.data);
    } else {
      // A short inline value goes out lowest byte first, unlike inline_value(), which puts the
      // highest byte first for the EXIF tables.
      for (std::uint32_t i = 0; i < e.count && i < 4; ++i) memput_byte(&h.cur, h.base, h.limit, e.value >> (8 * i));
    }
    body += e.count + 5;
  }
  // Repeats the evening-out of calc_needs(), so that the bytes written come to exactly p.
  if (body & 1) memput_byte(&h.cur, h.base, h.limit, 0);
}

// The head and value areas of one picture.
void put_header(Instance* in, Pic& pic, const Needs& n) {
  fmt_image_t* img = pic.img;
  TiffWriter& w = in->w;
  w.le = !g.big_endian;
  // Where the value area begins, counted from the TIFF header: the head less SOI 2, APP13, the
  // APP1 marker and length 4, and the six "Exif" bytes.
  w.val_off = pic.l.h - pic.l.p - 12;
  Area& h = w.head;
  memput_be16(&h.cur, h.base, h.limit, 0xffd8);
  if (pic.l.p != 0) put_iptc(w, pic.l.p);
  memput_be16(&h.cur, h.base, h.limit, 0xffe1);
  // The length takes in the thumbnail although that is written after these areas, since a reader
  // must skip over it as part of APP1. JPEG segment fields are big-endian even when the TIFF part
  // is not.
  memput_be16(&h.cur, h.base, h.limit, pic.l.h - pic.l.p + pic.l.v + pic.thm_len - 4);
  // The literal's own terminator supplies the second zero, so six bytes are there to copy.
  memput_buffer(&h.cur, h.base, h.limit, 6, "Exif\0");
  memput_buffer(&h.cur, h.base, h.limit, 2, g.big_endian ? "MM" : "II");
  w.put16(h, 42);
  w.put32(h, 8);
  // IFD0
  w.put16(h, n.a);
  for (const ExifTag& e : g.ifd0)
    if (e.state != 0) put_ifd0_entry(w, e, pic, n);
  std::uint32_t next = 0;
  // IFD1's offset uses the GPS entries really written, not those counted. With the default tables
  // it is 722 with a full fix and 650 without one. Zero, for no thumbnail, ends the IFD chain.
  if (pic.thm_len != 0) next = 20 + 12 * (n.a + n.e) + (gps_on() ? 6 + 12 * gps_written(pic, n) : 0);
  w.put32(h, next);
  // EXIF IFD
  if (img->exif_present) in->info = img->exif_info;
  else exif_info_get(img->burst_idx, &in->info);
  // The count leaves out the held-back rows. The loop below skips those in state 1 silently, and
  // put_exif_entry() reports those the application had set.
  w.put16(h, n.e);
  for (const ExifTag& e : g.exif)
    if (e.state != 0 && !(gated_out(e) && e.state == 1)) put_exif_entry(w, e, pic, in->info);
  w.put32(h, 0);
  if (gps_on()) put_gps(w, pic, n);
  if (pic.thm_len != 0) put_ifd1(w, pic, &img->thm_len_pos);
}

// ------------------------------------------------------------------ streams

Instance* instance_of(ctx_format_t* ctx) { return ctx ? static_cast<Instance*>(ctx->instance) : nullptr; }

const mw_stream_ops* sink_ops(const fmt_image_t* img) { return img->p_source.ops; }
STREAM_CONTEXT* sink(const fmt_image_t* img) { return img->p_source.handle; }

// A DSP picture begins with its fixed 609-byte head: SOI, APP0, two DQT,
// SOF0 and four DHT segments of one table each.
bool dsp_head_ok(const fmt_image_t* img, const Frame& f) {
  if (f.size < kDspHead) return false;
  struct Seg {
    std::uint32_t at, marker, len;
  };
  static constexpr Seg kSegs[] = {{2, 0xffe0, 16},   {20, 0xffdb, 67},  {89, 0xffdb, 67},  {158, 0xffc0, 17},
                                  {177, 0xffc4, 31}, {210, 0xffc4, 181}, {393, 0xffc4, 31}, {426, 0xffc4, 181},
                                  {609, 0, 0}};
  // Reads through the ring bounds because a picture may run past the end of the bitstream buffer
  // and go on at its start.
  auto b = [&](std::uint32_t off) { return ring_byte(f.start, off, img->bits_base, img->bits_limit); };
  if (b(0) != 0xff || b(1) != 0xd8) return false;
  for (const Seg& s : kSegs) {
    if (s.marker == 0) break;
    std::uint32_t m = b(s.at) << 8 | b(s.at + 1), l = b(s.at + 2) << 8 | b(s.at + 3);
    if (m != s.marker || l != s.len) return false;
  }
  return true;
}

// Writes a DSP picture with its tables in one DQT and one DHT segment.
int write_repacked(fmt_image_t* img, std::uint32_t size, std::uint32_t start) {
  // One DQT segment for both tables: 2 + 65 + 65 = 132, or 0x84.
  static constexpr std::uint8_t kDqt[4] = {0xff, 0xdb, 0x00, 0x84};
  // The length of the merged DHT segment: 2 + 29 + 179 + 29 + 179 = 418, or 0x01a2.
  static constexpr std::uint8_t kDhtLen[2] = {0x01, 0xa2};
  struct Piece {
    std::uint32_t advance, len;
  };
  // Each advance counts from the start of the previous piece. 24 reaches the first quantization
  // table, 24 + 69 = 93 the second. That piece's 86 bytes are the table 65, SOF0 19 and the first
  // DHT marker 2; the next four are the Huffman tables without their headers.
  static constexpr Piece kPieces[] = {{24, 65}, {69, 86}, {88, 29}, {33, 179}, {183, 29}, {33, 179}};
  const mw_stream_ops* ops = sink_ops(img);
  STREAM_CONTEXT* h = sink(img);
  auto fail = [img] {
    printk("fmt_exifmux_write_stream(): fmt_write_stream() fail.");
    img->err = 1;
    return -1;
  };
  if (ops->write(h, 4, kDqt) != 4) return fail();
  std::uint32_t p = start;
  for (std::size_t i = 0; i < std::size(kPieces); ++i) {
    p = fmt_ring_ptr_add(kPieces[i].advance, p, img->bits_base, img->bits_limit);
    if (fmt_write_stream(ops, h, kPieces[i].len, p, img->bits_base, img->bits_limit) != 0) return fail();
    // The second piece ended with the DHT marker, so the merged length has to follow at once,
    // before the first table.
    if (i == 1 && ops->write(h, 2, kDhtLen) != 2) return fail();
  }
  // From the last table, which starts at 430, 179 bytes lead to 609, the first byte after the
  // fixed head.
  p = fmt_ring_ptr_add(179, p, img->bits_base, img->bits_limit);
  if (fmt_write_stream(ops, h, size - kDspHead, p, img->bits_base, img->bits_limit) != 0) return fail();
  return 0;
}

int alloc_buffers(Instance* in, const Layout& l) {
  void* head = nullptr;
  void* val = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &head, MW_MPL_NO_RAW, l.h) < 0 || head == nullptr) {
    printk("fmt_exifmux_alloc_mem allocate fail");
    return -1;
  }
  // On failure the first block goes back at once. As alloc is still 0, nothing else would release
  // it.
  if (mw_mpl_get(MW_MPL_HEAP, &val, MW_MPL_NO_RAW, l.v) < 0 || val == nullptr) {
    mw_mpl_rel(MW_MPL_HEAP, head);
    printk("fmt_exifmux_alloc_mem allocate fail");
    return -1;
  }
  // Unused bytes of both areas reach the file, so they are zeroed here.
  std::memset(head, 0, l.h);
  std::memset(val, 0, l.v);
  in->head_raw = head;
  in->val_raw = val;
  in->w.head.set(static_cast<std::uint8_t*>(head), l.h);
  in->w.val.set(static_cast<std::uint8_t*>(val), l.v);
  in->alloc = 1;
  return 0;
}

// Buffers of the last picture go back before the next one is built.
void free_buffers(Instance* in) {
  if (!in->alloc) return;
  mw_mpl_rel(MW_MPL_HEAP, in->head_raw);
  mw_mpl_rel(MW_MPL_HEAP, in->val_raw);
  in->alloc = 0;
}

int write_head(Instance* in, Pic& pic, const Needs& n) {
  // The APP1 length is 16 bits: a head that cannot hold it is refused
  // before a byte is written, never truncated.
  if (pic.l.v >= 65536 || std::uint64_t{pic.l.app1_no_thumb()} + pic.thm_len >= 65536) {
    printk("fmt_exifmux_process(): EXIF head of %u bytes exceeds APP1 max size 0xFFFF, picture not written",
           static_cast<unsigned>(pic.l.app1_no_thumb() + pic.thm_len));
    pic.img->err = 1;
    return -1;
  }
  // The areas depend on this picture's layout, so those of the last one are released first. The
  // new ones stay with the instance until the next picture or close.
  free_buffers(in);
  if (alloc_buffers(in, pic.l) < 0) return -1;
  put_header(in, pic, n);
  const mw_stream_ops* ops = sink_ops(pic.img);
  // Both areas are written at full size. The offsets in the directories assume that the value area
  // begins right at the end of the head.
  if (ops->write(sink(pic.img), pic.l.h, in->head_raw) != static_cast<int>(pic.l.h) ||
      ops->write(sink(pic.img), pic.l.v, in->val_raw) != static_cast<int>(pic.l.v)) {
    printk("fmt_exifmux_process(): p_sink->write() fail.");
    pic.img->err = 1;
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------------ frames

// The main picture and the thumbnail (or screennail) of this call: 0, 1 at
// the end of the stream, -1 for a frame not ready, -2 when the still stream
// has none within the limit.
int choose(fmt_image_t* img, std::uint32_t limit, Frame* main, Frame* thm) {
  // The still stream holds frames of several kinds, so they are found by type and consumption
  // mark. Other streams deliver a pair of frames at the front, in either order.
  if (img->stream_sel == 2) {
    auto search = [&](std::uint32_t type, std::uint32_t from, std::uint32_t to, Frame* out) {
      // Frames are numbered from 1, so a start of 0 is raised. Running out of frames ends the
      // search before the limit is reached.
      for (std::uint32_t n = std::max<std::uint32_t>(from, 1); n <= to; ++n) {
        Frame f;
        if (!peek(img->obj_id, static_cast<int>(n), &f)) return false;
        if (f.size == 0 || f.size == IAV_SIZE_EOS) continue;
        if (f.pts == kConsumed || f.type != type || fmt_get_desc_stream(&f.desc) != 2) continue;
        *out = f;
        return true;
      }
      return false;
    };
    Frame first;
    if (peek(img->obj_id, 1, &first)) {
      if (first.size == 0) return -1;
      if (first.size == IAV_SIZE_EOS) return 1;
    }
    // The main picture may lie one frame further than the thumbnail: a limit of 5 searches frames
    // 1 to 6 for it and 1 to 5 for the other. A missing thumbnail is not an error here; the caller
    // finds an empty frame.
    if (!search(kTypeMain, 1, limit + 1, main)) return -2;
    if (!search(kTypeThumb, 0, limit, thm)) *thm = Frame{};
    return 0;
  }
  Frame a, b;
  if (!peek(img->obj_id, 1, &a) || a.size == 0) return -1;
  if (a.size == IAV_SIZE_EOS) return 1;
  if (!peek(img->obj_id, 2, &b)) b = Frame{};
  // The first frame's type decides the roles; whatever comes second takes the other one.
  if (a.type == kTypeThumb) {
    *thm = a;
    *main = b;
  } else {
    *main = a;
    *thm = b;
  }
  return 0;
}

// Still-stream frames are marked in place, since unused ones may lie between them. Otherwise the
// two front frames are removed, which are the pair choose() looked at.
void consume(fmt_image_t* img, const Frame& main, const Frame& thm) {
  if (img->stream_sel == 2) {
    if (main.slot) mark_used(main);
    if (thm.slot) mark_used(thm);
    return;
  }
  iavobj_remove_next_frame(static_cast<int>(img->obj_id));
  iavobj_remove_next_frame(static_cast<int>(img->obj_id));
}

// Dump files of the picture's raw and YUV buffers, named by a counter.
void dump_file(const char* ext, std::uint32_t addr, std::uint32_t size) {
  char name[24];
  std::snprintf(name, sizeof name, "%u%s", static_cast<unsigned>(g.dump_no), ext);
  char16_t wide[24] = {};
  for (int i = 0; name[i] && i < 23; ++i) wide[i] = static_cast<char16_t>(name[i]);
  ff_file_t* f = ff_fopen(wide, u"w");
  if (f == nullptr) return;
  // The size is taken from the caller's picture dimensions, and the buffer is written in one call.
  ff_fwrite(dram_span(addr, size), 1, size, f);
  ff_fclose(f);
}

// The number goes up once per picture and not per file, so the .Y, .UV and .RAW files of one
// picture share it.
void dumps(const fmt_image_t* img) {
  bool wrote = false;
  if (g.save_yuv) {
    std::uint32_t y = 0, uv = 0, pitch = 0;
    iav_get_encode_pic_info(&y, &uv, &pitch);
    if (y != 0 || uv != 0) {
      printk("Yaddr = %x %x", y, uv);
      dump_file(".Y", y, img->width * img->height);
      dump_file(".UV", uv, img->width * img->height);
      wrote = true;
    } else {
      printk("Exifmux: Cannot save yuv data except ENCODE_mode");
    }
  }
  if (g.save_raw) {
    std::uint32_t raw = iav_get_raw_pic_addr();
    if (raw == 0) {
      printk("Exifmux: Cannot save bayer data except ENCODE_mode");
    } else {
      // Two bytes per raw pixel.
      dump_file(".RAW", raw, img->width * img->height * 2);
      wrote = true;
    }
  }
  if (wrote) ++g.dump_no;
}

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}
// The unsigned difference stays right when the millisecond counter wraps between the two readings.
int ms_since(std::uint32_t t0) { return static_cast<int>(now_ms() - t0); }

// Splits the screennail over as many APP2 segments as it needs: 100000 bytes become pieces of
// 65533 and 34467, with length fields of 65535 and 34469. An empty one still gets a single empty
// segment, because the loop tests at its end.
int write_app2(fmt_image_t* img, const Frame& s) {
  const mw_stream_ops* ops = sink_ops(img);
  std::uint32_t p = s.start, left = s.size;
  do {
    std::uint32_t piece = std::min(left, kApp2Piece);
    std::uint8_t head[4] = {0xff, 0xe2, static_cast<std::uint8_t>((piece + 2) >> 8), static_cast<std::uint8_t>(piece + 2)};
    if (ops->write(sink(img), 4, head) != 4 ||
        (piece != 0 && fmt_write_stream(ops, sink(img), piece, p, img->bits_base, img->bits_limit) != 0)) {
      printk("fmt_exifmux_process(): fmt_write_stream() fail.");
      img->err = 1;
      return -1;
    }
    p = fmt_ring_ptr_add(piece, p, img->bits_base, img->bits_limit);
    left -= piece;
  } while (left != 0);
  return 0;
}

// The thumbnail is a JPEG of its own inside APP1, so it needs its own SOI. Two bytes here and size
// - 36 from write_repacked() give the size - 34 that IFD1 states.
int write_thumb(fmt_image_t* img, const Frame& thm) {
  static constexpr std::uint8_t kSoi[2] = {0xff, 0xd8};
  if (sink_ops(img)->write(sink(img), 2, kSoi) != 2) {
    printk("fmt_exifmux_write_stream(): fmt_write_stream() fail.");
    img->err = 1;
    return -1;
  }
  return write_repacked(img, thm.size, thm.start);
}

// The picture must carry the DSP's head; anything else is refused before a
// byte is written.
bool refuse_frame(fmt_image_t* img, const Frame& f, const char* what) {
  if (dsp_head_ok(img, f)) return false;
  printk("fmt_exifmux_process(): %s picture of size %u is not a DSP JPEG", what, static_cast<unsigned>(f.size));
  img->err = 1;
  return true;
}

// Writes the main picture alone, without IFD1 or thumbnail. Nothing is consumed on a failure, so
// the frame is still there for another call.
int process_main(Instance* in, fmt_image_t* img, std::uint32_t limit, std::uint32_t t0) {
  Frame main, thm;
  int r = choose(img, limit, &main, &thm);
  if (r != 0) return r;
  printk("==> Picture Size: full %x", main.size);
  if (refuse_frame(img, main, "main")) return -1;
  Needs n = calc_needs();
  Pic pic{img, main.size, 0, layout(n, false), {}, 0};
  pic.gps_status = read_gps(&pic.gps);
  if (write_head(in, pic, n) < 0) return -1;
  printk("====exifmuxer takes %d ms to mux photo", ms_since(t0));
  if (write_repacked(img, main.size, main.start) < 0) {
    printk("fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
    return -1;
  }
  printk("====exifmuxer takes %d ms to write", ms_since(t0));
  // In the still stream the thumbnail stays unmarked and can be fetched later; elsewhere both
  // front frames are dropped.
  if (img->stream_sel == 2) mark_used(main);
  else consume(img, main, thm);
  return 0;
}

// Copies the thumbnail frame to the sink byte for byte, with no EXIF header and no repacking.
int process_thumb(fmt_image_t* img, std::uint32_t t0) {
  Frame main, thm;
  int r = choose(img, 0, &main, &thm);
  if (r != 0) return r;
  if (thm.slot == 0 || thm.size == 0) return -1;
  if (fmt_write_stream(sink_ops(img), sink(img), thm.size, thm.start, img->bits_base, img->bits_limit) != 0) {
    printk("fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
    img->err = 1;
    return -1;
  }
  printk("====exifmuxer takes %d ms to write", ms_since(t0));
  consume(img, main, thm);
  return 0;
}

// Writes main picture and thumbnail together. The three-picture mode needs two calls on the same
// file: the first stores a zeroed reserve, the screennail in APP2 and the main picture; the second
// goes back and puts the real thumbnail into the reserve. g.phase tells the calls apart.
int process_full(Instance* in, fmt_image_t* img, std::uint32_t limit, std::uint32_t t0) {
  Frame main, thm;
  int r = choose(img, limit, &main, &thm);
  if (r != 0) return r;
  // Both frames are needed even in the second pass, which writes just the thumbnail.
  if (thm.slot == 0 || thm.size == 0 || main.slot == 0 || main.size == 0) return -1;
  printk("==> Picture Size: thm %x full %x", thm.size, main.size);
  const mw_stream_ops* ops = sink_ops(img);
  bool three = g.three_pic != 0;
  if (three && g.phase == 1) {
    // Second pass: the real thumbnail into the reserve of the first.
    if (g.reserve_dropped) {
      // The first pass left no IFD1 and no reserve, so there is no place to write to. The frames
      // are still consumed and the phase still ends.
      g.reserve_dropped = 0;
    } else {
      if (refuse_frame(img, thm, "thumbnail")) return -1;
      std::uint32_t len = thm.size - 34;
      // A thumbnail longer than the reserve would overwrite the screennail behind it. It is left
      // out, and its length in IFD1 is set to 0.
      bool fits = len <= g.thm_reserve;
      if (!fits)
        printk("exifmux: thumbnail of 0x%x bytes exceeds the reserve 0x%x, left out", len,
               static_cast<unsigned>(g.thm_reserve));
      // The length is patched in the file at the position put_ifd1() noted, in the byte order the
      // header was written with.
      if (ops->seek(sink(img), img->thm_len_pos, 0) < 0) {
        printk("fmt_exifmux_process(): p_sink->seek() fail.");
        img->err = 1;
        return -1;
      }
      (g.big_endian ? put_be32 : put_le32)(ops, sink(img), fits ? len : 0);
      if (fits) {
        if (ops->seek(sink(img), img->thm_pos, 0) < 0) {
          printk("fmt_exifmux_process(): p_sink->seek() fail.");
          img->err = 1;
          return -1;
        }
        if (write_thumb(img, thm) < 0) {
          printk("fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
          return -1;
        }
        img->thm_len = len;
      } else {
        img->thm_len = 0;
      }
    }
    g.phase = 0;
    dumps(img);
    consume(img, main, thm);
    return 0;
  }
  if (refuse_frame(img, main, "main") || refuse_frame(img, thm, three ? "screennail" : "thumbnail")) return -1;
  Needs n = calc_needs();
  Pic pic{img, main.size, 0, {}, {}, 0};
  pic.gps_status = read_gps(&pic.gps);
  if (three) {
    img->thm_width = 160;
    img->thm_height = 120;
    pic.thm_len = g.thm_reserve;
    pic.l = layout(n, true);
    g.reserve_dropped = 0;
    // With the default tables the reserve fits easily: 1024 + 1024 + 24576 - 4 = 26620. When many
    // tags are set it may not, and the picture then goes out without thumbnail and IFD1.
    if (pic.l.v >= 65536 || pic.l.h - pic.l.p + pic.l.v + pic.thm_len - 4 >= 65536) {
      printk("exifmux: Detect tb size 0x%x + header size 0x%x - 4 > APP1 max size 0xFFFF, discard ifd1 and thumbnail.",
             pic.thm_len, pic.l.h - pic.l.p + pic.l.v);
      pic.thm_len = 0;
      // The layout is computed again without IFD1, since dropping its entries and values can make
      // either area smaller.
      pic.l = layout(n, false);
      g.reserve_dropped = 1;
    }
  } else {
    // The length after repacking, with SOI. It has to be exact, as it goes into the APP1 length
    // before the thumbnail is written.
    pic.thm_len = thm.size - 34;
    pic.l = layout(n, true);
    if (pic.l.v >= 65536 || pic.l.h - pic.l.p + pic.l.v + pic.thm_len - 4 >= 65536) {
      printk("exifmux: Detect tb size 0x%x + header size 0x%x - 4 > APP1 max size 0xFFFF, discard ifd1 and thumbnail.",
             pic.thm_len, pic.l.h - pic.l.p + pic.l.v);
      pic.thm_len = 0;
      pic.l = layout(n, false);
    }
  }
  if (write_head(in, pic, n) < 0) return -1;
  if (three) {
    if (pic.thm_len != 0) {
      // Taken right after the head is written, so it is the thumbnail's place in the file; the
      // second pass seeks back to it.
      img->thm_pos = static_cast<std::uint32_t>(ops->getpos(sink(img)));
      img->thm_len = pic.thm_len;
      printk("====exifmuxer takes %d ms to mux 3 jpeg", ms_since(t0));
      // The reserve is written out in full because the APP1 length already counts it; the next
      // segment must begin right behind it.
      if (put_padding(ops, sink(img), pic.thm_len) != static_cast<int>(pic.thm_len)) {
        printk("fmt_exifmux_process(): p_sink->write() fail.");
        img->err = 1;
        return -1;
      }
    }
    // In this pass the second frame is the screennail, and it goes between APP1 and the main
    // picture's tables.
    if (write_app2(img, thm) < 0) return -1;
  } else {
    printk("====exifmuxer takes %d ms to mux photo", ms_since(t0));
    if (pic.thm_len != 0) {
      img->thm_pos = static_cast<std::uint32_t>(ops->getpos(sink(img)));
      img->thm_len = pic.thm_len;
      if (write_thumb(img, thm) < 0) {
        printk("fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
        return -1;
      }
    }
  }
  if (write_repacked(img, main.size, main.start) < 0) {
    printk("fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
    return -1;
  }
  printk("====exifmuxer takes %d ms to write", ms_since(t0));
  // Set after the whole file has gone out, so a failed first pass is followed by another first
  // pass.
  if (three) g.phase = 1;
  dumps(img);
  consume(img, main, thm);
  return 0;
}

// ------------------------------------------------------------------ ops

int exifmux_init(void) {
  void* block = nullptr;
  if (start_module(g.inited, g.max_inst * sizeof(Instance), &g.mutex, &block,
                   {"VLTA Exifmux was inited before", "VLTA Exifmux can't create mutex",
                    "FMT_EXIF: allocate context fail"}) < 0)
    return -1;
  g.inst = static_cast<Instance*>(block);
  // Files are written as "MM" from here on; the zero in Module applies just until init has run.
  g.big_endian = 1;
  g.inited = 1;
  return 0;
}

// Settings belong to the module, so they are taken with a null context. A call with a context
// changes nothing and returns 0.
int exifmux_set(ctx_format_t* ctx, std::uint32_t id, VP_INT value) {
  if (ctx != nullptr) return 0;
  if (!g.inited) return -1;
  MwMutexLock lock(g.mutex);
  return set_param(id, value);
}

int exifmux_get(ctx_format_t*, std::uint32_t, VP_INT) {
  if (g.inited) MwMutexLock lock(g.mutex);
  return -1;
}

// Claims the first free instance under the lock and clears it. Null arguments, a missing init or a
// full set of instances return -1 and leave the context without one.
int exifmux_open(ctx_format_t* ctx) {
  if (ctx == nullptr || ctx->record == nullptr || !g.inited) return -1;
  auto* img = static_cast<fmt_image_t*>(ctx->record);
  {
    MwMutexLock lock(g.mutex);
    Instance* in = nullptr;
    for (std::uint8_t i = 0; i < g.max_inst; ++i) {
      if (!g.inst[i].used) {
        in = &g.inst[i];
        *in = Instance{};
        in->index = i;
        in->used = 1;
        break;
      }
    }
    if (in == nullptr) {
      printk("VLTA exifmux has too many instances");
      return -1;
    }
    ctx->instance = in;
  }
  // The picture record decides the three-picture mode, replacing what EXIF_SET_3JPEG had chosen
  // before.
  if (img->three_pic != 0) {
    printk("3 JPEG mode turned on");
    g.three_pic = 1;
  } else {
    printk("3 JPEG mode turned off");
    g.three_pic = 0;
  }
  // The shared writer table is set to the byte order put_header() will use, so helpers that go
  // through it agree with the header.
  fmt_tiff_ops.mem_put16 = g.big_endian ? memput_be16 : memput_le16;
  fmt_tiff_ops.mem_put32 = g.big_endian ? memput_be32 : memput_le32;
  fmt_tiff_ops.put16 = g.big_endian ? put_be16 : put_le16;
  fmt_tiff_ops.put32 = g.big_endian ? put_be32 : put_le32;
  // The time is stamped at open, so pictures written through one open context carry the same date
  // strings.
  fmt_exif_datetime(img->date_str);
  return 0;
}

// Gives the areas of the last picture back and frees the instance for another open. Clearing the
// context's pointer makes a second close return -1.
int exifmux_close(ctx_format_t* ctx) {
  Instance* in = instance_of(ctx);
  if (in == nullptr || !g.inited) return -1;
  MwMutexLock lock(g.mutex);
  int r = 0;
  if (in->alloc) {
    r = mw_mpl_rel(MW_MPL_HEAP, in->head_raw);
    if (r != 0) printk("fmt_exifmux_close() release head mem fail %x", r);
    r = mw_mpl_rel(MW_MPL_HEAP, in->val_raw);
    if (r != 0) printk("fmt_exifmux_close() release info mem fail %x", r);
  }
  *in = Instance{};
  ctx->instance = nullptr;
  return r;
}

// Picks the work by mode and hands back its result: 0 for a picture written, 1 at the end of the
// stream, -1 for an error or a frame not ready, and -2 when the still stream has no main picture
// within the limit.
int exifmux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT limit, VP_INT) {
  const std::uint32_t t0 = now_ms();
  Instance* in = nullptr;
  {
    if (!g.inited) return -1;
    MwMutexLock lock(g.mutex);
    in = instance_of(ctx);
  }
  if (in == nullptr) return -1;
  auto* img = static_cast<fmt_image_t*>(ctx->record);
  auto lim = static_cast<std::uint32_t>(limit);
  switch (mode) {
    case EXIF_MODE_MAIN: return process_main(in, img, lim, t0);
    case EXIF_MODE_THUMB: return process_thumb(img, t0);
    case EXIF_MODE_FULL: return process_full(in, img, lim, t0);
    default: return -1;
  }
}

int exifmux_func(std::uint32_t sub, VP_INT arg) {
  static constexpr const char16_t* kExt[] = {u"JPG", nullptr};
  return format_func(sub, arg, kExt, FMT_KIND_MUXER, 1, "EXIFMUX fmt_exifmux_func() no such command 0x%x");
}

}  // namespace

// The members are filled by position, in the order init, set, get, open, close, process, func.
const mw_format_ops fmt_exifmux = {exifmux_init, exifmux_set, exifmux_get, exifmux_open,
                                   exifmux_close, exifmux_process, exifmux_func};

// Restores the default tables and clears inited, so set, open and process return -1 until init
// runs again.
void fmt_exifmux_reset(void) { g = Module{}; }

// Replaces the GPS reader for later pictures; null brings gps_get_info back.
void fmt_exif_set_gps_source(fmt_exif_gps_fn fn) { g_gps_source = fn; }

void fmt_exif_reset(void) {
  fmt_exifmux_reset();
  fmt_exifdemux_reset();
  fmt_exifedit_reset();
  fmt_dngmux_reset();
}
