// AC3_ENC: 16-bit stereo PCM into an AC-3 elementary stream (ATSC A/52),
// one syncframe of 1536 sample frames per call; modes 1+1, 1/0 and 2/0
// without LFE or coupling, 32, 44.1 and 48 kHz, 64 to 448 kbit/s. The audio
// encode service sets it up once, sets the bit rate once, then per call
// points it at the input and output and reads back the frame's length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace ac3_enc {

// audio_codec_cfg_t in the AC-3 encoder's layout.
struct audio_codec_cfg_t {
  std::uint32_t sample_rate;    // 48000, 44100 or 32000
  std::uint32_t bit_rate;       // bit/s
  std::uint16_t coding_mode;    // acmod 0 (1+1), 1 (1/0) or 2 (2/0)
  std::uint16_t dynrng_on;      // 1: dynrng and compr words for the programme
  std::uint16_t dynrng2_on;     // 1+1 only: the same for the second programme
  std::uint32_t frame_count;    // cleared by set-up, +1 per encode call
  std::uint32_t frame_bits;     // length of the frame just written (0: none)
  std::uint8_t output_swap;     // 1: words high byte first (0x0B 0x77 ...)
  std::uint8_t spare;           // kept, not used
  void* output;                 // room for the largest frame of the rate
  const std::uint32_t* input;   // 1536 stereo pair words, left in the low half
  void* work_mem;               // kAc3EncWorkBytes
  codec_version_t version;
};

}  // namespace ac3_enc

static_assert(offsetof(ac3_enc::audio_codec_cfg_t, coding_mode) == 8);
static_assert(offsetof(ac3_enc::audio_codec_cfg_t, frame_count) == 16);
static_assert(offsetof(ac3_enc::audio_codec_cfg_t, output_swap) == 24);
static_assert(offsetof(ac3_enc::audio_codec_cfg_t, output) == 32);
static_assert(offsetof(ac3_enc::audio_codec_cfg_t, work_mem) == 48);
static_assert(offsetof(ac3_enc::audio_codec_cfg_t, version) == 56);

extern ac3_enc::audio_codec_cfg_t ac3enc_cfg;

constexpr std::uint32_t kAc3EncWorkBytes = 33664;
// Largest frame: 448 kbit/s at 32 kHz, 1344 words.
constexpr std::uint32_t kAc3EncMaxFrameBytes = 2688;
constexpr std::uint32_t kAc3EncFrameSamples = 1536;

void ac3enc_setup(void);
void ac3enc_set_bitrate(void);
void ac3enc_encode_frame(void);

// Bit-rate code (A/52 frmsizecod / 2) of a bit rate in bit/s.
unsigned ac3enc_rate_code(std::uint32_t bit_rate);
// Mode table: -1 refused, else chbwcod = 4 x (value & 15).
std::int8_t ac3enc_mode_table(unsigned fscod, unsigned rate_code, unsigned acmod);

// The encoder core's command interface: command word {command, argument}
// (command in the low half); result {0x0201, status, pointer}.
struct ac3enc_encode_params_t {
  const std::int16_t* input[6];  // L, C, R, Ls, Rs, LFE
  std::uint16_t stride[6];       // 16-bit samples between sample frames
  std::uint16_t mode;            // fscod << 12 | dynrng on << 11 | dynrng2 on << 10 | acmod
  std::uint16_t frmsize;         // frmsizecod << 8
  std::uint16_t* output;
  std::uint8_t output_swap;
};

struct ac3enc_result_t {
  std::uint16_t count;        // 8
  std::uint16_t frame_words;  // 0 unless status 0
  const std::uint16_t* frame;
  std::uint16_t bandwidth;    // chbwcod / 4
  const std::int16_t* peaks;  // six frame peaks by channel position
  std::uint16_t loudest;      // bits 7..14 of the smallest level of the frame
  std::uint16_t dynrng;       // code + 0x80; second programme's in the high byte
  std::uint16_t compr;        // likewise
};

struct ac3enc_core_result_t {
  std::uint32_t id;
  std::uint32_t status;  // 0 frame, 1 fatal report, 2 acmod, 3 mode table, 4 fscod 3
  const ac3enc_result_t* result;
};

ac3enc_core_result_t ac3enc_core(std::uint32_t command_word, const void* params);
