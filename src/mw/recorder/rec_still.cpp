// Still pictures: the DSP's capture and JPEG set-up shared by the photo and
// audio-video kinds, and the audio-video kind's stills (a capture from the
// sensor, a picture from memory, and the actions of the still states).
#include "rec_still.h"

#include <cstring>

#include "dsp/cmd_params.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw/pending.h"
#include "mw/rec_config.h"
#include "mw/rec_mux.h"
#include "mw/rec_photo.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "rec_actions.h"
#include "rec_av_ctx.h"
#include "rec_av_extras.h"
#include "sys/clk.h"
#include "sys/printk.h"
#include "sys/le.h"

namespace {

using le::put16;
using le::put32;

constexpr std::uint16_t kThumbW = 160, kThumbH = 120;
constexpr std::uint32_t kDescBytes = 0x800;  // a picture from memory: one picture and its thumbnail
constexpr std::uint32_t kCaptureDescBytes = 0x1000;
constexpr TMO kFlagWaitMs = 10000;
constexpr std::uint32_t kRecFlagMuxIdle = 0x10000u, kRecFlagThumbCfg = 0x400u, kRecFlagQuality = 0x10u;
constexpr std::uint32_t kRecFlagRawEnd = 0x8000000u, kRecFlagHandover = 0x2000000u;
constexpr std::uint32_t kResStill = 0xb8008008u;
constexpr std::uint32_t kStillKind = 7;  // the still output of 0xba002015 / 0xba002020
constexpr std::uint32_t kMaskPhys = 0x0fffffffu;
// Instance bits a capture clears: still pipeline in capture, and the
// raw, encoded and complete marks of the pictures.
constexpr std::uint32_t kInstCapture = 0x8u, kInstRaw = 0x40000u, kInstEncoded = 0x80000u, kInstDone = 0x100000u;

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<std::uint32_t>(t.ltime);
}

int mmgr_post(const rec_av_ctx_t& c, std::uint32_t code) {
  const ID q = mw_mmgr_queue();
  if (q <= 0) return -1;
  return snd_mqueue(q, static_cast<VP_INT>(code), 0, static_cast<VP_INT>(c.pipe));
}

const rec_output_t& output_of(const rec_av_ctx_t& c, std::uint32_t kind) {
  for (std::size_t k = 0; k < std::size(REC_OUTPUT_KINDS); ++k)
    if (REC_OUTPUT_KINDS[k] == kind) return c.enc.other[k];
  return c.enc.other[0];
}

int free_kb() {
  const int f = mw_get_root_free_space();
  return f < 0 ? 0 : f;
}

// The object of one picture sized from the free IAV memory: a multiple of
// 8 KB (at most 0x1ffe000), its threshold leaving the picture's size.
int make_picture_object(rec_av_ctx_t& c, std::uint32_t required_kb, std::uint32_t descs) {
  if (c.enc.jobj > 0) iavobj_delete(c.enc.jobj);
  c.enc.jobj = 0;
  std::uint32_t bits = c.enc.cbits;
  if (bits == 0) bits = rec_photo_jpeg_bits(iav_mpl_ref());
  const std::uint32_t reserve = required_kb << 10;
  c.enc.cthres = bits > reserve ? bits - reserve : 0;
  const int obj = bits == 0 ? -1 : iavobj_create(bits, c.enc.cdescs != 0 ? c.enc.cdescs : descs);
  if (obj <= 0) {
    printk("RECORDER: no IAV object for %x bytes of JPEG", bits);
    return -1;
  }
  c.enc.jobj = obj;
  return 0;
}

// A picture context of the instance for the pictures of `out`, prepared:
// the caller arms it (MMGR_MSG_CAPTURE) once the DSP took the capture, or
// gives it back (mmgr_cancel_photo).
int prepare_pictures(rec_av_ctx_t& c, int instance, const rec_output_t& out, std::uint16_t w, std::uint16_t h,
                     std::uint32_t pictures, std::uint8_t reference = rec_core()->param_8004,
                     std::uint16_t thm_w = kThumbW, std::uint16_t thm_h = kThumbH) {
  mux_image_req_t req{};
  req.object = static_cast<std::uint32_t>(c.enc.jobj);
  req.width = w, req.height = h;
  req.thm_width = thm_w, req.thm_height = thm_h;
  req.instance = static_cast<std::uint8_t>(instance);
  req.reference = reference;
  req.format_id = static_cast<std::uint16_t>(out.format_id);
  req.stream_type = static_cast<std::uint8_t>(out.stream_id);
  req.mode = c.capture_flag == 1 ? MUX_IMG_RAW : MUX_IMG_NORMAL;
  req.pictures = static_cast<std::uint8_t>(pictures == 0 ? 1 : pictures);
  rec_still_extension(out.extension, req.extension);
  return mmgr_init_photo(&req, instance);
}

// The card's room for the stills of a capture: the format's own need, but
// at least a byte a pixel of each picture (the muxers' figure is a file's
// overhead, not its picture).
int still_space_ok(const rec_av_ctx_t& c, std::uint32_t format_id, std::uint32_t stream_id) {
  std::uint16_t w = 0, h = 0;
  rec_still_picture_size(c.tune.still_size[0], c.tune.still_size[1], &w, &h);
  int pass = 1;
  if (mw_stream_cmd(0xb2060008u, static_cast<VP_INT>(stream_id), 0) == 1) {
    // {width, height, count}, sized as the movie's request so that any
    // muxer reads it in bounds.
    std::uint32_t req[sizeof(fmt_space_req_t) / 4] = {w, h, rec_core()->param_8006 != 0 ? 1u : c.tune.still_count};
    if (req[2] == 0) req[2] = 1;
    const int own = mw_format_cmd(0xb3000118u, static_cast<VP_INT>(format_id), reinterpret_cast<VP_INT>(req));
    const int pictures = static_cast<int>(std::uint32_t{w} * h / 1024 * req[2]);
    const int need = own > pictures ? own : pictures;
    const int have = free_kb();
    rec_core()->min_space_kb = static_cast<std::uint32_t>(need);
    if (have < need) {
      printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", have, need);
      pass = 0;
    }
  }
  rec_core()->space_ok = static_cast<std::uint8_t>(pass);
  return pass;
}

// A raw capture that takes no picture: its caller hears of it now (no
// addresses) instead of waiting for the picture. False for other captures.
bool raw_capture_abandoned(const rec_av_ctx_t& c) {
  if (c.capture_flag != 1) return false;
  rec_core_set_raw_addrs(0, 0, 0);
  recorder_set_flags(REC_FLAG_RAW_DONE);
  return true;
}

// The image pipeline's capture flag of its raw encode capture.
constexpr std::uint32_t kImgRawEncode = 0x2u;
// The image side's own raw captures name their kind in the mode's low bits
// (0x21 still, 0x20 video): its capture flags of a bad-pixel raw frame.
constexpr std::uint32_t kImgRawFrame = 0x21u;
bool raw_to_yuv(const rec_av_ctx_t& c) { return rec_av_raw_to_yuv(c); }

ER inst_wait(const rec_av_ctx_t& c, std::uint32_t bits, TMO ms) { return rec_inst_wait(c.flag, bits, ms); }

// The hand-over wait after a still: the review time left, cut short when
// 0xba00204f sets the hand-over flag.
void wait_handover(std::uint32_t ms) {
  recorder_set_flags(kRecFlagHandover);
  recorder_wait_flags(kRecFlagHandover, kFlagWaitMs);
  if (rec_core()->space_ok == 0) return;
  for (std::uint32_t i = 0; i < ms && recorder_ref_flags(kRecFlagHandover) != 0; ++i) dly_tsk(1);
}

// The still-processing record of a picture in memory, as the DSP takes it.
void fill_proc(dsp_still_proc_param_t& sp, const rec_mem_picture_t& pic, int obj, std::uint32_t fit_mode,
               const rec_thumb_spec_t& thumb) {
  sp = dsp_still_proc_param_t{};
  sp.head[0] = 5;  // output: main and thumbnail
  sp.head[1] = pic.input_format;
  sp.head[2] = pic.output_select;
  sp.head[3] = pic.resolution;
  put32(sp.head + 4, pic.luma & kMaskPhys);
  put32(sp.head + 8, pic.chroma & kMaskPhys);
  put16(sp.head + 12, pic.pitch);
  sp.input_chroma_pitch = pic.chroma_pitch;
  std::uint8_t* m = sp.mid;  // from the input height on
  put16(m + 0, pic.height);
  put16(m + 2, pic.width);
  std::uint16_t w = pic.width, h = pic.height;
  std::uint32_t cx = std::uint32_t{pic.width} / 2 << 16, cy = std::uint32_t{pic.height} / 2 << 16;
  if (pic.width != 0) {
    mw_fit_window_t f{};
    f.align = 4;
    f.cur_kind = f.target_kind = static_cast<std::uint8_t>(fit_mode);
    f.width = pic.width, f.height = pic.height;
    f.centre_x = cx, f.centre_y = cy;
    mw_fit_window(&f);
    w = f.width_copy != 0 ? f.width_copy : w;
    h = f.height_copy != 0 ? f.height_copy : h;
    cx = f.centre_x, cy = f.centre_y;
  }
  put16(m + 4, w), put16(m + 6, h);    // main
  put16(m + 8, w), put16(m + 10, h);   // encode
  put16(m + 16, w), put16(m + 18, h);  // preview
  put16(m + 20, thumb.width), put16(m + 22, thumb.height);
  put32(m + 24, cx), put32(m + 28, cy);
  put32(m + 32, 0x10000u), put32(m + 36, 0x10000u);
  sp.obj = static_cast<std::uint32_t>(obj);
  sp.thumbnail_active_h = thumb.active_height;
}

// A failed picture from memory: the pipelines hear of it and its context
// is given up.
int memory_picture_failed(const rec_av_ctx_t& c) {
  mw_recorder_cmd(c.capture_flag == 0 ? 0xba000047u : 0xba000049u, 0, 0);
  rec_stm_send(REC_STM_CAPTURE_DONE, 0, 0);
  return 0;
}

// A still MJPEG burst: a JPEG object for all its pictures (and one more
// for the DSP's run-out margin), the still-MJPEG picture context armed,
// the image pipeline in its video mode and the DSP's MJPEG run of that
// many pictures. The context writes a file a picture, deletes the object
// and tells the state machine (0xba00008b). -1 with everything given back.
int still_mjpeg(rec_av_ctx_t& c, int instance) {
  clr_flg(c.flag, ~REC_INST_MJPEG_STARTED);
  c.mux.piv_busy = 2;
  {
    // The picture before is written, and no one changes the capture or
    // MJPEG set-up while the run is prepared.
    const RecFlagHold idle(kRecFlagMuxIdle), pic(0x200u), mjpeg(0x80u);
    if (!idle.held()) {
      printk("RECORDER: the picture before is still being written");
      c.mux.piv_busy = 0;
      return -1;
    }
  }
  const std::uint32_t pictures = c.tune.still_count == 0 ? 1 : c.tune.still_count;
  const std::uint32_t w = c.enc.pre.encode_w, h = c.enc.pre.encode_h;
  const rec_output_t& out = output_of(c, 8);
  std::uint64_t bits = std::uint64_t{pictures + 1} * w * h & ~std::uint64_t{0x1fff};
  const std::uint32_t descs = ((pictures + 1) * 16 + 0x1fffu) & ~0x1fffu;
  std::uint64_t space = iav_mpl_ref();
  if (mw_stream_cmd(0xb2060008u, static_cast<VP_INT>(out.stream_id), 0) == 1) space = space > 0x40000 ? space - 0x40000 : 0;
  if (space < bits) {
    printk("IAV space is not enough, photo maybe invalid");
    bits = space & ~std::uint64_t{0x1fff};
  }
  if (bits > 0x1ffe000u) bits = 0x1ffe000u;
  const std::uint64_t reserve = std::uint64_t{w} * h / 1024 * 1024;
  c.enc.cthres = static_cast<std::uint32_t>(bits > reserve ? bits - reserve : 0);
  if (c.enc.jobj > 0) iavobj_delete(c.enc.jobj);
  c.enc.jobj = bits == 0 ? -1 : iavobj_create(static_cast<std::uint32_t>(bits), descs);
  const auto fail = [&c](const char* why) {
    printk("%s", why);
    if (c.enc.jobj > 0) {
      iavobj_clear_frame_thres(c.enc.jobj);
      iavobj_clear_mem_runout(c.enc.jobj);
      iavobj_delete(c.enc.jobj);
    }
    c.enc.jobj = 0;
    c.mux.piv_busy = 0;
    return -1;
  };
  if (c.enc.jobj <= 0) return fail("RECORDER: no IAV object for the MJPEG pictures");
  {
    const RecFlagHold q(kRecFlagQuality);
    if (rec_still_jpeg_setup(c.tune.quant, c.enc.jobj) != 0) return fail("RECORDER: JPEG encode set-up refused");
  }
  iavobj_set_frame_thres(static_cast<int>(mw_mmgr_queue()), c.enc.jobj, 1);
  iavobj_set_mem_runout(rec_stm_queue_id(), c.enc.jobj, 1, c.enc.cthres);
  c.mux.mjpeg_pictures = pictures;
  mux_image_req_t req{};
  req.object = static_cast<std::uint32_t>(c.enc.jobj);
  req.width = static_cast<std::uint16_t>(w), req.height = static_cast<std::uint16_t>(h);
  req.thm_width = kThumbW, req.thm_height = kThumbH;
  req.instance = static_cast<std::uint8_t>(instance);
  req.reference = static_cast<std::uint8_t>(rec_core()->param_8004);
  req.format_id = static_cast<std::uint16_t>(out.format_id);
  req.stream_type = static_cast<std::uint8_t>(out.stream_id);
  req.mode = MUX_IMG_NORMAL;
  req.pictures = static_cast<std::uint8_t>(pictures);
  rec_still_extension(out.extension, req.extension);
  if (mmgr_init_still_mjpeg(&req, instance) != 0) return fail("RECORDER: no picture context for the MJPEG pictures");
  mmgr_post(c, MMGR_MSG_STILL_MJPEG);
  const bool sensor = rec_core()->img_selector != 1;
  clr_flg(c.flag, ~0x10u);
  if (sensor) mw_simgmgr_cmd(0xb6000850u, 5, 0);
  else set_flg(c.flag, 0x10u);
  if (inst_wait(c, 0x10u, kFlagWaitMs) != E_OK) printk("RECORDER: image manager recording not confirmed");
  set_flg(c.flag, 0x10u);
  // Every frame from the next on, until the pictures are taken; with an
  // MJPEG frame interval one frame of each interval.
  const std::int32_t every = c.tune.mjpeg_ctl[0] > 1 ? c.tune.mjpeg_ctl[0] : 0;
  struct {
    std::uint32_t start, duration;
    std::uint8_t m, n;
  } run{0, pictures * static_cast<std::uint32_t>(every > 0 ? every : 1), static_cast<std::uint8_t>(every > 0 ? 1 : 0),
        static_cast<std::uint8_t>(every)};
  if (start_mjpeg_capture(&run) != 0) {
    mmgr_cancel_photo(instance);
    return fail("RECORDER: the DSP refused the MJPEG capture");
  }
  if (sensor) mw_simgmgr_cmd(0xb6000902u, 0, 0);
  c.enc.jobj = 0;  // the context's now: it deletes it after the last picture
  ++c.captures;
  if (inst_wait(c, REC_INST_MJPEG_STARTED, kFlagWaitMs) != E_OK) printk("RECORDER: MJPEG pictures not started");
  return 0;
}

}  // namespace

void rec_still_input_record(dsp_still_proc_param_t* sp, const rec_still_input_t& in, int obj) {
  *sp = dsp_still_proc_param_t{};
  const std::uint16_t w = in.width, h = in.height;
  sp->head[0] = 5;  // main and thumbnail
  put32(sp->head + 4, in.luma & kMaskPhys);
  put32(sp->head + 8, in.chroma == REC_STILL_NO_PICTURE ? REC_STILL_NO_PICTURE : in.chroma & kMaskPhys);
  put16(sp->head + 12, in.pitch);
  sp->input_chroma_pitch = in.chroma_pitch;
  std::uint8_t* m = sp->mid;  // from the input height on
  put16(m + 0, h), put16(m + 2, w);
  put16(m + 4, w), put16(m + 6, h);            // main
  put16(m + 8, w), put16(m + 10, h);           // encode
  put16(m + 12, w / 2), put16(m + 14, h / 2);  // chroma
  put16(m + 16, w), put16(m + 18, h);          // preview
  put16(m + 20, kThumbW), put16(m + 22, kThumbH);
  put32(m + 24, std::uint32_t{w} / 2 << 16), put32(m + 28, std::uint32_t{h} / 2 << 16);
  put32(m + 32, 0x10000u), put32(m + 36, 0x10000u);
  sp->obj = static_cast<std::uint32_t>(obj);
  sp->thumbnail_active_h = rec_thumb_active_height(w, h);
}

void rec_still_run_postproc(const void* const (&funcs)[4], const std::uint8_t (&modes)[4], std::uint32_t mode,
                            void* record) {
  for (std::size_t k = 0; k < 4; ++k) {
    if (modes[k] != mode || funcs[k] == nullptr) continue;
    const auto fn = *static_cast<const rec_photo_postproc_fn*>(funcs[k]);
    if (fn != nullptr) fn(mode, record);
  }
}

void rec_still_clean_picture(std::uint32_t addr, std::uint32_t bytes) {
  if (addr == 0 || addr == REC_STILL_NO_PICTURE || bytes == 0) return;
  const std::uint32_t len = (bytes + CACHE_LINE - 1) / CACHE_LINE * CACHE_LINE;
  if (void* p = dram_span(addr, len)) clean_d_cache_region(p, len);
}

bool rec_still_process_raw(const void* const (&funcs)[4], const std::uint8_t (&modes)[4], std::uint16_t want_w,
                           std::uint16_t want_h, rec_still_input_t* in, rec_photo_raw_rec_t* raw) {
  std::uint32_t addr = 0, pitch = 0, rw = 0, rh = 0;
  iav_get_raw_pic_info(&addr, &pitch, &rw, &rh);
  if (addr == 0 || addr == REC_STILL_NO_PICTURE) addr = iav_get_raw_pic_addr();
  std::uint16_t w = want_w, h = want_h;
  if (rw != 0 && rh != 0) w = static_cast<std::uint16_t>(rw), h = static_cast<std::uint16_t>(rh);
  // Bayer words of 16 bits: a row is at least twice the width.
  if (pitch < 2u * w) pitch = 2u * w;
  if (addr == 0 || addr == REC_STILL_NO_PICTURE || w == 0 || h == 0) return false;
  rec_photo_raw_rec_t r{};
  if (raw != nullptr && raw->count != 0) r = *raw;
  else r.addr[0] = addr, r.count = 1;
  r.width = w, r.pitch = pitch, r.height = h;
  rec_still_run_postproc(funcs, modes, 2, &r);
  for (std::uint32_t k = 0; k < r.count && k < REC_PHOTO_RAW_BUFFERS; ++k)
    rec_still_clean_picture(r.addr[k], r.pitch * r.height);
  *in = rec_still_input_t{r.addr[0], REC_STILL_NO_PICTURE, r.pitch, r.pitch, w, h};
  if (raw != nullptr) *raw = r;
  return true;
}

bool rec_still_process_yuv(const void* const (&funcs)[4], const std::uint8_t (&modes)[4], std::uint16_t w,
                           std::uint16_t h, rec_still_input_t* in) {
  std::uint32_t y = 0, uv = 0, pitch = 0;
  iav_get_encode_pic_info(&y, &uv, &pitch);
  const auto none = [](std::uint32_t a) { return a == 0 || a == REC_STILL_NO_PICTURE; };
  if (none(y) || none(uv) || pitch < w || w == 0 || h == 0) return false;
  // The functions work on the encoder's planes where they are: the DSP
  // reads anything inside its raw area as Bayer words, so a copy there
  // could not be coded again.
  rec_photo_yuv_rec_t r{};
  r.main = {y, uv, pitch, w, h};
  iav_get_preview_pic_info(&r.preview.y, &r.preview.uv, &r.preview.pitch);
  iav_get_thumbnail_info(&r.screennail.y, &r.screennail.uv, &r.screennail.pitch);
  r.screennail.width = kThumbW, r.screennail.height = kThumbH;
  rec_still_run_postproc(funcs, modes, 1, &r);
  rec_still_clean_picture(r.main.y, r.main.pitch * h);
  rec_still_clean_picture(r.main.uv, r.main.pitch * h);
  // The 4:2:2 chroma read every other row: the 4:2:0 the encoder takes.
  *in = rec_still_input_t{r.main.y, r.main.uv, r.main.pitch, 2 * r.main.pitch, w, h};
  return true;
}

bool rec_still_wait_encoder(bool busy) {
  constexpr std::uint32_t kPollMs = 2, kBoundMs = 3000;
  for (std::uint32_t waited = 0;; waited += kPollMs) {
    dsp_encode_msg_t m{};
    iav_get_encode_msg(&m);
    const bool done = busy ? m.state == ENC_BUSY_STATE : m.state == ENC_IDLE_STATE || m.state == ENC_PAUSE_STATE;
    if (done) return true;
    if (waited >= kBoundMs) return false;
    dly_tsk(static_cast<RELTIM>(kPollMs));
  }
}

int rec_av_still_room(const rec_av_ctx_t& c) {
  const rec_output_t& out = output_of(c, c.capture_mode == 0x10000u ? 8 : kStillKind);
  return still_space_ok(c, out.format_id, out.stream_id);
}

int rec_still_jpeg_setup(const std::uint8_t* quant, int obj) {
  dsp_jpeg_enc_setup_param_t js{};
  std::memcpy(js.quant_matrix, quant, sizeof js.quant_matrix);
  js.obj = static_cast<std::uint32_t>(obj);
  return setup_jpeg_encode(&js, 0);
}

void rec_still_picture_size(std::uint16_t want_w, std::uint16_t want_h, std::uint16_t* w, std::uint16_t* h) {
  *w = want_w, *h = want_h;
  if (*w != 0 && *h != 0) return;
  img_vig_window_t win{};
  if (mw_simgmgr_cmd(0xb6000812u, reinterpret_cast<VP_INT>(&win), 0) == 0 && win.still_window_width != 0) {
    *w = win.still_window_width;
    *h = win.still_window_height;
  } else {
    *w = 1920;
    *h = 1080;
  }
}

int rec_still_settings(const std::uint8_t* b, std::uint16_t (&size)[2]) {
  const RecFlagHold still(REC_FLG_STILL);
  if (!still.held()) return -1;
  size[0] = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  size[1] = static_cast<std::uint16_t>(b[8] | b[9] << 8);
  rec_core()->still_win_mode = static_cast<std::uint32_t>(b[12] | b[13] << 8 | b[14] << 16 | b[15] << 24);
  return 0;
}

int rec_thumb_settings(const std::uint8_t* b, rec_thumb_cfg_t& cfg, std::uint16_t (&win)[4]) {
  const RecFlagHold thumb(kRecFlagThumbCfg);
  if (!thumb.held()) return -1;
  cfg.w = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  cfg.h = static_cast<std::uint16_t>(b[8] | b[9] << 8);
  cfg.w_fx = std::uint32_t{cfg.w} << 16;
  cfg.h_fx = std::uint32_t{cfg.h} << 16;
  rec_core()->thumb_win_mode = static_cast<std::uint32_t>(b[12] | b[13] << 8 | b[14] << 16 | b[15] << 24);
  return rec_rawmem_vout_changed(win);
}

int rec_rawmem_vout_changed(std::uint16_t (&win)[4]) {
  const rec_disp_dev_t d = rec_disp_device(0);
  if (d.w == 0 || d.h == 0) {
    printk(" rec_rawmem_vout_changed: VOUT not ready");
    return 0;
  }
  std::uint16_t w = d.w, h = d.h, x = 0, y = 0;
  if (d.ar == 3) {
    w = static_cast<std::uint16_t>((std::uint32_t{d.w} * 3 / 4 + 3) & ~3u);
    x = static_cast<std::uint16_t>((d.w - w) / 2);
  } else if (d.ar != 1) {
    h = static_cast<std::uint16_t>(std::uint32_t{d.h} * 3 / 4);
    y = static_cast<std::uint16_t>(d.h / 8);
  }
  win[0] = w, win[1] = h, win[2] = x, win[3] = y;
  return 0;
}

int rec_still_dsp_capture(int obj, std::uint32_t count, std::uint16_t w, std::uint16_t h) {
  dsp_still_capture_param_t sp{};
  sp.head[4] = static_cast<std::uint8_t>(count == 0 ? 1 : count);
  put16(sp.head + 8, w);  // captured
  put16(sp.head + 10, h);
  put16(sp.head + 12, w);  // main
  put16(sp.head + 14, h);
  put16(sp.head + 0x1c, kThumbW);
  put16(sp.head + 0x1e, kThumbH);
  sp.obj = static_cast<std::uint32_t>(obj);
  sp.thumbnail_active_h = rec_thumb_active_height(w, h);
  return start_still_capture(&sp, 0);
}

void rec_still_extension(const char16_t (&own)[5], char16_t (&out)[5]) {
  static constexpr char16_t kJpg[5] = {u'J', u'P', u'G', 0, 0};
  std::memcpy(out, own[0] != 0 ? own : kJpg, sizeof out);
}

std::uint32_t rec_thumb_active_height(std::uint32_t w, std::uint32_t h) {
  if (w == 0) return kThumbH;
  const std::uint64_t r = std::uint64_t{h} * 100 / w;
  return r > 70 ? 120 : r <= 60 ? 90 : 106;
}

int rec_av_still_capture(rec_av_ctx_t& c, int instance, VP_INT p2) {
  if (c.state == REC_IDLE) return 0;
  // The encoder codes the movie: the DSP takes no still capture then (a
  // picture in video is the still of a recording). Refused at once: the
  // caller is not held while the movie keeps the mux side busy, and the
  // recording is left as it is.
  if (c.state == REC_MRECORD || c.state == REC_PRERECORD) {
    printk("RECORDER: no still capture while recording (picture in video takes it)");
    return -1;
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(p2);
  c.still_option = b != nullptr ? b[0] : 0;
  clr_flg(c.flag, ~(kInstRaw | kInstEncoded | kInstDone));
  // The picture before must be written before its object goes.
  if (recorder_wait_flags(kRecFlagMuxIdle, kFlagWaitMs) < 0) {
    printk("RECORDER: the picture before is still being written");
    return -1;
  }
  std::uint16_t w = 0, h = 0;
  rec_still_picture_size(c.tune.still_size[0], c.tune.still_size[1], &w, &h);
  const auto give_back = [&c](const char* why) {
    printk("%s", why);
    if (c.enc.jobj > 0) {
      iavobj_clear_frame_thres(c.enc.jobj);
      iavobj_clear_mem_runout(c.enc.jobj);
    }
    recorder_set_flags(kRecFlagMuxIdle);
    // The state machine leaves the capture state: no picture will come. A
    // raw capture's caller hears -1; the application hears the picture's
    // end and, unless it asked for quiet, the preview's state word.
    std::uint32_t opts = REC_OPT_QUIET;
    if (!raw_capture_abandoned(c)) {
      mw_send_msg(HMSG_IMAGE_DONE);
      opts = c.still_opts & REC_OPT_QUIET;
    }
    rec_stm_send(0x40010001u, REC_PREVIEW | opts, c.pipe);
    return -1;
  };
  if (make_picture_object(c, std::uint32_t{w} * h / 1024, kCaptureDescBytes) < 0) return give_back("RECORDER: still not started");
  if (c.still_kind == 0x82) return give_back("RECORDER: raw still kind 0x82 is not supported");
  {
    const RecFlagHold q(kRecFlagQuality);
    if (rec_still_jpeg_setup(c.tune.quant, c.enc.jobj) != 0) return give_back("RECORDER: JPEG encode set-up refused");
  }
  iavobj_set_frame_thres(static_cast<int>(mw_mmgr_queue()), c.enc.jobj, 2);
  iavobj_set_mem_runout(rec_stm_queue_id(), c.enc.jobj, 1, c.enc.cthres);
  // A 960 x 240 (or smaller) preview shows the capture 320 wide.
  if (c.enc.pre.preview_w == 960 && c.enc.pre.preview_h <= 240) {
    c.enc.pre.preview_w = 320;
    mw_display_cmd(0xb700000cu, 0, 1);
    printk("av rec preview_w= %d,preview_h=%d", c.enc.pre.preview_w, c.enc.pre.preview_h);
  }
  const bool single = c.tune.still_count <= 1 && c.capture_kind != 0;
  if (!single) {
    if (prepare_pictures(c, instance, output_of(c, kStillKind), w, h, c.tune.still_count) != 0)
      return give_back("RECORDER: no picture context for the still");
  } else {
    mw_display_cmd(0xb7000008u, 0, 1);
  }
  int r = 0;
  {
    const RecFlagHold still(REC_FLG_STILL);
    r = rec_still_dsp_capture(c.enc.jobj, c.tune.still_count, w, h);
    if (r == 0 && rec_core()->pending_captures != 0) --rec_core()->pending_captures;
  }
  if (r != 0) {
    if (!single) mmgr_cancel_photo(instance);
    return give_back("RECORDER: the DSP refused the still capture");
  }
  // The DSP's first picture comes frames later: the context is armed in
  // time, and from then on the object is the context's (it goes with the
  // last picture written). A raw capture's context writes nothing and
  // leaves the object: the return to the preview or the end of the raw
  // capture gives it back.
  if (!single) {
    mmgr_post(c, MMGR_MSG_CAPTURE);
    if (c.capture_flag != 1) c.enc.jobj = 0;
  } else {
    // Nothing of the capture itself is written: its processed pictures
    // each take the mux side in turn.
    recorder_set_flags(kRecFlagMuxIdle);
  }
  ++c.captures;
  c.capture_busy = 1;
  c.raw_countdown = c.tune.still_count == 0 ? 1 : c.tune.still_count;
  c.counters[0] = c.counters[1] = c.counters[2] = 0;
  if (c.tune.still_count <= 1) {
    if (c.capture_kind == 1 || c.capture_kind == 2) c.counters[2] = 1;
    if (c.capture_kind == 3 || c.capture_kind == 4) c.counters[2] = 2, c.counters[1] = 1;
  }
  return 0;
}

int rec_av_picture_from_mem(rec_av_ctx_t& c, int instance, VP_INT p2) {
  if (c.state == REC_IDLE) return 0;
  const auto* pic = reinterpret_cast<const rec_mem_picture_t*>(p2);
  if (pic == nullptr || pic->width == 0 || pic->height == 0) {
    printk("RECORDER: no picture in memory to encode");
    // The raw-to-YUV state has only this picture: without it, it ends.
    if (c.state == REC_STILL_CAPTURE && raw_to_yuv(c)) memory_picture_failed(c);
    return -1;
  }
  if (rec_av_encode_memory(c, instance, *pic, output_of(c, 4), static_cast<std::uint8_t>(rec_core()->param_8004)) != 0)
    return memory_picture_failed(c);
  return 0;
}

int rec_av_encode_memory(rec_av_ctx_t& c, int instance, const rec_mem_picture_t& pic, const rec_output_t& out,
                         std::uint8_t reference, const rec_thumb_spec_t* thumb) {
  const rec_thumb_spec_t spec =
      thumb != nullptr ? *thumb : rec_thumb_spec_t{kThumbW, kThumbH, rec_thumb_active_height(pic.width, pic.height), 0};
  const std::uint32_t required = std::uint32_t{pic.width} * pic.height / 1024;
  rec_core()->min_space_kb = required;
  const bool room = static_cast<std::uint32_t>(free_kb()) > required;
  rec_core()->space_ok = room ? 1 : 0;
  if (!room) {
    printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb(), static_cast<int>(required));
    return -1;
  }
  if (recorder_wait_flags(kRecFlagMuxIdle, kFlagWaitMs) < 0) {
    printk("RECORDER: the picture before is still being written");
    return -1;
  }
  if (make_picture_object(c, required, kDescBytes) < 0) {
    recorder_set_flags(kRecFlagMuxIdle);
    return -1;
  }
  // The context gives the mux idle flag back once the picture is written.
  if (prepare_pictures(c, instance, out, pic.width, pic.height, 1, reference, spec.width, spec.height) != 0) {
    recorder_set_flags(kRecFlagMuxIdle);
    return -1;
  }
  dsp_still_proc_param_t sp{};
  {
    const RecFlagHold thumb(kRecFlagThumbCfg);
    fill_proc(sp, pic, c.enc.jobj, rec_core()->thumb_win_mode, spec);
  }
  int r = 0;
  {
    const RecFlagHold q(kRecFlagQuality);
    std::uint8_t quant[sizeof c.tune.quant];
    if (spec.quality != 0) mw_jpeg_quality_tables(quant, static_cast<int>(spec.quality));
    r = rec_still_jpeg_setup(spec.quality != 0 ? quant : c.tune.quant, c.enc.jobj);
    if (r == 0) {
      iavobj_set_frame_thres(static_cast<int>(mw_mmgr_queue()), c.enc.jobj, 2);
      const std::uint32_t win[4] = {c.enc.pre.preview_w, c.enc.pre.preview_h, 0, 0};
      mw_display_cmd(0xb7000021u, 0, reinterpret_cast<VP_INT>(win));
      r = start_still_proc_from_mem(&sp);
    }
  }
  if (r != 0) {
    printk("RECORDER: the DSP refused the picture from memory");
    mmgr_cancel_photo(instance);
    recorder_set_flags(kRecFlagMuxIdle);
    return -1;
  }
  mmgr_post(c, MMGR_MSG_CAPTURE);
  c.enc.jobj = 0;  // the context's now
  return 0;
}

namespace {

constexpr std::uint32_t kThumbOutput = 8;  // the movie thumbnail's output (THM, or TDT in AVCHD)
constexpr std::uint16_t kMovieThumbMax = 1024;
// A movie thumbnail too big for its room is coded again this much lower,
// down to the floor.
constexpr std::uint32_t kThumbQualityStep = 15;
constexpr std::uint32_t kThumbQualityFloor = 10;

// The last preview picture into the thumbnail buffer: the luma rows, then
// the interleaved chroma rows. False when there is none or it does not fit.
bool copy_preview(rec_av_ctx_t& c, rec_mem_picture_t* pic) {
  std::uint32_t y = 0, uv = 0, pitch = 0;
  iav_get_preview_pic_info(&y, &uv, &pitch);
  if (y == 0 || uv <= y || pitch == 0 || pitch > 0xffffu) return false;
  AMP_system_cmd(0xb0000023u, 2, 100);
  const std::uint32_t bytes = (uv - y) * 2;
  const void* from = dram_span(y, bytes);
  if (from == nullptr || bytes > c.mux.thumb_size) {
    printk("RECORDER: the preview picture (%u bytes) does not fit the thumbnail buffer", static_cast<unsigned>(bytes));
    return false;
  }
  std::memcpy(c.mux.thumb_buf, from, bytes);
  c.mux.thumb_pitch = pitch;
  const std::uint32_t luma = dram_addr(c.mux.thumb_buf);
  *pic = rec_mem_picture_t{};
  pic->input_format = 1;
  pic->resolution = 8;
  pic->luma = luma;
  pic->chroma = luma + (uv - y);
  pic->pitch = pic->chroma_pitch = static_cast<std::uint16_t>(pitch);
  pic->height = static_cast<std::uint16_t>((uv - y) / pitch);
  const std::uint32_t w = c.enc.pre.preview_w != 0 && c.enc.pre.preview_w <= pitch ? c.enc.pre.preview_w : pitch;
  pic->width = static_cast<std::uint16_t>(w & ~1u);
  clean_d_cache_region(c.mux.thumb_buf, bytes);
  return pic->width != 0 && pic->height != 0;
}

// The movie thumbnail's window (set as each recording starts): 416 x 240
// or 320 x 240 at quality 55 for an AVCHD block, 160 x 120 for a side
// file. A window that does not hold together gives the side file's.
rec_thumb_spec_t movie_thumb_spec(const rec_av_ctx_t& c) {
  const std::uint16_t* w = c.tune.movie_thumb;
  if (w[0] == 0 || w[1] == 0 || w[0] > kMovieThumbMax || w[1] > kMovieThumbMax || w[2] == 0 || w[2] > w[1] ||
      w[3] == 0 || w[3] > 100)
    return rec_thumb_spec_t{kThumbW, kThumbH, kThumbH, 0};
  return rec_thumb_spec_t{w[0], w[1], w[2], w[3]};
}

}  // namespace

void rec_av_thumb_buffer(rec_av_ctx_t& c, bool prerecord) {
  rec_av_thumb_release(c);
  if (!c.thumb_on) return;
  printk(prerecord ? "==> REC THM on, get mpl in pre-recording" : "==> REC THM on, get mpl normal recorder");
  const std::uint32_t size = ((std::uint32_t{c.enc.pre.encode_w} + 31u) & ~31u) * c.enc.pre.encode_h * 2u;
  void* aligned = nullptr;
  if (size == 0 || mw_mpl_get(MW_MPL_HEAP, &aligned, &c.thumb_raw, size) < 0 || aligned == nullptr) {
    // Only this recording goes without: the setting stays.
    printk("rec_setup_movie_recorder() cannot get mpl, turn off rec thm function.");
    c.thumb_raw = nullptr;
    return;
  }
  c.mux.thumb_buf = static_cast<std::uint8_t*>(aligned);
  c.mux.thumb_size = size;
  c.mux.thumb_pitch = 0;
}

void rec_av_thumb_release(rec_av_ctx_t& c) {
  if (c.thumb_raw != nullptr) mw_mpl_rel(MW_MPL_HEAP, c.thumb_raw);
  c.thumb_raw = nullptr;
  c.mux.thumb_buf = nullptr;
  c.mux.thumb_size = c.mux.thumb_pitch = 0;
}

void rec_av_movie_thumbnail(rec_av_ctx_t& c, int instance) {
  if (!c.thumb_on || c.mux.thumb_buf == nullptr || mw_get_root() == -1) {
    printk("No produce thumbnail picture ");
    rec_av_thumb_release(c);
    return;
  }
  rec_mem_picture_t pic{};
  // The output keeps only its format: the thumbnail's file follows from it
  // (the AVCHD data file's writer takes "TDT", any other a side file).
  rec_output_t out = output_of(c, kThumbOutput);
  bool tdt = false;
  if (const mw_format_ops* f = nullptr; fmt_get_impl(static_cast<VP_INT>(out.format_id), &f) == 0 && f != nullptr) {
    tdt = f->func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(u"THUMB.TDT")) == 0;
    fmt_release_impl(&f);
  }
  std::memcpy(out.extension, tdt ? u"TDT" : u"THM", sizeof u"THM");
  if (out.format_id == 0 || !copy_preview(c, &pic)) {
    printk("No produce thumbnail picture ");
    rec_av_thumb_release(c);
    return;
  }
  if (c.monitors[0] > 0) mw_monitor_cmd(0xb1000007u, c.monitors[0], 0);
  c.mux.movie_thumbs = 1;
  const std::uint8_t capture_flag = c.capture_flag;
  c.capture_flag = 0;  // a whole picture and its thumbnail, never a raw hand-over
  rec_thumb_spec_t spec = movie_thumb_spec(c);
  bool taken = false, written = false;
  for (;;) {
    c.mux.thumb_too_big = 0;
    taken = rec_av_encode_memory(c, instance, pic, out, 1, &spec) == 0;
    // The DSP reads the buffer until the picture is coded: it goes once the
    // picture context has written it (the mux idle flag comes back).
    written = taken && recorder_wait_flags(kRecFlagMuxIdle, kFlagWaitMs) == 0;
    if (written) recorder_set_flags(kRecFlagMuxIdle);
    else if (taken) printk("RECORDER: the thumbnail is still being written");
    // A picture too big for its block (a detailed scene) is coded again
    // from the same preview at a lower quality.
    if (!written || !c.mux.thumb_too_big || spec.quality <= kThumbQualityFloor) break;
    spec.quality = spec.quality > kThumbQualityFloor + kThumbQualityStep ? spec.quality - kThumbQualityStep
                                                                           : kThumbQualityFloor;
    printk("RECORDER: the thumbnail does not fit its block, coded again at quality %d", static_cast<int>(spec.quality));
  }
  c.capture_flag = capture_flag;
  c.mux.movie_thumbs = 0;
  if (c.monitors[0] > 0 && !c.monitor_held) mw_monitor_cmd(0xb1000006u, c.monitors[0], 0);
  // A picture the DSP may still read keeps its buffer until the next start.
  if (!taken || written) rec_av_thumb_release(c);
}

bool rec_av_raw_to_yuv(const rec_av_ctx_t& c) { return (c.capture_mode & ~0x8u) == kRecModeRawToYuv; }

void rec_av_still_resource(rec_av_ctx_t& c, bool take) {
  if (take && !c.still_held) {
    if (mw_resource_cmd(0xb8000005u, static_cast<VP_INT>(kResStill), kFlagWaitMs) < 0)
      printk("AV REC_state: Can't get resource to do still capture");
    else c.still_held = 1;
  } else if (!take && c.still_held) {
    if (mw_resource_cmd(0xb8000006u, static_cast<VP_INT>(kResStill), 0) < 0) printk("REC_state: Can't release still capture");
    c.still_held = 0;
  }
}

void rec_av_still_release(rec_av_ctx_t& c) {
  if (c.enc.jobj > 0) iavobj_delete(c.enc.jobj);
  c.enc.jobj = 0;
}

// ------------------------------------------------------------- actions

int recavfctl_still_capture(int instance, std::uint32_t opts) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  c->still_opts = opts;
  rec_av_still_resource(*c, true);
  if (!rec_av_still_room(*c)) {
    rec_av_still_resource(*c, false);
    mw_send_msg(0x40060003u);
    mw_send_msg(HMSG_IMAGE_DONE);
    raw_capture_abandoned(*c);
    return -1;
  }
  rec_frame_monitors(*c, 0xb1000007u);
  mw_display_cmd(0xb7000023u, 0, 0);
  rec_core()->pending_captures = (c->capture_mode & 0x8u) ? rec_core()->param_8006 : 0;
  if (c->capture_mode == 0x10000u) {
    if (still_mjpeg(*c, instance) == 0) return 0;
    rec_frame_monitors(*c, 0xb1000006u);
    mw_display_cmd(0xb7000023u, 0, 1);
    rec_av_still_resource(*c, false);
    return -1;
  }
  clr_flg(c->flag, ~(kInstCapture | kInstRaw | kInstEncoded | kInstDone));
  std::uint32_t image_flags = c->capture_mode & 0x8u;
  if (raw_to_yuv(*c)) {
    // The image side hands over the DSP's raw picture (0xba002032) and
    // takes none; the picture's context ends the state (0xba000082).
    image_flags |= kImgRawEncode;
    c->capture_busy = 1;
    ++c->captures;
  } else if (c->capture_flag == 1) {
    image_flags |= c->capture_mode & kImgRawFrame;
  }
  if (rec_core()->img_selector == 1) set_flg(c->flag, kInstCapture);
  else mw_simgmgr_cmd(0xb6000850u, 4, static_cast<VP_INT>(image_flags));
  if (inst_wait(*c, kInstCapture, kFlagWaitMs) != E_OK) printk("RECORDER: image manager capture not confirmed");
  return 0;
}

int recavfctl_preview_to_still(int instance, std::uint32_t opts) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  const bool sensor = rec_core()->img_selector != 1;
  if (opts & 0x20000u) {
    if (c->state == REC_PREVIEW && sensor) {
      clr_flg(c->flag, ~0x4u);
      mw_simgmgr_cmd(0xb6000850u, 2, static_cast<VP_INT>(c->capture_mode & 0x8u));
      if (inst_wait(*c, 0x4u, kFlagWaitMs) != E_OK) printk("RECORDER: image manager still mode not confirmed");
      set_flg(c->flag, 0x4u);
    }
    // The still set-up of the image pipeline (its first statistics).
    if (inst_wait(*c, 0x20u, kFlagWaitMs) != E_OK) printk("RECORDER: still set-up not confirmed");
    mw_send_msg(REC_STILL_REVIEW);
    const int r = recavfctl_still_capture(instance, opts);
    if (r != 0) {
      if (sensor) rec_image_back_to_preview(instance);
      else printk(" source is not sensor ");
    }
    return r;
  }
  if (opts & 0x40000u) return recavfctl_still_capture(instance, opts);
  return -1;
}

int recavfctl_still_to_preview(int instance, std::uint32_t opts) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  rec_core_ctx_t* core = rec_core();
  if (c->capture_mode == 0x10000u) {
    // The end of a still MJPEG burst: its context wrote the pictures and
    // gave the object back.
    mw_display_cmd(0xb7000023u, 0, 1);
    rec_frame_monitors(*c, 0xb1000006u);
    rec_av_still_resource(*c, false);
    rec_image_back_to_preview(instance);
    c->mux.piv_busy = 0;
    c->state = REC_PREVIEW;
    return 0;
  }
  if (c->capture_flag == 1) {
    // The raw capture's owner ends it (0xba00201d), or its failure did.
    core->space_ok = 0;
    if (recorder_wait_flags(kRecFlagRawEnd, kFlagWaitMs) < 0) printk("REC_state: the raw capture was not ended");
    c->capture_flag = 0;
  }
  const std::uint32_t spent = now_ms() - c->encoded_ms;
  wait_handover(c->tune.still_review_ms > spent ? c->tune.still_review_ms - spent : 0);
  mw_send_msg(0x40030007u);
  rec_image_back_to_preview(instance);
  AMP_img_unpack_bad_pixel_map(1);
  mw_display_cmd(0xb700000cu, 0, 1);
  c->mux.piv_busy = 0;
  AMP_system_cmd(0xb0000024u, 2, 100);
  // The picture is written (its context then gives the object back); an
  // object the kind kept (a processed single picture) goes now.
  if (recorder_poll_flags(kRecFlagMuxIdle) < 0) printk("RECORDER: the still is still being written");
  rec_av_still_release(*c);
  c->capture_busy = 0;
  c->state = REC_PREVIEW;
  if (core->param_8004 == 0 && !(opts & REC_OPT_QUIET)) mw_send_msg(REC_PREVIEW);
  rec_av_still_resource(*c, false);
  mw_display_cmd(0xb7000023u, 0, 1);
  rec_frame_monitors(*c, 0xb1000006u);
  mw_display_cmd(0xb700000bu, 0, 1);
  if (c->blend.on) rec_blend_stop(*c);
  return 0;
}

// The single-picture capture kinds: 1 post-processes the DSP's raw picture,
// 2 its encoded (YUV) picture, 3 and 4 both; each processed picture is
// coded again from memory and written as the still (the capture's own JPEG
// is not kept).
namespace {

bool single_still(const rec_av_ctx_t& c) { return c.tune.still_count <= 1; }
bool raw_kind(const rec_av_ctx_t& c) { return c.capture_kind == 1 || c.capture_kind == 3 || c.capture_kind == 4; }
bool yuv_kind(const rec_av_ctx_t& c) { return c.capture_kind >= 2 && c.capture_kind <= 4; }

// One processed picture coded from memory into a fresh object (the capture's
// run over first, its object given up, the picture before written) and its
// context armed once the DSP took it. -1 with everything given back.
int encode_processed(rec_av_ctx_t& c, int instance, const rec_still_input_t& in) {
  if (!rec_still_wait_encoder(false)) {
    printk("RECORDER: the encoder did not become free for the processed picture");
    return -1;
  }
  AMP_system_cmd(0xb0000024u, 1, 1000);
  if (recorder_wait_flags(kRecFlagMuxIdle, kFlagWaitMs) < 0) {
    printk("RECORDER: the picture before is still being written");
    return -1;
  }
  const auto fail = [](const char* why) {
    printk("%s", why);
    recorder_set_flags(kRecFlagMuxIdle);
    return -1;
  };
  if (c.enc.jobj > 0) {
    iavobj_clear_frame_thres(c.enc.jobj);
    iavobj_clear_mem_runout(c.enc.jobj);
  }
  if (make_picture_object(c, std::uint32_t{in.width} * in.height / 1024, kDescBytes) < 0)
    return fail("RECORDER: no object for the processed picture");
  if (prepare_pictures(c, instance, output_of(c, kStillKind), in.width, in.height, 1) != 0)
    return fail("RECORDER: no picture context for the processed picture");
  int r = 0;
  {
    const RecFlagHold q(kRecFlagQuality);
    r = rec_still_jpeg_setup(c.tune.quant, c.enc.jobj);
  }
  if (r == 0) {
    // Its pictures to the mux side, its end (and a run-out) to the state
    // machine.
    iavobj_set_frame_thres(static_cast<int>(mw_mmgr_queue()), c.enc.jobj, 2);
    iavobj_set_mem_runout(rec_stm_queue_id(), c.enc.jobj, 1, c.enc.cthres);
    dsp_still_proc_param_t sp{};
    rec_still_input_record(&sp, in, c.enc.jobj);
    r = start_still_proc_from_mem(&sp);
  }
  if (r != 0) {
    mmgr_cancel_photo(instance);
    return fail("RECORDER: the DSP refused the processed picture");
  }
  mmgr_post(c, MMGR_MSG_CAPTURE);
  c.enc.jobj = 0;  // the context's now
  if (!rec_still_wait_encoder(true)) printk("RECORDER: the encoder did not start the processed picture");
  mw_display_cmd(0xb7000008u, 0, 1);
  return 0;
}

}  // namespace

namespace {

// One step of a processed capture: its picture to the functions enabled
// for it, then coded from memory. A picture that cannot be processed is
// reported; the capture goes on to its end.
int process_step(int instance, bool raw) {
  rec_av_ctx_t* c = rec_av_ctx(instance);
  if (c == nullptr) return -1;
  if (!single_still(*c) || !(raw ? raw_kind(*c) : yuv_kind(*c))) return 0;
  std::uint16_t w = 0, h = 0;
  rec_still_picture_size(c->tune.still_size[0], c->tune.still_size[1], &w, &h);
  rec_still_input_t in{};
  const bool got = raw ? rec_still_process_raw(c->pp_func, c->pp_mode, w, h, &in)
                       : rec_still_process_yuv(c->pp_func, c->pp_mode, w, h, &in);
  if (!got) printk("RECORDER: no %s picture to process", raw ? "raw" : "YUV");
  else if (encode_processed(*c, instance, in) < 0) printk("RECORDER: the %s picture was not coded", raw ? "raw" : "YUV");
  return 0;
}

}  // namespace

// 15 -> 16: the DSP's raw picture.
int recavfctl_raw_picture(int instance) { return process_step(instance, true); }

// 16 -> 17: the encoder's picture.
int recavfctl_encode_picture(int instance) { return process_step(instance, false); }
