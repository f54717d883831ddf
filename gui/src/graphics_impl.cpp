// The graphics implementation behind class 0xb5: its table, parameters and
// command table, double buffering, rotation and the OSD saved as a bitmap.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gui/display.h"
#include "gui/gobj.h"
#include "gui/scaler.h"
#include "mw/disp_gobj.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/printk.h"
#include "sys/le.h"

namespace {

using le::put16;
using le::put32;

// Turns the integer words of a parameter or command call into changes of the shared gobj_ctx and
// of the object records in the installed layouts. Commands enter through impl_cmd, which reads its
// two words as numbers or record addresses and hands them to a helper here or to the gobj, font,
// string, bitmap and blend functions. A visible change ends in an invalidate call, which marks an
// area for the next flush or, when drawing is not deferred, flushes at once. impl_init has to run
// first, because it fills the parameter array the other entry points read. Layout tables are held
// by address, so the caller's memory must stay valid while they are installed.
constexpr std::uint32_t kParamFirst = 0xb5008001u, kParamLast = 0xb500800eu;
// This parameter is a string kept in gobj_ctx.dir, not a word of the param array, so the set and
// get functions branch on it before they touch the array.
constexpr std::uint32_t kParamDir = 0xb5008006u;
// String tables handed over in memory hold as many strings as those of the
// resource files.
constexpr int kMemoryStrings = 768;
// The id becomes an index by subtraction, so 0xb500800d is entry 12. There is no range check here:
// an id below kParamFirst would wrap to a huge index, so callers check the range or pass a
// constant.
std::uint32_t& param(std::uint32_t id) { return gobj_ctx.param[id - kParamFirst]; }

// Command words carry addresses as integers. A zero word becomes a null pointer, which the
// receiving helpers test for before they read the record.
template <typename T>
T* rec(VP_INT p) {
  return reinterpret_cast<T*>(p);
}

// Both tests are needed because set_layouts accepts a count of 0 with or without a table, and the
// layout commands go on to read entry 0.
bool layouts_installed() { return gobj_ctx.layout_count > 0 && gobj_ctx.layouts != nullptr; }

// A failed query gives 0, the same as a parameter that is 0, so callers treat vout 1 as absent in
// both cases.
int display_param(std::uint32_t id) {
  std::uint32_t v = 0;
  return mw_display_cmd(0xb7000005u, static_cast<VP_INT>(id), reinterpret_cast<VP_INT>(&v)) < 0 ? 0
                                                                                                : static_cast<int>(v);
}

// Vouts the redrawing commands repaint: vout 0 unless the selector is 1.
void redraw_vouts() {
  if (gobj_effective_vout(0) == 0) gobj_invalidate_layout(0, 0, 0);
}

// Redraws object i where it is shown, after a change of its record.
void redraw_object(int i) {
  if (gobj_effective_vout(0) != 0) return;
  const gui_object_t* o = gobj_object(0, i);
  // Bit 4 is the shown bit of vout 0. Layer 0, slot 0 is passed because the old look must vanish:
  // a redraw that starts there refills the background of the object's rectangle before it draws
  // the objects that overlap it.
  if (o != nullptr && (o->flags & 4u)) gobj_invalidate_object(0, i, 0, 0);
}

// Applies fn to object i of every installed layout that has it.
template <typename Fn>
void each_layout_object(int i, Fn fn) {
  // The change goes into the records of each installed layout, not just the current one, so it
  // still holds after a layout switch. Layouts too short to have object i are skipped.
  for (int l = 0; l < gobj_ctx.layout_count; ++l)
    if (i >= 0 && i < gobj_layout_size(gobj_ctx.layouts[l])) fn(gobj_ctx.layouts[l][i]);
}

// The vout selector of the per-vout commands: 0 and 2 act on vout 0, 1 is
// accepted and ignored.
template <typename Fn>
int for_channels(VP_INT selector, Fn fn) {
  switch (static_cast<std::int32_t>(selector)) {
    case 0:
    // fn receives 0 on this path, so vout 1 is reached by commands that take the vout straight
    // from p1, such as 0xb500000b and 0xb5000029.
    case 2: return fn(0);
    case 1: return 0;
    default: printk("Graphics implementation dose not support this channel, %d", static_cast<int>(selector)); return -1;
  }
}

// a and b point to x and y for a move, or to w and h for a resize. change_box reads one value from
// each, while change_box_scaled reads one per installed layout, so its arrays need layout_count
// entries.
struct MoveArg {
  std::int32_t object;
  std::uint16_t* a;
  std::uint16_t* b;
};

// Hide, change, show again: move (x, y) or resize (w, h) in the current layout.
int change_box(int v, const MoveArg* m, bool size) {
  // Without a sized plane the call reports success and leaves the record as it was.
  if (!gobj_plane_ready(v)) return 0;
  if (m == nullptr || m->a == nullptr || m->b == nullptr) return -1;
  gui_object_t* o = gobj_object(v, m->object);
  if (o == nullptr) return -1;
  const bool shown = o->flags & (4u << v);
  // Hiding must come before the record changes, since it invalidates the old rectangle, and
  // showing must come after, since it invalidates the new one. Showing also appends the object to
  // its layer's list, so a moved object is drawn last in that layer.
  if (shown) gobj_obj_hide(v, m->object);
  (size ? o->w : o->x) = *m->a;
  (size ? o->h : o->y) = *m->b;
  if (shown) gobj_obj_show(v, m->object);
  return 0;
}

// Moves or resizes object i in every layout from display coordinates.
int change_box_scaled(int v, const MoveArg* m, bool size) {
  if (!gobj_plane_ready(v)) return 0;
  if (m == nullptr || m->a == nullptr || m->b == nullptr) return -1;
  disp_config_t cfg{};
  mw_display_cmd(0xb700001du, v, reinterpret_cast<VP_INT>(&cfg));
  const int dw = disp_config_u16(&cfg, DISP_CONFIG_OUT_WIDTH), dh = disp_config_u16(&cfg, DISP_CONFIG_OUT_HEIGHT);
  // Mirroring concerns positions alone, so a resize ignores the flip setting.
  const bool flip = !size && disp_config_u32(&cfg, DISP_CONFIG_FLIP) != 0;
  const gui_object_t* h = gobj_object(v, 0);
  gui_object_t* o = gobj_object(v, m->object);
  // The output sizes are divisors below, so an output that reports 0 has to be refused here.
  if (o == nullptr || h == nullptr || dw == 0 || dh == 0) return -1;
  // The factors are layout size over output size with 20 fraction bits. For a layout 720 wide on
  // an output 1920 wide, sx is 393216, and an x of 100 becomes 39321600 >> 20 = 37, rounded down.
  // The 64-bit type keeps the products from overflowing.
  const std::int64_t sx = (std::int64_t{h->w} << 20) / dw, sy = (std::int64_t{h->h} << 20) / dh;
  const bool shown = o->flags & (4u << v);
  if (shown) gobj_obj_hide(v, m->object);
  for (int l = 0; l < gobj_ctx.layout_count; ++l) {
    if (m->object >= gobj_layout_size(gobj_ctx.layouts[l])) continue;
    gui_object_t* t = gobj_ctx.layouts[l][m->object];
    // A mirrored output counts xs from the right edge to the object's right
    // edge; an object with no room left of it stays at 0.
    const std::int64_t a = flip ? std::max<std::int64_t>(0, std::int64_t{dw} - m->a[l] - t->w) : m->a[l];
    (size ? t->w : t->x) = static_cast<std::uint16_t>((sx * a) >> 20);
    (size ? t->h : t->y) = static_cast<std::uint16_t>((sy * m->b[l]) >> 20);
  }
  if (shown) gobj_obj_show(v, m->object);
  return 0;
}

// ------------------------------------------------------------------ layouts

int smallest_layout() {
  // Compares an eighth of each layout's area. Of 1280 x 720 (115200) and 720 x 480 (43200) the
  // second is chosen. The strict comparison keeps the lower index on a tie, and layout 0 is the
  // answer when no area is below the starting bound.
  int best = 0;
  std::int64_t bound = 4000000;
  for (int l = 0; l < gobj_ctx.layout_count; ++l) {
    const gui_object_t* h = gobj_ctx.layouts[l][0];
    const std::int64_t a = std::int64_t{h->w} * h->h / 8;
    if (a < bound) {
      bound = a;
      best = l;
    }
  }
  return best;
}

int set_layouts(int count, const gui_layout_t* table) {
  const int second = display_param(0xb7008002u);
  if (count < 0 || (count > 0 && table == nullptr)) return -1;
  // The whole table is checked before anything is stored, so a refused table leaves the previous
  // installation in place.
  for (int l = 0; l < count; ++l)
    if (gobj_layout_size(table[l]) == 0) return -1;  // every layout has its header
  gobj_ctx.layout_count = count;
  // The pointer is kept, not the contents: later commands read and write the caller's records
  // through it.
  gobj_ctx.layouts = table;
  if (count == 0) return 0;
  if (param(0xb500800du) == 1) {
    // The stamp plane holds a stamp of any layout's size.
    int best = 0;
    // Starting at -1 lets the first layout win even if its area is 0, and the strict comparison
    // keeps the first of equal areas.
    std::int64_t area = -1;
    for (int l = 0; l < count; ++l) {
      const gui_object_t* h = table[l][0];
      if (std::int64_t{h->w} * h->h > area) {
        area = std::int64_t{h->w} * h->h;
        best = l;
      }
    }
    gobj_setup_scaler_plane(GOBJ_STAMP_PLANE, 0, table[best][0]->w, table[best][0]->h);
  }
  // This has to be read before gobj_set_layout overwrites it. A vout that had no layout yet is set
  // up without an invalidation, and the same goes for vout 1 below.
  const int had0 = gobj_ctx.cur_layout[0];
  gobj_set_layout(0, 0);
  if (had0 >= 0) gobj_invalidate_layout(0, 0, 0);
  // With a second vout present, vout 0 starts on layout 0 and vout 1 on the layout with the
  // smallest area.
  if (second) {
    const int s = smallest_layout();
    const int had1 = gobj_ctx.cur_layout[1];
    if (display_param(0xb7008002u)) {
      gobj_set_layout(1, s);
      if (had1 >= 0) gobj_invalidate_layout(1, 0, 0);
    }
  }
  return 0;
}

int select_layout(int v, int n) {
  if (!layouts_installed() || v < 0 || v > 1 || (v == 1 && display_param(0xb7008002u) == 0)) return -1;
  const int had = gobj_ctx.cur_layout[v];
  // gobj_set_layout can fail after it has already switched cur_layout, so -1 from here does not
  // mean that the former layout is still current.
  if (gobj_set_layout(v, n) != 0) return -1;
  if (had >= 0) gobj_invalidate_layout(v, 0, 0);
  return 0;
}

// ------------------------------------------------------------------ resources

struct LoadReq {
  std::uint32_t flags;
  std::int32_t source;
  void* ptr;
};
struct MemResources {
  std::int32_t count;
  void* tables;
  void* pages;
};

// Each requested kind is tried even when an earlier one failed, and one failure makes the result
// -1. A result of -1 can therefore leave some kinds loaded. An unknown source loads nothing and
// returns 0.
int load_resources(const LoadReq* r) {
  if (r == nullptr) return -1;
  int res = 0;
  const bool fonts = r->flags & 0x1000, strings = r->flags & 0x2000, bitmaps = r->flags & 0x4000;
  switch (r->source) {
    case GOBJ_SRC_ROM:
      if (fonts && gobj_load_fonts_rom() < 0) res = -1;
      if (strings && gobj_load_strings_rom() < 0) res = -1;
      if (bitmaps && gobj_load_bitmaps_rom() < 0) res = -1;
      return res;
    case GOBJ_SRC_DIR:
      if (fonts && gobj_load_fonts_pack() < 0) res = -1;
      if (strings && gobj_load_strings_pack() < 0) res = -1;
      if (bitmaps && gobj_load_bitmaps_pack() < 0) res = -1;
      return res;
    case GOBJ_SRC_MEMORY: {
      // The caller's tables: {count, tables, font pages}, one kind per call.
      const auto* m = static_cast<const MemResources*>(r->ptr);
      if (m == nullptr || m->count <= 0 || m->tables == nullptr) return -1;
      if (fonts) {
        auto* descs = static_cast<gobj_font_t*>(m->tables);
        int pages = 0;
        // The page table has to reach the highest page a font names, so last pages of 3 and 7 give
        // 8 pages.
        for (int f = 0; f < m->count; ++f) pages = std::max(pages, static_cast<int>(descs[f].last_page) + 1);
        if (gobj_set_fonts(m->count, descs, static_cast<gobj_page_t*>(m->pages), pages) < 0) res = -1;
      }
      if (strings && gobj_set_strings(static_cast<char16_t***>(m->tables), m->count, kMemoryStrings) != 0) res = -1;
      if (bitmaps && gobj_set_bitmaps(static_cast<std::uint8_t***>(m->tables), m->count) != 0) res = -1;
      return res;
    }
    default: return 0;
  }
}

// ------------------------------------------------------------------ double buffer, rotation

void copy_plane_buffers(int from, int to) {
  // Copies the visible width of each row at one byte per pixel, for vout 0's plane. Bytes between
  // the width and the stride are left alone, and rows missing in either buffer are skipped.
  gobj_plane_t& p = gobj_ctx.plane[0];
  const auto& src = from == 0 ? p.rows0 : p.rows1;
  const auto& dst = to == 0 ? p.rows0 : p.rows1;
  for (int y = 0; y < p.height; ++y)
    if (src[y] != nullptr && dst[y] != nullptr) std::memcpy(dst[y], src[y], static_cast<std::size_t>(p.width));
}

int set_double_buffer(int on) {
  gobj_plane_t& p = gobj_ctx.plane[0];
  if (gobj_ctx.double_buffer && !on) {
    if (p.cur == 0) {
      p.rows = p.rows0.data();
    } else {
      // With cur at 1 the latest drawing is in buffer 1, so it is carried into buffer 0, where
      // drawing goes on from here.
      copy_plane_buffers(1, 0);
      mw_display_cmd(0xb700000fu, 0, 0);
      p.cur = 0;
      p.rows = p.rows0.data();
    }
  } else if (!gobj_ctx.double_buffer && on) {
    for (int v = 0; v < 2; ++v) {
      // Both vouts are asked, although the rows switched below belong to plane 0. A refusal
      // returns before the flag, the parameter and the display setting change.
      if (gobj_ctx.plane[v].rows1[0] == nullptr && mw_display_cmd(0xb7000027u, v, 0) != 0) {
        printk("Graphics: Double buffer is not supported");
        return -1;
      }
    }
    // If plane 0 has no second row table, drawing stays in the first buffer. gobj_setup_vout_plane
    // looks for the second one when the plane is next set up.
    if (p.rows1[0] != nullptr) {
      p.rows = p.rows1.data();
      p.cur = 1;
      // Redraws cover changed rectangles only, so the new drawing buffer must start with the
      // complete current picture.
      copy_plane_buffers(0, 1);
    }
  }
  mw_display_cmd(0xb7000004u, 0xb7008001u, on);
  gobj_ctx.double_buffer = on;
  // The mode is held in the display, in the context flag and in the parameter array. All three are
  // written together so that a parameter query agrees with what drawing does.
  param(0xb5008005u) = static_cast<std::uint32_t>(on);
  return 0;
}

// a and b are read for mode 10 alone, where they are the offsets. Other modes have
// gobj_rotation_offsets work them out.
struct RotateArg {
  std::int32_t angle, mode, a, b;
};

int rotate(int v, const RotateArg* r) {
  if (r == nullptr) return -1;
  if (v == 1 && param(0xb500800cu) == 0) {
    printk("Daul vout rotation is not supported!");
    return -1;
  }
  std::int64_t angle = r->angle;
  while (angle < 0) angle += 360;
  // gobj_flush compares the two angles to find a vout that has turned, and makes them equal again
  // once it has seen the difference.
  gobj_ctx.prev_angle[v] = gobj_ctx.angle[v];
  gobj_ctx.anchor[v] = r->mode;
  // The angle is brought into 0 to 359 and cut down to a quarter turn: -100 becomes 260 and then
  // 180, and 450 becomes 90.
  gobj_ctx.angle[v] = static_cast<std::int32_t>((angle % 360) / 90 * 90);
  if (r->mode == 10) {
    gobj_ctx.rot_x[v] = r->a;
    gobj_ctx.rot_y[v] = r->b;
  } else {
    gobj_rotation_offsets(v);
  }
  // A turned layout is drawn through the scaling source plane, so that plane has to be arranged
  // before the redraw is requested.
  gobj_setup_source_plane(v);
  gobj_invalidate_layout(0, 0, 0);
  gobj_invalidate_layout(1, 0, 0);
  mw_display_cmd(0xb700000eu, v, gobj_ctx.clear_color);
  return 0;
}

// ------------------------------------------------------------------ OSD as a bitmap

int save_osd_bmp(int v) {
  if (v < 0 || v > 1 || !gobj_plane_ready(v)) return -1;
  disp_osd_record_t osd{};
  if (mw_display_cmd(0xb7000029u, v, reinterpret_cast<VP_INT>(&osd)) < 0 || osd.rgb == nullptr) return -1;
  const gobj_plane_t& p = gobj_ctx.plane[v];
  const auto& rows = gobj_ctx.double_buffer && osd.shown == 1 && p.rows1[0] != nullptr ? p.rows1 : p.rows0;
  char16_t name[] = u"D:\\OSD_0000.bmp";
  const int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  // Slots 0 to 25 map to drive letters, so slot 2 gives C. A result outside that range keeps the
  // letter D.
  if (slot >= 0 && slot < 26) name[0] = static_cast<char16_t>(u'A' + slot);
  const int n = gobj_ctx.save_counter % 10000;
  name[7] = static_cast<char16_t>(u'0' + n / 1000);
  name[8] = static_cast<char16_t>(u'0' + n / 100 % 10);
  name[9] = static_cast<char16_t>(u'0' + n / 10 % 10);
  name[10] = static_cast<char16_t>(u'0' + n % 10);
  ff_file_t* f = ff_fopen(name, u"w");
  if (f == nullptr) {
    printk("Cannot open file when save osd as bitmap!");
    return -1;
  }
  const std::uint32_t w = static_cast<std::uint32_t>(p.width), h = static_cast<std::uint32_t>(p.height);
  const std::uint32_t row_bytes = (w + 3) & ~3u;  // rows are padded to 4 bytes
  // The header is 14 bytes of file header, 40 of info header and 256 palette entries of 4 bytes:
  // 54 + 1024 = 1078, which is also the offset of the pixels.
  std::uint8_t head[1078] = {'B', 'M'};
  put32(head + 2, row_bytes * h + 1078);
  put32(head + 10, 1078);
  put32(head + 14, 40);
  put32(head + 18, w);
  put32(head + 22, h);
  put16(head + 26, 1);
  put16(head + 28, 8);
  put32(head + 34, row_bytes * h);
  bool clear[256] = {};
  for (int i = 0; i < 256; ++i) {
    // The display's palette is in red, green, blue order, while a bitmap stores blue first. The
    // fourth byte of each entry stays 0.
    head[54 + 4 * i] = osd.rgb[3 * i + 2];
    head[54 + 4 * i + 1] = osd.rgb[3 * i + 1];
    head[54 + 4 * i + 2] = osd.rgb[3 * i];
    clear[i] = osd.blend != nullptr && osd.blend[i] == 0;
  }
  // Colours that do not show on screen, with a blend of 0 or the transparent index, are all
  // written as index 0.
  clear[gobj_ctx.transparent] = true;
  bool ok = ff_fwrite(head, 1, sizeof head, f) == sizeof head;
  // The loop fills w bytes of each row, so the zeroes set here supply the padding: a width of 718
  // is written as 720 bytes.
  std::uint8_t line[GOBJ_MAX_COLS + 4] = {};
  // A bitmap with a positive height stores its bottom row first. The test also decrements, so r
  // runs from h - 1 down to 0.
  for (std::uint32_t r = h; ok && r-- > 0;) {
    for (std::uint32_t x = 0; x < w; ++x) line[x] = clear[rows[r][x]] ? 0 : rows[r][x];
    ok = ff_fwrite(line, 1, row_bytes, f) == row_bytes;
  }
  if (ff_fclose(f) != 0) ok = false;
  if (!ok) return -1;
  char narrow[sizeof name / sizeof name[0]];
  for (std::size_t i = 0; i < sizeof narrow; ++i) narrow[i] = static_cast<char>(name[i]);
  printk("Save OSD as bitmap successfully. (%s)", narrow);
  // The counter moves on after a successful save, so a failed one leaves its number for the next
  // try. It runs from 1 to 10000, and 10000 is written as 0000 before the names start again at
  // 0001.
  gobj_ctx.save_counter = gobj_ctx.save_counter % 10000 + 1;
  return 0;
}

// ------------------------------------------------------------------ the table

int impl_init() {
  gobj_ctx_init();
  gobj_ctx.selector = 0;
  gobj_ctx.save_counter = 1;
  for (int v = 0; v < 2; ++v) {
    // One past the last layer and slot means that nothing has changed, because a real position
    // compares lower. gobj_flush returns to the same values.
    gobj_ctx.low_layer[v] = GOBJ_LAYERS;
    gobj_ctx.low_slot[v] = GOBJ_SLOTS;
  }
  // The values stand in id order from 0xb5008001, so the entries 720 and 540 belong to 0xb5008009
  // and 0xb500800a.
  const std::uint32_t defaults[] = {1, 4, 0x80, 0x80, 0, 0, 1, 0, 720, 540, 1, 0, 0, 2};
  std::copy(std::begin(defaults), std::end(defaults), gobj_ctx.param);
  // A 128 MB board raises the scaler to 1280 x 720.
  param(0xb5008009u) = std::max<std::uint32_t>(param(0xb5008009u), 1280);
  param(0xb500800au) = std::max<std::uint32_t>(param(0xb500800au), 720);
  // These three fields repeat parameters 0xb5008001, 0xb5008007 and 0xb500800b, whose defaults
  // above are also 1. Change a default and its field together.
  gobj_ctx.deferred = 1;
  gobj_ctx.scaler_on = 1;
  gobj_ctx.two_colour = 1;
  scardmgr_slot_info_t slot{};
  if (scardmgr_get_slot_info(3, &slot) == 0 && slot.letter != 0) gobj_ctx.dir[0] = static_cast<char16_t>(slot.letter);
  gblend_init();
  return 1;
}

int impl_enable(VP_INT, VP_INT) {
  gobj_ctx.enabled = 1;
  return 0;
}
int impl_disable(VP_INT, VP_INT) {
  gobj_ctx.enabled = 0;
  return 0;
}

int impl_set_param(VP_INT id_w, VP_INT value) {
  const auto id = static_cast<std::uint32_t>(id_w);
  if (id < kParamFirst || id > kParamLast || id == 0xb5008008u) return -1;
  if (id == kParamDir) {
    const auto* s = reinterpret_cast<const char16_t*>(value);
    if (s == nullptr) return -1;
    // At most 15 characters are copied, and the terminator is set by hand because a longer string
    // would fill the space without one.
    gobj_wcsncpy(gobj_ctx.dir, s, 15);
    gobj_ctx.dir[15] = 0;
    return 0;
  }
  param(id) = static_cast<std::uint32_t>(value);
  // Drawing code reads these fields and not the array, so a parameter that has a field must be
  // copied into it here.
  switch (id) {
    case 0xb5008001u: gobj_ctx.deferred = static_cast<std::int32_t>(value); break;
    // This sets the flag alone. Command 0xb500001d also tells the display and switches the drawing
    // rows.
    case 0xb5008005u: gobj_ctx.double_buffer = static_cast<std::int32_t>(value); break;
    case 0xb5008007u: gobj_ctx.scaler_on = static_cast<std::int32_t>(value); break;
    case 0xb500800bu: gobj_ctx.two_colour = static_cast<std::int32_t>(value); break;
    default: break;
  }
  return 0;
}

int impl_get_param(VP_INT id_w, VP_INT out) {
  const auto id = static_cast<std::uint32_t>(id_w);
  if (id < kParamFirst || id > kParamLast || id == 0xb5008008u || out == 0) return -1;
  if (id == kParamDir) {
    // The string is copied out whole, so the caller's buffer needs room for 16 characters. Other
    // parameters write one 32-bit word.
    mw_wcscpy(reinterpret_cast<char16_t*>(out), gobj_ctx.dir);
    return 0;
  }
  *reinterpret_cast<std::uint32_t*>(out) = param(id);
  return 0;
}

// The draw command's record: {address of {object, height or layout, width,
// height, scale flag}, address of three plane addresses out, address of width
// and height out}.
int blend_draw(int area, const VP_INT* outer) {
  const VP_INT* in = outer != nullptr ? rec<const VP_INT>(outer[0]) : nullptr;
  if (in == nullptr) return -1;
  gb_request_t r{};
  r.object = static_cast<std::int32_t>(in[0]);
  r.height_or_layout = static_cast<std::int32_t>(in[1]);
  r.width = static_cast<std::int32_t>(in[2]);
  r.height = static_cast<std::int32_t>(in[3]);
  r.scale = static_cast<std::int32_t>(in[4]);
  const int res = gblend_draw(area, &r);
  // On failure the caller's output records are left untouched. On success either output address
  // may be zero, and that part is skipped.
  if (res != 0) return res;
  if (auto* planes = rec<std::uint32_t>(outer[1]); planes != nullptr) {
    planes[0] = r.y_addr;
    planes[1] = r.c_addr;
    planes[2] = r.a_addr;
  }
  if (auto* size = rec<std::uint32_t>(outer[2]); size != nullptr) {
    size[0] = r.out_w;
    size[1] = r.out_h;
  }
  return 0;
}

int impl_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const int i1 = static_cast<int>(p1), i2 = static_cast<int>(p2);
  switch (cmd) {
    case 0xb5000007u: return load_resources(rec<LoadReq>(p1));
    case 0xb5000008u: return set_layouts(i1, rec<const gui_layout_t>(p2));
    case 0xb5000009u:
      if (gobj_select_strtable(i1) != 0) return -1;
      redraw_vouts();
      return 0;
    case 0xb500000au: {
      const auto* heights = rec<const std::uint32_t>(p1);
      if (heights == nullptr || !layouts_installed()) return -1;
      // The caller supplies one height per installed layout. It is stored in the value field of
      // the layout's header, from which gobj_set_layout loads the font page, so other layouts pick
      // theirs up when selected.
      for (int l = 0; l < gobj_ctx.layout_count; ++l) gobj_ctx.layouts[l][0]->value = heights[l];
      if (gobj_effective_vout(0) == 0 && gobj_ctx.layout[0] != nullptr) {
        const gui_object_t* h = gobj_ctx.layout[0][0];
        gobj_load_font_page(0, gobj_subkind(h), static_cast<int>(h->value), h->color);
        gobj_invalidate_layout(0, 0, 0);
      }
      return 0;
    }
    case 0xb500000bu: return select_layout(i1, i2);
    case 0xb500000cu: return for_channels(p1, [i2](int v) { return gobj_obj_show(v, i2); });
    case 0xb500000du: return for_channels(p1, [i2](int v) { return gobj_obj_hide(v, i2); });
    case 0xb500000eu: return for_channels(p1, [p2](int v) { return change_box(v, rec<MoveArg>(p2), false); });
    case 0xb500000fu: return for_channels(p1, [p2](int v) { return change_box(v, rec<MoveArg>(p2), true); });
    case 0xb5000010u:
      each_layout_object(i1, [p2](gui_object_t* o) {
        // The same index can name an object of another kind in another layout, and the kind test
        // keeps its value from being overwritten.
        if (gobj_kind(o) == GOBJ_KIND_TEXT) o->value = static_cast<std::uint32_t>(p2);
      });
      redraw_object(i1);
      return 0;
    case 0xb5000011u: {
      const auto* u = rec<const gobj_string_update_t>(p2);
      return u == nullptr ? -1 : gobj_replace_string(i1, static_cast<int>(u->string_id), u->text);
    }
    case 0xb5000012u:
      each_layout_object(i1, [p2](gui_object_t* o) {
        if (gobj_kind(o) == GOBJ_KIND_BITMAP) o->value = static_cast<std::uint32_t>(p2);
      });
      redraw_object(i1);
      return 0;
    case 0xb5000013u: {
      // {first colour, second colour} as the applications' words; a first
      // word past 8 bits is the whole pair already (0x100f: outline 0x10,
      // body 0x0f), which shifting would cut to its low byte.
      const auto* c = rec<const VP_INT>(p2);
      if (c == nullptr) return -1;
      const auto pair = static_cast<std::uint16_t>((c[0] & ~VP_INT{0xff}) != 0 ? (c[0] & 0xffff)
                                                                                : ((c[0] & 0xff) << 8 | (c[1] & 0xff)));
      each_layout_object(i1, [pair](gui_object_t* o) {
        if (gobj_kind(o) != GOBJ_KIND_BITMAP) o->color = pair;
      });
      redraw_object(i1);
      return 0;
    }
    case 0xb5000014u: return for_channels(p1, [](int v) { return gobj_vout_clear(v); });
    case 0xb5000015u: return for_channels(p1, [i2](int v) { return gobj_layer_disable(v, i2); });
    case 0xb5000016u: return for_channels(p1, [i2](int v) { return gobj_layer_enable(v, i2); });
    case 0xb5000017u: return for_channels(p1, [i2](int v) { return gobj_layer_clear(v, i2); });
    case 0xb5000018u: {
      const auto* xy = rec<const std::int32_t>(p2);
      if (xy == nullptr) return -1;
      return for_channels(p1, [xy](int v) { return gobj_hit_test(v, xy[0], xy[1]); });
    }
    case 0xb5000019u: return gobj_flush();
    case 0xb500001au:
      gobj_ctx.clear_color = i1 & 0xff;
      // The shown indices have to be saved before the lists are emptied, since the lists are their
      // source. Invalidating from layer 0, slot 0 makes the next redraw fill the plane with the
      // new colour, and restoring then lists the objects again.
      gobj_save_shown(0, 0);
      gobj_list_clear(0);
      gobj_invalidate_layout(0, 0, 0);
      gobj_restore_shown(0, 0);
      return 0;
    case 0xb500001bu: gobj_ctx.transparent = static_cast<std::uint8_t>(p1); return 0;
    case 0xb500001cu:
      // The rows being drawn into are not switched here. The flag is read when the vout's plane is
      // next set up.
      mw_display_cmd(0xb7000004u, 0xb7008001u, 1);
      gobj_ctx.double_buffer = 1;
      return 0;
    case 0xb500001du: return set_double_buffer(i1 != 0);
    case 0xb500001eu: return gobj_string_width(i1, i2);
    case 0xb500001fu: return for_channels(p1, [p2](int v) { return change_box_scaled(v, rec<MoveArg>(p2), false); });
    case 0xb5000020u: return for_channels(p1, [p2](int v) { return change_box_scaled(v, rec<MoveArg>(p2), true); });
    case 0xb5000021u:
      each_layout_object(i1, [p2](gui_object_t* o) {
        // Replaces bits 4 to 7 of the type and keeps the rest: type 0x1234 with a word of 0x50
        // becomes 0x1254.
        o->type = static_cast<std::uint16_t>((o->type & ~0xf0u) | (static_cast<std::uint32_t>(p2) & 0xf0u));
      });
      redraw_object(i1);
      return 0;
    case 0xb5000022u:
      each_layout_object(i1, [p2](gui_object_t* o) { o->draw_mode = static_cast<std::uint32_t>(p2); });
      redraw_object(i1);
      return 0;
    case 0xb5000023u: return for_channels(p1, [p2](int v) { return rotate(v, rec<RotateArg>(p2)); });
    case 0xb5000024u: return save_osd_bmp(i1);
    case 0xb5000025u: return Gblend_Config(i1, rec<const gb_size_t>(p2));
    case 0xb5000026u: return Gblend_Set_Max_Size(static_cast<std::uint32_t>(p1));
    case 0xb5000027u: return blend_draw(i1 & 0xff, rec<const VP_INT>(p2));
    case 0xb5000028u: {
      static const char16_t kNone[1] = {0};
      auto** out = rec<const char16_t*>(p2);
      if (out == nullptr) return -1;
      // An index outside the table and an empty entry both give the static empty string, so *out
      // can be read even when the result is -1.
      const char16_t* s = gobj_ctx.str_current != nullptr && i1 >= 0 && i1 < gobj_ctx.str_per_table
                              ? gobj_ctx.str_current[i1]
                              : nullptr;
      *out = s != nullptr ? s : kNone;
      return s != nullptr ? 0 : -1;
    }
    case 0xb5000029u:
      if (!layouts_installed() || i1 < 0 || i1 > 1 || gobj_ctx.cur_layout[i1] < 0 ||
          (i1 == 1 && display_param(0xb7008002u) == 0))
        return -1;
      // Selecting the current layout again makes gobj_set_layout ask for the output size anew and
      // rebuild the plane to fit it.
      gobj_set_layout(i1, gobj_ctx.cur_layout[i1]);
      gobj_invalidate_layout(i1, 0, 0);
      return 0;
    default: return -1;
  }
}

int impl_op6() { return 0; }

}  // namespace

const mw_graphics_ops mw_graphics_gobj{impl_init,      impl_enable, impl_disable, impl_set_param,
                                       impl_get_param, impl_cmd,    impl_op6};
