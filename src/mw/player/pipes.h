// The pipelines and demuxes behind the four pipe types, and the size of the
// record each keeps after the common context fields.
#pragma once

#include <cstddef>

#include "mw/player.h"

extern const plyr_pipeline_ops plyr_video_pipeline;
extern const plyr_pipeline_ops plyr_photo_pipeline;
extern const plyr_pipeline_ops plyr_sound_pipeline;
extern const plyr_pipeline_ops plyr_thumb_pipeline;
extern const plyr_demux_ops plyr_video_demux;
// A pipeline that only notes each message as "player" and keeps the pipe
// state: tests put it in a context to watch what reaches the pipeline.
extern const plyr_pipeline_ops plyr_noted_pipeline;
extern const plyr_demux_ops plyr_photo_demux;
extern const plyr_demux_ops plyr_sound_demux;
extern const plyr_demux_ops plyr_thumb_demux;
extern const std::size_t plyr_video_body;
extern const std::size_t plyr_photo_body;
extern const std::size_t plyr_sound_body;
extern const std::size_t plyr_thumb_body;

// Frees every pipe context (tests that start the middleware again).
void plyr_pipes_reset(void);
