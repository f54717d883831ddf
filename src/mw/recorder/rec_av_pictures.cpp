// The audio-video recorder's picture commands: a picture taken while a
// movie records (PIV) and the VOUT default image it freezes.
#include <cstring>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "mw/deps.h"
#include "mw/rec_mux.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "rec_av_ctx.h"
#include "rec_av_extras.h"
#include "rec_still.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kHmsgPivRefused = 0x40030009u;
constexpr std::uint32_t kPivKind = 2;  // the output kind of 0xba002015 / 0xba002020
constexpr std::uint32_t kFlgRawEnd = 0x8000000u;
constexpr TMO kRawWaitMs = 10000;
constexpr std::uint32_t kFlgPivJpeg = 0x2000u;  // the PIV and MJPEG JPEG set-up
// A runout notice while the JPEG object still has this much room.
constexpr std::uint32_t kRunoutType = 1, kRunoutBytes = 0x1000000u;

int mmgr_post(const rec_av_ctx_t& c, std::uint32_t code) {
  const ID q = mw_mmgr_queue();
  if (q <= 0) return -1;
  return snd_mqueue(q, static_cast<VP_INT>(code), 0, static_cast<VP_INT>(c.pipe));
}

// A refusal the application hears of: 0 when the recorder is merely not
// there yet, -1 when the PIV road itself is not ready.
int refuse(const char* why, int result) {
  printk("%s", why);
  mw_send_msg(kHmsgPivRefused);
  return result;
}

const rec_output_t& piv_output(const rec_av_ctx_t& c) {
  for (std::size_t k = 0; k < std::size(REC_OUTPUT_KINDS); ++k)
    if (REC_OUTPUT_KINDS[k] == kPivKind) return c.enc.other[k];
  return c.enc.other[0];
}

}  // namespace

int rec_vout_default_image(rec_av_ctx_t& c, bool freeze) {
  if (!freeze) return vout_set_default_image(nullptr, 0);
  std::uint32_t y = 0, uv = 0, pitch = 0;
  iav_get_preview_pic_info(&y, &uv, &pitch);
  c.frozen = dsp_default_pic_t{y, uv, static_cast<std::uint16_t>(pitch)};
  return vout_set_default_image(&c.frozen, 1);
}

int rec_piv_capture(rec_av_ctx_t& c) {
  if (c.state != REC_MRECORD) return refuse("PIV only work in Mrecord", 0);
  if (c.stopping) return refuse("Recorder has stop encode in PIV_cmd", 0);
  if (recorder_ref_flags(REC_FLG_PIV_READY) != 0) return refuse("muxer has not be ready in PIV_cmd", 0);
  if (c.piv_enable != 1 || !c.capture_busy || c.stopping || c.mux.piv_busy)
    return refuse("PIV function not ready or turn off ", -1);
  rec_vout_default_image(c, true);
  c.piv_request = 1;
  const rec_output_t& out = piv_output(c);
  mux_image_req_t req{};
  req.object = static_cast<std::uint32_t>(c.enc.vobj);
  req.width = c.enc.pre.encode_w, req.height = c.enc.pre.encode_h;
  req.thm_width = 160, req.thm_height = 120;
  req.instance = c.index;
  req.reference = static_cast<std::uint8_t>(rec_core()->param_8004);
  req.format_id = static_cast<std::uint16_t>(out.format_id);
  req.stream_type = static_cast<std::uint8_t>(out.stream_id);
  req.mode = MUX_IMG_NORMAL;
  req.pictures = 1;
  rec_still_extension(out.extension, req.extension);
  if (mmgr_init_piv(&req, c.index) != 0) return refuse("PIV function not ready or turn off ", -1);
  mmgr_post(c, MMGR_MSG_PIV);
  if (rec_core()->img_selector != 1) mw_simgmgr_cmd(0xb6000902u, 0, 0);
  if (set_jpeg_with_h264(&c.piv_request) != 0) {
    printk("~PIV dsp_cmd return fail");
    mw_send_msg(kHmsgPivRefused);
    mmgr_post(c, MMGR_MSG_PIV_STOP);
    return -1;
  }
  printk("~PIV dsp_cmd ");
  c.mux.piv_busy = 1;
  return 0;
}

int rec_av_mjpeg_with_h264(rec_av_ctx_t& c, int obj, bool on) {
  if (c.state != REC_MRECORD || !c.capture_busy || c.stopping) {
    printk("Must start video recording first!");
    return -1;
  }
  if (obj <= 0) return -1;
  const RecFlagHold lock(kFlgPivJpeg);
  if (!lock.held()) return -1;
  c.mjpeg_h264 = on ? 1u : 0u;
  if (!on) {
    const int r = set_mjpeg_with_h264(&c.mjpeg_h264);
    iavobj_clear_frame_thres(obj);
    iavobj_clear_mem_runout(obj);
    return r == 0 ? 0 : -1;
  }
  iavobj_set_frame_thres(static_cast<int>(mw_mmgr_queue()), obj, 1);
  iavobj_set_mem_runout(rec_stm_queue_id(), obj, kRunoutType, kRunoutBytes);
  if (set_mjpeg_with_h264(&c.mjpeg_h264) != 0) {
    iavobj_clear_frame_thres(obj);
    iavobj_clear_mem_runout(obj);
    return -1;
  }
  return 0;
}

int rec_raw_capture(rec_av_ctx_t& c, VP_INT p2) {
  if (c.state == REC_IDLE) return 0;
  // Refused before anything changes: a caller told -1 sends no end, and
  // the next recording must not find its format id taken away.
  if (c.state != REC_PREVIEW && c.state != REC_STILL_PREVIEW) {
    printk("STM is not in preview state");
    return -1;
  }
  auto* w = reinterpret_cast<std::uint32_t*>(p2);
  const std::uint32_t mode = w != nullptr ? w[0] : 0;
  const bool was_running = c.raw_running != 0;
  if (!was_running) c.raw_saved[0] = c.raw_setting, c.raw_saved[1] = c.tune.still_count, c.raw_saved[2] = c.enc.movie.format_id;
  c.raw_running = 1;
  c.tune.still_count = 1;
  c.enc.movie.format_id = 0;
  // A card without room refuses the picture as the capture state would,
  // before the image manager or the state machine hear of it.
  if (!rec_av_still_room(c)) {
    mw_send_msg(0x40060003u);
    mw_send_msg(HMSG_IMAGE_DONE);
    printk("raw picture, no room on the card");
    if (!was_running) {
      c.raw_running = 0;
      c.tune.still_count = c.raw_saved[1];
      c.enc.movie.format_id = c.raw_saved[2];
    }
    return -1;
  }
  c.raw_setting = 1;
  mw_simgmgr_cmd(0xb6000901u, 1, 0);
  c.still_kind = 5;
  c.capture_flag = 1;
  c.capture_mode = mode & ~0x8u;
  recorder_clear_flags(REC_FLAG_RAW_DONE);
  rec_core_set_raw_addrs(0, 0, 0);
  rec_stm_send(0x40010001u, 0x80000u | (mode & 0xff0000u) | REC_STILL_CAPTURE, c.pipe);
  printk("raw picture, wait muxer ready");
  const bool answered = recorder_wait_flags(REC_FLAG_RAW_DONE, kRawWaitMs) >= 0;
  std::uint32_t addrs[3] = {};
  rec_core_raw_addrs(addrs);
  if (!answered || addrs[0] == 0) {
    // The settings go back at once: a caller told -1 sends no end, and the
    // next recording must find its format id again.
    printk(answered ? "raw picture, no picture taken" : "raw picture, muxer did not answer");
    rec_raw_capture_end(c);
    c.capture_flag = 0;
    return -1;
  }
  printk("raw picture, muxer finish");
  if (w != nullptr) std::memcpy(w + 1, addrs, sizeof addrs);
  return 0;
}

int rec_raw_capture_end(rec_av_ctx_t& c) {
  // While the capture runs, its return to the preview (which waits for
  // this end) gives the JPEG object back once the DSP has left it.
  if (!c.capture_busy && c.enc.jobj > 0) {
    iavobj_delete(c.enc.jobj);
    c.enc.jobj = 0;
  }
  if (c.raw_running) {
    c.raw_running = 0;
    c.raw_setting = static_cast<std::uint8_t>(c.raw_saved[0]);
    mw_simgmgr_cmd(0xb6000901u, static_cast<VP_INT>(c.raw_setting), 0);
    c.tune.still_count = c.raw_saved[1];
    c.enc.movie.format_id = c.raw_saved[2];
  }
  recorder_set_flags(kFlgRawEnd);
  return 0;
}
