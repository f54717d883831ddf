// Beeps: short 16-bit mono PCM files of the ROM, played by AOUT alone on
// their own DMA ring or mixed into running playback.
#pragma once

#include "kernel/itron.h"

#define AUDIO_BEEP_TYPES 32
#define AUDIO_BEEP_SETS 3

// A beep table row: the ROM file, its rate as a divisor of the set's base
// rate, and 1 for one channel.
typedef struct beep_entry_t {
  char file_name[40];
  UB rate_ratio;
  UB mono;
} beep_entry_t;
// Set = output rate group (48000, 44100, 32000), 32 types each.
const beep_entry_t* audio_beep_entry(int set, int type);

void audio_beep_init(void);
// Takes the set of the output rate's group (after each rate change).
void audio_beep_follow_rate(void);
void audio_beep_play(int type);
void audio_beep_play_repeat(int type);
// 0 once the beep has sounded, -1 when another beep or a stop is in the way.
int audio_beep_play_blocking(int type);
// The boot-up sound: the 12 kHz file of the type up-sampled into DMA
// buffers (the largest free block of the audio heap, then one from pool 1)
// and sent at once; 0, or -1 (nothing sent) when the heap, the file or
// the buffers are missing or the output is busy. Beep-done is set when
// the chain has ended and its blocks are back.
int audio_bootup_beep_load(int type);
int audio_beep_play_wait(int type, int timeout_ms);
int audio_beep_play_repeat_wait(int type, int timeout_ms);
int audio_beep_wait_finish(void);
// The recorder middleware's call: the level it passes (100) is not used, the
// beep sounds at the service's beep volume. 0, or -1 when the service is not
// running or the type has no beep.
int audio_beep_play(int type, int level);
// The middleware's beep calls, for tests: the total since the clear, and the
// latest (up to `max`, oldest first) with their answers.
typedef struct audio_beep_call_t {
  int type, level, answer;
} audio_beep_call_t;
unsigned audio_beep_calls(audio_beep_call_t* out, unsigned max);
void audio_beep_calls_clear(void);
void audio_beep_stop(void);
int audio_beep_busy(void);
int audio_beep_wait_alone_end(void);  // 0 once no beep sounds alone (a set-up may follow)
void audio_beep_set_volume(UW index);
void audio_beep_repeat_off(void);

// The beep record's state for tests: file sizes by set and type (-1
// missing), the current set, the up-sampling factor, frames.
typedef struct beep_state_t {
  int size[AUDIO_BEEP_SETS][AUDIO_BEEP_TYPES];
  UB set;
  UB down;    // 1: down-sample
  UB factor;  // resample factor
  UB repeat, stop, done, stereo_ring;
  UW volume_index;
  UW frame_len;  // output frames a buffer
  UW frames;     // buffers the beep fills
  UW position;   // next frame of the beep
  UW samples;    // source samples
  UB last_type;
} beep_state_t;
const beep_state_t* audio_beep_state(void);
