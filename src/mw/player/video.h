// The video player's context body: the pipeline's words, then the
// demultiplexer's. Both run on one context per video player.
#pragma once

#include <array>
#include <cstdint>

#include "mw/fmt.h"
#include "mw/player.h"
#include "mw/stream.h"

constexpr int PLYR_MAX_FORMATS = 10;
constexpr int PLYR_MAX_SEGMENTS = 64;
constexpr std::uint64_t PLYR_NO_TIME = ~std::uint64_t{0};

// The words every pipe type keeps first: pipe state and candidate formats.
struct plyr_pipe_body {
  std::uint32_t state;
  std::array<std::int32_t, PLYR_MAX_FORMATS> formats;
  int format_count;
};

struct plyr_video_demux_part {
  std::uint32_t inited;
  std::int16_t mutex;
  const mw_format_ops* fmt;
  ctx_format_t* fctx;
  std::uint32_t reserved;
  std::int32_t seg_count;
  std::int32_t cur_seg;  // from 1
  std::int32_t item_count;
  std::uint32_t fed_end;
  std::uint32_t feed_step;
  std::uintptr_t file;
  fmt_movie_t* movie;
  STREAM_CONTEXT stream;
  std::uint32_t stream_word;
  std::array<fmt_movie_t*, PLYR_MAX_SEGMENTS> seg;
  std::array<std::uint64_t, PLYR_MAX_SEGMENTS> vstart;
  std::array<std::uint64_t, PLYR_MAX_SEGMENTS> astart;
  // link[n]: what follows segment n (1-based): 0 none, 1 split, 2 next item, 3 end.
  std::array<std::int32_t, PLYR_MAX_SEGMENTS + 1> link;
  std::int64_t rem_vdts_off;
  std::int32_t rem_vno;
  std::uint32_t rem_ano, rem_acfno;
  std::uint32_t eos;  // 0 feeding, 1 end reached, 2 closed
  const mw_stream_ops* stream_ops;
  std::uint32_t stream_word2;
  std::uint32_t err_total_limit;
  std::uint8_t err_count_limit;
  std::uint8_t err_count;
  std::uint8_t err_reported;
};

struct plyr_video_ctx {
  plyr_pipe_body pipe;
  std::uint32_t direction;  // 0 forward, 1 backward
  VP_INT stream_id;         // stream implementation that opens files
  std::uint64_t dec_time;   // current decoder time, 90 kHz
  plyr_video_demux_part dmx;
};

plyr_video_ctx& plyr_video_of(void* ctx);

// Demultiplexer functions the pipeline calls directly.
std::uint64_t plyr_video_item_start_time(void* ctx, int n);
std::uint64_t plyr_video_total_time(void* ctx);
std::uint64_t plyr_video_next_item_time(void* ctx, std::uint64_t t);
int plyr_video_item_name(void* ctx, int n, char16_t* name);
std::uint64_t plyr_video_frame_time(void* ctx);
std::uint32_t plyr_video_demux_eos_state(void* ctx);
int plyr_video_demux_last_feed(void);
void plyr_video_demux_stop_feed(void* ctx);
void plyr_video_demux_sync(void* ctx);
std::uint32_t plyr_video_get_state(void* ctx);
std::uint32_t plyr_video_get_direction(void* ctx);
// Back to power-on (generations, last feed result).
void plyr_video_demux_reset(void);
