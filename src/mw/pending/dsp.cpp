// Placeholder of the DSP interface: no microcode runs, so the operating mode
// stays unknown, the encoder and decoder words read 0, no IAV object exists
// and every request to the DSP fails.
#include "mw/deps.h"
#include "mw/pending.h"
#include "seams.h"

namespace {
const iavobj_pending_ops* g_objs = nullptr;
}

dsp_pending_state& dsp_pending(void) {
  static dsp_pending_state s;
  return s;
}
void iavobj_pending_set(const iavobj_pending_ops* ops) { g_objs = ops; }

int iav_get_dsp_op_mode(void) { return dsp_pending().mode; }
void dsp_halt(void) { mw_pending_answer("dsp_halt", 0, 0, 0, 0); }
int dsp_boot(int mode) { return mw_pending_answer("dsp_boot", static_cast<std::uint32_t>(mode), 0, 0, -1); }
int dsp_change_mode(int mode) {
  return mw_pending_answer("dsp_change_mode", static_cast<std::uint32_t>(mode), 0, 0, -1);
}
void dsp_check_hang(void) { mw_pending_answer("dsp_check_hang", 0, 0, 0, 0); }
std::uint32_t iav_get_encode_pts(void) {
  return dsp_pending().mode == ENCODE_MODE ? dsp_pending().encode_pts : 0;
}
std::uint32_t iav_get_total_h264_pics(void) {
  return dsp_pending().mode == ENCODE_MODE ? dsp_pending().h264_pics : 0;
}
void iav_get_decode_time(std::uint32_t* pts, std::uint32_t* clock) {
  if (dsp_pending().mode != DECODE_MODE) return;
  if (pts) *pts = dsp_pending().decode_pts;
  if (clock) *clock = dsp_pending().decode_clock;
}
std::uint32_t get_latest_pts(void) {
  if (dsp_pending().mode != DECODE_MODE) {
    printk("get_latest_pts,dsp op is not DECODE_MODE");
    return static_cast<std::uint32_t>(-1);
  }
  return dsp_pending().decode_pts;
}
int dsp_set_bitrate_realtime(int factor) {
  return mw_pending_answer("dsp_set_bitrate_realtime", static_cast<std::uint32_t>(factor), 0, 0,
                           dsp_pending().mode == ENCODE_MODE ? 0 : -1);
}

int iavobj_check_unsaved_size(int obj, std::int32_t* out) {
  if (g_objs && g_objs->check_unsaved_size) return g_objs->check_unsaved_size(obj, out);
  return -1;
}
bits_info_t* iavobj_get_desc_rp(int obj) {
  if (g_objs) return g_objs->get_desc_rp(obj);
  return reinterpret_cast<bits_info_t*>(static_cast<std::intptr_t>(-1));
}
int iavobj_update_desc_rp(int obj) { return g_objs ? g_objs->update_desc_rp(obj) : -1; }
std::uintptr_t iavobj_get_bits_rp(int obj) { return g_objs ? g_objs->get_bits_rp(obj) : 0; }
int iavobj_dsp_update_bits_rp(int obj, std::uint32_t size) { return g_objs ? g_objs->dsp_update_bits_rp(obj, size) : -1; }
bits_info_t* iavobj_get_desc_wp(int obj) { return g_objs ? g_objs->get_desc_wp(obj) : nullptr; }
int iavobj_update_desc_wp(int obj) { return g_objs ? g_objs->update_desc_wp(obj) : -1; }
std::uintptr_t iavobj_get_bits_wp(int obj) { return g_objs ? g_objs->get_bits_wp(obj) : 0; }
int iavobj_update_bits_wp(int obj, std::uint32_t size) { return g_objs ? g_objs->update_bits_wp(obj, size) : -1; }
int iavobj_get_buf_info(int obj, iavobj_buf_info_t* out) { return g_objs ? g_objs->get_buf_info(obj, out) : -1; }
int iavobj_set_ext_use_mode(int obj) {
  return mw_pending_answer("iavobj_set_ext_use_mode", static_cast<std::uint32_t>(obj), 0, 0, g_objs ? 0 : -1);
}
