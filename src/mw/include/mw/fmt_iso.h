// The ISO muxer (mov, mp4 and 3gp brands): module record, instance, the
// operations the brand tables forward to, the brand writers and the loop
// overwrite.
#pragma once

#include <cstdint>

#include "mw/fmt.h"
#include "mw/movie.h"

constexpr int ISO_BRAND_MSMP4 = 1;
constexpr int ISO_BRAND_MOV = 2;
constexpr int ISO_BRAND_MP4 = 3;
constexpr int ISO_BRAND_3GP = 4;

// Parameter ids of the set operation.
constexpr std::uint32_t ISO_SET_CUT_TO_GOP = 0xb3008000u;
constexpr std::uint32_t ISO_SET_OPT_BOXES = 0xb3008008u;
constexpr std::uint32_t ISO_SET_ADD_UBOX = 0xb3008009u;
constexpr std::uint32_t ISO_SET_DEL_UBOX = 0xb300800au;
constexpr std::uint32_t ISO_SET_CUT_MS = 0xb300800cu;
constexpr std::uint32_t ISO_SET_MAKER = 0xb300801bu;
constexpr std::uint32_t ISO_SET_UDTA_SIZE = 0xb300801cu;
constexpr std::uint32_t ISO_SET_MSMP4 = 0xb300801du;
constexpr std::uint32_t ISO_SET_THM_SIZE = 0xb300801eu;
constexpr std::uint32_t ISO_SET_ALIGN = 0xb3008025u;
constexpr std::uint32_t ISO_SET_VBOX_OFF = 0xb3008029u;
constexpr std::uint32_t ISO_SET_TEXT_FORM = 0xb300802au;
constexpr std::uint32_t ISO_SET_TIMESCALE = 0xb300802bu;
constexpr std::uint32_t ISO_SET_VBOX_ON = 0xb300802du;

constexpr int ISO_VBOX_COUNT = 23;
typedef struct fmt_isomux_vbox {
  std::uint8_t present;
  std::uint8_t cls;  // bit 0: mandatory
  std::uint8_t parent;  // 0xff: child of trak
  std::uint8_t container;
  std::uint32_t base;
  std::uint32_t size;
} fmt_isomux_vbox_t;

typedef struct fmt_isomux_ubox {
  std::uint32_t enabled;
  std::uint32_t type;
  std::uint32_t length;
  void* data;
} fmt_isomux_ubox_t;

// Argument of ISO_SET_ADD_UBOX.
typedef struct fmt_isomux_ubox_req {
  std::uint32_t type;
  std::uint32_t length;
  const void* data;
} fmt_isomux_ubox_req_t;

// Checkpoint words at the last complete GOP.
enum : int {
  ISO_CP_ACFNO,
  ISO_CP_APEND,
  ISO_CP_VCFNO,
  ISO_CP_VPEND,
  ISO_CP_KCFNO,
  ISO_CP_KPEND,
  ISO_CP_TPEND0,
  ISO_CP_TPEND1,
  ISO_CP_TCOUNT0,
  ISO_CP_TCOUNT1,
  ISO_CP_WPOS,  // six section write positions
  ISO_CP_TWPOS = ISO_CP_WPOS + 6,  // sizes 0, sizes 1, offsets 0, offsets 1
  ISO_CP_WORDS = ISO_CP_TWPOS + 4
};

// The msmp4 checkpoint at an IDR picture.
enum : int {
  MS_CP_VCFNO,
  MS_CP_ACFNO,
  MS_CP_CVCFNO,
  MS_CP_CACFNO,
  MS_CP_ASTSC,
  MS_CP_KCFNO,
  MS_CP_CTTS,
  MS_CP_VPEND,
  MS_CP_APEND,
  MS_CP_AOFFPEND,
  MS_CP_ASTSCPEND,
  MS_CP_VOFFPEND,
  MS_CP_CTTSPEND,
  MS_CP_LASTACH,
  MS_CP_RUNCOUNT,
  MS_CP_RUNOFF,
  MS_CP_WPOS,  // seven section write positions: asize, aoff, vsize, voff, ctts, astsc, vstsc
  MS_CP_WORDS = MS_CP_WPOS + 7
};

// Sections of the index store.
enum : int { ISO_SEC_ASIZE, ISO_SEC_AOFF, ISO_SEC_VSIZE, ISO_SEC_VOFF, ISO_SEC_SYNC, ISO_SEC_CTTS, ISO_SECS };

typedef struct ctx_fmt_isomux {
  std::uint16_t index;
  std::uint16_t used;
  std::uint8_t cut_to_gop;
  std::uint8_t align_flags;
  std::uint8_t maker_long;
  std::uint8_t maker_extra;
  std::uint8_t maker_size;
  std::uint16_t udta_size;
  std::uint16_t inst_cut;
  std::uint8_t text_form;
  std::uint32_t anchor_vcfno;
  std::uint32_t checkpoint[ISO_CP_WORDS];
  std::uint32_t sps_len;
  std::uint8_t sps[64];
  std::uint32_t pps_len;
  std::uint8_t pps[64];
  std::int16_t sps_pad;
  std::int16_t pps_pad;
  std::uint32_t ctime;
  std::uint32_t mtime;
  std::uint32_t kcfno;
  std::uint32_t kpending;
  std::uint8_t idx_spilled;
  std::uint8_t idx_snapshot;
  std::uint32_t astsd_size;
  std::uint32_t astsz_size;
  std::uint32_t sec_base[ISO_SECS];
  std::uint32_t tsz_base[2];
  std::uint32_t toff_base[2];
  std::uint32_t sec_wpos[ISO_SECS];
  std::uint32_t tsz_wpos[2];
  std::uint32_t toff_wpos[2];
  std::uint32_t stts_alternate;
  std::uint32_t moov_size;
  std::uint32_t csist_sz;
  fmt_isomux_vbox_t* vbox_table;
  std::uint32_t brand;
  std::uint32_t idx_end;  // end of the section layout in the index store
  // The msmp4 brand's words.
  std::uint32_t block;  // entries per flush block of the per-sample tables
  std::uint32_t vchunks_per_block;
  std::uint32_t achunks_per_block;
  std::uint32_t vchunk_frames;
  std::uint32_t achunk_frames;
  std::uint32_t last_achunk_frames;
  std::uint32_t ctts_run_count;
  std::int32_t ctts_run_offset;
  std::uint32_t cacfno;
  std::uint32_t cvcfno;
  std::uint32_t astsc_count;
  std::uint32_t ctts_count;
  std::uint32_t aoff_pending;
  std::uint32_t astsc_pending;
  std::uint32_t voff_pending;  // with the video stsc entries
  std::uint32_t ctts_pending;
  std::uint32_t astsc_base;
  std::uint32_t astsc_wpos;
  std::uint32_t vstsc_base;
  std::uint32_t vstsc_wpos;
  std::uint32_t vchunk_off;  // where the open chunks began
  std::uint32_t achunk_off;
  std::uint32_t last_item;  // 0 none, 1 video, 2 audio
  std::uint32_t silent_on;
  const void* silent_ptr;
  std::uint32_t silent_size;
  std::uint64_t silent_mode;
  std::uint32_t eos_state;
  std::uint8_t adapter360;
  std::uint8_t adapter360_value;
  std::uint32_t header_end;  // H: where the header's mdat type lies
  std::uint32_t ms_cp[MS_CP_WORDS];  // the msmp4 checkpoint
  // Counts at the last sync of the index (not part of the snapshot).
  std::uint32_t synced_vcfno;
  std::uint32_t synced_acfno;
  std::uint8_t sync_off;  // the card went: no more syncs, the close reports it
} ctx_fmt_isomux_t;

// Snapshot areas of the index store.
constexpr std::uint32_t ISO_SNAP_MOVIE_BYTES = 1536;
constexpr std::uint32_t ISO_SNAP_INST_BYTES = 1024;
// Encoders of the snapshot (explicit little-endian words, pointers as 0);
// the bytes written.
std::uint32_t fmt_isomux_snap_movie(const fmt_movie_t* m, std::uint8_t* out);
std::uint32_t fmt_isomux_snap_inst(const ctx_fmt_isomux_t* c, std::uint8_t* out);
// Their inverses: every stored field back into the record (the drive letter
// into the third extension unit), the pointers untouched; the bytes read.
std::uint32_t fmt_isomux_unsnap_movie(const std::uint8_t* in, fmt_movie_t* m);
std::uint32_t fmt_isomux_unsnap_inst(const std::uint8_t* in, ctx_fmt_isomux_t* c);
// Repairs the file of a recording cut off by a power loss from the records
// the muxer saved in its index store (the record carries the open store and
// the stream operations). 0, or a negative code.
int fmt_isomux_recover(ctx_fmt_isomux_t* c, fmt_movie_t* m);
// A ".3GP" name (any case): the file-type query has no code for 3GP
// recordings, so the ISO code knows them by their extension.
bool fmt_iso_is_3gp_name(const char16_t* name);

// The capture record of the edit manager's thumbnail update: the IAV
// object whose second unread descriptor is the new JPEG, its ring, and the
// picture's size.
typedef struct fmt_thumb_capture {
  std::uint32_t obj;
  std::uint32_t base;
  std::uint32_t limit;
  std::uint32_t width;
  std::uint32_t height;
} fmt_thumb_capture_t;

// The msmp4 brand.
int fmt_msmp4mux_recover(ctx_fmt_isomux_t* c, fmt_movie_t* m);
// The moov size estimate, which is also the moov's exact size.
std::uint32_t fmt_msmp4mux_calc_moov_size(const ctx_fmt_isomux_t* c, const fmt_movie_t* m);
int fmt_msmp4mux_put_header(const ctx_fmt_isomux_t* c, const fmt_movie_t* m, const fmt_stream_ref_t* s);
int fmt_msmp4mux_put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* m, const fmt_stream_ref_t* s, std::uint32_t size);
// H: the header's length up to the mdat type for a cluster size.
std::uint32_t fmt_msmp4mux_header_end(std::uint32_t cs, bool audio);

// Core operations.
int fmt_isomux_init(int brand);
int fmt_isomux_set(ctx_format_t* ctx, std::uint32_t id, VP_INT value);
int fmt_isomux_get(ctx_format_t* ctx, std::uint32_t id, VP_INT value);
int fmt_isomux_open(ctx_format_t* ctx, int brand);
int fmt_isomux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT n, VP_INT unused);
int fmt_isomux_close(ctx_format_t* ctx, int brand);
std::uint32_t fmt_isomux_overwrite_process(std::uint32_t free_kb, fmt_movie_t* m, std::uint32_t timeout_ms);

// Brand writers.
int fmt_movmux_put_header(const fmt_stream_ref_t* s, int only_ftyp);
int fmt_mp4mux_put_header(const fmt_stream_ref_t* s, int only_ftyp);
int fmt_3gpmux_put_header(const fmt_stream_ref_t* s, int only_ftyp);
std::uint32_t fmt_movmux_calc_moov_size(ctx_fmt_isomux_t* c, fmt_movie_t* m);
std::uint32_t fmt_mp4mux_calc_moov_size(ctx_fmt_isomux_t* c, fmt_movie_t* m);
int fmt_movmux_put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* m, const fmt_stream_ref_t* s, std::uint32_t size);
int fmt_mp4mux_put_moov(ctx_fmt_isomux_t* c, fmt_movie_t* m, const fmt_stream_ref_t* s, std::uint32_t size);

// Module state for tests and the edit manager.
fmt_isomux_vbox_t* fmt_isomux_vbox_table(int brand);
// The cluster size of the active drive in bytes, -1 without one.
int fmt_isomux_cluster_size(void);
// Power-on state (tests).
void fmt_isomux_reset(void);
// The index syncs and the file write-outs about once a second of recording
// (on at power-on; a wear bench weighs them by turning them off for the
// recordings that open after). on 0 or 1 sets, -1 only asks; answers the
// setting before.
int fmt_isomux_sync_each_second(int on);
