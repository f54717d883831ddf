// MPEG_DEC: MPEG audio (ISO/IEC 11172-3, 13818-3 lower sampling
// frequencies and MPEG 2.5) into 16-bit stereo pairs. The audio decode
// service hands it the bitstream in pieces of any size through the one
// record; each call consumes what it can, decodes at most one frame and
// reports its output bytes. Layers I, II and III are decoded, layer III
// also in free format (a frame runs to the next header).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace mpeg_dec {

// audio_codec_cfg_t in the MPEG decoder's layout.
struct audio_codec_cfg_t {
  std::uint32_t sample_rate;   // Hz, of the last header decoded
  std::uint8_t mode;           // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  std::uint32_t layer;         // 1, 2 or 3
  std::uint32_t bytes_consumed;
  std::uint32_t output_bytes;  // 0 when no frame was completed
  std::uint32_t input_bytes;   // caller: bytes at `input`
  std::uint32_t* output;       // stereo pairs, left in the low half
  const std::uint8_t* input;
  std::uint8_t output_flag;    // caller's, not read
  std::uint8_t caller_byte;    // caller's, not read
  std::uint8_t stream_flags;   // bit 0 lower sampling frequency, bit 1 MPEG 2.5
  std::uint8_t status;         // 0 a frame was decoded in this call, 1 nothing
  codec_version_t version;
};

}  // namespace mpeg_dec

static_assert(offsetof(mpeg_dec::audio_codec_cfg_t, layer) == 8);
static_assert(offsetof(mpeg_dec::audio_codec_cfg_t, output) == 24);

extern mpeg_dec::audio_codec_cfg_t mpegdec_cfg;

// Set-up and init in one: version, state cleared, tables built.
void mpegdec_init(void);
void mpegdec_decode_frame(void);

// Output room one call may need: 1152 stereo pairs.
constexpr std::uint32_t kMpegMaxFrameBytes = 4608;
