// AOUT: the playing end. A ring of 16 output buffers with one DMA
// descriptor each feeds the I2S transmit FIFO; each finished descriptor
// frees a buffer that is filled from the next frame ADEC queued, through
// the post-process gain stage that carries the volume and the fades.
#include <algorithm>
#include <array>
#include <cstring>

#include "audio/clock.h"
#include "audio/fade.h"
#include "audio/rate.h"
#include "dec_internal.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/dma.h"
#include "sys/i2s.h"
#include "sys/printk.h"

namespace {

using namespace audio_dec;

constexpr UB X = AUDIO_ST_NOT_ALLOWED;
constexpr int kStates = 13;
constexpr UW kTxFifo = 0x6000a0c0u;
constexpr UW kCtrl = 0x00720007u;
constexpr int kRing = 0;
constexpr int kChannel = 2;
constexpr UW kNone = 0xffffffffu;
constexpr UW kUnderrun = 0x8000000u;

aout_record_t g{};
FrameInfo g_fi{};

UB g_cmd[kStates][11] = {
    {1, 5, X, X, X, 6, X, X, X, X, X},    // 0 closed
    {1, 5, X, X, 0, 6, X, X, X, 0, X},    // 1 idle
    {X, 5, X, 3, X, 7, X, 10, X, 0, 11},  // 2 playing
    {X, 5, X, X, X, X, X, X, X, 0, X},    // 3 stopping
    {X, 5, X, X, X, X, X, X, X, 0, X},    // 4 draining
    {X, X, X, X, X, X, X, X, X, X, X},    // 5 (passing)
    {X, X, X, X, X, X, X, X, X, 0, X},    // 6 beep
    {X, X, X, X, X, X, X, X, X, X, X},    // 7 (passing)
    {X, X, X, X, X, X, X, X, X, X, X},    // 8 (passing)
    {X, X, X, X, X, X, X, X, X, X, X},    // 9
    {X, 5, X, 3, X, 7, X, X, 2, 0, 11},   // 10 playing muted
    {X, 5, X, X, X, X, X, X, X, 0, X},    // 11 pausing
    {X, 5, X, X, 0, 6, X, X, X, 0, X},    // 12 paused
};
// 0x1400-0x1404 by state.
UB g_from_adec[kStates * 5] = {
    X, X, X, X, X,  // 0
    8, 2, 10, X, X,  // 1
    8, X, X, 4, X,  // 2
    8, X, X, X, X,  // 3
    8, X, X, X, X,  // 4
    X, X, X, X, X,  // 5
    X, X, X, X, X,  // 6
    X, X, X, X, X,  // 7
    X, X, X, X, X,  // 8
    X, X, X, X, X,  // 9
    8, X, X, 4, X,  // 10
    8, X, X, X, X,  // 11
    8, X, X, X, 2,  // 12
};
// 0x5400-0x5402 by state; the beep writes state 6's 0x5401 entry.
UB g_from_dma[kStates * 3] = {
    X, X, X,   // 0
    X, X, X,   // 1
    2, 1, X,   // 2
    3, 1, X,   // 3
    4, 1, X,   // 4
    X, X, X,   // 5
    6, 1, X,   // 6
    X, X, X,   // 7
    X, X, X,   // 8
    X, X, X,   // 9
    10, 1, X,  // 10
    11, 12, X, // 11
    X, X, X,   // 12
};

std::array<aout_fill_t, 4096> g_fill_log{};
unsigned g_fill_n = 0;

// Output ring: descriptors and their DMA status words in the output
// descriptor buffer.
dma_xfer_desc_t* g_desc = nullptr;
std::uint8_t* g_status = nullptr;

audio_module_state_t& st() { return *audio_module_state(AUDIO_T_AOUT); }
const audio_module_ids_t& ids() { return *audio_module_ids(AUDIO_T_AOUT); }
UW& errors() { return audio_get_ctrl()->aout_errors; }
void tell_adec(std::uint16_t code, UW p1 = 0, UW p2 = 0) { audio_send_cmd(AUDIO_T_ADEC, code, p1, p2); }

std::uint8_t* out_buf(int i) {
  Flow& f = flow();
  return f.out_base == nullptr ? nullptr : f.out_base + static_cast<std::size_t>(i % kSlots) * f.out_stride;
}
UW out_bytes() { return g.samples_per_frame * 4 + (g.output_format == 1 ? 4u : 0u); }

void set_last(int i, bool last) {
  if (g_desc == nullptr) return;
  dma_xfer_desc_t* d = &g_desc[i % kSlots];
  dma_desc_set(d, DMA_D_CTRL, last ? (kCtrl | DMA_CTRL_STOP) : kCtrl);
}

// Lays the 16 output buffers out and, with decode flow memory held, builds
// the ring of descriptors over them, every buffer silent.
void build_ring() {
  audio_ctrl_t& c = *audio_get_ctrl();
  g.ring_built = 0;
  g_desc = nullptr;
  g_status = nullptr;
  if (!flow_held() || c.dma_desc_out_a == nullptr) return;
  const UW a = dram_addr(c.dma_desc_out_a);
  g_desc = static_cast<dma_xfer_desc_t*>(dram_ptr((a & ~7u) + 8));
  g_status = reinterpret_cast<std::uint8_t*>(g_desc + kSlots);
  for (int i = 0; i < kSlots; ++i) {
    std::uint8_t* b = out_buf(i);
    if ((dram_addr(b) & 7u) != 0) printk("AOUT: Error!! DMA buf ptr is not 8 byte alignment");
    dma_desc_fill(&g_desc[i], dram_addr(b), kTxFifo, dram_addr(&g_desc[(i + 1) % kSlots]),
                  dram_addr(g_status + 4 * i), out_bytes(), kCtrl);
    dma_report_set(dram_addr(g_status + 4 * i), 0);
    g.stamps[i] = 0;
    std::memset(b, 0, flow().out_stride);
  }
  clean_d_cache_region(g_desc, kSlots * (sizeof(dma_xfer_desc_t) + 4));
  clean_d_cache_region(out_buf(0), flow().out_stride * kSlots);
  g.ring_built = 1;
}

// ---- frame information, fades and the gain stage

bool take_frame_info() {
  VP_INT w = 0;
  if (prcv_dtq(ids().info_queue, &w) != E_OK) {
    std::memset(&g_fi, 0xff, sizeof g_fi);
    errors() |= 0x100u;
    return false;
  }
  auto* fi = reinterpret_cast<FrameInfo*>(w);
  g_fi = *fi;
  rel_mpl(ids().info_pool, fi);
  if (g_fi.type == 1) g.repeat_slot = g.play_index;
  if (g_fi.type == 2) g.skip_slot = g.play_index;
  if (g.pts[g.play_index] != kNone) printk("[AOUT] PTS Queue Overlap");
  else g.pts[g.play_index] = g_fi.pts;
  return true;
}

void fade_in_step() { g.gain = audio_fade_up(g.gain, g.fade_step, g.volume_gain, &g.fade_in_done); }
void fade_out_step() { g.gain = audio_fade_down(g.gain, g.fade_step, &g.fade_out_done); }

// Stage 0 scales by the Q15 gain; full gain (0x7fff) passes the samples
// unchanged.
void gain_stage(std::uint8_t* out, const std::uint8_t* in, UW words, UH gain) {
  if (gain >= 0x7fff) {
    std::memmove(out, in, words * 4);
    return;
  }
  for (UW k = 0; k < 2 * words; ++k) {
    auto s = static_cast<std::int16_t>(in[2 * k] | in[2 * k + 1] << 8);
    auto v = static_cast<std::uint16_t>((static_cast<std::int32_t>(s) * gain) >> 15);
    out[2 * k] = static_cast<std::uint8_t>(v);
    out[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

void count_played() {
  ++g.played_frames;
  if (g.queued > 0) --g.queued;
  g.sample_accu += g.samples_per_frame;
  if (g.output_rate != 0 && g.sample_accu >= g.output_rate / 2) {
    g.sample_accu -= g.output_rate / 2;
    g.played_ms += 500;
  }
}

void keep_last_sample(const std::uint8_t* b, UW words) {
  if (words == 0) return;
  const std::uint8_t* p = b + 4 * (words - 1);
  g.last_sample[0] = static_cast<std::int16_t>(p[0] | p[1] << 8);
  g.last_sample[1] = static_cast<std::int16_t>(p[2] | p[3] << 8);
}

void silent(int i);

// Fills the buffer at play_index from the frame just taken.
void fill(bool fade_in) {
  if (fade_in) fade_in_step();
  else fade_out_step();
  std::uint8_t* out = out_buf(g.play_index);
  const UW words = g.samples_per_frame;
  if (g_fi.pcm == kNone) {
    silent(g.play_index);
    return;
  }
  const auto* in = static_cast<const std::uint8_t*>(dram_span(g_fi.pcm, words * 4));
  if (g.pp_mask == 0) std::memmove(out, in, words * 4);
  else gain_stage(out, in, words, g.gain);
  beep_mix_stage(out);
  if (g_fill_n < g_fill_log.size()) g_fill_log[g_fill_n++] = {g.pp_mask == 0 ? UH{0x7fff} : g.gain, g_fi.w0};
  if (g_desc != nullptr) dma_desc_set(&g_desc[g.play_index], DMA_D_COUNT, out_bytes());
  clean_d_cache_region(out, out_bytes());
  keep_last_sample(out, words);
  count_played();
  tell_adec(0x4101, g.skip_request, g.repeat_request);
  tell_adec(0x4105);
  g.skip_request = g.repeat_request = 0;
}

void silent(int i) {
  std::uint8_t* b = out_buf(i);
  std::memset(b, 0, flow().out_stride);
  clean_d_cache_region(b, out_bytes());
}

// A buffer that runs from the last played sample down to 0 in steps of 16.
void ramp(int i) {
  std::uint8_t* b = out_buf(i);
  std::int32_t s[2] = {g.last_sample[0], g.last_sample[1]};
  for (UW k = 0; k < g.samples_per_frame; ++k) {
    for (int c = 0; c < 2; ++c) {
      s[c] = s[c] > 16 ? s[c] - 16 : (s[c] < -16 ? s[c] + 16 : 0);
      auto v = static_cast<std::uint16_t>(s[c]);
      b[4 * k + 2 * c] = static_cast<std::uint8_t>(v);
      b[4 * k + 2 * c + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  clean_d_cache_region(b, out_bytes());
}

void advance_play() { g.play_index = static_cast<UB>((g.play_index + 1) % kSlots); }

void retire_pts() {
  // The marked frame has played: the A/V check may ask again.
  if (g.pts_index == g.repeat_slot) g.early_check_off = 0, g.repeat_slot = 0xff;
  if (g.pts_index == g.skip_slot) g.late_check_off = 0, g.skip_slot = 0xff;
  g.pts[g.pts_index] = kNone;
  g.pts_index = static_cast<UB>((g.pts_index + 1) % kSlots);
}

void tx_on() {
  if (g.i2s_tx_on || !g.ring_built) return;
  i2s_tx_enable();
  g.i2s_tx_on = 1;
}

void tx_off_after_fifo() {
  if (!g.i2s_tx_on) return;
  int i = 0;
  for (; i < 100; ++i) {
    UW s = 0;
    i2s_get_tx_status(&s);
    if (s & 1u) break;
    dly_tsk(10);
  }
  if (i == 100) printk("!!!!! DAI TX FIFO still not empty !!!!!");
  i2s_tx_disable();
  g.i2s_tx_on = 0;
}

// The A/V check: late audio asks ADEC to skip a frame, early audio to play
// one again; each kind once until its marked frame has played (ADEC is up
// to 16 buffers ahead, so asking every buffer would overshoot).
void av_check(UW v) {
  const UW tol = g.sync_tolerance;
  const UW offset = audio_get_ctrl()->av_offset;
  const UW k = tol + offset + tol / 2;
  const UW next = g.pts[g.pts_index];
  if (next == kNone) return;
  if (g.next_apts != kNone && next - g.next_apts > 2 * tol)
    printk("AOUT APTS Drift[%u,%u]", static_cast<unsigned>(next), static_cast<unsigned>(g.next_apts));
  g.next_apts = next;
  const UW high = next + k;
  // The window's low edge stops at 0: near the stream's start a video a
  // little behind is still in step (not early).
  const UW low = next > k ? next - k : 0;
  if (v == kNone) return;
  if (v > high) {
    ++g.late_count;
    if (!g.late_check_off) {
      g.skip_request = 1;
      g.late_check_off = 1;
    }
  } else if (v + offset >= low) {
    g.skip_request = g.repeat_request = 0;
  } else if (!g.early_check_off) {
    g.repeat_request = 1;
    g.early_check_off = 1;
    ++g.early_count;
  }
}

// ---- handlers

void on_setup(const audio_msg_t*) { build_ring(); }

// Post-process stage control: param2 0 turns the stage off, otherwise on
// with param2 - 1 as its parameter (the stages need no enable step here).
void on_stage(const audio_msg_t* m) {
  st().next_state = st().state;
  const UW bit = m->param1 & 15u;
  if (m->param2 == 0) {
    g.pp_mask = static_cast<UH>(g.pp_mask & ~(1u << bit));
  } else {
    g.pp_mask = static_cast<UH>(g.pp_mask | (1u << bit));
    g.pp_param[bit] = m->param2 - 1;
  }
}

void on_queued(const audio_msg_t*) {
  st().next_state = st().state;
  ++g.queued;
}

void release_beep_mem() {
  if (audio_get_ctrl()->beep_flow_allocated) audio_beep_flow_mem_free();
}

void stop_path(bool rate_reset, bool done);

void start(const audio_msg_t* m) {
  release_beep_mem();
  if (g_desc == nullptr) {
    // No output ring (no descriptor buffer): nothing can play, so the
    // start ends at once as a stop would, rather than wait for ticks.
    printk("AOUT: no output descriptor buffer, nothing played");
    st().next_state = 1;
    tell_adec(0x4100);
    tell_adec(0x4102);
    stop_path(true, true);
    return;
  }
  g.gain = 0;
  g.fading_out = 0;
  if (m->code == 0x1402) {
    g.fade_in_done = 1;
    g.fade_out_done = 1;
    g.fade_step = 0x1000;
  } else {
    g.fade_in_done = 0;
    g.fade_step = g.fade_step_setup;
    if (m->code == 0x1404) g.output_format = 0;
  }
  for (int i = 0; i < kSlots - 1; ++i) set_last(i, false);
  bool end = false;
  if (g.queued == 0) {
    silent(g.play_index);
    set_last(g.play_index, true);
    advance_play();
    tell_adec(0x4100);
    st().next_state = 4;
    g.end_marked = 1;
    errors() |= kUnderrun;
  } else {
    for (int i = 0; i < 4 && g.queued > 0; ++i) {
      take_frame_info();
      end = end || g_fi.end != 0;
      fill(m->code != 0x1402);
      advance_play();
    }
  }
  if (g_desc != nullptr) dma_ring_start(kRing, g_desc, kChannel, kSlots, g.stamps, 0);
  audio_clock_poll_on_0();
  if (g.decode_mode == 0) plyr_signal_audio_stop();
  else plyr_signal_sound_stop();
  if (g.decode_mode || end || st().next_state == 4) tx_on();
  audio_cmd_done_signal();
}

// The buffer after a frame that ended the stream: silent and last.
void end_after_frame() {
  silent(g.play_index);
  set_last(g.play_index, true);
  advance_play();
  tell_adec(0x4100);
  g.end_marked = 1;
  st().next_state = 4;
}

void on_play_tick(const audio_msg_t* m) {
  if (m->code != 0x5400) return;
  retire_pts();
  const bool muted = st().state == 10;
  if (!muted && g.decode_mode == 0) av_check(g.video_pts_flag ? g.video_pts : g.stamps[m->param1 % kSlots]);
  if (g.queued == 0) {
    silent(g.play_index);
    advance_play();
    tell_adec(0x4105);
    errors() |= kUnderrun;
    return;
  }
  take_frame_info();
  const bool was_done = g.fade_out_done;
  fill(!muted);
  advance_play();
  if (muted && g.fade_out_done && !was_done) tell_adec(0x4103);
  if (g_fi.end) end_after_frame();
}

void on_stop_tick(const audio_msg_t* m) {
  if (m->code != 0x5400) return;
  retire_pts();
  if (g.queued == 0) {
    ramp(g.play_index);
    set_last(g.play_index, true);
    advance_play();
    tell_adec(0x4100);
    g.gain = 0;
    st().next_state = 4;
    errors() |= kUnderrun;
    return;
  }
  take_frame_info();
  fill(false);
  const bool last = g.fade_out_done || g_fi.end;
  if (last) set_last(g.play_index, true);
  advance_play();
  if (last) {
    tell_adec(0x4100);
    st().next_state = 4;
  }
}

void on_drain_tick(const audio_msg_t* m) {
  if (m->code != 0x5400) return;
  retire_pts();
  // Pausing: the ring plays out to its last buffer; buffers filled behind
  // it would never sound, so the queued frames wait for the resume.
  if (st().state == 11 && !g.end_marked) return;
  if (g.queued == 0) {
    if (!g.end_marked || g_desc == nullptr) return;
    // Nothing left: the buffer after the last one played is silent and last.
    silent(g.play_index);
    set_last(g.play_index, true);
    advance_play();
    g.end_marked = 0;
    return;
  }
  take_frame_info();
  fill(!g.fading_out);
  advance_play();
  if (g_fi.end || g.queued == 0) {
    silent(g.play_index);
    set_last(g.play_index, true);
    advance_play();
    g.end_marked = 0;
  }
}

void begin_fade_out(UH step) {
  g.fading_out = 1;
  g.fade_step = step;
  g.fade_out_done = 0;
  g.fade_in_done = 1;
}

void on_stop(const audio_msg_t*) { begin_fade_out(st().state == 2 ? g.half_gain : 0x1000); }

void on_pause(const audio_msg_t*) {
  begin_fade_out(st().state == 2 ? g.half_gain : 0x1000);
  retire_pts();
  if (g.queued == 0) {
    ramp(g.play_index);
    g.gain = 0;
    errors() |= kUnderrun;
  } else {
    take_frame_info();
    g.fade_in_done = 1;
    fill(true);
  }
  set_last(g.play_index, true);
  advance_play();
  tell_adec(0x4100);
}

void on_end(const audio_msg_t*) {
  g.end_marked = 1;
  g.played_ms += 500;
  if (st().state == 10) dma_ring_mark_next(kRing);
}

void on_mute(const audio_msg_t*) { begin_fade_out(0x1000); }

void on_unmute(const audio_msg_t*) {
  g.fading_out = 0;
  g.fade_step = 0x1000;
  g.fade_in_done = 0;
  g.fade_out_done = 1;
  tell_adec(0x4104);
}

void clear_run_fields() {
  g.gain = 0;
  g.fade_in_done = g.fade_out_done = 0;
  g.fade_step = 0;
  g.play_index = g.pts_index = 0;
  g.queued = 0;
  g.ring_built = 0;
  g.decode_mode = 0;
  g.end_marked = 0;
  g.played_frames = 0;
  g.sample_accu = 0;
  g.late_count = g.early_count = 0;
  g.early_check_off = g.late_check_off = 0;
  g.repeat_slot = g.skip_slot = 0xff;
  g.fading_out = 0;
  g.beep_active = 0;
  g.skip_request = g.repeat_request = 0;
  g.video_pts_flag = 0;
  g.next_apts = kNone;
}

void drain_frame_infos() {
  for (int i = 0; i < 32; ++i) {
    VP_INT w = 0;
    if (prcv_dtq(ids().info_queue, &w) != E_OK) break;
    rel_mpl(ids().info_pool, reinterpret_cast<VP>(w));
    g.pts[g.play_index] = kNone;
  }
}

void drain_commands() {
  for (int i = 0; i < 64; ++i) {
    VP_INT w = 0;
    if (prcv_dtq(ids().cmd_queue, &w) != E_OK) break;
    auto* m = reinterpret_cast<audio_msg_t*>(w);
    if (!audio_msg_is_static(m)) rel_mpl(ids().msg_pool, m);
  }
}

void set_beep_done() {
  ID f = audio_get_ctrl()->event_flag;
  if (f > 0) set_flg(f, AUDIO_EV_BEEP_DONE);
}

void reset_common(UB resume) {
  clear_run_fields();
  g.last_valid_pts = kNone;
  g.video_pts = kNone;
  g.resume_state = resume;
  audio_get_ctrl()->aout_request = 0;
  g.pp_mask = static_cast<UH>(g.pp_mask & ~0x8000u);
  drain_frame_infos();
  drain_commands();
  set_beep_done();
}

void aout_reset() {
  if (flow_held() && g_desc != nullptr) {
    for (int k = 0; k < kSlots; ++k) {
      const int i = (g.play_index + k) % kSlots;
      set_last(i, true);
      silent(i);
      g.pts[i] = kNone;
    }
  }
  reset_common(1);
}

void stop_path(bool rate_reset, bool done) {
  audio_clock_poll_off_0();
  aout_reset();
  tx_off_after_fifo();
  build_ring();
  if (rate_reset) {
    g.output_rate = 48000;
    audio_apply_rate(48000, 1);
  }
  if (done) audio_cmd_done_signal();
  release_beep_mem();
}

void on_output_stopped(const audio_msg_t*) {
  if (st().state == 4) {
    if (g.sample_accu * 2 >= g.output_rate) g.played_ms += 1000;
  } else {
    tell_adec(0x4100);
  }
  tell_adec(0x4102);
  stop_path(true, true);
}

// The ring has played out. The frames ADEC queued stay queued and the
// ring is built anew over silence, so the resume plays on from them.
void on_paused(const audio_msg_t*) {
  tell_adec(0x4106);
  if (g.sample_accu * 2 >= g.output_rate) g.played_ms += 1000;
  audio_clock_poll_off_0();
  const UH queued = g.queued;
  const UB mode = g.decode_mode;
  clear_run_fields();
  g.resume_state = 12;
  g.pp_mask = static_cast<UH>(g.pp_mask & ~0x8000u);
  for (UW& p : g.pts) p = kNone;
  drain_commands();
  set_beep_done();
  tx_off_after_fifo();
  g.queued = queued;
  g.decode_mode = mode;
  build_ring();
  audio_cmd_done_signal();
  release_beep_mem();
}

void on_to_closed(const audio_msg_t*) {
  const UB from = st().state;
  stop_path(from != 1 && from != 12, from != 1 && from != 12 && from != 10);
  g.resume_state = 0;
}

void on_beep_end_closed(const audio_msg_t* m) {
  beep_end(m);
  on_to_closed(m);
}

audio_handler_t handler(int from, int to) {
  if (to == 5) return on_stage;
  if (to == 8) return on_queued;
  if (to == 7) return beep_mix;
  switch (from * 100 + to) {
    case 6: case 106: case 1206: return beep_alone;
    case 606: return beep_progress;
    case 601: case 612: return beep_end;
    case 600: return on_beep_end_closed;
    case 1: case 101: return on_setup;
    case 102: case 110: case 1202: return start;
    case 202: case 1010: return on_play_tick;
    case 303: return on_stop_tick;
    case 1111: case 404: return on_drain_tick;
    case 203: case 1003: return on_stop;
    case 211: case 1011: return on_pause;
    case 204: case 1004: return on_end;
    case 210: return on_mute;
    case 1002: return on_unmute;
    case 201: case 301: case 401: case 1001: return on_output_stopped;
    case 1112: return on_paused;
    default: break;
  }
  if (to == 0) return on_to_closed;
  return nullptr;
}

UB* class_table(int cls) {
  if (cls == 1) return g_from_adec;
  if (cls == 5) return g_from_dma;
  return nullptr;
}
int class_columns(int cls) { return cls == 1 ? 5 : 3; }

const audio_module_def_t kDef = {kStates, g_cmd, class_table, class_columns, handler};

}  // namespace

namespace audio_dec {

const audio_module_def_t* aout_def() { return &kDef; }

void aout_reset_record() {
  g = aout_record_t{};
  g.output_rate = 48000;
  g.fade_step_setup = 0x4000;
  g.half_gain = 0x4000;
  g.last_valid_pts = kNone;
  g.video_pts = kNone;
  g.next_apts = kNone;
  g.resume_state = 1;
  g.repeat_slot = g.skip_slot = 0xff;
  for (UW& p : g.pts) p = kNone;
  g_desc = nullptr;
  g_status = nullptr;
  g_fill_n = 0;
}

}  // namespace audio_dec

aout_record_t* aout_record(void) { return &g; }

unsigned aout_fill_log(aout_fill_t* out, unsigned max) {
  unsigned n = std::min(max, g_fill_n);
  for (unsigned i = 0; i < n && out != nullptr; ++i) out[i] = g_fill_log[i];
  return g_fill_n;
}
void aout_fill_log_clear(void) { g_fill_n = 0; }

void aout_set_volume(UW level) {
  level = std::min<UW>(level, 64);
  {
    ModuleLock lock(AUDIO_T_AOUT);
    g.volume_gain = static_cast<UH>(level == 64 ? 32767 : level * 512);
  }
  if (level != 0) audio_send_cmd(AUDIO_T_AOUT, 0x401, 0, level + 1);
}

void aout_set_fade_steps(UH fade_in, UH fade_out) {
  const UB group = audio_clk_setting[1];
  const UB row = static_cast<UB>((g.codec_type >> 4) > 7 ? 0 : g.codec_type >> 4);
  const UB ratio = audio_get_ctrl()->rate_ratio;
  const UH in = audio_fade_step(fade_in, g.volume_gain, group, row, ratio);
  const UH out = audio_fade_step(fade_out, g.volume_gain, group, row, ratio);
  {
    ModuleLock lock(AUDIO_T_AOUT);
    g.fade_step_setup = in;
  }
  ModuleLock lock(AUDIO_T_AOUT);
  g.half_gain = out;
}

void aout_set_half_gain(void) {
  ModuleLock lock(AUDIO_T_AOUT);
  g.half_gain = static_cast<UH>(g.gain >> 1);
}

void aout_request_set(void) { audio_get_ctrl()->aout_request = 1; }

void aout_get_played_ms(UW* out) {
  if (out == nullptr) return;
  ModuleLock lock(AUDIO_T_AOUT);
  *out = g.interface_mode != 0 ? g.played_ms / 2 : g.played_ms;
}

void aout_set_video_pts(UW pts) {
  ModuleLock lock(AUDIO_T_AOUT);
  g.video_pts = pts;
  g.video_pts_flag = 1;
  if (audio_dec::adec_synced()) tx_on();
}

// The arm fires once, at the first picture: its PTS is a moment of the
// video, not its clock. Kept as the video time, it would hold the A/V check
// at that picture and have every later buffer played twice as "early"; the
// check goes on reading the DMA report words (the picture on show).
void aout_start_on_arm(std::uint32_t) {
  ModuleLock lock(AUDIO_T_AOUT);
  if (audio_dec::adec_synced()) tx_on();
}

void aout_get_state(UB* out) {
  if (out != nullptr) *out = audio_enc::module_state(AUDIO_T_AOUT);
}

UB aout_get_beep_active(void) {
  ModuleLock lock(AUDIO_T_AOUT);
  return g.beep_active;
}

void aout_reset_pts_queue(void) {
  g.play_index = 0;
  g.queued = 0;
  for (int i = 0; i < 32; ++i) {
    const bool took = take_frame_info();
    g.pts[g.play_index] = kNone;
    if (!took) break;
    dly_tsk(10);
  }
}

void aout_get_output_rate(std::uint32_t* rate) {
  if (rate == nullptr) return;
  ModuleLock lock(AUDIO_T_AOUT);
  *rate = g.output_rate;
}

namespace audio_dec {

void aout_after(const audio_msg_t* msg, bool ran) {
  if (msg->code == 0x405 && !ran) beep_refused();
  if (msg->code != 0x5402) return;
  bootup_beep_release();
  g.i2s_tx_on = 0;
  i2s_tx_disable();
  g.beep_active = 0;
  set_beep_done();
}

void aout_set_beep_return(UB state) { g_from_dma[6 * 3 + 1] = state; }

}  // namespace audio_dec
