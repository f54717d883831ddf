// Elementary-stream sound files for the sound player: ADTS/ADIF AAC, AC-3
// and MPEG audio (the operation tables are fmt_aacdemux, fmt_ac3demux and
// fmt_mp3demux).
#pragma once

#include "mw/fmt.h"

// Each parses the start of the file into the record: 0, or -1 for a file
// that is not such a stream (parsed set, valid clear).
int fmt_aacdemux_parse(fmt_sound_t* s);
int fmt_ac3demux_parse(fmt_sound_t* s);
int fmt_mp3demux_parse(fmt_sound_t* s);

// The three modules back to power-on (tests; the reset of the format class).
void fmt_esaudio_reset(void);
