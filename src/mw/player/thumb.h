// The thumbnail player's record: a page of up to 25 cells, each the EXIF
// thumbnail (or full view) of a photo or one picture of a video, drawn by
// the DSP's multi-scene decoder into the rectangles of the output's window
// table; its demux reads each cell's data into the decode object's ring.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/cmd_params.h"
#include "mw/player.h"
#include "video.h"

struct mw_stream_ops;

// Display states (thumbnail pipeline lock 0x80).
enum plyr_thumb_state : std::uint32_t {
  PBMGR_THUMB_IDLE = 0,
  PBMGR_THUMB_READY = 1,
  PBMGR_THUMB_OPENING = 2,
  PBMGR_THUMB_SHOWN = 3,
  PBMGR_THUMB_OPEN_FAIL = 4,
};

constexpr int PLYR_THUMB_CELLS = 25;
constexpr int PLYR_THUMB_NAME = 64;

struct plyr_thumb_demux_part {
  std::uint32_t inited;
  std::int16_t mutex;
  std::uint32_t ack_gen, gen;
  std::uint32_t target_hi, target_lo;  // 90 kHz; {0, 0} or all ones: none
};

// What the demux left of a cell: the bits address, size and source type
// (0 JPEG, 1 H.264), the source size and aspect code.
struct plyr_thumb_cell {
  std::uint32_t addr, size, type;
  std::uint16_t src_w, src_h;
  std::uint8_t src_aspect;
};

struct plyr_thumb_ctx {
  plyr_pipe_body pipe;
  std::uint32_t disp_state;
  std::int32_t vout_reset;
  std::uint32_t change_pending;
  std::uint32_t buf_limit;
  std::uint8_t transcode_reserve, second_reserve;
  std::uint32_t extra_reserve;
  std::int32_t obj;
  std::uint32_t bits_len;
  std::uint32_t cavlc_active;
  std::uint32_t cell_count, cells_received;
  std::array<std::uint32_t, PLYR_THUMB_CELLS> rotation;
  std::array<std::array<char16_t, PLYR_THUMB_NAME>, PLYR_THUMB_CELLS> names;
  std::array<std::int32_t, PLYR_THUMB_CELLS> position;
  std::int32_t next_position;
  std::uint32_t full_view;
  std::array<plyr_aspect_rec, PLYR_THUMB_CELLS> win;
  std::array<std::uint16_t, 2> vout_en;
  dsp_jpeg_dec_setup_param_t setup;
  std::array<plyr_thumb_cell, PLYR_THUMB_CELLS> cells;
  std::int32_t csc_default;
  plyr_csc_rec csc;
  std::uint32_t skip_cor, fast_mode;
  std::array<char16_t, PLYR_THUMB_NAME> force_image;
  std::uint32_t stop_request;
  std::array<char16_t, PLYR_THUMB_NAME> fail_image;
  std::array<const mw_format_ops*, PLYR_MAX_FORMATS> resolved;
  std::uint32_t fmt_option;
  std::uint32_t motion_interval;
  std::uint32_t batch_result;
  std::int16_t mutex;
  const mw_stream_ops* stream;
  VP_INT stream_param;
  plyr_thumb_demux_part dmx;
};

plyr_thumb_ctx& plyr_thumb_of(void* ctx);
