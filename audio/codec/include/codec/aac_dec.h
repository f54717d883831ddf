// AAC_DEC: AAC-LC (with SBR and PS when the stream carries them) from raw
// access units, ADIF, ADTS or LOAS/LATM to 16-bit stereo PCM words. The audio
// decode task fills the module's one configuration record, calls
// aacdec_setup, aacdec_init, then per frame aacdec_bitstream_init and
// aacdec_decode_frame, and reads the results back from the record.
#pragma once

#include <cstdint>

#include "codec/codec.h"

namespace aac_dec {

// audio_codec_cfg_t in the AAC decoder's layout.
struct audio_codec_cfg_t {
  std::uint32_t unused0;
  std::uint8_t frame_state;   // 0 search, 1 sync found, 2 LOAS check, 3 LOAS config found, 4 decode,
                              // 5 LOAS bytes passed over (AACDEC_LOAS_SKIPPED)
  std::uint8_t channel_mode;  // 0 one channel, 1 pair element, 2 two single channels, 3 parametric stereo
  std::uint8_t unused1[2];
  std::uint32_t transport;         // 0 raw, 1 ADIF, 2 ADTS, 3 LOAS/LATM (before aacdec_init)
  std::uint32_t stream_version;    // 0 raw, 1 ADIF, ADTS ID bit, 0 LOAS, 15 other
  std::uint32_t latm_object_type;  // audioObjectType of the LATM configuration
  std::uint32_t object_type_index;
  std::uint32_t mono_core;
  std::uint32_t output_kind;  // 0 core only, 1 SBR, 3 SBR with PS
  std::uint32_t frame_samples;
  std::uint32_t channels;
  std::uint32_t unused2;
  std::uint32_t buffer_bytes;  // per frame, at most 2048; LOAS may store the next frame's size
  std::uint32_t raw_blocks;
  std::uint32_t mono_output;
  std::uint32_t unused3;
  std::uint32_t configured_rate;  // Hz, raw streams (before aacdec_init)
  std::uint32_t error;            // 0 or 0x1000 + name index - 1
  std::uint32_t sample_rate;
  std::uint32_t core_rate;
  std::int32_t frames_decoded;
  std::int32_t error_count;
  std::int8_t sbr_downsampled;
  std::uint32_t bytes_consumed;
  std::uint32_t input_bytes;
  std::uint32_t* output;  // room for 2048 words
  const std::uint8_t* input;
  std::uint8_t output_ready;
  void* work_mem;  // AACDEC_WORK_MEM_SIZE bytes, 4-aligned
  codec_version_t version;
};

}  // namespace aac_dec

// The module's one record.
extern aac_dec::audio_codec_cfg_t aacdec_cfg;

constexpr std::uint32_t AACDEC_WORK_MEM_SIZE = 0x11AC4;
constexpr std::uint32_t AACDEC_MAX_FRAME_WORDS = 2048;

// frame_state of a call that passed bytes over without a frame to decode.
constexpr std::uint8_t AACDEC_LOAS_SKIPPED = 5;
constexpr std::uint32_t AACDEC_OK = 0;
constexpr std::uint32_t AACDEC_ADTS_SYNC_ERROR = 0x1000;
constexpr std::uint32_t AACDEC_LOAS_SYNC_ERROR = 0x1001;
constexpr std::uint32_t AACDEC_ADTS_SYNCWORD_ERROR = 0x1002;
constexpr std::uint32_t AACDEC_LOAS_SYNCWORD_ERROR = 0x1003;
constexpr std::uint32_t AACDEC_ADIF_SYNCWORD_ERROR = 0x1004;
constexpr std::uint32_t AACDEC_UNSUPPORTED_FORMAT = 0x1005;
constexpr std::uint32_t AACDEC_DECODE_FRAME_ERROR = 0x1006;
constexpr std::uint32_t AACDEC_CRC_CHECK_ERROR = 0x1007;
constexpr std::uint32_t AACDEC_INVALID_CODE_BOOK = 0x1008;
constexpr std::uint32_t AACDEC_PREDICTION = 0x100A;
constexpr std::uint32_t AACDEC_CCE = 0x100B;
constexpr std::uint32_t AACDEC_GAIN_CONTROL = 0x100C;
constexpr std::uint32_t AACDEC_TNS_RANGE_ERROR = 0x1012;

// Names of the error codes, indexed by code - 0x0FFF (0 for success).
extern const char aacdec_error_names[20][64];
// The name of a code, or "" for one outside the table.
const char* aacdec_error_name(std::uint32_t code);

void aacdec_setup(void);
void aacdec_init(void);
void aacdec_bitstream_init(void);
void aacdec_decode_frame(void);

// Test programs run whole: back to the state at program start (record, noise
// generator, SBR statics).
void aacdec_reset_static(void);
