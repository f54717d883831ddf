// Parametric stereo of a mono HE-AAC stream: the parameters read from the
// SBR extension and decoded per envelope into 20 bands and slot borders.
#pragma once

#include <cstdint>

struct aacdec_bitreader_t;

constexpr int kPsMaxEnv = 5;  // four read, one added to reach the frame's end
constexpr int kPsMaxBands = 34;

struct ps_dec_t {
  std::int32_t skip;  // non-zero: PS data passed over unread (mono output)
  std::int32_t ps_exp;
  std::uint8_t last_bands;
  std::int8_t prev_iid[kPsMaxBands];
  std::int8_t prev_icc[kPsMaxBands];
  std::uint8_t data_available;
  std::uint8_t enable_iid, enable_icc, enable_ext;
  std::uint8_t iid_mode, icc_mode;  // 0: 10 bands, 1: 20, 2: 34
  std::uint8_t iid_fine;
  std::uint8_t frame_class;  // 0 fixed borders, 1 variable
  std::uint8_t num_env;
  std::uint8_t border[kPsMaxEnv + 1];
  std::uint8_t iid_dt[kPsMaxEnv];
  std::uint8_t icc_dt[kPsMaxEnv];
  std::int8_t iid[kPsMaxEnv][kPsMaxBands];
  std::int8_t icc[kPsMaxEnv][kPsMaxBands];
};

// Reads one PS block given the bits the extension has left; returns the bits
// it took (0 and nothing read without a record).
int psdec_parse(ps_dec_t* ps, aacdec_bitreader_t* br, int bits_available);
// Absolute indices per envelope in 20 bands and the slot borders; returns
// the number of envelopes.
int psdec_decode_params(ps_dec_t* ps);
void psdec_delta_decode(int enable, std::int8_t* cur, const std::int8_t* ref, int time_coded, int count, int stride,
                        int min, int max);
void psdec_map_34_to_20(std::int8_t* row);
int psdec_half(int v);
