// The encode side of the audio control API: the recording's set-up, the
// start and stop calls, the waits on the two module states, the encode
// flow memory, and the names the DSP mode layer calls them by.
#include <algorithm>
#include <array>

#include "audio/adda.h"
#include "audio/beep.h"
#include "audio/dec.h"
#include "audio/frames.h"
#include "audio/rate.h"
#include "enc_internal.h"
#include "sys/i2s.h"
#include "sys/printk.h"

namespace {

using namespace audio_enc;

Flow g_flow{};
void* g_pcm_raw = nullptr;  // the blocks as taken from the heap
void* g_raw_raw = nullptr;

constexpr std::array<UH, 4> kInputGain = {0x20d0, 0x1250, 0x9da, 0x524};

// Samples per frame of a codec type (AAC by its mode row).
UW frame_samples(UB codec, UW rate, UB channels) {
  switch (codec >> 4) {
    // G.711: the encoder table's frame (2048 stereo samples would overrun
    // its 3072-byte slots).
    case 1: return audio_enc_frame_info(codec).samples;
    case 2: {
      aac_mode_row_t row{};
      return aenc_aac_row(codec, rate, channels, &row) ? row.samples : 1024;
    }
    default: return audio_enc_frame_info(codec).samples;
  }
}

bool started() {
  UB e = module_state(AUDIO_T_AENC), i = module_state(AUDIO_T_AIN);
  return (e == 2 && i == 2) || (e == 5 && i == 7);
}

}  // namespace

namespace audio_enc {

Flow& flow() { return g_flow; }

UB module_state(int slot) {
  const audio_module_ids_t* id = audio_module_ids(slot);
  if (id == nullptr || id->mutex <= 0) return audio_module_state(slot)->state;
  loc_mtx(id->mutex);
  UB s = audio_module_state(slot)->state;
  unl_mtx(id->mutex);
  return s;
}

void put_le32(std::uint8_t* p, UW v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace audio_enc

// ---- flow memory

// 16 PCM blocks (one 32-bit word a frame, two for AC-3, whatever the
// channel count: AIN always writes both) and 16 raw capture buffers (two
// words a frame, with room for drift correction).
void audio_enc_flow_mem_alloc(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  const UW block = ain_record()->block;
  const UW raw_frames_a_block = std::max(ain_record()->raw_block, block);
  const UW pcm_bytes = (c.enc_codec_type == AUDIO_CODEC_AC3 ? 8 : 4) * block;
  const UW raw_stride = (raw_frames_a_block + drift_room(raw_frames_a_block)) * 8;
  if (c.enc_flow_allocated) {
    // Kept only while its blocks still hold the recording's (a decimated
    // rate needs longer raw buffers with the same codec).
    if (c.enc_codec_type == c.enc_flow_codec_type && g_flow.pcm_bytes >= pcm_bytes &&
        g_flow.raw_stride >= raw_stride) {
      printk("audio encode flow mem had been allocated");
      return;
    }
    audio_enc_flow_mem_free();
  }
  c.enc_flow_codec_type = c.enc_codec_type;
  g_flow.pcm_bytes = pcm_bytes;
  g_flow.raw_stride = raw_stride;
  VP pcm = nullptr, raw = nullptr;
  if (c.cached_heap <= 0 || pget_mpl(c.cached_heap, (g_flow.pcm_bytes + 0x20) * kBlocks, &pcm) != E_OK) {
    c.mem_errors |= 0x100u;
    pcm = nullptr;
  }
  if (c.cached_heap <= 0 || pget_mpl(c.cached_heap, g_flow.raw_stride * kBlocks + 0x28, &raw) != E_OK) {
    c.mem_errors |= 0x200u;
    raw = nullptr;
  }
  if (pcm == nullptr || raw == nullptr) {
    if (pcm != nullptr) rel_mpl(c.cached_heap, pcm);
    if (raw != nullptr) rel_mpl(c.cached_heap, raw);
    g_flow = Flow{};
    return;
  }
  g_pcm_raw = pcm;
  g_raw_raw = raw;
  c.enc_pcm_block = pcm;
  c.enc_desc_block = raw;
  for (int i = 0; i < kBlocks; ++i)
    g_flow.pcm[i] = static_cast<std::uint8_t*>(pcm) + static_cast<std::size_t>(i) * (g_flow.pcm_bytes + 0x20);
  audio_module_ids(AUDIO_T_AENC)->buf_index = -1;
  audio_module_ids(AUDIO_T_AIN)->buf_index = -1;
  c.enc_flow_allocated = 1;
}

void audio_enc_flow_mem_free(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (!c.enc_flow_allocated) {
    printk("audio encode flow mem had been released");
    return;
  }
  rel_mpl(c.cached_heap, g_pcm_raw);
  rel_mpl(c.cached_heap, g_raw_raw);
  g_pcm_raw = g_raw_raw = nullptr;
  c.enc_pcm_block = c.enc_desc_block = nullptr;
  g_flow = Flow{};
  c.enc_flow_allocated = 0;
  audio_module_ids(AUDIO_T_AENC)->buf_index = -1;
  audio_module_ids(AUDIO_T_AIN)->buf_index = -1;
}

// ---- rates and flags

namespace {
// Input and output share the codec chip's one sample clock: a side that is
// capturing or playing keeps it, and the other side runs at its rate.
bool other_side_holds_clock(int direction) {
  const UB s = audio_module_state(direction == 0 ? AUDIO_T_AOUT : AUDIO_T_AIN)->state;
  return s > 1;
}
}  // namespace

void audio_apply_rate(UW rate, int direction) {
  if (rate == 0) rate = 48000;
  const UW before = audio_get_used_rate();
  if (other_side_holds_clock(direction)) {
    UB spare = 0;
    if (aud_adda_fit_rate(rate, &spare) != before)
      printk("audio: %s keeps %u Hz (the %s runs at it), %u Hz not applied", direction == 0 ? "input" : "output",
             static_cast<unsigned>(before), direction == 0 ? "output" : "input", static_cast<unsigned>(rate));
    return;
  }
  audio_set_sample_rate(rate);
  audio_beep_follow_rate();
  if (audio_get_used_rate() == before) return;
  audio_pll_update();
  aud_adda_set_rate();
}

// A side set up but idle gives the clock up to the other side's set-up;
// its start, or the other side's close, puts the rate its set-up took back
// (unless the other side is running by then).
void audio_reclaim_rate(int direction) {
  const UB s = audio_module_state(direction == 0 ? AUDIO_T_AIN : AUDIO_T_AOUT)->state;
  if (s != 1) return;
  const UW rate = direction == 0 ? ain_record()->rate : aout_record()->output_rate;
  if (rate != 0 && rate != audio_get_used_rate()) audio_apply_rate(rate, direction);
}

void audio_cmd_done_signal(void) {
  ID f = audio_get_ctrl()->event_flag;
  if (f > 0) set_flg(f, AUDIO_EV_CMD_DONE);
}
void audio_cmd_done_clear(void) {
  ID f = audio_get_ctrl()->event_flag;
  if (f > 0) clr_flg(f, ~static_cast<FLGPTN>(AUDIO_EV_CMD_DONE));
}

// ---- encode side

namespace {

// A set-up rewrites the block length and may re-size the capture buffers
// under the running DMA: only stopped or closed modules take it.
bool refused_while_running(const char* what, bool with_aenc) {
  const UB enc = module_state(AUDIO_T_AENC), in = module_state(AUDIO_T_AIN);
  if (in <= 1 && (!with_aenc || enc <= 1)) return false;
  printk("%s refused: AENC %d AIN %d not stopped", what, static_cast<int>(enc), static_cast<int>(in));
  return true;
}

// The input runs at the rate the codec chip took. A request the chip does
// not run is flagged; below the used rate the blocks are decimated to the
// nearest of 2/3 and 1/3 of it (ties keep the higher), above it nothing can
// be made up and the blocks carry the used rate. Returns the rate they carry.
UW set_input_rate(ain_record_t& a, UW requested, UW used, UW block) {
  a.rate = used;
  a.decimate = requested != used ? 1 : 0;
  UB kind = 0;
  UW carried = used;
  if (requested < used) {
    for (UB k : {UB{1}, UB{2}}) {
      const UW r = k == 1 ? used * 2 / 3 : used / 3;
      const UW dist = r > requested ? r - requested : requested - r;
      if (dist < (carried > requested ? carried - requested : requested - carried)) carried = r, kind = k;
    }
  }
  a.decimate_kind = kind;
  a.block = block;
  a.raw_block = audio_enc::raw_frames(block, kind);
  return carried;
}

// The capture buffers; a decimated capture needs up to three times the
// input a block, and when the audio heap cannot hold that the input is
// captured undecimated at the used rate (its frames say so) rather than
// not at all. False when it fell back.
bool take_flow_memory(ain_record_t& a, UW used) {
  audio_enc_flow_mem_alloc();
  if (audio_get_ctrl()->enc_flow_allocated || a.decimate_kind == 0) return true;
  printk("audio encode: no room to decimate %u-frame blocks, capturing at %u Hz", static_cast<unsigned>(a.block),
         static_cast<unsigned>(used));
  {
    const audio_module_ids_t& id = *audio_module_ids(AUDIO_T_AIN);
    if (id.mutex > 0) loc_mtx(id.mutex);
    a.decimate_kind = 0;
    a.raw_block = a.block;
    if (id.mutex > 0) unl_mtx(id.mutex);
  }
  // The failed first take is not an error of the capture that follows.
  audio_get_ctrl()->mem_errors &= ~0x300u;
  audio_enc_flow_mem_alloc();
  return false;
}

}  // namespace

int aenc_setup_check(UW rate) {
  // A lone beep holds the sample clock: a recording at another rate would
  // be set up at the beep's. One at the clock's rate need not wait (a record
  // key's own beep would delay the recording's start).
  const UW want = rate == 0 ? 48000 : rate;
  if (want != audio_get_used_rate() && audio_beep_wait_alone_end() != 0) {
    printk("audio encode set-up refused: the beep does not end");
    return -1;
  }
  return refused_while_running("audio encode set-up", true) ? -1 : 0;
}

void aenc_setup(const audio_enc_setup_t* s) {
  if (s == nullptr || aenc_setup_check(s->rate) != 0) return;
  audio_ctrl_t& c = *audio_get_ctrl();
  const UW rate = s->rate == 0 ? 48000 : s->rate;
  const UB channels = s->channels == 0 ? 2 : std::min<UB>(s->channels, 2);
  c.enc_codec_type = s->codec;
  c.interface_option = s->interface_option;
  audio_apply_rate(rate, 0);
  const UW used = audio_get_used_rate();
  const UW samples = frame_samples(s->codec, rate, channels);
  aenc_record_t& e = *aenc_record();
  ain_record_t& a = *ain_record();
  UW carried = used;
  {
    const audio_module_ids_t& id = *audio_module_ids(AUDIO_T_AIN);
    if (id.mutex > 0) loc_mtx(id.mutex);
    a.codec = s->codec;
    carried = set_input_rate(a, rate, used, samples);
    a.words_per_frame = 2;
    a.channel_mode = 2;
    a.capture_only = 0;
    a.rx_at_start = 1;
    if (id.mutex > 0) unl_mtx(id.mutex);
  }
  {
    const audio_module_ids_t& id = *audio_module_ids(AUDIO_T_AENC);
    if (id.mutex > 0) loc_mtx(id.mutex);
    e.rate = rate;
    e.frame_rate = carried;
    e.codec = s->codec;
    e.setup_flag = s->option;
    e.mode = s->codec & 0xf;
    e.obj = s->obj;
    e.channels = channels;
    e.samples = samples;
    e.quality = s->quality & 3;
    e.bit_rate = s->bit_rate;
    const bool ac3 = s->codec == AUDIO_CODEC_AC3;
    e.ac3_mode = ac3 ? s->ac3_param : 0;
    e.ac3_bit_rate = ac3 ? s->ac3_bit_rate : 0;
    e.ac3_drc = ac3 ? s->ac3_param2 : 0;
    if (id.mutex > 0) unl_mtx(id.mutex);
  }
  ain_set_gain_from_level(s->fade_in, s->fade_out);
  if (!take_flow_memory(a, used)) e.frame_rate = used;
  // The A/V monitor's corrections (ain_adjust_samples) reach the recording
  // only while drift correction is on.
  ain_set_drift_shift(s->drift_shift == 0 ? AUDIO_ENC_DRIFT_SHIFT : s->drift_shift);
  audio_cmd_done_signal();
  audio_send_cmd(AUDIO_T_AENC, 0x200, 0, 0);
  audio_send_cmd(AUDIO_T_AIN, 0x300, 0, 0);
}

void ain_open_capture(const ain_capture_cfg_t* cfg) {
  if (cfg == nullptr || refused_while_running("audio capture set-up", false)) return;
  const UW rate = cfg->rate == 0 ? 48000 : cfg->rate;
  audio_apply_rate(rate, 0);
  const UW used = audio_get_used_rate();
  ain_record_t& a = *ain_record();
  {
    const audio_module_ids_t& id = *audio_module_ids(AUDIO_T_AIN);
    if (id.mutex > 0) loc_mtx(id.mutex);
    a.config = cfg->config;
    a.codec = 0;
    set_input_rate(a, rate, used, frame_samples(cfg->codec, rate, 2));
    a.rx_at_start = 1;
    a.words_per_frame = 2;
    a.channel_mode = 2;
    a.capture_only = 1;
    a.fade_in_step = a.fade_out_step = 0x7fff;
    if (id.mutex > 0) unl_mtx(id.mutex);
  }
  audio_get_ctrl()->enc_codec_type = cfg->codec;
  take_flow_memory(a, used);
  ain_set_drift_shift(cfg->drift_shift);
  audio_cmd_done_signal();
  audio_send_cmd(AUDIO_T_AIN, 0x300, 0, 0);
}

void aenc_start(void) { audio_send_cmd(AUDIO_T_AENC, 0x202, 0, 0); }
void aenc_start_pair(void) {
  audio_reclaim_rate(0);
  audio_send_cmd(AUDIO_T_AENC, 0x205, 0, 0);
  audio_send_cmd(AUDIO_T_AIN, 0x309, 0, 0);
}
void ain_start(void) {
  audio_reclaim_rate(0);
  audio_send_cmd(AUDIO_T_AIN, audio_get_ctrl()->input_mute ? 0x307 : 0x302, 0, 0);
}
void ain_stop(void) { audio_send_cmd(AUDIO_T_AIN, 0x303, 0, 0); }

void aenc_close(void) {
  audio_send_cmd(AUDIO_T_AENC, 0x203, 0, 0);
  audio_send_cmd(AUDIO_T_AIN, 0x304, 0, 0);
  // A module still open may still capture or encode into these buffers.
  if (aenc_wait_closed() == 0) audio_enc_flow_mem_free();
  else printk("audio encode flow mem kept: AENC/AIN not closed");
  audio_reclaim_rate(1);
}

int aenc_wait_closed(void) {
  return poll_until([] { return module_state(AUDIO_T_AENC) == 0 && module_state(AUDIO_T_AIN) == 0; }, 100, 10);
}
int aenc_wait_stopped(void) {
  return poll_until([] { return module_state(AUDIO_T_AENC) == 1 && module_state(AUDIO_T_AIN) == 1; }, 100, 10);
}
int aenc_wait_started(void) { return poll_until(started, 100, 10); }
int aenc_wait_idle(void) {
  return poll_until(
      [] {
        UB e = module_state(AUDIO_T_AENC);
        return e == 5 || e == 1 || e == 0;
      },
      100, 30);
}

std::uint32_t audio_enc_frame_bs_size_api(int type) { return audio_enc_frame_bs_size(type); }

void ain_mute(int level) {
  audio_get_ctrl()->input_mute = 1;
  ain_record()->target_gain = kInputGain[static_cast<std::size_t>(level) & 3];
  audio_send_cmd(AUDIO_T_AIN, 0x306, 0, 0);
}

void ain_unmute(int level) {
  audio_get_ctrl()->input_mute = 0;
  ain_record()->target_gain = kInputGain[static_cast<std::size_t>(level) & 3];
  audio_send_cmd(AUDIO_T_AENC, 0x204, 0, 0);
  audio_send_cmd(AUDIO_T_AIN, 0x308, 0, 0);
}

// ---- the mode layer's names

void ain_start_on_arm(void) { ain_start(); }
void aenc_start_prepare(void) {}
void aenc_start_run(void) {}
void aenc_stop(void) { ain_stop(); }
int aenc_stop_final(void) { return aenc_wait_stopped(); }
