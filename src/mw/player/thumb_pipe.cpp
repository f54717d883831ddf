// The thumbnail pipeline: pages of up to 25 cells. The opens of a batch are
// collected; at the last one each cell's data (a photo's EXIF thumbnail or
// full view, a video's embedded thumbnail, corresponding file or one coded
// picture) is read into the decode object one after the other and drawn by
// the DSP's multi-scene decoder into its rectangle of the output's window
// table. The messages run on the flow-control task under the output lock,
// the synchronous commands in the caller's task, the demux on the demux task.
#include <algorithm>
#include <cstring>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "flag_lock.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/fmt_exif.h"
#include "mw/fmt_feed.h"
#include "mw/pending.h"
#include "mw/player.h"
#include "mw/rec_config.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "photo.h"
#include "pipes.h"
#include "plyr_cavlc.h"
#include "sys/le.h"
#include "thumb.h"

namespace {

using le::get16;
using le::get32;

// Tested in a state command's argument: with this bit set, transition() changes the state but
// sends no state message.
constexpr std::uint32_t kNoGuard = 0x80000u;
constexpr std::uint64_t kTranscodeWork = 0xc0000u;  // the demuxer's 768 KB
constexpr std::uint64_t kSecondWork = 0x80000u;     // a further 512 KB
// Counted both in size_buffer() and in the limit check of command 0xc000021c; the two sums have to
// stay the same.
constexpr std::uint32_t kDescLen = 1024;
// The window table in the output's configuration record (0xb700001d).
constexpr int kRectsAt = 56, kRectCountAt = 312, kRectsMax = 32;
constexpr std::uint8_t kJpeg = 0, kH264 = 1;

template <typename T>
VP_INT w(T* p) {
  return reinterpret_cast<VP_INT>(p);
}

plyr_thumb_ctx& th(void* ctx) { return plyr_thumb_of(ctx); }
// The player number sits in the shared head of the context, not in the thumbnail body that th()
// returns.
std::int32_t player_of(void* ctx) { return static_cast<plyr_pipe_ctx*>(ctx)->head.player; }

// Takes the thumbnail lock only for the read, so the value may be old by the time the caller acts
// on it. Code that has to test the state and act on it in one step holds the lock itself and reads
// the field, as command 0xc0000217 does.
std::uint32_t disp_state(void* ctx) {
  FlagLock l(PLYR_EV_THUMB);
  return th(ctx).disp_state;
}
void set_disp_state(void* ctx, std::uint32_t s) {
  FlagLock l(PLYR_EV_THUMB);
  th(ctx).disp_state = s;
}

// Copies at most 63 characters: the array is zeroed first and its last element is never written,
// so the name stays terminated. A null source gives an empty name.
void copy_name(std::array<char16_t, PLYR_THUMB_NAME>& to, const char16_t* from) {
  to.fill(0);
  for (std::size_t i = 0; from != nullptr && i + 1 < to.size() && from[i] != 0; ++i) to[i] = from[i];
}

// ---- output configuration

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};
struct OutRects {
  std::uint32_t mode = 0;
  int count = 0;
  std::array<Rect, kRectsMax> r{};
};
// Fails to a count of 0, which makes a page of one or more cells fail the callers' "n > count"
// test. The rectangles are four signed 16-bit values each: number 3 starts at 56 + 8 * 3 = 80, and
// 32 of them end at 312, just where the count is stored; hence the clamp.
OutRects out_rects(int ch) {
  std::uint8_t rec[kDispRecordBytes] = {};
  OutRects o;
  if (mw_display_cmd(0xb700001du, ch, w(rec)) < 0) return o;
  o.mode = get32(rec);
  o.count = static_cast<int>(std::min<std::uint32_t>(get32(rec + kRectCountAt), kRectsMax));
  for (int i = 0; i < o.count; ++i) {
    const std::uint8_t* e = rec + kRectsAt + 8 * i;
    o.r[static_cast<std::size_t>(i)] = {static_cast<std::int16_t>(get16(e)), static_cast<std::int16_t>(get16(e + 2)),
                                        static_cast<std::int16_t>(get16(e + 4)), static_cast<std::int16_t>(get16(e + 6))};
  }
  return o;
}

// Refreshes vout_en, from which cell_output() picks the output. It has to run again after an
// output change, or cells are fitted to the table of an output that may no longer be on.
void read_layers(plyr_thumb_ctx& t) {
  for (int ch = 0; ch < 2; ++ch) {
    t.vout_en[static_cast<std::size_t>(ch)] = plyr_still_layer_on(ch) ? 1 : 0;
    if (t.vout_en[static_cast<std::size_t>(ch)]) mw_display_cmd(0xb7000020u, ch, 0);
  }
}

// The output whose window table places the cells; -1 with no video layer.
int cell_output(const plyr_thumb_ctx& t) {
  if (t.vout_en[0]) return 0;
  return t.vout_en[1] ? 1 : -1;
}

// ---- DSP

void decode_setup(plyr_thumb_ctx& t) {
  t.setup = dsp_jpeg_dec_setup_param_t{};
  // Luma 0x10 with both chroma values at 0x80 is black in video-range YCbCr.
  t.setup.background_y = 0x10;
  t.setup.background_cb = t.setup.background_cr = 0x80;
  t.setup.obj = static_cast<std::uint32_t>(t.obj);
  // Without an object the record is filled but not sent; obj is then -1 and would go out as a huge
  // unsigned number.
  if (t.obj > 0) setup_jpeg_decode(&t.setup);
}

void multi_setup(std::uint8_t save, std::uint8_t total, std::uint16_t width, std::uint16_t height) {
  // Width and height go low byte first: 0x0280 is stored as 0x80, 0x02.
  std::uint8_t rec[6] = {save, total, static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
                         static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8)};
  setup_multi_scene(rec);
}

// The picture counter of the decode message: the latest time's bits above
// the cross-fade alpha.
std::uint32_t picture_counter() { return get_latest_pts() >> 8; }

// Waits until the DSP is in its still state and the counter differs from the given one, so the
// caller has to read that value before it sends the first scene. It gives up after 50 polls; both
// callers then go on, and only the log tells.
bool wait_counter(std::uint32_t from) {
  for (int i = 0; i < 50; ++i) {
    if (iav_get_decode_state() == DEC_JPEGSTILL_STATE && picture_counter() != from) return true;
    dly_tsk(100);
  }
  printk("PLYR_THUMB: Cannot wait thumb decode...");
  return false;
}

// The scene command of cell i of n from its stored data and window fit.
void send_scene(const plyr_thumb_ctx& t, int i, int n, const Rect& r, bool end) {
  // Needs fit_cell() and a successful read_cell() for the same index first: the window comes from
  // one, the address and size of the data from the other.
  const plyr_aspect_rec& a = t.win[static_cast<std::size_t>(i)];
  const plyr_thumb_cell& c = t.cells[static_cast<std::size_t>(i)];
  dsp_multi_scene_param_t m{};
  m.total_scenes = static_cast<std::uint8_t>(n);
  m.start_scene_num = static_cast<std::uint8_t>(i);
  m.scene_num = 1;
  m.end = end ? 1 : 0;
  m.fast_mode = static_cast<std::uint8_t>(t.fast_mode);
  dsp_scene_param_t& s = m.scenes[0];
  // The fit result is relative to the cell's rectangle: a rectangle at x 100 with a fitted offset
  // of 20 puts the picture at 120.
  s.offset_x = static_cast<std::int16_t>(r.x + a.res_x);
  s.offset_y = static_cast<std::int16_t>(r.y + a.res_y);
  s.width = a.res_w;
  s.height = a.res_h;
  s.source_base = c.addr;
  s.source_size = c.size;
  s.source_type = static_cast<std::uint8_t>(c.type);
  s.rotation = static_cast<std::uint8_t>(t.rotation[static_cast<std::size_t>(i)]);
  start_multi_scene_decode(&m);
}

// Nothing more is decoded: the cells drawn so far show.
void close_page(const plyr_thumb_ctx& t, int n) {
  // The message carries no scene: scene_num stays 0 and the start is one past the last cell, so
  // only the end mark counts.
  dsp_multi_scene_param_t m{};
  m.total_scenes = static_cast<std::uint8_t>(n);
  m.start_scene_num = static_cast<std::uint8_t>(n);
  m.end = 1;
  m.fast_mode = static_cast<std::uint8_t>(t.fast_mode);
  start_multi_scene_decode(&m);
}

// Run it after the cell's data is read and its rotation is final, as both decide the fit. The
// rotation is shifted back to bits 12 to 15, the place it had in the open flags: 3 is passed as
// 0x3000.
void fit_cell(plyr_thumb_ctx& t, int i, std::uint32_t mode, const Rect& r) {
  const plyr_thumb_cell& c = t.cells[static_cast<std::size_t>(i)];
  plyr_aspect_rec& a = t.win[static_cast<std::size_t>(i)];
  a = plyr_aspect_rec{};
  a.mode = mode;
  a.src_aspect = c.src_aspect;
  a.win_aspect = 0xff;
  a.src_w = c.src_w;
  a.src_h = c.src_h;
  a.win_w = static_cast<std::uint16_t>(r.w);
  a.win_h = static_cast<std::uint16_t>(r.h);
  plyr_fit_aspect(&a, t.rotation[static_cast<std::size_t>(i)] << 12, 0, 0, nullptr);
}

// ---- decode buffer

bool size_buffer(plyr_thumb_ctx& t) {
  // Summed in 64 bits because the extra reserve alone may fill 32. With the values from init() it
  // is 0x80000 + 0x400 + 0xc0000 = 0x140400 bytes.
  const std::uint64_t reserve = std::uint64_t{t.extra_reserve} + kDescLen + (t.transcode_reserve ? kTranscodeWork : 0) +
                                (t.second_reserve ? kSecondWork : 0);
  return plyr_still_size_buffer(t.buf_limit, reserve, &t.obj, &t.bits_len);
}

// The -1 makes the "obj <= 0" tests see that there is no buffer, and the next open_cell() then
// sizes a new one.
void delete_object(plyr_thumb_ctx& t) {
  if (t.obj > 0) iavobj_delete(t.obj);
  t.obj = -1;
}

// Clearing the flag keeps the release to one per setup, although both the end of a batch and
// stop_page() come here.
void end_cavlc(plyr_thumb_ctx& t) {
  if (t.cavlc_active == 0) return;
  plyr_cavlc_release();
  t.cavlc_active = 0;
}

// ---- demux requests (pipeline side)

// A picture file's thumbnail or full view into the ring; false on failure.
bool read_picture(void* ctx, const char16_t* name, plyr_thumb_cell* cell, std::uint32_t full) {
  // The cached image record carries the request both ways: the object and its ring bounds go in,
  // the error, validity and sizes come back. The name has to be in the image cache, or the read
  // fails.
  plyr_thumb_ctx& t = th(ctx);
  fmt_image_t* img = fmt_cache_image(name);
  if (img == nullptr || t.obj <= 0) return false;
  img->err = 0;
  img->obj_id = static_cast<std::uint32_t>(t.obj);
  img->bits_base = iavobj_get_bits_base(t.obj);
  img->bits_limit = iavobj_get_bits_limit(t.obj) + 1;
  // Once the request is accepted the demux handler releases the block; it is released here only
  // when the request fails. The block holds the address of the name, not a copy, so the name has
  // to stay in place until the handler has used it.
  auto* req = static_cast<VP_INT*>(plyr_mpl_get(2 * sizeof(VP_INT)));
  if (req == nullptr) return false;
  req[0] = w(name);
  req[1] = static_cast<VP_INT>(full);
  if (!plyr_still_demux(0xc0000812u, player_of(ctx), w(req), &t.dmx.gen)) {
    plyr_mpl_rel(req);
    return false;
  }
  if (img->err != 0 || img->valid == 0) return false;
  const std::uint32_t wp = iavobj_get_bits_wp(t.obj);
  // The size is how far the write pointer moved past the cell's start: 0x1020 to 0x1a20 is 0xa00
  // bytes. A pointer that did not move beyond the start leaves no usable length.
  if (wp <= cell->addr) return false;
  cell->size = wp - cell->addr;
  cell->type = kJpeg;
  cell->src_aspect = 0xff;
  cell->src_w = static_cast<std::uint16_t>(full ? img->width : img->thm_width);
  cell->src_h = static_cast<std::uint16_t>(full ? img->height : img->thm_height);
  return true;
}

// A photo's cell: its thumbnail, or its full view when asked or when the
// file carries no thumbnail.
bool read_photo(void* ctx, const char16_t* name, plyr_thumb_cell* cell) {
  plyr_thumb_ctx& t = th(ctx);
  if (read_picture(ctx, name, cell, t.full_view)) return true;
  const fmt_image_t* img = fmt_cache_image(name);
  // The second try is only for a valid file whose thumbnail is shorter than 2 bytes. A thumbnail
  // that is present but could not be read fails the cell.
  if (t.full_view != 0 || img == nullptr || img->valid == 0 || img->thumb.length >= 2) return false;
  printk("plyr_thumb_open: no thumbnail, full view of the picture");
  return read_picture(ctx, name, cell, 1);
}

// Passes the 90 kHz target in two 32-bit halves: 180000 becomes {0, 0x2bf20}, and -1 becomes all
// ones, which demux_video() takes as "no target". It has to come before the 0xc0000811 request,
// which works with the target stored last.
void set_target(void* ctx, std::int64_t target) {
  auto* req = static_cast<VP_INT*>(plyr_mpl_get(2 * sizeof(VP_INT)));
  if (req == nullptr) return;
  const auto u = static_cast<std::uint64_t>(target);
  req[0] = static_cast<VP_INT>(u >> 32);
  req[1] = static_cast<VP_INT>(u & 0xffffffffu);
  if (!plyr_still_demux(0xc0000813u, player_of(ctx), w(req), &th(ctx).dmx.gen)) plyr_mpl_rel(req);
}

// Parses the clip on first use and leaves the result in the cached record. The record is returned
// even when parsing failed, so callers have to look at parsed before they rely on its fields.
fmt_movie_t* movie_with_format(plyr_thumb_ctx& t, const char16_t* name) {
  fmt_movie_t* m = fmt_cache_movie(name);
  if (m == nullptr) return nullptr;
  if (m->parsed == 0) {
    const mw_format_ops* fmt = nullptr;
    if (plyr_find_format_ops(name, PLYR_MAX_FORMATS, t.resolved.data(), &fmt) == 1 && fmt != nullptr)
      fmt_get_media_info(fmt, m, amp_ids.stream_fio, amp_ids.stream_fio);
  }
  return m;
}

// A video cell: its corresponding file's or embedded thumbnail, or the
// coded picture at the cell's position; false on failure.
bool read_video(void* ctx, int i, const char16_t* name, plyr_thumb_cell* cell) {
  plyr_thumb_ctx& t = th(ctx);
  fmt_movie_t* m = movie_with_format(t, name);
  if (m == nullptr || t.obj <= 0) return false;
  const std::int32_t pos = t.position[static_cast<std::size_t>(i)];
  char16_t cor[PLYR_THUMB_NAME] = {};
  const bool has_cor = AMP_dmf_check_cor_file(2, name, 6, cor) >= 0 && cor[0] != 0;
  const bool embedded = m->thm_word != 0;
  // A ready-made thumbnail serves only position 0 outside full view. A nonzero skip_cor rules out
  // the embedded thumbnail too, not just the corresponding file.
  if ((has_cor || embedded) && t.skip_cor == 0 && t.full_view == 0 && pos == 0) {
    // The corresponding file goes before the embedded thumbnail, and its result is final: a failed
    // read does not go on to the other sources.
    if (has_cor) return read_picture(ctx, cor, cell, 0);
    // The error flag is cleared before each request because the demux side only sets it; an old
    // error would fail this read.
    m->err = 0;
    m->vobj_id = static_cast<std::uint32_t>(t.obj);
    m->vbits_base = iavobj_get_bits_base(t.obj);
    m->vbits_limit = iavobj_get_bits_limit(t.obj) + 1;
    set_target(ctx, -1);
    if (!plyr_still_demux(0xc0000811u, player_of(ctx), w(m->name), &t.dmx.gen) || m->err != 0) return false;
    const std::uint32_t wp = iavobj_get_bits_wp(t.obj);
    if (wp <= cell->addr) return false;
    cell->size = wp - cell->addr;
    cell->type = kJpeg;
    cell->src_aspect = 0xff;
    cell->src_w = m->thm_lo;
    cell->src_h = m->thm_hi;
    return true;
  }
  // Only a clip that was parsed and found not to use CABAC takes the software path. One that could
  // not be parsed goes the ordinary way, as its cabac field tells nothing.
  const bool software = m->parsed != 0 && m->cabac == 0;
  // The buffers are set up for the first such clip of a batch and kept for the later ones;
  // end_cavlc() frees them after the last cell.
  if (software && t.cavlc_active == 0) {
    if (plyr_cavlc_alloc_thumb_buffers() != 0 || plyr_cavlc_thumb_setup(t.obj) != 0) {
      printk("plyr_thumb_open(): no software decoder for a CAVLC clip");
      // Released here because cavlc_active is still 0, and end_cavlc() would therefore skip it.
      plyr_cavlc_release();
      return false;
    }
    t.cavlc_active = 1;
  }
  m->err = 0;
  m->vobj_id = static_cast<std::uint32_t>(t.obj);
  m->vbits_base = iavobj_get_bits_base(t.obj);
  m->vbits_limit = iavobj_get_bits_limit(t.obj) + 1;
  // Milliseconds to 90 kHz ticks: 2000 becomes 180000. The widening comes before the product,
  // since a position of 50000000 already gives 4500000000, more than 32 bits hold.
  set_target(ctx, pos == -1 ? -1 : static_cast<std::int64_t>(pos) * 90);
  if (!plyr_still_demux(0xc0000811u, player_of(ctx), w(m->name), &t.dmx.gen) || m->err != 0) return false;
  cell->type = kH264;
  // The coded size gives the shape: clips are recorded with square pixels.
  cell->src_aspect = 0xff;
  cell->src_w = static_cast<std::uint16_t>(m->width);
  cell->src_h = static_cast<std::uint16_t>(m->height);
  if (software) {
    std::uint32_t out = 0;
    // The conversion overwrites the coded picture at the cell's address and reports a new length,
    // so the cell's size is out and not idr_total.
    if (plyr_cavlc_convert_in_place(cell->addr, m->idr_total, &out) != 0) return false;
    iavobj_update_bits_wp(t.obj, out);
    fmt_align_bits_wp(t.obj, 32);
    cell->size = out;
    return true;
  }
  const std::uint32_t wp = iavobj_get_bits_wp(t.obj);
  if (wp <= cell->addr) return false;
  // Takes the smaller of the picture's length and what was written: with 1000 bytes of picture and
  // a pointer 1024 further on, the size is 1000.
  cell->size = std::min(m->idr_total, wp - cell->addr);
  return true;
}

// The data of cell i into the ring; false when its file cannot be read.
bool read_cell(void* ctx, int i, const char16_t* name) {
  // The cell is cleared first, and the readers set its size only once all their checks have
  // passed. A failed read thus leaves size 0, which vout_changed() uses to skip the cell.
  plyr_thumb_ctx& t = th(ctx);
  plyr_thumb_cell& cell = t.cells[static_cast<std::size_t>(i)];
  cell = plyr_thumb_cell{};
  // Rounds the write pointer up to a multiple of 32: 0x1001 becomes 0x1020, and 0x1020 stays as it
  // is.
  cell.addr = (iavobj_get_bits_wp(t.obj) + 31u) & ~31u;
  switch (fmt_get_file_type(name)) {
    case 0x10:
    case 5: return read_photo(ctx, name, &cell);
    case 2:
    case 3:
    case 0x19:
    case 0x1000:
    case 0x1002: return read_video(ctx, i, name, &cell);
    default: return false;
  }
}

// A substitute picture's name is kept only when it reads as a picture.
bool valid_image(plyr_thumb_ctx& t, const char16_t* name) {
  // A name not parsed before is parsed now, on the caller's time; otherwise the flags in the
  // cached record decide.
  if (name == nullptr || name[0] == 0) return false;
  fmt_image_t* img = fmt_cache_image(name);
  if (img == nullptr) return false;
  if (img->parsed == 0) {
    const mw_format_ops* fmt = nullptr;
    if (plyr_find_format_ops(name, PLYR_MAX_FORMATS, t.resolved.data(), &fmt) == 1 && fmt != nullptr)
      fmt_get_media_info(fmt, img, amp_ids.stream_fio, amp_ids.stream_fio);
  }
  return img->valid != 0 && img->err == 0;
}

// ---- the batch

void report(void* ctx, std::uint32_t result) {
  // The state leaves OPENING before the stop request is cleared. Command 0xc0000217 accepts a stop
  // only in OPENING, so none can slip in after the clearing and cut the next batch short. Refused
  // and failed batches end in SHOWN too.
  set_disp_state(ctx, PBMGR_THUMB_SHOWN);
  th(ctx).stop_request = 0;
  mw_send_msg(result);
}

// Decodes the collected batch; every end reports once.
void decode_batch(void* ctx) {
  // Works cell by cell: read into the ring, fit to the rectangle, send the scene. Cells already
  // sent are not taken back when a later one fails.
  plyr_thumb_ctx& t = th(ctx);
  const int n = static_cast<int>(t.cell_count);
  const int ch = cell_output(t);
  if (ch < 0) {
    printk("plyr_thumb_open(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", t.vout_en[0], t.vout_en[1]);
    report(ctx, 0x40040006u);
    return;
  }
  const OutRects o = out_rects(ch);
  // A failed read of the window table ends here as well, since it gives 0 rectangles.
  if (n > o.count || t.obj <= 0) {
    // More cells than rectangles, or no buffer: nothing is decoded.
    printk("plyr_thumb_open(): %d cells, %d rectangles, decode object %d", n, o.count, static_cast<int>(t.obj));
    report(ctx, 0x40040007u);
    return;
  }
  if (t.csc_default == 0) plyr_set_csc(&t.csc);
  // Read before the first scene goes out; taken later, it could already include the new picture,
  // and wait_counter() would wait for one more.
  const std::uint32_t from = picture_counter();
  // The result starts as 0x40040006 and changes to 0x40040007 at the first stop or unreadable
  // cell. It does not change back, even when a substitute picture fills the place.
  t.batch_result = 0x40040006u;
  int i = 0;
  for (; i < n; ++i) {
    const Rect& r = o.r[static_cast<std::size_t>(i)];
    const char16_t* name = t.names[static_cast<std::size_t>(i)].data();
    std::uint32_t stop = 0;
    {
      // The request comes from another task, so it is read under the lock, once per cell: a read
      // already under way is finished first.
      FlagLock l(PLYR_EV_THUMB);
      stop = t.stop_request;
    }
    if (stop == 1) {
      t.batch_result = 0x40040007u;
      // Without a stop picture the batch ends here. With one, this cell and the rest are drawn
      // from it, since the request stays set until report().
      if (t.force_image[0] == 0) break;
      name = t.force_image.data();
      t.rotation[static_cast<std::size_t>(i)] = 0;
    }
    if (!read_cell(ctx, i, name)) {
      set_disp_state(ctx, PBMGR_THUMB_OPEN_FAIL);
      t.batch_result = 0x40040007u;
      // The failure picture is read into the same cell, which read_cell() clears and starts
      // afresh. If that fails as well, the page is closed with the cells drawn so far.
      if (t.fail_image[0] == 0 || !read_cell(ctx, i, t.fail_image.data())) {
        printk("plyr_thumb_open: cell %d cannot be read", i);
        break;
      }
      printk("plyr_thumb_open: detcet OPEN_FAIL");
      // The requested rotation belonged to the file that failed, not to its substitute.
      t.rotation[static_cast<std::size_t>(i)] = 0;
    }
    fit_cell(t, i, o.mode, r);
    // The last cell carries the end mark itself, so close_page() is needed only when the loop
    // stopped early.
    send_scene(t, i, n, r, i == n - 1);
  }
  // A batch ended early still shows the cells it drew.
  if (i < n) close_page(t, n);
  wait_counter(from);
  end_cavlc(t);
  report(ctx, t.batch_result);
}

// Clears what the previous batch left and empties the ring. next_position is left alone: the
// position command arrives before the open it belongs to, and that open may be the one starting
// this batch.
void start_batch(plyr_thumb_ctx& t, std::uint32_t n) {
  t.cell_count = n;
  t.cells_received = 0;
  t.rotation.fill(0);
  t.position.fill(0);
  for (auto& name : t.names) name.fill(0);
  multi_setup(0, 0, 0, 0);
  decode_setup(t);
  plyr_set_csc(&t.csc);
  if (t.obj > 0) iavobj_flush(t.obj);
}

// Takes one cell of a page; the open that completes the count runs the whole batch before it
// returns. Both the argument record and the name are pool blocks owned by this call and are
// released on each way out.
void open_cell(VP_INT arg, void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  auto* rec = reinterpret_cast<VP_INT*>(arg);
  if (rec == nullptr) return;
  // The low 12 bits hold the cell count and the next 4 the rotation: 0x3009 is a page of nine with
  // rotation 3. The count matters only in the open that starts a batch; the rotation is taken from
  // each.
  const auto flags = static_cast<std::uint32_t>(rec[0]);
  auto* name = reinterpret_cast<char16_t*>(rec[1]);
  t.full_view = rec[2] != 0 ? 1 : 0;
  t.stream = reinterpret_cast<const mw_stream_ops*>(rec[3]);
  t.stream_param = rec[4];
  t.fmt_option = static_cast<std::uint32_t>(rec[5]);
  plyr_mpl_rel(rec);
  const std::uint32_t s = disp_state(ctx);
  if (s == PBMGR_THUMB_IDLE) {
    if (name != nullptr) plyr_mpl_rel(name);
    return;
  }
  // Holds back the redraw in vout_reset_done() while a new page is on its way; messages 0xc000040e
  // and 0xc0000410 lift it.
  t.change_pending = 1;
  // The first open after READY, or one without a buffer, stops the decoder and reads the outputs
  // anew. If no buffer can be had, cells are still collected, and decode_batch() refuses the page
  // with a report.
  if (s == PBMGR_THUMB_READY || t.obj <= 0) {
    plyr_stop_decode();
    if (t.obj <= 0 && !size_buffer(t)) printk("plyr_thumb_open(): no room for the decode buffer");
    read_layers(t);
  } else if (t.vout_reset > 0) {
    read_layers(t);
  }
  // Equal counts mean that no batch is being collected: either the last one is complete or both
  // are 0 after a stop. With a count of 9, opens one to eight return early and the ninth decodes.
  if (t.cells_received >= t.cell_count) {
    const std::uint32_t n = flags & 0xfffu;
    if (n == 0 || n > PLYR_THUMB_CELLS) {
      // A page the pipe cannot hold: refused whole.
      printk("plyr_thumb_open(): cell count %d refused", static_cast<int>(n));
      if (name != nullptr) plyr_mpl_rel(name);
      report(ctx, 0x40040007u);
      return;
    }
    start_batch(t, n);
    set_disp_state(ctx, PBMGR_THUMB_OPENING);
  }
  const std::size_t i = t.cells_received;
  copy_name(t.names[i], name);
  if (name != nullptr) plyr_mpl_rel(name);
  t.rotation[i] = (flags >> 12) & 0xfu;
  t.position[i] = t.next_position;
  // A position holds for one open only; the next cell starts from 0 unless another position
  // command comes first.
  t.next_position = 0;
  if (++t.cells_received < t.cell_count) return;
  decode_batch(ctx);
}

// Ends the page but not the pipe. With the object gone, the next open sizes a new one from the
// limits then in force; with both counts at 0, a half-collected batch is dropped.
void stop_page(void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  const std::uint32_t s = disp_state(ctx);
  if (s != PBMGR_THUMB_IDLE && s != PBMGR_THUMB_READY) plyr_stop_decode();
  delete_object(t);
  end_cavlc(t);
  dly_tsk(10);
  t.cells_received = t.cell_count = 0;
  set_disp_state(ctx, PBMGR_THUMB_READY);
}

// After an output change the shown page is drawn again from the data still
// in the ring, fitted to the new window table.
void vout_changed(void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  printk("PBMGR multi-scene vout changed");
  read_layers(t);
  // Only a finished page can be redrawn, and only while its object exists: the addresses in cells
  // point into that object's ring.
  if (disp_state(ctx) != PBMGR_THUMB_SHOWN || t.obj <= 0 || t.cell_count == 0) return;
  decode_setup(t);
  const int ch = cell_output(t);
  if (ch < 0) {
    printk("plyr_thumb_vout_changed(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", t.vout_en[0],
           t.vout_en[1]);
    return;
  }
  const OutRects o = out_rects(ch);
  const int n = static_cast<int>(t.cell_count);
  if (n > o.count) return;
  if (t.csc_default == 0) plyr_set_csc(&t.csc);
  const std::uint32_t from = picture_counter();
  for (int i = 0; i < n; ++i) {
    // Skipped cells may include the last one, so no scene here carries the end mark and
    // close_page() sends it in each case.
    if (t.cells[static_cast<std::size_t>(i)].size == 0) continue;
    fit_cell(t, i, o.mode, o.r[static_cast<std::size_t>(i)]);
    send_scene(t, i, n, o.r[static_cast<std::size_t>(i)], false);
  }
  close_page(t, n);
  wait_counter(from);
}

void vout_reset_done(void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  // Each announced reset raised the count, and only the last completion redraws: with two pending,
  // the first takes it from 2 to 1 and the second from 1 to 0. The page stays as it is while a new
  // one is being opened.
  --t.vout_reset;
  if (t.vout_reset <= 0 && t.change_pending == 0) vout_changed(ctx);
}

// ---- pipe control

void transition(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  // Drops bits 16 to 23, so variants of a command act alike. 0xc0000101 leads to the playing
  // state, any other code to idle.
  const std::uint32_t code = cmd & ~0xff0000u;
  const std::uint32_t target = code == 0xc0000101u ? PIPE_MULTI : PIPE_IDLE;
  // Only the two plain state commands carry options in their argument. For the others it counts as
  // 0, so the state message is sent.
  const std::uint32_t param = code == 0xc0000100u || code == 0xc0000101u ? static_cast<std::uint32_t>(arg) : 0u;
  FlagLock l(PLYR_EV_VOUT);
  int r = -1;
  if (t.pipe.state != PIPE_IDLE && t.pipe.state != PIPE_MULTI) {
    printk("plyr_thumb_state_transit2(): Detect invalid current state %d", static_cast<int>(t.pipe.state));
  } else if (t.pipe.state == target) {
    r = 0;
  } else if (target == PIPE_MULTI) {
    plyr_pipe_enter_play(0xb8008004u, t.pipe, t.resolved.data());
    r = 0;
  } else {
    // The page is stopped while the formats and the DSP are still held; the resource is given back
    // last.
    stop_page(ctx);
    plyr_pipe_release_formats(t.resolved.data());
    plyr_dsp_leave();
    mw_resource_cmd(0xb8000006u, 0xb8008004u, 0);
    r = 0;
  }
  // A repeated command comes here as well and sets the display state again: a shown page goes back
  // to READY, or to IDLE in the idle state.
  if (r == 0) {
    t.pipe.state = target;
    set_disp_state(ctx, target == PIPE_IDLE ? PBMGR_THUMB_IDLE : PBMGR_THUMB_READY);
  }
  // Sent even when the change was refused; it reports the state the pipe is really in.
  if (!(param & kNoGuard)) mw_send_msg(t.pipe.state);
}

int stm(std::uint32_t cmd, VP_INT arg, void* ctx) {
  // Noted as "player" before it runs: the applications' tests see what
  // reached the thumbnail player.
  int noted = 0;
  mw_pending_note("player", cmd, player_of(ctx), arg, &noted);
  // Bit 0x100 marks the state commands: 0xc0000101 has it, 0xc000042d does not. They branch off
  // before the lock below because transition() takes the same lock itself.
  if (cmd & 0x100u) {
    transition(cmd, arg, ctx);
    return 0;
  }
  plyr_thumb_ctx& t = th(ctx);
  FlagLock l(PLYR_EV_VOUT);
  switch (cmd & ~0x30000u) {
    case 0xc000042du: open_cell(arg, ctx); break;
    case 0xc0000435u: stop_page(ctx); break;
    case 0xc0000436u:
      // Kept for the next open_cell(), so it has to be sent before the open it applies to.
      if (t.pipe.state != PIPE_IDLE) t.next_position = static_cast<std::int32_t>(arg);
      break;
    case 0xc000040eu:
      dly_tsk(200);
      // Lifts the hold first, so that the message posted next can redraw the page.
      t.change_pending = 0;
      plyr_post_msg(0xc000040fu, player_of(ctx), 0);
      break;
    case 0xc000040fu: vout_reset_done(ctx); break;
    case 0xc0000410u:
      t.change_pending = 0;
      vout_reset_done(ctx);
      break;
    default: break;
  }
  return 0;
}

// ---- synchronous commands

int substitute(plyr_thumb_ctx& t, std::array<char16_t, PLYR_THUMB_NAME>& slot, VP_INT arg, const char* message) {
  // A null, empty or unreadable name clears the slot and returns -1, so a failed call also removes
  // the picture set before.
  const auto* name = reinterpret_cast<const char16_t*>(arg);
  if (!valid_image(t, name)) {
    printk("%s", message);
    slot.fill(0);
    return -1;
  }
  copy_name(slot, name);
  return 0;
}

int state_func(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  switch (cmd) {
    case 0xc0000200u:
      plyr_still_wait_vout_reset(&t.vout_reset, "plyr_thumb_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
      return 0;
    case 0xc0000208u: {
      FlagLock l(PLYR_EV_VOUT);
      return static_cast<int>(t.pipe.state);
    }
    case 0xc0000209u: return static_cast<int>(disp_state(ctx));
    case 0xc0000215u: {
      const auto* rec = reinterpret_cast<const std::int32_t*>(arg);
      // A record of 13 words: a leading 0, nine coefficients, three offsets. Null or another
      // leading value brings back the matrix that init() sets.
      if (rec != nullptr && rec[0] == 0) {
        std::copy(rec + 1, rec + 10, t.csc.coef);
        std::copy(rec + 10, rec + 13, t.csc.offset);
      } else {
        t.csc = plyr_csc_rec{{1024, 0, 0, 0, 1024, 0, 0, 0, 1024}, {0, 128, 128}};
      }
      // Nothing is sent to the DSP here; the cleared flag makes decode_batch() and vout_changed()
      // send the record.
      t.csc_default = 0;
      return 0;
    }
    case 0xc0000216u:
      return substitute(t, t.force_image, arg, "plyr_thumb_state_func: force stop image is not valid");
    case 0xc0000217u: {
      // State test and request share one hold of the lock, so the batch cannot finish in between
      // and leave the request to the next one.
      FlagLock l(PLYR_EV_THUMB);
      if (t.disp_state != PBMGR_THUMB_OPENING) {
        printk("MW_PLYR_TRIGGER_FORCE_STOP: thumbnail is not in OPENING state");
        return -1;
      }
      t.stop_request = 1;
      return 0;
    }
    case 0xc0000218u: return substitute(t, t.fail_image, arg, "plyr_thumb_open:open fail image is not valid");
    case 0xc0000219u:
      if (t.pipe.format_count < PLYR_MAX_FORMATS)
        t.pipe.formats[static_cast<std::size_t>(t.pipe.format_count++)] = static_cast<std::int32_t>(arg);
      return 0;
    case 0xc000021bu: {
      auto* req = reinterpret_cast<VP_INT*>(arg);
      // Entry 0 is the file name, entry 1 the place for the result. That place is written even
      // when the search fails, so it has to be a valid address.
      if (req == nullptr) return -1;
      const mw_format_ops* fmt = nullptr;
      const int r = plyr_find_format(reinterpret_cast<const char16_t*>(req[0]), t.pipe.format_count,
                                     t.pipe.formats.data(), &fmt);
      *reinterpret_cast<const mw_format_ops**>(req[1]) = fmt;
      return r;
    }
    case 0xc000021cu: {
      // {max size, 8-bit reserve, 8-bit second reserve, 16 bits unused, extra}.
      const auto* rec = reinterpret_cast<const std::uint32_t*>(arg);
      if (rec == nullptr) return -1;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(rec + 1);
      const std::uint8_t first = bytes[0], second = bytes[1];
      // The same sum as in size_buffer(). With only the first reserve it is 0xc0000 + 0x400 =
      // 787456 bytes, and the limit has to be larger, not equal. A refused record changes nothing;
      // an accepted one counts when the next buffer is sized, not for one that exists.
      const std::uint64_t minimum =
          std::uint64_t{rec[2]} + kDescLen + (first ? kTranscodeWork : 0) + (second ? kSecondWork : 0);
      if (rec[0] <= minimum) {
        printk("PLYR_THUMB_FUNC: iav max sz %d is smaller than min sz %d Bytes", static_cast<int>(rec[0]),
               static_cast<int>(minimum));
        return -1;
      }
      t.buf_limit = rec[0];
      t.transcode_reserve = first;
      t.second_reserve = second;
      t.extra_reserve = rec[2];
      return 0;
    }
    // Announces an output reset; the done messages count it down again. This form stops the
    // decoder only when a page is shown, the next one in any state.
    case 0xc000021du: {
      FlagLock l(PLYR_EV_VOUT);
      ++t.vout_reset;
      if (disp_state(ctx) == PBMGR_THUMB_SHOWN) plyr_stop_decode();
      return 0;
    }
    case 0xc000021eu:
      ++t.vout_reset;
      plyr_stop_decode();
      return 0;
    default: return -1;
  }
}

int init(void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  // Clears the whole record, the demux part included, so demux_init() has to come after this or
  // its mutex is lost.
  t = plyr_thumb_ctx{};
  printk("Player thumb pipeline controller ready");
  printk("Playback thumb manager ready");
  t.buf_limit = 0xffffffffu;
  t.transcode_reserve = 1;
  t.extra_reserve = 0x80000;
  // Marks "no decode object"; the first open_cell() then sizes the buffer.
  t.obj = -1;
  t.csc_default = 1;
  t.csc = plyr_csc_rec{{1024, 0, 0, 0, 1024, 0, 0, 0, 1024}, {0, 128, 128}};
  t.fast_mode = 1;
  t.motion_interval = 200;
  // These are the two bits that the FlagLocks of this pipeline use; they are set last, when the
  // record is complete.
  plyr_set_flag(PLYR_EV_VOUT | PLYR_EV_THUMB);
  return 0;
}

int set(std::uint32_t code, VP_INT value, void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  const auto v = static_cast<std::uint32_t>(value);
  switch (code) {
    case 0xc0008105u: t.skip_cor = v; return 0;
    case 0xc0008106u: t.fast_mode = v; return 0;
    case 0xc0008107u: t.motion_interval = v; return 0;
    default: return -1;
  }
}

// Covers only the two codes below; any other code, or a null destination, gives -1 and writes
// nothing.
int get(std::uint32_t code, VP_INT out, void* ctx) {
  const plyr_thumb_ctx& t = th(ctx);
  if (out == 0) return -1;
  if (code == 0xc0008105u) *reinterpret_cast<std::uint32_t*>(out) = t.skip_cor;
  else if (code == 0xc0008106u) *reinterpret_cast<std::uint32_t*>(out) = t.fast_mode;
  else return -1;
  return 0;
}

// Fills the slots of the demux table that this player does not support.
int none() { return -1; }

// ---- demux

int demux_init(void* ctx) {
  plyr_thumb_demux_part& d = th(ctx).dmx;
  d = plyr_thumb_demux_part{};
  return plyr_still_demux_init(&d.inited, &d.mutex);
}

int demux_param(std::uint32_t, VP_INT, void* ctx) { return plyr_still_demux_param(th(ctx).dmx.mutex); }

// One coded picture (or the embedded thumbnail without a target) of the
// movie into its decode object; failures set its error flag.
void demux_video(plyr_thumb_ctx& t, fmt_movie_t* m) {
  // Runs on the demux task for read_video(), which finds the outcome in the record: the error
  // flag, the sizes and the data in its object.
  const mw_format_ops* fmt = nullptr;
  if (plyr_find_format_ops(m->name, PLYR_MAX_FORMATS, t.resolved.data(), &fmt) != 1 || fmt == nullptr) {
    printk("plyr_thumb_demux_handler: Can not get registered format");
    m->err = 1;
    return;
  }
  const std::uint64_t target = std::uint64_t{t.dmx.target_hi} << 32 | t.dmx.target_lo;
  // Both stream contexts live on this stack while the movie record outlives the call, so its
  // handles are set back to null at the end.
  STREAM_CONTEXT source{}, index{};
  m->p_source.ops = t.stream;
  m->p_source.handle = &source;
  m->p_idx.ops = t.stream;
  m->p_idx.handle = &index;
  ctx_format_t* fctx = fmt_alloc_context();
  if (fctx == nullptr) {
    m->err = 1;
  } else {
    fctx->kind = FMT_KIND_MOVIE;
    fctx->record = m;
    fctx->instance = nullptr;
    // Without a target the demuxers read the embedded thumbnail (-1).
    const VP_INT at = target == ~std::uint64_t{0} ? -1 : static_cast<VP_INT>(target);
    // Each branch closes the format exactly once, also after a failed open. A process() that
    // returns no error still counts as failed when the record's error flag is set or the record is
    // not valid.
    if (fmt->open(fctx) < 0) {
      printk("plyr_thumb_demux_handler(): fmt->open() fail.");
      fmt->close(fctx);
      m->err = 1;
    } else if (fmt->process(fctx, 3, at, 0) < 0 || m->err != 0 || m->valid == 0) {
      printk("plyr_thumb_demux_handler(): fmt->process() fail.");
      fmt->close(fctx);
      m->err = 1;
    } else if (fmt->close(fctx) < 0) {
      printk("plyr_thumb_demux_handler(): fmt->close() fail.");
      m->err = 1;
    }
    fmt_release_context(fctx);
  }
  m->p_source.handle = nullptr;
  m->p_idx.handle = nullptr;
}

int demux_handler(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_thumb_ctx& t = th(ctx);
  // Requests are handled one at a time under the demux lock. Each known command ends by setting
  // the done flag, even with a null argument or an unknown movie, so the requesting side gets its
  // signal; failures travel in the records.
  FlagLock l(PLYR_EV_DEMUX);
  switch (cmd) {
    case 0xc0000807u:
      // Copies the current request generation to the acknowledged one before the flag is raised,
      // so whoever sees the flag finds the two equal.
      t.dmx.ack_gen = t.dmx.gen;
      plyr_set_flag(PLYR_EV_DEMUX_DONE);
      break;
    case 0xc0000812u: {
      auto* req = reinterpret_cast<VP_INT*>(arg);
      if (req != nullptr) {
        const auto* name = reinterpret_cast<const char16_t*>(req[0]);
        const std::uint32_t mode = req[1] != 0 ? EXIF_FEED_FULL : EXIF_FEED_THUMB;
        // Both entries are read out before the block goes back to the pool; the name itself
        // belongs to the requester and is not released.
        plyr_mpl_rel(req);
        plyr_still_read_image(name, mode, t.stream, t.resolved.data(), "plyr_thumb_demux_handler", "exifdemux_func");
      }
      plyr_set_flag(PLYR_EV_DEMUX_DONE);
      break;
    }
    case 0xc0000813u: {
      auto* req = reinterpret_cast<VP_INT*>(arg);
      if (req != nullptr) {
        // Only stored here; the next 0xc0000811 request reads it.
        t.dmx.target_hi = static_cast<std::uint32_t>(req[0]);
        t.dmx.target_lo = static_cast<std::uint32_t>(req[1]);
        plyr_mpl_rel(req);
      }
      plyr_set_flag(PLYR_EV_DEMUX_DONE);
      break;
    }
    case 0xc0000811u: {
      const auto* name = reinterpret_cast<const char16_t*>(arg);
      fmt_movie_t* m = name != nullptr ? fmt_cache_movie(name) : nullptr;
      if (m != nullptr) demux_video(t, m);
      plyr_set_flag(PLYR_EV_DEMUX_DONE);
      break;
    }
    default: break;
  }
  return 0;
}

int demux_func(std::uint32_t, VP_INT, void*) { return 0; }

}  // namespace

// The one place that turns a player context into this record; the context has to have been made
// with room for plyr_thumb_body bytes.
plyr_thumb_ctx& plyr_thumb_of(void* ctx) { return *static_cast<plyr_thumb_ctx*>(plyr_ctx_body(ctx)); }

const plyr_pipeline_ops plyr_thumb_pipeline{init, set, get, stm, state_func};
const plyr_demux_ops plyr_thumb_demux{demux_init, none, none, demux_param, demux_param, demux_handler, demux_func, none};
const std::size_t plyr_thumb_body = sizeof(plyr_thumb_ctx);
