// The transport-stream writers: the TS writer and the real-time TS writer
// (188-byte packets), the packet writers and the staging areas they build
// packets in, the arrival clock and buffer model that orders them; and the
// AVCHD codes of a movie.
#pragma once

#include <cstdint>

#include "mw/fmt.h"
#include "mw/movie.h"

// Commands of the TS writer.
constexpr std::uint32_t MW_FMT_SET_TS_RATES = 0xb300800du;   // nine 32-bit words
constexpr std::uint32_t MW_FMT_GET_TS_FIRST_DTS = 0xb300800eu;
constexpr std::uint32_t MW_FMT_SET_TS_NULL_PACKETS = 0xb300800fu;
constexpr std::uint32_t MW_FMT_SET_TS_GPS_TAG = 0xb3008026u;
constexpr std::uint32_t MW_FMT_SET_TS_GPS_PID = 0xb3008027u;

// Packet identifiers of the camera's streams.
constexpr std::uint16_t TS_PID_PAT = 0x0000, TS_PID_PMT = 0x0100, TS_PID_SIT = 0x001f, TS_PID_PCR = 0x1001,
                        TS_PID_VIDEO = 0x1011, TS_PID_AUDIO = 0x1100, TS_PID_NULL = 0x1fff;

// Audio format tags of a movie record.
constexpr std::uint32_t TS_AUDIO_AAC = 0x00ff, TS_AUDIO_AC3 = 0x2000, TS_AUDIO_LPCM = 0x0001;

// The AVCHD video_format code of a movie (picture height and scan mode) and
// its frame_rate code (scale in a 180000 base; not halved for fields).
std::uint8_t avchd_video_format_code(const fmt_movie_t* m);
std::uint8_t avchd_frame_rate_code(const fmt_movie_t* m);

// Gives a clip-information file the following-clip part naming clip
// number `clip` ("%05d"), or patches the name when the part is there: 0,
// or -1 with the file as it was (a failed copy leaves no temporary file).
int avchd_rewrite_clpi(const char16_t* name, std::uint32_t clip);

// The AVCHD reader's instance words the EP-map lookups touch.
typedef struct fmt_avchddemux_inst {
  // The clip information: EP fine entries, STC sequences ({first packet,
  // start 45 kHz} pairs and the starts in 90 kHz, pool 1 blocks with their
  // raw pointers), the sequence played, the EP stream entry a forward
  // table reads, the first frame's bytes.
  std::uint32_t ep_fine_total;
  std::uint32_t clip_cnt;
  std::uint32_t clip_cur;
  std::uint32_t disconti_count;
  std::uint32_t* stc_table;
  void* stc_table_raw;
  std::uint32_t* stc_start90;
  void* stc_start90_raw;
  std::uint32_t first_frame_size;
  std::uint32_t idr_skip;
  // The I-picture table of scans: packet numbers of consecutive EP fine
  // entries (the caller's block), the entries filled, the next to feed,
  // whether it reaches the clip's end (forward) or start (backward), and
  // the fine index just past it (forward) or of its first entry (backward).
  std::uint32_t* itab;
  std::uint32_t itab_n, itab_idx, itab_end, itab_bound;
  // The fine index a table starts at (forward) or ends before (backward).
  std::uint32_t iidr_cnt;
} fmt_avchddemux_inst_t;

// Reads the clip information named by `cor_name` (through `p_idx`) into the
// record and the instance: the clip, the recorder's parameters, the STC sequences (pool
// blocks `stc_table`, `stc_start90`), the streams, the EP fine entry count.
// A file that is not whole or lies about its sections sets `err` and
// leaves `parsed` 0.
void fmt_avchddemux_parse_clip_info(fmt_movie_t* m, fmt_avchddemux_inst_t* inst);
// Gives back the STC sequence blocks.
void fmt_avchddemux_free_clip_info(fmt_avchddemux_inst_t* inst);
// The I picture (EP fine entry) at or before 90 kHz time `t` of the clip
// sequence `t` falls in: its index, its packet in `pktcnt`, the sequence
// in `clip_cur`; a time before the first entry gives the first. Without an
// EP map 0 with `pktcnt` as it was.
int fmt_avchddemux_pts_to_pktcnt(fmt_movie_t* m, std::uint64_t t, fmt_avchddemux_inst_t* inst);

// The forward table of `bytes` (a multiple of 4) from fine entry
// `iidr_cnt` of EP stream entry `disconti_count`: entries used - 1 (0),
// and 0 with `err` when that entry does not exist.
int fmt_avchddemux_build_fw_pktcnt_table(fmt_movie_t* m, std::uint32_t bytes, fmt_avchddemux_inst_t* inst);
// The backward table of `bytes` of EP stream entry `clip_cur`, ending
// before fine entry `iidr_cnt` (0: the clip's end; then `iidr_cnt` 1), in
// ascending order: `itab_n`.
int fmt_avchddemux_build_bw_pktcnt_table(fmt_movie_t* m, std::uint32_t bytes, fmt_avchddemux_inst_t* inst);
// From the I picture at `pktcnt` of the M2TS `p_source`: 1 when the next
// pictures in decoding order are a P then a B, else 0; the stream's
// position is restored. A lost sync sets `err`.
int fmt_avchddemux_gop_probe(fmt_movie_t* m);

// Asks a real-time TS writer's running process to end its stream: it
// flushes and returns -6 (the streams ended), and close then succeeds.
int fmt_rttsmux_stop(ctx_format_t* ctx);

// Back to power-on state (reset code, tests).
void fmt_tsmux_reset(void);
void fmt_rttsmux_reset(void);
void fmt_tsdemux_reset(void);
void fmt_avchddemux_reset(void);
void fmt_avchdthm_reset(void);
// One block of the AVCHD thumbnail data file.
constexpr std::uint32_t AVCHD_THM_BLOCK = 16000;
