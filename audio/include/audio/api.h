// The audio control API, encode side: the recording set-up record, the
// calls that drive the input (AIN) and encode (AENC) modules, their waits,
// and the names the DSP mode layer and the middleware call them by.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Codec types (row = type >> 4).
#define AUDIO_CODEC_PCM 0x00
#define AUDIO_CODEC_G711 0x10
#define AUDIO_CODEC_AAC 0x20
#define AUDIO_CODEC_AC3 0x50
#define AUDIO_CODEC_ADPCM 0x60
#define AUDIO_CODEC_LPCM 0x70

// The recording's encoder set-up, filled by the caller. A rate of 0 is
// 48000 Hz; 0 channels are 2 (the board's converter is stereo).
typedef struct audio_enc_setup_t {
  UB spare0;
  UB codec;  // codec type
  UW rate;
  UB interface_option;
  UB option;
  UB spare1;
  UB quality;  // AAC quality index 0..3
  UB channels;
  UW bit_rate;
  UW ain_option;
  UW aenc_option;
  UW spare2[4];
  UB aenc_mode;
  // AC-3 encoder fields (codec 0x50 only).
  UB ac3_param;
  UW ac3_bit_rate;
  UB ac3_param2;
  UB spare3[2];
  UB ac3_cfg[5];
  // Fade-in and fade-out time codes of the input (0 or 0xffff: at once).
  UH fade_in;
  UH fade_out;
  UW obj;  // the audio-encode IAV object
  // Drift correction of the input: at most block >> shift frames a block
  // (0: AUDIO_ENC_DRIFT_SHIFT; 32 or more: off).
  UB drift_shift;
} audio_enc_setup_t;

// The recording's drift correction when the set-up names none: 1/16 of a
// block a block (64 frames of 1024), quick enough for the A/V monitor's
// corrections and too little to hear.
#define AUDIO_ENC_DRIFT_SHIFT 4

// ---- encode side
void aenc_setup(const audio_enc_setup_t* setup);
int aenc_setup_check(UW rate);  // 0 when a set-up would be taken, else -1 (printed)
void aenc_start(void);
void aenc_start_pair(void);
void ain_start(void);
void ain_stop(void);
void aenc_close(void);
int aenc_wait_closed(void);
int aenc_wait_stopped(void);
int aenc_wait_started(void);
int aenc_wait_idle(void);
// AENC posts {0x50000006, n, bytes} to queue every n frames (0: none).
void aenc_set_output_queue(int queue, std::uint32_t n);
std::uint32_t audio_enc_frame_bs_size_api(int type);
void ain_mute(int level);
void ain_unmute(int level);
void audio_cmd_done_signal(void);
void audio_cmd_done_clear(void);
void audio_apply_rate(UW rate, int direction);  // 0 input, 1 output
void audio_reclaim_rate(int direction);         // a set-up side's rate back on the clock

// ---- AIN's own calls
// Capture without AENC (level meter, noise measurement): the rate, the codec
// whose frame size makes the block, the drift shift and the configuration
// byte.
typedef struct ain_capture_cfg_t {
  UB codec;
  UW rate;
  UW drift_shift;
  UB config;
} ain_capture_cfg_t;
void ain_open_capture(const ain_capture_cfg_t* cfg);
void ain_start_capture(void);
void ain_close(void);
int ain_wait_stopped(void);
void ain_get_state(UB* out);
std::uint32_t ain_get_start_stamp(void);
void ain_reset_start_stamp(void);
void ain_noise_measure_on(void);
void ain_noise_measure_off(void);
void ain_get_levels_db(int* levels, int count);
void ain_set_drift_shift(UW shift);
void ain_drift_add(UW n);
void ain_drift_sub(UW n);
void ain_set_config_byte(UB ch);
void ain_set_gain_from_level(UH fade_in, UH fade_out);
// Capture start in frames into the stream (at most 15 blocks).
void ain_set_start_offset(UW frames);

// ---- encode flow memory
void audio_enc_flow_mem_alloc(void);
void audio_enc_flow_mem_free(void);

// ---- the names the mode layer and the middleware use
void ain_start_on_arm(void);           // ain_start: capture starts with video
void aenc_start_prepare(void);         // empty
void aenc_start_run(void);             // empty
void aenc_stop(void);                  // ain_stop
int aenc_stop_final(void);             // aenc_wait_stopped
void ain_adjust_samples(int mode, int n);  // (1, n) adds n frames, (0, n) drops n

// ---- module records (tests and dumps)
// (State and next state are the module's audio_module_state_t.)
typedef struct ain_record_t {
  UB codec;
  UW rate;
  UH target_gain, gain, fade_in_step;
  UB fade_in_done, rx_at_start;
  UH fade_out_step;
  UB fade_out_done;
  UH at_aenc;
  UB rx_enabled;
  UW block;      // frames of one converted block
  UW raw_block;  // frames of one raw transfer: block, or more when decimating
  UW captured;
  UW start_stamp;
  UB dma_index, proc_index, decimate, decimate_kind, stop_seen, words_per_frame, channel_mode, channel, select;
  void* cur_block;
  UW energy[2], peak[2];
  UW drift_max, drift_add;
  UW duration_ms;
  std::uint64_t duration_frames;  // frames converted; the milliseconds follow from them
  UW offset, offset_applied, offset_index, offset_rest;
  UB capture_only;
  UB measure;  // the preprocess flag 0x4000
  UB config;   // the configuration byte of a capture-only set-up
} ain_record_t;
ain_record_t* ain_record(void);

typedef struct aenc_record_t {
  UW rate;        // as requested
  UW frame_rate;  // the rate AIN's blocks carry: frame times follow it
  UB codec, setup_flag, mode;
  UW obj;
  UW out_queue;
  UB channels;
  UW samples;
  UH waiting;
  UB newest, encoding;
  UB quality, notify;
  UW n, countdown;
  UB per_block;
  UW frame_no;
  UW last_size;
  UW bit_rate;
  // AC-3 (codec 0x50): the set-up's coding mode, bit rate in bit/s and
  // dynamic-range switch.
  UB ac3_mode;
  UW ac3_bit_rate;
  UB ac3_drc;
} aenc_record_t;
aenc_record_t* aenc_record(void);

// The AAC mode row of a codec type's low nibble at a rate: {mode, bit rate,
// tool flag, frame samples}; false for a row above 2.
typedef struct aac_mode_row_t {
  UW mode, bit_rate, tool, samples;
} aac_mode_row_t;
bool aenc_aac_row(UB type, UW rate, UB channels, aac_mode_row_t* out);
