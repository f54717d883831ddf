// The ISO demuxer's own records: the user-data information entries that
// let a foreign file count, and the per-file local context the parse fills.
#pragma once

#include <cstdint>

#include "mw/fmt.h"
#include "mw/fmt_h264.h"
#include "mw/movie.h"

constexpr std::uint32_t ISODEMUX_SET_UDTA_INFO = 0xb3008009u;
constexpr std::uint32_t ISODEMUX_SET_USER_BOX = 0xb300800bu;
constexpr std::uint32_t ISODEMUX_SET_HD1440 = 0xb3008010u;
constexpr std::uint32_t ISODEMUX_SET_THUMB_MODE = 0xb3008014u;

typedef struct isodemux_udta_info {
  std::uint32_t used;
  std::uint16_t width;  // 0xffff with height 0xffff: any size
  std::uint16_t height;
  std::uint32_t delta;
  std::uint32_t timescale;
  std::uint16_t M;
  std::uint16_t N;
  std::uint16_t gop_hier;
  std::uint16_t idr_interval;
} isodemux_udta_info_t;

typedef struct isodemux_misc_pos {
  std::uint32_t stsz_pos;
  std::uint32_t stco_pos;
  std::uint32_t last_mpos;
  std::uint32_t last_msize;
} isodemux_misc_pos_t;

typedef struct isodemux_local_ctx {
  std::uint32_t index;
  char16_t name[64];
  std::uint32_t parsed_fsize;
  std::uint32_t parsed;
  std::uint16_t spc_v;
  std::uint8_t maker_ver_major;
  std::uint8_t maker_ver_minor;
  std::uint8_t uuid_found;
  std::uint8_t uuid_value;
  std::uint8_t sdtp_found;
  std::uint32_t sps_len;
  std::uint8_t sps[64];
  std::uint32_t pps_len;
  std::uint8_t pps[64];
  std::uint32_t mvhd_ctime;
  std::uint32_t mvhd_mtime;
  std::uint32_t stco_acfno;
  std::uint32_t stsc_acount;
  std::uint32_t stco_vcfno;
  std::uint32_t stss_count;
  std::uint32_t ctts_count;
  std::uint32_t stsz_a_pos;
  std::uint32_t stco_a_pos;
  std::uint32_t stsz_v_pos;
  std::uint32_t stco_v_pos;
  std::uint32_t stss_pos;
  std::uint32_t ctts_pos;
  std::uint32_t stsc_a_pos;
  std::uint32_t stsc_v_pos;
  std::uint32_t inf_size;
  std::uint32_t inf_pos;
  std::uint32_t idr_size;
  std::uint32_t first_vpos;
  std::uint32_t last_key;
  std::int32_t ctts_base;
  isodemux_misc_pos_t misc[2];
  std::uint32_t bytes_per_chunk_a;
  std::uint32_t udta_box_size;
} isodemux_local_ctx_t;

// 0 for a valid file, -1 for an invalid one (0 also after a failing seek
// of the walk, with err set). Reads from the stream's current position.
int fmt_isodemux_parse(isodemux_local_ctx_t* lc, fmt_movie_t* m, const fmt_stream_ref_t* src);

int fmt_isodemux_get_aspect_ratio(fmt_movie_t* m, const h264_sps_t* sps);
int fmt_isodemux_init(void);
int fmt_isodemux_set(ctx_format_t* ctx, std::uint32_t id, VP_INT value);
int fmt_isodemux_get(ctx_format_t* ctx, std::uint32_t id, VP_INT value);
int fmt_isodemux_open(ctx_format_t* ctx);
int fmt_isodemux_close(ctx_format_t* ctx);
int fmt_isodemux_process(ctx_format_t* ctx, std::uint32_t cmd, VP_INT a, VP_INT b);
int fmt_isodemux_func(std::uint32_t cmd, VP_INT arg);
// Back to power-on (the format class's reset).
void fmt_isodemux_reset(void);
