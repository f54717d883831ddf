// ADPCM_DEC and ADPCM_ENC: 4-bit IMA ADPCM in the WAVE block layout (a
// header word per channel with the predictor and the step index, then
// 32-bit words of eight codes, channels alternating word by word). The
// audio services fill the module's one record, call the frame function once
// per block and read the byte count back; the whole state is the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace adpcm_dec {

// audio_codec_cfg_t in the ADPCM decoder's layout.
struct audio_codec_cfg_t {
  std::uint16_t bytes_consumed;      // header words plus every code word read
  std::uint32_t samples_per_block;   // per channel, header sample included
  std::int16_t predictor[2];
  std::uint8_t step_index[2];        // 0..88
  std::uint8_t channels;             // 2 stereo, other mono
  std::uint32_t* output;             // samples_per_block stereo pairs
  const std::uint32_t* input;        // the block, 4-byte aligned
  codec_version_t version;
};

}  // namespace adpcm_dec

namespace adpcm_enc {

// audio_codec_cfg_t in the ADPCM encoder's layout.
struct audio_codec_cfg_t {
  std::uint16_t bytes_produced;
  std::uint32_t samples_per_block;   // per channel, header sample included
  std::int16_t predictor[2];
  std::uint8_t step_index[2];        // carried from block to block; 0 at a stream start
  std::uint32_t* output;             // the block, 4-byte aligned
  const std::uint32_t* input;        // interleaved stereo pairs
  std::uint8_t channels;             // 2 stereo, other mono
  codec_version_t version;           // directly after the channel byte
};

}  // namespace adpcm_enc

static_assert(offsetof(adpcm_dec::audio_codec_cfg_t, samples_per_block) == 4);
static_assert(offsetof(adpcm_dec::audio_codec_cfg_t, channels) == 14);
static_assert(offsetof(adpcm_enc::audio_codec_cfg_t, version) == offsetof(adpcm_enc::audio_codec_cfg_t, channels) + 1);

// The modules' records.
extern adpcm_dec::audio_codec_cfg_t adpcmdec_cfg;
extern adpcm_enc::audio_codec_cfg_t adpcmenc_cfg;

void adpcmdec_setup(void);
void adpcmenc_setup(void);
void adpcmdec_decode_frame(void);
void adpcmenc_encode_frame(void);

// Bytes of one block: the header words and ceil((samples - 1) / 8) code
// words per channel (0 for an empty block).
constexpr std::uint32_t adpcm_block_bytes(std::uint32_t samples_per_block, std::uint32_t channels) {
  if (samples_per_block == 0) return 0;
  return channels * 4 * (1 + (samples_per_block - 1 + 7) / 8);
}

namespace adpcm {

constexpr int kMaxIndex = 88;

// The IMA reference tables, unchanged.
constexpr std::int16_t kStepTable[kMaxIndex + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::int8_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::int32_t clamp_index(std::int32_t i) { return i < 0 ? 0 : (i > kMaxIndex ? kMaxIndex : i); }

// One channel's running state.
struct Channel {
  std::int32_t predictor;
  std::int32_t index;
};

// Decodes code `c` (0..15) with the channel's state; returns the new sample.
constexpr std::int16_t decode_code(Channel& ch, unsigned c) {
  const std::int32_t step = kStepTable[ch.index];
  ch.index = clamp_index(ch.index + kIndexTable[c & 15]);
  std::int32_t diff = step >> 3;
  if (c & 4) diff += step;
  if (c & 2) diff += step >> 1;
  if (c & 1) diff += step >> 2;
  ch.predictor = codec::clamp16((c & 8) ? ch.predictor - diff : ch.predictor + diff);
  return static_cast<std::int16_t>(ch.predictor);
}

// Encodes sample `x` with the channel's state; returns its code.
constexpr unsigned encode_sample(Channel& ch, std::int32_t x) {
  std::int32_t step = kStepTable[ch.index];
  std::int32_t d = x - ch.predictor;
  unsigned c = 0;
  if (d < 0) {
    c = 8;
    d = -d;
  }
  std::int32_t diff = step >> 3;
  for (unsigned bit = 4; bit != 0; bit >>= 1) {
    if (d >= step) {
      c |= bit;
      d -= step;
      diff += step;
    }
    step >>= 1;
  }
  ch.predictor = codec::clamp16((c & 8) ? ch.predictor - diff : ch.predictor + diff);
  ch.index = clamp_index(ch.index + kIndexTable[c]);
  return c;
}

}  // namespace adpcm
