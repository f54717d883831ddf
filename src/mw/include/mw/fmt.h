// The container-format framework: contexts handed to the formats, the media
// records they fill, the class command ids and the framework's services.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/fmt_exif.h"
#include "mw/format_ops.h"
#include "mw/movie.h"

// Command ids of the format class.
constexpr std::uint32_t MW_FMT_REGISTER = 0xb3000001u;
constexpr std::uint32_t MW_FMT_GET_IMPL = 0xb3000002u;
constexpr std::uint32_t MW_FMT_RELEASE_IMPL = 0xb3000003u;
constexpr std::uint32_t MW_FMT_SET_PARAM = 0xb3000004u;
constexpr std::uint32_t MW_FMT_GET_PARAM = 0xb3000005u;
constexpr std::uint32_t MW_FMT_GET_FILE_TYPE = 0xb3000100u;
constexpr std::uint32_t MW_FMT_RUN_ON_FILE = 0xb3000101u;
constexpr std::uint32_t MW_FMT_GET_MEDIA_INFO = 0xb3000102u;
constexpr std::uint32_t MW_FMT_CREATE_CACHE = 0xb3000103u;
constexpr std::uint32_t MW_FMT_CACHE_MOVIE = 0xb3000104u;
constexpr std::uint32_t MW_FMT_CACHE_IMAGE = 0xb3000105u;
constexpr std::uint32_t MW_FMT_CACHE_SOUND = 0xb3000106u;
constexpr std::uint32_t MW_FMT_ALIGN_BITS = 0xb3000107u;
constexpr std::uint32_t MW_FMT_FRAME_TICKS = 0xb3000108u;
constexpr std::uint32_t MW_FMT_VIDEO_FRAMES_TO_PTS = 0xb3000109u;
constexpr std::uint32_t MW_FMT_AUDIO_FRAMES_TO_PTS = 0xb300010au;
constexpr std::uint32_t MW_FMT_CALC_SIZE = 0xb300010bu;
constexpr std::uint32_t MW_FMT_GET_DESC_STREAM = 0xb300010cu;
constexpr std::uint32_t MW_FMT_AUDIO_CLOCK_TO_PTS = 0xb300010du;
constexpr std::uint32_t MW_FMT_ALLOC_CONTEXT = 0xb300010fu;
constexpr std::uint32_t MW_FMT_RELEASE_CONTEXT = 0xb3000110u;
constexpr std::uint32_t MW_FMT_PROBE_EXTENSION = 0xb3000111u;
constexpr std::uint32_t MW_FMT_QUERY_TMP_FILE = 0xb3000112u;
constexpr std::uint32_t MW_FMT_QUERY_COR_FILE = 0xb3000113u;
constexpr std::uint32_t MW_FMT_GET_FILE_INFO = 0xb3000114u;
constexpr std::uint32_t MW_FMT_GET_MEDIA_CLASS = 0xb3000115u;
constexpr std::uint32_t MW_FMT_GET_KIND = 0xb3000116u;
constexpr std::uint32_t MW_FMT_FIND_DEMUXER = 0xb3000117u;
constexpr std::uint32_t MW_FMT_GET_MIN_SPACE = 0xb3000118u;
constexpr std::uint32_t MW_FMT_QUERY_AV_OFFSET = 0xb3000119u;
constexpr std::uint32_t MW_FMT_FIND_EDITOR = 0xb300011au;

constexpr std::uint32_t FMT_OP_FORWARD = 5;

// Format kinds (tested as bits).
constexpr int FMT_KIND_MUXER = 1;
constexpr int FMT_KIND_DEMUXER = 2;
constexpr int FMT_KIND_EDITOR = 4;
// A picture writer's answer to a picture too big for its room: nothing was
// written; the picture may be coded again smaller.
constexpr int FMT_ERR_TOO_BIG = -3;

// The context handed to open, process and close.
struct ctx_format {
  std::uint32_t kind;  // FMT_KIND_MOVIE, _SOUND or _IMAGE
  void* record;
  void* instance;  // set by the format's open
};

// Sound record; the audio formats own the fields after fsize. audio_fmt is
// the WAVE format tag (1 PCM, 0x11 IMA ADPCM, ...).
typedef struct fmt_sound {
  std::uint32_t type;  // FMT_KIND_SOUND
  std::uint32_t file_type;
  char16_t name[64];
  union {
    fmt_stream_ref_t p_source;  // demuxers
    fmt_stream_ref_t p_sink;    // muxers: opened on the file, at position 0
  };
  std::uint32_t parsed;
  std::uint32_t valid;
  std::uint32_t fsize;
  std::uint32_t audio_fmt;
  std::uint32_t channels;
  std::uint32_t sample_rate;
  std::uint32_t bits_per_sample;
  std::uint32_t duration_ms;
  std::uint32_t bit_rate;
  std::uint32_t err;
  std::uint32_t obj_id;  // sound IAV object and its ring
  std::uint32_t bits_base;
  std::uint32_t bits_limit;
  std::uint32_t chunks;  // chunks fed
  std::uint64_t next_pts;  // all ones once the sound has ended
  std::uint32_t chunk_size;
  std::uint32_t data_start;
  // The audio formats' own fields.
  std::uint32_t codec_type;         // the audio decoder's type code (0 PCM, 0x60 IMA ADPCM)
  std::uint32_t vbr;                // 1 when the bit rate varies
  std::uint32_t aac_kind;           // 1 ADIF, 2 ADTS
  std::uint32_t samples_per_block;  // IMA ADPCM: samples a channel per block
  std::uint32_t block_align;        // bytes per block (WAVE nBlockAlign)
  std::uint32_t data_size;          // bytes of the data chunk as the file gives them
  std::uint32_t size_limit_kb;      // muxers: the file ends when it reaches this size
  std::uint8_t spare[164];
} fmt_sound_t;

// Image record; the EXIF formats own the fields after exif_info.
typedef struct fmt_image {
  std::uint32_t type;  // FMT_KIND_IMAGE
  std::uint32_t file_type;
  char16_t name[64];
  fmt_stream_ref_t p_source;
  std::uint32_t parsed;
  std::uint32_t valid;
  std::uint32_t fsize;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t thm_width;
  std::uint32_t thm_height;
  std::uint32_t orientation;
  char date_str[24];
  std::int32_t devset_desc;
  img_exif_info_t exif_info;
  // The EXIF and DNG formats' fields.
  std::uint32_t err;  // 1 after a read, write or seek failure
  std::uint8_t exif_present;  // exif_info holds the picture's values
  std::uint8_t burst_idx;  // picture of the last burst
  std::uint16_t three_pic;  // three-picture request
  std::uint32_t stream_sel;  // 2: the still-picture stream of a recording
  std::uint32_t obj_id, bits_base, bits_limit;  // IAV object and its ring
  std::uint32_t thm_pos, thm_len, thm_len_pos;  // written thumbnail
  std::uint32_t size_est;  // DNG: bytes the file will take
  std::uint8_t byte_order;  // 1 little-endian
  std::uint8_t gps_present;
  std::uint16_t screen_present;
  std::uint32_t orientation_pos;
  std::uint32_t luma_samp;
  exif_picture_t full, thumb, screen;
  std::uint32_t mknote_len, mknote_pos;
  std::uint32_t devset_len, devset_pos;
  std::uint32_t iptc_len, iptc_pos;
  exif_gps_values_t gps;
} fmt_image_t;

// Registry and command entry.
int mw_format_func(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int fmt_register(const mw_format_ops* ops, std::int32_t* id);
int fmt_get_impl(VP_INT id, const mw_format_ops** out);
int fmt_release_impl(const mw_format_ops** out);
int fmt_set_param(VP_INT id, const VP_INT* rec);
int fmt_get_param(VP_INT id, const VP_INT* rec);
int fmt_find_demuxer(const char16_t* name, const mw_format_ops** out);
int fmt_find_editor(const char16_t* name, const mw_format_ops** out);

// Extension probe of a format: 0 when the name's extension matches one of
// exts (a null-terminated list), else -1.
int fmt_probe_ext(const char16_t* name, const char16_t* const* exts);

// Contexts, file types, media information, cache.
ctx_format_t* fmt_alloc_context(void);
int fmt_release_context(ctx_format_t* ctx);
const char16_t* fmt_get_extension(const char16_t* name);
int fmt_get_file_type(const char16_t* name);
int fmt_get_media_class(const char16_t* name);
int fmt_create_cache(void);
fmt_movie_t* fmt_cache_movie(const char16_t* name);
fmt_image_t* fmt_cache_image(const char16_t* name);
fmt_sound_t* fmt_cache_sound(const char16_t* name);
int fmt_get_media_info(const mw_format_ops* fmt, void* record, VP_INT stream_id, VP_INT idx_stream_id);
int fmt_demux_run_on_file(const mw_format_ops* fmt, fmt_movie_t* movie, VP_INT arg, VP_INT stream_id);
int fmt_get_file_info(const VP_INT* req);
int fmt_get_devset_desc(const mw_format_ops* fmt, const char16_t* name, VP_INT stream_id, VP_INT idx_stream_id);
int fmt_image_set_param(VP_INT value, VP_INT fid);
int fmt_image_set_param2(VP_INT value, VP_INT fid);

// Video information record of the file lists.
typedef struct fmt_video_info {
  std::uint32_t kind;  // 1
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t duration_ms;
  double frame_rate;
  double max_brate;
  std::uint32_t min_brate;
  std::uint16_t mode;
  std::uint32_t gop;  // M << 24 | N << 16 | idr_interval
  std::uint32_t audio_fmt;
  std::uint32_t sample_rate;
  std::uint32_t channels;
  char date_str[16];
  char time_str[16];
  std::uint32_t date_len;
  std::uint32_t time_len;
  std::uint32_t user_box_pos;
  std::uint32_t user_box_size;
  std::uint8_t ntsc;
  std::uint8_t aspect;
  std::uint8_t ps_flag;
  std::uint8_t misc_count;
  std::uint32_t misc_fourcc[2];
  std::uint8_t color_space;
  std::uint8_t cabac;  // 1: the DSP decodes the stream itself
} fmt_video_info_t;

typedef struct fmt_photo_info {
  std::uint32_t kind;  // 2
  std::uint32_t width;
  std::uint32_t height;
  const void* exif;
  std::uint32_t thm_width;
  std::uint32_t thm_height;
  std::uint32_t orientation;
  char date_str[24];
} fmt_photo_info_t;

typedef struct fmt_audio_info {
  std::uint32_t kind;  // 3
  std::uint16_t audio_fmt;
  std::uint32_t channels;
  std::uint32_t sample_rate;
  std::uint32_t bits_per_sample;
  std::uint32_t duration_ms;
  std::uint32_t bit_rate;
  char date_str[16];
  char time_str[16];
} fmt_audio_info_t;

typedef struct fmt_list_info {
  std::uint32_t kind;  // 4
  std::uint16_t mode;
  std::uint32_t items;
  std::uint32_t duration_ms;
  double frame_rate;
  std::uint32_t width;
  std::uint32_t height;
  char date_str[16];
  char time_str[16];
  std::uint8_t mixed;
} fmt_list_info_t;

// Back to power-on state (reset code, tests).
void fmt_reset(void);
