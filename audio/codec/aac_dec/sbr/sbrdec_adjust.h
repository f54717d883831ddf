// HF adjustment state of a channel and the per-envelope gain calculation.
#pragma once

#include <cstdint>

#include "sbrdec_internal.h"
#include "sbrdec_kernels.h"

struct sbr_adjust_state_t {
  std::int32_t* prev_gain;         // M gain mantissas of the last envelope
  std::int32_t* prev_noise_level;  // M noise levels at noise_level_exp
  std::int8_t* prev_gain_exp;
  std::int8_t noise_level_exp;
  std::int32_t reset;  // 1: the history is taken from the next envelope
  std::int32_t cleared;
  std::int32_t prev_l_a;  // 0 when the last frame's transient was its last envelope, else -1
  std::uint32_t prev_sine_mask[3];
  sbr_gain_state_t phase_state;
};

// Gains G, noise levels Qm and sinusoid levels Sm of one envelope per
// subband from kx, as pseudo-floats (mantissa, exponent).
struct sbr_env_gains_t {
  std::int32_t g_m[64], g_e[64];
  std::int32_t q_m[64], q_e[64];
  std::int32_t s_m[64], s_e[64];
};

// After a header change: the history is invalid until the next envelope.
void sbrdec_reset_adjust(sbr_adjust_state_t* s);
// Start envelope of each subband's sinusoid (5: none; -1: every envelope),
// and this frame's flags kept for the next.
void sbrdec_map_sinusoids(sbr_adjust_state_t* s, const sbr_frame_data_t* f, const sbr_freq_tables_t* t,
                          std::int8_t* start_env);
// Envelope env (its values from env_offset, noise floor noise_floor) against
// the current energies Ec per subband: gains, then the limiter and boost.
void sbrdec_calc_gains(const sbr_common_t* c, const sbr_frame_data_t* f, int env, int env_offset, int noise_floor,
                       const std::int32_t* ec_m, const std::int32_t* ec_e, const std::int8_t* start_env,
                       int transient, sbr_env_gains_t* out);
