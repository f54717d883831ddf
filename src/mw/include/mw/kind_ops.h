// Operation tables of the middleware kinds that other subsystems implement:
// media file management, recorder, player and playlists. Their class entries
// call the slots below; the owning subsystems fill them.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// DMF implementation, six slots: init receives the caller's DMF id word
// (below 3, or 0xff for "give me one") and fills it; create takes a
// dmf_instance_cfg_t; three reserved slots; every other DMF command goes to
// cmd with its argument.
struct dmf_instance_cfg;
struct mw_dmf_ops {
  int (*init)(std::int32_t* id);
  int (*create)(const dmf_instance_cfg* cfg);
  int (*op3)(void);
  int (*op4)(VP_INT a, VP_INT b);
  int (*op5)(VP_INT a, VP_INT b);
  int (*cmd)(std::uint32_t cmd, VP_INT arg);
};

// Recorder core: one table of six operations in slot order. The class
// entry runs init on registration, create for 0xba000003, release for 4,
// set and get for 5 and 6, and cmd for every other command.
struct rec_core_ops_t {
  int (*init)(void);
  int (*create_pipe)(const struct mw_recorder_ops* kind, std::int32_t* pipe_out);
  int (*release_pipe)(int pipe);
  int (*set_param)(std::uint32_t id, std::uint32_t value);
  int (*get_param)(std::uint32_t id, std::uint32_t* out);
  int (*cmd)(std::uint32_t cmd, VP_INT p1, VP_INT p2);
};

// Recorder kind: ten operations in slot order. init refuses the
// registration with a negative result; create answers the kind's instance
// index for a pipeline; mux_handler serves the mux manager's slots,
// state_handler the state transition manager; func answers the pipeline
// commands 0xba002001 to 0xba002097 (0xba002003: the state, low byte).
struct mmgr_ctx;
typedef struct mmgr_ctx mmgr_ctx_t;
struct mw_recorder_ops {
  int (*init)(void);
  int (*create)(int pipe);
  int (*release)(int instance);
  int (*set)(int instance, std::uint32_t id, std::uint32_t value);
  int (*get)(int instance, std::uint32_t id, std::uint32_t* out);
  int (*mux_handler)(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot);
  int (*state_handler)(std::uint32_t code, std::uint32_t param, int instance);
  int (*wait_flags)(int instance, std::uint32_t bits);
  int (*set_flags)(int instance, std::uint32_t bits);
  int (*func)(std::uint32_t cmd, int instance, VP_INT p2);
};

// Player core: nine slots in order (init, register a pipe type, create,
// release, set, get, message-pool buffer, player command, unsupported).
// The class entry 0xc0 reaches them by command number.
struct mw_player_ops {
  int (*init)(VP_INT a, VP_INT b);
  int (*reg)(VP_INT table, VP_INT id_out);
  int (*create)(VP_INT type, VP_INT player_out);
  int (*release)(VP_INT player, VP_INT unused);
  int (*set)(VP_INT param, VP_INT rec);
  int (*get)(VP_INT param, VP_INT rec);
  void* (*mpl)(VP_INT size);
  int (*cmd)(std::uint32_t cmd, VP_INT player, VP_INT arg);
  int (*unsupported)(VP_INT a);
};

// Playlist: six slots as the one-slot kinds.
struct mw_playlist_ops {
  int (*init)(void);
  int (*op1)(VP_INT p1);
  int (*op2)(VP_INT p1);
  int (*set_param)(VP_INT p1, VP_INT p2);
  int (*get_param)(VP_INT p1, VP_INT p2);
  int (*func)(std::uint32_t cmd, VP_INT p1, VP_INT p2);
};
