// Shared inside the movie mux context: the pre-record steps.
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
