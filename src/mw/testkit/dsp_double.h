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
};
dsp_pending_state& dsp_pending(void);
