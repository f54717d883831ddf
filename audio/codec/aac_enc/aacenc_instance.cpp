/*
 * Opens, re-opens and runs one encoder instance that joins the core with an optional SBR encoder.
 * Opening lays the records out one after another behind the instance, SBR first and then the core,
 * and a re-open walks the same memory in the same order. For each frame, new samples are placed
 * behind those kept from the last one, SBR reads them at full rate, and they are then halved in
 * place for the core. The unread tail moves to the front for the next call.
 */
#include "aacenc_instance.h"

#include <cstring>

#include "aacenc_sbr.h"
#include "sbrenc_internal.h"
#include "codec/aac_enc.h"
#include "codec/codec.h"

// Symmetric low-pass around its centre, 6831 at index 24. The coefficients sum to 16501, close to
// 16384, so the Q14 scaling in aacenc_downsample leaves the level nearly unchanged.
const std::int16_t aacenc_ds_coeffs[49] = {
    -6,    -5,   17,   51,   43,  -25,  -75,   -11,  108,  92,   -96,  -199, 9,    291,  173,  -306, -443,
    162,   761,  247,  -1064, -1191, 1282, 5020, 6831, 5020, 1282, -1191, -1064, 247, 761,  162,  -443, -306,
    173,   291,  9,    -199, -96,  92,   108,  -11,  -75,  -25,  43,   51,   17,   -5,   -6};

namespace {

constexpr std::int32_t kDefaultBandwidth = 15300;

// Everything the open and the re-open share: configuration check, the core
// configuration record `c` and the SBR tuning question. Returns the code.
int prepare(aacenc_core_cfg_t& c, std::int32_t rate, std::int32_t channels, std::int32_t bit_rate,
            std::int32_t mode, std::int32_t alt_tuning, std::int32_t use_tns, std::int32_t quant_effort) {
  const int rc = aacenc_check_config(static_cast<std::uint32_t>(rate), static_cast<std::uint32_t>(channels),
                                     static_cast<std::uint32_t>(bit_rate), static_cast<std::uint32_t>(mode));
  if (rc != 0) return rc;
  if (alt_tuning != 0 && alt_tuning != 1) return 6;
  const bool ps = mode == 3;
  if (ps && channels != 2) return 6;
  if (quant_effort < 0 || quant_effort > 3) return 6;
  aacenc_core_cfg_defaults(&c);
  // Still the input rate at this point; with SBR, open and re-open replace it by half after
  // tuning.
  c.sample_rate = rate;
  c.bit_rate = bit_rate;
  c.channels = channels;
  // In mode 3 the input has two channels but the core codes one; aacenc_halve_input mixes them
  // down.
  c.core_channels = ps ? 1 : channels;
  c.bandwidth = kDefaultBandwidth;
  c.independent_channels = 0;
  c.use_tns = use_tns != 0 ? 1 : 0;
  c.core_adts = 0;
  c.use_crc = 0;
  c.no_stereo_prepro = 0;
  c.quant_effort = quant_effort;
  c.anc_enable = 0;
  c.anc_mode = 0;
  c.anc_bitrate = -1;
  if (mode != 0) {
    std::int32_t core_rate = 0;
    // A return of 0 means refusal here, the opposite of the error codes in this file.
    if (sbr_config_check(bit_rate, 0, c.core_channels, rate, &core_rate) == 0) return 6;
  }
  return 0;
}

std::uint32_t u32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// What the SBR encoder takes from the arena must fit beside the core's
// records in the instance part of the work memory.
static_assert(sizeof(aacenc_t) + 4 * (5126 + 1720) + ((sizeof(sbr_enc_t) + 7) & ~std::size_t{7}) <= kAacencInstanceBytes);

namespace {

}  // namespace

// Returns 1 for missing memory or a core that fails to open, and 6 or the code of the
// configuration check for refused settings. The handle's three pointers must be set beforehand, as
// aacenc_setup does.
int aacenc_open(aacenc_handle_t* h, std::int32_t rate, std::int32_t channels, std::int32_t bit_rate,
                std::int32_t mode, std::int32_t alt_tuning, std::int32_t use_tns, std::int32_t quant_effort) {
  if (h == nullptr || h->enc == nullptr || h->scratch_a == nullptr || h->scratch_b == nullptr) return 1;
  aacenc_t* e = h->enc;
  e->input_offset = 296;
  // Cleared before anything can fail, so aacenc_reopen refuses an instance whose open did not get
  // as far as the core.
  e->core = nullptr;
  e->sbr = nullptr;
  // The free part of the instance memory begins directly behind the record. The SBR and core opens
  // receive this pointer by address, one after the other.
  e->arena = reinterpret_cast<std::uint8_t*>(e) + sizeof(aacenc_t);
  e->scratch_a = h->scratch_a;
  e->scratch_b = h->scratch_b;
  const int rc = prepare(e->core_cfg, rate, channels, bit_rate, mode, alt_tuning, use_tns, quant_effort);
  if (rc != 0) return rc;
  e->input_offset = 0;
  if (mode != 0) {
    aacenc_core_cfg_t& c = e->core_cfg;
    const std::int32_t core_rate = rate / 2;
    sbr_config_defaults(&sbr_enc_config, 2, 1024);
    if (sbr_config_tune(&sbr_enc_config, u32(bit_rate), u32(c.core_channels), u32(core_rate), 8, 24000, 0,
                        u32(alt_tuning), mode == 3 ? 1u : 0u, 0, 1000) == 0)
      return 6;
    // Comes before the core open because it receives the address of the bandwidth, which the core
    // then reads from the same configuration record.
    const int src = sbr_enc_open(&e->sbr, &sbr_enc_config, &c.bandwidth, &e->arena, &e->scratch_a, &e->scratch_b);
    if (src == 2) return 1;
    if (src != 0) return 6;
    // Counted in sample pairs: 296 plus the downsampler's delay of 25 makes 321. In mode 0 it
    // stays 0 and no samples are carried between frames.
    e->input_offset = 296;
    c.sample_rate = core_rate;
    aacenc_downsampler_init(&e->downsampler[0], 2 * c.sample_rate, c.sample_rate);
    aacenc_downsampler_init(&e->downsampler[1], 2 * c.sample_rate, c.sample_rate);
    e->input_offset += e->downsampler[0].delay;
  }
  // The core's scratch B blocks lie over the SBR planes: the two use them one
  // after the other within a frame.
  e->scratch_b = h->scratch_b;
  if (aacenc_core_open(&e->core, &e->core_cfg, &e->arena, &e->scratch_a, &e->scratch_b) != 0) return 1;
  std::memset(e->input_buf, 0, sizeof e->input_buf);
  return 0;
}

// Input buffer, input offset and downsampler history are left alone, so the samples already
// delayed continue into the first frame with the new settings.
int aacenc_reopen(aacenc_handle_t* h, std::int32_t rate, std::int32_t channels, std::int32_t bit_rate,
                  std::int32_t mode, std::int32_t alt_tuning, std::int32_t use_tns, std::int32_t quant_effort) {
  if (h == nullptr || h->enc == nullptr || h->enc->core == nullptr) return 1;
  aacenc_t* e = h->enc;
  // The new configuration is stored only once the core took it: a refused
  // re-open leaves the running one whole.
  aacenc_core_cfg_t c;
  const int rc = prepare(c, rate, channels, bit_rate, mode, alt_tuning, use_tns, quant_effort);
  if (rc != 0) return rc;
  // Starts again at the address open used, and takes SBR before the core, so that the records fall
  // on the same places.
  std::uint8_t* arena = reinterpret_cast<std::uint8_t*>(e) + sizeof(aacenc_t);
  std::uint8_t* scratch_a = h->scratch_a;
  std::uint8_t* scratch_b = h->scratch_b;
  if (mode != 0) {
    if (e->sbr == nullptr) return 6;
    const std::int32_t core_rate = rate / 2;
    if (sbr_config_retune(&sbr_enc_config, u32(bit_rate), u32(c.core_channels), u32(core_rate), 8, 24000, 0,
                          u32(alt_tuning), mode == 3 ? 1u : 0u) == 0)
      return 6;
    const int src = sbr_enc_reopen(&e->sbr, &sbr_enc_config, &c.bandwidth, &arena, &scratch_a, &scratch_b);
    if (src == 2) return 1;
    if (src != 0) return 6;
    c.sample_rate = core_rate;
    // Rewound as in aacenc_open, since the core's blocks share this memory with SBR.
    scratch_b = h->scratch_b;
  }
  if (aacenc_core_reopen(&e->core, &c, &arena, &scratch_a, &scratch_b) != 0) return 1;
  e->core_cfg = c;
  return 0;
}

// Only tests pointers and changes nothing, so the frame call can use it before the transport
// writes a header.
bool aacenc_encode_ready(const aacenc_handle_t* h, const std::int16_t* input, const aacenc_outbuf_t* out) {
  return h != nullptr && h->enc != nullptr && h->scratch_a != nullptr && h->scratch_b != nullptr && input != nullptr &&
         out != nullptr && out->buf != nullptr;
}

int aacenc_encode(aacenc_handle_t* h, const std::int16_t* input, aacenc_outbuf_t* out, std::int32_t header_bits,
                  std::int32_t /*payload_limit*/) {
  if (!aacenc_encode_ready(h, input, out)) return 1;
  aacenc_t* e = h->enc;
  // Counts 16-bit values in a buffer that is two values wide even for mono, so mono input must
  // also arrive with two slots per sample. The result is 2048 without SBR and 4096 with it, for
  // either channel count.
  int n = 1024 * e->core_cfg.channels;
  if (e->sbr != nullptr) n *= 2;
  if (e->core_cfg.channels == 1) n *= 2;
  std::memcpy(e->input_buf + 2 * e->input_offset, input, sizeof(std::int16_t) * static_cast<std::size_t>(n));
  const bool halve = e->sbr != nullptr;
  std::uint8_t payload[kSbrPayloadMax];
  std::int32_t payload_len = 0;
  if (halve) {
    // Has to run before the halving, which overwrites these full-rate samples.
    sbr_enc_frame(e->sbr, e->input_buf + 2 * e->input_offset, 2, &payload_len, payload, 0);
    aacenc_halve_input(e, n);
  }
  std::int32_t bytes = 0;
  aacenc_core_encode(e->core, e->input_buf, halve ? payload : nullptr, payload_len, out->buf, out->start_bit, &bytes,
                     header_bits);
  // The core reports whole bytes, so the range grows in steps of 8 bits from where the payload
  // started.
  out->end_bit = out->start_bit + 8 * bytes;
  // The halved frame adds 1024 pairs behind the input_offset pairs already held, and the core's
  // frame advances by 1024. The last input_offset pairs are therefore kept at the front as the
  // start of the next frame.
  if (halve)
    std::memmove(e->input_buf, e->input_buf + 2 * 1024, sizeof(std::int16_t) * 2 * static_cast<std::size_t>(e->input_offset));
  return 0;
}

void aacenc_halve_input(aacenc_t* e, int n) {
  std::int16_t* in = e->input_buf + 2 * e->input_offset;
  const int pairs = n / 2;
  // Averages left and right into the left slot, summing in 32 bits so that two loud samples cannot
  // overflow. The shift rounds down: 3 and 6 give 4, while -3 and 0 give -2.
  if (e->core_cfg.channels == 2 && e->core_cfg.core_channels == 1) {
    for (int i = pairs - 1; i >= 0; --i)
      in[2 * i] = static_cast<std::int16_t>((static_cast<std::int32_t>(in[2 * i]) + in[2 * i + 1]) >> 1);
  }
  // Each core channel is filtered in its own column of the interleaved buffer with its own
  // history, so the channels can share one buffer.
  for (int c = e->core_cfg.core_channels - 1; c >= 0; --c) {
    std::int32_t count = 0;
    aacenc_downsample(&e->downsampler[c], in + c, pairs, 2, in + c, &count, 2);
  }
}

// Only a 2:1 ratio is accepted; for others it returns -1 and leaves the delay unset. The zeroed
// history makes the first outputs start from silence.
int aacenc_downsampler_init(aacenc_downsampler_t* ds, std::int32_t in_rate, std::int32_t out_rate) {
  std::memset(ds->history, 0, sizeof ds->history);
  ds->coeffs = aacenc_ds_coeffs;
  ds->taps = 49;
  ds->in_rate = in_rate;
  ds->out_rate = out_rate;
  if (in_rate != 2 * out_rate) return -1;
  ds->delay = 25;
  return 0;
}

// Takes n samples per channel and writes n / 2. The reported count includes the output stride:
// 2048 samples at stride 2 report 2048 for 1024 outputs.
int aacenc_downsample(aacenc_downsampler_t* ds, const std::int16_t* in, int n, int in_stride, std::int16_t* out,
                      std::int32_t* count_out, int out_stride) {
  for (int k = 0; k < n / 2; ++k) {
    // Both inputs are read before output k is written, and k never lies beyond them when the
    // strides match, so in and out may be the same buffer.
    const std::int16_t x0 = in[(2 * k) * in_stride];
    const std::int16_t x1 = in[(2 * k + 1) * in_stride];
    // Runs from the oldest entry down so that no value is overwritten before it has moved. Index 0
    // is the newest sample.
    for (int j = 48; j >= 2; --j) ds->history[j] = ds->history[j - 2];
    ds->history[1] = x0;
    ds->history[0] = x1;
    std::uint32_t acc = 0;  // wraps like the target's 32-bit sum
    for (int j = 0; j < 49; ++j)
      acc += static_cast<std::uint32_t>(static_cast<std::int32_t>(ds->coeffs[j]) * ds->history[j]);
    const auto a = static_cast<std::int32_t>(acc);
    std::int32_t scaled;
    // Fewer than two spare bits means that multiplying by 4 would overflow, so the value goes to
    // full scale instead.
    if (codec::norm32(a) < 2) {
      scaled = a >= 0 ? codec::kMax32 : codec::kMin32;
    } else {
      scaled = a * 4;
    }
    // Rounds by adding the highest dropped bit: a scaled value of 98304 is 1.5 x 65536 and becomes
    // 1 + 1 = 2.
    std::int32_t r = (scaled >> 16) + ((scaled >> 15) & 1);
    // Full positive scale rounds up from 32767 to 32768, which would turn negative in 16 bits.
    if (r == 32768) r = 32767;
    out[k * out_stride] = static_cast<std::int16_t>(r);
  }
  *count_out = (n / 2) * out_stride;
  return 0;
}
