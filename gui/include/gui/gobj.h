// Graphics objects: the GUI object and layout records, the OSD planes, the
// resource loaders (fonts, strings, bitmaps), the text and bitmap renderers
// and the G-blending areas that stamps are drawn into.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/itron.h"

// ------------------------------------------------------------------ objects

// One GUI object. Records are static data supplied with the layouts; the
// library writes only flags, the value, the box and the draw mode.
typedef struct gui_object {
  std::uint16_t type;   // 15-12 kind, 11-8 layer, 7-4 options, 3-0 sub-kind
  std::uint16_t color;  // high byte first colour, low byte second colour
  std::uint32_t value;  // string id, bitmap id, line width or font height
  std::uint16_t x, y, w, h;
  std::uint32_t flags;  // bit (2 + vout) shown, bit (3 + vout) kept, 7-4 shape colour mode
  std::uint32_t draw_mode;
} gui_object_t;

constexpr std::uint16_t GOBJ_KIND_TEXT = 0x2;
constexpr std::uint16_t GOBJ_KIND_BITMAP = 0x4;
constexpr std::uint16_t GOBJ_KIND_SHAPE = 0x8;
inline int gobj_kind(const gui_object_t* o) { return o->type >> 12; }
inline int gobj_layer_of(const gui_object_t* o) { return (o->type >> 8) & 0xf; }
inline int gobj_options(const gui_object_t* o) { return (o->type >> 4) & 0xf; }
inline int gobj_subkind(const gui_object_t* o) { return o->type & 0xf; }

// A layout: object pointers, the header (object 0) first, ended by a null
// pointer (the end lets the library check object indices).
typedef gui_object_t* const* gui_layout_t;

typedef struct gobj_rect {
  std::uint16_t left, top, right, bottom;  // inclusive
} gobj_rect_t;

int gobj_rect_width(const gobj_rect_t* r);
int gobj_rect_height(const gobj_rect_t* r);
int gobj_rect_contains(const gobj_rect_t* outer, const gobj_rect_t* inner);
int gobj_rect_has_point(const gobj_rect_t* r, int x, int y);
int gobj_rect_overlaps(const gobj_rect_t* a, const gobj_rect_t* b);
int gobj_rect_clip(gobj_rect_t* r, const gobj_rect_t* bounds);
int gobj_rect_union(gobj_rect_t* acc, const gobj_rect_t* r);
int gobj_rect_inset(gobj_rect_t* r, int n);
bool gobj_rect_empty(const gobj_rect_t* r);  // right < left or bottom < top

std::uint32_t gobj_wcslen(const char16_t* s);
char16_t* gobj_wcsncpy(char16_t* dst, const char16_t* src, int n);

// ------------------------------------------------------------------ resources

constexpr int GOBJ_SRC_MEMORY = 1;
constexpr int GOBJ_SRC_DIR = 3;
constexpr int GOBJ_SRC_ROM = 4;

// Font descriptor and page record as held in memory (the file's fields, with
// the addresses of the loaded data beside them).
typedef struct gobj_font {
  std::uint16_t height;  // also the font's id
  std::uint16_t first_page, last_page;
  std::uint16_t first_code, last_code;
  char name[24];
  std::uint16_t state;  // bit 0: pages linked into a vout's chain
} gobj_font_t;

typedef struct gobj_page {
  std::uint8_t flags;   // bit 1 drawable
  std::uint8_t loaded;  // the height once the data is in memory
  std::uint8_t height;
  std::uint16_t stride;
  std::uint16_t first, last;
  std::uint32_t offset;  // of the page data in the file
  std::uint32_t size;    // of the page data
  std::uint8_t* data;    // column table, then the rows (null until loaded)
  const std::uint8_t* glyphs;
  gobj_page* next;
} gobj_page_t;

typedef struct gobj_bmp_entry {
  std::uint32_t offset, size;
  std::uint16_t state, refs;
  std::uint8_t* bitmap;  // header and rows in memory
  void* raw;             // what the pool release takes
} gobj_bmp_entry_t;

// A bitmap in memory: the 16-byte header the file gives, the RLE rows after it.
constexpr int GOBJ_BMP_HEADER = 16;
inline int gobj_bmp_width(const std::uint8_t* b) { return b[2] | (b[3] << 8); }
inline int gobj_bmp_height(const std::uint8_t* b) { return b[4] | (b[5] << 8); }
// 0 when the RLE rows of a bitmap of total bytes produce exactly width
// pixels each within the data, else -1.
int gobj_bmp_check(const std::uint8_t* bitmap, std::uint32_t bytes);

int gobj_load_fonts_rom(void);
int gobj_load_fonts_pack(void);
int gobj_set_fonts(int count, gobj_font_t* fonts, gobj_page_t* pages, int page_count);
int gobj_load_font_page(int vout, int source, int height, int code);
gobj_page_t* gobj_first_font_page(int vout);
// Page of code in the fonts of that height; font 0, page 0 when none covers it
// (*covered = 0 then). Null when no font is installed.
gobj_page_t* gobj_find_page(int height, int code, int* font_out, int* covered);
int gobj_load_page(gobj_page_t* page, int source);

int gobj_load_strings_rom(void);
int gobj_load_strings_pack(void);
int gobj_set_strings(char16_t*** tables, int count, int per_table);
int gobj_load_one_strtable_rom(int t);
int gobj_load_one_strtable_pack(int t);
int gobj_select_strtable(int t);
int gobj_replace_string(int t, int id, const char16_t* text);
const char16_t* gobj_string(int table, int id);  // null when not there

int gobj_load_bitmaps_rom(void);
int gobj_load_bitmaps_pack(void);
int gobj_set_bitmaps(std::uint8_t*** tables, int count);
std::uint8_t* gobj_load_one_bmp_rom(int vout, int id);
std::uint8_t* gobj_load_one_bmp_pack(int vout, int id);
const std::uint8_t* gobj_bitmap_from_memory(int vout, int id);
int gobj_unload_one_bmp(int vout, int id);
std::uint8_t* gobj_load_one_bmp_file(const char16_t* name);

// ------------------------------------------------------------------ planes

constexpr int GOBJ_PLANES = 8;
constexpr int GOBJ_STAMP_PLANE = 4;
constexpr int GOBJ_MAX_ROWS = 1440;
constexpr int GOBJ_MAX_COLS = 1920;

typedef struct gobj_plane {
  std::uint8_t** rows;  // current row table: the drawing target
  std::int32_t width, height, size, max_size;
  void* handle;
  std::uint32_t base;
  std::array<std::uint8_t*, GOBJ_MAX_ROWS> rows0, rows1;
  std::int32_t cur;
} gobj_plane_t;

// Plane p over rows of stride bytes from DRAM address base (buffer 0) and,
// when base1 is not 0, from base1 (buffer 1). -1 past the row or column
// tables; a plane without memory gets no size.
int gobj_plane_setup(int p, std::uint32_t base, std::uint32_t base1, int width, int height, int stride);
void gobj_plane_reset(int p);
// Fills the rectangle (clipped to the plane) of plane p with index.
void gobj_plane_fill(int p, const gobj_rect_t* r, std::uint8_t index);

// Nearest-neighbour scaling. Counts of one period of src columns (rows) for
// dst: counts[i] copies of column i, over the reduced ratio ps : pd.
int gobj_scale_counts(int src, int dst, std::uint8_t* counts, int max, int* ps, int* pd);
// Scales the crop of plane sp, aligned to whole periods, into plane dp
// (sizes: the two planes'); *out is the destination rectangle written.
int gobj_scale_plane(int sp, const gobj_rect_t* crop, int dp, gobj_rect_t* out);

// ------------------------------------------------------------------ G-blending

typedef struct gb_area {
  std::uint8_t alpha, bg_alpha, bg_color, chroma_mode;
  std::uint32_t size;
  std::uint32_t width, height;
  std::uint32_t y[2], y_raw;
  std::uint32_t c[2], c_raw;
  std::uint32_t a[2], a_raw;
  std::uint8_t cur, allocated;
} gb_area_t;

typedef struct gb_size {
  std::uint32_t attr;  // alpha, background alpha, background colour, chroma mode
                       // (bytes 0-3)
  std::uint32_t size;
} gb_size_t;

// Parameters and results of a draw.
typedef struct gb_request {
  std::int32_t object;
  std::int32_t height_or_layout;
  std::int32_t width, height;
  std::int32_t scale;
  std::uint32_t y_addr, c_addr, a_addr;  // out
  std::uint32_t out_w, out_h;            // out
} gb_request_t;

int gblend_init(void);
int Gblend_Set_Max_Size(std::uint32_t size);
int Gblend_Config(int count, const gb_size_t* sizes);
int gblend_draw(int area, gb_request_t* req);
int gblend_alloc(std::uint32_t* addr, std::uint32_t* raw, std::uint32_t size);
void gblend_pack_chroma(int area, int frame, int width, int height);
// Chroma of a 2 x 2 block of samples a, b (top row) and c, d (bottom row).
std::uint8_t gblend_block_chroma(int a, int b, int c, int d);
gb_area_t* gblend_area(int i);
gb_area_t* gblend_major(void);
// The bytes a buffer of w x h takes once both sides are rounded for the DSP.
void gblend_buffer_size(std::uint32_t w, std::uint32_t h, std::uint32_t* w32, std::uint32_t* h32);

// ------------------------------------------------------------------ text and
// bitmaps

typedef struct gobj_style {
  std::uint8_t first, second, reserved, fill;
} gobj_style_t;

const char16_t* gobj_prepare_string(int vout, int id, int height, int source);
int gobj_string_width(int id, int v);
const char16_t* gobj_find_break(const gobj_page_t* chain, const char16_t* start, const char16_t* p, int max, int step);
int gobj_draw_text(int vout, gui_object_t* o);
int gobj_draw_text_run(int vout, int x, int y, const gobj_rect_t* clip, const char16_t* s, int count,
                       const gobj_style_t* style);
int gobj_draw_glyphs(int vout, int x, int y, const gobj_rect_t* clip, const char16_t* s, int count,
                     const gobj_style_t* style, int mode);
int gobj_draw_bitmap(int vout, gui_object_t* o);
int gobj_blit_rle(int vout, int x, int y, const gobj_rect_t* clip, const std::uint8_t* bitmap, int mode);
void gobj_put_pixel(std::uint8_t* dst, std::uint8_t index, int mode, int area);
int gobj_draw_object(int vout, int index);
// Makes layout n current on vout v: its bitmap tables, its font chain.
int gobj_set_layout(int vout, int n);

// Layer lists, invalidation and the refresh cycle.
int gobj_list_add(int vout, int layer, int index);
int gobj_list_remove(int vout, int layer, int index);
int gobj_find_slot(int vout, int layer, int index);
int gobj_list_clear(int vout);
int gobj_compact_levels(int vout);
int gobj_mark_shown(int vout);
int gobj_unmark_shown(int vout);
int gobj_save_shown(int vout, int set);
int gobj_restore_shown(int vout, int set);
int gobj_invalidate(int vout, const gobj_rect_t* rect, int layer, int slot, int count);
int gobj_invalidate_object(int vout, int index, int layer, int slot);
int gobj_invalidate_layout(int vout, int layer, int slot);
int gobj_effective_vout(int vout);
int gobj_redraw_from(int first_layer, int first_slot, int list_vout, int target_vout);
int gobj_flush(void);
bool gobj_plane_ready(int vout);                 // the vout's OSD plane has a size
gui_object_t* gobj_object(int vout, int index);  // null outside the current layout
// 2 or 1 for an object drawn as a stamp (into plane 4, then scaled into
// place), 0 for ordinary drawing.
int gobj_stamp_mode(const gui_object_t* o);
// The plane vout v's objects are drawn into: its scaling source plane
// (v + 2) when drawn through the scaler, else its own.
int gobj_draw_plane(int vout);
// Gives vout v's scaling source plane the current layout's size once the
// vout needs it (scaled or turned).
int gobj_setup_source_plane(int vout);

// Per-vout object operations of the graphics commands.
int gobj_obj_show(int vout, int index);
int gobj_obj_hide(int vout, int index);
int gobj_vout_clear(int vout);
int gobj_layer_enable(int vout, int layer);
int gobj_layer_disable(int vout, int layer);
int gobj_layer_clear(int vout, int layer);
int gobj_hit_test(int vout, int x, int y);
int gobj_layout_size(gui_layout_t l);  // objects before the end marker
// Sizes the OSD of vout v through the display and builds its row tables on
// the buffer the display reports; no buffer: no size.
int gobj_setup_vout_plane(int vout, int w, int h);
// Size of vout v's plane for layout header h: with the software scaler the
// display's OSD size (or its output size) divided down to the scaler's
// limits, else the layout's own size.
void gobj_vout_plane_size(int vout, const gui_object_t* h, int* w, int* hh);
// Glyph width of code in page (0 outside the page or without data).
int gobj_glyph_width(const gobj_page_t* page, int code);

// ------------------------------------------------------------------ context

constexpr int GOBJ_LAYERS = 8;
constexpr int GOBJ_SLOTS = 128;

typedef struct gobj_layer {
  std::uint8_t enabled;
  std::int32_t slot[GOBJ_SLOTS];
  std::int32_t count, holes, live;
} gobj_layer_t;

typedef struct gobj_ctx {
  // layouts
  std::int32_t layout_count;
  const gui_layout_t* layouts;
  std::int32_t cur_layout[3];
  gui_layout_t layout[2];
  std::int32_t object_count[2];
  // strings
  std::int32_t str_source;
  std::int32_t str_tables, str_per_table;
  std::uint32_t str_sizes[16], str_offsets[16];
  char16_t** str_table[16];
  void* str_raw[16];
  std::uint16_t* str_room[16];  // units each string of a loaded table may take
  char16_t** str_current;
  std::int32_t str_current_index;
  // fonts
  std::int32_t font_count, page_count, font_source;
  gobj_font_t* fonts;
  gobj_page_t* pages;
  void* font_raw;
  gobj_page_t* chain_first[2];
  gobj_page_t* chain_last[2];
  std::uint16_t probe;
  // bitmaps
  gobj_bmp_entry_t* bmp_table[2];
  std::int32_t bmp_tables, bmp_per_table;
  gobj_bmp_entry_t* bmp_current[2];
  std::int32_t mem_bmp_count;
  std::uint8_t*** mem_bmp;
  // planes and drawing state
  gobj_plane_t plane[GOBJ_PLANES];
  std::int32_t clear_color;
  std::uint8_t transparent;
  std::int32_t cur_plane;
  std::uint8_t cur_area;
  gobj_rect_t clip;
  const std::uint8_t* ycc;  // 256 x {Y, Cb, Cr} of vout 0's colour table
  // layers and dirty state
  gobj_layer_t layer[2][GOBJ_LAYERS];
  std::int32_t saved[6][GOBJ_SLOTS + 1];
  std::int32_t low_layer[2], low_slot[2], pending[2];
  gobj_rect_t dirty[2], mirror[2], flushed[2];
  std::int32_t activity[2];
  // control
  std::int32_t enabled, selector, deferred, scaler_on, double_buffer, two_colour;
  std::int32_t angle[2], prev_angle[2], rot_x[2], rot_y[2], anchor[2];
  std::int32_t save_counter;
  std::uint32_t param[15];  // 0xb5008001 + i
  char16_t dir[16];
  std::int16_t draw_priority;
  // G-blending
  std::int32_t gb_max_areas, gb_count;
  gb_area_t* gb_areas;
  void* gb_areas_raw;
  gb_area_t gb_major;
  ID gb_pool;
  void* gb_block_raw;
  std::uint32_t gb_block, gb_pool_size;
  std::int32_t gb_natural_w, gb_natural_h;
} gobj_ctx_t;

extern gobj_ctx_t gobj_ctx;
// Back to the state after start: everything released, defaults set.
void gobj_ctx_init(void);

// Pool-1 blocks (32-byte aligned); the raw pointer is what the release takes.
void* gobj_mem_get(std::uint32_t size, void** raw);
void gobj_mem_rel(void* raw);
