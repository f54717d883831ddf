// The audio control API, decode side: the player's set-up record, the calls
// that drive the decode (ADEC) and output (AOUT) modules, their waits, the
// output mute and the names the DSP mode layer calls them by.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// The player's decoder set-up, filled by the caller. Codec byte 0, object
// byte 1 (the DSP mode layer passes it on as it is).
typedef struct adec_setup_t {
  UB codec;  // codec type (row = type >> 4)
  UB obj;    // the audio-decode IAV object
  UB spare0;
  UB decode_mode;  // 0 audio of the video player, 1 sound player
  UB option;
  UB output_format;  // 1 adds 4 samples a buffer
  UB interface_option;
  UW pp_rate;  // post-process rate
  UW rate;     // 0: 48000
  UB format;   // 1 mono source
  UW option_word;
  UW spare1[2];
  UB channels;
  // AC-3 decoder fields (codec 0x50 only).
  UB ac3_b[6];
  UH ac3_h[3];
  UW ac3_w[3];
  UB ac3_last;
  UH fade_in;   // ms; 0 or 0xffff: at once
  UH fade_out;  // ms; 0 or 0xffff: at once
  UW adpcm_samples;  // codec 0x60 only
  UW prefill_deadline;  // ms (decode_mode 1)
} adec_setup_t;

// ---- decode side
void adec_setup(const adec_setup_t* setup);
int adec_setup_check(void);  // 0 when a set-up would be taken (after a lone beep), else -1
void adec_start(void);
void adec_resume(void);
void adec_stop(void);
void adec_stop_fast(void);
void adec_pause(void);
void adec_close(void);
void adec_kick(void);
int adec_wait_closed(void);
int adec_wait_stopped(void);
int adec_wait_paused(void);
int adec_wait_started(void);
int adec_wait_muted(void);
int adec_is_busy(void);
int adec_is_paused(void);
int adec_is_open(void);
void adec_set_notify_queue(int queue);
void adec_set_first_video_pts(UW pts);
void adec_get_state(UB* out);
void adec_get_frames_ready(UH* out);

void aout_start_alt(void);
void aout_get_played_ms(UW* out);
void aout_set_video_pts(UW pts);
void aout_set_fade_steps(UH fade_in, UH fade_out);
void aout_set_half_gain(void);
void aout_request_set(void);
void aout_get_state(UB* out);
UB aout_get_beep_active(void);
void aout_reset_pts_queue(void);
void aout_get_output_rate(std::uint32_t* rate);

void audio_mute(void);
void audio_unmute(void);
void audio_mute_nowait(void);
void audio_unmute_nowait(void);
void audio_sync_report(void);

// ---- decode flow memory
void audio_dec_flow_mem_alloc(void);
void audio_dec_flow_mem_free(void);
void audio_beep_flow_mem_alloc(void);
void audio_beep_flow_mem_free(void);

// ---- the names the DSP mode layer uses
void adec_setup_stream(void);                 // empty
void adec_hold(void);                         // adec_pause
void aout_start_on_arm(std::uint32_t pts);   // the transmitter on, as aout_set_video_pts

// ---- the player's side (its signals until the player lands: recorded)
void plyr_signal_audio_stop(void);
void plyr_signal_sound_stop(void);
void plyr_signal_audio_out_idle(void);

// ---- module records (tests and dumps)
typedef struct adec_record_t {
  UB codec_type, format, channels, decode_mode, option, interface_mode;
  UW sample_rate;
  UW frames_ready;
  UW bits_object;
  UB write_index, read_index;
  std::int32_t frame_valid;
  UW samples_per_frame, bitstream_size;
  UW decoded_frames;
  UW buffer_pts, first_video_pts;
  UW option_word;
  UB frame_available, av_synced, frame_complete, partial, descriptor_valid;
  UB prefill_done, eos, eos_ticks, signal_on_reset, decode_turns;
  std::int32_t notify_queue;
  UW skip_request, repeat_request, repeat_pending;
  UB skip_done;  // the next frame is the first after a skip
  UW decoder_error;
  UW apts_drift_limit;
  UW prefill_deadline;
  UW filled_samples;
  UW consumed_bytes;
  // The frame held: first descriptor word, PTS, data address, size, type.
  UW frame_w0, frame_pts, frame_data, frame_size, frame_type;
  UW last_apts, current_apts;
} adec_record_t;
adec_record_t* adec_record(void);

typedef struct aout_record_t {
  UB resume_state;
  UB codec_type, decode_mode, interface_mode;
  UW output_rate;
  UH volume_gain, gain, fade_step_setup, half_gain, fade_step;
  UB fade_in_done, fade_out_done;
  UH queued;
  UB i2s_tx_on, ring_built;
  UW samples_per_frame;
  UW played_ms, played_frames;
  UB play_index, pts_index;
  UW last_valid_pts;
  UB video_pts_flag;
  UW video_pts;
  UB output_format, rate_differs;
  UW late_count, early_count;
  UB early_check_off, end_marked, beep_active;
  UB late_check_off;         // a skip is on its way: no other until it plays
  UB repeat_slot, skip_slot;  // ring slot of the frame that ends each guard (0xff: none)
  UB fading_out;             // a stop or pause fade-out has begun
  UW sync_tolerance;
  UB odd;
  UW sample_accu;
  UW skip_request, repeat_request;  // raised by the A/V check, sent with 0x4101
  UW next_apts;
  std::int16_t last_sample[2];
  UH pp_mask;
  UW pp_param[16];
  UW pts[16];
  UW stamps[16];  // the report words: video PTS when each descriptor finished
} aout_record_t;
aout_record_t* aout_record(void);

// The buffers AOUT filled from decoded frames since the last clear: the
// gain the stage scaled it by and the frame's first descriptor word.
typedef struct aout_fill_t {
  UH gain;
  UW frame;
} aout_fill_t;
unsigned aout_fill_log(aout_fill_t* out, unsigned max);
void aout_fill_log_clear(void);
