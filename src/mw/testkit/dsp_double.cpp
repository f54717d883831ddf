// Double of the DSP core and mode API: no microcode runs, so the operating
// mode stays what the test set, the encoder and decoder words read only in
// their mode and every request to the DSP fails. Also the audio service's
// calls the middleware makes (no sound).
#include "dsp_double.h"

#include <algorithm>

#include "audio/adda.h"
#include "audio/audio.h"
#include "audio/dec.h"
#include "audio/spdif.h"
#include "audio/frames.h"
#include "audio/pll.h"
#include "dsp/cavlc.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"

#include "mw/deps.h"
#include "mw/pending.h"

// Built on the first call and never replaced as an object: a reset assigns a fresh
// dsp_pending_state into it. A reference taken once therefore stays valid across tests, but the
// values behind it go back to their defaults.
dsp_pending_state& dsp_pending(void) {
  static dsp_pending_state s;
  return s;
}

int iav_get_dsp_op_mode(void) { return dsp_pending().mode; }
// Both fields have to agree: an encode_op_mode of 1 still reads as 0 until the test also sets mode
// to ENCODE_MODE.
int iav_get_encode_op_mode(void) { return dsp_pending().mode == ENCODE_MODE ? dsp_pending().encode_op_mode : 0; }
// Outside ENCODE_MODE the three outputs are left as the caller had them, so a caller must preset
// them to notice that there is no picture. In ENCODE_MODE all three are written without a null
// check.
void iav_get_preview_pic_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch) {
  if (dsp_pending().mode != ENCODE_MODE) return;
  *y = dsp_pending().preview_y;
  *uv = dsp_pending().preview_uv;
  *pitch = dsp_pending().preview_pitch;
}
int dsp_change_mode(int mode) {
  return mw_pending_answer("dsp_change_mode", static_cast<std::uint32_t>(mode), 0, 0, -1);
}
int iav_register_illegal_signal(int queue) {
  return mw_pending_answer("iav_register_illegal_signal", static_cast<std::uint32_t>(queue), 0, 0, 0);
}
void dsp_check_hang(void) { mw_pending_answer("dsp_check_hang", 0, 0, 0, 0); }
// The software decoder's worker is not run: the end of a job is recorded.
void cavld_job_set_last_end(std::uint32_t end) { mw_pending_answer("cavld_job_set_last_end", end, 0, 0, 0); }
// Free job slots of the software decoder: all 128 unless the test answers.
int cavld_job_space(void) { return mw_pending_answer("cavld_job_space", 0, 0, 0, 128); }
// The worker and its ring are recorded, never run: no job is ever queued
// unless a test answers the count.
int cavld_worker_create(cavld_worker_t*, ID) { return mw_pending_answer("cavld_worker_create", 0, 0, 0, 0); }
int cavld_worker_start(cavld_worker_t*) { return mw_pending_answer("cavld_worker_start", 0, 0, 0, 0); }
int cavld_worker_stop(cavld_worker_t*) { return mw_pending_answer("cavld_worker_stop", 0, 0, 0, 0); }
// Only the presence of a ring is noted, as 1 or 0, so a test can tell a ring from null without
// knowing its address.
void cavld_publish(cavld_worker_t*, cavld_job_t* ring) {
  mw_pending_answer("cavld_publish", ring != nullptr ? 1u : 0u, 0, 0, 0);
}
void cavld_job_reset(void) { mw_pending_answer("cavld_job_reset", 0, 0, 0, 0); }
int cavld_job_count(void) { return mw_pending_answer("cavld_job_count", 0, 0, 0, 0); }
// Peek and take stay empty whatever count the test answers: with cavld_job_count answered 3, the
// caller still gets null here and -1 from cavld_job_take.
cavld_job_t* cavld_job_peek(void) { return nullptr; }
int cavld_job_take(cavld_job_t*) { return -1; }
void cavld_job_pop(void) { mw_pending_answer("cavld_job_pop", 0, 0, 0, 0); }
// The three words spread over the call as first in the command, last in p1 and info in p2; an
// answer function has to read them in that order.
int dsp_cmd_bits_fifo_update(std::uint32_t first, std::uint32_t last, std::uint32_t info) {
  return mw_pending_answer("dsp_cmd_bits_fifo_update", first, static_cast<VP_INT>(last), static_cast<VP_INT>(info), -1);
}
const iav_sync_param_t* iav_sync_param_of(int) { return nullptr; }
// The audio service's calls the middleware makes, recorded; no sound.
void ain_adjust_samples(int mode, int n) { mw_pending_answer("ain_adjust_samples", static_cast<std::uint32_t>(mode), n, 0, 0); }
// The answer is a signed int turned into an unsigned stamp, so an answer of -1 comes out as
// 0xffffffff.
std::uint32_t ain_get_start_stamp(void) {
  return static_cast<std::uint32_t>(mw_pending_answer("ain_get_start_stamp", 0, 0, 0, 0));
}
// The software entropy coder's context and rings: the rings at fixed
// addresses once their allocation is answered 0.
cavlc_enc_ctx_t* dsp_double_cavlc_ctx(void) {
  // One context serves both sides: the pointer given out by cavlc_enc_init is this same object, so
  // what a test writes here is what the code under test reads.
  static cavlc_enc_ctx_t ctx;
  return &ctx;
}
int cavlc_enc_init(cavlc_enc_ctx_t** out) {
  *dsp_double_cavlc_ctx() = cavlc_enc_ctx_t{};
  // The context is cleared and handed out before the test is asked. Values set ahead of the call
  // are lost, while values the answer function writes survive, and the pointer is given even when
  // the answer is an error.
  if (out != nullptr) *out = dsp_double_cavlc_ctx();
  return mw_pending_answer("cavlc_enc_init", 0, 0, 0, 0);
}
int pjpeg_mem_alloc(std::uint32_t pjpeg_size, std::uint32_t header_size) {
  // Sizes are noted before anything changes, with the picture ring's size in the command word and
  // the header ring's in p1.
  const int r = mw_pending_answer("pjpeg_mem_alloc", pjpeg_size, static_cast<VP_INT>(header_size), 0, 0);
  cavlc_enc_ctx_t& c = *dsp_double_cavlc_ctx();
  // Any answer but 0, a positive one included, leaves the four addresses as they were, so an
  // earlier allocation still shows.
  if (r == 0) {
    // The limit is the last byte inside the ring, not the one behind it: a pjpeg_size of 0x1000
    // gives 0x01000fff. The header ring starts 0x100000 bytes higher, so a larger pjpeg_size makes
    // the two ranges overlap.
    c.pjpeg_base = 0x01000000u, c.pjpeg_limit = c.pjpeg_base + pjpeg_size - 1;
    c.header_base = 0x01100000u, c.header_limit = c.header_base + header_size - 1;
  }
  return r;
}
int cavlc_enc_setup(int obj) { return mw_pending_answer("cavlc_enc_setup", static_cast<std::uint32_t>(obj), 0, 0, 0); }
// The ring addresses stay in the context after this call; only cavlc_enc_init clears them.
int pjpeg_mem_release(void) { return mw_pending_answer("pjpeg_mem_release", 0, 0, 0, 0); }
void aenc_close(void) { mw_pending_answer("aenc_close", 0, 0, 0, 0); }
void audio_cmd_done_signal(void) { mw_pending_answer("audio_cmd_done_signal", 0, 0, 0, 0); }
int audio_beep_wait_finish(void) { return mw_pending_answer("audio_beep_wait_finish", 0, 0, 0, 0); }
// Unlike its neighbours this one keeps the command word at 0 and puts id in p1 and level in p2. A
// count by command 0 thus covers every beep, and telling beeps apart means looking at p1.
int audio_beep_play(int id, int level) { return mw_pending_answer("audio_beep_play", 0, id, level, 0); }
void aud_adda_dac_mute(void) { mw_pending_answer("aud_adda_dac_mute", 0, 0, 0, 0); }
void aud_adda_dac_unmute(void) { mw_pending_answer("aud_adda_dac_unmute", 0, 0, 0, 0); }
void aud_adda_set_input(UB mask) { mw_pending_answer("aud_adda_set_input", mask, 0, 0, 0); }
void aud_adda_set_output(UB mask) { mw_pending_answer("aud_adda_set_output", mask, 0, 0, 0); }
void aud_adda_set_volume(UW vol) { mw_pending_answer("aud_adda_set_volume", vol, 0, 0, 0); }
void aud_adda_set_input_gain(UB arg) { mw_pending_answer("aud_adda_set_input_gain", arg, 0, 0, 0); }
int audio_service_running(void) { return 1; }
void aout_set_volume(UW vol) { mw_pending_answer("aout_set_volume", vol, 0, 0, 0); }
void aud_adda_bypass_on(void) { mw_pending_answer("aud_adda_bypass_on", 0, 0, 0, 0); }
void aud_set_pll_mode(UB mode) { mw_pending_answer("aud_set_pll_mode", mode, 0, 0, 0); }
void aud_adda_bypass_off(void) { mw_pending_answer("aud_adda_bypass_off", 0, 0, 0, 0); }
// The call is noted first and op then runs directly in the caller's task, so whatever op records
// follows "aud_adda_locked" in the log. No lock is held, and a null op is noted but runs nothing.
void aud_adda_locked(void (*op)(void)) {
  mw_pending_answer("aud_adda_locked", 0, 0, 0, 0);
  if (op != nullptr) op();
}
void audio_spdif_status(void) { mw_pending_answer("audio_spdif_status", 0, 0, 0, 0); }
void aout_start_alt(void) { mw_pending_answer("aout_start_alt", 0, 0, 0, 0); }
void adec_stop(void) { mw_pending_answer("adec_stop", 0, 0, 0, 0); }
int adec_wait_stopped(void) { return mw_pending_answer("adec_wait_stopped", 0, 0, 0, 0); }
int adec_is_open(void) { return mw_pending_answer("adec_is_open", 0, 0, 0, 0); }
void adec_get_state(UB* out) {
  const int s = mw_pending_answer("adec_get_state", 0, 0, 0, 0);
  // The state is cut to eight bits: an answer of -1 reads as 255 and one of 256 as 0.
  if (out != nullptr) *out = static_cast<UB>(s);
}
void adec_close(void) { mw_pending_answer("adec_close", 0, 0, 0, 0); }
void adec_set_first_video_pts(UW pts) { mw_pending_answer("adec_set_first_video_pts", pts, 0, 0, 0); }
void iav_arm_audio_sync(void) { mw_pending_answer("iav_arm_audio_sync", 0, 0, 0, 0); }
std::uint32_t iav_get_encode_pts(void) {
  return dsp_pending().mode == ENCODE_MODE ? dsp_pending().encode_pts : 0;
}
// The still capture's addresses and sizes a test set.
std::uint32_t iav_get_raw_pic_addr(void) { return dsp_pending().raw_addr; }
void iav_get_thumbnail_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch) {
  *y = dsp_pending().thumb_y;
  *uv = dsp_pending().thumb_uv;
  *pitch = dsp_pending().thumb_pitch;
}
void iav_get_encode_pic_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch) {
  *y = dsp_pending().encode_y;
  *uv = dsp_pending().encode_uv;
  *pitch = dsp_pending().encode_pitch;
}
// Each pointer may be null, so a caller can ask for a single figure. The mode is not looked at:
// the values a test set come back in any mode.
void iav_get_raw_pic_info(std::uint32_t* addr, std::uint32_t* pitch, std::uint32_t* width, std::uint32_t* height) {
  const dsp_pending_state& d = dsp_pending();
  if (addr) *addr = d.raw_addr;
  if (pitch) *pitch = d.raw_pitch;
  if (width) *width = d.raw_width;
  if (height) *height = d.raw_height;
}
// The encoder's state a test set (default: idle, no still run).
void iav_get_encode_msg(dsp_encode_msg_t* out) {
  if (out == nullptr) return;
  *out = dsp_encode_msg_t{};
  // This is the one field of the message a test steers; the rest keeps the defaults assigned just
  // above.
  out->state = dsp_pending().encode_state;
}
std::uint32_t iav_get_total_h264_pics(void) {
  return dsp_pending().mode == ENCODE_MODE ? dsp_pending().h264_pics : 0;
}
// Outside DECODE_MODE neither output is written, so the caller keeps its own earlier values.
// get_latest_pts differs: there the same case yields a value of its own.
void iav_get_decode_time(std::uint32_t* pts, std::uint32_t* clock) {
  if (dsp_pending().mode != DECODE_MODE) return;
  if (pts) *pts = dsp_pending().decode_pts;
  if (clock) *clock = dsp_pending().decode_clock;
}
// A caller has to treat 0xffffffff as "no time", since that is what -1 becomes here. The line
// printed on the way ends up in the test's log, which makes the wrong-mode case checkable.
std::uint32_t get_latest_pts(void) {
  if (dsp_pending().mode != DECODE_MODE) {
    printk("get_latest_pts,dsp op is not DECODE_MODE");
    return static_cast<std::uint32_t>(-1);
  }
  return dsp_pending().decode_pts;
}
// The default answer follows the mode at the time of the call, 0 in ENCODE_MODE and -1 otherwise.
// The factor goes into the command word, which is where the hook in fakes.cpp picks it up.
int dsp_set_bitrate_realtime(int factor) {
  return mw_pending_answer("dsp_set_bitrate_realtime", static_cast<std::uint32_t>(factor), 0, 0,
                           dsp_pending().mode == ENCODE_MODE ? 0 : -1);
}

// The encoder calls of the recorder: recorded, each answering what the
// test's answer function says (default 0: accepted).
#include "dsp/core.h"
#include "dsp/cmd.h"
#include "dsp/mode_api.h"

namespace {
// The last number given out. Resetting the DSP state does not touch it, so numbers keep rising
// from test to test in one process; a test should use the id it was returned instead of expecting
// 1.
int next_obj = 0;
// Shared shape of the calls below: a small integer as the command word, the record's address in
// p1, and 0 as the default answer. The record is not copied, so a test that wants its contents
// must read them in the answer function, while the caller's record is still alive.
int dsp_call(const char* who, std::uint32_t a, const void* rec) {
  return mw_pending_answer(who, a, reinterpret_cast<VP_INT>(rec), 0, 0);
}
}  // namespace

// The number n is the command word, here and in the calls with the same signature below. A call
// with n of 2 is found by looking for command 2, not 0.
int setup_h264_encode(const dsp_h264_enc_setup_param_t* r, int n) {
  return dsp_call("setup_h264_encode", static_cast<std::uint32_t>(n), r);
}
int start_video_encode(const dsp_h264_encode_param_t* r, int n) {
  return dsp_call("start_video_encode", static_cast<std::uint32_t>(n), r);
}
int stop_video_encode(const dsp_h264_stop_param_t* r, int n) {
  return dsp_call("stop_video_encode", static_cast<std::uint32_t>(n), r);
}
int setup_jpeg_encode(const dsp_jpeg_enc_setup_param_t* r, int n) {
  return dsp_call("setup_jpeg_encode", static_cast<std::uint32_t>(n), r);
}
// Here the command word carries keep, so the two ways of calling are told apart without opening
// the record.
int start_still_capture(const dsp_still_capture_param_t* r, int keep) {
  return dsp_call("start_still_capture", static_cast<std::uint32_t>(keep), r);
}
int setup_audio_encode(const dsp_audio_enc_param_t* r) { return dsp_call("setup_audio_encode", 0, r); }
int start_audio_encode(void) { return dsp_call("start_audio_encode", 0, nullptr); }
int stop_audio_encode(void) { return dsp_call("stop_audio_encode", 0, nullptr); }
int stop_audio_encode_final(void) { return dsp_call("stop_audio_encode_final", 0, nullptr); }
// The IAV pool's largest free block and an encoder type's frame bytes:
// what the test answers (0 unless it says).
std::uint32_t iav_mpl_ref(void) { return static_cast<std::uint32_t>(mw_pending_answer("iav_mpl_ref", 0, 0, 0, 0)); }
// With the type as the command word, an answer function can give each encoder type its own size.
std::uint32_t audio_enc_frame_bs_size(int type) {
  return static_cast<std::uint32_t>(
      mw_pending_answer("audio_enc_frame_bs_size", static_cast<std::uint32_t>(type), 0, 0, 0));
}
// The decoder's bytes a block in mode 1 (the audio service's figure).
std::uint32_t audio_dec_frame_bs_size(int, int mode) { return mode == 1 ? 4096 : 2048; }
// The capture start of a sound recording (the encoder close is above).
void ain_start(void) { dsp_call("ain_start", 0, nullptr); }
// Objects are numbered from 1 unless the test's answer is negative.
int iavobj_create(std::uint32_t bits, std::uint32_t descs) {
  int r = mw_pending_answer("iavobj_create", bits, static_cast<VP_INT>(descs), 0, 0);
  // Only the sign of the answer counts. A negative one is passed on and uses up no number; any
  // other is dropped for the next number, so an answer of 7 to the very first create still returns
  // 1.
  return r < 0 ? r : ++next_obj;
}
int iavobj_delete(int id) { return dsp_call("iavobj_delete", static_cast<std::uint32_t>(id), nullptr); }
// The object id becomes the command word and the queue moves to p1, the reverse of the parameter
// order, so calls are looked up by object.
int iavobj_set_frame_thres(int queue, int id, std::uint32_t frames) {
  return mw_pending_answer("iavobj_set_frame_thres", static_cast<std::uint32_t>(id), queue,
                           static_cast<VP_INT>(frames), 0);
}
// The fourth parameter is not recorded, so a test cannot check it; id, queue and type are laid out
// as in iavobj_set_frame_thres, with the type in p2.
int iavobj_set_mem_runout(int queue, int id, std::uint32_t type, std::uint32_t) {
  return mw_pending_answer("iavobj_set_mem_runout", static_cast<std::uint32_t>(id), queue, static_cast<VP_INT>(type),
                           0);
}
int set_video_preproc(const dsp_video_preproc_param_t* r) { return dsp_call("set_video_preproc", 0, r); }
int set_osd_blend(const void* r) { return dsp_call("set_osd_blend", 0, r); }
int set_system_info(const void* r) { return dsp_call("set_system_info", 0, r); }
int dsp_set_default_cmd_mode(int on) { return dsp_call("dsp_set_default_cmd_mode", static_cast<std::uint32_t>(on), nullptr); }
int set_video_timer_mode(const dsp_timer_mode_param_t* r) { return dsp_call("set_video_timer_mode", 0, r); }

// Fades, MCTF and interval capture: recorded with their parameter records.
int setup_video_fade(const void* r) { return dsp_call("setup_video_fade", 0, r); }
int enable_second_stream(const void* r) { return dsp_call("enable_second_stream", 0, r); }
int start_video_fade(std::uint32_t v) { return dsp_call("start_video_fade", v, nullptr); }
int set_mctf_strength(const void* r) { return dsp_call("set_mctf_strength", 0, r); }
int dsp_cmd_mctf_setup(const void* r) { return dsp_call("dsp_cmd_mctf_setup", 0, r); }
int dsp_cmd_special(const void* r) { return dsp_call("dsp_cmd_special", 0, r); }
int start_interval_capture(std::uint32_t v) { return dsp_call("start_interval_capture", v, nullptr); }
// Picture in video and the VOUT default image: recorded with their records.
int set_jpeg_with_h264(const void* r) { return dsp_call("set_jpeg_with_h264", 0, r); }
int set_mjpeg_with_h264(const void* r) { return dsp_call("set_mjpeg_with_h264", 0, r); }
int start_mjpeg_capture(const void* r) { return dsp_call("start_mjpeg_capture", 0, r); }
int vout_set_default_image(const dsp_default_pic_t* pic, int use) {
  return dsp_call("vout_set_default_image", static_cast<std::uint32_t>(use), pic);
}
int start_still_proc_from_mem(const dsp_still_proc_param_t* r) { return dsp_call("start_still_proc_from_mem", 0, r); }
int setup_raw_encode(int obj) { return dsp_call("setup_raw_encode", static_cast<std::uint32_t>(obj), nullptr); }
int switch_vout_in_encoding(std::uint8_t enable) { return dsp_call("switch_vout_in_encoding", enable, nullptr); }

// The player's calls: the decoder's state a test sets, the decode stop and
// the colour matrix recorded (the matrix keeps its twelve fields).
int iav_get_decode_state(void) {
  // The mode has to be set along with the state: decode_state alone still reads as
  // DEC_UNKNOWN_STATE.
  return dsp_pending().mode == DECODE_MODE ? dsp_pending().decode_state : DEC_UNKNOWN_STATE;
}
std::uint32_t iav_get_total_error_count(void) { return dsp_pending().error_total; }
void iav_report_refused_picture(std::uint32_t status) { mw_pending_answer("iav_report_refused_picture", status, 0, 0, 0); }
void iav_forget_refused_pictures(void) {}
// New pictures announced to the decoder: {object, start, pictures}.
int iavobj_copy_bits(int id, std::uint32_t start, std::uint32_t pics) {
  return mw_pending_answer("iavobj_copy_bits", static_cast<std::uint32_t>(id), static_cast<VP_INT>(start),
                           static_cast<VP_INT>(pics), 0);
}
// The photo player's still decode: recorded with its records; an accepted
// decode is done at once.
int setup_jpeg_decode(const dsp_jpeg_dec_setup_param_t* r) { return dsp_call("setup_jpeg_decode", 0, r); }
int start_jpeg_decode(const void* r) {
  // The test answers before the picture is counted, so an answer function that looks at decoded
  // sees the count from before this decode.
  const int a = dsp_call("start_jpeg_decode", 0, r);
  // Only an answer of exactly 0 counts. In DECODE_MODE a caller that polls
  // iav_get_decoded_pic_number sees the new picture on its first look.
  if (a == 0) ++dsp_pending().decoded;
  return a;
}
// The thumbnail player's multi-scene decode: recorded with its records.
int setup_multi_scene(const void* r) { return dsp_call("setup_multi_scene", 0, r); }
int start_multi_scene_decode(const dsp_multi_scene_param_t* r) { return dsp_call("start_multi_scene_decode", 0, r); }
int set_jpeg_decode_freeze(std::uint8_t mode) { return dsp_call("set_jpeg_decode_freeze", mode, nullptr); }
int set_rescale_postproc(const void* r) { return dsp_call("set_rescale_postproc", 0, r); }
int iav_get_decoded_pic_number(void) { return dsp_pending().mode == DECODE_MODE ? dsp_pending().decoded : -1; }
// Success in DECODE_MODE comes without data: the caller's record is not written and keeps what it
// held.
int iav_get_jpeg_rescale_info(iav_rescale_info_t*) { return dsp_pending().mode == DECODE_MODE ? 0 : -1; }
int iav_get_jpeg_picture_info(iav_jpeg_info_t*) { return -1; }
int stop_h264_decode(int flag) { return dsp_call("stop_h264_decode", static_cast<std::uint32_t>(flag), nullptr); }
// The video player's decode calls, recorded with their first word.
int setup_h264_decode(const dsp_h264_dec_setup_param_t* param, int second_obj, int source) {
  // Two values share the command word, with the shift done before the "or": second_obj 2 and
  // source 1 give 0x201. The source has to stay below 256, or it runs into the object's bits.
  return dsp_call("setup_h264_decode", static_cast<std::uint32_t>(second_obj << 8 | source), param);
}
int start_h264_decode(const void* param) { return dsp_call("start_h264_decode", 0, param); }
int set_h264_playback_speed(const void* param) { return dsp_call("set_h264_playback_speed", 0, param); }
int set_video_trick_play(int mode) { return dsp_call("set_video_trick_play", static_cast<std::uint32_t>(mode), nullptr); }
int stop_audio_decode(void) { return dsp_call("stop_audio_decode", 0, nullptr); }
int setup_audio_decode(const dsp_audio_dec_param_t* param) { return dsp_call("setup_audio_decode", 0, param); }
int start_audio_decode(void) { return dsp_call("start_audio_decode", 0, nullptr); }
void iav_arm_audio_sync_at(std::uint32_t pts, std::uint32_t window) {
  mw_pending_answer("iav_arm_audio_sync_at", pts, static_cast<VP_INT>(window), 0, 0);
}
// The three words go to the command, p1 and p2 in parameter order; iav_set_dec_limits2 does the
// same under its own name, so the two are told apart by name only.
int iav_set_dec_limits(std::uint32_t pts, std::uint32_t tol, int on) {
  return mw_pending_answer("iav_set_dec_limits", pts, static_cast<VP_INT>(tol), on, 0);
}
int iav_set_dec_limits2(std::uint32_t pts, std::uint32_t len, int on) {
  return mw_pending_answer("iav_set_dec_limits2", pts, static_cast<VP_INT>(len), on, 0);
}
int dsp_cmd_rgb_to_yuv_setup(const void* p) {
  const auto* f = static_cast<const std::uint16_t*>(p);
  // The fields are copied before the call is noted, so the answer function can already read them
  // in csc_fields. The caller's record must hold at least twelve 16-bit words, 24 bytes, and may
  // not be null.
  std::copy(f, f + 12, dsp_pending().csc_fields);
  return dsp_call("dsp_cmd_rgb_to_yuv_setup", 0, p);
}
