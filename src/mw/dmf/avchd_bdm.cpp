// INDEX.BDM, MOVIEOBJ.BDM and THUMB.TID byte layouts.
#include "avchd_bdm.h"

#include <algorithm>
#include <cstring>

#include "avchd_mpl.h"
#include "sys/printk.h"

namespace {

// Turns the index, movie-object and thumbnail tables into their on-card bytes and reads them back.
// The put functions take a caller's buffer and return the bytes written, or -1 before writing when
// a buffer is too small; only the IDEX information and time helpers go unchecked. The walk
// functions test a file's offsets and lengths through Area, then hand its values to the caller's
// hooks, so a rejected table triggers no hook. Length words leave out their own four bytes, and
// offsets inside a block count from that block's start. Nothing is kept between calls.
std::uint8_t bits(std::uint8_t v, int width) { return static_cast<std::uint8_t>(v & ((1u << width) - 1)); }

// Counts the lists' leading length word too. One first-play name, no menu name and two movie names
// take 4 + 6 + 6 + 6 + 2 + 20 = 44 bytes. It must agree with what avchd_put_index writes, because
// the maker data's offset is derived from it.
std::uint32_t names_size(const avchd_index_doc_t& d) {
  return 4 + 6 + 6 * static_cast<std::uint32_t>(d.names[AVCHD_NAMES_FP].size()) + 6 +
         6 * static_cast<std::uint32_t>(d.names[AVCHD_NAMES_MENU].size()) + 2 +
         10 * static_cast<std::uint32_t>(d.names[AVCHD_NAMES_MOVIE].size());
}
// Zero means no maker part at all, not even a header. Otherwise 12 header bytes, 12 per entry and
// the data packed without padding: blocks of 10 and 20 bytes make 12 + 24 + 30 = 66.
std::uint32_t maker_size(const avchd_index_doc_t& d) {
  if (d.maker.empty()) return 0;
  std::uint32_t n = 12 + 12 * static_cast<std::uint32_t>(d.maker.size());
  for (const auto& m : d.maker) n += static_cast<std::uint32_t>(m.data.size());
  return n;
}
// Includes the section's own length word: three titles give 4 + 26 + 36 = 66 bytes, so the
// extension data begins 66 bytes after the section.
std::uint32_t index_section(const avchd_index_doc_t& d) {
  return 4 + 26 + 12 * static_cast<std::uint32_t>(d.titles.size());
}

// Fills from the last digit backwards, so 42 becomes "00042". Only the low five digits survive:
// 123456 would be written as "23456". No terminator is written; the sixth byte belongs to the
// caller.
void put_name(std::uint8_t* p, std::uint32_t number) {
  for (int i = 4; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>('0' + number % 10);
    number /= 10;
  }
}

// A single non-digit makes the whole name invalid. The largest result is 99999, so -1 cannot be
// mistaken for a number.
std::int32_t digits5(const std::uint8_t* p) {
  std::int32_t n = 0;
  for (int i = 0; i < 5; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    n = n * 10 + (p[i] - '0');
  }
  return n;
}

}  // namespace

// Packs two decimal digits per byte, the century first: year 2024 gives 0x20, 0x24. The modulo
// keeps both halves of a byte within 0 to 9 even for values over 99, whose higher digits are
// dropped.
void avchd_bcd_time(std::uint32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                    std::uint32_t minute, std::uint32_t second, std::uint8_t out[7]) {
  const std::uint32_t v[7] = {year / 100 % 100, year % 100, month, day, hour, minute, second};
  for (int i = 0; i < 7; ++i) out[i] = static_cast<std::uint8_t>((v[i] / 10 % 10) << 4 | v[i] % 10);
}

// Writes exactly AVCHD_IDEX_INFO bytes at p without a size check, so the caller must have the
// room. The offsets must stay matched with avchd_get_idex_info.
void avchd_put_idex_info(std::uint8_t* p, const avchd_idex_info_t& i) {
  std::fill_n(p, AVCHD_IDEX_INFO, std::uint8_t{0});
  avchd_put32(p, AVCHD_IDEX_INFO - 4);
  avchd_put16(p + 4, i.ui_maker_id);
  avchd_put16(p + 6, i.ui_maker_code);
  std::memcpy(p + 8, i.ui_private, 32);
  // Masking stops an oversized value from spilling into its neighbour's bit; a flag holding 2 is
  // therefore stored as 0. Flags a, c and protect set with b clear give 8 + 2 + 1 = 0x0b.
  p[41] = static_cast<std::uint8_t>(bits(i.ui_flag_a, 1) << 3 | bits(i.ui_flag_b, 1) << 2 | bits(i.ui_flag_c, 1) << 1 |
                                    bits(i.ui_protect, 1));
  avchd_put16(p + 42, i.ui_thumb_ref);
  p[44] = static_cast<std::uint8_t>(bits(i.ui_val_a, 1) << 6 | bits(i.ui_val_b, 1) << 5 | bits(i.ui_val_c, 4) << 1 |
                                    bits(i.ui_val_d, 1));
  std::memcpy(p + 45, i.ui_time, 7);
  p[53] = i.ui_charset;
  p[54] = i.ui_name_len;
  std::memcpy(p + 55, i.ui_name, 255);
}

// Checks neither bounds nor the length word; walk_index compares that word before calling. The
// record is cleared first, so whatever the bytes do not supply is zero.
void avchd_get_idex_info(const std::uint8_t* p, avchd_idex_info_t* i) {
  *i = avchd_idex_info_t{};
  i->ui_maker_id = static_cast<std::uint16_t>(avchd_get16(p + 4));
  i->ui_maker_code = static_cast<std::uint16_t>(avchd_get16(p + 6));
  std::memcpy(i->ui_private, p + 8, 32);
  i->ui_flag_a = p[41] >> 3 & 1;
  i->ui_flag_b = p[41] >> 2 & 1;
  i->ui_flag_c = p[41] >> 1 & 1;
  i->ui_protect = p[41] & 1;
  i->ui_thumb_ref = static_cast<std::uint16_t>(avchd_get16(p + 42));
  i->ui_val_a = p[44] >> 6 & 1;
  i->ui_val_b = p[44] >> 5 & 1;
  i->ui_val_c = p[44] >> 1 & 15;
  i->ui_val_d = p[44] & 1;
  std::memcpy(i->ui_time, p + 45, 7);
  i->ui_charset = p[53];
  i->ui_name_len = p[54];
  std::memcpy(i->ui_name, p + 55, 255);
}

// The 4 is the extension's length word, present even without a block. With one, 8 more header
// bytes and a 12-byte entry follow, which puts the block 24 bytes after the extension start, as
// avchd_put_index assumes.
std::uint32_t avchd_index_size(const avchd_index_doc_t& d) {
  std::uint32_t n = AVCHD_INDEX_START + index_section(d) + 4;
  if (d.block) n += 8 + 12 + AVCHD_IDEX_NAMES_AT + names_size(d) + maker_size(d);
  return n;
}

// The size is worked out first and every later offset comes from the same size helpers, so a
// layout change has to be made in both places and in walk_index.
std::int32_t avchd_put_index(std::span<std::uint8_t> out, const avchd_index_doc_t& d) {
  const std::uint32_t size = avchd_index_size(d);
  if (out.size() < size) return -1;
  std::uint8_t* f = out.data();
  // Clearing everything first lets the reserved bytes, the byte after each name and an absent
  // block's length be left unwritten below.
  std::fill_n(f, size, std::uint8_t{0});
  std::memcpy(f, "INDX0100", 8);
  avchd_put32(f + 8, AVCHD_INDEX_START);
  avchd_put32(f + 40, 34);
  std::uint8_t* s = f + AVCHD_INDEX_START;
  avchd_put32(s, 26 + 12 * static_cast<std::uint32_t>(d.titles.size()));
  s[4] = 0x40;
  s[8] = 0x40;
  avchd_put16(s + 10, d.fp_mobj);
  s[16] = 0x40;
  s[20] = 0x40;
  avchd_put16(s + 22, d.top_menu_mobj);
  avchd_put16(s + 28, static_cast<std::uint32_t>(d.titles.size()));
  for (std::size_t k = 0; k < d.titles.size(); ++k) {
    s[30 + 12 * k] = 0x40;
    avchd_put16(s + 30 + 12 * k + 6, d.titles[k]);
  }
  const std::uint32_t e = AVCHD_INDEX_START + index_section(d);
  avchd_put32(f + 12, e);
  if (!d.block) return static_cast<std::int32_t>(size);  // extension length 0
  // The length runs from behind its own word to the end of the file. The next word, 24, is where
  // block data starts: a 12-byte header plus one 12-byte entry.
  avchd_put32(f + e, size - e - 4);
  avchd_put32(f + e + 4, 12 + 12);
  f[e + 11] = 1;
  const std::uint32_t b = e + 24;
  avchd_put16(f + e + 12, APLIST_PLEX_ID1);
  avchd_put16(f + e + 14, APLIST_PLEX_ID2);
  // Relative to the extension start, not to the file; walk_index adds e back.
  avchd_put32(f + e + 16, b - e);
  avchd_put32(f + e + 20, size - b);
  std::memcpy(f + b, "IDEX", 4);
  const std::uint32_t names = AVCHD_IDEX_NAMES_AT;
  avchd_put32(f + b + 8, names);
  // Relative to the IDEX block. Zero tells the reader that there is no maker data, so it must not
  // be set to the end of the names in that case.
  avchd_put32(f + b + 12, d.maker.empty() ? 0 : names + names_size(d));
  avchd_put_idex_info(f + b + 40, d.info);
  std::uint8_t* n = f + b + names;
  avchd_put32(n, names_size(d) - 4);
  std::uint8_t* p = n + 4;
  for (int list : {AVCHD_NAMES_FP, AVCHD_NAMES_MENU}) {
    const auto cnt = static_cast<std::uint32_t>(d.names[list].size());
    // Covers the two-byte count and the names but not itself: three names give 2 + 18 = 20.
    avchd_put32(p, 2 + 6 * cnt);
    avchd_put16(p + 4, cnt);
    p += 6;
    for (const avchd_name_t& nm : d.names[list]) {
      put_name(p, nm.number);
      p += 6;
    }
  }
  avchd_put16(p, static_cast<std::uint32_t>(d.names[AVCHD_NAMES_MOVIE].size()));
  p += 2;
  // Movie entries take 10 bytes instead of 6: five digits, the kind, two bytes left zero, then the
  // title index at offset 8. On reading, only the low two bits of the kind come back.
  for (const avchd_name_t& nm : d.names[AVCHD_NAMES_MOVIE]) {
    put_name(p, nm.number);
    p[5] = nm.kind;
    avchd_put16(p + 8, nm.title_index);
    p += 10;
  }
  // After the movie names p stands exactly where the offset stored at b + 12 points, so nothing
  // may be written between the two.
  if (!d.maker.empty()) {
    std::uint8_t* m = p;
    const auto cnt = static_cast<std::uint32_t>(d.maker.size());
    avchd_put32(m, maker_size(d) - 4);
    // Data follows the entry table directly. With blocks of 10 and 20 bytes the starts are 36 and
    // 46, counted from the maker part's own length word.
    std::uint32_t start = 12 + 12 * cnt;
    avchd_put32(m + 4, start);
    m[11] = static_cast<std::uint8_t>(cnt);
    for (std::uint32_t k = 0; k < cnt; ++k) {
      const auto len = static_cast<std::uint32_t>(d.maker[k].data.size());
      std::uint8_t* ent = m + 12 + 12 * k;
      avchd_put16(ent, d.maker[k].id1);
      avchd_put16(ent + 2, d.maker[k].id2);
      avchd_put32(ent + 4, start);
      avchd_put32(ent + 8, len);
      // An empty block may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (len != 0) std::memcpy(m + start, d.maker[k].data.data(), len);
      start += len;
    }
  }
  return static_cast<std::int32_t>(size);
}

namespace {

// Bounds of the part being read: [at, end) inside the file.
struct Area {
  std::span<const std::uint8_t> f;
  const char* file;
  // The 64-bit sum keeps a 32-bit offset plus length from wrapping round to a small value that
  // would pass. The file size caps end, so a section claiming more than the file holds gains
  // nothing.
  bool has(std::uint64_t at, std::uint64_t n, std::uint64_t end) const {
    return at + n <= std::min<std::uint64_t>(end, f.size());
  }
  // Returns -1 so that a caller can log and give up in one statement.
  int fault(const char* what, std::uint64_t at) const {
    printk("%s: %s at 0x%llx runs past its section or the file (%u bytes)", file, what,
           static_cast<unsigned long long>(at), static_cast<unsigned>(f.size()));
    return -1;
  }
  // Neither reader tests its offset; has() or an equivalent size check must come first.
  std::uint32_t u16(std::uint64_t at) const { return avchd_get16(f.data() + at); }
  std::uint32_t u32(std::uint64_t at) const { return avchd_get32(f.data() + at); }
};

// n and end are file offsets. With a null v the lists are only checked. The end given by the
// lists' own length word, not the block's end, limits what follows.
int walk_names(const Area& a, std::uint64_t n, std::uint64_t end, std::uint32_t block, const avchd_index_visit_t* v) {
  if (!a.has(n, 4, end)) return a.fault("name lists", n);
  const std::uint64_t nend = n + 4 + a.u32(n);
  if (nend > end) return a.fault("name lists", n);
  std::uint64_t p = n + 4;
  for (int list : {AVCHD_NAMES_FP, AVCHD_NAMES_MENU}) {
    if (!a.has(p, 6, nend)) return a.fault("name list", p);
    const std::uint32_t len = a.u32(p), cnt = a.u16(p + 4);
    // The length may exceed what the count needs, but not fall short: three names require at least
    // 20. Surplus bytes are stepped over, since p advances by the length and not by the count.
    if (len < 2 + 6 * cnt || !a.has(p + 4, len, nend)) return a.fault("name list", p);
    for (std::uint32_t k = 0; k < cnt; ++k) {
      const std::int32_t num = digits5(a.f.data() + p + 6 + 6 * k);
      if (num < 0) return a.fault("playlist name", p + 6 + 6 * k);
      // These two lists store numbers only, so kind and title index are passed as 0.
      if (v != nullptr && v->name != nullptr) v->name(v->ctx, block, list, {static_cast<std::uint32_t>(num), 0, 0});
    }
    p += 4 + len;
  }
  if (!a.has(p, 2, nend)) return a.fault("movie names", p);
  const std::uint32_t cnt = a.u16(p);
  if (!a.has(p + 2, 10ull * cnt, nend)) return a.fault("movie names", p);
  for (std::uint32_t k = 0; k < cnt; ++k) {
    const std::uint8_t* e = a.f.data() + p + 2 + 10 * k;
    const std::int32_t num = digits5(e);
    if (num < 0) return a.fault("movie playlist name", p + 2 + 10 * k);
    if (v != nullptr && v->name != nullptr)
      v->name(v->ctx, block, AVCHD_NAMES_MOVIE,
              {static_cast<std::uint32_t>(num), static_cast<std::uint8_t>(e[5] & 3),
               static_cast<std::uint16_t>(avchd_get16(e + 8))});
  }
  return 0;
}

// The hook receives a file offset and a length instead of a pointer, so it has to fetch the bytes
// itself.
int walk_maker(const Area& a, std::uint64_t m, std::uint64_t end, std::uint32_t block, const avchd_index_visit_t* v) {
  if (!a.has(m, 12, end)) return a.fault("maker data", m);
  const std::uint64_t mend = m + 4 + a.u32(m);
  const std::uint32_t data = a.u32(m + 4), cnt = a.f[m + 11];
  if (mend > end || data < 12 + 12 * cnt || m + data > mend) return a.fault("maker data", m);
  for (std::uint32_t k = 0; k < cnt; ++k) {
    const std::uint64_t e = m + 12 + 12 * k;
    const std::uint32_t start = a.u32(e + 4), len = a.u32(e + 8);
    // Data may not start inside the entry table. Entries are not compared with one another, so
    // their order and any overlap go unnoticed.
    if (start < data || !a.has(m + start, len, mend)) return a.fault("maker data entry", e);
    if (v != nullptr && v->maker != nullptr)
      v->maker(v->ctx, block, static_cast<std::uint16_t>(a.u16(e)), static_cast<std::uint16_t>(a.u16(e + 2)),
               static_cast<std::uint32_t>(m + start), len);
  }
  return 0;
}

// Runs with a null visitor to check and with the real one to deliver. Hooks come in file order:
// refs, titles, then for each block entry, info, names and maker.
int walk_index(const Area& a, const avchd_index_visit_t* v) {
  const auto& f = a.f;
  if (f.size() < AVCHD_INDEX_START) return a.fault("header", 0);
  if (std::memcmp(f.data(), "INDX0100", 8) != 0) {
    printk("INDEX.BDM: wrong type indicator %.8s", reinterpret_cast<const char*>(f.data()));
    return -1;
  }
  const std::uint32_t s = a.u32(8), e = a.u32(12);
  if (s < AVCHD_INDEX_START || !a.has(s, 30, f.size())) return a.fault("index section", s);
  const std::uint64_t send = static_cast<std::uint64_t>(s) + 4 + a.u32(s);
  const std::uint32_t titles = a.u16(s + 28);
  // Three titles need a section length of at least 26 + 36 = 62; a longer one is accepted.
  if (send > f.size() || a.u32(s) < 26 + 12 * titles) return a.fault("title table", s);
  if (v != nullptr && v->refs != nullptr)
    v->refs(v->ctx, static_cast<std::uint16_t>(a.u16(s + 10)), static_cast<std::uint16_t>(a.u16(s + 22)));
  for (std::uint32_t k = 0; k < titles; ++k)
    if (v != nullptr && v->title != nullptr)
      v->title(v->ctx, k, static_cast<std::uint16_t>(a.u16(s + 30 + 12 * k + 6)));
  if (e == 0) return 0;
  if (e < AVCHD_INDEX_START || !a.has(e, 4, f.size())) return a.fault("extension data", e);
  const std::uint32_t len = a.u32(e);
  // A zero length is what avchd_put_index leaves when there is no block, so it counts as a valid
  // file.
  if (len == 0) return 0;
  const std::uint64_t eend = static_cast<std::uint64_t>(e) + 4 + len;
  if (eend > f.size() || len < 8) return a.fault("extension data", e);
  const std::uint32_t data = a.u32(e + 4), cnt = f[e + 11];
  if (data < 12 + 12 * cnt || data > 4ull + len) return a.fault("extension entry table", e);
  for (std::uint32_t k = 0; k < cnt; ++k) {
    const std::uint64_t ent = e + 12 + 12ull * k;
    const std::uint32_t start = a.u32(ent + 4), blen = a.u32(ent + 8);
    if (start < data || !a.has(e + static_cast<std::uint64_t>(start), blen, eend)) return a.fault("extension block", ent);
    // A nonzero answer from the entry hook passes over the block's contents, and no further hook
    // is called for it.
    if (v != nullptr && v->entry != nullptr &&
        v->entry(v->ctx, k, static_cast<std::uint16_t>(a.u16(ent)), static_cast<std::uint16_t>(a.u16(ent + 2)), start,
                 blen) != 0)
      continue;
    const std::uint64_t b = e + static_cast<std::uint64_t>(start), bend = b + blen;
    if (blen < AVCHD_IDEX_NAMES_AT || std::memcmp(f.data() + b, "IDEX", 4) != 0) return a.fault("IDEX block", b);
    if (a.u32(b + 40) != AVCHD_IDEX_INFO - 4) return a.fault("IDEX application information", b + 40);
    const std::uint32_t names = a.u32(b + 8), maker = a.u32(b + 12);
    if (names < AVCHD_IDEX_NAMES_AT) return a.fault("IDEX name lists", b + 8);
    if (v != nullptr && v->info != nullptr) {
      avchd_idex_info_t info;
      avchd_get_idex_info(f.data() + b + 40, &info);
      v->info(v->ctx, k, info);
    }
    if (walk_names(a, b + names, bend, k, v) < 0) return -1;
    if (maker != 0) {
      // Reading this length is possible only because walk_names has already accepted it. Maker
      // data may begin at the end of the name lists or later, never within them.
      const std::uint64_t nend = b + names + 4 + a.u32(b + names);
      if (b + maker < nend) return a.fault("IDEX maker data", b + 12);
      if (walk_maker(a, b + maker, bend, k, v) < 0) return -1;
    }
  }
  return 0;
}

}  // namespace

// Returns 0 or -1. A null visitor makes it a pure check of the file.
int avchd_walk_index(std::span<const std::uint8_t> f, const avchd_index_visit_t* v) {
  const Area a{f, "INDEX.BDM"};
  // Check everything before handing anything on: a refused file leaves
  // the tables as they were.
  if (walk_index(a, nullptr) < 0) return -1;
  return v == nullptr ? 0 : walk_index(a, v);
}

// body_length must count from byte 44, thus including the rest of this head as well as the
// objects, because avchd_walk_mobj adds 44 to it to find the end.
int avchd_put_mobj_head(std::span<std::uint8_t> out, std::uint32_t body_length, std::uint32_t count) {
  if (out.size() < AVCHD_MOBJ_BODY) return -1;
  std::fill_n(out.data(), AVCHD_MOBJ_BODY, std::uint8_t{0});
  std::memcpy(out.data(), "MOBJ0100", 8);
  avchd_put32(out.data() + 40, body_length);
  avchd_put16(out.data() + 48, count);
  return static_cast<int>(AVCHD_MOBJ_BODY);
}

// Returns the bytes used, so objects can be appended one after another behind the head. An object
// without commands is valid and takes just its 4 leading bytes.
int avchd_put_mobj_obj(std::span<std::uint8_t> out, std::span<const std::uint8_t> cmds, std::uint32_t count) {
  const std::uint32_t n = 4 + AVCHD_MOBJ_CMD * count;
  if (out.size() < n || cmds.size() < AVCHD_MOBJ_CMD * count) return -1;
  out[0] = 0x80;
  out[1] = 0;
  avchd_put16(out.data() + 2, count);
  if (count != 0) std::memcpy(out.data() + 4, cmds.data(), AVCHD_MOBJ_CMD * count);
  return static_cast<int>(n);
}

// The position handed to obj is that of the object's flag bytes; its commands start 4 bytes
// further on.
int avchd_walk_mobj(std::span<const std::uint8_t> f, void* ctx,
                    void (*obj)(void* ctx, std::uint32_t index, std::uint32_t pos, std::uint16_t count)) {
  const Area a{f, "MOVIEOBJ.BDM"};
  if (f.size() < AVCHD_MOBJ_BODY) return a.fault("header", 0);
  if (std::memcmp(f.data(), "MOBJ0100", 8) != 0) {
    printk("MOVIEOBJ.BDM: wrong type indicator %.8s", reinterpret_cast<const char*>(f.data()));
    return -1;
  }
  const std::uint64_t end = 44ull + a.u32(40);
  if (end > f.size()) return a.fault("movie objects", 40);
  const std::uint32_t cnt = a.u16(48);
  // The first pass only checks, the second calls obj. Objects vary in length, so a bad one near
  // the end shows up only after stepping through those before it.
  for (int pass = 0; pass < 2; ++pass) {
    std::uint64_t p = AVCHD_MOBJ_BODY;
    for (std::uint32_t k = 0; k < cnt; ++k) {
      if (!a.has(p, 4, end)) return a.fault("movie object", p);
      const std::uint32_t n = a.u16(p + 2);
      if (!a.has(p + 4, 12ull * n, end)) return a.fault("movie object commands", p);
      if (pass == 1 && obj != nullptr) obj(ctx, k, static_cast<std::uint32_t>(p), static_cast<std::uint16_t>(n));
      p += 4 + 12ull * n;
    }
  }
  return 0;
}

std::uint32_t avchd_tid_size(std::uint32_t count) { return AVCHD_TID_ENTRIES + AVCHD_TID_ENTRY * count; }

// Entries are written in the order given, without sorting or a test for duplicates.
std::int32_t avchd_put_tid(std::span<std::uint8_t> out, std::span<const avchd_tid_ent_t> ents, std::uint16_t next,
                           std::uint16_t aux) {
  const auto cnt = static_cast<std::uint32_t>(ents.size());
  const std::uint32_t size = avchd_tid_size(cnt);
  if (out.size() < size) return -1;
  std::uint8_t* f = out.data();
  std::fill_n(f, size, std::uint8_t{0});
  std::memcpy(f, "TIDX0100", 8);
  // Two 12-byte entries give 28 + 24 = 52, and the reader then finds the table's end at 44 + 52 =
  // 96.
  avchd_put32(f + 40, 28 + AVCHD_TID_ENTRY * cnt);
  avchd_put16(f + 48, cnt);
  avchd_put16(f + 50, next);
  avchd_put16(f + 52, aux);
  for (std::uint32_t k = 0; k < cnt; ++k) {
    std::uint8_t* e = f + AVCHD_TID_ENTRIES + AVCHD_TID_ENTRY * k;
    avchd_put16(e, ents[k].tn_number);
    avchd_put16(e + 2, ents[k].tn_key);
    avchd_put32(e + 4, ents[k].tn_block);
    avchd_put16(e + 8, ents[k].tn_val1);
    avchd_put16(e + 10, ents[k].tn_val2);
  }
  return static_cast<std::int32_t>(size);
}

// One pass is enough here: the entries have a fixed size, so a single bounds test covers them all
// before the first hook runs.
int avchd_walk_tid(std::span<const std::uint8_t> f, const avchd_tid_visit_t* v) {
  const Area a{f, "THUMB.TID"};
  if (f.size() < 44) return a.fault("header", 0);
  if (std::memcmp(f.data(), "TIDX0100", 8) != 0) {
    printk("THUMB.TID: wrong type indicator %.8s", reinterpret_cast<const char*>(f.data()));
    return -1;
  }
  const std::uint32_t len = a.u32(40);
  // An empty table is accepted, but not even the head hook is called, so the caller must have its
  // counts preset.
  if (len == 0) return 0;
  const std::uint64_t end = 44ull + len;
  if (end > f.size() || len < 28) return a.fault("thumbnail table", 40);
  const std::uint32_t cnt = a.u16(48);
  if (!a.has(AVCHD_TID_ENTRIES, 12ull * cnt, end)) return a.fault("thumbnail entries", 48);
  if (v == nullptr) return 0;
  if (v->head != nullptr)
    v->head(v->ctx, static_cast<std::uint16_t>(cnt), static_cast<std::uint16_t>(a.u16(50)),
            static_cast<std::uint16_t>(a.u16(52)));
  for (std::uint32_t k = 0; k < cnt && v->entry != nullptr; ++k) {
    const std::uint64_t e = AVCHD_TID_ENTRIES + 12ull * k;
    v->entry(v->ctx, {static_cast<std::uint16_t>(a.u16(e)), static_cast<std::uint16_t>(a.u16(e + 2)), a.u32(e + 4),
                      static_cast<std::uint16_t>(a.u16(e + 8)), static_cast<std::uint16_t>(a.u16(e + 10))});
  }
  return 0;
}
