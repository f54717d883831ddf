// The DSP interface as the middleware's unit tests see it: the operating
// mode and the encoder and decoder words that a test sets.
#pragma once

#include <cstdint>

#include "mw/deps.h"

struct dsp_pending_state {
  int mode = UNKNOWN_MODE;
  std::uint32_t encode_pts = 0;
  std::uint32_t h264_pics = 0;
  std::uint32_t decode_pts = 0;
  std::uint32_t decode_clock = 0;
  int encode_op_mode = 0;  // VIDEO_MODE 1 ...
  // The preview picture of the last frame (0: none yet).
  std::uint32_t preview_y = 0, preview_uv = 0, preview_pitch = 0;
  // The last still capture's raw picture and encoder planes.
  std::uint32_t raw_addr = 0, encode_y = 0, encode_uv = 0, encode_pitch = 0;
  std::uint32_t raw_pitch = 0, raw_width = 0, raw_height = 0;
  std::uint32_t thumb_y = 0, thumb_uv = 0, thumb_pitch = 0;
  // The encoder's state in the encode message (0 idle, 1 busy, 2 paused).
  std::uint8_t encode_state = 0;
  // The decoder's state in decode mode (DEC_IDLE_STATE ...).
  int decode_state = 0;
  // The last colour matrix sent, as its twelve 16-bit fields.
  std::uint16_t csc_fields[12] = {};
  // Decoder errors counted since the decode set-up.
  std::uint32_t error_total = 0;
  // Pictures decoded: a JPEG decode the test accepts counts one at once.
  int decoded = 0;
};
dsp_pending_state& dsp_pending(void);

// The software entropy coder's context the double hands out.
struct cavlc_enc_ctx;
cavlc_enc_ctx* dsp_double_cavlc_ctx(void);
