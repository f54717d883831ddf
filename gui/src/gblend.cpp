// G-blending: stamp objects drawn into Y, chroma and alpha buffers that the
// DSP lays over the recorded video. Buffers come from a kernel variable pool
// over one pool-1 block; each area holds two frames so that the DSP can blend
// one while the next is drawn.
#include <algorithm>
#include <cstring>

#include "gui/display.h"
#include "gui/gobj.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

const char kSep[] = "ERR: =================================================";

enum class Report { Config, SetMaxSize };

void report_open(Report kind) {
  printk("%s", kSep);
  printk("%s", kind == Report::Config ? "ERR: --------- Gblend_Config Shortage Report ---------"
                                      : "ERR: ------ Gblend_Set_Max_Size Shortage Report ------");
  printk("%s", kSep);
  printk("%s", kind == Report::Config ? "ERR:  Gblend ID   Require(total)  Allocated Shortage  "
                                      : "ERR:  Gblend ID   Require(total)    Remain  Shortage  ");
}

// Rounds the deficit up to a multiple of 32: 1000 required against 900 held gives 100 + 31 = 131,
// cut to 128. A surplus comes out as zero or negative.
int shortage(int required, int got) { return (required - got + 31) & ~31; }

void report_area(int i, int required, int got) {
  printk("ERR: [G_BLEND%2d]   %8d      %8d  %8d         ", i, required, got, shortage(required, got));
}

void report_major(int required, int remain) {
  printk("ERR: [G_MAJOR]     %8d      %8d  %8d            ", required, remain, shortage(required, remain));
}

void report_end() {
  printk("%s", kSep);
  printk("%s", "");
}

std::uint8_t* at(std::uint32_t addr, std::uint32_t len) { return static_cast<std::uint8_t*>(dram_span(addr, len)); }

// The size of the biggest contiguous free block, not the sum of free bytes, since each buffer has
// to fit in one piece. A missing pool or a failed query reads as 0, which Gblend_Config then
// treats as a shortage.
int largest_free() {
  if (gobj_ctx.gb_pool <= 0) return 0;
  T_RMPL r{};
  if (ref_mpl(gobj_ctx.gb_pool, &r) != E_OK) return 0;
  return static_cast<int>(r.fblksz);
}

// Takes the address the pool handed out, not the aligned one used for drawing. It is zeroed
// through the reference even when the release fails, so a second call on the same field does
// nothing.
void free_block(std::uint32_t& raw) {
  if (raw == 0) return;
  if (gobj_ctx.gb_pool <= 0 || rel_mpl(gobj_ctx.gb_pool, dram_ptr(raw)) != E_OK)
    printk("ERR: free mpl from gblend buffer");
  raw = 0;
}

// Resets the whole record along with its buffers, so attributes, size and frame dimensions have to
// be set up again before the area is drawn.
void free_area(gb_area_t& a) {
  free_block(a.y_raw);
  free_block(a.c_raw);
  free_block(a.a_raw);
  a = gb_area_t{};
}

// Forgets every area and the major area (their blocks are gone with the pool).
void forget_areas() {
  // No block is released one by one here: Gblend_Set_Max_Size deletes the pool right after, and
  // stale addresses must not survive into the next pool.
  if (gobj_ctx.gb_areas != nullptr)
    for (int i = 0; i < gobj_ctx.gb_max_areas; ++i) gobj_ctx.gb_areas[i] = gb_area_t{};
  gobj_ctx.gb_major = gb_area_t{};
  gobj_ctx.gb_count = 0;
  gobj_ctx.gb_natural_w = gobj_ctx.gb_natural_h = 0;
}

}  // namespace

// Merges the chroma of a 2 x 2 block, given as top left, top right, bottom left, bottom right.
// Three equal samples win outright: 100, 100, 100, 40 gives 100, where the mean would be 85. With
// two equal pairs, a neutral 0x80 pair gives way to the coloured one, so 0x80, 0x80, 0x5a, 0x5a
// gives 0x5a instead of a washed-out 0x6d. Everything else takes the truncated mean.
std::uint8_t gblend_block_chroma(int a, int b, int c, int d) {
  const int avg = (a + b + c + d) / 4;
  if (a == b && (a == c || a == d)) return static_cast<std::uint8_t>(a);
  if (a == c && c == d) return static_cast<std::uint8_t>(a);
  if (b == c && c == d) return static_cast<std::uint8_t>(b);
  if ((a == b && c == d) || (a == d && b == c)) return static_cast<std::uint8_t>(a == 0x80 ? c : c == 0x80 ? a : avg);
  if (a == c && b == d) return static_cast<std::uint8_t>(a == 0x80 ? b : b == 0x80 ? a : avg);
  return static_cast<std::uint8_t>(avg);
}

namespace {

// Background components of an area.
void background(const gb_area_t& a, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::uint8_t* alpha) {
  // Without a colour table the background is black with neutral chroma. An area that has no
  // buffers also gets alpha 0xff, while an allocated one keeps its configured alpha. With a table,
  // each colour takes three bytes, so colour 5 reads bytes 15, 16 and 17.
  if (!a.allocated || gobj_ctx.ycc == nullptr) {
    *y = 0;
    *cb = *cr = 0x80;
    *alpha = a.allocated ? a.bg_alpha : 0xff;
    return;
  }
  *y = gobj_ctx.ycc[3 * a.bg_color];
  *cb = gobj_ctx.ycc[3 * a.bg_color + 1];
  *cr = gobj_ctx.ycc[3 * a.bg_color + 2];
  *alpha = a.bg_alpha;
}

// Mode 1 keeps a chroma row for each luma row; other modes halve the rows, rounding up, so 5 rows
// need 3.
std::uint32_t chroma_rows(const gb_area_t& a, std::uint32_t h) { return a.chroma_mode == 1 ? h : (h + 1) / 2; }

// Packs the Cb and Cr planes (width x height, rows stride apart) into frame
// f's chroma buffer of the area: Cb at even bytes, Cr at odd; 4:2:0 takes
// one pair per 2 x 2 block, an odd last row or column pairing with itself.
void pack_chroma(const std::uint8_t* cb, const std::uint8_t* cr, int width, int height, int stride, const gb_area_t& a,
                 int f) {
  const std::uint32_t w32 = a.width, rows = chroma_rows(a, a.height);
  std::uint8_t* out = at(a.c[f & 1], w32 * rows);
  if (a.chroma_mode == 1) {
    // There is no averaging in this mode: an even column supplies its own Cb and the odd column
    // beside it supplies its Cr. Bytes beyond the source width or height stay as they were, so the
    // caller fills the background first.
    for (int y = 0; y < height && static_cast<std::uint32_t>(y) < rows; ++y)
      for (int x = 0; x < width && static_cast<std::uint32_t>(x) < w32; ++x)
        out[w32 * y + x] = (x % 2 == 0 ? cb : cr)[stride * y + x];
    return;
  }
  for (int y = 0; 2 * y < height && static_cast<std::uint32_t>(y) < rows; ++y) {
    // The clamp makes an odd last row its own partner: with height 5 and y = 2, both r0 and r1
    // point at row 4 and nothing past the plane is read.
    const int r0 = stride * 2 * y, r1 = stride * std::min(2 * y + 1, height - 1);
    for (int x = 0; 2 * x < width && static_cast<std::uint32_t>(2 * x + 1) < w32; ++x) {
      const int c0 = 2 * x, c1 = std::min(2 * x + 1, width - 1);
      out[w32 * y + 2 * x] = gblend_block_chroma(cb[r0 + c0], cb[r0 + c1], cb[r1 + c0], cb[r1 + c1]);
      out[w32 * y + 2 * x + 1] = gblend_block_chroma(cr[r0 + c0], cr[r0 + c1], cr[r1 + c0], cr[r1 + c1]);
    }
  }
}

}  // namespace

// Returns null before gblend_init has run as well as for an index out of range, so callers need a
// single check.
gb_area_t* gblend_area(int i) {
  if (gobj_ctx.gb_areas == nullptr || i < 0 || i >= gobj_ctx.gb_max_areas) return nullptr;
  return &gobj_ctx.gb_areas[i];
}

gb_area_t* gblend_major(void) { return &gobj_ctx.gb_major; }

// Rounds both sides up to multiples of 32 and holds the width to at least 64: 100 x 50 becomes 128
// x 64, and 20 x 20 becomes 64 x 32. Heights have no such minimum.
void gblend_buffer_size(std::uint32_t w, std::uint32_t h, std::uint32_t* w32, std::uint32_t* h32) {
  *w32 = (w + 31) & ~31u;
  if (*w32 <= 32) *w32 = 64;
  *h32 = (h + 31) & ~31u;
}

// Needs gb_max_areas set beforehand and creates the area records only. Their pixel buffers come
// later, from Gblend_Set_Max_Size and then Gblend_Config.
int gblend_init(void) {
  void* raw = nullptr;
  const int n = gobj_ctx.gb_max_areas;
  auto* areas = n > 0 ? static_cast<gb_area_t*>(gobj_mem_get(sizeof(gb_area_t) * n, &raw)) : nullptr;
  if (areas == nullptr) {
    printk("ERR: allocate gb_area_t fail!");
    return -1;
  }
  for (int i = 0; i < n; ++i) areas[i] = gb_area_t{};
  gobj_ctx.gb_areas = areas;
  gobj_ctx.gb_areas_raw = raw;
  // 0xff means that no area is being drawn; gblend_draw puts the same value back when it finishes.
  gobj_ctx.cur_area = 0xff;
  return 0;
}

// Asks for 32 bytes more than needed so that the start can move up to a 32-byte boundary: a block
// at 0x1008 yields address 0x1020, skipping 24 bytes. The outputs are written on success only, so
// a raw field that was zero stays zero and free_block can skip it. The request polls and does not
// wait for memory.
int gblend_alloc(std::uint32_t* addr, std::uint32_t* raw, std::uint32_t size) {
  VP blk = nullptr;
  if (gobj_ctx.gb_pool <= 0 || size == 0 || pget_mpl(gobj_ctx.gb_pool, size + 32, &blk) != E_OK) return -1;
  const std::uint32_t r = dram_addr(blk);
  *raw = r;
  *addr = (r + 31) & ~31u;
  return 0;
}

int Gblend_Set_Max_Size(std::uint32_t size) {
  const std::uint32_t areas = static_cast<std::uint32_t>(gobj_ctx.gb_max_areas);
  // Adds 192 bytes per area and 192 for the major area, then rounds up to 32 (223 is 192 + 31).
  // With size 100000 and 2 areas this gives 100576. The sum is 64-bit so that a huge size is
  // refused by the next check instead of wrapping to a small one.
  const std::uint64_t needed64 = (std::uint64_t{size} + 192u * areas + 223u) & ~std::uint64_t{31};
  if (needed64 > 0x7fffffffu) return -1;
  const auto needed = static_cast<std::uint32_t>(needed64);
  // A pool already larger than needed is kept with its areas intact; an equal or smaller one is
  // rebuilt.
  if (gobj_ctx.gb_pool_size > needed) return 0;
  // The old pool goes with every area carved from it.
  forget_areas();
  // The pool goes before the memory it manages. From here on a failure leaves no pool at all, so
  // Gblend_Config cannot succeed until a later call here does.
  if (gobj_ctx.gb_pool > 0) del_mpl(gobj_ctx.gb_pool);
  gobj_ctx.gb_pool = 0;
  gobj_mem_rel(gobj_ctx.gb_block_raw);
  gobj_ctx.gb_block_raw = nullptr;
  gobj_ctx.gb_block = 0;
  gobj_ctx.gb_pool_size = 0;
  void* raw = nullptr;
  void* block = gobj_mem_get(needed, &raw);
  if (block == nullptr) return -1;
  T_CMPL c{TA_TFIFO, needed, block};
  const ER_ID id = acre_mpl(&c);
  if (id <= 0) {
    gobj_mem_rel(raw);
    return -1;
  }
  gobj_ctx.gb_pool = id;
  gobj_ctx.gb_block_raw = raw;
  gobj_ctx.gb_block = dram_addr(block);
  gobj_ctx.gb_pool_size = needed;
  printk("@@@@@@ (G-Blending Buffer) Remain HEAP_MPLID: %d @@@@@@",
         static_cast<int>(AMP_system_cmd(0xb0000013u, 1, 0)));
  return 0;
}

// Releases all areas and the major area before looking at the arguments, so a refused call also
// ends with nothing allocated. The areas are served first and the major area, the shared work
// space for drawing, takes what remains.
int Gblend_Config(int count, const gb_size_t* sizes) {
  if (gobj_ctx.gb_areas == nullptr) return -1;
  gb_area_t& m = gobj_ctx.gb_major;
  free_block(m.y_raw);
  free_block(m.c_raw);
  free_block(m.a_raw);
  m = gb_area_t{};
  for (int i = 0; i < gobj_ctx.gb_max_areas; ++i) free_area(gobj_ctx.gb_areas[i]);
  gobj_ctx.gb_count = 0;
  gobj_ctx.gb_natural_w = gobj_ctx.gb_natural_h = 0;
  if (count < 0 || count > gobj_ctx.gb_max_areas || (count > 0 && sizes == nullptr)) return -1;
  gobj_ctx.gb_count = count;
  bool open = false, short_any = false;
  for (int i = 0; i < count; ++i) {
    // A zero size leaves the slot unallocated but still counted, so later areas keep their index.
    if (sizes[i].size == 0) continue;
    gb_area_t& a = gobj_ctx.gb_areas[i];
    // The attribute word is unpacked from the low byte up: 0x01204080 gives alpha 0x80, background
    // alpha 0x40, background colour 0x20 and chroma mode 1.
    a.alpha = static_cast<std::uint8_t>(sizes[i].attr);
    a.bg_alpha = static_cast<std::uint8_t>(sizes[i].attr >> 8);
    a.bg_color = static_cast<std::uint8_t>(sizes[i].attr >> 16);
    a.chroma_mode = static_cast<std::uint8_t>(sizes[i].attr >> 24);
    a.size = sizes[i].size;
    // One plane of one frame: the size covers Y, chroma and alpha for two frames, six planes in
    // all. A size of 49152 gives 8192, enough for 128 x 64.
    const std::uint32_t q = (a.size / 6) & ~3u;
    int missing = 0;
    // All three requests are made even after one fails, so the report can count every buffer that
    // is missing.
    missing += gblend_alloc(&a.y[0], &a.y_raw, 2 * q) != 0;
    missing += gblend_alloc(&a.c[0], &a.c_raw, 2 * q) != 0;
    missing += gblend_alloc(&a.a[0], &a.a_raw, 2 * q) != 0;
    if (missing == 0) {
      // Both frames share a start for now. gblend_draw moves the second one once it knows the
      // picture size.
      a.y[1] = a.y[0];
      a.c[1] = a.c[0];
      a.a[1] = a.a[0];
      a.allocated = 1;
      continue;
    }
    // A half-served area keeps nothing.
    free_block(a.y_raw);
    free_block(a.c_raw);
    free_block(a.a_raw);
    a.y[0] = a.c[0] = a.a[0] = 0;
    short_any = true;
    if (!open) report_open(Report::SetMaxSize);
    open = true;
    report_area(i, missing * static_cast<int>(2 * q + 32), largest_free() - 96);
  }
  if (open) report_end();
  // The 192 bytes held back leave room for the 32-byte alignment slack of the three major buffers.
  const int big = largest_free() - 192;
  if (big < 192) {
    report_open(Report::SetMaxSize);
    report_major(0, 0);
    report_end();
    return -1;
  }
  // Checked only now so that shortages of all areas, and of the major area, are reported first.
  // The major area stays unallocated, which makes gblend_draw refuse even the areas that were
  // served.
  if (short_any) return -1;
  const auto mm = static_cast<std::uint32_t>(big);
  // A quarter each for Y and alpha, and half for chroma, where Cb fills the first half and Cr
  // starts at size / 4. A major size of 40000 gives planes of 10000 bytes, so an object may cover
  // up to 10000 pixels.
  if (gblend_alloc(&m.y[0], &m.y_raw, mm / 4) != 0 || gblend_alloc(&m.c[0], &m.c_raw, mm / 2) != 0 ||
      gblend_alloc(&m.a[0], &m.a_raw, mm / 4) != 0) {
    free_block(m.y_raw);
    free_block(m.c_raw);
    free_block(m.a_raw);
    m = gb_area_t{};
    return -1;
  }
  m.size = mm;
  m.allocated = 1;
  return 0;
}

// Packs the chroma of the major area at natural size, with rows lying width bytes apart. The width
// and height must match those the object was drawn with, or the rows shear.
void gblend_pack_chroma(int area, int frame, int width, int height) {
  const gb_area_t* a = gblend_area(area);
  const gb_area_t& m = gobj_ctx.gb_major;
  if (a == nullptr || !a->allocated || !m.allocated || width <= 0 || height <= 0) return;
  const auto bytes = static_cast<std::uint32_t>(width * height);
  pack_chroma(at(m.c[0], bytes), at(m.c[0] + m.size / 4, bytes), width, height, width, *a, frame);
}

namespace {

// Copies the natural-size work plane (stride w) into the top-left of a
// frame buffer of stride w32.
void copy_plane(std::uint32_t src, std::uint32_t dst, int w, int h, std::uint32_t w32) {
  const std::uint8_t* s = at(src, static_cast<std::uint32_t>(w * h));
  std::uint8_t* d = at(dst, w32 * static_cast<std::uint32_t>(h));
  for (int y = 0; y < h; ++y) std::memcpy(d + w32 * y, s + w * y, static_cast<std::size_t>(w));
}

// Stretches a tightly packed plane over the whole aligned buffer, not just the requested size: a
// 100 x 50 request is scaled to 128 x 64. A nonzero result means failure.
int resize(std::uint32_t src, int w, int h, std::uint32_t dst, std::uint32_t w32, std::uint32_t h32) {
  mw_resize_rec_t r{};
  r.src_base = src;
  r.src_pitch = static_cast<std::uint32_t>(w);
  r.src_height = static_cast<std::uint32_t>(h);
  r.dst_base = dst;
  r.dst_pitch = w32;
  r.dst_height = h32;
  r.src_w = static_cast<std::uint32_t>(w);
  r.src_h = static_cast<std::uint32_t>(h);
  r.dst_w = w32;
  r.dst_h = h32;
  r.mode = 2;
  return mw_image_resize(&r);
}

// Keeps the object pointer with its fields because a bitmap may come from another layout than the
// one first looked up.
struct SavedFields {
  gui_object_t* o;
  std::uint16_t x, y, type;
  std::uint32_t draw_mode;
};

}  // namespace

// Draws one object at natural size into the major area, then copies or scales it into the area's
// other frame and reports that frame's addresses in the request. The shared GUI state it borrows,
// such as layout, font page, clip and object fields, must be put back before it returns.
int gblend_draw(int ai, gb_request_t* req) {
  gb_area_t* a = gblend_area(ai);
  if (a == nullptr || req == nullptr || ai >= gobj_ctx.gb_count || gobj_ctx.layout_count <= 0 ||
      gobj_ctx.layouts == nullptr)
    return -1;
  const gui_layout_t l0 = gobj_ctx.layouts[0];
  int objects = 0;
  while (l0[objects] != nullptr) ++objects;
  // Layout entry 0 cannot be drawn; for text, restore_source takes the font settings from it.
  if (req->object < 1 || req->object >= objects) return -1;
  gui_object_t* o = l0[req->object];
  int nat_w = 0, nat_h = 0;
  const int kind = gobj_kind(o);
  const std::int32_t saved_layout = gobj_ctx.cur_layout[0];
  const gui_layout_t saved_layout_ptr = gobj_ctx.layout[0];
  gobj_bmp_entry_t* const saved_bmp = gobj_ctx.bmp_current[0];
  if (kind == GOBJ_KIND_TEXT) {
    // For text, height_or_layout is the font height; for a bitmap it is the layout index to draw
    // from.
    nat_w = gobj_string_width(static_cast<int>(o->value), req->height_or_layout);
    nat_h = req->height_or_layout;
    if (nat_w < 0) return -1;
    gobj_load_font_page(0, gobj_ctx.font_source, req->height_or_layout, gobj_ctx.probe);
  } else if (kind == GOBJ_KIND_BITMAP) {
    const int l = req->height_or_layout;
    if (l < 0 || l >= gobj_ctx.layout_count) return -1;
    gobj_ctx.cur_layout[0] = l;
    gobj_ctx.layout[0] = gobj_ctx.layouts[l];
    if (l < gobj_ctx.bmp_tables) gobj_ctx.bmp_current[0] = gobj_ctx.bmp_table[l];
    int n = 0;
    while (gobj_ctx.layout[0][n] != nullptr) ++n;
    // If the chosen layout is too short for the index, the object from layout 0 is used.
    o = req->object < n ? gobj_ctx.layout[0][req->object] : o;
    nat_w = o->w;
    nat_h = o->h;
  } else {
    printk("ERR: unsupported GUI type %X in gblend_draw", o->type & 0xf000u);
    return -1;
  }
  // Every return past this point has to go through here, since the font page or the current layout
  // and bitmap table have already been switched.
  auto restore_source = [&] {
    if (kind == GOBJ_KIND_TEXT) {
      const gui_layout_t h = gobj_ctx.layout[0];
      if (h != nullptr) gobj_load_font_page(0, gobj_subkind(h[0]), static_cast<int>(h[0]->value), h[0]->color);
    } else {
      gobj_ctx.cur_layout[0] = saved_layout;
      gobj_ctx.layout[0] = saved_layout_ptr;
      gobj_ctx.bmp_current[0] = saved_bmp;
    }
  };
  // Without scaling, the target grows to hold the whole object, which copy_plane relies on; with
  // scaling, the requested size stands even if it is smaller.
  const int want_w = req->scale ? req->width : std::max(req->width, nat_w);
  const int want_h = req->scale ? req->height : std::max(req->height, nat_h);
  gb_area_t& m = gobj_ctx.gb_major;
  if (want_w <= 0 || want_h <= 0 || nat_w <= 0 || nat_h <= 0 || nat_w > GOBJ_MAX_COLS || nat_h > GOBJ_MAX_ROWS) {
    restore_source();
    return -1;
  }
  std::uint32_t w32 = 0, h32 = 0;
  gblend_buffer_size(static_cast<std::uint32_t>(want_w), static_cast<std::uint32_t>(want_h), &w32, &h32);
  // Six planes per area against four in the major area: a 128 x 64 buffer needs 49152 bytes, and a
  // 100 x 50 object needs 20000 bytes of work space.
  const std::uint64_t area_need = 6ull * w32 * h32;
  const std::uint64_t major_need = 4ull * static_cast<std::uint32_t>(nat_w) * static_cast<std::uint32_t>(nat_h);
  int extra = 0;
  bool refused = false;
  if (a->size < area_need) {
    const int has = a->size != 0 ? 96 : 0;
    const int req_b = static_cast<int>(area_need) + has, got = static_cast<int>(a->size) + has;
    report_open(Report::Config);
    report_area(ai, req_b, got);
    report_end();
    // The area's shortfall is carried into the major report, so one pass shows the total. With
    // 49152 needed and 40000 held, extra is 9152 + 192 = 9344.
    extra = req_b - got + 192;
    refused = true;
  }
  if (m.size < major_need) {
    const int has = m.size != 0 ? 96 : 0;
    report_open(Report::SetMaxSize);
    report_major(static_cast<int>(major_need) + has + extra, static_cast<int>(m.size) + has);
    report_end();
    refused = true;
  }
  if (refused || !a->allocated || !m.allocated) {
    restore_source();
    return -1;
  }

  PRI old_pri = 0;
  get_pri(TSK_SELF, &old_pri);
  chg_pri(TSK_SELF, gobj_ctx.draw_priority);
  // The second frame follows directly after the first at the new size, so its start depends on the
  // dimensions. Chroma uses the same full-plane step even when it has half the rows.
  if (a->width != w32 || a->height != h32) {
    a->width = w32;
    a->height = h32;
    a->y[1] = a->y[0] + w32 * h32;
    a->c[1] = a->c[0] + w32 * h32;
    a->a[1] = a->a[0] + w32 * h32;
    a->cur = 0;
  }
  const std::uint32_t plane_bytes = static_cast<std::uint32_t>(nat_w * nat_h);
  gobj_plane_setup(5, m.y[0], 0, nat_w, nat_h, nat_w);
  gobj_plane_setup(6, m.c[0], m.c[0] + m.size / 4, nat_w, nat_h, nat_w);
  gobj_plane_setup(7, m.a[0], 0, nat_w, nat_h, nat_w);
  gobj_ctx.gb_natural_w = nat_w;
  gobj_ctx.gb_natural_h = nat_h;

  gobj_ctx.cur_area = static_cast<std::uint8_t>(ai);
  const gobj_rect_t saved_clip = gobj_ctx.clip;
  // The clip bounds are inclusive, hence the minus one.
  gobj_ctx.clip = {0, 0, static_cast<std::uint16_t>(nat_w - 1), static_cast<std::uint16_t>(nat_h - 1)};
  SavedFields saved{o, o->x, o->y, o->type, o->draw_mode};
  // The object is moved to the origin because the work planes are only as large as the object
  // itself.
  o->x = o->y = 0;
  o->draw_mode = 0;
  o->type = static_cast<std::uint16_t>(o->type & ~0xf0u);
  // The colours are vout 0's YCbCr table as the display reports it (the
  // colour table loaded last); without a display the table in use stays.
  disp_osd_record_t osd{};
  if (mw_display_cmd(0xb7000029u, 0, reinterpret_cast<VP_INT>(&osd)) >= 0 && osd.ycc != nullptr)
    gobj_ctx.ycc = osd.ycc;
  std::uint8_t by = 0, bcb = 0, bcr = 0, balpha = 0;
  // Has to follow the table refresh above, so that the background and the object use the same
  // colours.
  background(*a, &by, &bcb, &bcr, &balpha);
  std::memset(at(m.y[0], plane_bytes), by, plane_bytes);
  std::memset(at(m.c[0], plane_bytes), bcb, plane_bytes);
  std::memset(at(m.c[0] + m.size / 4, plane_bytes), bcr, plane_bytes);
  std::memset(at(m.a[0], plane_bytes), balpha, plane_bytes);
  const std::int32_t saved_plane = gobj_ctx.cur_plane;
  if (kind == GOBJ_KIND_TEXT) {
    gobj_draw_text(0, o);
  } else {
    gobj_draw_bitmap(0, o);
  }
  gobj_ctx.cur_plane = saved_plane;
  restore_source();

  // Switches to the frame that was not handed out last, leaving that one untouched while it may
  // still be shown. After a size change cur is 0, so drawing starts with frame 1.
  a->cur ^= 1;
  const int f = a->cur;
  AMP_system_cmd(0xb0000024u, 1, 50);
  int res = 0;
  const std::uint32_t c_bytes = w32 * chroma_rows(*a, h32);
  if (!req->scale) {
    // The whole frame is filled first because the object covers just its top left corner; the
    // margin from rounding or a larger request shows the background.
    std::memset(at(a->y[f], w32 * h32), by, w32 * h32);
    std::uint8_t* c = at(a->c[f], c_bytes);
    for (std::uint32_t i = 0; i < c_bytes; ++i) c[i] = i % 2 == 0 ? bcb : bcr;
    std::memset(at(a->a[f], w32 * h32), balpha, w32 * h32);
    copy_plane(m.y[0], a->y[f], nat_w, nat_h, w32);
    copy_plane(m.a[0], a->a[f], nat_w, nat_h, w32);
    gblend_pack_chroma(ai, f, nat_w, nat_h);
  } else {
    // Both chroma planes to the buffer size, packed, then luma and alpha.
    // The scaled Cb and Cr wait in the frame's Y and alpha buffers while the
    // chroma is packed from them.
    const int w = static_cast<int>(w32), h = static_cast<int>(h32);
    res = resize(m.c[0], nat_w, nat_h, a->y[f], w32, h32) != 0 ||
                  resize(m.c[0] + m.size / 4, nat_w, nat_h, a->a[f], w32, h32) != 0
              ? -1
              : 0;
    if (res == 0) {
      pack_chroma(at(a->y[f], w32 * h32), at(a->a[f], w32 * h32), w, h, w, *a, f);
      // Columns or rows the scaler's steps leave out show the background,
      // not what the frame held before.
      std::memset(at(a->y[f], w32 * h32), by, w32 * h32);
      std::memset(at(a->a[f], w32 * h32), balpha, w32 * h32);
      res = resize(m.y[0], nat_w, nat_h, a->y[f], w32, h32) != 0 || resize(m.a[0], nat_w, nat_h, a->a[f], w32, h32) != 0
                ? -1
                : 0;
    }
  }
  // Filled in even when scaling failed, so the caller must check the result before using these
  // addresses.
  req->y_addr = a->y[f];
  req->c_addr = a->c[f];
  req->a_addr = a->a[f];
  req->out_w = w32;
  req->out_h = h32;
  saved.o->x = saved.x;
  saved.o->y = saved.y;
  saved.o->type = saved.type;
  saved.o->draw_mode = saved.draw_mode;
  gobj_ctx.clip = saved_clip;
  gobj_ctx.cur_area = 0xff;
  chg_pri(TSK_SELF, old_pri);
  return res;
}
