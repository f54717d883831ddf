// The SBR decoder's arithmetic kernels whose form differs between the
// complex mode (mono core, parametric stereo possible) and the real
// low-power mode (stereo core), reached through one record chosen at open,
// and the fast transforms they use.
#pragma once

#include <cstdint>

// A block of QMF rows: rows[slot][subband], end exclusive; im is null in the
// real mode.
struct sbr_block_t {
  std::int32_t* const* re;
  std::int32_t* const* im;
  int band_begin, band_end;
  int slot_begin, slot_end;
};

// What the transform kernels read of a bank's state.
struct sbr_qmf_bank_t {
  int bands;  // M: 32 for analysis; 64 (32 downsampled) for synthesis
  int kx;     // end of the low band
  int k_end;  // end of the high band
  const std::int32_t* cos_tab;  // complex analysis rotation
  const std::int32_t* sin_tab;
};

// Block exponents of a channel's QMF data: a sample is its word x 2^-exp.
struct sbr_qmf_scale_t {
  std::int32_t exp_low;       // low band, this frame's slots
  std::int32_t exp_spare;
  std::int32_t exp_ovl_low;   // low band, overlap slots (and the LPC history)
  std::int32_t exp_high;      // high band, this frame
  std::int32_t exp_ovl_high;  // high band, overlap slots
  std::int32_t exp_out;       // synthesis target
  std::int32_t exp_ps;        // PS right channel
};

// Covariance terms of one subband, normalised by one common shift.
struct sbr_cov_t {
  std::int32_t r11, r22;
  std::int32_t r01_re, r01_im, r02_re, r02_im, r12_re, r12_im;
  std::int32_t det;
};

struct sbr_patch_t;
// HF generator of a channel: its patches and the two-slot LPC history of the
// low band (the previous frame's rows 30 and 31).
struct sbr_hfgen_t {
  sbr_patch_t* patch;
  std::int32_t* hist_re[2];
  std::int32_t* hist_im[2];
};

// The 38 QMF rows of a channel's frame: rows 0..5 overlap, 6..37 this frame.
constexpr int kSbrRows = 38;
constexpr int kSbrOverlapRows = 6;

using sbr_hf_autocorr_fn = void (*)(sbr_cov_t* cov, const std::int32_t* x, const std::int32_t* y, int n);
using sbr_hf_generate_fn = void (*)(sbr_hfgen_t* g, sbr_qmf_scale_t* scale, std::int32_t* const* re,
                                    std::int32_t* const* im, std::int32_t* degree, int rate, int first_border,
                                    int overlap, int n_q, const std::uint8_t* invf_mode,
                                    const std::uint8_t* prev_invf_mode);

using sbr_qmf_analysis_fn = void (*)(const std::int32_t* u, std::int32_t* re, std::int32_t* im,
                                     const sbr_qmf_bank_t& bank);
using sbr_qmf_synthesis_fn = void (*)(std::int32_t* re, std::int32_t* im_or_out, int a, int b, int c,
                                      const sbr_qmf_bank_t& bank);

using sbr_energy_band_fn = void (*)(std::int32_t* const* re, std::int32_t* const* im, int n_bands,
                                    const std::uint8_t* borders, int s_begin, int s_end, int e, std::int32_t* mant,
                                    std::int32_t* exp);
using sbr_energy_subband_fn = void (*)(std::int32_t* const* re, std::int32_t* const* im, int k_begin, int k_end,
                                       int s_begin, int s_end, int e, std::int32_t* mant, std::int32_t* exp);
using sbr_alias_reduce_fn = void (*)(const std::int32_t* degree, std::int32_t* g_mant, std::int32_t* g_exp,
                                     const std::int32_t* e_mant, const std::int32_t* e_exp,
                                     const std::uint8_t* no_sine, int m);
// Exponents the gained samples, the sinusoid levels and (real mode) the top
// of the low band are brought to; the index state of the noise table and the
// sinusoid phase, kept by the caller from slot to slot.
struct sbr_gain_refs_t {
  int gain;
  int sine;
  int low;
};
struct sbr_gain_state_t {
  int noise_index;  // 0..511
  int phase;        // 0..3
};
// One slot's high band from subband kx (re[-1] and re[m] are the subbands
// next to it, which the real mode's sinusoid spill reaches).
using sbr_hf_apply_gains_fn = void (*)(std::int32_t* re, std::int32_t* im, const std::int32_t* smooth_gain,
                                       const std::int32_t* smooth_noise, std::int32_t w, const std::int32_t* gain,
                                       const std::int8_t* gain_exp, const std::int32_t* noise,
                                       const std::int32_t* sine, const std::int8_t* sine_exp,
                                       const sbr_gain_refs_t& refs, int kx, int m, int noise_off,
                                       sbr_gain_state_t* st);
using sbr_block_headroom_fn = int (*)(const sbr_block_t& b);
using sbr_block_rescale_fn = void (*)(const sbr_block_t& b, int shift);

// The real mode's kernels never read imaginary rows, whatever they are given;
// the complex mode has no aliasing reduction (the slot is empty).
struct sbr_kernels_t {
  std::uint8_t complex_mode;
  sbr_qmf_analysis_fn qmf_analysis_kernel;
  sbr_qmf_synthesis_fn qmf_synthesis_kernel;
  sbr_hf_generate_fn hf_generate;
  sbr_hf_autocorr_fn hf_autocorr;
  sbr_energy_band_fn energy_per_band;
  sbr_energy_subband_fn energy_per_subband;
  sbr_alias_reduce_fn alias_reduce;
  sbr_hf_apply_gains_fn hf_apply_gains;
  sbr_block_headroom_fn block_headroom;
  sbr_block_rescale_fn block_rescale;
};
extern sbr_kernels_t sbr_kernels;
void sbr_kernels_select(int complex_mode);

void sbr_fft(std::int32_t* x, int n);          // n = 8, 16, 32 complex points, forward, / n
void sbr_dct4(std::int32_t* x, int n);         // n = 16, 32, 64, / n
void sbr_dst4(std::int32_t* x, int n);
void sbr_real_dct(std::int32_t* x, int n);     // DCT-II / n in grouped order, n = 32, 64
void sbr_real_dct32(std::int32_t* x);          // grouped coefficients to natural order
int sbr_block_headroom(const sbr_block_t& b);
void sbr_block_rescale(const sbr_block_t& b, int shift);
// The complex analysis rotation pair: angles 3 pi (2k+1) / 256, or
// pi (2k+1) / 64 downsampled.
void sbr_rotation_tables(int downsampled, std::int32_t* cos_tab, std::int32_t* sin_tab);

void sbr_qmf_analysis_complex(const std::int32_t* u, std::int32_t* re, std::int32_t* im, const sbr_qmf_bank_t& bank);
void sbr_qmf_analysis_real(const std::int32_t* u, std::int32_t* re, std::int32_t* im, const sbr_qmf_bank_t& bank);
void sbr_qmf_synthesis_complex(std::int32_t* re, std::int32_t* im, int a, int b, int c, const sbr_qmf_bank_t& bank);
void sbr_qmf_synthesis_real(std::int32_t* re, std::int32_t* out, int a, int b, int c, const sbr_qmf_bank_t& bank);

// HF generation (complex mode with imaginary rows, real mode without).
void sbr_chirp_factors(sbr_patch_t* p, int n_q, const std::uint8_t* invf_mode, const std::uint8_t* prev_invf_mode,
                       std::int32_t* bw);
void sbr_div_signed(std::int32_t num, std::int32_t den, std::int32_t* result);
// |x|, with the most negative word answered by the most positive.
std::int32_t fx_abs(std::int32_t x);
// x[-2], x[-1] are the history samples before the n samples.
void sbr_hf_autocorr_complex(sbr_cov_t* cov, const std::int32_t* x, const std::int32_t* y, int n);
void sbr_hf_autocorr_real(sbr_cov_t* cov, const std::int32_t* x, const std::int32_t* y, int n);
void sbr_hf_generate_complex(sbr_hfgen_t* g, sbr_qmf_scale_t* scale, std::int32_t* const* re, std::int32_t* const* im,
                             std::int32_t* degree, int rate, int first_border, int overlap, int n_q,
                             const std::uint8_t* invf_mode, const std::uint8_t* prev_invf_mode);
void sbr_hf_generate_real(sbr_hfgen_t* g, sbr_qmf_scale_t* scale, std::int32_t* const* re, std::int32_t* const* im,
                          std::int32_t* degree, int rate, int first_border, int overlap, int n_q,
                          const std::uint8_t* invf_mode, const std::uint8_t* prev_invf_mode);

// Envelope adjustment kernels. Energies are pseudo-floats (mantissa, exponent)
// of the mean square of samples read as word / 2^31 x 2^e.
const std::int32_t* sbr_recip_count();  // 49 entries: floor(2^31 / i), entries 0 and 1 0x7FFFFFFF
// One energy per subband k of [k_begin, k_end), written at k - k_begin.
void sbr_energy_per_subband(std::int32_t* const* re, std::int32_t* const* im, int k_begin, int k_end, int s_begin,
                            int s_end, int e, std::int32_t* mant, std::int32_t* exp);
// One energy per band, written to every subband of it (at k - borders[0]).
void sbr_energy_per_band(std::int32_t* const* re, std::int32_t* const* im, int n_bands, const std::uint8_t* borders,
                         int s_begin, int s_end, int e, std::int32_t* mant, std::int32_t* exp);
// Real-mode aliasing reduction of one envelope's gains over M subbands;
// degree is indexed from the first SBR subband like the gains.
void sbr_alias_reduce(const std::int32_t* degree, std::int32_t* g_mant, std::int32_t* g_exp,
                      const std::int32_t* e_mant, const std::int32_t* e_exp, const std::uint8_t* no_sine, int m);
void sbr_hf_apply_gains_complex(std::int32_t* re, std::int32_t* im, const std::int32_t* smooth_gain,
                                const std::int32_t* smooth_noise, std::int32_t w, const std::int32_t* gain,
                                const std::int8_t* gain_exp, const std::int32_t* noise, const std::int32_t* sine,
                                const std::int8_t* sine_exp, const sbr_gain_refs_t& refs, int kx, int m,
                                int noise_off, sbr_gain_state_t* st);
void sbr_hf_apply_gains_real(std::int32_t* re, std::int32_t* im, const std::int32_t* smooth_gain,
                             const std::int32_t* smooth_noise, std::int32_t w, const std::int32_t* gain,
                             const std::int8_t* gain_exp, const std::int32_t* noise, const std::int32_t* sine,
                             const std::int8_t* sine_exp, const sbr_gain_refs_t& refs, int kx, int m, int noise_off,
                             sbr_gain_state_t* st);
