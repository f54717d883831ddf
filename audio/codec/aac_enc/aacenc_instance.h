// The AAC encoder instance at the start of the work memory, its open and
// re-open, and one frame between the entry and the AAC-LC core.
#pragma once

#include <cstdint>

#include "aacenc_core.h"
#include "aacenc_transport.h"

struct sbr_enc_t;

constexpr int kAacencInputPairs = 2376;
constexpr int kAacencInstanceBytes = 84312;
constexpr int kAacencScratchABytes = 4096;
constexpr int kAacencScratchBBytes = 16384;
constexpr int kAacencTransportBytes = 208;
constexpr int kAacencFixedWords = 2474;  // members before the arena

struct aacenc_downsampler_t {
  const std::int16_t* coeffs;
  std::int32_t taps;
  std::int16_t history[64];  // newest first
  std::int32_t in_rate;
  std::int32_t out_rate;
  std::int32_t delay;
};

struct aacenc_t {
  std::int16_t input_buf[2 * kAacencInputPairs];
  aacenc_downsampler_t downsampler[2];
  aac_core_t* core;
  sbr_enc_t* sbr;
  aacenc_core_cfg_t core_cfg;
  std::int32_t input_offset;
  std::uint8_t* arena;
  std::uint8_t* scratch_a;
  std::uint8_t* scratch_b;
};
// The fixed members hold host pointers, so they take a little more than the
// target's 2474 words; the AAC-LC core's records (5126 + 1720 words) must
// still fit behind them in the instance part of the work memory.
static_assert(sizeof(aacenc_t) + 4 * (5126 + 1720) <= kAacencInstanceBytes);

struct aacenc_handle_t {
  std::uint8_t* scratch_a;
  std::uint8_t* scratch_b;
  aacenc_t* enc;
};

extern const std::int16_t aacenc_ds_coeffs[49];

int aacenc_open(aacenc_handle_t* h, std::int32_t rate, std::int32_t channels, std::int32_t bit_rate,
                std::int32_t mode, std::int32_t alt_tuning, std::int32_t use_tns, std::int32_t quant_effort);
int aacenc_reopen(aacenc_handle_t* h, std::int32_t rate, std::int32_t channels, std::int32_t bit_rate,
                  std::int32_t mode, std::int32_t alt_tuning, std::int32_t use_tns, std::int32_t quant_effort);
int aacenc_encode(aacenc_handle_t* h, const std::int16_t* input, aacenc_outbuf_t* out, std::int32_t header_bits,
                  std::int32_t payload_limit);
// Whether aacenc_encode would take these arguments: the frame call asks
// before a transport writes its header, so a refused step writes nothing.
bool aacenc_encode_ready(const aacenc_handle_t* h, const std::int16_t* input, const aacenc_outbuf_t* out);
// The HE-AAC input path: down-mix for parametric stereo, then halve the rate
// of each core channel in place from pair input_offset on (n 16-bit values).
void aacenc_halve_input(aacenc_t* e, int n);
int aacenc_downsampler_init(aacenc_downsampler_t* ds, std::int32_t in_rate, std::int32_t out_rate);
int aacenc_downsample(aacenc_downsampler_t* ds, const std::int16_t* in, int n, int in_stride, std::int16_t* out,
                      std::int32_t* count_out, int out_stride);
