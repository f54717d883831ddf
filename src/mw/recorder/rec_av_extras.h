// What a movie carries beside its encoded pictures: the G-blending areas
// laid over the video, the extra data tracks, and the pre-record's buffered
// time. The commands of the audio-video kind and its recording actions call
// these.
#pragma once

#include <cstdint>

#include "mw/amp_rec.h"
#include "rec_av_ctx.h"

// ---- G-blending

// 0xba002058: blending on (non-zero) or off.
int rec_blend_set_on(rec_av_ctx_t& c, std::uint8_t on);
// 0xba002059: the blend configuration of one mode. A count of 0 switches the
// mode's blending off; 1 to 3 areas are kept for the next recording, or
// reach the DSP at once while one runs. -1 refused (blending off, a mode or
// count out of range, a missing area).
int rec_blend_config(rec_av_ctx_t& c, const stamp_blend_config_t* cfg);
// The start of a recording: the kept video areas that pass the checks go to
// the DSP, and later configurations follow at once.
void rec_blend_start(rec_av_ctx_t& c);
// The end of a recording: the DSP lays nothing more over the video and the
// areas are forgotten.
void rec_blend_stop(rec_av_ctx_t& c);
// The checks of one area against the encoded picture: every rectangle
// inside it (printed per rectangle), and all of them together no larger
// than 75 x 32 x 32 pixels.
bool rec_blend_fits(const rec_blend_area_t& a, int index, std::uint32_t encode_w, std::uint32_t encode_h);

// ---- extra data tracks

// Object sizes of a track without its own.
constexpr std::uint32_t REC_EXT_BITS = 0x2000, REC_EXT_DESCS = 0x400;
// The start of a recording: each enabled track gets its EXT task and IAV
// object and is set up; a track that gets neither ends the set-up of the
// rest (the recording goes on without them). The tracks the movie context
// muxes are written to `out` (two entries).
void rec_ext_setup(rec_av_ctx_t& c, rec_ext_track_cfg_t* out);
// The tracks set up start producing (`run`: also run; a pre-record only
// sets them producing until its hand-over).
void rec_ext_start(rec_av_ctx_t& c, bool run);
void rec_ext_pause(rec_av_ctx_t& c);
void rec_ext_resume(rec_av_ctx_t& c);
// The end of a recording: the tasks stop and go; their objects go when
// `delete_objects` (the mux side no longer reads them).
void rec_ext_stop(rec_av_ctx_t& c, bool delete_objects);

// ---- pre-record

// 0xba00204d: the time the pre-record holds, in ms, from its first I
// picture; 0 outside a pre-record. A pre-record time set with 0xba002081
// caps it.
std::uint32_t rec_prerecorded_ms(const rec_av_ctx_t& c);
// 0xba00207d: 0 when a pre-record fits the card (its buffer less one second
// at the average rate), else -1.
int rec_prerecord_space_check(const rec_av_ctx_t& c);

// ---- pictures

// The VOUT default image: the preview picture frozen (a PIV), or the
// built-in one again.
int rec_vout_default_image(rec_av_ctx_t& c, bool freeze);
// 0xba002009: a picture taken from the running movie. Outside a recording,
// while it stops or before the mux side is ready: refused, the application
// told (0x40030009), 0. PIV off, the encoder not capturing or a PIV going
// on: the same, -1. Else the preview freezes on the VOUT, the mux side
// gets a PIV context and the DSP the capture; a capture the DSP refuses
// is told and the context given back (-1).
int rec_piv_capture(rec_av_ctx_t& c);

// MJPEG pictures beside the running H.264 recording (the PC camera's
// 0xba002051 on, 0xba002052 off) into the JPEG object `obj`. Not
// recording: "Must start video recording first!", -1. On: the object's
// picture and memory-runout notifications go to the mux manager and the
// state manager, then the DSP's enable word 1; off: the enable word 0 and
// the notifications cleared. A DSP refusal of the start leaves no
// notification behind (-1).
int rec_av_mjpeg_with_h264(rec_av_ctx_t& c, int obj, bool on);
// 0xba00201c {mode, three out words}: a raw picture from the preview.
// Idle: 0. Outside the preview: "STM is not in preview state", -1, the
// settings as they were. Else one raw picture with no file and no main
// format; the state machine captures it and the mux side hands over the
// raw, Y and UV addresses into the out words (a mux side that never
// answers: -1 after a bound).
int rec_raw_capture(rec_av_ctx_t& c, VP_INT p2);
// 0xba00201d: the end of a raw capture: the saved settings back.
int rec_raw_capture_end(rec_av_ctx_t& c);

// ---- tuning and output commands

// The pre-processing record as the 0x3001 parameter record (the command's
// bytes after its code word).
constexpr std::size_t REC_PREPROC_BYTES = 60;
void rec_preproc_record(const dsp_video_preproc_param_t& r, std::uint8_t (&out)[REC_PREPROC_BYTES]);
// The presets of a new instance: MCTF strength and parameters, still
// quality 95 with its tables, MJPEG off, a 160 x 120 thumbnail window.
void rec_av_tuning_defaults(rec_av_ctx_t& c);
// The fade, loop filter, tuning, MCTF, pre-processing, still quality,
// thumbnail and output commands: false for a command it does not carry,
// else its result in *result.
// Frames a second of an output frame-rate code: below 2 30, below 4 60,
// else the code.
std::uint32_t rec_fps_of_code(std::uint32_t code);
// The encode start with MCTF on at up to 30 frames a second: the
// pre-processor filters with MCTF, the DSP switches it on and takes the
// parameters with selection 0 and the strength bytes of the preset.
// Answers whether it switched MCTF on (then a wait for the next picture
// is the caller's).
bool rec_mctf_encode_start(rec_av_ctx_t& c);
// The encode stop: MCTF off again when the start switched it on.
void rec_mctf_encode_stop(rec_av_ctx_t& c);
bool rec_av_tuning_cmd(rec_av_ctx_t& c, std::uint32_t cmd, VP_INT p2, int* result);
