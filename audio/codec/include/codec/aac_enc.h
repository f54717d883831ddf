// AAC_ENC: PCM to AAC-LC access units in raw, ADIF, ADTS or LOAS frames.
// The audio encode task fills the module's one configuration record, then
// calls aacenc_setup, aacenc_init and aacenc_encode_frame once per frame.
#pragma once

#include <cstdint>

#include "codec/codec.h"

namespace aac_enc {

// audio_codec_cfg_t in the AAC encoder's layout.
struct audio_codec_cfg_t {
  std::uint32_t in_rate;       // input rate, Hz
  std::uint32_t out_rate;      // core rate (set-up)
  std::uint32_t in_channels;   // 1 or 2
  std::uint32_t out_channels;  // core channels (set-up)
  std::uint32_t bit_rate;      // total, bit/s
  std::uint8_t reconfig_request;
  std::uint32_t quant_effort;  // 0..3
  std::uint32_t use_tns;
  std::uint8_t format;         // 'r', 't', 'a', 'l'
  std::uint32_t mode;          // 0 AAC-LC, 1 SBR, 3 SBR + PS
  std::uint32_t spare;
  std::uint32_t frame_bits;    // result: bits of the last frame
  std::uint8_t* output;        // per frame, >= 1636 bytes
  const std::uint32_t* input;  // per frame: stereo pairs, left in the low half
  void* work_mem;              // >= 105000 bytes
  codec_version_t version;
};

}  // namespace aac_enc

// The module's one record.
extern aac_enc::audio_codec_cfg_t aacenc_cfg;

constexpr std::uint32_t AACENC_WORK_MEM_SIZE = 105000;
constexpr std::uint32_t AACENC_OUTPUT_SIZE = 1636;

void aacenc_setup(void);
int aacenc_init(void);
int aacenc_encode_frame(void);

int aacenc_check_config(std::uint32_t rate, std::uint32_t channels, std::uint32_t bit_rate, std::uint32_t mode);
int aacenc_get_memory_sizes(std::uint32_t* sizes, std::uint32_t rate, std::uint32_t channels, std::uint32_t bit_rate,
                            std::uint32_t mode);
int aacenc_get_version(std::uint8_t* buffer);
