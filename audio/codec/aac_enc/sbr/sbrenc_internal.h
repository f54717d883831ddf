// Records of the SBR/PS encoder shared by its pieces (analysis, parameter
// estimation, parametric stereo, bitstream writing).
#pragma once

#include <array>
#include <cstdint>

#include "aacenc_fx.h"
#include "aacenc_sbr.h"
#include "sbrdec_internal.h"

constexpr int kSbrSlots = 32;      // QMF slots of a 2048-sample frame
constexpr int kSbrSteps = 16;      // time steps (two slots each) of a frame
constexpr int kSbrBands = 64;      // QMF bands
constexpr int kSbrMaxEnv = 5;      // envelopes at most (VARVAR)
constexpr int kSbrMaxHigh = 48;    // high-resolution bands at most
constexpr int kSbrMaxNoise = 5;    // noise bands at most
constexpr int kPsBands = 20;

// One analysed channel: the QMF delay line, the planes of the frame just
// analysed, the energy ring (rows 0..15: the frame being coded, 16..31: the
// look-ahead) and the tonality quotas of both frames.
struct sbr_qmf_chan_t {
  std::int16_t history[640];  // newest sample first
  std::int16_t* re;           // 32 x 64, in scratch B
  std::int16_t* im;
  std::int32_t plane_shift;   // plane value = true value x 2^plane_shift
  float energy[2 * kSbrSteps][kSbrBands];  // per time step, sum of two slots, true scale
  float quota[2][kSbrBands];   // [0] coded frame, [1] look-ahead frame
  float slot_energy[2][kSbrBands];  // mean energy per slot in each frame
};

// The delta coder of one channel: the previous envelope in high-resolution
// layout and the previous noise floor.
struct sbr_coder_state_t {
  std::int32_t prev_env[kSbrMaxHigh];
  std::int32_t prev_env_valid;
  std::int32_t prev_noise[kSbrMaxNoise];
  std::int32_t prev_noise_valid;
  std::int32_t time_count;  // consecutive frames whose first envelope went in time direction
};

// The time grid of a frame: class (0 FIXFIX, 1 FIXVAR, 2 VARFIX, 3
// VARVAR), envelope and noise borders in time steps, the transient pointer
// and the fields that carry them (absolute borders, relative border counts
// and lengths).
struct sbr_enc_grid_t {
  std::int32_t cls;
  std::int32_t num_env;
  std::int32_t border[kSbrMaxEnv + 1];
  std::int32_t pointer;
  std::int32_t num_noise;
  std::int32_t noise_border[3];
  std::int32_t abs0, abs1, nrel0, nrel1;
  std::int32_t rel0[3], rel1[3];
};

// What one channel's grid generator carries from frame to frame: the
// detector's last transient value, peak flag and running maximum, the
// previous class, where the previous frame ended past 16, and the borders
// it laid out for this frame (follow-up) with their transient and fill
// indices.
struct sbr_grid_state_t {
  double last_value;
  double run_max;
  std::int32_t run_flag;
  std::int32_t prev_class;
  std::int32_t prev_end;
  std::int32_t follow_n;
  std::int32_t follow[16];
  std::int32_t follow_tran;
  std::int32_t follow_fill;
};

void sbr_grid_state_reset(sbr_grid_state_t* st);
// Transient detection over energy rows 0..23 (true scale) of SBR bands
// kx..k2-1: 1 with the transient's position (0..15, from step 4), else 0.
int sbr_transient_detect(sbr_grid_state_t* st, const float (*energy)[kSbrBands], int kx, int k2, int rate,
                         int* position);
// The frame's grid from the transient (or the split decision); static_env
// > 0: FIXFIX of that many envelopes once the frame starts at 0.
void sbr_grid_generate(sbr_grid_state_t* st, int transient, int position, int split, int static_env,
                       sbr_enc_grid_t* g);

struct sbr_frame_out_t {
  sbr_enc_grid_t grid;
  std::int32_t num_env;
  std::int32_t amp_res;  // of this frame
  std::int32_t num_noise;
  std::int32_t env[kSbrMaxEnv][kSbrMaxHigh];  // values, then deltas
  std::int32_t env_dt[kSbrMaxEnv];
  std::int32_t noise[2][kSbrMaxNoise];
  std::int32_t noise_dt[2];
  std::int32_t invf[kSbrMaxNoise];
  std::int32_t add_harmonic_flag;
  std::int32_t add_harmonic[kSbrMaxHigh];
};

struct sbr_enc_channel_t {
  sbr_qmf_chan_t* qmf;
  sbr_coder_state_t coder;
  sbr_frame_out_t out;
  std::int32_t invf_prev[kSbrMaxNoise];
  std::int32_t invf_region_sbr[kSbrMaxNoise];
  std::int32_t invf_region_in[kSbrMaxNoise];
  float invf_hist[kSbrMaxNoise][2][3];  // mean input / SBR quota, oldest first
  float noise_hist[4][kSbrMaxNoise];    // noise levels of the last 4 frames, oldest first
  sbr_grid_state_t grid;
  float tone_guide[kSbrMaxHigh];        // tonality difference of a band flagged last frame (0: none)
};

struct ps_enc_t {
  std::int32_t bands;  // 20 or 10
  std::int32_t restart;  // a new band count: the next frame sends a PS header and no time deltas
  std::int32_t prev_iid_on, prev_icc_on;
  std::int32_t prev_iid[kPsBands], prev_icc[kPsBands];
  double acc[4][kPsBands];  // L power, R power, Re(L R*), Im(L R*) of the previous frame's second half
  std::uint8_t buf[272];
  std::int32_t iid[kPsBands], icc[kPsBands];  // indices of this frame
};

struct sbr_enc_t {
  std::int32_t channels;  // SBR channels
  std::int32_t analysed;  // analysed input channels (2 with PS)
  std::int32_t sbr_rate;
  std::int32_t crossover_hz;
  sbr_enc_config_t cfg;
  sbr_common_t header;
  sbr_freq_tables_t tables;
  sbr_patch_t patch;
  std::uint8_t source[kSbrBands];  // patch source per QMF band (255: none)
  std::int32_t header_period;
  std::int32_t header_counter;
  std::int32_t header_extra1, header_extra2;
  std::int32_t header_in_payload[2];  // whether each saved payload carries a header
  float noise_offset_factor;
  float max_level;
  sbr_qmf_chan_t qmf[2];
  sbr_enc_channel_t ch[2];
  ps_enc_t* ps;
  ps_enc_t ps_rec;
  std::uint8_t payload[2][kSbrPayloadMax + 16];
  std::int32_t payload_bits[2];
  std::int32_t have_previous;
};

// Huffman code of value v of one of the shared trees (MSB-first code, length).
struct sbr_code_t {
  std::uint32_t code;
  std::int32_t len;
};
sbr_code_t sbr_huff_code(const std::int8_t* tree, int v);

// QMF analysis of one channel (2048 samples with the stride) into its planes,
// energies and quotas of the look-ahead frame (after moving the previous
// frame's into the coded frame's place).
void sbr_qmf_analyse(sbr_qmf_chan_t* q, const std::int16_t* in, int stride);
// Tonality quotas of the planes of one channel into quota[1].
void sbr_tonality_quotas(sbr_qmf_chan_t* q, int k2);

// PS: measures of the frame from both channels' planes, and the PS bits.
void ps_enc_open(ps_enc_t* ps, std::uint32_t flags);
void ps_enc_analyse(ps_enc_t* ps, const sbr_qmf_chan_t* l, const sbr_qmf_chan_t* r);
// Writes bs_extension_id and ps_data into bb; returns the bits written.
int ps_write(ps_enc_t* ps, bitbuf_t* bb, int header_this_frame);
void ps_enc_reset_static();
