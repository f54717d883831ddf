// Recorder configuration from the preferences: rate control, GOP, clip size
// and split time, and the recording's seconds from its frame count.
#pragma once

#include "kernel/itron.h"

// Rate control and `rec_bitrate`; 0.
INT app_rc_qmode_selector(void);
// The recorder's answer to the encode-buffer set-up of the selector's last
// run (0 when it did not run).
INT app_rc_encode_buffers_answer(void);
// Applies the resolution change kept while an application was busy (the
// old resolution id in the low byte): the outputs for the old and new
// resolution, bitrate, resolution text and recordable time; 0.
INT app_rec_apply_pending_mres(UW old);
// GOP structure; 0.
INT app_set_high_fps_gop(void);
// Clip size and split time (frees the space a loop clip needs first); 0.
INT app_rec_apply_split_config(void);
// The split time in seconds the last split set-up handed the recorder (0:
// no split, or no set-up yet).
UW app_rec_split_seconds(void);
// Size in units of 1000 K that a loop clip of m minutes at b Mbit/s needs,
// with a 10 % margin.
UW app_rec_loop_clip_need(UW b, UW m);
// The mode record of the current picture source, five words {kind, width,
// height, size code, rate}: the line-in device's for a line-in mode, else
// the sensor's record of the photo size in use. 0, or -1 without a sensor
// table.
INT app_source_mode_record(UW rec[5]);
// The current source's mode record to the recorder's encoder
// configuration: its answer, or -1 without a record.
INT app_send_source_mode_record(void);
// Seconds of a recording of f frames at `frame_rate_code`.
UW app_rec_frames_to_seconds(UW frames);
// When *bit is set in *mask, *mask becomes the bit's rank among the set
// bits: 0. Else *bit becomes the lowest set bit (0 for an empty mask) and
// *mask 0: 1.
INT app_bitmask_index(UW* bit, UW* mask);

// DMF naming chosen once at start-up (the boot option "3lapp"): directories
// DCIM\nnnMEDIA (per kind for types 3 and 8), numbered names for types
// 1-3, date-stamped templates for the others. 0, or -1 when the DMF refuses.
INT app_dmf_config_type1(void);
INT app_dmf_config_type2(void);
INT app_dmf_config_type3(void);
INT app_dmf_config_type4(void);
INT app_dmf_config_type5(void);
INT app_dmf_config_type6(void);
INT app_dmf_config_type7(void);
INT app_dmf_config_type8(void);
INT app_dmf_config_type9(void);
INT app_dmf_config_cardv(void);

// Container and audio codec (recorder set-up, then the audio command with
// codec, 0, 48000 Hz and the channel count; `audio_codec_kind`); 0.
INT app_rec_format_avchd_aac(void);
INT app_rec_format_avchd_ac3(void);
INT app_rec_format_avchd_lpcm(void);
INT app_rec_format_mp4_aac(void);
INT app_rec_format_mov_aac(void);
INT app_rec_format_mov_adpcm(void);
INT app_rec_format_ts_aac(void);
INT app_rec_format_ts_lpcm(void);
INT app_rec_format_ts_ac3(void);
INT app_rec_format_avi_aac(void);
INT app_rec_format_avi_ac3(void);
INT app_rec_format_avi_adpcm(void);
// MOV with AAC, one channel for 1, else two.
INT app_rec_format_mov_aac_channels(UW mono);
// The container "3lapp" chooses (MP4 with AAC when none); 0.
INT app_apply_container_option(void);
// The AVCHD audio codec "3lapp" chooses: AAC, LPCM without AC-3, else AC-3; 0.
INT app_apply_avchd_option(void);

// The sensor mode a resolution needs: for an image-sensor mode (or none
// yet), the mode the sensor answers for `mres`; sizes the sensor cannot take
// and line-in modes keep the mode. 0.
INT app_update_sensor_mode(void);
// The recorder's encode configuration for `mres` in the family of the
// current input (13 for a line-in input the recorder cannot take); sets
// `frame_rate_code`.
INT app_sensor_input_frame_code(UW mres);
// Recorder command 0xba002077: the two bytes and the encode configuration.
INT app_set_sensor_input(UW mode, UW sub_mode, UW mres);
// Re-selects the sensor mode, the picture style (1 with HD flag 3) and the
// sensor input; 0.
INT app_apply_sensor_mode(void);
// Re-detects the line-in signal unless a recorder (16-19) is busy: the
// sensor input for the current mode, then twice the input standard the
// line-in device sees (operations 1, 4 and 5); a different standard becomes
// the sensor mode (the menu, when on top, starts again). No device or no
// signal changes nothing; 0.
INT app_linein_check_signal(void);
// 1, 3 or 2 for capability bit 0, 1 or 2; else 0x80.
INT app_yuv_format_code(UW caps);
// Preview window 320 x 192 (code 2), 320 x 224 (3) or 320 x 240; code 0
// takes the current mode record's. The mode record goes to the recorder.
INT app_set_preview_window(UW code);
// Recorder command 0xba00205c with `dual_stream` 0 or 1; 0.
INT app_rec_apply_dual_stream(void);
// Image command 0xb6000827 with 1 and the value.
INT app_img_cmd_827_set(UW value);

struct media_info;
// 0 when this camera can decode the file, -1 refused with a message for
// every reason (no CAVLC coder for it; 1080-line pictures, or 720-line above
// 30 frames a second, on a core of 180 MHz or less); -1 for no record.
INT app_check_play_capability(const struct media_info* info);
// The output mode the player uses for a picture width, its scan mode (1
// progressive) and whole frames a second: 720p, 480p, SD, or 1080p (31 and
// more), 1080p-half or 1080i; unlisted widths `play_vout_default`.
UW app_play_decode_param(UW width, UW mode, UW frame_rate);
// Recorder command 0xba002021 with 0 when `time_lapse` is 0; 0.
INT app_rec_apply_time_lapse(void);
