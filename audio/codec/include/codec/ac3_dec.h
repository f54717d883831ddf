// AC3_DEC: AC-3 (ATSC A/52, with the alternate syntax of its Annex D and
// the reduced-rate bsid 9/10 streams) into interleaved PCM, one syncframe of
// 1536 samples per channel per call. The audio decode service sets it up
// once per stream, then per call hands over stream bytes and an output
// buffer and reads back the bytes used and whether a frame came out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace ac3_dec {

// audio_codec_cfg_t in the AC-3 decoder's layout.
struct audio_codec_cfg_t {
  std::uint32_t sample_rate;      // 48000, 44100 or 32000 of the last frame
  std::uint8_t header_status;     // 0 good, 1 no sync, 2 fscod 3, 3 frmsizecod >= 38, 4 bsid > 10
  std::uint32_t frame_count;      // +1 per decoded frame, never cleared
  const std::uint8_t* input;      // first stream byte of this call
  void* output;                   // PCM of the frame (16-bit or 32-bit words)
  std::uint32_t bytes_consumed;
  std::uint8_t need_more;         // 1 when the call got fewer than 20 bytes
  std::uint16_t input_size;
  std::uint8_t frame_decoded;
  std::uint8_t karaoke_mode;      // 0..4, above 4 taken as 3
  std::uint8_t compression_mode;  // 0..3 (2 line, 3 RF), above 3 taken as 0
  std::uint8_t stereo_mode;       // 0 stream's dmixmod, 1 Lt/Rt, 2 Lo/Ro
  std::uint8_t dualmono_mode;     // 0 stereo, 1 left, 2 right, 3 mixed
  std::uint8_t output_mode;       // acmod numbering, 0 = 2/0 Lt/Rt, 2 = 2/0 Lo/Ro
  std::uint8_t lfe_output;
  std::uint16_t channel_order;    // 0..2
  std::uint16_t pcm_bits;         // 0 16-bit, 1..24 significant bits in 32-bit words
  std::uint16_t output_channels;  // 1..6, else 2
  std::int32_t boost_scale;       // Q31
  std::int32_t cut_scale;         // Q31
  std::int32_t pcm_scale;         // Q31; 0 or 0x7FFFFFFF unity
  std::uint8_t byte_order;        // 1 natural (0x0B 0x77), 0 words swapped
  std::uint32_t fatal_errors;
  std::uint32_t warnings;
  std::uint8_t warning_print;     // the caller's
  void* work_mem;                 // kAc3DecWorkBytes
  // bsid, bsmod, cmixlev, surmixlev, dsurmod, dialnorm, langcod, lfeon,
  // audprodie, mixlevel, roomtyp, copyrightb, origbs of the last header.
  std::uint32_t stream_info[13];
  codec_version_t version;
};

}  // namespace ac3_dec

static_assert(offsetof(ac3_dec::audio_codec_cfg_t, input) == 16);
static_assert(offsetof(ac3_dec::audio_codec_cfg_t, karaoke_mode) == 41);
static_assert(offsetof(ac3_dec::audio_codec_cfg_t, boost_scale) == 56);
static_assert(offsetof(ac3_dec::audio_codec_cfg_t, work_mem) == 88);
static_assert(offsetof(ac3_dec::audio_codec_cfg_t, version) == 148);

extern ac3_dec::audio_codec_cfg_t ac3dec_cfg;

constexpr std::uint32_t kAc3DecWorkBytes = 27336;
// Output room one call may need: 1536 sample frames of 6 32-bit words.
constexpr std::uint32_t kAc3DecMaxFrameBytes = 1536 * 6 * 4;

void ac3dec_setup(void);
void ac3dec_init(void);
void ac3dec_decode_frame(void);
void ac3dec_reset(void);

// The decoder core's command interface: command word {command, argument}
// (command in the low half), result {0x0701, status, pointer}.
struct ac3dec_core_result_t {
  std::uint32_t id;
  std::uint32_t status;
  const void* pointer;
};

struct ac3dec_header_params_t {
  std::uint16_t count;  // 5
  const std::uint16_t* frame;
  std::uint16_t zero[3];
};

struct ac3dec_crc_params_t {
  std::uint16_t count;  // 6
  const std::uint16_t* first;
  std::uint16_t zero[3];
  std::uint16_t words;
};

struct ac3dec_block_params_t {
  std::uint16_t count;  // 17
  const std::uint16_t* frame;
  std::uint16_t zero[3];
  std::int32_t* const* planes;         // PCM planes of L, C, R, Ls, Rs, LFE
  const std::uint16_t* channel_six;    // six values 6
  const std::uint16_t* channel_zero;   // six values 0
  std::uint16_t settings;  // compression << 12, stereo << 10, dualmono << 8, lfe << 3, output mode
  std::uint16_t block;     // 0..5
  std::int32_t cut_scale;
  std::int32_t boost_scale;
  std::int32_t pcm_scale;
  std::uint16_t repeat_limit;
  const std::int32_t* user_matrix;     // 36 Q31 values, or null
  const std::int16_t* karaoke_row;     // six values, or null
  std::uint16_t byte_order;
};

// Ten 16-bit words, the first 10.
struct ac3dec_stream_info_t {
  std::uint16_t w[10];
};

ac3dec_core_result_t ac3dec_core(std::uint32_t command_word, const void* params);

// Words per syncframe by fscod (0..2) and frmsizecod (0..37).
std::uint16_t ac3_frame_words(unsigned fscod, unsigned frmsizecod);
