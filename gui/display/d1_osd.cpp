// Display d1, the OSD side: frame memory of each vout, its placement and
// zoom, the colour look-up table, flips and clears, the window and OSD-size
// tables chosen by a vout's key, the video window and the LCD's colour-space
// conversion.
#include <algorithm>
#include <cstring>

#include "d1.h"
#include "dsp/vout.h"
#include "dsp/vout_dsp.h"
#include "gui/gobj.h"
#include "mw/registry.h"
#include "soc/dram.h"
#include "sys/bsp.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace d1 {
namespace {

// osd_colour_table writes the first 768 bytes, three for each of the 256 colours; osd_init zeroes
// the whole block.
constexpr std::uint32_t kYccBytes = 3072;

// Conversion records: coefficient and offset words, then the clamps.
constexpr std::uint32_t kCsc[3][9] = {
    {0x1e6f04a8u, 0x04a81cbfu, 0x1fff0812u, 0x1ffe04a8u, 0x00880662u, 0x7f217eebu, 0x00ff0000u, 0x00ff0000u,
     0x00ff0000u},
    {0x1ea70400u, 0x04001d35u, 0x000006edu, 0x00000400u, 0x0084057bu, 0x7f507f22u, 0x00ff0000u, 0x00ff0000u,
     0x00ff0000u},
    {0x1ed80370u, 0x03701d34u, 0x000005f4u, 0x00000370u, 0x008104b6u, 0x7f667f41u, 0x00ff0000u, 0x00ff0000u,
     0x00ff0000u},
};
// Clamp rows of three words: 10-bit ranges, then 8-bit 0-255, 16-235, 16-240.
constexpr std::uint32_t kClamps[24] = {
    0x03ff0000u, 0x03ff0000u, 0x03ff0000u, 0x03ac0040u, 0x03c00040u, 0x03c00040u,
    0x00ff0000u, 0x00ff0000u, 0x00ff0000u, 0x00eb0010u, 0x00f00010u, 0x00f00010u,
    0x00ff0000u, 0x00ff0000u, 0x00ff0000u, 0x00eb0010u, 0x00f00010u, 0x00f00010u,
    0x00ff0000u, 0x00ff0000u, 0x00ff0000u, 0x00eb0010u, 0x00f00010u, 0x00f00010u,
};
// An index in words, not a row number: word 6 starts row 2, the 8-bit 0-255 row. csc_program takes
// a row and multiplies it by 3 itself.
constexpr int kLcdClampWord = 6;

// Blend values already limited to 15, kept so that osd_clut_reload can load them again without the
// caller's array.
std::array<std::uint8_t, 256> g_alpha{};
// The table as last loaded: a reset of the output block clears its
// look-up table, which then shows no OSD at all until loaded again.
std::array<std::uint8_t, 3 * 256> g_clut_rgb{};
// Stays false until osd_colour_table has accepted a table; until then g_clut_rgb holds only zeros
// and osd_clut_reload must not load it.
bool g_clut_loaded = false;

// A vout that refresh has not filled yet has scan 0 and so counts as interlaced.
bool interlaced(const Vout& v) { return v.scan != 2; }

// The DSP reads DRAM at its physical alias.
std::uint32_t dsp_addr(std::uint32_t addr) { return addr & 0x0fffffffu; }

// Fills len bytes with the low byte of colour, one byte being one pixel's colour index. The cache
// is cleaned afterwards because the DSP reads DRAM and would miss bytes still held in the data
// cache. Address 0 means no buffer and is passed over.
void fill(std::uint32_t addr, std::uint32_t len, std::uint32_t colour) {
  if (addr == 0 || len == 0) return;
  std::memset(dram_ptr(addr), static_cast<int>(colour & 0xffu), len);
  clean_d_cache_region(dram_ptr(addr), len);
}

// Rounds x up to even and the width up to a multiple of 4, both in the caller's rectangle and in
// the result: x 11 becomes (11 + 1) & ~1 = 12, width 101 becomes (101 + 3) & ~3 = 104. y and the
// height stay as given.
Rect adjusted(disp_rect_t* r) {
  r->x = static_cast<std::int16_t>((r->x + 1) & ~1);
  r->w = static_cast<std::int16_t>((r->w + 3) & ~3);
  return Rect{static_cast<std::uint16_t>(r->x), static_cast<std::uint16_t>(r->y), static_cast<std::uint16_t>(r->w),
              static_cast<std::uint16_t>(r->h)};
}

// Video windows applied again on each enabled vout, between a mode change's
// events when asked.
void reapply(bool announce) {
  for (int i = 0; i < kVouts; ++i) {
    if (!ctx.vout[static_cast<std::size_t>(i)].enabled) continue;
    // Event 2 goes out before the window changes and event 3 after it, in phase 0 and then phase
    // 1. Listeners depend on this pairing, so a new exit from the loop body must not skip the
    // second half.
    if (announce) send_event(i, 2, 0);
    video_window_apply(i);
    if (announce) {
      send_event(i, 3, 0);
      send_event(i, 3, 1);
      sys_wait(2, 100);
    }
  }
}

// Tells the graphics side about each vout whose current key matches, which may be none, or another
// vout than the one whose size table was changed.
void graphics_refresh(const Key& k) {
  for (int i = 0; i < kVouts; ++i)
    if (key_match(ctx.vout[static_cast<std::size_t>(i)].key, k)) mw_graphics_cmd(0xb5000029u, i, 0);
}

}  // namespace

// Resets the OSD records and allocates the converted colour table, which only vout 0's record
// gets. If the allocation fails ycc stays null and osd_colour_table refuses every table.
void osd_init(void) {
  for (disp_osd_record_t& o : ctx.osd) {
    o = disp_osd_record_t{};
    o.blend_level = 15;
  }
  void* raw = nullptr;
  auto* ycc = static_cast<std::uint8_t*>(gobj_mem_get(kYccBytes, &raw));
  if (ycc != nullptr) std::memset(ycc, 0, kYccBytes);
  ctx.osd[0].ycc = ycc;
}

// Default layout of three columns by two rows, in the order left to right, then down. A 320 x 240
// video window gives cells of 106 x 120 at x 0, 106, 212 and y 0, 120; the division drops the
// remainder, here two columns. It reads video_w and video_h, so they must be set first, and it
// takes no lock: refresh and multi_remove call it with theirs held.
void multi_grid(Vout& v) {
  for (int i = 0; i < 6; ++i) {
    const int c = i % 3, r = i / 3;
    v.multi[static_cast<std::size_t>(i)] =
        Rect{static_cast<std::uint16_t>(c * (v.video_w / 3)), static_cast<std::uint16_t>(r * (v.video_h / 2)),
             static_cast<std::uint16_t>(v.video_w / 3), static_cast<std::uint16_t>(v.video_h / 2)};
  }
  v.multi_count = 6;
}

// Copies the driver's configuration into the vout, then picks the layer windows and the
// multi-window rectangles stored for its key. It changes only the context; the output gets the
// windows when video_window_apply runs. A vout without a configuration is left as it was.
void refresh(int vout) {
  const vout_config* c = vout_get_config(vout);
  if (c == nullptr) return;
  Lock l;
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  // The key must be brought up to date before the searches below, which compare against it. Its
  // kind and param are not touched here.
  v.key.mode = c->mode;
  v.key.extra = c->reserved1;
  v.out_w = c->width;
  v.out_h = c->height;
  v.device = v.device_copy = c->rate;
  v.repeat = c->repeat;
  // Fields as high as the picture mean progressive scan; 540-line fields of a 1080-line picture
  // give 1.
  v.scan = c->field_height == c->height ? 2 : 1;
  for (int layer = 0; layer < 2; ++layer) {
    const auto n = static_cast<std::size_t>(ctx.win_count[static_cast<std::size_t>(layer)]);
    const auto& table = ctx.windows[static_cast<std::size_t>(layer)];
    const auto* e = std::find_if(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n),
                                 [&](const WindowEntry& w) { return key_match(w.key, v.key); });
    const bool found = e != table.begin() + static_cast<std::ptrdiff_t>(n);
    v.found[static_cast<std::size_t>(layer)] = found ? 1 : 0;
    // Without an entry for the key the layer covers the whole output.
    v.layer_win[static_cast<std::size_t>(layer)] = found ? e->rect : Rect{0, 0, v.out_w, v.out_h};
  }
  v.video_w = v.layer_win[0].w;
  v.video_h = v.layer_win[0].h;
  v.video_x = v.video_y = 0;
  const auto* m = std::find_if(ctx.multi.begin(), ctx.multi.begin() + ctx.multi_count,
                               [&](const MultiEntry& e) { return key_match(e.key, v.key); });
  if (m != ctx.multi.begin() + ctx.multi_count) {
    v.multi = m->rects;
    v.multi_count = m->count;
  } else {
    multi_grid(v);
  }
}

// Fits the OSD to the output and hands the result to the driver and to the DSP. A smaller OSD is
// enlarged by whole factors and centred; one larger than the output is shown in part, with rows
// stepped over if it is higher. It returns -1 while there is no buffer, no OSD size or no output
// size.
int osd_place(int vout) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  disp_osd_record_t& o = ctx.osd[static_cast<std::size_t>(vout)];
  if (o.addr0 == 0 || o.width <= 0 || o.height <= 0 || v.out_w == 0 || v.out_h == 0) return -1;
  const int W = v.out_w, H = v.out_h;
  int hz = 1, xoff = 0, width = W;
  if (o.width < W) {
    // Whole-number zoom, the rest split between both sides: 720 on 1920 gives zoom 2 and an offset
    // of (1920 - 1440) / 2 = 240.
    hz = W / o.width;
    xoff = (W - hz * o.width) / 2;
    // An unzoomed OSD under 1024 wide on an output over 1024 is passed with its pitch as the
    // width: 720 on 1280 is handed over as 1024 wide, while the offset of 280 still comes from the
    // 720.
    width = hz == 1 && o.width < 1024 && W > 1024 ? o.pitch : o.width;
  } else {
    xoff = (W - o.width) / 2;
  }
  int vz = 1, step = 1, yoff = 0, height = o.height;
  if (H < o.height) {
    step = o.height / H;
    yoff = (H * step - o.height) / 2;
    height = H;
  } else {
    vz = H / o.height;
    yoff = (H - vz * o.height) / 2;
  }
  // The driver takes the offset and the height per field, so both are halved for interlaced scan.
  // The DSP's record below gets the height doubled back to the full frame.
  if (interlaced(v)) {
    yoff /= 2;
    height /= 2;
  }
  // Bytes from one shown row to the next: with every 4th row of a 1920-byte pitch that is 7680.
  const int stride = step * o.pitch;
  int start = 0;
  // A negative offset means the OSD is wider than the output. It turns into pixels skipped at the
  // start of the row: 1920 on 320 gives -800, so reading starts 800 bytes in and the window sits
  // at column 0.
  if (xoff < 0) {
    start += -xoff;
    xoff = 0;
  }
  if (yoff < 0) {
    start += -yoff * stride;
    yoff = 0;
  }
  std::uint32_t addr = 0;
  {
    Lock l;
    // Kept in the record because osd_flip adds the same offset to the address of the buffer it
    // brings up.
    o.start_offset = start;
    o.hzoom = hz;
    o.vzoom = vz;
    // shown is 1 for the first buffer and 2 for the second, so placing the OSD again keeps the
    // buffer that is up. Without double buffering or a second buffer it is the first.
    addr = (ctx.double_buffer && o.addr1 != 0 && o.shown != 1 ? o.addr1 : o.addr0) + static_cast<std::uint32_t>(start);
  }
  vout_set_osd_window(vout, 2, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                      static_cast<std::uint16_t>(xoff), static_cast<std::uint16_t>(yoff), hz, vz);
  const vout_dsp_osd rec{dsp_addr(addr),
                         static_cast<std::uint16_t>(width),
                         static_cast<std::uint16_t>(interlaced(v) ? height * 2 : height),
                         static_cast<std::uint16_t>(stride),
                         static_cast<std::uint8_t>(interlaced(v) && vz % 2 == 0 ? 1 : 0),
                         static_cast<std::uint8_t>(vout)};
  vout_dsp_set_osd(0, &rec);
  return 0;
}

// Converts the palette into vout 0's YCbCr table, limits the blend values and loads the hardware
// table from both. It returns -1 if an argument or the YCbCr table is missing, before anything is
// changed, or if the driver refuses the load.
int osd_colour_table(const std::uint8_t* rgb, const std::uint8_t* blend) {
  disp_osd_record_t& o = ctx.osd[0];
  if (rgb == nullptr || blend == nullptr || o.ycc == nullptr) return -1;
  {
    Lock l;
    for (int i = 0; i < 256; ++i) {
      const UW e = osd_rgb_to_ycbcr(rgb + 3 * i, 0, 0);
      o.ycc[3 * i] = static_cast<std::uint8_t>(e >> 16);
      o.ycc[3 * i + 1] = static_cast<std::uint8_t>(e >> 8);
      o.ycc[3 * i + 2] = static_cast<std::uint8_t>(e);
      // The look-up table holds four bits of blend: more is opaque.
      g_alpha[static_cast<std::size_t>(i)] = std::min<std::uint8_t>(blend[i], 15);
    }
    // The record holds the caller's pointers, not copies, so both arrays must outlive their use
    // through it. Reloading does not depend on them: it uses the copies in g_clut_rgb and g_alpha.
    o.rgb = rgb;
    o.blend = blend;
  }
  std::copy_n(rgb, g_clut_rgb.size(), g_clut_rgb.begin());
  g_clut_loaded = true;
  // The driver converts the RGB entries with the same BT.601 rule.
  return vout_load_clut(0, rgb, g_alpha.data()) == 0 ? 0 : -1;
}

int osd_clut_reload() {
  // A reset before the first colour table leaves nothing to restore, which counts as success.
  if (!g_clut_loaded) return 0;
  return vout_load_clut(0, g_clut_rgb.data(), g_alpha.data()) == 0 ? 0 : -1;
}

// Clears the single buffer at once. With two buffers it clears the hidden one and leaves the
// visible one to the next osd_flip, so the picture on the output does not change until then.
int osd_clear(int vout, std::uint32_t colour) {
  disp_osd_record_t& o = ctx.osd[static_cast<std::size_t>(vout)];
  std::uint32_t addr = 0, len = 0;
  {
    Lock l;
    // Stored even when there is no memory yet: osd_buffer_size fills a new buffer with this
    // colour, and osd_flip uses it for the pending clear.
    o.clear_color = static_cast<std::int32_t>(colour & 0xffu);
    if (o.addr0 == 0) return 0;
    if (ctx.double_buffer && o.addr1 != 0) {
      addr = o.shown == 1 ? o.addr1 : o.addr0;
      len = static_cast<std::uint32_t>(o.height * o.pitch);
      o.clear_pending = 1;
    } else {
      addr = o.addr0;
      // The single buffer is cleared over its whole allocation, which may be larger than height
      // times pitch after a change to a smaller size.
      len = static_cast<std::uint32_t>(o.size);
    }
  }
  fill(addr, len, colour);
  return 0;
}

// Swaps the two buffers and carries out a clear that osd_clear left pending. It returns -1 and
// changes nothing when there is no pair of buffers.
int osd_flip(int vout) {
  disp_osd_record_t& o = ctx.osd[static_cast<std::size_t>(vout)];
  // Memory sized before double buffering was chosen has no second buffer.
  if (!ctx.double_buffer || o.addr0 == 0 || o.addr1 == 0) return -1;
  const auto len = static_cast<std::uint32_t>(o.height * o.pitch);
  const bool to_second = o.shown == 1;
  const std::uint32_t show = to_second ? o.addr1 : o.addr0, hidden = to_second ? o.addr0 : o.addr1;
  // Pixels drawn by the CPU may still sit in the data cache, so they are written to DRAM before
  // the DSP is pointed at this buffer.
  clean_d_cache_region(dram_ptr(show), len);
  vout_dsp_set_osd_addr(0, dsp_addr(show + static_cast<std::uint32_t>(o.start_offset)), vout);
  bool clear = false;
  {
    Lock l;
    o.shown = to_second ? 2 : 1;
    clear = o.clear_pending != 0;
    o.clear_pending = 0;
  }
  // With shown at 1 the second buffer has just gone up, so the first is filled here. Both buffers
  // then hold the clear colour beneath whatever was drawn in between.
  if (clear) fill(hidden, len, static_cast<std::uint32_t>(o.clear_color));
  return 0;
}

// Sets the OSD size of a vout, given as width and height, and allocates memory only if the present
// block is too small. Sizes outside 1 to 4096 are refused. Afterwards the OSD is placed again if
// its layer is on and the vout has a device.
int osd_buffer_size(int vout, const std::int32_t* size) {
  disp_osd_record_t& o = ctx.osd[static_cast<std::size_t>(vout)];
  const std::int32_t w = size[0], h = size[1];
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return -1;
  // The same size keeps its buffers unless double buffering now needs a
  // second one the allocation lacks.
  if (w == o.width && h == o.height && o.addr0 != 0 && (!ctx.double_buffer || o.addr1 != 0)) return 0;
  // Widths under 1024 get a pitch of 1024, larger ones the next multiple of 32: 720 gives 1024,
  // 1025 gives 1056.
  const std::int32_t pitch = w < 1024 ? (w + 1023) & ~1023 : (w + 31) & ~31;
  // 720 x 480 needs 480 x 1024 = 491520 bytes, twice that with double buffering. The limit of 4096
  // each way keeps the largest product, 33554432, well inside 32 bits.
  const std::int32_t bytes = h * pitch * (ctx.double_buffer ? 2 : 1);
  if (o.handle == nullptr || bytes > o.size) {
    // The old block is given back before the new one is requested, so the heap need not hold both.
    // The record is zeroed as well: if the request then fails, address 0 makes osd_place, osd_flip
    // and fill do nothing.
    if (o.handle != nullptr) {
      gobj_mem_rel(o.handle);
      Lock l;
      o.handle = nullptr;
      o.addr0 = o.addr1 = 0;
      o.width = o.height = o.pitch = o.size = 0;
    }
    void* raw = nullptr;
    void* mem = gobj_mem_get(static_cast<std::uint32_t>(bytes), &raw);
    if (mem == nullptr) return -1;
    printk("@@@@@@ (VOUT-%d OSD Buffer) Remain HEAP_MPLID: %d @@@@@@", vout, AMP_system_cmd(0xb0000013u, 1, 0));
    Lock l;
    o.handle = raw;
    o.addr0 = dram_addr(mem);
    o.size = bytes;
  }
  fill(o.addr0, static_cast<std::uint32_t>(h * pitch), static_cast<std::uint32_t>(o.clear_color));
  {
    Lock l;
    o.width = w;
    o.height = h;
    o.pitch = pitch;
    // The second buffer right after the first, where the graphics side
    // expects it (the allocation may be larger than this size needs).
    if (ctx.double_buffer) {
      // 0 means no buffer has been chosen yet; osd_flip and osd_clear tell the visible buffer from
      // the hidden one by 1 and 2. A value already set is kept.
      if (o.shown == 0) o.shown = 1;
      o.addr1 = o.addr0 + static_cast<std::uint32_t>(h * pitch);
    } else {
      o.addr1 = 0;
    }
  }
  const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  if ((v.layers & kOsdLayer) && v.key.kind != kNoDevice) osd_place(vout);
  return 0;
}

// Stores a layer's window for a key, replacing the entries that match or adding one, and returns
// -1 when all 32 places are taken. Only vout 0 takes the window over at once; vout 1 picks it up
// from the table at its next refresh.
int window_set(disp_window_req_t* req) {
  if (req->key == nullptr || req->rect == nullptr || req->layer < 0 || req->layer > 1) return -1;
  const auto layer = static_cast<std::size_t>(req->layer);
  const Key k = key_of(req->key);
  const Rect r = adjusted(req->rect);
  {
    Lock l;
    auto& table = ctx.windows[layer];
    std::int32_t& n = ctx.win_count[layer];
    bool any = false;
    // No break after a match: each entry that matches the key gets the new window.
    for (int i = 0; i < n; ++i)
      if (key_match(table[static_cast<std::size_t>(i)].key, k)) {
        table[static_cast<std::size_t>(i)].rect = r;
        any = true;
      }
    if (!any) {
      if (n >= kWindowEntries) return -1;
      table[static_cast<std::size_t>(n++)] = WindowEntry{k, r};
    }
  }
  Vout& v0 = ctx.vout[0];
  if (key_match(k, v0.key)) {
    {
      Lock l;
      v0.layer_win[layer] = r;
      v0.found[layer] = 1;
    }
    // Runs after the lock's scope has closed, since video_window_apply takes the lock itself. A
    // video window change is always announced to the listeners, an OSD one only when the request's
    // flag asks for it.
    reapply(req->flag != 0 || layer == 0);
  }
  return 0;
}

int window_remove(const disp_window_rm_t* req) {
  if (req->key == nullptr || req->layer < 0 || req->layer > 1) return -1;
  const auto layer = static_cast<std::size_t>(req->layer);
  const Key k = key_of(req->key);
  {
    Lock l;
    auto& table = ctx.windows[layer];
    std::int32_t& n = ctx.win_count[layer];
    // remove_if moves the kept entries to the front in their old order, and the new count cuts off
    // what is left behind.
    auto* end = std::remove_if(table.begin(), table.begin() + n, [&](const WindowEntry& e) { return key_match(e.key, k); });
    n = static_cast<std::int32_t>(end - table.begin());
  }
  Vout& v0 = ctx.vout[0];
  if (key_match(k, v0.key)) {
    {
      Lock l;
      // With its entry gone, vout 0 goes back to the full output, as refresh would choose for a
      // key without an entry.
      v0.layer_win[layer] = Rect{0, 0, v0.out_w, v0.out_h};
      v0.found[layer] = 0;
    }
    reapply(req->flag != 0 || layer == 0);
  }
  return 0;
}

// Stores the multi-window rectangles for a key and applies them on each vout with that key,
// between the before and after events. The rectangles are rounded in the caller's array, which
// happens even if the full table then refuses them.
int multi_set(disp_multi_req_t* req) {
  if (req->key == nullptr || req->rects == nullptr || req->count < 0 || req->count > kMultiRects) return -1;
  MultiEntry e;
  e.key = key_of(req->key);
  e.count = static_cast<std::int32_t>(req->count);
  for (int i = 0; i < e.count; ++i) e.rects[static_cast<std::size_t>(i)] = adjusted(&req->rects[i]);
  {
    Lock l;
    auto* m = std::find_if(ctx.multi.begin(), ctx.multi.begin() + ctx.multi_count,
                           [&](const MultiEntry& x) { return key_match(x.key, e.key); });
    // The whole entry is replaced, so rectangles of a longer earlier list do not survive past the
    // new count.
    if (m != ctx.multi.begin() + ctx.multi_count) *m = e;
    else if (ctx.multi_count < kWindowEntries) ctx.multi[static_cast<std::size_t>(ctx.multi_count++)] = e;
    else return -1;
  }
  for (int i = 0; i < kVouts; ++i) {
    Vout& v = ctx.vout[static_cast<std::size_t>(i)];
    if (!key_match(v.key, e.key)) continue;
    {
      Lock l;
      v.multi = e.rects;
      v.multi_count = e.count;
    }
    send_event(i, 2, 0);
    video_window_apply(i);
    send_event(i, 3, 0);
    send_event(i, 3, 1);
    sys_wait(2, 100);
  }
  return 0;
}

// Drops the entries for a key and puts matching vouts back on the default grid. Unlike multi_set
// it sends no events and does not apply the video window again. A key without an entry is no
// error.
int multi_remove(const disp_key_t* key) {
  const Key k = key_of(key);
  Lock l;
  auto* end = std::remove_if(ctx.multi.begin(), ctx.multi.begin() + ctx.multi_count,
                             [&](const MultiEntry& e) { return key_match(e.key, k); });
  ctx.multi_count = static_cast<std::int32_t>(end - ctx.multi.begin());
  for (Vout& v : ctx.vout)
    if (key_match(v.key, k)) multi_grid(v);
  return 0;
}

// Makes the video fill its layer window and passes format, size and position to the DSP and the
// driver. It takes the lock in short sections, so callers release theirs first. The result is -1
// only when the driver refuses the active window.
int video_window_apply(int vout) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  const bool inter = interlaced(v);
  if (v.layers & kVideoLayer) {
    // Formats 3 and 2 are kept while the scan type still suits them; otherwise interlaced falls to
    // 1 and progressive to 0. A vout at 3 that turns progressive gets 0, and 1 when it turns back.
    std::uint8_t f = inter ? (v.dsp_format == 3 ? 3 : 1) : (v.dsp_format == 2 ? 2 : 0);
    vout_dsp_set_format(f, v.device, vout);
    Lock l;
    v.dsp_format = f;
  }
  const Rect w0 = v.layer_win[0];
  {
    Lock l;
    v.video_w = w0.w;
    v.video_h = w0.h;
    v.video_x = v.video_y = 0;
  }
  // Pixel repetition widens what the hardware is given: 720 with repeat 2 is passed as 1440. A
  // repeat of 0 counts as 1 so that the width does not become 0.
  const int r = v.repeat != 0 ? v.repeat : 1;
  const auto h = static_cast<std::uint16_t>(inter ? w0.h / 2 : w0.h);
  vout_dsp_set_size(static_cast<std::uint16_t>(w0.w * r), h, inter ? 1 : 0, r, vout, 0);
  return vout_set_active_window(vout, static_cast<std::uint16_t>(w0.w * r), h, static_cast<std::uint16_t>(w0.x * r),
                                w0.y) == 0
             ? 0
             : -1;
}

// Places the video inside the layer window. win holds width, height, x and y, with x and y counted
// from the layer window's corner; the sums are what the vout keeps.
int video_window_set(int vout, const std::int32_t* win) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  std::int32_t w = win[0], h = win[1], x = win[2], y = win[3];
  // For key kind 0 with rotation 1 the caller's width and height, and x and y, trade places.
  if (v.key.kind == 0 && v.rotation == 1) {
    std::swap(w, h);
    std::swap(x, y);
  }
  const Rect w0 = v.layer_win[0];
  std::int32_t crop = 0;
  if (w > w0.w) {
    // Video wider than the layer window loses the same amount on both sides: 400 in 320 gives a
    // crop of 40 and a width of 320.
    crop = (w - w0.w) / 2;
    w = w0.w;
  }
  x += w0.x;
  y += w0.y;
  {
    Lock l;
    v.video_w = static_cast<std::uint16_t>(w);
    v.video_h = static_cast<std::uint16_t>(h);
    v.video_x = static_cast<std::uint16_t>(x);
    v.video_y = static_cast<std::uint16_t>(y);
  }
  const bool inter = interlaced(v);
  // Halved only after the vout's fields were stored, so those stay in full-frame lines while the
  // hardware gets lines per field.
  if (inter) {
    h /= 2;
    y /= 2;
  }
  const int r = v.repeat != 0 ? v.repeat : 1;
  vout_dsp_set_size(static_cast<std::uint16_t>(w * r), static_cast<std::uint16_t>(h), inter ? 1 : 0, r, vout,
                    static_cast<std::uint16_t>(crop));
  return vout_set_active_window(vout, static_cast<std::uint16_t>(w * r), static_cast<std::uint16_t>(h),
                                static_cast<std::uint16_t>(x * r), static_cast<std::uint16_t>(y)) == 0
             ? 0
             : -1;
}

// Stores the OSD size to use with a key, the width rounded up to a multiple of 4 (718 becomes
// 720). Each vout has 16 places; a new key beyond them is refused, while a known key can still
// change its size.
int osd_size_set(int vout, const disp_osd_size_t* req) {
  if (req->key == nullptr || req->width <= 0 || req->height <= 0) return -1;
  disp_osd_record_t& o = ctx.osd[static_cast<std::size_t>(vout)];
  const Key k = key_of(req->key);
  const auto w = static_cast<std::uint16_t>((req->width + 3) & ~3);
  const auto h = static_cast<std::uint16_t>(req->height);
  {
    Lock l;
    bool any = false;
    for (int i = 0; i < o.size_count; ++i)
      if (key_match(ctx.size_keys[static_cast<std::size_t>(vout)][static_cast<std::size_t>(i)], k)) {
        o.sizes[i].width = w;
        o.sizes[i].height = h;
        any = true;
      }
    if (!any) {
      if (o.size_count >= kOsdSizes) return -1;
      // The record's key word is the entry's slot in d1's key table.
      ctx.size_keys[static_cast<std::size_t>(vout)][static_cast<std::size_t>(o.size_count)] = k;
      o.sizes[o.size_count] = disp_osd_size_entry_t{static_cast<std::uint32_t>(o.size_count), w, h};
      ++o.size_count;
    }
  }
  graphics_refresh(k);
  return 0;
}

int osd_size_remove(int vout, const disp_key_t* key) {
  disp_osd_record_t& o = ctx.osd[static_cast<std::size_t>(vout)];
  const Key k = key_of(key);
  {
    Lock l;
    auto& keys = ctx.size_keys[static_cast<std::size_t>(vout)];
    int n = 0;
    // Packs keys and sizes together so that equal slots still belong together. n never passes i,
    // so no entry is overwritten before it has been read.
    for (int i = 0; i < o.size_count; ++i) {
      if (key_match(keys[static_cast<std::size_t>(i)], k)) continue;
      keys[static_cast<std::size_t>(n)] = keys[static_cast<std::size_t>(i)];
      o.sizes[n++] = o.sizes[i];
    }
    o.size_count = n;
  }
  graphics_refresh(k);
  return 0;
}

// Returns 1 with the size stored for the vout's current key, or 0 with the output's own size when
// there is none; out is filled either way.
int osd_size_get(int vout, std::int32_t* out) {
  const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  const disp_osd_record_t& o = ctx.osd[static_cast<std::size_t>(vout)];
  for (int i = 0; i < o.size_count; ++i)
    if (key_match(ctx.size_keys[static_cast<std::size_t>(vout)][static_cast<std::size_t>(i)], v.key)) {
      out[0] = o.sizes[i].width;
      out[1] = o.sizes[i].height;
      return 1;
    }
  out[0] = v.out_w;
  out[1] = v.out_h;
  return 0;
}

// Loads a conversion record with one of the eight clamp rows, each three words long: row 3 starts
// at word 9. Other rows are refused, as they would read past the table.
int csc_program(const std::uint32_t* record, int clamp_row) {
  if (clamp_row < 0 || clamp_row >= 8) return -1;
  return vout_set_csc(0, 0, record, &kClamps[3 * clamp_row]) == 0 ? 0 : -1;
}

int csc_set(int vout, std::uint32_t modes) {
  const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  if (!(v.layers & kVideoLayer)) return 0;
  // Key kinds 1 to 3 get no conversion here, and that is a normal result. What remains must be
  // kind 0 with a mode from 0x20 to 0x2a, bit 15 ignored; anything else is only logged and also
  // returns 0.
  if (v.key.kind == 1 || v.key.kind == 2 || v.key.kind == 3) return 0;
  const std::int32_t mode = v.key.mode & 0x7fff;
  if (v.key.kind != 0 || mode < 0x20 || mode > 0x2a) {
    printk("unknown device");
    return 0;
  }
  // The input mode is in bits 16 to 23 and the output mode in bits 0 to 7. Equal modes take record
  // 1; otherwise a nonzero input takes record 2 and a zero input record 0, so 0x00010000 gives
  // record 2 and 0x00000001 record 0.
  const std::uint32_t in = (modes >> 16) & 0xffu, out = modes & 0xffu;
  const std::uint32_t* rec = in == out ? kCsc[1] : in != 0 ? kCsc[2] : kCsc[0];
  vout_set_csc(vout, 0, rec, &kClamps[kLcdClampWord]);
  return 0;
}

}  // namespace d1
