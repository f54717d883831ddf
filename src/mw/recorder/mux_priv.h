// Shared inside the mux contexts: the pre-record steps of the movie context
// and what every context asks of the recorder, the streams and the formats.
#pragma once

#include "mw/rec_mux.h"

// Start of a recording with pre-record on: keeps the last whole IDR periods
// that fit the pre-record time and drops the rest.
void mmgr_prerec_trim(mux_context_t* ctx);
// Frames ready while idle: keeps the waiting frames within bounds.
void mmgr_prerec_idle(mux_context_t* ctx, std::uint32_t count);
// The video pictures of the stream waiting in the object, from its first I
// picture on (dropped ones left out).
std::uint32_t mmgr_prerec_video_frames(std::uint32_t vobj, int stream);

// The image contexts of the audio-video kind (its mux handler's image and
// motion-JPEG branches).
int recmux_av_image(std::uint32_t code, std::uint32_t param, mux_context_t* ctx);

namespace muxc {

const mmgr_recorder_ops_t* rops();
rec_mux_av_t* av_of(const mux_context_t* ctx);
void set_flags(std::uint32_t bits);
// Waits up to MMGR_FLAG_WAIT_MS and takes the bits: 0, or -1 after the time-out.
int wait_flags(std::uint32_t bits);
void inst_flags(const mux_context_t* ctx, std::uint32_t bits);
// To the State Transition Manager, naming the instance's pipeline.
void stm(const mux_context_t* ctx, std::uint32_t code, std::uint32_t param = 0);
void app_msg(std::uint32_t code);
// The stream kind's table and a stream context (false: either missing).
bool take_stream(std::uint32_t type, fmt_stream_ref_t* ref);
void release_stream(fmt_stream_ref_t* ref);
// Gives back the context's format table and format context.
void format_release(mux_context_t* ctx);
// Free space of the active card in KB (0: none).
std::uint32_t free_space_kb();

}  // namespace muxc
