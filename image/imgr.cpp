// Sensor image manager: implementation table, command dispatcher, the
// "Image Manager" task and its message switch, the image manager start and
// the video-source selection.
#include "image/imgr.h"
#include "calib/calib_store.h"

#include "aaa/aaa.h"
#include "aaa/ae.h"
#include "image/img_eis.h"
#include "image/img_vignette.h"

#include "image/img_aaa.h"
#include "image/img_access.h"
#include "sys/clk.h"
#include "image/img_dsp.h"
#include "image/img_dzoom.h"
#include "image/img_gyro.h"
#include "image/img_badpix.h"
#include "image/img_capture.h"
#include "image/img_zscan.h"
#include "image/img_stat.h"
#include "image/img_still.h"
#include "image/img_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dsp/iav.h"
#include "mw/fmt_exif.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/amp_rec.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "sys/extdev.h"
#include "sys/irq.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "sys/vin.h"

// Carries image settings from callers to one task that applies them. img_dispatch answers some
// commands in place and turns the others into queued messages, copying caller records into blocks
// of a small pool; img_manager_task takes each message, runs handle and then frees its blocks. Two
// interrupt lines drive the frame work: one posts ticks to the same queue, the other wakes the
// zoom task, which in turn wakes the stabiliser and whoever waits in img_wait_vdsp_sync.
// img_manager_start has to run before commands can be posted, since posting tests the ids below,
// which stay -1 until the pool, queue and tasks exist. Selecting a video source restarts the
// sensor in the caller's context, then waits for the task to switch the pipeline mode.
imgr_ids_t imgr_ids = {-1, -1};
img_ctx_t img_ctx{};
// Message 89 fills the first table and message 90 fills both. Byte 0 of each table doubles as an
// enable flag that aaa_func_enable writes directly from the caller's context, without going
// through the queue.
UB img_aaa_param[2][IMG_AAA_PARAM_SIZE];

namespace {

// The pool is small next to the largest records. One 1540-byte block of command 0x82c, or the two
// 764-byte blocks of 0x8c7 (1528 together), takes most of the 2048 bytes, so a second such command
// fails with -1 until the task has freed the first. A larger record in kPosts has to be weighed
// against this size.
constexpr int kPoolSize = 2048;
constexpr int kQueueCapacity = 128;
constexpr int kVdspLine = 3;
constexpr int kFrameLine = 2;
// TA_WMUL lets several tasks wait on one flag. TA_CLR clears the flag when a wait is met, so the
// task loops below need no clear of their own between two wake-ups.
constexpr ATR kFlagAttr = TA_WMUL | TA_CLR;

// ------------------------------------------------------------ manager state

struct Ids {
  H queue = -1;
  H task = -1;
  H pool = -1;
  void* block = nullptr;
  UB vdsp_cb_on = 0;
};
struct DzoomTask {
  UB running = 0;
  H task = -1;
  H flag = -1;
  UB irq2_cb_on = 0;
};
struct StabTask {
  UB running = 0;
  H task = -1;
  H flag = -1;
};
// The two time stamps are written in the interrupt callbacks and compared in img_wait_vdsp_sync to
// tell whether a pending flag bit is stale. The flag named for the VDSP is set by the zoom task,
// on the frame interrupt, and not by vdsp_callback. A stab_kind of 0xff means that no stabiliser
// task is made.
struct FrameTiming {
  UB byte0 = 0;
  UB stab_kind = 0xff;
  H vdsp_flag = -1;
  UW last_irq2 = 0;
  UW last_vdsp = 0;
};
struct ManagerRecord {
  UB lens_flags = 0;
  UB sensor_kind = 0;
  // Counts ticks since the last mode switch: message 56 sets it back to 0, and vdsp_callback adds
  // one for each interrupt it sees while the DSP operation mode is 0.
  UW vdsp_ticks = 0;
  UW state_note = 0;
};

Ids g_ids;
DzoomTask g_dzoom;
StabTask g_stab;
FrameTiming g_timing;
ManagerRecord g_mgr;
UW g_state_word = 0;
UB g_source[2] = {0, 0};
// Each source selection numbers its mode switch (w2 of message 56); one
// that gave up waiting names its number here so the task drops the switch.
UW g_select_seq = 0;
// Written by the selecting caller and read by the task when message 56 arrives. A numbered switch
// whose number differs from this one is dropped.
UW g_select_live = 0;  // the numbered selection whose switch is awaited (0 none)
// The sensor mode the last accepted selection started (-1 none yet).
int g_sensor_mode = -1;
// Command 0x84d keeps this at 4 or more: a request for 2 is stored as 4, a request for 9 as 9.
UW g_min_word = 4;
UW g_dzoom_word = 0;
imgr_spy_fn g_spy = nullptr;

// Latches at the first successful registration, so later calls of img_register_aaa_hooks answer -1
// until imgr_reset clears it.
bool g_hooks_replaced = false;
UW g_last_sync = 0;
// Tells a real last-sync time from the initial 0. Without it, a first wait within 5 ms of clock
// value 0 would be skipped as a repeat.
bool g_synced = false;

using AaaCb = int (*)(VP_INT, VP_INT, VP_INT, VP_INT, VP_INT);
// Three callback words registered together, once. Command 0x8c4 calls the one at index 2 and
// refuses while it is 0.
std::array<VP_INT, 3> g_aaa_cb{};
bool g_aaa_cb_set = false;
std::array<UW, 4> g_aaa_func_ids{};
UB g_aaa_ids_set = 0;

// The clock is cut to 32 bits and wraps. Subtracting two stamps as unsigned words, as
// img_wait_vdsp_sync does with the last sync, still gives the right distance across the wrap.
UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<UW>(t.ltime);
}

// ------------------------------------------------------------ message switch

// Which words of a message are blocks of the image message pool.
enum Frees : UB { kNone = 0, kW1 = 1, kW2 = 2, kBoth = 3 };

// The frees column must agree with the block arguments of the same code in kPosts. A block word
// not marked here would leak from the pool, and a plain value marked by mistake would be handed to
// rel_mpl as an address.
struct MsgDef {
  UW code;
  const char* handler;
  Frees frees;
};

// Codes whose handlers belong to the rest of image control; the names are
// the placeholders' names.
constexpr MsgDef kMessages[] = {
    {1, "img_frame_step", kNone},
    {IMGR_MSG_TICK, "img_frame_step", kNone},
    {2, "img_nop", kNone},
    {3, "img_sensor_switch", kNone},
    {4, "img_set_black_level", kW1},
    {5, "img_bad_correction", kW2},
    {6, "img_set_vignette_compensation", kW2},
    {7, "img_set_noise_level", kNone},
    {8, "img_set_noise_filter", kNone},
    {9, "img_set_color_correction", kW2},
    {10, "img_set_tone_curve", kW2},
    {11, "img_set_rgb_to_yuv", kW2},
    {12, "img_apply_tone_params", kW1},
    {13, "img_set_tone_param0", kNone},
    {14, "img_set_tone_param1", kNone},
    {15, "img_set_tone_param2", kNone},
    {16, "img_set_tone_param3", kNone},
    {17, "img_set_color_select", kNone},
    {18, "img_set_record_n", kW1},
    {19, "img_set_luma_sharpening", kW1},
    {20, "img_set_cfa_noise_filter", kW1},
    {21, "img_set_dgain_sat_level", kNone},
    {22, "img_set_chroma_median", kNone},
    {23, "img_set_luma_direction", kNone},
    {24, "img_set_pipeline_state", kNone},
    {25, "img_set_aaa_stat_on", kNone},
    {26, "img_set_byte_i", kW1},
    {27, "img_set_aaa_stat_enable", kW1},
    {28, "img_set_aeawb_tiles", kW2},
    {29, "img_set_af_tiles_nocheck", kW2},
    {30, "img_set_record_j", kW1},
    {31, "img_set_ae_ctrl", kW1},
    {34, "img_set_ae_zone_cfg", kW1},
    {36, "img_set_value_d", kNone},
    {37, "img_set_awb_param", kW1},
    {38, "img_set_awb_mode", kNone},
    {39, "img_set_wb_gain", kW2},
    {40, "img_set_color_tint", kNone},
    {42, "img_set_record_m", kW1},
    {43, "img_set_af_zone_cfg", kW1},
    {44, "lens_op_890", kW1},
    {45, "lens_op_891", kNone},
    {46, "img_lens_dir_op", kW1},
    {47, "lens_op_897", kNone},
    {48, "img_lens_move", kW1},
    {49, "lens_op_89e", kNone},
    // The block of 0xb600085a's exposure record travels in w2.
    {50, "img_set_exposure", kW2},
    {51, "img_set_iris", kNone},
    {52, "img_set_agc", kNone},
    {53, "img_set_word_l", kNone},
    {54, "img_set_capture_record", kW2},
    {55, "img_nop", kNone},
    {IMGR_MSG_SET_CUR_MODE, "img_set_cur_mode", kNone},
    {57, "img_disable_aaa_stat0", kNone},
    {60, "img_set_aaa_stat_slot0", kNone},
    {61, "img_set_aaa_stat_slot1", kNone},
    {62, "img_set_aaa_stat_enable2", kNone},
    {63, "img_dzoom_request", kW1},
    {64, "img_dzoom_stop", kNone},
    {65, "img_dzoom_reset", kNone},
    {66, "img_set_shutter", kNone},
    {67, "img_set_slowshutter", kNone},
    {70, "img_set_resampler_strength", kW1},
    {71, "img_set_cfa_leakage", kW1},
    {72, "img_set_aaa_stat_ex", kW1},
    {73, "img_set_aaa_stat_enable3", kNone},
    {74, "img_sensor_clk_on", kNone},
    {75, "img_sensor_clk_off", kNone},
    {76, "img_set_recorder_color", kW1},
    {77, "lens_op_898", kNone},
    {78, "lens_op_8a0", kNone},
    {83, "img_eis_switch", kNone},
    {85, "img_nop", kNone},
    {86, "img_set_vignette_table", kBoth},
    {89, "img_set_aaa_param", kW1},
    {90, "img_set_aaa_params_both", kBoth},
    {91, "img_dzoom_goto", kNone},
};

// Returns the first row with the code, or null when there is none. The task ignores a message
// without a row, so a new message needs its row here before its case in handle has any effect.
const MsgDef* find_msg(UW code) {
  for (const MsgDef& m : kMessages)
    if (m.code == code) return &m;
  return nullptr;
}

void* blk(VP_INT w) { return reinterpret_cast<void*>(w); }

// Runs in the manager task, one message at a time, which keeps the setters called here in queue
// order. A block word is valid only until this returns, because the task then frees it; a setter
// that needs the record later has to copy it.
void handle(const MsgDef& m, VP_INT w1, VP_INT w2) {
  switch (m.code) {
    case 2:
    case 55:
    case 85:
      return;  // empty handlers
    case 3:
      sensor_cmd(0x10001u);  // the sensor has no switch: an unsupported operation
      return;
    case 83:
      // The stabilisation module is the 3A code's: its switch is noted.
      img_rest_note(w1 == 0 ? "img_eis_disable" : "img_eis_enable", 0, 0);
      return;
    case 24:
      img_set_pipeline_state(static_cast<UB>(w1), static_cast<UH>(w2));
      return;
    case IMGR_MSG_SET_CUR_MODE:
      // A numbered switch counts only while its selection still waits for it:
      // one that gave up answered -1 and must not switch later.
      if (w2 != 0 && static_cast<UW>(w2) != g_select_live) return;
      // The pipeline mode changes here, in the task, which is what the polling loop of
      // vlta_img_select_video_source watches for. The step counter and the tick count restart with
      // it, so the first tick of the new mode carries 1 again.
      img_set_cur_mode(static_cast<UB>(w1));
      img_ctx.step_counter = 0;
      g_mgr.vdsp_ticks = 0;
      return;
    case 1:
    case IMGR_MSG_TICK:
      img_frame_step(static_cast<UW>(w1));
      return;
    case 19:
      img_set_luma_sharpening(static_cast<const UB*>(blk(w1)));
      return;
    case 20:
      img_set_cfa_noise_filter(static_cast<const UB*>(blk(w1)));
      return;
    case 21:
      img_set_dgain_sat_level(static_cast<UH>(w1));
      return;
    case 22:
      img_set_chroma_median(static_cast<UB>(w1));
      return;
    case 23:
      img_set_luma_direction(static_cast<UB>(w1));
      return;
    case 70: {
      // The two bytes were packed by word_of from a single argument: p1 = 0x0305 arrives as v[0] =
      // 5 and v[1] = 3.
      const UB* v = static_cast<const UB*>(blk(w1));
      img_set_resampler_strength(v[0], v[1]);
      return;
    }
    case 71:
      img_set_cfa_leakage(static_cast<const UB*>(blk(w1)));
      return;
    case 31:
      img_set_ae_ctrl(static_cast<const UB*>(blk(w1)));
      return;
    case 39:
      img_set_wb_gain(static_cast<UB>(w1), static_cast<const UH*>(blk(w2)));
      return;
    case 13:
    case 14:
    case 15:
    case 16:
      // The four codes are consecutive and their distance from 13 is the parameter index, so code
      // 15 sets parameter 2. They have to stay consecutive.
      img_set_tone_param(static_cast<int>(m.code - 13), static_cast<H>(w1));
      return;
    case 17:
      img_set_color_select(static_cast<UB>(w1));
      return;
    case 37:
      img_set_awb_param(static_cast<const UB*>(blk(w1)));
      return;
    case 38:
      img_set_awb_mode(static_cast<UB>(w1));
      return;
    case 40:
      img_set_color_tint(static_cast<W>(w1));
      return;
    case 76:
      img_set_recorder_color(static_cast<const UB*>(blk(w1)));
      return;
    case 50:
      img_set_exposure(static_cast<UB>(w1), static_cast<const img_exposure_t*>(blk(w2)));
      return;
    case 51:
      img_set_iris(static_cast<int>(w1));
      return;
    case 52:
      img_set_agc(static_cast<UH>(w1));
      return;
    case 66:
      img_set_shutter(static_cast<UH>(w1));
      return;
    case 67:
      img_set_slowshutter(static_cast<UB>(w1), static_cast<UB>(w2));
      return;
    case 4:
      img_set_black_level(static_cast<const H*>(blk(w1)));
      return;
    case 7:
      img_set_noise_level(static_cast<int>(w1));
      return;
    case 8:
      img_set_noise_filter(static_cast<UB>(w1));
      return;
    case 9:
      img_set_color_correction(static_cast<UB>(w1), static_cast<const UB*>(blk(w2)));
      return;
    case 10:
      img_set_tone_curve(static_cast<UB>(w1), blk(w2));
      return;
    case 11:
      img_set_rgb_to_yuv(static_cast<UB>(w1), static_cast<const H*>(blk(w2)));
      return;
    case 12:
      img_apply_tone_params(static_cast<const H*>(blk(w1)));
      return;
    case 5:
      img_bad_correction(static_cast<UB>(w1), static_cast<const UB*>(blk(w2)));
      return;
    case 25:
      img_set_aaa_stat_on(static_cast<UB>(w1));
      return;
    case 27:
      img_set_aaa_stat_enable(static_cast<const UB*>(blk(w1)));
      return;
    case 28:
      img_set_aeawb_tiles(static_cast<UB>(w1), static_cast<aaa_tile_cfg*>(blk(w2)));
      return;
    case 29:
      img_set_af_tiles_nocheck(static_cast<UB>(w1), static_cast<aaa_tile_cfg*>(blk(w2)));
      return;
    case 34:
      img_set_ae_zone_cfg(static_cast<const UB*>(blk(w1)));
      return;
    case 43:
      img_set_af_zone_cfg(static_cast<const UB*>(blk(w1)));
      return;
    case 57:
      img_disable_aaa_stat0();
      return;
    case 60:
    case 61:
    case 62:
      // Codes 60 to 62 give slots 0 to 2 by subtraction; slot 3 has its own message, 73, which
      // writes the enable byte of the context directly.
      img_set_aaa_stat_slot(static_cast<int>(m.code) - 60, static_cast<UB>(w1), static_cast<UB>(w2));
      return;
    case 72:
      img_set_aaa_stat_ex(static_cast<const UB*>(blk(w1)));
      return;
    case 73:
      img_ctx.stat_enables[3] = static_cast<UB>(w1);
      return;
    case 63:
      img_dzoom_request(static_cast<const UB*>(blk(w1)));
      return;
    case 64:
      img_dzoom_stop();
      return;
    case 65:
      img_dzoom_reset();
      return;
    case 91:
      img_dzoom_goto(static_cast<int>(w1), static_cast<int>(w2));
      return;
    case 74:
      img_sensor_clk_on();
      return;
    case 75:
      img_sensor_clk_off();
      return;
    case 86:
      img_set_vignette_table_rec(static_cast<const UB*>(blk(w1)), static_cast<const UB*>(blk(w2)));
      return;
    case 89:
      // The posted block holds 764 bytes, as given in kPosts, while the copy takes
      // IMG_AAA_PARAM_SIZE. The two sizes have to stay in step, or the copy would read past the
      // block or leave part of the table old.
      std::memcpy(img_aaa_param[0], blk(w1), IMG_AAA_PARAM_SIZE);
      return;
    case 6:
      img_set_vignette_compensation_rec(static_cast<UB>(w1), static_cast<const UB*>(blk(w2)));
      return;
    // Kept records of the pipeline: copies only.
    case 18:
      img_set_record_n(static_cast<const UB*>(blk(w1)));
      return;
    case 26:
      // Only the first byte of the four-byte block carries the value; word_of zeroes the others.
      img_set_byte_i(static_cast<const UB*>(blk(w1))[0]);
      return;
    case 30:
      img_set_record_j(static_cast<const UB*>(blk(w1)));
      return;
    case 36:
      img_set_value_d(static_cast<H>(w1));
      return;
    case 42:
      img_set_record_m(static_cast<const UB*>(blk(w1)));
      return;
    case 53:
      img_set_word_l(static_cast<UB>(w1));
      return;
    case 54:
      img_set_capture_record(static_cast<UB>(w1), static_cast<const UB*>(blk(w2)));
      return;
    // The lens: its operations take no record (44 carries one all the same).
    case 44:
      img_lens_op(0xb6000890u, 0);
      return;
    case 45:
      img_lens_op(0xb6000891u, 0);
      return;
    case 47:
      img_lens_op(0xb6000897u, 0);
      return;
    case 49:
      img_lens_op(0xb600089eu, 0);
      return;
    case 77:
      img_lens_op(0xb6000898u, static_cast<UB>(w1));
      return;
    case 78:
      img_lens_op(0xb60008a0u, static_cast<UB>(w1));
      return;
    case 46:
      img_lens_dir_op(static_cast<const UB*>(blk(w1)));
      return;
    case 48:
      img_lens_move(static_cast<const UB*>(blk(w1)));
      return;
    case 90:
      std::memcpy(img_aaa_param[0], blk(w1), IMG_AAA_PARAM_SIZE);
      std::memcpy(img_aaa_param[1], blk(w2), IMG_AAA_PARAM_SIZE);
      return;
    default:
      // Reached by a row of kMessages that has no case above: the operation is passed on by its
      // handler name with both words unchanged.
      img_rest_call(m.handler, w1, w2);
      return;
  }
}

// The one receiver of the queue and the place where message blocks are freed. It starts running as
// soon as it is created, so the queue and pool ids must be stored before that.
void img_manager_task(VP_INT) {
  for (;;) {
    VP_INT code = 0, w1 = 0, w2 = 0;
    if (rcv_mqueue(g_ids.queue, &code, &w1, &w2) != 0) {
      // A failed receive is retried after a pause, so a queue that keeps failing does not turn
      // this loop into a busy spin.
      dly_tsk(10);
      continue;
    }
    const MsgDef* m = find_msg(static_cast<UW>(code));
    if (m == nullptr) continue;  // unknown: ignored, nothing freed
    // The spy sees the message before the handler runs, while block words still point at live
    // memory. Messages without a table row do not reach it.
    if (g_spy != nullptr) g_spy(static_cast<UW>(code), w1, w2);
    handle(*m, w1, w2);
    // Freed after the handler because handlers read the block in place. A zero word means that no
    // block was sent and is skipped.
    if ((m->frees & kW1) != 0 && w1 != 0) rel_mpl(g_ids.pool, blk(w1));
    if ((m->frees & kW2) != 0 && w2 != 0) rel_mpl(g_ids.pool, blk(w2));
  }
}

// ------------------------------------------------------------ callbacks, tasks

void vdsp_callback(void*) {
  // Stamped before the mode test, so img_wait_vdsp_sync can compare times even while the DSP is in
  // another operation mode and no ticks are posted.
  g_timing.last_vdsp = now_ms();
  if (iav_get_dsp_op_mode() != 0) return;
  ++g_mgr.vdsp_ticks;
  img_ctx.frame_tag = g_mgr.vdsp_ticks;
  // Interrupt context, so the interrupt form of send is used. When the queue is full the tick is
  // dropped with a warning, but the counter has already moved on: if tick 7 is lost, the task next
  // sees 8.
  if (ipsnd_mqueue(g_ids.queue, IMGR_MSG_TICK, static_cast<VP_INT>(g_mgr.vdsp_ticks), 0) != 0)
    printk("Warning: more than 128 messages!");
}

// Does the least it can in the interrupt: it stamps the time and sets bit 0 for the zoom task,
// which carries out the rest of the frame work in task context.
void frame_callback(void*) {
  g_timing.last_irq2 = now_ms();
  if (g_dzoom.flag > 0) iset_flg(g_dzoom.flag, 1);
}

void img_dzoom_task(VP_INT) {
  g_dzoom.running = 1;
  while (g_dzoom.running != 0) {
    FLGPTN got = 0;
    wai_flg(g_dzoom.flag, 1, TWF_ORW, &got);
    // Waiters for the frame are released before the zoom step, so they do not have to sit through
    // img_dzoom_frame. The stabiliser is woken next, and only while it is active.
    if (g_timing.vdsp_flag > 0) set_flg(g_timing.vdsp_flag, 1);
    if (img_eis_is_active() == 1 && g_stab.flag > 0) set_flg(g_stab.flag, 1);
    img_dzoom_frame();
  }
}

// The stabiliser: one step a frame, woken by the zoom task while
// stabilisation runs; variant a for a stabiliser kind other than 0.
// The stabiliser's loop: one step a wake-up of its flag.
template <typename Step>
void stab_loop(Step step) {
  g_stab.running = 1;
  while (g_stab.running != 0) {
    FLGPTN got = 0;
    // The flag id is read again on each pass. A failed wait backs off for 10 ms and then tests the
    // running byte again before retrying.
    if (wai_flg(g_stab.flag, 1, TWF_ORW, &got) != E_OK) {
      dly_tsk(10);
      continue;
    }
    step(got);
  }
}

void img_stab_task_a(VP_INT) {
  stab_loop([](FLGPTN got) { eis_step_a(got); });
}

void img_stab_task_b(VP_INT) {
  stab_loop([](FLGPTN) { eis_step_b(); });
}

// acre_tsk answers a positive id or a negative error; errors are folded into 0, so callers test
// for 0. TA_ACT starts the task at creation, so whatever its body reads must be set up before this
// call.
ID make_task(TASK body, PRI pri, SIZE stack) {
  T_CTSK t{TA_HLNG | TA_ACT, 0, body, pri, stack, nullptr};
  ER_ID id = acre_tsk(&t);
  return id > 0 ? id : 0;
}

ID make_flag() {
  T_CFLG f{kFlagAttr, 0};
  ER_ID id = acre_flg(&f);
  return id > 0 ? id : 0;
}

// After a failed start the ids stay -1 and no command can take a block or
// post: the pool's memory and an unserved queue go back to the heap.
void give_back_objects() {
  // The pool is deleted first, since its blocks live in the heap memory that the next line
  // returns. The queue is removed only when no manager task was made, because an existing task is
  // already waiting on it.
  if (g_ids.pool > 0) del_mpl(g_ids.pool);
  if (g_ids.block != nullptr) rel_mpl(HEAP_MPLID, g_ids.block);
  g_ids.pool = -1;
  g_ids.block = nullptr;
  if (g_ids.queue > 0 && g_ids.task <= 0) {
    del_mqueue(g_ids.queue);
    g_ids.queue = -1;
  }
}

// Creates the pool, the queue and the tasks; false on a failure.
bool create_objects() {
  // The order below matters because each task starts as soon as it is made. The pool and queue ids
  // are stored before the manager task, and each flag before the task that waits on it. An early
  // return leaves the finished part in g_ids for give_back_objects.
  VP area = nullptr;
  if (get_mpl(HEAP_MPLID, kPoolSize, &area) != E_OK || area == nullptr) {
    printk("img buffer alloc memory error");
    return false;
  }
  g_ids.block = area;
  // The pool is laid over the heap block just taken instead of letting the kernel find memory,
  // which is why the block is remembered and given back separately.
  T_CMPL c{0, kPoolSize, area};
  ER_ID pool = acre_mpl(&c);
  if (pool <= 0) return false;
  g_ids.pool = static_cast<H>(pool);
  int q = cre_mqueue(kQueueCapacity);
  if (q < 1) return false;
  g_ids.queue = static_cast<H>(q);
  // In ITRON a lower number is a higher priority: zoom at 13 runs ahead of the stabiliser at 17,
  // and both run ahead of this task at 32. Frame work can therefore interrupt the handling of
  // settings.
  ID task = make_task(img_manager_task, 32, 0x10000);
  if (task == 0) return false;
  g_ids.task = static_cast<H>(task);
  g_dzoom.flag = static_cast<H>(make_flag());
  ID dz = make_task(img_dzoom_task, 13, 0x2000);
  if (dz == 0) return false;
  g_dzoom.task = static_cast<H>(dz);
  task_set_name(task, "Image Manager");
  task_set_name(dz, "Digital Zoom");
  g_stab = StabTask{};  // a board without a gyro has no stabiliser flag
  if (g_timing.stab_kind != 0xff) {
    img_rest_call("img_eis_init", 0, 0);
    g_stab.flag = static_cast<H>(make_flag());
    // The gyro's kind picks the step: any kind other than 0 runs variant a, which is given the
    // flag bits, and kind 0 runs variant b, which is not.
    ID st = make_task(g_timing.stab_kind != 0 ? img_stab_task_a : img_stab_task_b, 17, 0x2000);
    if (st == 0) return false;
    g_stab.task = static_cast<H>(st);
    task_set_name(st, "Image Stabilizer");
  }
  // Publishing the ids opens the door for commands: post refuses while either is below 1. It comes
  // after the last creation that can fail, so a failed start does not expose a pool about to be
  // deleted.
  imgr_ids = {g_ids.queue, g_ids.pool};
  img_tables_alloc();
  img_dsp_aaa_init();
  g_timing.vdsp_flag = static_cast<H>(make_flag());
  // Fresh registrations start disabled (a new board in the same process
  // too): the enabled bytes follow them.
  g_ids.vdsp_cb_on = 0;
  g_dzoom.irq2_cb_on = 0;
  // This line is only registered here; img_vdsp_callback_enable switches it on when ticks are
  // wanted. The frame line is enabled right below, since the zoom task depends on it.
  irq_request(kVdspLine, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, vdsp_callback, nullptr);
  irq_request(kFrameLine, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, frame_callback, nullptr);
  if (g_dzoom.irq2_cb_on == 0) {
    irq_enable(kFrameLine, frame_callback);
    g_dzoom.irq2_cb_on = 1;
  }
  return true;
}

// ------------------------------------------------------------ posting

enum class Arg : UB { None, Byte, U16, S16, Word, Block1, Block2, ByteBlock, ValueBytes };

// One posted command: the message code it becomes, how each of the two words is built, and the
// byte count copied when a word is a block. The counts are fixed per command, so a caller's record
// must be at least that long.
struct PostDef {
  UH cmd;  // low 16 bits of the command id
  UB code;
  Arg w1;
  UH n1;
  Arg w2;
  UH n2;
};

struct LensRec {
  VP_INT a, b;
  UH c;
};

constexpr PostDef kPosts[] = {
    {0x810, 3, Arg::Byte, 0, Arg::None, 0},         {0x824, 4, Arg::Block1, 8, Arg::None, 0},
    {0x825, 5, Arg::Byte, 0, Arg::Block2, 9},       {0x829, 6, Arg::Byte, 0, Arg::Block2, 24},
    {0x82a, 7, Arg::Byte, 0, Arg::None, 0},         {0x82b, 9, Arg::Byte, 0, Arg::Block2, 18},
    {0x82c, 10, Arg::Byte, 0, Arg::Block2, 1540},   {0x82d, 11, Arg::Byte, 0, Arg::Block2, 24},
    {0x82e, 12, Arg::Block1, 8, Arg::None, 0},      {0x82f, 13, Arg::S16, 0, Arg::None, 0},
    {0x830, 14, Arg::U16, 0, Arg::None, 0},         {0x831, 15, Arg::U16, 0, Arg::None, 0},
    {0x832, 16, Arg::S16, 0, Arg::None, 0},         {0x833, 17, Arg::Byte, 0, Arg::None, 0},
    {0x834, 19, Arg::Block1, 11, Arg::None, 0},     {0x835, 20, Arg::Block1, 10, Arg::None, 0},
    {0x836, 21, Arg::U16, 0, Arg::None, 0},         {0x837, 22, Arg::Byte, 0, Arg::None, 0},
    {0x838, 23, Arg::Byte, 0, Arg::None, 0},        {0x839, 70, Arg::ValueBytes, 2, Arg::None, 0},
    {0x83a, 71, Arg::Block1, 9, Arg::None, 0},      {0x83b, 18, Arg::Block1, 20, Arg::None, 0},
    {0x847, 76, Arg::Block1, 6, Arg::None, 0},      {0x84a, 86, Arg::Block1, 24, Arg::Block2, 17},
    {0x850, 24, Arg::Byte, 0, Arg::U16, 0},         {0x852, 25, Arg::Byte, 0, Arg::None, 0},
    {0x855, 26, Arg::ByteBlock, 4, Arg::None, 0},   {0x857, 27, Arg::Block1, 8, Arg::None, 0},
    {0x858, 31, Arg::Block1, 24, Arg::None, 0},     {0x85a, 50, Arg::Byte, 0, Arg::Block2, 14},
    {0x85d, 66, Arg::U16, 0, Arg::None, 0},         {0x85f, 52, Arg::U16, 0, Arg::None, 0},
    {0x861, 36, Arg::S16, 0, Arg::None, 0},         {0x863, 30, Arg::Block1, 1120, Arg::None, 0},
    {0x864, 38, Arg::Byte, 0, Arg::None, 0},        {0x866, 39, Arg::Byte, 0, Arg::Block2, 6},
    {0x86b, 40, Arg::Word, 0, Arg::None, 0},        {0x86d, 37, Arg::Block1, 772, Arg::None, 0},
    {0x871, 28, Arg::Byte, 0, Arg::Block2, 20},     {0x872, 34, Arg::Block1, 210, Arg::None, 0},
    {0x879, 42, Arg::Block1, 14, Arg::None, 0},     {0x87b, 29, Arg::Byte, 0, Arg::Block2, 20},
    {0x87c, 43, Arg::Block1, 98, Arg::None, 0},     {0x883, 72, Arg::Block1, 80, Arg::None, 0},
    {0x890, 44, Arg::Block1, sizeof(LensRec), Arg::None, 0},
    {0x891, 45, Arg::None, 0, Arg::None, 0},        {0x893, 51, Arg::Word, 0, Arg::None, 0},
    {0x896, 46, Arg::Block1, 8, Arg::None, 0},      {0x897, 47, Arg::None, 0, Arg::None, 0},
    {0x898, 77, Arg::Byte, 0, Arg::None, 0},        {0x89d, 48, Arg::Block1, 8, Arg::None, 0},
    {0x89e, 49, Arg::None, 0, Arg::None, 0},        {0x8a0, 78, Arg::Byte, 0, Arg::None, 0},
    {0x8a1, 53, Arg::Byte, 0, Arg::None, 0},        {0x8a3, 63, Arg::Block1, 8, Arg::None, 0},
    {0x8a4, 64, Arg::None, 0, Arg::None, 0},        {0x8aa, 85, Arg::Word, 0, Arg::None, 0},
    {0x8b0, 67, Arg::Byte, 0, Arg::Byte, 0},        {0x8b1, 74, Arg::None, 0, Arg::None, 0},
    {0x8b2, 75, Arg::None, 0, Arg::None, 0},        {0x8c6, 89, Arg::Block1, 764, Arg::None, 0},
    {0x8c7, 90, Arg::Block1, 764, Arg::Block2, 764},
};

// The upper half must be exactly 0xb600 and the lower half is looked up: 0xb6000810 finds the row
// 0x810 and becomes message 3. A null result sends img_dispatch on to its in-place commands.
const PostDef* find_post(UW cmd) {
  if ((cmd & 0xffff0000u) != 0xb6000000u) return nullptr;
  for (const PostDef& p : kPosts)
    if (p.cmd == (cmd & 0xffffu)) return &p;
  return nullptr;
}

// Gives the blocks of a failed post back.
struct Blocks {
  std::array<void*, 2> b{};
  // Runs on each way out of post, so a second block that cannot be had, or a failed send, returns
  // the first block too.
  ~Blocks() {
    for (void* p : b)
      if (p != nullptr) rel_mpl(imgr_ids.pool, p);
  }
  // Called once the message is queued. From then on the manager task owns the blocks, and freeing
  // them here as well would release them twice.
  void keep() { b = {}; }
};

bool is_block(Arg a) { return a == Arg::Block1 || a == Arg::Block2 || a == Arg::ByteBlock || a == Arg::ValueBytes; }

// The word of one argument: a value, or a block filled from the caller.
bool word_of(Arg a, UH n, VP_INT p1, VP_INT p2, void** block, VP_INT* out) {
  switch (a) {
    case Arg::None: *out = 0; return true;
    case Arg::Byte: *out = static_cast<VP_INT>(static_cast<UB>(p1)); return true;
    case Arg::U16: *out = static_cast<VP_INT>(static_cast<UH>(p1)); return true;
    // The low 16 bits are sign-extended into the word: 0xfff6 travels as -10. The U16 form would
    // send 65526 for the same bits.
    case Arg::S16: *out = static_cast<VP_INT>(static_cast<H>(p1)); return true;
    case Arg::Word: *out = p1; return true;
    default: break;
  }
  VP b = nullptr;
  // pget_mpl does not wait, so an exhausted pool makes the command fail with -1 instead of
  // stalling the caller until the task frees something.
  if (pget_mpl(imgr_ids.pool, n, &b) != E_OK || b == nullptr) return false;
  *block = b;
  if (a == Arg::ValueBytes || a == Arg::ByteBlock) {
    // Both forms carry a value inside p1 rather than an address, so the block is built from the
    // low bytes of p1 and any remainder is zero.
    std::memset(b, 0, n);
    UB bytes[2] = {static_cast<UB>(p1), static_cast<UB>(p1 >> 8)};
    std::memcpy(b, bytes, a == Arg::ByteBlock ? 1 : 2);
  } else {
    const void* src = blk(a == Arg::Block1 ? p1 : p2);
    std::memcpy(b, src, n);
  }
  *out = reinterpret_cast<VP_INT>(b);
  return true;
}

// Copies what the caller passed and queues it. An answer of 0 means the message was accepted, not
// that the setting is in force; the handler runs later in the manager task and its outcome is not
// reported back.
int post(UW cmd, const PostDef& p, VP_INT p1, VP_INT p2) {
  if (imgr_ids.queue < 1 || imgr_ids.pool < 1) return -1;
  // Only the block kinds copied from a caller's address refuse 0. The other kinds hold a value in
  // p1, where 0 is an ordinary setting.
  if ((is_block(p.w1) && p.w1 == Arg::Block1 && p1 == 0) || (p.w2 == Arg::Block2 && p2 == 0)) return -1;
  VP_INT w1 = 0, w2 = 0;
  Blocks blocks;
  // The first word's source is p1; a second block comes from p2.
  if (!word_of(p.w1, p.n1, p1, p2, &blocks.b[0], &w1)) return -1;
  // word_of reads plain values from its first source and a second block from its second, so a
  // plain second word gets p2 passed in the first position. For 0x8b0 this makes w1 the low byte
  // of p1 and w2 the low byte of p2.
  if (!word_of(p.w2, p.n2, p.w2 == Arg::Block2 ? p1 : p2, p2, &blocks.b[1], &w2)) return -1;
  if (cmd == 0xb600082cu) printk("snd_mqueue IMGR_IMG_GAMMA");
  if (snd_mqueue(imgr_ids.queue, static_cast<VP_INT>(p.code), w1, w2) != 0) return -1;
  blocks.keep();
  return 0;
}

// ------------------------------------------------------------ in place

int copy_out(VP_INT dst, const void* src, std::size_t n) {
  if (dst == 0) return -1;
  std::memcpy(blk(dst), src, n);
  return 0;
}
int copy_in(void* dst, VP_INT src, std::size_t n) {
  if (src == 0) return -1;
  std::memcpy(dst, blk(src), n);
  return 0;
}

// In-place commands that run an operation of the 3A code, which this build
// does not have: each is a recorded placeholder answering 0. The id, the
// operation's name, whether p1 travels as a byte and whether the command
// answers the operation's result.
struct InPlace {
  UH cmd;
  const char* name;
  bool byte_p1;
  bool result;
};
constexpr InPlace kInPlace[] = {
    {0x8d3, "img_shaker_test", true, true},
};

const InPlace* find_in_place(UW cmd) {
  if ((cmd & 0xffff0000u) != 0xb6000000u) return nullptr;
  for (const InPlace& c : kInPlace)
    if (c.cmd == (cmd & 0xffffu)) return &c;
  return nullptr;
}

// Switches one 3A function by its id and tells the recorder about it. Until command 0x8c8 has
// supplied the function ids, a request is not carried out: the enable bytes are forced to 0 and a
// message is printed. With both set, the second parameter table follows the first.
void aaa_func_enable(int id, VP_INT on, bool both) {
  if (g_aaa_ids_set == 0) {
    img_aaa_param[0][0] = 0;
    if (both) img_aaa_param[1][0] = 0;
    printk("\tno function id.\n");
    return;
  }
  if (both) img_aaa_param[1][0] = static_cast<UB>(on);
  img_aaa_param[0][0] = static_cast<UB>(on);
  AMP_rec_cmd_206d(id, on != 0 ? 1 : 0);  // the recorder reads {id, mode} from a record
}

int unknown(UW cmd) {
  printk("VLTA_SENSOR_IMG: unknown command %X", cmd);
  return -1;
}

// ------------------------------------------------------------ table slots

int slot_init() {
  img_manager_start();
  return 0;
}
int slot_start(VP_INT, VP_INT) {
  // Start and stop move the state word only between 0 and 1; any other value is left alone. Both
  // answer 0 even when nothing changes.
  if (g_state_word == 0) g_state_word = 1;
  return 0;
}
int slot_stop(VP_INT, VP_INT) {
  if (g_state_word == 1) g_state_word = 0;
  return 0;
}
int slot_param(VP_INT id, VP_INT) {
  printk("VLTA_SENSOR_IMG didn't have parameter %d", static_cast<int>(id));
  return -1;
}
int slot_status() {
  printk("VLTA_SENSOR_IMG didn't implement status()");
  return -1;
}

}  // namespace

// The table through which the manager is reached by its operations. One function fills both
// parameter slots, since neither direction is supported, and commands go to img_dispatch.
const mw_simgmgr_ops VLTA_SENSOR_IMG{slot_init, slot_start, slot_stop, slot_param, slot_param, img_dispatch, slot_status};

// The remembered byte keeps enable and disable paired: calling twice with the same meaning reaches
// the interrupt layer once. Any value of on other than 0 counts as on.
void img_vdsp_callback_enable(int on) {
  if (on != 0 && g_ids.vdsp_cb_on == 0) {
    irq_enable(kVdspLine, vdsp_callback);
    g_ids.vdsp_cb_on = 1;
  } else if (on == 0 && g_ids.vdsp_cb_on != 0) {
    irq_disable(kVdspLine, vdsp_callback);
    g_ids.vdsp_cb_on = 0;
  }
}

void img_manager_start(void) {
  extdev_set_sensor_extra_hook([](int flag) { sensor_set_extra_regs(flag); });
  // The pre-processing record the DSP is given is kept for the window changes.
  set_video_preproc_hook(img_keep_vpp_param);
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  g_mgr.sensor_kind = cfg.cfg1;
  img_rest_call("eis_set_sensor_byte", cfg.cfg1, 0);
  lens_info_t lens{};
  lens_get_info(&lens);
  g_mgr.lens_flags = lens.b3;
  UB gyro[GYRO_DESC_SIZE] = {};
  gyro_get_desc(gyro);
  // Must be known before create_objects, which decides from it whether a stabiliser task is made
  // and which variant it runs.
  g_timing.stab_kind = gyro[2];
  g_sensor_mode = -1;  // the sensor starts at the first selection
  // A failed creation does not end the start: the state below is still set up, and the commands
  // that need the queue are refused through the unpublished ids.
  if (!create_objects()) {
    printk(" Image Manager Init Fail!!");
    give_back_objects();
  }
  printk_dsp_off();
  // Clears the whole context, so the non-zero defaults have to follow it. Moving one of them above
  // this line would lose it.
  img_ctx = img_ctx_t{};
  img_ctx.tone[1] = 64;  // neutral contrast and saturation
  img_ctx.tone[2] = 64;
  img_ctx.blend = 128;
  img_ctx.bayer = 1;
  img_ctx.dgain = 0x400;  // unity digital gain
  img_tables_reset();
  img_apply_adj_params(img_tuning_table(img_tuning::adj));
  img_apply_style_presets(img_tuning_table(img_tuning::style), 0);
  // The exposure writer, the frame driver and slow shutter start afresh,
  // and so do the 3A algorithms with the default noise tables: the stored
  // calibration is applied to those after this start.
  img_exposure_reset();
  img_frame_reset();
  img_slowshutter_reset();
  aaa_frame_reset();
  img_vig_cal_runs_reset();
  g_last_sync = 0;
  g_synced = false;
  img_init_exif_info();
  img_stat_buffers_init();
  img_rest_call("aaa_params_loaded", 0, 0);
  dzoom_jobs_reset();
}

// Describes the window of the current pipeline mode from the sensor's configuration. The mode byte
// is written before the mode is checked, so after a -1 the record holds that byte while its other
// fields are as the caller left them.
int img_get_vig_window(img_vig_window_t* rec) {
  if (rec == nullptr) return -1;
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  int mode = img_get_cur_mode();
  rec->pipeline_mode = static_cast<UB>(mode);
  // Indexed by pipeline mode, with -1 for a mode that has no window. Mode 8 gives 5 and so
  // video_windows[5]; mode 16 gives 18, which has no slot of that number and is mapped to index 12
  // below.
  static constexpr int kSensorMode[17] = {-1, 0, -1, 1, 2, 3, 4, -1, 5, 6, 7, 8, 9, 10, 11, -1, 18};
  if (mode >= 100 && mode <= 131) return img_rest_call("auxdev_window", mode, 0) == -1 ? 0 : 0;
  if (mode < 0 || mode > 16 || kSensorMode[mode] < 0) return -1;
  int sm = kSensorMode[mode];
  const sensor_window_slot& s = cfg.video_windows[sm == 18 ? 12 : sm];
  // The mask keeps the index within 0 to 3 whatever the configuration byte holds.
  const sensor_window_slot& still = cfg.still_windows[cfg.still_cfg & 3];
  const sensor_window_slot& m16 = cfg.mode16_window;
  rec->zero0 = 0;
  rec->zero1 = 0;
  rec->rate_code = s.rate_code;
  rec->mode16_rate_code = m16.rate_code;
  rec->still_rate_code = still.rate_code;
  rec->shape_code = s.shape_code;
  rec->cfg1 = cfg.cfg1;
  rec->cfg6 = cfg.cfg6;
  rec->window_width = s.window_width;
  rec->window_height = s.window_height;
  rec->still_window_width = still.window_width;
  rec->still_window_height = still.window_height;
  rec->mode16_window_width = m16.window_width;
  rec->mode16_window_height = m16.window_height;
  rec->tail = s.tail;
  rec->interface_kind = cfg.interface_kind;
  return 0;
}

namespace {

// Waits while the stabiliser reports itself busy (status byte 2) for bit 0
// of its flag; a stabiliser that never answers ends the wait.
bool eis_wait_idle() {
  UB status[12] = {};
  img_rest_call("img_eis_get_status", reinterpret_cast<VP_INT>(status), 0);
  if (status[2] == 0) return true;
  FLGPTN got = 0;
  if (g_stab.flag > 0 && twai_flg(g_stab.flag, 1, TWF_ORW, &got, IMGR_EIS_WAIT_MAX_MS) == E_OK) return true;
  printk("img_eis_switch: stabiliser still busy");
  return false;
}

}  // namespace

// Folds a flag that was not created, whether its id is -1 or 0, into 0, so callers have one value
// to test.
ID img_stab_flag(void) { return g_stab.flag > 0 ? g_stab.flag : 0; }

// Waits for the stabiliser to be idle both before and after the change. An answer of -1 from the
// second wait means that the switch was requested but the stabiliser did not settle in time; the
// earlier refusals leave it untouched.
int img_eis_switch(UB on) {
  // Not while the recorder is idle or between its states 7 and 8.
  const int st = mw_recorder_cmd(0xba002003u, static_cast<VP_INT>(amp_mon_ids.cur_recorder), 0);
  if (st == 0 || st == 7 || st == 8) return -1;
  if (!eis_wait_idle()) return -1;
  img_rest_call(on != 0 ? "img_eis_enable" : "img_eis_disable", 0, 0);
  return eis_wait_idle() ? 0 : -1;
}

namespace {

// A refused selection keeps the pipeline in its mode, so the sensor goes
// back to what fed it: the earlier mode at its rate, or stopped when no
// selection had started one.
void restore_sensor(int mode, const sensor_status_t& before) {
  if (mode < 0) {
    sensor_stop();
    return;
  }
  sensor_init(mode);
  // The slow rate is applied again only if the snapshot shows one: with a base of 30 and a current
  // rate of 15 it goes back to 15, with 30 and 30 it is left out.
  if (before.cur_fps != before.base_fps) sensor_set_slow_shutter(mode, before.cur_fps & 0xff);
  img_slowshutter_resume(mode);
}

}  // namespace

// Three kinds of answer: a sensor mode from 0 up, -1 for source 0, which is valid but starts no
// sensor, and -2 for a source that does not exist (2, 7, 15 and 17 upwards). Source 12 gives 9,
// source 16 gives 18.
int img_video_source_sensor_mode(UW source) {
  static constexpr int kMode[17] = {-1, 0, -2, 1, 2, 3, 4, -2, 5, 6, 7, 8, 9, 10, 11, -2, 18};
  return source < std::size(kMode) ? kMode[source] : -2;
}

// Runs in the caller's context and can block until the manager task has switched modes, so it must
// not be called from that task: the wait would then run out before the message could be handled.
int vlta_img_select_video_source(UW source, UB arg) {
  printk("vlta_img_select_video_source +++ > start");
  g_source[0] = static_cast<UB>(source);
  g_source[1] = arg;
  printk("vlta_img_select_video_source +++ > sensor_init %d", static_cast<int>(source));
  const int mode = img_video_source_sensor_mode(source);
  if (mode == -2) {
    printk("select video source error");
    return -1;
  }
  // Taken before sensor_init changes the sensor, because restore_sensor needs the earlier rate if
  // the selection fails further down.
  sensor_status_t before{};
  sensor_get_status(&before);
  const int before_mode = g_sensor_mode;
  if (mode >= 0) {
    sensor_init(mode);
    img_slowshutter_set_mode(mode);
  }
  img_rest_call("aaa_reset_working_values", 0, 0);
  printk("vlta_img_select_video_source +++ > 3");
  if (++g_select_seq == 0) g_select_seq = 1;  // 0 is a switch no selection numbered
  const UW seq = g_select_seq;
  // Set before the send: the task may handle the message at once and would drop a number that is
  // not yet the live one.
  g_select_live = seq;
  if (imgr_ids.queue < 1 || snd_mqueue(imgr_ids.queue, IMGR_MSG_SET_CUR_MODE, source, static_cast<VP_INT>(seq)) != 0) {
    if (mode >= 0) restore_sensor(before_mode, before);
    return -1;
  }
  // The task switches the mode between frames; a task that never does ends
  // the wait.
  int waited = 0;
  // Only the mode is compared, so a source whose mode is already current passes without a delay;
  // its queued switch is still handled afterwards. Otherwise the mode is polled every 10 ms up to
  // the limit.
  while (img_get_cur_mode() != static_cast<int>(source)) {
    if (waited >= IMGR_SOURCE_POLL_MAX_MS) {
      printk("vlta_img_select_video_source: pipeline mode %d not reached", static_cast<int>(source));
      // Withdraws the switch so that a late task drops it. The test keeps a newer selection, which
      // may have taken the slot meanwhile, from being cancelled by this one.
      if (g_select_live == seq) g_select_live = 0;
      if (mode >= 0) restore_sensor(before_mode, before);
      return -1;
    }
    dly_tsk(10);
    waited += 10;
  }
  // Recorded only once the pipeline has followed, so a later refusal goes back to a mode that
  // really ran. Source 0 leaves the earlier value in place.
  if (mode >= 0) g_sensor_mode = mode;
  printk("vlta_img_select_video_source +++ > 4");
  // Starts as zeros because source 0 has no window: the call below then fails and the capture
  // bounds become 0 by 0.
  img_vig_window_t rec{};
  img_get_vig_window(&rec);
  img_set_capture_window_size(rec.window_width, rec.window_height);  // the grids' bounds
  vin_set_reg28(0, rec.tail);
  printk("vlta_img_select_video_source +++ > 5");
  if (source != 0) {
    iav_set_src_byte(rec.zero0);
    if (source <= 19) {
      // Removes a frame bit left over from the old mode, so the next wait on this flag is met by a
      // frame that comes after the switch.
      if (g_timing.vdsp_flag > 0) clr_flg(g_timing.vdsp_flag, ~FLGPTN{1});
      UB rate = rec.rate_code == 0 ? 30 : rec.rate_code == 1 ? 60 : rec.rate_code;
      (void)rate;
      lens_nop_mode();
      // Stabilisation in its mode 1 survives the switch: on again, then its
      // mode and parameter kept.
      UB eis_mode = 0;
      UW eis_param = 0;
      if (img_eis_is_active() == 1 &&
          img_rest_call("img_eis_get_mode", reinterpret_cast<VP_INT>(&eis_mode), reinterpret_cast<VP_INT>(&eis_param)) == 0 &&
          eis_mode == 1) {
        img_eis_switch(1);
        img_rest_call("img_eis_set_mode", eis_mode, static_cast<VP_INT>(eis_param));
      }
    }
  }
  printk("vlta_img_select_video_source +++ > byebye");
  return 0;
}

// Tries two special commands first, then the posting table, then the commands answered at once in
// the caller's context, then the small in-place table; what is left is reported and answers -1.
// In-place commands can therefore overtake settings that are still queued.
int img_dispatch(UW cmd, VP_INT p1, VP_INT p2) {
  if (cmd == 0xb600085cu) {
    // A step of -4..4 travels as 0..8.
    W step = static_cast<W>(p1);
    if (step < -4 || step > 4) return -1;
    if (imgr_ids.queue < 1) return -1;
    // The shift keeps the word non-negative: -4 is sent as 0, 0 as 4 and 4 as 8.
    return snd_mqueue(imgr_ids.queue, 57, step + 4, 0) == 0 ? 0 : -1;
  }
  if (cmd == 0xb60008e0u) {
    // Any code with its word, but never one whose handler frees a block:
    // the word would be taken for one.
    const MsgDef* m = find_msg(static_cast<UW>(p1));
    if (m != nullptr && m->frees != kNone) return -1;
    if (imgr_ids.queue < 1) return -1;
    // The second word is 0, which for a mode switch means an unnumbered one: the task carries it
    // out without checking whether a selection is waiting. A code without a table row is queued as
    // well and then ignored by the task.
    return snd_mqueue(imgr_ids.queue, p1, p2, 0) == 0 ? 0 : -1;
  }
  if (const PostDef* p = find_post(cmd)) {
    if (cmd == 0xb60008a3u && img_dzoom_guard() != 0) return -1;
    // For the zoom stop, posting is only the first half: the caller is then held in
    // img_dzoom_wait_end and gets that function's answer.
    int r = post(cmd, *p, p1, p2);
    // A zoom that never ends gives the caller back after a bounded wait.
    if (cmd == 0xb60008a4u && r == 0) return img_dzoom_wait_end();
    return r;
  }
  switch (cmd) {
    case 0xb6000812u: return img_get_vig_window(reinterpret_cast<img_vig_window_t*>(p1));
    case 0xb6000849u: return vlta_img_select_video_source(static_cast<UW>(p1), static_cast<UB>(p2));
    case 0xb600084du:
      g_min_word = static_cast<UW>(p1) < 4 ? 4u : static_cast<UW>(p1);
      return 0;
    case 0xb600084eu: return copy_out(p1, &g_min_word, sizeof g_min_word) == 0 ? 0 : -1;
    case 0xb6000851u: return copy_out(p1, &img_ctx.pipeline_state, 1) == 0 ? 0 : -1;
    case 0xb6000853u: return img_fetch_aaa_stat(static_cast<UB*>(blk(p1)));
    case 0xb6000820u: return img_load_style_presets(static_cast<const UB*>(blk(p1)));
    case 0xb6000821u: return img_load_adj_params(static_cast<const UB*>(blk(p1)));
    case 0xb6000822u: return img_load_aaa_params(static_cast<const UB*>(blk(p1)));
    case 0xb6000823u: return img_load_noise_params(static_cast<const UB*>(blk(p1)));
    // The comma form runs the call for its effect and answers 0, with -1 left for a missing
    // record. The same pattern is used for other accessors below.
    case 0xb6000826u: return p2 == 0 ? -1 : (img_get_bad_pixel_map_addr(static_cast<UB>(p1), static_cast<UW*>(blk(p2))), 0);
    case 0xb6000840u: return img_unpack_bad_pixel_map(static_cast<UB>(p1));
    case 0xb6000841u: return img_save_bad_pixel(static_cast<UB>(p1));
    case 0xb6000868u: return p1 == 0 ? -1 : (img_get_center_rgb(static_cast<UB*>(blk(p1))), 0);
    case 0xb6000876u: return img_get_tile_stat_all(static_cast<img_tile_all*>(blk(p1)));
    case 0xb6000877u:
    case 0xb6000878u: {
      if (p1 == 0) return -1;
      // The caller's record carries a selector in a and the addresses of its output arrays in the
      // words after it. The luma form uses b and c; the colour form uses b to e.
      const auto* r = static_cast<const amp_img_rec8*>(blk(p1));
      auto* bins = reinterpret_cast<UB*>(r->b);
      if (cmd == 0xb6000877u) return img_get_y_histogram(r->a, bins, reinterpret_cast<UW*>(r->c));
      return img_get_rgb_histogram(r->a, bins, reinterpret_cast<UW*>(r->c), reinterpret_cast<UW*>(r->d),
                                   reinterpret_cast<UW*>(r->e));
    }
    case 0xb600087du: return p1 == 0 ? -1 : (img_get_af_stat(static_cast<img_af_stat*>(blk(p1))), 0);
    case 0xb600087eu: return p1 == 0 ? -1 : (img_calc_af_zone_a(static_cast<UW*>(blk(p1))), 0);
    // The extended set-up is copied into p1's record itself (never over a
    // word holding its address).
    case 0xb6000884u: return p1 == 0 ? -1 : (img_get_aaa_stat_ex(static_cast<UB*>(blk(p1))), 0);
    case 0xb6000885u: return p1 == 0 ? -1 : (img_get_aaa_stat_enable(static_cast<UB*>(blk(p1))), 0);
    case 0xb6000856u: return img_register_aaa_hooks(static_cast<const VP_INT*>(blk(p1)));
    case 0xb600084fu: return img_set_blc_cal(static_cast<const UB*>(blk(p1))) == 0 ? 0 : -1;
    case 0xb6000869u: return copy_in(img_ctx.wb_cal, p1, sizeof img_ctx.wb_cal) == 0 ? 0 : -1;
    case 0xb600086au: return copy_out(p1, img_ctx.wb_cal, sizeof img_ctx.wb_cal) == 0 ? 0 : -1;
    case 0xb6000873u: return copy_in(img_ctx.ext_params, p1, sizeof img_ctx.ext_params) == 0 ? 0 : -1;
    case 0xb6000874u: return copy_out(p1, img_ctx.ext_params, sizeof img_ctx.ext_params) == 0 ? 0 : -1;
    case 0xb600088du: return copy_out(p1, &g_dzoom_word, sizeof g_dzoom_word) == 0 ? 0 : -1;
    case 0xb600088eu:
      g_dzoom_word = static_cast<UW>(p1);
      return 0;
    case 0xb600089fu: return -1;
    // Kept records read back, a byte set and read, the manager's value.
    case 0xb6000845u: return img_get_tone_params(static_cast<UB*>(blk(p1)));
    case 0xb6000862u: return img_get_value_d(static_cast<UH*>(blk(p1)));
    case 0xb600087au: return img_get_record_m(static_cast<UB*>(blk(p1)));
    case 0xb6000887u: return img_set_byte_c(static_cast<UB>(p1));
    case 0xb6000888u: return img_get_byte_c(static_cast<UB*>(blk(p1)));
    case 0xb60008abu: return img_set_manager_value(static_cast<H>(p1));
    case 0xb60008acu: return img_get_manager_value(static_cast<H*>(blk(p1)));
    // Lens pass-through accessors; the lens operation's answer is not the
    // command's.
    case 0xb6000892u: return img_get_lens_caps(static_cast<UB*>(blk(p1)));
    case 0xb6000894u: return img_get_lens_aperture(static_cast<UH*>(blk(p1)));
    case 0xb6000899u: return img_get_lens_focal_length(static_cast<UB*>(blk(p1)));
    case 0xb600089bu: return img_get_lens_position(static_cast<UB*>(blk(p1)));
    case 0xb600089cu: lens_op_misc(); return 0;
    case 0xb60008a5u: return img_get_dzoom_status(static_cast<UB*>(blk(p1))) == 0 ? 0 : -1;
    case 0xb60008b5u: img_set_vig_enable(p1 != 0); return 0;
    case 0xb60008a9u: return img_calib_lens(static_cast<UB>(p1), static_cast<UB*>(blk(p2)));
    case 0xb60008b4u: return vlta_img_cal_vignette(static_cast<UB*>(blk(p1)));
    case 0xb60008b6u: return img_blc_calibration(static_cast<UB*>(blk(p1)));
    case 0xb60008b9u: {
      const UW mirror = static_cast<UW>(p1) & 3u;
      // Compared before the new value is stored, so sending the same mirror setting again does not
      // reapply the tables. Only the low two bits count: 5 is taken as 1.
      const bool changed = mirror != img_ctx.vig_mirror;
      img_ctx.vig_mirror = mirror;
      // The calibrated tables follow the read-out: taken again and applied.
      if (changed && img_ctx.vig_enable[2] != 0) img_vig_apply_calibrated();
      return 0;
    }
    case 0xb60008c0u: return copy_out(p1, img_aaa_param[0], IMG_AAA_PARAM_SIZE) == 0 ? 0 : -1;
    case 0xb60008c1u: aaa_func_enable(1, p1, false); return 0;
    case 0xb60008c2u: aaa_func_enable(2, p1, true); return 0;
    case 0xb60008c3u:
      if (p1 == 0 || p2 == 0) return -1;
      copy_out(p1, img_aaa_param[0], IMG_AAA_PARAM_SIZE);
      copy_out(p2, img_aaa_param[1], IMG_AAA_PARAM_SIZE);
      return 0;
    case 0xb60008c4u: {
      if (p1 == 0 || g_aaa_cb[2] == 0) return -1;
      const VP_INT* w = static_cast<const VP_INT*>(blk(p1));
      // The callback takes its five arguments from the caller's record. Its sense is turned round
      // for the caller: a non-zero result becomes 0, and 0 becomes -1.
      return reinterpret_cast<AaaCb>(g_aaa_cb[2])(w[0], w[1], w[2], w[3], w[4]) != 0 ? 0 : -1;
    }
    case 0xb60008c5u: return img_register_aaa_cb(static_cast<const VP_INT*>(blk(p1)));
    case 0xb60008c8u: {
      if (p1 == 0) return -1;
      const VP_INT* w = static_cast<const VP_INT*>(blk(p1));
      // All four ids are replaced together, and the byte set below is what lets aaa_func_enable
      // act from now on.
      for (std::size_t i = 0; i < g_aaa_func_ids.size(); ++i) g_aaa_func_ids[i] = static_cast<UW>(w[i]);
      g_aaa_ids_set = 1;
      return 0;
    }
    case 0xb6000813u: return img_capture_to_files(img_capture_kind::video);
    case 0xb6000814u: return img_capture_to_files(img_capture_kind::sensor);
    case 0xb6000815u: return img_capture_to_files(img_capture_kind::raw_video);
    case 0xb6000816u: return img_capture_to_files(img_capture_kind::raw_still);
    case 0xb6000828u: return img_wb_calibration_step(static_cast<UB*>(blk(p1)));
    case 0xb6000827u:
      printk("--------------vlta_img_config_ae_trick------------");
      // p2 has two meanings: with a low byte of 0 in p1 it is the address of a record, otherwise
      // it is a plain value and the pointer argument is null.
      ae_config_trick(static_cast<int>(p1 & 0xff), static_cast<UW>(p2), (p1 & 0xff) == 0 ? static_cast<UB*>(blk(p2)) : nullptr);
      return 0;
    // In-place exposure and white-balance accessors: the caller's record is
    // written directly; a missing record is refused, never written through.
    case 0xb6000859u: return img_get_ae_ctrl(static_cast<UB*>(blk(p1)));
    // The record's address is in p2 here, unlike the neighbouring accessors, which take it from
    // p1.
    case 0xb6000867u: return img_get_wb_gain(static_cast<UH*>(blk(p2)));
    // Reads the exposure of the current pipeline state, while the next command reads that of state
    // 4 whatever the pipeline is doing.
    case 0xb600086eu: return img_get_exposure(img_ctx.pipeline_state, static_cast<img_exposure_t*>(blk(p1)));
    case 0xb600086fu: return img_get_exposure(4, static_cast<img_exposure_t*>(blk(p1)));
    // An index outside the gain tables is refused and reported.
    case 0xb6000870u: return img_set_gain_idx(static_cast<int>(p1 & 0xffff));
    case 0xb6000848u: return img_get_recorder_color(static_cast<UB*>(blk(p1)));
    case 0xb6000865u: return img_get_awb_mode(static_cast<UB*>(blk(p1)));
    case 0xb600086cu: return img_get_color_tint(static_cast<UB*>(blk(p1)));
    case 0xb60008b7u: {
      if (p1 == 0) return -1;
      UB v[2];
      std::memcpy(v, blk(p1), 2);  // the record need not be aligned
      // Low byte first: the bytes 0x34 and 0x12 make 0x1234. The matching read command writes them
      // back in the same order.
      return img_set_wb_scale(static_cast<UH>(v[0] | v[1] << 8));
    }
    case 0xb60008b8u: {
      if (p1 == 0) return -1;
      UH v = 0;
      img_get_wb_scale(&v);
      const UB b[2] = {static_cast<UB>(v), static_cast<UB>(v >> 8)};
      std::memcpy(blk(p1), b, 2);
      return 0;
    }
    case 0xb6000889u:
      img_select_style(static_cast<int>(p1 & 0xff));
      return 0;
    case 0xb600088au: return img_get_style(static_cast<UB*>(blk(p1)));
    case 0xb60008a6u: return img_dzoom_reset();
    case 0xb60008aeu: return img_dzoom_goto(static_cast<int>(p1), static_cast<int>(p2));
    case 0xb60008d1u: return img_eis_switch(static_cast<UB>(p1));
    case 0xb60008f0u: return img_zoom_scan_test(static_cast<const UB*>(blk(p1)));
    case 0xb600084bu: return img_raw_inject(static_cast<UB*>(blk(p1)));
    case 0xb6000900u: img_pipeline_mode_setup(); return 0;
    case 0xb6000901u:
      g_mgr.state_note = static_cast<UW>(p1);
      return 0;
    case 0xb6000902u: return img_hooks.still_misc != nullptr ? img_hooks.still_misc() : 0;
    // Accessors answering 0 whatever the operation gives, -1 only when the
    // caller's record is missing; those marked answer the operation's result.
    case 0xb6000844u: return img_get_exposure_block(static_cast<UB>(p1), static_cast<UB*>(blk(p2)));  // result
    case 0xb6000854u: return img_get_still_info(static_cast<UB*>(blk(p1)));                           // result
    case 0xb600085bu: {
      const H v = static_cast<H>(p1 & 0xffff);
      printk("----------------img_vlta_ae_set_luma_stat_min=%d----------------", static_cast<int>(v));
      ae_set_luma_stat_min(v);
      return 0;
    }
    case 0xb600085eu:
      if (p2 == 0) return -1;
      img_get_shutter_gain(static_cast<UB>(p1), static_cast<UH*>(blk(p2)));
      return 0;
    case 0xb6000860u: return img_get_cur_exposure(static_cast<UB*>(blk(p1)), static_cast<UH*>(blk(p2)));  // result
    case 0xb6000875u: return img_get_exposure_table(static_cast<UB*>(blk(p1))) == 0 ? 0 : -1;
    case 0xb6000881u: return img_get_table_value(static_cast<UB*>(blk(p1))) == 0 ? 0 : -1;
    case 0xb6000882u: img_set_table_value(static_cast<UH>(p1)); return 0;
    case 0xb6000886u: return img_get_values_b(static_cast<UB*>(blk(p1))) == 0 ? 0 : -1;
    case 0xb600088bu: return img_get_still_record(static_cast<UB*>(blk(p1)));  // result
    case 0xb600088cu: {
      if (p1 == 0) return -1;
      const UW w = img_get_video_raw_word();
      // Written byte by byte, low byte first, so the caller's record needs no alignment.
      const UB b[4] = {static_cast<UB>(w), static_cast<UB>(w >> 8), static_cast<UB>(w >> 16), static_cast<UB>(w >> 24)};
      std::memcpy(blk(p1), b, sizeof b);
      return 0;
    }
    case 0xb6000895u: return img_get_lens_info_a(static_cast<UB*>(blk(p1))) == 0 ? 0 : -1;
    case 0xb600089au: return img_get_lens_info_b(static_cast<UB*>(blk(p1))) == 0 ? 0 : -1;
    case 0xb60008a2u: return img_get_mode_ref(static_cast<UB*>(blk(p1))) == 0 ? 0 : -1;
    case 0xb60008a7u: img_lens_info_b_op(static_cast<UH>(p1)); return 0;
    case 0xb60008adu:
      printk("-------------------------img_get_ev_idx-------------------------");
      ae_get_ev_idx(static_cast<UH*>(blk(p1)), static_cast<UH*>(blk(p2)));
      return 0;
    case 0xb60008b3u: return img_sensor_op(static_cast<UB>(p1));  // result
    case 0xb60008d2u:
      // The stabilisation module's status: noted, the caller's record left
      // as it was (callers hold records of their own sizes).
      img_rest_note("img_eis_get_status", p1, 0);
      return 0;
    case 0xb6000903u:
      return img_init_exif_info();
    case 0xb6001601u:
      printk("--------------------vlta_img_get_aaa_ver_info--------------------");
      return aaa_get_ver_info(static_cast<UW*>(blk(p1)));
    default: break;
  }
  if (const InPlace* c = find_in_place(cmd)) {
    // The table decides whether the name is noted with the whole of p1 or its low byte, and
    // whether the caller sees the result or a plain 0.
    const int r = img_rest_note(c->name, c->byte_p1 ? (p1 & 0xff) : p1, p2);
    return c->result ? r : 0;
  }
  return unknown(cmd);
}

int img_sensor_clk_on(void) {
  // Both clock functions act only in clock mode 2; in another mode they answer 0 and leave the
  // sensor as it is.
  if (img_ctx.sensor_clk_mode != 2) return 0;
  sensor_wake();
  img_slowshutter_state_t ss{};
  img_get_slowshutter_state(&ss);
  // Two frames of the target rate for the sensor to start; no rate, no wait.
  if (ss.target_fps != 0) dly_tsk(static_cast<RELTIM>((60 / ss.target_fps) * 20));
  rct_set_sensor_clk_cfg(1);
  return 0;
}

int img_sensor_clk_off(void) {
  if (img_ctx.sensor_clk_mode != 2) return 0;
  // The reverse of the start-up order: the clock setting is withdrawn first and, after a short
  // pause, the sensor is put to sleep.
  rct_set_sensor_clk_cfg(0);
  dly_tsk(1);
  sensor_sleep();
  return 0;
}

// Takes five function addresses in a fixed order and casts them without any check of their type,
// so the order of words and the signatures below are a contract with the caller. A call counts as
// the one registration even if all its words are 0.
int img_register_aaa_hooks(const VP_INT* w) {
  if (g_hooks_replaced || w == nullptr) return -1;
  // A zero word keeps the slot as it was.
  if (w[0] != 0) img_hooks.aaa_init = reinterpret_cast<int (*)(int)>(w[0]);
  if (w[1] != 0) img_hooks.aaa_run = reinterpret_cast<int (*)(img_ctx_t*, img_aaa_result_t*)>(w[1]);
  if (w[2] != 0) img_hooks.still_init = reinterpret_cast<int (*)(void)>(w[2]);
  if (w[3] != 0) img_hooks.still_step = reinterpret_cast<int (*)(img_ctx_t*, img_aaa_result_t*)>(w[3]);
  if (w[4] != 0) img_hooks.still_misc = reinterpret_cast<int (*)(void)>(w[4]);
  g_hooks_replaced = true;
  return 0;
}

int img_register_aaa_cb(const VP_INT* w) {
  if (g_aaa_cb_set || w == nullptr) return -1;
  for (std::size_t i = 0; i < g_aaa_cb.size(); ++i)
    if (w[i] != 0) g_aaa_cb[i] = w[i];
  // Set even if the words were all 0, so the callbacks can be supplied once until imgr_reset.
  g_aaa_cb_set = true;
  return 0;
}

void imgr_set_spy(imgr_spy_fn fn) { g_spy = fn; }

// Puts the variables back to their start values and calls the resets of the neighbouring modules.
// The kernel ids are simply forgotten here, not deleted. State added to this module needs a line
// here, or it carries over into the next start.
void imgr_reset(void) {
  imgr_ids = {-1, -1};
  img_ctx = img_ctx_t{};
  img_tables_reset();
  std::memset(img_aaa_param, 0, sizeof img_aaa_param);
  g_ids = Ids{};
  g_dzoom = DzoomTask{};
  g_stab = StabTask{};
  g_timing = FrameTiming{};
  g_mgr = ManagerRecord{};
  g_state_word = 0;
  g_source[0] = g_source[1] = 0;
  g_select_seq = g_select_live = 0;
  g_sensor_mode = -1;
  g_min_word = 4;
  g_dzoom_word = 0;
  g_spy = nullptr;
  g_hooks_replaced = false;
  g_last_sync = 0;
  g_synced = false;
  g_aaa_cb = {};
  g_aaa_cb_set = false;
  g_aaa_func_ids = {};
  g_aaa_ids_set = 0;
  img_pending_rest_reset();
  img_video_raw_word_reset();
  img_vig_cal_runs_reset();
  img_exposure_reset();
  img_frame_reset();
  gyro_reset();
  img_eis_set_active(false);
  img_slowshutter_reset();
  bpc_reset();
  img_still_reset();
  img_dzoom_reset_state();
  img_vig_reset();
}

// Waits for the next frame. Answers 1 when a frame was really waited for, and 0 when the wait was
// skipped as too soon, when there is no flag, or when the frame did not come in time.
int img_wait_vdsp_sync(void) {
  const UW now = now_ms();
  if (g_synced && now - g_last_sync < 5) {
    // The skip moves the time as well, so a run of close calls keeps skipping: after a sync at
    // 1000, calls at 1004 and 1008 are both skipped, although the second is 8 ms after the real
    // sync.
    g_last_sync = now;
    printk("**** skip one VDSP ***** time:%d", static_cast<int>(now));
    return 0;
  }
  if (g_timing.vdsp_flag <= 0) return 0;
  // Interrupts write both stamps, so they are kept out while the stamps are compared and the bit
  // is cleared; otherwise a frame arriving in between could have its fresh bit wiped.
  loc_cpu();
  // A VDSP stamp more than 8 ms after the frame stamp marks the pending bit as old: with the frame
  // at 1000, a VDSP stamp of 1009 clears it and 1008 does not. clr_flg keeps the bits set in its
  // argument, so the inverted 1 removes bit 0 alone.
  if (g_timing.last_vdsp > g_timing.last_irq2 + 8) clr_flg(g_timing.vdsp_flag, ~FLGPTN{1});
  unl_cpu();
  // A frame that never comes ends the wait rather than the task.
  FLGPTN got = 0;
  if (twai_flg(g_timing.vdsp_flag, 1, TWF_ORW, &got, IMG_VDSP_SYNC_MAX_MS) != E_OK) return 0;
  clr_flg(g_timing.vdsp_flag, ~FLGPTN{1});
  g_last_sync = now_ms();
  g_synced = true;
  return 1;
}
