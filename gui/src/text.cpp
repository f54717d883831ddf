// Text and bitmap objects into pixels: string preparation, line breaking,
// glyph writing and RLE bitmaps. Every writer clips to the current plane.
#include <algorithm>

#include "gui/gobj.h"
#include "gui/scaler.h"
#include "sys/printk.h"

namespace {

// Draws text and run-length coded bitmaps into the current plane. gobj_draw_text prepares the
// string, cuts it into lines with gobj_find_break and passes them to gobj_draw_text_run, while
// gobj_draw_bitmap fetches a bitmap for gobj_blit_rle; both end in gobj_put_pixel. each_target
// repeats a drawing over the blending planes by changing gobj_ctx.cur_plane, which the writers
// read for their bounds and rows. Objects drawn as stamps go to a separate plane first and are
// then scaled into place by place_stamp. Strings must be prepared before measuring or drawing,
// because that step links and loads the fonts.
const char16_t kEmpty[1] = {0};

bool is_eol(char16_t c) { return c == u'\r' || c == u'\n'; }

// The page of the chain covering code; null when none does. The walk is
// bounded by the page count, so a damaged chain cannot loop.
const gobj_page_t* chain_page(const gobj_page_t* chain, int code) {
  for (int n = 0; chain != nullptr && n <= gobj_ctx.page_count; ++n, chain = chain->next)
    if (code >= chain->first && code <= chain->last) return chain;
  return nullptr;
}

int char_width(const gobj_page_t* chain, char16_t c) { return gobj_glyph_width(chain_page(chain, c), c); }

// The plane rectangle of the current plane; false when it has no size.
bool plane_bounds(gobj_rect_t* r) {
  const gobj_plane_t& pl = gobj_ctx.plane[gobj_ctx.cur_plane];
  if (pl.width <= 0 || pl.height <= 0) return false;
  *r = {0, 0, static_cast<std::uint16_t>(pl.width - 1), static_cast<std::uint16_t>(pl.height - 1)};
  return true;
}

// Characters of the line starting at p and ending at brk (null: the end of
// the string), without its line-ending characters.
int line_len(const char16_t* p, const char16_t* brk) {
  // Stops at the first line ending even if brk lies behind it, so a CR LF pair is neither measured
  // nor drawn.
  int n = 0;
  while (p[n] != 0 && (brk == nullptr || p + n < brk) && !is_eol(p[n])) ++n;
  return n;
}

int run_width(const gobj_page_t* chain, const char16_t* p, int n) {
  int w = 0;
  for (int i = 0; i < n; ++i) w += char_width(chain, p[i]);
  return w;
}

// Links a font's pages behind vout v's chain.
void link_font(int v, gobj_font_t& ft) {
  // Bit 0 marks the font as linked; gobj_prepare_string tests it so that the same pages are not
  // appended again.
  ft.state = static_cast<std::uint16_t>(ft.state | 1);
  gobj_page_t* first = &gobj_ctx.pages[ft.first_page];
  gobj_page_t* last = &gobj_ctx.pages[ft.last_page];
  if (gobj_ctx.chain_first[v] == nullptr) {
    gobj_ctx.chain_first[v] = first;
  } else if (gobj_ctx.chain_last[v] != nullptr && gobj_ctx.chain_last[v] != last) {
    gobj_ctx.chain_last[v]->next = first;
  }
  gobj_ctx.chain_last[v] = last;
  // The font's last page ends the chain, which cuts any link it still carried.
  last->next = nullptr;
}

// Runs fn once on the current plane, or four times on the G-blending work
// planes when an area is current (Y, Cb, Cr, alpha).
template <typename Fn>
void each_target(Fn fn) {
  // Area 0xff means no blending area: one pass in mode 0 writes colour indexes directly.
  if (gobj_ctx.cur_area == 0xff) {
    fn(0);
    return;
  }
  const std::int32_t saved = gobj_ctx.cur_plane;
  gobj_plane_t& p6 = gobj_ctx.plane[6];
  gobj_ctx.cur_plane = 5;
  fn(1);
  gobj_ctx.cur_plane = 6;
  // Plane 6 serves two passes: its first row table takes mode 2 and its second mode 3. The first
  // is selected again afterwards so that later users find the plane as expected.
  p6.rows = p6.rows0.data();
  fn(2);
  p6.rows = p6.rows1.data();
  fn(3);
  p6.rows = p6.rows0.data();
  gobj_ctx.cur_plane = 7;
  fn(4);
  // The saved plane has to come back, since in_stamp and plane_bounds go by cur_plane.
  gobj_ctx.cur_plane = saved;
}

// True while object o is being drawn into the stamp plane.
bool in_stamp(const gui_object_t* o) {
  return gobj_stamp_mode(o) != 0 && gobj_ctx.cur_plane == GOBJ_STAMP_PLANE;
}

// Clears the stamp plane under object o's box to the transparent colour.
void clear_stamp(const gui_object_t* o) {
  const gobj_rect_t box{o->x, o->y, static_cast<std::uint16_t>(o->x + o->w - 1),
                        static_cast<std::uint16_t>(o->y + o->h - 1)};
  gobj_plane_fill(GOBJ_STAMP_PLANE, &box, gobj_ctx.transparent);
}

// Scales the sw x sh stamp drawn at object o's corner into its place on the
// plane vout v is drawn into, and widens v's dirty rectangle by it.
void place_stamp(int v, const gui_object_t* o, int sw, int sh) {
  // Also catches the width of -1 that gobj_draw_text passes when no line was drawn.
  if (sw <= 0 || sh <= 0) return;
  int dx = o->x, dy = o->y, dw = o->w, dh = o->h;
  if (gobj_stamp_mode(o) == 1) {
    // In mode 1 the low two bytes of draw_mode are percentages, with 0 standing for 100. 0x9650
    // means 150 and 80, so a 200 x 20 stamp becomes 300 x 16. Other modes stretch the stamp to the
    // object's box.
    const int hp = static_cast<int>((o->draw_mode >> 8) & 0xff), vp = static_cast<int>(o->draw_mode & 0xff);
    dw = sw * (hp == 0 ? 100 : hp) / 100;
    dh = sh * (vp == 0 ? 100 : vp) / 100;
    // Placed by the alignment code; the vertical default is the middle.
    const int a = gobj_options(o);
    // Codes 4 to 12 hold column times three plus row. Code 8 gives column 1 and row 1, which is
    // centred at the top; row 0 is the middle and row 2 the bottom.
    const int col = a >= 4 && a <= 12 ? (a - 4) / 3 : 0, row = a >= 4 && a <= 12 ? (a - 4) % 3 : 0;
    dx = col == 1 ? o->x + (o->w - dw) / 2 : col == 2 ? o->x + o->w - dw : o->x;
    dy = row == 1 ? o->y : row == 2 ? o->y + o->h - dh : o->y + (o->h - dh) / 2;
  }
  if (dw <= 0 || dh <= 0) return;
  const int tp = gobj_draw_plane(v);
  if (gobj_scale_rect(GOBJ_STAMP_PLANE, tp, 1, o->x, o->y, &dx, &dy, sw, sh, &dw, &dh) != 0) return;
  const gobj_plane_t& pl = gobj_ctx.plane[tp];
  // The placement can be negative or reach past the plane, so it is cut before the conversion to
  // unsigned 16-bit edges, where a negative value would wrap.
  const int l = std::max(dx, 0), t = std::max(dy, 0);
  const int r = std::min(dx + dw - 1, pl.width - 1), b = std::min(dy + dh - 1, pl.height - 1);
  if (l > r || t > b) return;
  const gobj_rect_t done{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(r),
                         static_cast<std::uint16_t>(b)};
  gobj_rect_union(&gobj_ctx.dirty[v], &done);
}

}  // namespace

// Mode 0 stores the index itself. Modes 1 to 3 store one component from a table of three bytes per
// index: index 5 in mode 2 reads entry 16. Mode 4 ignores the index and stores the area's alpha,
// or 0 without an allocated area.
void gobj_put_pixel(std::uint8_t* dst, std::uint8_t index, int mode, int area) {
  switch (mode) {
    case 0: *dst = index; break;
    case 1:
    case 2:
    case 3:
      // Without a colour table the pixel keeps its old value.
      if (gobj_ctx.ycc != nullptr) *dst = gobj_ctx.ycc[3 * index + (mode - 1)];
      break;
    case 4: {
      const gb_area_t* a = gblend_area(area);
      *dst = a != nullptr && a->allocated ? a->alpha : 0;
      break;
    }
    default: break;
  }
}

const char16_t* gobj_prepare_string(int v, int id, int h, int source) {
  // Bad arguments yield an empty string, not null, so callers can read the first character without
  // a test.
  if (gobj_ctx.str_current == nullptr || id < 0 || id >= gobj_ctx.str_per_table || v < 0 || v > 1) return kEmpty;
  char16_t* s = gobj_ctx.str_current[id];
  if (s == nullptr) return kEmpty;
  // Characters are replaced in the string table itself, so a substitution lasts and later calls
  // see the replaced text.
  for (char16_t* c = s; *c != 0; ++c) {
    if (is_eol(*c)) continue;
    int f = 0, covered = 0;
    gobj_page_t* page = gobj_find_page(h, *c, &f, &covered);
    if (page == nullptr) return s;  // no font: nothing can be drawn
    if (!covered) *c = u'?';
    gobj_font_t& ft = gobj_ctx.fonts[f];
    // The font is linked to vout v's chain here because drawing looks up pages in that chain, not
    // through gobj_find_page.
    if (!(ft.state & 1)) link_font(v, ft);
    // Pages are loaded on first use.
    if (page->loaded == 0) gobj_load_page(page, source);
    // A character without width would vanish from the line, so the probe character, or a question
    // mark if none is set, takes its place.
    if (gobj_glyph_width(page, *c) == 0) *c = gobj_ctx.probe != 0 ? gobj_ctx.probe : u'?';
  }
  return s;
}

// Returns where the next line starts, or null when the rest fits in max. With characters 10 wide
// and max 45, "ab cdef" overflows at d and breaks after the space, at c. A negative step scans
// backwards and stops at start.
const char16_t* gobj_find_break(const gobj_page_t* chain, const char16_t* start, const char16_t* p, int max, int step) {
  int sum = 0;
  const char16_t* sep = nullptr;
  for (const char16_t* q = p; *q != 0; q += step) {
    if (*q == u'\r') return q[1] == u'\n' ? q + 2 : q + 1;
    // A line feed that ends the string opens no further line, so the result is null.
    if (*q == u'\n') return q[1] == 0 ? nullptr : q + 1;
    sum += char_width(chain, *q);
    if (sum > max) {
      if (sep != nullptr) return sep + step;
      // Without a separator the line breaks before the character that does not fit. If that is the
      // very first one, it is stepped over so that the caller still advances.
      return q == p ? q + step : q;
    }
    if (*q == u' ' || *q == u',' || *q == u'-') sep = q;
    if (step < 0 && q == start) return start;
  }
  return nullptr;
}

// For v 0 or 1 this measures the first line in that vout's fonts; any other v is taken as a font
// height. Returns -1 when no font of that height covers the first character, and 0 for a missing
// string.
int gobj_string_width(int id, int v) {
  const gobj_page_t* chain = nullptr;
  if (v == 0 || v == 1) {
    const gui_layout_t l = gobj_ctx.layout[v];
    if (l == nullptr || gobj_ctx.str_current == nullptr) return 0;
    gobj_prepare_string(v, id, static_cast<int>(l[0]->value), gobj_subkind(l[0]));
    // Read after the preparation, which may have started the chain.
    chain = gobj_ctx.chain_first[v];
    const char16_t* s = id >= 0 && id < gobj_ctx.str_per_table ? gobj_ctx.str_current[id] : nullptr;
    if (s == nullptr) return 0;
    return run_width(chain, s, line_len(s, gobj_find_break(chain, s, s, 1920, 1)));
  }
  const char16_t* s =
      gobj_ctx.str_current != nullptr && id >= 0 && id < gobj_ctx.str_per_table ? gobj_ctx.str_current[id] : nullptr;
  if (s == nullptr || s[0] == 0) return 0;
  int covered = 0;
  gobj_find_page(v, s[0], nullptr, &covered);
  if (!covered) {
    printk("WARNING: Cannot get string width by given font height %d", v);
    return -1;
  }
  s = gobj_prepare_string(0, id, v, gobj_ctx.font_source);
  // The first character becomes the substitute that later gobj_prepare_string calls use for
  // characters without width.
  gobj_ctx.probe = s[0];
  // Measured in the fonts of that height, whatever vout 0's chain holds;
  // the first line of a break at 1920 pixels.
  int w = 0;
  for (const char16_t* q = s; *q != 0 && !is_eol(*q); ++q) {
    const int cw = gobj_glyph_width(gobj_find_page(v, *q, nullptr, nullptr), *q);
    if (w + cw > 1920) break;
    w += cw;
  }
  return w;
}

int gobj_draw_glyphs(int v, int x, int y, const gobj_rect_t* clip, const char16_t* s, int count,
                     const gobj_style_t* style, int mode) {
  gobj_rect_t cl = *clip, pb{};
  if (!plane_bounds(&pb)) return 0;
  // The clip is cut to the plane first, so the row and column indexes below need no test of their
  // own.
  gobj_rect_clip(&cl, &pb);
  if (gobj_rect_empty(&cl)) return 0;
  const gobj_plane_t& pl = gobj_ctx.plane[gobj_ctx.cur_plane];
  const gobj_page_t* chain = gobj_ctx.chain_first[v];
  for (int i = 0; i < count && s[i] != 0 && x <= cl.right; ++i) {
    const gobj_page_t* page = chain_page(chain, s[i]);
    const int wd = gobj_glyph_width(page, s[i]);
    // This has to come before page is dereferenced: a character without a page is expected to
    // report no width.
    if (wd == 0) continue;
    // The page data holds a 16-bit column offset per character, low byte first. The fourth
    // character of a page has its offset in bytes 6 and 7.
    const int a = page->data[2 * (s[i] - page->first)] | (page->data[2 * (s[i] - page->first) + 1] << 8);
    const int cut = std::min(wd, cl.right - x + 1);
    const int top = std::max<int>(cl.top, y), bottom = std::min<int>(cl.bottom, y + page->height - 1);
    for (int r = top; r <= bottom; ++r) {
      const std::uint8_t* src = page->glyphs + page->stride * (r - y);
      std::uint8_t* row = pl.rows[r];
      for (int k = std::max(0, cl.left - x); k < cut; ++k) {
        const int col = a + k;
        // Glyph pixels are packed four to a byte, leftmost in the top bits. Column 5 sits in byte
        // 1 and is shifted right by 4. Values 0 and 3 draw nothing; 1 takes the second colour and
        // 2 the first.
        const int val = (src[col / 4] >> (6 - 2 * (col % 4))) & 3;
        if (val != 1 && val != 2) continue;
        const std::uint8_t colour = val == 1 ? style->second : style->first;
        if (colour == gobj_ctx.transparent) continue;
        gobj_put_pixel(row + x + k, colour, mode, gobj_ctx.cur_area);
      }
    }
    x += wd;
  }
  return 0;
}

int gobj_draw_text_run(int v, int x, int y, const gobj_rect_t* clip, const char16_t* s, int count,
                       const gobj_style_t* style) {
  const gobj_page_t* first = gobj_ctx.chain_first[v];
  // The flag of the chain's first page decides for the whole run.
  if (first == nullptr || !(first->flags & 0x02)) return 0;
  each_target([&](int mode) { gobj_draw_glyphs(v, x, y, clip, s, count, style, mode); });
  return 0;
}

int gobj_draw_text(int v, gui_object_t* o) {
  const gui_layout_t l = gobj_ctx.layout[v];
  // The first page of the chain sets the font height, so without a chain nothing can be drawn.
  const gobj_page_t* chain = gobj_ctx.chain_first[v];
  if (l == nullptr || chain == nullptr) return 0;
  gobj_style_t style{};
  style.second = static_cast<std::uint8_t>(o->color & 0xff);
  // With two colours the low byte of color is the second and the high byte the first: 0x0203 gives
  // second 3 and first 2. Otherwise both are the low byte.
  style.first = gobj_ctx.two_colour ? static_cast<std::uint8_t>(o->color >> 8) : style.second;
  style.fill = 1;
  const char16_t* s = gobj_prepare_string(v, static_cast<int>(o->value), chain->height, gobj_subkind(l[0]));
  chain = gobj_ctx.chain_first[v];
  const int line_h = chain->height;
  const gobj_rect_t box{o->x, o->y, static_cast<std::uint16_t>(o->x + o->w - 1),
                        static_cast<std::uint16_t>(o->y + o->h - 1)};
  const bool stamp = in_stamp(o);
  // A stamp is aligned when it is placed, not here.
  const int align = stamp ? 0 : gobj_options(o);
  const bool first_only = stamp && gobj_stamp_mode(o) == 2 && gobj_ctx.scaler_on && gobj_ctx.double_buffer;
  // In the first_only case a line may run on to the right edge of plane 0, since the stamp is
  // scaled into the box later. Otherwise it has the box width less 5 pixels.
  const int max = first_only ? gobj_ctx.plane[0].width - o->x : o->w - 5;
  if (stamp) clear_stamp(o);
  const gobj_rect_t saved_clip = gobj_ctx.clip;
  const char16_t* p = s;
  int stamp_w = -1;
  // Only lines that fit completely are drawn. A box from y = 10 with height 50 and 20 pixel lines
  // takes lines at 10 and 30, but not at 50.
  for (int top = box.top; p != nullptr && *p != 0 && top <= box.bottom - line_h + 1; top += line_h) {
    const gobj_rect_t line{box.left, static_cast<std::uint16_t>(top), box.right,
                           static_cast<std::uint16_t>(top + line_h - 1)};
    // The break is searched even for a line outside the clip, because its characters must be
    // consumed to find the next line.
    const char16_t* brk = gobj_find_break(chain, s, p, max, 1);
    if (gobj_rect_overlaps(&line, &saved_clip)) {
      gobj_rect_t lc = line;
      gobj_rect_clip(&lc, &saved_clip);
      const int n = line_len(p, brk);
      const int width = run_width(chain, p, n);
      if (stamp_w < 0) stamp_w = width;
      int x = box.left;
      // Codes 7 to 9 centre the line and 10 to 12 set it flush right, the same columns as in
      // place_stamp.
      if (align >= 0x7 && align <= 0x9) x = box.left + (o->w - width) / 2;
      if (align >= 0xa && align <= 0xc) x = box.right - width + 1;
      gobj_draw_text_run(v, x, top, &lc, p, n, &style);
    }
    p = brk;
    if (first_only) break;
  }
  // The stamp is the first line's width, one line tall.
  if (stamp) place_stamp(v, o, stamp_w, line_h);
  return 0;
}

int gobj_blit_rle(int v, int x, int y, const gobj_rect_t* clip, const std::uint8_t* b, int mode) {
  (void)v;
  gobj_rect_t cl = *clip, pb{};
  if (!plane_bounds(&pb)) return 0;
  gobj_rect_clip(&cl, &pb);
  if (gobj_rect_empty(&cl)) return 0;
  const gobj_plane_t& pl = gobj_ctx.plane[gobj_ctx.cur_plane];
  const int w = gobj_bmp_width(b), h = gobj_bmp_height(b);
  const bool has_t = b[0] & 0x10;
  const std::uint8_t t = b[8];
  // The data length is stored low byte first; end guards every read of the packed data against a
  // short or damaged bitmap.
  const std::uint32_t len = b[12] | (b[13] << 8) | (b[14] << 16) | (static_cast<std::uint32_t>(b[15]) << 24);
  const std::uint8_t* p = b + GOBJ_BMP_HEADER;
  const std::uint8_t* end = p + len;
  const bool inside = x >= cl.left && x + w - 1 <= cl.right;
  // Rows below the clip end the loop. Rows above it still have to be decoded, since the position
  // of a row in the data is known only from the ones before it.
  for (int row = 0; row < h && y + row <= cl.bottom; ++row) {
    const int py = y + row;
    const bool draw = py >= cl.top;
    std::uint8_t* dst = draw ? pl.rows[py] : nullptr;
    for (int n = 0; n < w;) {
      if (p >= end) return 0;
      const std::uint8_t c = *p++;
      // The low seven bits hold the run length less one. 0x83 is followed by 4 separate pixels,
      // 0x03 by one pixel repeated 4 times. A run is cut at the end of its row.
      const int run = std::min((c & 0x7f) + 1, w - n);
      const bool literal = c >= 0x80;
      if (p + (literal ? run : 1) > end) return 0;
      // A repeated transparent pixel is skipped as a whole run; literal runs are tested pixel by
      // pixel.
      if (draw && !(!literal && has_t && *p == t)) {
        for (int k = 0; k < run; ++k) {
          const std::uint8_t px = literal ? p[k] : *p;
          const int dx = x + n + k;
          if (has_t && px == t) continue;
          if (!inside && (dx < cl.left || dx > cl.right)) continue;
          gobj_put_pixel(dst + dx, px, mode, gobj_ctx.cur_area);
        }
      }
      // Steps over the full coded length, even where the run was cut to the row, so that the next
      // control byte is found.
      p += literal ? (c & 0x7f) + 1 : 1;
      n += run;
    }
  }
  return 0;
}

int gobj_draw_bitmap(int v, gui_object_t* o) {
  const std::uint8_t* b = nullptr;
  switch (gobj_subkind(o)) {
    case GOBJ_SRC_MEMORY: b = gobj_bitmap_from_memory(v, static_cast<int>(o->value)); break;
    case GOBJ_SRC_DIR: b = gobj_load_one_bmp_pack(v, static_cast<int>(o->value)); break;
    default: b = gobj_load_one_bmp_rom(v, static_cast<int>(o->value)); break;
  }
  if (b == nullptr) return 0;  // not available: nothing drawn
  const int bw = gobj_bmp_width(b), bh = gobj_bmp_height(b);
  if (bw == 0 || bh == 0) return 0;
  // The clip starts as the bitmap's own size at the object's corner. An ordinary object then cuts
  // it to its box, while a stamp keeps the full bitmap because scaling fits it later.
  gobj_rect_t clip{o->x, o->y, static_cast<std::uint16_t>(std::min(o->x + bw - 1, 0xffff)),
                   static_cast<std::uint16_t>(std::min(o->y + bh - 1, 0xffff))};
  const gobj_rect_t box{o->x, o->y, static_cast<std::uint16_t>(o->x + o->w - 1),
                        static_cast<std::uint16_t>(o->y + o->h - 1)};
  const bool stamp = in_stamp(o);
  if (stamp)
    clear_stamp(o);
  else
    gobj_rect_clip(&clip, &box);
  gobj_rect_clip(&clip, &gobj_ctx.clip);
  // Bit 0 of the first header byte must be set for the bitmap to be drawn. Returning here also
  // skips the stamp placement.
  if (gobj_rect_empty(&clip) || !(b[0] & 1)) return 0;
  each_target([&](int mode) { gobj_blit_rle(v, o->x, o->y, &clip, b, mode); });
  if (stamp) place_stamp(v, o, bw, bh);
  return 0;
}
