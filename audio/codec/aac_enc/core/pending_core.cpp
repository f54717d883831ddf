// The AAC-LC core (psychoacoustic model, filter bank, quantisation, noiseless
// coding and its bitstream writer) is not in this build: its open refuses, so
// aacenc_init answers 1 and no frame is produced.
#include "aacenc_core.h"

void aacenc_core_cfg_defaults(aacenc_core_cfg_t* cfg) {
  *cfg = aacenc_core_cfg_t{};
  cfg->bit_rate = 128000;
  cfg->use_tns = 3;
  cfg->anc_bitrate = -1;
}

int aacenc_core_open(aac_core_t** core, const aacenc_core_cfg_t*, std::uint8_t**, std::uint8_t**, std::uint8_t**) {
  if (core != nullptr) *core = nullptr;
  return 1;
}

int aacenc_core_reopen(aac_core_t**, const aacenc_core_cfg_t*, std::uint8_t**, std::uint8_t**, std::uint8_t**) {
  return 1;
}

int aacenc_core_encode(aac_core_t*, const std::int16_t*, const std::uint8_t*, std::int32_t, std::uint8_t*,
                       std::int32_t, std::int32_t* out_bytes, std::int32_t) {
  *out_bytes = 0;
  return 0;
}

std::int32_t aacenc_core_reservoir_fill(const aac_core_t*) { return 0; }
std::int32_t aacenc_core_channels(const aac_core_t*) { return 1; }
