// The photo pipeline: one still of a JPEG/EXIF file (full view, screennail
// or thumbnail) decoded by the DSP, fitted to each enabled output through
// its rescale post-processing, zoomed, panned, rotated and cross-faded. The
// messages run on the flow-control task under the output lock, the
// synchronous commands in the caller's task, the demux on the demux task.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "flag_lock.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/fmt_exif.h"
#include "mw/pending.h"
#include "mw/player.h"
#include "mw/rec_config.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "photo.h"
#include "pipes.h"
#include "storage/scardmgr.h"
#include "sys/le.h"

namespace {

using le::put16;
using le::put32;
using le::get16;
using le::get32;

// Bit in the argument of 0xc0000100 and 0xc0000103: when it is set, transition() sends no state
// message at its end. For other transition codes the argument is ignored, so their message goes
// out.
constexpr std::uint32_t kNoGuard = 0x80000u;
constexpr std::uint32_t kTranscodeWork = 0xc0000u;  // the demuxer's 768 KB
constexpr std::uint32_t kDescLen = 1024;
constexpr int kRomSlot = 0x19;
constexpr int kDecodePolls = 5000;

template <typename T>
VP_INT w(T* p) {
  return reinterpret_cast<VP_INT>(p);
}

plyr_photo_ctx& ph(void* ctx) { return plyr_photo_of(ctx); }
std::int32_t player_of(void* ctx) { return static_cast<plyr_pipe_ctx*>(ctx)->head.player; }

// Gives a snapshot only, since the lock is dropped before the caller looks at it. It takes the
// photo lock and not the output lock, so another task can follow the state while a long message
// such as an open still runs under the output lock.
std::uint32_t disp_state(void* ctx) {
  FlagLock l(PLYR_EV_PHOTO);
  return ph(ctx).disp_state;
}
void set_disp_state(void* ctx, std::uint32_t s) {
  FlagLock l(PLYR_EV_PHOTO);
  ph(ctx).disp_state = s;
}

bool layer_on(int ch) { return plyr_still_layer_on(ch); }

// What the photo pipe reads of an output's configuration.
struct OutCfg {
  std::uint32_t mode = 0;
  std::uint8_t rate = 0;
  std::uint32_t w = 0, h = 0;
};
// Picks fields out of the display's packed record: mode at byte 0, rate at 4, width at 16, height
// at 18. When the command fails, every field stays 0, which callers get as an output of no size
// and rate code 0.
OutCfg out_cfg(int ch) {
  std::uint8_t rec[kDispRecordBytes] = {};  // the display copies its whole record
  OutCfg c;
  if (mw_display_cmd(0xb700001du, ch, w(rec)) < 0) return c;
  c.mode = get32(rec);
  c.rate = rec[4];
  c.w = get16(rec + 16);
  c.h = get16(rec + 18);
  return c;
}

// ---- DSP commands

int send_setup(plyr_photo_ctx& p) { return setup_jpeg_decode(&p.setup); }

// The last mode sent is remembered because it decides later steps: decode_and_show() leaves mode 3
// before a plain decode, and capture_prepare() accepts a capture only in mode 3. A freeze sent
// without passing here would break both checks.
void send_freeze(plyr_photo_ctx& p, std::uint8_t mode) {
  set_jpeg_decode_freeze(mode);
  p.freeze = mode;
}

// The record is packed byte by byte to fix its layout whatever the compiler does with
// plyr_photo_dec_rec. Bytes 10, 11 and 21 to 23 carry nothing and stay 0.
int send_decode(const plyr_photo_ctx& p) {
  std::uint8_t rec[24] = {};
  put32(rec, p.dec.start);
  put32(rec + 4, p.dec.end);
  rec[8] = p.dec.rotation;
  rec[9] = p.dec.ycbcr_pos;
  put32(rec + 12, p.dec.frame_duration);
  put32(rec + 16, p.dec.frames);
  rec[20] = p.dec.already;
  return start_jpeg_decode(rec);
}

int send_rescale(const plyr_photo_ctx& p) {
  const plyr_photo_rescale& r = p.rescale;
  std::uint8_t rec[32] = {};
  put16(rec, r.cx);
  put16(rec + 2, r.cy);
  put16(rec + 4, r.off_x);
  put16(rec + 6, r.off_y);
  put16(rec + 8, r.win_w);
  put16(rec + 10, r.win_h);
  put32(rec + 12, r.zoom_x);
  put32(rec + 16, r.zoom_y);
  rec[20] = r.apply_yuv;
  rec[21] = r.apply_luma;
  rec[22] = r.apply_noise;
  rec[23] = r.pip_enable;
  put16(rec + 24, r.pip_x);
  put16(rec + 26, r.pip_y);
  put16(rec + 28, r.pip_w);
  put16(rec + 30, r.pip_h);
  return set_rescale_postproc(rec);
}

int decoded_count() { return std::max(iav_get_decoded_pic_number(), 0); }

// The decoded count reaching n + 1; an error the decoder counts meanwhile
// means the picture will not come.
int wait_decoded(int n) {
  const std::uint32_t errors = iav_get_total_error_count();
  for (int i = 0; i < kDecodePolls; ++i) {
    // The match is exact, so n must be sampled right before the decode is sent, with no other
    // decode in between. A count that has moved past n + 1 is never accepted and ends in the
    // failure message after 5000 polls of 1 ms.
    if (iav_get_decoded_pic_number() == n + 1) return 0;
    if (iav_get_total_error_count() != errors) break;
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot wait photo decode...");
  return -1;
}

void wait_alpha_zero(const plyr_photo_ctx& p) {
  // Only a still's time carries an alpha: a movie's time is no fade.
  if (iav_get_decode_state() != DEC_JPEGSTILL_STATE) return;
  // The wait lasts the whole fade plus 5 seconds. fade_ms can be -1, when a fade is switched off
  // with two -1 values, so it is held at 0 or more.
  const int polls = std::max(p.fade_ms, 0) + 5000;
  for (int i = 0; i < polls; ++i) {
    // The low byte of the latest time is the alpha, so 0 there means the fade has ended;
    // 0xffffffff means no time is available. On a timeout only a message is printed and the caller
    // goes on.
    const std::uint32_t t = get_latest_pts();
    if (t == 0xffffffffu || (t & 0xffu) == 0) return;
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot wait alpha zero...");
}

// ---- geometry

bool quarter_turn(std::uint8_t rot) { return rot == 1 || rot == 2; }

// Fits the picture to one output and leaves the result in win[ch] (res_w, res_h) and in fit_zoom,
// both of which rescale_calc() reads. fit_zoom is shared by the outputs, which is why refit() runs
// the two functions as a pair for each output.
void fill_window(plyr_photo_ctx& p, int ch, bool rom) {
  const OutCfg c = out_cfg(ch);
  plyr_aspect_rec& r = p.win[static_cast<std::size_t>(ch)];
  r = plyr_aspect_rec{};
  r.mode = c.mode;
  r.src_aspect = rom ? 0 : 0xff;
  r.win_aspect = 0xff;
  const bool q = quarter_turn(p.dec.rotation);
  // For rotation codes 1 and 2 the picture lies on its side, so its width and height change places
  // before they are compared with the window.
  r.src_w = static_cast<std::uint16_t>(q ? p.pic_h : p.pic_w);
  r.src_h = static_cast<std::uint16_t>(q ? p.pic_w : p.pic_h);
  // The window is cut down to a multiple of 16 pixels across and 8 lines down: an output 1366 wide
  // gives 1360, while 1080 lines stay 1080.
  r.win_w = static_cast<std::uint16_t>(c.w & ~15u);
  r.win_h = static_cast<std::uint16_t>(c.h & ~7u);
  plyr_fit_aspect(&r, 0, 0, p.fill, &p.fit_zoom);
}

// The rescale record for output ch; sent after the last enabled output.
void rescale_calc(plyr_photo_ctx& p, int ch) {
  const OutCfg c = out_cfg(ch);
  if (p.csc_default == 0) plyr_set_csc(&p.csc);
  const plyr_aspect_rec& r = p.win[static_cast<std::size_t>(ch)];
  const bool q = quarter_turn(p.dec.rotation);
  double dw = c.w, dh = c.h, mw = c.w & ~15u, mh = c.h & ~7u, ww = r.res_w, wh = r.res_h;
  // The scaling below works along the picture's own axes, so on a quarter turn the output's width
  // and height trade places here. The window is turned back before it goes into the record.
  if (q) dw = c.h, dh = c.w, mw = c.h & ~15u, mh = c.w & ~7u, ww = r.res_h, wh = r.res_w;
  // Guards the divisions below against an empty picture or a zero zoom. Nothing is sent to the DSP
  // in that case.
  if (p.pic_w <= 0 || p.pic_h <= 0 || p.zoom <= 0) return;
  // zoom is a percentage; zoom_base and fit_zoom have 0x100 as one, so their product is divided by
  // 65536. With a 3840 wide picture, a fitted width of 1920, zoom 100 and both factors 0x100, sx
  // is 0.5 and zoom_x becomes 32768.
  const double sx = (ww * p.zoom * p.zoom_base * p.fit_zoom / 65536.0) / 100.0 / p.pic_w;
  const double sy = wh * p.zoom / 100.0 / p.pic_h;
  double winw = 0, winh = 0;
  if (p.fit_mode == 0) winw = ww * p.zoom_base / 256.0, winh = wh;
  else winw = std::trunc(p.pic_w * sx), winh = std::trunc(p.pic_h * sy);
  // A picture zoomed beyond the output is cropped here: the window stops at the aligned output
  // size while the scale stays, so less of the picture is visible. At sx 1.0 a 3840 wide picture
  // asks for 3840 and gets 1920.
  winw = std::min(winw, mw);
  winh = std::min(winh, mh);
  // hx and hy are half of the visible area in picture pixels, rounded up. A window of 1920 at
  // scale 0.5 shows 3840 picture pixels, so hx is 1920; at scale 1.0 it is 960.
  const int hx = static_cast<int>(winw / sx / 2 + 0.999999), hy = static_cast<int>(winh / sy / 2 + 0.999999);
  // Keeps the visible area inside the picture, with 16 spare columns on the right. The lower bound
  // is applied second and wins when both cannot hold: for 3840 pixels with hx 1920, cx first drops
  // to 1903 and then returns to 1920. The result is written back to cx and cy, so panning against
  // an edge does not build up an offset that must be undone later.
  if (p.pic_w - p.cx - 1 < hx + 16) p.cx = p.pic_w - hx - 17;
  if (p.cx < hx) p.cx = hx;
  p.cx &= ~1;
  if (p.pic_h - p.cy - 1 < hy) p.cy = p.pic_h - hy - 1;
  if (p.cy < hy) p.cy = hy;
  if (q) std::swap(winw, winh);
  const auto win_w = static_cast<std::uint32_t>(winw) & ~15u, win_h = static_cast<std::uint32_t>(winh) & ~7u;
  p.last_win_w = static_cast<std::uint16_t>(win_w);
  p.last_win_h = static_cast<std::uint16_t>(win_h);
  plyr_photo_rescale& k = p.rescale;
  k.cx = static_cast<std::uint16_t>(p.cx);
  k.cy = static_cast<std::uint16_t>(p.cy);
  if (ch == 0) {
    // The offsets are in the output's own orientation, as the window is.
    const double ow = q ? dh : dw, oh = q ? dw : dh;
    // align_h and align_v are 0, 1 or 2 and take none, half or all of the free space. A 1440 wide
    // window on a 1920 output has 480 free, giving an offset of 0, 240 or 480.
    k.off_x = static_cast<std::uint16_t>(p.align_h * static_cast<std::uint32_t>(std::max(ow - win_w, 0.0)) / 2);
    k.off_y = static_cast<std::uint16_t>(p.align_v * static_cast<std::uint32_t>(std::max(oh - win_h, 0.0)) / 2);
    k.win_w = static_cast<std::uint16_t>(win_w);
    k.win_h = static_cast<std::uint16_t>(win_h);
    k.zoom_x = static_cast<std::uint32_t>(sx * 65536);
    k.zoom_y = static_cast<std::uint32_t>(sy * 65536);
  }
  k.apply_yuv = 1;
  const bool on0 = p.vout_en[0] != 0, on1 = p.vout_en[1] != 0;
  // Both outputs share one record. With both on, the call for output 0 only fills it and the call
  // for output 1 sends it, so callers must go through the outputs in rising order.
  if ((ch == 0 && on0 && !on1) || (ch == 1 && on1)) send_rescale(p);
}

// Zeroes the rescale record and fits every enabled output; false when no
// output is enabled.
bool refit(plyr_photo_ctx& p, bool rom) {
  // vout_en must be up to date before this call, since a disabled output is skipped here and also
  // decides which rescale_calc() call sends the record. dec_setup() and open_steps() refresh it.
  p.rescale = plyr_photo_rescale{};
  bool any = false;
  for (int ch = 0; ch < 2; ++ch) {
    if (p.vout_en[static_cast<std::size_t>(ch)] == 0) continue;
    any = true;
    fill_window(p, ch, rom);
    rescale_calc(p, ch);
  }
  return any;
}

bool on_rom(const char16_t* name) {
  scardmgr_slot_info_t info{};
  if (name == nullptr || scardmgr_get_slot_info(kRomSlot, &info) != 0) return false;
  // Bit 0x20 is the only difference between an upper and a lower case ASCII letter, so 'C' (0x43)
  // gives both 'C' and 'c' (0x63). Only the first character of the name is compared, as a drive
  // letter.
  const auto up = static_cast<char16_t>(info.letter & ~0x20), low = static_cast<char16_t>(info.letter | 0x20);
  return name[0] == up || name[0] == low;
}

// ---- post-processing

int postproc(plyr_photo_ctx& p) {
  iav_rescale_info_t rs{-1, 0, 0, 0xffffffffu, 0};
  bool got = false;
  for (int i = 0; i < kDecodePolls && !got; ++i) {
    iav_get_jpeg_rescale_info(&rs);
    // The rescaled picture's address can lag behind the decoded count, so 0 and 0xffffffff both
    // mean "not yet" and are polled for up to 5000 ms.
    got = rs.y != 0xffffffffu && rs.y != 0;
    if (!got) dly_tsk(1);
  }
  if (!got) {
    printk("PLYR_PHOTO: Cannot get decoded rescale info vout %d...", 0);
    return -1;
  }
  iav_jpeg_info_t full{};
  iav_get_jpeg_picture_info(&full);
  // The request has 42 words. The first 25 stay -1, word 25 is the code 0x21, 26 to 30 describe
  // the rescaled picture, 31 is the picture's attr, 32 to 36 describe the full picture, and 37 to
  // 41 repeat the rescaled one. Plug-ins read by position, so the order of the copies is fixed.
  std::int32_t req[16 + 9 + 1 + 5 + 1 + 5 + 5];
  std::fill(std::begin(req), std::end(req), -1);
  auto s = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
  std::int32_t* q = req + 25;
  *q++ = 0x21;
  const std::int32_t resc[5] = {s(rs.y), s(rs.uv), rs.pitch, rs.width, rs.height};
  q = std::copy(std::begin(resc), std::end(resc), q);
  *q++ = s(p.attr);
  const std::int32_t fp[5] = {s(full.y - 0x40000000u), s(full.uv - 0x40000000u), s(full.pitch), s(full.width),
                              s(full.height)};
  q = std::copy(std::begin(fp), std::end(fp), q);
  std::copy(std::begin(resc), std::end(resc), q);
  int result = 0;
  for (int i = 0; i < PLYR_PHOTO_SLOTS; ++i) {
    const auto* impl = p.pp[static_cast<std::size_t>(i)];
    if (p.pp_enabled[static_cast<std::size_t>(i)] == 0 || impl == nullptr || impl->process == nullptr) continue;
    const int r = impl->process(req);
    if (r < 0) {
      printk("Detect the %dth postproc process fail", i);
      // A failing plug-in does not stop those after it; the last failure is the one returned.
      result = r;
    }
  }
  return result;
}

// Registering a plug-in is not enough: its slot must also be enabled with 0xc0000213. One such
// slot is enough to send decode_and_show() through the held path.
bool postproc_active(const plyr_photo_ctx& p) {
  for (int i = 0; i < PLYR_PHOTO_SLOTS; ++i)
    if (p.pp_enabled[static_cast<std::size_t>(i)] != 0 && p.pp[static_cast<std::size_t>(i)] != nullptr) return true;
  return false;
}

// The decode of the picture in the ring (or the one the DSP holds) and its
// showing; freeze_first: a freeze 0 goes before the hold.
int decode_and_show(plyr_photo_ctx& p, int n, bool freeze_first) {
  const bool pp = postproc_active(p);
  const bool fade = p.setup.cross_fade_alpha_start != 0 || p.setup.cross_fade_alpha_step != 0;
  // The held path keeps the new picture back until the plug-ins have worked on it, then shows it
  // with freeze 3. A cross-fade takes the plain path instead, so plug-ins do not run and
  // 0x4004000b is not sent while a fade is set.
  if ((p.nav_mode != 0 || pp) && !fade) {
    if (freeze_first) send_freeze(p, 0);
    send_freeze(p, 1);
    send_decode(p);
    if (wait_decoded(n) != 0) return -1;
    // The result is not checked: a picture whose post-processing failed is still shown.
    if (pp) postproc(p);
    send_freeze(p, 3);
    if (p.nav_mode != 0) mw_send_msg(0x4004000bu);
    return 0;
  }
  if (p.freeze == 3) send_freeze(p, 0);
  send_decode(p);
  return wait_decoded(n);
}

// ---- decode buffer

// A decode object sized from the HEAP's free room; false when it leaves
// too little (the old id stays).
bool size_buffer(plyr_photo_ctx& p) {
  // The sum is made in 64 bits because extra_reserve comes from a caller and could wrap. With the
  // defaults it is 524288 + 1024 + 786432 = 1311744 bytes left for others.
  const std::uint64_t needed = std::uint64_t{p.extra_reserve} + kDescLen + (p.transcode_reserve ? kTranscodeWork : 0);
  if (!plyr_still_size_buffer(p.buf_limit, needed, &p.obj, &p.bits_len)) return false;
  p.desc_len = kDescLen;
  return true;
}

// -1 marks "no object". Code elsewhere tests obj <= 0, so the id must not outlive the object; the
// next open then sizes a new one.
void delete_object(plyr_photo_ctx& p) {
  if (p.obj > 0) iavobj_delete(p.obj);
  p.obj = -1;
}

// Brings the DSP setup in line with the enabled outputs, the decode object and the current fade
// values. Fade values changed in p.setup have no effect on the DSP until this runs. Without an
// object the setup is not sent, but vout_en is still refreshed.
void dec_setup(plyr_photo_ctx& p) {
  for (int ch = 0; ch < 2; ++ch) {
    p.vout_en[static_cast<std::size_t>(ch)] = layer_on(ch) ? 1 : 0;
    if (p.vout_en[static_cast<std::size_t>(ch)]) mw_display_cmd(0xb7000020u, ch, 0);
  }
  // Y 0x10 with Cb and Cr 0x80 is black in video range.
  p.setup.background_y = 0x10;
  p.setup.background_cb = p.setup.background_cr = 0x80;
  p.setup.obj = static_cast<std::uint32_t>(p.obj);
  if (p.obj > 0) send_setup(p);
  AMP_system_cmd(0xb0000025u, 1, 50);
}

// ---- pipe control

int idle_to_play(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  plyr_pipe_enter_play(0xb8008002u, p.pipe, p.resolved.data());
  return 0;
}

void close_picture(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  // Decoding stops before the object is deleted, because the decoder reads its bits from that
  // object's ring.
  plyr_stop_decode();
  const std::uint32_t s = disp_state(ctx);
  if (s != PBMGR_PHOTO_IDLE && s != PBMGR_PHOTO_READY) delete_object(p);
  dly_tsk(10);
  p.name.fill(0);
  p.ready = 0;
  set_disp_state(ctx, PBMGR_PHOTO_READY);
}

int play_to_idle(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  close_picture(ctx);
  plyr_pipe_release_formats(p.resolved.data());
  plyr_dsp_leave();
  mw_resource_cmd(0xb8000006u, 0xb8008002u, 0);
  return 0;
}

void transition(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  // Bits 16 to 23 are masked off before the code is compared. Only 0xc0000103 leads to play; any
  // other transition code leads to idle.
  const std::uint32_t code = cmd & ~0xff0000u;
  const std::uint32_t target = code == 0xc0000103u ? PIPE_PLAY : PIPE_IDLE;
  const std::uint32_t param = code == 0xc0000100u || code == 0xc0000103u ? static_cast<std::uint32_t>(arg) : 0u;
  FlagLock l(PLYR_EV_VOUT);
  int r = -1;
  if (p.pipe.state == PIPE_IDLE && target == PIPE_PLAY) r = idle_to_play(ctx);
  else if (p.pipe.state == PIPE_PLAY && target == PIPE_IDLE) r = play_to_idle(ctx);
  if (r == 0) {
    p.pipe.state = target;
    set_disp_state(ctx, target == PIPE_IDLE ? PBMGR_PHOTO_IDLE : PBMGR_PHOTO_READY);
  }
  // The message carries the state actually reached, also when nothing changed. A request for the
  // state the pipe is already in is thus still answered.
  if (!(param & kNoGuard)) mw_send_msg(p.pipe.state);
}

// ---- demux requests

// Reads the chosen picture into the decode object; false when it failed.
bool demux_picture(void* ctx, fmt_image_t* img) {
  // The request block passes to the demux task once it is posted, and demux_read() releases it.
  // Only when posting failed is it still ours to release, so it must not be touched after a
  // successful call.
  plyr_photo_ctx& p = ph(ctx);
  auto* req = static_cast<VP_INT*>(plyr_mpl_get(2 * sizeof(VP_INT)));
  if (req == nullptr) return false;
  req[0] = w(p.open_name);
  req[1] = static_cast<VP_INT>(p.open_sel);
  if (!plyr_still_demux(0xc0000810u, player_of(ctx), w(req), &p.dmx.gen)) {
    plyr_mpl_rel(req);
    return false;
  }
  return img->err == 0 && img->valid != 0;
}

void fail_open(void* ctx) {
  set_disp_state(ctx, PBMGR_PHOTO_ERROR);
  mw_send_msg(0x40040009u);
}

// The open steps once the request is stored; 0 or -1.
int open_steps(void* ctx, bool was_decoded) {
  plyr_photo_ctx& p = ph(ctx);
  const bool rom = on_rom(p.open_name);
  const std::int32_t zoom = p.open_zoom == 0 ? 100 : static_cast<std::int32_t>(p.open_zoom);
  // A failed open does not hold up the next one.
  bool settled = false;
  // Waits up to 200 x 10 ms for the state to settle. DECODED, READY and ERROR all count as
  // settled.
  for (int i = 0; i < 200 && !settled; ++i) {
    const std::uint32_t s = disp_state(ctx);
    settled = s == PBMGR_PHOTO_DECODED || s == PBMGR_PHOTO_READY || s == PBMGR_PHOTO_ERROR;
    if (!settled) dly_tsk(10);
  }
  if (!settled) {
    printk("plyr_photo_open(): Can not wait decode complete");
    fail_open(ctx);
    return -1;
  }
  p.ready = 0;
  set_disp_state(ctx, PBMGR_PHOTO_DECODING);
  fmt_image_t* img = p.open_name != nullptr ? fmt_cache_image(p.open_name) : nullptr;
  if (p.obj <= 0 || img == nullptr) {
    printk("plyr_photo_open(): no decode buffer or record");
    fail_open(ctx);
    return -1;
  }
  // The ring is emptied first so that the new picture starts at its base; dec.start and dec.end
  // below rely on that. The limit is passed as one past the last byte.
  iavobj_flush(p.obj);
  img->obj_id = static_cast<std::uint32_t>(p.obj);
  img->bits_base = iavobj_get_bits_base(p.obj);
  img->bits_limit = iavobj_get_bits_limit(p.obj) + 1;
  if (!demux_picture(ctx, img)) {
    fail_open(ctx);
    return -1;
  }
  switch (p.open_sel) {
    // The picture size must match what demux_read() was asked for: selector 1 is the screennail, 2
    // the thumbnail, anything else the full picture. A file without a screennail falls back to the
    // full picture's size.
    case 1u << 24: p.pic_w = static_cast<std::int32_t>(img->screen_present ? img->screen.width : img->width),
                   p.pic_h = static_cast<std::int32_t>(img->screen_present ? img->screen.height : img->height);
      break;
    case 2u << 24:
      p.pic_w = static_cast<std::int32_t>(img->thm_width), p.pic_h = static_cast<std::int32_t>(img->thm_height);
      break;
    default: p.pic_w = static_cast<std::int32_t>(img->width), p.pic_h = static_cast<std::int32_t>(img->height); break;
  }
  p.attr = img->luma_samp;
  // Points into the cached image record and is not a copy. frame_info() later hands out the same
  // pointer.
  p.exif = img->exif_present ? &img->exif_info : nullptr;
  p.cx = p.pic_w / 2;
  p.cy = p.pic_h / 2;
  p.zoom = zoom;
  std::size_t i = 0;
  // Copies at most 63 characters, leaving room for the terminator; a longer name is cut. The copy
  // is needed because open_name is released when the open ends, while rotation and redecoding
  // still ask which drive the picture came from.
  for (; i + 1 < p.name.size() && p.open_name[i] != 0; ++i) p.name[i] = p.open_name[i];
  p.name[i] = 0;
  p.dec.rotation = static_cast<std::uint8_t>(p.open_rot);
  for (int ch = 0; ch < 2; ++ch) {
    const bool on = layer_on(ch);
    if (on && p.vout_en[static_cast<std::size_t>(ch)] == 0) mw_display_cmd(0xb7000020u, ch, 0);
    p.vout_en[static_cast<std::size_t>(ch)] = on ? 1 : 0;
  }
  // With no output enabled the open still succeeds and reports 0x40040008, but ready stays 0.
  // Zoom, rotation and output changes check ready and leave such a picture alone.
  if (p.vout_en[0] == 0 && p.vout_en[1] == 0) {
    printk("plyr_photo_open(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
    set_disp_state(ctx, PBMGR_PHOTO_DECODED);
    mw_send_msg(0x40040008u);
    return 0;
  }
  // The running fade must end before the rescale record changes, since that record applies to what
  // is on the screen.
  wait_alpha_zero(p);
  refit(p, rom);
  // Taken before the decode is sent: wait_decoded() waits for exactly one more than this.
  const int n = decoded_count();
  p.dec.start = iavobj_get_bits_base(p.obj);
  p.dec.end = iavobj_get_bits_wp(p.obj) + 1;
  p.dec.ycbcr_pos = 0;
  p.dec.frame_duration = 0;
  p.dec.frames = 1;
  p.dec.already = 0;
  if (decode_and_show(p, n, was_decoded) != 0) {
    // The picture did not decode: nothing new is shown.
    fail_open(ctx);
    return -1;
  }
  p.ready = 1;
  set_disp_state(ctx, PBMGR_PHOTO_DECODED);
  mw_send_msg(0x40040008u);
  return 0;
}

void open_picture(VP_INT arg, void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  auto* rec = reinterpret_cast<VP_INT*>(arg);
  if (rec == nullptr) return;
  auto* name = reinterpret_cast<char16_t*>(rec[0]);
  // One word holds three fields. For example 0x02001064 means selector 0x02000000 (thumbnail),
  // rotation code 1 and zoom 0x064 = 100 percent. A zoom of 0 is later taken as 100.
  const auto flags = static_cast<std::uint32_t>(rec[1]);
  p.dmx.stream = reinterpret_cast<const mw_stream_ops*>(rec[2]);
  p.fmt_option = static_cast<std::uint32_t>(rec[3]);
  plyr_mpl_rel(rec);
  const std::uint32_t s = disp_state(ctx);
  if (s != PBMGR_PHOTO_IDLE) {
    // Tells vout_reset_done() not to redo the picture while a change is under way. Messages
    // 0xc000040e and 0xc0000410 clear it.
    p.change_pending = 1;
    // Also after an open that found no room: a later one sizes it again.
    if (s == PBMGR_PHOTO_READY || p.obj <= 0) {
      plyr_stop_decode();
      // Without room for a decode buffer the open fails below.
      if (p.obj <= 0 && !size_buffer(p)) printk("plyr_photo_open(): no room for the decode buffer");
      dec_setup(p);
    }
    if (p.vout_reset > 0) dec_setup(p);
    p.open_name = name;
    p.open_sel = flags & 0xff000000u;
    p.open_rot = (flags >> 12) & 0xfu;
    p.open_zoom = flags & 0xfffu;
    open_steps(ctx, s == PBMGR_PHOTO_DECODED);
  }
  // The name is a pool block owned by this message. The demux has finished with it once
  // open_steps() returns, so it is released here, also when the pipe was idle and nothing was
  // opened.
  p.open_name = nullptr;
  p.open_sel = p.open_rot = p.open_zoom = 0;
  if (name != nullptr) plyr_mpl_rel(name);
}

// ---- zoom, rotation, fade

const int kPanMap[5][4] = {{1, 0, 0, 1}, {0, 1, -1, 0}, {0, -1, 1, 0}, {-1, 0, 0, -1}, {-1, 0, 0, 1}};

// Turns a pan given in screen directions into the picture's own axes. With rotation code 1, dx 10
// and dy 0 leave cx alone and take 10 from cy. Codes above 4 pan as if unrotated. The centre may
// leave the picture here; rescale_calc() brings it back.
void move_centre(plyr_photo_ctx& p, int dx, int dy) {
  const auto& m = kPanMap[p.dec.rotation <= 4 ? p.dec.rotation : 0];
  p.cx += m[0] * dx + m[1] * dy;
  p.cy += m[2] * dx + m[3] * dy;
}

void zoom_pan(VP_INT arg, void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  auto* rec = reinterpret_cast<std::uint32_t*>(arg);
  if (rec == nullptr) return;
  // The pan is two signed 16-bit halves, x on top: 0xfff60014 is 10 to the left (-10) and 20 down
  // the other axis (+20). Both words are read before the block is released.
  const std::uint32_t xy = rec[0], zoom = rec[1];
  plyr_mpl_rel(rec);
  if (disp_state(ctx) != PBMGR_PHOTO_DECODED || p.ready == 0) {
    dly_tsk(100);
    return;
  }
  if (p.vout_reset > 0) dec_setup(p);
  set_disp_state(ctx, PBMGR_PHOTO_ZOOMING);
  wait_alpha_zero(p);
  move_centre(p, static_cast<std::int16_t>(xy >> 16), static_cast<std::int16_t>(xy & 0xffffu));
  p.zoom = static_cast<std::int32_t>(zoom);
  p.rescale = plyr_photo_rescale{};
  bool any = false;
  for (int ch = 0; ch < 2; ++ch)
    if (p.vout_en[static_cast<std::size_t>(ch)] != 0) any = true, rescale_calc(p, ch);
  if (!any) {
    printk("plyr_photo_zoom(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
  } else {
    const int n = decoded_count();
    // Tells the DSP to use the picture it already holds, because only the scale and centre
    // changed. The fitted windows in p.win are reused for the same reason.
    p.dec.already = 1;
    decode_and_show(p, n, true);
  }
  set_disp_state(ctx, PBMGR_PHOTO_DECODED);
  mw_send_msg(0x4004000au);
}

void rotate(VP_INT arg, void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  const auto code = static_cast<std::uint8_t>((static_cast<std::uint32_t>(arg) >> 12) & 0xfu);
  if (disp_state(ctx) != PBMGR_PHOTO_DECODED || p.ready == 0) {
    dly_tsk(100);
    return;
  }
  if (p.vout_reset > 0) dec_setup(p);
  // Stored even when a fade is set, though the function then returns without decoding. The new
  // rotation shows at the next redecode or output change; an open replaces it with its own.
  p.dec.rotation = code;
  if (p.setup.cross_fade_alpha_start != 0 || p.setup.cross_fade_alpha_step != 0) return;
  set_disp_state(ctx, PBMGR_PHOTO_ROTATING);
  if (!refit(p, on_rom(p.name.data()))) {
    printk("plyr_photo_rotate(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
  } else {
    const int n = decoded_count();
    // Unlike a zoom, a rotation needs the picture decoded again, from the bits dec.start and
    // dec.end still mark in the ring.
    p.dec.already = 0;
    decode_and_show(p, n, true);
  }
  set_disp_state(ctx, PBMGR_PHOTO_DECODED);
}

void redecode(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  set_disp_state(ctx, PBMGR_PHOTO_DECODING);
  wait_alpha_zero(p);
  if (!refit(p, on_rom(p.name.data()))) {
    printk("plyr_photo_redecode(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
  } else {
    const int n = decoded_count();
    p.dec.already = 0;
    decode_and_show(p, n, true);
  }
  set_disp_state(ctx, PBMGR_PHOTO_DECODED);
}

void set_fade(VP_INT arg, void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  auto* rec = reinterpret_cast<std::int32_t*>(arg);
  if (rec == nullptr) return;
  const std::int32_t level = rec[0], ms = rec[1];
  plyr_mpl_rel(rec);
  // Both -1 and both 0 switch the fade off. They differ further down: only the pair of zeros also
  // decodes the current picture again at once.
  const bool none = (level == -1 && ms == -1) || (level == 0 && ms == 0);
  std::uint32_t frames = 0;
  if (!none) frames = plyr_photo_fade_frames(static_cast<std::uint32_t>(ms), out_cfg(0).rate);
  if (none || frames == 0) {
    // Shorter than one frame: no fade.
    p.setup.cross_fade_alpha_start = p.setup.cross_fade_alpha_step = p.setup.cross_fade_total_frames = 0;
  } else {
    p.setup.cross_fade_alpha_start = static_cast<std::uint32_t>(level);
    // The alpha falls by at least 1 per frame. Level 128 over 1000 ms at rate code 1 gives 59
    // frames and a step of 2; level 32 would give 0 and is raised to 1.
    p.setup.cross_fade_alpha_step = std::max<std::uint32_t>(static_cast<std::uint32_t>(level) / frames, 1);
    p.setup.cross_fade_total_frames = frames;
  }
  p.fade_ms = ms;
  // The DSP gets the new values now only when a picture is settled and no output reset is running.
  // Otherwise they wait in p.setup for the next dec_setup().
  if (disp_state(ctx) == PBMGR_PHOTO_DECODED && p.vout_reset <= 0) {
    plyr_stop_decode();
    dec_setup(p);
    if (level == 0 && ms == 0) redecode(ctx);
  }
}

void vout_changed(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  if (p.obj <= 0) return;
  for (std::uint32_t s = disp_state(ctx); s != PBMGR_PHOTO_DECODED && s != PBMGR_PHOTO_READY; s = disp_state(ctx))
    dly_tsk(10);
  if (p.ready == 0) return;
  printk("PBMGR photo vout changed");
  set_disp_state(ctx, PBMGR_PHOTO_DECODING);
  wait_alpha_zero(p);
  // Must come before refit(): it refreshes vout_en, so that the picture is fitted to the outputs
  // as they are after the change.
  dec_setup(p);
  if (refit(p, on_rom(p.name.data()))) {
    const int n = decoded_count();
    p.dec.already = 1;
    decode_and_show(p, n, false);
  } else {
    printk("plyr_photo_vout_changed(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
  }
  set_disp_state(ctx, PBMGR_PHOTO_DECODED);
}

void vout_reset_done(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  // Resets can overlap, each counted up by 0xc000021d or 0xc000021e. Only the last one to finish
  // shows the picture again, and not while a change is pending, as the open fits its picture
  // itself.
  --p.vout_reset;
  const std::uint32_t s = disp_state(ctx);
  if (p.vout_reset <= 0 && p.change_pending == 0 && s != PBMGR_PHOTO_IDLE && s != PBMGR_PHOTO_READY)
    vout_changed(ctx);
}

int stm(std::uint32_t cmd, VP_INT arg, void* ctx) {
  // Each message noted as "player" before it runs (its payloads still held):
  // the applications' tests see what reached the photo player.
  int noted = 0;
  mw_pending_note("player", cmd, player_of(ctx), arg, &noted);
  // transition() takes the output lock itself, so it is called before the lock below is taken.
  if (cmd & 0x100u) {
    transition(cmd, arg, ctx);
    return 0;
  }
  plyr_photo_ctx& p = ph(ctx);
  FlagLock l(PLYR_EV_VOUT);
  switch (cmd & ~0x30000u) {
    case 0xc000042eu: open_picture(arg, ctx); break;
    case 0xc000042fu: zoom_pan(arg, ctx); break;
    case 0xc0000430u: set_fade(arg, ctx); break;
    case 0xc0000431u:
      p.setup.cross_fade_alpha_start = p.setup.cross_fade_alpha_step = p.setup.cross_fade_total_frames = 0;
      p.fade_ms = 0;
      break;
    case 0xc0000432u: rotate(arg, ctx); break;
    case 0xc0000433u: {
      const std::uint32_t s = disp_state(ctx);
      if (s != PBMGR_PHOTO_IDLE && s != PBMGR_PHOTO_READY) close_picture(ctx);
      break;
    }
    // Ends a pending change in two steps: after 200 ms it clears the mark and posts 0xc000040f, so
    // the counter goes down in a later message. 0xc0000410 does both at once, without the delay.
    case 0xc000040eu:
      dly_tsk(200);
      p.change_pending = 0;
      plyr_post_msg(0xc000040fu, player_of(ctx), 0);
      break;
    case 0xc000040fu: vout_reset_done(ctx); break;
    case 0xc0000410u:
      p.change_pending = 0;
      vout_reset_done(ctx);
      break;
    default: break;
  }
  return 0;
}

// ---- synchronous commands

int capture_prepare(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  if (disp_state(ctx) != PBMGR_PHOTO_DECODED) {
    printk("plyr_photo_state_func(): No picture is decoded.");
    return -1;
  }
  if (p.freeze != 3) {
    printk("plyr_photo_state_func(): Not in freeze display mode.");
    return -1;
  }
  // The capture needs the memory, so the decode object is given up while the frozen picture stays
  // on the screen. The STILL_CAPTURE state then keeps zoom and rotation out until capture_end().
  delete_object(p);
  dly_tsk(10);
  set_disp_state(ctx, PBMGR_PHOTO_STILL_CAPTURE);
  return 0;
}

int capture_end(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  if (disp_state(ctx) != PBMGR_PHOTO_STILL_CAPTURE) {
    printk("plyr_photo_state_func(): Not in PBMGR_PHOTO_STILL_CAPTURE state.");
    return -1;
  }
  int r = 0;
  int i = 0;
  // The room lent to the capture may come back late, so sizing is tried for about 3 seconds. On
  // failure the state still returns to DECODED with obj at -1, and the next open tries to size a
  // buffer again.
  while (!size_buffer(p)) {
    if (++i >= 300) {
      printk("Cannot wait other module release iav buffer");
      r = -1;
      break;
    }
    dly_tsk(10);
  }
  dec_setup(p);
  set_disp_state(ctx, PBMGR_PHOTO_DECODED);
  return r;
}

void frame_info(const plyr_photo_ctx& p, VP_INT arg) {
  auto* out = reinterpret_cast<plyr_photo_frame_info*>(arg);
  if (out == nullptr) return;
  *out = plyr_photo_frame_info{};
  out->width = static_cast<std::uint16_t>(p.pic_w);
  out->height = static_cast<std::uint16_t>(p.pic_h);
  out->flag = 1;
  out->thumb_w = 160;
  out->thumb_h = 120;
  plyr_photo_thumb_offsets(static_cast<std::uint32_t>(p.pic_w), static_cast<std::uint32_t>(p.pic_h), &out->thumb_x,
                           &out->thumb_y);
  out->bg_y = 0;
  out->bg_cb = out->bg_cr = 0x80;
  // The name points into the context and is not a copy: closing the picture clears it and the next
  // open overwrites it.
  out->name = p.name.data();
  out->limit = 0x7fffffffu;
  out->exif = p.exif;
}

int state_func(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  const auto v = static_cast<std::uint32_t>(arg);
  switch (cmd) {
    case 0xc0000200u:
      plyr_still_wait_vout_reset(&p.vout_reset, "plyr_photo_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
      return 0;
    case 0xc0000204u: p.zoom_base = v; return 0;
    case 0xc0000208u: {
      // This takes the output lock, so the answer waits until a message in progress has ended.
      // 0xc0000209 below does not, and shows the display state in the middle of one.
      FlagLock l(PLYR_EV_VOUT);
      return static_cast<int>(p.pipe.state);
    }
    case 0xc0000209u: return static_cast<int>(disp_state(ctx));
    case 0xc000020du: p.nav_mode = v; return 0;
    case 0xc000020eu: p.nav_place = v; return 0;
    case 0xc0000212u: {
      const auto* impl = reinterpret_cast<const plyr_photo_postproc_impl*>(arg);
      if (impl == nullptr) {
        printk("mw_postproc_register: impl == NULL.");
        return -1;
      }
      // The index returned is the one 0xc0000213 and 0xc0000214 take to enable or disable the
      // plug-in. Only the pointer is stored, so the plug-in must outlive its registration.
      for (int i = 0; i < PLYR_PHOTO_SLOTS; ++i)
        if (p.pp[static_cast<std::size_t>(i)] == nullptr) {
          p.pp[static_cast<std::size_t>(i)] = impl;
          return i;
        }
      return 0;
    }
    case 0xc0000213u:
    case 0xc0000214u:
      if (v >= PLYR_PHOTO_SLOTS) return -1;
      p.pp_enabled[v] = cmd == 0xc0000213u ? 1 : 0;
      return 0;
    case 0xc0000215u: {
      const auto* rec = reinterpret_cast<const std::int32_t*>(arg);
      // A record starting with 0 carries nine coefficients and three offsets; null or any other
      // first word restores the defaults. Clearing csc_default makes rescale_calc() apply the
      // matrix from then on.
      if (rec != nullptr && rec[0] == 0) {
        std::copy(rec + 1, rec + 10, p.csc.coef);
        std::copy(rec + 10, rec + 13, p.csc.offset);
      } else {
        p.csc = plyr_csc_rec{{880, 0, 0, 0, 1024, 0, 0, 0, 1024}, {16, 128, 128}};
      }
      p.csc_default = 0;
      return 0;
    }
    case 0xc0000219u:
      if (p.pipe.format_count >= PLYR_MAX_FORMATS) return 0;
      p.pipe.formats[static_cast<std::size_t>(p.pipe.format_count++)] = static_cast<std::int32_t>(arg);
      return 1;
    case 0xc000021bu: {
      auto* req = reinterpret_cast<VP_INT*>(arg);
      if (req == nullptr) return 0;
      // Noted: which file an open asked this player about.
      int noted = 0;
      mw_pending_note("player", cmd, player_of(ctx), arg, &noted);
      const mw_format_ops* fmt = nullptr;
      const int r = plyr_find_format(reinterpret_cast<const char16_t*>(req[0]), p.pipe.format_count,
                                     p.pipe.formats.data(), &fmt);
      *reinterpret_cast<const mw_format_ops**>(req[1]) = fmt;
      return r == 1 ? 1 : 0;
    }
    case 0xc000021cu: {
      const auto* rec = reinterpret_cast<const std::uint32_t*>(arg);
      if (rec == nullptr) return -1;
      const auto reserve = static_cast<std::uint8_t>(rec[1]);
      // In 64 bits: a large extra reserve must not wrap to a small minimum.
      const std::uint64_t minimum = std::uint64_t{rec[2]} + kDescLen + (reserve ? kTranscodeWork : 0);
      // The limit must be larger than the reserves, or plyr_still_size_buffer() could never
      // succeed. On refusal all three old values stay; accepted ones count from the next time a
      // buffer is sized.
      if (rec[0] <= minimum) {
        printk("PLYR_PHOTO_FUNC: iav max sz %d is smaller than min sz %d Bytes", static_cast<int>(rec[0]),
               static_cast<int>(minimum));
        return -1;
      }
      p.buf_limit = rec[0];
      p.transcode_reserve = reserve;
      p.extra_reserve = rec[2];
      return 0;
    }
    case 0xc000021du: {
      FlagLock l(PLYR_EV_VOUT);
      ++p.vout_reset;
      plyr_stop_decode();
      return 0;
    }
    case 0xc000021eu:
      ++p.vout_reset;
      plyr_stop_decode();
      return 0;
    case 0xc0000220u: return capture_prepare(ctx);
    case 0xc0000221u: return capture_end(ctx);
    case 0xc0000222u: frame_info(p, arg); return 0;
    case 0xc0000223u:
      // Most significant byte first: 0x010f0b00 gives 1, 15, 11, 0, the same values init() sets.
      p.nav_frame = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      return 0;
    case 0xc0000225u:
      // Two bits per direction. Bit 5 alone gives 0 (top), bit 4 alone 2 (bottom), neither or both
      // 1 (centre); bits 1 and 0 do the same for left and right. So 0x21 puts the window at the
      // top right.
      p.align_v = static_cast<std::uint8_t>(1 - ((v >> 5) & 1) + ((v >> 4) & 1));
      p.align_h = static_cast<std::uint8_t>(1 - ((v >> 1) & 1) + (v & 1));
      return 0;
    case 0xc0000226u: p.fit_mode = v == 1 ? 1 : 0; return 0;
    case 0xc0000229u: p.fill = static_cast<std::uint8_t>(v); return 0;
    default: return 0;
  }
}

int init(void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  p = plyr_photo_ctx{};
  printk("Player photo pipeline controller ready");
  printk("Playback photo manager ready");
  p.zoom_base = 0x100;
  p.buf_limit = 0xffffffffu;
  p.transcode_reserve = 1;
  p.extra_reserve = 0x80000;
  p.obj = -1;
  p.csc_default = 1;
  p.csc = plyr_csc_rec{{880, 0, 0, 0, 1024, 0, 0, 0, 1024}, {16, 128, 128}};
  p.nav_frame = {1, 15, 11, 0};
  p.align_v = p.align_h = 1;
  p.fit_mode = 1;
  p.fit_zoom = 0x100;
  p.freeze = 0;
  // These are the flags FlagLock uses for the output and display state locks. They are set last,
  // so that nobody gets a lock before the defaults are in place.
  plyr_set_flag(PLYR_EV_VOUT | PLYR_EV_PHOTO);
  return 0;
}

int no_param(std::uint32_t, VP_INT, void*) { return -1; }
int none() { return -1; }

// ---- demux

int demux_init(void* ctx) {
  plyr_photo_demux_part& d = ph(ctx).dmx;
  d = plyr_photo_demux_part{};
  return plyr_still_demux_init(&d.inited, &d.mutex);
}

int demux_param(std::uint32_t, VP_INT, void* ctx) { return plyr_still_demux_param(ph(ctx).dmx.mutex); }

// One picture of the file into the decode object; every end gives demux
// done, a failure through the record's error flag.
void demux_read(VP_INT arg, void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  auto* req = reinterpret_cast<VP_INT*>(arg);
  if (req == nullptr) return;
  const auto* name = reinterpret_cast<const char16_t*>(req[0]);
  const auto sel = static_cast<std::uint32_t>(req[1]);
  plyr_mpl_rel(req);
  // The selector from the open flags becomes the feed mode. It must agree with the size chosen in
  // open_steps().
  const std::uint32_t mode = sel == 1u << 24 ? EXIF_FEED_SCREEN : sel == 2u << 24 ? EXIF_FEED_THUMB : EXIF_FEED_FULL;
  plyr_still_read_image(name, mode, p.dmx.stream, p.resolved.data(), "plyr_photo_demux_handler", "fmt");
  plyr_set_flag(PLYR_EV_DEMUX_DONE);
}

int demux_handler(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_photo_ctx& p = ph(ctx);
  // Held for the whole read, so plyr_still_demux() cannot raise the generation while a request is
  // being worked on.
  FlagLock l(PLYR_EV_DEMUX);
  switch (cmd) {
    case 0xc0000807u:
      p.dmx.ack_gen = p.dmx.gen;
      plyr_set_flag(PLYR_EV_DEMUX_DONE);
      break;
    case 0xc0000810u: demux_read(arg, ctx); break;
    default: break;
  }
  return 0;
}

int demux_func(std::uint32_t, VP_INT, void*) { return 0; }

}  // namespace

bool plyr_still_layer_on(int ch) { return mw_display_cmd(0xb7000008u, ch, 1) != 0; }

bool plyr_still_size_buffer(std::uint32_t limit, std::uint64_t reserve, std::int32_t* obj, std::uint32_t* bits_len) {
  const int free_now = AMP_system_cmd(0xb0000013u, 0xffff, 0);
  // The object itself comes from the IAV pool: its largest block bounds it too.
  const std::uint32_t avail = std::min({free_now > 0 ? static_cast<std::uint32_t>(free_now) : 0u, limit, iav_mpl_ref()});
  if (avail <= reserve) return false;
  // Rounded down to a multiple of 8 KB. With 4000000 bytes available and 1311744 reserved, 2688256
  // remain and 2686976 are used. Less than 8 KB left gives 0, and no object is made.
  const auto bits = static_cast<std::uint32_t>((avail - reserve) & ~std::uint64_t{0x1fff});
  const int id = bits != 0 ? iavobj_create(bits, kDescLen) : 0;
  if (id <= 0) return false;
  *obj = id;
  *bits_len = bits;
  return true;
}

void plyr_still_wait_vout_reset(const std::int32_t* count, const char* message) {
  for (int i = 0; i < 3000; ++i) {
    std::int32_t n = 0;
    {
      // The lock is held only to read the counter and dropped before the delay. Held across the
      // loop it would keep out the messages that count the resets down.
      FlagLock l(PLYR_EV_VOUT);
      n = *count;
    }
    if (n <= 0) return;
    dly_tsk(1);
  }
  printk("%s", message);
}

bool plyr_still_demux(std::uint32_t code, std::int32_t player, VP_INT arg, std::uint32_t* gen) {
  {
    FlagLock l(PLYR_EV_DEMUX);
    ++*gen;
  }
  dly_tsk(17);
  // False means the argument was not taken and the caller still owns it. Once posted it belongs to
  // the demux task, and true says only that the request ran: whether the picture was read is in
  // the image record.
  if (plyr_post_demux_msg(code, player, arg) != 0) return false;
  plyr_wait_flag(PLYR_EV_DEMUX_DONE);
  if (plyr_post_demux_msg(0xc0000807u, player, 0) == 0) plyr_clear_wait_flag(PLYR_EV_DEMUX_DONE);
  return true;
}

void plyr_still_read_image(const char16_t* name, std::uint32_t mode, const mw_stream_ops* stream,
                           const mw_format_ops* const* resolved, const char* who, const char* op) {
  fmt_image_t* img = fmt_cache_image(name);
  if (img == nullptr) return;
  STREAM_CONTEXT handle{};
  img->p_source.ops = stream;
  img->p_source.handle = &handle;
  const mw_format_ops* fmt = nullptr;
  ctx_format_t* fctx = nullptr;
  if (plyr_find_format_ops(name, PLYR_MAX_FORMATS, resolved, &fmt) != 1 || fmt == nullptr) {
    printk("%s: Can not get registered format", who);
    img->err = 1;
  } else if ((fctx = fmt_alloc_context()) == nullptr) {
    img->err = 1;
  } else {
    fctx->kind = FMT_KIND_IMAGE;
    fctx->record = img;
    fctx->instance = nullptr;
    if (fmt->open(fctx) < 0) {
      printk("%s(): %s->open() fail.", who, op);
      // A context whose open or process failed is still closed, and then released below like one
      // that succeeded.
      fmt->close(fctx);
      img->err = 1;
    } else if (fmt->process(fctx, mode, 0, 0) < 0) {
      printk("%s(): exifdemux_func->process() fail.", who);
      fmt->close(fctx);
      img->err = 1;
    } else if (fmt->close(fctx) < 0) {
      printk("%s(): exifdemux_func->close() fail.", who);
      img->err = 1;
    }
    fmt_release_context(fctx);
  }
  // The stream handle was local to this request.
  img->p_source.handle = nullptr;
}

plyr_photo_ctx& plyr_photo_of(void* ctx) { return *static_cast<plyr_photo_ctx*>(plyr_ctx_body(ctx)); }

std::uint32_t plyr_photo_fade_frames(std::uint32_t ms, std::uint32_t rate_code) {
  // 180000 x ms in 64 bits: long fades do not wrap.
  const std::uint64_t t = std::uint64_t{180000} * ms;
  std::uint64_t per = 0;
  if (rate_code == 0) per = 6006;
  else if (rate_code == 1) per = 3003;
  else per = 180000 / rate_code;
  if (per == 0) return 0;
  return static_cast<std::uint32_t>(t / per / 1000);
}

void plyr_photo_thumb_offsets(std::uint32_t width, std::uint32_t height, std::uint16_t* x, std::uint16_t* y) {
  *x = *y = 0;
  if (height == 0 || width == 0) return;
  // Compares the shape with 4:3, which is 0x15555 in 16.16. A 1920 x 1080 picture is wider and
  // fills 90 of 120 lines, so y is 15; 1080 x 1920 fills 67 of 160 columns, so x is 46. 4000 x
  // 3000 matches exactly and keeps 0, 0.
  const std::uint64_t ratio = (std::uint64_t{width} << 16) / height;
  if (ratio > 0x15555u) *y = static_cast<std::uint16_t>((120 - height * 160 / width) / 2);
  else if (ratio < 0x15555u) *x = static_cast<std::uint16_t>((160 - width * 120 / height) / 2);
}

const plyr_pipeline_ops plyr_photo_pipeline{init, no_param, no_param, stm, state_func};
const plyr_demux_ops plyr_photo_demux{demux_init, none, none, demux_param, demux_param, demux_handler, demux_func, none};
const std::size_t plyr_photo_body = sizeof(plyr_photo_ctx);

int plyr_still_demux_init(std::uint32_t* inited, std::int16_t* mutex) {
  T_CMTX cm{TA_TFIFO, 0};
  const ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("dmgr_init: can't create mutex");
    return -1;
  }
  *mutex = static_cast<std::int16_t>(m);
  printk("DeMux manager ready");
  *inited = 1;
  // Set only once the mutex exists. After a failure the flag stays as it was and the caller's
  // fields are untouched.
  plyr_set_flag(PLYR_EV_DEMUX);
  return 0;
}

int plyr_still_demux_param(std::int16_t mutex) {
  if (mutex > 0) {
    // Locking and unlocking at once changes nothing itself; it only makes the caller wait for the
    // current holder. Without a mutex there is nothing to wait for, and the answer is -1 either
    // way.
    loc_mtx(mutex);
    unl_mtx(mutex);
  }
  return -1;
}
