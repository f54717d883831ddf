// The SBR decoder's per-channel records and the one static block that holds
// both channels, the header state and the PS state.
#pragma once

#include <cstdint>

#include "../ps/psdec_internal.h"
#include "sbrdec_adjust.h"
#include "sbrdec_internal.h"
#include "sbrdec_kernels.h"
#include "sbrdec_qmf.h"

struct sbr_channel_t {
  sbr_prev_frame_t* prev;
  std::int32_t* overlap;  // rows 0..5: 6 x (64 real + 64 imaginary) words
  sbr_qmf_ana_t ana;
  sbr_qmf_syn_t syn;
  sbr_adjust_state_t adjust;
  sbr_hfgen_t hfgen;
  sbr_qmf_scale_t scale;
};

struct sbr_decoder_t {
  sbr_channel_t ch[2];
  sbr_common_t common;
  ps_dec_t ps;
  // The PS delays hold channel 1's areas (else channel 1's own state does):
  // whichever takes them back clears them first.
  std::uint8_t ps_holds_ch1;
};

// Words of one QMF row pair (real row, then imaginary row).
constexpr int kSbrRowWords = 128;

int sbrdec_init_channel(sbr_channel_t* ch, sbr_common_t* c, int downsampled, int channel);
int sbrdec_init_adjust(sbr_adjust_state_t* s, sbr_common_t* c, int channel);
void sbrdec_init_prev_frame(sbr_prev_frame_t* p, int num_time_slots);
int sbrdec_init_patches(sbr_hfgen_t* g, const sbr_common_t* c, int channel);
int sbrdec_reset_channel(sbr_channel_t* ch, sbr_common_t* c, sbr_prev_frame_t* prev);
void aacdec_fill_words(std::int32_t* words, std::int32_t value, int count);

// One channel's frame: core samples in (N words), output at out (2N words,
// N downsampled); work holds the last eight rows when PS needs the input's
// place for the left channel.
void sbrdec_process_channel(sbr_channel_t* ch, const std::int32_t* in, std::int32_t* out, std::int32_t* work,
                            sbr_common_t* c, const sbr_frame_data_t* f, sbr_prev_frame_t* prev, int active,
                            ps_dec_t* ps, sbr_qmf_syn_t* right_syn, sbr_qmf_scale_t* right_scale, int downsampled);
void sbrdec_hf_adjust(sbr_qmf_scale_t* sc, sbr_adjust_state_t* st, const sbr_common_t* c, const sbr_frame_data_t* f,
                      std::int32_t* const* re, std::int32_t* const* im, const std::int32_t* degree);

// The decoder's static block (for tests).
sbr_decoder_t* sbrdec_instance();
