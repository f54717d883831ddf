// AIN: the capture end. A ring of 16 DMA descriptors fills 16 raw buffers
// from the I2S receive FIFO; each full buffer becomes one PCM block for
// AENC (fades pace it, drift correction stretches or shortens transfers).
#include <algorithm>
#include <array>
#include <cstring>

#include "audio/adda.h"
#include "audio/clock.h"
#include "audio/fade.h"
#include "dsp/iav.h"
#include "enc_internal.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/dma.h"
#include "sys/i2s.h"
#include "sys/printk.h"

namespace {

using namespace audio_enc;

constexpr UB X = AUDIO_ST_NOT_ALLOWED;
constexpr UW kCtrl = 0x00b20007u;
constexpr UW kRxFifo = 0x6000a080u;
constexpr int kRing = 1;
constexpr int kChannel = 1;
constexpr UW kMeasure = 0x4000u;
constexpr UW kErrFull = 0x8000000u;
constexpr int kStates = 8;

ain_record_t g{};
UW g_preproc_flags = 0;

UB g_cmd[kStates][11] = {
    {1, 4, X, X, X, X, X, X, X, 0, X},  // 0 closed
    {1, 4, 2, X, 0, X, X, 7, X, 0, X},  // 1 stopped
    {X, 4, X, 3, X, X, 7, X, X, 0, X},  // 2 proc
    {X, 4, X, X, X, X, X, X, X, 0, X},  // 3 stop
    {X, X, X, X, X, X, X, X, X, X, X},  // 4
    {X, X, X, X, X, X, X, X, X, X, X},  // 5
    {X, X, X, X, X, X, X, X, X, X, X},  // 6
    {X, 4, X, 3, X, X, X, X, 2, 0, X},  // 7 mute
};
// 0x2300, 0x2301 by state.
UB g_from_aenc[kStates * 2] = {X, X, X, X, 5, X, 5, X, X, X, X, X, X, X, 5, X};
// 0x5300, 0x5301 by state.
UB g_from_dma[kStates * 2] = {X, X, X, X, 2, 1, 3, 1, X, X, X, X, X, X, 7, 1};

// The input ring: descriptors and status words in the DMA descriptor
// buffer, raw buffers in the capture area of the flow memory.
struct Ring {
  dma_xfer_desc_t* desc = nullptr;
  std::uint8_t* status = nullptr;
  std::array<std::uint8_t*, kBlocks> raw{};
};
Ring ring;

audio_module_state_t& st() { return *audio_module_state(AUDIO_T_AIN); }
const audio_module_ids_t& ids() { return *audio_module_ids(AUDIO_T_AIN); }
UW* errors() { return &audio_get_ctrl()->ain_errors; }

struct Lock {
  Lock() { loc_mtx(ids().mutex); }
  ~Lock() { unl_mtx(ids().mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

void tell_aenc(std::uint16_t code) { audio_send_cmd(AUDIO_T_AENC, code, 0, 0); }

// Input frames of one transfer (more than a block when decimating).
UW raw_block() { return std::max(g.raw_block, g.block); }
UW nominal_bytes() { return static_cast<UW>(g.words_per_frame) * raw_block() * 4; }

std::uint8_t* align8(void* p) {
  std::uint32_t a = dram_addr(p);
  return static_cast<std::uint8_t*>(dram_ptr((a & ~7u) + 8));
}

bool ring_ready() { return ring.desc != nullptr; }

void mark_all_stop() {
  if (!ring_ready()) return;
  for (int i = 0; i < kBlocks; ++i)
    dma_desc_set(&ring.desc[i], DMA_D_CTRL, dma_desc_get(&ring.desc[i], DMA_D_CTRL) | DMA_CTRL_STOP);
}

// Carves the raw buffers and builds the ring; nothing when the descriptor
// buffer or the capture area could not be taken.
void build_ring() {
  audio_ctrl_t& c = *audio_get_ctrl();
  ring = Ring{};
  if (c.dma_desc_in_a == nullptr || c.enc_desc_block == nullptr || g.block == 0) return;
  ring.desc = reinterpret_cast<dma_xfer_desc_t*>(align8(c.dma_desc_in_a));
  ring.status = reinterpret_cast<std::uint8_t*>(ring.desc + kBlocks);
  std::uint8_t* base = align8(c.enc_desc_block);
  const UW stride = flow().raw_stride;
  for (int i = 0; i < kBlocks; ++i) {
    ring.raw[static_cast<std::size_t>(i)] = base + static_cast<std::size_t>(i) * stride;
    if ((dram_addr(ring.raw[static_cast<std::size_t>(i)]) & 7u) != 0)
      printk("AIN: Error!! DMA buf ptr is not 8 byte alignment");
  }
  for (int i = 0; i < kBlocks; ++i) {
    dma_desc_fill(&ring.desc[i], kRxFifo, dram_addr(ring.raw[static_cast<std::size_t>(i)]),
                  dram_addr(&ring.desc[(i + 1) % kBlocks]), dram_addr(ring.status + 4 * i), nominal_bytes(), kCtrl);
    dma_report_set(dram_addr(ring.status + 4 * i), 0);
    std::memset(ring.raw[static_cast<std::size_t>(i)], 0, stride);
  }
  clean_d_cache_region(ring.desc, kBlocks * (sizeof(dma_xfer_desc_t) + 4));
  clean_d_cache_region(base, stride * kBlocks);
}

// The start offset moves the start into a later buffer, part-way in.
void apply_start_offset() {
  g.offset_applied = 1;
  if (g.offset == 0 || !ring_ready()) return;
  const UW per = raw_block();
  UW rest = std::min(g.offset, per * (kBlocks - 1));
  UW index = 0;
  while (rest >= per) {
    rest -= per;
    ++index;
  }
  g.offset_index = index;
  g.offset_rest = rest;
  dma_xfer_desc_t* d = &ring.desc[index];
  dma_desc_set(d, DMA_D_DST, dram_addr(ring.raw[index]) + rest * 8);
  dma_desc_set(d, DMA_D_COUNT, nominal_bytes() - rest * g.words_per_frame * 4);
  g.offset_applied = 0;
}

void restore_offset_descriptor() {
  if (g.offset_applied || !ring_ready()) return;
  dma_xfer_desc_t* d = &ring.desc[g.offset_index];
  dma_desc_set(d, DMA_D_DST, dram_addr(ring.raw[g.offset_index]));
  dma_desc_set(d, DMA_D_COUNT, nominal_bytes());
  g.offset_applied = 1;
}

void reset_record() {
  g.at_aenc = 0;
  g.captured = 0;
  g.dma_index = g.proc_index = 0;
  g.stop_seen = 0;
  g.drift_add = 0;
  g.duration_ms = 0;
  g.duration_frames = 0;
  g.start_stamp = 0xffffffffu;
  // Stale notices of the run that ended (AENC's, the ring's, the ticks)
  // go; commands a caller sent meanwhile stay for their turn.
  audio_drop_queued(AUDIO_T_AIN, 1u << 2 | 1u << 5 | 1u << 6);
}

void rx_off() {
  if (!g.rx_enabled) return;
  i2s_rx_disable();
  g.rx_enabled = 0;
}

void step_up() { g.gain = audio_fade_up(g.gain, g.fade_in_step, g.target_gain, &g.fade_in_done); }

void step_down() {
  const UB was = g.fade_out_done;
  g.gain = audio_fade_down(g.gain, g.fade_out_step, &g.fade_out_done);
  if (g.fade_out_done && !was) printk("[AIN] FadeOut done");
}

UW le32(const std::uint8_t* p) { return UW{p[0]} | UW{p[1]} << 8 | UW{p[2]} << 16 | UW{p[3]} << 24; }
std::int16_t sample(const std::uint8_t* raw, UW frame, UW word) {
  return static_cast<std::int16_t>(le32(raw + 8 * frame + 4 * word) & 0xffffu);
}

// Energy (Q31 of full scale) and peak of each channel of a raw block.
void measure(const std::uint8_t* raw, UW frames) {
  for (UW ch = 0; ch < 2; ++ch) {
    std::uint64_t sum = 0;
    UW peak = 0;
    for (UW f = 0; f < frames; ++f) {
      std::int32_t s = sample(raw, f, ch);
      sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(s) * s);
      peak = std::max<UW>(peak, static_cast<UW>(s < 0 ? -s : s));
    }
    std::uint64_t e = frames == 0 ? 0 : (sum * 2) / frames;
    g.energy[ch] = static_cast<UW>(std::min<std::uint64_t>(e, 0x7fffffffu));
    g.peak[ch] = peak;
  }
}

void send_pcm_desc(UW index) {
  const audio_module_ids_t& id = ids();
  VP blk = nullptr;
  if (pget_mpl(id.info_pool, sizeof(PcmDesc), &blk) != E_OK) {
    *errors() |= 0x100u;
    return;
  }
  auto* d = static_cast<PcmDesc*>(blk);
  *d = PcmDesc{index, g.captured, g.start_stamp, dram_addr(flow().pcm[index]), g.block, g.duration_ms, g.codec};
  if (psnd_dtq(id.info_queue, reinterpret_cast<VP_INT>(d)) != E_OK) {
    rel_mpl(id.info_pool, blk);
    *errors() |= 0x100u;
  }
}

// Converts buffer `proc_index` into its PCM block and hands it to AENC;
// `silent` blocks (a muted input once faded out) record zeros.
void convert_and_hand_over(bool silent = false) {
  const UW i = g.proc_index;
  std::uint8_t* raw = ring.raw[i];
  const UW stride = flow().raw_stride;
  if (raw == nullptr || flow().pcm[i] == nullptr) return;
  if (silent || (g.gain == g.target_gain && g.gain == 0)) std::memset(raw, 0, stride);
  flush_d_cache_region(raw, stride);
  const UW wpf = g.words_per_frame == 0 ? 2 : g.words_per_frame;
  UW frames = dma_desc_get(&ring.desc[i], DMA_D_COUNT) / (wpf * 4);
  frames = std::min(frames, stride / 8);
  if (g.measure) measure(raw, frames);
  // Both channels, or the selected one twice; a transfer of another length
  // (drift correction) is brought back to the block length.
  const UW first = g.select ? std::min<UW>(g.channel, 1) : 0;
  auto* out = static_cast<std::uint8_t*>(flow().pcm[i]);
  const bool ac3 = g.codec == AUDIO_CODEC_AC3;
  const UW per = raw_block();
  const UB kind = g.decimate ? g.decimate_kind : 0;
  for (UW j = 0; j < g.block; ++j) {
    const UW r = raw_frame_of(j, kind);
    UW f = frames == per || per == 0 ? r : static_cast<UW>(std::uint64_t{r} * frames / per);
    auto a = static_cast<std::uint16_t>(sample(raw, f, first));
    auto b = static_cast<std::uint16_t>(g.select ? a : static_cast<std::uint16_t>(sample(raw, f, 1)));
    if (ac3) {
      put_le32(out + 8 * j, UW{a} << 16);
      put_le32(out + 8 * j + 4, UW{b} << 16);
    } else {
      put_le32(out + 4 * j, UW{a} | UW{b} << 16);
    }
  }
  // The freed buffer's next transfer: longer or shorter by the drift left.
  UW count = nominal_bytes();
  if (g.drift_add != 0 && g.drift_max != 0) {
    // Kept within +-INT32_MAX by the adders, so the negation cannot overflow.
    auto left = static_cast<std::int32_t>(g.drift_add);
    auto c = std::min<std::int32_t>(left < 0 ? -left : left, static_cast<std::int32_t>(g.drift_max));
    std::int32_t frames_next = static_cast<std::int32_t>(per) + (left < 0 ? -c : c);
    count = static_cast<UW>(frames_next) * wpf * 4;
    g.drift_add = static_cast<UW>(left < 0 ? left + c : left - c);
  }
  dma_desc_set(&ring.desc[i], DMA_D_COUNT, count);
  g.proc_index = static_cast<UB>((i + 1) % kBlocks);
  if (!g.capture_only) {
    ++g.at_aenc;
    send_pcm_desc(i);
    tell_aenc(0x3202);
  }
  // From the frame total: a block is rarely a whole number of
  // milliseconds (1024 frames at 48 kHz are 21.33).
  g.duration_frames += per;
  if (g.rate != 0) g.duration_ms = static_cast<UW>(g.duration_frames * 1000 / g.rate);
}

void next_dma_index() { g.dma_index = static_cast<UB>((g.dma_index + 1) % kBlocks); }

// ---- handlers

void on_setup(const audio_msg_t* m) {
  if (m->code != 0x300) return;
  build_ring();
  g_preproc_flags = g.measure ? kMeasure : 0;
  if (st().state == AUDIO_ST_CLOSED) apply_start_offset();
  else g.offset_applied = 1;
}

void on_reset_closed(const audio_msg_t*) {
  reset_record();
  rx_off();
}

void on_to_closed(const audio_msg_t*) {
  if (st().state == 2 || st().state == 3 || st().state == 7) {
    // Capture still running: the ring ends after the current transfer.
    mark_all_stop();
    audio_clock_poll_off_1();
  }
  reset_record();
  rx_off();
  build_ring();
}

void on_stopped(const audio_msg_t*) {
  if (!g.capture_only) tell_aenc(0x3203);
  reset_record();
  rx_off();
  build_ring();
}

void start(bool muted) {
  if (!g.capture_only) tell_aenc(muted ? 0x3206 : 0x3204);
  if (!ring_ready()) {
    printk("AIN: no DMA descriptor buffer, capture not started");
    return;
  }
  for (int i = 0; i < kBlocks; ++i)
    dma_desc_set(&ring.desc[i], DMA_D_CTRL, dma_desc_get(&ring.desc[i], DMA_D_CTRL) & ~DMA_CTRL_STOP);
  // Buffers before the start offset count as filled (silent): posted to
  // AIN itself, consumed from buffer 0 on.
  if (muted) restore_offset_descriptor();
  const UW start_index = g.offset_applied ? 0 : g.offset_index;
  for (UW k = 0; k < start_index; ++k) audio_send_cmd(AUDIO_T_AIN, 0x5300, 0, 0);
  g.dma_index = g.proc_index = 0;
  dma_ring_start(kRing, ring.desc, kChannel, kBlocks, nullptr, static_cast<int>(start_index));
  audio_clock_poll_on_1();
  g.fade_in_done = muted ? 1 : 0;
  g.gain = 0;
  g.fade_out_done = 1;
  g.start_stamp = iav_get_encode_pts();
  if (g.rx_at_start) {
    i2s_rx_enable();
    g.rx_enabled = 1;
  }
}

void on_start(const audio_msg_t*) { start(false); }
void on_start_muted(const audio_msg_t*) { start(true); }

void on_proc(const audio_msg_t* m) {
  if (m->code != 0x5300) return;
  // The skipped buffers come first (posted at the start): the start
  // descriptor keeps its shortened transfer until its own buffer is done.
  if (g.proc_index == g.offset_index) restore_offset_descriptor();
  next_dma_index();
  ++g.captured;
  if (g.at_aenc < kBlocks) {
    step_up();
    convert_and_hand_over();
  } else {
    *errors() |= kErrFull;
    printk("AIN PCM Full (ain_proc2pro) %d.....", static_cast<int>(g.at_aenc));
    g.proc_index = static_cast<UB>((g.proc_index + 1) % kBlocks);
  }
  if (!g.capture_only) tell_aenc(0x3200);
}

// A capture that never got its ring (no descriptor buffer) has no DMA to
// report the stop: it ends here, as if the last transfer had.
bool stop_without_ring() {
  if (ring_ready()) return false;
  if (!g.capture_only) tell_aenc(0x3201);
  g.stop_seen = 1;
  on_stopped(nullptr);
  st().next_state = AUDIO_ST_STOPPED;
  return true;
}

void on_begin_fade_out(const audio_msg_t* m) {
  if (m->code == 0x303 && stop_without_ring()) return;
  g.fade_in_done = 1;
  g.fade_out_done = 0;
}

void on_mute_stop(const audio_msg_t*) {
  if (stop_without_ring()) return;
  if (!g.fade_out_done) return;
  if (!g.capture_only) tell_aenc(0x3201);
  mark_all_stop();
  g.stop_seen = 1;
}

void on_stop_block(const audio_msg_t* m) {
  if (m->code != 0x5300) return;
  if (!g.fade_out_done) {
    if (g.at_aenc < kBlocks) {
      step_down();
      if (g.fade_out_done) mark_all_stop();
      convert_and_hand_over();
    } else {
      *errors() |= kErrFull;
      printk("AIN PCM Full (ain_stop2stop).....%d", static_cast<int>(g.at_aenc));
      g.proc_index = static_cast<UB>((g.proc_index + 1) % kBlocks);
      mark_all_stop();
      g.fade_out_done = 1;
    }
    if (!g.capture_only) tell_aenc(0x3200);
    ++g.captured;
    next_dma_index();
    if (g.fade_out_done) {
      if (!g.capture_only) tell_aenc(0x3201);
      g.stop_seen = 1;
    }
    return;
  }
  if (!g.capture_only) tell_aenc(0x3200);
}

void on_unmute(const audio_msg_t*) {
  g.fade_out_done = 1;
  g.fade_in_done = 0;
}

void on_mute_block(const audio_msg_t* m) {
  if (m->code != 0x5300) return;
  if (g.at_aenc < kBlocks) {
    step_down();
    convert_and_hand_over(g.gain == 0);
  } else {
    *errors() |= kErrFull;
    printk("AIN PCM Full (ain_mute2mute) .....");
    // The dropped buffer refills: the next block is the one after it.
    g.proc_index = static_cast<UB>((g.proc_index + 1) % kBlocks);
  }
  ++g.captured;
  next_dma_index();
  tell_aenc(0x3200);
  if (g.fade_out_done) tell_aenc(0x3205);
}

void on_consumed(const audio_msg_t*) {
  if (g.at_aenc > 0) --g.at_aenc;
  st().next_state = st().state;
}

audio_handler_t handler(int from, int to) {
  if (to == 5) return on_consumed;
  if (to == 4) return nullptr;
  switch (from * 10 + to) {
    case 1: case 11: return on_setup;             // 0 -> 1, 1 -> 1
    case 0: return on_reset_closed;               // 0 -> 0
    case 10: case 20: case 30: case 70: return on_to_closed;
    case 31: return on_stopped;
    case 12: return on_start;
    case 17: return on_start_muted;
    case 22: return on_proc;
    case 23: case 27: return on_begin_fade_out;
    case 73: return on_mute_stop;
    case 33: return on_stop_block;
    case 72: return on_unmute;
    case 77: return on_mute_block;
    default: return nullptr;
  }
}

UB* class_table(int cls) {
  if (cls == 2) return g_from_aenc;
  if (cls == 5) return g_from_dma;
  return nullptr;
}
int class_columns(int) { return 2; }

const audio_module_def_t kDef = {kStates, g_cmd, class_table, class_columns, handler};

}  // namespace

namespace audio_enc {

const audio_module_def_t* ain_def() { return &kDef; }

void ain_reset_record() {
  g = ain_record_t{};
  g.rate = 48000;
  g.target_gain = 0x7fff;
  g.gain = 0;
  g.fade_in_step = 0x3000;
  g.fade_out_step = 0x2000;
  g.fade_out_done = 1;
  g.start_stamp = 0xffffffffu;
  g.words_per_frame = 2;
  g.channel_mode = 2;
  g.offset_applied = 1;
  g_preproc_flags = 0;
  ring = Ring{};
}

}  // namespace audio_enc

ain_record_t* ain_record(void) { return &g; }

void ain_start_capture(void) { audio_send_cmd(AUDIO_T_AIN, 0x302, 0, 0); }

void ain_close(void) {
  audio_send_cmd(AUDIO_T_AIN, 0x304, 0, 0);
  if (poll_until([] { return module_state(AUDIO_T_AIN) == AUDIO_ST_CLOSED; }, 100, 10) == 0) audio_enc_flow_mem_free();
  else printk("audio encode flow mem kept: AIN not closed");
}

int ain_wait_stopped(void) {
  return poll_until([] { return module_state(AUDIO_T_AIN) == AUDIO_ST_STOPPED; }, 100, 10);
}

void ain_get_state(UB* out) {
  if (out == nullptr) return;
  Lock lock;
  *out = st().state;
}

std::uint32_t ain_get_start_stamp(void) { return g.start_stamp; }
void ain_reset_start_stamp(void) { g.start_stamp = 0xffffffffu; }

void ain_noise_measure_on(void) {
  Lock lock;
  g.measure = 1;
}
void ain_noise_measure_off(void) {
  Lock lock;
  g.measure = 0;
}

void ain_get_levels_db(int* levels, int count) {
  if (levels == nullptr) return;
  Lock lock;
  for (int c = 0; c < std::min(count, 2); ++c) levels[c] = -audio_level_index(g.energy[c]);
}

void ain_set_drift_shift(UW shift) {
  g.drift_max = 0;
  g.drift_add = 0;
  if (shift == 0) return;
  // At most what the raw buffers have room for.
  g.drift_max = shift >= 32 ? 0 : std::min(raw_block() >> shift, drift_room(raw_block()));
}

// Frames still to add are signed (negative: frames to leave out); the sum
// saturates at +-INT32_MAX so a large request never flips its direction.
namespace {
void drift_move(std::int64_t n) {
  Lock lock;
  if (g.drift_max == 0) return;
  constexpr std::int64_t kMax = 0x7fffffff;
  std::int64_t v = static_cast<std::int32_t>(g.drift_add) + n;
  v = std::clamp(v, -kMax, kMax);
  g.drift_add = static_cast<UW>(static_cast<std::int32_t>(v));
}
}  // namespace

void ain_drift_add(UW n) { drift_move(static_cast<std::int64_t>(n)); }
void ain_drift_sub(UW n) { drift_move(-static_cast<std::int64_t>(n)); }

void ain_set_config_byte(UB ch) {
  Lock lock;
  g.channel = ch;
  g.select = 1;
}

void ain_set_gain_from_level(UH fade_in, UH fade_out) {
  const audio_ctrl_t& c = *audio_get_ctrl();
  UB group = audio_clk_setting[1];
  UB row = static_cast<UB>(g.codec >> 4);
  UH in = audio_fade_step(fade_in, g.target_gain, group, row, c.rate_ratio);
  UH out = audio_fade_step(fade_out, g.target_gain, group, row, c.rate_ratio);
  Lock lock;
  g.fade_in_step = in;
  g.fade_out_step = out;
}

void ain_set_start_offset(UW frames) {
  Lock lock;
  g.offset = frames;
}

// Longer transfers squeezed into a block leave frames out; shorter ones
// stretched to a block add frames.
void ain_adjust_samples(int mode, int n) {
  if (n <= 0) return;
  if (mode == 0) ain_drift_add(static_cast<UW>(n));
  else if (mode == 1) ain_drift_sub(static_cast<UW>(n));
}
