// ADEC: the decode end. Takes the player's encoded frames from its IAV
// bitstream object, lines the first one up with the first video frame,
// decodes into the 16 PCM buffers of the decode flow memory and hands each
// filled buffer to AOUT.
#include <algorithm>
#include <array>
#include <cstring>

#include "audio/clock.h"
#include "codec/aac_dec.h"
#include "codec/ac3_dec.h"
#include "audio/g711.h"
#include "codec/adpcm.h"
#include "codec/mpeg_dec.h"
#include "dec_internal.h"
#include "dsp/iavobj.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/mqueue.h"
#include "sys/printk.h"

namespace {

using namespace audio_dec;

constexpr UB X = AUDIO_ST_NOT_ALLOWED;
constexpr int kStates = 7;
constexpr int kTries = 128;
constexpr UW kNone = 0xffffffffu;

adec_record_t g{};

UB g_cmd[kStates][11] = {
    {1, X, X, X, X, X, X, X, X, X, 0},  // 0 closed
    {1, 2, X, 0, X, X, X, X, X, 5, 0},  // 1 stopped
    {X, X, X, X, 2, 2, 2, 2, 2, X, 0},  // 2 playing
    {X, X, X, X, 3, 3, 3, 3, 3, X, 0},  // 3 stopping
    {X, X, X, X, X, X, X, X, X, X, X},  // 4 (passing)
    {X, X, X, X, 5, 5, 5, 5, 5, X, 0},  // 5 playing muted
    {X, X, X, 0, X, X, 2, X, X, X, 0},  // 6 paused
};
// 0x4100-0x4106 by state.
UB g_from_aout[kStates * 7] = {
    X, X, X, X, X, X, X,  // 0
    X, X, X, X, X, X, X,  // 1
    3, 4, 1, 5, X, 2, 6,  // 2
    3, 4, 1, 3, 3, 3, 6,  // 3
    X, X, X, X, X, X, X,  // 4
    3, 4, 1, X, 2, 5, 6,  // 5
    X, X, X, X, X, X, X,  // 6
};
// The time-out tick by state.
UB g_tick[kStates] = {X, X, 2, 3, X, 5, X};

audio_module_state_t& st() { return *audio_module_state(AUDIO_T_ADEC); }
const audio_module_ids_t& ids() { return *audio_module_ids(AUDIO_T_ADEC); }
UW& errors() { return audio_get_ctrl()->adec_errors; }
UB row() { return static_cast<UB>((g.codec_type >> 4) > 7 ? 0 : g.codec_type >> 4); }

void tell_aout(std::uint16_t code) { audio_send_cmd(AUDIO_T_AOUT, code, 0, 0); }

void notify(UW code) {
  if (g.notify_queue > 0) snd_mqueue(g.notify_queue, static_cast<VP_INT>(code), 0, 0);
}

UW le32(const std::uint8_t* p) { return UW{p[0]} | UW{p[1]} << 8 | UW{p[2]} << 16 | UW{p[3]} << 24; }

std::uint8_t* pcm_slot(UB i) { return static_cast<std::uint8_t*>(flow().pcm[i % kSlots]); }

// ---- the frame record and the fetch

void record_none() {
  g.frame_w0 = g.frame_pts = g.frame_data = kNone;
  g.frame_size = 0;
  g.frame_type = 0;
}

bool frame_is_end() { return g.frame_type != 0 || g.frame_w0 == IAV_FRAME_EOS; }

// Copies the descriptor at the read pointer into the frame record and
// checks the APTS step; false when there is none.
bool take_descriptor() {
  const UW slot = iavobj_get_desc_rp(static_cast<int>(g.bits_object));
  if (slot == IAV_NO_SLOT) return false;
  const auto* d = static_cast<const std::uint8_t*>(dram_span(slot, 16));
  g.frame_w0 = le32(d);
  g.frame_pts = le32(d + 4);
  g.frame_data = le32(d + 8);
  const UW w3 = le32(d + 12);
  g.frame_size = w3 >> 8;
  g.frame_type = w3 & 7u;
  if (g.frame_size == IAV_SIZE_EOS) g.frame_size = 0;
  if (g.frame_pts - g.last_apts > g.apts_drift_limit)
    printk(" APTS from IAV Drift[%u,%u]", static_cast<unsigned>(g.frame_pts), static_cast<unsigned>(g.last_apts));
  g.last_apts = g.frame_pts;
  return true;
}

void release_descriptor() { iavobj_update_desc_rp(static_cast<int>(g.bits_object)); }

bool size_error() {
  printk("Error Audio Bitstream Size !!!!");
  dly_tsk(1);
  release_descriptor();
  record_none();
  return true;
}

int fetch_first() {
  for (int i = 0; i < kTries; ++i) {
    if (!take_descriptor()) continue;
    g.current_apts = g.frame_pts;
    if (frame_is_end()) {
      st().next_state = AUDIO_ST_STOPPED;
      g.av_synced = 0;
      audio_get_ctrl()->decode_bypass = 1;
      return 0;
    }
    // The sound player's clip has no video to line up with: its first
    // frame plays whatever its PTS (a PTS of 0 is below the "known" mark 1).
    if (g.decode_mode == 1) {
      audio_get_ctrl()->av_offset = 0;
      g.av_synced = 1;
      return 0;
    }
    if (g.frame_pts < g.first_video_pts) {
      release_descriptor();
      continue;
    }
    audio_get_ctrl()->av_offset = g.frame_pts - g.first_video_pts;
    g.av_synced = 1;
    return 0;
  }
  printk("audio can't sync with video in 100 audio frames ");
  return -1;
}

int fetch_normal(const char* empty_line) {
  if (!take_descriptor()) {
    record_none();
    if (g.frames_ready == 0) printk("%s", empty_line);
    return -1;
  }
  if (g.frame_size != 0 || frame_is_end()) {
    g.current_apts = g.frame_pts;
    return 0;
  }
  size_error();
  return -1;
}

int fetch_skip() {
  bool found = false;
  for (int i = 0; i < kTries && !found; ++i) {
    if (!take_descriptor()) {
      record_none();
      if (g.frames_ready == 0) printk("ADEC PCM Empty, Get IAV Desc Error");
      continue;
    }
    if (g.frame_size == 0 && !frame_is_end()) {
      size_error();
      continue;
    }
    if (frame_is_end()) {
      g.skip_request = 0;
      return 0;
    }
    release_descriptor();  // the late frame is dropped
    g.skip_done = 1;
    found = true;
  }
  if (!found) {
    printk("[AVSYNC] ADEC Skip 100 Frames A/V Sync Failed");
    return -1;
  }
  g.skip_request = 0;
  return fetch_normal("[SkipFrame]ADEC PCM Empty, Get IAV Desc Error");
}

int fetch_repeat() {
  for (int i = 0; i < kTries; ++i) {
    if (!take_descriptor()) {
      record_none();
      if (g.frames_ready == 0) printk("[Repeat]ADEC PCM Empty, Get IAV Desc Error");
      continue;
    }
    if (g.frame_size == 0 && !frame_is_end()) {
      size_error();
      continue;
    }
    g.current_apts = g.frame_pts;
    g.repeat_request = 0;
    g.repeat_pending = 1;
    return 0;
  }
  printk("[AVSYNC] ADEC Repeat 100 Frames A/V Sync Failed");
  return -1;
}

// ---- decoders by codec row

// PCM (row 0) and LPCM (row 7): the frame's samples into the PCM buffer,
// mono duplicated to both channels, the rest of the buffer zeroed.
void pcm_copy(bool swap) {
  std::uint8_t* out = pcm_slot(g.write_index);
  const auto* in = static_cast<const std::uint8_t*>(dram_span(g.frame_data, std::max<UW>(g.frame_size, 1)));
  const bool mono = g.format == 1 && !swap;
  const UW n = std::min(g.samples_per_frame, g.frame_size / (mono ? 2 : 4));
  auto s16 = [&](UW at) {
    return swap ? static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]) : static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
  };
  for (UW k = 0; k < n; ++k) {
    std::uint16_t l = mono ? s16(2 * k) : s16(4 * k);
    std::uint16_t r = mono ? l : s16(4 * k + 2);
    audio_enc::put_le32(out + 4 * k, UW{l} | UW{r} << 16);
  }
  std::memset(out + 4 * n, 0, (g.samples_per_frame - n) * 4);
  g.consumed_bytes = n * (mono ? 2 : 4);
  if (n == 0) {
    printk("pcmdec inter_buf empty");
    return;
  }
  g.frame_complete = 1;
  g.filled_samples = g.samples_per_frame;
  clean_d_cache_region(out, g.samples_per_frame * 4);
}

// AAC (row 2). The transport is told by the first frame of a start: the
// player hands ADTS, ADIF or LOAS as it found them and raw access units
// (MP4, the ROM's silent frames) as they are; raw ones take ADEC's rate.
// HE-AAC comes out at its output rate: a call writes up to 2048 pair words
// (1024 for a core alone). Where the buffer has less room left, the frame
// lands in the carry block and what does not fit opens the next buffer.
constexpr UW kAacFrameWords = 2048;
bool g_aac_ready = false;   // set up with work memory
bool g_aac_opened = false;  // the transport of this start is known
bool g_aac_rate_known = false;  // the first frame's rate was applied
std::uint32_t g_aac_carry[kAacFrameWords];
UW g_aac_carry_words = 0;

std::uint32_t aac_transport(const std::uint8_t* p, UW n) {
  if (n >= 2 && p[0] == 0xff && (p[1] & 0xf6) == 0xf0) return 2;
  if (n >= 4 && std::memcmp(p, "ADIF", 4) == 0) return 1;
  if (n >= 2 && p[0] == 0x56 && (p[1] & 0xe0) == 0xe0) return 3;
  return 0;
}

// The codec work block, or null after saying so.
void* codec_work(const char* module) {
  const audio_ctrl_t& c = *audio_get_ctrl();
  if (!c.codec_work_allocated || c.codec_work == nullptr) {
    printk("%s: no codec work memory", module);
    return nullptr;
  }
  return c.codec_work;
}

void aac_setup() {
  g_aac_ready = false;
  g_aac_opened = false;
  void* work = codec_work("aacdec");
  if (work == nullptr) return;
  aacdec_cfg.work_mem = work;
  aacdec_setup();
  aacdec_cfg.transport = 2;
  aacdec_cfg.configured_rate = g.sample_rate;
  aacdec_init();
  g_aac_ready = true;
}

void aac_decode() {
  auto& d = aacdec_cfg;
  const UW avail = g.frame_size;
  const auto* in = static_cast<const std::uint8_t*>(dram_span(g.frame_data, avail));
  if (!g_aac_opened) {
    const std::uint32_t t = aac_transport(in, avail);
    if (t != d.transport) {
      d.transport = t;
      d.configured_rate = g.sample_rate;
      aacdec_init();
    }
    g_aac_opened = true;
    g_aac_rate_known = false;
    g_aac_carry_words = 0;
  }
  auto* slot = pcm_slot(g.write_index);
  if (g_aac_carry_words != 0) {
    // The rest of the last frame opens this buffer.
    const UW n = std::min(g_aac_carry_words, g.samples_per_frame - g.filled_samples);
    std::memcpy(slot + 4 * g.filled_samples, g_aac_carry, n * 4);
    std::memmove(g_aac_carry, g_aac_carry + n, (g_aac_carry_words - n) * 4);
    g_aac_carry_words -= n;
    g.filled_samples += n;
    g.consumed_bytes = 0;
    if (g.filled_samples >= g.samples_per_frame) {
      g.frame_complete = 1;
      clean_d_cache_region(slot, g.samples_per_frame * 4);
      return;
    }
  }
  const UW room = g.samples_per_frame - g.filled_samples;
  const bool direct = room >= kAacFrameWords;
  d.output = direct ? reinterpret_cast<std::uint32_t*>(slot + 4 * g.filled_samples) : g_aac_carry;
  d.input = in;
  d.input_bytes = avail;
  d.buffer_bytes = std::min<UW>(avail, 2048);
  aacdec_bitstream_init();
  aacdec_decode_frame();
  if (d.error != 0) {
    printk("AAC DEC Error [%d:%s]", static_cast<int>(g.decoded_frames), aacdec_error_name(d.error));
    g.decoder_error = d.error;
  }
  g.consumed_bytes = d.bytes_consumed;
  if (!d.output_ready) return;
  if (!g_aac_rate_known) {
    // HE-AAC signalled implicitly reports twice the configured rate with
    // its first frame: the output follows the decoder.
    g_aac_rate_known = true;
    if (d.sample_rate != 0 && d.sample_rate != g.sample_rate) {
      g.sample_rate = d.sample_rate;
      output_apply_rate(g.sample_rate);
    }
  }
  // Mono streams come out duplicated to both channels, one word a sample
  // like stereo ones: the offset moves by the samples written.
  const UW words = std::min<UW>(d.frame_samples, kAacFrameWords);
  if (direct) {
    g.filled_samples = std::min(g.samples_per_frame, g.filled_samples + words);
  } else {
    const UW n = std::min(words, room);
    std::memcpy(slot + 4 * g.filled_samples, g_aac_carry, n * 4);
    std::memmove(g_aac_carry, g_aac_carry + n, (words - n) * 4);
    g_aac_carry_words = words - n;
    g.filled_samples += n;
  }
  if (g.filled_samples >= g.samples_per_frame) {
    g.frame_complete = 1;
    clean_d_cache_region(pcm_slot(g.write_index), g.samples_per_frame * 4);
  }
}

// MPEG audio (row 3): the decoder takes the frame's bytes and writes the
// pairs at the buffer's fill point; a call stops after a header it has
// only just found (the stream's first), so the frame's bytes are offered
// again until they are used up or nothing moves.
void mpeg_setup() { mpegdec_init(); }

void mpeg_decode() {
  auto& d = mpegdec_cfg;
  const auto* in = static_cast<const std::uint8_t*>(dram_span(g.frame_data, g.frame_size));
  UW used = 0;
  for (int calls = 0; calls < 4 && used < g.frame_size; ++calls) {
    // Layer I frames are 384 pairs, the others up to 1152.
    const UW room = d.layer == 1 ? 384 : 1152;
    if (g.samples_per_frame < g.filled_samples + room) {
      printk("No PCM buffer could be used");
      errors() |= 0x1000000u;
      break;
    }
    d.output = reinterpret_cast<std::uint32_t*>(pcm_slot(g.write_index) + 4 * g.filled_samples);
    d.input = in + used;
    d.input_bytes = g.frame_size - used;
    d.output_flag = g.option;
    mpegdec_decode_frame();
    used += d.bytes_consumed;
    g.filled_samples += d.output_bytes / 4;
    if (d.output_bytes != 0 || d.bytes_consumed == 0) break;
  }
  g.consumed_bytes = used;
  if (g.filled_samples >= g.samples_per_frame) {
    g.frame_complete = 1;
    clean_d_cache_region(pcm_slot(g.write_index), g.samples_per_frame * 4);
  }
}

// G.711 (row 1): one byte a sample, the law from the codec type's low
// nibble; a mono source (format 1) fills both channels, the rest of the
// buffer is zeroed.
UH g_g711_law = G711_LAW_MU;
UW g_g711_frames = 0;

void g711_setup() {
  g_g711_law = static_cast<UH>(g.codec_type & 0xf);
  if (g_g711_law > 1) {
    printk("ADEC: Wrong G.711 Type setting !!");
    g_g711_law = G711_LAW_MU;
  }
  g_g711_frames = 0;
}

void g711_decode() {
  std::uint8_t* out = pcm_slot(g.write_index);
  const int channels = g.format == 1 ? 1 : 2;
  const auto* in = static_cast<const std::uint8_t*>(dram_span(g.frame_data, std::max<UW>(g.frame_size, 1)));
  const UW n = g711_decode_frame(g_g711_law, in, g.frame_size, g.samples_per_frame, channels, out);
  std::memset(out + 4 * n, 0, (g.samples_per_frame - n) * 4);
  g.consumed_bytes = n * static_cast<UW>(channels);
  if (n == 0) {
    g.consumed_bytes = g.frame_size;
    return;
  }
  ++g_g711_frames;
  g.frame_complete = 1;
  g.filled_samples = g.samples_per_frame;
  clean_d_cache_region(out, g.samples_per_frame * 4);
}

// IMA ADPCM (row 6): a frame is one block of samples-per-frame pairs.
void adpcm_setup() {
  adpcmdec_setup();
  adpcmdec_cfg.samples_per_block = g.samples_per_frame;
  adpcmdec_cfg.channels = g.channels;
  adpcmdec_cfg.bytes_consumed = 0;
}

void adpcm_decode() {
  auto& d = adpcmdec_cfg;
  // The block is read whole: a shorter frame would be read past its end.
  if (g.frame_size < adpcm_block_bytes(d.samples_per_block, d.channels == 2 ? 2 : 1)) {
    printk("adpcmdec: frame of %u bytes, block of %u", static_cast<unsigned>(g.frame_size),
           static_cast<unsigned>(adpcm_block_bytes(d.samples_per_block, d.channels == 2 ? 2 : 1)));
    g.consumed_bytes = g.frame_size;
    return;
  }
  d.input = static_cast<const std::uint32_t*>(dram_span(g.frame_data, g.frame_size));
  d.output = reinterpret_cast<std::uint32_t*>(pcm_slot(g.write_index));
  adpcmdec_decode_frame();
  g.consumed_bytes = d.bytes_consumed;
  g.filled_samples = g.samples_per_frame;
  g.frame_complete = 1;
  clean_d_cache_region(pcm_slot(g.write_index), g.samples_per_frame * 4);
}

// AC-3 (row 5): the decoder takes its settings from the set-up record (the
// audio service copies them) and its work memory here; the byte order is
// told by each start's first frame (0x77 0x0B: words swapped). The PCM
// buffer holds 16-bit pairs, so the output is two 16-bit channels whatever
// the record asked for: more would run past the buffer.
bool g_ac3_ready = false;   // set up with work memory
bool g_ac3_opened = false;  // the byte order of this start is known

void ac3_setup() {
  g_ac3_ready = false;
  g_ac3_opened = false;
  ac3dec_cfg.work_mem = codec_work("ac3dec");
  g_ac3_ready = ac3dec_cfg.work_mem != nullptr;
}

void ac3_decode() {
  auto& d = ac3dec_cfg;
  const auto* in = static_cast<const std::uint8_t*>(dram_span(g.frame_data, g.frame_size));
  if (!g_ac3_opened) {
    d.byte_order = g.frame_size >= 2 && in[0] == 0x77 && in[1] == 0x0b ? 0 : 1;
    d.output_channels = 2;
    d.pcm_bits = 0;
    ac3dec_setup();
    g_ac3_opened = true;
  }
  if (g.samples_per_frame < 1536) {
    printk("No PCM buffer could be used");
    errors() |= 0x1000000u;
    g.consumed_bytes = g.frame_size;
    return;
  }
  d.input = in;
  d.input_size = static_cast<std::uint16_t>(std::min<UW>(g.frame_size, 0xffff));
  d.output = pcm_slot(g.write_index);
  ac3dec_init();
  ac3dec_decode_frame();
  g.consumed_bytes = d.bytes_consumed;
  if (d.fatal_errors != 0) g.decoder_error = d.fatal_errors;
  if (d.frame_decoded != 0) {
    g.filled_samples = g.samples_per_frame;
    if (g.samples_per_frame > 1536)
      std::memset(pcm_slot(g.write_index) + 4 * 1536, 0, 4 * (g.samples_per_frame - 1536));
    g.frame_complete = 1;
    clean_d_cache_region(pcm_slot(g.write_index), g.samples_per_frame * 4);
  }
}

// Rows whose decoder is not in this firmware yet: the frame is consumed and
// nothing is produced.
void decoder_missing() {
  static constexpr std::array<const char*, 8> kNames = {"", "g711dec", "aacdec", "mpegdec", "", "ac3dec", "adpcmdec", ""};
  printk("%s: not in this firmware yet", kNames[row()]);
  g.consumed_bytes = g.frame_size;
}

void decode_frame() {
  g.frame_complete = 0;
  g.decoder_error = 0;
  if (g.frame_size == 0) return;
  switch (row()) {
    case 0: pcm_copy(false); break;
    case 7: pcm_copy(true); break;
    case 2:
      if (g_aac_ready) aac_decode();
      else decoder_missing();
      break;
    case 1: g711_decode(); break;
    case 3: mpeg_decode(); break;
    case 6: adpcm_decode(); break;
    case 5:
      if (g_ac3_ready) ac3_decode();
      else decoder_missing();
      break;
    case 4: break;
    default: decoder_missing(); break;
  }
}

// ---- decode steps

void send_buffer() {
  const audio_module_ids_t& id = ids();
  ++g.decoded_frames;
  ++g.frames_ready;
  VP blk = nullptr;
  if (pget_mpl(id.info_pool, sizeof(FrameInfo), &blk) != E_OK) {
    errors() |= 0x80000u;
  } else {
    auto* fi = static_cast<FrameInfo*>(blk);
    // Type 1 marks a frame played again, 2 the first after a skip: AOUT
    // holds its next request of that kind until the marked frame plays.
    *fi = FrameInfo{g.frame_w0, g.buffer_pts, g.frame_data, dram_addr(pcm_slot(g.write_index)), g.frame_size,
                    g.repeat_pending ? 1u : (g.skip_done ? 2u : 0u), g.eos};
    g.repeat_pending = 0;
    g.skip_done = 0;
    if (psnd_dtq(id.info_queue, reinterpret_cast<VP_INT>(fi)) != E_OK) {
      rel_mpl(id.info_pool, blk);
      errors() |= 0x80000u;
    }
  }
  g.write_index = static_cast<UB>((g.write_index + 1) % kSlots);
  g.filled_samples = 0;
  g.partial = 0;
  tell_aout(0x1400);
}

// Releases the held descriptor (unless it is to be played again) and takes
// the next frame.
void fetch_next() {
  if (g.descriptor_valid && !g.repeat_pending && !g.repeat_request) release_descriptor();
  int r;
  if (g.skip_request) r = fetch_skip();
  else if (g.repeat_request) r = fetch_repeat();
  else r = fetch_normal("[Normal]ADEC PCM Empty, Get IAV Desc Error");
  if (r != 0) {
    g.descriptor_valid = 0;
    errors() |= 0x200u;
    g.frame_available = 0;
    g.frame_valid = -1;
    return;
  }
  g.descriptor_valid = 1;
  g.frame_available = 1;
  g.frame_valid = 0;
}

void decode_step() {
  for (g.decode_turns = 0; g.decode_turns < 3; ++g.decode_turns) {
    if (g.frames_ready >= kSlots) {
      errors() |= 0x8000000u;
      return;
    }
    if (!g.frame_available) {
      if (g.eos) {
        if (++g.eos_ticks >= 2) audio_clock_disarm_0();
        return;
      }
      errors() |= 0x2000000u;
      fetch_next();
      if (!g.frame_available) return;
      continue;
    }
    if (g.filled_samples == 0) g.buffer_pts = g.frame_pts;
    decode_frame();
    g.partial = g.filled_samples < g.samples_per_frame;
    if (g.decoder_error != 0) notify(0xc0000806u);
    if (frame_is_end()) {
      g.eos = 1;
      audio_get_ctrl()->decode_bypass = 1;
      audio_cmd_done_clear();
    }
    if (g.frame_complete || (g.eos && g.filled_samples > 0)) {
      if (g.filled_samples < g.samples_per_frame) {
        std::uint8_t* out = pcm_slot(g.write_index);
        std::memset(out + 4 * g.filled_samples, 0, (g.samples_per_frame - g.filled_samples) * 4);
      }
      send_buffer();
    }
    if (g.eos) {
      // The end descriptor is done with; the output drains what it has.
      if (g.descriptor_valid) release_descriptor();
      g.descriptor_valid = 0;
      g.frame_available = 0;
      if (g.prefill_done) {
        tell_aout(0x1403);
        st().next_state = 3;
      }
      return;
    }
    fetch_next();
  }
}

// ---- the sound player's feed (decode_mode 1)
//
// The player's descriptors cut its file anywhere: the undecoded bytes live
// in the 8 KB work block and descriptors are appended while the block has
// room for a coded frame, so a frame split over descriptors decodes whole.
// What does not fit of a descriptor waits, held, for room.

struct Feed {
  bool end = false;      // the end descriptor has been taken
  bool pending = false;  // a descriptor taken but not yet wholly appended
  UW data = 0, size = 0;  // what is left of it
  bool last = false;
  bool first = true;  // the first decode applies the stream's rate
};
Feed g_feed;

void feed_reset() { g_feed = Feed{}; }

// Appends descriptors behind the kept bytes; the frame record then
// describes the work block.
void feed_fill() {
  std::uint8_t* work = flow().bs_work;
  if (work == nullptr) {
    errors() |= 0x200u;
    g.frame_available = 0;
    return;
  }
  const UW base = dram_addr(work);
  UW kept = std::min(g.frame_size, kBsWork);
  if (kept != 0 && g.frame_data != base)
    std::memmove(work, dram_span(g.frame_data, kept), kept);
  bool failed = false;
  while (g_feed.pending || !g_feed.end) {
    if (!g_feed.pending) {
      if (kBsWork - kept < g.bitstream_size) break;
      if (g.descriptor_valid) release_descriptor();
      g.descriptor_valid = 0;
      if (!take_descriptor()) {
        failed = true;
        break;
      }
      g.descriptor_valid = 1;
      g_feed.pending = true;
      g_feed.data = g.frame_data;
      g_feed.size = g.frame_size;
      g_feed.last = frame_is_end();
      if (kept == 0) g.current_apts = g.frame_pts;
    }
    // As much of the piece as fits; the rest waits, held, for room.
    const UW n = std::min(g_feed.size, kBsWork - kept);
    if (n != 0) std::memcpy(work + kept, dram_span(g_feed.data, n), n);
    kept += n;
    g_feed.data += n;
    g_feed.size -= n;
    if (g_feed.size != 0) break;
    g_feed.pending = false;
    if (g_feed.last) g_feed.end = true;
  }
  if (failed) errors() |= 0x200u;
  g.frame_w0 = 0;
  g.frame_type = 0;
  g.frame_data = base;
  g.frame_size = kept;
  g.frame_available = kept != 0 && (kept >= g.bitstream_size || g_feed.end) ? 1 : 0;
  g.frame_valid = g.frame_available ? 0 : -1;
}

void finish_stream() {
  g.eos = 1;
  audio_get_ctrl()->decode_bypass = 1;
  audio_cmd_done_clear();
  if (g.filled_samples > 0) {
    std::uint8_t* out = pcm_slot(g.write_index);
    std::memset(out + 4 * g.filled_samples, 0, (g.samples_per_frame - g.filled_samples) * 4);
    send_buffer();
  }
  if (g.descriptor_valid) release_descriptor();
  g.descriptor_valid = 0;
  g.frame_available = 0;
  g.frame_size = 0;
  if (g.prefill_done) {
    tell_aout(0x1403);
    st().next_state = 3;
  }
}

void decode_step_feed() {
  for (g.decode_turns = 0; g.decode_turns < 3; ++g.decode_turns) {
    if (g.eos) return;
    if (g.frames_ready >= kSlots) {
      errors() |= 0x8000000u;
      return;
    }
    // The end descriptor ends the stream once fewer than 9 bytes remain.
    if (g_feed.end && g.frame_size < 9) {
      finish_stream();
      return;
    }
    if (!g.frame_available) {
      errors() |= 0x2000000u;
      feed_fill();
      if (!g.frame_available) return;
      continue;
    }
    if (g.filled_samples == 0) g.buffer_pts = g.current_apts;
    if (g_feed.first) {
      g_feed.first = false;
      output_apply_rate(g.sample_rate);
    }
    decode_frame();
    const UW used = std::min(g.consumed_bytes, g.frame_size);
    g.frame_data += used;
    g.frame_size -= used;
    g.partial = g.filled_samples < g.samples_per_frame;
    if (g.decoder_error != 0) notify(0xc0000806u);
    if (g.frame_complete) send_buffer();
    if (used == 0 && !g.frame_complete) {
      // Nothing moved: the decoder wants more than is kept. At the end of
      // the stream the rest is dropped, else the feed must bring more.
      if (g_feed.end) g.frame_size = 0;
      else g.frame_available = 0;
    }
    feed_fill();
  }
}

void decode_any() {
  if (g.decode_mode == 1) decode_step_feed();
  else decode_step();
}

// ---- handlers

void clear_run_fields() {
  g.frames_ready = g.decoded_frames = 0;
  g.eos = g.frame_available = g.partial = g.frame_complete = g.descriptor_valid = g.prefill_done = 0;
  g.consumed_bytes = g.filled_samples = 0;
  g.decode_turns = 0;
}

void reset(const audio_msg_t*) {
  audio_clock_disarm_0();
  audio_clock_poll_off_0();
  clear_run_fields();
  g.write_index = g.read_index = 0;
  g.av_synced = 0;
  g.skip_request = g.repeat_request = g.repeat_pending = 0;
  g.skip_done = 0;
  g.eos_ticks = 0;
  g.first_video_pts = kNone;
  audio_get_ctrl()->decode_bypass = 0;
  // Stale notices of the run that ended (AOUT's, the DMA's, the ticks) go;
  // commands a caller sent meanwhile stay for their turn.
  audio_drop_queued(AUDIO_T_ADEC, 1u << 4 | 1u << 5 | 1u << 6);
  if (g.decode_mode) {
    if (g.signal_on_reset) notify(0x50000024u);
    plyr_signal_audio_out_idle();
  }
  g.signal_on_reset = 0;
}

void on_setup(const audio_msg_t*) {
  if (row() == 1) g711_setup();
  if (row() == 2) aac_setup();
  if (row() == 3) mpeg_setup();
  if (row() == 5) ac3_setup();
  if (row() == 6) adpcm_setup();
  clear_run_fields();
}

void on_close(const audio_msg_t* m) { reset(m); }

void signal_stop() {
  if (g.decode_mode == 0) plyr_signal_audio_stop();
  else plyr_signal_sound_stop();
}

void start(std::uint16_t code) {
  g_aac_opened = false;
  g_ac3_opened = false;
  g.prefill_done = 0;
  g.frame_available = 0;
  if (g.first_video_pts == kNone) {
    record_none();
    printk("[ADEC] First Valid Video PTS unknown");
  } else if (fetch_first() == 0 && g.av_synced) {
    g.frame_available = 1;
    g.descriptor_valid = 1;
    if (g.decode_mode == 1) {
      // The first descriptor is appended like the ones after it.
      feed_reset();
      g_feed.pending = true;
      g_feed.data = g.frame_data;
      g_feed.size = g.frame_size;
      g_feed.last = frame_is_end();
      g.frame_size = 0;
      feed_fill();
    }
  }
  if (!g.frame_available) {
    g.frame_valid = -1;
    errors() |= 0x200u;
  }
  if (!g.av_synced) {
    audio_get_ctrl()->decode_bypass = 0;
    st().next_state = AUDIO_ST_STOPPED;
    signal_stop();
    audio_cmd_done_signal();
    return;
  }
  for (int i = 0; i < 32 && g.frame_available; ++i) {
    decode_any();
    if (g.frames_ready >= kSlots || g.eos) break;
  }
  if (g.decode_mode == 1 && g.frames_ready < kSlots && !g.eos) {
    auto now_ms = [] {
      SYSTIM t{};
      get_tim(&t);
      return t.ltime;
    };
    const UW t0 = now_ms();
    for (;;) {
      decode_any();
      if (g.frames_ready >= kSlots || g.eos) break;
      if (now_ms() - t0 > g.prefill_deadline) break;
      dly_tsk(5);
    }
    if (g.frames_ready < kSlots && !g.eos) {
      printk("Audio: Not enough decoded frames in %dmsec", static_cast<int>(g.prefill_deadline));
      audio_get_ctrl()->decode_bypass = 0;
      reset(nullptr);
      st().next_state = AUDIO_ST_STOPPED;
      plyr_signal_sound_stop();
      notify(0x50000024u);
      plyr_signal_audio_out_idle();
      aout_reset_pts_queue();
      audio_cmd_done_signal();
      return;
    }
  }
  g.prefill_done = 1;
  tell_aout(code);
  if (g.eos) {
    if (g.decode_mode == 0) {
      tell_aout(0x1403);
      st().next_state = 3;
    }
    audio_get_ctrl()->decode_bypass = 0;
  }
  g.signal_on_reset = 0;
}

void on_start(const audio_msg_t*) { start(0x1401); }
void on_start_muted(const audio_msg_t*) { start(0x1402); }

void on_resume(const audio_msg_t*) {
  g.first_video_pts = 1;
  g.av_synced = 1;
  aout_request_set();
  if (g.eos) {
    tell_aout(0x1404);
    tell_aout(0x1403);
    st().next_state = 3;
    return;
  }
  if (g.decode_mode == 1) {
    // The work block still holds what the pause left undecoded.
    feed_fill();
  } else {
    if (g.descriptor_valid) {
      if (iavobj_update_desc_rp(static_cast<int>(g.bits_object)) != 0) {
        errors() |= 0x100u;
        g.frame_valid = -1;
        printk("[ADEC] Update IAV descriptor error in first frame");
      }
      g.descriptor_valid = 0;
    }
    fetch_next();
  }
  for (int i = 0; i < 32 && g.frame_available; ++i) {
    decode_any();
    if (g.frames_ready >= kSlots || g.eos) break;
  }
  g.prefill_done = 1;
  tell_aout(0x1404);
  if (g.eos && g.decode_mode == 0) {
    tell_aout(0x1403);
    st().next_state = 3;
  }
  g.signal_on_reset = 0;
}

void on_decode(const audio_msg_t*) {
  decode_any();
  if (st().state == 5 && st().next_state == 5) decode_any();
}

void on_played(const audio_msg_t* m) {
  st().next_state = st().state;
  if (g.frames_ready != 0) {
    --g.frames_ready;
    g.read_index = static_cast<UB>((g.read_index + 1) % kSlots);
  }
  if (m->param1 != 0) g.skip_request = 1;
  if (m->param2 != 0) g.repeat_request = 1;
}

void on_stop_decoding(const audio_msg_t*) {}

void idle_output() {
  audio_clock_disarm_0();
  audio_clock_poll_off_0();
  if (g.decode_mode == 1) {
    notify(0x50000024u);
    plyr_signal_audio_out_idle();
  }
}

void on_stopped(const audio_msg_t*) {
  clear_run_fields();
  audio_get_ctrl()->decode_bypass = 0;
  idle_output();
}

void on_stopped_from_stopping(const audio_msg_t* m) {
  on_stopped(m);
  g.first_video_pts = kNone;
  g.av_synced = 0;
  g.skip_request = g.repeat_request = g.repeat_pending = 0;
  for (int i = 0; i < 64; ++i) {
    VP_INT w = 0;
    if (prcv_dtq(ids().cmd_queue, &w) != E_OK) break;
    auto* q = reinterpret_cast<audio_msg_t*>(w);
    if (!audio_msg_is_static(q)) rel_mpl(ids().msg_pool, q);
  }
}

void on_paused(const audio_msg_t*) {
  g.frame_available = 0;
  g.consumed_bytes = 0;
  g.partial = g.frame_complete = g.prefill_done = 0;
  // The sound player's feed still holds the descriptor it appended last:
  // the resume's feed releases it, or would append its bytes twice.
  if (g.decode_mode != 1) g.descriptor_valid = 0;
  g.eos_ticks = 0;
  audio_get_ctrl()->decode_bypass = 0;
  idle_output();
}

// A pause that found the output already stopping (its fade-out): the
// frames decoded and not yet played stay counted, as AOUT keeps them
// queued for the resume; only the A/V requests go.
void on_paused_from_stopping(const audio_msg_t* m) {
  on_paused(m);
  g.skip_request = g.repeat_request = g.repeat_pending = 0;
}

audio_handler_t handler(int from, int to) {
  if (to == 4) return on_played;
  switch (from * 10 + to) {
    case 0: case 20: case 30: case 50: return reset;
    case 1: case 11: return on_setup;
    case 10: case 60: return on_close;
    case 12: return on_start;
    case 15: return on_start_muted;
    case 62: return on_resume;
    case 22: case 55: return on_decode;
    case 23: case 53: return on_stop_decoding;
    case 21: case 51: return on_stopped;
    case 31: return on_stopped_from_stopping;
    case 36: return on_paused_from_stopping;
    case 26: case 56: return on_paused;
    default: return nullptr;
  }
}

UB* class_table(int cls) {
  if (cls == 4) return g_from_aout;
  if (cls == 6) return g_tick;
  return nullptr;
}
int class_columns(int cls) { return cls == 4 ? 7 : 1; }

const audio_module_def_t kDef = {kStates, g_cmd, class_table, class_columns, handler};

}  // namespace

namespace audio_dec {

const audio_module_def_t* adec_def() { return &kDef; }

void adec_reset_record() {
  g = adec_record_t{};
  g.first_video_pts = kNone;
  g.frame_valid = -1;
  g.sample_rate = 48000;
  g.notify_queue = -1;
}

bool adec_synced() { return g.av_synced != 0; }

}  // namespace audio_dec

adec_record_t* adec_record(void) { return &g; }

void adec_set_first_video_pts(UW pts) {
  ModuleLock lock(AUDIO_T_ADEC);
  g.first_video_pts = pts;
}

void adec_get_state(UB* out) {
  if (out != nullptr) *out = audio_enc::module_state(AUDIO_T_ADEC);
}

void adec_get_frames_ready(UH* out) {
  if (out == nullptr) return;
  ModuleLock lock(AUDIO_T_ADEC);
  *out = static_cast<UH>(g.frames_ready);
}

void adec_set_notify_queue(int queue) { g.notify_queue = queue; }
