// AAC_ENC entries: set-up, init and the frame call around the transport
// writer and the encoder instance.
#include <cstring>
#include <initializer_list>

#include "aacenc_module.h"
#include "aacenc_sbr.h"
#include "codec/aac_enc.h"

// Filled by the caller and read by set-up, init and each frame call. Set-up writes the output rate
// and channel count back into it, and the frame call writes frame_bits, the size of the finished
// frame.
aac_enc::audio_codec_cfg_t aacenc_cfg;

namespace {

// Work memory holds the instance at 0, scratch A at 84312, scratch B at 84312 + 4096 = 88408 and
// the transport record at 88408 + 16384 = 104792. The asserts tie these offsets to the block
// sizes, so a grown record stops the build instead of running into its neighbour.
constexpr std::uint32_t kOffScratchA = 84312;
constexpr std::uint32_t kOffScratchB = 88408;
constexpr std::uint32_t kOffTransport = 104792;
static_assert(kOffScratchA == kAacencInstanceBytes);
static_assert(kOffScratchB == kOffScratchA + kAacencScratchABytes);
static_assert(kOffTransport == kOffScratchB + kAacencScratchBBytes);
static_assert(kOffTransport + kAacencTransportBytes == AACENC_WORK_MEM_SIZE);

aacenc_handle_t g_handle;
aacenc_module_t g_module = {&g_handle, 0, 0, nullptr};
aacenc_outbuf_t g_out;
std::uint32_t g_sizes[3];

// What the last successful open was given: a re-open may change only the
// bit rate, TNS and the effort.
struct Opened {
  // Gate for the frame call: set-up and init clear it, and only a successful aacenc_open sets it
  // again.
  bool ok;
  std::uint32_t rate, channels, mode;
};
Opened g_opened;

bool rate_in(std::uint32_t r, std::initializer_list<std::uint32_t> list) {
  for (auto v : list)
    if (r == v) return true;
  return false;
}

// Needs out_rate and out_channels, so aacenc_setup derives those first. Each case fills a local
// configuration and hands it to the writer's init, which works on the record in work memory.
void setup_transport(aacenc_transport_t* t) {
  const auto& c = aacenc_cfg;
  const auto rate = static_cast<std::int32_t>(c.out_rate);
  const auto ch = static_cast<std::int32_t>(c.out_channels);
  switch (c.format) {
    case 't': {
      aacenc_adts_cfg_t p;
      aacenc_adts_cfg_default(&p, rate, ch);
      aacenc_tt_init_adts(t, &p);
      break;
    }
    case 'a': {
      aacenc_adif_cfg_t p;
      aacenc_adif_cfg_default(&p, static_cast<std::int32_t>(c.bit_rate), rate, ch);
      aacenc_tt_init_adif(t, &p);
      break;
    }
    case 'l': {
      aacenc_latm_cfg_t p;
      aacenc_latm_cfg_default(&p, rate, ch);
      aacenc_tt_init_latm(t, &p);
      break;
    }
    case 'r':
      aacenc_tt_init_raw(t);
      break;
    default:
      // No writer for this format: init refuses rather than frame with a
      // record left from an earlier stream.
      std::memset(t, 0, sizeof *t);
      t->kind = AACENC_TT_NONE;
      break;
  }
}

// Leaves an empty frame behind: zero frame_bits and an empty bit range. The frame call still
// returns 0 after this, so a caller recognises a dropped frame by its size.
void drop_frame(const char* why, int rc) {
  codec_log("AAC_ENC: %s error %d, frame dropped", why, rc);
  aacenc_cfg.frame_bits = 0;
  g_out.start_bit = g_out.end_bit = 0;
}

}  // namespace


// Returns 0 or the code of the first test that fails: 6 for the mode, 4 for the channels, 3 for
// the rate, 5 for the bit rate. Mode 0 and mode 1 limits are per channel: 44100 Hz stereo in mode
// 0 accepts 2 x 16000 = 32000 up to 2 x 160000 = 320000.
int aacenc_check_config(std::uint32_t rate, std::uint32_t channels, std::uint32_t bit_rate, std::uint32_t mode) {
  if (mode != 0 && mode != 1 && mode != 3) return 6;
  if (channels != 1 && channels != 2) return 4;
  if (mode == 0) {
    std::uint32_t lo, hi;
    if (rate_in(rate, {8000, 11025, 12000})) {
      lo = 8000, hi = 40000;
    } else if (rate_in(rate, {16000, 22050, 24000})) {
      lo = 16000, hi = 80000;
    } else if (rate_in(rate, {32000, 44100, 48000})) {
      lo = 16000, hi = 160000;
    } else {
      return 3;
    }
    return bit_rate < lo * channels || bit_rate > hi * channels ? 5 : 0;
  }
  if (!rate_in(rate, {32000, 44100, 48000})) return 3;
  if (mode == 3) {
    // Mode 3 takes two input channels and its limits cover the pair as a whole, not each channel.
    if (channels != 2) return 6;
    return bit_rate < 16000 || bit_rate > 64000 ? 5 : 0;
  }
  return bit_rate < 14000 * channels || bit_rate > 64000 * channels ? 5 : 0;
}

// The configuration is checked first, and on refusal the sizes array is left untouched. A nonzero
// mode raises the second entry from 3922 to 4096 and adds 2929 + 8829 = 11758 to the third.
int aacenc_get_memory_sizes(std::uint32_t* sizes, std::uint32_t rate, std::uint32_t channels, std::uint32_t bit_rate,
                            std::uint32_t mode) {
  if (sizes == nullptr) return 1;
  const int rc = aacenc_check_config(rate, channels, bit_rate, mode);
  if (rc != 0) return rc;
  const bool sbr = mode != 0;
  sizes[0] = 1024;
  sizes[1] = sbr ? 4096 : 3922;
  sizes[2] = kAacencFixedWords + 5126 + 1720 + (sbr ? 2929 + 8829 : 0);
  return 0;
}

// The buffer must hold 15 bytes. The first three are plain numbers, the rest zero-terminated text;
// as the third byte is itself 0, the text has to be read from offset 3.
int aacenc_get_version(std::uint8_t* buffer) {
  if (buffer == nullptr) return 1;
  static constexpr std::uint8_t kVersion[15] = {1, 2, 0, 'J', 'a', 'n', ' ', ' ', '8', ' ', '2', '0', '1', '0', 0};
  std::memcpy(buffer, kVersion, sizeof kVersion);
  return 0;
}

// Expresses the reservoir in units of 32 bits per channel: 6400 bits with two core channels give
// 6400 / 64 = 100. The core must be open, as it is read without a test.
std::int32_t aacenc_buffer_fullness(aacenc_handle_t* h) {
  const aac_core_t* core = h->enc->core;
  return aacenc_core_reservoir_fill(core) / (32 * aacenc_core_channels(core));
}

// Runs before aacenc_init: it derives the output format, places the records in work memory and
// prepares the transport. With a nonzero mode the core runs at half rate, so 48000 Hz in gives
// 24000 Hz out, and mode 3 also folds two channels into one.
void aacenc_setup(void) {
  auto& c = aacenc_cfg;
  codec_version_set(&c.version, "1392", CODEC_REPOSITORY_ROOT "AAC_ENC/ARM_9");
  c.out_rate = c.mode == 0 ? c.in_rate : c.in_rate >> 1;
  c.out_channels = c.mode == 3 ? 1 : c.in_channels;
  aacenc_get_memory_sizes(g_sizes, c.in_rate, c.in_channels, c.bit_rate, c.mode);
  g_opened.ok = false;
  if (c.work_mem != nullptr) {
    auto* base = static_cast<std::uint8_t*>(c.work_mem);
    g_handle.enc = reinterpret_cast<aacenc_t*>(base);
    g_handle.scratch_a = base + kOffScratchA;
    g_handle.scratch_b = base + kOffScratchB;
    g_module.transport = reinterpret_cast<aacenc_transport_t*>(base + kOffTransport);
    setup_transport(g_module.transport);
  } else {
    // Without work memory the null transport is what makes aacenc_init return 1.
    g_handle = aacenc_handle_t{};
    g_module.transport = nullptr;
  }
  c.spare = 0;
  c.reconfig_request = 0;
  // Number of 1024-sample frames in one second, rounded up: 48000 / 1024 = 46.9 gives 47. At other
  // rates the period is 0, which turns reconfiguration off and also keeps the modulo from dividing
  // by zero.
  g_module.reconfig_period = c.in_rate == 48000 ? 47 : c.in_rate == 44100 ? 44 : c.in_rate == 32000 ? 32 : 0;
}

// Clears the gate before any test, so a failed init also stops a stream that was running. Returns
// 1 without transport memory, 6 for a format without a writer, otherwise the code of aacenc_open.
int aacenc_init(void) {
  const auto& c = aacenc_cfg;
  g_opened.ok = false;
  if (g_module.transport == nullptr) return 1;
  if (g_module.transport->kind == AACENC_TT_NONE) return 6;
  const int rc = aacenc_open(g_module.handle, static_cast<std::int32_t>(c.in_rate),
                             static_cast<std::int32_t>(c.in_channels), static_cast<std::int32_t>(c.bit_rate),
                             static_cast<std::int32_t>(c.mode), 0, static_cast<std::int32_t>(c.use_tns),
                             static_cast<std::int32_t>(c.quant_effort));
  if (rc == 0) g_opened = Opened{true, c.in_rate, c.in_channels, c.mode};
  return rc;
}

// Called for each frame that has a request pending, but acts only on every reconfig_period-th
// call: with 47, calls 1 to 46 just count. The request flag is not cleared here.
void aacenc_reconfigure(void) {
  const auto& c = aacenc_cfg;
  if (g_module.reconfig_period == 0) return;
  ++g_module.frame_count;
  if (g_module.frame_count % g_module.reconfig_period != 0) return;
  // The whole new configuration is checked before anything is touched: a
  // refused one leaves the running stream as it is.
  int rc = aacenc_check_config(c.in_rate, c.in_channels, c.bit_rate, c.mode);
  if (rc == 0 && c.quant_effort > 3) rc = 6;
  if (rc == 0 && (c.mode != g_opened.mode || c.in_rate != g_opened.rate || c.in_channels != g_opened.channels))
    rc = 6;
  if (rc == 0)
    rc = aacenc_reopen(g_module.handle, static_cast<std::int32_t>(c.in_rate),
                       static_cast<std::int32_t>(c.in_channels), static_cast<std::int32_t>(c.bit_rate),
                       static_cast<std::int32_t>(c.mode), 0, static_cast<std::int32_t>(c.use_tns),
                       static_cast<std::int32_t>(c.quant_effort));
  if (rc != 0) {
    codec_log("AAC_ENC: reconfiguration refused (%d), settings kept", rc);
    return;
  }
  // ADIF states the bit rate in its header: the new one goes out next frame.
  if (c.format == 'a') setup_transport(g_module.transport);
}

// Returns 0 on every path; frame_bits tells whether a frame came out. The order is fixed:
// readiness test, transport begin, core encode, transport end, then the move to the start of the
// output.
int aacenc_encode_frame(void) {
  auto& c = aacenc_cfg;
  if (!g_opened.ok) {
    c.frame_bits = 0;
    return 0;
  }
  if (c.reconfig_request != 0) aacenc_reconfigure();
  aacenc_transport_t* t = g_module.transport;
  g_out.buf = c.output;
  const auto* input = reinterpret_cast<const std::int16_t*>(c.input);
  // ADIF and LOAS write their header at begin: a step that would refuse is
  // dropped first, so nothing lands in (or through a null) output and the
  // header goes out with the next frame sent.
  if (!aacenc_encode_ready(g_module.handle, input, &g_out)) {
    drop_frame("encode", 1);
    return 0;
  }
  int rc = aacenc_tt_begin(t, &g_out);
  if (rc != 0) {
    drop_frame("transport header", rc);
    return 0;
  }
  const std::int32_t header_bits = aacenc_tt_header_bits(t);
  if (aacenc_encode(g_module.handle, input, &g_out, header_bits,
                    aacenc_tt_max_payload_bits(t)) != 0) {
    drop_frame("encode", 1);
    return 0;
  }
  // Measured before aacenc_tt_end, which needs the payload size; afterwards the range is read
  // again as the whole frame.
  const std::int32_t payload = g_out.end_bit - g_out.start_bit;
  rc = aacenc_tt_end(t, payload, aacenc_buffer_fullness(g_module.handle), &g_out);
  if (rc != 0) {
    drop_frame("transport header", rc);
    return 0;
  }
  c.frame_bits = static_cast<std::uint32_t>(g_out.end_bit - g_out.start_bit);
  // Moves the frame to the start of the output when it begins later: start_bit 24 copies from byte
  // 3. Source lies above destination, so an ascending copy never overwrites bytes still to be
  // read. Both values are taken as whole bytes.
  if (g_out.start_bit != 0) {
    const std::uint8_t* from = c.output + g_out.start_bit / 8;
    for (std::uint32_t i = 0; i < c.frame_bits / 8; ++i) c.output[i] = from[i];
  }
  // The end is rebased before the start is cleared, because it needs the old start to keep the
  // length.
  g_out.end_bit -= g_out.start_bit;
  g_out.start_bit = 0;
  return 0;
}

aacenc_module_t* aacenc_module(void) { return &g_module; }
aacenc_outbuf_t* aacenc_frame_descriptor(void) { return &g_out; }
const std::uint32_t* aacenc_memory_sizes(void) { return g_sizes; }

// Puts every static back to its initial value, including the caller's configuration, so aacenc_cfg
// must be filled and set-up and init run again before the next frame. The work memory itself is
// not touched.
void aacenc_reset_statics(void) {
  g_handle = aacenc_handle_t{};
  g_module = aacenc_module_t{&g_handle, 0, 0, nullptr};
  g_out = aacenc_outbuf_t{};
  std::memset(g_sizes, 0, sizeof g_sizes);
  g_opened = Opened{};
  aacenc_cfg = aac_enc::audio_codec_cfg_t{};
  sbr_enc_reset_static();
}
