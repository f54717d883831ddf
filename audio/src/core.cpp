// The audio service core: kernel objects, messages, the module tasks and
// their common loop, and the service start.
#include <array>
#include <cstring>

#include "audio/adda.h"
#include "audio/audio.h"
#include "audio/beep.h"
#include "audio/clock.h"
#include "audio/extaud.h"
#include "audio/pll.h"
#include "audio/rate.h"
#include "codec/aac_dec.h"
#include "codec/ac3_dec.h"
#include "codec/aac_enc.h"
#include "codec/adpcm.h"
#include "codec/mpeg_dec.h"
#include "codec/preproc.h"
#include "dec_internal.h"
#include "enc_internal.h"
#include "sys/dma.h"
#include "sys/i2s.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"

// -1 marks "no object"; users test for ids above zero. The list holds 22 values: a larger
// AUDIO_KOBJ_COUNT would leave the extra entries 0 until audio_reset writes -1 to them.
std::int16_t audio_kobj_table[AUDIO_KOBJ_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                   -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

namespace {

// Also the size of the keep array and the loop bound in audio_drop_queued, so the two stay in step
// with the queues.
constexpr UINT kCmdQueueLen = 64;
constexpr UINT kFrameQueueLen = 16;
constexpr SIZE kMsgPoolSize = 2816;
constexpr SIZE kInfoPoolSize = 960;
constexpr UW kCachedHeap = 0x84858;
constexpr UW kUncachedHeap = 0x11a0;
constexpr UW kCodecWork = 0x19e10;
// Taken from the uncached heap in the order of desc[] in create_objects. They add up to 0x1180,
// which leaves 0x20 of kUncachedHeap's 0x11a0 over; enlarging one means enlarging the heap too, or
// the last take can fail.
constexpr std::array<UW, 5> kDescBuffers = {0x400, 0x2c0, 0x400, 0x2c0, 0x400};
constexpr int kStaticSlots = 16;

// A handler-context sender's static messages, used in turn: a tick may
// post two completions before the task has taken the first.
struct StaticSender {
  std::array<audio_msg_t, kStaticSlots> msg{};
  unsigned next = 0;
  int send(ID queue, std::uint16_t code, std::uint32_t p1, std::uint32_t p2) {
    // The counter may run over: 2^32 is a multiple of 16, so the slot order continues unbroken. A
    // slot is rewritten 16 sends later, whether or not its message was read, so the receiver must
    // have finished with it by then.
    audio_msg_t& m = msg[next++ % kStaticSlots];
    m.code = code;
    m.param1 = p1;
    m.param2 = p2;
    (void)ipsnd_dtq(queue, reinterpret_cast<VP_INT>(&m));
    // The post does not wait, as a handler may not; 0 is returned whatever the queue answered.
    return 0;
  }
  // An address range test on this sender's array. It separates messages that must never reach
  // rel_mpl from pool blocks.
  bool owns(const audio_msg_t* p) const { return p >= msg.data() && p < msg.data() + msg.size(); }
};

// All the service's own state sits in one object so that audio_reset can restore it with a single
// assignment.
struct Core {
  std::array<audio_module_ids_t, AUDIO_T_COUNT> ids{};
  std::array<audio_module_state_t, AUDIO_T_COUNT> state{};
  audio_ctrl_t ctrl{};
  std::array<StaticSender, 7> senders{};
};
Core g;

// Indexes g.senders, whose size of 7 must grow with this list. Each sender has its own 16-slot
// rotation, so a burst of one kind cannot overwrite waiting messages of another.
enum SenderSlot { kExt, kOut, kIn, kB, kPlain, kAenc, kAdec };

// The acre_ calls give a positive id or a negative error. Each error becomes -1: 5 stays 5, -33
// turns into -1. The cause of a failure is lost here.
std::int16_t id16(ER_ID id) { return id > 0 ? static_cast<std::int16_t>(id) : static_cast<std::int16_t>(-1); }

// The null buffer leaves the queue's storage to the kernel.
std::int16_t make_dtq(UINT len) {
  T_CDTQ c{TA_TFIFO, len, nullptr};
  return id16(acre_dtq(&c));
}

// With no area the kernel supplies the memory; with one, the pool is built inside a block the
// caller has already taken and must keep for the pool's lifetime.
std::int16_t make_mpl(SIZE size, void* area = nullptr) {
  T_CMPL c{TA_TFIFO, size, area};
  return id16(acre_mpl(&c));
}

// Priority inheritance: a low-priority holder is raised while a more urgent task waits, so it
// cannot be held up by tasks in between.
std::int16_t make_mtx() {
  T_CMTX c{TA_INHERIT, 0};
  return id16(acre_mtx(&c));
}

// Never waits. An invalid pool id gives null like an exhausted pool does, so a pool that failed to
// be created needs no extra check at the callers.
void* take(ID pool, UW size) {
  VP p = nullptr;
  if (pool <= 0 || pget_mpl(pool, size, &p) != E_OK) return nullptr;
  return p;
}

// Goes on after each failure, leaving -1, a null pointer or an error bit behind. The order
// matters: the uncached pool has to exist before the descriptor buffers are taken from it.
void create_objects() {
  audio_ctrl_t& c = g.ctrl;
  std::int16_t* k = audio_kobj_table;
  k[AUDIO_KOBJ_CMDQ_EXT] = make_dtq(kCmdQueueLen);
  // Relies on the command queue indices from ADEC to AOUT being consecutive; EXT lies outside that
  // run and is made by itself. The pool and mutex loops below rest on the same layout.
  for (int i = AUDIO_KOBJ_CMDQ_ADEC; i <= AUDIO_KOBJ_CMDQ_AOUT; ++i) k[i] = make_dtq(kCmdQueueLen);
  k[AUDIO_KOBJ_INFOQ_DEC] = make_dtq(kFrameQueueLen);
  k[AUDIO_KOBJ_INFOQ_ENC] = make_dtq(kFrameQueueLen);
  k[AUDIO_KOBJ_FRAMEQ_DEC] = make_dtq(kFrameQueueLen);
  k[AUDIO_KOBJ_FRAMEQ_ENC] = make_dtq(kFrameQueueLen);
  for (int i = AUDIO_KOBJ_POOL_ADEC; i <= AUDIO_KOBJ_POOL_AOUT; ++i) k[i] = make_mpl(kMsgPoolSize);
  k[AUDIO_KOBJ_POOL_EXT] = make_mpl(kMsgPoolSize);
  k[AUDIO_KOBJ_INFOPOOL_DEC] = make_mpl(kInfoPoolSize);
  k[AUDIO_KOBJ_INFOPOOL_ENC] = make_mpl(kInfoPoolSize);

  c.cached_heap = -1;
  void* heap = take(HEAP_MPLID, kCachedHeap);
  if (heap != nullptr) {
    printk("Global audio cachable heap is created successfully......");
    // The pool takes over the whole block just taken, so the block must not be released while the
    // pool is in use.
    c.cached_heap = make_mpl(kCachedHeap, heap);
  }
  if (c.cached_heap < 0) printk("Global audio cachable heap creation fiailed ......");
  else printk("Global audio cachable heap is created successfully(%d)......", c.cached_heap);

  c.uncached_heap = -1;
  void* nc = take(NONHEAP_MPLID, kUncachedHeap);
  if (nc == nullptr) {
    printk("Global audio non-cache heap allocation fiailed ......");
  } else {
    printk("Global audio non-cache heap is allocated successfully......");
    c.uncached_heap = make_mpl(kUncachedHeap, nc);
    if (c.uncached_heap > 0) printk("Global audio non-cache heap is created successfully (%d)......", c.uncached_heap);
    else printk("Global audio non-cache heap creation fiailed ......");
  }

  // DMA descriptor buffers: a take that fails leaves its pointer 0 and is
  // never handed to the DMA.
  void** desc[5] = {&c.dma_desc_out_a, &c.dma_desc_in_a, &c.dma_desc_out_b, &c.dma_desc_in_b, &c.dma_desc_spare};
  // Pointer and size pair up by index: the first buffer gets 0x400 bytes, the second 0x2c0. If the
  // uncached pool is missing, all five takes return null and the error bit is set.
  for (std::size_t i = 0; i < kDescBuffers.size(); ++i) {
    *desc[i] = take(c.uncached_heap, kDescBuffers[i]);
    if (*desc[i] == nullptr) c.mem_errors |= 0x200u;
  }
  c.codec_work = take(HEAP_MPLID, kCodecWork);
  c.codec_work_allocated = c.codec_work != nullptr;
  if (c.codec_work == nullptr) c.mem_errors |= 0x200u;
  // Eight bytes hold the two words cleared below.
  c.dma_report = static_cast<UW*>(take(NONHEAP_MPLID, 8));
  if (c.dma_report != nullptr) c.dma_report[0] = c.dma_report[1] = 0;
  else printk("alloc beep report buffer for DMA transfer error");

  for (int i = AUDIO_KOBJ_MTX_ADEC; i <= AUDIO_KOBJ_MTX_AOUT; ++i) k[i] = make_mtx();
  k[AUDIO_KOBJ_MTX_EXT] = make_mtx();
  k[AUDIO_KOBJ_MTX_CTRL] = make_mtx();
  // Several tasks may wait for command-done at once.
  T_CFLG f{TA_TPRI | TA_WMUL, AUDIO_EV_BEEP_DONE | AUDIO_EV_CMD_DONE};
  // Both event bits start set, so a wait made before any command or beep has been issued passes at
  // once. A positive id here is also what audio_service_running reports.
  c.event_flag = id16(acre_flg(&f));
  if (c.event_flag < 0) printk("BEEP FLAG Error");
  // One unit at most, initially free: it works as a lock for one holder at a time.
  T_CSEM s{TA_TPRI, 1, 1};
  c.beep_sem = id16(acre_sem(&s));
  if (c.beep_sem < 0) printk("AUDIO WAND Error");

  c.enc_codec_type = 0;
  c.enc_flow_codec_type = 0xff;
  // Raised from the start; while it is 0, audio_module_step discards AOUT's messages without
  // running them.
  c.aout_request = 1;
  c.decode_bypass = 0;
  c.ctrl_mutex = k[AUDIO_KOBJ_MTX_CTRL];
  for (audio_module_state_t& st : g.state) st = {AUDIO_ST_CLOSED, AUDIO_ST_CLOSED};
}

// The int fields are indices into audio_kobj_table, not kernel ids; -1 means the module has no
// such object.
struct TaskDef {
  const char* name;
  int cmdq, frameq, mtx, pool, infoq, infopool;
};
// Rows must follow the AUDIO_T_ slot numbers. ADEC and AOUT share the DEC frame queue, info queue
// and info pool, AENC and AIN the ENC ones; that sharing is what joins each pair.
constexpr std::array<TaskDef, AUDIO_T_COUNT> kTasks = {{
    {"audio_decode_task", AUDIO_KOBJ_CMDQ_ADEC, AUDIO_KOBJ_FRAMEQ_DEC, AUDIO_KOBJ_MTX_ADEC, AUDIO_KOBJ_POOL_ADEC,
     AUDIO_KOBJ_INFOQ_DEC, AUDIO_KOBJ_INFOPOOL_DEC},
    {"audio_encode_task", AUDIO_KOBJ_CMDQ_AENC, AUDIO_KOBJ_FRAMEQ_ENC, AUDIO_KOBJ_MTX_AENC, AUDIO_KOBJ_POOL_AENC,
     AUDIO_KOBJ_INFOQ_ENC, AUDIO_KOBJ_INFOPOOL_ENC},
    {"audio_input_process_task", AUDIO_KOBJ_CMDQ_AIN, AUDIO_KOBJ_FRAMEQ_ENC, AUDIO_KOBJ_MTX_AIN, AUDIO_KOBJ_POOL_AIN,
     AUDIO_KOBJ_INFOQ_ENC, AUDIO_KOBJ_INFOPOOL_ENC},
    {"audio_output_process_task", AUDIO_KOBJ_CMDQ_AOUT, AUDIO_KOBJ_FRAMEQ_DEC, AUDIO_KOBJ_MTX_AOUT,
     AUDIO_KOBJ_POOL_AOUT, AUDIO_KOBJ_INFOQ_DEC, AUDIO_KOBJ_INFOPOOL_DEC},
    {"external_audio_codec_task", AUDIO_KOBJ_CMDQ_EXT, -1, AUDIO_KOBJ_MTX_EXT, AUDIO_KOBJ_POOL_EXT, -1, -1},
}};

// Never null: the external codec, and any slot number not listed, falls to the last word.
UW* error_word(int slot) {
  switch (slot) {
    case AUDIO_T_ADEC: return &g.ctrl.adec_errors;
    case AUDIO_T_AENC: return &g.ctrl.aenc_errors;
    case AUDIO_T_AIN: return &g.ctrl.ain_errors;
    case AUDIO_T_AOUT: return &g.ctrl.aout_errors;
    default: return &g.ctrl.extcodec_mem_errors;
  }
}

// One body serves all the modules; the slot arrives as the task's start argument.
void module_task(VP_INT exinf) {
  int slot = static_cast<int>(exinf);
  const audio_module_ids_t& id = g.ids[static_cast<std::size_t>(slot)];
  for (;;) {
    audio_msg_t* msg = nullptr;
    if (dtq_rcv_msg(id.cmd_queue, &msg) != 0) *error_word(slot) |= AUDIO_ERR_RECEIVE;
    else audio_module_step(slot, msg);
    // Gives the turn to the other tasks of the same priority after each message, so a module with
    // a full queue cannot hold the rest back.
    rot_rdq(AUDIO_TASK_PRI);
  }
}

}  // namespace

// Null for a slot out of range. The pointer is into live state, so changes made through it are
// seen by the module task.
audio_module_ids_t* audio_module_ids(int slot) {
  return slot >= 0 && slot < AUDIO_T_COUNT ? &g.ids[static_cast<std::size_t>(slot)] : nullptr;
}
audio_ctrl_t* audio_get_ctrl(void) { return &g.ctrl; }
audio_module_state_t* audio_module_state(int slot) {
  return slot >= 0 && slot < AUDIO_T_COUNT ? &g.state[static_cast<std::size_t>(slot)] : nullptr;
}

// For task context. The block belongs to the message until audio_module_step releases it into the
// receiving slot's own msg_pool, so pool must be that same pool.
int audio_send_msg(ID queue, ID pool, std::uint16_t code, std::uint32_t param1, std::uint32_t param2) {
  VP blk = nullptr;
  if (pool <= 0 || pget_mpl(pool, sizeof(audio_msg_t), &blk) != E_OK) {
    printk("Send Audio message Error");
    return -1;
  }
  auto* m = static_cast<audio_msg_t*>(blk);
  m->code = code;
  m->param1 = param1;
  m->param2 = param2;
  // Unlike the pool request above, this waits while the queue is full. If it fails nobody will
  // receive the block, so it is given back here.
  if (snd_dtq(queue, reinterpret_cast<VP_INT>(m)) != E_OK) {
    rel_mpl(pool, blk);
    printk("Send Audio message Error");
    return -1;
  }
  return 0;
}

// Handler-context variants: they take nothing from a pool and differ only in which sender's slots
// they use.
int audio_isend_msg_ext(ID q, std::uint16_t c, std::uint32_t a, std::uint32_t b) { return g.senders[kExt].send(q, c, a, b); }
int audio_isend_msg_out(ID q, std::uint16_t c, std::uint32_t a, std::uint32_t b) { return g.senders[kOut].send(q, c, a, b); }
int audio_isend_msg_in(ID q, std::uint16_t c, std::uint32_t a, std::uint32_t b) { return g.senders[kIn].send(q, c, a, b); }
int audio_isend_msg_b(ID q, std::uint16_t c, std::uint32_t a, std::uint32_t b) { return g.senders[kB].send(q, c, a, b); }
int audio_isend_msg(ID q, std::uint16_t c, std::uint32_t a, std::uint32_t b) { return g.senders[kPlain].send(q, c, a, b); }
int audio_isend_msg_aenc(ID q, std::uint16_t c, std::uint32_t a, std::uint32_t b) { return g.senders[kAenc].send(q, c, a, b); }
int audio_isend_msg_adec(ID q, std::uint16_t c, std::uint32_t a, std::uint32_t b) { return g.senders[kAdec].send(q, c, a, b); }

bool audio_msg_is_static(const audio_msg_t* msg) {
  for (const StaticSender& s : g.senders)
    if (s.owns(msg)) return true;
  return false;
}

int dtq_rcv_msg(ID queue, audio_msg_t** out) {
  VP_INT w = 0;
  // Blocks until a message arrives; -1 means the kernel call failed, and out is then not written.
  if (rcv_dtq(queue, &w) != E_OK) return -1;
  *out = reinterpret_cast<audio_msg_t*>(w);
  return 0;
}

// Pairs the queue with its own pool, which the release in audio_module_step depends on.
int audio_send_cmd(int slot, std::uint16_t code, std::uint32_t param1, std::uint32_t param2) {
  const audio_module_ids_t* id = audio_module_ids(slot);
  if (id == nullptr) return -1;
  return audio_send_msg(id->cmd_queue, id->msg_pool, code, param1, param2);
}

// Bit n of classes drops the messages whose code has n in its top four bits. Example: 0x20 removes
// 0x5400 and 0x5401 (class 5) and keeps 0x6000 (class 6).
void audio_drop_queued(int slot, unsigned classes) {
  const audio_module_ids_t* id = audio_module_ids(slot);
  if (id == nullptr || id->cmd_queue <= 0) return;
  // Sized for a full queue, so keeping each message still fits.
  std::array<VP_INT, kCmdQueueLen> keep{};
  std::size_t kept = 0;
  auto drop = [&id](audio_msg_t* m) {
    if (!audio_msg_is_static(m)) rel_mpl(id->msg_pool, m);
  };
  // The bound ends the drain even if senders keep adding messages meanwhile; an empty queue ends
  // it earlier.
  for (UINT i = 0; i < kCmdQueueLen; ++i) {
    VP_INT w = 0;
    if (prcv_dtq(id->cmd_queue, &w) != E_OK) break;
    auto* m = reinterpret_cast<audio_msg_t*>(w);
    if (((classes >> (m->code >> 12)) & 1u) != 0) drop(m);
    else keep[kept++] = w;
  }
  // Back in their order; one the queue has no room for is lost and said so.
  for (std::size_t i = 0; i < kept; ++i) {
    // Does not wait: other senders may have filled the places just emptied.
    if (psnd_dtq(id->cmd_queue, keep[i]) == E_OK) continue;
    *error_word(slot) |= AUDIO_ERR_RECEIVE;
    printk("Send Audio message Error");
    drop(reinterpret_cast<audio_msg_t*>(keep[i]));
  }
}

// Runs one message through the module's state table: code and current state give the next state,
// the pair picks the handler, and the message is released at the end. The caller gives up msg and
// must not touch it afterwards.
void audio_module_step(int slot, audio_msg_t* msg) {
  audio_module_state_t& st = g.state[static_cast<std::size_t>(slot)];
  const audio_module_def_t* def = audio_module_def(slot);
  // Example: 0x5401 gives class 5, command 1, and 0x103 gives class 0, command 3. Bits 8 to 11
  // play no part in the choice.
  int cls = msg->code >> 12, cmd = msg->code & 0xff;
  // Without a matching table the module stays in its state, yet a handler for "same state to same
  // state" may still run.
  UB next = st.state;
  // While AOUT's request flag is down its messages pass without effect.
  const bool gated = slot == AUDIO_T_AOUT && g.ctrl.aout_request == 0;
  if (gated) def = nullptr;
  if (def != nullptr && st.state < def->states) {
    if (cls == 0) {
      // The command table has 11 columns, so 0x40a (column 10) is the last one accepted; higher
      // numbers are refused before the table is read.
      if (def->commands != nullptr) next = cmd < 11 ? def->commands[st.state][cmd] : AUDIO_ST_NOT_ALLOWED;
    } else if (def->class_table != nullptr) {
      UB* row = def->class_table(cls);
      int cols = def->class_columns ? def->class_columns(cls) : 1;
      // The class table is flat, one run of cols entries per state: state 2, 3 columns and command
      // 1 read entry 2 * 3 + 1 = 7.
      if (row != nullptr) next = cmd < cols ? row[st.state * cols + cmd] : AUDIO_ST_NOT_ALLOWED;
    }
  }
  bool ran = false;
  if (gated) {
  } else if (next == AUDIO_ST_NOT_ALLOWED) {
    *error_word(slot) |= AUDIO_ERR_STATE;
  } else {
    ran = true;
    // Stored before the handler is called because the handler may change it: the state is taken
    // from next_state afterwards, not from the table's value.
    st.next_state = next;
    audio_handler_t h = def != nullptr && def->handler != nullptr ? def->handler(st.state, next) : nullptr;
    if (h != nullptr) h(msg);
    st.state = st.next_state;
  }
  // Called for each AOUT message, also gated or refused ones, with ran telling which. It has to
  // come before the release below, as it still reads the message.
  if (slot == AUDIO_T_AOUT) audio_dec::aout_after(msg, ran);
  // Back to the pool it came from: a handler's static message never is.
  if (!audio_msg_is_static(msg)) rel_mpl(g.ids[static_cast<std::size_t>(slot)].msg_pool, msg);
}

void audio_create_tasks(void) {
  for (int slot = 0; slot < AUDIO_T_COUNT; ++slot) {
    const TaskDef& d = kTasks[static_cast<std::size_t>(slot)];
    audio_module_ids_t& id = g.ids[static_cast<std::size_t>(slot)];
    // Clears the ids first, so fields without an object, and buf_index, hold -1.
    id = audio_module_ids_t{-1, -1, -1, -1, -1, -1, -1, -1};
    auto obj = [](int k) { return k < 0 ? static_cast<std::int16_t>(-1) : audio_kobj_table[k]; };
    id.cmd_queue = obj(d.cmdq);
    id.frame_queue = obj(d.frameq);
    id.mutex = obj(d.mtx);
    id.msg_pool = obj(d.pool);
    id.info_queue = obj(d.infoq);
    id.info_pool = obj(d.infopool);
    // TA_ACT makes the task ready at once, so its queue, pool and mutex ids are filled in above,
    // before it is created.
    T_CTSK t{TA_HLNG | TA_ACT, static_cast<VP_INT>(slot), module_task, AUDIO_TASK_PRI, AUDIO_TASK_STACK, nullptr};
    ER_ID tid = acre_tsk(&t);
    id.task = id16(tid);
    if (tid > 0) task_set_name(tid, d.name);
  }
}

// Puts the software state back to its starting values. It deletes no kernel object itself; the ids
// are merely forgotten.
void audio_reset(void) {
  g = Core{};
  audio_enc::ain_reset_record();
  audio_enc::aenc_reset_record();
  audio_dec::adec_reset_record();
  audio_dec::aout_reset_record();
  audio_dec::dec_flow_reset();
  audio_dec::beep_reset_record();
  audio_ext::extaud_reset_record();
  audio_beep_calls_clear();  // the record of beeps asked for is per power-on
  for (std::int16_t& k : audio_kobj_table) k = -1;
  audio_clock_reset();
  audio_rate_reset();
  audio_pll_reset();
  tlv320aic31_reset();
}

void aud_set_pll_mode(UB mode) {
  if (mode >= AUDIO_PLL_SOURCES) {
    // An unknown mode is not refused but replaced by mode 0, and the PLL is updated all the same.
    printk("Audio PLL: Unsupported PLL Mode, use 27MHz Crystal\n");
    mode = 0;
  }
  audio_clk_setting[0] = mode;
  audio_pll_update();
}

namespace {

// The coders' configuration records by codec row (type >> 4); rows without
// a coder on this camera hold none.
std::array<void*, 8> g_enc_cfg{};
std::array<void*, 8> g_dec_cfg{};

// The audio DMA layer's completion callbacks: the service learns progress
// from its clock objects, so these only hold their slots.
void dma_done_out(void*) {}
void dma_stop_out(void*) {}
void dma_done_in(void*) {}
void dma_stop_in(void*) {}
// DMA channel numbers for dma_register_cb, not the ring numbers the clock callbacks use.
constexpr int kOutChannel = 2, kInChannel = 1;

// The function run under the ADDA lock takes no argument and returns nothing, so its result is
// handed over through this variable.
UB g_codec_config = 0;
void read_codec_config() { g_codec_config = tlv320aic31_get_input()->mask; }

}  // namespace

void audio_init_clock(void) {
  audio_adda_flag_init();
  audio_set_interface_mode(2);
  // The same 48000 that adec_setup falls back to when a clip gives no rate.
  audio_set_sample_rate(48000);
  audio_clk_init();
}

void audio_init_codec_cfg(void) {
  // Emptied first, so a repeated call leaves only the rows set below.
  g_enc_cfg = {};
  g_dec_cfg = {};
  g_enc_cfg[2] = &aacenc_cfg;
  g_enc_cfg[6] = &adpcmenc_cfg;
  g_dec_cfg[2] = &aacdec_cfg;
  g_dec_cfg[3] = &mpegdec_cfg;
  g_dec_cfg[5] = &ac3dec_cfg;
  g_dec_cfg[6] = &adpcmdec_cfg;
}

void* audio_enc_cfg(UB type) {
  const unsigned row = type >> 4;
  // A type has 16 possible rows and the table 8: 0x90 gives row 9 and is refused here before the
  // array is read, while 0x21 gives row 2.
  if (row >= g_enc_cfg.size() || g_enc_cfg[row] == nullptr) {
    printk("Unsupport Audio Encoder Type");
    return nullptr;
  }
  return g_enc_cfg[row];
}

// Null for an unknown type, like the encoder lookup, but without a message.
void* audio_dec_cfg(UB type) {
  const unsigned row = type >> 4;
  return row < g_dec_cfg.size() ? g_dec_cfg[row] : nullptr;
}

void audio_codec_config_hook(UB) {}

void audio_init_output(void) {
  aout_set_volume(64);
  audio_preproc_init();
  audio_preproc_reset();
  audio_beep_set_volume(8);
  aud_adda_locked(read_codec_config);
  audio_codec_config_hook(g_codec_config);
}

int audio_dma_set_callbacks(void) {
  // A negative result has its sign bit set and OR keeps it, so r ends up negative if any of the
  // registrations failed.
  int r = 0;
  r |= dma_register_cb(kOutChannel, dma_done_out, nullptr);
  r |= dma_register_cb(kOutChannel, dma_stop_out, nullptr);
  r |= dma_register_cb(kInChannel, dma_done_in, nullptr);
  r |= dma_register_cb(kInChannel, dma_stop_in, nullptr);
  return r < 0 ? -1 : 0;
}

int audio_service_running(void) { return g.ctrl.event_flag > 0 ? 1 : 0; }

// The order carries weight. Tasks may run as soon as they are created, so objects and codec tables
// come first; clock callbacks post to the module queues, so they follow the tasks. The return
// value is 0 even if a step failed; failures show in the log and the error words.
int audio_tasks_init(void) {
  audio_init_clock();
  create_objects();
  audio_init_codec_cfg();
  audio_create_tasks();
  audio_init_output();
  audio_create_clock_objects();
  // The rings count their completions from the DMA interrupt; the service
  // reads the counts from its clock objects.
  dma_ring_init();
  audio_dma_set_callbacks();
  audio_beep_init();
  aud_adda_set_output(0x0f);
  aud_adda_set_input(2);
  aud_adda_locked(nullptr);
  aud_adda_dac_unmute();
  printk("audio tasks init done");
  return 0;
}

// Null for an unknown slot; audio_module_step then keeps the state and runs no handler.
const audio_module_def_t* audio_module_def(int slot) {
  switch (slot) {
    case AUDIO_T_AIN: return audio_enc::ain_def();
    case AUDIO_T_AENC: return audio_enc::aenc_def();
    case AUDIO_T_ADEC: return audio_dec::adec_def();
    case AUDIO_T_AOUT: return audio_dec::aout_def();
    case AUDIO_T_EXT: return audio_ext::extaud_def();
    default: return nullptr;
  }
}
