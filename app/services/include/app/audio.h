// Sound services shared by the applications: beeps, speaker and input
// volume, the audio input, the output route by the plugs, the codec's path
// and the sound recorder's format.
#pragma once

#include "kernel/itron.h"

// Plays a beep when the beep setting is on: 0 played or beeps off, -1 when
// the audio output refuses it.
INT app_beep(UW id);
// As app_beep, then waits for the beep's end (10 ms polls, at most 500) and
// signals the audio command done; 0.
INT app_beep_wait(UW id);
// Speaker volume level 0-3 (above 2 is 3): stored in `volume`, the codec
// gets 0, 79, 103 or 127; 0.
INT app_set_speaker_volume(UW level);
INT app_set_ain_volume(UW volume);
// Audio input: 1 built-in microphone, 3 the AV-in jack (line-in recorder),
// plus 4 for the second microphone; the ADC mute from `adc_mute`; 0.
INT app_set_audio_in_channel(void);
// Output route by the plugs: 1 speaker, 2 headphone or auxiliary, 4 TV line,
// 8 HDMI. Applied at once unless recording; while recording it waits in
// `audio_route_pending` and the input is selected again (its result).
INT app_audio_route_update(void);
// Codec to the record path (nonzero) or the playback path; 0.
INT app_audio_path_select(UW record);
// The sound recorder's container and codec from `sound_rec_format` and
// `sound_rec_rate`; 0.
INT app_rec_setup_sound(void);
// The audio input device for sound measurement: on (when closed) opens it
// at 48000 Hz, waits until it is ready, starts it and the noise measurement;
// off (when open) stops both, waits until it has stopped and closes it.
// Bounded waits print "error command!!!". 0.
INT app_audio_dev_switch(UW on, UW param);
// The noise measurement of the audio input: off at once; on once the audio
// encoder and input run (bounded wait, "error command!!!"). 0.
INT app_ain_noise_measure(UW on, UW param);
// The DAC and ADC mutes as the jacks and the microphone key set them; 0.
INT app_audio_dac_mute(UW mute);
INT app_audio_adc_mute(UW mute);
// -1 when the file's media information cannot be read or its extension
// (after the last '.') is exactly "pcm"; else 0.
INT app_check_pcm_file(const char16_t* path);
// `skip_power_key` set to 1 and the preference saved, then system command
// 0xb0000033; the save's result.
INT app_set_skip_power_key(void);
