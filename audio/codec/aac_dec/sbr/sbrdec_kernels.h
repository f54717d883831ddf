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

using sbr_qmf_analysis_fn = void (*)(const std::int32_t* u, std::int32_t* re, std::int32_t* im,
                                     const sbr_qmf_bank_t& bank);
using sbr_qmf_synthesis_fn = void (*)(std::int32_t* re, std::int32_t* im_or_out, int a, int b, int c,
                                      const sbr_qmf_bank_t& bank);

struct sbr_kernels_t {
  std::uint8_t complex_mode;
  sbr_qmf_analysis_fn qmf_analysis_kernel;
  sbr_qmf_synthesis_fn qmf_synthesis_kernel;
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
