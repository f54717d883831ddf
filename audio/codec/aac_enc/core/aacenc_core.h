// Entries of the AAC-LC core that the encoder's frame layer drives.
#pragma once

#include <cstdint>

// Only a forward declaration, so code that includes this header handles the core through a
// pointer; the full record is in aacenc_core_state.h.
struct aac_core_t;

struct aacenc_core_cfg_t {
  std::int32_t sample_rate;
  std::int32_t bit_rate;
  std::int32_t channels;
  std::int32_t core_channels;
  std::int32_t bandwidth;
  std::int32_t independent_channels;
  std::int32_t use_tns;
  std::int32_t core_adts;
  std::int32_t use_crc;
  std::int32_t core_option[4];
  std::int32_t no_stereo_prepro;
  std::int32_t quant_effort;
  std::int32_t anc_enable;
  std::int32_t anc_mode;
  std::int32_t anc_bitrate;
};
// Each field is a 32-bit integer and core_option takes four of the 18 words, so padding or an
// added field stops the build here.
static_assert(sizeof(aacenc_core_cfg_t) == 18 * 4);

void aacenc_core_cfg_defaults(aacenc_core_cfg_t* cfg);

// The memory regions and the core are passed by address, which lets the call change the caller's
// own pointers.
int aacenc_core_open(aac_core_t** core, const aacenc_core_cfg_t* cfg, std::uint8_t** arena, std::uint8_t** scratch_a,
                     std::uint8_t** scratch_b);
int aacenc_core_reopen(aac_core_t** core, const aacenc_core_cfg_t* cfg, std::uint8_t** arena,
                       std::uint8_t** scratch_a, std::uint8_t** scratch_b);
int aacenc_core_encode(aac_core_t* core, const std::int16_t* input, const std::uint8_t* ext, std::int32_t ext_count,
                       std::uint8_t* out, std::int32_t out_start_bit, std::int32_t* out_bytes,
                       std::int32_t reserved_bits);
std::int32_t aacenc_core_reservoir_fill(const aac_core_t* core);
std::int32_t aacenc_core_channels(const aac_core_t* core);
