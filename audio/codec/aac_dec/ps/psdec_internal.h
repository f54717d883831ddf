// Parametric stereo of a mono HE-AAC stream: the parameters read from the
// SBR extension and decoded per envelope into 20 bands and slot borders.
#pragma once

#include <cstdint>

struct aacdec_bitreader_t;
struct sbr_qmf_scale_t;

constexpr int kPsMaxEnv = 5;  // four read, one added to reach the frame's end
constexpr int kPsMaxBands = 34;
constexpr int kPsGroups = 22;
constexpr int kPsParBands = 20;
constexpr int kPsHybrid = 10;  // hybrid subbands of QMF bands 0, 1 and 2
constexpr int kPsHybridTaps = 13;

struct ps_dec_t {
  std::int32_t skip;  // non-zero: PS data passed over unread (mono output)
  std::uint8_t seen;  // a PS block came since open: the output stays stereo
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
  // Each all-pass ring holds the chain's 2-slot input delay and the three
  // links' 3, 4 and 5 slots; the hybrid subbands have rings of their own.
  std::int32_t allpass_ring[20][16][2];
  std::int32_t allpass_hyb[kPsHybrid][16][2];
  std::int32_t delay14[12][14][2];
  std::int32_t delay1[29][2];
  std::uint32_t slot_count;  // slots since open, modulo 420: the rings' positions
  // Hybrid analysis: the last 13 samples of QMF bands 0..2 (newest first)
  // and the 8-band filter's modulated taps.
  std::int32_t hyb_delay[3][kPsHybridTaps][2];
  std::int32_t hyb_g8[8][kPsHybridTaps][2];
  // Transient detector per parameter band (energies at twice ps_exp) and
  // the gain it gives the decorrelated signal.
  std::int32_t peak[kPsParBands];
  std::int32_t smooth[kPsParBands];
  std::int32_t peak_diff[kPsParBands];
  std::int32_t trans_gain[kPsParBands];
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
// Clears the hybrid delay lines and sets the 8-band filter's taps.
void psdec_hybrid_init(ps_dec_t* ps);
// Gives the PS state one exponent with a bit of headroom below the
// channel's QMF exponents before the frame's synthesis; sets exp_ps.
void psdec_rescale(ps_dec_t* ps, sbr_qmf_scale_t* sc);
// One slot: row s (re[s], im[s], mono in) becomes the left channel and
// right_re/right_im (64 words each) the right; rows s + 6 feed the hybrid
// analysis. kx: first band at exp_high.
void psdec_apply_slot(ps_dec_t* ps, std::int32_t* const* re, std::int32_t* const* im, int s, std::int32_t* right_re,
                      std::int32_t* right_im, const sbr_qmf_scale_t* sc, int kx);
