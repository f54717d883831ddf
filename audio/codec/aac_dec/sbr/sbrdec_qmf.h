// The SBR analysis bank of a channel: its state and the per-frame driver
// that turns the core's samples into QMF rows.
#pragma once

#include <cstdint>

#include "sbrdec_kernels.h"

struct ps_dec_t;

struct sbr_qmf_ana_t {
  sbr_qmf_bank_t bank;            // 32 bands, the channel's kx and k_end, the rotation pair
  const std::int32_t* window;     // the 640-tap prototype, Q31
  std::int32_t* delay;            // 320 samples, newest first
  std::int32_t cos_tab[32];
  std::int32_t sin_tab[32];
  std::int32_t length;            // 320
  std::uint8_t slots;             // per frame (32)
  std::uint16_t frame_len;
  std::uint8_t channel;
};

// Clears the state and its delay line (320 words at delay), sets the
// prototype, the rotation pair of the mode and 32 bands, and clears the
// spare exponent word.
void sbr_qmf_ana_init(sbr_qmf_ana_t* a, sbr_qmf_scale_t* scale, int slots, int frame_len, int channel,
                      std::int32_t* delay, int downsampled, int kx, int k_end);
// One frame: slots x 32 input samples into the rows (re[s], im[s] for slot
// s; im unused in the real mode); exp_low goes down by 7 for the bank's
// 1/128 and exp_spare is cleared.
void sbrdec_qmf_analysis(const std::int32_t* in, sbr_qmf_scale_t* scale, std::int32_t* const* re,
                         std::int32_t* const* im, sbr_qmf_ana_t* a);

struct sbr_qmf_syn_t {
  sbr_qmf_bank_t bank;         // M = 64 (32 downsampled) bands, kx, k_end
  const std::int32_t* window;  // the 640-tap prototype, Q31
  std::int32_t* delay;         // 9 x M partial output sums of the coming slots
  std::int32_t length;         // 640 (320 downsampled)
  std::uint8_t slots;
  std::uint16_t frame_len;
  std::uint8_t channel;
};

// Clears the state and its delay line (length - M words), sets M and the
// window length by the mode and the output exponent to -6.
void sbr_qmf_syn_init(sbr_qmf_syn_t* s, sbr_qmf_scale_t* scale, int slots, int frame_len, int channel,
                      std::int32_t* delay, int downsampled, int kx, int k_end);
// One frame of rows (slots 0..overlap-1 at the overlap's low-band exponent,
// the rest at the frame's) into slots x M output samples. With ps, the rows
// are the mono signal at exp_ps after the PS slot step: out gets the left
// channel and each slot's rows are left holding the right channel's.
void sbrdec_qmf_synthesis(std::int32_t* const* re, std::int32_t* const* im, int overlap,
                          const sbr_qmf_scale_t* scale, std::int32_t* out, sbr_qmf_syn_t* s, int downsampled,
                          ps_dec_t* ps = nullptr, int kx = 0);
