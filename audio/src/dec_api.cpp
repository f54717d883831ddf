// The audio control API, decode side, and the decode flow memory.
#include <algorithm>

#include "audio/adda.h"
#include "audio/beep.h"
#include "audio/frames.h"
#include "audio/rate.h"
#include "codec/ac3_dec.h"
#include "dec_internal.h"
#include "soc/dram.h"
#include "sys/i2s.h"
#include "sys/pending.h"
#include "sys/printk.h"

namespace {

using namespace audio_dec;
using audio_enc::module_state;
using audio_enc::poll_until;

Flow g_flow{};
// The addresses as the pool returned them. Release needs these, since out_base is moved forward
// from its block's start.
VP g_pcm_raw = nullptr;
VP g_out_raw = nullptr;
VP g_bs_raw = nullptr;

// The two states are read one after the other without a lock, so a module may move on between the
// reads.
bool both(UB adec, UB aout) { return module_state(AUDIO_T_ADEC) == adec && module_state(AUDIO_T_AOUT) == aout; }

void send_start() {
  // A start is accepted only with both modules stopped (state 1). Only ADEC gets the command; a
  // pending mute request turns 0x101 into 0x109.
  if (!both(1, 1)) {
    printk("I am running......don't push me");
    return;
  }
  audio_reclaim_rate(1);
  audio_send_cmd(AUDIO_T_ADEC, audio_get_ctrl()->mute_request ? 0x109 : 0x101, 0, 0);
}

}  // namespace

namespace audio_dec {

// The hardware may settle on another rate than asked for: a request for 44100 that ends at 48000
// returns 48000 and sets rate_differs. It takes AOUT's lock itself, so the caller must not hold
// it.
UW output_apply_rate(UW rate) {
  audio_apply_rate(rate, 1);
  const UW used = audio_get_used_rate();
  ModuleLock lock(AUDIO_T_AOUT);
  aout_record_t& o = *aout_record();
  o.output_rate = used;
  o.rate_differs = used != rate;
  return used;
}

Flow& flow() { return g_flow; }
bool flow_held() { return audio_get_ctrl()->dec_flow_allocated != 0 && g_flow.out_base != nullptr; }
// Forgets the pointers without releasing the blocks; dec_flow_mem_free is the call that gives
// memory back.
void dec_flow_reset() {
  g_flow = Flow{};
  g_pcm_raw = g_out_raw = g_bs_raw = nullptr;
}

// Holds the module's mutex for the enclosing scope. With a bad slot or a mutex that was never
// created it neither locks nor unlocks.
ModuleLock::ModuleLock(int slot) : mtx_(audio_module_ids(slot) ? audio_module_ids(slot)->mutex : -1) {
  if (mtx_ > 0) loc_mtx(mtx_);
}
ModuleLock::~ModuleLock() {
  if (mtx_ > 0) unl_mtx(mtx_);
}

}  // namespace audio_dec

// ---- flow memory

// 16 PCM buffers of stereo pair words, AOUT's 16 output buffers and ADEC's
// 8 KB bitstream work block.
void audio_dec_flow_mem_alloc(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  const adec_record_t& a = *adec_record();
  aout_record_t& o = *aout_record();
  // Output format 1 needs 8 more samples per buffer. Both records must already be filled in when
  // this runs.
  const UW frame = a.samples_per_frame + (o.output_format == 1 ? 8 : 0);
  // Channels count only when the interface mode is set, and a channel count of 0 is taken as 1.
  const UW channels = a.interface_mode != 0 ? std::max<UW>(a.channels, 1) : 1;
  const UW n = o.samples_per_frame;
  o.odd = static_cast<UB>(n & 1);
  // The odd sample is padded so that each stride stays a multiple of 8: n = 1024 gives 4128, n =
  // 1025 gives 4100 + 4 + 32 = 4136.
  const UW stride = n * 4 + o.odd * 4u + 0x20;
  if (c.dec_flow_allocated) {
    // Buffers that hold the new frames are kept; smaller ones would be
    // overrun by every decoded frame, so they are taken anew (the set-up
    // only reaches here with both modules stopped or closed).
    if (g_flow.pcm_bytes >= channels * frame * 4 && g_flow.out_stride >= stride) {
      printk("audio decode flow mem had been allocated");
      return;
    }
    audio_dec_flow_mem_free();
  }
  auto take = [&](UW bytes, UW bit) -> VP {
    VP p = nullptr;
    if (c.cached_heap <= 0 || pget_mpl(c.cached_heap, bytes, &p) != E_OK) {
      c.mem_errors |= bit;
      return nullptr;
    }
    return p;
  };
  // 64 is 4 bytes per sample times 16 buffers: one channel of 1024 samples takes 65536 bytes, 4096
  // per buffer.
  VP pcm = take(channels * frame * 64, 0x10000u);
  // Each of the 16 slots is given 0x28 bytes more than the stride, 640 in all, which covers the up
  // to 8 bytes lost when out_base is aligned.
  VP out = take(((n + (n & 1)) * 4 + 0x48) * 16, 0x20000u);
  VP bs = take(0x2000, 0x40000u);
  // All three or none: whatever was obtained goes back, and dec_flow_allocated stays 0 so that
  // flow_held reports false.
  if (pcm == nullptr || out == nullptr || bs == nullptr) {
    for (VP p : {pcm, out, bs})
      if (p != nullptr) rel_mpl(c.cached_heap, p);
    return;
  }
  g_pcm_raw = pcm;
  g_out_raw = out;
  g_bs_raw = bs;
  c.dec_pcm_block = pcm;
  c.dec_desc_block = out;
  g_flow.pcm_bytes = channels * frame * 4;
  for (int i = 0; i < kSlots; ++i) g_flow.pcm[i] = static_cast<std::uint8_t*>(pcm) + i * g_flow.pcm_bytes;
  // Moves to the next multiple of 8, always by at least one byte: an address ending in 0 becomes
  // 8, one ending in 5 also becomes 8.
  g_flow.out_base = static_cast<std::uint8_t*>(dram_ptr((dram_addr(out) & ~7u) + 8));
  g_flow.out_stride = stride;
  g_flow.bs_work = static_cast<std::uint8_t*>(bs);
  audio_module_ids(AUDIO_T_ADEC)->buf_index = -1;
  audio_module_ids(AUDIO_T_AOUT)->buf_index = -1;
  c.dec_flow_allocated = 1;
}

void audio_dec_flow_mem_free(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (!c.dec_flow_allocated) {
    printk("audio decode flow mem had been released");
    return;
  }
  for (VP p : {g_pcm_raw, g_out_raw, g_bs_raw})
    if (p != nullptr) rel_mpl(c.cached_heap, p);
  g_pcm_raw = g_out_raw = g_bs_raw = nullptr;
  c.dec_pcm_block = c.dec_desc_block = nullptr;
  // Cleared together with the raw pointers, so a second free only prints its message.
  g_flow = Flow{};
  c.dec_flow_allocated = 0;
  audio_module_ids(AUDIO_T_ADEC)->buf_index = -1;
  audio_module_ids(AUDIO_T_AOUT)->buf_index = -1;
}

// ---- decode side

int adec_setup_check(void) {
  if (audio_beep_wait_alone_end() != 0) {
    printk("audio decode set-up refused: the beep does not end");
    return -1;
  }
  // A set-up rewrites the frame size and may re-size the buffers the
  // running modules fill and play: only stopped or closed ones take it.
  const UB dec = module_state(AUDIO_T_ADEC), out = module_state(AUDIO_T_AOUT);
  // State 0 is closed and 1 is stopped.
  if (dec <= 1 && out <= 1) return 0;
  printk("audio decode set-up refused: ADEC %d AOUT %d not stopped", static_cast<int>(dec), static_cast<int>(out));
  return -1;
}

// Fills both records, sets the rate, sizes the buffers and queues the set-up commands. A null or
// refused set-up returns silently with nothing changed, so callers needing to know ask
// adec_setup_check first. The modules act on the commands later, in their own tasks.
void adec_setup(const adec_setup_t* s) {
  if (s == nullptr || adec_setup_check() != 0) return;
  adec_record_t& a = *adec_record();
  aout_record_t& o = *aout_record();
  const UW rate = s->rate == 0 ? 48000 : s->rate;
  const audio_frame_info_t fi = audio_dec_frame_info(s->codec);
  // Only codecs of row 6 may bring their own frame length, and only a non-zero one; otherwise the
  // codec's table value counts.
  const UW samples = s->codec >> 4 == 6 && s->adpcm_samples != 0 ? s->adpcm_samples : fi.samples;
  {
    // The two module locks are taken in turn and never nested, so no lock order can deadlock here.
    ModuleLock lock(AUDIO_T_AOUT);
    o.codec_type = s->codec;
    o.output_format = s->decode_mode == 1 ? 0 : s->output_format;
    o.decode_mode = s->decode_mode;
    o.samples_per_frame = samples;
  }
  {
    ModuleLock lock(AUDIO_T_ADEC);
    a.decode_mode = s->decode_mode;
    // Mode 1 starts out marked as synchronised; other modes leave these two fields as they were.
    if (s->decode_mode == 1) {
      a.first_video_pts = 1;
      a.av_synced = 1;
    }
    a.bits_object = s->obj;
    a.codec_type = s->codec;
    a.format = s->format;
    a.channels = s->channels;
    a.option = s->option;
    a.option_word = s->option_word;
    a.sample_rate = rate;
    a.prefill_deadline = s->prefill_deadline;
    a.samples_per_frame = samples;
    a.bitstream_size = audio_dec_frame_bs_size(s->codec, s->decode_mode);
  }
  // The sync limits below use the rate really in effect, not the one requested.
  const UW used = output_apply_rate(rate);
  const UB mode = audio_interface_channel_mode();
  {
    ModuleLock lock(AUDIO_T_AOUT);
    o.interface_mode = mode;
    o.sync_tolerance = audio_sync_limit(used, s->codec);
  }
  {
    ModuleLock lock(AUDIO_T_ADEC);
    a.interface_mode = mode;
    a.apts_drift_limit = audio_sync_limit(used, s->codec);
    a.last_apts = 0;
  }
  if (s->codec == AUDIO_CODEC_AC3) {
    // The record's AC-3 fields in the decoder's order: six bytes, three
    // halfwords, three words, the byte order; the print switch is cleared.
    auto& d = ac3dec_cfg;
    d.karaoke_mode = s->ac3_b[0];
    d.compression_mode = s->ac3_b[1];
    d.stereo_mode = s->ac3_b[2];
    d.dualmono_mode = s->ac3_b[3];
    d.output_mode = s->ac3_b[4];
    d.lfe_output = s->ac3_b[5];
    d.channel_order = s->ac3_h[0];
    d.pcm_bits = s->ac3_h[1];
    d.output_channels = s->ac3_h[2];
    d.boost_scale = static_cast<std::int32_t>(s->ac3_w[0]);
    d.cut_scale = static_cast<std::int32_t>(s->ac3_w[1]);
    d.pcm_scale = static_cast<std::int32_t>(s->ac3_w[2]);
    d.byte_order = s->ac3_last;
    d.warning_print = 0;
  }
  aout_set_fade_steps(s->fade_in, s->fade_out);
  // Has to follow the record updates above, since it computes its sizes from them.
  audio_dec_flow_mem_alloc();
  // The last clip's end or close lowered AOUT's request flag: the new clip
  // raises it, or AOUT would pass its set-up and start by.
  aout_request_set();
  audio_send_cmd(AUDIO_T_ADEC, 0x100, 0, 0);
  audio_send_cmd(AUDIO_T_AOUT, 0x400, 0, 0);
}

void adec_start(void) { send_start(); }

// Only a mode 1 clip with both modules paused (6 and 12) gets the resume command. Anything else is
// treated as a start, which is refused unless both are stopped.
void adec_resume(void) {
  if (adec_record()->decode_mode == 1 && both(6, 12)) audio_send_cmd(AUDIO_T_ADEC, 0x106, 0, 0);
  else send_start();
}

void adec_stop(void) {
  if (audio_get_ctrl()->decode_bypass) {
    // Nothing is sent to a module on this path, so command-done is raised here; otherwise a caller
    // waiting for it would hang.
    audio_cmd_done_signal();
  } else if (both(1, 1)) {
    audio_cmd_done_signal();
    printk("Audio Block Already Stopped");
  } else {
    // A stop is addressed to AOUT, whereas a start goes to ADEC.
    audio_send_cmd(AUDIO_T_AOUT, 0x403, 0, 0);
  }
}

void adec_stop_fast(void) {
  // Must precede the stop so the reduced gain is in place when AOUT handles it.
  aout_set_half_gain();
  adec_stop();
}

void adec_pause(void) {
  // Only mode 1 can be held in place; other modes are stopped, and adec_resume then starts them
  // anew.
  if (adec_record()->decode_mode != 1) {
    adec_stop();
  } else if (both(6, 12)) {
    audio_cmd_done_signal();
    printk("Audio Block Already paused");
  } else {
    audio_send_cmd(AUDIO_T_AOUT, 0x40a, 0, 0);
  }
}

void adec_close(void) {
  // With the flag down AOUT would discard 0x404 and never reach the closed state waited for below.
  aout_request_set();
  audio_send_cmd(AUDIO_T_ADEC, 0x103, 0, 0);
  audio_send_cmd(AUDIO_T_AOUT, 0x404, 0, 0);
  // A module still open may still fill or play these buffers: they are
  // kept (a later set-up takes them over) rather than handed back.
  if (adec_wait_closed() == 0) audio_dec_flow_mem_free();
  else printk("audio decode flow mem kept: ADEC/AOUT not closed");
  audio_reclaim_rate(0);
}

void adec_kick(void) { audio_send_cmd(AUDIO_T_ADEC, 0x104, 0, 0); }

// The waits return 0 once the state is reached. The pairs are ADEC and AOUT: 0/0 closed, 1/1
// stopped, 6/12 paused.
int adec_wait_closed(void) { return poll_until([] { return both(0, 0); }, 100, 30); }
int adec_wait_stopped(void) { return poll_until([] { return both(1, 1); }, 300, 20); }
int adec_wait_paused(void) { return poll_until([] { return both(6, 12); }, 300, 20); }
// 5/10 counts as started too, since a start under a mute request leads to the muted states.
int adec_wait_started(void) { return poll_until([] { return both(2, 2) || both(5, 10); }, 100, 10); }
int adec_wait_muted(void) {
  return poll_until(
      [] {
        UB s = module_state(AUDIO_T_ADEC);
        // A stopped or closed decoder passes as muted, so muting without a clip does not run into
        // the time limit.
        return s == 5 || s == 1 || s == 0;
      },
      100, 30);
}
// Closed modules also count as busy: only 1/1 gives 0.
int adec_is_busy(void) { return both(1, 1) ? 0 : 1; }
// Zero is the answer for "paused" here, the reverse of adec_is_open.
int adec_is_paused(void) { return both(6, 12) ? 0 : 1; }
int adec_is_open(void) { return module_state(AUDIO_T_ADEC) != 0 || module_state(AUDIO_T_AOUT) != 0 ? 1 : 0; }

void aout_start_alt(void) {
  aout_request_set();
  audio_send_cmd(AUDIO_T_AOUT, 0x409, 0, 0);
}

void audio_mute_nowait(void) {
  // The flag outlives the command: send_start reads it, so a clip started later begins muted as
  // well.
  audio_get_ctrl()->mute_request = 1;
  audio_send_cmd(AUDIO_T_AOUT, 0x407, 0, 0);
}
void audio_unmute_nowait(void) {
  audio_get_ctrl()->mute_request = 0;
  audio_send_cmd(AUDIO_T_AOUT, 0x408, 0, 0);
}

void audio_mute(void) {
  audio_mute_nowait();
  if (adec_wait_muted() == 0) printk("[ADEC/AOUT]Its at mute status");
  else printk("[ADEC/AOUT]Its not at mute status");
  // Done whether or not the wait succeeded, so the output is silenced even if the modules did not
  // follow.
  aud_adda_dac_mute();
}

void audio_unmute(void) {
  audio_unmute_nowait();
  aud_adda_dac_unmute();
}

void audio_sync_report(void) {
  // The records are read without their locks, so the printed values may belong to different
  // frames.
  printk("[ADEC] Last Valid PTS = %x", static_cast<unsigned>(adec_record()->current_apts));
  printk("[ADEC] Frame Count = %d", static_cast<int>(adec_record()->decoded_frames));
  printk("[AOUT] Last Valid PTS = %x", static_cast<unsigned>(aout_record()->next_apts));
}

// ---- the mode layer's names

void adec_setup_stream(void) {}
void adec_hold(void) { adec_pause(); }

// ---- the player's signals (the player is not in this firmware yet)

void plyr_signal_audio_stop(void) { pending_note("plyr_signal_audio_stop"); }
void plyr_signal_sound_stop(void) { pending_note("plyr_signal_sound_stop"); }
void plyr_signal_audio_out_idle(void) { pending_note("plyr_signal_audio_out_idle"); }
