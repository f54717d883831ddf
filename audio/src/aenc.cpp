// AENC: encodes the PCM blocks AIN hands over, one frame a block, into the
// audio-encode IAV object (one descriptor a frame, numbered from 0) and
// tells the recorder every N frames. Its states follow AIN's messages.
#include <algorithm>
#include <array>
#include <cstring>

#include "audio/clock.h"
#include "audio/g711.h"
#include "codec/aac_enc.h"
#include "codec/ac3_dec.h"
#include "codec/ac3_enc.h"
#include "codec/adpcm.h"
#include "dsp/iavobj.h"
#include "enc_internal.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"

namespace {

using namespace audio_enc;

constexpr UB X = AUDIO_ST_NOT_ALLOWED;
constexpr int kStates = 6;
constexpr UW kNotify = 0x50000006u;
constexpr UW kErrQueue = 0x100u, kErrNoBlock = 0x200u, kErrNotReady = 0x1000000u;
constexpr std::array<std::uint8_t, 4> kAacFormat = {'r', 't', 'a', 'l'};
// The encoders write at most this much a frame; frames are copied into
// the object's slot from here.
constexpr UW kScratch = std::max(AACENC_OUTPUT_SIZE, kAc3EncMaxFrameBytes) + 64;

aenc_record_t g{};
PcmDesc g_cur{};
std::uint8_t* g_scratch = nullptr;
bool g_codec_ok = false;

UB g_cmd[kStates][11] = {
    {1, X, X, X, X, 0, X, X, X, X, X},  // 0 closed
    {1, 2, X, 0, X, 0, X, X, X, X, X},  // 1 stopped
    {X, X, X, X, X, 0, X, X, X, X, X},  // 2 running
    {X, X, X, X, X, 0, X, X, X, X, X},  // 3 finishing
    {X, X, X, X, X, X, X, X, X, X, X},  // 4 block ready
    {X, X, X, X, 2, 0, X, X, X, X, X},  // 5 muted
};
// 0x3200 .. 0x3206 by state.
UB g_from_ain[kStates * 7] = {
    X, X, X, X, X, X, X,  // 0
    X, X, 4, X, 2, X, 5,  // 1
    2, 3, 4, X, X, 5, X,  // 2
    X, X, 4, 1, X, X, X,  // 3
    X, X, X, X, X, X, X,  // 4
    5, 3, 4, X, X, X, X,  // 5
};
UB g_tick[kStates] = {X, X, 2, 3, X, 5};

audio_module_state_t& st() { return *audio_module_state(AUDIO_T_AENC); }
const audio_module_ids_t& ids() { return *audio_module_ids(AUDIO_T_AENC); }
UW* errors() { return &audio_get_ctrl()->aenc_errors; }

// ---- codecs: set-up, init and encode by codec row

struct Frame {
  const std::uint8_t* in;
  std::uint8_t* out;
};

UW encode_pcm(const Frame& f) {
  for (UW k = 0; k < g.samples; ++k) {
    if (g.channels == 1) std::memcpy(f.out + 2 * k, f.in + 4 * k, 2);
    else std::memcpy(f.out + 4 * k, f.in + 4 * k, 4);
  }
  return UW{g.channels} * g.samples * 2;
}

UW encode_lpcm(const Frame& f) {
  for (UW k = 0; k < g.samples; ++k) {
    const std::uint8_t* s = f.in + 4 * k;
    std::uint8_t* d = f.out + 4 * k;
    d[0] = s[1], d[1] = s[0];
    if (g.channels == 1) d[2] = d[3] = 0;
    else d[2] = s[3], d[3] = s[2];
  }
  return g.samples * 4;
}

UW encode_aac(const Frame& f) {
  if (!g_codec_ok || g_scratch == nullptr) return 0;
  aacenc_cfg.output = g_scratch;
  aacenc_cfg.input = reinterpret_cast<const std::uint32_t*>(f.in);
  aacenc_cfg.frame_bits = 0;
  aacenc_encode_frame();
  UW size = (aacenc_cfg.frame_bits + 7) / 8;
  std::memcpy(f.out, g_scratch, size);
  return size;
}

// IMA ADPCM: one block a frame; the step indexes carry from block to block
// and start from 0 with each recording.
UW encode_adpcm(const Frame& f) {
  auto& a = adpcmenc_cfg;
  a.output = reinterpret_cast<std::uint32_t*>(f.out);
  a.input = reinterpret_cast<const std::uint32_t*>(f.in);
  adpcmenc_encode_frame();
  return a.bytes_produced;
}

// AC-3 (row 5). AIN hands two words a frame, each sample in the high half;
// the coder takes one word a frame, left in the low half: the block is
// packed in place (word j is read before anything is written over it).
UW encode_ac3(const Frame& f) {
  if (!g_codec_ok || g_scratch == nullptr) return 0;
  auto* pcm = const_cast<std::uint8_t*>(f.in);
  for (UW j = 0; j < g.samples; ++j) {
    const std::uint8_t* w = pcm + 8 * j;
    const std::array<std::uint8_t, 4> pair = {w[2], w[3], w[6], w[7]};
    std::memcpy(pcm + 4 * j, pair.data(), pair.size());
  }
  auto& a = ac3enc_cfg;
  a.output = g_scratch;
  a.input = reinterpret_cast<const std::uint32_t*>(pcm);
  a.frame_bits = 0;
  ac3enc_encode_frame();
  const UW size = (a.frame_bits + 7) / 8;
  if (size > audio_enc_frame_bs_size_api(g.codec)) return 0;  // kept out by the set-up
  std::memcpy(f.out, g_scratch, size);
  return size;
}

// G.711 (row 1): the law from the codec type's low nibble.
struct G711Record {
  UH law;
  UW channels;
  UW samples;
  UW counter;
};
G711Record g_g711{};

UW encode_g711(const Frame& f) {
  ++g_g711.counter;
  return g711_encode_frame(g_g711.law, f.in, g_g711.samples, static_cast<int>(g_g711.channels), f.out);
}

void setup_adpcm() {
  auto& a = adpcmenc_cfg;
  adpcmenc_setup();
  a.samples_per_block = g.samples;
  a.predictor[0] = a.predictor[1] = 0;
  a.step_index[0] = a.step_index[1] = 0;
  a.channels = g.channels;
  a.bytes_produced = 0;
}

void setup_aac() {
  aac_mode_row_t row{};
  g_codec_ok = false;
  // The coder's input rate is the rate the blocks carry (decimated or the
  // chip's), not the request: the low-rate row follows it.
  if (!aenc_aac_row(g.codec, g.frame_rate, g.channels, &row)) {
    printk("AENC: AAC mode row %d refused", g.codec & 0xf);
    return;
  }
  audio_ctrl_t& c = *audio_get_ctrl();
  auto& a = aacenc_cfg;
  a.in_rate = a.out_rate = g.frame_rate;
  a.in_channels = a.out_channels = g.channels;
  a.bit_rate = row.bit_rate;
  a.reconfig_request = 0;
  a.quant_effort = row.tool;
  a.use_tns = 1;
  a.format = kAacFormat[g.quality & 3];
  a.mode = row.mode;
  a.spare = 0;
  a.frame_bits = 0;
  a.work_mem = c.codec_work;
  aacenc_setup();
  int rc = aacenc_init();
  g_codec_ok = rc == 0;
  if (!g_codec_ok) printk("AENC: AAC encoder refused the set-up (%d): no frames", rc);
}

// A recording that names no AC-3 bit rate takes the channel count's mode
// (1/0 or 2/0) at 192 kbit/s without dynamic range. Frames are A/52
// syncframes high byte first (0x0B 0x77), as files carry them. Set-ups the
// coder would refuse frame by frame, or whose frames would not fit the
// object's frame slot, are refused here with a message.
void setup_ac3() {
  g_codec_ok = false;
  audio_ctrl_t& c = *audio_get_ctrl();
  auto& a = ac3enc_cfg;
  const bool given = g.ac3_bit_rate != 0;
  const UW bit_rate = given ? g.ac3_bit_rate : 192000;
  const UH mode = given ? g.ac3_mode : (g.channels == 1 ? 1 : 2);
  const unsigned code = ac3enc_rate_code(bit_rate);
  const unsigned fscod = g.frame_rate == 48000 ? 0 : g.frame_rate == 44100 ? 1 : g.frame_rate == 32000 ? 2 : 3;
  if (code == 14 && bit_rate != 384000) {
    printk("AENC: AC-3 bit rate %u is not an A/52 rate: no frames", static_cast<unsigned>(bit_rate));
    return;
  }
  if (fscod == 3) {
    printk("AENC: AC-3 codes 48000, 44100 or 32000 Hz, not %u: no frames", static_cast<unsigned>(g.frame_rate));
    return;
  }
  if (ac3enc_mode_table(fscod, code, mode) < 0) {
    printk("AENC: AC-3 mode %u at %u bit/s and %u Hz is not coded: no frames", static_cast<unsigned>(mode),
           static_cast<unsigned>(bit_rate), static_cast<unsigned>(g.frame_rate));
    return;
  }
  const UW largest = 2u * ac3_frame_words(fscod, 2 * code + 1);
  if (largest > audio_enc_frame_bs_size_api(g.codec)) {
    printk("AENC: AC-3 frames of %u bytes exceed the %u-byte frame slot: no frames", static_cast<unsigned>(largest),
           static_cast<unsigned>(audio_enc_frame_bs_size_api(g.codec)));
    return;
  }
  if (!c.codec_work_allocated || c.codec_work == nullptr) {
    printk("AENC: no codec work memory for AC-3: no frames");
    return;
  }
  a.sample_rate = g.frame_rate;
  a.bit_rate = bit_rate;
  a.coding_mode = mode;
  a.dynrng_on = a.dynrng2_on = g.ac3_drc != 0 ? 1 : 0;
  a.output_swap = 1;
  a.work_mem = c.codec_work;
  ac3enc_setup();
  ac3enc_set_bitrate();
  g_codec_ok = true;
}

void setup_codec() {
  g_codec_ok = true;
  switch (g.codec >> 4) {
    case 1:
      if ((g.codec & 0xf) > 1) {
        printk("AENC: Wrong G.711 Type setting !!");
        g.codec = AUDIO_CODEC_G711;
      }
      g_g711 = G711Record{static_cast<UH>(g.codec & 0xf), g.channels, g.samples, 0};
      break;
    case 2: setup_aac(); break;
    case 5: setup_ac3(); break;
    case 6: setup_adpcm(); break;
    default: break;
  }
}

UW encode(const Frame& f) {
  switch (g.codec >> 4) {
    case 0: return encode_pcm(f);
    case 1: return encode_g711(f);
    case 2: return encode_aac(f);
    case 5: return encode_ac3(f);
    case 6: return encode_adpcm(f);
    case 7: return encode_lpcm(f);
    default: return 0;
  }
}

// ---- IAV descriptors

struct Slot {
  UW desc;  // descriptor slot
  UW pos;   // frame position in the bits buffer
};

// A frame position taken but left unused (nothing coded): the next frame
// goes there, so positions and descriptors stay one to one.
UW g_held_pos = 0;

// Frames whose bytes the reader has not released yet fill frame positions
// in order; with as many as the bits buffer has positions the next one
// would land on the oldest of them.
bool bits_full(int obj) {
  const UW frame = audio_enc_frame_bs_size_api(g.codec);
  const UW positions = frame == 0 ? 0 : iavobj_get_bits_len(obj) / frame;
  return iavobj_check_avail_desc(obj) >= static_cast<int>(positions);
}

// The object is still the audio encoder's (the recorder may delete it
// while frames are still coming).
bool obj_live() { return g.obj != 0 && iavobj_role_of(static_cast<int>(g.obj)) == IAV_ROLE_AUDIO_ENC; }

// The next descriptor and frame position; an end of stream carries no bytes.
bool get_slot(Slot* s, bool with_bytes = true) {
  const int obj = static_cast<int>(g.obj);
  s->desc = iavobj_get_desc_wp(obj);
  if (s->desc == IAV_NO_SLOT) return false;
  if (g_held_pos != 0) {
    s->pos = g_held_pos;
    g_held_pos = 0;
    return true;
  }
  if (with_bytes && bits_full(obj)) return false;
  s->pos = iavobj_next_frame_pos(obj);
  return true;
}

int commit(const Slot& s, UW frame_no, UW size) {
  auto* d = static_cast<std::uint8_t*>(dram_span(s.desc, 16));
  const UW pts =
      g.frame_rate == 0 ? 0 : static_cast<UW>(std::uint64_t{frame_no} * g.samples * 90000 / g.frame_rate);
  put_le32(d, frame_no);
  put_le32(d + 4, pts);
  put_le32(d + 8, s.pos);
  put_le32(d + 12, (size & 0xffffffu) << 8);
  return iavobj_update_desc_wp(static_cast<int>(g.obj));
}

void write_eos() {
  if (!obj_live()) return;
  Slot s{};
  const int obj = static_cast<int>(g.obj);
  if (!get_slot(&s, false)) {
    printk("AENC PCM FULL, Get Desriptor from IAV Failed.....");
    return;
  }
  auto* d = static_cast<std::uint8_t*>(dram_span(s.desc, 16));
  put_le32(d, IAV_FRAME_EOS);
  put_le32(d + 4, 0);
  put_le32(d + 8, s.pos);
  put_le32(d + 12, IAV_SIZE_EOS << 8);
  iavobj_update_desc_wp(obj);
}

void notify(UW frames, bool final_one = false) {
  if (g.out_queue == 0 || (frames == 0 && !final_one)) return;
  snd_mqueue(static_cast<int>(g.out_queue), static_cast<VP_INT>(kNotify), static_cast<VP_INT>(frames),
             static_cast<VP_INT>(UW{g.channels} * frames * g.samples * 2));
}

void count_frame() {
  if (!g.notify) return;
  if (g.countdown != 0) {
    --g.countdown;
    return;
  }
  g.countdown = g.n - 1;
  notify(g.n);
}

bool take_block() {
  VP_INT w = 0;
  if (prcv_dtq(ids().info_queue, &w) != E_OK) {
    std::memset(&g_cur, 0xff, sizeof g_cur);
    *errors() |= kErrQueue;
    return false;
  }
  auto* d = reinterpret_cast<PcmDesc*>(w);
  g_cur = *d;
  g_cur.samples = g.samples;
  rel_mpl(ids().info_pool, d);
  return true;
}

// Encodes one waiting PCM block.
void encode_step() {
  if (g.waiting == 0 || !take_block()) {
    *errors() |= kErrNoBlock;
    printk("[AENC] Request Bitstream Buffer from IAV Error");
    return;
  }
  const std::uint8_t* in = static_cast<const std::uint8_t*>(dram_ptr(g_cur.addr));
  for (UW k = 0; k < g.per_block; ++k) {
    Slot s{};
    // The mux task frees descriptors: wait for it rather than spin. An
    // object that has left the audio-encode role (the recorder deleted it)
    // frees nothing any more: the block's frames are dropped.
    bool gone = false;
    while (!(gone = !obj_live()) && !get_slot(&s)) {
      printk(g.waiting >= 15 ? "AENC Buffer Full ...... Get Descriptor From IAV Error" : "Get Descriptor From IAV Error");
      dly_tsk(10);
    }
    if (gone) break;
    std::uint8_t* out = static_cast<std::uint8_t*>(dram_span(s.pos, audio_enc_frame_bs_size_api(g.codec)));
    UW size = encode(Frame{in, out});
    g.last_size = size;
    if (size == 0) {
      // Nothing coded: no descriptor (a frame of 0 bytes would stop the
      // reader); the position waits for the next frame.
      g_held_pos = s.pos;
    } else {
      clean_d_cache_region(out, size);
      if (commit(s, g.frame_no, size) != 0) {
        *errors() |= kErrQueue;
      } else {
        ++g.frame_no;
        count_frame();
      }
    }
    in += std::size_t{4} * g.samples;
  }
  g.encoding = static_cast<UB>((g.encoding + 1) % kBlocks);
  --g.waiting;
  audio_send_cmd(AUDIO_T_AIN, 0x2300, 0, 0);
}

void clear_counters() {
  g.waiting = 0;
  g.newest = g.encoding = 0;
}

void drain() {
  for (int i = 0; i < kBlocks; ++i) {
    VP_INT w = 0;
    if (prcv_dtq(ids().info_queue, &w) != E_OK) break;
    rel_mpl(ids().info_pool, reinterpret_cast<VP>(w));
    dly_tsk(10);
  }
}

void clock_off() {
  audio_clock_disarm_1();
  audio_clock_poll_off_1();
}

// ---- handlers

void on_setup(const audio_msg_t*) {
  clear_counters();
  g_held_pos = 0;
  g.frame_no = 0;
  g.per_block = 1;
  g.last_size = 0;
  if (g_scratch == nullptr) {
    // The frame scratch is only the processor's: the system heap serves
    // when the recording's flow blocks (twice as long for HE-AAC's 2048
    // samples) left the audio heap without room for it.
    VP p = nullptr;
    const int cached = audio_get_ctrl()->cached_heap;
    if ((cached > 0 && pget_mpl(cached, kScratch, &p) == E_OK) || pget_mpl(HEAP_MPLID, kScratch, &p) == E_OK)
      g_scratch = static_cast<std::uint8_t*>(p);
    else
      printk("AENC: no room for the frame scratch: no frames");
  }
  setup_codec();
}

void on_reset(const audio_msg_t*) {
  clear_counters();
  drain();
}

void on_close_stopped(const audio_msg_t*) {
  clear_counters();
  drain();
}

void on_reset_running(const audio_msg_t*) {
  clear_counters();
  drain();
  clock_off();
  if (st().state == 2) {
    audio_apply_rate(48000, 0);
    audio_cmd_done_signal();
  }
}

void on_start(const audio_msg_t*) { g.countdown = g.n == 0 ? 0 : g.n - 1; }

void on_block_ready(const audio_msg_t*) {
  if (g.waiting != 0) g.newest = static_cast<UB>((g.newest + 1) % kBlocks);
  ++g.waiting;
  st().next_state = st().state;
}

void on_tick(const audio_msg_t*) {
  if (g.waiting == 0) {
    *errors() |= kErrNotReady;
    if (st().state == 2) printk("[AENC] PCM Data is not ready. %d", static_cast<int>(g.frame_no));
    return;
  }
  encode_step();
}

// Capture stopping: whatever is waiting goes out before the end of stream.
void on_finish(const audio_msg_t*) {
  while (g.waiting != 0) encode_step();
  write_eos();
}

// The final notification counts the frames since the last one (the
// countdown holds N - 1 right after a notification), and is sent even for
// none, so that a consumer sees the end.
void on_finished(const audio_msg_t*) {
  if (g.notify) notify(g.n - 1 - g.countdown, true);
  clear_counters();
  drain();
  clock_off();
  audio_apply_rate(48000, 0);
  audio_cmd_done_signal();
}

audio_handler_t handler(int from, int to) {
  if (to == 4) return on_block_ready;
  switch (from * 10 + to) {
    case 1: case 11: return on_setup;
    case 0: return on_reset;
    case 10: return on_close_stopped;
    case 20: case 30: case 50: return on_reset_running;
    case 12: case 15: return on_start;
    case 22: case 55: return on_tick;
    case 23: case 53: return on_finish;
    case 31: return on_finished;
    default: return nullptr;
  }
}

UB* class_table(int cls) {
  if (cls == 3) return g_from_ain;
  if (cls == 6) return g_tick;
  return nullptr;
}
int class_columns(int cls) { return cls == 3 ? 7 : 1; }

const audio_module_def_t kDef = {kStates, g_cmd, class_table, class_columns, handler};

}  // namespace

namespace audio_enc {
const audio_module_def_t* aenc_def() { return &kDef; }
void aenc_reset_record() {
  g = aenc_record_t{};
  g.rate = g.frame_rate = 48000;
  g.samples = 1;
  g_cur = PcmDesc{};
  g_scratch = nullptr;
  g_codec_ok = false;
}
}  // namespace audio_enc

aenc_record_t* aenc_record(void) { return &g; }

bool aenc_aac_row(UB type, UW rate, UB channels, aac_mode_row_t* out) {
  static constexpr std::array<aac_mode_row_t, 3> kRows = {{{0, 128000, 1, 1024}, {1, 64000, 1, 2048}, {3, 40000, 2, 2048}}};
  const UB r = type & 0xf;
  if (r >= kRows.size() || out == nullptr) return false;
  aac_mode_row_t row = kRows[r];
  // Low rates take the smaller rate for this recording only.
  if (r == 0 && rate <= 12000) row.bit_rate = 64000, row.tool = 2;
  if (channels == 1) row.bit_rate /= 2;
  *out = row;
  return true;
}

void aenc_set_output_queue(int queue, std::uint32_t n) {
  g.out_queue = queue > 0 ? static_cast<UW>(queue) : 0;
  g.n = n;
  g.notify = queue > 0 && n > 0 ? 1 : 0;
  g.countdown = n == 0 ? 0 : n - 1;
}
