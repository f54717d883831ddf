// The input side of the audio decode task, for hosts that drive AAC_DEC over
// a whole stream in memory: each call gets the smaller of the input left and
// 2048 bytes as its buffer and the input moves on by the bytes it consumed
// (a call that consumes nothing ends the stream); with access-unit lengths
// (raw streams) each call gets one unit whole. The module is set up and
// initialised by the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/aac_dec.h"

// by_units: each call gets the next of `units` bytes. after_call(cfg) sees each call's results with `out` holding its words and
// answers false to stop. At most max_calls calls.
template <class AfterCall>
void aacdec_feed(std::span<const std::uint8_t> stream, bool by_units, std::span<const std::uint32_t> units,
                 std::uint32_t* out, std::size_t max_calls, AfterCall&& after_call) {
  std::size_t pos = 0, unit = 0;
  for (std::size_t call = 0; pos < stream.size() && call < max_calls; ++call) {
    std::size_t avail = stream.size() - pos;
    if (by_units) {
      if (unit >= units.size()) break;
      avail = std::min<std::size_t>(avail, units[unit]);
    }
    aacdec_cfg.input = stream.data() + pos;
    aacdec_cfg.input_bytes = static_cast<std::uint32_t>(avail);
    aacdec_cfg.buffer_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(avail, 2048));
    aacdec_cfg.output = out;
    aacdec_bitstream_init();
    aacdec_decode_frame();
    if (!after_call(static_cast<const aac_dec::audio_codec_cfg_t&>(aacdec_cfg))) break;
    if (by_units) {
      pos += avail;
      ++unit;
    } else if (aacdec_cfg.bytes_consumed == 0) {
      break;
    } else {
      pos += aacdec_cfg.bytes_consumed;
    }
  }
}
