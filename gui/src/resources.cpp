// Resource loaders: fonts.bin, strings.bin and bitmaps.bin from the ROM file
// system, from the resource directory of a card, or handed over in memory.
// Every count, offset and length read from a file is checked against the
// file's size before it is used: a damaged file leaves the resource empty.
#include <algorithm>
#include <cstring>

#include "gui/gobj.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "sys/romfs.h"

namespace {

// These are byte sizes of the records as they lie in the files, not of the structs in memory. The
// loaders decode the file records field by field, so the gobj types may be laid out differently.
constexpr std::uint32_t kFontHeader = 146, kFontDesc = 48, kPageRec = 24;
constexpr std::uint32_t kStrHeader = 32;
constexpr std::uint32_t kBmpHeader = 32, kBmpEntry = 16;
// Bounds the header's table count before it sizes the reads in load_strings, whose local buffer
// has room for exactly this many tables.
constexpr int kMaxTables = 16;

// Builds the value byte by byte, low byte first, so p needs no alignment: bytes 0x34 0x12 give
// 0x1234.
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t rd32(const std::uint8_t* p) {
  // The top byte is made unsigned before the shift, because a value of 0x80 or more would not fit
  // a signed int once moved up 24 bits.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Path of a resource file in the resource directory.
void dir_path(const char* name, char16_t* out, std::size_t room) {
  // The directory is joined as it stands, with no separator added, so it has to end in its own.
  // One unit is kept back for the terminator: with a room of 64, a longer path is cut to 63 units.
  std::size_t n = 0;
  for (const char16_t* d = gobj_ctx.dir; *d != 0 && n + 1 < room; ++d) out[n++] = *d;
  for (const char* c = name; *c != 0 && n + 1 < room; ++c) out[n++] = static_cast<char16_t>(*c);
  out[n] = 0;
}

// Size of a resource file, -1 when it cannot be had.
std::int64_t res_size(int src, const char* name) {
  // Callers hand the result to inside(), which refuses a negative size, so a missing file needs no
  // test of its own.
  if (src == GOBJ_SRC_ROM) return romfs_fsize(name);
  char16_t path[64];
  dir_path(name, path, 64);
  ff_stat_t st{};
  if (ff_stat(path, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.size);
}

// Reads exactly len bytes at off: 0, else -1.
int res_read(int src, const char* name, void* buf, std::uint32_t len, std::uint32_t off) {
  // An empty read succeeds without touching the file. A short read counts as a failure, so callers
  // never work on a partly filled buffer. The directory branch opens and closes the file on each
  // call and keeps no handle between reads.
  if (len == 0) return 0;
  if (src == GOBJ_SRC_ROM) return romfs_read_file(name, buf, len, off) == static_cast<int>(len) ? 0 : -1;
  char16_t path[64];
  dir_path(name, path, 64);
  ff_file_t* f = ff_fopen(path, u"r");
  if (f == nullptr) return -1;
  int res = -1;
  if (ff_fseek(f, static_cast<std::int32_t>(off), 0) == 0 && ff_fread(buf, 1, len, f) == len) res = 0;
  ff_fclose(f);
  return res;
}

// A range [off, off + len) inside a file of size bytes.
bool inside(std::uint64_t off, std::uint64_t len, std::int64_t size) {
  // The sum is formed in 64 bits so that two 32-bit values from a file cannot wrap: 0xfffffff0 +
  // 0x20 would come out as 0x10 in 32 bits and pass.
  return size >= 0 && off + len <= static_cast<std::uint64_t>(size);
}

// ------------------------------------------------------------------ fonts

// Loaded pages stay for the life of the system; the tables are released when
// fonts are installed again.
void release_fonts() {
  // font_raw is set only by load_fonts. For tables handed in through gobj_set_fonts it is null, so
  // the caller's memory is forgotten here but not released.
  if (gobj_ctx.font_raw != nullptr) gobj_mem_rel(gobj_ctx.font_raw);
  gobj_ctx.font_raw = nullptr;
  gobj_ctx.fonts = nullptr;
  gobj_ctx.pages = nullptr;
  gobj_ctx.font_count = gobj_ctx.page_count = 0;
  gobj_ctx.chain_first[0] = gobj_ctx.chain_first[1] = nullptr;
  gobj_ctx.chain_last[0] = gobj_ctx.chain_last[1] = nullptr;
}

// Each font's pages ordered and inside the page table, and no page in two
// fonts' ranges: chaining fonts behind each other would otherwise link a
// shared page to itself and make the chain endless.
bool font_ranges_sound(const gobj_font_t* ft, int count, int page_count) {
  for (int f = 0; f < count; ++f) {
    if (ft[f].first_page > ft[f].last_page || ft[f].last_page >= page_count) return false;
    // Two ranges overlap when each starts no later than the other ends. Pages 0..3 and 3..5 share
    // page 3 and are refused; 0..2 and 3..5 pass. Comparing each font with the earlier ones covers
    // every pair.
    for (int g = 0; g < f; ++g)
      if (ft[f].first_page <= ft[g].last_page && ft[g].first_page <= ft[f].last_page) return false;
  }
  return true;
}

void chain_fonts() {
  for (int f = 0; f < gobj_ctx.font_count; ++f) {
    const gobj_font_t& ft = gobj_ctx.fonts[f];
    for (int p = ft.first_page + 1; p <= ft.last_page; ++p) gobj_ctx.pages[p - 1].next = &gobj_ctx.pages[p];
    gobj_ctx.pages[ft.last_page].next = nullptr;
  }
}

// Reads the font and page tables but no glyphs; those come later through gobj_load_page. The
// former fonts are dropped first, and the context is filled only after every record has passed, so
// a failure leaves no fonts installed. Returns the number of fonts, or -1.
int load_fonts(int src, const char* err) {
  release_fonts();
  std::int64_t fsize = res_size(src, "fonts.bin");
  std::uint8_t head[kFontHeader];
  if (!inside(0, kFontHeader, fsize) || res_read(src, "fonts.bin", head, kFontHeader, 0) != 0) return -1;
  const std::uint32_t pages = rd16(head + 128), fonts = rd16(head + 132);
  // Both counts come from 16-bit fields, so the sum stays below 5 million and cannot wrap.
  const std::uint32_t table_bytes = kFontDesc * fonts + kPageRec * pages;
  if (fonts == 0 || pages == 0 || !inside(kFontHeader, table_bytes, fsize)) return -1;
  void* raw = nullptr;
  // Two blocks are used: buf holds the raw file tables and goes away before the function ends, mem
  // holds the decoded fonts followed by the decoded pages and lives on as font_raw.
  auto* buf = static_cast<std::uint8_t*>(gobj_mem_get(table_bytes, &raw));
  void* raw2 = nullptr;
  // Rounded up to a multiple of 16 so that the page array behind the fonts starts aligned: 100
  // bytes become 112.
  const std::size_t font_bytes = (sizeof(gobj_font_t) * fonts + 15) & ~std::size_t{15};
  auto* mem = static_cast<std::uint8_t*>(
      gobj_mem_get(static_cast<std::uint32_t>(font_bytes + sizeof(gobj_page_t) * pages), &raw2));
  if (buf == nullptr || mem == nullptr) {
    printk("%s", err);
    if (buf != nullptr) gobj_mem_rel(raw);
    if (mem != nullptr) gobj_mem_rel(raw2);
    return -1;
  }
  int res = res_read(src, "fonts.bin", buf, table_bytes, kFontHeader);
  auto* ft = reinterpret_cast<gobj_font_t*>(mem);
  auto* pg = reinterpret_cast<gobj_page_t*>(mem + font_bytes);
  // From here on res guards each step: after the first failure the remaining loops do nothing, and
  // the release of both blocks happens in one place below.
  for (std::uint32_t f = 0; res == 0 && f < fonts; ++f) {
    const std::uint8_t* d = buf + kFontDesc * f;
    ft[f] = gobj_font_t{};
    ft[f].height = rd16(d);
    ft[f].first_page = rd16(d + 2);
    ft[f].last_page = rd16(d + 4);
    ft[f].first_code = rd16(d + 6);
    ft[f].last_code = rd16(d + 8);
    std::memcpy(ft[f].name, d + 10, 23);
  }
  if (res == 0 && !font_ranges_sound(ft, static_cast<int>(fonts), static_cast<int>(pages))) {
    printk("fonts.bin: font page ranges out of order, outside the pages or shared");
    res = -1;
  }
  for (std::uint32_t p = 0; res == 0 && p < pages; ++p) {
    const std::uint8_t* r = buf + kFontDesc * fonts + kPageRec * p;
    gobj_page_t& g = pg[p];
    g = gobj_page_t{};
    g.flags = r[0];
    g.height = r[3];
    g.stride = rd16(r + 4);
    g.first = rd16(r + 6);
    g.last = rd16(r + 8);
    g.offset = rd32(r + 12);
    g.size = rd32(r + 20);
    // A page's data is a table of 16-bit column edges, one more than it has glyphs, followed by
    // height rows of stride bytes. Codes 32..126 are 95 glyphs and 96 edges, or 192 bytes; with
    // height 20 and stride 30 the size must be 192 + 600 = 792. If last lies below first this
    // number means nothing, but the next line refuses the page whatever it is.
    const std::uint64_t need = 2ull * (g.last - g.first + 2) + static_cast<std::uint64_t>(g.height) * g.stride;
    if (g.last < g.first || g.size != need || !inside(g.offset, g.size, fsize)) res = -1;
  }
  gobj_mem_rel(raw);
  if (res != 0) {
    gobj_mem_rel(raw2);
    return -1;
  }
  gobj_ctx.fonts = ft;
  gobj_ctx.pages = pg;
  gobj_ctx.font_count = static_cast<std::int32_t>(fonts);
  gobj_ctx.page_count = static_cast<std::int32_t>(pages);
  gobj_ctx.font_source = src;
  gobj_ctx.font_raw = raw2;
  chain_fonts();
  return static_cast<int>(fonts);
}

// Column table of a page: rising, inside the rows.
bool columns_sound(const gobj_page_t* g, const std::uint8_t* data) {
  // One entry more than there are glyphs, because the last glyph needs a right edge too.
  const int n = g->last - g->first + 2;
  std::uint16_t prev = 0;
  for (int i = 0; i < n; ++i) {
    std::uint16_t c = rd16(data + 2 * i);
    // Equal neighbours are allowed and make a glyph of width 0. A falling pair would give
    // gobj_glyph_width a negative result.
    if (c < prev) return false;
    prev = c;
  }
  // Since the table never falls, prev now holds its greatest edge, and one test bounds all of
  // them. A row has four columns to the byte: a stride of 30 allows edges up to 120.
  return prev <= 4u * g->stride;
}

}  // namespace

int gobj_load_fonts_rom(void) { return load_fonts(GOBJ_SRC_ROM, "gobj_load_fonts_rom: allocate fail"); }
int gobj_load_fonts_pack(void) { return load_fonts(GOBJ_SRC_DIR, "gobj_load_fonts_pack: allocate fail"); }

// Installs tables owned by the caller. They are used in place and their next links are written, so
// they must be writable and outlive their use. The former fonts are released before the arguments
// are looked at, so a refused call also leaves no fonts installed.
int gobj_set_fonts(int count, gobj_font_t* fonts, gobj_page_t* pages, int page_count) {
  release_fonts();
  if (count <= 0 || fonts == nullptr || pages == nullptr || !font_ranges_sound(fonts, count, page_count)) return -1;
  gobj_ctx.fonts = fonts;
  gobj_ctx.pages = pages;
  gobj_ctx.font_count = count;
  gobj_ctx.page_count = page_count;
  gobj_ctx.font_source = GOBJ_SRC_MEMORY;
  chain_fonts();
  return count;
}

// Returns null only when no fonts are installed. If no font has this height and code, the result
// is page 0 with font 0, and covered stays 0 so that the caller can tell this fallback from a
// match.
gobj_page_t* gobj_find_page(int height, int code, int* font_out, int* covered) {
  if (covered != nullptr) *covered = 0;
  if (font_out != nullptr) *font_out = 0;
  if (gobj_ctx.font_count <= 0) return nullptr;
  for (int f = 0; f < gobj_ctx.font_count; ++f) {
    const gobj_font_t& ft = gobj_ctx.fonts[f];
    if (ft.height != height || code < ft.first_code || code > ft.last_code) continue;
    for (int p = ft.first_page; p <= ft.last_page; ++p) {
      // The first page whose last code is not below the wanted one is taken, so a font's pages
      // must be in rising code order. With pages ending at 126 and 255, code 200 passes over the
      // first and stops at the second.
      if (code <= gobj_ctx.pages[p].last) {
        if (font_out != nullptr) *font_out = f;
        if (covered != nullptr) *covered = 1;
        return &gobj_ctx.pages[p];
      }
    }
  }
  return &gobj_ctx.pages[0];
}

// Brings in the glyph data of one page, once: a page marked loaded returns at once. The source
// matters only for a page without data.
int gobj_load_page(gobj_page_t* g, int source) {
  if (g->loaded != 0) return 0;
  if (g->data != nullptr) {  // tables given in memory
    g->loaded = g->height;
    return 0;
  }
  if (source != GOBJ_SRC_DIR && source != GOBJ_SRC_ROM) return -1;
  void* raw = nullptr;
  auto* data = static_cast<std::uint8_t*>(gobj_mem_get(g->size, &raw));
  if (data == nullptr) {
    printk(source == GOBJ_SRC_ROM ? "load_one_page_rom: allocate fail" : "load_one_page_pack: allocate fail");
    return -1;
  }
  // The size and offset were checked against the file in load_fonts. The column edges can be
  // checked only now, and the page is left untouched until they pass, so a failed load can be
  // tried again.
  if (res_read(source, "fonts.bin", data, g->size, g->offset) != 0 || !columns_sound(g, data)) {
    gobj_mem_rel(raw);
    return -1;
  }
  g->data = data;
  // The rows start right behind the column edges, two bytes for each of the glyphs plus one.
  g->glyphs = data + 2 * (g->last - g->first + 2);
  g->loaded = g->height;
  return 0;
}

// The width is the distance between a glyph's left edge and the next one: with edges 0, 7, 12 the
// second glyph is 12 - 7 = 5 columns wide. A page whose data is not loaded, or a code outside it,
// gives 0.
int gobj_glyph_width(const gobj_page_t* g, int code) {
  if (g == nullptr || g->data == nullptr || code < g->first || code > g->last) return 0;
  const int i = code - g->first;
  return rd16(g->data + 2 * (i + 1)) - rd16(g->data + 2 * i);
}

// Points the page chain of one video output at the font that fits height and code. A result of 0
// does not say that glyphs are in memory: it is also returned when no fonts are installed or the
// page could not be read.
int gobj_load_font_page(int vout, int source, int height, int code) {
  if (vout < 0 || vout > 1) return -1;
  int f = 0;
  gobj_page_t* page = gobj_find_page(height, code, &f, nullptr);
  if (page == nullptr) return 0;
  gobj_font_t& ft = gobj_ctx.fonts[f];
  // Bit 0 is set by the first call for this font. Later calls only aim the output's chain at it
  // and load no page. The end is found by following the links rather than from last_page, so pages
  // linked on behind the font stay part of the chain.
  if (ft.state & 1) {
    gobj_ctx.chain_first[vout] = &gobj_ctx.pages[ft.first_page];
    gobj_page_t* last = gobj_ctx.chain_first[vout];
    // A chain holds each page at most once: never follow more links than pages.
    for (int n = 1; last->next != nullptr && n < gobj_ctx.page_count; ++n) last = last->next;
    gobj_ctx.chain_last[vout] = last;
    return 0;
  }
  // First use of the font: its chain is cut at its own last page, and only the page that holds the
  // wanted code is loaded.
  ft.state = 3;
  gobj_ctx.chain_first[vout] = &gobj_ctx.pages[ft.first_page];
  gobj_ctx.chain_last[vout] = &gobj_ctx.pages[ft.last_page];
  gobj_ctx.chain_last[vout]->next = nullptr;
  gobj_load_page(page, source);
  return 0;
}

gobj_page_t* gobj_first_font_page(int vout) { return vout >= 0 && vout <= 1 ? gobj_ctx.chain_first[vout] : nullptr; }

// ------------------------------------------------------------------ strings

namespace {

// Goes through all slots, not just the first str_tables. Tables given in memory have a null
// str_raw and are only forgotten. Pointers returned by gobj_string for loaded tables end here.
void release_strings() {
  for (int t = 0; t < kMaxTables; ++t) {
    if (gobj_ctx.str_raw[t] != nullptr) gobj_mem_rel(gobj_ctx.str_raw[t]);
    gobj_ctx.str_raw[t] = nullptr;
    gobj_ctx.str_table[t] = nullptr;
    gobj_ctx.str_room[t] = nullptr;
  }
  gobj_ctx.str_tables = gobj_ctx.str_per_table = 0;
  gobj_ctx.str_current = nullptr;
  gobj_ctx.str_current_index = 0;
}

// Loads one table into a single block laid out as string pointers, file offsets, string data and
// room counts. The table's place in the file was checked by load_strings, which must have run for
// the same source. A table already present is left as it is, with any replaced strings.
int load_one_strtable(int src, int t, const char* err) {
  if (t < 0 || t >= gobj_ctx.str_tables || gobj_ctx.str_source != src) return -1;
  if (gobj_ctx.str_table[t] != nullptr) return 0;
  if (t != 0 && gobj_ctx.str_table[0] == nullptr) return -1;  // the fallback of every other table
  const std::uint32_t per = static_cast<std::uint32_t>(gobj_ctx.str_per_table);
  const std::uint32_t dsize = gobj_ctx.str_sizes[t];
  const std::uint32_t bytes = 4 * per + dsize + 2;  // + a terminator past the data
  // The room counts are 16-bit, so their start is rounded up to an even address offset. With 3
  // strings, 21 data bytes and 8-byte pointers: 24 + (12 + 21 + 2, rounded to 36) puts them at 60,
  // and the block takes 66 bytes.
  const std::uint32_t room_at = sizeof(char16_t*) * per + ((bytes + 1) & ~1u);
  void* raw = nullptr;
  auto* mem = static_cast<std::uint8_t*>(gobj_mem_get(room_at + 2 * per, &raw));
  if (mem == nullptr) {
    printk("%s", err);
    return -1;
  }
  auto** ptrs = reinterpret_cast<char16_t**>(mem);
  std::uint8_t* offs = mem + sizeof(char16_t*) * per;
  std::uint8_t* data = offs + 4 * per;
  if (res_read(src, "strings.bin", offs, 4 * per + dsize, gobj_ctx.str_offsets[t]) != 0) {
    gobj_mem_rel(raw);
    return -1;
  }
  data[dsize] = data[dsize + 1] = 0;
  // Each string must end inside the data: find the last terminator.
  std::uint32_t end = 0;  // bytes up to and including the last full terminator
  // Only terminators at even offsets count, as strings are made of 16-bit units. For the units A,
  // 0, B end becomes 4, so a string starting at offset 4 has no terminator within the data and is
  // refused below.
  for (std::uint32_t i = 0; i + 1 < dsize; i += 2)
    if (data[i] == 0 && data[i + 1] == 0) end = i + 2;
  for (std::uint32_t i = 0; i < per; ++i) {
    const std::uint32_t o = rd32(offs + 4 * i);
    // Offset 0 in a later table means the string is not translated there and table 0's pointer is
    // shared. In table 0 itself, offset 0 is simply the first string.
    if (o == 0 && t != 0) {
      ptrs[i] = gobj_ctx.str_table[0][i];
    } else if (o % 2 == 0 && o < end) {
      ptrs[i] = reinterpret_cast<char16_t*>(data + o);
    } else {
      ptrs[i] = nullptr;
    }
  }
  // The room of each string: up to where the next string of the data
  // starts (a placeholder may reserve more than its text), so that a
  // shorter replacement never shrinks it. The offsets are not needed any
  // more: their area holds them sorted.
  auto* starts = reinterpret_cast<std::uint32_t*>(offs);
  std::uint32_t n = 0;
  // Tells strings in this block from null pointers and from those borrowed from table 0, whose
  // addresses have no meaning as offsets into this data.
  const auto owned = [&](std::uint32_t i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(ptrs[i]);
    return p != nullptr && p >= data && p < data + end;
  };
  for (std::uint32_t i = 0; i < per; ++i)
    if (owned(i)) starts[n++] = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(ptrs[i]) - data);
  // Sorting lets the search below find the next start whatever order the file lists its strings
  // in. At most per starts are stored, so they fit the area of the offsets.
  std::sort(starts, starts + n);
  auto* room = reinterpret_cast<std::uint16_t*>(mem + room_at);
  for (std::uint32_t i = 0; i < per; ++i) {
    room[i] = 0;
    if (owned(i)) {
      const auto o = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(ptrs[i]) - data);
      // upper_bound steps over equal starts, so two ids that share one text get the same room.
      // With starts 0, 0, 6 and end 16, the string at 0 spans 3 units and has room for 2
      // characters plus the terminator; the one at 6 runs to end, 5 units, and has room for 4.
      const std::uint32_t* next = std::upper_bound(starts, starts + n, o);
      const std::uint32_t units = ((next == starts + n ? end : *next) - o) / 2;
      // units is at least 1, because the next start or end lies above o and all of them are even.
      // The cap keeps the count within its 16-bit field.
      room[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(units - 1, 0xffffu));
    } else if (ptrs[i] != nullptr && t != 0 && gobj_ctx.str_room[0] != nullptr) {
      // A borrowed string is table 0's memory, so table 0's room applies to it.
      room[i] = gobj_ctx.str_room[0][i];
    }
  }
  gobj_ctx.str_table[t] = ptrs;
  gobj_ctx.str_raw[t] = raw;
  gobj_ctx.str_room[t] = room;
  return 0;
}

// Reads the header and the place of every table, then loads table 0 alone; the others follow on
// demand through ensure_table. Returns the number of tables, or -1 with no tables installed.
int load_strings(int src, const char* err, const char* table_err) {
  release_strings();
  gobj_ctx.str_source = 0;
  std::int64_t fsize = res_size(src, "strings.bin");
  std::uint8_t head[kStrHeader];
  if (!inside(0, kStrHeader, fsize) || res_read(src, "strings.bin", head, kStrHeader, 0) != 0) return -1;
  const std::uint32_t tables = rd16(head + 6), per = rd16(head + 8);
  if (tables == 0 || tables > kMaxTables || per == 0 || !inside(kStrHeader, 8 * tables, fsize)) return -1;
  std::uint8_t words[8 * kMaxTables];
  if (res_read(src, "strings.bin", words, 8 * tables, kStrHeader) != 0) return -1;
  for (std::uint32_t t = 0; t < tables; ++t) {
    gobj_ctx.str_sizes[t] = rd32(words + 4 * t);
    // The file stores all sizes first and then all offsets: with 3 tables, the offset of table 1
    // is word 3 + 1 = 4. Every table is checked here, as load_one_strtable reads without a further
    // test.
    gobj_ctx.str_offsets[t] = rd32(words + 4 * (tables + t));
    if (!inside(gobj_ctx.str_offsets[t], 4ull * per + gobj_ctx.str_sizes[t], fsize)) return -1;
  }
  (void)err;
  // These must be set before table 0 is loaded, because load_one_strtable tests its arguments
  // against them. They are taken back if that load fails.
  gobj_ctx.str_tables = static_cast<std::int32_t>(tables);
  gobj_ctx.str_per_table = static_cast<std::int32_t>(per);
  gobj_ctx.str_source = src;
  int res = load_one_strtable(src, 0, table_err);
  if (res != 0) {
    gobj_ctx.str_tables = 0;
    gobj_ctx.str_source = 0;
    return -1;
  }
  gobj_ctx.str_current = gobj_ctx.str_table[0];
  gobj_ctx.str_current_index = 0;
  return static_cast<int>(tables);
}

}  // namespace

int gobj_load_strings_rom(void) {
  return load_strings(GOBJ_SRC_ROM, "gobj_load_strings_rom: allocate fail",
                      "gobj_load_one_strtable_rom: allocate fail");
}
int gobj_load_strings_pack(void) {
  return load_strings(GOBJ_SRC_DIR, "gobj_load_strings_pack: allocate fail",
                      "gobj_load_one_strtable_pack: allocate fail");
}
int gobj_load_one_strtable_rom(int t) {
  return load_one_strtable(GOBJ_SRC_ROM, t, "gobj_load_one_strtable_rom: allocate fail");
}
int gobj_load_one_strtable_pack(int t) {
  return load_one_strtable(GOBJ_SRC_DIR, t, "gobj_load_one_strtable_pack: allocate fail");
}

// The caller's tables are used in place and must stay alive. No room counts exist for them, so
// gobj_replace_string goes by the length of the text it finds.
int gobj_set_strings(char16_t*** tables, int count, int per_table) {
  release_strings();
  if (tables == nullptr || count <= 0 || count > kMaxTables || per_table <= 0) return -1;
  gobj_ctx.str_per_table = per_table;
  for (int t = 0; t < count; ++t) gobj_ctx.str_table[t] = tables[t];
  gobj_ctx.str_tables = count;
  gobj_ctx.str_source = GOBJ_SRC_MEMORY;
  gobj_ctx.str_current = tables[0];
  return 0;
}

namespace {
// Makes table t usable whatever the source: tables from a file are loaded on first use, tables
// given in memory must already be there.
int ensure_table(int t) {
  if (t < 0 || t >= gobj_ctx.str_tables) return -1;
  if (gobj_ctx.str_source == GOBJ_SRC_ROM) return gobj_load_one_strtable_rom(t);
  if (gobj_ctx.str_source == GOBJ_SRC_DIR) return gobj_load_one_strtable_pack(t);
  return gobj_ctx.str_table[t] != nullptr ? 0 : -1;
}
}  // namespace

// The current table changes only after the new one is available; on failure the former selection
// stays.
int gobj_select_strtable(int t) {
  if (ensure_table(t) != 0) return -1;
  gobj_ctx.str_current = gobj_ctx.str_table[t];
  gobj_ctx.str_current_index = t;
  return 0;
}

// Only looks up and never loads: a table that has not been selected or loaded yet gives null, as
// does a string whose offset was refused.
const char16_t* gobj_string(int t, int id) {
  if (t < 0 || t >= gobj_ctx.str_tables || gobj_ctx.str_table[t] == nullptr) return nullptr;
  if (id < 0 || (gobj_ctx.str_per_table > 0 && id >= gobj_ctx.str_per_table)) return nullptr;
  return gobj_ctx.str_table[t][id];
}

// Overwrites the text where it lies, so pointers handed out earlier see the new text. A string
// borrowed from table 0 changes there too, and so in each table that borrows it.
int gobj_replace_string(int t, int id, const char16_t* text) {
  if (text == nullptr || ensure_table(t) != 0) return -1;
  auto* s = const_cast<char16_t*>(gobj_string(t, id));
  if (s == nullptr) return -1;
  // In place: never past the room of the string as loaded (tables given in
  // memory are the caller's: their strings' own length).
  const std::uint32_t room = gobj_ctx.str_room[t] != nullptr ? gobj_ctx.str_room[t][id] : gobj_wcslen(s);
  std::uint32_t n = 0;
  // Text longer than the room is cut without an error.
  for (; n < room && text[n] != 0; ++n) s[n] = text[n];
  // Clears the rest of the room and the terminator behind it: with room 4 and the text "Hi", units
  // 2, 3 and 4 become 0.
  std::fill(s + n, s + room + 1, u'\0');
  return 0;
}

// ------------------------------------------------------------------ bitmaps

int gobj_bmp_check(const std::uint8_t* b, std::uint32_t bytes) {
  // The length test comes first so that the subtraction cannot wrap. The word at byte 12 must
  // equal the number of bytes behind the header.
  if (bytes < GOBJ_BMP_HEADER || rd32(b + 12) != bytes - GOBJ_BMP_HEADER) return -1;
  const int w = gobj_bmp_width(b), h = gobj_bmp_height(b);
  std::uint32_t p = GOBJ_BMP_HEADER;
  // Walks the run-length data without drawing it. A control byte gives a run of its low 7 bits
  // plus 1; with bit 7 set that many pixel bytes follow, otherwise one byte is repeated. So 0x82
  // takes 3 more bytes and 0x02 takes 1, both for 3 pixels. A run may not cross the end of a row.
  for (int row = 0; row < h; ++row) {
    int n = 0;
    while (n < w) {
      if (p >= bytes) return -1;
      const std::uint8_t c = b[p];
      const int run = (c & 0x7f) + 1;
      const std::uint32_t take = c >= 0x80 ? static_cast<std::uint32_t>(run) : 1u;
      if (n + run > w || p + 1 + take > bytes) return -1;
      p += 1 + take;
      n += run;
    }
  }
  return 0;
}

namespace {

// Frees the loaded bitmaps first, then the block that holds the entries pointing to them; the
// other order would read released memory.
void release_bitmaps() {
  for (int t = 0; t < 2; ++t) {
    gobj_bmp_entry_t* tab = gobj_ctx.bmp_table[t];
    if (tab == nullptr) continue;
    for (int e = 0; e < gobj_ctx.bmp_per_table; ++e)
      if (tab[e].raw != nullptr) gobj_mem_rel(tab[e].raw);
  }
  // The entry tables share one block with table 0.
  if (gobj_ctx.bmp_table[0] != nullptr) gobj_mem_rel(reinterpret_cast<void**>(gobj_ctx.bmp_table[0])[-1]);
  gobj_ctx.bmp_table[0] = gobj_ctx.bmp_table[1] = nullptr;
  gobj_ctx.bmp_current[0] = gobj_ctx.bmp_current[1] = nullptr;
  gobj_ctx.bmp_tables = gobj_ctx.bmp_per_table = 0;
}

int load_bitmaps(int src, const char* err) {
  release_bitmaps();
  std::int64_t fsize = res_size(src, "bitmaps.bin");
  std::uint8_t head[kBmpHeader];
  if (!inside(0, kBmpHeader, fsize) || res_read(src, "bitmaps.bin", head, kBmpHeader, 0) != 0) return -1;
  const std::uint32_t tables = rd16(head + 8), per = rd16(head + 10);
  if (tables == 0 || per == 0 || !inside(kBmpHeader, 16ull * tables * per, fsize)) return -1;
  // At most two tables are kept, one for each slot of bmp_table; further ones in the file are
  // ignored.
  const std::uint32_t used = tables < 2 ? tables : 2;
  const std::uint32_t file_bytes = kBmpEntry * per;
  void* raw = nullptr;
  // One block: the raw pointer, the entry tables, then a read buffer of one
  // file table.
  auto* mem = static_cast<std::uint8_t*>(gobj_mem_get(32 + sizeof(gobj_bmp_entry_t) * per * used + file_bytes, &raw));
  if (mem == nullptr) {
    printk("%s", err);
    return -1;
  }
  // The block's raw pointer is stored directly in front of the first entry, where release_bitmaps
  // finds it from the address of table 0 alone.
  reinterpret_cast<void**>(mem + 32)[-1] = raw;
  auto* entries = reinterpret_cast<gobj_bmp_entry_t*>(mem + 32);
  std::uint8_t* filetab = mem + 32 + sizeof(gobj_bmp_entry_t) * per * used;
  for (std::uint32_t t = 0; t < used; ++t) {
    if (res_read(src, "bitmaps.bin", filetab, file_bytes, kBmpHeader + file_bytes * t) != 0) {
      gobj_mem_rel(raw);
      return -1;
    }
    for (std::uint32_t e = 0; e < per; ++e) {
      gobj_bmp_entry_t& en = entries[per * t + e];
      en = gobj_bmp_entry_t{};
      en.offset = rd32(filetab + kBmpEntry * e);
      en.size = rd32(filetab + kBmpEntry * e + 4);
      // An entry outside the file stays unusable.
      if (en.size < GOBJ_BMP_HEADER || !inside(en.offset, en.size, fsize)) en.size = 0;
    }
    gobj_ctx.bmp_table[t] = entries + per * t;
  }
  gobj_ctx.bmp_tables = static_cast<std::int32_t>(used);
  gobj_ctx.bmp_per_table = static_cast<std::int32_t>(per);
  for (int v = 0; v < 2; ++v) {
    // A layout number outside 0 and 1 falls back to table 0. With a single table in the file,
    // layout 1 selects a null table, and load_one_bmp then returns null for that output.
    const int l = gobj_ctx.cur_layout[v] >= 0 && gobj_ctx.cur_layout[v] < 2 ? gobj_ctx.cur_layout[v] : 0;
    gobj_ctx.bmp_current[v] = gobj_ctx.bmp_table[l];
  }
  return static_cast<int>(used);
}

// Loads a bitmap on first request and returns the same memory afterwards. src has to be the source
// the tables came from, as the entry's offset and size were checked against that file.
std::uint8_t* load_one_bmp(int src, int vout, int id, const char* err) {
  if (vout < 0 || vout > 1 || gobj_ctx.bmp_current[vout] == nullptr || id < 0 || id >= gobj_ctx.bmp_per_table)
    return nullptr;
  gobj_bmp_entry_t& e = gobj_ctx.bmp_current[vout][id];
  // A repeated load does not raise refs, so a single unload releases the bitmap for everyone who
  // holds the pointer.
  if (e.state == 1) return e.bitmap;
  if (e.size == 0) return nullptr;
  void* raw = nullptr;
  auto* b = static_cast<std::uint8_t*>(gobj_mem_get(e.size, &raw));
  if (b == nullptr) {
    printk("%s", err);
    return nullptr;
  }
  // The entry is filled only after the read and the run check succeed, so a failed load leaves it
  // unloaded and can be repeated.
  if (res_read(src, "bitmaps.bin", b, e.size, e.offset) != 0 || gobj_bmp_check(b, e.size) != 0) {
    gobj_mem_rel(raw);
    return nullptr;
  }
  e.bitmap = b;
  e.raw = raw;
  ++e.refs;
  e.state = 1;
  return b;
}

// A valid 3 x 3 bitmap of transparent pixels: nothing is drawn.
constexpr std::uint8_t kPlaceholder[GOBJ_BMP_HEADER] = {0x11, 8, 3, 0, 3, 0, 0, 0, 0xff, 0, 0, 0, 6, 0, 0, 0};
// Header plus 6 bytes, three rows of two bytes each, which matches the 6 at byte 12 of
// kPlaceholder. The contents are written by gobj_bitmap_from_memory on its first call.
std::uint8_t placeholder[GOBJ_BMP_HEADER + 6];

}  // namespace

int gobj_load_bitmaps_rom(void) { return load_bitmaps(GOBJ_SRC_ROM, "gobj_load_bitmaps_rom: allocate fail"); }
int gobj_load_bitmaps_pack(void) { return load_bitmaps(GOBJ_SRC_DIR, "gobj_load_bitmaps_pack: allocate fail"); }

// Stores the pointer only, apart from the tables loaded from files. The number of bitmaps in a
// table is not given, so ids passed to gobj_bitmap_from_memory must lie within it.
int gobj_set_bitmaps(std::uint8_t*** tables, int count) {
  if (tables == nullptr || count <= 0) return -1;
  gobj_ctx.mem_bmp = tables;
  gobj_ctx.mem_bmp_count = count;
  return 0;
}

std::uint8_t* gobj_load_one_bmp_rom(int vout, int id) {
  return load_one_bmp(GOBJ_SRC_ROM, vout, id, "gobj_load_one_bmp_rom: allocate fail");
}
std::uint8_t* gobj_load_one_bmp_pack(int vout, int id) {
  return load_one_bmp(GOBJ_SRC_DIR, vout, id, "gobj_load_one_bmp_pack: allocate fail");
}

// Never returns null: an unknown output, a layout without a table or an empty slot all give the
// placeholder. Its first byte is nonzero once copied and so doubles as the mark that it has been
// built.
const std::uint8_t* gobj_bitmap_from_memory(int vout, int id) {
  // Three rows of one repeated run of three transparent pixels.
  if (placeholder[0] == 0) {
    std::memcpy(placeholder, kPlaceholder, GOBJ_BMP_HEADER);
    for (int r = 0; r < 3; ++r) {
      // 0x02 has bit 7 clear and stands for 2 + 1 = 3 repeats of the byte that follows, a full
      // row.
      placeholder[GOBJ_BMP_HEADER + 2 * r] = 0x02;
      placeholder[GOBJ_BMP_HEADER + 2 * r + 1] = 0xff;
    }
  }
  const int l = vout >= 0 && vout <= 1 ? gobj_ctx.cur_layout[vout] : -1;
  if (gobj_ctx.mem_bmp == nullptr || l < 0 || l >= gobj_ctx.mem_bmp_count || id < 0) return placeholder;
  const std::uint8_t* b = gobj_ctx.mem_bmp[l] != nullptr ? gobj_ctx.mem_bmp[l][id] : nullptr;
  return b != nullptr ? b : placeholder;
}

// Unloading a bitmap that is not loaded does nothing and succeeds. Offset and size stay in the
// entry, so it can be loaded again.
int gobj_unload_one_bmp(int vout, int id) {
  if (vout < 0 || vout > 1 || gobj_ctx.bmp_current[vout] == nullptr || id < 0 || id >= gobj_ctx.bmp_per_table)
    return -1;
  gobj_bmp_entry_t& e = gobj_ctx.bmp_current[vout][id];
  if (e.refs == 0) return 0;
  if (--e.refs == 0) {
    gobj_mem_rel(e.raw);
    e.raw = nullptr;
    e.bitmap = nullptr;
    e.state = 0;
  }
  return 0;
}

// Loads a bitmap by name from the resource directory, outside the entry tables: each call reads
// the file again into a new block.
std::uint8_t* gobj_load_one_bmp_file(const char16_t* name) {
  char16_t path[64];
  std::size_t n = 0;
  for (const char16_t* d = gobj_ctx.dir; *d != 0 && n + 1 < 64; ++d) path[n++] = *d;
  for (const char16_t* c = name; c != nullptr && *c != 0 && n + 1 < 64; ++c) path[n++] = *c;
  for (const char* c = ".bin"; *c != 0 && n + 1 < 64; ++c) path[n++] = static_cast<char16_t>(*c);
  path[n] = 0;
  ff_stat_t st{};
  // The upper limit of 16 MiB bounds the allocation and makes the conversion to 32 bits below
  // exact.
  if (ff_stat(path, &st) != 0 || st.size < GOBJ_BMP_HEADER || st.size > (16u << 20)) return nullptr;
  const auto bytes = static_cast<std::uint32_t>(st.size);
  void* raw = nullptr;
  auto* b = static_cast<std::uint8_t*>(gobj_mem_get(bytes, &raw));
  if (b == nullptr) {
    printk("gobj_load_one_bmp_file: allocate fail");
    return nullptr;
  }
  ff_file_t* f = ff_fopen(path, u"r");
  // The whole file must arrive in one read. The handle is closed before the result is judged, so
  // both outcomes leave no file open.
  bool ok = f != nullptr && ff_fread(b, 1, bytes, f) == bytes;
  if (f != nullptr) ff_fclose(f);
  if (!ok || gobj_bmp_check(b, bytes) != 0) {
    gobj_mem_rel(raw);
    return nullptr;
  }
  return b;
}
