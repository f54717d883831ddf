// The EXIF demuxer: parses a JPEG/EXIF file once into the image record (the
// full view, the IFD1 thumbnail and the APP2 screennail, the date, the
// orientation, the EXIF and GPS values) and copies one of its pictures into
// the DSP decoder's bitstream buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "exif_priv.h"
#include "mw/deps.h"
#include "mw/fmt_feed.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "sys/memmap.h"
#include "sys/printk.h"

using namespace exif;

namespace {

// The four Huffman tables of ITU-T T.81 Annex K.3 (class and id byte,
// sixteen counts, the values).
constexpr std::uint8_t kDcLuma[29] = {
    0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
};
constexpr std::uint8_t kAcLuma[179] = {
    0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01,
    0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1,
    0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27,
    0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6,
    0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4,
    0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
    0xf8, 0xf9, 0xfa,
};
constexpr std::uint8_t kDcChroma[29] = {
    0x01, 0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
};
constexpr std::uint8_t kAcChroma[179] = {
    0x11, 0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04, 0x04, 0x00, 0x01, 0x02,
    0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52,
    0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47,
    0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4,
    0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2,
    0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9,
    0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
    0xf8, 0xf9, 0xfa,
};

// The overflow message in feed spells this amount as the literal text 768K, so a change of the
// size needs a change of that text as well.
constexpr std::uint32_t kWork = kPjpegWorkBytes;  // the JPEG converter's work area
// A wider picture is still parsed completely; parse_file only takes its valid flag back at the
// end. The message there repeats the number as text.
constexpr std::uint32_t kMaxWidth = 4608;

// Names the picture parse_jpeg fills. It is separate from the EXIF_FEED_ values by which feed
// chooses what to copy.
enum Kind { kThumb = 0, kFull = 1, kScreen = 2 };

// State shared by all instances. The mutex guards the used array, and inited is set last in
// exifdemux_init, so the operations refuse to work until the array and the mutex exist.
struct Module {
  std::uint32_t inited = 0, max_inst = 2;
  // One 16-bit flag per instance, zero when free. An open context points straight at its flag, and
  // close clears it through that pointer.
  std::uint16_t* used = nullptr;  // instance array (pool 1)
  ID mutex = 0;
  // Set by the first transcode in feed, so the converter's standard tables are built once and only
  // when a picture needs them.
  bool pjpeg_ready = false;
};
Module g;

// A byte reader over the record's stream through a 256-byte page.
struct Reader {
  fmt_bytestream_t bs{};
  // The current file offset. fmt_exifdemux_parse points bs.pos at this member, so a copied Reader
  // would still move the original's offset; hand it on by reference.
  std::uintptr_t cell = 0;
  // Affects get16 and get32 only, and is set once the TIFF header is read. JPEG markers and
  // lengths are big-endian in every file and go through be16.
  bool le = false;
  std::uint32_t size() const { return static_cast<std::uint32_t>(bs.end); }
  std::uint32_t tell() const { return static_cast<std::uint32_t>(cell); }
  bool at_end() const { return cell >= bs.end; }
  void seek(std::uint32_t at) { fmt_bytestream_ops.seek(const_cast<fmt_bytestream_t*>(&bs), at, 0); }
  void skip(std::uint32_t n) { seek(tell() + n); }
  std::uint32_t u8() { return bs_get_byte(&bs); }
  std::uint32_t be16() { return bs_get_be16(&bs); }
  std::uint32_t be32() { return bs_get_be32(&bs); }
  std::uint32_t get16() { return le ? bs_get_le16(&bs) : bs_get_be16(&bs); }
  std::uint32_t get32() { return le ? bs_get_le32(&bs) : bs_get_be32(&bs); }
  // True only when all n bytes arrived; a short read counts as a failure.
  bool read(void* dst, std::uint32_t n) { return fmt_bytestream_ops.read(&bs, n, dst) == static_cast<int>(n); }
};

// Returns the caller's own buffer, so the call can stand directly among printk's arguments. At
// most 63 characters are taken, which leaves the last wide element zero as the terminator.
const char* narrow_name(const fmt_image_t* img, char (&buf)[64]) {
  char16_t wide[64] = {};
  mw_wcsncpy(wide, img->name, 63);
  mw_wcs_to_str(wide, buf);
  buf[63] = 0;
  return buf;
}

// The first byte selects the table to compare with, and any id other than the four cases counts as
// not standard. The length is compared before the bytes, so memcmp never runs past the constant
// table.
bool standard_table(const std::uint8_t* t, std::uint32_t len) {
  const std::uint8_t* std_tab = nullptr;
  std::uint32_t std_len = 0;
  switch (t[0]) {
    case 0x00: std_tab = kDcLuma, std_len = sizeof kDcLuma; break;
    case 0x01: std_tab = kDcChroma, std_len = sizeof kDcChroma; break;
    case 0x10: std_tab = kAcLuma, std_len = sizeof kAcLuma; break;
    case 0x11: std_tab = kAcChroma, std_len = sizeof kAcChroma; break;
    default: return false;
  }
  return len == std_len && std::memcmp(t, std_tab, len) == 0;
}

// A DHT segment's data (after its length field) holds standard tables only.
bool standard_dht(Reader& r, std::uint32_t data_len) {
  // 416 is all four tables in one segment, 2 * 29 + 2 * 179; 29 and 179 are a single DC or AC
  // table. Any other size is answered with false without reading, which also keeps the read within
  // buf.
  if (data_len != 416 && data_len != 29 && data_len != 179) return false;
  std::uint8_t buf[416];
  if (!r.read(buf, data_len)) return false;
  std::uint32_t at = 0;
  while (at < data_len) {
    // The class byte and the sixteen counts must be there before the counts are summed.
    if (at + 17 > data_len) return false;
    std::uint32_t n = 17;
    // The counts add up to the number of values behind the 17 head bytes: a 29-byte table has 12
    // of them. The sum then tells where the next table of the segment starts.
    for (int i = 1; i <= 16; ++i) n += buf[at + i];
    if (at + n > data_len || !standard_table(buf + at, n)) return false;
    at += n;
  }
  return true;
}

// Any kind other than kThumb and kFull gives the screennail.
exif_picture_t& picture(fmt_image_t* img, int kind) {
  return kind == kThumb ? img->thumb : kind == kFull ? img->full : img->screen;
}

// Scans one JPEG stream up to its SOS: 0, -1 at the file's end, -3 for a
// stream the DSP cannot take.
int parse_jpeg(fmt_image_t* img, Reader& r, int kind, std::uint32_t base) {
  // base is the file offset that becomes offset 0 of the stream feed lays out, that is, the place
  // of the SOI. Recorded segment positions are relative to it, so they stay right after the copy
  // into the decoder's buffer.
  exif_picture_t& pic = picture(img, kind);
  exif_segment_table_t& s = pic.seg;
  int dqt = 0, dht = 0, sof = 0, sos = 0;
  char name[64];
  for (;;) {
    if (r.at_end()) {
      printk("Exifdemux: EOS, no FFDA?! %s", narrow_name(img, name));
      return -1;
    }
    std::uint32_t c = r.u8();
    // Bytes that are not 0xff are skipped, so the scan picks up again at the next possible marker.
    if (c != 0xff) continue;
    std::uint32_t m = r.u8();
    while (m == 0xff && !r.at_end()) m = r.u8();
    // SOI, a stuffed zero and the restart markers have no length field; reading one for them would
    // take picture data for a segment size.
    if (m == 0xd8 || m == 0x00 || (m >= 0xd0 && m <= 0xd7)) continue;
    // The remaining frame types are refused at once. 0xc4 is the Huffman table segment, and 0xc8
    // and 0xcc are not frame headers either; those two are stepped over by their length like any
    // unknown segment.
    if (m >= 0xc5 && m <= 0xcf && m != 0xc8 && m != 0xcc) {
      printk("Exifdemux: %x%x Found", 0xffu, m);
      return -3;
    }
    if (m >= 0xc1 && m <= 0xc3) {
      printk("Exifdemux: We do not support SOF%d now, pos %x", static_cast<int>(m - 0xc0), r.tell() - 2);
      return -3;
    }
    std::uint32_t len = r.be16();
    std::uint32_t at = r.tell();  // just behind the length field
    // Example: with the first segment's marker at file offset 20000 and base 19998, at is 20004
    // and pos is 6: two bytes each for SOI, marker and length field.
    std::uint32_t pos = at - base;
    // The length counts its own two bytes, so the segment ends at at - 2 + len. A length below 2
    // would make the seek at the loop's end stand still or go back into the field, and the scan
    // might not advance.
    if (len < 2 || at - 2 + len > r.size()) {
      printk("Exifdemux: EOS, no FFDA?! %s", narrow_name(img, name));
      return -1;
    }
    switch (m) {
      case 0xc4:
        if (s.dht_num >= 4) {
          printk("Exifdemux: Too many DHTs, max number is 4");
          return -3;
        }
        // The position points behind the length field, while the stored length still includes its
        // two bytes. The other segments are recorded in the same way.
        s.dht_pos[s.dht_num] = pos, s.dht_len[s.dht_num] = len;
        ++s.dht_num;
        ++dht;
        // A table that is not standard does not refuse the picture. It sets transcode to -1, on
        // which feed converts the picture before the decoder gets it.
        if (!standard_dht(r, len - 2)) {
          printk("Exifdemux: !DHT found@ 0x%x %x %x", at - 4, len, kind);
          pic.transcode = -1;
        }
        break;
      case 0xc0: {
        std::uint32_t precision = r.u8();
        if (precision != 8) {
          printk("Exifdemux: Precision != 8. Not support  %x, pos %x", precision, at);
          return -3;
        }
        s.sof_pos = pos, s.sof_len = len;
        // SOF stores the height before the width. For the full view these values replace the ones
        // the EXIF IFD may have put there, since APP1 is parsed earlier.
        pic.height = pic.frame.height = r.be16();
        pic.width = pic.frame.width = r.be16();
        std::uint32_t comps = r.u8();
        // Exactly three components are taken, so a greyscale picture with one is refused.
        if (comps != 3) {
          printk("Exifdemux: Need 3 components. Not support %x , pos %x", comps, at);
          return -3;
        }
        std::uint8_t samp[3] = {};
        for (int i = 0; i < 3; ++i) {
          // Each component has three bytes: its id, the sampling factors and the quantisation
          // table number. Only the factors are kept.
          r.u8();
          samp[i] = static_cast<std::uint8_t>(r.u8());
          r.u8();
        }
        // The high half of the byte is the horizontal factor, the low half the vertical one: 0x21
        // gives 2 and 1.
        pic.frame.h_samp = samp[0] >> 4, pic.frame.v_samp = samp[0] & 15;
        if (kind == kFull) img->luma_samp = samp[0];
        // Luma has to be 2x1 or 2x2; a picture with 0x11, for instance, ends here with -3. The
        // full view's value has already been recorded in luma_samp by then.
        if (samp[0] != 0x21 && samp[0] != 0x22) {
          printk("Exifdemux: Subsample error, Not support  Y (%d, %d); Cb (%d, %d); Cr (%d, %d).", samp[0] >> 4,
                 samp[0] & 15, samp[1] >> 4, samp[1] & 15, samp[2] >> 4, samp[2] & 15);
          return -3;
        }
        ++sof;
        break;
      }
      case 0xda:
        s.sos_pos = pos, s.sos_len = len;
        ++sos;
        // The scan data needs a quantisation table, a Huffman table and a frame header ahead of
        // it. This is the sole way out with 0, so a successful parse means all three were seen and
        // the frame's size is set.
        if (dqt == 0 || dht == 0 || sof == 0) {
          printk("insufficient maker. DQT %d DHT %d SOF %d SOS %d", dqt, dht, sof, sos);
          return -3;
        }
        return 0;
      case 0xdb:
        if (s.dqt_num >= 3) {
          printk("Exifdemux: Too many DQTs, max number is 3");
          return -3;
        }
        s.dqt_pos[s.dqt_num] = pos, s.dqt_len[s.dqt_num] = len;
        ++s.dqt_num;
        ++dqt;
        break;
      case 0xdd:
        s.dri_pos = pos, s.dri_len = len;
        pic.frame.restart_interval = r.be16();
        break;
      default: break;
    }
    // Seeks from the length field and not from where the case stopped reading, so a case may read
    // as much or as little of its segment as it likes.
    r.seek(at - 2 + len);
  }
}

// The APP1 segment's bounds, in TIFF offsets: what an IFD, a value or the
// thumbnail may reach.
struct Tiff {
  std::uint32_t base = 0;  // file offset of the TIFF header
  std::uint32_t limit = 0;  // TIFF offset where APP1 ends
  // Written without off + size, which could wrap: 0xfffffff0 plus 0x20 would come out as 0x10 and
  // pass. The first comparison also keeps limit - off from going below zero.
  bool inside(std::uint32_t off, std::uint32_t size) const { return off <= limit && size <= limit - off; }
};

// One 12-byte directory entry. value holds either the value itself or its TIFF offset, depending
// on value_bytes; field is a plain file offset.
struct Entry {
  std::uint32_t tag, type, count, value, field;  // field: file offset of the value word
};

Entry get_entry(Reader& r) {
  Entry e{};
  tiff_get_entry(&r.bs, &e.tag, &e.type, &e.count, &e.value);
  // The value word is the last four bytes of the entry: for an entry at 1000 the reader now stands
  // at 1012, and field is 1008.
  e.field = r.tell() - 4;
  return e;
}

// Counted wide: a count whose size passes 2^32 must not wrap to an inline
// value of four bytes or less.
std::uint32_t value_bytes(const Entry& e) {
  // An unknown type counts as one byte per item. Example: 0x40000001 items of four bytes make
  // 0x100000004, which would wrap to 4 and look inline; held at 0xffffffff it fails the check
  // against APP1's end instead.
  const std::uint64_t n = std::uint64_t{e.count} * std::max<std::uint32_t>(type_size(e.type), 1);
  return n > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(n);
}

// Reads n bytes of an out-of-line value, back at the entry list afterwards;
// false (nothing read) when the value is not inside APP1.
bool read_value(Reader& r, const Tiff& t, const Entry& e, void* dst, std::uint32_t n) {
  // n is the size of the destination, not the entry's own count, and value is taken as an offset
  // even when the entry claims a short value. The bytes stay in file order.
  if (!t.inside(e.value, n)) return false;
  std::uint32_t back = r.tell();
  r.seek(t.base + e.value);
  bool ok = r.read(dst, n);
  r.seek(back);
  return ok;
}

// Unlike read_value, this turns both numbers into the machine's order through get32. When the
// value is outside APP1, out keeps what it had, which is zero after clear_parse.
bool read_rational(Reader& r, const Tiff& t, const Entry& e, std::uint32_t* out) {
  if (!t.inside(e.value, 8)) return false;
  std::uint32_t back = r.tell();
  r.seek(t.base + e.value);
  out[0] = r.get32();
  out[1] = r.get32();
  r.seek(back);
  return true;
}

// Where an entry's value lies in the file: its own field up to four bytes.
std::uint32_t value_pos(const Tiff& t, const Entry& e) { return value_bytes(e) <= 4 ? e.field : t.base + e.value; }

// The entry count of an IFD whose whole directory lies inside APP1; -1
// otherwise.
int ifd_count(Reader& r, const Tiff& t, std::uint32_t off, const char* what) {
  // Checked before the seek, so the count itself is read from inside APP1.
  if (!t.inside(off, 2)) {
    printk("Exifdemux: %s at 0x%x outside APP1", what, off);
    return -1;
  }
  r.seek(t.base + off);
  std::uint32_t n = r.get16();
  // Twelve bytes per entry and four for the offset of the next IFD: 10 entries need 124 bytes
  // behind the count. Even 65535 entries stay far below 32 bits. On success the reader is left at
  // the first entry, where the callers' loops go on.
  if (!t.inside(off + 2, 12 * n + 4)) {
    printk("Exifdemux: %s of %u entries outside APP1", what, n);
    return -1;
  }
  return static_cast<int>(n);
}

void get_exif_ifd(fmt_image_t* img, Reader& r, const Tiff& t, std::uint32_t off) {
  int n = ifd_count(r, t, off, "EXIF IFD");
  if (n < 0) return;
  img_exif_info_t& x = img->exif_info;
  // The loop reads entries one after another from the stream, so a case that follows an offset
  // must bring the reader back to the list before the next round.
  for (int i = 0; i < n; ++i) {
    Entry e = get_entry(r);
    // The fields are pairs of 32-bit numbers, some of them signed, hence the cast. A pair that
    // cannot be read stays zero, and the loop goes on with the next tag.
    auto rational = [&](auto* field) { read_rational(r, t, e, reinterpret_cast<std::uint32_t*>(field)); };
    switch (e.tag) {
      case 0x829a: rational(x.exposure_time); break;
      case 0x829d: rational(x.f_number); break;
      case 0x920a: rational(x.focal_length); break;
      case 0x9201: rational(x.shutter_speed); break;
      case 0x9202: rational(x.aperture); break;
      case 0x9204: rational(x.exposure_bias); break;
      case 0x9205: rational(x.max_aperture); break;
      case 0xa215: rational(x.exposure_index); break;
      case 0xa404: rational(x.digital_zoom); break;
      case 0x9206: rational(x.subject_distance); break;
      case 0xa40c: x.subject_distance_range = static_cast<std::uint16_t>(e.value); break;
      case 0x8822: x.exposure_program = e.value; break;
      case 0x9207: x.metering_mode = static_cast<std::uint16_t>(e.value); break;
      case 0x9208: x.light_source = static_cast<std::uint16_t>(e.value); break;
      case 0xa001: x.color_space = static_cast<std::uint16_t>(e.value); break;
      case 0xa217: x.sensing_method = static_cast<std::uint16_t>(e.value); break;
      case 0x9209: x.flash = static_cast<std::uint16_t>(e.value); break;
      case 0xa402: x.exposure_mode = static_cast<std::uint16_t>(e.value); break;
      // Two tags fill the same field; when a file has both, the later entry wins.
      case 0x8827: case 0x8833: x.iso = static_cast<std::uint16_t>(e.value); break;
      case 0xa000: {
        std::uint32_t back = r.tell();
        // The four version characters lie in the value word itself. They are read from the file
        // again so that they keep their order in files of either byte order.
        r.seek(e.field);
        r.read(x.flashpix_version, 4);
        r.seek(back);
        break;
      }
      case 0xa300: case 0xa301: {
        std::uint32_t back = r.tell();
        r.seek(e.field);
        // A single byte stands first in the value word in both byte orders, so it is read at field
        // and not picked out of e.value.
        std::uint16_t v = static_cast<std::uint16_t>(r.u8());
        r.seek(back);
        (e.tag == 0xa300 ? x.file_source : x.scene_type) = v;
        break;
      }
      // Provisional: the frame header of the full view overwrites width and height, and a file
      // whose full view fails to parse is marked invalid.
      case 0xa002: img->full.width = e.value; break;
      case 0xa003: img->full.height = e.value; break;
      case 0x927c:
      case 0xa40b: {
        // Only place and length are kept, not the contents. The position is a file offset, inside
        // the entry itself for up to four bytes.
        std::uint32_t len = value_bytes(e), pos = value_pos(t, e);
        if (len > 4 && !t.inside(e.value, len)) break;  // a value outside APP1 is not there
        if (e.tag == 0x927c) img->mknote_len = len, img->mknote_pos = pos;
        else img->devset_len = len, img->devset_pos = pos, img->devset_desc = static_cast<std::int32_t>(pos);
        break;
      }
      default: break;
    }
  }
}

void get_gps_ifd(fmt_image_t* img, Reader& r, const Tiff& t, std::uint32_t off) {
  int n = ifd_count(r, t, off, "GPS IFD");
  if (n < 0) return;
  // Set only after the directory's bounds have been checked, so a GPS pointer to a place outside
  // APP1 leaves it zero.
  img->gps_present = 1;
  exif_gps_values_t& g2 = img->gps;
  for (int i = 0; i < n; ++i) {
    Entry e = get_entry(r);
    auto ref = [&](char* out) {
      // Takes the reference letter and the byte after it straight from the value word, in file
      // order.
      std::uint32_t back = r.tell();
      r.seek(e.field);
      out[0] = static_cast<char>(r.u8());
      out[1] = static_cast<char>(r.u8());
      r.seek(back);
    };
    // Rationals are copied unconverted, 8 bytes for one and 24 for three, so whoever reads them
    // needs the record's byte_order.
    auto raw = [&](std::uint8_t* out, std::uint32_t size) { read_value(r, t, e, out, size); };
    // A value outside APP1 is not there: nothing is recorded.
    auto var = [&](std::uint32_t* len, std::uint32_t* pos) {
      const std::uint32_t bytes = value_bytes(e);
      if (bytes > 4 && !t.inside(e.value, bytes)) return;
      *len = e.count;
      *pos = value_pos(t, e);
    };
    switch (e.tag) {
      case 0: g2.version = e.value; break;
      case 1: ref(g2.lat_ref); break;
      case 3: ref(g2.lon_ref); break;
      case 9: ref(g2.status); break;
      case 10: ref(g2.measure_mode); break;
      case 12: ref(g2.speed_ref); break;
      case 14: ref(g2.track_ref); break;
      case 16: ref(g2.img_dir_ref); break;
      case 19: ref(g2.dest_lat_ref); break;
      case 21: ref(g2.dest_lon_ref); break;
      case 23: ref(g2.dest_bearing_ref); break;
      case 25: ref(g2.dest_distance_ref); break;
      case 5: g2.alt_ref = static_cast<std::uint8_t>(e.value >> 24); break;
      case 2: raw(g2.lat, 24); break;
      case 4: raw(g2.lon, 24); break;
      case 7: raw(g2.time_stamp, 24); break;
      case 20: raw(g2.dest_lat, 24); break;
      case 22: raw(g2.dest_lon, 24); break;
      case 6: raw(g2.alt, 8); break;
      case 11: raw(g2.dop, 8); break;
      case 13: raw(g2.speed, 8); break;
      case 15: raw(g2.track, 8); break;
      case 17: raw(g2.img_dir, 8); break;
      case 24: raw(g2.dest_bearing, 8); break;
      case 26: raw(g2.dest_distance, 8); break;
      case 8: var(&g2.satellites_len, &g2.satellites_pos); break;
      case 18: var(&g2.map_datum_len, &g2.map_datum_pos); break;
      case 27: var(&g2.processing_len, &g2.processing_pos); break;
      case 28: var(&g2.area_len, &g2.area_pos); break;
      // Ten characters of the form YYYY:MM:DD and a zero.
      case 29: raw(reinterpret_cast<std::uint8_t*>(g2.date_stamp), 11); break;
      case 30: g2.differential = static_cast<std::uint16_t>(e.value); break;
      default: break;
    }
  }
}

// The file's modification time when it has no DateTime.
void date_from_file(fmt_image_t* img) {
  ff_stat_t st{};
  ff_stat(img->name, &st);
  // FAT packing: the date has 7 bits of years since 1980, 4 of month and 5 of day; the time has 5
  // bits of hours, 6 of minutes and 5 of two-second steps. Example: date 0x5a6f and time 0x6bca
  // give 2025:03:15 13:30:20. The text is 19 characters, so with its zero it fills the 20 bytes.
  const unsigned d = st.kit.mdate, t = st.kit.mtime;
  std::snprintf(img->date_str, 20, "%.4u:%.2u:%.2u %.2u:%.2u:%.2u", 1980 + (d >> 9 & 0x7f), d >> 5 & 15, d & 31,
                t >> 11 & 31, t >> 5 & 63, 2 * (t & 31));
}

// The EXIF block, the reader at the APP1 data of len bytes: 0, or -1 for a
// block whose TIFF header is wrong.
int parse_app1(fmt_image_t* img, Reader& r, std::uint32_t len) {
  std::uint32_t exif = r.be32();
  // A wrong signature or pad byte is only logged; the TIFF header test below is what refuses the
  // block.
  if (exif != 0x45786966u) printk("Exifdemux: Expecting EXIF! %x", exif);
  r.u8();
  if (r.u8() != 0) printk("Exifdemux: Pad should be 00");
  Tiff t;
  // Offsets inside the block count from here, behind the six bytes of signature and padding.
  t.base = r.tell();
  // 1000 bytes of APP1 data leave a limit of 994. With fewer than six the limit is 0, and no
  // directory passes ifd_count.
  t.limit = len >= 6 ? len - 6 : 0;
  int order = tiff_read_header(&r.bs);
  if (order < 0) {
    printk("Exifdemux: tiff_get_header fail");
    return -1;
  }
  r.le = order == 1;
  // Kept in the record because the GPS values are stored as they lie in the file.
  img->byte_order = static_cast<std::uint8_t>(order);
  std::uint32_t ifd0 = r.get32();
  // The loop over IFD0 only notes these offsets. They are followed afterwards, because the offset
  // of IFD1 has to be read right behind the last entry.
  std::uint32_t date_off = 0, exif_off = 0, gps_off = 0, next = 0;
  bool has_date = false, has_exif = false, has_gps = false;
  int n = ifd_count(r, t, ifd0, "IFD0");
  if (n >= 0) {
    for (int i = 0; i < n; ++i) {
      Entry e = get_entry(r);
      switch (e.tag) {
        case 0x0112:
          img->orientation = e.value & 0xff;
          // The file offset of the value word, not a TIFF offset.
          img->orientation_pos = e.field;
          break;
        // The whole 20-byte text must lie inside APP1; otherwise the file's own time is used, as
        // if the tag were missing.
        case 0x0132: date_off = e.value, has_date = t.inside(e.value, 20); break;
        case 0x8769: exif_off = e.value, has_exif = true; break;
        case 0x8825: gps_off = e.value, has_gps = true; break;
        default: break;
      }
    }
    next = r.get32();
  }
  if (has_date) {
    r.seek(t.base + date_off);
    r.read(img->date_str, 20);
    img->date_str[19] = 0;
  } else {
    date_from_file(img);
  }
  if (has_exif) {
    // Says that IFD0 points to an EXIF IFD, not that it could be read: get_exif_ifd may still turn
    // it down and leave the values zero.
    img->exif_present = 1;
    get_exif_ifd(img, r, t, exif_off);
  }
  if (has_gps) get_gps_ifd(img, r, t, gps_off);
  // Zero ends the chain of directories in TIFF, and it is also the value left when IFD0 could not
  // be read. Offsets up to 12 are treated alike.
  if (next <= 12) {
    printk("Exifdemux: No IFD1");
    return 0;
  }
  n = ifd_count(r, t, next, "IFD1");
  std::uint32_t thm_off = 0, thm_len = 0;
  // With a refused IFD1 n is -1, the loop does not run, and the zero length leads to the return
  // below. A missing thumbnail is no error.
  for (int i = 0; i < n; ++i) {
    Entry e = get_entry(r);
    if (e.tag == 0x0201) thm_off = e.value;
    if (e.tag == 0x0202) thm_len = e.value;
  }
  if (thm_len < 4 || !t.inside(thm_off, thm_len)) return 0;
  // The position skips the thumbnail's SOI, which feed writes itself, while the length still
  // counts it. Example: base 12, offset 1000 and length 5000 give position 1014, from which feed
  // reads 4998 bytes.
  img->thumb.pos = t.base + thm_off + 2;
  img->thumb.length = thm_len;
  r.seek(img->thumb.pos);
  int pr = parse_jpeg(img, r, kThumb, img->thumb.pos - 2);
  if (pr < 0) {
    printk("Exifdemux: TMB Unsupported %d", pr);
    // Drops the half-filled record too. The zero length makes parse_file put the full view in its
    // place, so a bad thumbnail does not cost the whole picture.
    img->thumb = exif_picture_t{};
  }
  return 0;
}

// parsed is set for refused files as well, so that exifdemux_process does not parse them again at
// each call; fmt_exifdemux_parse may take it back at its end.
void mark(fmt_image_t* img, bool valid) {
  img->parsed = 1;
  img->valid = valid ? 1 : 0;
}

int parse_file(fmt_image_t* img, Reader& r) {
  char name[64];
  narrow_name(img, name);
  // A file without SOI returns 0 but is marked invalid, so callers have to look at valid and not
  // only at the result.
  if (r.be16() != 0xffd8) {
    printk("Cannot found SOI");
    mark(img, false);
    return 0;
  }
  bool app1_done = false;
  while (!r.at_end()) {
    std::uint32_t at = r.tell();
    std::uint32_t marker = r.be16();
    std::uint32_t len = r.be16();
    // The length field begins at at + 2, so the next marker is at at + 2 + len and must not lie
    // past the file's end.
    if (len == 0 || len >= r.size() || at + 2 + len > r.size()) {
      printk("Exifdemux: %s tag 0x%x len %d > fsize %d or == 0", narrow_name(img, name), marker,
             static_cast<int>(len), static_cast<int>(r.size()));
      mark(img, false);
      return -1;
    }
    std::uint32_t end = at + 2 + len;
    if (marker == 0xffe1) {
      // Only the first APP1 is parsed; further ones are stepped over.
      if (!app1_done) {
        app1_done = true;
        if (parse_app1(img, r, len - 2) < 0) {
          printk("parse app1 fail");
          mark(img, false);
          return -1;
        }
      }
    } else if (marker == 0xffe2) {
      if (!img->screen_present) {
        // A screennail begins with its own SOI; the feed lays the APP2 data
        // from that SOI on, so its segments count from there.
        if (len > 4 && r.be16() == 0xffd8) {
          img->screen = exif_picture_t{};
          if (parse_jpeg(img, r, kScreen, at + 4) == 0) {
            img->screen_present = 1;
            // at + 4 is the screennail's SOI, and the position stands behind it as for the other
            // pictures. The length is the segment's data with the SOI.
            img->screen.pos = at + 6;
            img->screen.length = len - 2;
          } else {
            img->screen = exif_picture_t{};
          }
        }
      } else {
        // Once a screennail is found, each later APP2 counts as its continuation and adds its data
        // without the length field.
        img->screen.length += len - 2;
      }
    } else if (marker >= 0xffe0 && marker <= 0xffef) {
      if (marker == 0xffed) img->iptc_len = len - 2, img->iptc_pos = at + 4;
    } else {
      // The first marker that is not an APPn begins the full view. The reader goes back to it
      // because parse_jpeg looks for the 0xff itself.
      r.seek(at);
      img->full.pos = at;
      // The two added bytes are the SOI that feed writes in front. With 3000000 bytes and at 20000
      // the length is 2980002, so the APPn segments before at are left out of the copy.
      img->full.length = r.size() - at + 2;
      int pr = parse_jpeg(img, r, kFull, at - 2);
      if (pr < 0) {
        printk("Exifdemux: Full Unsupported %d", pr);
        mark(img, false);
        return pr;
      }
      break;
    }
    r.seek(end);
  }
  if (img->full.length == 0) {
    printk("Exifdemux: EOS, no FFDA?! %s", narrow_name(img, name));
    mark(img, false);
    return -1;
  }
  if (!app1_done) date_from_file(img);
  // Pictures that are not there are shown by the full view.
  if (img->thumb.length == 0) img->thumb = img->full;
  // screen_present stays 0, which makes feed take the ordinary path for the full view and not the
  // one that joins APP2 pieces.
  if (!img->screen_present) img->screen = img->full;
  img->width = img->full.width;
  img->height = img->full.height;
  img->thm_width = img->thumb.width;
  img->thm_height = img->thumb.height;
  mark(img, true);
  std::uint64_t pixels = std::uint64_t{img->full.width} * img->full.height;
  // The size limits come after the record is complete, so a blocked picture keeps its dimensions
  // and date and the result is still 0. Example: 4608 x 3456 is 15925248 pixels, which passes with
  // 128 MB or more of memory and is blocked with less.
  if (img->full.width > kMaxWidth) {
    printk("Exifdemux: Block the JPEG %s which width > 4608", name);
    img->valid = 0;
  } else if (memmap.total < (128u << 20) && pixels > 12000000u) {
    printk("Exifdemux: Block the JPEG %s which total pixel > 12M", name);
    img->valid = 0;
  } else if (pixels > 16000000u) {
    printk("Exifdemux: Block the JPEG %s which total pixel > 16M", name);
    img->valid = 0;
  }
  return 0;
}

// Clears what the parse fills; the record's own fields stay.
void clear_parse(fmt_image_t* img) {
  img->parsed = img->valid = 0;
  img->err = 0;
  img->width = img->height = img->thm_width = img->thm_height = 0;
  img->orientation = 0;
  std::memset(img->date_str, 0, sizeof img->date_str);
  img->devset_desc = 0;
  img->exif_info = img_exif_info_t{};
  img->exif_present = img->gps_present = img->byte_order = 0;
  img->screen_present = 0;
  img->orientation_pos = img->luma_samp = 0;
  // The segment counters start again with this. Left over from an earlier parse they would run
  // into the table limits, and an old transcode mark would stay.
  img->full = img->thumb = img->screen = exif_picture_t{};
  img->mknote_len = img->mknote_pos = img->devset_len = img->devset_pos = 0;
  img->iptc_len = img->iptc_pos = 0;
  img->gps = exif_gps_values_t{};
}

// ------------------------------------------------------------------ feed

int feed(fmt_image_t* img, std::uint32_t what) {
  const mw_stream_ops* ops = img->p_source.ops;
  STREAM_CONTEXT* h = img->p_source.handle;
  const int obj = static_cast<int>(img->obj_id);
  bool screen = what == EXIF_FEED_SCREEN && img->screen_present;
  if (what == EXIF_FEED_SCREEN && !screen) printk("No screennail, show fullview");
  exif_picture_t& pic = what == EXIF_FEED_THUMB ? img->thumb : screen ? img->screen : img->full;
  // Aligned before the pointer is read, so the picture starts on the aligned address.
  fmt_align_bits_wp(obj, 32);
  std::uint32_t wp = iavobj_get_bits_wp(obj);
  std::uint32_t room = img->bits_limit > wp ? img->bits_limit - wp : 0;
  // The full view asks for the whole file size. That is never less than its length, since at least
  // the file's SOI lies before its position.
  std::uint32_t need = what == EXIF_FEED_FULL || (what == EXIF_FEED_SCREEN && !screen) ? img->fsize : pic.length;
  bool transcode = pic.transcode == -1;
  // The converter's work area is added to the demand here, although its memory is taken from a
  // pool further down. The test for length 2 protects the length - 2 of the copy.
  if (need + (transcode ? kWork : 0) > room || pic.length < 2) {
    const char* which = what == EXIF_FEED_FULL || (!screen && what == EXIF_FEED_SCREEN) ? "FULL_VIEW" : "THUMBNAIL";
    if (transcode) printk("Exifdemux: %s size %d + 768K > IAV Buffer size %d, IAV Buffer overflow!", which,
                          static_cast<int>(need), static_cast<int>(room));
    else printk("Exifdemux: %s size %d > IAV Buffer size %d, IAV Buffer overflow!", which, static_cast<int>(need),
                static_cast<int>(room));
    // The buffer was small, not the file: it stays valid for a larger one.
    img->err = 1;
    return -1;
  }
  auto* dst = static_cast<std::uint8_t*>(dram_span(wp, pic.length));
  if (screen) {
    // Four bytes before the position is the length field of the first APP2 piece, where the loop
    // below starts.
    if (ops->seek(h, img->screen.pos - 4, 0) < 0) {
      printk("fmt_exifdemux_process(): p_source->seek() fail.");
      img->err = 1;
    }
    // Every APP2 piece's data behind the one before, within the length.
    std::uint32_t got = 0;
    std::uint8_t word[2];
    while (got < pic.length) {
      if (ops->read(h, 2, word) != 2) break;
      std::uint32_t len = static_cast<std::uint32_t>(word[0]) << 8 | word[1];
      if (len < 2) break;
      // Never more than the room spanned by dst, whatever the pieces' own lengths say. The check
      // above it keeps len - 2 from wrapping.
      std::uint32_t n = std::min(len - 2, pic.length - got);
      if (ops->read(h, n, dst + got) != static_cast<int>(n)) {
        printk("fmt_exifdemux_process(): p_source->read() fail.");
        img->err = 1;
        break;
      }
      got += n;
      // Only an APP2 directly behind this piece continues the picture. Its marker is consumed
      // here, so the next round starts at a length field again.
      if (ops->read(h, 2, word) != 2 || word[0] != 0xff || word[1] != 0xe2) break;
    }
  } else {
    // Positions point behind the SOI, so it is put in by hand and the file's data follows from the
    // third byte.
    dst[0] = 0xff;
    dst[1] = 0xd8;
    if (ops->seek(h, pic.pos, 0) < 0) {
      printk("fmt_exifdemux_process(): p_source->seek() fail.");
      img->err = 1;
    }
    if (ops->read(h, pic.length - 2, dst + 2) != static_cast<int>(pic.length - 2)) {
      printk("fmt_exifdemux_process(): p_source->read() fail.");
      img->err = 1;
    }
  }
  std::uint32_t length = pic.length;
  if (transcode) {
    if (!g.pjpeg_ready) {
      pjpeg_build_std_tables();
      g.pjpeg_ready = true;
    }
    void* work = nullptr;
    void* raw = nullptr;
    // Starts as a failure, so that missing work memory ends in the same branch as a failed
    // conversion.
    int r = -1;
    if (mw_mpl_get(MW_MPL_FW_HEAP, &work, &raw, kWork) >= 0 && work != nullptr) {
      // Converted in place: the new picture may use all the room.
      r = pjpeg_convert(static_cast<std::uint8_t*>(dram_span(wp, room)), work, kWork, room, &pic.frame, &pic.seg);
      mw_mpl_rel(MW_MPL_FW_HEAP, raw);
    }
    if (r < 0) {
      printk("fmt_exifdemux_process() transcode fail");
      // Unlike a buffer that is too small, this marks the picture itself: later process calls
      // return before feeding it.
      img->valid = 0;
      img->err = 1;
      return -1;
    }
    length = static_cast<std::uint32_t>(r);
  }
  // The write pointer moves past the picture only here, by the converted size after a transcode.
  // The earlier error returns leave it where the first alignment put it.
  iavobj_update_bits_wp(obj, length);
  fmt_align_bits_wp(obj, 32);
  return 0;
}

// ------------------------------------------------------------------ ops

int exifdemux_init(void) {
  void* block = nullptr;
  if (start_module(g.inited, g.max_inst * sizeof(std::uint16_t), &g.mutex, &block,
                   {"VLTA exifdemux fmt was inited before", "VLTA exifdemux fmt can't create mutex",
                    "FMT: allocate exifdemux fmt contex fail"}) < 0)
    return -1;
  g.used = static_cast<std::uint16_t*>(block);
  g.inited = 1;
  return 0;
}

int exifdemux_setget(ctx_format_t* ctx, std::uint32_t, VP_INT) {
  // No setting is supported: the mutex is taken and released at once, and the answer is -1 in
  // every case.
  if (ctx != nullptr && g.inited) MwMutexLock lock(g.mutex);
  return -1;
}

int exifdemux_open(ctx_format_t* ctx) {
  if (ctx == nullptr || ctx->record == nullptr || !g.inited) return -1;
  auto* img = static_cast<fmt_image_t*>(ctx->record);
  MwMutexLock lock(g.mutex);
  std::uint32_t i = 0;
  while (i < g.max_inst && g.used[i]) ++i;
  if (i == g.max_inst) {
    printk("VLTA exifdemux fmt has too many instances");
    return -1;
  }
  img->err = 0;
  if (img->p_source.ops == nullptr || img->p_source.ops->open(img->p_source.handle, img->name, u"r") < 0) {
    char name[64];
    printk("fmt_exifdemux_open(): p_strio_new->open(%s) fail.", narrow_name(img, name));
    return -1;  // the instance stays free: a refused open leaves nothing to close
  }
  // The flag is set only after the stream has opened. The mutex is held from the search until
  // here, so two opens cannot pick the same slot.
  g.used[i] = 1;
  ctx->instance = &g.used[i];
  return 0;
}

int exifdemux_close(ctx_format_t* ctx) {
  if (ctx == nullptr || ctx->instance == nullptr || !g.inited) return -1;
  auto* img = static_cast<fmt_image_t*>(ctx->record);
  MwMutexLock lock(g.mutex);
  int r = 0;
  // A stream that fails to close still gives its instance back; the failure only shows in the
  // result.
  if (img->p_source.ops->close(img->p_source.handle) < 0) {
    printk("fmt_exifdemux_close(): p_strio_new->close() fail.");
    r = -1;
  }
  *static_cast<std::uint16_t*>(ctx->instance) = 0;
  ctx->instance = nullptr;
  return r;
}

int exifdemux_process(ctx_format_t* ctx, std::uint32_t what, VP_INT, VP_INT) {
  if (ctx == nullptr || ctx->record == nullptr) return -1;
  {
    if (!g.inited) return -1;
    // The mutex covers this check alone. Parsing and feeding run without it, so a long file read
    // does not hold up another context's open or close.
    MwMutexLock lock(g.mutex);
    if (ctx->instance == nullptr) return -1;
  }
  auto* img = static_cast<fmt_image_t*>(ctx->record);
  int r = 0;
  // The first call parses, later ones use the record. For an invalid picture the parse result is
  // returned, which can be 0.
  if (!img->parsed) r = fmt_exifdemux_parse(img, img->p_source.ops, img->p_source.handle);
  if (!img->valid) return r;
  // Any other value of what only makes sure that the record is parsed.
  if (what == EXIF_FEED_FULL || what == EXIF_FEED_THUMB || what == EXIF_FEED_SCREEN) {
    if (feed(img, what) < 0) return -1;
  }
  return r;
}

int exifdemux_func(std::uint32_t sub, VP_INT arg) {
  static constexpr const char16_t* kExt[] = {u"THM", u"JPG", u"JPEG", nullptr};
  // The negative space makes format_func answer a question for the minimum space like an unknown
  // command.
  return format_func(sub, arg, kExt, FMT_KIND_DEMUXER, -1, "EXIFDEMUX fmt_exifdemux_func() no such command 0x%x");
}

}  // namespace

// Uses nothing of the module's state, so it works without init or an instance, but the stream
// behind handle must already be open. The page lives only for this call.
int fmt_exifdemux_parse(fmt_image_t* img, const mw_stream_ops* ops, STREAM_CONTEXT* handle) {
  if (img == nullptr || ops == nullptr) return -1;
  void* page = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &page, MW_MPL_NO_RAW, 256) < 0 || page == nullptr) {
    printk("fmt_exifdemux_get_mpl() cannot get mpl");
    printk("fmt_exifdemux_parse: cannot get mpl");
    return -1;
  }
  clear_parse(img);
  img->fsize = static_cast<std::uint32_t>(ops->getlength(handle));
  Reader r;
  r.bs.pos = &r.cell;
  r.bs.start = 0;
  r.bs.end = img->fsize;
  r.bs.page = static_cast<std::uint8_t*>(page);
  r.bs.page_off = 1;  // no page held yet
  r.bs.page_last = 0;
  r.bs.ops = ops;
  r.bs.handle = handle;
  // Fewer than four bytes cannot hold a picture; such a file is marked invalid with result 0, like
  // one without SOI.
  int result = img->fsize < 4 ? (printk("Cannot found SOI"), mark(img, false), 0) : parse_file(img, r);
  if (mw_mpl_rel(MW_MPL_HEAP, page) != 0) printk("fmt_exifdemux_parse: Cannot release mpl");
  // When this stream query answers nonzero, a refused file loses its parsed mark, and the next
  // process call tries the parse again.
  if (ops->func != nullptr && ops->func(0xb2060003u, reinterpret_cast<std::uintptr_t>(handle)) != 0 && img->parsed &&
      !img->valid)
    img->parsed = 0;
  return result;
}

const mw_format_ops fmt_exifdemux = {exifdemux_init, exifdemux_setget, exifdemux_setget, exifdemux_open,
                                     exifdemux_close, exifdemux_process, exifdemux_func};

// Clears inited, so exifdemux_init can run again, and pjpeg_ready, so the next transcode builds
// the converter's tables anew.
void fmt_exifdemux_reset(void) { g = Module{}; }
