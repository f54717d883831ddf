// AVCHD playlist file layout: encoders and the checked walk.
#include "avchd_mpl.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sys/printk.h"

// Turns playlist structures into big-endian bytes and reads such bytes back under bounds checks.
// The encoders each fill one piece of the layout and return its size or -1; aplist_compose chains
// them over a single cursor, leaving lengths and addresses zero until the sizes are known and then
// patching them in. In the other direction, aplist_walk goes from the header to the play items,
// the marks and the extension data, filling one shared aplist_head_t and passing what it finds to
// optional visitor callbacks. The items must be walked before the marks, because each mark is
// checked against the item count.
void avchd_put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Stores the most significant byte first, so 0x01020304 becomes 01 02 03 04. The caller guarantees
// four writable bytes.
void avchd_put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t avchd_get16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
// Each byte is widened before the shift, so a top byte of 0x80 or more does not shift into the
// sign bit of an int.
std::uint32_t avchd_get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

namespace {

constexpr char kMagic[] = "MPLS0100";

// Clears n bytes of out, or -1 when it is shorter.
int take(std::span<std::uint8_t> out, std::size_t n) {
  if (out.size() < n) return -1;
  std::fill_n(out.data(), n, std::uint8_t{0});
  return static_cast<int>(n);
}

// Counts the stream slots that will be written, at most two of each kind. Counts of 1, 3 and 0
// give 1 + 2 + 0 = 3. aplist_write_stn applies the same cap, and the two must agree or the item
// length no longer matches its stream table.
std::uint32_t streams(const pitem_detail_t& d) {
  std::uint32_t n = 0;
  for (std::uint8_t c : d.count) n += std::min<std::uint32_t>(c, 2);
  return n;
}

// Keeps the low width bits, so an oversized value cannot spill into the neighbouring fields of a
// packed byte: bits(0x1F, 4) is 0x0F.
std::uint8_t bits(std::uint8_t v, int width) { return static_cast<std::uint8_t>(v & ((1u << width) - 1)); }

}  // namespace

// The three start addresses at bytes 8, 12 and 16 stay zero here, since they depend on the size of
// what follows; aplist_compose fills them in.
int aplist_put_head(std::span<std::uint8_t> out, const std::uint8_t uo_mask[8], std::uint8_t random_access) {
  if (take(out, APLIST_PLAYLIST_START) < 0) return -1;
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, 8);
  std::uint8_t* a = p + APLIST_HEAD;
  avchd_put32(a, 14);
  a[5] = 1;  // playback type: sequential
  std::memcpy(a + 8, uo_mask, 8);
  a[16] = random_access ? 0x80 : 0;
  return static_cast<int>(APLIST_PLAYLIST_START);
}

// The length counts the bytes after its own four-byte field. The sub-path count at byte 8, which
// walk_items reads, is left at zero.
int aplist_put_playlist_head(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t items) {
  if (take(out, APLIST_PLAYLIST_HEAD) < 0) return -1;
  avchd_put32(out.data(), length);
  avchd_put16(out.data() + 6, items);
  return static_cast<int>(APLIST_PLAYLIST_HEAD);
}

// This is the value of the item's own length field, which leaves out the two bytes of that field;
// the item therefore takes this plus 2 bytes in the file.
std::uint32_t aplist_item_length(const pitem_detail_t& d) { return 48 + APLIST_STREAM * streams(d); }

// The type decides where the pid goes: at byte 2 for type 1, or at byte 4 behind the sub-path id
// for type 2. Any other type is logged, yet 10 is still returned and the slot keeps its place in
// the table.
int aplist_write_entry(std::uint8_t* out10, const avchd_stream_ent_t& e) {
  std::fill_n(out10, 10, std::uint8_t{0});
  out10[0] = 9;
  out10[1] = e.type;
  if (e.type == 1) {
    avchd_put16(out10 + 2, e.pid);
  } else if (e.type == 2) {
    out10[2] = e.subpath_id;
    avchd_put16(out10 + 4, e.pid);
  } else {
    printk("aplist_write_entry: invalid entry->type(%d)", e.type);
  }
  return 10;
}

// The coding selects the layout of the bytes after it. The language is packed into the low 24 bits
// of lang, first letter highest, so 0x656E67 is written as 65 6E 67, "eng".
int aplist_write_attribute(std::uint8_t* out6, const avchd_stream_attr_t& a) {
  std::fill_n(out6, 6, std::uint8_t{0});
  out6[0] = 5;
  out6[1] = a.coding;
  switch (a.coding) {
    case 0x1B:
      out6[2] = static_cast<std::uint8_t>(bits(a.format, 4) << 4 | bits(a.rate, 4));
      return 6;
    case 0x80:
    case 0x81:
      out6[2] = static_cast<std::uint8_t>(bits(a.format, 4) << 4 | bits(a.rate, 4));
      out6[3] = static_cast<std::uint8_t>(a.lang >> 16);
      out6[4] = static_cast<std::uint8_t>(a.lang >> 8);
      out6[5] = static_cast<std::uint8_t>(a.lang);
      return 6;
    case 0x90:
    case 0x91:
      // These codings carry no format and rate byte, so the language starts one byte earlier than
      // for 0x80 and 0x81.
      out6[2] = static_cast<std::uint8_t>(a.lang >> 16);
      out6[3] = static_cast<std::uint8_t>(a.lang >> 8);
      out6[4] = static_cast<std::uint8_t>(a.lang);
      return 6;
    default:
      // The length byte and the coding are already in place at this point; just the bytes after
      // them stay zero.
      printk("aplist_write_attribute: invalid attribute->type (%d)", a.coding);
      return 0;
  }
}

// Writes a head with one count per kind, then one slot per stream in kind order. Nothing in a slot
// names its kind, so a reader has to derive it from the counts and the order.
int aplist_write_stn(std::span<std::uint8_t> out, const pitem_detail_t& d) {
  const std::uint32_t n = streams(d);
  const std::uint32_t total = APLIST_STN_HEAD + APLIST_STREAM * n;
  if (take(out, total) < 0) return -1;
  std::uint8_t* p = out.data();
  // Like the other lengths this one excludes its own field, here two bytes.
  avchd_put16(p, 14 + APLIST_STREAM * n);
  // The stored count is the capped one, so that it matches the number of slots the loop below
  // writes.
  for (int k = 0; k < AVCHD_STREAM_KINDS; ++k) p[4 + k] = std::min<std::uint8_t>(d.count[k], 2);
  std::uint8_t* s = p + APLIST_STN_HEAD;
  for (int k = 0; k < AVCHD_STREAM_KINDS; ++k) {
    for (int i = 0; i < std::min<int>(d.count[k], 2); ++i) {
      aplist_write_entry(s, d.group[k].ent[i]);
      // The attribute follows the 10-byte entry within the same slot; walk_items depends on this
      // offset when it picks out the video format.
      aplist_write_attribute(s + 10, d.group[k].attr[i]);  // an invalid type leaves zeros
      s += APLIST_STREAM;
    }
  }
  return static_cast<int>(total);
}

// The space for the item and its stream table is claimed and cleared in one go, so a short buffer
// fails before any field is written.
int aplist_put_playitem(std::span<std::uint8_t> out, const pitem_detail_t& d) {
  const std::uint32_t len = aplist_item_length(d);
  if (take(out, len + 2) < 0) return -1;
  std::uint8_t* p = out.data();
  avchd_put16(p, len);
  std::array<char, 8> digits{};
  // The clip name has room for five digits, so higher ones are dropped: 123456 becomes "23456".
  // The loop fills from the right, which pads with zeros: 12 becomes "00012".
  std::uint32_t clip = d.clip % 100000;
  for (int i = 4; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + clip % 10);
    clip /= 10;
  }
  std::memcpy(p + 2, digits.data(), 5);
  std::memcpy(p + 7, d.codec, 4);
  p[12] = d.cc;
  p[13] = d.stc_id;
  avchd_put32(p + 14, d.in_time);
  avchd_put32(p + 18, d.out_time);
  std::memcpy(p + 22, d.uo_mask, 8);
  p[30] = d.random_access ? 0x80 : 0;
  p[31] = d.still_mode;
  avchd_put16(p + 32, d.still_time);
  return aplist_write_stn(out.subspan(APLIST_ITEM_HEAD), d) < 0 ? -1 : static_cast<int>(len + 2);
}

// Up to six UTF-16 units follow the tag. A shorter extension is padded with zeros, one of six
// units has no terminator, and a null pointer gives a record with the tag alone.
int aplist_put_name_rec(std::span<std::uint8_t> out, const char16_t* side_ext) {
  if (take(out, APLIST_NAME_REC) < 0) return -1;
  std::memcpy(out.data(), "VLTA", 4);
  for (int i = 0; i < 6 && side_ext != nullptr && side_ext[i] != 0; ++i) avchd_put16(out.data() + 4 + 2 * i, side_ext[i]);
  return static_cast<int>(APLIST_NAME_REC);
}

int aplist_put_mark_head(std::span<std::uint8_t> out, std::uint32_t marks) {
  if (take(out, APLIST_MARK_HEAD) < 0) return -1;
  // The 2 covers the mark count that follows the length field.
  avchd_put32(out.data(), 2 + APLIST_MARK * marks);
  avchd_put16(out.data() + 4, marks);
  return static_cast<int>(APLIST_MARK_HEAD);
}

int aplist_put_mark(std::span<std::uint8_t> out, const mark_detail_t& d) {
  if (take(out, APLIST_MARK) < 0) return -1;
  std::uint8_t* p = out.data();
  p[1] = d.type;
  avchd_put16(p + 2, d.pitem);
  avchd_put32(p + 4, d.time);
  avchd_put16(p + 8, d.pid);
  avchd_put32(p + 10, d.duration);
  return static_cast<int>(APLIST_MARK);
}

int aplist_put_ext_head(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t entries) {
  if (take(out, APLIST_EXT_HEAD) < 0) return -1;
  avchd_put32(out.data(), length);
  // The second word is where the data blocks begin, counted from the start of this section: just
  // behind the entry table.
  avchd_put32(out.data() + 4, APLIST_EXT_HEAD + APLIST_EXT_ENTRY * entries);
  // The entry count is a single byte, so it can express at most 255 entries.
  out[11] = static_cast<std::uint8_t>(entries);
  return static_cast<int>(APLIST_EXT_HEAD);
}

// Used for the extension section's own table and for the maker data table inside a PLEX block.
// start is relative to whichever section holds the entry, not to the file.
int aplist_put_ext_entry(std::span<std::uint8_t> out, std::uint32_t id1, std::uint32_t id2, std::uint32_t start,
                         std::uint32_t length) {
  if (take(out, APLIST_EXT_ENTRY) < 0) return -1;
  avchd_put16(out.data(), id1);
  avchd_put16(out.data() + 2, id2);
  avchd_put32(out.data() + 4, start);
  avchd_put32(out.data() + 8, length);
  return static_cast<int>(APLIST_EXT_ENTRY);
}

// Both offsets count from the "PLEX" tag. Part 1 needs none because it directly follows this head.
int aplist_put_plex_head(std::span<std::uint8_t> out, std::uint32_t part2, std::uint32_t part3) {
  if (take(out, APLIST_PLEX_HEAD) < 0) return -1;
  std::memcpy(out.data(), "PLEX", 4);
  avchd_put32(out.data() + 8, part2);
  avchd_put32(out.data() + 12, part3);
  return static_cast<int>(APLIST_PLEX_HEAD);
}

int aplist_put_meta(std::span<std::uint8_t> out, const plist_meta_t& m) {
  if (take(out, APLIST_META) < 0) return -1;
  std::uint8_t* p = out.data();
  // walk_plex demands exactly this value, so a change to the block's size must reach both sides.
  avchd_put32(p, APLIST_META - 4);
  avchd_put16(p + 4, m.v1);
  avchd_put16(p + 6, m.v2);
  avchd_put16(p + 12, m.v3);
  // Four fields share the byte as 2, 1, 4 and 1 bits from the top. The values set by
  // aplist_new_meta, c = 15 and the rest zero, give 15 << 1 = 0x1E.
  p[14] = static_cast<std::uint8_t>(bits(m.a, 2) << 6 | bits(m.b, 1) << 5 | bits(m.c, 4) << 1 | bits(m.d, 1));
  std::memcpy(p + 15, m.date, 7);
  p[23] = m.b23;
  p[24] = m.b24;
  std::memcpy(p + 25, m.name, sizeof m.name);
  avchd_put32(p + 280, m.tail);
  return static_cast<int>(APLIST_META);
}

// The inverse of aplist_put_meta. It has no length to check, so the caller must have the whole
// APLIST_META bytes at p.
void aplist_get_meta(const std::uint8_t* p, plist_meta_t* m) {
  *m = plist_meta_t{};
  m->v1 = static_cast<std::uint16_t>(avchd_get16(p + 4));
  m->v2 = static_cast<std::uint16_t>(avchd_get16(p + 6));
  m->v3 = static_cast<std::uint16_t>(avchd_get16(p + 12));
  m->a = static_cast<std::uint8_t>(p[14] >> 6);
  m->b = static_cast<std::uint8_t>(p[14] >> 5 & 1);
  m->c = static_cast<std::uint8_t>(p[14] >> 1 & 15);
  m->d = static_cast<std::uint8_t>(p[14] & 1);
  std::memcpy(m->date, p + 15, 7);
  m->b23 = p[23];
  m->b24 = p[24];
  std::memcpy(m->name, p + 25, sizeof m->name);
  m->tail = avchd_get32(p + 280);
}

int aplist_put_emark_head(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t count) {
  if (take(out, APLIST_EMARK_HEAD) < 0) return -1;
  avchd_put32(out.data(), length);
  avchd_put16(out.data() + 4, count);
  return static_cast<int>(APLIST_EMARK_HEAD);
}

// The play item number in d.pitem has no place in this record, which is why aplist_get_emark takes
// it as an argument.
int aplist_put_emark(std::span<std::uint8_t> out, const emark_detail_t& d) {
  if (take(out, APLIST_EMARK) < 0) return -1;
  std::uint8_t* p = out.data();
  avchd_put16(p, d.maker_id);
  avchd_put16(p + 2, d.maker_code);
  p[7] = static_cast<std::uint8_t>(bits(d.e, 7) << 1 | bits(d.f, 1));
  avchd_put16(p + 8, d.thumb);
  p[10] = static_cast<std::uint8_t>(bits(d.g, 2) << 6 | bits(d.h, 1) << 5 | bits(d.i, 4) << 1 | bits(d.j, 1));
  std::memcpy(p + 11, d.date, 7);
  p[18] = d.b18;
  p[19] = d.b19;
  std::memcpy(p + 20, d.f24, 24);
  std::memcpy(p + 44, d.f16, 16);
  p[60] = static_cast<std::uint8_t>(bits(d.k, 1) << 7 | bits(d.l, 1) << 6 | bits(d.m, 2) << 4 | bits(d.n, 4));
  p[61] = static_cast<std::uint8_t>(bits(d.o, 1) << 7 | bits(d.p, 3) << 4 | bits(d.q, 4));
  p[62] = static_cast<std::uint8_t>(bits(d.r, 1) << 7 | bits(d.s, 3) << 4 | bits(d.t, 4));
  p[63] = static_cast<std::uint8_t>(bits(d.u, 1) << 7 | bits(d.v, 1) << 6 | bits(d.w, 2) << 4 | bits(d.x, 4));
  return static_cast<int>(APLIST_EMARK);
}

// Reads the record without a bounds check, so p must point at APLIST_EMARK available bytes.
// Offsets and bit widths mirror aplist_put_emark, and the two must change together.
void aplist_get_emark(const std::uint8_t* p, std::uint16_t pitem, emark_detail_t* d) {
  *d = emark_detail_t{};
  d->pitem = pitem;
  d->maker_id = static_cast<std::uint16_t>(avchd_get16(p));
  d->maker_code = static_cast<std::uint16_t>(avchd_get16(p + 2));
  d->e = static_cast<std::uint8_t>(p[7] >> 1);
  d->f = static_cast<std::uint8_t>(p[7] & 1);
  d->thumb = static_cast<std::uint16_t>(avchd_get16(p + 8));
  d->g = static_cast<std::uint8_t>(p[10] >> 6);
  d->h = static_cast<std::uint8_t>(p[10] >> 5 & 1);
  d->i = static_cast<std::uint8_t>(p[10] >> 1 & 15);
  d->j = static_cast<std::uint8_t>(p[10] & 1);
  std::memcpy(d->date, p + 11, 7);
  d->b18 = p[18];
  d->b19 = p[19];
  std::memcpy(d->f24, p + 20, 24);
  std::memcpy(d->f16, p + 44, 16);
  // Shifts bind tighter than the mask here. For 0xB5 the fields are k = 1, l = 0, m = 3 and n = 5.
  d->k = p[60] >> 7, d->l = p[60] >> 6 & 1, d->m = p[60] >> 4 & 3, d->n = p[60] & 15;
  d->o = p[61] >> 7, d->p = p[61] >> 4 & 7, d->q = p[61] & 15;
  d->r = p[62] >> 7, d->s = p[62] >> 4 & 7, d->t = p[62] & 15;
  d->u = p[63] >> 7, d->v = p[63] >> 6 & 1, d->w = p[63] >> 4 & 3, d->x = p[63] & 15;
}

// Has the same shape as the extension head, with the data offset counted from the start of the
// maker part.
int aplist_put_maker_head(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t entries) {
  if (take(out, APLIST_MAKER_HEAD) < 0) return -1;
  avchd_put32(out.data(), length);
  avchd_put32(out.data() + 4, APLIST_MAKER_HEAD + APLIST_MAKER_ENTRY * entries);
  out[11] = static_cast<std::uint8_t>(entries);
  return static_cast<int>(APLIST_MAKER_HEAD);
}

void aplist_new_meta(plist_meta_t* m, std::uint16_t maker_id, std::uint16_t maker_code) {
  *m = plist_meta_t{};
  m->v1 = maker_id;
  m->v2 = maker_code;
  m->v3 = 0xFFFF;
  m->c = 15;
  m->b23 = 3;
}

// Builds an extension with no thumbnail number set (0xFFFF) and an all-zero date when date is
// null.
void aplist_new_emark(emark_detail_t* d, std::uint16_t pitem, std::uint16_t maker_id, std::uint16_t maker_code,
                      const std::uint8_t date[7]) {
  *d = emark_detail_t{};
  d->pitem = pitem;
  d->maker_id = maker_id;
  d->maker_code = maker_code;
  d->thumb = 0xFFFF;
  d->i = 15;
  if (date != nullptr) std::memcpy(d->date, date, 7);
  d->b18 = 3;
  // Every bit field of the last four bytes is set to its maximum, so aplist_put_emark writes them
  // as FF FF FF FF.
  d->k = 1, d->l = 1, d->m = 3, d->n = 15;
  d->o = 1, d->p = 7, d->q = 15;
  d->r = 1, d->s = 7, d->t = 15;
  d->u = 1, d->v = 1, d->w = 3, d->x = 15;
}

// Returns the file length, or -1 when out is too short, in which case the pieces already placed
// remain in out. Offsets have different bases: the header's addresses count from the file start,
// the extension entry from the extension section, parts 2 and 3 from the PLEX block, and the maker
// entries from part 3.
std::int32_t aplist_compose(std::span<std::uint8_t> out, const aplist_doc_t& doc) {
  std::size_t at = 0;
  // The clamp keeps subspan within its precondition; with no room left the piece gets an empty
  // span and its encoder returns -1.
  auto rest = [&] { return out.subspan(std::min(at, out.size())); };
  // Moves the cursor just on success, so at stays within out. The direct size checks further down
  // subtract at from out.size() and would wrap around without that.
  auto put = [&](int n) {
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
    return true;
  };
  if (!put(aplist_put_head(out, doc.uo_mask, doc.random_access))) return -1;
  avchd_put32(out.data() + 8, static_cast<std::uint32_t>(at));
  const std::size_t pl = at;
  if (!put(aplist_put_playlist_head(rest(), 0, static_cast<std::uint32_t>(doc.items.size())))) return -1;
  for (const pitem_detail_t& d : doc.items)
    if (!put(aplist_put_playitem(rest(), d))) return -1;
  // The length is patched before the side-file name is added, so that record lies behind the
  // PlayList section and is not counted in it. walk_items looks for it there, between the last
  // item and the marks.
  avchd_put32(out.data() + pl, static_cast<std::uint32_t>(at - pl - 4));
  if (doc.side_ext != nullptr && doc.side_ext[0] != 0 && !put(aplist_put_name_rec(rest(), doc.side_ext))) return -1;

  avchd_put32(out.data() + 12, static_cast<std::uint32_t>(at));
  if (!put(aplist_put_mark_head(rest(), static_cast<std::uint32_t>(doc.marks.size())))) return -1;
  for (const mark_detail_t& m : doc.marks)
    if (!put(aplist_put_mark(rest(), m))) return -1;

  const std::size_t ext = at;
  avchd_put32(out.data() + 16, static_cast<std::uint32_t>(ext));
  // Without a PLEX block the section is just a zero length word. Its address is still set, and
  // walk_ext takes the zero as empty. The metadata, mark extensions and maker data of doc are not
  // written in this case.
  if (!doc.plex) {
    if (out.size() - at < 4) return -1;
    avchd_put32(out.data() + at, 0);
    return static_cast<std::int32_t>(at + 4);
  }
  if (!put(aplist_put_ext_head(rest(), 0, 1))) return -1;
  // The entry is written as a placeholder first, because the length of its block is known after
  // all the parts are down.
  const std::size_t entry = at;
  if (!put(aplist_put_ext_entry(rest(), APLIST_PLEX_ID1, APLIST_PLEX_ID2, 0, 0))) return -1;
  const std::size_t blk = at;
  if (!put(aplist_put_plex_head(rest(), 0, 0))) return -1;
  if (!put(aplist_put_meta(rest(), doc.meta))) return -1;
  const std::size_t part2 = at;
  if (!put(aplist_put_emark_head(rest(), 2 + APLIST_EMARK * static_cast<std::uint32_t>(doc.emarks.size()),
                                 static_cast<std::uint32_t>(doc.emarks.size()))))
    return -1;
  for (const emark_detail_t& e : doc.emarks)
    if (!put(aplist_put_emark(rest(), e))) return -1;
  // Zero stands for "no maker data". It cannot be confused with a real position, as the header
  // already occupies the start of the file.
  std::size_t part3 = 0;
  if (!doc.maker.empty()) {
    part3 = at;
    const auto n = static_cast<std::uint32_t>(doc.maker.size());
    if (!put(aplist_put_maker_head(rest(), 0, n))) return -1;
    // Blobs are packed without gaps behind the table, each starting where the one before ends.
    // With blobs of 5 and 7 bytes the second entry's start is the first one's plus 5.
    std::uint32_t start = APLIST_MAKER_HEAD + APLIST_MAKER_ENTRY * n;
    for (const aplist_maker_t& m : doc.maker) {
      const auto len = static_cast<std::uint32_t>(m.data.size());
      if (!put(aplist_put_ext_entry(rest(), m.id1, m.id2, start, len))) return -1;
      start += len;
    }
    for (const aplist_maker_t& m : doc.maker) {
      if (out.size() - at < m.data.size()) return -1;
      // The copy is skipped for an empty blob, whose data pointer may be null.
      if (!m.data.empty()) std::memcpy(out.data() + at, m.data.data(), m.data.size());
      at += m.data.size();
    }
    avchd_put32(out.data() + part3, static_cast<std::uint32_t>(at - part3 - 4));
  }
  avchd_put32(out.data() + blk + 8, static_cast<std::uint32_t>(part2 - blk));
  avchd_put32(out.data() + blk + 12, part3 == 0 ? 0 : static_cast<std::uint32_t>(part3 - blk));
  // Rewrites the placeholder with the block's offset and length. Its room was checked when the
  // placeholder was put, so this call cannot fail.
  aplist_put_ext_entry(out.subspan(entry), APLIST_PLEX_ID1, APLIST_PLEX_ID2, static_cast<std::uint32_t>(blk - ext),
                       static_cast<std::uint32_t>(at - blk));
  avchd_put32(out.data() + ext, static_cast<std::uint32_t>(at - ext - 4));
  return static_cast<std::int32_t>(at);
}

// ---- the checked walk ----

namespace {

// Bundles the source with the visitor for the walk functions. It holds references, so both must
// outlive it.
struct Walk {
  const aplist_src_t& src;
  const aplist_visit_t* v;

  // Reads n bytes at off inside [off, limit); fails past the limit or the file.
  bool read(std::uint32_t off, std::uint8_t* buf, std::uint32_t n, std::uint64_t limit) const {
    // The sum is taken in 64 bits because the offsets come from the file: 0xFFFFFFF0 + 0x20 would
    // wrap to 0x10 in 32 bits and pass.
    if (static_cast<std::uint64_t>(off) + n > std::min<std::uint64_t>(limit, src.size)) return false;
    return src.read(src.ctx, off, buf, n) == 0;
  }
  // Returns -1 so that a failed check can log and leave in a single return statement.
  int fault(const char* what, std::uint32_t at) const {
    printk("aplist: %s at 0x%x runs past its section or the file (%u bytes)", what, at, src.size);
    return -1;
  }
};

// Gives -1 when any character is not a digit. walk_items hands that on as the clip number and does
// not refuse the file for it.
std::int32_t five_digits(const std::uint8_t* p) {
  std::int32_t n = 0;
  for (int i = 0; i < 5; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    n = n * 10 + (p[i] - '0');
  }
  return n;
}

int walk_items(const Walk& w, aplist_head_t* h) {
  std::uint8_t b[APLIST_PLAYLIST_HEAD];
  if (!w.read(h->playlist, b, sizeof b, w.src.size)) return w.fault("PlayList head", h->playlist);
  const std::uint64_t end = static_cast<std::uint64_t>(h->playlist) + 4 + avchd_get32(b);
  // The section must end inside the file and be long enough for its own head. From here on end is
  // the limit for items and sub-paths.
  if (end > w.src.size || end < h->playlist + APLIST_PLAYLIST_HEAD) return w.fault("PlayList section", h->playlist);
  h->items = static_cast<std::uint16_t>(avchd_get16(b + 6));
  h->subpaths = static_cast<std::uint16_t>(avchd_get16(b + 8));
  std::uint32_t at = h->playlist + APLIST_PLAYLIST_HEAD;
  for (std::uint32_t k = 0; k < h->items; ++k) {
    // Room for the fixed part, the stream table head and the first stream slot; later streams are
    // counted but not read.
    std::uint8_t it[APLIST_ITEM_HEAD + APLIST_STN_HEAD + APLIST_STREAM];
    std::uint8_t head[2];
    if (!w.read(at, head, 2, end)) return w.fault("play item", at);
    const std::uint32_t len = avchd_get16(head);
    // The item must hold at least its fixed fields and a stream table head, which makes the count
    // bytes read below valid. It also means each pass moves at forward.
    if (len < APLIST_ITEM_HEAD - 2 + APLIST_STN_HEAD || at + 2ull + len > end) return w.fault("play item", at);
    const std::uint32_t have = std::min<std::uint32_t>(len + 2, sizeof it);
    if (!w.read(at, it, have, end)) return w.fault("play item", at);
    const std::uint32_t stn_len = avchd_get16(it + APLIST_ITEM_HEAD);
    std::uint32_t n = 0;
    for (int s = 0; s < AVCHD_STREAM_KINDS; ++s) n += it[APLIST_ITEM_HEAD + 4 + s];
    // First the stream table has to fit in the item, then the counted slots have to fit in the
    // table. Unused bytes at the end of either are accepted.
    if (APLIST_ITEM_HEAD + 2ull + stn_len > len + 2ull || 14ull + APLIST_STREAM * n > stn_len)
      return w.fault("stream table", at + APLIST_ITEM_HEAD);
    aplist_item_info_t info{};
    info.index = k;
    info.offset = at;
    info.len = len;
    info.clip = five_digits(it + 2);
    info.cc = it[12] & 15;
    info.in_time = avchd_get32(it + 14);
    info.out_time = avchd_get32(it + 18);
    info.random_access = it[30] >> 7;
    // The first slot belongs to the first kind just when that kind's count is not zero. Offset 12
    // is the 10-byte entry plus 2, the byte whose high four bits hold the format: 0x61 gives 6.
    info.video_format = n > 0 && it[APLIST_ITEM_HEAD + 4] > 0 ? it[APLIST_ITEM_HEAD + APLIST_STN_HEAD + 12] >> 4 : 0;
    // A callback is optional, and a negative answer ends the walk with -1 and no log line from
    // here.
    if (w.v != nullptr && w.v->item != nullptr && w.v->item(w.v->ctx, info) < 0) return -1;
    at += len + 2;
  }
  h->items_end = at;
  for (std::uint32_t sp = 0; sp < h->subpaths; ++sp) {
    std::uint8_t s[10];
    if (!w.read(at, s, sizeof s, end)) return w.fault("sub-path", at);
    // The sub-path's length excludes its own four bytes; the check below requires at least the
    // 10-byte head just read.
    const std::uint64_t sp_end = static_cast<std::uint64_t>(at) + 4 + avchd_get32(s);
    if (sp_end > end || sp_end < at + 10ull) return w.fault("sub-path", at);
    std::uint32_t si = at + 10;
    for (std::uint32_t k = 0; k < s[9]; ++k) {
      std::uint8_t it[7];
      if (!w.read(si, it, sizeof it, sp_end)) return w.fault("sub play item", si);
      const std::uint32_t len = avchd_get16(it);
      // Five is the size of the clip number, which must lie inside the item.
      if (si + 2ull + len > sp_end || len < 5) return w.fault("sub play item", si);
      aplist_subitem_info_t info{sp, at, avchd_get32(s), s[5], si, len, five_digits(it + 2)};
      if (w.v != nullptr && w.v->subitem != nullptr && w.v->subitem(w.v->ctx, info) < 0) return -1;
      si += len + 2;
    }
    // Continues from the declared end instead of the last sub play item, so extra bytes in a
    // sub-path are stepped over.
    at = static_cast<std::uint32_t>(sp_end);
  }
  // The side-file name record sits right after the last play item.
  std::uint8_t rec[APLIST_NAME_REC];
  // Sub-paths would lie where the name record is expected, so it is looked for just when there are
  // none. A missing record is no error and leaves side_ext empty.
  if (h->subpaths == 0 && h->mark >= h->items_end + APLIST_NAME_REC && w.read(h->items_end, rec, sizeof rec, h->mark) &&
      std::memcmp(rec, "VLTA", 4) == 0) {
    for (int i = 0; i < 6; ++i) h->side_ext[i] = static_cast<char16_t>(avchd_get16(rec + 4 + 2 * i));
  }
  return 0;
}

int walk_marks(const Walk& w, aplist_head_t* h) {
  std::uint8_t b[APLIST_MARK_HEAD];
  if (!w.read(h->mark, b, sizeof b, w.src.size)) return w.fault("PlayListMark head", h->mark);
  h->marks = static_cast<std::uint16_t>(avchd_get16(b + 4));
  const std::uint64_t end = static_cast<std::uint64_t>(h->mark) + 4 + avchd_get32(b);
  // The declared length must cover the count field and all the marks; a longer section is
  // accepted.
  if (end > w.src.size || avchd_get32(b) < 2 + APLIST_MARK * static_cast<std::uint64_t>(h->marks))
    return w.fault("PlayListMark section", h->mark);
  for (std::uint32_t k = 0; k < h->marks; ++k) {
    const std::uint32_t at = h->mark + APLIST_MARK_HEAD + APLIST_MARK * k;
    std::uint8_t m[APLIST_MARK];
    if (!w.read(at, m, sizeof m, end)) return w.fault("mark", at);
    aplist_mark_info_t info{k, at, m[1], static_cast<std::uint16_t>(avchd_get16(m + 2)), avchd_get32(m + 4)};
    // With three play items the valid numbers are 0 to 2, and a playlist without items cannot have
    // marks.
    if (info.pitem >= h->items) {
      printk("aplist: mark %u names play item %u of %u", k, info.pitem, h->items);
      return -1;
    }
    if (w.v != nullptr && w.v->mark != nullptr && w.v->mark(w.v->ctx, info) < 0) return -1;
  }
  return 0;
}

// Checks the heads of all parts before the first callback, then reports the block, its mark
// extensions and its maker data in that order.
int walk_plex(const Walk& w, aplist_plex_info_t* b) {
  const std::uint64_t end = static_cast<std::uint64_t>(b->start) + b->length;
  std::uint8_t head[APLIST_PLEX_HEAD];
  if (b->length < APLIST_PLEX_HEAD || !w.read(b->start, head, sizeof head, end) || std::memcmp(head, "PLEX", 4) != 0)
    return 0;  // another maker's block: carried, not read
  b->is_plex = true;
  const std::uint32_t p2 = avchd_get32(head + 8), p3 = avchd_get32(head + 12);
  b->part1 = b->start + APLIST_PLEX_HEAD;
  std::uint8_t m[4];
  if (!w.read(b->part1, m, 4, end) || avchd_get32(m) != APLIST_META - 4) return w.fault("PLEX part 1", b->part1);
  // Part 2 may not overlap the metadata, and its head must fit in the block.
  if (p2 < APLIST_PLEX_HEAD + APLIST_META || b->start + static_cast<std::uint64_t>(p2) + APLIST_EMARK_HEAD > end)
    return w.fault("PLEX part 2", b->start);
  b->part2 = b->start + p2;
  std::uint8_t e[APLIST_EMARK_HEAD];
  if (!w.read(b->part2, e, sizeof e, end)) return w.fault("PLEX part 2", b->part2);
  b->emarks = static_cast<std::uint16_t>(avchd_get16(e + 4));
  const std::uint64_t p2_end = static_cast<std::uint64_t>(b->part2) + 4 + avchd_get32(e);
  if (p2_end > end || avchd_get32(e) < 2 + APLIST_EMARK * static_cast<std::uint64_t>(b->emarks))
    return w.fault("PLEX mark extensions", b->part2);
  if (p3 != 0) {
    // Part 3 has to start at or after the end of part 2, with room for its head.
    if (b->start + static_cast<std::uint64_t>(p3) < p2_end || b->start + static_cast<std::uint64_t>(p3) + 12 > end)
      return w.fault("PLEX maker data", b->start);
    b->part3 = b->start + p3;
    std::uint8_t mh[APLIST_MAKER_HEAD];
    if (!w.read(b->part3, mh, sizeof mh, end)) return w.fault("PLEX maker data", b->part3);
    const std::uint64_t p3_end = static_cast<std::uint64_t>(b->part3) + 4 + avchd_get32(mh);
    b->makers = mh[11];
    const std::uint32_t data = avchd_get32(mh + 4);
    // The data area must begin behind the entry table and no later than the end of the part.
    if (p3_end > end || data < APLIST_MAKER_HEAD + APLIST_MAKER_ENTRY * static_cast<std::uint32_t>(b->makers) ||
        b->part3 + static_cast<std::uint64_t>(data) > p3_end)
      return w.fault("PLEX maker data", b->part3);
  }
  if (w.v != nullptr && w.v->plex != nullptr && w.v->plex(w.v->ctx, *b) < 0) return -1;
  for (std::uint32_t k = 0; k < b->emarks; ++k) {
    // The visitor gets the file position of the record, not its fields; aplist_get_emark can
    // decode the bytes once they are read.
    if (w.v != nullptr && w.v->emark != nullptr &&
        w.v->emark(w.v->ctx, b->entry, k, b->part2 + APLIST_EMARK_HEAD + APLIST_EMARK * k) < 0)
      return -1;
  }
  if (b->part3 == 0) return 0;
  std::uint8_t mh[4];
  w.read(b->part3, mh, 4, end);
  const std::uint64_t p3_end = static_cast<std::uint64_t>(b->part3) + 4 + avchd_get32(mh);
  for (std::uint32_t k = 0; k < b->makers; ++k) {
    const std::uint32_t at = b->part3 + APLIST_MAKER_HEAD + APLIST_MAKER_ENTRY * k;
    std::uint8_t ent[APLIST_MAKER_ENTRY];
    if (!w.read(at, ent, sizeof ent, p3_end)) return w.fault("maker data entry", at);
    aplist_maker_info_t info{b->entry, k, static_cast<std::uint16_t>(avchd_get16(ent)),
                             static_cast<std::uint16_t>(avchd_get16(ent + 2)), b->part3 + avchd_get32(ent + 4),
                             avchd_get32(ent + 8)};
    // The 64-bit sum catches an offset that wrapped in the 32-bit one above, before the entry
    // reaches the visitor.
    if (static_cast<std::uint64_t>(b->part3) + avchd_get32(ent + 4) + info.length > p3_end)
      return w.fault("maker data", at);
    if (w.v != nullptr && w.v->maker != nullptr && w.v->maker(w.v->ctx, info) < 0) return -1;
  }
  return 0;
}

int walk_ext(const Walk& w, aplist_head_t* h) {
  std::uint8_t b[APLIST_EXT_HEAD];
  // Just the length word is read at first, since an empty section may be the last four bytes of
  // the file, as aplist_compose writes it.
  if (!w.read(h->ext, b, 4, w.src.size)) return w.fault("ExtensionData head", h->ext);
  const std::uint32_t len = avchd_get32(b);
  if (len == 0) return 0;
  const std::uint64_t end = static_cast<std::uint64_t>(h->ext) + 4 + len;
  if (end > w.src.size || !w.read(h->ext, b, sizeof b, end)) return w.fault("ExtensionData section", h->ext);
  h->ext_entries = b[11];
  const std::uint32_t data = avchd_get32(b + 4);
  if (data < APLIST_EXT_HEAD + APLIST_EXT_ENTRY * static_cast<std::uint32_t>(h->ext_entries) || data > 4ull + len)
    return w.fault("ExtensionData entry table", h->ext);
  for (std::uint32_t k = 0; k < h->ext_entries; ++k) {
    const std::uint32_t at = h->ext + APLIST_EXT_HEAD + APLIST_EXT_ENTRY * k;
    std::uint8_t e[APLIST_EXT_ENTRY];
    if (!w.read(at, e, sizeof e, end)) return w.fault("ExtensionData entry", at);
    aplist_plex_info_t blk{};
    blk.entry = k;
    blk.id1 = static_cast<std::uint16_t>(avchd_get16(e));
    blk.id2 = static_cast<std::uint16_t>(avchd_get16(e + 2));
    blk.start = h->ext + avchd_get32(e + 4);
    blk.length = avchd_get32(e + 8);
    // A block must start at or after the data area, so it cannot overlap the entry table, and must
    // end within the section.
    if (avchd_get32(e + 4) < data || static_cast<std::uint64_t>(h->ext) + avchd_get32(e + 4) + blk.length > end)
      return w.fault("ExtensionData block", at);
    if (walk_plex(w, &blk) < 0) return -1;
  }
  return 0;
}

}  // namespace

// Returns 0 when the whole file checks, otherwise -1. Callbacks run as each piece passes, so a
// later fault can follow visits already made, and the caller has to be ready to drop what it
// collected. h is reset first and may be partly filled on failure.
int aplist_walk(const aplist_src_t& src, aplist_head_t* h, const aplist_visit_t* v) {
  *h = aplist_head_t{};
  const Walk w{src, v};
  std::uint8_t b[APLIST_PLAYLIST_START];
  if (!w.read(0, b, sizeof b, src.size)) return w.fault("header", 0);
  if (std::memcmp(b, kMagic, 8) != 0) {
    printk("aplist: not a playlist file (type indicator %.8s)", reinterpret_cast<const char*>(b));
    return -1;
  }
  h->playlist = avchd_get32(b + 8);
  h->mark = avchd_get32(b + 12);
  h->ext = avchd_get32(b + 16);
  std::memcpy(h->uo_mask, b + 48, 8);
  h->random_access = b[56] >> 7;
  // No section may start inside the header. An extension address of zero is allowed and means
  // there is none.
  if (h->playlist < APLIST_PLAYLIST_START || h->mark < APLIST_PLAYLIST_START ||
      (h->ext != 0 && h->ext < APLIST_PLAYLIST_START))
    return w.fault("start address", 8);
  if (walk_items(w, h) < 0 || walk_marks(w, h) < 0) return -1;
  return h->ext == 0 ? 0 : walk_ext(w, h);
}

namespace {
// ctx points to the span object itself, not to the bytes.
int mem_read(void* ctx, std::uint32_t off, std::uint8_t* buf, std::uint32_t n) {
  const auto* bytes = static_cast<const std::span<const std::uint8_t>*>(ctx);
  if (static_cast<std::uint64_t>(off) + n > bytes->size()) return -1;
  std::memcpy(buf, bytes->data() + off, n);
  return 0;
}
}  // namespace

// The source keeps the address of the span, so both the span object and its bytes must outlive it.
// The const_cast just fits the untyped ctx; mem_read turns it back into a pointer to const.
aplist_src_t aplist_mem_src(const std::span<const std::uint8_t>* bytes) {
  return aplist_src_t{const_cast<std::span<const std::uint8_t>*>(bytes), static_cast<std::uint32_t>(bytes->size()),
                      mem_read};
}
