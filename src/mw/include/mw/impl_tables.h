// Implementation tables that the middleware start registers, by the names
// their modules define them under.
#pragma once

#include "mw/format_ops.h"
#include "mw/kind_ops.h"
#include "mw/registry.h"
#include "mw/stream.h"

extern const mw_display_ops mw_display_d1;
extern const mw_graphics_ops mw_graphics_gobj;
extern const mw_simgmgr_ops VLTA_SENSOR_IMG;

// Formats (muxers, demuxers, editors).
#define MW_FORMAT_TABLES(X)                                                                                \
  X(dummymux) X(avchdmux) X(avchdthmmux) X(tsmux) X(rttsmux) X(usbmux) X(msmp4mux) X(mp4mux) X(movmux)    \
  X(3gpmux) X(custommux) X(exifmux) X(dngmux) X(wavmux) X(avimux) X(isodemux) X(avchddemux)               \
  X(avchdthmdemux) X(tsdemux) X(exifdemux) X(ac3demux) X(aacdemux) X(mp3demux) X(wavdemux) X(avidemux)     \
  X(isoedit) X(avchd_file_edit) X(tsmarkedit) X(exifedit) X(aviedit)
#define MW_DECLARE_FORMAT(name) extern const mw_format_ops fmt_##name;
MW_FORMAT_TABLES(MW_DECLARE_FORMAT)
#undef MW_DECLARE_FORMAT
// The dummy muxer back to power-on (tests; the reset of the format class).
void fmt_dummymux_reset(void);

// Media file management.
// DCF is registered twice (ids 0 and 2), each table with its own id word.
extern const mw_dmf_ops dmf_avchd_ops;
extern const mw_dmf_ops dmf_dcf_ops;
extern const mw_dmf_ops dmf_dcf_ops2;
extern std::int32_t dmf_dcf_id;
extern std::int32_t dmf_dcf_id2;
void dmf_dcf_reset(void);
// Power-on state of the AVCHD database (its pool memory goes with the run).
void dmf_avchd_reset(void);

// Recorder core and kinds.
extern const rec_core_ops_t rec_core_ops;
extern const mw_recorder_ops rec_av_ops;
extern const mw_recorder_ops rec_sound_ops;
extern const mw_recorder_ops rec_photo_ops;
extern const mw_recorder_ops rec_pccam_ops;
extern const mw_recorder_ops rec_pbcap_ops;

// Player core and pipe types.
extern const mw_player_ops plyr_core_ops;
struct plyr_pipe_ops;
extern const plyr_pipe_ops plyr_video_pipe;
extern const plyr_pipe_ops plyr_photo_pipe;
extern const plyr_pipe_ops plyr_sound_pipe;
extern const plyr_pipe_ops plyr_thumb_pipe;

// Playlists (registered by AMP_plist_setup).
extern const mw_playlist_ops plist_text_ops;
extern const mw_playlist_ops plist_avchd_ops;
// Power-on state of the text playlist's context.
void tplist_reset(void);
