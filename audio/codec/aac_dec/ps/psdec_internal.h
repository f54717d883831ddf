// Parametric stereo of a mono HE-AAC stream: the parameters read from the
// SBR extension and decoded per envelope into 20 bands and slot borders.
#pragma once

#include <cstdint>

struct aacdec_bitreader_t;

constexpr int kPsMaxEnv = 5;  // four read, one added to reach the frame's end
constexpr int kPsMaxBands = 34;
constexpr int kPsGroups = 22;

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
  // Decorrelator delays, complex (re, im): an all-pass ring per band 3..22,
  // 14 slots for bands 23..34, one slot above.
  std::int32_t allpass_ring[20][16][2];
  std::int32_t delay14[12][14][2];
  std::int32_t delay1[29][2];
  // Mixing coefficients h11, h12, h21, h22 of the 22 groups: in use, their
  // per-slot steps, and the current envelope's targets.
  std::int32_t h_cur[kPsGroups][4];
  std::int32_t h_inc[kPsGroups][4];
  std::int32_t h_target[kPsGroups][4];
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

// Targets and per-slot steps of the 22 groups' mixing coefficients for
// envelope e; at a frame's first envelope a grown band count clears the
// delays of the bands that come into use.
void psdec_calc_mixing(ps_dec_t* ps, int e, int bands);
// sin and cos of an angle in Q29 radians, Q31, from the sine table.
std::int32_t psdec_sin(std::int32_t angle);
std::int32_t psdec_cos(std::int32_t angle);

// Clears the PS state for a new stream.
int psdec_open(ps_dec_t* ps);
