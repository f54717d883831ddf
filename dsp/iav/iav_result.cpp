// DSP result messages: the interrupt handlers count, deliver commands and
// run the mode-switch handshake; the tasks "iav_vdsp" and "iav_vout" turn
// each message into the ARM's encode or decode record, commit the frame
// descriptors the DSP wrote and notify the recorder and player queues.
#include <cstring>
#include <iterator>

#include "dsp/cavlc.h"
#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "dsp/vout_dsp.h"
#include "iav_dumps.h"
#include "iav_util.h"
#include "pending_neighbours.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "sys/irq.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

using iav::CpuLock;
using iav::get16;
using iav::get32;

// Mode numbers as the DSP writes them into the first word of the message queue; op_mode holds the
// same values.
constexpr int kEncode = 0;
constexpr int kDecode = 1;
constexpr int kUnknownMode = 3;
constexpr int kVoutLine = 1;
constexpr int kIrq2Line = 2;
constexpr int kVdspLine = 3;
constexpr std::uint32_t kVinCtrl2 = 0x60009008u;
// The DSP's mark for "no picture" or "no data" in an address field. It also seeds the "last seen"
// addresses, so the first real address differs from them and gets announced.
constexpr std::uint32_t kNone = 0xdeadbeefu;
// Or-ed into a DSP address to reach the same memory uncached: 0x10001000 becomes 0xd0001000. The
// tasks then see what the DSP wrote and not an old cache line.
constexpr std::uint32_t kUncached = 0xc0000000u;
constexpr std::uint32_t kPtsGap = 300000;
constexpr std::uint32_t kVdspBit = 0x1u;
constexpr std::uint32_t kVoutBit = 0x10u;
constexpr std::uint32_t kModeSwitchDone = 0x20u;
constexpr std::uint32_t kTimerReached = 0x40u;
constexpr std::uint32_t kThumbArea = 0xc800u;

// Raw encode message fields.
namespace enc {
// Byte offsets from the start of a message slot. Most fields are 32-bit words, but op_mode, state
// and capture are single bytes, which is why copy_encode_msg indexes them directly and does not
// use get32.
constexpr std::uint32_t num_cmds = 0x0c, aaa = 0x10, aaa_size = 0x14, raw_w = 0x1c, raw_h = 0x20, raw_pitch = 0x24,
                        raw = 0x38, thumb_y = 0x3c, thumb_uv = 0x40, thumb_pitch = 0x44, enc_y = 0x48,
                        enc_uv = 0x4c, enc_pitch = 0x50, prev_y = 0x54, prev_uv = 0x58, prev_pitch = 0x5c,
                        h264 = 0x60, jpeg = 0x64, thumbs = 0x68, op_mode = 0x6c, state = 0x70, capture = 0x71,
                        pts = 0x74, error = 0x78, fade = 0x7c;
}
// Raw decode message fields.
namespace dec {
// Byte offsets as in the encode message. The state is one byte, and rs_w and rs_h are 16-bit
// halves of one word, read with get16.
constexpr std::uint32_t num_cmds = 0x0c, clock = 0x10, pts = 0x14, jpeg_frames = 0x18, yuv_y = 0x1c, yuv_uv = 0x20,
                        read_pos = 0x24, main_size = 0x28, state = 0x2c, error = 0x30, errors = 0x34,
                        decoded = 0x38, thumb_size = 0x3c, rs_pitch = 0x40, rs_w = 0x44, rs_h = 0x46, rs_y = 0x48,
                        rs_uv = 0x4c, jpeg_y = 0x50, jpeg_uv = 0x54, jpeg_pitch = 0x58, jpeg_w = 0x5c,
                        jpeg_h = 0x60, captures = 0x64;
}

// Cursor over the ring of fixed-size message slots that the DSP fills. A null base means that no
// ring has been set, and the copy functions then do nothing.
struct Reader {
  std::uint32_t msg_size = 0;
  std::uint32_t size = 0;
  std::uint8_t* current = nullptr;
  std::uint8_t* base = nullptr;
  std::uint8_t* last = nullptr;
  void advance() {
    if (current == nullptr) return;
    current += msg_size;
    // last is the address of the final byte, not one past it. With 0x100-byte slots in a
    // 0x400-byte ring, leaving the slot at base + 0x300 gives base + 0x400, which lies beyond base
    // + 0x3ff and wraps to base.
    if (current > last) current = base;
  }
};

struct Ctl {
  int decode_source = 1;
  // Neither mode at first, so both tasks and the normal command delivery stay idle until a mode is
  // set or read from the queue.
  int op_mode = kUnknownMode;
  std::uint32_t frame_mark = 0xffffffffu;
  std::uint32_t audio_start_pts = 0xffffffffu;
  std::uint32_t window = 5;
  // Address last announced to the still-capture queue. The DSP repeats an address in successive
  // messages, and this comparison keeps it to one notification per picture.
  std::uint32_t last_raw = kNone;
  std::uint32_t last_yuv = kNone;
  std::uint32_t word = 1;
  std::uint32_t last_raw_desc = kNone;  // the raw picture last put into the raw object
  std::uint32_t raw_pics = 0;
};

// Working state shared by the interrupt handlers, the two tasks and the API calls. Fields that
// must change together are written under CpuLock; the handlers update their own fields directly.
struct State {
  // Decides when the command window opens. In 0 and 1 each vdsp interrupt in encode mode opens it;
  // 1 moves to 2 in vdsp_isr; 3 moves to 4 and then back to 0 in vdsp_task, one step for each
  // wake-up.
  int gate = 0;
  int gate_skip = 0;
  int gate_enable = 0;
  int gate_toggle = 0;
  int cyc_running = 0;
  ID cyc_id = 0;
  int win1_armed = 0;
  std::uint32_t win1_lo = 0, win1_hi = 0;
  int win2_armed = 0;
  std::uint32_t win2_lo = 0, win2_hi = 0;
  // The error total last reported and whether anything was reported yet; together they space out
  // the messages of report_decode_error.
  std::uint32_t last_error_count = 0;
  bool error_sent = false;
  // Pictures the software CAVLC path refused since its clip was set up.
  std::uint32_t refused_pictures = 0;
  std::uint32_t vdsp_count = 0, irq2_count = 0, vout_count = 0, vdsp_msgs = 0, vout_msgs = 0;
  // Set to 1 once the first pictures of a run have been handled and back to 0 at its end. It picks
  // the "first picture" path in video_mode and lets copy_encode_msg reset the still counters once
  // per capture.
  int encoding = 0;
  // 1 while a caller waits for timer mode, 2 once timer mode has been handled, 0 otherwise. Timer
  // mode arriving while it is 0 was therefore not asked for, and timer_mode treats it as an
  // illegal input signal.
  int timer_req = 0;
  // Mode switch in steps: a request sets switch_requested, the handler of the old mode then sets
  // its armed flag, and the handler of the new mode clears all three in complete_switch.
  int switch_requested = 0, armed_enc = 0, armed_dec = 0;
  // 1 means armed. The encode side goes through 2 to delay the start by one message; the decode
  // side starts straight from 1 when the PTS falls in the window.
  int audio_arm = 0;
  std::uint32_t audio_window = 0;
  // A video start sent to the DSP and not yet reported busy: the encode
  // side's audio start counts its messages from the one that reports it.
  int video_start_sent = 0;
  int illegal_queue = 0;
  std::uint32_t countdown = 0, countdown_start = 0;
  std::uint32_t last_aaa_fifo = 0;
  std::uint32_t pts_gaps = 0;
  std::uint32_t last_vdsp_ms = 0;
  // Pictures the DSP reported whose descriptors found no free slot yet.
  std::uint32_t uncommitted = 0;
};

// The DSP interface's set-up record.
struct Setup {
  std::uint8_t src = 0;
};

// Kernel object IDs, with 0 for "not created". The running flags are the loop conditions of the
// two tasks.
struct Tasks {
  int vdsp_running = 0, vout_running = 0;
  ID vdsp_task = 0, vout_task = 0;
  ID vdsp_flag = 0, vout_flag = 0, iav_flag = 0;
  bool irqs = false;
};

struct All {
  Reader reader;
  Ctl ctl;
  Setup setup;
  State st;
  Tasks tasks;
  dsp_encode_msg_t em{};
  dsp_decode_msg_t dm{};
};
All g;

std::uint32_t uncached(std::uint32_t addr) { return addr | kUncached; }

void clear_encode_msg() {
  // The zero fill would read as the first entry of kEncStates, an idle encoder, so the state is
  // set to unknown explicitly.
  g.em = {};
  g.em.state = ENC_UNKNOWN_STATE;
}
void clear_decode_msg() {
  g.dm = {};
  g.dm.state = DEC_UNKNOWN_STATE;
  // A pitch of -1 stands for "no rescaled picture", and iav_get_jpeg_rescale_info tests for it
  // before filling the caller's record.
  g.dm.jpeg_rescale_pitch = -1;
}

void reset_counters() {
  g.st.vdsp_count = g.st.irq2_count = g.st.vout_count = g.st.vdsp_msgs = g.st.vout_msgs = 0;
}

// Switch completion, from the handler of the mode switched to.
void complete_switch(int mode) {
  // Runs in interrupt context once the DSP has written its new mode. The hold on commands is
  // lifted and the reader goes back to the first slot, so the new mode's messages are read from
  // the start of the ring.
  g.st.switch_requested = 0;
  g.st.armed_enc = g.st.armed_dec = 0;
  dsp_cmd_set_switch_hold(0);
  g.reader.current = g.reader.base;
  // Clears the record of the mode being left, so that a later switch back does not compute its
  // deltas from the old run's totals.
  if (mode == kEncode) clear_decode_msg();
  else clear_encode_msg();
  reset_counters();
  int flag = dsp_core_mode_flag();
  // The i-prefixed call is the one allowed in a handler. It wakes whoever waits for the switch, so
  // it comes after all the state above is in place.
  if (flag > 0) iset_flg(flag, kModeSwitchDone);
}

// The first word of the first slot: the DSP's mode during a switch.
std::uint32_t queue_word0() { return g.reader.base != nullptr ? get32(g.reader.base) : 0; }
void set_queue_word0(std::uint32_t v) {
  if (g.reader.base != nullptr) iav::put32(g.reader.base, v);
}

// Posts without waiting, so a slow consumer cannot stall the result tasks. False means no queue is
// registered or the message was not accepted; many callers keep their counter in that case and try
// again with the next DSP message.
bool send(int queue, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0) {
  if (queue <= 0) return false;
  return psnd_mqueue(queue, static_cast<VP_INT>(code), static_cast<VP_INT>(p1), static_cast<VP_INT>(p2)) == 0;
}

// A decode error with the total of the DSP's and the refused pictures: sent
// at once, then at every tenth more, whichever of the two counted it, so the
// totals a listener sees never go down.
void report_decode_error(std::uint32_t status, std::uint32_t total) {
  // The test and the update form one step under the lock, since the decode task and
  // iav_report_refused_picture can both arrive here. After a first report at total 3, totals 4 to
  // 12 are dropped and 13 goes out. The lock is released before the queue is used.
  CpuLock lock;
  if (g.st.error_sent && total < g.st.last_error_count + 10) return;
  g.st.error_sent = true;
  g.st.last_error_count = total;
  lock.release();
  const iav_sync_param_t* t3 = iav_sync_param_of(3);
  if (t3 != nullptr) send(t3->frames_queue, IAV_MSG_DEC_ERROR, status, total);
}

// Commits one descriptor the DSP wrote; false when no slot is free.
bool commit_one(int obj) {
  // The DSP has already written the descriptor itself; committing it just moves the object's write
  // position past it.
  if (obj <= 0) return false;
  if (iavobj_get_desc_wp(obj) == IAV_NO_SLOT) return false;
  return iavobj_add_desc(obj) >= 0;
}

// Commits n pictures (plus any left over from an earlier message); a full
// ring keeps the rest for the next message instead of losing them.
void commit_pictures(int obj, std::uint32_t n) {
  // With 2 pictures left over and 3 new ones, want is 5. If four slots are free, four are
  // committed and 1 waits for the next message.
  std::uint32_t want = g.st.uncommitted + n;
  std::uint32_t done = 0;
  while (done < want && commit_one(obj)) ++done;
  if (done < want && obj > 0) printk("ERR: no free descriptor slot, %u pictures wait", static_cast<unsigned>(want - done));
  // Without an object the backlog is dropped, so that an object registered later does not inherit
  // pictures that are not its own.
  g.st.uncommitted = obj > 0 ? want - done : 0;
}

// Commits up to and including the DSP's end-of-stream descriptor.
void commit_to_end(int obj) {
  if (obj <= 0) return;
  // The loop below commits every descriptor up to the end mark, including those still waiting.
  // Keeping the backlog would count them a second time in the next run.
  g.st.uncommitted = 0;
  for (;;) {
    std::uint32_t slot = iavobj_get_desc_wp(obj);
    if (slot == IAV_NO_SLOT) break;
    // The first word is read before the commit moves the write position on, and is tested after
    // it, so the end mark itself is committed as well.
    std::uint32_t word0 = get32(static_cast<const std::uint8_t*>(dram_span(slot, 16)));
    if (iavobj_add_desc(obj) < 0 || word0 == IAV_FRAME_EOS) break;
  }
}

// The ARM's own end of stream (the DSP stopped by itself): what the DSP
// wrote is committed, then an end-of-stream descriptor in the next slot.
void arm_end_of_stream(int obj) {
  if (obj <= 0) return;
  // Each pass looks at the next slot and meets one of three cases: an end mark already there is
  // committed, an empty slot is turned into one, and a picture the DSP had finished is committed
  // before moving on.
  g.st.uncommitted = 0;
  for (;;) {
    std::uint32_t slot = iavobj_get_desc_wp(obj);
    if (slot == IAV_NO_SLOT) return;
    auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
    if (get32(d) == IAV_FRAME_EOS) {
      iavobj_add_desc(obj);
      return;
    }
    // The word at offset 12 holds the size in its upper 24 bits and the picture type in the low 8.
    // A size of 0 marks a slot with no picture in it.
    if ((get32(d + 12) >> 8) == 0) {
      iav::put32(d, IAV_FRAME_EOS);
      iav::put32(d + 12, IAV_SIZE_EOS << 8);
      iavobj_add_desc(obj);
      return;
    }
    if (iavobj_add_desc(obj) < 0) return;
  }
}

// The threshold's unit depends on the registration: unsaved bitstream data for IAV_RUNOUT_BITS,
// waiting descriptors for anything else.
std::uint32_t runout_value(int obj, const iav_sync_param_t* t) {
  if (t->runout_type == IAV_RUNOUT_BITS) return static_cast<std::uint32_t>(iavobj_check_unsaved_size(obj));
  return static_cast<std::uint32_t>(iavobj_check_avail_desc(obj));
}

// Sends code once when the value crosses the threshold upward.
void runout_check(int obj, const iav_sync_param_t* t, std::uint32_t code, const char* ok, const char* fail) {
  // over_thresh_flg remembers that the consumer has been told. With a threshold of 10 and the
  // values 8, 10, 12, 9, 11, messages go out at 10 and at 11. The flag is set only after a
  // successful send, so a full queue leads to another try at the next DSP message.
  if (obj <= 0 || t == nullptr || t->runout_threshold == 0) return;
  std::uint32_t v = runout_value(obj, t);
  if (v >= t->runout_threshold) {
    if (g.em.over_thresh_flg == 0 && t->runout_queue > 0) {
      bool sent = send(t->runout_queue, code, v);
      if (sent) g.em.over_thresh_flg = 1;
      if (sent && ok) printk("%s", ok);
      if (!sent && fail) printk("%s", fail);
    }
  } else {
    g.em.over_thresh_flg = 0;
  }
}

void end_of_run_resets() {
  g.em.h264_pic_counter = 0;
  g.st.encoding = 0;
  g.ctl.frame_mark = 0xffffffffu;
  g.st.pts_gaps = 0;
}

// The frames since the last message go out before the end of stream, so
// the consumer's counts add up to the pictures of the run.
void end_of_run(const iav_sync_param_t* t0) {
  // Order matters to the consumer: 3 frames still pending arrive as a message with 3, followed by
  // 0xffff as the end mark.
  if (g.em.h264_pic_counter != 0) send(t0->frames_queue, IAV_MSG_FRAMES, g.em.h264_pic_counter);
  end_of_run_resets();
  send(t0->frames_queue, IAV_MSG_FRAMES, 0xffff);
}

// Handles one message in video mode. pre_state is 0 between runs and non-zero during one, which
// lets repeated idle messages pass without a second end of stream. The deltas are the pictures
// finished since the previous message.
void video_mode(const iav_sync_param_t* t0, std::uint32_t h264_delta, std::uint32_t jpeg_delta) {
  int v = iav_published_role(IAV_ROLE_VIDEO_ENC);
  if (g.st.timer_req == 2) g.st.timer_req = 0;
  dsp_encode_msg_t& m = g.em;
  // A run that begins paused is noted once: its PTS becomes the frame mark and the recorder is
  // told. Leaving pre_state 0 keeps later pause messages out of here.
  if (m.pre_state == 0 && m.state == ENC_PAUSE_STATE) {
    g.ctl.frame_mark = m.pts_value;
    send(t0->frames_queue, IAV_MSG_PAUSE_FIRST, 0);
    m.pre_state = 2;
  }
  if ((m.state == ENC_BUSY_STATE || m.state == ENC_PAUSE_STATE) && m.error_code == 0) {
    m.pre_state = 1;
    // With software CAVLC the DSP's output still has to be coded, so the picture count goes to the
    // CAVLC task and no descriptors are committed here.
    if (cavlc_enc_enabled()) {
      if (h264_delta + jpeg_delta >= 1)
        cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 0, static_cast<int>(h264_delta + jpeg_delta), v);
    } else {
      commit_pictures(v, h264_delta + jpeg_delta);
      // The first pictures of a run are announced at once, whatever the threshold; after that the
      // counter has to reach it. With a threshold of 4 and one picture per message, the recorder
      // gets 1, then 4, then 4.
      if (m.h264_pic_counter >= 1 && g.st.encoding == 0) {
        if (t0->frames_queue > 0 && t0->frames_threshold != 0) {
          send(t0->frames_queue, IAV_MSG_FRAMES, m.h264_pic_counter);
          m.h264_pic_counter = 0;
          g.st.encoding = 1;
        }
      } else if (t0->frames_threshold != 0 && m.h264_pic_counter >= t0->frames_threshold) {
        if (send(t0->frames_queue, IAV_MSG_FRAMES, m.h264_pic_counter)) m.h264_pic_counter = 0;
      }
      // The counter is cleared only when the message was accepted, so the pictures of a failed
      // send are included in the next one.
      if (m.jpeg_pic_counter >= 1 && send(t0->frames_queue, IAV_MSG_JPEG_FRAMES, m.jpeg_pic_counter))
        m.jpeg_pic_counter = 0;
    }
    runout_check(v, t0, IAV_MSG_VIDEO_RUNOUT, nullptr, nullptr);
  } else if (m.state == ENC_IDLE_STATE) {
    // Idle without a run before it: there is nothing to close, so no end mark may go out.
    if (m.pre_state == 0) {
      g.st.encoding = 0;
      return;
    }
    m.over_thresh_flg = 0;
    m.pre_state = 0;
    // The CAVLC task gets the end of the run as its own message, queued behind the pictures sent
    // earlier. Just the counters are reset here; no end-of-stream message or event is raised from
    // this branch.
    if (cavlc_enc_enabled()) {
      cavlc_send_msg(cavlc_task_queue(), cavlc_task_pool(), 1, 1, v);
      end_of_run_resets();
      return;
    }
    // Descriptors are committed before the messages and the event go out, so a consumer that wakes
    // on either finds the stream complete.
    commit_to_end(v);
    end_of_run(t0);
    iav_set_event_flag(IAV_EVENT_ENC_END);
  }
}

// Each new raw picture of a still capture goes into the raw object (when
// one is registered) as a descriptor: its address and its size in bytes
// (pitch x height; the 24-bit field saturates short of the end mark).
// Runs coded from memory keep the capture's raw picture: no new one. The
// capture's own start (no raw picture yet) lets the next one in again.
void put_raw_picture(const dsp_encode_msg_t& m) {
  if (m.raw_pic_addr == kNone) {
    g.ctl.last_raw_desc = kNone;
    return;
  }
  if (m.raw_pic_addr == g.ctl.last_raw_desc) return;
  const int obj = iavobj_role_object(IAV_ROLE_RAW_ENC);
  if (obj <= 0) return;
  // The product is formed in 64 bits so that it cannot wrap before the clamp. A pitch of 4096 and
  // a height of 2160 give 0x870000 bytes, stored as 0x87000000 because the size sits above the
  // 8-bit type.
  const std::uint64_t bytes = std::uint64_t(m.raw_pic_pitch) * m.raw_pic_height;
  const std::uint32_t size = bytes >= IAV_SIZE_EOS ? IAV_SIZE_EOS - 1 : static_cast<std::uint32_t>(bytes);
  if (size == 0) return;
  // The number is drawn after all the early returns, so skipped pictures leave no gaps in the
  // sequence.
  bits_info_t d{g.ctl.raw_pics++, 0, m.raw_pic_addr, size << 8};
  iavobj_put_desc(obj, &d);
  g.ctl.last_raw_desc = m.raw_pic_addr;
}

// Handles one message of a still capture; stills counts JPEG pictures and thumbnails together,
// since each has its own descriptor. Later steps rely on pre_state set in the first ones, so the
// order of the blocks matters.
void rjpeg_mode(const iav_sync_param_t* t2, std::uint32_t stills) {
  int j = iav_published_role(IAV_ROLE_JPEG_ENC);
  dsp_encode_msg_t& m = g.em;
  if (m.state == ENC_BUSY_STATE) {
    m.pre_state = 1;
    commit_pictures(j, stills);
    runout_check(j, t2, IAV_MSG_RJPEG_RUNOUT, "send IMAGE_UNSAVED_OVER_THRESHOLD",
                 "ERR: snd IMAGE_UNSAVED_OVER_THRESHOLD");
  } else if (m.state == ENC_IDLE_STATE && stills > 0) {
    // A short capture can start and finish between two messages, so its pictures first show up
    // with the DSP already idle. Setting pre_state here makes the end-of-capture block below run
    // in this same call.
    m.pre_state = 1;
    commit_pictures(j, stills);
  }
  put_raw_picture(m);
  if (t2->runout_queue > 0) {
    // last_raw changes only after a successful send, so a refused notification is repeated with
    // the next message. When the DSP reports no picture it goes back to kNone, and a later capture
    // that reuses the same buffer address is announced again.
    if (m.raw_pic_addr != kNone && m.raw_pic_addr != g.ctl.last_raw) {
      if (send(t2->runout_queue, IAV_MSG_RAW_READY, 0)) {
        printk("send raw_addr_ready_msg, time = %d, addr = %X", static_cast<int>(iav::now_ms()), m.raw_pic_addr);
        g.ctl.last_raw = m.raw_pic_addr;
      } else {
        printk("ERR: snd msg in jpeg encode mode");
      }
    } else if (m.raw_pic_addr == kNone) {
      g.ctl.last_raw = kNone;
    }
    // The same rule as for the raw picture, with its own "last seen" address: the two pictures may
    // become ready in different messages.
    if (m.encode_y_pic_addr != kNone && m.encode_y_pic_addr != g.ctl.last_yuv) {
      if (send(t2->runout_queue, IAV_MSG_YUV_READY, 0)) {
        printk("send yuv_enc_addr_ready_msg, time = %d", static_cast<int>(iav::now_ms()));
        g.ctl.last_yuv = m.encode_y_pic_addr;
      } else {
        printk("ERR: snd msg in jpeg encode mode");
      }
    } else if (m.encode_y_pic_addr == kNone) {
      g.ctl.last_yuv = kNone;
    }
  }
  // While busy, the registered threshold batches the stills. Otherwise a single one is enough, so
  // the last pictures of a capture do not wait for a batch that will not fill.
  std::uint32_t threshold = m.state == ENC_BUSY_STATE ? t2->frames_threshold : 1;
  if (threshold != 0 && m.total_still_pic_counter >= threshold) {
    if (send(t2->frames_queue, IAV_MSG_JPEG_FRAMES, m.total_still_pic_counter)) {
      printk("send IMAGE_DATA_READY at BUSY");
      printk("jpeg_pic_counter = %d", static_cast<int>(m.jpeg_pic_counter));
      printk("thumb_pic_counter = %d", static_cast<int>(m.thumb_pic_counter));
      // total_still_pic_counter is left alone here because the second message below still needs
      // it; copy_encode_msg rebuilds it from these two counters for each DSP message.
      m.jpeg_pic_counter = m.thumb_pic_counter = 0;
    } else {
      printk("ERR: snd IMAGE_DATA_READY at BUSY");
    }
    if (send(t2->runout_queue, IAV_MSG_JPEG_READY, m.total_still_pic_counter))
      printk("send JPEG_IMAGE_DATA_READY at BUSY");
    else
      printk("ERR: snd JPEG_IMAGE_DATA_READY at BUSY");
  }
  // End of the capture, reached once because pre_state is cleared. One more descriptor is
  // committed beyond the pictures already counted, then the frames queue gets 0xffff and the
  // runout queue the completion message.
  if (m.state == ENC_IDLE_STATE && m.pre_state != 0) {
    g.st.encoding = 0;
    printk("ENC_IDLE_STATE");
    m.pre_state = 0;
    commit_pictures(j, 1);
    m.jpeg_pic_counter = m.thumb_pic_counter = m.total_still_pic_counter = 0;
    if (send(t2->frames_queue, IAV_MSG_JPEG_FRAMES, 0xffff)) printk("send IMAGE_DATA_READY (EOS)");
    else printk("ERR: snd IMAGE_DATA_READY (EOS)");
    if (!send(t2->runout_queue, IAV_MSG_RJPEG_DONE, 0)) printk("ERR: snd RJPEG_SESSION_COMPLETE");
  }
}

// Like video_mode but for the JPEG object, with batches by threshold alone: the first picture gets
// no early message.
void mjpeg_mode(const iav_sync_param_t* t2, std::uint32_t jpeg_delta) {
  int j = iav_published_role(IAV_ROLE_JPEG_ENC);
  dsp_encode_msg_t& m = g.em;
  if (m.state == ENC_BUSY_STATE) {
    m.pre_state = 1;
    commit_pictures(j, jpeg_delta);
    if (t2->frames_threshold != 0 && m.jpeg_pic_counter >= t2->frames_threshold &&
        send(t2->frames_queue, IAV_MSG_MJPEG_FRAMES, m.jpeg_pic_counter))
      m.jpeg_pic_counter = 0;
    runout_check(j, t2, IAV_MSG_MJPEG_RUNOUT, nullptr, nullptr);
  } else if (m.state == ENC_IDLE_STATE && m.pre_state != 0) {
    m.pre_state = 0;
    // One descriptor more than the pictures counted, committed before the end mark is sent.
    commit_pictures(j, jpeg_delta + 1);
    m.jpeg_pic_counter = 0;
    send(t2->frames_queue, IAV_MSG_MJPEG_FRAMES, 0xffff);
    iav_set_event_flag(IAV_EVENT_ENC_END);
  }
}

// Timer mode is either the answer to a request (timer_req 1) or the DSP's own reaction to a bad
// input signal (0). Both end with 2, so the timer messages that follow do nothing; the next
// video-mode message turns 2 back into 0.
void timer_mode(const iav_sync_param_t* t0) {
  dsp_encode_msg_t& m = g.em;
  if (g.st.timer_req == 1 && m.error_code == 0) {
    int flag = dsp_core_mode_flag();
    if (flag > 0) set_flg(flag, kTimerReached);
  }
  if (g.st.timer_req == 0) {
    printk("Illegal signal detected by DSP. Enter TIMER_MODE automatically.");
    // The DSP stopped by itself during a run, so the ARM closes the stream in its place: it writes
    // the end mark, flushes the frame count and raises the end event, as a normal stop would.
    if (g.st.encoding == 1) {
      m.over_thresh_flg = 0;
      m.pre_state = 0;
      arm_end_of_stream(iav_published_role(IAV_ROLE_VIDEO_ENC));
      end_of_run(t0);
      iav_set_event_flag(IAV_EVENT_ENC_END);
    }
    send(g.st.illegal_queue, IAV_MSG_ILLEGAL_SIGNAL, 0);
  }
  g.st.timer_req = 2;
}

// Turns one raw slot into the encode record. Totals from the DSP become deltas against the
// previous record, the new record is published in one step, and then the handler of the current
// mode acts on those deltas.
void copy_encode_msg() {
  const std::uint8_t* raw = g.reader.current;
  if (raw == nullptr) return;
  dsp_encode_msg_t m = g.em;
  m.num_cmds = get32(raw + enc::num_cmds);
  std::uint32_t pts = get32(raw + enc::pts);
  std::uint32_t pts_delta = pts - m.pts_value;
  m.pts_value = pts;
  m.error_code = get32(raw + enc::error);
  m.fade_in_out_gain = get32(raw + enc::fade);
  m.encode_op_mode = raw[enc::op_mode];
  m.state = raw[enc::state];
  m.capture_state = raw[enc::capture];
  // The capture starts with the first picture, at the message after the one
  // in which the DSP took the video start: counted from the request, the
  // start would lead the pictures by as many frames as the command waited
  // for its delivery.
  if (m.state == ENC_BUSY_STATE || m.state == ENC_PAUSE_STATE) g.st.video_start_sent = 0;
  // Testing 2 before 1 makes the two steps fall into different messages. The message that reports
  // busy clears video_start_sent and moves 1 to 2; the one after it starts the audio input.
  if (g.st.audio_arm == 2) {
    ain_start_on_arm();
    g.st.audio_arm = 0;
  } else if (g.st.audio_arm == 1 && g.st.video_start_sent == 0) {
    g.st.audio_arm = 2;
  }
  std::uint32_t h264 = get32(raw + enc::h264);
  // A total of 0 means the DSP has begun counting afresh. Without the reset, a previous total of
  // 120 would give the unsigned delta 0 - 120 = 4294967176 pictures.
  if (h264 == 0) m.total_pic_encoded_h264_mode = m.h264_pic_counter = 0;
  std::uint32_t h264_delta = h264 - m.total_pic_encoded_h264_mode;
  m.h264_pic_counter += h264_delta;
  m.total_pic_encoded_h264_mode = h264;
  // First message of a still capture. Old totals and counters are dropped, so whatever the DSP has
  // counted so far belongs to this capture. encoding stays 1 until rjpeg_mode sees the end, which
  // keeps this from repeating.
  if (g.st.encoding == 0 && m.encode_op_mode == RJPEG_MODE &&
      (m.prev_encode_op_mode == VIDEO_MODE || m.prev_encode_op_mode == TIMER_MODE || m.state == ENC_BUSY_STATE)) {
    g.st.encoding = 1;
    m.total_still_pic_counter = m.total_pic_encoded_jpeg_mode = m.total_thumbnail_encoded_jpeg_mode = 0;
    m.jpeg_pic_counter = m.thumb_pic_counter = 0;
    g.ctl.last_raw = g.ctl.last_yuv = kNone;
  }
  // Updated after the test above, which needs the mode of the previous message.
  m.prev_encode_op_mode = m.encode_op_mode;
  std::uint32_t jpeg = get32(raw + enc::jpeg);
  std::uint32_t thumbs = get32(raw + enc::thumbs);
  // The restart rule of the H.264 total, applied to JPEG pictures and thumbnails separately since
  // each has its own total.
  if (jpeg == 0) m.total_pic_encoded_jpeg_mode = m.jpeg_pic_counter = 0;
  if (thumbs == 0) m.total_thumbnail_encoded_jpeg_mode = m.thumb_pic_counter = 0;
  std::uint32_t jpeg_delta = jpeg - m.total_pic_encoded_jpeg_mode;
  std::uint32_t thumb_delta = thumbs - m.total_thumbnail_encoded_jpeg_mode;
  m.jpeg_pic_counter += jpeg_delta;
  m.thumb_pic_counter += thumb_delta;
  m.total_pic_encoded_jpeg_mode = jpeg;
  m.total_thumbnail_encoded_jpeg_mode = thumbs;
  m.total_still_pic_counter = m.jpeg_pic_counter + m.thumb_pic_counter;
  // The "no picture" mark is passed through unchanged, because rjpeg_mode and put_raw_picture
  // compare addresses with it.
  auto pic = [](std::uint32_t a) { return a == kNone ? kNone : uncached(a); };
  m.raw_pic_width = get32(raw + enc::raw_w);
  m.raw_pic_height = get32(raw + enc::raw_h);
  m.raw_pic_pitch = get32(raw + enc::raw_pitch);
  m.raw_pic_addr = pic(get32(raw + enc::raw));
  m.thumbnail_pic_y_addr = pic(get32(raw + enc::thumb_y));
  m.thumbnail_pic_uv_addr = pic(get32(raw + enc::thumb_uv));
  m.thumbnail_pic_y_pitch = get32(raw + enc::thumb_pitch);
  m.encode_y_pic_addr = pic(get32(raw + enc::enc_y));
  m.encode_uv_pic_addr = pic(get32(raw + enc::enc_uv));
  m.encode_yuv_pitch = get32(raw + enc::enc_pitch);
  m.preview_y_pic_addr = pic(get32(raw + enc::prev_y));
  m.preview_uv_pic_addr = pic(get32(raw + enc::prev_uv));
  m.preview_yuv_pitch = get32(raw + enc::prev_pitch);
  std::uint32_t aaa = get32(raw + enc::aaa);
  if (aaa != kNone) {
    // The previous block's address is kept before the new one replaces it. A message without
    // statistics leaves both addresses and the size as they were.
    if (m.aaa_data_fifo != 0) g.st.last_aaa_fifo = m.aaa_data_fifo;
    m.aaa_data_fifo = uncached(aaa);
    m.aaa_data_size = get32(raw + enc::aaa_size);
  }
  {
    // The record was built in a local copy, so the getters see either the old message or the new
    // one and no mixture. From here on the mode handlers change g.em itself.
    CpuLock lock;
    g.em = m;
  }
  const iav_sync_param_t* t0 = iav_sync_param_of(0);
  const iav_sync_param_t* t2 = iav_sync_param_of(2);
  // The delta is unsigned, so a PTS that steps backwards wraps to a large value and counts as a
  // gap too. Messages with an error and modes other than video are left out.
  if ((m.state == ENC_BUSY_STATE || m.state == ENC_PAUSE_STATE) && m.error_code == 0 && pts_delta > kPtsGap &&
      g.em.encode_op_mode == VIDEO_MODE)
    ++g.st.pts_gaps;
  switch (g.em.encode_op_mode) {
    case VIDEO_MODE: video_mode(t0, h264_delta, jpeg_delta); break;
    case RJPEG_MODE: rjpeg_mode(t2, jpeg_delta + thumb_delta); break;
    case MJPEG_MODE: mjpeg_mode(t2, jpeg_delta); break;
    case TIMER_MODE: timer_mode(t0); break;
    default: break;
  }
  // One step for each message handled. Together with the rewind in complete_switch this keeps the
  // reader in line with the slots.
  g.reader.advance();
}

// One JPEG capture during playback: the main picture at the start of the
// JPEG encode object's buffer, the thumbnail in its last 0xc800 bytes.
void decode_capture(const std::uint8_t* raw) {
  // The limit is the last byte of the buffer, hence the + 1. With a limit of 0xc00fffff the
  // thumbnail starts at 0xc0100000 - 0xc800 = 0xc00f3800.
  int j = iav_published_role(IAV_ROLE_JPEG_ENC);
  if (j <= 0) return;
  std::uint32_t base = iavobj_get_bits_base(j);
  std::uint32_t limit = iavobj_get_bits_limit(j);
  bits_info_t main{0, 0, base, get32(raw + dec::main_size) << 8 | IAV_PIC_JPEG};
  bits_info_t thumb{1, 0, limit + 1 - kThumbArea, get32(raw + dec::thumb_size) << 8 | IAV_PIC_THUMB};
  iavobj_put_desc(j, &main);
  iavobj_put_desc(j, &thumb);
  const iav_sync_param_t* t2 = iav_sync_param_of(2);
  // The count is 2 because the picture and its thumbnail are two descriptors.
  send(t2->frames_queue, IAV_MSG_JPEG_FRAMES, 2);
}

// The decode counterpart of copy_encode_msg. Here the work for the current state is done on the
// local copy m, and the record is published at the very end.
void copy_decode_msg() {
  const std::uint8_t* raw = g.reader.current;
  if (raw == nullptr) return;
  dsp_decode_msg_t m = g.dm;
  m.state = raw[dec::state];
  m.num_cmds = get32(raw + dec::num_cmds);
  m.error_status = get32(raw + dec::error);
  m.total_error_count = get32(raw + dec::errors);
  m.latest_clock_counter = get32(raw + dec::clock);
  m.latest_pts = get32(raw + dec::pts);
  m.yuv422_y_addr = uncached(get32(raw + dec::yuv_y));
  m.yuv422_uv_addr = uncached(get32(raw + dec::yuv_uv));
  m.jpeg_thumbnail_size = get32(raw + dec::thumb_size);
  m.jpeg_rescale_pitch = static_cast<std::int32_t>(get32(raw + dec::rs_pitch));
  m.jpeg_rescale_width = get16(raw + dec::rs_w);
  m.jpeg_rescale_height = get16(raw + dec::rs_h);
  m.jpeg_rescale_y_addr = uncached(get32(raw + dec::rs_y));
  m.jpeg_rescale_uv_addr = uncached(get32(raw + dec::rs_uv));
  m.jpeg_y_addr = uncached(get32(raw + dec::jpeg_y));
  m.jpeg_uv_addr = uncached(get32(raw + dec::jpeg_uv));
  m.jpeg_pitch = get32(raw + dec::jpeg_pitch);
  m.jpeg_width = get32(raw + dec::jpeg_w);
  m.jpeg_height = get32(raw + dec::jpeg_h);
  const iav_sync_param_t* t3 = iav_sync_param_of(3);
  if (m.error_status != 0) {
    report_decode_error(m.error_status, m.total_error_count + g.st.refused_pictures);
  } else if (m.total_error_count == 0 && g.st.refused_pictures == 0) {
    g.st.error_sent = false;
    g.st.last_error_count = 0;
  }
  // Audio starts at the first picture whose PTS lies in the window. With a start PTS of 9000 and a
  // window of 3000, a PTS of 8990 keeps waiting and 9010 starts the output, which receives the
  // picture's own PTS.
  if (g.st.audio_arm == 1 && g.ctl.audio_start_pts <= m.latest_pts &&
      m.latest_pts <= g.ctl.audio_start_pts + g.st.audio_window) {
    aout_start_on_arm(m.latest_pts);
    g.st.audio_arm = 0;
  }
  std::uint32_t captures = get32(raw + dec::captures);
  // Acts on a step of exactly one. Any other change in the DSP's count is taken over without
  // writing descriptors, because the message describes a single capture.
  auto capture_rule = [&] {
    std::uint32_t delta = captures - m.jpeg_capture_count;
    m.jpeg_capture_count = captures;
    if (delta == 1) decode_capture(raw);
  };
  if (m.state == DEC_JPEGSTILL_STATE) {
    m.decoded_pic_number = get32(raw + dec::decoded);
    m.pre_state = DEC_JPEGSTILL_STATE;
    capture_rule();
    m.jpeg_frame_count = get32(raw + dec::jpeg_frames);
  } else if (m.state == DEC_H264DEC_STATE) {
    if (m.pre_state == DEC_JPEGSTILL_STATE) m.jpeg_frame_count = 0;
    m.pre_state = 1;
    capture_rule();
    // Two decode objects can exist; decode_source picks the one the DSP reads from.
    // iav_set_decode_fifo applies the same rule, so both refer to the same buffer.
    int obj = iav_published_role(g.ctl.decode_source ? IAV_ROLE_VIDEO_DEC : IAV_ROLE_VIDEO_DEC2);
    std::uint32_t pos = uncached(get32(raw + dec::read_pos));
    if (obj > 0 && m.h264_bits_fifo != 0 && pos != m.h264_bits_fifo) {
      std::uint32_t base = iavobj_get_bits_base(obj), limit = iavobj_get_bits_limit(obj);
      // Bytes the DSP has consumed since the last message, across the end of the ring if need be.
      // With base 0xc0000000, limit 0xc0000fff, old position 0xc0000f00 and new 0xc0000100 this
      // gives 0x100 + 0x100 = 0x200 bytes to release.
      std::uint32_t used = pos >= m.h264_bits_fifo ? pos - m.h264_bits_fifo
                                                    : (limit - m.h264_bits_fifo + 1) + (pos - base);
      if (used != 0) iavobj_dsp_update_bits_rp(obj, used);
    }
    // A position of 0 from the DSP means none was reported, so the last known one stays the
    // reference.
    if (pos != uncached(0)) m.h264_bits_fifo = pos;
    std::uint32_t decoded = get32(raw + dec::decoded);
    // A total lower than before means the DSP restarted its count, and the new total is then the
    // number of new pictures: from 100 to 3 gives 3.
    std::uint32_t delta = decoded >= m.decoded_pic_number ? decoded - m.decoded_pic_number : decoded;
    m.decoded_pic_number = decoded;
    m.decode_count += delta;
    if (t3->frames_threshold != 0 && m.decode_count >= t3->frames_threshold &&
        send(t3->frames_queue, IAV_MSG_FRAMES, m.decode_count))
      m.decode_count -= t3->frames_threshold;
    // One message per arming: the window is disarmed as soon as a PTS falls inside it, otherwise
    // each picture of the window would report again.
    if (g.st.win1_armed && m.latest_pts >= g.st.win1_lo && m.latest_pts <= g.st.win1_hi) {
      send(t3->frames_queue, IAV_MSG_DEC_WIN1, 0);
      g.st.win1_armed = 0;
    }
    if (g.st.win2_armed && m.latest_pts >= g.st.win2_lo && m.latest_pts <= g.st.win2_hi) {
      send(t3->frames_queue, IAV_MSG_DEC_WIN2, 0);
      g.st.win2_armed = 0;
    }
    // A low-water check, the reverse of runout_check: it reports when the data left has fallen to
    // the threshold. Nothing is latched, so it repeats with each message while the level stays
    // low. Negative results are errors and are skipped.
    if (obj > 0 && t3->runout_threshold != 0) {
      int v = t3->runout_type == IAV_RUNOUT_BITS ? iavobj_check_undecoded_size(obj) : iavobj_check_avail_desc(obj);
      if (v >= 0 && static_cast<std::uint32_t>(v) <= t3->runout_threshold)
        send(t3->runout_queue, IAV_MSG_DEC_RUNOUT, static_cast<std::uint32_t>(v));
    }
  } else if (m.state == DEC_IDLE_STATE) {
    m.decoded_pic_number = get32(raw + dec::decoded);
    // Counters are cleared on the step from H.264 decoding to idle. Idle after a still keeps them,
    // since pre_state holds a different value then.
    if (m.pre_state == 1) m.decode_count = m.decoded_pic_number = m.jpeg_frame_count = 0;
    m.pre_state = 0;
  }
  {
    CpuLock lock;
    g.dm = m;
  }
  g.reader.advance();
}

// Reloads the countdown before the cyclic handler starts, so its first tick already works on the
// new window. cyc_running records a successful start and tells the task whether there is a handler
// to stop.
void start_cyclic() {
  g.st.countdown = g.st.countdown_start;
  if (g.st.cyc_id > 0 && sta_cyc(g.st.cyc_id) == E_OK) g.st.cyc_running = 1;
}

void vdsp_task(VP_INT) {
  while (g.tasks.vdsp_running) {
    FLGPTN got = 0;
    // The flag clears itself when the wait ends, so several interrupts before the task runs lead
    // to one wake-up.
    if (wai_flg(g.tasks.vdsp_flag, kVdspBit, TWF_ORW, &got) != E_OK) continue;
    // The handler from the previous interrupt is stopped before a new one may start, so the
    // command window is timed from the latest vdsp interrupt.
    if (g.st.cyc_running) {
      stp_cyc(g.st.cyc_id);
      g.st.cyc_running = 0;
    }
    bool enc_mode = g.ctl.op_mode == kEncode;
    if (g.st.gate == 0 || g.st.gate == 1) {
      if (enc_mode) start_cyclic();
    } else if (g.st.gate == 3) {
      g.st.gate = 4;
    } else if (g.st.gate == 4) {
      if (enc_mode) start_cyclic();
      g.st.gate = 0;
    }
    // In decode mode the same interrupt still wakes nobody here for messages: those belong to
    // vout_task, and reading a slot in both tasks would advance the reader twice.
    if (enc_mode) {
      ++g.st.vdsp_msgs;
      copy_encode_msg();
    }
  }
  ext_tsk();
}

void vout_task(VP_INT) {
  while (g.tasks.vout_running) {
    FLGPTN got = 0;
    if (wai_flg(g.tasks.vout_flag, kVoutBit, TWF_ORW, &got) != E_OK) continue;
    // The vout handler may have set the flag just before a mode switch, so the mode is checked
    // again before a slot is read.
    if (g.ctl.op_mode != kDecode) continue;
    ++g.st.vout_msgs;
    copy_decode_msg();
  }
  ext_tsk();
}

void vdsp_isr(void*) {
  irq_clear_edge(kVdspLine);
  // Second half of a decode-to-encode switch. The queue's first word was set to 0xffffffff when
  // the switch was armed, so a value of kEncode must come from the DSP. Until then op_mode is 0xff
  // or whatever the DSP has written, and the encode branches stay closed.
  if (g.st.armed_dec == 1) {
    g.ctl.op_mode = static_cast<int>(queue_word0() & 0xff);
    if (queue_word0() == static_cast<std::uint32_t>(kEncode)) complete_switch(kEncode);
  }
  // First half of an encode-to-decode switch: the first word is marked before armed_enc is set,
  // because iav_vout_isr starts comparing that word as soon as it sees the flag.
  if (g.st.switch_requested == 1 && g.st.armed_enc == 0 && g.ctl.op_mode == kEncode) {
    set_queue_word0(0xffffffffu);
    g.st.armed_enc = 1;
    iset_flg(g.tasks.vdsp_flag, kVdspBit);
  }
  ++g.st.vdsp_count;
  iav_vdsp_isr_count_inc();
  // Delays the closing of the gate by one interrupt: the first pass sets gate_toggle, the second
  // moves to 2. With gate_skip set the first pass is enough.
  if (g.st.gate == 1) {
    if (g.st.gate_skip || g.st.gate_toggle) {
      g.st.gate = 2;
      g.st.gate_toggle = 0;
      g.st.gate_enable = 1;
    } else {
      g.st.gate_toggle = 1;
    }
  }
  // Normally commands are delivered and the task is woken for the message. While a switch is
  // armed, delivery continues but the task is not woken here, as the first slot now carries the
  // handshake word.
  if (g.ctl.op_mode == kEncode && g.st.armed_enc == 0) {
    dsp_cmd_deliver(0);
    iset_flg(g.tasks.vdsp_flag, kVdspBit);
  } else if (g.st.armed_enc == 1) {
    dsp_cmd_deliver(0);
  }
  std::uint32_t now = iav::now_ms();
  iav_msg_log(1, iav_vdsp_echo(), "vdsp %u, delta %u", static_cast<unsigned>(now),
              static_cast<unsigned>(now - g.st.last_vdsp_ms));
  g.st.last_vdsp_ms = now;
  // Opens the window for new commands and then moves the ones parked meanwhile into it.
  // iav_cyc_handler closes it again when the countdown runs out.
  if (g.ctl.op_mode == kEncode && (g.st.gate == 0 || g.st.gate == 1 || g.st.gate_enable)) {
    dsp_cmd_enable(0);
    dsp_cmd_tmp_flush();
  }
}

}  // namespace

// ------------------------------------------------------------- handlers

void iav_vdsp_isr(void* arg) { vdsp_isr(arg); }

// Mirror image of vdsp_isr for decode mode: it completes a switch to decode, arms one away from
// it, and delivers commands and wakes vout_task in between. An unbound output 0 ends it after the
// edge is cleared.
void iav_vout_isr(void*) {
  irq_clear_edge(kVoutLine);
  if (!vout_dsp_is_bound(0)) return;
  if (g.st.armed_enc == 1) {
    g.ctl.op_mode = static_cast<int>(queue_word0() & 0xff);
    if (queue_word0() == static_cast<std::uint32_t>(kDecode)) {
      complete_switch(kDecode);
      // vdsp_isr opens the command window in encode mode only, so decode mode has to open it here.
      // The timer closed it during encoding and would otherwise leave it shut.
      dsp_cmd_enable(0);
    }
  }
  if (g.st.switch_requested == 1 && g.st.armed_dec == 0 && g.ctl.op_mode == kDecode) {
    set_queue_word0(0xffffffffu);
    g.st.armed_dec = 1;
    iset_flg(g.tasks.vout_flag, kVoutBit);
  }
  ++g.st.vout_count;
  if (g.ctl.op_mode == kDecode && g.st.armed_dec == 0) {
    dsp_cmd_deliver(0);
    iset_flg(g.tasks.vout_flag, kVoutBit);
  }
  {
    // Tested again under the lock, since the output may have been unbound after the check at the
    // top.
    CpuLock lock;
    if (vout_dsp_is_bound(0)) vout_isr_check_reset(0);
  }
  if (g.st.armed_dec == 1) dsp_cmd_deliver(0);
}

// Copies bit 6 of the video input register as 0 or 1 into the shadow word in DRAM, provided the
// layout has one.
void iav_irq2_isr(void*) {
  irq_clear_edge(kIrq2Line);
  ++g.st.irq2_count;
  const dsp_dram_layout_t* l = dsp_get_dram_layout();
  if (l->vin_shadow != 0)
    iav::put32(static_cast<std::uint8_t*>(dram_span(l->vin_shadow, 4)), (readl(kVinCtrl2) >> 6) & 1u);
}

// Runs every 4 ms while active and takes 4 off the countdown. A start value of 9 goes 9, 5, 1 and
// closes the window at 1. The value 0 then matches neither test, so further ticks do nothing.
void iav_cyc_handler(VP_INT) {
  if (g.st.countdown > 1) g.st.countdown -= 4;
  if (g.st.countdown == 1) {
    if (g.st.gate == 0 || g.st.gate == 1) dsp_cmd_disable(0);
    g.st.countdown = 0;
  }
}

// ------------------------------------------------------------- start-up

void iav_set_dsp_buf_region(std::uint32_t msg_size, std::uint32_t size, void* base) {
  // The five reader fields change under the lock because the handlers use base and the tasks use
  // current. The end address is inclusive, as Reader::advance expects.
  CpuLock lock;
  auto* b = static_cast<std::uint8_t*>(base);
  g.reader = {msg_size, size, b, b, b != nullptr ? b + size - 1 : nullptr};
}

namespace {

// Sized to match the 4096 passed in make_task; the two values have to change together. Each stack
// serves one task, so its task can be created once.
alignas(8) std::uint8_t g_vdsp_stack[4096];
alignas(8) std::uint8_t g_vout_stack[4096];

bool request_line(int line, int trigger, irq_handler_t fn) {
  // The trigger is set before the line is enabled, so no interrupt arrives under the wrong edge
  // setting. The handler is passed to both calls to identify it on a shared line.
  irq_set_trigger(line, trigger);
  return irq_request(line, IRQF_SHARED, fn, nullptr) == 0 && irq_enable(line, fn) == 0;
}

ID make_flag() {
  // TA_CLR empties the whole pattern whenever a wait succeeds, and TA_WMUL allows more than one
  // waiter. A failure is turned into 0, the "not created" value that the callers test.
  T_CFLG cf{TA_WMUL | TA_CLR, 0};
  ER_ID id = acre_flg(&cf);
  return id > 0 ? id : 0;
}

ID make_task(void (*fn)(VP_INT), PRI pri, std::uint8_t* stack, const char* name) {
  // TA_ACT starts the task as soon as it is created, so everything its loop reads first must
  // already be set.
  T_CTSK c{TA_HLNG | TA_ACT, 0, fn, pri, 4096, stack};
  ER_ID id = acre_tsk(&c);
  if (id <= 0) return 0;
  task_set_name(id, name);
  return id;
}

}  // namespace

// Memory comes first, then the records, the interrupt lines, the tasks and finally the output
// flags and the CAVLC task. Any failure returns -1 and leaves what was already created in place.
int iav_init(std::uint32_t dsp_buf, std::uint32_t dsp_buf_size, std::uint32_t pool_size) {
  dsp_set_base_addr(dsp_buf, dsp_buf_size);
  if (iav_mpl_init(pool_size) != 0) return -1;
  g.reader = {};
  clear_encode_msg();
  clear_decode_msg();
  // The quantisation matrix, tone curves and vignette tables the builders fill.
  dsp_cmd_tables_init();
  // The lines are requested once; a later call finds the flag set and keeps the handlers
  // installed.
  if (!g.tasks.irqs) {
    if (!request_line(kIrq2Line, IRQ_RISING_EDGE, iav_irq2_isr) ||
        !request_line(kVdspLine, IRQ_FALLING_EDGE, iav_vdsp_isr) ||
        !request_line(kVoutLine, IRQ_RISING_EDGE, iav_vout_isr)) {
      printk("ERR: iav_init cannot request the DSP interrupts");
      return -1;
    }
    g.tasks.irqs = true;
  }
  g.tasks.vdsp_flag = make_flag();
  // Set between the flag and the task on purpose: a task that started with this at 0 would leave
  // its loop and exit at once.
  g.tasks.vdsp_running = 1;
  g.tasks.vdsp_task = make_task(vdsp_task, 15, g_vdsp_stack, "iav_vdsp");
  g.tasks.vout_flag = make_flag();
  g.tasks.vout_running = 1;
  g.tasks.vout_task = make_task(vout_task, 14, g_vout_stack, "iav_vout");
  g.tasks.iav_flag = make_flag();
  T_CCYC cc{TA_HLNG, 0, iav_cyc_handler, 4, 0};
  ER_ID cyc = acre_cyc(&cc);
  g.st.cyc_id = cyc > 0 ? cyc : 0;
  if (g.tasks.vdsp_flag == 0 || g.tasks.vout_flag == 0 || g.tasks.iav_flag == 0 || g.tasks.vdsp_task == 0 ||
      g.tasks.vout_task == 0 || g.st.cyc_id == 0) {
    printk("ERR: iav_init cannot create the IAV tasks");
    return -1;
  }
  vout_flags_init();
  return cavlc_task_init();
}

// Kept for the boot tests that run the reader without the rest of iav_init.
int iav_result_irq_init(void) {
  // The task ID doubles as the "already done" mark, so a second call, or one after iav_init,
  // creates nothing.
  if (g.tasks.vdsp_task != 0) return 0;
  g.tasks.vdsp_flag = make_flag();
  g.tasks.vdsp_running = 1;
  g.tasks.vdsp_task = make_task(vdsp_task, 15, g_vdsp_stack, "iav_vdsp");
  T_CCYC cc{TA_HLNG, 0, iav_cyc_handler, 4, 0};
  ER_ID cyc = acre_cyc(&cc);
  g.st.cyc_id = cyc > 0 ? cyc : 0;
  clear_encode_msg();
  clear_decode_msg();
  // The quantisation matrix, tone curves and vignette tables the builders fill.
  dsp_cmd_tables_init();
  if (!g.tasks.irqs) {
    if (!request_line(kVdspLine, IRQ_FALLING_EDGE, iav_vdsp_isr)) return -1;
    g.tasks.irqs = true;
  }
  return g.tasks.vdsp_task != 0 ? 0 : -1;
}

void iav_result_reset(void) {
  // Forgets the kernel IDs without deleting the objects, and the reader without freeing its ring.
  // The two clear calls are needed because a plain zero record would read as idle.
  g = All{};
  clear_encode_msg();
  clear_decode_msg();
}

// ------------------------------------------------------------- getters

void iav_set_dsp_op_mode(int mode) {
  CpuLock lock;
  g.ctl.op_mode = mode;
}
int iav_get_dsp_op_mode(void) {
  CpuLock lock;
  // The low byte alone: during a switch it can be 0xff, which matches neither mode.
  return g.ctl.op_mode & 0xff;
}

namespace {
// Runs f under the lock in encode mode and returns a zero value in any other. A 0 from these
// getters may thus mean "not encoding" as well as a real 0.
template <typename F>
auto in_encode(F f) -> decltype(f()) {
  CpuLock lock;
  if (g.ctl.op_mode != kEncode) return {};
  return f();
}
// Outside decode mode f is not called, so the caller's outputs keep whatever they held before.
template <typename F>
void in_decode(F f) {
  CpuLock lock;
  if (g.ctl.op_mode == kDecode) f();
}
void put(std::uint32_t* p, std::uint32_t v) {
  if (p != nullptr) *p = v;
}
}  // namespace

int iav_get_encode_state(int) { return in_encode([] { return static_cast<int>(g.em.state); }); }
int iav_get_encode_op_mode(void) { return in_encode([] { return static_cast<int>(g.em.encode_op_mode); }); }
int iav_get_capture_state(void) { return in_encode([] { return static_cast<int>(g.em.capture_state); }); }
std::uint32_t iav_get_raw_pic_addr(void) { return in_encode([] { return g.em.raw_pic_addr; }); }
void iav_get_raw_pic_info(std::uint32_t* addr, std::uint32_t* pitch, std::uint32_t* width, std::uint32_t* height) {
  // All values are taken under one lock, so they belong to the same picture. Outputs may be null,
  // and outside encode mode none is written.
  CpuLock lock;
  if (g.ctl.op_mode != kEncode) return;
  put(addr, g.em.raw_pic_addr), put(pitch, g.em.raw_pic_pitch), put(width, g.em.raw_pic_width);
  put(height, g.em.raw_pic_height);
}
void iav_get_thumbnail_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch) {
  CpuLock lock;
  if (g.ctl.op_mode != kEncode) return;
  put(y, g.em.thumbnail_pic_y_addr), put(uv, g.em.thumbnail_pic_uv_addr), put(pitch, g.em.thumbnail_pic_y_pitch);
}
void iav_get_encode_pic_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch) {
  CpuLock lock;
  if (g.ctl.op_mode != kEncode) return;
  put(y, g.em.encode_y_pic_addr), put(uv, g.em.encode_uv_pic_addr), put(pitch, g.em.encode_yuv_pitch);
}
void iav_get_preview_pic_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch) {
  CpuLock lock;
  if (g.ctl.op_mode != kEncode) return;
  put(y, g.em.preview_y_pic_addr), put(uv, g.em.preview_uv_pic_addr), put(pitch, g.em.preview_yuv_pitch);
}
std::uint32_t iav_get_total_h264_pics(void) { return in_encode([] { return g.em.total_pic_encoded_h264_mode; }); }
std::uint32_t iav_get_total_jpeg_pics(void) {
  return in_encode([] { return g.em.total_pic_encoded_jpeg_mode + g.em.total_thumbnail_encoded_jpeg_mode; });
}
std::uint32_t iav_get_encode_pts(void) { return in_encode([] { return g.em.pts_value; }); }
std::uint32_t iav_get_enc_frame_mark(void) { return in_encode([] { return g.ctl.frame_mark; }); }
std::uint32_t iav_get_fade_gain(void) { return in_encode([] { return g.em.fade_in_out_gain; }); }
std::uint32_t iav_get_last_aaa_fifo(void) { return in_encode([] { return g.st.last_aaa_fifo; }); }
std::uint32_t iav_get_aaa_stat_entry(void) { return in_encode([] { return g.em.aaa_data_fifo; }); }

int iav_get_decode_state(void) {
  CpuLock lock;
  // Outside decode mode the decoder's state is not known: "idle" would let
  // a caller take a decoder that is not there.
  return g.ctl.op_mode == kDecode ? static_cast<int>(g.dm.state) : static_cast<int>(DEC_UNKNOWN_STATE);
}
std::uint32_t get_latest_pts(void) {
  {
    // The inner block ends the lock before the message below is printed.
    CpuLock lock;
    if (g.ctl.op_mode == kDecode) return g.dm.latest_pts;
  }
  printk("get_latest_pts,dsp op is not DECODE_MODE");
  return 0xffffffffu;
}
int iav_get_decoded_pic_number(void) {
  CpuLock lock;
  return g.ctl.op_mode == kDecode ? static_cast<int>(g.dm.decoded_pic_number) : -1;
}
void iav_get_decode_time(std::uint32_t* pts, std::uint32_t* clock) {
  in_decode([&] { put(pts, g.dm.latest_pts), put(clock, g.dm.latest_clock_counter); });
}
void iav_get_yuv_addr(std::uint32_t* y, std::uint32_t* uv) {
  in_decode([&] { put(y, g.dm.yuv422_y_addr), put(uv, g.dm.yuv422_uv_addr); });
}
void iav_report_refused_picture(std::uint32_t status) {
  std::uint32_t total = 0;
  {
    CpuLock lock;
    ++g.st.refused_pictures;
    // The sum is formed under the lock and reported after it, as report_decode_error takes the
    // lock itself. The DSP's total counts in decode mode only, since otherwise its record is not
    // current.
    total = (g.ctl.op_mode == kDecode ? g.dm.total_error_count : 0) + g.st.refused_pictures;
  }
  report_decode_error(status, total);
}
void iav_forget_refused_pictures(void) {
  CpuLock lock;
  g.st.refused_pictures = 0;
}
std::uint32_t iav_get_total_error_count(void) {
  CpuLock lock;
  return g.ctl.op_mode == kDecode ? g.dm.total_error_count : 0;
}
int iav_get_jpeg_rescale_info(iav_rescale_info_t* out) {
  CpuLock lock;
  if (g.ctl.op_mode != kDecode) return -1;
  // Returns 0 in decode mode even when there is no rescaled picture; the record is then left
  // untouched, so a caller can preset it to tell the cases apart.
  if (g.dm.jpeg_rescale_pitch != -1 && out != nullptr)
    *out = {g.dm.jpeg_rescale_pitch, g.dm.jpeg_rescale_width, g.dm.jpeg_rescale_height, g.dm.jpeg_rescale_y_addr,
            g.dm.jpeg_rescale_uv_addr};
  return 0;
}
int iav_get_jpeg_picture_info(iav_jpeg_info_t* out) {
  CpuLock lock;
  // A width of 0 means the DSP has not reported a JPEG picture yet.
  if (g.ctl.op_mode != kDecode || out == nullptr || g.dm.jpeg_width == 0) return -1;
  *out = {g.dm.jpeg_y_addr, g.dm.jpeg_uv_addr, g.dm.jpeg_pitch, g.dm.jpeg_width, g.dm.jpeg_height};
  return 0;
}
void iav_print_decode_status(void) {
  dsp_decode_msg_t m;
  iav_get_decode_msg(&m);
  printk("Latest Clock Counter : 0x%X", m.latest_clock_counter);
  printk("Latest Picture PTS : 0x%X", m.latest_pts);
  printk("ERROR_STATUS : 0x%X", m.error_status);
  printk("ERROR_COUNT : 0x%X", m.total_error_count);
  printk("TOTAL_DECODED_PIC : %d", static_cast<int>(m.decoded_pic_number));
}
// Takes no lock and does not check the mode, so outside decode mode it gives whatever the record
// last held.
std::uint32_t iav_peek_latest_pts(void) { return g.dm.latest_pts; }
void iav_get_encode_msg(dsp_encode_msg_t* out) {
  CpuLock lock;
  if (out) *out = g.em;
}
void iav_get_decode_msg(dsp_decode_msg_t* out) {
  CpuLock lock;
  if (out) *out = g.dm;
}

// ------------------------------------------------------------- setters

void iav_arm_audio_sync(void) { g.st.audio_arm = 1; }
void iav_note_video_start(int sent) { g.st.video_start_sent = sent != 0 ? 1 : 0; }
// Sets the start PTS and the window together with the arm, so the decode task cannot see the arm
// with the limits of an earlier call.
void iav_arm_audio_sync_at(std::uint32_t pts, std::uint32_t window) {
  CpuLock lock;
  g.st.audio_arm = 1;
  g.ctl.audio_start_pts = pts;
  g.st.audio_window = window;
}
int iav_set_dec_limits(std::uint32_t pts, std::uint32_t tol, int on) {
  CpuLock lock;
  // Clamped at 0 so that an early PTS does not wrap: PTS 1000 with tolerance 200 gives 800 to
  // 1200, while PTS 100 gives 0 to 300.
  g.st.win1_lo = tol >= pts ? 0 : pts - tol;
  g.st.win1_hi = pts + tol;
  g.st.win1_armed = on;
  return 0;
}
int iav_set_dec_limits2(std::uint32_t pts, std::uint32_t len, int on) {
  CpuLock lock;
  // The second window starts 100 before the PTS and also ends 100 early: PTS 5000 with length 400
  // gives 4900 to 5300.
  g.st.win2_lo = pts <= 100 ? 0 : pts - 100;
  g.st.win2_hi = pts + len - 100;
  g.st.win2_armed = on;
  return 0;
}
int iav_register_illegal_signal(int queue) {
  printk("register illegal video signal id");
  g.st.illegal_queue = queue;
  return 0;
}
void iav_set_decode_source(int v) { g.ctl.decode_source = v; }
void iav_set_src_byte(std::uint8_t v) { g.setup.src = v; }
std::uint8_t iav_get_src_byte(void) { return g.setup.src; }
// Gives copy_decode_msg its starting point. It measures consumed bytes from h264_bits_fifo, and
// while that is 0 it releases nothing.
void iav_set_decode_fifo(int role, std::uint32_t read_pos, std::uint32_t len) {
  CpuLock lock;
  dsp_decode_msg_t& m = g.dm;
  if (role == IAV_ROLE_JPEG_DEC) {
    m.jpeg_bits_fifo = uncached(read_pos);
  } else if ((role == IAV_ROLE_VIDEO_DEC && g.ctl.decode_source != 0) ||
             (role == IAV_ROLE_VIDEO_DEC2 && g.ctl.decode_source == 0)) {
    m.h264_bits_fifo = uncached(read_pos);
    m.bits_fifo_length = len;
  }
}
int iav_get_decode_source(void) { return g.ctl.decode_source; }

void iav_set_gate_skip(int v) { g.st.gate_skip = v; }
void iav_set_gate(int s) {
  CpuLock lock;
  // Two requests are ignored: reopening (3) when the gate is already open at 0, and closing (1)
  // when it is already closed at 2. Accepting them would run the delay steps again.
  if (s == 3 && g.st.gate == 0) return;
  if (s == 1 && g.st.gate == 2) return;
  g.st.gate = s;
}
int iav_get_gate(void) { return g.st.gate; }
void iav_set_cmd_window(int which, std::uint32_t v) {
  CpuLock lock;
  // The countdown steps by 4 and stops only at 1: any other window would
  // wrap it and never close the commands.
  std::uint32_t w = (v + 3) & ~3u;
  // Rounded up to a multiple of 4, plus the 1 at which the countdown stops: 4 gives 5, and 6 gives
  // 8 + 1 = 9. The other window is stored as given, plus 1.
  if (which == 0) g.st.countdown_start = w + 1;
  else g.ctl.window = v + 1;
}
std::uint32_t iav_get_cmd_window(int which) { return which == 0 ? g.st.countdown_start : g.ctl.window; }
void iav_set_timer_req(int v) { g.st.timer_req = v; }
int iav_get_timer_req(void) { return g.st.timer_req; }

int iav_set_event_flag(std::uint32_t bits) {
  if (g.tasks.iav_flag <= 0) return -1;
  // Tasks and handlers need different kernel calls, so the current context decides.
  return (sns_ctx() ? iset_flg(g.tasks.iav_flag, bits) : set_flg(g.tasks.iav_flag, bits)) == E_OK ? 0 : -1;
}
int iav_clear_event_flag(std::uint32_t bits) {
  if (g.tasks.iav_flag <= 0) return -1;
  // clr_flg keeps the bits that are set in its argument, hence the inverted mask.
  return clr_flg(g.tasks.iav_flag, ~bits) == E_OK ? 0 : -1;
}
int iav_wait_event_flag(std::uint32_t bits) { return iav_wait_event_flag_tmo(bits, -1); }
// Waits until all the given bits are set; a negative time waits without limit. The flag was made
// with TA_CLR, so a successful wait also clears bits that were not asked for.
int iav_wait_event_flag_tmo(std::uint32_t bits, int timeout_ms) {
  if (g.tasks.iav_flag <= 0) return -1;
  FLGPTN got = 0;
  ER r = timeout_ms < 0 ? wai_flg(g.tasks.iav_flag, bits, TWF_ANDW, &got)
                        : twai_flg(g.tasks.iav_flag, bits, TWF_ANDW, &got, timeout_ms);
  return r == E_OK ? 0 : -1;
}
// Reads the pattern without waiting and without clearing it; 0 also stands for a flag that does
// not exist.
std::uint32_t iav_peek_event_flag(void) {
  T_RFLG r{};
  if (g.tasks.iav_flag <= 0 || ref_flg(g.tasks.iav_flag, &r) != E_OK) return 0;
  return r.flgptn;
}

void iav_reset_counters(void) {
  CpuLock lock;
  reset_counters();
}
void iav_get_counters(iav_counters_t* out) {
  CpuLock lock;
  if (out) *out = {g.st.vdsp_count, g.st.irq2_count, g.st.vout_count, g.st.vdsp_msgs, g.st.vout_msgs, g.st.pts_gaps};
}

void iav_request_switch(void) {
  CpuLock lock;
  // Just starts the handshake: the command hold set here lasts until complete_switch, and the
  // caller learns of the end through kModeSwitchDone on the mode flag.
  g.st.switch_requested = 1;
  dsp_cmd_set_switch_hold(1);
}
int iav_switch_pending(void) { return g.st.switch_requested; }

void iav_audio_dec_runout_check(void) {
  int obj = iav_published_role(IAV_ROLE_AUDIO_DEC);
  const iav_sync_param_t* t4 = iav_sync_param_of(4);
  if (obj <= 0 || t4 == nullptr || t4->runout_type != IAV_RUNOUT_DESC) return;
  // A low-water check like the one for video decoding, limited to descriptor counts. It posts with
  // the interrupt-context form of the send call.
  int avail = iavobj_check_avail_desc(obj);
  if (avail >= 0 && static_cast<std::uint32_t>(avail) <= t4->runout_threshold && t4->runout_queue > 0 &&
      t4->runout_threshold != 0)
    isnd_mqueue(t4->runout_queue, static_cast<VP_INT>(IAV_MSG_ADEC_RUNOUT), static_cast<VP_INT>(avail), 0);
}

// ------------------------------------------------------------- dump

namespace {

enum class Fmt { Hex, Dec, Name };
// One row of the dump. Hex and Dec rows print value, Name rows print text and ignore value.
struct Line {
  const char* name;
  Fmt fmt;
  std::uint32_t value;
  const char* text;
};

void print_lines(const Line* lines, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const Line& l = lines[i];
    // Names pad with tabs to the dump's column.
    std::size_t len = std::strlen(l.name);
    // Brings each "=" to column 24 with 8-wide tabs: a 5-letter name needs three, a 12-letter one
    // two, an 18-letter one one. Longer names get a single space.
    const char* tabs = len >= 24 ? " " : len >= 16 ? "\t" : len >= 8 ? "\t\t" : "\t\t\t";
    if (l.fmt == Fmt::Hex) printk("%s%s= 0x%x", l.name, tabs, l.value);
    else if (l.fmt == Fmt::Dec) printk("%s%s= %d", l.name, tabs, static_cast<int>(l.value));
    else printk("%s%s= %s", l.name, tabs, l.text);
  }
}

// Indexed by the numeric mode or state, as are the two tables below, so the order of the names
// must follow the values the DSP reports.
constexpr const char* kOpNames[] = {"STOP_V_ENC", "VIDEO_MODE", "SJPEG_MODE", "MJPEG_MODE",
                                    "FST3A_MODE", "RJPEG_MODE", "TIMER_MODE"};
constexpr const char* kEncStates[] = {"ENC_IDLE_STATE", "ENC_BUSY_STATE", "ENC_PAUSE_STATE", "ENC_FLUSH_STATE",
                                      "ENC_RJPEG_STOP", "ENC_RJPEG_RESUMABLE", "ENC_UNKNOWN_STATE"};
constexpr const char* kDecStates[] = {"DEC_IDLE_STATE", "DEC_H264DEC_STATE", "DEC_H264DEC_IDLE_STATE",
                                      "DEC_TRANSITION_1_TO_0_STATE", "DEC_TRANSITION_1_TO_2_STATE",
                                      "DEC_JPEGSTILL_STATE", "DEC_TRANSITION_5_TO_0", "DEC_MULTISCENE_STATE",
                                      "DEC_TRANSITION_7_TO_0_STATE", "DEC_UNKNOWN_STATE"};
template <std::size_t N>
const char* name_of(const char* const (&table)[N], std::uint32_t v) {
  // The bound comes from the table's own length, so an unexpected byte from the DSP prints as
  // "UNKNOWN" and does not read past the end.
  return v < N ? table[v] : "UNKNOWN";
}

}  // namespace

int iav_dump_dsp_msg(void) {
  // Works on a copy of the record, so the slow printing happens without the lock and all rows come
  // from one message. With neither mode active nothing is dumped and the result is -1.
  int mode = iav_get_dsp_op_mode();
  if (mode == kDecode) {
    dsp_decode_msg_t m;
    iav_get_decode_msg(&m);
    const Line lines[] = {
        {"num_cmds", Fmt::Dec, m.num_cmds, nullptr},
        {"latest_clock_counter", Fmt::Hex, m.latest_clock_counter, nullptr},
        {"latest_pts", Fmt::Hex, m.latest_pts, nullptr},
        {"jpeg_frame_count", Fmt::Dec, m.jpeg_frame_count, nullptr},
        {"yuv422_y_addr", Fmt::Hex, m.yuv422_y_addr, nullptr},
        {"yuv422_uv_addr", Fmt::Hex, m.yuv422_uv_addr, nullptr},
        {"h264_bits_fifo", Fmt::Hex, m.h264_bits_fifo, nullptr},
        {"jpeg_bits_fifo", Fmt::Hex, m.jpeg_bits_fifo, nullptr},
        {"state", Fmt::Name, 0, name_of(kDecStates, m.state)},
        {"pre_state", Fmt::Name, 0, name_of(kDecStates, m.pre_state)},
        {"error_status", Fmt::Hex, m.error_status, nullptr},
        {"total_error_count", Fmt::Dec, m.total_error_count, nullptr},
        {"decode_count", Fmt::Dec, m.decode_count, nullptr},
        {"decoded_pic_number", Fmt::Dec, m.decoded_pic_number, nullptr},
        {"bits_fifo_length", Fmt::Hex, m.bits_fifo_length, nullptr},
        {"jpeg_thumbnail_size", Fmt::Dec, m.jpeg_thumbnail_size, nullptr},
        {"jpeg_rescale_pitch", Fmt::Dec, static_cast<std::uint32_t>(m.jpeg_rescale_pitch), nullptr},
        {"jpeg_rescale_width", Fmt::Dec, m.jpeg_rescale_width, nullptr},
        {"jpeg_rescale_height", Fmt::Dec, m.jpeg_rescale_height, nullptr},
        {"jpeg_rescale_y_addr", Fmt::Hex, m.jpeg_rescale_y_addr, nullptr},
        {"jpeg_rescale_uv_addr", Fmt::Hex, m.jpeg_rescale_uv_addr, nullptr},
        {"jpeg_y_addr", Fmt::Hex, m.jpeg_y_addr, nullptr},
        {"jpeg_uv_addr", Fmt::Hex, m.jpeg_uv_addr, nullptr},
        {"jpeg_pitch", Fmt::Dec, m.jpeg_pitch, nullptr},
        {"jpeg_width", Fmt::Dec, m.jpeg_width, nullptr},
        {"jpeg_height", Fmt::Dec, m.jpeg_height, nullptr},
        {"jpeg_capture_count", Fmt::Dec, m.jpeg_capture_count, nullptr}};
    printk("DSP decode message: ");
    print_lines(lines, std::size(lines));
    return 0;
  }
  if (mode == kEncode) {
    dsp_encode_msg_t m;
    iav_get_encode_msg(&m);
    const Line lines[] = {
        {"num_cmds", Fmt::Dec, m.num_cmds, nullptr},
        {"aaa_data_fifo", Fmt::Hex, m.aaa_data_fifo, nullptr},
        {"aaa_data_size", Fmt::Hex, m.aaa_data_size, nullptr},
        {"h264_bits_fifo", Fmt::Hex, m.h264_bits_fifo, nullptr},
        {"h264_bits_size", Fmt::Hex, m.h264_bits_size, nullptr},
        {"jpeg_bits_fifo", Fmt::Hex, m.jpeg_bits_fifo, nullptr},
        {"jpeg_bits_size", Fmt::Hex, m.jpeg_bits_size, nullptr},
        {"raw_pic_addr", Fmt::Hex, m.raw_pic_addr, nullptr},
        {"thumbnail_pic_y_addr", Fmt::Hex, m.thumbnail_pic_y_addr, nullptr},
        {"thumbnail_pic_uv_addr", Fmt::Hex, m.thumbnail_pic_uv_addr, nullptr},
        {"thumbnail_pic_y_pitch", Fmt::Dec, m.thumbnail_pic_y_pitch, nullptr},
        {"encode_y_pic_addr", Fmt::Hex, m.encode_y_pic_addr, nullptr},
        {"encode_uv_pic_addr", Fmt::Hex, m.encode_uv_pic_addr, nullptr},
        {"encode_yuv_pitch", Fmt::Dec, m.encode_yuv_pitch, nullptr},
        {"preview_y_pic_addr", Fmt::Hex, m.preview_y_pic_addr, nullptr},
        {"preview_uv_pic_addr", Fmt::Hex, m.preview_uv_pic_addr, nullptr},
        {"preview_yuv_pitch", Fmt::Dec, m.preview_yuv_pitch, nullptr},
        {"total_pic_encoded_h264_mode", Fmt::Dec, m.total_pic_encoded_h264_mode, nullptr},
        {"total_pic_encoded_jpeg_mode", Fmt::Dec, m.total_pic_encoded_jpeg_mode, nullptr},
        {"total_thumbnail_encoded_jpeg_mode", Fmt::Dec, m.total_thumbnail_encoded_jpeg_mode, nullptr},
        {"encode_op_mode", Fmt::Name, 0, name_of(kOpNames, m.encode_op_mode)},
        {"pre_encode_op_mode", Fmt::Name, 0, name_of(kOpNames, m.prev_encode_op_mode)},
        {"state", Fmt::Name, 0, name_of(kEncStates, m.state)},
        {"pre_state", Fmt::Dec, m.pre_state, nullptr},
        {"capture_state", Fmt::Name, 0, m.capture_state ? "CAP_BUSY_STATE" : "CAP_IDLE_STATE"},
        {"h264_pic_counter", Fmt::Dec, m.h264_pic_counter, nullptr},
        {"jpeg_pic_counter", Fmt::Dec, m.jpeg_pic_counter, nullptr},
        {"thumb_pic_counter", Fmt::Dec, m.thumb_pic_counter, nullptr},
        {"total_still_pic_counter", Fmt::Dec, m.total_still_pic_counter, nullptr},
        {"over_thresh_flg", Fmt::Dec, m.over_thresh_flg, nullptr},
        {"pts_value", Fmt::Hex, m.pts_value, nullptr},
        {"error_code", Fmt::Hex, m.error_code, nullptr},
        {"fade_in_out_gain", Fmt::Hex, m.fade_in_out_gain, nullptr},
        {"raw_pic_pitch", Fmt::Dec, m.raw_pic_pitch, nullptr},
        {"raw_pic_width", Fmt::Dec, m.raw_pic_width, nullptr},
        {"raw_pic_height", Fmt::Dec, m.raw_pic_height, nullptr}};
    printk("DSP encode message: ");
    print_lines(lines, std::size(lines));
    return 0;
  }
  printk("DSP is UNKNOWN mode");
  return -1;
}

// The "iav" command's dump of the last result message.
void dsp_print_msg(void) { iav_dump_dsp_msg(); }
