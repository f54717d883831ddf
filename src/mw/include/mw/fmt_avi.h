// The AVI muxer (OpenDML AVI recordings), its loop overwrite and the
// recovery of a recording a power loss cut off.
#pragma once

#include <cstdint>

#include "mw/fmt.h"
#include "mw/movie.h"

// Parameters of the AVI muxer (global: set with a null instance).
constexpr std::uint32_t MW_FMT_SET_AVI_CUT_LAST = 0xb300800cu;
constexpr std::uint32_t MW_FMT_SET_AVI_HEADER_AT_CLOSE = 0xb3008011u;
constexpr std::uint32_t MW_FMT_SET_AVI_PRIV_DATA = 0xb3008012u;
constexpr std::uint32_t MW_FMT_SET_AVI_RIFF_LIMIT = 0xb3008013u;
constexpr std::uint32_t MW_FMT_SET_AVI_INAM = 0xb3008015u;
constexpr std::uint32_t MW_FMT_SET_AVI_INAM_DISABLE = 0xb3008016u;
constexpr std::uint32_t MW_FMT_SET_AVI_ISFT = 0xb3008017u;
constexpr std::uint32_t MW_FMT_SET_AVI_ISFT_DISABLE = 0xb3008018u;
constexpr std::uint32_t MW_FMT_SET_AVI_ICMT_ENABLE = 0xb3008019u;
constexpr std::uint32_t MW_FMT_SET_AVI_ICMT_DISABLE = 0xb300801au;
constexpr std::uint32_t MW_FMT_SET_AVI_THM_SIZE = 0xb300801eu;

// The instance record of one AVI recording (its snapshot is the 512 bytes
// behind the movie record in the index store).
typedef struct avimux_ctx {
  std::uint8_t slot;
  std::uint8_t used;
  std::uint8_t idx_in_store;  // entries went to the store: the close reads them back from it
  std::uint8_t snap_written;  // the store holds a recovery snapshot
  std::uint32_t kcfno;        // key frames
  std::uint32_t kpending;     // key entries waiting in memory
  std::uint32_t misc_id[2];   // chunk ids of the data streams
  std::uint32_t junk_size;    // the front JUNK's total size
  std::uint32_t a_base, v_base, k_base, p_base, m_base[2];  // store areas
  std::uint32_t a_wpos, v_wpos, k_wpos, p_wpos, m_wpos[2];  // next writes
  std::uint32_t priv_size;
  std::uint32_t movi_start;   // first data chunk (0 in the front placement until close)
  std::uint32_t ext_start;    // after the AVIX movi FourCC; 0 none
  std::uint32_t riff1_size;
  std::uint32_t movi1_size;
  std::uint32_t riff1_afrm;
  std::uint32_t riff1_vfrm;
  std::uint32_t ix_pos_v, ix_pos_a, ix_pos_m[2];
  std::uint32_t vbuf_size, abuf_size, mbuf_size[2];
  std::uint32_t info_size;
  const char* title;
  const char* software;
  std::uint32_t last_payload_end;
  std::uint64_t fdur824;  // vdelta x 2^24
  // The placement, private data and RIFF limit a recording was opened
  // with: a recovery finishes the file as it was begun.
  std::uint8_t front;
  std::uint8_t priv_on;
  std::uint32_t riff_limit;
  std::uint32_t area_end;  // end of the store's areas
  // The texts of the INFO list as the open took them (the recovery writes
  // the same list).
  char title_text[16];
  char soft_text[8];
  char date_text[12];
  char time_text[12];
  // Frames the index store held at its last sync (about once a second),
  // and the card gone under it: no more syncs, the close reports it.
  std::uint32_t synced_vcfno, synced_acfno;
  std::uint8_t sync_off;
} avimux_ctx_t;

constexpr std::uint32_t AVI_SNAP_MOVIE_BYTES = 1536;
constexpr std::uint32_t AVI_SNAP_INST_BYTES = 512;
std::uint32_t fmt_avimux_snap_inst(const avimux_ctx_t* c, std::uint8_t* out);
std::uint32_t fmt_avimux_unsnap_inst(const std::uint8_t* in, avimux_ctx_t* c);

// Header sizes of the layout.
std::uint32_t fmt_avi_info_size(bool title, bool software);
// From offset 0 through the LIST movi header, without the front JUNK.
std::uint32_t fmt_avi_header_size(bool video, bool audio, int others, std::uint32_t info);
// The reserved placement's alignment JUNK (total bytes, 0 none).
std::uint32_t fmt_avi_align_junk(bool video, bool audio, std::uint32_t info);
// A field-coded or progressive frame's chunk payload (each part padded to 4).
constexpr std::uint32_t fmt_avi_pad4(std::uint32_t n) { return (n + 3) & ~3u; }

// Finishes the file of a recording cut off by a power loss from the
// snapshot in its index store (the movie record carries the open store
// and the stream operations). 0, or a negative code.
int fmt_avimux_recover(avimux_ctx_t* c, fmt_movie_t* m);
// The loop overwrite run after a process call (exposed for tests).
void fmt_avimux_overwrite_process(fmt_movie_t* m);

// Power-on state (tests).
void fmt_avimux_reset(void);
void fmt_aviedit_reset(void);

// The loop-overwrite walk shared by the ISO and AVI muxers: deletes the
// oldest unprotected clips of the video root that no stream is writing,
// one (until_kb 0) or until the free space reaches until_kb; returns the
// free space reckoned after the deletions. `who` names the muxer in its
// messages.
std::uint32_t fmt_overwrite_walk(std::uint32_t free_kb, fmt_movie_t* m, std::uint32_t timeout_ms,
                                 std::uint32_t until_kb, const char* who);

// The clips of the running recording, noted as its files are named: the
// walk deletes one of them only when no older clip is left. A new
// recording starts the list afresh.
void fmt_overwrite_own_clear(void);
void fmt_overwrite_own_note(const char16_t* name);
