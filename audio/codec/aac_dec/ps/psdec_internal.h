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
constexpr int kPsRingBands = 20;     // QMF bands 3..22
constexpr int kPsRingLen = 16;       // input delay 2, links 3, 4 and 5
constexpr int kPsDelay14Bands = 12;  // QMF bands 23..34
constexpr int kPsDelay1Bands = 29;   // QMF bands 35..63

// The delays live in channel 1's areas of the AAC decoder's work memory,
// which a mono core (the only one PS comes with) leaves unused: the second
// half of SBR buffer B, the core's second overlap buffer and the second half
// of SBR buffer C.
struct ps_areas_t {
  std::int32_t* b;
  std::int32_t* overlap;
  std::int32_t* c;
};
constexpr int kPsAreaBWords = 768, kPsAreaOverlapWords = 512, kPsAreaCWords = 320;
static_assert(kPsRingBands * kPsRingLen * 2 + 3 * kPsHybridTaps * 2 <= kPsAreaBWords);
static_assert(kPsDelay14Bands * 14 * 2 + kPsDelay1Bands * 2 <= kPsAreaOverlapWords);
static_assert(kPsHybrid * kPsRingLen * 2 <= kPsAreaCWords);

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
  // Rings and the hybrid delay in area B, the hybrid rings in area C, the
  // plain delays in the overlap area.
  std::int32_t (*allpass_ring)[kPsRingLen][2];
  std::int32_t (*allpass_hyb)[kPsRingLen][2];
  std::int32_t (*delay14)[14][2];
  std::int32_t (*delay1)[2];
  std::uint32_t slot_count;  // slots since open, modulo 420: the rings' positions
  // Hybrid analysis: the last 13 samples of QMF bands 0..2 (newest first)
  // and the 8-band filter's modulated taps.
  std::int32_t (*hyb_delay)[kPsHybridTaps][2];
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

// Clears the PS state for a new stream, its delays in the given areas.
int psdec_open(ps_dec_t* ps, const ps_areas_t& areas);
// Points the delays into the areas (nothing cleared).
void psdec_bind(ps_dec_t* ps, const ps_areas_t& areas);
// Clears every delay: the areas come back from channel 1.
void psdec_clear_delays(ps_dec_t* ps);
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

// Test seam: storage standing in for the borrowed areas.
struct ps_area_store_t {
  std::int32_t b[kPsAreaBWords];
  std::int32_t overlap[kPsAreaOverlapWords];
  std::int32_t c[kPsAreaCWords];
  ps_areas_t areas() { return {b, overlap, c}; }
};
