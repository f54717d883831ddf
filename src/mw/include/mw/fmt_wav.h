// WAVE files: the muxer of the sound recorder and the demuxer of the sound
// player (the operation tables are fmt_wavmux and fmt_wavdemux).
#pragma once

#include <cstdint>

#include "mw/fmt.h"

// Header bytes as the muxer writes them: IMA ADPCM and PCM.
constexpr std::uint32_t WAV_HEAD_IMA = 60;
constexpr std::uint32_t WAV_HEAD_PCM = 56;
// IMA ADPCM blocks of the muxer: channels x 1024 bytes, 2041 samples.
constexpr std::uint32_t WAV_IMA_BLOCK = 1024;
constexpr std::uint32_t WAV_IMA_SAMPLES = 2041;

// The muxer's instance entry (the context's third word while open).
typedef struct fmt_wavmux_inst {
  std::uint8_t index;
  std::uint8_t used;
  std::uint16_t fact_pos;  // file offset of dwSampleLength; 0 while no header was written
} fmt_wavmux_inst_t;

// Parses the WAVE file at p_source's position into the record: 0, or -1
// for a file the decoders cannot take (parsed set, valid clear).
int fmt_wavdemux_parse(fmt_sound_t* s);

// Both modules back to power-on (tests; the reset of the format class).
void fmt_wav_reset(void);
