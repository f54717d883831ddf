// The external audio codec task: IEC 61937 bursts from the digital input
// become frames of the recorder's audio-encode IAV object, one descriptor
// a burst, with the same frame notifications as AENC.
#include "audio/extaud.h"

#include <algorithm>
#include <cstring>

#include "audio/adda.h"
#include "audio/audio.h"
#include "audio/clock.h"
#include "audio/iec61937.h"
#include "audio/rate.h"
#include "audio/spdif.h"
#include "dsp/iavobj.h"
#include "enc_internal.h"
#include "soc/dram.h"
#include "sys/dma.h"
#include "sys/i2s.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"

namespace {

using audio_enc::put_le32;

constexpr int kStates = 7;
constexpr UB X = AUDIO_ST_NOT_ALLOWED;
constexpr UW kCtrl = 0x00b20007u;
constexpr int kChannel = 1;
constexpr UW kNotify = 0x50000006u;
constexpr UW kErrMem = 0x200u;
constexpr UW kDescBytes = sizeof(dma_xfer_desc_t) + 4;  // a descriptor and its status word

// Commands 0..6 by state (columns 7-10 are never sent: refused).
UB g_cmd[kStates][11] = {
    {1, 5, 5, 5, 5, 5, 0, X, X, X, X},  // 0 idle
    {1, 2, 5, 5, 5, 5, 0, X, X, X, X},  // 1 setup
    {5, 5, 3, 4, 0, 2, 0, X, X, X, X},  // 2 ready
    {5, 5, 3, 4, 5, 5, 0, X, X, X, X},  // 3 stream
    {5, 5, 5, 4, 5, 5, 0, X, X, X, X},  // 4 stop
    {1, 5, 5, 5, 0, 2, 0, X, X, X, X},  // 5 error
    {0, 1, 2, 3, 4, 5, 6, X, X, X, X},  // 6 status
};
// 0x5700 (a receive buffer full), 0x5701 (the ring stopped) by state.
UB g_dma[kStates * 2] = {5, 5, 5, 5, 5, 5, 3, 2, 4, 2, 5, 5, 5, 5};
// 0x6700 (the status tick) by state.
UB g_tick[kStates] = {6, 6, 6, 6, 6, 6, 6};

extaud_record_t g{};
Iec61937Parser g_parser;
UW g_desc = IAV_NO_SLOT;  // the held descriptor
UW g_pos = 0;             // and its frame position
UW g_burst_word = 0;      // word count where the current burst's Pa was
bool g_dma_cb = false;    // the ring's completion callback is on channel 1

struct Ring {
  dma_xfer_desc_t* desc = nullptr;
  std::uint8_t* status = nullptr;
  std::uint8_t* buf = nullptr;  // n buffers of buffer_frames x 8 bytes
};
Ring ring;

audio_module_state_t& st() { return *audio_module_state(AUDIO_T_EXT); }
const audio_module_ids_t& ids() { return *audio_module_ids(AUDIO_T_EXT); }
UW* errors() { return &audio_get_ctrl()->extcodec_mem_errors; }

UW buffer_bytes() { return g.buffer_frames * 8; }
std::uint8_t* buffer(UW i) { return ring.buf + static_cast<std::size_t>(i) * buffer_bytes(); }

std::uint8_t* align8(void* p) {
  const std::uint32_t a = dram_addr(p);
  return static_cast<std::uint8_t*>(dram_ptr((a & ~7u) + 8));
}

// ---- the IAV object

bool obj_live() { return g.obj != 0 && iavobj_role_of(static_cast<int>(g.obj)) == IAV_ROLE_AUDIO_ENC; }

// Frames not yet taken by the reader fill positions in order; a full
// buffer would put the next frame over the oldest.
bool bits_full(int obj) {
  const UW frame = iavobj_get_audio_frame_size(0);
  const UW positions = frame == 0 ? 0 : iavobj_get_bits_len(obj) / frame;
  return iavobj_check_avail_desc(obj) >= static_cast<int>(positions);
}

bool take_desc() {
  if (!obj_live()) return false;
  const int obj = static_cast<int>(g.obj);
  const UW d = iavobj_get_desc_wp(obj);
  if (d == IAV_NO_SLOT || bits_full(obj)) return false;
  g_desc = d;
  g_pos = iavobj_next_frame_pos(obj);
  g.desc_held = 1;
  return true;
}

void write_desc(UW num, UW pts, UW pos, UW size) {
  auto* d = static_cast<std::uint8_t*>(dram_span(g_desc, 16));
  put_le32(d, num);
  put_le32(d + 4, pts);
  put_le32(d + 8, pos);
  put_le32(d + 12, (size & 0xffffffu) << 8);
  iavobj_update_desc_wp(static_cast<int>(g.obj));
}

// The end of stream goes into the held descriptor, or a free one.
void write_eos() {
  if (!obj_live()) return;
  if (!g.desc_held) {
    const UW d = iavobj_get_desc_wp(static_cast<int>(g.obj));
    if (d == IAV_NO_SLOT) {
      printk("!!! Get descriptor From IAV Error !!!");
      return;
    }
    g_desc = d;
    g_pos = 0;
  }
  write_desc(IAV_FRAME_EOS, 0, g_pos, IAV_SIZE_EOS);
  g.desc_held = 0;
  g_desc = IAV_NO_SLOT;
}

void notify(UW frames, UW bytes) {
  if (g.out_queue == 0) return;
  snd_mqueue(static_cast<int>(g.out_queue), static_cast<VP_INT>(kNotify), static_cast<VP_INT>(frames),
             static_cast<VP_INT>(bytes));
}

void count_frame(UW bytes) {
  if (g.notify_n == 0) return;
  g.notify_bytes += bytes;
  if (g.countdown != 0) {
    --g.countdown;
    return;
  }
  g.countdown = g.notify_n - 1;
  notify(g.notify_n, g.notify_bytes);
  g.notify_bytes = 0;
}

// A burst is whole: its descriptor says where it starts in the stream
// (90 kHz from the sample position of its Pa) and holds the header and the
// payload as written.
void commit_frame() {
  const UW size = g_parser.frame_bytes();
  const UW rate = g.rate == 0 ? 48000 : g.rate;
  const UW pts = static_cast<UW>(std::uint64_t{g_burst_word / 2} * 90000 / rate);
  write_desc(g.frames, pts, g_pos, size);
  g_desc = IAV_NO_SLOT;
  g.desc_held = 0;
  g.truncated += g_parser.truncated();
  ++g.frames;
  count_frame(size);
  printk("===== IEC61937 Syntax One Frame Done [%d]=====", static_cast<int>(g.frames));
}

// ---- the receive ring

void ring_callback(bool on) {
  if (on && !g_dma_cb) {
    // The capture ring's callback rests while this ring owns the channel.
    dma_disable_cb(kChannel, dma_ring_complete);
    dma_register_cb(kChannel, dma_ext_ring_complete, nullptr);
    dma_enable_cb(kChannel, dma_ext_ring_complete);
    g_dma_cb = true;
  } else if (!on && g_dma_cb) {
    dma_remove_cb(kChannel, dma_ext_ring_complete);
    dma_enable_cb(kChannel, dma_ring_complete);
    g_dma_cb = false;
  }
}

bool ring_ready() { return ring.desc != nullptr && ring.buf != nullptr; }

void build_ring() {
  for (UW i = 0; i < g.n; ++i) {
    dma_desc_fill(&ring.desc[i], g.dma_source, dram_addr(buffer(i)), dram_addr(&ring.desc[(i + 1) % g.n]),
                  dram_addr(ring.status + 4 * i), buffer_bytes(), kCtrl);
    dma_report_set(dram_addr(ring.status + 4 * i), 0);
  }
  std::memset(ring.buf, 0, static_cast<std::size_t>(g.n) * buffer_bytes());
}

bool start_ring() {
  if (!ring_ready()) return false;
  build_ring();
  ring_callback(true);
  g.parsed = 0;
  if (dma_ext_ring_start(ring.desc, kChannel, g.n) != 0) {
    ring_callback(false);
    return false;
  }
  audio_clock_poll_on_5();
  return true;
}

bool ring_running() {
  UW count = 0, index = 0, ended = 0;
  dma_ext_ring_get_status(&count, &index, &ended);
  return ring_ready() && g_dma_cb && ended == 0;
}

void rx_on() {
  if (g.route == 1) i2s_rx_enable();
}
void rx_off() {
  if (g.route == 1) i2s_rx_disable();
}

// A ring still armed is brought to its end before the module leaves it
// (its buffers are released after): the chain stops after the next
// buffer, which the receiver fills; completions it posts are dropped.
void halt_ring() {
  if (!ring_running()) return;
  audio_clock_poll_off_5();
  dma_ext_ring_mark_next();
  rx_on();
  UW count = 0, index = 0, ended = 0;
  for (int i = 0; i < 100; ++i) {
    dma_ext_ring_get_status(&count, &index, &ended);
    if (ended != 0) break;
    dly_tsk(10);
  }
  if (ended == 0) printk("external audio codec: receive DMA did not stop");
  rx_off();
  ring_callback(false);
  audio_drop_queued(AUDIO_T_EXT, 1u << 5);
}

void clear_stream() {
  g.started = g.read_index = g.filled = 0;
  g.desc_held = 0;
  g_desc = IAV_NO_SLOT;
  g_parser.reset();
  g.words = 0;
  g_burst_word = 0;
  g.status = 0;
}

// ---- stream parsing

// One IEC word; false when the descriptor wait ended because the object
// is gone (the rest of the buffer is dropped).
bool feed_word(std::uint16_t w) {
  for (;;) {
    if (!g_parser.has_frame()) {
      if (!g.desc_held) {
        while (!take_desc()) {
          if (!obj_live()) return false;
          dly_tsk(10);
          printk("!!! Get descriptor From IAV Error !!!");
        }
        printk("!!! Get descriptor From IAV OK !!!");
      }
      g_parser.set_frame(static_cast<std::uint8_t*>(dram_span(g_pos, g.frame_size)), g.frame_size);
    }
    const bool was_searching = !g_parser.synced();
    const Iec61937Parser::Step s = g_parser.feed(w, g.input_present != 0);
    switch (s) {
      case Iec61937Parser::Step::Synced:
        g_burst_word = g.words - 3;
        printk("===== IEC61937 Syntax Synced =====");
        return true;
      case Iec61937Parser::Step::FrameDone:
        if (was_searching) {  // a burst without payload
          g_burst_word = g.words - 3;
          printk("===== IEC61937 Syntax Synced =====");
          commit_frame();
          return true;
        }
        commit_frame();
        return true;
      case Iec61937Parser::Step::NeedFrame:
        continue;
      default:
        return true;
    }
  }
}

void parse_buffer(UW index) {
  const std::uint8_t* raw = buffer(index);
  for (UW k = 0; k < g.buffer_frames * 2; ++k) {
    const std::uint8_t* p = raw + 4 * k;
    const auto w = static_cast<std::uint16_t>(p[0] | p[1] << 8);
    if (!feed_word(w)) return;
    ++g.words;
  }
}

// One receive buffer is full. The ring's own count says how far the DMA
// is: a buffer it has come round to again is lost and skipped, so parsing
// resumes with the oldest one still whole.
void on_buffer(const audio_msg_t* m) {
  if (m->code != 0x5700) return;
  if (!ring_ready()) return;
  UW completed = 0, index = 0, ended = 0;
  dma_ext_ring_get_status(&completed, &index, &ended);
  if (!g.started) {
    if (completed < std::max<UW>(1, g.n / 4)) return;
    g.started = 1;
  }
  while (completed - g.parsed >= g.n) {
    printk("!!! External Audio Codec Stream : Data Lost !!!");
    ++g.lost;
    ++g.parsed;
    g.words += g.buffer_frames * 2;  // the stream's time goes on over the gap
    g.read_index = static_cast<UB>((g.read_index + 1) % g.n);
    g_parser.reset();  // the burst in progress lost its middle
  }
  if (completed == g.parsed) {
    printk("!!! No Bitstream Can be parsing  !!!");
    return;
  }
  g.filled = static_cast<UB>(completed - g.parsed);
  parse_buffer(g.read_index);
  ++g.parsed;
  g.read_index = static_cast<UB>((g.read_index + 1) % g.n);
  g.filled = static_cast<UB>(completed - g.parsed);
}

// ---- handlers

void idle2setup(const audio_msg_t*) {
  printk("===== extaud_idle2setup =====");
  // The receiver's lock under the codec lock: a set-up right after this
  // one knows whether input is there without waiting for a tick.
  UW first = 0;
  aud_adda_spdif_status(&first, nullptr);
  g.status = static_cast<UH>(first);
  g.input_present = static_cast<UB>(first & 1u);
}

void setup2ready(const audio_msg_t*) {
  printk("===== extaud_setup2ready =====");
  if (!g.input_present || !ring_ready()) {
    st().next_state = EXTAUD_ST_ERROR;
    g.setup_failed = 1;
    return;
  }
  g.setup_failed = 0;
  clear_stream();
  if (!start_ring()) {
    st().next_state = EXTAUD_ST_ERROR;
    g.setup_failed = 1;
  }
}

void ready2ready(const audio_msg_t*) { printk("===== extaud_ready2ready ====="); }

void ready2stream(const audio_msg_t*) {
  printk("===== extaud_ready2stream =====");
  // After a stop the ring has ended: it starts again for this stream.
  if (!ring_running()) {
    clear_stream();
    if (!start_ring()) {
      st().next_state = EXTAUD_ST_ERROR;
      return;
    }
  }
  rx_on();
  g.countdown = g.notify_n == 0 ? 0 : g.notify_n - 1;
  g.notify_bytes = 0;
}

void stream2stop(const audio_msg_t* m) {
  if (m->code != 0x703) return;
  printk("===== extaud_stream2stop =====");
  write_eos();
  dma_ext_ring_mark_next();
}

// A stop before the stream began: the armed ring still has to end (the
// receiver fills its last buffers, which are not parsed) for the way back
// to ready.
void ready2stop(const audio_msg_t* m) {
  stream2stop(m);
  if (ring_running()) rx_on();
  else st().next_state = EXTAUD_ST_READY;
}

void stop2stop(const audio_msg_t*) { printk("===== extaud_stop2stop ====="); }

// The ring has stopped: the frames since the last notification are told,
// the receiver goes off and the stop marks are cleared for the next start.
void stop2ready(const audio_msg_t*) {
  printk("===== extaud_stop2ready =====");
  if (g.notify_n != 0) notify(g.notify_n - 1 - g.countdown, g.notify_bytes);
  g.notify_bytes = 0;
  audio_clock_poll_off_5();
  rx_off();
  ring_callback(false);
  for (UW i = 0; ring_ready() && i < g.n; ++i)
    dma_desc_set(&ring.desc[i], DMA_D_CTRL, dma_desc_get(&ring.desc[i], DMA_D_CTRL) & ~DMA_CTRL_STOP);
  clear_stream();
}

// A reset or the way back to idle leaves no ring running.
void to_idle(const audio_msg_t*) {
  if (st().state == EXTAUD_ST_READY) printk("===== extaud_ready2idle =====");
  halt_ring();
  clear_stream();
}

void status_tick(const audio_msg_t* m) {
  g.status = static_cast<UH>(m->param1);
  // States 0..4 only note the input; 5 and 6 wait in 6 for a command.
  if (st().state <= EXTAUD_ST_STOP) {
    g.input_present = static_cast<UB>(m->param1 & 1u);
    st().next_state = st().state;
  }
}

audio_handler_t handler(int from, int to) {
  if (to == EXTAUD_ST_STATUS) return status_tick;
  if (to == EXTAUD_ST_IDLE) return from == EXTAUD_ST_IDLE ? nullptr : to_idle;
  switch (from * 10 + to) {
    case 1: return idle2setup;
    case 12: return setup2ready;
    case 22: return ready2ready;
    case 23: return ready2stream;
    case 33: return on_buffer;
    case 34: return stream2stop;
    case 24: return ready2stop;
    case 44: return stop2stop;
    case 42: return stop2ready;
    default: return nullptr;
  }
}

UB* class_table(int cls) {
  if (cls == 5) return g_dma;
  if (cls == 6) return g_tick;
  return nullptr;
}
int class_columns(int cls) { return cls == 5 ? 2 : 1; }

const audio_module_def_t kDef = {kStates, g_cmd, class_table, class_columns, handler};

struct Lock {
  Lock() { loc_mtx(ids().mutex); }
  ~Lock() { unl_mtx(ids().mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

UB state_now() {
  Lock lock;
  return st().state;
}

void send(std::uint16_t code) { audio_send_cmd(AUDIO_T_EXT, code, 0, 0); }

}  // namespace

namespace audio_ext {
const audio_module_def_t* extaud_def() { return &kDef; }
void extaud_reset_record() {
  g = extaud_record_t{};
  g.route = 1;
  g.dma_source = EXTAUD_I2S_RX_FIFO;
  g_parser.reset();
  g_desc = IAV_NO_SLOT;
  g_pos = g_burst_word = 0;
  g_dma_cb = false;
  ring = Ring{};
}
}  // namespace audio_ext

extaud_record_t* extaud_record(void) {
  g.state = st().state;
  g.next_state = st().next_state;
  return &g;
}

void extaud_get_state(UB* out) {
  if (out != nullptr) *out = state_now();
}

void extaud_setup_rate(void) {
  if (g.route != 1) return;
  g.dma_source = EXTAUD_I2S_RX_FIFO;
  audio_apply_rate(g.rate, 0);
}

int audio_extcodec_mem_alloc(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (c.extcodec_mem_allocated) audio_extcodec_mem_free();
  VP bufs = nullptr, descs = nullptr;
  const UW buf_size = g.n * buffer_bytes() + 8;
  const UW desc_size = g.n * kDescBytes + 8;
  if (pget_mpl(NONHEAP_MPLID, buf_size, &bufs) != E_OK) bufs = nullptr;
  if (bufs != nullptr && pget_mpl(NONHEAP_MPLID, desc_size, &descs) != E_OK) descs = nullptr;
  if (bufs == nullptr || descs == nullptr) {
    if (bufs != nullptr) rel_mpl(NONHEAP_MPLID, bufs);
    *errors() |= kErrMem;
    printk("external audio codec required mem allocation failed");
    return -1;
  }
  c.extcodec_block = bufs;
  c.extcodec_dma_a = descs;
  c.extcodec_mem_allocated = 1;
  ring.buf = align8(bufs);
  ring.desc = reinterpret_cast<dma_xfer_desc_t*>(align8(descs));
  ring.status = reinterpret_cast<std::uint8_t*>(ring.desc + g.n);
  return 0;
}

void audio_extcodec_mem_free(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (!c.extcodec_mem_allocated) {
    printk("external audio codec required mem had been released");
    return;
  }
  rel_mpl(NONHEAP_MPLID, c.extcodec_block);
  rel_mpl(NONHEAP_MPLID, c.extcodec_dma_a);
  c.extcodec_block = c.extcodec_dma_a = nullptr;
  c.extcodec_mem_allocated = 0;
  ring = Ring{};
}

int aenc_ext_setup(const extaud_setup_t* s) {
  if (s == nullptr) return -1;
  if (s->host_port != 0) {
    printk("external audio codec: no host-port receiver on this board");
    return -1;
  }
  const UW n = s->buffers == 0 ? EXTAUD_DEFAULT_BUFFERS : s->buffers;
  const UW frames = s->buffer_frames == 0 ? EXTAUD_DEFAULT_FRAMES : s->buffer_frames;
  if (n < 2 || n > EXTAUD_MAX_BUFFERS || frames > 0x10000u || s->frame_size < IEC61937_HEADER) {
    printk("external audio codec: bad set-up (%u buffers of %u frames, frame %u bytes)", static_cast<unsigned>(n),
           static_cast<unsigned>(frames), static_cast<unsigned>(s->frame_size));
    return -1;
  }
  const UB now = state_now();
  if (now != EXTAUD_ST_IDLE && now != EXTAUD_ST_ERROR && now != EXTAUD_ST_STATUS) {
    printk("external audio codec: set-up while running refused");
    return -1;
  }
  {
    Lock lock;
    g.rate = s->rate == 0 ? 48000 : s->rate;
    g.format = s->format;
    g.channels = s->channels == 0 ? 2 : s->channels;
    g.route = 1;
    g.n = static_cast<UB>(n);
    g.buffer_frames = frames;
    g.frame_size = s->frame_size;
    g.obj = s->obj;
    g.frames = g.lost = g.truncated = 0;
  }
  extaud_setup_rate();
  if (audio_extcodec_mem_alloc() != 0) return -1;
  audio_clock_arm_5();
  // The status state takes a command's number as its next state: 0x700
  // there means idle, and a second one set-up.
  if (now == EXTAUD_ST_STATUS) send(0x700);
  return audio_send_cmd(AUDIO_T_EXT, 0x700, 0, 0);
}

void aenc_ext_start(void) { send(0x701); }
void aenc_ext_restart_run(void) { send(0x702); }
void aenc_ext_stop_1(void) { send(0x703); }
void aenc_ext_reset(void) { send(0x706); }

int aenc_ext_wait_state(UB state) {
  return audio_enc::poll_until([state] { return state_now() == state; }, 100, 10);
}
int aenc_ext_restart_prepare(void) { return aenc_ext_wait_state(EXTAUD_ST_READY); }
int aenc_ext_stop_2(void) { return aenc_ext_wait_state(EXTAUD_ST_READY); }

int aenc_ext_stop_3(void) {
  // From the status state 0x704 would mean the stop state; 0x700 is idle.
  send(state_now() == EXTAUD_ST_STATUS ? 0x700 : 0x704);
  if (aenc_ext_wait_state(EXTAUD_ST_IDLE) != 0) {
    printk("external audio codec required mem kept: not idle");
    return 1;
  }
  audio_clock_disarm_5();
  audio_extcodec_mem_free();
  return 0;
}

void aenc_ext_set_output_queue(int queue, std::uint32_t n) {
  g.out_queue = queue > 0 ? static_cast<UW>(queue) : 0;
  g.notify_n = queue > 0 ? n : 0;
  g.countdown = g.notify_n == 0 ? 0 : g.notify_n - 1;
  g.notify_bytes = 0;
}
