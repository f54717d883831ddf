// Scale-factor band tables of AAC-LC for 1024/128-line frames and the TNS
// band limits, one row per sampling-frequency index 0..11 (96000 .. 8000 Hz);
// the encoder and the decoder share them.
#pragma once

#include <cstdint>

struct aac_band_row_t {
  std::int32_t rate;
  const std::int16_t* lng;  // n_long + 1 offsets, ending at 1024
  int n_long;
  const std::int16_t* shrt;  // n_short + 1 offsets, ending at 128
  int n_short;
  std::int32_t tns_long, tns_short;
};

extern const aac_band_row_t aac_band_rows[12];
